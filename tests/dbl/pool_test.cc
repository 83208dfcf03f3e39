// The pool: its figures, waiting with a deadline, and what it does with
// connections that come back unfit or grow old.

#include "dbl/pool.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "dbl/api_calls.h"
#include "dbl/dbl.h"
#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

using namespace std::chrono_literals;
using helpers::Duration;
using helpers::Error;

Duration Ms(int64_t ms) { return Duration{ms * Duration::kMillisecond}; }

// Waits until `cond` holds, at most 20 s.
template <class F>
bool Eventually(F cond) {
  const auto end = SteadyClock::now() + 20s;
  while (SteadyClock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

class PoolTest : public testsupport::DatabaseTest {};

TEST_F(PoolTest, StatsMoveAsConnectionsAreTakenAndWaitedFor) {
  DBConfig cfg = testing::ConfigFor(Conninfo());
  cfg.MaxOpenConns = 2;
  cfg.MaxIdleConns = 0;
  DBL d;
  ASSERT_FALSE(d.Init(cfg));

  // Never connected: all zero, and no ping (a ping would have to connect).
  const ds::DBPoolStats zero = d.getPoolStats();
  EXPECT_FALSE(zero.Connected);
  EXPECT_EQ(zero.MaxConns, 0);
  EXPECT_EQ(zero.TotalConns, 0);
  EXPECT_EQ(zero.AcquireCount, 0);
  EXPECT_EQ(zero.ConnectionExhaustedCounter, 0);
  EXPECT_EQ(d.db->Stat().NewConnsCount, 0);
  EXPECT_EQ(d.db->Stat().AcquireCount, 0);

  const Context ctx;
  auto a = d.db->Acquire(ctx);
  ASSERT_TRUE(a.ok()) << a.err().text();
  PoolStat s = d.db->Stat();
  EXPECT_EQ(s.AcquireCount, 1);
  EXPECT_EQ(s.NewConnsCount, 1);
  EXPECT_EQ(s.EmptyAcquireCount, 1);
  EXPECT_EQ(s.AcquiredConns, 1);

  (*a)->Release();
  a = d.db->Acquire(ctx);  // the idle one again
  s = d.db->Stat();
  EXPECT_EQ(s.AcquireCount, 2);
  EXPECT_EQ(s.NewConnsCount, 1);
  EXPECT_EQ(s.EmptyAcquireCount, 1);

  auto b = d.db->Acquire(ctx);
  ASSERT_TRUE(b.ok());
  s = d.db->Stat();
  EXPECT_EQ(s.NewConnsCount, 2);
  EXPECT_EQ(s.EmptyAcquireCount, 2);

  // Full: a short deadline runs out, a longer wait gets the one given back.
  auto late = d.db->Acquire(Context::WithTimeout(Ms(50)));
  EXPECT_TRUE(late.err().Is(ErrDeadlineExceeded)) << late.err().text();
  EXPECT_EQ(d.db->Stat().CanceledAcquireCount, 1);
  auto waiter = std::async(std::launch::async, [&] { return d.db->Acquire(Context::WithTimeout(Duration{5 * Duration::kSecond})); });
  // Given back only once the waiter waits, however late its thread starts.
  EXPECT_TRUE(Eventually([&] { return d.db->Stat().EmptyAcquireCount == 4; }));
  std::this_thread::sleep_for(200ms);
  (*b)->Release();
  auto got = waiter.get();
  ASSERT_TRUE(got.ok()) << got.err().text();
  s = d.db->Stat();
  EXPECT_EQ(s.NewConnsCount, 2);
  EXPECT_EQ(s.EmptyAcquireCount, 4);  // the one that ran out and the waiter
  EXPECT_EQ(s.AcquireCount, 4);
  EXPECT_GE(s.EmptyAcquireWaitTime, Ms(150));
  EXPECT_GE(s.AcquireDuration, s.EmptyAcquireWaitTime);

  (*got)->Release();
  const ds::DBPoolStats used = d.getPoolStats();
  EXPECT_TRUE(used.Connected);
  EXPECT_EQ(used.MaxConns, 2);
  EXPECT_EQ(used.AcquiredConns, 1);
  EXPECT_EQ(used.IdleConns, 1);
  EXPECT_EQ(used.TotalConns, used.AcquiredConns + used.ConstructingConns + used.IdleConns);
  EXPECT_EQ(used.NewConnsCount, 2);
  EXPECT_EQ(used.CanceledAcquireCount, 1);
  EXPECT_EQ(used.ConnectionExhaustedCounter, connectionExhaustedCounter.load());
  a->reset();
  d.Close();
}

// API calls take at most their share of a pool of 4 (two); other work
// takes the rest beside them; a statement of a call that runs past the
// call's bound is cancelled on the server and its connection is given up.
TEST_F(PoolTest, APICallsHoldOnlyTheirShareAndTheirStatementsEndAtTheBound) {
  auto pool = testing::NewPool(Conninfo(), 4);
  ASSERT_EQ(pool->Stat().APIConns, 2);
  const Context bg = Context::Background();
  std::vector<std::unique_ptr<Connection>> calls;
  {
    const APICallScope call(Duration{10 * Duration::kMinute});
    for (int i = 0; i < 2; ++i) {
      auto c = pool->Acquire(bg);
      ASSERT_TRUE(c.ok()) << c.err().text();
      calls.push_back(std::move(*c));
    }
    auto third = pool->Acquire(Context::WithTimeout(Ms(200)));
    EXPECT_TRUE(third.err().Is(ErrDeadlineExceeded)) << "a third connection for the calls";
  }
  // Outside a call: both of the rest, at once.
  auto a = pool->Acquire(Context::WithTimeout(Ms(5000)));
  auto b = pool->Acquire(Context::WithTimeout(Ms(5000)));
  ASSERT_TRUE(a.ok()) << a.err().text();
  ASSERT_TRUE(b.ok()) << b.err().text();
  b->reset();
  calls.pop_back();

  const auto started = SteadyClock::now();
  Error held;
  {
    const APICallScope call(Duration{500 * Duration::kMillisecond});
    held = pool->Exec(bg, "SELECT pg_sleep(600)").err();
  }
  EXPECT_TRUE(held.Is(ErrDeadlineExceeded)) << held.text();
  EXPECT_LT(SteadyClock::now() - started, 300s) << "the statement ran on";
  // The server ends the statement; the connection that ran it is closed.
  EXPECT_TRUE(Eventually([&] {
    auto n = testsupport::QueryValue(Conninfo(), "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)'");
    return n.ok() && *n == "0";
  }));
  EXPECT_TRUE(Eventually([&] { return pool->Stat().AcquiredConns == 2; }));
  // A statement outside a call has no bound.
  EXPECT_FALSE((*a)->Exec(bg, "SELECT pg_sleep(1)").err());
  a->reset();
  calls.clear();
  pool->Close();
}

TEST_F(PoolTest, UnfitConnectionsAreClosedNotReused) {
  auto pool = testing::NewPool(Conninfo(), 3);
  const Context ctx;
  auto backendPid = [&](Connection& c) {
    std::string pid;
    EXPECT_FALSE(c.QueryRow(ctx, "SELECT pg_backend_pid()::text").Scan(&pid));
    return pid;
  };

  // Given back inside a transaction: closed, the transaction with it.
  ASSERT_TRUE(pool->Exec(ctx, "CREATE TABLE unfit (v int)").ok());
  {
    auto c = pool->Acquire(ctx);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Exec(ctx, "BEGIN").ok());
    ASSERT_TRUE((*c)->Exec(ctx, "INSERT INTO unfit VALUES (1)").ok());
  }
  EXPECT_EQ(pool->Stat().IdleConns, 0);
  EXPECT_EQ(pool->Stat().AcquiredConns, 0);
  int64_t n = -1;
  ASSERT_FALSE(pool->QueryRow(ctx, "SELECT count(*) FROM unfit").Scan(&n));
  EXPECT_EQ(n, 0);

  // Ended by the server. Idle for a second or more, it is found dead before
  // it is handed out; idle for less, its statement fails and it is closed
  // when it comes back.
  auto terminate = [&](const std::string& pid) {
    auto killed = testsupport::QueryValue(Conninfo(), "SELECT pg_terminate_backend(" + pid + ", 5000)");
    EXPECT_TRUE(killed.ok()) << killed.err().text();
  };
  auto endIdleConnection = [&] {
    std::string pid;
    {
      auto c = pool->Acquire(ctx);
      pid = backendPid(**c);
    }
    EXPECT_EQ(pool->Stat().IdleConns, 1);
    terminate(pid);
    return pid;
  };
  // Ended while still held, so it is handed out again a moment after it came
  // back: the kill, which may take seconds on a loaded machine, is not part
  // of the idle time.
  std::string pid;
  {
    auto c = pool->Acquire(ctx);
    ASSERT_TRUE(c.ok());
    pid = backendPid(**c);
    terminate(pid);
  }
  EXPECT_EQ(pool->Stat().IdleConns, 1);
  {
    auto c = pool->Acquire(ctx);
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE((*c)->Exec(ctx, "SELECT 1").err());
  }
  EXPECT_EQ(pool->Stat().IdleConns, 0);

  pid = endIdleConnection();
  std::this_thread::sleep_for(1100ms);
  const int64_t before = pool->Stat().NewConnsCount;
  {
    auto c = pool->Acquire(ctx);
    ASSERT_TRUE(c.ok());
    EXPECT_NE(backendPid(**c), pid);
  }
  EXPECT_EQ(pool->Stat().NewConnsCount, before + 1);
  EXPECT_EQ(pool->Stat().IdleConns, 1);

  // Destroy closes the connection and frees its place.
  {
    auto c = pool->Acquire(ctx);
    (*c)->Destroy();
    EXPECT_TRUE((*c)->Exec(ctx, "SELECT 1").err());
  }
  EXPECT_EQ(pool->Stat().IdleConns, 0);
  EXPECT_EQ(pool->Stat().AcquiredConns, 0);
}

TEST_F(PoolTest, LifetimeIdleTimeAndMinimum) {
  DBConfig cfg = testing::ConfigFor(Conninfo());
  auto pc = BuildPoolConfig(cfg);
  ASSERT_TRUE(pc.ok());
  pc->MaxConns = 4;
  pc->MinConns = 2;
  // Idle for seconds before it may go: the count right after the four come
  // back holds on a loaded machine.
  pc->MaxConnIdleTime = Ms(2000);
  pc->HealthCheckPeriod = Ms(50);
  pc->MaxConnLifetime = Duration{Duration::kHour};
  auto pool = Pool::New(*pc);
  ASSERT_TRUE(pool.ok());
  // The minimum is opened in the background without anyone asking.
  EXPECT_TRUE(Eventually([&] { return (*pool)->Stat().IdleConns == 2; }));
  EXPECT_EQ((*pool)->Stat().AcquireCount, 0);

  // Four in use, given back: idle ones above the minimum are closed in time.
  const Context ctx;
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 4; ++i) held.push_back((*pool)->Acquire(ctx).value());
  held.clear();
  EXPECT_EQ((*pool)->Stat().IdleConns, 4);
  EXPECT_TRUE(Eventually([&] { return (*pool)->Stat().IdleConns == 2; }));
  EXPECT_EQ((*pool)->Stat().MaxIdleDestroyCount, 2);
  (*pool)->Close();

  // Past its lifetime a connection is closed when it comes back.
  pc->MinConns = 0;
  pc->MaxConnLifetime = Ms(100);
  pc->HealthCheckPeriod = Duration{Duration::kHour};
  auto short_lived = Pool::New(*pc);
  ASSERT_TRUE(short_lived.ok());
  {
    auto c = (*short_lived)->Acquire(ctx);
    ASSERT_TRUE(c.ok());
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ((*short_lived)->Stat().IdleConns, 0);
  EXPECT_EQ((*short_lived)->Stat().MaxLifetimeDestroyCount, 1);
}

// A server that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(PoolTest, IsConnectedGivesUpAfterFiveSeconds) {
  SilentServer silent;
  DBConfig cfg = testing::ConfigFor(Conninfo());
  cfg.Host = "127.0.0.1";
  cfg.Port = silent.port();
  DBL d;
  ASSERT_FALSE(d.Init(cfg));
  const int64_t before = connectionExhaustedCounter.load();
  const auto start = SteadyClock::now();
  EXPECT_FALSE(d.IsConnected());
  const auto took = SteadyClock::now() - start;
  EXPECT_GE(took, 4900ms);
  // Late wake-ups on a loaded machine fit; a second wait of 5 s does not.
  EXPECT_LT(took, 9s);
  EXPECT_EQ(connectionExhaustedCounter.load(), before + 1);
  d.Close();
}

}  // namespace
}  // namespace tulmar::dbl
