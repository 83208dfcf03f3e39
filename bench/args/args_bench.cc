// GetNatsTimeout against its floor: a std::shared_mutex shared lock and the
// read of a duration. BM_GetNatsTimeoutVsBaseline times both side by side in
// alternating batches and reports the ratio, and counts the allocations the
// getter makes through a replaced operator new.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>

#include "args/args.h"
#include "counting_new.h"

using tulmar::testsupport::allocations;

namespace {

using tulmar::helpers::Duration;

// Nothing here takes this lock exclusively, so the floor is the cost of an uncontended shared
// lock.
std::shared_mutex baseline_mu;
Duration baseline_value{10 * Duration::kSecond};

inline void BaselineRead() {
  baseline_mu.lock_shared();
  Duration v = baseline_value;
  baseline_mu.unlock_shared();
  // Keeps the compiler from dropping the read as unused; GetterRead does the same, so both sides
  // carry equal overhead.
  benchmark::DoNotOptimize(v);
}

inline void GetterRead() {
  Duration v = tulmar::args::GetNatsTimeout();
  benchmark::DoNotOptimize(v);
}

// The library may call a benchmark function several times while it settles the iteration count;
// the static local makes the flags parse once per process. ParseFlags yields a true value on
// failure, hence the negation.
void Setup() {
  static const bool parsed = [] {
    return !tulmar::args::ParseFlags("tulmar", {"bench"}, {});
  }();
  if (!parsed) std::abort();
}

void BM_SharedMutexDuration(benchmark::State& state) {
  for (auto _ : state) BaselineRead();
}
BENCHMARK(BM_SharedMutexDuration);

void BM_GetNatsTimeout(benchmark::State& state) {
  Setup();
  for (auto _ : state) GetterRead();
}
BENCHMARK(BM_GetNatsTimeout);

void BM_GetNatsTimeoutVsBaseline(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // Two clock reads per 10,000 calls add next to nothing to the time of one call.
  constexpr int kBatch = 10000;
  Setup();
  Clock::duration base{}, getter{};
  int64_t rounds = 0, allocs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) BaselineRead();
    auto t1 = Clock::now();
    // Sampled around the getter's batch alone, so allocations made elsewhere in the loop stay out
    // of the count.
    const int64_t a0 = allocations.load(std::memory_order_relaxed);
    for (int i = 0; i < kBatch; ++i) GetterRead();
    allocs += allocations.load(std::memory_order_relaxed) - a0;
    auto t2 = Clock::now();
    base += t1 - t0;
    getter += t2 - t1;
    ++rounds;
  }
  // Calls per side: 3 rounds give 30,000.
  const double n = static_cast<double>(rounds) * kBatch;
  const double base_ns = std::chrono::duration<double, std::nano>(base).count() / n;
  const double getter_ns = std::chrono::duration<double, std::nano>(getter).count() / n;
  state.counters["baseline_ns"] = base_ns;
  state.counters["getter_ns"] = getter_ns;
  state.counters["ratio"] = getter_ns / base_ns;
  // One allocation in every call would show as 1, none as 0.
  state.counters["allocs_per_call"] = static_cast<double>(allocs) / n;
}
BENCHMARK(BM_GetNatsTimeoutVsBaseline);

}  // namespace
