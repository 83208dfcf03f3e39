#pragma once
// routers: the repository of table routers and the rows that hang off a
// router (tags, ownership, certificate links, deployed routing states,
// configuration rows, remembered old tokens, statistics).
//
// Reads that return whole routers fill LastHb and UptimeSeconds from the
// handle's heartbeat store (dbl/heartbeats.h), and the State from it when
// the store knows a heartbeat time; otherwise the State stays as stored.
// Database errors come back unchanged.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/base.h"
#include "dbl/keys.h"
#include "ds/router.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class routers : public base {
 public:
  // Every router with only ID, Name, PrivateTokenID and State filled.
  helpers::Res<std::vector<ds::Router>> GetAllStates() const;
  // The routers registered with that private token, with only ID and Name
  // filled, by id.
  helpers::Res<std::vector<ds::Router>> GetByPrivateTokenID(int64_t privateTokenID) const;
  // Fills ID, RouterVersion and State of `into` from the router with that
  // name and private token; ErrNoRows (matched with Is) when there is none.
  helpers::Error GetStateByNamePrivToken(std::string_view name, int64_t privateTokenID, ds::Router& into) const;
  // Every router stored as Down, heartbeat data merged.
  helpers::Res<std::vector<ds::Router>> GetAllDown() const;
  // Every router by id ascending, heartbeat data merged. Tags, static tags,
  // certificate, configuration and health are not read.
  helpers::Res<std::vector<ds::Router>> GetAll() const;
  // Writes the listed fields ("State", "LastStateChange") and updated_at of
  // the router's row; returns the rows changed. ID 0 gives
  // ErrMissingPrimaryKey, an empty list 0 without a statement, an unknown
  // field ErrStructFieldNotFound.
  helpers::Res<int64_t> UpdateColumns(const ds::Router& r, const std::vector<std::string>& fields) const;
  // Removes the router's row and the rows that hang off it in one batch,
  // then its heartbeat entry and its statistics. ID 0 gives
  // ErrMissingPrimaryKey; an empty Name is read from the row first (a row
  // already gone is no error). The first error is returned.
  helpers::Error Delete(const ds::Router& r) const;
  // Forgets remembered old component tokens after 24 hours (the table is
  // shared with agents).
  helpers::Error CleanOldPrivToken() const;
};

}  // namespace tulmar::dbl
