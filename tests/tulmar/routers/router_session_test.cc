// The router session on the real PostgreSQL and bus, with a recording
// double for the handler's side. The test plays the router: it hands the
// session heartbeats and listens on the router-bound subjects. Time moves on
// a fake clock; statements are counted on the handle's pool.

#include <gtest/gtest.h>

#include <fmt/format.h>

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
#include "dbl/dbl.h"
#include "dbl/routers.h"
#include "dbm/memdb.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tokens/tokens.h"
#include "tulmar/routers/router.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/sessions/session_timer.h"
#include "tulmar/runtime/work_pool.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using testing::LogCapture;

// SetUp assigns this to t.UID and HB() reports it by default, so a heartbeat passes the UID check
// unless a test hands in another value.
constexpr std::string_view kRSServerUID = "uid-2b91-installation";
// Every session gets this key, and its unmistakable text lets tests count it in the captured log
// and expect 0.
constexpr std::string_view kRSPrivKey = "rs-private-key-0123456789abcdef";

// The handler's side: real pool and timer, the calls recorded. deployAll
// waits while `holdDeployAll` is set.
class RecordingRouterHost final : public RouterSessionHost {
 public:
  // The timer makes its rounds every 20 ms of real time while the deadlines it compares sit on the
  // fake clock. That is why tests advance the clock and then sleep about 200 ms to let several
  // rounds pass.
  RecordingRouterHost() : pool(64) {
    pool.Start(4, "router session test task failed");
    timer.Start(std::chrono::milliseconds(20), "router session test timer failed");
  }
  // Release has to come first: a deployAll still waiting on the condition variable would keep its
  // thread, and Join could not return if that thread belongs to the pool.
  ~RecordingRouterHost() override {
    Release();
    timer.Stop();
    pool.Stop();
    pool.Join();
  }

  Tulmar& Server() override { return t; }
  // The key is recorded and the session is left running, so a test that wants it ended calls Stop
  // itself.
  void QuitRouter(const std::string& key) override {
    std::lock_guard lock(mu);
    quits.push_back(key);
  }
  void DeployOne(const ds::Router& r) override {
    std::lock_guard lock(mu);
    deployOnes.push_back(r);
  }
  // The call is recorded before the wait, so a test can see the count rise while the call is still
  // held. The wait gives up `mu`, which keeps Read and Release usable meanwhile. With the hold
  // set, a direct Heartbeat that reaches this would block the test's own thread.
  void deployAll(int64_t generation) override {
    std::unique_lock lock(mu);
    deployAlls.push_back(generation);
    cv.notify_all();
    cv.wait(lock, [&] { return !holdDeployAll; });
  }
  bool Post(std::function<void()> task) override { return pool.Post(std::move(task)); }
  SessionTimer& Timer() override { return timer; }
  // Never started: sessions stay queued.
  std::shared_ptr<SyncScheduler<Router>> SyncQueue() const override { return syncQueue; }

  // The flag changes under `mu`, so a waiter cannot miss the wake-up between testing the flag and
  // going to sleep. Repeated calls do no harm; the hand-off test, TearDown and the destructor may
  // each make one.
  void Release() {
    std::lock_guard lock(mu);
    holdDeployAll = false;
    cv.notify_all();
  }
  // The `auto` return type drops references, so a lambda that returns one of the vectors yields a
  // copy made under the lock. The lambda must not call Read or Release, because `mu` is not
  // recursive.
  template <class F>
  auto Read(F f) {
    std::lock_guard lock(mu);
    return f();
  }

  Tulmar t;
  dbm::MemoryDB store;
  WorkPool pool;
  SessionTimer timer;
  std::shared_ptr<SyncScheduler<Router>> syncQueue =
      std::make_shared<SyncScheduler<Router>>([](Router&) { return false; }, std::chrono::milliseconds(0));
  // Guards the hold flag and the three recording vectors. Being declared after pool and timer, it
  // is destroyed before them, so the destructor body must have ended their threads by then.
  std::mutex mu;
  std::condition_variable cv;
  bool holdDeployAll = false;
  std::vector<std::string> quits;
  std::vector<ds::Router> deployOnes;
  std::vector<int64_t> deployAlls;
};

class RouterSessionTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so the failure has to be
    // tested here before the database is used.
    if (HasFatalFailure()) return;
    // The sessions read the options: statistics, the configuration push.
    args::ResetForTesting();
    // Error objects convert to true when they carry an error, so ASSERT_FALSE here and further
    // down expects success.
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
    helpers::SetClockForTesting(&clock_);
    // Row 7 is the token that Session() names. Emptying the tables for each test is what allows
    // later queries to read `FROM routers` without a WHERE clause.
    SQL("TRUNCATE routers, private_tokens, ownerships, old_tokens RESTART IDENTITY;"
        "INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES "
        "(7, 'edge-7', '" + token7_ + "', NOW(), NOW());"
        "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 7, 9, 5);");
    // The pool writes its statements to `sql_`. SQL() opens its own access through Conninfo(), so
    // a test's own queries do not disturb the counts.
    pool_ = std::make_shared<dbl::testing::HookedPool>(
        std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 4, &sql_)));
    pool_->hookTransactions = true;
    Tulmar& t = host_.t;
    ASSERT_TRUE(testing::WireComponents(t, pool_, testing::ConnectBus(), host_.store));
    t.UID = std::string(kRSServerUID);
    // A second connection, separate from the server's, so the listening side stays up when a test
    // closes `host_.t.nc`.
    bus_ = testing::ConnectBus();
    ASSERT_TRUE(bus_);
    for (const char* task : {"setuid", "status", "lock"}) {
      // The wildcard stands for the session key: a setuid for key 7-edge arrives on
      // v1.router.7-edge.router.setuid.
      auto sub = bus_->SubscribeSync(fmt::format("v1.router.*.router.{}", task));
      ASSERT_TRUE(sub.ok());
      subs_[task] = *sub;
    }
    // Core NATS does not replay messages, so the server must know the subscriptions before a
    // session publishes. Without the flush an early message could be lost and Drain would wrongly
    // report silence.
    ASSERT_FALSE(bus_->Flush());
  }
  // Held calls are released before the sessions stop, and the sessions stop before the bus and
  // database close beneath them. The null checks cover a SetUp that ended early. The global clock
  // pointer is cleared because `clock_` dies with the fixture.
  void TearDown() override {
    host_.Release();
    for (auto& s : sessions_) s->Stop();
    subs_.clear();
    if (bus_) bus_->Close();
    if (host_.t.nc) host_.t.nc->Close();
    if (host_.t.dbl) host_.t.dbl->Close();
    helpers::SetClockForTesting(nullptr);
    args::ResetForTesting();
  }

  // A failed query is reported as a test failure and yields an empty string, so callers go on
  // without a value.
  std::string SQL(const std::string& text) {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << v.err().text();
    return v.ok() ? *v : "";
  }

  // A running session of `name` under token 7.
  std::shared_ptr<Router> Session(const std::string& name) {
    // The key joins token id and name, so "edge" becomes "7-edge". The router keeps a plain
    // pointer to `host_`, which outlives it because `sessions_` is declared later and destroyed
    // earlier.
    auto r = std::make_shared<Router>(
        &host_, Router::Identity{fmt::format("7-{}", name), name, 7, std::string(kRSPrivKey), 5});
    EXPECT_FALSE(r->Setup());
    r->Run();
    sessions_.push_back(r);
    return r;
  }

  // The defaults describe a healthy router with the right UID. SHA stays empty, which on its own
  // leads the session to its empty-fingerprint check.
  static ds::Heartbeat HB(ds::NodeState state = ds::NodeState::Running, std::string version = "3.4.1",
                          std::string uid = std::string(kRSServerUID)) {
    ds::Heartbeat hb;
    hb.State = state;
    hb.Version = std::move(version);
    hb.UID = std::move(uid);
    hb.UptimeSeconds = 600;
    return hb;
  }

  // Messages on the router-bound subject of `task` within `wait`, as
  // subject and body.
  std::vector<std::pair<std::string, std::string>> Drain(const std::string& task,
                                                          int64_t waitMs = 300) {
    // The wait starts anew after each message, so an empty result means 300 ms of silence by
    // default. `task` must be one of the names subscribed in SetUp, since the map would otherwise
    // add a null entry and dereference it.
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
      auto m = subs_[task]->NextMsg(Duration{waitMs * Duration::kMillisecond});
      if (!m.ok()) return out;
      out.emplace_back(m->Subject, m->Data);
    }
  }
  // Lines of `text` once `want` of them are written (the log writes
  // behind), or what is there after 10 s.
  static size_t Lines(const LogCapture& logs, const std::string& text, size_t want = 1) {
    // A timeout is not reported here; the count returned then falls short and the caller's
    // comparison fails.
    Eventually([&] { return logs.Count(text) >= want; });
    return logs.Count(text);
  }
  // Polls in real time, 1000 rounds of 10 ms, whatever the fake clock says. One last try follows
  // the final sleep.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // 0 means that no such row exists and -1 that the query itself failed, so a test expecting 0
  // does not pass on a database error.
  int64_t RowID(const std::string& name) {
    const std::string v = SQL(fmt::format("SELECT COALESCE(MAX(id), 0) FROM routers WHERE name = '{}'", name));
    return v.empty() ? -1 : std::stoll(v);
  }

  helpers::FakeClock clock_{helpers::Time::FromUnix(1772445600, 0)};  // 2026-03-02T10:00:00Z
  std::string token7_ = *tokens::NewUID(7, ds::TokenType::Private);
  // Declared before `pool_` because the pool is given its address and must not outlive it.
  testing::SQLTexts sql_;
  std::shared_ptr<dbl::testing::HookedPool> pool_;
  RecordingRouterHost host_;
  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::map<std::string, std::shared_ptr<qnats::NatsSubHelper>> subs_;
  std::vector<std::shared_ptr<Router>> sessions_;
};

TEST_F(RouterSessionTest, FirstHeartbeatCreatesTheRowThenSteadyStateSendsNothing) {
  LogCapture logs;
  auto r = Session("edge");
  ds::Heartbeat hb = HB();
  hb.ConfigSHA = "cfg-1";
  // Called directly, the heartbeat runs on the test's thread, so its effects can be checked as
  // soon as it returns. OfferHB, by contrast, hands it to the session's own processing.
  r->Heartbeat(hb);

  // State 1 is Running. The column config_sha stays empty although the heartbeat reported cfg-1;
  // the reported value is kept in `rsync`, as checked below.
  EXPECT_EQ(SQL("SELECT name || '|' || private_token_id || '|' || router_version || '|' || state || '|' || "
                "config_sha || '|' || to_char(last_state_change AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') "
                "FROM routers"),
            "edge|7|3.4.1|1||2026-03-02 10:00:00");
  const int64_t id = RowID("edge");
  EXPECT_EQ(r->routerID.load(), id);
  const dbm::RouterHB entry = host_.store.ReadRouterHB("edge", 7);
  EXPECT_EQ(entry.State, ds::NodeState::Running);
  ASSERT_TRUE(entry.Last);
  EXPECT_EQ(*entry.Last, clock_.Now());
  {
    std::lock_guard lock(r->rsync.mu);
    EXPECT_TRUE(r->rsync.needConfigSync);
    EXPECT_EQ(r->rsync.router.ID, id);
    EXPECT_EQ(r->rsync.router.State, ds::NodeState::Running);
    EXPECT_EQ(r->rsync.configSHA, "cfg-1");
  }
  EXPECT_TRUE(Drain("setuid").empty());

  // Nothing changed and the fingerprints agree: no statement at all.
  r->setExpectedRoutingSHA("rt-1");
  // With a non-empty SHA equal to the expected one, neither the empty-fingerprint check nor the
  // mismatch check has a reason to read the row.
  hb.SHA = "rt-1";
  const size_t before = sql_.Count();
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(5 * Duration::kSecond);
    r->Heartbeat(hb);
  }
  // Comparing the texts instead of a count makes a failure print the statements that were sent.
  EXPECT_EQ(sql_.Since(before), std::vector<std::string>{});
  EXPECT_EQ(host_.Read([&] { return host_.deployAlls.size() + host_.deployOnes.size(); }), 0u);
  EXPECT_EQ(logs.Count(std::string(kRSPrivKey)), 0u);
}

TEST_F(RouterSessionTest, UIDDecidesWhetherTheHeartbeatGoesOn) {
  LogCapture logs;
  struct Case {
    std::string name;
    ds::NodeState state;
    std::string uid;
    bool processed;
    std::string line;  // empty: no setuid
  };
  // An empty UID is answered with setuid and the heartbeat still goes on. A foreign UID is
  // answered too, but the heartbeat ends there. A Locked router is let through with a foreign UID
  // and gets no setuid.
  const Case cases[] = {
      {"edge-own", ds::NodeState::Running, std::string(kRSServerUID), true, ""},
      {"edge", ds::NodeState::Running, "", true,
       fmt::format("Router edge(PT: 7) have no UID yet, sending {}", kRSServerUID)},
      {"edge-other", ds::NodeState::Running, "uid-foreign",
       false, fmt::format("Router edge-other(PT: 7) have wrong UID uid-foreign compared to tulmar {}", kRSServerUID)},
      {"edge-locked", ds::NodeState::Locked, "uid-foreign", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Session(c.name);
    const size_t before = sql_.Count();
    r->Heartbeat(HB(c.state, "3.4.1", c.uid));
    auto setuid = Drain("setuid");
    if (c.line.empty()) {
      EXPECT_TRUE(setuid.empty());
    } else {
      ASSERT_EQ(setuid.size(), 1u);
      EXPECT_EQ(setuid[0].first, fmt::format("v1.router.7-{}.router.setuid", c.name));
      EXPECT_EQ(setuid[0].second, kRSServerUID);
      EXPECT_EQ(Lines(logs, c.line), 1u) << logs.Text();
    }
    // A refused heartbeat leaves no entry in the memory store, and reading a missing one gives the
    // value-initialised state.
    EXPECT_EQ(host_.store.ReadRouterHB(c.name, 7).State, c.processed ? c.state : ds::NodeState{});
    EXPECT_EQ(RowID(c.name) > 0, c.processed);
    // The refusal comes before any database work. RowID above ran its query outside the counted
    // pool, so the count is still exact.
    if (!c.processed) EXPECT_EQ(sql_.Count(), before);
  }
}

TEST_F(RouterSessionTest, ChangesAreMirroredIntoTheRow) {
  auto r = Session("edge");
  r->Heartbeat(HB());
  const int64_t id = RowID("edge");
  {
    // Puts the session in the state it has after a configuration sync, so that the clearing by the
    // version change can be seen.
    std::lock_guard lock(r->rsync.mu);
    r->lastConfigSHA = "cfg-synced";
    r->rsync.needConfigSync = false;
  }

  // A new version: one UPDATE of the four columns, the fingerprints cleared.
  SQL("UPDATE routers SET config_sha = 'cfg-synced'");
  clock_.Advance(60 * Duration::kSecond);
  size_t before = sql_.Count();
  r->Heartbeat(HB(ds::NodeState::Running, "3.5.0"));
  auto sent = sql_.Since(before);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("UPDATE routers SET")) << sent[0];
  // The time is the start, 10:00:00, plus the 60 s advanced; the empty middle field is the cleared
  // config_sha.
  EXPECT_EQ(SQL("SELECT router_version || '|' || config_sha || '|' || "
                "to_char(last_state_change AT TIME ZONE 'UTC', 'HH24:MI:SS') FROM routers"),
            "3.5.0||10:01:00");
  {
    std::lock_guard lock(r->rsync.mu);
    EXPECT_EQ(r->lastConfigSHA, "");
    EXPECT_TRUE(r->rsync.needConfigSync);
    EXPECT_EQ(r->rsync.router.ID, id);
    r->rsync.needConfigSync = false;
  }

  // The liveness task set the entry to Down: the next Running heartbeat is
  // a change; an entry that only grew old is not.
  host_.store.SetRouterState("edge", 7, ds::NodeState::Down);
  clock_.Advance(60 * Duration::kSecond);
  r->Heartbeat(HB(ds::NodeState::Running, "3.5.0"));
  EXPECT_EQ(SQL("SELECT to_char(last_state_change AT TIME ZONE 'UTC', 'HH24:MI:SS') FROM routers"), "10:02:00");
  clock_.Advance(600 * Duration::kSecond);
  before = sql_.Count();
  r->Heartbeat(HB(ds::NodeState::Running, "3.5.0"));
  EXPECT_EQ(sql_.Count() - before, 1u);  // the empty-fingerprint check's one read

  // Failing adds the event; Down asks for no configuration.
  {
    std::lock_guard lock(r->rsync.mu);
    r->rsync.needConfigSync = false;
  }
  r->Heartbeat(HB(ds::NodeState::Failing, "3.5.0"));
  auto events = host_.store.GetAllEvents()["router"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, dbm::EventFailing);
  r->Heartbeat(HB(ds::NodeState::Down, "3.5.0"));
  // Down is stored as 3, the same number the fingerprint test writes to make a row look down.
  EXPECT_EQ(SQL("SELECT state FROM routers"), "3");
  std::lock_guard lock(r->rsync.mu);
  EXPECT_FALSE(r->rsync.needConfigSync);
  EXPECT_EQ(r->rsync.router.State, ds::NodeState::Down);
}

TEST_F(RouterSessionTest, RoutingFingerprintsAskForPushes) {
  LogCapture logs;
  struct Case {
    std::string name;
    std::string expected, reported, rowSHA;
    int rowState;
    size_t deployAlls, deployOnes;
    std::vector<size_t> reads;  // statements of each heartbeat
  };
  // edge-first has no expected value, so each heartbeat asks for deployAll without a read.
  // edge-stale reads the row and redeploys it each time; edge-down reads it too, but state 3 stops
  // the push. edge-empty reads once, finds an empty row SHA and skips the read afterwards.
  // edge-lost finds "s" in the row on each of its three heartbeats, so it reads and redeploys
  // three times.
  const Case cases[] = {
      {"edge-first", "", "abc", "", 1, 2, 0, {0, 0}},
      {"edge-stale", "x", "y", "", 1, 0, 2, {1, 1}},
      {"edge-down", "x", "y", "", 3, 0, 0, {1, 1}},
      {"edge-empty", "", "", "", 1, 0, 0, {1, 0, 0}},
      {"edge-lost", "", "", "s", 1, 0, 3, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Session(c.name);
    // Creates the row that the UPDATE below changes. It does not use up the empty check:
    // edge-empty still makes one read on its first counted heartbeat.
    r->Heartbeat(HB());
    SQL(fmt::format("UPDATE routers SET sha = '{}', state = {} WHERE name = '{}'", c.rowSHA, c.rowState, c.name));
    r->setExpectedRoutingSHA(c.expected);
    // Drops whatever the previous case and the creating heartbeat recorded, so the counts belong
    // to this case's heartbeats.
    host_.Read([&] {
      host_.deployAlls.clear();
      host_.deployOnes.clear();
      return 0;
    });
    ds::Heartbeat hb = HB();
    hb.SHA = c.reported;
    std::vector<size_t> reads;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      const size_t before = sql_.Count();
      r->Heartbeat(hb);
      reads.push_back(sql_.Count() - before);
    }
    EXPECT_EQ(reads, c.reads);
    // With parentheses this is a vector of that many zeros, so 2 gives {0, 0}: both calls must
    // carry generation 0.
    EXPECT_EQ(host_.Read([&] { return host_.deployAlls; }), std::vector<int64_t>(c.deployAlls, 0));
    auto ones = host_.Read([&] { return host_.deployOnes; });
    ASSERT_EQ(ones.size(), c.deployOnes);
    for (const ds::Router& one : ones) {
      EXPECT_EQ(one.ID, RowID(c.name));
      EXPECT_EQ(one.SHA, c.rowSHA);
    }
  }
  EXPECT_EQ(Lines(logs, "Router edge-lost(PT: 7) reports empty routing but DB SHA is s, forcing full DeployOne", 3),
            3u);

  // A reported fingerprint makes the empty check read the row once more.
  auto r = sessions_[3];
  ds::Heartbeat hb = HB();
  hb.SHA = "abc";
  r->Heartbeat(hb);
  hb.SHA.clear();
  const size_t before = sql_.Count();
  r->Heartbeat(hb);
  r->Heartbeat(hb);
  EXPECT_EQ(sql_.Count() - before, 1u);
}

TEST_F(RouterSessionTest, HealthDigestAsksForTheFullHealthOnce) {
  LogCapture logs;
  auto r = Session("edge");
  struct Step {
    std::string sha;
    bool full;
    bool published;
  };
  // h1 differs from the stored empty digest and is requested; its repeat is not. h2 arrives with
  // the full health, so it is stored without a request. The empty digest is stored silently, and
  // h2 without the full health then differs again and is requested.
  const Step steps[] = {
      {"h1", false, true}, {"h1", false, false}, {"h2", true, false}, {"", false, false}, {"h2", false, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sha);
    ds::Heartbeat hb = HB();
    hb.HealthSHA = s.sha;
    hb.HealthFull = s.full;
    r->Heartbeat(hb);
    auto status = Drain("status");
    if (s.published) {
      ASSERT_EQ(status.size(), 1u);
      EXPECT_EQ(status[0].first, "v1.router.7-edge.router.status");
      EXPECT_EQ(status[0].second, "null");
    } else {
      EXPECT_TRUE(status.empty());
    }
    // The new digest is stored even when the full health was merely requested, which is why a
    // repeat of it does not ask again.
    EXPECT_EQ(r->lastHealthSHA, s.sha);
  }
  // Both lines show an empty "have", because the second request for h2 came after the empty digest
  // had replaced the stored one.
  EXPECT_EQ(Lines(logs, "Router edge(PT: 7) HealthSHA mismatch (have: , got: h1), requesting full health sync"), 1u);
  EXPECT_EQ(Lines(logs, "Router edge(PT: 7) HealthSHA mismatch (have: , got: h2), requesting full health sync"), 1u);
}

TEST_F(RouterSessionTest, OldNameGetsNoRowAndAVanishedRowIsMadeAgain) {
  LogCapture logs;
  // Lists the name under token 7 in old_tokens, which keeps the session from creating a row for
  // it.
  ASSERT_FALSE(host_.t.dbl->Routers.InsertToOldPrivToken("edge-moved", token7_));
  auto moved = Session("edge-moved");
  moved->Heartbeat(HB());
  // The change to Failing makes the session try to write the state, and that attempt is what logs
  // the missing row.
  moved->Heartbeat(HB(ds::NodeState::Failing));
  EXPECT_EQ(RowID("edge-moved"), 0);
  EXPECT_EQ(moved->routerID.load(), 0);
  EXPECT_EQ(Lines(logs, "Router edge-moved(PT: 7) failed to mirror state Failing, no routers row for 7-edge-moved: "
                       "no rows in result set"),
            1u)
      << logs.Text();

  auto r = Session("edge");
  r->Heartbeat(HB());
  const int64_t id = RowID("edge");
  SQL("DELETE FROM routers WHERE name = 'edge'");
  // The new version forces an UPDATE by the remembered id. It matches nothing, so the id is reset
  // to 0 and this heartbeat ends without a row; the next one creates it.
  r->Heartbeat(HB(ds::NodeState::Running, "3.5.0"));
  const std::string vanished =
      fmt::format("Router edge(PT: 7) state mirror write matched no row for id {}, re-resolving", id);
  EXPECT_EQ(Lines(logs, vanished), 1u);
  EXPECT_EQ(r->routerID.load(), 0);
  r->Heartbeat(HB(ds::NodeState::Running, "3.5.0"));
  // The identity sequence does not go back after a DELETE, so the new row has a higher id than the
  // old.
  EXPECT_GT(RowID("edge"), id);
  EXPECT_EQ(r->routerID.load(), RowID("edge"));
}

TEST_F(RouterSessionTest, FailuresAreLoggedAndTheNextHeartbeatTriesAgain) {
  LogCapture logs;
  struct Case {
    std::string name;
    std::string statement;  // a statement containing this fails
    std::string line;
  };
  const Case cases[] = {
      {"edge-read", "SELECT id, router_version, state FROM routers", "failed to fetch router: "},
      {"edge-old", "FROM old_tokens", "failed to fetch old tokens: "},
      {"edge-make", "INSERT INTO routers", "failed to create router: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Session(c.name);
    // The lambda refers to the loop's case, so it is removed again before the case ends. It sees
    // the pool's statements, not those of SQL().
    pool_->hook.fail = [&](std::string_view sql) {
      return sql.find(c.statement) != std::string_view::npos ? helpers::Error::New("db refused") : helpers::Error();
    };
    r->Heartbeat(HB());
    pool_->hook.fail = nullptr;
    EXPECT_EQ(Lines(logs, fmt::format("Router {}(PT: 7) {}db refused", c.name, c.line)), 1u) << logs.Text();
    // The failed attempt must leave no entry in memory. With one in place, the identical second
    // heartbeat could pass for unchanged and the row might not be made.
    EXPECT_FALSE(host_.store.ReadRouterHB(c.name, 7).Last);
    r->Heartbeat(HB());
    EXPECT_GT(RowID(c.name), 0);
    EXPECT_TRUE(host_.store.ReadRouterHB(c.name, 7).Last);
  }

  // The fingerprint checks' reads.
  auto r = Session("edge-fetch");
  r->Heartbeat(HB());
  // Both fingerprint checks fetch the row with a query containing this text. The first heartbeat
  // below has no expected value and runs the empty check; the second expects "x" and runs the
  // redeploy check, so each logs one line.
  pool_->hook.fail = [](std::string_view sql) {
    return sql.find("GROUP BY routers.id") != std::string_view::npos ? helpers::Error::New("db refused")
                                                                     : helpers::Error();
  };
  r->Heartbeat(HB());
  r->setExpectedRoutingSHA("x");
  r->Heartbeat(HB());
  pool_->hook.fail = nullptr;
  EXPECT_EQ(Lines(logs, "Router edge-fetch(PT: 7) failed to fetch router for empty-SHA check: db refused"), 1u);
  EXPECT_EQ(Lines(logs, "Router edge-fetch(PT: 7) failed to fetch router for re-deploy: db refused"), 1u);
  EXPECT_TRUE(host_.Read([&] { return host_.deployOnes.empty(); }));

  // A closed bus connection: logged once each, the empty UID still goes on.
  host_.t.nc->Close();
  auto cut = Session("edge-cut");
  ds::Heartbeat hb = HB(ds::NodeState::Running, "3.4.1", "");
  hb.HealthSHA = "h1";
  cut->Heartbeat(hb);
  // WaitFor takes a pattern, hence the escaped brackets; the final dot demands at least one
  // character of error text.
  EXPECT_TRUE(logs.WaitFor(R"(Router edge-cut\(PT: 7\) send UID failed: .)"));
  EXPECT_TRUE(logs.WaitFor(R"(Router edge-cut\(PT: 7\) failed to request full health sync: .)"));
  EXPECT_GT(RowID("edge-cut"), 0);

  // A subject that cannot be made: no queues, no loop.
  Router nameless(&host_, Router::Identity{"", "", 7, std::string(kRSPrivKey), 5});
  EXPECT_TRUE(nameless.Setup());
  EXPECT_EQ(Lines(logs, "Router (PT: 7) could not fetch subject for router: "
                       "Router name cannot be empty, subject text will be invalid"),
            1u);
  // The mailbox is absent after a failed Setup. Run is not called on this router, and it is not
  // put in `sessions_` for TearDown to stop.
  EXPECT_FALSE(nameless.hb);
  EXPECT_EQ(logs.Count(std::string(kRSPrivKey)), 0u);
}

// A heartbeat handed over while one runs never waits nor is dropped: it
// waits in the mailbox, a newer one replaces it, and the newest runs next.
TEST_F(RouterSessionTest, HandOffKeepsTheNewestHeartbeatWhileOneRuns) {
  LogCapture logs;
  auto r = Session("edge");
  r->Heartbeat(HB());
  host_.Read([&] { return host_.holdDeployAll = true; });
  ds::Heartbeat hb = HB();
  // No expected fingerprint is set, so a non-empty SHA leads to deployAll, where the hold keeps
  // this heartbeat running.
  hb.SHA = "abc";
  ASSERT_TRUE(r->OfferHB(hb));
  // The first heartbeat must be inside deployAll before the next is offered; otherwise that one
  // could replace it in the mailbox and the merge count would be 2.
  ASSERT_TRUE(Eventually([&] { return host_.Read([&] { return host_.deployAlls.size(); }) == 1; }));
  const uint64_t merged0 = host_.intake.hbMerged.load();
  hb.SHA = "older";
  ASSERT_TRUE(r->OfferHB(hb));
  hb.SHA = "newest";
  ASSERT_TRUE(r->OfferHB(hb));
  // "older" entered an empty mailbox and counts as no merge; "newest" replaced it and counts as
  // one.
  EXPECT_EQ(host_.intake.hbMerged.load() - merged0, 1u);
  EXPECT_EQ(r->hb->Size(), 1u);
  host_.Release();
  ASSERT_TRUE(Eventually([&] { return host_.Read([&] { return host_.deployAlls.size(); }) == 2; }));
  ASSERT_TRUE(Eventually([&] { return r->hb->Size() == 0 && r->hbLock.load() == 0; }));
  // Time for a third run to show itself, had "older" been kept as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host_.Read([&] { return host_.deployAlls.size(); }), 2u);
  EXPECT_TRUE(logs.WaitFor(R"(no expected routing SHA yet \(reported=newest\))"));
  EXPECT_EQ(logs.Count("reported=older"), 0u);
  EXPECT_EQ(logs.Count("skipping HB"), 0u);
}

TEST_F(RouterSessionTest, IdleTimerEndsASilentSessionAndMessagesRenewIt) {
  LogCapture logs;
  const int64_t start = clock_.Now().UnixNanos();
  auto r = Session("edge");
  EXPECT_EQ(r->idleAt.load(), start + Router::kIdleNs);
  auto quits = [&] { return host_.Read([&] { return host_.quits; }); };

  // A statistics report at 1199 s renews the timer.
  clock_.Advance(1199 * Duration::kSecond);
  ASSERT_TRUE(r->OfferStats(ds::RouterStatDescr{}));
  ASSERT_TRUE(Eventually([&] { return r->idleAt.load() == clock_.Now().UnixNanos() + Router::kIdleNs; }));
  // The clock now stands at 1799 s, past the first deadline of 1200 s but before the renewed one,
  // so nothing may have quit.
  clock_.Advance(600 * Duration::kSecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // timer rounds
  EXPECT_TRUE(quits().empty());

  // This brings the clock to exactly 2399 s: reaching the deadline is enough to end the session.
  clock_.Advance(600 * Duration::kSecond);
  ASSERT_TRUE(Eventually([&] { return !quits().empty(); }));
  EXPECT_EQ(quits(), std::vector<std::string>{"7-edge"});
  // The text ends in a blank, before the position the log appends.
  EXPECT_TRUE(logs.WaitFor(R"(Router edge\(PT: 7\) Auto-removing router, no messages for 20m0s ( \[.*)?$)"))
      << logs.Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(quits().size(), 1u);  // not restarted

  // The recording host did not stop the session, so the test does. TearDown calls Stop on it a
  // second time, which must be harmless.
  r->Stop();
  EXPECT_TRUE(logs.WaitFor(R"(Router edge\(PT: 7\) router handler\(run\) stopped)"));
  EXPECT_FALSE(r->OfferHB(HB()));
}

TEST_F(RouterSessionTest, RegistryQuitStopsTheSessionAndLockTextNamesBothVersions) {
  LogCapture logs;
  RouterHandler handler(&host_.t);
  handler.Setup();
  // Built by hand because Session() ties its routers to the recording host, while this test needs
  // the real registry behind QuitRouter.
  auto r = std::make_shared<Router>(&handler, Router::Identity{"7-edge", "edge", 7, std::string(kRSPrivKey), 5});
  ASSERT_FALSE(r->Setup());
  r->Run();
  handler.Put("7-edge", r);
  handler.QuitRouter("7-edge");
  // A key that is not registered must be passed over without disturbing anything.
  handler.QuitRouter("7-unknown");
  // QuitRouter both removes the entry and stops the session. The test's own shared pointer keeps
  // the router alive for the checks that follow.
  EXPECT_EQ(handler.Get("7-edge"), nullptr);
  EXPECT_TRUE(r->quit.load());
  EXPECT_EQ(Lines(logs, "Router edge(PT: 7) Stopping handler for router"), 1u);
  EXPECT_EQ(RouterLockText("3.4.1", "7.6.0"), "Router version 3.4.1 is not compatible with 7.6.0");
}

}  // namespace
}  // namespace tulmar::tulmar
