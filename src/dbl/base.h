#pragma once
// base: what every repository and the transaction runner hold. The handle
// is the pool for the DBL made at start-up, or a transaction for the DBL a
// transaction runner hands to its callback; the same code runs on either.
//
// The steps many repositories share run on that handle, so inside a
// transaction they take part in it. Errors are the database's, unchanged,
// unless a step says otherwise; nothing is retried.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/pgx.h"
#include "helpers/error.h"

namespace tulmar::dbl {

class HeartbeatStore;

struct base {
  Pgx* db = nullptr;  // not owned; outlived by its DBL's pool or transaction
  bool debug = false;
  std::string dbName;
  std::string resourceType;  // the permission resource type of the record
  // The server's heartbeat store, not owned; null in a handle made without
  // one (agents and routers then merge and forget no heartbeat data).
  HeartbeatStore* heartbeats = nullptr;

  // Records that the organisation owns the new row (resource type and id),
  // made by the account.
  helpers::Error createOwnership(std::string_view type, int64_t resourceID, int64_t accountID,
                                 int64_t orgID) const;
  // Links the row to a TLS certificate, replacing any earlier link; a
  // certificate id below 1 removes the link.
  helpers::Error syncCertificate(std::string_view type, int64_t resourceID, int64_t certificateID) const;
  // Deletes the statistics series of a removed "domain", "agent", "router"
  // or "qtxgroup" with their values (an agent's or router's series that
  // belong to a QTX group stay). Holds the statistics lock (LockStatsModify,
  // waiting for it) and deletes all or nothing: in a transaction of its own
  // on a pool, inside the caller's transaction (as a savepoint) on a
  // transaction-bound handle, where the lock lasts until the caller's
  // transaction ends. Any other resource type fails with "unknown resource
  // type to cleanup statistics" and runs nothing.
  helpers::Error deleteStatistics(std::string_view type, int64_t id) const;
  // Fresh planner figures ("ANALYZE;"); the outcome is ignored.
  void Optimize() const;
};

// The table's column list (getCols) with each "<table>.<column>" whose
// column has a replacement put as that SQL expression, in place; for
// blanking secrets typically "'' AS <column>". Unregistered table: empty.
std::vector<std::string> excludeColumns(std::string_view table,
                                        const std::map<std::string, std::string>& replacements);

}  // namespace tulmar::dbl
