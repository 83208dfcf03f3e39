// The tagged routes APIs: v1.tulmar.asnroute, .cidrroute and .regexproute,
// each with .all, .read, .create and .update (one handler; create with
// POST) and .delete. The ASN route is the model of the family: a kind
// differs by its table and its entry check. A CIDR route passes over tag
// id 0 and parses the range of every domain map, marked or not; a
// regular-expression route names a header in every entry of an unmarked
// route, and its expressions are stored as sent, never compiled here. The
// entries' tags are checked whether the route is marked or not.

#include <functional>
#include <string>

#include "dbl/tagged_routes.h"
#include "ds/routing.h"
#include "helpers/error.h"
#include "helpers/ip.h"
#include "helpers/quote.h"
#include "tulmar/routes/api.h"
#include "tulmar/routes/tag_entries.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using ASNParsed = Parsed<ds::ASNRoute, ds::ASNRoute>;
using CIDRParsed = Parsed<ds::CIDRRoute, ds::CIDRRoute>;
using RegExpParsed = Parsed<ds::RegExpRoute, ds::RegExpRoute>;

dbl::Outcome checkASNTags(dbl::DBL& tx, const ASNParsed& p, ds::ASNRoute& r, bool) {
  return CheckTagEntries(tx, p.session->OrgID, r, r.ASNToTags);
}

dbl::Outcome checkCIDRTags(dbl::DBL& tx, const CIDRParsed& p, ds::CIDRRoute& r, bool) {
  return CheckTagEntries(tx, p.session->OrgID, r, r.CIDRToTags, {.passOverZero = true});
}

// With the id as the body wrote it.
dbl::Outcome checkDomainMaps(const apiHandler&, dbl::DBL&, CIDRParsed& p, ds::CIDRRoute& r) {
  if (!r.DomainMaps) return {};
  for (const ds::DomainMap& m : *r.DomainMaps) {
    if (auto range = helpers::ParseCIDR(m.CIDR); !range.ok())
      return {400, r,
              helpers::Errorf("could not parse/insert CIDR for {}({}), FQDN {} [domainMap]. Error: {}", p.body.Name,
                              p.body.ID, m.FQDN, range.err().text())};
  }
  return {};
}

dbl::Outcome checkRegExpTags(dbl::DBL& tx, const RegExpParsed& p, ds::RegExpRoute& r, bool own) {
  std::function<CallStatus(const ds::RegExpTag&)> header;
  if (own)
    header = [](const ds::RegExpTag& e) -> CallStatus {
      if (!e.Header.empty()) return {};
      return {400, helpers::Errorf("Header field must be specified for {}.", helpers::quote(e.RegExp))};
    };
  return CheckTagEntries<ds::RegExpRoute, ds::RegExpTag>(tx, p.session->OrgID, r, r.RegExpToTags, {}, header);
}

const RouteSpec<dbl::asnRoutes, ds::ASNRoute>& asnRouteSpec() {
  static const RouteSpec<dbl::asnRoutes, ds::ASNRoute> s{
      .allHandler = "AllASNRoutes",
      .readHandler = "ReadASNRoute",
      .writeHandler = "CreateUpdateASNRoute",
      .deleteHandler = "DeleteASNRoute",
      .noun = "asnroute",
      .nouns = "asnroutes",
      .kind = ds::RoutingTypeIdentifier::ASN,
      .reject = &ds::ASNRoute::Reject,
      .subdecision = &ds::ASNRoute::Subdecision,
      .createAudit = "create new asnroute {0}({1})",
      .updateAudit = "update asnroute {0}({1})",
      .deleteAudit = "delete asnroute {0}({1})",
      .updateFailed = "db error while updating asnroute {0}({1}), {2}",
      .deleteFailed = "db error while deleting asnroute: {0}({1}), {2}",
      .entries = checkASNTags,
  };
  return s;
}

const RouteSpec<dbl::cidrRoutes, ds::CIDRRoute>& cidrRouteSpec() {
  static const RouteSpec<dbl::cidrRoutes, ds::CIDRRoute> s{
      .allHandler = "AllCIDRRoutes",
      .readHandler = "ReadCIDRRoute",
      .writeHandler = "CreateUpdateCIDRRoute",
      .deleteHandler = "DeleteCIDRRoute",
      .noun = "cidrroute",
      .nouns = "cidrroutes",
      .kind = ds::RoutingTypeIdentifier::CIDR,
      .reject = &ds::CIDRRoute::Reject,
      .subdecision = &ds::CIDRRoute::Subdecision,
      .createAudit = "create new cidrroute {0}({1})",
      .updateAudit = "update cidrroute {0}({1})",
      .deleteAudit = "delete cidrroute: {0}({1})",
      .updateFailed = "db error while updating cidrroute {0}({1}), {2}",
      .deleteFailed = "db error while deleting cidrroute: {0}({1}), {2}",
      .check = checkDomainMaps,
      .entries = checkCIDRTags,
  };
  return s;
}

const RouteSpec<dbl::regExpRoutes, ds::RegExpRoute>& regExpRouteSpec() {
  static const RouteSpec<dbl::regExpRoutes, ds::RegExpRoute> s{
      .allHandler = "AllRegExpRoutes",
      .readHandler = "ReadRegExpRoute",
      .writeHandler = "CreateUpdateRegExpRoute",
      .deleteHandler = "DeleteRegExpRoute",
      .noun = "regexproute",
      .nouns = "regexproutes",
      .kind = ds::RoutingTypeIdentifier::RegExp,
      .reject = &ds::RegExpRoute::Reject,
      .subdecision = &ds::RegExpRoute::Subdecision,
      .createAudit = "create new regexproute {0}({1})",
      .updateAudit = "update regexproute {0}({1})",
      .deleteAudit = "delete regexproute: {0}({1})",
      .updateFailed = "db error while updating regexproute {0}({1}), {2}",
      .deleteFailed = "db error while deleting regexproute: {0}({1}), {2}",
      .entries = checkRegExpTags,
  };
  return s;
}

}  // namespace
}  // namespace api

void RegisterASNRoutes(Subsystem& s) { RegisterRouteAPI<&api::asnRouteSpec>(s); }
void RegisterCIDRRoutes(Subsystem& s) { RegisterRouteAPI<&api::cidrRouteSpec>(s); }
void RegisterRegExpRoutes(Subsystem& s) { RegisterRouteAPI<&api::regExpRouteSpec>(s); }

}  // namespace tulmar::tulmar
