/*
 * Keeps the time of the last deploy per agent and QTX group: Insert writes or moves it,
 * GetAllByAgentIDAndDomains reads it and Clean removes old rows. The time is both set and compared
 * with the database's clock, so the server's clock plays no part.
 */
#include "dbl/deployment_histories.h"

#include <fmt/format.h>

#include <string_view>

#include "dbl/query.h"
#include "dbl/repository.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

constexpr std::string_view kHistoriesHead =
    "SELECT deployment_histories.* FROM deployment_histories "
    "JOIN qtx_groups ON qtx_groups.id = deployment_histories.qtx_group_id";
// Starts with a bare condition so that it fits after WHERE as well as after the domain filter's
// AND. The grouping folds the copies made by the domain joins: a group carrying two of the wanted
// domains would otherwise give its row twice.
constexpr std::string_view kHistoriesTail =
    "agent_id = $1 GROUP BY deployment_histories.agent_id, deployment_histories.qtx_group_id";

}  // namespace

// EXCLUDED is the row that met the conflict, so the stored time becomes its fresh NOW(). The
// conflict target needs a unique index on exactly this pair.
Error deploymentHistories::Insert(const ds::QTXDeploy& d, const ds::Agent& a) const {
  return db
      ->Exec(Context::Background(),
             "INSERT INTO deployment_histories (agent_id, qtx_group_id, deployed_at) VALUES($1, $2, NOW()) "
             "ON CONFLICT (agent_id, qtx_group_id) DO UPDATE SET deployed_at = EXCLUDED.deployed_at",
             {a.ID, d.QTXGroupID})
      .err();
}

Res<ds::List<ds::DeploymentHistory>> deploymentHistories::GetAllByAgentIDAndDomains(
    int64_t agentID, const ds::QTXGroup* group, const std::vector<ds::Domain>& domains) const {
  std::vector<int64_t> ids;
  if (!domains.empty() && (group == nullptr || !group->Root))
    for (const ds::Domain& d : domains)
      if (d.ID > 0) ids.push_back(d.ID);
  // An empty list must not reach the second statement: = ANY of an empty array matches nothing, so
  // the caller would get no rows instead of all of them.
  if (ids.empty())
    return query<ds::DeploymentHistory>(*db, fmt::format("{} WHERE {}", kHistoriesHead, kHistoriesTail), {agentID});
  return query<ds::DeploymentHistory>(
      *db,
      fmt::format("{} JOIN qtxgroup_domains ON qtx_groups.id = qtxgroup_domains.qtx_group_id "
                  "JOIN domains ON qtxgroup_domains.domain_id = domains.id WHERE domains.id = ANY($2) AND {}",
                  kHistoriesHead, kHistoriesTail),
      {agentID, ids});
}

// Dividing as doubles keeps the fraction: an age of 1.5 s is sent as 1.5, where integer division
// would send 1 and remove rows half a second early.
Error deploymentHistories::Clean(helpers::Duration age) const {
  return db
      ->Exec(Context::Background(),
             "DELETE FROM deployment_histories WHERE NOT EXISTS (SELECT 1 FROM qg_states "
             "WHERE qg_states.qtx_group_id = deployment_histories.qtx_group_id AND "
             "qg_states.agent_id = deployment_histories.agent_id) "
             "AND (deployment_histories.deployed_at + $1 * interval '1 second') < NOW()",
             {static_cast<double>(age.ns) / static_cast<double>(helpers::Duration::kSecond)})
      .err();
}

TULMAR_DBL_REPOSITORY(deploymentHistories);

}  // namespace tulmar::dbl
