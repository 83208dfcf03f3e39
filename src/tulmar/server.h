#pragma once
// Tulmar: the server object. One per process; it owns every long-lived
// service (database handle, bus connection, handlers), the process's
// identity and the guard words of the periodic tasks (`tasks`, one state
// per task of the subsystem list, subsystems.cc). Start-up fills it and then calls Subscribe,
// the first step that lets other threads reach it: every field handlers
// read without a lock is set before that and only read afterwards.
// `geoReference` and `uiServerCertIDs` are replaced atomically as a whole;
// the guard words change only by compare-and-swap, store and exchange.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ds/agents.h"
#include "ds/auth.h"
#include "ds/tenancy.h"
#include "ds/debug.h"
#include "ds/invalidations.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "helpers/text.h"
#include "helpers/time.h"
#include "helpers/uptime.h"
#include "qnats/nats_helper.h"
#include "qnats/nats_wrapper.h"
#include "qnats/registrar.h"
#include "qnats/subject.h"
#include "tokens/verify.h"
#include "tulmar/runtime/coalesced_run.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/sessions/report_scope.h"
#include "tulmar/runtime/task.h"

namespace tulmar::dbl {
class DBL;
}
namespace tulmar::ds {
struct Invalidation;
struct AgentInvalidation;
struct QTXGroup;
struct RollingUpgrade;
struct Router;
}  // namespace tulmar::ds
namespace tulmar::dbm {
class MemoryDB;
struct Component;
}  // namespace tulmar::dbm
namespace tulmar::monitoring {
struct TLSConfig;
}
namespace tulmar::git {
class GitClient;
}
namespace tulmar::mfa {
class TOTP;
}
namespace tulmar::mmdb {
class GeolocationReference;
}

namespace tulmar::tulmar {

// Services that their subsystems define.
class AgentHandler;
class RouterHandler;
class Router;
class apiHandler;
struct DebugFanout;
using git::GitClient;
// The management interface's certificate and key.
using TLSConfig = monitoring::TLSConfig;

// The unique-identifier source: 22 characters of [0-9A-Za-z] per call.
using UIDSource = std::function<std::string()>;
UIDSource NewNID();

// What the version gate decided: no error, go on; an error that is not
// fatal, retry the database set-up; a fatal one, end the process.
struct VersionGate {
  bool fatal = false;
  helpers::Error err;
};

// Sealed into the digest of every usage record (dbl::Hash). Stored digests
// depend on it: never change it.
inline constexpr std::string_view kUsageSeal = "3thoOnNQPivJNv9HlCC3soHrWXqCiFqv";

class Tulmar {
 public:
  Tulmar();
  ~Tulmar();
  Tulmar(const Tulmar&) = delete;
  Tulmar& operator=(const Tulmar&) = delete;

  // ---- Fields, in the order of the server object's description. ----
  std::shared_ptr<dbl::DBL> dbl;
  std::shared_ptr<GitClient> gitClient;
  std::shared_ptr<qnats::NatsHelper> nc;
  std::shared_ptr<AgentHandler> ah;
  std::shared_ptr<apiHandler> apih;
  std::shared_ptr<RouterHandler> rh;
  std::shared_ptr<const qnats::SubjectGenerator> sgen;   // service "tulmar"
  std::shared_ptr<const qnats::SubjectGenerator> rsgen;  // service "router", name "*"
  std::string pid;
  qnats::ClientOptions natsOpts;
  std::string UID;  // of the versions row
  std::atomic<std::shared_ptr<const mmdb::GeolocationReference>> geoReference;
  std::atomic<uint32_t> statesSeeded{0};
  helpers::Time lastHBReconcile;  // by reconcileHBStates: before the loop, then under HandleStates' guard
  std::atomic<uint32_t> basicInvalidationLock{0};
  // The guard words and wake-up channels of the periodic tasks.
  TaskStates tasks;
  std::unique_ptr<helpers::Uptime> uptime;
  UIDSource nid;
  std::string componentID;
  std::string hostname;
  std::shared_ptr<const TLSConfig> mgmtTlsConfig;
  std::shared_ptr<mfa::TOTP> mfaService;
  std::atomic<std::shared_ptr<const std::vector<int64_t>>> uiServerCertIDs;

  // ---- Version gate and ping. ----

  // At start-up, before any task: makes sure the versions table exists,
  // then compares this server's version with the row's: goes on, refuses to
  // start ("old version", fatal), or waits 10 s at a time while an
  // incompatible instance keeps the row fresh. A database that cannot be
  // reached while the table is checked is not fatal: the caller retries.
  VersionGate ValidTulmarVersion();
  // Writes the server's version and the current time into the row; returns
  // at once while another refresh holds the task's guard
  // (instances/version_refresh.cc).
  void UpdateVersionTimestamp();
  // Announces this instance on the ping subject.
  void SendPing();
  // Handler of the ping subject: registers servers and gateways in the
  // in-memory store, answers a ping that has a reply subject.
  void Ping(const std::string& subject, const std::string& reply, ds::Ptr<ds::Message> msg);
  // "N/A", or the server's major and minor numbers.
  bool ValidVersion(std::string_view version) const;
  // The three numbers; 0, 0, 0 (with the error "failed to parse version %s"
  // logged) for a text that does not parse.
  helpers::Version ParseVersion(std::string_view version) const;

  // ---- Debug. ----

  // The full debug report of this instance; `payload` is not used.
  ds::TulmarDebug GetDebug(const std::string& payload);
  // Handler of this instance's own debug subject: answers with the report
  // as plain JSON.
  void Debug(const std::string& subject, const std::string& reply, std::string payload);
  // Copies of the live server and API-gateway instances; waits 5 s and reads
  // again while no server instance is known yet.
  std::pair<std::vector<dbm::Component>, std::vector<dbm::Component>> GetComponents();
  // Asks every registered server instance and API gateway and every agent
  // and router row for its debug report, all at once on one fan-out, and
  // sets the report's four component lists (a list whose table read fails
  // stays null); the other fields are left alone. `label` prefixes the log
  // lines and is the payload of every request. Returns once every request
  // has been answered or timed out; the error is always empty.
  helpers::Error getSystemDebugFromComponents(ds::SystemDebug& report, const std::string& label);
  // One request each, added to `fanout`; when it ends its entry is appended
  // to the report's list for the kind while holding `mu`. Nothing is added
  // when the subject cannot be formed.
  void requestTulmarDebug(DebugFanout& fanout, std::mutex& mu, const std::string& label, ds::SystemDebug& report,
                          const std::string& componentID, const std::string& hostname, helpers::Time lastSeen);
  void requestApiGWDebug(DebugFanout& fanout, std::mutex& mu, const std::string& label, ds::SystemDebug& report,
                         const std::string& componentID, const std::string& hostname, helpers::Time lastSeen);
  void requestAgentDebug(DebugFanout& fanout, std::mutex& mu, const std::string& label, ds::SystemDebug& report,
                         ds::Agent row);
  void requestRouterDebug(DebugFanout& fanout, std::mutex& mu, const std::string& label, ds::SystemDebug& report,
                          ds::Router row);

  // ---- Dispatch. ----

  // Makes the subject generators, stores the default impersonation
  // resolver, registers this object's own handlers and the API handlers
  // (subsystems.cc), warns once of each handler that rows name but
  // nobody registered, and subscribes every row of the dispatch table whose
  // handler is registered: plain rows first, then the queue group "tulmar".
  // Returns the first failure; the subscriptions made before it stay
  // active.
  helpers::Error Subscribe();
  // The threads that read and run the API calls, made by Subscribe (one
  // call at once fewer than the API calls' share of the database pool has
  // connections) unless set before; stopped before anything they reach.
  std::unique_ptr<CallPool> apiCalls;
  // How long one statement of an API call may run (dbl/api_calls.h); Setup
  // sets nats-timeout, the caller's wait for the answer, which no answer
  // after it would reach. Zero: unbounded. Read by Subscribe.
  helpers::Duration apiStatementBound{};
  // Handlers by name, filled before Subscribe.
  Handlers handlers;
  // The subscriptions Subscribe made, in order.
  std::vector<std::shared_ptr<qnats::Subscription>> subscriptions;
  // The rows Subscribe bound to a handler.
  std::vector<Binding> boundRows;

  // ---- Component keys. ----

  // The 64-byte Ed25519 private key of private token `id`, derived from its
  // stored token text, for checking signed agent and router messages. No
  // such row, or a failed read: "could not get token <id> from DB (wrong
  // token?), " and the read's error, which stays matchable (ErrNoRows).
  helpers::Res<std::string> ValidateToken(int64_t id);
  // What the first message of a component signed with private token `id`
  // needs: ValidateToken's key (its error unchanged), the key's public half
  // made once, and the owner organisation of the token's ownership row
  // ("could not get owner for token %d from DB (wrong token?), %w"). A
  // token read successfully within the last 60 s (the sessions' re-check
  // period) serves again without a read: a fleet's sessions of one token
  // are made together. Failures are not kept.
  struct TokenIdentity {
    std::string privKey;
    tokens::PublicKey key;
    int64_t ownerOrgID = 0;
  };
  helpers::Res<TokenIdentity> ComponentToken(int64_t id);
  static constexpr int64_t kComponentTokenTTLNs = 60'000'000'000;
  // What the organisations private-token components serve see of the
  // resources their statistics and health reports name.
  ReportScopes reportScopes;

  // ---- Start-up (startup.cc). ----

  // In order: uptime tracker, file permissions, git service, identity-provider
  // time limit, component id, host name, bus options; then the bus (retried
  // every second, a warning only in seconds divisible by 5) and the database
  // (retried every 5 s); the agent and router handlers, the TOTP service, the
  // API handler, the process id; last Subscribe ("subscribe failed, %w").
  helpers::Error Setup();
  // Reads the component id from "tulmar.uid" in base-dir, or makes one and
  // writes it there. Nothing when it is set already.
  helpers::Error SetComponentID();
  // Connects to nats-server with natsOpts; the client's error unchanged.
  helpers::Error ConnectNats();
  // Opens the database once per process, logs its version, runs the version
  // gate (a fatal verdict ends the process with 1), migrates once per
  // process, then seeds and re-reads the UI-server configuration. A failed
  // call leaves nothing half-done for the next one to skip.
  helpers::Error SetupDB(bool debug);

  // ---- Main loop (runtime/mainloop.cc). ----

  // Starts the management interface, runs the start-up tasks once, then
  // serves the periodic tasks until the process ends.
  [[noreturn]] void Run();
  // Loads the geolocation reference data and publishes it in geoReference.
  void InitGeolocations();

  // ---- Tasks of other subsystems. ----
  //
  // Each defined beside its periodic task under tasks/ (a pass that takes
  // a guard takes its task's word in `tasks`), or in the file of its
  // subsystem (auth/admin_tasks.cc, config/uiserver_config.cc). Until the subsystem is built
  // each keeps its guard, lock and log lines and does no work of its own.

  // Creates or updates the system administrator; true when user and
  // password both came from the environment.
  helpers::Res<bool> CreateUpdateSystemAccount();
  // Resets the MFA of a system administrator; true when the user name came
  // from the environment.
  helpers::Res<bool> ResetSystemAdminMFA();
  // Re-reads the UI-server certificate ids into uiServerCertIDs.
  helpers::Error refreshUIServerCertIDs();
  // Rotates the JWT signing keys (auth/key_rotation.cc): a new key when
  // none is younger than half of max-key-age, made before "LOCK TABLE keys"
  // is taken so that key reads never wait for the RSA work; beyond the two
  // newest, keys no session row names are deleted. Deletions and the new
  // key commit together; a run that changed something broadcasts, even
  // when its transaction failed. Errors are logged.
  void GenerateJWTKeys();
  // ---- Basic invalidation data for the API gateways (invalidation/basic.cc). ----
  //
  // Computed anew from the database for every request and broadcast, one
  // computation at a time in the process (basicInvalidationLock): a call
  // that finds it taken does nothing. Failures are logged, never sent.

  // Broadcasts the data on v1.apigw.invalidationbasic.update.
  void BasicInvalidationUpdate();
  // Handler of v1.tulmar.invalidationbasic.all: answers on `reply`; the
  // payload is only logged.
  void BasicInvalidationRequest(const std::string& subject, const std::string& reply, std::string payload);
  // The domains' agents and every agent serving some domain, both present
  // (empty when nothing is deployed); nullopt when another computation holds
  // the flag; "Could not retrieve agents, " and the read's error.
  helpers::Res<std::optional<ds::BasicInvalidationData>> getBasicInvalidationData();
  // Pushes the snapshot to every API gateway (v1.apigw.keys.update), after
  // the caller's commit. Failures are logged and send nothing. Returns once
  // a broadcast begun after the call is out: one being built when the call
  // comes may miss the caller's change, so the caller waits for the next,
  // which the callers waiting meanwhile share.
  void KeySessionUpdate();
  CoalescedRun keySessionBroadcasts;
  // One build and publish of the snapshot.
  void broadcastKeySessions();
  // Handler of v1.tulmar.keys.all: the payload is the gateway's version as
  // plain text. An incompatible one gets the refusal (this server's
  // version, Quit set, no maps); the others the snapshot. A snapshot that
  // cannot be built gets no reply.
  void KeySessionRequest(const std::string& subject, const std::string& reply, std::string payload);
  // The snapshot: public keys by id, every session by uid with its
  // organisation and gateway-enforced permissions, the deployed domains of
  // the sessions' organisations; Version empty, Quit false. A failed read or
  // key parse fails it; a session whose rights cannot be computed is only
  // left out. Permission rows are read in one statement for all sessions.
  helpers::Res<ds::Auth> GetKeySessions();
  // The public halves of `keys` by id; parsed again only for another key
  // set than last time.
  helpers::Res<std::map<int64_t, std::optional<ds::RSAPublicKey>>> publicKeysOf(const std::vector<ds::Key>& keys);
  // Redeploys track-latest groups; one pass at a time in the process and,
  // under the session lock LockDeploy, across instances.
  void HandleAutomaticDeploys();
  // One pass (deploy/automatic_deploys.cc): the deployed tracking groups
  // whose newest stored versions, or whose branch head, differ from what
  // they run are deployed with those files, in runs of at most 5 groups
  // on tasks of their own; outcomes go to the audit log. Returns only the
  // failures that end the whole pass; one group's failure is logged and
  // never stops the others.
  helpers::Error doHandleAutomaticDeploys();
  // Drives the rolling upgrades: flags a pass, and under the task's guard
  // and the session lock LockRollingUpgrade repeats passes while flagged.
  void HandleRollingUpgrades();
  // One pass over every rolling upgrade (deploy/rolling_upgrades_task.cc), on
  // one reading of the process clock: fails the entries of Down agents,
  // starts the next entries as the interval allows, auto-applies finished
  // upgrades, and runs the deployment engine once when it started any.
  // The only error is a failed read of the list.
  helpers::Error doHandleRollingUpgrades();
  // Promotes an upgrade whose entries have all succeeded, when it asks for
  // it, in one transaction, then runs the deployment engine; a failure is
  // logged and leaves everything as it was.
  void checkAndAutoApplyRollingUpgrade(const ds::RollingUpgrade& upgrade);
  // Renews ACME certificates under the session lock LockAcmeRenewal.
  void RenewAcmeCertificates();
  // Wakes the rolling-upgrade driver; a pending wake-up absorbs this one.
  void NotifyRollingUpgrade();
  // Retries due invalidations; at most kInvalidationRetryUnits scans at once,
  // each holding its unit until all its runs have ended.
  void RetryInvalidation();

  // ---- Cache invalidation runs (invalidation/run.cc). ----

  // Runs one invalidation in state 1 or 4 to its end or to its time limit,
  // whichever comes first, and stores it once; other states are left
  // alone. Callers start it as a task of their own. The fan-out is a
  // second task that owns the record with the run and may outlive it;
  // what it changes after the run stored the record is not stored.
  void Invalidate(std::shared_ptr<ds::Invalidation> inv, std::vector<ds::AgentInvalidation> agents);
  // The fan-out: requests to the agents batch by batch over one private
  // inbox, their results stored as error rows, the record's state, errors
  // and monitored agents changed under its lock.
  void doInvalidate(const std::shared_ptr<ds::Invalidation>& inv, std::vector<ds::AgentInvalidation> agents);
  // What trySendInvalidationToAgent did for one agent: the requests it
  // published (also when it failed later), whether it left deployed groups
  // out for a monitored invalidation, and the failure that ended it.
  struct InvalidationSend {
    int sent = 0;
    bool skipped = false;
    helpers::Error err;
  };
  // Publishes one request per deployed group of the agent that carries
  // some of the invalidation's domains, with the inbox as reply subject.
  InvalidationSend trySendInvalidationToAgent(const std::string& inbox, const std::shared_ptr<ds::Invalidation>& inv,
                                              const ds::QTXGroup& group, const ds::AgentInvalidation& agent);
  // Fan-outs still running, the ones that outlived their run included; the
  // object must not go away before this is 0.
  std::atomic<int> invalidationFanOuts{0};
  // Runs the invalidations API started that are still going; the object
  // must not go away before this is 0 either.
  std::atomic<int> invalidationRuns{0};
  // ACME attempts the certificate API started that are still going; the
  // object must not go away before this is 0.
  std::atomic<int> acmeAttempts{0};
  // Configuration changes the config and config-set calls started that are
  // still going; the object must not go away before this is 0.
  std::atomic<int> configurationChanges{0};
  // Rolls the raw statistics up with the keep-stats-* retentions when
  // ShouldCollectStatistics; a failure is logged, never returned. "failed to
  // get lock" while a run holds the task's guard.
  helpers::Error AggregateStatistics();
  // Statistics are on while some keep-stats-* retention is above zero; the
  // agent and router intake store no reports while they are off.
  bool ShouldCollectStatistics() const;
  // Adds the counts of agents and of routers not Down to the usage records
  // "a" and "r", both in one transaction; a failure is logged and returned.
  // "failed to get lock" while a run holds the task's guard.
  helpers::Error CollectDataPoints();

  // ---- Component liveness (components/liveness.cc). ----
  //
  // Times come from the process clock (helpers::Now), the start time from
  // `uptime`, which reads the same clock. None of these returns an error:
  // each failure is logged and ends only the component at hand.

  // One pass under the task's guard: after the first hb-timeout since the start
  // and while the bus is connected, marks every agent and router whose last
  // heartbeat is older than hb-timeout Down, in memory and in its row, once
  // per silence. Reconciles the heartbeat entries first on the first pass
  // and every 300 s.
  void HandleStates();
  // Seeds the heartbeat entries from the agents and routers rows not Down
  // (an existing entry stays) and drops the entries without a row.
  void reconcileHBStates();
  // The router session registered under the heartbeat key, or null.
  std::shared_ptr<Router> routerHandler(const std::string& key) const;
  // Asks every agent for a heartbeat (JSON null on its heartbeat subject);
  // routers are not asked.
  void TriggerHeartbeats();
  // Drops components silent for longer than remove-components-after and,
  // with autoremove-agents or autoremove-routers, deletes such agents or
  // routers with their rows. Nothing during the first hb-timeout.
  void RemoveOldComponents();

  // ---- Retention (retention/retention.cc). ----

  // One clean-up pass under the task's guard: RemoveOldComponents, then
  // the old audit entries, finished invalidations, expired sessions,
  // orphaned ownerships, old component tokens, used one-time codes and
  // stale MFA enrolments. A failed step is logged; the later ones still run.
  void DeleteOldEntities();

  // ---- The graceful stop (runtime/stop.cc). ----

  // Stops serving: drains every subscription Subscribe made (the bus server
  // takes them back at once, so a queue group's other instances get what
  // comes next, while the handlers finish what this instance received),
  // runs the stop hooks (work handed to threads of their own: the long
  // calls of the API handler, worker pools), then flushes and closes the
  // bus so the last replies go out. Gives up waiting after `limit`; false
  // when something was still running then.
  bool StopServing(helpers::Duration limit);
  // Work StopServing waits for after the drain, each given the time left.
  // Registered at start-up, before the loop.
  std::vector<std::function<void(helpers::Duration)>> stopHooks;

  // ---- Settings the tests replace. ----

  // Ends the process with the status; flushes standard output and error
  // first and runs no exit handlers.
  std::function<void(int)> exitProcess;

  // The server's version: the build's, "N/A" for a build without one.
  // Set it with SetVersion before ValidTulmarVersion.
  const std::string& Version() const { return version_; }
  void SetVersion(std::string version);
  // How the version gate waits; sleeps by default.
  std::function<void(helpers::Duration)> sleepFor;
  // The in-memory store; the process-wide one by default.
  dbm::MemoryDB* memdb;
  // A new signing key as PKCS #1 DER; a 4096-bit RSA key by default.
  std::function<helpers::Res<std::string>()> newSigningKey;

 private:
  // The handlers of this object's own subjects.
  void registerHandlers();

  std::string version_;
  helpers::Version parsed_;  // written at start-up only
  // Set once the migrations of this process succeeded.
  bool migrated_ = false;
  // ComponentToken's successful reads, by token id, with their time.
  struct readToken {
    TokenIdentity identity;
    int64_t readAt = 0;
  };
  std::mutex componentTokensMu_;
  std::map<int64_t, readToken> componentTokens_;
  // publicKeysOf's last key set (ids and bytes) and its public halves.
  std::mutex pubKeysMu_;
  std::vector<std::pair<int64_t, std::string>> pubKeysOf_;
  std::map<int64_t, std::optional<ds::RSAPublicKey>> pubKeys_;
};

// The state after a fan-out, under the record's write lock: success gives
// 2; otherwise 1 becomes 5 when monitored and 3 when not, 4 becomes 5, and
// any other state stays.
void resolveState(ds::Invalidation& inv, bool success);

}  // namespace tulmar::tulmar
