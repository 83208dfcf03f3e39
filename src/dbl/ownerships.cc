#include "dbl/ownerships.h"

#include <utility>

#include "dbl/accounts_cols.h"
#include "dbl/query.h"
#include "dbl/repository.h"
#include "dbl/sqlquery.h"

namespace tulmar::dbl {

using helpers::Res;

namespace {

// The shared select: orgID 0 reads every organisation.
std::pair<std::string, Args> ownershipsQuery(int64_t orgID, bool withCount, Query q) {
  subRowSelect select("ownerships", withCount);
  select.AccountAndOrg().JoinAccountAndOrg(q);
  if (orgID != 0) q.Where("ownerships.org_id = ?", orgID);
  return q.ToSQL(select.Text());
}

}  // namespace

Res<ds::Ownership> ownerships::GetByResourceID(int64_t orgID, int64_t resourceID, std::string_view resourceType) const {
  Query q = NewQuery();
  q.Where("ownerships.resource_type = ?", std::string(resourceType));
  q.Where("ownerships.resource_id = ?", resourceID);
  q.Limit(1);
  auto [sql, args] = ownershipsQuery(orgID, false, std::move(q));
  return queryRow<ds::Ownership>(*db, sql, args);
}

Res<ds::List<ds::Ownership>> ownerships::GetAccessForIDs(int64_t orgID, const ResourceIDs& ids) const {
  std::string clause;
  std::vector<StmtArg> args;
  for (const auto& [type, list] : ids) {
    if (list.empty()) continue;
    if (!clause.empty()) clause += " OR ";
    clause += "(resource_type = ? AND resource_id = ANY(?) AND org_id = ?)";
    args.emplace_back(type);
    args.emplace_back(list);
    args.emplace_back(orgID);
  }
  // Without a condition the statement would read every organisation's rows.
  if (clause.empty()) return ds::EmptyList<ds::Ownership>();
  Query q = NewQuery();
  q.Filter.push_back(queryStmt{std::move(clause), std::move(args)});
  auto [sql, sqlArgs] = ownershipsQuery(0, false, std::move(q));
  return query<ds::Ownership>(*db, sql, sqlArgs);
}

TULMAR_DBL_REPOSITORY(ownerships);

}  // namespace tulmar::dbl
