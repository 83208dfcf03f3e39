#pragma once
// deploymentHistories: which agent has run which QTX group and when it last
// reported a deploy of it (table deployment_histories, one row per pair).
// Internal: no ownership rows.
//
// Works on its handle: the pool, or the transaction of a bound DBL.
// Database errors come back unchanged.

#include <cstdint>
#include <vector>

#include "dbl/base.h"
#include "ds/agents.h"
#include "ds/groups.h"
#include "ds/types.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class deploymentHistories : public base {
 public:
  // Records a deploy report of d's group by the agent now (database time);
  // a later report of the pair moves the time.
  helpers::Error Insert(const ds::QTXDeploy& d, const ds::Agent& a) const;
  // The agent's rows whose group still exists, each pair once. Unless the
  // group is given and is a root group, domains with an id above 0 narrow
  // the rows to groups carrying one of them; none such: no narrowing. The
  // group decides only that, not which rows come back.
  helpers::Res<ds::List<ds::DeploymentHistory>> GetAllByAgentIDAndDomains(int64_t agentID,
                                                                         const ds::QTXGroup* group,
                                                                         const std::vector<ds::Domain>& domains) const;
  // Removes the rows older than `age` (fractions of a second count) whose
  // pair has no qg_states row.
  helpers::Error Clean(helpers::Duration age) const;
};

}  // namespace tulmar::dbl
