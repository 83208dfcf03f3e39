// The statistics store on the migrated schema: counter intake with its
// statements counted, descriptions under their lock, reads of current rows
// and buckets, the organisation restriction, deletes and their table lock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/filters.h"
#include "dbl/quellorstat.h"
#include "dbl_test_util.h"
#include "schema_db.h"
#include "statement_recorder.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;
using StatCounters = std::vector<ds::QuellorStatInternal>;
using StatDescrs = std::vector<ds::StatDescr>;

// The tests run the store's calls against a real PostgreSQL schema and check both the rows left
// behind and the statements sent. SetUp connects the store through a pool that notes its SQL and
// can make a chosen statement fail or pause, then empties the tables listed here. A test seeds
// rows with SQL(), which uses a connection of its own, calls the store, usually inside
// Statements() when the order of statements matters, and compares the result with plain text. The
// last two tests add a second store on its own pool and hold threads at fixed points to force a
// particular interleaving.
constexpr const char* kStatTables =
    "quellor_stat, quellor_stat_descr, quellor_stat_values_1m, quellor_stat_values_10m, quellor_stat_values_1h, "
    "quellor_stat_values_1d, quellor_stat_values_1mo, agent_tags, router_tags";

// Fields not given here keep their defaults; the router test sets RouterID and DomainID on the
// returned value. The default flag "c" marks series read back by value or sum, while "g" series
// are read back as an average.
ds::QuellorStatInternal StatAgentCounter(int64_t agent, std::string name, double value, std::string flag = "c") {
  ds::QuellorStatInternal c;
  c.AgentID = agent;
  c.Name = std::move(name);
  c.Value = value;
  c.Flag = std::move(flag);
  return c;
}

// The fixture keeps one store per test on a hooked pool. The recorder is attached to the inner
// pool, while failures and pauses come from the hook in the outer one.
class QuellorStatsTest : public testsupport::SchemaDatabaseTest {
 protected:
  // This hides the base class's static function, so the base version has to be called explicitly.
  // The derived read suite inherits this one and runs it again for itself.
  static void SetUpTestSuite() {
    SchemaDatabaseTest::SetUpTestSuite();
    loadFilters();
  }
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    pool_ = std::make_shared<testing::HookedPool>(
        std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 4, &recorder_)));
    // Counters and descriptions are written between begin and commit, so the failure and race
    // tests need the hook to see statements inside transactions too.
    pool_->hookTransactions = true;
    ASSERT_FALSE(d_.InitFromDB(pool_, "test", false));
    // RESTART IDENTITY also resets the id sequences, so generated ids don't depend on which tests
    // ran before.
    SQL(std::string("TRUNCATE ") + kStatTables + " RESTART IDENTITY");
  }
  void TearDown() override { d_.Close(); }

  // Runs SQL (several statements allowed); the first cell of the last one.
  std::string SQL(const std::string& sql) {
    // The query goes through its own connection and not through pool_, so checks made here are
    // neither recorded nor hit by a failing hook. A failed query marks the test as failed and
    // yields an empty string, which lets the test go on.
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  // Every series as "name:value:average:count:flag", by name.
  std::string Series() {
    // An empty table gives '' and not NULL, thanks to coalesce. The average is rounded to four
    // places so that it compares as text: value 20 with average 15 after two reports reads
    // "name:20:15.0000:2:c".
    return SQL("SELECT coalesce(string_agg(format('%s:%s:%s:%s:%s', name, value, round(average, 4), count, flag), "
               "' ' ORDER BY name, agent_id, router_id), '') FROM quellor_stat");
  }
  std::string Rows(const std::string& table) { return SQL("SELECT count(*) FROM " + table); }

  // The statements `call` sends, each shortened to its first word (and the
  // number of tuples of an INSERT or UPDATE of counters).
  std::vector<std::string> Statements(const std::function<void()>& call) {
    // Clearing first limits the result to this call. The list stays filled afterwards, which is
    // what LastSQL() reads.
    recorder_.statements.clear();
    recorder_.recording = true;
    call();
    recorder_.recording = false;
    std::vector<std::string> out;
    for (const auto& s : recorder_.statements) {
      // Without a space find() returns npos and substr() keeps the whole text, so "begin" and
      // "commit" come through unchanged.
      std::string word = s.sql.substr(0, s.sql.find(' '));
      // The space and bracket after the table name keep inserts into quellor_stat_descr out of the
      // count. A new counter binds 9 values and a changed one 3, so an INSERT with 2250 values
      // becomes "INSERT 250" and an UPDATE with 3 becomes "UPDATE 1". The divisors must follow any
      // change to the bound columns.
      if (s.sql.starts_with("INSERT INTO quellor_stat ("))
        word += " " + std::to_string(s.values.size() / 9);
      else if (s.sql.starts_with("UPDATE quellor_stat"))
        word += " " + std::to_string(s.values.size() / 3);
      out.push_back(word);
    }
    return out;
  }
  // Refers to the latest Statements() call; SQL sent outside one isn't recorded.
  std::string LastSQL() const { return recorder_.statements.empty() ? "" : recorder_.statements.back().sql; }

  // A parameter that can't be turned into a query fails the test here, before the store is called.
  static Query QueryOf(QueryParams params) {
    Query q = NewQuery();
    EXPECT_FALSE(q.PopulateFromRequest(params, ds::QuellorStat{}));
    return q;
  }
  // Each series as "name[descr]=v1,v2".
  static std::vector<std::string> Points(const Page<ds::QuellorStat>& page) {
    std::vector<std::string> out;
    for (const ds::QuellorStat& s : *page.Items) {
      std::string p = s.Name + "[" + s.Descr + "]=";
      // Formatting with "{}" prints a whole double without decimals, so 25.0 appears as "25" in
      // the expected strings.
      for (size_t i = 0; i < s.Values->size(); ++i) p += (i ? "," : "") + fmt::format("{}", (*s.Values)[i].Value);
      out.push_back(p);
    }
    return out;
  }

  // Shared by all tests of the class, since the pools hold only its address; Statements()
  // therefore has to clear it before each use.
  static inline testsupport::StatementRecorder recorder_{""};
  std::shared_ptr<testing::HookedPool> pool_;
  DBL d_;
};

using StatStmts = std::vector<std::string>;

// 600 unknown counters are split into chunks of 250, 250 and 100. The stored rows are read once
// before the transaction starts, and a single commit covers all chunks, so a report is stored
// completely or not at all.
TEST_F(QuellorStatsTest, NewCountersGoInChunksOfOneTransaction) {
  StatCounters report;
  for (int i = 0; i < 600; ++i) report.push_back(StatAgentCounter(7, fmt::format("CORE.counter_{}", i), i));
  Error err;
  EXPECT_EQ(Statements([&] { err = d_.QuellorStats.Insert("agent", report, {}); }),
            (StatStmts{"SELECT", "begin", "INSERT 250", "INSERT 250", "INSERT 100", "commit"}));
  ASSERT_FALSE(err) << err.text();
  // The first report of a series is its own average: average equals value and count is 1.
  EXPECT_EQ(SQL("SELECT count(*) FROM quellor_stat WHERE agent_id = 7 AND average = value AND count = 1 "
                "AND flag = 'c'"),
            "600");
}

// Each case stores one row for agent 7, sends a report and checks statements and row. A changed
// value moves the average to (average * count + value) / (count + 1): with 10 stored once, a 20
// gives (10 * 1 + 20) / 2 = 15; with 10 stored twice, an 11 gives 31 / 3 = 10.3333. An unchanged
// value doesn't raise count, so the average covers changes, not reports.
TEST_F(QuellorStatsTest, ChangedValuesUpdateTheRunningAverage) {
  // NaN is unequal even to itself, so a repeated NaN is expected to count as a change and to turn
  // the average into NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    const char* stored;  // rows of agent 7, "name, value, average, count, flag"
    StatCounters report;
    StatStmts statements;
    std::string after;
  } cases[] = {
      {"a new value", "('CORE.cache_hit', 10, 10, 1, 'c')", {StatAgentCounter(7, "CORE.cache_hit", 20)},
       {"SELECT", "begin", "UPDATE 1", "commit"}, "CORE.cache_hit:20:15.0000:2:c"},
      {"the same value", "('CORE.cache_hit', 20, 15, 2, 'c')", {StatAgentCounter(7, "CORE.cache_hit", 20)},
       {"SELECT"}, "CORE.cache_hit:20:15.0000:2:c"},
      {"only the flag changes", "('CORE.mem_used', 5, 5, 1, 'g')", {StatAgentCounter(7, "CORE.mem_used", 5, "q")},
       {"SELECT"}, "CORE.mem_used:5:5.0000:1:g"},
      {"a stored NaN reported as NaN", "('CORE.ratio', 'NaN', 1, 1, 'g')", {StatAgentCounter(7, "CORE.ratio", nan, "g")},
       {"SELECT", "begin", "UPDATE 1", "commit"}, "CORE.ratio:NaN:NaN:2:g"},
      // Exact decimal division, not integer division.
      {"an average in numeric", "('CORE.hits', 10, 10, 2, 'g')", {StatAgentCounter(7, "CORE.hits", 11, "g")},
       {"SELECT", "begin", "UPDATE 1", "commit"}, "CORE.hits:11:10.3333:3:g"},
      // The update goes first although the new counter comes first.
      {"a new and a changed counter", "('CORE.old', 1, 1, 1, 'c')",
       {StatAgentCounter(7, "CORE.new", 3), StatAgentCounter(7, "CORE.old", 2)},
       {"SELECT", "begin", "UPDATE 1", "INSERT 1", "commit"}, "CORE.new:3:3.0000:1:c CORE.old:2:1.5000:2:c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // In the NaN case the literal in VALUES is plain text, so value needs the cast to numeric; the
    // flag is likewise text until it is cast to the column's type.
    SQL("TRUNCATE quellor_stat; INSERT INTO quellor_stat (name, value, average, count, flag, agent_id, "
        "qtx_group_id, timestamp) SELECT name, value::numeric, average, count, flag::flag, 7, 0, now() FROM (VALUES " +
        std::string(c.stored) + ") AS v(name, value, average, count, flag)");
    Error err;
    // A report without a changed or new value must stop after the SELECT, with no transaction
    // opened. A different flag alone isn't a change either, and the stored flag stays.
    EXPECT_EQ(Statements([&] { err = d_.QuellorStats.Insert("agent", c.report, {}); }), c.statements);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(Series(), c.after);
  }
}

// The three series share name and router and differ only in agent or domain. If either were left
// out of the match, a counter would be compared with another series' row.
TEST_F(QuellorStatsTest, RouterCountersAreMatchedByTheirWholeKey) {
  // Router-wide, per endpoint and per domain series of one name.
  auto routerCounter = [](int64_t agent, int64_t domain, double v) {
    ds::QuellorStatInternal c = StatAgentCounter(agent, "requests", v);
    c.RouterID = 3;
    c.DomainID = domain;
    return c;
  };
  const StatCounters first = {routerCounter(0, 0, 1), routerCounter(12, 0, 2), routerCounter(0, 40, 3)};
  ASSERT_FALSE(d_.QuellorStats.Insert("router", first, {}));
  const StatCounters second = {routerCounter(0, 0, 1), routerCounter(12, 0, 5), routerCounter(0, 40, 3)};
  // Only the agent 12 series changes, from 2 to 5, so exactly one tuple is updated and its average
  // becomes (2 + 5) / 2 = 3.5. The ASSERT inside the lambda leaves only the lambda, not the test.
  EXPECT_EQ(Statements([&] { ASSERT_FALSE(d_.QuellorStats.Insert("router", second, {})); }),
            (StatStmts{"SELECT", "begin", "UPDATE 1", "commit"}));
  EXPECT_EQ(Series(), "requests:1:1.0000:1:c requests:3:3.0000:1:c requests:5:3.5000:2:c");
}

// Descriptions are compared with the stored ones first. Only a difference opens a transaction, and
// there a lock that is tried, not waited for, decides whether this instance writes them.
TEST_F(QuellorStatsTest, DescriptionsAreWrittenWhenChangedAndUnlocked) {
  SQL("INSERT INTO quellor_stat_descr (name, descr, flag, format) VALUES ('cache_hit', 'Cache hits.', 'c', 'i')");
  const StatDescrs same = {{"cache_hit", "Cache hits.", "c", "i"}};
  EXPECT_EQ(Statements([&] { ASSERT_FALSE(d_.QuellorStats.Insert("agent", {}, same)); }), (StatStmts{"SELECT"}));

  const StatDescrs changed = {{"cache_hit", "Cache hits.", "c", "f"}, {"uptime", "Seconds up.", "g", "i"}};
  // The first SELECT reads the stored descriptions and the second, inside the transaction, tries
  // the lock. The changed format and the new name then share one INSERT.
  EXPECT_EQ(Statements([&] { ASSERT_FALSE(d_.QuellorStats.Insert("agent", {}, changed)); }),
            (StatStmts{"SELECT", "begin", "SELECT", "INSERT", "commit"}));
  const std::string all = "SELECT string_agg(concat_ws(':', name, descr, flag, format), ' ' ORDER BY name) "
                          "FROM quellor_stat_descr";
  EXPECT_EQ(SQL(all), "cache_hit:Cache hits.:c:f uptime:Seconds up.:g:i");

  // A name reported twice is stored as last reported.
  const StatDescrs twice = {{"eth0_1", "Network TX in bytes.", "c", "i"}, {"eth0_1", "Network RX in bytes.", "c", "i"}};
  // PostgreSQL refuses an upsert that touches the same row twice in one statement, so repeated
  // names have to be merged before they are sent.
  ASSERT_FALSE(d_.QuellorStats.Insert("agent", {}, twice));
  EXPECT_EQ(SQL("SELECT descr FROM quellor_stat_descr WHERE name = 'eth0_1'"), "Network RX in bytes.");

  // Another instance holds the description lock: the descriptions wait for
  // the next report, the counters of this one are stored.
  auto other = testing::NewPool(Conninfo(), 1);
  auto holder = other->Begin(Context::Background());
  ASSERT_TRUE(holder.ok()) << holder.err().text();
  // The lock belongs to the holder's transaction and lasts until its rollback below.
  ASSERT_TRUE((*holder)->Exec(Context::Background(), "SELECT pg_advisory_xact_lock($1)", {LockStatsDescr}).ok());
  const StatDescrs later = {{"cache_hit", "Cache hit count.", "c", "i"}};
  const StatCounters counters = {StatAgentCounter(7, "CORE.cache_hit", 4)};
  // A lock held elsewhere isn't an error: Insert succeeds, skips the descriptions and still writes
  // the counters.
  EXPECT_FALSE(d_.QuellorStats.Insert("agent", counters, later));
  EXPECT_EQ(SQL("SELECT descr FROM quellor_stat_descr WHERE name = 'cache_hit'"), "Cache hits.");
  EXPECT_EQ(Series(), "CORE.cache_hit:4:4.0000:1:c");
  // Ending the transaction frees the lock. The repeated report has an unchanged counter, so this
  // time only its description is written.
  ASSERT_FALSE((*holder)->Rollback(Context::Background()));
  EXPECT_FALSE(d_.QuellorStats.Insert("agent", counters, later));
  EXPECT_EQ(SQL("SELECT descr FROM quellor_stat_descr WHERE name = 'cache_hit'"), "Cache hit count.");
  other->Close();
}

// The counter table rejects the flag "x" but the description table accepts it. The first case
// updates CORE.old before the insert fails, so its old value proves the rollback; in the second
// the update fails and CORE.new must not appear.
TEST_F(QuellorStatsTest, BadReportsStoreNoCounter) {
  const StatDescrs descr = {{"bad", "Unknown kind.", "x", "i"}};
  SQL("INSERT INTO quellor_stat (name, value, average, count, flag, agent_id, qtx_group_id, timestamp) VALUES "
      "('CORE.old', 1, 1, 1, 'c', 7, 0, now()), ('CORE.bad', 1, 1, 1, 'c', 7, 0, now())");
  const struct {
    const char* what;
    StatCounters report;
    std::string error;
  } cases[] = {
      {"a new counter with flag x", {StatAgentCounter(7, "CORE.old", 2), StatAgentCounter(7, "CORE.new_bad", 1, "x")},
       "error inserting stats to db "},
      {"an existing counter with flag x", {StatAgentCounter(7, "CORE.new", 2), StatAgentCounter(7, "CORE.bad", 2, "x")},
       "error updating stats to db "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Error err = d_.QuellorStats.Insert("agent", c.report, descr);
    EXPECT_TRUE(err.text().starts_with(c.error)) << err.text();
    EXPECT_TRUE(err.cause()) << "wraps the database's error";
    EXPECT_EQ(Series(), "CORE.bad:1:1.0000:1:c CORE.old:1:1.0000:1:c");
  }
  // The description survives both failures, so it was committed separately, before the counters
  // were tried.
  EXPECT_EQ(SQL("SELECT flag FROM quellor_stat_descr WHERE name = 'bad'"), "x");

  // Component types other than those supported are refused with a plain error, even if the
  // counters themselves are valid.
  EXPECT_EQ(d_.QuellorStats.Insert("tag", {StatAgentCounter(7, "CORE.old", 5)}, {}).text(),
            "unsupported statistics component type");
}

// Each case makes one statement fail, picked by the start of its SQL, and expects the step's
// message followed by the cause. The two plain reads return the cause without a prefix.
TEST_F(QuellorStatsTest, FailuresCarryTheirStepAndRollBack) {
  SQL("INSERT INTO quellor_stat (id, name, value, average, count, flag, agent_id, qtx_group_id, timestamp) VALUES "
      "(1, 'CORE.old', 1, 1, 1, 'c', 7, 0, now()); "
      "INSERT INTO quellor_stat_values_1m (timestamp, quellor_stat_id, sum, count) VALUES (now(), 1, 1, 1)");
  const Error refused = Error::New("refused");
  // Holds one changed and one new counter, so Insert reaches the UPDATE first. The insert case
  // uses a new counter alone to get to its own statement.
  const StatCounters report = {StatAgentCounter(7, "CORE.old", 2), StatAgentCounter(7, "CORE.new", 1)};
  ds::QuellorStatInternal routerCounter = StatAgentCounter(0, "requests", 1);
  routerCounter.RouterID = 3;
  const StatDescrs descr = {{"old", "Old.", "c", "i"}};
  const struct {
    const char* what;
    const char* failing;  // start of the statement that fails
    std::function<Error()> call;
    std::string text;
  } cases[] = {
      {"descriptions read", "SELECT * FROM quellor_stat_descr",
       [&] { return d_.QuellorStats.Insert("agent", report, descr); }, "error retrieving stats from db refused"},
      {"description lock", "SELECT pg_try", [&] { return d_.QuellorStats.Insert("agent", report, descr); },
       "error acquiring advisory lock for stats descriptions refused"},
      {"description upsert", "INSERT INTO quellor_stat_descr",
       [&] { return d_.QuellorStats.Insert("agent", report, descr); },
       "error updating stats descriptions in db refused"},
      {"agent rows", "SELECT * FROM quellor_stat WHERE", [&] { return d_.QuellorStats.Insert("agent", report, {}); },
       "error retrieving agent stats from db refused"},
      {"router rows", "SELECT * FROM quellor_stat WHERE",
       [&] { return d_.QuellorStats.Insert("router", {routerCounter}, {}); },
       "error retrieving router stats from db refused"},
      {"counter update", "UPDATE quellor_stat", [&] { return d_.QuellorStats.Insert("agent", report, {}); },
       "error updating stats to db refused"},
      {"counter insert", "INSERT INTO quellor_stat (",
       [&] { return d_.QuellorStats.Insert("agent", {StatAgentCounter(7, "CORE.new", 1)}, {}); },
       "error inserting stats to db refused"},
      {"read", "SELECT quellor_stat.*", [&] { return d_.QuellorStats.GetQuery("", NewQuery()).err(); }, "refused"},
      {"descriptions", "SELECT * FROM quellor_stat_descr", [&] { return d_.QuellorStats.GetDescr().err(); },
       "refused"},
      {"delete lock", "LOCK TABLE", [&] { return d_.QuellorStats.Delete(NewQuery()).err(); },
       "error acquiring advisory lock for stats refused"},
      {"delete batch", "DELETE FROM quellor_stat", [&] { return d_.QuellorStats.Delete(NewQuery()).err(); },
       "error cleaning up statistics refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty Error lets a statement through. The prefixes must be long enough to tell tables
    // apart: "quellor_stat WHERE" doesn't match the read of quellor_stat_descr.
    pool_->hook.fail = [&](std::string_view sql) { return sql.starts_with(c.failing) ? refused : Error(); };
    const Error err = c.call();
    pool_->hook = {};
    EXPECT_EQ(err.text(), c.text);
    EXPECT_TRUE(err.Is(refused));
    // Rows and buckets must be as seeded after every case, and no description may remain,
    // whichever step failed.
    EXPECT_EQ(Series(), "CORE.old:1:1.0000:1:c");
    EXPECT_EQ(Rows("quellor_stat_values_1m"), "1");
    EXPECT_EQ(Rows("quellor_stat_descr"), "0");
  }
  pool_->hook.fail = [&](std::string_view) { return refused; };
  // A failed delete still carries a count: -1 sets it apart from a delete that matched nothing,
  // which gives 0.
  EXPECT_EQ(d_.QuellorStats.Delete(NewQuery()).partial(), -1);
}

class QuellorStatReadsTest : public QuellorStatsTest {
 protected:
  void SetUp() override {
    QuellorStatsTest::SetUp();
    // Value and average differ on purpose, to show which one is returned: the "c" series gives its
    // value 50, the "g" series their averages 6 and 25. In buckets "c" gives the sum and "g" sum /
    // count, so mem_used reads 120 / 60 = 2 and 60 / 60 = 1. The description 'cache_hit' belongs
    // to 'CORE.cache_hit', matched without the part up to the dot; mem_used has none.
    SQL("INSERT INTO quellor_stat (id, name, agent_id, qtx_group_id, router_id, domain_id, value, timestamp, flag, "
        "average, count) VALUES "
        "(1, 'CORE.cache_hit', 12, 0, 0, 0, 50, now(), 'c', 40, 2), "
        "(2, 'CORE.mem_used', 12, 0, 0, 0, 8, now(), 'g', 6, 3), "
        "(3, 'Router_Metric_CPU', 0, 0, 3, 0, 30, now(), 'g', 25, 2);"
        "INSERT INTO quellor_stat_descr (name, descr, flag, format) VALUES ('cache_hit', 'Cache hits.', 'c', 'i'), "
        "('Router_Metric_CPU', 'CPU usage in percentage.', 'g', 'i');"
        "INSERT INTO quellor_stat_values_1h (timestamp, quellor_stat_id, sum, count, last) VALUES "
        "('2026-03-01 10:00+00', 1, 100, 60, 50), ('2026-03-01 11:00+00', 1, 30, 60, 80), "
        "('2026-03-01 08:00+00', 2, 120, 60, 8), ('2026-03-01 09:00+00', 2, 60, 60, 8);"
        "INSERT INTO quellor_stat_values_1h (timestamp, quellor_stat_id, sum, count, last) "
        "SELECT timestamp '2026-03-02 00:00' + n * interval '1 hour', 3, 10 * n, 10, 1 FROM generate_series(1, 12) n;"
        "INSERT INTO quellor_stat_values_1d (timestamp, quellor_stat_id, sum, count) VALUES "
        "('2026-03-01 00:00+00', 1, 130, 120);"
        "INSERT INTO router_tags (router_id, tag_id) VALUES (3, 3);"
        "INSERT INTO agent_tags (agent_id, tag_id) VALUES (12, 5);");
  }
};

TEST_F(QuellorStatReadsTest, SeriesComeWithTheirPoints) {
  // With an aggregation, total and take count bucket rows and not series. The page case has 2 + 2
  // + 12 = 16 rows; taking 10 in time order leaves the router series only its first 6 points. For
  // tags, agent_id decides the join: 0 selects router_tags and agent 12 selects agent_tags.
  const struct {
    const char* what;
    const char* aggregation;
    QueryParams params;
    std::vector<std::string> points;
    int64_t total;
    std::vector<std::string> sqlHas, sqlLacks;
  } cases[] = {
      // Series in the order the rows bring them.
      {"current rows", "", {{"sort", "id:desc"}},
       {"Router_Metric_CPU[CPU usage in percentage.]=25", "CORE.mem_used[]=6", "CORE.cache_hit[Cache hits.]=50"},
       3, {}, {}},
      {"hour buckets", "1h", {{"agent_id", "12"}, {"sort", "timestamp"}},
       {"CORE.mem_used[]=2,1", "CORE.cache_hit[Cache hits.]=100,30"}, 4, {"FROM summarise_1h"}, {}},
      {"a page of points", "1h", {{"take", "10"}, {"sort", "timestamp"}},
       {"CORE.mem_used[]=2,1", "CORE.cache_hit[Cache hits.]=100,30",
        "Router_Metric_CPU[CPU usage in percentage.]=1,2,3,4,5,6"},
       16, {}, {}},
      {"router tags", "", {{"agent_id", "0"}, {"tags.id", "3"}},
       {"Router_Metric_CPU[CPU usage in percentage.]=25"}, 1,
       {"JOIN router_tags ON quellor_stat.router_id = router_tags.router_id", "router_tags.tag_id::text = $"},
       {"agent_tags"}},
      {"agent tags", "", {{"agent_id", "12"}, {"tags.id", "5"}, {"sort", "id"}},
       {"CORE.cache_hit[Cache hits.]=50", "CORE.mem_used[]=6"}, 2,
       {"JOIN agent_tags ON quellor_stat.agent_id = agent_tags.agent_id", "agent_tags.tag_id::text = $"},
       {"router_tags"}},
      {"day buckets", "1d", {{"agent_id", "12"}}, {"CORE.cache_hit[Cache hits.]=130"}, 1,
       {"SELECT summarise_1d.*", "summarise_1d.agent_id::text = $", "substring(summarise_1d.name"}, {"quellor_stat."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as an error, so a call that never assigned a result would fail the check below.
    helpers::Res<Page<ds::QuellorStat>> page = Error::New("not run");
    Statements([&] { page = d_.QuellorStats.GetQuery(c.aggregation, QueryOf(c.params)); });
    ASSERT_TRUE(page.ok()) << page.err().text();
    EXPECT_EQ(Points(*page), c.points);
    EXPECT_EQ(page->Total, c.total);
    // The day case also checks that filters and description lookup name summarise_1d; a leftover
    // "quellor_stat." would refer to a table that isn't the one being read.
    for (const std::string& s : c.sqlHas) EXPECT_NE(LastSQL().find(s), std::string::npos) << s << " in " << LastSQL();
    for (const std::string& s : c.sqlLacks) EXPECT_EQ(LastSQL().find(s), std::string::npos) << s << " in " << LastSQL();
  }

  const auto first = d_.QuellorStats.GetQuery("", QueryOf({{"id", "1"}}));
  ASSERT_TRUE(first.ok());
  const ds::QuellorStat& s = first->Items->at(0);
  EXPECT_EQ(std::tie(s.ID, s.AgentID, s.RouterID, s.Flag), std::make_tuple(int64_t{1}, int64_t{12}, int64_t{0}, std::string("c")));

  const auto none = d_.QuellorStats.GetQuery("1h", QueryOf({{"agent_id", "99"}}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Total, 0);
  // No match is a success with an empty list, not a null one, so callers can walk Items without a
  // check.
  EXPECT_TRUE(none->Items && none->Items->empty());

  // The aggregation is checked before anything is sent, so no statement is recorded.
  EXPECT_TRUE(Statements([&] {
                EXPECT_EQ(d_.QuellorStats.GetQuery("5m", NewQuery()).err().text(), "unknown aggregation");
              }).empty());

  auto descrs = d_.QuellorStats.GetDescr();
  ASSERT_TRUE(descrs.ok());
  EXPECT_EQ(descrs->size(), 2u);
}

TEST_F(QuellorStatsTest, TheRestrictionKeepsToVisibleAgentsAndRouters) {
  SQL("INSERT INTO quellor_stat (id, name, agent_id, qtx_group_id, router_id, domain_id, value, timestamp, flag, "
      "average, count) VALUES "
      "(1, 'a1', 1, 0, 0, 0, 1, now(), 'c', 1, 1), (2, 'a2', 2, 0, 0, 0, 1, now(), 'c', 1, 1), "
      "(3, 'r3', 0, 0, 3, 0, 1, now(), 'c', 1, 1), (4, 'r4', 0, 0, 4, 0, 1, now(), 'c', 1, 1), "
      "(5, 'r4_on_a1', 1, 0, 4, 0, 1, now(), 'c', 1, 1);"
      "INSERT INTO quellor_stat_values_1h (timestamp, quellor_stat_id, sum, count) "
      "SELECT '2026-03-01 10:00+00', g, 1, 1 FROM generate_series(1, 5) g;"
      "INSERT INTO quellor_stat_values_1m (timestamp, quellor_stat_id, sum, count) "
      "SELECT '2026-03-01 10:00+00', g, 1, 1 FROM generate_series(1, 5) g;"
      "INSERT INTO router_tags (router_id, tag_id) VALUES (3, 3), (4, 3);");
  // Agents come first, then routers: agent 1 and router 3 are visible. One visible side is enough,
  // so r4_on_a1 counts through its agent although router 4 is hidden, while a2 and r4 are left
  // out.
  const StatsRestriction visible{{1}, {3}};
  auto names = [](const helpers::Res<Page<ds::QuellorStat>>& page) {
    std::vector<std::string> out;
    // A failed read gives an empty list, so the comparison fails instead of dereferencing a
    // missing page.
    if (page.ok())
      for (const ds::QuellorStat& s : *page->Items) out.push_back(s.Name);
    return out;
  };
  for (const char* aggregation : {"", "1h"}) {
    SCOPED_TRACE(aggregation);
    EXPECT_EQ(names(d_.QuellorStats.GetQuery(aggregation, QueryOf({{"sort", "id"}}), visible)),
              (std::vector<std::string>{"a1", "r3", "r4_on_a1"}));
  }
  // A restricted tag query still selects by router tags.
  Statements([&] {
    // Routers 3 and 4 both carry tag 3, so the tag alone would also select r4; the restriction has
    // to be applied on top of it.
    EXPECT_EQ(names(d_.QuellorStats.GetQuery("", QueryOf({{"tags.id", "3"}, {"sort", "id"}}), visible)),
              (std::vector<std::string>{"r3", "r4_on_a1"}));
  });
  EXPECT_NE(LastSQL().find("JOIN router_tags"), std::string::npos) << LastSQL();

  // An otherwise unfiltered delete must respect the restriction. It removes series 1, 3 and 5 with
  // their buckets and leaves 2 and 4 in each table checked.
  auto gone = d_.QuellorStats.Delete(NewQuery(), visible);
  ASSERT_TRUE(gone.ok()) << gone.err().text();
  EXPECT_EQ(*gone, 3);
  EXPECT_EQ(SQL("SELECT string_agg(name, ',' ORDER BY id) FROM quellor_stat"), "a2,r4");
  EXPECT_EQ(SQL("SELECT string_agg(quellor_stat_id::text, ',' ORDER BY quellor_stat_id) FROM quellor_stat_values_1h"),
            "2,4");
  EXPECT_EQ(SQL("SELECT string_agg(quellor_stat_id::text, ',' ORDER BY quellor_stat_id) FROM quellor_stat_values_1m"),
            "2,4");
}

TEST_F(QuellorStatsTest, DeleteRemovesSeriesWithTheirBuckets) {
  // Four series with one bucket each in all five bucket tables. The SELECT * copies depend on
  // those tables having the same column order.
  const std::string seed =
      "TRUNCATE quellor_stat, quellor_stat_values_1m, quellor_stat_values_10m, quellor_stat_values_1h, "
      "quellor_stat_values_1d, quellor_stat_values_1mo;"
      "INSERT INTO quellor_stat (id, name, agent_id, qtx_group_id, value, timestamp, flag) "
      "SELECT g, 'CORE.s' || g, g, 0, 1, now(), 'c' FROM generate_series(1, 4) g;"
      "INSERT INTO quellor_stat_values_1m (timestamp, quellor_stat_id, sum, count) SELECT now(), g, 1, 1 "
      "FROM generate_series(1, 4) g;"
      "INSERT INTO quellor_stat_values_10m SELECT * FROM quellor_stat_values_1m;"
      "INSERT INTO quellor_stat_values_1h SELECT * FROM quellor_stat_values_1m;"
      "INSERT INTO quellor_stat_values_1d SELECT * FROM quellor_stat_values_1m;"
      "INSERT INTO quellor_stat_values_1mo SELECT * FROM quellor_stat_values_1m;";
  const std::string left =
      "SELECT concat_ws(',', (SELECT count(*) FROM quellor_stat), (SELECT count(*) FROM quellor_stat_values_1m), "
      "(SELECT count(*) FROM quellor_stat_values_10m), (SELECT count(*) FROM quellor_stat_values_1h), "
      "(SELECT count(*) FROM quellor_stat_values_1d), (SELECT count(*) FROM quellor_stat_values_1mo))";
  // In `left` the first number counts series and the other five count buckets by table, so a
  // bucket without its series would show up. Sorted or paged deletes are refused as a whole and
  // remove nothing.
  const struct {
    const char* what;
    QueryParams params;
    int64_t deleted;
    std::string error;  // start of it
    std::string left;
  } cases[] = {
      {"no filter", {}, 4, "", "0,0,0,0,0,0"},
      {"one agent", {{"agent_id", "2"}}, 1, "", "3,3,3,3,3,3"},
      {"nothing matches", {{"agent_id", "99"}}, 0, "", "4,4,4,4,4,4"},
      {"sorted", {{"sort", "id"}}, -1, "error cleaning up statistics ", "4,4,4,4,4,4"},
      {"paged", {{"take", "2"}}, -1, "error cleaning up statistics ", "4,4,4,4,4,4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SQL(seed);
    auto gone = d_.QuellorStats.Delete(QueryOf(c.params));
    EXPECT_EQ(gone.partial(), c.deleted);
    EXPECT_TRUE(gone.err().text().starts_with(c.error)) << gone.err().text();
    // Every text starts with an empty prefix, so the line above proves nothing for the successful
    // cases; this one requires that they really succeed.
    EXPECT_EQ(c.error.empty(), gone.ok());
    EXPECT_EQ(SQL(left), c.left);
  }
}

// Waits until a statement starting with `prefix` waits for a lock.
bool StatSeenWaitingForLock(const std::string& conninfo, const std::string& prefix) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    // The polling query doesn't find itself, because its own text starts with "SELECT count". The
    // prefix is pasted into the SQL, so it must not contain a quote.
    auto n = testsupport::QueryValue(conninfo, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                                               "'Lock' AND query LIKE '" + prefix + "%'");
    // A failed poll counts as not seen yet and is tried again until the two minutes are over.
    if (n.ok() && *n != "0") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The delete is stopped while it holds its table lock, then an insert for the same series is
// started from another store. The insert's first read has to wait; had it seen the old row, it
// would have tried to update a series that was about to vanish.
TEST_F(QuellorStatsTest, InsertWaitsForARunningDelete) {
  SQL("INSERT INTO quellor_stat (name, agent_id, qtx_group_id, value, timestamp, flag) VALUES "
      "('CORE.cache_hit', 7, 0, 1, now(), 'c')");
  // deleteLocked tells the test that the lock is held, and insertWaits lets the delete go on.
  std::latch deleteLocked(1), insertWaits(1);
  std::atomic<bool> paused{false};
  pool_->hook.fail = [&](std::string_view sql) {
    // Inside the delete's transaction, after its table lock.
    if (sql.starts_with("WITH _quellor_stat_ids") && !paused.exchange(true)) {
      deleteLocked.count_down();
      insertWaits.wait();
    }
    return Error();
  };
  std::atomic<bool> inserted{false};
  // This store has a plain pool without the hook, so nothing but the database lock can hold its
  // insert back.
  DBL other;
  ASSERT_FALSE(other.InitFromDB(std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 2)), "other", false));
  std::thread deleter([&] { EXPECT_EQ(d_.QuellorStats.Delete(NewQuery()).partial(), 1); });
  deleteLocked.wait();
  std::thread inserter([&] {
    EXPECT_FALSE(other.QuellorStats.Insert("agent", {StatAgentCounter(7, "CORE.cache_hit", 5)}, {}));
    inserted = true;
  });
  const bool waited = StatSeenWaitingForLock(Conninfo(), "SELECT * FROM quellor_stat WHERE agent_id");
  // Read before the delete is released, while the insert must still be blocked. EXPECT is needed
  // here: an ASSERT would return with both threads still joinable, which ends the program.
  EXPECT_FALSE(inserted.load());
  insertWaits.count_down();
  deleter.join();
  inserter.join();
  EXPECT_TRUE(waited);
  // The insert read after the delete: the series is new again.
  EXPECT_EQ(Series(), "CORE.cache_hit:5:5.0000:1:c");
  other.Close();
}

// 300 counters need two chunks, so each writer sends more than one INSERT. Both have found no
// stored rows by the time they insert, so both try to create every series, and neither may fail or
// leave duplicates.
TEST_F(QuellorStatsTest, TwoWritersOfTheSameNewSeriesLeaveOneRow) {
  StatCounters report;
  for (int i = 0; i < 300; ++i) report.push_back(StatAgentCounter(7, fmt::format("CORE.counter_{}", i), i));
  // Both read the stored rows before either inserts.
  std::latch bothRead(2);
  auto waitAtInsert = [&](std::string_view sql) {
    if (sql.starts_with("INSERT INTO quellor_stat (")) {
      // Each writer waits only at its first chunk. The flag is per thread, and arriving again with
      // the second chunk would take the latch below zero.
      static thread_local bool arrived = false;
      if (!arrived) {
        arrived = true;
        bothRead.arrive_and_wait();
      }
    }
    return Error();
  };
  auto second = std::make_shared<testing::HookedPool>(std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 2)));
  // The second pool needs the same setting, or its INSERT would never reach the latch and the
  // first writer would wait forever.
  second->hookTransactions = true;
  DBL other;
  ASSERT_FALSE(other.InitFromDB(second, "other", false));
  pool_->hook.fail = waitAtInsert;
  second->hook.fail = waitAtInsert;
  Error a, b;
  std::thread ta([&] { a = d_.QuellorStats.Insert("agent", report, {}); });
  std::thread tb([&] { b = other.QuellorStats.Insert("agent", report, {}); });
  ta.join();
  tb.join();
  EXPECT_FALSE(a) << a.text();
  EXPECT_FALSE(b) << b.text();
  EXPECT_EQ(SQL("SELECT count(*) FROM quellor_stat"), "300");
  // A count of 1 in every row shows that the later writer's value wasn't averaged in as a second
  // report.
  EXPECT_EQ(SQL("SELECT count(DISTINCT name) FROM quellor_stat WHERE count = 1"), "300");
  other.Close();
}

}  // namespace
}  // namespace tulmar::dbl
