#pragma once
// The comparison at the heart of a deployment pass, over what one Loader
// read: the desired (group, agent) pairs with their SHAs and marks, set
// against the stored qg_states rows. Nothing here writes or sends; the pass
// (AgentHandler::doDeploymentUpdate) acts on the plan.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "ds/api.h"
#include "ds/groups.h"
#include "tulmar/agents/handler.h"
#include "tulmar/calls/loader.h"

namespace tulmar::tulmar {

struct DeploymentPlan {
  // Every desired pair with its SHA and mark, in the order of
  // DeploymentStates.
  std::vector<ds::QGState> desired;
  // Desired pairs without a stored row of equal SHA and mark, sorted by
  // (group, agent) so that instances writing at once lock rows in one order.
  std::vector<ds::QGState> changed;
  // Stored rows no longer desired.
  std::vector<ds::QGState> stale;
  // Stored rows of desired, unchanged pairs that are not deployed, in load
  // order: where resends are chosen from.
  std::vector<ds::QGState> candidates;
  // The rolling upgrade whose files a pair uses (marks 2 and 3).
  std::unordered_map<vsKey, const ds::RollingUpgrade*, vsKeyHash> overrides;
};

// Builds the plan from a loader holding the agents, the deployed groups
// (light form), the eligibility slots, the stored rows and the rolling
// upgrades. The plan points into the loader, which must outlive it. The
// request gives the trace id of the debug lines.
DeploymentPlan PlanDeployment(const Loader& l, const ds::Request& req);

}  // namespace tulmar::tulmar
