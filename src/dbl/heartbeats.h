#pragma once
// HeartbeatStore: what the agents and routers repositories need of the
// server's in-memory heartbeat store. Reads of whole agents and routers
// merge an entry's data into the row; deleting a row forgets its entry.
// The server object owns the store (dbm::MemoryDB implements this) and
// hands it to its DBL at Init, so the repositories and the server see the
// same entries. Every operation may be called from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ds/enums.h"
#include "helpers/time.h"

namespace tulmar::dbl {

// One entry as a repository merges it; all zero without an entry.
struct Heartbeat {
  std::optional<helpers::Time> Last;  // absent when no heartbeat is known
  ds::NodeState State{};              // the entry's state, Down once Last is too old
  int64_t UptimeSeconds = 0;
  double Mbps = 0;  // agents only
};

class HeartbeatStore {
 public:
  virtual ~HeartbeatStore() = default;

  // Entries are found by name and private token id.
  virtual Heartbeat AgentHeartbeat(std::string_view name, int64_t privateTokenID) const = 0;
  virtual Heartbeat RouterHeartbeat(std::string_view name, int64_t privateTokenID) const = 0;
  virtual void DeleteAgent(std::string_view name, int64_t privateTokenID) = 0;
  virtual void DeleteRouter(std::string_view name, int64_t privateTokenID) = 0;
};

}  // namespace tulmar::dbl
