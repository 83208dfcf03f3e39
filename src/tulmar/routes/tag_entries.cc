/*
 * Looks tag ids up in one organisation's tags and remembers only the hits, so repeats cost no
 * query.
 */
#include "tulmar/routes/tag_entries.h"

#include "dbl/tags.h"
#include "helpers/error.h"

namespace tulmar::tulmar {

CallStatus TagLookups::Check(int64_t id) {
  if (found_.count(id)) return {};
  if (auto tag = tx_.Tags.GetByID(orgID_, id); !tag.ok()) return {400, helpers::Errorf("tag with ID: {} not found", id)};
  found_.insert(id);
  return {};
}

}  // namespace tulmar::tulmar
