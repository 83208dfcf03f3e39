#include "dbl/tags.h"

#include <fmt/format.h>

#include "dbl/filters.h"
#include "dbl/query.h"
#include "dbl/repository.h"
#include "dbl/sqlquery.h"

namespace tulmar::dbl {

using helpers::Res;

namespace {

std::string tagsSelect() { return fmt::format("SELECT {} FROM tags", fmt::join(getCols("tags"), ", ")); }

}  // namespace

Res<ds::List<ds::Tag>> tags::GetAll() const {
  return query<ds::Tag>(*db, tagsSelect() + " ORDER BY tags.id", {});
}

Res<ds::Tag> tags::GetByID(int64_t orgID, int64_t id) const {
  return queryRow<ds::Tag>(
      *db, tagsSelect() + " WHERE tags.id = $1 AND ($2 <= 0 OR tags.org_id IN (0, $2)) LIMIT 1", {id, orgID});
}

Res<ds::Tag> tags::GetByOrgName(int64_t orgID, std::string_view name) const {
  return queryRow<ds::Tag>(*db, tagsSelect() + " WHERE tags.org_id = $1 AND tags.name = $2 LIMIT 1", {orgID, name});
}

Res<ds::Tag> tags::Upsert(const ds::Tag& t) const {
  const std::string returning = fmt::format(" RETURNING {}", fmt::join(getCols("tags"), ", "));
  if (t.ID == 0)
    return queryRow<ds::Tag>(*db,
                             "INSERT INTO tags (name, static, org_id, created_at, updated_at) "
                             "VALUES ($1, $2, $3, NOW(), NOW())" + returning,
                             {t.Name, t.Static, t.OrgID});
  return queryRow<ds::Tag>(*db,
                           "UPDATE tags SET name = $1, static = $2, org_id = $3, updated_at = NOW() WHERE id = $4" +
                               returning,
                           {t.Name, t.Static, t.OrgID, t.ID});
}

TULMAR_DBL_REPOSITORY(tags);

}  // namespace tulmar::dbl
