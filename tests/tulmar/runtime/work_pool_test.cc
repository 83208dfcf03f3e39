// The pieces the agent and router registries share: the timed hand-off of
// the bounded queue, the work pool, the sessions' timer thread, the
// sessions' mailboxes and the synchronisation scheduler.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "server_fixture.h"
#include "tulmar/runtime/bounded_queue.h"
#include "tulmar/sessions/session_mailbox.h"
#include "tulmar/sessions/session_timer.h"
#include "tulmar/sessions/sync_scheduler.h"
#include "tulmar/runtime/work_pool.h"

namespace tulmar::tulmar {
namespace {

using testing::LogCapture;

TEST(BoundedQueueTest, TimedOfferWaitsForRoomOrGivesUp) {
  BoundedQueue<int> q(1);
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  EXPECT_TRUE(q.SendFor(1, std::chrono::milliseconds(10)));
  EXPECT_FALSE(q.SendFor(2, std::chrono::milliseconds(50)));  // full the whole time
  // Room made while an offer waits lets it in.
  std::thread waiting([&] { EXPECT_TRUE(q.SendFor(3, std::chrono::seconds(30))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(q.TryReceive(), 1);
  waiting.join();
  EXPECT_EQ(q.TryReceive(), 3);
  q.Close();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.SendFor(4, std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(BoundedQueueTest, ARendezvousSendReturnsOnceTaken) {
  BoundedQueue<int> q(0);
  EXPECT_FALSE(q.TrySend(1));  // nobody can take it without waiting
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send(2));
    returned.store(true);
  });
  // The item waits for its receiver, and so does the sender.
  for (int i = 0; i < 3000 && q.Size() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(q.Size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(q.Receive(), 2);
  sender.join();
  EXPECT_TRUE(returned.load());
  // A second sender waits for the first item to go before handing its own.
  std::thread first([&] { EXPECT_TRUE(q.Send(3)); });
  std::thread second([&] { EXPECT_TRUE(q.Send(4)); });
  const std::optional<int> a = q.Receive();
  const std::optional<int> b = q.Receive();
  first.join();
  second.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a + *b, 7);
  q.Close();
  EXPECT_FALSE(q.Send(5));
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(WorkPoolTest, FullOrStoppedRefusesQueuedTasksStillRun) {
  LogCapture logs;
  std::atomic<int> ran{0};
  WorkPool pool(2);
  EXPECT_TRUE(pool.Post([] { throw std::runtime_error("bad step"); }));
  EXPECT_TRUE(pool.Post([&] { ran.fetch_add(1); }));
  EXPECT_FALSE(pool.Post([&] { ran.fetch_add(1); }));  // full before any thread runs
  pool.Start(1, "pool test task failed");
  pool.Stop();
  EXPECT_FALSE(pool.Post([&] { ran.fetch_add(1); }));
  EXPECT_FALSE(pool.sleepFor(std::chrono::seconds(30)));
  pool.Join();
  // The throwing task did not end the thread: the one after it ran.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_TRUE(logs.WaitFor("pool test task failed: bad step"));
}

TEST(SessionTimerTest, StepsRunEveryRoundUntilTheyDecline) {
  LogCapture logs;
  SessionTimer timer;
  std::atomic<int> kept{0}, declined{0}, threw{0};
  timer.Add([&] {
    kept.fetch_add(1);
    return true;
  });
  timer.Add([&] {
    declined.fetch_add(1);
    return false;
  });
  timer.Add([&]() -> bool {
    threw.fetch_add(1);
    throw std::runtime_error("bad tick");
  });
  timer.Start(std::chrono::milliseconds(10), "timer test step failed");
  for (int i = 0; i < 1000 && kept.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  timer.Stop();
  const int rounds = kept.load();
  EXPECT_GE(rounds, 3);
  EXPECT_EQ(declined.load(), 1);
  EXPECT_EQ(threw.load(), rounds);  // kept despite throwing
  EXPECT_TRUE(logs.WaitFor("timer test step failed: bad tick"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(kept.load(), rounds);  // stopped
  timer.Tick();
  EXPECT_EQ(kept.load(), rounds + 1);
}

// A pool that keeps what is posted until the test runs it (or refuses it),
// and a step that records what it ran.
struct drainRig {
  std::atomic<uint64_t> displaced{0};
  std::vector<std::function<void()>> posted;
  std::vector<int> ran;
  bool refuse = false;
  const std::function<bool(std::function<void()>)> post = [this](std::function<void()> task) {
    if (refuse) return false;
    posted.push_back(std::move(task));
    return true;
  };
  const std::function<void(int)> run = [this](int m) { ran.push_back(m); };
};

TEST(MailboxTest, NewestWinsAndOneDrainRunsEverything) {
  auto box = std::make_shared<Mailbox<int>>(1);
  drainRig r;
  auto& [displaced, posted, ran, refuse, post, run] = r;
  Deliver(box, 1, displaced, post, run);
  Deliver(box, 2, displaced, post, run);
  ASSERT_EQ(posted.size(), 1u) << "one drain";
  EXPECT_EQ(displaced.load(), 1u);
  posted[0]();
  EXPECT_EQ(ran, std::vector<int>{2});
  // A drain that could not be posted leaves the message to the next one.
  refuse = true;
  Deliver(box, 3, displaced, post, run);
  refuse = false;
  Deliver(box, 4, displaced, post, run);
  ASSERT_EQ(posted.size(), 2u);
  posted[1]();
  EXPECT_EQ(ran, (std::vector<int>{2, 4}));

  Mailbox<int> backlog(4);
  for (int i = 0; i < 6; ++i) backlog.Put(i);
  EXPECT_EQ(backlog.Size(), 4u);
  EXPECT_EQ(backlog.Take(), 2) << "the oldest gave way";
}

TEST(MailboxTest, QuickMessagesRunOnTheCallerAndTheRestOnThePool) {
  auto box = std::make_shared<Mailbox<int>>(4);
  drainRig r;
  auto& [displaced, posted, ran, refuse, post, run] = r;
  const std::function<bool(const int&)> quick = [](const int& m) { return m % 2 == 0; };  // odd ones are slow
  Deliver(box, 2, displaced, post, run, quick);
  EXPECT_EQ(ran, std::vector<int>{2});
  EXPECT_TRUE(posted.empty()) << "a quick one needs no pool thread";
  // A slow one goes to the pool, and what comes while it waits follows it.
  Deliver(box, 3, displaced, post, run, quick);
  ASSERT_EQ(posted.size(), 1u);
  Deliver(box, 8, displaced, post, run, quick);
  EXPECT_EQ(ran, std::vector<int>{2});
  posted[0]();
  EXPECT_EQ(ran, (std::vector<int>{2, 3, 8}));
  // A slow one whose drain cannot be posted waits in the box for the next.
  refuse = true;
  Deliver(box, 5, displaced, post, run, quick);
  EXPECT_EQ(box->Size(), 1u);
  refuse = false;
  Deliver(box, 10, displaced, post, run, quick);
  ASSERT_EQ(posted.size(), 2u);
  posted[1]();
  EXPECT_EQ(ran, (std::vector<int>{2, 3, 8, 5, 10}));
}

struct schedSession {
  std::atomic<uint32_t> queued{0};
  std::atomic<int> runs{0};
  std::atomic<bool> hold{false};
  bool silent = false;
};

bool SchedEventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(SyncSchedulerTest, MergesRerunsOnceAndParksASilentSession) {
  SyncScheduler<schedSession> sched(
      [](schedSession& s) {
        s.runs.fetch_add(1);
        while (s.hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return s.silent;
      },
      std::chrono::minutes(10));
  sched.Start(2, "sync failed");
  auto a = std::make_shared<schedSession>();
  a->hold = true;
  ASSERT_TRUE(sched.Submit(a));
  ASSERT_TRUE(SchedEventually([&] { return a->runs.load() == 1; }));
  // Asked for twice while it runs: one pending run.
  ASSERT_TRUE(sched.Submit(a));
  ASSERT_TRUE(sched.Submit(a));
  EXPECT_EQ(sched.merged.load(), 2u);
  EXPECT_EQ(a->queued.load(), 1u);
  // Another session runs on the other worker meanwhile.
  auto b = std::make_shared<schedSession>();
  ASSERT_TRUE(sched.Submit(b));
  ASSERT_TRUE(SchedEventually([&] { return b->runs.load() == 1 && b->queued.load() == 0; }));
  a->hold = false;
  ASSERT_TRUE(SchedEventually([&] { return a->queued.load() == 0; }));
  EXPECT_EQ(a->runs.load(), 2);

  // A silent run parks the session; asked for again it waits out the park
  // and holds no worker: two more sessions run.
  auto c = std::make_shared<schedSession>();
  c->silent = true;
  ASSERT_TRUE(sched.Submit(c));
  ASSERT_TRUE(SchedEventually([&] { return sched.parked.load() == 1; }));
  ASSERT_TRUE(sched.Submit(c));
  auto d = std::make_shared<schedSession>(), e = std::make_shared<schedSession>();
  d->hold = true;
  ASSERT_TRUE(sched.Submit(d));
  ASSERT_TRUE(sched.Submit(e));
  ASSERT_TRUE(SchedEventually([&] { return d->runs.load() == 1 && e->runs.load() == 1; }));
  d->hold = false;
  EXPECT_EQ(c->runs.load(), 1);
  EXPECT_EQ(c->queued.load(), 1u);
  EXPECT_GE(sched.Size(), 1u);  // c, parked
  sched.Stop();
  EXPECT_FALSE(sched.Submit(c));
}

// The sync workers of agents (3 quarters) and routers (1 quarter) hold at
// most half the database pool together, one of each at least.
TEST(SyncSchedulerTest, WorkersFitHalfTheDatabasePool) {
  struct poolCase {
    int conns;
    unsigned agents, routers;
  };
  for (const poolCase& c : {poolCase{15, 5, 1}, poolCase{6, 2, 1}, poolCase{24, 8, 3}, poolCase{100, 8, 4},
                            poolCase{1, 1, 1}, poolCase{0, 1, 1}}) {
    EXPECT_EQ(SyncWorkersForPool(c.conns, 3, 8), c.agents) << c.conns;
    EXPECT_EQ(SyncWorkersForPool(c.conns, 1, 4), c.routers) << c.conns;
  }
}

}  // namespace
}  // namespace tulmar::tulmar
