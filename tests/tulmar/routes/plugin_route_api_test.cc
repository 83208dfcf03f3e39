// Routing plugins, gRPC plugins and external routes through the server's
// own dispatch rows on the real bus and PostgreSQL, played as the gateway:
// the checks in their order, the plugin a routing plugin names, the
// routers' health on gRPC plugins, the URL-template test run, the guards
// and in-use refusals, replies, audit texts and routing-dirty marks, and
// what a refusal leaves.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "route_suite.h"
#include "tags_fixture.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/routers/router.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

// On top of the tenancy: erin (11) of globex with rights on the three
// kinds. Of globex: gRPC plugins 3 "g" and 31 "geo-endpoint", 34
// "quiet"; routing plugins 1 "a" (on 3) and 4 "p4" (on 31, named by rule 2
// "r" and the decision of reject route 7 "x"); external route 9 "spill",
// listed by rules 5 "edge" and 8 "late", and 10 "free". Of acme: gRPC
// plugin 32 and routing plugin 2 "b" (on 3).
constexpr std::string_view kPluginRoutesSQL = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 21);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (130, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO plugin_grpcs (id, name, uri, max_uri_length, verify_tls, allowed_headers, connect_timeout,
  request_timeout, created_at, updated_at) VALUES
  (3, 'g', 'grpc://g.quellor.example:9000', 2000, false, NULL, 0, 0, NOW(), NOW()),
  (31, 'geo-endpoint', 'grpc://plugin.quellor.example:9000', 2048, true, '{X-Quellor-Client}', 1000000000,
   2000000000, NOW(), NOW()),
  (32, 'acme-endpoint', 'grpc://acme.quellor.example:9000', 2000, false, NULL, 0, 0, NOW(), NOW()),
  (34, 'quiet', 'grpc://quiet.quellor.example:9000', 2000, false, NULL, 0, 0, NOW(), NOW());
INSERT INTO routing_plugins (id, name, plugin_id, plugin_type, reject, created_at, updated_at) VALUES
  (1, 'a', 3, 'grpc', false, NOW(), NOW()), (2, 'b', 3, 'grpc', false, NOW(), NOW()),
  (4, 'p4', 31, 'grpc', false, NOW(), NOW());
INSERT INTO routing_rules (id, name, lookup_order, created_at, updated_at) VALUES
  (2, 'r', '{plugin:4}', NOW(), NOW()), (5, 'edge', '{geoip}', NOW(), NOW()), (8, 'late', '{geoip}', NOW(), NOW());
INSERT INTO reject_routes (id, name, decision_id, decision_type, created_at, updated_at) VALUES
  (7, 'x', 4, 7, NOW(), NOW());
INSERT INTO external_routes (id, health_check_method, health_check_path, health_check_status,
  health_check_window_size, health_check_threshold, health_check_start_healthy, health_check_interval,
  health_check_verify_tls, health_check_timeout, health_check_headers, weight, name, base_url, template, ipv4, ipv6,
  cname, created_at, updated_at) VALUES
  (9, 'GET', '/health', 200, 3, 2, true, 0, false, 0, NULL, 1, 'spill', 'https://spill.quellor.example', '', '', '',
   '', NOW(), NOW()),
  (10, 'GET', '/health', 200, 3, 2, true, 0, false, 0, NULL, 1, 'free', '', '', '', '', '', NOW(), NOW());
INSERT INTO routingrules_extroutes (routing_rules_id, external_route_id) VALUES (8, 9), (5, 9);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('plugingrpc', 3, 11, 5), ('plugingrpc', 31, 11, 5), ('plugingrpc', 32, 7, 3), ('plugingrpc', 34, 11, 5),
  ('routingplugin', 1, 11, 5), ('routingplugin', 2, 7, 3), ('routingplugin', 4, 11, 5),
  ('routingrules', 2, 11, 5), ('routingrules', 5, 11, 5), ('routingrules', 8, 11, 5), ('rejectroute', 7, 11, 5),
  ('externalroute', 9, 11, 5), ('externalroute', 10, 11, 5);
SELECT setval(pg_get_serial_sequence(t, 'id'), 1000) FROM unnest(ARRAY['plugin_grpcs', 'routing_plugins',
  'external_routes']) AS t;
)sql";

// The names drive two things: the suite setup serves one row for each name, and the dispatch test
// uses them to pick its rows. A handler left out here would be neither served to these tests nor
// looked for in the dispatch table.
const char* const kPluginHandlers[] = {
    "apiHandler.AllRoutingPlugins", "apiHandler.ReadRoutingPlugin", "apiHandler.CreateUpdateRoutingPlugin",
    "apiHandler.DeleteRoutingPlugin", "apiHandler.AllPluginGRPCs", "apiHandler.ReadPluginGRPC",
    "apiHandler.CreateUpdatePluginGRPC", "apiHandler.DeletePluginGRPC", "apiHandler.AllExternalRoutes",
    "apiHandler.ReadExternalRoute", "apiHandler.CreateUpdateExternalRoute", "apiHandler.DeleteExternalRoute"};

// An external route body that passes every check, with `extra` members.
std::string ExtRouteBody(std::string_view extra = "") {
  // Doubled braces come out as single ones, and the two placeholders before the closing brace take
  // a comma and the extra members. With "weight":0 the body ends in
  // "healthCheckWindowSize":1,"weight":0}; with nothing extra, no comma is written and the JSON
  // stays valid. Threshold 1 on window 1 is the smallest pair the checks accept, so a refusal can
  // be put down to the extra members.
  return fmt::format(R"({{"name":"out","healthCheckThreshold":1,"healthCheckWindowSize":1{}{}}})",
                     extra.empty() ? "" : ",", extra);
}

// Sets the router, the plugin and the connected flag; the other members keep their defaults.
ds::PluginGRPCHealth GRPCHealthOf(int64_t router, int64_t plugin, bool connected) {
  ds::PluginGRPCHealth h;
  h.RouterID = router;
  h.PluginGRPCID = plugin;
  h.Connected = connected;
  return h;
}

// The database rows and the server are set up once and shared by the tests, so whatever a test
// stores stays for the next one. Tests that compare counts or lists remove what they added; the
// gRPC and external route checks leave their stored rows, and the external route delete test
// removes route 9 for good. A new test should look rows up by ID or take its own snapshot first,
// not rely on table totals.
class PluginRouteAPITest : public RouteSuite {
 protected:
  // This static function hides the one of the base class, so the base setup runs only because it
  // is called first here. The order matters: rows, then rights, then the server with its routers,
  // then the served handlers. A failing step leaves its text in error_ and returns before the
  // server is built.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // The whole script goes through one query call. It ends by setting the three ID sequences to
    // 1000, so the IDs seeded by hand cannot collide with those of later creates, which start at
    // 1001.
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kPluginRoutesSQL)); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    // 21 is the role_id in erin's org_accounts row, so these rights reach the session s-erin that
    // the tests call with.
    if (auto err = GrantRights({21}, {TypesIn<ds::RoutingPlugin>(), TypesIn<ds::PluginGRPC>(),
                                      TypesIn<ds::ExternalRoute>()})) {
      error_ = err.text();
      return;
    }
    server_ = SuiteServer();
    // Two routers report gRPC plugin health: 61 on 31 and 3, 62 on 31.
    auto first = std::make_shared<Router>();
    // Router 61 reports plugin 31 as connected and plugin 3 as not. Plugin 34 is reported by
    // neither router, which gives the health test its empty case.
    first->grpcHealth = {GRPCHealthOf(61, 31, true), GRPCHealthOf(61, 3, false)};
    server_->rh->Put("61-edge", first);
    auto second = std::make_shared<Router>();
    second->grpcHealth = {GRPCHealthOf(62, 31, false)};
    server_->rh->Put("62-edge", second);
    UseServer(server_.get());
    // Runs after UseServer, once the server holds its routers.
    for (const char* name : kPluginHandlers) ServeRow(name);
  }

  // Calls as erin with record ID 0 in the envelope, which is how these tests ask for a create. A
  // test that reads the audit texts passes a trace of its own, so that its entries can be told
  // from those of other calls.
  static nlohmann::json Post(const std::string& handler, const std::string& body, std::string_view trace = "trace-1") {
    return Call(handler, Envelope("s-erin", "POST", 0, body, {}, trace));
  }

  // Every row of the three kinds' tables, their ownership and link rows.
  static std::string AllRows() {
    // Joins five counts and the routing plugins' names with their reject flags into one string,
    // for example ending in afalse,bfalse,p4false on the seeded rows. Equal strings before and
    // after a call show that nothing was added or removed and no routing plugin was renamed or
    // flipped. A changed column elsewhere, such as a URI or a weight, does not show. string_agg
    // over no rows is NULL and would make the whole string NULL, so the table must hold at least
    // one routing plugin.
    return Value(
        "SELECT (SELECT count(*) FROM routing_plugins) || '/' || (SELECT count(*) FROM plugin_grpcs) || '/' || "
        "(SELECT count(*) FROM external_routes) || '/' || (SELECT count(*) FROM ownerships) || '/' || "
        "(SELECT count(*) FROM routingrules_extroutes) || '/' || (SELECT string_agg(name || reject::text, ',' "
        "ORDER BY id) FROM routing_plugins)");
  }
};

// Three kinds with five subjects each make fifteen rows, but create and update share a handler, so
// only four handlers per kind are needed.
TEST_F(PluginRouteAPITest, TwelveHandlersOnFifteenDispatchRows) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  // Keyed by subject, not by handler: CreateUpdate sits on two subjects, and a map by handler
  // would keep just one of them.
  std::map<std::string, std::string> rows;
  for (const Binding& row : DispatchTable(gens, "h75"))
    for (const char* name : kPluginHandlers)
      if (row.handler == name) rows[row.subject] = name;
  std::map<std::string, std::string> want;
  // The scope is the subject's word for the kind. For routing plugins it is "plugin", while their
  // ownership rows use "routingplugin", so one cannot be derived from the other.
  for (auto [scope, kind, kinds] : {std::tuple{"plugin", "RoutingPlugin", "RoutingPlugins"},
                                    std::tuple{"plugingrpc", "PluginGRPC", "PluginGRPCs"},
                                    std::tuple{"externalroute", "ExternalRoute", "ExternalRoutes"}}) {
    want[fmt::format("v1.tulmar.{}.all", scope)] = fmt::format("apiHandler.All{}", kinds);
    want[fmt::format("v1.tulmar.{}.read", scope)] = fmt::format("apiHandler.Read{}", kind);
    want[fmt::format("v1.tulmar.{}.create", scope)] = fmt::format("apiHandler.CreateUpdate{}", kind);
    want[fmt::format("v1.tulmar.{}.update", scope)] = fmt::format("apiHandler.CreateUpdate{}", kind);
    want[fmt::format("v1.tulmar.{}.delete", scope)] = fmt::format("apiHandler.Delete{}", kind);
  }
  // Comparing whole maps also fails on a surplus subject that leads to one of the twelve handlers,
  // not just on a lost one.
  EXPECT_EQ(rows, want);
  Handlers handlers;
  api::RegisterAPIHandlers(handlers, api());
  // Looks at the opposite direction: a table row may name a handler that was never registered.
  // Names outside kPluginHandlers are passed over, so gaps among other kinds do not fail this
  // test.
  for (const Handlers::Missing& m : handlers.Unregistered(DispatchTable(gens, "h75")))
    for (const char* name : kPluginHandlers) EXPECT_NE(m.handler, name);
}

// Covers the link from a routing plugin to its gRPC plugin: checked when written, joined in when
// read, and an error for the whole reply when the linked record is gone.
TEST_F(PluginRouteAPITest, RoutingPluginsNameAGRPCPluginOfTheOrganisation) {
  struct Case {
    std::string body;
    std::string msg;  // empty: stored
  };
  // The first body is wrong in its name, plugin ID and type at once; getting the name's message
  // shows that the name is checked first. "GRPC" is refused because the type is matched by case.
  // Plugin 32 exists but belongs to acme, and gets the same wording as 99, which does not exist,
  // so the reply does not tell the two apart.
  const Case cases[] = {
      {R"({"name":"","pluginId":99,"pluginType":"http"})", "name cannot be empty"},
      {R"({"name":"n","pluginId":3,"pluginType":"GRPC"})", R"(plugin with id 3 of type "GRPC" does not exists.)"},
      {R"({"name":"n","pluginId":3,"pluginType":"http"})", R"(plugin with id 3 of type "http" does not exists.)"},
      {R"({"name":"n","pluginId":32,"pluginType":"grpc"})", R"(plugin with id 32 of type "grpc" does not exists.)"},
      {R"({"name":"n","pluginId":99,"pluginType":"grpc"})", R"(plugin with id 99 of type "grpc" does not exists.)"},
      {R"({"name":"n","pluginId":3,"pluginType":"grpc","reject":true})", ""},
  };
  for (const Case& c : cases) {
    const std::string before = AllRows();
    nlohmann::json r = Post("apiHandler.CreateUpdateRoutingPlugin", c.body);
    if (!c.msg.empty()) {
      EXPECT_EQ(ReplyCode(r), 400) << c.body << r.dump();
      EXPECT_EQ(Msg(r), c.msg) << c.body;
      EXPECT_EQ(AllRows(), before) << c.body;
      continue;
    }
    ASSERT_EQ(ReplyCode(r), 0) << c.body << r.dump();
    // The reply to a create is the stored row: no plugin.
    EXPECT_TRUE(r["RespData"]["plugin"].is_null()) << r.dump();
    EXPECT_EQ(r["RespData"]["reject"], true);
    const int64_t id = r["RespData"]["id"];
    nlohmann::json read = Call("apiHandler.ReadRoutingPlugin", Envelope("s-erin", "GET", id));
    ASSERT_EQ(ReplyCode(read), 0) << read.dump();
    EXPECT_EQ(read["RespData"]["plugin"]["id"], 3);
    EXPECT_EQ(read["RespData"]["plugin"]["name"], "g");
    // Router 61 does report on plugin 3, yet the list is empty here: health is filled in by the
    // gRPC plugin handlers, not for the plugin nested in a routing plugin.
    EXPECT_EQ(read["RespData"]["plugin"]["health"], nlohmann::json::array());
    // Without this cleanup the stored plugin would make the list below count 3 instead of 2. The
    // closing SELECT gives the multi-statement text a value to assert on.
    ASSERT_EQ(Value(fmt::format("DELETE FROM routing_plugins WHERE id = {0}; DELETE FROM ownerships WHERE "
                                "resource_type = 'routingplugin' AND resource_id = {0}; SELECT 'ok'",
                                id)),
              "ok");
  }

  // The list carries each plugin's gRPC record; one unreadable fails it all.
  nlohmann::json list = Call("apiHandler.AllRoutingPlugins", Envelope("s-erin"));
  ASSERT_EQ(ReplyCode(list), 0) << list.dump();
  // Plugins 1 and 4. Plugin 2 is left out because acme owns it, even though it runs on globex's
  // gRPC plugin 3.
  ASSERT_EQ(list["Count"], 2);
  for (const nlohmann::json& rp : list["RespData"]) {
    EXPECT_EQ(rp["plugin"]["id"], rp["pluginId"]) << rp.dump();
    EXPECT_EQ(rp["plugin"]["health"], nlohmann::json::array());
  }
  // Written straight to the tables, since a create would refuse gRPC plugin 39, which has no
  // record. The ownership row is needed too: without it the plugin would not be among erin's and
  // the list would never try to load 39.
  ASSERT_EQ(Value("INSERT INTO routing_plugins (id, name, plugin_id, plugin_type, reject, created_at, updated_at) "
                  "VALUES (6, 'lost', 39, 'grpc', false, NOW(), NOW()); INSERT INTO ownerships (resource_type, "
                  "resource_id, account_id, org_id) VALUES ('routingplugin', 6, 11, 5); SELECT 'ok'"),
            "ok");
  nlohmann::json lost = Call("apiHandler.AllRoutingPlugins", Envelope("s-erin"));
  EXPECT_EQ(ReplyCode(lost), 500) << lost.dump();
  EXPECT_EQ(Msg(lost), "failed to load plugin");
  nlohmann::json lostRead = Call("apiHandler.ReadRoutingPlugin", Envelope("s-erin", "GET", 6));
  EXPECT_EQ(ReplyCode(lostRead), 500) << lostRead.dump();
  EXPECT_EQ(Msg(lostRead), "failed to load plugin");
  // As long as row 6 exists, erin's list of routing plugins answers 500, so it must go before
  // another test reads that list.
  ASSERT_EQ(Value("DELETE FROM routing_plugins WHERE id = 6; DELETE FROM ownerships WHERE resource_type = "
                  "'routingplugin' AND resource_id = 6; SELECT 'ok'"),
            "ok");
}

// Pins which guard runs for which change. Moving the flag from false to true asks the routing
// rules, moving it from true to false asks the reject routes, and keeping it asks neither. A
// delete picks its guard by the stored flag.
TEST_F(PluginRouteAPITest, RejectFlagChangesAndDeletesRunOneGuard) {
  // Plugin 4 is named by rule 2 and decides reject route 7: any guard
  // that runs refuses.
  const std::string unmarked = R"({"name":"p4","pluginId":31,"pluginType":"grpc","reject":false})";
  const std::string marked = R"({"name":"p4","pluginId":31,"pluginType":"grpc","reject":true})";
  struct Case {
    std::string storedReject;  // set first
    std::string handler;
    std::string body;  // empty: a delete
    int status;
    std::string msg;
  };
  // Both guards would refuse plugin 4, so the message tells which one ran. Stored false with a
  // marked body names rule r, although reject route x points at the plugin as well. The texts are
  // compared exactly: after "delete failed" there is a comma for the reject route and none for the
  // rule.
  const Case cases[] = {
      {"false", "apiHandler.CreateUpdateRoutingPlugin", marked, 400,
       "update failed, Plugin with ID:4 is in use by the RoutingRule (2)r"},
      {"true", "apiHandler.CreateUpdateRoutingPlugin", unmarked, 400,
       "update failed, Plugin with ID:4 is in use by the RejectRoute (7)x"},
      {"false", "apiHandler.CreateUpdateRoutingPlugin", unmarked, 0, ""},
      {"true", "apiHandler.CreateUpdateRoutingPlugin", marked, 0, ""},
      {"true", "apiHandler.DeleteRoutingPlugin", "", 400, "delete failed, Plugin with ID:4 is in use by the RejectRoute (7)x"},
      {"false", "apiHandler.DeleteRoutingPlugin", "", 400, "delete failed Plugin with ID:4 is in use by the RoutingRule (2)r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storedReject + " " + c.body);
    // The flag is set by SQL because the handler could not do it: with plugin 4 in use on both
    // sides, either flip is refused.
    ASSERT_EQ(Value("UPDATE routing_plugins SET reject = " + c.storedReject + " WHERE id = 4; SELECT 'ok'"), "ok");
    const std::string before = AllRows();
    nlohmann::json r = c.body.empty() ? Call(c.handler, Envelope("s-erin", "DELETE", 4))
                                      : Call(c.handler, Envelope("s-erin", "PUT", 4, c.body));
    EXPECT_EQ(ReplyCode(r), c.status) << r.dump();
    EXPECT_EQ(Msg(r), c.msg);
    if (c.status != 0) EXPECT_EQ(AllRows(), before);
  }
  // A create reads neither guard, marked or not.
  for (const bool reject : {true, false}) {
    SCOPED_TRACE(reject);
    // Clears the statements recorded so far, so the texts read below belong to this create.
    counter().Reset();
    nlohmann::json r = Post("apiHandler.CreateUpdateRoutingPlugin",
                            fmt::format(R"({{"name":"fresh","pluginId":31,"pluginType":"grpc","reject":{}}})", reject));
    ASSERT_EQ(ReplyCode(r), 0) << r.dump();
    int inserts = 0;
    // The guards are recognised by a piece of their SQL, the rules' lookup order and the reject
    // routes' decision type. If either query is reworded, these pieces must follow, or the check
    // passes without looking at anything.
    for (const std::string& text : counter().Texts()) {
      EXPECT_EQ(text.find("ANY(routing_rules.lookup_order)"), std::string::npos) << text;
      EXPECT_EQ(text.find("reject_routes.decision_type"), std::string::npos) << text;
      inserts += text.find("INSERT INTO routing_plugins") != std::string::npos;
    }
    EXPECT_EQ(inserts, 1);  // the trace saw the call's statements
    ASSERT_EQ(Value(fmt::format("DELETE FROM routing_plugins WHERE id = {0}; DELETE FROM ownerships WHERE "
                                "resource_type = 'routingplugin' AND resource_id = {0}; SELECT 'ok'",
                                r["RespData"]["id"].get<int64_t>())),
              "ok");
  }
  // A guard whose read fails: 500 with the guard's text.
  ASSERT_EQ(Value("UPDATE routing_plugins SET reject = false WHERE id = 4; SELECT 'ok'"), "ok");
  nlohmann::json failed = CallFailing("apiHandler.DeleteRoutingPlugin", Envelope("s-erin", "DELETE", 4),
                                      "ANY(routing_rules.lookup_order)", server_.get(), true);
  EXPECT_EQ(ReplyCode(failed), 500) << failed.dump();
  EXPECT_EQ(Msg(failed), "delete failed db error while getting RoutingRules, statement refused for the test");
}

// Plugins stored by the first loop are left in place; the health part looks its plugins up by ID,
// so the extra rows do not disturb it.
TEST_F(PluginRouteAPITest, GRPCPluginsCheckedAndShownWithTheirRoutersHealth) {
  struct Case {
    std::string extra;
    std::string msg;  // empty: stored
    // The length expected in the reply and in the table; not looked at for refused bodies.
    int64_t maxURILength;
  };
  // Zero and negative lengths both become 2000, while 4096 is kept as sent. Timeouts of "0s" are
  // valid and only negative ones are refused. The body with both negative gets the request
  // timeout's message, so that one is checked before the connect timeout.
  const Case cases[] = {
      {R"("maxURILength":0)", "", 2000},
      {R"("maxURILength":-5)", "", 2000},
      {R"("maxURILength":4096,"requestTimeout":"0s","connectTimeout":"0s")", "", 4096},
      {R"("requestTimeout":"-1s","connectTimeout":"-2s")", "requestTimeout cannot be negative", 0},
      {R"("connectTimeout":"-1ms")", "connectTimeout cannot be negative", 0},
  };
  for (const Case& c : cases) {
    const std::string before = AllRows();
    nlohmann::json r = Post("apiHandler.CreateUpdatePluginGRPC",
                            fmt::format(R"({{"name":"ep","uri":"grpc://ep.quellor.example:9000",{}}})", c.extra));
    if (!c.msg.empty()) {
      EXPECT_EQ(ReplyCode(r), 400) << c.extra << r.dump();
      EXPECT_EQ(Msg(r), c.msg);
      EXPECT_EQ(AllRows(), before) << c.extra;
      continue;
    }
    ASSERT_EQ(ReplyCode(r), 0) << c.extra << r.dump();
    EXPECT_EQ(r["RespData"]["maxURILength"], c.maxURILength);
    // A plugin no router has reported on shows an empty array, not null.
    EXPECT_EQ(r["RespData"]["health"], nlohmann::json::array());
    // Reads the column itself, to show that the default of 2000 is stored and not merely filled in
    // for the reply.
    EXPECT_EQ(Value(fmt::format("SELECT max_uri_length FROM plugin_grpcs WHERE id = {}", r["RespData"]["id"].get<int64_t>())),
              std::to_string(c.maxURILength));
  }

  // Health by plugin, each entry with its router, in the order reported.
  std::map<int64_t, nlohmann::json> byID;
  nlohmann::json all = Call("apiHandler.AllPluginGRPCs", Envelope("s-erin"));
  ASSERT_EQ(ReplyCode(all), 0) << all.dump();
  for (const nlohmann::json& g : all["RespData"]) byID[g["id"]] = g["health"];
  // Asked with count, because operator[] would insert an empty entry for 32.
  ASSERT_EQ(byID.count(32), 0u);  // acme's
  ASSERT_EQ(byID[31].size(), 2u) << byID[31].dump();
  std::map<int64_t, bool> routers;
  for (const nlohmann::json& h : byID[31]) {
    EXPECT_EQ(h["pluginGRPCId"], 31);
    // The default reads a reply without the member as not connected, so router 62 gives false
    // whether the member is written or left out.
    routers[h["routerId"]] = h.value("connected", false);
  }
  EXPECT_EQ(routers, (std::map<int64_t, bool>{{61, true}, {62, false}}));
  ASSERT_EQ(byID[3].size(), 1u);
  EXPECT_EQ(byID[3][0]["routerId"], 61);
  EXPECT_EQ(byID[34], nlohmann::json::array());
  nlohmann::json read = Call("apiHandler.ReadPluginGRPC", Envelope("s-erin", "GET", 3));
  ASSERT_EQ(ReplyCode(read), 0) << read.dump();
  // The single read must give the same health as the list, with the one entry from router 61.
  EXPECT_EQ(read["RespData"]["health"], byID[3]);
  nlohmann::json quiet = Call("apiHandler.ReadPluginGRPC", Envelope("s-erin", "GET", 34));
  EXPECT_EQ(quiet["RespData"]["health"], nlohmann::json::array());

  // Deletes: refused while routing plugins of any organisation use it.
  const std::string before = AllRows();
  // Plugin 3 carries a(1) of globex and b(2) of acme. Both are named in the refusal, so the guard
  // looks beyond the caller's organisation; limited to globex, a delete could strand the other
  // organisation's plugin.
  nlohmann::json used = Call("apiHandler.DeletePluginGRPC", Envelope("s-erin", "DELETE", 3));
  EXPECT_EQ(ReplyCode(used), 400) << used.dump();
  EXPECT_EQ(Msg(used), "cannot remove GRPCs g(3) that is in use by RoutingPlugin a(1), b(2)");
  // The matched piece of SQL belongs to the query for routing plugins using this one. When that
  // query fails the answer is a 500 and the plugin stays: use that cannot be determined is not
  // taken as no use.
  nlohmann::json failed = CallFailing("apiHandler.DeletePluginGRPC", Envelope("s-erin", "DELETE", 3),
                                      "routing_plugins.plugin_type = ", server_.get(), true);
  EXPECT_EQ(ReplyCode(failed), 500) << failed.dump();
  EXPECT_EQ(Msg(failed), "db error while getting routing plugins, statement refused for the test");
  EXPECT_EQ(AllRows(), before);
}

// Most refused bodies carry more than one fault or sit right at a limit, so the message shows
// which check comes first.
TEST_F(PluginRouteAPITest, ExternalRouteChecksInTheirOrder) {
  struct Case {
    std::string body;
    std::string msg;  // empty: stored
  };
  const Case cases[] = {
      {R"({"name":"","healthCheckThreshold":0,"healthCheckWindowSize":5})", "threshold must be larger than 0"},
      {R"({"name":"o","healthCheckThreshold":0,"healthCheckWindowSize":0})", "threshold must be larger than 0"},
      {R"({"name":"o","healthCheckThreshold":1,"healthCheckWindowSize":0})", "window size must be larger than 0"},
      {R"({"name":"o","healthCheckThreshold":3,"healthCheckWindowSize":2})",
       "threshold must be lower or equal to WindowSize"},
      {R"({"name":"","healthCheckThreshold":2,"healthCheckWindowSize":2,"weight":-1})", "name cannot be empty"},
      {ExtRouteBody(R"("weight":0)"), ""},
      {ExtRouteBody(R"("weight":-1,"ipv4":"::1")"), "weight must be a positive value"},
      {ExtRouteBody(R"("ipv4":"::1")"), "invalid IPv4 address"},
      {ExtRouteBody(R"("ipv4":"edge.example","ipv6":"192.0.2.1")"), "invalid IPv4 address"},
      {ExtRouteBody(R"("ipv4":"192.0.2.1","ipv6":"192.0.2.1")"), "invalid IPv6 address"},
      {ExtRouteBody(R"("ipv6":"fe80::1%eth0")"), "invalid IPv6 address"},
      {ExtRouteBody(R"("ipv6":"edge.example")"), "invalid IPv6 address"},
      {ExtRouteBody(R"("ipv4":"192.0.2.1","ipv6":"2001:db8::1")"), ""},
      {ExtRouteBody(R"("template":"{{.Path","cname":"192.0.2.1")"), "base url must be specified if template is specified"},
      {ExtRouteBody(R"("cname":"192.0.2.1")"), "CNAME cannot be an IP address"},
      {ExtRouteBody(R"("cname":"2001:db8::1")"), "CNAME cannot be an IP address"},
      {ExtRouteBody(R"("cname":"edge.example")"), ""},
  };
  for (const Case& c : cases) {
    const std::string before = AllRows();
    nlohmann::json r = Post("apiHandler.CreateUpdateExternalRoute", c.body);
    if (!c.msg.empty()) {
      EXPECT_EQ(ReplyCode(r), 400) << c.body << r.dump();
      EXPECT_EQ(Msg(r), c.msg) << c.body;
      EXPECT_EQ(AllRows(), before) << c.body;
      continue;
    }
    ASSERT_EQ(ReplyCode(r), 0) << c.body << r.dump();
    // Compares the stored columns with the reply. The defaults stand in for members the reply
    // leaves out, so a row with weight 0 and no addresses reads 0/// on both sides.
    EXPECT_EQ(Value(fmt::format("SELECT weight || '/' || ipv4 || '/' || ipv6 || '/' || cname FROM external_routes "
                                "WHERE id = {}",
                                r["RespData"]["id"].get<int64_t>())),
              fmt::format("{}/{}/{}/{}", r["RespData"].value("weight", 0), r["RespData"].value("ipv4", ""),
                          r["RespData"].value("ipv6", ""), r["RespData"].value("cname", "")));
  }
}

// A template can fail at three stages, each with its own prefix: parsing, execution on the sample
// data, and the check that the output is a URL.
TEST_F(PluginRouteAPITest, URLTemplatesAreTestRunOnSampleData) {
  struct Case {
    std::string tmpl;
    std::string msg;  // prefix; empty: accepted
  };
  // {{.Host}} parses and runs but its output is no URL, and a lone comment yields an empty string,
  // which is none either. {{.Nope}} and the undefined template "T" parse and fail when run. The
  // comma after "not a valid template" keeps that prefix from matching the URL message. The %g of
  // 7. prints 7: accepted behind the base URL and /v, refused on its own.
  const Case cases[] = {
      {"{{.Path}}", ""},
      {"{{.BaseURL}}{{.Path}}", ""},
      {"{{printf \"%s%s\" .BaseURL .Path}}", ""},
      {"{{.BaseURL}}/go?h={{.Host}}", ""},
      // printf's %g without a precision once ended the handler without a reply.
      {"{{.BaseURL}}/v{{printf \"%g\" 7.}}", ""},
      {"{{printf \"%g\" 7.}}", "not a valid template URL, "},
      {"{{.Host}}", "not a valid template URL, "},
      {"{{/* c */}}", "not a valid template URL, "},
      {"{{.Path", "could not parse template, template: template:1: unclosed action"},
      {"{{end}}", "could not parse template, "},
      {"{{define \"a\"}}{{end}}{{.Path}}", "could not parse template with definition scope, "},
      {"{{.Nope}}", "not a valid template, "},
      {"{{template \"T\" .}}", "not a valid template, "},
      {"{{.BaseURL}}\n", "not a valid template URL, invalid control character in URL"},
  };
  for (const Case& c : cases) {
    const std::string before = AllRows();
    // Turned into a JSON string so that dump escapes the quotes and the newline some templates
    // hold. The template's own braces survive both format calls because it is passed as an
    // argument and never as the format text.
    nlohmann::json tmpl = c.tmpl;
    nlohmann::json r = Post("apiHandler.CreateUpdateExternalRoute",
                            ExtRouteBody(fmt::format(R"("baseURL":"https://spill.quellor.example","template":{})", tmpl.dump())));
    if (c.msg.empty()) {
      ASSERT_EQ(ReplyCode(r), 0) << c.tmpl << r.dump();
      EXPECT_EQ(r["RespData"]["template"], c.tmpl);
      continue;
    }
    EXPECT_EQ(ReplyCode(r), 400) << c.tmpl << r.dump();
    EXPECT_TRUE(Msg(r).starts_with(c.msg)) << c.tmpl << ": " << Msg(r);
    EXPECT_EQ(AllRows(), before) << c.tmpl;
  }
  // Without a base URL the template is not even parsed.
  nlohmann::json bare = Post("apiHandler.CreateUpdateExternalRoute", ExtRouteBody(R"("template":"{{.Path")"));
  EXPECT_EQ(Msg(bare), "base url must be specified if template is specified");
}

// Works on route 9 in a fixed order, refused, failing, then deleted, because the last step removes
// the link rows the first two need.
TEST_F(PluginRouteAPITest, ExternalRouteDeletesWaitForTheRulesToDropIt) {
  const std::string before = AllRows();
  nlohmann::json used = Call("apiHandler.DeleteExternalRoute", Envelope("s-erin", "DELETE", 9));
  EXPECT_EQ(ReplyCode(used), 400) << used.dump();
  // Rules 5 and 8 both list the route, but the refusal names a single one: edge(5), although the
  // link of rule 8 was inserted first.
  EXPECT_EQ(Msg(used), "cannot remove externalroute with ID: 9 that is in use by the Routing Rule edge(5)");
  EXPECT_EQ(AllRows(), before);
  // Here the database error's text is passed on as it is, without the leading words that the gRPC
  // plugin guard adds.
  nlohmann::json failed = CallFailing("apiHandler.DeleteExternalRoute", Envelope("s-erin", "DELETE", 9),
                                      "FROM routingrules_extroutes l", server_.get(), true);
  EXPECT_EQ(ReplyCode(failed), 500) << failed.dump();
  EXPECT_EQ(Msg(failed), "statement refused for the test");
  EXPECT_EQ(AllRows(), before);

  // Drops both links at once; with either one left the delete would still be refused.
  ASSERT_EQ(Value("DELETE FROM routingrules_extroutes WHERE external_route_id = 9; SELECT 'ok'"), "ok");
  EXPECT_EQ(CallRaw("apiHandler.DeleteExternalRoute", Envelope("s-erin", "DELETE", 9, std::nullopt, {}, "ext-del")),
            kRouteEmptyReply);
  // The audit text still holds the route's name, although its row is gone by the time the text is
  // read.
  EXPECT_EQ(AuditTexts("ext-del"), std::vector<std::string>{"delete externalroute spill(9)"});
  EXPECT_EQ(Value("SELECT (SELECT count(*) FROM external_routes WHERE id = 9) || '/' || (SELECT count(*) FROM "
                  "routingrules_extroutes WHERE external_route_id = 9) || '/' || (SELECT count(*) FROM ownerships "
                  "WHERE resource_type = 'externalroute' AND resource_id = 9)"),
            "0/0/0");
  EXPECT_EQ(DirtyAfter("apiHandler.DeleteExternalRoute"), 0u);
}

// Takes one record of each kind through create, update, a refused update and delete. The seeded
// rows must come out unchanged.
TEST_F(PluginRouteAPITest, RepliesAuditsAndDirtyMarksOfTheThreeKinds) {
  struct Case {
    std::string kind;  // handler suffix
    std::string resource, table;
    std::string body;
    std::string noun;  // of the audit texts
  };
  // The IDs in the bodies, 1, 3 and 10, belong to seeded records that erin's organisation owns. If
  // a handler went by the body's ID, the write would land on a real record and rename it to
  // "life", which the comparison of names at the end would catch.
  const Case cases[] = {
      {"RoutingPlugin", "routingplugin", "routing_plugins",
       R"({"id":1,"name":"life","pluginId":31,"pluginType":"grpc"})", "plugin"},
      {"PluginGRPC", "plugingrpc", "plugin_grpcs", R"({"id":3,"name":"life","uri":"grpc://life.quellor.example:9000"})",
       "grpc"},
      {"ExternalRoute", "externalroute", "external_routes", ExtRouteBody(R"("id":10,"name":"life","weight":3)"),
       "externalroute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string write = "apiHandler.CreateUpdate" + c.kind;
    const std::string remove = "apiHandler.Delete" + c.kind;
    const std::string names = fmt::format("SELECT string_agg(name, ',' ORDER BY id) FROM {}", c.table);
    // Taken before the create, so it includes whatever rows earlier tests left behind.
    const std::string others = Value(names);
    // The body's id names no record: a create makes a new one.
    server_->rh->routingDirty.store(0);
    // The trace names the step and the kind, so AuditTexts finds exactly one entry for it.
    nlohmann::json created = Post(write, c.body, "life-create-" + c.kind);
    ASSERT_EQ(ReplyCode(created), 0) << created.dump();
    const int64_t id = created["RespData"]["id"];
    // The sequences were set to 1000, so the first generated ID is 1001. An ID of 1000 or less
    // would mean the body's ID had been used.
    EXPECT_GT(id, 1000);
    EXPECT_FALSE(created["RespData"]["createdAt"].is_null());
    EXPECT_EQ(AuditTexts("life-create-" + c.kind),
              std::vector<std::string>{fmt::format("create new {} life({})", c.noun, id)});
    EXPECT_TRUE(MarkedDirty());

    // An update writes the record of the envelope, whatever the body's id.
    server_->rh->routingDirty.store(0);
    // The envelope carries the new ID while the body still says 1, 3 or 10. The audit text with
    // the new ID, together with the names compared at the end, shows which record was written.
    EXPECT_EQ(CallRaw(write, Envelope("s-erin", "PUT", id, c.body, {}, "life-update-" + c.kind)), kRouteTextReply);
    EXPECT_EQ(AuditTexts("life-update-" + c.kind),
              std::vector<std::string>{fmt::format("update {} life({})", c.noun, id)});
    EXPECT_TRUE(MarkedDirty());

    // A refused call marks nothing.
    server_->rh->routingDirty.store(0);
    // One body serves the three kinds because just the status is compared, whichever check refuses
    // it first.
    EXPECT_EQ(ReplyCode(Call(write, Envelope("s-erin", "PUT", id, R"({"name":""})"))), 400);
    EXPECT_EQ(DirtyAfter(remove), 0u);

    EXPECT_EQ(CallRaw(remove, Envelope("s-erin", "DELETE", id, std::nullopt, {}, "life-delete-" + c.kind)), kRouteEmptyReply);
    EXPECT_EQ(AuditTexts("life-delete-" + c.kind),
              std::vector<std::string>{fmt::format("delete {} life({})", c.noun, id)});
    // Unlike the create and the update above, a delete is expected to leave no mark.
    EXPECT_EQ(DirtyAfter(remove), 0u);
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM ownerships WHERE resource_type = '{}' AND resource_id = {}",
                                c.resource, id)),
              "0");
    // Shows both that the new record is gone and that no other record took the name "life".
    EXPECT_EQ(Value(names), others);
  }
}

}  // namespace
}  // namespace tulmar::tulmar::testing
