#include "dbl/routers.h"

#include <fmt/format.h>

#include "dbl/component_repo.h"
#include "dbl/filters.h"
#include "dbl/repository.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// The router's resource type, token origin and component type alike.
constexpr std::string_view kRouterType = ds::kComponentRouter;

// The heartbeat data the store holds for the router.
auto mergeRouterHB(const HeartbeatStore* store) {
  return component::MergeHeartbeat<ds::Router>(store, &HeartbeatStore::RouterHeartbeat,
                                               [](ds::Router& r, const Heartbeat& hb) {
                                                 r.LastHb = hb.Last;
                                                 r.UptimeSeconds = hb.UptimeSeconds;
                                               });
}

}  // namespace

Res<std::vector<ds::Router>> routers::GetAllStates() const {
  return component::ReadAll<ds::Router>(*db, "SELECT id, name, private_token_id, state FROM routers", {},
                                        [](ds::Router&) {});
}

Res<std::vector<ds::Router>> routers::GetByPrivateTokenID(int64_t privateTokenID) const {
  return component::ReadAll<ds::Router>(*db, "SELECT id, name FROM routers WHERE private_token_id = $1 ORDER BY id",
                                        {privateTokenID}, [](ds::Router&) {});
}

Error routers::GetStateByNamePrivToken(std::string_view name, int64_t privateTokenID, ds::Router& into) const {
  auto row = queryRow<ds::Router>(
      *db, "SELECT id, router_version, state FROM routers WHERE name = $1 AND private_token_id = $2 LIMIT 1",
      {name, privateTokenID});
  if (!row.ok()) return row.err();
  into.ID = row->ID;
  into.RouterVersion = std::move(row->RouterVersion);
  into.State = row->State;
  return {};
}

Res<std::vector<ds::Router>> routers::GetAllDown() const {
  return component::ReadAll<ds::Router>(*db, "SELECT * FROM routers WHERE routers.state = $1",
                                        {ds::NodeState::Down}, mergeRouterHB(heartbeats));
}

Res<std::vector<ds::Router>> routers::GetAll() const {
  const std::string sql =
      fmt::format("SELECT {} FROM routers ORDER BY routers.id ASC", fmt::join(getCols("routers"), ", "));
  return component::ReadAll<ds::Router>(*db, sql, {}, mergeRouterHB(heartbeats));
}

Res<int64_t> routers::UpdateColumns(const ds::Router& r, const std::vector<std::string>& fields) const {
  return component::UpdateColumns(*db, "routers", r, fields);
}

Error routers::Delete(const ds::Router& r) const {
  if (r.ID == 0) return ErrMissingPrimaryKey;
  std::string name = r.Name;
  int64_t privateTokenID = r.PrivateTokenID;
  if (name.empty())
    if (Error e = component::ReadIdentity(*db, "routers", r.ID, name, privateTokenID)) return e;

  Batch b;
  b.Queue("DELETE FROM old_tokens o USING routers r WHERE o.name = r.name AND o.token_origin = $1 AND r.id = $2;",
          {kRouterType, r.ID});
  b.Queue("DELETE FROM routers WHERE id = $1;", {r.ID});
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {kRouterType, r.ID});
  b.Queue("DELETE FROM router_tags WHERE router_id = $1;", {r.ID});
  b.Queue("DELETE FROM router_static_tags WHERE router_id = $1;", {r.ID});
  b.Queue("DELETE FROM certificates_resources WHERE resource_type = $1 AND resource_id = $2;", {kRouterType, r.ID});
  b.Queue("DELETE FROM router_states WHERE router_id = $1;", {r.ID});
  b.Queue("DELETE FROM configs WHERE id = $1 AND type = $2;", {r.ID, kRouterType});
  return component::Delete(*this, kRouterType, r.ID, name, b, [&] {
    if (heartbeats != nullptr) heartbeats->DeleteRouter(name, privateTokenID);
  });
}

Error routers::CleanOldPrivToken() const { return component::CleanOldPrivToken(*db); }

TULMAR_DBL_REPOSITORY(routers);

}  // namespace tulmar::dbl
