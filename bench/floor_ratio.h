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
#include <string>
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

}  // namespace tulmar::testsupport
