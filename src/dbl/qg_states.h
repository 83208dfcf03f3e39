#pragma once
// qgStates: the deployment state of each QTX group on each agent (table
// qg_states). Database errors come back unchanged.

#include <cstdint>
#include <string_view>

#include "dbl/base.h"
#include "helpers/error.h"

namespace tulmar::dbl {

class qgStates : public base {
 public:
  // Sets error and deployed on every group state of the agent: deployed
  // stamps deployed_at and clears last_failed, not deployed the reverse.
  helpers::Error UpdateAgentState(bool deployed, int64_t agentID, std::string_view errorText) const;
};

}  // namespace tulmar::dbl
