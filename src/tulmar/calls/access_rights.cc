/*
 * Works out a session's access rights by trying the sources in order, the first that applies being
 * final. Both public overloads start with the same helper and differ only in where the explicit
 * perms rows come from: the request's cache or the table, or the caller's own list.
 */
#include "tulmar/calls/access_rights.h"

#include <optional>
#include <utility>

#include "dbl/perms_repo.h"
#include "ds/enums.h"
#include "tulmar/calls/impersonate.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

// A role without a list of rights gives an empty list, not an error.
std::vector<ds::AccessRight> RightsOf(const ds::Role& role) {
  return role.AccessRights.value_or(std::vector<ds::AccessRight>{});
}

std::vector<ds::AccessRight> RightsOf(const std::vector<ds::Perm>& rows) {
  std::vector<ds::AccessRight> out;
  out.reserve(rows.size());
  for (const ds::Perm& p : rows) out.push_back(ds::AccessRight{p.ResourceType, p.Read, p.Write});
  return out;
}

}  // namespace

namespace {

// Sources 1 to 4; none when source 5 decides.
std::optional<Res<std::vector<ds::AccessRight>>> rightsBeforePerms(dbl::DBL& db, const ds::Session& session) {
  if (session.Kind == ds::SessionKind::APIToken && session.RoleBound) {
    // Fails here instead of falling through, so a token whose role is gone never picks up the
    // account's wider rights.
    if (session.Role.ID == 0) return Error::New("access denied: the role this token is bound to no longer exists");
    return RightsOf(session.Role);
  }
  if (session.Impersonate) return ActiveImpersonateResolver()->Rights(db, session);
  // Tested before the roles, so an administrator who also has a role still gets the empty list.
  if (session.Account.AccountType == ds::AccountType::SystemAdmin) return std::vector<ds::AccessRight>{};
  if (session.Role.ID != 0) return RightsOf(session.Role);
  if (session.Account.Role.ID > 0) return RightsOf(session.Account.Role);
  return std::nullopt;
}

}  // namespace

Res<std::vector<ds::AccessRight>> GetAccessRightsForSession(dbl::DBL& db, const ds::Session& session,
                                                            ds::Request* request) {
  // The optional tells whether a source decided; the result inside may be an error, which also
  // ends the search.
  if (auto decided = rightsBeforePerms(db, session)) return std::move(*decided);

  // An empty cached list counts as not cached, so the table is read again.
  if (request != nullptr && request->Perms && !request->Perms->empty()) return RightsOf(*request->Perms);
  auto rows = db.Perms.GetForOrgAccount(session.Org.ID, session.Account.ID);
  if (!rows.ok()) {
    // The database's text stays out of a reply that the caller may see.
    return Errorf("Failed to retrieve permissions for account {}({}) on org {}({})", session.Account.Name,
                  session.Account.ID, session.Org.Name, session.Org.ID);
  }
  std::vector<ds::Perm> found = rows->value_or(std::vector<ds::Perm>{});
  std::vector<ds::AccessRight> rights = RightsOf(found);
  // Moved only after the rights were built from the rows.
  if (request != nullptr && !found.empty()) request->Perms = std::move(found);
  return rights;
}

Res<std::vector<ds::AccessRight>> GetAccessRightsForSession(dbl::DBL& db, const ds::Session& session,
                                                            const std::vector<ds::Perm>& rows) {
  if (auto decided = rightsBeforePerms(db, session)) return std::move(*decided);
  return RightsOf(rows);
}

}  // namespace tulmar::tulmar
