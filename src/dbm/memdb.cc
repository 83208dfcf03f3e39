#include "dbm/memdb.h"

#include <fmt/format.h>

#include <algorithm>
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

std::string HeartbeatKey(std::string_view name, int64_t privateTokenID) {
  return fmt::format("{}-{}", privateTokenID, name);
}

NodeState stateOrDown(const std::optional<Time>& last, NodeState state) {
  if (!last || state == NodeState{}) return NodeState::Down;
  const Time cutoff = helpers::Now().Add(-HeartbeatTimeout.load().ns);
  if (*last < cutoff) return NodeState::Down;
  return state;
}

namespace detail {

namespace {

NodeState OrDown(NodeState s) { return s == NodeState{} ? NodeState::Down : s; }

}  // namespace

template <class HB>
NodeState HeartbeatMap<HB>::Write(std::string key, HB hb) {
  std::unique_lock lk(mu_);
  // try_emplace leaves `hb` untouched when the key is there already.
  auto [it, inserted] = entries_.try_emplace(std::move(key), std::move(hb));
  if (inserted) return NodeState::Down;
  const NodeState prev = it->second.State;
  it->second = std::move(hb);
  return OrDown(prev);
}

template <class HB>
void HeartbeatMap<HB>::Seed(std::string key, HB hb) {
  std::unique_lock lk(mu_);
  entries_.try_emplace(std::move(key), std::move(hb));
}

template <class HB>
NodeState HeartbeatMap<HB>::SetState(const std::string& key, NodeState state) {
  std::unique_lock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return NodeState::Down;
  const NodeState prev = it->second.State;
  it->second.State = state;
  return OrDown(prev);
}

template <class HB>
NodeState HeartbeatMap<HB>::State(const std::string& key) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return NodeState::Down;
  return stateOrDown(it->second.Last, it->second.State);
}

template <class HB>
HB HeartbeatMap<HB>::Read(const std::string& key) const {
  std::shared_lock lk(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? HB{} : it->second;
}

template <class HB>
std::vector<HB> HeartbeatMap<HB>::Old(Time cutoff) const {
  std::vector<HB> out;
  std::shared_lock lk(mu_);
  for (const auto& [key, hb] : entries_)
    if (hb.Last && *hb.Last < cutoff) out.push_back(hb);
  return out;
}

template <class HB>
void HeartbeatMap<HB>::Delete(const std::string& key) {
  std::unique_lock lk(mu_);
  entries_.erase(key);
}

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
    removed.push_back({it->second.Name, it->second.PrivateTokenID});
    it = entries_.erase(it);
  }
  return removed;
}

template class HeartbeatMap<AgentHB>;
template class HeartbeatMap<RouterHB>;

}  // namespace detail

// Agents.

NodeState MemoryDB::WriteAgentHB(std::string_view name, int64_t privateTokenID, int64_t uptimeSeconds,
                                 NodeState state, std::optional<Time> last, double mbps) {
  if (name.empty()) {
    log::Error("dbm: dropping agent heartbeat without a name (private token {}, state {})", privateTokenID,
               ds::NodeStateText(state));
    return NodeState::Down;
  }
  AgentHB hb{std::string(name), privateTokenID, last, state, uptimeSeconds, mbps};
  return agents_.Write(HeartbeatKey(name, privateTokenID), std::move(hb));
}

void MemoryDB::SeedAgentHB(std::string_view name, int64_t privateTokenID, NodeState state, Time at) {
  if (name.empty()) {
    log::Error("dbm: dropping agent state seed without a name (private token {})", privateTokenID);
    return;
  }
  agents_.Seed(HeartbeatKey(name, privateTokenID), AgentHB{std::string(name), privateTokenID, at, state, 0, 0});
}

NodeState MemoryDB::SetAgentState(std::string_view name, int64_t privateTokenID, NodeState state) {
  return agents_.SetState(HeartbeatKey(name, privateTokenID), state);
}

NodeState MemoryDB::AgentState(std::string_view name, int64_t privateTokenID) const {
  return agents_.State(HeartbeatKey(name, privateTokenID));
}

AgentHB MemoryDB::ReadAgentHB(std::string_view name, int64_t privateTokenID) const {
  return agents_.Read(HeartbeatKey(name, privateTokenID));
}

std::vector<AgentHB> MemoryDB::GetOldAgentHBs(Duration age) const {
  return agents_.Old(helpers::Now().Add(-age.ns));
}

void MemoryDB::DeleteAgent(std::string_view name, int64_t privateTokenID) {
  agents_.Delete(HeartbeatKey(name, privateTokenID));
}

std::vector<Identity> MemoryDB::KeepOnlyAgents(const std::vector<Identity>& keep) { return agents_.KeepOnly(keep); }

// Routers.

NodeState MemoryDB::WriteRouterHB(std::string_view name, int64_t privateTokenID, int64_t uptimeSeconds,
                                  NodeState state, std::optional<Time> last) {
  if (name.empty()) {
    log::Error("dbm: dropping router heartbeat without a name (private token {}, state {})", privateTokenID,
               ds::NodeStateText(state));
    return NodeState::Down;
  }
  RouterHB hb{std::string(name), privateTokenID, last, state, uptimeSeconds};
  return routers_.Write(HeartbeatKey(name, privateTokenID), std::move(hb));
}

void MemoryDB::SeedRouterHB(std::string_view name, int64_t privateTokenID, NodeState state, Time at) {
  if (name.empty()) {
    log::Error("dbm: dropping router state seed without a name (private token {})", privateTokenID);
    return;
  }
  routers_.Seed(HeartbeatKey(name, privateTokenID), RouterHB{std::string(name), privateTokenID, at, state, 0});
}

NodeState MemoryDB::SetRouterState(std::string_view name, int64_t privateTokenID, NodeState state) {
  return routers_.SetState(HeartbeatKey(name, privateTokenID), state);
}

NodeState MemoryDB::RouterState(std::string_view name, int64_t privateTokenID) const {
  return routers_.State(HeartbeatKey(name, privateTokenID));
}

RouterHB MemoryDB::ReadRouterHB(std::string_view name, int64_t privateTokenID) const {
  return routers_.Read(HeartbeatKey(name, privateTokenID));
}

std::vector<RouterHB> MemoryDB::GetOldRouterHBs(Duration age) const {
  return routers_.Old(helpers::Now().Add(-age.ns));
}

void MemoryDB::DeleteRouter(std::string_view name, int64_t privateTokenID) {
  routers_.Delete(HeartbeatKey(name, privateTokenID));
}

std::vector<Identity> MemoryDB::KeepOnlyRouters(const std::vector<Identity>& keep) {
  return routers_.KeepOnly(keep);
}

// Components.

void MemoryDB::RegisterComponent(const ds::ComponentType& type, std::string_view componentID,
                                 std::string_view hostname) {
  const Time now = helpers::Now();
  std::unique_lock lk(componentsMu_);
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
  auto it = components_.find(type);
  return it == components_.end() ? std::vector<Component>{} : it->second;
}

std::map<ds::ComponentType, std::vector<Component>> MemoryDB::GetComponents() const {
  std::shared_lock lk(componentsMu_);
  return components_;
}

void MemoryDB::DeleteComponent(const ds::ComponentType& type, const std::vector<std::string>& componentIDs) {
  std::unique_lock lk(componentsMu_);
  auto it = components_.find(type);
  if (it == components_.end()) return;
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
