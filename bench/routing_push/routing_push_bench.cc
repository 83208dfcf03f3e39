// The routing push's diff form: the diff of two fingerprint maps of 500
// groups (one set changed) against its floor, building one map of 500
// groups from the set hashes a pass has already computed, in the same run
// (BM_DiffVsMapBuild reports the median ratio).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "ds/fingerprints.h"
#include "floor_ratio.h"
#include "tulmar/router_handler.h"

namespace tulmar::tulmar {
namespace {

constexpr int kGroups = 500;

struct diffFixture {
  ds::RoutingConfig config;
  std::vector<std::pair<int64_t, std::string>> cached;  // a pass's set hashes
  std::map<int64_t, std::string> previous, current;

  diffFixture() {
    config.RoutingSets.emplace();
    for (int g = 1; g <= kGroups; ++g) {
      ds::RoutingSet s;
      s.QTXGroupID = g;
      s.Rule.ID = g;
      s.Rule.Name = "rule-" + std::to_string(g);
      ds::Domain d;
      d.ID = g;
      d.FQDN = "www" + std::to_string(g) + ".example.test";
      s.Domains = std::vector<ds::Domain>{d};
      s.RouterIDs = std::vector<int64_t>{1, 2, 3};
      s.Agents = std::vector<int64_t>{10, 11};
      cached.emplace_back(g, *ds::RoutingSetSHA(s));
      config.RoutingSets->push_back(std::move(s));
    }
    for (const auto& [g, sha] : cached) current[g] = sha;
    previous = current;
    previous[kGroups / 2] = "changed";
    config.SHA = "f00d";
  }
};

void BM_DiffVsMapBuild(benchmark::State& state) {
  diffFixture f;
  testsupport::CompareWithFloor<std::micro>(
      state, 200,
      [&] {
        auto d = RouterHandler::buildRoutingDiff(f.previous, f.current, f.config);
        benchmark::DoNotOptimize(d);
      },
      [&] {
        std::map<int64_t, std::string> m;
        for (const auto& [g, sha] : f.cached) m[g] = sha;
        benchmark::DoNotOptimize(m);
      },
      "diff_us", "map_build_us");
}
BENCHMARK(BM_DiffVsMapBuild)->Iterations(30)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tulmar::tulmar
