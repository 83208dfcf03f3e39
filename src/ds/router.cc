/*
 * Builds the field descriptions of the router records: each Describe() pairs the record's members
 * with their JSON keys and options. The permission walk and the ID lookups in ds/perms.h read
 * these descriptions rather than the structs, so a member's name, key and options here decide how
 * generic code sees it. Router and RouterState also have registered columns, which is where the
 * column options come in. The methods share no state with each other. Each keeps its own
 * description, built on the first call and constant from then on, so they can be called in any
 * order.
 */
#include "ds/router.h"

#include "ds/describe.h"

namespace tulmar::ds {

// Rows follow the declaration order of the struct. A new member needs a row here too: the
// defaulted operator== compares it whether or not it is described.
const Description& RouterConfig::Describe() {
  using R = RouterConfig;
  // Initialised once, even when several threads make the first call together, as the language
  // guarantees for function-local statics.
  static const Description d = MakeDescription<R>({
      DS_FIELD(RouterID, "routerId"),
      DS_FIELD(Latitude, "latitude"),
      DS_FIELD(Longitude, "longitude"),
      DS_FIELD(DNSRouting, "dnsRouting"),
      DS_FIELD(HTTPRouting, "httpRouting"),
      DS_FIELD(HTTPSRouting, "httpsRouting"),
      DS_FIELD(MgmtEnabled, "mgmtEnabled"),
      DS_FIELD(MgmtPort, "mgmtPort"),
      DS_FIELD(MgmtHost, "mgmtHost"),
      DS_FIELD(HTTPPort, "httpPort"),
      DS_FIELD(HTTPHost, "httpHost"),
      DS_FIELD(HTTPSPort, "httpsPort"),
      DS_FIELD(HTTPSHost, "httpsHost"),
      DS_FIELD(DNSPort, "dnsPort"),
      DS_FIELD(DNSHost, "dnsHost"),
      DS_FIELD(RequestLog, "requestLog"),
      DS_FIELD(ProxyHeaders, "proxyHeaders"),
      DS_FIELD(HistoryReaperInterval, "historyReaperInterval"),
      DS_FIELD(IPv4, "ipv4"),
      DS_FIELD(IPv6, "ipv6"),
      DS_FIELD(EndpointGrace, "endpointGrace"),
      DS_FIELD(SOATTL, "soaTTL"),
      DS_FIELD(NS, "ns"),
      DS_FIELD(SOAMasterNS, "soaMasterNS"),
      DS_FIELD(SOAContact, "soaContact"),
      DS_FIELD(SOARefresh, "soaRefresh"),
      DS_FIELD(SOARetry, "soaRetry"),
      DS_FIELD(SOAMinimum, "soaMinimum"),
      DS_FIELD(SOAExpire, "soaExpire"),
      DS_FIELD(SecureCreateFSPerms, "secureCreateFSPerms"),
  });
  // The reference stays valid until static destruction, so callers may hold on to it without
  // copying.
  return d;
}

// A group and router pair with no ID of its own. The resource registry gives it columns but no
// permission, so the permission walk drops "routerstate" from its result.
const Description& RouterState::Describe() {
  using R = RouterState;
  // The key is "qtxGroupId" here but "qtxGroupID" in RoutingSet; the two spellings are separate
  // JSON keys and cannot be interchanged.
  static const Description d = MakeDescription<R>({
      DS_FIELD(QTXGroupID, "qtxGroupId"),
      DS_FIELD(RouterID, "routerId"),
      DS_FIELD(DeployedAt, "deployedAt"),
  });
  return d;
}

const Description& RoutingHealth::Describe() {
  using R = RoutingHealth;
  // Only the router and agent names are left out when empty; an empty domainName is still written.
  static const Description d = MakeDescription<R>({
      DS_FIELD(RouterID, "routerId"),
      DS_FIELD(RouterName, "routerName", OmitEmpty),
      DS_FIELD(AgentID, "agentId"),
      DS_FIELD(AgentName, "agentName", OmitEmpty),
      DS_FIELD(DomainID, "domainId"),
      DS_FIELD(DomainName, "domainName"),
      DS_FIELD(Method, "method"),
      DS_FIELD(URL, "url"),
      DS_FIELD(ExpectedStatus, "expectedStatus"),
      DS_FIELD(Grace, "grace"),
      DS_FIELD(WindowSize, "windowSize"),
      DS_FIELD(Healthy, "healthy"),
      DS_FIELD(Threshold, "threshold"),
      DS_FIELD(UtilizationMbps, "utilizationMbps"),
      DS_FIELD(Score, "score"),
      DS_FIELD(State, "state"),
      DS_FIELD(LastError, "lastError"),
      DS_FIELD(AvgProbeTime, "avgProbeTime"),
      DS_FIELD(Started, "started"),
      DS_FIELD(UpdatedAt, "updatedAt"),
  });
  return d;
}

// Connection and request errors are described separately, each with its own time, so one can be
// reported without the other.
const Description& PluginGRPCHealth::Describe() {
  using R = PluginGRPCHealth;
  static const Description d = MakeDescription<R>({
      DS_FIELD(RouterID, "routerId"),
      DS_FIELD(PluginGRPCID, "pluginGRPCId"),
      DS_FIELD(LastConnError, "lastConnError"),
      DS_FIELD(LastReqError, "lastReqError"),
      DS_FIELD(LastConnErrorAt, "lastConnErrorAt"),
      DS_FIELD(LastReqErrorAt, "lastReqErrorAt"),
      DS_FIELD(Connected, "connected"),
      DS_FIELD(UpdatedAt, "updatedAt"),
  });
  return d;
}

// The member named "id" gives the permission object ID and "privateTokenId" the owning token: a
// router with ID 7 and PrivateTokenID 3 yields 7 and 3. Renaming either would make its lookup
// return 0.
const Description& Router::Describe() {
  using R = Router;
  // ColDash marks the three values that are not stored with the router: uptime, the caller's
  // access level and the last heartbeat. NoColumn marks the nested records and lists, which the
  // permission walk still enters, so the router's tags and certificate are listed with it.
  static const Description d = MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(UptimeSeconds, "uptimeSeconds", ColDash),
      DS_FIELD(PrivateTokenID, "privateTokenId"),
      DS_FIELD(AccessLevel, "accessLevel", ColDash),
      DS_FIELD(SHA, "sha"),
      DS_FIELD(ConfigSHA, "configSHA"),
      DS_FIELD(RouterVersion, "routerVersion"),
      DS_FIELD(State, "state"),
      DS_FIELD(LastStateChange, "lastStateChange"),
      DS_FIELD(LastHb, "lastHB", ColDash),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(Config, "config", NoColumn),
      DS_FIELD(Tags, "tags", NoColumn),
      DS_FIELD(StaticTags, "staticTags", NoColumn),
      DS_FIELD(Certificate, "certificate", NoColumn),
      DS_FIELD(RoutingHealth, "routingHealth", NoColumn),
  });
  return d;
}

// These keys keep the capitals of the members, unlike "ipv4" and "ipv6" in RouterConfig.
const Description& RouterAddresses::Describe() {
  using R = RouterAddresses;
  static const Description d = MakeDescription<R>({
      DS_FIELD(IPv4, "IPv4"),
      DS_FIELD(IPv6, "IPv6"),
  });
  return d;
}

// A permission resource type without a member named "id": with RouterID 2 and AgentID 5 the object
// ID is still 0, since neither name matches.
const Description& RouterTrace::Describe() {
  using R = RouterTrace;
  static const Description d = MakeDescription<R>({
      DS_FIELD(ClientIP, "clientIP"),
      DS_FIELD(DomainName, "domainName"),
      DS_FIELD(Path, "path"),
      DS_FIELD(TraceID, "traceID"),
      DS_FIELD(RouterName, "routerName"),
      DS_FIELD(RouterID, "routerID"),
      DS_FIELD(AgentName, "agentName"),
      DS_FIELD(AgentID, "agentId"),
      DS_FIELD(Trace, "trace"),
      DS_FIELD(RouteType, "routeType"),
      DS_FIELD(RedirectURL, "redirectURL"),
      DS_FIELD(Location, "location"),
      DS_FIELD(RedirectIPv4, "redirectIPv4"),
      DS_FIELD(RedirectIPv6, "redirectIPv6"),
      DS_FIELD(Error, "error"),
      DS_FIELD(Subdecision, "subdecision"),
      DS_FIELD(RouteMatch, "routeMatch"),
      DS_FIELD(ClientGeoCity, "clientGeoCity"),
      DS_FIELD(ClientGeoLat, "clientGeoLat"),
      DS_FIELD(ClientGeoLon, "clientGeoLon"),
      DS_FIELD(AgentGeoLat, "agentGeoLat"),
      DS_FIELD(AgentGeoLon, "agentGeoLon"),
      DS_FIELD(LookupTime, "lookupTime"),
      DS_FIELD(HistoryTime, "historyTime"),
  });
  return d;
}

const Description& RoutingSet::Describe() {
  using R = RoutingSet;
  // Several keys differ from their members, such as Plugins as "routingPlugins" and ASNs as
  // "asnRoutes", so search for both names when changing one.
  static const Description d = MakeDescription<R>({
      DS_FIELD(Rule, "rule"),
      DS_FIELD(QTXGroupID, "qtxGroupID"),
      DS_FIELD(Plugins, "routingPlugins"),
      DS_FIELD(Domains, "domains"),
      DS_FIELD(RouterIDs, "routerIDs"),
      DS_FIELD(Agents, "agents"),
      DS_FIELD(ValidateAgents, "validateAgents"),
      DS_FIELD(TagRoutes, "tagRoutes"),
      DS_FIELD(ASNs, "asnRoutes"),
      DS_FIELD(CIDRs, "cidrRoutes"),
      DS_FIELD(RegExps, "regExpRoutes"),
      DS_FIELD(Geolocations, "GeolocationRoutes"),
      DS_FIELD(Tags, "tags"),
      DS_FIELD(Rejects, "rejectRoutes"),
  });
  return d;
}

const Description& RoutingConfig::Describe() {
  using R = RoutingConfig;
  // The three diff fields are left out when empty, so a reader has to take a missing key as the
  // empty value.
  static const Description d = MakeDescription<R>({
      DS_FIELD(Agents, "agents"),
      DS_FIELD(StopRoutingAgents, "stopRoutingAgents"),
      DS_FIELD(ExcludeDomains, "excludeDomains"),
      DS_FIELD(Routers, "routers"),
      DS_FIELD(RoutingSets, "routingSets"),
      DS_FIELD(DefaultCertificate, "certificate"),
      DS_FIELD(UpstreamValidations, "upstreamValidations"),
      DS_FIELD(UID, "uid"),
      DS_FIELD(SHA, "sha"),
      DS_FIELD(IsDiff, "isDiff", OmitEmpty),
      DS_FIELD(RemovedRuleIDs, "removedRuleIDs", OmitEmpty),
      DS_FIELD(RemovedQTXGroupIDs, "removedQTXGroupIDs", OmitEmpty),
  });
  return d;
}

}  // namespace tulmar::ds
