// The transaction runner against the real server: outcomes, commits and
// rollbacks, transaction locks, the bound handle and after-commit actions.

#include "dbl/transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "dbl/dbl.h"
#include "dbl/query.h"
#include "dbl/versions.h"
#include "dbl_test_util.h"
#include "ds/tag.h"

namespace tulmar::dbl {
namespace {

using namespace std::chrono_literals;
using helpers::Error;

// Counts the advisory-lock statements that reach the server.
class LockCounter : public TraceLogger {
 public:
  // An entry may come without SQL, so that is checked before the text is searched.
  void Log(const Context&, TraceLevel, std::string_view, const TraceData& data) override {
    if (data.sql && data.sql->find("advisory") != std::string_view::npos) ++locks;
  }
  // Atomic because one test runs a transaction on a second thread while the pool logs to this
  // counter.
  std::atomic<int> locks{0};
};

// The transaction a bound handle works on, for statements that go past the repositories.
Pgx& On(DBL& d) { return *d.Tx.db; }

// The tests use three small tables of their own, emptied before each test, and a pool with the
// lock counter attached. Writes go through the runner and checks through the pool, so a check sees
// what was committed.
class TransactionTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    pool_ = std::shared_ptr<Pool>(testing::NewPool(Conninfo(), 4, &counter_));
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false));
    // The deferred foreign key is checked at commit and not at the insert. This gives the tests a
    // transaction whose statements all succeed and whose commit is refused.
    ASSERT_TRUE(pool_->Exec(Context(), "CREATE TABLE IF NOT EXISTS tags (id int PRIMARY KEY, name text); "
                                       "CREATE TABLE IF NOT EXISTS parents (id int PRIMARY KEY); "
                                       "CREATE TABLE IF NOT EXISTS children (id int, parent_id int REFERENCES "
                                       "parents (id) DEFERRABLE INITIALLY DEFERRED); "
                                       "TRUNCATE tags, children, parents")
                    .ok());
  }
  // Reads through the pool and so on another connection than an open transaction: uncommitted rows
  // are not counted. A failed read leaves -1, which no table can have.
  int64_t Count(std::string_view table) {
    int64_t n = -1;
    EXPECT_FALSE(pool_->QueryRow(Context(), fmt::format("SELECT count(*) FROM {}", table)).Scan(&n));
    return n;
  }
  // Usable as a whole callback: 201 and the tag on success, 500 and the server's error when the
  // insert is refused.
  static Outcome Insert(DBL& tx, int id) {
    ds::Tag t;
    t.ID = id;
    t.Name = fmt::format("tag{}", id);
    if (auto r = On(tx).Exec(Context(), "INSERT INTO tags (id, name) VALUES ($1, $2)", {t.ID, t.Name}); !r.ok())
      return {500, t, r.err()};
    return {201, t, {}};
  }

  // Declared before the pool, and so destroyed after it, because the pool keeps a pointer to the
  // counter.
  LockCounter counter_;
  std::shared_ptr<Pool> pool_;
  DBL d_;
};

TEST_F(TransactionTest, OutcomeAndCommit) {
  // Success: the callback's status and object are not returned.
  const Outcome ok = d_.Tx.Run([](DBL& tx) { return Insert(tx, 1); });
  EXPECT_EQ(ok.status, 0);
  EXPECT_TRUE(ok.object.empty());
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(Count("tags"), 1);

  // Failure: exactly the callback's triple, and nothing it wrote stays.
  const Error notFound = Error::New("tag not found");
  ds::Tag concerned;
  concerned.ID = 7;
  const Outcome failed = d_.Tx.Run([&](DBL& tx) -> Outcome {
    // This insert succeeds; it is the error returned below that makes the runner undo it.
    Insert(tx, 2);
    return {404, concerned, notFound};
  });
  EXPECT_EQ(failed.status, 404);
  ASSERT_NE(failed.object.As<ds::Tag>(), nullptr);
  EXPECT_EQ(*failed.object.As<ds::Tag>(), concerned);
  EXPECT_EQ(failed.err, notFound);
  EXPECT_EQ(Count("tags"), 1);
}

TEST_F(TransactionTest, RefusedCommitAndThrowingCallback) {
  // Parent 99 does not exist. The insert passes, the callback reports 201, and the commit then
  // fails with 23503, a foreign key violation. The 201 must not reach the caller: a failure of the
  // runner itself has status 0.
  const Outcome refused = d_.Tx.Run([](DBL& tx) -> Outcome {
    if (auto r = On(tx).Exec(Context(), "INSERT INTO children VALUES (1, 99)"); !r.ok()) return {500, {}, r.err()};
    return {201, {}, {}};
  });
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.object.empty());
  ASSERT_TRUE(refused.err);
  ASSERT_NE(refused.err.As<PgError>(), nullptr);
  EXPECT_EQ(refused.err.As<PgError>()->Code, "23503");
  EXPECT_EQ(Count("children"), 0);

  // The exception passes through the runner to the caller, and the insert before it is rolled
  // back.
  EXPECT_THROW(d_.Tx.Run([](DBL& tx) -> Outcome {
    Insert(tx, 3);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(Count("tags"), 0);
  // The connection must be back in the pool after the throw, or repeated failures would use the
  // pool up.
  const PoolStat st = pool_->Stat();
  EXPECT_EQ(st.AcquiredConns, 0);
  EXPECT_GE(st.IdleConns, 1);
  EXPECT_FALSE(d_.Tx.Run([](DBL& tx) { return Insert(tx, 4); }).err);
  EXPECT_EQ(Count("tags"), 1);
}

TEST_F(TransactionTest, TransactionLocks) {
  constexpr LockType kLock = LockSystemAccount;
  // A second connection holds the lock inside an open transaction. A transaction lock ends with
  // its transaction, so the commit further down is what frees it.
  auto holderConn = pool_->Acquire(Context());
  ASSERT_TRUE(holderConn.ok());
  auto holder = (*holderConn)->Begin(Context());
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->Exec(Context(), "SELECT pg_advisory_xact_lock(1100100)").ok());

  bool called = false;
  // RunWithLock does not wait: with the key taken it returns at once and the callback is not run.
  const Outcome refused = d_.Tx.RunWithLock(kLock, [&](DBL&) -> Outcome {
    called = true;
    return {201, {}, {}};
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(refused.status, 0);
  EXPECT_TRUE(refused.err.Is(ErrLockTaken));
  EXPECT_EQ(refused.err.text(), "transaction lock already acquired: 1100100");

  std::atomic<bool> ran{false};
  // Runs on its own thread because RunWithLockWait blocks until the holder is done.
  auto waiting = std::async(std::launch::async, [&] {
    return d_.Tx.RunWithLockWait(kLock, [&](DBL& tx) {
      ran = true;
      return Insert(tx, 1);
    });
  });
  // The timeout shows that the call is still waiting; the flag shows that its callback has not
  // started.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(ran.load());
  // Must come before get(), which would otherwise wait for a lock this thread still holds.
  ASSERT_FALSE((*holder)->Commit(Context()));
  const Outcome after = waiting.get();
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(after.err);
  EXPECT_EQ(Count("tags"), 1);
  (*holderConn)->Release();

  // No lock asked: no lock statement at all.
  const int before = counter_.locks.load();
  int runs = 0;
  // Zero and negative keys mean no lock. The callback still runs, once for each of the two keys
  // and two methods, which makes 4.
  for (LockType none : {LockType{0}, LockType{-5}}) {
    EXPECT_FALSE(d_.Tx.RunWithLock(none, [&](DBL&) { ++runs; return Outcome{}; }).err);
    EXPECT_FALSE(d_.Tx.RunWithLockWait(none, [&](DBL&) { ++runs; return Outcome{}; }).err);
  }
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(counter_.locks.load(), before);
}

TEST_F(TransactionTest, RunnerFailuresCarryStatusZero) {
  // Begin fails: nobody listens on port 1.
  auto pc = ParseConfig("host=127.0.0.1 port=1 user=x dbname=x connect_timeout=2");
  ASSERT_TRUE(pc.ok());
  auto nowhere = Pool::New(*pc);
  ASSERT_TRUE(nowhere.ok());
  DBL off;
  // Setting up the handle succeeds without a server, so the failure shows up at Begin.
  ASSERT_FALSE(off.InitFromDB(std::shared_ptr<PgxPool>(std::move(*nowhere)), "", false));
  bool called = false;
  const Outcome noBegin = off.Tx.Run([&](DBL&) -> Outcome {
    called = true;
    return {201, {}, {}};
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(noBegin.status, 0);
  EXPECT_TRUE(noBegin.err);
  off.Close();

  // The lock statement fails: the session gives up waiting after 100 ms.
  auto lpc = ParseConfig(Conninfo() + " options='-c lock_timeout=100'");
  ASSERT_TRUE(lpc.ok());
  auto impatient = Pool::New(*lpc);
  ASSERT_TRUE(impatient.ok());
  DBL quick;
  ASSERT_FALSE(quick.InitFromDB(std::shared_ptr<PgxPool>(std::move(*impatient)), "", false));
  auto holderConn = pool_->Acquire(Context());
  ASSERT_TRUE(holderConn.ok());
  auto holder = (*holderConn)->Begin(Context());
  ASSERT_TRUE(holder.ok());
  // The key is held elsewhere, so the waiting call below runs into its session's timeout.
  ASSERT_TRUE((*holder)->Exec(Context(), "SELECT pg_advisory_xact_lock(4242)").ok());
  const Outcome noLock = quick.Tx.RunWithLockWait(4242, [&](DBL&) -> Outcome {
    called = true;
    return {201, {}, {}};
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(noLock.status, 0);
  ASSERT_NE(noLock.err.As<PgError>(), nullptr);
  // 55P03 is the server's code for a lock that was not available in time.
  EXPECT_EQ(noLock.err.As<PgError>()->Code, "55P03");
  ASSERT_FALSE((*holder)->Rollback(Context()));
  (*holderConn)->Release();
  quick.Close();
}

// Inside the callback the handle is bound to the transaction: it reads its own uncommitted rows
// and has no pool to take another connection from.
TEST_F(TransactionTest, TheBoundHandle) {
  const Outcome o = d_.Tx.Run([&](DBL& tx) -> Outcome {
    EXPECT_FALSE(tx.db);  // no pool
    Insert(tx, 5);
    auto mine = queryRow<ds::Tag>(On(tx), "SELECT id, name FROM tags WHERE id = $1", {5});
    EXPECT_TRUE(mine.ok()) << mine.err().text();
    EXPECT_EQ(mine->Name, "tag5");
    EXPECT_EQ(Count("tags"), 0);  // not yet for anybody else
    // This kind of lock needs the pool, which a bound handle does not have, so the call fails with
    // an error.
    auto lock = tx.AcquireAdvisoryLock(LockDeploy);
    EXPECT_EQ(lock.err().text(), "DB not initialized");
    // The versions repository works on the same transaction.
    EXPECT_EQ(tx.Versions.db, tx.Tx.db);
    // An empty outcome carries no error and therefore commits.
    return {};
  });
  EXPECT_FALSE(o.err);
  EXPECT_EQ(Count("tags"), 1);

  // Begin hands out a plain transaction that the caller has to end. After the rollback the one row
  // left is tag 5.
  auto bare = d_.Tx.Begin();
  ASSERT_TRUE(bare.ok());
  ASSERT_TRUE((*bare)->Exec(Context(), "INSERT INTO tags VALUES (6, 'bare')").ok());
  ASSERT_FALSE((*bare)->Rollback(Context()));
  EXPECT_EQ(Count("tags"), 1);
}

TEST_F(TransactionTest, AfterCommitActions) {
  std::vector<std::string> done;
  // `what` is copied into the action because the action runs after this call has returned.
  auto note = [&](std::string what) { return [&done, what] { done.push_back(what); }; };

  // Committed: run after the commit, in order; the rows are visible by then.
  int64_t seen = -1;
  EXPECT_FALSE(d_.Tx.Run([&](DBL& tx) {
                   tx.AfterCommit(note("a"));
                   // Count uses another connection, so a result of 1 shows that the commit was
                   // finished when the action ran.
                   tx.AfterCommit([&] { seen = Count("tags"); });
                   tx.AfterCommit(note("b"));
                   EXPECT_TRUE(done.empty());
                   return Insert(tx, 1);
                 }).err);
  EXPECT_EQ(done, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(seen, 1);

  // Rolled back or refused at commit: dropped.
  done.clear();
  d_.Tx.Run([&](DBL& tx) -> Outcome {
    tx.AfterCommit(note("failed"));
    return {400, {}, Error::New("bad")};
  });
  // The callback succeeds here and the deferred key refuses the commit, so success of the callback
  // alone must not release the action.
  d_.Tx.Run([&](DBL& tx) -> Outcome {
    tx.AfterCommit(note("refused"));
    (void)On(tx).Exec(Context(), "INSERT INTO children VALUES (1, 99)");
    return {};
  });
  EXPECT_TRUE(done.empty());

  // A nested unit's actions wait for the outer commit, and go with it.
  for (bool outerFails : {false, true}) {
    done.clear();
    d_.Tx.Run([&](DBL& tx) -> Outcome {
      // The inner run returns without error, but its action still has to wait, because the outer
      // transaction can undo the inner work.
      const Outcome inner = tx.Tx.Run([&](DBL& in) {
        in.AfterCommit(note("inner"));
        return Outcome{};
      });
      EXPECT_FALSE(inner.err);
      EXPECT_TRUE(done.empty());
      if (outerFails) return {500, {}, Error::New("outer")};
      return {};
    });
    EXPECT_EQ(done, outerFails ? std::vector<std::string>{} : std::vector<std::string>{"inner"});
  }

  // Outside a transaction there is nothing to wait for.
  done.clear();
  // The unbound handle runs the action at once, inside the call.
  d_.AfterCommit(note("now"));
  EXPECT_EQ(done, (std::vector<std::string>{"now"}));
}

}  // namespace
}  // namespace tulmar::dbl
