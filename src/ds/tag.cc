/*
 * Maps the fields of a tag to their serialised keys, in one description built on first use and
 * shared afterwards.
 */
#include "ds/tag.h"

#include "ds/describe.h"

namespace tulmar::ds {

const Description& Tag::Describe() {
  using R = Tag;
  static const Description d = MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Static, "static"),
      DS_FIELD(OrgID, "orgId"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
  });
  return d;
}

}  // namespace tulmar::ds
