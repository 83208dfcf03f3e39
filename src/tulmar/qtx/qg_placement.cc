/*
 * Judges placements read-only, from what the loader holds. validateQGPlacement indexes deployed
 * groups by id and group states by agent once, then narrows the agents for each requested group,
 * first by access and then by match, and hands them to doValidateQGPlacement. That function looks
 * at shared tokens, then at the deployed groups, then at the state rows. The first refusal ends
 * the whole call, so later groups stay unchecked. The indexes hold pointers, so the loaded lists
 * must not change meanwhile.
 */
#include "tulmar/qtx/qg_placement.h"

#include <set>
#include <string>

#include "log/log.h"

namespace tulmar::tulmar {

std::function<helpers::Error(const ds::Agent&)> qgPlacementSeamForTesting;

namespace {

bool placementSharedToken(const Loader& l, int64_t privateTokenID) {
  for (const ds::SharedToken& st : eligibilityItems(l.GetSharedTokens()))
    if (st.PrivateTokenID == privateTokenID) return true;
  return false;
}

// Whether the two groups have a domain of one FQDN, compared as exact text.
bool placementSameDomain(const ds::QTXGroup& a, const ds::QTXGroup& b) {
  std::set<std::string> fqdns;
  for (const ds::Domain& d : eligibilityItems(a.Domains)) fqdns.insert(d.FQDN);
  for (const ds::Domain& d : eligibilityItems(b.Domains))
    if (fqdns.count(d.FQDN) != 0) return true;
  return false;
}

}  // namespace

helpers::Error doValidateQGPlacement(const Loader& l, const std::map<int64_t, const ds::QTXGroup*>& groupsByID,
                                     const AgentRefs& agents,
                                     const std::map<int64_t, std::vector<const ds::QGState*>>& statesByAgent,
                                     const ds::QTXGroup& group) {
  if (group.Root) {
    // Token id 0 means the agent has no private token, so it skips the lookup.
    for (const ds::Agent* a : agents)
      if (a->PrivateTokenID != 0 && placementSharedToken(l, a->PrivateTokenID))
        return helpers::Errorf("agent {} has a private token that is shared, cannot deploy as root deployment",
                               a->Name);
  }
  for (const auto& [id, deployed] : groupsByID) {
    if (!deployed->Deployed) continue;
    // The group's own id is excluded here and in the root test below, so deploying group 7 again
    // does not collide with its own entry 7.
    const bool clash = id != group.ID && placementSameDomain(*deployed, group);
    for (const ds::Agent* a : agents) {
      // The agents already match the new group; only those that the deployed group matches too can
      // conflict.
      if (!AgentMatchQG(*deployed, *a)) continue;
      if (clash)
        return helpers::Errorf("agent {} collide with another QTXGroups deployed, due to same domain used", a->Name);
      if ((deployed->Root || group.Root) && id != group.ID)
        return helpers::Errorf("agent {} used with multiple deployments while being root deployed", a->Name);
    }
  }
  const std::string trace = l.Has(LoadType::Request) && l.GetReq() != nullptr ? l.GetReq()->TraceID : std::string();
  for (const ds::Agent* a : agents) {
    auto rows = statesByAgent.find(a->ID);
    if (rows == statesByAgent.end()) continue;
    bool others = false;
    for (const ds::QGState* s : rows->second) {
      if (s->QTXGroupID == group.ID) continue;
      // Set before the lookup, so a state row whose group is not in the map still blocks a root
      // group, while a group without root only gets the log line.
      others = true;
      auto other = groupsByID.find(s->QTXGroupID);
      if (other == groupsByID.end()) {
        log::Error("{} failed to get qtxgroup", trace);
        continue;
      }
      if (other->second->Root)
        return helpers::Errorf("agent {} has a root deployment and cannot be used for deployment", a->Name);
    }
    if (group.Root && others)
      return helpers::Errorf("agent {} has deployments and cannot be used for root deployment", a->Name);
  }
  return {};
}

helpers::Error validateQGPlacement(const Loader& l, const ds::List<ds::QTXGroup>& groups, const ds::Agent* agent) {
  if (agent != nullptr && qgPlacementSeamForTesting) return qgPlacementSeamForTesting(*agent);
  // Also guards the dereference of groups in the loop below.
  if (eligibilityItems(groups).empty()) return {};
  std::map<int64_t, const ds::QTXGroup*> groupsByID;
  for (const ds::QTXGroup& g : eligibilityItems(l.GetQTXGroups())) groupsByID.emplace(g.ID, &g);
  const AgentRefs candidates = agent != nullptr ? AgentRefs{agent} : RefsOf(l.GetAgents());
  std::map<int64_t, std::vector<const ds::QGState*>> statesByAgent;
  for (const ds::QGState& s : eligibilityItems(l.GetQGStates())) statesByAgent[s.AgentID].push_back(&s);
  agentAccessIndex owners;
  // emplace keeps the first owner row of a group; later rows with the same ResourceID are ignored.
  for (const ds::Ownership& o : eligibilityItems(l.GetQTXGroupOwners())) owners.qgOwnerOrg.emplace(o.ResourceID, o.OrgID);
  for (const ds::QTXGroup& g : *groups) {
    const AgentRefs usable = FilterValidAgents(owners.groupOwner(g.ID), l.GetPrivateTokenOwners(),
                                               l.GetSharedTokens(), g.Root, candidates);
    if (helpers::Error err = doValidateQGPlacement(l, groupsByID, getValidAgentsForQG(usable, g), statesByAgent, g))
      return err;
  }
  return {};
}

}  // namespace tulmar::tulmar
