#include "dbl/orgs.h"

#include <fmt/format.h>

#include "dbl/accounts_cols.h"
#include "dbl/filters.h"
#include "dbl/idps.h"
#include "dbl/repository.h"
#include "dbl/sqlquery.h"

namespace tulmar::dbl {

using helpers::Res;

namespace {

const std::vector<std::string> kOrgSecrets = {"client_secret"};

// Members: the account (secrets blank) and its role in the organisation
// with that role's rights, ROW() without one.
std::string orgMembers() {
  const std::string role =
      subRow(columnList(getCols("roles")) + ", " + roleRights(), "roles", "org_accounts.role_id = roles.id");
  return subRows(columnList(accountsCols({"password", "salt", "attributes"}, false)) + ", " + role,
                 "accounts JOIN org_accounts ON accounts.id=org_accounts.account_id", "org_accounts.org_id = orgs.id");
}

std::string orgProvider(const std::vector<std::string>& blank) {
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
  if (orgID > 0) {
    q.Join("JOIN ownerships ON ownerships.resource_id=orgs.id");
    q.Where("ownerships.org_id = ? AND ownerships.resource_type = ?", orgID, resourceType);
  }
  q.GroupBy("orgs.id");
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
  q.RequestJoin("accounts");
  auto [sql, args] = buildQuery(0, false, std::move(q), kOrgSecrets);
  return query<ds::Org>(*db, sql, args);
}

TULMAR_DBL_REPOSITORY(orgs);

}  // namespace tulmar::dbl
