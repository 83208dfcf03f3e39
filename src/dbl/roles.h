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

// The row of the counted list reads.
using rolesCount = counted<ds::Role>;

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

  // ID 0 inserts the role (name, org_id, description, both times NOW()) and
  // its ownership row of `orgID` made by `accountID`; another ID rewrites
  // name, org_id and description, the ownership row untouched. Then each of
  // r's rights is written in one statement, replacing the stored flags of
  // its type; rights r does not name keep their rows. Returns r with its id.
  // The first failing statement ends it with its error.
  helpers::Res<ds::Role> Upsert(int64_t accountID, int64_t orgID, ds::Role r) const;
  // The number of unexpired sessions bound to the role.
  helpers::Res<int64_t> SessionsUsingRole(int64_t roleID) const;
  // In one batch: the role (its rights go with it) and its ownership row.
  // A missing role is no error; ID 0 gives ErrMissingPrimaryKey and sends
  // nothing.
  helpers::Error Delete(const ds::Role& r) const;
};

}  // namespace tulmar::dbl
