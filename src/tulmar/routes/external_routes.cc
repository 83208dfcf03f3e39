// The external routes API: v1.tulmar.externalroute.all, .read, .create and
// .update (one handler; create with POST) and .delete. A write checks the
// health-check settings, the DNS answers and a test run of the URL
// template on sample data; a delete is refused while a rule lists it.

#include <fmt/format.h>

#include <string>

#include "dbl/external_routes.h"
#include "ds/gateway.h"
#include "ds/routing.h"
#include "helpers/error.h"
#include "helpers/ip.h"
#include "helpers/request_uri.h"
#include "helpers/url_template.h"
#include "tulmar/routes/api.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

// A documentation domain: the test run's request host.
constexpr std::string_view kSampleHost = "www.example.com";
constexpr std::string_view kSamplePath = "/example.file";

helpers::TemplateRecord templateRecord(const ds::URLData& d) {
  return {"URLData", {{"BaseURL", d.BaseURL}, {"Host", d.Host}, {"Path", d.Path}}};
}

// Parses the template as itself and inside a definition, runs it on the
// sample data and takes its output as a request URI. Writes nothing.
Error checkTemplate(const ds::ExternalRoute& r) {
  if (r.BaseURL.empty()) return Error::New("base url must be specified if template is specified");
  helpers::TemplateSet set;
  if (Error e = set.Parse("template", r.Template)) return Errorf("could not parse template, {}", e);
  if (Error e = set.Parse("template", fmt::format("{{{{define \"T\"}}}}{}{{{{end}}}}", r.Template)))
    return Errorf("could not parse template with definition scope, {}", e);
  const ds::URLData sample{r.BaseURL, std::string(kSampleHost), std::string(kSamplePath)};
  auto out = set.Execute("template", templateRecord(sample));
  if (!out.ok()) return Errorf("not a valid template, {}", out.err());
  if (Error e = helpers::ParseRequestURI(*out)) return Errorf("not a valid template URL, {}", e);
  return {};
}

// The health-check settings, before the name.
dbl::Outcome checkHealthCheck(const apiHandler&, dbl::DBL&, Parsed<ds::ExternalRoute, ds::ExternalRoute>&,
                              ds::ExternalRoute& r) {
  const ds::HealthCheck& hc = r.HealthCheck;
  if (hc.HealthCheckThreshold < 1) return {400, r, Error::New("threshold must be larger than 0")};
  if (hc.HealthCheckWindowSize < 1) return {400, r, Error::New("window size must be larger than 0")};
  if (hc.HealthCheckWindowSize < hc.HealthCheckThreshold)
    return {400, r, Error::New("threshold must be lower or equal to WindowSize")};
  return {};
}

dbl::Outcome checkExternalRoute(const apiHandler&, dbl::DBL&, Parsed<ds::ExternalRoute, ds::ExternalRoute>&,
                                ds::ExternalRoute& r) {
  if (r.Weight < 0) return {400, r, Error::New("weight must be a positive value")};
  if (!r.IPv4.empty() && !helpers::IsIPv4(r.IPv4)) return {400, r, Error::New("invalid IPv4 address")};
  if (!r.IPv6.empty()) {
    auto ip = helpers::ParseIP(r.IPv6);
    if (!ip || ip->family != helpers::IPFamily::V6 || !ip->zone.empty())
      return {400, r, Error::New("invalid IPv6 address")};
  }
  if (!r.Template.empty()) {
    if (Error e = checkTemplate(r)) return {400, r, e};
  }
  if (!r.CNAME.empty() && helpers::ParseIP(r.CNAME)) return {400, r, Error::New("CNAME cannot be an IP address")};
  return {};
}

dbl::Outcome checkExternalRouteUnused(dbl::DBL& tx, const ds::ExternalRoute& r) {
  ds::RoutingRules by;
  auto used = tx.ExternalRoutes.InUseBy(r, by);
  if (!used.ok()) return {500, r, used.err()};
  if (*used)
    return {400, r,
            Error::New(fmt::format("cannot remove externalroute with ID: {} that is in use by the Routing Rule {}({})",
                                   r.ID, by.Name, by.ID))};
  return {};
}

const RouteSpec<dbl::externalRoutes, ds::ExternalRoute>& externalRouteSpec() {
  static const RouteSpec<dbl::externalRoutes, ds::ExternalRoute> s{
      .allHandler = "AllExternalRoutes",
      .readHandler = "ReadExternalRoute",
      .writeHandler = "CreateUpdateExternalRoute",
      .deleteHandler = "DeleteExternalRoute",
      .noun = "externalroute",
      .nouns = "externalroutes",
      .createAudit = "create new externalroute {0}({1})",
      .updateAudit = "update externalroute {0}({1})",
      .deleteAudit = "delete externalroute {0}({1})",
      .updateFailed = "db error while updating externalroute {0}({1}), {2}",
      .deleteFailed = "db error while deleting externalroute {0}({1}), {2}",
      .check = checkExternalRoute,
      .deleteCheck = checkExternalRouteUnused,
      .precheck = checkHealthCheck,
  };
  return s;
}

}  // namespace
}  // namespace api

void RegisterExternalRoutes(Subsystem& s) { RegisterRouteAPI<&api::externalRouteSpec>(s); }

}  // namespace tulmar::tulmar
