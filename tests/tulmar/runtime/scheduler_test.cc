/*
 * Drives the scheduler through its public calls: sources are added, Start fixes the time grid, and
 * each ServeReady serves one ready source and then runs the after-firing hook. Most tests use a
 * fake clock with tasks run inline, so setting the time and draining gives an exact list of
 * firings. They pin down deadlines, the merging of missed ticks and repeated notifications, random
 * choice among ready sources, and behaviour on bad intervals, clock jumps and exceptions. The last
 * test uses Run on a real clock with real threads.
 */
#include "tulmar/runtime/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::FakeClock;
using helpers::Time;

constexpr int64_t kSecondNs = Duration::kSecond;

// The parse result is dereferenced unchecked, so the argument must be a valid timestamp.
Time at(const char* rfc3339) { return *Time::ParseRFC3339(rfc3339); }

// A scheduler on a fake clock whose tasks run at once on the serving thread
// and record their names.
class FakeClockScheduler : public ::testing::Test {
 protected:
  // Must come before any other helper, as it creates the clock and the scheduler. The task runner
  // calls the task directly, so fired_ is already updated when ServeReady returns. A further call
  // replaces both objects but does not reset hookRuns_.
  void make(Time start, Scheduler::Task afterFiring = {}) {
    clock_ = std::make_unique<FakeClock>(start);
    s_ = std::make_unique<Scheduler>(Scheduler::Options{
        clock_.get(), [](Scheduler::Task t) { t(); },
        [this, afterFiring] {
          ++hookRuns_;
          if (afterFiring) afterFiring();
        }});
  }
  Scheduler::Task record(std::string name) {
    return [this, name] { fired_.push_back(name); };
  }
  Scheduler::SourceID ticker(const std::string& name, int64_t ns) {
    auto id = s_->AddTicker(name, Duration{ns}, record(name));
    EXPECT_TRUE(id.ok()) << id.err().text();
    return *id;
  }
  // Serves everything ready now; the names in firing order.
  std::vector<std::string> drain() {
    // Cleared first, so the result holds only the firings of this drain and not those of an
    // earlier ServeReady.
    fired_.clear();
    while (s_->ServeReady()) {
    }
    return fired_;
  }
  std::vector<std::string> drainAt(Time t) {
    clock_->Set(t);
    return drain();
  }

  std::unique_ptr<FakeClock> clock_;
  std::unique_ptr<Scheduler> s_;
  std::vector<std::string> fired_;
  int hookRuns_ = 0;
};

using Names = std::vector<std::string>;

// The order among sources that are ready together is random, so tests that expect several names
// compare them sorted.
Names sorted(Names n) {
  std::sort(n.begin(), n.end());
  return n;
}

TEST_F(FakeClockScheduler, AlignedTickerFiresOnTheNextFullPeriodThenEveryPeriod) {
  struct Case {
    const char* start;
    const char* first;
  };
  const Case cases[] = {
      {"2024-03-05T12:00:45Z", "2024-03-05T12:01:00Z"},
      // On a boundary the first firing waits a whole period.
      {"2024-03-05T12:01:00Z", "2024-03-05T12:02:00Z"},
      {"2024-03-05T12:00:59.999999999Z", "2024-03-05T12:01:00Z"},
      {"2024-03-05T23:59:30Z", "2024-03-06T00:00:00Z"},
  };
  for (const Case& c : cases) {
    make(at(c.start));
    ASSERT_TRUE(s_->AddAligned("AggregateStatistics", Duration{60 * kSecondNs}, record("agg")).ok());
    s_->Start();
    const Time first = at(c.first);
    // From 12:00:45 with a 60 s period the deadline is 12:01:00, only 15 s away. The drains below
    // check one nanosecond before it, the moment itself, and then the full periods that follow.
    EXPECT_EQ(s_->NextDeadline(), first) << c.start;
    EXPECT_EQ(drainAt(first.Add(-1)), Names{}) << c.start;
    EXPECT_EQ(drainAt(first), Names{"agg"}) << c.start;
    EXPECT_EQ(drainAt(first.Add(59 * kSecondNs)), Names{}) << c.start;
    EXPECT_EQ(drainAt(first.Add(60 * kSecondNs)), Names{"agg"}) << c.start;
    EXPECT_EQ(drainAt(first.Add(120 * kSecondNs)), Names{"agg"}) << c.start;
  }
}

TEST_F(FakeClockScheduler, TickersFireEveryIntervalFromStart) {
  const Time start = at("2024-03-05T12:00:45Z");
  make(start);
  ticker("rotate", 55 * Duration::kMinute);
  ticker("states", 2 * kSecondNs);
  s_->Start();
  EXPECT_EQ(drainAt(start.Add(2 * kSecondNs - 1)), Names{});
  EXPECT_EQ(drainAt(start.Add(2 * kSecondNs)), Names{"states"});
  EXPECT_EQ(drainAt(start.Add(3 * kSecondNs)), Names{});
  EXPECT_EQ(drainAt(start.Add(4 * kSecondNs)), Names{"states"});
  // Start and the fake clock alone decide: nothing waits in real time.
  EXPECT_EQ(drainAt(start.Add(55 * Duration::kMinute - 1)), Names{"states"});
  // 55 minutes are 3300 s, a multiple of 2 s, so both tickers are due at this instant.
  EXPECT_EQ(sorted(drainAt(start.Add(55 * Duration::kMinute))), (Names{"rotate", "states"}));
  EXPECT_EQ(drainAt(start.Add(110 * Duration::kMinute - 1)), Names{"states"});
  EXPECT_EQ(sorted(drainAt(start.Add(110 * Duration::kMinute))), (Names{"rotate", "states"}));
}

TEST_F(FakeClockScheduler, TimeMissedInTheHookLeavesOneFiringPerTicker) {
  const Time start = at("2024-03-05T12:00:45Z");
  bool busDown = true;
  // The first firing finds the bus down for 10 s: the hook holds the loop.
  make(start, [&] {
    if (busDown) {
      busDown = false;
      clock_->Advance(10 * kSecondNs);
    }
  });
  ticker("t1", kSecondNs);
  ticker("t2", 2 * kSecondNs);
  ticker("t5", 5 * kSecondNs);
  s_->Start();

  clock_->Set(start.Add(kSecondNs));
  ASSERT_TRUE(s_->ServeReady());
  // At 1 s only t1 is due. By the time ServeReady returns, the hook has moved the clock to 11 s.
  EXPECT_EQ(fired_, Names{"t1"});
  // Eleven seconds passed; every ticker delivers exactly one firing.
  EXPECT_EQ(sorted(drain()), (Names{"t1", "t2", "t5"}));
  // One run for the first firing and three for the drain.
  EXPECT_EQ(hookRuns_, 4);
  // The grid counted from Start is kept.
  EXPECT_EQ(s_->NextDeadline(), start.Add(12 * kSecondNs));
  EXPECT_EQ(sorted(drainAt(start.Add(12 * kSecondNs))), (Names{"t1", "t2"}));
  EXPECT_EQ(sorted(drainAt(start.Add(13 * kSecondNs))), (Names{"t1"}));
  // Since the drain at 13 s, t1 was due at 14 s and 15 s, t2 at 14 s and t5 at 15 s. The two ticks
  // of t1 count once.
  EXPECT_EQ(sorted(drainAt(start.Add(15 * kSecondNs))), (Names{"t1", "t2", "t5"}));
}

TEST_F(FakeClockScheduler, WakeupsMergeWhilePending) {
  make(at("2024-03-05T12:00:45Z"));
  const auto wake = s_->AddWakeup("HandleRollingUpgrades", record("rolling"));
  const auto tick = ticker("t", kSecondNs);
  // Before Start, as a notification from start-up would come.
  EXPECT_TRUE(s_->Notify(wake));
  // Notify returns true only when it makes the wake-up pending. A second call before the wake-up
  // is served adds nothing, so the drain below sees a single firing.
  EXPECT_FALSE(s_->Notify(wake));
  EXPECT_FALSE(s_->Notify(tick)) << "only wake-ups take notifications";
  EXPECT_FALSE(s_->Notify(99));
  s_->Start();
  EXPECT_EQ(drain(), Names{"rolling"});
  EXPECT_EQ(drain(), Names{});
  // Serving the wake-up cleared its pending state, so it can be notified again.
  EXPECT_TRUE(s_->Notify(wake));
  EXPECT_EQ(drain(), Names{"rolling"});
}

TEST_F(FakeClockScheduler, ReadySourcesArePickedUniformly) {
  make(at("2024-03-05T12:00:45Z"));
  const Scheduler::SourceID ids[] = {s_->AddWakeup("a", record("a")), s_->AddWakeup("b", record("b")),
                                     s_->AddWakeup("c", record("c"))};
  s_->Start();
  std::map<std::string, int> firstPicks;
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; ++i) {
    // All three are made pending before the drain, so each round's first pick has the same three
    // candidates. The full drain keeps leftovers out of the next round.
    for (auto id : ids) s_->Notify(id);
    Names round = drain();
    ASSERT_EQ(round.size(), 3u);
    ++firstPicks[round.front()];
  }
  // Expected 1000 each; a standard deviation is about 26.
  for (const char* name : {"a", "b", "c"}) {
    // The bounds lie 150 from the mean, nearly six standard deviations, so a uniform choice
    // practically never fails here.
    EXPECT_GT(firstPicks[name], 850) << name;
    EXPECT_LT(firstPicks[name], 1150) << name;
  }
}

TEST_F(FakeClockScheduler, NonPositiveIntervalsAreRefused) {
  make(at("2024-03-05T12:00:45Z"));
  // Zero is refused as well as negative values, and the error text carries the source's name.
  for (int64_t ns : {int64_t{0}, -kSecondNs}) {
    EXPECT_EQ(s_->AddTicker("tick-rate", Duration{ns}, [] {}).err().text(),
              "non-positive interval for ticker tick-rate");
    EXPECT_EQ(s_->AddAligned("stats", Duration{ns}, [] {}).err().text(), "non-positive interval for ticker stats");
  }
}

TEST_F(FakeClockScheduler, ClockSetBackDoesNotStallTickers) {
  const Time start = at("2024-03-05T12:00:45Z");
  make(start);
  ticker("t", 10 * kSecondNs);
  s_->Start();
  // The clock goes back to 11:00:45 while the ticker's deadline is 12:00:55. Keeping that deadline
  // would silence it for over an hour; instead a full 10 s interval is counted from the new time.
  const Time back = start.Add(-3600 * kSecondNs);
  EXPECT_EQ(drainAt(back), Names{});
  EXPECT_EQ(drainAt(back.Add(9 * kSecondNs)), Names{});
  EXPECT_EQ(drainAt(back.Add(10 * kSecondNs)), Names{"t"});
}

TEST_F(FakeClockScheduler, ThrowingTaskEndsOnlyItself) {
  make(at("2024-03-05T12:00:45Z"));
  const auto wake = s_->AddWakeup("boom", [] { throw std::runtime_error("boom"); });
  s_->Start();
  s_->Notify(wake);
  // The task runs inline, so its exception is raised within ServeReady, which must contain it,
  // still return the source's id and still run the hook.
  EXPECT_NO_THROW(EXPECT_EQ(s_->ServeReady(), wake));
  EXPECT_EQ(hookRuns_, 1);
}

// On the real clock: Run starts every task on a thread of its own and never
// waits for it; a task that blocks does not hold up other firings.
TEST(SchedulerRunTest, TasksRunOnTheirOwnThreadsAndAreNotAwaited) {
  // Held by shared_ptr and captured by value in the tasks, because the scheduler does not wait for
  // task threads and one may still be using it when the test body ends.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    int slowStarted = 0;
    int wakeups = 0;
    std::thread::id wakeThread;
  };
  auto sh = std::make_shared<Shared>();
  std::atomic<int> hookRuns{0};
  std::thread::id hookThread;
  // The null clock and the empty task runner select the defaults, real time and a thread per task.
  // hookThread needs no lock: it is written on the loop thread and read after the join.
  Scheduler s(Scheduler::Options{nullptr, {}, [&] {
                                   hookThread = std::this_thread::get_id();
                                   ++hookRuns;
                                 }});
  ASSERT_TRUE(s.AddTicker("slow", Duration{20 * Duration::kMillisecond}, [sh] {
                 std::unique_lock lock(sh->m);
                 ++sh->slowStarted;
                 sh->cv.notify_all();
                 // Waiting gives up the mutex, so a second slow task can enter and count itself
                 // while the first is still blocked.
                 sh->cv.wait(lock, [&] { return sh->release; });
               }).ok());
  const auto wake = s.AddWakeup("wake", [sh] {
    std::lock_guard lock(sh->m);
    ++sh->wakeups;
    sh->wakeThread = std::this_thread::get_id();
    sh->cv.notify_all();
  });
  std::thread loop([&] { s.Run(); });
  const std::thread::id loopThread = loop.get_id();

  std::unique_lock lock(sh->m);
  // release is still false, so a count of two means the ticker fired again while its first task
  // was blocked.
  ASSERT_TRUE(sh->cv.wait_for(lock, std::chrono::seconds(10), [&] { return sh->slowStarted >= 2; }))
      << "a blocked task must not stop its own ticker";
  lock.unlock();
  s.Notify(wake);
  lock.lock();
  // The wake task may finish before the lock is retaken; the wait checks its condition first, so
  // that notification cannot be missed.
  ASSERT_TRUE(sh->cv.wait_for(lock, std::chrono::seconds(10), [&] { return sh->wakeups == 1; }));
  EXPECT_NE(sh->wakeThread, loopThread);
  // Frees the blocked tasks. Slow tasks that start later find release set and return at once.
  sh->release = true;
  sh->cv.notify_all();
  lock.unlock();

  s.Stop();
  loop.join();
  EXPECT_EQ(hookThread, loopThread);
  // Two slow firings and one wake-up were seen, and the join guarantees that their hooks have run.
  EXPECT_GE(hookRuns.load(), 3);
}

}  // namespace
}  // namespace tulmar::tulmar
