// Router intake and lookup through the server's own dispatch rows, on the
// real PostgreSQL and a bus of this process's own. The test plays the
// routers: heartbeats and statistics reports as JSON, signed as routers sign
// them, on v1.router.<key>.router.hbupdate and .statsupdate; it listens on
// the router-bound subjects.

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
#include <string>
#include <thread>
#include <vector>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "ds/agents.h"
#include "ds/canonical.h"
#include "ds/json.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "signed_fixture.h"
#include "tokens/base32.h"
#include "tokens/tokens.h"
#include "tulmar/calls/loader.h"
#include "tulmar/routers/router.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using testing::LogCapture;

constexpr std::string_view kRIServerUID = "uid-4d20-installation";

ds::Heartbeat RIHB(std::string version = "7.6.2", ds::NodeState state = ds::NodeState::Running) {
  ds::Heartbeat hb;
  hb.State = state;
  hb.Version = std::move(version);
  hb.UID = std::string(kRIServerUID);
  hb.UptimeSeconds = 600;
  return hb;
}

ds::RouterStatDescr RIStats() {
  ds::RouterStatDescr s;
  s.Stats.emplace();
  return s;
}

// One server instance: its own handle, bus connection, store and router
// handler, subscribed as start-up leaves it.
struct RIInstance {
  Tulmar t;
  dbm::MemoryDB store;
  testing::TokenReadGate gate;

  bool Start(const std::string& conninfo) {
    if (!testing::WireComponents(t, std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(conninfo, 4, &gate)),
                                 testing::ConnectBus(), store))
      return false;
    t.UID = std::string(kRIServerUID);
    t.rh = std::make_shared<RouterHandler>(&t);
    t.rh->Setup();
    if (t.Subscribe()) return false;
    return !t.nc->Flush();
  }
  void Stop() {
    gate.Release();
    for (auto& s : t.subscriptions) s->Unsubscribe();
    t.rh.reset();
    if (t.nc) t.nc->Close();
    if (t.dbl) t.dbl->Close();
  }
  size_t Sessions() {
    std::shared_lock lock(t.rh->routerMutex);
    return t.rh->routers.size();
  }
};

class RouterIntakeTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // The sessions read the options: statistics, the configuration push.
    // Nobody answers the configuration push here, so each sync waits out
    // nats-timeout: keep it short.
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar", "--nats-timeout=1s"}, {}));
    // Token 7 belongs to org 5, token 9 to org 3, token 12 to org 3 and is
    // shared with org 5; token 8 has lost its ownership row.
    std::string seed =
        "TRUNCATE routers, private_tokens, ownerships, old_tokens, shared_tokens, sharedtoken_orgs, "
        "routing_generations RESTART IDENTITY;";
    for (int64_t id : {7, 8, 9, 12})
      seed += fmt::format("INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES "
                          "({}, 'edge-{}', '{}', NOW(), NOW());",
                          id, id, testing::FleetTokenOf(id).text);
    seed += "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES "
            "('privatetoken', 7, 9, 5), ('privatetoken', 9, 4, 3), ('privatetoken', 12, 4, 3);";
    SQL(seed);
    router_ = testing::ConnectBus();
    ASSERT_TRUE(router_);
    for (const char* task : {"status", "lock"}) {
      auto sub = router_->SubscribeSync(fmt::format("v1.router.*.router.{}", task));
      ASSERT_TRUE(sub.ok());
      subs_[task] = *sub;
    }
    ASSERT_FALSE(router_->Flush());
    ASSERT_TRUE(a_.Start(Conninfo()));
  }
  void TearDown() override {
    a_.Stop();
    if (b_) b_->Stop();
    subs_.clear();
    if (router_) router_->Close();
    args::ResetForTesting();
  }

  std::string SQL(const std::string& text) {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << v.err().text();
    return v.ok() ? *v : "";
  }
  RouterHandler& rh() { return *a_.t.rh; }

  template <class R>
  void Publish(const std::string& key, std::string_view task, const R& rec) {
    ASSERT_FALSE(router_->Publish(fmt::format("v1.router.{}.router.{}", key, task), *ds::Marshal(rec)));
    ASSERT_FALSE(router_->Flush());
  }
  // A heartbeat of token `token` with a marker uptime, sent and waited for
  // until the session of `key` has finished its step.
  void Beat(const std::string& key, int64_t token, const std::string& name) {
    ds::Heartbeat hb = RIHB();
    hb.UptimeSeconds = ++uptime_;
    Publish(key, "hbupdate", testing::FleetSigned(hb, token, token));
    RIInstance& i = a_;
    const int64_t want = uptime_;
    // The step goes on after the store: the next heartbeat would be skipped.
    EXPECT_TRUE(Eventually([&] {
      auto s = i.t.rh->Get(key);
      return i.store.ReadRouterHB(name, token).UptimeSeconds == want && s && s->hbLock.load() == 0;
    })) << "heartbeat " << want << " of " << key << " was not processed";
  }
  // Messages on the router-bound subject of `task` within `wait`, as
  // subject and body.
  std::vector<std::pair<std::string, std::string>> Drain(const std::string& task, int64_t waitMs = 300) {
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
      auto m = subs_[task]->NextMsg(Duration{waitMs * Duration::kMillisecond});
      if (!m.ok()) return out;
      out.emplace_back(m->Subject, m->Data);
    }
  }
  static bool Eventually(const std::function<bool()>& done, int tries = 1000) {
    for (int i = 0; i < tries; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // Waits up to 10 s for one more line holding `text` than `before`.
  static bool OneMore(const LogCapture& logs, const std::string& text, size_t before) {
    return Eventually([&] { return logs.Count(text) > before; });
  }

  std::shared_ptr<qnats::NatsWrapper> router_;
  std::map<std::string, std::shared_ptr<qnats::NatsSubHelper>> subs_;
  RIInstance a_;
  std::unique_ptr<RIInstance> b_;
  int64_t uptime_ = 0;
};

TEST_F(RouterIntakeTest, FirstSignedHeartbeatMakesTheSessionAndOneStatusRequest) {
  LogCapture logs;
  Beat("7-edge", 7, "edge");
  auto s = rh().Get("7-edge");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "edge");
  EXPECT_EQ(s->natsName, "7-edge");
  EXPECT_EQ(s->tokenID, 7);
  EXPECT_EQ(s->ownerOrgID, 5);
  EXPECT_EQ(s->privKey.size(), 64u);
  EXPECT_EQ(a_.Sessions(), 1u);
  EXPECT_EQ(SQL("SELECT name || ':' || private_token_id FROM routers"), "edge:7");
  // The session's own health check asks again only on a health mismatch.
  auto status = Drain("status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0], std::make_pair(std::string("v1.router.7-edge.router.status"), std::string("null")));

  // Steady state: the same session, no new request; the message handed on
  // has an empty signature.
  Beat("7-edge", 7, "edge");
  EXPECT_EQ(rh().Get("7-edge"), s);
  EXPECT_TRUE(Drain("status").empty());
  ds::Heartbeat hb = testing::FleetSigned(RIHB(), 7, 7);
  auto got = rh().GetRouter("v1.router.7-edge.router.hbupdate", &hb);
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(*got, s);
  EXPECT_EQ(hb.Signature, "");
  EXPECT_EQ(logs.Text().find(testing::FleetTokenOf(7).text), std::string::npos);
}

TEST_F(RouterIntakeTest, VersionVerdictsPerKey) {
  const std::string hbSubject = "v1.router.7-edge.router.hbupdate";
  const std::string statsSubject = "v1.router.7-edge.router.statsupdate";
  struct Case {
    std::string step;  // "hb" or "stats"
    std::string version;
    ds::NodeState state;
    std::string err;   // "" for success
    std::string lock;  // the lock text published, "" for none
    int64_t signer = 7;
  };
  const std::string refused = "router version not valid for 7-edge, not upgraded?";
  const Case cases[] = {
      {"hb", "7.5.0", ds::NodeState::Running, "router 7-edge has incompatible version 7.5.0",
       "Router version 7.5.0 is not compatible with 7.6.0"},
      {"stats", "", {}, refused, ""},
      {"hb", "7.5.0", ds::NodeState::Locked, "router 7-edge has incompatible version 7.5.0", ""},
      {"stats", "", {}, refused, ""},
      {"hb", "7.6.3", ds::NodeState::Running, "", ""},
      {"stats", "", {}, "", ""},
      // Forged with another token's key: neither a lock nor a verdict.
      {"hb", "0.0.1", ds::NodeState::Running, "signature validation (valid: false), ", "", 9},
      {"stats", "", {}, "", ""},
      {"hb", "8.6.0", ds::NodeState::Running, "router 7-edge has incompatible version 8.6.0",
       "Router version 8.6.0 is not compatible with 7.6.0"},
      {"stats", "", {}, refused, ""},
      {"hb", "N/A", ds::NodeState::Running, "", ""},
      {"stats", "", {}, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("step {}: {} {}", n++, c.step, c.version));
    helpers::Res<std::shared_ptr<Router>> got = helpers::Error::New("not run");
    if (c.step == "hb") {
      ds::Heartbeat hb = testing::FleetSigned(RIHB(c.version, c.state), c.signer, 7);
      got = rh().GetRouter(hbSubject, &hb);
      EXPECT_EQ(hb.Signature, "");
    } else {
      ds::RouterStatDescr st = testing::FleetSigned(RIStats(), 7, 7);
      got = rh().GetRouter(statsSubject, &st);
      EXPECT_EQ(st.Signature, "");
    }
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << got.err().text();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.err().text().starts_with(c.err)) << got.err().text();
    }
    auto lock = Drain("lock", 200);
    if (c.lock.empty()) {
      EXPECT_TRUE(lock.empty());
    } else {
      ASSERT_EQ(lock.size(), 1u);
      EXPECT_EQ(lock[0], std::make_pair(std::string("v1.router.7-edge.router.lock"), c.lock));
    }
  }
  // Refusals made no session; the first accepted heartbeat made one.
  EXPECT_EQ(a_.Sessions(), 1u);
  // Statistics of a key that never sent a heartbeat pass.
  ds::RouterStatDescr st = testing::FleetSigned(RIStats(), 7, 7);
  EXPECT_TRUE(rh().GetRouter("v1.router.7-quiet.router.statsupdate", &st).ok());
  EXPECT_EQ(a_.Sessions(), 2u);
}

TEST_F(RouterIntakeTest, SignatureAndTokenChecks) {
  LogCapture logs;
  struct Case {
    std::string key;
    int64_t signer, named;
    bool blank;           // no signature at all
    std::string err;      // the error begins so; "" for success
    bool session;         // a session is registered afterwards
  };
  const Case cases[] = {
      {"7-edge", 7, 7, true, "failed to decode message signature, ", false},
      {"99-edge", 7, 99, false, "could not get token 99 from DB (wrong token?), ", false},
      {"8-edge", 8, 8, false, "could not get owner for token 8 from DB (wrong token?), ", false},
      // Another token than the key starts with: refused before any session.
      {"7-edge", 9, 9, false, "token 9 of the signature does not match the router key 7-edge", false},
      {"7-edge", 0, 0, false, "token 0 of the signature does not match the router key 7-edge", false},
      {"edge", 7, 7, false, "token 7 of the signature does not match the router key edge", false},
      {"17-edge", 7, 7, false, "token 7 of the signature does not match the router key 17-edge", false},
      // A bad first signature makes no session; a later one leaves it.
      {"7-edge", 9, 7, false, "signature validation (valid: false), ", false},
      {"7-edge", 7, 7, false, "", true},
      {"7-edge", 9, 7, false, "signature validation (valid: false), ", true},
      // Token 0 is not verified.
      {"0-edge", 0, 0, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} signed by {} naming {}", c.key, c.signer, c.named));
    ds::Heartbeat hb = testing::FleetSigned(RIHB(), c.signer, c.named);
    if (c.blank) hb.Signature.clear();
    auto got = rh().GetRouter(fmt::format("v1.router.{}.router.hbupdate", c.key), &hb);
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << got.err().text();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.err().text().starts_with(c.err)) << got.err().text();
    }
    EXPECT_EQ(rh().Get(c.key) != nullptr, c.session);
  }
  auto zero = rh().Get("0-edge");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->ownerOrgID, 0);
  EXPECT_TRUE(zero->privKey.empty());
  EXPECT_EQ(a_.Sessions(), 2u);

  // Bad subjects and other payloads.
  ds::Heartbeat hb = testing::FleetSigned(RIHB(), 7, 7);
  auto bad = rh().GetRouter("v1.router", &hb);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.err().text().starts_with("failed to get router from NATS subject(v1.router), ")) << bad.err().text();
  EXPECT_TRUE(logs.WaitFor("^ERROR .*failed to get router name from NATS subject v1\\.router"));
  ds::Heartbeat* none = nullptr;
  ds::Message other;
  for (auto got : {rh().GetRouter("v1.router.7-edge.router.hbupdate", none),
                   rh().GetRouter("v1.router.7-edge.router.hbupdate", &other)}) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err().text(), "Unknown message type");
  }
  for (int64_t id : {7, 8, 9}) EXPECT_EQ(logs.Text().find(testing::FleetTokenOf(id).text), std::string::npos);
}

TEST_F(RouterIntakeTest, RefusedMessagesOnTheBusAreDroppedWithTheirWarning) {
  LogCapture logs;
  struct Case {
    std::string key, task, payload, warning;
  };
  ds::Heartbeat garbled = RIHB();
  garbled.Signature = "not*base32";
  const Case cases[] = {
      {"7-edge", "hbupdate", *ds::Marshal(garbled), "failed to get router for hb failed to decode message signature, "},
      {"7-edge", "hbupdate", *ds::Marshal(testing::FleetSigned(RIHB(), 9, 9)),
       "failed to get router for hb token 9 of the signature does not match the router key 7-edge"},
      {"7-edge", "hbupdate", *ds::Marshal(testing::FleetSigned(RIHB("6.0.0"), 7, 7)),
       "failed to get router for hb router 7-edge has incompatible version 6.0.0"},
      {"7-edge", "statsupdate", *ds::Marshal(testing::FleetSigned(RIStats(), 7, 7)),
       "failed to get router for StatsUpdate router version not valid for 7-edge, not upgraded?"},
      {"7-edge", "hbupdate", "null", "failed to get router for hb Unknown message type"},
      {"7-edge", "statsupdate", "null", "failed to get router for StatsUpdate Unknown message type"},
  };
  for (const Case& c : cases) {
    const size_t before = logs.Count(c.warning);
    ASSERT_FALSE(router_->Publish(fmt::format("v1.router.{}.router.{}", c.key, c.task), c.payload));
    ASSERT_FALSE(router_->Flush());
    EXPECT_TRUE(OneMore(logs, c.warning, before)) << c.warning << "\n" << logs.Text();
  }
  EXPECT_EQ(a_.Sessions(), 0u);
  EXPECT_EQ(SQL("SELECT count(*) FROM routers"), "0");
  EXPECT_TRUE(Drain("status").empty());
  EXPECT_EQ(logs.Text().find(garbled.Signature), std::string::npos);
}

TEST_F(RouterIntakeTest, HeartbeatAndReportOfANewRouterTogetherMakeOneSession) {
  for (const std::string name : {"edge-a", "edge-b", "edge-c"}) {
    const std::string key = "7-" + name;
    ASSERT_FALSE(router_->Publish(fmt::format("v1.router.{}.router.hbupdate", key), *ds::Marshal(testing::FleetSigned(RIHB(), 7, 7))));
    ASSERT_FALSE(
        router_->Publish(fmt::format("v1.router.{}.router.statsupdate", key), *ds::Marshal(testing::FleetSigned(RIStats(), 7, 7))));
  }
  ASSERT_FALSE(router_->Flush());
  ASSERT_TRUE(Eventually([&] { return a_.Sessions() == 3; }));
  std::map<std::string, int> requests;
  for (const auto& [subject, body] : Drain("status", 500)) ++requests[subject];
  EXPECT_EQ(requests, (std::map<std::string, int>{{"v1.router.7-edge-a.router.status", 1},
                                                   {"v1.router.7-edge-b.router.status", 1},
                                                   {"v1.router.7-edge-c.router.status", 1}}));
  EXPECT_EQ(a_.Sessions(), 3u);
}

// While a new router's session waits on its token read, that key's other
// messages park instead of holding pool threads: the routers already known
// are served meanwhile. Once the read ends the session is made once and
// its parked heartbeats run.
TEST_F(RouterIntakeTest, MessagesOfASessionBeingMadeHoldNoPoolThread) {
  for (const char* name : {"e0", "e1"}) Beat(fmt::format("7-{}", name), 7, name);
  ASSERT_EQ(Drain("status").size(), 2u);
  a_.gate.Arm();
  struct OnExit {
    RIInstance& i;
    ~OnExit() { i.gate.Release(); }
  } released{a_};
  // More of the new key's heartbeats than the pool has threads; its token
  // is one not read yet (a token read within a minute serves again).
  constexpr int kBurst = 40;
  for (int k = 0; k < kBurst; ++k) {
    ds::Heartbeat hb = RIHB();
    hb.UptimeSeconds = 5'000 + k;
    ASSERT_FALSE(router_->Publish("v1.router.9-held.router.hbupdate", *ds::Marshal(testing::FleetSigned(hb, 9, 9))));
  }
  ASSERT_FALSE(router_->Flush());
  ASSERT_TRUE(a_.gate.WaitHeld());
  for (const char* name : {"e0", "e1"}) Beat(fmt::format("7-{}", name), 7, name);
  EXPECT_EQ(rh().Get("9-held"), nullptr);

  a_.gate.Release();
  EXPECT_TRUE(Eventually([&] { return a_.store.ReadRouterHB("held", 9).UptimeSeconds >= 5'000; }))
      << "the parked heartbeats did not run";
  EXPECT_EQ(a_.Sessions(), 3u);
  const auto status = Drain("status", 500);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].first, "v1.router.9-held.router.status");
  // The burst beyond what a slot keeps gave way.
  EXPECT_GT(rh().intake.parkedDropped.load(), 0u);
  EXPECT_EQ(rh().intake.handOff.load(), 0u);
}

// A live session's messages are checked on the bus delivery thread: with
// every intake thread held they are still taken; a new key waits for the
// intake.
TEST_F(RouterIntakeTest, ALiveSessionsMessagesNeedNoIntakeThread) {
  Beat("7-e0", 7, "e0");
  testing::PoolHold hold;
  ASSERT_TRUE(hold.Occupy([&](std::function<void()> task) { return rh().PostIntake(std::move(task)); }));
  Publish("7-e1", "hbupdate", testing::FleetSigned(RIHB(), 7, 7));
  Beat("7-e0", 7, "e0");
  EXPECT_EQ(rh().Get("7-e1"), nullptr) << "made on the intake pool";
  hold.Release();
  EXPECT_TRUE(Eventually([&] { return rh().Get("7-e1") != nullptr; }));
}

TEST_F(RouterIntakeTest, SameNameUnderANewTokenClearsTheOldSessionsHealth) {
  LogCapture logs;
  Beat("7-edge", 7, "edge");
  auto old = rh().Get("7-edge");
  ASSERT_TRUE(old);
  auto fill = [&] {
    std::unique_lock lock(old->healthMu);
    old->routingHealth.resize(2);
    old->grpcHealth.resize(1);
  };
  auto healthOf = [&] {
    std::shared_lock lock(old->healthMu);
    return std::make_pair(old->routingHealth.size(), old->grpcHealth.size());
  };
  fill();
  // No row of the router under token 9 yet: the cleanup is logged and left.
  const std::string clearing = "Router edge(PT: 7) clearing stale health for old handler 7-edge (new: 9-edge)";
  Beat("9-edge", 9, "edge");
  EXPECT_TRUE(OneMore(logs, clearing, 0));
  EXPECT_TRUE(logs.WaitFor("^ERROR .*Router edge\\(PT: 7\\) failed to fetch router for stale health cleanup: "));
  EXPECT_EQ(healthOf(), std::make_pair(size_t{2}, size_t{1}));

  // The session under token 9 made its row; the router comes back.
  EXPECT_EQ(SQL("SELECT count(*) FROM routers WHERE name = 'edge' AND private_token_id = 9"), "1");
  rh().QuitRouter("9-edge");
  Beat("9-edge", 9, "edge");
  EXPECT_TRUE(OneMore(logs, clearing, 1));
  EXPECT_EQ(healthOf(), std::make_pair(size_t{0}, size_t{0}));
  EXPECT_EQ(rh().Get("7-edge"), old);
  auto fresh = rh().Get("9-edge");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->ownerOrgID, 3);
  EXPECT_FALSE(old->quit.load());
}

TEST_F(RouterIntakeTest, TwoInstancesEachSeeEveryHeartbeatAndShareTheReports) {
  b_ = std::make_unique<RIInstance>();
  ASSERT_TRUE(b_->Start(Conninfo()));
  constexpr int kReports = 12;
  for (int i = 0; i < kReports; ++i)
    Publish(fmt::format("7-s{}", i), "statsupdate", testing::FleetSigned(RIStats(), 7, 7));
  // Sessions are made on receipt, whatever the session's step then does.
  for (const char* key : {"7-h0", "7-h1"}) Publish(key, "hbupdate", testing::FleetSigned(RIHB(), 7, 7));
  // Each report made a session on the one instance that received it.
  ASSERT_TRUE(Eventually([&] { return a_.Sessions() + b_->Sessions() == kReports + 4; }));
  for (int i = 0; i < kReports; ++i) {
    const std::string key = fmt::format("7-s{}", i);
    EXPECT_NE(rh().Get(key) != nullptr, b_->t.rh->Get(key) != nullptr) << key;
  }
  for (const char* key : {"7-h0", "7-h1"}) {
    EXPECT_TRUE(rh().Get(key)) << key;
    EXPECT_TRUE(b_->t.rh->Get(key)) << key;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(a_.Sessions() + b_->Sessions(), size_t{kReports + 4});
}

// A session whose heartbeat step is stuck (here in a routing pass that does
// not end) neither holds up the heartbeats of other routers nor goes
// silent itself: its arrivals count at intake, its newest heartbeat waits
// in the mailbox and runs once the step ends, nothing is dropped.
TEST_F(RouterIntakeTest, ABusySessionDropsNothingAndStaysAlive) {
  LogCapture logs;
  // Once armed, the next routing build does not end until released. Set
  // before any build runs; the handler owns the hook to its end, so the
  // gate is shared.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, held = false, release = false;
  };
  auto gate = std::make_shared<Gate>();
  RouterHandler* handler = &rh();
  rh().newRoutingPass = [gate, handler](bool withRouters) {
    {
      std::unique_lock lock(gate->mu);
      if (gate->armed) {
        gate->armed = false;
        gate->held = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->release; });
      }
    }
    return handler->LoadRoutingPass(withRouters);
  };
  auto releasePass = [gate] {
    std::lock_guard lock(gate->mu);
    gate->release = true;
    gate->cv.notify_all();
  };
  struct OnExit {
    std::function<void()> f;
    ~OnExit() { f(); }
  } released{releasePass};
  // The routers answer their configuration push, so each is synchronised
  // and pushed once and then steady.
  auto configure = router_->Subscribe("v1.router.*.router.configure", [this](const qnats::Msg& m) {
    (void)router_->Publish(m.Reply, std::string(R"({"ErrorMsg":"","Configs":[]})"));
  });
  ASSERT_TRUE(configure.ok());
  ASSERT_FALSE(router_->Flush());

  const std::vector<std::string> names = {"busy", "e0", "e1", "e2"};
  std::map<std::string, std::shared_ptr<Router>> sessions;
  for (const std::string& n : names) {
    ds::Heartbeat hb = RIHB();
    hb.ConfigSHA = "cfg-1";
    hb.UptimeSeconds = 1;
    Publish("7-" + n, "hbupdate", testing::FleetSigned(hb, 7, 7));
  }
  for (const std::string& n : names) {
    ASSERT_TRUE(Eventually([&] {
      sessions[n] = rh().Get("7-" + n);
      return sessions[n] && sessions[n]->queued.load() == 0 && !sessions[n]->ExpectedRoutingSHA().empty();
    })) << n << " was not synchronised and pushed";
  }
  auto steady = [&](const std::string& n, int64_t uptime) {
    ds::Heartbeat hb = RIHB();
    hb.ConfigSHA = "cfg-1";
    hb.SHA = sessions[n]->ExpectedRoutingSHA();
    hb.UptimeSeconds = uptime;
    return testing::FleetSigned(hb, 7, 7);
  };
  {
    std::lock_guard lock(gate->mu);
    gate->armed = true;
  }
  // A routing fingerprint other than the one pushed: the busy router's step
  // pushes again, and that build hangs.
  ds::Heartbeat stuck = RIHB();
  stuck.ConfigSHA = "cfg-1";
  stuck.SHA = "5c2a9e1f";
  stuck.UptimeSeconds = 10'000;
  Publish("7-busy", "hbupdate", testing::FleetSigned(stuck, 7, 7));
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->held; }));
  }
  const auto handOff0 = rh().intake.handOff.load();
  const auto merged0 = rh().intake.hbMerged.load();

  // More heartbeats of the busy router than the pool has threads and queue
  // room for one-second waits, the others' between them, for longer than
  // the silence looked for below.
  const auto start = helpers::Now();
  for (int round = 0; round < 12; ++round) {
    for (int k = 0; k < 20; ++k) {
      stuck.UptimeSeconds = 20'000 + round * 100 + k;
      Publish("7-busy", "hbupdate", testing::FleetSigned(stuck, 7, 7));
    }
    for (size_t n = 1; n < names.size(); ++n) Publish("7-" + names[n], "hbupdate", steady(names[n], 30'000 + round));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const int64_t lastBusy = 20'000 + 11 * 100 + 19;
  for (size_t n = 1; n < names.size(); ++n)
    EXPECT_TRUE(Eventually([&] { return a_.store.ReadRouterHB(names[n], 7).UptimeSeconds == 30'011; }))
        << names[n] << " lost heartbeats while another session was busy";
  // Every arrival of the busy router moved its heartbeat time, although its
  // step has not run since: liveness does not take it for silent.
  const auto entry = a_.store.ReadRouterHB("busy", 7);
  ASSERT_TRUE(entry.Last);
  EXPECT_GE(entry.Last->UnixNanos(), start.UnixNanos() + 2 * Duration::kSecond) << "the busy router looks silent";
  EXPECT_EQ(entry.UptimeSeconds, 10'000);
  EXPECT_GE(rh().intake.hbMerged.load() - merged0, 200u);
  EXPECT_EQ(sessions["busy"]->hb->Size(), 1u);

  releasePass();
  // The newest heartbeat runs next; none was dropped on the way. The router
  // keeps sending it meanwhile, as a live one does, so a slow machine's
  // liveness pass has no silence to find.
  stuck.UptimeSeconds = lastBusy;
  bool ran = false;
  for (int i = 0; i < 100 && !ran; ++i) {
    Publish("7-busy", "hbupdate", testing::FleetSigned(stuck, 7, 7));
    ran = Eventually([&] { return a_.store.ReadRouterHB("busy", 7).UptimeSeconds == lastBusy; }, 25);
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(a_.store.RouterState("busy", 7), ds::NodeState::Running);
  EXPECT_EQ(rh().intake.handOff.load(), handOff0);
  EXPECT_EQ(logs.Count("router work pool is full"), 0u);
  EXPECT_EQ(logs.Count("skipping HB"), 0u);
  (*configure)->Unsubscribe();
}

TEST_F(RouterIntakeTest, QuitRouterEndsTheSessionAndTheNextHeartbeatStartsAgain) {
  LogCapture logs;
  Beat("7-edge", 7, "edge");
  auto first = rh().Get("7-edge");
  ASSERT_TRUE(first);
  EXPECT_EQ(Drain("status").size(), 1u);

  rh().QuitRouter("7-unknown");
  EXPECT_EQ(a_.Sessions(), 1u);
  rh().QuitRouter("7-edge");
  EXPECT_TRUE(logs.WaitFor("Router edge\\(PT: 7\\) Stopping handler for router"));
  EXPECT_EQ(rh().Get("7-edge"), nullptr);
  EXPECT_TRUE(first->quit.load());

  Beat("7-edge", 7, "edge");
  auto second = rh().Get("7-edge");
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  auto status = Drain("status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].first, "v1.router.7-edge.router.status");
}

TEST_F(RouterIntakeTest, SetupReadsTheSharedGenerationIntoBothFields) {
  // The handler's own set-up made the row.
  SQL("UPDATE routing_generations SET generation = 41 WHERE id = 1");
  LogCapture logs;
  struct Case {
    std::function<helpers::Res<int64_t>()> read;  // null: the database's
    int64_t want;
    bool logged;
  };
  const Case cases[] = {
      {nullptr, 41, false},
      {[]() -> helpers::Res<int64_t> { return int64_t{7}; }, 7, false},
      {[]() -> helpers::Res<int64_t> { return helpers::Error::New("generation row unreadable"); }, 0, true},
  };
  for (const Case& c : cases) {
    RouterHandler h(&a_.t);
    h.getRoutingGeneration = c.read;
    h.routingGeneration.store(99);
    h.Setup();
    EXPECT_EQ(h.routingGeneration.load(), c.want);
    EXPECT_EQ(h.pendingRoutingGeneration.load(), c.want);
    EXPECT_TRUE(h.bumpRoutingGeneration);
    EXPECT_TRUE(h.SyncQueue());
  }
  EXPECT_TRUE(logs.WaitFor("^ERROR .*failed to initialize routing generation: generation row unreadable"));
  EXPECT_EQ(logs.Count("failed to initialize routing generation"), 1u);
}

TEST_F(RouterIntakeTest, HealthGettersJoinEverySessionsLists) {
  EXPECT_TRUE(rh().GetAllRoutingHealth().empty());
  EXPECT_TRUE(rh().GetAllGRPCHealth().empty());
  for (int n : {1, 2}) {
    auto r = std::make_shared<Router>();
    r->routingHealth.resize(n);
    r->grpcHealth.resize(n + 1);
    rh().Put(fmt::format("7-edge{}", n), r);
  }
  EXPECT_EQ(rh().GetAllRoutingHealth().size(), 3u);
  EXPECT_EQ(rh().GetAllGRPCHealth().size(), 5u);
}

TEST_F(RouterIntakeTest, ValidRoutersFollowTheGroupOwnersTokens) {
  // Group 1 belongs to org 5; group 2 has no owner row (org 0).
  SQL("INSERT INTO orgs (id, name) VALUES (3, 'acme'), (5, 'globex'), (6, 'initech') ON CONFLICT (id) DO NOTHING;"
      "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('qtxgroup', 1, 9, 5);"
      "INSERT INTO shared_tokens (id, name, private_token_id, owner_org_id) VALUES (1, 'share-12', 12, 3);"
      "INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (1, 5), (1, 6)");
  auto l = NewLoader(*a_.t.dbl, {QTXGroupOwners(), PrivateTokenOwners(), SharedTokens()});
  ASSERT_TRUE(l.ok()) << l.err().text();
  std::vector<ds::Router> routers;
  for (int64_t token : {0, 7, 9, 12, 99}) {
    ds::Router r;
    r.ID = token + 100;
    r.PrivateTokenID = token;
    routers.push_back(r);
  }
  struct Case {
    int64_t group;
    std::vector<int64_t> ids;
  };
  // 0: no token; 7: owned by org 5; 12: shared with org 5; 99: no owner
  // row, so organisation 0's.
  for (const Case& c : {Case{1, {100, 107, 112}}, Case{2, {100, 199}}}) {
    std::vector<int64_t> ids;
    for (const ds::Router& r : rh().ValidRouters(c.group, **l, routers)) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.ids) << "group " << c.group;
    for (const ds::Router& r : routers)
      EXPECT_EQ(rh().ValidRouter(c.group, **l, r), std::find(c.ids.begin(), c.ids.end(), r.ID) != c.ids.end())
          << "group " << c.group << " router " << r.ID;
  }
}

}  // namespace
}  // namespace tulmar::tulmar
