// The agents' deployment reports: queued by the intake, applied once a
// second by the session's flush into qg_states, the deployment histories,
// the audit log and the rolling upgrades.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/deployment_histories.h"
#include "dbl/qg_states.h"
#include "dbl/qtx_groups.h"
#include "dbl/rolling_upgrades.h"
#include "log/catch_all.h"
#include "log/log.h"
#include "tulmar/agent.h"
#include "tulmar/agent_handler.h"
#include "tulmar/audit.h"
#include "tulmar/logobj.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;

// Swaps both queues out under batchMu and applies them after unlocking, so the lock is never held
// during database work. Deployed reports go first, then undeployed ones, each kind in its queue
// order.
void Agent::flushBatches() {
  std::vector<ds::QTXDeploy> deployed, undeployed;
  {
    std::lock_guard lock(batchMu);
    deployed.swap(deployedBatch);
    undeployed.swap(undeployedBatch);
  }
  if (deployed.empty() && undeployed.empty()) return;
  auto what = [this] { return LogObjLabel() + " deployment report failed"; };
  // Each report runs in a CatchAll of its own, so one that throws does not take the remaining
  // reports of the batch with it.
  for (const ds::QTXDeploy& r : deployed) log::CatchAll([&] { processDeployed(r); }, what);
  for (const ds::QTXDeploy& r : undeployed) log::CatchAll([&] { processUndeployed(r); }, what);
  ah->MarkRouterDirty();
}

// Applies one report in a fixed order: group check, audit entry on failure, history row, qg_states
// row, rolling upgrade. A database read or history or state write that fails is logged and ends
// the report there, so the later steps can rely on the earlier ones.
void Agent::processDeployed(const ds::QTXDeploy& r) {
  Tulmar& t = *ah->tulmar;
  dbl::DBL& db = *t.dbl;
  const std::string label = LogObjLabel();
  const int64_t groupID = r.QTXGroupID;
  log::Debug("{} {} got deployed QG: {} Status: {} Error: {}", label, r.TraceID, groupID, r.Status, r.Error);

  auto group = db.QTXGroups.GetByIDWithSource(0, groupID);
  if (!group.ok()) {
    log::Debug("{} {} got deployed for QG: {} with Status: {}, but failed to fetch from DB: {}", label, r.TraceID,
               groupID, r.Status, group.err());
    return;
  }
  // A report that arrives after the group was undeployed stops here, before it can mark the
  // agent's state as deployed again.
  if (!group->Deployed) {
    log::Debug("{} {} got deployed for QG: {} with Status: {}, but QG is undeployed.", label, r.TraceID, groupID,
               r.Status);
    return;
  }
  if (!r.Deployed || !r.Error.empty()) {
    ds::LogEntry e;
    e.TraceID = r.TraceID;
    e.Msg = fmt::format("deployment failed, error: {}", r.Error);
    e.Severity = ds::SeverityLevel::Error;
    WriteLogEntry(db, e);
  }
  auto agent = db.Agents.GetByNamePrivateSecure(name, tokenID);
  if (!agent.ok()) {
    log::Error("{} {} failed to get agent from db {}", label, r.TraceID, agent.err());
    return;
  }
  const ds::Agent& a = *agent;
  if (Error err = db.DeploymentHistories.Insert(r, a)) {
    log::Error("{} failed to insert agent history {}", LogObj(a), err);
    return;
  }
  // Starts from the stored row so that fields not set below, such as SHA, survive the Upsert. No
  // row means a fresh state; any other read error ends the report, or the Upsert would overwrite
  // values that were never read.
  ds::QGState st;
  auto row = db.QGStates.GetByAgentQTXGroupID(a.ID, groupID);
  if (row.ok()) {
    st = std::move(*row);
  } else if (!row.err().Is(dbl::ErrNoRows)) {
    log::Error("{} {} failed to get qgstate from db, {}", LogObj(a), r.TraceID, row.err());
    return;
  }
  st.AgentID = a.ID;
  st.QTXGroupID = groupID;
  st.Error = r.Error;
  st.Deployed = r.Deployed;
  const helpers::Time now = helpers::Now();
  if (r.Deployed) {
    st.DeployedAt = now;
    st.LastFailed = helpers::Time();
    st.LastRetry = helpers::Time();
    st.Retries = 0;
  } else {
    // A failure leaves DeployedAt and Retries as stored; only a success resets the failure fields.
    st.LastFailed = now;
  }
  bool stepped = false;
  if (st.RollingUpgrade == ds::QGRollingUpgradeStatus::Ongoing) {
    // An empty SHA counts as a match. With "b" stored, a report of "a" keeps the state Ongoing and
    // leaves the upgrade tables alone, while "b" or "" settles it as Applied or None.
    if (!r.SHA.empty() && r.SHA != st.SHA) {
      log::Info("Rolling upgrade {}: agent {} deploy response SHA mismatch (got {}, expected {}), triggering re-deploy",
                groupID, a.ID, r.SHA, st.SHA);
      // The next pass finds the stored SHA off the desired one and redeploys.
      st.SHA = r.SHA;
    } else {
      st.RollingUpgrade = r.Deployed ? ds::QGRollingUpgradeStatus::Applied : ds::QGRollingUpgradeStatus::None;
      stepped = true;
    }
  }
  if (Error err = db.QGStates.Upsert(st)) {
    log::Error("{} {} failed to update qgstate in db for qg {} {}", LogObj(a), r.TraceID, groupID, err);
    return;
  }
  if (!stepped) return;

  if (r.Deployed) {
    log::Info("Rolling upgrade {}: agent {} successfully deployed, marking as Success", groupID, a.ID);
    if (Error err = db.RollingUpgrades.UpdateAgentStatus(groupID, a.ID, ds::RollingUpgradeStatus::Success))
      log::Error("Failed to update rolling upgrade agent {} status for QG {}: {}", a.ID, groupID, err);
  } else {
    log::Info("Rolling upgrade {}: agent {} deployment failed, marking as Failed", groupID, a.ID);
    if (Error err = db.RollingUpgrades.UpdateAgentError(groupID, a.ID, r.Error))
      log::Error("Failed to update rolling upgrade agent {} error for QG {}: {}", a.ID, groupID, err);
  }
  // The delayed call below captures this pointer alone, not the agent, so it does not depend on
  // the agent still existing when the interval ends.
  Tulmar* server = &t;
  auto upgrade = db.RollingUpgrades.GetByQTXGroupID(groupID);
  // Without the upgrade row the interval is unknown; the signal is sent at once so that the
  // upgrade does not stall.
  if (!upgrade.ok()) {
    log::Warning("Rolling upgrade {}: failed to get rolling upgrade for signaling: {}", groupID, upgrade.err());
    server->NotifyRollingUpgrade();
    return;
  }
  if (upgrade->Interval.ns <= 0) {
    server->NotifyRollingUpgrade();
    return;
  }
  ah->runAfter(upgrade->Interval, [server] { server->NotifyRollingUpgrade(); });
}

// Takes the agent id from memory rather than from the database and writes only the state row: no
// history, audit entry or rolling upgrade step follows an undeploy.
void Agent::processUndeployed(const ds::QTXDeploy& r) {
  const std::string label = LogObjLabel();
  log::Debug("{} {} got undeployed QG: {} Status: {} Error: {}", label, r.TraceID, r.QTXGroupID, r.Status, r.Error);
  ds::QGState st;
  st.QTXGroupID = r.QTXGroupID;
  st.AgentID = agentID.load();
  st.Deployed = false;
  st.Error = r.Error;
  if (Error err = ah->tulmar->dbl->QGStates.UpdateAgentStateForQG(st)) {
    log::Error("{} {} failed to update qgstate in db for qg {} {}", label, r.TraceID, r.QTXGroupID, err);
    return;
  }
  if (!r.Error.empty()) log::Warning("{} {} failed to undeploy QTX Group {} {}", label, r.TraceID, r.QTXGroupID, r.Error);
}

}  // namespace tulmar::tulmar
