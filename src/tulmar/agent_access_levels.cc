/*
 * Sets each agent's access level as the calling session sees it. Agents without a private token
 * are System; the others are Private when the session may claim the token's ownership, else
 * Shared. A failed ownership read returns before an agent is touched.
 */
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "dbl/ownerships.h"
#include "tulmar/api_handler.h"

namespace tulmar::tulmar {

helpers::Error apiHandler::AddAgentAccessLevels(std::vector<ds::Agent>& agents, const ds::Session& session) const {
  if (agents.empty()) return {};
  auto owners = DB().Ownerships.GetByResourceType(0, "privatetoken");
  if (!owners.ok()) return owners.err();
  // An admin session matches every ownership read, whatever its organisation.
  const bool admin = ds::IsSystemAdminAsItself(session);
  // The private tokens that make their agents private for this caller.
  std::unordered_set<int64_t> privateTokens;
  for (const ds::Ownership& o : owners->value_or(std::vector<ds::Ownership>{}))
    if (admin || o.Org.ID == session.OrgID) privateTokens.insert(o.ResourceID);
  for (ds::Agent& a : agents) {
    if (a.PrivateTokenID == 0)
      a.AccessLevel = ds::TokenType::System;
    else
      a.AccessLevel = privateTokens.contains(a.PrivateTokenID) ? ds::TokenType::Private : ds::TokenType::Shared;
  }
  return {};
}

}  // namespace tulmar::tulmar
