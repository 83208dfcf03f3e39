// API replies on a nats-server of the test's own with a small maximum
// payload: within it byte for byte, past it compressed, past it even
// compressed a 500 that says so, for a list with the way to page it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "dbl/dbl.h"
#include "ds/api.h"
#include "ds/json.h"
#include "qnats/gzip.h"
#include "server_fixture.h"
#include "test_support.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;

constexpr int64_t kBusMaximum = 16 * 1024;
constexpr Duration kBusMaximumWait{5 * Duration::kSecond};

class BusMaximumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = server_.Start();
    ASSERT_TRUE(url.ok()) << url.err().text();
    bus_ = testing::ConnectBus(url);
    ASSERT_TRUE(bus_);
    ASSERT_EQ(bus_->MaxPayload(), kBusMaximum);
    api_ = std::make_unique<apiHandler>(db_, *bus_);
  }
  void TearDown() override {
    if (bus_) bus_->Close();
  }

  // What arrives on a reply subject for `send`.
  std::string replyOf(const std::function<void(const std::string& reply)>& send) {
    const std::string reply = bus_->NewRespInbox();
    auto sub = bus_->SubSync(reply);
    EXPECT_TRUE(sub.ok());
    if (!sub.ok()) return {};
    EXPECT_FALSE(bus_->Flush());
    send(reply);
    auto m = (*sub)->NextMsg(kBusMaximumWait);
    EXPECT_TRUE(m.ok()) << m.err().text();
    return m.ok() ? m->Data : std::string();
  }

  testsupport::PrivateNats server_{std::to_string(kBusMaximum)};
  dbl::DBL db_;
  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::unique_ptr<apiHandler> api_;
};

// The encoded success reply of a text `data` and `count`.
std::string Encoded(const std::string& data, std::optional<int64_t> count) {
  ds::Response resp;
  resp.Count = count;
  std::string json;
  ds::AppendJSONString(json, data);
  resp.RespData = ds::Any::FromNormalizedJSON(std::move(json));
  return *ds::Marshal(resp);
}

TEST_F(BusMaximumTest, RepliesPlainCompressedOrRefused) {
  // The reply's envelope around a text of n bytes is this much longer.
  const size_t envelope = Encoded("", std::nullopt).size();
  const size_t listEnvelope = Encoded("", 100000).size();
  struct Case {
    const char* name;
    std::string data;
    std::optional<int64_t> count;
    enum { kPlain, kGzip, kRefused } want;
    std::string refusal = "";
  } cases[] = {
      {"exactly the maximum", testing::IncompressibleText(kBusMaximum - envelope), std::nullopt, Case::kPlain},
      {"one byte over", std::string(kBusMaximum - envelope + 1, 's'), std::nullopt, Case::kGzip},
      {"list far over", std::string(kBusMaximum * 8, 's'), 100000, Case::kGzip},
      {"over even compressed", testing::IncompressibleText(kBusMaximum * 2), std::nullopt, Case::kRefused,
       fmt::format("reply of {} bytes exceeds the bus maximum of {} bytes", kBusMaximum * 2 + envelope, kBusMaximum)},
      {"list over even compressed", testing::IncompressibleText(kBusMaximum * 2), 100000, Case::kRefused,
       fmt::format("reply of {} bytes exceeds the bus maximum of {} bytes; the list can be paged with take and skip",
                   kBusMaximum * 2 + listEnvelope, kBusMaximum)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    const std::string got =
        replyOf([&](const std::string& reply) { PublishReply(*api_, reply, dbl::Object(c.data), c.count); });
    const std::string want = Encoded(c.data, c.count);
    switch (c.want) {
      case Case::kPlain:
        EXPECT_EQ(static_cast<int64_t>(want.size()), kBusMaximum);
        EXPECT_EQ(got, want) << "byte for byte";
        break;
      case Case::kGzip:
        ASSERT_TRUE(qnats::isGzip(got));
        EXPECT_EQ(*qnats::gunzipData(got), want);
        break;
      case Case::kRefused: {
        const auto j = nlohmann::json::parse(got, nullptr, false);
        ASSERT_TRUE(j.is_object()) << got;
        EXPECT_TRUE(j["RespData"].is_null());
        EXPECT_EQ(j["Error"]["errorCode"], 500);
        EXPECT_EQ(j["Error"]["errorMsg"], c.refusal);
        EXPECT_TRUE(logs.WaitFor(fmt::format(R"(payload of {} bytes \(\d+ compressed\) on subject _INBOX\.)",
                                             want.size())))
            << logs.Text();
        EXPECT_EQ(logs.Count("pub.c"), 0u);
        break;
      }
    }
  }
}

// The compressed reply of the debug calls is checked against the maximum
// in its compressed form: compressing it again gains nothing.
TEST_F(BusMaximumTest, GzipReplyTooLargeIsRefused) {
  const std::string data = testing::IncompressibleText(kBusMaximum * 2);
  const std::string got =
      replyOf([&](const std::string& reply) { PublishGzipReply(*api_, reply, dbl::Object(data)); });
  const auto j = nlohmann::json::parse(got, nullptr, false);
  ASSERT_TRUE(j.is_object()) << got;
  EXPECT_EQ(j["Error"]["errorCode"], 500);
  const std::string msg = j["Error"]["errorMsg"];
  EXPECT_TRUE(msg.starts_with("reply of ")) << msg;
  EXPECT_TRUE(msg.ends_with(fmt::format(" bytes exceeds the bus maximum of {} bytes", kBusMaximum))) << msg;
}

}  // namespace
}  // namespace tulmar::tulmar
