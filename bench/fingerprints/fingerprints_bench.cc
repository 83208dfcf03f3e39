// RoutingConfigSHA of a large configuration against JSON-encoding the same
// configuration with our writer, in the same run. BM_SHAVsMarshal runs both
// in alternating rounds and reports the median ratio (robust to a busy
// neighbour).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "floor_ratio.h"
#include "ds/fingerprints.h"
#include "ds/json.h"

namespace tulmar::ds {
namespace {

// Gives 1,000 agents with 3,000 tags in total, and 50 routing sets with 250 domains. The contents
// depend only on the loop counters, so each benchmark here works on an equal configuration.
RoutingConfig BigConfig() {
  RoutingConfig c;
  // The list is optional and must be given a value before anything is pushed through it; the same
  // holds for the other emplace calls below.
  c.Agents.emplace();
  for (int i = 0; i < 1000; ++i) {
    Agent a;
    a.ID = i;
    a.Name = "agent-" + std::to_string(i);
    a.Config.BaseURL = "https://a" + std::to_string(i);
    // Odd agents get a fraction and even ones a whole number: 4.5 for i = 3, 3 for i = 2.
    a.Config.Latitude = 1.5 * i;
    a.Tags.emplace();
    for (int t = 0; t < 3; ++t) {
      Tag g;
      g.ID = t;
      g.Name = "tag" + std::to_string(t);
      a.Tags->push_back(g);
    }
    c.Agents->push_back(a);
  }
  c.RoutingSets.emplace();
  for (int s = 0; s < 50; ++s) {
    RoutingSet rs;
    rs.Rule.ID = s;
    rs.Rule.Name = "rule";
    rs.Domains.emplace();
    for (int d = 0; d < 5; ++d) {
      Domain dom;
      dom.ID = d;
      dom.FQDN = "d.example";
      rs.Domains->push_back(dom);
    }
    rs.Agents = std::vector<int64_t>{1, 2, 3};
    c.RoutingSets->push_back(rs);
  }
  return c;
}

void BM_MarshalConfig(benchmark::State& state) {
  // Built outside the loop, so only the encoding is timed.
  RoutingConfig c = BigConfig();
  for (auto _ : state) benchmark::DoNotOptimize(Marshal(c).value().size());
}
BENCHMARK(BM_MarshalConfig)->Unit(benchmark::kMillisecond);

void BM_RoutingConfigSHA(benchmark::State& state) {
  RoutingConfig c = BigConfig();
  for (auto _ : state) benchmark::DoNotOptimize(RoutingConfigSHA(c).value().size());
}
BENCHMARK(BM_RoutingConfigSHA)->Unit(benchmark::kMillisecond);

void BM_SHAVsMarshal(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  RoutingConfig c = BigConfig();
  std::vector<double> marshal_ms, sha_ms, ratio;
  // Returns the mean milliseconds of one call over ten. `op` is copied, but the lambdas passed in
  // capture by reference, so the configuration isn't.
  auto round = [](auto op) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 10; ++i) op();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 10;
  };
  for (auto _ : state) {
    marshal_ms.push_back(round([&] { benchmark::DoNotOptimize(Marshal(c).value().size()); }));
    sha_ms.push_back(round([&] { benchmark::DoNotOptimize(RoutingConfigSHA(c).value().size()); }));
    // Divides two blocks that ran back to back; a value below 1 means the SHA took less time than
    // the encoding.
    ratio.push_back(sha_ms.back() / marshal_ms.back());
  }
  state.counters["marshal_ms"] = tulmar::testsupport::Median(marshal_ms);
  state.counters["sha_ms"] = tulmar::testsupport::Median(sha_ms);
  // The median of the rounds' ratios, which can differ from the ratio of the two medians: encoding
  // times 2, 4, 4 and SHA times 1, 4, 1 give 0.5 here, but 1 / 4 = 0.25 from the medians.
  state.counters["ratio"] = tulmar::testsupport::Median(ratio);
}
// One iteration is a whole round of twenty calls, so the reported time isn't that of a single
// call; the counters are.
BENCHMARK(BM_SHAVsMarshal)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace tulmar::ds
