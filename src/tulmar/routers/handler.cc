/*
 * Keeps one live session per router key and brings each heartbeat and statistics message to it. A
 * message for a known session is checked on the calling thread; any other goes to the intake pool,
 * where getRouter checks it, lets one thread make the session and parks or wakes the others.
 * Sessions and those being made are guarded by routerMutex, version verdicts by versionMutex,
 * which is taken first where both are held. Setup stops what ran before and starts the queue,
 * pools and timers anew. The rest collects the sessions' health and decides which routers a group
 * may use.
 */
#include "tulmar/routers/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbl/routers.h"
#include "helpers/excerpt.h"
#include "log/catch_all.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tokens/tokens.h"
#include "tokens/verify.h"
#include "tulmar/calls/loader.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {
constexpr auto kRouterTimerTick = std::chrono::seconds(1);
}  // namespace

// The generation functions are filled in already here, so they can be called before Setup has run.
RouterHandler::RouterHandler(Tulmar* t) : tulmar(t) { defaultGenerationFunctions(); }

// Timers and tasks hold this object by pointer or reference, so they are ended before its members
// go.
RouterHandler::~RouterHandler() { stop(); }

// Fills only functions that are still empty, so one that was set beforehand survives both the
// constructor and Setup. The lambdas check the handle when called, as it may not be there yet.
void RouterHandler::defaultGenerationFunctions() {
  Tulmar* t = tulmar;
  if (!getRoutingGeneration) {
    getRoutingGeneration = [t]() -> Res<int64_t> {
      if (t == nullptr || t->dbl == nullptr) return Error::New("no database handle");
      return t->dbl->GetRoutingGeneration();
    };
  }
  if (!bumpRoutingGeneration) {
    bumpRoutingGeneration = [t]() -> Res<int64_t> {
      if (t == nullptr || t->dbl == nullptr) return Error::New("no database handle");
      return t->dbl->BumpRoutingGeneration();
    };
  }
}

// Called by Setup before anything has started, so the queue and pools may still be null; the two
// timers are used unchecked and must exist from construction. Both pools are told to stop before
// either is joined, because an intake task can still post to the work pool.
void RouterHandler::stop() {
  debounce_->Stop();
  if (syncQueue) syncQueue->Stop();
  if (intake_) intake_->Stop();
  if (pool_) pool_->Stop();
  timer_->Stop();
  if (intake_) intake_->Join();
  if (pool_) pool_->Join();
}

// May be called again on a running handler: the old workers end first, then the tables are
// emptied, then the generations are read, and only then do new workers start.
void RouterHandler::Setup() {
  stop();
  std::map<std::string, std::shared_ptr<Router>> old;
  {
    std::unique_lock vlock(versionMutex);
    std::unique_lock rlock(routerMutex);
    // The sessions are swapped out so that they can be stopped below without holding either lock.
    old.swap(routers);
    making.clear();
    versions.clear();
  }
  for (const auto& [key, r] : old) r->Stop();
  {
    std::lock_guard lock(prevRouterMu);
    prevRouterRS.clear();
  }
  // The timeout is read anew at each call of the lambda and turned from nanoseconds into
  // milliseconds: 5,000,000,000 ns gives 5000 ms.
  syncQueue = std::make_shared<SyncScheduler<Router>>([](Router& r) { return r.syncRouter(); },
                                                     [] { return std::chrono::milliseconds(args::GetNatsTimeout().ns / 1'000'000); });

  defaultGenerationFunctions();
  // Reset first, so that a failed read leaves both at 0 and not at the value of an earlier run.
  // Startup goes on in that case.
  routingGeneration.store(0);
  pendingRoutingGeneration.store(0);
  if (Res<int64_t> gen = getRoutingGeneration(); !gen.ok()) {
    log::Error("failed to initialize routing generation: {}", gen.err());
  } else {
    routingGeneration.store(*gen);
    pendingRoutingGeneration.store(*gen);
  }

  syncQueue->Start(SyncWorkersForPool(tulmar, 1, kSyncWorkers),
                   "router synchronisation failed");
  // Between 2 and 8 threads for each of the two pools: 4 cores give 4 and 32 give 8. A reported 0,
  // which the standard allows when the number is unknown, gives 2.
  const unsigned cores = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  pool_ = std::make_shared<WorkPool>(kWorkQueueSize);
  pool_->Start(cores, "router work task failed");
  // A pool of its own, so messages waiting for a session do not take up the threads of the work
  // pool.
  intake_ = std::make_shared<WorkPool>(kWorkQueueSize);
  intake_->Start(cores, "router intake task failed");
  timer_ = std::make_shared<SessionTimer>();
  timer_->Start(kRouterTimerTick, "router timer failed");
  debounce_ = std::make_shared<SessionTimer>();
  debounce_->Add([this] {
    runRoutingDebounce();
    return true;
  });
  // The callback is registered either way, but without this flag the timer does not start and the
  // debounce has to be run by other means.
  if (startRoutingDebounce) debounce_->Start(kRoutingDebounceTick, "routing debounce failed");
}

// The pointer is copied under the lock, so the session stays alive for the caller even if it is
// removed from the table right after.
std::shared_ptr<Router> RouterHandler::Get(const std::string& key) const {
  std::shared_lock lock(routerMutex);
  auto it = routers.find(key);
  return it == routers.end() ? nullptr : it->second;
}

// Replaces the entry a key already has, without stopping the session that was there.
void RouterHandler::Put(const std::string& key, std::shared_ptr<Router> router) {
  std::unique_lock lock(routerMutex);
  routers[key] = std::move(router);
}

// An unknown key is ignored. Stop runs with routerMutex held, so it must not call back into
// anything here that takes that lock.
void RouterHandler::QuitRouter(const std::string& key) {
  std::unique_lock lock(routerMutex);
  auto it = routers.find(key);
  if (it == routers.end()) return;
  log::Debug("{} Stopping handler for router", LogObj(*it->second));
  it->second->Stop();
  routers.erase(it);
}


bool RouterHandler::Post(std::function<void()> task) { return postOn(pool_, std::move(task)); }

bool RouterHandler::PostIntake(std::function<void()> task) { return postOn(intake_, std::move(task)); }

// Without a pool, as before Setup, the task runs on the calling thread and counts as taken. False
// comes only from the pool refusing it. The pool is taken by value, so it lives through the call.
bool RouterHandler::postOn(std::shared_ptr<WorkPool> pool, std::function<void()> task) {
  if (pool) return pool->Post(std::move(task));
  log::CatchAll([&] { task(); }, [] { return std::string("router work task failed"); });
  return true;
}


// ---- Intake. ----

namespace {

// One router message: a live session's is checked here and handed on with
// `handOff`; any other is posted to the intake pool, whose task looks up or
// makes the session first. `kind` names it in the warnings. A message
// whose session is still being made is posted again once it is.
template <class M, class HandOff>
void routerIntake(RouterHandler& rh, const std::string& subject, ds::Ptr<M> payload, std::string_view kind,
                  HandOff handOff) {
  // A hand-off to another thread costs about as much as the check itself.
  if (HandToSession(rh.KnownRouter(subject, payload.get()), "router", kind,
                    [&](Router& r) { handOff(r, std::move(*payload)); }))
    return;
  // Shared, because std::function copies its target and a resumed run must find the same message.
  // The attempt above left the payload whole: its hand-off did not run, and KnownRouter put the
  // signature back.
  auto msg = std::make_shared<ds::Ptr<M>>(std::move(payload));
  PostResumable(
      [&rh, kind](std::function<void()> task) {
        if (rh.PostIntake(std::move(task))) return true;
        // A message that finds the intake pool full is counted and dropped; it is not tried again.
        rh.intake.handOff.fetch_add(1, std::memory_order_relaxed);
        log::Warning("router work pool is full, {} dropped", kind);
        return false;
      },
      [&rh, subject, msg, kind, handOff](std::function<void()> resume) {
        // If another thread is making the session, GetRouter keeps `resume` and returns no
        // session. The message stays in `msg` until the next run and is moved out only when there
        // is a session to take it.
        HandToSession(rh.GetRouter(subject, msg->get(), std::move(resume)), "router", kind,
                      [&](Router& r) { handOff(r, std::move(**msg)); });
      });
}

}  // namespace

void RouterHandler::HeartbeatUpdate(const std::string& subject, const std::string& /*reply*/,
                                    ds::Ptr<ds::Heartbeat> hb) {
  routerIntake(*this, subject, std::move(hb), "hb", [](Router& r, ds::Heartbeat m) { r.OfferHB(std::move(m)); });
}

void RouterHandler::StatsUpdate(const std::string& subject, const std::string& /*reply*/,
                                ds::Ptr<ds::RouterStatDescr> stats) {
  routerIntake(*this, subject, std::move(stats), "StatsUpdate",
               [](Router& r, ds::RouterStatDescr m) { r.OfferStats(std::move(m)); });
}

// ---- Lookup. ----

Res<std::shared_ptr<Router>> RouterHandler::GetRouter(const std::string& subject, ds::Heartbeat* hb,
                                                     std::function<void()> resume) {
  // Exactly one of the two pointers is set, and getRouter tells the kind of message by which one
  // it is.
  return getRouter(subject, routerMessage{hb, nullptr}, std::move(resume));
}

Res<std::shared_ptr<Router>> RouterHandler::GetRouter(const std::string& subject, ds::RouterStatDescr* stats,
                                                     std::function<void()> resume) {
  return getRouter(subject, routerMessage{nullptr, stats}, std::move(resume));
}

// Looks only for an existing session. With none, the result is a null pointer without an error and
// the message has its signature back, so it can be given to GetRouter unchanged.
Res<std::shared_ptr<Router>> RouterHandler::KnownRouter(const std::string& subject, ds::Heartbeat* hb) {
  return getRouter(subject, routerMessage{hb, nullptr}, {}, true);
}

Res<std::shared_ptr<Router>> RouterHandler::KnownRouter(const std::string& subject, ds::RouterStatDescr* stats) {
  return getRouter(subject, routerMessage{nullptr, stats}, {}, true);
}

// Has three results: the session when the message passed its checks, an error when it was refused,
// and a null pointer when there is no session yet, either because only known ones were asked for
// or because the message was parked.
Res<std::shared_ptr<Router>> RouterHandler::getRouter(const std::string& subject, routerMessage msg,
                                                     std::function<void()> resume, bool knownOnly) {
  auto key = qnats::Router(subject);
  if (!key.ok()) {
    log::Error("failed to get router name from NATS subject {}", helpers::Excerpt(subject));
    return Errorf("failed to get router from NATS subject({}), {}", helpers::Excerpt(subject), key.err());
  }

  // A heartbeat's version, remembered for the router's statistics; an
  // incompatible one sends the router lock. On a private token only once
  // the message verified: a forged one must not lock a live router. The
  // system token's messages carry nothing to check and are taken at their
  // word first, as they always were.
  auto versionRefused = [&]() -> Error {
    // Statistics carry no version, so for them this reports no error; they are judged by the
    // verdict of an earlier heartbeat instead.
    if (msg.hb == nullptr) return {};
    const bool valid = tulmar->ValidVersion(msg.hb->Version);
    {
      // The lock covers the table entry only and is released before anything is published.
      std::lock_guard vlock(versionMutex);
      versions[*key] = valid;
    }
    if (valid) return {};
    // For a system key this runs before the signature is taken out further down, so it is cleared
    // here as well.
    msg.hb->Signature.clear();
    // A router that already reports itself Locked is refused but not sent another lock request.
    if (msg.hb->State != ds::NodeState::Locked) {
      auto gen = qnats::New("router", *key);
      if (!gen.ok()) return gen.err();
      if (Error err = tulmar->nc->Publish((*gen)->RouterLock(),
                                          RouterLockText(helpers::Excerpt(msg.hb->Version), tulmar->Version())))
        log::Error("failed to send lock request to router");
    }
    return Errorf("router {} has incompatible version {}", helpers::Excerpt(*key), helpers::Excerpt(msg.hb->Version));
  };
  // The dash belongs to the test: "0-edge" is a system key, "10-edge" is not.
  const bool systemKey = key->starts_with("0-");
  std::string* signed_ = nullptr;
  if (msg.hb != nullptr) {
    signed_ = &msg.hb->Signature;
    if (systemKey)
      if (Error err = versionRefused()) return err;
  } else if (msg.stats != nullptr) {
    signed_ = &msg.stats->Signature;
    std::lock_guard vlock(versionMutex);
    // Only a remembered bad verdict refuses statistics. A router with no heartbeat so far has no
    // entry and passes.
    if (auto v = versions.find(*key); v != versions.end() && !v->second) {
      signed_->clear();
      return Errorf("router version not valid for {}, not upgraded?", *key);
    }
  } else {
    return Error::New("Unknown message type");
  }
  // The signature is taken out and the field left empty, since the message is verified in that
  // form. Each path that hands the message back for another run must restore it.
  const std::string signature = std::exchange(*signed_, std::string());

  auto decoded = tokens::decodeToken(signature);
  if (!decoded.ok()) return Errorf("failed to decode message signature, {}", decoded.err());
  // The key is formed from the token the router signs with; a signature of
  // any other token would let its holder speak for this router.
  if (!key->starts_with(fmt::format("{}-", decoded->ID)))
    return Errorf("token {} of the signature does not match the router key {}", decoded->ID, *key);
  // From here on the key is known to start with this ID and a dash: token 12 fits "12-edge", token
  // 1 does not. Token 0 is the case without a signature check.
  const auto tokenID = static_cast<int64_t>(decoded->ID);

  std::shared_ptr<Router> r;
  // Each round finds the session, waits for another thread to make it, or makes it. Another round
  // follows only when the making this message waited for has failed.
  while (r == nullptr) {
    std::shared_ptr<SessionSlot<Router>> slot;
    bool maker = false;
    {
      std::unique_lock rlock(routerMutex);
      if (auto it = routers.find(*key); it != routers.end()) {
        r = it->second;
        break;
      }
      if (knownOnly) {
        *signed_ = signature;
        return std::shared_ptr<Router>();
      }
      // Whoever inserts the entry becomes the maker. This happens under the same exclusive lock as
      // the lookup above, so two threads cannot both start on one key.
      auto [it, inserted] = making.try_emplace(*key);
      if (inserted) it->second = std::make_shared<SessionSlot<Router>>();
      slot = it->second;
      maker = inserted;
    }
    if (!maker) {
      // An empty optional means `resume` was kept for later; a null pointer inside it means the
      // making ended without a session.
      std::optional<std::shared_ptr<Router>> got = slot->Await(resume, intake.parkedDropped);
      if (!got) {
        // Parked: the message goes again, signed as it came, once the session is made.
        *signed_ = signature;
        return std::shared_ptr<Router>();
      }
      // A failed making leaves nothing behind: this message tries anew.
      r = std::move(*got);
      continue;
    }
    // A first message that does not verify, or of an incompatible
    // version, makes no session.
    Error refused = verifyFirst(tokenID, decoded->Payload, msg);
    // A system key had its version checked before the signature, so only private tokens are
    // checked here, once the message has verified.
    if (!refused && !systemKey) refused = versionRefused();
    Res<std::shared_ptr<Router>> made = refused ? Res<std::shared_ptr<Router>>(refused) : newRouter(*key, tokenID);
    {
      std::unique_lock rlock(routerMutex);
      // Setup may have cleared the table meanwhile and another making may have begun under the
      // same key, so the entry is erased only if it is still this slot.
      if (auto it = making.find(*key); it != making.end() && it->second == slot) making.erase(it);
    }
    // Comes after the erase, so a waiter woken by a failure finds no finished slot and can become
    // the maker itself. After a success, newRouter has already put the session in the table, so
    // later messages find it there.
    slot->Finish(made.ok() ? *made : nullptr);
    if (!made.ok()) return made.err();
    r = std::move(*made);
  }

  // Each message is checked against the session's own key, including the one that caused the
  // session to be made.
  if (tokenID != 0)
    if (Error err = verifyWith(r->pubKey, decoded->Payload, msg)) return err;
  // Runs for every verified heartbeat, so the remembered verdict follows the router's latest
  // version, and an incompatible one is refused even with a live session.
  if (!systemKey)
    if (Error err = versionRefused()) return err;
  return r;
}

// A signature that does not match and a check that could not be carried out both end as an error;
// only the second adds its cause to the text.
Error RouterHandler::verifyWith(const tokens::PublicKey& key, const std::string& signature, routerMessage msg) {
  Res<bool> valid = msg.hb != nullptr ? tokens::VerifyMessage(signature, key, *msg.hb)
                                      : tokens::VerifyMessage(signature, key, *msg.stats);
  const bool ok = valid.ok() && *valid;
  if (ok) return {};
  return Errorf("signature validation (valid: {}), {}", ok, valid.ok() ? Error() : valid.err());
}

// Used before a session exists, so the key comes from the component token. Token 0 has none and
// passes.
Error RouterHandler::verifyFirst(int64_t tokenID, const std::string& signature, routerMessage msg) {
  if (tokenID == 0) return {};
  auto token = tulmar->ComponentToken(tokenID);
  if (!token.ok()) return token.err();
  return verifyWith(token->key, signature, msg);
}

// Called by the one thread making this key, without routerMutex held, because clearStaleHealth and
// Put take it themselves. A failure before Put leaves no entry, so a later message can try again.
Res<std::shared_ptr<Router>> RouterHandler::newRouter(const std::string& key, int64_t tokenID) {
  Router::Identity id;
  id.natsName = key;
  id.tokenID = tokenID;
  if (tokenID != 0) {
    auto token = tulmar->ComponentToken(tokenID);
    if (!token.ok()) return token.err();
    id.privKey = std::move(token->privKey);
    id.key = std::move(token->key);
    id.ownerOrgID = token->ownerOrgID;
  }
  id.name = tokens::StripPrefix(key, tokenID);
  clearStaleHealth(id.name, key, tokenID);

  auto r = std::make_shared<Router>(this, std::move(id));
  // Without queues it could take no message and would never end.
  if (Error err = r->Setup()) return err;
  // Entered in the table before the status request below, so that what the router sends in answer
  // finds its session.
  Put(key, r);
  r->Run();

  // The task takes the subject generator and not the session, so a queued request does not keep a
  // stopped session alive.
  auto gen = r->subj;
  Tulmar* t = tulmar;
  // The result is not looked at: if the pool is full the request is lost, but the session stands.
  Post([t, gen] {
    if (Error err = t->nc->Publish(gen->RouterStatus(), nullptr))
      log::Error("failed to request full health sync from router: {}", err);
  });
  return r;
}

// Finds sessions of the same name under another key. A router that moves from token 3 to token 5
// appears as "5-edge" while "3-edge" may still hold its old health.
void RouterHandler::clearStaleHealth(const std::string& name, const std::string& key, int64_t tokenID) {
  // Collected under the lock and handled after it is released, so the database read does not hold
  // up other lookups.
  std::vector<std::pair<std::string, std::shared_ptr<Router>>> stale;
  {
    std::shared_lock lock(routerMutex);
    for (const auto& [oldKey, old] : routers)
      if (oldKey != key && old->name == name) stale.emplace_back(oldKey, old);
  }
  for (const auto& [oldKey, old] : stale) {
    log::Info("{} clearing stale health for old handler {} (new: {})", LogObj(*old), oldKey, key);
    // Only the success of this read counts, not the row. If the router is not found under the new
    // token, or the read fails, the old health stays.
    if (auto row = tulmar->dbl->Routers.GetByNamePrivate(name, tokenID); !row.ok()) {
      log::Error("{} failed to fetch router for stale health cleanup: {}", LogObj(*old), row.err());
      continue;
    }
    old->ClearHealth();
  }
}

// The lists are joined in key order. The shared lock is held across the calls into the sessions,
// so those must not take routerMutex for writing.
std::vector<ds::RoutingHealth> RouterHandler::GetAllRoutingHealth() {
  std::vector<ds::RoutingHealth> out;
  std::shared_lock lock(routerMutex);
  for (const auto& [key, r] : routers) {
    std::vector<ds::RoutingHealth> list = r->GetRoutingHealth();
    out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  return out;
}

std::vector<ds::PluginGRPCHealth> RouterHandler::GetAllGRPCHealth() {
  std::vector<ds::PluginGRPCHealth> out;
  std::shared_lock lock(routerMutex);
  for (const auto& [key, r] : routers) {
    std::vector<ds::PluginGRPCHealth> list = r->GetGRPCHealth();
    out.insert(out.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  }
  return out;
}

// ---- Visibility. ----

std::vector<ds::Router> RouterHandler::ValidRouters(int64_t qgID, const Loader& l,
                                                   const std::vector<ds::Router>& routers) {
  // Gives 0 both for a null list and for a resource without a row; the first matching row wins.
  auto ownerOf = [](const ds::List<ds::Ownership>& rows, int64_t id) -> int64_t {
    if (!rows) return 0;
    for (const ds::Ownership& o : *rows)
      if (o.ResourceID == id) return o.OrgID;
    return 0;
  };
  const int64_t org = ownerOf(l.GetQTXGroupOwners(), qgID);
  // Goes on past a row that does not name the organisation, since a token may have further rows.
  auto sharedWithOrg = [&](int64_t tokenID) {
    const ds::List<ds::SharedToken>& shared = l.GetSharedTokens();
    if (!shared) return false;
    for (const ds::SharedToken& st : *shared) {
      if (st.PrivateTokenID != tokenID || !st.SharedOrgs) continue;
      for (const ds::Org& o : *st.SharedOrgs)
        if (o.ID == org) return true;
    }
    return false;
  };
  std::vector<ds::Router> out;
  for (const ds::Router& r : routers) {
    // For a group of organisation 4, a router with token 0 is kept, as is one whose token
    // organisation 4 owns. One owned by organisation 6 is kept only if its token is shared with 4.
    // The input order stays.
    if (r.PrivateTokenID == 0 || ownerOf(l.GetPrivateTokenOwners(), r.PrivateTokenID) == org ||
        sharedWithOrg(r.PrivateTokenID))
      out.push_back(r);
  }
  return out;
}

// Goes through the list version, so the rule for one router cannot drift from the rule for many.
bool RouterHandler::ValidRouter(int64_t qgID, const Loader& l, const ds::Router& router) {
  return !ValidRouters(qgID, l, {router}).empty();
}

}  // namespace tulmar::tulmar
