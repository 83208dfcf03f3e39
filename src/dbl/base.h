#pragma once
// base: what every repository and the transaction runner hold. The handle
// is the pool for the DBL made at start-up, or a transaction for the DBL a
// transaction runner hands to its callback; the same code runs on either.

#include <string>

#include "dbl/pgx.h"

namespace tulmar::dbl {

struct base {
  Pgx* db = nullptr;  // not owned; outlived by its DBL's pool or transaction
  bool debug = false;
  std::string dbName;
  std::string resourceType;  // the permission resource type of the record
};

}  // namespace tulmar::dbl
