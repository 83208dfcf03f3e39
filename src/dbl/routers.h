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
  // Writes the listed fields (names as the record declares them; none: the
  // seven plain fields, "Certificate", "Tags" and "StaticTags") and returns
  // the router as read back: with key material when the given certificate
  // carries location details, else securely. Plain fields go in one UPDATE
  // with updated_at (none named: no UPDATE), then the certificate link, then
  // both tag tables ("Tags" or "StaticTags" rewrites both from the record).
  // ID 0 gives ErrMissingPrimaryKey and an unknown field
  // ErrStructFieldNotFound, both before any statement. The first failing
  // step ends it beside the given record; the steps before it stay unless
  // the caller's transaction rolls back.
  helpers::Res<ds::Router> Update(const ds::Router& r, std::vector<std::string> fields) const;
  // ID 0: inserts the router with its certificate and tag links and, for a
  // private token above 0, the token's ownership (account and organisation)
  // for the new router; returns it as read back securely. An existing name
  // and private token inserts nothing and gives ErrNoRows. Other IDs: Update
  // of every field. A failure returns the record as far as it was filled.
  helpers::Res<ds::Router> Upsert(const ds::Router& r) const;
  // The router of r.Name and r.PrivateTokenID, inserted from `r` when there
  // is none (the given version and state are ignored for an existing one),
  // read back securely. Only inside a transaction: it waits for the
  // creation lock of that name and token, held to the transaction's end. On
  // a handle that is no transaction it fails and sends nothing.
  helpers::Res<ds::Router> CreateIfNotExists(const ds::Router& r) const;
  // Remembers that the router `name` left the private token of `tokenText`
  // (by the text's SHA-256, which HasNameOldPrivToken compares), once per
  // name and token.
  helpers::Error InsertToOldPrivToken(std::string_view name, std::string_view tokenText) const;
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
  // Both tag link tables rewritten from r.Tags and r.StaticTags.
  helpers::Error syncTags(const ds::Router& r) const;
};

}  // namespace tulmar::dbl
