#pragma once
// AgentHandler: the registry of agent sessions and the entry of the
// deployment engine. What is here is what start-up and the main loop need
// now: the session map, the synchronisation queue with its two workers and
// the deployment pass with its re-run request. The sessions themselves, their
// synchronisation and the deployment work come with the agent subsystem.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "ds/api.h"
#include "ds/types.h"
#include "tulmar/bounded_queue.h"

namespace tulmar::tulmar {

class Tulmar;
class Agent;  // an agent's session object

class AgentHandler {
 public:
  static constexpr size_t kSyncQueueSize = 4096;
  static constexpr int kWorkers = 2;

  explicit AgentHandler(Tulmar* t) : tulmar(t) {}
  // Stops and joins the workers.
  ~AgentHandler();
  AgentHandler(const AgentHandler&) = delete;
  AgentHandler& operator=(const AgentHandler&) = delete;

  // Closes the done signal and the queue of an earlier set-up and waits for
  // its workers; then an empty session map, a queue of kSyncQueueSize agents,
  // a fresh done signal and kWorkers workers draining the queue. Start-up
  // thread only.
  void Setup();

  // Asks for a deployment pass. While a pass runs in this process the call
  // only flags a re-run ("DeploymentUpdate already in progress, flagged for
  // re-run") and the running pass repeats; otherwise passes run on the
  // calling thread until no re-run is flagged. Also a bus handler; an absent
  // request counts as an empty one.
  void DeploymentUpdate(const std::string& subject, const std::string& reply,
                        ds::Ptr<ds::Request> req);

  // The queue agents wait in for synchronisation; null before Setup.
  std::shared_ptr<BoundedQueue<std::shared_ptr<Agent>>> SyncQueue() const { return queue_; }

  Tulmar* tulmar;

  // Runs once per deployment pass; tests count passes with it.
  std::function<void()> onPass;

 private:
  void stop();
  void deploymentPass();

  std::shared_mutex agentsMu_;
  std::map<std::string, std::shared_ptr<Agent>> agents_;  // by heartbeat key
  std::shared_ptr<BoundedQueue<std::shared_ptr<Agent>>> queue_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::vector<std::thread> workers_;

  std::atomic<uint32_t> updating_{0};
  std::atomic<bool> rerun_{false};
};

}  // namespace tulmar::tulmar
