// v410: gRPC routing plugins, HTTPS settings of routers and the rights on
// the router resources.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// Creates the gRPC plugin tables, extends files and router_configs, and derives rights on six
// resource types from existing account rights. router_configs must exist already, which v400 sees
// to. Health is kept per pair of router and plugin, so one plugin can be connected on one router
// and failing on another. Files without a draft name take over their current name.
constexpr std::string_view kV410Texts[] = {
    R"sql(CREATE TABLE IF NOT EXISTS plugin_g_rpcs (
  id serial PRIMARY KEY,
  name text,
  uri text,
  max_uri_length integer,
  verify_tls boolean,
  allowed_headers jsonb,
  connect_timeout bigint,
  request_timeout bigint,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS plugin_g_rpc_healths (
  router_id serial,
  plugin_g_rpc_id serial,
  last_conn_error text,
  last_req_error text,
  last_conn_error_at timestamptz,
  last_req_error_at timestamptz,
  connected boolean,
  updated_at timestamptz,
  PRIMARY KEY (router_id, plugin_g_rpc_id)
);
CREATE TABLE IF NOT EXISTS routing_plugins (
  id serial PRIMARY KEY,
  name text,
  plugin_id integer,
  plugin_type text,
  created_at timestamptz,
  updated_at timestamptz
);)sql",

    R"sql(ALTER TABLE files ADD COLUMN IF NOT EXISTS draft_name text;
UPDATE files SET draft_name = name WHERE draft_name IS NULL OR draft_name = '';
ALTER TABLE router_configs ADD COLUMN IF NOT EXISTS http_s_port integer;
ALTER TABLE router_configs ADD COLUMN IF NOT EXISTS http_s_host text;
ALTER TABLE router_configs ADD COLUMN IF NOT EXISTS http_s_routing boolean;
UPDATE router_configs SET http_s_port = 0 WHERE http_s_port IS NULL;
UPDATE router_configs SET http_s_host = '' WHERE http_s_host IS NULL;
UPDATE router_configs SET http_s_routing = false WHERE http_s_routing IS NULL;)sql",

    R"sql(DO $$
DECLARE
  t text;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM perms WHERE resource_type = 'router') THEN
    FOREACH t IN ARRAY ARRAY['router', 'routingrules', 'externalroute', 'compileqtxfiles',
                             'plugingrpc', 'routingplugin'] LOOP
      INSERT INTO perms (resource_type, account_id, org_id, read, write, created_at, updated_at)
      SELECT t, account_id, org_id, true, true, NOW(), NOW()
      FROM perms WHERE resource_type = 'account' AND read IS TRUE AND write IS TRUE;
    END LOOP;
    RAISE NOTICE 'v410: router rights granted';
  ELSE
    RAISE NOTICE 'v410: router rights present already';
  END IF;
END
$$;)sql",
};
}  // namespace

// This migration needs no step in code; its conditions are evaluated inside the SQL.
Migration v410() { return TextMigration("v410", kV410Texts); }

}  // namespace tulmar::migrations
