#pragma once
// Router: the session object of one live traffic router in this process,
// made by the router registry on the router's first valid message. It turns
// heartbeats into stored state: the routers row on first contact, the
// in-memory heartbeat, state and version changes mirrored into the row, the
// routing-fingerprint check that asks the handler for pushes, the UID check
// and the request for the router's full health.
//
// The session runs no thread of its own. Messages are handed over through
// mailboxes that never make the intake wait (OfferHB, OfferStats): a
// heartbeat replaces the one still pending (the newest state wins), reports
// queue a few deep. One drain per mailbox runs on the handler's work pool,
// so one heartbeat and one report run at a time. The handler's timer thread
// ends the session after 20 minutes without a message.
//
// Locks: expectedRoutingMu, rsync.mu and healthMu are leaves, held only to
// copy or set fields.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ds/heartbeat.h"
#include "ds/router.h"
#include "ds/router_health.h"
#include "ds/stats.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "qnats/nats_helper.h"
#include "qnats/subject.h"
#include "tokens/verify.h"
#include "tulmar/sessions/report_scope.h"
#include "tulmar/sessions/session_mailbox.h"
#include "tulmar/sessions/sync_scheduler.h"

namespace tulmar::tulmar {

class Tulmar;
class SessionTimer;
class Router;

// What a session needs of the registry that owns it. RouterHandler is the
// one of the server; every call may come from any pool thread.
class RouterSessionHost {
 public:
  virtual ~RouterSessionHost() = default;

  // What the sessions' intake merged or dropped.
  IntakeCounters intake;

  // The server object: database handle, bus connection, UID, store.
  virtual Tulmar& Server() = 0;
  // Ends and forgets the session under `key` (<tokenID>-<name>).
  virtual void QuitRouter(const std::string& key) = 0;
  // Pushes the full routing configuration to the router of `router`.
  virtual void DeployOne(const ds::Router& router) = 0;
  // Runs deploy-all passes until none is pending; 0: no generation.
  virtual void deployAll(int64_t generation) = 0;
  // Queues `task` on the routers' work pool; false when it is full.
  virtual bool Post(std::function<void()> task) = 0;
  // The timer thread of the sessions.
  virtual SessionTimer& Timer() = 0;
  // The synchronisation workers (syncRouter); null before they exist.
  virtual std::shared_ptr<SyncScheduler<Router>> SyncQueue() const = 0;
};

// The pending synchronisation work of a session; every field under mu.
struct routerSync {
  std::mutex mu;  // also guards the session's lastConfigSHA
  bool needConfigSync = false;
  bool needStatusFields = false;
  ds::Router router;      // the record the work was recorded with
  std::string configSHA;  // reported when the configuration sync was asked for
  std::shared_ptr<const ds::Heartbeat> statusHB;
  // The static tag names last applied without error (sorted) and when, Unix
  // nanoseconds: a heartbeat that reports them again asks for no run until
  // the refresh is due, so an unchanged report costs no statement.
  std::vector<std::string> appliedStaticTags;
  int64_t appliedStaticTagsAt = 0;
};

// "Router version <reported> is not compatible with <server>": the body of
// router.lock, sent as raw text.
std::string RouterLockText(std::string_view reported, std::string_view server);

class Router : public std::enable_shared_from_this<Router> {
 public:
  static constexpr int64_t kIdleNs = 20LL * 60 * 1000 * 1000 * 1000;
  // Statistics reports waiting for the session; more drop the oldest.
  static constexpr size_t kStatsBacklog = 4;
  // Unchanged static tags are applied again after this long, so a link
  // removed elsewhere comes back.
  static constexpr int64_t kStaticTagsRefreshNs = 10LL * 60 * 1000 * 1000 * 1000;

  // What the registry learnt of the token before the first message.
  struct Identity {
    std::string natsName;  // <tokenID>-<name>, the registry key
    std::string name;      // the key without "<tokenID>-"
    int64_t tokenID = 0;   // 0: the system token
    std::string privKey;   // the token's signing key; empty for token 0
    int64_t ownerOrgID = 0;
    tokens::PublicKey key;  // made once from privKey; empty for token 0
  };

  Router() = default;  // a bare session: health lists only
  Router(RouterSessionHost* host, Identity id);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Makes the subject generator, then the queues; a subject that cannot be
  // made is logged ("%s could not fetch subject for router: %v") and
  // returned, and the session gets no queues.
  helpers::Error Setup();
  // Starts the loop: arms the idle timer and takes part in the host's
  // timer rounds. Nothing for a session whose Setup failed.
  void Run();
  // Raises the stop signal once; the loop ends ("%s router handler(run)
  // stopped"). Steps already started run to their end.
  void Stop();

  // The hand-off, never waiting: the arrival renews the idle timer and the
  // heartbeat entry's time, the message goes to its mailbox and a drain is
  // posted unless one runs. False, and the message dropped, when the
  // session is stopped or was never set up.
  bool OfferHB(ds::Heartbeat hb);
  bool OfferStats(ds::RouterStatDescr stats);

  // One heartbeat, dropped while another one of this session runs.
  void Heartbeat(ds::Heartbeat hb);
  // One statistics report, dropped while another one of this session
  // runs: the counters (37 descriptions, 37 rows per endpoint, per domain
  // and router-wide) and the host figures, stored under the id of the
  // session's own row whatever the report names. Nothing while statistics
  // are off.
  void Stats(ds::RouterStatDescr stats);

  // The pending synchronisation work, run by the handler's sync worker
  // under the router's sync lock: static tags, then the configuration; then
  // the routing push of a running router is handed to the work pool
  // (DeployOne, built with the pushes asked for meanwhile). A lock held by
  // another instance takes the reported configuration fingerprint as
  // synchronised. True when the router did not answer its configuration
  // push in time: the scheduler parks it.
  bool syncRouter();
  // Makes the reported names static tags of the owner organisation and
  // links them to `rec` as tags and static tags, in one transaction; a
  // changed record is written once and `rec` becomes the row read back.
  // Failures are logged; what was written before them is kept.
  void HandleStaticTags(ds::Router& rec, const ds::List<std::string>& names);

  // The fingerprint of the routing configuration last pushed or confirmed.
  void setExpectedRoutingSHA(std::string sha);
  std::string ExpectedRoutingSHA() const;

  // True for the server's UID; otherwise router.setuid gets the server's
  // UID and the answer is false.
  bool ValidUID(const std::string& uid);
  // The router's full record by name and token.
  helpers::Res<ds::Router> FetchRouter() const;

  // The routing-health list: stamped with the router's id and name, then
  // replacing the list (`full`) or merged by (agent name, domain id).
  void Health(std::vector<ds::RoutingHealth> list, const ds::Router& router, bool full);
  // The gRPC-plugin list, stamped with the router's id and the time of
  // receipt, replaces the one held.
  void GRPCHealth(std::vector<ds::PluginGRPCHealth> list, const ds::Router& router);
  // Empties both health lists, under healthMu.
  void ClearHealth();
  // Copies of the lists, under healthMu for reading.
  std::vector<ds::RoutingHealth> GetRoutingHealth() const;
  std::vector<ds::PluginGRPCHealth> GetGRPCHealth() const;

  // "Router <name>(PT: <tokenID>)".
  std::string LogObjLabel() const;
  // Drops the entries naming a domain or agent that no organisation the
  // router's token serves sees, counted in intake.foreignDropped; a
  // system-token router's are all kept.
  template <class T>
  void dropForeign(std::vector<T>& items, const std::function<NamedIDs(const T&)>& named);

  // ---- Fields, in the order of the session's description. ----
  RouterSessionHost* const rh = nullptr;
  std::shared_ptr<const qnats::SubjectGenerator> subj;  // service "router", name natsName
  std::shared_ptr<Mailbox<ds::Heartbeat>> hb;           // one, the newest; null before Setup
  std::shared_ptr<Mailbox<ds::RouterStatDescr>> stats;  // kStatsBacklog
  const int64_t ownerOrgID = 0;
  const std::string name;
  std::atomic<bool> quit{false};
  const std::string natsName;
  const int64_t tokenID = 0;
  const std::string privKey;
  const tokens::PublicKey pubKey;  // verifies the session's messages
  std::atomic<uint32_t> hbLock{0};
  std::atomic<uint32_t> statsLock{0};
  std::atomic<int64_t> routerID{0};
  // The next two and lastHealthSHA are touched by the heartbeat step only,
  // one at a time under hbLock.
  std::string lastVersion;
  bool emptySHAChecked = false;
  std::string lastConfigSHA;  // under rsync.mu
  mutable std::shared_mutex expectedRoutingMu;
  std::string expectedRoutingSHA;  // under expectedRoutingMu
  std::atomic<uint32_t> queued{0};
  routerSync rsync;
  mutable std::shared_mutex healthMu;
  std::vector<ds::RoutingHealth> routingHealth;  // endpoints it probes
  std::vector<ds::PluginGRPCHealth> grpcHealth;  // its gRPC plugins
  std::string lastHealthSHA;
  // When the idle timer fires, Unix nanoseconds of the process clock; 0
  // while it is not armed. Every message moves it on.
  std::atomic<int64_t> idleAt{0};

 private:
  struct ensured {
    bool created = false;
    ds::Router rec;
  };
  helpers::Res<ensured> ensureRouterExists(const ds::Heartbeat& hb);
  int64_t mirrorState(const std::vector<std::string>& columns, ds::Router& rec);
  void handleStateChange(const ds::Heartbeat& hb, ds::Router& rec);
  void detectSHAMismatch(const ds::Heartbeat& hb, bool changed);
  // Records a configuration sync unless the router reports the fingerprint
  // last synchronised under the session's token.
  void detectConfigSHAMismatch(const ds::Heartbeat& hb, const ds::Router& rec);
  // Offers the session to the sync queue, without waiting, when work is
  // pending and it is not queued yet.
  void enqueueIfNeeded();
  // Static tags for the sync worker; the health lists unless Locked.
  void handleStatusFields(const ds::Heartbeat& hb);

  // Hands `item` to `box` and, unless a drain runs, posts one that feeds
  // `run`; `displaced` counts what gave way to it.
  template <class T>
  bool offer(const std::shared_ptr<Mailbox<T>>& box, T item, std::atomic<uint64_t>& displaced,
             void (Router::*run)(T), const std::function<bool(const T&)>& quick = {});
  // A heartbeat of a registered router that changes neither its state nor
  // its version and reports the routing it was pushed (or none, once its
  // row was found to have none): its step touches memory only (and may
  // publish), so the intake runs it on its own thread. Called by the
  // drain's owner only.
  bool quickHB(const ds::Heartbeat& h) const;
  void renewIdle();
  // The timer's look at the session; false once the loop has ended.
  bool idleStep();
  std::string key() const;

  std::atomic<bool> running_{false};
};

}  // namespace tulmar::tulmar
