/*
 * Holds the process-wide choice of who may impersonate, and the two steps shared by code that
 * rewrites a session row: locking and re-reading it, and working out its form back in the home
 * organisation. Storing wraps the resolver in a new holder and swaps that holder in atomically;
 * loading takes a snapshot and falls back to one shared default. The two session steps run on the
 * caller's transaction and hand back a session value, so saving it is left to the caller.
 */
#include "tulmar/calls/impersonate.h"

#include <atomic>

#include "ds/enums.h"
#include "dbl/orgs.h"
#include "dbl/rows.h"
#include "dbl/sessions.h"
#include "ds/perms.h"
#include "log/log.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

const Error ErrHomeOrgGone = Error::New("home org no longer exists");

namespace {

std::shared_ptr<const ImpersonateResolver> DefaultResolver() {
  // Allocated once and never deleted, so threads still running during static destruction can go on
  // using it.
  static const auto* r = new std::shared_ptr<const ImpersonateResolver>(std::make_shared<defaultImpersonateResolver>());
  return *r;
}

// Empty until the first store.
std::atomic<std::shared_ptr<const resolverHolder>>& Holder() {
  static auto* h = new std::atomic<std::shared_ptr<const resolverHolder>>();
  return *h;
}

}  // namespace

Error defaultImpersonateResolver::Allowed(dbl::DBL& /*db*/, const ds::Session& session) const {
  if (IsSystemAdmin(session)) return {};
  return Error::New("access denied: only system admins can impersonate");
}

Res<std::vector<ds::AccessRight>> defaultImpersonateResolver::Rights(dbl::DBL& /*db*/,
                                                                     const ds::Session& session) const {
  // The check is repeated here, so a session that is no longer an administrator's is refused even
  // if Allowed passed earlier.
  if (!IsSystemAdmin(session)) return Error::New("access denied");
  std::vector<ds::AccessRight> out;
  out.reserve(ds::PermTypeRegistry().size());
  for (const auto& [name, type] : ds::PermTypeRegistry()) out.push_back(ds::AccessRight{name, true, true});
  return out;
}

void StoreImpersonateResolver(std::shared_ptr<const ImpersonateResolver> r) {
  // Null is replaced before wrapping, so a stored holder carries a resolver.
  if (!r) r = DefaultResolver();
  Holder().store(std::make_shared<const resolverHolder>(resolverHolder{std::move(r)}));
}

std::shared_ptr<const ImpersonateResolver> ActiveImpersonateResolver() {
  // This local reference keeps the holder alive while its resolver is copied out, even if another
  // thread stores a replacement meanwhile.
  const std::shared_ptr<const resolverHolder> h = Holder().load();
  if (h && h->r) return h->r;
  return DefaultResolver();
}

ReloadedSession lockAndReloadSession(dbl::DBL& tx, const ds::Session& session) {
  ReloadedSession out;
  out.session = session;
  if (Error err = tx.Sessions.Lock(session.ID)) {
    out.status = 500;
    out.err = Errorf("failed to acquire session lock: {}", err);
    return out;
  }
  // Reading before the lock could return a row that its current holder is about to change.
  auto row = tx.Sessions.GetByIDInsecure(0, session.ID);
  if (!row.ok()) {
    // Only the no-rows error means the session is gone; a failed read must not look like a logout.
    const bool gone = row.err().Is(dbl::ErrNoRows);
    out.status = gone ? 401 : 500;
    out.err = gone ? Errorf("session {} no longer exists", session.ID)
                   : Errorf("failed to reload session: {}", row.err());
    return out;
  }
  out.session = std::move(row).value();
  return out;
}

Res<ds::Session> restoreHomeSession(dbl::DBL& tx, std::string_view traceID, const ds::Session& session) {
  ds::Session home = session;
  // The order matters, because the next line clears the source: OrgID 7 with HomeOrgID 3 becomes
  // OrgID 3 with HomeOrgID 0. A session whose HomeOrgID is already 0 ends with both at 0 and an
  // empty organisation.
  home.OrgID = home.HomeOrgID;
  home.HomeOrgID = 0;
  home.Impersonate = false;
  // Cleared before the return for id 0, so nothing of the organisation being left stays in the
  // copy.
  home.Role = ds::Role{};
  home.Org = ds::Org{};
  if (home.OrgID == 0) return home;
  auto org = tx.Orgs.GetByIDSecure(0, home.OrgID);
  if (!org.ok()) {
    if (org.err().Is(dbl::ErrNoRows)) {
      log::Warning("{} home org {} not found", traceID, home.OrgID);
      return ErrHomeOrgGone;
    }
    return Errorf("failed to look up home org {}: {}", home.OrgID, org.err());
  }
  home.Org = std::move(org).value();
  return home;
}

}  // namespace tulmar::tulmar
