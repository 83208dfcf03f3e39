// The agents API through the server's own dispatch rows on the real bus and
// PostgreSQL: the list's access-level keys and tag visibility, the read,
// the delete's refusals, the routing switch, the tag assignment and the
// certificate assignment, with what each sends to the agents.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "args/args.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/agents/handler.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/qtx/qg_placement.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy and the tags: initech (6) without private tokens;
// acme owns private token 60; token 61 has no owner. Agents 201-205 on 60
// (private to acme), 206-209 on 40 (shared with acme), 210 on the system
// token, 211 on 41 (globex only), 212 on 61; 201 and 212 are Down, the
// rest Running. Agent 202 carries tags 30 (globex), 31 (acme) and 32
// (global). Certificates 500 (acme, in the database), 501 (acme, ACME not
// obtained), 502 (globex); agent 204 holds 500. ACME account 90 reaches its
// CA through agent 212.
constexpr std::string_view kAgentsAPISQL = R"sql(
INSERT INTO orgs (id, name) VALUES (6, 'initech');
INSERT INTO private_tokens (id, name, token) VALUES (60, 'acme-own', 'pt-secret-60'),
  (61, 'nobodys', 'pt-secret-61');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('privatetoken', 60, 1, 3), ('agent', 201, 1, 3), ('agent', 202, 1, 3), ('agent', 203, 1, 3),
  ('agent', 204, 1, 3), ('agent', 205, 1, 3), ('agent', 230, 1, 3), ('certificatetls', 500, 1, 3), ('certificatetls', 501, 1, 3),
  ('certificatetls', 502, 1, 5);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (150, 's-root-imp-initech', 1, 6, 1, true, 0, '', '', NOW() + interval '1 day');
INSERT INTO agents (id, name, private_token_id, state) VALUES
  (201, 'edge-a1', 60, 3), (202, 'edge-a2', 60, 1), (203, 'edge-a3', 60, 1), (204, 'edge-a4', 60, 1),
  (205, 'edge-a5', 60, 1), (206, 'edge-s1', 40, 1), (207, 'edge-s2', 40, 1), (208, 'edge-s3', 40, 1),
  (209, 'edge-s4', 40, 1), (210, 'edge-sys', 0, 1), (211, 'edge-g1', 41, 1), (212, 'edge-n1', 61, 3);
INSERT INTO agent_tags (agent_id, tag_id) VALUES (201, 31), (202, 30), (202, 31), (202, 32);
INSERT INTO certificates_tls (id, name, sha, location_type) VALUES
  (500, 'acme-upload', 'sha-500', 1), (501, 'acme-pending', 'sha-501', 3), (502, 'globex-cert', 'sha-502', 1);
INSERT INTO certificates_location_db VALUES (500, 'pem-500', 'key-500', true), (502, 'pem-502', 'key-502', true);
INSERT INTO certificates_location_db_acme (certificate_id, acme_id, valid, state) VALUES (501, 90, false, 1);
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES (500, 204, 'agent');
INSERT INTO acme (id, name, dir_url, contact, tos_url, eab_required, eab_key, agent_id, ca_status, caa_check,
                  caa_ident, kid, key_pair, created_at, updated_at) VALUES
  (90, 'ca-through-edge', 'https://ca.quellor.example/directory', '', '', false, '', 212, 'valid', false, '', '', '',
   NOW(), NOW());
CREATE FUNCTION agents_api_fail_commit() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN RAISE EXCEPTION 'commit refused for the test'; END $$;
CREATE CONSTRAINT TRIGGER agents_api_fail_commit AFTER INSERT ON agent_tags DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (NEW.tag_id = 77) EXECUTE FUNCTION agents_api_fail_commit();
)sql";

// The names do two jobs: SetUpTestSuite serves a dispatch row for each of them, and
// SevenDispatchRows picks table rows by exact match against them. A handler not named here is
// neither served by this suite nor checked against the table.
const char* const kAgentHandlers[] = {"apiHandler.AllAgents",         "apiHandler.ReadAgent",
                                      "apiHandler.DeleteAgent",       "apiHandler.AgentsStopRouting",
                                      "apiHandler.AgentsResumeRouting", "apiHandler.AgentCreateTag",
                                      "apiHandler.AgentAssignCertificate"};

// What the agents and the deployment engine are sent, by subject; the
// agents accept every configuration push.
class agentsBusWatch {
 public:
  // Runs in SetUp, before the test body makes any call, so nothing sent during a test can arrive
  // ahead of its subscription. A false result means that some step failed, and the final Flush has
  // to succeed as well: it makes the round trip that shows the subscriptions have reached the bus.
  bool Start() {
    bus_ = ConnectBus();
    if (bus_ == nullptr) return false;
    for (const char* s : {"v1.agent.*.agent.maintenance", "v1.agent.*.certificate.certificate",
                          "v1.tulmar.deployment.change"}) {
      auto sub = bus_->SubscribeSync(s);
      if (!sub.ok()) return false;
      subs_[s] = *sub;
    }
    // The server sends its configuration push as a request and waits for the answer, so without
    // this reply an assignment would sit out the timeout. The count goes up before the reply is
    // published, which means a test that already has the handler's answer can compare the count
    // without waiting.
    auto configure = bus_->Subscribe("v1.agent.*.agent.configure", [this](const qnats::Msg& m) {
      configures.fetch_add(1);
      (void)bus_->Publish(m.Reply, R"({"ErrorMsg":"","Configs":[]})");
    });
    if (!configure.ok()) return false;
    configure_ = *configure;
    return !bus_->Flush();
  }
  // The messages on `pattern` that come within `wait` (subject, data).
  std::vector<std::pair<std::string, std::string>> Take(const std::string& pattern, Duration wait) {
    // The pattern has to be one of the three strings that Start subscribed to, letter for letter,
    // because it is the key of the map. What one call takes is gone for the next, so a test can
    // check two steps one after the other.
    return TakeMessages(*subs_[pattern], wait);
  }
  // Atomic because the subscription's callback may run on another thread while the test reads it.
  // It starts at zero in each test, since gtest builds a new fixture object, and with it a new
  // watch, every time.
  std::atomic<int> configures{0};

 private:
  // Declared ahead of the subscriptions so that it is destroyed after them: members go in reverse
  // order, and the watch drops its subscriptions while it still holds the connection.
  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::map<std::string, std::shared_ptr<qnats::NatsSubHelper>> subs_;
  std::shared_ptr<qnats::Subscription> configure_;
};

// An agent is addressed by its private token's id joined to its name, so agent 202 on token 60
// becomes "60-edge-a2". The test gets the expected subject from the same generator type as the
// dispatch rows and doesn't spell it out by hand.
std::string agentsAPISubject(int64_t tokenID, const std::string& name, bool certificate) {
  auto gen = qnats::New("agent", fmt::format("{}-{}", tokenID, name));
  return certificate ? (*gen)->AgentBaseURLCertificate() : (*gen)->AgentMaintenance();
}

// The seed is loaded once and one server answers all the tests, so database rows that a test
// changes outlast it unless the test or SetUp puts them back. The tests that write tags therefore
// use agents 203 and 205, and leave 202 with the three tags that the visibility test expects.
class AgentsAPITest : public APIBusTest {
 protected:
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // A failure here is only recorded, and SetUp then fails each test with this text. The early
    // return leaves server_ null, which is why SetUp has to look at error_ before it touches the
    // server.
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kAgentsAPISQL)); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    // The configuration push waits this long for the agent's answer.
    args::ResetForTesting();
    if (args::ParseFlags("tulmar", {"tulmar", "-nats-timeout=20s"}, {})) {
      error_ = "nats-timeout not set";
      return;
    }
    server_ = SuiteServer();
    // The handler is put on the server before the server is handed to the fixture and the rows are
    // served, so a call can't arrive while the agents API is still without its handler.
    server_->ah = std::make_shared<AgentHandler>(server_.get());
    UseServer(server_.get());
    for (const char* name : kAgentHandlers) ServeRow(name);
  }
  static void TearDownTestSuite() {
    // The server closes before the base class takes down what it runs on. The flags are reset so
    // that the 20 second timeout doesn't carry over into another suite in the same process.
    CloseServer(server_);
    args::ResetForTesting();
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    // An UPDATE alone returns no row, so the closing SELECT gives Value something to compare and
    // shows that the whole text ran. The other statements in this suite that write through Value
    // end the same way.
    ASSERT_EQ(Value("UPDATE agents SET stop_routing = false; SELECT 'ok'"), "ok");
    // The tests compare this value with exact numbers, and the server is shared, so what an
    // earlier test left behind has to be cleared.
    server_->rh->routingDirty.store(0);
    ASSERT_TRUE(watch_.Start());
  }
  // The seam is a global. Clearing it here also covers a test that stops at a failed ASSERT before
  // it reaches its own reset, which would otherwise make later tag assignments fail.
  void TearDown() override { qgPlacementSeamForTesting = nullptr; }

  static nlohmann::json List(std::string_view uid, std::map<std::string, std::string> query, std::string_view trace) {
    return Call("apiHandler.AllAgents", Envelope(uid, "GET", 0, std::nullopt, std::move(query), trace));
  }
  // Agents are chosen by the query alone: the id in the envelope is 0 and there is no body. Stop
  // and resume take the same arguments, so one test case can be run through both.
  static nlohmann::json Routing(bool stop, std::string_view uid, std::map<std::string, std::string> query,
                                std::string_view trace) {
    return Call(stop ? "apiHandler.AgentsStopRouting" : "apiHandler.AgentsResumeRouting",
                Envelope(uid, "POST", 0, std::nullopt, std::move(query), trace));
  }
  // Ids {31, 31} become {"Tags":[{"id":31},{"id":31}]}, with the duplicate kept for the handler to
  // deal with. Starting from an explicit array makes an empty list travel as [] and not as null,
  // which the tests that clear tags depend on.
  static nlohmann::json Tags(std::string_view uid, int64_t agent, const std::vector<int64_t>& ids,
                             std::string_view trace) {
    nlohmann::json tags = nlohmann::json::array();
    for (int64_t id : ids) tags.push_back({{"id", id}});
    return Call("apiHandler.AgentCreateTag", Envelope(uid, "POST", agent, nlohmann::json{{"Tags", tags}}.dump(), {}, trace));
  }
  // Assigning and removing are the same call: a certificate id of 0 asks for the agent's
  // certificate to be taken away.
  static nlohmann::json Certificate(std::string_view uid, int64_t agent, int64_t cert, std::string_view trace) {
    return Call("apiHandler.AgentAssignCertificate",
                Envelope(uid, "POST", agent, nlohmann::json{{"id", cert}}.dump(), {}, trace));
  }
  // Keeps the order of the reply, as Levels does, so that a comparison also checks the sorting.
  static std::vector<int64_t> IDs(const nlohmann::json& agents) {
    std::vector<int64_t> out;
    for (const nlohmann::json& a : agents) out.push_back(a["id"]);
    return out;
  }
  static std::vector<int> Levels(const nlohmann::json& agents) {
    std::vector<int> out;
    for (const nlohmann::json& a : agents) out.push_back(a["accessLevel"]);
    return out;
  }
  // string_agg over no rows gives NULL, which COALESCE turns into an empty text, so an agent
  // without tags reads as "". The order is by number inside the aggregate, which makes the result
  // the same on each run, such as "30,31,32".
  static std::string StoredTags(int64_t agent) {
    return Value(fmt::format(
        "SELECT COALESCE(string_agg(tag_id::text, ',' ORDER BY tag_id), '') FROM agent_tags WHERE agent_id = {}",
        agent));
  }
  // Looks at the whole table and not just at the agents a test names, so an agent that was stopped
  // by mistake shows up in the comparison too.
  static std::string Stopped() {
    return Value(
        "SELECT COALESCE(string_agg(id::text, ',' ORDER BY id), '') FROM agents WHERE stop_routing");
  }

  // Static because the suite's setup writes it before any fixture object exists. Empty means that
  // the setup went through.
  static inline std::string error_;
  static inline std::unique_ptr<Tulmar> server_;
  agentsBusWatch watch_;
};

TEST_F(AgentsAPITest, SevenDispatchRows) {
  // Nothing is sent in this test: it reads the table as data. Comparing whole sets catches a
  // subject that is missing and also an extra one bound to one of these handlers.
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  std::set<std::string> rows;
  for (const Binding& row : DispatchTable(gens, "h41"))
    for (const char* name : kAgentHandlers)
      if (row.handler == name) rows.insert(row.subject);
  EXPECT_EQ(rows, (std::set<std::string>{"v1.tulmar.agent.all", "v1.tulmar.agent.read", "v1.tulmar.agent.delete",
                                         "v1.tulmar.agent.agentstoprouting", "v1.tulmar.agent.agentresumerouting",
                                         "v1.tulmar.agent.create", "v1.tulmar.agent.certificate"}));
  // The table only names its handlers, so a row can exist with nothing registered behind it. Other
  // handlers may be missing here without failing the test; just the seven are looked for.
  Handlers handlers;
  api::RegisterAPIHandlers(handlers, api());
  for (const Handlers::Missing& m : handlers.Unregistered(DispatchTable(gens, "h41")))
    for (const char* name : kAgentHandlers) EXPECT_NE(m.handler, name);
}

TEST_F(AgentsAPITest, ListAccessLevelSortAndFilter) {
  // acme sees 201-210 (by id: five private, four shared, one system).
  struct Case {
    std::map<std::string, std::string> query;
    std::vector<int> levels;
  };
  // The private agents 201-205 have level 3, the shared 206-209 level 2 and the system agent 210
  // level 1. Key and direction are accepted in any case, and no direction means ascending. With
  // take=6 the page is 201-206, so ascending gives one 2 and five 3s, and the system agent's 1
  // never appears. A level that no agent has gives an empty list, not an error.
  const std::vector<Case> cases = {
      {{{"sort", "AccessLevel:ASC"}}, {1, 2, 2, 2, 2, 3, 3, 3, 3, 3}},
      {{{"sort", "accesslevel"}}, {1, 2, 2, 2, 2, 3, 3, 3, 3, 3}},
      {{{"sort", "accesslevel:desc"}}, {3, 3, 3, 3, 3, 2, 2, 2, 2, 1}},
      {{{"SORT", "accesslevel:desc"}, {"take", "6"}}, {3, 3, 3, 3, 3, 2}},
      {{{"sort", "AccessLevel:asc"}, {"take", "6"}}, {2, 3, 3, 3, 3, 3}},
      {{{"accesslevel", "2"}}, {2, 2, 2, 2}},
      {{{"AccessLevel", "9"}}, {}},
  };
  for (const Case& c : cases) {
    nlohmann::json got = List("s-root-imp", c.query, "trace-ag-list");
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_EQ(Levels(got["RespData"]), c.levels) << nlohmann::json(c.query).dump();
    // Count is taken before the page is cut and before the level filter: it stays 10 for take=6,
    // for the four agents of level 2, and even for level 9, where the list is empty.
    EXPECT_EQ(got["Count"], 10) << nlohmann::json(c.query).dump();
  }
  // Only the page is sorted: the first six by id, the shared 206 first.
  nlohmann::json page = List("s-root-imp", {{"sort", "accesslevel:asc"}, {"take", "6"}}, "trace-ag-page");
  EXPECT_EQ(IDs(page["RespData"]).front(), 206);
  std::vector<int64_t> ids = IDs(page["RespData"]);
  // The reply is ordered by level, and the order among agents of equal level is not something this
  // test fixes. Sorting the ids first leaves only the question of which six agents made the page.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{201, 202, 203, 204, 205, 206}));
}

TEST_F(AgentsAPITest, ListBadFilters) {
  nlohmann::json bad = List("s-root-imp", {{"accesslevel", "abc"}}, "trace-ag-abc");
  EXPECT_EQ(ReplyCode(bad), 500);
  EXPECT_TRUE(Msg(bad).starts_with("invalid filter for accesslevel: ")) << Msg(bad);
  // The message names the key that was wrong but doesn't repeat the value the caller sent.
  EXPECT_EQ(Msg(bad).find("abc"), std::string::npos) << Msg(bad);
  // Parsed per agent: an empty page never reports it.
  nlohmann::json empty = List("s-root-imp", {{"accesslevel", "abc"}, {"name", "no-such-agent"}}, "trace-ag-abc0");
  EXPECT_EQ(ReplyCode(empty), 0) << empty.dump();
  EXPECT_EQ(empty["RespData"], nlohmann::json::array());
  // A hostile key never reaches SQL.
  nlohmann::json hostile = List("s-root", {{"name = name; DROP TABLE agents; --", "x"}}, "trace-ag-hostile");
  EXPECT_EQ(ReplyCode(hostile), 400);
  EXPECT_TRUE(Msg(hostile).starts_with("query failed: ")) << Msg(hostile);
  // Ids 202 to 212 are eleven seeded agents. The count shows that the table still exists and that
  // none of those rows went with the injected statement.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM agents WHERE id BETWEEN 202 AND 212"), "11");
}

TEST_F(AgentsAPITest, TagVisibilityPerCaller) {
  // Tags come out in the order of the reply, so the comparisons below also expect them by
  // ascending id. An agent that is not in the list gives an empty vector, the same as one without
  // tags.
  auto tagsOf = [](const nlohmann::json& agents, int64_t id) {
    std::vector<int64_t> out;
    for (const nlohmann::json& a : agents)
      if (a["id"] == id)
        for (const nlohmann::json& t : a["tags"]) out.push_back(t["id"]);
    return out;
  };
  nlohmann::json admin = List("s-root", {{"id", "202"}}, "trace-ag-vis-admin");
  EXPECT_EQ(tagsOf(admin["RespData"], 202), (std::vector<int64_t>{30, 31, 32}));
  // The same agent through a session acting for acme: its own tag 31 and the global 32 are shown,
  // while globex's tag 30 is left out although it is on the agent.
  nlohmann::json imp = List("s-root-imp", {{"id", "202"}}, "trace-ag-vis-imp");
  EXPECT_EQ(tagsOf(imp["RespData"], 202), (std::vector<int64_t>{31, 32}));

  nlohmann::json read = Call("apiHandler.ReadAgent", Envelope("s-root-imp", "GET", 202, std::nullopt, {}, "trace-ag-read"));
  ASSERT_EQ(ReplyCode(read), 0) << read.dump();
  EXPECT_EQ(read["RespData"]["accessLevel"], 3);
  // A read returns one object where the list returns an array, so it is wrapped in an array of one
  // to go through the same lambda.
  EXPECT_EQ(tagsOf(nlohmann::json::array({read["RespData"]}), 202), (std::vector<int64_t>{31, 32}));
}

TEST_F(AgentsAPITest, ReadHidesCertificateMaterial) {
  nlohmann::json read = Call("apiHandler.ReadAgent", Envelope("s-root-imp", "GET", 204, std::nullopt, {}, "trace-ag-r204"));
  ASSERT_EQ(ReplyCode(read), 0) << read.dump();
  // The whole reply is searched as text, so the certificate, its key or its hash would be found
  // under whatever field they appeared. The id has to be there, which shows that the certificate
  // was loaded and its material held back.
  const std::string text = read.dump();
  EXPECT_EQ(read["RespData"]["certificate"]["id"], 500);
  for (const char* secret : {"pem-500", "key-500", "sha-500"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Agent 211 is on globex's token. For acme the answer is 404, as for an agent that doesn't
  // exist, and not a refusal that would confirm it.
  nlohmann::json other = Call("apiHandler.ReadAgent", Envelope("s-root-imp", "GET", 211, std::nullopt, {}, "trace-ag-r211"));
  EXPECT_EQ(ReplyCode(other), 404) << other.dump();
}

TEST_F(AgentsAPITest, DeleteRefusalsAndSuccess) {
  // An acme row of a restored database, text columns NULL: it is read, not
  // a reason to fail every delete.
  ASSERT_EQ(Value("INSERT INTO acme (id, name, eab_required, agent_id, caa_check, created_at, updated_at) "
                  "VALUES (92, NULL, false, 211, false, NOW(), NOW()); SELECT 'ok'"),
            "ok");
  struct Case {
    int64_t id;
    int code;
    std::string msg;
  };
  // Agent 202 is Running, which is enough to refuse it. Agent 212 is Down and passes that check,
  // so the ACME account 90 that goes through it is the only thing left to stop the delete.
  const std::vector<Case> refused = {
      {202, 400, "failed to delete agent edge-a2(202), state not down"},
      {212, 400, "agent cannot be deleted, in use by ACME account: 90"},
  };
  for (const Case& c : refused) {
    nlohmann::json got = Call("apiHandler.DeleteAgent", Envelope("s-root", "DELETE", c.id, std::nullopt, {}, "trace-ag-del-no"));
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    EXPECT_EQ(Value(fmt::format("SELECT COUNT(*) FROM agents WHERE id = {}", c.id)), "1");
  }
  // Made here and not in the seed because the list test counts exactly ten agents for acme. Its
  // ownership row is already seeded, so acme may delete it, and state 3 is Down. The tag is there
  // to show that the delete clears agent_tags as well.
  ASSERT_EQ(Value("INSERT INTO agents (id, name, private_token_id, state) VALUES (230, 'edge-gone', 60, 3); "
                  "INSERT INTO agent_tags (agent_id, tag_id) VALUES (230, 31); SELECT 'ok'"),
            "ok");
  nlohmann::json got = Call("apiHandler.DeleteAgent", Envelope("s-root-imp", "DELETE", 230, std::nullopt, {}, "trace-ag-del"));
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM agents WHERE id = 230"), "0");
  EXPECT_EQ(StoredTags(230), "");
  EXPECT_EQ(AuditTexts("trace-ag-del"), (std::vector<std::string>{"[impersonating] delete agent edge-gone(230)"}));
}

TEST_F(AgentsAPITest, StopRoutingPageAndMessages) {
  // Ten Running agents for the administrator; take=2 changes two.
  nlohmann::json got = Routing(true, "s-root", {{"state", "1"}, {"take", "2"}}, "trace-ag-stop");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  // Count tells how many agents matched the filter, not how many were changed: twelve agents less
  // the Down 201 and 212 make ten, while take=2 stops only the two lowest ids, 202 and 203.
  EXPECT_EQ(got["Count"], 10);
  EXPECT_TRUE(got["RespData"].is_null()) << got.dump();
  EXPECT_EQ(Stopped(), "202,203");
  auto sent = watch_.Take("v1.agent.*.agent.maintenance", Duration{5 * Duration::kSecond});
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{agentsAPISubject(60, "edge-a2", false), "true"},
                                                                    {agentsAPISubject(60, "edge-a3", false), "true"}}));
  EXPECT_EQ(AuditTexts("trace-ag-stop").size(), 2u);
  EXPECT_EQ(AuditRows("trace-ag-stop", 2).at(0).Msg, "stop routing to agent edge-a2(202)");
  // The value is 1 although two agents were changed by the call.
  EXPECT_EQ(server_->rh->routingDirty.load(), 1u);

  // The two "true" messages were taken above, so the next Take sees only what this call sends: one
  // "false" to agent 202. Agent 203 isn't in the filter and stays stopped.
  nlohmann::json resume = Routing(false, "s-root", {{"id", "202"}}, "trace-ag-resume");
  ASSERT_EQ(ReplyCode(resume), 0) << resume.dump();
  EXPECT_EQ(Stopped(), "203");
  EXPECT_EQ(watch_.Take("v1.agent.*.agent.maintenance", Duration{5 * Duration::kSecond}),
            (std::vector<std::pair<std::string, std::string>>{{agentsAPISubject(60, "edge-a2", false), "false"}}));
}

TEST_F(AgentsAPITest, RoutingOrganisationScopeAndRefusals) {
  // acme acts only on agents of its own private token, never on shared or
  // system-token ones.
  nlohmann::json got = Routing(true, "s-root-imp", {{"state", "1"}}, "trace-ag-org");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  // acme's token 60 has five agents, and state=1 leaves out the Down 201, so four remain. The
  // shared 206-209 and the system agent 210 are Running too, and would have made it nine.
  EXPECT_EQ(got["Count"], 4);
  EXPECT_EQ(Stopped(), "202,203,204,205");
  (void)watch_.Take("v1.agent.*.agent.maintenance", Duration{2 * Duration::kSecond});
  // The checks after the refusals expect no stopped agent and a zero value, so the traces of the
  // successful call are cleared first.
  ASSERT_EQ(Value("UPDATE agents SET stop_routing = false; SELECT 'ok'"), "ok");
  server_->rh->routingDirty.store(0);

  struct Case {
    std::string uid;
    std::map<std::string, std::string> query;
    std::string msg;
  };
  // A query that narrows nothing is refused, so an administrator can't switch all agents by
  // leaving the filter out. initech has no private tokens and is turned away whatever it asks for.
  // A filter that matches no agent is an error here, unlike in the list, where it gives an empty
  // page.
  const std::vector<Case> cases = {
      {"s-root", {}, "filter required for this action"},
      // A private token alone names no agents.
      {"s-root", {{"private_token_id", "60"}}, "filter required for this action"},
      {"s-root", {{"private_token_id", "60"}, {"agents.private_token_id", "60"}}, "filter required for this action"},
      {"s-root-imp-initech", {{"take", "5"}}, "no access to specified agents"},
      {"s-root", {{"name", "no-such-agent"}}, "agents not found or no access to specified agents"},
  };
  for (const Case& c : cases) {
    // Stop and resume have to refuse with the same code and text, so each case goes through both.
    for (bool stop : {true, false}) {
      nlohmann::json r = Routing(stop, c.uid, c.query, "trace-ag-route-no");
      EXPECT_EQ(ReplyCode(r), 400) << r.dump();
      EXPECT_EQ(Msg(r), c.msg);
      EXPECT_TRUE(r["RespData"].is_null());
    }
  }
  nlohmann::json bad = Routing(true, "s-root", {{"nosuchcolumn", "1"}}, "trace-ag-route-bad");
  EXPECT_EQ(ReplyCode(bad), 400);
  EXPECT_TRUE(Msg(bad).starts_with("query failed: ")) << Msg(bad);
  // One check for all the refused calls together: no row changed, no agent was told, and the value
  // stayed at zero.
  EXPECT_EQ(Stopped(), "");
  EXPECT_TRUE(watch_.Take("v1.agent.*.agent.maintenance", Duration{1 * Duration::kSecond}).empty());
  EXPECT_EQ(server_->rh->routingDirty.load(), 0u);

  // With another key the token key is dropped and the call acts on what is
  // left.
  nlohmann::json one = Routing(true, "s-root", {{"private_token_id", "40"}, {"take", "1"}}, "trace-ag-route-tk");
  ASSERT_EQ(ReplyCode(one), 0) << one.dump();
  // Twelve is the whole table, which shows that the token key was dropped: token 40 alone has four
  // agents. take=1 then picks the lowest id, 201, which is on token 60.
  EXPECT_EQ(one["Count"], 12);
  EXPECT_EQ(Stopped(), "201");
}

TEST_F(AgentsAPITest, TagAssignment) {
  // acme names its tag twice: stored once, the other organisations' tags
  // kept.
  nlohmann::json got = Tags("s-root-imp", 203, {31, 31}, "trace-ag-tags");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(StoredTags(203), "31");
  // Written straight to the table because acme couldn't assign these itself: tag 30 is globex's
  // and 32 is global. The next call names only 31 and must leave both in place.
  ASSERT_EQ(Value("INSERT INTO agent_tags (agent_id, tag_id) VALUES (203, 30), (203, 32); SELECT 'ok'"), "ok");
  got = Tags("s-root-imp", 203, {31}, "trace-ag-tags2");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(StoredTags(203), "30,31,32");
  // The audit text lists all the tags the agent ends up with, including the two that were kept,
  // and not just the one in the request.
  EXPECT_EQ(AuditTexts("trace-ag-tags2"),
            (std::vector<std::string>{"[impersonating] add tags acme-tag,globex-tag,global-tag to agent edge-a3(203)"}));
  auto triggers = watch_.Take("v1.tulmar.deployment.change", Duration{5 * Duration::kSecond});
  // One trigger for each of the two successful assignments, so index 1 is the second. The
  // configuration pushes below are counted the same way.
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(triggers[1].second)["trigger"], 5);
  EXPECT_EQ(watch_.configures.load(), 2);
  // Two assignments still leave 1, so this value can't be read as a count of calls.
  EXPECT_EQ(server_->rh->routingDirty.load(), 1u);

  // acme's empty list drops only its own tags.
  got = Tags("s-root-imp", 203, {}, "trace-ag-tags-empty");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(StoredTags(203), "30,32");
}

TEST_F(AgentsAPITest, TagAssignmentRefusals) {
  // Makes the placement check fail for whatever agent it is given. The cases that expect a tag
  // error therefore also show that the tags are checked first, since this failure would otherwise
  // be the answer.
  qgPlacementSeamForTesting = [](const ds::Agent&) { return helpers::Error::New("root group on shared agent"); };
  struct Case {
    std::string uid;
    std::vector<int64_t> tags;
    int code;
    std::string msg;
  };
  // Tag 30 belongs to globex, so acme is told it doesn't exist. The global tag 32 is visible to
  // acme but not its to assign, so that one is a 403. When placement fails, the caller gets a
  // general text and not the error from the seam.
  const std::vector<Case> cases = {
      {"s-root-imp", {31, 30}, 404, "tag 30 does not exist"},
      {"s-root-imp", {31, 32}, 403, "access denied to tag 32"},
      {"s-root-imp", {31}, 400, "tags will collide with current deployed QTXGroups"},
      {"s-root", {999}, 404, "tag 999 does not exist"},
  };
  for (const Case& c : cases) {
    nlohmann::json got = Tags(c.uid, 202, c.tags, "trace-ag-tags-no");
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    // The first two lists begin with tag 31, which acme may use. The stored tags being unchanged
    // shows that a refusal part of the way through the list leaves nothing half done.
    EXPECT_EQ(StoredTags(202), "30,31,32");
  }
  // A commit that fails sends no configuration.
  qgPlacementSeamForTesting = nullptr;
  // The seed has a deferred constraint trigger that raises when tag 77 is stored. Being deferred,
  // it lets the insert pass and fails at commit, so the handler gets through all its earlier steps
  // before the error.
  nlohmann::json failed = Tags("s-root", 205, {77}, "trace-ag-tags-commit");
  EXPECT_EQ(ReplyCode(failed), 500) << failed.dump();
  EXPECT_EQ(StoredTags(205), "");
  EXPECT_TRUE(watch_.Take("v1.tulmar.deployment.change", Duration{1 * Duration::kSecond}).empty());
  EXPECT_EQ(watch_.configures.load(), 0);
  EXPECT_EQ(server_->rh->routingDirty.load(), 0u);

  // The administrator's empty list removes every tag and skips the check.
  ASSERT_EQ(Value("INSERT INTO agent_tags (agent_id, tag_id) VALUES (205, 30), (205, 32); SELECT 'ok'"), "ok");
  nlohmann::json cleared = Tags("s-root", 205, {}, "trace-ag-tags-clear");
  ASSERT_EQ(ReplyCode(cleared), 0) << cleared.dump();
  EXPECT_EQ(StoredTags(205), "");
}

TEST_F(AgentsAPITest, CertificateAssignment) {
  struct Case {
    std::string uid;
    int64_t agent;
    int64_t cert;
    int code;
    std::string msg;
  };
  // The first three are refused because of the agent: 210 is on the system token, 212 on a private
  // token that isn't the administrator's, and 206 is only shared, where even a removal (id 0) is
  // refused. The last two use acme's own agent 203, so the certificate is the reason: 501 is not
  // valid yet and 502 is globex's.
  const std::vector<Case> refused = {
      {"s-root-imp", 210, 500, 403, "certificate handling on non-private agents is not allowed for organizations"},
      {"s-root", 212, 0, 403, "system admin cannot assign certificate to others private agents"},
      // Token 40 is globex's, only shared with acme.
      {"s-root-imp", 206, 0, 403, "certificate handling on non-owned private agents is not allowed for organizations"},
      {"s-root-imp", 203, 501, 400, "cannot assign ACME certificate that is not obtained yet"},
      {"s-root-imp", 203, 502, 404, "could not find certificate with ID: 502"},
  };
  for (const Case& c : refused) {
    nlohmann::json got = Certificate(c.uid, c.agent, c.cert, "trace-ag-cert-no");
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
  }
  EXPECT_TRUE(watch_.Take("v1.agent.*.certificate.certificate", Duration{1 * Duration::kSecond}).empty());
  // The one row left is the seeded link between agent 204 and certificate 500, so no refused call
  // added or removed a link.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM certificates_resources WHERE resource_type = 'agent'"), "1");

  // Certificate 500 is already on agent 204, so this also shows that one certificate may serve
  // more than one agent.
  nlohmann::json added = Certificate("s-root-imp", 203, 500, "trace-ag-cert-add");
  ASSERT_EQ(ReplyCode(added), 0) << added.dump();
  EXPECT_EQ(added["RespData"], "");
  EXPECT_EQ(AuditTexts("trace-ag-cert-add"),
            (std::vector<std::string>{"[impersonating] certificate: acme-upload(500) has been added"}));
  auto pushed = watch_.Take("v1.agent.*.certificate.certificate", Duration{5 * Duration::kSecond});
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].first, agentsAPISubject(60, "edge-a3", true));
  // The agent needs the real certificate, so the push carries the PEM text that the read API keeps
  // out of its reply.
  EXPECT_NE(pushed[0].second.find("pem-500"), std::string::npos) << pushed[0].second;

  nlohmann::json removed = Certificate("s-root-imp", 203, 0, "trace-ag-cert-rm");
  ASSERT_EQ(ReplyCode(removed), 0) << removed.dump();
  EXPECT_EQ(AuditTexts("trace-ag-cert-rm"), (std::vector<std::string>{"[impersonating] certificate has been removed"}));
  pushed = watch_.Take("v1.agent.*.certificate.certificate", Duration{5 * Duration::kSecond});
  ASSERT_EQ(pushed.size(), 1u);
  // A removal is announced too: the agent gets a message with id 0, which is how it learns that
  // its certificate is gone.
  EXPECT_EQ(nlohmann::json::parse(pushed[0].second)["id"], 0);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM certificates_resources WHERE resource_id = 203"), "0");
}

}  // namespace
}  // namespace tulmar::tulmar::testing
