// v301: counter kinds. Values of kind "c" roll up as increases, every
// period keeps its last value, and the views sum counters instead of
// averaging them.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// The deletion must come first, since it takes the missing column last as its sign that the rows
// are old; once the third text has added the column, the test no longer holds. As an example, a
// row inserted with 100 and updated to 130 and 145 within a minute adds 0, 30 and 15 if its flag
// is "c": sum 45, count 3, last 145, and the view shows 45. With another flag, or none, the sum is
// 375 and the view shows the average, 125. CORE.uptime keeps its row in quellor_stat but is not
// rolled up.
constexpr std::string_view kV301Texts[] = {
    // Rows written before the kinds existed cannot be told apart: start afresh.
    R"sql(DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM information_schema.columns
                 WHERE table_schema = 'public' AND table_name = 'quellor_stat_values_1m'
                   AND column_name = 'last') THEN
    IF to_regclass('public.quellor_stat_values_1m') IS NOT NULL THEN
      DELETE FROM quellor_stat_values_1m;
    END IF;
    IF to_regclass('public.quellor_stat_values_10m') IS NOT NULL THEN
      DELETE FROM quellor_stat_values_10m;
    END IF;
    IF to_regclass('public.quellor_stat_values_1h') IS NOT NULL THEN
      DELETE FROM quellor_stat_values_1h;
    END IF;
    IF to_regclass('public.quellor_stat_values_1d') IS NOT NULL THEN
      DELETE FROM quellor_stat_values_1d;
    END IF;
    IF to_regclass('public.quellor_stat_values_1mo') IS NOT NULL THEN
      DELETE FROM quellor_stat_values_1mo;
    END IF;
  END IF;
END
$$;)sql",

    R"sql(DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace
                 WHERE n.nspname = 'public' AND t.typname = 'flag') THEN
    CREATE TYPE flag AS ENUM ('q', 'c', 'b', 'g');
  END IF;
END
$$;
ALTER TABLE quellor_stat ADD COLUMN IF NOT EXISTS flag flag;
ALTER TABLE quellor_stat_descr ADD COLUMN IF NOT EXISTS format varchar;
UPDATE quellor_stat_descr SET flag = '' WHERE flag IS NULL;
UPDATE quellor_stat_descr SET format = '' WHERE format IS NULL;)sql",

    R"sql(ALTER TABLE quellor_stat_values_1m ADD COLUMN IF NOT EXISTS last numeric;
ALTER TABLE quellor_stat_values_10m ADD COLUMN IF NOT EXISTS last numeric;
ALTER TABLE quellor_stat_values_1h ADD COLUMN IF NOT EXISTS last numeric;
ALTER TABLE quellor_stat_values_1d ADD COLUMN IF NOT EXISTS last numeric;
ALTER TABLE quellor_stat_values_1mo ADD COLUMN IF NOT EXISTS last numeric;)sql",

    R"sql(DROP VIEW IF EXISTS summarise_1m;
CREATE VIEW summarise_1m AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp",
  CASE WHEN s.flag = 'c' THEN v.sum ELSE v.sum / v.count END AS value, s.flag
FROM quellor_stat_values_1m v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
DROP VIEW IF EXISTS summarise_10m;
CREATE VIEW summarise_10m AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp",
  CASE WHEN s.flag = 'c' THEN v.sum ELSE v.sum / v.count END AS value, s.flag
FROM quellor_stat_values_10m v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
DROP VIEW IF EXISTS summarise_1h;
CREATE VIEW summarise_1h AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp",
  CASE WHEN s.flag = 'c' THEN v.sum ELSE v.sum / v.count END AS value, s.flag
FROM quellor_stat_values_1h v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
DROP VIEW IF EXISTS summarise_1d;
CREATE VIEW summarise_1d AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp",
  CASE WHEN s.flag = 'c' THEN v.sum ELSE v.sum / v.count END AS value, s.flag
FROM quellor_stat_values_1d v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
DROP VIEW IF EXISTS summarise_1mo;
CREATE VIEW summarise_1mo AS
SELECT s.id, s.name, s.agent_id, s.qtx_group_id, v."timestamp",
  CASE WHEN s.flag = 'c' THEN v.sum ELSE v.sum / v.count END AS value, s.flag
FROM quellor_stat_values_1mo v
JOIN quellor_stat s ON s.id = v.quellor_stat_id;
CREATE OR REPLACE FUNCTION summarise() RETURNS trigger AS $$
DECLARE
  ts timestamptz := NEW."timestamp";
  v numeric := NEW.value;
BEGIN
  IF NEW.name = 'CORE.uptime' THEN
    RETURN NULL;
  END IF;
  -- A counter adds what it grew by since its previous value; its first
  -- value has nothing to compare with.
  IF NEW.flag = 'c' THEN
    IF TG_OP = 'UPDATE' AND OLD.value IS NOT NULL THEN
      v := NEW.value - OLD.value;
    ELSE
      v := 0;
    END IF;
  END IF;
  INSERT INTO quellor_stat_values_1m ("timestamp", quellor_stat_id, sum, count, last)
  VALUES (date_trunc('minute', ts), NEW.id, v, 1, NEW.value)
  ON CONFLICT (quellor_stat_id, "timestamp") DO UPDATE
    SET sum = quellor_stat_values_1m.sum + EXCLUDED.sum, count = quellor_stat_values_1m.count + 1,
        last = EXCLUDED.last;
  INSERT INTO quellor_stat_values_10m ("timestamp", quellor_stat_id, sum, count, last)
  VALUES (date_trunc('hour', ts) + floor(date_part('minute', ts) / 10) * interval '10 minutes', NEW.id, v, 1, NEW.value)
  ON CONFLICT (quellor_stat_id, "timestamp") DO UPDATE
    SET sum = quellor_stat_values_10m.sum + EXCLUDED.sum, count = quellor_stat_values_10m.count + 1,
        last = EXCLUDED.last;
  INSERT INTO quellor_stat_values_1h ("timestamp", quellor_stat_id, sum, count, last)
  VALUES (date_trunc('hour', ts), NEW.id, v, 1, NEW.value)
  ON CONFLICT (quellor_stat_id, "timestamp") DO UPDATE
    SET sum = quellor_stat_values_1h.sum + EXCLUDED.sum, count = quellor_stat_values_1h.count + 1,
        last = EXCLUDED.last;
  INSERT INTO quellor_stat_values_1d ("timestamp", quellor_stat_id, sum, count, last)
  VALUES (date_trunc('day', ts), NEW.id, v, 1, NEW.value)
  ON CONFLICT (quellor_stat_id, "timestamp") DO UPDATE
    SET sum = quellor_stat_values_1d.sum + EXCLUDED.sum, count = quellor_stat_values_1d.count + 1,
        last = EXCLUDED.last;
  INSERT INTO quellor_stat_values_1mo ("timestamp", quellor_stat_id, sum, count, last)
  VALUES (date_trunc('month', ts), NEW.id, v, 1, NEW.value)
  ON CONFLICT (quellor_stat_id, "timestamp") DO UPDATE
    SET sum = quellor_stat_values_1mo.sum + EXCLUDED.sum, count = quellor_stat_values_1mo.count + 1,
        last = EXCLUDED.last;
  RETURN NULL;
END
$$ LANGUAGE plpgsql;)sql",
};
}  // namespace

// Has to follow v300, whose tables it alters and whose trigger it leaves in place: summarise_t
// calls the function by identity, and CREATE OR REPLACE swaps the body under it. The enum type is
// made before the column that uses it, inside a block with a lookup because CREATE TYPE has no IF
// NOT EXISTS. The flag of quellor_stat is of that type, so it holds one of the four letters or
// NULL, whereas the flag of quellor_stat_descr is still a varchar and can take the empty string.
// The views come after the new column because they select it.
Migration v301() { return TextMigration("v301", kV301Texts); }

}  // namespace tulmar::migrations
