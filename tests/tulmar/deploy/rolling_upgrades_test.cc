// The rolling-upgrade driver and its promotion on the real database and
// bus: what a pass starts, fails, waits for and applies, with a clock the
// test sets, and the engine runs it asks for, seen at the start of each
// engine pass.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "args/args.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "ds/api.h"
#include "helpers/time.h"
#include "log/log.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/agents/handler.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using testing::LogCapture;

constexpr int64_t kDriverMinute = Duration::kMinute;
// Any fixed instant; the entries' stamps are written relative to it.
constexpr int64_t kDriverT = 1772445600;

// Agents 31 edge-a, 32 edge-b and 33 edge-c (token 12, org 3) Running; file
// 1 with versions 1 and 2; groups 50 web-eu and 51 shop-eu deployed with
// version 1, owned by account 9 of org 3; 51's newest deploy log holds
// version 2. Group 50's pairs carry marks 3 and 2.
constexpr std::string_view kDriverSeed = R"sql(
TRUNCATE agents, private_tokens, ownerships, qtx_groups, qtxgroup_files, files, file_versions, qtx_group_tags,
         qg_states, rolling_upgrades, rolling_upgrade_files, rolling_upgrade_agents, log_entries, deploy_logs,
         deploy_log_files, deploys, deploy_states RESTART IDENTITY CASCADE;
INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES (12, 'edge-12', 'pt-12', NOW(), NOW());
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('privatetoken', 12, 9, 3), ('qtxgroup', 50, 9, 3), ('qtxgroup', 51, 9, 3), ('deploylog', 700, 9, 3);
INSERT INTO agents (id, name, private_token_id, state, sha) VALUES
  (31, 'edge-a', 12, 1, ''), (32, 'edge-b', 12, 1, ''), (33, 'edge-c', 12, 1, '');
INSERT INTO files (id, name, dir, branch, git_repo_id, created_at, updated_at) VALUES
  (1, 'main.qtx', '', '', 0, NOW(), NOW());
INSERT INTO file_versions (file_id, version, name, description, label, source, sha, dir, git_sha, created_at) VALUES
  (1, 1, 'main.qtx', '', '', 'bWFpbiB2MQ==', 's1-1', '', '', NOW()),
  (1, 2, 'main.qtx', '', '', 'bWFpbiB2Mg==', 's1-2', '', '', NOW());
INSERT INTO qtx_groups (id, name, root, deployed, routing_rules_id) VALUES
  (50, 'web-eu', false, true, 0), (51, 'shop-eu', false, true, 0);
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES (50, 1, 1, true), (51, 1, 1, true);
INSERT INTO qg_states (qtx_group_id, agent_id, deployed, rolling_upgrade) VALUES (50, 31, true, 3), (50, 32, true, 2);
INSERT INTO deploy_logs (id, qtx_group_id, created_at) VALUES (700, 51, NOW());
INSERT INTO deploy_log_files (deploy_log_id, file_id, file_version, is_main) VALUES (700, 1, 2, true);
SELECT setval('deploy_logs_id_seq', 1000);
)sql";

// One entry: agent, position, status, and the completion as minutes after
// kDriverT (none: no stamp).
struct driverEntry {
  int64_t agent;
  int64_t position;
  int status;
  std::optional<int64_t> completedMin = std::nullopt;
};

// A rolling upgrade of `group` to file 1 version 2.
std::string DriverUpgradeSQL(int64_t group, int64_t intervalNs, bool autoApply, bool paused,
                       const std::vector<driverEntry>& entries) {
  std::string sql = fmt::format(
      "INSERT INTO rolling_upgrades (qtx_group_id, git_sha, interval, auto_apply, paused_at) VALUES "
      "({}, '', {}, {}, {});\n"
      "INSERT INTO rolling_upgrade_files (qtx_group_id, file_id, file_version, is_main) VALUES ({}, 1, 2, true);\n",
      group, intervalNs, autoApply, paused ? "NOW()" : "NULL", group);
  for (const driverEntry& e : entries)
    sql += fmt::format(
        "INSERT INTO rolling_upgrade_agents (qtx_group_id, agent_id, position, status, started_at, completed_at) "
        "VALUES ({}, {}, {}, {}, {}, {});\n",
        group, e.agent, e.position, e.status, e.status == 0 ? "NULL" : "to_timestamp(0)",
        e.completedMin ? fmt::format("to_timestamp({})", kDriverT + *e.completedMin * 60) : "NULL");
  return sql;
}

// Sets the process clock for its lifetime.
class driverClock {
 public:
  explicit driverClock(int64_t unix) : clock_(helpers::Time::FromUnix(unix)) { helpers::SetClockForTesting(&clock_); }
  ~driverClock() { helpers::SetClockForTesting(nullptr); }
  void Set(int64_t unix) { clock_.Set(helpers::Time::FromUnix(unix)); }

 private:
  helpers::FakeClock clock_;
};

class RollingUpgradeDriverTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
    SQL(std::string(kDriverSeed));
    pool_ = std::make_shared<dbl::testing::HookedPool>(
        std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 8)));
    pool_->hookTransactions = true;
    pool_->hook.fail = [this](std::string_view sql) -> helpers::Error {
      std::lock_guard lock(mu_);
      if (!failing_.empty() && sql.find(failing_) != std::string_view::npos)
        return helpers::Error::New("statement refused for the test");
      return {};
    };
    ASSERT_TRUE(testing::WireServer(t_, pool_, testing::ConnectBus(), store_));
    t_.pid = "4242";
    t_.ah = std::make_shared<AgentHandler>(&t_);
    t_.rh = std::make_shared<RouterHandler>(&t_);
    t_.ah->onPass = [this](const ds::Request& r) {
      std::unique_lock lock(mu_);
      engine_.emplace_back(r.TraceID, static_cast<int>(r.Trigger));
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_; });
    };
  }
  void TearDown() override {
    if (t_.nc) t_.nc->Close();
    args::ResetForTesting();
  }

  static std::string SQL(const std::string& text) {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.err().text();
    return v.ok() ? *v : "<failed>";
  }
  // The entries of a group by position: "agent:status:started:completed"
  // (1 when stamped), with the error when there is one.
  static std::string Entries(int64_t group) {
    return SQL(fmt::format(
        "SELECT COALESCE(string_agg(agent_id || ':' || status || ':' || (started_at IS NOT NULL)::int || ':' || "
        "(completed_at IS NOT NULL)::int || CASE WHEN error <> '' THEN ':' || error ELSE '' END, ',' ORDER BY "
        "position), '') FROM rolling_upgrade_agents WHERE qtx_group_id = {}",
        group));
  }
  // Files of a group ("file:version", main first) and its deployed flag.
  static std::string Group(int64_t group) {
    return SQL(fmt::format(
        "SELECT (SELECT string_agg(file_id || ':' || file_version, ',' ORDER BY is_main DESC, file_id) FROM "
        "qtxgroup_files WHERE qtx_group_id = {0}) || '/' || (SELECT deployed::text FROM qtx_groups WHERE id = {0})",
        group));
  }
  // The rows left of a group's rolling upgrade: upgrade, files, entries.
  static std::string RollingRows(int64_t group) {
    return SQL(fmt::format(
        "SELECT (SELECT count(*) FROM rolling_upgrades WHERE qtx_group_id = {0}) || '/' || (SELECT count(*) FROM "
        "rolling_upgrade_files WHERE qtx_group_id = {0}) || '/' || (SELECT count(*) FROM rolling_upgrade_agents "
        "WHERE qtx_group_id = {0})",
        group));
  }
  static std::string Audit(std::string_view msg) {
    return SQL(fmt::format(
        "SELECT COALESCE(string_agg(trace_id || '/' || account_id || '/' || org_id || '/' || key_type || '/' || "
        "key_id || '/' || severity, ','), '') FROM log_entries WHERE msg = '{}'",
        msg));
  }

  std::vector<std::pair<std::string, int>> Engine() {
    std::lock_guard lock(mu_);
    return engine_;
  }
  void Fail(std::string fragment) {
    std::lock_guard lock(mu_);
    failing_ = std::move(fragment);
  }

  const std::vector<std::pair<std::string, int>> kOneRun{{"Tulmar:4242", 26}};

  dbm::MemoryDB store_;
  Tulmar t_;
  std::shared_ptr<dbl::testing::HookedPool> pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, int>> engine_;
  bool hold_ = false;
  std::string failing_;
};

TEST_F(RollingUpgradeDriverTest, NothingToDoAndPausedUpgradesTriggerNothing) {
  LogCapture logs;
  EXPECT_FALSE(t_.doHandleRollingUpgrades());
  logs.Settle();
  EXPECT_EQ(logs.Count("Rolling upgrade"), 0u);

  // Paused: the running entry of a Down agent stays running.
  SQL(DriverUpgradeSQL(50, 0, true, true, {{31, 1, 1}, {32, 2, 0}}) + "UPDATE agents SET state = 3 WHERE id = 31;");
  EXPECT_FALSE(t_.doHandleRollingUpgrades());
  EXPECT_TRUE(logs.WaitFor("^DEBUG .*Rolling upgrade 50: paused, skipping"));
  EXPECT_EQ(Entries(50), "31:1:1:0,32:0:0:0");
  EXPECT_TRUE(Engine().empty());
  EXPECT_EQ(logs.Count("is down"), 0u);
}

TEST_F(RollingUpgradeDriverTest, IntervalZeroStartsEveryEntryAndRunsTheEngineOnce) {
  SQL(DriverUpgradeSQL(50, 0, true, false, {{31, 1, 0}, {32, 2, 0}, {33, 3, 0}}));
  EXPECT_FALSE(t_.doHandleRollingUpgrades());
  EXPECT_EQ(Entries(50), "31:1:1:0,32:1:1:0,33:1:1:0");
  EXPECT_EQ(Engine(), kOneRun);
}

// One entry at a time, the next no earlier than the interval after the
// latest success; a failure never delays it.
TEST_F(RollingUpgradeDriverTest, IntervalStartsOneEntryAtATime) {
  LogCapture logs;
  driverClock clock(kDriverT);
  SQL(DriverUpgradeSQL(50, 10 * kDriverMinute, true, false, {{31, 1, 0}, {32, 2, 0}, {33, 3, 0}}));
  EXPECT_FALSE(t_.doHandleRollingUpgrades());
  EXPECT_EQ(Entries(50), "31:1:1:0,32:0:0:0,33:0:0:0");
  EXPECT_EQ(Engine(), kOneRun);

  EXPECT_FALSE(t_.doHandleRollingUpgrades());
  EXPECT_TRUE(logs.WaitFor(
      "^DEBUG .*Rolling upgrade 50: waiting for running agent to complete before deploying next"));
  EXPECT_EQ(Entries(50), "31:1:1:0,32:0:0:0,33:0:0:0");

  SQL(fmt::format("UPDATE rolling_upgrade_agents SET status = 2, completed_at = to_timestamp({}) WHERE agent_id = 31",
                  kDriverT));
  clock.Set(kDriverT + 9 * 60);
  EXPECT_FALSE(t_.doHandleRollingUpgrades());
  EXPECT_TRUE(logs.WaitFor("^DEBUG .*Rolling upgrade 50: waiting for interval after completion \\(540/600 seconds\\)"));
  EXPECT_EQ(Entries(50), "31:2:1:1,32:0:0:0,33:0:0:0");
  EXPECT_EQ(Engine().size(), 1u);

  clock.Set(kDriverT + 10 * 60);
  EXPECT_FALSE(t_.doHandleRollingUpgrades());
  EXPECT_TRUE(logs.WaitFor("^INFO .*Rolling upgrade 50: deploying to agent 32"));
  EXPECT_EQ(Entries(50), "31:2:1:1,32:1:1:0,33:0:0:0");

  // 32 fails at this very moment: only 31's success counts for the wait.
  SQL(fmt::format("UPDATE rolling_upgrade_agents SET status = 3, completed_at = to_timestamp({}) WHERE agent_id = 32",
                  kDriverT + 10 * 60));
  EXPECT_FALSE(t_.doHandleRollingUpgrades());
  EXPECT_EQ(Entries(50), "31:2:1:1,32:3:1:1,33:1:1:0");
  EXPECT_EQ(Engine().size(), 3u);
}

TEST_F(RollingUpgradeDriverTest, DownAgentFailsItsEntryAndTheNextStartsInTheSamePass) {
  LogCapture logs;
  SQL(DriverUpgradeSQL(50, 10 * kDriverMinute, true, false, {{31, 1, 1}, {32, 2, 0}}) +
      "UPDATE agents SET state = 3 WHERE id = 31;");
  EXPECT_FALSE(t_.doHandleRollingUpgrades());
  EXPECT_TRUE(logs.WaitFor("^WARNING .*Rolling upgrade 50: agent 31 is down, marking as failed"));
  EXPECT_EQ(Entries(50), "31:3:1:1:Agent Down,32:1:1:0");
  EXPECT_EQ(Engine(), kOneRun);
}

// Finished upgrades: without auto-apply only a line on every pass; with it
// the promotion (an empty entry list counts as finished), a deploy log
// only for new files, and one engine run per promotion.
TEST_F(RollingUpgradeDriverTest, FinishedUpgradesAreAppliedOnlyWhenAsked) {
  LogCapture logs;
  SQL(DriverUpgradeSQL(50, 0, false, false, {{31, 1, 2, 0}, {32, 2, 2, 1}}));
  for (int pass = 0; pass < 2; ++pass) EXPECT_FALSE(t_.doHandleRollingUpgrades());
  logs.Settle();
  EXPECT_EQ(logs.Count("Auto-apply not enabled for rolling upgrade on QTXGroup 50"), 2u);
  EXPECT_EQ(Group(50), "1:1/true");
  EXPECT_EQ(RollingRows(50), "1/1/2");
  EXPECT_TRUE(Engine().empty());

  SQL("UPDATE rolling_upgrades SET auto_apply = true WHERE qtx_group_id = 50;" + DriverUpgradeSQL(51, 0, true, false, {}));
  EXPECT_FALSE(t_.doHandleRollingUpgrades());
  for (int64_t group : {50, 51}) {
    SCOPED_TRACE(group);
    EXPECT_EQ(Group(group), "1:2/true");
    EXPECT_EQ(RollingRows(group), "0/0/0");
  }
  EXPECT_EQ(SQL("SELECT count(*) FROM qg_states WHERE qtx_group_id = 50 AND rolling_upgrade <> 0"), "0");
  // 50 gets a log owned as the group is; 51's newest already holds version 2.
  EXPECT_EQ(SQL("SELECT string_agg(l.qtx_group_id || ':' || f.file_id || ':' || f.file_version || ':' || o.account_id "
                "|| ':' || o.org_id, ',' ORDER BY l.id) FROM deploy_logs l JOIN deploy_log_files f ON "
                "f.deploy_log_id = l.id JOIN ownerships o ON o.resource_type = 'deploylog' AND o.resource_id = l.id"),
            "51:1:2:9:3,50:1:2:9:3");
  EXPECT_EQ(Audit("auto-applied rolling upgrade for qtxgroup web-eu(50)"), "Tulmar:4242/0/0/qtxgroup/50/1");
  EXPECT_EQ(Audit("auto-applied rolling upgrade for qtxgroup shop-eu(51)"), "Tulmar:4242/0/0/qtxgroup/51/1");
  EXPECT_TRUE(logs.WaitFor("^INFO .*Auto-applied rolling upgrade to QTXGroup 51"));
  const std::vector<std::pair<std::string, int>> twoRuns{{"Tulmar:4242", 26}, {"Tulmar:4242", 26}};
  EXPECT_EQ(Engine(), twoRuns);
}

// Wake-ups during a run make one more pass, however many; another
// instance woken meanwhile finds the lock taken.
TEST_F(RollingUpgradeDriverTest, WakeUpsDuringARunGiveOneMorePass) {
  LogCapture logs;
  SQL(DriverUpgradeSQL(50, 0, true, false, {{31, 1, 0}}) + DriverUpgradeSQL(51, 0, false, false, {{33, 1, 2}}));
  {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  std::thread run([this] { t_.HandleRollingUpgrades(); });
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !engine_.empty(); }));
  }
  for (int i = 0; i < 10; ++i) t_.NotifyRollingUpgrade();
  // What the main loop does with the wake-ups.
  int woken = 0;
  while (t_.tasks.WakeUps("HandleRollingUpgrades").Receive(Duration{0})) {
    ++woken;
    t_.HandleRollingUpgrades();
  }
  EXPECT_EQ(woken, 1);

  Tulmar other;
  other.dbl = testing::OpenDB(testing::ConfigFor(Conninfo()));
  ASSERT_NE(other.dbl, nullptr);
  other.HandleRollingUpgrades();
  EXPECT_TRUE(logs.WaitFor("^DEBUG .*transaction lock already acquired: 4000"));

  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
  run.join();
  logs.Settle();
  EXPECT_EQ(logs.Count("Auto-apply not enabled for rolling upgrade on QTXGroup 51"), 2u);
  EXPECT_EQ(Engine(), kOneRun);
  EXPECT_EQ(t_.tasks.GuardWord("HandleRollingUpgrades").load(), 0u);
}

// Failed reads and writes: the line of each, the entries keep their status
// and nothing else changes.
TEST_F(RollingUpgradeDriverTest, FailedStatementsAreLoggedAndChangeNothing) {
  struct Case {
    std::string name;
    std::string upgrade;  // extra seed
    std::string fragment;
    std::string line;  // its level and text
    std::string entries;
  };
  const std::vector<Case> cases = {
      {"list", DriverUpgradeSQL(50, 0, true, false, {{31, 1, 0}}), "FROM rolling_upgrades",
       "ERROR .*Could not process rolling upgrades, err: failed to get rolling upgrades: statement refused",
       "31:0:0:0"},
      {"agent read", DriverUpgradeSQL(50, 10 * kDriverMinute, true, false, {{31, 1, 1}, {32, 2, 0}}), "agents.id = $",
       "ERROR .*Rolling upgrade 50: failed to get agent 31 state: statement refused", "31:1:1:0,32:0:0:0"},
      {"mark down", DriverUpgradeSQL(50, 10 * kDriverMinute, true, false, {{31, 1, 1}, {32, 2, 0}}) +
                        "UPDATE agents SET state = 3 WHERE id = 31;",
       "SET error = $1", "ERROR .*Rolling upgrade 50: failed to mark down agent 31 as failed: statement refused",
       "31:1:1:0,32:0:0:0"},
      {"start", DriverUpgradeSQL(50, 0, true, false, {{31, 1, 0}}), "started_at = CASE",
       "ERROR .*Rolling upgrade 50: failed to update agent 31 status: statement refused", "31:0:0:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SQL(std::string(kDriverSeed) + c.upgrade);
    LogCapture logs;
    Fail(c.fragment);
    t_.HandleRollingUpgrades();
    t_.HandleRollingUpgrades();  // every pass logs it again
    Fail("");
    EXPECT_TRUE(logs.WaitFor("^" + c.line));
    EXPECT_EQ(logs.CountAtLeast(c.line.substr(c.line.find(".*") + 2), 2), 2u) << logs.Text();
    EXPECT_EQ(Entries(50), c.entries);
    EXPECT_TRUE(Engine().empty());
  }
}

// A promotion whose last step fails leaves everything as it was, its audit
// entry included; the next pass applies it.
TEST_F(RollingUpgradeDriverTest, FailedPromotionRollsBackAndIsTriedAgain) {
  LogCapture logs;
  SQL(DriverUpgradeSQL(50, 0, true, false, {{31, 1, 2, 0}}));
  Fail("DELETE FROM rolling_upgrades WHERE");
  EXPECT_FALSE(t_.doHandleRollingUpgrades());
  Fail("");
  EXPECT_TRUE(logs.WaitFor(
      "^ERROR .*Failed to auto-apply rolling upgrade for QTXGroup 50: failed to apply rolling upgrade\\(automatic\\): "
      "failed to apply rolling upgrade: statement refused"));
  EXPECT_EQ(Group(50), "1:1/true");
  EXPECT_EQ(RollingRows(50), "1/1/1");
  EXPECT_EQ(SQL("SELECT count(*) FROM deploy_logs WHERE qtx_group_id = 50"), "0");
  EXPECT_EQ(SQL("SELECT count(*) FROM qg_states WHERE qtx_group_id = 50 AND rolling_upgrade <> 0"), "2");
  EXPECT_EQ(Audit("auto-applied rolling upgrade for qtxgroup web-eu(50)"), "");
  EXPECT_EQ(logs.Count("Auto-applied rolling upgrade to QTXGroup 50"), 0u);
  EXPECT_TRUE(Engine().empty());

  EXPECT_FALSE(t_.doHandleRollingUpgrades());
  EXPECT_EQ(Group(50), "1:2/true");
  EXPECT_EQ(RollingRows(50), "0/0/0");
  EXPECT_EQ(Audit("auto-applied rolling upgrade for qtxgroup web-eu(50)"), "Tulmar:4242/0/0/qtxgroup/50/1");
  EXPECT_EQ(Engine(), kOneRun);
}

}  // namespace
}  // namespace tulmar::tulmar
