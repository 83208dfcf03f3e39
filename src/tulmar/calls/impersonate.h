#pragma once
// Who may impersonate another organisation, and with which rights, is
// decided by the one active ImpersonateResolver. It lives in a process-wide
// holder that is replaced as a whole; readers load it at the moment they
// need it, without a lock, and get defaultImpersonateResolver while nothing
// has been stored.

#include <memory>
#include <string_view>
#include <vector>

#include "dbl/dbl.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "tulmar/calls/call_status.h"

namespace tulmar::tulmar {

// Implementations may be called from any number of threads at once.
class ImpersonateResolver {
 public:
  virtual ~ImpersonateResolver() = default;
  // No error: the session may start an impersonation.
  virtual helpers::Error Allowed(dbl::DBL& db, const ds::Session& session) const = 0;
  // The rights the session holds while it impersonates; an error means it
  // may not impersonate (any longer).
  virtual helpers::Res<std::vector<ds::AccessRight>> Rights(dbl::DBL& db, const ds::Session& session) const = 0;
};

// Only system administrators may impersonate; they then read and write every
// registered resource type. Holds no state.
class defaultImpersonateResolver final : public ImpersonateResolver {
 public:
  // "access denied: only system admins can impersonate" for any other account.
  helpers::Error Allowed(dbl::DBL& db, const ds::Session& session) const override;
  // One right with read and write per name of ds::PermTypeRegistry(), in the
  // registry's order; "access denied" for any other account.
  helpers::Res<std::vector<ds::AccessRight>> Rights(dbl::DBL& db, const ds::Session& session) const override;
};

// What the process-wide value holds, whatever the resolver inside.
struct resolverHolder {
  std::shared_ptr<const ImpersonateResolver> r;
};

// Replaces the active resolver; null stores the default. Calls already
// running keep the resolver they loaded.
void StoreImpersonateResolver(std::shared_ptr<const ImpersonateResolver> r);

// The active resolver: the stored one, or the default when none was stored.
std::shared_ptr<const ImpersonateResolver> ActiveImpersonateResolver();

// ---- Rewriting one session row after reading it (refresh, impersonation
// start and stop). ----

// "home org no longer exists": restoreHomeSession returns this very value,
// never wrapped; callers compare with ==.
extern const helpers::Error ErrHomeOrgGone;

struct ReloadedSession : CallStatus {
  ds::Session session;  // the row as re-read; on failure the one passed in
};

// Waits for the session's transaction lock (held until `tx` ends), then
// re-reads its row with the secret columns: 401 "session %d no longer
// exists" when it is gone, 500 for a failed lock or read.
ReloadedSession lockAndReloadSession(dbl::DBL& tx, const ds::Session& session);

// A copy of `session` back in its home organisation: not impersonating,
// home 0, no bound role, the home organisation re-read (empty for 0).
// Writes nothing. ErrHomeOrgGone when that organisation no longer exists.
helpers::Res<ds::Session> restoreHomeSession(dbl::DBL& tx, std::string_view traceID, const ds::Session& session);

}  // namespace tulmar::tulmar
