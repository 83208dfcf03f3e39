/*
 * Exercises how values become message payloads and how payloads become values again. The first
 * tests need no bus and check the encoding, its gzip form and the type names used in log text. The
 * bus tests publish, request and subscribe through nc_; Deliver is their common path for typed
 * subscriptions, turning one message into a record of what the handler got or what was logged
 * instead. Undecodable and unencodable data are sent on purpose, to see the failure surface as an
 * error or a log line.
 */
#include "qnats/payload.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "bus_support.h"
#include "ds/describe.h"
#include "ds/heartbeat.h"
#include "qnats/nuid.h"
#include "qnats/registrar.h"
#include "qnats/subject.h"

namespace tulmar::qnats {
namespace {

using helpers::Duration;
using testing::LogCapture;
using testing::MustConnect;
using testing::QnatsBusTest;
using testing::UniqueSubject;

// Value is declared OmitEmpty, so a zero is left out of the JSON: Rec{1, "a<b", 0} encodes without
// a "value" key, while Rec{7, "x", 0.5} has one. The defaulted equality compares all three fields,
// which lets tests compare whole records.
struct Rec {
  int64_t ID = 0;
  std::string Name;
  double Value = 0;
  static const ds::Description& Describe();
  friend bool operator==(const Rec&, const Rec&) = default;
};
const ds::Description& Rec::Describe() {
  using R = Rec;
  static const ds::Description d = ds::MakeDescription<R>(
      "Rec", {DS_FIELD(ID, "id"), DS_FIELD(Name, "name"), DS_FIELD(Value, "value", ds::OmitEmpty)});
  return d;
}

// The shape of the UI server's configuration request: no fields at all.
struct EmptyRec {
  static const ds::Description& Describe();
};
const ds::Description& EmptyRec::Describe() {
  static const ds::Description d = ds::MakeDescription<EmptyRec>("EmptyRec", {});
  return d;
}

using testing::kSecond;
// JSON cannot express NaN, so this record serves as the value whose encoding must fail.
const Rec kNaN{1, "n", std::numeric_limits<double>::quiet_NaN()};

using testing::Reply;

TEST(PayloadTest, Encoding) {
  // The length is given because the first byte is zero: built from the bare literal, the string
  // would be empty.
  const ds::Bytes raw(std::string("\x00\xff\x1f", 3));
  const ds::List<int64_t> list = std::vector<int64_t>{1, 2};
  const Rec rec{1, "a<b", 0};
  const std::string text = "t";
  const bool yes = true;
  // A Payload refers to its value: the values above outlive the table.
  const struct {
    std::string name;
    Payload payload;
    std::string want;
  } cases[] = {
      {"record as its JSON", Payload(rec), R"({"id":1,"name":"a\u003cb"})"},
      {"text without quotes", Payload("say \"hi\""), "say \"hi\""},
      {"std::string text", Payload(text), "t"},
      {"raw bytes unchanged", Payload(raw), std::string("\x00\xff\x1f", 3)},
      {"no value", Payload(nullptr), "null"},
      {"boolean", Payload(yes), "true"},
      {"list", Payload(list), "[1,2]"},
  };
  for (const auto& c : cases) {
    auto got = encodePayload(c.payload);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().text();
    EXPECT_EQ(*got, c.want) << c.name;
    // The gzip form is checked by unpacking it, since the compressed bytes themselves may vary
    // with the compressor.
    auto zipped = encodeGzipPayload(c.payload);
    ASSERT_TRUE(zipped.ok()) << c.name;
    EXPECT_EQ(*gunzipData(*zipped), c.want) << c.name;
  }
  EXPECT_TRUE(encodePayload(kNaN).err());
  EXPECT_TRUE(encodeGzipPayload(kNaN).err());
}

// These names appear in the decoding log lines that later tests match. Both the pointer wrapper
// and std::optional read as a star before the inner type, so optional<bool> gives *bool.
TEST(PayloadTest, DecodeNames) {
  EXPECT_EQ(payloadTypeName<ds::Bytes>(), "[]uint8");
  EXPECT_EQ(payloadTypeName<std::string>(), "string");
  EXPECT_EQ(payloadTypeName<ds::Ptr<ds::Heartbeat>>(), "*Heartbeat");
  EXPECT_EQ(payloadTypeName<std::optional<bool>>(), "*bool");
  EXPECT_EQ(payloadTypeName<EmptyRec>(), "EmptyRec");
}

using PayloadBusTest = QnatsBusTest;

TEST_F(PayloadBusTest, PublishSendsTheEncoding) {
  const std::string subject = UniqueSubject("publish");
  auto sub = nc_->SubSync(subject);
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(nc_->Publish(subject, Rec{7, "x", 0.5}));
  ASSERT_FALSE(nc_->Publish(subject, "plain"));
  ASSERT_FALSE(nc_->Publish(subject, nullptr));
  // 0x1f 0x8b is the gzip magic number. Sent as ds::Bytes, the two bytes must arrive as they are.
  ASSERT_FALSE(nc_->PublishRequest(subject, "r.x", ds::Bytes(std::string("\x1f\x8b", 2))));
  for (const char* want : {R"({"id":7,"name":"x","value":0.5})", "plain", "null", "\x1f\x8b"}) {
    auto m = (*sub)->NextMsg(kSecond);
    ASSERT_TRUE(m.ok()) << m.err().text();
    EXPECT_EQ(m->Data, want);
  }
}

// Encoding has to fail before anything reaches the bus, and each way of sending must hand back the
// encoder's own error text unchanged.
TEST_F(PayloadBusTest, UnencodablePayloadSendsNothing) {
  const std::string subject = UniqueSubject("nan");
  auto sub = nc_->SubSync(subject);
  ASSERT_TRUE(sub.ok());
  const int subs = nc_->NumSubscriptions();
  const std::string want = encodePayload(kNaN).err().text();
  EXPECT_EQ(nc_->Publish(subject, kNaN).text(), want);
  EXPECT_EQ(nc_->PublishGzip(subject, kNaN).text(), want);
  EXPECT_EQ(nc_->PublishRequest(subject, "r.x", kNaN).text(), want);
  Rec out;
  EXPECT_EQ(nc_->Request(subject, kNaN, &out, Reply(), kSecond).text(), want);
  // The failed Request must not leave a reply subscription behind.
  EXPECT_EQ(nc_->NumSubscriptions(), subs);
  // The flush pushes out anything sent by mistake, so that buffering can't hide it from the 100 ms
  // wait below.
  ASSERT_FALSE(nc_->Flush());
  EXPECT_FALSE((*sub)->NextMsg(Duration{100 * Duration::kMillisecond}).ok())
      << "something was sent";
}

TEST_F(PayloadBusTest, RequestDecodesReplies) {
  const std::string subject = UniqueSubject("decode");
  auto responder = MustConnect(Url());
  const std::string json = R"({"id":5,"name":"five"})";
  auto sub = responder->Subscribe(subject, [&](const Msg& m) {
    if (m.Data == "gzip") responder->PublishGzip(m.Reply, ds::RawJSON{json});
    if (m.Data == "plain") responder->Publish(m.Reply, json);
    if (m.Data == "empty") responder->Publish(m.Reply, "");
    if (m.Data == "null") responder->Publish(m.Reply, nullptr);
    if (m.Data == "bad") responder->Publish(m.Reply, R"({"id":"x"})");
  });
  ASSERT_TRUE(sub.ok());
  // The responder is a separate connection: without this flush, a request from nc_ could reach the
  // server before the subscription does.
  ASSERT_FALSE(responder->Flush());

  // Non-default values show what a reply leaves alone: {"id":5,"name":"five"} has no "value" key,
  // so 1.5 survives, and an empty or null reply changes none of the fields.
  const Rec prior{9, "prior", 1.5};
  // Taking the expected text from Unmarshal ties the test to the error being passed on, not to its
  // wording.
  const std::string badErr = ds::Unmarshal<Rec>(R"({"id":"x"})").err().text();
  const struct {
    std::string ask;
    Rec want;
    std::string error;
  } cases[] = {
      {"gzip", {5, "five", 1.5}, ""},  // decoded into out as it is, like plain
      {"plain", {5, "five", 1.5}, ""},
      {"empty", prior, ""},
      {"null", prior, ""},
      {"bad", {}, badErr},
  };
  const int subs = nc_->NumSubscriptions();
  for (const auto& c : cases) {
    Rec out = prior;
    auto err = nc_->Request(subject, c.ask, &out, Reply(), kSecond);
    EXPECT_EQ(err ? err.text() : "", c.error) << c.ask;
    if (c.error.empty()) {
      EXPECT_EQ(out, c.want) << c.ask;
    }
  }
  EXPECT_EQ(nc_->NumSubscriptions(), subs);
}

// What a typed subscription did with one payload: the handler's arguments,
// or the decoding error it logged instead.
template <class T>
struct Outcome {
  bool called = false;
  std::string subject, reply;
  T value{};
  std::string logged;
};

// Subscribes, publishes one payload with the reply subject "the.reply" and waits for either
// outcome. An empty subject_in means a fresh unique subject, and an empty pattern means
// subscribing to that subject itself. The loop ends on a handler call or a matching log line;
// after 2000 rounds of 5 ms, about 10 seconds, it gives up with called false and logged empty.
template <class T>
Outcome<T> Deliver(NatsWrapper& nc, const std::string& payload, bool queue = false,
                   const std::string& pattern = "", const std::string& subject_in = "") {
  const std::string subject = subject_in.empty() ? UniqueSubject("typed") : subject_in;
  const std::string subscribed = pattern.empty() ? subject : pattern;
  struct Shared {
    std::mutex mu;
    Outcome<T> out;
  };
  // The handler shares ownership of this state, so a message handled after Deliver returns still
  // finds a live mutex and outcome.
  auto shared = std::make_shared<Shared>();
  // Others may publish on a wildcard pattern of the shared bus: only this
  // test's subject counts.
  PayloadHandler<T> handler = [shared, subject](const std::string& s, const std::string& r, T v) {
    if (s != subject) return;
    std::lock_guard lock(shared->mu);
    shared->out.called = true;
    shared->out.subject = s;
    shared->out.reply = r;
    shared->out.value = std::move(v);
  };
  // Capture starts before subscribing because the "subscribed to" line is checked at the end.
  LogCapture logs;
  auto sub = queue ? QueueSubscribePayload<T>(nc, subscribed, "tulmar", handler)
                   : SubscribePayload<T>(nc, subscribed, handler);
  EXPECT_TRUE(sub.ok()) << sub.err().text();
  EXPECT_FALSE(nc.PublishRequest(subject, "the.reply", payload));
  const std::string marker = "could not unmarshal JSON for subject " + subscribed + " into type ";
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(shared->mu);
      if (shared->out.called) break;
    }
    const std::string text = logs.Text();
    if (auto at = text.find(marker); at != std::string::npos) {
      std::lock_guard lock(shared->mu);
      // Keeps the text from the marker to the end of its line; without a newline, substr clamps
      // the oversized count to the end of the text.
      shared->out.logged = text.substr(at, text.find('\n', at) - at);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(logs.WaitFor("^DEBUG .*subscribed to: " + RE2::QuoteMeta(subscribed)));
  (*sub)->Unsubscribe();
  std::lock_guard lock(shared->mu);
  return shared->out;
}

TEST_F(PayloadBusTest, TypedDelivery) {
  const std::string zippedRaw = *gzipData(std::string("raw\0bytes", 9));
  // Opens with the gzip magic number but holds no gzip stream, so it is taken for compressed data
  // and fails in the gzip reader.
  const std::string notGzip = std::string("\x1f\x8b", 2) + "not gzip at all";

  auto raw = Deliver<ds::Bytes>(*nc_, zippedRaw, true);
  ASSERT_TRUE(raw.called);
  EXPECT_EQ(raw.value.data, std::string("raw\0bytes", 9));
  EXPECT_EQ(raw.reply, "the.reply");

  auto text = Deliver<std::string>(*nc_, *gzipData("text"));
  ASSERT_TRUE(text.called);
  EXPECT_EQ(text.value, "text");
  auto emptyText = Deliver<std::string>(*nc_, "", true);
  EXPECT_TRUE(emptyText.called);
  EXPECT_EQ(emptyText.value, "");

  auto broken = Deliver<ds::Bytes>(*nc_, notGzip, true);
  EXPECT_FALSE(broken.called);
  EXPECT_TRUE(broken.logged.find("into type []uint8: gzip reader: ") != std::string::npos)
      << broken.logged;

  auto null = Deliver<ds::Ptr<Rec>>(*nc_, "null", true);
  ASSERT_TRUE(null.called);
  EXPECT_FALSE(null.value.has_value());
  // The key "Name" has to fill the field declared as "name", so key matching ignores case here.
  auto rec = Deliver<ds::Ptr<Rec>>(*nc_, *gzipData(R"({"id":3,"Name":"c"})"), true);
  ASSERT_TRUE(rec.called);
  ASSERT_TRUE(rec.value.has_value());
  EXPECT_EQ(*rec.value, (Rec{3, "c", 0}));

  auto flag = Deliver<std::optional<bool>>(*nc_, "true", true);
  ASSERT_TRUE(flag.called);
  EXPECT_EQ(flag.value, std::optional<bool>(true));

  auto byValue = Deliver<Rec>(*nc_, R"({"id":"x"})", true);
  EXPECT_FALSE(byValue.called);
  EXPECT_TRUE(byValue.logged.find("into type Rec: ") != std::string::npos) << byValue.logged;
  EXPECT_EQ(byValue.logged.find("\"x\""), std::string::npos) << "input quoted: " << byValue.logged;

  // The empty record takes any object or null, never nothing or a list.
  const struct {
    std::string payload;
    bool called;
  } empties[] = {{"{}", true}, {"null", true}, {R"({"any":1})", true}, {"", false}, {"[]", false}};
  for (const auto& c : empties) {
    auto got = Deliver<EmptyRec>(*nc_, c.payload, true);
    EXPECT_EQ(got.called, c.called) << c.payload;
    EXPECT_EQ(!got.logged.empty(), !c.called) << c.payload;
  }
}

TEST_F(PayloadBusTest, WildcardLogsThePattern) {
  auto agents = New("agent", "*");
  auto one = New("agent", "77-" + NextNUID());
  const std::string pattern = (*agents)->AgentHeartbeatUpdate();
  const std::string concrete = (*one)->AgentHeartbeatUpdate();
  ASSERT_EQ(pattern, "v1.agent.*.agent.hbupdate");

  const std::string notGzip = "\x1f\x8bxyzxyzxyz";
  auto bad = Deliver<ds::Ptr<ds::Heartbeat>>(*nc_, notGzip, false, pattern, concrete);
  EXPECT_FALSE(bad.called);
  EXPECT_TRUE(
      bad.logged.starts_with("could not unmarshal JSON for subject v1.agent.*.agent.hbupdate into "
                             "type *Heartbeat: gzip reader: "))
      << bad.logged;
  // The log line names the subscribed pattern, never the subject the message came in on.
  EXPECT_EQ(bad.logged.find(concrete), std::string::npos);
  auto badRaw = Deliver<ds::Bytes>(*nc_, notGzip, false, pattern, concrete);
  EXPECT_FALSE(badRaw.called);
  EXPECT_TRUE(
      badRaw.logged.starts_with("could not unmarshal JSON for subject v1.agent.*.agent.hbupdate "
                                "into type []uint8: gzip reader: "))
      << badRaw.logged;

  auto good = Deliver<ds::Ptr<ds::Heartbeat>>(*nc_, R"({"Version":"7.6.1","Mbps":2.5})", false,
                                              pattern, concrete);
  ASSERT_TRUE(good.called);
  EXPECT_EQ(good.subject, concrete);
  ASSERT_TRUE(good.value.has_value());
  EXPECT_EQ(good.value->Version, "7.6.1");
  EXPECT_EQ(good.value->Mbps, 2.5);
}

TEST_F(PayloadBusTest, RegistrarStopsAtTheFirstError) {
  const std::string first = UniqueSubject("first"), third = UniqueSubject("third");
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto third_seen = std::make_shared<std::atomic<int>>(0);
  const int before = nc_->NumSubscriptions();

  PayloadRegistrar reg(*nc_);
  reg.AddPayload<std::string>(first,
                              [seen](const std::string&, const std::string&, std::string v) {
                                if (v == "hello") ++*seen;
                              })
      .AddQueuePayload<std::string>("bad subject", "tulmar",
                                    [](const std::string&, const std::string&, std::string) {})
      .AddPayload<std::string>(third, [third_seen](const std::string&, const std::string&,
                                                   std::string) { ++*third_seen; });
  ASSERT_TRUE(reg.err);
  EXPECT_EQ(reg.err.text(), nc_->SubSync("bad subject").err().text());
  EXPECT_EQ(reg.subs.size(), 1u);
  // The first subscription stays active and the one after the failure is skipped, so the count
  // rises by one.
  EXPECT_EQ(nc_->NumSubscriptions(), before + 1);

  ASSERT_FALSE(nc_->Publish(first, "hello"));
  ASSERT_FALSE(nc_->Publish(third, "hello"));
  ASSERT_FALSE(nc_->Flush());
  for (int i = 0; i < 2000 && *seen == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(*seen, 1);
  EXPECT_EQ(*third_seen, 0);
}

}  // namespace
}  // namespace tulmar::qnats
