#pragma once
// In-process agents or routers for the suites whose calls ask them: every
// key on a subscription (and so a delivery thread) of its own, all on one
// bus connection, so a reply published after another reaches the server
// after it. What each subject received is kept, the last payload per
// subject.

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qnats/nats_helper.h"
#include "server_fixture.h"

namespace tulmar::tulmar::testing {

class fakeComponents {
 public:
  ~fakeComponents() {
    if (bus_) bus_->Close();
  }
  // Called on the key's delivery thread once the message is recorded.
  using Answer = std::function<void(const std::string& key, const qnats::Msg& m)>;

  // Subscribes v1.<service>.<key>.<service>.* for every key; false when the
  // bus or a subscription fails.
  bool Start(const std::string& service, const std::vector<std::string>& keys, Answer answer) {
    bus_ = ConnectBus();
    if (bus_ == nullptr) return false;
    answer_ = std::move(answer);
    for (const std::string& key : keys) {
      auto sub = bus_->Subscribe(fmt::format("v1.{0}.{1}.{0}.*", service, key), [this, key](const qnats::Msg& m) {
        {
          std::lock_guard lock(mu_);
          received_[m.Subject] = m.Data;
        }
        answer_(key, m);
      });
      if (!sub.ok()) return false;
      subs_.push_back(*sub);
    }
    return !bus_->Flush();
  }
  // What was received: subject to payload.
  std::map<std::string, std::string> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    received_.clear();
  }
  // The connection the answers go out on.
  qnats::NatsWrapper& Bus() { return *bus_; }

 private:
  // Declared first: what the delivery threads touch goes last.
  std::mutex mu_;
  std::map<std::string, std::string> received_;
  Answer answer_;
  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::vector<std::shared_ptr<qnats::Subscription>> subs_;
};

}  // namespace tulmar::tulmar::testing
