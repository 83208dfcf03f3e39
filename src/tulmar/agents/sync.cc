// The synchronisation work of an agent session: what the heartbeat path
// records, done later on the registry's worker by the one instance that
// holds the agent's synchronisation lock.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/qg_states.h"
#include "dbl/rows.h"
#include "ds/fingerprints.h"
#include "log/log.h"
#include "tulmar/agents/agent.h"
#include "tulmar/agents/handler.h"
#include "tulmar/config/configuration.h"
#include "tulmar/calls/loader.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/qtx/qg_placement.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/components/static_tags.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;

namespace {

// The copied work of one run.
struct syncWork {
  bool configSync = false;
  bool computeSHA = false;
  bool cleanStaleQGs = false;
  bool resyncLostQGs = false;
  bool statusFields = false;
  ds::Agent agent;
  // Copied under sync.mu together with the flags. It becomes the session's lastConfigSHA after a
  // successful push, or when another instance holds the lock.
  std::string configSHA;
  // Moved out of the session, not copied, so one recorded heartbeat is handled by one run only.
  std::shared_ptr<const ds::Heartbeat> statusHB;

  // The agent row and configSHA are left out on purpose: they are copied on every run and do not
  // by themselves mean there is work.
  bool any() const { return configSync || computeSHA || cleanStaleQGs || resyncLostQGs || statusFields; }
};

// The agent's synchronisation lock, released on every way out.
class syncLockHolder {
 public:
  syncLockHolder(const dbl::DBL& db, std::unique_ptr<dbl::Connection> conn, dbl::LockType type)
      : db_(db), conn_(std::move(conn)), type_(type) {}
  syncLockHolder(const syncLockHolder&) = delete;
  syncLockHolder& operator=(const syncLockHolder&) = delete;
  // The connection that took the lock is handed back with the release, so the holder must keep it
  // until then. A destructor has no caller to report to, so a failed release is only logged.
  ~syncLockHolder() {
    if (Error err = db_.ReleaseAdvisoryLock(std::move(conn_), type_))
      log::Error("failed to release agent sync lock {}: {}", type_, err);
  }

 private:
  const dbl::DBL& db_;
  std::unique_ptr<dbl::Connection> conn_;
  dbl::LockType type_;
};

}  // namespace

// Works in three stages: take the flags under sync.mu, do the database and bus work under the
// agent's lock without sync.mu, then take sync.mu again briefly to record the result. Recording
// heartbeats therefore never waits for a slow push.
bool AgentHandler::syncAgent(Agent& a) {
  if (onSync) onSync(a);
  syncWork w;
  {
    // Flags and the data they refer to are taken in one critical section, so they belong together.
    // A flag set after this block stays set for the next run.
    std::lock_guard lock(a.sync.mu);
    w.configSync = std::exchange(a.sync.needConfigSync, false);
    w.computeSHA = std::exchange(a.sync.needComputeSHA, false);
    w.cleanStaleQGs = std::exchange(a.sync.needCleanStaleQGs, false);
    w.resyncLostQGs = std::exchange(a.sync.needResyncLostQGs, false);
    w.statusFields = std::exchange(a.sync.needStatusFields, false);
    w.agent = a.sync.agent;
    w.configSHA = a.sync.configSHA;
    w.statusHB = std::exchange(a.sync.statusHB, nullptr);
  }
  if (!w.any()) return false;

  Tulmar& t = *tulmar;
  const int64_t id = w.agent.ID;
  // The agent's ID is added to a common base, so each agent has a lock of its own: agent 42 uses
  // LockAgentSync + 42 and does not hold up agent 43.
  const dbl::LockType lockType = dbl::LockAgentSync + id;
  auto conn = t.dbl->AcquireAdvisoryLock(lockType);
  if (!conn.ok()) {
    if (conn.err().Is(dbl::ErrLockTaken)) {
      log::Debug("agent sync for agent {} already handled by another instance", id);
      // The instance that holds the lock does the work, so this session records the SHA as if it
      // had pushed it. Any other lock error leaves lastConfigSHA unchanged.
      std::lock_guard lock(a.sync.mu);
      a.lastConfigSHA = w.configSHA;
    } else {
      log::Error("failed to acquire agent sync lock for agent {}: {}", id, conn.err());
    }
    return false;
  }
  bool pushed = false, silent = false;
  {
    // Lives to the end of this block: the lock is released before lastConfigSHA is recorded and
    // the routers are marked.
    syncLockHolder held(*t.dbl, std::move(*conn), lockType);

    // Goes first because it may write the agent's row; the config push below reads the row afresh
    // and so sees what was written.
    if (w.statusFields && w.statusHB) a.handleStatusFields(*w.statusHB);

    if (w.configSync) {
      auto full = t.dbl->Agents.GetByIDSecure(0, id);
      if (!full.ok()) {
        log::Error("failed to get full agent {} for config sync: {}", id, full.err());
      } else if (const ConfigPush push = TimedSyncConfiguration(t, *full); push.err) {
        log::Error("config sync for agent {}({}) failed: {}", full->Name, id, push.err);
        silent = push.silent;
      } else {
        pushed = true;
      }
    }

    if (w.computeSHA || w.cleanStaleQGs || w.resyncLostQGs) {
      // One read serves all three steps. They share this copy, so the reset done by the last step
      // does not show in what the earlier ones used.
      auto states = t.dbl->QGStates.GetAllByAgentID(id);
      if (!states.ok()) {
        log::Error("failed to get QGStates for agent {}: {}", id, states.err());
      } else {
        // A null list counts as no rows, the same as an empty one.
        const std::vector<ds::QGState> all = states->value_or(std::vector<ds::QGState>{});
        if (w.computeSHA) a.computeAndSetExpectedSHA(all);
        if (w.cleanStaleQGs) a.sendCleanStaleQGs(all, w.agent);
        if (w.resyncLostQGs) a.resyncLostQGs(all, w.agent);
      }
    }
  }
  // Without a completed push this gives true only when the push failed because the agent stayed
  // silent. A failed row read, another push error or a run with no push due gives false.
  if (!pushed) return silent;
  {
    std::lock_guard lock(a.sync.mu);
    a.lastConfigSHA = w.configSHA;
  }
  if (t.rh) t.rh->MarkRoutingDirty();
  return false;
}

// Compares the heartbeat with a freshly read row, not with the session's copy, and writes only the
// columns that differ.
void Agent::handleStatusFields(const ds::Heartbeat& statusHB) {
  Tulmar& t = *ah->tulmar;
  auto read = t.dbl->Agents.GetByNamePrivateInsecure(name, tokenID);
  if (!read.ok()) {
    if (read.err().Is(dbl::ErrNoRows)) {
      log::Info("{} agent not found for status fields, waiting for next heartbeat", LogObjLabel());
    } else {
      log::Error("{} failed to get agent from database: {}", LogObjLabel(), read.err());
    }
    return;
  }
  ds::Agent stored = std::move(*read);
  log::Debug("{} processing status fields in HB, Quellor state: {}", LogObj(stored), statusHB.QuellorState);
  // On success the stored row already carries the new tags when the columns below are written. On
  // failure it is unchanged and the other fields are still handled.
  if (Error err = HandleStaticTags(stored, statusHB.StaticTags)) log::Warning("{} {}", LogObj(stored), err);

  std::vector<std::string> columns;
  if (hasLoadedQTXChanges(stored.LoadedQTXs, statusHB.LoadedQTXs)) {
    columns.emplace_back("LoadedQTXs");
    stored.LoadedQTXs = statusHB.LoadedQTXs;
  }
  if (stored.QuellorState != statusHB.QuellorState) {
    columns.emplace_back("QuellorState");
    stored.QuellorState = statusHB.QuellorState;
  }
  // An empty reported version never replaces a known one. The state above has no such guard.
  if (stored.QuellorVersion != statusHB.QuellorVersion && !statusHB.QuellorVersion.empty()) {
    columns.emplace_back("QuellorVersion");
    stored.QuellorVersion = statusHB.QuellorVersion;
  }
  if (!columns.empty()) {
    auto written = t.dbl->Agents.Update(stored, columns);
    if (!written.ok()) {
      log::Error("{} failed to update agent in db {}", LogObj(stored), written.err());
    } else {
      // The certificate check below then works on the row as the update returned it; after a
      // failed write it uses the local copy.
      stored = std::move(*written);
    }
  }

  // An ID of 0 means there is no certificate to send. Otherwise it is sent again whenever the
  // agent reports another SHA.
  if (stored.Certificate.ID > 0 && stored.Certificate.SHA != statusHB.BaseURLCertificateSHA) {
    log::Debug("{} baseURLCertificate {} Agent certificate has changed, reassigning", LogObj(stored), stored.ID);
    ds::Request req;
    req.TraceID = "Tulmar:" + t.pid;
    ah->applyBaseURLCertificate(stored, req);
  }
}

bool Agent::hasLoadedQTXChanges(const ds::List<ds::LoadedQTX>& stored, const ds::List<ds::LoadedQTX>& reported) {
  const std::vector<ds::LoadedQTX> before = stored.value_or(std::vector<ds::LoadedQTX>{});
  const std::vector<ds::LoadedQTX> now = reported.value_or(std::vector<ds::LoadedQTX>{});
  // Different lengths settle it without hashing. A null list counts as empty here.
  if (before.size() != now.size()) return true;
  std::map<std::string, std::string> byName;
  for (const ds::LoadedQTX& l : before) byName.emplace(l.Name, ds::HashCode(l));
  for (const ds::LoadedQTX& l : now) {
    // Entries are matched by name, so order does not matter: A, B against B, A with the same
    // contents is no change, while a different hash for A is one.
    auto it = byName.find(l.Name);
    if (it != byName.end() && it->second != ds::HashCode(l)) return true;
  }
  return false;
}

// Works on a copy and assigns it to `row` only after the transaction succeeds, so a failure leaves
// the caller's row as it was. A null or empty report changes nothing: stored static tags stay.
Error Agent::HandleStaticTags(ds::Agent& row, const ds::List<std::string>& names) {
  if (!names || names->empty()) return {};
  Tulmar& t = *ah->tulmar;
  ds::Agent next = row;
  const dbl::Outcome o = t.dbl->Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    staticTagsApplied applied =
        applyStaticTags(tx, ownerOrgID, row.Tags, row.StaticTags, *names, [&](const Error& err, const ds::Tag& tag) {
          log::Error("{} update tag failed {} tag: {}", LogObjLabel(), err, shownTag(tag));
        });
    if (applied.readErr) return {500, nullptr, Errorf("failed to get all tags from db, {}", applied.readErr)};
    if (applied.createErr)
      return {500, nullptr, Errorf("create new tag failed, {}, in: {}", applied.createErr, shownTag(applied.failed))};
    const bool tagsChanged = applied.tagsChanged;
    next.Tags = std::move(applied.tags);
    next.StaticTags = std::move(applied.statics);

    std::vector<std::string> columns;
    if (applied.staticChanged) columns.emplace_back("StaticTags");
    // Placement is checked only when the tags themselves changed. The loader reads through the
    // same transaction, and `next` is passed in because its new tags are not written yet.
    if (tagsChanged) {
      auto l = NewLoader(tx, {QTXGroupsLight(true), PrivateTokenOwners(), SharedTokens(), QGStates(),
                              QTXGroupOwners()});
      if (!l.ok()) return {500, nullptr, l.err()};
      if (Error err = validateQGPlacement(**l, (*l)->GetQTXGroups(), &next))
        return {400, nullptr, Errorf("static tags refused by the QTX group placement of {}, {}", LogObj(next), err)};
      columns.emplace_back("Tags");
    }
    // Neither column changed, so the row is not written.
    if (columns.empty()) return {};
    auto written = tx.Agents.Update(next, columns);
    if (!written.ok()) return {500, nullptr, Error::Wrap("update agent failed", written.err())};
    return {};
  });
  if (o.err) return o.err;
  row = std::move(next);
  return {};
}

// Only the group ID and SHA of each row enter the combined value; whether a row is deployed plays
// no part. With no rows, or when combining fails, the expected SHA becomes empty.
void Agent::computeAndSetExpectedSHA(const std::vector<ds::QGState>& states) {
  std::string sha;
  if (!states.empty()) {
    std::vector<ds::QTXDeploy> deploys;
    deploys.reserve(states.size());
    for (const ds::QGState& s : states) {
      ds::QTXDeploy d;
      d.QTXGroupID = s.QTXGroupID;
      d.SHA = s.SHA;
      deploys.push_back(std::move(d));
    }
    if (auto combined = ds::QTXDeploysSHASimple(deploys); combined.ok()) sha = std::move(*combined);
  }
  {
    // The SHA and the mismatch start change under one lock: a mismatch timed against the old SHA
    // must not count against the new one.
    std::lock_guard lock(expectedSHAMu);
    expectedSHA = sha;
    shaMismatchSince.reset();
  }
  log::Debug("{} computed expectedSHA={} from {} QGStates", LogObjLabel(), sha, states.size());
}

void Agent::sendCleanStaleQGs(const std::vector<ds::QGState>& states, const ds::Agent& row) {
  Tulmar& t = *ah->tulmar;
  // A failed check counts as nothing pending.
  auto pending = t.dbl->QGStates.HasPendingDeploys();
  // The check covers the whole system, not just this agent: one pending deploy anywhere holds the
  // order back.
  if (pending.ok() && *pending) {
    log::Debug("{} skipping clean-stale-QGs, system has pending deploys", LogObj(row));
    return;
  }
  std::vector<int64_t> ids;
  ids.reserve(states.size());
  // Every stored row is listed, deployed or not: rows of groups 3 and 7 give [3, 7].
  for (const ds::QGState& s : states) ids.push_back(s.QTXGroupID);
  log::Info("{} sending clean-stale-QGs with {} expected QTXGroupIDs", LogObj(row), ids.size());
  const ds::List<int64_t> payload(std::move(ids));  // an empty list is [], never null
  if (Error err = t.nc->Publish(subj->AgentCleanStaleQGs(), payload))
    log::Error("failed to publish clean-stale-QGs to agent {}: {}", row.ID, err);
}

// Publishes nothing itself: it marks the agent's rows as not deployed, with a reason. If no row is
// recorded as deployed there is nothing to reset, and the write is skipped.
void Agent::resyncLostQGs(const std::vector<ds::QGState>& states, const ds::Agent& row) {
  const bool anyDeployed = std::any_of(states.begin(), states.end(), [](const ds::QGState& s) { return s.Deployed; });
  if (!anyDeployed) return;
  log::Info("{} reports no deployments but QGs are recorded deployed, resetting to re-push", LogObj(row));
  if (Error err = ah->tulmar->dbl->QGStates.UpdateAgentState(false, row.ID, "agent reported no deployments"))
    log::Error("failed to reset QGStates for agent {}: {}", row.ID, err);
}

}  // namespace tulmar::tulmar
