#pragma once
// Traffic routers and what the server pushes to them: the router record,
// its addresses and routing traces, and the routing configuration with one
// routing set per group. Settings, states and health reports are in
// ds/router_health.h, rules and routes in ds/routing.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ds/agents.h"
#include "ds/certificate.h"
#include "ds/description.h"
#include "ds/enums.h"
#include "ds/groups.h"
#include "ds/router_health.h"
#include "ds/routing.h"
#include "ds/tag.h"
#include "ds/tokentype.h"
#include "ds/types.h"

namespace tulmar::ds {

// One traffic router (table "routers"). With the private token its name
// identifies it on the bus.
struct Router {
  int64_t ID = 0;
  std::string Name;
  int64_t UptimeSeconds = 0;   // from its heartbeats, never stored
  int64_t PrivateTokenID = 0;  // 0: the system token
  TokenType AccessLevel{};     // of the caller to the router, for API replies
  std::string SHA;        // expected routing fingerprint of the last configuration built
  std::string ConfigSHA;  // fingerprint of its component configuration
  std::string RouterVersion;
  NodeState State{};
  std::optional<Time> LastStateChange;
  std::optional<Time> LastHb;  // from the in-memory store, never stored
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  RouterConfig Config;
  List<Tag> Tags;
  List<Tag> StaticTags;  // declared by the router itself
  CertificateTLS Certificate;
  List<ds::RoutingHealth> RoutingHealth;  // its view of the agents it routes to

  static constexpr std::string_view Table() { return "routers"; }
  static const Description& Describe();
  friend bool operator==(const Router&, const Router&) = default;
};

// A router's addresses as the router-addresses call returns them.
struct RouterAddresses {
  std::string IPv4;
  std::string IPv6;

  static const Description& Describe();
  friend bool operator==(const RouterAddresses&, const RouterAddresses&) = default;
};

// A routing-trace request (the first three fields) and the router's answer.
struct RouterTrace {
  std::string ClientIP;
  std::string DomainName;
  std::string Path;
  std::string TraceID;
  std::string RouterName;
  int64_t RouterID = 0;
  std::string AgentName;
  int64_t AgentID = 0;
  List<std::string> Trace;  // the steps of the decision
  std::string RouteType;    // routing type that decided
  std::string RedirectURL;
  std::string Location;
  std::string RedirectIPv4;
  std::string RedirectIPv6;
  std::string Error;
  std::string Subdecision;  // printed name
  std::string RouteMatch;
  std::string ClientGeoCity;
  double ClientGeoLat = 0;
  double ClientGeoLon = 0;
  double AgentGeoLat = 0;
  double AgentGeoLon = 0;
  Duration LookupTime;
  Duration HistoryTime;

  static const Description& Describe();
  friend bool operator==(const RouterTrace&, const RouterTrace&) = default;
};

// The routing data of one group inside a routing configuration.
struct RoutingSet {
  RoutingRules Rule;  // with its external routes
  int64_t QTXGroupID = 0;
  List<RoutingPlugin> Plugins;  // of the lookup entries, each with its plugin record
  List<Domain> Domains;
  List<int64_t> RouterIDs;
  List<int64_t> Agents;              // IDs of the agents serving the group
  List<Agent> ValidateAgents;        // only for a routing validation request
  List<TagRoute> TagRoutes;
  List<ASNRoute> ASNs;
  List<CIDRRoute> CIDRs;
  List<RegExpRoute> RegExps;
  List<GeolocationRoute> Geolocations;  // JSON key "GeolocationRoutes"
  List<Tag> Tags;                       // tags the routes refer to
  List<RejectRoute> Rejects;            // of the reject-marked routes and plugins

  static const Description& Describe();
  friend bool operator==(const RoutingSet&, const RoutingSet&) = default;
};

// The routing configuration of one router, pushed whole or as a diff with
// only the changed sets.
struct RoutingConfig {
  List<Agent> Agents;
  List<Agent> StopRoutingAgents;
  List<Domain> ExcludeDomains;
  List<Router> Routers;
  List<RoutingSet> RoutingSets;  // one per group with a routing rule
  CertificateTLS DefaultCertificate;
  Map<std::string, List<std::string>> UpstreamValidations;  // FQDN -> names
  std::string UID;  // copied unchanged into a diff
  std::string SHA;
  bool IsDiff = false;
  List<int64_t> RemovedRuleIDs;      // never filled by this server
  List<int64_t> RemovedQTXGroupIDs;  // groups dropped since the last push (diffs)

  static const Description& Describe();
  friend bool operator==(const RoutingConfig&, const RoutingConfig&) = default;
};

}  // namespace tulmar::ds
