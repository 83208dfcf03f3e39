// Agent intake and the per-agent sessions through the server's own dispatch
// rows, on the real PostgreSQL and a bus of this process's own. The test
// plays the agents: heartbeats, statistics and deployment reports as JSON,
// signed as agents sign them, on v1.agent.<key>.agent.*; it listens where
// the server answers agents and the gateways. Time moves on a fake clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "args/args.h"
#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "ds/canonical.h"
#include "ds/json.h"
#include "log/log.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "signed_fixture.h"
#include "tokens/base32.h"
#include "tokens/tokens.h"
#include "tulmar/agents/agent.h"
#include "tulmar/agents/handler.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using testing::LogCapture;

constexpr std::string_view kIntakeServerUID = "uid-7f3c-installation";

// Signs `rec` with the key of `signer` and names token `named` in the
// envelope (the same one for an honest agent).
template <class R>
std::string IntakeSigned(R rec, int64_t signer, int64_t named) {
  return *ds::Marshal(testing::FleetSigned(std::move(rec), signer, named));
}

ds::Heartbeat IntakeHB(ds::NodeState state, std::string version = "7.6.2", std::string uid = std::string(kIntakeServerUID)) {
  ds::Heartbeat hb;
  hb.State = state;
  hb.Version = std::move(version);
  hb.UID = std::move(uid);
  hb.Mbps = 120.5;
  hb.UptimeSeconds = 3600;
  return hb;
}

// Counts statements, and those reading the private tokens apart.
class IntakeSQLCounter final : public dbl::TraceLogger {
 public:
  void Log(const dbl::Context& ctx, dbl::TraceLevel level, std::string_view msg,
           const dbl::TraceData& data) override {
    if (!data.sql) return;
    ++statements;
    if (testing::TokenReadGate::IsKeyRead(*data.sql)) ++tokenReads;
    gate.Log(ctx, level, msg, data);
  }
  std::atomic<int> statements{0};
  std::atomic<int> tokenReads{0};
  testing::TokenReadGate gate;
};

// One server instance: its own handle, bus connection, store and handlers.
struct IntakeInstance {
  Tulmar t;
  dbm::MemoryDB store;
  IntakeSQLCounter sql;
  std::atomic<int> syncs{0};

  bool Start(const std::string& conninfo) {
    auto pool = std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(conninfo, 8, &sql));
    if (!testing::WireComponents(t, pool, testing::ConnectBus(), store)) return false;
    t.UID = std::string(kIntakeServerUID);
    t.pid = "4242";
    t.ah = std::make_shared<AgentHandler>(&t);
    t.ah->onSync = [this](Agent&) { syncs.fetch_add(1); };
    t.ah->Setup();
    t.rh = std::make_shared<RouterHandler>(&t);
    if (t.Subscribe()) return false;
    // The intake alone: the agents' deployment triggers reach no engine pass
    // here (its statements and token reads would count as the intake's).
    for (auto& s : t.subscriptions)
      if (s->Subject() == "v1.tulmar.deployment.change") s->Unsubscribe();
    return !t.nc->Flush();
  }
  void Stop() {
    sql.gate.Release();
    if (t.ah) t.ah->Setup();  // ends the sessions
    for (auto& s : t.subscriptions) s->Unsubscribe();
    t.ah.reset();
    if (t.nc) t.nc->Close();
    if (t.dbl) t.dbl->Close();
  }
};

class AgentIntakeTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
    helpers::SetClockForTesting(&clock_);
    // Token 12 belongs to acme (3), token 7 to globex (5); token 8 has lost
    // its ownership row.
    std::string seed =
        "TRUNCATE agents, private_tokens, ownerships, old_tokens, qg_states, quellor_stat, quellor_stat_descr "
        "RESTART IDENTITY;";
    for (int64_t id : {7, 8, 12})
      seed += fmt::format("INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES "
                          "({}, 'edge-{}', '{}', NOW(), NOW());",
                          id, id, testing::FleetTokenOf(id).text);
    seed += "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES "
            "('privatetoken', 12, 7, 3), ('privatetoken', 7, 9, 5);";
    SQL(seed);
    agent_ = testing::ConnectBus();
    ASSERT_TRUE(agent_);
    for (const char* s : {"v1.agent.*.agent.quit", "v1.agent.*.agent.setuid", "v1.agent.*.agent.hb",
                          "v1.tulmar.deployment.change", "v1.apigw.keys.update", "v1.apigw.invalidationbasic.update"}) {
      auto sub = agent_->SubscribeSync(s);
      ASSERT_TRUE(sub.ok());
      subs_[s] = *sub;
    }
    // The agents accept every configuration push.
    auto configure = agent_->Subscribe("v1.agent.*.agent.configure", [this](const qnats::Msg& m) {
      (void)agent_->Publish(m.Reply, R"({"ErrorMsg":"","Configs":[]})");
    });
    ASSERT_TRUE(configure.ok());
    ASSERT_FALSE(agent_->Flush());
    ASSERT_TRUE(a_.Start(Conninfo()));
  }
  void TearDown() override {
    a_.Stop();
    if (b_) b_->Stop();
    subs_.clear();
    if (agent_) agent_->Close();
    helpers::SetClockForTesting(nullptr);
    args::ResetForTesting();
  }

  std::string SQL(const std::string& text) {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << v.err().text();
    return v.ok() ? *v : "";
  }

  void Publish(const std::string& key, std::string_view task, const std::string& payload) {
    ASSERT_FALSE(agent_->Publish(fmt::format("v1.agent.{}.agent.{}", key, task), payload));
    ASSERT_FALSE(agent_->Flush());
  }
  void SendHB(const std::string& key, const ds::Heartbeat& hb, int64_t signer, int64_t named) {
    Publish(key, "hbupdate", IntakeSigned(hb, signer, named));
  }
  // Sends a heartbeat with a marker uptime and waits until the session has
  // stored it and finished the step.
  void Beat(const std::string& key, ds::Heartbeat hb, int64_t token, const std::string& name) {
    hb.UptimeSeconds = ++uptime_;
    SendHB(key, hb, token, token);
    WaitStep(key, name, token, uptime_);
  }
  void WaitStep(const std::string& key, const std::string& name, int64_t token, int64_t uptime, IntakeInstance* in = nullptr) {
    IntakeInstance& i = in ? *in : a_;
    for (int n = 0; n < 1000; ++n) {
      auto s = i.t.ah->Session(key);
      if (i.store.ReadAgentHB(name, token).UptimeSeconds == uptime && s && s->hbLock.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the tasks it posted
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "heartbeat " << uptime << " of " << key << " was not processed";
  }
  // Every message waiting on `subject`, within `wait`.
  std::vector<std::string> Drain(const std::string& subject, Duration wait = Duration{300 * Duration::kMillisecond}) {
    std::vector<std::string> out;
    for (;;) {
      auto m = subs_[subject]->NextMsg(wait);
      if (!m.ok()) return out;
      out.push_back(m->Data);
    }
  }
  // At least one message on `subject`: the first within 10 s, then those
  // that follow it.
  std::vector<std::string> Collect(const std::string& subject) {
    auto m = subs_[subject]->NextMsg(Duration{10 * Duration::kSecond});
    if (!m.ok()) return {};
    std::vector<std::string> out{m->Data};
    for (std::string& more : Drain(subject)) out.push_back(std::move(more));
    return out;
  }
  // Polls `done` for up to 30 s: a loaded machine may take seconds per step.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  void Advance(int64_t ns) { clock_.Advance(ns); }

  helpers::FakeClock clock_{helpers::Time::FromUnix(1772445600, 0)};  // 2026-03-02T10:00:00Z
  std::shared_ptr<qnats::NatsWrapper> agent_;
  std::map<std::string, std::shared_ptr<qnats::NatsSubHelper>> subs_;
  IntakeInstance a_;
  std::unique_ptr<IntakeInstance> b_;
  int64_t uptime_ = 0;
};

constexpr std::string_view kIntakeDeployChange = "v1.tulmar.deployment.change";

// A heartbeat of an incompatible version gets the quit text once it
// verified (a system-token one at once, unread) and leaves no session or
// row; one that cannot verify gets nothing.
TEST_F(AgentIntakeTest, IncompatibleVersionGetsTheQuitTextAndNothingElse) {
  const struct Case {
    std::string key;
    int64_t signer, named;
    bool quit;
  } cases[] = {
      {"12-web1", 12, 12, true},
      {"0-web1", 0, 0, true},
      {"99-web1", 12, 99, false},  // no such token
      {"12-web1", 7, 12, false},   // another token's key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} signed by {} naming {}", c.key, c.signer, c.named));
    const int before = a_.sql.statements.load();
    SendHB(c.key, IntakeHB(ds::NodeState::Running, "0.1"), c.signer, c.named);
    if (c.quit) {
      auto quit = Collect("v1.agent.*.agent.quit");
      ASSERT_EQ(quit.size(), 1u);
      EXPECT_EQ(quit[0], "Agent version 0.1 is not compatible with 7.6.0");
    } else {
      EXPECT_TRUE(Drain("v1.agent.*.agent.quit", Duration{Duration::kSecond}).empty());
    }
    EXPECT_EQ(a_.t.ah->Sessions(), 0u);
    if (c.named == 0) {
      EXPECT_EQ(a_.sql.statements.load(), before);
    }
    EXPECT_EQ(SQL("SELECT count(*) FROM agents"), "0");
  }
}

// A forged heartbeat of an old version on a live private-token key (a
// signature of another token, one naming no token, none at all) neither
// quits nor changes that agent: it goes on as before.
TEST_F(AgentIntakeTest, ForgedOldVersionHeartbeatLeavesALiveAgentRunning) {
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  auto live = a_.t.ah->Session("12-web1");
  ASSERT_TRUE(live);
  Drain("v1.agent.*.agent.hb");
  const std::string row = SQL("SELECT state || ':' || agent_version FROM agents WHERE name = 'web1'");
  const struct Case {
    const char* name;
    int64_t signer, named;
    bool blank;
  } cases[] = {
      {"another token's signature", 7, 12, false},
      {"a signature naming no token", 0, 0, false},
      {"no signature", 12, 12, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ds::Heartbeat forged = testing::FleetSigned(IntakeHB(ds::NodeState::Running, "0.0.1"), c.signer, c.named);
    if (c.blank) forged.Signature.clear();
    Publish("12-web1", "hbupdate", *ds::Marshal(forged));
    EXPECT_TRUE(Drain("v1.agent.*.agent.quit", Duration{Duration::kSecond}).empty());
    EXPECT_EQ(a_.t.ah->Session("12-web1"), live);
    EXPECT_EQ(SQL("SELECT state || ':' || agent_version FROM agents WHERE name = 'web1'"), row);
    Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  }
  // The agent's own old version still gets the quit text.
  SendHB("12-web1", IntakeHB(ds::NodeState::Running, "0.0.1"), 12, 12);
  auto quit = Collect("v1.agent.*.agent.quit");
  ASSERT_EQ(quit.size(), 1u);
  EXPECT_EQ(quit[0], "Agent version 0.0.1 is not compatible with 7.6.0");
}

TEST_F(AgentIntakeTest, FirstHeartbeatCreatesTheRowAndTriggersThenSteadyStateIsQuiet) {
  ds::Heartbeat first = IntakeHB(ds::NodeState::Running, "7.6.2", "");
  first.UptimeSeconds = ++uptime_;
  SendHB("12-web1", first, 12, 12);
  WaitStep("12-web1", "web1", 12, uptime_);

  EXPECT_EQ(SQL("SELECT name || ':' || private_token_id || ':' || state || ':' || agent_version FROM agents"),
            "web1:12:1:7.6.2");
  EXPECT_EQ(SQL("SELECT count(*) FROM agents"), "1");
  EXPECT_EQ(SQL("SELECT org_id FROM ownerships WHERE resource_type = 'agent'"), "3");
  auto triggers = Collect(std::string(kIntakeDeployChange));
  ASSERT_EQ(triggers.size(), 1u);
  auto req = ds::Unmarshal<ds::Request>(triggers[0]);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->TraceID, "tulmar:4242");
  EXPECT_EQ(static_cast<int>(req->Trigger), 18);
  EXPECT_EQ(Drain("v1.agent.*.agent.setuid"), std::vector<std::string>{std::string(kIntakeServerUID)});
  EXPECT_EQ(Drain("v1.agent.*.agent.hb"), std::vector<std::string>{"null"});
  EXPECT_EQ(Collect("v1.apigw.keys.update").size(), 1u);
  EXPECT_EQ(Collect("v1.apigw.invalidationbasic.update").size(), 1u);

  auto s = a_.t.ah->Session("12-web1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "web1");
  EXPECT_EQ(s->ownerOrgID, 3);
  EXPECT_GT(s->agentID.load(), 0);
  Eventually([&] { return a_.syncs.load() > 0; });
  ASSERT_EQ(a_.syncs.load(), 1);
  ASSERT_TRUE(Eventually([&] { return s->queued.load() == 0; })) << "the synchronisation run did not end";
  {
    // The configuration push would leave this.
    std::lock_guard lock(s->sync.mu);
    s->lastConfigSHA = "cfg-a1";
  }
  const int before = a_.sql.statements.load();
  ds::Heartbeat steady = IntakeHB(ds::NodeState::Running);
  steady.ConfigSHA = "cfg-a1";
  Beat("12-web1", steady, 12, "web1");
  Beat("12-web1", steady, 12, "web1");
  EXPECT_EQ(a_.sql.statements.load(), before);
  EXPECT_TRUE(Drain(std::string(kIntakeDeployChange)).empty());
  EXPECT_EQ(a_.syncs.load(), 1);
  EXPECT_EQ(s->queued.load(), 0u);
}

TEST_F(AgentIntakeTest, SimultaneousFirstMessagesMakeOneSessionAndOneRowAcrossInstances) {
  b_ = std::make_unique<IntakeInstance>();
  ASSERT_TRUE(b_->Start(Conninfo()));
  ds::QuellorStatDescr stats;
  ds::QTXDeploy deployed;
  deployed.TraceID = "trace-d1";
  ds::Heartbeat hb = IntakeHB(ds::NodeState::Running);
  hb.UptimeSeconds = 77;
  ASSERT_FALSE(agent_->Publish("v1.agent.12-web2.agent.hbupdate", IntakeSigned(hb, 12, 12)));
  ASSERT_FALSE(agent_->Publish("v1.agent.12-web2.agent.statsupdate", IntakeSigned(stats, 12, 12)));
  ASSERT_FALSE(agent_->Publish("v1.agent.12-web2.agent.deployed", IntakeSigned(deployed, 12, 12)));
  ASSERT_FALSE(agent_->Flush());
  WaitStep("12-web2", "web2", 12, 77);
  WaitStep("12-web2", "web2", 12, 77, b_.get());
  EXPECT_EQ(a_.t.ah->Sessions(), 1u);
  EXPECT_EQ(b_->t.ah->Sessions(), 1u);
  EXPECT_EQ(SQL("SELECT count(*) FROM agents WHERE name = 'web2'"), "1");
  // One token read per instance, however many messages came at once.
  EXPECT_EQ(a_.sql.tokenReads.load(), 1);
  EXPECT_EQ(b_->sql.tokenReads.load(), 1);
}

// While a new agent's session waits on its token read, that key's other
// messages park instead of holding pool threads: the agents already known
// are served meanwhile. Once the read ends the session is made once and
// its parked messages run.
TEST_F(AgentIntakeTest, MessagesOfASessionBeingMadeHoldNoPoolThread) {
  const ds::Heartbeat hb = IntakeHB(ds::NodeState::Running);
  for (const char* name : {"web1", "web2"}) Beat(fmt::format("12-{}", name), hb, 12, name);
  a_.sql.gate.Arm();
  struct OnExit {
    IntakeInstance& i;
    ~OnExit() { i.sql.gate.Release(); }
  } released{a_};
  // More of the new key's messages than the pool has threads; its token
  // is one not read yet (a token read within a minute serves again).
  constexpr int kBurst = 40;
  for (int k = 0; k < kBurst; ++k) {
    ds::Heartbeat burst = hb;
    burst.UptimeSeconds = 5'000 + k;
    ASSERT_FALSE(agent_->Publish("v1.agent.7-held.agent.hbupdate", IntakeSigned(burst, 7, 7)));
    ASSERT_FALSE(agent_->Publish("v1.agent.7-held.agent.statsupdate", IntakeSigned(ds::QuellorStatDescr{}, 7, 7)));
  }
  ASSERT_FALSE(agent_->Flush());
  ASSERT_TRUE(a_.sql.gate.WaitHeld());
  for (const char* name : {"web1", "web2"}) Beat(fmt::format("12-{}", name), hb, 12, name);
  EXPECT_EQ(a_.t.ah->Session("7-held"), nullptr);

  a_.sql.gate.Release();
  EXPECT_TRUE(Eventually([&] { return a_.store.ReadAgentHB("held", 7).UptimeSeconds >= 5'000; }))
      << "the parked heartbeats did not run";
  EXPECT_EQ(a_.t.ah->Sessions(), 3u);
  EXPECT_EQ(SQL("SELECT count(*) FROM agents WHERE name = 'held'"), "1");
  // One making of each session, one key read of each token.
  EXPECT_EQ(a_.sql.tokenReads.load(), 2);
  // The burst beyond what a slot keeps gave way.
  EXPECT_GT(a_.t.ah->drops.parkedDropped.load(), 0u);
  EXPECT_EQ(a_.t.ah->drops.handOff.load(), 0u);
}

TEST_F(AgentIntakeTest, SignatureTokenAndKeyDecideTheSession) {
  LogCapture logs;
  // The token-0 agent: no key, organisation 0, taken unverified.
  Beat("0-web1", IntakeHB(ds::NodeState::Running), 0, "web1");
  auto zero = a_.t.ah->Session("0-web1");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->tokenID, 0);
  EXPECT_TRUE(zero->privKey.empty());
  EXPECT_EQ(zero->ownerOrgID, 0);

  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  auto twelve = a_.t.ah->Session("12-web1");
  ASSERT_TRUE(twelve);
  EXPECT_EQ(twelve->name, "web1");
  EXPECT_EQ(twelve->privKey.size(), 64u);

  // Signed with token 7's key, naming 12: refused, the session stays.
  SendHB("12-web1", IntakeHB(ds::NodeState::Failing), 7, 12);
  EXPECT_TRUE(logs.WaitFor(R"(failed to get agent for hb signature validation \(valid: false\), )"));
  EXPECT_EQ(a_.t.ah->Session("12-web1"), twelve);

  // A signature of another token than the key names: no session, no SQL,
  // whether or not one runs under the key (once the synchronisation runs of
  // the two sessions are over).
  ASSERT_TRUE(Eventually([&] { return zero->queued.load() == 0 && twelve->queued.load() == 0; }));
  // The gateways' data is held off meanwhile: a broadcast of the state
  // changes above would read it.
  ASSERT_TRUE(Eventually([&] {
    uint32_t free = 0;
    return a_.t.basicInvalidationLock.compare_exchange_strong(free, 1);
  }));
  // A key snapshot of those changes still reading ends with its publish.
  Drain("v1.apigw.keys.update", Duration{2 * Duration::kSecond});
  struct Case {
    std::string key;
    int64_t signer;
  };
  for (const Case& c : {Case{"12-web1", 7}, Case{"12-web1", 0}, Case{"12-web3", 7}, Case{"12-web3", 0},
                        Case{"web3", 12}}) {
    const int before = a_.sql.statements.load();
    const size_t sessions = a_.t.ah->Sessions();
    const std::string want = fmt::format("token {} of the signature does not match the agent key {}", c.signer, c.key);
    const size_t seen = logs.Count(want);
    SendHB(c.key, IntakeHB(ds::NodeState::Running), c.signer, c.signer);
    Eventually([&] { return logs.Count(want) != seen; });
    EXPECT_EQ(logs.Count(want), seen + 1) << c.key << " " << c.signer;
    EXPECT_EQ(a_.t.ah->Sessions(), sessions) << c.key;
    EXPECT_EQ(a_.sql.statements.load(), before) << c.key;
  }
  a_.t.basicInvalidationLock.store(0);
  EXPECT_EQ(a_.store.ReadAgentHB("web1", 12).State, ds::NodeState::Running);
}

TEST_F(AgentIntakeTest, BadMessagesAreDroppedWithoutASession) {
  LogCapture logs;
  struct Case {
    std::string key;
    std::string payload;
    std::string warning;
  };
  ds::Heartbeat hb = IntakeHB(ds::NodeState::Running);
  ds::Heartbeat garbled = hb;
  garbled.Signature = "not*base32";
  const Case cases[] = {
      {"12-web4", *ds::Marshal(garbled), "failed to get agent for hb failed to decode message signature, "},
      {"99-web4", IntakeSigned(hb, 12, 99), "failed to get agent for hb could not get token 99 from DB (wrong token?), "},
      {"8-web4", IntakeSigned(hb, 8, 8),
       "failed to get agent for hb could not get owner for token 8 from DB (wrong token?), "},
      {"12-web4", IntakeSigned(hb, 7, 12), "failed to get agent for hb signature validation (valid: false), "},
  };
  for (const Case& c : cases) {
    const size_t seen = logs.Count(c.warning);
    Publish(c.key, "hbupdate", c.payload);
    for (int i = 0; i < 500 && logs.Count(c.warning) == seen; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(logs.Count(c.warning), seen + 1) << c.warning << "\n" << logs.Text();
  }
  for (const char* task : {"hbupdate", "statsupdate", "deployed", "undeployed"}) Publish("12-web4", task, "null");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(a_.t.ah->Sessions(), 0u);
  EXPECT_EQ(SQL("SELECT count(*) FROM agents"), "0");
  for (int64_t id : {7, 8, 12}) EXPECT_EQ(logs.Text().find(testing::FleetTokenOf(id).text), std::string::npos);
  EXPECT_EQ(logs.Text().find(garbled.Signature), std::string::npos);
}

TEST_F(AgentIntakeTest, ForeignUIDIsAnsweredAndDroppedEmptyOneProcessedLockedUnchecked) {
  struct Case {
    std::string name;
    ds::NodeState state;
    std::string uid;
    bool stored;
    size_t setuid;
  };
  const Case cases[] = {
      {"web5", ds::NodeState::Running, "uid-of-another-install", false, 1},
      {"web6", ds::NodeState::Running, "", true, 1},
      {"web7", ds::NodeState::Locked, "uid-of-another-install", true, 0},
  };
  for (const Case& c : cases) {
    const std::string key = "12-" + c.name;
    ds::Heartbeat hb = IntakeHB(c.state, "7.6.2", c.uid);
    hb.UptimeSeconds = ++uptime_;
    SendHB(key, hb, 12, 12);
    if (c.stored) WaitStep(key, c.name, 12, uptime_);
    const size_t setuid = (c.setuid > 0 ? Collect("v1.agent.*.agent.setuid") : Drain("v1.agent.*.agent.setuid")).size();
    EXPECT_EQ(setuid, c.setuid) << c.name;
    EXPECT_EQ(a_.store.ReadAgentHB(c.name, 12).UptimeSeconds, c.stored ? uptime_ : 0) << c.name;
    EXPECT_EQ(SQL(fmt::format("SELECT count(*) FROM agents WHERE name = '{}'", c.name)), c.stored ? "1" : "0");
  }
}

TEST_F(AgentIntakeTest, FailingMarksGroupStatesAndAddsTheEvent) {
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  const std::string id = SQL("SELECT id FROM agents WHERE name = 'web1'");
  SQL(fmt::format("INSERT INTO qg_states (qtx_group_id, agent_id, deployed) VALUES (40, {0}, true), (41, {0}, true)", id));
  Drain(std::string(kIntakeDeployChange));
  Beat("12-web1", IntakeHB(ds::NodeState::Failing), 12, "web1");
  EXPECT_EQ(SQL("SELECT string_agg(deployed::text || ':' || error, ',' ORDER BY qtx_group_id) FROM qg_states"),
            "false:Agent Failing,false:Agent Failing");
  EXPECT_EQ(SQL("SELECT state FROM agents"), "2");
  EXPECT_EQ(a_.store.GetAllEvents()["agent"].size(), 1u);
  EXPECT_EQ(Drain(std::string(kIntakeDeployChange)).size(), 1u);
}

TEST_F(AgentIntakeTest, FingerprintsTriggerCleanUpAndStatusRequests) {
  LogCapture logs;
  ds::Heartbeat hb = IntakeHB(ds::NodeState::Running);
  hb.SHA = "sha-a";
  Beat("12-web1", hb, 12, "web1");
  auto s = a_.t.ah->Session("12-web1");
  ASSERT_TRUE(s);
  // The first run sets the expected fingerprint from the (no) group states.
  ASSERT_TRUE(Eventually([&] { return a_.syncs.load() >= 1 && s->queued.load() == 0; }));
  EXPECT_EQ(Drain("v1.agent.*.agent.hb").size(), 1u);
  Drain(std::string(kIntakeDeployChange));

  // The deployment fingerprint moves without a state change: one trigger;
  // one without a fingerprint: none.
  hb.SHA = "sha-b";
  Beat("12-web1", hb, 12, "web1");
  EXPECT_EQ(Drain(std::string(kIntakeDeployChange)).size(), 1u);
  ds::Heartbeat bare = IntakeHB(ds::NodeState::Running);
  Beat("12-web1", bare, 12, "web1");
  EXPECT_TRUE(Drain(std::string(kIntakeDeployChange)).empty());
  EXPECT_EQ(s->lastSHA, "sha-b");

  // Expected sha-x: the mismatch counts from the heartbeat without a
  // fingerprint and acts after 30 s, then again 30 s later.
  std::atomic<int> cleanUps{0}, resyncs{0};
  a_.t.ah->onSync = [&](Agent& a) {
    std::lock_guard lock(a.sync.mu);
    if (a.sync.needCleanStaleQGs) ++cleanUps;
    if (a.sync.needResyncLostQGs) ++resyncs;
  };
  s->SetExpectedSHA("sha-x");
  Beat("12-web1", hb, 12, "web1");
  Advance(20 * Duration::kSecond);
  Beat("12-web1", hb, 12, "web1");
  EXPECT_EQ(cleanUps.load(), 0);
  // A run still busy with an earlier push would leave the new flags for the
  // next heartbeat: let it end first.
  ASSERT_TRUE(Eventually([&] { return s->queued.load() == 0; }));
  Advance(15 * Duration::kSecond);
  Beat("12-web1", bare, 12, "web1");
  Eventually([&] { return cleanUps.load() > 0; });
  EXPECT_EQ(cleanUps.load(), 1);
  EXPECT_EQ(resyncs.load(), 1);
  Advance(10 * Duration::kSecond);
  Beat("12-web1", hb, 12, "web1");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cleanUps.load(), 1) << "re-armed for 30 s";
  hb.SHA = "sha-x";
  Beat("12-web1", hb, 12, "web1");
  EXPECT_TRUE(logs.WaitFor(R"(SHA converged \(sha=sha-x\))"));
  {
    std::lock_guard lock(s->expectedSHAMu);
    EXPECT_FALSE(s->shaMismatchSince.has_value());
  }

  // The status request: once per 30 s until a heartbeat carries the status.
  EXPECT_EQ(Drain("v1.agent.*.agent.hb").size(), 1u) << "the clock moved 45 s since the first";
  Beat("12-web1", hb, 12, "web1");
  EXPECT_TRUE(Drain("v1.agent.*.agent.hb").empty());
  Advance(31 * Duration::kSecond);
  ds::Heartbeat full = hb;
  full.QuellorState = "running";
  Beat("12-web1", full, 12, "web1");
  Advance(31 * Duration::kSecond);
  Beat("12-web1", hb, 12, "web1");
  EXPECT_TRUE(Drain("v1.agent.*.agent.hb").empty());
}

TEST_F(AgentIntakeTest, DeletedTokenEndsTheSessionAndSilenceRemovesIt) {
  LogCapture logs;
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  SQL("DELETE FROM private_tokens WHERE id = 12");
  Advance(50 * Duration::kSecond);
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  ASSERT_TRUE(a_.t.ah->Session("12-web1")) << "checked again only after 60 s";
  Advance(15 * Duration::kSecond);
  SendHB("12-web1", IntakeHB(ds::NodeState::Running), 12, 12);
  EXPECT_TRUE(logs.WaitFor("agent uses non-existing token, stop handling agent 12-web1 could not get token 12"));
  Eventually([&] { return !a_.t.ah->Session("12-web1"); });
  EXPECT_FALSE(a_.t.ah->Session("12-web1"));

  Beat("0-web2", IntakeHB(ds::NodeState::Running), 0, "web2");
  Advance(19 * Duration::kMinute);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(a_.t.ah->Session("0-web2"));
  Advance(2 * Duration::kMinute);
  EXPECT_TRUE(logs.WaitFor(R"(Agent web2\(PT: 0\) Auto-removing agent, no messages for 20m0s)"));
  Eventually([&] { return !a_.t.ah->Session("0-web2"); });
  EXPECT_FALSE(a_.t.ah->Session("0-web2"));
  EXPECT_EQ(SQL("SELECT count(*) FROM agents WHERE name = 'web2'"), "1");
  EXPECT_TRUE(a_.store.ReadAgentHB("web2", 0).Last.has_value());
}

TEST_F(AgentIntakeTest, MaintenanceWritesStopRoutingOnceAndDebounceCollapses) {
  LogCapture logs;
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  struct Case {
    std::string key;
    std::string payload;
    std::string stop;  // stop_routing afterwards
    uint64_t rebuilds;
  };
  const Case cases[] = {
      {"12-web1", "true", "true", 1},
      {"12-web1", "true", "true", 1},
      {"12-web9", "false", "true", 1},
      {"12-web1", "null", "true", 1},
      {"12-web1", "false", "false", 2},
  };
  for (const Case& c : cases) {
    Publish(c.key, "maintenanceupdate", c.payload);
    const std::string want = c.stop == "true" ? "t" : "f";
    Eventually([&] {
      return a_.t.rh->routingChanges.load() == c.rebuilds &&
             SQL("SELECT stop_routing FROM agents WHERE name = 'web1'") == want;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a change that should not come
    EXPECT_EQ(SQL("SELECT stop_routing FROM agents WHERE name = 'web1'"), c.stop == "true" ? "t" : "f") << c.payload;
    EXPECT_EQ(a_.t.rh->routingChanges.load(), c.rebuilds) << c.key << " " << c.payload;
  }
  EXPECT_TRUE(logs.WaitFor("MaintenanceUpdate: agent 12-web9 not found or has no ID yet"));

  // Ten marks within one tick: one rebuild (the tick is driven by hand).
  AgentHandler idle(&a_.t);
  const uint64_t before = a_.t.rh->routingChanges.load();
  for (int i = 0; i < 10; ++i) idle.MarkRouterDirty();
  idle.runRouterDebounceTick();
  idle.runRouterDebounceTick();
  EXPECT_EQ(a_.t.rh->routingChanges.load(), before + 1);

  // Deployment reports mark the debounce when flushed.
  ds::QTXDeploy d;
  d.TraceID = "trace-d2";
  Publish("12-web1", "deployed", IntakeSigned(d, 12, 12));
  for (int i = 0; i < 500 && a_.t.rh->routingChanges.load() == before + 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(a_.t.rh->routingChanges.load(), before + 2);
}

TEST_F(AgentIntakeTest, StatisticsAreStoredWhenCollectedAndOneAtATime) {
  LogCapture logs;
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  const std::string id = SQL("SELECT id FROM agents WHERE name = 'web1'");
  ds::QuellorStatDescr report;
  ds::QuellorStatInternal hit;
  hit.Name = "CORE.cache_hit";
  hit.Value = 42;
  hit.Flag = "c";
  hit.Timestamp = helpers::Now();
  report.Stats = std::vector<ds::QuellorStatInternal>{hit};
  Publish("12-web1", "statsupdate", IntakeSigned(report, 12, 12));
  for (int i = 0; i < 500 && SQL("SELECT count(*) FROM quellor_stat") == "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(SQL("SELECT agent_id || ':' || name || ':' || value FROM quellor_stat"), id + ":CORE.cache_hit:42");

  auto s = a_.t.ah->Session("12-web1");
  ASSERT_TRUE(s);
  ASSERT_TRUE(Eventually([&] { return s->queued.load() == 0; })) << "the synchronisation run did not end";
  s->statsLock.store(1);  // a report still running
  s->Stats(report);
  EXPECT_TRUE(logs.WaitFor(R"(web1 dropping stats update, busy with previous update\.)"));
  s->statsLock.store(0);

  args::ResetForTesting();
  ASSERT_FALSE(args::ParseFlags("tulmar",
                                {"tulmar", "--keep-stats-1m=0s", "--keep-stats-10m=0s", "--keep-stats-1h=0s",
                                 "--keep-stats-1d=0s", "--keep-stats-1mo=0s"},
                                {}));
  const int before = a_.sql.statements.load();
  s->Stats(report);
  EXPECT_EQ(a_.sql.statements.load(), before);
}

// Token 12 is acme's (3): of a report's counters those naming a group or a
// domain acme does not own are dropped and counted, the others stored. A
// group acme makes later is seen once the view is a few seconds old; an
// organisation the token is shared with is served as well. The system
// token's agents are taken as they come.
TEST_F(AgentIntakeTest, CountersNamingAnotherOrganisationsResourcesAreDropped) {
  SQL("INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('qtxgroup', 50, 7, 3), "
      "('domain', 70, 7, 3), ('qtxgroup', 60, 9, 5), ('domain', 80, 9, 5)");
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  Beat("0-sys1", IntakeHB(ds::NodeState::Running), 0, "sys1");
  auto counter = [](std::string name, int64_t group, int64_t domain) {
    ds::QuellorStatInternal c;
    c.Name = std::move(name);
    c.QTXGroupID = group;
    c.DomainID = domain;
    c.Value = 1;
    c.Flag = "c";
    c.Timestamp = helpers::Now();
    return c;
  };
  auto foreign = [&] {
    for (const auto& [name, n] : a_.t.ah->IntakeFigures())
      if (name == "agent_stats_foreign_dropped") return n;
    return uint64_t{0};
  };
  // The stored "name:group:domain" of an agent's counters.
  auto stored = [&](const std::string& agent) {
    return SQL("SELECT coalesce(string_agg(s.name || ':' || s.qtx_group_id || ':' || s.domain_id, ' ' ORDER BY "
               "s.name), '') FROM quellor_stat s JOIN agents a ON a.id = s.agent_id WHERE a.name = '" + agent + "'");
  };
  auto send = [&](const std::string& key, std::vector<ds::QuellorStatInternal> counters, int64_t token,
                  size_t rows) {
    ds::QuellorStatDescr report;
    report.Stats = std::move(counters);
    Publish(key, "statsupdate", IntakeSigned(report, token, token));
    const std::string want = std::to_string(rows);
    EXPECT_TRUE(Eventually([&] { return SQL("SELECT count(*) FROM quellor_stat") == want; }));
    auto s = a_.t.ah->Session(key);
    EXPECT_TRUE(Eventually([&] { return s && s->statsLock.load() == 0; }));
  };
  send("12-web1",
       {counter("CORE.cache_hit", 0, 0), counter("CORE.cache_miss", 50, 70), counter("CORE.req_bytes", 60, 0),
        counter("CORE.resp_bytes", 0, 80), counter("CORE.origin_bytes", 99, 0)},
       12, 2);
  EXPECT_EQ(stored("web1"), "CORE.cache_hit:0:0 CORE.cache_miss:50:70");
  EXPECT_EQ(foreign(), 3u);

  SQL("TRUNCATE quellor_stat; INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES "
      "('qtxgroup', 51, 7, 3)");
  Advance(6 * Duration::kSecond);
  send("12-web1", {counter("CORE.cache_hit", 51, 0), counter("CORE.cache_miss", 60, 0)}, 12, 1);
  EXPECT_EQ(stored("web1"), "CORE.cache_hit:51:0");
  EXPECT_EQ(foreign(), 4u);

  SQL("TRUNCATE quellor_stat");
  send("0-sys1", {counter("CORE.cache_hit", 60, 80)}, 0, 1);
  EXPECT_EQ(stored("sys1"), "CORE.cache_hit:60:80");
  EXPECT_EQ(foreign(), 4u);

  // Shared with globex, token 12 serves it too: globex's group and domain
  // count.
  SQL("TRUNCATE quellor_stat; DELETE FROM shared_tokens; DELETE FROM sharedtoken_orgs; DELETE FROM orgs WHERE id = 5;"
      "INSERT INTO orgs (id, name) VALUES (5, 'globex');"
      "INSERT INTO shared_tokens (id, name, private_token_id, owner_org_id) VALUES (1, 'to-globex', 12, 3);"
      "INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (1, 5)");
  Advance(6 * Duration::kSecond);
  send("12-web1", {counter("CORE.cache_hit", 60, 80)}, 12, 1);
  EXPECT_EQ(stored("web1"), "CORE.cache_hit:60:80");
  EXPECT_EQ(foreign(), 4u);
  SQL("DELETE FROM shared_tokens; DELETE FROM sharedtoken_orgs");
}

// While one agent's synchronisation is held, another agent's runs on another
// worker, and a heartbeat of the held agent is merged into its one pending
// run: nothing is refused.
TEST_F(AgentIntakeTest, ABusySyncDelaysNoOtherAgentAndMergesItsNextRequest) {
  LogCapture logs;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> web1Runs{0}, web2Runs{0};
  a_.t.ah->onSync = [&](Agent& a) {
    if (a.name != "web1") {
      web2Runs.fetch_add(1);
      return;
    }
    web1Runs.fetch_add(1);
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
  };
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  ASSERT_TRUE(Eventually([&] { return web1Runs.load() > 0; }));
  auto queue = a_.t.ah->SyncQueue();
  const uint64_t merged0 = queue->merged.load();
  Beat("12-web2", IntakeHB(ds::NodeState::Running), 12, "web2");
  EXPECT_TRUE(Eventually([&] { return web2Runs.load() >= 1; })) << "web2 waited for web1";
  ds::Heartbeat changed = IntakeHB(ds::NodeState::Running);
  changed.ConfigSHA = "cfg-new";
  Beat("12-web1", changed, 12, "web1");
  EXPECT_GE(queue->merged.load() - merged0, 1u);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The merged request runs once the held run ends.
  EXPECT_TRUE(Eventually([&] { return web1Runs.load() == 2; }));
  auto s = a_.t.ah->Session("12-web1");
  ASSERT_TRUE(s);
  EXPECT_TRUE(Eventually([&] { return s->queued.load() == 0; }));
  EXPECT_EQ(logs.Count("sync queue full"), 0u);
}

TEST_F(AgentIntakeTest, AgentSigningWithAMovedTokenIsOnlyKeptInMemory) {
  ASSERT_FALSE(a_.t.dbl->Agents.InsertToOldPrivToken("web8", testing::FleetTokenOf(12).text));
  auto moved = a_.t.dbl->Agents.HasNameOldPrivToken("web8", 12);
  ASSERT_TRUE(moved.ok() && *moved);
  Beat("12-web8", IntakeHB(ds::NodeState::Running), 12, "web8");
  Beat("12-web8", IntakeHB(ds::NodeState::Running), 12, "web8");
  EXPECT_EQ(SQL("SELECT count(*) FROM agents"), "0");
  EXPECT_EQ(a_.store.ReadAgentHB("web8", 12).State, ds::NodeState::Running);
  EXPECT_TRUE(Drain(std::string(kIntakeDeployChange)).empty());
  EXPECT_TRUE(Drain("v1.agent.*.agent.hb").empty());
  EXPECT_TRUE(Drain("v1.apigw.invalidationbasic.update").empty());
  EXPECT_EQ(a_.syncs.load(), 0);
}

// While it lives, the database takes no connection and has dropped those it
// had: the outage the sessions see.
class IntakeOutage {
 public:
  explicit IntakeOutage(std::string db) : db_(std::move(db)) {
    Admin(fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS false", db_));
    Admin(fmt::format("SELECT count(pg_terminate_backend(pid, 30000)) FROM pg_stat_activity WHERE datname = '{}'", db_));
  }
  ~IntakeOutage() { Admin(fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS true", db_)); }

 private:
  static void Admin(const std::string& sql) {
    auto admin = testsupport::AdminConninfo();
    ASSERT_TRUE(admin.ok()) << admin.err().text();
    auto done = testsupport::QueryValue(*admin, sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.err().text();
  }
  std::string db_;
};

// A re-check that cannot reach the database says nothing about the token:
// the session and its heartbeats go on, the read is tried again after a
// pause and passes once the database is back; a token the database reports
// gone still ends the session.
TEST_F(AgentIntakeTest, TokenReCheckDuringAnOutageKeepsTheSessionADeletedTokenEndsIt) {
  LogCapture logs;
  constexpr std::string_view kKept = "could not re-check token 12, keeping its sessions until the next try";
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  {
    IntakeOutage outage(SQL("SELECT current_database()"));
    Advance(90 * Duration::kSecond);
    Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
    EXPECT_EQ(logs.CountAtLeast(kKept, 1), 1u);
    EXPECT_TRUE(a_.t.ah->Session("12-web1"));
    // Within the pause the next heartbeat reads nothing.
    Advance(5 * Duration::kSecond);
    Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
    EXPECT_TRUE(a_.t.ah->Session("12-web1"));
    logs.Settle();
    EXPECT_EQ(logs.Count(kKept), 1u);
    EXPECT_EQ(logs.Count("agent uses non-existing token"), 0u);
  }
  // The pool checks a connection idle for a second or more before it hands
  // it out: those the outage ended are dropped then, not used.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int reads = a_.sql.tokenReads.load();
  Advance(10 * Duration::kSecond);
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  EXPECT_EQ(a_.sql.tokenReads.load() - reads, 1) << "read again once the pause is over";
  EXPECT_TRUE(a_.t.ah->Session("12-web1"));
  logs.Settle();
  EXPECT_EQ(logs.Count(kKept), 1u) << "the read after the outage passed";

  SQL("DELETE FROM private_tokens WHERE id = 12");
  Advance(90 * Duration::kSecond);
  SendHB("12-web1", IntakeHB(ds::NodeState::Running), 12, 12);
  EXPECT_TRUE(logs.WaitFor("agent uses non-existing token, stop handling agent 12-web1 could not get token 12"));
  EXPECT_TRUE(Eventually([&] { return a_.t.ah->Session("12-web1") == nullptr; }));
}

TEST_F(AgentIntakeTest, TokenReCheckIsOneReadPerTokenAndADeletedTokenEndsEverySession) {
  LogCapture logs;
  const std::vector<std::string> names = {"web1", "web2", "web3"};
  for (const std::string& n : names) Beat("12-" + n, IntakeHB(ds::NodeState::Running), 12, n);
  Beat("7-web4", IntakeHB(ds::NodeState::Running), 7, "web4");

  // A fleet's sessions come due together: one read per token, not per session.
  Advance(90 * Duration::kSecond);
  const int reads = a_.sql.tokenReads.load();
  for (const std::string& n : names) Beat("12-" + n, IntakeHB(ds::NodeState::Running), 12, n);
  Beat("7-web4", IntakeHB(ds::NodeState::Running), 7, "web4");
  EXPECT_EQ(a_.sql.tokenReads.load() - reads, 2);

  SQL("DELETE FROM private_tokens WHERE id = 12");
  Advance(30 * Duration::kSecond);
  Beat("12-web2", IntakeHB(ds::NodeState::Running), 12, "web2");
  EXPECT_TRUE(a_.t.ah->Session("12-web2")) << "the shared check is 30 s old";
  // Past the shared check, each session of the deleted token reads it and ends.
  Advance(40 * Duration::kSecond);
  for (const std::string& n : names) {
    SendHB("12-" + n, IntakeHB(ds::NodeState::Running), 12, 12);
    EXPECT_TRUE(logs.WaitFor("agent uses non-existing token, stop handling agent 12-" + n + " could not get token 12"));
    EXPECT_TRUE(Eventually([&] { return a_.t.ah->Session("12-" + n) == nullptr; })) << n;
  }
  Beat("7-web4", IntakeHB(ds::NodeState::Running), 7, "web4");
  EXPECT_TRUE(a_.t.ah->Session("7-web4"));
}

TEST_F(AgentIntakeTest, StateChangesWhileThePoolIsBusySendOneGatewayBroadcastOfEach) {
  const std::vector<std::string> names = {"web1", "web2", "web3"};
  for (const std::string& n : names) Beat("12-" + n, IntakeHB(ds::NodeState::Running), 12, n);
  AgentHandler& ah = *a_.t.ah;
  ASSERT_TRUE(Eventually([&] { return !ah.keySessionPending.load() && !ah.basicInvalidationPending.load(); }));
  Drain("v1.apigw.keys.update", Duration{2 * Duration::kSecond});
  Drain(std::string(kIntakeDeployChange));
  // No broadcast of the beats above still computing: taken while free.
  ASSERT_TRUE(Eventually([&] {
    uint32_t free = 0;
    return a_.t.basicInvalidationLock.compare_exchange_strong(free, 1);
  }));
  Drain("v1.apigw.invalidationbasic.update");
  a_.t.basicInvalidationLock.store(0);

  // Every pool thread held (there are at most 8): the broadcasts queue.
  testing::PoolHold hold;
  ASSERT_TRUE(hold.Occupy([&](std::function<void()> task) { return ah.Post(std::move(task)); }));
  for (const std::string& n : names) {
    auto s = ah.Session("12-" + n);
    ASSERT_TRUE(s);
    s->Heartbeat(IntakeHB(ds::NodeState::Running, "7.6.3"));  // a new version: a state change
  }
  hold.Release();

  EXPECT_EQ(Collect("v1.apigw.keys.update").size(), 1u);
  EXPECT_EQ(Collect("v1.apigw.invalidationbasic.update").size(), 1u);
  EXPECT_EQ(Drain(std::string(kIntakeDeployChange)).size(), names.size());
  // A broadcast that has started does not cover later changes.
  Beat("12-web1", IntakeHB(ds::NodeState::Running, "7.6.4"), 12, "web1");
  EXPECT_EQ(Collect("v1.apigw.keys.update").size(), 1u);
}

// A status answer that a plain heartbeat displaces while the session's
// step waits keeps its status: the server does not ask again.
TEST_F(AgentIntakeTest, AStatusAnswerDisplacedWhileItsStepWaitsIsNotAskedAgain) {
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  Drain("v1.agent.*.agent.hb");
  AgentHandler& ah = *a_.t.ah;
  testing::PoolHold hold;
  ASSERT_TRUE(hold.Occupy([&](std::function<void()> task) { return ah.Post(std::move(task)); }));
  // A new version is a state change: its step waits for a work thread, and
  // what comes meanwhile waits in the session's box.
  ds::Heartbeat upgraded = IntakeHB(ds::NodeState::Running, "7.6.3");
  upgraded.UptimeSeconds = ++uptime_;
  SendHB("12-web1", upgraded, 12, 12);
  const uint64_t merged = ah.drops.hbMerged.load();
  ds::Heartbeat answer = IntakeHB(ds::NodeState::Running, "7.6.3");
  answer.QuellorState = "running";
  answer.QuellorVersion = "7.6.9";
  answer.UptimeSeconds = ++uptime_;
  SendHB("12-web1", answer, 12, 12);
  ds::Heartbeat plain = IntakeHB(ds::NodeState::Running, "7.6.3");
  plain.UptimeSeconds = ++uptime_;
  SendHB("12-web1", plain, 12, 12);
  ASSERT_TRUE(Eventually([&] { return ah.drops.hbMerged.load() == merged + 1; }));
  hold.Release();
  WaitStep("12-web1", "web1", 12, uptime_);
  EXPECT_TRUE(Eventually([&] {
    return SQL("SELECT quellor_state || ' ' || quellor_version FROM agents WHERE name = 'web1'") == "running 7.6.9";
  }));
  Advance(31 * Duration::kSecond);
  Beat("12-web1", IntakeHB(ds::NodeState::Running, "7.6.3"), 12, "web1");
  EXPECT_TRUE(Drain("v1.agent.*.agent.hb").empty());
}

// A live session's messages are checked on the bus delivery thread, and a
// heartbeat that changes nothing stored is taken there too: with every
// intake and work thread held they are still taken, forged ones still
// refused; a state change waits for a work thread, a new key's first
// message for the intake.
TEST_F(AgentIntakeTest, ALiveSessionsSteadyHeartbeatsNeedNoPoolThread) {
  LogCapture logs;
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  AgentHandler& ah = *a_.t.ah;
  testing::PoolHold intake, work;
  ASSERT_TRUE(intake.Occupy([&](std::function<void()> task) { return ah.PostIntake(std::move(task)); }));
  ASSERT_TRUE(work.Occupy([&](std::function<void()> task) { return ah.Post(std::move(task)); }));
  SendHB("12-web2", IntakeHB(ds::NodeState::Running), 12, 12);
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  SendHB("12-web1", IntakeHB(ds::NodeState::Failing), 7, 12);
  EXPECT_TRUE(logs.WaitFor(R"(failed to get agent for hb signature validation \(valid: false\), )"));
  ds::Heartbeat failing = IntakeHB(ds::NodeState::Failing);
  failing.UptimeSeconds = ++uptime_;
  SendHB("12-web1", failing, 12, 12);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(a_.store.ReadAgentHB("web1", 12).State, ds::NodeState::Running) << "a state change waits for the pool";
  EXPECT_FALSE(ah.Session("12-web2")) << "made on the intake pool";
  work.Release();
  WaitStep("12-web1", "web1", 12, uptime_);
  EXPECT_EQ(a_.store.ReadAgentHB("web1", 12).State, ds::NodeState::Failing);
  intake.Release();
  EXPECT_TRUE(Eventually([&] { return ah.Session("12-web2") != nullptr; }));
}

TEST_F(AgentIntakeTest, DropsAreReportedWhenAnyMoved) {
  LogCapture logs;
  Beat("12-web1", IntakeHB(ds::NodeState::Running), 12, "web1");
  a_.t.ah->reportDrops();  // nothing moved: no line

  auto s = a_.t.ah->Session("12-web1");
  ASSERT_TRUE(s);
  s->hbLock.store(1);  // a heartbeat of the session runs
  SendHB("12-web1", IntakeHB(ds::NodeState::Running), 12, 12);
  EXPECT_TRUE(Eventually([&] { return a_.t.ah->drops.hbBusy.load() == 1; }));
  s->hbLock.store(0);
  // Once, whether this call or the timer's 10-s report logs it.
  a_.t.ah->reportDrops();
  a_.t.ah->reportDrops();
  // Info lines are written in order by one thread: after this one, all are out.
  log::Info("drop report test: reported");
  ASSERT_TRUE(logs.WaitFor("drop report test: reported"));
  EXPECT_EQ(logs.Count("agent messages dropped: 1 heartbeats while one ran, 0 statistics while one ran, 0 with the "
                       "work pool full, 0 by the bus client (slow consumer)"),
            1u);
  EXPECT_EQ(logs.Count("agent messages dropped"), 1u);
}

}  // namespace
}  // namespace tulmar::tulmar
