#pragma once
// instances/: the server instances that share one database: the version
// gate, the refresh of the versions row and the pings. It uses the frame
// (tulmar/*.h, runtime/) and the packages of src/ (dbl, dbm, migrations ...).
//
// The server version gate: the rule by which several server instances, maybe
// of different versions, share one database (methods of Tulmar in
// tulmar/server.h). The row of the table versions records the version that
// last claimed it and when; a running instance refreshes it every
// kVersionRefresh.

#include "helpers/duration.h"
#include "helpers/error.h"

namespace tulmar::tulmar {

inline constexpr helpers::Duration kVersionRefresh{5 * helpers::Duration::kSecond};

// True for an error of reaching or keeping the database: no connection from
// the pool or the client's own report of a lost one, SQLSTATE class 08, and
// 57P01 to 57P03 (the server shutting down or starting). False for a
// statement error the server reported and for no error.
bool IsConnectionFailure(const helpers::Error& err);

}  // namespace tulmar::tulmar
