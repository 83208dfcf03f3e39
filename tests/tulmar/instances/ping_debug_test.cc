// Pings and the server's own debug report on the real bus.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using testing::LogCapture;

// Two fixtures put a live Tulmar instance with its own in-memory component store on the bus and
// drive it through the subjects other components use. One covers pings, the other the debug
// report, which also needs a database and parsed flags. Setup fills in the instance, subscribes
// and flushes before a test sends anything. Tests then judge it by replies, by the store or by the
// captured log. Effects without a reply are polled for up to a limit, and silence shows as a
// request that fails.
constexpr Duration kWait{5 * Duration::kSecond};

class PingTest : public testsupport::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    // A fatal assertion in the base only returns from the base's own function, so without this
    // check setup would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    bus_ = testing::ConnectBus();
    ASSERT_NE(bus_, nullptr);
    // The instance is filled in before Subscribe, because a handler may run as soon as its
    // subscription is live.
    t_.nc = bus_;
    t_.memdb = &store_;
    t_.componentID = qnats::NextNUID();
    t_.hostname = "ping-host";
    t_.SetVersion("7.6.0");
    ASSERT_FALSE(t_.Subscribe());
    // The flush returns once the bus has processed the subscriptions; without it a ping from the
    // second connection could arrive before them and be lost.
    ASSERT_FALSE(bus_->Flush());
    client_ = testing::ConnectBus();
    ASSERT_NE(client_, nullptr);
  }
  // This also runs after a setup that stopped half way, hence the null checks. The connections
  // close while the instance and store that the handlers use still exist.
  void TearDown() override {
    if (client_) client_->Close();
    if (bus_) bus_->Close();
  }

  // Polls up to 200 times, 25 ms apart, so about 5 s, because a ping without reply gives the
  // sender no sign that it was handled.
  bool Registered(const ds::ComponentType& type, const std::string& id) {
    for (int i = 0; i < 200; ++i) {
      for (const auto& c : store_.GetComponentsForType(type))
        if (c.ComponentID == id) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Declared before the instance that points to it, so it is destroyed after it.
  dbm::MemoryDB store_;
  Tulmar t_;
  std::shared_ptr<qnats::NatsWrapper> bus_, client_;
};

TEST_F(PingTest, GatewayPingWithoutReplyIsRegistered) {
  const std::string id = "gw-" + qnats::NextNUID();
  ds::Message m;
  m.Component = ds::kComponentAPIGW;
  m.ComponentID = id;
  m.Hostname = "gw-host";
  m.Version = "7.6.0";
  // Publish sets no reply subject, and that decides the outcome: such a ping is recorded, while
  // one that asks for a reply is only answered.
  ASSERT_FALSE(client_->Publish("v1.ping.ping", m));
  ASSERT_TRUE(Registered(ds::kComponentAPIGW, id));
  EXPECT_EQ(store_.GetComponentsForType(ds::kComponentAPIGW).back().Hostname, "gw-host");
}

TEST_F(PingTest, AgentPingWithReplyIsAnsweredAndNotRegistered) {
  struct Case {
    const char* version;
    bool valid;
  };
  // Against the server's 7.6.0, a different patch number (7.6.2) passes and a different minor
  // number (7.5.0) does not; "N/A" passes although it holds no number.
  for (const Case& c : {Case{"7.6.2", true}, Case{"7.5.0", false}, Case{"N/A", true}}) {
    LogCapture logs;
    ds::Message m;
    m.Component = ds::kComponentAgent;
    m.ComponentID = "agent-" + qnats::NextNUID();
    m.Hostname = "agent-host";
    m.Version = c.version;
    qnats::Msg reply;
    ASSERT_FALSE(client_->Request("v1.ping.ping", m, &reply, client_->NewRespInbox(), kWait));
    // The whole text is compared, which also pins the key order and the empty identity fields: the
    // answer tells only the verdict and the server's version.
    EXPECT_EQ(reply.Data, fmt::format("{{\"Component\":\"\",\"ComponentID\":\"\",\"Hostname\":\"\","
                                      "\"Valid\":{},\"Version\":\"7.6.0\"}}",
                                      c.valid))
        << c.version;
    if (!c.valid) {
      EXPECT_TRUE(
          logs.WaitFor("version check failed for agent: agent version 7.5.0 is "
                       "incompatible with tulmar 7.6.0"));
    }
  }
  EXPECT_TRUE(store_.GetComponentsForType(ds::kComponentAgent).empty());
}

TEST_F(PingTest, SendPingAnnouncesAndRegistersItself) {
  // The subscription must reach the bus before SendPing, since the bus keeps no messages for late
  // subscribers.
  auto sub = client_->SubscribeSync("v1.ping.ping");
  ASSERT_TRUE(sub.ok());
  ASSERT_FALSE(client_->Flush());
  t_.SendPing();
  // Other test processes may ping on the same bus: find ours.
  bool found = false;
  for (int i = 0; i < 50 && !found; ++i) {
    auto msg = (*sub)->NextMsg(kWait);
    ASSERT_TRUE(msg.ok()) << msg.err().text();
    auto j = nlohmann::json::parse(msg->Data);
    if (j["ComponentID"] != t_.componentID) continue;
    found = true;
    // Valid is false in an announcement; it carries a verdict only in an answer.
    EXPECT_EQ(msg->Data, fmt::format("{{\"Component\":\"tulmar\",\"ComponentID\":\"{}\","
                                     "\"Hostname\":\"ping-host\",\"Valid\":false,"
                                     "\"Version\":\"7.6.0\"}}",
                                     t_.componentID));
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(Registered(ds::kComponentTulmar, t_.componentID));
}

TEST_F(PingTest, UndecodableOrNullPingIsDropped) {
  LogCapture logs;
  // The first input is no JSON, the second is valid JSON without an object. Both go out as
  // requests so that a wrong answer would be noticed.
  for (const char* bad : {"{not json", "null"}) {
    qnats::Msg reply;
    const auto err = client_->Request("v1.ping.ping", bad, &reply, client_->NewRespInbox(),
                                      Duration{500 * Duration::kMillisecond});
    EXPECT_TRUE(err) << bad;
  }
  EXPECT_TRUE(
      logs.WaitFor("could not unmarshal JSON for subject v1.ping.ping into type \\*Message"));
  // Other processes may ping on the same bus; nothing nameless was recorded.
  for (const auto& [type, list] : store_.GetComponents())
    for (const auto& c : list) EXPECT_FALSE(c.ComponentID.empty()) << type.value;
}

class DebugTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // Parsed flags are process-wide, so whatever an earlier test left must go before the report
    // can show exactly the ones below.
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags(
        "tulmar", {"tulmar", "-db-pass=s3cret", "-nats-token=tok", "-nats-server=nats://u:pw@h:1"},
        {}));
    bus_ = testing::ConnectBus();
    ASSERT_NE(bus_, nullptr);
    t_.nc = bus_;
    t_.dbl = testing::OpenDB(testing::ConfigFor(Conninfo()));
    ASSERT_NE(t_.dbl, nullptr);
    t_.memdb = &store_;
    t_.componentID = qnats::NextNUID();
    t_.hostname = "debug-host";
    t_.pid = "4242";
    t_.UID = "install-uid";
    t_.uptime = helpers::NewUptime();
    ASSERT_FALSE(t_.Subscribe());
    ASSERT_FALSE(bus_->Flush());
  }
  void TearDown() override {
    // The bus closes before the database, so that no request is still being served from a closed
    // pool.
    if (bus_) bus_->Close();
    if (t_.dbl) t_.dbl->Close();
    args::ResetForTesting();
  }

  dbm::MemoryDB store_;
  Tulmar t_;
  std::shared_ptr<qnats::NatsWrapper> bus_;
};

TEST_F(DebugTest, OwnSubjectAnswersWithPlainJSONReport) {
  LogCapture logs;
  qnats::Msg reply;
  ASSERT_FALSE(bus_->Request(t_.sgen->TulmarDebug(t_.componentID), "trace-7", &reply,
                             bus_->NewRespInbox(), kWait));
  ASSERT_FALSE(reply.Data.empty());
  // A gzip stream would start with byte 0x1f instead.
  EXPECT_EQ(reply.Data[0], '{') << "not plain JSON";
  auto j = nlohmann::json::parse(reply.Data);

  // The JSON object iterates in sorted key order, so the list can be compared directly.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["gcQuantile"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "0.25", "0.5", "0.75", "1"}));
  EXPECT_EQ(j["configuration"]["db-pass"]["value"], "[hidden]");
  EXPECT_EQ(j["configuration"]["nats-token"]["value"], "[hidden]");
  // Only the password inside the URL is masked; user, host and port stay readable.
  EXPECT_EQ(j["configuration"]["nats-server"]["value"], "nats://u:[hidden]@h:1");
  EXPECT_EQ(j["events"], nlohmann::json::object());
  ASSERT_TRUE(j["uptime"].is_string());
  const std::string up = j["uptime"];
  EXPECT_FALSE(up.empty());
  EXPECT_EQ(up.find_first_not_of("0123456789"), std::string::npos) << up;
  // Indexing a missing key yields null as well, so this holds whether the field is absent or null.
  for (const char* k : {"PauseNs", "PauseEnd", "BySize"})
    EXPECT_TRUE(j["memory"][k].is_null()) << k;
  EXPECT_EQ(j["version"], t_.Version());
  EXPECT_EQ(j["hostname"], "debug-host");
  EXPECT_EQ(j["pid"], "4242");
  EXPECT_EQ(j["tulmarUID"], "install-uid");
  // Empty although the instance has an id, and the key must be present, as a missing one would
  // compare as null.
  EXPECT_EQ(j["componentId"], "");
  EXPECT_TRUE(j["natsConnected"].get<bool>());
  EXPECT_TRUE(j["databasePoolStats"].is_object());
  EXPECT_TRUE(logs.WaitFor("trace-7 got request for debug information\\."));
  // The secrets never reach the reply in any other form.
  for (const char* secret : {"s3cret", "tok\"", "pw@"})
    EXPECT_EQ(reply.Data.find(secret), std::string::npos) << secret;

  // Events recorded later show in recording order.
  store_.AddEvent("agent", dbm::EventFailing);
  store_.AddEvent("agent", dbm::EventDown);
  const ds::TulmarDebug d = t_.GetDebug("");
  ASSERT_TRUE(d.Events.has_value());
  ASSERT_EQ(d.Events->at("agent")->size(), 2u);
  EXPECT_EQ(d.Events->at("agent")->at(0).Type, "failing");
  EXPECT_EQ(d.Events->at("agent")->at(1).Type, "down");
}

TEST_F(DebugTest, OtherInstancesSubjectGetsNoAnswer) {
  qnats::Msg reply;
  EXPECT_TRUE(bus_->Request(t_.sgen->TulmarDebug("someone-else-" + qnats::NextNUID()), "trace",
                            &reply, bus_->NewRespInbox(), Duration{500 * Duration::kMillisecond}));
}

TEST_F(DebugTest, BrokenCompressedRequestIsDroppedUnanswered) {
  LogCapture logs;
  qnats::Msg reply;
  // The payload starts with the two gzip signature bytes but no valid stream follows. The failed
  // inflation is logged with the same message as undecodable JSON.
  EXPECT_TRUE(bus_->Request(t_.sgen->TulmarDebug(t_.componentID), std::string("\x1f\x8b\x08broken"),
                            &reply, bus_->NewRespInbox(), Duration{500 * Duration::kMillisecond}));
  EXPECT_TRUE(logs.WaitFor("could not unmarshal JSON for subject v1\\.tulmar\\." + t_.componentID +
                           "\\.debug into type string"));
}

TEST_F(DebugTest, GetComponentsWaitsOnlyWhileNoServerIsKnown) {
  // A store no ping reaches: servers that other tests run ping on the same
  // bus, and the subscribed fixture would register them.
  dbm::MemoryDB quiet;
  // Never subscribed and given only a store, which is enough for GetComponents.
  Tulmar t;
  t.memdb = &quiet;
  auto started = std::chrono::steady_clock::now();
  auto [servers, gateways] = t.GetComponents();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(servers.empty());
  // The lower bound leaves 100 ms of tolerance below the 5 s wait.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  // One 5 s wait with room for a loaded machine; a second wait would not fit.
  EXPECT_LT(took, std::chrono::seconds(9));

  quiet.RegisterComponent(ds::kComponentTulmar, "s1", "h1");
  quiet.RegisterComponent(ds::kComponentAPIGW, "g1", "h2");
  started = std::chrono::steady_clock::now();
  std::tie(servers, gateways) = t.GetComponents();
  // No 5 s wait when a server is known.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].ComponentID, "s1");
  ASSERT_EQ(gateways.size(), 1u);
  EXPECT_EQ(gateways[0].ComponentID, "g1");
}

}  // namespace
}  // namespace tulmar::tulmar
