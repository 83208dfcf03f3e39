#include "dbl/roles.h"

#include <string>
#include <utility>
#include <vector>

#include "dbl/accounts_cols.h"
#include "dbl/repository.h"

namespace tulmar::dbl {

using helpers::Res;

namespace {

// The shared select. With orgID > 0 only roles owned by that organisation
// (and by organisation 0 when `incSystem`).
std::pair<std::string, Args> rolesQuery(int64_t orgID, bool withCount, bool incSystem, Query q) {
  subRowSelect select("roles", withCount);
  select.Item(roleRights() + " AS access_rights");
  if (orgID > 0) {
    q.Join("JOIN ownerships ON ownerships.resource_id=roles.id");
    if (incSystem)
      q.Where("ownerships.org_id IN (?, ?) AND ownerships.resource_type = ?", orgID, int64_t{0}, "role");
    else
      q.Where("ownerships.org_id = ? AND ownerships.resource_type = ?", orgID, "role");
  }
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

TULMAR_DBL_REPOSITORY(roles);

}  // namespace tulmar::dbl
