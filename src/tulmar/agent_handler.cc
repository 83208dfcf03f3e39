#include "tulmar/agent_handler.h"

#include "log/log.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

AgentHandler::~AgentHandler() { stop(); }

void AgentHandler::stop() {
  if (done_) done_->store(true);
  if (queue_) queue_->Close();
  for (std::thread& w : workers_) w.join();
  workers_.clear();
}

void AgentHandler::Setup() {
  stop();
  {
    std::unique_lock lock(agentsMu_);
    agents_.clear();
  }
  queue_ = std::make_shared<BoundedQueue<std::shared_ptr<Agent>>>(kSyncQueueSize);
  done_ = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < kWorkers; ++i) {
    workers_.emplace_back([queue = queue_, done = done_] {
      while (!done->load()) {
        std::optional<std::shared_ptr<Agent>> agent = queue->Receive();
        if (!agent) return;
        // Synchronising an agent comes with its session object.
      }
    });
  }
}

void AgentHandler::DeploymentUpdate(const std::string& /*subject*/, const std::string& /*reply*/,
                                    ds::Ptr<ds::Request> /*req*/) {
  rerun_.store(true);
  for (bool first = true;; first = false) {
    {
      TaskGuard guard(updating_);
      if (!guard) {
        if (first) log::Debug("DeploymentUpdate already in progress, flagged for re-run");
        return;
      }
      while (rerun_.exchange(false)) deploymentPass();
    }
    // A request flagged between the last pass and the release of the guard
    // found the guard still taken: serve it here unless another caller has
    // taken over.
    if (!rerun_.load()) return;
  }
}

void AgentHandler::deploymentPass() {
  // The deployment engine's pass; nothing to deploy yet.
  if (onPass) onPass();
}

}  // namespace tulmar::tulmar
