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
const std::vector<std::string> kAccountInsertFields = {"Name",     "AccountType", "Email",  "UID",
                                                       "Password", "Salt",        "Locked", "Attributes"};

// The account select: with orgID > 0 only accounts that organisation has an
// ownership row for, each once.
std::pair<std::string, Args> accountsQuery(int64_t orgID, bool withCount, const std::vector<std::string>& blank,
                                           Query q) {
  if (orgID > 0) {
    q.Join("JOIN ownerships ON ownerships.resource_id=accounts.id");
    q.Where("ownerships.org_id = ? AND ownerships.resource_type = ?", orgID, "account");
  }
  q.GroupBy("accounts.id");
  return q.ToSQL(subRowSelect("accounts", accountsCols(blank, true), withCount).Text());
}

}  // namespace

Res<ds::Account> accounts::GetByIDSecure(int64_t orgID, int64_t id) const {
  auto [sql, args] = accountsQuery(orgID, false, kAccountSecrets, whereOne("accounts.id = ?", id));
  return queryRow<ds::Account>(*db, sql, args);
}

Res<ds::Account> accounts::GetByNameInsecure(std::string_view name) const {
  auto [sql, args] = accountsQuery(0, false, {}, whereOne("accounts.name = ?", std::string(name)));
  return queryRow<ds::Account>(*db, sql, args);
}

Res<ds::Account> accounts::GetByUIDSecure(int64_t orgID, std::string_view identity) const {
  // The organisation only forms the uid; the read is not scoped by it.
  auto [sql, args] =
      accountsQuery(0, false, kAccountSecrets, whereOne("accounts.uid = ?", fmt::format("{}-{}", identity, orgID)));
  return queryRow<ds::Account>(*db, sql, args);
}

Res<bool> accounts::IsNameTaken(int64_t id, std::string_view name) const {
  int64_t n = 0;
  if (Error e = db->QueryRow(Context::Background(), "SELECT COUNT(id) FROM accounts WHERE name = $1 AND id != $2",
                             {name, id})
                    .Scan(&n))
    return e;
  return n > 0;
}

Res<ds::Account> accounts::Upsert(ds::Account a, int64_t creatorID, int64_t orgID) const {
  if (a.ID != 0) {
    // A record read in the secure form has no password: keep the stored one.
    std::vector<std::string> fields = {"Name", "AccountType", "Email", "UID", "Locked"};
    if (!a.Password.empty()) fields.emplace_back("Password");
    if (!a.Salt.empty()) fields.emplace_back("Salt");
    if (!a.Attributes.text.empty() && a.Attributes.text != "{}") fields.emplace_back("Attributes");
    if (auto r = component::UpdateColumns(*db, "accounts", a, fields); !r.ok()) return r.err();
  } else {
    if (a.Attributes.text.empty()) a.Attributes.text = "{}";
    auto stmt = generateInsertStmt(a, 0, kAccountInsertFields);
    if (!stmt.ok()) return stmt.err();
    const std::string columns = fmt::format("{}", fmt::join(stmt->columns, ", "));
    const std::string values = fmt::format("{}", fmt::join(stmt->placeholders, ", "));
    const std::string sql = fmt::format(
        "INSERT INTO accounts ({}, created_at, updated_at) VALUES ({}, NOW(), NOW()) RETURNING id", columns, values);
    if (Error e = db->QueryRow(Context::Background(), sql, stmt->values).Scan(&a.ID)) return e;
    if (orgID > 0) {
      if (Error e = createOwnership(resourceType, a.ID, creatorID != 0 ? creatorID : a.ID, orgID)) return e;
    }
  }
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

TULMAR_DBL_REPOSITORY(accounts);

}  // namespace tulmar::dbl
