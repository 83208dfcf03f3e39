// v300: the statistics store (series, descriptions, values per period, the
// views over them and the trigger that rolls values up), invalidations and
// deployment histories.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// Each insert or update of a quellor_stat row adds its value to five period tables. A value of 5
// at 10:37:42 goes to the minute 10:37, to 10:30 (floor(37 / 10) is 3, times ten minutes), to
// 10:00, to the start of the day and to the first of the month. A 7 at 10:37:50 meets the same
// minute row, making sum 12 and count 2, which summarise_1m shows as 6. ON CONFLICT depends on the
// UNIQUE constraint over quellor_stat_id and timestamp. The trigger starts count at 1, so its rows
// never divide by zero in the views.
constexpr std::string_view kV300Texts[] = {
    R"sql(DROP TABLE IF EXISTS quellor_stats;
CREATE TABLE IF NOT EXISTS quellor_stat (
  id serial PRIMARY KEY,
  name varchar,
  agent_id integer,
  qtx_group_id integer,
  value numeric,
  "timestamp" timestamptz,
  UNIQUE (name, agent_id, qtx_group_id)
);
CREATE TABLE IF NOT EXISTS quellor_stat_descr (
  name varchar,
  descr varchar,
  flag varchar,
  UNIQUE (name)
);
CREATE INDEX IF NOT EXISTS quellor_stat_timestamp_id ON quellor_stat ("timestamp", id);
CREATE INDEX IF NOT EXISTS quellor_stat_id_timestamp ON quellor_stat (id, "timestamp");
CREATE TABLE IF NOT EXISTS quellor_stat_values_1m (
  "timestamp" timestamptz,
  quellor_stat_id integer,
  sum numeric,
  count integer,
  UNIQUE (quellor_stat_id, "timestamp")
);
CREATE TABLE IF NOT EXISTS quellor_stat_values_10m (
  "timestamp" timestamptz,
  quellor_stat_id integer,
  sum numeric,
  count integer,
  UNIQUE (quellor_stat_id, "timestamp")
);
CREATE TABLE IF NOT EXISTS quellor_stat_values_1h (
  "timestamp" timestamptz,
  quellor_stat_id integer,
  sum numeric,
  count integer,
  UNIQUE (quellor_stat_id, "timestamp")
);
CREATE TABLE IF NOT EXISTS quellor_stat_values_1d (
  "timestamp" timestamptz,
  quellor_stat_id integer,
  sum numeric,
  count integer,
  UNIQUE (quellor_stat_id, "timestamp")
);
CREATE TABLE IF NOT EXISTS quellor_stat_values_1mo (
  "timestamp" timestamptz,
  quellor_stat_id integer,
  sum numeric,
  count integer,
  UNIQUE (quellor_stat_id, "timestamp")
);)sql",

    R"sql(DROP VIEW IF EXISTS summarise_1m;
CREATE VIEW summarise_1m AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp", v.sum / v.count AS value
FROM quellor_stat_values_1m v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
DROP VIEW IF EXISTS summarise_10m;
CREATE VIEW summarise_10m AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp", v.sum / v.count AS value
FROM quellor_stat_values_10m v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
DROP VIEW IF EXISTS summarise_1h;
CREATE VIEW summarise_1h AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp", v.sum / v.count AS value
FROM quellor_stat_values_1h v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
DROP VIEW IF EXISTS summarise_1d;
CREATE VIEW summarise_1d AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp", v.sum / v.count AS value
FROM quellor_stat_values_1d v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
DROP VIEW IF EXISTS summarise_1mo;
CREATE VIEW summarise_1mo AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp", v.sum / v.count AS value
FROM quellor_stat_values_1mo v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
CREATE OR REPLACE FUNCTION summarise() RETURNS trigger AS $$
DECLARE
  ts timestamptz := NEW."timestamp";
BEGIN
  INSERT INTO quellor_stat_values_1m ("timestamp", quellor_stat_id, sum, count)
  VALUES (date_trunc('minute', ts), NEW.id, NEW.value, 1)
  ON CONFLICT (quellor_stat_id, "timestamp") DO UPDATE
    SET sum = quellor_stat_values_1m.sum + EXCLUDED.sum, count = quellor_stat_values_1m.count + 1;
  INSERT INTO quellor_stat_values_10m ("timestamp", quellor_stat_id, sum, count)
  VALUES (date_trunc('hour', ts) + floor(date_part('minute', ts) / 10) * interval '10 minutes', NEW.id, NEW.value, 1)
  ON CONFLICT (quellor_stat_id, "timestamp") DO UPDATE
    SET sum = quellor_stat_values_10m.sum + EXCLUDED.sum, count = quellor_stat_values_10m.count + 1;
  INSERT INTO quellor_stat_values_1h ("timestamp", quellor_stat_id, sum, count)
  VALUES (date_trunc('hour', ts), NEW.id, NEW.value, 1)
  ON CONFLICT (quellor_stat_id, "timestamp") DO UPDATE
    SET sum = quellor_stat_values_1h.sum + EXCLUDED.sum, count = quellor_stat_values_1h.count + 1;
  INSERT INTO quellor_stat_values_1d ("timestamp", quellor_stat_id, sum, count)
  VALUES (date_trunc('day', ts), NEW.id, NEW.value, 1)
  ON CONFLICT (quellor_stat_id, "timestamp") DO UPDATE
    SET sum = quellor_stat_values_1d.sum + EXCLUDED.sum, count = quellor_stat_values_1d.count + 1;
  INSERT INTO quellor_stat_values_1mo ("timestamp", quellor_stat_id, sum, count)
  VALUES (date_trunc('month', ts), NEW.id, NEW.value, 1)
  ON CONFLICT (quellor_stat_id, "timestamp") DO UPDATE
    SET sum = quellor_stat_values_1mo.sum + EXCLUDED.sum, count = quellor_stat_values_1mo.count + 1;
  RETURN NULL;
END
$$ LANGUAGE plpgsql;
DROP TRIGGER IF EXISTS summarise_t ON quellor_stat;
CREATE TRIGGER summarise_t AFTER INSERT OR UPDATE ON quellor_stat
  FOR EACH ROW EXECUTE PROCEDURE summarise();)sql",

    R"sql(CREATE TABLE IF NOT EXISTS deployment_histories (
  agent_id integer NOT NULL,
  qtx_group_id integer NOT NULL,
  PRIMARY KEY (agent_id, qtx_group_id)
);
CREATE TABLE IF NOT EXISTS invalidations (
  id serial PRIMARY KEY,
  execute_ttl bigint,
  qtx_group_id integer,
  method text,
  domains jsonb,
  paths jsonb,
  headers jsonb,
  tags jsonb,
  monitor_agents boolean,
  monitoring_reasons jsonb,
  tulmar_errors jsonb,
  state integer,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS agent_invalidation (
  invalidation_id integer NOT NULL,
  agent_id integer NOT NULL,
  PRIMARY KEY (invalidation_id, agent_id)
);
CREATE TABLE IF NOT EXISTS invalidation_errors (
  id serial PRIMARY KEY,
  invalidation_id integer,
  agent_name text,
  host text,
  path text,
  status_code integer,
  error text,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_invalidation_errors_invalidation_id ON invalidation_errors (invalidation_id);)sql",

    R"sql(ALTER TABLE qtx_groups ADD COLUMN IF NOT EXISTS compile_state integer;
ALTER TABLE qtx_groups ADD COLUMN IF NOT EXISTS last_compile_error text;
UPDATE qtx_groups SET compile_state = 0 WHERE compile_state IS NULL;
UPDATE qtx_groups SET last_compile_error = '' WHERE last_compile_error IS NULL;)sql",

    R"sql(DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM deployment_histories) THEN
    INSERT INTO deployment_histories (agent_id, qtx_group_id)
    SELECT agent_id, qtx_group_id FROM qg_states
    ON CONFLICT DO NOTHING;
    INSERT INTO perms (resource_type, account_id, org_id, read, write, created_at, updated_at)
    SELECT 'invalidation', account_id, org_id, true, true, NOW(), NOW()
    FROM perms WHERE resource_type = 'account' AND read IS TRUE AND write IS TRUE;
    RAISE NOTICE 'v300: deployment histories filled, invalidation rights granted';
  ELSE
    RAISE NOTICE 'v300: deployment histories present already';
  END IF;
END
$$;)sql",
};
}  // namespace

// Needs the tables of v101. The old quellor_stats is dropped with its contents; quellor_stat,
// without the final s, takes its place and starts empty. The last text reads deployment_histories,
// so it must follow the one that creates it. An empty history table is its sign to copy the agent
// and group pairs from qg_states and to grant invalidation rights to whoever may both read and
// write accounts. The grant sits behind that test because perms has no unique key besides its id,
// so ON CONFLICT could not hold back a second set of the same rights.
Migration v300() { return TextMigration("v300", kV300Texts); }

}  // namespace tulmar::migrations
