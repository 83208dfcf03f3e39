// v500: route kinds by ASN, CIDR and geolocation, private and shared
// tokens, router states, and component names unique per private token.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// Creates the route, tag, token and router state tables, then adds uptime and token columns,
// converts the deployed flag into deploy_state and swaps the name indexes. The token columns have
// to be filled before the index text runs, because the new indexes include private_token_id. The
// rights come last and are copied from accounts that hold both read and write on 'account'.
constexpr std::string_view kV500Texts[] = {
    R"sql(CREATE TABLE IF NOT EXISTS router_states (
  qtx_group_id serial,
  router_id serial,
  deployed_at timestamptz,
  PRIMARY KEY (qtx_group_id, router_id)
);
CREATE TABLE IF NOT EXISTS asn_routes (
  id serial PRIMARY KEY,
  name text,
  subdecision integer,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS cidr_routes (
  id serial PRIMARY KEY,
  name text,
  subdecision integer,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS geolocation_routes (
  id serial PRIMARY KEY,
  name text,
  subdecision integer,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS asn_tags (
  asn_route_id serial,
  asn serial,
  tag_id serial,
  weight integer,
  PRIMARY KEY (asn_route_id, asn, tag_id)
);
CREATE TABLE IF NOT EXISTS cidr_tags (
  cidr_route_id serial,
  cidr text NOT NULL,
  tag_id serial,
  weight integer,
  PRIMARY KEY (cidr_route_id, cidr, tag_id)
);
CREATE TABLE IF NOT EXISTS geolocation_tags (
  geolocation_route_id serial,
  location_name text NOT NULL,
  location_type serial,
  geoname_id serial,
  tag_id serial,
  weight integer,
  PRIMARY KEY (geolocation_route_id, location_name, location_type, geoname_id, tag_id)
);
CREATE TABLE IF NOT EXISTS private_tokens (
  id serial PRIMARY KEY,
  name text,
  token text,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS shared_tokens (
  id serial PRIMARY KEY,
  name text,
  token text,
  private_token_id integer,
  owner_org_id integer,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS sharedtoken_orgs (
  shared_token_id integer NOT NULL,
  org_id integer NOT NULL,
  PRIMARY KEY (shared_token_id, org_id)
);)sql",

    R"sql(ALTER TABLE agents ADD COLUMN IF NOT EXISTS uptime_seconds integer;
ALTER TABLE agents ADD COLUMN IF NOT EXISTS private_token_id integer;
UPDATE agents SET uptime_seconds = 0 WHERE uptime_seconds IS NULL;
UPDATE agents SET private_token_id = 0 WHERE private_token_id IS NULL;
ALTER TABLE routers ADD COLUMN IF NOT EXISTS uptime_seconds integer;
ALTER TABLE routers ADD COLUMN IF NOT EXISTS private_token_id integer;
UPDATE routers SET uptime_seconds = 0 WHERE uptime_seconds IS NULL;
UPDATE routers SET private_token_id = 0 WHERE private_token_id IS NULL;
ALTER TABLE router_configs ADD COLUMN IF NOT EXISTS mmdbasn_enabled boolean;
ALTER TABLE router_configs ADD COLUMN IF NOT EXISTS mmdb_geo_enabled boolean;
UPDATE router_configs SET mmdbasn_enabled = false WHERE mmdbasn_enabled IS NULL;
UPDATE router_configs SET mmdb_geo_enabled = false WHERE mmdb_geo_enabled IS NULL;)sql",

    R"sql(ALTER TABLE qtx_groups ADD COLUMN IF NOT EXISTS deploy_state integer;
UPDATE qtx_groups SET deploy_state = 0 WHERE deploy_state IS NULL;
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns
             WHERE table_schema = 'public' AND table_name = 'qtx_groups'
               AND column_name = 'deployed') THEN
    UPDATE qtx_groups SET deploy_state = CASE WHEN deployed IS TRUE THEN 1 ELSE 2 END;
  END IF;
END
$$;
ALTER TABLE qtx_groups DROP COLUMN IF EXISTS deployed;)sql",

    R"sql(DROP INDEX IF EXISTS uix_agents_name;
CREATE UNIQUE INDEX IF NOT EXISTS uix_agents_name_token ON agents (name, private_token_id);
DROP INDEX IF EXISTS uix_routers_name;
CREATE UNIQUE INDEX IF NOT EXISTS uix_routers_name_token ON routers (name, private_token_id);)sql",

    R"sql(DO $$
DECLARE
  t text;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM perms WHERE resource_type = 'privatetoken') THEN
    FOREACH t IN ARRAY ARRAY['privatetoken', 'sharedtoken', 'asnroute', 'cidrroute',
                             'geolocationroute', 'command'] LOOP
      INSERT INTO perms (resource_type, account_id, org_id, read, write, created_at, updated_at)
      SELECT t, account_id, org_id, true, true, NOW(), NOW()
      FROM perms WHERE resource_type = 'account' AND read IS TRUE AND write IS TRUE;
    END LOOP;
    RAISE NOTICE 'v500: token and route rights granted';
  ELSE
    RAISE NOTICE 'v500: token and route rights present already';
  END IF;
END
$$;)sql",
};
}  // namespace

// The rights text tests only for 'privatetoken' before granting six types; v600 goes through the
// same six again and tests each one by itself.
Migration v500() { return TextMigration("v500", kV500Texts); }

}  // namespace tulmar::migrations
