// v510: reject and regular-expression routes, more route settings, and
// series identifiers renumbered from 1 without gaps.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// Creates the reject and regular-expression route tables, adds settings to the existing route
// tables, closes the gaps in quellor_stat identifiers and grants rights on the two new route
// types. The default on quellor_stat.id is dropped in a text before the renumbering, since it
// depends on the sequence and DROP SEQUENCE without CASCADE would refuse to run. From then until
// v530 restores a default, an insert into quellor_stat has to supply its own id. The jsonb columns
// added to existing tables stay NULL in old rows.
constexpr std::string_view kV510Texts[] = {
    R"sql(CREATE TABLE IF NOT EXISTS reject_routes (
  id serial PRIMARY KEY,
  name text,
  decision_id integer,
  decision_type integer,
  http_reject_all boolean,
  http_resp_url text,
  http_resp_code integer,
  http_resp_body text,
  http_resp_headers jsonb,
  dns_reject_all boolean,
  dns_resp_ipv4s jsonb,
  dns_resp_ipv6s jsonb,
  plugin_resp boolean,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS regexp_routes (
  id serial PRIMARY KEY,
  name text,
  reject boolean,
  subdecision integer,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS regexp_tags (
  regexp_route_id serial,
  regexp text NOT NULL,
  header text NOT NULL,
  tag_id serial,
  weight integer,
  PRIMARY KEY (regexp_route_id, regexp, header, tag_id)
);)sql",

    R"sql(ALTER TABLE agent_configs ADD COLUMN IF NOT EXISTS cname text;
UPDATE agent_configs SET cname = '' WHERE cname IS NULL;
ALTER TABLE routing_rules ADD COLUMN IF NOT EXISTS health_check_headers jsonb;
ALTER TABLE routing_rules ADD COLUMN IF NOT EXISTS debug_header text;
UPDATE routing_rules SET debug_header = '' WHERE debug_header IS NULL;
ALTER TABLE external_routes ADD COLUMN IF NOT EXISTS template text;
ALTER TABLE external_routes ADD COLUMN IF NOT EXISTS health_check_headers jsonb;
ALTER TABLE external_routes ADD COLUMN IF NOT EXISTS cname text;
UPDATE external_routes SET cname = '' WHERE cname IS NULL;
UPDATE external_routes SET template = '' WHERE template IS NULL;
ALTER TABLE asn_routes ADD COLUMN IF NOT EXISTS reject boolean;
UPDATE asn_routes SET reject = false WHERE reject IS NULL;
ALTER TABLE cidr_routes ADD COLUMN IF NOT EXISTS reject boolean;
UPDATE cidr_routes SET reject = false WHERE reject IS NULL;
ALTER TABLE geolocation_routes ADD COLUMN IF NOT EXISTS reject boolean;
UPDATE geolocation_routes SET reject = false WHERE reject IS NULL;
ALTER TABLE routing_plugins ADD COLUMN IF NOT EXISTS reject boolean;
UPDATE routing_plugins SET reject = false WHERE reject IS NULL;
ALTER TABLE agent_invalidation ADD COLUMN IF NOT EXISTS sequence_number integer;
UPDATE agent_invalidation SET sequence_number = 0 WHERE sequence_number IS NULL;
ALTER TABLE invalidations ADD COLUMN IF NOT EXISTS monitoring_reasons jsonb;)sql",

    R"sql(ALTER TABLE quellor_stat ALTER COLUMN id SET NOT NULL;
ALTER TABLE quellor_stat ALTER COLUMN id DROP DEFAULT;)sql",

    // A row's number never exceeds its identifier, so renumbering in
    // ascending order never meets an identifier still to be renumbered. The
    // session lock keeps statistics writers of that time away meanwhile. The
    // roll-up trigger would count every renumbered row as a new value, so it
    // rests while the identifiers change.
    R"sql(DO $$
DECLARE
  r record;
  n integer := 0;
  rollup boolean;
BEGIN
  IF EXISTS (SELECT 1 FROM pg_class c JOIN pg_namespace ns ON ns.oid = c.relnamespace
             WHERE ns.nspname = 'public' AND c.relkind = 'S'
               AND c.relname = 'quellor_stat_id_seq') THEN
    PERFORM pg_advisory_lock(136);
    rollup := EXISTS (SELECT 1 FROM pg_trigger
                      WHERE tgrelid = 'quellor_stat'::regclass AND tgname = 'summarise_t');
    IF rollup THEN
      ALTER TABLE quellor_stat DISABLE TRIGGER summarise_t;
    END IF;
    FOR r IN SELECT id FROM quellor_stat ORDER BY id LOOP
      n := n + 1;
      IF r.id <> n THEN
        UPDATE quellor_stat_values_1m SET quellor_stat_id = n WHERE quellor_stat_id = r.id;
        UPDATE quellor_stat_values_10m SET quellor_stat_id = n WHERE quellor_stat_id = r.id;
        UPDATE quellor_stat_values_1h SET quellor_stat_id = n WHERE quellor_stat_id = r.id;
        UPDATE quellor_stat_values_1d SET quellor_stat_id = n WHERE quellor_stat_id = r.id;
        UPDATE quellor_stat_values_1mo SET quellor_stat_id = n WHERE quellor_stat_id = r.id;
        UPDATE quellor_stat SET id = n WHERE id = r.id;
      END IF;
    END LOOP;
    IF rollup THEN
      ALTER TABLE quellor_stat ENABLE TRIGGER summarise_t;
    END IF;
    DROP SEQUENCE quellor_stat_id_seq;
    PERFORM pg_advisory_unlock(136);
    RAISE NOTICE 'v510: % series numbered from 1', n;
  ELSE
    RAISE NOTICE 'v510: series numbered already';
  END IF;
END
$$;)sql",

    R"sql(DO $$
DECLARE
  t text;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM perms WHERE resource_type = 'rejectroute') THEN
    FOREACH t IN ARRAY ARRAY['rejectroute', 'regexproute'] LOOP
      INSERT INTO perms (resource_type, account_id, org_id, read, write, created_at, updated_at)
      SELECT t, account_id, org_id, true, true, NOW(), NOW()
      FROM perms WHERE resource_type = 'account' AND read IS TRUE AND write IS TRUE;
    END LOOP;
    RAISE NOTICE 'v510: reject and regexp route rights granted';
  ELSE
    RAISE NOTICE 'v510: reject and regexp route rights present already';
  END IF;
END
$$;)sql",
};
}  // namespace

// As with the earlier rights texts, one type stands for the group: a 'rejectroute' row in perms
// means that 'regexproute' is not granted either.
Migration v510() { return TextMigration("v510", kV510Texts); }

}  // namespace tulmar::migrations
