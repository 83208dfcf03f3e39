#pragma once
// routers/: the server's side of the traffic routers: the live sessions
// and their registry, their synchronisation and health, the routing
// configuration's build and push, the routing generation task, and the
// router API (list, read, delete, tags and certificate, diagnostics,
// transfer). It uses the frame (tulmar/*.h, calls/, runtime/, sessions/),
// components/, config/ and qtx/, and the packages of src/ (dbl, ds, qnats,
// routerstats ...).
//
// RouterHandler: the process's registry of live router sessions (Router,
// tulmar/routers/router.h) and the entry of what routers send on their own:
// heartbeats and statistics reports. It also owns the queue of the one
// synchronisation worker and the routing-push state.
//
// Threads. A bus delivery thread checks a message of a live session itself
// (KnownRouter) and hands it to the session's mailbox; any other message it
// posts to the routers' intake pool, whose task runs GetRouter and then
// hands the message on, never waiting (tulmar/routers/router.h); the
// sessions' steps run on the work pool. Synchronisation runs on
// kSyncWorkers workers, coalesced per router (tulmar/sessions/sync_scheduler.h).
// GetRouter holds versionMutex only for the versions map and routerMutex
// only for lookup, insert and erase: a new key gets a placeholder in
// `making`, its token reads run outside both, its other messages park there
// and are posted again once the session is made, and signatures are checked
// outside every lock. versionMutex and routerMutex are never held together
// but in Setup (version first); prevRouterMu is a leaf, held only to read or
// replace an entry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ds/heartbeat.h"
#include "ds/router.h"
#include "ds/router_health.h"
#include "ds/stats.h"
#include "helpers/res.h"
#include "tulmar/runtime/bounded_queue.h"
#include "tulmar/routers/router.h"
#include "tulmar/routers/routing_build.h"
#include "tulmar/sessions/session_slot.h"
#include "tulmar/sessions/session_timer.h"
#include "tulmar/runtime/work_pool.h"

namespace tulmar::tulmar {

class Tulmar;
class Loader;

class RouterHandler : public RouterSessionHost {
 public:
  // Synchronisations running at once, at most: a router that does not
  // answer holds one for at most nats-timeout, and is parked after that.
  // Fewer on a small database pool (SyncWorkersForPool: one quarter of the
  // half the sync workers may hold).
  static constexpr unsigned kSyncWorkers = 4;
  // Session steps and intake tasks waiting for the pool: a burst of every
  // router's messages.
  static constexpr size_t kWorkQueueSize = 4096;

  // The generation functions start as the database handle's.
  explicit RouterHandler(Tulmar* t);
  // Stops and joins the worker, the pool and the timer.
  ~RouterHandler();
  RouterHandler(const RouterHandler&) = delete;
  RouterHandler& operator=(const RouterHandler&) = delete;

  // Ends the threads and sessions of an earlier set-up; then empty maps, a
  // synchronisation scheduler, the generation functions (the database
  // handle's unless set), the shared routing generation read into
  // both generation fields ("failed to initialize routing generation: %v"
  // and both 0 on error), the sync worker, the work pool, the timer thread
  // and the 200 ms routing debounce.
  // Start-up thread only, before the subscriptions.
  void Setup();

  // ---- The session's side of the registry (tulmar/routers/router.h). ----

  Tulmar& Server() override { return *tulmar; }
  // Stops the session under `key` and forgets it ("%s Stopping handler for
  // router"); an unknown key does nothing.
  void QuitRouter(const std::string& key) override;
  // Builds and publishes the full configuration of `router` to its
  // session's router.deploy subject. The session is looked up under the
  // read lock and used after it: heartbeat intake takes the write lock for
  // every message and must not wait for a build. The fingerprint map and
  // the expected fingerprint change only after a successful publish.
  // Routers asked for while a caller builds are built by that caller, with
  // one load for all of them (a fleet's first synchronisations come
  // together), and the other callers return at once.
  void DeployOne(const ds::Router& router) override;
  // Raises the pending generation to `generation` (0: none), asks for a
  // pass and, unless this process runs passes already, runs them on the
  // caller until none is pending. A request for a generation the running
  // pass covers asks for nothing more.
  void deployAll(int64_t generation) override;
  // Calls, the last generation asked for and passes that got past the
  // advisory lock: what tests watch.
  std::atomic<uint64_t> deployAllCalls{0};
  std::atomic<int64_t> deployAllGeneration{0};
  std::atomic<uint64_t> deployAllPasses{0};
  // Before Setup the task runs on the caller.
  bool Post(std::function<void()> task) override;
  // The same on the intake pool, which only verifies messages and hands
  // them to their sessions: it never waits behind a session's step.
  bool PostIntake(std::function<void()> task);
  SessionTimer& Timer() override { return *timer_; }

  // ---- Intake: bus handlers; both return at once. ----

  // Posts GetRouter and the hand-off of `hb` to the pool. A refusal:
  // warning "failed to get router for hb %v". A heartbeat still pending for
  // the session gives way to this one (intake.hbMerged); a full pool drops
  // the message (intake.handOff).
  void HeartbeatUpdate(const std::string& subject, const std::string& reply, ds::Ptr<ds::Heartbeat> hb);
  // The same for a report: "failed to get router for StatsUpdate %v"; the
  // oldest waiting report gives way (intake.statsDropped).
  void StatsUpdate(const std::string& subject, const std::string& reply, ds::Ptr<ds::RouterStatDescr> stats);

  // ---- Lookup. ----

  // Names the sender by the subject's bus key, checks a heartbeat's version
  // (an unsupported one is recorded in `versions` and, unless the router is
  // Locked, answered on router.lock), refuses statistics of a key whose
  // last heartbeat had an unsupported version, decodes the signature,
  // refuses a token that the key does not start with, makes, registers,
  // sets up and starts the session of a new key, then verifies the
  // signature with the session's key (not for token 0). The message's
  // Signature is empty afterwards. A null message, or one of another type:
  // "Unknown message type". While another message of the key makes the
  // session, a call with `resume` parks it (tulmar/sessions/session_slot.h) and gives
  // null with the message untouched; `resume` runs once the session is made
  // or failed. Without it the call waits.
  helpers::Res<std::shared_ptr<Router>> GetRouter(const std::string& subject, ds::Heartbeat* hb,
                                                  std::function<void()> resume = {});
  helpers::Res<std::shared_ptr<Router>> GetRouter(const std::string& subject, ds::RouterStatDescr* stats,
                                                  std::function<void()> resume = {});
  template <class M>
  helpers::Res<std::shared_ptr<Router>> GetRouter(const std::string& subject, M* /*other*/,
                                                  std::function<void()> /*resume*/ = {}) {
    return getRouter(subject, routerMessage{}, {});
  }
  // GetRouter's checks for a key whose session is live; null, with the
  // message untouched, for any other key: the intake pool takes those.
  // Never waits, so the bus delivery thread checks such messages itself.
  helpers::Res<std::shared_ptr<Router>> KnownRouter(const std::string& subject, ds::Heartbeat* hb);
  helpers::Res<std::shared_ptr<Router>> KnownRouter(const std::string& subject, ds::RouterStatDescr* stats);

  // Every live session's routing-health list, in no fixed order.
  std::vector<ds::RoutingHealth> GetAllRoutingHealth();
  // Every live session's gRPC-plugin health list.
  std::vector<ds::PluginGRPCHealth> GetAllGRPCHealth();

  // The routers of `routers` that the owner organisation of QTX group
  // `qgID` may use: no private token, a token it owns, or one shared with
  // it. Group owners, token owners and shared tokens come from `l`; a group
  // without owner row counts as organisation 0.
  std::vector<ds::Router> ValidRouters(int64_t qgID, const Loader& l, const std::vector<ds::Router>& routers);
  bool ValidRouter(int64_t qgID, const Loader& l, const ds::Router& router);

  // ---- Registry. ----

  // The session registered under `key`, or null; under the read lock.
  std::shared_ptr<Router> Get(const std::string& key) const;
  // Registers the session under `key`, replacing an earlier one.
  void Put(const std::string& key, std::shared_ptr<Router> router);

  // ---- Routing push. ----

  // The pause before a pass is tried again while another instance holds
  // the deploy-all lock.
  static constexpr std::chrono::milliseconds kDeployAllRetry{300};
  static constexpr std::chrono::milliseconds kRoutingDebounceTick{200};
  // The routers a deploy-all pass builds and pushes at a time.
  static constexpr size_t kDeployAllBuilders = 4;

  // Runs deployAll with the shared generation when it differs from the one
  // this process applied ("failed to get routing generation: %v").
  void ReconcileRoutingGeneration();
  // Raises the shared generation and pushes to every running router, in the
  // caller's task; a failed raise ("failed to bump routing generation: %v")
  // pushes without generation.
  void RoutingChanged();
  // Asks the 200 ms debounce for one RoutingChanged; one atomic store.
  void MarkRoutingDirty();
  // Calls of RoutingChanged: what tests watch.
  std::atomic<uint64_t> routingChanges{0};
  // The debounce's ticker. Setup starts it with kRoutingDebounceTick unless
  // startRoutingDebounce is false; a test then ticks it by hand (Tick).
  SessionTimer& RoutingDebounce() { return *debounce_; }
  bool startRoutingDebounce = true;

  // One build of a router's configuration with the fingerprints of its
  // sets, keyed by QTX group id (a set without fingerprint left out).
  struct RoutingBuild {
    ds::RoutingConfig config;
    std::map<int64_t, std::string> sets;
  };
  // Builds for one router against the routers list (empty: the loaded
  // routers). The record's SHA follows the builder's update. A pass calls
  // it from several threads at once, each with a record of its own.
  using RoutingBuilder = std::function<helpers::Res<RoutingBuild>(ds::Router& router,
                                                                  const std::vector<ds::Router>& routers)>;
  // Loads what the builds of one pass share (with every router when
  // `withRouters`) and gives the builder over it; an error is the load's.
  // Unset: LoadRoutingPass.
  std::function<helpers::Res<RoutingBuilder>(bool withRouters)> newRoutingPass;
  // The pass over the server's database: the routing loader, one build
  // context and one rules cache ("no database handle" without one).
  helpers::Res<RoutingBuilder> LoadRoutingPass(bool withRouters);

  // The full configuration of one router with its own load.
  helpers::Res<ds::RoutingConfig> GetRoutingConfiguration(ds::Router router, const std::vector<ds::Router>& routers);

  // The fingerprints of what was last pushed to or confirmed for a router:
  // the configuration's fingerprint and its sets'. Never changed once
  // stored, so readers keep a reference outside prevRouterMu.
  struct RoutingFingerprints {
    std::string sha;
    std::map<int64_t, std::string> sets;
  };
  // The diff form of `config` against the sets of `previous`, or nothing
  // when no set changed and no group went away.
  static std::optional<ds::RoutingConfig> buildRoutingDiff(const std::map<int64_t, std::string>& previous,
                                                           const std::map<int64_t, std::string>& current,
                                                           const ds::RoutingConfig& config);
  // Sets the expected fingerprint of the session of that router on this
  // instance, when it has one.
  void setRouterExpectedSHA(const std::string& name, int64_t tokenID, const std::string& sha);
  void updateRouterRSCache(int64_t routerID, std::shared_ptr<const RoutingFingerprints> fingerprints);
  void clearRouterRSCache(int64_t routerID);
  std::shared_ptr<const RoutingFingerprints> routerRSCache(int64_t routerID);

  std::shared_ptr<SyncScheduler<Router>> SyncQueue() const override { return syncQueue; }

  // ---- Routing configuration (tulmar/routers/routing_build.h). ----

  // The routing configuration of `router` from the loader's groups, the
  // routers of `routers` (empty: the loader's) and the pass's context and
  // rules cache (null: rules resolved afresh). When its fingerprint differs
  // from router.SHA, the served groups' router_states rows are upserted,
  // the router's other rows deleted and the new SHA stored, in the row and
  // in `router`. On error the configuration built so far comes with it and
  // is not to be published. Uses the server's database handle.
  helpers::Res<ds::RoutingConfig> getRoutingConfiguration(ds::Router& router, const std::vector<ds::Router>& routers,
                                                          const Loader& l, routingBuildContext& ctx,
                                                          qgRoutingRulesCache* rulesCache);
  // The objects the lookup order of the group's rule names, every read in
  // all organisations; a cached entry without any read. On error nothing
  // is cached.
  helpers::Res<qgRoutingRules> loadQGRoutingRules(const ds::QTXGroup& group, qgRoutingRulesCache* rulesCache);

  // ---- Fields, in the order of the handler's description. ----
  Tulmar* tulmar;
  std::map<std::string, std::shared_ptr<Router>> routers;  // by bus key, under routerMutex
  std::map<std::string, bool> versions;                    // by bus key, under versionMutex
  mutable std::shared_mutex routerMutex;
  std::mutex versionMutex;
  // Keys whose session is being made, under routerMutex.
  std::map<std::string, std::shared_ptr<SessionSlot<Router>>> making;
  std::atomic<uint32_t> deployAllLock{0};
  std::atomic<uint32_t> deployAllDirty{0};
  std::atomic<uint32_t> routingDirty{0};
  std::atomic<int64_t> routingGeneration{0};
  std::atomic<int64_t> pendingRoutingGeneration{0};
  std::shared_ptr<SyncScheduler<Router>> syncQueue;
  // Router id to what was last pushed to it, under prevRouterMu.
  std::map<int64_t, std::shared_ptr<const RoutingFingerprints>> prevRouterRS;
  std::mutex prevRouterMu;
  std::function<helpers::Res<int64_t>()> getRoutingGeneration;
  std::function<helpers::Res<int64_t>()> bumpRoutingGeneration;

 private:
  // The message GetRouter looks at: one of the two, or none.
  struct routerMessage {
    ds::Heartbeat* hb = nullptr;
    ds::RouterStatDescr* stats = nullptr;
  };
  helpers::Res<std::shared_ptr<Router>> getRouter(const std::string& subject, routerMessage msg,
                                                  std::function<void()> resume, bool knownOnly = false);
  // The message's signature (its envelope's payload) checked with `key`:
  // "signature validation (valid: false), ..." when it does not verify.
  static helpers::Error verifyWith(const tokens::PublicKey& key, const std::string& signature, routerMessage msg);
  // The same with the key of private token `tokenID` (the token read's
  // error unchanged); nothing to check for the system token.
  helpers::Error verifyFirst(int64_t tokenID, const std::string& signature, routerMessage msg);
  // The new session of `key` under token `tokenID`, registered and started.
  // Takes routerMutex itself, only to register it.
  helpers::Res<std::shared_ptr<Router>> newRouter(const std::string& key, int64_t tokenID);
  // Empties the health of other sessions of `name` under another key; takes
  // routerMutex to find them, not for their reads.
  void clearStaleHealth(const std::string& name, const std::string& key, int64_t tokenID);
  void stop();

  // The 200 ms debounce step: one RoutingChanged when marked.
  void runRoutingDebounce();
  // One deploy-all pass. A router whose build, subject or publish fails is
  // logged and skipped; the others are still pushed, and the pass does not
  // count as completed.
  struct passResult {
    bool completed = false;
    bool retry = false;
  };
  passResult doDeployAll();
  // The full push of each router of `batch` that has a session, over one
  // load; for DeployOne.
  void deployBatch(const std::vector<ds::Router>& batch);
  // One build with a load of its own, for GetRoutingConfiguration ("failed
  // to load data, %w").
  helpers::Res<RoutingBuild> buildOne(ds::Router& router, const std::vector<ds::Router>& routers);
  // newRoutingPass when set, else LoadRoutingPass.
  helpers::Res<RoutingBuilder> routingPass(bool withRouters);
  // Sets the generation functions that are unset to the database handle's.
  void defaultGenerationFunctions();
  // Publishes `config` on `subject` unless its JSON is above the bus limit
  // ("routing config for router %s is %d bytes, above the bus limit %d").
  helpers::Error publishRoutingConfig(const ds::Router& router, const std::string& subject,
                                      const ds::RoutingConfig& config);
  // The generation of the pass in progress, 0 between passes.
  std::atomic<int64_t> passGeneration_{0};
  // DeployOne's routers waiting for a build, by bus key (the newest record),
  // under deployOneMu_; deployOneLock_ is held by the caller building them.
  std::mutex deployOneMu_;
  std::map<std::string, ds::Router> deployOnePending_;
  std::atomic<uint32_t> deployOneLock_{0};

  std::shared_ptr<WorkPool> pool_;
  std::shared_ptr<WorkPool> intake_;
  bool postOn(std::shared_ptr<WorkPool> pool, std::function<void()> task);
  std::shared_ptr<SessionTimer> timer_ = std::make_shared<SessionTimer>();
  std::shared_ptr<SessionTimer> debounce_ = std::make_shared<SessionTimer>();
};

}  // namespace tulmar::tulmar
