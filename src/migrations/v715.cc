// v715: failed ACME attempts in a row.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV715Texts[] = {
    R"sql(ALTER TABLE certificates_location_db_acme ADD COLUMN IF NOT EXISTS retry_count integer DEFAULT 0;)sql",
};
}  // namespace

Migration v715() { return TextMigration("v715", kV715Texts); }

}  // namespace tulmar::migrations
