#pragma once
// Agents played by the test on their validate subjects, answering the
// server's compile requests. Every request is answered on a thread of its
// own, so a second request to one agent is seen while the first is still
// open: the in-flight counts tell whether the server ever had two
// outstanding on one agent, or how many at once in all.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qnats/nats_wrapper.h"
#include "server_fixture.h"

namespace tulmar::tulmar::testing {

class compileAgents {
 public:
  // The reply to send; none: stay silent.
  using Answer = std::function<std::optional<std::string>(const std::string& key, const nlohmann::json& request)>;

  ~compileAgents() {
    if (bus_) bus_->Close();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

  bool Start(const std::vector<std::string>& keys) {
    bus_ = ConnectBus();
    if (bus_ == nullptr) return false;
    for (const std::string& key : keys) {
      auto sub = bus_->Subscribe(fmt::format("v1.agent.{}.agent.validate", key),
                                 [this, key](const qnats::Msg& m) { received(key, m); });
      if (!sub.ok()) return false;
      subs_.push_back(*sub);
    }
    return !bus_->Flush();
  }

  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  void Reset() {
    std::lock_guard lock(mu_);
    answer_ = nullptr;
    requests_.clear();
    maxPerKey_.clear();
    maxAll_ = 0;
  }
  // (key, request) in the order they arrived.
  std::vector<std::pair<std::string, nlohmann::json>> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int MaxInFlight(const std::string& key) {
    std::lock_guard lock(mu_);
    return maxPerKey_[key];
  }
  int MaxInFlightAll() {
    std::lock_guard lock(mu_);
    return maxAll_;
  }
  // Waits up to `wait` until `key` has received `n` requests in all.
  bool WaitForRequests(const std::string& key, size_t n, std::chrono::seconds wait = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] {
      return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                               [&key](const auto& r) { return r.first == key; })) >= n;
    });
  }

 private:
  void received(const std::string& key, const qnats::Msg& m) {
    std::lock_guard lock(mu_);
    requests_.emplace_back(key, nlohmann::json::parse(m.Data, nullptr, false));
    maxPerKey_[key] = std::max(maxPerKey_[key], ++inFlight_[key]);
    maxAll_ = std::max(maxAll_, ++inFlightAll_);
    cv_.notify_all();
    threads_.emplace_back([this, key, m, answer = answer_, request = requests_.back().second] {
      std::optional<std::string> out = answer ? answer(key, request) : std::optional<std::string>("{}");
      {
        std::lock_guard lock(mu_);
        --inFlight_[key];
        --inFlightAll_;
      }
      if (out) (void)bus_->Publish(m.Reply, *out);
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  std::vector<std::pair<std::string, nlohmann::json>> requests_;
  std::map<std::string, int> inFlight_, maxPerKey_;
  int inFlightAll_ = 0, maxAll_ = 0;
  std::vector<std::thread> threads_;
  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::vector<std::shared_ptr<qnats::Subscription>> subs_;
};

}  // namespace tulmar::tulmar::testing
