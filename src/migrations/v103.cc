// v103: account attributes; the versions table for databases that predate
// the version-table set-up.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV103Texts[] = {
    R"sql(ALTER TABLE accounts ADD COLUMN IF NOT EXISTS attributes bytea DEFAULT '{}'::bytea;
CREATE TABLE IF NOT EXISTS versions (
  id serial PRIMARY KEY,
  version text,
  updated_at timestamptz
);)sql",
};
}  // namespace

Migration v103() { return TextMigration("v103", kV103Texts); }

}  // namespace tulmar::migrations
