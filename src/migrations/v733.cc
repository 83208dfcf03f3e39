// v733: objects an invalidation still removed on an agent that reported an
// error.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV733Texts[] = {
    R"sql(ALTER TABLE invalidation_errors ADD COLUMN IF NOT EXISTS obj_invalidated integer DEFAULT 0;)sql",
};
}  // namespace

Migration v733() { return TextMigration("v733", kV733Texts); }

}  // namespace tulmar::migrations
