#include "dbl/ownerships.h"

#include <fmt/format.h>

#include <utility>

#include "dbl/accounts_cols.h"
#include "dbl/filters.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"

namespace tulmar::dbl {

using helpers::Res;

namespace {

constexpr std::string_view kSelect =
    "SELECT {}, "
    "COALESCE((SELECT ROW({}) FROM accounts WHERE accounts.id = ownerships.account_id), ROW()) AS account, "
    "COALESCE((SELECT ROW({}) FROM orgs WHERE orgs.id = ownerships.org_id), ROW()) AS org "
    "FROM ownerships";

// The shared select: orgID 0 reads every organisation.
std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q) {
  std::vector<std::string> cols = getCols("ownerships");
  if (withCount) cols.emplace_back("COUNT(*) OVER() AS count");
  const std::string base = fmt::format(fmt::runtime(kSelect), fmt::join(cols, ","),
                                       fmt::join(accountsCols({"password", "salt", "attributes"}, false), ","),
                                       fmt::join(orgsCols({"accounts"}, false), ","));
  if (q.ShouldJoin("accounts")) q.Join("LEFT JOIN accounts ON accounts.id = ownerships.account_id");
  if (q.ShouldJoin("orgs")) q.Join("LEFT JOIN orgs ON orgs.id = ownerships.org_id");
  if (orgID != 0) q.Where("ownerships.org_id = ?", orgID);
  return q.ToSQL(base);
}

}  // namespace

Res<ds::Ownership> ownerships::GetByResourceID(int64_t orgID, int64_t resourceID, std::string_view resourceType) const {
  Query q = NewQuery();
  q.Where("ownerships.resource_type = ?", std::string(resourceType));
  q.Where("ownerships.resource_id = ?", resourceID);
  q.Limit(1);
  auto [sql, args] = buildQuery(orgID, false, std::move(q));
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
  auto [sql, sqlArgs] = buildQuery(0, false, std::move(q));
  return query<ds::Ownership>(*db, sql, sqlArgs);
}

}  // namespace tulmar::dbl
