// The agents' deployment reports: queued by the intake, applied once a
// second by the session's flush into qg_states, the deployment histories,
// the audit log and the rolling upgrades.

#include <fmt/format.h>

#include <string>
#include <string_view>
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
#include "tulmar/agents/agent.h"
#include "tulmar/agents/handler.h"
#include "tulmar/calls/audit.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/qtx/eligibility.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;

// Drains the agent's two report queues and turns the reports into stored state. The queues are
// swapped out under batchMu and handled from local copies, deployed reports first. The processing
// methods ask mayCarry before they write for an existing group, update the pair's state row, and
// return whether that row changed in a way the engine must notice. Those results are merged, so
// one raise of the counter covers the whole batch. A deployed report can also step a rolling
// upgrade and wake its driver, at once or after the upgrade's interval.
void Agent::flushBatches() {
  std::vector<ds::QTXDeploy> deployed, undeployed;
  {
    std::lock_guard lock(batchMu);
    deployed.swap(deployedBatch);
    undeployed.swap(undeployedBatch);
  }
  if (deployed.empty() && undeployed.empty()) return;
  auto what = [this] { return LogObjLabel() + " deployment report failed"; };
  bool changed = false;
  // The |= operator evaluates its right side even when changed is already true. Written with ||
  // the loop would skip the reports that follow the first change.
  for (const ds::QTXDeploy& r : deployed) log::CatchAll([&] { changed |= processDeployed(r); }, what);
  for (const ds::QTXDeploy& r : undeployed) log::CatchAll([&] { changed |= processUndeployed(r); }, what);
  // Raised after the rows are written: a pass that read the counter before
  // them stores the old value, and the next one runs in full.
  if (changed)
    if (Error err = ah->tulmar->dbl->RaiseDeploymentReports())
      log::Error("{} failed to raise the deployment reports counter: {}", LogObjLabel(), err);
  // Reached for a non-empty batch even when changed is false, for instance when a repeated success
  // only moved DeployedAt.
  ah->MarkRouterDirty();
}

bool Agent::mayCarry(const ds::QTXGroup& group, const ds::QTXDeploy& r, std::string_view kind) {
  // A failed check and a refusal both end in false, so the caller drops the report either way;
  // only the log level tells them apart.
  auto allowed = AgentMayCarryQG(*ah->tulmar->dbl, tokenID, group);
  if (!allowed.ok()) {
    log::Error("{} {} failed to check QG {} of {} report: {}", LogObjLabel(), r.TraceID, group.ID, kind, allowed.err());
    return false;
  }
  // Taken as a report for an unknown group: nothing of another
  // organisation's group is written on the agent's word.
  if (!*allowed)
    log::Warning("{} {} {} report for QG {} ignored: agent {} may not carry it", LogObjLabel(), r.TraceID, kind,
                 group.ID, agentID.load());
  return *allowed;
}

bool Agent::processDeployed(const ds::QTXDeploy& r) {
  Tulmar& t = *ah->tulmar;
  dbl::DBL& db = *t.dbl;
  const std::string label = LogObjLabel();
  const int64_t groupID = r.QTXGroupID;
  log::Debug("{} {} got deployed QG: {} Status: {} Error: {}", label, r.TraceID, groupID, r.Status, r.Error);

  auto group = db.QTXGroups.GetByIDWithSource(0, groupID);
  if (!group.ok()) {
    log::Debug("{} {} got deployed for QG: {} with Status: {}, but failed to fetch from DB: {}", label, r.TraceID,
               groupID, r.Status, group.err());
    return false;
  }
  if (!mayCarry(*group, r, "deployed")) return false;
  // A late report for a group that has since been switched off must not create or refresh a state
  // row, so it stops before the history and the state are touched.
  if (!group->Deployed) {
    log::Debug("{} {} got deployed for QG: {} with Status: {}, but QG is undeployed.", label, r.TraceID, groupID,
               r.Status);
    return false;
  }
  // Written before the agent is looked up, so the failure stays in the log even when a later step
  // returns early.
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
    return false;
  }
  const ds::Agent& a = *agent;
  if (Error err = db.DeploymentHistories.Insert(r, a)) {
    log::Error("{} failed to insert agent history {}", LogObj(a), err);
    return false;
  }
  ds::QGState st;
  auto row = db.QGStates.GetByAgentQTXGroupID(a.ID, groupID);
  // Also true after a read error, but that case returns below, so from there on it means that no
  // row existed. It then forces a true result even if the new row equals a default one.
  const bool made = !row.ok();
  if (row.ok()) {
    st = std::move(*row);
  } else if (!row.err().Is(dbl::ErrNoRows)) {
    log::Error("{} {} failed to get qgstate from db, {}", LogObj(a), r.TraceID, row.err());
    return false;
  }
  const ds::QGState before = st;
  st.AgentID = a.ID;
  st.QTXGroupID = groupID;
  st.Error = r.Error;
  st.Deployed = r.Deployed;
  const helpers::Time now = helpers::Now();
  // Success wipes the back-off fields that the resends read. Failure moves only LastFailed and
  // keeps Retries: a row at 3 stays at 3 here, and the next resend makes it 4.
  if (r.Deployed) {
    st.DeployedAt = now;
    st.LastFailed = helpers::Time();
    st.LastRetry = helpers::Time();
    st.Retries = 0;
  } else {
    st.LastFailed = now;
  }
  bool stepped = false;
  if (st.RollingUpgrade == ds::QGRollingUpgradeStatus::Ongoing) {
    // An empty SHA in the report is accepted as a match. On a mismatch the mark stays Ongoing and
    // stepped stays false, so the upgrade's entry for this agent is not closed by a report about
    // other files.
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
    return false;
  }
  // Error text and times are left out on purpose of the result: a second identical failure stores
  // a new LastFailed but returns false, and the counter is not raised for it.
  const bool changed = made || st.SHA != before.SHA || st.RollingUpgrade != before.RollingUpgrade ||
                       st.Deployed != before.Deployed;
  if (!stepped) return changed;

  if (r.Deployed) {
    log::Info("Rolling upgrade {}: agent {} successfully deployed, marking as Success", groupID, a.ID);
    if (Error err = db.RollingUpgrades.UpdateAgentStatus(groupID, a.ID, ds::RollingUpgradeStatus::Success))
      log::Error("Failed to update rolling upgrade agent {} status for QG {}: {}", a.ID, groupID, err);
  } else {
    log::Info("Rolling upgrade {}: agent {} deployment failed, marking as Failed", groupID, a.ID);
    if (Error err = db.RollingUpgrades.UpdateAgentError(groupID, a.ID, r.Error))
      log::Error("Failed to update rolling upgrade agent {} error for QG {}: {}", a.ID, groupID, err);
  }
  Tulmar* server = &t;
  auto upgrade = db.RollingUpgrades.GetByQTXGroupID(groupID);
  // Without the upgrade the interval is unknown, so the driver is woken at once instead of being
  // left without a signal.
  if (!upgrade.ok()) {
    log::Warning("Rolling upgrade {}: failed to get rolling upgrade for signaling: {}", groupID, upgrade.err());
    server->NotifyRollingUpgrade();
    return changed;
  }
  if (upgrade->Interval.ns <= 0) {
    server->NotifyRollingUpgrade();
    return changed;
  }
  // The wait counts from the handling of this report and applies after a failure as well as a
  // success. The callback captures the server pointer by value because it runs after this method's
  // locals are gone.
  ah->runAfter(upgrade->Interval, [server] { server->NotifyRollingUpgrade(); });
  return changed;
}

bool Agent::processUndeployed(const ds::QTXDeploy& r) {
  const std::string label = LogObjLabel();
  log::Debug("{} {} got undeployed QG: {} Status: {} Error: {}", label, r.TraceID, r.QTXGroupID, r.Status, r.Error);
  dbl::DBL& db = *ah->tulmar->dbl;
  // A group that is gone has no owner to keep apart; its row, if any, is
  // the agent's own.
  auto group = db.QTXGroups.GetByID(0, r.QTXGroupID);
  if (!group.ok() && !group.err().Is(dbl::ErrNoRows)) {
    log::Error("{} {} failed to get QG {} for undeployed report: {}", label, r.TraceID, r.QTXGroupID, group.err());
    return false;
  }
  if (group.ok() && !mayCarry(*group, r, "undeployed")) return false;
  ds::QGState st;
  st.QTXGroupID = r.QTXGroupID;
  st.AgentID = agentID.load();
  st.Deployed = false;
  st.Error = r.Error;
  // The engine deletes a pair's row before it sends the undeploy, so this
  // read nearly always finds none; a row it cannot read counts as deployed.
  auto row = db.QGStates.GetByAgentQTXGroupID(st.AgentID, st.QTXGroupID);
  // Must be worked out before the update below, which writes Deployed as false; read afterwards,
  // the row could no longer show that it had been deployed.
  const bool flips = row.ok() ? row->Deployed : !row.err().Is(dbl::ErrNoRows);
  if (Error err = db.QGStates.UpdateAgentStateForQG(st)) {
    log::Error("{} {} failed to update qgstate in db for qg {} {}", label, r.TraceID, r.QTXGroupID, err);
    return false;
  }
  if (!r.Error.empty()) log::Warning("{} {} failed to undeploy QTX Group {} {}", label, r.TraceID, r.QTXGroupID, r.Error);
  return flips;
}

}  // namespace tulmar::tulmar
