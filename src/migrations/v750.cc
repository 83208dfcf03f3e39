// v750: routing generations in place of stored health, rolling upgrades,
// impersonation and multi-factor login.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// routing_generations holds at most one row, since its key must be 1, and this text inserts none.
// The NOT NULL columns added to sessions, qg_states, accounts and orgs need their defaults,
// because PostgreSQL fills the rows already there from them. In both grant inserts DISTINCT folds
// repeated deploy rows into one, and NOT EXISTS skips a holder that has a rollingupgrade row,
// whatever its rights: a role with two writable deploy rows gets one new row with read and write.
// UNIQUE on account_id allows one MFA settings row per account, and the cascade deletes it with
// the account.
constexpr std::string_view kV750Texts[] = {
    R"sql(DROP TABLE IF EXISTS routing_healths;
DROP TABLE IF EXISTS deployment_updates;)sql",

    R"sql(CREATE TABLE IF NOT EXISTS routing_generations (
  id integer PRIMARY KEY CHECK (id = 1),
  generation bigint NOT NULL DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);)sql",

    R"sql(CREATE INDEX IF NOT EXISTS idx_qg_states_agent_id ON qg_states (agent_id);
CREATE INDEX IF NOT EXISTS idx_router_states_router_id ON router_states (router_id);
CREATE INDEX IF NOT EXISTS idx_router_states_qtx_group_id ON router_states (qtx_group_id);)sql",

    R"sql(ALTER TABLE sessions ADD COLUMN IF NOT EXISTS home_org_id integer NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN IF NOT EXISTS impersonate boolean NOT NULL DEFAULT false;
ALTER TABLE qg_states ADD COLUMN IF NOT EXISTS rolling_upgrade integer NOT NULL DEFAULT 0;)sql",

    R"sql(CREATE TABLE IF NOT EXISTS rolling_upgrades (
  qtx_group_id integer PRIMARY KEY,
  git_sha varchar,
  interval bigint NOT NULL DEFAULT 0,
  auto_apply boolean NOT NULL DEFAULT true,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_rolling_upgrades_qtx_group_id ON rolling_upgrades (qtx_group_id);
CREATE TABLE IF NOT EXISTS rolling_upgrade_files (
  qtx_group_id integer,
  file_id integer,
  file_version integer,
  is_main boolean DEFAULT false,
  PRIMARY KEY (qtx_group_id, file_id, file_version)
);
CREATE TABLE IF NOT EXISTS rolling_upgrade_agents (
  qtx_group_id integer,
  agent_id integer,
  position integer NOT NULL DEFAULT 0,
  status integer NOT NULL DEFAULT 0,
  error text NOT NULL DEFAULT '',
  started_at timestamptz,
  completed_at timestamptz,
  PRIMARY KEY (qtx_group_id, agent_id)
);
CREATE INDEX IF NOT EXISTS idx_rolling_upgrade_agents_qtx_group_id ON rolling_upgrade_agents (qtx_group_id);
CREATE INDEX IF NOT EXISTS idx_rolling_upgrade_agents_status ON rolling_upgrade_agents (status);
CREATE INDEX IF NOT EXISTS idx_rolling_upgrade_agents_position ON rolling_upgrade_agents (qtx_group_id, position);)sql",

    // Whoever may deploy may run rolling upgrades.
    R"sql(INSERT INTO roles_access_rights (role_id, resource_type, read, write)
SELECT DISTINCT r.role_id, 'rollingupgrade', true, true
FROM roles_access_rights r
WHERE r.resource_type = 'deploy' AND r.write IS TRUE
  AND NOT EXISTS (SELECT 1 FROM roles_access_rights x
                  WHERE x.role_id = r.role_id AND x.resource_type = 'rollingupgrade');
INSERT INTO perms (resource_type, account_id, org_id, read, write, created_at, updated_at)
SELECT 'rollingupgrade', p.account_id, p.org_id, true, true, NOW(), NOW()
FROM (SELECT DISTINCT account_id, org_id FROM perms
      WHERE resource_type = 'deploy' AND write IS TRUE) p
WHERE NOT EXISTS (SELECT 1 FROM perms x
                  WHERE x.resource_type = 'rollingupgrade' AND x.account_id = p.account_id
                    AND x.org_id = p.org_id);)sql",

    R"sql(ALTER TABLE accounts ADD COLUMN IF NOT EXISTS mfa_enabled boolean NOT NULL DEFAULT false;
ALTER TABLE orgs ADD COLUMN IF NOT EXISTS require_mfa boolean NOT NULL DEFAULT false;
CREATE TABLE IF NOT EXISTS account_mfa_settings (
  account_id integer NOT NULL UNIQUE REFERENCES accounts (id) ON DELETE CASCADE,
  mfa_secret text,
  mfa_pending_secret text,
  mfa_pending_since timestamptz
);
CREATE TABLE IF NOT EXISTS used_totp_codes (
  key varchar(255) PRIMARY KEY,
  expires_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_used_totp_codes_expires ON used_totp_codes (expires_at);
COMMENT ON COLUMN account_mfa_settings.mfa_secret IS 'Active MFA TOTP secret';
COMMENT ON COLUMN account_mfa_settings.mfa_pending_secret IS 'Pending MFA TOTP secret (during setup)';
COMMENT ON COLUMN account_mfa_settings.mfa_pending_since IS 'Timestamp of the last pending MFA secret update';)sql",
};
}  // namespace

// The texts can meet a schema that has their objects already: the drops use IF EXISTS, the tables,
// columns and indexes IF NOT EXISTS, and the grants look for existing rows. IF NOT EXISTS compares
// names only, so a table found under the same name keeps its own columns. A table comes before the
// indexes and comments that name it, and account_mfa_settings needs accounts to exist for its
// foreign key. rolling_upgrade_agents is keyed by group and agent, so an agent has one position
// and one status per group.
Migration v750() { return TextMigration("v750", kV750Texts); }

}  // namespace tulmar::migrations
