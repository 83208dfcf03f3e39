/*
 * Supplies what is particular to external routes to the shared routing repository, and tells
 * whether routing rules still list a route. Shape hands the base its field list and delete
 * statements, while both usage checks read the link table directly.
 */
#include "dbl/external_routes.h"

#include <string>

#include "dbl/repository.h"

namespace tulmar::dbl {

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const routingShape& externalRoutes::Shape() {
  // IPv4 and IPv6 come before Template here, unlike the column list.
  static const routingShape s{
      {"HealthCheckMethod", "HealthCheckPath", "HealthCheckHeaders", "HealthCheckStatus", "HealthCheckWindowSize",
       "HealthCheckThreshold", "HealthCheckStartHealthy", "HealthCheckInterval", "HealthCheckVerifyTLS",
       "HealthCheckTimeout", "Weight", "Name", "BaseURL", "IPv4", "IPv6", "Template", "CNAME"},
      {"DELETE FROM external_routes WHERE id = $1;",
       "DELETE FROM routingrules_extroutes WHERE external_route_id = $1;", std::string(kDeleteOwnership)},
  };
  return s;
}

helpers::Res<bool> externalRoutes::InUse(const ds::ExternalRoute& r) const {
  // Counts link rows without looking at routing_rules, so a link whose rule is gone still counts
  // as use.
  return countAboveZero(*db, "SELECT COUNT(routing_rules_id) FROM routingrules_extroutes WHERE external_route_id = $1",
                        r.ID);
}

helpers::Res<bool> externalRoutes::InUseBy(const ds::ExternalRoute& r, ds::RoutingRules& by) const {
  // The left join keeps this answer equal to InUse when the rule's row is gone, and COALESCE turns
  // the missing name into empty text.
  helpers::Error e = db->QueryRow(Context::Background(),
                         "SELECT l.routing_rules_id, COALESCE(rr.name, '') FROM routingrules_extroutes l "
                         "LEFT JOIN routing_rules rr ON rr.id = l.routing_rules_id WHERE l.external_route_id = $1 "
                         "ORDER BY l.routing_rules_id LIMIT 1",
                         {r.ID})
                .Scan(&by.ID, &by.Name);
  if (!e) return true;
  // No row means no link, which is an answer and not a failure.
  if (e.Is(ErrNoRows)) return false;
  return helpers::Res<bool>(false, e);
}

TULMAR_DBL_REPOSITORY(externalRoutes);

}  // namespace tulmar::dbl
