// v101: the base tables, each created only when missing, so that a database
// made by a release without migrations keeps what it has.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// IF NOT EXISTS compares names only, so a table that is already there keeps its columns even where
// they differ from the ones listed. No table declares a foreign key: the order of the texts is
// therefore free, and deleting a row leaves its link rows behind. For agents and tags, the unique
// index on the name alone is skipped when uix_agents_name_token or uix_tags_name_org exists, since
// names may repeat under a wider index and building the narrow one would then fail. The test uses
// to_regclass because it gives NULL for an unknown name instead of raising an error.
constexpr std::string_view kV101Texts[] = {
    R"sql(CREATE TABLE IF NOT EXISTS accounts (
  id serial PRIMARY KEY,
  name text,
  account_type integer,
  email text,
  uid text,
  password text,
  salt text,
  locked boolean,
  created_at timestamptz,
  updated_at timestamptz,
  deleted_at timestamptz
);
CREATE UNIQUE INDEX IF NOT EXISTS uix_accounts_name ON accounts (name);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS agent_tags (
  agent_id integer NOT NULL,
  tag_id integer NOT NULL,
  PRIMARY KEY (agent_id, tag_id)
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS agents (
  id serial PRIMARY KEY,
  name text,
  quellor_version text,
  quellor_state text,
  quellor_host text,
  quellor_port integer,
  agent_version text,
  state integer,
  last_state_change timestamptz,
  last_hb timestamptz,
  created_at timestamptz,
  updated_at timestamptz
);
DO $$
BEGIN
  IF to_regclass('public.uix_agents_name_token') IS NULL THEN
    CREATE UNIQUE INDEX IF NOT EXISTS uix_agents_name ON agents (name);
  END IF;
END
$$;)sql",

    R"sql(CREATE TABLE IF NOT EXISTS deployment_tags (
  deployment_id integer NOT NULL,
  tag_id integer NOT NULL,
  PRIMARY KEY (deployment_id, tag_id)
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS deployment_updates (
  id serial PRIMARY KEY,
  last_req timestamptz,
  updated timestamptz
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS deployments (
  id serial PRIMARY KEY,
  qtx_group_id integer,
  name text,
  min integer,
  max integer,
  current integer,
  state integer,
  created_at timestamptz,
  updated_at timestamptz,
  deleted_at timestamptz
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS domains (
  id serial PRIMARY KEY,
  fqdn text,
  created_at timestamptz,
  updated_at timestamptz,
  deleted_at timestamptz
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS error_states (
  qtx_group_id serial,
  agent_id serial,
  deployment_id serial,
  error text,
  last_failed timestamptz,
  created_at timestamptz,
  PRIMARY KEY (qtx_group_id, agent_id, deployment_id)
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS files (
  id serial PRIMARY KEY,
  name text,
  source text,
  sha text,
  encoded boolean,
  content_type text,
  file_type integer,
  created_at timestamptz,
  updated_at timestamptz,
  deleted_at timestamptz
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS id_ps (
  id serial PRIMARY KEY,
  org_id integer,
  client_id text,
  client_secret text,
  base_url text,
  created_at timestamptz,
  updated_at timestamptz,
  deleted_at timestamptz
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS keys (
  id serial PRIMARY KEY,
  priv_key bytea,
  created_at timestamptz
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS loaded_qtxs (
  agent_id serial,
  name text NOT NULL,
  label boolean,
  qtx_name text,
  temp text,
  status text,
  state text,
  busy numeric,
  PRIMARY KEY (agent_id, name)
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS log_entries (
  id serial PRIMARY KEY,
  trace_id text,
  key_type text,
  key_id integer,
  msg text,
  account_id integer,
  org_id integer,
  client_ip text,
  severity integer,
  created_at timestamptz,
  deleted_at timestamptz
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS org_accounts (
  org_id integer NOT NULL,
  account_id integer NOT NULL,
  PRIMARY KEY (org_id, account_id)
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS orgs (
  id serial PRIMARY KEY,
  name text,
  locked boolean,
  access_ttl bigint,
  refresh_ttl bigint,
  created_at timestamptz,
  updated_at timestamptz,
  deleted_at timestamptz
);
CREATE UNIQUE INDEX IF NOT EXISTS uix_orgs_name ON orgs (name);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS ownerships (
  id serial PRIMARY KEY,
  resource_type text,
  resource_id integer,
  account_id integer,
  org_id integer,
  created_at timestamptz,
  updated_at timestamptz
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS perms (
  id serial PRIMARY KEY,
  resource_type text,
  account_id integer,
  org_id integer,
  read boolean,
  write boolean,
  created_at timestamptz,
  updated_at timestamptz
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS sessions (
  id serial PRIMARY KEY,
  uid text,
  account_id integer,
  org_id integer,
  state_token text,
  id_p_refresh_token text,
  kid integer,
  expire timestamptz
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS tags (
  id serial PRIMARY KEY,
  name text,
  static boolean,
  created_at timestamptz,
  updated_at timestamptz
);
DO $$
BEGIN
  IF to_regclass('public.uix_tags_name_org') IS NULL THEN
    CREATE UNIQUE INDEX IF NOT EXISTS uix_tags_name ON tags (name);
  END IF;
END
$$;)sql",

    R"sql(CREATE TABLE IF NOT EXISTS quellor_stats (
  qtx_group_id integer NOT NULL,
  agent_id integer NOT NULL,
  name text NOT NULL,
  value text,
  updated_at timestamptz,
  PRIMARY KEY (qtx_group_id, agent_id, name)
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS qtx_groups (
  id serial PRIMARY KEY,
  staging_id integer,
  name text,
  root boolean,
  deployed boolean,
  main_qtx_id integer,
  created_at timestamptz,
  updated_at timestamptz,
  deleted_at timestamptz
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS qtxgroup_domains (
  qtx_group_id integer NOT NULL,
  domain_id integer NOT NULL,
  PRIMARY KEY (qtx_group_id, domain_id)
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS qtxgroup_includes (
  qtx_group_id integer NOT NULL,
  file_id integer NOT NULL,
  PRIMARY KEY (qtx_group_id, file_id)
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS qg_deployments (
  qg_state_qtx_group_id integer NOT NULL,
  qg_state_agent_id integer NOT NULL,
  deployment_id integer NOT NULL,
  PRIMARY KEY (qg_state_qtx_group_id, qg_state_agent_id, deployment_id)
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS qg_states (
  qtx_group_id serial,
  agent_id serial,
  deployed boolean,
  status text,
  temperature text,
  busy numeric,
  last_error text,
  PRIMARY KEY (qtx_group_id, agent_id)
);)sql",
};
// Each element creates one table, 25 in all. The check guards against a lost comma: C++ joins
// neighbouring string literals, so two texts would silently merge into one element and the count
// would drop to 24. Whoever adds or removes a text has to change the number too, or the build
// stops here.
static_assert(std::size(kV101Texts) == 25);
}  // namespace

// Calling this only builds the migration; the database is touched when the migrator calls Apply.
// The ID is what gets recorded, so renaming it would make the texts run again on databases that
// already have them, while editing the texts has no effect on those databases. On a database that
// has the tables but no records, the texts still run: existing tables are passed over and missing
// ones created. The unique indexes on account and organisation names are built if absent, and
// duplicate names there make the text fail and undo the whole run.
Migration v101() { return TextMigration("v101", kV101Texts); }

}  // namespace tulmar::migrations
