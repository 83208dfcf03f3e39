/*
 * Builds the SQL that reads and writes roles. The three reads share rolesQuery, so they select the
 * same role columns and differ in scope and in whether a total is counted. Upsert runs its
 * statements in turn (role, ownership for a new role, rights), and an error leaves the earlier
 * ones in place unless the caller holds a transaction. The rights and the ownership row are keyed
 * on the role's id, so the role has to be written first.
 */
#include "dbl/roles.h"

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "dbl/accounts_cols.h"
#include "dbl/component_repo.h"
#include "dbl/repository.h"
#include "dbl/stmtgen.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// The shared select. With orgID > 0 only roles owned by that organisation
// (and by organisation 0 when `incSystem`).
std::pair<std::string, Args> rolesQuery(int64_t orgID, bool withCount, bool incSystem, Query q) {
  // withCount must agree with the reader: queryCount goes with true, queryRow with false.
  subRowSelect select("roles", withCount);
  select.Item(roleRights() + " AS access_rights");
  if (orgID > 0) {
    // The join matches on the number alone, so the resource_type condition below is what keeps
    // another resource numbered 7 from standing in for role 7.
    q.Join("JOIN ownerships ON ownerships.resource_id=roles.id");
    if (incSystem)
      q.Where("ownerships.org_id IN (?, ?) AND ownerships.resource_type = ?", orgID, int64_t{0}, "role");
    else
      q.Where("ownerships.org_id = ? AND ownerships.resource_type = ?", orgID, "role");
  }
  // Folds joined rows back into one per role: with incSystem, a role owned by both organisation 5
  // and organisation 0 matches twice.
  q.GroupBy("roles.id");
  return q.ToSQL(select.Text());
}

}  // namespace

Res<ds::Role> roles::GetByID(int64_t, int64_t id) const {
  auto [sql, args] = rolesQuery(0, false, false, whereOne("roles.id = ?", id));
  return queryRow<ds::Role>(*db, sql, args);
}

Res<Page<ds::Role>> roles::GetByQuery(int64_t orgID, Query q) const {
  auto [sql, args] = rolesQuery(orgID, true, false, std::move(q));
  return queryCount<ds::Role>(*db, sql, args);
}

Res<Page<ds::Role>> roles::GetByQueryIncSystem(int64_t orgID, Query q) const {
  auto [sql, args] = rolesQuery(orgID, true, true, std::move(q));
  return queryCount<ds::Role>(*db, sql, args);
}

Res<ds::Role> roles::Upsert(int64_t accountID, int64_t orgID, ds::Role r) const {
  const Context ctx = Context::Background();
  if (r.ID != 0) {
    if (auto done = component::UpdateColumns(*db, "roles", r, {"Name", "OrgID", "Description"}); !done.ok())
      return done.err();
  } else {
    auto ins = generateInsertStmt(r, 0, {"Name", "OrgID", "Description"});
    if (!ins.ok()) return ins.err();
    const std::string cols = fmt::format("{}", fmt::join(ins->columns, ", "));
    const std::string values = fmt::format("{}", fmt::join(ins->placeholders, ", "));
    const std::string sql = fmt::format(
        "INSERT INTO roles ({}, created_at, updated_at) VALUES ({}, NOW(), NOW()) RETURNING id", cols, values);
    // The id lands in the by-value r, so the caller's own object keeps ID 0.
    if (Error err = db->QueryRow(ctx, sql, ins->values).Scan(&r.ID)) return err;
    if (Error err = createOwnership(resourceType, r.ID, accountID, orgID)) return err;
  }
  // Stops before an INSERT without tuples, which is not valid SQL.
  if (!r.AccessRights || r.AccessRights->empty()) return r;
  std::string sql = "INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES ";
  Args args;
  args.reserve(r.AccessRights->size() * 4);
  for (size_t i = 0; i < r.AccessRights->size(); ++i) {
    // For the second right, i = 1 gives n = 4 and the tuple ($5, $6, $7, $8), matching the four
    // arguments appended below in column order.
    const size_t n = i * 4;
    if (i > 0) sql += ", ";
    fmt::format_to(std::back_inserter(sql), "(${}, ${}, ${}, ${})", n + 1, n + 2, n + 3, n + 4);
    const ds::AccessRight& right = (*r.AccessRights)[i];
    args.emplace_back(r.ID);
    args.emplace_back(right.ResourceType);
    args.emplace_back(right.Read);
    args.emplace_back(right.Write);
  }
  // Postgres refuses the whole statement if r names one resource type twice.
  sql += " ON CONFLICT (role_id, resource_type) DO UPDATE SET read = EXCLUDED.read, write = EXCLUDED.write";
  if (auto done = db->Exec(ctx, sql, args); !done.ok()) return done.err();
  return r;
}

Res<int64_t> roles::SessionsUsingRole(int64_t roleID) const {
  // COUNT returns a row even when nothing matches, so an unknown role gives 0 and no error.
  int64_t n = 0;
  if (Error err = db->QueryRow(Context::Background(),
                               "SELECT COUNT(*) FROM session_roles JOIN sessions ON sessions.id = "
                               "session_roles.session_id WHERE session_roles.role_id = $1 AND sessions.expire > NOW()",
                               {roleID})
                      .Scan(&n))
    return err;
  return n;
}

Error roles::Delete(const ds::Role& r) const {
  if (r.ID == 0) return ErrMissingPrimaryKey;
  Batch b;
  b.Queue("DELETE FROM roles WHERE id = $1;", {r.ID});
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;", {resourceType, r.ID});
  return db->SendBatch(Context::Background(), b).Close();
}

TULMAR_DBL_REPOSITORY(roles);

}  // namespace tulmar::dbl
