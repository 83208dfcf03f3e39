// v650: identity-provider scopes and the time of each deployment history.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV650Texts[] = {
    R"sql(ALTER TABLE id_ps ADD COLUMN IF NOT EXISTS scopes text DEFAULT '';
ALTER TABLE deployment_histories ADD COLUMN IF NOT EXISTS deployed_at timestamptz DEFAULT now();)sql",
};
}  // namespace

Migration v650() { return TextMigration("v650", kV650Texts); }

}  // namespace tulmar::migrations
