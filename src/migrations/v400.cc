// v400: traffic routers and their routing rules, per-component
// configuration tables, and series keyed by router and domain as well.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// Creates the router, routing rule, external route, health and configuration tables, then widens
// existing tables and rebuilds the statistics views. The texts depend on their order: the views at
// the end select router_id and domain_id, which the text before them adds to quellor_stat. Tables
// and columns are added only where they are absent, and backfills touch only NULL values, so data
// already stored survives a second run. The new columns on agents, error_states, sessions and
// qtx_groups have no default, so a row inserted later without them holds NULL again.
constexpr std::string_view kV400Texts[] = {
    R"sql(CREATE TABLE IF NOT EXISTS agent_configs (
  agent_id serial PRIMARY KEY,
  base_url text,
  latitude numeric,
  longitude numeric,
  ipv4 text,
  ipv6 text,
  quellor_host text,
  quellor_port integer,
  max_mbps_hard numeric,
  ni_cs text,
  utilization_probe_url text,
  utilization_probe_method text,
  utilization_probe_timeout bigint,
  utilization_probe_interval bigint,
  utilization_probe_tls_verify boolean
);
CREATE TABLE IF NOT EXISTS router_configs (
  router_id serial PRIMARY KEY,
  latitude numeric,
  longitude numeric,
  dns_routing boolean,
  http_routing boolean,
  mgmt_enabled boolean,
  mgmt_port integer,
  mgmt_host text,
  http_port integer,
  http_host text,
  dns_port integer,
  dns_host text,
  request_log boolean,
  proxy_headers boolean,
  history_reaper_interval bigint,
  ipv4 text,
  ipv6 text,
  endpoint_grace boolean,
  soa_ttl bigint,
  ns text,
  soa_master_ns text,
  soa_contact text,
  soa_refresh bigint,
  soa_retry bigint,
  soa_minimum bigint,
  soa_expire bigint
);
CREATE TABLE IF NOT EXISTS routing_healths (
  router_id serial,
  router_name text,
  agent_id integer,
  agent_name text NOT NULL,
  domain_id serial,
  domain_name text,
  method text,
  url text,
  expected_status integer,
  grace boolean,
  window_size integer,
  healthy integer,
  threshold integer,
  utilization_mbps numeric,
  state integer,
  last_error text,
  avg_probe_time bigint,
  started timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (router_id, agent_name, domain_id)
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS external_routes (
  id serial PRIMARY KEY,
  health_check_method text,
  health_check_path text,
  health_check_status integer,
  health_check_window_size integer,
  health_check_threshold integer,
  health_check_start_healthy boolean,
  health_check_interval bigint,
  health_check_verify_tls boolean,
  health_check_timeout bigint,
  weight integer,
  name text,
  base_url text,
  ipv4 text,
  ipv6 text,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS routing_rules (
  id serial PRIMARY KEY,
  health_check_method text,
  health_check_path text,
  health_check_status integer,
  health_check_window_size integer,
  health_check_threshold integer,
  health_check_start_healthy boolean,
  health_check_interval bigint,
  health_check_verify_tls boolean,
  health_check_timeout bigint,
  name text,
  dns boolean,
  http boolean,
  retry_after_header bigint,
  debug_headers boolean,
  history_ttl bigint,
  cors_origin text,
  cors_methods jsonb,
  lookup_order jsonb,
  dns_record_ttl bigint,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS routingrules_extroutes (
  routing_rules_id integer NOT NULL,
  external_route_id integer NOT NULL,
  PRIMARY KEY (routing_rules_id, external_route_id)
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS routers (
  id serial PRIMARY KEY,
  name text,
  sha text,
  router_version text,
  state integer,
  last_state_change timestamptz,
  last_hb timestamptz,
  created_at timestamptz,
  updated_at timestamptz
);
DO $$
BEGIN
  IF to_regclass('public.uix_routers_name_token') IS NULL THEN
    CREATE UNIQUE INDEX IF NOT EXISTS uix_routers_name ON routers (name);
  END IF;
END
$$;
CREATE TABLE IF NOT EXISTS router_tags (
  router_id integer NOT NULL,
  tag_id integer NOT NULL,
  PRIMARY KEY (router_id, tag_id)
);
CREATE TABLE IF NOT EXISTS router_static_tags (
  router_id integer NOT NULL,
  tag_id integer NOT NULL,
  PRIMARY KEY (router_id, tag_id)
);)sql",

    R"sql(ALTER TABLE agents DROP COLUMN IF EXISTS quellor_host;
ALTER TABLE agents DROP COLUMN IF EXISTS quellor_port;
ALTER TABLE agents ADD COLUMN IF NOT EXISTS mbps numeric;
ALTER TABLE agents ADD COLUMN IF NOT EXISTS sha text;
UPDATE agents SET mbps = 0 WHERE mbps IS NULL;
UPDATE agents SET sha = '' WHERE sha IS NULL;
ALTER TABLE error_states ADD COLUMN IF NOT EXISTS last_retry timestamptz;
ALTER TABLE error_states ADD COLUMN IF NOT EXISTS retries integer;
UPDATE error_states SET last_retry = to_timestamp(0) WHERE last_retry IS NULL;
UPDATE error_states SET retries = 0 WHERE retries IS NULL;
ALTER TABLE sessions ADD COLUMN IF NOT EXISTS label text;
UPDATE sessions SET label = '' WHERE label IS NULL;
ALTER TABLE qtx_groups ADD COLUMN IF NOT EXISTS routing_rules_id integer;
UPDATE qtx_groups SET routing_rules_id = 0 WHERE routing_rules_id IS NULL;)sql",

    R"sql(DELETE FROM ownerships WHERE resource_type = 'perm';
CREATE UNIQUE INDEX IF NOT EXISTS uix_tags_name_org ON tags (name, org_id);)sql",

    // The old unique constraint is found by its columns: its name depends on
    // the release that made it.
    R"sql(ALTER TABLE quellor_stat ADD COLUMN IF NOT EXISTS router_id integer DEFAULT 0;
ALTER TABLE quellor_stat ADD COLUMN IF NOT EXISTS domain_id integer DEFAULT 0;
DO $$
DECLARE
  c record;
BEGIN
  FOR c IN
    SELECT k.conname FROM pg_constraint k
    WHERE k.conrelid = 'quellor_stat'::regclass AND k.contype = 'u'
      AND ARRAY(SELECT a.attname::text FROM pg_attribute a
                WHERE a.attrelid = k.conrelid AND a.attnum = ANY (k.conkey)
                ORDER BY a.attname) = ARRAY['agent_id', 'name', 'qtx_group_id']
  LOOP
    EXECUTE format('ALTER TABLE quellor_stat DROP CONSTRAINT %I', c.conname);
  END LOOP;
END
$$;
ALTER TABLE quellor_stat DROP CONSTRAINT IF EXISTS quellor_stat_uniq;
ALTER TABLE quellor_stat ADD CONSTRAINT quellor_stat_uniq UNIQUE (name, agent_id, router_id, domain_id, qtx_group_id);)sql",

    R"sql(DROP VIEW IF EXISTS summarise_1m;
CREATE VIEW summarise_1m AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp",
  CASE WHEN s.flag = 'c' THEN v.sum ELSE v.sum / v.count END AS value, s.flag, s.router_id, s.domain_id
FROM quellor_stat_values_1m v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
DROP VIEW IF EXISTS summarise_10m;
CREATE VIEW summarise_10m AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp",
  CASE WHEN s.flag = 'c' THEN v.sum ELSE v.sum / v.count END AS value, s.flag, s.router_id, s.domain_id
FROM quellor_stat_values_10m v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
DROP VIEW IF EXISTS summarise_1h;
CREATE VIEW summarise_1h AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp",
  CASE WHEN s.flag = 'c' THEN v.sum ELSE v.sum / v.count END AS value, s.flag, s.router_id, s.domain_id
FROM quellor_stat_values_1h v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
DROP VIEW IF EXISTS summarise_1d;
CREATE VIEW summarise_1d AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp",
  CASE WHEN s.flag = 'c' THEN v.sum ELSE v.sum / v.count END AS value, s.flag, s.router_id, s.domain_id
FROM quellor_stat_values_1d v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
DROP VIEW IF EXISTS summarise_1mo;
CREATE VIEW summarise_1mo AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp",
  CASE WHEN s.flag = 'c' THEN v.sum ELSE v.sum / v.count END AS value, s.flag, s.router_id, s.domain_id
FROM quellor_stat_values_1mo v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;)sql",
};
}  // namespace

// The texts live in a constexpr array at namespace scope, which has static storage duration, so
// they stay valid after this call returns.
Migration v400() { return TextMigration("v400", kV400Texts); }

}  // namespace tulmar::migrations
