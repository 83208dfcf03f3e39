// The rolling-upgrade calls of a QTX group through the server's own
// dispatch rows on the suite's bus and PostgreSQL, played as the gateway:
// creation with its checks in order, the read, and the control calls
// (apply, delete, pause, resume, force-next) with what each stores, whom
// it wakes and when, and what it refuses. The engine passes are watched
// through the agent handler's pass hook, the driver through its wake-up
// channel, the resume timer through the handler's one-shot timer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "ds/agents.h"
#include "ds/groups.h"
#include "helpers/duration.h"
#include "git_world.h"
#include "helpers/time.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/agents/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy and the tags (carol of acme holds role 20):
// groups of acme 50 shop (deployed, main 70 v2, includes 71 v1 and 72 v1,
// one tag set {31, 32}, marks 2 and 3 on agents 3 and 7), 51 draft (not
// deployed), 52 gitshop (deployed, git configuration of repository 90,
// which does not exist), 53 roll (deployed, the control calls' upgrade, set
// by each test), 54 untagged (deployed, no tag sets). File 70 main.qtx has
// versions 1 to 3, 71 a.inc 1 and 2, 72 b.inc 1, 73 empty.qtx none.
// Agents, all without private token: 7, 3 and 12 Running with tags 31 and
// 32; 4 Down, 5 read-only, 6 without tags, 8 with tag 31 only.
constexpr std::string_view kRUSeedSQL = R"sql(
INSERT INTO qtx_groups (id, name, root, deployed, track_latest) VALUES
  (50, 'shop', false, true, false), (51, 'draft', false, false, false), (52, 'gitshop', false, true, false),
  (53, 'roll', false, true, false), (54, 'untagged', false, true, false);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('qtxgroup', 50, 8, 3), ('qtxgroup', 51, 8, 3), ('qtxgroup', 52, 8, 3), ('qtxgroup', 53, 8, 3),
  ('qtxgroup', 54, 8, 3), ('file', 70, 8, 3), ('file', 71, 8, 3), ('file', 72, 8, 3), ('file', 73, 8, 3);
INSERT INTO files (id, name, created_at, updated_at) VALUES (70, 'main.qtx', NOW(), NOW()),
  (71, 'a.inc', NOW(), NOW()), (72, 'b.inc', NOW(), NOW()), (73, 'empty.qtx', NOW(), NOW());
INSERT INTO file_versions (version, file_id, name, label, description, source, sha, dir, git_sha, created_at) VALUES
  (1, 70, 'main.qtx', '', '', 'c3ViIG1haW4gezF9', 'm1', '', '', NOW()),
  (2, 70, 'main.qtx', '', '', 'c3ViIG1haW4gezJ9', 'm2', '', '', NOW()),
  (3, 70, 'main.qtx', '', '', 'c3ViIG1haW4gezN9', 'm3', '', '', NOW()),
  (1, 71, 'a.inc', '', '', 'c3ViIGEgezF9', 'a1', '', '', NOW()),
  (2, 71, 'a.inc', '', '', 'c3ViIGEgezJ9', 'a2', '', '', NOW()),
  (1, 72, 'b.inc', '', '', 'c3ViIGIgezF9', 'b1', '', '', NOW());
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES
  (50, 70, 2, true), (50, 71, 1, false), (50, 72, 1, false), (53, 70, 1, true), (53, 71, 1, false),
  (54, 70, 1, true);
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (50, '{31,32}'), (53, '{31,32}');
INSERT INTO git_configs (git_repo_id, qtx_group_id, dir, branch, main_qtx, exclude, created_at, updated_at) VALUES
  (90, 52, 'conf', 'main', 'main.qtx', '', NOW(), NOW());
INSERT INTO agents (id, name, private_token_id, state) VALUES
  (7, 'edge-7', 0, 1), (3, 'edge-3', 0, 1), (12, 'edge-12', 0, 1), (4, 'edge-down', 0, 3), (5, 'edge-ro', 0, 1),
  (6, 'edge-bare', 0, 1), (8, 'edge-half', 0, 1);
INSERT INTO agent_tags (agent_id, tag_id) VALUES (7, 31), (7, 32), (3, 31), (3, 32), (12, 31), (12, 32),
  (4, 31), (4, 32), (5, 31), (5, 32), (8, 31);
INSERT INTO configs (id, type, name, flag, value, created_at, updated_at) VALUES
  (5, 'agent', 'edge-ro', 'read-only', 'true', NOW(), NOW());
SELECT setval('deploy_logs_id_seq', 1000);
)sql";

// Every test starts from this: no upgrades, shop's marks 2 and 3, roll's
// files and deploy logs as seeded.
constexpr std::string_view kRUResetSQL = R"sql(
DELETE FROM rolling_upgrade_agents; DELETE FROM rolling_upgrade_files; DELETE FROM rolling_upgrades;
DELETE FROM qg_states;
INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, rolling_upgrade) VALUES
  (50, 3, true, 'old', 2), (50, 7, true, '', 3), (53, 3, true, 'old', 3), (53, 7, true, '', 2);
DELETE FROM qtxgroup_files WHERE qtx_group_id = 53;
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES (53, 70, 1, true), (53, 71, 1, false);
DELETE FROM deploy_log_files WHERE deploy_log_id IN (SELECT id FROM deploy_logs WHERE qtx_group_id = 53);
DELETE FROM ownerships WHERE resource_type = 'deploylog';
DELETE FROM deploy_logs WHERE qtx_group_id = 53;
DELETE FROM file_versions WHERE file_id > 73;
SELECT 'ok'
)sql";

// "agent:position:status" of the group's entries by position.
std::string Entries(int64_t group) {
  // string_agg over no rows is NULL, and COALESCE turns that into an empty string. The create test
  // joins this value to others with ||, where one NULL would blank the whole snapshot. The agent
  // id breaks ties between equal positions, so the text is the same on each run; agents 3 and 7 at
  // positions 0 and 1, both pending, read "3:0:0,7:1:0".
  return fmt::format(
      "SELECT COALESCE(string_agg(agent_id || ':' || position || ':' || status, ',' ORDER BY position, agent_id), '') "
      "FROM rolling_upgrade_agents WHERE qtx_group_id = {}",
      group);
}
// "agent:mark:error" of the group's qg_states rows by agent.
std::string Marks(int64_t group) {
  // There is no COALESCE here because the tests ask for groups 50 and 53, and the reset gives each
  // of them two rows. An empty error leaves a trailing colon, so agent 7 with mark 3 and no error
  // reads "7:3:".
  return fmt::format(
      "SELECT string_agg(agent_id || ':' || rolling_upgrade || ':' || error, ',' ORDER BY agent_id) FROM qg_states "
      "WHERE qtx_group_id = {}",
      group);
}
// These two constants are the reset's qg_states rows as Marks prints them. They must change
// together with kRUResetSQL, or the checks that a group was left alone fail for the wrong reason.
constexpr std::string_view kShopMarks = "3:2:old,7:3:";
constexpr std::string_view kRollMarks = "3:3:old,7:2:";

// The control calls' upgrade of group 53: main 70 v3, include 71 v2,
// `interval` in nanoseconds, paused when `paused`, and `entries` rows
// "(agent, position, status, started_at, completed_at)" (SQL values).
std::string RollUpgradeSQL(int64_t interval, bool paused, const std::string& entries) {
  // The upgrade differs from the group's seeded files in both places (70 v3 against v1, 71 v2
  // against v1), so a promoted group can be told from an untouched one. The one-minute-old pause
  // suits tests that need just a paused upgrade; the resume tests overwrite it with a time taken
  // from their own clock.
  std::string sql = fmt::format(
      "INSERT INTO rolling_upgrades (qtx_group_id, git_sha, interval, auto_apply, created_at, updated_at, paused_at) "
      "VALUES (53, '', {}, false, NOW(), NOW(), {});"
      "INSERT INTO rolling_upgrade_files (qtx_group_id, file_id, file_version, is_main) VALUES (53, 70, 3, true), "
      "(53, 71, 2, false);",
      interval, paused ? "NOW() - interval '1 minute'" : "NULL");
  // Without entries the upgrade has no agent rows, and an empty VALUES list would be a syntax
  // error. The casts are needed because a VALUES column that holds nothing but NULL gets the type
  // text, which PostgreSQL does not assign to a timestamptz column by itself.
  if (!entries.empty())
    sql += fmt::format(
        "INSERT INTO rolling_upgrade_agents (qtx_group_id, agent_id, position, status, started_at, completed_at) "
        "SELECT 53, a, p, s, st::timestamptz, co::timestamptz FROM (VALUES {}) AS v(a, p, s, st, co);",
        entries);
  // The last statement supplies the one value the callers compare with "ok", so they see that the
  // inserts before it went through.
  return sql + "SELECT 'ok'";
}

// The list drives both the suite setup, which serves a row for each name, and DispatchRows, which
// looks up the same names. A new handler must be added here and to the map expected there.
const std::vector<std::string> kRUHandlers = {
    "apiHandler.ReadRollingUpgradeQTXGroup",  "apiHandler.CreateRollingUpgradeQTXGroup",
    "apiHandler.DeleteRollingUpgradeQTXGroup", "apiHandler.PauseRollingUpgradeQTXGroup",
    "apiHandler.ResumeRollingUpgradeQTXGroup", "apiHandler.ForceNextRollingUpgradeQTXGroup",
    "apiHandler.ApplyRollingUpgradeQTXGroup"};

// One server lives for the whole suite, while the hooks and their records belong to a single test:
// gtest builds a fresh fixture object for each test, so passes_, timers_ and releases_ start
// empty. The hooks are called from the server's side while the test body runs, which is why they
// share their records with it under mu_. A test sends a call, looks at the reply, and then checks
// the database, the audit rows, the driver's wake-ups and the engine passes.
class RollingUpgradesAPITest : public APIBusTest {
 protected:
  // gtest runs this for RollingUpgradesResumeTest as well, which inherits it and shares the static
  // members. A failed seed or grant is kept as text in error_ and ends the setup before a server
  // is made; SetUp then reports that text in the test itself.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // The seed ends in a setval on the deploy log sequence, which also gives QueryValue its row.
    // Logs written by a call therefore get ids above 1000 and sort after the log 801 that the
    // apply test inserts by hand.
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kRUSeedSQL)); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    // Role 20 is the one carol holds, and the tests send their calls with her session. The rights
    // cover agents too, besides groups and rolling upgrades, since a create picks or checks
    // agents.
    if (auto err = GrantRights({20}, {TypesIn<ds::QTXGroup>(), TypesIn<ds::RollingUpgrade>(), TypesIn<ds::Agent>()})) {
      error_ = err.text();
      return;
    }
    server_ = SuiteServer(false);
    // The engine passes only reach the hook.
    server_->ah = std::make_shared<AgentHandler>(nullptr);
    UseServer(server_.get());
    // The rows are served last, when the server already has the agent handler whose hooks the
    // tests set.
    for (const std::string& name : kRUHandlers) ServeRow(name);
  }
  static void TearDownTestSuite() {
    // The handles in failing_ serve rows on behalf of server_, through the pointer they were
    // given, so they have to go before the server is closed.
    failing_.clear();
    CloseServer(server_);
    APIBusTest::TearDownTestSuite();
  }
  // The database is put back to its starting state before the hooks are set, so what they record
  // belongs to this test. Both hooks capture this and must not outlive the test; TearDown replaces
  // them.
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    ASSERT_EQ(Value(std::string(kRUResetSQL)), "ok");
    // A wake-up can be left over from an earlier test: CreateKeepsListedAgentsAndTheirPositions,
    // for one, creates an upgrade and does not take its wake-up. Left in the channel, it would
    // make a later check for no wake-up fail.
    Woken();
    server_->ah->onPass = [this](const ds::Request& r) { passed(r); };
    // The delay and the function are recorded and nothing is run. A test can then check the exact
    // delay and fire the timer itself, without waiting for minutes.
    server_->ah->runAfter = [this](Duration d, std::function<void()> fn) {
      std::lock_guard lock(mu_);
      timers_.emplace_back(d, std::move(fn));
    };
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      // No pass number is greater than SIZE_MAX, so this opens the gate for passes that still wait
      // in the hook and for late ones. Without it a pass that the test did not release would sit
      // there until its 30 s limit.
      releases_ = SIZE_MAX;
      cv_.notify_all();
    }
    // The handler outlives the fixture object that the hooks captured, so they are taken out
    // before the object dies. The replacement timer runs its function at once.
    server_->ah->onPass = nullptr;
    server_->ah->runAfter = [](Duration, std::function<void()> fn) { fn(); };
  }

  // Takes the driver's pending wake-up, if any.
  static bool Woken() { return server_->tasks.WakeUps("HandleRollingUpgrades").Receive(Duration{0}); }
  // Waits up to 30 s for a wake-up.
  static bool WokenWithin30s() {
    // The call returns as soon as a wake-up arrives; the 30 s are spent only when none comes and
    // the test is about to fail.
    return server_->tasks.WakeUps("HandleRollingUpgrades").Receive(Duration{30 * Duration::kSecond});
  }

  // Engine passes stop in the hook until Release, so a reply sent after
  // the pass's start would not come while the pass waits.
  void passed(const ds::Request& r) {
    // This runs on the engine pass's side. It records the request first and wakes Passes, then
    // blocks; the wait gives up the lock, so Release, Passes and further passes can still get in.
    std::unique_lock lock(mu_);
    passes_.push_back(r);
    // A pass's number is its place in passes_, and it may go on once releases_ has reached that
    // number. After one Release the first pass runs on and the second keeps waiting. Because
    // releases are counted, one given before its pass has started is not lost.
    const size_t mine = passes_.size();
    cv_.notify_all();
    // The time limit lets a pass go on when nobody releases it, so a failed test does not hang the
    // suite.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return releases_ >= mine; });
  }
  // Lets one more pass go on.
  void Release() {
    std::lock_guard lock(mu_);
    ++releases_;
    cv_.notify_all();
  }
  // The passes started, waiting up to 30 s for `n`.
  std::vector<ds::Request> Passes(size_t n) {
    // After the wait runs out the list may be shorter than n, so callers must check its size.
    // Passes(0) does not wait at all and shows what has started so far; the tests use it to check
    // that a call started no pass. The list is returned as a copy, because the hook may still
    // append to the original.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return passes_.size() >= n; });
    return passes_;
  }
  // Lets the call's pass go on once its reply is in: the n-th pass of the
  // test, with the call's trace id and the rolling-upgrade trigger.
  void ExpectEnginePass(size_t n, const std::string& trace) {
    // The reply is already in when this is called, although the pass was held in the hook until
    // now; that is what shows that the reply does not wait for the pass. The count n runs over the
    // whole test, not over one case, because passes_ is not cleared between cases: three applied
    // upgrades in a loop expect 1, 2 and 3.
    Release();
    const std::vector<ds::Request> passes = Passes(n);
    // The size must match exactly: too few means the pass did not start in time, too many means a
    // call before this one started a pass it should not have. Only then is the last entry the pass
    // of this call.
    ASSERT_EQ(passes.size(), n);
    EXPECT_EQ(passes.back().TraceID, trace);
    EXPECT_EQ(passes.back().Trigger, ds::DeploymentTrigger::TriggerRollingUpgrade);
  }
  std::vector<std::pair<Duration, std::function<void()>>> Timers() {
    // The list is copied under the lock, so a test can call a recorded function without holding
    // mu_.
    std::lock_guard lock(mu_);
    return timers_;
  }

  static nlohmann::json Send(const std::string& handler, std::string_view method, int64_t id,
                             std::optional<std::string> body, std::string_view trace) {
    // The limit of 20 s is shorter than the 30 s a pass may be held in the hook. A handler that
    // waited for its pass before replying would run into this limit and fail the test, rather than
    // pass slowly.
    return Call("apiHandler." + handler, Envelope("s-carol", method, id, std::move(body), {}, trace),
                Duration{20 * Duration::kSecond});
  }
  static nlohmann::json Create(int64_t id, const std::string& body, std::string_view trace) {
    return Send("CreateRollingUpgradeQTXGroup", "POST", id, body, trace);
  }
  static nlohmann::json Control(const std::string& handler, int64_t id, std::string_view trace) {
    // The short name is completed to the handler's full one, so "Pause" becomes
    // PauseRollingUpgradeQTXGroup. Delete goes out as DELETE and the other control calls as POST,
    // all without a body, since the group id says everything.
    return Send(handler + "RollingUpgradeQTXGroup", handler == "Delete" ? "DELETE" : "POST", id, std::nullopt, trace);
  }

  // One failure audit of the call: severity 3, the group as object.
  static void ExpectFailureAudit(std::string_view trace, const std::string& msg, int64_t group) {
    // Each call in these tests has a trace id of its own, so the rows found by it belong to that
    // call alone, and a second audit row would fail the size check.
    std::vector<ds::LogEntry> rows = AuditRows(trace, 1);
    ASSERT_EQ(rows.size(), 1u) << trace;
    EXPECT_EQ(rows[0].Msg, msg);
    EXPECT_EQ(static_cast<int>(rows[0].Severity), 3);
    // Pass 0 when the audit cannot name a group: the call had id 0, or its body was refused before
    // the group was read. The object is then left unchecked.
    if (group != 0) {
      EXPECT_EQ(rows[0].KeyType, "qtxgroup");
      EXPECT_EQ(rows[0].KeyID, group);
    }
  }
  // The success audit of the call: severity 1, the group as object.
  static void ExpectAudit(std::string_view trace, const std::string& msg, int64_t group) {
    // Callers use this after a successful reply. The exact size also rules out a failure row
    // written beside the success row for the same call.
    std::vector<ds::LogEntry> rows = AuditRows(trace, 1);
    ASSERT_EQ(rows.size(), 1u) << trace;
    EXPECT_EQ(rows[0].Msg, msg);
    EXPECT_EQ(static_cast<int>(rows[0].Severity), 1);
    EXPECT_EQ(rows[0].KeyType, "qtxgroup");
    EXPECT_EQ(rows[0].KeyID, group);
  }

  // A database handle with its own hooks, together with the rows served through it. The rows use
  // the handle, so the destructor ends them while the handle still exists.
  struct failingHandle {
    dbl::DBL handle;
    std::unique_ptr<OwnHandleServer> served;
    ~failingHandle() { served.reset(); }
  };

  // Setup errors of the suite are kept here, because the static setup runs before there is a test
  // to report them in.
  static inline std::string error_;
  static inline std::unique_ptr<Tulmar> server_;
  // Handles are parked here after their test so that they live until the suite ends, and are
  // cleared before server_ is closed.
  static inline std::vector<std::unique_ptr<failingHandle>> failing_;
  // Guards releases_, passes_ and timers_, which the hooks and the test body both touch.
  std::mutex mu_;
  std::condition_variable cv_;
  // How many passes may leave the hook in total since the test began; it grows and is not reset
  // within a test.
  size_t releases_ = 0;
  std::vector<ds::Request> passes_;
  // Delay and function of each timer asked for, in the order of the requests.
  std::vector<std::pair<Duration, std::function<void()>>> timers_;
};

// Ties each bus subject to its handler. The last part of the subject is not always the handler's
// word: force-next is reached as "next", and the plain read has no suffix. Comparing whole maps
// catches a missing row as well as a wrong one.
TEST_F(RollingUpgradesAPITest, DispatchRows) {
  EXPECT_EQ(RegisteredRows(kRUHandlers),
            (std::map<std::string, std::string>{
                {"v1.tulmar.qtxgroup.rollingupgrade", "apiHandler.ReadRollingUpgradeQTXGroup"},
                {"v1.tulmar.qtxgroup.rollingupgrade.create", "apiHandler.CreateRollingUpgradeQTXGroup"},
                {"v1.tulmar.qtxgroup.rollingupgrade.delete", "apiHandler.DeleteRollingUpgradeQTXGroup"},
                {"v1.tulmar.qtxgroup.rollingupgrade.apply", "apiHandler.ApplyRollingUpgradeQTXGroup"},
                {"v1.tulmar.qtxgroup.rollingupgrade.pause", "apiHandler.PauseRollingUpgradeQTXGroup"},
                {"v1.tulmar.qtxgroup.rollingupgrade.resume", "apiHandler.ResumeRollingUpgradeQTXGroup"},
                {"v1.tulmar.qtxgroup.rollingupgrade.next", "apiHandler.ForceNextRollingUpgradeQTXGroup"},
            }));
}

// Valid for shop but for what each case changes: newest main, both
// includes as the group has them, every eligible agent.
constexpr std::string_view kShopBody =
    R"({"mainQTX":{"fileId":70,"version":-1},"includes":[{"fileId":71,"version":1},{"fileId":72,"version":1}]})";

TEST_F(RollingUpgradesAPITest, CreateRefusesInTheOrderOfItsChecksAndLeavesNothing) {
  // Several cases break more than one rule at a time, and the message tells which check came
  // first. A git SHA for group 50 without a main file is refused for the SHA, so that check runs
  // before the files are looked at. The cases without such an overlap break one rule and show its
  // own message.
  struct Case {
    std::string name;
    std::string setup;  // SQL run first
    int64_t group;
    std::string body;
    int code;
    std::string msg;  // exact, or the prefix when it ends in "…"
    bool groupRead = true;  // the audit names the group
  };
  const std::string shop(kShopBody);
  // The last cases pin down what counts as identical files. The order of the includes does not
  // matter, and -1 is resolved before comparing: file 72 has version 1 alone, so its newest is the
  // version the group already uses. With agents 99 and 4 both invalid, the message names 99
  // because it is listed first, not because of its id.
  const Case cases[] = {
      {"no group id", "", 0, shop, 400, "QTXGroupID must be specified"},
      {"not deployed", "", 51, shop, 400, "rolling upgrade can only be created for deployed QTXGroup"},
      {"an upgrade exists", RollUpgradeSQL(0, false, "(3, 0, 2, NOW(), NOW())"), 53, shop, 400,
       "a rolling upgrade already exists for this QTXGroup, apply or abort it before creating a new one"},
      {"a paused upgrade exists", RollUpgradeSQL(0, true, "(3, 0, 0, NULL, NULL)"), 53, shop, 400,
       "a rolling upgrade already exists for this QTXGroup, apply or abort it before creating a new one"},
      // No main file either: the files are not looked at yet.
      {"git SHA for a file-based group", "", 50, R"({"gitSHA":"4b825dc"})", 400,
       "cannot use Git SHA without git-configuration on QTXGroup"},
      // The repository does not exist: contacting git would fail with 500.
      {"files for a git-managed group", "", 52, R"({"gitSHA":"4b825dc","mainQTX":{"fileId":70,"version":1}})", 400,
       "rolling upgrade specifies files, but QTXGroup is git managed"},
      {"includes for a git-managed group", "", 52, R"({"gitSHA":"4b825dc","includes":[{"fileId":71,"version":1}]})",
       400, "rolling upgrade specifies files, but QTXGroup is git managed"},
      {"git-managed without SHA", "", 52, "{}", 400, "GitSHA must be specified for git-managed QTXGroup"},
      {"git read fails", "", 52, R"({"gitSHA":"4b825dc"})", 500, "failed to get deployment files from git: …"},
      {"no main file", "", 50, R"({"includes":[{"fileId":71,"version":1}]})", 400,
       "MainQTX must be specified for file-based QTXGroup"},
      {"main version missing", "", 50, R"({"mainQTX":{"fileId":70,"version":9}})", 400,
       "MainQTX file not found: no such version"},
      {"main version 0", "", 50, R"({"mainQTX":{"fileId":70,"version":0}})", 400,
       "MainQTX file not found: no such version"},
      {"main version left out", "", 50, R"({"mainQTX":{"fileId":70}})", 400, "MainQTX file not found: no such version"},
      {"main file without versions", "", 50, R"({"mainQTX":{"fileId":73,"version":-1}})", 400,
       "MainQTX file not found: no such version"},
      {"include version missing", "", 50,
       R"({"mainQTX":{"fileId":70,"version":3},"includes":[{"fileId":71,"version":1},{"fileId":72,"version":4}]})",
       400, "include file 72 (version 4) not found: no such version"},
      {"include version 0", "", 50, R"({"mainQTX":{"fileId":70,"version":3},"includes":[{"fileId":71,"version":0}]})",
       400, "include file 71 (version 0) not found: no such version"},
      {"agent down", "", 50, R"({"mainQTX":{"fileId":70,"version":3},"agents":[{"agentID":3},{"agentID":4}]})", 400,
       "agent 4 is not valid for QTXGroup 50"},
      {"agent read-only", "", 50, R"({"mainQTX":{"fileId":70,"version":3},"agents":[{"agentID":5}]})", 400,
       "agent 5 is not valid for QTXGroup 50"},
      {"agent untagged", "", 50, R"({"mainQTX":{"fileId":70,"version":3},"agents":[{"agentID":6}]})", 400,
       "agent 6 is not valid for QTXGroup 50"},
      {"agent without a whole tag set", "", 50, R"({"mainQTX":{"fileId":70,"version":3},"agents":[{"agentID":8}]})",
       400, "agent 8 is not valid for QTXGroup 50"},
      {"agent unknown, the first in list order", "", 50,
       R"({"mainQTX":{"fileId":70,"version":3},"agents":[{"agentID":99},{"agentID":4}]})", 400,
       "agent 99 is not valid for QTXGroup 50"},
      {"no eligible agent", "", 54, R"({"mainQTX":{"fileId":70,"version":3}})", 400,
       "no valid agents found for QTXGroup"},
      {"negative interval", "", 50, R"({"mainQTX":{"fileId":70,"version":3},"interval":-1})", 400,
       "interval cannot be negative"},
      {"interval as text", "", 50, R"({"mainQTX":{"fileId":70,"version":3},"interval":"10m"})", 400,
       "req not valid, …", false},
      {"the group's own files", "", 50,
       R"({"mainQTX":{"fileId":70,"version":2},"includes":[{"fileId":72,"version":1},{"fileId":71,"version":1}]})",
       400, "rolling upgrade files are identical to current QTXGroup files - no upgrade needed"},
      {"the group's own files, -1 for the newest", "", 50,
       R"({"mainQTX":{"fileId":70,"version":2},"includes":[{"fileId":71,"version":1},{"fileId":72,"version":-1}]})",
       400, "rolling upgrade files are identical to current QTXGroup files - no upgrade needed"},
      // The marks are reset by then: the rollback must undo that too.
      {"the same agent twice", "", 50,
       R"({"mainQTX":{"fileId":70,"version":3},"agents":[{"agentID":3,"position":0},{"agentID":3,"position":1}]})",
       500, "failed to create rolling upgrade: …"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset runs for each case, because the two cases with a setup leave an upgrade on group
    // 53 that would change the outcome of later ones.
    ASSERT_EQ(Value(std::string(kRUResetSQL)), "ok");
    if (!c.setup.empty()) ASSERT_EQ(Value(c.setup), "ok");
    // Whatever the call leaves: other groups' upgrades, 53's entries,
    // shop's marks.
    const std::string leftSQL =
        fmt::format("SELECT (SELECT count(*) FROM rolling_upgrades WHERE qtx_group_id <> 53) || '|' || ({}) || '|' || ({})",
                    Entries(53), Marks(50));
    // The snapshot has three parts joined by a bar. Without a setup it reads "0||3:2:old,7:3:",
    // and with the first existing upgrade "0|3:0:2|3:2:old,7:3:".
    const std::string before = Value(leftSQL);
    // These two checks make sure that the snapshot shows the seeded state. Otherwise a change left
    // by an earlier case could be in both snapshots and the comparison after the call would prove
    // nothing.
    ASSERT_EQ(before.substr(0, 2), "0|");
    ASSERT_TRUE(before.ends_with(kShopMarks));
    const std::string trace = fmt::format("trace-ru-create-{}", ++n);
    const nlohmann::json got = Create(c.group, c.body, trace);
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    const std::string msg = Msg(got);
    if (c.msg.ends_with("…")) {
      // The ellipsis is one character but three bytes in UTF-8, so its length is measured rather
      // than taken as 1.
      const std::string prefix = c.msg.substr(0, c.msg.size() - std::string_view("…").size());
      EXPECT_TRUE(msg.starts_with(prefix)) << msg;
    } else {
      EXPECT_EQ(msg, c.msg);
    }
    // The audit must carry the same text as the reply, so the message received is used here, also
    // for cases that know just its beginning.
    ExpectFailureAudit(trace, msg, c.groupRead ? c.group : 0);
    // An equal snapshot means that the refused call left no upgrade on the other groups, did not
    // touch the entries of group 53 and kept shop's marks, even where it failed after its first
    // writes.
    EXPECT_EQ(Value(leftSQL), before);
    EXPECT_FALSE(Woken());
  }
}

TEST_F(RollingUpgradesAPITest, CreateWithoutAgentsTakesEveryEligibleAgentInIDOrder) {
  // The body names no agents, so the call chooses them: of the seven seeded, 3, 7 and 12 are
  // Running, writable and carry both tags. Agent 4 is down, 5 is read-only, 6 has no tags and 8
  // has half of the tag set.
  const nlohmann::json got = Create(50, std::string(kShopBody), "trace-ru-new");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  const nlohmann::json& r = got["RespData"];
  EXPECT_EQ(r["qtxGroupID"], 50);
  EXPECT_EQ(r["mainQTX"]["fileId"], 70);
  // The reply repeats the version as it was sent, and its creation time is still null. The stored
  // values show up in the read further down, where the version is 3.
  EXPECT_EQ(r["mainQTX"]["version"], -1);
  EXPECT_EQ(r["interval"], 0);
  EXPECT_TRUE(r["createdAt"].is_null()) << r.dump();
  ASSERT_EQ(r["agents"].size(), 3u) << r.dump();
  // Agent id and position: the positions count up from 0 in the order of the ids, although the
  // seed inserts agent 7 first.
  const int64_t want[][2] = {{3, 0}, {7, 1}, {12, 2}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r["agents"][i]["agentID"], want[i][0]);
    EXPECT_EQ(r["agents"][i]["position"], want[i][1]);
    EXPECT_EQ(r["agents"][i]["status"], 0);
    EXPECT_EQ(r["agents"][i]["qtxGroupID"], 50);
  }
  // The wake-up is waited for rather than expected to be there already, so this test does not
  // require it to come before the reply.
  EXPECT_TRUE(WokenWithin30s());
  EXPECT_EQ(Value(Entries(50)), "3:0:0,7:1:0,12:2:0");
  // A new upgrade clears the group's marks and its old error texts. Both of its seeded rows are
  // reset, and the next line shows that group 53 keeps its own.
  EXPECT_EQ(Value(Marks(50)), "3:0:,7:0:");
  EXPECT_EQ(Value(Marks(53)), kRollMarks);
  // A successful create writes no audit row, unlike the control calls, which each write one.
  EXPECT_TRUE(AuditRows("trace-ru-new").empty());

  const nlohmann::json read = Send("ReadRollingUpgradeQTXGroup", "GET", 50, std::nullopt, "trace-ru-read");
  ASSERT_EQ(ReplyCode(read), 0) << read.dump();
  // The newest version was resolved when the upgrade was stored: main.qtx has versions 1 to 3, so
  // -1 became 3.
  EXPECT_EQ(read["RespData"]["mainQTX"]["version"], 3);
  EXPECT_EQ(read["RespData"]["includes"].size(), 2u);
  EXPECT_TRUE(read["RespData"]["pausedAt"].is_null());
  EXPECT_FALSE(read["RespData"]["createdAt"].is_null());
}

TEST_F(RollingUpgradesAPITest, CreateKeepsListedAgentsAndTheirPositions) {
  // One include at another version than the group's is an upgrade.
  const nlohmann::json got =
      Create(50,
             R"({"mainQTX":{"fileId":70,"version":2},"includes":[{"fileId":71,"version":2},{"fileId":72,"version":1}],)"
             R"("agents":[{"agentID":7,"position":4,"status":2,"qtxGroupID":9},{"agentID":3,"position":1}],)"
             R"("interval":600000000000,"autoApply":true})",
             "trace-ru-listed");
  // Status 2 and group 9 in the request are not taken over: a new entry starts as 0 and belongs to
  // the group of the call. The reply keeps the order of the request, so its first agent is 7 with
  // position 4.
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"]["agents"][0]["status"], 0);
  EXPECT_EQ(got["RespData"]["agents"][0]["qtxGroupID"], 50);
  // The positions are stored as sent, gaps included; they are not renumbered to 0 and 1.
  EXPECT_EQ(Value(Entries(50)), "3:1:0,7:4:0");
  // The interval is in nanoseconds, so 600000000000 is ten minutes.
  EXPECT_EQ(Value("SELECT interval || '/' || auto_apply FROM rolling_upgrades WHERE qtx_group_id = 50"),
            "600000000000/true");
  EXPECT_EQ(Value("SELECT string_agg(file_id || ':' || file_version || ':' || is_main, ',' ORDER BY file_id) FROM "
                  "rolling_upgrade_files WHERE qtx_group_id = 50"),
            "70:2:true,71:2:false,72:1:false");
}

TEST_F(RollingUpgradesAPITest, ReadWithoutUpgradeAnswers404WithoutAudit) {
  // The message is built from the group's id, and the reply carries the trace id of the call, by
  // which the missing audit is looked up below.
  const nlohmann::json got = Send("ReadRollingUpgradeQTXGroup", "GET", 50, std::nullopt, "trace-ru-read-none");
  EXPECT_EQ(ReplyCode(got), 404) << got.dump();
  EXPECT_EQ(Msg(got), "no rolling upgrade found for QTXGroup 50");
  EXPECT_EQ(got["Error"]["traceId"], "trace-ru-read-none");
  // A failure audit is written right after its reply; give it the time.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(AuditRows("trace-ru-read-none").empty());
}

TEST_F(RollingUpgradesAPITest, ApplyPromotesWithOneSucceededEntryAndTheEngineFollowsTheReply) {
  struct Case {
    std::string name;
    bool paused;
    bool logHoldsTheFiles;  // the group's newest deploy log holds the rolling files
    std::string logs;       // the group's deploy logs after the call: "id-order:files"
  };
  // The three cases share their entries: agent 3 failed (3), agent 7 succeeded (2) and agent 12 is
  // still pending (0). One success is enough to apply, whatever the others did and whether or not
  // the upgrade is paused. The last case expects a single log, because the newest one already
  // holds the files being promoted and no second one is written.
  const Case cases[] = {
      {"running", false, false, "70:1,71:1|70:3,71:2"},
      {"paused", true, false, "70:1,71:1|70:3,71:2"},
      {"the newest log holds the files", false, true, "70:3,71:2"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Value(std::string(kRUResetSQL)), "ok");
    ASSERT_EQ(Value(RollUpgradeSQL(10 * Duration::kMinute, c.paused,
                                   "(3, 0, 3, NOW(), NOW()), (7, 1, 2, NOW(), NOW()), (12, 2, 0, NULL, NULL)")),
              "ok");
    const std::string files = c.logHoldsTheFiles ? "(801, 70, 3, true), (801, 71, 2, false)"
                                                 : "(801, 70, 1, true), (801, 71, 1, false)";
    // Log 801 is an hour old and its id is below the sequence's start, so it is the older one by
    // both measures once the call writes another.
    ASSERT_EQ(Value(fmt::format("INSERT INTO deploy_logs (id, qtx_group_id, created_at) VALUES (801, 53, NOW() - "
                                "interval '1 hour'); INSERT INTO deploy_log_files (deploy_log_id, file_id, "
                                "file_version, is_main) VALUES {}; SELECT 'ok'",
                                files)),
              "ok");
    const std::string trace = fmt::format("trace-ru-apply-{}", n);
    const nlohmann::json got = Control("Apply", 53, trace);
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    // The group as it was read, with its previous files.
    EXPECT_EQ(got["RespData"]["id"], 53);
    EXPECT_EQ(got["RespData"]["mainQTX"]["version"], 1);
    // The trace was made with n before this step, so the first case has trace 0 and pass 1. The
    // counter goes on over the cases.
    ExpectEnginePass(++n, trace);
    ExpectAudit(trace, "applied rolling upgrade to qtxgroup roll(53)", 53);
    EXPECT_EQ(Value("SELECT string_agg(file_id || ':' || file_version, ',' ORDER BY file_id) FROM qtxgroup_files "
                    "WHERE qtx_group_id = 53"),
              "70:3,71:2");
    EXPECT_EQ(Value("SELECT deployed::text FROM qtx_groups WHERE id = 53"), "true");
    // The inner query turns each log into one text of its files, and the outer one joins these by
    // log id with a bar. "70:1,71:1|70:3,71:2" is the old log followed by the one the call wrote.
    EXPECT_EQ(Value("SELECT string_agg(f, '|' ORDER BY id) FROM (SELECT l.id, string_agg(file_id || ':' || "
                    "file_version, ',' ORDER BY file_id) AS f FROM deploy_logs l JOIN deploy_log_files ON "
                    "deploy_log_id = l.id WHERE l.qtx_group_id = 53 GROUP BY l.id) x"),
              c.logs);
    // The new log gets the owner of the group, account 8 of organisation 3. When no log is written
    // there is nothing to check, since log 801 is inserted without an owner.
    if (!c.logHoldsTheFiles) {
      EXPECT_EQ(Value("SELECT account_id || ':' || org_id FROM ownerships WHERE resource_type = 'deploylog' AND "
                      "resource_id = (SELECT max(id) FROM deploy_logs WHERE qtx_group_id = 53)"),
                "8:3");
    }
    // The three tables are counted whole. The reset emptied them and this test creates one
    // upgrade, so the sum is 0 exactly when that upgrade is gone with its files and entries.
    EXPECT_EQ(Value("SELECT (SELECT count(*) FROM rolling_upgrades) + (SELECT count(*) FROM rolling_upgrade_files) + "
                    "(SELECT count(*) FROM rolling_upgrade_agents)"),
              "0");
    // Applying clears the marks and the error text of both agents, the one that failed as well as
    // the one that succeeded.
    EXPECT_EQ(Value(Marks(53)), "3:0:,7:0:");
  }
}

TEST_F(RollingUpgradesAPITest, ApplyWithoutSucceededEntryChangesNothing) {
  // The entries are failed, running and pending, each state but success. A running entry does not
  // count as a success yet.
  ASSERT_EQ(Value(RollUpgradeSQL(0, false, "(3, 0, 3, NOW(), NOW()), (7, 1, 1, NOW(), NULL), (12, 2, 0, NULL, NULL)")),
            "ok");
  const std::string entries = Value(Entries(53));
  const nlohmann::json got = Control("Apply", 53, "trace-ru-apply-none");
  EXPECT_EQ(ReplyCode(got), 400) << got.dump();
  EXPECT_EQ(Msg(got), "cannot apply rolling upgrade: no agents have been successfully upgraded");
  ExpectFailureAudit("trace-ru-apply-none", Msg(got), 53);
  EXPECT_EQ(Value(Entries(53)), entries);
  EXPECT_EQ(Value("SELECT string_agg(file_id || ':' || file_version, ',' ORDER BY file_id) FROM qtxgroup_files "
                  "WHERE qtx_group_id = 53"),
            "70:1,71:1");
  EXPECT_EQ(Value(Marks(53)), kRollMarks);
  // This does not wait; it checks that no pass had started by the time the audit and the database
  // were checked.
  EXPECT_TRUE(Passes(0).empty());
}

TEST_F(RollingUpgradesAPITest, DeleteAbortsInEveryStateAndTheEngineFollowsTheReply) {
  struct Case {
    std::string name;
    bool paused;
    std::string entries;
  };
  // Abort has no condition on the entries: it works with one still running and with none left,
  // where a pause would be refused.
  const Case cases[] = {
      {"paused", true, "(3, 0, 2, NOW(), NOW()), (7, 1, 0, NULL, NULL)"},
      {"running", false, "(3, 0, 1, NOW(), NULL), (7, 1, 0, NULL, NULL)"},
      {"finished", false, "(3, 0, 2, NOW(), NOW()), (7, 1, 3, NOW(), NOW())"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Value(std::string(kRUResetSQL)), "ok");
    ASSERT_EQ(Value(RollUpgradeSQL(10 * Duration::kMinute, c.paused, c.entries)), "ok");
    const std::string trace = fmt::format("trace-ru-del-{}", n);
    const nlohmann::json got = Control("Delete", 53, trace);
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_EQ(got["RespData"]["id"], 53);
    EXPECT_EQ(got["RespData"]["name"], "roll");
    // The group keeps its files.
    EXPECT_EQ(got["RespData"]["mainQTX"]["version"], 1);
    // An abort starts an engine pass just as an apply does, and again the pass is held back until
    // the reply is in.
    ExpectEnginePass(++n, trace);
    ExpectAudit(trace, "aborted rolling upgrade for qtxgroup roll(53)", 53);
    EXPECT_EQ(Value("SELECT (SELECT count(*) FROM rolling_upgrades) + (SELECT count(*) FROM rolling_upgrade_files) + "
                    "(SELECT count(*) FROM rolling_upgrade_agents)"),
              "0");
    // The marks of the aborted group are cleared, and those of group 50 must survive, which shows
    // that the reset is limited to one group.
    EXPECT_EQ(Value(Marks(53)), "3:0:,7:0:");
    EXPECT_EQ(Value(Marks(50)), kShopMarks);
    // An abort does not deploy new files, so no log is written. The reset removed the group's
    // earlier logs, so the count starts at 0.
    EXPECT_EQ(Value("SELECT count(*)::text FROM deploy_logs WHERE qtx_group_id = 53"), "0");
    EXPECT_EQ(Value("SELECT string_agg(file_id || ':' || file_version, ',' ORDER BY file_id) FROM qtxgroup_files "
                    "WHERE qtx_group_id = 53"),
              "70:1,71:1");
  }
}

TEST_F(RollingUpgradesAPITest, ControlCallsWithoutUpgradeAnswer404NamingTheID) {
  struct Case {
    std::string handler;
    int64_t id;
    int code;
    std::string msg;
  };
  // Group 50 exists but has no upgrade after the reset, so each control call gets as far as the
  // lookup. With id 0 all but Delete stop earlier, at their own check, and answer 400 instead of
  // 404.
  const Case cases[] = {
      {"Delete", 50, 404, "no rolling upgrade found for QTXGroup 50"},
      // Delete has no check of its own for id 0.
      {"Delete", 0, 404, "no rolling upgrade found for QTXGroup 0"},
      {"Pause", 50, 404, "no rolling upgrade found for QTXGroup 50"},
      {"Resume", 50, 404, "no rolling upgrade found for QTXGroup 50"},
      {"ForceNext", 50, 404, "no rolling upgrade found for QTXGroup 50"},
      {"Apply", 50, 404, "no rolling upgrade found for QTXGroup 50"},
      {"Apply", 0, 400, "QTXGroupID must be specified"},
      {"Pause", 0, 400, "QTXGroupID must be specified"},
      {"Resume", 0, 400, "QTXGroupID must be specified"},
      {"ForceNext", 0, 400, "QTXGroupID must be specified"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler + " " + std::to_string(c.id));
    const std::string trace = fmt::format("trace-ru-none-{}", ++n);
    const nlohmann::json got = Control(c.handler, c.id, trace);
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    // For id 0 this also switches off the check of the audit's object.
    ExpectFailureAudit(trace, c.msg, c.id);
  }
  EXPECT_EQ(Value(Marks(50)), kShopMarks);
  EXPECT_TRUE(Passes(0).empty());
}

TEST_F(RollingUpgradesAPITest, PauseAndResumeRefusals) {
  struct Case {
    std::string name, handler;
    bool paused;
    std::string entries;
    std::string msg;
  };
  // Success (2) and failure (3) both count as settled: a pause then finds no agents left, and
  // force-next finds none pending. An entry that is still running makes force-next refuse even
  // though agent 7 is waiting, so two agents are not started side by side.
  const Case cases[] = {
      {"pause twice", "Pause", true, "(3, 0, 0, NULL, NULL)", "rolling upgrade for QTXGroup 53 is already paused"},
      {"pause with every entry settled", "Pause", false, "(3, 0, 2, NOW(), NOW()), (7, 1, 3, NOW(), NOW())",
       "rolling upgrade for QTXGroup 53 has no agents left to deploy"},
      {"resume when not paused", "Resume", false, "(3, 0, 0, NULL, NULL)",
       "rolling upgrade for QTXGroup 53 is not paused"},
      {"force-next while paused", "ForceNext", true, "(3, 0, 0, NULL, NULL)", "rolling upgrade for QTXGroup 53 is paused"},
      {"force-next while an entry runs", "ForceNext", false, "(3, 0, 1, NOW(), NULL), (7, 1, 0, NULL, NULL)",
       "rolling upgrade for QTXGroup 53 already has an agent running"},
      {"force-next without pending entry", "ForceNext", false, "(3, 0, 2, NOW(), NOW()), (7, 1, 3, NOW(), NOW())",
       "rolling upgrade for QTXGroup 53 has no pending agents"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Value(std::string(kRUResetSQL)), "ok");
    ASSERT_EQ(Value(RollUpgradeSQL(0, c.paused, c.entries)), "ok");
    // The update time is part of the state, so a write that left the row's pause as it was would
    // still be noticed.
    const std::string stateSQL =
        "SELECT (paused_at IS NULL)::text || '/' || updated_at::text FROM rolling_upgrades WHERE qtx_group_id = 53";
    const std::string state = Value(stateSQL), entries = Value(Entries(53));
    const std::string trace = fmt::format("trace-ru-refused-{}", ++n);
    const nlohmann::json got = Control(c.handler, 53, trace);
    EXPECT_EQ(ReplyCode(got), 400) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    ExpectFailureAudit(trace, c.msg, 53);
    EXPECT_EQ(Value(stateSQL), state);
    EXPECT_EQ(Value(Entries(53)), entries);
    EXPECT_FALSE(Woken());
  }
  EXPECT_TRUE(Passes(0).empty());
}

TEST_F(RollingUpgradesAPITest, PauseStopsAnUpgradeWithEntriesLeftOrWithoutEntries) {
  // The second round has no entries at all. That is not the same as having all of them settled:
  // the pause is accepted here, while PauseAndResumeRefusals shows it refused for settled entries.
  for (const std::string entries : {"(3, 0, 2, NOW(), NOW()), (7, 1, 0, NULL, NULL)", ""}) {
    SCOPED_TRACE(entries);
    ASSERT_EQ(Value(std::string(kRUResetSQL)), "ok");
    ASSERT_EQ(Value(RollUpgradeSQL(0, false, entries)), "ok");
    // The length of the entries text serves as the trace suffix. The second text is empty, so the
    // two rounds get different traces.
    const std::string trace = fmt::format("trace-ru-pause-{}", entries.size());
    const nlohmann::json got = Control("Pause", 53, trace);
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_EQ(got["RespData"]["qtxGroupID"], 53);
    EXPECT_FALSE(got["RespData"]["pausedAt"].is_null()) << got.dump();
    ExpectAudit(trace, "paused rolling upgrade for qtxgroup roll(53)", 53);
    // Both times are set to the same moment. The table holds a single upgrade here, so no group
    // has to be named.
    EXPECT_EQ(Value("SELECT (paused_at IS NOT NULL AND updated_at = paused_at)::text FROM rolling_upgrades"), "true");
    EXPECT_FALSE(Woken());
  }
  EXPECT_TRUE(Passes(0).empty());
}

// The clock stands still at `now_`; paused_at and the entries' times are
// set from it, so the waits come out exact.
class RollingUpgradesResumeTest : public RollingUpgradesAPITest {
 protected:
  void SetUp() override {
    // The base setup runs first; the fake clock is put in place last. It does not change NOW() in
    // PostgreSQL, so these tests write their times with At instead.
    RollingUpgradesAPITest::SetUp();
    helpers::SetClockForTesting(&clock_);
  }
  void TearDown() override {
    // The clock is a member of the fixture, so the pointer to it must be withdrawn before the
    // object is destroyed.
    helpers::SetClockForTesting(nullptr);
    RollingUpgradesAPITest::TearDown();
  }
  // The SQL time `offset` from now_.
  std::string At(int64_t offset) const { return fmt::format("to_timestamp({})", now_.Unix() + offset / Duration::kSecond); }

  // Cut to whole seconds, because At writes whole seconds to the database. A fraction left here
  // would turn the expected wait of exactly 8 minutes into something slightly off. It is declared
  // before clock_, which is initialised from it.
  const helpers::Time now_ = helpers::Time::FromUnix(helpers::SystemClock().Now().Unix(), 0);
  helpers::FakeClock clock_{now_};
};

TEST_F(RollingUpgradesResumeTest, ResumeShiftsTheTimesAndWakesTheDriverWhenTheIntervalHasPassed) {
  // Paused 5 minutes ago; the latest success 2 minutes before that, an
  // earlier one and a failure before it.
  const std::string paused = At(-5 * Duration::kMinute);
  // The success that finished last belongs to agent 12, seven minutes ago. Agent 7 finished later,
  // six minutes ago, but failed, and agent 3 succeeded earlier. The data thus tells the latest
  // success from the latest entry of either kind and from the first success found.
  ASSERT_EQ(Value(RollUpgradeSQL(10 * Duration::kMinute, true,
                                 fmt::format("(3, 0, 2, {}, {}), (7, 1, 3, {}, {}), (12, 2, 2, {}, {}), (4, 3, 0, NULL, NULL)",
                                             At(-20 * Duration::kMinute), At(-15 * Duration::kMinute), At(-8 * Duration::kMinute), At(-6 * Duration::kMinute),
                                             At(-9 * Duration::kMinute), At(-7 * Duration::kMinute)))),
            "ok");
  // Replaces the one-minute pause from RollUpgradeSQL by one of exactly five minutes on the test's
  // clock; the length of the pause is the amount by which the times are shifted.
  ASSERT_EQ(Value(fmt::format("UPDATE rolling_upgrades SET paused_at = {}; SELECT 'ok'", paused)), "ok");

  const nlohmann::json got = Control("Resume", 53, "trace-ru-resume");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  // Not woken before the timer fires.
  EXPECT_FALSE(Woken());
  EXPECT_TRUE(got["RespData"]["pausedAt"].is_null());
  // Every time 5 minutes later: the latest success now 3 minutes after the
  // pause began.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(agent_id || ':' || COALESCE(extract(epoch FROM started_at - {0})::int::text, "
                              "'-') || ':' || COALESCE(extract(epoch FROM completed_at - {0})::int::text, '-'), ',' "
                              "ORDER BY position) FROM rolling_upgrade_agents",
                              paused)),
            "3:-600:-300,7:120:240,12:60:180,4:-:-");
  EXPECT_EQ(Value("SELECT (paused_at IS NULL)::text FROM rolling_upgrades"), "true");
  ExpectAudit("trace-ru-resume", "resumed rolling upgrade for qtxgroup roll(53)", 53);

  const auto timers = Timers();
  ASSERT_EQ(timers.size(), 1u);
  // The shift moves the latest success from 7 to 2 minutes ago, and 10 minus 2 leaves 8 minutes.
  // Counting the failure instead would give 9, and leaving out the shift would give 3.
  EXPECT_EQ(timers[0].first.ns, 8 * Duration::kMinute);
  // Firing the recorded timer by hand shows what it was set for: the wake-up appears now and not
  // before. Resuming itself starts no engine pass.
  timers[0].second();
  EXPECT_TRUE(Woken());
  EXPECT_TRUE(Passes(0).empty());
}

TEST_F(RollingUpgradesResumeTest, ResumeWakesTheDriverAtOnceBeforeTheReply) {
  struct Case {
    std::string name;
    int64_t interval;
    std::string entries;
  };
  // Each case has a different reason not to wait. With interval 0 there is nothing to wait for,
  // though the success is one minute old after the shift. A failure alone starts no interval. In
  // the last case the success moves from 20 to 15 minutes ago, which is still more than the 10
  // minutes asked for.
  const Case cases[] = {
      {"interval 0", 0, fmt::format("(3, 0, 2, {0}, {0}), (7, 1, 0, NULL, NULL)", At(-6 * Duration::kMinute))},
      {"no success", 10 * Duration::kMinute, fmt::format("(3, 0, 3, {0}, {0}), (7, 1, 0, NULL, NULL)", At(-6 * Duration::kMinute))},
      {"the interval has passed", 10 * Duration::kMinute,
       fmt::format("(3, 0, 2, {0}, {1}), (7, 1, 0, NULL, NULL)", At(-25 * Duration::kMinute), At(-20 * Duration::kMinute))},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Value(std::string(kRUResetSQL)), "ok");
    ASSERT_EQ(Value(RollUpgradeSQL(c.interval, true, c.entries)), "ok");
    // The same five-minute pause as in the test above, so the shift is the same in all three
    // cases.
    ASSERT_EQ(Value(fmt::format("UPDATE rolling_upgrades SET paused_at = {}; SELECT 'ok'", At(-5 * Duration::kMinute))), "ok");
    const nlohmann::json got = Control("Resume", 53, fmt::format("trace-ru-resume-now-{}", ++n));
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    // The wake-up went before the reply: it is there when the reply is.
    EXPECT_TRUE(Woken());
    // Waking at once takes the place of the timer: setting one as well would wake the driver a
    // second time.
    EXPECT_TRUE(Timers().empty());
  }
}

TEST_F(RollingUpgradesResumeTest, ForceNextStartsTheLowestPendingEntryAtOnce) {
  // The interval since the latest success has not passed.
  ASSERT_EQ(Value(RollUpgradeSQL(10 * Duration::kMinute, false,
                                 fmt::format("(3, 0, 2, {0}, {1}), (12, 5, 0, NULL, NULL), (7, 2, 0, NULL, NULL)",
                                             At(-2 * Duration::kMinute), At(-1 * Duration::kMinute)))),
            "ok");
  const nlohmann::json got = Control("ForceNext", 53, "trace-ru-next");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  const nlohmann::json& agents = got["RespData"]["agents"];
  // The agents come back ordered by position, 3, 7, 12, although 12 was inserted before 7. Index 1
  // is therefore the pending entry with the lowest position.
  ASSERT_EQ(agents.size(), 3u) << got.dump();
  EXPECT_EQ(agents[1]["agentID"], 7);
  EXPECT_EQ(agents[1]["status"], 1);
  EXPECT_FALSE(agents[1]["startedAt"].is_null());
  EXPECT_EQ(agents[2]["status"], 0);
  // Agent 7 at position 2 goes from pending to running, and agent 12 at position 5 stays pending:
  // one call advances the upgrade by one agent. The success is one minute old and the interval
  // ten, so a normal advance would still have to wait.
  EXPECT_EQ(Value(Entries(53)), "3:0:2,7:2:1,12:5:0");
  // The call starts the engine pass itself. That is why neither a wake-up for the driver nor a
  // timer is expected below.
  ExpectEnginePass(1, "trace-ru-next");
  ExpectAudit("trace-ru-next", "advanced rolling upgrade to next agent for qtxgroup roll(53)", 53);
  EXPECT_FALSE(Woken());
  EXPECT_TRUE(Timers().empty());
}

TEST_F(RollingUpgradesAPITest, APauseBetweenTheCheckAndTheStatementAnswers500) {
  // The upgrade is running and has a pending entry, so the call's own checks pass; what fails
  // later is the statement.
  ASSERT_EQ(Value(RollUpgradeSQL(0, false, "(3, 0, 0, NULL, NULL)")), "ok");
  // Another connection pauses the upgrade just before the call's own
  // statement runs.
  auto hooked = std::make_shared<dbl::testing::HookedPool>(db().db);
  hooked->hookTransactions = true;
  // The hook recognises the call's update by its text. Its own update contains the same words but
  // goes through Value and not through the hooked pool, so the hook does not call itself.
  hooked->hook.fail = [](std::string_view sql) {
    if (sql.find("SET paused_at = NOW()") != std::string_view::npos) {
      EXPECT_EQ(Value("UPDATE rolling_upgrades SET paused_at = NOW() - interval '1 hour' WHERE qtx_group_id = 53; "
                      "SELECT 'ok'"),
                "ok");
    }
    // An empty error lets the call's statement run as usual; the test changes the data under it
    // rather than making the statement fail.
    return helpers::Error();
  };
  auto f = std::make_unique<failingHandle>();
  ASSERT_FALSE(f->handle.InitFromDB(hooked, "rolling-race", false));
  f->served = std::make_unique<OwnHandleServer>(
      f->handle, std::vector<std::string>{"apiHandler.PauseRollingUpgradeQTXGroup"}, server_.get());
  const nlohmann::json got = f->served->Call("apiHandler.PauseRollingUpgradeQTXGroup",
                                             Envelope("s-carol", "POST", 53, std::nullopt, {}, "trace-ru-race"));
  // Kept in the static list so that the served row and its handle live on past this test, until
  // the suite is torn down.
  failing_.push_back(std::move(f));
  // The check had seen a running upgrade, so this is not the 400 for an upgrade that is already
  // paused. The statement itself then finds no row to pause, and its message leaves open whether
  // the upgrade is paused or gone.
  EXPECT_EQ(ReplyCode(got), 500) << got.dump();
  EXPECT_EQ(Msg(got), "rolling upgrade for QTXGroup 53 is already paused or does not exist");
  ExpectFailureAudit("trace-ru-race", Msg(got), 53);
  // The other connection's pause was dated an hour back to tell the two apart. Had the call's
  // statement still taken effect, the time would be about now and this would be false.
  EXPECT_EQ(Value("SELECT (paused_at < NOW() - interval '30 minutes')::text FROM rolling_upgrades"), "true");
}


// erin (11) of globex; group 60 git-web of globex, deployed with file 100
// v1, its git configuration on repository 9 (the world's "shop", directory
// edge); agents 3 and 4 Running with tag 30, the group's tag set.
constexpr std::string_view kRUGitSQL = R"sql(
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{{}}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 21);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (130, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO agents (id, name, private_token_id, state) VALUES (3, 'edge-a', 0, 1), (4, 'edge-b', 0, 1);
INSERT INTO agent_tags (agent_id, tag_id) VALUES (3, 30), (4, 30);
INSERT INTO files (id, name, dir, branch, git_repo_id, created_at, updated_at) VALUES
  (100, 'main.qtx', '', '', 0, NOW(), NOW());
INSERT INTO file_versions (file_id, version, name, description, label, source, sha, dir, git_sha, created_at) VALUES
  (100, 1, 'main.qtx', '', '', 'bWFpbiB2MQ==', 's100-1', '', '', NOW());
INSERT INTO git_repos (id, name, url, username, token, created_at, updated_at) VALUES
  (9, 'web-src', '{daemon}shop.git', '', '', NOW(), NOW());
INSERT INTO qtx_groups (id, name, root, deployed) VALUES (60, 'git-web', false, true);
INSERT INTO git_configs (git_repo_id, qtx_group_id, dir, branch, exclude, main_qtx) VALUES
  (9, 60, 'edge', 'main', '', 'main.qtx');
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (60, '{{30}}');
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES (60, 100, 1, true);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('gitrepo', 9, 11, 5), ('file', 100, 11, 5), ('qtxgroup', 60, 11, 5);
SELECT 'ok'
)sql";

// Covers the path that the other suite cannot reach, since its git group points to a repository
// that does not exist. Here the repository is real, so a create by commit reads its files from git
// and stores them as file versions.
class RollingUpgradesGitTest : public GitWorldTest {
 protected:
  static void SetUpTestSuite() {
    // The types are granted for the session used below, and the create handler is the single row
    // this suite serves.
    SetUpWorld(std::string(kRUGitSQL), {TypesIn<ds::QTXGroup>(), TypesIn<ds::RollingUpgrade>(), TypesIn<ds::Agent>()},
               {"apiHandler.CreateRollingUpgradeQTXGroup"});
  }
  static nlohmann::json Create(const std::string& body, std::string_view trace) {
    // Reading the repository is part of the call, so it gets 60 s where the other suite allows 20.
    return Call("apiHandler.CreateRollingUpgradeQTXGroup", Envelope("s-erin", "POST", 60, body, {}, trace),
                Duration{60 * Duration::kSecond});
  }
  // Counts the versions of all files, so a version saved for a file the test does not know about
  // is noticed too.
  static std::string Versions() { return Value("SELECT count(*)::text FROM file_versions"); }
};

TEST_F(RollingUpgradesGitTest, FilesReadFromGitAreSavedOnlyWithTheUpgrade) {
  const std::string sha = fmt::format(R"("gitSHA":"{}")", world_->mainCommit);
  const std::string before = Versions();
  // A later check fails: the versions saved from git go with the rollback.
  const nlohmann::json refused = Create(fmt::format(R"({{{},"agents":[{{"agentID":99}}]}})", sha), "trace-ru-git-no");
  EXPECT_EQ(ReplyCode(refused), 400) << refused.dump();
  EXPECT_EQ(Msg(refused), "agent 99 is not valid for QTXGroup 60");
  EXPECT_EQ(Versions(), before);

  const nlohmann::json got = Create(fmt::format("{{{}}}", sha), "trace-ru-git");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  const nlohmann::json& r = got["RespData"];
  EXPECT_EQ(r["gitSHA"], world_->mainCommit);
  EXPECT_EQ(r["mainQTX"]["name"], "main.qtx");
  EXPECT_EQ(r["mainQTX"]["gitSHA"], world_->mainCommit);
  ASSERT_GT(r["mainQTX"]["fileId"].get<int64_t>(), 0);
  // The main file from git is a file of its own, although it has the same name as file 100, which
  // the group is deployed with.
  EXPECT_NE(r["mainQTX"]["fileId"], 100);
  EXPECT_EQ(r["agents"].size(), 2u);
  EXPECT_NE(Versions(), before);
  // The reply must name the very version that was stored: the row is looked up by the file id from
  // the reply, and its version is compared with the one in the reply.
  EXPECT_EQ(Value(fmt::format("SELECT file_version::text FROM rolling_upgrade_files WHERE qtx_group_id = 60 AND "
                              "is_main AND file_id = {}",
                              r["mainQTX"]["fileId"].get<int64_t>())),
            r["mainQTX"]["version"].dump());
  // One main file plus the includes, so no file read from git is missing from the upgrade or
  // stored twice.
  EXPECT_EQ(Value("SELECT count(*)::text FROM rolling_upgrade_files WHERE qtx_group_id = 60"),
            std::to_string(1 + r["includes"].size()));
}

}  // namespace
}  // namespace tulmar::tulmar::testing
