// Routers and routing configurations: tables and columns, and the JSON the
// router API and the router deploy subject carry.

#include "ds/router.h"

#include <gtest/gtest.h>

#include "ds/json.h"

#include "fixture.h"

namespace tulmar::ds {
namespace {


// JSON of a default-built RoutingRules, spliced into the expected text of RoutingSetKeys and
// CompletedRecords. The comparison is by text, so key order counts as much as the values. Unset
// members have three looks here: a duration is "0s", a header map is {}, and a list or time is
// null.
constexpr std::string_view kZeroRule =
    R"({"healthCheckMethod":"","healthCheckPath":"","healthCheckStatus":0,"healthCheckWindowSize":0,)"
    R"("healthCheckThreshold":0,"healthCheckStartHealthy":false,"healthCheckInterval":"0s",)"
    R"("healthCheckVerifyTLS":false,"healthCheckTimeout":"0s","healthCheckHeaders":{},"id":0,"name":"",)"
    R"("dns":false,"http":false,"retryAfterHeader":"0s","debugHeaders":false,"debugHeader":"","historyTTL":"0s",)"
    R"("historySkipUtil":false,"headers":{},"lookupOrder":null,"dnsRecordTTL":"0s","dnsNoOfReplies":0,)"
    R"("ipv4MinMask":0,"ipv6MinMask":0,"createdAt":null,"updatedAt":null,"excludeDomains":null,)"
    R"("externalRoutes":null})";

// JSON of a default-built RouterConfig, which RouterDocument expects under "config" although the
// router there leaves its configuration untouched.
constexpr std::string_view kZeroRouterConfig =
    R"({"routerId":0,"latitude":0,"longitude":0,"dnsRouting":false,"httpRouting":false,"httpsRouting":false,)"
    R"("mgmtEnabled":false,"mgmtPort":0,"mgmtHost":"","httpPort":0,"httpHost":"","httpsPort":0,"httpsHost":"",)"
    R"("dnsPort":0,"dnsHost":"","requestLog":false,"proxyHeaders":false,"historyReaperInterval":"0s",)"
    R"("ipv4":"","ipv6":"","endpointGrace":false,"soaTTL":"0s","ns":"","soaMasterNS":"","soaContact":"",)"
    R"("soaRefresh":"0s","soaRetry":"0s","soaMinimum":"0s","soaExpire":"0s","secureCreateFSPerms":false})";

// Columns are compared in order, so moving one fails here just as dropping one does.
TEST(Router, TablesAndColumns) {
  EXPECT_EQ(Router::Describe().table(), "routers");
  EXPECT_EQ(Router::Describe().columns(),
            (Cols{"id", "name", "private_token_id", "sha", "config_sha", "router_version", "state",
                  "last_state_change", "created_at", "updated_at"}));
  EXPECT_EQ(RouterState::Describe().table(), "router_states");
  EXPECT_EQ(RouterState::Describe().columns(), (Cols{"qtx_group_id", "router_id", "deployed_at"}));
  for (const Description* d : {&RouterConfig::Describe(), &RoutingHealth::Describe(), &PluginGRPCHealth::Describe(),
                               &RouterAddresses::Describe(), &RouterTrace::Describe(), &RoutingSet::Describe(),
                               &RoutingConfig::Describe()})
    EXPECT_EQ(d->table(), "") << d->name();
  // Heartbeat figures and the caller's access level are never read from
  // or written to the table.
  for (std::string_view name : {"UptimeSeconds", "AccessLevel", "LastHb"}) {
    // Look-up goes by member name, UptimeSeconds, not by the JSON key uptimeSeconds. The assertion
    // comes first because the next lines dereference the pointer.
    const Field* f = Router::Describe().FindField(name);
    ASSERT_NE(f, nullptr) << name;
    // These flags concern the table alone: RouterDocument expects the same three members in the
    // JSON.
    EXPECT_FALSE(f->TakesResultColumn()) << name;
    EXPECT_FALSE(f->IsFilterKey()) << name;
  }
}

TEST(Router, RouterDocument) {
  Router r;
  r.ID = 1;
  r.Name = "r1";
  r.UptimeSeconds = 30;
  r.PrivateTokenID = 2;
  // Enumerations are written as numbers: Private becomes "accessLevel":3 and Running "state":1, so
  // renumbering either one changes the document.
  r.AccessLevel = TokenType::Private;
  r.State = NodeState::Running;
  r.LastHb = At(1709647629);
  // A list that is present but empty is written [], while the untouched tags and staticTags are
  // written null.
  r.RoutingHealth = EmptyList<RoutingHealth>();
  const std::string want = R"({"id":1,"name":"r1","uptimeSeconds":30,"privateTokenId":2,"accessLevel":3,"sha":"",)"
                           R"("configSHA":"","routerVersion":"","state":1,"lastStateChange":null,)"
                           R"("lastHB":"2024-03-05T14:07:09Z","createdAt":null,"updatedAt":null,"config":)" +
                           Str(kZeroRouterConfig) + R"(,"tags":null,"staticTags":null,"certificate":)" +
                           Str(kZeroCertificate) + R"(,"routingHealth":[]})";
  EXPECT_EQ(Marshal(r).value(), want);
  auto back = Unmarshal<Router>(want);
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(*back, r);
}

TEST(Router, SmallRecordsDocuments) {
  // With no names set, routerName and agentName are left out, yet domainName stays as an empty
  // string. The named copy below brings the two keys back, each right after its ID.
  RoutingHealth anonymous;
  anonymous.RouterID = 1;
  anonymous.AgentID = 2;
  anonymous.DomainID = 3;
  // Durations count nanoseconds, so 2,500,000 is written as "2.5ms".
  anonymous.AvgProbeTime = Duration{2'500'000};
  EXPECT_EQ(Marshal(anonymous).value(),
            R"({"routerId":1,"agentId":2,"domainId":3,"domainName":"","method":"","url":"","expectedStatus":0,)"
            R"("grace":false,"windowSize":0,"healthy":0,"threshold":0,"utilizationMbps":0,"score":0,"state":0,)"
            R"("lastError":"","avgProbeTime":"2.5ms","started":null,"updatedAt":null})");
  RoutingHealth named = anonymous;
  named.RouterName = "r1";
  named.AgentName = "a1";
  named.DomainName = "a.example";
  named.UtilizationMbps = 12.5;
  named.State = NodeState::Failing;
  EXPECT_EQ(Marshal(named).value(),
            R"({"routerId":1,"routerName":"r1","agentId":2,"agentName":"a1","domainId":3,"domainName":"a.example",)"
            R"("method":"","url":"","expectedStatus":0,"grace":false,"windowSize":0,"healthy":0,"threshold":0,)"
            R"("utilizationMbps":12.5,"score":0,"state":2,"lastError":"","avgProbeTime":"2.5ms","started":null,)"
            R"("updatedAt":null})");

  EXPECT_EQ(Marshal(RouterAddresses{"192.0.2.1", "2001:db8::1"}).value(),
            R"({"IPv4":"192.0.2.1","IPv6":"2001:db8::1"})");

  // deployedAt is always there, the zero time when never set.
  EXPECT_EQ(Marshal(RouterState{4, 1, {}}).value(),
            R"({"qtxGroupId":4,"routerId":1,"deployedAt":"0001-01-01T00:00:00Z"})");
  // An absent deployedAt is accepted and leaves the zero time, the value written above as year 1.
  auto state = Unmarshal<RouterState>(R"({"qtxGroupId":4,"routerId":1})");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->DeployedAt.IsZero());

  RouterTrace trace;
  trace.ClientIP = "198.51.100.7";
  trace.RouterID = 1;
  trace.AgentID = 2;
  trace.Trace = std::vector<std::string>{"history: miss", "geoip: a1"};
  // 1,000 nanoseconds are one microsecond. The micro sign is the two UTF-8 bytes C2 B5, given as
  // escapes, so this expectation has to be an ordinary literal: a raw string would keep the
  // backslashes as text.
  trace.LookupTime = Duration{1'000};
  EXPECT_EQ(Marshal(trace).value(),
            "{\"clientIP\":\"198.51.100.7\",\"domainName\":\"\",\"path\":\"\",\"traceID\":\"\",\"routerName\":\"\","
            "\"routerID\":1,\"agentName\":\"\",\"agentId\":2,\"trace\":[\"history: miss\",\"geoip: a1\"],"
            "\"routeType\":\"\",\"redirectURL\":\"\",\"location\":\"\",\"redirectIPv4\":\"\",\"redirectIPv6\":\"\","
            "\"error\":\"\",\"subdecision\":\"\",\"routeMatch\":\"\",\"clientGeoCity\":\"\",\"clientGeoLat\":0,"
            "\"clientGeoLon\":0,\"agentGeoLat\":0,\"agentGeoLon\":0,\"lookupTime\":\"1\xC2\xB5s\","
            "\"historyTime\":\"0s\"}");

  // Filled by position: router, plugin, connection error, request error, the times of those two
  // errors, the connected flag and the update time. At(60) is written as one minute past midnight
  // on 1 January 1970, and the absent time as null.
  PluginGRPCHealth plugin{2, 9, "refused", "", At(60), std::nullopt, false, At(120)};
  EXPECT_EQ(Marshal(plugin).value(),
            R"({"routerId":2,"pluginGRPCId":9,"lastConnError":"refused","lastReqError":"",)"
            R"("lastConnErrorAt":"1970-01-01T00:01:00Z","lastReqErrorAt":null,"connected":false,)"
            R"("updatedAt":"1970-01-01T00:02:00Z"})");
}

// Pins key spellings that follow no single pattern: the group is qtxGroupID here but qtxGroupId in
// RouterState, and GeolocationRoutes starts with a capital.
TEST(Router, RoutingSetKeys) {
  RoutingSet empty;
  EXPECT_EQ(Marshal(empty).value(),
            R"({"rule":)" + Str(kZeroRule) +
                R"(,"qtxGroupID":0,"routingPlugins":null,"domains":null,"routerIDs":null,"agents":null,)"
                R"("validateAgents":null,"tagRoutes":null,"asnRoutes":null,"cidrRoutes":null,"regExpRoutes":null,)"
                R"("GeolocationRoutes":null,"tags":null,"rejectRoutes":null})");

  RoutingSet s;
  s.QTXGroupID = 4;
  s.RouterIDs = std::vector<int64_t>{2, 1};
  s.Agents = EmptyList<int64_t>();
  s.Geolocations = std::vector<GeolocationRoute>{GeolocationRoute{}};
  s.Geolocations->front().ID = 6;
  const std::string json = Marshal(s).value();
  EXPECT_NE(json.find(R"("GeolocationRoutes":[{"id":6,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("routerIDs":[2,1],"agents":[],)"), std::string::npos) << json;
  auto back = Unmarshal<RoutingSet>(json);
  ASSERT_TRUE(back.ok()) << back.err().text();
  // The texts are compared, not the records: the rule's null header maps are written {} and read
  // back as present and empty, so the records differ while their JSON is the same.
  EXPECT_EQ(Marshal(*back).value(), json);
  // The capital G is the key; the decoder finds it in any letter case.
  auto lower = Unmarshal<RoutingSet>(R"({"geolocationRoutes":[{"id":6}]})");
  ASSERT_TRUE(lower.ok());
  ASSERT_TRUE(lower->Geolocations.has_value());
  EXPECT_EQ(lower->Geolocations->at(0).ID, 6);
}

TEST(Router, RoutingConfigFullAndDiff) {
  RoutingConfig full;
  full.UID = "u-1";
  full.SHA = "5a";
  full.DefaultCertificate.ID = 3;
  full.DefaultCertificate.Name = "default";
  // The map sorts its keys, so a.example is written first although it is given second. A key whose
  // list is absent stays in the document with null.
  full.UpstreamValidations = std::map<std::string, List<std::string>>{{"b.example", std::vector<std::string>{"x"}},
                                                                      {"a.example", std::nullopt}};
  full.RemovedRuleIDs = EmptyList<int64_t>();  // empty counts as absent
  // The 18 characters cut off are {"id":0, (8) and "name":"", (10), replaced by the ID and name
  // set above. If the certificate's first two members change, this offset must change with them.
  const std::string cert = R"({"id":3,"name":"default",)" + Str(kZeroCertificate.substr(18));
  const std::string want = R"({"agents":null,"stopRoutingAgents":null,"excludeDomains":null,"routers":null,)"
                           R"("routingSets":null,"certificate":)" +
                           cert + R"(,"upstreamValidations":{"a.example":null,"b.example":["x"]},"uid":"u-1",)"
                                  R"("sha":"5a"})";
  EXPECT_EQ(Marshal(full).value(), want);

  // The copy still holds the empty RemovedRuleIDs. The fragment expected below runs from sha to
  // the closing brace, so it also shows that a diff leaves that empty list out.
  RoutingConfig diff = full;
  diff.IsDiff = true;
  diff.RemovedQTXGroupIDs = std::vector<int64_t>{7};
  diff.RoutingSets = std::vector<RoutingSet>{RoutingSet{}};
  const std::string diff_json = Marshal(diff).value();
  EXPECT_NE(diff_json.find(R"("sha":"5a","isDiff":true,"removedQTXGroupIDs":[7]})"), std::string::npos)
      << diff_json;
  auto back = Unmarshal<RoutingConfig>(diff_json);
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(Marshal(*back).value(), diff_json);
  EXPECT_TRUE(back->IsDiff);
  EXPECT_EQ(back->DefaultCertificate.Name, "default");
}

// The fields of other records whose types are the routing and certificate
// records, in their declared places.
TEST(Router, CompletedRecords) {
  Domain d;
  d.ID = 7;
  // The certificate is written in full even when nothing in it was set, while the other unset
  // members of Domain are left out.
  EXPECT_EQ(Marshal(d).value(), R"({"id":7,"certificate":)" + Str(kZeroCertificate) + "}");

  QTXGroup g;
  g.ID = 1;
  // The fragments below include neighbouring keys, so they check the place of routingRules and
  // routerStates as well as their values.
  const std::string no_rules = Marshal(g).value();
  EXPECT_NE(no_rules.find(R"("updatedAt":null,"routingRules":null,"gitConfig":null,)"), std::string::npos)
      << no_rules;
  EXPECT_NE(no_rules.find(R"("agentStates":null,"routerStates":null,"domains":null,)"), std::string::npos)
      << no_rules;
  // Assigning a default record makes the rules present, so the key changes from null to the whole
  // zero rule.
  g.RoutingRules = RoutingRules{};
  g.RouterStates = std::vector<RouterState>{{1, 2, At(60)}};
  const std::string with_rules = Marshal(g).value();
  EXPECT_NE(with_rules.find(R"("updatedAt":null,"routingRules":)" + Str(kZeroRule) + R"(,"gitConfig":null,)"),
            std::string::npos)
      << with_rules;
  EXPECT_NE(with_rules.find(R"("routerStates":[{"qtxGroupId":1,"routerId":2,"deployedAt":"1970-01-01T00:01:00Z"}],)"),
            std::string::npos)
      << with_rules;
  auto back = Unmarshal<QTXGroup>(with_rules);
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(Marshal(*back).value(), with_rules);

  Heartbeat hb;
  // An empty health list is left out of a heartbeat altogether, unlike the [] a Router writes for
  // its own RoutingHealth. The unset certificate SHA and HealthFull are left out too.
  hb.GRPCHealth = EmptyList<PluginGRPCHealth>();
  hb.RoutingHealth = EmptyList<RoutingHealth>();
  EXPECT_EQ(Marshal(hb).value(),
            R"({"State":0,"Mbps":0,"Score":0,"UID":"","Version":"","Signature":"","UptimeSeconds":0,)"
            R"("Time":null,"SHA":"","ConfigSHA":""})");
  hb.BaseURLCertificateSHA = "c";
  hb.GRPCHealth = std::vector<PluginGRPCHealth>{PluginGRPCHealth{}};
  hb.RoutingHealth = std::vector<RoutingHealth>{RoutingHealth{}};
  hb.HealthFull = true;
  const std::string full = Marshal(hb).value();
  EXPECT_NE(full.find(R"("ConfigSHA":"","BaseURLCertificateSHA":"c","GRPCHealth":[{"routerId":0,)"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find(R"(}],"RoutingHealth":[{"routerId":0,"agentId":0,)"), std::string::npos) << full;
  EXPECT_TRUE(full.ends_with(R"("updatedAt":null}],"HealthFull":true})")) << full;
}

// Messages give the record type, then the JSON keys joined by dots, with list positions in
// brackets: routingSets[0].rule.dns leads through a list and two records to the bad value.
TEST(Router, BadInputIsRefused) {
  const struct {
    const char* name;
    helpers::Error err;
    std::string want;
  } cases[] = {
      {"text into an integer", Unmarshal<Router>(R"({"privateTokenId":"2"})").err(),
       "json: cannot unmarshal string into Router.privateTokenId of type int"},
      {"fraction into a token type", Unmarshal<Router>(R"({"accessLevel":1.5})").err(),
       "json: cannot unmarshal number with a fraction into Router.accessLevel of type TokenType"},
      {"object where a list belongs", Unmarshal<RoutingSet>(R"({"routerIDs":{"1":1}})").err(),
       "json: cannot unmarshal object into RoutingSet.routerIDs of type list"},
      {"nested", Unmarshal<RoutingConfig>(R"({"routingSets":[{"rule":{"dns":"yes"}}]})").err(),
       "json: cannot unmarshal string into RoutingConfig.routingSets[0].rule.dns of type bool"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.text(), c.want) << c.name;
  }
  // Numbers outside the enumerations are not refused. Token type 9 prints as empty text and state
  // 8 as Unknown, so the space between the two placeholders becomes the leading space of the
  // expected text.
  auto odd = Unmarshal<Router>(R"({"accessLevel":9,"state":8})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(fmt::format("{} {}", odd->AccessLevel, NodeStateText(odd->State)), " Unknown");
}

}  // namespace
}  // namespace tulmar::ds
