#pragma once
// validateQGPlacement: whether QTX groups may be placed on their agents
// beside the deployed groups the loader holds: no shared private token
// under a root group, no two deployed groups with one FQDN on an agent, a
// root group alone on its agents, no group beside another's root state.
// Refusals are plain errors naming the agent; nothing is kept or locked.

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "ds/agents.h"
#include "ds/groups.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "tulmar/qtx/eligibility.h"
#include "tulmar/calls/loader.h"

namespace tulmar::tulmar {

// The check of every group of `groups` in order, against `agent` alone or,
// when it is null, against all loaded agents; the first refusal. The loader
// needs the deployed groups, agents (without `agent`), group and token
// owners, shared tokens and group states. An empty list passes.
helpers::Error validateQGPlacement(const Loader& l, const ds::List<ds::QTXGroup>& groups,
                                   const ds::Agent* agent = nullptr);

// The check of `group` over its candidate agents. The deployed groups are
// visited in ascending id order, so the agent a refusal names does not
// depend on the order of the loaded lists.
helpers::Error doValidateQGPlacement(const Loader& l, const std::map<int64_t, const ds::QTXGroup*>& groupsByID,
                                     const AgentRefs& agents,
                                     const std::map<int64_t, std::vector<const ds::QGState*>>& statesByAgent,
                                     const ds::QTXGroup& group);

// Tests only: when set, its verdict for the given agent replaces the
// check. Set it before the threads that check start their work.
extern std::function<helpers::Error(const ds::Agent&)> qgPlacementSeamForTesting;

}  // namespace tulmar::tulmar
