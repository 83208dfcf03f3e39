/*
 * Tests the connection wrapper against live servers, from requests, subscriptions and publishing
 * to client settings, the hiding of passwords and reconnecting. In the request tests the fixture's
 * connection is the caller, while responders and observers use connections of their own, so the
 * caller's message and subscription counts show its side alone. A recurring check is that the
 * number of subscriptions after a request equals the number before it, whether the request worked
 * or failed. The reconnect test runs its own server and follows the connection's events through
 * the captured log.
 */
#include "qnats/nats_wrapper.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <re2/re2.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "bus_support.h"
#include "helpers/hide_password.h"
#include "qnats/gzip.h"
#include "qnats/subject.h"

namespace tulmar::qnats {
namespace {

using helpers::Duration;
using testing::LocalNatsServer;
using testing::LogCapture;
using testing::MustConnect;
using testing::QnatsBusTest;
using testing::UniqueSubject;

using testing::kSecond;

using testing::Reply;

// Linux lists one directory per thread under /proc/self/task; the entries "." and ".." are
// skipped. Returns 0 if the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// A responder on its own connection that answers every request with the
// given replies, in order.
class Responder {
 public:
  // Subscribes and flushes before returning, so a request sent right after construction finds the
  // responder in place. The handler captures this; the atomic member rules out copying and moving,
  // so that pointer stays right.
  Responder(const std::string& url, const std::string& subject, std::vector<std::string> replies)
      : nc_(MustConnect(url)) {
    auto sub = nc_->Subscribe(subject, [this, replies](const Msg& m) {
      ++requests_;
      // Stored before the replies go out, so a caller that has received a reply finds its own
      // request here.
      last_ = m.Data;
      // A late reply may meet the connection closing at the end of a test.
      for (const auto& r : replies) {
        const auto err = nc_->Publish(m.Reply, r);
        if (err && nc_->IsConnected()) ADD_FAILURE() << err.text();
      }
    });
    EXPECT_TRUE(sub.ok()) << sub.err().text();
    EXPECT_FALSE(nc_->Flush());
  }
  int requests() const { return requests_; }
  // Not guarded by a lock: read it after a reply has arrived and while no other request is under
  // way.
  const std::string& last() const { return last_; }

 private:
  std::shared_ptr<NatsWrapper> nc_;
  std::atomic<int> requests_{0};
  std::string last_;
};

using RequestTest = QnatsBusTest;

TEST_F(RequestTest, RawReplies) {
  auto gz = gzipData("zipped");
  ASSERT_TRUE(gz.ok());
  const struct {
    std::string name;
    std::vector<std::string> replies;
    std::string want;
  } cases[] = {
      {"plain", {"hello"}, "hello"},
      {"gzip stays compressed", {*gz}, *gz},
      {"empty", {""}, ""},
      {"only the first of two replies", {"first", "second"}, "first"},
  };
  for (const auto& c : cases) {
    const std::string subject = UniqueSubject("raw");
    Responder responder(Url(), subject, c.replies);
    const int before = nc_->NumSubscriptions();
    const std::string reply = Reply();
    // Filled beforehand, so that the empty reply has to replace old text and cannot pass by
    // leaving the message alone.
    Msg out{"untouched", "", "untouched"};
    EXPECT_FALSE(nc_->Request(subject, "ping", &out, reply, kSecond)) << c.name;
    EXPECT_EQ(out.Data, c.want) << c.name;
    // The message handed back is the reply itself, so its subject is the reply subject and not the
    // one asked.
    EXPECT_EQ(out.Subject, reply) << c.name;
    EXPECT_EQ(responder.last(), "ping") << c.name;
    EXPECT_EQ(nc_->NumSubscriptions(), before) << c.name;
  }
}

// A subject the bus server would misread (white space) or reject (a
// wildcard, an empty token) is refused before it reaches the bus: the
// error names it and the connection stays up for the next publish.
TEST_F(RequestTest, InvalidSubjectsRefused) {
  const std::string good = UniqueSubject("good");
  Responder responder(Url(), good, {"pong"});
  const std::string base = UniqueSubject("bad");
  // White space separates the fields of a bus command and a line break ends it, so the last
  // subject would spill over into a second command.
  const std::string subjects[] = {base + ".12-bad name.x", base + ".12-wild*.x", base + ".>", base + "..x",
                                  base + ".12-line\r\nPUB.x"};
  for (const std::string& subject : subjects) {
    for (int how = 0; how < 4; ++how) {
      helpers::Error e;
      Msg out;
      switch (how) {
        case 0: e = nc_->Publish(subject, "x"); break;
        case 1: e = nc_->PublishGzip(subject, "x"); break;
        case 2: e = nc_->PublishRequest(subject, Reply(), "x"); break;
        case 3: e = nc_->Request(subject, "x", &out, Reply(), kSecond); break;
      }
      ASSERT_TRUE(e) << subject << " " << how;
      EXPECT_NE(e.text().find(subject), std::string::npos) << e.text();
    }
    // A valid subject with an invalid reply subject is refused as well.
    const helpers::Error e = nc_->PublishRequest(good, subject, "x");
    ASSERT_TRUE(e) << subject;
    EXPECT_NE(e.text().find(subject), std::string::npos) << e.text();
  }
  // The flush waits for the server's answer, so a bad command sent earlier would have had its
  // effect before the connection is checked.
  EXPECT_FALSE(nc_->Flush());
  EXPECT_TRUE(nc_->IsConnected());
  Msg out;
  EXPECT_FALSE(nc_->Request(good, "ping", &out, Reply(), Duration{5 * Duration::kSecond}));
  EXPECT_EQ(out.Data, "pong");
  // Without this check a connection that was dropped and quickly restored would look as if it had
  // stayed up.
  EXPECT_EQ(nc_->Stats().Reconnects, 0u);
  // One request, the final ping: none of the publishes with a bad reply subject got through to the
  // responder.
  EXPECT_EQ(responder.requests(), 1);
}

TEST_F(RequestTest, SecondReplyNeverDelivered) {
  const std::string subject = UniqueSubject("twice");
  Responder responder(Url(), subject, {"one", "two"});
  const std::string reply = Reply();
  // An observer on another connection sees both replies go out.
  auto observer = MustConnect(Url());
  // The bus gives each subscriber its own copy, so watching the reply subject from here takes
  // nothing away from the caller.
  auto seen = observer->SubSync(reply);
  ASSERT_TRUE(seen.ok());
  ASSERT_FALSE(observer->Flush());
  const int before = nc_->NumSubscriptions();
  Msg out;
  ASSERT_FALSE(nc_->Request(subject, nullptr, &out, reply, kSecond));
  EXPECT_EQ(out.Data, "one");
  // A null payload goes out as the four characters null, not as an empty message.
  EXPECT_EQ(responder.last(), "null");
  // Once the observer has both replies, the second is known to have been sent, so the checks below
  // do not pass merely because it was late.
  for (const char* want : {"one", "two"}) {
    auto m = (*seen)->NextMsg(kSecond);
    ASSERT_TRUE(m.ok()) << m.err().text();
    EXPECT_EQ(m->Data, want);
  }
  EXPECT_EQ(out.Data, "one");
  EXPECT_EQ(nc_->NumSubscriptions(), before);
  EXPECT_EQ(nc_->Stats().InMsgs, 1u) << "the caller's connection took in only the first reply";
}

TEST_F(RequestTest, Failures) {
  const int before = nc_->NumSubscriptions();
  const std::string nobody = UniqueSubject("nobody");

  // Time-out 0 or less does not wait (a wait of 5 s, the size of the
  // negative one, still fails the bound).
  for (Duration t : {Duration{0}, Duration{-5 * Duration::kSecond}}) {
    const std::string reply = Reply();
    Msg out;
    const auto start = std::chrono::steady_clock::now();
    auto err = nc_->Request(nobody, "x", &out, reply, t);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(RE2::FullMatch(
        err.text(), R"(timeout waiting for reply on subject _INBOX\.zaruzivara\.[A-Za-z0-9]{22})"))
        << err.text();
  }

  // Nobody serving: the request runs into its time-out.
  {
    Msg out;
    const std::string reply = Reply();
    const auto start = std::chrono::steady_clock::now();
    auto err = nc_->Request(nobody, "x", &out, reply, Duration{200 * Duration::kMillisecond});
    // 10 ms below the time-out, which leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_EQ(err.text(), "timeout waiting for reply on subject " + reply);
  }

  // A publish that is refused: its error, unchanged. Bytes gzip cannot
  // shrink stay too large compressed.
  {
    // One byte above the server's maximum, so the size rule applies whatever that maximum is.
    std::string big(static_cast<size_t>(nc_->MaxPayload()) + 1, '\0');
    uint32_t x = 2463534242u;
    for (char& c : big) {
      // A xorshift generator: the same start gives the same bytes in each run. The start must not
      // be 0, because shifting and xoring 0 yields 0 for ever.
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    Msg out;
    auto err = nc_->Request(nobody, big, &out, Reply(), kSecond);
    EXPECT_TRUE(err);
    // Request has to pass on the publish error without a prefix of its own, so it is compared with
    // what Publish gives for the same payload.
    EXPECT_EQ(err.text(), nc_->Publish(nobody, big).text());
    EXPECT_NE(err.text().find("ayload"), std::string::npos) << err.text();
  }

  // The client's own refusal, without the client's source position (a
  // subject the client would refuse never reaches it: the token check
  // refuses it first).
  {
    // Uses a separate connection, because the fixture's own is still needed by the cases below.
    auto closed = MustConnect(Url());
    ASSERT_NE(closed, nullptr);
    closed->Close();
    auto err = closed->Publish(UniqueSubject("closed"), "x");
    ASSERT_TRUE(err);
    // The pattern finds positions of the form (conn.c:120), a C file name with a line number in
    // brackets.
    EXPECT_FALSE(RE2::PartialMatch(err.text(), R"(\(\w+\.c:\d+\))")) << err.text();
    EXPECT_NE(err.text().find(natsStatus_GetText(NATS_CONNECTION_CLOSED)), std::string::npos) << err.text();
  }

  // An invalid reply subject.
  {
    Msg out;
    auto err = nc_->Request(nobody, "x", &out, "bad subject", kSecond);
    // The prefix shows that the request failed while subscribing to the reply.
    EXPECT_TRUE(err.text().starts_with("error subscribing to reply subject bad subject: "))
        << err.text();
  }

  // A reply that looks compressed but is not.
  {
    const std::string subject = UniqueSubject("badgzip");
    Responder responder(Url(), subject, {std::string("\x1f\x8b", 2) + "not gzip"});
    // With a string as the target, Request decompresses the reply, unlike with a Msg. A failure
    // there must leave the old content in place.
    std::string out = "unchanged";
    const std::string reply = Reply();
    auto err = nc_->Request(subject, "x", &out, reply, kSecond);
    EXPECT_TRUE(
        err.text().starts_with("gzip decompress reply on subject " + reply + ": gzip reader: "))
        << err.text();
    EXPECT_EQ(out, "unchanged");
  }
  // Covers all the failures above: each one has to give up its reply subscription.
  EXPECT_EQ(nc_->NumSubscriptions(), before);
}

TEST_F(RequestTest, ClosedWhileWaiting) {
  const std::string reply = Reply();
  const std::string subject = UniqueSubject("silent");
  // A listener that never answers: its copy of the request shows the
  // request was sent and waits, however slowly the thread started.
  auto observer = MustConnect(Url());
  auto sent = observer->SubSync(subject);
  ASSERT_TRUE(sent.ok());
  ASSERT_FALSE(observer->Flush());
  helpers::Error err;
  std::thread t([&] {
    Msg out;
    // err is written by this thread and read by the test after join, so it needs no lock.
    err = nc_->Request(subject, "x", &out, reply, Duration{20 * Duration::kSecond});
  });
  EXPECT_TRUE((*sent)->NextMsg(Duration{10 * Duration::kSecond}).ok());
  // The observer's copy proves that the request was sent; the pause gives the thread time to get
  // from sending into waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  nc_->Close();
  t.join();
  // The request itself would wait 20 s, so returning within 5 s shows that Close woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A closed connection has an error text of its own, different from the one for a time-out.
  EXPECT_EQ(err.text(), "no message received on reply subject " + reply);
}

TEST_F(RequestTest, WaitingRequestsAddNoThreads) {
  constexpr int kRequests = 50;
  const std::string subject = UniqueSubject("slow");
  // The responder answers only once all requests are waiting.
  std::latch all_waiting(1);
  auto responder = MustConnect(Url());
  std::vector<std::string> replies;
  std::mutex mu;
  // The handler just collects reply subjects, which keeps all callers waiting until the test
  // answers them further down.
  auto sub = responder->Subscribe(subject, [&](const Msg& m) {
    std::lock_guard lock(mu);
    replies.push_back(m.Reply);
  });
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(responder->Flush());
  {
    Msg warm;  // lets the client start whatever it starts lazily
    // This request is expected to time out, and its result is ignored; it has to run before the
    // threads are counted.
    nc_->Request(UniqueSubject("warm"), "x", &warm, Reply(), Duration{1});
  }
  const int base = ThreadCount();
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kRequests; ++i)
    callers.emplace_back([&] {
      Msg out;
      if (!nc_->Request(subject, "x", &out, Reply(), Duration{20 * Duration::kSecond}) &&
          out.Data == "done")
        ++ok;
    });
  // Waits up to about 5 s for the requests to arrive, since the callers start at their own pace.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (replies.size() == kRequests) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The 50 extra threads are the callers started here, so waiting has added none inside the
  // client.
  EXPECT_EQ(ThreadCount(), base + kRequests);
  // Each waiting request holds one reply subscription of its own.
  EXPECT_EQ(nc_->NumSubscriptions(), kRequests);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(replies.size(), static_cast<size_t>(kRequests));
    for (const auto& r : replies) EXPECT_FALSE(responder->Publish(r, "done"));
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, kRequests);
  EXPECT_EQ(nc_->NumSubscriptions(), 0);
}

using WrapperTest = QnatsBusTest;

TEST_F(WrapperTest, ConnectionFacts) {
  EXPECT_TRUE(nc_->IsConnected());
  EXPECT_GT(nc_->MaxPayload(), 0);
  EXPECT_FALSE(nc_->Servers().empty());
  EXPECT_TRUE(RE2::FullMatch(nc_->NewRespInbox(), R"(_INBOX\.[A-Za-z0-9]{22})"))
      << nc_->NewRespInbox();

  const std::string subject = UniqueSubject("sync");
  auto sub = nc_->SubSync(subject);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(nc_->NumSubscriptions(), 1);
  const auto before = nc_->Stats();
  // No flush is needed after subscribing: the server handles the commands of one connection in
  // order, so the subscription is in place before this message.
  ASSERT_FALSE(nc_->Publish(subject, "abc"));
  auto m = (*sub)->NextMsg(kSecond);
  ASSERT_TRUE(m.ok()) << m.err().text();
  EXPECT_EQ(m->Data, "abc");
  EXPECT_EQ(m->Subject, subject);
  const auto after = nc_->Stats();
  // Compared with a snapshot, so the check does not depend on earlier traffic.
  EXPECT_EQ(after.OutMsgs, before.OutMsgs + 1);
  EXPECT_EQ(after.InMsgs, before.InMsgs + 1);
  // A wait of 0 takes what is queued; nothing is, so it returns an error.
  EXPECT_TRUE((*sub)->NextMsg(Duration{0}).err());
  EXPECT_FALSE((*sub)->Unsubscribe());
  EXPECT_EQ(nc_->NumSubscriptions(), 0);

  // A dropped handle ends a synchronous subscription.
  { auto s = nc_->SubscribeSync(subject); }
  EXPECT_EQ(nc_->NumSubscriptions(), 0);

  // Async subscriptions stay without their handle until unsubscribed.
  std::atomic<int> got{0};
  std::shared_ptr<Subscription> keep;
  {
    auto s = nc_->QueueSubscribe(subject, "tulmar", [&](const Msg&) { ++got; });
    ASSERT_TRUE(s.ok());
    // This handle is kept for the unsubscribe below, while the handle of the plain subscription is
    // dropped at the end of the block.
    keep = *s;
    auto t = nc_->Subscribe(subject, [&](const Msg&) { ++got; });
    ASSERT_TRUE(t.ok());
  }
  EXPECT_EQ(nc_->NumSubscriptions(), 2);
  // One message counts twice: the queue group passes it to its single member, and the plain
  // subscription gets its own copy.
  ASSERT_FALSE(nc_->Publish(subject, "x"));
  ASSERT_FALSE(nc_->Flush());
  for (int i = 0; i < 2000 && got < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(got, 2);
  EXPECT_FALSE(keep->Unsubscribe());
  // The one left is the subscription whose handle is gone; closing the connection ends it.
  EXPECT_EQ(nc_->NumSubscriptions(), 1);
  nc_->Close();
  EXPECT_FALSE(nc_->IsConnected());
  EXPECT_EQ(nc_->NumSubscriptions(), 0);
}

TEST_F(WrapperTest, BufferedSubscriptionDropsOverflow) {
  const std::string subject = UniqueSubject("buffer");
  // Room for 2 waiting messages. Nothing is read until all 5 are published, so 3 of them find the
  // buffer full.
  auto sub = nc_->SubSyncWithBuffer(subject, 2);
  ASSERT_TRUE(sub.ok());
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(nc_->Publish(subject, std::to_string(i)));
  ASSERT_FALSE(nc_->Flush());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> got;
  while (true) {
    // Drains what is queued without waiting and stops at the first error.
    auto m = (*sub)->NextMsg(Duration{0});
    if (!m.ok()) break;
    got.push_back(m->Data);
  }
  // The oldest messages stay and the later ones are dropped, not the other way round.
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1"}));
}

TEST_F(WrapperTest, PublishGzip) {
  const std::string subject = UniqueSubject("gzip");
  auto sub = nc_->SubSync(subject);
  ASSERT_TRUE(sub.ok());
  // Compresses even these 4 bytes, whereas Publish does so just for payloads past the maximum.
  ASSERT_FALSE(nc_->PublishGzip(subject, "text"));
  auto m = (*sub)->NextMsg(kSecond);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(isGzip(m->Data));
  EXPECT_EQ(*gunzipData(m->Data), "text");
}

TEST(ClientOptsTest, Checks) {
  constexpr Duration k1{Duration::kSecond}, k0{0};
  // The rows also fix the order of the checks. With connect and reconnect both 0 the reconnect
  // error is reported, and with connect and ping both 0 the ping error, so the connect time-out is
  // looked at last. The smallest positive duration is accepted.
  const struct {
    Duration connect, reconnect, ping;
    std::string error;
  } cases[] = {
      {k1, k0, k0, "time between reconnects cannot be 0"},
      {k0, k0, k1, "time between reconnects cannot be 0"},
      {k0, k1, k0, "ping interval cannot be 0"},
      {k0, k1, k1, "connect timeout cannot be 0"},
      {k1, k1, k1, ""},
      {Duration{1}, Duration{1}, Duration{1}, ""},
  };
  for (const auto& c : cases) {
    auto o = ClientOpts(c.connect, c.reconnect, c.ping, "", "", "", "", "tulmar", false, 2);
    EXPECT_EQ(o.err() ? o.err().text() : "", c.error);
    EXPECT_NE(o.partial().impl(), nullptr) << "settings made so far come with the error";
  }
  // All durations are valid here, so the error comes from the file that does not exist.
  auto o = ClientOpts(k1, k1, k1, "/nonexistent/ca.pem", "", "", "", "tulmar", false, 2);
  EXPECT_TRUE(o.err());
}

TEST(ClientOptsTest, ClientName) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host), 0);
  auto o = ClientOpts(kSecond, kSecond, kSecond, "", "", "", "", "tulmar", false, 2);
  EXPECT_EQ(o->Name(), fmt::format("tulmar-{}-{}", host, ::getpid()));
  // An empty host name is left out together with its dash, so there is no double dash.
  EXPECT_EQ(detail::clientName("tulmar", "", 42), "tulmar-42");
  EXPECT_EQ(detail::clientName("tulmar", "h1", 42), "tulmar-h1-42");
}

TEST(HidePasswordTest, Addresses) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"nats://u:p@h:4222", "nats://u:[hidden]@h:4222"},
      {"nats://tok@h:4222", "nats:[hidden]@h:4222"},
      {"tls://u:p@h", "tls:[hidden]@h"},
      {"nats://h:4222", "nats://h:4222"},
      {"nats://a:b@h1:1,nats://h2:2,c:d@h3", "nats://a:[hidden]@h1:1,nats://h2:2,c:[hidden]@h3"},
      {"nats://a:b@h1:1,,", "nats://a:[hidden]@h1:1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(helpers::HidePassword(c.in), c.want) << c.in;
}

// A token-protected server of the test's own, stopped and started again.
TEST(TokenServerTest, TokenAndReconnect) {
  const std::string token = "s3cr3t-tok";
  LocalNatsServer server(token);
  ASSERT_FALSE(server.Start());

  // Url puts the given token into the address, not the server's own, which is how the test makes a
  // wrong login.
  auto wrong = Connect(server.Url("wrong-token"), testing::TestOpts());
  EXPECT_FALSE(wrong.ok());
  // The token may also come from the settings, and the scheme may be left out.
  {
    auto o = ClientOpts(kSecond, kSecond, kSecond, "", "", "", token, "tulmar", false, 2);
    auto bare =
        Connect(server.Url(token).substr(std::string("nats://").size() + token.size() + 1), *o);
    EXPECT_TRUE(bare.ok()) << bare.err().text();
  }

  // Made after the attempts above, so their log lines are not part of this capture.
  LogCapture logs;
  {
    auto nc = Connect(server.Url(token), testing::TestOpts());
    ASSERT_TRUE(nc.ok()) << nc.err().text();
    EXPECT_TRUE(logs.WaitFor(R"(^INFO .*Connected to NATS: nats:\[hidden\]@127\.0\.0\.1:\d+)"))
        << logs.Text();
    server.Stop();
    // Waits until the client has noticed the loss before the server comes back, so that the two
    // events are logged in order.
    EXPECT_TRUE(logs.WaitFor(R"(^WARNING .*Disconnected from NATS: )")) << logs.Text();
    // The server returns on the same port with the same token, so the client's own retries can
    // reach it.
    ASSERT_FALSE(server.Start());
    EXPECT_TRUE(logs.WaitFor(R"(^INFO .*Reconnected to NATS: nats:\[hidden\]@127\.0\.0\.1:\d+)"))
        << logs.Text();
    EXPECT_TRUE((*nc)->IsConnected());
    (*nc)->Close();
    EXPECT_TRUE(logs.WaitFor(R"(^WARNING .*Closed connection to NATS: )")) << logs.Text();
  }
  {
    // A connection closed without any error still says so.
    LogCapture fresh;
    // The inner capture starts further on in the same file, so the lines of the first connection
    // cannot satisfy its check.
    auto nc = Connect(server.Url(token), testing::TestOpts());
    ASSERT_TRUE(nc.ok());
    (*nc)->Close();
    EXPECT_TRUE(fresh.WaitFor(R"(^WARNING .*Closed connection to NATS: .*<nil>)")) << fresh.Text();
  }
  // Both captures share one file, so the outer text includes what the inner one logged; the token
  // must not appear in either.
  EXPECT_EQ(logs.Text().find(token), std::string::npos) << logs.Text();
}

}  // namespace
}  // namespace tulmar::qnats
