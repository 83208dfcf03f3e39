/*
 * Decides which agents and routers a group or organisation can use. Ownership and shared-token
 * rows are first turned into hash lookups in an agentAccessIndex, and its usableBy then gives the
 * verdict on a component's private token. The agent filters differ in what they add to that
 * verdict: state, read-only configuration or tags. Index and rows come from a Loader in a pass
 * over many groups, or straight from the database for single questions and for routers.
 */
#include "tulmar/qtx/eligibility.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "dbl/ownerships.h"
#include "dbl/shared_tokens.h"
#include "ds/enums.h"
#include "helpers/error.h"
#include "log/log.h"

namespace tulmar::tulmar {

std::function<void(const agentAccessCacheKey&)> agentAccessComputedForTesting;

namespace {

// Resource id to owner organisation; the first row of an id counts.
std::unordered_map<int64_t, int64_t> eligibilityOwners(const ds::List<ds::Ownership>& rows) {
  std::unordered_map<int64_t, int64_t> out;
  // emplace leaves an existing entry alone: rows 5 to 1 and then 5 to 2 give owner 1. Assigning
  // through operator[] would let the last row win.
  for (const ds::Ownership& o : eligibilityItems(rows)) out.emplace(o.ResourceID, o.OrgID);
  return out;
}

// Several shared tokens can stem from one private token, and their organisations are merged:
// tokens made from 9 with organisations {1, 2} and {2, 3} give 9 to {1, 2, 3}.
std::unordered_map<int64_t, std::unordered_set<int64_t>> eligibilitySharedAccess(
    const ds::List<ds::SharedToken>& tokens) {
  std::unordered_map<int64_t, std::unordered_set<int64_t>> out;
  for (const ds::SharedToken& st : eligibilityItems(tokens)) {
    std::unordered_set<int64_t>& orgs = out[st.PrivateTokenID];
    for (const ds::Org& o : eligibilityItems(st.SharedOrgs)) orgs.insert(o.ID);
  }
  return out;
}

// Gives 0 for an unknown id, and does so without inserting, so the index stays unchanged while it
// is read.
int64_t eligibilityLookup(const std::unordered_map<int64_t, int64_t>& owners, int64_t id) {
  auto it = owners.find(id);
  return it == owners.end() ? 0 : it->second;
}

bool hasTags(const ds::Agent& a) { return a.Tags && !a.Tags->empty(); }

}  // namespace

// The pointers go to the elements of the given list, so growing or replacing that list invalidates
// them.
AgentRefs RefsOf(const ds::List<ds::Agent>& agents) {
  AgentRefs out;
  for (const ds::Agent& a : eligibilityItems(agents)) out.push_back(&a);
  return out;
}

int64_t agentAccessIndex::groupOwner(int64_t groupID) const { return eligibilityLookup(qgOwnerOrg, groupID); }

// With token 9 owned by organisation 1 and shared with 2, organisation 1 passes, 2 passes while
// allowShared is set, and 3 is refused. Token 0 passes before any lookup.
bool agentAccessIndex::usableBy(int64_t privateTokenID, int64_t orgID, bool allowShared) const {
  if (privateTokenID == 0) return true;
  if (eligibilityLookup(tokenOwnerOrg, privateTokenID) == orgID) return true;
  if (!allowShared) return false;
  auto it = sharedTokenAccess.find(privateTokenID);
  return it != sharedTokenAccess.end() && it->second.count(orgID) != 0;
}

agentAccessIndex buildAgentAccessIndex(const Loader& l) {
  agentAccessIndex idx;
  idx.qgOwnerOrg = eligibilityOwners(l.GetQTXGroupOwners());
  idx.tokenOwnerOrg = eligibilityOwners(l.GetPrivateTokenOwners());
  idx.sharedTokenAccess = eligibilitySharedAccess(l.GetSharedTokens());
  for (const ds::Config& c : eligibilityItems(l.GetReadOnly()))
    if (c.Value == "true") idx.readOnlyAgents.insert(c.ID);
  return idx;
}

AgentRefs validAgentsForQGWithIndex(const agentAccessIndex& index, const ds::QTXGroup& group, const AgentRefs& agents,
                                    bool includeDown, agentAccessCache* cache) {
  // The key holds the owner, not the group: two non-root groups of organisation 2 share one
  // result. The index is not part of the key either, so a cache must not be carried over to
  // another index.
  const agentAccessCacheKey key{index.groupOwner(group.ID), includeDown, group.Root};
  if (cache != nullptr) {
    if (auto hit = cache->find(key); hit != cache->end()) return hit->second;
  }
  if (agentAccessComputedForTesting) agentAccessComputedForTesting(key);
  AgentRefs out;
  for (const ds::Agent* a : agents) {
    // Read-only is tested twice, as configuration here and as a node state below; includeDown
    // lifts neither.
    if (index.readOnlyAgents.count(a->ID) != 0) continue;
    const bool stateOK = a->State == ds::NodeState::Running || (includeDown && a->State != ds::NodeState::ReadOnly);
    if (!stateOK || !hasTags(*a)) continue;
    if (index.usableBy(a->PrivateTokenID, key.orgID, !group.Root)) out.push_back(a);
  }
  // Stores a copy, empty results included, so an owner without usable agents is not computed
  // again.
  if (cache != nullptr) cache->emplace(key, out);
  return out;
}

AgentRefs ValidAgentsForQG(const Loader& l, const ds::QTXGroup& group, const std::optional<AgentRefs>& agents,
                           bool includeDown) {
  // The index is rebuilt on each call. A pass over many groups should build it once and use
  // validAgentsForQGWithIndex.
  const agentAccessIndex index = buildAgentAccessIndex(l);
  if (agents) return validAgentsForQGWithIndex(index, group, *agents, includeDown, nullptr);
  return validAgentsForQGWithIndex(index, group, RefsOf(l.GetAgents()), includeDown, nullptr);
}

bool AgentMatchQG(const ds::QTXGroup& group, const ds::Agent& agent) {
  // A group without tag sets matches no agent, whereas an empty set inside the list matches any
  // tagged agent, since all_of holds for an empty range.
  if (!hasTags(agent) || !group.TagSets || group.TagSets->empty()) return false;
  const std::vector<ds::Tag>& carried = *agent.Tags;
  auto carries = [&carried](int64_t id) {
    return std::any_of(carried.begin(), carried.end(), [id](const ds::Tag& t) { return t.ID == id; });
  };
  // Sets are alternatives, tags within a set are all required. For sets {1, 2} and {3}, an agent
  // with tags 1 and 3 fails the first for lack of 2 and matches the second.
  for (const ds::List<ds::Tag>& set : *group.TagSets) {
    const std::vector<ds::Tag>& wanted = eligibilityItems(set);
    if (std::all_of(wanted.begin(), wanted.end(), [&](const ds::Tag& t) { return carries(t.ID); })) return true;
  }
  return false;
}

AgentRefs FilterValidAgents(int64_t orgID, const ds::List<ds::Ownership>& tokenOwners,
                            const ds::List<ds::SharedToken>& sharedTokens, bool noShared, const AgentRefs& agents) {
  agentAccessIndex index;
  index.tokenOwnerOrg = eligibilityOwners(tokenOwners);
  // With noShared the map stays empty and usableBy is also told to skip it.
  if (!noShared) index.sharedTokenAccess = eligibilitySharedAccess(sharedTokens);
  AgentRefs out;
  for (const ds::Agent* a : agents)
    if (index.usableBy(a->PrivateTokenID, orgID, !noShared)) out.push_back(a);
  return out;
}

helpers::Res<AgentRefs> ValidAgentsForOrg(const Loader& l, const AgentRefs& agents) {
  const ds::Session* session = l.GetSession();
  // Without a session the filter runs for organisation 0.
  const int64_t orgID = session != nullptr ? session->OrgID : 0;
  const AgentRefs all = agents.empty() ? RefsOf(l.GetAgents()) : agents;
  return FilterValidAgents(orgID, l.GetPrivateTokenOwners(), l.GetSharedTokens(), false, all);
}

AgentRefs getValidAgentsForQG(const AgentRefs& agents, const ds::QTXGroup& group) {
  AgentRefs out;
  for (const ds::Agent* a : agents) {
    // Locked agents count here, while validAgentsForQGWithIndex admits them just with includeDown.
    // Neither the token rule nor the read-only configuration is applied, so a caller that needs
    // them must filter for them as well.
    const bool stateOK = a->State == ds::NodeState::Running || a->State == ds::NodeState::Locked;
    if (stateOK && AgentMatchQG(group, *a)) out.push_back(a);
  }
  return out;
}

helpers::Res<bool> AgentMayCarryQG(dbl::DBL& db, int64_t tokenID, const ds::QTXGroup& group) {
  // An agent without a private token is accepted before any read, so a database failure cannot
  // affect it.
  if (tokenID == 0) return true;
  agentAccessIndex index;
  // No ownership row: owner 0, as in the pass's lookups.
  auto ownerOf = [&db](int64_t id, std::string_view type,
                       std::unordered_map<int64_t, int64_t>& into) -> helpers::Error {
    auto row = db.Ownerships.GetByResourceID(0, id, type);
    if (row.ok()) into.emplace(id, row->OrgID);
    // A missing row is not a failure: the map gets no entry and the later lookup yields 0. Other
    // errors end the check without a verdict.
    if (row.ok() || row.err().Is(dbl::ErrNoRows)) return {};
    return row.err();
  };
  if (helpers::Error err = ownerOf(group.ID, "qtxgroup", index.qgOwnerOrg)) return err;
  if (helpers::Error err = ownerOf(tokenID, "privatetoken", index.tokenOwnerOrg)) return err;
  // A root group ignores shared access, so its shared tokens are not even read.
  if (!group.Root) {
    auto shared = db.SharedTokens.GetByPrivateTokenID(tokenID);
    if (!shared.ok()) return shared.err();
    index.sharedTokenAccess = eligibilitySharedAccess(*shared);
  }
  return index.usableBy(tokenID, index.groupOwner(group.ID), !group.Root);
}

helpers::Res<RouterRefs> ValidRoutersForQG(dbl::DBL& db, const ds::List<ds::Router>& routers,
                                           const ds::QTXGroup& group) {
  auto groupOwners = db.Ownerships.GetByResourceType(0, "qtxgroup");
  if (!groupOwners.ok()) return helpers::Errorf("failed to get qg owners, {}", groupOwners.err());
  auto tokenOwners = db.Ownerships.GetByResourceType(0, "privatetoken");
  if (!tokenOwners.ok()) return helpers::Errorf("failed to get token owners, {}", tokenOwners.err());
  // The owner is resolved first, because the router filter works per organisation and knows
  // nothing of groups.
  const int64_t owner = eligibilityLookup(eligibilityOwners(*groupOwners), group.ID);
  return filterValidRoutersForOrg(db, owner, *tokenOwners, routers);
}

helpers::Res<RouterRefs> ValidRoutersForOrg(dbl::DBL& db, int64_t orgID, const ds::List<ds::Router>& routers) {
  auto tokenOwners = db.Ownerships.GetByResourceType(0, "privatetoken");
  if (!tokenOwners.ok()) return tokenOwners.err();
  return filterValidRoutersForOrg(db, orgID, *tokenOwners, routers);
}

RouterRefs filterValidRoutersForOrg(dbl::DBL& db, int64_t orgID, const ds::List<ds::Ownership>& tokenOwners,
                                    const ds::List<ds::Router>& routers) {
  agentAccessIndex index;
  auto shared = db.SharedTokens.GetByOrgID(orgID);
  // On failure the shared map stays empty, which can only shorten the result: routers without a
  // token or with an owned one still pass.
  if (!shared.ok())
    log::Error("failed to get shared tokens for org ID {}: {}", orgID, shared.err());
  else
    index.sharedTokenAccess = eligibilitySharedAccess(*shared);
  index.tokenOwnerOrg = eligibilityOwners(tokenOwners);
  RouterRefs out;
  for (const ds::Router& r : eligibilityItems(routers))
    if (index.usableBy(r.PrivateTokenID, orgID, true)) out.push_back(&r);
  return out;
}

std::string agentsToString(const AgentRefs& agents) {
  std::string out;
  const size_t shown = std::min<size_t>(agents.size(), 5);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{}({})", agents[i]->Name, agents[i]->ID);
  }
  // The tail follows the fifth name without a separator: seven agents end in "e(5)... and 2 more
  // agent(s)".
  if (agents.size() > shown) fmt::format_to(std::back_inserter(out), "... and {} more agent(s)", agents.size() - shown);
  return out;
}

}  // namespace tulmar::tulmar
