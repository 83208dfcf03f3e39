// v610: groups that stay deployed when a deploy fails.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV610Texts[] = {
    R"sql(ALTER TABLE qtx_groups ADD COLUMN IF NOT EXISTS keep_on_failure boolean DEFAULT false;)sql",
};
}  // namespace

Migration v610() { return TextMigration("v610", kV610Texts); }

}  // namespace tulmar::migrations
