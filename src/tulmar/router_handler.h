#pragma once
// RouterHandler: the registry of router sessions. What is here is what
// start-up and the main loop need now: the session, version and routing-set
// maps, the synchronisation queue with its two workers, and the
// routing-generation reconciliation, which has nothing to reconcile yet; and
// of the session object only its health lists. The rest of the sessions and
// the routing configuration come with the router subsystem.

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ds/router_health.h"
#include "tulmar/bounded_queue.h"

namespace tulmar::tulmar {

class Tulmar;

// A router's session object: the health it last reported. Nothing of it is
// stored; it lives as long as the session.
class Router {
 public:
  // Empties both health lists, under healthMu.
  void ClearHealth();

  std::shared_mutex healthMu;
  std::vector<ds::RoutingHealth> routingHealth;  // endpoints it probes
  std::vector<ds::PluginGRPCHealth> grpcHealth;  // its gRPC plugins
};

class RouterHandler {
 public:
  static constexpr size_t kSyncQueueSize = 256;
  static constexpr int kWorkers = 2;

  explicit RouterHandler(Tulmar* t) : tulmar(t) {}
  // Stops and joins the workers.
  ~RouterHandler();
  RouterHandler(const RouterHandler&) = delete;
  RouterHandler& operator=(const RouterHandler&) = delete;

  // Closes the channels of an earlier set-up and waits for its workers; then
  // empty maps, a queue of kSyncQueueSize routers, a fresh done signal and
  // kWorkers workers draining the queue. Start-up thread only.
  void Setup();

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
};

}  // namespace tulmar::tulmar
