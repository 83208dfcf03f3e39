// A debug call below the current level against its floor: one shared-lock
// read of a value. Both run in the same process; BM_DebugVsBaseline times
// them side by side in alternating batches and reports the ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <shared_mutex>

#include "log/log.h"

namespace {

std::shared_mutex baseline_mu;
int baseline_level = 0;

inline void BaselineRead() {
  baseline_mu.lock_shared();
  int v = baseline_level;
  baseline_mu.unlock_shared();
  benchmark::DoNotOptimize(v);
}

inline void DebugBelowLevel(int i) { tulmar::log::Debug("value {} of {}", i, "bench"); }

void BM_SharedMutexLoad(benchmark::State& state) {
  for (auto _ : state) BaselineRead();
}
BENCHMARK(BM_SharedMutexLoad);

void BM_DebugBelowLevel(benchmark::State& state) {
  tulmar::log::SetLogLevel(tulmar::log::kInfo);
  int i = 0;
  for (auto _ : state) DebugBelowLevel(++i);
}
BENCHMARK(BM_DebugBelowLevel);

void BM_DebugVsBaseline(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBatch = 10000;
  tulmar::log::SetLogLevel(tulmar::log::kInfo);
  Clock::duration base{}, debug{};
  int64_t rounds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) BaselineRead();
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) DebugBelowLevel(i);
    auto t2 = Clock::now();
    base += t1 - t0;
    debug += t2 - t1;
    ++rounds;
  }
  const double n = static_cast<double>(rounds) * kBatch;
  const double base_ns = std::chrono::duration<double, std::nano>(base).count() / n;
  const double debug_ns = std::chrono::duration<double, std::nano>(debug).count() / n;
  state.counters["baseline_ns"] = base_ns;
  state.counters["debug_ns"] = debug_ns;
  state.counters["ratio"] = debug_ns / base_ns;
}
BENCHMARK(BM_DebugVsBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
