// The deployment engine's pass: the desired (group, agent) pairs against
// the stored qg_states rows, the orders that follow, each agent's expected
// SHA and the routing signal.

#include "tulmar/deploy/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/fingerprint.h"
#include "dbl/qg_states.h"
#include "dbl/qtx_groups.h"
#include "ds/fingerprints.h"
#include "log/log.h"
#include "tulmar/agents/handler.h"
#include "tulmar/qtx/eligibility.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;

namespace {

// Compares what should be deployed with what is stored and sends the orders that close the gap.
// DeploymentStates yields pairs group by group, and PlanDeployment relies on that order to hash
// each group's files once before splitting pairs and rows into changed, stale and resend
// candidates. doDeploymentUpdate leaves all this out while the remembered fingerprint and report
// counter still match; otherwise it loads, plans, writes the changed rows before sending their
// orders, and deletes stale rows before undeploying. configSHA, configReports and desiredPairs
// carry the gate from one pass to the next.
ds::QGRollingUpgradeStatus engineMarkOf(ds::RollingUpgradeStatus s) {
  switch (s) {
    case ds::RollingUpgradeStatus::Pending:
      return ds::QGRollingUpgradeStatus::Pending;
    case ds::RollingUpgradeStatus::Running:
      return ds::QGRollingUpgradeStatus::Ongoing;
    case ds::RollingUpgradeStatus::Success:
      return ds::QGRollingUpgradeStatus::Applied;
    default:
      return ds::QGRollingUpgradeStatus::None;
  }
}

// The agent comes first in the key, while the plan's changed list is sorted by group first.
vsKey engineKey(const ds::QGState& s) { return {s.AgentID, s.QTXGroupID}; }

// A group that fails this test yields no desired pairs, so its stored rows stay unclaimed in
// PlanDeployment and end up in the stale list, which undeploys them.
bool engineDesiredGroup(const ds::QTXGroup& g) { return g.Deployed && g.MainQTX.FileID != 0; }

// The content SHA of a group with the given files: the same for every agent.
std::string enginePairSHA(const ds::QTXGroup& g, const ds::FileVersion& main, const ds::List<ds::FileVersion>& includes) {
  std::vector<ds::QTXDeploy> one(1);
  ds::QTXDeploy& d = one[0];
  d.QTXGroupID = g.ID;
  d.QTXGroupName = g.Name;
  d.MainQTX = main;
  d.Includes = includes;
  d.Domains = g.Domains;
  auto sha = ds::QTXDeploysSHA(one);
  // A failed hash is not reported: the pair then carries an empty SHA.
  return sha.ok() ? *sha : std::string();
}

// The stored rows by pair: open addressing over one array, the keys kept in
// the slots, so that a pass over 100,000 pairs allocates once. Each slot also
// holds the row's SHA as a number (equal numbers, equal texts) and its mark,
// so a comparison touches the slot alone, not the row and its text.
class engineRowIndex {
 public:
  // Marks a free slot; probing stops at the first one.
  static constexpr size_t kNone = SIZE_MAX;
  // Real numbers count up from 0, so this value equals no stored row's number and a pair whose SHA
  // no row has compares as changed.
  static constexpr uint32_t kNoSHA = UINT32_MAX;

  struct slot {
    vsKey key;
    size_t row = kNone;
    uint32_t sha = kNoSHA;
    ds::QGRollingUpgradeStatus mark{};
  };

  explicit engineRowIndex(const std::vector<ds::QGState>& rows) {
    // The smallest power of two, from 16 up, that is at least twice the row count: 10 rows give 32
    // slots, 100,000 give 262,144. At most half the slots fill, so a probe for a missing key is
    // sure to meet a free one and end.
    size_t n = 16;
    while (n < rows.size() * 2) n <<= 1;
    // With a power-of-two size, `& mask_` wraps a probe past the last slot back to slot 0.
    mask_ = n - 1;
    slots_.resize(n);
    for (size_t i = 0; i < rows.size(); ++i) {
      const vsKey k = engineKey(rows[i]);
      size_t h = slotOf(k);
      // A pair has one row (the table's key); a second one is ignored.
      while (slots_[h].row != kNone && !(slots_[h].key == k)) h = (h + 1) & mask_;
      if (slots_[h].row != kNone) continue;
      // The size is read before the insertion, so the first distinct text gets 0 and the next 1; a
      // text seen before keeps its number.
      const uint32_t sha = shas_.emplace(rows[i].SHA, static_cast<uint32_t>(shas_.size())).first->second;
      slots_[h] = {k, i, sha, rows[i].RollingUpgrade};
    }
  }
  // The slot of `k`'s row, or null.
  const slot* Find(const vsKey& k) const {
    // Walks the same path as the constructor's insertion. Stopping at a free slot is right because
    // rows are not removed from the index.
    for (size_t h = slotOf(k);; h = (h + 1) & mask_) {
      const slot& s = slots_[h];
      if (s.row == kNone) return nullptr;
      if (s.key == k) return &s;
    }
  }
  // The number of a SHA text among the rows', or kNoSHA when no row has it.
  uint32_t SHA(const std::string& text) const {
    auto it = shas_.find(text);
    return it == shas_.end() ? kNoSHA : it->second;
  }

 private:
  size_t slotOf(const vsKey& k) const {
    uint64_t h = static_cast<uint64_t>(k.AgentID) * 0x9E3779B97F4A7C15ULL ^
                 static_cast<uint64_t>(k.QTXGroupID) * 0xC2B2AE3D27D4EB4FULL;
    // The mask keeps just the low bits, so the high bits of the products are folded down to take
    // part in the choice of slot.
    h ^= h >> 29;
    return static_cast<size_t>(h) & mask_;
  }
  std::vector<slot> slots_;
  size_t mask_ = 0;
  // Views into the rows given, which outlive the index.
  std::unordered_map<std::string_view, uint32_t> shas_;
};

}  // namespace

// Pairs come out with only the two ids set; PlanDeployment adds the SHA and the mark. All pairs of
// one group are adjacent, which PlanDeployment's per-group caching needs.
std::vector<ds::QGState> AgentHandler::DeploymentStates(const Loader& l) {
  const agentAccessIndex index = buildAgentAccessIndex(l);
  agentAccessCache cache;
  const AgentRefs all = RefsOf(l.GetAgents());
  // Each agent's tag ids, sorted, by its place in the loader's list (the
  // eligible agents point into it).
  const std::vector<ds::Agent>& loaded = eligibilityItems(l.GetAgents());
  std::vector<std::vector<int64_t>> tagIDs(loaded.size());
  for (size_t i = 0; i < loaded.size(); ++i) {
    for (const ds::Tag& t : eligibilityItems(loaded[i].Tags)) tagIDs[i].push_back(t.ID);
    // binary_search below needs the ids sorted.
    std::sort(tagIDs[i].begin(), tagIDs[i].end());
  }
  std::vector<ds::QGState> out;
  for (const ds::QTXGroup& g : eligibilityItems(l.GetQTXGroups())) {
    // A group without tag sets is desired on no agent.
    if (!engineDesiredGroup(g) || !g.TagSets || g.TagSets->empty()) continue;
    for (const ds::Agent* a : validAgentsForQGWithIndex(index, g, all, true, &cache)) {
      // The subtraction gives the agent's place in `loaded`, which holds only if the eligible
      // agents are pointers into that very vector and not copies.
      const std::vector<int64_t>& ids = tagIDs[static_cast<size_t>(a - loaded.data())];
      // One matching set is enough, but every tag of that set must be on the agent. For sets {1,2}
      // and {3}, an agent with tags 1 and 3 matches through the second; one with tag 1 alone does
      // not. An empty set matches any eligible agent.
      const bool match = std::any_of(g.TagSets->begin(), g.TagSets->end(), [&](const ds::List<ds::Tag>& set) {
        const std::vector<ds::Tag>& wanted = eligibilityItems(set);
        return std::all_of(wanted.begin(), wanted.end(),
                           [&](const ds::Tag& t) { return std::binary_search(ids.begin(), ids.end(), t.ID); });
      });
      if (!match) continue;
      ds::QGState& s = out.emplace_back();
      s.QTXGroupID = g.ID;
      s.AgentID = a->ID;
    }
  }
  return out;
}

// Sets mark and SHA on each desired pair, looks up its stored row, then sorts the rows by whether
// a pair claimed them. A row that is claimed, unchanged and already deployed lands in none of the
// action lists.
DeploymentPlan PlanDeployment(const Loader& l, const ds::Request& req) {
  DeploymentPlan p;
  std::unordered_map<int64_t, const ds::QTXGroup*> groups;
  for (const ds::QTXGroup& g : eligibilityItems(l.GetQTXGroups()))
    if (engineDesiredGroup(g)) groups.emplace(g.ID, &g);
  std::unordered_map<int64_t, const ds::RollingUpgrade*> rolling;
  std::unordered_map<vsKey, ds::QGRollingUpgradeStatus, vsKeyHash> marks;
  for (const ds::RollingUpgrade& r : eligibilityItems(l.GetRollingUpgrades())) {
    // Should a group have several upgrades, the last one loaded wins.
    rolling[r.QTXGroupID] = &r;
    for (const ds::RollingUpgradeAgent& a : eligibilityItems(r.Agents)) {
      const ds::QGRollingUpgradeStatus m = engineMarkOf(a.Status);
      // Statuses that map to None are left out, so such a pair keeps its default mark.
      if (m != ds::QGRollingUpgradeStatus::None) marks[{a.AgentID, r.QTXGroupID}] = m;
    }
  }
  const std::vector<ds::QGState>& rows = eligibilityItems(l.GetQGStates());
  const engineRowIndex stored(rows);
  // Per stored row: claimed by a desired pair, and changed by it.
  std::vector<uint8_t> claimed(rows.size()), changed(rows.size());

  p.desired = AgentHandler::DeploymentStates(l);
  // Pairs come group by group: the group's lookups and its SHAs (one per
  // file choice, not one per pair) are made when the group changes.
  int64_t current = 0;
  const ds::QTXGroup* group = nullptr;
  const ds::RollingUpgrade* upgrade = nullptr;
  std::string ownSHA, rollingSHA;
  uint32_t ownID = engineRowIndex::kNoSHA, rollingID = engineRowIndex::kNoSHA;
  for (ds::QGState& d : p.desired) {
    const vsKey key = engineKey(d);
    if (group == nullptr || d.QTXGroupID != current) {
      current = d.QTXGroupID;
      // at() finds the group because DeploymentStates applied the same engineDesiredGroup test to
      // the same loader.
      group = groups.at(current);
      auto ru = rolling.find(current);
      upgrade = ru == rolling.end() ? nullptr : ru->second;
      ownSHA = enginePairSHA(*group, group->MainQTX, group->Includes);
      ownID = stored.SHA(ownSHA);
      // Clearing it forces the next pair that uses rolling files to hash them for this group,
      // which also renews rollingID.
      rollingSHA.clear();
    }
    if (!marks.empty()) {
      auto mark = marks.find(key);
      if (mark != marks.end()) d.RollingUpgrade = mark->second;
    }
    // A Pending pair stays on the group's own files, yet its mark still counts in the comparison:
    // a row with the same SHA and no mark is reported as changed.
    const bool useRolling = upgrade != nullptr && (d.RollingUpgrade == ds::QGRollingUpgradeStatus::Ongoing ||
                                                   d.RollingUpgrade == ds::QGRollingUpgradeStatus::Applied);
    if (useRolling) {
      log::Debug("{} agent {} using rolling upgrade files for QG {}", req.TraceID, d.AgentID, d.QTXGroupID);
      p.overrides.emplace(key, upgrade);
      if (rollingSHA.empty()) {
        rollingSHA = enginePairSHA(*group, upgrade->MainQTX, upgrade->Includes);
        rollingID = stored.SHA(rollingSHA);
      }
      d.SHA = rollingSHA;
    } else {
      d.SHA = ownSHA;
    }
    if (const engineRowIndex::slot* row = stored.Find(key)) {
      // Claimed even if it differs, so that a row about to be updated is not also deleted as
      // stale.
      claimed[row->row] = 1;
      // Both SHA and mark must agree. The numbers stand in for the texts, so no strings are
      // compared here.
      if (row->sha == (useRolling ? rollingID : ownID) && row->mark == d.RollingUpgrade) continue;
      // Keeps the row out of the resend candidates, since a changed pair gets a fresh deploy order
      // anyway.
      changed[row->row] = 1;
    }
    p.changed.push_back(d);
  }
  std::sort(p.changed.begin(), p.changed.end(), [](const ds::QGState& a, const ds::QGState& b) {
    return std::tie(a.QTXGroupID, a.AgentID) < std::tie(b.QTXGroupID, b.AgentID);
  });
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!claimed[i]) {
      p.stale.push_back(rows[i]);
    } else if (!rows[i].Deployed && !changed[i]) {
      p.candidates.push_back(rows[i]);
    }
  }
  return p;
}

// Returns true when pairs were changed or removed or an agent's expected SHA differed. A failed
// load, full read or upsert ends the pass with false before any deploy or undeploy order of the
// plan is sent.
bool AgentHandler::doDeploymentUpdate(const ds::Request& req) {
  if (onPass) onPass(req);
  if (tulmar == nullptr) return false;
  const std::string& trace = req.TraceID;
  dbl::DBL& db = *tulmar->dbl;
  log::Debug("{} deployment change triggered by {}", trace, ds::String(req.Trigger));

  // Reports change qg_states, which the fingerprint leaves out; their
  // counter is read with it, so a report of any instance reopens the gate.
  auto gate = db.DeploymentGate();
  // An empty configSHA means nothing is remembered, and a failed gate read cannot prove that
  // nothing changed; both lead to the full pass.
  if (gate.ok() && !configSHA.empty() && gate->Fingerprint == configSHA && gate->Reports == configReports) {
    auto errors = db.QGStates.HasErrors();
    auto pending = db.QGStates.HasPendingDeploys();
    // A failed query counts as work waiting, so an unreadable state leads to a retry pass rather
    // than to a skip.
    if (!errors.ok() || !pending.ok() || *errors || *pending) {
      log::Debug("{} deployment fingerprint unchanged, processing retries only", trace);
      return doRetryOnly(req);
    }
    log::Debug("{} deployment fingerprint unchanged, no pending retries, skipping", trace);
    return false;
  }

  auto loaded = NewLoader(db, {Agents(), PrivateTokenOwners(), QTXGroupOwners(), SharedTokens(), QTXGroupsLight(true),
                               QGStates(), RollingUpgrades(), Request(&req), ReadOnly()});
  if (!loaded.ok()) {
    log::Error("{} failed to load data: {}", trace, loaded.err());
    return false;
  }
  const Loader& l = **loaded;
  DeploymentPlan plan = PlanDeployment(l, req);
  AgentsByID loadedAgents;
  for (const ds::Agent& a : eligibilityItems(l.GetAgents())) loadedAgents.emplace(a.ID, a);
  Resends resends = selectResends(req, plan.candidates, loadedAgents);

  // Group ids without repeats from the three lists that need complete files. Stale rows are left
  // out, since an undeploy order needs the id alone.
  std::vector<int64_t> ids;
  std::unordered_set<int64_t> seen;
  for (const auto* list : {&plan.changed, &resends.retries, &resends.lost})
    for (const ds::QGState& s : *list)
      if (seen.insert(s.QTXGroupID).second) ids.push_back(s.QTXGroupID);
  GroupsByID full;
  if (!ids.empty()) {
    auto read = db.QTXGroups.GetByIDsWithSourceCertificate(0, ids);
    if (!read.ok()) {
      log::Error("{} failed to load full QTXGroup data for deployment: {}", trace, read.err());
      return false;
    }
    if (read->has_value())
      for (ds::QTXGroup& g : **read) full.emplace(g.ID, std::move(g));
  }

  if (!plan.changed.empty()) {
    // Rows are stored before the orders go out, and a failure here sends none. Error is among the
    // names although the plan does not set it, so old error text gives way to the pair's default.
    if (Error err = db.QGStates.UpsertMultiple(plan.changed, {"Error", "QTXGroupID", "AgentID", "SHA", "RollingUpgrade"})) {
      log::Error("{} failed to upsert QTXGroup states, {}", trace, err);
      return false;
    }
    const ds::Agent none;
    for (const ds::QGState& pair : plan.changed) {
      auto agent = loadedAgents.find(pair.AgentID);
      auto group = full.find(pair.QTXGroupID);
      // A group can disappear between the light load and the full read. Its pair is skipped and
      // the others still go out.
      if (group == full.end()) {
        log::Error("{} QTXGroup {} not found in full QG data, skipping deploy", trace, pair.QTXGroupID);
        continue;
      }
      const ds::Agent& target = agent == loadedAgents.end() ? none : agent->second;
      auto over = plan.overrides.find(engineKey(pair));
      log::Debug("{} deploy QG: {} on Agent: {}", trace, pair.QTXGroupID, pair.AgentID);
      if (over == plan.overrides.end()) {
        Deploy(target, group->second, pair.SHA, req);
        continue;
      }
      // Changed on a copy, because other agents of the same group may still need its own files
      // from `full`.
      ds::QTXGroup rolled = group->second;
      rolled.MainQTX = over->second->MainQTX;
      rolled.Includes = over->second->Includes;
      log::Debug("{} qg {} on agent {} using rolling upgrade files", trace, pair.QTXGroupID, pair.AgentID);
      Deploy(target, rolled, pair.SHA, req);
    }
  }

  for (const ds::QGState& row : plan.stale) {
    // Deleted before the order is sent: if the delete fails, the row remains and a later full pass
    // finds it stale again.
    if (Error err = db.QGStates.Delete(row)) {
      log::Warning("{} failed to delete qtx agent state from db: {}", trace, err);
      continue;
    }
    auto agent = loadedAgents.find(row.AgentID);
    // The agent was not loaded, so removing the row is all that is left to do.
    if (agent == loadedAgents.end()) continue;
    log::Debug("{} undeploy QG: {} on Agent: {}", trace, row.QTXGroupID, row.AgentID);
    ds::QTXGroup only;
    only.ID = row.QTXGroupID;
    Undeploy(agent->second, only, req);
  }

  resendLostDeploys(req, resends.lost, loadedAgents, full);
  resendRetries(req, resends.retries, loadedAgents, full);

  const bool moved = !plan.changed.empty() || !plan.stale.empty();
  const bool resent = !resends.retries.empty() || !resends.lost.empty();
  // Remembered only after a pass with nothing to do. The values were read before the load, so a
  // change made during the pass gives a different fingerprint next time and is not missed.
  if (gate.ok() && !moved && !resent) {
    configSHA = gate->Fingerprint;
    configReports = gate->Reports;
    desiredPairs.clear();
    desiredPairs.reserve(plan.desired.size());
    for (const ds::QGState& d : plan.desired) desiredPairs.push_back(engineKey(d));
    std::sort(desiredPairs.begin(), desiredPairs.end());
  } else {
    forgetGate();
  }

  // Done before the routing signal, so the sessions' expected SHAs are handed over by then.
  const bool shaChanged = writeExpectedSHAs(l, plan.desired);
  if (tulmar->rh) {
    // Moved pairs take precedence over resends. A changed SHA alone signals nothing here, though
    // it makes the pass return true.
    if (moved) {
      tulmar->rh->RoutingChanged();
    } else if (resent) {
      tulmar->rh->deployAll(0);
    }
  }
  return moved || shaChanged;
}

void AgentHandler::forgetGate() {
  // An empty configSHA is what closes the shortcut in doDeploymentUpdate and makes the next pass a
  // full one.
  configSHA.clear();
  configReports.clear();
  desiredPairs = {};
}

// Gathers the desired pairs by agent, hashes each agent's list and stores the result where it
// differs. Every loaded agent's SHA goes to the sessions, whether it changed or not.
bool AgentHandler::writeExpectedSHAs(const Loader& l, const std::vector<ds::QGState>& desired) {
  std::unordered_map<int64_t, std::vector<ds::QTXDeploy>> lists;
  for (const ds::QGState& d : desired) {
    ds::QTXDeploy& e = lists[d.AgentID].emplace_back();
    e.QTXGroupID = d.QTXGroupID;
    e.SHA = d.SHA;
    e.UID = tulmar->UID;
  }
  bool changed = false;
  std::vector<std::pair<std::string, std::string>> sessions;  // session key, expected SHA
  for (const ds::Agent& a : eligibilityItems(l.GetAgents())) {
    // Stays empty for an agent without desired pairs, so a SHA left from earlier deploys is
    // overwritten.
    std::string sha;
    auto list = lists.find(a.ID);
    if (list != lists.end()) {
      auto simple = ds::QTXDeploysSHASimple(list->second);
      if (simple.ok()) sha = std::move(*simple);
    }
    if (sha != a.SHA) {
      // Set before the write, so a failed update still counts as a change and the session still
      // receives the new value.
      changed = true;
      ds::Agent row = a;
      row.SHA = sha;
      auto written = tulmar->dbl->Agents.Update(row, {"SHA"});
      if (!written.ok()) {
        const ds::List<ds::QTXDeploy> deploys = list != lists.end() ? list->second : std::vector<ds::QTXDeploy>{};
        log::Error("{} update SHA for agent failed: {}", LogObj(deploys), written.err());
      }
    }
    // The session key joins token id and name: token 7 and name edge give "7-edge".
    sessions.emplace_back(fmt::format("{}-{}", a.PrivateTokenID, a.Name), std::move(sha));
  }
  setSessionSHAs(std::move(sessions));
  return changed;
}

}  // namespace tulmar::tulmar
