// Routing rules and routes: tables and columns, their JSON, and the routing
// vocabulary.

#include "ds/routing.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "ds/json.h"
#include "ds/routing_vocab.h"

#include "fixture.h"

namespace tulmar::ds {
namespace {

// The ten health check columns that routing_rules and external_routes share. Both tables list them
// before their own columns, and in this order.
constexpr std::string_view kHealthCheckCols[] = {
    "health_check_method",    "health_check_path",          "health_check_status",   "health_check_window_size",
    "health_check_threshold", "health_check_start_healthy", "health_check_interval", "health_check_verify_tls",
    "health_check_timeout",   "health_check_headers"};

// Puts the shared health check columns in front of a table's own. The order matters because the
// result is compared element by element with what the description reports.
Cols WithHealthCheck(Cols rest) {
  Cols out(std::begin(kHealthCheckCols), std::end(kHealthCheckCols));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(Routing, TablesAndColumns) {
  // Describe() returns a reference, so a case can refer to the description itself without copying
  // it.
  const struct {
    const Description& d;
    std::string_view table;
    Cols columns;
  } cases[] = {
      {RoutingRules::Describe(), "routing_rules",
       WithHealthCheck({"id", "name", "dns", "http", "retry_after_header", "debug_headers", "debug_header",
                        "history_ttl", "history_skip_util", "headers", "lookup_order", "dns_record_ttl",
                        "dns_no_of_replies", "ipv4_min_mask", "ipv6_min_mask", "created_at", "updated_at"})},
      {ExternalRoute::Describe(), "external_routes",
       WithHealthCheck({"id", "weight", "name", "base_url", "template", "ipv4", "ipv6", "cname", "created_at",
                        "updated_at"})},
      {RejectRoute::Describe(), "reject_routes",
       {"id", "name", "decision_id", "decision_type", "http_reject_all", "http_resp_url", "http_resp_code",
        "http_resp_body", "http_resp_headers", "dns_reject_all", "dns_resp_ipv4s", "dns_resp_ipv6s",
        "dns_resp_cname", "plugin_resp", "created_at", "updated_at"}},
      {TagRoute::Describe(), "tag_routes", {"id", "name", "subdecision", "created_at", "updated_at"}},
      {ASNRoute::Describe(), "asn_routes", {"id", "name", "reject", "subdecision", "created_at", "updated_at"}},
      {ASNTag::Describe(), "asn_tags", {"asn_route_id", "asn", "tag_id", "weight"}},
      {CIDRRoute::Describe(), "cidr_routes", {"id", "name", "reject", "subdecision", "created_at", "updated_at"}},
      {CIDRTag::Describe(), "cidr_tags", {"cidr_route_id", "cidr", "tag_id", "weight"}},
      {DomainMap::Describe(), "cidr_domain_maps", {"cidr_route_id", "fqdn", "cidr"}},
      {RegExpRoute::Describe(), "regexp_routes",
       {"id", "name", "reject", "subdecision", "created_at", "updated_at"}},
      {RegExpTag::Describe(), "regexp_tags", {"regexp_route_id", "regexp", "header", "tag_id", "weight"}},
      {GeolocationRoute::Describe(), "geolocation_routes",
       {"id", "name", "reject", "subdecision", "created_at", "updated_at"}},
      {GeolocationTag::Describe(), "geolocation_tags",
       {"geolocation_route_id", "location_name", "location_type", "geoname_id", "tag_id", "weight"}},
      {RoutingPlugin::Describe(), "routing_plugins",
       {"id", "name", "plugin_id", "plugin_type", "reject", "created_at", "updated_at"}},
      {PluginGRPC::Describe(), "plugin_grpcs",
       {"id", "name", "uri", "max_uri_length", "verify_tls", "allowed_headers", "connect_timeout",
        "request_timeout", "created_at", "updated_at"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.table(), c.table) << c.d.name();
    EXPECT_EQ(c.d.columns(), c.columns) << c.d.name();
  }
  // The table name is available from two static functions, which must agree. Here it is
  // cidr_domain_maps, which cannot be worked out from the type name DomainMap.
  EXPECT_EQ(DomainMap::TableName(), DomainMap::Table());

  // The joined tag weights are filled from their result columns, by exactly
  // that name; the in-memory route slots are neither columns nor filters.
  const struct {
    const Description& d;
    std::string_view field;
    std::string_view result_column;
  } joined[] = {
      {ASNRoute::Describe(), "ASNToTags", "asn_tags"},
      {CIDRRoute::Describe(), "CIDRToTags", "cidr_tags"},
      {RegExpRoute::Describe(), "RegExpToTags", "regexp_tags"},
      {GeolocationRoute::Describe(), "GeolocationToTags", "geolocation_tags"},
  };
  for (const auto& j : joined) {
    // One member goes by three names: FindField takes ASNToTags, the result column is asn_tags and
    // the JSON key, seen in RouteDocuments, is asnTags.
    const Field* f = j.d.FindField(j.field);
    ASSERT_NE(f, nullptr) << j.field;
    EXPECT_TRUE(f->ExactColumn()) << j.field;
    EXPECT_EQ(f->column, j.result_column) << j.field;
  }
  // Names here are those of the members, not of their types: the slot is GeoLocationRoute with a
  // capital L, while its type is GeolocationRoute.
  for (std::string_view slot : {"TagRoute", "ASNRoute", "CIDRRoute", "GeoLocationRoute", "RegExpRoute",
                                "RejectRoute", "RoutingPlugin", "PluginGRPC"}) {
    const Field* f = RoutingRules::Describe().FindField(slot);
    ASSERT_NE(f, nullptr) << slot;
    // An exported field need not reach the JSON. A slot is exported and can be found by name, but
    // serialised() is false, which is what keeps it out of the documents below.
    EXPECT_TRUE(f->exported()) << slot;
    EXPECT_FALSE(f->serialised()) << slot;
    EXPECT_FALSE(f->IsFilterKey()) << slot;
    EXPECT_FALSE(f->TakesResultColumn()) << slot;
  }
  for (const Field* f :
       {RoutingPlugin::Describe().FindField("PluginGRPC"), RegExpTag::Describe().FindField("RegCompiled")}) {
    // No name is printed on failure, since the pointer that would supply it is the one that is
    // null.
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->exported()) << f->name;
    EXPECT_FALSE(f->serialised()) << f->name;
    EXPECT_FALSE(f->TakesResultColumn()) << f->name;
  }
}

TEST(Routing, RuleCarriesItsHealthCheckInlineAndNoRouteSlot) {
  RoutingRules r;
  // The health check is a nested struct in C++, but its members are written straight into the
  // rule's own JSON object, ahead of id, with no key around them.
  r.HealthCheck.HealthCheckMethod = "GET";
  r.HealthCheck.HealthCheckPath = "/health";
  r.HealthCheck.HealthCheckStatus = 200;
  // Five billion nanoseconds, written as "5s". The 90 billion given to HistoryTTL below carry over
  // into minutes and become "1m30s".
  r.HealthCheck.HealthCheckInterval = Duration{5'000'000'000};
  r.HealthCheck.HealthCheckHeaders = MapStringString(std::map<std::string, std::string>{{"Host", "a.example"}});
  r.ID = 3;
  r.Name = "rules";
  r.HTTP = true;
  r.HistoryTTL = Duration{90'000'000'000};
  // Entries are kept as plain text, a routing type with an optional identifier after a colon.
  // Encoding does not check them: History is written here although the Vocabulary test finds it
  // invalid as an entry with an identifier.
  r.LookupOrder = std::vector<std::string>{"History", "ASN:4"};
  r.IPv4MinMask = 24;
  // The second argument is nanoseconds. Half a second is written as ".5Z", without trailing zeros.
  r.CreatedAt = At(1709647629, 500000000);
  // An external route carries an inline health check of its own. The path /ext set below must show
  // up inside the route and leave the rule's /health alone.
  r.ExternalRoutes = std::vector<ExternalRoute>{ExternalRoute{}};
  r.ExternalRoutes->front().ID = 8;
  r.ExternalRoutes->front().HealthCheck.HealthCheckPath = "/ext";
  // Route slots filled while routing data is built stay out of JSON.
  r.TagRoute.ID = 11;
  r.ASNRoute.Name = "asn";
  r.RoutingPlugin.ID = 12;
  r.PluginGRPC.URI = "grpc://p";

  const std::string want =
      R"({"healthCheckMethod":"GET","healthCheckPath":"/health","healthCheckStatus":200,)"
      R"("healthCheckWindowSize":0,"healthCheckThreshold":0,"healthCheckStartHealthy":false,)"
      R"("healthCheckInterval":"5s","healthCheckVerifyTLS":false,"healthCheckTimeout":"0s",)"
      R"("healthCheckHeaders":{"Host":"a.example"},)"
      R"("id":3,"name":"rules","dns":false,"http":true,"retryAfterHeader":"0s","debugHeaders":false,)"
      R"("debugHeader":"","historyTTL":"1m30s","historySkipUtil":false,"headers":{},)"
      R"("lookupOrder":["History","ASN:4"],"dnsRecordTTL":"0s","dnsNoOfReplies":0,"ipv4MinMask":24,)"
      R"("ipv6MinMask":0,"createdAt":"2024-03-05T14:07:09.5Z","updatedAt":null,"excludeDomains":null,)"
      R"("externalRoutes":[{"healthCheckMethod":"","healthCheckPath":"/ext","healthCheckStatus":0,)"
      R"("healthCheckWindowSize":0,"healthCheckThreshold":0,"healthCheckStartHealthy":false,)"
      R"("healthCheckInterval":"0s","healthCheckVerifyTLS":false,"healthCheckTimeout":"0s",)"
      R"("healthCheckHeaders":{},"id":8,"weight":0,"name":"","baseURL":"","template":"","ipv4":"",)"
      R"("ipv6":"","cname":"","createdAt":null,"updatedAt":null}]})";
  EXPECT_EQ(Marshal(r).value(), want);

  auto back = Unmarshal<RoutingRules>(want);
  ASSERT_TRUE(back.ok()) << back.err().text();
  // The decoded record cannot equal r, because the four slots filled above were not written. They
  // are reset here so that the comparison covers everything the JSON does carry.
  RoutingRules expect = r;
  expect.TagRoute = {};
  expect.ASNRoute = {};
  expect.RoutingPlugin = {};
  expect.PluginGRPC = {};
  // A null header map is written {} and reads back present and empty.
  expect.Headers.emplace();
  // The external route's header map was null as well. The rule's own health check headers need no
  // such step, because they were set above.
  expect.ExternalRoutes->front().HealthCheck.HealthCheckHeaders.emplace();
  EXPECT_EQ(*back, expect);

  // The settings come as a copy.
  HealthCheck hc = r.HealthCheckConf();
  hc.HealthCheckPath = "/other";
  EXPECT_EQ(r.HealthCheck.HealthCheckPath, "/health");
  EXPECT_EQ(r.ExternalRoutes->front().HealthCheckConf().HealthCheckPath, "/ext");
}

TEST(Routing, RouteDocuments) {
  ASNRoute asn;
  asn.ID = 4;
  asn.Name = "as";
  asn.Reject = true;
  // Subdecisions are written as numbers, and Weight is 3.
  asn.Subdecision = Subdecision::Weight;
  // By position: route 4, AS number 64500, tag 7 and weight 10, then the joined tag itself with
  // its ID, name, static flag, organisation and two absent times. The tag ID thus appears twice in
  // the document, as tagId and as tag.id.
  asn.ASNToTags = std::vector<ASNTag>{{4, 64500, 7, 10, Tag{7, "edge", false, 1, std::nullopt, std::nullopt}}};
  EXPECT_EQ(Marshal(asn).value(),
            R"({"id":4,"name":"as","reject":true,"subdecision":3,"createdAt":null,"updatedAt":null,)"
            R"("asnTags":[{"asnRouteId":4,"asn":64500,"tagId":7,"weight":10,)"
            R"("tag":{"id":7,"name":"edge","static":false,"orgId":1,"createdAt":null,"updatedAt":null}}]})");

  RejectRoute rej;
  rej.ID = 2;
  rej.DecisionID = 4;
  // The type tells which kind of route DecisionID refers to. ASN is number 8 in the document.
  rej.DecisionType = RoutingTypeIdentifier::ASN;
  rej.HTTPRespCode = 403;
  rej.DNSRespIPv4s = std::vector<std::string>{"192.0.2.1"};
  EXPECT_EQ(Marshal(rej).value(),
            R"({"id":2,"name":"","decisionID":4,"decisionType":8,"httpRejectAll":false,"httpRespURL":"",)"
            R"("httpRespCode":403,"httpRespBody":"","httpRespHeaders":{},"dnsRejectAll":false,)"
            R"("dnsRespIPv4s":["192.0.2.1"],"dnsRespIPv6s":null,"dnsRespCNAME":"","pluginResp":false,)"
            R"("createdAt":null,"updatedAt":null})");

  CIDRRoute cidr;
  // DomainMaps is set and the tags are not, so the document shows a filled list next to a null
  // one. The values are the route ID, the domain name and the network.
  cidr.DomainMaps = std::vector<DomainMap>{{1, "a.example", "10.0.0.0/8"}};
  EXPECT_EQ(Marshal(cidr).value(),
            R"({"id":0,"name":"","reject":false,"subdecision":0,"createdAt":null,"updatedAt":null,)"
            R"("cidrTags":null,"domainMaps":[{"cidrRouteId":1,"fqdn":"a.example","cidr":"10.0.0.0/8"}]})");

  GeolocationTag geo;
  geo.LocationName = "Europe";
  // Continent is written as 4. The tag that was not filled in still appears as a complete zero
  // record rather than null.
  geo.LocationType = GeolocationType::Continent;
  geo.GeonameID = 6255148;
  EXPECT_EQ(Marshal(geo).value(),
            R"({"geolocationRouteId":0,"locationName":"Europe","locationType":4,"geonameId":6255148,"tagId":0,)"
            R"("weight":0,"tag":{"id":0,"name":"","static":false,"orgId":0,"createdAt":null,"updatedAt":null}})");

  // The plugin body is written as it is held; the in-memory endpoint never.
  RoutingPlugin p;
  p.ID = 5;
  p.PluginID = 9;
  p.PluginType = "grpc";
  PluginGRPC endpoint;
  endpoint.ID = 9;
  endpoint.URI = "dns:///plugin:50051";
  endpoint.ConnectTimeout = Duration{1'500'000'000};
  endpoint.Health = std::vector<PluginGRPCHealth>{{2, 9, "", "", std::nullopt, std::nullopt, true, At(60)}};
  // The endpoint is held twice: as a typed record in PluginGRPC, which stays in memory, and as a
  // generic JSON value in Plugin, which is written under "plugin". Setting just the first would
  // leave the endpoint out of the document.
  p.PluginGRPC = endpoint;
  p.Plugin = MakeAny(endpoint).value();
  const std::string endpoint_json =
      R"({"id":9,"name":"","uri":"dns:///plugin:50051","maxURILength":0,"verifyTLS":false,"allowedHeaders":null,)"
      R"("connectTimeout":"1.5s","requestTimeout":"0s","createdAt":null,"updatedAt":null,)"
      R"("health":[{"routerId":2,"pluginGRPCId":9,"lastConnError":"","lastReqError":"","lastConnErrorAt":null,)"
      R"("lastReqErrorAt":null,"connected":true,"updatedAt":"1970-01-01T00:01:00Z"}]})";
  // The endpoint is checked alone first, so a failure here points at its own encoding and one in
  // the next check at the plugin around it.
  EXPECT_EQ(Marshal(endpoint).value(), endpoint_json);
  EXPECT_EQ(Marshal(p).value(), R"({"id":5,"name":"","pluginId":9,"pluginType":"grpc","reject":false,)"
                                R"("createdAt":null,"updatedAt":null,"plugin":)" +
                                    endpoint_json + "}");
}

TEST(Routing, RegExpTagNeverCarriesItsCompiledPattern) {
  RegExpTag t;
  t.RegExpRouteID = 1;
  t.RegExp = "^Mozilla";
  t.Header = "User-Agent";
  // The pattern is compiled from the tag's own RegExp text and held through a shared pointer to a
  // const object, so copies of the tag can share it.
  t.RegCompiled = CompiledPattern{std::make_shared<const re2::RE2>(t.RegExp)};
  const std::string want =
      R"({"regExpRouteId":1,"regExp":"^Mozilla","header":"User-Agent","tagId":0,"weight":0,)"
      R"("tag":{"id":0,"name":"","static":false,"orgId":0,"createdAt":null,"updatedAt":null}})";
  EXPECT_EQ(Marshal(t).value(), want);

  auto back = Unmarshal<RegExpTag>(want);
  ASSERT_TRUE(back.ok()) << back.err().text();
  // A decoded tag has the pattern's text but no compiled form, so code that wants to match with it
  // must first compile RegExp again.
  EXPECT_FALSE(back->RegCompiled.has_value());
  EXPECT_EQ(back->RegExp, "^Mozilla");
  // A key of that name in the input is not read either.
  auto named = Unmarshal<RegExpTag>(R"({"RegCompiled":{},"regCompiled":{}})");
  ASSERT_TRUE(named.ok());
  // Both spellings are tried because the decoder matches keys in any letter case. The input still
  // decodes without error: the keys are skipped, not refused.
  EXPECT_FALSE(named->RegCompiled.has_value());
}

TEST(Routing, Vocabulary) {
  // The flag selects between two sets of names. Without an identifier GeoIP, LeastUtilized and
  // Score are valid and ASN is not; with one, ASN, Tags and Geolocation are valid and History is
  // not. Letter case is ignored, but spaces are not trimmed. The part before the colon must match
  // as a whole, so ASNX:3 fails, while ASN: passes with nothing after the colon.
  const struct {
    std::string_view entry;
    bool with_identifier;
    bool valid;
  } entries[] = {
      {"GeoIP", false, true},         {"geoip", false, true},         {"GEOIP", false, true},
      {"LeastUtilized", false, true}, {"score", false, true},         {"ASN", false, false},
      {"ASN:3", false, false},        {"ASN", true, true},            {"ASN:", true, true},
      {"asn:3", true, true},          {"Tags:7", true, true},         {"geolocation:1", true, true},
      {"History:1", true, false},     {"History", true, false},       {"ASNX:3", true, false},
      {"", false, false},             {"", true, false},              {"GeoIP ", false, false},
  };
  for (const auto& e : entries)
    EXPECT_EQ(RoutingType(e.entry).Valid(e.with_identifier), e.valid)
        << "'" << e.entry << "' with identifier " << e.with_identifier;

  for (std::string_view t : {"grpc", "gRPC", "GRPC"}) EXPECT_TRUE(RoutingPluginType(t).Valid()) << t;
  for (std::string_view t : {"", "http", "grpcs", " grpc"}) EXPECT_FALSE(RoutingPluginType(t).Valid()) << t;

  // Covers both ends of the range: 1 and 13 have names, while 0, 14 and -1 fall back to "unknown"
  // in lower case.
  const struct {
    int64_t n;
    std::string_view name;
  } types[] = {{0, "unknown"}, {1, "History"}, {3, "GeoIP"}, {10, "Geolocation"}, {12, "RegExp"},
               {13, "Score"},  {14, "unknown"}, {-1, "unknown"}};
  for (const auto& t : types) EXPECT_EQ(Type(static_cast<RoutingTypeIdentifier>(t.n)), t.name) << t.n;

  // Zero is a real value here, Healthy, so an unset subdecision does not print as unknown. The
  // text for 1 is Leastutilized with a small u, unlike the routing type, and the fallback starts
  // with a capital.
  const struct {
    int64_t n;
    std::string_view name;
  } subs[] = {{0, "Healthy"}, {1, "Leastutilized"}, {4, "N/A"}, {5, "Score"}, {6, "Unknown"}, {-1, "Unknown"}};
  for (const auto& s : subs) EXPECT_EQ(String(static_cast<Subdecision>(s.n)), s.name) << s.n;
  EXPECT_EQ(fmt::format("{}", Subdecision::Weight), "Weight");

  // Zero has no name of its own here and shares the fallback with numbers past Continent.
  const struct {
    int64_t n;
    std::string_view name;
  } geos[] = {{0, "Unknown"}, {1, "City"}, {2, "Subdivision"}, {3, "Country"}, {4, "Continent"}, {5, "Unknown"}};
  for (const auto& g : geos) EXPECT_EQ(String(static_cast<GeolocationType>(g.n)), g.name) << g.n;

  auto m = GetRoutingTypeToIdentifier();
  // Thirteen entries agree with the highest identifier that has a name above.
  EXPECT_EQ(m.size(), 13u);
  EXPECT_EQ(m.at("geolocation"), RoutingTypeIdentifier::Geolocation);
  EXPECT_EQ(m.at("regexp"), RoutingTypeIdentifier::RegExp);
  EXPECT_EQ(m.at("history"), RoutingTypeIdentifier::History);
  EXPECT_EQ(m.at("leastutilized"), RoutingTypeIdentifier::LeastUtilized);
  // The keys are in lower case and the look-up is exact, so a name must be lowered before it is
  // searched for.
  EXPECT_FALSE(m.contains("GeoIP"));
  // A new map each call.
  m.erase("regexp");
  // Erasing from the first map must not show in the second, so callers may change the map they
  // get.
  EXPECT_EQ(GetRoutingTypeToIdentifier().at("regexp"), RoutingTypeIdentifier::RegExp);
}

// The inline health check adds no step to the path: its error reads
// RoutingRules.healthCheckStatus, just as the key stands in the JSON. A subdecision is accepted as
// a number but not by its name, so "Weight" is refused.
TEST(Routing, BadInputIsRefused) {
  const struct {
    const char* name;
    helpers::Error err;
    std::string want;
  } cases[] = {
      {"text into an integer", Unmarshal<RoutingRules>(R"({"id":"3"})").err(),
       "json: cannot unmarshal string into RoutingRules.id of type int"},
      {"inline health check", Unmarshal<RoutingRules>(R"({"healthCheckStatus":2.5})").err(),
       "json: cannot unmarshal number with a fraction into RoutingRules.healthCheckStatus of type int"},
      {"object where a list belongs", Unmarshal<ASNRoute>(R"({"asnTags":{"asn":1}})").err(),
       "json: cannot unmarshal object into ASNRoute.asnTags of type list"},
      {"text into a subdecision", Unmarshal<TagRoute>(R"({"subdecision":"Weight"})").err(),
       "json: cannot unmarshal string into TagRoute.subdecision of type Subdecision"},
  };
  for (const auto& c : cases) {
    // The assertion ends the test at the first input that is wrongly accepted, before its message
    // is compared.
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.text(), c.want) << c.name;
  }
  // Numbers without a name pass through and print their fallback.
  auto t = Unmarshal<TagRoute>(R"({"subdecision":9})");
  ASSERT_TRUE(t.ok());
  // Decoding keeps 9 as it came, and the fallback text appears when the value is formatted. Code
  // that switches on a decoded value therefore has to expect numbers outside the enumeration.
  EXPECT_EQ(fmt::format("{}", t->Subdecision), "Unknown");
  auto g = Unmarshal<GeolocationTag>(R"({"locationType":0})");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(fmt::format("{}", g->LocationType), "Unknown");
}

}  // namespace
}  // namespace tulmar::ds
