// The size rule of every publish: plain within the bus maximum, compressed
// past it, refused with the sizes when even that does not fit; on a
// nats-server of the test's own with a small maximum payload.

#include "qnats/fit_payload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "bus_support.h"
#include "qnats/gzip.h"

namespace tulmar::qnats {
namespace {

using helpers::Duration;
using testing::kSecond;
using testing::MustConnect;
using testing::UniqueSubject;

// The server below is started with this number as its maximum payload. The literal 4096 and 4097
// in the expected error texts depend on it as well.
constexpr int64_t kMax = 4096;
constexpr Duration kFiveSeconds{5 * Duration::kSecond};

// Bytes that gzip cannot shrink.
std::string Incompressible(size_t n) {
  // Seeded with the size, so a given size yields the same bytes in each run.
  std::mt19937 gen(static_cast<uint32_t>(n));
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Text that gzip shrinks to a small part of it.
std::string Compressible(size_t n) {
  std::string out;
  // The running number makes the records differ while the rest repeats, which leaves gzip plenty
  // to shrink. The resize below cuts the last record so that the length is exactly n.
  for (int i = 0; out.size() < n; ++i) out += "{\"uid\":\"session-" + std::to_string(i) + "\",\"OrgID\":5},";
  out.resize(n);
  return out;
}

TEST(FitPayloadTest, PlainCompressedOrRefused) {
  // 8192 random bytes stay above 8000 when compressed, so this is a payload that is gzip already
  // and still over the maximum of 4096.
  const std::string gz = *gzipData(Incompressible(kMax * 2));
  struct Case {
    const char* name;
    std::string data;
    int64_t max;
    enum { kPlain, kGzip, kRefused } want;
    int64_t compressed = 0;  // kRefused: the compressed size reported
  } cases[] = {
      {"no maximum known", Incompressible(kMax * 2), 0, Case::kPlain},
      {"empty", "", kMax, Case::kPlain},
      {"exactly the maximum", Incompressible(kMax), kMax, Case::kPlain},
      {"one byte over, compressible", Compressible(kMax + 1), kMax, Case::kGzip},
      {"far over, compressible", Compressible(kMax * 5), kMax, Case::kGzip},
      {"over and incompressible", Incompressible(kMax + 1), kMax, Case::kRefused, -1},
      {"gzip already, over", gz, kMax, Case::kRefused, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buf;
    // A successful result is a view and owns no bytes, so c.data and buf both have to outlive the
    // checks below.
    auto got = FitPayload(c.data, c.max, buf);
    switch (c.want) {
      case Case::kPlain:
        ASSERT_TRUE(got.ok()) << got.err().text();
        EXPECT_EQ(got->data(), c.data.data()) << "sent from the caller's bytes, not a copy";
        EXPECT_EQ(got->size(), c.data.size());
        break;
      case Case::kGzip: {
        ASSERT_TRUE(got.ok()) << got.err().text();
        ASSERT_TRUE(isGzip(*got));
        // A compressed payload of exactly the maximum would still be allowed, just like a plain
        // one.
        EXPECT_LE(static_cast<int64_t>(got->size()), c.max);
        auto back = gunzipData(*got);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, c.data);
        break;
      }
      case Case::kRefused: {
        ASSERT_FALSE(got.ok());
        // The sizes can be read from the typed error, so callers need not parse them out of its
        // text.
        const auto* sizes = got.err().As<PayloadTooLarge>();
        ASSERT_NE(sizes, nullptr);
        EXPECT_EQ(sizes->size, static_cast<int64_t>(c.data.size()));
        EXPECT_EQ(sizes->max, c.max);
        // 0 means the payload was gzip already and was not compressed a second time, so the text
        // names no compressed size. The -1 in the table stands for a size that is not pinned down
        // but must be above the maximum.
        if (c.compressed == 0) {
          EXPECT_EQ(sizes->compressed, 0);
          EXPECT_EQ(got.err().text(), fmt::format("payload of {} bytes exceeds "
                                                  "the bus maximum of {} bytes",
                                                  c.data.size(), c.max));
        } else {
          // Random bytes grow a little under gzip, because its header and trailer come on top;
          // 4097 bytes therefore end up further above 4096.
          EXPECT_GT(sizes->compressed, c.max);
          EXPECT_EQ(got.err().text(), fmt::format("payload of {} bytes ({} compressed) "
                                                  "exceeds the bus maximum of {} bytes",
                                                  c.data.size(), sizes->compressed, c.max));
        }
        break;
      }
    }
  }
}

// Counts matches that do not overlap, moving on by the length of what after each one. what must
// not be empty, or the search would stay at the same place for ever.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Gives each test a server with a small maximum and a connection to it. The connection is closed
// in TearDown, while the server, a member, is still alive.
class SmallBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = server_.Start();
    ASSERT_TRUE(url.ok()) << url.err().text();
    url_ = *url;
    nc_ = MustConnect(url_);
    ASSERT_NE(nc_, nullptr);
    // Checks that the client has learned the maximum from the server; the payload sizes in the
    // tests are chosen around it.
    ASSERT_EQ(nc_->MaxPayload(), kMax);
  }
  void TearDown() override {
    if (nc_) nc_->Close();
  }

  testsupport::PrivateNats server_{std::to_string(kMax)};
  std::string url_;
  std::shared_ptr<NatsWrapper> nc_;
};

// Every way of sending meets the rule, the reply of a request too.
TEST_F(SmallBusTest, EveryPublishPathFollowsTheRule) {
  const std::string subject = UniqueSubject("fit");
  auto sub = nc_->SubSync(subject);
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(nc_->Flush());
  // One payload for each outcome: exactly 4096 bytes goes out plain, 20480 bytes of text goes out
  // compressed, and 4097 random bytes are refused.
  const std::string under = Incompressible(kMax), over = Compressible(kMax * 5), huge = Incompressible(kMax + 1);
  testing::LogCapture logs;
  size_t refused = 0;

  struct Send {
    const char* name;
    std::function<helpers::Error(const std::string&)> send;
  } sends[] = {
      {"Publish", [&](const std::string& d) { return nc_->Publish(subject, d); }},
      {"PublishRequest", [&](const std::string& d) { return nc_->PublishRequest(subject, "r.fit", d); }},
      {"Burst", [&](const std::string& d) {
         // The burst connection has its own output buffer, so it is flushed by itself. A refusal
         // is returned before that, unchanged.
         if (helpers::Error e = nc_->Burst().Publish(subject, d)) return e;
         return nc_->Burst().Flush();
       }},
  };
  for (const Send& s : sends) {
    SCOPED_TRACE(s.name);
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the send
    // worked.
    ASSERT_FALSE(s.send(under));
    // The ways of sending share one subject and one subscription, so each message is taken off
    // before the next is sent; otherwise a later check would read an earlier payload.
    auto m = (*sub)->NextMsg(kFiveSeconds);
    ASSERT_TRUE(m.ok()) << m.err().text();
    EXPECT_EQ(m->Data, under) << "just under the maximum: byte for byte";

    ASSERT_FALSE(s.send(over));
    m = (*sub)->NextMsg(kFiveSeconds);
    ASSERT_TRUE(m.ok()) << m.err().text();
    ASSERT_TRUE(isGzip(m->Data));
    EXPECT_EQ(*gunzipData(m->Data), over);

    helpers::Error err = s.send(huge);
    ASSERT_TRUE(err);
    const auto* sizes = err.As<PayloadTooLarge>();
    ASSERT_NE(sizes, nullptr) << err.text();
    EXPECT_EQ(sizes->size, kMax + 1);
    EXPECT_EQ(sizes->max, kMax);
    // The compressed size stands between the two checked parts of the text and is left open, since
    // it depends on the compressor.
    EXPECT_TRUE(err.text().starts_with("payload of 4097 bytes (")) << err.text();
    EXPECT_TRUE(err.text().ends_with(" compressed) exceeds the bus maximum of 4096 bytes")) << err.text();
    ++refused;
  }
  // Each refusal is logged with its subject (the logger writes on its own
  // thread, so the lines may come a little later).
  const std::string line = " on subject " + subject + " exceeds the bus maximum of 4096 bytes";
  // Polls for up to about 10 s and stops as soon as one line per refusal is there. The comparison
  // after the loop also fails if there are too many.
  for (int i = 0; i < 1000 && Occurrences(logs.Text(), line) < refused; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Occurrences(logs.Text(), line), refused);
  ASSERT_FALSE(nc_->Flush());
  // After the flush a payload that had slipped through would already be on its way to this
  // subscription, so 200 ms of silence is enough.
  EXPECT_FALSE((*sub)->NextMsg(Duration{200 * Duration::kMillisecond}).ok()) << "a refused payload was sent";

  // A request carries its payload the same way: the responder sees it
  // compressed.
  const std::string echo = UniqueSubject("echo");
  auto peer = MustConnect(url_);
  ASSERT_NE(peer, nullptr);
  // The request arrives compressed to less than 4096 bytes, so the echo fits as it is and goes
  // back unchanged.
  auto served = peer->Subscribe(echo, [&](const Msg& m) { (void)peer->Publish(m.Reply, Bytes(m.Data)); });
  ASSERT_TRUE(served.ok());
  ASSERT_FALSE(peer->Flush());
  Msg out;
  // Given a Msg, Request hands over the reply's bytes as they came, so the test has to decompress
  // them itself.
  ASSERT_FALSE(nc_->Request(echo, over, &out, testing::Reply(), kFiveSeconds));
  ASSERT_TRUE(isGzip(out.Data));
  EXPECT_EQ(*gunzipData(out.Data), over);
  // The handler refers to the local peer, so its connection is closed while that variable still
  // exists.
  peer->Close();
}

}  // namespace
}  // namespace tulmar::qnats
