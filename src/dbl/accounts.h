#pragma once
// accounts: the repository of tables accounts and org_accounts (the
// memberships). Which organisation sees an account is an ownership row
// (resource type "account"); a membership carries the account's role there.
//
// Reads blank password and salt unless they are insecure; attributes stay
// as stored. Writes run on the handle and open no transaction: callers run
// them in theirs, so a failing statement rolls the whole call back. Errors
// are the database's, unchanged; single-row reads give ErrNoRows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/base.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class accounts : public base {
 public:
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
};

}  // namespace tulmar::dbl
