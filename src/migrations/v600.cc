// v600: component configuration, TLS certificates, tag routes and the end of
// the per-component configuration tables. The step in code turns the plain
// "tags" entry of the lookup orders into one tag route per routing rule.

#include <string>

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// Runs the SQL texts and then a conversion in code on the same transaction, stopping at the first
// error. The texts create the configuration, certificate and tag route tables, drop router_configs
// and agent_configs without copying their contents, turn CORS columns into headers and extend the
// rights. The conversion depends on them: it inserts into tag_routes, which the last text creates.
// It reads each affected rule's ownership to give the new tag route the same account and
// organisation, and writes the new identifier back into the rule.
constexpr std::string_view kV600Texts[] = {
    R"sql(ALTER TABLE domains ALTER COLUMN id TYPE bigint;
ALTER SEQUENCE domains_id_seq AS bigint;
ALTER TABLE qtx_groups DROP COLUMN IF EXISTS staging_id;
ALTER TABLE agents ADD COLUMN IF NOT EXISTS config_sha text;
ALTER TABLE agents ADD COLUMN IF NOT EXISTS stop_routing boolean DEFAULT false;
ALTER TABLE routers ADD COLUMN IF NOT EXISTS config_sha text;)sql",

    R"sql(CREATE TABLE IF NOT EXISTS configs (
  id integer,
  has_override boolean,
  config_set_id integer,
  type varchar,
  name varchar,
  flag varchar,
  override varchar,
  value varchar,
  fallback_value varchar,
  fallback_set_from varchar,
  fallback_config_set_id integer,
  data_type varchar,
  set_from varchar,
  error varchar,
  overridable boolean,
  detected text[] DEFAULT '{}',
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (flag, id, type)
);
CREATE INDEX IF NOT EXISTS configs_idx ON configs (flag, id, type);
CREATE TABLE IF NOT EXISTS config_values (
  flag varchar,
  value varchar,
  config_set_id integer,
  PRIMARY KEY (flag, config_set_id)
);
CREATE INDEX IF NOT EXISTS config_values_idx ON config_values (flag, config_set_id);
CREATE TABLE IF NOT EXISTS config_sets (
  id serial PRIMARY KEY,
  name varchar,
  type varchar,
  weight integer,
  created_at timestamptz,
  updated_at timestamptz
);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS certificates_location_disk (
  certificate_id integer PRIMARY KEY,
  certificate_path text,
  private_key_path text,
  separate_private_key boolean
);
CREATE TABLE IF NOT EXISTS certificates_location_db (
  certificate_id integer PRIMARY KEY,
  certificate text,
  private_key text,
  separate_private_key boolean
);
CREATE TABLE IF NOT EXISTS certificates_resources (
  certificate_id integer,
  resource_id integer,
  resource_type text,
  PRIMARY KEY (resource_id, resource_type)
);
CREATE TABLE IF NOT EXISTS certificates_tls (
  id serial PRIMARY KEY,
  name text,
  serial text,
  common_name text,
  cipher_suites jsonb DEFAULT '[]',
  min_version text,
  max_version text,
  san jsonb DEFAULT '[]',
  location_type integer,
  sha text,
  not_before timestamptz,
  not_after timestamptz,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS config_set_tags (
  tag_id integer NOT NULL,
  config_set_id integer NOT NULL,
  PRIMARY KEY (tag_id, config_set_id)
);)sql",

    R"sql(DROP TABLE IF EXISTS router_configs;
DROP TABLE IF EXISTS agent_configs;
CREATE TABLE IF NOT EXISTS internal (
  key text PRIMARY KEY,
  data text
);)sql",

    R"sql(ALTER TABLE routing_rules ADD COLUMN IF NOT EXISTS dns_no_of_replies integer;
ALTER TABLE routing_rules ADD COLUMN IF NOT EXISTS headers jsonb DEFAULT '{}';
UPDATE routing_rules SET dns_no_of_replies = 1;)sql",

    R"sql(UPDATE accounts SET account_type = 3
WHERE id IN (SELECT account_id FROM sessions WHERE id_p_refresh_token <> '');
UPDATE id_ps SET base_url = replace(base_url, 'protocol/openid-connect', '.well-known/openid-configuration');)sql",

    R"sql(CREATE TABLE IF NOT EXISTS routing_rule_exclude_domain (
  routing_rules_id integer NOT NULL,
  domain_id integer NOT NULL,
  PRIMARY KEY (routing_rules_id, domain_id)
);)sql",

    // The CORS settings become two response headers.
    R"sql(DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM information_schema.columns
             WHERE table_schema = 'public' AND table_name = 'routing_rules'
               AND column_name = 'cors_origin') THEN
    UPDATE routing_rules SET headers = jsonb_build_object(
        'Access-Control-Allow-Origin', COALESCE(cors_origin, ''),
        'Access-Control-Allow-Methods', CASE WHEN jsonb_typeof(cors_methods) = 'array' THEN
            COALESCE((SELECT string_agg(m.value, ',' ORDER BY m.ord)
                      FROM jsonb_array_elements_text(cors_methods) WITH ORDINALITY AS m(value, ord)), '')
          ELSE '' END)
    WHERE cors_origin <> ''
       OR (jsonb_typeof(cors_methods) = 'array' AND jsonb_array_length(cors_methods) > 0);
    ALTER TABLE routing_rules DROP COLUMN cors_origin;
    ALTER TABLE routing_rules DROP COLUMN IF EXISTS cors_methods;
  END IF;
END
$$;)sql",

    R"sql(DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['privatetoken', 'sharedtoken', 'asnroute', 'cidrroute',
                           'geolocationroute', 'command', 'tagroute', 'config', 'configset',
                           'asntag', 'cidrtag', 'regexptag', 'geolocationtag'] LOOP
    IF NOT EXISTS (SELECT 1 FROM perms WHERE resource_type = t) THEN
      INSERT INTO perms (resource_type, account_id, org_id, read, write, created_at, updated_at)
      SELECT t, account_id, org_id, true, true, NOW(), NOW()
      FROM perms WHERE resource_type = 'account' AND read IS TRUE AND write IS TRUE;
      RAISE NOTICE 'v600: % rights granted', t;
    END IF;
  END LOOP;
END
$$;)sql",

    R"sql(INSERT INTO perms (resource_type, account_id, org_id, read, write, created_at, updated_at)
SELECT 'domain', p.account_id, p.org_id, true, false, NOW(), NOW()
FROM (SELECT DISTINCT account_id, org_id FROM perms) p
WHERE NOT EXISTS (SELECT 1 FROM perms d
                  WHERE d.resource_type = 'domain' AND d.account_id = p.account_id)
  AND EXISTS (SELECT 1 FROM perms r
              WHERE r.resource_type IN ('router', 'agent') AND r.read IS TRUE
                AND r.account_id = p.account_id);
INSERT INTO perms (resource_type, account_id, org_id, read, write, created_at, updated_at)
SELECT 'certificatetls', p.account_id, p.org_id, true, false, NOW(), NOW()
FROM (SELECT DISTINCT account_id, org_id FROM perms) p
WHERE NOT EXISTS (SELECT 1 FROM perms c
                  WHERE c.resource_type = 'certificatetls' AND c.account_id = p.account_id);
UPDATE perms c SET write = true
WHERE c.resource_type = 'certificatetls'
  AND EXISTS (SELECT 1 FROM perms a
              WHERE a.resource_type = 'account' AND a.read IS TRUE AND a.write IS TRUE
                AND a.account_id = c.account_id);)sql",

    R"sql(CREATE TABLE IF NOT EXISTS tag_routes (
  id serial PRIMARY KEY,
  name varchar,
  subdecision integer,
  created_at timestamptz,
  updated_at timestamptz
);)sql",
};

// Subdecision 1: least utilised.
constexpr int kLeastUtilized = 1;

// An Error that tests true means failure, so the conversion starts only once the texts have all
// succeeded.
helpers::Error applyV600(const dbl::Context& ctx, dbl::PgxTx& tx) {
  if (helpers::Error e = ExecTexts(ctx, tx, kV600Texts)) return e;
  return migrateTagRoutes(ctx, tx);
}
}  // namespace

// Gives each routing rule whose lookup order holds the exact element "tags" a tag route of its
// own, in three writes: the route, its ownership and the rewritten lookup order. A rewritten entry
// such as "tags:1" no longer matches the search, so a converted rule is not picked up twice.
// Numbering starts at 1 on each call, so whenever there are rules to convert, tag_routes must not
// already hold those identifiers.
helpers::Error migrateTagRoutes(const dbl::Context& ctx, dbl::PgxTx& tx) {
  // The lookup orders are still JSON arrays here.
  auto rules = tx.Query(ctx, R"sql(SELECT id FROM routing_rules WHERE lookup_order @> '["tags"]')sql");
  if (!rules.ok()) return rules.err();
  std::vector<int64_t> ids;
  // The identifiers are collected first and the result closed, so the loop further down does not
  // issue statements on tx while this query is still being read.
  while (rules->Next()) {
    int64_t id = 0;
    if (helpers::Error e = rules->Scan(&id)) return e;
    ids.push_back(id);
  }
  rules->Close();

  int64_t n = 0;
  for (const int64_t ruleID : ids) {
    // The query has no ORDER BY, so which rule receives which number is not fixed. The number is
    // chosen here rather than by the sequence because the ownership and the lookup order need it
    // as well.
    ++n;
    auto owners = tx.Query(ctx,
                           "SELECT id, resource_type, resource_id, account_id, org_id, created_at, "
                           "updated_at FROM ownerships WHERE resource_type = $1 AND resource_id = $2",
                           {"routingrules", ruleID});
    if (!owners.ok()) return owners.err();
    auto owner = ReadOwnership(*owners);
    // Two outcomes are kept apart: a failed read is an error of its own, while an empty optional
    // means that the rule has no ownership row. The latter also ends the migration, as there would
    // be no account or organisation to give the tag route.
    if (!owner.ok()) return owner.err();
    if (!owner->has_value())
      return helpers::Errorf(
          "failed to migrate tag routes, could not find ownership for routing rule {}", ruleID);

    // The routes all get the name 'tags', which the table permits because name carries no unique
    // constraint; the identifier tells them apart.
    auto ins = tx.Exec(ctx,
                       "INSERT INTO tag_routes (id, name, subdecision,created_at, updated_at) "
                       "VALUES($1, 'tags', $2, NOW(), NOW())",
                       {n, kLeastUtilized});
    if (!ins.ok()) return ins.err();
    auto own = tx.Exec(ctx,
                       "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id, "
                       "created_at, updated_at) VALUES($1, $2, $3, $4, NOW(), NOW())",
                       {"tagroute", n, (*owner)->AccountID, (*owner)->OrgID});
    if (!own.ok()) return own.err();
    // With n = 2, ["a","tags","b"] becomes ["a","tags:2","b"]. WITH ORDINALITY and ORDER BY keep
    // the positions, which jsonb_agg alone does not promise, and the other elements are copied as
    // they are.
    auto upd = tx.Exec(ctx, R"sql(UPDATE routing_rules SET lookup_order = (
  SELECT jsonb_agg(CASE WHEN e.value = '"tags"'::jsonb THEN to_jsonb($1::text) ELSE e.value END
                   ORDER BY e.ord)
  FROM jsonb_array_elements(lookup_order) WITH ORDINALITY AS e(value, ord))
WHERE id = $2)sql",
                       {"tags:" + std::to_string(n), ruleID});
    if (!upd.ok()) return upd.err();
  }

  // Tag routes made later take their identifiers from the sequence; it must
  // continue after the ones made here (it is left alone when there are none).
  auto seq = tx.Exec(
      ctx, "SELECT setval(pg_get_serial_sequence('tag_routes', 'id'), (SELECT MAX(id) FROM tag_routes))");
  // After three routes setval records 3 as used, so the next insert that relies on the default
  // gets 4 instead of colliding with 1.
  if (!seq.ok()) return seq.err();
  return {};
}

// Built from a function instead of through TextMigration, because the texts have to be followed by
// a step in code.
Migration v600() { return Migration{"v600", applyV600}; }

}  // namespace tulmar::migrations
