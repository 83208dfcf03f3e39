/*
 * Builds and runs the SQL for accounts and for the membership, permission, session and ownership
 * rows tied to them. Reads that return accounts get their statement from buildQuery, which sets
 * the blank columns and the ownership scope, and hand it to a helper for one row, a counted page
 * or a plain list. Upsert and Update write first and then return what GetByIDSecure reads back, so
 * the caller sees the stored values. Membership changes and Delete queue their statements and send
 * them as one batch.
 */
#include "dbl/accounts.h"

#include <fmt/format.h>

#include <utility>

#include "dbl/accounts_cols.h"
#include "dbl/component_repo.h"
#include "dbl/keys.h"
#include "dbl/query.h"
#include "dbl/repository.h"
#include "dbl/rows.h"
#include "dbl/sqlquery.h"
#include "dbl/stmtgen.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

const std::vector<std::string> kAccountSecrets = {"password", "salt"};
// List reads leave out the attributes too.
const std::vector<std::string> kAccountListBlanks = {"password", "salt", "attributes"};
// These are field names of the record, not columns. Password and Salt are always among them, so an
// insert writes them even when empty, unlike an update through Upsert.
const std::vector<std::string> kAccountInsertFields = {"Name",     "AccountType", "Email",  "UID",
                                                       "Password", "Salt",        "Locked", "Attributes"};

}  // namespace

std::pair<std::string, Args> accounts::buildQuery(int64_t orgID, bool withCount, const std::vector<std::string>& blank,
                                                  Query q) const {
  // The join can yield an account once per ownership row, which is why the grouping below is
  // needed. With orgID 0 there is no join, and accounts without an owner are found too.
  if (orgID > 0) {
    q.Join("JOIN ownerships ON ownerships.resource_id=accounts.id");
    q.Where("ownerships.org_id = ? AND ownerships.resource_type = ?", orgID, resourceType);
  }
  // An account with several ownership rows there is listed once.
  q.GroupBy("accounts.id");
  // The window count is worked out after the grouping: an account with three ownership rows in the
  // organisation adds one to the total, not three.
  return q.ToSQL(subRowSelect("accounts", accountsCols(blank, true), withCount).Text());
}

// An account outside the organisation looks the same as a missing id: the join leaves no row.
Res<ds::Account> accounts::GetByIDSecure(int64_t orgID, int64_t id) const {
  auto [sql, args] = buildQuery(orgID, false, kAccountSecrets, whereOne("accounts.id = ?", id));
  return queryRow<ds::Account>(*db, sql, args);
}

Res<ds::Account> accounts::GetByNameInsecure(std::string_view name) const {
  auto [sql, args] = buildQuery(0, false, {}, whereOne("accounts.name = ?", std::string(name)));
  return queryRow<ds::Account>(*db, sql, args);
}

// For identity "abc" and orgID 7 the uid looked for is "abc-7".
Res<ds::Account> accounts::GetByUIDSecure(int64_t orgID, std::string_view identity) const {
  // The organisation only forms the uid; the read is not scoped by it.
  auto [sql, args] =
      buildQuery(0, false, kAccountSecrets, whereOne("accounts.uid = ?", fmt::format("{}-{}", identity, orgID)));
  return queryRow<ds::Account>(*db, sql, args);
}

Res<Page<ds::Account>> accounts::GetByQuerySecure(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, kAccountListBlanks, std::move(q));
  return queryCount<ds::Account>(*db, sql, args);
}

Res<ds::List<ds::Account>> accounts::GetAllSecure() const {
  auto [sql, args] = buildQuery(0, false, kAccountListBlanks, NewQuery());
  return query<ds::Account>(*db, sql, args);
}

Res<bool> accounts::IsNameTaken(int64_t id, std::string_view name) const {
  return isNameTaken(*db, "accounts", id, name);
}

// `a` is the method's own copy, so the new id and the default attributes can be set on it without
// touching the caller's record.
Res<ds::Account> accounts::Upsert(ds::Account a, int64_t creatorID, int64_t orgID) const {
  if (a.ID != 0) {
    // A record read in the secure form has no password: keep the stored one.
    std::vector<std::string> fields = {"Name", "AccountType", "Email", "UID", "Locked"};
    if (!a.Password.empty()) fields.emplace_back("Password");
    if (!a.Salt.empty()) fields.emplace_back("Salt");
    // List reads give the attributes as {}, so that value is taken as "not loaded" and the stored
    // ones stay. To store {} on purpose, name the field in Update.
    if (!a.Attributes.text.empty() && a.Attributes.text != "{}") fields.emplace_back("Attributes");
    if (auto r = component::UpdateColumns(*db, "accounts", a, fields); !r.ok()) return r.err();
  } else {
    if (a.Attributes.text.empty()) a.Attributes.text = "{}";
    auto id = insertReturningID(*db, "accounts", a, kAccountInsertFields);
    if (!id.ok()) return id.err();
    a.ID = *id;
    if (orgID > 0) {
      // The ownership row needs the id from the insert, so it comes second. With creatorID 0 and a
      // new id of 42, account 42 is recorded as its own creator.
      if (Error e = createOwnership(resourceType, a.ID, creatorID != 0 ? creatorID : a.ID, orgID)) return e;
    }
  }
  // Read with organisation 0, because the account may have no ownership row in `orgID`, and a
  // scoped read would then give ErrNoRows after a good write.
  return GetByIDSecure(0, a.ID);
}

Res<ds::Account> accounts::Update(const ds::Account& a, const std::vector<std::string>& fields) const {
  if (a.ID == 0) return ErrMissingPrimaryKey;
  if (fields.empty()) return ErrNoUpdateFields;
  if (auto r = component::UpdateColumns(*db, "accounts", a, fields); !r.ok()) return r.err();
  return GetByIDSecure(0, a.ID);
}

Error accounts::AssignToOrg(const ds::Account& a, const ds::Org& o, int64_t roleID, int64_t actingID) const {
  Batch b;
  // ON CONFLICT relies on a unique key over account_id and org_id; without one PostgreSQL rejects
  // the statement.
  b.Queue(
      "INSERT INTO org_accounts (org_id, account_id, role_id) VALUES ($1, $2, $3) "
      "ON CONFLICT (account_id, org_id) DO UPDATE SET role_id = EXCLUDED.role_id",
      {o.ID, a.ID, roleID});
  if (actingID > 0)
    b.Queue(
        "INSERT INTO ownerships (account_id, org_id, resource_id, resource_type, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, NOW(), NOW())",
        {actingID, o.ID, a.ID, resourceType});
  return db->SendBatch(Context::Background(), b).Close();
}

Error accounts::UnassignFromOrg(const ds::Account& a, const ds::Org& o) const {
  Batch b;
  b.Queue("DELETE FROM org_accounts WHERE account_id = $1 AND org_id =$2;", {a.ID, o.ID});
  b.Queue("DELETE FROM perms WHERE account_id = $1 AND org_id = $2;", {a.ID, o.ID});
  b.Queue("DELETE FROM sessions WHERE account_id = $1 AND org_id = $2;", {a.ID, o.ID});
  // Matches by account_id, the maker of the row: these are the session ownerships this account
  // holds in the organisation.
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND account_id = $2 AND org_id = $3;",
          {"session", a.ID, o.ID});
  // Here the account is the resource, so resource_id is compared and the rows go whoever made
  // them.
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2 AND org_id = $3;",
          {resourceType, a.ID, o.ID});
  return db->SendBatch(Context::Background(), b).Close();
}

// Unlike UnassignFromOrg, nothing here is limited to one organisation. The rows that refer to the
// account by account_id are removed before the account itself, so they cannot block its deletion
// through a foreign key.
Error accounts::Delete(const ds::Account& a) const {
  if (a.ID == 0) return ErrMissingPrimaryKey;
  Batch b;
  b.Queue("DELETE FROM org_accounts WHERE account_id = $1;", {a.ID});
  b.Queue("DELETE FROM perms WHERE account_id = $1;", {a.ID});
  b.Queue("DELETE FROM sessions WHERE account_id = $1;", {a.ID});
  b.Queue("DELETE FROM accounts WHERE id = $1;", {a.ID});
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {resourceType, a.ID});
  return db->SendBatch(Context::Background(), b).Close();
}

TULMAR_DBL_REPOSITORY(accounts);

}  // namespace tulmar::dbl
