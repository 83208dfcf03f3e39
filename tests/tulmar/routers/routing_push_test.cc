// The routing push of the router handler on the real PostgreSQL and a bus
// of this process's own: the debounce ticked by hand, the shared routing
// generation, deploy-all passes under the advisory lock, deploy one and the
// diff form. The test plays the routers: it listens on
// v1.router.*.router.deploy and decodes what arrives. Configurations come
// from a small builder of the test over a table of groups, so that each
// case changes exactly one thing; it keeps the builder's contract (the
// record's SHA and the stored row follow a changed fingerprint).

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/routers.h"
#include "dbm/memdb.h"
#include "ds/fingerprints.h"
#include "routing_rows_fixture.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "test_support.h"
#include "tulmar/routers/router.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::Error;
using helpers::Res;
using nlohmann::json;
using testing::LogCapture;

// What the routers see: groups (id to the FQDN of their one domain), a
// global part every configuration carries, routers whose build fails and
// a hook that runs before every build.
struct rpWorld {
  // Guards the tables below, which builds read from several threads. It is not recursive, so code
  // that already holds it must not call rpBuild or SetGroup, since both lock it themselves.
  std::mutex mu;
  std::map<int64_t, std::string> groups;
  // Lies outside the routing sets: changing it changes the configuration's SHA and leaves the
  // fingerprint of every group as it was, which is how a case gets a change that no diff of sets
  // can express.
  std::string global = "global-a.example.test";
  std::set<int64_t> failing;  // router ids
  std::set<int64_t> oversize;  // router ids whose configuration exceeds the bus limit
  int64_t limit = 0;
  std::string oversizeFQDN;  // too large for the bus even compressed
  // Called without mu held, so a hook that blocks one router's build leaves the others free to
  // read the tables. Builds of one pass overlap, so hooks count with atomics. Assign it only while
  // no build runs, because the assignment itself is not guarded.
  std::function<void(const ds::Router&)> beforeBuild;
  // Counts calls of newRoutingPass, that is one per load and not one per router built from it.
  std::atomic<int> loads{0};
};

// Derives a whole configuration from the world and the router's ID alone, so the same inputs give
// the same SHA again and a later call can reproduce what a pass built. Only r.ID is read; a record
// with nothing else filled in will do.
RouterHandler::RoutingBuild rpBuild(rpWorld& w, const ds::Router& r) {
  RouterHandler::RoutingBuild b;
  std::lock_guard lock(w.mu);
  b.config.RoutingSets.emplace();
  for (const auto& [id, fqdn] : w.groups) {
    ds::RoutingSet set;
    // One id serves as rule and group, and ten times it as domain: group 11 yields rule 11, group
    // 11 and domain 110. The global domain's 999 stays clear of the ids the cases use.
    set.Rule.ID = id;
    set.QTXGroupID = id;
    ds::Domain d;
    d.ID = id * 10;
    d.FQDN = w.oversize.contains(r.ID) ? w.oversizeFQDN : fqdn;
    set.Domains = std::vector<ds::Domain>{d};
    set.RouterIDs = std::vector<int64_t>{r.ID};
    // The fingerprint has to be taken here, with the set complete and before the next statement
    // moves it away.
    b.sets[id] = *ds::RoutingSetSHA(set);
    b.config.RoutingSets->push_back(std::move(set));
  }
  ds::Domain global;
  global.ID = 999;
  global.FQDN = w.global;
  b.config.ExcludeDomains = std::vector<ds::Domain>{global};
  b.config.UID = "uid-rp-installation";
  // Computed last, once the sets and the excluded domains are in place; taken earlier, a change of
  // the global part would not show in it and no push would follow.
  b.config.SHA = *ds::RoutingConfigSHA(b.config);
  return b;
}

// One server instance: its own handle, bus connection and router handler,
// with the debounce left to the test and the test's builder.
struct rpInstance {
  Tulmar t;
  dbm::MemoryDB store;
  rpWorld* world = nullptr;
  // The handle's pool, through which a test can fail chosen statements.
  std::shared_ptr<dbl::testing::HookedPool> pool;

  // Wires the server, then replaces the debounce and the builder before Setup runs. The database
  // must already hold the routing_generations row, because Setup reads the shared generation from
  // it. Returns false when the wiring fails, in which case there is no handler yet.
  bool Start(const std::string& conninfo, rpWorld& w) {
    world = &w;
    pool = std::make_shared<dbl::testing::HookedPool>(
        std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(conninfo, 4, nullptr)));
    if (!testing::WireServer(t, pool, testing::ConnectBus(), store)) return false;
    t.UID = "uid-rp-installation";
    t.rh = std::make_shared<RouterHandler>(&t);
    // Has to be cleared before Setup, which looks at it. From then on a mark leads to a pass only
    // when the test calls Tick.
    t.rh->startRoutingDebounce = false;
    // The builder keeps this pointer and a reference to the world, so the instance must stay where
    // it is and the world must outlive its handler.
    Tulmar* server = &t;
    // The outer function stands for one load and is counted; the function it returns is then
    // called once for each router of that load.
    t.rh->newRoutingPass = [&w, server](bool) -> Res<RouterHandler::RoutingBuilder> {
      w.loads.fetch_add(1);
      return RouterHandler::RoutingBuilder(
          [&w, server](ds::Router& r, const std::vector<ds::Router>&) -> Res<RouterHandler::RoutingBuild> {
            // Runs before the lock is taken: a gate waiting here would otherwise stop the builds
            // of the other routers too. An exception thrown by the hook leaves the builder
            // unhandled.
            if (w.beforeBuild) w.beforeBuild(r);
            {
              // The block ends the lock before rpBuild takes the same mutex; holding it further
              // would deadlock.
              std::lock_guard lock(w.mu);
              if (w.failing.contains(r.ID)) return Error::New("failed to get ASN route with ID 7: no rows in result set");
            }
            RouterHandler::RoutingBuild b = rpBuild(w, r);
            // The builder's side of the contract: a new fingerprint goes into the caller's record
            // and, that column alone, into the row. The next pass then finds the stored SHA equal
            // to the built one and pushes nothing. A failed update fails the build.
            if (b.config.SHA != r.SHA) {
              r.SHA = b.config.SHA;
              if (auto up = server->dbl->Routers.Update(r, {"SHA"}); !up.ok()) return up.err();
            }
            return b;
          });
    };
    t.rh->Setup();
    return true;
  }
  // Drops the handler first, then closes what it was wired to. The null checks let it run after a
  // Start that failed or never happened.
  void Stop() {
    t.rh.reset();
    if (t.nc) t.nc->Close();
    if (t.dbl) t.dbl->Close();
  }
  // A session of this instance for the router `name` without token.
  std::shared_ptr<Router> Session(const std::string& name) {
    // The key on the bus is the token id, a dash and the name, here 0 for no token: edge-a becomes
    // 0-edge-a, the same key that Drain reports.
    Router::Identity id;
    id.natsName = "0-" + name;
    id.name = name;
    auto s = std::make_shared<Router>(t.rh.get(), std::move(id));
    EXPECT_FALSE(s->Setup());
    // Registers the session with the handler; without it DeployOne reports the router as not
    // found.
    t.rh->Put("0-" + name, s);
    return s;
  }
};

// A gate a build waits at until the test opens it.
struct rpGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and is never lowered, so a test that uses the gate a second time waits for 2.
  std::atomic<int> waiting{0};
  void Wait() {
    // Raised before the lock, so the test may see the arrival slightly before the thread sleeps.
    // That does no harm, as the predicate below also covers a gate opened in between.
    waiting.fetch_add(1);
    std::unique_lock lock(mu);
    // The limit keeps a broken test from hanging forever: after 60 seconds the build goes on as if
    // the gate were open.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
  }
  // May be called repeatedly; the scope guards of the tests rely on that when the test has opened
  // the gate already.
  void Open() {
    {
      // Set under the mutex so that a waiter which has just found the gate closed, but does not
      // sleep yet, cannot miss the notification.
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Runs instance a_, and b_ where a case creates it, on one database and one bus, while a separate
// connection collects the pushes. The shared state is the routers table with its stored SHAs, the
// generation row and world_; sessions and the maps of last pushes belong to one instance.
class RoutingPushTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A failed ASSERT in the base returns only from the base's own function, so it has to be
    // checked here before the database is used.
    if (HasFatalFailure()) return;
    // Three running routers without token, one down; ids in this order.
    SQL("TRUNCATE routers, router_states, routing_generations RESTART IDENTITY;"
        "INSERT INTO routers (id, name, private_token_id, state, sha) VALUES "
        "(1, 'edge-a', 0, 1, ''), (2, 'edge-b', 0, 1, ''), (3, 'edge-c', 0, 3, ''), (4, 'edge-d', 0, 1, '');"
        "INSERT INTO routing_generations (id, generation) VALUES (1, 40); SELECT 'ok'");
    world_.groups = {{11, "web.example.test"}, {12, "img.example.test"}};
    bus_ = testing::ConnectBus();
    ASSERT_TRUE(bus_);
    auto sub = bus_->SubscribeSync("v1.router.*.router.deploy");
    ASSERT_TRUE(sub.ok());
    deploys_ = *sub;
    // Waits until the bus has processed the subscription. A message published before that would be
    // lost, since the bus keeps nothing for later subscribers.
    ASSERT_FALSE(bus_->Flush());
    ASSERT_TRUE(a_.Start(Conninfo(), world_));
    // Known only once the instance is connected. The oversize text is made twice as long, of
    // characters that do not compress, so that compression cannot bring it under the limit.
    world_.limit = a_.t.nc->MaxPayload();
    world_.oversizeFQDN = testing::IncompressibleText(static_cast<size_t>(world_.limit) * 2);
  }
  // The instances stop before the subscription and its connection go, so nothing publishes into a
  // bus the test has left. b_ is null in the cases that use one instance.
  void TearDown() override {
    a_.Stop();
    if (b_) b_->Stop();
    deploys_.reset();
    if (bus_) bus_->Close();
  }

  // Expects the text to yield a value, which is why statements that return none are followed by
  // SELECT 'ok'. A failure is recorded against the test and gives an empty string.
  std::string SQL(const std::string& text) {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << v.err().text();
    return v.ok() ? *v : "";
  }
  RouterHandler& rh() { return *a_.t.rh; }
  int64_t Generation() { return std::stoll(SQL("SELECT generation FROM routing_generations WHERE id = 1")); }

  // The pushes that arrive within `waitMs` of each other: router key to the
  // decoded configuration.
  std::map<std::string, json> Drain(int64_t waitMs = 500) {
    // Ends only after a gap of waitMs without a message, so a check that nothing was pushed costs
    // the full wait. The messages are consumed: the next call sees only what came later.
    std::map<std::string, json> out;
    for (;;) {
      auto m = deploys_->NextMsg(Duration{waitMs * Duration::kMillisecond});
      if (!m.ok()) return out;
      // Cuts the fixed prefix and suffix off the subject. For v1.router.0-edge-a.router.deploy
      // that is 32 characters less the 24 fixed ones, so the 8 characters of 0-edge-a remain.
      const std::string key = m->Subject.substr(std::string("v1.router.").size(),
                                                m->Subject.size() - std::string("v1.router..router.deploy").size());
      EXPECT_FALSE(out.contains(key)) << "two pushes to " << key;
      out[key] = json::parse(m->Data);
    }
  }
  // Polls 3000 times at 10 ms, so for about 30 seconds, and looks once more at the end.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Log lines are written by the logger's own thread: waits for `n`.
  static bool Logged(const LogCapture& logs, const std::string& text, size_t n = 1) {
    // Two conditions: wait until at least n lines are there, then demand exactly n. A message
    // logged twice therefore fails a check for one.
    return Eventually([&] { return logs.Count(text) >= n; }) && logs.Count(text) == n;
  }
  static std::vector<int64_t> SetGroups(const json& config) {
    std::vector<int64_t> out;
    // A diff that only removes groups carries a null here, which reads as no sets. The key itself
    // must be present, because a const json object may not be indexed by a missing key.
    if (config["routingSets"].is_null()) return out;
    for (const json& s : config["routingSets"]) out.push_back(s["qtxGroupID"].get<int64_t>());
    return out;
  }
  // An empty name removes the group, any other adds or changes it. Takes the world's mutex itself.
  void SetGroup(int64_t id, const std::string& fqdn) {
    std::lock_guard lock(world_.mu);
    if (fqdn.empty()) {
      world_.groups.erase(id);
    } else {
      world_.groups[id] = fqdn;
    }
  }

  // Declared before the instances and so destroyed after them, as their builders hold a reference
  // to it.
  rpWorld world_;
  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::shared_ptr<qnats::NatsSubHelper> deploys_;
  rpInstance a_;
  std::unique_ptr<rpInstance> b_;
};

TEST_F(RoutingPushTest, ManyMarksBetweenTwoTicksGiveOneChangeOnePassAndOneGeneration) {
  ASSERT_EQ(rh().routingGeneration.load(), 40) << "Setup reads the shared generation";
  for (int i = 0; i < 50; ++i) rh().MarkRoutingDirty();
  // Tick carries the change through to the end of the pass before it returns, so the counters can
  // be read directly afterwards.
  rh().RoutingDebounce().Tick();
  EXPECT_EQ(rh().routingChanges.load(), 1u);
  EXPECT_EQ(rh().deployAllPasses.load(), 1u);
  EXPECT_EQ(Generation(), 41);
  EXPECT_EQ(rh().pendingRoutingGeneration.load(), 41);
  EXPECT_EQ(rh().routingGeneration.load(), 41);
  // Edge-a, edge-b and edge-d; edge-c has state 3 and is left out.
  EXPECT_EQ(Drain().size(), 3u) << "every running router";

  rh().RoutingDebounce().Tick();
  EXPECT_EQ(rh().routingChanges.load(), 1u) << "a tick without mark does nothing";
  EXPECT_EQ(Generation(), 41);
}

TEST_F(RoutingPushTest, APassPushesOnlyWhereTheFingerprintChanged) {
  auto sessionA = a_.Session("edge-a");
  auto sessionB = a_.Session("edge-b");
  LogCapture logs;
  // Zero means a pass without a generation to record: the pushes happen and the pending generation
  // stays as it is.
  rh().deployAll(0);
  auto first = Drain();
  // edge-d has no session on this instance and is pushed all the same;
  // edge-c is down.
  ASSERT_EQ(first.size(), 3u);
  for (const char* key : {"0-edge-a", "0-edge-b", "0-edge-d"}) ASSERT_TRUE(first.contains(key)) << key;
  EXPECT_TRUE(Logged(logs, "Router edge-c(ID: 3) Skipping config deploy, not running."));
  const std::string shaA = first["0-edge-a"]["sha"], shaB = first["0-edge-b"]["sha"];
  EXPECT_EQ(sessionA->ExpectedRoutingSHA(), shaA);
  // The empty field between the two commas is edge-c: a router that is not running is not built,
  // so its stored SHA stays empty.
  EXPECT_EQ(SQL("SELECT string_agg(sha, ',' ORDER BY id) FROM routers"),
            fmt::format("{},{},,{}", shaA, shaB, first["0-edge-d"]["sha"].get<std::string>()));

  // Unchanged: nothing goes out, and the session still learns the sha.
  sessionB->setExpectedRoutingSHA("");
  rh().deployAll(0);
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(Logged(logs, fmt::format("Router edge-b(ID: 2) Skipping config deploy, already correct SHA: {}", shaB)));
  EXPECT_EQ(sessionB->ExpectedRoutingSHA(), shaB);

  // One router whose stored sha is stale gets the push, alone.
  SQL("UPDATE routers SET sha = 'stale' WHERE id = 2; SELECT 'ok'");
  // The decision rests on the SHA in the row. Edge-b's session already expects the right one and
  // the router is still pushed to.
  rh().deployAll(0);
  auto third = Drain();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_TRUE(third.contains("0-edge-b"));
  // The second pass counts although it published nothing.
  EXPECT_EQ(rh().deployAllPasses.load(), 3u);
}

TEST_F(RoutingPushTest, NoRunningRouterCompletesWithoutLoadingAndRecordsTheGeneration) {
  SQL("UPDATE routers SET state = 3; SELECT 'ok'");
  rh().RoutingChanged();
  // With no router to serve, the pass counts as completed without a load. The generation must
  // still move from 40 to 41, or each reconciliation would find it outstanding and run a pass
  // again.
  EXPECT_EQ(world_.loads.load(), 0);
  EXPECT_EQ(rh().routingGeneration.load(), 41);
  EXPECT_TRUE(Drain(300).empty());
}

TEST_F(RoutingPushTest, DiffsCarryOnlyChangedSetsAndRemovedGroups) {
  SQL("UPDATE routers SET state = 3 WHERE id <> 1; SELECT 'ok'");
  // The steps build on each other: each starts from the groups and the last push its predecessor
  // left, so reordering them changes the expected results.
  struct step {
    const char* name;
    std::function<void()> change;
    bool diff;
    std::vector<int64_t> sets;
    std::vector<int64_t> removed;
  };
  // Followed through, the groups are {11, 12}, then 12 renamed, then {11, 12, 13}, then {12, 13}
  // to the end. A diff names only the group touched; the three full pushes list everything there
  // is at that moment.
  const std::vector<step> steps = {
      {"first push of this instance", [] {}, false, {11, 12}, {}},
      {"one group changed", [&] { SetGroup(12, "img2.example.test"); }, true, {12}, {}},
      {"a group added", [&] { SetGroup(13, "api.example.test"); }, true, {13}, {}},
      {"a group removed", [&] { SetGroup(11, ""); }, true, {}, {11}},
      {"only the global part changed",
       [&] {
         // No set differs, so a diff would have nothing to name although the SHA is new. The full
         // configuration is sent instead.
         std::lock_guard lock(world_.mu);
         world_.global = "global-b.example.test";
       },
       false, {12, 13}, {}},
      {"after the map is dropped", [&] { rh().clearRouterRSCache(1); SetGroup(13, "api2.example.test"); }, false,
       {12, 13}, {}},
  };
  for (const step& s : steps) {
    s.change();
    rh().deployAll(0);
    auto got = Drain();
    ASSERT_EQ(got.size(), 1u) << s.name;
    const json& c = got["0-edge-a"];
    // A full configuration leaves the field out altogether; it does not carry a false.
    EXPECT_EQ(c.contains("isDiff"), s.diff) << s.name << " " << c.dump();
    if (s.diff) EXPECT_EQ(c["isDiff"], true) << s.name;
    EXPECT_EQ(SetGroups(c), s.sets) << s.name;
    if (s.removed.empty()) {
      EXPECT_FALSE(c.contains("removedQTXGroupIDs")) << s.name;
    } else {
      EXPECT_EQ(c["removedQTXGroupIDs"].get<std::vector<int64_t>>(), s.removed) << s.name;
      // Holds because the one removing step changes no set. A step that both removes and changes
      // would need this check relaxed.
      EXPECT_TRUE(c["routingSets"].is_null()) << s.name;
    }
    EXPECT_FALSE(c.contains("removedRuleIDs")) << s.name;
    // A diff names the fingerprint of the full configuration and carries
    // its global parts.
    EXPECT_EQ(c["sha"], SQL("SELECT sha FROM routers WHERE id = 1")) << s.name;
    EXPECT_EQ(c["excludeDomains"][0]["fqdn"], world_.global) << s.name;
    EXPECT_EQ(c["uid"], "uid-rp-installation") << s.name;
  }
}

// Routers asked for while one DeployOne builds are built by that caller,
// with one load between them, and their own calls return at once: a fleet's
// first synchronisations each ask for one.
TEST_F(RoutingPushTest, DeployOneCallsDuringABuildShareOneLoad) {
  std::map<std::string, std::shared_ptr<Router>> sessions;
  std::map<std::string, ds::Router> recs;
  for (int64_t id : {1, 2, 4}) {
    auto rec = a_.t.dbl->Routers.GetByIDInsecure(0, id);
    ASSERT_TRUE(rec.ok());
    sessions[rec->Name] = a_.Session(rec->Name);
    recs[rec->Name] = *rec;
  }
  rpGate gate;
  // Only edge-a waits, which leaves the later builds for edge-b and edge-d free to run as soon as
  // their turn comes.
  world_.beforeBuild = [&](const ds::Router& r) {
    if (r.ID == 1) gate.Wait();
  };
  const int loads = world_.loads.load();
  std::thread first([&] { rh().DeployOne(recs["edge-a"]); });
  // On an early return from an ASSERT this opens the gate and joins. Destroying a joinable thread
  // would end the process, and joining with the gate closed would wait out its 60 seconds. It is
  // declared after both so that it is destroyed first.
  struct joined {
    rpGate& gate;
    std::thread& first;
    ~joined() {
      gate.Open();
      if (first.joinable()) first.join();
    }
  } ends{gate, first};
  // Edge-a's build must really be under way before the next calls, otherwise one of them could
  // become the caller that builds.
  ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 1; }));
  rh().DeployOne(recs["edge-b"]);
  rh().DeployOne(recs["edge-d"]);
  // Asked for twice on purpose: the repeated request must melt into the first, and Drain would
  // report a second push to the same key.
  rh().DeployOne(recs["edge-b"]);
  EXPECT_TRUE(Drain(300).empty()) << "the calls made during the build returned before any push";

  gate.Open();
  first.join();
  auto got = Drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(world_.loads.load() - loads, 2) << "edge-a's load, then one for the routers asked for meanwhile";
  for (const auto& [name, session] : sessions) {
    ASSERT_TRUE(got.contains("0-" + name)) << name;
    EXPECT_FALSE(got["0-" + name].contains("isDiff")) << name;
    EXPECT_EQ(session->ExpectedRoutingSHA(), got["0-" + name]["sha"]) << name;
  }
}

TEST_F(RoutingPushTest, DeployOneIsFullAndNeedsTheSession) {
  SQL("UPDATE routers SET state = 3 WHERE id <> 1; SELECT 'ok'");
  auto rec = a_.t.dbl->Routers.GetByIDInsecure(0, 1);
  ASSERT_TRUE(rec.ok());
  LogCapture logs;
  rh().DeployOne(*rec);
  EXPECT_TRUE(Logged(logs, "Router edge-a(ID: 1) router not found"));
  EXPECT_TRUE(Drain(300).empty());

  auto session = a_.Session("edge-a");
  {
    std::lock_guard lock(world_.mu);
    world_.failing.insert(1);
  }
  rh().DeployOne(*rec);
  EXPECT_TRUE(Logged(logs, "Router edge-a(ID: 1) Failed to generate routing config (deploy one) "
                       "failed to get ASN route with ID 7: no rows in result set"));
  // An entry here would claim the router holds this configuration, and a later diff would build on
  // sets it never received.
  EXPECT_FALSE(rh().routerRSCache(1)) << "nothing is recorded without a publish";
  EXPECT_EQ(session->ExpectedRoutingSHA(), "");
  {
    std::lock_guard lock(world_.mu);
    world_.failing.clear();
  }

  // A publish refused for its size records nothing either.
  {
    std::lock_guard lock(world_.mu);
    world_.oversize.insert(1);
  }
  // Unlike the failure above, this build succeeds and only the publish is refused, so recording
  // has to wait for the publish and not just for the build.
  rh().DeployOne(*rec);
  EXPECT_TRUE(Logged(logs, "Router edge-a(ID: 1) failed to publish deploy message to router edge-a payload of "));
  EXPECT_TRUE(Drain(300).empty());
  EXPECT_FALSE(rh().routerRSCache(1));
  EXPECT_EQ(session->ExpectedRoutingSHA(), "");
  {
    std::lock_guard lock(world_.mu);
    world_.oversize.clear();
  }

  // Records a last push, from which a deploy-all after one changed group would send a diff. Only
  // with that in place does the full form of the next DeployOne prove anything.
  rh().deployAll(0);
  ASSERT_EQ(Drain().size(), 1u);
  SetGroup(12, "img2.example.test");
  rh().DeployOne(*rec);
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got["0-edge-a"].contains("isDiff")) << "deploy one is always full";
  EXPECT_EQ(SetGroups(got["0-edge-a"]), (std::vector<int64_t>{11, 12}));
  const std::string sha = got["0-edge-a"]["sha"];
  EXPECT_EQ(session->ExpectedRoutingSHA(), sha);
  auto cached = rh().routerRSCache(1);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->sha, sha);
  EXPECT_EQ(cached->sets.size(), 2u);
}

TEST_F(RoutingPushTest, TheOtherInstanceReconcilesWithoutPublishing) {
  b_ = std::make_unique<rpInstance>();
  // Shares the world and the database with a_ and has its own handler, so it also starts at
  // generation 40.
  ASSERT_TRUE(b_->Start(Conninfo(), world_));
  auto sessionOnB = b_->Session("edge-a");
  for (int i = 0; i < 3; ++i) rh().MarkRoutingDirty();
  rh().RoutingDebounce().Tick();
  auto pushed = Drain();
  ASSERT_EQ(pushed.size(), 3u) << "A's change is pushed by A";
  EXPECT_EQ(b_->t.rh->routingGeneration.load(), 40);

  // The shared generation 41 is ahead of B's 40, so B runs a pass. A has already stored the new
  // SHAs in the rows, so B finds nothing to push, but its session still learns which SHA to
  // expect.
  b_->t.rh->ReconcileRoutingGeneration();
  EXPECT_TRUE(Drain(300).empty()) << "B publishes nothing";
  EXPECT_EQ(b_->t.rh->routingGeneration.load(), 41);
  EXPECT_EQ(b_->t.rh->deployAllPasses.load(), 1u);
  EXPECT_EQ(sessionOnB->ExpectedRoutingSHA(), pushed["0-edge-a"]["sha"]);
  b_->t.rh->ReconcileRoutingGeneration();
  EXPECT_EQ(b_->t.rh->deployAllPasses.load(), 1u) << "nothing to reconcile";
}

TEST_F(RoutingPushTest, ADiffOnlyFollowsThisInstancesOwnLastPush) {
  // B pushes {11, 12}; A then pushes a new group 13; B, whose map predates
  // 13, must not send a diff that leaves 13 on the router.
  SQL("UPDATE routers SET state = 3 WHERE id <> 1; SELECT 'ok'");
  b_ = std::make_unique<rpInstance>();
  ASSERT_TRUE(b_->Start(Conninfo(), world_));
  // Call the configuration of {11, 12} S1: B pushes it, remembers its sets, and the row holds S1.
  b_->t.rh->deployAll(0);
  ASSERT_EQ(Drain().size(), 1u);
  SetGroup(13, "api.example.test");
  // A pushes {11, 12, 13}, S2, and the row now holds S2, while B's remembered sets are still those
  // of S1.
  rh().deployAll(0);
  ASSERT_EQ(SetGroups(Drain()["0-edge-a"]), (std::vector<int64_t>{11, 12, 13}));

  SetGroup(13, "");
  // With 13 gone the build gives S1 again. The row says S2, so a push is due, yet B's remembered
  // sets equal the new ones: compared by themselves they would show no difference, and group 13
  // would stay on the router.
  b_->t.rh->deployAll(0);
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got["0-edge-a"].contains("isDiff")) << got["0-edge-a"].dump();
  EXPECT_EQ(SetGroups(got["0-edge-a"]), (std::vector<int64_t>{11, 12}));

  // Its own last push is what the router holds again: diffs resume.
  SetGroup(12, "img2.example.test");
  // The row and B's memory agree on S1 again, so the change of group 12 goes out as a diff of that
  // one set.
  b_->t.rh->deployAll(0);
  got = Drain();
  EXPECT_EQ(got["0-edge-a"]["isDiff"], true);
  EXPECT_EQ(SetGroups(got["0-edge-a"]), (std::vector<int64_t>{12}));
}

TEST_F(RoutingPushTest, AFailingRouterIsSkippedAndThePassIsNotCompleted) {
  LogCapture logs;
  {
    std::lock_guard lock(world_.mu);
    world_.failing.insert(1);  // first in list order
    world_.oversize.insert(2);
  }
  rh().RoutingChanged();
  auto got = Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.contains("0-edge-d"));
  EXPECT_TRUE(Logged(logs, "Failed to generate routing config (deploy all) "
                       "failed to get ASN route with ID 7: no rows in result set"));
  ds::Router edgeB;
  // The ID is all that rpBuild reads. Rebuilding while the router is still marked oversize
  // reproduces the refused configuration, and with it the exact byte count in the log line.
  edgeB.ID = 2;
  EXPECT_TRUE(Logged(logs, fmt::format("routing config for router edge-b is {} bytes, above the bus limit {}",
                                   ds::Marshal(rpBuild(world_, edgeB).config)->size(), world_.limit)))
      << logs.Text();
  // Edge-d was served, but one router left out is enough to hold the generation back; the gap
  // between 40 and the pending 41 is what makes the reconciliation run again.
  EXPECT_EQ(rh().routingGeneration.load(), 40) << "not completed: the generation waits";
  EXPECT_EQ(rh().pendingRoutingGeneration.load(), 41);
  EXPECT_FALSE(rh().routerRSCache(2));

  {
    std::lock_guard lock(world_.mu);
    world_.failing.clear();
    world_.oversize.clear();
  }
  rh().ReconcileRoutingGeneration();
  got = Drain();
  // Edge-a and edge-b; edge-d already has the right SHA and is skipped.
  EXPECT_EQ(got.size(), 2u) << "the reconciliation mends it";
  EXPECT_EQ(rh().routingGeneration.load(), 41);
}

TEST_F(RoutingPushTest, ALockHeldElsewhereIsRetriedAndRequestsOnlyFlagAnotherPass) {
  testing::SQLSession psql(Conninfo());
  // Advisory locks belong to the database session that took them, so the release further down has
  // to go through this same psql object.
  ASSERT_TRUE(psql.Run("SELECT pg_advisory_lock(3211849153)"));
  LogCapture logs;
  const char* held = "DeployAll advisory lock held by another tulmar, skipping this pass";
  std::thread pass([&] { rh().deployAll(0); });
  // Several attempts, not one, show that the pass keeps retrying while the lock is taken.
  ASSERT_TRUE(Eventually([&] { return logs.Count(held) >= 3; }));
  // Meanwhile requests of this process only set the flag and raise the
  // pending generation; deployAll(0) leaves it alone.
  SQL("UPDATE routing_generations SET generation = 44; SELECT 'ok'");
  // The pending generation only rises: 42 from this call, 44 from the row read by the
  // reconciliation, and then 43 and 0 change nothing. All four calls find a pass in progress and
  // return at once, which gives the four log lines below.
  rh().deployAll(42);
  rh().ReconcileRoutingGeneration();
  rh().deployAll(43);
  rh().deployAll(0);
  EXPECT_EQ(rh().pendingRoutingGeneration.load(), 44);
  EXPECT_TRUE(Logged(logs, "DeployAll already in progress, flagged for re-run", 4));
  EXPECT_TRUE(Drain(300).empty());
  // Attempts that did not get the lock are not counted as passes.
  EXPECT_EQ(rh().deployAllPasses.load(), 0u);

  ASSERT_TRUE(psql.Run("SELECT pg_advisory_unlock(3211849153)"));
  pass.join();
  // The flagged requests came before any router was built, so the one pass that follows the
  // release covers them all.
  EXPECT_EQ(rh().deployAllPasses.load(), 1u) << "one pass after the release";
  EXPECT_EQ(rh().routingGeneration.load(), 44) << "with the highest pending generation";
  EXPECT_EQ(Drain().size(), 3u);
  EXPECT_EQ(rh().deployAllLock.load(), 0u);
}

TEST_F(RoutingPushTest, ARequestDuringAPassRunsOneMoreWhichRecords) {
  rpGate gate;
  std::atomic<int> builds{0};
  std::atomic<int64_t> recordedAtSecond{-1};
  world_.beforeBuild = [&](const ds::Router&) {
    // Three routers run, so builds 0 to 2 belong to the first pass and number 3 is the first of
    // the second. At that moment the recorded generation shows whether the first pass wrote it.
    const int n = builds.fetch_add(1);
    if (n == 0) gate.Wait();
    if (n == 3) recordedAtSecond.store(rh().routingGeneration.load());
  };
  std::thread pass([&] { rh().RoutingChanged(); });
  ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 1; }));
  // These return immediately and share one flag, so five requests lead to a single further pass.
  for (int i = 0; i < 5; ++i) rh().deployAll(0);
  gate.Open();
  pass.join();
  EXPECT_EQ(rh().deployAllPasses.load(), 2u) << "many requests, one more pass";
  // A request that came during the pass may concern data loaded before the change, so only the
  // repeat may record generation 41.
  EXPECT_EQ(recordedAtSecond.load(), 40) << "the first pass did not record its generation";
  EXPECT_EQ(rh().routingGeneration.load(), 41);
}

TEST_F(RoutingPushTest, AReconciliationDuringALongPassAsksForNoOtherPass) {
  // The pass outlasts the 5 s reconciliation period: it is called twice
  // while the first build waits.
  rpGate gate;
  std::atomic<int> builds{0};
  world_.beforeBuild = [&](const ds::Router&) {
    if (builds.fetch_add(1) == 0) gate.Wait();
  };
  std::thread pass([&] { rh().RoutingChanged(); });
  ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 1; }));
  // The shared generation is 41 and so is the pending one: the running pass already answers for
  // it. Without that comparison a pass longer than the period would keep asking for its own
  // repetition.
  rh().ReconcileRoutingGeneration();
  rh().ReconcileRoutingGeneration();
  EXPECT_EQ(rh().deployAllDirty.load(), 0u);
  gate.Open();
  pass.join();
  EXPECT_EQ(rh().deployAllPasses.load(), 1u);
  EXPECT_EQ(rh().routingGeneration.load(), 41);

  // A newer generation still asks for one more pass.
  gate.open = false;
  // Makes the first build of the next pass wait again.
  builds.store(0);
  std::thread again([&] { rh().deployAll(0); });
  // Two because the gate's counter still includes the arrival from the first pass.
  ASSERT_TRUE(Eventually([&] { return gate.waiting.load() == 2; }));
  SQL("UPDATE routing_generations SET generation = 42; SELECT 'ok'");
  rh().ReconcileRoutingGeneration();
  // 42 is above the pending 41, so this time the flag is set.
  EXPECT_EQ(rh().deployAllDirty.load(), 1u);
  gate.Open();
  again.join();
  // The earlier pass, the one held at the gate and its repetition.
  EXPECT_EQ(rh().deployAllPasses.load(), 3u);
  EXPECT_EQ(rh().routingGeneration.load(), 42);
}

TEST_F(RoutingPushTest, ASlowBuildHoldsUpNoOtherRouter) {
  // edge-a's build waits; edge-b and edge-d are built and pushed meanwhile.
  rpGate gate;
  world_.beforeBuild = [&](const ds::Router& r) {
    if (r.ID == 1) gate.Wait();
  };
  std::thread pass([&] { rh().RoutingChanged(); });
  // Opens the gate before joining on any way out, including the failed ASSERT in the loop below.
  struct joined {
    rpGate& gate;
    std::thread& pass;
    ~joined() {
      gate.Open();
      if (pass.joinable()) pass.join();
    }
  } ends{gate, pass};
  std::set<std::string> early;
  for (int i = 0; i < 2; ++i) {
    // Half the gate's own limit of 60 seconds for one message. The order in which the two routers
    // arrive is left open, so their subjects are collected in a set.
    auto m = deploys_->NextMsg(Duration{30 * Duration::kSecond});
    ASSERT_TRUE(m.ok()) << "a push while edge-a's build waits";
    early.insert(m->Subject);
  }
  EXPECT_EQ(early, (std::set<std::string>{"v1.router.0-edge-b.router.deploy", "v1.router.0-edge-d.router.deploy"}));
  EXPECT_EQ(gate.waiting.load(), 1);
  EXPECT_EQ(rh().routingGeneration.load(), 40) << "not recorded while a build runs";
  gate.Open();
  pass.join();
  auto rest = Drain();
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_TRUE(rest.contains("0-edge-a"));
  EXPECT_EQ(rh().deployAllPasses.load(), 1u);
  EXPECT_EQ(rh().routingGeneration.load(), 41);
}

TEST_F(RoutingPushTest, FailuresAreLoggedAndRecordNothing) {
  LogCapture logs;
  a_.t.rh->bumpRoutingGeneration = [] { return Res<int64_t>(Error::New("connection refused")); };
  rh().RoutingChanged();
  EXPECT_TRUE(Logged(logs, "failed to bump routing generation: connection refused"));
  // The change itself must reach the routers even when the counter cannot be raised; there is just
  // no number to record, so 40 stays.
  EXPECT_EQ(Drain().size(), 3u) << "pushed without generation";
  EXPECT_EQ(rh().routingGeneration.load(), 40);

  a_.t.rh->getRoutingGeneration = [] { return Res<int64_t>(Error::New("connection refused")); };
  rh().ReconcileRoutingGeneration();
  EXPECT_TRUE(Logged(logs, "failed to get routing generation: connection refused"));

  const uint64_t passes = rh().deployAllPasses.load();
  // Fails the load of the pass as a whole, where the failing set of the world fails one router's
  // build.
  a_.t.rh->newRoutingPass = [](bool) { return Res<RouterHandler::RoutingBuilder>(Error::New("agents: timeout")); };
  rh().deployAll(45);
  EXPECT_TRUE(Logged(logs, "failed to load data for deploy all, agents: timeout"));
  EXPECT_EQ(rh().routingGeneration.load(), 40);

  // Makes the listing of routers fail. That the log then names the listing, with the load still
  // set to fail as well, shows that the routers are listed before anything is loaded.
  SQL("ALTER TABLE routers RENAME TO routers_gone; SELECT 'ok'");
  rh().deployAll(45);
  SQL("ALTER TABLE routers_gone RENAME TO routers; SELECT 'ok'");
  EXPECT_TRUE(Logged(logs, "failed to get all routers from database "));
  EXPECT_EQ(rh().routingGeneration.load(), 40);
  // Passes that fail are counted too; only the generation is held back.
  EXPECT_EQ(rh().deployAllPasses.load(), passes + 2);
  EXPECT_EQ(rh().deployAllLock.load(), 0u);
}

TEST_F(RoutingPushTest, ALockErrorOtherThanTakenRunsThePassWithoutTheLock) {
  LogCapture logs;
  // Sees the text of the statements and fails the one that tries the lock; an empty Error lets the
  // others through. The failure differs from a lock held elsewhere, which is answered with a
  // retry.
  a_.pool->hook.fail = [](std::string_view sql) {
    return sql.find("pg_try_advisory_lock") != std::string_view::npos ? Error::New("connection reset by peer")
                                                                        : Error();
  };
  rh().RoutingChanged();
  // Removed before the checks, so that later statements on this pool meet no hook.
  a_.pool->hook.fail = nullptr;
  EXPECT_TRUE(Logged(logs, "DeployAll advisory lock unavailable (failed to acquire advisory lock (lockID: "));
  EXPECT_EQ(logs.Count("connection reset by peer), proceeding without lock"), 1u) << logs.Text();
  EXPECT_EQ(Drain().size(), 3u);
  EXPECT_EQ(rh().deployAllPasses.load(), 1u);
  EXPECT_EQ(rh().routingGeneration.load(), 41);
}

TEST_F(RoutingPushTest, ABuildThatThrowsIsSkippedLikeAFailingOne) {
  // Builds run on threads of the pass: one that throws must end neither
  // the process nor the others' pushes.
  LogCapture logs;
  // Thrown in the hook, before the world's mutex is taken and before any SHA is stored.
  world_.beforeBuild = [](const ds::Router& r) {
    if (r.ID == 1) throw std::runtime_error("bad rule");
  };
  rh().RoutingChanged();
  auto got = Drain();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_FALSE(got.contains("0-edge-a"));
  EXPECT_TRUE(Logged(logs, "Router edge-a(ID: 1) routing push failed: bad rule")) << logs.Text();
  EXPECT_EQ(rh().routingGeneration.load(), 40) << "not completed";
  EXPECT_EQ(rh().deployAllLock.load(), 0u);
}

TEST_F(RoutingPushTest, SetupStartsTheDebounce) {
  // The fixture's Setup ran with the debounce off, so Setup is called once more with it on. Its
  // own timer now drives the change, hence the polling in place of a Tick.
  rh().startRoutingDebounce = true;
  rh().Setup();
  rh().MarkRoutingDirty();
  EXPECT_TRUE(Eventually([&] { return rh().routingGeneration.load() == 41; }));
  EXPECT_EQ(rh().routingChanges.load(), 1u);
  EXPECT_EQ(Drain().size(), 3u);
}

// The push over the real loader and builder: what the routers receive
// follows the rows.
class RoutingPushBuilderTest : public RoutingPushTest, public testing::RoutingRows {
 protected:
  void SetUp() override {
    RoutingPushTest::SetUp();
    if (HasFatalFailure()) return;
    // With no function set the handler uses its own loader and builder. The base's SetUp has just
    // installed the test's one, so this has to come after it.
    rh().newRoutingPass = nullptr;
    SQL(testing::kTruncateRoutingTables);
    // Token 21 belongs to organisation 11: edge-a sees group 40 only.
    SQL("INSERT INTO orgs (id, name, created_at, updated_at) VALUES (11, 'org-a', NOW(), NOW()), "
        "(12, 'org-b', NOW(), NOW());"
        "INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES "
        "(21, 'tok-a', 'pt-a', NOW(), NOW());"
        "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 21, 1, 11);"
        "SELECT 'ok'");
    // Token 0 sees the groups of both organisations, token 21 only group 40. Router 4 has state 3
    // and gets no push, so a full round reaches three routers.
    Router(1, "edge-sys-1", 0, 1);
    Router(2, "edge-sys-2", 0, 1);
    Router(3, "edge-a", 21, 1);
    Router(4, "edge-down", 0, 3);
    Tag(3, "edge-eu", 0);
    Agent(4, "agent-eu-1", 1, false, {3});
    Agent(5, "agent-eu-2", 1, false, {3});
    Rule(6, "rule-eu", "{History}");
    Domain(50, "www.quellor.test");
    Domain(51, "img.quellor.test");
    Domain(52, "api.quellor.test");
    Group(40, "group-a", 6, {50}, 11);
    Group(41, "group-b", 6, {51}, 12);
    // Ties group 40 to agent 4, which is the agent list [4] expected in its set later; group 41
    // gets agent 5.
    State(40, 4);
    State(41, 5);
  }
  // Lets the row helpers and the push cases write through the same function, so a statement that
  // fails in either counts against the test.
  std::string SQL(const std::string& text) override { return RoutingPushTest::SQL(text); }

  // One change as an API write makes it: the mark, then the debounce's tick.
  std::map<std::string, json> Change(const std::string& statement) {
    // The bare statement returns no value, so one is appended for SQL. Do not pass a trailing
    // semicolon; it is added here.
    SQL(statement + "; SELECT 'ok'");
    rh().MarkRoutingDirty();
    rh().RoutingDebounce().Tick();
    return Drain();
  }
  // The set of `group` in `config`, null when it has none.
  static json Set(const json& config, int64_t group) {
    if (config["routingSets"].is_array())
      for (const json& s : config["routingSets"])
        if (s["qtxGroupID"] == group) return s;
    return nullptr;
  }
  static std::vector<std::string> FQDNs(const json& set) {
    std::vector<std::string> out;
    // A null set, as Set returns for a group that is absent, gives an empty list, so a missing
    // group shows up as a failed comparison and not as an exception.
    if (!set.is_object() || !set.contains("domains") || !set["domains"].is_array()) return out;
    for (const json& d : set["domains"]) out.push_back(d["fqdn"]);
    return out;
  }
};

TEST_F(RoutingPushBuilderTest, ARenamedTagThenAGroupChangeThenARemoval) {
  const std::vector<std::string> all = {"0-edge-sys-1", "0-edge-sys-2", "21-edge-a"};
  rh().deployAll(0);
  auto first = Drain();
  ASSERT_EQ(first.size(), 3u);
  for (const std::string& key : all) {
    EXPECT_FALSE(first[key].contains("isDiff")) << key << ": the first push is full";
    EXPECT_EQ(Set(first[key], 40)["tags"][0]["name"], "edge-eu") << key;
  }

  // A global tag renamed: every configuration carries the new name.
  auto renamed = Change("UPDATE tags SET name = 'edge-west' WHERE id = 3");
  EXPECT_EQ(rh().routingChanges.load(), 1u);
  EXPECT_EQ(rh().routingGeneration.load(), 41);
  ASSERT_EQ(renamed.size(), 3u);
  // Compares the whole tag, not just its name. Both times stay at the rows' fixed value because
  // the renaming statement does not touch updated_at. The doubled braces are fmt's way to write a
  // single one.
  const json tag = json::parse(fmt::format(
      R"([{{"id":3,"name":"edge-west","static":false,"orgId":0,"createdAt":"{0}","updatedAt":"{0}"}}])",
      testing::kRoutingRowTime));
  // The tag is part of both groups, so the rename changes every set a router sees. The push is
  // still a diff, one that happens to list them all.
  const std::map<std::string, std::vector<int64_t>> sets = {
      {"0-edge-sys-1", {40, 41}}, {"0-edge-sys-2", {40, 41}}, {"21-edge-a", {40}}};
  const std::map<std::string, int64_t> ids = {{"0-edge-sys-1", 1}, {"0-edge-sys-2", 2}, {"21-edge-a", 3}};
  for (const std::string& key : all) {
    SCOPED_TRACE(key);
    const json& c = renamed[key];
    // The default turns a missing field into a plain mismatch.
    EXPECT_EQ(c.value("isDiff", false), true);
    EXPECT_EQ(SetGroups(c), sets.at(key));
    EXPECT_EQ(Set(c, 40)["tags"], tag);
    EXPECT_EQ(Set(c, 40)["agents"], json::parse("[4]"));
    EXPECT_EQ(Set(c, 40)["routerIDs"], json::parse("[1,2,3]"));
    EXPECT_EQ(FQDNs(Set(c, 40)), std::vector<std::string>{"www.quellor.test"});
    if (key != "21-edge-a") {
      EXPECT_EQ(Set(c, 41)["tags"], tag);
      EXPECT_EQ(Set(c, 41)["routerIDs"], json::parse("[1,2]"));
    }
    EXPECT_EQ(c["uid"], "uid-rp-installation");
    EXPECT_EQ(c["sha"], SQL(fmt::format("SELECT sha FROM routers WHERE id = {}", ids.at(key))));
    EXPECT_NE(c["sha"], first[key]["sha"]);
  }

  // One group changed: only the routers that see it get a diff of it alone.
  auto changed = Change("INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (41, 52)");
  EXPECT_EQ(rh().routingGeneration.load(), 42);
  // Edge-a does not see group 41; its configuration and SHA are unchanged and nothing is sent to
  // it.
  ASSERT_EQ(changed.size(), 2u);
  for (const char* key : {"0-edge-sys-1", "0-edge-sys-2"}) {
    SCOPED_TRACE(key);
    const json& c = changed[key];
    EXPECT_EQ(c.value("isDiff", false), true);
    EXPECT_EQ(SetGroups(c), std::vector<int64_t>{41});
    // A changed set travels whole: the domain that was already there comes along with the added
    // one.
    EXPECT_EQ(FQDNs(Set(c, 41)), (std::vector<std::string>{"img.quellor.test", "api.quellor.test"}));
    EXPECT_FALSE(c.contains("removedQTXGroupIDs"));
    EXPECT_EQ(c["sha"], SQL(fmt::format("SELECT sha FROM routers WHERE id = {}", ids.at(key))));
  }

  // The group undeployed: its removal, and no set.
  auto removed = Change("UPDATE qtx_groups SET deployed = false WHERE id = 41");
  EXPECT_EQ(rh().routingGeneration.load(), 43);
  ASSERT_EQ(removed.size(), 2u);
  for (const char* key : {"0-edge-sys-1", "0-edge-sys-2"}) {
    SCOPED_TRACE(key);
    const json& c = removed[key];
    EXPECT_EQ(c.value("isDiff", false), true);
    EXPECT_TRUE(c["routingSets"].is_null());
    EXPECT_EQ(c.value("removedQTXGroupIDs", json()), json::parse("[41]"));
    EXPECT_EQ(c["sha"], SQL(fmt::format("SELECT sha FROM routers WHERE id = {}", ids.at(key))));
  }
  // The undeployed group has also left the router's stored states; only group 40 remains.
  EXPECT_EQ(SQL("SELECT string_agg(qtx_group_id::text, ',' ORDER BY qtx_group_id) FROM router_states "
                "WHERE router_id = 1"),
            "40");
}

TEST_F(RoutingPushBuilderTest, ARuleNamingAMissingObjectStopsOnlyTheRoutersThatSeeIt) {
  // Group 41's rule names an ASN route that does not exist: the two routers
  // without token see it and fail, listed first; edge-a sees only group 40.
  LogCapture logs;
  Rule(7, "rule-broken", "{asn:77,History}");
  // No push has gone out before this one, so edge-a receives its first configuration although its
  // own group did not change.
  auto got = Change("UPDATE qtx_groups SET routing_rules_id = 7 WHERE id = 41");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.contains("21-edge-a"));
  // Logged twice, once for each of the two routers that see group 41.
  EXPECT_TRUE(Logged(logs, "Failed to generate routing config (deploy all) failed to get ASN route with ID 77: ", 2))
      << logs.Text();
  EXPECT_EQ(rh().routingGeneration.load(), 40) << "not completed: the generation waits";

  SQL("INSERT INTO asn_routes (id, name, reject, subdecision, created_at, updated_at) VALUES "
      "(77, 'asn-late', false, 3, NOW(), NOW()); SELECT 'ok'");
  // No mark and no new generation is needed: 41 was never recorded, so the reconciliation finds it
  // outstanding and runs the pass again. Edge-a is already correct and is left out.
  rh().ReconcileRoutingGeneration();
  got = Drain();
  ASSERT_EQ(got.size(), 2u) << "the next pass reaches them";
  for (const char* key : {"0-edge-sys-1", "0-edge-sys-2"})
    EXPECT_EQ(Set(got[key], 41)["asnRoutes"][0]["id"], 77) << key;
  EXPECT_EQ(rh().routingGeneration.load(), 41);
}

TEST(RoutingDiffTest, TheDiffFormOfTwoFingerprintMaps) {
  ds::RoutingConfig config;
  config.RoutingSets.emplace();
  // Deliberately not in ascending order, so that the order of the configuration can be told from
  // that of the fingerprint maps.
  for (int64_t g : {3, 1, 2}) {
    ds::RoutingSet s;
    s.QTXGroupID = g;
    config.RoutingSets->push_back(s);
  }
  config.SHA = "f00d";
  config.UID = "uid-1";
  struct diffCase {
    const char* name;
    std::map<int64_t, std::string> previous, current;
    bool none;
    std::vector<int64_t> sets;
    std::vector<int64_t> removed;
  };
  // In the second case 2 and 3 differ, and the result is {3, 2} as in the configuration, not {2,
  // 3} as the map would give. In the last, group 4 exists only in the previous map and so becomes
  // a removal.
  const std::vector<diffCase> cases = {
      {"same", {{1, "a"}, {2, "b"}, {3, "c"}}, {{1, "a"}, {2, "b"}, {3, "c"}}, true, {}, {}},
      {"one changed, in config order", {{1, "a"}, {2, "b"}, {3, "c"}}, {{1, "a"}, {2, "B"}, {3, "C"}}, false, {3, 2}, {}},
      {"new group", {{1, "a"}, {2, "b"}}, {{1, "a"}, {2, "b"}, {3, "c"}}, false, {3}, {}},
      {"removed only", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {{1, "a"}, {2, "b"}, {3, "c"}}, false, {}, {4}},
  };
  for (const diffCase& c : cases) {
    // Equal maps give no diff at all, not an empty one, so the caller can tell that there is
    // nothing a diff could say.
    auto d = RouterHandler::buildRoutingDiff(c.previous, c.current, config);
    ASSERT_EQ(!d, c.none) << c.name;
    if (!d) continue;
    EXPECT_TRUE(d->IsDiff) << c.name;
    EXPECT_EQ(d->SHA, "f00d") << c.name;
    EXPECT_EQ(d->UID, "uid-1") << c.name;
    std::vector<int64_t> sets;
    if (d->RoutingSets)
      for (const ds::RoutingSet& s : *d->RoutingSets) sets.push_back(s.QTXGroupID);
    EXPECT_EQ(sets, c.sets) << c.name;
    // A removal alone must leave the field unset, which is where the null routingSets of the
    // pushed diffs comes from.
    EXPECT_EQ(d->RoutingSets.has_value(), !c.sets.empty()) << c.name << ": null when no set qualifies";
    EXPECT_EQ(d->RemovedQTXGroupIDs.value_or(std::vector<int64_t>{}), c.removed) << c.name;
    EXPECT_FALSE(d->RemovedRuleIDs) << c.name;
  }
}

}  // namespace
}  // namespace tulmar::tulmar
