// v661: the series key. Databases made by older releases without migrations
// can have a unique constraint on the identifier instead of the primary key.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV661Texts[] = {
    R"sql(DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint
                 WHERE conrelid = 'quellor_stat'::regclass AND contype = 'p') THEN
    ALTER TABLE quellor_stat ADD PRIMARY KEY (id);
  END IF;
  IF EXISTS (SELECT 1 FROM pg_constraint
             WHERE conrelid = 'quellor_stat'::regclass AND conname = 'quellor_stat_id_key') THEN
    ALTER TABLE quellor_stat DROP CONSTRAINT quellor_stat_id_key;
  END IF;
END
$$;)sql",
};
}  // namespace

Migration v661() { return TextMigration("v661", kV661Texts); }

}  // namespace tulmar::migrations
