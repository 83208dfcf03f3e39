// Routing rules, reject routes and tag routes through the server's own
// dispatch rows on the real bus and PostgreSQL, played as the gateway: the
// checks in their order, the lookup-order grammar and the objects it names,
// the decision of a reject route, the in-use and reject guards, the
// replies, audit texts and routing-dirty marks, and what a refusal leaves.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "dbl/tag_routes.h"
#include "ds/json.h"
#include "qnats/subject.h"
#include "route_suite.h"
#include "tags_fixture.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/routes/decisions.h"
#include "tulmar/routes/guards.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;
using RouteKind = ds::RoutingTypeIdentifier;

// On top of the tenancy and the tags: erin (11) of globex with rights on
// every routing type. Of globex: CIDR routes 7 and 17 (reject-marked), ASN
// route 3, tag routes 3 and 8, reject route 4 "a" (decision CIDR 17), rules
// 5 "edge" (tags:3, reject:4), 15 "edge-q" (named by group 90, with
// external route 33 and exclude domain 44) and 16 "odd" (unknown:5),
// routing plugins 21-24 around gRPC plugin 31. Of acme: ASN routes 13 and
// 14 (reject-marked), reject route 9 "b" (decision CIDR 17), rule 6
// "edge-acme" (tags:8).
constexpr std::string_view kRoutesSQL = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 21);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (130, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO cidr_routes (id, name, reject, subdecision, created_at, updated_at) VALUES
  (7, 'blocked', true, 4, NOW(), NOW()), (17, 'blocked-too', true, 4, NOW(), NOW());
INSERT INTO asn_routes (id, name, reject, subdecision, created_at, updated_at) VALUES
  (3, 'carrier', false, 0, NOW(), NOW()), (13, 'acme-carrier', false, 0, NOW(), NOW()),
  (14, 'acme-blocked', true, 4, NOW(), NOW());
INSERT INTO tag_routes (id, name, subdecision, created_at, updated_at) VALUES
  (3, 'edge-tags', 1, NOW(), NOW()), (8, 'shared-tags', 1, NOW(), NOW());
INSERT INTO reject_routes (id, name, decision_id, decision_type, created_at, updated_at) VALUES
  (4, 'a', 17, 9, NOW(), NOW()), (9, 'b', 17, 9, NOW(), NOW());
INSERT INTO routing_rules (id, name, lookup_order, created_at, updated_at) VALUES
  (5, 'edge', '{tags:3,reject:4}', NOW(), NOW()), (6, 'edge-acme', '{tags:8}', NOW(), NOW()),
  (15, 'edge-q', '{geoip}', NOW(), NOW()), (16, 'odd', '{unknown:5}', NOW(), NOW());
INSERT INTO qtx_groups (id, name, routing_rules_id) VALUES (90, 'edge-group', 15);
INSERT INTO external_routes (id, health_check_method, health_check_path, health_check_status,
  health_check_window_size, health_check_threshold, health_check_start_healthy, health_check_interval,
  health_check_verify_tls, health_check_timeout, health_check_headers, weight, name, base_url, template, ipv4, ipv6,
  cname, created_at, updated_at) VALUES
  (33, '', '', 0, 0, 0, false, 0, false, 0, NULL, 1, 'spill', '', '', '192.0.2.33', '', '', NOW(), NOW());
INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES (44, 'edge.quellor.example', NOW(), NOW());
INSERT INTO routingrules_extroutes (routing_rules_id, external_route_id) VALUES (15, 33);
INSERT INTO routing_rule_exclude_domain (routing_rules_id, domain_id) VALUES (15, 44);
INSERT INTO plugin_grpcs (id, name, uri, max_uri_length, verify_tls, allowed_headers, connect_timeout,
  request_timeout, created_at, updated_at) VALUES
  (31, 'geo-endpoint', 'grpc://plugin.quellor.example:9000', 2048, true, '{X-Quellor-Client}', 1000000000,
   2000000000, NOW(), NOW());
INSERT INTO routing_plugins (id, name, plugin_id, plugin_type, reject, created_at, updated_at) VALUES
  (21, 'geo-reject', 31, 'grpc', true, NOW(), NOW()), (22, 'geo-upper', 31, 'GRPC', true, NOW(), NOW()),
  (23, 'geo-open', 31, 'grpc', false, NOW(), NOW()), (24, 'geo-lost', 39, 'grpc', true, NOW(), NOW());
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('cidrroute', 7, 11, 5), ('cidrroute', 17, 11, 5), ('asnroute', 3, 11, 5), ('asnroute', 13, 7, 3),
  ('asnroute', 14, 7, 3), ('tagroute', 3, 11, 5), ('tagroute', 8, 11, 5), ('rejectroute', 4, 11, 5),
  ('rejectroute', 9, 7, 3), ('routingrules', 5, 11, 5), ('routingrules', 6, 7, 3), ('routingrules', 15, 11, 5),
  ('routingrules', 16, 11, 5), ('qtxgroup', 90, 11, 5), ('externalroute', 33, 11, 5), ('domain', 44, 11, 5),
  ('plugingrpc', 31, 11, 5), ('routingplugin', 21, 11, 5), ('routingplugin', 22, 11, 5),
  ('routingplugin', 23, 11, 5), ('routingplugin', 24, 11, 5);
SELECT setval(pg_get_serial_sequence(t, 'id'), 1000) FROM unnest(ARRAY['routing_rules', 'reject_routes',
  'tag_routes']) AS t;
)sql";

// SetUpTestSuite serves these rows and the first test filters the dispatch table by the same
// names, so a handler left out here is neither served nor compared. Create and update share one
// name, which is why three kinds need twelve entries and not fifteen.
const char* const kRouteHandlers[] = {
    "apiHandler.AllRoutingRules", "apiHandler.ReadRoutingRule", "apiHandler.CreateUpdateRoutingRule",
    "apiHandler.DeleteRoutingRule", "apiHandler.AllRejectRoutes", "apiHandler.ReadRejectRoute",
    "apiHandler.CreateUpdateRejectRoute", "apiHandler.DeleteRejectRoute", "apiHandler.AllTagRoutes",
    "apiHandler.ReadTagRoute", "apiHandler.CreateUpdateTagRoute", "apiHandler.DeleteTagRoute"};

// A rule body that passes every check, with `extra` members added.
std::string RouteRuleBody(std::string_view name, std::string_view extra = "") {
  // `extra` is pasted in as raw JSON members without braces, and the comma is written only when
  // there is something after it. With name "r" and `"dnsNoOfReplies":0` the result is
  // `{"name":"r","healthCheckThreshold":1,"healthCheckWindowSize":1,"dnsNoOfReplies":0}`. The name
  // is not escaped, so it must not hold quotes or backslashes.
  return fmt::format(R"({{"name":"{}","healthCheckThreshold":1,"healthCheckWindowSize":1{}{}}})", name,
                     extra.empty() ? "" : ",", extra);
}

// Fixture over one seeded database and one server, both set up once for the suite and not once per
// test. Tests therefore judge a call by comparing AllRows() before and after it, or by looking up
// ids they were just given, and do not rely on absolute totals. Nothing in this class puts a
// seeded row back once a test has removed it.
class RouteAPITest : public RouteSuite {
 protected:
  // Hides the base's static function of the same name, so the base setup has to be called by hand,
  // and first: the seeds hang on the organisations and roles it lays down. A failing step leaves
  // its text in `error_` and returns, so no server is started over half-seeded data.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // The seeds use fixed ids. Their last statement moves the sequences of the three tables to
    // 1000, so a row created by a test starts at 1001 and cannot collide with a seeded one.
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kRoutesSQL)); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    // Role 21 is the one erin's org_accounts row carries in globex. It covers the kinds a rule or
    // a reject route can name as well as the three under test, so a 403 for erin on ASN route 13
    // or 14 comes from who owns the row and not from a right she lacks.
    if (auto err = GrantRights({21}, {TypesIn<ds::RoutingRules>(), TypesIn<ds::RejectRoute>(),
                                      TypesIn<ds::TagRoute>(), TypesIn<ds::ASNRoute>(), TypesIn<ds::CIDRRoute>(),
                                      TypesIn<ds::RoutingPlugin>()})) {
      error_ = err.text();
      return;
    }
    server_ = SuiteServer();
    UseServer(server_.get());
    // Only the handlers listed above are served; a call to another row would find nobody from this
    // loop listening.
    for (const char* name : kRouteHandlers) ServeRow(name);
  }

  // Sends a POST with envelope id 0, which the handlers take as a create. Tests that read audit
  // texts pass a trace of their own, since AuditTexts finds the entries by it; the default is for
  // calls whose audit nobody looks at.
  static nlohmann::json Post(const std::string& handler, std::string_view uid, const std::string& body,
                             std::string_view trace = "trace-1") {
    return Call(handler, Envelope(uid, "POST", 0, body, {}, trace));
  }

  // Rows of a rule, its links and its ownership: "rule/links/owner".
  static std::string RuleRows(int64_t id) {
    // The middle number adds the external route links and the exclude domain links. Seeded rule 15
    // with external route 33 and domain 44 gives "1/2/1", and a complete delete gives "0/0/0".
    return Value(fmt::format(
        "SELECT (SELECT count(*) FROM routing_rules WHERE id = {0}) || '/' || ((SELECT count(*) FROM "
        "routingrules_extroutes WHERE routing_rules_id = {0}) + (SELECT count(*) FROM routing_rule_exclude_domain "
        "WHERE routing_rules_id = {0})) || '/' || (SELECT count(*) FROM ownerships WHERE resource_type = "
        "'routingrules' AND resource_id = {0})",
        id));
  }
  // Every row of the three kinds' tables with their ownership rows.
  static std::string AllRows() {
    // These are counts and not contents: a stray insert or delete changes the string, while an
    // update in place does not show. Ownership rows are counted for all resource types, so an
    // ownership written ahead of a refused record is noticed too.
    return Value(
        "SELECT (SELECT count(*) FROM routing_rules) || '/' || (SELECT count(*) FROM reject_routes) || '/' || "
        "(SELECT count(*) FROM tag_routes) || '/' || (SELECT count(*) FROM ownerships) || '/' || (SELECT count(*) "
        "FROM routingrules_extroutes) || '/' || (SELECT count(*) FROM routing_rule_exclude_domain)");
  }
};

// Compares the rows as a whole map, so a missing subject, a surplus one and one bound to the wrong
// handler all fail. Each kind has five subjects on four handlers, because create and update go to
// the same one.
TEST_F(RouteAPITest, TwelveHandlersOnFifteenDispatchRows) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  std::map<std::string, std::string> rows;
  // Keyed by subject and not by handler: "v1.tulmar.tagroute.create" and
  // "v1.tulmar.tagroute.update" both carry CreateUpdateTagRoute, and a map by handler would keep
  // just one of them.
  for (const Binding& row : DispatchTable(gens, "h72"))
    for (const char* name : kRouteHandlers)
      if (row.handler == name) rows[row.subject] = name;
  std::map<std::string, std::string> want;
  // The subject uses the lower-case scope and the handler the mixed-case kind, with a plural "s"
  // only on the list handler: "routingrule" and "RoutingRule" give "v1.tulmar.routingrule.all" on
  // "apiHandler.AllRoutingRules".
  for (auto [scope, kind] : {std::pair{"routingrule", "RoutingRule"}, std::pair{"rejectroute", "RejectRoute"},
                             std::pair{"tagroute", "TagRoute"}}) {
    want[fmt::format("v1.tulmar.{}.all", scope)] = fmt::format("apiHandler.All{}s", kind);
    want[fmt::format("v1.tulmar.{}.read", scope)] = fmt::format("apiHandler.Read{}", kind);
    want[fmt::format("v1.tulmar.{}.create", scope)] = fmt::format("apiHandler.CreateUpdate{}", kind);
    want[fmt::format("v1.tulmar.{}.update", scope)] = fmt::format("apiHandler.CreateUpdate{}", kind);
    want[fmt::format("v1.tulmar.{}.delete", scope)] = fmt::format("apiHandler.Delete{}", kind);
  }
  EXPECT_EQ(rows, want);
  Handlers handlers;
  api::RegisterAPIHandlers(handlers, api());
  // A dispatch row whose handler has no registered function is reported here. Names of other
  // subsystems may turn up in that list and are passed over; only the twelve route handlers must
  // be absent from it.
  for (const Handlers::Missing& m : handlers.Unregistered(DispatchTable(gens, "h72")))
    for (const char* name : kRouteHandlers) EXPECT_NE(m.handler, name);
}

// Several bodies break more than one rule on purpose, and the message shows which check ran first.
// An empty name with threshold 0 answers with the name, and threshold 0 with window 0 answers with
// the threshold, so reordering the checks in the handler fails here.
TEST_F(RouteAPITest, RuleChecksInTheirOrder) {
  struct Case {
    std::string body;
    std::string msg;    // empty: stored
    int64_t replies;  // dnsNoOfReplies as stored
  };
  // Both sides of each limit are covered: threshold 3 with window 3 passes while 4 with 3 does
  // not, 10 replies pass while 11 do not, and the masks pass at 32 and 128. A reply count that is
  // absent, 0 or -3 is not refused but stored as 1.
  const Case cases[] = {
      {R"({"name":"","healthCheckThreshold":0})", "name cannot be empty", 0},
      {R"({"name":"r","healthCheckThreshold":0,"healthCheckWindowSize":0})", "Threshold must be larger than 0", 0},
      {R"({"name":"r","healthCheckThreshold":1,"healthCheckWindowSize":0})", "Window size must be larger than 0", 0},
      {R"({"name":"r","healthCheckThreshold":4,"healthCheckWindowSize":3})",
       "Threshold must be lower or equal to WindowSize", 0},
      {R"({"name":"r","healthCheckThreshold":3,"healthCheckWindowSize":3})", "", 1},
      {RouteRuleBody("r", R"("dnsNoOfReplies":0)"), "", 1},
      {RouteRuleBody("r", R"("dnsNoOfReplies":-3)"), "", 1},
      {RouteRuleBody("r", R"("dnsNoOfReplies":10)"), "", 10},
      {RouteRuleBody("r", R"("dnsNoOfReplies":11)"), "The maximum amount of DNS records to reply is limited to 10", 0},
      // The masks come before the reply count.
      {RouteRuleBody("r", R"("dnsNoOfReplies":11,"ipv4MinMask":33)"), "IPv4MinMask must be between 0 and 32", 0},
      {RouteRuleBody("r", R"("ipv4MinMask":32,"ipv6MinMask":128)"), "", 1},
      {RouteRuleBody("r", R"("ipv4MinMask":-1)"), "IPv4MinMask must be between 0 and 32", 0},
      {RouteRuleBody("r", R"("ipv6MinMask":129)"), "IPv6MinMask must be between 0 and 128", 0},
      {RouteRuleBody("r", R"("ipv6MinMask":-1)"), "IPv6MinMask must be between 0 and 128", 0},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the accepted bodies in between add a rule and its
    // ownership.
    const std::string before = AllRows();
    nlohmann::json r = Post("apiHandler.CreateUpdateRoutingRule", "s-erin", c.body);
    if (!c.msg.empty()) {
      EXPECT_EQ(ReplyCode(r), 400) << c.body << r.dump();
      EXPECT_EQ(Msg(r), c.msg) << c.body;
      EXPECT_EQ(AllRows(), before) << c.body;
      continue;
    }
    ASSERT_EQ(ReplyCode(r), 0) << c.body << r.dump();
    // The corrected count has to be in the reply as well as in the row, so a caller sees what was
    // really stored and not what it sent.
    EXPECT_EQ(r["RespData"]["dnsNoOfReplies"], c.replies) << c.body;
    EXPECT_EQ(Value(fmt::format("SELECT dns_no_of_replies FROM routing_rules WHERE id = {}",
                                r["RespData"]["id"].get<int64_t>())),
              std::to_string(c.replies));
  }
}

// An entry is either a bare kind such as "geoip" or a kind and an id such as "asn:3". The first
// half shows what is stored for a good list, the second what each bad entry answers.
TEST_F(RouteAPITest, LookupOrderIsStoredLowerCasedAndEveryEntryChecked) {
  nlohmann::json ok = Post("apiHandler.CreateUpdateRoutingRule", "s-erin",
                           RouteRuleBody("geo", R"("lookupOrder":["GeoIP","ASN:3","Random","Tags:+3"])"));
  ASSERT_EQ(ReplyCode(ok), 0) << ok.dump();
  // Lower-casing is the only change made to an entry. "Tags:+3" is read as id 3, which exists, yet
  // it is stored as "tags:+3" with its sign, and the order of the entries is kept, in the reply
  // and in the PostgreSQL array alike.
  EXPECT_EQ(ok["RespData"]["lookupOrder"], nlohmann::json::parse(R"(["geoip","asn:3","random","tags:+3"])"));
  EXPECT_EQ(Value(fmt::format("SELECT lookup_order::text FROM routing_rules WHERE id = {}",
                              ok["RespData"]["id"].get<int64_t>())),
            "{geoip,asn:3,random,tags:+3}");

  struct Case {
    std::string uid;
    std::string entries;  // the JSON list
    int status;
    std::string msg;  // prefix, for the denials
  };
  // The text after the colon is parsed untrimmed: "asn:" fails on an empty id, which leaves two
  // spaces in the message, and "ASN: 3" fails on " 3". Statuses differ by kind, as a missing ASN
  // route is 404 while a missing tag or reject route is 400. Two lists put a good entry before the
  // bad one, so a check that stops after the first entry would be caught.
  const Case cases[] = {
      {"s-erin", R"(["asn"])", 400, R"("asn" is empty or not a valid routing type)"},
      {"s-erin", R"(["geoip","asn:"])", 400, "failed to parse  as an ID"},
      {"s-erin", R"(["asn:1:2"])", 400, "failed to parse: asn:1:2 as an routing type"},
      {"s-erin", R"(["asn:x"])", 400, "failed to parse x as an ID"},
      {"s-erin", R"(["ASN: 3"])", 400, "failed to parse  3 as an ID"},
      {"s-erin", R"(["history:1"])", 400, R"("history:1" is empty or not a valid routing type)"},
      {"s-erin", R"([""])", 400, R"("" is empty or not a valid routing type)"},
      {"s-erin", R"(["geoip","CIDR:7"])", 400, "cidrroute 7 is marked as reject, cannot be used for request routing"},
      {"s-erin", R"(["asn:12"])", 404, "asnroute: 12 does not exist"},
      {"s-erin", R"(["tags:9"])", 400, "tagroutes: 9 does not exist (no rows in result set)"},
      {"s-erin", R"(["reject:99"])", 400, "rejectroutes: 99 does not exist"},
      {"s-erin", R"(["plugin:23","plugin:21"])", 400,
       "routing plugin 21 is marked as reject, cannot be used for request routing"},
      {"s-erin", R"(["asn:13"])", 403, "access denied to type asnroute with id 13 "},
      {"s-root", R"(["asn:13"])", 0, ""},
  };
  for (const Case& c : cases) {
    const std::string before = AllRows();
    nlohmann::json r = Post("apiHandler.CreateUpdateRoutingRule", c.uid,
                            RouteRuleBody("entries", fmt::format(R"("lookupOrder":{})", c.entries)));
    EXPECT_EQ(ReplyCode(r), c.status) << c.entries << r.dump();
    // The accepted case, root naming acme's ASN route 13, adds a rule, so the comparison of row
    // counts below holds for refusals only.
    if (c.status == 0) continue;
    // Compared as a prefix because the access denials go on after the id with text that is not
    // pinned down here.
    EXPECT_TRUE(Msg(r).starts_with(c.msg)) << c.entries << ": " << Msg(r);
    EXPECT_EQ(AllRows(), before) << c.entries;
  }

  // A missing tag route is refused after the check on an empty one: 403
  // without a right on tag routes.
  SetBobPerms(Rights({}, Without(TypesIn<ds::RoutingRules>(), "tagroute")));
  // This is the entry that gave erin 400 above. Bob has the rights for routing rules without the
  // one on tag routes, and gets the denial in place of the message that the route does not exist.
  nlohmann::json denied = Post("apiHandler.CreateUpdateRoutingRule", "s-bob", RouteRuleBody("t", R"("lookupOrder":["tags:9"])"));
  EXPECT_EQ(ReplyCode(denied), 403) << denied.dump();
}

// In both refused lists a valid id comes first and the missing one second, so the lookup must go
// through the whole list. The answer is 404 with the missing id, and neither the rule nor the link
// to the valid id may remain.
TEST_F(RouteAPITest, ExternalRoutesAndExcludeDomainsMustExist) {
  struct Case {
    std::string extra;
    int status;
    std::string msg;
  };
  const Case cases[] = {
      {R"("externalRoutes":[{"id":33},{"id":3}])", 404, "external route 3 does not exists"},
      {R"("excludeDomains":[{"id":44},{"id":4}])", 404, "domain not found 4: no rows in result set"},
      {R"("externalRoutes":[{"id":33}],"excludeDomains":[{"id":44}])", 0, ""},
  };
  for (const Case& c : cases) {
    const std::string before = AllRows();
    nlohmann::json r = Post("apiHandler.CreateUpdateRoutingRule", "s-root", RouteRuleBody("links", c.extra));
    EXPECT_EQ(ReplyCode(r), c.status) << c.extra << r.dump();
    if (c.status == 0) {
      // One rule, two links (external route 33 and domain 44) and one ownership row, so both kinds
      // of link were written along with the rule.
      EXPECT_EQ(RuleRows(r["RespData"]["id"].get<int64_t>()), "1/2/1");
      continue;
    }
    EXPECT_EQ(Msg(r), c.msg);
    EXPECT_EQ(AllRows(), before) << c.extra;
  }
}

// Calls the lookup directly, without a caller. ASN route 13 of acme is usable here, although the
// handler refuses it to erin with 403: ownership is not this function's concern, and whoever calls
// it has to check access.
TEST_F(RouteAPITest, DecisionForRoutingRuleByKind) {
  struct Case {
    RouteKind kind;
    int64_t id;
    // Whether an object comes back, even beside an error. A reject-marked route returns its record
    // together with the refusal, and a missing tag or reject route an empty record, which gives
    // the caller something to check rights on before it reports the error. Other missing kinds
    // return nothing.
    bool object;
    std::string err;  // empty: usable
  };
  const Case cases[] = {
      {RouteKind::Tags, 3, true, ""},
      {RouteKind::Tags, 9, true, "tagroutes: 9 does not exist (no rows in result set)"},
      {RouteKind::Reject, 4, true, ""},
      {RouteKind::Reject, 99, true, "rejectroutes: 99 does not exist"},
      {RouteKind::Plugin, 23, true, ""},
      {RouteKind::Plugin, 21, true, "routing plugin 21 is marked as reject, cannot be used for request routing"},
      {RouteKind::Plugin, 99, false, "routing plugin 99 does not exist"},
      {RouteKind::ASN, 13, true, ""},
      {RouteKind::ASN, 14, true, "asnroute 14 is marked as reject, cannot be used for request routing"},
      {RouteKind::CIDR, 99, false, "cidrroute: 99 does not exist"},
      {RouteKind::Geolocation, 99, false, "geolocationroute: 99 does not exist"},
      {RouteKind::RegExp, 99, false, "regexproute: 99 does not exist"},
      {RouteKind::History, 1, false, "invalid DecisionType(History)"},
      {RouteKind{14}, 1, false, "invalid DecisionType(unknown)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{}", ds::Type(c.kind), c.id));
    helpers::Res<dbl::Object> got = DecisionForRoutingRule(db(), c.id, c.kind);
    // The error text is empty on success, so this one comparison covers the usable and the refused
    // cases.
    EXPECT_EQ(got.err().text(), c.err);
    EXPECT_EQ(!got.partial().empty(), c.object);
  }
  // Of its own type: an empty record of the kind when missing.
  auto tag = DecisionForRoutingRule(db(), 9, RouteKind::Tags);
  // As<> gives null when the object is of another type, so this shows that the empty record is a
  // tag route. Its ID of 0 tells it apart from one that was read from the table.
  ASSERT_NE(tag.partial().As<ds::TagRoute>(), nullptr);
  EXPECT_EQ(tag.partial().As<ds::TagRoute>()->ID, 0);
  auto asn = DecisionForRoutingRule(db(), 13, RouteKind::ASN);
  ASSERT_NE(asn.partial().As<ds::ASNRoute>(), nullptr);
  EXPECT_EQ(asn.partial().As<ds::ASNRoute>()->Name, "acme-carrier");
}

// The types are given as the plain numbers stored in reject_routes.decision_type; the seeds use 9
// for a CIDR route. The rule here is the reverse of the one for routing rules: a reject route may
// only point at objects that are marked as reject.
TEST_F(RouteAPITest, DecisionForRejectByType) {
  struct Case {
    int64_t type, id;
    bool object;
    std::string err;
  };
  // Type 0 means no decision: id 77 is never looked up, and neither an object nor an error comes
  // back. An object that exists without the mark is returned with its error (8:3 and 7:23), while
  // a missing one returns the error alone. Plugin 24 exists, but its plugin_id 39 has no row, so
  // the bare read error comes through without an object.
  const Case cases[] = {
      {0, 77, false, ""},
      {2, 3, false, "invalid DecisionType(2)"},
      {5, 3, false, "invalid DecisionType(5)"},
      {11, 4, false, "invalid DecisionType(11)"},
      {8, 3, true, "asnRoute with ID 3 is not marked as a reject ASN"},
      {8, 12, false, "could not find ASN with ID 12, no rows in result set"},
      {8, 14, true, ""},
      {9, 17, true, ""},
      {9, 99, false, "could not find CIDR with ID 99, no rows in result set"},
      {10, 99, false, "could not find Geolocation with ID 99, no rows in result set"},
      {12, 99, false, "could not find RegExp with ID 99, no rows in result set"},
      {7, 23, true, "plugin with ID 23 is not marked as a reject plugin"},
      {7, 99, false, "could not find RoutingPlugin with ID 99, no rows in result set"},
      {7, 24, false, "no rows in result set"},  // its gRPC plugin is gone
      {7, 22, true, ""},
      {7, 21, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{}", c.type, c.id));
    auto got = api().DecisionForReject(ds::RejectRoute{.DecisionID = c.id, .DecisionType = RouteKind{c.type}});
    EXPECT_EQ(got.err().text(), c.err);
    EXPECT_EQ(!got.partial().empty(), c.object);
  }

  // Exactly "grpc" gets its endpoint: identity, URI and settings only.
  auto grpc = api().DecisionForReject(ds::RejectRoute{.DecisionID = 21, .DecisionType = RouteKind::Plugin});
  ASSERT_TRUE(grpc.ok()) << grpc.err().text();
  const ds::RoutingPlugin* plugin = grpc->As<ds::RoutingPlugin>();
  ASSERT_NE(plugin, nullptr);
  // The seeded timeouts are in nanoseconds: 1000000000 reads back as one second and 2000000000 as
  // two. Name stays unset although the seeded row is called "geo-endpoint", since the name is not
  // among the values handed over with the decision.
  ds::PluginGRPC want{.ID = 31,
                      .URI = "grpc://plugin.quellor.example:9000",
                      .MaxURILength = 2048,
                      .VerifyTLS = true,
                      .AllowedHeaders = std::vector<std::string>{"X-Quellor-Client"},
                      .ConnectTimeout = Duration{Duration::kSecond},
                      .RequestTimeout = Duration{2 * Duration::kSecond}};
  // The endpoint is held twice, once as the generic JSON value and once as the typed record, and
  // the two must agree.
  EXPECT_EQ(plugin->Plugin, *ds::MakeAny(want));
  EXPECT_EQ(plugin->PluginGRPC, want);
  auto upper = api().DecisionForReject(ds::RejectRoute{.DecisionID = 22, .DecisionType = RouteKind::Plugin});
  ASSERT_TRUE(upper.ok()) << upper.err().text();
  // Plugin 22 has the type "GRPC" in capitals. The decision still succeeds, but the comparison of
  // the type is case-sensitive, so no endpoint is attached.
  EXPECT_TRUE(upper->As<ds::RoutingPlugin>()->Plugin.is_null());
}

// The status depends on what is wrong: 400 for an empty name or an object without the reject mark,
// 404 for an unusable type or a missing object, 403 for an object of another organisation, and 500
// for an address that does not parse.
TEST_F(RouteAPITest, RejectRouteChecks) {
  struct Case {
    std::string uid;
    std::string extra;
    int status;
    std::string msg;
  };
  const Case cases[] = {
      {"s-erin", R"("name":"")", 400, "name cannot be empty"},
      {"s-erin", R"("name":"n","decisionType":0,"decisionID":77)", 0, ""},
      {"s-erin", R"("name":"n","decisionType":5,"decisionID":3)", 404, "invalid DecisionType(5)"},
      {"s-erin", R"("name":"n","decisionType":8,"decisionID":3)", 400,
       "asnRoute with ID 3 is not marked as a reject ASN"},
      {"s-erin", R"("name":"n","decisionType":8,"decisionID":12)", 404,
       "could not find ASN with ID 12, no rows in result set"},
      {"s-erin", R"("name":"n","decisionType":8,"decisionID":14)", 403, "access denied to type asnroute with id 14 "},
      {"s-root", R"("name":"n","decisionType":8,"decisionID":14)", 0, ""},
      {"s-erin", R"("name":"n","decisionType":9,"decisionID":7,"dnsRespIPv4s":["192.0.2.1","::1"])", 500,
       "::1 is not a valid IPv4 address"},
      {"s-erin", R"("name":"n","dnsRespIPv4s":["::ffff:192.0.2.1"])", 500,
       "::ffff:192.0.2.1 is not a valid IPv4 address"},
      {"s-erin", R"("name":"n","dnsRespIPv6s":["fe80::1%eth0","192.0.2.1"])", 500,
       "192.0.2.1 is not a valid IPv6 address"},
      {"s-erin", R"("name":"n","decisionType":9,"decisionID":7,"dnsRespIPv4s":["192.0.2.1"],"dnsRespIPv6s":["fe80::1%eth0"])",
       0, ""},
  };
  for (const Case& c : cases) {
    const std::string before = AllRows();
    // Unlike RouteRuleBody there are no default members: a case spells out the whole body, so
    // "name" has to be in `extra` to get past the first check.
    nlohmann::json r = Post("apiHandler.CreateUpdateRejectRoute", c.uid, "{" + c.extra + "}");
    EXPECT_EQ(ReplyCode(r), c.status) << c.extra << r.dump();
    if (c.status == 0) continue;
    EXPECT_TRUE(Msg(r).starts_with(c.msg)) << c.extra << ": " << Msg(r);
    EXPECT_EQ(AllRows(), before) << c.extra;
  }
}

TEST_F(RouteAPITest, TagRouteSubdecisions) {
  struct Case {
    std::string body;
    std::string msg;  // empty: stored with `stored`
    int stored;
  };
  // Subdecision 4 is accepted but stored as 1, while 0 and 2 are stored as sent. 3 and 5 are
  // refused under their names, 9 and -1 as Unknown. The first case pairs an empty name with the
  // refused value 3 and shows that the name is checked before the subdecision.
  const Case cases[] = {
      {R"({"name":"","subdecision":3})", "name cannot be empty", 0},
      {R"({"name":"t","subdecision":4})", "", 1},
      {R"({"name":"t","subdecision":0})", "", 0},
      {R"({"name":"t","subdecision":2})", "", 2},
      {R"({"name":"t","subdecision":3})", "(not Weight)", 0},
      {R"({"name":"t","subdecision":5})", "(not Score)", 0},
      {R"({"name":"t","subdecision":9})", "(not Unknown)", 0},
      {R"({"name":"t","subdecision":-1})", "(not Unknown)", 0},
  };
  const std::string refused = "tag routing only supports leastutilized, random and healthy as subdecision ";
  for (const Case& c : cases) {
    const std::string before = AllRows();
    nlohmann::json r = Post("apiHandler.CreateUpdateTagRoute", "s-erin", c.body);
    if (!c.msg.empty()) {
      EXPECT_EQ(ReplyCode(r), 400) << c.body << r.dump();
      // A message that starts with "(" is only the tail of the refusal and is joined to the common
      // phrase; "name cannot be empty" is compared as it stands.
      EXPECT_EQ(Msg(r), c.msg.starts_with("(") ? refused + c.msg : c.msg);
      EXPECT_EQ(AllRows(), before) << c.body;
      continue;
    }
    ASSERT_EQ(ReplyCode(r), 0) << c.body << r.dump();
    EXPECT_EQ(r["RespData"]["subdecision"], c.stored);
    EXPECT_EQ(Value(fmt::format("SELECT subdecision FROM tag_routes WHERE id = {}", r["RespData"]["id"].get<int64_t>())),
              std::to_string(c.stored));
  }

  // Another organisation's tag route is not there for the caller.
  SetBobPerms(Rights({}, TypesIn<ds::TagRoute>()));
  for (const char* handler : {"apiHandler.ReadTagRoute", "apiHandler.DeleteTagRoute"}) {
    nlohmann::json r = Call(handler, Envelope("s-bob", "DELETE", 3));
    EXPECT_EQ(ReplyCode(r), 404) << handler;
    EXPECT_EQ(Msg(r), "id 3 not found") << handler;
  }
  // The row was there all along, so the 404 hides it from the other organisation, and the delete
  // among the two calls did not touch it.
  EXPECT_EQ(Value("SELECT count(*) FROM tag_routes WHERE id = 3"), "1");

  // The repository's delete: id 0 sends nothing, a row already gone is no
  // error.
  counter().Reset();
  // The counter is reset just before this call and must still read 0 after it: the missing key is
  // noticed before a statement goes to the database, so an empty record cannot become a delete
  // without a proper id.
  EXPECT_TRUE(db().TagRoutes.Delete(ds::TagRoute{}).Is(dbl::ErrMissingPrimaryKey));
  EXPECT_EQ(counter().Count(), 0);
  EXPECT_FALSE(db().TagRoutes.Delete(ds::TagRoute{.ID = 5555}));
}

// The guards take no caller and look across organisations: reject route 9 and rule 6 belong to
// acme and are named all the same. Status 200 with an empty text means the object is free;
// otherwise the users are listed as "(id)name", joined by commas.
TEST_F(RouteAPITest, GuardsNameWhatRefersToTheObject) {
  struct Case {
    std::string name;
    std::function<CallStatus(dbl::DBL&)> guard;
    int status;
    std::string msg;
  };
  // A rule refers to a route by the text "kind:id" in its lookup order. Kind 99 has no name of its
  // own and is called "unknown", so with id 5 it matches the entry "unknown:5" of rule 16. CIDR
  // route 17 is in two reject routes but in no rule, so the two guards answer differently for the
  // same object.
  const std::vector<Case> cases = {
      {"cidr 17 in two reject routes", [](dbl::DBL& d) { return RouteInReject(d, 17, RouteKind::CIDR); }, 400,
       "CIDR with ID:17 is in use by the RejectRoute (4)a, (9)b"},
      {"asn 3 in none", [](dbl::DBL& d) { return RouteInReject(d, 3, RouteKind::ASN); }, 200, ""},
      {"reject 4 in rule 5", [](dbl::DBL& d) { return RouteInRoutingRules(d, 4, RouteKind::Reject); }, 400,
       "Reject with ID:4 is in use by the RoutingRule (5)edge"},
      {"tags 8 in acme's rule", [](dbl::DBL& d) { return RouteInRoutingRules(d, 8, RouteKind::Tags); }, 400,
       "Tags with ID:8 is in use by the RoutingRule (6)edge-acme"},
      {"cidr 17 in no rule", [](dbl::DBL& d) { return RouteInRoutingRules(d, 17, RouteKind::CIDR); }, 200, ""},
      {"kind 99", [](dbl::DBL& d) { return RouteInRoutingRules(d, 5, RouteKind{99}); }, 400,
       "unknown with ID:5 is in use by the RoutingRule (16)odd"},
  };
  for (const Case& c : cases) {
    CallStatus got = c.guard(db());
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.err.text(), c.msg) << c.name;
  }

  // A failing read is 500 with the database's error.
  auto hooked = std::make_shared<dbl::testing::HookedPool>(db().db);
  // One fragment for each guard: the decision type is read by RouteInReject, the lookup order by
  // RouteInRoutingRules. Statements without either fragment still reach the real database, which
  // lets the second DBL below start up normally.
  hooked->hook.fail = [](std::string_view sql) {
    return sql.find("reject_routes.decision_type") != std::string_view::npos ||
                   sql.find("ANY(routing_rules.lookup_order)") != std::string_view::npos
               ? helpers::Error::New("refused")
               : helpers::Error();
  };
  // A DBL of its own over the hooked pool, so the refusals stay out of db(), which the server and
  // the other tests keep using.
  dbl::DBL failing;
  ASSERT_FALSE(failing.InitFromDB(hooked, "guards-failing", false));
  CallStatus rejects = RouteInReject(failing, 17, RouteKind::CIDR);
  EXPECT_EQ(rejects.status, 500);
  EXPECT_EQ(rejects.err.text(), "db error while getting RejectRoutes, refused");
  CallStatus rules = RouteInRoutingRules(failing, 4, RouteKind::Reject);
  EXPECT_EQ(rules.status, 500);
  EXPECT_EQ(rules.err.text(), "db error while getting RoutingRules, refused");
}

TEST_F(RouteAPITest, DeletesRefusedWhileReferred) {
  struct Case {
    std::string handler;
    int64_t id;
    int status;
    std::string msg;
  };
  // The tag route handler puts "delete failed" before the guard's text and the reject route
  // handler passes it on unchanged. Rule 15 is held by group 90 and not by a lookup order, so its
  // message comes from a different check and names the rule itself.
  const Case cases[] = {
      {"apiHandler.DeleteRejectRoute", 4, 400, "Reject with ID:4 is in use by the RoutingRule (5)edge"},
      {"apiHandler.DeleteTagRoute", 3, 400, "delete failed Tags with ID:3 is in use by the RoutingRule (5)edge"},
      // Named by a rule of another organisation.
      {"apiHandler.DeleteTagRoute", 8, 400, "delete failed Tags with ID:8 is in use by the RoutingRule (6)edge-acme"},
      {"apiHandler.DeleteRoutingRule", 15, 400, "cannot remove routingrules edge-q(15) that is in use"},
  };
  for (const Case& c : cases) {
    const std::string before = AllRows();
    nlohmann::json r = Call(c.handler, Envelope("s-erin", "DELETE", c.id));
    EXPECT_EQ(ReplyCode(r), c.status) << c.handler << r.dump();
    EXPECT_EQ(Msg(r), c.msg);
    EXPECT_EQ(AllRows(), before) << c.handler;
  }
  // The refused deletes must not have asked for a routing update, as they changed nothing.
  EXPECT_EQ(DirtyAfter("apiHandler.DeleteTagRoute"), 0u);
  EXPECT_EQ(DirtyAfter("apiHandler.DeleteRoutingRule"), 0u);

  // A failing guard read ends the delete with 500.
  nlohmann::json failed = CallFailing("apiHandler.DeleteRejectRoute", Envelope("s-erin", "DELETE", 4),
                                      "ANY(routing_rules.lookup_order)", server_.get(), true);
  EXPECT_EQ(ReplyCode(failed), 500) << failed.dump();
  EXPECT_EQ(Msg(failed), "db error while getting RoutingRules, statement refused for the test");

  // Once the group drops the rule, it goes with its links and ownership.
  ASSERT_EQ(Value("UPDATE qtx_groups SET routing_rules_id = 0 WHERE id = 90; SELECT 'ok'"), "ok");
  // Detaching the group leaves the rule and its links alone. Without this check the zeros further
  // down could not be put down to the delete.
  EXPECT_EQ(RuleRows(15), "1/2/1");
  EXPECT_EQ(CallRaw("apiHandler.DeleteRoutingRule", Envelope("s-erin", "DELETE", 15, std::nullopt, {}, "rule-del")),
            kRouteEmptyReply);
  EXPECT_EQ(RuleRows(15), "0/0/0");
  EXPECT_EQ(AuditTexts("rule-del"), std::vector<std::string>{"delete routingrule edge-q(15)"});
  EXPECT_TRUE(MarkedDirty());
}

// Takes one record of each kind through create, update, a refused update and delete. The kinds
// share this path but differ in the wording of their audit texts, in the reply to a delete and in
// whether a delete marks the routing dirty.
TEST_F(RouteAPITest, RepliesAuditsAndDirtyMarksOfTheThreeKinds) {
  struct Case {
    std::string kind;  // handler suffix
    std::string resource;
    std::string body;
    std::string created, updated, deleted;  // audit texts, {} the id
    std::string_view deleteReply;
    // Deleting a reject route leaves no mark while deleting a rule or a tag route does; creating
    // and updating mark for all three kinds.
    bool dirtyOnDelete;
  };
  const Case cases[] = {
      {"RoutingRule", "routingrules", RouteRuleBody("life"), "create new routingrule life({})", "update routingrule life({})",
       "delete routingrule life({})", kRouteEmptyReply, true},
      {"RejectRoute", "rejectroute", R"({"name":"life","httpRespCode":451,"dnsRespCNAME":"x.quellor.example"})",
       "create new rejectroute life({})", "update rejectroute life({})", "delete rejectroute: life({})", kRouteEmptyReply,
       false},
      {"TagRoute", "tagroute", R"({"name":"life","subdecision":2})", "create new tag route ({})life", "update tag route ({})life",
       "delete tag route ({})life", kRouteTextReply, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string write = "apiHandler.CreateUpdate" + c.kind;
    const std::string remove = "apiHandler.Delete" + c.kind;
    // Cleared ahead of the step under test; a mark left by the step before would hide one that was
    // never set.
    server_->rh->routingDirty.store(0);
    // The kind is part of the trace, so AuditTexts returns exactly the one entry of this call and
    // none from the other two kinds.
    nlohmann::json created = Post(write, "s-erin", c.body, "life-create-" + c.kind);
    ASSERT_EQ(ReplyCode(created), 0) << created.dump();
    const int64_t id = created["RespData"]["id"];
    // The sequence was moved to 1000 by the seeds, so a greater id shows that the database
    // assigned it.
    EXPECT_GT(id, 1000);
    EXPECT_FALSE(created["RespData"]["createdAt"].is_null());
    EXPECT_FALSE(created["RespData"]["updatedAt"].is_null());
    // The pattern comes from the table at run time, so fmt needs fmt::runtime to accept it. For a
    // rule with id 1001 the text is "create new routingrule life(1001)".
    EXPECT_EQ(AuditTexts("life-create-" + c.kind), std::vector<std::string>{fmt::format(fmt::runtime(c.created), id)});
    EXPECT_TRUE(MarkedDirty());

    // An update names the record by the envelope.
    server_->rh->routingDirty.store(0);
    EXPECT_EQ(CallRaw(write, Envelope("s-erin", "PUT", id, c.body, {}, "life-update-" + c.kind)), kRouteTextReply);
    EXPECT_EQ(AuditTexts("life-update-" + c.kind), std::vector<std::string>{fmt::format(fmt::runtime(c.updated), id)});
    EXPECT_TRUE(MarkedDirty());

    // A failed call marks nothing.
    server_->rh->routingDirty.store(0);
    nlohmann::json refused = Call(write, Envelope("s-erin", "PUT", id, R"({"name":""})"));
    EXPECT_EQ(ReplyCode(refused), 400);
    EXPECT_EQ(DirtyAfter(remove), 0u);

    EXPECT_EQ(CallRaw(remove, Envelope("s-erin", "DELETE", id, std::nullopt, {}, "life-delete-" + c.kind)),
              c.deleteReply);
    EXPECT_EQ(AuditTexts("life-delete-" + c.kind), std::vector<std::string>{fmt::format(fmt::runtime(c.deleted), id)});
    // The mark was cleared before the refused update and that call left it at 0, so what is seen
    // here comes from the delete alone.
    if (c.dirtyOnDelete)
      EXPECT_TRUE(MarkedDirty());
    else
      EXPECT_EQ(DirtyAfter(remove), 0u);
    // The ownership row has to go with the record. Its type is spelled differently from the
    // handler suffix, for example "routingrules" for RoutingRule, hence the separate `resource`
    // field.
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM ownerships WHERE resource_type = '{}' AND resource_id = {}",
                                c.resource, id)),
              "0");
  }

  // An update without an id creates and answers with the empty text.
  EXPECT_EQ(CallRaw("apiHandler.CreateUpdateTagRoute", Envelope("s-erin", "PUT", 0, R"({"name":"fresh"})")),
            kRouteTextReply);
  // The reply carries no id, so the new row is looked up by its name.
  EXPECT_EQ(Value("SELECT count(*) FROM tag_routes WHERE name = 'fresh'"), "1");

  // Lists and reads keep to the organisation.
  nlohmann::json list = Call("apiHandler.AllTagRoutes", Envelope("s-erin"));
  ASSERT_EQ(ReplyCode(list), 0) << list.dump();
  std::vector<int64_t> ids;
  // The list may hold tag routes made by other tests besides the seeds. It is therefore searched
  // for id 3, and Count is compared with the length of the list and not with a fixed number.
  for (const nlohmann::json& t : list["RespData"]) ids.push_back(t["id"]);
  EXPECT_TRUE(std::find(ids.begin(), ids.end(), 3) != ids.end());
  EXPECT_EQ(list["Count"], ids.size());
  nlohmann::json read = Call("apiHandler.ReadRejectRoute", Envelope("s-erin", "GET", 4));
  EXPECT_EQ(read["RespData"]["name"], "a");
  // Reject route 9 belongs to acme. A read answers 404 as if it did not exist, whereas naming
  // another organisation's object inside a body answers 403.
  EXPECT_EQ(ReplyCode(Call("apiHandler.ReadRejectRoute", Envelope("s-erin", "GET", 9))), 404);
}

TEST_F(RouteAPITest, MalformedBodiesAreRefusedWithoutEchoingThem) {
  for (const char* handler :
       {"apiHandler.CreateUpdateRoutingRule", "apiHandler.CreateUpdateRejectRoute", "apiHandler.CreateUpdateTagRoute"}) {
    // One body that fails for all three handlers: the rule wants a list for lookupOrder, the
    // reject route a number for decisionType and the tag route a number for subdecision.
    nlohmann::json r = Post(handler, "s-erin", R"({"name":"secret-name-7","subdecision":"x","decisionType":"x",)"
                                              R"("lookupOrder":"secret-order"})");
    EXPECT_EQ(ReplyCode(r), 400) << handler;
    EXPECT_TRUE(Msg(r).starts_with("req not valid, ")) << Msg(r);
    // Both the name and the lookup order contain "secret", so a parse error that quoted either
    // value back to the caller would be found by this one search.
    EXPECT_EQ(Msg(r).find("secret"), std::string::npos) << Msg(r);
  }
  // A failing write is 500 with the phrase and the database's error.
  nlohmann::json failed = CallFailing("apiHandler.CreateUpdateTagRoute",
                                      Envelope("s-erin", "POST", 0, R"({"name":"doomed"})"), "INSERT INTO tag_routes",
                                      server_.get(), true);
  EXPECT_EQ(ReplyCode(failed), 500) << failed.dump();
  // The id in the message is 0 because the insert was refused before the database had given the
  // record one.
  EXPECT_EQ(Msg(failed), "db error while updating tagroute (0)doomed, statement refused for the test");
  EXPECT_EQ(Value("SELECT count(*) FROM tag_routes WHERE name = 'doomed'"), "0");
}

}  // namespace
}  // namespace tulmar::tulmar::testing
