#pragma once
// The peers of the server's CA traffic and challenge solutions, played on
// the real bus: a fake agent that performs http.request against the test CA
// (or answers as a test tells it), fake routers and a UI-server listener,
// each under a component key unique to the test process.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ds/agents.h"
#include "ds/router.h"
#include "helpers/duration.h"
#include "qnats/nats_helper.h"
#include "qnats/nats_wrapper.h"

namespace tulmar::acme::testing {
class PebbleServer;
}

namespace tulmar::tulmar::testing {

// A private token id no other test process uses at the same time, for the
// subjects of this process's fakes.
int64_t UniqueTokenID();

// A connection to the bus of TULMAR_TEST_NATS, or a failed test.
std::shared_ptr<qnats::NatsWrapper> ConnectTestBus();

// A component row as the providers get it.
ds::Agent FakeAgentRow(std::string name, int64_t tokenID, ds::NodeState state = ds::NodeState::Running);
ds::Router FakeRouterRow(std::string name, int64_t tokenID, bool dnsRouting,
                         ds::NodeState state = ds::NodeState::Running);

// One message a fake received.
struct Received {
  std::string subject;
  std::string data;
  std::string reply;
};

// Answers the messages of one component key ("<token>-<name>") under
// v1.<service>.<key>.>, each on the subscription's delivery thread. What
// it answers is the test's: the handler's result is published as the raw
// reply bytes (gzip-compressed when `gzip`); none for a silent fake.
class FakePeer {
 public:
  struct Answer {
    std::optional<std::string> bytes;  // none: stays silent
    bool gzip = false;
  };
  using Handler = std::function<Answer(const Received&)>;

  FakePeer(std::shared_ptr<qnats::NatsHelper> bus, std::string service, std::string key, Handler handler);
  ~FakePeer();
  // Subscribes; false with a failed expectation when it cannot.
  bool Start();
  void SetHandler(Handler h);
  std::vector<Received> Take();  // what arrived since the last call

 private:
  std::shared_ptr<qnats::NatsHelper> bus_;
  std::string service_, key_;
  std::mutex mu_;
  Handler handler_;
  std::vector<Received> received_;
  std::shared_ptr<qnats::Subscription> sub_;
};

// The response record a fake agent replies, with the Part's keys.
std::string ResponseJSON(int status, const std::vector<std::pair<std::string, std::vector<std::string>>>& header,
                         const std::string& body, const std::string& error = "");

// Performs the http.request record against the CA (trusting `caFile`) and
// answers its response record; "Error" set when the request failed.
std::string PerformHTTPRequest(const std::string& requestJSON, const std::string& caFile);

// What reaches v1.acmesolution.> whose "name" is one of this process's
// tokens (starts with `tokenPrefix`).
class UIServerListener {
 public:
  UIServerListener(std::shared_ptr<qnats::NatsHelper> bus, std::string tokenPrefix)
      : bus_(std::move(bus)), prefix_(std::move(tokenPrefix)) {}
  ~UIServerListener();
  bool Start();
  // The messages so far, waiting up to `wait` for at least `n`.
  std::vector<Received> WaitFor(size_t n, helpers::Duration wait);
  void Clear();

 private:
  std::shared_ptr<qnats::NatsHelper> bus_;
  std::string prefix_;
  std::mutex mu_;
  std::vector<Received> received_;
  std::shared_ptr<qnats::Subscription> sub_;
};

// The bus with publishes refused (and everything else passed on), for the
// broadcast's failure.
class RefusingPublishBus final : public qnats::NatsHelper {
 public:
  explicit RefusingPublishBus(std::shared_ptr<qnats::NatsHelper> inner) : in_(std::move(inner)) {}
  void Close() override { in_->Close(); }
  helpers::Error Flush() override { return in_->Flush(); }
  helpers::Error FlushWithin(helpers::Duration t) override { return in_->FlushWithin(t); }
  bool IsConnected() override { return in_->IsConnected(); }
  int64_t MaxPayload() override { return in_->MaxPayload(); }
  std::string NewRespInbox() override { return in_->NewRespInbox(); }
  int NumSubscriptions() override { return in_->NumSubscriptions(); }
  helpers::Error Publish(const std::string&, const qnats::Payload&) override {
    return helpers::Error::New("nats: publish refused by the test");
  }
  helpers::Error PublishGzip(const std::string& s, const qnats::Payload& p) override { return in_->PublishGzip(s, p); }
  helpers::Error PublishRequest(const std::string& s, const std::string& r, const qnats::Payload& p) override {
    return in_->PublishRequest(s, r, p);
  }
  helpers::Res<std::shared_ptr<qnats::Subscription>> QueueSubscribe(const std::string& s, const std::string& q,
                                                                     qnats::MsgHandler h) override {
    return in_->QueueSubscribe(s, q, std::move(h));
  }
  helpers::Error Request(const std::string& s, const qnats::Payload& p, const qnats::ReplyTarget& out,
                         const std::string& reply, helpers::Duration t) override {
    return in_->Request(s, p, out, reply, t);
  }
  std::vector<std::string> Servers() override { return in_->Servers(); }
  qnats::Statistics Stats() override { return in_->Stats(); }
  helpers::Res<std::shared_ptr<qnats::NatsSubHelper>> SubSync(const std::string& s) override {
    return in_->SubSync(s);
  }
  helpers::Res<std::shared_ptr<qnats::NatsSubHelper>> SubSyncWithBuffer(const std::string& s, int n) override {
    return in_->SubSyncWithBuffer(s, n);
  }
  helpers::Res<std::shared_ptr<qnats::Subscription>> Subscribe(const std::string& s, qnats::MsgHandler h) override {
    return in_->Subscribe(s, std::move(h));
  }
  helpers::Res<std::shared_ptr<qnats::NatsSubHelper>> SubscribeSync(const std::string& s) override {
    return in_->SubscribeSync(s);
  }
  helpers::Res<std::shared_ptr<qnats::NatsSubHelper>> QueueSubscribeSync(const std::string& s,
                                                                         const std::string& q) override {
    return in_->QueueSubscribeSync(s, q);
  }

 private:
  std::shared_ptr<qnats::NatsHelper> in_;
};

// Suite fixture: options parsed afresh, the server's bus and the fakes'
// bus (both of TULMAR_TEST_NATS) and, when asked for, the test CA.
class AcmeBusSuite : public ::testing::Test {
 protected:
  static void StartSuite(bool withCA);
  static void StopSuite();
  void SetUp() override;

  static std::unique_ptr<acme::testing::PebbleServer> ca_;
  static std::shared_ptr<qnats::NatsWrapper> bus_, peers_;
};

}  // namespace tulmar::tulmar::testing
