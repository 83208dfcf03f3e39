// The reject routes API: v1.tulmar.rejectroute.all, .read, .create and
// .update (one handler; create with POST) and .delete. A reject route's
// decision object must be reject-marked and readable by the caller; its
// DNS answers must be addresses of the family their list names.

#include <string>

#include "dbl/reject_routes.h"
#include "ds/routing.h"
#include "helpers/error.h"
#include "helpers/ip.h"
#include "tulmar/routes/api.h"
#include "tulmar/calls/validate_perms.h"

namespace tulmar::tulmar {
namespace api {

namespace {

dbl::Outcome checkRejectRoute(const apiHandler& h, dbl::DBL&, Parsed<ds::RejectRoute, ds::RejectRoute>& p, ds::RejectRoute& r) {
  helpers::Res<dbl::Object> decision = h.DecisionForReject(r);
  const dbl::Object& object = decision.partial();
  if (object.empty()) {
    if (!decision.ok()) return {404, r, decision.err()};
  } else {
    // Through the main handle, as the decision was read.
    CallStatus perm = ValidatePerms(h.DB(), p.req, *p.session, PermObject(object), PermLevel::kRead);
    if (!perm.ok()) return {perm.status, r, perm.err};
    if (!decision.ok()) return {400, r, decision.err()};
  }
  if (r.DNSRespIPv4s)
    for (const std::string& ip : *r.DNSRespIPv4s)
      if (!helpers::IsIPv4(ip)) return {500, r, helpers::Errorf("{} is not a valid IPv4 address", ip)};
  if (r.DNSRespIPv6s)
    for (const std::string& ip : *r.DNSRespIPv6s)
      if (!helpers::IsIPv6(ip)) return {500, r, helpers::Errorf("{} is not a valid IPv6 address", ip)};
  return {};
}

const RouteSpec<dbl::rejectRoutes, ds::RejectRoute>& rejectRouteSpec() {
  static const RouteSpec<dbl::rejectRoutes, ds::RejectRoute> s{
      .allHandler = "AllRejectRoutes",
      .readHandler = "ReadRejectRoute",
      .writeHandler = "CreateUpdateRejectRoute",
      .deleteHandler = "DeleteRejectRoute",
      .noun = "rejectroute",
      .nouns = "rejectroutes",
      .kind = ds::RoutingTypeIdentifier::Reject,
      .guardDelete = true,
      .createAudit = "create new rejectroute {0}({1})",
      .updateAudit = "update rejectroute {0}({1})",
      .deleteAudit = "delete rejectroute: {0}({1})",
      .updateFailed = "db error while updating rejectroute {0}({1}), {2}",
      .deleteFailed = "db error while deleting rejectroute: {0}({1}), {2}",
      .check = checkRejectRoute,
  };
  return s;
}

}  // namespace
}  // namespace api

void RegisterRejectRoutes(Subsystem& s) { RegisterRouteAPI<&api::rejectRouteSpec>(s); }

}  // namespace tulmar::tulmar
