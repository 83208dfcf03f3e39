#include "tulmar/router_handler.h"

namespace tulmar::tulmar {

void Router::ClearHealth() {
  std::unique_lock lock(healthMu);
  routingHealth.clear();
  grpcHealth.clear();
}

RouterHandler::~RouterHandler() { stop(); }

void RouterHandler::stop() {
  if (done_) done_->store(true);
  if (queue_) queue_->Close();
  for (std::thread& w : workers_) w.join();
  workers_.clear();
}

void RouterHandler::Setup() {
  stop();
  {
    std::unique_lock lock(mu_);
    routers_.clear();
    versions_.clear();
    routingSets_.clear();
  }
  queue_ = std::make_shared<BoundedQueue<std::shared_ptr<Router>>>(kSyncQueueSize);
  done_ = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < kWorkers; ++i) {
    workers_.emplace_back([queue = queue_, done = done_] {
      while (!done->load()) {
        std::optional<std::shared_ptr<Router>> router = queue->Receive();
        if (!router) return;
        // Synchronising a router comes with its session object.
      }
    });
  }
}

std::shared_ptr<Router> RouterHandler::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = routers_.find(key);
  return it == routers_.end() ? nullptr : it->second;
}

void RouterHandler::Put(const std::string& key, std::shared_ptr<Router> router) {
  std::unique_lock lock(mu_);
  routers_[key] = std::move(router);
}

void RouterHandler::ReconcileRoutingGeneration() {}

void RouterHandler::RoutingChanged() { routingChanges.fetch_add(1); }

void RouterHandler::MarkRoutingDirty() { routingDirty.store(1); }

}  // namespace tulmar::tulmar
