#pragma once
// Routing rules and the routes they use, as they travel to routers, sit in
// the routing tables and appear in API bodies: health-check settings,
// external, reject and tag routes, the weighted routes by ASN, address
// block, regular expression and geolocation with their tag weights, the
// domain maps of address-block routes, routing plugins and gRPC plugin
// endpoints. The vocabulary is in ds/routing_vocab.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ds/columns.h"
#include "ds/description.h"
#include "ds/router_health.h"
#include "ds/routing_vocab.h"
#include "ds/tag.h"
#include "ds/types.h"

namespace re2 {
class RE2;
}

namespace tulmar::ds {

// Defined in ds/groups.h, which this header includes at its end: groups
// hold routing rules and routing rules exclude domains.
struct Domain;

// Health-check settings; embedded in RoutingRules and ExternalRoute, whose
// JSON and columns carry its fields inline.
struct HealthCheck {
  std::string HealthCheckMethod;
  std::string HealthCheckPath;
  int64_t HealthCheckStatus = 0;      // status of a healthy answer
  int64_t HealthCheckWindowSize = 0;  // most recent probes considered
  int64_t HealthCheckThreshold = 0;   // good probes in the window for healthy
  bool HealthCheckStartHealthy = false;
  Duration HealthCheckInterval;
  bool HealthCheckVerifyTLS = false;
  Duration HealthCheckTimeout;
  MapStringString HealthCheckHeaders;

  static const Description& Describe();
  friend bool operator==(const HealthCheck&, const HealthCheck&) = default;
};

// A destination outside the fleet (table "external_routes").
struct ExternalRoute {
  ds::HealthCheck HealthCheck;
  int64_t ID = 0;
  int64_t Weight = 0;  // among several external candidates; above 0
  std::string Name;
  std::string BaseURL;
  std::string Template;  // builds HTTP redirects from base URL, host and path
  std::string IPv4;      // for DNS answers
  std::string IPv6;
  std::string CNAME;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  // A copy of the health-check settings.
  ds::HealthCheck HealthCheckConf() const { return HealthCheck; }

  static constexpr std::string_view Table() { return "external_routes"; }
  static const Description& Describe();
  friend bool operator==(const ExternalRoute&, const ExternalRoute&) = default;
};

// The answer to requests that a reject-marked route or plugin matches
// (table "reject_routes").
struct RejectRoute {
  int64_t ID = 0;
  std::string Name;
  int64_t DecisionID = 0;  // the reject-marked object answered for
  RoutingTypeIdentifier DecisionType{};
  bool HTTPRejectAll = false;
  std::string HTTPRespURL;
  int64_t HTTPRespCode = 0;
  std::string HTTPRespBody;
  MapStringString HTTPRespHeaders;
  bool DNSRejectAll = false;
  List<std::string> DNSRespIPv4s;
  List<std::string> DNSRespIPv6s;
  std::string DNSRespCNAME;
  bool PluginResp = false;  // a reject plugin's own answer is used
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  static constexpr std::string_view Table() { return "reject_routes"; }
  static const Description& Describe();
  friend bool operator==(const RejectRoute&, const RejectRoute&) = default;
};

// A route choosing among agents by their tags (table "tag_routes").
struct TagRoute {
  int64_t ID = 0;
  std::string Name;
  ds::Subdecision Subdecision{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  static constexpr std::string_view Table() { return "tag_routes"; }
  static const Description& Describe();
  friend bool operator==(const TagRoute&, const TagRoute&) = default;
};

// The weight of a tag for one autonomous-system number (table "asn_tags").
struct ASNTag {
  int64_t ASNRouteID = 0;
  int64_t ASN = 0;
  int64_t TagID = 0;
  int64_t Weight = 0;
  ds::Tag Tag;  // joined

  static constexpr std::string_view Table() { return "asn_tags"; }
  static const Description& Describe();
  friend bool operator==(const ASNTag&, const ASNTag&) = default;
};

// A route by the client's autonomous-system number (table "asn_routes").
// A reject-marked route serves only as the decision object of reject routes.
struct ASNRoute {
  int64_t ID = 0;
  std::string Name;
  bool Reject = false;
  ds::Subdecision Subdecision{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<ASNTag> ASNToTags;  // result column asn_tags

  static constexpr std::string_view Table() { return "asn_routes"; }
  static const Description& Describe();
  friend bool operator==(const ASNRoute&, const ASNRoute&) = default;
};

// The weight of a tag for one address block (table "cidr_tags").
struct CIDRTag {
  int64_t CIDRRouteID = 0;
  std::string CIDR;
  int64_t TagID = 0;
  int64_t Weight = 0;
  ds::Tag Tag;  // joined

  static constexpr std::string_view Table() { return "cidr_tags"; }
  static const Description& Describe();
  friend bool operator==(const CIDRTag&, const CIDRTag&) = default;
};

// Which address block of a CIDR route applies to a domain (table
// "cidr_domain_maps").
struct DomainMap {
  int64_t CIDRRouteID = 0;
  std::string FQDN;
  std::string CIDR;

  static constexpr std::string_view Table() { return "cidr_domain_maps"; }
  static constexpr std::string_view TableName() { return Table(); }
  static const Description& Describe();
  friend bool operator==(const DomainMap&, const DomainMap&) = default;
};

// A route by the client's address block (table "cidr_routes").
struct CIDRRoute {
  int64_t ID = 0;
  std::string Name;
  bool Reject = false;
  ds::Subdecision Subdecision{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<CIDRTag> CIDRToTags;    // result column cidr_tags
  List<DomainMap> DomainMaps;  // filled separately

  static constexpr std::string_view Table() { return "cidr_routes"; }
  static const Description& Describe();
  friend bool operator==(const CIDRRoute&, const CIDRRoute&) = default;
};

// A compiled regular expression, kept in memory only: it has no fields of
// its own for JSON, rows or canonical bytes.
struct CompiledPattern {
  std::shared_ptr<const re2::RE2> re;

  static const Description& Describe();
  friend bool operator==(const CompiledPattern&, const CompiledPattern&) = default;
};

// The weight of a tag for one expression on a request header (table
// "regexp_tags").
struct RegExpTag {
  int64_t RegExpRouteID = 0;
  std::string RegExp;
  std::string Header;  // matched against RegExp
  int64_t TagID = 0;
  int64_t Weight = 0;
  ds::Tag Tag;  // joined
  // RegExp compiled by the routing code; never in JSON or rows, so a
  // decoded tag has none.
  std::optional<CompiledPattern> RegCompiled;

  static constexpr std::string_view Table() { return "regexp_tags"; }
  static const Description& Describe();
  friend bool operator==(const RegExpTag&, const RegExpTag&) = default;
};

// A route by a regular expression on a request header (table
// "regexp_routes").
struct RegExpRoute {
  int64_t ID = 0;
  std::string Name;
  bool Reject = false;
  ds::Subdecision Subdecision{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<RegExpTag> RegExpToTags;  // result column regexp_tags

  static constexpr std::string_view Table() { return "regexp_routes"; }
  static const Description& Describe();
  friend bool operator==(const RegExpRoute&, const RegExpRoute&) = default;
};

// The weight of a tag for one location (table "geolocation_tags").
struct GeolocationTag {
  int64_t GeolocationRouteID = 0;
  std::string LocationName;
  GeolocationType LocationType{};
  int64_t GeonameID = 0;
  int64_t TagID = 0;
  int64_t Weight = 0;
  ds::Tag Tag;  // joined

  static constexpr std::string_view Table() { return "geolocation_tags"; }
  static const Description& Describe();
  friend bool operator==(const GeolocationTag&, const GeolocationTag&) = default;
};

// A route by the client's location (table "geolocation_routes").
struct GeolocationRoute {
  int64_t ID = 0;
  std::string Name;
  bool Reject = false;
  ds::Subdecision Subdecision{};
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<GeolocationTag> GeolocationToTags;  // result column geolocation_tags

  static constexpr std::string_view Table() { return "geolocation_routes"; }
  static const Description& Describe();
  friend bool operator==(const GeolocationRoute&, const GeolocationRoute&) = default;
};

// A gRPC plugin endpoint (table "plugin_grpcs").
struct PluginGRPC {
  int64_t ID = 0;
  std::string Name;
  std::string URI;
  int64_t MaxURILength = 0;  // longest request URI passed to the plugin
  bool VerifyTLS = false;
  List<std::string> AllowedHeaders;  // request headers passed on
  Duration ConnectTimeout;
  Duration RequestTimeout;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<PluginGRPCHealth> Health;  // as each router reports it

  static constexpr std::string_view Table() { return "plugin_grpcs"; }
  static const Description& Describe();
  friend bool operator==(const PluginGRPC&, const PluginGRPC&) = default;
};

// A route decided by an external plugin (table "routing_plugins").
struct RoutingPlugin {
  int64_t ID = 0;
  std::string Name;
  int64_t PluginID = 0;  // the endpoint record (for "grpc" a PluginGRPC)
  RoutingPluginType PluginType;
  bool Reject = false;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  Any Plugin;  // the endpoint record itself, filled when routing data is built
  ds::PluginGRPC PluginGRPC;  // in memory only

  static constexpr std::string_view Table() { return "routing_plugins"; }
  static const Description& Describe();
  friend bool operator==(const RoutingPlugin&, const RoutingPlugin&) = default;
};

// The routing policy a group refers to (table "routing_rules"). The route
// slots at the end hold the routes looked up for the lookup entries while
// routing data is built; they are in memory only.
struct RoutingRules {
  ds::HealthCheck HealthCheck;
  int64_t ID = 0;
  std::string Name;
  bool DNS = false;   // answers DNS routing requests
  bool HTTP = false;  // answers HTTP routing requests
  Duration RetryAfterHeader;
  bool DebugHeaders = false;
  std::string DebugHeader;
  Duration HistoryTTL;
  bool HistorySkipUtil = false;  // history decisions skip the utilisation check
  MapStringString Headers;       // added to the rule's answers
  List<std::string> LookupOrder;  // RoutingType entries, tried in order
  Duration DNSRecordTTL;
  int64_t DNSNoOfReplies = 0;
  int64_t IPv4MinMask = 0;  // 0 to 32
  int64_t IPv6MinMask = 0;  // 0 to 128
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  List<Domain> ExcludeDomains;
  List<ExternalRoute> ExternalRoutes;
  ds::TagRoute TagRoute;
  ds::ASNRoute ASNRoute;
  ds::CIDRRoute CIDRRoute;
  ds::GeolocationRoute GeoLocationRoute;
  ds::RegExpRoute RegExpRoute;
  ds::RejectRoute RejectRoute;
  ds::RoutingPlugin RoutingPlugin;
  ds::PluginGRPC PluginGRPC;

  // A copy of the health-check settings.
  ds::HealthCheck HealthCheckConf() const { return HealthCheck; }

  static constexpr std::string_view Table() { return "routing_rules"; }
  static const Description& Describe();
  friend bool operator==(const RoutingRules&, const RoutingRules&) = default;
};

}  // namespace tulmar::ds

#include "ds/groups.h"  // IWYU pragma: export (Domain, see above)
