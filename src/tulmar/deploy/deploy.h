#pragma once
// deploy/: putting QTX groups on agents: the deploy routine and its steps,
// the compile slots, the deployment engine, the agents' reports, the
// resends, undeploys, rolling upgrades and automatic deploys, with their API
// and periodic tasks. It uses the frame (tulmar/*.h, calls/, runtime/,
// sessions/), agents/, qtx/ and routers/, and the packages of src/ (dbl, ds,
// git, zip ...).
//
// doDeployment: the deploy routine of the system, for the deploy API, the
// rollback and the automatic deploys. It resolves and checks the files,
// chooses the agents, records a running deploy, has the agents compile and
// records each agent's result; when all succeeded the deployed files become
// the group's, a deploy log is kept and the deployment engine is woken.

#include <memory>

#include "ds/api.h"
#include "ds/groups.h"
#include "ds/tenancy.h"
#include "helpers/res.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/loader.h"

namespace tulmar::tulmar {

// What one deploy works on. The loader must hold Agents, the deployed
// groups, PrivateTokenOwners, QTXGroupOwners, SharedTokens, QGStates,
// ReadOnly and Request, and the group's deploy (Deploy) or all deploys
// (Deploys) for the running check; the records its slots point at must
// live as long as this object, so a caller keeps them here (req for the
// Request slot). `group` is the full group with sources, domains, tag sets
// and git configuration; `session` owns a new deploy log.
struct Deployment {
  std::shared_ptr<const Loader> loader;
  ds::QTXGroup group;
  ds::Deploy deploy;
  ds::Session session;
  ds::Request req;
};

// Whether main and includes differ from the files of the group's newest
// deploy log, on `tx`; no log, or a failed read, counts as a new set (a
// failure other than no rows is first logged as a warning).
bool newDeployLogFiles(dbl::DBL& tx, int64_t groupID, const ds::FileVersion& main,
                       const ds::List<ds::FileVersion>& includes);

// Runs the deploy of `dep` and gives the deploy record for the reply: the
// final status and states, or, for a detached deploy, the record as it
// stood when the compile and its recording were started on a thread of
// their own (every state running). Meanwhile that thread owns `dep`: the
// caller reads nothing of it but what it copied before the call.
//
// Errors: "a deployment is currently running and expire at <expiry>",
// "no agents to deploy to", those of the steps (steps.h) and of
// the placement check, a database error recording the deploy, and those of
// the outcome: "failed to save deploy to db: <err>", "failed to update qg:
// <err>", "failed create deploy log for qg(<id>), <err>". An error before
// the deploy is recorded leaves nothing written; a failed compile on agents
// is no error (status 3).
helpers::Res<ds::Deploy> doDeployment(const apiHandler& h, std::shared_ptr<Deployment> dep);

}  // namespace tulmar::tulmar
