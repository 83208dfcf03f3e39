#pragma once
// agents: the repository of table agents and the rows that hang off an
// agent (tags, ownership, deployment histories, certificate links,
// configuration rows, remembered old tokens, statistics).
//
// Reads that return whole agents fill the heartbeat data (LastHB,
// UptimeSeconds, Mbps) from the handle's heartbeat store (dbl/heartbeats.h),
// and the State from it when the store knows a heartbeat time; otherwise
// the State stays as stored. Database errors come back unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/base.h"
#include "dbl/keys.h"
#include "ds/agents.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class agents : public base {
 public:
  // Every agent with only ID, Name, PrivateTokenID and State filled.
  helpers::Res<std::vector<ds::Agent>> GetAllStates() const;
  // Fills ID, AgentVersion and State of `into` from the agent with that name
  // and private token; ErrNoRows (matched with Is) when there is none.
  helpers::Error GetStateByNamePrivToken(std::string_view name, int64_t privateTokenID, ds::Agent& into) const;
  // Every agent stored as Down, heartbeat data merged.
  helpers::Res<std::vector<ds::Agent>> GetAllDown() const;
  // Every agent by id ascending, heartbeat data merged. Tags, static tags,
  // loaded configurations, certificate and configuration are not read.
  helpers::Res<std::vector<ds::Agent>> GetAll() const;
  // Writes the listed fields (names as the record declares them: "State",
  // "QuellorState", "LastStateChange") and updated_at of the agent's row;
  // returns the rows changed. ID 0 gives ErrMissingPrimaryKey, an empty list
  // 0 without a statement, an unknown field ErrStructFieldNotFound.
  helpers::Res<int64_t> UpdateColumns(const ds::Agent& a, const std::vector<std::string>& fields) const;
  // Removes the agent's row and the rows that hang off it in one batch,
  // then its heartbeat entry and its statistics. ID 0 gives
  // ErrMissingPrimaryKey; an empty Name is read from the row first (a row
  // already gone is no error). The first error is returned.
  helpers::Error Delete(const ds::Agent& a) const;
  // Forgets remembered old component tokens after 24 hours.
  helpers::Error CleanOldPrivToken() const;
};

}  // namespace tulmar::dbl
