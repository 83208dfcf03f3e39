// The statistics roll-up on the migrated schema: the buckets each pass
// writes, counter growth and level averages, the guard and the two advisory
// locks across pools, the retention deletions and the wrapped failures.
// Expected bucket starts are computed with the same expressions on the same
// server; every test starts well inside a minute of the database's clock.

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/locks.h"
#include "dbl/quellorstat.h"
#include "dbl_test_util.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Duration;
using helpers::Error;

constexpr Duration RollupHours(int64_t h) { return Duration{h * Duration::kHour}; }

// The five retentions, in the order 1m, 10m, 1h, 1d, 1mo.
using Keep = std::array<Duration, 5>;
// Entry i is how long table i of kRollupTables keeps its rows. The 8760 hours of the daily table
// are 365 days.
const Keep kDefaultKeep = {RollupHours(1), RollupHours(24), RollupHours(168), RollupHours(8760), RollupHours(87600)};

constexpr std::array<const char*, 5> kRollupTables = {"quellor_stat_values_1m", "quellor_stat_values_10m",
                                                      "quellor_stat_values_1h", "quellor_stat_values_1d",
                                                      "quellor_stat_values_1mo"};
// Entry 0 is the minute that has just ended, the other four are buckets still running. The 10
// minute start relies on integer division: at 14:37 it is 14:00 plus 37 / 10 = 3 slots, so 14:30.
constexpr std::array<const char*, 5> kRollupStarts = {
    "date_trunc('minute', NOW()) - interval '1 min'",
    "date_trunc('hour', NOW()) + date_part('minute', NOW())::int / 10 * interval '10 min'",
    "date_trunc('hour', NOW())", "date_trunc('day', NOW())", "date_trunc('month', NOW())"};

// Runs the roll-up from two DBL instances with separate pools on one schema. Statements of d_ pass
// through the hook of pool_, where a test can record, interrupt or fail them; other_ has a plain
// pool and plays the second instance. Seeding and checking go through SQL, which does not use
// pool_, so the hook sees none of it.
class StatsRollupTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    pool_ = std::make_shared<testing::HookedPool>(std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 4)));
    pool_->hookTransactions = true;
    ASSERT_FALSE(d_.InitFromDB(pool_, "test", false));
    ASSERT_FALSE(other_.InitFromDB(std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 2)), "test", false));
    SQL("TRUNCATE quellor_stat, quellor_stat_values_1m, quellor_stat_values_10m, quellor_stat_values_1h, "
        "quellor_stat_values_1d, quellor_stat_values_1mo RESTART IDENTITY");
    // A test's passes and checks take far less than this; no minute (and so
    // no bucket) ends while they run.
    for (int i = 0; i < 100 && SQL("SELECT extract(second FROM clock_timestamp()) < 40") != "t"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  void TearDown() override {
    d_.Close();
    other_.Close();
  }

  // A failed statement is recorded as a test failure and gives an empty string, so the caller
  // still reaches its own comparison.
  std::string SQL(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  void AddSeries(int id, const std::string& name, const std::string& flag, double value, double average, int count,
                 int agent = 7) {
    SQL(fmt::format("INSERT INTO quellor_stat (id, name, value, average, count, flag, agent_id, qtx_group_id, "
                    "timestamp) VALUES ({}, '{}', {}, {}, {}, '{}', {}, 0, now())",
                    id, name, value, average, count, flag, agent));
  }
  // The rows of table i at its bucket start as "id:sum:count:last", by id.
  std::string Bucket(size_t i) {
    // string_agg gives NULL for no rows; coalesce turns that into the empty text that tests expect
    // where a bucket must not exist.
    return SQL(fmt::format("SELECT coalesce(string_agg(format('%s:%s:%s:%s', quellor_stat_id, round(sum, 2), count, "
                           "round(last, 2)), ' ' ORDER BY quellor_stat_id), '') FROM {} WHERE timestamp = {}",
                           kRollupTables[i], kRollupStarts[i]));
  }
  std::string Rows(size_t i) { return SQL(fmt::format("SELECT count(*) FROM {}", kRollupTables[i])); }
  // Every bucket row of every table, for comparisons before and after.
  std::string Everything() {
    // Each table adds a bar even when it is empty, so five empty tables give "|||||".
    std::string out;
    for (const char* t : kRollupTables)
      out += SQL(fmt::format("SELECT coalesce(string_agg(format('%s/%s/%s/%s/%s', timestamp, quellor_stat_id, sum, "
                             "count, last), ' ' ORDER BY timestamp, quellor_stat_id), '') FROM {}",
                             t)) +
             "|";
    return out;
  }
  // The guard finds no rows of the minute that has just ended: one more pass.
  void ForgetMinute() {
    // The coarser tables keep their buckets, so the next pass adds to those while the 1 minute
    // bucket starts afresh.
    SQL(std::string("DELETE FROM quellor_stat_values_1m WHERE timestamp = ") + kRollupStarts[0]);
  }
  static Error Pass(DBL& d, const Keep& k = kDefaultKeep) {
    return d.QuellorStats.AggregateStatistics(k[0], k[1], k[2], k[3], k[4]);
  }
  // Every statement `pass` sends through the hooked pool.
  std::vector<std::string> Sent(const std::function<void()>& pass) {
    auto sent = std::make_shared<std::vector<std::string>>();
    pool_->hook.rewrite = [sent](std::string_view sql) -> std::optional<std::string> {
      sent->emplace_back(sql);
      return std::nullopt;
    };
    pass();
    pool_->hook = {};
    return *sent;
  }

  // A transaction on a pool of its own that holds an advisory lock.
  struct HeldLock {
    // Members are destroyed in reverse order, so the transaction goes before the pool it came
    // from.
    std::unique_ptr<Pool> pool;
    std::unique_ptr<PgxTx> tx;
  };
  HeldLock Hold(LockType lock) {
    // Advisory locks belong to a session, and a session is never blocked by its own. The separate
    // pool makes this lock a foreign one for both DBL instances.
    HeldLock h{testing::NewPool(Conninfo(), 1), nullptr};
    auto tx = h.pool->Begin(Context::Background());
    EXPECT_TRUE(tx.ok()) << tx.err().text();
    if (!tx.ok()) return h;
    // Held until the transaction ends, so the caller releases it with Commit or Rollback. If Begin
    // failed, tx stays null, which callers check first.
    EXPECT_TRUE((*tx)->Exec(Context::Background(), "SELECT pg_advisory_xact_lock($1)", {lock}).ok());
    h.tx = std::move(*tx);
    return h;
  }

  std::shared_ptr<testing::HookedPool> pool_;
  DBL d_, other_;
};

// Both uptime series, one a level and one a counter, must appear in no bucket, so the flag is not
// what leaves them out. Series 2 shows which number a level adds: its average 40, not its latest
// value 30. Afterwards each average restarts from the latest value with count 1, so series 2 goes
// from 40 over 3 samples to 30 over 1. The uptime series are reset too.
TEST_F(StatsRollupTest, DefaultRetentionsWriteEveryBucketAndRestartAverages) {
  AddSeries(1, "CORE.requests", "c", 50, 50, 1);
  AddSeries(2, "CORE.mem_used", "g", 30, 40, 3);
  AddSeries(3, "CORE.uptime", "g", 900, 800, 4);
  AddSeries(4, "CORE.uptime", "c", 900, 900, 1, 8);
  AddSeries(5, "CORE.queue", "q", 8, 6, 2);
  ASSERT_FALSE(Pass(d_));
  // A new counter has no growth yet; a level adds its running average.
  for (size_t i = 0; i < kRollupTables.size(); ++i) {
    EXPECT_EQ(Bucket(i), "1:0.00:1:50.00 2:40.00:1:40.00 5:6.00:1:6.00") << kRollupTables[i];
    EXPECT_EQ(Rows(i), "3") << kRollupTables[i];
  }
  EXPECT_EQ(SQL("SELECT string_agg(format('%s:%s:%s', id, average, count), ' ' ORDER BY id) FROM quellor_stat"),
            "1:50:1 2:30:1 3:900:1 4:900:1 5:8:1");
}

// Two passes into the same buckets. Counter 1 falls from 1000 to 5, which is taken as a restart:
// its growth is the whole new value 5, not -995. Counter 2 is first seen by the second pass, so it
// has sum 0 and count 1. Level 3 adds 40 and then 60, giving sum 100 over 2 passes.
TEST_F(StatsRollupTest, CountersGrowAndLevelsAverageOverPasses) {
  // Counter 1 restarts (1000 then 5); counter 2 appears after the first pass.
  AddSeries(1, "CORE.requests", "c", 1000, 1000, 1);
  AddSeries(3, "CORE.mem_used", "g", 40, 40, 1);
  ASSERT_FALSE(Pass(d_));
  SQL("UPDATE quellor_stat SET value = 5, average = 5 WHERE id = 1;"
      "UPDATE quellor_stat SET value = 60, average = 60 WHERE id = 3");
  AddSeries(2, "CORE.bytes", "c", 70, 70, 1);
  ForgetMinute();
  ASSERT_FALSE(Pass(d_));
  // Table 0 is left out because ForgetMinute removed what the first pass wrote there.
  for (size_t i = 1; i < kRollupTables.size(); ++i)
    EXPECT_EQ(Bucket(i), "1:5.00:2:5.00 2:0.00:1:70.00 3:100.00:2:60.00") << kRollupTables[i];
  // For a level the result is sum / count, 100 / 2 = 50. For the counter below it is the plain sum
  // 5, not 5 / 2.
  EXPECT_EQ(SQL(std::string("SELECT round(value, 2) FROM summarise_10m WHERE id = 3 AND timestamp = ") +
                kRollupStarts[1]),
            "50.00");
  EXPECT_EQ(SQL(std::string("SELECT round(value, 2) FROM summarise_10m WHERE id = 1 AND timestamp = ") +
                kRollupStarts[1]),
            "5.00");
}

// The growth since the previous slot is counted once, also when its newest
// row was written by several passes.
TEST_F(StatsRollupTest, GrowthIntoANewSlotIsCountedOnce) {
  AddSeries(1, "CORE.requests", "c", 110, 110, 1);
  // A row of the previous slot as five passes would leave it. The columns run sum, last, count,
  // unlike the text from Bucket.
  SQL(std::string("INSERT INTO quellor_stat_values_10m (timestamp, quellor_stat_id, sum, last, count) VALUES (") +
      kRollupStarts[1] + " - interval '10 min', 1, 40, 100, 5)");
  ASSERT_FALSE(Pass(d_));
  // The growth is 110 - 100 = 10; the count of 5 in the older row must not multiply it.
  EXPECT_EQ(Bucket(1), "1:10.00:1:110.00");
  SQL("UPDATE quellor_stat SET value = 120, average = 120");
  ForgetMinute();
  ASSERT_FALSE(Pass(d_));
  // The second pass measures from 110, the newest last value, and adds 10. Measured from the older
  // slot's 100 it would add 20 and end at 30.
  EXPECT_EQ(Bucket(1), "1:20.00:2:120.00");
}

TEST_F(StatsRollupTest, AMinuteIsRolledUpOnce) {
  AddSeries(1, "CORE.requests", "c", 10, 10, 1);
  AddSeries(2, "CORE.mem_used", "g", 4, 4, 1);
  ASSERT_FALSE(Pass(d_));
  const std::string after = Everything();
  // New values make a repeated roll-up visible: the counter's sums would grow by 10 and the
  // level's by 20.
  SQL("UPDATE quellor_stat SET value = 20, average = 20");
  // other_ has made no pass yet, so it can learn only from the database that the minute is done.
  for (DBL* d : {&d_, &other_}) {
    std::vector<std::string> sent = Sent([&] { EXPECT_FALSE(Pass(*d)); });
    EXPECT_EQ(Everything(), after);
    if (d == &d_) {
      EXPECT_EQ(sent.size(), 1u) << "only the guard";
    }
  }
}

// Another instance commits the same minute between this pass's guard and
// its lock: this pass finds the minute done and writes nothing.
TEST_F(StatsRollupTest, AMinuteCommittedBetweenGuardAndLockIsNotRolledUpAgain) {
  AddSeries(1, "CORE.requests", "c", 10, 10, 1);
  AddSeries(2, "CORE.mem_used", "g", 4, 4, 1);
  std::atomic<int> otherPasses{0};
  pool_->hook.rewrite = [&](std::string_view sql) -> std::optional<std::string> {
    // The guard has already run when the try lock is sent, so the other pass falls right into the
    // gap. It finishes before the lock statement goes on, so the lock is free again, and only a
    // second look at the minute can stop this pass. The counter lets the other pass run once.
    if (sql.find("pg_try_advisory_xact_lock") != std::string_view::npos && otherPasses++ == 0) {
      EXPECT_FALSE(Pass(other_));
    }
    return std::nullopt;
  };
  EXPECT_FALSE(Pass(d_));
  pool_->hook = {};
  EXPECT_EQ(otherPasses.load(), 1);
  EXPECT_EQ(Bucket(0), "1:0.00:1:10.00 2:4.00:1:4.00");
  // A second roll-up would show here as count 2 and a level sum of 8.
  EXPECT_EQ(Bucket(1), "1:0.00:1:10.00 2:4.00:1:4.00");
}

TEST_F(StatsRollupTest, HeldAggregationLockSkipsThePass) {
  AddSeries(1, "CORE.requests", "c", 10, 12, 2);
  HeldLock held = Hold(LockStatsAggregate);
  ASSERT_TRUE(held.tx);
  // A lock held elsewhere is not an error: the pass gives up without waiting. Nothing is written,
  // and the series keeps count 2, so its average is not reset either.
  EXPECT_FALSE(Pass(d_));
  EXPECT_EQ(Everything(), "|||||");
  EXPECT_EQ(SQL("SELECT count(*) FROM quellor_stat WHERE count = 2"), "1");
  (void)held.tx->Rollback(Context::Background());
}

TEST_F(StatsRollupTest, PassWaitsForAStatisticsDeletion) {
  AddSeries(1, "CORE.requests", "c", 10, 10, 1);
  HeldLock held = Hold(LockStatsModify);
  ASSERT_TRUE(held.tx);
  std::atomic<bool> done{false};
  std::thread pass([&] {
    EXPECT_FALSE(Pass(d_));
    done = true;
  });
  bool waits = false;
  for (int i = 0; i < 1000 && !waits; ++i) {
    // An advisory lock request that is not granted shows that the pass has reached the lock and
    // blocks there, which a fixed sleep could not prove. The database filter leaves out waits
    // elsewhere on the server.
    waits = SQL("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE NOT l.granted "
                "AND l.locktype = 'advisory' AND a.datname = current_database()") != "0";
    if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(waits);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(Rows(0), "0");
  ASSERT_FALSE(held.tx->Commit(Context::Background()));
  pass.join();
  EXPECT_EQ(Bucket(0), "1:0.00:1:10.00");
}

TEST_F(StatsRollupTest, RetentionsLeaveOutAndDeleteBuckets) {
  // Zero switches a table off: nothing is inserted and its rows are all deleted. A negative
  // retention is still rolled up, but the deletion limit then lies in the future, so the new
  // bucket goes as well.
  const Duration zero{}, m90{90 * Duration::kMinute}, negative{-Duration::kHour};
  const struct {
    const char* what;
    Keep keep;
    std::vector<int> written;  // tables with a row at their bucket start
    // Each table starts with three rows of series 9, and a pass can add one for series 1. Keeping
    // 1 hour drops the rows of 100 and 80 minutes, which leaves 1 + 1 = 2. Keeping 90 minutes
    // drops just the oldest, which leaves 3. Longer retentions keep all 4.
    const char* left;          // rows per table after the pass
  } cases[] = {
      {"10 minutes off", {RollupHours(1), zero, RollupHours(168), RollupHours(8760), RollupHours(87600)},
       {0, 2, 3, 4}, "2 0 4 4 4"},
      {"1 minute for 90 minutes", {m90, RollupHours(24), RollupHours(168), RollupHours(8760), RollupHours(87600)},
       {0, 1, 2, 3, 4}, "3 4 4 4 4"},
      {"1 hour negative", {RollupHours(1), RollupHours(24), negative, RollupHours(8760), RollupHours(87600)},
       {0, 1, 3, 4}, "2 4 0 4 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SQL("TRUNCATE quellor_stat, quellor_stat_values_1m, quellor_stat_values_10m, quellor_stat_values_1h, "
        "quellor_stat_values_1d, quellor_stat_values_1mo");
    AddSeries(1, "CORE.requests", "c", 10, 10, 1);
    // Rows of another series in every table, 100, 80 and 30 minutes old.
    for (const char* t : kRollupTables)
      SQL(fmt::format("INSERT INTO {} (timestamp, quellor_stat_id, sum, last, count) VALUES "
                      "(now() - interval '100 min', 9, 1, 1, 1), (now() - interval '80 min', 9, 1, 1, 1), "
                      "(now() - interval '30 min', 9, 1, 1, 1)",
                      t));
    std::vector<std::string> sent = Sent([&] { ASSERT_FALSE(Pass(d_, c.keep)); });
    std::string left;
    for (size_t i = 0; i < kRollupTables.size(); ++i) {
      left += (i ? " " : "") + Rows(i);
      const bool written = std::find(c.written.begin(), c.written.end(), int(i)) != c.written.end();
      EXPECT_EQ(Bucket(i), written ? "1:0.00:1:10.00" : "") << kRollupTables[i];
      // A table that is rolled up gets two inserts, one for counters and one for levels, even
      // though no level series exists here.
      const bool rolled = c.keep[i].ns != 0;
      int inserts = 0;
      for (const std::string& s : sent)
        if (s.find(fmt::format("INSERT INTO {} (", kRollupTables[i])) != std::string::npos) ++inserts;
      EXPECT_EQ(inserts, rolled ? 2 : 0) << kRollupTables[i];
    }
    EXPECT_EQ(left, c.left);
    // The deletions must end the pass, so they are looked for in the last five statements, one per
    // table. Retentions are sent in seconds: 24 hours as 86400, 90 minutes as 5400.
    const std::string deletes = fmt::format("{}", fmt::join(sent.end() - 5, sent.end(), "\n"));
    EXPECT_NE(deletes.find("DELETE FROM quellor_stat_values_10m WHERE timestamp < now() - interval '" +
                           std::string(c.keep[1].ns == 0 ? "0" : "86400") + " second'"),
              std::string::npos)
        << deletes;
    if (c.keep[0] == m90) {
      EXPECT_NE(deletes.find("interval '5400 second'"), std::string::npos) << deletes;
    }
    if (c.keep[2] == negative) {
      EXPECT_NE(deletes.find("interval '-3600 second'"), std::string::npos) << deletes;
    }
  }
}

// The roll-up commits first; resetting the averages and deleting old rows then commit together. A
// failure in the second part therefore leaves the buckets in place, and a failed deletion also
// takes back the reset that had already run.
TEST_F(StatsRollupTest, FailuresAreWrappedAndRolledBack) {
  const struct {
    const char* what;
    // The guard reads the 1 minute table, so renaming that one stops the pass at once. With the
    // 1mo table renamed the guard still works and the counter inserts fail.
    const char* rename;  // table renamed for the pass, or a statement failed by the hook
    const char* failing;
    const char* text;
    bool rolledUp;  // the roll-up committed before the failure
  } cases[] = {
      {"guard", "quellor_stat_values_1m", nullptr, "error acquiring count of aggregated stats ", false},
      {"try lock", nullptr, "pg_try_advisory_xact_lock", "error acquiring advisory lock for stats aggregation ",
       false},
      {"waiting lock", nullptr, "SELECT pg_advisory_xact_lock",
       "error acquiring advisory lock for stats aggregation modification ", false},
      {"counters", "quellor_stat_values_1mo", nullptr, "error aggregating counters ", false},
      {"levels", nullptr, "flag = ANY($2)", "error aggregating not counters ", false},
      {"table lock", nullptr, "LOCK TABLE quellor_stat", "error acquiring advisory lock for stats ", true},
      {"averages", nullptr, "UPDATE quellor_stat SET average", "error resetting statistics rows ", true},
      {"deletion", nullptr, "DELETE FROM quellor_stat_values_1d", "error cleaning up statistics ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SQL("TRUNCATE quellor_stat, quellor_stat_values_1m, quellor_stat_values_10m, quellor_stat_values_1h, "
        "quellor_stat_values_1d, quellor_stat_values_1mo");
    AddSeries(1, "CORE.requests", "c", 10, 10, 1);
    AddSeries(2, "CORE.mem_used", "g", 4, 5, 2);
    // At 400 days the row is past the 365 days kept, so a completed deletion would remove it.
    SQL("INSERT INTO quellor_stat_values_1d (timestamp, quellor_stat_id, sum, last, count) VALUES "
        "(now() - interval '400 days', 9, 1, 1, 1)");
    if (c.rename) SQL(fmt::format("ALTER TABLE {} RENAME TO renamed_rollup", c.rename));
    if (c.failing) {
      const std::string failing = c.failing;
      pool_->hook.fail = [failing](std::string_view sql) {
        return sql.find(failing) != std::string_view::npos ? Error::New("refused by test") : Error();
      };
    }
    const Error err = Pass(d_);
    pool_->hook = {};
    // The name must be back before the checks below read the table and the next case truncates it.
    if (c.rename) SQL(fmt::format("ALTER TABLE renamed_rollup RENAME TO {}", c.rename));
    EXPECT_TRUE(err.text().starts_with(c.text)) << err.text();
    EXPECT_GT(err.text().size(), std::string_view(c.text).size());
    EXPECT_EQ(Bucket(0), c.rolledUp ? "1:0.00:1:10.00 2:5.00:1:5.00" : "");
    EXPECT_EQ(Rows(1), c.rolledUp ? "2" : "0");
    EXPECT_EQ(SQL("SELECT count(*) FROM quellor_stat WHERE count > 1"), "1");
    EXPECT_EQ(SQL("SELECT count(*) FROM quellor_stat_values_1d WHERE quellor_stat_id = 9"), "1");
    // The next minute's tick tries again and succeeds.
    ForgetMinute();
    // Where the roll-up had been committed, the guard would have ended this pass early; with the
    // minute forgotten it also makes up for the reset and the deletion.
    EXPECT_FALSE(Pass(d_));
    EXPECT_EQ(SQL("SELECT count(*) FROM quellor_stat WHERE count > 1"), "0");
    EXPECT_EQ(SQL("SELECT count(*) FROM quellor_stat_values_1d WHERE quellor_stat_id = 9"), "0");
  }
}

}  // namespace
}  // namespace tulmar::dbl
