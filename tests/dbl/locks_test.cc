// Session advisory locks on pooled connections, and the lock-type hash.

#include "dbl/locks.h"

#include <gtest/gtest.h>

#include <thread>

#include "dbl/dbl.h"
#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

using namespace std::chrono_literals;

TEST(LockID, Hash) {
  struct Case {
    std::vector<std::string> parts;
    LockType want;
  };
  const Case cases[] = {
      {{}, 0},
      {{""}, 0},
      {{"abc"}, 4046418742},
      {{"ab", "c"}, 4046418742},
      {{"a", "", "bc"}, 4046418742},
      {{"deploy-all-routers"}, 3210749153},
  };
  for (const auto& c : cases) {
    LockType got = 0;
    switch (c.parts.size()) {
      case 0: got = GenerateAdvisoryLockID(); break;
      case 1: got = GenerateAdvisoryLockID(c.parts[0]); break;
      case 2: got = GenerateAdvisoryLockID(c.parts[0], c.parts[1]); break;
      default: got = GenerateAdvisoryLockID(c.parts[0], c.parts[1], c.parts[2]);
    }
    EXPECT_EQ(got, c.want) << fmt::format("{}", fmt::join(c.parts, "|"));
  }
  EXPECT_EQ(LockDeployAllRouters, GenerateAdvisoryLockID("deploy-all-routers"));
  EXPECT_EQ(kSessionLockBase + LockDeployAllRouters, 3211849153);
  EXPECT_EQ(GenerateAdvisoryLockID(fmt::format("{}-{}", "edge-1", 7)),
            GenerateAdvisoryLockID("edge-1", "-", "7"));
}

TEST(LockTaken, MatchesThroughWrapping) {
  const helpers::Error refused = helpers::Errorf("{}: {}", ErrLockTaken, LockDeploy);
  EXPECT_EQ(refused.text(), "transaction lock already acquired: 3800");
  EXPECT_TRUE(helpers::Errorf("skipping: {}", refused).Is(ErrLockTaken));
}

class Locks : public testsupport::DatabaseTest {
 protected:
  // The advisory locks of the database with this key (objid: its low 32 bits).
  std::string HeldWithKey(int64_t key) {
    auto v = testsupport::QueryValue(
        Conninfo(), fmt::format("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                                "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
                                "AND objid = {} AND granted",
                                key));
    EXPECT_TRUE(v.ok()) << v.err().text();
    return v.ok() ? *v : "?";
  }
  bool EventuallyFree(int64_t key) {
    for (int i = 0; i < 100; ++i) {
      if (HeldWithKey(key) == "0") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(Locks, SecondAcquireIsRefusedAndReleaseFreesIt) {
  DBConfig cfg = testing::ConfigFor(Conninfo());
  cfg.MaxIdleConns = 0;  // no background connections: the idle counts are exact
  DBL d;
  ASSERT_FALSE(d.Init(cfg));
  auto first = d.AcquireAdvisoryLock(LockRollingUpgrade);
  ASSERT_TRUE(first.ok()) << first.err().text();
  const int32_t idleBefore = d.db->Stat().IdleConns;

  auto second = d.AcquireAdvisoryLock(LockRollingUpgrade);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.err().text(), "transaction lock already acquired: 4000");
  EXPECT_TRUE(helpers::Errorf("outer: {}", second.err()).Is(ErrLockTaken));
  EXPECT_EQ(HeldWithKey(1104000), "1");
  // The refused one's connection went back.
  EXPECT_EQ(d.db->Stat().IdleConns, idleBefore + 1);
  EXPECT_EQ(d.db->Stat().AcquiredConns, 1);

  EXPECT_FALSE(d.ReleaseAdvisoryLock(std::move(*first), LockRollingUpgrade));
  EXPECT_EQ(HeldWithKey(1104000), "0");
  EXPECT_EQ(d.db->Stat().AcquiredConns, 0);
  auto again = d.AcquireAdvisoryLock(LockRollingUpgrade);
  ASSERT_TRUE(again.ok());

  // A type this connection does not hold: refused, and the connection idle again.
  const int32_t idle = d.db->Stat().IdleConns;
  EXPECT_EQ(d.ReleaseAdvisoryLock(std::move(*again), LockDeploy).text(),
            "failed to release lock, possibly not held by this session (lockID: 3800)");
  EXPECT_EQ(d.db->Stat().IdleConns, idle + 1);
  EXPECT_EQ(d.db->Stat().AcquiredConns, 0);
  // That connection still holds 4000 (it was not released): the key stays taken.
  EXPECT_EQ(HeldWithKey(1104000), "1");

  EXPECT_EQ(d.ReleaseAdvisoryLock(nullptr, LockDeploy).text(),
            "connection is nil, cannot release advisory lock");
  d.Close();
}

TEST_F(Locks, HandleWithoutPool) {
  DBL bound;  // as a transaction-bound handle: no pool
  bound.dbName = "x";
  EXPECT_EQ(bound.AcquireAdvisoryLock(LockDeploy).err().text(), "DB not initialized");
  EXPECT_FALSE(bound.IsConnected());
}

TEST_F(Locks, ExhaustedPoolFailsAfterFiveSeconds) {
  DBL d;
  ASSERT_FALSE(d.Init(testing::ConfigFor(Conninfo())));
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 15; ++i) {
    auto c = d.db->Acquire(Context());
    ASSERT_TRUE(c.ok()) << c.err().text();
    held.push_back(std::move(*c));
  }
  const int64_t before = connectionExhaustedCounter.load();
  const auto start = SteadyClock::now();
  auto lock = d.AcquireAdvisoryLock(LockDeploy);
  EXPECT_GE(SteadyClock::now() - start, 4900ms);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.err().text(), "failed to acquire DB connection: context deadline exceeded");
  EXPECT_TRUE(lock.err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(connectionExhaustedCounter.load(), before + 1);
  held.clear();
  d.Close();
}

// A lock statement that failed may still have taken the lock (a session
// lock outlives its statement): its connection is closed, never pooled with
// the lock on it.
TEST_F(Locks, FailedLockStatementClosesTheConnection) {
  DBConfig cfg = testing::ConfigFor(Conninfo());
  cfg.MaxIdleConns = 0;
  auto pc = BuildPoolConfig(cfg);
  ASSERT_TRUE(pc.ok());
  auto pool = Pool::New(*pc);
  ASSERT_TRUE(pool.ok());
  auto hooked = std::make_shared<testing::HookedPool>(std::shared_ptr<PgxPool>(std::move(*pool)));
  DBL d;
  ASSERT_FALSE(d.InitFromDB(hooked, cfg.DBName, false));
  // The lock function runs first, then the statement stalls or fails.
  auto after = [](std::string tail) {
    return [tail](std::string_view sql) -> std::optional<std::string> {
      if (sql.find("advisory") == std::string_view::npos) return std::nullopt;
      return std::string(sql.substr(0, sql.find(')') + 1)) + tail;
    };
  };
  struct Case {
    const char* name;
    std::string tail;
    std::string want;
    int64_t exhausted;
  };
  const Case cases[] = {
      {"past the deadline", ", pg_sleep(30)", "context deadline exceeded", 1},
      {"server error", ", 1/(random()*0)::int", "ERROR: division by zero (SQLSTATE 22012)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooked->hook.rewrite = after(c.tail);
    const int64_t before = connectionExhaustedCounter.load();
    auto lock = d.AcquireAdvisoryLock(LockRollingUpgrade);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.err().text(), "failed to acquire advisory lock (lockID: 4000): " + c.want);
    EXPECT_EQ(connectionExhaustedCounter.load(), before + c.exhausted);
    EXPECT_EQ(hooked->Stat().IdleConns, 0);
    EXPECT_EQ(hooked->Stat().AcquiredConns, 0);
    EXPECT_TRUE(EventuallyFree(1104000));
  }

  // The unlock statement past its deadline: closed, so the lock goes too.
  hooked->hook.rewrite = nullptr;
  auto held = d.AcquireAdvisoryLock(LockRollingUpgrade);
  ASSERT_TRUE(held.ok()) << held.err().text();
  hooked->hook.rewrite = after(", pg_sleep(30)");
  const int64_t before = connectionExhaustedCounter.load();
  const auto start = SteadyClock::now();
  EXPECT_EQ(d.ReleaseAdvisoryLock(std::move(*held), LockRollingUpgrade).text(),
            "failed to release advisory lock (lockID: 4000): context deadline exceeded");
  // The 2 s unlock deadline and a cancel that may take seconds under load;
  // the 5 s lock deadline in its place would not fit.
  EXPECT_LT(SteadyClock::now() - start, 4500ms);
  EXPECT_EQ(connectionExhaustedCounter.load(), before + 1);
  EXPECT_EQ(hooked->Stat().IdleConns, 0);
  EXPECT_TRUE(EventuallyFree(1104000));
  d.Close();
}

}  // namespace
}  // namespace tulmar::dbl
