// Counter intake of the statistics store against its floor, on a scratch
// clone of the migrated schema (TULMAR_TEST_PG): Insert of one router report
// of 10,000 counters, (a) every series new and (b) every value changed,
// against a bare COPY FROM STDIN of the same rows (same columns and values)
// into a table made LIKE quellor_stat INCLUDING ALL, in alternating rounds
// on the same server. Each round starts from the same table state, set up
// outside the timing. "ratio" is Insert's rows per second over COPY's.
//
// And the in-memory plan alone (10,000 reported against 10,000 stored, half
// of them changed: lookups and the chunks' texts and arguments) against
// building the index of the stored rows.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <ratio>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/pool.h"
#include "dbl/quellorstat.h"
#include "floor_ratio.h"
#include "helpers/time.h"
#include "log/log.h"
#include "schema_db.h"
#include "test_support.h"

namespace {

namespace dbl = tulmar::dbl;
namespace ds = tulmar::ds;
namespace log = tulmar::log;
namespace testsupport = tulmar::testsupport;
using Clock = std::chrono::steady_clock;

constexpr int kCounters = 10000;
constexpr int64_t kRouter = 3;

// A router's report: router-wide, per endpoint and per domain series.
std::vector<ds::QuellorStatInternal> RouterReport(double base) {
  std::vector<ds::QuellorStatInternal> out;
  out.reserve(kCounters);
  for (int i = 0; i < kCounters; ++i) {
    ds::QuellorStatInternal c;
    c.RouterID = kRouter;
    c.AgentID = i % 3 == 1 ? 100 + i / 37 % 90 : 0;
    c.DomainID = i % 3 == 2 ? 200 + i / 37 % 90 : 0;
    c.Name = "Router_requests_" + std::to_string(i);
    c.Value = base + i * 1.5;
    c.Flag = "c";
    out.push_back(std::move(c));
  }
  return out;
}

struct Fixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  dbl::DBL d;
  std::shared_ptr<dbl::PgxPool> pool;
  std::vector<dbl::Args> copyRows;
  std::string error;

  Fixture() {
    log::InitNewLogger(STDERR_FILENO, log::kInfo);
    auto c = testsupport::SchemaDatabase::Create();
    if (!c.ok()) {
      error = c.err().text();
      return;
    }
    clone = std::move(*c);
    if (auto done = testsupport::QueryValue(
            clone->conninfo(), "CREATE TABLE quellor_stat_copy (LIKE quellor_stat INCLUDING ALL)");
        !done.ok()) {
      error = done.err().text();
      return;
    }
    auto pc = dbl::ParseConfig(clone->conninfo() + " options='-c TimeZone=UTC -c DateStyle=ISO'");
    if (!pc.ok()) {
      error = pc.err().text();
      return;
    }
    auto p = dbl::Pool::New(std::move(*pc));
    if (!p.ok()) {
      error = p.err().text();
      return;
    }
    pool = std::shared_ptr<dbl::PgxPool>(std::move(*p));
    (void)d.InitFromDB(pool, "bench", false);
    const tulmar::helpers::Time now = tulmar::helpers::Now();
    for (const ds::QuellorStatInternal& s : RouterReport(1))
      copyRows.push_back({s.AgentID, s.RouterID, s.QTXGroupID, s.DomainID, s.Name, s.Value, s.Value, 1, s.Flag, now});
  }
  ~Fixture() { d.Close(); }

  bool SQL(const std::string& sql) {
    auto r = testsupport::QueryValue(clone->conninfo(), sql);
    if (!r.ok()) error = r.err().text();
    return r.ok();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool CopyOnce(double* seconds) {
  if (!F().SQL("TRUNCATE quellor_stat_copy") || !F().SQL("VACUUM ANALYZE quellor_stat_copy")) return false;
  const auto t0 = Clock::now();
  auto src = dbl::CopyFromRows(F().copyRows);
  auto n = F().pool->CopyFrom(dbl::Context::Background(), dbl::Identifier{"quellor_stat_copy"},
                              {"agent_id", "router_id", "qtx_group_id", "domain_id", "name", "value", "average",
                               "count", "flag", "timestamp"},
                              *src);
  *seconds = Seconds(t0);
  return n.ok() && *n == kCounters;
}

// Rounds of Insert and COPY; `prepare` sets the table up before each Insert.
void CompareWithCopy(benchmark::State& state, const std::function<bool()>& prepare,
                     const std::function<std::vector<ds::QuellorStatInternal>(int round)>& report) {
  if (!F().error.empty()) return state.SkipWithError(F().error.c_str());
  std::vector<double> ours, floor, ratio;
  int round = 0;
  for (auto _ : state) {
    ++round;
    if (!prepare()) return state.SkipWithError(F().error.c_str());
    const auto counters = report(round);
    const auto t0 = Clock::now();
    const tulmar::helpers::Error err = F().d.QuellorStats.Insert("router", counters, {});
    ours.push_back(Seconds(t0));
    if (err) return state.SkipWithError(err.text().c_str());
    double copy = 0;
    if (!CopyOnce(&copy)) return state.SkipWithError("COPY failed");
    floor.push_back(copy);
    ratio.push_back(copy / ours.back());
  }
  state.counters["insert_rows_per_s"] = kCounters / testsupport::Median(ours);
  state.counters["copy_rows_per_s"] = kCounters / testsupport::Median(floor);
  state.counters["ratio"] = testsupport::Median(ratio);
}

void BM_StatsInsertNewVsCopy(benchmark::State& state) {
  CompareWithCopy(
      state, [] { return F().SQL("TRUNCATE quellor_stat") && F().SQL("VACUUM ANALYZE quellor_stat"); },
      [](int) { return RouterReport(1); });
}
BENCHMARK(BM_StatsInsertNewVsCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

void BM_StatsInsertChangedVsCopy(benchmark::State& state) {
  CompareWithCopy(
      state,
      [] {
        return F().SQL("TRUNCATE quellor_stat") && !F().d.QuellorStats.Insert("router", RouterReport(1), {}) &&
               F().SQL("VACUUM ANALYZE quellor_stat");
      },
      [](int round) { return RouterReport(1 + round); });
}
BENCHMARK(BM_StatsInsertChangedVsCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// The stored rows as read back, and a report changing every second value.
struct PlanInput {
  std::vector<ds::QuellorStatInternal> stored, reported;
  PlanInput() {
    stored = RouterReport(1);
    for (int i = 0; i < kCounters; ++i) stored[i].ID = i + 1;
    reported = RouterReport(1);
    for (int i = 0; i < kCounters; i += 2) reported[i].Value += 0.25;
  }
};

void BM_StatsPlanVsIndex(benchmark::State& state) {
  static const PlanInput in;
  static const dbl::statIndex idx = dbl::indexStats(in.stored);
  testsupport::CompareWithFloor<std::micro>(
      state, 5,
      [] {
        auto w = dbl::planStatWrites(in.reported, idx);
        benchmark::DoNotOptimize(w);
      },
      [] {
        auto i = dbl::indexStats(in.stored);
        benchmark::DoNotOptimize(i);
      },
      "plan_us", "index_us");
}
BENCHMARK(BM_StatsPlanVsIndex)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3);

}  // namespace
