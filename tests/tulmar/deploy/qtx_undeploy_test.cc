// Undeploy, reload and routing validation of a QTX group through the
// server's own dispatch rows on the suite's bus and PostgreSQL, played as
// the gateway, the agents (their undeploy and reload subjects) and the
// routers (their validate subject): what each call changes, whom it tells,
// what it refuses, and the deploy lock of a tracking group.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "args/args.h"
#include "dbm/memdb.h"
#include "ds/describe.h"
#include "ds/perms.h"
#include "ds/router.h"
#include "fake_components.h"
#include "order_agents_fixture.h"
#include "helpers/time.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/agents/handler.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy and the tags (carol of acme holds role 20):
// groups of acme 5 web (deployed: states of agents 3 and 4, router states,
// a deploy, two deploy logs, a domain, a tag set, a git configuration and
// files), 6 fleet (deployed, seven agents, one deploy log), 7 idle (not
// deployed, agent 3), 9 bare (deployed, no states, one deploy log); group 8
// of globex with a deploy log. Agent 3 carries web's tag. Agents 3 edge-a, 4
// edge-b, 9 edge-c, 11-17 fleet-1..7 and 20 globex-edge Running; 8
// edge-down Down and 21 globex-locked Locked. Routers 31 rt-a (answers),
// 32 rt-quiet (silent), 33 rt-stale (its heartbeat is an hour old), 34
// rt-globex (globex's own token, answers), 35 rt-down. Routing rules 40
// acme-rule (acme) and 41 globex-rule (globex).
constexpr std::string_view kUndeploySQL = R"sql(
INSERT INTO qtx_groups (id, name, root, deployed, track_latest) VALUES
  (5, 'web', false, true, false), (6, 'fleet', false, true, false), (7, 'idle', false, false, false),
  (8, 'globex-web', false, true, false), (9, 'bare', false, true, false);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('qtxgroup', 5, 8, 3), ('qtxgroup', 6, 8, 3), ('qtxgroup', 7, 8, 3), ('qtxgroup', 8, 1, 5), ('qtxgroup', 9, 8, 3),
  ('domain', 60, 8, 3), ('deploylog', 501, 8, 3), ('deploylog', 502, 8, 3), ('{rr}', 40, 8, 3), ('{rr}', 41, 1, 5),
  ('router', 34, 1, 5), ('file', 70, 8, 3), ('file', 71, 8, 3);
INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES (60, 'web.acme.test', NOW(), NOW());
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (5, 60);
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (5, '{31}');
INSERT INTO git_configs (git_repo_id, qtx_group_id, dir, branch, main_qtx, exclude, created_at, updated_at) VALUES
  (0, 5, 'conf', 'main', 'main.qtx', '', NOW(), NOW());
INSERT INTO files (id, name, created_at, updated_at) VALUES (70, 'main.qtx', NOW(), NOW()), (71, 'inc.qtx', NOW(), NOW());
INSERT INTO file_versions (version, file_id, name, label, description, source, sha, dir, git_sha, created_at) VALUES
  (1, 70, 'main.qtx', '', '', 'c3ViIHZjbF9yZWN2IHt9', 'a1', '', '', NOW()),
  (2, 70, 'main.qtx', '', '', 'c3ViIHZjbF9yZWN2IHsgfQ==', 'a2', '', '', NOW()),
  (1, 71, 'inc.qtx', '', '', 'c3ViIGluYyB7fQ==', 'b1', '', '', NOW());
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES (5, 70, 2, true), (5, 71, 1, false);
INSERT INTO deploy_logs (id, qtx_group_id, created_at) VALUES (501, 5, NOW() - interval '2 hours'),
  (502, 5, NOW() - interval '1 hour');
INSERT INTO deploy_logs (id, qtx_group_id, created_at) VALUES (503, 9, NOW() - interval '1 hour'),
  (504, 6, NOW() - interval '1 hour'), (601, 8, NOW() - interval '1 hour');
INSERT INTO deploy_log_files (deploy_log_id, file_id, file_version, is_main) VALUES (501, 70, 1, true),
  (502, 70, 2, true), (502, 71, 1, false), (503, 70, 1, true), (504, 70, 1, true), (504, 71, 1, false),
  (601, 70, 1, true);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('deploylog', 503, 8, 3), ('deploylog', 504, 8, 3), ('deploylog', 601, 1, 5);
INSERT INTO agent_tags (agent_id, tag_id) VALUES (3, 31);
INSERT INTO agents (id, name, private_token_id, state) VALUES
  (3, 'edge-a', 0, 1), (4, 'edge-b', 0, 1), (8, 'edge-down', 0, 3), (9, 'edge-c', 0, 1),
  (11, 'fleet-1', 0, 1), (12, 'fleet-2', 0, 1), (13, 'fleet-3', 0, 1), (14, 'fleet-4', 0, 1),
  (15, 'fleet-5', 0, 1), (16, 'fleet-6', 0, 1), (17, 'fleet-7', 0, 1), (20, 'globex-edge', 41, 1),
  (21, 'globex-locked', 41, 5);
INSERT INTO qg_states (qtx_group_id, agent_id, deployed) VALUES
  (6, 11, true), (6, 12, true), (6, 13, true), (6, 14, true), (6, 15, true), (6, 16, true), (6, 17, true),
  (7, 3, false), (8, 20, true);
INSERT INTO routers (id, name, private_token_id, state) VALUES
  (31, 'rt-a', 0, 1), (32, 'rt-quiet', 0, 1), (33, 'rt-stale', 0, 1), (34, 'rt-globex', 41, 1), (35, 'rt-down', 0, 3);
INSERT INTO routing_rules (id, name) VALUES (40, 'acme-rule'), (41, 'globex-rule');
)sql";

// Group 5 as every test starts with it.
constexpr std::string_view kUDWebStateSQL = R"sql(
UPDATE qtx_groups SET deployed = true, track_latest = false WHERE id = 5;
DELETE FROM qtxgroup_files WHERE qtx_group_id = 5;
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES (5, 70, 2, true), (5, 71, 1, false);
DELETE FROM deploy_log_files WHERE deploy_log_id IN (SELECT id FROM deploy_logs WHERE qtx_group_id = 5 AND id NOT IN (501, 502));
DELETE FROM deploy_logs WHERE qtx_group_id = 5 AND id NOT IN (501, 502);
DELETE FROM rolling_upgrades;
DELETE FROM qg_states WHERE qtx_group_id = 5;
INSERT INTO qg_states (qtx_group_id, agent_id, deployed) VALUES (5, 3, true), (5, 4, true);
DELETE FROM router_states WHERE qtx_group_id = 5;
INSERT INTO router_states (qtx_group_id, router_id, deployed_at) VALUES (5, 31, NOW()), (5, 32, NOW());
DELETE FROM deploys WHERE qtx_group_id = 5;
DELETE FROM deploy_files WHERE qtx_group_id = 5;
DELETE FROM deploy_states WHERE qtx_group_id = 5;
INSERT INTO deploys (qtx_group_id, deploy_method, detached, status, git_sha, created_at, expire_at) VALUES
  (5, 0, false, 2, '', NOW() - interval '1 hour', NOW() - interval '50 minutes');
INSERT INTO deploy_files (qtx_group_id, file_id, file_version, is_main) VALUES (5, 70, 2, true), (5, 71, 1, false);
INSERT INTO deploy_states (qtx_group_id, agent_id, status, compile_time, error) VALUES (5, 3, 2, 1000, '');
UPDATE routers SET state = CASE WHEN id = 35 THEN 3 ELSE 1 END;
SELECT 'ok'
)sql";

// What an undeploy of group 5 may touch, and what it must leave.
constexpr std::string_view kUDWebDeploymentSQL = R"sql(
SELECT (SELECT deployed::text FROM qtx_groups WHERE id = 5) || '/' ||
  (SELECT count(*) FROM qg_states WHERE qtx_group_id = 5) || '/' ||
  (SELECT count(*) FROM router_states WHERE qtx_group_id = 5) || '/' ||
  (SELECT count(*) FROM deploys WHERE qtx_group_id = 5) || '/' ||
  (SELECT count(*) FROM deploy_files WHERE qtx_group_id = 5) || '/' ||
  (SELECT count(*) FROM deploy_states WHERE qtx_group_id = 5)
)sql";
// Counts the rows of group 5 that an undeploy has to leave alone, in the order files, domains, tag
// sets, git configurations and deploy logs. kUDWebKept holds the counts in the same order, so a
// column added here needs a number added there.
constexpr std::string_view kUDWebKeptSQL = R"sql(
SELECT (SELECT count(*) FROM qtxgroup_files WHERE qtx_group_id = 5) || '/' ||
  (SELECT count(*) FROM qtxgroup_domains WHERE qtx_group_id = 5) || '/' ||
  (SELECT count(*) FROM qtx_group_tags WHERE qtx_group_id = 5) || '/' ||
  (SELECT count(*) FROM git_configs WHERE qtx_group_id = 5) || '/' ||
  (SELECT count(*) FROM deploy_logs WHERE qtx_group_id = 5)
)sql";
// Reads as the deployed flag, then the counts of agent states, router states, deploys, deploy
// files and deploy states. kUDWebStateSQL gives these numbers: agents 3 and 4, routers 31 and 32,
// one deploy, files 70 and 71, and one deploy state for agent 3.
constexpr std::string_view kUDWebDeployed = "true/2/2/1/2/1";
// The flag is cleared and the five tables are emptied for the group, so an undeploy that skips one
// table shows up as a nonzero number in that table's position.
constexpr std::string_view kUDWebUndeployed = "false/0/0/0/0/0";
// Two files, one domain, one tag set, one git configuration and the deploy logs 501 and 502. The
// logs must survive an undeploy, since a rollback picks its files from them.
constexpr std::string_view kUDWebKept = "2/1/1/1/2";

// The session lock of the automatic deploys, as PostgreSQL lists it.
constexpr std::string_view kUDDeployLockSQL =
    "SELECT count(*)::text FROM pg_locks WHERE locktype = 'advisory' AND database = (SELECT oid FROM pg_database "
    "WHERE datname = current_database()) AND classid = 0 AND objid = 1103800 AND objsubid = 1";

// Set on the server in SetUpTestSuite and expected as UID in the undeploy and reload orders, which
// shows that an order names the server that sent it.
constexpr std::string_view kUDServerUID = "uid-of-this-server";
// Given to SeedWithNatsTimeout with the seed. The routers that never answer make a validation
// wait, so this value has to stay well below kUDLongWait.
constexpr std::string_view kUDRouterTimeout = "3s";
// How long a test waits for a reply. At 60 s it leaves ample room for a handler that first has to
// wait out a silent router.
constexpr Duration kUDLongWait{60 * Duration::kSecond};

// Used twice: SetUpTestSuite serves a row for each name, and DispatchRows checks the subjects they
// are registered under. A handler called by a test here has to be in this list, except through
// CallFailingTx, which serves its own row.
const std::vector<std::string> kUDHandlers = {"apiHandler.UndeployQTXGroup", "apiHandler.ReloadQTXGroup",
                                              "apiHandler.RollbackQTXGroup", "apiHandler.QTXGroupValidateRouting"};

// Plays the routers: rt-a and rt-globex answer with a list of their own,
// the others stay silent.
class udPlayedRouters {
 public:
  // The keys are a router's private_token_id and its name, as seeded: 0 and rt-a give "0-rt-a", 41
  // and rt-globex give "41-rt-globex". The stale and down routers listen too, so a request wrongly
  // sent to them would be recorded.
  bool Start() {
    return fake_.Start("router", {"0-rt-a", "0-rt-quiet", "0-rt-stale", "41-rt-globex", "0-rt-down"},
                       [this](const std::string& key, const qnats::Msg& m) {
                         // The request to a silent router is still recorded and shows up in
                         // Received(); just the answer is left out, so the server runs into its
                         // timeout for that router.
                         if (key != "0-rt-a" && key != "41-rt-globex") return;
                         // The ids of the two answering routers in the routers table, so the reply
                         // shows which router each entry came from.
                         const int64_t id = key == "0-rt-a" ? 31 : 34;
                         // Two entries per router, one for each agent with a state in group 5. A
                         // validation that reaches both answering routers therefore returns the
                         // ids 31, 31, 34, 34.
                         const nlohmann::json out = nlohmann::json::array(
                             {{{"routerId", id}, {"agentId", 3}, {"domainName", "web.acme.test"}, {"score", 0.5}},
                              {{"routerId", id}, {"agentId", 4}, {"domainName", "web.acme.test"}, {"score", 1}}});
                         (void)fake_.Bus().Publish(m.Reply, out.dump());
                       });
  }
  // Keyed by subject, with the payload as value. Since a subject names one router, two requests to
  // the same router would appear as one entry.
  std::map<std::string, std::string> Received() { return fake_.Received(); }
  void Clear() { fake_.Clear(); }

 private:
  fakeComponents fake_;
};

// One server, one set of played agents and one set of played routers serve the whole suite, while
// SetUp puts group 5 back before each test. Tests that change another group's rows have to restore
// them on their own.
class QTXUndeployTest : public APIBusTest {
 protected:
  // Stores the first failure in error_ and returns, and SetUp then fails each test with that text.
  // The order matters: the seed comes before the server, and the server has its connection, UID
  // and agent handler before its rows are served.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // The routers' liveness comes from the server's heartbeat store.
    if (helpers::Error err = db().InitFromDB(db().db, "test", false, &dbm::MemDB)) {
      error_ = err.text();
      return;
    }
    // The resource type name of routing rules is taken from the ds types instead of being spelled
    // out in the seed, so the ownership rows match the name the permission code uses.
    const std::string rr = ds::PermGetType(*ds::TypeOf<ds::RoutingRules>());
    std::string seed(kUndeploySQL);
    // Replaces each "{rr}" in the seed; it occurs twice, in the ownerships of rules 40 and 41. The
    // search restarts from the beginning each time, which ends because the inserted name does not
    // contain the placeholder.
    for (size_t at = seed.find("{rr}"); at != std::string::npos; at = seed.find("{rr}")) seed.replace(at, 4, rr);
    error_ = SeedWithNatsTimeout(seed, std::string(kUDRouterTimeout));
    if (!error_.empty()) return;
    // Role 20 is the one carol holds, so these rights apply to the calls made as s-carol on
    // groups, agents, routing rules and deploy logs.
    if (auto err = GrantRights({20}, {TypesIn<ds::QTXGroup>(), TypesIn<ds::Agent>(), TypesIn<ds::RoutingRules>(),
                                      TypesIn<ds::DeployLog>()})) {
      error_ = err.text();
      return;
    }
    server_ = SuiteServer();
    // The server publishes on the gateway's connection, so the orders of
    // one call arrive before the sentinels sent after its reply.
    server_->nc->Close();
    // The deleter does nothing because the gateway's connection belongs to the base suite. With
    // the default deleter, dropping the server's pointer would destroy an object it does not own.
    server_->nc = std::shared_ptr<qnats::NatsHelper>(&Bus(), [](qnats::NatsHelper*) {});
    server_->UID = kUDServerUID;
    // The handler keeps working through the raw pointer to the server, so server_ has to stay in
    // place for as long as calls are served.
    server_->ah = std::make_shared<AgentHandler>(server_.get());
    UseServer(server_.get());
    for (const std::string& name : kUDHandlers) ServeRow(name);
    // The agents listen on a connection of their own, so an order has to travel over the bus to be
    // counted.
    agentBus_ = ConnectBus();
    if (agentBus_ == nullptr) {
      error_ = "no bus for the agents";
      return;
    }
    // Replaces the default deploy and undeploy tasks with undeploy and reload. The sentinels go
    // out through Bus(), the same connection the server now publishes on, which is what makes an
    // empty Orders() proof that nothing was sent.
    agents_ = std::make_unique<OrderAgents>(*agentBus_, Bus(), std::vector<std::string>{"agent.undeploy", "qtx.reload"});
    routers_ = std::make_unique<udPlayedRouters>();
    if (!routers_->Start()) error_ = "the played routers did not start";
    // The table lists rt-stale in the same state as the routers that are asked, so this hour-old
    // heartbeat is what keeps it out of a validation.
    dbm::MemDB.SeedRouterHB("rt-stale", 0, ds::NodeState::Running, helpers::Now().Add(-3600 * Duration::kSecond));
  }
  // Takes things down in order of dependence: the failing handles go first because their servers
  // were built with server_, and the agents go before their bus is closed because their destructor
  // unsubscribes.
  static void TearDownTestSuite() {
    failing_.clear();
    agents_.reset();
    if (agentBus_) agentBus_->Close();
    agentBus_.reset();
    routers_.reset();
    // The connection is the gateway's, closed with the suite.
    if (server_) server_->nc.reset();
    CloseServer(server_);
    args::ResetForTesting();
    APIBusTest::TearDownTestSuite();
  }
  // Brings group 5 back, then drains what an earlier test may have left: Mark() discards orders
  // still under way and Clear() forgets recorded requests. The trigger watch starts last, so a
  // test sees the triggers of its own calls.
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    // The script is a series of statements ending in SELECT 'ok', so getting "ok" back means that
    // it ran to its end.
    ASSERT_EQ(Value(std::string(kUDWebStateSQL)), "ok");
    agents_->Mark();
    routers_->Clear();
    triggers_ = WatchTriggers();
    ASSERT_TRUE(triggers_);
  }
  void TearDown() override { triggers_.reset(); }

  // The deployment of group 5 as one string, to compare with kUDWebDeployed or kUDWebUndeployed. A
  // mismatch then shows all six values at once.
  static std::string Web() { return Value(std::string(kUDWebDeploymentSQL)); }
  static std::string Kept() { return Value(std::string(kUDWebKeptSQL)); }
  // Takes the orders out as it returns them, so a test calls it once per request and keeps the
  // result. It also waits for the sentinels, so no sleep is needed before checking for an empty
  // list.
  std::vector<qnats::Msg> Orders() { return agents_->Mark(); }

  // The reply of `name` served over a handle whose statements containing
  // `fragment` fail, inside transactions too; the handle stays until the
  // suite ends, for what the handler writes after its reply.
  static nlohmann::json CallFailingTx(const std::string& name, const std::string& payload, std::string fragment) {
    // Wraps the suite's own pool, so statements that do not contain the fragment run against the
    // same database, and Web() afterwards shows what the failed call really left behind.
    auto hooked = std::make_shared<dbl::testing::HookedPool>(db().db);
    hooked->hookTransactions = true;
    // The fragment is captured by value because the hook outlives this call: the handle stays in
    // failing_ for writes made after the reply. An empty Error lets a statement through.
    hooked->hook.fail = [fragment](std::string_view sql) {
      return sql.find(fragment) != std::string_view::npos ? helpers::Error::New("statement refused for the test")
                                                          : helpers::Error();
    };
    // Held on the heap so that the handle keeps its address when the pointer moves into failing_;
    // the server created below is built on that handle.
    auto f = std::make_unique<failingHandle>();
    EXPECT_FALSE(f->handle.InitFromDB(hooked, "undeploy-failing", false));
    f->served = std::make_unique<OwnHandleServer>(f->handle, std::vector<std::string>{name}, server_.get());
    nlohmann::json got = f->served->Call(name, payload);
    // Destroying the handle here could cut off the failure audit, which the handler writes after
    // its reply and ExpectFailureAudit waits for.
    failing_.push_back(std::move(f));
    return got;
  }

  // The failure's audit: a row at severity 3, written after the reply.
  static void ExpectFailureAudit(std::string_view trace) {
    // The row may not exist yet when the reply arrives, so this looks up to 300 times with 100 ms
    // between tries, about 30 s in all, and stops at the first row of the trace with severity 3.
    bool found = false;
    for (int i = 0; i < 300 && !found; ++i) {
      for (const ds::LogEntry& row : AuditRows(trace))
        if (static_cast<int>(row.Severity) == 3) found = true;
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(found) << "no failure audit for " << trace;
  }

  // Polls for the deploy lock's count until it is `want`, 30 s at most.
  static std::string WaitDeployLock(std::string_view want) {
    // Keeps the last count read, so when the wait runs out the caller's comparison fails showing
    // the actual count instead of a bare timeout.
    std::string got;
    for (int i = 0; i < 300; ++i) {
      got = Value(std::string(kUDDeployLockSQL));
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
  }

  // Ties a handle to the server that uses it. The handle is declared first and so is destroyed
  // last; the explicit reset in the destructor states the same order, and a change to the members
  // must keep the server from outliving its handle.
  struct failingHandle {
    dbl::DBL handle;
    std::unique_ptr<OwnHandleServer> served;
    ~failingHandle() { served.reset(); }
  };

  // The first failure of the suite's set-up, empty when all went well. The set-up is static and
  // runs once, so the text has to be kept for the tests that follow.
  static inline std::string error_;
  static inline std::unique_ptr<Tulmar> server_;
  static inline std::shared_ptr<qnats::NatsWrapper> agentBus_;
  static inline std::unique_ptr<OrderAgents> agents_;
  static inline std::unique_ptr<udPlayedRouters> routers_;
  // The handles made by CallFailingTx, kept until TearDownTestSuite because their handlers may
  // still be writing after the reply.
  static inline std::vector<std::unique_ptr<failingHandle>> failing_;
  // Made anew for each test, unlike the static members, so triggers from one test are not counted
  // in the next.
  std::shared_ptr<qnats::NatsSubHelper> triggers_;
};

// Pins the subject each handler is registered under. The whole map is compared, so a missing
// subject, an additional one or a swapped handler fails alike.
TEST_F(QTXUndeployTest, DispatchRows) {
  EXPECT_EQ(RegisteredRows(kUDHandlers), (std::map<std::string, std::string>{
                                           {"v1.tulmar.qtxgroup.undeploy", "apiHandler.UndeployQTXGroup"},
                                           {"v1.tulmar.qtxgroup.reload", "apiHandler.ReloadQTXGroup"},
                                           {"v1.tulmar.qtxgroup.rollback", "apiHandler.RollbackQTXGroup"},
                                           {"v1.tulmar.qtxgroup.validaterouting",
                                            "apiHandler.QTXGroupValidateRouting"},
                                       }));
}

// Carries the main path from end to end: reply, trigger, database, orders and audit. The orders go
// to all running agents, not just to agents 3 and 4, which have a state in the group.
TEST_F(QTXUndeployTest, UndeployClearsTheDeploymentAndTellsEveryRunningAgent) {
  // Confirms the starting state, as the zeros expected later would prove nothing if the rows had
  // never been there.
  ASSERT_EQ(Web(), kUDWebDeployed);
  TriggeredReply got = CallWatching(*triggers_, "apiHandler.UndeployQTXGroup",
                                    Envelope("s-carol", "POST", 5, std::nullopt, {}, "trace-ud-1"), kUDLongWait);
  ASSERT_EQ(ReplyCode(got.reply), 0) << got.raw;
  EXPECT_EQ(got.reply["RespData"], "");
  // Compares the whole list, so it takes exactly one trigger before the reply: none, or a second
  // one, fails the test.
  EXPECT_EQ(got.before, std::vector<int>{10});
  EXPECT_EQ(Web(), kUDWebUndeployed);
  EXPECT_EQ(Kept(), kUDWebKept);

  // Every Running agent of every organisation, in id order, one order each.
  std::vector<std::string> subjects;
  for (const qnats::Msg& m : Orders()) {
    subjects.push_back(m.Subject);
    const nlohmann::json order = nlohmann::json::parse(m.Data, nullptr, false);
    EXPECT_EQ(order.value("QTXGroupID", 0), 5) << m.Data;
    EXPECT_EQ(order.value("TraceID", ""), "trace-ud-1") << m.Data;
    EXPECT_EQ(order.value("UID", ""), kUDServerUID) << m.Data;
    // The key has to be present with the value null. The check with contains() comes first because
    // reading a missing key of a const JSON object with [] is not allowed.
    EXPECT_TRUE(order.contains("Includes") && order["Includes"].is_null()) << m.Data;
    EXPECT_TRUE(order.contains("Domains") && order["Domains"].is_null()) << m.Data;
  }
  std::vector<std::string> want;
  // The eleven seeded agents in state 1, with globex-edge under its token 41. Agents edge-down in
  // state 3 and globex-locked in state 5 are left out and must get no order.
  for (const char* key : {"0-edge-a", "0-edge-b", "0-edge-c", "0-fleet-1", "0-fleet-2", "0-fleet-3", "0-fleet-4",
                          "0-fleet-5", "0-fleet-6", "0-fleet-7", "41-globex-edge"})
    want.push_back(fmt::format("v1.agent.{}.agent.undeploy", key));
  // Compared without sorting, so the order of sending is tested too. That works because all
  // undeploy orders arrive through one wildcard subscription, which delivers them in sequence.
  EXPECT_EQ(subjects, want);

  std::vector<ds::LogEntry> audit = AuditRows("trace-ud-1", 1);
  ASSERT_EQ(audit.size(), 1u);
  // The audit text gives the group as name(id), and severity 1 sets this row apart from a
  // failure's row at severity 3.
  EXPECT_EQ(audit[0].Msg, "undeploy qtxgroup web(5)");
  EXPECT_EQ(static_cast<int>(audit[0].Severity), 1);
  EXPECT_EQ(audit[0].KeyType, "qtxgroup");
  EXPECT_EQ(audit[0].KeyID, 5);
}

// Group 7 has deployed = false but still a state row for agent 3. The undeploy is not cut short by
// the flag: the row is deleted, the trigger is sent and the agents are told.
TEST_F(QTXUndeployTest, UndeployOfAGroupNotDeployedRunsEveryStep) {
  TriggeredReply got = CallWatching(*triggers_, "apiHandler.UndeployQTXGroup",
                                    Envelope("s-carol", "POST", 7, std::nullopt, {}, "trace-ud-idle"), kUDLongWait);
  ASSERT_EQ(ReplyCode(got.reply), 0) << got.raw;
  EXPECT_EQ(got.reply["RespData"], "");
  EXPECT_EQ(got.before, std::vector<int>{10});
  EXPECT_EQ(Value("SELECT count(*)::text FROM qg_states WHERE qtx_group_id = 7; "), "0");
  // All eleven running agents are told, although agent 3 alone had a state row in this group.
  EXPECT_EQ(Orders().size(), 11u);
  EXPECT_EQ(AuditTexts("trace-ud-idle"), std::vector<std::string>{"undeploy qtxgroup idle(7)"});
  // Puts back the state row that the undeploy removed, because the reset in SetUp covers group 5
  // and would leave group 7 changed for later tests.
  ASSERT_EQ(Value("INSERT INTO qg_states (qtx_group_id, agent_id, deployed) VALUES (7, 3, false); SELECT 'ok'"), "ok");
}

// For each refusal, checks that the deployment of group 5 is as before, that no agent is told, and
// that the failure is audited.
TEST_F(QTXUndeployTest, UndeployRefusalsChangeNothing) {
  struct Case {
    std::string name, setup, trace;
    int code;
    std::string msg;
  };
  // Group 8 does exist but belongs to globex, and carol of acme gets the same "not found" that a
  // missing id would suggest, rather than a refusal that admits the group is there.
  const Case cases[] = {
      {"a rolling upgrade", "INSERT INTO rolling_upgrades (qtx_group_id, git_sha) VALUES (5, '')", "trace-ud-ru", 400,
       "cannot undeploy QTXGroup while a rolling upgrade is in progress"},
      {"another organisation's group", "SELECT 1", "trace-ud-org", 404, "id 8 not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets inside the loop as well, since the rolling upgrade inserted by the first case would
    // otherwise still be there in the next one.
    ASSERT_EQ(Value(std::string(kUDWebStateSQL)), "ok");
    // An INSERT returns no value, so a SELECT is appended to give Value() something to return; an
    // empty result means the setup did not run.
    ASSERT_NE(Value(c.setup + "; SELECT 'ok'"), "");
    const int64_t group = c.trace == "trace-ud-org" ? 8 : 5;
    nlohmann::json got = Call("apiHandler.UndeployQTXGroup",
                              Envelope("s-carol", "POST", group, std::nullopt, {}, c.trace), kUDLongWait);
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    EXPECT_EQ(Web(), kUDWebDeployed);
    EXPECT_TRUE(Orders().empty());
    ExpectFailureAudit(c.trace);
  }
  // Checked once after the loop: the watch has been open since SetUp, so a trigger from either
  // case would be seen here.
  EXPECT_TRUE(TriggersOn(*triggers_, Duration{Duration::kSecond}).empty());
}

TEST_F(QTXUndeployTest, AFailedDeleteRollsEveryChangeBack) {
  // The fragment names the table deploys followed by WHERE, so it does not match deletes from
  // deploy_files or deploy_states. The text the hook returns is expected at the end of the
  // message.
  const std::string fragment = "DELETE FROM deploys WHERE qtx_group_id";
  nlohmann::json got = CallFailingTx("apiHandler.UndeployQTXGroup",
                                     Envelope("s-carol", "POST", 5, std::nullopt, {}, "trace-ud-fail"), fragment);
  EXPECT_EQ(ReplyCode(got), 500) << got.dump();
  EXPECT_EQ(Msg(got), "db error while deleting deploy for QG web(5), statement refused for the test");
  // The complete deployed string means that changes made before the failing statement were rolled
  // back together with it.
  EXPECT_EQ(Web(), kUDWebDeployed);
  EXPECT_TRUE(Orders().empty());
  ExpectFailureAudit("trace-ud-fail");
}

// The fragment matches the ordering of the agent query, so reading the list fails while the
// deletes go through. Telling the agents is a follow-up: its failure is logged, and the reply
// still reports success.
TEST_F(QTXUndeployTest, AnUnreadableAgentListDoesNotFailTheUndeploy) {
  LogCapture logs;
  nlohmann::json got = CallFailingTx("apiHandler.UndeployQTXGroup",
                                     Envelope("s-carol", "POST", 5, std::nullopt, {}, "trace-ud-noagents"),
                                     "agents.id asc");
  EXPECT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  // The deployment is gone even though no agent could be told, so a failed broadcast does not undo
  // the database changes.
  EXPECT_EQ(Web(), kUDWebUndeployed);
  EXPECT_TRUE(Orders().empty());
  EXPECT_TRUE(logs.WaitFor("trace-ud-noagents failed to get agents for undeploy broadcast: "));
}

// Follows the lock through three undeploys of a tracking group: refused while another session
// holds it, released after a failed transaction, and released after a success.
TEST_F(QTXUndeployTest, TheDeployLockGuardsATrackingGroup) {
  ASSERT_EQ(Value("UPDATE qtx_groups SET track_latest = true WHERE id = 5; SELECT 'ok'"), "ok");
  {
    testing::SQLSession holder(Conninfo());  // holds the deploy lock
    // An advisory lock taken this way belongs to the session, so it needs a connection of its own.
    // The server's session could take a lock that it already held itself.
    ASSERT_TRUE(holder.Run("SELECT pg_advisory_lock(1103800)"));
    // The reply is an immediate refusal with code 400 that asks for another try; the holder does
    // not let go until after the checks, so a handler that waited for the lock would never get
    // this far.
    nlohmann::json got = Call("apiHandler.UndeployQTXGroup",
                              Envelope("s-carol", "POST", 5, std::nullopt, {}, "trace-ud-locked"), kUDLongWait);
    EXPECT_EQ(ReplyCode(got), 400) << got.dump();
    EXPECT_EQ(Msg(got),
              "QG web(5) is already in process of auto deploy verification, remove track latest before undeploying or "
              "try again.");
    EXPECT_EQ(Web(), kUDWebDeployed);
    EXPECT_TRUE(Orders().empty());
    ExpectFailureAudit("trace-ud-locked");
    ASSERT_TRUE(holder.Run("SELECT pg_advisory_unlock(1103800)"));
  }
  // Makes sure the holder's lock is gone from PostgreSQL's list, so that a lock seen after this
  // point comes from the server.
  ASSERT_EQ(WaitDeployLock("0"), "0");

  // A failure inside the transaction lets the lock go as well.
  nlohmann::json failed = CallFailingTx("apiHandler.UndeployQTXGroup",
                                        Envelope("s-carol", "POST", 5, std::nullopt, {}, "trace-ud-lock-fail"),
                                        "DELETE FROM router_states WHERE qtx_group_id");
  EXPECT_EQ(ReplyCode(failed), 500) << failed.dump();
  EXPECT_EQ(Msg(failed), "db error while deleting router states for QG web(5), statement refused for the test");
  EXPECT_EQ(Web(), kUDWebDeployed);
  // A rollback does not release a session-level advisory lock, so a count of 0 shows that the
  // failure path unlocks it too. A leaked lock would block later undeploys of tracking groups.
  EXPECT_EQ(WaitDeployLock("0"), "0");

  // Repeats the undeploy over the normal handle with the same group, which succeeds because
  // neither earlier attempt left the lock or a partial change behind.
  nlohmann::json got = Call("apiHandler.UndeployQTXGroup",
                            Envelope("s-carol", "POST", 5, std::nullopt, {}, "trace-ud-unlocked"), kUDLongWait);
  EXPECT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(Web(), kUDWebUndeployed);
  EXPECT_EQ(WaitDeployLock("0"), "0");
  // The lock is free for the next taker.
  testing::SQLSession next(Conninfo());
  // The try form returns false instead of waiting when another session holds the lock, so a
  // leftover lock cannot hang the test.
  EXPECT_TRUE(next.Run("SELECT 1 WHERE pg_try_advisory_lock(1103800)"));
  // The session next is still open and holds the lock, so the count is 1. This also proves that
  // the query can see the lock, which gives the zeros above their meaning.
  EXPECT_EQ(Value(std::string(kUDDeployLockSQL)), "1");
}

// The reload orders of one call, subject to payload.
std::vector<std::pair<std::string, nlohmann::json>> UDReloads(const std::vector<qnats::Msg>& orders) {
  // Keeps the order of arrival, which the callers compare without sorting.
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const qnats::Msg& m : orders) out.emplace_back(m.Subject, nlohmann::json::parse(m.Data, nullptr, false));
  return out;
}

// Checks who gets a reload order and that the order carries nothing beyond its few fields, for a
// request with no body and for one that lists agent 3.
TEST_F(QTXUndeployTest, ReloadOrdersTheGroupsAgents) {
  struct Case {
    std::string name;
    std::optional<std::string> body;
    std::vector<std::string> subjects;
  };
  const Case cases[] = {
      {"without body every agent with a state", std::nullopt,
       {"v1.agent.0-edge-a.qtx.reload", "v1.agent.0-edge-b.qtx.reload"}},
      {"the listed agent only", R"([{"id":3}])", {"v1.agent.0-edge-a.qtx.reload"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives trace-rl-1 to the first case and trace-rl-2 to the second, and the audit
    // checks after the loop rely on that order.
    const std::string trace = fmt::format("trace-rl-{}", ++n);
    TriggeredReply got =
        CallWatching(*triggers_, "apiHandler.ReloadQTXGroup", Envelope("s-carol", "POST", 5, c.body, {}, trace),
                     kUDLongWait);
    ASSERT_EQ(ReplyCode(got.reply), 0) << got.raw;
    EXPECT_EQ(got.reply["RespData"], "");
    std::vector<std::string> subjects;
    for (const auto& [subject, order] : UDReloads(Orders())) {
      subjects.push_back(subject);
      EXPECT_EQ(order["TraceID"], trace);
      EXPECT_EQ(order["QTXGroupID"], 5);
      EXPECT_EQ(order["UID"], kUDServerUID);
      EXPECT_EQ(order["CompileTimeout"], 60000000000LL);
      // Nothing else: no file, no domain, no mark.
      nlohmann::json rest = order;
      // Removes the fields already checked, so that the loop further down looks at whatever is
      // left. A field added to the order with a real value then fails the test without being named
      // here.
      for (const char* k : {"TraceID", "QTXGroupID", "UID", "CompileTimeout"}) rest.erase(k);
      for (const char* k : {"Includes", "Domains"}) {
        EXPECT_TRUE(rest.contains(k) && rest[k].is_null()) << k;
        rest.erase(k);
      }
      // The defaults -1 and "-" differ from the expected values, so a missing field fails instead
      // of passing as empty.
      EXPECT_EQ(rest["MainQTX"].value("fileId", -1), 0);
      EXPECT_EQ(rest["MainQTX"].value("source", "-"), "");
      rest.erase("MainQTX");
      for (auto& [k, v] : rest.items())
        EXPECT_TRUE(v == 0 || v == false || v == "") << k << " " << v.dump();
    }
    EXPECT_EQ(subjects, c.subjects);
    // A reload leaves the deployment rows as they were and sends no trigger, in contrast to an
    // undeploy.
    EXPECT_EQ(Web(), kUDWebDeployed);
    EXPECT_TRUE(got.before.empty());
  }
  EXPECT_EQ(AuditTexts("trace-rl-1"), std::vector<std::string>{"reload qtxgroup web(5) on agents: edge-a(3),edge-b(4)"});
  EXPECT_EQ(AuditTexts("trace-rl-2"), std::vector<std::string>{"reload qtxgroup web(5) on agents: edge-a(3)"});
  EXPECT_TRUE(TriggersOn(*triggers_, Duration{Duration::kSecond}).empty());
}

// Group 6 has seven agents. The audit names the first five by id and counts the rest, 7 - 5 = 2,
// while all seven still get their order.
TEST_F(QTXUndeployTest, ReloadNamesFiveAgentsInItsAudit) {
  nlohmann::json got = Call("apiHandler.ReloadQTXGroup",
                            Envelope("s-carol", "POST", 6, std::nullopt, {}, "trace-rl-fleet"), kUDLongWait);
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(Orders().size(), 7u);
  EXPECT_EQ(AuditTexts("trace-rl-fleet"),
            std::vector<std::string>{"reload qtxgroup fleet(6) on agents: "
                                     "fleet-1(11),fleet-2(12),fleet-3(13),fleet-4(14),fleet-5(15)... and 2 more "
                                     "agent(s)"});
}

TEST_F(QTXUndeployTest, ReloadRefusalsSendNoOrder) {
  struct Case {
    std::string name;
    int64_t group;
    std::optional<std::string> body;
    int code;
    std::string msg;
  };
  // In the first case agent 3 could be reloaded, but agent 9 has no state row and the whole
  // request is refused. In the second, group 7 would also fail for not being deployed, so the
  // message about agent 9 shows which check runs first.
  const Case cases[] = {
      {"an agent without a state row", 5, R"([{"id":3},{"id":9}])", 400,
       "Agent with ID: 9 is currently not deployed for QTXGroup: web(5)"},
      {"the state check comes first", 7, R"([{"id":9}])", 400,
       "Agent with ID: 9 is currently not deployed for QTXGroup: idle(7)"},
      {"a body that is no list", 5, R"({"id":3})", 400, "unmarshal of req.body failed"},
      {"a group not deployed", 7, std::nullopt, 400, "qtxgroup idle(7) needs to be deployed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-rl-no-{}", ++n);
    nlohmann::json got =
        Call("apiHandler.ReloadQTXGroup", Envelope("s-carol", "POST", c.group, c.body, {}, trace), kUDLongWait);
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    if (!c.msg.empty()) EXPECT_EQ(Msg(got), c.msg);
    // Applies to agent 3 of the first case too: the list is checked in full before an order goes
    // out.
    EXPECT_TRUE(Orders().empty());
    ExpectFailureAudit(trace);
  }
}

// Agent edge-a compiles whatever it is asked to.
class udCompilingAgent {
 public:
  bool Start() {
    return fake_.Start("agent", {"0-edge-a"}, [this](const std::string&, const qnats::Msg& m) {
      // Answers requests whose subject ends in ".validate", which is nine characters long. The
      // length test has to come before substr, because size() - 9 would wrap around on a shorter
      // subject and substr would throw.
      if (m.Reply.empty() || m.Subject.size() < 9 || m.Subject.substr(m.Subject.size() - 9) != ".validate") return;
      (void)fake_.Bus().Publish(m.Reply, R"({"errorMsg":""})");
    });
  }

 private:
  fakeComponents fake_;
};

// The files of group 5 as "file:version:main", by file.
std::string UDWebFiles() {
  // Returns the query, not its result, so callers wrap it in Value(). The seeded files read as
  // "70:2:true,71:1:false": file 70 at version 2 as the main file, then file 71 at version 1.
  return "SELECT string_agg(file_id || ':' || file_version || ':' || is_main, ',' ORDER BY file_id) FROM "
         "qtxgroup_files WHERE qtx_group_id = 5";
}

// Each refusal must leave both the deployment rows and the group's own file list unchanged, and
// must be audited as a failure.
TEST_F(QTXUndeployTest, RollbackRefusals) {
  struct Case {
    std::string name, uid, setup;
    int64_t group;
    std::optional<std::string> body;
    int code;
    std::string msg;
  };
  // Group 9 has log 503 alone, so there is no earlier one. Entry 77 does not exist, yet the
  // tracking case reports the tracking, which shows that check runs first. Entry 601 belongs to
  // globex. Entry 502 holds file 70 at version 2 and file 71 at version 1, just what is deployed
  // now.
  const Case cases[] = {
      {"no previous entry", "s-carol", "SELECT 1", 9, std::nullopt, 500,
       "failed to find previous deploy log for qg(9), no rows in result set"},
      {"a tracking group, before any entry is read", "s-root",
       "UPDATE qtx_groups SET track_latest = true WHERE id = 5", 5, R"({"id":77})", 400,
       "qg(5) is tracking latest changes, cannot rollback"},
      {"a rolling upgrade", "s-carol", "INSERT INTO rolling_upgrades (qtx_group_id, git_sha) VALUES (5, '')", 5,
       std::nullopt, 400, "cannot rollback QTXGroup while a rolling upgrade is in progress"},
      {"an unknown entry for the administrator", "s-root", "SELECT 1", 5, R"({"id":77})", 400,
       "failed to find deploy log for qg(5) with ID 77, no rows in result set"},
      {"another organisation's entry", "s-carol", "SELECT 1", 5, R"({"id":601})", 403, ""},
      {"the files deployed now", "s-carol", "SELECT 1", 5, R"({"id":502})", 400,
       "QTXGroup already deployed with specified files."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the tracking flag or the rolling upgrade that an earlier case set up; either would
    // change the answer of the cases after it.
    ASSERT_EQ(Value(std::string(kUDWebStateSQL)), "ok");
    ASSERT_NE(Value(c.setup + "; SELECT 'ok'"), "");
    const std::string trace = fmt::format("trace-rb-no-{}", ++n);
    nlohmann::json got =
        Call("apiHandler.RollbackQTXGroup", Envelope(c.uid, "POST", c.group, c.body, {}, trace), kUDLongWait);
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    // An empty expected message means that just the code is checked, as for the other
    // organisation's entry.
    if (!c.msg.empty()) EXPECT_EQ(Msg(got), c.msg);
    EXPECT_EQ(Web(), kUDWebDeployed);
    EXPECT_EQ(Value(UDWebFiles()), "70:2:true,71:1:false");
    ExpectFailureAudit(trace);
  }
}

TEST_F(QTXUndeployTest, RollbackDeploysAnEarlierEntry) {
  // Lives for the whole test, because a rollback deploys again and asks the agent to validate the
  // files before it can succeed.
  udCompilingAgent agent;
  ASSERT_TRUE(agent.Start());
  struct Case {
    std::string name;
    std::optional<std::string> body;
    std::string files;
  };
  // With no body the rollback goes back from log 502 to 501, which holds file 70 at version 1
  // alone. Log 504 belongs to group 6, but the same organisation owns it, so its files can be
  // deployed to group 5.
  const Case cases[] = {
      {"the previous entry, while a deploy's window is open", std::nullopt, "70:1:true"},
      {"an entry of another group of the organisation", R"({"id":504})", "70:1:true,71:1:false"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Value(std::string(kUDWebStateSQL)), "ok");
    // The seeded deploy expired 50 minutes ago. Moving its end an hour ahead shows that an open
    // window does not stop a rollback.
    ASSERT_EQ(Value("UPDATE deploys SET expire_at = NOW() + interval '1 hour' WHERE qtx_group_id = 5; SELECT 'ok'"),
              "ok");
    const std::string trace = fmt::format("trace-rb-{}", ++n);
    nlohmann::json got =
        Call("apiHandler.RollbackQTXGroup", Envelope("s-carol", "POST", 5, c.body, {}, trace), kUDLongWait);
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    const nlohmann::json& deploy = got["RespData"];
    EXPECT_EQ(deploy.value("qtxGroupID", 0), 5);
    EXPECT_EQ(deploy.value("status", 0), 2) << deploy.dump();
    ASSERT_TRUE(deploy["deployStates"].is_array()) << deploy.dump();
    // One state, for agent 3: it carries the group's tag, while agent 4 just had a state row from
    // before and is not part of the new deploy.
    ASSERT_EQ(deploy["deployStates"].size(), 1u);
    EXPECT_EQ(deploy["deployStates"][0].value("agentID", 0), 3);
    // The group's files are replaced by those of the entry, not merged: after the first case file
    // 71 is gone.
    EXPECT_EQ(Value(UDWebFiles()), c.files);
    // Searches the texts for the rollback's own row instead of comparing the list, so other rows
    // under the same trace do not matter.
    std::vector<std::string> audit = AuditTexts(trace);
    EXPECT_NE(std::find(audit.begin(), audit.end(), "rollback qtxgroup web(5) on agents edge-a(3)"), audit.end())
        << ::testing::PrintToString(audit);
  }
}

// The RoutingHealth lists of a validation's reply, by router id in order.
std::vector<int64_t> UDRouterIDs(const nlohmann::json& data) {
  // Keeps the order of the reply, so a caller that expects a fixed list has to sort it first. An
  // entry without a router id counts as 0.
  std::vector<int64_t> out;
  for (const nlohmann::json& h : data) out.push_back(h.value("routerId", 0));
  return out;
}

// Covers the checks made before a router is asked; the played routers must have received nothing
// by the end of the loop.
TEST_F(QTXUndeployTest, ValidationRefusals) {
  struct Case {
    std::string name, uid;
    int64_t group;
    std::string body;
    int code;
    std::string msg;
  };
  // The first case names a group that does not exist but is refused for the missing rule id, so
  // the body is checked before the group is read. Rule 41 belongs to globex, and carol is refused
  // with 403.
  const Case cases[] = {
      {"no rule id, before the group is read", "s-carol", 999, R"({"name":"acme-rule"})", 400,
       "A routingrule must be specified."},
      {"a group not deployed", "s-carol", 7, R"({"id":40,"name":"acme-rule"})", 400,
       "QTXGroup must be deployed to be validated with a routing rule."},
      {"an unknown group", "s-carol", 999, R"({"id":40})", 400, "failed to retrieve QTXGroup 999: no rows in result set"},
      {"an unknown rule for the administrator", "s-root", 5, R"({"id":4040})", 400,
       "failed to get routing rule from db, no rows in result set"},
      {"another organisation's rule", "s-carol", 5, R"({"id":41})", 403, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-vr-no-{}", ++n);
    nlohmann::json got = Call("apiHandler.QTXGroupValidateRouting",
                              Envelope(c.uid, "POST", c.group, c.body, {}, trace), kUDLongWait);
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    if (!c.msg.empty()) EXPECT_EQ(Msg(got), c.msg);
    ExpectFailureAudit(trace);
  }
  EXPECT_TRUE(routers_->Received().empty());
  // The audit of the request is written before the deployed check.
  std::vector<std::string> undeployed = AuditTexts("trace-vr-no-2");
  EXPECT_NE(std::find(undeployed.begin(), undeployed.end(), "validate routing rule acme-rule(40) for qtxgroup idle(7)"),
            undeployed.end());
}

// Checks which routers are asked, what they are sent, and how their answers are joined, with one
// silent router among them in both cases.
TEST_F(QTXUndeployTest, ValidationAsksTheRunningRouters) {
  LogCapture logs;
  struct Case {
    std::string name, uid;
    std::vector<std::string> asked;
  };
  // Carol's call leaves out rt-globex, which has globex's token. Neither case lists rt-stale,
  // whose heartbeat is too old, or rt-down, which is not running.
  const Case cases[] = {
      {"every router for the administrator", "s-root", {"0-rt-a", "0-rt-quiet", "41-rt-globex"}},
      {"the group owner's routers for its user", "s-carol", {"0-rt-a", "0-rt-quiet"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Received() gathers requests until it is cleared, so without this the second case would still
    // show rt-globex from the first.
    routers_->Clear();
    const std::string trace = fmt::format("trace-vr-{}", ++n);
    // The body's name and routes are not what the routers get.
    nlohmann::json got =
        Call("apiHandler.QTXGroupValidateRouting",
             Envelope(c.uid, "POST", 5, R"({"id":40,"name":"renamed","dns":true})", {}, trace), kUDLongWait);
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_TRUE(got["Count"].is_null());
    // Router 31 answers with two entries and the silent rt-quiet adds none. When all three routers
    // are asked, router 34 adds its two.
    std::vector<int64_t> want = {31, 31};
    if (c.asked.size() == 3) want = {31, 31, 34, 34};
    std::vector<int64_t> ids = UDRouterIDs(got["RespData"]);
    // Answers from different routers may come in either order, so the ids are compared sorted.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, want);

    std::vector<std::string> asked;
    for (const auto& [subject, data] : routers_->Received()) {
      // Cuts the router's key out of the subject: "v1.router.0-rt-a.router.validate" has 32
      // characters, and taking away the 10 in front and the 16 at the end leaves "0-rt-a".
      asked.push_back(subject.substr(std::string("v1.router.").size(),
                                     subject.size() - std::string("v1.router.").size() -
                                         std::string(".router.validate").size()));
      EXPECT_EQ(subject.substr(subject.size() - std::string(".router.validate").size()), ".router.validate");
      const nlohmann::json set = nlohmann::json::parse(data, nullptr, false);
      EXPECT_EQ(set["rule"].value("id", 0), 40);
      // The routers get the name stored in the database, although the body says "renamed". The
      // audit text checked below uses the body's name instead.
      EXPECT_EQ(set["rule"].value("name", ""), "acme-rule");
      EXPECT_EQ(set["qtxGroupID"], 0);
      ASSERT_TRUE(set["domains"].is_array());
      ASSERT_EQ(set["domains"].size(), 1u);
      EXPECT_EQ(set["domains"][0].value("fqdn", ""), "web.acme.test");
      // The agents sent for validation are those with a state row in group 5, in id order.
      std::vector<int64_t> agents;
      for (const nlohmann::json& a : set["validateAgents"]) agents.push_back(a.value("id", 0));
      EXPECT_EQ(agents, (std::vector<int64_t>{3, 4}));
      for (const char* k : {"routingPlugins", "routerIDs", "agents", "tagRoutes", "asnRoutes", "cidrRoutes",
                            "regExpRoutes", "GeolocationRoutes", "tags", "rejectRoutes"})
        EXPECT_TRUE(set.contains(k) && set[k].is_null()) << k;
    }
    std::sort(asked.begin(), asked.end());
    std::vector<std::string> wantAsked = c.asked;
    std::sort(wantAsked.begin(), wantAsked.end());
    EXPECT_EQ(asked, wantAsked);
    // Both cases ask rt-quiet, which never answers. Its timeout is logged, and the reply still
    // succeeds with what the other routers sent.
    EXPECT_TRUE(logs.WaitFor(trace + " failed to send NATS request"));
    EXPECT_EQ(AuditTexts(trace), std::vector<std::string>{"validate routing rule renamed(40) for qtxgroup web(5)"});
  }
  // A router's answer is passed on, never logged.
  EXPECT_EQ(logs.Count("web.acme.test"), 0u);
}

// Two empty situations that must still succeed: no running router to ask, and a group without
// agent states.
TEST_F(QTXUndeployTest, ValidationWithoutRoutersOrStates) {
  ASSERT_EQ(Value("UPDATE routers SET state = 3; SELECT 'ok'"), "ok");
  nlohmann::json none = Call("apiHandler.QTXGroupValidateRouting",
                             Envelope("s-root", "POST", 5, R"({"id":40})", {}, "trace-vr-none"), kUDLongWait);
  ASSERT_EQ(ReplyCode(none), 0) << none.dump();
  // With no router to ask, the reply holds an empty list and not null, so a caller can loop over
  // it.
  EXPECT_EQ(none["RespData"], nlohmann::json::array());
  EXPECT_TRUE(routers_->Received().empty());

  // Sets the routers back to running, except rt-down, as the second half needs one that can be
  // asked.
  ASSERT_EQ(Value(std::string(kUDWebStateSQL)), "ok");
  nlohmann::json bare = Call("apiHandler.QTXGroupValidateRouting",
                             Envelope("s-carol", "POST", 9, R"({"id":40})", {}, "trace-vr-bare"), kUDLongWait);
  ASSERT_EQ(ReplyCode(bare), 0) << bare.dump();
  const std::map<std::string, std::string> received = routers_->Received();
  // Looks up one router's request by its full subject, because others are asked as well and get
  // their own entries.
  const auto it = received.find("v1.router.0-rt-a.router.validate");
  ASSERT_NE(it, received.end());
  const nlohmann::json set = nlohmann::json::parse(it->second, nullptr, false);
  // Group 9 is deployed but has no state rows. The routers are still asked, with an empty list of
  // agents and not null.
  EXPECT_EQ(set["validateAgents"], nlohmann::json::array());
}

}  // namespace
}  // namespace tulmar::tulmar::testing
