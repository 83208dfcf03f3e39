// One pass of the eligibility rule as the deployment engine runs it: 5,000
// agents, 2,000 groups of 20 owner organisations, one access index and one
// result cache per pass, then the tag-set match per eligible agent; against
// the bare tag-set match of every agent for every group in the same run.
// The "ratio" counter is ours over the floor.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "floor_ratio.h"
#include "tulmar/qtx/eligibility.h"

namespace tulmar::tulmar {
namespace {

constexpr int kAgents = 5000;
constexpr int kGroups = 2000;
constexpr int kOrgs = 20;
constexpr int kTagIDs = 40;

struct PlacementFleet {
  ds::List<ds::Agent> agents = ds::EmptyList<ds::Agent>();
  std::vector<ds::QTXGroup> groups;
  agentAccessIndex index;
  AgentRefs refs;

  PlacementFleet() {
    std::mt19937_64 rng(47);
    // Half the agents on the system token, the rest on one private token
    // per organisation (token 100 + org), every fifth token shared with the
    // next organisation.
    for (int i = 0; i < kAgents; ++i) {
      ds::Agent a;
      a.ID = i + 1;
      a.Name = "edge-" + std::to_string(i + 1);
      a.State = i % 50 == 0 ? ds::NodeState::Down : ds::NodeState::Running;
      a.PrivateTokenID = i % 2 == 0 ? 0 : 100 + static_cast<int64_t>(rng() % kOrgs) + 1;
      a.Tags = std::vector<ds::Tag>{};
      for (int t = 0; t < 3; ++t) a.Tags->push_back(ds::Tag{.ID = static_cast<int64_t>(rng() % kTagIDs) + 1});
      agents->push_back(a);
    }
    for (int64_t org = 1; org <= kOrgs; ++org) {
      index.tokenOwnerOrg[100 + org] = org;
      if (org % 5 == 0) index.sharedTokenAccess[100 + org].insert(org % kOrgs + 1);
    }
    for (int i = 0; i < kGroups; ++i) {
      ds::QTXGroup g;
      g.ID = i + 1;
      g.Root = i % 100 == 0;
      g.Deployed = true;
      g.TagSets = std::vector<ds::List<ds::Tag>>{};
      for (int s = 0; s < 2; ++s) {
        std::vector<ds::Tag> set;
        for (int t = 0; t <= s; ++t) set.push_back(ds::Tag{.ID = static_cast<int64_t>(rng() % kTagIDs) + 1});
        g.TagSets->push_back(set);
      }
      index.qgOwnerOrg[g.ID] = static_cast<int64_t>(i % kOrgs) + 1;
      groups.push_back(g);
    }
    refs = RefsOf(agents);
  }
};

const PlacementFleet& Fleet() {
  static const PlacementFleet fleet;
  return fleet;
}

int64_t placementSink = 0;

bool EligibleWithCache() {
  const PlacementFleet& f = Fleet();
  agentAccessCache cache;
  int64_t matched = 0;
  for (const ds::QTXGroup& g : f.groups)
    for (const ds::Agent* a : validAgentsForQGWithIndex(f.index, g, f.refs, false, &cache))
      if (AgentMatchQG(g, *a)) ++matched;
  benchmark::DoNotOptimize(placementSink += matched);
  return matched > 0;
}

bool BareMatch() {
  const PlacementFleet& f = Fleet();
  int64_t matched = 0;
  for (const ds::QTXGroup& g : f.groups)
    for (const ds::Agent& a : *f.agents)
      if (AgentMatchQG(g, a)) ++matched;
  benchmark::DoNotOptimize(placementSink += matched);
  return matched > 0;
}

const std::string kNoSetupError;

const bool registered = testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_ValidAgentsWithCacheAndMatch",
    .floorName = "BM_BareAgentMatch",
    .compareName = "BM_PlacementPassAgainstBareMatch",
    .setupError = []() -> const std::string& { return kNoSetupError; },
    .ours = EligibleWithCache,
    .floor = BareMatch,
    .oursFailed = "nothing matched",
    .floorFailed = "nothing matched",
    .block = 2,
    .oursCounter = "ours_ms",
    .floorCounter = "bare_ms",
    .compareMinTime = 5,
});

}  // namespace
}  // namespace tulmar::tulmar
