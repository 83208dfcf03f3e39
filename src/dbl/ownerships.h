#pragma once
// ownerships: the repository of table ownerships, which records the one
// organisation (and the creating account) that owns each managed resource,
// named by its permission resource type and row id.
//
// Every read selects the registered ownership columns followed by the
// sub-rows account (secrets blank) and org, so a row whose account or
// organisation is gone still reads, with that record left empty. Database
// errors come back unchanged; single-row reads give ErrNoRows.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/base.h"
#include "dbl/pgx.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/tenancy.h"
#include "ds/types.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// Resource type -> resource ids, the question of GetAccessForIDs.
using ResourceIDs = std::map<std::string, std::vector<int64_t>, std::less<>>;

// The row of the counted list read.
using ownershipsCount = counted<ds::Ownership>;

class ownerships : public base {
 public:
  // One page of `q` with its total; orgID 0 spans every organisation.
  helpers::Res<Page<ds::Ownership>> GetByQuery(int64_t orgID, Query q) const;
  // The row by its own id; orgID 0 any organisation, another only that one.
  helpers::Res<ds::Ownership> GetByID(int64_t orgID, int64_t id) const;
  // The first ownership row of one resource, with its account and
  // organisation; orgID 0 looks in every organisation, any other id only in
  // that one. ErrNoRows when there is none.
  helpers::Res<ds::Ownership> GetByResourceID(int64_t orgID, int64_t resourceID, std::string_view resourceType) const;
  // The rows of those resources of one type; an empty list gives none.
  helpers::Res<ds::List<ds::Ownership>> GetByResourceIDs(int64_t orgID, std::string_view resourceType,
                                                         const std::vector<int64_t>& resourceIDs) const;
  // Every row of one type; orgID 0 in every organisation.
  helpers::Res<ds::List<ds::Ownership>> GetByResourceType(int64_t orgID, std::string_view resourceType) const;
  // Every row but those of audit entries and sessions, newest first.
  helpers::Res<ds::List<ds::Ownership>> GetForDebug() const;
  // The rows of exactly organisation orgID (for 0: those of no organisation)
  // but those of types org, perm, session and logentry.
  helpers::Res<ds::List<ds::Ownership>> ResourcesForOrgID(int64_t orgID) const;

  // In one statement, every row of organisation orgID whose type is a key of
  // `ids` and whose resource id is in that key's list. Keys with an empty
  // list add no condition; with no non-empty list at all the result is
  // empty and nothing is sent.
  helpers::Res<ds::List<ds::Ownership>> GetAccessForIDs(int64_t orgID, const ResourceIDs& ids) const;

  // Every row of the resource; none is no error.
  helpers::Error DeleteByResourceID(std::string_view resourceType, int64_t resourceID) const;
  // ID 0 inserts the row, another rewrites type, resource, account and
  // organisation; then the row is re-read (organisation 0), so an id that
  // does not exist ends in ErrNoRows. A failed statement: the record as
  // given and the error.
  helpers::Res<ds::Ownership> Upsert(ds::Ownership o) const;
  // Deletes the rows whose resource is gone: of each type of the resource
  // registry's owned types (ds::OwnedResources()) those without a row of
  // that id in the type's table, and every row of any other type. Returns
  // the command tag (rows deleted).
  helpers::Res<CommandTag> CleanUp() const;

 private:
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q) const;
};

}  // namespace tulmar::dbl
