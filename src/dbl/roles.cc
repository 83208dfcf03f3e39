#include "dbl/roles.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "dbl/filters.h"

namespace tulmar::dbl {

using helpers::Res;

namespace {

constexpr std::string_view kSelect =
    "SELECT {}, "
    "COALESCE((SELECT ARRAY_AGG(ROW(roles_access_rights.resource_type, roles_access_rights.read, "
    "roles_access_rights.write) ORDER BY roles_access_rights.resource_type) FROM roles_access_rights "
    "WHERE roles_access_rights.role_id = roles.id), '{{}}') AS access_rights "
    "FROM roles";

// The shared select. With orgID > 0 only roles owned by that organisation
// (and by organisation 0 when `incSystem`).
std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, bool incSystem, Query q) {
  std::vector<std::string> cols = getCols("roles");
  if (withCount) cols.emplace_back("COUNT(*) OVER() AS count");
  const std::string base = fmt::format(fmt::runtime(kSelect), fmt::join(cols, ","));
  if (orgID > 0) {
    q.Join("JOIN ownerships ON ownerships.resource_id=roles.id");
    if (incSystem)
      q.Where("ownerships.org_id IN (?, ?) AND ownerships.resource_type = ?", orgID, int64_t{0}, "role");
    else
      q.Where("ownerships.org_id = ? AND ownerships.resource_type = ?", orgID, "role");
  }
  q.GroupBy("roles.id");
  return q.ToSQL(base);
}

}  // namespace

Res<Page<ds::Role>> roles::GetByQueryIncSystem(int64_t orgID, Query q) const {
  auto [sql, args] = buildQuery(orgID, true, true, std::move(q));
  return queryCount<ds::Role>(*db, sql, args);
}

}  // namespace tulmar::dbl
