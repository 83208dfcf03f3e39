#pragma once
// The tag side of the static tags an agent or router reports: each name
// becomes a static tag of the component's owner organisation (made when
// missing, marked static when it is not) and is linked as a tag and a
// static tag. The callers write their component and decide what a failure
// means for them.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ds/tag.h"
#include "ds/types.h"
#include "helpers/error.h"

namespace tulmar::dbl {
class DBL;
}

namespace tulmar::tulmar {

struct staticTagsApplied {
  std::vector<ds::Tag> tags;     // the component's tags, new links appended
  std::vector<ds::Tag> statics;  // the reported names' tags, in their order
  bool tagsChanged = false;      // a tag link was added
  bool staticChanged = false;    // the static list differs from the stored one
  helpers::Error readErr;        // the tags could not be read: nothing done
  helpers::Error createErr;      // a tag could not be made: the step ended
  ds::Tag failed;                // the tag createErr is about
};

// A tag as log lines show it: its JSON.
std::string shownTag(const ds::Tag& tag);

// On `tx`, a transaction-bound handle. Every tag write runs in a savepoint,
// so a refused one leaves the transaction usable: a tag another writer made
// meanwhile (23505) is read back and used; a failed static mark is passed
// to `updateFailed` and the tag is linked as it is. A name given twice
// counts once.
staticTagsApplied applyStaticTags(dbl::DBL& tx, int64_t ownerOrgID, const ds::List<ds::Tag>& tags,
                                  const ds::List<ds::Tag>& statics, const std::vector<std::string>& names,
                                  const std::function<void(const helpers::Error&, const ds::Tag&)>& updateFailed);

}  // namespace tulmar::tulmar
