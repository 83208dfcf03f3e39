/*
 * Keeps each organisation's identity provider together with its directory-to-role list, and resets
 * account roles that the list no longer backs. Reads go through buildQuery, which selects the list
 * beside the row and, for a scoped read, joins the ownerships. Upsert writes the provider row
 * first to have its id, then settles the ownership, lets syncUIDToRoles replace the list, and
 * re-reads the result.
 */
#include "dbl/idps.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "dbl/accounts_cols.h"
#include "dbl/component_repo.h"
#include "dbl/keys.h"
#include "dbl/repository.h"
#include "dbl/rows.h"
#include "dbl/sqlquery.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

const std::vector<std::string> kIDPSecrets = {"client_secret"};

// An absent and an empty list both give an empty vector. A role mapped from two UIDs appears
// twice, which makes no difference to the ANY and ALL tests it is used in.
std::vector<int64_t> mappedRoleIDs(const ds::IDP& p) {
  std::vector<int64_t> ids;
  if (p.UIDToRoles)
    for (const ds::UIDToRole& m : *p.UIDToRoles) ids.push_back(m.RoleID);
  return ids;
}

}  // namespace

std::vector<std::string> idpsCols(const std::vector<std::string>& blank, bool alias) {
  std::map<std::string, std::string> replacements;
  // client_secret is the only name acted on; any other name in blank changes nothing.
  if (std::find(blank.begin(), blank.end(), "client_secret") != blank.end())
    replacements.emplace("client_secret", alias ? "'' AS client_secret" : "''");
  return excludeColumns("idps", replacements);
}

std::pair<std::string, Args> idps::buildQuery(int64_t orgID, bool withCount, Query q,
                                              const std::vector<std::string>& blank) const {
  subRowSelect select("idps", idpsCols(blank, true), withCount);
  select.Rows("uid_to_roles", "idp_uid_roles.directory_uid, idp_uid_roles.role_id", "idp_uid_roles",
              "idp_uid_roles.idp_id = idps.id", "idp_uid_roles.position");
  if (orgID > 0) {
    // The join matches on the id alone, and another type of resource can have the same number, so
    // the resource_type test below must stay with it.
    q.Join("JOIN ownerships ON ownerships.resource_id=idps.id");
    q.Where("ownerships.org_id = ? AND ownerships.resource_type = ?", orgID, resourceType);
  }
  // Folds the repeats that the join makes when a provider has several matching ownership rows, so
  // each provider comes out once.
  q.GroupBy("idps.id");
  if (q.ShouldJoin("orgs")) q.Join("LEFT JOIN orgs ON idps.org_id = orgs.id");
  return q.ToSQL(select.Text());
}

Res<Page<ds::IDP>> idps::GetByQuerySecure(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, std::move(q), kIDPSecrets);
  return queryCount<ds::IDP>(*db, sql, args);
}

Res<ds::IDP> idps::GetByIDSecure(int64_t orgID, int64_t id) const {
  auto [sql, args] = buildQuery(orgID, false, whereOne("idps.id = ?", id), kIDPSecrets);
  return queryRow<ds::IDP>(*db, sql, args);
}

Res<ds::IDP> idps::GetByOrgIDInSecure(int64_t orgID) const {
  // Scope 0 skips the ownership join: the match is on idps.org_id, the organisation the provider
  // serves. The empty blank list keeps the secret in the result.
  auto [sql, args] = buildQuery(0, false, whereOne("idps.org_id = ?", orgID), {});
  return queryRow<ds::IDP>(*db, sql, args);
}

Error idps::Delete(const ds::IDP& p) const {
  if (p.ID == 0) return ErrMissingPrimaryKey;
  Batch b;
  b.Queue("DELETE FROM idps WHERE id = $1;", {p.ID});
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {resourceType, p.ID});
  // The roles come from the list inside p, not from the table, so p must carry its list; without
  // one, ANY over an empty array matches nothing and no role is reset.
  if (p.OrgID > 0)
    b.Queue(
        "UPDATE org_accounts SET role_id = 0 FROM accounts WHERE accounts.id = org_accounts.account_id "
        "AND org_accounts.role_id = ANY($1) AND org_accounts.org_id = $2 AND accounts.account_type = $3;",
        {mappedRoleIDs(p), p.OrgID, int64_t{3}});
  return db->SendBatch(Context::Background(), b).Close();
}

Res<ds::IDP> idps::Upsert(int64_t accountID, int64_t orgID, ds::IDP p) const {
  if (p.ID > 0) {
    std::vector<std::string> fields = {"OrgID", "ClientID", "BaseURL", "Scopes", "RoleRequired", "Identifier"};
    if (!p.ClientSecret.empty()) fields.emplace_back("ClientSecret");
    if (auto r = component::UpdateColumns(*db, "idps", p, fields); !r.ok()) return Res<ds::IDP>(p, r.err());
    // The organisation that serves the provider is the one that may read
    // and rewrite it.
    if (p.OrgID > 0) {
      // The org_id != $1 test passes over rows that already fit, so their updated_at stays as it
      // was.
      auto moved = db->Exec(Context::Background(),
                            "UPDATE ownerships SET org_id = $1, updated_at = NOW() "
                            "WHERE resource_type = $2 AND resource_id = $3 AND org_id != $1",
                            {p.OrgID, resourceType, p.ID});
      if (!moved.ok()) return Res<ds::IDP>(p, moved.err());
    }
  } else {
    // An insert for an organisation that already has a provider turns into an update, and
    // RETURNING id then gives the existing id. If organisation 7 has provider 3, p.ID goes from 0
    // to 3, not to a new number.
    Error err = db->QueryRow(Context::Background(),
                             "INSERT INTO idps (org_id, client_id, client_secret, base_url, scopes, role_required, "
                             "identifier, created_at, updated_at) VALUES ($1,$2,$3,$4,$5,$6,$7,NOW(),NOW()) "
                             "ON CONFLICT (org_id) DO UPDATE SET client_id = excluded.client_id, "
                             "client_secret = (CASE WHEN excluded.client_secret = '' THEN idps.client_secret "
                             "ELSE excluded.client_secret END), base_url = excluded.base_url, "
                             "scopes = excluded.scopes, role_required = excluded.role_required, "
                             "identifier = excluded.identifier, updated_at = excluded.updated_at RETURNING id",
                             {p.OrgID, p.ClientID, p.ClientSecret, p.BaseURL, p.Scopes, p.RoleRequired, p.Identifier})
                    .Scan(&p.ID);
    if (err) return Res<ds::IDP>(p, err);
    // After such an overwrite the ownership row may already exist; looking first avoids adding a
    // second one for the same organisation.
    int64_t ownership = 0;
    Error found = db->QueryRow(Context::Background(),
                               "SELECT id FROM ownerships WHERE resource_type = $1 AND resource_id = $2 AND "
                               "org_id = $3 LIMIT 1",
                               {resourceType, p.ID, orgID})
                      .Scan(&ownership);
    if (found.Is(ErrNoRows)) {
      if (Error e = createOwnership(resourceType, p.ID, accountID, orgID)) return Res<ds::IDP>(p, e);
    }
  }
  if (Error e = syncUIDToRoles(p)) return Res<ds::IDP>(p, e);
  return GetByIDSecure(0, p.ID);
}

Error idps::syncUIDToRoles(const ds::IDP& p) const {
  const Context ctx = Context::Background();
  // The list is replaced, not merged: entries missing from p disappear, and positions start again
  // at 1.
  if (auto r = db->Exec(ctx, "DELETE FROM idp_uid_roles WHERE idp_id = $1", {p.ID}); !r.ok()) return r.err();
  const std::vector<int64_t> roleIDs = mappedRoleIDs(p);
  // An INSERT needs at least one VALUES tuple. A non-empty vector also proves that p.UIDToRoles is
  // set, which the loop's dereference relies on.
  if (!roleIDs.empty()) {
    std::string values;
    Args args{p.ID};
    int64_t k = 1;
    for (const ds::UIDToRole& m : *p.UIDToRoles) {
      if (!values.empty()) values += ", ";
      // $1 is the provider id shared by the tuples, and entry k takes the next three: k = 1 uses
      // $2, $3, $4 and k = 2 uses $5, $6, $7. The appends below must stay in the order UID, role,
      // position to match.
      fmt::format_to(std::back_inserter(values), "($1, ${}, ${}, ${})", 3 * k - 1, 3 * k, 3 * k + 1);
      args.emplace_back(m.UID);
      args.emplace_back(m.RoleID);
      args.emplace_back(k);
      ++k;
    }
    const std::string sql = fmt::format(
        "INSERT INTO idp_uid_roles (idp_id, directory_uid, role_id, position) VALUES {} "
        "ON CONFLICT (idp_id, directory_uid, role_id) DO UPDATE SET position = EXCLUDED.position",
        values);
    if (auto r = db->Exec(ctx, sql, args); !r.ok()) return r.err();
    // Accounts keep a role that the list still grants: with roles 4 and 9, a matching account that
    // holds 4 is untouched and one that holds 6 drops to 0.
    auto reset = db->Exec(ctx,
                          "UPDATE org_accounts SET role_id = 0 FROM accounts WHERE accounts.id = "
                          "org_accounts.account_id AND org_accounts.role_id != ALL($1) AND org_accounts.org_id = $2 "
                          "AND accounts.account_type = $3",
                          {roleIDs, p.OrgID, int64_t{3}});
    return reset.err();
  }
  // With no entries the list grants no role, so the reset leaves out the role test and covers
  // every account of that type in the organisation.
  return db
      ->Exec(ctx,
             "UPDATE org_accounts SET role_id = 0 FROM accounts WHERE accounts.id = org_accounts.account_id "
             "AND org_accounts.org_id = $1 AND accounts.account_type = $2",
             {p.OrgID, int64_t{3}})
      .err();
}

TULMAR_DBL_REPOSITORY(idps);

}  // namespace tulmar::dbl
