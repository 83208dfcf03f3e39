// The objects a group's lookup order names, resolved for its routing set.

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "dbl/plugin_grpcs.h"
#include "dbl/reject_routes.h"
#include "dbl/routing_plugins.h"
#include "dbl/tag_routes.h"
#include "dbl/tagged_routes.h"
#include "ds/json.h"
#include "helpers/quote.h"
#include "helpers/text.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

// An optional sign, then decimal digits: the whole text.
Error parseLookupID(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  // std::from_chars accepts a minus but no plus, so the plus is removed by hand: "+12" gives 12.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Without the second test "+-5" would lose its plus and pass as -5. Reading text.front() is
  // valid because digits, a part of text, is not empty here.
  if (digits.empty() || (digits.front() == '-' && text.front() == '+'))
    return Errorf("parsing {}: invalid syntax", helpers::quote(text));
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec == std::errc::result_out_of_range) return Errorf("parsing {}: value out of range", helpers::quote(text));
  // from_chars stops at the first character it cannot use and reports success, so "12a" is refused
  // only because end falls short of the text's end.
  if (ec != std::errc() || end != digits.data() + digits.size())
    return Errorf("parsing {}: invalid syntax", helpers::quote(text));
  return {};
}

template <class T>
void appendTo(ds::List<T>& list, T value) {
  if (!list) list.emplace();
  list->push_back(std::move(value));
}

// The route of `id` (every organisation) appended to `list`; a failed read
// as "failed to get <what> with ID <id>: <err>".
template <class Repo, class T>
Error readInto(const Repo& repo, int64_t id, ds::List<T>& list, std::string_view what) {
  auto route = repo.GetByID(0, id);
  if (!route.ok()) return Errorf("failed to get {} with ID {}: {}", what, id, route.err());
  appendTo(list, std::move(route).value());
  return {};
}

// The kinds in the order entries are compared with them.
enum class lookupKind { Plugin, Tags, ASN, CIDR, RegExp, Geolocation, Reject, None };

// The comparison is exact, so the word must already be in lower case, as loadQGRoutingRules passes
// it.
lookupKind kindOf(std::string_view word) {
  static constexpr std::pair<std::string_view, lookupKind> kKinds[] = {
      {"plugin", lookupKind::Plugin}, {"tags", lookupKind::Tags},
      {"asn", lookupKind::ASN},       {"cidr", lookupKind::CIDR},
      {"regexp", lookupKind::RegExp}, {"geolocation", lookupKind::Geolocation},
      {"reject", lookupKind::Reject},
  };
  for (const auto& [name, kind] : kKinds)
    if (word == name) return kind;
  return lookupKind::None;
}

}  // namespace

ds::PluginGRPC routingGRPCPlugin(const ds::PluginGRPC& p) {
  // Starts from an empty record, so a field added to ds::PluginGRPC reaches the routers only once
  // it is copied here too.
  ds::PluginGRPC out;
  out.ID = p.ID;
  out.URI = p.URI;
  out.MaxURILength = p.MaxURILength;
  out.VerifyTLS = p.VerifyTLS;
  out.AllowedHeaders = p.AllowedHeaders;
  out.ConnectTimeout = p.ConnectTimeout;
  out.RequestTimeout = p.RequestTimeout;
  return out;
}

Error attachGRPCPlugin(dbl::DBL& db, ds::RoutingPlugin& plugin) {
  if (plugin.PluginType.value != ds::kRoutingPluginGRPC) return {};
  auto grpc = db.PluginGRPC.GetByID(0, plugin.PluginID);
  if (!grpc.ok()) return grpc.err();
  plugin.PluginGRPC = routingGRPCPlugin(*grpc);
  // The plugin carries its settings twice, as the typed field and in the generic form. If the
  // conversion fails, the typed field is already set, so the caller should drop the plugin, as
  // loadQGRoutingRules does.
  auto any = ds::MakeAny(plugin.PluginGRPC);
  if (!any.ok()) return any.err();
  plugin.Plugin = std::move(any).value();
  return {};
}

// Walks the lookup order and reads each named object from the database. The first error ends the
// walk and discards what was collected. The cache is used without locking here, so a caller
// sharing it between threads must hold the context's mutex.
Res<qgRoutingRules> RouterHandler::loadQGRoutingRules(const ds::QTXGroup& group, qgRoutingRulesCache* rulesCache) {
  if (rulesCache != nullptr)
    if (auto it = rulesCache->find(group.ID); it != rulesCache->end()) return it->second;
  dbl::DBL& db = *tulmar->dbl;
  qgRoutingRules out;
  static const ds::List<std::string> kNone;
  // A group without rules takes the absent list. It is static so that the reference stays valid
  // for the whole function.
  const ds::List<std::string>& order = group.RoutingRules ? group.RoutingRules->LookupOrder : kNone;
  for (const std::string& entry : eligibilityItems(order)) {
    if (entry.find(':') == std::string::npos) continue;
    const std::string lower = helpers::AsciiLower(entry);
    const size_t colon = lower.find(':');
    // Just entries with exactly one colon are resolved: "CIDR:12" becomes kind "cidr" with ID 12,
    // while "cidr" and "cidr:1:2" are passed over without an error.
    if (lower.find(':', colon + 1) != std::string::npos) continue;
    const std::string_view kindWord = std::string_view(lower).substr(0, colon);
    const std::string_view idText = std::string_view(lower).substr(colon + 1);
    int64_t id = 0;
    // The ID is parsed before the kind is looked at, so "other:7" is skipped as unknown but
    // "other:x" fails the whole group.
    if (Error e = parseLookupID(idText, id))
      return Errorf("failed to parse {} as an ID in routing rule {}: {}", helpers::quote(idText),
                    helpers::quote(entry), e);
    switch (kindOf(kindWord)) {
      case lookupKind::Plugin: {
        auto plugin = db.RoutingPlugins.GetByID(0, id);
        if (!plugin.ok()) return plugin.err();
        // Attached before the plugin enters the list, so a failed read returns an error and not a
        // plugin without its settings.
        if (Error e = attachGRPCPlugin(db, *plugin)) return e;
        appendTo(out.plugins, std::move(plugin).value());
        break;
      }
      case lookupKind::Tags:
        if (Error e = readInto(db.TagRoutes, id, out.tagRoutes, "tagRoute")) return e;
        break;
      case lookupKind::ASN:
        if (Error e = readInto(db.ASNRoutes, id, out.asns, "ASN route")) return e;
        break;
      case lookupKind::CIDR:
        if (Error e = readInto(db.CIDRRoutes, id, out.cidrs, "CIDR route")) return e;
        break;
      case lookupKind::RegExp:
        if (Error e = readInto(db.RegExpRoutes, id, out.regExps, "regExp route")) return e;
        break;
      case lookupKind::Geolocation:
        if (Error e = readInto(db.GeoLocationRoutes, id, out.geolocations, "geolocation route")) return e;
        break;
      case lookupKind::Reject: {
        auto route = db.RejectRoutes.GetByID(0, id);
        if (!route.ok()) return Errorf("failed to get reject with ID: {} from DB, {}", id, route.err());
        // A reject route can name a decision, whose object the set needs as well. One decided by
        // ASN route 5 adds that route to asns and itself to rejects; with a DecisionID of 0 just
        // the reject is added.
        if (route->DecisionID > 0) {
          if (!tulmar->apih) return Error::New("no API handler for the decision of a reject route");
          auto decision = tulmar->apih->DecisionForReject(*route);
          if (!decision.ok()) return decision.err();
          const dbl::Object& obj = decision.value();
          // The object has one type, so at most one of these tests matches. A decision of a type
          // not listed adds nothing, and the reject is still appended.
          if (const auto* dp = obj.As<ds::RoutingPlugin>()) appendTo(out.plugins, *dp);
          if (const auto* da = obj.As<ds::ASNRoute>()) appendTo(out.asns, *da);
          if (const auto* dc = obj.As<ds::CIDRRoute>()) appendTo(out.cidrs, *dc);
          if (const auto* dg = obj.As<ds::GeolocationRoute>()) appendTo(out.geolocations, *dg);
          if (const auto* dr = obj.As<ds::RegExpRoute>()) appendTo(out.regExps, *dr);
        }
        appendTo(out.rejects, std::move(route).value());
        break;
      }
      case lookupKind::None:
        break;
    }
  }
  // Reached only when every entry was resolved. A group that failed is not cached, so the next
  // router that serves it reads it again.
  if (rulesCache != nullptr) (*rulesCache)[group.ID] = out;
  return out;
}

}  // namespace tulmar::tulmar
