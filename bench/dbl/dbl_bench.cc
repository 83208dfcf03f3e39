// A pooled "SELECT 1" (acquire, run, release, traced into the query logger)
// against its floor: PQexec of the same statement on a dedicated connection
// to the same server, in the same process. Needs TULMAR_TEST_PG.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>

#include "floor_ratio.h"
#include "dbl/dbl.h"
#include "schema_db.h"

namespace {

using tulmar::dbl::Context;
using tulmar::dbl::DBConfig;
using tulmar::dbl::DBL;

const char* Conninfo() {
  const char* c = std::getenv("TULMAR_TEST_PG");
  return c ? c : "";
}

DBConfig ConfigFromEnv() {
  auto cfg = tulmar::testsupport::DBConfigOf(Conninfo());
  return cfg.ok() ? *cfg : DBConfig{};
}

struct Fixture {
  DBL d;
  PGconn* raw = nullptr;
  bool ok = false;
  Fixture() {
    if (d.Init(ConfigFromEnv())) return;
    raw = PQconnectdb(Conninfo());
    ok = PQstatus(raw) == CONNECTION_OK && d.IsConnected();
  }
  ~Fixture() {
    PQfinish(raw);
    d.Close();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

bool RawSelect1() {
  PGresult* r = PQexec(F().raw, "SELECT 1");
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  return ok;
}

bool PooledExec() {
  const Context ctx;
  auto c = F().d.db->Acquire(ctx);
  if (!c.ok()) return false;
  const bool ok = (*c)->Exec(ctx, "SELECT 1").ok();
  (*c)->Release();
  return ok;
}

bool PooledQuery() {
  const Context ctx;
  auto c = F().d.db->Acquire(ctx);
  if (!c.ok()) return false;
  auto rows = (*c)->Query(ctx, "SELECT 1");
  const bool ok = rows.ok() && rows->Next() && rows->Value(0) == "1";
  (*c)->Release();
  return ok;
}

void BM_RawPQexec(benchmark::State& state) {
  if (!F().ok) return state.SkipWithError("TULMAR_TEST_PG is not set or unreachable");
  for (auto _ : state)
    if (!RawSelect1()) return state.SkipWithError("raw SELECT 1 failed");
}
BENCHMARK(BM_RawPQexec)->Unit(benchmark::kMicrosecond);

void BM_PoolAcquireExec(benchmark::State& state) {
  if (!F().ok) return state.SkipWithError("TULMAR_TEST_PG is not set or unreachable");
  for (auto _ : state)
    if (!PooledExec()) return state.SkipWithError("pooled SELECT 1 failed");
}
BENCHMARK(BM_PoolAcquireExec)->Unit(benchmark::kMicrosecond);

void BM_PoolAcquireQuery(benchmark::State& state) {
  if (!F().ok) return state.SkipWithError("TULMAR_TEST_PG is not set or unreachable");
  for (auto _ : state)
    if (!PooledQuery()) return state.SkipWithError("pooled SELECT 1 failed");
}
BENCHMARK(BM_PoolAcquireQuery)->Unit(benchmark::kMicrosecond);

// The floor and the two pooled forms in alternating blocks of 1000 calls
// (the floor between the two), so that all three see the same load on the
// machine; the ratios of each round are taken and their medians reported
// (robust to a busy neighbour), beside the client's CPU time per call.
// Blocks, not single calls: alternating connections call by call measures
// the scheduler's placement of the two server processes rather than the
// client.
void BM_PoolVsRaw(benchmark::State& state) {
  if (!F().ok) return state.SkipWithError("TULMAR_TEST_PG is not set or unreachable");
  using Clock = std::chrono::steady_clock;
  constexpr int kBlock = 1000;
  struct Figures {
    std::vector<double> wall_us;
    double cpu_us = 0;
  } raw, exec, query;
  auto threadCpuUs = [] {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  };
  auto block = [&](bool (*op)(), Figures& f) {
    const double c0 = threadCpuUs();
    const auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) op();
    f.wall_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kBlock);
    f.cpu_us += (threadCpuUs() - c0) / kBlock;
  };
  std::vector<double> exec_ratio, query_ratio;
  for (auto _ : state) {
    block(PooledExec, exec);
    block(RawSelect1, raw);
    block(PooledQuery, query);
    exec_ratio.push_back(exec.wall_us.back() / raw.wall_us.back());
    query_ratio.push_back(query.wall_us.back() / raw.wall_us.back());
  }
  const double rounds = static_cast<double>(exec_ratio.size());
  state.counters["raw_us"] = tulmar::testsupport::Median(raw.wall_us);
  state.counters["exec_ratio"] = tulmar::testsupport::Median(exec_ratio);
  state.counters["query_ratio"] = tulmar::testsupport::Median(query_ratio);
  state.counters["raw_cpu_us"] = raw.cpu_us / rounds;
  state.counters["exec_cpu_us"] = exec.cpu_us / rounds;
  state.counters["query_cpu_us"] = query.cpu_us / rounds;
}
BENCHMARK(BM_PoolVsRaw)->Unit(benchmark::kMillisecond)->MinTime(10);

}  // namespace
