#pragma once
// routerStates: when routing that includes a QTX group was last pushed to a
// router (table router_states, one row per router and group). No
// organisation scoping, no ownership rows.
//
// Each call is at most one statement on its handle (the pool, or the
// transaction of a bound DBL); database errors come back unchanged and
// nothing is retried. A statement that matches no row is no error.

#include <cstdint>
#include <vector>

#include "dbl/base.h"
#include "ds/router_health.h"
#include "helpers/error.h"

namespace tulmar::dbl {

class routerStates : public base {
 public:
  // The router's row of every listed group dated NOW(), inserted or
  // re-dated, all with one timestamp. An empty list sends nothing; a group
  // listed twice makes the database refuse the whole statement.
  helpers::Error UpsertBatch(int64_t routerID, const std::vector<int64_t>& groupIDs) const;
  // Deletes the router's rows of groups not listed; an empty list deletes
  // every row of the router.
  helpers::Error KeepOnlyQTXGroups(int64_t routerID, std::vector<int64_t> groupIDs) const;
  helpers::Error DeleteByRouterID(int64_t routerID) const;
  helpers::Error DeleteByQTXGroupID(int64_t groupID) const;
  // Group ID or router ID 0: "cannot delete without primary key, <state>"
  // and no statement.
  helpers::Error Delete(const ds::RouterState& s) const;
  // Inserts or re-dates the pair's row and writes its new deployed_at into s.
  helpers::Error Upsert(ds::RouterState& s) const;
};

}  // namespace tulmar::dbl
