// The rolling-upgrade driver: every 60 s and on every wake-up.

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/locks.h"
#include "dbl/qtx_groups.h"
#include "dbl/rolling_upgrades.h"
#include "dbl/transaction.h"
#include "ds/api.h"
#include "ds/groups.h"
#include "helpers/time.h"
#include "log/log.h"
#include "tulmar/agents/handler.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/audit.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/session_lock.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;

namespace {

// Moves stored rolling upgrades forward step by step, reading their entries afresh from the
// database on each pass. HandleRollingUpgrades folds periodic runs and wake-ups into one guarded
// loop under a session lock; doHandleRollingUpgrades then fails entries whose agent is down,
// starts pending ones, or passes a fully succeeded upgrade to checkAndAutoApplyRollingUpgrade.
// Changes are stored first and the deployment engine is called after them. The name below is the
// shared key of the rerun flag, the guard, the wake-up and the task.
constexpr std::string_view kRollingUpgradesName = "HandleRollingUpgrades";

// The entries of one upgrade by status, each in position order.
struct entriesByStatus {
  // These point into the Agents list of the upgrade that was split, so they hold only while that
  // upgrade lives and its list is unchanged.
  std::vector<const ds::RollingUpgradeAgent*> pending, running, succeeded;
  // Counts entries of every status. A failed entry is in none of the lists, so it keeps this above
  // the size of succeeded.
  size_t all = 0;
};

entriesByStatus splitEntries(const ds::RollingUpgrade& r) {
  entriesByStatus e;
  if (!r.Agents) return e;
  e.all = r.Agents->size();
  for (const ds::RollingUpgradeAgent& a : *r.Agents) {
    switch (a.Status) {
      case ds::RollingUpgradeStatus::Pending: e.pending.push_back(&a); break;
      case ds::RollingUpgradeStatus::Running: e.running.push_back(&a); break;
      case ds::RollingUpgradeStatus::Success: e.succeeded.push_back(&a); break;
      default: break;
    }
  }
  return e;
}

// The latest completion among the succeeded entries; the first in position
// order wins a tie, entries without one are passed over.
std::optional<helpers::Time> latestCompletion(const std::vector<const ds::RollingUpgradeAgent*>& succeeded) {
  std::optional<helpers::Time> latest;
  for (const ds::RollingUpgradeAgent* a : succeeded)
    if (a->CompletedAt && (!latest || a->CompletedAt->Sub(*latest) > 0)) latest = a->CompletedAt;
  return latest;
}

// What the driver's engine calls carry.
ds::Request driverRequest(const Tulmar& t) {
  ds::Request req;
  req.TraceID = serverTraceID(t.pid);
  req.Trigger = ds::DeploymentTrigger::TriggerRollingUpgrade;
  return req;
}

// Without a handler in ah the call is skipped, and the statuses already stored stay as they are.
void runEngine(Tulmar& t) {
  if (t.ah != nullptr) t.ah->DeploymentUpdate("", "", ds::Ptr<ds::Request>(driverRequest(t)));
}

}  // namespace

void Tulmar::HandleRollingUpgrades() {
  std::atomic<uint32_t>& dirty = tasks.RerunWord(kRollingUpgradesName);
  // Set before the guard is tried: a caller that then finds the guard taken has already left its
  // request for the running loop.
  dirty.exchange(1);
  TaskGuard guard(tasks.GuardWord(kRollingUpgradesName));
  // The running pass repeats for this request.
  if (!guard) return;
  WithSessionLock(
      *this, dbl::LockRollingUpgrade,
      [this, &dirty] {
        // The flag is cleared before the pass, not after it, so a request that arrives midway sets
        // it again and gets another pass.
        while (dirty.exchange(0) == 1)
          if (Error err = doHandleRollingUpgrades()) log::Error("Could not process rolling upgrades, err: {}", err);
      },
      LockDeadline::kError);
}

Error Tulmar::doHandleRollingUpgrades() {
  auto all = dbl->RollingUpgrades.GetAll();
  if (!all.ok()) return Errorf("failed to get rolling upgrades: {}", all.err());
  // One clock reading serves the whole pass, so all upgrades are measured against the same moment.
  const helpers::Time now = helpers::Now();
  bool started = false;
  for (const ds::RollingUpgrade& r : all->value_or(std::vector<ds::RollingUpgrade>{})) {
    const int64_t id = r.QTXGroupID;
    if (r.PausedAt) {
      log::Debug("Rolling upgrade {}: paused, skipping", id);
      continue;
    }
    const entriesByStatus e = splitEntries(r);
    size_t stillRunning = 0;
    for (const ds::RollingUpgradeAgent* a : e.running) {
      auto agent = dbl->Agents.GetByIDSecure(0, a->AgentID);
      // An agent whose state can't be read counts as still running, which holds back the next
      // start instead of risking two at once.
      if (!agent.ok()) {
        log::Error("Rolling upgrade {}: failed to get agent {} state: {}", id, a->AgentID, agent.err());
        ++stillRunning;
        continue;
      }
      if (agent->State != ds::NodeState::Down) {
        ++stillRunning;
        continue;
      }
      log::Warning("Rolling upgrade {}: agent {} is down, marking as failed", id, a->AgentID);
      // Once marked as failed, the entry no longer blocks the next one. If the write fails it
      // still counts as running, and a later pass tries again.
      if (Error err = dbl->RollingUpgrades.UpdateAgentError(id, a->AgentID, "Agent Down")) {
        log::Error("Rolling upgrade {}: failed to mark down agent {} as failed: {}", id, a->AgentID, err);
        ++stillRunning;
      }
    }
    // One failed entry is enough to rule this out: with 3 entries and 2 succeeded, 3 == 2 is false
    // and nothing is applied automatically.
    if (e.all == e.succeeded.size()) {
      log::Debug("Rolling upgrade {}: all agents upgraded successfully", id);
      checkAndAutoApplyRollingUpgrade(r);
      continue;
    }
    if (e.pending.empty()) {
      log::Debug("Rolling upgrade {}: no pending agents", id);
      continue;
    }
    const int64_t interval = r.Interval.ns;
    // Only a positive interval makes the agents take turns; with zero, running entries don't delay
    // the pending ones.
    if (stillRunning > 0 && interval > 0) {
      log::Debug("Rolling upgrade {}: waiting for running agent to complete before deploying next", id);
      continue;
    }
    if (interval > 0) {
      if (std::optional<helpers::Time> last = latestCompletion(e.succeeded)) {
        const int64_t elapsed = now.Sub(*last);
        // With an interval of 600 s and the latest success 400 s ago, 400 < 600 waits; at exactly
        // 600 s the next agent starts. Without a recorded completion there is no wait.
        if (elapsed < interval) {
          constexpr double kSec = helpers::Duration::kSecond;
          log::Debug("Rolling upgrade {}: waiting for interval after completion ({:.0f}/{:.0f} seconds)", id,
                     static_cast<double>(elapsed) / kSec, static_cast<double>(interval) / kSec);
          continue;
        }
      }
    }
    // Zero starts all pending entries in this pass, other values just the first in position order.
    // The list can't be empty here, so index 0 exists.
    const size_t starts = interval != 0 ? 1 : e.pending.size();
    for (size_t i = 0; i < starts; ++i) {
      const int64_t agentID = e.pending[i]->AgentID;
      log::Info("Rolling upgrade {}: deploying to agent {}", id, agentID);
      if (Error err = dbl->RollingUpgrades.UpdateAgentStatus(id, agentID, ds::RollingUpgradeStatus::Running)) {
        log::Error("Rolling upgrade {}: failed to update agent {} status: {}", id, agentID, err);
        // The stored entry was not moved to running, so a later pass can pick it up again.
        continue;
      }
      started = true;
    }
  }
  // One engine call covers the starts of all upgrades, and comes after their running status is
  // stored.
  if (started) runEngine(*this);
  return {};
}

// Meant for an upgrade whose entries have all succeeded; that is checked by the caller, not here.
void Tulmar::checkAndAutoApplyRollingUpgrade(const ds::RollingUpgrade& upgrade) {
  const int64_t id = upgrade.QTXGroupID;
  if (!upgrade.AutoApply) {
    log::Debug("Auto-apply not enabled for rolling upgrade on QTXGroup {}", id);
    return;
  }
  // Group read, promotion and audit entry share one transaction, so an error in the read or the
  // promotion undoes the whole step.
  const dbl::Outcome o = dbl->Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    auto group = tx.QTXGroups.GetByID(0, id);
    if (!group.ok()) return {500, nullptr, Errorf("failed to get QTXGroup: {}", group.err())};
    if (Error err = apih->applyRollingUpgrade(tx, nullptr, upgrade, *group))
      return {500, nullptr, Errorf("failed to apply rolling upgrade(automatic): {}", err)};
    ds::Request req;
    req.TraceID = serverTraceID(pid);
    // Queued for the commit: a rolled-back promotion leaves no entry.
    apih->LogRequest(tx, req, nullptr, *group,
                     fmt::format("auto-applied rolling upgrade for qtxgroup {}({})", group->Name, group->ID));
    return {};
  });
  if (o.err) {
    log::Error("Failed to auto-apply rolling upgrade for QTXGroup {}: {}", id, o.err);
    return;
  }
  log::Info("Auto-applied rolling upgrade to QTXGroup {}", id);
  // Called after the transaction has ended without error, so the engine works from the promoted
  // group.
  runEngine(*this);
}

// Posts a wake-up and leaves the pass to the task. The result of the send is dropped; the periodic
// run remains as the fallback.
void Tulmar::NotifyRollingUpgrade() { tasks.WakeUps(kRollingUpgradesName).TrySend(); }

namespace {

// The rerun guard and the wake-up belong together with the flag loop in HandleRollingUpgrades and
// the send in NotifyRollingUpgrade.
const PeriodicTask kHandleRollingUpgradesTask{
    .name = kRollingUpgradesName,
    .every = Every<60 * helpers::Duration::kSecond>(),
    .guard = GuardKind::kRerun,
    .wakeup = true,
    .run = [](Tulmar& t) { t.HandleRollingUpgrades(); },
};

}  // namespace

void RegisterHandleRollingUpgrades(Subsystem& s) { s.Task(kHandleRollingUpgradesTask); }

}  // namespace tulmar::tulmar
