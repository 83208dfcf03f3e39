#pragma once
// mfaSettings: the one-time-code state of accounts (tables
// account_mfa_settings and used_totp_codes).

#include "dbl/base.h"
#include "helpers/duration.h"
#include "helpers/error.h"

namespace tulmar::dbl {

class mfaSettings : public base {
 public:
  // Forgets used codes past their expiry; errors wrapped "cleanup expired
  // totp codes: ...".
  helpers::Error CleanupExpiredCodes() const;
  // Clears the pending secret of every enrolment started more than `age`
  // ago; errors wrapped "cleanup expired pending mfa secrets: ...".
  helpers::Error CleanupExpiredPendingSecrets(helpers::Duration age) const;
};

}  // namespace tulmar::dbl
