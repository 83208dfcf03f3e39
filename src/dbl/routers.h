#pragma once
// routers: the repository of table routers and the rows that hang off a
// router (tags, ownership, certificate links, deployed routing states,
// configuration rows, remembered old tokens, statistics).
//
// A full read is one statement however many routers it returns: the row
// columns, the tags and static tags (each by tag id, [] without any), the
// linked certificate with its location details (id 0 without one) and the
// configuration folded from the router's configs rows (the zero
// RouterConfig when it has none; the table defaults for the flags it lacks).
// A configs value that does not convert reads as its flag's default and
// logs a warning naming the router, the flag and the value, so one bad row
// cannot stop every read of every router. Secure reads return the
// certificate's sha and database-held key material blank; GetByIDInsecure
// (the Internal marks kWithSHA and kWithDBDetails, dbl/certificate_cols.h)
// returns them as stored.
//
// A read limited to an organisation (org id > 0) keeps the routers of the
// private tokens it owns, of the system token (id 0) and of the private
// tokens shared with it through a shared token; org id 0 sees every router.
//
// After a successful statement, every full read and GetAllDown fill LastHb
// and UptimeSeconds from the handle's heartbeat store (dbl/heartbeats.h),
// and the State from it when the store knows a heartbeat time: Down when
// that heartbeat is older than the heartbeat timeout or its state is 0.
// Filters and sorts act on the stored state. Database errors come back
// unchanged; single reads give ErrNoRows (matched with Is) when nothing
// matches.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/args.h"
#include "dbl/base.h"
#include "dbl/keys.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/router.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

struct routerRow;

class routers : public base {
 public:
  // The caller's query (filters, sort, paging) over the routers the
  // organisation sees, with the total of distinct routers before paging (0
  // for a page past the end). On failure neither is to be used.
  helpers::Res<Page<ds::Router>> GetByQuery(int64_t orgID, Query q) const;
  // Every router by id ascending, secure, in every organisation.
  helpers::Res<std::vector<ds::Router>> GetAll() const;
  // One router by id among those the organisation sees.
  helpers::Res<ds::Router> GetByIDSecure(int64_t orgID, int64_t routerID) const;
  helpers::Res<ds::Router> GetByIDInsecure(int64_t orgID, int64_t routerID) const;
  // One router by name and private token, secure, in every organisation.
  helpers::Res<ds::Router> GetByNamePrivate(std::string_view name, int64_t privateTokenID) const;
  // Every router registered with the private token, secure, by id.
  helpers::Res<std::vector<ds::Router>> GetByPrivateTokenID(int64_t privateTokenID) const;
  // The routers of the private tokens the organisation owns. Needs an org
  // id above 0: with 0 the database refuses the statement.
  helpers::Res<std::vector<ds::Router>> GetPrivateForOrg(int64_t orgID) const;

  // Every router with only ID, Name, PrivateTokenID and State filled.
  helpers::Res<std::vector<ds::Router>> GetAllStates() const;
  // Fills ID, RouterVersion and State of `into` from the router with that
  // name and private token; ErrNoRows (matched with Is) when there is none.
  helpers::Error GetStateByNamePrivToken(std::string_view name, int64_t privateTokenID, ds::Router& into) const;
  // Every router stored as Down (row columns only), heartbeat data merged:
  // a router may come back Running.
  helpers::Res<std::vector<ds::Router>> GetAllDown() const;
  // The routers whose stored state is not `state`.
  helpers::Res<int64_t> CountExcludingState(ds::NodeState state) const;
  // Router id to name; ids without a row are absent.
  helpers::Res<std::map<int64_t, std::string>> GetNamesByIds(const std::vector<int64_t>& ids) const;
  // Whether the router `name` left the private token that now has this id
  // (false for an id without a token row, and beside any error).
  helpers::Res<bool> HasNameOldPrivToken(std::string_view name, int64_t privateTokenID) const;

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

 private:
  // The full read's statement for `q`: scope (orgID > 0), grouping by
  // router, the window count when `counted`, the sub-records and the joins
  // that q's filter keys request.
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool counted, Query q) const;
  helpers::Res<std::vector<ds::Router>> readList(int64_t orgID, Query q) const;
  helpers::Res<ds::Router> readOne(int64_t orgID, Query q) const;
  // The heartbeat store's data on the record.
  void applyHBData(ds::Router& r) const;
  // The record of a mapped row: its configuration read from the folded
  // texts, then the heartbeat data.
  ds::Router finishRow(routerRow& row) const;
};

}  // namespace tulmar::dbl
