// v740: routing history without utilisation.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV740Texts[] = {
    R"sql(ALTER TABLE routing_rules ADD COLUMN IF NOT EXISTS history_skip_util boolean DEFAULT false;)sql",
};
}  // namespace

Migration v740() { return TextMigration("v740", kV740Texts); }

}  // namespace tulmar::migrations
