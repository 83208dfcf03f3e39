#pragma once
// deploys: the current API deploy of each QTX group (table deploys, one row
// per group) with the file versions it compiles (deploy_files) and one
// result per agent it was compiled on (deploy_states). A new deploy of a
// group replaces all three; the undeploy removes them. Resource type
// "deploy", but no ownership rows and no organisation scoping.
//
// Works on its handle: the pool, or the transaction of a bound DBL. Database
// errors and ErrNoRows come back unchanged; nothing is logged.

#include <cstdint>

#include "dbl/base.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "ds/enums.h"
#include "ds/groups.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class deploys : public base {
 public:
  // Reads fill the states (by agent id), the main file and the includes (by
  // file id), sources included.
  helpers::Res<Page<ds::Deploy>> GetByQuery(Query q) const;
  helpers::Res<ds::List<ds::Deploy>> GetAll() const;
  // ErrNoRows when the group has no stored deploy.
  helpers::Res<ds::Deploy> GetDeploy(int64_t qtxGroupID) const;

  // The groups whose deploy is running (status 1 and expire_at still
  // ahead) and uses that file version, or any version of that file; only
  // QTXGroupID is set, once per matching deploy_files row. A status-1 row
  // whose window has passed was left behind by a stopped server or a
  // failed outcome and counts as finished, as the deploy API treats it.
  helpers::Res<ds::List<ds::Deploy>> GetRunningDeploysUsingFileVersion(const ds::FileVersion& v) const;
  helpers::Res<ds::List<ds::Deploy>> GetRunningDeploysUsingFile(const ds::File& f) const;

  // Replaces the group's stored deploy with d: the row (created_at the
  // database's now, expire_at the server's clock plus compile-timeout plus
  // 5 s), its files and one state per entry of DeployStates with error ''
  // and compile time 0. Statement by statement; the first failure ends it,
  // and only the caller's transaction undoes what went before.
  helpers::Error AddDeploy(const ds::Deploy& d) const;
  // The final status; the running window ends at the database's now.
  helpers::Error UpdateDeploy(int64_t qtxGroupID, ds::DeployStatus status) const;
  // Status, error and compile time of the state's (group, agent) row.
  helpers::Error UpdateDeployState(const ds::DeployState& s) const;
  // The group's states, files and deploy row, in one batch. A group without
  // rows is no error.
  helpers::Error Delete(int64_t qtxGroupID) const;
};

}  // namespace tulmar::dbl
