// v200: organisation-scoped tags, drafts of files and the end of soft
// deletes. The file conversion is guarded by the undefined file state it
// removes, so it runs once.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// The last text relies on the columns and the table added by the fourth. Inside it the order
// matters: the state is set only after source is encoded and copied to draft, because those
// updates select rows by their undefined state. A file with source "a" gets "YQ==" in both
// columns. If a deployed group uses it as main file or include, it becomes state 2 and keeps both;
// otherwise it becomes state 1 and its source is emptied, leaving only the draft. Tags without an
// owner are given to account 1 and organisation 0, and the NOT EXISTS keeps existing ownerships
// from being doubled.
constexpr std::string_view kV200Texts[] = {
    R"sql(CREATE TABLE IF NOT EXISTS snapshots (
  id serial PRIMARY KEY,
  qtx_group_id integer,
  file_id integer,
  is_main_qtx boolean,
  name text,
  source text,
  created_at timestamptz,
  updated_at timestamptz,
  deleted_at timestamptz
);
CREATE TABLE IF NOT EXISTS agent_static_tags (
  agent_id integer NOT NULL,
  tag_id integer NOT NULL,
  PRIMARY KEY (agent_id, tag_id)
);)sql",

    R"sql(ALTER TABLE tags ADD COLUMN IF NOT EXISTS org_id integer;
DROP INDEX IF EXISTS uix_tags_name;
UPDATE tags SET org_id = 0 WHERE org_id IS NULL;
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id, created_at, updated_at)
SELECT 'tag', t.id, 1, 0, NOW(), NOW()
FROM tags t
WHERE NOT EXISTS (
  SELECT 1 FROM ownerships o WHERE o.resource_type = 'tag' AND o.resource_id = t.id
);)sql",

    R"sql(ALTER TABLE versions ADD COLUMN IF NOT EXISTS uid text;
UPDATE versions SET uid = '' WHERE uid IS NULL;)sql",

    R"sql(ALTER TABLE files ADD COLUMN IF NOT EXISTS state integer;
ALTER TABLE files ADD COLUMN IF NOT EXISTS draft text;
ALTER TABLE files DROP COLUMN IF EXISTS encoded;
ALTER TABLE qtx_groups ADD COLUMN IF NOT EXISTS draft_main_qtx_id integer;
CREATE TABLE IF NOT EXISTS qtxgroup_draft_includes (
  qtx_group_id integer NOT NULL,
  file_id integer NOT NULL,
  PRIMARY KEY (qtx_group_id, file_id)
);)sql",

    R"sql(ALTER TABLE accounts DROP COLUMN IF EXISTS deleted_at;
ALTER TABLE deployments DROP COLUMN IF EXISTS deleted_at;
ALTER TABLE domains DROP COLUMN IF EXISTS deleted_at;
ALTER TABLE files DROP COLUMN IF EXISTS deleted_at;
ALTER TABLE id_ps DROP COLUMN IF EXISTS deleted_at;
ALTER TABLE log_entries DROP COLUMN IF EXISTS deleted_at;
ALTER TABLE orgs DROP COLUMN IF EXISTS deleted_at;
ALTER TABLE qtx_groups DROP COLUMN IF EXISTS deleted_at;)sql",

    // File states: 0 undefined, 1 new, 2 applied.
    R"sql(DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM files WHERE state IS NULL OR state = 0) THEN
    UPDATE files SET source = encode(source::bytea, 'base64')
    WHERE state IS NULL OR state = 0;
    UPDATE files SET draft = source
    WHERE state IS NULL OR state = 0;
    UPDATE files f SET state = CASE WHEN EXISTS (
        SELECT 1 FROM qtx_groups g
        WHERE g.deployed IS TRUE
          AND (g.main_qtx_id = f.id
               OR EXISTS (SELECT 1 FROM qtxgroup_includes i
                          WHERE i.qtx_group_id = g.id AND i.file_id = f.id)))
      THEN 2 ELSE 1 END
    WHERE state IS NULL OR state = 0;
    UPDATE files SET source = '' WHERE state = 1;
    INSERT INTO qtxgroup_draft_includes (qtx_group_id, file_id)
    SELECT qtx_group_id, file_id FROM qtxgroup_includes
    ON CONFLICT DO NOTHING;
    UPDATE qtx_groups SET draft_main_qtx_id = main_qtx_id;
    RAISE NOTICE 'v200: files converted to drafts';
  ELSE
    RAISE NOTICE 'v200: no file to convert';
  END IF;
END
$$;)sql",
};
}  // namespace

// Has to come after v101 and v103 in the list: the ALTER TABLE statements name tables such as
// tags, files and versions without IF EXISTS, so a missing one raises an error and undoes the run.
// Dropping the deleted_at columns loses their contents, and rows once marked as deleted can no
// longer be told from the others.
Migration v200() { return TextMigration("v200", kV200Texts); }

}  // namespace tulmar::migrations
