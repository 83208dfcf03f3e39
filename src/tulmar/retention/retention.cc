// retention/: the clean-up of rows that lose their use with age, and its
// periodic task. It uses the frame (tulmar/*.h, runtime/) and the packages of
// src/ (args, dbl, log).
//
// Retention clean-up: one pass over the rows that lose their use with age.

#include "args/args.h"
#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/invalidations.h"
#include "dbl/log_entries.h"
#include "dbl/mfa_settings.h"
#include "dbl/ownerships.h"
#include "dbl/sessions.h"
#include "log/log.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;

namespace {
// Unfinished MFA enrolments are given this long.
constexpr Duration kPendingMFASecretAge{10 * Duration::kMinute};
}  // namespace

void Tulmar::DeleteOldEntities() {
  TaskGuard guard(tasks.GuardWord("DeleteOldEntities"));
  if (!guard) return;
  RemoveOldComponents();
  if (dbl == nullptr) return;

  if (Error err = dbl->LogEntries.DeleteOld(args::GetTulmarKeepAPILogs()))
    log::Error("failed to clean api logs {}", err);
  if (Error err = dbl->Invalidations.DeleteOldFinished(args::GetTulmarRemoveInvalidations()))
    log::Error("failed to clean invalidations: {}", err);
  if (Error err = dbl->Sessions.DeleteOld()) log::Error("failed to clean sessions: {}", err);

  auto cleaned = dbl->Ownerships.CleanUp();
  if (!cleaned.ok())
    log::Error("failed to clean ownerships: {}", cleaned.err());
  else if (const int64_t n = cleaned->RowsAffected(); n > 0)
    log::Debug("Cleaned {} ownership records", n);

  if (Error err = dbl->Agents.CleanOldPrivToken())
    log::Error("failed to clean old private tokens: {}", err);
  if (Error err = dbl->MFASettings.CleanupExpiredCodes())
    log::Error("failed to clean expired TOTP codes: {}", err);
  if (Error err = dbl->MFASettings.CleanupExpiredPendingSecrets(kPendingMFASecretAge))
    log::Error("failed to clean expired pending MFA secrets: {}", err);
}

}  // namespace tulmar::tulmar
