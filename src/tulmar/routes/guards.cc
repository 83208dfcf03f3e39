/*
 * Turns two database reads into refusals that a caller can return as they stand. The reject-route
 * read yields a list, where absent or empty means free; the rule read yields a single rule and
 * reports the free case as an ErrNoRows error, so each function separates "none" from a failed
 * read in its own way.
 */
#include "tulmar/routes/guards.h"

#include <fmt/format.h>

#include <string>

#include "dbl/reject_routes.h"
#include "dbl/routing_rules.h"
#include "dbl/rows.h"
#include "helpers/error.h"

namespace tulmar::tulmar {

CallStatus RouteInReject(dbl::DBL& tx, int64_t id, ds::RoutingTypeIdentifier kind) {
  auto routes = tx.RejectRoutes.GetByRoutingDecision(id, kind);
  if (!routes.ok()) return {500, helpers::Errorf("db error while getting RejectRoutes, {}", routes.err())};
  // The list may be absent, so that is tested before it is dereferenced.
  if (!*routes || (*routes)->empty()) return {};
  std::string names;
  for (const ds::RejectRoute& r : **routes) {
    if (!names.empty()) names += ", ";
    names += fmt::format("({}){}", r.ID, r.Name);
  }
  return {400, helpers::Errorf("{} with ID:{} is in use by the RejectRoute {}", ds::Type(kind), id, names)};
}

CallStatus RouteInRoutingRules(dbl::DBL& tx, int64_t id, ds::RoutingTypeIdentifier kind) {
  auto rule = tx.RoutingRules.GetByRoutingType(fmt::format("{}:{}", ds::Type(kind), id));
  if (!rule.ok()) {
    // Tested before the 500, or an unreferenced object would be reported as a database failure.
    if (rule.err().Is(dbl::ErrNoRows)) return {};
    return {500, helpers::Errorf("db error while getting RoutingRules, {}", rule.err())};
  }
  return {400, helpers::Errorf("{} with ID:{} is in use by the RoutingRule ({}){}", ds::Type(kind), id, rule->ID,
                               rule->Name)};
}

}  // namespace tulmar::tulmar
