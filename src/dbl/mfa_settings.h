#pragma once
// mfaSettings: the one-time-code state of accounts (tables
// account_mfa_settings and used_totp_codes). At most one settings row per
// account; the account's own mfa_enabled flag is its callers' to keep in
// step. Each call is one statement on the handle, so inside a transaction it
// takes part in it: a used-code mark made there waits for, and goes with,
// that transaction. Errors are wrapped with the texts below; nothing is
// logged.

#include <cstdint>
#include <string_view>

#include "dbl/base.h"
#include "ds/tenancy.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "mfa/used_codes.h"

namespace tulmar::dbl {

class mfaSettings : public base, public mfa::UsedCodeStore {
 public:
  // The account's row; no row gives only the account id, and no error.
  // Errors "failed to select mfa settings: ...".
  helpers::Res<ds::MFASettings> GetSettings(int64_t accountID) const;
  // Writes all three values of the account's row, an absent one as NULL,
  // making the row when there is none. Errors "failed to upsert mfa
  // settings: ...".
  helpers::Error UpsertSettings(const ds::MFASettings& s) const;
  // Marks `key` until now + ttl: true when this call inserted the mark,
  // false when it existed. Errors "mark code used: ...".
  helpers::Res<bool> MarkCodeUsed(std::string_view key, helpers::Duration ttl) const;
  // MarkCodeUsed, for mfa::TOTP::Verify.
  helpers::Res<bool> MarkUsed(std::string_view key, helpers::Duration ttl) const override;

  // Forgets used codes past their expiry; errors wrapped "cleanup expired
  // totp codes: ...".
  helpers::Error CleanupExpiredCodes() const;
  // Clears the pending secret of every enrolment started more than `age`
  // ago (one started exactly then stays); active secrets stay. Errors
  // wrapped "cleanup expired pending mfa secrets: ...".
  helpers::Error CleanupExpiredPendingSecrets(helpers::Duration age) const;
};

}  // namespace tulmar::dbl
