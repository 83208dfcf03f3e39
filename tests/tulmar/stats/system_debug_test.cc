// The system debug report through the server's own subscriptions on the
// real bus and PostgreSQL: the test plays the gateway on
// v1.tulmar.debug.all and, with in-process responders, the agents, routers
// and API gateways, which answer or stay silent. nats-timeout is 1 s.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "args/args.h"
#include "dbl/agents.h"
#include "ds/debug.h"
#include "ds/enums.h"
#include "ds/json.h"
#include "fake_components.h"
#include "helpers/duration.h"
#include "qnats/gzip.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/calls/call_pool.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy: private token 71; agents 501 dbg-answer (answers)
// and 502 dbg-silent, each with a stored configuration; router 601
// dbg-route (answers); 201 warnings, the newest without account or
// organisation, and one info entry of bob in acme; ownerships of an audit
// entry and a session, which the dump leaves out.
constexpr std::string_view kSystemDebugSQL = R"sql(
INSERT INTO private_tokens (id, name, token) VALUES (71, 'dbg-t71', 'pt-secret-71');
INSERT INTO agents (id, name, private_token_id, state) VALUES (501, 'dbg-answer', 71, 1), (502, 'dbg-silent', 71, 1);
INSERT INTO configs (id, type, flag, value) VALUES (501, 'agent', 'base-url', 'https://dbg-answer.example'),
  (502, 'agent', 'quellor-port', '8080');
INSERT INTO routers (id, name, private_token_id, state) VALUES (601, 'dbg-route', 71, 1);
INSERT INTO log_entries (trace_id, key_type, key_id, msg, account_id, org_id, client_ip, severity, created_at)
  SELECT 'warn-' || g, 'tag', 30, 'warning ' || g, 1, 3, '', 2, NOW() FROM generate_series(1, 200) AS g;
INSERT INTO log_entries (trace_id, key_type, key_id, msg, account_id, org_id, client_ip, severity, created_at) VALUES
  ('warn-anon', '', 0, 'anonymous warning', 0, 0, '', 2, NOW()),
  ('info-bob', 'tag', 31, 'bob looked', 7, 3, '', 1, NOW());
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('logentry', 1, 1, 3), ('session', 101, 1, 0), ('agent', 501, 7, 3);
)sql";

// Has to outlast the server's own one-second wait for silent components, or the test's request
// would give up before the report is sent.
constexpr Duration kCallWait{60 * Duration::kSecond};
// The state shown for an agent whose debug request got no answer.
constexpr std::string_view kSilentState = "failed to connect to agent over NATS";

// Runs one server instance for the whole suite and asks it for the debug report over the bus, as a
// gateway would. Setup connects the server, subscribes it, and starts responders that answer with
// recognisable false values, so the tests can tell which report fields come from a reply and which
// from the database or the component registry. Server, registry and responders are static and
// shared by the tests, so records of received requests are cleared before each test, and a test
// that renames a table or registers a component must undo it. Setup failures are kept as text and
// fail each test in SetUp.
class SystemDebugTest : public APIBusTest {
 protected:
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    error_ = SeedWithNatsTimeout(std::string(kSystemDebugSQL), "1s");
    if (!error_.empty()) return;
    server_ = std::make_unique<Tulmar>();
    // The server has a connection apart from the one the test calls on, so requests and replies
    // really cross the bus.
    server_->nc = ConnectBus();
    if (server_->nc == nullptr) {
      error_ = "no server bus";
      return;
    }
    // The no-op deleter leaves ownership with the base fixture; dropping the server must not
    // destroy the database object.
    server_->dbl = std::shared_ptr<dbl::DBL>(&db(), [](dbl::DBL*) {});
    server_->memdb = &store_;
    server_->componentID = "tulmar-dbg-self";
    server_->hostname = "dbg-host";
    server_->SetVersion("7.6.0");
    // The handler is built from the dereferenced bus connection and a raw pointer to the server,
    // so nc must be set first and the server must stay alive while the handler is used.
    server_->apih = std::make_shared<apiHandler>(db(), *server_->nc, server_.get());
    // Comes after the database, registry, identity and handler are set, because requests can
    // arrive as soon as the subscriptions exist.
    if (helpers::Error err = server_->Subscribe()) {
      error_ = err.text();
      return;
    }
    // Puts the server into its own registry; without this entry the report's "tulmar" list would
    // have no instance to ask.
    store_.RegisterComponent(ds::kComponentTulmar, server_->componentID, server_->hostname);
    components_ = std::make_unique<fakeComponents>();
    routers_ = std::make_unique<fakeComponents>();
    // The type of the last argument selects agent or router. The name and state set here are
    // expected in the report, while the id 9999 and the configuration value are traps: the report
    // must show the stored id and configuration instead.
    auto answer = [](fakeComponents& fake, const std::string& key, const qnats::Msg& m, auto report) {
      report.Name = "reported-" + key;
      report.State = "Reported";
      report.ID = 9999;
      // The two report types have different configuration fields, so the branch is chosen at
      // compile time; an ordinary if would not compile for both.
      if constexpr (std::is_same_v<decltype(report), ds::AgentDebug>)
        report.Config.BaseURL = "https://component-side.example";
      else
        report.Config.MgmtPort = 4242;
      std::string out;
      (void)ds::AppendJSON(out, *ds::TypeOf<decltype(report)>(), &report);
      (void)fake.Bus().Publish(m.Reply, out);
    };
    // The keys join the private token id and the component name, as in 71 and dbg-answer. The
    // silent agent is started too, so its request is delivered and recorded but not answered, and
    // the server has to wait until its time-out.
    if (!components_->Start("agent", {"71-dbg-answer", "71-dbg-silent"},
                            [answer](const std::string& key, const qnats::Msg& m) {
                              if (key == "71-dbg-answer") answer(*components_, key, m, ds::AgentDebug{});
                            }) ||
        !routers_->Start("router", {"71-dbg-route"}, [answer](const std::string& key, const qnats::Msg& m) {
          answer(*routers_, key, m, ds::RouterDebug{});
        })) {
      error_ = "fake components did not start";
      return;
    }
    gateway_ = ConnectBus();
    if (gateway_ == nullptr) {
      error_ = "no gateway bus";
      return;
    }
    // The reply contradicts the registry on id, state, ping time and connection. Of these values
    // only the session count of 4 is expected to reach the report.
    auto sub = gateway_->Subscribe("v1.apigw.gw-dbg-1.debug", [](const qnats::Msg& m) {
      {
        // The bus callback and the test body can run on different threads. The lock covers only
        // the list and is released before the reply is published.
        std::lock_guard lock(gwMu_);
        gwAsked_.push_back(m.Data);
      }
      (void)gateway_->Publish(m.Reply, R"({"componentId":"forged","state":"Dead",)"
                                       R"("lastReceivedPing":"2001-01-01T00:00:00Z","sessions":4,)"
                                       R"("natsConnected":false})");
    });
    // The flush makes sure the bus has processed the subscription before a test can ask for the
    // gateway. A flush error converts to true and so counts as a failed start.
    if (!sub.ok() || gateway_->Flush()) error_ = "gateway responder did not start";
  }
  // Responders and connections go before the server, so that no message is handed to a server
  // already destroyed. The null checks cover a setup that stopped half-way.
  static void TearDownTestSuite() {
    components_.reset();
    routers_.reset();
    if (gateway_) gateway_->Close();
    gateway_.reset();
    if (server_ && server_->nc) server_->nc->Close();
    server_.reset();
    args::ResetForTesting();
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    // A suite setup cannot skip its tests by returning early, so the stored text is checked here,
    // before anything that may not have been created is dereferenced.
    ASSERT_TRUE(error_.empty()) << error_;
    components_->Clear();
    routers_->Clear();
    std::lock_guard lock(gwMu_);
    gwAsked_.clear();
  }

  // The reply's bytes to `payload` sent on v1.tulmar.debug.all.
  static std::string CallDebug(const std::string& payload) {
    qnats::Msg m;
    // A failed request is recorded without ending the test, and the caller then sees whatever m
    // holds, which is no data if nothing came.
    helpers::Error err = Bus().Request("v1.tulmar.debug.all", payload, &m, Bus().NewRespInbox(), kCallWait);
    EXPECT_FALSE(err) << err.text();
    return m.Data;
  }
  // The report of a successful call, keys in the order they came.
  static nlohmann::ordered_json Report(std::string_view uid, std::string_view trace) {
    // Sends a GET envelope for the given session and trace id. A report comes back gzipped, unlike
    // a refusal, which is plain JSON. Key order is kept by ordered_json, and the tests rely on
    // that when they compare key lists.
    const std::string raw = CallDebug(Envelope(uid, "GET", 0, std::nullopt, {}, trace));
    EXPECT_TRUE(qnats::isGzip(raw));
    auto text = qnats::gunzipData(raw);
    // The null pointer becomes a JSON null, which the callers catch with their is_object
    // assertions.
    if (!text.ok()) return nullptr;
    // The last argument turns off exceptions, so broken text gives a discarded value and not a
    // throw.
    nlohmann::ordered_json got = nlohmann::ordered_json::parse(*text, nullptr, false);
    EXPECT_TRUE(got.contains("Error") && got["Error"].is_null()) << text->substr(0, 500);
    return got["RespData"];
  }
  // The audit count once the calls before have written their entries (an
  // entry is written after its reply, on the call's worker).
  static int64_t AuditRows() {
    // Waits for the workers first; counting straight after a reply could miss an entry still being
    // written.
    if (server_ && server_->apiCalls) server_->apiCalls->Drain();
    auto n = testsupport::QueryValue(Conninfo(), "SELECT count(*) FROM log_entries");
    EXPECT_TRUE(n.ok());
    return n.ok() ? std::stoll(*n) : -1;
  }
  static size_t GatewayAsked() {
    std::lock_guard lock(gwMu_);
    return gwAsked_.size();
  }
  // Returns the first element whose key equals the value, or null. The pointer leads into the
  // list, so the list must outlive it.
  static const nlohmann::ordered_json* Find(const nlohmann::ordered_json& list, std::string_view key,
                                            const nlohmann::ordered_json& value) {
    for (const auto& e : list)
      if (e.contains(key) && e[std::string(key)] == value) return &e;
    return nullptr;
  }

  static inline std::string error_;
  // The server keeps a raw pointer to this registry, and tests change it directly to add or remove
  // components.
  static inline dbm::MemoryDB store_;
  static inline std::unique_ptr<Tulmar> server_;
  static inline std::unique_ptr<fakeComponents> components_, routers_;
  static inline std::shared_ptr<qnats::NatsWrapper> gateway_;
  // Guards gwAsked_, which the gateway callback fills and the tests read.
  static inline std::mutex gwMu_;
  static inline std::vector<std::string> gwAsked_;
};

TEST_F(SystemDebugTest, RefusedCallsReadNothing) {
  struct Case {
    std::string name, payload;
    int code;
    std::string msg;
  };
  // The payloads are turned down for different reasons: the account's rights, an unreadable
  // envelope, an unreadable body and a missing session.
  const std::vector<Case> cases = {
      {"organisation account", Envelope("s-bob", "GET", 0, std::nullopt, {}, "trace-sd-bob"), 403, "access denied"},
      {"impersonating administrator", Envelope("s-root-imp", "GET", 0, std::nullopt, {}, "trace-sd-imp"), 403,
       "access denied"},
      {"envelope not JSON", "not an envelope {", 400, "request invalid, "},
      {"body not JSON", Envelope("s-root", "POST", 0, "{not json", {}, "trace-sd-body"), 400, "req not valid, "},
      {"no session", Envelope("", "GET", 0, std::nullopt, {}, "trace-sd-nosession"), 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the statement record afresh, so the texts checked below belong to this case alone.
    counter().Reset();
    const std::string raw = CallDebug(c.payload);
    EXPECT_FALSE(qnats::isGzip(raw));
    const nlohmann::json got = nlohmann::json::parse(raw, nullptr, false);
    EXPECT_EQ(ReplyCode(got), c.code) << raw;
    // Only the start is compared, because parser errors append their own detail after the fixed
    // prefix.
    EXPECT_TRUE(Msg(got).starts_with(c.msg)) << Msg(got);
    // Checking a session may run SQL, so the test does not ask for zero statements; it rules out
    // those that would read the report's own sources.
    for (const std::string& sql : counter().Texts()) {
      EXPECT_EQ(sql.find("pg_"), std::string::npos) << sql;
      EXPECT_EQ(sql.find("FROM agents"), std::string::npos) << sql;
      EXPECT_EQ(sql.find("internal"), std::string::npos) << sql;
      EXPECT_EQ(sql.find("severity ="), std::string::npos) << sql;
    }
  }
  // SetUp emptied these records, so anything found here would have been caused by one of the
  // refused calls.
  EXPECT_TRUE(components_->Received().empty());
  EXPECT_TRUE(routers_->Received().empty());
  EXPECT_EQ(GatewayAsked(), 0u);
}

TEST_F(SystemDebugTest, ReportOfComponents) {
  // Taken before the call to show below that a successful report adds no row to log_entries.
  const int64_t audit = AuditRows();
  const nlohmann::ordered_json first = Report("s-root", "trace-sd-one");
  ASSERT_TRUE(first.is_object()) << first.dump().substr(0, 500);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "apigws", "tulmar", "routers", "database", "internalUsage",
                                            "lastLogs", "configuration"}));
  EXPECT_EQ(AuditRows(), audit);
  // No gateway registered yet.
  EXPECT_EQ(first["apigws"], nlohmann::ordered_json::array());

  // The handling instance asked itself over the bus.
  ASSERT_EQ(first["tulmar"].size(), 1u) << first["tulmar"].dump();
  const auto& self = first["tulmar"][0];
  EXPECT_EQ(self["componentId"], "tulmar-dbg-self");
  EXPECT_EQ(self["state"], "Running");
  EXPECT_EQ(self["natsConnected"], true);
  EXPECT_EQ(self["hostname"], "dbg-host");

  // Answers before time-outs; the row's id and config, the reported name
  // and state.
  auto stored = db().Agents.GetAll();
  ASSERT_TRUE(stored.ok()) << stored.err().text();
  ASSERT_EQ(first["agents"].size(), 2u);
  // The order is fixed by who answers: this agent replies at once, while the other entry can only
  // be completed after the one-second wait.
  const auto& answered = first["agents"][0];
  // The responder claimed 9999, so 501 shows that the id comes from the row.
  EXPECT_EQ(answered["id"], 501);
  EXPECT_EQ(answered["name"], "reported-71-dbg-answer");
  EXPECT_EQ(answered["state"], "Reported");
  EXPECT_EQ(answered["natsConnected"], true);
  // Searches the whole report and not just this entry, so the false address may not turn up in any
  // section.
  EXPECT_EQ(first.dump().find("component-side.example"), std::string::npos);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].Config.BaseURL, "https://dbg-answer.example");
  EXPECT_EQ((*stored)[1].Config.QuellorPort, 8080);
  for (const ds::Agent& a : *stored) {
    std::string config;
    // Encodes the stored configuration with the server's own JSON writer, so both sides follow the
    // same field names and rules for empty values.
    ASSERT_FALSE(ds::AppendJSON(config, *ds::TypeOf<ds::AgentConfig>(), &a.Config));
    const auto* entry = Find(first["agents"], "id", a.ID);
    ASSERT_NE(entry, nullptr) << a.ID;
    EXPECT_EQ((*entry)["config"], nlohmann::ordered_json::parse(config));
  }
  const auto& silent = first["agents"][1];
  EXPECT_EQ(silent["id"], 502);
  // With no reply to take a name from, the row's plain name is used, without the token id or the
  // "reported-" prefix.
  EXPECT_EQ(silent["name"], "dbg-silent");
  EXPECT_EQ(silent["state"], kSilentState);
  EXPECT_EQ(silent["natsConnected"], false);
  EXPECT_EQ(silent["version"], "");
  EXPECT_EQ(silent["hostname"], "");
  EXPECT_EQ(silent["tulmarUID"], "");
  auto took = helpers::ParseDuration(silent["debugFetchDuration"].get<std::string>());
  ASSERT_TRUE(took.ok()) << silent["debugFetchDuration"];
  // The wait is one second; 900 ms leaves room for timer differences, and the 30 s limit leaves
  // room for a slow machine.
  EXPECT_GE(took->ns, 900 * Duration::kMillisecond);
  EXPECT_LT(took->ns, 30 * Duration::kSecond);
  // The request did arrive, with the trace id of the outer call, so the time-out came from the
  // missing answer and not from a lost message.
  EXPECT_EQ(components_->Received()["v1.agent.71-dbg-silent.agent.debug"], "trace-sd-one");

  ASSERT_EQ(first["routers"].size(), 1u);
  EXPECT_EQ(first["routers"][0]["id"], 601);
  EXPECT_EQ(first["routers"][0]["name"], "reported-71-dbg-route");
  EXPECT_EQ(first["routers"][0]["state"], "Reported");
  // 4242 is the management port that the responder made up; the router's entry must not contain
  // it.
  EXPECT_EQ(first["routers"][0].dump().find("4242"), std::string::npos);
  EXPECT_EQ(routers_->Received()["v1.router.71-dbg-route.router.debug"], "trace-sd-one");

  // A registered gateway: the registry's id and time, "Running" whatever it
  // reported.
  store_.RegisterComponent(ds::kComponentAPIGW, "gw-dbg-1", "gw-host");
  helpers::Time seen;
  // Notes the registered time before the report is requested, so it can be compared with the time
  // the report gives.
  for (const dbm::Component& c : store_.GetComponentsForType(ds::kComponentAPIGW))
    if (c.ComponentID == "gw-dbg-1") seen = c.Last;
  std::string seenText;
  ASSERT_FALSE(ds::AppendJSON(seenText, *ds::TypeOf<helpers::Time>(), &seen));
  const nlohmann::ordered_json second = Report("s-root", "trace-sd-two");
  // The registry is shared by the suite, so the gateway is removed before the assertions, which
  // could otherwise end the test and leave it registered.
  store_.DeleteComponent(ds::kComponentAPIGW, {"gw-dbg-1"});
  ASSERT_EQ(second["apigws"].size(), 1u) << second["apigws"].dump();
  const auto& gw = second["apigws"][0];
  EXPECT_EQ(gw["componentId"], "gw-dbg-1");
  EXPECT_EQ(gw["state"], "Running");
  // The reply said false.
  EXPECT_EQ(gw["natsConnected"], true);
  EXPECT_EQ(gw["sessions"], 4);
  // Must equal the registry's time and not the year 2001 sent by the responder.
  EXPECT_EQ(gw["lastReceivedPing"], nlohmann::ordered_json::parse(seenText));
  // One request in two reports: the first ran before the gateway was registered.
  EXPECT_EQ(GatewayAsked(), 1u);
}

// Hides the agents table for the length of one report. The call still succeeds, and only the parts
// that depend on that table come back empty.
TEST_F(SystemDebugTest, AgentsTableUnreadable) {
  ASSERT_TRUE(testsupport::QueryValue(Conninfo(), "ALTER TABLE agents RENAME TO agents_away; SELECT 1").ok());
  const nlohmann::ordered_json report = Report("s-root", "trace-sd-noagents");
  // Restores the table before the report is examined, since a failed assertion would leave it
  // renamed for the other tests of the suite.
  ASSERT_TRUE(testsupport::QueryValue(Conninfo(), "ALTER TABLE agents_away RENAME TO agents; SELECT 1").ok());
  ASSERT_TRUE(report.is_object());
  EXPECT_TRUE(report["agents"].is_null()) << report["agents"].dump();
  // The failed dump is an empty object, whereas a dump that was read is an array, which is how the
  // loop below tells them apart.
  EXPECT_EQ(report["configuration"]["agents"], nlohmann::ordered_json::object());
  EXPECT_EQ(report["routers"].size(), 1u);
  EXPECT_EQ(report["tulmar"].size(), 1u);
  for (const char* key : {"tags", "routers", "domains", "privatetokens", "sharedtokens", "ownerships", "accounts",
                          "orgs"})
    EXPECT_TRUE(report["configuration"][key].is_array()) << key << ": " << report["configuration"][key].dump();
  for (const char* severity : {"Info", "Warning", "Error"})
    EXPECT_TRUE(report["lastLogs"][severity].is_array()) << severity;
  // With no rows to take names from, no agent can be asked.
  EXPECT_TRUE(components_->Received().empty());
}

TEST_F(SystemDebugTest, Dumps) {
  const nlohmann::ordered_json report = Report("s-root", "trace-sd-dumps");
  ASSERT_TRUE(report.is_object());
  const auto& conf = report["configuration"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : conf.items()) keys.push_back(k);
  // The JSON type keeps the order of arrival, so this checks the order in which the server wrote
  // the sections.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  for (const char* key : {"tags", "agents", "routers", "domains", "routingrules", "routingplugins", "qtxgroups",
                          "geolocationroutes", "asnroutes", "regexproutes", "rejectroutes", "cidrroutes", "privatetokens", "sharedtokens", "ownerships", "accounts", "orgs"})
    EXPECT_TRUE(conf[key].is_array()) << key << ": " << conf[key].dump().substr(0, 300);

  // No token text anywhere, nor a password or salt.
  const std::string text = report.dump();
  for (const char* secret : {"pt-secret-40", "pt-secret-41", "pt-secret-71", "st-50", "hash-of-bob", "salt-of-bob"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(conf["sharedtokens"].empty());
  for (const auto& t : conf["sharedtokens"]) {
    EXPECT_EQ(t["token"], "");
    // The private token nested in a shared token has to be blanked as well as the outer one.
    EXPECT_EQ(t["privateToken"]["token"], "") << t.dump();
  }

  // Owner records, newest first, never of audit entries or sessions.
  const auto& owners = conf["ownerships"];
  ASSERT_GE(owners.size(), 2u);
  // Starts at the largest value so that the first record passes. The strict comparison after it
  // rejects repeated ids as well as a wrong order.
  int64_t last = INT64_MAX;
  for (const auto& o : owners) {
    std::vector<std::string> fields;
    for (const auto& [k, v] : o.items()) fields.push_back(k);
    EXPECT_EQ(fields, (std::vector<std::string>{"ID", "resourceType", "resourceId", "accountId", "accountName",
                                                "orgName", "orgId", "createdAt", "updatedAt"}));
    // The seed contains ownerships of both excluded types, so their absence shows that they were
    // filtered out.
    EXPECT_NE(o["resourceType"], "logentry");
    EXPECT_NE(o["resourceType"], "session");
    EXPECT_LT(o["ID"].get<int64_t>(), last);
    last = o["ID"].get<int64_t>();
  }
  // The seeded row holds only account 7 and organisation 3, so both names must have been looked
  // up.
  const auto* bobsAgent = Find(owners, "resourceId", 501);
  ASSERT_NE(bobsAgent, nullptr);
  EXPECT_EQ((*bobsAgent)["accountName"], "bob");
  EXPECT_EQ((*bobsAgent)["orgName"], "acme");

  // acme has no identity provider; its members keep id, name and type only.
  const auto* acme = Find(conf["orgs"], "name", "acme");
  ASSERT_NE(acme, nullptr) << conf["orgs"].dump();
  ds::IDP zeroIDP;
  std::string zero;
  ASSERT_FALSE(ds::AppendJSON(zero, *ds::TypeOf<ds::IDP>(), &zeroIDP));
  // Accepts either spelling of the key and compares only the value, which must equal an identity
  // provider with no field set.
  EXPECT_EQ(acme->contains("idp") ? (*acme)["idp"] : (*acme)["IDP"], nlohmann::ordered_json::parse(zero));
  bool sawBob = false;
  for (const auto& member : (*acme)["accounts"]) {
    // Rebuilds the member from its three permitted fields and encodes it again. Any other field
    // that still held a value would make the two differ.
    ds::Account kept;
    kept.ID = member["id"].get<int64_t>();
    kept.Name = member["name"].get<std::string>();
    kept.AccountType = ds::AccountType(member["accountType"].get<int64_t>());
    std::string want;
    ASSERT_FALSE(ds::AppendJSON(want, *ds::TypeOf<ds::Account>(), &kept));
    EXPECT_EQ(member, nlohmann::ordered_json::parse(want));
    sawBob = sawBob || kept.Name == "bob";
  }
  // Guards against an empty member list, for which the loop would have checked nothing.
  EXPECT_TRUE(sawBob);
  // The accounts dump keeps the secure form as read.
  const auto* bob = Find(conf["accounts"], "name", "bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ((*bob)["password"], "");

  // The 200 newest warnings, newest first; no account or organisation
  // reads "(0)".
  const auto& warnings = report["lastLogs"]["Warning"];
  // The seed has 201 warnings, one more than fits, so the cut-off is exercised.
  ASSERT_EQ(warnings.size(), 200u);
  // Ids are assigned by the database, so the expected ones are counted back from the highest.
  auto newest = testsupport::QueryValue(Conninfo(), "SELECT max(id) FROM log_entries WHERE severity = 2");
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(warnings[0]["ID"], std::stoll(*newest));
  EXPECT_EQ(warnings[0]["Account"], "(0)");
  EXPECT_EQ(warnings[0]["Org"], "(0)");
  EXPECT_EQ(warnings[0]["Msg"], "anonymous warning");
  // With the first id at N and this one at N - 199, the strictly falling order checked below
  // leaves no room for a gap among the 200 entries.
  EXPECT_EQ(warnings[199]["ID"], std::stoll(*newest) - 199);
  // Known accounts and organisations are written as name and id; the seeded warnings carry account
  // 1 and organisation 3.
  EXPECT_EQ(warnings[1]["Account"], "root(1)");
  EXPECT_EQ(warnings[1]["Org"], "acme(3)");
  for (size_t i = 1; i < warnings.size(); ++i) EXPECT_LT(warnings[i]["ID"], warnings[i - 1]["ID"]);
  const auto* info = Find(report["lastLogs"]["Info"], "TraceID", "info-bob");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ((*info)["Account"], "bob(7)");

  // No usage recorded yet.
  EXPECT_EQ(report["internalUsage"]["agents"], (nlohmann::ordered_json{{"p", nullptr}, {"s", ""}}));
  EXPECT_EQ(report["internalUsage"]["routers"], (nlohmann::ordered_json{{"p", nullptr}, {"s", ""}}));
  EXPECT_TRUE(report["database"].contains("Version"));
}

}  // namespace
}  // namespace tulmar::tulmar::testing
