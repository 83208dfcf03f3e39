/*
 * Agent and router calls go to one template, HeartbeatMap, which turns name and token into a text
 * key, takes its lock and works on the entries. The stored state is the one last recorded; whether
 * it still counts is worked out on reading, by stateOrDown, so no timer has to mark silent nodes
 * as down. Write and SetState therefore return the recorded state, however old, while State and
 * the two Heartbeat methods return the aged one. Component and event lists are handled directly,
 * each under a lock of its own.
 */
#include "dbm/memdb.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <mutex>
#include <unordered_set>

#include "log/log.h"

namespace tulmar::dbm {

using ds::NodeState;
using helpers::Duration;
using helpers::Time;

// Read on every state lookup: it must never hide a lock.
static_assert(std::atomic<Duration>::is_always_lock_free);
std::atomic<Duration> HeartbeatTimeout{Duration{10 * Duration::kSecond}};

MemoryDB MemDB;

void SetHBTimeout(Duration timeout) { HeartbeatTimeout.store(timeout); }

// The id comes first so that names containing dashes stay unambiguous: id 1 with name "2-a" gives
// "1-2-a", while id 12 with name "a" gives "12-a".
std::string HeartbeatKey(std::string_view name, int64_t privateTokenID) {
  return fmt::format("{}-{}", privateTokenID, name);
}

NodeState stateOrDown(const std::optional<Time>& last, NodeState state) {
  if (!last || state == NodeState{}) return NodeState::Down;
  // With a timeout of 10 s and the clock at 12:00:30 the cutoff is 12:00:20: a heartbeat from
  // 12:00:20 keeps its state, one from 12:00:19 reads as Down. The timeout is loaded on each call,
  // so a new value applies to entries already stored.
  const Time cutoff = helpers::Now().Add(-HeartbeatTimeout.load().ns);
  if (*last < cutoff) return NodeState::Down;
  return state;
}

namespace detail {

namespace {

NodeState OrDown(NodeState s) { return s == NodeState{} ? NodeState::Down : s; }

}  // namespace

// What the log calls an entry of each map.
template <class HB>
constexpr std::string_view kKind = std::is_same_v<HB, AgentHB> ? "agent" : "router";

// The returned state is the one recorded before, not aged by the timeout: an entry silent for an
// hour still reports the state it was written with.
template <class HB>
NodeState HeartbeatMap<HB>::Write(HB hb) {
  if (hb.Name.empty()) {
    log::Error("dbm: dropping {} heartbeat without a name (private token {}, state {})", kKind<HB>,
               hb.PrivateTokenID, ds::NodeStateText(hb.State));
    return NodeState::Down;
  }
  std::string key = HeartbeatKey(hb.Name, hb.PrivateTokenID);
  std::unique_lock lk(mu_);
  // try_emplace leaves `hb` untouched when the key is there already.
  auto [it, inserted] = entries_.try_emplace(std::move(key), std::move(hb));
  // A new key has already been stored by try_emplace, so only the answer is left to give.
  if (inserted) return NodeState::Down;
  // The old state has to be copied out before the assignment overwrites it.
  const NodeState prev = it->second.State;
  it->second = std::move(hb);
  return OrDown(prev);
}

template <class HB>
void HeartbeatMap<HB>::Seed(HB hb) {
  if (hb.Name.empty()) {
    log::Error("dbm: dropping {} state seed without a name (private token {})", kKind<HB>, hb.PrivateTokenID);
    return;
  }
  std::string key = HeartbeatKey(hb.Name, hb.PrivateTokenID);
  std::unique_lock lk(mu_);
  // An entry already there wins, so a seed that arrives after a real heartbeat cannot replace it
  // with older knowledge.
  entries_.try_emplace(std::move(key), std::move(hb));
}

// Last is left alone, so setting a state does not revive a silent entry: State goes on answering
// Down while Last is too old.
template <class HB>
NodeState HeartbeatMap<HB>::SetState(std::string_view name, int64_t privateTokenID, NodeState state) {
  const std::string key = HeartbeatKey(name, privateTokenID);
  std::unique_lock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return NodeState::Down;
  const NodeState prev = it->second.State;
  it->second.State = state;
  return OrDown(prev);
}

template <class HB>
void HeartbeatMap<HB>::Touch(std::string_view name, int64_t privateTokenID, Time at) {
  const std::string key = HeartbeatKey(name, privateTokenID);
  std::unique_lock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // Messages may be handled out of order: with Last at 12:00:05, an `at` of 12:00:03 changes
  // nothing and 12:00:07 moves it on. An entry without Last takes any time.
  if (!it->second.Last || *it->second.Last < at) it->second.Last = at;
}

template <class HB>
NodeState HeartbeatMap<HB>::State(std::string_view name, int64_t privateTokenID) const {
  const std::string key = HeartbeatKey(name, privateTokenID);
  std::shared_lock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return NodeState::Down;
  // Works on the entry in place, so the shared lock must still be held here.
  return stateOrDown(it->second.Last, it->second.State);
}

template <class HB>
HB HeartbeatMap<HB>::Read(std::string_view name, int64_t privateTokenID) const {
  const std::string key = HeartbeatKey(name, privateTokenID);
  std::shared_lock lk(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? HB{} : it->second;
}

template <class HB>
std::vector<HB> HeartbeatMap<HB>::Old(Duration age) const {
  // The cutoff depends on `age` alone, not on HeartbeatTimeout. Entries without Last are passed
  // over, since they have no age to compare.
  const Time cutoff = helpers::Now().Add(-age.ns);
  std::vector<HB> out;
  std::shared_lock lk(mu_);
  for (const auto& [key, hb] : entries_)
    if (hb.Last && *hb.Last < cutoff) out.push_back(hb);
  return out;
}

template <class HB>
void HeartbeatMap<HB>::Delete(std::string_view name, int64_t privateTokenID) {
  const std::string key = HeartbeatKey(name, privateTokenID);
  std::unique_lock lk(mu_);
  entries_.erase(key);
}

// Matching goes by key, so duplicates in `keep` do no harm, and an empty `keep` empties the map.
template <class HB>
std::vector<Identity> HeartbeatMap<HB>::KeepOnly(const std::vector<Identity>& keep) {
  // The keys are built before the lock is taken.
  std::unordered_set<std::string> keys;
  keys.reserve(keep.size());
  for (const Identity& id : keep) keys.insert(HeartbeatKey(id.Name, id.PrivateTokenID));

  std::vector<Identity> removed;
  std::unique_lock lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (keys.contains(it->first)) {
      ++it;
      continue;
    }
    // The identity is copied before the erase destroys the entry; erase then gives the next
    // position, which is why this path does not advance the iterator itself.
    removed.push_back({it->second.Name, it->second.PrivateTokenID});
    it = entries_.erase(it);
  }
  return removed;
}

// The member bodies exist only in this file and the header declares both instances extern, so a
// further heartbeat type needs its own line here to link.
template class HeartbeatMap<AgentHB>;
template class HeartbeatMap<RouterHB>;

}  // namespace detail

// Agents and routers: the same operations on two maps.

NodeState MemoryDB::WriteAgentHB(std::string_view name, int64_t privateTokenID, int64_t uptimeSeconds,
                                 NodeState state, std::optional<Time> last, double mbps) {
  // The braces follow the field order of AgentHB, which differs from the parameter order: last and
  // state come before the uptime.
  return agents_.Write({std::string(name), privateTokenID, last, state, uptimeSeconds, mbps});
}
NodeState MemoryDB::WriteRouterHB(std::string_view name, int64_t privateTokenID, int64_t uptimeSeconds,
                                  NodeState state, std::optional<Time> last) {
  return routers_.Write({std::string(name), privateTokenID, last, state, uptimeSeconds});
}

void MemoryDB::SeedAgentHB(std::string_view name, int64_t privateTokenID, NodeState state, Time at) {
  // `at` becomes Last, so the seeded state counts until the timeout has run out from then.
  agents_.Seed({std::string(name), privateTokenID, at, state, 0, 0});
}
void MemoryDB::SeedRouterHB(std::string_view name, int64_t privateTokenID, NodeState state, Time at) {
  routers_.Seed({std::string(name), privateTokenID, at, state, 0});
}

NodeState MemoryDB::SetAgentState(std::string_view name, int64_t token, NodeState state) {
  return agents_.SetState(name, token, state);
}
NodeState MemoryDB::SetRouterState(std::string_view name, int64_t token, NodeState state) {
  return routers_.SetState(name, token, state);
}
void MemoryDB::TouchAgentHB(std::string_view name, int64_t token, Time at) { agents_.Touch(name, token, at); }
void MemoryDB::TouchRouterHB(std::string_view name, int64_t token, Time at) { routers_.Touch(name, token, at); }

NodeState MemoryDB::AgentState(std::string_view name, int64_t token) const { return agents_.State(name, token); }
NodeState MemoryDB::RouterState(std::string_view name, int64_t token) const { return routers_.State(name, token); }

AgentHB MemoryDB::ReadAgentHB(std::string_view name, int64_t token) const { return agents_.Read(name, token); }
RouterHB MemoryDB::ReadRouterHB(std::string_view name, int64_t token) const { return routers_.Read(name, token); }

dbl::Heartbeat MemoryDB::AgentHeartbeat(std::string_view name, int64_t token) const {
  // Read returns a copy, so the state is aged after the lock is released. A missing entry gives a
  // record without Last and thus Down.
  const AgentHB hb = agents_.Read(name, token);
  return {hb.Last, stateOrDown(hb.Last, hb.State), hb.UptimeSeconds, hb.Mbps};
}
dbl::Heartbeat MemoryDB::RouterHeartbeat(std::string_view name, int64_t token) const {
  const RouterHB hb = routers_.Read(name, token);
  return {hb.Last, stateOrDown(hb.Last, hb.State), hb.UptimeSeconds, 0};
}

std::vector<AgentHB> MemoryDB::GetOldAgentHBs(Duration age) const { return agents_.Old(age); }
std::vector<RouterHB> MemoryDB::GetOldRouterHBs(Duration age) const { return routers_.Old(age); }

void MemoryDB::DeleteAgent(std::string_view name, int64_t token) { agents_.Delete(name, token); }
void MemoryDB::DeleteRouter(std::string_view name, int64_t token) { routers_.Delete(name, token); }

std::vector<Identity> MemoryDB::KeepOnlyAgents(const std::vector<Identity>& keep) { return agents_.KeepOnly(keep); }
std::vector<Identity> MemoryDB::KeepOnlyRouters(const std::vector<Identity>& keep) {
  return routers_.KeepOnly(keep);
}

// Components.

void MemoryDB::RegisterComponent(const ds::ComponentType& type, std::string_view componentID,
                                 std::string_view hostname) {
  const Time now = helpers::Now();
  std::unique_lock lk(componentsMu_);
  // Creates the type's list on its first registration.
  std::vector<Component>& list = components_[type];
  for (Component& c : list) {
    if (c.ComponentID == componentID) {
      c.Hostname = hostname;
      c.Last = now;
      return;
    }
  }
  list.push_back({std::string(componentID), std::string(hostname), now});
}

std::vector<Component> MemoryDB::GetComponentsForType(const ds::ComponentType& type) const {
  std::shared_lock lk(componentsMu_);
  // Uses find because operator[] could insert, which a shared lock does not allow.
  auto it = components_.find(type);
  return it == components_.end() ? std::vector<Component>{} : it->second;
}

std::map<ds::ComponentType, std::vector<Component>> MemoryDB::GetComponents() const {
  std::shared_lock lk(componentsMu_);
  // The copy is made before lk is released, as locals are destroyed after the return value is
  // built.
  return components_;
}

void MemoryDB::DeleteComponent(const ds::ComponentType& type, const std::vector<std::string>& componentIDs) {
  std::unique_lock lk(componentsMu_);
  auto it = components_.find(type);
  if (it == components_.end()) return;
  // The type keeps its key even when its last component goes, so GetComponents can show it with an
  // empty list.
  std::erase_if(it->second, [&](const Component& c) {
    return std::find(componentIDs.begin(), componentIDs.end(), c.ComponentID) != componentIDs.end();
  });
}

// Events.

void MemoryDB::AddEvent(std::string_view key, std::string_view type) {
  const Time now = helpers::Now();
  std::unique_lock lk(eventsMu_);
  events_[std::string(key)].push_back({EventType(type), now});
}

std::map<std::string, std::vector<Event>> MemoryDB::GetAllEvents() const {
  std::shared_lock lk(eventsMu_);
  return events_;
}

}  // namespace tulmar::dbm
