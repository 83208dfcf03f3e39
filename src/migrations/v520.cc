// v520: snapshots are no longer soft-deleted.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV520Texts[] = {
    R"sql(ALTER TABLE snapshots DROP COLUMN IF EXISTS deleted_at;)sql",
};
}  // namespace

Migration v520() { return TextMigration("v520", kV520Texts); }

}  // namespace tulmar::migrations
