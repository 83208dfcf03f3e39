#include "dbl/shared_tokens.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dbl/accounts_cols.h"
#include "dbl/filters.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"

namespace tulmar::dbl {

using helpers::Res;

namespace {

constexpr std::string_view kSelect =
    "SELECT {0}, "
    "COALESCE((SELECT ROW({1}) FROM private_tokens "
    "WHERE private_tokens.id = shared_tokens.private_token_id), ROW()) AS private_token, "
    "COALESCE((SELECT ROW({2}) FROM orgs WHERE orgs.id = shared_tokens.owner_org_id), ROW()) AS owner_org, "
    "COALESCE((SELECT ARRAY_AGG(ROW({2})) FROM orgs JOIN sharedtoken_orgs ON orgs.id=sharedtoken_orgs.org_id "
    "WHERE sharedtoken_orgs.shared_token_id = shared_tokens.id), '{{}}') AS shared_orgs "
    "FROM shared_tokens";

// The private token columns, the token text blank.
std::vector<std::string> privateTokensCols() { return excludeColumns("private_tokens", {{"token", "''"}}); }

// The shared select: with orgID > 0 the tokens that organisation owns or is
// attached to.
std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q) {
  std::vector<std::string> cols = getCols("shared_tokens");
  if (withCount) cols.emplace_back("COUNT(*) OVER() AS count");
  const std::string base = fmt::format(fmt::runtime(kSelect), fmt::join(cols, ","), fmt::join(privateTokensCols(), ","),
                                       fmt::join(orgsCols({"accounts"}, false), ","));
  q.GroupBy("shared_tokens.id");
  if (orgID > 0) {
    q.Join("LEFT JOIN ownerships ON ownerships.org_id = ?", orgID);
    q.Join("LEFT JOIN sharedtoken_orgs ON sharedtoken_orgs.shared_token_id=shared_tokens.id");
    q.Where(
        "((ownerships.resource_type = ? AND ownerships.resource_id = shared_tokens.id) OR "
        "sharedtoken_orgs.org_id = ?)",
        "sharedtoken", orgID);
  } else if (q.ShouldJoin("sharedtoken_orgs")) {
    q.Join("LEFT JOIN sharedtoken_orgs ON sharedtoken_orgs.shared_token_id=shared_tokens.id");
  }
  return q.ToSQL(base);
}

}  // namespace

Res<ds::List<ds::SharedToken>> sharedTokens::GetByOrgID(int64_t orgID) const {
  Query q = NewQuery();
  q.RequestJoin("sharedtoken_orgs");
  q.Where("sharedtoken_orgs.org_id = ?", orgID);
  auto [sql, args] = buildQuery(0, false, std::move(q));
  return query<ds::SharedToken>(*db, sql, args);
}

}  // namespace tulmar::dbl
