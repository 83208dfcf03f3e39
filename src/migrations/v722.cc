// v722: components registered without an owning account take the owner of
// their private token.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV722Texts[] = {
    R"sql(UPDATE ownerships o SET account_id = p.account_id
FROM agents a, ownerships p
WHERE o.resource_type = 'agent' AND o.account_id = 0 AND a.id = o.resource_id
  AND p.resource_type = 'privatetoken' AND p.resource_id = a.private_token_id;
UPDATE ownerships o SET account_id = p.account_id
FROM routers r, ownerships p
WHERE o.resource_type = 'router' AND o.account_id = 0 AND r.id = o.resource_id
  AND p.resource_type = 'privatetoken' AND p.resource_id = r.private_token_id;)sql",
};
}  // namespace

Migration v722() { return TextMigration("v722", kV722Texts); }

}  // namespace tulmar::migrations
