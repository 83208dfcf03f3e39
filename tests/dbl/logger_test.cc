// The query logger's figures, and the trace that feeds it from real
// connections.

#include "dbl/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "dbl/dbl.h"
#include "dbl_test_util.h"
#include "log/log.h"

namespace tulmar::dbl {
namespace {

using helpers::Duration;
using helpers::Error;

// Checks the query logger's averages and its slow, frequent and failing lists, first with
// hand-made trace events and then with real connections. Statement turns a text, a duration and an
// error into one Log call, so the expected figures can be worked out exactly. LogCapture collects
// the debug output through a pipe, and Recorder takes the logger's place to show which events a
// pool emits. The last test joins both ends: statements run through an initialised DBL must turn
// up in its query statistics.
constexpr Duration kUs{Duration::kMicrosecond};

// Derives the trace level from the error, as a failed statement would be reported: Error if one is
// set, otherwise Info.
void Statement(logger& l, std::string_view sql, Duration d, Error err = {}) {
  TraceData data;
  data.sql = sql;
  data.time = d;
  data.err = err;
  l.Log(Context(), err ? TraceLevel::Error : TraceLevel::Info, "Query", data);
}

// Keeps the order of the list, so comparing the result checks the ranking as well as the contents.
std::vector<std::string> Stmts(const std::vector<ds::LogQueryOcc>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.Stmt);
  return out;
}

TEST(QueryLogger, NothingRun) {
  logger l;
  const ds::QueryStats s = l.Stats();
  EXPECT_EQ(s.AvgQueryDuration, Duration{});
  EXPECT_EQ(s.SlowQueryThreshold, Duration{});
  // The lists must be present even when nothing has run. ASSERT stops the test here, before the
  // dereferences below.
  ASSERT_TRUE(s.ErrQueries && s.FreqQueries && s.SlowQueries);
  EXPECT_TRUE(s.ErrQueries->empty());
  EXPECT_TRUE(s.FreqQueries->empty());
  EXPECT_TRUE(s.SlowQueries->empty());
}

TEST(QueryLogger, EarlyAverageAndSlowStatements) {
  logger l;
  l.SetAvgDurationMaxSum(250);
  // 250 statements of 1000 ns, then one of 10 s: 251 samples, none slow.
  for (int i = 0; i < 250; ++i) Statement(l, fmt::format("early {}", i % 7), Duration{1000});
  Statement(l, "long early", Duration{10 * Duration::kSecond});
  // The 10 s statement is the 251st sample and still goes into the average. It is not held against
  // a threshold, however long it took.
  EXPECT_TRUE(l.slowQueries().empty());
  // (1000 * 250 + 10 s) / 251 truncated, and 1.5 times that truncated.
  EXPECT_EQ(l.AvgDuration(), Duration{39841633});
  // The sum 10000250000 / 251 is 39841633.47, cut to 39841633; times 1.5 that is 59762449.5, cut
  // to 59762449. The statements below sit exactly on this edge and 1 ns above it.
  EXPECT_EQ(l.AvgDurationThreshold(), Duration{59762449});

  // From the 252nd on, only strictly above the threshold, and the average stays.
  Statement(l, "at threshold", Duration{59762449});
  Statement(l, "just above", Duration{59762450});
  Statement(l, "way above", Duration{200 * Duration::kMillisecond});
  Statement(l, "way above", Duration{100 * Duration::kMillisecond});
  Statement(l, "fast", Duration{1});
  EXPECT_EQ(l.AvgDuration(), Duration{39841633});
  const auto slow = l.slowQueries();
  ASSERT_EQ(Stmts(slow), (std::vector<std::string>{"way above", "just above"}));
  EXPECT_EQ(slow[0].Occ, 2);
  // The mean of 200 ms and 100 ms: repeated slow runs share one entry instead of making two.
  EXPECT_EQ(slow[0].AvgTime, Duration{150 * Duration::kMillisecond});
}

TEST(QueryLogger, UncountedKindsAndTrimming) {
  logger l;
  l.SetAvgDurationMaxSum(250);
  const Duration hour{Duration::kHour};
  // Transaction statements are skipped whatever their case or surrounding blanks. An hour each is
  // used so that a single one counted by mistake would wreck the 15 ns average checked at the end.
  Statement(l, "COMMIT", hour);
  Statement(l, "Begin", hour);
  Statement(l, " begin\n", hour);
  TraceData close;  // a batch's end has no statement
  close.time = hour;
  l.Log(Context(), TraceLevel::Info, "BatchClose", close);
  EXPECT_TRUE(l.frequentQueries(100).empty());
  EXPECT_EQ(l.AvgDuration(), Duration{});
  // Surrounding white space is cut before counting, so both texts fall into one entry with the
  // average (10 + 20) / 2 = 15 ns.
  Statement(l, "  SELECT 1\n\t", Duration{10});
  Statement(l, "SELECT 1", Duration{20});
  const auto freq = l.frequentQueries(100);
  ASSERT_EQ(freq.size(), 1u);
  EXPECT_EQ(freq[0].Stmt, "SELECT 1");
  EXPECT_EQ(freq[0].Occ, 2);
  EXPECT_EQ(freq[0].AvgTime, Duration{15});
  EXPECT_EQ(l.AvgDuration(), Duration{15});
}

TEST(QueryLogger, FailingStatementsAreCountedEverywhere) {
  logger l;
  l.SetAvgDurationMaxSum(0);  // the second sample on is compared
  // This one sample sets the average to 10 ns and the threshold to 15 ns. The failing runs of 100
  // and 300 ns are both above it, so they also land in the slow list.
  Statement(l, "SELECT 0", Duration{10});
  Statement(l, "SELECT broken", Duration{100}, Error::New("ERROR: first (SQLSTATE 42703)"));
  Statement(l, "SELECT broken", Duration{300}, Error::New("ERROR: second (SQLSTATE 42703)"));
  const auto errs = l.queryErrs();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Stmt, "SELECT broken");
  // The text of the first failure is kept; the second run raises the count without replacing it.
  EXPECT_EQ(errs[0].Err, "ERROR: first (SQLSTATE 42703)");
  EXPECT_EQ(errs[0].Occ, 2);
  const auto freq = l.frequentQueries(100);
  ASSERT_EQ(Stmts(freq), (std::vector<std::string>{"SELECT broken", "SELECT 0"}));
  EXPECT_EQ(freq[0].AvgTime, Duration{200});
  ASSERT_EQ(Stmts(l.slowQueries()), (std::vector<std::string>{"SELECT broken"}));
}

TEST(QueryLogger, FrequentListHoldsAtMostAHundred) {
  for (int distinct : {100, 101}) {
    SCOPED_TRACE(distinct);
    logger l;
    // Statement 0 runs once, every other one twice: with 101 it is the one left out.
    for (int i = 0; i < distinct; ++i)
      for (int k = 0; k < (i == 0 ? 1 : 2); ++k) Statement(l, fmt::format("SELECT {}", i), kUs);
    // A third run makes this the single most frequent statement, so the first place does not
    // depend on how ties are ordered.
    Statement(l, "SELECT 7", kUs);
    const auto freq = l.frequentQueries(100);
    // Both rounds give 100 entries: 100 distinct statements just fit, and of 101 one has to go.
    ASSERT_EQ(freq.size(), 100u);
    EXPECT_EQ(freq[0].Stmt, "SELECT 7");
    EXPECT_EQ(freq[0].Occ, 3);
    for (size_t i = 1; i < freq.size(); ++i) EXPECT_GE(freq[i - 1].Occ, freq[i].Occ);
    const bool hasZero = std::any_of(freq.begin(), freq.end(),
                                     [](const ds::LogQueryOcc& e) { return e.Stmt == "SELECT 0"; });
    EXPECT_EQ(hasZero, distinct == 100);
  }
}

TEST(QueryLogger, ConcurrentStatementsAreAllCounted) {
  logger l;
  l.SetAvgDurationMaxSum(250);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&l, t] {
      // All threads use the same ten texts, so they update the same entries at the same time. Ten
      // also stays far below the list's limit of 100, so the sum of the counts misses nothing.
      for (int i = 0; i < 1000; ++i) Statement(l, fmt::format("SELECT {}", i % 10), Duration{t + 1});
    });
  for (auto& th : threads) th.join();
  int64_t total = 0;
  for (const auto& e : l.frequentQueries(100)) total += e.Occ;
  EXPECT_EQ(total, 8000);
}

// Captures the logger's output through a pipe.
class LogCapture {
 public:
  // The reader runs before the logger gets the pipe, so output larger than the pipe's buffer
  // cannot block the code under test. O_CLOEXEC keeps the write end out of programs started by
  // exec, where a copy would hold back the end of file.
  LogCapture() {
    log::ResetForTesting();
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      // Ends when read returns 0, which happens once the write end is closed in Finish.
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) {
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
    });
    log::InitNewLogger(fds_[1], log::kDebug);
  }
  // Must be called before the object goes away, since destroying a std::thread that is still
  // joinable terminates the process. The order counts: detach the logger, close the write end so
  // the reader sees the end of file, join it, and then close the read end.
  std::string Finish() {
    log::ResetForTesting();
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
    std::lock_guard lk(mu_);
    return out_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mu_;
  std::string out_;
};

TEST(QueryLogger, DebugLineHoldsDurationAndStatementNeverArguments) {
  LogCapture capture;
  logger l;
  l.SetDebug(true);
  const Args args = {"hunter2-secret-password"};
  TraceData data;
  data.sql = "UPDATE accounts SET password = $1";
  data.args = &args;
  data.time = Duration{1500 * Duration::kMicrosecond};
  l.Log(Context(), TraceLevel::Info, "Query", data);
  // With debug off the same event must print nothing, which is why exactly one newline is expected
  // in the output.
  l.SetDebug(false);
  l.Log(Context(), TraceLevel::Info, "Query", data);
  const std::string out = capture.Finish();
  EXPECT_NE(out.find("1.5ms"), std::string::npos) << out;
  EXPECT_NE(out.find("UPDATE accounts SET password = $1"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// Records every traced event.
class Recorder final : public TraceLogger {
 public:
  // Holds copies of the texts, so the events can be examined after Log has returned. A missing
  // statement stays distinct from an empty one, and of the arguments just their number is kept.
  struct Event {
    TraceLevel level;
    std::string msg;
    std::optional<std::string> sql;
    size_t args;
    bool timed;
    std::string err;
  };
  void Log(const Context&, TraceLevel level, std::string_view msg, const TraceData& d) override {
    std::lock_guard lk(mu);
    events.push_back({level, std::string(msg), d.sql ? std::optional<std::string>(*d.sql) : std::nullopt,
                      d.args ? d.args->size() : 0, d.time.has_value(), d.err.text()});
  }
  std::mutex mu;
  std::vector<Event> events;
};

class Trace : public testsupport::DatabaseTest {};

TEST_F(Trace, EveryStatementReachesTheTracer) {
  Recorder rec;
  // The pool gets a pointer to rec, so rec is declared first and outlives it.
  auto pool = testing::NewPool(Conninfo(), 2, &rec);
  const Context ctx;
  ASSERT_TRUE(pool->Exec(ctx, "CREATE TABLE traced (v int)").ok());
  {
    auto tx = pool->Begin(ctx);
    ASSERT_TRUE((*tx)->Exec(ctx, "INSERT INTO traced VALUES ($1)", {1}).ok());
    ASSERT_FALSE((*tx)->Commit(ctx));
  }
  Batch b;
  b.Queue("INSERT INTO traced VALUES ($1)", {2});
  // 'x' is no integer, so this statement fails on the server with 22P02. The result of Close is
  // dropped because the failure is checked in the recorded events.
  b.Queue("INSERT INTO traced VALUES ('x')");
  (void)pool->SendBatch(ctx, b).Close();
  auto src = CopyFromRows({{3}});
  ASSERT_TRUE(pool->CopyFrom(ctx, Identifier{"traced"}, {"v"}, *src).ok());
  ASSERT_TRUE(pool->Ping(ctx).ok());  // not a statement

  std::lock_guard lk(rec.mu);
  const auto& ev = rec.events;
  std::vector<std::string> seen;
  // Events without a statement show "-", which here is the end of the batch.
  for (const auto& e : ev) seen.push_back(e.msg + ":" + e.sql.value_or("-"));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Query:CREATE TABLE traced (v int)", "Query:begin",
                      "Query:INSERT INTO traced VALUES ($1)", "Query:commit",
                      "BatchQuery:INSERT INTO traced VALUES ($1)",
                      "BatchQuery:INSERT INTO traced VALUES ('x')", "BatchClose:-",
                      "CopyFrom:COPY \"traced\" ( \"v\" ) FROM STDIN"}));
  // Guards the fixed indexes below: 2 is the insert in the transaction, 5 the failing batch
  // statement and 6 the end of that batch.
  ASSERT_EQ(ev.size(), 8u);
  for (const auto& e : ev) EXPECT_TRUE(e.timed) << e.msg;
  EXPECT_EQ(ev[2].args, 1u);
  EXPECT_EQ(ev[2].level, TraceLevel::Info);
  EXPECT_EQ(ev[5].level, TraceLevel::Error);
  EXPECT_NE(ev[5].err.find("SQLSTATE 22P02"), std::string::npos) << ev[5].err;
  // The end of the batch reports the failure of its statement too.
  EXPECT_EQ(ev[6].level, TraceLevel::Error);
}

TEST_F(Trace, InitTracesIntoTheQueryLogger) {
  DBL d;
  DBConfig cfg = testing::ConfigFor(Conninfo());
  cfg.MaxIdleConns = 0;
  ASSERT_FALSE(d.Init(cfg));
  // The process id makes the text distinctive, so the entry can be found by exact match among
  // other statements in the lists.
  const std::string stmt = fmt::format("SELECT 'trace marker {}'", getpid());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d.db->Exec(Context(), stmt).ok());
  // The longer text is a statement of its own, so this failure leaves the count of the plain one
  // at 3.
  ASSERT_TRUE(d.db->Exec(Context(), stmt + " FROM nowhere").err());
  const ds::QueryStats s = d.GetQueryStats();
  auto find = [&](const auto& list, const std::string& text) {
    return std::find_if(list->begin(), list->end(), [&](const auto& e) { return e.Stmt == text; });
  };
  auto f = find(s.FreqQueries, stmt);
  ASSERT_NE(f, s.FreqQueries->end());
  EXPECT_EQ(f->Occ, 3);
  auto e = find(s.ErrQueries, stmt + " FROM nowhere");
  ASSERT_NE(e, s.ErrQueries->end());
  EXPECT_NE(e->Err.find("nowhere"), std::string::npos);
  d.Close();
}

}  // namespace
}  // namespace tulmar::dbl
