#pragma once
// invalidation/: cache invalidations: the API, the runs fanned out to the
// agents, their retry and the gateways' basic invalidation data. It uses the
// frame (tulmar/*.h, calls/, runtime/) and the packages of src/ (dbl, ds,
// qnats ...).
//
// What the invalidations API (invalidation/invalidations.cc) shares with its tests:
// the choice of a run's agents.

#include <vector>

#include "dbl/dbl.h"
#include "ds/groups.h"
#include "ds/invalidations.h"
#include "helpers/res.h"

namespace tulmar::tulmar {

// The agents of a run of `inv` on `group` (an empty group, not root, when it
// names none): per tag set in order, the agents that carry every tag of the
// set, with the set's position as sequence number (an agent found by two
// sets is listed twice); without tag sets all agents, at 0. The first
// failed read ends it, with the entries collected so far beside its error.
helpers::Res<std::vector<ds::AgentInvalidation>> getAgentInvalidations(dbl::DBL& db, const ds::QTXGroup& group,
                                                                       const ds::Invalidation& inv);

}  // namespace tulmar::tulmar
