// v530: series identifiers from a sequence again, continuing after the
// highest one; more snapshot columns.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV530Texts[] = {
    // setval is strict: on an empty table the sequence stays at its start.
    R"sql(CREATE SEQUENCE quellor_stat_id_seq;
SELECT setval('quellor_stat_id_seq', (SELECT MAX(id) FROM quellor_stat));
ALTER TABLE quellor_stat ALTER COLUMN id SET DEFAULT nextval('quellor_stat_id_seq');
ALTER TABLE snapshots ADD COLUMN IF NOT EXISTS used_by_qg integer[] DEFAULT '{}';
ALTER TABLE snapshots ADD COLUMN IF NOT EXISTS label text DEFAULT '';
ALTER TABLE snapshots ADD COLUMN IF NOT EXISTS sha text DEFAULT '';
ALTER TABLE snapshots ADD COLUMN IF NOT EXISTS content_type text DEFAULT '';
ALTER TABLE snapshots ADD COLUMN IF NOT EXISTS file_type integer DEFAULT 0;)sql",
};
}  // namespace

Migration v530() { return TextMigration("v530", kV530Texts); }

}  // namespace tulmar::migrations
