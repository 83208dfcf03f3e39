// Retention clean-up: one pass over the rows that lose their use with age.

#include "tulmar/retention.h"

#include <fmt/format.h>

#include "args/args.h"
#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/invalidations.h"
#include "dbl/log_entries.h"
#include "dbl/mfa_settings.h"
#include "dbl/sessions.h"
#include "ds/resources.h"
#include "log/log.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;

namespace {
// Unfinished MFA enrolments are given this long.
constexpr Duration kPendingMFASecretAge{10 * Duration::kMinute};
}  // namespace

const std::string& OrphanedOwnershipsSQL() {
  // One CASE arm per type; an unknown or absent type falls to ELSE false and
  // goes as well.
  static const std::string sql = [] {
    std::string s = "DELETE FROM ownerships o WHERE NOT CASE o.resource_type";
    // Name and table are pasted into the text unescaped, so registry entries must be plain SQL
    // names without quotes. CASE needs at least one WHEN, so the registry must not be empty.
    for (const ds::Resource* t : ds::OwnedResources())
      s += fmt::format(" WHEN '{}' THEN EXISTS (SELECT 1 FROM {} r WHERE r.id = o.resource_id)", t->name, t->table);
    // Without this ELSE an unknown type would give NULL, NOT NULL is NULL again, and the row would
    // stay.
    s += " ELSE false END";
    return s;
  }();
  return sql;
}

// The steps do not depend on each other: a failed one is logged and the next still runs, so one
// bad table does not hold up the rest.
void Tulmar::DeleteOldEntities() {
  // If the guard is not obtained, the whole pass is skipped; the guard is held until the function
  // returns.
  TaskGuard guard(tasks.GuardWord("DeleteOldEntities"));
  if (!guard) return;
  // Comes before the null check because it has to run without a database as well.
  RemoveOldComponents();
  if (dbl == nullptr) return;

  if (Error err = dbl->LogEntries.DeleteOld(args::GetTulmarKeepAPILogs()))
    log::Error("failed to clean api logs {}", err);
  if (Error err = dbl->Invalidations.DeleteOldFinished(args::GetTulmarRemoveInvalidations()))
    log::Error("failed to clean invalidations: {}", err);
  if (Error err = dbl->Sessions.DeleteOld()) log::Error("failed to clean sessions: {}", err);

  auto cleaned = dbl->db->Exec(dbl::Context::Background(), OrphanedOwnershipsSQL());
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
