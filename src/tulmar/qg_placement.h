#pragma once
// validateQGPlacement: whether an agent, with the tags it is about to
// carry, may hold the QTX groups it would become eligible for.

#include <functional>

#include "ds/agents.h"
#include "ds/groups.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "tulmar/loader.h"

namespace tulmar::tulmar {

// No error when the groups may be placed on the agent. For now every
// placement is accepted; the rules come with the groups' placement filters.
helpers::Error validateQGPlacement(const Loader& l, const ds::List<ds::QTXGroup>& groups, const ds::Agent& agent);

// Tests only: when set, its verdict replaces the acceptance. Set it before
// the threads that check start their work.
extern std::function<helpers::Error(const ds::Agent&)> qgPlacementSeamForTesting;

}  // namespace tulmar::tulmar
