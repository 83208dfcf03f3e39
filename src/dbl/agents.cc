#include "dbl/agents.h"

#include <fmt/format.h>

#include "dbl/component_repo.h"
#include "dbl/filters.h"
#include "dbl/repository.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// The agent's resource type, token origin and component type alike.
constexpr std::string_view kAgentType = ds::kComponentAgent;

// The heartbeat data the store holds for the agent.
auto mergeAgentHB(const HeartbeatStore* store) {
  return component::MergeHeartbeat<ds::Agent>(store, &HeartbeatStore::AgentHeartbeat,
                                              [](ds::Agent& a, const Heartbeat& hb) {
                                                a.LastHB = hb.Last;
                                                a.UptimeSeconds = hb.UptimeSeconds;
                                                a.Mbps = hb.Mbps;
                                              });
}

}  // namespace

Res<std::vector<ds::Agent>> agents::GetAllStates() const {
  return component::ReadAll<ds::Agent>(*db, "SELECT id, name, private_token_id, state FROM agents", {},
                                       [](ds::Agent&) {});
}

Error agents::GetStateByNamePrivToken(std::string_view name, int64_t privateTokenID, ds::Agent& into) const {
  auto row = queryRow<ds::Agent>(
      *db, "SELECT id, agent_version, state FROM agents WHERE name = $1 AND private_token_id = $2 LIMIT 1",
      {name, privateTokenID});
  if (!row.ok()) return row.err();
  into.ID = row->ID;
  into.AgentVersion = std::move(row->AgentVersion);
  into.State = row->State;
  return {};
}

Res<std::vector<ds::Agent>> agents::GetAllDown() const {
  return component::ReadAll<ds::Agent>(*db, "SELECT * FROM agents WHERE agents.state = $1", {ds::NodeState::Down},
                                       mergeAgentHB(heartbeats));
}

Res<std::vector<ds::Agent>> agents::GetAll() const {
  const std::string sql =
      fmt::format("SELECT {} FROM agents ORDER BY agents.id ASC", fmt::join(getCols("agents"), ", "));
  return component::ReadAll<ds::Agent>(*db, sql, {}, mergeAgentHB(heartbeats));
}

Res<int64_t> agents::UpdateColumns(const ds::Agent& a, const std::vector<std::string>& fields) const {
  return component::UpdateColumns(*db, "agents", a, fields);
}

Error agents::Delete(const ds::Agent& a) const {
  if (a.ID == 0) return ErrMissingPrimaryKey;
  std::string name = a.Name;
  int64_t privateTokenID = a.PrivateTokenID;
  if (name.empty())
    if (Error e = component::ReadIdentity(*db, "agents", a.ID, name, privateTokenID)) return e;

  Batch b;
  b.Queue("DELETE FROM old_tokens o USING agents a WHERE o.name = a.name AND o.token_origin = $1 AND a.id = $2;",
          {kAgentType, a.ID});
  b.Queue("DELETE FROM agents WHERE id = $1;", {a.ID});
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {kAgentType, a.ID});
  b.Queue("DELETE FROM agent_tags WHERE agent_id = $1;", {a.ID});
  b.Queue("DELETE FROM agent_static_tags WHERE agent_id = $1;", {a.ID});
  b.Queue("DELETE FROM deployment_histories WHERE agent_id = $1;", {a.ID});
  b.Queue("DELETE FROM certificates_resources WHERE resource_type = $1 AND resource_id = $2;", {kAgentType, a.ID});
  b.Queue("DELETE FROM configs WHERE id = $1 AND type = $2;", {a.ID, kAgentType});
  return component::Delete(*this, kAgentType, a.ID, name, b, [&] {
    if (heartbeats != nullptr) heartbeats->DeleteAgent(name, privateTokenID);
  });
}

Error agents::CleanOldPrivToken() const { return component::CleanOldPrivToken(*db); }

TULMAR_DBL_REPOSITORY(agents);

}  // namespace tulmar::dbl
