/*
 * Gives the shared routing repository its field names and delete statements for reject_routes, and
 * adds a lookup by decision object.
 */
#include "dbl/reject_routes.h"

#include <string>

#include "dbl/repository.h"

namespace tulmar::dbl {

const routingShape& rejectRoutes::Shape() {
  // Built once, on first use, so the returned reference stays valid between calls.
  static const routingShape s{
      {"Name", "DecisionID", "DecisionType", "HTTPRejectAll", "HTTPRespURL", "HTTPRespCode", "HTTPRespBody",
       "HTTPRespHeaders", "DNSRejectAll", "DNSRespIPv4s", "DNSRespIPv6s", "DNSRespCNAME", "PluginResp"},
      {"DELETE FROM reject_routes WHERE id = $1;", std::string(kDeleteOwnership)},
  };
  return s;
}

helpers::Res<ds::List<ds::RejectRoute>> rejectRoutes::GetByRoutingDecision(
    int64_t decisionID, ds::RoutingTypeIdentifier decisionType) const {
  Query q = NewQuery();
  // The type must be matched too: the id alone could belong to a decision object of another type.
  q.Where("reject_routes.decision_type = ?", static_cast<int64_t>(decisionType));
  q.Where("reject_routes.decision_id = ?", decisionID);
  return list(std::move(q));
}

TULMAR_DBL_REPOSITORY(rejectRoutes);

}  // namespace tulmar::dbl
