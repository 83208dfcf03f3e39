// The synchronisation work of agent sessions on the real PostgreSQL and a
// bus of this process's own. The test plays the agent: it answers
// v1.agent.12-edge1.agent.configure and listens on .agent.cleanstaleqgs and
// .certificate.certificate. Work is recorded on a session as the heartbeat
// path records it and handed to the registry's worker; the two-instance
// case runs the heartbeat path itself.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "args/args.h"
#include "../dbl/dbl_test_util.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "ds/api.h"
#include "ds/fingerprints.h"
#include "ds/json.h"
#include "qnats/subject.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/agents/agent.h"
#include "tulmar/agents/handler.h"
#include "tulmar/qtx/qg_placement.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using testing::LogCapture;

// Both instances are given this UID, and the heartbeat of the two-instance test carries it too, so
// the two servers pass as one installation sharing one database.
constexpr std::string_view kSyncServerUID = "uid-51c0-installation";
// The id of the row that SetUp puts into agents. The SQL texts below repeat it as a literal 21, so
// changing it here means changing them as well.
constexpr int64_t kSyncAgentID = 21;
// Token id, a dash and the agent's name, as in the private_tokens and agents rows of SetUp. It is
// the middle part of the subjects the test listens on and the natsName of the session, and the two
// must agree or no request arrives.
constexpr std::string_view kSyncKey = "12-edge1";
// An answer with an empty ErrorMsg counts as acceptance; the refused case of the configuration
// push test differs from it only in having a text there.
constexpr std::string_view kSyncConfigured = R"({"ErrorMsg":"","Configs":[]})";

// One server instance: its own pool, bus connection, store and registry.
struct SyncInstance {
  Tulmar t;
  dbm::MemoryDB store;

  // The statements containing `text` fail, until Heal; only while no run
  // is queued.
  void Fail(std::string text) {
    // An empty Error lets the statement through. The match is a plain substring search, so "FROM
    // qg_states" fails each statement that contains it, whichever step sends it, and a second Fail
    // replaces the first.
    pool->hook.fail = [text = std::move(text)](std::string_view sql) -> helpers::Error {
      if (sql.find(text) == std::string_view::npos) return {};
      // The log expectations quote the beginning of this text, so rewording it breaks them.
      return helpers::Error::New("server closed the connection unexpectedly");
    };
  }
  void Heal() { pool->hook.fail = nullptr; }
  std::shared_ptr<dbl::testing::HookedPool> pool;

  // By default a pool large enough for all of the agent synchronisation
  // workers.
  bool Start(const std::string& conninfo, int conns = 24) {
    pool = std::make_shared<dbl::testing::HookedPool>(std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(conninfo, conns)));
    pool->hookTransactions = true;
    // On false the handlers below have not been made, which is why Stop tests each pointer before
    // using it.
    if (!testing::WireServer(t, pool, testing::ConnectBus(), store)) return false;
    t.UID = std::string(kSyncServerUID);
    t.pid = "4242";
    t.sgen = *qnats::New("tulmar", "");
    t.rsgen = *qnats::New("router", "*");
    // Both handlers keep to this instance by plain pointer, so a SyncInstance must stay where it
    // was built and not be copied or moved. The fixture therefore holds one as a member and the
    // other behind a unique_ptr.
    t.ah = std::make_shared<AgentHandler>(&t);
    t.ah->Setup();
    t.rh = std::make_shared<RouterHandler>(&t);
    return true;
  }
  void Stop() {
    // The order counts: a run uses the bus and the pool, so the worker has to be joined before the
    // handler goes and before either connection is closed.
    if (t.ah) t.ah->Setup();  // joins the worker
    t.ah.reset();
    if (t.nc) t.nc->Close();
    if (t.dbl) t.dbl->Close();
  }

  // The session of agent edge1 on token 12 (organisation 3), as the
  // registry makes it; `known` gives it the row id as a heartbeat would.
  std::shared_ptr<Agent> Session(bool known = true) {
    Agent::Identity id;
    id.natsName = std::string(kSyncKey);
    id.name = "edge1";
    id.tokenID = 12;
    id.ownerOrgID = 3;
    // The session is given the handler as a plain pointer, so no work may be queued on it once
    // Stop has reset the handler.
    auto a = std::make_shared<Agent>(t.ah.get(), std::move(id));
    // An expectation and not an assertion, because the fatal gtest macros return without a value
    // and do not compile in a function that returns one.
    EXPECT_FALSE(a->Setup());
    if (known) a->agentID.store(kSyncAgentID);
    return a;
  }
};

// Waits up to `within` for `done`.
bool SyncEventually(const std::function<bool()>& done, std::chrono::seconds within = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asked once more after the deadline, so a condition that came true during the last 10 ms sleep,
  // or while a slow check was running, still counts.
  return done();
}

// Fixture with agent 21 in the database, the agent's side of the bus in agent_ and one server in
// a_. A typical test makes a session, records work through Run or Status, which return when the
// worker has finished, and then compares rows, session fields, logs and the messages that Drain
// collects.
class AgentSyncTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // rest would go on against a database that is not there.
    if (HasFatalFailure()) return;
    // The default for tests that do not care; those that depend on how long an unanswered request
    // lasts call Flags again with their own value.
    Flags("2s");
    qgPlacementSeamForTesting = nullptr;
    // Restarting the identities makes tag ids start at 1 in each test, which the tests comparing
    // ids or ordering by them need. The ownership row puts token 12 into organisation 3, the owner
    // expected for new static tags, and the agent's state and version equal those of SyncStatusHB,
    // so that heartbeat alone changes no column.
    SQL("TRUNCATE agents, agent_tags, agent_static_tags, tags, private_tokens, ownerships, old_tokens, qg_states, "
        "configs, loaded_qtxs, certificates_tls, certificates_resources, certificates_location_disk "
        "RESTART IDENTITY;"
        "INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES "
        "  (12, 'edge-12', 'token-text-12', NOW(), NOW());"
        "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 12, 7, 3);"
        "INSERT INTO agents (id, name, private_token_id, quellor_state, quellor_version, agent_version, state, "
        "  created_at, updated_at) VALUES (21, 'edge1', 12, 'running', '9.2.1', '7.6.2', 1, "
        "  '2026-03-02T10:00:00Z', '2026-03-02T10:00:00Z');"
        "INSERT INTO configs (id, type, flag, name, value, created_at, updated_at) VALUES "
        "  (21, 'agent', 'log-level', 'edge1', 'info', NOW(), NOW());");
    agent_ = testing::ConnectBus();
    ASSERT_TRUE(agent_);
    for (std::string_view task : {"agent.configure", "agent.cleanstaleqgs", "certificate.certificate"}) {
      auto sub = agent_->SubscribeSync(fmt::format("v1.agent.{}.{}", kSyncKey, task));
      ASSERT_TRUE(sub.ok());
      subs_[std::string(task)] = *sub;
    }
    // The subscriptions must have reached the bus before a server starts to publish, because NATS
    // does not keep a plain message for a subscriber that comes later.
    ASSERT_FALSE(agent_->Flush());
    ASSERT_TRUE(a_.Start(Conninfo()));
  }
  void TearDown() override {
    // The responder goes first, as it reads from subs_ and publishes through agent_, both of which
    // are taken down below. It notices the flag within its 100 ms poll, and it must be joined
    // because destroying a joinable std::thread ends the process.
    answering_ = false;
    if (responder_.joinable()) responder_.join();
    a_.Stop();
    if (b_) b_->Stop();
    subs_.clear();
    if (agent_) agent_->Close();
    // The seam is a global, and a test may have set it to a lambda that refers to its own locals.
    // It is cleared after the servers have stopped, when no worker can still be calling it.
    qgPlacementSeamForTesting = nullptr;
    args::ResetForTesting();
  }

  static void Flags(const std::string& natsTimeout) {
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar", "--nats-timeout=" + natsTimeout}, {}));
  }

  // Uses Conninfo directly and not an instance's pool, so statements failed by Fail or a pool that
  // is used up do not affect the test's own queries. A failed query marks the test as failed and
  // yields an empty string.
  std::string SQL(const std::string& text) {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << v.err().text();
    return v.ok() ? *v : "";
  }

  // The agent answers every configure request with `reply` until the test
  // ends.
  void Answer(std::string reply) {
    // At most one responder may exist at a time: assigning to a thread that is still joinable ends
    // the process, so a test that answers twice has to clear answering_ and join first. While it
    // runs it takes the configure requests itself, and a Drain of that subject would compete with
    // it.
    answering_ = true;
    responder_ = std::thread([this, reply = std::move(reply)] {
      while (answering_) {
        auto m = subs_["agent.configure"]->NextMsg(Duration{100 * Duration::kMillisecond});
        if (!m.ok()) continue;
        requests_.fetch_add(1);
        (void)agent_->Publish(m->Reply, reply);
        (void)agent_->Flush();
      }
    });
  }

  // Records work on the session under its lock, as the heartbeat path
  // does, queues it and waits until the worker is done with it.
  void Run(SyncInstance& in, const std::shared_ptr<Agent>& a, const std::function<void(agentSync&)>& work) {
    {
      // The worker reads the same record under this mutex. `work` is called with it held and must
      // not lock it again.
      std::lock_guard lock(a->sync.mu);
      a->sync.agent.ID = kSyncAgentID;
      a->sync.agent.Name = "edge1";
      a->sync.agent.PrivateTokenID = 12;
      work(a->sync);
    }
    // Set before Submit: afterwards the wait below could take the 0 from before the run for its
    // end, or this store could overwrite the 0 the worker has just written and the wait would
    // never finish.
    a->queued.store(1);
    ASSERT_TRUE(in.t.ah->SyncQueue()->Submit(a));
    // A failed assertion here leaves only this helper, and the calling test carries on with its
    // own checks.
    ASSERT_TRUE(SyncEventually([&] { return a->queued.load() == 0; })) << "the run did not end";
  }

  // Runs the status step for a full heartbeat.
  void Status(const std::shared_ptr<Agent>& a, const ds::Heartbeat& hb) {
    Run(a_, a, [&](agentSync& s) {
      s.needStatusFields = true;
      // The run gets its own constant copy, so the caller may change or drop its heartbeat freely.
      s.statusHB = std::make_shared<const ds::Heartbeat>(hb);
    });
  }

  // Every message waiting on the agent's `task` subject: the first
  // `expected` within 10 s each (a loaded machine may be slow to deliver
  // them), then any more within `waitMs`.
  std::vector<std::string> Drain(const std::string& task, int64_t waitMs = 300, size_t expected = 0) {
    std::vector<std::string> out;
    for (;;) {
      // With `expected` 1 and waitMs 300, the first message may take up to 10 s and each wait
      // after it lasts 300 ms, so a surplus message is still caught. With `expected` 0 an empty
      // result means only that nothing came within waitMs.
      const int64_t wait = out.size() < expected ? int64_t{10000} : waitMs;
      auto m = subs_[task]->NextMsg(Duration{wait * Duration::kMillisecond});
      if (!m.ok()) return out;
      out.push_back(m->Data);
    }
  }

  // "name:static:org" of every tag, by id.
  std::string Tags() { return SQL("SELECT string_agg(name || ':' || static || ':' || org_id, ',' ORDER BY id) FROM tags"); }
  // The agent's tags and static tags by name: "x,y|x".
  std::string AgentTags() {
    // string_agg over no rows is NULL, and joining NULL to text gives NULL again. COALESCE turns
    // each side into an empty text, so an agent without tags reads "|".
    return SQL(
        "SELECT COALESCE((SELECT string_agg(t.name, ',' ORDER BY t.name) FROM agent_tags a JOIN tags t ON "
        "t.id = a.tag_id WHERE a.agent_id = 21), '') || '|' || COALESCE((SELECT string_agg(t.name, ',' ORDER BY "
        "t.name) FROM agent_static_tags a JOIN tags t ON t.id = a.tag_id WHERE a.agent_id = 21), '')");
  }
  // The row versions of the agent's row and its link rows: any write of
  // them changes this.
  std::string Writes() {
    // xmin is the transaction that created the row version, and PostgreSQL makes a new version
    // even for an UPDATE that sets equal values. Comparing this text before and after a run thus
    // shows needless writes that the column values would hide. The tags table is not part of it;
    // Tags covers that.
    return SQL(
        "SELECT (SELECT xmin::text FROM agents WHERE id = 21) || '/' || COALESCE((SELECT string_agg(xmin::text, "
        "',' ORDER BY tag_id) FROM agent_tags WHERE agent_id = 21), '') || '/' || COALESCE((SELECT "
        "string_agg(xmin::text, ',' ORDER BY tag_id) FROM agent_static_tags WHERE agent_id = 21), '') || '/' || "
        "COALESCE((SELECT string_agg(xmin::text, ',' ORDER BY name) FROM loaded_qtxs WHERE agent_id = 21), '')");
  }

  std::shared_ptr<qnats::NatsWrapper> agent_;
  std::map<std::string, std::shared_ptr<qnats::NatsSubHelper>> subs_;
  SyncInstance a_;
  // Set by the two-instance test only.
  std::unique_ptr<SyncInstance> b_;
  std::thread responder_;
  std::atomic<bool> answering_{false};
  // Counts the requests the responder has taken, not those a test reads from the subscription
  // itself.
  std::atomic<int> requests_{0};
};

// State and version equal the agents row of SetUp, so a test sees only the effect of what it
// changes on top.
ds::Heartbeat SyncStatusHB(std::vector<std::string> staticTags) {
  ds::Heartbeat hb;
  hb.State = ds::NodeState::Running;
  hb.QuellorState = "running";
  hb.QuellorVersion = "9.2.1";
  hb.StaticTags = std::move(staticTags);
  return hb;
}

// Both sessions get the same heartbeat, and the test withholds the agent's answer. That keeps the
// first run open with its database lock held, so the state of winner and loser can be looked at
// side by side before the answer is sent.
TEST_F(AgentSyncTest, OneInstanceRunsTheWorkAndTheOtherTakesTheFingerprintAsHandled) {
  LogCapture logs;
  Flags("30s");  // the agent answers only once the other instance has given up
  b_ = std::make_unique<SyncInstance>();
  ASSERT_TRUE(b_->Start(Conninfo()));
  std::shared_ptr<Agent> sessions[] = {a_.Session(false), b_->Session(false)};
  ds::Heartbeat hb;
  hb.State = ds::NodeState::Running;
  hb.Version = "7.6.2";
  hb.UID = std::string(kSyncServerUID);
  hb.ConfigSHA = "cfg-1";
  for (auto& s : sessions) s->Heartbeat(hb);

  auto request = subs_["agent.configure"]->NextMsg(Duration{10 * Duration::kSecond});
  ASSERT_TRUE(request.ok()) << "no configure request";
  auto rows = nlohmann::json::parse(request->Data);
  ASSERT_TRUE(rows.is_array());  // its content is the configuration push's own concern
  ASSERT_TRUE(logs.WaitFor("agent sync for agent 21 already handled by another instance"));
  // The log line shows that one instance has met the lock and is giving up, so a sum of 1 means
  // the loser has finished and the session still queued is the winner's. Which of the two wins is
  // left to chance.
  ASSERT_TRUE(SyncEventually([&] { return sessions[0]->queued.load() + sessions[1]->queued.load() == 1; }));
  const int winner = sessions[0]->queued.load() == 1 ? 0 : 1;
  Agent& won = *sessions[winner];
  Agent& lost = *sessions[1 - winner];
  // PostgreSQL lists an advisory lock on a single 64-bit key with the high half in classid, the
  // low half in objid and objsubid 1. A count of 1 means one holder for the two instances.
  EXPECT_EQ(SQL("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 0 AND "
                "objsubid = 1 AND objid = 1500021"),
            "1");
  {
    std::lock_guard lock(lost.sync.mu);
    // The loser has sent nothing and still takes over the fingerprint, since the holder of the
    // lock is doing the push.
    EXPECT_EQ(lost.lastConfigSHA, "cfg-1");
  }
  {
    // Recorded while the run holds the work: it waits for the next heartbeat.
    std::lock_guard lock(won.sync.mu);
    won.sync.needComputeSHA = true;
  }

  ASSERT_FALSE(agent_->Publish(request->Reply, std::string(kSyncConfigured)));
  ASSERT_FALSE(agent_->Flush());
  ASSERT_TRUE(SyncEventually([&] { return won.queued.load() == 0; }));
  EXPECT_TRUE(Drain("agent.configure").empty()) << "exactly one configure request";
  {
    std::lock_guard lock(won.sync.mu);
    EXPECT_EQ(won.lastConfigSHA, "cfg-1");
    // The run took its work out of the record at the start. Had it cleared the flags at the end
    // instead, the request recorded in the meantime would be lost here.
    EXPECT_TRUE(won.sync.needComputeSHA);
  }
  SyncInstance* instances[] = {&a_, b_.get()};
  // Only the instance whose push was accepted marks its routing as dirty; the loser has changed
  // nothing.
  EXPECT_EQ(instances[winner]->t.rh->routingDirty.load(), 1u);
  EXPECT_EQ(instances[1 - winner]->t.rh->routingDirty.load(), 0u);
  // There is no filter on granted here, so a request still waiting for the lock would be counted
  // as well.
  EXPECT_EQ(SQL("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 1500021"), "0");

  // The lock was given back: the other instance takes it next time.
  Answer(std::string(kSyncConfigured));
  Run(*instances[1 - winner], sessions[1 - winner], [](agentSync& s) {
    s.needConfigSync = true;
    s.configSHA = "cfg-2";
  });
  // One and not two: the first request was read by the test itself, before the responder was
  // started.
  EXPECT_EQ(requests_.load(), 1);
  std::lock_guard lock(lost.sync.mu);
  EXPECT_EQ(lost.lastConfigSHA, "cfg-2");
}

TEST_F(AgentSyncTest, ConfigurationPushSetsTheFingerprintOnlyWhenTheAgentAccepts) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // none: a silent agent
    bool accepted;
  };
  const Case cases[] = {
      {"accepted", std::string(kSyncConfigured), true},
      {"refused", R"({"ErrorMsg":"unknown option log-level","Configs":[]})", false},
      {"silent", std::nullopt, false},
  };
  // The silent case has to sit out one whole nats-timeout, and a short one keeps that well inside
  // the 10 s that Run waits.
  Flags("1s");
  for (const Case& c : cases) {
    LogCapture logs;
    // The server is shared by the cases, so its counter is reset, while each case has a fresh
    // session whose lastConfigSHA starts out empty.
    a_.t.rh->routingDirty.store(0);
    if (c.reply) Answer(*c.reply);
    auto a = a_.Session();
    Run(a_, a, [](agentSync& s) {
      s.needConfigSync = true;
      s.configSHA = "cfg-7";
    });
    // The thread must be joined before the next case may assign a new one. The drain after it
    // removes a request nobody answered, which would otherwise be the first thing a later
    // responder picks up.
    answering_ = false;
    if (responder_.joinable()) responder_.join();
    Drain("agent.configure", 50);
    std::lock_guard lock(a->sync.mu);
    EXPECT_EQ(a->lastConfigSHA, c.accepted ? "cfg-7" : "") << c.name;
    EXPECT_EQ(a_.t.rh->routingDirty.load(), c.accepted ? 1u : 0u) << c.name;
    if (!c.accepted) {
      EXPECT_TRUE(logs.WaitFor(R"(config sync for agent edge1\(21\) failed: )")) << c.name;
    }
    if (c.name == "refused") {
      EXPECT_TRUE(logs.WaitFor("failed: unknown option log-level")) << c.name;
    }
  }
}

TEST_F(AgentSyncTest, StaticTagsOfTheStatusHeartbeat) {
  // x exists in another organisation only; z is an operator's tag of
  // organisation 3.
  SQL("INSERT INTO tags (name, static, org_id, created_at, updated_at) VALUES ('x', false, 5, NOW(), NOW()), "
      "('z', false, 3, NOW(), NOW())");
  std::vector<std::string> checked;  // the new tags the placement saw
  bool refuse = false;
  // Called during the run on the worker's side. The locals it uses are touched by the test only
  // before Status queues the session and after it has returned, so they need no lock.
  qgPlacementSeamForTesting = [&](const ds::Agent& agent) -> helpers::Error {
    std::string names;
    for (const ds::Tag& t : agent.Tags.value_or(std::vector<ds::Tag>{})) names += t.Name;
    // One entry for each call, made of the names in the order given. The last step expects "zxyw":
    // z, x and y, which the agent already had, and then the new w.
    checked.push_back(names);
    if (refuse) return helpers::Error::New("tag w would place root group 4 on a shared agent");
    return {};
  };
  struct Step {
    std::string name;
    std::vector<std::string> names;
    bool refuse;
    std::string tags;       // the tags table afterwards
    std::string agentTags;  // "tags|static tags"
    std::vector<std::string> checked;
    bool written;
  };
  const std::string three = "x:false:5,z:false:3,x:true:3,y:true:3";
  // The steps build on each other, as session and database are carried along. In the first, x of
  // organisation 5 does not count, so a second x is made for organisation 3. In the fourth, y and
  // z leave the static tags but stay tags of the agent, and as no tag is added the placement is
  // not asked.
  const Step steps[] = {
      {"unknown names become static tags of the owner", {"x", "y"}, false, "x:false:5,z:false:3,x:true:3,y:true:3",
       "x,y|x,y", {"xy"}, true},
      {"the same names in another order", {"y", "x"}, false, three, "x,y|x,y", {}, false},
      {"an operator's tag becomes static", {"y", "x", "z"}, false, "x:false:5,z:true:3,x:true:3,y:true:3",
       "x,y,z|x,y,z", {"xyz"}, true},
      {"a name gone stays a tag", {"x"}, false, "x:false:5,z:true:3,x:true:3,y:true:3", "x,y,z|x", {}, true},
      {"no names keep the static tags", {}, false, "x:false:5,z:true:3,x:true:3,y:true:3", "x,y,z|x", {}, false},
      {"a refused placement writes nothing", {"x", "w"}, true, "x:false:5,z:true:3,x:true:3,y:true:3", "x,y,z|x",
       {"zxyw"}, false},
  };
  auto a = a_.Session();
  for (const Step& s : steps) {
    LogCapture logs;
    refuse = s.refuse;
    checked.clear();
    const std::string before = Writes();
    Status(a, SyncStatusHB(s.names));
    EXPECT_EQ(Tags(), s.tags) << s.name;
    EXPECT_EQ(AgentTags(), s.agentTags) << s.name;
    EXPECT_EQ(checked, s.checked) << s.name;
    EXPECT_EQ(Writes() != before, s.written) << s.name;
    if (s.refuse) {
      EXPECT_TRUE(logs.WaitFor("would place root group 4 on a shared agent")) << s.name;
    }
  }
}

TEST_F(AgentSyncTest, ATagMadeMeanwhileByAnotherTransactionIsTakenOver) {
  // Another transaction inserts y first and commits while this run's insert
  // waits for it: the run goes on and links the other transaction's tag.
  auto other = a_.t.dbl->Tx.Begin();
  // This transaction stays open, so its y is invisible to the run and yet already occupies the
  // name for organisation 3.
  ASSERT_TRUE(other.ok()) << other.err().text();
  ASSERT_TRUE((*other)
                  ->Exec(dbl::Context::Background(),
                         "INSERT INTO tags (name, static, org_id, created_at, updated_at) VALUES ('y', true, 3, NOW(), "
                         "NOW())")
                  .ok());
  // The steps of Run are written out here because Run waits for the end, which cannot come before
  // the commit below.
  auto a = a_.Session();
  {
    std::lock_guard lock(a->sync.mu);
    a->sync.agent.ID = kSyncAgentID;
    a->sync.needStatusFields = true;
    a->sync.statusHB = std::make_shared<const ds::Heartbeat>(SyncStatusHB({"x", "y"}));
  }
  a->queued.store(1);
  ASSERT_TRUE(a_.t.ah->SyncQueue()->Submit(a));
  // Committing before the insert is really blocked would let the run simply read y as an existing
  // tag and miss the conflict. The wait on a lock in pg_stat_activity proves that the run has got
  // that far.
  ASSERT_TRUE(SyncEventually([&] {
    return SQL("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'INSERT INTO "
               "tags%'") == "1";
  })) << "the run's insert of y did not wait";
  ASSERT_FALSE((*other)->Commit(dbl::Context::Background()));
  ASSERT_TRUE(SyncEventually([&] { return a->queued.load() == 0; }));
  EXPECT_EQ(Tags(), "y:true:3,x:true:3");
  EXPECT_EQ(AgentTags(), "x,y|x,y");
  // The other transaction's y has id 1 and the run's x has id 2, so the link goes to the row that
  // was already there and not to a second y.
  EXPECT_EQ(SQL("SELECT string_agg(tag_id::text, ',' ORDER BY tag_id) FROM agent_static_tags"), "1,2");
}

TEST_F(AgentSyncTest, FailuresOfTheTagUpdateRollItBackAndLaterStepsRun) {
  struct Case {
    std::string name;
    std::string failing;           // a statement the pool fails
    std::string breakSQL, mendSQL;  // or a constraint the database enforces
    std::string log;
  };
  // In the second case v passes the constraint and w does not, so an empty tags table afterwards
  // shows that v was rolled back too. In the third both tags go in, and then the link rows fail
  // because no real id is below 0.
  const Case cases[] = {
      {"tag read", "FROM tags GROUP BY", "", "", "failed to get all tags from db, server closed the connection"},
      {"tag insert", "", "ALTER TABLE tags ADD CONSTRAINT tags_no_w CHECK (name <> 'w')",
       "ALTER TABLE tags DROP CONSTRAINT tags_no_w", R"(create new tag failed, .*tags_no_w.*, in: \{.*"name":"w")"},
      {"agent write", "", "ALTER TABLE agent_static_tags ADD CONSTRAINT ast_none CHECK (tag_id < 0)",
       "ALTER TABLE agent_static_tags DROP CONSTRAINT ast_none", "update agent failed"},
  };
  auto a = a_.Session();
  for (const Case& c : cases) {
    LogCapture logs;
    // Put back for each case, so that the "reloading" found at the end was written by this very
    // run.
    SQL("UPDATE agents SET quellor_state = 'running' WHERE id = 21");
    if (!c.breakSQL.empty()) SQL(c.breakSQL);
    if (!c.failing.empty()) a_.Fail(c.failing);
    ds::Heartbeat hb = SyncStatusHB({"v", "w"});
    hb.QuellorState = "reloading";
    Status(a, hb);
    // Status has returned by now, so no run is queued and the hook may be changed.
    a_.Heal();
    if (!c.mendSQL.empty()) SQL(c.mendSQL);
    EXPECT_TRUE(logs.WaitFor(c.log)) << c.name;
    EXPECT_EQ(SQL("SELECT count(*) FROM tags"), "0") << c.name;
    EXPECT_EQ(AgentTags(), "|") << c.name;
    // The status columns are stored although the tag update failed, so the two do not share one
    // fate.
    EXPECT_EQ(SQL("SELECT quellor_state FROM agents WHERE id = 21"), "reloading") << c.name;
  }
}

TEST_F(AgentSyncTest, StatusColumnsAreWrittenOnlyWhenTheyChange) {
  SQL("INSERT INTO loaded_qtxs (agent_id, name, label, qtx_name, temp, status, state, busy) VALUES "
      "(21, 'main', false, 'main', 'warm', 'ok', 'loaded', 0.5), (21, 'site', false, 'site', 'warm', 'ok', "
      "'loaded', 0.1)");
  // Lists site before main while the rows were inserted the other way round, so a comparison by
  // position would see a change in the first step. Only main's busy value varies.
  auto loaded = [](double mainBusy) {
    ds::LoadedQTX site{.Name = "site", .QTXName = "site", .Temp = "warm", .Status = "ok", .State = "loaded", .Busy = 0.1};
    ds::LoadedQTX main{.Name = "main", .QTXName = "main", .Temp = "warm", .Status = "ok", .State = "loaded",
                       .Busy = mainBusy};
    return std::vector<ds::LoadedQTX>{site, main};
  };
  struct Step {
    std::string name;
    double mainBusy;
    std::string quellorState, quellorVersion;
    bool written;
    std::string stored;  // state, version and main's busy afterwards
  };
  // Each step starts from what the one before left. The last one reports an empty version, which
  // counts as not reported: 9.2.1 stays stored and no row is written.
  const Step steps[] = {
      {"same configurations in another order", 0.5, "running", "9.2.1", false, "running:9.2.1:0.5"},
      {"one busy value changed", 0.75, "running", "9.2.1", true, "running:9.2.1:0.75"},
      {"state changed", 0.75, "reloading", "9.2.1", true, "reloading:9.2.1:0.75"},
      {"empty version", 0.75, "reloading", "", false, "reloading:9.2.1:0.75"},
  };
  auto a = a_.Session();
  for (const Step& s : steps) {
    const std::string before = Writes();
    ds::Heartbeat hb = SyncStatusHB({});
    hb.LoadedQTXs = loaded(s.mainBusy);
    hb.QuellorState = s.quellorState;
    hb.QuellorVersion = s.quellorVersion;
    Status(a, hb);
    EXPECT_EQ(Writes() != before, s.written) << s.name;
    EXPECT_EQ(SQL("SELECT a.quellor_state || ':' || a.quellor_version || ':' || l.busy FROM agents a JOIN "
                  "loaded_qtxs l ON l.agent_id = a.id AND l.name = 'main'"),
              s.stored)
        << s.name;
  }
}

TEST_F(AgentSyncTest, AChangedCertificateIsSentAgain) {
  SQL("INSERT INTO certificates_tls (id, name, sha, location_type, created_at, updated_at) VALUES "
      "(9, 'edge-cert', 'sha-cert-9', 2, NOW(), NOW())");
  struct Case {
    std::string name;
    bool assigned;
    std::string reported;
    std::string quellorState;
    bool sent;
  };
  // The third case changes the state column and so writes the agent's row while the fingerprints
  // agree, which shows that a write alone does not cause a certificate to be sent.
  const Case cases[] = {
      {"another fingerprint", true, "sha-cert-8", "running", true},
      {"the same fingerprint", true, "sha-cert-9", "running", false},
      {"the same fingerprint beside a written column", true, "sha-cert-9", "reloading", false},
      {"no certificate", false, "sha-cert-8", "running", false},
  };
  auto a = a_.Session();
  for (const Case& c : cases) {
    SQL(c.assigned ? "INSERT INTO certificates_resources VALUES (9, 21, 'agent') ON CONFLICT DO NOTHING"
                   : "DELETE FROM certificates_resources");
    ds::Heartbeat hb = SyncStatusHB({});
    hb.BaseURLCertificateSHA = c.reported;
    hb.QuellorState = c.quellorState;
    Status(a, hb);
    // Proves that the status step ran to its write, so silence on the certificate subject below is
    // a decision and not a run that never got there.
    EXPECT_EQ(SQL("SELECT quellor_state FROM agents WHERE id = 21"), c.quellorState) << c.name;
    auto got = Drain("certificate.certificate", 300, c.sent ? 1 : 0);
    ASSERT_EQ(got.size(), c.sent ? 1u : 0u) << c.name;
    if (!c.sent) continue;
    auto cert = nlohmann::json::parse(got[0]);
    EXPECT_EQ(cert["id"], 9) << c.name;
    EXPECT_EQ(cert["sha"], "sha-cert-9") << c.name;
  }
}

TEST_F(AgentSyncTest, GroupStatesGiveTheExpectedFingerprintTheCleanUpAndTheReset) {
  LogCapture logs;
  auto a = a_.Session();
  // Computing the fingerprint and cleaning up are requested together in each run, and the reset
  // after lost groups only when `resync` is set.
  auto groupSteps = [&](bool resync) {
    Run(a_, a, [&](agentSync& s) {
      s.needComputeSHA = true;
      s.needCleanStaleQGs = true;
      s.needResyncLostQGs = resync;
    });
  };
  auto reset = [&] {
    std::lock_guard lock(a->expectedSHAMu);
    // A planted value, so that the empty fingerprint expected for an agent without states has to
    // come from the run and cannot be one left from the start.
    a->expectedSHA = "stale";
    a->shaMismatchSince = helpers::Now();
  };

  // No states: the empty fingerprint and an empty list.
  reset();
  groupSteps(false);
  EXPECT_EQ(a->ExpectedSHA(), "");
  EXPECT_EQ(Drain("agent.cleanstaleqgs", 300, 1), std::vector<std::string>{"[]"});

  // Deployed or not, every state counts; a failed one is no pending deploy.
  SQL("INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, sha) VALUES (4, 21, true, '', 'sha-g4'), "
      "(9, 21, false, 'compile failed', 'sha-g9')");
  std::vector<ds::QTXDeploy> both(2);
  both[0].QTXGroupID = 9;
  both[0].SHA = "sha-g9";
  both[1].QTXGroupID = 4;
  both[1].SHA = "sha-g4";
  const std::string want = *ds::QTXDeploysSHASimple(both);
  reset();
  groupSteps(false);
  EXPECT_EQ(a->ExpectedSHA(), want);
  {
    std::lock_guard lock(a->expectedSHAMu);
    EXPECT_FALSE(a->shaMismatchSince.has_value());
  }
  EXPECT_EQ(Drain("agent.cleanstaleqgs", 300, 1), std::vector<std::string>{"[4,9]"});

  // A deploy waiting for its answer anywhere holds the clean-up back.
  SQL("INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error) VALUES (4, 33, false, '')");
  // The new row has neither been deployed nor has it an error, which makes it pending, though it
  // belongs to agent 33. Group 9 of agent 21 is not deployed either but has an error, and it did
  // not hold back the clean-up above.
  groupSteps(false);
  EXPECT_TRUE(Drain("agent.cleanstaleqgs").empty());
  EXPECT_TRUE(logs.WaitFor(R"(Agent edge1\(ID: 21\) skipping clean-stale-QGs, system has pending deploys)"));
  SQL("DELETE FROM qg_states WHERE agent_id = 33");

  // Lost groups: every state back to not deployed; with none deployed the
  // rows stay.
  groupSteps(true);
  // Group 4 was deployed, which is enough to reset both rows: group 9 loses its "compile failed"
  // although it was not deployed before.
  EXPECT_EQ(SQL("SELECT string_agg(qtx_group_id || ':' || deployed || ':' || error || ':' || (last_failed IS NOT "
                "NULL), ',' ORDER BY qtx_group_id) FROM qg_states"),
            "4:false:agent reported no deployments:true,9:false:agent reported no deployments:true");
  // Both rows are undeployed by now. Another text and an empty last_failed are set so that a
  // second reset would show up in the check below.
  SQL("UPDATE qg_states SET error = 'compile failed', last_failed = NULL");
  groupSteps(true);
  EXPECT_EQ(SQL("SELECT string_agg(error || ':' || (last_failed IS NULL), ',') FROM qg_states"),
            "compile failed:true,compile failed:true");
  Drain("agent.cleanstaleqgs");
}

TEST_F(AgentSyncTest, AFailedReadOrLockDropsItsSteps) {
  LogCapture logs;
  auto a = a_.Session();
  a_.Fail("FROM qg_states");
  Run(a_, a, [](agentSync& s) {
    s.needComputeSHA = true;
    s.needCleanStaleQGs = true;
  });
  a_.Heal();
  EXPECT_TRUE(logs.WaitFor("failed to get QGStates for agent 21: server closed"));
  // An agent without groups is sent "[]", so a failed read treated as an empty result would tell
  // this agent that none of its groups is wanted.
  EXPECT_TRUE(Drain("agent.cleanstaleqgs").empty());

  a_.Fail("pg_try_advisory_lock");
  Run(a_, a, [](agentSync& s) {
    // The configuration push is not requested, only a fingerprint given. Finding the lock taken
    // would make the session adopt it, as in the two-instance test; failing to ask for the lock
    // must not.
    s.needCleanStaleQGs = true;
    s.configSHA = "cfg-3";
  });
  a_.Heal();
  EXPECT_TRUE(logs.WaitFor("failed to acquire agent sync lock for agent 21: "));
  EXPECT_TRUE(Drain("agent.cleanstaleqgs").empty());
  std::lock_guard lock(a->sync.mu);
  EXPECT_EQ(a->lastConfigSHA, "");
}

// API calls hold at most their share of the pool: with every call's
// statement held (the sessions table locked), an agent's synchronisation
// still finds its lock's connection and the one for its statements; each
// held statement is cancelled once it has run nats-timeout and its call is
// answered as a failed read.
TEST_F(AgentSyncTest, HeldAPIStatementsLeaveTheSynchronisationItsConnections) {
  SyncInstance small;
  ASSERT_TRUE(small.Start(Conninfo(), 4));
  small.t.apiStatementBound = args::GetNatsTimeout();  // as Setup sets it
  ASSERT_FALSE(small.t.Subscribe());
  ASSERT_FALSE(small.t.nc->Flush());
  testing::SQLSession holder(Conninfo());
  holder.Run("BEGIN");
  holder.Run("LOCK TABLE sessions IN ACCESS EXCLUSIVE MODE");
  // Checked before a call is sent, so that the calls are certain to meet the lock. ACCESS
  // EXCLUSIVE conflicts even with a plain SELECT and lasts until the holder's ROLLBACK.
  ASSERT_EQ(SQL("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = 'sessions' "
                "AND l.mode = 'AccessExclusiveLock' AND l.granted"),
            "1");

  auto replies = agent_->SubscribeSync("held-api.*");
  ASSERT_TRUE(replies.ok());
  // More calls than the pool's 4 connections, so without a limit they could take all of them.
  constexpr int kCalls = 6;
  for (int i = 0; i < kCalls; ++i) {
    ds::Request r;
    r.SessionID = "s-held";
    r.Method = "GET";
    r.TraceID = fmt::format("held-{}", i);
    // Each call has a reply subject of its own under one wildcard subscription. The answers may
    // come in any order, so the loop below counts them and does not match them to calls.
    ASSERT_FALSE(agent_->PublishRequest(small.t.sgen->APILogEntries(), fmt::format("held-api.{}", i), *ds::Marshal(r)));
  }
  ASSERT_FALSE(agent_->Flush());
  ASSERT_TRUE(SyncEventually([&] {
    return SQL("SELECT count(*) > 0 FROM pg_stat_activity WHERE datname = current_database() AND "
               "wait_event_type = 'Lock'") == "t";
  })) << "no call waits on the lock";

  Answer(std::string(kSyncConfigured));
  auto a = small.Session();
  Run(small, a, [](agentSync& s) {
    s.needConfigSync = true;
    s.configSHA = "cfg-9";
  });
  {
    std::lock_guard lock(a->sync.mu);
    EXPECT_EQ(a->lastConfigSHA, "cfg-9") << "the synchronisation ran beside the held calls";
  }

  for (int i = 0; i < kCalls; ++i) {
    // Generous on purpose: with one held statement each and the 2 s timeout, six calls handled one
    // after another already need about 12 s.
    auto m = (*replies)->NextMsg(Duration{120 * Duration::kSecond});
    ASSERT_TRUE(m.ok()) << "call " << i << " was not answered";
    // Parsing without exceptions gives a discarded value for bad JSON, which the next check turns
    // into a failure that shows the text.
    const nlohmann::json got = nlohmann::json::parse(m->Data, nullptr, false);
    ASSERT_TRUE(got.is_object()) << m->Data;
    EXPECT_EQ(got["Error"]["errorCode"], 500) << m->Data;
    EXPECT_EQ(got["Error"]["errorMsg"], "query failed, wrong query parameters?") << m->Data;
  }
  // Released only after the last answer, so each of them was given while the table was still
  // locked.
  holder.Run("ROLLBACK");
  small.Stop();
}

// Agents that do not answer their configuration push hold a worker for one
// nats-timeout at most and then wait parked, with their later requests
// merged; the answering agents around them are synchronised meanwhile,
// also those asked for after the silent ones.
TEST_F(AgentSyncTest, SilentAgentsWaitParkedAndDelayNoOther) {
  LogCapture logs;
  Flags("10s");
  a_.t.ah->Setup();  // the park follows nats-timeout
  ASSERT_EQ(a_.t.ah->SyncQueue()->Workers(), AgentHandler::kSyncWorkers);
  // Agents 1 and 2 are silent, 3 to 14 answer, and from 15 on there is one for each worker. Agent
  // i has the row id 100 + i and the session at index i; index 0 stays unused.
  constexpr int kSilent = 2, kAnswering = 12, kLater = static_cast<int>(AgentHandler::kSyncWorkers);
  constexpr int kAll = kSilent + kAnswering + kLater;
  std::string seed;
  for (int i = 1; i <= kAll; ++i)
    seed += fmt::format("INSERT INTO agents (id, name, private_token_id, agent_version, state, created_at, updated_at) "
                        "VALUES ({}, 'fleet{}', 12, '7.6.2', 1, NOW(), NOW());",
                        100 + i, i);
  SQL(seed);
  std::mutex mu;
  std::map<std::string, int> requests;
  auto isSilent = [](const std::string& subject) {
    return subject == "v1.agent.12-fleet1.agent.configure" || subject == "v1.agent.12-fleet2.agent.configure";
  };
  // The handler refers to mu and requests, which are locals of this test, so it has to be
  // unsubscribed before they go. The counters are guarded because the handler runs while the test
  // reads them.
  auto responder = agent_->Subscribe("v1.agent.*.agent.configure", [&](const qnats::Msg& m) {
    {
      std::lock_guard lock(mu);
      ++requests[m.Subject];
    }
    if (!isSilent(m.Subject)) (void)agent_->Publish(m.Reply, std::string(kSyncConfigured));
  });
  ASSERT_TRUE(responder.ok());
  ASSERT_FALSE(agent_->Flush());
  auto requestsOf = [&](int i) {
    std::lock_guard lock(mu);
    return requests[fmt::format("v1.agent.12-fleet{}.agent.configure", i)];
  };

  std::vector<std::shared_ptr<Agent>> sessions(kAll + 1);
  auto submit = [&](int i) {
    // A session is made on the first call and reused afterwards, so the second request for a
    // silent agent meets the very session that is parked.
    if (!sessions[i]) {
      Agent::Identity id;
      id.natsName = fmt::format("12-fleet{}", i);
      id.name = fmt::format("fleet{}", i);
      id.tokenID = 12;
      id.ownerOrgID = 3;
      sessions[i] = std::make_shared<Agent>(a_.t.ah.get(), std::move(id));
      ASSERT_FALSE(sessions[i]->Setup());
      sessions[i]->agentID.store(100 + i);
    }
    {
      std::lock_guard lock(sessions[i]->sync.mu);
      sessions[i]->sync.needConfigSync = true;
      sessions[i]->sync.agent.ID = 100 + i;
      sessions[i]->sync.agent.Name = sessions[i]->name;
      sessions[i]->sync.agent.PrivateTokenID = 12;
      sessions[i]->sync.configSHA = "cfg-1";
    }
    // Unlike Run this does not wait for the end, because the runs of many agents have to overlap
    // here.
    ASSERT_TRUE(a_.t.ah->SyncQueue()->Submit(sessions[i]));
  };
  auto synced = [&](int from, int to) {
    for (int i = from; i <= to; ++i) {
      std::lock_guard lock(sessions[i]->sync.mu);
      if (sessions[i]->lastConfigSHA != "cfg-1") return false;
    }
    return true;
  };
  auto scheduler = a_.t.ah->SyncQueue();

  // The silent ones first: they take two workers.
  for (int i = 1; i <= kSilent; ++i) submit(i);
  // Both requests have to be out before the others are submitted; only then is it certain that two
  // workers are taken up by silent agents.
  ASSERT_TRUE(SyncEventually([&] { return requestsOf(1) == 1 && requestsOf(2) == 1; }));
  for (int i = kSilent + 1; i <= kSilent + kAnswering; ++i) submit(i);
  ASSERT_TRUE(SyncEventually([&] { return synced(kSilent + 1, kSilent + kAnswering); }));
  // All of them done while the silent pushes still wait for their replies.
  EXPECT_EQ(scheduler->parked.load(), 0u);
  // Count is given its text with a bare parenthesis, where the patterns for WaitFor escape theirs.
  EXPECT_EQ(logs.Count("config sync for agent fleet1("), 0u);

  // The pushes wait one nats-timeout (10 s) from when they were sent.
  ASSERT_TRUE(SyncEventually([&] { return scheduler->parked.load() == 2; }, std::chrono::seconds(60)));
  EXPECT_TRUE(logs.WaitFor(R"(config sync for agent fleet1\(101\) failed: )"));
  // A new request of a parked agent waits for the park; it holds no worker,
  // so as many other agents as there are workers run now.
  const uint64_t merged0 = scheduler->merged.load();
  for (int i = 1; i <= kSilent; ++i) submit(i);
  // Both requests are merged into the parked sessions and none becomes a separate entry.
  EXPECT_EQ(scheduler->merged.load() - merged0, uint64_t{kSilent});
  for (int i = kSilent + kAnswering + 1; i <= kAll; ++i) submit(i);
  ASSERT_TRUE(SyncEventually([&] { return synced(kSilent + kAnswering + 1, kAll); }));
  // Still the one request from the beginning: the merged work has not been pushed yet, and the
  // queued mark below shows that it is not forgotten either.
  EXPECT_EQ(requestsOf(1), 1);
  EXPECT_EQ(requestsOf(2), 1);
  EXPECT_EQ(sessions[1]->queued.load(), 1u);
  for (int i = kSilent + 1; i <= kAll; ++i) EXPECT_EQ(requestsOf(i), 1) << i;
  EXPECT_EQ(logs.Count("sync queue full"), 0u);
  (*responder)->Unsubscribe();
}

}  // namespace
}  // namespace tulmar::tulmar
