// v660: roles and their mapping from identity-provider users; running
// averages on the series, which the statistics store rolls up itself from
// now on, so the trigger goes.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
// Brings in roles and moves running averages onto the series rows. The tables come first because
// roles_access_rights refers to roles; deleting a role removes its access rights, deleting a
// provider its user mappings. The second text copies the read right on 'account' to 'role' with
// write false, so an account with read and write true there gets read true, write false here; an
// existing 'role' right for the same account and organisation blocks the copy. The trigger goes
// before summarise(), since PostgreSQL refuses to drop a function that a trigger still uses.
// TextMigration takes the texts under the name v660.
constexpr std::string_view kV660Texts[] = {
    R"sql(CREATE TABLE IF NOT EXISTS roles (
  id serial PRIMARY KEY,
  name text,
  org_id integer,
  description text,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE TABLE IF NOT EXISTS roles_access_rights (
  role_id integer NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
  resource_type text NOT NULL,
  read boolean NOT NULL,
  write boolean NOT NULL,
  CONSTRAINT unique_roles_access_rights UNIQUE (role_id, resource_type)
);
CREATE TABLE IF NOT EXISTS idp_uid_roles (
  idp_id integer REFERENCES id_ps (id) ON DELETE CASCADE,
  directory_uid text,
  role_id integer,
  position integer,
  PRIMARY KEY (idp_id, directory_uid, role_id)
);)sql",

    R"sql(INSERT INTO perms (resource_type, account_id, org_id, read, write, created_at, updated_at)
SELECT 'role', p.account_id, p.org_id, p.read, false, NOW(), NOW()
FROM (SELECT DISTINCT account_id, org_id, read FROM perms WHERE resource_type = 'account') p
WHERE NOT EXISTS (SELECT 1 FROM perms r
                  WHERE r.resource_type = 'role' AND r.account_id = p.account_id
                    AND r.org_id = p.org_id);)sql",

    R"sql(ALTER TABLE org_accounts ADD COLUMN IF NOT EXISTS role_id integer;
ALTER TABLE id_ps ADD COLUMN IF NOT EXISTS role_required boolean DEFAULT false;
ALTER TABLE id_ps ADD COLUMN IF NOT EXISTS scopes text DEFAULT '';
ALTER TABLE id_ps ADD COLUMN IF NOT EXISTS identifier text DEFAULT '';
CREATE INDEX IF NOT EXISTS accounts_id_account_type ON accounts (id, account_type);)sql",

    R"sql(ALTER TABLE quellor_stat ADD COLUMN IF NOT EXISTS average numeric DEFAULT 0.0;
ALTER TABLE quellor_stat ADD COLUMN IF NOT EXISTS count integer DEFAULT 0;
DROP TRIGGER IF EXISTS summarise_t ON quellor_stat;
DROP FUNCTION IF EXISTS summarise();
ALTER TABLE routing_healths SET UNLOGGED;)sql",
};
}  // namespace

Migration v660() { return TextMigration("v660", kV660Texts); }

}  // namespace tulmar::migrations
