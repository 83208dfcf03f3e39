// The deployment engine's passes against the real database and bus, the
// test playing the agents on their deploy and undeploy subjects.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "args/args.h"
#include "dbl/dbl.h"
#include "ds/api.h"
#include "log/log.h"
#include "order_agents_fixture.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/agents/agent.h"
#include "tulmar/agents/handler.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using ojson = nlohmann::ordered_json;

// Token 12 and groups 50 to 53 belong to org 3. Agents: 40 edge1 Running
// and 41 edge2 Down with tags 11 and 12; 42 edge3 Running with both tags but
// read-only; 43 edge4 Running with tag 11 only. Group 50 "web-eu" (main 1
// v1, include 2 v1) wants tags 11 and 12: desired on 40 and 41. 51 is not
// deployed, 52 has no main file, 53 no tag sets. Stored rows: 40 holds 51,
// 52 and 53; agent 99, not among the agents, holds 50.
constexpr std::string_view kEngineSeed = R"sql(
TRUNCATE agents, agent_tags, tags, qtx_groups, qtxgroup_files, file_versions, qtxgroup_domains, domains,
         qtx_group_tags, ownerships, shared_tokens, sharedtoken_orgs, configs, qg_states, rolling_upgrades,
         rolling_upgrade_files, rolling_upgrade_agents RESTART IDENTITY CASCADE;
INSERT INTO tags (id, name, static) VALUES (11, 'eu', false), (12, 'web', false);
INSERT INTO agents (id, name, private_token_id, state, sha) VALUES
  (40, 'edge1', 12, 1, ''), (41, 'edge2', 12, 3, ''), (42, 'edge3', 12, 1, ''), (43, 'edge4', 12, 1, 'old-sha');
INSERT INTO agent_tags (agent_id, tag_id) VALUES (40, 11), (40, 12), (41, 11), (41, 12), (42, 11), (42, 12), (43, 11);
INSERT INTO configs (id, type, name, flag, value) VALUES (42, 'agent', 'edge3', 'read-only', 'true');
INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES ('privatetoken', 12, 3), ('qtxgroup', 50, 3),
  ('qtxgroup', 51, 3), ('qtxgroup', 52, 3), ('qtxgroup', 53, 3);
INSERT INTO file_versions (file_id, version, name, source, sha) VALUES
  (1, 1, 'main.qtx', 'bWFpbi12MQ==', 's11'), (1, 2, 'main.qtx', 'bWFpbi12Mg==', 's12'), (2, 1, 'b.qtx', 'Yi12MQ==', 's21'),
  (3, 1, 'idle.qtx', 'aWRsZQ==', 's31'), (4, 1, 'bare.qtx', 'YmFyZQ==', 's41');
INSERT INTO qtx_groups (id, name, root, deployed, routing_rules_id) VALUES (50, 'web-eu', false, true, 0),
  (51, 'idle', false, false, 0), (52, 'nomain', false, true, 0), (53, 'notags', false, true, 0);
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES
  (50, 1, 1, true), (50, 2, 1, false), (51, 3, 1, true), (52, 2, 1, false), (53, 4, 1, true);
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (50, '{11,12}'), (51, '{11}'), (52, '{11}');
INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, sha) VALUES
  (51, 40, true, '', 'x'), (52, 40, true, '', 'x'), (53, 40, true, '', 'x'), (50, 99, true, '', 'x');
)sql";

ds::Request EngineReq(std::string trace) {
  ds::Request r;
  r.TraceID = std::move(trace);
  return r;
}

// What the agents received: "deploy 12-edge1 50 <sha>" or "undeploy 12-edge1
// 51", sorted.
std::vector<std::string> EngineOrders(const std::vector<qnats::Msg>& got) {
  std::vector<std::string> out;
  for (const qnats::Msg& m : got) {
    const ojson o = ojson::parse(m.Data);
    const bool deploy = m.Subject.ends_with(".deploy");
    const std::string key = m.Subject.substr(9, m.Subject.find(".agent.", 9) - 9);
    out.push_back(fmt::format("{} {} {}{}", deploy ? "deploy" : "undeploy", key, o["QTXGroupID"].get<int64_t>(),
                              deploy ? " " + o["SHA"].get<std::string>() : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class DeploymentEngineTest : public testing::OrderSuite {
 protected:
  static void SetUpTestSuite() { OpenSuite(true); }
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    ResetTest();
    if (HasFatalFailure()) return;
    SQL(std::string(kEngineSeed));
    server_.pid = "4242";
    WireServer("uid-5e2d");
  }
  void TearDown() override {
    pool_->hook = {};
    agents_.reset();
    args::ResetForTesting();
  }

  // "group:agent:mark" of every stored row.
  static std::string Rows() {
    return SQL("SELECT COALESCE(string_agg(format('%s:%s:%s', qtx_group_id, agent_id, rolling_upgrade), ' ' "
               "ORDER BY qtx_group_id, agent_id), '') FROM qg_states");
  }
  static std::string StoredSHA(int64_t group, int64_t agent) {
    return SQL(fmt::format("SELECT sha FROM qg_states WHERE qtx_group_id = {} AND agent_id = {}", group, agent));
  }
  // Every stored row as an agent's success report leaves it.
  static void AllDeployed() { SQL("UPDATE qg_states SET deployed = true, deployed_at = NOW(), error = ''"); }
  bool Pass(const std::string& trace = "trace-e1") {
    ds::Request r;
    r.TraceID = trace;
    r.Trigger = ds::DeploymentTrigger::ChangeQTXGroup;
    return ah().doDeploymentUpdate(r);
  }
  // A first pass, then the rows answered and a pass that sends nothing: the
  // fingerprint is stored.
  void Settle() {
    Pass("trace-settle");
    AllDeployed();
    EXPECT_FALSE(Pass("trace-settle"));
    Orders();
    ASSERT_FALSE(ah().configSHA.empty());
  }
  std::vector<std::string> Orders() { return EngineOrders(agents_->Mark()); }
  RouterHandler& rh() { return *server_.rh; }
};

TEST_F(DeploymentEngineTest, FullPassDeploysDesiredPairsAndUndeploysStaleRows) {
  testing::LogCapture log;
  std::vector<std::string> statements;
  std::mutex mu;
  pool_->hook.fail = [&](std::string_view sql) {
    std::lock_guard lock(mu);
    statements.emplace_back(sql);
    return helpers::Error();
  };
  EXPECT_TRUE(Pass());
  pool_->hook = {};
  // The Down agent still gets its deploy; the read-only one and the one
  // lacking tag 12 get none; 51 (undeployed), 52 (no main file) and 53 (no
  // tag sets) go from edge1; agent 99's row goes without an order.
  const std::string sha = StoredSHA(50, 40);
  ASSERT_FALSE(sha.empty());
  EXPECT_EQ(StoredSHA(50, 41), sha) << "one content, one SHA";
  EXPECT_EQ(Orders(), (std::vector<std::string>{"deploy 12-edge1 50 " + sha, "deploy 12-edge2 50 " + sha,
                                                        "undeploy 12-edge1 51", "undeploy 12-edge1 52",
                                                        "undeploy 12-edge1 53"}));
  EXPECT_EQ(Rows(), "50:40:0 50:41:0");
  EXPECT_EQ(std::count_if(statements.begin(), statements.end(),
                          [](const std::string& s) { return s.starts_with("INSERT INTO qg_states"); }),
            1);
  EXPECT_EQ(rh().routingChanges.load(), 1u);
  EXPECT_GT(rh().deployAllGeneration.load(), 0) << "a routing change goes through the shared generation";
  EXPECT_TRUE(log.WaitFor("trace-e1 deployment change triggered by ChangeQTXGroup"));

  // Expected SHAs: the two with a pair get one, the others "" (edge4's old
  // value replaced).
  const std::string expected = SQL("SELECT sha FROM agents WHERE id = 40");
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(SQL("SELECT string_agg(format('%s=%s', id, sha), ' ' ORDER BY id) FROM agents WHERE id <> 40"),
            fmt::format("41={} 42= 43=", expected));
}

TEST_F(DeploymentEngineTest, GateSkipsUnchangedStateAndKeepsErrorsOnTheRetryPath) {
  Settle();
  // Without a work pool the settling passes' refreshes went out on their
  // own thread, before this.
  auto gateways = agentBus_->SubscribeSync("v1.apigw.invalidationbasic.update");
  ASSERT_TRUE(gateways.ok());
  ASSERT_FALSE(agentBus_->Flush());
  testing::LogCapture log;
  ah().DeploymentUpdate("", "", ds::Ptr<ds::Request>(EngineReq("trace-g1")));
  EXPECT_TRUE(log.WaitFor("trace-g1 deployment fingerprint unchanged, no pending retries, skipping"));
  EXPECT_EQ(Orders(), std::vector<std::string>{});
  EXPECT_FALSE((*gateways)->NextMsg(helpers::Duration{500 * helpers::Duration::kMillisecond}).ok())
      << "no gateway refresh";
  EXPECT_FALSE(Pass("trace-g2"));

  // An error row: every later pass takes the retry path while the
  // fingerprint stays; the row is not yet due, so nothing goes.
  SQL("UPDATE qg_states SET deployed = false, error = 'compile error', last_failed = NOW() WHERE agent_id = 40");
  for (const char* trace : {"trace-g3", "trace-g4"}) {
    EXPECT_FALSE(Pass(trace));
    EXPECT_TRUE(log.WaitFor(std::string(trace) + " deployment fingerprint unchanged, processing retries only"));
  }
  EXPECT_EQ(Orders(), std::vector<std::string>{});
  // A change the fingerprint sees ends the gate.
  SQL("UPDATE qtx_groups SET name = 'web-eu-2' WHERE id = 50");
  EXPECT_TRUE(Pass("trace-g5"));
  EXPECT_EQ(agents_->Mark().size(), 2u);
}

TEST_F(DeploymentEngineTest, TagLossStateAndResendsDecideOrdersAndSignals) {
  Settle();
  // edge2 loses tag 12: its pair goes, with an undeploy.
  SQL("DELETE FROM agent_tags WHERE agent_id = 41 AND tag_id = 12");
  EXPECT_TRUE(Pass("trace-t1"));
  EXPECT_EQ(Orders(), std::vector<std::string>{"undeploy 12-edge2 50"});
  EXPECT_EQ(Rows(), "50:40:0");
  EXPECT_EQ(SQL("SELECT sha FROM agents WHERE id = 41"), "");

  // A row sent but unanswered is a lost deploy: resent, deployAll(0), no
  // routing change, no change reported.
  SQL("UPDATE qg_states SET deployed = false, deployed_at = NULL");
  const uint64_t routing = rh().routingChanges.load();
  const uint64_t calls = rh().deployAllCalls.load();
  const std::string sha = StoredSHA(50, 40);
  EXPECT_FALSE(Pass("trace-t2"));
  EXPECT_EQ(Orders(), std::vector<std::string>{"deploy 12-edge1 50 " + sha});
  EXPECT_EQ(rh().routingChanges.load(), routing);
  EXPECT_EQ(rh().deployAllCalls.load(), calls + 1);
  EXPECT_EQ(rh().deployAllGeneration.load(), 0);
  EXPECT_TRUE(ah().configSHA.empty()) << "a pass that sent something stores no fingerprint";

  // Only an expected SHA moved: true, fingerprint stored, no routing signal.
  AllDeployed();
  SQL("UPDATE agents SET sha = 'drifted' WHERE id = 40");
  EXPECT_TRUE(Pass("trace-t3"));
  EXPECT_EQ(Orders(), std::vector<std::string>{});
  EXPECT_FALSE(ah().configSHA.empty());
  EXPECT_EQ(rh().routingChanges.load(), routing);
  EXPECT_EQ(SQL("SELECT sha <> 'drifted' AND sha <> '' FROM agents WHERE id = 40"), "t");
}

TEST_F(DeploymentEngineTest, RollingUpgradeMarksRedeploySameThenNewFiles) {
  Settle();
  const std::string own = StoredSHA(50, 40);
  SQL("INSERT INTO rolling_upgrades (qtx_group_id, git_sha, interval) VALUES (50, '', 0);"
      "INSERT INTO rolling_upgrade_files (qtx_group_id, file_id, file_version, is_main) VALUES (50, 1, 2, true);"
      "INSERT INTO rolling_upgrade_agents (qtx_group_id, agent_id, status) VALUES (50, 40, 0)");
  // Absent to pending: only the mark, the same content again.
  EXPECT_TRUE(Pass("trace-r1"));
  EXPECT_EQ(Orders(), std::vector<std::string>{"deploy 12-edge1 50 " + own});
  EXPECT_EQ(Rows(), "50:40:1 50:41:0");

  // Pending to running: the rolling files and a new SHA.
  SQL("UPDATE rolling_upgrade_agents SET status = 1");
  EXPECT_TRUE(Pass("trace-r2"));
  auto raw = agents_->Mark();
  ASSERT_EQ(raw.size(), 1u);
  const ojson order = ojson::parse(raw[0].Data);
  EXPECT_EQ(order["MainQTX"]["version"], 2);
  EXPECT_NE(order["SHA"], own);
  EXPECT_EQ(order["SHA"], StoredSHA(50, 40));
  EXPECT_EQ(Rows(), "50:40:2 50:41:0");
}

TEST_F(DeploymentEngineTest, FailuresEndThePassBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    const char* statement;  // a text of the statement that fails
    const char* line;
  };
  const Case cases[] = {
      {"loader", "FROM shared_tokens", "trace-f1 failed to load data: "},
      {"full groups", "qtx_groups.id = ANY(", "trace-f1 failed to load full QTXGroup data for deployment: "},
      {"upsert", "INSERT INTO qg_states", "trace-f1 failed to upsert QTXGroup states, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SQL(std::string(kEngineSeed));
    ah().configSHA.clear();
    testing::LogCapture log;
    pool_->hook.fail = [&](std::string_view sql) {
      return sql.find(c.statement) != std::string_view::npos ? helpers::Error::New("injected failure")
                                                             : helpers::Error();
    };
    EXPECT_FALSE(Pass("trace-f1"));
    pool_->hook = {};
    EXPECT_TRUE(log.WaitFor(std::string(".*") + c.line));
    EXPECT_EQ(Orders(), std::vector<std::string>{});
    EXPECT_EQ(Rows(), "50:99:0 51:40:0 52:40:0 53:40:0") << "nothing written";
  }

  // A failed stale delete sends no undeploy; a failed SHA write still sets
  // the live session and counts as a change.
  SQL(std::string(kEngineSeed));
  testing::LogCapture log;
  pool_->hook.fail = [](std::string_view sql) {
    const bool hit = sql.starts_with("DELETE FROM qg_states") || sql.starts_with("UPDATE agents");
    return hit ? helpers::Error::New("injected failure") : helpers::Error();
  };
  EXPECT_TRUE(Pass("trace-f2"));
  pool_->hook = {};
  const std::vector<std::string> got = Orders();
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string& s) { return s.starts_with("undeploy"); }), 0);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(log.WaitFor(".*trace-f2 failed to delete qtx agent state from db: "));
  EXPECT_TRUE(log.WaitFor(".*update SHA for agent failed: "));
}

// 100 more agents with tag 11 and 20 more groups wanting it: over 2,000
// changed pairs for each instance.
constexpr std::string_view kEngineFleet = R"sql(
INSERT INTO agents (id, name, private_token_id, state, sha) SELECT 1000 + n, 'fleet' || n, 12, 1, ''
  FROM generate_series(1, 100) n;
INSERT INTO agent_tags (agent_id, tag_id) SELECT 1000 + n, 11 FROM generate_series(1, 100) n;
INSERT INTO qtx_groups (id, name, root, deployed, routing_rules_id) SELECT 2000 + g, 'fleet-' || g, false, true, 0
  FROM generate_series(1, 20) g;
INSERT INTO ownerships (resource_type, resource_id, org_id) SELECT 'qtxgroup', 2000 + g, 3 FROM generate_series(1, 20) g;
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) SELECT 2000 + g, 1, 1, true
  FROM generate_series(1, 20) g;
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) SELECT 2000 + g, '{11}' FROM generate_series(1, 20) g;
)sql";

TEST_F(DeploymentEngineTest, TwoInstancesAtOnceLeaveWhatOneAloneLeaves) {
  const std::string rows = "SELECT count(*) || ':' || md5(string_agg(format('%s:%s:%s:%s:%s', qtx_group_id, agent_id, "
                           "sha, rolling_upgrade, error), ',' ORDER BY qtx_group_id, agent_id)) FROM qg_states";
  SQL(std::string(kEngineSeed) + std::string(kEngineFleet));
  EXPECT_TRUE(Pass("trace-one"));
  const std::string alone = SQL(rows);
  EXPECT_TRUE(alone.starts_with("2062:")) << alone;

  SQL(std::string(kEngineSeed) + std::string(kEngineFleet));
  ah().configSHA.clear();
  auto otherPool = std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 4));
  auto otherDB = std::make_shared<dbl::DBL>();
  ASSERT_FALSE(otherDB->InitFromDB(otherPool, "test", false));
  Tulmar other;
  other.nc = serverBus_;
  other.dbl = otherDB;
  other.UID = server_.UID;
  other.pid = "4343";
  other.rh = std::make_shared<RouterHandler>(&other);
  other.ah = std::make_shared<AgentHandler>(&other);
  testing::LogCapture log;
  std::atomic<int> changed{0};
  std::thread a([&] { changed += Pass("trace-a") ? 1 : 0; });
  std::thread b([&] {
    ds::Request r = EngineReq("trace-b");
    changed += other.ah->doDeploymentUpdate(r) ? 1 : 0;
  });
  a.join();
  b.join();
  EXPECT_EQ(changed.load(), 2);
  EXPECT_EQ(log.Text().find("failed to"), std::string::npos) << log.Text().substr(0, 2000);
  EXPECT_EQ(SQL(rows), alone);
  agents_->Mark();
  otherDB->Close();
}

}  // namespace
}  // namespace tulmar::tulmar
