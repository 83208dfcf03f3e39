// v701: the purge of v620 once more, for counters written since.

#include "migrations/purge_counters.h"
#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kTexts[] = {kPurgeAddressCounters};
}  // namespace

Migration v701() { return TextMigration("v701", kTexts); }

}  // namespace tulmar::migrations
