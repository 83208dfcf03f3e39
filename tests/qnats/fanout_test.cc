/*
 * Runs RequestAll against a real bus: the fixture's connection asks, and a second connection plays
 * the peers through one wildcard subscription. RequestAll reports through a callback with the
 * request's index, an error and the reply data, and the tests record those calls and compare them.
 * The peers' connection is flushed before the first request goes out, because the bus drops
 * messages for subjects that nobody has subscribed to yet. The connection that Burst opens is
 * tested here too, including its end.
 */
#include "qnats/fanout.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bus_support.h"

namespace tulmar::qnats {
namespace {

using helpers::Duration;
using testing::MustConnect;
using testing::QnatsBusTest;
using testing::UniqueSubject;

using FanoutTest = QnatsBusTest;

// Keeps whether there was an error but not its text, so a whole list of answers can be compared in
// order with ==.
struct fanoutAnswer {
  size_t index;
  bool failed;
  std::string data;
  friend bool operator==(const fanoutAnswer&, const fanoutAnswer&) = default;
};

TEST_F(FanoutTest, ArrivalOrderThenTheSilentOnes) {
  // Peer 0 answers last, peer 1 twice, peer 2 never, peer 3 first; the
  // peers wait until all four requests are in.
  const std::string base = UniqueSubject("fanout");
  auto peers = MustConnect(Url());
  std::mutex mu;
  std::vector<Msg> got;
  auto sub = peers->Subscribe(base + ".*", [&](const Msg& m) {
    std::lock_guard lock(mu);
    got.push_back(m);
    // Holding back until the fourth request makes the order of the replies independent of the
    // order in which the requests arrive.
    if (got.size() < 4) return;
    std::map<std::string, std::string> reply;
    // The key is what follows the base and its dot, so the request on base + ".2" is stored under
    // "2".
    for (const Msg& r : got) reply[r.Subject.substr(base.size() + 1)] = r.Reply;
    // Strays under the reply prefix that name no request are ignored.
    const std::string replyPrefix = reply["0"].substr(0, reply["0"].rfind('.') + 1);
    // The indexes here run from 0 to 3. "4" is one past the end, "03" would read as 3 and beat the
    // real answer of peer 3, and 18446744073709551617 is 2^64 + 1, which wraps to 1 in 64 bits.
    for (const char* stray : {"4", "03", "-1", "2x", "18446744073709551617"})
      EXPECT_FALSE(peers->Publish(replyPrefix + stray, std::string("stray")));
    for (const char* peer : {"3", "1", "1", "0"}) EXPECT_FALSE(peers->Publish(reply[peer], std::string("from ") + peer));
  });
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(peers->Flush());

  std::vector<FanoutRequest> requests;
  for (const char* peer : {"0", "1", "2", "3"}) requests.push_back({base + "." + peer, std::string("ask ") + peer});
  std::vector<fanoutAnswer> answers;
  const int before = nc_->NumSubscriptions();
  const std::string prefix = ReplyAddress{"agent", ""}.Generate();
  // Peer 2 stays silent, so this call lasts the full 5 s. The answers are read right after it
  // without a lock, which relies on the callbacks being over when it returns.
  ASSERT_FALSE(RequestAll(*nc_, prefix, requests, Duration{5 * Duration::kSecond},
                          [&](size_t i, const helpers::Error& err, std::string_view data) {
                            answers.push_back({i, static_cast<bool>(err), std::string(data)});
                          }));
  // Replies come in the order published, the repeat from peer 1 is dropped, and the unanswered
  // request is reported last with an error and no data.
  EXPECT_EQ(answers, (std::vector<fanoutAnswer>{
                         {3, false, "from 3"}, {1, false, "from 1"}, {0, false, "from 0"}, {2, true, ""}}));
  // The handler that fills got runs on a thread of the client library, so the list is read under
  // the same lock.
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 4u);
  for (const Msg& m : got) {
    EXPECT_EQ(m.Data, "ask " + m.Subject.substr(base.size() + 1));
    EXPECT_TRUE(m.Reply.starts_with(prefix + ".")) << m.Reply;
  }
  EXPECT_EQ(nc_->NumSubscriptions(), before) << "the reply subscription is gone";
}

TEST_F(FanoutTest, PeersAnsweringAtOnce) {
  // The requests leave in a burst; a peer that answers the moment its
  // request arrives must still find the reply subscription in place.
  const std::string base = UniqueSubject("fanout");
  auto peers = MustConnect(Url());
  auto sub = peers->Subscribe(base + ".*", [&](const Msg& m) { EXPECT_FALSE(peers->Publish(m.Reply, m.Data)); });
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(peers->Flush());
  constexpr size_t kPeers = 300;
  std::vector<FanoutRequest> requests;
  // The payload is the request's own index, so a reply handed to the wrong request shows up as a
  // mismatch in the callback.
  for (size_t i = 0; i < kPeers; ++i) requests.push_back({fmt::format("{}.{}", base, i), std::to_string(i)});
  std::vector<bool> answered(kPeers, false);
  ASSERT_FALSE(RequestAll(*nc_, ReplyAddress{"agent", ""}.Generate(), requests, Duration{30 * Duration::kSecond},
                          [&](size_t i, const helpers::Error& err, std::string_view data) {
                            EXPECT_FALSE(err) << i;
                            EXPECT_EQ(data, std::to_string(i));
                            // Neighbouring flags in a vector<bool> share storage, so this write
                            // relies on the callbacks not running at the same time.
                            answered[i] = true;
                          }));
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), static_cast<long>(kPeers));
}

TEST_F(FanoutTest, BurstConnectionFollowsItsOwner) {
  NatsHelper& burst = nc_->Burst();
  EXPECT_NE(&burst, nc_.get());
  EXPECT_EQ(&nc_->Burst(), &burst) << "opened once";
  EXPECT_TRUE(burst.IsConnected());
  nc_->Close();
  EXPECT_FALSE(burst.IsConnected()) << "closed with its owner";
  auto other = MustConnect(Url());
  other->Close();
  // Burst returns a reference, so after Close it hands back the wrapper itself instead of a second
  // connection.
  EXPECT_EQ(&other->Burst(), other.get()) << "a closed connection opens none";
}

TEST_F(FanoutTest, NothingToAsk) {
  int calls = 0;
  // An empty batch is a success, not an error, and must not invoke the callback.
  EXPECT_FALSE(RequestAll(*nc_, ReplyAddress{"agent", ""}.Generate(), {}, Duration{Duration::kSecond},
                          [&](size_t, const helpers::Error&, std::string_view) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace tulmar::qnats
