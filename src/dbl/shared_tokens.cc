#include "dbl/shared_tokens.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dbl/accounts_cols.h"
#include "dbl/private_tokens.h"
#include "dbl/query.h"
#include "dbl/repository.h"
#include "dbl/sqlquery.h"

namespace tulmar::dbl {

using helpers::Res;

namespace {

// The shared select: with orgID > 0 the tokens that organisation owns or is
// attached to.
std::pair<std::string, Args> sharedTokensQuery(int64_t orgID, bool withCount, Query q) {
  const std::string org = columnList(orgsCols({}, false));
  subRowSelect select("shared_tokens", withCount);
  select.Row("private_token", columnList(privateTokensCols({"token"}, false)), "private_tokens",
             "private_tokens.id = shared_tokens.private_token_id");
  select.Row("owner_org", org, "orgs", "orgs.id = shared_tokens.owner_org_id");
  select.Rows("shared_orgs", org, "orgs JOIN sharedtoken_orgs ON orgs.id=sharedtoken_orgs.org_id",
              "sharedtoken_orgs.shared_token_id = shared_tokens.id");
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
  return q.ToSQL(select.Text());
}

}  // namespace

void deleteSharedTokens(Batch& b, const std::vector<int64_t>& ids) {
  b.Queue("DELETE FROM shared_tokens WHERE id = ANY ($1);", {ids});
  b.Queue("DELETE FROM sharedtoken_orgs WHERE shared_token_id = ANY ($1);", {ids});
  b.Queue("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = ANY ($2);",
          {std::string("sharedtoken"), ids});
}

Res<ds::List<ds::SharedToken>> sharedTokens::GetByOrgID(int64_t orgID) const {
  Query q = NewQuery();
  q.RequestJoin("sharedtoken_orgs");
  q.Where("sharedtoken_orgs.org_id = ?", orgID);
  auto [sql, args] = sharedTokensQuery(0, false, std::move(q));
  return query<ds::SharedToken>(*db, sql, args);
}

TULMAR_DBL_REPOSITORY(sharedTokens);

}  // namespace tulmar::dbl
