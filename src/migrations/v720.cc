// v720: upstream validations of certificates; obtained ACME certificates are
// checked for renewal data again soon.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV720Texts[] = {
    // ACME state 3: obtained.
    R"sql(ALTER TABLE certificates_tls ADD COLUMN IF NOT EXISTS upstream_validations text[];
UPDATE certificates_location_db_acme SET renew_check = NOW()
WHERE state = 3 AND (renew_check IS NULL OR renew_check < NOW() - interval '1 hour');)sql",
};
}  // namespace

Migration v720() { return TextMigration("v720", kV720Texts); }

}  // namespace tulmar::migrations
