// The decision object of a reject route.

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "dbl/routing_plugins.h"
#include "dbl/tagged_routes.h"
#include "tulmar/api_handler.h"
#include "tulmar/routing_build.h"

namespace tulmar::tulmar {

namespace {

// The row by id in every organisation; a missing row or failed read, and a
// row without its reject flag, are errors.
template <class Repo>
helpers::Res<RejectDecision> rejectObject(const Repo& repo, int64_t id, std::string_view kind) {
  auto obj = repo.GetByID(0, id);
  if (!obj.ok()) return helpers::Errorf("could not find {} with ID {}, {}", kind, id, obj.err());
  // The row travels with the error here, whereas a failed read returns the error alone.
  if (!obj->Reject)
    return helpers::Res<RejectDecision>(RejectDecision(*obj),
                                        helpers::Errorf("{} with ID {} is not marked as a reject {}", kind, id, kind));
  return RejectDecision(std::move(obj).value());
}

}  // namespace

// Dispatches on the type to the matching repository; rejectObject does the read and the flag check
// for all of them, so a new type needs a case here and a repository whose rows have a Reject
// field.
helpers::Res<RejectDecision> apiHandler::DecisionForReject(const ds::RejectRoute& route) const {
  const int64_t id = route.DecisionID;
  // Type 0 means no decision: the result is a default object without error. Tested ahead of the
  // switch, where it would otherwise need a case of its own.
  if (static_cast<int64_t>(route.DecisionType) == 0) return RejectDecision{};
  switch (route.DecisionType) {
    case ds::RoutingTypeIdentifier::Plugin: {
      auto plugin = rejectObject(db_->RoutingPlugins, id, "RoutingPlugin");
      if (!plugin.ok()) return plugin;
      // std::get throws on another alternative; it holds here because rejectObject builds the
      // decision from a row of RoutingPlugins.
      ds::RoutingPlugin p = std::get<ds::RoutingPlugin>(std::move(plugin).value());
      // Plugins need this extra step on the row, so they are unpacked, completed and wrapped
      // again. If it fails, the caller gets only the error.
      if (helpers::Error e = attachGRPCPlugin(*db_, p)) return e;
      return RejectDecision(std::move(p));
    }
    case ds::RoutingTypeIdentifier::ASN:
      return rejectObject(db_->ASNRoutes, id, "ASN");
    case ds::RoutingTypeIdentifier::CIDR:
      return rejectObject(db_->CIDRRoutes, id, "CIDR");
    case ds::RoutingTypeIdentifier::Geolocation:
      return rejectObject(db_->GeoLocationRoutes, id, "Geolocation");
    case ds::RoutingTypeIdentifier::RegExp:
      return rejectObject(db_->RegExpRoutes, id, "RegExp");
    default:
      return helpers::Errorf("invalid DecisionType({})", static_cast<int64_t>(route.DecisionType));
  }
}

}  // namespace tulmar::tulmar
