#pragma once
// RouterHandler: the registry of router sessions (Router, tulmar/router.h).
// What is here is what start-up, the main loop and the sessions need now:
// the session, version and routing-set maps, the synchronisation queue with
// its two workers, the sessions' work pool and timer thread, and the
// routing-generation reconciliation, which has nothing to reconcile yet.
// The intake and the routing pushes come with the router subsystem.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ds/router.h"
#include "tulmar/bounded_queue.h"
#include "tulmar/router.h"
#include "tulmar/session_timer.h"
#include "tulmar/work_pool.h"

namespace tulmar::tulmar {

class Tulmar;

class RouterHandler : public RouterSessionHost {
 public:
  static constexpr size_t kSyncQueueSize = 256;
  static constexpr int kWorkers = 2;
  // Session steps waiting for the pool: a burst of every router's messages.
  static constexpr size_t kWorkQueueSize = 4096;

  explicit RouterHandler(Tulmar* t) : tulmar(t) {}
  // Stops and joins the workers.
  ~RouterHandler();
  RouterHandler(const RouterHandler&) = delete;
  RouterHandler& operator=(const RouterHandler&) = delete;

  // Closes the channels of an earlier set-up, waits for its threads and
  // stops its sessions; then empty maps, a queue of kSyncQueueSize routers,
  // a fresh done signal, kWorkers workers draining the queue, the work pool
  // and the timer thread. Start-up thread only.
  void Setup();

  // The session's side of the registry (tulmar/router.h). Post runs the
  // task on the caller before Setup.
  Tulmar& Server() override { return *tulmar; }
  // Stops the session under `key` and forgets it ("%s Stopping handler for
  // router"); an unknown key does nothing.
  void QuitRouter(const std::string& key) override;
  // The pushes come with the routing configuration; until then nothing.
  void DeployOne(const ds::Router& router) override;
  void deployAll(int64_t generation) override;
  bool Post(std::function<void()> task) override;
  SessionTimer& Timer() override { return *timer_; }

  // Pushes the routing configuration when the shared routing generation
  // moved on; there is no routing generation yet, so nothing happens.
  void ReconcileRoutingGeneration();

  // Rebuilds and pushes the routing configuration, in the caller's task.
  // Until routing configuration is built it only counts the calls.
  void RoutingChanged();
  // Asks the router handler's own debounce for a rebuild; counted likewise.
  void MarkRoutingDirty();
  std::atomic<uint64_t> routingChanges{0};
  std::atomic<uint32_t> routingDirty{0};

  std::shared_ptr<BoundedQueue<std::shared_ptr<Router>>> SyncQueue() const { return queue_; }

  // The session registered under the heartbeat key, or null; under the read
  // lock.
  std::shared_ptr<Router> Get(const std::string& key) const;
  // Registers the session under its heartbeat key, replacing an earlier one.
  void Put(const std::string& key, std::shared_ptr<Router> router);

  Tulmar* tulmar;

 private:
  void stop();

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Router>> routers_;  // by heartbeat key
  std::map<std::string, std::string> versions_;             // heartbeat key to version
  std::map<std::string, std::string> routingSets_;  // heartbeat key to routing-set fingerprint
  std::shared_ptr<BoundedQueue<std::shared_ptr<Router>>> queue_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::vector<std::thread> workers_;
  std::shared_ptr<WorkPool> pool_;
  std::shared_ptr<SessionTimer> timer_ = std::make_shared<SessionTimer>();
};

}  // namespace tulmar::tulmar
