// Steps 5 to 7 of a deployment pass (desired pairs, pair SHAs, comparison
// with the stored rows) over 5,000 agents, 2,000 groups and 100,000 desired
// pairs, every pair stored with its SHA and answered, against DeploymentStates
// alone on the same loader in the same run. The "ratio" counter is ours
// over the floor. The data sits in a scratch clone of the migrated schema
// (TULMAR_TEST_PG) and is read once through the pass's loader options.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_database.h"
#include "dbl/dbl.h"
#include "dbl/pool.h"
#include "dbl/qg_states.h"
#include "floor_ratio.h"
#include "log/log.h"
#include "schema_db.h"
#include "test_support.h"
#include "tulmar/agents/handler.h"
#include "tulmar/deploy/engine.h"
#include "tulmar/calls/loader.h"

namespace tulmar::tulmar {
namespace {

constexpr size_t kEnginePairs = 100000;

// Agent i carries tag i % 100 + 1; group g wants tag g % 100 + 1: 50 agents
// a group. Groups belong to org 3; agents have no private token.
constexpr std::string_view kEngineBenchSeed = R"sql(
INSERT INTO tags (id, name, static) SELECT n, 'pool-' || n, false FROM generate_series(1, 100) n;
INSERT INTO agents (id, name, private_token_id, state, sha) SELECT n, 'edge-' || n, 0, 1, ''
  FROM generate_series(1, 5000) n;
INSERT INTO agent_tags (agent_id, tag_id) SELECT n, n % 100 + 1 FROM generate_series(1, 5000) n;
INSERT INTO file_versions (file_id, version, name, source, sha) VALUES (1, 1, 'main.qtx', 'bWFpbg==', 's11'),
  (2, 1, 'inc.qtx', 'aW5j', 's21');
INSERT INTO qtx_groups (id, name, root, deployed, routing_rules_id) SELECT g, 'group-' || g, false, true, 0
  FROM generate_series(1, 2000) g;
INSERT INTO ownerships (resource_type, resource_id, org_id) SELECT 'qtxgroup', g, 3 FROM generate_series(1, 2000) g;
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) SELECT g, 1, 1, true
  FROM generate_series(1, 2000) g;
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) SELECT g, 2, 1, false
  FROM generate_series(1, 2000) g;
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) SELECT g, ARRAY[g % 100 + 1] FROM generate_series(1, 2000) g;
)sql";

std::unique_ptr<Loader> EngineLoad(dbl::DBL& d, const ds::Request& req, std::string& error) {
  auto l = NewLoader(d, {Agents(), PrivateTokenOwners(), QTXGroupOwners(), SharedTokens(), QTXGroupsLight(true),
                         QGStates(), RollingUpgrades(), Request(&req), ReadOnly()});
  if (!l.ok()) {
    error = l.err().text();
    return nullptr;
  }
  return std::move(*l);
}

struct EngineFixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  dbl::DBL d;
  ds::Request req;
  std::unique_ptr<Loader> loader;
  std::string error;

  EngineFixture() {
    log::InitNewLogger(STDERR_FILENO, log::kInfo);
    req.TraceID = "bench";
    error = testsupport::OpenBenchDatabase(clone, d, {.seed = std::string(kEngineBenchSeed)});
    if (!error.empty()) return;
    // Store every desired pair as the first pass would and the agents'
    // answers, then read again: the compared map equals the desired one.
    auto first = EngineLoad(d, req, error);
    if (first == nullptr) return;
    const DeploymentPlan plan = PlanDeployment(*first, req);
    if (plan.desired.size() != kEnginePairs) {
      error = "desired pairs: " + std::to_string(plan.desired.size());
      return;
    }
    if (auto e = d.QGStates.UpsertMultiple(plan.desired, {"Error", "QTXGroupID", "AgentID", "SHA", "RollingUpgrade"})) {
      error = e.text();
      return;
    }
    if (auto e = d.db->Exec(dbl::Context::Background(), "UPDATE qg_states SET deployed = true, deployed_at = NOW()");
        !e.ok()) {
      error = e.err().text();
      return;
    }
    loader = EngineLoad(d, req, error);
  }
  ~EngineFixture() { d.Close(); }
};

EngineFixture& F() {
  static EngineFixture f;
  return f;
}

bool EnginePlanOnce() {
  const DeploymentPlan p = PlanDeployment(*F().loader, F().req);
  benchmark::DoNotOptimize(p.desired.data());
  return p.desired.size() == kEnginePairs && p.changed.empty() && p.stale.empty();
}

bool EngineStatesOnce() {
  const std::vector<ds::QGState> s = AgentHandler::DeploymentStates(*F().loader);
  benchmark::DoNotOptimize(s.data());
  return s.size() == kEnginePairs;
}

[[maybe_unused]] const bool kEngineBenchmarksRegistered = testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_EnginePlan",
    .floorName = "BM_EngineDeploymentStates",
    .compareName = "BM_EnginePlanVsDeploymentStates",
    .setupError = []() -> const std::string& { return F().error; },
    .ours = EnginePlanOnce,
    .floor = EngineStatesOnce,
    .oursFailed = "the plan found changes or lost pairs",
    .floorFailed = "DeploymentStates gave another number of pairs",
    .block = 1,
    .oursCounter = "plan_ms",
    .floorCounter = "states_ms",
    .compareMinTime = 5,
});

}  // namespace
}  // namespace tulmar::tulmar
