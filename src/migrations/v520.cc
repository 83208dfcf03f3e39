// v520: snapshots are no longer soft-deleted.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kTexts[] = {
    R"sql(ALTER TABLE snapshots DROP COLUMN IF EXISTS deleted_at;)sql",
};
}  // namespace

Migration v520() { return TextMigration("v520", kTexts); }

}  // namespace tulmar::migrations
