#include "tulmar/sessions/heartbeat_fold.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

namespace tulmar::tulmar {

namespace {

std::string healthKey(const ds::RoutingHealth& h) { return fmt::format("{}:{}", h.AgentName, h.DomainID); }

}  // namespace

void MergeRoutingHealth(std::vector<ds::RoutingHealth>& held, std::vector<ds::RoutingHealth> update) {
  // Built from the entries held before the report: two entries of one
  // report with a new key are both appended.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < held.size(); ++i) at.emplace(healthKey(held[i]), i);
  for (ds::RoutingHealth& e : update) {
    auto it = at.find(healthKey(e));
    if (it != at.end()) {
      held[it->second] = std::move(e);
    } else {
      held.push_back(std::move(e));
    }
  }
}

void FoldHeartbeat(ds::Heartbeat& displaced, ds::Heartbeat& successor) {
  // An agent's status fields come together, in answer to a request.
  if (successor.QuellorState.empty() && !displaced.QuellorState.empty()) {
    successor.QuellorState = std::move(displaced.QuellorState);
    if (successor.QuellorVersion.empty()) successor.QuellorVersion = std::move(displaced.QuellorVersion);
    if (!successor.LoadedQTXs) successor.LoadedQTXs = std::move(displaced.LoadedQTXs);
    if (successor.BaseURLCertificateSHA.empty())
      successor.BaseURLCertificateSHA = std::move(displaced.BaseURLCertificateSHA);
  }
  if (!successor.StaticTags) successor.StaticTags = std::move(displaced.StaticTags);

  // A locked router's health is not taken, so there is none to carry.
  if (displaced.State == ds::NodeState::Locked || successor.HealthFull) return;
  // The plugin list is reported whole whenever it is reported.
  if (!successor.GRPCHealth || successor.GRPCHealth->empty()) {
    if (displaced.GRPCHealth && !displaced.GRPCHealth->empty()) successor.GRPCHealth = std::move(displaced.GRPCHealth);
  }
  if (!displaced.HealthFull && (!displaced.RoutingHealth || displaced.RoutingHealth->empty())) return;
  std::vector<ds::RoutingHealth> held = displaced.RoutingHealth.value_or(std::vector<ds::RoutingHealth>{});
  MergeRoutingHealth(held, successor.RoutingHealth.value_or(std::vector<ds::RoutingHealth>{}));
  successor.RoutingHealth = std::move(held);
  // A full report updated by the successor's changes is still full.
  if (displaced.HealthFull) {
    successor.HealthFull = true;
    if (!successor.GRPCHealth) successor.GRPCHealth = std::vector<ds::PluginGRPCHealth>{};
  }
}

std::shared_ptr<Mailbox<ds::Heartbeat>> NewHeartbeatBox() {
  return std::make_shared<Mailbox<ds::Heartbeat>>(1, &FoldHeartbeat);
}

}  // namespace tulmar::tulmar
