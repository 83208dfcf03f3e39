/*
 * Keeps router sessions by key and owns the threads that serve them. Setup tears down the previous
 * generation through stop, then builds a new pool, timer, queue and done flag before it starts the
 * workers. Lookups and changes of the session map go through mu_, while the queue, pool and timer
 * pointers are replaced without it. Post hands tasks to the pool, or runs them inline while there
 * is none.
 */
#include "tulmar/router_handler.h"

#include <algorithm>
#include <utility>

#include "log/catch_all.h"
#include "log/log.h"
#include "tulmar/logobj.h"

namespace tulmar::tulmar {

namespace {
constexpr auto kRouterTimerTick = std::chrono::seconds(1);
}  // namespace

RouterHandler::~RouterHandler() { stop(); }

// The flag is set and the queue closed before the joins, since a worker waiting in Receive would
// otherwise keep join waiting. The null checks cover a handler that was never set up; timer_
// exists from construction.
void RouterHandler::stop() {
  if (done_) done_->store(true);
  if (queue_) queue_->Close();
  if (pool_) pool_->Stop();
  timer_->Stop();
  for (std::thread& w : workers_) w.join();
  workers_.clear();
  if (pool_) pool_->Join();
}

void RouterHandler::Setup() {
  stop();
  std::map<std::string, std::shared_ptr<Router>> old;
  {
    std::unique_lock lock(mu_);
    old.swap(routers_);
    versions_.clear();
    routingSets_.clear();
  }
  // The sessions were swapped out under the lock and are stopped after its release, so Get is not
  // held up by them.
  for (const auto& [key, r] : old) r->Stop();
  pool_ = std::make_shared<WorkPool>(kWorkQueueSize);
  // hardware_concurrency may return 0, which gives 2 threads; 4 stays 4, and 32 is cut to 8.
  pool_->Start(std::max(2u, std::min(8u, std::thread::hardware_concurrency())), "router work task failed");
  timer_ = std::make_shared<SessionTimer>();
  timer_->Start(kRouterTimerTick, "router timer failed");
  queue_ = std::make_shared<BoundedQueue<std::shared_ptr<Router>>>(kSyncQueueSize);
  done_ = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < kWorkers; ++i) {
    // Each worker holds its own references to the queue and flag, not the members that Setup
    // replaces.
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

void RouterHandler::QuitRouter(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = routers_.find(key);
  if (it == routers_.end()) return;
  log::Debug("{} Stopping handler for router", LogObj(*it->second));
  // Runs under the exclusive lock, which is not recursive, so Stop must not call Get, Put or
  // QuitRouter on this thread.
  it->second->Stop();
  routers_.erase(it);
}

void RouterHandler::DeployOne(const ds::Router& /*router*/) {}

void RouterHandler::deployAll(int64_t /*generation*/) {}

bool RouterHandler::Post(std::function<void()> task) {
  std::shared_ptr<WorkPool> pool = pool_;
  if (pool) return pool->Post(std::move(task));
  // Exceptions are caught here, so an inline task cannot throw into the caller.
  log::CatchAll([&] { task(); }, [] { return std::string("router work task failed"); });
  return true;
}

void RouterHandler::ReconcileRoutingGeneration() {}

void RouterHandler::RoutingChanged() { routingChanges.fetch_add(1); }

// Stores 1 rather than adding, so repeated requests collapse into one mark.
void RouterHandler::MarkRoutingDirty() { routingDirty.store(1); }

}  // namespace tulmar::tulmar
