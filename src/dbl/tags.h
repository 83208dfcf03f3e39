#pragma once
// tags: the repository of table tags, one row per tag name and organisation
// (0 for a global tag, which every organisation sees); the unique index on
// (name, org_id) keeps a name once per organisation.
//
// Reads for an org id above 0 see the global tags and that organisation's;
// 0 sees every tag. Tags are never scoped through ownership rows, though a
// create writes one. Database errors come back unchanged (a second name in
// one organisation as the PostgreSQL error 23505, see IsUniqueViolation;
// single-row reads give ErrNoRows); nothing is logged.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/tag.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class tags : public base {
 public:
  // One page of the visible tags and the total.
  helpers::Res<Page<ds::Tag>> GetByQuery(int64_t orgID, Query q) const;
  // The visible tag of that id.
  helpers::Res<ds::Tag> GetByID(int64_t orgID, int64_t id) const;
  // Every tag of every organisation.
  helpers::Res<ds::List<ds::Tag>> GetAll() const;
  // Every tag of exactly this name, in any organisation.
  helpers::Res<ds::List<ds::Tag>> GetByName(std::string_view name) const;
  // The tags of this name the organisation sees.
  helpers::Res<ds::List<ds::Tag>> GetByOrgAndName(int64_t orgID, std::string_view name) const;
  // ID 0: inserts name and static with `orgID` as the organisation (not
  // t.OrgID) and the ownership row of `orgID` made by `accountID`.
  // Otherwise updates name, static and org id. Then re-reads the row; on
  // any failure t comes back beside the error.
  helpers::Res<ds::Tag> Upsert(const ds::Tag& t, int64_t accountID, int64_t orgID) const;
  // Refuses a tag that a group's tag set, an agent, a router, a config set
  // or a route refers to ("in use by <kind>: (<id>)<name>", the first kind
  // found), else removes the row and its ownership. Static-tag links are
  // neither consulted nor touched. ID 0 fails with "cannot delete without
  // primary key, <the record>" and sends nothing.
  helpers::Error Delete(const ds::Tag& t) const;

 private:
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q) const;
};

}  // namespace tulmar::dbl
