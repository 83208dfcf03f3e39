#pragma once
// The agents' side of the deploy and undeploy orders, for tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qnats/nats_helper.h"

namespace tulmar::tulmar::testing {

// Plays every agent: the orders on all deploy and undeploy subjects, in
// arrival order. Mark() sends a sentinel through the server's connection and
// waits for it, so every order sent before has arrived.
class OrderAgents {
 public:
  OrderAgents(qnats::NatsWrapper& agentBus, qnats::NatsWrapper& serverBus) : server_(serverBus) {
    for (const char* s : {"v1.agent.*.agent.deploy", "v1.agent.*.agent.undeploy"}) {
      auto sub = agentBus.Subscribe(s, [this](const qnats::Msg& m) {
        std::lock_guard lock(mu_);
        got_.push_back(m);
        cv_.notify_all();
      });
      EXPECT_TRUE(sub.ok()) << sub.err().text();
      if (sub.ok()) subs_.push_back(*sub);
    }
    EXPECT_FALSE(agentBus.Flush());
  }
  ~OrderAgents() {
    for (auto& s : subs_) s->Unsubscribe();
  }
  // The orders that came before the sentinels: one on each subject, as
  // each subscription delivers on a thread of its own.
  std::vector<qnats::Msg> Mark() {
    const std::vector<std::string> sentinels = {"v1.agent.0-sentinel.agent.deploy",
                                                "v1.agent.0-sentinel.agent.undeploy"};
    for (const std::string& s : sentinels) EXPECT_FALSE(server_.Publish(s, "{}"));
    EXPECT_FALSE(server_.Flush());
    auto isSentinel = [&](const qnats::Msg& m) {
      return std::find(sentinels.begin(), sentinels.end(), m.Subject) != sentinels.end();
    };
    std::unique_lock lock(mu_);
    const bool seen = cv_.wait_for(lock, std::chrono::seconds(20),
                                   [&] { return std::count_if(got_.begin(), got_.end(), isSentinel) == 2; });
    EXPECT_TRUE(seen) << "the sentinels did not come back";
    std::vector<qnats::Msg> out;
    for (auto& m : got_)
      if (!isSentinel(m)) out.push_back(std::move(m));
    got_.clear();
    return out;
  }

 private:
  qnats::NatsWrapper& server_;
  std::vector<std::shared_ptr<qnats::Subscription>> subs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<qnats::Msg> got_;
};

}  // namespace tulmar::tulmar::testing
