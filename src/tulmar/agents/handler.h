#pragma once
// agents/: the server's side of the agents: the live sessions and their
// registry, the intake of what agents send, the synchronisation work, and
// the agent API (list, read, delete, tags and certificate, diagnostics,
// transfer). It uses the frame (tulmar/*.h, calls/, runtime/, sessions/),
// components/, config/, qtx/ and routers/, and the packages of src/ (dbl, ds,
// qnats, tokens ...).
//
// AgentHandler: the registry of live agent sessions (Agent, tulmar/agents/agent.h)
// and the entry of every message agents publish; also the deployment engine
// (deploy/engine.cc) and the resends (deploy/retry.cc).
//
// Threads. A bus delivery thread checks a message of a live session itself
// (KnownAgent) and hands it to the session's mailbox; any other message it
// posts as a task to the bounded intake pool (a full pool drops the message
// and counts it), whose task finds or makes the session (GetAgent) and hands
// the message on, never waiting (tulmar/agents/agent.h). The sessions'
// steps run on the work pool, so a slow step never holds up the intake. The
// registry mutex covers lookup, insert and erase only: a new key gets a
// placeholder, so the token read and owner read of a new agent delay only
// messages of that key, and one session is made. Signatures are checked
// outside the mutex with the session's cached key; the key's messages that
// come while its session is made park in the placeholder and are posted
// again once it is. Besides the pool: one
// timer thread (the sessions' one-second flush and their 20-minute silence),
// the routing debounce (500 ms) and kSyncWorkers synchronisation workers,
// coalesced per agent (tulmar/sessions/sync_scheduler.h).
//
// Lock order: agentMutex, then a session's expectedSHAMu, then its sync.mu.

#include <atomic>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ds/agents.h"
#include "ds/api.h"
#include "ds/groups.h"
#include "ds/heartbeat.h"
#include "ds/stats.h"
#include "ds/types.h"
#include "helpers/res.h"
#include "helpers/time.h"
#include "qnats/nats_helper.h"
#include "tulmar/sessions/session_mailbox.h"
#include "tulmar/sessions/session_slot.h"
#include "tulmar/sessions/sync_scheduler.h"
#include "tulmar/sessions/session_timer.h"
#include "tulmar/runtime/work_pool.h"

namespace tulmar::tulmar {

class Tulmar;
class Agent;
class Loader;

// The key of desired pairs and stored rows.
struct vsKey {
  int64_t AgentID = 0;
  int64_t QTXGroupID = 0;
  friend auto operator<=>(const vsKey&, const vsKey&) = default;
};

struct vsKeyHash {
  size_t operator()(const vsKey& k) const {
    return std::hash<int64_t>()(k.AgentID * 1000003 + k.QTXGroupID);
  }
};

class AgentHandler {
 public:
  // Synchronisations running at once, at most: an agent that does not
  // answer its push holds one for at most nats-timeout, and is parked after
  // that. Fewer on a small database pool (SyncWorkersForPool: three
  // quarters of the half the sync workers may hold).
  static constexpr unsigned kSyncWorkers = 8;
  // Messages waiting for the pool: a burst of every agent's heartbeat.
  static constexpr size_t kWorkQueueSize = 16384;
  // Pending limits of the heartbeat subscription: a burst of 10,000.
  static constexpr int kHBPendingMsgs = 20000;
  static constexpr int kHBPendingBytes = 64 << 20;

  explicit AgentHandler(Tulmar* t) : tulmar(t) {
    runAfter = [this](helpers::Duration after, std::function<void()> fn) { runAfterOnTimer(after, std::move(fn)); };
  }
  // Stops and joins every thread.
  ~AgentHandler();
  AgentHandler(const AgentHandler&) = delete;
  AgentHandler& operator=(const AgentHandler&) = delete;

  // Stops the threads of an earlier set-up; then an empty registry, a new
  // synchronisation queue, and the pool, timer, debounce and worker.
  // Start-up thread only.
  void Setup();

  // Asks the debounce for one routing rebuild.
  void MarkRouterDirty();
  // Ends the session under `key` ("%s Stopping handler for agent"); an
  // unknown key does nothing. Neither the database nor the heartbeat store
  // is touched.
  void QuitAgent(const std::string& key);

  // Finds or makes the session of the agent that sent `msg` on `subject`
  // and checks the message (version, the signature's token against the key,
  // the signature, the token once per 60 s). M is ds::Heartbeat,
  // ds::QuellorStatDescr or ds::QTXDeploy; its Signature is blanked.
  // While another message of the key makes the session, a call with
  // `resume` parks it in the key's slot (tulmar/sessions/session_slot.h) and gives
  // null with the message untouched, so no pool thread waits; `resume` runs
  // once the session is made or failed. Without it the call waits.
  template <class M>
  helpers::Res<std::shared_ptr<Agent>> GetAgent(const std::string& subject, M& msg,
                                                std::function<void()> resume = {});
  // GetAgent's checks for a key whose session is made and owes no token
  // re-check; null, with the message untouched, for any other key: the
  // intake pool takes those. Never waits and reads nothing from the
  // database, so the bus delivery thread checks such messages itself.
  template <class M>
  helpers::Res<std::shared_ptr<Agent>> KnownAgent(const std::string& subject, M& msg);

  // The intake handlers: each checks the message or posts it to the intake
  // pool (see KnownAgent) and returns.
  void HeartbeatUpdate(const std::string& subject, const std::string& reply, ds::Ptr<ds::Heartbeat> hb);
  void StatsUpdate(const std::string& subject, const std::string& reply, ds::Ptr<ds::QuellorStatDescr> report);
  void Deployed(const std::string& subject, const std::string& reply, ds::Ptr<ds::QTXDeploy> report);
  void Undeployed(const std::string& subject, const std::string& reply, ds::Ptr<ds::QTXDeploy> report);
  void MaintenanceUpdate(const std::string& subject, const std::string& reply, std::optional<bool> value);

  // Sends the agent its base-URL certificate; failures are logged. The
  // request gives the trace id of the log lines.
  void applyBaseURLCertificate(const ds::Agent& agent, const ds::Request& req);

  // ---- Deploy and undeploy orders: fire and forget. ----
  // A packing, subject or publish failure is logged and the order is lost;
  // the caller is not told (the engine resends unanswered deploys). No log
  // line carries a source or key material.

  // Publishes the group on the agent's deploy subject: main file and
  // includes with their sources packed and no creation time, the group's
  // domains with their certificates, its root flag, `sha` (the pair's SHA),
  // the server's UID and the compile timeout. Uses the agent's ID, Name and
  // PrivateTokenID and the request's TraceID.
  void Deploy(const ds::Agent& agent, const ds::QTXGroup& group, const std::string& sha, const ds::Request& req);
  // Publishes the undeploy order of group.ID on the agent's undeploy subject.
  void Undeploy(const ds::Agent& agent, const ds::QTXGroup& group, const ds::Request& req);

  // ---- Resends of failed and lost deploys (deploy/retry.cc). ----
  // Times come from the process clock (helpers::Now); an absent or zero
  // time counts as infinitely long ago. Options deploy-retry-time,
  // deploy-retry-max and compile-timeout (the last in a log line only).

  using AgentsByID = std::unordered_map<int64_t, ds::Agent>;
  using GroupsByID = std::unordered_map<int64_t, ds::QTXGroup>;
  struct Resends {
    std::vector<ds::QGState> retries;
    std::vector<ds::QGState> lost;
  };
  // A failed pair due again: not deployed with an error, more than
  // deploy-retry-time since the failure, more than deploy-retry-time x
  // Retries (or deploy-retry-max) since the last resend, its agent (as read
  // in `agents`) Running. All comparisons strict.
  static bool retryDue(const ds::QGState& row, const AgentsByID& agents, helpers::Time now);
  // A sent but unanswered pair: not deployed, no error, never deployed, its
  // agent Running. No minimum age.
  static bool lostDeploy(const ds::QGState& row, const AgentsByID& agents);
  // The full pass's choice among `candidates` (stored rows of desired pairs
  // that are not changed in the pass; deployed rows are passed over), in
  // their order. A failed row still in its back-off logs a skip line; one
  // whose agent only is not Running logs nothing.
  Resends selectResends(const ds::Request& req, const std::vector<ds::QGState>& candidates,
                        const AgentsByID& agents) const;
  // Each row: Retries + 1 and LastRetry now, written with Update (a failure
  // is logged and the resend still goes), then Deploy with the row's agent,
  // its full group from `groups` (a missing one skips the row) and the
  // row's SHA. `pass` follows the trace id in every line ("doRetryOnly: "
  // or empty). The rows are updated in place.
  void resendLostDeploys(const ds::Request& req, std::vector<ds::QGState>& rows, const AgentsByID& agents,
                         const GroupsByID& groups, std::string_view pass = "");
  void resendRetries(const ds::Request& req, std::vector<ds::QGState>& rows, const AgentsByID& agents,
                     const GroupsByID& groups, std::string_view pass = "");
  // The retry-only pass: reads qg_states and agents only, resends the lost
  // deploys and then the due retries of the pairs in desiredPairs with their
  // groups' current files, and asks the routers' push (deployAll(0)). A row
  // of any other pair is never sent: the pass empties configSHA so that the
  // next pass runs in full and removes it. True when it resent anything;
  // false, with nothing sent, when a read fails or nothing is due.
  bool doRetryOnly(const ds::Request& req);

  // Asks for a deployment pass. While a pass runs in this process the call
  // only flags a re-run ("DeploymentUpdate already in progress, flagged for
  // re-run") and the running pass repeats; otherwise passes run on the
  // calling thread until no re-run is flagged, each re-run with the first
  // request's trace id and trigger Periodical. When some pass changed
  // anything, the gateway refreshes (basic invalidation data, then keys and
  // sessions) are posted without waiting for them. Also a bus handler; an
  // absent request counts as an empty one.
  void DeploymentUpdate(const std::string& subject, const std::string& reply,
                        ds::Ptr<ds::Request> req);
  // The bus entry of deployment-change triggers: DeploymentUpdate on the
  // work pool, a trigger that finds one still waiting to start carried by
  // it (its request's trace id is the waiting one's). Triggers are
  // delivered one after another, and a fleet coming up sends one per
  // agent: a pass for each would keep the engine minutes behind. A full
  // pool runs the pass on the delivery thread.
  void DeploymentChange(const std::string& subject, const std::string& reply, ds::Ptr<ds::Request> req);
  std::atomic<bool> deploymentChangePending{false};

  // ---- The deployment engine (deploy/engine.cc). ----

  // One pass: the fingerprint gate, then the desired pairs against the
  // stored rows, deploys of changed pairs, undeploys of stale rows, the
  // resends, every agent's expected SHA and the routing signal. True when
  // a pair changed, a stale row went or an expected SHA changed. A failed
  // load, full-group load or upsert logs its line and gives false before
  // anything is sent. Runs on the caller's thread; one at a time (the
  // DeploymentUpdate guard).
  bool doDeploymentUpdate(const ds::Request& req);
  // The desired pairs of the loader's agents and deployed groups (group,
  // agent, in the groups' load order and then the eligible agents' order),
  // SHA and mark left empty. The loader holds the agents, the groups and
  // what buildAgentAccessIndex reads.
  static std::vector<ds::QGState> DeploymentStates(const Loader& l);
  // What the last full pass that sent nothing stored: the fingerprint
  // (empty when none), the reports counter it read with it, and the pairs
  // it found desired, sorted. The gate skips only while both values are
  // still those of the database; the retry-only pass sends only to those
  // pairs. Pass thread only.
  std::string configSHA;
  std::string configReports;
  std::vector<vsKey> desiredPairs;

  // Runs `fn` once, on the timer thread, when `after` has passed on the
  // process clock; at once on the caller when `after` is not positive or
  // the handler is not set up. Tests replace it.
  std::function<void(helpers::Duration after, std::function<void()> fn)> runAfter;

  // The session under `key`, or null (also while it is being made); under
  // agentMutex.
  std::shared_ptr<Agent> Session(const std::string& key);
  // Live sessions.
  size_t Sessions();

  // One step of the routing debounce: RoutingChanged when marked.
  void runRouterDebounceTick();

  // Queues `task` on the work pool; false, and counted, when the pool is
  // full. Before Setup the task runs on the caller.
  bool Post(std::function<void()> task);
  // The same on the intake pool, which only verifies messages and hands
  // them to their sessions: it never waits behind a session's step.
  bool PostIntake(std::function<void()> task);
  // Post for a session's step; a full pool counts drops.stepDeferred.
  bool PostStep(std::function<void()> task);
  // Post, unless a task posted with the same `pending` flag has not started
  // yet: that one reads the state when it runs and covers this call too.
  bool PostCoalesced(std::atomic<bool>& pending, std::function<void()> task);
  // The gateway broadcasts after agent state changes, for PostCoalesced.
  std::atomic<bool> keySessionPending{false};
  std::atomic<bool> basicInvalidationPending{false};

  // The synchronisation scheduler; null before Setup.
  std::shared_ptr<SyncScheduler<Agent>> SyncQueue() const { return syncQueue_; }

  // Messages dropped or merged, by cause; handOff: the work pool was full.
  struct Drops : IntakeCounters {
    std::atomic<uint64_t> hbBusy{0};     // a heartbeat of the session was running
    std::atomic<uint64_t> statsBusy{0};  // a report of the session was running
  };
  Drops drops;
  // Messages the bus client dropped on the heartbeat subscription.
  int64_t SlowConsumerDrops();
  // Set by Subscribe: the heartbeat subscription, for its limits and drops.
  void HeartbeatSubscription(std::shared_ptr<qnats::Subscription> sub);
  // Logs the drops and merges since the previous call, of agents and
  // routers, when there were any; the timer calls it every 10 s.
  void reportDrops();
  // Every intake counter of agents and routers since the start, by name
  // ("agent_hb_merged", "router_sync_parked", ...), in a fixed order.
  std::vector<std::pair<std::string, uint64_t>> IntakeFigures();
  // Logs "component intake since the last report: <name> <n>, ..." of the
  // counters that moved since the previous call.
  void reportIntake();

  Tulmar* tulmar;

  // Runs at the start of every deployment pass with its request; tests
  // count and hold passes with it. A handler without a server does nothing
  // more.
  std::function<void(const ds::Request&)> onPass;
  // Called by the synchronisation worker with each session before its
  // flags are taken; tests read the flags and hold the worker with it.
  std::function<void(Agent&)> onSync;

 private:
  using agentSlot = SessionSlot<Agent>;

  void stop();
  // Empties what the gate compares: the next pass runs in full.
  void forgetGate();
  // Step 14 of a pass: every loaded agent's expected SHA from its desired
  // pairs, written to agents.sha when it differs from the loaded one, and
  // set on the live session in any case (agentMutex, then the session's
  // expectedSHAMu). True when some agent's SHA differed.
  bool writeExpectedSHAs(const Loader& l, const std::vector<ds::QGState>& desired);
  // Sets the expected SHA of each live session named (session key, SHA).
  void setSessionSHAs(std::vector<std::pair<std::string, std::string>> shas);
  // The default of runAfter.
  void runAfterOnTimer(helpers::Duration after, std::function<void()> fn);
  helpers::Res<std::shared_ptr<Agent>> newSession(const std::string& key, int64_t tokenID);
  bool postOn(std::shared_ptr<WorkPool> pool, std::function<void()> task, std::atomic<uint64_t>& full);
  // The synchronisation work of one session (sync.cc): its flags
  // are taken and cleared, then the work runs on the instance that holds
  // the agent's synchronisation lock. True when the agent did not answer
  // its configuration push in time: the scheduler parks it.
  bool syncAgent(Agent& a);
  // The timer's step: every session's tick and the end of silent ones.
  void runTimer();
  // The 60-s token re-check of a session whose own check is due at `now`:
  // a read, unless another session of the token read it within 60 s. Only
  // a token the database reports gone (no row) fails it; a read that fails
  // otherwise keeps the session and is tried again 10 s later.
  helpers::Error recheckToken(Agent& a, int64_t now);
  // GetAgent and KnownAgent.
  template <class M>
  helpers::Res<std::shared_ptr<Agent>> lookupAgent(const std::string& subject, M& msg, std::function<void()> resume,
                                                   bool knownOnly);
  // Live sessions, copied under agentMutex.
  std::vector<std::shared_ptr<Agent>> snapshot();

  std::mutex agentMutex;
  std::unordered_map<std::string, std::shared_ptr<agentSlot>> agents;  // by agent key
  std::shared_ptr<SyncScheduler<Agent>> syncQueue_;
  std::shared_ptr<WorkPool> pool_;
  std::shared_ptr<WorkPool> intake_;
  std::shared_ptr<SessionTimer> timer_;
  std::shared_ptr<SessionTimer> debounce_;  // the 500 ms routing debounce
  uint64_t timerTicks_ = 0;  // the timer thread's own count, for the drop report
  std::atomic<uint32_t> routerDirty{0};
  std::vector<std::thread> bg_;
  std::mutex hbSubMu_;
  std::shared_ptr<qnats::Subscription> hbSub_;
  // Per token id: its last successful read (Unix nanoseconds), whether a
  // read runs, and its last read that failed without an answer about the
  // token (the database away). One read a minute per token, not per
  // session: a fleet's sessions come due together, 10,000 reads a minute on
  // the work pool.
  struct tokenCheck {
    int64_t ok = 0;
    bool reading = false;
    int64_t failed = 0;
  };
  std::mutex tokenCheckMu_;
  std::unordered_map<int64_t, tokenCheck> tokenChecks_;
  // The drop counts the last report was made at.
  std::mutex reportMu_;
  uint64_t reportedHBBusy_ = 0, reportedStatsBusy_ = 0, reportedHandOff_ = 0;
  // Everything else the report shows, in its order: agents' heartbeats
  // merged, reports dropped, syncs merged, parked; routers' the same and
  // their full pool.
  std::vector<uint64_t> reportedIntake_;
  int64_t reportedSlow_ = 0;

  std::atomic<uint32_t> deploymentUpdateLock{0};
  std::atomic<bool> deploymentUpdateDirty{false};
};

}  // namespace tulmar::tulmar
