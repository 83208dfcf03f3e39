/*
 * Keeps one session per agent key and routes the agents' bus messages to it. A signed message is
 * first checked on the calling thread against a live session; if there is none, or its token is
 * due for a re-check, it moves to the intake pool, where the first message of a key makes the
 * session and later ones wait on the same slot. The session map, the per-token check times and the
 * report baselines each have their own mutex, and the slow steps, token reads and stopping
 * sessions, run outside them. Timers remove silent agents, debounce routing changes and log drop
 * counts. In the other direction, deploys, undeploys and certificates are published to the agent's
 * subjects.
 */
#include "tulmar/agents/handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <utility>

#include "args/args.h"
#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/ownerships.h"
#include "dbl/rows.h"
#include "helpers/excerpt.h"
#include "log/catch_all.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tokens/tokens.h"
#include "tokens/verify.h"
#include "tulmar/agents/agent.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "zip/zip.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

// Used twice: for the age of a session's own last check, and for the age of the last good read of
// its token, which all sessions of that token share.
constexpr int64_t kAgentTokenRecheckNs = 60 * Duration::kSecond;
// A token read that failed without an answer waits this long for the next.
constexpr int64_t kAgentTokenRetryNs = 10 * Duration::kSecond;
constexpr int64_t kAgentSilenceNs = 20 * Duration::kMinute;
// Marks set within one tick collapse into a single RoutingChanged call.
constexpr auto kAgentDebounceTick = std::chrono::milliseconds(500);
constexpr auto kAgentTimerTick = std::chrono::seconds(1);
// Counted in ticks of the one-second agent timer, so the drop reports come about every 10 seconds.
constexpr int kAgentDropReportTicks = 10;

// A session of a token owes its 60-s re-check of the token at `now`.
bool tokenRecheckDue(const Agent& a, int64_t now) {
  // Token 0 is never due, as there is no token to read. The comparison is strict: a check exactly
  // 60 s old still counts as fresh.
  return a.tokenID != 0 && now - a.lastTokenCheck.load() > kAgentTokenRecheckNs;
}

// The token id an agent key starts with ("12-web1" gives 12); none when the
// key does not start with digits and a dash.
std::optional<uint64_t> agentKeyTokenID(std::string_view key) {
  uint64_t id = 0;
  size_t i = 0;
  for (; i < key.size() && key[i] >= '0' && key[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(key[i] - '0');
    // Tests before multiplying, so the id cannot wrap to another token's number. With id
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a digit 6 is refused.
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  // At least one digit must come before the dash: "-web1" and "12" give none, "12-" gives 12.
  if (i == 0 || i >= key.size() || key[i] != '-') return std::nullopt;
  return id;
}

}  // namespace

AgentHandler::~AgentHandler() { stop(); }

// May run twice or before Setup: null members are skipped and bg_ is left empty. Everything is
// told to stop before the first join. The pointers stay set, so a later post goes to the stopped
// pool and does not take postOn's run-on-caller path.
void AgentHandler::stop() {
  std::shared_ptr<WorkPool> intake = intake_, pool = pool_;
  if (intake) intake->Stop();
  if (pool) pool->Stop();
  if (timer_) timer_->Stop();
  if (debounce_) debounce_->Stop();
  if (syncQueue_) syncQueue_->Stop();
  for (std::thread& t : bg_) t.join();
  bg_.clear();
  if (intake) intake->Join();
  if (pool) pool->Join();
}

// Can be called again on a running handler: it stops the old machinery, forgets the sessions and
// token checks, then builds new pools, timers and sync queue. The old sessions are copied out
// first, so they can be stopped after the map is cleared and without holding agentMutex.
void AgentHandler::Setup() {
  stop();
  std::vector<std::shared_ptr<Agent>> old = snapshot();
  {
    std::lock_guard lock(agentMutex);
    agents.clear();
  }
  {
    std::lock_guard lock(tokenCheckMu_);
    tokenChecks_.clear();
  }
  for (const auto& a : old) a->Stop();
  // The timeout is read from the arguments at each call of the second function, and converted from
  // nanoseconds to whole milliseconds: 2,500,000,000 ns gives 2500.
  syncQueue_ = std::make_shared<SyncScheduler<Agent>>([this](Agent& a) { return syncAgent(a); },
                                                      [] { return std::chrono::milliseconds(args::GetNatsTimeout().ns / 1'000'000); });
  pool_ = std::make_shared<WorkPool>(kWorkQueueSize);
  // Between 2 and 8 threads per pool: 16 cores give 8, and a hardware_concurrency of 0, which
  // means unknown, gives 2.
  const unsigned cores = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  pool_->Start(cores, "agent work task failed");
  intake_ = std::make_shared<WorkPool>(kWorkQueueSize);
  intake_->Start(cores, "agent intake task failed");
  timer_ = std::make_shared<SessionTimer>();
  // Returning true keeps the callback on the timer; runAfterOnTimer uses false to have its
  // callback dropped after one run.
  timer_->Add([this] {
    runTimer();
    return true;
  });
  timer_->Start(kAgentTimerTick, "agent timer failed");
  debounce_ = std::make_shared<SessionTimer>();
  debounce_->Add([this] {
    runRouterDebounceTick();
    return true;
  });
  debounce_->Start(kAgentDebounceTick, "routing debounce failed");
  syncQueue_->Start(SyncWorkersForPool(tulmar, 3, kSyncWorkers),
                    "agent synchronisation failed");
}

unsigned SyncWorkersForPool(const Tulmar* t, unsigned quarters, unsigned most) {
  // Without a server, a database or an open connection pool the count is 0, and the overload
  // taking a count picks the number of workers from that.
  const int conns = t != nullptr && t->dbl && t->dbl->db ? t->dbl->db->Stat().MaxConns : 0;
  return SyncWorkersForPool(conns, quarters, most);
}

// The three post variants differ in their pool and in the counter a refusal raises. PostStep has
// its own, so that deferred steps are not reported as dropped messages.
bool AgentHandler::Post(std::function<void()> task) { return postOn(pool_, std::move(task), drops.handOff); }

bool AgentHandler::PostIntake(std::function<void()> task) { return postOn(intake_, std::move(task), drops.handOff); }

bool AgentHandler::PostStep(std::function<void()> task) { return postOn(pool_, std::move(task), drops.stepDeferred); }

// Returns false when the pool refuses the task, after counting it in `full`; the caller decides
// whether the work is lost, retried or run in place. The pool is taken by value, so it lives
// through the call even if Setup replaces the member.
bool AgentHandler::postOn(std::shared_ptr<WorkPool> pool, std::function<void()> task, std::atomic<uint64_t>& full) {
  if (!pool) {
    // Not set up (tests of single steps): run on the caller.
    log::CatchAll([&] { task(); }, [] { return std::string("agent work task failed"); });
    return true;
  }
  if (pool->Post(std::move(task))) return true;
  full.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// Keeps at most one queued run per flag: a request that finds the flag set returns true and relies
// on the run already waiting. The task holds `pending` by reference, so the flag must outlive the
// pool's queue.
bool AgentHandler::PostCoalesced(std::atomic<bool>& pending, std::function<void()> task) {
  if (pending.exchange(true)) return true;
  const bool posted = Post([&pending, task = std::move(task)] {
    // Cleared before the task runs, not after: a request that arrives during the run may concern
    // state the task has already read, and so must queue another run.
    pending.store(false);
    task();
  });
  // Nothing was queued that would clear the flag; left set, it would make later requests report
  // success without any run.
  if (!posted) pending.store(false);
  return posted;
}

void AgentHandler::MarkRouterDirty() { routerDirty.store(1); }

void AgentHandler::runRouterDebounceTick() {
  uint32_t expected = 1;
  // The mark is taken before the refresh starts, so one set while RoutingChanged runs survives and
  // is served by the next tick.
  if (!routerDirty.compare_exchange_strong(expected, 0)) return;
  if (tulmar != nullptr && tulmar->rh) tulmar->rh->RoutingChanged();
}

void AgentHandler::runTimer() {
  if (++timerTicks_ % kAgentDropReportTicks == 0) {
    reportDrops();
    reportIntake();
  }
  const int64_t now = helpers::Now().UnixNanos();
  // Works on a copy of the session list, because QuitAgent locks agentMutex and erases from the
  // map.
  for (const std::shared_ptr<Agent>& a : snapshot()) {
    a->Tick();
    if (now - a->lastMessage.load() <= kAgentSilenceNs) continue;
    log::Info("{} Auto-removing agent, no messages for {}", LogObj(*a), Duration{kAgentSilenceNs});
    // Rebuilds the map key from its parts: token 12 and name "web1" give "12-web1".
    QuitAgent(fmt::format("{}-{}", a->tokenID, a->name));
  }
}

// Leaves out slots whose session is still being made. The shared pointers keep the sessions alive
// for the caller after agentMutex is released, even if they are removed meanwhile.
std::vector<std::shared_ptr<Agent>> AgentHandler::snapshot() {
  std::vector<std::shared_ptr<Agent>> out;
  std::lock_guard lock(agentMutex);
  out.reserve(agents.size());
  for (const auto& [key, slot] : agents)
    if (std::shared_ptr<Agent> a = slot->Session()) out.push_back(std::move(a));
  return out;
}

// Null means either an unknown key or a session still being made; callers cannot tell the two
// apart.
std::shared_ptr<Agent> AgentHandler::Session(const std::string& key) {
  std::lock_guard lock(agentMutex);
  auto it = agents.find(key);
  if (it == agents.end()) return nullptr;
  return it->second->Session();
}

size_t AgentHandler::Sessions() { return snapshot().size(); }

// Applies the whole batch under one lock; keys without a finished session are skipped.
void AgentHandler::setSessionSHAs(std::vector<std::pair<std::string, std::string>> shas) {
  std::lock_guard lock(agentMutex);
  for (auto& [key, sha] : shas) {
    auto it = agents.find(key);
    if (it == agents.end()) continue;
    if (std::shared_ptr<Agent> a = it->second->Session()) a->SetExpectedSHA(std::move(sha));
  }
}

// Does nothing for an unknown key or a slot still in the making; the thread that makes a session
// settles its slot itself.
void AgentHandler::QuitAgent(const std::string& key) {
  std::shared_ptr<Agent> a;
  {
    std::lock_guard lock(agentMutex);
    auto it = agents.find(key);
    if (it == agents.end()) return;
    a = it->second->Session();
    if (a == nullptr) return;  // still being made
    log::Debug("{} Stopping handler for agent", LogObj(*a));
    agents.erase(it);
  }
  // Stopped after the lock is released, so other agents' lookups do not wait for it. The local
  // pointer keeps the session alive although the map has dropped it.
  a->Stop();
}

// Builds and sets up a session without entering it in the map; lookupAgent publishes it through
// the slot once the message has verified. A session of token 0 gets neither keys nor an owner
// organisation.
Res<std::shared_ptr<Agent>> AgentHandler::newSession(const std::string& key, int64_t tokenID) {
  Agent::Identity id;
  id.natsName = key;
  id.name = tokens::StripPrefix(key, tokenID);
  id.tokenID = tokenID;
  if (tokenID != 0) {
    auto tok = tulmar->ComponentToken(tokenID);
    if (!tok.ok()) return tok.err();
    id.ownerOrgID = tok->ownerOrgID;
    id.privKey = std::move(tok->privKey);
    id.key = std::move(tok->key);
  }
  auto a = std::make_shared<Agent>(this, std::move(id));
  const int64_t now = helpers::Now().UnixNanos();
  // Both times start at now, so the new session is neither due for a token re-check nor taken for
  // silent by runTimer.
  a->lastTokenCheck.store(now);
  a->lastMessage.store(now);
  if (tokenID != 0) {
    std::lock_guard lock(tokenCheckMu_);
    tokenCheck& c = tokenChecks_[tokenID];
    // The token has just been read, which also counts for its other sessions. The maximum keeps a
    // later time that another thread may have stored meanwhile.
    c.ok = std::max(c.ok, now);
  }
  if (Error err = a->Setup()) return err;
  return a;
}

// Finds or makes the session and may read the token. A null session without an error means the
// message was parked, and `resume` is to bring it back.
template <class M>
Res<std::shared_ptr<Agent>> AgentHandler::GetAgent(const std::string& subject, M& msg,
                                                   std::function<void()> resume) {
  return lookupAgent(subject, msg, std::move(resume), false);
}

// Looks at finished sessions and neither makes one nor reads a token, so it can run on the thread
// that delivers the message. Null without an error tells the caller to take the GetAgent way.
template <class M>
Res<std::shared_ptr<Agent>> AgentHandler::KnownAgent(const std::string& subject, M& msg) {
  return lookupAgent(subject, msg, {}, true);
}

// The steps are ordered by what they trust: the key and the signature's token must agree, then a
// session is found or made, the signature is verified against it, and the version is judged. The
// periodic token re-check comes last, so a message that fails verification cannot cause one.
template <class M>
Res<std::shared_ptr<Agent>> AgentHandler::lookupAgent(const std::string& subject, M& msg,
                                                      std::function<void()> resume, bool knownOnly) {
  static_assert(std::is_same_v<M, ds::Heartbeat> || std::is_same_v<M, ds::QuellorStatDescr> ||
                    std::is_same_v<M, ds::QTXDeploy>,
                "Unknown message type");
  auto key = qnats::Agent(subject);
  if (!key.ok()) return Errorf("failed to get agent from NATS subject({}), {}", helpers::Excerpt(subject), key.err());
  // The message is verified with its Signature field empty. Each path that hands it back for
  // another try must therefore put the signature back, or the next try would have nothing to
  // decode.
  const std::string signature = std::exchange(msg.Signature, std::string());
  // A heartbeat of an incompatible version sends the agent quit. On a
  // private token only once the message verified: a forged one must not
  // stop a live agent. The system token's messages carry nothing to check
  // and are taken at their word first, as they always were.
  auto versionRefused = [&]() -> Error {
    // Heartbeats alone are tested for a version; for the other message types this returns no
    // error.
    if constexpr (std::is_same_v<M, ds::Heartbeat>) {
      if (tulmar->ValidVersion(msg.Version)) return {};
      auto gen = qnats::New("agent", *key);
      if (!gen.ok()) return gen.err();
      const std::string version = helpers::Excerpt(msg.Version);  // the sender's text
      const std::string text = fmt::format("Agent version {} is not compatible with {}", version, tulmar->Version());
      // A failed quit request is just logged: the heartbeat is refused either way.
      if (Error err = tulmar->nc->Publish((*gen)->AgentQuit(), text))
        log::Error("failed to send termination request to agent");
      return Errorf("agent {} has incompatible version {}", helpers::Excerpt(*key), version);
    }
    return {};
  };
  const std::optional<uint64_t> keyToken = agentKeyTokenID(*key);
  const bool systemKey = keyToken && *keyToken == 0;
  if (systemKey)
    if (Error err = versionRefused()) return err;
  auto decoded = tokens::decodeToken(signature);
  if (!decoded.ok()) return Errorf("failed to decode message signature, {}", decoded.err());
  // The key names the token the agent registered with; a signature of any
  // other token would let its holder speak for this agent.
  if (!keyToken || *keyToken != decoded->ID)
    return Errorf("token {} of the signature does not match the agent key {}", decoded->ID, *key);
  const auto tokenID = static_cast<int64_t>(decoded->ID);

  // A token-0 session has no key: a signature naming another token fails.
  auto verify = [&](const Agent& a) -> Error {
    if (a.tokenID == 0 && tokenID == 0) return {};
    Res<bool> valid = tokens::VerifyMessage(decoded->Payload, a.pubKey, msg);
    const bool ok = valid.ok() && *valid;
    if (ok) return {};
    return Errorf("signature validation (valid: {}), {}", ok, valid.ok() ? Error() : valid.err());
  };

  if (knownOnly) {
    std::shared_ptr<Agent> known = Session(*key);
    // A session due for its re-check is treated like a missing one, so that the token read happens
    // on the intake pool and not on this thread.
    if (known == nullptr || tokenRecheckDue(*known, helpers::Now().UnixNanos())) {
      msg.Signature = signature;
      return std::shared_ptr<Agent>();
    }
    if (Error err = verify(*known)) return err;
    if (!systemKey)
      if (Error err = versionRefused()) return err;
    return known;
  }

  std::shared_ptr<Agent> a;
  // Each turn ends in one of four ways: this thread makes the session, gets a finished one, parks
  // the message, or finds that the making failed and starts over.
  for (;;) {
    std::shared_ptr<agentSlot> slot;
    bool maker = false;
    {
      std::lock_guard lock(agentMutex);
      // Under the lock exactly one caller inserts the key and becomes the maker. The slot is
      // filled before the lock is released, so no other thread meets a null slot.
      auto [it, inserted] = agents.try_emplace(*key);
      if (inserted) it->second = std::make_shared<agentSlot>();
      slot = it->second;
      maker = inserted;
    }
    if (!maker) {
      // Three outcomes: no value means the message was parked, a null pointer means the maker
      // failed, and otherwise it is the finished session.
      std::optional<std::shared_ptr<Agent>> got = slot->Await(resume, drops.parkedDropped);
      if (!got) {
        // Parked: the message goes again, signed as it came, once the session is made.
        msg.Signature = signature;
        return std::shared_ptr<Agent>();
      }
      // A failed first message leaves nothing behind: this one tries anew.
      if (*got == nullptr) continue;
      a = std::move(*got);
      if (Error err = verify(*a)) return err;
      if (!systemKey)
        if (Error err = versionRefused()) return err;
      break;
    }
    // The first message of the key: nothing is kept unless it verifies.
    Res<std::shared_ptr<Agent>> made = newSession(*key, tokenID);
    Error err = made.ok() ? verify(**made) : made.err();
    // An incompatible agent gets no session, as before.
    if (!err && !systemKey) err = versionRefused();
    if (err) {
      std::lock_guard lock(agentMutex);
      auto it = agents.find(*key);
      // Setup may have cleared the map and another message opened a new slot for this key
      // meanwhile; comparing the slot keeps that one in place.
      if (it != agents.end() && it->second == slot) agents.erase(it);
    }
    // Must follow the erase: a waiter woken by a null result looks the key up again at once and
    // has to find it gone, not meet the same failed slot. It runs on failure too, or the waiters
    // would never be released.
    slot->Finish(err ? nullptr : *made);
    if (err) return err;
    a = std::move(*made);
    break;
  }

  // A session made just now is not due, since newSession stamped its check time.
  if (const int64_t now = helpers::Now().UnixNanos(); tokenRecheckDue(*a, now)) {
    if (Error err = recheckToken(*a, now)) {
      log::Warning("agent uses non-existing token, stop handling agent {} {}", *key, err);
      QuitAgent(*key);
      return err;
    }
  }
  return a;
}

// Shares one token read among the sessions of a token; an error means the token no longer exists.
// If one session reads it at second 100 and another becomes due at second 130, the second takes
// over the time 100 without a read and is due again after 160, not 190.
Error AgentHandler::recheckToken(Agent& a, int64_t now) {
  {
    std::lock_guard lock(tokenCheckMu_);
    tokenCheck& c = tokenChecks_[a.tokenID];
    if (now - c.ok <= kAgentTokenRecheckNs) {
      a.lastTokenCheck.store(c.ok);
      return {};
    }
    // The session checks again on its next message.
    if (c.reading || now - c.failed <= kAgentTokenRetryNs) return {};
    c.reading = true;
  }
  // Read without the lock, so a slow database does not hold up other tokens; the `reading` flag
  // keeps other sessions from reading this one.
  auto token = tulmar->ValidateToken(a.tokenID);
  std::lock_guard lock(tokenCheckMu_);
  // Looked up anew, because Setup may have cleared the map while the lock was released, which
  // would leave the earlier reference dangling.
  tokenCheck& c = tokenChecks_[a.tokenID];
  c.reading = false;
  if (!token.ok()) {
    // A missing row is the one failure that ends the session; lookupAgent quits the agent on it.
    if (token.err().Is(dbl::ErrNoRows)) return token.err();
    // Not an answer about the token: a live session outlives an outage.
    c.failed = now;
    log::Warning("could not re-check token {}, keeping its sessions until the next try: {}", a.tokenID,
                 token.err());
    return {};
  }
  c.ok = std::max(c.ok, now);
  a.lastTokenCheck.store(c.ok);
  return {};
}

// The template bodies live in this source file, so each message type that lookupAgent accepts
// needs its instantiation here for other sources to link.
template Res<std::shared_ptr<Agent>> AgentHandler::GetAgent(const std::string&, ds::Heartbeat&,
                                                            std::function<void()>);
template Res<std::shared_ptr<Agent>> AgentHandler::GetAgent(const std::string&, ds::QuellorStatDescr&,
                                                            std::function<void()>);
template Res<std::shared_ptr<Agent>> AgentHandler::GetAgent(const std::string&, ds::QTXDeploy&,
                                                            std::function<void()>);
template Res<std::shared_ptr<Agent>> AgentHandler::KnownAgent(const std::string&, ds::Heartbeat&);
template Res<std::shared_ptr<Agent>> AgentHandler::KnownAgent(const std::string&, ds::QuellorStatDescr&);
template Res<std::shared_ptr<Agent>> AgentHandler::KnownAgent(const std::string&, ds::QTXDeploy&);

namespace {

// One signed agent message: a live session's is checked here and `step`
// runs on it; any other is posted to the intake pool, which finds or makes
// its session first. `kind` names the message in the warning of a refusal.
// A message whose session is still being made is posted again once it is.
template <class M, class Step>
void agentIntake(AgentHandler& ah, const std::string& subject, ds::Ptr<M> payload, std::string_view kind, Step step) {
  if (!payload) return;
  // A hand-off to another thread costs about as much as the check itself.
  if (HandToSession(ah.KnownAgent(subject, *payload), "agent", kind,
                    [&](Agent& a) { step(a, std::move(*payload)); }))
    return;
  // Shared because the posted task may run more than once: a parked message is looked up again,
  // and it is moved out only when a session takes it.
  auto msg = std::make_shared<M>(std::move(*payload));
  PostResumable([&ah](std::function<void()> task) { return ah.PostIntake(std::move(task)); },
                [&ah, subject, msg, kind, step](std::function<void()> resume) {
                  HandToSession(ah.GetAgent(subject, *msg, std::move(resume)), "agent", kind,
                                [&](Agent& a) { step(a, std::move(*msg)); });
                });
}

}  // namespace

void AgentHandler::HeartbeatUpdate(const std::string& subject, const std::string& /*reply*/,
                                   ds::Ptr<ds::Heartbeat> hb) {
  agentIntake(*this, subject, std::move(hb), "hb", [](Agent& a, ds::Heartbeat m) { a.OfferHB(std::move(m)); });
}

void AgentHandler::StatsUpdate(const std::string& subject, const std::string& /*reply*/,
                               ds::Ptr<ds::QuellorStatDescr> report) {
  agentIntake(*this, subject, std::move(report), "StatsUpdate",
              [](Agent& a, ds::QuellorStatDescr m) { a.OfferStats(std::move(m)); });
}

void AgentHandler::Deployed(const std::string& subject, const std::string& /*reply*/, ds::Ptr<ds::QTXDeploy> report) {
  agentIntake(*this, subject, std::move(report), "Deployed",
              [](Agent& a, ds::QTXDeploy m) { a.appendDeployed(std::move(m)); });
}

void AgentHandler::Undeployed(const std::string& subject, const std::string& /*reply*/,
                              ds::Ptr<ds::QTXDeploy> report) {
  agentIntake(*this, subject, std::move(report), "Undeployed",
              [](Agent& a, ds::QTXDeploy m) { a.appendUndeployed(std::move(m)); });
}

void AgentHandler::MaintenanceUpdate(const std::string& subject, const std::string& /*reply*/,
                                     std::optional<bool> value) {
  // Runs on the work pool because it reads and writes the database. The result of Post is ignored:
  // with the pool full the update is dropped and counted.
  Post([this, subject, value] {
    auto key = qnats::Agent(subject);
    if (!key.ok()) {
      log::Warning("MaintenanceUpdate: failed to get agent name: {}", key.err());
      return;
    }
    if (!value) return;
    std::shared_ptr<Agent> a = Session(*key);
    if (a == nullptr || a->agentID.load() == 0) {
      log::Warning("MaintenanceUpdate: agent {} not found or has no ID yet", *key);
      return;
    }
    auto row = tulmar->dbl->Agents.GetByIDInsecure(0, a->agentID.load());
    if (!row.ok()) {
      log::Error("MaintenanceUpdate: failed to get agent {} from DB: {}", *key, row.err());
      return;
    }
    // A repeated value causes neither a write nor a routing refresh.
    if (row->StopRouting == *value) return;
    row->StopRouting = *value;
    // Names the one changed field, so the rest of the row read above is not meant to be written
    // back.
    auto written = tulmar->dbl->Agents.Update(*row, {"StopRouting"});
    if (!written.ok()) {
      log::Error("MaintenanceUpdate: failed to update StopRouting for agent {}: {}", *key, written.err());
      return;
    }
    log::Debug("MaintenanceUpdate: agent {} StopRouting set to {} via maintenance file", *key, *value);
    if (tulmar->rh) tulmar->rh->RoutingChanged();
  });
}

namespace {

// The agent's subject generator; a failure is logged and gives null.
std::shared_ptr<const qnats::SubjectGenerator> agentSubjects(const ds::Agent& agent, const ds::Request& req) {
  // Builds the same "token-name" form that keys the sessions, for example "12-web1".
  auto gen = qnats::New("agent", fmt::format("{}-{}", agent.PrivateTokenID, agent.Name));
  if (!gen.ok()) {
    log::Error("{} {} failed to get subject for agent {}", LogObj(agent), req.TraceID, gen.err());
    return nullptr;
  }
  return *gen;
}

// A copy of `v` as a deploy carries it: the source packed, no creation time.
Res<ds::FileVersion> agentPackedVersion(const ds::FileVersion& v) {
  auto packed = zip::Pack(v.Source);
  if (!packed.ok()) return packed.err();
  ds::FileVersion out = v;
  out.Source = std::move(*packed);
  out.CreatedAt.reset();
  return out;
}

}  // namespace

// Packs all sources before publishing, so a failure on any of them sends nothing at all rather
// than a partial group. Failures are logged and not returned.
void AgentHandler::Deploy(const ds::Agent& agent, const ds::QTXGroup& group, const std::string& sha,
                          const ds::Request& req) {
  log::Info("{} {} deploy QG {} on agent {} {}", LogObj(agent), req.TraceID, group.ID, agent.ID, agent.Name);
  ds::QTXDeploy msg;
  auto main = agentPackedVersion(group.MainQTX);
  if (!main.ok()) {
    log::Error("{} {} failed to pack MainQTX source {}", LogObj(agent), req.TraceID, main.err());
    return;
  }
  msg.MainQTX = std::move(*main);
  // Set even for a group without includes, so the message carries an empty list and not a missing
  // one.
  msg.Includes.emplace();
  if (group.Includes)
    for (const ds::FileVersion& inc : *group.Includes) {
      auto packed = agentPackedVersion(inc);
      if (!packed.ok()) {
        log::Error("{} {} failed to pack MainQTX source, {}", LogObj(agent), req.TraceID, packed.err());
        return;
      }
      msg.Includes->push_back(std::move(*packed));
    }
  msg.TraceID = req.TraceID;
  msg.QTXGroupID = group.ID;
  msg.QTXGroupName = group.Name;
  msg.Domains = group.Domains;
  msg.Root = group.Root;
  msg.UID = tulmar->UID;
  msg.SHA = sha;
  msg.CompileTimeout = args::GetCompileTimeout();
  auto gen = agentSubjects(agent, req);
  if (gen == nullptr) return;
  if (Error err = tulmar->nc->Publish(gen->AgentDeploy(), msg))
    log::Error("{} {} failed to publish deploy message to agent {}", LogObj(agent), req.TraceID, err);
}

// Sends identifiers alone, with no sources to pack; the group is named by its ID.
void AgentHandler::Undeploy(const ds::Agent& agent, const ds::QTXGroup& group, const ds::Request& req) {
  log::Info("{} {} undeploy QG {} from agent {} {}", LogObj(agent), req.TraceID, group.ID, agent.ID, agent.Name);
  ds::QTXDeploy msg;
  msg.TraceID = req.TraceID;
  msg.QTXGroupID = group.ID;
  msg.UID = tulmar->UID;
  auto gen = agentSubjects(agent, req);
  if (gen == nullptr) return;
  if (Error err = tulmar->nc->Publish(gen->AgentUndeploy(), msg))
    log::Error("{} {} failed to publish undeploy message to agent {}", LogObj(agent), req.TraceID, err);
}

void AgentHandler::applyBaseURLCertificate(const ds::Agent& agent, const ds::Request& req) {
  auto gen = agentSubjects(agent, req);
  if (gen == nullptr) return;
  if (Error err = tulmar->nc->Publish(gen->AgentBaseURLCertificate(), agent.Certificate))
    log::Error("{} {} failed to publish AgentBaseURLCertificate message to agent {}", LogObj(agent), req.TraceID, err);
}

void AgentHandler::HeartbeatSubscription(std::shared_ptr<qnats::Subscription> sub) {
  if (sub == nullptr) return;
  // A failure is a warning only: the subscription is kept, because its drop count is still wanted
  // for the reports.
  if (Error err = sub->SetPendingLimits(kHBPendingMsgs, kHBPendingBytes))
    log::Warning("failed to set pending limits of {}: {}", sub->Subject(), err);
  std::lock_guard lock(hbSubMu_);
  hbSub_ = std::move(sub);
}

// Logs the growth since the last report and stays silent if nothing changed: a total of 15 after a
// reported 12 prints 3. The counters are not reset, since IntakeFigures reads the same totals.
void AgentHandler::reportDrops() {
  const uint64_t hb = drops.hbBusy.load(), stats = drops.statsBusy.load(), handOff = drops.handOff.load();
  // Fetched before reportMu_ is taken, so hbSubMu_ is never held inside it; reportIntake likewise
  // collects its figures first.
  const int64_t slow = SlowConsumerDrops();
  std::lock_guard lock(reportMu_);
  if (hb == reportedHBBusy_ && stats == reportedStatsBusy_ && handOff == reportedHandOff_ && slow == reportedSlow_)
    return;
  log::Info("agent messages dropped: {} heartbeats while one ran, {} statistics while one ran, {} with the work pool full, "
            "{} by the bus client (slow consumer)",
            hb - reportedHBBusy_, stats - reportedStatsBusy_, handOff - reportedHandOff_, slow - reportedSlow_);
  reportedHBBusy_ = hb;
  reportedStatsBusy_ = stats;
  reportedHandOff_ = handOff;
  reportedSlow_ = slow;
}

// Returns running totals, not differences. A missing sync queue, router handler or subscription
// adds zeros rather than leaving its entries out, because reportIntake matches the entries to its
// baselines by position.
std::vector<std::pair<std::string, uint64_t>> AgentHandler::IntakeFigures() {
  auto load = [](const std::atomic<uint64_t>& n) { return n.load(std::memory_order_relaxed); };
  std::vector<std::pair<std::string, uint64_t>> out = {
      {"agent_hb_merged", load(drops.hbMerged)},
      {"agent_hb_busy_dropped", load(drops.hbBusy)},
      {"agent_stats_dropped", load(drops.statsDropped)},
      {"agent_stats_busy_dropped", load(drops.statsBusy)},
      {"agent_pool_full_dropped", load(drops.handOff)},
      {"agent_parked_dropped", load(drops.parkedDropped)},
      {"agent_stats_foreign_dropped", load(drops.foreignDropped)},
      {"agent_step_deferred", load(drops.stepDeferred)},
      {"agent_slow_consumer_dropped", static_cast<uint64_t>(std::max<int64_t>(0, SlowConsumerDrops()))},
  };
  std::shared_ptr<SyncScheduler<Agent>> agentSync = syncQueue_;
  out.emplace_back("agent_sync_merged", agentSync ? load(agentSync->merged) : 0);
  out.emplace_back("agent_sync_parked", agentSync ? load(agentSync->parked) : 0);
  RouterHandler* rh = tulmar != nullptr ? tulmar->rh.get() : nullptr;
  out.emplace_back("router_hb_merged", rh ? load(rh->intake.hbMerged) : 0);
  out.emplace_back("router_stats_dropped", rh ? load(rh->intake.statsDropped) : 0);
  out.emplace_back("router_pool_full_dropped", rh ? load(rh->intake.handOff) : 0);
  out.emplace_back("router_parked_dropped", rh ? load(rh->intake.parkedDropped) : 0);
  out.emplace_back("router_stats_foreign_dropped", rh ? load(rh->intake.foreignDropped) : 0);
  out.emplace_back("router_step_deferred", rh ? load(rh->intake.stepDeferred) : 0);
  std::shared_ptr<SyncScheduler<Router>> routerSync = rh ? rh->SyncQueue() : nullptr;
  out.emplace_back("router_sync_merged", routerSync ? load(routerSync->merged) : 0);
  out.emplace_back("router_sync_parked", routerSync ? load(routerSync->parked) : 0);
  return out;
}

void AgentHandler::reportIntake() {
  const auto figures = IntakeFigures();
  std::lock_guard lock(reportMu_);
  // New entries start at 0, so the first report shows the full totals.
  reportedIntake_.resize(figures.size());
  std::string text;
  for (size_t i = 0; i < figures.size(); ++i) {
    const uint64_t delta = figures[i].second - reportedIntake_[i];
    reportedIntake_[i] = figures[i].second;
    if (delta == 0) continue;
    if (!text.empty()) text += ", ";
    text += fmt::format("{} {}", figures[i].first, delta);
  }
  if (!text.empty()) log::Info("component intake since the last report: {}", text);
}

int64_t AgentHandler::SlowConsumerDrops() {
  std::lock_guard lock(hbSubMu_);
  return hbSub_ ? hbSub_->Dropped() : 0;
}

void AgentHandler::DeploymentUpdate(const std::string& /*subject*/, const std::string& /*reply*/,
                                    ds::Ptr<ds::Request> req) {
  ds::Request current = req ? *req : ds::Request{};
  const std::string traceID = current.TraceID;
  // Set before trying for the lock: a caller that finds an update running leaves at once, and this
  // flag is how its request still gets served.
  deploymentUpdateDirty.store(true);
  bool changed = false;
  const bool ran = DrainGuarded(
      deploymentUpdateLock,
      [&] {
        // The flag is cleared before each pass, so a request arriving during the pass causes one
        // more.
        while (deploymentUpdateDirty.exchange(false)) {
          if (doDeploymentUpdate(current)) changed = true;
          // The first pass serves this caller's request. Further passes stand for callers that
          // left only the flag, so they run as periodical updates and keep just the trace ID.
          current = ds::Request{};
          current.TraceID = traceID;
          current.Trigger = ds::DeploymentTrigger::Periodical;
        }
      },
      [&] { return deploymentUpdateDirty.load(); });
  if (!ran) log::Debug("DeploymentUpdate already in progress, flagged for re-run");
  if (!changed || tulmar == nullptr) return;
  // The gateways' data derives from the deployed groups; a refresh still
  // queued reads the state when it runs and covers this one.
  Tulmar* server = tulmar;
  PostCoalesced(basicInvalidationPending, [server] { server->BasicInvalidationUpdate(); });
  PostCoalesced(keySessionPending, [server] { server->KeySessionUpdate(); });
}

// Requests that come while one is queued are covered by it, and their own contents are not used.
// If the pool refuses the task, the update runs on the caller, so the change is not lost.
void AgentHandler::DeploymentChange(const std::string& subject, const std::string& reply,
                                    ds::Ptr<ds::Request> req) {
  if (PostCoalesced(deploymentChangePending, [this, req] { DeploymentUpdate("", "", req); })) return;
  DeploymentUpdate(subject, reply, std::move(req));
}

// Runs `fn` at once on the caller if there is nothing to wait for or no timer. Otherwise it is
// tested at the timer's one-second ticks and runs at the first one at or after `due`, so up to
// about a second late.
void AgentHandler::runAfterOnTimer(Duration after, std::function<void()> fn) {
  std::shared_ptr<SessionTimer> timer = timer_;
  if (after.ns <= 0 || timer == nullptr) {
    fn();
    return;
  }
  const int64_t due = helpers::Now().UnixNanos() + after.ns;
  timer->Add([due, fn = std::move(fn)] {
    if (helpers::Now().UnixNanos() < due) return true;
    fn();
    return false;
  });
}

}  // namespace tulmar::tulmar
