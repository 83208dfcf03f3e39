/*
 * Finds, writes and cleans up the rows that tie a resource to its owner. A read collects its
 * conditions in a Query with ? placeholders, buildQuery adds the organisation condition and both
 * sub-rows, and the finished text and arguments go to a helper for one row, a list or a counted
 * page. Writes bypass buildQuery, but Upsert returns through the read path.
 */
#include "dbl/ownerships.h"

#include <fmt/format.h>

#include <utility>

#include "dbl/accounts_cols.h"
#include "dbl/component_repo.h"
#include "dbl/repository.h"
#include "dbl/sqlquery.h"
#include "ds/resources.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// One CASE arm per owned type; an unknown or absent type falls to ELSE
// false and goes as well. Built once; takes no arguments.
const std::string& orphanedOwnershipsSQL() {
  static const std::string sql = [] {
    std::string s = "DELETE FROM ownerships o WHERE NOT CASE o.resource_type";
    // Type and table names go into the text unescaped, so the registry may hold only plain names.
    // It must not be empty either: a CASE without a WHEN is a syntax error.
    for (const ds::Resource* t : ds::OwnedResources())
      s += fmt::format(" WHEN '{}' THEN EXISTS (SELECT 1 FROM {} r WHERE r.id = o.resource_id)", t->name, t->table);
    // Without the ELSE an unregistered type would give NULL, and NOT NULL is NULL, so its rows
    // would stay. A type taken out of the registry therefore loses all its ownership rows at the
    // next clean-up.
    s += " ELSE false END";
    return s;
  }();
  return sql;
}

}  // namespace

std::pair<std::string, Args> ownerships::buildQuery(int64_t orgID, bool withCount, Query q) const {
  subRowSelect select("ownerships", withCount);
  select.AccountAndOrg().JoinAccountAndOrg(q);
  // Only 0 lifts the condition; a negative id is compared like any other.
  if (orgID != 0) q.Where("ownerships.org_id = ?", orgID);
  return q.ToSQL(select.Text());
}

Res<Page<ds::Ownership>> ownerships::GetByQuery(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, std::move(q));
  return queryCount<ds::Ownership>(*db, sql, args);
}

Res<ds::Ownership> ownerships::GetByID(int64_t orgID, int64_t id) const {
  auto [sql, args] = buildQuery(orgID, false, whereOne("ownerships.id = ?", id));
  return queryRow<ds::Ownership>(*db, sql, args);
}

Res<ds::Ownership> ownerships::GetByResourceID(int64_t orgID, int64_t resourceID, std::string_view resourceType) const {
  Query q = NewQuery();
  q.Where("ownerships.resource_type = ?", std::string(resourceType));
  q.Where("ownerships.resource_id = ?", resourceID);
  q.Limit(1);
  auto [sql, args] = buildQuery(orgID, false, std::move(q));
  return queryRow<ds::Ownership>(*db, sql, args);
}

Res<ds::List<ds::Ownership>> ownerships::GetByResourceIDs(int64_t orgID, std::string_view resourceType,
                                                          const std::vector<int64_t>& resourceIDs) const {
  Query q = NewQuery();
  q.Where("ownerships.resource_type = ?", std::string(resourceType));
  // The ids travel as one array argument, so the statement text stays the same for any number of
  // them and a prepared statement can be reused.
  q.Where("ownerships.resource_id = ANY(?)", resourceIDs);
  auto [sql, args] = buildQuery(orgID, false, std::move(q));
  return query<ds::Ownership>(*db, sql, args);
}

Res<ds::List<ds::Ownership>> ownerships::GetByResourceType(int64_t orgID, std::string_view resourceType) const {
  Query q = NewQuery();
  q.Where("ownerships.resource_type = ?", std::string(resourceType));
  auto [sql, args] = buildQuery(orgID, false, std::move(q));
  return query<ds::Ownership>(*db, sql, args);
}

Res<ds::List<ds::Ownership>> ownerships::GetForDebug() const {
  Query q = NewQuery();
  q.Where("resource_type != ALL(?)", std::vector<std::string>{"logentry", "session"});
  q.OrderBy("id desc");
  auto [sql, args] = buildQuery(0, false, std::move(q));
  return query<ds::Ownership>(*db, sql, args);
}

Res<ds::List<ds::Ownership>> ownerships::ResourcesForOrgID(int64_t orgID) const {
  Query q = NewQuery();
  q.Where("ownerships.resource_type != ALL(?)", std::vector<std::string>{"org", "perm", "session", "logentry"});
  // The SELECT filters only a non-zero organisation.
  if (orgID == 0) q.Where("ownerships.org_id = ?", int64_t{0});
  auto [sql, args] = buildQuery(orgID, false, std::move(q));
  return query<ds::Ownership>(*db, sql, args);
}

Res<ds::List<ds::Ownership>> ownerships::GetAccessForIDs(int64_t orgID, const ResourceIDs& ids) const {
  std::string clause;
  std::vector<StmtArg> args;
  for (const auto& [type, list] : ids) {
    if (list.empty()) continue;
    if (!clause.empty()) clause += " OR ";
    // For organisation 5 and {"a": [1, 2], "b": [], "c": [7]} this gives two terms joined by OR,
    // with the arguments a, [1, 2], 5, c, [7], 5. The three arguments must be added in the order
    // of the placeholders.
    clause += "(resource_type = ? AND resource_id = ANY(?) AND org_id = ?)";
    args.emplace_back(type);
    args.emplace_back(list);
    args.emplace_back(orgID);
  }
  // Without a condition the statement would read every organisation's rows.
  if (clause.empty()) return ds::EmptyList<ds::Ownership>();
  Query q = NewQuery();
  q.Filter.push_back(queryStmt{std::move(clause), std::move(args)});
  // Each term already names the organisation, so buildQuery gets 0 and adds no condition beside
  // the OR chain. An orgID of 0 thus matches only rows with org_id 0, not every organisation.
  auto [sql, sqlArgs] = buildQuery(0, false, std::move(q));
  return query<ds::Ownership>(*db, sql, sqlArgs);
}

Error ownerships::DeleteByResourceID(std::string_view resourceType, int64_t resourceID) const {
  return db
      ->Exec(Context::Background(), "DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2",
             {std::string(resourceType), resourceID})
      .err();
}

Res<ds::Ownership> ownerships::Upsert(ds::Ownership o) const {
  if (o.ID != 0) {
    auto r = component::UpdateColumns(*db, "ownerships", o, {"ResourceType", "ResourceID", "AccountID", "OrgID"});
    if (!r.ok()) return Res<ds::Ownership>(std::move(o), r.err());
  } else {
    Error err = db->QueryRow(Context::Background(),
                             "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id, created_at, "
                             "updated_at) VALUES ($1, $2, $3, $4, NOW(), NOW()) RETURNING id",
                             {o.ResourceType, o.ResourceID, o.AccountID, o.OrgID})
                    .Scan(&o.ID);
    if (err) return Res<ds::Ownership>(std::move(o), err);
  }
  // Organisation 0 finds the row whatever organisation was just written to it.
  return GetByID(0, o.ID);
}

// The statement sees only committed rows and those of its own transaction. An ownership row
// committed before its resource counts as orphaned until the resource is there, so write the
// resource first or both in one transaction.
Res<CommandTag> ownerships::CleanUp() const { return db->Exec(Context::Background(), orphanedOwnershipsSQL()); }

TULMAR_DBL_REPOSITORY(ownerships);

}  // namespace tulmar::dbl
