// Deploy, validate and compile through the server's own dispatch rows on the
// real bus and PostgreSQL, played as the gateway, with in-process agents
// that answer the compile requests on their validate subjects: the
// recorded outcome of a deploy, its refusals, the running window, the
// compile slots per agent, and calls that compile without storing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "args/args.h"
#include "compile_agents.h"
#include "git_world.h"
#include "helpers/file_path.h"
#include "tulmar/deploy/compile_slots.h"
#include "zip/zip.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// erin (11) of globex. Private tokens 80 (globex) and 60 (acme). Agents on
// 80: 3 edge-a and 4 edge-b tagged 30, 6 edge-quiet (never answers) and 7
// edge-fail (refuses) tagged 77; 8 edge-acme on 60, tagged 30, listed as
// globex's agent but unusable by it through acme's token. Files 100
// (versions 1 and 2), 101 and 102. Groups of globex, each with a domain of
// its own unless said: 5 web (100 v1 + 101 v1), 8 shop (102 v1, its latest
// log holds the same), 9 fail-web (tags 77), 10 busy (a deploy running
// until 2099), 11 upgrading (a rolling upgrade), 12 plain, 13 git-web (git
// repository 9), 15-18 slot and parallel groups, 19 detached, 20 live
// (deployed: 100 v2 + 101 v1), 21 clash (live's domain), 22 no domain,
// 24 and 25 for failing statements. Tag set [30] unless said.
constexpr std::string_view kDeploySQL = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{{}}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 21);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (130, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO private_tokens (id, name, token) VALUES (80, 'globex-edge', 'pt-secret-80'),
  (60, 'acme-edge', 'pt-secret-60');
INSERT INTO agents (id, name, private_token_id, state) VALUES (3, 'edge-a', 80, 1), (4, 'edge-b', 80, 1),
  (6, 'edge-quiet', 80, 1), (7, 'edge-fail', 80, 1), (8, 'edge-acme', 60, 1);
INSERT INTO agent_tags (agent_id, tag_id) VALUES (3, 30), (4, 30), (6, 77), (7, 77), (8, 30);
INSERT INTO files (id, name, dir, branch, git_repo_id, created_at, updated_at) VALUES
  (100, 'main.qtx', '', '', 0, NOW(), NOW()), (101, 'inc.qtx', 'conf', '', 0, NOW(), NOW()),
  (102, 'shop.qtx', '', '', 0, NOW(), NOW());
INSERT INTO file_versions (file_id, version, name, description, label, source, sha, dir, git_sha, created_at) VALUES
  (100, 1, 'main.qtx', '', '', 'bWFpbiB2MQ==', 's100-1', '', '', NOW()),
  (100, 2, 'main.qtx', '', '', 'bWFpbiB2Mg==', 's100-2', '', '', NOW()),
  (101, 1, 'inc.qtx', '', '', 'aW5jIHYx', 's101-1', 'conf', '', NOW()),
  (102, 1, 'shop.qtx', '', '', 'c2hvcCB2MQ==', 's102-1', '', '', NOW());
INSERT INTO git_repos (id, name, url, username, token, created_at, updated_at) VALUES
  (9, 'web-src', '{daemon}shop.git', '', '', NOW(), NOW());
INSERT INTO qtx_groups (id, name, root, deployed) VALUES
  (5, 'web', false, false), (8, 'shop', false, false), (9, 'fail-web', false, false), (10, 'busy', false, false),
  (11, 'upgrading', false, false), (12, 'plain', false, false), (13, 'git-web', false, false),
  (15, 'slot-a', false, false), (16, 'slot-b', false, false), (17, 'par-a', false, false),
  (18, 'par-b', false, false), (19, 'detached', false, false), (20, 'live', false, true),
  (21, 'clash', false, false), (22, 'nodomain', false, false), (24, 'state-write', false, false),
  (25, 'outcome', false, false);
INSERT INTO git_configs (git_repo_id, qtx_group_id, dir, branch, exclude, main_qtx) VALUES
  (9, 13, 'edge', 'main', '', 'main.qtx');
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES
  (5, '{{30}}'), (8, '{{30}}'), (9, '{{77}}'), (10, '{{30}}'), (11, '{{30}}'), (12, '{{30}}'), (13, '{{30}}'),
  (15, '{{30}}'), (16, '{{30}}'), (17, '{{30}}'), (18, '{{30}}'), (19, '{{30}}'), (20, '{{30}}'), (21, '{{30}}'),
  (22, '{{30}}'), (24, '{{30}}'), (25, '{{30}}');
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES
  (5, 100, 1, true), (5, 101, 1, false), (8, 102, 1, true), (9, 100, 1, true), (10, 100, 1, true),
  (11, 100, 1, true), (12, 100, 1, true), (15, 100, 1, true), (16, 100, 1, true), (17, 100, 1, true),
  (18, 100, 1, true), (19, 100, 1, true), (20, 100, 2, true), (20, 101, 1, false), (21, 100, 1, true),
  (22, 100, 1, true), (24, 100, 1, true), (25, 100, 1, true);
INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES
  (41, 'web.test', NOW(), NOW()), (42, 'shop.test', NOW(), NOW()), (43, 'fail.test', NOW(), NOW()),
  (44, 'busy.test', NOW(), NOW()), (45, 'upgrading.test', NOW(), NOW()), (46, 'plain.test', NOW(), NOW()),
  (47, 'git.test', NOW(), NOW()), (48, 'slot-a.test', NOW(), NOW()), (49, 'slot-b.test', NOW(), NOW()),
  (50, 'par-a.test', NOW(), NOW()), (51, 'par-b.test', NOW(), NOW()), (52, 'detached.test', NOW(), NOW()),
  (53, 'live.test', NOW(), NOW()), (55, 'state.test', NOW(), NOW()), (56, 'outcome.test', NOW(), NOW());
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES
  (5, 41), (8, 42), (9, 43), (10, 44), (11, 45), (12, 46), (13, 47), (15, 48), (16, 49), (17, 50), (18, 51),
  (19, 52), (20, 53), (21, 53), (24, 55), (25, 56);
INSERT INTO deploy_logs (id, qtx_group_id, created_at) VALUES (700, 8, NOW());
INSERT INTO deploy_log_files (deploy_log_id, file_id, file_version, is_main) VALUES (700, 102, 1, true);
SELECT setval('deploy_logs_id_seq', 1000);
INSERT INTO deploys (qtx_group_id, deploy_method, detached, status, git_sha, created_at, expire_at) VALUES
  (10, 2, false, 1, '', NOW(), '2099-01-02 03:04:05.5+00');
INSERT INTO rolling_upgrades (qtx_group_id, git_sha, interval) VALUES (11, '', 0);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('privatetoken', 80, 11, 5), ('privatetoken', 60, 7, 3), ('gitrepo', 9, 11, 5), ('agent', 3, 11, 5),
  ('agent', 4, 11, 5), ('agent', 6, 11, 5), ('agent', 7, 11, 5), ('agent', 8, 11, 5),
  ('domain', 41, 11, 5), ('domain', 42, 11, 5), ('domain', 43, 11, 5), ('domain', 44, 11, 5), ('domain', 45, 11, 5),
  ('domain', 46, 11, 5), ('domain', 47, 11, 5), ('domain', 48, 11, 5), ('domain', 49, 11, 5), ('domain', 50, 11, 5),
  ('domain', 51, 11, 5), ('domain', 52, 11, 5), ('domain', 53, 11, 5), ('domain', 55, 11, 5), ('domain', 56, 11, 5),
  ('file', 100, 11, 5), ('file', 101, 11, 5), ('file', 102, 11, 5), ('deploylog', 700, 11, 5),
  ('qtxgroup', 5, 11, 5), ('qtxgroup', 8, 11, 5), ('qtxgroup', 9, 11, 5), ('qtxgroup', 10, 11, 5),
  ('qtxgroup', 11, 11, 5), ('qtxgroup', 12, 11, 5), ('qtxgroup', 13, 11, 5), ('qtxgroup', 15, 11, 5),
  ('qtxgroup', 16, 11, 5), ('qtxgroup', 17, 11, 5), ('qtxgroup', 18, 11, 5), ('qtxgroup', 19, 11, 5),
  ('qtxgroup', 20, 11, 5), ('qtxgroup', 21, 11, 5), ('qtxgroup', 22, 11, 5), ('qtxgroup', 24, 11, 5),
  ('qtxgroup', 25, 11, 5);
)sql";

// The rows the suite's world is set up with. Send() puts "apiHandler." before the short names the
// tests use, so a row added here is called as, say, "DeployQTXGroup".
const char* const kDeployRows[] = {"apiHandler.DeployQTXGroup", "apiHandler.ValidateQTXGroup",
                                   "apiHandler.CompileQTXGroup"};

// A call whose agents wait on each other, or a silent one, needs more than
// the fixture's default wait.
constexpr Duration kDeployWait{90 * Duration::kSecond};

// Calls the slot functions directly, without bus or database. The ids lie far above those of the
// seeded agents (3 to 8), so these slots are not the ones the deploy tests wait on.
TEST(CompileSlotsTest, OneHolderPerAgentOthersFree) {
  releaseCompileSem(990001);  // no slot yet: nothing to free
  acquireCompileSem(990001);
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    // The flag is set between acquire and release, so once it is true the waiter has held the
    // slot.
    acquireCompileSem(990001);
    taken.store(true);
    releaseCompileSem(990001);
  });
  // Another agent's slot is free meanwhile.
  acquireCompileSem(990002);
  // Getting here is the check itself: if all agents shared one slot, the acquire above would wait
  // for the one this same thread holds for 990001 and the test would hang.
  releaseCompileSem(990002);
  // Time for the waiter to run into the held slot. A thread that starts late leaves the flag false
  // as well, so a slow machine does not fail the check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(taken.load());
  releaseCompileSem(990001);
  // The waiter ends only after it got the slot, so the flag can be read after the join without
  // another pause. A release that woke nobody would hang here.
  waiter.join();
  EXPECT_TRUE(taken.load());
}

// Fixture that sends calls as the gateway and compares the reply, the stored rows, the audit, the
// triggers and what the agents received. The world and the agents are built once for the suite,
// while the agents' answer, their recorded requests and the trigger subscription are renewed for
// each test. Rows stay in the database between tests, so a test that deploys does so on groups no
// other test deploys successfully.
class DeployAPITest : public GitWorldTest {
 protected:
  static void SetUpTestSuite() {
    SetUpWorld(std::string(kDeploySQL), {TypesIn<ds::QTXGroup>(), TypesIn<ds::Deploy>()},
               {std::begin(kDeployRows), std::end(kDeployRows)});
    // Keeps the first error: without a world there is no point in connecting the agents.
    if (!error_.empty()) return;
    agents_ = std::make_unique<compileAgents>();
    // A key is the private token's id and the agent's name, so agent 3 on token 80 is "80-edge-a".
    // edge-acme listens too, though globex cannot use it: a request sent to it would then show up
    // in Requests().
    if (!agents_->Start({"80-edge-a", "80-edge-b", "80-edge-quiet", "80-edge-fail", "60-edge-acme"}))
      error_ = "fake agents did not start";
  }
  static void TearDownTestSuite() {
    // The agents go before the world: their destructor joins the answer threads, and an answer may
    // still be querying the database through WaitFor().
    agents_.reset();
    GitWorldTest::TearDownTestSuite();
  }
  void SetUp() override {
    GitWorldTest::SetUp();
    agents_->Reset();
    // Has to follow Reset(), which drops the answer. With no answer set each agent replies "{}",
    // edge-quiet and edge-fail included.
    agents_->SetAnswer(defaultAnswer);
    // Subscribed anew for each test, so the triggers a test reads are those sent since its own
    // SetUp.
    triggers_ = WatchTriggers();
    ASSERT_TRUE(triggers_);
  }
  void TearDown() override { triggers_.reset(); }

  // edge-quiet never answers, edge-fail refuses, the others compile.
  static std::optional<std::string> defaultAnswer(const std::string& key, const nlohmann::json&) {
    // With no value nothing is published on the reply subject, so the server waits until its
    // compile timeout.
    if (key == "80-edge-quiet") return std::nullopt;
    // The errorMsg is what the server records as the error of this agent's state, see
    // AFailingAgentLeavesTheGroupAsItWas.
    if (key == "80-edge-fail") return R"({"errorCode":400,"errorMsg":"syntax error line 3"})";
    return "{}";
  }

  // Each call is made in erin's session, so the organisation is globex throughout. The trace ties
  // a call to its audit rows and is passed on to the agents as TraceID, so each call needs a trace
  // of its own.
  static std::string Payload(int64_t id, const nlohmann::json& body, std::string_view trace) {
    return Envelope("s-erin", "POST", id, body.dump(), {}, trace);
  }
  TriggeredReply Send(const std::string& row, int64_t id, const nlohmann::json& body, std::string_view trace) {
    // The triggers that came before the reply are in `before` of the result; later ones are read
    // from triggers_ with TriggersOn().
    return CallWatching(*triggers_, "apiHandler." + row, Payload(id, body, trace), kDeployWait);
  }
  static nlohmann::json Agents(std::vector<int64_t> ids) {
    // Starts as an array so that no ids give [] and not null. For {3} the result is [{"id":3}].
    nlohmann::json out = nlohmann::json::array();
    for (int64_t id : ids) out.push_back({{"id", id}});
    return out;
  }

  // Polls `sql` until it gives `want`, for up to 30 s.
  static bool WaitFor(const std::string& sql, const std::string& want) {
    // 300 rounds with 100 ms between them make the 30 s, plus the time of the queries. The
    // comparison is on text, which is why callers cast the status with ::text. Answers call this
    // too, on the agents' threads.
    for (int i = 0; i < 300; ++i) {
      if (Value(sql) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The caller decides what a timeout means: tests expect true, while an answer that waits here
    // ignores the result and replies anyway.
    return false;
  }
  // Deployed flag, deploy rows, state rows and deploy logs of a group.
  static std::string Stored(int64_t id) {
    // "true/1/2/1" reads: deployed, one deploy row, two state rows, one log. For an id without a
    // group the first part is NULL, and with it the whole text, since || with NULL gives NULL.
    return Value(fmt::format(
        "SELECT (SELECT deployed::text FROM qtx_groups WHERE id = {0}) || '/' || (SELECT count(*) FROM deploys "
        "WHERE qtx_group_id = {0}) || '/' || (SELECT count(*) FROM deploy_states WHERE qtx_group_id = {0}) || "
        "'/' || (SELECT count(*) FROM deploy_logs WHERE qtx_group_id = {0})",
        id));
  }
  // A refusal has to show twice with the same text: in the reply, and as the single audit row of
  // the trace, with severity 3. Messages that contain a time or may vary are matched by the tests
  // themselves.
  static void ExpectRefused(std::string_view trace, const nlohmann::json& reply, int code, const std::string& msg) {
    EXPECT_EQ(ReplyCode(reply), code) << reply.dump();
    EXPECT_EQ(Msg(reply), msg);
    const std::vector<ds::LogEntry> rows = AuditRows(trace, 1);
    // Ends only this helper, not the calling test, and keeps rows[0] from being read on an empty
    // list.
    ASSERT_EQ(rows.size(), 1u) << trace;
    EXPECT_EQ(static_cast<int>(rows[0].Severity), 3);
    EXPECT_EQ(rows[0].Msg, msg);
  }
  // Requests to any agent for the group.
  static size_t RequestsFor(int64_t groupID) {
    size_t n = 0;
    // The pairs are copies on purpose: operator[] on a non-const json adds a missing key as null,
    // which then just does not equal the id. A request that was not valid JSON was stored as a
    // discarded value and is skipped by is_object().
    for (auto [key, r] : agents_->Requests())
      if (r.is_object() && r["QTXDeploy"]["QTXGroupID"] == groupID) ++n;
    return n;
  }

  // Options parsed afresh with `extra` for one test, the suite's own again
  // at the end.
  class optionsScope {
   public:
    // A constructor cannot use ASSERT, so a parse failure is kept in `error` for the test to check
    // before it goes on.
    explicit optionsScope(std::vector<std::string> extra) { error = parse(std::move(extra)); }
    // Runs on an early return from a failed ASSERT too, so a short compile timeout does not reach
    // the following tests.
    ~optionsScope() { (void)parse({}); }
    std::string error;

   private:
    static std::string parse(std::vector<std::string> extra) {
      args::ResetForTesting();
      // The first element stands for the program name. The base directory is passed on each parse,
      // the restoring one included, so the server keeps using the world's clones whichever options
      // a test adds.
      std::vector<std::string> argv{"tulmar", "-base-dir", world_->clones.path()};
      argv.insert(argv.end(), extra.begin(), extra.end());
      helpers::Error err = args::ParseFlags("tulmar", argv, {});
      return err ? err.text() : "";
    }
  };

  // Static because the suite's set-up is, and because the answers written as lambdas without
  // captures reach the agents through it.
  static inline std::unique_ptr<compileAgents> agents_;
  std::shared_ptr<qnats::NatsSubHelper> triggers_;
};

// Group 5 starts with 100 v1 and 101 v1. The body asks for 100 at version -1 and 101 v1, so it
// ends with 100:2,101:1. Method 2 names no agents and reaches both usable agents tagged 30, edge-a
// (3) and edge-b (4), but not edge-acme (8), which carries the same tag.
TEST_F(DeployAPITest, SuccessRecordsTheOutcomeAndWakesTheEngineOnce) {
  // edge-b answers only once edge-a's state is written, so the ids arrive
  // in that order.
  agents_->SetAnswer([](const std::string& key, const nlohmann::json&) -> std::optional<std::string> {
    // Runs on the thread of edge-b's own request, so edge-a can be answered meanwhile. If edge-a's
    // state does not become 2 within 30 s, edge-b replies all the same and the call is not held
    // open for good.
    if (key == "80-edge-b")
      WaitFor("SELECT status::text FROM deploy_states WHERE qtx_group_id = 5 AND agent_id = 3", "2");
    return "{}";
  });
  // The extra braces around the include make a list holding one object; with one pair less it
  // would be the object itself.
  const nlohmann::json body = {{"deployMethod", 2},
                               {"mainQTX", {{"fileId", 100}, {"version", -1}}},
                               {"includes", {{{"fileId", 101}, {"version", 1}}}}};
  const TriggeredReply got = Send("DeployQTXGroup", 5, body, "dp-ok");
  ASSERT_EQ(ReplyCode(got.reply), 0) << got.raw;
  // A non-const copy, as in the other tests: a key missing from the reply then reads as null and
  // fails its check, while operator[] on a const json may not be used for a missing key.
  nlohmann::json d = got.reply["RespData"];
  // Status values as these tests see them, in deploys and in their states alike: 1 while running,
  // 2 when compiled, 3 when an agent refused or did not answer in time.
  EXPECT_EQ(d["status"], 2);
  EXPECT_EQ(d["qtxGroupID"], 5);
  EXPECT_TRUE(d["expireAt"].is_null());
  // Version -1 is the newest stored version, its source as stored.
  EXPECT_EQ(d["mainQTX"]["version"], 2);
  EXPECT_EQ(d["mainQTX"]["source"], "bWFpbiB2Mg==");
  ASSERT_EQ(d["deployStates"].size(), 2u) << got.raw;
  for (nlohmann::json s : d["deployStates"]) {
    EXPECT_EQ(s["status"], 2);
    EXPECT_EQ(s["error"], "");
    EXPECT_NE(s["compileTime"], "0s");
  }
  EXPECT_EQ(GroupFiles(5), "100:2,101:1");
  EXPECT_EQ(Stored(5), "true/1/2/1");
  // The finished deploy must not keep its running window open, or the next deploy of the group
  // would be refused as still running. The second call below gets as far as the comparison of
  // files, which shows the same.
  EXPECT_EQ(Value("SELECT status || '/' || (expire_at <= NOW())::text FROM deploys WHERE qtx_group_id = 5"),
            "2/true");
  EXPECT_EQ(Value("SELECT string_agg(agent_id || ':' || status, ',' ORDER BY agent_id) FROM deploy_states WHERE "
                  "qtx_group_id = 5"),
            "3:2,4:2");
  EXPECT_EQ(Value("SELECT string_agg(l.file_id || ':' || l.file_version, ',' ORDER BY l.is_main DESC) FROM "
                  "deploy_log_files l JOIN deploy_logs d ON d.id = l.deploy_log_id WHERE d.qtx_group_id = 5"),
            "100:2,101:1");
  // The first text lists the agents in the order they finished, hence the wait in edge-b's answer;
  // without it "4,3" could come out as well. The second is the entry of the call itself.
  EXPECT_EQ(AuditTexts("dp-ok"),
            (std::vector<std::string>{"deploy qtxgroup web(5) on agents 3,4", "deploy qtxgroup web(5) (via API)"}));
  EXPECT_EQ(got.before, std::vector<int>{9});
  // Listens one more second after the reply: two agents succeeded, but the engine must have been
  // woken only once.
  EXPECT_TRUE(TriggersOn(*triggers_, Duration{Duration::kSecond}).empty());

  // The agents were sent the files packed, the group's domains and the
  // compile limit.
  auto requests = agents_->Requests();
  // Both elements are read below. Which agent's request comes first is open, so only what the two
  // have in common is checked.
  ASSERT_EQ(requests.size(), 2u);
  nlohmann::json q = requests[0].second;
  EXPECT_EQ(q["TraceID"], "dp-ok");
  EXPECT_EQ(q["QTXDeploy"]["QTXGroupID"], 5);
  // The agent gets the stored base64 text packed, while the reply above carries it as stored.
  EXPECT_EQ(q["QTXDeploy"]["MainQTX"]["source"], *zip::Pack("bWFpbiB2Mg=="));
  EXPECT_EQ(q["QTXDeploy"]["Domains"][0]["fqdn"], "web.test");
  // No option is set in this test, so this is the timeout the server uses without
  // -compile-timeout.
  EXPECT_EQ(q["QTXDeploy"]["CompileTimeout"], 60 * Duration::kSecond);
  EXPECT_TRUE(requests[1].second["QTXDeploy"]["MainQTX"]["source"] == q["QTXDeploy"]["MainQTX"]["source"]);

  // The same files again are refused, and nothing changes.
  const TriggeredReply again = Send("DeployQTXGroup", 5, body, "dp-again");
  // Version -1 leads to version 2 again, so the request equals the deployed 100:2,101:1.
  ExpectRefused("dp-again", again.reply, 400, "QTXGroup already deployed with specified files.");
  EXPECT_EQ(Stored(5), "true/1/2/1");
  EXPECT_TRUE(again.before.empty());
}

// The body names only the agent, so file 102 v1 comes from the group's own rows. Log 700 is seeded
// with that same file, so the successful deploy adds no second log.
TEST_F(DeployAPITest, StoredFilesOfAnUndeployedGroupAndAMatchingLog) {
  // No files named: the group's own; its latest log holds them already.
  const TriggeredReply got = Send("DeployQTXGroup", 8, {{"deployMethod", 3}, {"agents", Agents({3})}}, "dp-log");
  ASSERT_EQ(ReplyCode(got.reply), 0) << got.raw;
  EXPECT_EQ(got.reply["RespData"]["status"], 2);
  EXPECT_EQ(got.reply["RespData"]["mainQTX"]["fileId"], 102);
  EXPECT_EQ(got.reply["RespData"]["mainQTX"]["source"], "c2hvcCB2MQ==");
  EXPECT_EQ(GroupFiles(8), "102:1");
  // The last 1 is the seeded log 700; a log written by this deploy would make it 2.
  EXPECT_EQ(Stored(8), "true/1/1/1");
  EXPECT_EQ(AuditTexts("dp-log"),
            (std::vector<std::string>{"deploy qtxgroup shop(8) on agents 3", "deploy qtxgroup shop(8) (via API)"}));
}

TEST_F(DeployAPITest, AFailingAgentLeavesTheGroupAsItWas) {
  const std::string before = GroupFiles(9);
  const TriggeredReply got = Send("DeployQTXGroup", 9, {{"deployMethod", 3}, {"agents", Agents({7})}}, "dp-fail");
  // The call itself succeeds although the compile failed: the failure is told by status 3 in the
  // deploy and in its state, not by an error code.
  ASSERT_EQ(ReplyCode(got.reply), 0) << got.raw;
  nlohmann::json d = got.reply["RespData"];
  EXPECT_EQ(d["status"], 3);
  ASSERT_EQ(d["deployStates"].size(), 1u);
  EXPECT_EQ(d["deployStates"][0]["agentID"], 7);
  EXPECT_EQ(d["deployStates"][0]["status"], 3);
  EXPECT_EQ(d["deployStates"][0]["error"], "syntax error line 3");
  EXPECT_EQ(GroupFiles(9), before);
  // The attempt stays on record with one deploy and one state, but the group is not marked
  // deployed and gets no log.
  EXPECT_EQ(Stored(9), "false/1/1/0");
  EXPECT_EQ(Value("SELECT status || '/' || error FROM deploy_states WHERE qtx_group_id = 9"),
            "3/syntax error line 3");
  EXPECT_EQ(Value("SELECT status::text FROM deploys WHERE qtx_group_id = 9"), "3");
  // Nothing changed for the engine, so there is no trigger, neither before the reply nor in the
  // second after it.
  EXPECT_TRUE(got.before.empty());
  EXPECT_TRUE(TriggersOn(*triggers_, Duration{Duration::kSecond}).empty());
}

// Uses validate, which stores nothing, so the counts that the failing deploy of group 9 expects do
// not depend on the order of the tests.
TEST_F(DeployAPITest, ASilentAgentFailsItsStateAfterTheCompileTimeout) {
  // Cuts the wait from 60 s to 2 s. The object has to live until the call has returned, since its
  // destructor puts the suite's options back.
  optionsScope options({"-compile-timeout", "2s"});
  ASSERT_TRUE(options.error.empty()) << options.error;
  const auto t0 = std::chrono::steady_clock::now();
  const TriggeredReply got =
      Send("ValidateQTXGroup", 9,
           {{"deployMethod", 3}, {"agents", Agents({6})}, {"mainQTX", {{"fileId", 100}, {"version", 1}}}}, "dp-quiet");
  // Only a lower bound: it shows that the server waited for the agent and did not fail at once,
  // and a slow machine cannot break it.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_EQ(ReplyCode(got.reply), 0) << got.raw;
  nlohmann::json d = got.reply["RespData"];
  EXPECT_EQ(d["status"], 3);
  ASSERT_EQ(d["deployStates"].size(), 1u);
  const std::string err = d["deployStates"][0]["error"];
  // The reply subject ends in 22 characters that differ per request, so the text is matched by a
  // pattern. Unlike an agent's own error, this one carries the prefix of the server.
  EXPECT_TRUE(std::regex_match(err, std::regex("failed to validate QTXGroup: timeout waiting for reply on subject "
                                                "_INBOX\\.zaruzivara\\.[0-9A-Za-z]{22}")))
      << err;
}

TEST_F(DeployAPITest, TheRunningWindowRefusesUntilTheExpiryHasPassed) {
  const nlohmann::json body = {{"deployMethod", 3}, {"agents", Agents({3})}};
  const TriggeredReply running = Send("DeployQTXGroup", 10, body, "dp-busy");
  // The expiry is the seeded '2099-01-02 03:04:05.5+00': the fraction is printed without trailing
  // zeros and the zone as "+0000 UTC".
  ExpectRefused("dp-busy", running.reply, 400,
                "a deployment is currently running and expire at 2099-01-02 03:04:05.5 +0000 UTC");
  // The refusal comes before any agent is asked.
  EXPECT_EQ(RequestsFor(10), 0u);
  // A window that has passed counts as finished, whatever the status says.
  ASSERT_EQ(Value("UPDATE deploys SET expire_at = NOW() - interval '10 minutes' WHERE qtx_group_id = 10; "
                  "SELECT 'ok'"),
            "ok");
  const TriggeredReply accepted = Send("DeployQTXGroup", 10, body, "dp-busy-over");
  ASSERT_EQ(ReplyCode(accepted.reply), 0) << accepted.raw;
  EXPECT_EQ(accepted.reply["RespData"]["status"], 2);
}

TEST_F(DeployAPITest, ADetachedDeployRepliesAtOnceAndIsRecordedLater) {
  std::mutex mu;
  std::condition_variable cv;
  // Keeps both agents from answering until the test has looked at the running deploy and tried a
  // second one.
  bool release = false;
  agents_->SetAnswer([&](const std::string&, const nlohmann::json&) -> std::optional<std::string> {
    std::unique_lock lock(mu);
    // The limit keeps an answer thread from waiting for ever, as the agents' destructor joins it.
    // After 30 s the agent answers as if released.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    return "{}";
  });
  const nlohmann::json body = {{"deployMethod", 2}, {"detached", true}};
  const TriggeredReply got = Send("DeployQTXGroup", 19, body, "dp-detached");
  ASSERT_EQ(ReplyCode(got.reply), 0) << got.raw;
  nlohmann::json d = got.reply["RespData"];
  EXPECT_EQ(d["status"], 1);
  EXPECT_TRUE(d["expireAt"].is_null());
  ASSERT_EQ(d["deployStates"].size(), 2u);
  for (nlohmann::json s : d["deployStates"]) EXPECT_EQ(s["status"], 1);
  // Only the entry of the call is there yet; the one that names the agents belongs to the outcome,
  // and no agent has finished.
  EXPECT_EQ(AuditTexts("dp-detached"), std::vector<std::string>{"deploy qtxgroup detached(19) (via API)"});

  // While it compiles, another deploy of the group is refused with its
  // expiry in the default text form.
  const TriggeredReply second = Send("DeployQTXGroup", 19, body, "dp-detached-2");
  EXPECT_EQ(ReplyCode(second.reply), 400) << second.raw;
  // This expiry is derived from the present time, so ExpectRefused() with its fixed text does not
  // fit. The fraction is optional in the pattern because a whole second prints none.
  EXPECT_TRUE(std::regex_match(Msg(second.reply),
                               std::regex("a deployment is currently running and expire at "
                                          "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d+)? \\+0000 UTC")))
      << Msg(second.reply);
  // The refused call left the running deploy as it was.
  EXPECT_EQ(Value("SELECT status::text FROM deploys WHERE qtx_group_id = 19"), "1");
  {
    // Set under the mutex so that the change cannot fall between an answer's check of the flag and
    // its going to sleep, where the notify would be lost.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitFor("SELECT status::text FROM deploys WHERE qtx_group_id = 19", "2"));
  EXPECT_EQ(TriggersOn(*triggers_, Duration{30 * Duration::kSecond}), std::vector<int>{9});
  // One deploy row after two calls: the refused one added none.
  EXPECT_EQ(Stored(19), "true/1/2/1");
}

TEST_F(DeployAPITest, RefusalsOfTheChecksWriteNothing) {
  struct Case {
    std::string name;
    int64_t id;
    nlohmann::json body;
    std::string msg;
  };
  // Each case fails one check, and most use the plain group 12 so that nothing else stands in the
  // way. Agent 8 has the group's tag 30 but hangs on acme's token, so it is no candidate. File 100
  // has versions 1 and 2 only, so version 9 leaves the deploy without a main file.
  const Case cases[] = {
      {"a rolling upgrade", 11, {{"deployMethod", 2}}, "cannot deploy QTXGroup while a rolling upgrade is in progress"},
      {"a git SHA without git", 12, {{"gitSHA", "a1b2c3"}}, "cannot deploy using Git SHA without git-configuration"},
      {"files for a git group", 13, {{"mainQTX", {{"fileId", 100}, {"version", 1}}}},
       "deploy specifies files, but QTXGroup is git managed"},
      {"method 3 without agents", 12, {{"deployMethod", 3}, {"agents", nlohmann::json::array()}},
       "no agents to deploy to"},
      {"method 4 without tags", 12, {{"deployMethod", 4}}, "filterTags must be specified for tag-based deployment"},
      {"an agent that is no candidate", 12, {{"deployMethod", 3}, {"agents", Agents({8})}},
       "QTXGroup cannot run on agent(8)"},
      {"a version that does not exist", 12, {{"mainQTX", {{"fileId", 100}, {"version", 9}}}},
       "no existing main QTX provided for QG: 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index makes the trace unique ("dp-check-0" for the first), which ExpectRefused()
    // needs to find exactly one audit row.
    const std::string trace = "dp-check-" + std::to_string(&c - cases);
    const std::string before = Stored(c.id);
    const TriggeredReply got = Send("DeployQTXGroup", c.id, c.body, trace);
    ExpectRefused(trace, got.reply, 400, c.msg);
    EXPECT_EQ(Stored(c.id), before);
    EXPECT_TRUE(got.before.empty());
  }
  // The agents are not reset between the cases, so this holds for all of them together.
  EXPECT_TRUE(agents_->Requests().empty());
}

TEST_F(DeployAPITest, AGitManagedGroupDeploysUntilItsRepositoryIsUnchanged) {
  const TriggeredReply got = Send("DeployQTXGroup", 13, {{"deployMethod", 3}, {"agents", Agents({4})}}, "dp-git");
  ASSERT_EQ(ReplyCode(got.reply), 0) << got.raw;
  nlohmann::json d = got.reply["RespData"];
  EXPECT_EQ(d["status"], 2);
  EXPECT_EQ(d["mainQTX"]["name"], "main.qtx");
  // The commit is made when the repository is, so its hash is taken from the reply and checked for
  // its form, then compared with the stored version.
  const std::string commit = d["mainQTX"]["gitSHA"];
  EXPECT_TRUE(std::regex_match(commit, std::regex("[0-9a-f]{40}"))) << commit;
  // The file is created by this deploy and its id comes from the database, so only its being set
  // can be checked.
  EXPECT_GT(d["mainQTX"]["fileId"].get<int64_t>(), 0);
  // The versions read from git are stored and are the group's now.
  EXPECT_EQ(GroupFiles(13).substr(0, d["mainQTX"]["fileId"].dump().size()), d["mainQTX"]["fileId"].dump());
  EXPECT_EQ(Value(fmt::format("SELECT git_sha FROM file_versions WHERE file_id = {} AND version = {}",
                              d["mainQTX"]["fileId"].get<int64_t>(), d["mainQTX"]["version"].get<int64_t>())),
            commit);

  const TriggeredReply again =
      Send("DeployQTXGroup", 13, {{"deployMethod", 3}, {"agents", Agents({4})}}, "dp-git-again");
  ExpectRefused("dp-git-again", again.reply, 400, "QTXGroup already deployed with the same content from git repo");
  // One request for two calls: the repeat was refused before compiling, as the repository still
  // stands at the same commit.
  EXPECT_EQ(RequestsFor(13), 1u);
}

TEST_F(DeployAPITest, CompileSlotsSerialiseOneAgentAndNotTwo) {
  // edge-a holds its first request until a second one comes, for 3 s at
  // most: with a slot per agent the second is sent only once the first is
  // answered.
  agents_->SetAnswer([](const std::string& key, const nlohmann::json&) -> std::optional<std::string> {
    // The count takes in answered requests. With the slot, the first request waits its full 3 s
    // and is answered, then the second is sent, finds two counted and returns at once. Without it,
    // the second would arrive while the first is open and the maximum would be 2.
    agents_->WaitForRequests(key, 2, std::chrono::seconds(3));
    return "{}";
  });
  // Detached, so the call returns while its compile still holds the slot and the second deploy can
  // be sent from the same thread. The second uses another group, since the same one would be
  // refused by its running window.
  const TriggeredReply a =
      Send("DeployQTXGroup", 15, {{"deployMethod", 3}, {"agents", Agents({3})}, {"detached", true}}, "dp-slot-a");
  ASSERT_EQ(ReplyCode(a.reply), 0) << a.raw;
  const TriggeredReply b = Send("DeployQTXGroup", 16, {{"deployMethod", 3}, {"agents", Agents({3})}}, "dp-slot-b");
  ASSERT_EQ(ReplyCode(b.reply), 0) << b.raw;
  EXPECT_EQ(b.reply["RespData"]["status"], 2);
  // The first deploy is recorded after its reply, so it is waited for before the requests are
  // counted and the agents reset.
  EXPECT_TRUE(WaitFor("SELECT status::text FROM deploys WHERE qtx_group_id = 15", "2"));
  EXPECT_EQ(agents_->Requests().size(), 2u);
  EXPECT_EQ(agents_->MaxInFlight("80-edge-a"), 1);

  // On two agents both requests are out at once: each agent answers only
  // once the other has its request.
  agents_->Reset();
  // edge-a's request comes first and stays open until edge-b has one, at most for the default 30
  // s. edge-b then finds edge-a's request already counted and answers at once.
  agents_->SetAnswer([](const std::string& key, const nlohmann::json&) -> std::optional<std::string> {
    agents_->WaitForRequests(key == "80-edge-a" ? "80-edge-b" : "80-edge-a", 1);
    return "{}";
  });
  const TriggeredReply c =
      Send("DeployQTXGroup", 17, {{"deployMethod", 3}, {"agents", Agents({3})}, {"detached", true}}, "dp-par-a");
  ASSERT_EQ(ReplyCode(c.reply), 0) << c.raw;
  const auto t0 = std::chrono::steady_clock::now();
  const TriggeredReply e = Send("DeployQTXGroup", 18, {{"deployMethod", 3}, {"agents", Agents({4})}}, "dp-par-b");
  ASSERT_EQ(ReplyCode(e.reply), 0) << e.raw;
  EXPECT_EQ(e.reply["RespData"]["status"], 2);
  // If compiles on different agents waited for each other, edge-b's request would go out only
  // after edge-a gave up at about 30 s, so a limit of 25 s tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
  EXPECT_TRUE(WaitFor("SELECT status::text FROM deploys WHERE qtx_group_id = 17", "2"));
  // Counted since the Reset() above, so the first half of the test does not add to it.
  EXPECT_EQ(agents_->MaxInFlightAll(), 2);
}

TEST_F(DeployAPITest, ValidateAndCompileStoreNothingButTheirAudit) {
  struct Case {
    std::string name;
    std::string row;
    int64_t id;
    nlohmann::json body;
    int status;  // of the deploy in the reply
    std::string audit;
  };
  const std::string uploaded = "bWFpbi11cGxvYWRlZA==";
  // Validating group 20 with the files it already runs is accepted, where a deploy of them would
  // be refused. Compiling group 21 passes although live (20) holds its domain, while validating it
  // is refused in the next test. Id 0 means no group, which leaves the name in the audit text
  // empty. Method 5 with "globex-77" selects edge-quiet and edge-fail, so one times out and the
  // other refuses.
  const Case cases[] = {
      {"validate of a deployed group with its own files", "ValidateQTXGroup", 20,
       {{"deployMethod", 3},
        {"agents", Agents({3})},
        {"mainQTX", {{"fileId", 100}, {"version", 2}}},
        {"includes", {{{"fileId", 101}, {"version", 1}}}}},
       2, "validate qtxgroup live(20) on agents edge-a(3)"},
      {"compile beside a deployed group of the same domain", "CompileQTXGroup", 21,
       {{"deployMethod", 3}, {"agents", Agents({3})}, {"mainQTX", {{"fileId", 100}, {"version", 1}}}}, 2,
       "compile qtxgroup clash(21) on agents edge-a(3)"},
      {"compile of uploaded files without a group", "CompileQTXGroup", 0,
       {{"deployMethod", 3}, {"agents", Agents({4})}, {"root", true},
        {"mainQTX", {{"name", "main.qtx"}, {"source", uploaded}}}},
       2, "compile qtxgroup (0) on agents edge-b(4)"},
      {"validate on a refusing agent", "ValidateQTXGroup", 9,
       {{"deployMethod", 5}, {"filterTags", {"globex-77"}}, {"mainQTX", {{"fileId", 100}, {"version", 1}}}}, 3,
       "validate qtxgroup fail-web(9) on agents edge-quiet(6), edge-fail(7)"},
  };
  // The last case reaches edge-quiet, which would otherwise hold the call for the full 60 s.
  optionsScope options({"-compile-timeout", "2s"});
  ASSERT_TRUE(options.error.empty()) << options.error;
  // Taken over whole tables and compared with the same query after the loop, so it does not matter
  // which tests have stored rows before.
  const std::string stored = Value(
      "SELECT (SELECT count(*) FROM deploys) || '/' || (SELECT count(*) FROM deploy_states) || '/' || (SELECT "
      "count(*) FROM deploy_logs) || '/' || (SELECT string_agg(id || ':' || deployed, ',' ORDER BY id) FROM "
      "qtx_groups)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Per case, so that the requests looked at below belong to this call. Reset() also drops the
    // answer, which is why it is set again.
    agents_->Reset();
    agents_->SetAnswer(defaultAnswer);
    const std::string trace = "dp-test-" + std::to_string(&c - cases);
    const TriggeredReply got = Send(c.row, c.id, c.body, trace);
    ASSERT_EQ(ReplyCode(got.reply), 0) << got.raw;
    nlohmann::json d = got.reply["RespData"];
    EXPECT_EQ(d["status"], c.status);
    EXPECT_EQ(d["qtxGroupID"], c.id);
    EXPECT_FALSE(agents_->Requests().empty());
    // A single entry: the agents are named with their ids here, and there is no separate "(via
    // API)" entry as for a deploy.
    EXPECT_EQ(AuditTexts(trace), std::vector<std::string>{c.audit});
    EXPECT_TRUE(got.before.empty());
    if (c.id == 0) {
      // Uploaded files reach the agent packed, as the root flag says;
      // the reply shows them as given.
      nlohmann::json q = agents_->Requests()[0].second["QTXDeploy"];
      EXPECT_EQ(q["Root"], true);
      EXPECT_EQ(q["MainQTX"]["source"], *zip::Pack(uploaded));
      EXPECT_EQ(d["mainQTX"]["source"], uploaded);
    }
  }
  EXPECT_EQ(Value("SELECT (SELECT count(*) FROM deploys) || '/' || (SELECT count(*) FROM deploy_states) || '/' || "
                  "(SELECT count(*) FROM deploy_logs) || '/' || (SELECT string_agg(id || ':' || deployed, ',' "
                  "ORDER BY id) FROM qtx_groups)"),
            stored);
  // None of the cases may wake the engine, not even after its reply.
  EXPECT_TRUE(TriggersOn(*triggers_, Duration{Duration::kSecond}).empty());
}

TEST_F(DeployAPITest, ValidateAndCompileRefusalsAskNoAgent) {
  struct Case {
    std::string name;
    std::string row;
    int64_t id;
    nlohmann::json body;
    std::string msg;  // a regular expression for the placement text
  };
  // The messages are patterns, so brackets, dots and parentheses meant literally are escaped. The
  // collision text may name either edge agent, hence edge-[ab]. The two files named a.qtx differ
  // in source but share the folder conf, which is enough to refuse them. Group 22 is neither root
  // nor has a domain.
  const Case cases[] = {
      {"validate beside a deployed group of the same domain", "ValidateQTXGroup", 21,
       {{"deployMethod", 3}, {"agents", Agents({3})}, {"mainQTX", {{"fileId", 100}, {"version", 1}}}},
       "agent edge-[ab] collide with another QTXGroups deployed, due to same domain used"},
      {"a group without domain", "CompileQTXGroup", 22, {{"deployMethod", 2},
       {"mainQTX", {{"fileId", 100}, {"version", 1}}}},
       "QTXGroup requires a domain if not root deployed"},
      {"two files of one folder and name", "CompileQTXGroup", 0,
       {{"mainQTX", {{"name", "a.qtx"}, {"dir", "conf"}, {"source", "YQ=="}}},
        {"includes", {{{"name", "a.qtx"}, {"dir", "conf"}, {"source", "Yg=="}}}}},
       "multiple files with the same name, only unique filenames per deployment is allowed\\."},
      {"tags no candidate carries", "ValidateQTXGroup", 5,
       {{"deployMethod", 4}, {"filterTags", {"x"}}, {"mainQTX", {{"fileId", 100}, {"version", 1}}}},
       "QG 5 has no matching agents for tags \\[x\\]"},
      {"an agent outside the organisation", "CompileQTXGroup", 0,
       {{"deployMethod", 3}, {"agents", Agents({8})}, {"mainQTX", {{"name", "main.qtx"}, {"source", "YQ=="}}}},
       "QTXGroup cannot run on agent\\(8\\)"},
      {"an uploaded name that climbs out", "CompileQTXGroup", 0,
       {{"mainQTX", {{"name", "../x"}, {"source", "YQ=="}}}},
       "invalid file name, only relative paths without empty or \"\\.\\.\" elements are allowed"},
      {"an uploaded folder from the root", "CompileQTXGroup", 0,
       {{"mainQTX", {{"name", "x.qtx"}, {"dir", "//etc"}, {"source", "YQ=="}}}},
       "invalid file dir, only relative paths without empty or \"\\.\\.\" elements are allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = "dp-refuse-" + std::to_string(&c - cases);
    const TriggeredReply got = Send(c.row, c.id, c.body, trace);
    EXPECT_EQ(ReplyCode(got.reply), 400) << got.raw;
    // The whole message has to match, not a part of it. The audit row below is checked for its
    // severity only.
    EXPECT_TRUE(std::regex_match(Msg(got.reply), std::regex(c.msg))) << Msg(got.reply);
    const std::vector<ds::LogEntry> rows = AuditRows(trace, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(static_cast<int>(rows[0].Severity), 3);
  }
  // Covers all cases, since the agents are reset only in SetUp.
  EXPECT_TRUE(agents_->Requests().empty());
}

// The failing statement is picked by a piece of its text, and the body is one that would otherwise
// compile. Unlike a refusal by a check, which carries 400, the error has a message but no
// errorCode.
TEST_F(DeployAPITest, ALoaderFailureRepliesWithoutACode) {
  const nlohmann::json reply =
      CallFailing("apiHandler.CompileQTXGroup",
                  Payload(5, {{"deployMethod", 2}, {"mainQTX", {{"fileId", 100}, {"version", 1}}}}, "dp-loader"),
                  "configs.flag = 'read-only'", server_.get(), true);
  // Has to come first: the reply is const, and looking up a key in a null json would throw.
  ASSERT_FALSE(reply.is_null());
  ASSERT_TRUE(reply["Error"].is_object()) << reply.dump();
  EXPECT_FALSE(reply["Error"].contains("errorCode")) << reply.dump();
  EXPECT_NE(Msg(reply).find("statement refused for the test"), std::string::npos) << reply.dump();
  EXPECT_TRUE(agents_->Requests().empty());
}

TEST_F(DeployAPITest, FailedWritesOfTheRecording) {
  // A state that cannot be written is logged and the deploy goes on.
  {
    // Lives only in this block, so it counts the lines of the first call alone.
    LogCapture log;
    const nlohmann::json got = CallFailing("apiHandler.DeployQTXGroup",
                                           Payload(24, {{"deployMethod", 2}}, "dp-state-write"),
                                           "UPDATE deploy_states", server_.get());
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_EQ(got["RespData"]["status"], 2);
    // One line for each of the two agents, 3 and 4.
    EXPECT_EQ(log.Count("failed to save deploy state to db: "), 2u);
    EXPECT_EQ(Stored(24), "true/1/2/1");
    // The state rows exist before the agents answer and only their update failed, so they stay at
    // 1 although the reply and the deploy say 2.
    EXPECT_EQ(Value("SELECT string_agg(status::text, ',') FROM deploy_states WHERE qtx_group_id = 24"), "1,1");
  }
  // An outcome that cannot be written leaves the deploy and its states as
  // written and the group and its logs alone.
  const nlohmann::json got = CallFailing("apiHandler.DeployQTXGroup",
                                         Payload(25, {{"deployMethod", 2}}, "dp-outcome"),
                                         "UPDATE deploys SET", server_.get(), true);
  // Here the failure has the code 400, unlike that of the loader. The refused text "UPDATE deploys
  // SET" does not occur in an update of deploy_states, so the states can still be written.
  EXPECT_EQ(ReplyCode(got), 400) << got.dump();
  // rfind from position 0 tests for a prefix; the database's own error text follows it.
  EXPECT_EQ(Msg(got).rfind("failed to save deploy to db: ", 0), 0u) << Msg(got);
  EXPECT_EQ(Stored(25), "false/1/2/0");
  // Each state was written when its agent answered, before the outcome, and is not taken back when
  // the outcome fails.
  EXPECT_EQ(Value("SELECT string_agg(status::text, ',') FROM deploy_states WHERE qtx_group_id = 25"), "2,2");
  EXPECT_EQ(GroupFiles(25), "100:1");
  const std::vector<ds::LogEntry> rows = AuditRows("dp-outcome", 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(static_cast<int>(rows[0].Severity), 3);
}

}  // namespace
}  // namespace tulmar::tulmar::testing
