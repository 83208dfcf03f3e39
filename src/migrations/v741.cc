// v741: invalidations kept for a later re-execution.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV741Texts[] = {
    R"sql(ALTER TABLE invalidations ADD COLUMN IF NOT EXISTS keep boolean DEFAULT false;)sql",
};
}  // namespace

Migration v741() { return TextMigration("v741", kV741Texts); }

}  // namespace tulmar::migrations
