#pragma once
// roles: the repository of tables roles and roles_access_rights. Which
// organisation a role belongs to is its ownership row (resource type
// "role"); a role owned by organisation 0 is a system role, visible to all.

#include <cstdint>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/tenancy.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class roles : public base {
 public:
  // The role with its rights, by id alone: `orgID` is not applied.
  helpers::Res<ds::Role> GetByID(int64_t orgID, int64_t id) const;
  // One page of `q` with its total: for orgID > 0 the roles that
  // organisation owns, else every role.
  helpers::Res<Page<ds::Role>> GetByQuery(int64_t orgID, Query q) const;
  // One page of `q` with its total: for orgID > 0 the roles that
  // organisation owns and the system roles, else every role. Each role
  // comes with its rights ordered by resource type (empty, never null).
  helpers::Res<Page<ds::Role>> GetByQueryIncSystem(int64_t orgID, Query q) const;
};

}  // namespace tulmar::dbl
