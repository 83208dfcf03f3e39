/*
 * Plays the other ends of the bus for the certificate tests: components that answer requests, UI
 * servers that only listen, and an agent's HTTP call to the CA. Messages arrive on delivery
 * threads and are recorded under a mutex, while the test thread collects them with Take or
 * WaitFor. PerformHTTPRequest turns a request record into a real call and uses ResponseJSON for
 * its answer, so a FakePeer handler can return the result directly. The suite functions open one
 * connection for the code under test and another for the fakes, and the fakes must be started
 * before anything is sent to them.
 */
#include "acme_peers.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "acme/transport.h"
#include "args/args.h"
#include "curl_transport.h"
#include "pebble_fixture.h"
#include "helpers/base64.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "test_support.h"

namespace tulmar::tulmar::testing {

using helpers::Duration;

// Processes alive at the same time on one host have different ids; process 4242 gets 1004242.
int64_t UniqueTokenID() { return 1'000'000 + static_cast<int64_t>(::getpid()); }

std::shared_ptr<qnats::NatsWrapper> ConnectTestBus() { return ConnectBus(testsupport::NatsUrl()); }

ds::Agent FakeAgentRow(std::string name, int64_t tokenID, ds::NodeState state) {
  ds::Agent a;
  a.Name = std::move(name);
  a.PrivateTokenID = tokenID;
  a.State = state;
  return a;
}

ds::Router FakeRouterRow(std::string name, int64_t tokenID, bool dnsRouting, ds::NodeState state) {
  ds::Router r;
  r.Name = std::move(name);
  r.PrivateTokenID = tokenID;
  r.State = state;
  r.Config.DNSRouting = dnsRouting;
  return r;
}

FakePeer::FakePeer(std::shared_ptr<qnats::NatsHelper> bus, std::string service, std::string key, Handler handler)
    : bus_(std::move(bus)), service_(std::move(service)), key_(std::move(key)), handler_(std::move(handler)) {}

FakePeer::~FakePeer() {
  // The callback holds a bare pointer to this object, so the subscription must end with it.
  if (sub_) (void)sub_->Unsubscribe();
}

bool FakePeer::Start() {
  // The final ">" matches one or more further subject parts, so acmesolution.deploy and
  // http.request both reach the one handler.
  auto sub = bus_->Subscribe(fmt::format("v1.{}.{}.>", service_, key_), [this](const qnats::Msg& m) {
    Received r{m.Subject, m.Data, m.Reply};
    Handler h;
    {
      // The message is recorded before the reply goes out, so whoever holds the answer also finds
      // the message with Take. The handler is copied here and called without the lock, so a slow
      // one blocks neither Take nor SetHandler.
      std::lock_guard lock(mu_);
      received_.push_back(r);
      h = handler_;
    }
    // Without a handler the fake replies with an empty JSON string, which the challenge providers
    // read as success.
    const Answer a = h ? h(r) : Answer{std::string("\"\"")};
    if (!a.bytes || m.Reply.empty()) return;
    if (a.gzip)
      (void)bus_->PublishGzip(m.Reply, *a.bytes);
    else
      (void)bus_->Publish(m.Reply, *a.bytes);
  });
  EXPECT_TRUE(sub.ok()) << sub.err().text();
  if (!sub.ok()) return false;
  sub_ = *sub;
  // The tests send on another connection. Waiting for the server's round trip makes sure that it
  // knows the subscription before their first request arrives.
  const helpers::Error err = bus_->Flush();
  EXPECT_FALSE(err) << err.text();
  return !err;
}

void FakePeer::SetHandler(Handler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

std::vector<Received> FakePeer::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(received_, {});
}

namespace {

std::string peersBase64(const std::string& bytes) {
  // Base64 turns every started group of 3 bytes into 4 characters: 4 bytes give 4 * ((4 + 2) / 3)
  // = 8. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string ResponseJSON(int status, const std::vector<std::pair<std::string, std::vector<std::string>>>& header,
                         const std::string& body, const std::string& error) {
  nlohmann::ordered_json h = nlohmann::ordered_json::object();
  for (const auto& [k, v] : header) h[k] = v;
  nlohmann::ordered_json j;
  // Status 0 stands for a call that got no response, so the status text stays empty as well.
  j["Status"] = status == 0 ? "" : fmt::format("{} Reason", status);
  j["StatusCode"] = status;
  j["Proto"] = "HTTP/1.1";
  j["ProtoMajor"] = 1;
  j["ProtoMinor"] = 1;
  j["Header"] = h;
  j["Body"] = peersBase64(body);
  j["Error"] = error;
  j["ContentLength"] = static_cast<int64_t>(body.size());
  j["TransferEncoding"] = nullptr;
  j["Uncompressed"] = false;
  j["Trailer"] = nullptr;
  return j.dump();
}

std::string PerformHTTPRequest(const std::string& requestJSON, const std::string& caFile) {
  const auto in = nlohmann::json::parse(requestJSON, nullptr, false);
  // With exceptions turned off, bad input comes back as a discarded value and can be answered with
  // an error record.
  if (in.is_discarded()) return ResponseJSON(0, {}, "", "fake agent: request is not JSON");
  acme::HttpRequest req;
  req.method = in.value("method", "");
  req.url = in.value("url", "");
  if (in.contains("header") && in["header"].is_object())
    for (const auto& [k, v] : in["header"].items()) req.header[k] = v.get<std::vector<std::string>>();
  // A null body leaves the request without one, whereas an empty string gives it a body of zero
  // length.
  if (in.contains("body") && in["body"].is_string()) {
    auto body = helpers::DecodeStdBase64(in["body"].get<std::string>());
    if (!body.ok()) return ResponseJSON(0, {}, "", "fake agent: body is not base64");
    req.body = *body;
  }
  acme::testing::CurlTransport curl(caFile);
  auto resp = curl.RoundTrip(req);
  if (!resp.ok()) return ResponseJSON(0, {}, "", resp.err().text());
  std::vector<std::pair<std::string, std::vector<std::string>>> header(resp->header.begin(), resp->header.end());
  return ResponseJSON(resp->status, header, resp->body);
}

UIServerListener::~UIServerListener() {
  if (sub_) (void)sub_->Unsubscribe();
}

bool UIServerListener::Start() {
  auto sub = bus_->Subscribe("v1.acmesolution.>", [this](const qnats::Msg& m) {
    const auto j = nlohmann::json::parse(m.Data, nullptr, false);
    // The bus is shared, so solutions whose name lacks this process's prefix are left out.
    if (j.is_discarded() || !j.is_object() || !j.value("name", "").starts_with(prefix_)) return;
    std::lock_guard lock(mu_);
    received_.push_back({m.Subject, m.Data, m.Reply});
  });
  EXPECT_TRUE(sub.ok()) << sub.err().text();
  if (!sub.ok()) return false;
  sub_ = *sub;
  return !bus_->Flush();
}

std::vector<Received> UIServerListener::WaitFor(size_t n, Duration wait) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait.ns);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // On timeout the result may hold fewer than n messages, so callers have to check its size.
      // The list is copied, not emptied.
      if (received_.size() >= n || std::chrono::steady_clock::now() >= until) return received_;
    }
    // Sleeps with the mutex released, so the delivery thread can add messages meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void UIServerListener::Clear() {
  std::lock_guard lock(mu_);
  received_.clear();
}

std::unique_ptr<acme::testing::PebbleServer> AcmeBusSuite::ca_;
std::shared_ptr<qnats::NatsWrapper> AcmeBusSuite::bus_, AcmeBusSuite::peers_;

void AcmeBusSuite::StartSuite(bool withCA) {
  // Options are state of the whole process, so what an earlier suite set must not leak into this
  // one.
  args::ResetForTesting();
  ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
  if (withCA) {
    ca_ = std::make_unique<acme::testing::PebbleServer>();
    const helpers::Error err = ca_->Start();
    ASSERT_FALSE(err) << err.text();
  }
  bus_ = ConnectTestBus();
  peers_ = ConnectTestBus();
}

void AcmeBusSuite::StopSuite() {
  // Goes through pointers so that the reset reaches the static members. Either may be null when
  // StartSuite gave up early.
  for (auto* nc : {&bus_, &peers_}) {
    if (*nc) (*nc)->Close();
    nc->reset();
  }
  ca_.reset();
}

void AcmeBusSuite::SetUp() {
  // An ASSERT that fails in SetUp keeps the test body from running, so the tests can use both
  // connections unchecked.
  ASSERT_NE(bus_, nullptr);
  ASSERT_NE(peers_, nullptr);
}

}  // namespace tulmar::tulmar::testing
