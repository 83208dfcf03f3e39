// The statistics roll-up task and the usage data points task of the server
// object on the real database: the switch of the keep-stats-* options, the
// logged failures, and the usage records with their digest.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "args/args.h"
#include "dbl/dbl.h"
#include "dbl/internal_usage.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Error;
using testing::LogCapture;

// Runs the server object's two periodic statistics tasks against PostgreSQL and checks what they
// leave in the tables and the log. Each test seeds rows over a connection of its own, calls the
// task on t_, and reads the result back. The task's statements pass through the hooked pool, where
// a test can count them or make one fail, while the helper that seeds and reads bypasses that
// pool. Command-line options are process-wide state, so they are reset around each test and again
// whenever a test picks new retention options.
class StatsTasksTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this stops the setup
    // from going on without a database.
    if (HasFatalFailure()) return;
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
    sql("TRUNCATE agents, routers, internal, quellor_stat, quellor_stat_values_1m, quellor_stat_values_10m, "
        "quellor_stat_values_1h, quellor_stat_values_1d, quellor_stat_values_1mo CASCADE");
    pool_ = std::make_shared<dbl::testing::HookedPool>(
        std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 4)));
    pool_->hookTransactions = true;
    t_.dbl = std::make_shared<dbl::DBL>();
    // The DBL gets the wrapping pool rather than the inner one, which is what lets a hook set
    // later on pool_ act on the server's statements.
    ASSERT_FALSE(t_.dbl->InitFromDB(pool_, "test", false));
  }
  void TearDown() override {
    // SetUp may have stopped before the DBL was made, hence the check.
    if (t_.dbl) t_.dbl->Close();
    args::ResetForTesting();
  }

  // Connects through Conninfo() and not pool_, so a hook neither counts nor fails these
  // statements. A failed statement is reported without ending the test and yields an empty string.
  std::string sql(std::string_view text) {
    auto v = testsupport::QueryValue(Conninfo(), std::string(text));
    EXPECT_TRUE(v.ok()) << text << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  // Replaces the options instead of adding to them: after the reset, an option that is not listed
  // is back at its default.
  void keep(const std::vector<std::string>& options) {
    args::ResetForTesting();
    std::vector<std::string> argv = {"tulmar"};
    argv.insert(argv.end(), options.begin(), options.end());
    ASSERT_FALSE(args::ParseFlags("tulmar", argv, {}));
  }
  // Agents (or routers) with these node states.
  void components(std::string_view table, const std::vector<int>& states) {
    // Ids restart at 1 with each call, so the old rows must go first. The internal table is left
    // alone, which lets usage points build up over several calls in one test.
    sql(fmt::format("TRUNCATE {} CASCADE", table));
    for (size_t i = 0; i < states.size(); ++i)
      sql(fmt::format("INSERT INTO {} (id, name, state) VALUES ({}, 'usage-{}', {})", table, i + 1, i + 1, states[i]));
  }
  // The stored record as "month:average:points" of each point, and its digest.
  ds::InternalUsage usage(const std::string& key) {
    auto got = t_.dbl->Internal.GetJSONData(key);
    EXPECT_TRUE(got.ok()) << got.err().text();
    return got.ok() ? *got : ds::InternalUsage{};
  }
  // Points come out in ascending month order because the map is sorted; two months might read
  // "1:9:5 2:9:5".
  static std::string points(const ds::InternalUsage& u) {
    std::string out;
    for (const auto& [month, p] : u.Points.value_or(std::map<int64_t, ds::InternalUsagePoint>{}))
      out += fmt::format("{}{}:{}:{}", out.empty() ? "" : " ", month, p.Average, p.DataPoints);
    return out;
  }
  // The one point of a record sampled only this month, as "average:points".
  static std::string onlyPoint(const ds::InternalUsage& u) {
    // The month key depends on the day the test runs, so it is left out of the result. With no
    // points or several, the returned text cannot equal an expected "average:points" and shows in
    // the failure message what was stored.
    if (!u.Points || u.Points->size() != 1) return "points: " + points(u);
    const ds::InternalUsagePoint& p = u.Points->begin()->second;
    return fmt::format("{}:{}", p.Average, p.DataPoints);
  }

  // Kept beside the DBL so that a test can install and clear hooks while the server is using the
  // pool.
  std::shared_ptr<dbl::testing::HookedPool> pool_;
  Tulmar t_;
};

TEST_F(StatsTasksTest, StatisticsAreOnWhileSomeRetentionIsAboveZero) {
  const std::vector<std::string> off = {"--keep-stats-1m=0", "--keep-stats-10m=0", "--keep-stats-1h=0",
                                        "--keep-stats-1d=0", "--keep-stats-1mo=0"};
  const struct {
    const char* what;
    std::vector<std::string> options;
    bool on;
  } cases[] = {
      {"defaults", {}, true},
      {"all zero", off, false},
      {"all negative",
       {"--keep-stats-1m=-1h", "--keep-stats-10m=-1h", "--keep-stats-1h=-1h", "--keep-stats-1d=-1h",
        "--keep-stats-1mo=-1h"},
       false},
  };
  for (const auto& c : cases) {
    keep(c.options);
    EXPECT_EQ(t_.ShouldCollectStatistics(), c.on) << c.what;
  }
  // Any one of the five alone switches them on.
  for (size_t i = 0; i < off.size(); ++i) {
    std::vector<std::string> options = off;
    // Swaps the final 0 for 1m, so "--keep-stats-1m=0" becomes "--keep-stats-1m=1m" while the
    // other four stay at zero.
    options[i] = options[i].substr(0, options[i].size() - 1) + "1m";
    keep(options);
    EXPECT_TRUE(t_.ShouldCollectStatistics()) << options[i];
  }
}

TEST_F(StatsTasksTest, AllRetentionsZeroDoesNothing) {
  keep({"--keep-stats-1m=0", "--keep-stats-10m=0", "--keep-stats-1h=0", "--keep-stats-1d=0", "--keep-stats-1mo=0"});
  // Both rows are bait: a roll-up would have pending counts to take up, and a clean-up would have
  // an hourly row three years old to delete.
  sql("INSERT INTO quellor_stat (id, name, value, average, count, flag, agent_id, qtx_group_id, timestamp) "
      "VALUES (1, 'CORE.requests', 5, 6, 2, 'c', 7, 0, now());"
      "INSERT INTO quellor_stat_values_1h (timestamp, quellor_stat_id, sum, last, count) "
      "VALUES (now() - interval '3 years', 1, 1, 1, 1)");
  int statements = 0;
  // Returning nullopt supplies no replacement text, so the hook only counts.
  pool_->hook.rewrite = [&](std::string_view) -> std::optional<std::string> {
    ++statements;
    return std::nullopt;
  };
  dbl::testing::DebugLog debug;
  EXPECT_FALSE(t_.AggregateStatistics());
  // The hook refers to a local counter, and the pool outlives the test body, so it is cleared
  // before TearDown closes the DBL.
  pool_->hook = {};
  EXPECT_EQ(statements, 0);
  const auto lines = debug.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].second.find("determine to enable statistics"), std::string::npos) << lines[0].second;
  EXPECT_EQ(sql("SELECT count(*) FROM quellor_stat_values_1h"), "1");
  EXPECT_EQ(sql("SELECT count FROM quellor_stat"), "2");
}

TEST_F(StatsTasksTest, ARollUpFailureIsLoggedNotReturned) {
  // With the one-minute table gone under its usual name, the task fails while counting the
  // aggregated rows.
  sql("ALTER TABLE quellor_stat_values_1m RENAME TO renamed_rollup");
  LogCapture logs;
  EXPECT_FALSE(t_.AggregateStatistics());
  EXPECT_TRUE(logs.WaitFor("error aggregating statistics error acquiring count of aggregated stats .+"));
  // Puts back the name that SetUp's TRUNCATE lists. The checks above are non-fatal, so this line
  // runs even when they fail.
  sql("ALTER TABLE renamed_rollup RENAME TO quellor_stat_values_1m");
}

TEST_F(StatsTasksTest, UsageCountsComponentsThatAreNotDown) {
  // Agents Running, Down, Failing, Down, ReadOnly; routers Down, Locked,
  // Running, Failing, ReadOnly.
  components("agents", {1, 3, 2, 3, 4});
  components("routers", {3, 5, 1, 2, 4});
  // State 3 is the one left out: two of the five agents have it, which leaves 3, and one of the
  // five routers, which leaves 4. As first samples they are stored as "3:1" and "4:1".
  ASSERT_FALSE(t_.CollectDataPoints());
  EXPECT_EQ(onlyPoint(usage("a")), "3:1");
  EXPECT_EQ(onlyPoint(usage("r")), "4:1");

  // 3, 3 and 6 agents in one month.
  for (const std::vector<int>& agents : {std::vector<int>{1, 1, 1}, {1, 1, 1, 1, 1, 1}}) {
    components("agents", agents);
    ASSERT_FALSE(t_.CollectDataPoints());
  }
  // The agents' average is (3 + 3 + 6) / 3 = 4 over 3 points. The routers were not touched between
  // the calls, so three samples of 4 also average 4.
  EXPECT_EQ(onlyPoint(usage("a")), "4:3");
  EXPECT_EQ(onlyPoint(usage("r")), "4:3");
}

TEST_F(StatsTasksTest, AMonthSampledInAnEarlierYearRestarts) {
  // Every month holds old points: whichever month is the current one
  // restarts, the others stay.
  std::string months;
  for (int m = 1; m <= 12; ++m)
    months += fmt::format("{}\"{}\":{{\"t\":\"2001-{:02}-10T00:00:00Z\",\"a\":9,\"p\":5}}", m > 1 ? "," : "", m, m);
  sql("INSERT INTO internal (key, data) VALUES ('a', '{\"p\":{" + months + "},\"s\":\"\"}')");
  // Three agents make a restart visible: the current month must read 3:1, whereas carrying on from
  // the old point would give (9 * 5 + 3) / 6 = 8 over 6 points, which neither counter below
  // accepts.
  components("agents", {1, 1, 1});
  ASSERT_FALSE(t_.CollectDataPoints());
  const ds::InternalUsage got = usage("a");
  ASSERT_TRUE(got.Points);
  int restarted = 0, kept = 0;
  for (const auto& [month, p] : *got.Points) {
    if (p.Average == 3 && p.DataPoints == 1) ++restarted;
    if (p.Average == 9 && p.DataPoints == 5) ++kept;
  }
  EXPECT_EQ(restarted, 1) << points(got);
  EXPECT_EQ(kept, 11) << points(got);
}

TEST_F(StatsTasksTest, DigestSealsThePoints) {
  components("agents", {1, 1});
  components("routers", {1});
  ASSERT_FALSE(t_.CollectDataPoints());
  ds::InternalUsage first = usage("a");
  EXPECT_EQ(first.SHA.size(), 64u);
  // The record read back already carries its SHA, so this equality also needs Hash to leave that
  // field out of what it digests.
  EXPECT_EQ(first.SHA, dbl::Hash(first, kUsageSeal));
  EXPECT_EQ(usage("r").SHA, dbl::Hash(usage("r"), kUsageSeal));
  EXPECT_EQ(kUsageSeal.size(), 32u);

  // A second sample raises the point count from 1 to 2, so the sealed content differs and the
  // digest has to change with it.
  components("agents", {1, 1, 1, 1, 1});
  ASSERT_FALSE(t_.CollectDataPoints());
  const ds::InternalUsage second = usage("a");
  EXPECT_EQ(second.SHA, dbl::Hash(second, kUsageSeal));
  EXPECT_NE(second.SHA, first.SHA);
}

TEST_F(StatsTasksTest, FailuresWriteNothing) {
  components("agents", {1, 1});
  components("routers", {1});
  ASSERT_FALSE(t_.CollectDataPoints());
  // Ordering by key makes the text comparable between reads, and joining both records into it
  // shows a change in either one.
  const std::string before = sql("SELECT string_agg(key || data, ' ' ORDER BY key) FROM internal");
  const struct {
    const char* what;
    const char* failing;  // a statement text failed by the hook
    int call;             // which matching statement fails, from 1
    const char* logged;
  } cases[] = {
      {"agents count", "FROM agents WHERE state", 1, "failed to collect agents refused by test"},
      {"routers count", "FROM routers WHERE state", 1, "failed to collect routers refused by test"},
      {"agents point", "INSERT INTO internal", 1, "failed to store data point for agents refused by test"},
      {"routers point", "INSERT INTO internal", 2, "failed to store data point for routers refused by test"},
  };
  // In the last case the agents' insert goes through and the routers' insert is refused. The
  // unchanged snapshot then shows that the first write does not survive the failure of the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Seven agents instead of two, so that a point stored by mistake would alter the snapshot.
    components("agents", {1, 1, 1, 1, 1, 1, 1});
    const std::string failing = c.failing;
    int seen = 0;
    pool_->hook.fail = [&, failing](std::string_view s) {
      // The counter moves only on statements that contain the text, since && stops at a mismatch;
      // with call 2 the first match passes and the second fails.
      return s.find(failing) != std::string_view::npos && ++seen == c.call ? Error::New("refused by test") : Error();
    };
    LogCapture logs;
    const Error err = t_.CollectDataPoints();
    // The hook holds references to this iteration's locals and must be gone before they are.
    pool_->hook = {};
    // The caller gets the bare error, while the log line puts the failed step in front of it.
    EXPECT_EQ(err.text(), "refused by test");
    EXPECT_TRUE(logs.WaitFor(c.logged));
    EXPECT_EQ(sql("SELECT string_agg(key || data, ' ' ORDER BY key) FROM internal"), before);
  }
}

}  // namespace
}  // namespace tulmar::tulmar
