/*
 * Handles the messages of one agent session and keeps the agent's state in memory and in the
 * database. Heartbeats and statistics enter through offer, which hands them on to the Heartbeat
 * and Stats steps. A heartbeat finds its agent row, records the state, compares SHAs and leaves
 * flags under sync.mu, for which enqueueIfNeeded then submits the session to the synchronisation
 * queue. Deployment reports take a separate path: they gather in two batches that Tick or Stop
 * flushes, one flush at a time. Setup has to succeed before heartbeats are handled, as it makes
 * the subjects they publish to.
 */
#include "tulmar/agents/agent.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/qg_states.h"
#include "dbl/quellorstat.h"
#include "dbl/rows.h"
#include "dbl/transaction.h"
#include "dbm/memdb.h"
#include "ds/hostmetrics.h"
#include "log/log.h"
#include "tulmar/agents/handler.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/server.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;
using helpers::Res;
using helpers::Time;

namespace {

// Least time between two status requests: after one at 0 s, a heartbeat at 20 s sends none and one
// at 30 s sends the next.
constexpr int64_t kAgentStatusRequestNs = 30 * Duration::kSecond;
// A SHA mismatch has to last longer than this: first seen at 0 s, it is still left alone at
// exactly 30 s and acted on at 31 s.
constexpr int64_t kAgentSHAGraceNs = 30 * Duration::kSecond;

}  // namespace

Agent::Agent(AgentHandler* handler, Identity id)
    : ah(handler),
      ownerOrgID(id.ownerOrgID),
      name(std::move(id.name)),
      natsName(std::move(id.natsName)),
      tokenID(id.tokenID),
      privKey(std::move(id.privKey)),
      pubKey(std::move(id.key)) {}

std::string Agent::LogObjLabel() const { return componentLabel("Agent", name, "PT", tokenID); }

Error Agent::Setup() {
  auto gen = qnats::New("agent", natsName);
  if (!gen.ok()) {
    log::Error("{} could not fetch subject for agent {}", LogObjLabel(), gen.err());
    return gen.err();
  }
  subj = *gen;
  return {};
}

// Locked because detectStaleQGs reads the expected SHA while another thread may be replacing it.
void Agent::SetExpectedSHA(std::string sha) {
  std::lock_guard lock(expectedSHAMu);
  expectedSHA = std::move(sha);
}

std::string Agent::ExpectedSHA() {
  std::lock_guard lock(expectedSHAMu);
  return expectedSHA;
}

// ---- Deployment reports (applied in deploy/reports.cc). ----

void Agent::appendDeployed(ds::QTXDeploy report) {
  std::lock_guard lock(batchMu);
  deployedBatch.push_back(std::move(report));
}

void Agent::appendUndeployed(ds::QTXDeploy report) {
  std::lock_guard lock(batchMu);
  undeployedBatch.push_back(std::move(report));
}

// Posts a flush of the report batches to the handler. flushLock goes from 0 to 1 here and back to
// 0 when the posted task has flushed, so a tick that comes in between returns and leaves its
// reports for a later one.
void Agent::Tick() {
  if (quit.load()) return;
  {
    // Idle sessions cost the timer nothing but this look.
    std::lock_guard lock(batchMu);
    if (deployedBatch.empty() && undeployedBatch.empty()) return;
  }
  uint32_t expected = 0;
  if (!flushLock.compare_exchange_strong(expected, 1)) return;
  // The task owns a share of the session, which therefore outlives its removal elsewhere until the
  // flush has run.
  std::shared_ptr<Agent> self = shared_from_this();
  const bool posted = ah->Post([self] {
    self->flushBatches();
    self->flushLock.store(0);
  });
  if (!posted) flushLock.store(0);  // the next tick tries again
}

// Sets quit first, so that later offers and ticks turn back, then waits for flushLock and flushes
// what is left. A flush already posted holds the lock until it has run, so the handler must still
// be running posted tasks when this is called, or the wait never ends.
void Agent::Stop() {
  quit.store(true);
  log::Info("{} Agent handler(run) stopped", LogObjLabel());
  for (;;) {
    uint32_t expected = 0;
    if (flushLock.compare_exchange_strong(expected, 1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  flushBatches();
  flushLock.store(0);
}

// ---- Intake. ----

// The arrival counts at once, before any queue: an agent that keeps sending
// is never silent because its messages wait here.
template <class T>
bool Agent::offer(const std::shared_ptr<Mailbox<T>>& box, T item, std::atomic<uint64_t>& displaced,
                  void (Agent::*run)(T), const std::function<bool(const T&)>& quick) {
  // False means the session has stopped. True means the item was handed over, not that its step
  // has run.
  if (quit.load()) return false;
  const helpers::Time now = helpers::Now();
  lastMessage.store(now.UnixNanos());
  if (ah->tulmar != nullptr && ah->tulmar->memdb != nullptr) ah->tulmar->memdb->TouchAgentHB(name, tokenID, now);
  AgentHandler* handler = ah;
  DeliverTo(shared_from_this(), run, box, std::move(item), displaced,
            [handler](std::function<void()> task) { return handler->PostStep(std::move(task)); }, quick);
  return true;
}

bool Agent::OfferHB(ds::Heartbeat hb) {
  return offer<ds::Heartbeat>(hbBox, std::move(hb), ah->drops.hbMerged, &Agent::Heartbeat,
                              [this](const ds::Heartbeat& m) { return quickHB(m); });
}

// True for a heartbeat with a known row and an unchanged version and state. SHA, ConfigSHA and
// QuellorState are not compared, so Heartbeat may still find work in such a message.
bool Agent::quickHB(const ds::Heartbeat& hb) const {
  // The version is the step's own: no step runs while the caller owns the drain.
  if (agentID.load() <= 0 || hb.Version != lastVersion) return false;
  const Tulmar* t = ah->tulmar;
  return t != nullptr && t->memdb != nullptr && t->memdb->AgentState(name, tokenID) == hb.State;
}

bool Agent::OfferStats(ds::QuellorStatDescr report) {
  return offer(statsBox, std::move(report), ah->drops.statsDropped, &Agent::Stats);
}

// ---- Heartbeats. ----

void Agent::Heartbeat(ds::Heartbeat hb) {
  // An overlapping heartbeat is counted and dropped, not queued. lastSHA, lastStatusReq and
  // shaMismatchSince are not atomic, and the steps below count on this guard to change them from
  // one thread at a time.
  TaskGuard guard(hbLock);
  if (!guard) {
    ah->drops.hbBusy.fetch_add(1, std::memory_order_relaxed);
    log::Debug("{} skipping HB, processing previous HB.", name);
    return;
  }
  Tulmar& t = *ah->tulmar;
  log::Debug("{} got HB State: {} Version: {}", LogObjLabel(), ds::NodeStateText(hb.State), hb.Version);
  // A Locked agent skips the UID check altogether, so it is not sent the UID either.
  if (hb.State != ds::NodeState::Locked && !ValidUID(hb)) return;

  Res<rowResult> ensured = ensureAgentExists(hb);
  if (!ensured.ok()) return;
  ds::Agent row = std::move(ensured->row);

  const Time now = helpers::Now();
  // The server's clock replaces the time in the message; LastStateChange is later taken from it.
  hb.Time = now;
  const ds::NodeState previous = t.memdb->WriteAgentHB(name, tokenID, hb.UptimeSeconds, hb.State, hb.Time, hb.Mbps);
  // An agent still signing with a token it was moved from has no row: its
  // heartbeat is kept in memory and goes no further.
  if (ensured->refused) return;

  // Three causes count as a change: another state, another version, or a row created just now. An
  // agent that stays Running but reports a new version therefore goes through handleStateChange
  // too.
  const bool changed = previous != hb.State || row.AgentVersion != hb.Version || ensured->created;
  if (previous == ds::NodeState::Down && hb.State != ds::NodeState::Down) needInitialStatus.store(1);
  if (changed) row = handleStateChange(hb, std::move(row));

  // These checks come after handleStateChange, which empties lastSHA and lastConfigSHA. After a
  // change the first check thus only records the new SHA, and the second asks for a configuration
  // sync.
  detectSHAMismatch(hb, changed);
  detectConfigSHAMismatch(hb, row);
  detectStaleQGs(hb, row);

  if (!hb.QuellorState.empty()) {
    {
      // The synchronisation gets its own constant copy, as hb ends with this step. A heartbeat
      // that carries the status also settles the outstanding request for it.
      std::lock_guard lock(sync.mu);
      sync.needStatusFields = true;
      sync.statusHB = std::make_shared<const ds::Heartbeat>(hb);
    }
    needInitialStatus.store(0);
  } else if (needInitialStatus.load() == 1 &&
             (!lastStatusReq || now.UnixNanos() - lastStatusReq->UnixNanos() >= kAgentStatusRequestNs)) {
    requestStatus(now);
  }
  enqueueIfNeeded();
}

// Lets a heartbeat through when its UID matches or is empty. In the empty case, and for a wrong
// UID, the server's UID is published to the agent; only the wrong one stops the heartbeat. A
// failed publish is just logged, and the next such heartbeat sends again.
bool Agent::ValidUID(const ds::Heartbeat& hb) {
  Tulmar& t = *ah->tulmar;
  if (hb.UID == t.UID) return true;
  if (!hb.UID.empty()) {
    log::Warning("{} have wrong UID {} compared to tulmar {}", LogObjLabel(), hb.UID, t.UID);
  } else {
    log::Debug("{} have no UID yet, sending {}", LogObjLabel(), t.UID);
  }
  if (Error err = t.nc->Publish(subj->AgentSetUID(), t.UID)) log::Warning("{} send UID failed, {}", LogObjLabel(), err);
  return hb.UID.empty();
}

Res<Agent::rowResult> Agent::ensureAgentExists(const ds::Heartbeat& hb) {
  Tulmar& t = *ah->tulmar;
  rowResult r;
  // With a known ID the row is put together from memory without a database read. It carries just
  // the five fields set here, so later steps can't count on others.
  if (const int64_t id = agentID.load(); id > 0) {
    r.row.ID = id;
    r.row.Name = name;
    r.row.PrivateTokenID = tokenID;
    r.row.AgentVersion = lastVersion;
    r.row.State = t.memdb->AgentState(name, tokenID);
    return r;
  }

  ds::Agent found;
  const Error readErr = t.dbl->Agents.GetStateByNamePrivToken(name, tokenID, found);
  // A missing row is a normal case that may lead to a new agent. Any other read error returns
  // before agentID is stored, so the next heartbeat repeats the lookup.
  const bool none = readErr && readErr.Is(dbl::ErrNoRows);
  if (readErr && !none) {
    log::Error("{} failed to fetch agent: {}", LogObjLabel(), readErr);
    return readErr;
  }
  auto moved = t.dbl->Agents.HasNameOldPrivToken(name, tokenID);
  if (!moved.ok()) {
    log::Error("{} failed to fetch old tokens: {}", LogObjLabel(), moved.err());
    return moved.err();
  }

  if (!none) {
    r.row = std::move(found);
    r.row.Name = name;
    r.row.PrivateTokenID = tokenID;
  } else if (*moved) {
    // No row under this token, but the name was moved away from it: creating one would bring the
    // agent back under its old token.
    r.refused = true;
  } else {
    log::Debug("creating new agent {}", name);
    ds::Agent fresh;
    fresh.Name = name;
    fresh.PrivateTokenID = tokenID;
    fresh.AgentVersion = hb.Version;
    fresh.State = hb.State;
    ds::Agent made;
    const dbl::Outcome o = t.dbl->Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
      auto c = tx.Agents.CreateIfNotExists(fresh);
      if (!c.ok()) return {500, nullptr, c.err()};
      made = std::move(*c);
      return {};
    });
    if (o.err) {
      log::Error("{} failed to create agent {}", LogObjLabel(), o.err);
      return o.err;
    }
    r.row = std::move(made);
    r.created = true;
  }

  agentID.store(r.row.ID);
  needInitialStatus.store(1);
  lastVersion = r.row.AgentVersion;
  // Comes before Heartbeat's WriteAgentHB call, whose result is compared with the new state to
  // detect a change.
  t.memdb->SeedAgentHB(name, tokenID, r.row.State, helpers::Now());
  return r;
}

// Publishes the request on the bus instead of running a deployment here. The parameter only
// chooses the log text.
void Agent::triggerDeploymentChange(bool fromSHAMismatch) {
  Tulmar& t = *ah->tulmar;
  ds::Request req;
  req.TraceID = "tulmar:" + t.pid;
  req.Trigger = ds::DeploymentTrigger::AgentChangeState;
  if (Error err = t.nc->Publish(t.sgen->TulmarDeploymentChange(), req)) {
    if (fromSHAMismatch) {
      log::Error("failed to trigger deployment change from SHA mismatch {}", err);
    } else {
      log::Error("failed to trigger deployment change {}", err);
    }
  }
}

// Applies a change in a fixed order: forget the last SHA, write the row, ask for a deployment and
// the broadcasts, then set the synchronisation flags. The returned row carries the ID that
// mirrorState settled on, which the later checks pass on to the synchronisation.
ds::Agent Agent::handleStateChange(const ds::Heartbeat& hb, ds::Agent row) {
  Tulmar& t = *ah->tulmar;
  lastVersion = hb.Version;
  lastSHA.clear();
  row.State = hb.State;
  row.AgentVersion = hb.Version;
  row.LastStateChange = hb.Time;
  row.ConfigSHA.clear();
  if (hb.State == ds::NodeState::Failing) t.memdb->AddEvent("agent", dbm::EventFailing);

  // A field set on the row must be named here as well to be part of the mirror write. The two
  // Quellor columns join only when the heartbeat has a value for them, so an empty one does not
  // overwrite what is stored.
  std::vector<std::string> columns = {"State", "AgentVersion", "ConfigSHA", "LastStateChange"};
  if (!hb.QuellorState.empty()) {
    columns.emplace_back("QuellorState");
    row.QuellorState = hb.QuellorState;
  }
  if (!hb.QuellorVersion.empty() && hb.QuellorVersion != row.QuellorVersion) {
    columns.emplace_back("QuellorVersion");
    row.QuellorVersion = hb.QuellorVersion;
  }
  row.ID = mirrorState(columns, row);

  if (hb.State == ds::NodeState::Failing) {
    if (Error err = t.dbl->QGStates.UpdateAgentStateByName(false, tokenID, name, "Agent Failing"))
      log::Error("{} node failing, setting agent states to failing and undeployed, {}", LogObjLabel(), err);
  }

  log::Debug("{} changed state, trigger deployment update (Heartbeat)", LogObjLabel());
  triggerDeploymentChange(false);
  // The queued broadcasts capture the server and not the session, so they don't keep a stopped
  // session alive.
  Tulmar* server = &t;
  // A broadcast still queued sends the state as it is when it runs: one
  // queued of each, however many agents change at once (a fleet coming up).
  ah->PostCoalesced(ah->basicInvalidationPending, [server] { server->BasicInvalidationUpdate(); });
  ah->PostCoalesced(ah->keySessionPending, [server] { server->KeySessionUpdate(); });

  std::lock_guard lock(sync.mu);
  sync.needConfigSync = true;
  lastConfigSHA.clear();
  // mirrorState gives 0 when it found no row, and then there is no agent to compute a SHA for.
  if (hb.State == ds::NodeState::Running && row.ID > 0) sync.needComputeSHA = true;
  sync.agent = row;
  sync.configSHA = hb.ConfigSHA;
  return row;
}

// Writes the named columns and returns the ID of the row they belong to. If the known ID matches
// no row, it looks the agent up by name and token and writes once more, for example when ID 7 is
// gone and the name now has ID 9. A failed first write keeps the old ID without that lookup; a
// failed lookup returns 0.
int64_t Agent::mirrorState(const std::vector<std::string>& columns, ds::Agent& row) {
  Tulmar& t = *ah->tulmar;
  if (row.ID > 0) {
    auto n = t.dbl->Agents.UpdateColumns(row, columns);
    if (!n.ok()) {
      log::Error("{} failed to set agent state {}", LogObjLabel(), n.err());
      return row.ID;
    }
    if (*n > 0) return row.ID;
    log::Warning("{} state mirror write matched no row for id {}, re-resolving", LogObjLabel(), row.ID);
  }
  ds::Agent found;
  if (Error err = t.dbl->Agents.GetStateByNamePrivToken(name, tokenID, found)) {
    // Forgetting the ID sends the next heartbeat through the full lookup in ensureAgentExists,
    // which may create the row again.
    if (err.Is(dbl::ErrNoRows)) agentID.store(0);
    log::Error("{} failed to mirror state {}, no agents row for {}: {}", LogObjLabel(), ds::NodeStateText(row.State),
               dbm::HeartbeatKey(name, tokenID), err);
    return 0;
  }
  agentID.store(found.ID);
  row.ID = found.ID;
  auto n = t.dbl->Agents.UpdateColumns(row, columns);
  if (!n.ok()) {
    log::Error("{} failed to set agent state on re-resolved row {} {}", LogObjLabel(), found.ID, n.err());
  } else if (*n == 0) {
    log::Warning("{} state mirror write matched no row for re-resolved id {}, state {} is not mirrored", LogObjLabel(),
                 found.ID, ds::NodeStateText(row.State));
  }
  return found.ID;
}

// Asks for a deployment when the SHA differs from the last one reported. With "a1" stored, a
// heartbeat with "b2" triggers once and stores "b2", so repeats of it stay quiet. An empty SHA
// leaves the stored one alone, and after a change handleStateChange has already sent the request.
void Agent::detectSHAMismatch(const ds::Heartbeat& hb, bool changed) {
  if (hb.SHA.empty()) return;
  if (!lastSHA.empty() && lastSHA != hb.SHA && !changed) {
    log::Debug("{} deployment SHA mismatch (HB: {} last: {}), triggering deployment update", LogObjLabel(), hb.SHA,
               lastSHA);
    triggerDeploymentChange(true);
  }
  lastSHA = hb.SHA;
}

void Agent::detectConfigSHAMismatch(const ds::Heartbeat& hb, const ds::Agent& row) {
  bool same = false;
  {
    std::lock_guard lock(sync.mu);
    // An empty lastConfigSHA never counts as the same, even against an empty reported one, so a
    // sync is flagged on each heartbeat until a SHA has been stored.
    same = hb.ConfigSHA == lastConfigSHA && !lastConfigSHA.empty() && tokenID == row.PrivateTokenID;
    if (!same) {
      sync.needConfigSync = true;
      sync.agent = row;
      sync.configSHA = hb.ConfigSHA;
    }
  }
  if (same) {
    log::Debug("{} SHA of configuration is the same. Will not sync configuration.", LogObjLabel());
  } else {
    log::Debug("{} Syncing configuration, got config sha: {}", LogObjLabel(), hb.ConfigSHA);
  }
}

void Agent::detectStaleQGs(const ds::Heartbeat& hb, const ds::Agent& row) {
  // Held to the end of the method, with sync.mu taken inside it further down. Code that needs both
  // locks must take them in this order, or two threads can block each other.
  std::lock_guard lock(expectedSHAMu);
  if (hb.SHA == expectedSHA) {
    if (shaMismatchSince) log::Debug("{} SHA converged (sha={})", LogObjLabel(), hb.SHA);
    shaMismatchSince.reset();
    return;
  }
  const Time now = helpers::Now();
  if (!shaMismatchSince) {
    shaMismatchSince = now;
    log::Debug("{} SHA mismatch detected (reported={} expected={}), starting grace period", LogObjLabel(), hb.SHA,
               expectedSHA);
    return;
  }
  if (now.UnixNanos() - shaMismatchSince->UnixNanos() <= kAgentSHAGraceNs) return;
  log::Info("{} SHA mismatch persisted (reported={} expected={}), cleaning stale QGs", LogObjLabel(), hb.SHA,
            expectedSHA);
  {
    std::lock_guard s(sync.mu);
    sync.needCleanStaleQGs = true;
    // The agent reports nothing while something is expected, so cleaning alone would not bring it
    // back in line.
    if (hb.SHA.empty() && !expectedSHA.empty()) sync.needResyncLostQGs = true;
    sync.agent = row;
  }
  // Restarts the grace period, so a mismatch that persists is acted on again only after more than
  // another 30 s.
  shaMismatchSince = now;
}

void Agent::requestStatus(Time now) {
  // Stored before the publish, so a failed request also waits out the full interval.
  lastStatusReq = now;
  log::Info("{} requesting status from agent", LogObjLabel());
  if (Error err = ah->tulmar->nc->Publish(subj->AgentHeartbeat(), nullptr))
    log::Warning("{} failed to request status: {}", LogObjLabel(), err);
}

// sync.mu is released before Submit; the flags stay set for the run that picks them up.
void Agent::enqueueIfNeeded() {
  {
    std::lock_guard lock(sync.mu);
    if (!sync.pending()) return;
  }
  // Merged into the pending run when the session is queued, running or
  // parked already; the flags carry the work.
  if (auto queue = ah->SyncQueue()) queue->Submit(shared_from_this());
}

// ---- Statistics. ----

void Agent::Stats(ds::QuellorStatDescr report) {
  // Stores the reported statistics first, then figures derived from the CPU, memory and network
  // parts. A failure to store the first set is logged and does not hold back the second.
  Tulmar& t = *ah->tulmar;
  if (!t.ShouldCollectStatistics()) return;
  TaskGuard guard(statsLock);
  if (!guard) {
    ah->drops.statsBusy.fetch_add(1, std::memory_order_relaxed);
    log::Debug("{} dropping stats update, busy with previous update.", name);
    return;
  }
  log::Debug("{} got quellor stats", LogObjLabel());
  std::vector<ds::QuellorStatInternal> values = report.Stats.value_or(std::vector<ds::QuellorStatInternal>{});
  const int64_t id = agentID.load();
  // Replaces whatever agent ID the report carried. Before a heartbeat has resolved the row this is
  // still the session's initial value.
  for (ds::QuellorStatInternal& v : values) v.AgentID = id;
  // Reports under token 0 are not filtered by scope. For others, the count Filter returns is added
  // to foreignDropped.
  if (tokenID != 0)
    ah->drops.foreignDropped.fetch_add(
        t.reportScopes.Filter<ds::QuellorStatInternal>(
            *t.dbl, tokenID, ownerOrgID, values,
            [](const ds::QuellorStatInternal& v) { return NamedIDs{.group = v.QTXGroupID, .domain = v.DomainID}; }),
        std::memory_order_relaxed);
  if (Error err = t.dbl->QuellorStats.Insert("agent", values, report.Descr.value_or(std::vector<ds::StatDescr>{})))
    log::Error("{} failed to update statistics in database {}", LogObjLabel(), err);

  if (!report.CPU && !report.Memory && !report.Network) return;
  // Read afresh because the counter names and values are built from the row's own name, token and
  // ID; without a row there is nothing to attach them to.
  auto row = t.dbl->Agents.GetByNamePrivateInsecure(name, tokenID);
  if (!row.ok()) {
    log::Error("{} failed to get agent for metrics: {}", LogObjLabel(), row.err());
    return;
  }
  ds::NetStats* net = report.Network ? &*report.Network : nullptr;
  const std::vector<ds::StatDescr> names =
      ds::DeriveMetricCounterNames(dbm::HeartbeatKey(row->Name, row->PrivateTokenID), "Agent", net);
  const std::vector<ds::QuellorStatInternal> figures =
      ds::DeriveMetricCounterValues("Agent", row->ID, 0, net, report.CPU ? &*report.CPU : nullptr,
                                    report.Memory ? &*report.Memory : nullptr);
  if (Error err = t.dbl->QuellorStats.Insert("agent", figures, names))
    log::Error("{} failed to insert counter values for metrics {}", LogObj(*row), err);
}

}  // namespace tulmar::tulmar
