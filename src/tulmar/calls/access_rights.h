#pragma once
// The rights of a session in its organisation: per resource type, whether
// it may read and whether it may write. The first source that applies
// decides:
//   1. an API token bound to a role: that role's rights ("access denied: the
//      role this token is bound to no longer exists" once it is deleted);
//   2. an impersonating session: Rights of the active ImpersonateResolver;
//   3. a system administrator: no rights (the permission check grants such
//      a session before it asks);
//   4. a role of the session, then the account's role in the organisation;
//   5. the account's explicit perms rows in the organisation.
// The explicit rows are cached in the request, when one is given, so that
// they are read once per API call; only a successful read that found rows
// fills the cache.

#include <vector>

#include "dbl/dbl.h"
#include "ds/api.h"
#include "ds/tenancy.h"
#include "helpers/res.h"

namespace tulmar::tulmar {

// `request` may be null. On failure there is no list, and the request's
// cache is unchanged.
helpers::Res<std::vector<ds::AccessRight>> GetAccessRightsForSession(dbl::DBL& db, const ds::Session& session,
                                                                     ds::Request* request);

// The same for a caller that has read the session's explicit perms rows in
// its organisation already (`rows`, empty when there are none): source 5
// takes them instead of reading the table.
helpers::Res<std::vector<ds::AccessRight>> GetAccessRightsForSession(dbl::DBL& db, const ds::Session& session,
                                                                     const std::vector<ds::Perm>& rows);

}  // namespace tulmar::tulmar
