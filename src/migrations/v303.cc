// v303: file labels.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// Adds a nullable label to files and turns NULL into an empty string, leaving labels already set
// untouched.
constexpr std::string_view kV303Texts[] = {
    R"sql(ALTER TABLE files ADD COLUMN IF NOT EXISTS label text;
UPDATE files SET label = '' WHERE label IS NULL;)sql",
};
}  // namespace

Migration v303() { return TextMigration("v303", kV303Texts); }

}  // namespace tulmar::migrations
