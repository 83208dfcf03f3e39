// v713: deploy logs of groups that no longer exist.

#include "migrations/steps.h"

namespace tulmar::migrations {

namespace {
constexpr std::string_view kV713Texts[] = {
    R"sql(DELETE FROM deploy_log_files
WHERE deploy_log_id IN (SELECT l.id FROM deploy_logs l
                        WHERE NOT EXISTS (SELECT 1 FROM qtx_groups g WHERE g.id = l.qtx_group_id));
DELETE FROM deploy_logs l
WHERE NOT EXISTS (SELECT 1 FROM qtx_groups g WHERE g.id = l.qtx_group_id);)sql",
};
}  // namespace

Migration v713() { return TextMigration("v713", kV713Texts); }

}  // namespace tulmar::migrations
