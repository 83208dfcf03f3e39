// The per-component configuration API through the server's own dispatch
// rows on the real bus and PostgreSQL, and the fan-out of configuration
// changes: the test plays the gateway and the agents and routers, which
// answer their configure subjects as each case says (or not at all).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "args/args.h"
#include "configure_watch.h"
#include "ds/tenancy.h"
#include "log/log.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/config/configuration.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;
using nlohmann::json;

// On top of the tenancy: acme's private token 70; agents 10 "edge-a"
// (tag fa), 14 "edge-c" (tag fc), 15 "edge-n" (no tag) on token 70, 12
// "edge-g" on globex's token 41; routers 61 "r-acme" and 62 "r-down"
// (Down) on token 70; tags 81 fa, 82 fb, 83 fc of acme; certificate 520.
constexpr std::string_view kConfigSQL = R"sql(
INSERT INTO private_tokens (id, name, token) VALUES (70, 'acme-t70', 'pt-secret-70');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('privatetoken', 70, 7, 3), ('agent', 14, 7, 3), ('agent', 15, 7, 3), ('router', 62, 7, 3);
INSERT INTO agents (id, name, private_token_id, state, config_sha) VALUES
  (10, 'edge-a', 70, 1, ''), (12, 'edge-g', 41, 1, ''), (14, 'edge-c', 70, 1, ''), (15, 'edge-n', 70, 1, '');
INSERT INTO routers (id, name, private_token_id, state) VALUES (61, 'r-acme', 70, 1), (62, 'r-down', 70, 3);
INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES
  (81, 'fa', false, 3, NOW(), NOW()), (82, 'fb', false, 3, NOW(), NOW()), (83, 'fc', false, 3, NOW(), NOW());
INSERT INTO agent_tags (agent_id, tag_id) VALUES (10, 81), (14, 83);
INSERT INTO certificates_tls (id, name, sha, location_type) VALUES (520, 'ui-cert', 'sha-520', 1);
INSERT INTO certificates_location_db VALUES (520, 'pem-520', 'key-520', true);
)sql";

// The configuration rows, put back before every test.
constexpr std::string_view kConfigRowsSQL = R"sql(
TRUNCATE configs;
INSERT INTO configs (id, type, name, flag, has_override, override, value, fallback_value, set_from, created_at,
                     updated_at) VALUES
  (10, 'agent', 'edge-a', 'max-backups', false, '', '20', '', 'default', NOW(), NOW()),
  (10, 'agent', 'edge-a', 'latitude', false, '', '0', '', 'default', NOW(), NOW()),
  (10, 'agent', 'edge-a', 'hb-rate', false, '', '3s', '', 'default', NOW(), NOW()),
  (10, 'agent', 'edge-a', 'stats-interval', false, '', '1m0s', '', 'default', NOW(), NOW()),
  (10, 'agent', 'edge-a', 'quellor-invalidation-tls', false, '', 'false', '', 'default', NOW(), NOW()),
  (10, 'agent', 'edge-a', 'util-nics', false, '', 'eth0', 'eth1', 'file', NOW(), NOW()),
  (10, 'agent', 'edge-a', 'nats-server', false, '', 'nats://edge:s3cret@bus.quellor.test:4222', '', 'file',
   NOW(), NOW()),
  (10, 'agent', 'edge-a', 'nats-token', false, '', '', '', 'default', NOW(), NOW()),
  (10, 'agent', 'edge-a', 'private-token', true, 'pt-new-text', 'pt-old-text', 'pt-set-text', 'override', NOW(),
   NOW()),
  (10, 'probe', 'edge-a', 'hb-rate', false, '', '9s', '', 'file', NOW(), NOW()),
  (12, 'agent', 'edge-g', 'max-backups', false, '', '20', '', 'default', NOW(), NOW()),
  (61, 'router', 'r-acme', 'hb-rate', false, '', '3s', '', 'default', NOW(), NOW()),
  (0, 'ui-server', '', 'compress', false, '', 'true', '', 'default', NOW(), NOW()),
  (0, 'ui-server', '', 'certificates', false, '', '', '', 'default', NOW(), NOW());
UPDATE agents SET config_sha = '';
SELECT 'ok';
)sql";

const std::vector<std::string> kConfigHandlers = {"apiHandler.AllConfigs", "apiHandler.CreateUpdateConfig",
                                                  "apiHandler.DeleteConfig"};

class ConfigAPITest : public ConfigurationSuite {
 protected:
  static void SetUpTestSuite() { SetUpConfigurationSuite(std::string(kConfigSQL), kConfigHandlers); }
  void SetUp() override {
    ConfigurationSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Value(std::string(kConfigRowsSQL)), "ok");
    SetBobPerms(Rights({}, BobTypes()));
  }

  static std::vector<std::string> BobTypes() {
    std::vector<std::string> all = TypesIn<ds::Agent>();
    for (const auto& list : {TypesIn<ds::Router>(), TypesIn<ds::Config>()}) all.insert(all.end(), list.begin(), list.end());
    return all;
  }

  static json Write(const std::string& handler, std::string_view uid, const json& body, std::string_view trace) {
    return Call(handler, Envelope(uid, "POST", 0, body.dump(), {}, trace));
  }
  static json Update(std::string_view uid, const json& body, std::string_view trace) {
    return Write("apiHandler.CreateUpdateConfig", uid, body, trace);
  }
  static json List(std::string_view uid, std::map<std::string, std::string> query, std::string_view trace) {
    return Call("apiHandler.AllConfigs", Envelope(uid, "GET", 0, std::nullopt, std::move(query), trace));
  }
  // "has_override|override|set_from" of one row.
  static std::string Row(int64_t id, const std::string& type, const std::string& flag) {
    return Value(fmt::format(
        "SELECT has_override || '|' || override || '|' || set_from FROM configs WHERE id = {} AND type = '{}' "
        "AND flag = '{}'",
        id, type, flag));
  }
  static std::string AllRows() {
    return Value(
        "SELECT string_agg(id || type || flag || has_override || override || set_from, ',' ORDER BY id, type, flag) "
        "FROM configs");
  }
  static ds::Session SessionOf(const std::string& uid) { return Session(uid); }
};

TEST_F(ConfigAPITest, DispatchRows) {
  EXPECT_EQ(RegisteredRows(kConfigHandlers), (std::map<std::string, std::string>{
                                                 {"v1.tulmar.config.all", "apiHandler.AllConfigs"},
                                                 {"v1.tulmar.config.update", "apiHandler.CreateUpdateConfig"},
                                                 {"v1.tulmar.config.delete", "apiHandler.DeleteConfig"},
                                             }));
}

TEST_F(ConfigAPITest, UpdatePutsTheOverrideAuditsAndPushesOnce) {
  json got = Update("s-root", json::parse(R"([{"id":12,"type":"agent","flag":"max-backups","override":"30"}])"),
                    "trace-cfg-upd");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_FALSE(got.contains("Count") && !got["Count"].is_null()) << got.dump();
  EXPECT_EQ(Row(12, "agent", "max-backups"), "true|30|override");
  EXPECT_EQ(AuditTexts("trace-cfg-upd"), std::vector<std::string>{"update config max-backups: \"\" -> \"30\""});
  EXPECT_EQ(Value("SELECT key_type || ':' || key_id FROM log_entries WHERE trace_id = 'trace-cfg-upd'"), "agent:12");
  ASSERT_TRUE(WaitDirty());
  EXPECT_EQ(watch_.Counts(), (std::map<std::string, int>{{agentSubject(41, "edge-g"), 1}}));

  // An empty override on a text option: stored as such, the audit shows the
  // fallback value the body carries.
  got = Update("s-bob",
               json::parse(R"([{"id":10,"type":"agent","flag":"util-nics","override":"","value":"eth0",
                                "fallbackValue":"eth1"}])"),
               "trace-cfg-empty");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(Row(10, "agent", "util-nics"), "true||override");
  EXPECT_EQ(AuditTexts("trace-cfg-empty"), std::vector<std::string>{"update config util-nics: \"eth0\" -> \"eth1\""});
  ASSERT_TRUE(WaitDirty());

  // UI-server rows: stored, no audit entry, no push.
  watch_.Reset();
  server_->rh->routingDirty.store(0);
  got = Update("s-root",
               json::parse(R"([{"id":0,"type":"ui-server","flag":"compress","override":"false"},
                               {"id":0,"type":"ui-server","flag":"certificates","override":"520"}])"),
               "trace-cfg-ui");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(Row(0, "ui-server", "compress"), "true|false|override");
  EXPECT_EQ(Row(0, "ui-server", "certificates"), "true|520|override");
  EXPECT_EQ(SuccessAudits("trace-cfg-ui"), 0);
  // One broadcast for the two rows, no push.
  EXPECT_EQ(watch_.WaitFor(configureWatch::kUIConfigure, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(watch_.Counts(), (std::map<std::string, int>{{configureWatch::kUIConfigure, 1}}));
  EXPECT_EQ(server_->rh->routingDirty.load(), 0u);
}

TEST_F(ConfigAPITest, RowChecksRefuseTheWholeCall) {
  const std::string okRow = R"({"id":10,"type":"agent","flag":"max-backups","override":"31"})";
  struct Case {
    std::string name;
    std::string uid;
    std::string handler;
    std::string body;
    int status;
    std::string message;
    json details;  // null: not checked
  };
  const std::string update = "apiHandler.CreateUpdateConfig";
  const std::string remove = "apiHandler.DeleteConfig";
  const std::vector<Case> cases = {
      {"id 0 of an agent after a valid row", "s-bob", update,
       "[" + okRow + R"(,{"id":0,"type":"agent","flag":"max-backups","override":"5"}])", 404,
       "missing ID of component", {{"flag", "max-backups"}, {"name", ""}, {"type", "agent"}}},
      {"unknown flag", "s-bob", update, R"([{"id":10,"type":"agent","flag":"foo","override":"1"}])", 400,
       "\"foo\" is not a valid flag for type agent", {{"flag", "foo"}, {"name", ""}, {"type", "agent"}}},
      {"not overridable", "s-bob", update,
       R"([{"id":10,"type":"agent","flag":"quellor-admin-port","override":"7083"}])", 400,
       "quellor-admin-port is not possible to override.", nullptr},
      {"not an integer", "s-bob", update, R"([{"id":10,"type":"agent","flag":"max-backups","override":"abc"}])", 400,
       "value must be an integer (e.g. 10) for max-backups", nullptr},
      {"not a float", "s-bob", update, R"([{"id":10,"type":"agent","flag":"latitude","override":"abc"}])", 400,
       "value must be a float (e.g. 10.11) for latitude", nullptr},
      {"private token", "s-bob", update, R"([{"id":10,"type":"agent","flag":"private-token","override":"x"}])", 400,
       "private token cannot be changed, use transfer agent as system admin instead", nullptr},
      {"private token on delete", "s-bob", remove, R"([{"id":10,"type":"agent","flag":"private-token"}])", 400,
       "private token cannot be changed", nullptr},
      {"ui-server by an organisation user", "s-bob", update,
       R"([{"id":0,"type":"ui-server","flag":"compress","override":"false"}])", 403,
       "ui-server configuration requires system administrator",
       {{"flag", "compress"}, {"name", ""}, {"type", "ui-server"}}},
      {"ui-server while impersonating", "s-root-imp", remove, R"([{"id":0,"type":"ui-server","flag":"compress"}])",
       403, "ui-server configuration requires system administrator", nullptr},
      {"unknown certificate", "s-root", update,
       R"([{"id":0,"type":"ui-server","flag":"certificates","override":"520,99"}])", 400,
       "certificate with ID 99 does not exist", nullptr},
      {"row not stored after a valid row", "s-bob", update,
       "[" + okRow + R"(,{"id":10,"type":"agent","flag":"util-samples","override":"3"}])", 404,
       "failed to update flag util-samples for agent with ID 10, not found",
       {{"flag", "util-samples"}, {"name", ""}, {"type", "agent"}}},
      {"another organisation's agent", "s-bob", update,
       R"([{"id":12,"type":"agent","flag":"max-backups","override":"30"}])", 404,
       "failed to update flag max-backups for agent with ID 12, not found", nullptr},
      {"delete of a row not stored", "s-bob", remove, R"([{"id":10,"type":"agent","flag":"util-samples"}])", 404,
       "failed to delete override for flag util-samples for agent with ID 10, not found", nullptr},
      {"empty list", "s-bob", update, "[]", 500, "query failed, wrong query parameters?", nullptr},
      {"empty list on delete", "s-bob", remove, "[]", 500, "query failed, wrong query parameters?", nullptr},
  };
  const std::string before = AllRows();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-cfg-check-{}", n++);
    json got = Call(c.handler, Envelope(c.uid, "POST", 0, c.body, {}, trace));
    EXPECT_EQ(ReplyCode(got), c.status) << got.dump();
    EXPECT_EQ(Msg(got), c.message);
    if (!c.details.is_null()) EXPECT_EQ(got["Error"]["details"], c.details) << got.dump();
    EXPECT_EQ(AllRows(), before);
    // The refusal's entry, and none of success for the rows before it.
    EXPECT_EQ(AuditRows(trace, 1).size(), 1u);
    EXPECT_EQ(SuccessAudits(trace), 0);
  }
  // No fan-out started: nothing pushed, no routing push asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(watch_.Counts().empty());
  EXPECT_EQ(server_->rh->routingDirty.load(), 0u);

  // Without the write right on agents: the permission check's refusal.
  SetBobPerms(Rights({}, Without(BobTypes(), "agent")));
  json got = Update("s-bob", json::parse("[" + okRow + "]"), "trace-cfg-noright");
  EXPECT_EQ(ReplyCode(got), 403) << got.dump();
  EXPECT_EQ(got["Error"]["details"]["flag"], "max-backups");
  EXPECT_EQ(AllRows(), before);
}

TEST_F(ConfigAPITest, WriteRightAskedOncePerKind) {
  const std::string a1 = R"({"id":10,"type":"agent","flag":"max-backups","override":"31"})";
  const std::string a2 = R"({"id":10,"type":"agent","flag":"latitude","override":"1.5"})";
  const std::string r1 = R"({"id":61,"type":"router","flag":"hb-rate","override":"5s"})";
  // The lines of the agent and router checks of one call.
  auto checks = [&](const std::string& body, const std::string& trace) {
    LogCapture log;
    json got = Update("s-bob", json::parse(body), trace);
    EXPECT_EQ(ReplyCode(got), 0) << got.dump();
    log.Settle();
    return std::pair<size_t, size_t>{log.Count(trace + " perm check: agent"), log.Count(trace + " perm check: router")};
  };
  const auto one = checks("[" + a1 + "]", "trace-cfg-one");
  ASSERT_GT(one.first, 0u);
  EXPECT_EQ(checks("[" + a1 + "," + a2 + "]", "trace-cfg-two").first, one.first);
  const auto mixed = checks("[" + a1 + "," + r1 + "," + a2 + "]", "trace-cfg-mixed");
  EXPECT_EQ(mixed.first, one.first);
  EXPECT_EQ(mixed.second, checks("[" + r1 + "]", "trace-cfg-router").second);
  EXPECT_GT(mixed.second, 0u);
  EXPECT_EQ(Row(61, "router", "hb-rate"), "true|5s|override");
}

TEST_F(ConfigAPITest, DeleteClearsTheOverrideAndAuditsEveryRow) {
  ASSERT_EQ(ReplyCode(Update("s-root",
                             json::parse(R"([{"id":10,"type":"agent","flag":"max-backups","override":"31"},
                                            {"id":0,"type":"ui-server","flag":"compress","override":"false"}])"),
                             "trace-cfg-del-set")),
            0);
  ASSERT_TRUE(WaitDirty());
  server_->rh->routingDirty.store(0);
  json got = Write("apiHandler.DeleteConfig", "s-root",
                   json::parse(R"([{"id":10,"type":"agent","flag":"max-backups","name":"edge-a"},
                                   {"id":0,"type":"ui-server","flag":"compress","name":"ui"}])"),
                   "trace-cfg-del");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(Row(10, "agent", "max-backups"), "false||override");
  EXPECT_EQ(Row(0, "ui-server", "compress"), "false||override");
  EXPECT_EQ(AuditTexts("trace-cfg-del"), (std::vector<std::string>{"delete override config max-backups for edge-a:10 (agent)",
                                                                    "delete override config compress for ui:0 (ui-server)"}));
  EXPECT_EQ(Value("SELECT string_agg(key_type, ',' ORDER BY id) FROM log_entries WHERE trace_id = 'trace-cfg-del'"),
            "config,config");
  ASSERT_TRUE(WaitDirty());
  EXPECT_EQ(watch_.Counts()[agentSubject(70, "edge-a")], 2);
  EXPECT_EQ(watch_.WaitFor(configureWatch::kUIConfigure, 2), 2);
}

TEST_F(ConfigAPITest, ListFiltersCompletesAndMasks) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> query;
    std::string want;  // "id/type/flag" of the rows, by id, type and flag
    int64_t count;
  };
  const std::vector<Case> cases = {
      {"default ending in s", {{"default", "*s"}},
       "10/agent/hb-rate,10/agent/stats-interval,61/router/hb-rate", 3},
      {"whole default", {{"default", "20"}}, "10/agent/max-backups,12/agent/max-backups", 2},
      {"part of a default without *", {{"default", "2"}}, "", 0},
      {"help text with TLS", {{"description", "*TLS*"}},
       "0/ui-server/certificates,10/agent/quellor-invalidation-tls", 2},
      {"paged, counted before paging", {{"default", "20"}, {"sort", "id"}, {"take", "1"}}, "10/agent/max-backups", 2},
      {"with a column filter", {{"description", "*e*"}, {"flag", "hb-rate"}},
       "10/agent/hb-rate,61/router/hb-rate", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json got = List("s-root", c.query, "trace-cfg-list");
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    std::vector<std::string> rows;
    for (const json& r : got["RespData"])
      rows.push_back(fmt::format("{}/{}/{}", r["id"].get<int64_t>(), r["type"].get<std::string>(),
                                 r["flag"].get<std::string>()));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(fmt::format("{}", fmt::join(rows, ",")), c.want);
    EXPECT_EQ(got["Count"], c.count);
  }

  // The debug line names the call, never the request's patterns.
  {
    LogCapture log;
    json got = List("s-root", {{"description", "*zq-marker*"}}, "trace-cfg-list-log");
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    log.Settle();
    EXPECT_EQ(log.Count("trace-cfg-list-log api req: get all configs"), 1u);
    EXPECT_EQ(log.Text().find("zq-marker"), std::string::npos);
  }

  // What the rows show: the registry's default and help text, masked
  // bus passwords and hidden values.
  json got = List("s-root", {{"id", "10"}}, "trace-cfg-list-all");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  std::map<std::string, json> byKey;
  for (const json& r : got["RespData"]) byKey[r["type"].get<std::string>() + "/" + r["flag"].get<std::string>()] = r;
  const json& backups = byKey["agent/max-backups"];
  EXPECT_EQ(backups["default"], "20");
  EXPECT_EQ(backups["description"], args::GetArgForName("max-backups", "agent")->shortDescr);
  EXPECT_EQ(byKey["agent/nats-server"]["value"], "nats://edge:[hidden]@bus.quellor.test:4222");
  for (const char* hidden : {"agent/nats-token", "agent/private-token"}) {
    SCOPED_TRACE(hidden);
    EXPECT_EQ(byKey[hidden]["value"], "[hidden]");
    EXPECT_EQ(byKey[hidden]["fallbackValue"], "[hidden]");
    EXPECT_EQ(byKey[hidden]["override"], "[hidden]");
  }
  EXPECT_EQ(got.dump().find("pt-"), std::string::npos);
  EXPECT_EQ(got.dump().find("s3cret"), std::string::npos);
  EXPECT_FALSE(byKey["probe/hb-rate"].contains("default"));
  EXPECT_FALSE(byKey["probe/hb-rate"].contains("description"));
  EXPECT_EQ(byKey["probe/hb-rate"]["value"], "9s");

  // An organisation sees its own components' rows only; pushes still send
  // the real token text, read from the database.
  got = List("s-bob", {{"sort", "id"}}, "trace-cfg-list-bob");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  std::set<int64_t> ids;
  for (const json& r : got["RespData"]) ids.insert(r["id"].get<int64_t>());
  EXPECT_EQ(ids, (std::set<int64_t>{10, 61}));

  // Bad parameters: the builder's text.
  got = List("s-root", {{"take", "x"}}, "trace-cfg-list-bad");
  EXPECT_EQ(ReplyCode(got), 400);
  EXPECT_EQ(Msg(got), "query failed: invalid take input: x");
}

TEST_F(ConfigAPITest, DatabaseFailuresAreLoggedAndAnswered) {
  const std::string body = R"([{"id":10,"type":"agent","flag":"max-backups","override":"31"}])";
  struct Case {
    std::string name;
    std::string handler;
    std::optional<std::string> body;
    std::string fragment;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"list read", "apiHandler.AllConfigs", std::nullopt, "FROM configs", "query failed, wrong query parameters?"},
      {"stored rows read", "apiHandler.CreateUpdateConfig", body, "FROM configs",
       "query failed, wrong query parameters?"},
      {"write", "apiHandler.CreateUpdateConfig", body, "INSERT INTO configs", "db error while saving config"},
      {"write on delete", "apiHandler.DeleteConfig", body, "INSERT INTO configs", "db error while saving config"},
  };
  const std::string before = AllRows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::SetHistoryBuffer(400, 1000, log::kWarning);
    json got = CallFailing(c.handler, Envelope("s-bob", c.body ? "POST" : "GET", 0, c.body, {}, "trace-cfg-db"),
                           c.fragment, server_.get(), true);
    EXPECT_EQ(ReplyCode(got), 500) << got.dump();
    EXPECT_EQ(Msg(got), c.message);
    EXPECT_EQ(got.dump().find("statement refused"), std::string::npos);
    EXPECT_TRUE(Logged("statement refused for the test"));
    EXPECT_EQ(AllRows(), before);
  }
}

TEST_F(ConfigAPITest, PushSendsTheHiddenTokenFromTheDatabase) {
  ds::Session root = SessionOf("s-root");
  ds::Config row;
  row.ID = 10;
  row.Type = "agent";
  row.Flag = "max-backups";
  std::string sent;
  auto bus = ConnectBus();
  ASSERT_NE(bus, nullptr);
  auto sub = bus->SubscribeSync(agentSubject(70, "edge-a"));
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(bus->Flush());
  EXPECT_FALSE(ConfigurationChange(*server_, "trace-cfg-token", {row}, std::nullopt, std::nullopt, root));
  auto m = (*sub)->NextMsg(Duration{30 * Duration::kSecond});
  ASSERT_TRUE(m.ok()) << m.err().text();
  EXPECT_NE(m->Data.find("pt-new-text"), std::string::npos);
  bus->Close();
}

TEST_F(ConfigAPITest, FanOutOfChangedRows) {
  auto rows = [](std::vector<std::pair<std::string, int64_t>> list) {
    std::vector<ds::Config> out;
    for (auto& [type, id] : list) {
      ds::Config c;
      c.Type = type;
      c.ID = id;
      c.Flag = "hb-rate";
      out.push_back(std::move(c));
    }
    return out;
  };
  struct Case {
    std::string name;
    std::vector<ds::Config> rows;
    std::map<std::string, std::pair<configureWatch::Answer, std::string>> answers;
    std::map<std::string, int> pushes;
    std::string result;  // the error's text; "" for success
    bool dirty;
    std::string logged;  // a warning or error line; "" for none checked
  };
  const std::string a = agentSubject(70, "edge-a"), c = agentSubject(70, "edge-c"), g = agentSubject(41, "edge-g");
  const std::string r = routerSubject(70, "r-acme"), down = routerSubject(70, "r-down");
  using A = configureWatch::Answer;
  const std::vector<Case> cases = {
      {"one agent in three rows", rows({{"agent", 10}, {"agent", 10}, {"agent", 10}}), {}, {{a, 1}}, "", true, ""},
      {"five ui-server rows", rows({{"ui-server", 0}, {"ui-server", 0}, {"ui-server", 0}, {"ui-server", 0},
                                    {"ui-server", 0}}),
       {}, {{configureWatch::kUIConfigure, 1}}, "", false, ""},
      {"api-gw and tulmar rows", rows({{"api-gw", 10}, {"tulmar", 10}}), {}, {}, "", false, ""},
      {"an agent that cannot be read", rows({{"agent", 99}, {"router", 61}}), {}, {{r, 1}}, "", true,
       "failed to get agent from database no rows in result set"},
      {"a silent Down router", rows({{"router", 62}, {"agent", 10}}), {{down, {A::kSilent, ""}}},
       {{down, 1}, {a, 1}}, "sync config errors occurred: timeout waiting for reply on subject", false,
       "Router r-down(ID: 62) failed to sync configuration for down router: timeout"},
      {"two refusals", rows({{"agent", 14}, {"agent", 12}}), {{c, {A::kRefuse, "busy-c"}}, {g, {A::kRefuse, "busy-g"}}},
       {{c, 1}, {g, 1}}, "sync config errors occurred: busy-c | busy-g", false,
       "Agent edge-g(ID: 12) failed to sync configuration for agent during config update: busy-g"},
  };
  const ds::Session root = SessionOf("s-root");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    watch_.Reset();
    for (const auto& [subject, answer] : k.answers) watch_.Set(subject, answer.first, answer.second);
    server_->rh->routingDirty.store(0);
    log::SetHistoryBuffer(400, 1000, log::kWarning);
    helpers::Error err = ConfigurationChange(*server_, "trace-cfg-fan", k.rows, std::nullopt, std::nullopt, root);
    if (k.result.empty()) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_EQ(err.text().rfind(k.result, 0), 0u) << err.text();
    }
    // Pushes are answered before the call returns; a broadcast reaches the
    // watch on its own connection a moment later.
    if (auto ui = k.pushes.find(configureWatch::kUIConfigure); ui != k.pushes.end())
      EXPECT_EQ(watch_.WaitFor(ui->first, ui->second), ui->second);
    EXPECT_EQ(watch_.Counts(), k.pushes);
    EXPECT_EQ(server_->rh->routingDirty.load(), k.dirty ? 1u : 0u);
    if (!k.logged.empty()) EXPECT_TRUE(Logged(k.logged)) << k.logged;
  }
}

TEST_F(ConfigAPITest, FanOutOfASetReachesEveryCarrierOfOneOfItsTags) {
  auto set = [](std::vector<int64_t> tags, std::string type = "agent") {
    ds::ConfigSet s;
    s.Type = std::move(type);
    std::vector<ds::Tag> list;
    for (int64_t id : tags) list.push_back(ds::Tag{.ID = id});
    s.Tags = std::move(list);
    return s;
  };
  const std::string a = agentSubject(70, "edge-a"), c = agentSubject(70, "edge-c");
  struct Case {
    std::string name;
    ds::ConfigSet now, before;
    std::map<std::string, int> pushes;
    bool dirty;
  };
  const std::vector<Case> cases = {
      // edge-a carries only fa of {fa, fb}.
      {"created", set({81, 82}), ds::ConfigSet{}, {{a, 1}}, true},
      {"updated from {fc}", set({81, 82}), set({83}), {{a, 1}, {c, 1}}, true},
      {"deleted", set({81, 82}), ds::ConfigSet{}, {{a, 1}}, true},
      {"without tags", set({}), set({}), {}, false},
      {"of another type", set({81}, "ui-server"), ds::ConfigSet{}, {}, false},
  };
  const ds::Session bob = SessionOf("s-bob");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    watch_.Reset();
    server_->rh->routingDirty.store(0);
    EXPECT_FALSE(ConfigurationChange(*server_, "trace-cfg-set", {}, k.now, k.before, bob));
    EXPECT_EQ(watch_.Counts(), k.pushes);
    EXPECT_EQ(server_->rh->routingDirty.load(), k.dirty ? 1u : 0u);
  }

  // Organisation 0 looks at every agent: globex's edge-g carries no tag of
  // the set and is not pushed, acme's edge-a is.
  watch_.Reset();
  EXPECT_FALSE(ConfigurationChange(*server_, "trace-cfg-set0", {}, set({81}), ds::ConfigSet{}, SessionOf("s-root")));
  EXPECT_EQ(watch_.Counts(), (std::map<std::string, int>{{a, 1}}));

  // A router set reaches the routers carrying one of its tags: none here.
  watch_.Reset();
  EXPECT_FALSE(ConfigurationChange(*server_, "trace-cfg-setr", {}, set({81}, "router"), ds::ConfigSet{}, bob));
  EXPECT_TRUE(watch_.Counts().empty());
}

}  // namespace
}  // namespace tulmar::tulmar::testing
