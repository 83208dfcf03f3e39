// RoutingConfigSHA of a large configuration against JSON-encoding the same
// configuration with our writer, in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "ds/fingerprints.h"
#include "ds/json.h"

namespace tulmar::ds {
namespace {

RoutingConfig BigConfig() {
  RoutingConfig c;
  c.Agents.emplace();
  for (int i = 0; i < 1000; ++i) {
    Agent a;
    a.ID = i;
    a.Name = "agent-" + std::to_string(i);
    a.Config.BaseURL = "https://a" + std::to_string(i);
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
  RoutingConfig c = BigConfig();
  for (auto _ : state) benchmark::DoNotOptimize(Marshal(c).value().size());
}
BENCHMARK(BM_MarshalConfig)->Unit(benchmark::kMillisecond);

void BM_RoutingConfigSHA(benchmark::State& state) {
  RoutingConfig c = BigConfig();
  for (auto _ : state) benchmark::DoNotOptimize(RoutingConfigSHA(c).value().size());
}
BENCHMARK(BM_RoutingConfigSHA)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tulmar::ds
