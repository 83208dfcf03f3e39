#pragma once
// orgs: the repository of table orgs. Each organisation comes in one statement
// with its members (each with its role in it and the role's rights by
// resource type; password, salt and attributes always blank) and its
// identity provider with its list in position order (an IDP of id 0 when it
// has none). The secure reads blank the provider's client secret, the
// insecure ones keep it. Which organisations a positive orgID admits is the
// ownership row (resource type "org"), which names the organisation itself.
// Single-row reads give ErrNoRows.
//
// Writes run on the handle and open no transaction: callers run them in
// theirs, so a failing statement (of a batch too) rolls the whole call
// back. Errors are the database's, unchanged; nothing is logged or retried.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// The row of the counted list read.
using orgsCount = counted<ds::Org>;

class orgs : public base {
 public:
  // One page of `q` with its total, the number of organisations (0 for an
  // empty page); orgID > 0 only that organisation.
  helpers::Res<Page<ds::Org>> GetByQuerySecure(int64_t orgID, Query q) const;
  // Every organisation, in the database's order.
  helpers::Res<ds::List<ds::Org>> GetAllSecure() const;
  helpers::Res<ds::Org> GetByIDSecure(int64_t orgID, int64_t id) const;
  helpers::Res<ds::Org> GetByIDInsecure(int64_t id) const;
  // By the exact name.
  helpers::Res<ds::Org> GetByNameSecure(std::string_view name) const;
  helpers::Res<ds::Org> GetByNameInsecure(std::string_view name) const;
  // Every organisation the account is a member of, each with all members.
  helpers::Res<ds::List<ds::Org>> GetByAccountIDSecure(int64_t accountID) const;
  // Whether an organisation other than `id` bears exactly that name.
  helpers::Res<bool> IsNameTaken(int64_t id, std::string_view name) const;

  // Writes the named fields ("RefreshTTL", "AccessTTL", "Locked",
  // "RequireMFA") and updated_at, then re-reads the organisation (secure).
  // "IDP" with IDP.ID > 0 first moves that provider to the organisation,
  // detaching the one it had; none of the provider's other columns is
  // written. ID 0 gives ErrMissingPrimaryKey, no fields ErrNoUpdateFields,
  // an unknown name ErrStructFieldNotFound; none of them sends anything.
  helpers::Res<ds::Org> Update(const ds::Org& o, const std::vector<std::string>& fields) const;
  // ID 0 inserts the organisation and, for accountID > 0, its own ownership
  // row made by that account (without it no read with a positive orgID
  // sees it). Another ID rewrites name, lock and the two TTLs; require_mfa
  // is never written here. Either way IDP.ID > 0 moves that provider to it
  // as Update does, then the organisation is re-read (secure).
  helpers::Res<ds::Org> Upsert(ds::Org o, int64_t accountID) const;
  // In one batch: its identity-provider accounts with their ownership rows,
  // memberships, permissions, sessions, provider, the row and every
  // ownership row it holds. Its other members stay as accounts; roles,
  // audit entries and the provider's list stay. ID 0 gives
  // ErrMissingPrimaryKey and sends nothing.
  helpers::Error Delete(const ds::Org& o) const;

  // The statement of every read: `blank` names the provider columns read
  // blank ("client_secret"); joins for filters on accounts and idps columns
  // follow the query's requested joins.
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q,
                                          const std::vector<std::string>& blank) const;

 private:
  helpers::Error attachProvider(const ds::Org& o) const;
};

}  // namespace tulmar::dbl
