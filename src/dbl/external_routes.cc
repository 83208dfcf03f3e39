#include "dbl/external_routes.h"

#include <string>

#include "dbl/repository.h"

namespace tulmar::dbl {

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
  return countAboveZero(*db, "SELECT COUNT(routing_rules_id) FROM routingrules_extroutes WHERE external_route_id = $1",
                        r.ID);
}

TULMAR_DBL_REPOSITORY(externalRoutes);

}  // namespace tulmar::dbl
