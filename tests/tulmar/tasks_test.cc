// The handlers' set-up and the guards, locks and log lines of the tasks
// start-up and the main loop call.

#include <gtest/gtest.h>

#include "args/args.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/locks.h"
#include "mmdb/geolocations.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "test_support.h"
#include "tulmar/agents/handler.h"
#include "tulmar/auth/admin_tasks.h"
#include "tulmar/agents/agent.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/invalidation/retry_invalidation.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::Error;
using testing::LogCapture;

// ---- Handlers. ----

template <class H>
class HandlerSetupTest : public ::testing::Test {};
using HandlerTypes = ::testing::Types<AgentHandler, RouterHandler>;
TYPED_TEST_SUITE(HandlerSetupTest, HandlerTypes);

// A second Setup stops the first synchronisation scheduler; the new one
// runs what is submitted, one pending run per session however often asked.
TYPED_TEST(HandlerSetupTest, SecondSetupReplacesTheSchedulerAndItsWorkersRun) {
  TypeParam h(nullptr);
  h.Setup();
  auto first = h.SyncQueue();
  ASSERT_NE(first, nullptr);

  h.Setup();
  auto second = h.SyncQueue();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  auto session = [&] {
    if constexpr (std::is_same_v<TypeParam, AgentHandler>) {
      return std::make_shared<Agent>(&h, Agent::Identity{"12-web1", "web1", 12, "", {}, 3});
    } else {
      return std::make_shared<Router>();
    }
  }();
  EXPECT_FALSE(first->Submit(session)) << "the first scheduler must be stopped";

  for (int i = 0; i < 100; ++i) ASSERT_TRUE(second->Submit(session));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((second->Size() > 0 || session->queued.load() != 0) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(second->Size(), 0u);
  EXPECT_EQ(session->queued.load(), 0u);
}

TEST(BoundedQueueTest, FullRefusesCloseDrainsThenEnds) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  std::thread blocked([&] { EXPECT_FALSE(q.Send(4)); });  // waits for room, then the close
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Close();
  blocked.join();
  EXPECT_EQ(q.Receive(), 1);
  EXPECT_EQ(q.Receive(), 2);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

// While a pass runs, further calls only flag a re-run and return at once;
// the running pass repeats once for all of them.
TEST(DeploymentUpdateTest, CallsDuringAPassMergeIntoOneRerun) {
  LogCapture logs;
  AgentHandler h(nullptr);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> passes{0};
  h.onPass = [&](const ds::Request&) {
    if (passes.fetch_add(1) == 0) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
    }
  };
  std::thread first([&] { h.DeploymentUpdate("", "", std::nullopt); });
  while (passes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 3; ++i) h.DeploymentUpdate("", "", std::nullopt);  // must not block
  const std::string busy = "DeploymentUpdate already in progress, flagged for re-run";
  for (int i = 0; i < 500 && logs.Count(busy) < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(logs.Count(busy), 3u);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(passes.load(), 2);

  h.DeploymentUpdate("", "", std::nullopt);
  EXPECT_EQ(passes.load(), 3);
}

// ---- Guards and semaphores. ----

TEST(TaskGuardsTest, TakenGuardRefusesFreeGuardIsGivenBack) {
  // The roll-up reads the keep-stats-* options once its guard is taken.
  args::ResetForTesting();
  ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
  Tulmar t;
  struct Case {
    const char* name;
    std::atomic<uint32_t>& word;
    std::function<Error()> run;
    const char* freeResult;  // of a run with the guard free and no database
  };
  const Case cases[] = {
      {"AggregateStatistics", t.tasks.GuardWord("AggregateStatistics"), [&] { return t.AggregateStatistics(); }, ""},
      {"CollectDataPoints", t.tasks.GuardWord("CollectDataPoints"), [&] { return t.CollectDataPoints(); },
       "DB not initialized"},
  };
  for (const Case& c : cases) {
    c.word.store(1);
    Error err = c.run();
    EXPECT_EQ(err.text(), "failed to get lock") << c.name;
    EXPECT_EQ(c.word.load(), 1u) << c.name << ": another run's guard must stay";
    c.word.store(0);
    EXPECT_EQ(c.run().text(), c.freeResult) << c.name;
    EXPECT_EQ(c.word.load(), 0u) << c.name;
  }
}

TEST(RetryInvalidationTest, SixthConcurrentScanIsRefusedAndUnitsComeBack) {
  LogCapture logs;
  Tulmar t;
  for (int i = 0; i < kInvalidationRetryUnits; ++i) ASSERT_TRUE(invalidationRetrySem.try_acquire());
  t.RetryInvalidation();
  EXPECT_TRUE(logs.WaitFor("Could not acquire key to semaphore for invalidation retry"));
  for (int i = 0; i < kInvalidationRetryUnits; ++i) invalidationRetrySem.release();

  t.RetryInvalidation();
  int free = 0;
  while (invalidationRetrySem.try_acquire()) ++free;
  EXPECT_EQ(free, kInvalidationRetryUnits);
  for (int i = 0; i < free; ++i) invalidationRetrySem.release();
  EXPECT_EQ(logs.Count("Could not acquire key to semaphore"), 1u);
}

TEST(RollingUpgradeTest, WakeUpsMergeAndBusyDriverKeepsTheRequest) {
  Tulmar t;
  t.NotifyRollingUpgrade();
  t.NotifyRollingUpgrade();
  WakeChannel& ch = t.tasks.WakeUps("HandleRollingUpgrades");
  EXPECT_TRUE(ch.Receive(Duration{0}));
  EXPECT_FALSE(ch.Receive(Duration{0}));

  // A driver already runs: the request stays flagged for its next pass.
  std::atomic<uint32_t>& lock = t.tasks.GuardWord("HandleRollingUpgrades");
  lock.store(1);
  t.HandleRollingUpgrades();
  EXPECT_EQ(t.tasks.RerunWord("HandleRollingUpgrades").load(), 1u);
  lock.store(0);
}

TEST(GeolocationsTest, EmptyPathDisablesOtherPathFailsToLoad) {
  LogCapture logs;
  EXPECT_EQ(mmdb::InitGeolocationsReference("", Duration{}), nullptr);
  EXPECT_TRUE(logs.WaitFor(
      "^INFO .*mmdbFileCSV\\(Geolocations file\\) has not been provided - Geolocation routes and "
      "suggestions endpoints will not be activated\\.$"));
  EXPECT_EQ(mmdb::InitGeolocationsReference("/nonexistent/geo.csv", Duration{}), nullptr);
  EXPECT_TRUE(logs.WaitFor("^ERROR .*/nonexistent/geo\\.csv"));
}

// ---- Session locks of the periodic passes. ----

// On the schema: the passes read their tables once they hold the lock.
class SessionLockPassTest : public testsupport::SchemaDatabaseTest {
 protected:
  struct Pass {
    const char* name;
    dbl::LockType lock;
    void (Tulmar::*run)();
  };
  static constexpr Pass kPasses[] = {
      {"HandleAutomaticDeploys", dbl::LockDeploy, &Tulmar::HandleAutomaticDeploys},
      {"HandleRollingUpgrades", dbl::LockRollingUpgrade, &Tulmar::HandleRollingUpgrades},
      {"RenewAcmeCertificates", dbl::LockAcmeRenewal, &Tulmar::RenewAcmeCertificates},
  };
};

// Held elsewhere: a debug line with the refusal and nothing else; free: the
// pass takes the lock and gives it back.
TEST_F(SessionLockPassTest, RefusalIsDebugAndAFreeLockIsReleased) {
  LogCapture logs;
  Tulmar t;
  t.dbl = testing::OpenDB(testing::ConfigFor(Conninfo()));
  ASSERT_NE(t.dbl, nullptr);
  auto other = testing::OpenDB(testing::ConfigFor(Conninfo()));
  ASSERT_NE(other, nullptr);
  for (const Pass& p : kPasses) {
    auto held = other->AcquireAdvisoryLock(p.lock);
    ASSERT_TRUE(held.ok()) << held.err().text();
    (t.*p.run)();
    EXPECT_TRUE(logs.WaitFor(
        "^DEBUG .*transaction lock already acquired: " + std::to_string(p.lock) + " \\["))
        << p.name;
    ASSERT_FALSE(other->ReleaseAdvisoryLock(std::move(*held), p.lock));

    (t.*p.run)();
    auto after = other->AcquireAdvisoryLock(p.lock);
    EXPECT_TRUE(after.ok()) << p.name << " kept its lock: " << after.err().text();
    if (after.ok()) {
      EXPECT_FALSE(other->ReleaseAdvisoryLock(std::move(*after), p.lock));
    }
  }
  EXPECT_EQ(logs.Count("ERROR "), 0u) << logs.Text();
  EXPECT_EQ(t.tasks.GuardWord("HandleRollingUpgrades").load(), 0u);
  EXPECT_EQ(t.tasks.RerunWord("HandleRollingUpgrades").load(), 0u);
}

// Every pool connection busy: the warning, not an error line; the
// rolling-upgrade driver logs the deadline as the error it is.
TEST_F(SessionLockPassTest, NoConnectionInTimeWarns) {
  struct Case {
    void (Tulmar::*run)();
    std::string line;
  };
  const Case cases[] = {
      {&Tulmar::RenewAcmeCertificates, "^WARNING .*could not acquire database connection, retrying later \\["},
      {&Tulmar::HandleAutomaticDeploys, "^WARNING .*could not acquire database connection, retrying later \\["},
      {&Tulmar::HandleRollingUpgrades, "^ERROR .*context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture logs;
    Tulmar t;
    dbl::DBConfig cfg = testing::ConfigFor(Conninfo());
    cfg.MaxOpenConns = 1;
    t.dbl = testing::OpenDB(cfg);
    ASSERT_NE(t.dbl, nullptr);
    auto busy = t.dbl->AcquireAdvisoryLock(4242);
    ASSERT_TRUE(busy.ok()) << busy.err().text();
    (t.*c.run)();
    EXPECT_TRUE(logs.WaitFor(c.line)) << logs.Text();
    const bool warns = c.line.starts_with("^WARNING");
    EXPECT_EQ(logs.Count("ERROR "), warns ? 0u : 1u) << logs.Text();
    EXPECT_EQ(logs.Count("could not acquire database connection"), warns ? 1u : 0u) << logs.Text();
    EXPECT_FALSE(t.dbl->ReleaseAdvisoryLock(std::move(*busy), 4242));
  }
}

TEST(SessionLockPassNoDBTest, UnreachableDatabaseIsAnError) {
  LogCapture logs;
  Tulmar t;
  dbl::DBConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = testing::FreePort();
  t.dbl = testing::OpenDB(cfg);
  ASSERT_NE(t.dbl, nullptr);
  t.HandleAutomaticDeploys();
  EXPECT_TRUE(logs.WaitFor("^ERROR .*failed to acquire DB connection: "));
  // The process-wide flag went back: the next pass tries again.
  t.HandleAutomaticDeploys();
  EXPECT_TRUE(logs.WaitFor("(?s)failed to acquire DB connection.*failed to acquire DB connection"));
}

}  // namespace
}  // namespace tulmar::tulmar
