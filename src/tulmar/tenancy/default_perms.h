#pragma once
// tenancy/: who is who: accounts, organisations, ownerships, roles,
// explicit permissions (and the sets a new member gets), private and shared
// tokens, with their API. It uses the frame (tulmar/*.h, calls/) and the
// packages of src/ (auth, dbl, ds ...).
//
// The explicit permission sets an account gets when it joins an
// organisation: "account" reads the components and what is placed on them,
// "admin" reads and writes every registered resource type. Both are rows
// of the resource registry (ds/resources.h).

#include <string_view>
#include <vector>

#include "dbl/dbl.h"
#include "ds/tenancy.h"
#include "helpers/error.h"

namespace tulmar::tulmar {

// Fresh copies of the constant sets, each row with the account's and the
// organisation's IDs; nothing else of them is used.
std::vector<ds::Perm> accountDefaultPerms(const ds::Account& account, const ds::Org& org);
std::vector<ds::Perm> adminDefaultPerms(const ds::Account& account, const ds::Org& org);

// Inserts the set named `kind` ("admin" or "account", compared exactly) for
// the account in the organisation with one statement on `db` (inside the
// caller's transaction when `db` is bound to one). Existing rows are not
// looked for. A failure is "save permissions failed, " wrapping the
// database's error, and nothing is stored. Any other kind stores nothing
// and fails.
helpers::Error addDefaultPermissions(dbl::DBL& db, std::string_view kind, const ds::Org& org,
                                     const ds::Account& account);

}  // namespace tulmar::tulmar
