#pragma once
// What the agent and the router transfer share: the steps that give a
// component another private token inside the transfer's transaction, and
// the resynchronisation started once it has committed.
//
// Each step runs on the transaction-bound handle; a refusal carries the
// component as read as the audit object, and the caller rolls back. The
// success entries are queued on that handle (apiHandler::LogRequest), so a
// rollback leaves none. Token texts go only into the "private-token"
// override and old_tokens: never into an error, a log line or an entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dbl/dbl.h"
#include "dbl/transaction.h"
#include "ds/describe.h"
#include "ds/perms.h"
#include "ds/tenancy.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/parse_request.h"

namespace tulmar::tulmar {

// The body of a transfer: the destination, left alone by the permission
// check of bodies (only a system administrator transfers).
struct TransferBody : ds::ExcludePerm, ds::Transfer {
  static const ds::Description& Describe();
};

// The component a transfer moves, as read.
struct TransferredComponent {
  std::string_view kind;  // "agent" or "router": configs type, ownership type, the texts' word
  int64_t id = 0;
  std::string name;
  int64_t tokenID = 0;        // the private token it leaves; 0: the system token
  int64_t certificateID = 0;  // above 0: it carries a certificate
  dbl::Object object;         // the audit object of a refusal
};

// What the steps before the component's row changes decided.
struct TransferPlan {
  ds::Org dest;                           // id 0: the system
  ds::Ownership previousOwner;            // of the token left; empty for the system token
  std::optional<ds::PrivateToken> token;  // none: back to the system
  ds::Ownership tokenOwner;               // the new token's own row

  int64_t NewTokenID() const { return token ? token->ID : 0; }
};

// 403 "only system admin can transfer <kind>s to/from private" for anyone
// but a system administrator acting as itself; asked before the component
// is read.
dbl::Outcome TransferPermitted(const ds::Session& s, std::string_view kind);

// The steps before the component's row changes, in this order:
//   - 403 for a component carrying a certificate;
//   - the target organisation: the body's (400 when it does not read), or
//     the system, refused with 400 "<kind> %d is already owned by
//     organization system" when both body fields are 0 and the component
//     is on the system token already;
//   - the component's "private-token" configs row: 400 without one,
//     `startedWithToken` (400) when its value came from the component's own
//     options;
//   - the token it leaves and that token's owner row, in any organisation;
//   - the new token: the one named (its owner must be the target), or one
//     made for the target ("transferred_<id>", its entry filed under the
//     target organisation), or none;
//   - the "private-token" override (the new token's text, or empty);
//   - the old_tokens row of the token left.
dbl::Outcome PrepareTransfer(const apiHandler& h, dbl::DBL& tx, const ParsedCall& p, const ds::Transfer& body,
                             const TransferredComponent& c, std::string_view startedWithToken, TransferPlan& plan);

// Once the component's row carries the new token: its ownership rows
// follow the plan (the old ones go when an organisation owned the token
// left; one for the target organisation), and the success entry is queued.
dbl::Outcome FinishTransfer(const apiHandler& h, dbl::DBL& tx, const ParsedCall& p, const TransferredComponent& c,
                            const TransferPlan& plan);

// ResyncAfterTransfer of the component on a thread of its own
// (transferResyncSpawnForTesting when set); a thread that cannot start is
// logged.
void StartTransferResync(Tulmar& server, std::string_view kind, int64_t id, int64_t tokenID);

}  // namespace tulmar::tulmar
