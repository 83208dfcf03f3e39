/*
 * Dates and prunes the rows that link routers to QTX groups. Both upserts rest on the pair
 * (router_id, qtx_group_id) being unique, which turns a repeated push into a new date instead of a
 * second row, with no read beforehand.
 */
#include "dbl/router_states.h"

#include <utility>

#include "dbl/keys.h"
#include "dbl/query.h"
#include "dbl/repository.h"
#include "ds/json.h"

namespace tulmar::dbl {

using helpers::Error;

Error routerStates::UpsertBatch(int64_t routerID, const std::vector<int64_t>& groupIDs) const {
  if (groupIDs.empty()) return {};
  // unnest makes one row per array element: router 5 with groups {3, 8} writes (5, 3) and (5, 8).
  return db
      ->Exec(Context::Background(),
             "INSERT INTO router_states (router_id, qtx_group_id, deployed_at) SELECT $1, unnest($2::int[]), NOW() "
             "ON CONFLICT (router_id, qtx_group_id) DO UPDATE SET deployed_at = NOW()",
             {routerID, groupIDs})
      .err();
}

Error routerStates::KeepOnlyQTXGroups(int64_t routerID, std::vector<int64_t> groupIDs) const {
  // Group ids start at 1: [0] keeps none.
  if (groupIDs.empty()) groupIDs.push_back(0);
  // != ALL holds when the id differs from every element: with {3, 8}, group 5 is deleted and group
  // 3 stays.
  return db
      ->Exec(Context::Background(), "DELETE FROM router_states WHERE router_id = $1 AND qtx_group_id != ALL($2)",
             {routerID, groupIDs})
      .err();
}

Error routerStates::DeleteByRouterID(int64_t routerID) const {
  return db->Exec(Context::Background(), "DELETE FROM router_states WHERE router_id = $1", {routerID}).err();
}

Error routerStates::DeleteByQTXGroupID(int64_t groupID) const {
  return db->Exec(Context::Background(), "DELETE FROM router_states WHERE qtx_group_id = $1", {groupID}).err();
}

Error routerStates::Delete(const ds::RouterState& s) const {
  if (s.QTXGroupID == 0 || s.RouterID == 0) {
    // If the state cannot be marshalled, the marshalling error's text takes its place in the
    // message.
    auto shown = ds::Marshal(s);
    return helpers::Errorf("cannot delete without primary key, {}", shown.ok() ? *shown : shown.err().text());
  }
  return db
      ->Exec(Context::Background(), "DELETE FROM router_states WHERE router_id = $1 AND qtx_group_id = $2",
             {s.RouterID, s.QTXGroupID})
      .err();
}

Error routerStates::Upsert(ds::RouterState& s) const {
  // RETURNING hands back the database's own time, so s carries exactly the stored date; on an
  // error s is unchanged.
  auto row = queryRow<ds::RouterState>(
      *db,
      "INSERT INTO router_states (router_id, qtx_group_id, deployed_at) VALUES ($1, $2, NOW()) "
      "ON CONFLICT (router_id, qtx_group_id) DO UPDATE SET deployed_at = NOW() RETURNING deployed_at",
      {s.RouterID, s.QTXGroupID});
  if (!row.ok()) return row.err();
  s.DeployedAt = row->DeployedAt;
  return {};
}

TULMAR_DBL_REPOSITORY(routerStates);

}  // namespace tulmar::dbl
