// Stats::Incr against its floor: the same two std::unordered_map look-ups
// and three relaxed fetch_add on plain maps, without the atomic read of the
// live maps and the checks. BM_IncrVsFloor times both side by side in
// alternating blocks and reports the ratio; BM_IncrAllocations counts what
// the call allocates through a replaced operator new.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <ratio>
#include <set>
#include <string>
#include <unordered_map>

#include "counting_new.h"
#include "floor_ratio.h"
#include "routerstats/stats.h"

using tulmar::testsupport::allocations;

namespace {

using tulmar::routerstats::CounterArray;
using tulmar::routerstats::Stats;

// A router with 50 domains and 200 endpoints, as a mid-sized fleet has.
constexpr int kDomains = 50, kEndpoints = 200;
constexpr int64_t kDomain = 17, kEndpoint = 123;

struct Fixture {
  Stats stats;
  std::unordered_map<int64_t, std::shared_ptr<CounterArray>> domains, endpoints;
  CounterArray counters{};

  Fixture() {
    std::map<std::string, int64_t> d;
    std::set<int64_t> e;
    for (int i = 1; i <= kDomains; ++i) {
      d.emplace("d" + std::to_string(i) + ".example.test", i);
      domains.emplace(i, std::make_shared<CounterArray>());
    }
    for (int i = 1; i <= kEndpoints; ++i) {
      e.insert(i);
      endpoints.emplace(i, std::make_shared<CounterArray>());
    }
    stats.Init("edge", d, e);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

inline void Ours() { F().stats.Incr(kDomain, kEndpoint, tulmar::routerstats::TagsHit, false); }

inline void Floor() {
  Fixture& f = F();
  constexpr int c = tulmar::routerstats::TagsHit;
  if (auto it = f.domains.find(kDomain); it != f.domains.end()) (*it->second)[c].fetch_add(1, std::memory_order_relaxed);
  if (auto it = f.endpoints.find(kEndpoint); it != f.endpoints.end())
    (*it->second)[c].fetch_add(1, std::memory_order_relaxed);
  f.counters[c].fetch_add(1, std::memory_order_relaxed);
}

void BM_Incr(benchmark::State& state) {
  for (auto _ : state) Ours();
}
BENCHMARK(BM_Incr);

void BM_IncrFloor(benchmark::State& state) {
  for (auto _ : state) Floor();
}
BENCHMARK(BM_IncrFloor);

void BM_IncrVsFloor(benchmark::State& state) {
  tulmar::testsupport::CompareWithFloor<std::nano>(state, 100000, Ours, Floor, "incr_ns", "floor_ns");
}
BENCHMARK(BM_IncrVsFloor)->UseRealTime()->MinTime(5);

void BM_IncrAllocations(benchmark::State& state) {
  F();
  const int64_t before = allocations.load();
  int64_t calls = 0;
  for (auto _ : state) {
    Ours();
    ++calls;
  }
  state.counters["allocs_per_call"] =
      calls == 0 ? 0 : static_cast<double>(allocations.load() - before) / static_cast<double>(calls);
}
BENCHMARK(BM_IncrAllocations);

}  // namespace
