/*
 * Keeps the one-time-code state with single statements and wraps their errors. The settings calls
 * read and replace one row per account. MarkCodeUsed leaves it to the database to decide whether a
 * key is new, and the two cleanup calls remove what has passed its time.
 */
#include "dbl/mfa_settings.h"

#include "dbl/query.h"
#include "dbl/repository.h"
#include "helpers/time.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

constexpr std::string_view kSelectMFASettings =
    "SELECT mfa_secret, mfa_pending_secret, mfa_pending_since FROM account_mfa_settings WHERE account_id = $1 "
    "LIMIT 1";
// The conflict clause needs a unique account_id. EXCLUDED is the row that was to be inserted, so
// all three columns are replaced and a caller has to pass on the values it wants to keep.
constexpr std::string_view kUpsertMFASettings =
    "INSERT INTO account_mfa_settings (account_id, mfa_secret, mfa_pending_secret, mfa_pending_since) "
    "VALUES ($1, $2, $3, $4) "
    "ON CONFLICT (account_id) DO UPDATE SET mfa_secret = EXCLUDED.mfa_secret, "
    "mfa_pending_secret = EXCLUDED.mfa_pending_secret, mfa_pending_since = EXCLUDED.mfa_pending_since";
// A conflict ignores expires_at: a key past its expiry still counts as used until
// CleanupExpiredCodes has deleted it.
constexpr std::string_view kMarkCodeUsed =
    "INSERT INTO used_totp_codes (key, expires_at) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING";

}  // namespace

Res<ds::MFASettings> mfaSettings::GetSettings(int64_t accountID) const {
  auto got = queryRow<ds::MFASettings>(*db, kSelectMFASettings, {accountID});
  if (!got.ok() && !helpers::Is(got.err(), ErrNoRows)) return Errorf("failed to select mfa settings: {}", got.err());
  ds::MFASettings out = got.ok() ? std::move(*got) : ds::MFASettings{};
  // The statement does not select account_id, so it is filled in here, for a found row and for the
  // empty settings alike.
  out.AccountID = accountID;
  return out;
}

Error mfaSettings::UpsertSettings(const ds::MFASettings& s) const {
  if (auto r = db->Exec(Context::Background(), kUpsertMFASettings,
                        {s.AccountID, s.MFASecret, s.MFAPendingSecret, s.MFAPendingSince});
      !r.ok())
    return Errorf("failed to upsert mfa settings: {}", r.err());
  return {};
}

Res<bool> mfaSettings::MarkCodeUsed(std::string_view key, helpers::Duration ttl) const {
  auto r = db->Exec(Context::Background(), kMarkCodeUsed, {key, helpers::Now().Add(ttl.ns)});
  if (!r.ok()) return Res<bool>(false, Errorf("mark code used: {}", r.err()));
  // The first call for a key inserts one row and gives true; a repeat hits the conflict, affects 0
  // rows and gives false. Insert and test are one statement, so of two calls at the same time only
  // one can get true.
  return r->RowsAffected() == 1;
}

Res<bool> mfaSettings::MarkUsed(std::string_view key, helpers::Duration ttl) const { return MarkCodeUsed(key, ttl); }

Error mfaSettings::CleanupExpiredCodes() const {
  // Compares with the database clock, while expires_at was computed from this process's clock.
  if (auto r = db->Exec(Context::Background(), "DELETE FROM used_totp_codes WHERE expires_at < NOW()"); !r.ok())
    return Errorf("cleanup expired totp codes: {}", r.err());
  return {};
}

Error mfaSettings::CleanupExpiredPendingSecrets(helpers::Duration age) const {
  const helpers::Time before = helpers::Now().Add(-age.ns);
  // Both pending columns are cleared together. A pending secret without a start time is not
  // matched and stays.
  if (auto r = db->Exec(Context::Background(),
                        "UPDATE account_mfa_settings SET mfa_pending_secret = NULL, mfa_pending_since = NULL "
                        "WHERE mfa_pending_since IS NOT NULL AND mfa_pending_since < $1",
                        {before});
      !r.ok())
    return Errorf("cleanup expired pending mfa secrets: {}", r.err());
  return {};
}

TULMAR_DBL_REPOSITORY(mfaSettings);

}  // namespace tulmar::dbl
