#pragma once
// tags: the repository of table tags, one row per tag name and organisation
// (0 for tags of no organisation); the unique index on (name, org_id) keeps
// a name once per organisation.
//
// For now the operations the agent synchronisation needs; the tags API
// brings the rest. No organisation scoping, no ownership rows. Database
// errors come back unchanged (a second name in one organisation as the
// PostgreSQL error 23505, see IsUniqueViolation); nothing is logged.

#include <cstdint>
#include <string_view>

#include "dbl/base.h"
#include "ds/tag.h"
#include "ds/types.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class tags : public base {
 public:
  // Every tag of every organisation, by id.
  helpers::Res<ds::List<ds::Tag>> GetAll() const;
  // The tag of that id; an org id above 0 finds only tags of that
  // organisation and of organisation 0. ErrNoRows when there is none.
  helpers::Res<ds::Tag> GetByID(int64_t orgID, int64_t id) const;
  // The tag of that organisation and name; ErrNoRows when there is none.
  helpers::Res<ds::Tag> GetByOrgName(int64_t orgID, std::string_view name) const;
  // ID 0: a plain INSERT of name, static and org id, stamped now. Otherwise
  // an UPDATE of those three and updated_at. Returns the stored row.
  helpers::Res<ds::Tag> Upsert(const ds::Tag& t) const;
};

}  // namespace tulmar::dbl
