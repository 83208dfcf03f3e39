#pragma once
// An agent or a router as the transfer and assignment calls meet it on the
// real bus: it answers every configuration request on
// v1.<kind>.*.<kind>.configure (accepting, by default with no options;
// refusing with "not now"; or keeping silent) and records them in the order they came,
// with what `onConfigure` noted before the answer; it also collects the
// heartbeat requests on v1.<kind>.*.<kind>.hb.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/duration.h"
#include "qnats/nats_wrapper.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tags_fixture.h"

namespace tulmar::tulmar::testing {

// The subject of a component's configuration (or, with `heartbeat`,
// heartbeat) requests under bus key `key` ("*" for all); `kind` "agent" or
// "router".
inline std::string componentSubject(std::string_view kind, const std::string& key, bool heartbeat) {
  auto gen = qnats::New(std::string(kind), key);
  if (kind == "agent") return heartbeat ? (*gen)->AgentHeartbeat() : (*gen)->AgentConfigure();
  return heartbeat ? (*gen)->RouterHeartbeat() : (*gen)->RouterConfigure();
}
inline std::string componentSubject(std::string_view kind, int64_t tokenID, const std::string& name, bool heartbeat) {
  return componentSubject(kind, fmt::format("{}-{}", tokenID, name), heartbeat);
}

class componentPlayer {
 public:
  enum class Answer { kAccept, kRefuse, kSilent };

  struct Configure {
    std::string subject;
    std::string data;
    std::string noted;  // what onConfigure returned
  };

  explicit componentPlayer(std::string kind) : kind_(std::move(kind)) {}

  // Set before Start; runs on the subscription's thread before the answer.
  std::function<std::string(const std::string& subject)> onConfigure;
  std::atomic<Answer> answer{Answer::kAccept};
  // The reply of an acceptance from now on.
  void AcceptWith(std::string reply) {
    std::lock_guard lock(mu_);
    accepted_ = std::move(reply);
  }

  bool Start() {
    bus_ = ConnectBus();
    if (bus_ == nullptr) return false;
    auto hb = bus_->SubscribeSync(componentSubject(kind_, "*", true));
    if (!hb.ok()) return false;
    hb_ = *hb;
    auto configure = bus_->Subscribe(componentSubject(kind_, "*", false), [this](const qnats::Msg& m) {
      Configure c{m.Subject, m.Data, onConfigure ? onConfigure(m.Subject) : std::string()};
      std::string accepted;
      {
        std::lock_guard lock(mu_);
        configures_.push_back(std::move(c));
        accepted = accepted_;
      }
      switch (answer.load()) {
        case Answer::kAccept:
          (void)bus_->Publish(m.Reply, accepted);
          break;
        case Answer::kRefuse:
          (void)bus_->Publish(m.Reply, R"({"ErrorMsg":"not now","Configs":[]})");
          break;
        case Answer::kSilent:
          break;
      }
    });
    if (!configure.ok()) return false;
    configure_ = *configure;
    return !bus_->Flush();
  }

  // The configuration requests so far, oldest first.
  std::vector<Configure> Configures() {
    (void)bus_->Flush();
    std::lock_guard lock(mu_);
    return configures_;
  }
  std::vector<std::string> ConfigureSubjects() {
    std::vector<std::string> out;
    for (const Configure& c : Configures()) out.push_back(c.subject);
    return out;
  }
  // The heartbeat requests that come within `wait` (subject, data).
  std::vector<std::pair<std::string, std::string>> Heartbeats(helpers::Duration wait) {
    return TakeMessages(*hb_, wait);
  }

 private:
  std::string kind_;
  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::shared_ptr<qnats::NatsSubHelper> hb_;
  std::shared_ptr<qnats::Subscription> configure_;
  std::mutex mu_;
  std::vector<Configure> configures_;
  std::string accepted_ = R"({"ErrorMsg":"","Configs":[]})";
};

}  // namespace tulmar::tulmar::testing
