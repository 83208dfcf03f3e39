/*
 * Ties the members of the routing records to their JSON keys and database columns. Each Describe
 * keeps its list in a function-local static, so the list is built once, on the first call and even
 * under concurrent callers, and later calls return the same constant object. The lists are written
 * by hand: a member added to a struct in ds/routing.h stays undescribed until it gets an entry
 * here. Weighted routes and their tag records pair up, the route naming the joined tag list and
 * the tag record carrying the route's ID. RoutingRules, at the end, gathers the routes in unstored
 * slots.
 */
#include "ds/routing.h"

#include "ds/describe.h"

namespace tulmar::ds {

// Every key starts with "healthCheck" because these fields are laid inline into the records that
// embed them. The prefix keeps them apart from the host's own keys: in RoutingRules,
// "healthCheckHeaders" stands beside "headers" without a clash.
const Description& HealthCheck::Describe() {
  using R = HealthCheck;
  static const Description d = MakeDescription<R>({
      DS_FIELD(HealthCheckMethod, "healthCheckMethod"),
      DS_FIELD(HealthCheckPath, "healthCheckPath"),
      DS_FIELD(HealthCheckStatus, "healthCheckStatus"),
      DS_FIELD(HealthCheckWindowSize, "healthCheckWindowSize"),
      DS_FIELD(HealthCheckThreshold, "healthCheckThreshold"),
      DS_FIELD(HealthCheckStartHealthy, "healthCheckStartHealthy"),
      DS_FIELD(HealthCheckInterval, "healthCheckInterval"),
      DS_FIELD(HealthCheckVerifyTLS, "healthCheckVerifyTLS"),
      DS_FIELD(HealthCheckTimeout, "healthCheckTimeout"),
      DS_FIELD(HealthCheckHeaders, "healthCheckHeaders"),
  });
  return d;
}

// The embedded settings take no key of their own, so "healthCheckPath" sits at the same level as
// "id" and "baseURL". IPv4 and IPv6 spell out their column names, while the other listed fields
// leave the column to the default of DS_FIELD; renaming either member therefore does not move its
// column.
const Description& ExternalRoute::Describe() {
  using R = ExternalRoute;
  static const Description d = MakeDescription<R>({
      DS_EMBED(HealthCheck),
      DS_FIELD(ID, "id"),
      DS_FIELD(Weight, "weight"),
      DS_FIELD(Name, "name"),
      DS_FIELD(BaseURL, "baseURL"),
      DS_FIELD(Template, "template"),
      DS_FIELD(IPv4, "ipv4", Col("ipv4")),
      DS_FIELD(IPv6, "ipv6", Col("ipv6")),
      DS_FIELD(CNAME, "cname"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
  });
  return d;
}

// DecisionID and DecisionType must be read together, since the ID alone does not say which kind of
// object it belongs to. DecisionType 8 with DecisionID 3, for example, means ASN route 3, while
// type 9 with the same ID means CIDR route 3.
const Description& RejectRoute::Describe() {
  using R = RejectRoute;
  static const Description d = MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(DecisionID, "decisionID"),
      DS_FIELD(DecisionType, "decisionType"),
      DS_FIELD(HTTPRejectAll, "httpRejectAll"),
      DS_FIELD(HTTPRespURL, "httpRespURL"),
      DS_FIELD(HTTPRespCode, "httpRespCode"),
      DS_FIELD(HTTPRespBody, "httpRespBody"),
      DS_FIELD(HTTPRespHeaders, "httpRespHeaders"),
      DS_FIELD(DNSRejectAll, "dnsRejectAll"),
      DS_FIELD(DNSRespIPv4s, "dnsRespIPv4s", Col("dns_resp_ipv4s")),
      DS_FIELD(DNSRespIPv6s, "dnsRespIPv6s", Col("dns_resp_ipv6s")),
      DS_FIELD(DNSRespCNAME, "dnsRespCNAME"),
      DS_FIELD(PluginResp, "pluginResp"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
  });
  return d;
}

// Unlike the ASN, CIDR, expression and location routes, this one has neither a reject mark nor a
// list of tag weights, so only its subdecision steers the choice.
const Description& TagRoute::Describe() {
  using R = TagRoute;
  static const Description d = MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Subdecision, "subdecision"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
  });
  return d;
}

// TagID is the stored reference. Tag is the whole joined record and is marked as having no column,
// so a change of tag has to go through TagID to reach the table.
const Description& ASNTag::Describe() {
  using R = ASNTag;
  static const Description d = MakeDescription<R>({
      DS_FIELD(ASNRouteID, "asnRouteId"),
      DS_FIELD(ASN, "asn"),
      DS_FIELD(TagID, "tagId"),
      DS_FIELD(Weight, "weight"),
      DS_FIELD(Tag, "tag", NoColumn),
  });
  return d;
}

// The tag list is not a column of asn_routes, but a query may deliver it under the name asn_tags.
// That name has to match the alias used in the query, and it differs from the JSON key "asnTags".
const Description& ASNRoute::Describe() {
  using R = ASNRoute;
  static const Description d = MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Reject, "reject"),
      DS_FIELD(Subdecision, "subdecision"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(ASNToTags, "asnTags", NoColumnAs("asn_tags")),
  });
  return d;
}

// Follows the pattern of ASNTag, with the address block kept as text in place of the number.
const Description& CIDRTag::Describe() {
  using R = CIDRTag;
  static const Description d = MakeDescription<R>({
      DS_FIELD(CIDRRouteID, "cidrRouteId"),
      DS_FIELD(CIDR, "cidr"),
      DS_FIELD(TagID, "tagId"),
      DS_FIELD(Weight, "weight"),
      DS_FIELD(Tag, "tag", NoColumn),
  });
  return d;
}

// Has no weight and no tag: a row only links a domain name to a block within one CIDR route, and
// the weights for that block are in the CIDRTag rows with the same route ID and block.
const Description& DomainMap::Describe() {
  using R = DomainMap;
  static const Description d = MakeDescription<R>({
      DS_FIELD(CIDRRouteID, "cidrRouteId"),
      DS_FIELD(FQDN, "fqdn"),
      DS_FIELD(CIDR, "cidr"),
  });
  return d;
}

// The two lists are marked differently on purpose. CIDRToTags can arrive with the route as result
// column cidr_tags, whereas DomainMaps has no result name and must be filled by a separate step;
// until then the list is empty, which does not prove that the route has no maps.
const Description& CIDRRoute::Describe() {
  using R = CIDRRoute;
  static const Description d = MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Reject, "reject"),
      DS_FIELD(Subdecision, "subdecision"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(CIDRToTags, "cidrTags", NoColumnAs("cidr_tags")),
      DS_FIELD(DomainMaps, "domainMaps", NoColumn),
  });
  return d;
}

// The empty list keeps the pattern pointer out of every converted form. Equality still looks at
// it, and shared pointers compare by address, so two patterns compiled separately from the same
// text are unequal.
const Description& CompiledPattern::Describe() {
  using R = CompiledPattern;
  static const Description d = MakeDescription<R>({});
  return d;
}

// Columns write "regexp" as one word where the JSON keys have "regExp", hence the explicit names.
// RegCompiled is left out of both forms but still counts in the defaulted equality, so a tag that
// has been compiled differs from the same tag freshly decoded.
const Description& RegExpTag::Describe() {
  using R = RegExpTag;
  static const Description d = MakeDescription<R>({
      DS_FIELD(RegExpRouteID, "regExpRouteId", Col("regexp_route_id")),
      DS_FIELD(RegExp, "regExp", Col("regexp")),
      DS_FIELD(Header, "header"),
      DS_FIELD(TagID, "tagId"),
      DS_FIELD(Weight, "weight"),
      DS_FIELD(Tag, "tag", NoColumn),
      DS_FIELD(RegCompiled, "-", ColDash),
  });
  return d;
}

// Here too the result column, regexp_tags, is spelled unlike the JSON key "regExpTags", so neither
// can be derived from the other by changing case alone.
const Description& RegExpRoute::Describe() {
  using R = RegExpRoute;
  static const Description d = MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Reject, "reject"),
      DS_FIELD(Subdecision, "subdecision"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(RegExpToTags, "regExpTags", NoColumnAs("regexp_tags")),
  });
  return d;
}

// A location is described by name, kind and geoname ID together. LocationType starts as 0 in a new
// record, which is none of the enumerators (City is 1), so it has to be set before the record is
// meaningful.
const Description& GeolocationTag::Describe() {
  using R = GeolocationTag;
  static const Description d = MakeDescription<R>({
      DS_FIELD(GeolocationRouteID, "geolocationRouteId"),
      DS_FIELD(LocationName, "locationName"),
      DS_FIELD(LocationType, "locationType"),
      DS_FIELD(GeonameID, "geonameId"),
      DS_FIELD(TagID, "tagId"),
      DS_FIELD(Weight, "weight"),
      DS_FIELD(Tag, "tag", NoColumn),
  });
  return d;
}

// Has the same shape as ASNRoute; only the tag list and its result name, geolocation_tags, differ.
const Description& GeolocationRoute::Describe() {
  using R = GeolocationRoute;
  static const Description d = MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Reject, "reject"),
      DS_FIELD(Subdecision, "subdecision"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(GeolocationToTags, "geolocationTags", NoColumnAs("geolocation_tags")),
  });
  return d;
}

// Health is reported by routers rather than stored with the endpoint, so it has a JSON key but no
// column.
const Description& PluginGRPC::Describe() {
  using R = PluginGRPC;
  static const Description d = MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(URI, "uri"),
      DS_FIELD(MaxURILength, "maxURILength"),
      DS_FIELD(VerifyTLS, "verifyTLS"),
      DS_FIELD(AllowedHeaders, "allowedHeaders"),
      DS_FIELD(ConnectTimeout, "connectTimeout"),
      DS_FIELD(RequestTimeout, "requestTimeout"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(Health, "health", NoColumn),
  });
  return d;
}

// The stored link to the endpoint is PluginType plus PluginID. Plugin has a JSON key but no
// column, so it travels with built routing data, while the typed PluginGRPC copy appears in
// neither form and is lost on encoding.
const Description& RoutingPlugin::Describe() {
  using R = RoutingPlugin;
  static const Description d = MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(PluginID, "pluginId"),
      DS_FIELD(PluginType, "pluginType"),
      DS_FIELD(Reject, "reject"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(Plugin, "plugin", ColDash),
      DS_FIELD(PluginGRPC, "-", ColDash),
  });
  return d;
}

// The list falls into three groups. Plain entries are stored with the rule; ExcludeDomains and
// ExternalRoutes have JSON keys but no column, so reading the rule's row alone leaves them empty;
// the eight slots marked "-" are working space that survives neither encoding nor storage. What
// lasts of the chosen routes is LookupOrder, whose entries refer to them by type and ID.
const Description& RoutingRules::Describe() {
  using R = RoutingRules;
  static const Description d = MakeDescription<R>({
      DS_EMBED(HealthCheck),
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(DNS, "dns"),
      DS_FIELD(HTTP, "http"),
      DS_FIELD(RetryAfterHeader, "retryAfterHeader"),
      DS_FIELD(DebugHeaders, "debugHeaders"),
      DS_FIELD(DebugHeader, "debugHeader"),
      DS_FIELD(HistoryTTL, "historyTTL"),
      DS_FIELD(HistorySkipUtil, "historySkipUtil"),
      DS_FIELD(Headers, "headers"),
      DS_FIELD(LookupOrder, "lookupOrder"),
      DS_FIELD(DNSRecordTTL, "dnsRecordTTL"),
      DS_FIELD(DNSNoOfReplies, "dnsNoOfReplies"),
      DS_FIELD(IPv4MinMask, "ipv4MinMask", Col("ipv4_min_mask")),
      DS_FIELD(IPv6MinMask, "ipv6MinMask", Col("ipv6_min_mask")),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(ExcludeDomains, "excludeDomains", NoColumn),
      DS_FIELD(ExternalRoutes, "externalRoutes", NoColumn),
      DS_FIELD(TagRoute, "-", ColDash),
      DS_FIELD(ASNRoute, "-", ColDash),
      DS_FIELD(CIDRRoute, "-", ColDash),
      DS_FIELD(GeoLocationRoute, "-", ColDash),
      DS_FIELD(RegExpRoute, "-", ColDash),
      DS_FIELD(RejectRoute, "-", ColDash),
      DS_FIELD(RoutingPlugin, "-", ColDash),
      DS_FIELD(PluginGRPC, "-", ColDash),
  });
  return d;
}

}  // namespace tulmar::ds
