// The gRPC plugins API: v1.tulmar.plugingrpc.all, .read, .create and
// .update (one handler; create with POST) and .delete. Replies carry the
// health the connected routers last reported for each plugin.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dbl/plugin_grpcs.h"
#include "dbl/routing_plugins.h"
#include "ds/routing.h"
#include "helpers/error.h"
#include "tulmar/routes/api.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;

constexpr int64_t kDefaultMaxURILength = 2000;

// Sets each plugin's health to the entries the routers reported for its
// id, in the order they came; an empty list for one nobody reports.
void populateGRPCHealth(const apiHandler& h, std::vector<ds::PluginGRPC>& plugins) {
  std::map<int64_t, std::vector<ds::PluginGRPCHealth>> byPlugin;
  if (h.Server() != nullptr && h.Server()->rh)
    for (ds::PluginGRPCHealth& e : h.Server()->rh->GetAllGRPCHealth()) byPlugin[e.PluginGRPCID].push_back(std::move(e));
  for (ds::PluginGRPC& p : plugins) {
    auto it = byPlugin.find(p.ID);
    p.Health = it == byPlugin.end() ? ds::EmptyList<ds::PluginGRPCHealth>() : ds::List<ds::PluginGRPCHealth>(it->second);
  }
}

dbl::Outcome checkPluginGRPC(const apiHandler&, dbl::DBL&, Parsed<ds::PluginGRPC, ds::PluginGRPC>&, ds::PluginGRPC& g) {
  if (g.MaxURILength <= 0) g.MaxURILength = kDefaultMaxURILength;
  if (g.RequestTimeout.ns < 0) return {400, g, Error::New("requestTimeout cannot be negative")};
  if (g.ConnectTimeout.ns < 0) return {400, g, Error::New("connectTimeout cannot be negative")};
  return {};
}

// Refuses while routing plugins of any organisation point at it.
dbl::Outcome checkPluginGRPCUnused(dbl::DBL& tx, const ds::PluginGRPC& g) {
  auto users = tx.RoutingPlugins.GetByPlugin(g.ID, ds::RoutingPluginType{std::string(ds::kRoutingPluginGRPC)});
  if (!users.ok()) return {500, g, helpers::Errorf("db error while getting routing plugins, {}", users.err())};
  if (!*users || (*users)->empty()) return {};
  std::string names;
  for (const ds::RoutingPlugin& rp : **users) names += fmt::format("{}{}({})", names.empty() ? "" : ", ", rp.Name, rp.ID);
  return {400, g, Error::New(fmt::format("cannot remove GRPCs {}({}) that is in use by RoutingPlugin {}", g.Name, g.ID, names))};
}

const RouteSpec<dbl::pluginGRPC, ds::PluginGRPC>& pluginGRPCSpec() {
  static const RouteSpec<dbl::pluginGRPC, ds::PluginGRPC> s{
      .allHandler = "AllPluginGRPCs",
      .readHandler = "ReadPluginGRPC",
      .writeHandler = "CreateUpdatePluginGRPC",
      .deleteHandler = "DeletePluginGRPC",
      .noun = "grpc",
      .nouns = "grpcs",
      .createAudit = "create new grpc {0}({1})",
      .updateAudit = "update grpc {0}({1})",
      .deleteAudit = "delete grpc {0}({1})",
      .updateFailed = "db error while updating grpc {0}({1}), {2}",
      .deleteFailed = "db error while deleting grpc {0}({1}), {2}",
      .check = checkPluginGRPC,
      .deleteCheck = checkPluginGRPCUnused,
      .present =
          [](const apiHandler& h, dbl::DBL&, std::vector<ds::PluginGRPC>& items) {
            populateGRPCHealth(h, items);
            return dbl::Outcome{};
          },
      .presentCreated = true,
  };
  return s;
}

}  // namespace
}  // namespace api

void RegisterPluginGRPCs(Subsystem& s) { RegisterRouteAPI<&api::pluginGRPCSpec>(s); }

}  // namespace tulmar::tulmar
