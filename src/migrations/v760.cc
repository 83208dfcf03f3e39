// v760: invalidation names, pausable rolling upgrades, and the option
// secure-create-fs-perms pinned to false for every component that exists
// now. The configuration pushed to a component comes from the override
// columns, and a component keeps an override only when it comes back with
// the origin "override"; components made later take the option's default.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV760Texts[] = {
    R"sql(DROP TABLE IF EXISTS plugin_grpc_healths;
ALTER TABLE invalidations ADD COLUMN IF NOT EXISTS name text DEFAULT '';
ALTER TABLE rolling_upgrades ADD COLUMN IF NOT EXISTS paused_at timestamptz;)sql",

    // The option registry names the type "bool"; a reader that converts by
    // type knows no "boolean" and would drop the pin.
    R"sql(INSERT INTO configs (id, type, name, flag, override, has_override, set_from, value, data_type,
                     overridable, created_at, updated_at)
SELECT a.id, 'agent', a.name, 'secure-create-fs-perms', 'false', true, 'override', 'false', 'bool',
       true, NOW(), NOW()
FROM agents a
ON CONFLICT (flag, id, type) DO UPDATE SET
  name = EXCLUDED.name,
  override = 'false',
  has_override = true,
  set_from = 'override',
  value = 'false',
  data_type = CASE WHEN configs.data_type IS NOT NULL AND configs.data_type <> ''
                   THEN configs.data_type ELSE 'bool' END,
  overridable = true,
  updated_at = NOW()
WHERE configs.has_override IS NOT TRUE;
INSERT INTO configs (id, type, name, flag, override, has_override, set_from, value, data_type,
                     overridable, created_at, updated_at)
SELECT r.id, 'router', r.name, 'secure-create-fs-perms', 'false', true, 'override', 'false', 'bool',
       true, NOW(), NOW()
FROM routers r
ON CONFLICT (flag, id, type) DO UPDATE SET
  name = EXCLUDED.name,
  override = 'false',
  has_override = true,
  set_from = 'override',
  value = 'false',
  data_type = CASE WHEN configs.data_type IS NOT NULL AND configs.data_type <> ''
                   THEN configs.data_type ELSE 'bool' END,
  overridable = true,
  updated_at = NOW()
WHERE configs.has_override IS NOT TRUE;)sql",
};
}  // namespace

Migration v760() { return TextMigration("v760", kV760Texts); }

}  // namespace tulmar::migrations
