/*
 * Reads the record that a routing rule or a reject route decides by and checks that its reject
 * mark suits the place: a rule needs an unmarked record, a reject route a marked one. Both entry
 * points switch on the decision kind and hand readDecision the repository, the error texts and the
 * mark value that rules a record out. A result can carry an object and an error together, so
 * callers must test the error and not infer success from the object.
 */
#include "tulmar/routes/decisions.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "dbl/plugin_grpcs.h"
#include "dbl/reject_routes.h"
#include "dbl/routing_plugins.h"
#include "dbl/tag_routes.h"
#include "dbl/tagged_routes.h"
#include "ds/routing.h"
#include "helpers/error.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/routers/routing_build.h"

namespace tulmar::tulmar {

namespace {

using helpers::Error;
using DecisionFound = helpers::Res<dbl::Object>;
using DecisionKind = ds::RoutingTypeIdentifier;

// How one kind decisionAnswers a read: `missing` ({0} the id, {1} the read's error,
// which it then wraps) and `unusable` ({0} the id) when the reject mark is
// not what the place needs. `emptyWhenMissing`: a missing row still gives
// an empty record of the kind.
struct decisionAnswers {
  std::string_view missing;
  std::string_view unusable;
  bool emptyWhenMissing = false;
};

// Whether the cause is wrapped depends on the text alone: with "{1}" in it the read's error is
// wrapped, otherwise a new error is made and the cause is lost to the caller. fmt ignores the
// unused argument, so "cidrroute: {0} does not exist" with id 12 simply gives "cidrroute: 12 does
// not exist". The texts are parsed at run time, so a bad placeholder throws instead of failing the
// build.
Error decisionMissing(const decisionAnswers& a, int64_t id, const Error& err) {
  std::string text = fmt::format(fmt::runtime(a.missing), id, err.text());
  if (a.missing.find("{1}") != std::string_view::npos) return Error::Wrap(std::move(text), err);
  return Error::New(std::move(text));
}

// Reads id of Repo's record R; a record whose reject mark equals
// `unusableMark` comes with a.unusable (records without a mark never do).
template <class Repo>
DecisionFound readDecision(dbl::DBL& db, int64_t id, const decisionAnswers& a, bool unusableMark) {
  auto got = dbl::Repository<Repo>(db).GetByID(0, id);
  using R = std::remove_cvref_t<decltype(got.partial())>;
  if (!got.ok()) return DecisionFound(a.emptyWhenMissing ? dbl::Object(R{}) : dbl::Object(), decisionMissing(a, id, got.err()));
  // Decided at compile time: a record type without a Reject member skips the check, and its
  // `unusable` text is never used.
  if constexpr (requires(const R& r) { r.Reject; }) {
    if (got->Reject == unusableMark) {
      Error e = Error::New(fmt::format(fmt::runtime(a.unusable), id));
      // The refused record travels with the error, unlike a missing one, which gives an empty
      // object or an empty record.
      return DecisionFound(dbl::Object(std::move(*got)), std::move(e));
    }
  }
  return DecisionFound(dbl::Object(std::move(*got)));
}

}  // namespace

DecisionFound DecisionForRoutingRule(dbl::DBL& db, int64_t id, DecisionKind kind) {
  // The "{0}" survives the first formatting because kMarked is an argument there, not the format:
  // "asnroute{}" becomes "asnroute {0} is marked as reject, ...", and readDecision then fills in
  // the id. The formatted strings are temporaries that decisionAnswers only views, so they must be
  // built inside the call and not kept in a stored decisionAnswers.
  constexpr std::string_view kMarked = " {0} is marked as reject, cannot be used for request routing";
  switch (kind) {
    case DecisionKind::Tags:
      // The one text here with "{1}", so only this kind wraps the read's error for a rule.
      return readDecision<dbl::tagRoutes>(db, id, {"tagroutes: {0} does not exist ({1})", "", true}, true);
    case DecisionKind::Reject:
      return readDecision<dbl::rejectRoutes>(db, id, {"rejectroutes: {0} does not exist", "", true}, true);
    case DecisionKind::Plugin:
      return readDecision<dbl::routingPlugins>(
          db, id, {"routing plugin {0} does not exist", fmt::format("routing plugin{}", kMarked)}, true);
    case DecisionKind::ASN:
      return readDecision<dbl::asnRoutes>(db, id, {"asnroute: {0} does not exist", fmt::format("asnroute{}", kMarked)}, true);
    case DecisionKind::CIDR:
      return readDecision<dbl::cidrRoutes>(db, id, {"cidrroute: {0} does not exist", fmt::format("cidrroute{}", kMarked)},
                                   true);
    case DecisionKind::Geolocation:
      return readDecision<dbl::geoLocationRoutes>(
          db, id, {"geolocationroute: {0} does not exist", fmt::format("geolocationroute{}", kMarked)}, true);
    case DecisionKind::RegExp:
      return readDecision<dbl::regExpRoutes>(
          db, id, {"regexproute: {0} does not exist", fmt::format("regexproute{}", kMarked)}, true);
    default:
      return DecisionFound(dbl::Object(), helpers::Errorf("invalid DecisionType({})", ds::Type(kind)));
  }
}

DecisionFound apiHandler::DecisionForReject(const ds::RejectRoute& r) const {
  dbl::DBL& db = DB();
  const int64_t id = r.DecisionID;
  // No decision type set is a valid state: an empty object without an error, and DecisionID is not
  // looked at. Other unlisted types, Tags and Reject among them, end in the default case with an
  // error.
  if (static_cast<int64_t>(r.DecisionType) == 0) return DecisionFound(dbl::Object());
  switch (r.DecisionType) {
    case DecisionKind::Plugin: {
      DecisionFound f = readDecision<dbl::routingPlugins>(
          db, id, {"could not find RoutingPlugin with ID {0}, {1}", "plugin with ID {0} is not marked as a reject plugin"},
          false);
      // A missing or unmarked plugin returns here with its error, before the result is
      // dereferenced and before any endpoint is attached.
      if (!f.ok() || f.partial().empty()) return f;
      // A plugin of type exactly "grpc" carries its endpoint.
      ds::RoutingPlugin plugin = *f->As<ds::RoutingPlugin>();
      // Works on a copy of the plugin. If attaching fails, the object comes back empty, so a
      // plugin lacking its endpoint is not handed out.
      if (Error e = attachGRPCPlugin(db, plugin)) return DecisionFound(dbl::Object(), std::move(e));
      return DecisionFound(dbl::Object(std::move(plugin)));
    }
    case DecisionKind::ASN:
      // `false` makes the unmarked record the unusable one: ASN route 7 without the mark comes
      // back with "asnRoute with ID 7 is not marked as a reject ASN".
      return readDecision<dbl::asnRoutes>(
          db, id, {"could not find ASN with ID {0}, {1}", "asnRoute with ID {0} is not marked as a reject ASN"}, false);
    case DecisionKind::CIDR:
      return readDecision<dbl::cidrRoutes>(
          db, id, {"could not find CIDR with ID {0}, {1}", "cidrRoute with ID {0} is not marked as a reject CIDR"},
          false);
    case DecisionKind::Geolocation:
      return readDecision<dbl::geoLocationRoutes>(db, id,
                                          {"could not find Geolocation with ID {0}, {1}",
                                           "geolocation with ID {0} is not marked as a reject geolocation"},
                                          false);
    case DecisionKind::RegExp:
      return readDecision<dbl::regExpRoutes>(
          db, id, {"could not find RegExp with ID {0}, {1}", "regExp with ID {0} is not marked as a reject RegExp"},
          false);
    default:
      return DecisionFound(dbl::Object(), helpers::Errorf("invalid DecisionType({})", static_cast<int64_t>(r.DecisionType)));
  }
}

}  // namespace tulmar::tulmar
