#pragma once
// qtx/: QTX groups and what they are made of: the groups, tags, domains,
// files and git repositories with their API, the git-managed sources, and
// where a group may be placed (eligibility, placement rules). It uses the
// frame (tulmar/*.h, calls/) and routers/, and the packages of src/ (dbl, ds,
// git, file ...).
//
// Which agents a QTX group may run on and which routers may serve it, over
// records already read (mostly through a Loader). Nothing here keeps state
// or locks; every list keeps the order of its input.
//
// The filters hand back pointers into the lists they were given, so those
// lists must outlive the results (and any result cache filled from them).
//
// Token rule: a component (agent or router) is usable by organisation O
// when it has no private token, when O owns its private token, or, where
// shared access is allowed (never for a root group), when a shared token
// made from its private token is attached to O. An id without an ownership
// row has owner 0, which then compares like any other organisation.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dbl/dbl.h"
#include "ds/agents.h"
#include "ds/groups.h"
#include "ds/router.h"
#include "ds/tenancy.h"
#include "ds/types.h"
#include "helpers/res.h"
#include "tulmar/calls/loader.h"

namespace tulmar::tulmar {

using AgentRefs = std::vector<const ds::Agent*>;
using RouterRefs = std::vector<const ds::Router*>;

// The elements of a list that may be null.
template <class T>
const std::vector<T>& eligibilityItems(const ds::List<T>& l) {
  static const std::vector<T> none;
  return l ? *l : none;
}

// The agents of `agents` in their order; none for a null list.
AgentRefs RefsOf(const ds::List<ds::Agent>& agents);

// The lookups of one pass, built once and then only read.
struct agentAccessIndex {
  std::unordered_map<int64_t, int64_t> qgOwnerOrg;                             // group id -> owner org
  std::unordered_map<int64_t, int64_t> tokenOwnerOrg;                          // private token -> owner org
  std::unordered_map<int64_t, std::unordered_set<int64_t>> sharedTokenAccess;  // private token -> orgs
  std::unordered_set<int64_t> readOnlyAgents;  // agents configured read-only with exactly "true"

  int64_t groupOwner(int64_t groupID) const;
  // The token rule for `orgID` over a component's private token.
  bool usableBy(int64_t privateTokenID, int64_t orgID, bool allowShared) const;
};

// What a cached eligibility result depends on; the agent list is the
// pass's one list and not part of it.
struct agentAccessCacheKey {
  int64_t orgID = 0;
  bool includeDown = false;
  bool isRoot = false;
  friend auto operator<=>(const agentAccessCacheKey&, const agentAccessCacheKey&) = default;
};

// Owned by the caller for one pass over one agent list; not shared between
// threads.
using agentAccessCache = std::map<agentAccessCacheKey, AgentRefs>;

// Tests only: called once per eligibility result computed (not for a cache
// hit). Set it before the threads that evaluate start.
extern std::function<void(const agentAccessCacheKey&)> agentAccessComputedForTesting;

// The four lookups from the loader's group owners, token owners, shared
// tokens and read-only configuration rows.
agentAccessIndex buildAgentAccessIndex(const Loader& l);

// The agents of `agents` that are not read-only, are Running (with
// includeDown: in any state but ReadOnly), carry a tag, and pass the token
// rule for the group's owner (shared access only for a non-root group). A
// cache hit for (owner, includeDown, root) is returned as stored; a
// computed result is stored. Tag sets are not looked at.
AgentRefs validAgentsForQGWithIndex(const agentAccessIndex& index, const ds::QTXGroup& group, const AgentRefs& agents,
                                    bool includeDown, agentAccessCache* cache);

// validAgentsForQGWithIndex over an index of the loader, without a cache;
// an absent list means the loader's agents (an empty one means none).
AgentRefs ValidAgentsForQG(const Loader& l, const ds::QTXGroup& group, const std::optional<AgentRefs>& agents,
                           bool includeDown);

// True when the agent has a tag and carries, by id, every tag of at least
// one of the group's tag sets (an empty set asks for no particular tag).
bool AgentMatchQG(const ds::QTXGroup& group, const ds::Agent& agent);

// The agents visible to the loader's session's organisation by the token
// rule with shared access; an empty list means the loader's agents. The
// error is always empty.
helpers::Res<AgentRefs> ValidAgentsForOrg(const Loader& l, const AgentRefs& agents);

// The token rule alone for `orgID` (shared access off with `noShared`);
// neither read-only, tags nor state are checked.
AgentRefs FilterValidAgents(int64_t orgID, const ds::List<ds::Ownership>& tokenOwners,
                            const ds::List<ds::SharedToken>& sharedTokens, bool noShared, const AgentRefs& agents);

// The agents in state Running or Locked that match the group's tag sets.
AgentRefs getValidAgentsForQG(const AgentRefs& agents, const ds::QTXGroup& group);

// The token rule for one agent and one group, read from `db`: whether an
// agent on private token `tokenID` may carry `group` (its owner the first
// "qtxgroup" ownership row, 0 without one; shared access only for a
// non-root group). A failed read's error, with no verdict.
helpers::Res<bool> AgentMayCarryQG(dbl::DBL& db, int64_t tokenID, const ds::QTXGroup& group);

// The routers usable by the group's owner (its first "qtxgroup" ownership
// row; 0 without one), the ownerships read from `db`. An ownership read
// failure: "failed to get qg owners, ..." or "failed to get token owners,
// ..." and no routers.
helpers::Res<RouterRefs> ValidRoutersForQG(dbl::DBL& db, const ds::List<ds::Router>& routers,
                                           const ds::QTXGroup& group);
// The routers usable by `orgID`; the ownership read's error unchanged.
helpers::Res<RouterRefs> ValidRoutersForOrg(dbl::DBL& db, int64_t orgID, const ds::List<ds::Router>& routers);
// Each router once, in order, when it has no private token, `orgID` owns
// it, or a shared token attached to `orgID` (read from `db`) is made from
// it. A failing shared-token read is logged and the routers are filtered
// without shared tokens.
RouterRefs filterValidRoutersForOrg(dbl::DBL& db, int64_t orgID, const ds::List<ds::Ownership>& tokenOwners,
                                    const ds::List<ds::Router>& routers);

// "name(id)" of the first five agents joined by ", ", then "... and N more
// agent(s)" when there are more; "" for none.
std::string agentsToString(const AgentRefs& agents);

}  // namespace tulmar::tulmar
