// v710_2: the new columns of v710 hold no nulls.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// A default fills a column only where a statement leaves it out, so a NULL written outright stays.
// The IS NULL conditions leave other values alone, and a second run finds nothing to change.
constexpr std::string_view kV710_2Texts[] = {
    R"sql(UPDATE routing_rules SET ipv4_min_mask = 0 WHERE ipv4_min_mask IS NULL;
UPDATE routing_rules SET ipv6_min_mask = 0 WHERE ipv6_min_mask IS NULL;
UPDATE certificates_location_db_acme_old SET acme_id = 0 WHERE acme_id IS NULL;
UPDATE certificates_location_db_acme_old SET private_key = '' WHERE private_key IS NULL;
UPDATE certificates_location_db_acme_old SET separate_private_key = false WHERE separate_private_key IS NULL;)sql",
};
}  // namespace

Migration v710_2() { return TextMigration("v710_2", kV710_2Texts); }

}  // namespace tulmar::migrations
