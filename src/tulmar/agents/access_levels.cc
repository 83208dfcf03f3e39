/*
 * Passes the agents and the session to SetAccessLevels with the handler's database, returning its
 * error unchanged.
 */
#include <vector>

#include "tulmar/components/access_levels.h"
#include "tulmar/calls/api_handler.h"

namespace tulmar::tulmar {

helpers::Error apiHandler::AddAgentAccessLevels(std::vector<ds::Agent>& agents, const ds::Session& session) const {
  return SetAccessLevels(DB(), agents, session);
}

}  // namespace tulmar::tulmar
