/*
 * Takes one group's deploy from its checks to its stored result. Everything that can refuse a
 * deploy runs before the running record is written; after that the compile works on a thread of
 * its own and passes agent states through a queue to the thread that saves them. Once the queue
 * closes, the final status and, on success, the group's new files are written in one transaction.
 * The caller either waits for this or, for a detached deploy, gets a copy of the record while a
 * background thread carries on. Both ways share the same deployment object, which is changed in
 * place.
 */
#include "tulmar/deploy/deploy.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dbl/deploy_logs.h"
#include "dbl/deploys.h"
#include "dbl/qtx_groups.h"
#include "dbl/transaction.h"
#include "helpers/time.h"
#include "log/log.h"
#include "tulmar/runtime/bounded_queue.h"
#include "tulmar/deploy/steps.h"
#include "tulmar/qtx/eligibility.h"
#include "tulmar/qtx/qg_placement.h"

namespace tulmar::tulmar {

namespace {

using helpers::Error;
using helpers::Errorf;

// A deploy counts as running while its expiry lies ahead; one without an
// expiry has finished.
Error runningCheck(const Loader& l, int64_t groupID) {
  // Taken once, so all deploys are measured against the same instant. The comparison is strict: a
  // deploy expiring exactly now no longer blocks.
  const helpers::Time now = helpers::Now();
  auto refuse = [&now](const ds::Deploy& d) -> Error {
    if (d.ExpireAt && *d.ExpireAt > now)
      return Errorf("a deployment is currently running and expire at {}", d.ExpireAt->DefaultText());
    return {};
  };
  if (l.Has(LoadType::Deploy))
    if (const ds::Deploy* current = l.GetDeploy(); current != nullptr)
      if (Error err = refuse(*current)) return err;
  if (l.Has(LoadType::Deploys))
    for (const ds::Deploy& d : eligibilityItems(l.GetDeploys()))
      if (d.QTXGroupID == groupID)
        if (Error err = refuse(d)) return err;
  return {};
}

// The status, and on success the group's files, its flag and the deploy
// log, in one transaction with the audit entry. The group changes only
// once that transaction has committed.
Error recordOutcome(const apiHandler& h, Deployment& dep, const std::vector<std::string>& agentIDs) {
  const ds::Deploy& d = dep.deploy;
  const int64_t groupID = dep.group.ID;
  // Changes are made on a copy, so a failed transaction leaves the deployment's group as it was.
  ds::QTXGroup updated = dep.group;
  const ds::Request req = dep.loader->GetReq() != nullptr ? *dep.loader->GetReq() : dep.req;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    // Runs for failures as well, since the stored deploy must leave its running status either way.
    if (Error err = tx.Deploys.UpdateDeploy(groupID, d.Status))
      return {500, nullptr, Errorf("failed to save deploy to db: {}", err)};
    // After a failed deploy the group keeps the files and the deployed flag it had.
    if (d.Status == ds::DeployStatus::Success) {
      updated.MainQTX = d.MainQTX;
      updated.Includes = d.Includes;
      updated.Deployed = true;
      if (auto stored = tx.QTXGroups.Update(updated, {"Includes", "MainQTX", "Deployed"}); !stored.ok())
        return {500, nullptr, Errorf("failed to update qg: {}", stored.err())};
      // Deploying the same files again adds no second log entry.
      if (newDeployLogFiles(tx, groupID, d.MainQTX, d.Includes)) {
        ds::DeployLog entry{.QTXGroupID = groupID, .MainQTX = d.MainQTX, .Includes = d.Includes};
        if (Error err = tx.DeployLogs.Insert(entry, dep.session.OrgID, dep.session.AccountID))
          return {500, nullptr, Errorf("failed create deploy log for qg({}), {}", groupID, err)};
      }
    }
    h.LogRequest(tx, req, dep.session, updated,
                 fmt::format("deploy qtxgroup {}({}) on agents {}", updated.Name, groupID,
                             fmt::join(agentIDs, ",")));
    return {};
  });
  if (o.err) return o.err;
  dep.group = std::move(updated);
  // Comes after the commit, so that the engine, once woken, finds the new files in the database.
  if (d.Status == ds::DeployStatus::Success) h.DeploymentUpdate(req, ds::DeploymentTrigger::DeployQTXGroup);
  return {};
}

// The compile on its own task, each agent's state handed over as it comes
// in and written by this thread alone, then the outcome.
Error compileAndRecord(const apiHandler& h, Deployment& dep, const AgentRefs& agents) {
  BoundedQueue<ds::DeployState> states(0);
  const ds::Request& req = dep.loader->GetReq() != nullptr ? *dep.loader->GetReq() : dep.req;
  Error compileErr;
  // The task writes compileErr without a lock; this is sound because it is read only after the
  // join. Closing the queue must come last, as it is what ends the loop below.
  std::thread task([&] {
    compileErr = compile(h, req, dep.deploy, dep.group, agents, &states);
    states.Close();
  });
  std::vector<std::string> agentIDs;
  while (std::optional<ds::DeployState> s = states.Receive()) {
    agentIDs.push_back(std::to_string(s->AgentID));
    // A state that cannot be saved is logged and the loop goes on. Leaving early would destroy a
    // thread not yet joined, which ends the process.
    if (Error err = h.DB().Deploys.UpdateDeployState(*s)) log::Error("failed to save deploy state to db: {}", err);
  }
  task.join();
  // No agent was asked: the deploy is over and did not succeed.
  if (compileErr) dep.deploy.Status = ds::DeployStatus::Fail;
  // Called even when the compile gave an error, so that the failed status is stored. If storing
  // fails too, that error is the one returned.
  if (Error err = recordOutcome(h, dep, agentIDs)) return err;
  return compileErr;
}

}  // namespace

bool newDeployLogFiles(dbl::DBL& tx, int64_t groupID, const ds::FileVersion& main,
                       const ds::List<ds::FileVersion>& includes) {
  auto latest = tx.DeployLogs.GetLatestForQG(groupID);
  if (!latest.ok() && !latest.err().Is(dbl::ErrNoRows))
    log::Warning("failed to check latest deploy log for qg({}): {}", groupID, latest.err());
  return !latest.ok() || !latest->MatchesFiles(main, includes);
}

helpers::Res<ds::Deploy> doDeployment(const apiHandler& h, std::shared_ptr<Deployment> dep) {
  const Loader& l = *dep->loader;
  ds::QTXGroup& g = dep->group;
  ds::Deploy& d = dep->deploy;
  if (Error err = runningCheck(l, g.ID)) return err;
  // A first deploy that names no files uses those the group already holds. One include or a main
  // file in the request is enough to turn this off.
  if (!g.Deployed && d.MainQTX.FileID == 0 && (!d.Includes || d.Includes->empty())) {
    d.MainQTX = g.MainQTX;
    d.Includes = g.Includes;
  }
  log::Debug("perform deployment of QG: {}", g.ID);
  if (Error err = prepareDeployment(h.DB(), g, d)) return err;
  if (Error err = validateDeployment(g, d, true)) return err;
  auto agents = agentsForDeployment(l, g, d);
  if (!agents.ok()) return agents.err();
  // Checked before the record is added; otherwise a deploy without agents would be stored as
  // running.
  if (agents->empty()) return Error::New("no agents to deploy to");
  if (Error err = validateQGPlacement(l, ds::List<ds::QTXGroup>(std::vector<ds::QTXGroup>{g}))) return err;
  // Deploy row, files and states go in together or not at all.
  const dbl::Outcome added = h.DB().Tx.Run([&d](dbl::DBL& tx) -> dbl::Outcome {
    if (Error err = tx.Deploys.AddDeploy(d)) return {500, nullptr, err};
    return {};
  });
  if (added.err) return added.err;
  // Here d refers to the shared deployment, so after the call it carries the final status and
  // states.
  if (!d.Detached) {
    if (Error err = compileAndRecord(h, *dep, *agents)) return err;
    return d;
  }
  // Copied before the thread starts, because from then on the thread changes the original.
  ds::Deploy started = d;
  // The thread holds its own share of the deployment and its own list of agents, as this
  // function's locals are gone by then. The handler is only referenced and must outlive the
  // thread.
  std::thread([&h, dep, chosen = std::move(agents).value()] {
    // Nobody waits for this thread, so errors can only be logged, and an exception getting out
    // would end the process.
    try {
      if (Error err = compileAndRecord(h, *dep, chosen))
        log::Error("{} detached deploy of QG {} failed: {}", dep->req.TraceID, dep->group.ID, err);
    } catch (const std::exception& e) {
      log::Error("{} detached deploy of QG {} failed: {}", dep->req.TraceID, dep->group.ID, e.what());
    }
  }).detach();
  return started;
}

}  // namespace tulmar::tulmar
