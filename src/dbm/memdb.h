#pragma once
// MemoryDB: what changes too often or matters too briefly for the database,
// held in process memory only: the last heartbeat of every agent and router,
// the live instances of other components learnt from pings, and a list of
// liveness events.
//
//   dbm::MemDB.WriteAgentHB("edge-1", 12, hb.UptimeSeconds, hb.State, now, hb.Mbps);
//   if (dbm::MemDB.AgentState("edge-1", 12) == ds::NodeState::Down) ...
//
// Agents and routers are keyed by HeartbeatKey (private token id and name);
// the stored Name and PrivateTokenID are never consulted for lookups.
//
// Thread safety: every operation may be called from any thread. Each of the
// four maps has a read-write lock of its own; an operation holds exactly one
// of them for its whole run (shared for reads, exclusive for writes), so no
// lock order arises. Everything handed out is a copy that never aliases
// stored data.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbl/heartbeats.h"
#include "ds/enums.h"
#include "helpers/duration.h"
#include "helpers/time.h"

namespace tulmar::dbm {

// The last heartbeat of one agent.
struct AgentHB {
  std::string Name;
  int64_t PrivateTokenID = 0;
  std::optional<helpers::Time> Last;  // absent when no heartbeat is known
  ds::NodeState State{};              // 0: none recorded
  int64_t UptimeSeconds = 0;
  double Mbps = 0;
  friend bool operator==(const AgentHB&, const AgentHB&) = default;
};

// The last heartbeat of one router: an agent's without the bandwidth.
struct RouterHB {
  std::string Name;
  int64_t PrivateTokenID = 0;
  std::optional<helpers::Time> Last;
  ds::NodeState State{};
  int64_t UptimeSeconds = 0;
  friend bool operator==(const RouterHB&, const RouterHB&) = default;
};

// One live instance of another component (a server instance, an API gateway).
struct Component {
  std::string ComponentID;
  std::string Hostname;
  helpers::Time Last;  // its last registered ping
  friend bool operator==(const Component&, const Component&) = default;
};

// Kind of a liveness event: EventFailing or EventDown.
using EventType = std::string;
inline constexpr std::string_view EventFailing = "failing";
inline constexpr std::string_view EventDown = "down";

struct Event {
  EventType Type;
  helpers::Time At;
  friend bool operator==(const Event&, const Event&) = default;
};

// The name and private token of an agent or router entry.
struct Identity {
  std::string Name;
  int64_t PrivateTokenID = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// "%d-%s" of the private token id and the name: 12 and "edge-1" give
// "12-edge-1". The same text is the component's key in bus subjects.
std::string HeartbeatKey(std::string_view name, int64_t privateTokenID);

// The process-wide heartbeat timeout, 10 s at start. Read and replaced
// atomically, under no lock.
extern std::atomic<helpers::Duration> HeartbeatTimeout;
void SetHBTimeout(helpers::Duration timeout);

// The effective state of a copied entry: Down when `last` is absent, when
// `state` is 0 or when `last` lies strictly before now minus
// HeartbeatTimeout; otherwise `state`. A heartbeat exactly as old as the
// timeout still counts. Now is the process clock (helpers::Now).
ds::NodeState stateOrDown(const std::optional<helpers::Time>& last, ds::NodeState state);

namespace detail {

// One heartbeat map under its own lock; agents and routers each use one, so
// MemoryDB's agent and router operations are one-line calls into it. Entries
// are keyed by HeartbeatKey; HB is AgentHB or RouterHB.
template <class HB>
class HeartbeatMap {
 public:
  // Replaces the entry; the previous State, Down when none or 0. An empty
  // name stores nothing, logs an error and returns Down.
  ds::NodeState Write(HB hb);
  // Stores `hb` only when the key has no entry; an empty name is refused
  // as by Write.
  void Seed(HB hb);
  // Sets the State of an existing entry; the previous State (Down when none
  // or 0). Without an entry nothing is stored.
  ds::NodeState SetState(std::string_view name, int64_t privateTokenID, ds::NodeState state);
  // Moves Last of an existing entry on to `at` (never back); the rest
  // stays. Without an entry nothing is stored.
  void Touch(std::string_view name, int64_t privateTokenID, helpers::Time at);
  ds::NodeState State(std::string_view name, int64_t privateTokenID) const;
  HB Read(std::string_view name, int64_t privateTokenID) const;
  // Entries whose Last lies strictly before now minus `age`.
  std::vector<HB> Old(helpers::Duration age) const;
  void Delete(std::string_view name, int64_t privateTokenID);
  std::vector<Identity> KeepOnly(const std::vector<Identity>& keep);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, HB> entries_;
};

extern template class HeartbeatMap<AgentHB>;
extern template class HeartbeatMap<RouterHB>;

}  // namespace detail

// The heartbeat store of the agents and routers repositories, too: the
// server hands its store to its DBL.
class MemoryDB : public dbl::HeartbeatStore {
 public:
  // Agents. An empty name is refused by WriteAgentHB and SeedAgentHB: nothing
  // is stored and an error is logged.

  // Replaces the entry with exactly these values; returns the previous
  // entry's State, or Down when there was none or its State was 0.
  ds::NodeState WriteAgentHB(std::string_view name, int64_t privateTokenID, int64_t uptimeSeconds,
                             ds::NodeState state, std::optional<helpers::Time> last, double mbps);
  // Inserts {name, token, at, state, uptime 0, Mbps 0} only when the key has
  // no entry; an existing entry stays as it is.
  void SeedAgentHB(std::string_view name, int64_t privateTokenID, ds::NodeState state, helpers::Time at);
  // Sets the State of an existing entry and returns the previous one (Down
  // when it was 0). Without an entry: stores nothing, returns Down.
  ds::NodeState SetAgentState(std::string_view name, int64_t privateTokenID, ds::NodeState state);
  // A message of the agent arrived at `at`: Last of an existing entry moves
  // on, so a busy server never takes a sending agent for silent.
  void TouchAgentHB(std::string_view name, int64_t privateTokenID, helpers::Time at);
  // stateOrDown of the entry; Down without one.
  ds::NodeState AgentState(std::string_view name, int64_t privateTokenID) const;
  // A copy of the entry; the all-zero record (no Last) without one.
  AgentHB ReadAgentHB(std::string_view name, int64_t privateTokenID) const;
  // The entry as the repository merges it: ReadAgentHB with the State as
  // stateOrDown gives it.
  dbl::Heartbeat AgentHeartbeat(std::string_view name, int64_t privateTokenID) const override;
  // Every entry whose Last is present and strictly before now minus `age`,
  // in no particular order.
  std::vector<AgentHB> GetOldAgentHBs(helpers::Duration age) const;
  void DeleteAgent(std::string_view name, int64_t privateTokenID) override;
  // Removes every entry whose key is not among those of `keep`; returns the
  // Name and PrivateTokenID of the removed entries.
  std::vector<Identity> KeepOnlyAgents(const std::vector<Identity>& keep);

  // Routers: the same, without Mbps.
  ds::NodeState WriteRouterHB(std::string_view name, int64_t privateTokenID, int64_t uptimeSeconds,
                              ds::NodeState state, std::optional<helpers::Time> last);
  void SeedRouterHB(std::string_view name, int64_t privateTokenID, ds::NodeState state, helpers::Time at);
  ds::NodeState SetRouterState(std::string_view name, int64_t privateTokenID, ds::NodeState state);
  void TouchRouterHB(std::string_view name, int64_t privateTokenID, helpers::Time at);
  ds::NodeState RouterState(std::string_view name, int64_t privateTokenID) const;
  RouterHB ReadRouterHB(std::string_view name, int64_t privateTokenID) const;
  dbl::Heartbeat RouterHeartbeat(std::string_view name, int64_t privateTokenID) const override;
  std::vector<RouterHB> GetOldRouterHBs(helpers::Duration age) const;
  void DeleteRouter(std::string_view name, int64_t privateTokenID) override;
  std::vector<Identity> KeepOnlyRouters(const std::vector<Identity>& keep);

  // Components, by component type text ("tulmar", "api-gw"), each type's
  // list in order of first registration.

  // The entry with that id gets the host name and Last = now; without one a
  // new entry is appended.
  void RegisterComponent(const ds::ComponentType& type, std::string_view componentID, std::string_view hostname);
  // A copy of the type's list; empty when none.
  std::vector<Component> GetComponentsForType(const ds::ComponentType& type) const;
  std::map<ds::ComponentType, std::vector<Component>> GetComponents() const;
  // Removes the entries whose ComponentID is listed; the others keep their
  // order.
  void DeleteComponent(const ds::ComponentType& type, const std::vector<std::string>& componentIDs);

  // Events, by event key ("agent", "router"), in order of recording; never
  // removed.
  void AddEvent(std::string_view key, std::string_view type);
  std::map<std::string, std::vector<Event>> GetAllEvents() const;

 private:
  detail::HeartbeatMap<AgentHB> agents_;
  detail::HeartbeatMap<RouterHB> routers_;

  mutable std::shared_mutex componentsMu_;
  std::map<ds::ComponentType, std::vector<Component>> components_;

  mutable std::shared_mutex eventsMu_;
  std::map<std::string, std::vector<Event>> events_;
};

// The process-wide store, made at start-up and alive until the process ends.
extern MemoryDB MemDB;

}  // namespace tulmar::dbm
