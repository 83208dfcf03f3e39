#pragma once
// What the invalidations API (api/invalidations.cc) shares with its tests:
// the choice of a run's agents and the start of the run itself.

#include <vector>

#include "dbl/dbl.h"
#include "ds/groups.h"
#include "ds/invalidations.h"
#include "helpers/res.h"

namespace tulmar::tulmar {

class Tulmar;

// The agents of a run of `inv` on `group` (an empty group, not root, when it
// names none): per tag set in order, the agents that carry every tag of the
// set, with the set's position as sequence number (an agent found by two
// sets is listed twice); without tag sets all agents, at 0. The first
// failed read ends it, with the entries collected so far beside its error.
helpers::Res<std::vector<ds::AgentInvalidation>> getAgentInvalidations(dbl::DBL& db, const ds::QTXGroup& group,
                                                                       const ds::Invalidation& inv);

namespace api {

// Runs `inv` with `agents` to its end; the handlers call it on a thread of
// its own after their reply.
void RunInvalidation(Tulmar& server, ds::Invalidation inv, std::vector<ds::AgentInvalidation> agents);

}  // namespace api
}  // namespace tulmar::tulmar
