// The calls that ask agents, through the server's own dispatch rows on the
// real bus and PostgreSQL, with in-process agents that answer on their own
// subjects, answer late, answer garbage or stay silent: debug, features,
// host figures of one and of all agents, and commands.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/agents.h"
#include "ds/debug.h"
#include "ds/json.h"
#include "fake_components.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy: acme's private token 70. Agents 401 edge-p1,
// 403 edge-dn (Down), 404 edge-dup, 407 edge-quiet (silent), 409
// edge-garbled (answers what does not decode) on 70; 402 edge-sh1 on 40
// (globex, shared with acme); 405 edge-dup and 406 edge-g1 on 41 (globex
// only); 408 edge-sys on the system token.
constexpr std::string_view kDiagSQL = R"sql(
INSERT INTO private_tokens (id, name, token) VALUES (70, 'acme-t70', 'pt-secret-70');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 70, 7, 3),
  ('agent', 401, 7, 3), ('agent', 403, 7, 3), ('agent', 404, 7, 3), ('agent', 407, 7, 3), ('agent', 409, 7, 3);
INSERT INTO agents (id, name, private_token_id, state) VALUES
  (401, 'edge-p1', 70, 1), (402, 'edge-sh1', 40, 1), (403, 'edge-dn', 70, 3), (404, 'edge-dup', 70, 1),
  (405, 'edge-dup', 41, 1), (406, 'edge-g1', 41, 1), (407, 'edge-quiet', 70, 1), (408, 'edge-sys', 0, 1),
  (409, 'edge-garbled', 70, 1);
)sql";

// Used twice: to serve these rows for the suite and to pick them out of the dispatch table. A name
// added here also needs its subject in the map that NineDispatchRows expects.
const char* const kDiagHandlers[] = {"apiHandler.AgentDebug", "apiHandler.AgentFeatures", "apiHandler.AgentCPU",
                                     "apiHandler.AgentMem",   "apiHandler.AgentNet",      "apiHandler.CPUStats",
                                     "apiHandler.MemoryStats", "apiHandler.NetStats",     "apiHandler.ExecuteCommand"};

// The agents of the fixture on their own subjects; 70-edge-p1 answers
// commands 1.5 s late.
class diagAgents {
 public:
  // A key is the private token's identifier, a dash and the agent's name, which keeps the two
  // agents called edge-dup apart: 70-edge-dup and 41-edge-dup. The Down agent gets a fake as well,
  // so a request wrongly sent to it would show up in Received().
  bool Start() {
    return fake_.Start("agent",
                       {"70-edge-p1", "40-edge-sh1", "70-edge-dn", "70-edge-dup", "41-edge-dup", "41-edge-g1",
                        "70-edge-quiet", "0-edge-sys", "70-edge-garbled"},
                       [this](const std::string& key, const qnats::Msg& m) { answer(key, m); });
  }
  // What was received: subject to payload.
  std::map<std::string, std::string> Received() { return fake_.Received(); }
  // Called between tests, and within one, so that counts of received subjects cover one step.
  void Clear() { fake_.Clear(); }

 private:
  // Replies go to the request's Reply subject. The silent agent returns without publishing, but
  // its request still appears in Received(), which the command test relies on.
  void answer(const std::string& key, const qnats::Msg& m) {
    if (key == "70-edge-quiet") return;
    if (key == "70-edge-garbled") {
      (void)fake_.Bus().Publish(m.Reply, "not json {");
      return;
    }
    // The task is the part after the last dot: "v1.agent.70-edge-p1.agent.cpu" gives "cpu".
    const std::string task = m.Subject.substr(m.Subject.rfind('.') + 1);
    std::string out;
    // The report carries a base URL of its own so that the debug test can tell the agent's config
    // from the stored one.
    if (task == "debug") {
      ds::AgentDebug report;
      report.Name = key;
      report.Config.BaseURL = "https://agent-side.example";
      (void)ds::AppendJSON(out, *ds::TypeOf<ds::AgentDebug>(), &report);
    } else if (task == "features") {
      out = nlohmann::json{{"quellorFeatures", key + "-features"}, {"TLSEnabled", true}}.dump();
    } else if (task == "cmd") {
      // The delay stays under the suite's 5s nats-timeout, so the answer still counts but arrives
      // after those of the other agents.
      if (key == "70-edge-p1") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      out = nlohmann::json{{"result", "ran on " + key}, {"status", 0}}.dump();
    } else {
      // Host figures echo the task and the key, which lets a test see which agent's answer ended
      // up under a shared name.
      out = nlohmann::json{{"task", task}, {"agent", key}}.dump();
    }
    (void)fake_.Bus().Publish(m.Reply, out);
  }

  fakeComponents fake_;
};

// The subject on which an agent is asked: "70-edge-p1" and "cpu" give
// "v1.agent.70-edge-p1.agent.cpu".
std::string diagSubject(const std::string& key, const std::string& task) {
  return fmt::format("v1.agent.{}.agent.{}", key, task);
}

// A call that asks a silent agent waits out nats-timeout.
constexpr Duration kDiagWait{60 * Duration::kSecond};

// Seeds the data, serves the handlers and starts the fake agents once for the suite; the tests
// share them. Failures in that set-up are kept in error_ and reported by SetUp in each test. The
// helpers build an envelope, send it and wait up to kDiagWait, which is well above the 5s given to
// agents.
class AgentDiagnosticsTest : public APIBusTest {
 protected:
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    error_ = SeedWithNatsTimeout(std::string(kDiagSQL), "5s");
    // Leaves agents_ null on failure. SetUp checks error_ before it touches agents_, so that order
    // has to stay.
    if (!error_.empty()) return;
    for (const char* name : kDiagHandlers) ServeRow(name);
    agents_ = std::make_unique<diagAgents>();
    if (!agents_->Start()) error_ = "fake agents did not start";
  }
  static void TearDownTestSuite() {
    // The fake agents go first, while the base fixture is still up; the rest undoes the set-up in
    // reverse.
    agents_.reset();
    args::ResetForTesting();
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    // Drops what earlier tests sent, since several checks are about subjects that must not have
    // been asked.
    agents_->Clear();
  }

  // Sends no body and no query; the agent is named by the envelope's id alone.
  static nlohmann::json Ask(const std::string& handler, std::string_view uid, int64_t id, std::string_view trace,
                            std::string_view method = "GET") {
    return Call(handler, Envelope(uid, method, id, std::nullopt, {}, trace), kDiagWait);
  }
  // Sends id 0, because the agents are chosen by the caller's rights and the query, not by an id.
  static nlohmann::json Command(std::string_view uid, const nlohmann::json& body,
                                std::map<std::string, std::string> query, std::string_view trace) {
    return Call("apiHandler.ExecuteCommand", Envelope(uid, "POST", 0, body.dump(), std::move(query), trace), kDiagWait);
  }
  // A debug reply, unpacked when it came compressed; `packed` tells which.
  static nlohmann::json Debug(std::string_view uid, int64_t id, std::string_view trace, bool* packed = nullptr) {
    return Unpacked(CallRaw("apiHandler.AgentDebug", Envelope(uid, "GET", id, std::nullopt, {}, trace), kDiagWait),
                    packed);
  }
  // A multiset, so that a name listed twice makes the comparison fail instead of being folded into
  // one.
  static std::multiset<std::string> Names(const nlohmann::json& stats) {
    std::multiset<std::string> out;
    for (const nlohmann::json& s : stats) out.insert(s["name"].get<std::string>());
    return out;
  }
  // The fallback is a string and not null, so an agent absent from the reply cannot pass a check
  // that its data is null.
  static nlohmann::json DataOf(const nlohmann::json& stats, const std::string& name) {
    for (const nlohmann::json& s : stats)
      if (s["name"] == name) return s["data"];
    return "missing";
  }

  static inline std::string error_;
  static inline std::unique_ptr<diagAgents> agents_;
};

TEST_F(AgentDiagnosticsTest, NineDispatchRows) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  // Keyed by subject, so a handler bound to a second subject adds an entry and fails the
  // comparison.
  std::map<std::string, std::string> rows;
  for (const Binding& row : DispatchTable(gens, "h42"))
    for (const char* name : kDiagHandlers)
      if (row.handler == name) rows[row.subject] = name;
  EXPECT_EQ(rows, (std::map<std::string, std::string>{{"v1.tulmar.agent.debug", "apiHandler.AgentDebug"},
                                                      {"v1.tulmar.agent.features", "apiHandler.AgentFeatures"},
                                                      {"v1.tulmar.agent.cpu", "apiHandler.AgentCPU"},
                                                      {"v1.tulmar.agent.mem", "apiHandler.AgentMem"},
                                                      {"v1.tulmar.agent.net", "apiHandler.AgentNet"},
                                                      {"v1.tulmar.stats.cpu", "apiHandler.CPUStats"},
                                                      {"v1.tulmar.stats.mem", "apiHandler.MemoryStats"},
                                                      {"v1.tulmar.stats.net", "apiHandler.NetStats"},
                                                      {"v1.tulmar.command.exec", "apiHandler.ExecuteCommand"}}));
  // A row in the table is not enough to be served. This registers the API handlers on an empty
  // registry and checks that none of the nine names is reported as lacking one.
  Handlers handlers;
  api::RegisterAPIHandlers(handlers, api());
  for (const Handlers::Missing& m : handlers.Unregistered(DispatchTable(gens, "h42")))
    for (const char* name : kDiagHandlers) EXPECT_NE(m.handler, name);
}

TEST_F(AgentDiagnosticsTest, DebugAndFeatures) {
  // acme may ask the features of the shared agent, never its debug report.
  nlohmann::json denied = Debug("s-root-imp", 402, "trace-dbg-shared");
  // Agent 402 sits on globex's token and is only shared with acme; sharing gives the features but
  // not the report.
  EXPECT_EQ(ReplyCode(denied), 500) << denied.dump();
  EXPECT_EQ(Msg(denied), "access denied, can only debug private agents.");
  nlohmann::json features = Ask("apiHandler.AgentFeatures", "s-root-imp", 402, "trace-feat-shared");
  ASSERT_EQ(ReplyCode(features), 0) << features.dump();
  EXPECT_EQ(features["RespData"]["quellorFeatures"], "40-edge-sh1-features");
  EXPECT_EQ(features["RespData"]["TLSEnabled"], true);
  // A features request carries JSON null, while a debug request below carries the trace identifier
  // as plain text.
  EXPECT_EQ(agents_->Received()[diagSubject("40-edge-sh1", "features")], "null");
  // The refusal must come before the agent is asked, so no debug request may have reached it.
  EXPECT_EQ(agents_->Received().count(diagSubject("40-edge-sh1", "debug")), 0u);

  // Its own agent's report comes compressed, with the stored config.
  bool packed = false;
  const nlohmann::json report = Debug("s-root-imp", 401, "trace-dbg-own", &packed);
  EXPECT_TRUE(packed);
  ASSERT_EQ(ReplyCode(report), 0) << report.dump();
  EXPECT_EQ(report["RespData"]["name"], "70-edge-p1");
  // Read straight from the database, so the expected config does not depend on the handler under
  // test.
  auto stored = db().Agents.GetByIDSecure(0, 401);
  ASSERT_TRUE(stored.ok()) << stored.err().text();
  std::string config;
  ASSERT_FALSE(ds::AppendJSON(config, *ds::TypeOf<ds::AgentConfig>(), &stored->Config));
  // Compared as parsed JSON, so spacing and key order do not matter.
  EXPECT_EQ(report["RespData"]["config"], nlohmann::json::parse(config));
  // Searches the whole reply, so the agent's own config cannot survive in some other field either.
  EXPECT_EQ(report.dump().find("agent-side.example"), std::string::npos);
  // Indexing the map gives an empty string for a subject that was not asked, so a missing request
  // fails the comparison.
  EXPECT_EQ(agents_->Received()[diagSubject("70-edge-p1", "debug")], "trace-dbg-own");

  // The administrator may debug any agent.
  nlohmann::json admin = Debug("s-root", 402, "trace-dbg-admin", &packed);
  EXPECT_TRUE(packed);
  EXPECT_EQ(ReplyCode(admin), 0) << admin.dump();
  EXPECT_EQ(admin["RespData"]["name"], "40-edge-sh1");

  struct Case {
    std::string handler;
    int64_t id;
    std::string msg;
  };
  // Two ways to fail: 407 does not answer and runs into nats-timeout, 409 answers with text that
  // is not JSON. Only the start of the message is fixed, as the cause follows the comma.
  const std::vector<Case> failed = {
      {"apiHandler.AgentDebug", 407, "error fetching debug for agent edge-quiet(407), "},
      {"apiHandler.AgentFeatures", 409, "error fetching features for agent edge-garbled(409), "},
  };
  for (const Case& c : failed) {
    // Debug replies go through the helper that unpacks compressed ones; the features call does not
    // need it.
    nlohmann::json got =
        c.handler == "apiHandler.AgentDebug" ? Debug("s-root", c.id, "trace-dbg-fail") : Ask(c.handler, "s-root", c.id, "trace-dbg-fail");
    EXPECT_EQ(ReplyCode(got), 500) << got.dump();
    EXPECT_TRUE(Msg(got).starts_with(c.msg)) << Msg(got);
  }
}

TEST_F(AgentDiagnosticsTest, FiguresOfOneAgent) {
  struct Case {
    std::string handler, task;
  };
  const std::vector<Case> cases = {
      {"apiHandler.AgentCPU", "cpu"}, {"apiHandler.AgentMem", "mem"}, {"apiHandler.AgentNet", "net"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    nlohmann::json got = Ask(c.handler, "s-root-imp", 401, "trace-fig-one");
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_EQ(got["RespData"]["name"], "edge-p1");
    // The agent's answer is handed on unchanged under data, with the plain agent name beside it
    // instead of the key.
    EXPECT_EQ(got["RespData"]["data"], (nlohmann::json{{"task", c.task}, {"agent", "70-edge-p1"}}));
    EXPECT_EQ(agents_->Received()[diagSubject("70-edge-p1", c.task)], "trace-fig-one");
    // A Down agent: success without data, nothing asked.
    nlohmann::json down = Ask(c.handler, "s-root-imp", 403, "trace-fig-down");
    ASSERT_EQ(ReplyCode(down), 0) << down.dump();
    // The code is 0 with null data, so a caller has to tell a Down agent by the missing data, not
    // by an error.
    EXPECT_TRUE(down["RespData"].is_null()) << down.dump();
  }
  EXPECT_EQ(agents_->Received().count(diagSubject("70-edge-dn", "cpu")), 0u);
  // An agent acme does not see is refused by the read.
  EXPECT_EQ(ReplyCode(Ask("apiHandler.AgentCPU", "s-root-imp", 406, "trace-fig-hidden")), 404);
}

TEST_F(AgentDiagnosticsTest, FiguresOfAllAgents) {
  // The reply covers many agents, yet the call still needs an id that can be found; 0 is refused
  // even for the administrator.
  nlohmann::json noID = Ask("apiHandler.CPUStats", "s-root", 0, "trace-fig-noid");
  EXPECT_EQ(ReplyCode(noID), 404) << noID.dump();
  EXPECT_EQ(Msg(noID), "id 0 not found");

  // One Stat per name, the silent and the garbled agent without data.
  nlohmann::json all = Ask("apiHandler.CPUStats", "s-root", 401, "trace-fig-all");
  ASSERT_EQ(ReplyCode(all), 0) << all.dump();
  // Eight agents are Running but there are seven names, as 404 and 405 are both edge-dup and share
  // one entry. The Down agent edge-dn is absent altogether.
  EXPECT_EQ(Names(all["RespData"]), (std::multiset<std::string>{"edge-dup", "edge-g1", "edge-garbled", "edge-p1",
                                                                "edge-quiet", "edge-sh1", "edge-sys"}));
  EXPECT_TRUE(DataOf(all["RespData"], "edge-quiet").is_null());
  EXPECT_TRUE(DataOf(all["RespData"], "edge-garbled").is_null());
  EXPECT_EQ(DataOf(all["RespData"], "edge-sys")["task"], "cpu");
  // That text is the zero time. Entries without data must carry a real time too.
  for (const nlohmann::json& s : all["RespData"]) EXPECT_NE(s["createdAt"], "0001-01-01T00:00:00Z") << s.dump();

  // acme never sees globex's own agents.
  nlohmann::json org = Ask("apiHandler.NetStats", "s-root-imp", 401, "trace-fig-org");
  ASSERT_EQ(ReplyCode(org), 0) << org.dump();
  EXPECT_EQ(Names(org["RespData"]),
            (std::multiset<std::string>{"edge-dup", "edge-garbled", "edge-p1", "edge-quiet", "edge-sh1", "edge-sys"}));
  // acme sees one of the two agents with this name, so the data must come from the one on token
  // 70.
  EXPECT_EQ(DataOf(org["RespData"], "edge-dup"), (nlohmann::json{{"task", "net"}, {"agent", "70-edge-dup"}}));
  EXPECT_EQ(agents_->Received().count(diagSubject("41-edge-g1", "net")), 0u);
}

TEST_F(AgentDiagnosticsTest, Commands) {
  struct Refusal {
    nlohmann::json body;
    std::map<std::string, std::string> query;
    std::string msg;
  };
  // A body without a command is treated like an empty one, and an unknown query column is the
  // caller's mistake, hence 400 for the three rows.
  const std::vector<Refusal> refused = {
      {{{"command", ""}}, {}, "command cannot be empty"},
      {nlohmann::json::object(), {}, "command cannot be empty"},
      {{{"command", "uptime"}}, {{"nosuchcolumn", "1"}}, "query failed: "},
  };
  for (const Refusal& r : refused) {
    nlohmann::json got = Command("s-root", r.body, r.query, "trace-cmd-no");
    EXPECT_EQ(ReplyCode(got), 400) << got.dump();
    EXPECT_TRUE(Msg(got).starts_with(r.msg)) << Msg(got);
  }
  // Nothing may be sent out before the request has been checked.
  EXPECT_TRUE(agents_->Received().empty());

  // acme commands its private Running agents only; the late one comes
  // last, the silent and the garbled one are left out.
  nlohmann::json org =
      Command("s-root-imp", {{"command", "uptime"}, {"result", "forged"}, {"agentId", 5}, {"status", 9}}, {},
              "trace-cmd-org");
  ASSERT_EQ(ReplyCode(org), 0) << org.dump();
  // Four agents are asked and two give a usable answer: 407 stays silent and 409 does not decode.
  ASSERT_EQ(org["RespData"].size(), 2u) << org.dump();
  // Results stand in the order they arrived: 401 sleeps 1.5 s, so 404 comes first despite its
  // higher number.
  EXPECT_EQ(org["RespData"][0]["agentId"], 404);
  EXPECT_EQ(org["RespData"][1]["agentId"], 401);
  for (const nlohmann::json& c : org["RespData"]) EXPECT_EQ(c["command"], "uptime");
  EXPECT_EQ(org["RespData"][1]["result"], "ran on 70-edge-p1");
  std::set<std::string> asked;
  for (const auto& [subject, data] : agents_->Received()) {
    asked.insert(subject);
    const nlohmann::json sent = nlohmann::json::parse(data);
    EXPECT_EQ(sent["command"], "uptime");
    EXPECT_EQ(sent["traceID"], "trace-cmd-org");
    EXPECT_EQ(sent["agentId"], 0);
    EXPECT_EQ(sent["result"], "");
    EXPECT_EQ(sent["status"], 0);
  }
  // The exact set also shows who was left out: the Down agent 403, the shared agent 402 and the
  // system agent 408.
  EXPECT_EQ(asked, (std::set<std::string>{diagSubject("70-edge-p1", "cmd"), diagSubject("70-edge-dup", "cmd"),
                                          diagSubject("70-edge-quiet", "cmd"), diagSubject("70-edge-garbled", "cmd")}));

  // The administrator commands every Running agent.
  agents_->Clear();
  nlohmann::json admin = Command("s-root", {{"command", "uptime"}}, {}, "trace-cmd-admin");
  ASSERT_EQ(ReplyCode(admin), 0) << admin.dump();
  std::set<int64_t> ids;
  for (const nlohmann::json& c : admin["RespData"]) ids.insert(c["agentId"].get<int64_t>());
  // The administrator's command reaches the eight Running agents on the three tokens and the
  // system token; the silent and the garbled one are asked but give no result, which leaves six.
  EXPECT_EQ(ids, (std::set<int64_t>{401, 402, 404, 405, 406, 408}));
  EXPECT_EQ(agents_->Received().size(), 8u);

  // State 3 is Down. The filter is combined with the Running condition, so no agent is left, and
  // the reply is an empty list and not null.
  nlohmann::json none = Command("s-root", {{"command", "uptime"}}, {{"state", "3"}}, "trace-cmd-none");
  ASSERT_EQ(ReplyCode(none), 0) << none.dump();
  EXPECT_EQ(none["RespData"], nlohmann::json::array());
}

}  // namespace
}  // namespace tulmar::tulmar::testing
