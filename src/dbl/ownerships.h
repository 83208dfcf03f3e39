#pragma once
// ownerships: the repository of table ownerships, which records the one
// organisation (and the creating account) that owns each managed resource,
// named by its permission resource type and row id.
//
// Every read selects the registered ownership columns followed by the
// sub-rows account (secrets blank) and org, so a row whose account or
// organisation is gone still reads, with that record left empty. Database
// errors come back unchanged.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/base.h"
#include "ds/tenancy.h"
#include "ds/types.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// Resource type -> resource ids, the question of GetAccessForIDs.
using ResourceIDs = std::map<std::string, std::vector<int64_t>, std::less<>>;

class ownerships : public base {
 public:
  // The first ownership row of one resource, with its account and
  // organisation; orgID 0 looks in every organisation, any other id only in
  // that one. ErrNoRows when there is none.
  helpers::Res<ds::Ownership> GetByResourceID(int64_t orgID, int64_t resourceID, std::string_view resourceType) const;

  // In one statement, every row of organisation orgID whose type is a key of
  // `ids` and whose resource id is in that key's list. Keys with an empty
  // list add no condition; with no non-empty list at all the result is
  // empty and nothing is sent.
  helpers::Res<ds::List<ds::Ownership>> GetAccessForIDs(int64_t orgID, const ResourceIDs& ids) const;
};

}  // namespace tulmar::dbl
