#pragma once
// configSets: the repository of config sets (table config_sets) with their
// option values (config_values) and tags (config_set_tags). A set belongs
// to the organisation that created it through one ownership row (resource
// type "configset"), which an update never touches.
//
// One statement reads sets together with their values and tags, each an
// unordered list, '{}' (an empty list) when there is none. GetByQuery and
// GetByID with orgID > 0 see only the sets that organisation owns, 0 every
// set; GetByOrgID and GetByOrgIDComponentType always read by owner, so 0
// means the sets owned by organisation 0.
//
// Writes open no transaction: the caller runs them in its own, which
// undoes a failed Upsert. Errors are the database's, unchanged; GetByID
// gives ErrNoRows when no set matches.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "dbl/args.h"
#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/config.h"
#include "ds/enums.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// The row of a counted config set read.
using configSetsCount = counted<ds::ConfigSet>;

class configSets : public base {
 public:
  // One page of `q` and the total before paging.
  helpers::Res<Page<ds::ConfigSet>> GetByQuery(int64_t orgID, Query q) const;
  helpers::Res<ds::ConfigSet> GetByID(int64_t orgID, int64_t id) const;
  // The sets whose ownership names `orgID` (0 included).
  helpers::Res<ds::List<ds::ConfigSet>> GetByOrgID(int64_t orgID) const;
  // The same, of one component type.
  helpers::Res<ds::List<ds::ConfigSet>> GetByOrgIDComponentType(int64_t orgID,
                                                                const ds::ComponentType& componentType) const;

  // The set's values, tags, row and ownership in one batch. ID 0 gives
  // ErrMissingPrimaryKey and sends nothing; an id without rows succeeds.
  helpers::Error Delete(const ds::ConfigSet& set) const;
  // ID 0 inserts the set with an ownership of `orgID` made by `accountID`;
  // any other ID updates name, type and weight. Then the values and tags
  // are rewritten whole under the set's own id (whatever ConfigSetID a
  // value carries) and the set is read back. The first failing step ends
  // it with its error beside the set as given (with its new id once
  // inserted), or beside an empty set when the read-back failed.
  helpers::Res<ds::ConfigSet> Upsert(int64_t accountID, int64_t orgID, const ds::ConfigSet& set) const;

 private:
  std::pair<std::string, Args> buildQuery(int64_t orgID, bool withCount, Query q) const;
  // The query of the reads by owner.
  Query byOwner(int64_t orgID) const;
  helpers::Error replaceChildren(const ds::ConfigSet& set) const;
};

}  // namespace tulmar::dbl
