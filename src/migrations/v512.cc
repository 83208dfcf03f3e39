// v512: look-up indexes for ownerships and the audit log.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV512Texts[] = {
    R"sql(CREATE INDEX IF NOT EXISTS idx_ownerships_resource ON ownerships (resource_type, resource_id);
CREATE INDEX IF NOT EXISTS idx_log_entries_key ON log_entries (key_type, key_id);)sql",
};
}  // namespace

Migration v512() { return TextMigration("v512", kV512Texts); }

}  // namespace tulmar::migrations
