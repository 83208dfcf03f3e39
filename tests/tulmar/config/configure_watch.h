#pragma once
// What the configuration suites share: the agents, routers and UI servers
// played on the real bus (configure requests counted per subject and
// answered as each test says), and a suite fixture serving the server's
// handlers with a server object for their fan-out.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "args/args.h"
#include "ds/tenancy.h"
#include "log/log.h"
#include "qnats/nats_wrapper.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {

// Plays every agent, router and UI server: counts the configure messages
// per subject and answers each request as set for its subject (accept by
// default).
class configureWatch {
 public:
  enum class Answer { kAccept, kRefuse, kSilent };
  static constexpr char kUIConfigure[] = "v1.uiserver.configure";

  bool Start() {
    bus_ = ConnectBus();
    if (bus_ == nullptr) return false;
    for (const char* s : {"v1.agent.*.agent.configure", "v1.router.*.router.configure", kUIConfigure}) {
      auto sub = bus_->Subscribe(s, [this](const qnats::Msg& m) { answer(m); });
      if (!sub.ok()) return false;
      subs_.push_back(*sub);
    }
    return !bus_->Flush();
  }
  ~configureWatch() {
    if (bus_) bus_->Close();
  }
  // `refusal` is the ErrorMsg of kRefuse.
  void Set(const std::string& subject, Answer a, std::string refusal = "") {
    std::lock_guard lock(mu_);
    answers_[subject] = {a, std::move(refusal)};
  }
  std::map<std::string, int> Counts() {
    (void)bus_->Flush();
    std::lock_guard lock(mu_);
    return counts_;
  }
  // Waits up to 30 s for `n` messages on `subject`; the count then.
  int WaitFor(const std::string& subject, int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const int got = Counts()[subject];
      if (got >= n || std::chrono::steady_clock::now() > until) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void Reset() {
    std::lock_guard lock(mu_);
    counts_.clear();
    answers_.clear();
  }

 private:
  void answer(const qnats::Msg& m) {
    std::pair<Answer, std::string> a{Answer::kAccept, ""};
    {
      std::lock_guard lock(mu_);
      ++counts_[m.Subject];
      if (auto it = answers_.find(m.Subject); it != answers_.end()) a = it->second;
    }
    if (a.first == Answer::kSilent || m.Reply.empty()) return;
    nlohmann::json reply = {{"ErrorMsg", a.first == Answer::kRefuse ? a.second : ""},
                            {"Configs", nlohmann::json::array()}};
    (void)bus_->Publish(m.Reply, reply.dump());
  }

  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::vector<std::shared_ptr<qnats::Subscription>> subs_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::pair<Answer, std::string>> answers_;
};

inline std::string agentSubject(int64_t token, const std::string& name) {
  return (*qnats::New("agent", fmt::format("{}-{}", token, name)))->AgentConfigure();
}
inline std::string routerSubject(int64_t token, const std::string& name) {
  return (*qnats::New("router", fmt::format("{}-{}", token, name)))->RouterConfigure();
}

// Suite fixture: the seed rows with a nats-timeout of 5 s, the handlers
// served over a server object with a router handler, and per test (once the
// fan-outs of the test before have ended) a fresh watch, a cleared
// routing-dirty flag and warning history.
class ConfigurationSuite : public APIBusTest {
 protected:
  // Seeds `sql` and serves `handlers`; a failure is reported by SetUp.
  static void SetUpConfigurationSuite(const std::string& sql, const std::vector<std::string>& handlers) {
    APIBusTest::SetUpTestSuite();
    error_ = SeedWithNatsTimeout(sql, "5s");
    if (!error_.empty()) return;
    server_ = SuiteServer(true);
    UseServer(server_.get());
    for (const std::string& name : handlers) ServeRow(name);
  }
  // Waits up to 60 s for the fan-outs the calls started to end.
  static void WaitChangesEnded() {
    for (int i = 0; i < 6000 && server_ && server_->configurationChanges.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  static void TearDownTestSuite() {
    // The changes the calls started use the server object until they end.
    WaitChangesEnded();
    CloseServer(server_);
    args::ResetForTesting();
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    // A fan-out of the test before would reach this test's watch.
    WaitChangesEnded();
    server_->rh->routingDirty.store(0);
    log::SetHistoryBuffer(400, 1000, log::kWarning);
    ASSERT_TRUE(watch_.Start());
  }

  static int SuccessAudits(std::string_view trace) {
    int n = 0;
    for (const ds::LogEntry& e : AuditRows(trace)) n += e.Severity == ds::SeverityLevel(1);
    return n;
  }
  // A warning or error line holding `text` in the history.
  static bool Logged(const std::string& text) {
    auto history = log::GetHistory();
    for (const auto* list : {&history.Errors, &history.Warnings})
      for (const log::Msg& m : list->value_or(std::vector<log::Msg>{}))
        if (m.Msg.find(text) != std::string::npos) return true;
    return false;
  }
  // Waits up to 30 s for the routing-dirty flag that ends a fan-out with
  // agents in it.
  static bool WaitDirty() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->rh->routingDirty.load() == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  static inline std::string error_;
  static inline std::unique_ptr<Tulmar> server_;
  configureWatch watch_;
};

}  // namespace tulmar::tulmar::testing
