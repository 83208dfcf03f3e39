// v700: the largest step. Stored functions of older releases go, JSON lists
// become text arrays, the deployment records give way to deploys, file
// versions, deploy logs and group tag sets, every boolean, integer and text
// column gets a default, and the ACME tables arrive. The step in code first
// leaves one identity provider per organisation, which the unique index the
// texts create requires.

#include <map>
#include <vector>

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// Takes the database to the v700 schema in two stages on one transaction: migrateIdentityProviders
// thins out id_ps in code, then ExecTexts gets the texts below. The texts build on one another, so
// their place in the array matters. Renames in text 3 precede the indexes on idps in text 7, text
// 8 uses the function that text 2 creates and text 9 drops, and texts 13 and 18 copy old records
// out before texts 14 and 19 drop their tables and columns. Text 20 also covers tables created by
// the texts before it.
constexpr std::string_view kV700Texts[] = {
    // 1. Stored functions of releases before this one, whatever their
    // arguments.
    R"sql(DO $$
DECLARE
  f record;
BEGIN
  FOR f IN
    SELECT p.oid::regprocedure AS sig FROM pg_proc p
    JOIN pg_namespace n ON n.oid = p.pronamespace
    WHERE n.nspname = 'public' AND p.proname = ANY (ARRAY[
      'certificates_tls_get', 'domain_get', 'domain_delete',
      'domain_upsert', 'get_ownerships', 'get_perms',
      'get_sessions', 'get_log_entries', 'config_get',
      'config_upsert', 'config_set_get', 'config_set_upsert',
      'config_set_delete', 'tag_route_get', 'tag_route_upsert',
      'tag_route_delete', 'get_orgs', 'get_shared_tokens',
      'get_asn_routes', 'get_cidr_routes', 'get_geolocation_routes',
      'get_regexp_routes', 'get_plugin_grpc', 'get_routing_rules',
      'qg_state_upsert_multiple', 'router_heartbeat', 'agent_heartbeat',
      'get_qg_states', 'get_qtx_groups', 'get_routers',
      'get_invalidation', 'get_files', 'get_deployments',
      'get_agents', 'get_invalidations', 'quellor_stat_upsert'])
  LOOP
    EXECUTE format('DROP ROUTINE IF EXISTS %s', f.sig);
  END LOOP;
END
$$;)sql",

    // 2. An empty or null array gives null; elements keep their order.
    R"sql(CREATE OR REPLACE FUNCTION jsonb_array_to_array(j jsonb) RETURNS text[] AS $$
  SELECT CASE
    WHEN j IS NULL OR jsonb_typeof(j) <> 'array' THEN NULL
    WHEN jsonb_array_length(j) = 0 THEN NULL
    ELSE ARRAY(SELECT e.value FROM jsonb_array_elements_text(j) WITH ORDINALITY AS e(value, ord)
               ORDER BY e.ord)
  END
$$ LANGUAGE sql IMMUTABLE;)sql",

    // 3.
    R"sql(DO $$
BEGIN
  IF to_regclass('public.id_ps') IS NOT NULL AND to_regclass('public.idps') IS NULL THEN
    ALTER TABLE id_ps RENAME TO idps;
  END IF;
  IF to_regclass('public.plugin_g_rpcs') IS NOT NULL AND to_regclass('public.plugin_grpcs') IS NULL THEN
    ALTER TABLE plugin_g_rpcs RENAME TO plugin_grpcs;
  END IF;
  IF to_regclass('public.plugin_g_rpc_healths') IS NOT NULL
     AND to_regclass('public.plugin_grpc_healths') IS NULL THEN
    ALTER TABLE plugin_g_rpc_healths RENAME TO plugin_grpc_healths;
  END IF;
  IF EXISTS (SELECT 1 FROM information_schema.columns
             WHERE table_schema = 'public' AND table_name = 'plugin_grpc_healths'
               AND column_name = 'plugin_g_rpc_id') THEN
    ALTER TABLE plugin_grpc_healths RENAME COLUMN plugin_g_rpc_id TO plugin_grpc_id;
  END IF;
END
$$;)sql",

    // 4. Serial declarations gave these reference columns sequences of their
    // own; from here on they are plain integers.
    R"sql(DO $$
DECLARE
  c record;
  seq text;
BEGIN
  FOR c IN SELECT * FROM (VALUES
      ('asn_tags', 'asn_route_id'),
      ('asn_tags', 'asn'),
      ('asn_tags', 'tag_id'),
      ('cidr_tags', 'cidr_route_id'),
      ('cidr_tags', 'tag_id'),
      ('geolocation_tags', 'geolocation_route_id'),
      ('geolocation_tags', 'geoname_id'),
      ('geolocation_tags', 'location_type'),
      ('geolocation_tags', 'tag_id'),
      ('regexp_tags', 'regexp_route_id'),
      ('regexp_tags', 'tag_id'),
      ('error_states', 'agent_id'),
      ('error_states', 'deployment_id'),
      ('error_states', 'qtx_group_id'),
      ('loaded_qtxs', 'agent_id'),
      ('plugin_grpc_healths', 'plugin_grpc_id'),
      ('plugin_grpc_healths', 'router_id'),
      ('router_states', 'router_id'),
      ('router_states', 'qtx_group_id'),
      ('routing_healths', 'domain_id'),
      ('routing_healths', 'router_id'),
      ('qg_states', 'agent_id'),
      ('qg_states', 'qtx_group_id')
    ) AS s(tbl, col)
  LOOP
    IF to_regclass('public.' || c.tbl) IS NOT NULL THEN
      seq := pg_get_serial_sequence(c.tbl, c.col);
      EXECUTE format('ALTER TABLE %I ALTER COLUMN %I DROP DEFAULT', c.tbl, c.col);
      IF seq IS NOT NULL THEN
        EXECUTE format('DROP SEQUENCE %s', seq);
      END IF;
    END IF;
  END LOOP;
END
$$;)sql",

    // 5.
    R"sql(CREATE INDEX IF NOT EXISTS idx_ownerships_resource_type ON ownerships (resource_type);
CREATE INDEX IF NOT EXISTS idx_ownerships_org ON ownerships (org_id);
CREATE INDEX IF NOT EXISTS idx_ownerships_resource_org ON ownerships (resource_type, resource_id, org_id);
CREATE INDEX IF NOT EXISTS idx_perms_account ON perms (account_id);
CREATE INDEX IF NOT EXISTS idx_perms_org ON perms (org_id);
CREATE INDEX IF NOT EXISTS idx_perms_org_account ON perms (org_id, account_id);
CREATE INDEX IF NOT EXISTS idx_perms_org_account_resource ON perms (org_id, account_id, resource_type);
CREATE INDEX IF NOT EXISTS idx_sessions_account ON sessions (account_id);
CREATE INDEX IF NOT EXISTS idx_sessions_org ON sessions (org_id);
CREATE INDEX IF NOT EXISTS idx_sessions_org_account ON sessions (org_id, account_id);
CREATE INDEX IF NOT EXISTS idx_sessions_org_account_label ON sessions (org_id, account_id, label);
CREATE INDEX IF NOT EXISTS idx_sessions_kid ON sessions (kid);
CREATE INDEX IF NOT EXISTS idx_sessions_uid ON sessions (uid);
CREATE INDEX IF NOT EXISTS idx_sessions_state_token ON sessions (state_token);
CREATE INDEX IF NOT EXISTS idx_log_entries_created_at ON log_entries (created_at);
CREATE INDEX IF NOT EXISTS idx_log_entries_key_type_key_id_account_id_org_id_msg
  ON log_entries (key_type, key_id, account_id, org_id, msg);)sql",

    // 6.
    R"sql(DELETE FROM ownerships WHERE resource_type = 'logentry';)sql",

    // 7.
    R"sql(DROP INDEX IF EXISTS configs_idx;
CREATE INDEX IF NOT EXISTS idx_configs_id_type ON configs (id, type);
DROP INDEX IF EXISTS config_values_idx;
CREATE INDEX IF NOT EXISTS idx_config_values_config_set_id ON config_values (config_set_id);
CREATE INDEX IF NOT EXISTS idx_config_sets_type ON config_sets (type);
CREATE INDEX IF NOT EXISTS idx_domains_fqdn ON domains (fqdn);
CREATE INDEX IF NOT EXISTS idx_accounts_uid ON accounts (uid);
CREATE UNIQUE INDEX IF NOT EXISTS uidx_idps_org_id ON idps (org_id);
CREATE INDEX IF NOT EXISTS idx_shared_tokens_token ON shared_tokens (token);
CREATE INDEX IF NOT EXISTS idx_shared_tokens_private_token_id ON shared_tokens (private_token_id);
CREATE INDEX IF NOT EXISTS idx_shared_tokens_owner_org_id ON shared_tokens (owner_org_id);
CREATE INDEX IF NOT EXISTS idx_sharedtoken_orgs_shared_token_id ON sharedtoken_orgs (shared_token_id);
CREATE INDEX IF NOT EXISTS idx_sharedtoken_orgs_org_id ON sharedtoken_orgs (org_id);
CREATE INDEX IF NOT EXISTS idx_asn_tags_asn_route_id ON asn_tags (asn_route_id);
CREATE INDEX IF NOT EXISTS idx_asn_tags_tag_id ON asn_tags (tag_id);
CREATE INDEX IF NOT EXISTS idx_cidr_tags_cidr_route_id ON cidr_tags (cidr_route_id);
CREATE INDEX IF NOT EXISTS idx_cidr_tags_tag_id ON cidr_tags (tag_id);
CREATE INDEX IF NOT EXISTS idx_geolocation_tags_geolocation_route_id ON geolocation_tags (geolocation_route_id);
CREATE INDEX IF NOT EXISTS idx_geolocation_tags_tag_id ON geolocation_tags (tag_id);
CREATE INDEX IF NOT EXISTS idx_regexp_tags_regexp_route_id ON regexp_tags (regexp_route_id);
CREATE INDEX IF NOT EXISTS idx_regexp_tags_tag_id ON regexp_tags (tag_id);
CREATE INDEX IF NOT EXISTS idx_reject_routes_decision_type_decision_id ON reject_routes (decision_type, decision_id);
CREATE INDEX IF NOT EXISTS idx_plugin_grpc_healths_router_id ON plugin_grpc_healths (router_id);
CREATE INDEX IF NOT EXISTS idx_plugin_grpc_healths_plugin_grpc_id ON plugin_grpc_healths (plugin_grpc_id);
CREATE INDEX IF NOT EXISTS idx_routing_plugins_plugin_type_plugin_id ON routing_plugins (plugin_type, plugin_id);
CREATE INDEX IF NOT EXISTS idx_invalidation_errors_invalidation_id_agent_name
  ON invalidation_errors (invalidation_id, agent_name);
CREATE INDEX IF NOT EXISTS idx_certificates_resources_certificate_id ON certificates_resources (certificate_id);
CREATE INDEX IF NOT EXISTS idx_quellor_stat_agent_id ON quellor_stat (agent_id);
CREATE INDEX IF NOT EXISTS idx_quellor_stat_router_id ON quellor_stat (router_id);
CREATE INDEX IF NOT EXISTS idx_quellor_stat_flag ON quellor_stat (flag);
CREATE INDEX IF NOT EXISTS idx_quellor_stat_values_1m_time ON quellor_stat_values_1m ("timestamp");
CREATE INDEX IF NOT EXISTS idx_quellor_stat_values_10m_time ON quellor_stat_values_10m ("timestamp");
CREATE INDEX IF NOT EXISTS idx_quellor_stat_values_1h_time ON quellor_stat_values_1h ("timestamp");
CREATE INDEX IF NOT EXISTS idx_quellor_stat_values_1d_time ON quellor_stat_values_1d ("timestamp");
CREATE INDEX IF NOT EXISTS idx_quellor_stat_values_1mo_time ON quellor_stat_values_1mo ("timestamp");)sql",

    // 8. Only columns still in JSON are converted.
    R"sql(DO $$
DECLARE
  c record;
BEGIN
  FOR c IN SELECT * FROM (VALUES
      ('reject_routes', 'dns_resp_ipv4s'),
      ('reject_routes', 'dns_resp_ipv6s'),
      ('plugin_grpcs', 'allowed_headers'),
      ('routing_rules', 'lookup_order'),
      ('invalidations', 'paths'),
      ('invalidations', 'tulmar_errors'),
      ('certificates_tls', 'san'),
      ('certificates_tls', 'cipher_suites')
    ) AS s(tbl, col)
  LOOP
    IF EXISTS (SELECT 1 FROM information_schema.columns
               WHERE table_schema = 'public' AND table_name = c.tbl AND column_name = c.col
                 AND data_type = 'jsonb') THEN
      EXECUTE format('ALTER TABLE %I ALTER COLUMN %I DROP DEFAULT', c.tbl, c.col);
      EXECUTE format('ALTER TABLE %I ALTER COLUMN %I TYPE text[] USING jsonb_array_to_array(%I)',
                     c.tbl, c.col, c.col);
    END IF;
  END LOOP;
END
$$;
ALTER TABLE certificates_tls ADD COLUMN IF NOT EXISTS load_all_sans boolean DEFAULT false;)sql",

    // 9.
    R"sql(ALTER TABLE qg_states ALTER COLUMN deployed SET DEFAULT false;
ALTER TABLE qg_states ALTER COLUMN status SET DEFAULT '';
ALTER TABLE qg_states ALTER COLUMN temperature SET DEFAULT '';
ALTER TABLE qg_states ALTER COLUMN last_error SET DEFAULT '';
ALTER TABLE qg_states ALTER COLUMN busy SET DEFAULT 0;
DROP FUNCTION IF EXISTS jsonb_array_to_array(jsonb);
ALTER TABLE deployments ALTER COLUMN qtx_group_id SET DEFAULT 0;
ALTER TABLE deployments ALTER COLUMN min SET DEFAULT 0;
ALTER TABLE deployments ALTER COLUMN max SET DEFAULT 0;
ALTER TABLE deployments ALTER COLUMN current SET DEFAULT 0;
ALTER TABLE deployments ALTER COLUMN state SET DEFAULT 0;
ALTER TABLE deployments ALTER COLUMN name SET DEFAULT '';
ALTER TABLE tags ALTER COLUMN name SET DEFAULT '';
ALTER TABLE tags ALTER COLUMN static SET DEFAULT false;
ALTER TABLE tags ALTER COLUMN org_id SET DEFAULT 0;
ALTER TABLE invalidations ALTER COLUMN domains SET DEFAULT '[]'::jsonb;
ALTER TABLE invalidations ALTER COLUMN tags SET DEFAULT '[]'::jsonb;
ALTER TABLE invalidations ALTER COLUMN headers SET DEFAULT '{}'::jsonb;
ALTER TABLE invalidations ALTER COLUMN monitoring_reasons SET DEFAULT '{}'::jsonb;)sql",

    // 10.
    R"sql(CREATE TABLE IF NOT EXISTS session_roles (
  session_id integer PRIMARY KEY,
  role_id integer
);
ALTER TABLE sessions ADD COLUMN IF NOT EXISTS kind integer;
ALTER TABLE log_entries ADD COLUMN IF NOT EXISTS session_id integer DEFAULT 0;)sql",

    // 11.
    R"sql(CREATE TABLE IF NOT EXISTS qtx_group_tags (
  qtx_group_id integer,
  tag_id integer[]
);
CREATE INDEX IF NOT EXISTS idx_qtx_group_tags_qtx_group_id ON qtx_group_tags (qtx_group_id);
CREATE INDEX IF NOT EXISTS idx_qtx_group_tags_tag_id ON qtx_group_tags USING gin (tag_id);)sql",

    // 12.
    R"sql(ALTER TABLE qg_states ADD COLUMN IF NOT EXISTS last_failed timestamptz;
ALTER TABLE qg_states ADD COLUMN IF NOT EXISTS last_retry timestamptz;
ALTER TABLE qg_states ADD COLUMN IF NOT EXISTS retries integer DEFAULT 0;
ALTER TABLE qg_states ADD COLUMN IF NOT EXISTS error text DEFAULT '';
ALTER TABLE qg_states DROP COLUMN IF EXISTS temperature;
ALTER TABLE qg_states DROP COLUMN IF EXISTS status;
ALTER TABLE qg_states DROP COLUMN IF EXISTS busy;
ALTER TABLE qg_states DROP COLUMN IF EXISTS last_error;)sql",

    // 13. One tag set per old deployment; one without tags gives a set that
    // holds a single null.
    R"sql(INSERT INTO qtx_group_tags (qtx_group_id, tag_id)
SELECT d.qtx_group_id, array_agg(dt.tag_id ORDER BY dt.tag_id)
FROM deployments d
LEFT JOIN deployment_tags dt ON dt.deployment_id = d.id
GROUP BY d.id, d.qtx_group_id
ORDER BY d.id;)sql",

    // 14.
    R"sql(DROP TABLE IF EXISTS error_states;
DROP TABLE IF EXISTS deployment_tags;
DROP TABLE IF EXISTS deployments;
DROP TABLE IF EXISTS qg_deployments;
DROP SEQUENCE IF EXISTS deployments_id_seq;)sql",

    // 15.
    R"sql(CREATE TABLE IF NOT EXISTS deploys (
  qtx_group_id integer PRIMARY KEY,
  deploy_method integer,
  detached boolean DEFAULT false,
  status integer,
  git_sha varchar,
  created_at timestamptz,
  expire_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_deploys_status ON deploys (status);
CREATE TABLE IF NOT EXISTS deploy_files (
  qtx_group_id integer,
  file_id integer,
  file_version integer,
  is_main boolean DEFAULT false,
  PRIMARY KEY (qtx_group_id, file_id, file_version)
);
CREATE TABLE IF NOT EXISTS deploy_states (
  qtx_group_id integer,
  agent_id integer,
  status integer,
  compile_time bigint,
  error text,
  PRIMARY KEY (qtx_group_id, agent_id)
);
CREATE INDEX IF NOT EXISTS idx_deploy_states_status ON deploy_states (status);
CREATE TABLE IF NOT EXISTS git_repos (
  id serial PRIMARY KEY,
  name text,
  url text,
  username text,
  token text,
  updated_at timestamptz,
  created_at timestamptz
);
CREATE TABLE IF NOT EXISTS git_configs (
  git_repo_id integer,
  qtx_group_id integer PRIMARY KEY,
  dir text,
  branch text,
  main_qtx text,
  exclude text,
  updated_at timestamptz,
  created_at timestamptz
);)sql",

    // 16.
    R"sql(ALTER TABLE qtx_groups ADD COLUMN IF NOT EXISTS deployed boolean DEFAULT false;
ALTER TABLE qtx_groups ADD COLUMN IF NOT EXISTS track_latest boolean DEFAULT false;
CREATE TABLE IF NOT EXISTS qtxgroup_files (
  qtx_group_id integer,
  file_id integer,
  file_version integer,
  is_main boolean DEFAULT false,
  PRIMARY KEY (qtx_group_id, file_id, file_version)
);
CREATE INDEX IF NOT EXISTS idx_qtxgroup_files_qtx_group_id ON qtxgroup_files (qtx_group_id);
CREATE INDEX IF NOT EXISTS idx_qtxgroup_files_file_id ON qtxgroup_files (file_id);
CREATE INDEX IF NOT EXISTS idx_qtxgroup_files_file_version ON qtxgroup_files (file_version);
ALTER TABLE qg_states ADD COLUMN IF NOT EXISTS sha text DEFAULT '';
ALTER TABLE files ADD COLUMN IF NOT EXISTS git_repo_id integer DEFAULT 0;
ALTER TABLE files ADD COLUMN IF NOT EXISTS branch text DEFAULT '';
ALTER TABLE files ADD COLUMN IF NOT EXISTS dir text DEFAULT '';)sql",

    // 17. The fingerprint column is declared in upper case; unquoted, it is
    // named sha.
    R"sql(CREATE TABLE IF NOT EXISTS file_versions (
  version integer,
  file_id integer,
  name varchar,
  label varchar,
  description text,
  source text,
  SHA varchar,
  dir text,
  git_sha varchar,
  created_at timestamptz,
  PRIMARY KEY (version, file_id)
);
CREATE INDEX IF NOT EXISTS idx_file_versions_file_id ON file_versions (file_id);
CREATE INDEX IF NOT EXISTS idx_file_versions_name ON file_versions (name);
CREATE INDEX IF NOT EXISTS idx_file_versions_created_at ON file_versions (created_at DESC);
CREATE TABLE IF NOT EXISTS deploy_logs (
  id serial PRIMARY KEY,
  qtx_group_id integer,
  created_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_deploy_logs_qtx_group_id ON deploy_logs (qtx_group_id);
CREATE TABLE IF NOT EXISTS deploy_log_files (
  deploy_log_id integer,
  file_id integer,
  file_version integer,
  is_main boolean DEFAULT false,
  PRIMARY KEY (deploy_log_id, file_id, file_version)
);)sql",

    // 18. The old file scheme moves into file versions; deployed groups keep
    // their files as version 1 and get one deploy log entry.
    R"sql(UPDATE qtx_groups SET deployed = true WHERE deploy_state IN (1, 2);
INSERT INTO file_versions (version, file_id, name, label, description, source, sha, dir, git_sha, created_at)
SELECT 1, id, name, label, 'Migrated version', source, sha, '', '', NOW()
FROM files WHERE source IS NOT NULL;
INSERT INTO file_versions (version, file_id, name, label, description, source, sha, dir, git_sha, created_at)
SELECT 2, id, name, label, 'Migrated version (draft)', draft, sha, '', '', NOW()
FROM files WHERE draft IS NOT NULL;
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main)
SELECT id, main_qtx_id, 1, true
FROM qtx_groups WHERE deploy_state IN (1, 2) AND main_qtx_id IS NOT NULL
ON CONFLICT DO NOTHING;
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main)
SELECT i.qtx_group_id, i.file_id, 1, false
FROM qtxgroup_includes i JOIN qtx_groups g ON g.id = i.qtx_group_id
WHERE g.deploy_state IN (1, 2)
ON CONFLICT DO NOTHING;
WITH logs AS (
  INSERT INTO deploy_logs (qtx_group_id, created_at)
  SELECT id, NOW() FROM qtx_groups WHERE deploy_state IN (1, 2) ORDER BY id
  RETURNING id, qtx_group_id
)
INSERT INTO deploy_log_files (deploy_log_id, file_id, file_version, is_main)
SELECT l.id, g.main_qtx_id, 1, true
FROM logs l JOIN qtx_groups g ON g.id = l.qtx_group_id
WHERE g.main_qtx_id IS NOT NULL
UNION ALL
SELECT l.id, i.file_id, 1, false
FROM logs l JOIN qtxgroup_includes i ON i.qtx_group_id = l.qtx_group_id
ON CONFLICT DO NOTHING;
DELETE FROM ownerships WHERE resource_type IN ('deployment', 'compileqtxfiles');
DELETE FROM perms WHERE resource_type IN ('deployment', 'compileqtxfiles');
DELETE FROM roles_access_rights WHERE resource_type IN ('deployment', 'compileqtxfiles');
WITH dup AS (
  DELETE FROM quellor_stat s
  WHERE (s.router_id IS NULL OR s.domain_id IS NULL)
    AND EXISTS (SELECT 1 FROM quellor_stat o
                WHERE o.id <> s.id AND o.name = s.name AND o.agent_id = s.agent_id
                  AND o.qtx_group_id = s.qtx_group_id
                  AND o.router_id = COALESCE(s.router_id, 0)
                  AND o.domain_id = COALESCE(s.domain_id, 0))
  RETURNING s.id
),
v1m AS (DELETE FROM quellor_stat_values_1m WHERE quellor_stat_id IN (SELECT id FROM dup)),
v10m AS (DELETE FROM quellor_stat_values_10m WHERE quellor_stat_id IN (SELECT id FROM dup)),
v1h AS (DELETE FROM quellor_stat_values_1h WHERE quellor_stat_id IN (SELECT id FROM dup)),
v1d AS (DELETE FROM quellor_stat_values_1d WHERE quellor_stat_id IN (SELECT id FROM dup)),
v1mo AS (DELETE FROM quellor_stat_values_1mo WHERE quellor_stat_id IN (SELECT id FROM dup))
SELECT count(*) FROM dup;
DO $$
DECLARE
  g record;
BEGIN
  FOR g IN SELECT * FROM (VALUES
      ('deploy', 'qtxgroup'),
      ('deploylog', 'qtxgroup'),
      ('gitconfig', 'qtxgroup'),
      ('gitrepo', 'qtxgroup'),
      ('fileversion', 'file')
    ) AS s(granted, source)
  LOOP
    IF NOT EXISTS (SELECT 1 FROM perms WHERE resource_type = g.granted) THEN
      INSERT INTO perms (resource_type, account_id, org_id, read, write, created_at, updated_at)
      SELECT g.granted, account_id, org_id, true, true, NOW(), NOW()
      FROM perms WHERE resource_type = g.source AND read IS TRUE AND write IS TRUE;
      RAISE NOTICE 'v700: % rights granted', g.granted;
    END IF;
  END LOOP;
END
$$;)sql",

    // 19.
    R"sql(ALTER TABLE qtx_groups DROP COLUMN IF EXISTS deploy_state;
ALTER TABLE qtx_groups DROP COLUMN IF EXISTS compile_state;
ALTER TABLE qtx_groups DROP COLUMN IF EXISTS last_compile_error;
ALTER TABLE qtx_groups DROP COLUMN IF EXISTS main_qtx_id;
ALTER TABLE qtx_groups DROP COLUMN IF EXISTS draft_main_qtx_id;
ALTER TABLE qtx_groups DROP COLUMN IF EXISTS keep_on_failure;
ALTER TABLE files DROP COLUMN IF EXISTS draft_name;
ALTER TABLE files DROP COLUMN IF EXISTS state;
ALTER TABLE files DROP COLUMN IF EXISTS draft;
ALTER TABLE files DROP COLUMN IF EXISTS source;
ALTER TABLE files DROP COLUMN IF EXISTS sha;
ALTER TABLE files DROP COLUMN IF EXISTS content_type;
ALTER TABLE files DROP COLUMN IF EXISTS file_type;
ALTER TABLE files DROP COLUMN IF EXISTS deployed;
ALTER TABLE files DROP COLUMN IF EXISTS qtx_group_ids;
ALTER TABLE agents DROP COLUMN IF EXISTS last_hb;
ALTER TABLE agents DROP COLUMN IF EXISTS uptime_seconds;
ALTER TABLE agents DROP COLUMN IF EXISTS mbps;
ALTER TABLE routers DROP COLUMN IF EXISTS last_hb;
ALTER TABLE routers DROP COLUMN IF EXISTS uptime_seconds;
DROP TABLE IF EXISTS qtxgroup_includes;
DROP TABLE IF EXISTS qtxgroup_draft_includes;)sql",

    // 20. Every boolean, integer and text column outside the keys, unique
    // constraints and foreign keys gets the zero of its type as default and
    // in place of its nulls. Unique indexes that are not constraints do not
    // protect their columns.
    R"sql(DO $$
DECLARE
  c record;
  zero text;
BEGIN
  FOR c IN
    SELECT cl.relname AS tbl, a.attname AS col, t.typname AS typ
    FROM pg_attribute a
    JOIN pg_class cl ON cl.oid = a.attrelid
    JOIN pg_namespace n ON n.oid = cl.relnamespace
    JOIN pg_type t ON t.oid = a.atttypid
    WHERE n.nspname = 'public' AND cl.relkind IN ('r', 'p')
      AND a.attnum > 0 AND NOT a.attisdropped
      AND t.typname IN ('bool', 'int2', 'int4', 'int8', 'varchar', 'text')
      AND NOT EXISTS (SELECT 1 FROM pg_constraint k
                      WHERE k.conrelid = a.attrelid AND k.contype IN ('p', 'u', 'f')
                        AND a.attnum = ANY (k.conkey))
    ORDER BY cl.relname, a.attnum
  LOOP
    zero := CASE WHEN c.typ = 'bool' THEN 'false' WHEN c.typ IN ('varchar', 'text') THEN quote_literal('') ELSE '0' END;
    EXECUTE format('ALTER TABLE %I ALTER COLUMN %I SET DEFAULT %s', c.tbl, c.col, zero);
    EXECUTE format('UPDATE %I SET %I = %s WHERE %I IS NULL', c.tbl, c.col, zero, c.col);
  END LOOP;
END
$$;)sql",

    // 21. Made after the defaults pass, so without defaults.
    R"sql(CREATE TABLE IF NOT EXISTS acme (
  id serial PRIMARY KEY,
  name varchar,
  dir_url varchar,
  contact varchar,
  tos_url varchar,
  eab_required boolean,
  eab_key varchar,
  agent_id integer,
  ca_status varchar,
  caa_check boolean,
  caa_ident varchar,
  kid varchar,
  key_pair varchar,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS certificates_location_db_acme (
  certificate_id integer PRIMARY KEY,
  acme_id integer,
  certificate text,
  private_key text,
  separate_private_key boolean,
  fqdns text[],
  renew_check timestamptz,
  renew_start timestamptz,
  valid boolean,
  state integer,
  error text,
  http boolean,
  dns boolean,
  renewed_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS certificates_acme_revoke (
  certificate_id integer,
  certificate text,
  expires_at timestamptz,
  PRIMARY KEY (certificate_id, certificate)
);
CREATE INDEX IF NOT EXISTS certificates_acme_revoke_certificate_id ON certificates_acme_revoke (certificate_id);)sql",
};
// Ties the array to the numbers 1 to 21 in the comments above, so adding or losing a text stops
// the build until both agree. It also catches a missing comma: two neighbouring string literals
// would silently join into one element, and the count would fall to 20. A changed order is not
// noticed here, because the size stays the same; whoever moves a text has to check by hand what it
// reads, creates and drops.
static_assert(std::size(kV700Texts) == 21);

// Runs the code step and then the texts, and returns the first error, after which nothing further
// is started. An empty Error means success. The transaction belongs to the caller: neither this
// function nor migrateIdentityProviders commits or rolls back. PostgreSQL treats table changes as
// part of the transaction, so the renames and drops can be undone together with the row changes as
// long as the caller does not commit.
helpers::Error applyV700(const dbl::Context& ctx, dbl::PgxTx& tx) {
  // This has to come before the texts for two reasons. It addresses the table as id_ps, a name
  // that is gone once text 3 has renamed it to idps. And text 7 creates the unique index
  // uidx_idps_org_id, which PostgreSQL refuses while two rows share an organisation: with
  // providers 1 and 2 both on organisation 7, the index could not be built. An error here returns
  // before the first text is handed over.
  if (helpers::Error e = migrateIdentityProviders(ctx, tx)) return e;
  // Some dependencies between texts are easy to miss. Text 4 looks up a column's sequence and
  // drops the default before the sequence, because the default depends on it. Text 8 drops each
  // jsonb default before the change to text[], as PostgreSQL may be unable to cast it. Text 18
  // removes series with a null router_id or domain_id that have a twin holding 0 there, since text
  // 20 turns such nulls into 0: a row with router NULL, domain 4 would otherwise end up with the
  // same key values as its twin with router 0, domain 4.
  return ExecTexts(ctx, tx, kV700Texts);
}
}  // namespace

// Picks the most recently updated provider of each organisation in memory, then clears org_id on
// the others and deletes the rows without one. Say organisation 4 has provider 1 without an update
// time, provider 2 updated at 10:00 and provider 3 at 09:00, returned in that order. Provider 1 is
// kept at first, 2 displaces it, and 3 loses to 2, so dropped becomes 1, 3 and provider 2 stays.
// An empty table passes through with no updates and a delete that matches nothing. The table must
// still be called id_ps.
helpers::Error migrateIdentityProviders(const dbl::Context& ctx, dbl::PgxTx& tx) {
  // The whole table is read, including rows without an organisation, which the loop skips. There
  // is no ORDER BY, so PostgreSQL promises no particular order; this affects the result only when
  // the best candidates of an organisation have equal update times or none at all.
  auto rows = tx.Query(ctx, "SELECT * FROM id_ps");
  if (!rows.ok()) return rows.err();
  // The rows read here must stay alive and unmoved until the selection loop is done, because the
  // map below stores pointers into them instead of copies. Adding to or sorting this container
  // during the loop could leave those pointers dangling or naming another provider.
  auto idps = ReadIdentityProviders(*rows);
  // A failure in reading the rows returns before the first UPDATE, so this function has changed
  // nothing by then.
  if (!idps.ok()) return idps.err();

  // The kept provider of each organisation. A provider without an update
  // time is older than every one that has one; of two equally old ones the
  // first returned stays.
  std::map<int64_t, const IdentityProviderRow*> kept;
  // IDs of the providers that lost. An ID gets in at most once: a row is added either when it
  // loses its own comparison or when a later row displaces it, and a displaced row is not looked
  // at again. An organisation with three providers therefore adds two IDs, and one with a single
  // provider adds none.
  std::vector<int64_t> dropped;
  // The loop variable must remain a reference. The address of p goes into the map, and with a copy
  // it would point to a variable that is gone after each turn instead of to the row in idps.
  for (const IdentityProviderRow& p : *idps) {
    // Besides skipping the row, this guards the next line, which reads OrgID without a further
    // test.
    if (!p.OrgID) continue;  // without an organisation: deleted below anyway
    // One lookup does both jobs: it enters p when the organisation is new, and otherwise leaves
    // the entry alone and returns its position, through which the kept provider can be replaced
    // without a second search.
    auto [it, fresh] = kept.try_emplace(*p.OrgID, &p);
    // The first provider of an organisation has to leave here. Further down it would be compared
    // with itself, fail the test for a later time and land in dropped, so an organisation with a
    // single provider would lose it.
    if (fresh) continue;
    const IdentityProviderRow* k = it->second;
    // The order of the tests guards the reads: neither time is read before it is known to exist. A
    // row with a time beats a kept one without. If p has no time, it loses whatever the kept row
    // holds. With two times only a strictly later one wins, so 10:00 against 10:00 leaves the kept
    // row in place; a comparison with >= would instead let the last of several equal rows win.
    if (p.UpdatedAt && (!k->UpdatedAt || *p.UpdatedAt > *k->UpdatedAt)) {
      // The former winner now counts as a loser, and p takes its place for comparison with the
      // rows still to come. Both steps belong together: without the first, the old provider would
      // keep its organisation and the unique index would fail.
      dropped.push_back(k->ID);
      it->second = &p;
    } else {
      dropped.push_back(p.ID);
    }
  }
  // Losers are only marked here, by taking away their organisation, so that the single DELETE
  // afterwards removes them along with the providers that never had one. Writing starts after the
  // selection is complete. When an UPDATE fails, the loop stops and the error goes up; rows
  // already marked remain part of the open transaction, which is why the caller must not keep it
  // after an error.
  for (const int64_t id : dropped) {
    auto r = tx.Exec(ctx, "UPDATE id_ps SET org_id = NULL WHERE id = $1", {id});
    if (!r.ok()) return r.err();
  }
  // The foreign key that v660 puts on idp_uid_roles cascades, so the role mappings of a deleted
  // provider go with it and are not moved to the one kept. Rows without an organisation must not
  // survive either. A unique index accepts several nulls, but text 20 later replaces nulls with 0
  // in integer columns outside constraints, and a plain unique index does not exempt a column. Two
  // leftover providers would then both get organisation 0 and collide in uidx_idps_org_id.
  auto del = tx.Exec(ctx, "DELETE FROM id_ps WHERE org_id IS NULL");
  if (!del.ok()) return del.err();
  // The empty Error tests as false in applyV700, which then goes on to the texts.
  return {};
}

// Built directly from a function, where v660 and the other steps use TextMigration, because code
// has to run before the texts. A change that passed kV700Texts to TextMigration instead would
// leave out the provider clean-up, and the unique index in text 7 would fail on a database where
// an organisation has two providers.
Migration v700() { return Migration{"v700", applyV700}; }

}  // namespace tulmar::migrations
