#pragma once
// auth/: logging in and the sessions it makes: login, single sign-on, the
// second factor, identity providers, session issuing and the caller's own
// session, the signing keys and their rotation, the gateways' key snapshot,
// and the system administrator's tasks at start-up. It uses the frame
// (tulmar/*.h, calls/, runtime/, sessions/), routers/ and tenancy/, and the
// packages of src/ (auth, mfa, dbl, ds ...).
//
// The calls that rewrite the caller's own session row under its lock and
// hand out a new pair (refresh, impersonation start and stop), split at the
// commit: the transaction, then the audit entry, the gateway broadcast and
// the reply. The split lets the transaction be measured on its own.

#include <optional>
#include <string>
#include <string_view>

#include "dbl/transaction.h"
#include "ds/tenancy.h"
#include "ds/types.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/parse_request.h"

namespace tulmar::tulmar::api {

// What a reissue's transaction leaves for the steps after it.
struct ReissueCall {
  // Empty when the transaction never began.
  std::optional<Parsed<ds::Any, dbl::Object>> p;
  // Set when the body or the commit failed: everything rolled back.
  dbl::Outcome failed;
  // The session as the audit entry names it, the entry's object and text.
  ds::Session session;
  dbl::Object object;
  std::string audit;
  // No pair and no failure: the home organisation was gone and the session
  // has been deleted.
  std::optional<IssuedSession> issued;
};

// The refresh of the session the payload names, up to its commit; nothing
// is logged to the audit table and nothing broadcast.
ReissueCall RefreshInTransaction(const apiHandler& h, std::string_view payload);

// After the commit: the failure through HandleError; else the audit entry,
// the broadcast and the pair; for a deleted session the broadcast and a 401
// without audit entry.
void FinishReissue(const apiHandler& h, const std::string& reply, const ReissueCall& call);

}  // namespace tulmar::tulmar::api
