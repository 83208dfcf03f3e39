/*
 * Carries one router's session from its set-up to its removal. Messages enter through an offer
 * step that renews the idle deadline and hands them to a mailbox, with Heartbeat and Stats as the
 * steps that process them. A heartbeat step finds or creates the router's row, mirrors a changed
 * state into it, compares the reported routing fingerprint with the expected one and may ask the
 * host for a push. Setup has to succeed before Run and the offers, because it creates the subjects
 * and mailboxes they rely on.
 */
#include "tulmar/routers/router.h"

#include <fmt/format.h>

#include <utility>

#include "dbl/dbl.h"
#include "dbl/routers.h"
#include "dbl/rows.h"
#include "dbl/transaction.h"
#include "dbm/memdb.h"
#include "ds/enums.h"
#include "log/log.h"
#include "tulmar/sessions/heartbeat_fold.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/server.h"
#include "tulmar/sessions/session_timer.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;
using helpers::Res;

std::string RouterLockText(std::string_view reported, std::string_view server) {
  return fmt::format("Router version {} is not compatible with {}", reported, server);
}

Router::Router(RouterSessionHost* host, Identity id)
    : rh(host),
      ownerOrgID(id.ownerOrgID),
      name(std::move(id.name)),
      natsName(std::move(id.natsName)),
      tokenID(id.tokenID),
      privKey(std::move(id.privKey)),
      pubKey(std::move(id.key)) {}

std::string Router::LogObjLabel() const { return componentLabel("Router", name, "PT", tokenID); }

// Token first, then name: token 7 and name "edge" give "7-edge". idleStep passes this string to
// QuitRouter, so it has to equal the key the session is registered under.
std::string Router::key() const { return fmt::format("{}-{}", tokenID, name); }

Error Router::Setup() {
  auto gen = qnats::New("router", natsName);
  if (!gen.ok()) {
    log::Error("{} could not fetch subject for router: {}", LogObjLabel(), gen.err());
    return gen.err();
  }
  subj = *gen;
  hb = NewHeartbeatBox();
  stats = std::make_shared<Mailbox<ds::RouterStatDescr>>(kStatsBacklog);
  return {};
}

// ---- The loop. ----

void Router::Run() {
  if (rh == nullptr || hb == nullptr || running_.exchange(true)) return;
  renewIdle();
  // The timer's step holds a weak pointer, so it does not keep the session alive. It returns false
  // once the session is gone, just as idleStep does after Stop.
  std::weak_ptr<Router> self = weak_from_this();
  rh->Timer().Add([self] {
    std::shared_ptr<Router> r = self.lock();
    return r != nullptr && r->idleStep();
  });
}

void Router::Stop() {
  if (quit.exchange(true)) return;
  if (running_.load()) log::Debug("{} router handler(run) stopped", LogObjLabel());
  idleAt.store(0);
}

void Router::renewIdle() { idleAt.store(helpers::Now().UnixNanos() + kIdleNs); }

bool Router::idleStep() {
  if (quit.load()) return false;
  int64_t at = idleAt.load();
  if (at == 0 || helpers::Now().UnixNanos() < at) return true;
  // Fires once; the next message arms it again.
  if (!idleAt.compare_exchange_strong(at, 0)) return true;
  log::Debug("{} Auto-removing router, no messages for {} ", LogObjLabel(), Duration{kIdleNs});
  rh->QuitRouter(key());
  return true;
}

// The arrival counts at once, before any queue: a router that keeps
// sending is never idle nor silent because its messages wait here.
template <class T>
bool Router::offer(const std::shared_ptr<Mailbox<T>>& box, T item, std::atomic<uint64_t>& displaced,
                   void (Router::*run)(T), const std::function<bool(const T&)>& quick) {
  if (box == nullptr || quit.load()) return false;
  renewIdle();
  if (dbm::MemoryDB* m = rh->Server().memdb) m->TouchRouterHB(name, tokenID, helpers::Now());
  DeliverTo(shared_from_this(), run, box, std::move(item), displaced, [host = rh](std::function<void()> task) {
    if (host->Post(std::move(task))) return true;
    host->intake.stepDeferred.fetch_add(1, std::memory_order_relaxed);
    return false;
  }, quick);
  return true;
}

bool Router::OfferHB(ds::Heartbeat h) {
  return offer<ds::Heartbeat>(hb, std::move(h), rh->intake.hbMerged, &Router::Heartbeat,
                              [this](const ds::Heartbeat& m) { return quickHB(m); });
}

// True for a heartbeat that brings nothing new: version, state and routing fingerprint are what is
// already held. Without a row id the answer is false, since ensureRouterExists then has to go to
// the database.
bool Router::quickHB(const ds::Heartbeat& h) const {
  // The version is the step's own: no step runs while the caller owns the drain.
  if (routerID.load() <= 0 || h.Version != lastVersion) return false;
  const dbm::MemoryDB* m = rh->Server().memdb;
  if (m == nullptr || m->RouterState(name, tokenID) != h.State) return false;
  // Another fingerprint than the pushed one, or none before the row was
  // checked for one, reads the router's row.
  return h.SHA == ExpectedRoutingSHA() && (!h.SHA.empty() || emptySHAChecked);
}

bool Router::OfferStats(ds::RouterStatDescr s) {
  return offer(stats, std::move(s), rh->intake.statsDropped, &Router::Stats);
}

// ---- Heartbeats. ----

void Router::Heartbeat(ds::Heartbeat h) {
  TaskGuard guard(hbLock);
  if (!guard) {
    ds::Router named;
    named.Name = name;
    log::Debug("{} skipping HB, processing previous HB.", LogObj(named));
    return;
  }
  Tulmar& t = rh->Server();
  log::Debug("{} got HB State: {} Version: {}", LogObjLabel(), ds::NodeStateText(h.State), h.Version);
  // ValidUID stands before the empty test so that a router without a UID is sent one too. That
  // heartbeat then goes on, while one with a wrong UID ends here. A locked router's UID is not
  // checked at all.
  if (h.State != ds::NodeState::Locked && !ValidUID(h.UID) && !h.UID.empty()) return;

  Res<ensured> found = ensureRouterExists(h);
  if (!found.ok()) {
    log::Error("{} {}", LogObjLabel(), found.err());
    return;
  }
  ds::Router rec = std::move(found->rec);

  h.Time = helpers::Now();
  const ds::NodeState previous = t.memdb->WriteRouterHB(name, tokenID, h.UptimeSeconds, h.State, *h.Time);
  // WriteRouterHB has just stored the new state, so the old one has to come from its return value.
  // A created row counts as changed although its state and version were taken from this very
  // heartbeat.
  const bool changed = found->created || previous != h.State || rec.RouterVersion != h.Version;
  if (changed) handleStateChange(h, rec);
  detectSHAMismatch(h, changed);
  if (!changed) detectConfigSHAMismatch(h, rec);
  enqueueIfNeeded();
  handleStatusFields(h);

  // With "a" as the last fingerprint, a partial heartbeat carrying "b" asks for the full health.
  // Storing "b" below keeps the next heartbeat with "b" from asking again.
  if (!h.HealthSHA.empty() && h.HealthSHA != lastHealthSHA && !h.HealthFull) {
    log::Debug("{} HealthSHA mismatch (have: {}, got: {}), requesting full health sync", LogObjLabel(), lastHealthSHA,
               h.HealthSHA);
    if (Error err = t.nc->Publish(subj->RouterStatus(), nullptr))
      log::Error("{} failed to request full health sync: {}", LogObjLabel(), err);
  }
  lastHealthSHA = h.HealthSHA;
}

bool Router::ValidUID(const std::string& uid) {
  Tulmar& t = rh->Server();
  if (uid == t.UID) return true;
  if (!uid.empty()) {
    log::Warning("{} have wrong UID {} compared to tulmar {}", LogObjLabel(), uid, t.UID);
  } else {
    log::Debug("{} have no UID yet, sending {}", LogObjLabel(), t.UID);
  }
  if (Error err = t.nc->Publish(subj->RouterSetUID(), t.UID)) log::Error("{} send UID failed: {}", LogObjLabel(), err);
  return false;
}

Res<Router::ensured> Router::ensureRouterExists(const ds::Heartbeat& h) {
  Tulmar& t = rh->Server();
  ensured out;
  out.rec.Name = name;
  out.rec.PrivateTokenID = tokenID;
  if (const int64_t id = routerID.load(); id > 0) {
    out.rec.ID = id;
    out.rec.RouterVersion = lastVersion;
    out.rec.State = t.memdb->RouterState(name, tokenID);
    return out;
  }

  ds::Router row;
  const Error readErr = t.dbl->Routers.GetStateByNamePrivToken(name, tokenID, row);
  if (readErr && !readErr.Is(dbl::ErrNoRows)) return Errorf("failed to fetch router: {}", readErr);
  if (!readErr) {
    out.rec.ID = row.ID;
    out.rec.RouterVersion = row.RouterVersion;
    out.rec.State = row.State;
  } else {
    auto moved = t.dbl->Routers.HasNameOldPrivToken(name, tokenID);
    if (!moved.ok()) return Errorf("failed to fetch old tokens: {}", moved.err());
    // When HasNameOldPrivToken answers yes, no row is created: the id stays 0 and is stored as 0
    // below, so the next heartbeat runs these reads again.
    if (!*moved) {
      ds::Router fresh;
      fresh.Name = name;
      fresh.PrivateTokenID = tokenID;
      fresh.RouterVersion = h.Version;
      fresh.State = h.State;
      const dbl::Outcome o = t.dbl->Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
        auto made = tx.Routers.CreateIfNotExists(fresh);
        if (!made.ok()) return {500, nullptr, made.err()};
        out.rec = std::move(*made);
        return {};
      });
      if (o.err) return Errorf("failed to create router: {}", o.err);
      out.created = true;
    }
  }

  routerID.store(out.rec.ID);
  lastVersion = out.rec.RouterVersion;
  // The seed is the row's state and not the reported one, so a change that came while no session
  // was live still shows when Heartbeat compares the states.
  t.memdb->SeedRouterHB(name, tokenID, out.rec.State, helpers::Now());
  return out;
}

// Clears the configuration fingerprint in the row and in the session, so an earlier value is not
// taken as still valid. The record goes into rsync only after mirrorState, so that it carries the
// id the row was finally found under.
void Router::handleStateChange(const ds::Heartbeat& h, ds::Router& rec) {
  Tulmar& t = rh->Server();
  if (h.State == ds::NodeState::Failing) t.memdb->AddEvent("router", dbm::EventFailing);
  lastVersion = h.Version;
  rec.State = h.State;
  rec.RouterVersion = h.Version;
  rec.LastStateChange = h.Time;
  rec.ConfigSHA.clear();
  rec.ID = mirrorState({"State", "RouterVersion", "ConfigSHA", "LastStateChange"}, rec);

  std::lock_guard lock(rsync.mu);
  lastConfigSHA.clear();
  if (h.State == ds::NodeState::Running) rsync.needConfigSync = true;
  rsync.router = rec;
  rsync.configSHA = h.ConfigSHA;
}

// Writes by id first and falls back to name and token when no row matches. If the session holds id
// 9 but the row is now 12, the first update matches 0 rows, the lookup gives 12 and the write is
// repeated there. The result is 0 only when the lookup fails; a failed write is logged and still
// returns the id.
int64_t Router::mirrorState(const std::vector<std::string>& columns, ds::Router& rec) {
  Tulmar& t = rh->Server();
  if (rec.ID > 0) {
    auto n = t.dbl->Routers.UpdateColumns(rec, columns);
    if (!n.ok()) {
      log::Error("{} failed to set router state: {}", LogObjLabel(), n.err());
      return rec.ID;
    }
    if (*n > 0) return rec.ID;
    log::Warning("{} state mirror write matched no row for id {}, re-resolving", LogObjLabel(), rec.ID);
  }
  ds::Router found;
  if (Error err = t.dbl->Routers.GetStateByNamePrivToken(name, tokenID, found)) {
    // Forgetting the id sends the next heartbeat through the read and create path of
    // ensureRouterExists. Other read errors keep it, since the row may still exist.
    if (err.Is(dbl::ErrNoRows)) routerID.store(0);
    log::Error("{} failed to mirror state {}, no routers row for {}: {}", LogObjLabel(), ds::NodeStateText(rec.State),
               key(), err);
    return 0;
  }
  routerID.store(found.ID);
  rec.ID = found.ID;
  auto n = t.dbl->Routers.UpdateColumns(rec, columns);
  if (!n.ok()) {
    log::Error("{} failed to set router state on re-resolved row {}: {}", LogObjLabel(), found.ID, n.err());
  } else if (*n == 0) {
    log::Error("{} state mirror write matched no row for re-resolved id {}, state {} is not mirrored", LogObjLabel(),
               found.ID, ds::NodeStateText(rec.State));
  }
  return found.ID;
}

void Router::setExpectedRoutingSHA(std::string sha) {
  std::unique_lock lock(expectedRoutingMu);
  expectedRoutingSHA = std::move(sha);
}

std::string Router::ExpectedRoutingSHA() const {
  std::shared_lock lock(expectedRoutingMu);
  return expectedRoutingSHA;
}

Res<ds::Router> Router::FetchRouter() const { return rh->Server().dbl->Routers.GetByNamePrivate(name, tokenID); }

// Nothing is compared on a heartbeat that changed state or version. Otherwise, expected "" with
// reported "a" asks for a pass over all routers, expected "a" with reported "b" pushes to this
// router alone, and two empty values leave the decision to the fingerprint in the row.
void Router::detectSHAMismatch(const ds::Heartbeat& h, bool changed) {
  if (changed) {
    emptySHAChecked = false;
    return;
  }
  const std::string expected = ExpectedRoutingSHA();
  if (expected.empty() && !h.SHA.empty()) {
    log::Debug("{} no expected routing SHA yet (reported={}), triggering DeployAll", LogObjLabel(), h.SHA);
    rh->deployAll(0);
  } else if (!expected.empty() && expected != h.SHA) {
    log::Debug("{} routing SHA mismatch (reported={} expected={}), forcing full DeployOne", LogObjLabel(), h.SHA,
               expected);
    auto rec = FetchRouter();
    if (!rec.ok()) {
      log::Error("{} failed to fetch router for re-deploy: {}", LogObjLabel(), rec.err());
    } else if (rec->State == ds::NodeState::Running) {
      rh->DeployOne(*rec);
    }
  } else if (expected.empty() && h.SHA.empty() && !emptySHAChecked) {
    auto rec = FetchRouter();
    if (!rec.ok()) {
      log::Error("{} failed to fetch router for empty-SHA check: {}", LogObjLabel(), rec.err());
    } else if (rec->SHA.empty()) {
      // Row, session and router agree on empty routing, so later heartbeats skip this read until a
      // change or a non-empty report resets the flag.
      emptySHAChecked = true;
    } else if (rec->State == ds::NodeState::Running) {
      log::Info("{} reports empty routing but DB SHA is {}, forcing full DeployOne", LogObjLabel(), rec->SHA);
      rh->DeployOne(*rec);
    }
  }
  if (!h.SHA.empty()) emptySHAChecked = false;
}

}  // namespace tulmar::tulmar
