// v701: the purge of v620 once more, for counters written since.

#include "migrations/purge_counters.h"
#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV701Texts[] = {kPurgeAddressCounters};
}  // namespace

Migration v701() { return TextMigration("v701", kV701Texts); }

}  // namespace tulmar::migrations
