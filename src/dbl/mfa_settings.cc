#include "dbl/mfa_settings.h"

#include "dbl/repository.h"
#include "helpers/time.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Errorf;

Error mfaSettings::CleanupExpiredCodes() const {
  if (auto r = db->Exec(Context::Background(), "DELETE FROM used_totp_codes WHERE expires_at < NOW()"); !r.ok())
    return Errorf("cleanup expired totp codes: {}", r.err());
  return {};
}

Error mfaSettings::CleanupExpiredPendingSecrets(helpers::Duration age) const {
  const helpers::Time before = helpers::Now().Add(-age.ns);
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
