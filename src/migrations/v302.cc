// v302: when a group was deployed on an agent.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV302Texts[] = {
    R"sql(ALTER TABLE qg_states ADD COLUMN IF NOT EXISTS deployed_at timestamptz;
UPDATE qg_states SET deployed_at = to_timestamp(0) WHERE deployed_at IS NULL;)sql",
};
}  // namespace

Migration v302() { return TextMigration("v302", kV302Texts); }

}  // namespace tulmar::migrations
