// The agents' deployment reports and the engine's entry, through the
// server's own dispatch rows on the real database and a bus of this
// process's own. The test plays agent 12-edge1: it publishes signed reports
// on v1.agent.12-edge1.agent.deployed and .undeployed and triggers on
// v1.tulmar.deployment.change. The handler is not set up, so intake work
// runs on the bus thread and the test flushes the session itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "helpers/time.h"
#include "ds/api.h"
#include "ds/json.h"
#include "log/log.h"
#include "order_agents_fixture.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "signed_fixture.h"
#include "tulmar/agents/agent.h"
#include "tulmar/agents/handler.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

constexpr std::string_view kReportsKey = "12-edge1";

// Agent 40 edge1 (token 12, org 3) Running with tag 11; group 50 "web-eu"
// deployed with tag set {11} and a rolling upgrade of interval 0 in which
// edge1 runs; group 51 not deployed.
std::string ReportsSeed() {
  return fmt::format(R"sql(
TRUNCATE agents, agent_tags, tags, private_tokens, ownerships, qtx_groups, qtxgroup_files, file_versions,
         qtx_group_tags, qg_states, rolling_upgrades, rolling_upgrade_files, rolling_upgrade_agents, log_entries,
         deployment_histories, configs RESTART IDENTITY CASCADE;
INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES (12, 'edge-12', '{}', NOW(), NOW()),
  (7, 'edge-7', '{}', NOW(), NOW());
INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES ('privatetoken', 12, 3), ('qtxgroup', 50, 3),
  ('qtxgroup', 51, 3);
INSERT INTO tags (id, name, static) VALUES (11, 'eu', false);
INSERT INTO agents (id, name, private_token_id, state, sha) VALUES (40, 'edge1', 12, 1, '');
INSERT INTO agent_tags (agent_id, tag_id) VALUES (40, 11);
INSERT INTO file_versions (file_id, version, name, source, sha) VALUES (1, 1, 'main.qtx', 'bWFpbg==', 's11');
INSERT INTO qtx_groups (id, name, root, deployed, routing_rules_id) VALUES (50, 'web-eu', false, true, 0),
  (51, 'idle', false, false, 0);
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES (50, 1, 1, true), (51, 1, 1, true);
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (50, '{{11}}'), (51, '{{11}}');
INSERT INTO rolling_upgrades (qtx_group_id, git_sha, interval) VALUES (50, '', 0);
INSERT INTO rolling_upgrade_files (qtx_group_id, file_id, file_version, is_main) VALUES (50, 1, 1, true);
INSERT INTO rolling_upgrade_agents (qtx_group_id, agent_id, status) VALUES (50, 40, 1);
)sql",
                     testing::FleetTokenOf(12).text, testing::FleetTokenOf(7).text);
}

ds::QTXDeploy ReportOf(int64_t group, bool deployed, std::string error = "", std::string sha = "") {
  ds::QTXDeploy d;
  d.TraceID = "trace-rep";
  d.QTXGroupID = group;
  d.Deployed = deployed;
  d.Error = std::move(error);
  d.SHA = std::move(sha);
  d.Status = deployed ? "loaded" : "failed";
  return d;
}

ds::Request ReportsReq(std::string trace) {
  ds::Request r;
  r.TraceID = std::move(trace);
  return r;
}

class DeploymentReportsTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
    SQL(ReportsSeed());
    pool_ = std::make_shared<dbl::testing::HookedPool>(
        std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 4)));
    auto handle = std::make_shared<dbl::DBL>();
    ASSERT_FALSE(handle->InitFromDB(pool_, "test", false));
    t_.dbl = handle;
    t_.nc = testing::ConnectBus();
    ASSERT_TRUE(t_.nc);
    t_.memdb = &store_;
    t_.componentID = qnats::NextNUID();
    t_.SetVersion("7.6.0");
    t_.UID = "uid-5e2d";
    t_.pid = "4242";
    t_.ah = std::make_shared<AgentHandler>(&t_);
    t_.rh = std::make_shared<RouterHandler>(&t_);
    ASSERT_FALSE(t_.Subscribe());
    ASSERT_FALSE(t_.nc->Flush());
    agent_ = testing::ConnectBus();
    ASSERT_TRUE(agent_);
  }
  void TearDown() override {
    for (auto& s : t_.subscriptions) s->Unsubscribe();
    if (agent_) agent_->Close();
    if (t_.nc) t_.nc->Close();
    args::ResetForTesting();
  }

  static std::string SQL(const std::string& text) {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.err().text();
    return v.ok() ? *v : "<failed>";
  }
  // Publishes `report` as edge1 would (signed with `signer`'s key, naming
  // token `named` in the envelope).
  void Publish(std::string_view kind, const ds::QTXDeploy& report, int64_t signer = 12, int64_t named = 12) {
    const std::string body = *ds::Marshal(testing::FleetSigned(report, signer, named));
    ASSERT_FALSE(agent_->Publish(fmt::format("v1.agent.{}.agent.{}", kReportsKey, kind), body));
    ASSERT_FALSE(agent_->Flush());
  }
  // The live session, once made.
  std::shared_ptr<Agent> Session() {
    for (int i = 0; i < 3000; ++i) {
      if (auto s = t_.ah->Session(std::string(kReportsKey))) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no session";
    return nullptr;
  }
  // Waits until the session holds `n` deployed and `m` undeployed reports.
  static bool Holds(Agent& a, size_t n, size_t m) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(a.batchMu);
        if (a.deployedBatch.size() == n && a.undeployedBatch.size() == m) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The session, made by a first report that is then applied.
  std::shared_ptr<Agent> Live() {
    Publish("undeployed", ReportOf(51, false));
    auto s = Session();
    if (s == nullptr) return s;
    EXPECT_TRUE(Holds(*s, 0, 1));
    s->agentID.store(40);
    s->flushBatches();
    return s;
  }
  // Queues one report and flushes the batch.
  static void Apply(Agent& a, bool undeployed, const ds::QTXDeploy& report) {
    if (undeployed) {
      a.appendUndeployed(report);
    } else {
      a.appendDeployed(report);
    }
    a.flushBatches();
  }
  // "deployed|error|deployed_at set|last_failed|last_retry|retries|sha|mark"
  // of the pair (50, 40); times as "now" within a minute of the database's
  // clock, "zero" for the zero time, "-" for none.
  static std::string Row(int64_t group = 50) {
    auto t = [](const char* col) {
      return fmt::format("CASE WHEN {0} IS NULL THEN '-' WHEN {0} = '0001-01-01 00:00:00+00' THEN 'zero' "
                         "WHEN abs(extract(epoch FROM {0} - NOW())) < 60 THEN 'now' ELSE {0}::text END",
                         col);
    };
    return SQL(fmt::format("SELECT COALESCE((SELECT format('%s|%s|%s|%s|%s|%s|%s|%s', deployed, error, {}, {}, {}, "
                           "retries, sha, rolling_upgrade) FROM qg_states WHERE qtx_group_id = {} AND agent_id = 40), "
                           "'none')",
                           t("deployed_at"), t("last_failed"), t("last_retry"), group));
  }
  // Takes the rolling-upgrade driver's pending wake-up, if any.
  bool Woken() { return t_.tasks.WakeUps("HandleRollingUpgrades").Receive(helpers::Duration{0}); }

  std::shared_ptr<dbl::testing::HookedPool> pool_;
  Tulmar t_;
  dbm::MemoryDB store_;
  std::shared_ptr<qnats::NatsWrapper> agent_;
};

// ---- Reports against the engine's gate, in production's order: a quiet
// full pass stores the fingerprint, then a report comes, then the next
// pass. The passes run on a second instance (its own handler and pool on
// the same database) unless told, as any instance may take them. ----

// Group 52 "us-only" deployed for tag 13, which edge1 lacks.
constexpr std::string_view kGateSeed = R"sql(
INSERT INTO tags (id, name, static) VALUES (13, 'us', false);
INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES ('qtxgroup', 52, 3);
INSERT INTO qtx_groups (id, name, root, deployed, routing_rules_id) VALUES (52, 'us-only', false, true, 0);
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES (52, 1, 1, true);
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (52, '{{13}}');
DELETE FROM internal;
)sql";

class DeploymentReportsGateTest : public DeploymentReportsTest {
 protected:
  void SetUp() override {
    DeploymentReportsTest::SetUp();
    if (HasFatalFailure()) return;
    SQL(std::string(kGateSeed));
    auto otherPool = std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 4));
    auto otherDB = std::make_shared<dbl::DBL>();
    ASSERT_FALSE(otherDB->InitFromDB(otherPool, "test", false));
    other_.nc = t_.nc;  // one connection: the orders arrive before the sentinels
    other_.dbl = otherDB;
    other_.UID = t_.UID;
    other_.pid = "4343";
    other_.rh = std::make_shared<RouterHandler>(&other_);
    other_.ah = std::make_shared<AgentHandler>(&other_);
    orders_ = std::make_unique<testing::OrderAgents>(*agent_, *t_.nc);
  }
  void TearDown() override {
    orders_.reset();
    DeploymentReportsTest::TearDown();
  }
  // One pass of `on` (the second instance by default).
  bool Pass(const std::string& trace, AgentHandler* on = nullptr) {
    return (on ? on : other_.ah.get())->doDeploymentUpdate(ReportsReq(trace));
  }
  // What edge1 was sent since the last call: "deploy <group> <sha>" or
  // "undeploy <group>", in arrival order.
  std::vector<std::string> Orders() {
    std::vector<std::string> out;
    for (const qnats::Msg& m : orders_->Mark()) {
      auto o = nlohmann::json::parse(m.Data);
      EXPECT_TRUE(m.Subject.starts_with("v1.agent.12-edge1.")) << m.Subject;
      out.push_back(m.Subject.ends_with(".deploy")
                        ? fmt::format("deploy {} {}", o["QTXGroupID"].get<int64_t>(), o["SHA"].get<std::string>())
                        : fmt::format("undeploy {}", o["QTXGroupID"].get<int64_t>()));
    }
    return out;
  }
  // Applies the reports as one batch of the session.
  void Flush(Agent& s, const std::vector<ds::QTXDeploy>& deployed, const std::vector<ds::QTXDeploy>& undeployed = {}) {
    for (const ds::QTXDeploy& r : deployed) s.appendDeployed(r);
    for (const ds::QTXDeploy& r : undeployed) s.appendUndeployed(r);
    s.flushBatches();
  }
  // Pair (50, edge1) without a rolling upgrade: deployed and answered, then
  // a quiet full pass stores the fingerprint and the next one skips.
  void Settle(Agent& s, AgentHandler* on = nullptr) {
    SQL("DELETE FROM rolling_upgrade_agents");
    testing::LogCapture log;
    EXPECT_TRUE(Pass("trace-s1", on));
    const std::string sha = SQL("SELECT sha FROM qg_states WHERE qtx_group_id = 50 AND agent_id = 40");
    EXPECT_EQ(Orders(), std::vector<std::string>{"deploy 50 " + sha});
    Flush(s, {ReportOf(50, true, "", sha)});
    EXPECT_FALSE(Pass("trace-s2", on));
    EXPECT_FALSE((on ? on : other_.ah.get())->configSHA.empty()) << "a quiet pass stores the fingerprint";
    EXPECT_FALSE(Pass("trace-s3", on));
    EXPECT_TRUE(log.WaitFor("trace-s3 deployment fingerprint unchanged, no pending retries, skipping"));
    EXPECT_EQ(Orders(), std::vector<std::string>{});
  }

  Tulmar other_;
  std::unique_ptr<testing::OrderAgents> orders_;
};

TEST_F(DeploymentReportsGateTest, RollingUpgradeMismatchIsDeployedAgainAndGoesOnToSuccess) {
  auto s = Live();
  ASSERT_NE(s, nullptr);
  // Loaded before the upgrade; edge1 now runs in it (mark 2).
  SQL("INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, sha, deployed_at) VALUES "
      "(50, 40, true, '', 'before-upgrade', NOW())");
  testing::LogCapture log;
  EXPECT_TRUE(Pass("trace-m1"));
  const std::string sha = SQL("SELECT sha FROM qg_states");
  EXPECT_EQ(Orders(), std::vector<std::string>{"deploy 50 " + sha});
  EXPECT_EQ(Row(), "t||now|-|-|0|" + sha + "|2") << "still loaded, now marked";
  EXPECT_FALSE(Pass("trace-m2"));
  EXPECT_FALSE(Pass("trace-m3"));
  ASSERT_TRUE(log.WaitFor("trace-m3 deployment fingerprint unchanged, no pending retries, skipping"));

  // edge1 answers with another SHA: the row takes it and keeps mark 2.
  Flush(*s, {ReportOf(50, true, "", "agent-sha")});
  EXPECT_EQ(Row(), "t||now|zero|zero|0|agent-sha|2");
  EXPECT_TRUE(Pass("trace-m4"));
  EXPECT_EQ(Orders(), std::vector<std::string>{"deploy 50 " + sha}) << "the same content again";
  EXPECT_EQ(SQL("SELECT sha FROM qg_states"), sha);

  // Now it answers with the SHA sent: applied, and the agent's step ends in
  // success; nothing more is sent and the gate closes again.
  Flush(*s, {ReportOf(50, true, "", sha)});
  EXPECT_EQ(Row(), "t||now|zero|zero|0|" + sha + "|3");
  EXPECT_EQ(SQL("SELECT status FROM rolling_upgrade_agents WHERE agent_id = 40"), "2");
  Pass("trace-m5");
  Pass("trace-m6");
  EXPECT_FALSE(Pass("trace-m7"));
  EXPECT_TRUE(log.WaitFor("trace-m7 deployment fingerprint unchanged, no pending retries, skipping"));
  EXPECT_EQ(Orders(), std::vector<std::string>{});
}

TEST_F(DeploymentReportsGateTest, RowMadeByAReportForAnAgentOutsideTheGroupIsUndeployedAndDeleted) {
  auto s = Live();
  ASSERT_NE(s, nullptr);
  // Here the instance that applies the reports also runs the passes.
  Settle(*s, t_.ah.get());
  Flush(*s, {ReportOf(52, true)});
  EXPECT_EQ(Row(52), "t||now|zero|zero|0||0");
  EXPECT_TRUE(Pass("trace-n1", t_.ah.get()));
  EXPECT_EQ(Orders(), std::vector<std::string>{"undeploy 52"});
  EXPECT_EQ(Row(52), "none");
}

TEST_F(DeploymentReportsGateTest, ResendsOfLostDeploysStayWithinTheDesiredPairs) {
  auto s = Live();
  ASSERT_NE(s, nullptr);
  Settle(*s);
  const std::string sha = SQL("SELECT sha FROM qg_states WHERE qtx_group_id = 50");
  // The counter cannot be raised: the gate stays closed. edge1 reports 52
  // (outside its groups) loaded, then unloaded, and 50 unloaded: both rows
  // pending.
  testing::LogCapture log;
  pool_->hook.fail = [](std::string_view sql) {
    return sql.find("INTO internal") != std::string_view::npos ? helpers::Error::New("injected failure")
                                                               : helpers::Error();
  };
  Flush(*s, {ReportOf(52, true)}, {ReportOf(52, false), ReportOf(50, false)});
  pool_->hook = {};
  EXPECT_TRUE(log.WaitFor(".*failed to raise the deployment reports counter: injected failure"));
  EXPECT_EQ(Row(52), "f||-|now|zero|0||0");

  EXPECT_TRUE(Pass("trace-l1"));
  EXPECT_TRUE(log.WaitFor("trace-l1 deployment fingerprint unchanged, processing retries only"));
  EXPECT_EQ(Orders(), std::vector<std::string>{"deploy 50 " + sha}) << "52 is no pair of edge1's";
  EXPECT_TRUE(log.WaitFor("trace-l1 doRetryOnly: qg 52 on agent 40 is not a desired pair, left to a full pass"));

  // The full pass that follows removes the row.
  Pass("trace-l2");
  const std::vector<std::string> got = Orders();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(std::count(got.begin(), got.end(), "undeploy 52"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "deploy 50 " + sha), 1) << "still unanswered";
  EXPECT_EQ(Row(52), "none");
}

TEST_F(DeploymentReportsGateTest, BatchThatChangesNothingLeavesTheNextPassSkipped) {
  auto s = Live();
  ASSERT_NE(s, nullptr);
  Settle(*s);
  const std::string counter = SQL("SELECT data FROM internal WHERE key = 'deployment-reports'");
  // A repeated success (another SHA is not stored without mark 2), a report
  // of an undeployed group and an undeploy of a pair without a row.
  Flush(*s, {ReportOf(50, true), ReportOf(50, true, "", "agent-sha"), ReportOf(51, false, "x")}, {ReportOf(53, false)});
  EXPECT_EQ(SQL("SELECT data FROM internal WHERE key = 'deployment-reports'"), counter);
  testing::LogCapture log;
  EXPECT_FALSE(Pass("trace-z1"));
  EXPECT_TRUE(log.WaitFor("trace-z1 deployment fingerprint unchanged, no pending retries, skipping"));
  EXPECT_EQ(Orders(), std::vector<std::string>{});
}

TEST_F(DeploymentReportsTest, SignedReportsReachTheBatchAndFlushAppliesThem) {
  // Refused by the intake: a signature of another token naming 12, and one
  // of token 7 naming 7 on 12's subject.
  Publish("deployed", ReportOf(50, false, "forged"), 7, 12);
  Publish("deployed", ReportOf(50, false, "forged"), 7, 7);
  Publish("deployed", ReportOf(50, true));
  auto s = Session();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(Holds(*s, 1, 0));
  const uint64_t before = t_.rh->routingChanges.load();
  s->flushBatches();
  EXPECT_EQ(Row(), "t||now|zero|zero|0||0");
  EXPECT_EQ(SQL("SELECT count(*) FROM deployment_histories WHERE agent_id = 40 AND qtx_group_id = 50 AND "
                "deployed_at > NOW() - interval '1 minute'"),
            "1");
  EXPECT_EQ(SQL("SELECT count(*) FROM log_entries"), "0");
  t_.ah->runRouterDebounceTick();
  EXPECT_EQ(t_.rh->routingChanges.load(), before + 1) << "a non-empty batch marks the routing";
  s->flushBatches();
  t_.ah->runRouterDebounceTick();
  EXPECT_EQ(t_.rh->routingChanges.load(), before + 1) << "an empty one does not";
}

TEST_F(DeploymentReportsTest, ReportOutcomesOnThePairRow) {
  auto s = Live();
  ASSERT_NE(s, nullptr);
  struct Case {
    const char* name;
    const char* before;  // SQL run first
    bool undeployedReport;
    ds::QTXDeploy report;
    std::string row;
    std::string audit;  // "msg|severity", "" for none
  };
  const char* stored =
      "INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, sha, retries, deployed_at, last_retry, "
      "rolling_upgrade) VALUES (50, 40, true, '', 'pair-sha', 2, '2026-01-05 10:00:00+00', "
      "'2026-01-04 10:00:00+00', 0)";
  const std::vector<Case> cases = {
      {"success without a row", "", false, ReportOf(50, true), "t||now|zero|zero|0||0", ""},
      {"failure keeps times and retries", stored, false, ReportOf(50, false, "x"),
       "f|x|2026-01-05 10:00:00+00|now|2026-01-04 10:00:00+00|2|pair-sha|0", "deployment failed, error: x|3"},
      {"failure with an empty error", stored, false, ReportOf(50, false),
       "f||2026-01-05 10:00:00+00|now|2026-01-04 10:00:00+00|2|pair-sha|0", "deployment failed, error: |3"},
      {"undeployed group changes nothing", "", false, ReportOf(51, false, "x"), "none", ""},
      {"undeployed report", stored, true, ReportOf(50, false, "gone"), "f|gone|-|now|2026-01-04 10:00:00+00|2|pair-sha|0",
       ""},
      {"undeployed report without a row", "", true, ReportOf(50, false), "none", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SQL("DELETE FROM qg_states; DELETE FROM log_entries; DELETE FROM rolling_upgrade_agents");
    if (*c.before) SQL(c.before);
    Apply(*s, c.undeployedReport, c.report);
    EXPECT_EQ(Row(c.report.QTXGroupID), c.row);
    EXPECT_EQ(SQL("SELECT COALESCE(string_agg(format('%s|%s', msg, severity), ','), '') FROM log_entries"), c.audit);
  }
}

// Group 60 "theirs" of org 4, deployed for tag 11 like edge1's own, and
// its root group 61: token 12 is org 3's. A report for a group the token
// does not serve is taken as one for an unknown group: no history, no
// state, no audit, one warning; a token shared with org 4 serves 60 but
// not the root group.
TEST_F(DeploymentReportsTest, ReportsForAGroupTheTokenDoesNotServeWriteNothing) {
  auto s = Live();
  ASSERT_NE(s, nullptr);
  SQL("INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES ('qtxgroup', 60, 4), ('qtxgroup', 61, 4);"
      "INSERT INTO qtx_groups (id, name, root, deployed, routing_rules_id) VALUES (60, 'theirs', false, true, 0), "
      "(61, 'their-root', true, true, 0);"
      "INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES (60, 1, 1, true), "
      "(61, 1, 1, true);"
      "INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (60, '{11}'), (61, '{11}')");
  const std::string share =
      "DELETE FROM orgs WHERE id = 4; INSERT INTO orgs (id, name) VALUES (4, 'initech');"
      "INSERT INTO shared_tokens (id, name, private_token_id, owner_org_id) VALUES (1, 'to-4', 12, 3);"
      "INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (1, 4);";
  const std::string stored = "INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, sha, retries, "
                             "deployed_at, last_retry, rolling_upgrade) VALUES ({0}, 40, true, '', 'pair-sha', 2, "
                             "'2026-01-05 10:00:00+00', '2026-01-04 10:00:00+00', 0);";
  const std::string storedRow = "t||2026-01-05 10:00:00+00|-|2026-01-04 10:00:00+00|2|pair-sha|0";
  struct Case {
    const char* name;
    std::string before;  // SQL run first
    bool undeployedReport;
    ds::QTXDeploy report;
    std::string row;
    const char* histories;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"success", "", false, ReportOf(60, true), "none", "0", true},
      {"failure", "", false, ReportOf(60, false, "x"), "none", "0", true},
      {"undeployed on a stored row", fmt::format(fmt::runtime(stored), 60), true, ReportOf(60, false, "gone"),
       storedRow, "0", true},
      {"shared with the group's organisation", share, false, ReportOf(60, true), "t||now|zero|zero|0||0", "1", false},
      {"undeployed, shared", share + fmt::format(fmt::runtime(stored), 60), true, ReportOf(60, false, "gone"),
       "f|gone|-|now|2026-01-04 10:00:00+00|2|pair-sha|0", "0", false},
      {"a shared token serves no root group", share, false, ReportOf(61, true), "none", "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SQL("DELETE FROM qg_states; DELETE FROM log_entries; DELETE FROM deployment_histories; DELETE FROM "
        "shared_tokens; DELETE FROM sharedtoken_orgs; " + c.before + "SELECT 1");
    testing::LogCapture logs;
    Apply(*s, c.undeployedReport, c.report);
    EXPECT_EQ(Row(c.report.QTXGroupID), c.row);
    EXPECT_EQ(SQL("SELECT count(*) FROM deployment_histories"), c.histories);
    EXPECT_EQ(SQL("SELECT count(*) FROM log_entries"), "0");
    logs.Settle();
    const std::string warning = fmt::format("report for QG {} ignored: agent 40 may not carry it", c.report.QTXGroupID);
    EXPECT_EQ(logs.Count(warning), c.warned ? 1u : 0u) << logs.Text();
  }
  SQL("DELETE FROM shared_tokens; DELETE FROM sharedtoken_orgs");
}

TEST_F(DeploymentReportsTest, RollingUpgradeMarksFollowTheReports) {
  auto s = Live();
  ASSERT_NE(s, nullptr);
  struct Case {
    const char* name;
    ds::QTXDeploy report;
    std::string row;
    std::string agent;  // "status|error" of the rolling-upgrade agent
    bool wakes;
  };
  const std::vector<Case> cases = {
      {"success, same SHA", ReportOf(50, true, "", "pair-sha"), "t||now|zero|zero|0|pair-sha|3", "2|", true},
      {"success, no SHA", ReportOf(50, true), "t||now|zero|zero|0|pair-sha|3", "2|", true},
      {"failure", ReportOf(50, false, "compile error"), "f|compile error|-|now|-|0|pair-sha|0", "3|compile error", true},
      {"other SHA", ReportOf(50, true, "", "agent-sha"), "t||now|zero|zero|0|agent-sha|2", "1|", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SQL("DELETE FROM qg_states; UPDATE rolling_upgrade_agents SET status = 1, error = '';"
        "INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, sha, rolling_upgrade) VALUES "
        "(50, 40, false, '', 'pair-sha', 2)");
    Woken();  // none pending before the report
    s->appendDeployed(c.report);
    s->flushBatches();
    EXPECT_EQ(Row(), c.row);
    EXPECT_EQ(SQL("SELECT format('%s|%s', status, error) FROM rolling_upgrade_agents WHERE agent_id = 40"), c.agent);
    EXPECT_EQ(Woken(), c.wakes);
  }
  // The stored SHA the agent reported is off the desired one: the next
  // pass deploys the pair again.
  const std::string stored = SQL("SELECT sha FROM qg_states");
  t_.ah->doDeploymentUpdate(ReportsReq("trace-after"));
  EXPECT_NE(SQL("SELECT sha FROM qg_states"), stored);

  // A positive interval wakes once, after it, through the timer.
  SQL("DELETE FROM qg_states; UPDATE rolling_upgrade_agents SET status = 1; UPDATE rolling_upgrades SET interval = "
      "2000000000; INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, sha, rolling_upgrade) VALUES "
      "(50, 40, false, '', 'pair-sha', 2)");
  std::vector<helpers::Duration> asked;
  std::function<void()> later;
  t_.ah->runAfter = [&](helpers::Duration d, std::function<void()> fn) {
    asked.push_back(d);
    later = std::move(fn);
  };
  s->appendDeployed(ReportOf(50, true));
  s->flushBatches();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].ns, 2 * helpers::Duration::kSecond);
  EXPECT_FALSE(Woken());
  later();
  EXPECT_TRUE(Woken());
}

TEST_F(DeploymentReportsTest, BatchOrderAndTheLastFlushOfAQuittingSession) {
  auto s = Live();
  ASSERT_NE(s, nullptr);
  SQL("DELETE FROM rolling_upgrade_agents");
  // One batch: arrival order decides; deployed reports before undeployed.
  s->appendDeployed(ReportOf(50, true));
  s->appendDeployed(ReportOf(50, false, "second"));
  s->flushBatches();
  EXPECT_EQ(Row(), "f|second|now|now|zero|0||0");
  s->appendUndeployed(ReportOf(50, false, "undeploy"));
  s->appendDeployed(ReportOf(50, true));
  s->flushBatches();
  EXPECT_EQ(Row(), "f|undeploy|-|now|zero|0||0");

  // A failing report ends only itself.
  SQL("DELETE FROM qg_states");
  s->appendDeployed(ReportOf(99, true));  // no such group
  s->appendDeployed(ReportOf(50, true));
  s->flushBatches();
  EXPECT_EQ(Row(), "t||now|zero|zero|0||0");

  // What a quitting session still holds is applied.
  SQL("DELETE FROM qg_states");
  s->appendDeployed(ReportOf(50, true));
  t_.ah->QuitAgent(std::string(kReportsKey));
  EXPECT_EQ(Row(), "t||now|zero|zero|0||0");
}

TEST_F(DeploymentReportsTest, TriggersDuringAPassMergeIntoOneRerunAndSessionsGetTheirSHA) {
  auto s = Live();
  ASSERT_NE(s, nullptr);
  auto gateways = t_.nc->SubscribeSync("v1.apigw.invalidationbasic.update");
  ASSERT_TRUE(gateways.ok());
  testing::LogCapture log;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<ds::Request> passes;
  t_.ah->onPass = [&](const ds::Request& r) {
    std::unique_lock lock(mu);
    passes.push_back(r);
    cv.notify_all();
    if (passes.size() == 1) cv.wait(lock, [&] { return release; });
  };
  ds::Request first;
  first.TraceID = "trace-c1";
  first.Trigger = ds::DeploymentTrigger::ChangeQTXGroup;
  std::thread running([&] { t_.ah->DeploymentUpdate("", "", ds::Ptr<ds::Request>(first)); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return passes.size() == 1; }));
  }
  for (const char* trace : {"trace-c2", "trace-c3", "trace-c4"})
    t_.ah->DeploymentUpdate("", "", ds::Ptr<ds::Request>(ReportsReq(trace)));
  const std::string busy = "DeploymentUpdate already in progress, flagged for re-run";
  for (int i = 0; i < 1000 && log.Count(busy) < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log.Count(busy), 3u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  running.join();
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[1].TraceID, "trace-c1");
  EXPECT_EQ(passes[1].Trigger, ds::DeploymentTrigger::Periodical);
  // The first pass found group 50 on edge1: its session has the SHA that
  // the row of the agent holds, and the gateways were refreshed.
  const std::string expected = SQL("SELECT sha FROM agents WHERE id = 40");
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(s->ExpectedSHA(), expected);
  EXPECT_TRUE((*gateways)->NextMsg(helpers::Duration{30 * helpers::Duration::kSecond}).ok());

  // A trigger on the bus reaches the engine.
  ds::Request bus;
  bus.TraceID = "trace-bus";
  bus.Trigger = ds::DeploymentTrigger::DeployQTXGroup;
  ASSERT_FALSE(agent_->Publish("v1.tulmar.deployment.change", *ds::Marshal(bus)));
  ASSERT_FALSE(agent_->Flush());
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return passes.size() == 3; }));
  EXPECT_EQ(passes[2].TraceID, "trace-bus");
  EXPECT_EQ(passes[2].Trigger, ds::DeploymentTrigger::DeployQTXGroup);
}

// The default one-shot of the rolling-upgrade wake: on the handler's timer,
// due by the process clock (a fake one here, so real time plays no part).
TEST(DeploymentWakeTimerTest, FiresOnceWhenItsIntervalHasPassed) {
  helpers::FakeClock clock(helpers::Time::FromUnix(1772445600, 0));
  helpers::SetClockForTesting(&clock);
  {
    AgentHandler h(nullptr);
    h.Setup();
    std::atomic<int> fired{0};
    h.runAfter(helpers::Duration{0}, [&] { fired += 100; });
    EXPECT_EQ(fired.load(), 100) << "no interval: at once";
    h.runAfter(helpers::Duration{2 * helpers::Duration::kSecond}, [&] { fired += 1; });
    clock.Advance(helpers::Duration::kSecond);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two ticks or more
    EXPECT_EQ(fired.load(), 100);
    clock.Advance(helpers::Duration::kSecond);
    for (int i = 0; i < 3000 && fired.load() == 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fired.load(), 101);
    clock.Advance(helpers::Duration::kMinute);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(fired.load(), 101) << "once";
  }
  helpers::SetClockForTesting(nullptr);
}

// Triggers on the bus come one after another, one per agent of a fleet
// coming up: none waits for a pass, and those that come while one runs are
// carried by one more.
TEST(DeploymentChangeTest, TriggersThatComeDuringAPassShareTheNext) {
  AgentHandler h(nullptr);
  h.Setup();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int passes = 0;
  h.onPass = [&](const ds::Request&) {
    std::unique_lock lock(mu);
    ++passes;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  struct Released {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Released() {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
  } released{mu, cv, release};
  ds::Request req;
  req.TraceID = "trace-q1";
  req.Trigger = ds::DeploymentTrigger::AgentChangeState;
  h.DeploymentChange("", "", req);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return passes == 1; }));
  }
  for (int i = 0; i < 200; ++i) h.DeploymentChange("", "", req);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return passes >= 2; }));
  }
  // Settled: no pass for a while and nothing pending.
  int seen = -1;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard lock(mu);
    if (passes == seen && !h.deploymentChangePending.load()) break;
    seen = passes;
  }
  std::lock_guard lock(mu);
  // One more pass carries them; a slow machine may start a few more.
  EXPECT_LT(passes, 20) << "the 200 triggers of one pass's time";
}

}  // namespace
}  // namespace tulmar::tulmar
