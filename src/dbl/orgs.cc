/*
 * Reads organisations together with their members and identity provider, and writes, links and
 * deletes them. Every read goes through buildQuery; its blank list decides whether the provider's
 * client secret is part of the result. Update and Upsert write the orgs row, leave the provider
 * link to attachProvider and return a fresh secure read. They and Delete run several statements on
 * the handle, so a caller who needs all or nothing calls them inside a transaction.
 */
#include "dbl/orgs.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "dbl/accounts_cols.h"
#include "dbl/component_repo.h"
#include "dbl/filters.h"
#include "dbl/idps.h"
#include "dbl/keys.h"
#include "dbl/repository.h"
#include "dbl/sqlquery.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// The Secure reads pass this as the blank list, the Insecure ones pass an empty list. A further
// secret column of idps has to be named here to stay out of the Secure results.
const std::vector<std::string> kOrgSecrets = {"client_secret"};
// What Upsert writes of an organisation; require_mfa has calls of its own.
const std::vector<std::string> kOrgUpsertFields = {"Name", "Locked", "AccessTTL", "RefreshTTL"};

// Members: the account (secrets blank) and its role in the organisation
// with that role's rights, ROW() without one.
std::string orgMembers() {
  // This sub-row sits inside the member rows below: its condition refers to org_accounts, which is
  // in reach only because their FROM clause joins that table.
  const std::string role =
      subRow(columnList(getCols("roles")) + ", " + roleRights(), "roles", "org_accounts.role_id = roles.id");
  return subRows(columnList(accountsCols({"password", "salt", "attributes"}, false)) + ", " + role,
                 "accounts JOIN org_accounts ON accounts.id=org_accounts.account_id", "org_accounts.org_id = orgs.id");
}

std::string orgProvider(const std::vector<std::string>& blank) {
  // The pairs of directory uid and role id are nested in the provider's sub-row and ordered by
  // position.
  const std::string list = subRows("idp_uid_roles.directory_uid, idp_uid_roles.role_id", "idp_uid_roles",
                                   "idp_uid_roles.idp_id = idps.id", "idp_uid_roles.position");
  return subRow(columnList(idpsCols(blank, false)) + ", " + list, "idps", "idps.org_id = orgs.id");
}

}  // namespace

std::pair<std::string, Args> orgs::buildQuery(int64_t orgID, bool withCount, Query q,
                                              const std::vector<std::string>& blank) const {
  subRowSelect select("orgs", orgsCols({}, true), withCount);
  select.Item(orgMembers() + " AS accounts");
  select.Item(orgProvider(blank) + " AS idp");
  // Limits the result to organisations that orgID owns through ownerships. The resource type has
  // to be compared too, since the same resource_id can belong to a resource of another type.
  if (orgID > 0) {
    q.Join("JOIN ownerships ON ownerships.resource_id=orgs.id");
    q.Where("ownerships.org_id = ? AND ownerships.resource_type = ?", orgID, resourceType);
  }
  // The accounts join yields one row per member, so an organisation with three members would come
  // back three times; the grouping folds these into one.
  q.GroupBy("orgs.id");
  // Inner joins: a query that asks for accounts loses organisations without members, and one that
  // asks for idps loses those without a provider.
  if (q.ShouldJoin("accounts")) {
    q.Join("JOIN org_accounts ON orgs.id = org_accounts.org_id");
    q.Join("JOIN accounts ON org_accounts.account_id = accounts.id");
  }
  if (q.ShouldJoin("idps")) q.Join("JOIN idps ON idps.org_id = orgs.id");
  return q.ToSQL(select.Text());
}

Res<ds::Org> orgs::GetByIDSecure(int64_t orgID, int64_t id) const {
  auto [sql, args] = buildQuery(orgID, false, whereOne("orgs.id = ?", id), kOrgSecrets);
  return queryRow<ds::Org>(*db, sql, args);
}

Res<ds::Org> orgs::GetByIDInsecure(int64_t id) const {
  // The empty blank list brings the provider's client secret along, and organisation 0 means no
  // ownership check.
  auto [sql, args] = buildQuery(0, false, whereOne("orgs.id = ?", id), {});
  return queryRow<ds::Org>(*db, sql, args);
}

Res<ds::Org> orgs::GetByNameSecure(std::string_view name) const {
  auto [sql, args] = buildQuery(0, false, whereOne("orgs.name = ?", std::string(name)), kOrgSecrets);
  return queryRow<ds::Org>(*db, sql, args);
}

Res<ds::Org> orgs::GetByNameInsecure(std::string_view name) const {
  auto [sql, args] = buildQuery(0, false, whereOne("orgs.name = ?", std::string(name)), {});
  return queryRow<ds::Org>(*db, sql, args);
}

Res<ds::List<ds::Org>> orgs::GetByAccountIDSecure(int64_t accountID) const {
  Query q = NewQuery();
  q.Where("accounts.id = ?", accountID);
  // Without this request buildQuery leaves the join out, and the condition on accounts.id would
  // name a table the statement does not have. The member list has its own FROM clause, so it still
  // shows all members, not just this account.
  q.RequestJoin("accounts");
  auto [sql, args] = buildQuery(0, false, std::move(q), kOrgSecrets);
  return query<ds::Org>(*db, sql, args);
}

Res<Page<ds::Org>> orgs::GetByQuerySecure(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, std::move(q), kOrgSecrets);
  return queryCount<ds::Org>(*db, sql, args);
}

Res<ds::List<ds::Org>> orgs::GetAllSecure() const {
  auto [sql, args] = buildQuery(0, false, NewQuery(), kOrgSecrets);
  return query<ds::Org>(*db, sql, args);
}

Res<bool> orgs::IsNameTaken(int64_t id, std::string_view name) const {
  return isNameTaken(*db, "orgs", id, name);
}

Error orgs::attachProvider(const ds::Org& o) const {
  // No provider given means no change: an existing link stays, so this call cannot be used to
  // remove one.
  if (o.IDP.ID <= 0) return {};
  // Unlinks first, so that the organisation ends with one provider. If organisation 7 has provider
  // 3 and is given 5, provider 3 goes to org_id 0 and then 5 goes to 7. A provider linked to
  // another organisation is moved away from it.
  if (auto r = db->Exec(Context::Background(), "UPDATE idps SET org_id = 0 WHERE org_id = $1", {o.ID}); !r.ok())
    return r.err();
  return db->Exec(Context::Background(), "UPDATE idps SET org_id = $1 WHERE id = $2", {o.ID, o.IDP.ID}).err();
}

Res<ds::Org> orgs::Update(const ds::Org& o, const std::vector<std::string>& fields) const {
  if (o.ID == 0) return ErrMissingPrimaryKey;
  if (fields.empty()) return ErrNoUpdateFields;
  std::vector<std::string> columns;
  bool provider = false;
  for (const std::string& f : fields) {
    // "IDP" is no column of orgs but a link stored in idps, so it is taken out of the column list.
    // {"Name", "IDP"} leaves {"Name"} and sets provider.
    if (f == "IDP")
      provider = true;
    else
      columns.push_back(f);
  }
  // Refuse an unknown name before anything is written.
  if (auto stmt = generateUpdateStmt(o, columns); !stmt.ok()) return stmt.err();
  if (provider)
    if (Error e = attachProvider(o)) return e;
  if (columns.empty()) {
    // "IDP" alone still marks the organisation changed.
    if (auto r = db->Exec(Context::Background(), "UPDATE orgs SET updated_at = NOW() WHERE id = $1", {o.ID});
        !r.ok())
      return r.err();
  } else if (auto r = component::UpdateColumns(*db, "orgs", o, columns); !r.ok()) {
    return r.err();
  }
  // Reading back picks up the new provider link and the values the database set.
  return GetByIDSecure(0, o.ID);
}

Res<ds::Org> orgs::Upsert(ds::Org o, int64_t accountID) const {
  // ID 0 means a new organisation; any other ID updates the row and adds no ownership.
  if (o.ID != 0) {
    if (auto r = component::UpdateColumns(*db, "orgs", o, kOrgUpsertFields); !r.ok()) return r.err();
  } else {
    auto id = insertReturningID(*db, "orgs", o, kOrgUpsertFields);
    if (!id.ok()) return id.err();
    // Has to be set before the calls below, which use it for the ownership and the provider link.
    // With an accountID of 0 or less no ownership is made here, and reads with an orgID above 0
    // depend on one.
    o.ID = *id;
    // An organisation owns itself.
    if (accountID > 0)
      if (Error e = createOwnership(resourceType, o.ID, accountID, o.ID)) return e;
  }
  if (Error e = attachProvider(o)) return e;
  return GetByIDSecure(0, o.ID);
}

Error orgs::Delete(const ds::Org& o) const {
  if (o.ID == 0) return ErrMissingPrimaryKey;
  // The array's text form ("{4,9}") binds as the list below; NULL without
  // such accounts.
  std::optional<std::string> providerAccounts;
  // Has to run before the batch, which deletes the org_accounts rows this selection relies on.
  // Only accounts of the identity provider type are collected; other members lose their membership
  // and keep their account.
  if (Error e = db->QueryRow(Context::Background(),
                             "SELECT ARRAY_AGG(accounts.id) FROM accounts JOIN org_accounts ON "
                             "org_accounts.account_id = accounts.id WHERE org_accounts.org_id = $1 AND "
                             "accounts.account_type = $2",
                             {o.ID, ds::AccountType::IdentityProvider})
                    .Scan(&providerAccounts))
    return e;
  Batch b;
  if (providerAccounts) {
    b.Queue("DELETE FROM accounts WHERE id = ANY ($1);", {*providerAccounts});
    b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = ANY ($2);",
            {"account", *providerAccounts});
  }
  b.Queue("DELETE FROM org_accounts WHERE org_id = $1;", {o.ID});
  b.Queue("DELETE FROM perms WHERE org_id = $1;", {o.ID});
  b.Queue("DELETE FROM sessions WHERE org_id = $1;", {o.ID});
  b.Queue("DELETE FROM idps WHERE org_id = $1;", {o.ID});
  b.Queue("DELETE FROM orgs WHERE id = $1;", {o.ID});
  // The two ownership deletes cover both sides: this one the rows in which the organisation is the
  // owned resource, the next one those in which it is the owner. The resources it owned are not
  // deleted by the latter.
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {resourceType, o.ID});
  b.Queue("DELETE FROM ownerships WHERE org_id = $1;", {o.ID});
  return db->SendBatch(Context::Background(), b).Close();
}

TULMAR_DBL_REPOSITORY(orgs);

}  // namespace tulmar::dbl
