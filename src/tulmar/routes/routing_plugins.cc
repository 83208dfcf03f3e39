// The routing plugins API: v1.tulmar.plugin.all, .read, .create and
// .update (one handler; create with POST) and .delete. A routing plugin
// names a gRPC plugin by type and id; list and read replies carry that
// record, the reply to a create does not.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dbl/plugin_grpcs.h"
#include "dbl/routing_plugins.h"
#include "ds/json.h"
#include "ds/routing.h"
#include "helpers/error.h"
#include "helpers/quote.h"
#include "tulmar/routes/api.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;

// Fills `rp.Plugin` with the gRPC plugin it names (its health an empty
// list), read in organisation `orgID` (0: any). The read's error unchanged.
Error GetPluginForRoutingPlugin(dbl::DBL& db, ds::RoutingPlugin& rp, int64_t orgID) {
  if (rp.PluginType.value != ds::kRoutingPluginGRPC) return Error::New("invalid plugin type");
  auto grpc = db.PluginGRPC.GetByID(orgID, rp.PluginID);
  if (!grpc.ok()) return grpc.err();
  grpc->Health = ds::EmptyList<ds::PluginGRPCHealth>();
  auto any = ds::MakeAny(*grpc);
  if (!any.ok()) return any.err();
  rp.Plugin = std::move(any).value();
  return {};
}

// Before the reject-mark guard; an empty name is the kit's to refuse first.
dbl::Outcome checkRoutingPlugin(const apiHandler&, dbl::DBL& tx, Parsed<ds::RoutingPlugin, ds::RoutingPlugin>& p,
                                ds::RoutingPlugin& rp) {
  if (rp.Name.empty()) return {};
  if (Error e = GetPluginForRoutingPlugin(tx, rp, p.session->OrgID))
    return {400, rp,
            Error::Wrap(fmt::format("plugin with id {} of type {} does not exists.", rp.PluginID,
                                    helpers::quote(rp.PluginType.value)),
                        e)};
  return {};
}

dbl::Outcome presentRoutingPlugins(const apiHandler&, dbl::DBL& db, std::vector<ds::RoutingPlugin>& items) {
  for (ds::RoutingPlugin& rp : items)
    if (Error e = GetPluginForRoutingPlugin(db, rp, 0)) return {500, rp, Error::Wrap("failed to load plugin", e)};
  return {};
}

const RouteSpec<dbl::routingPlugins, ds::RoutingPlugin>& routingPluginSpec() {
  static const RouteSpec<dbl::routingPlugins, ds::RoutingPlugin> s{
      .allHandler = "AllRoutingPlugins",
      .readHandler = "ReadRoutingPlugin",
      .writeHandler = "CreateUpdateRoutingPlugin",
      .deleteHandler = "DeleteRoutingPlugin",
      .noun = "plugin",
      .nouns = "plugins",
      .kind = ds::RoutingTypeIdentifier::Plugin,
      .reject = &ds::RoutingPlugin::Reject,
      .createAudit = "create new plugin {0}({1})",
      .updateAudit = "update plugin {0}({1})",
      .deleteAudit = "delete plugin {0}({1})",
      .updateFailed = "db error while updating plugin {0}({1}), {2}",
      .deleteFailed = "db error while deleting plugin {0}({1}), {2}",
      .guardFailed = "delete failed, {}",
      .precheck = checkRoutingPlugin,
      .updateGuardFailed = "update failed, {}",
      .rulesGuardFailed = "delete failed {}",
      .present = presentRoutingPlugins,
  };
  return s;
}

}  // namespace
}  // namespace api

void RegisterRoutingPlugins(Subsystem& s) { RegisterRouteAPI<&api::routingPluginSpec>(s); }

}  // namespace tulmar::tulmar
