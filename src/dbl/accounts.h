#pragma once
// accounts: the repository of tables accounts and org_accounts (the
// memberships). Which organisation sees an account is an ownership row
// (resource type "account"); a membership carries the account's role there.
//
// Reads blank password and salt unless they are insecure; single-row reads
// keep the attributes as stored, list reads give them as {}. Writes run on
// the handle and open no transaction: callers run them in theirs, so a
// failing statement (of a batch too) rolls the whole call back. Errors are
// the database's, unchanged; single-row reads give ErrNoRows.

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
using accountsCount = counted<ds::Account>;

class accounts : public base {
 public:
  // One page of `q` with its total (0 for an empty page); orgID > 0 only
  // the accounts that organisation has an ownership row for, each once.
  helpers::Res<Page<ds::Account>> GetByQuerySecure(int64_t orgID, Query q) const;
  // Every account, in the database's order.
  helpers::Res<ds::List<ds::Account>> GetAllSecure() const;
  // The account with that id; orgID 0 any, another only an account it has
  // an ownership row for.
  helpers::Res<ds::Account> GetByIDSecure(int64_t orgID, int64_t id) const;
  // The account of exactly that name, password, salt and attributes as
  // stored; for password checks.
  helpers::Res<ds::Account> GetByNameInsecure(std::string_view name) const;
  // The account whose uid is "<identity>-<orgID>", whichever organisation
  // owns it.
  helpers::Res<ds::Account> GetByUIDSecure(int64_t orgID, std::string_view identity) const;
  // Whether an account other than `id` bears exactly that name.
  helpers::Res<bool> IsNameTaken(int64_t id, std::string_view name) const;

  // ID 0 inserts the account (attributes {} when empty) and, for orgID > 0,
  // its ownership row there, made by `creatorID` or, for 0, by the new
  // account itself. Another ID rewrites name, type, e-mail, uid and lock,
  // the password and the salt only when set, the attributes only when
  // neither empty nor {}. Either way the stored account is re-read (secure).
  helpers::Res<ds::Account> Upsert(ds::Account a, int64_t creatorID, int64_t orgID) const;
  // Writes only the named fields ("MFAEnabled", "Email", ...) and
  // updated_at, then re-reads the account (secure). ID 0 gives
  // ErrMissingPrimaryKey, no fields ErrNoUpdateFields, an unknown name
  // ErrStructFieldNotFound; none of them sends anything.
  helpers::Res<ds::Account> Update(const ds::Account& a, const std::vector<std::string>& fields) const;
  // Makes the account a member of the organisation with that role (0: none),
  // replacing the role of an existing membership; with actingID > 0 also
  // adds an ownership row of the account there made by actingID. One batch.
  helpers::Error AssignToOrg(const ds::Account& a, const ds::Org& o, int64_t roleID, int64_t actingID) const;
  // Ends the membership in one batch: with it go the account's permissions,
  // sessions, their ownership rows and its own ownership rows there. The
  // account, its other memberships and what it created stay.
  helpers::Error UnassignFromOrg(const ds::Account& a, const ds::Org& o) const;
  // In one batch: memberships, permissions, sessions, the row (its MFA
  // settings by the cascade) and its ownership rows. The session_roles and
  // ownership rows of its sessions, what it created and its audit entries
  // stay. ID 0 gives ErrMissingPrimaryKey and sends nothing.
  helpers::Error Delete(const ds::Account& a) const;

  // The statement of every read: orgID > 0 scopes by ownership, `blank`
  // names the columns read blank (accountsCols).
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, const std::vector<std::string>& blank,
                                          Query q) const;
};

}  // namespace tulmar::dbl
