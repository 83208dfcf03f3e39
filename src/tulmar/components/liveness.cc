// Component liveness: agents and routers whose heartbeats stopped are marked
// Down, the heartbeat entries are seeded from the tables after a start, the
// fleet is asked for heartbeats, and long-silent components are removed.
// Agents and routers run the same steps; what differs is in the two kinds
// below.

#include <string>
#include <string_view>
#include <vector>

#include "args/args.h"
#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/qg_states.h"
#include "dbl/router_states.h"
#include "dbl/routers.h"
#include "dbl/rows.h"
#include "dbm/memdb.h"
#include "ds/agents.h"
#include "ds/router.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;
using helpers::Time;

namespace {

constexpr Duration kReconcileEvery{300 * Duration::kSecond};

// What agents and routers do differently; `word` and `article` go into the
// log texts.
struct agentKind {
  using HB = dbm::AgentHB;
  using Row = ds::Agent;
  static constexpr std::string_view word = "agent";
  static constexpr std::string_view article = "an";

  static dbl::agents& repo(dbl::DBL& d) { return d.Agents; }
  static std::vector<HB> old(const dbm::MemoryDB& m, Duration age) { return m.GetOldAgentHBs(age); }
  static ds::NodeState setState(dbm::MemoryDB& m, const HB& hb, ds::NodeState s) {
    return m.SetAgentState(hb.Name, hb.PrivateTokenID, s);
  }
  static void forget(dbm::MemoryDB& m, std::string_view name, int64_t token) { m.DeleteAgent(name, token); }
  static void seed(dbm::MemoryDB& m, const Row& r, Time at) {
    m.SeedAgentHB(r.Name, r.PrivateTokenID, r.State, at);
  }
  static std::vector<dbm::Identity> keepOnly(dbm::MemoryDB& m, const std::vector<dbm::Identity>& keep) {
    return m.KeepOnlyAgents(keep);
  }
  static bool heard(const dbm::MemoryDB& m, const Row& r) {
    return m.ReadAgentHB(r.Name, r.PrivateTokenID).Last.has_value();
  }
  static void writeDown(dbm::MemoryDB& m, const Row& r, Time last) {
    m.WriteAgentHB(r.Name, r.PrivateTokenID, 0, ds::NodeState::Down, last, 0);
  }
  static helpers::Res<int64_t> updateDown(dbl::DBL& d, int64_t id, Time changed) {
    Row row;
    row.ID = id;
    row.State = ds::NodeState::Down;
    row.QuellorState = "unknown";
    row.LastStateChange = changed;
    return d.Agents.UpdateColumns(row, {"State", "QuellorState", "LastStateChange"});
  }
  static void beforeDown(const Tulmar&, const std::string&) {}
  static void afterDown(const Tulmar& t, int64_t id) {
    if (Error err = t.dbl->QGStates.UpdateAgentState(false, id, "Agent Down")) log::Error("{}", err);
  }
};

struct routerKind {
  using HB = dbm::RouterHB;
  using Row = ds::Router;
  static constexpr std::string_view word = "router";
  static constexpr std::string_view article = "a";

  static dbl::routers& repo(dbl::DBL& d) { return d.Routers; }
  static std::vector<HB> old(const dbm::MemoryDB& m, Duration age) { return m.GetOldRouterHBs(age); }
  static ds::NodeState setState(dbm::MemoryDB& m, const HB& hb, ds::NodeState s) {
    return m.SetRouterState(hb.Name, hb.PrivateTokenID, s);
  }
  static void forget(dbm::MemoryDB& m, std::string_view name, int64_t token) { m.DeleteRouter(name, token); }
  static void seed(dbm::MemoryDB& m, const Row& r, Time at) {
    m.SeedRouterHB(r.Name, r.PrivateTokenID, r.State, at);
  }
  static std::vector<dbm::Identity> keepOnly(dbm::MemoryDB& m, const std::vector<dbm::Identity>& keep) {
    return m.KeepOnlyRouters(keep);
  }
  static bool heard(const dbm::MemoryDB& m, const Row& r) {
    return m.ReadRouterHB(r.Name, r.PrivateTokenID).Last.has_value();
  }
  static void writeDown(dbm::MemoryDB& m, const Row& r, Time last) {
    m.WriteRouterHB(r.Name, r.PrivateTokenID, 0, ds::NodeState::Down, last);
  }
  static helpers::Res<int64_t> updateDown(dbl::DBL& d, int64_t id, Time changed) {
    Row row;
    row.ID = id;
    row.State = ds::NodeState::Down;
    row.LastStateChange = changed;
    return d.Routers.UpdateColumns(row, {"State", "LastStateChange"});
  }
  // A silent router's health view is stale.
  static void beforeDown(const Tulmar& t, const std::string& key) {
    if (auto session = t.routerHandler(key)) session->ClearHealth();
  }
  static void afterDown(const Tulmar& t, int64_t id) {
    if (helpers::Error e = t.dbl->RouterStates.DeleteByRouterID(id))
      log::Error("failed to remove routing states for router {} {}", id, e);
  }
};

// An entry this pass set to Down, with the state it had before.
template <class K>
struct stale {
  typename K::HB hb;
  ds::NodeState prev;
};

using staleAgent = stale<agentKind>;
using staleRouter = stale<routerKind>;

// The entries older than `age` that were not Down yet, now Down in memory.
template <class K>
std::vector<stale<K>> takeStale(dbm::MemoryDB& m, Duration age) {
  std::vector<stale<K>> out;
  for (typename K::HB& hb : K::old(m, age)) {
    const ds::NodeState prev = K::setState(m, hb, ds::NodeState::Down);
    if (prev == ds::NodeState::Down) continue;
    out.push_back({std::move(hb), prev});
  }
  return out;
}

template <class K>
void markDown(const Tulmar& t, const stale<K>& s, Time changed) {
  const std::string key = dbm::HeartbeatKey(s.hb.Name, s.hb.PrivateTokenID);
  typename K::Row row;
  if (Error err = K::repo(*t.dbl).GetStateByNamePrivToken(s.hb.Name, s.hb.PrivateTokenID, row)) {
    if (helpers::Is(err, dbl::ErrNoRows)) {
      log::Info("no {}s row for {} any more, dropping its heartbeat record", K::word, key);
      K::forget(*t.memdb, s.hb.Name, s.hb.PrivateTokenID);
      return;
    }
    log::Error("failed to resolve {} {} to mark it down: {}", K::word, key, err);
    K::setState(*t.memdb, s.hb, s.prev);
    return;
  }
  K::beforeDown(t, key);
  log::Warning("{} {} did not register heartbeats: {} ({})", K::article, K::word, s.hb.Name,
               row.ID);
  log::Info("setting {} {} to {}", K::word, s.hb.Name, "Down");
  auto n = K::updateDown(*t.dbl, row.ID, changed);
  if (!n.ok()) {
    // The row still shows the old state: let the next pass try again rather
    // than leave memory and table apart until the component reports.
    log::ErrorSync("{}", n.err());
    K::setState(*t.memdb, s.hb, s.prev);
    return;
  }
  // A heartbeat processed since the entry went Down found it Down, wrote
  // the row back and left the entry as it reported; this write came after
  // and would stand while the entry's state hides it from every later
  // heartbeat. Down again, so the next heartbeat writes the row.
  K::setState(*t.memdb, s.hb, ds::NodeState::Down);
  if (*n == 0) {
    log::Error("down state of {} {} is not mirrored, row {} disappeared mid-update", K::word, key,
               row.ID);
  } else {
    t.memdb->AddEvent(K::word, dbm::EventDown);
  }
  K::afterDown(t, row.ID);
}

template <class K>
void reconcile(const Tulmar& t, Time now) {
  auto rows = K::repo(*t.dbl).GetAllStates();
  if (!rows.ok()) {
    log::Error("reconcileHBStates: failed to get {} states: {}", K::word, rows.err());
    return;
  }
  std::vector<dbm::Identity> keep;
  keep.reserve(rows->size());
  for (const typename K::Row& r : *rows) {
    keep.push_back({r.Name, r.PrivateTokenID});
    if (r.State != ds::NodeState::Down) K::seed(*t.memdb, r, now);
  }
  for (const dbm::Identity& gone : K::keepOnly(*t.memdb, keep))
    log::Info("dropping unreachable {} heartbeat record {}", K::word,
              dbm::HeartbeatKey(gone.Name, gone.PrivateTokenID));
}

template <class K>
void autoremove(const Tulmar& t, Duration after, Duration hbTimeout) {
  for (const typename K::HB& hb : K::old(*t.memdb, after)) {
    const std::string key = dbm::HeartbeatKey(hb.Name, hb.PrivateTokenID);
    typename K::Row row;
    if (Error err = K::repo(*t.dbl).GetStateByNamePrivToken(hb.Name, hb.PrivateTokenID, row)) {
      if (helpers::Is(err, dbl::ErrNoRows))
        K::forget(*t.memdb, hb.Name, hb.PrivateTokenID);
      else
        log::Error("failed to resolve {} {} for autoremoval: {}", K::word, key, err);
      continue;
    }
    row.Name = hb.Name;
    row.PrivateTokenID = hb.PrivateTokenID;
    if (Error err = K::repo(*t.dbl).Delete(row)) {
      log::Error("failed to delete {} {} with ID {}: {}", K::word, key, row.ID, err);
      continue;
    }
    // The repository forgets the process-wide entry; the store may be another.
    K::forget(*t.memdb, hb.Name, hb.PrivateTokenID);
  }

  auto down = K::repo(*t.dbl).GetAllDown();
  if (!down.ok()) {
    log::Error("failed to get all {}s with state down: {}", K::word, down.err());
    return;
  }
  const Time last = helpers::Now().Add(-hbTimeout.ns);
  for (const typename K::Row& r : *down) {
    if (K::heard(*t.memdb, r)) continue;
    K::writeDown(*t.memdb, r, last);
    log::Debug(
        "{} {}({}) is marked as down but no last heartbeat is known, setting one for autoremoval "
        "later",
        K::word, r.Name, r.ID);
  }
}

// False during the first `hbTimeout` after the start, and when the start is
// not known.
bool pastStartWindow(const Tulmar& t, Duration hbTimeout) {
  if (t.uptime == nullptr) return false;
  const Time started = t.uptime->GetUptimeAndStarted().second;
  return helpers::Now().Sub(started) >= hbTimeout.ns;
}

}  // namespace

void Tulmar::HandleStates() {
  TaskGuard guard(tasks.GuardWord("HandleStates"));
  if (!guard) return;
  const Duration hbTimeout = args::GetTulmarMaxReportTimeout();
  if (hbTimeout.ns >= 0) dbm::SetHBTimeout(hbTimeout);
  if (!pastStartWindow(*this, hbTimeout)) return;
  // Silence is no sign of a dead component while the bus is away.
  if (nc == nullptr || !nc->IsConnected() || dbl == nullptr) return;

  uint32_t unseeded = 0;
  if (statesSeeded.compare_exchange_strong(unseeded, 1) ||
      helpers::Now().Sub(lastHBReconcile) > kReconcileEvery.ns)
    reconcileHBStates();

  const std::vector<staleAgent> agents = takeStale<agentKind>(*memdb, hbTimeout);
  const Time changed = helpers::Now();
  for (const staleAgent& s : agents) markDown<agentKind>(*this, s, changed);
  for (const staleRouter& s : takeStale<routerKind>(*memdb, hbTimeout))
    markDown<routerKind>(*this, s, changed);
}

void Tulmar::reconcileHBStates() {
  lastHBReconcile = helpers::Now();
  if (dbl == nullptr) return;
  reconcile<agentKind>(*this, lastHBReconcile);
  reconcile<routerKind>(*this, lastHBReconcile);
}

std::shared_ptr<Router> Tulmar::routerHandler(const std::string& key) const {
  return rh == nullptr ? nullptr : rh->Get(key);
}

void Tulmar::TriggerHeartbeats() {
  if (dbl == nullptr || nc == nullptr) return;
  auto all = dbl->Agents.GetAll();
  if (!all.ok()) {
    log::Error("failed to fetch agents from db {}", all.err());
    return;
  }
  for (const ds::Agent& a : *all) {
    auto gen = qnats::New("agent", dbm::HeartbeatKey(a.Name, a.PrivateTokenID));
    if (!gen.ok()) {
      log::Error("failed to get agent subject for agent {} {}", a.Name, gen.err());
      continue;
    }
    // No reply is awaited: agents answer with ordinary heartbeats.
    if (Error err = nc->Publish((*gen)->AgentHeartbeat(), nullptr))
      log::Error("request heartbeat failed for agent: {} {}", a.Name, err);
  }
}

void Tulmar::RemoveOldComponents() {
  const Duration hbTimeout = args::GetTulmarMaxReportTimeout();
  if (!pastStartWindow(*this, hbTimeout)) return;
  const Duration after = args::GetTulmarRemoveComponentsAfter();
  const Time cutoff = helpers::Now().Add(-after.ns);
  for (const auto& [type, list] : memdb->GetComponents()) {
    std::vector<std::string> gone;
    for (const dbm::Component& c : list)
      if (c.Last < cutoff) gone.push_back(c.ComponentID);
    if (!gone.empty()) memdb->DeleteComponent(type, gone);
  }
  if (dbl == nullptr) return;
  if (args::GetTulmarAutoremoveAgents()) autoremove<agentKind>(*this, after, hbTimeout);
  if (args::GetTulmarAutoremoveRouters()) autoremove<routerKind>(*this, after, hbTimeout);
}

}  // namespace tulmar::tulmar
