#pragma once
// For benchmarks that measure a call against its floor (the same work done
// the bare way): both run in alternating blocks of `block` calls each round,
// so both see the same load on the machine; the ratio of each round is
// taken, and the medians of the per-call times and of the ratios become the
// counters `oursCounter`, `floorCounter` and "ratio" (times in Unit, e.g.
// std::micro for microseconds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ratio>
#include <string>
#include <utility>
#include <vector>

namespace tulmar::testsupport {

// The median of `v` (0 for none); `v` is taken by value and reordered.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

template <class Unit, class Ours, class Floor>
void CompareWithFloor(benchmark::State& state, int block, Ours&& ours, Floor&& floor, const std::string& oursCounter,
                      const std::string& floorCounter) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ours_t, floor_t, ratio;
  auto run = [&](auto& op, std::vector<double>& out) {
    const auto t0 = Clock::now();
    for (int i = 0; i < block; ++i) op();
    out.push_back(std::chrono::duration<double, Unit>(Clock::now() - t0).count() / block);
  };
  for (auto _ : state) {
    run(ours, ours_t);
    run(floor, floor_t);
    ratio.push_back(ours_t.back() / floor_t.back());
  }
  state.counters[oursCounter] = Median(ours_t);
  state.counters[floorCounter] = Median(floor_t);
  state.counters["ratio"] = Median(ratio);
}

// The three benchmarks of a call against its floor: `ours` alone, `floor`
// alone, and both through CompareWithFloor as `compareName`. `setupError`
// is read when each runs; a non-empty text skips it (the fixture failed).
struct FloorBenchmarks {
  std::string oursName, floorName, compareName;
  std::function<const std::string&()> setupError;
  std::function<bool()> ours, floor;
  std::string oursFailed, floorFailed;  // the skip text when a call fails
  int block = 3;
  std::string oursCounter, floorCounter;
  double compareMinTime = 10;
};

// Registers them in milliseconds; for a static initialiser.
inline bool RegisterFloorBenchmarks(FloorBenchmarks b) {
  auto shared = std::make_shared<FloorBenchmarks>(std::move(b));
  auto ready = [shared](benchmark::State& state) {
    const std::string& err = shared->setupError();
    if (err.empty()) return true;
    state.SkipWithError(err.c_str());
    return false;
  };
  auto alone = [ready](const std::function<bool()>& op, const std::string& failed) {
    return [ready, op, failed](benchmark::State& state) {
      if (!ready(state)) return;
      for (auto _ : state)
        if (!op()) return state.SkipWithError(failed.c_str());
    };
  };
  benchmark::RegisterBenchmark(shared->oursName.c_str(), alone(shared->ours, shared->oursFailed))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(shared->floorName.c_str(), alone(shared->floor, shared->floorFailed))
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(shared->compareName.c_str(),
                               [shared, ready](benchmark::State& state) {
                                 if (!ready(state)) return;
                                 CompareWithFloor<std::milli>(state, shared->block, shared->ours, shared->floor,
                                                              shared->oursCounter, shared->floorCounter);
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(shared->compareMinTime);
  return true;
}

// A multi-threaded run over `messages`: each thread walks its own slice, so
// threads never share a session. `sql` is read once, by thread 0, at the end.
template <class M, class Once, class Sql>
void RunOverSlices(benchmark::State& state, const std::string& setupError, const std::vector<M>& messages,
                   Once once, const char* failed, Sql sql) {
  if (!setupError.empty()) {
    state.SkipWithError(setupError.c_str());
    return;
  }
  const size_t slice = messages.size() / static_cast<size_t>(state.threads());
  const size_t from = slice * static_cast<size_t>(state.thread_index());
  size_t i = 0;
  for (auto _ : state) {
    if (!once(messages[from + (i++ % slice)])) {
      state.SkipWithError(failed);
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) state.counters["sql"] = static_cast<double>(sql());
}

}  // namespace tulmar::testsupport
