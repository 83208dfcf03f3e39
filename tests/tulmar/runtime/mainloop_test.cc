// The main loop: its intervals, its start-up tasks, the wiring of its
// sources, and the running server against the real database and bus.

#include "tulmar/runtime/mainloop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "args/args.h"
#include "dbm/memdb.h"
#include "process_fixture.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "test_support.h"
#include "tulmar/runtime/scheduler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::Time;
using testing::Forwarder;
using testing::ServerProcess;
using testing::TempDir;

constexpr int64_t kSecNs = Duration::kSecond;

class OptionsTest : public ::testing::Test {
 protected:
  void TearDown() override { args::ResetForTesting(); }
  helpers::Error parse(std::vector<std::string> extra) {
    args::ResetForTesting();
    std::vector<std::string> argv{"tulmar"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return args::ParseFlags("tulmar", argv, {});
  }
};

using LoopIntervalsTest = OptionsTest;

TEST_F(LoopIntervalsTest, FromOptionsAndConstants) {
  ASSERT_FALSE(parse({"-max-key-age", "1h", "-tick-rate", "3s"}));
  auto iv = GetLoopIntervals();
  ASSERT_TRUE(iv.ok()) << iv.err().text();
  EXPECT_EQ(iv->Of("GenerateJWTKeys"), Duration{55 * Duration::kMinute});
  EXPECT_EQ(iv->Of("HandleStates"), Duration{3 * kSecNs});
  EXPECT_EQ(iv->Of("DeploymentUpdate"), Duration{10 * kSecNs});
  EXPECT_EQ(iv->Of("RetryInvalidation"), Duration{1 * kSecNs});
  EXPECT_EQ(iv->Of("HandleAutomaticDeploys"), Duration{30 * kSecNs});
  EXPECT_EQ(iv->Of("AggregateStatistics"), Duration{60 * kSecNs});

  ASSERT_FALSE(parse({}));
  iv = GetLoopIntervals();
  ASSERT_TRUE(iv.ok());
  EXPECT_EQ(iv->Of("GenerateJWTKeys"), Duration{23 * Duration::kHour + 55 * Duration::kMinute});
}

TEST_F(LoopIntervalsTest, NonPositiveIntervalNamesTheOption) {
  for (const char* option : {"tick-rate", "deployment-update", "monitored-invalidations-interval",
                             "track-latest-interval"}) {
    for (const char* value : {"0s", "-2s"}) {
      ASSERT_FALSE(parse({std::string("-") + option, value}));
      auto iv = GetLoopIntervals();
      ASSERT_FALSE(iv.ok()) << option << "=" << value;
      EXPECT_NE(iv.err().text().find(option), std::string::npos) << iv.err().text();
    }
  }
}

using StartTasksTest = OptionsTest;

// hb-timeout of 0 s is stored; a negative one leaves the store's as it was.
TEST_F(StartTasksTest, HeartbeatTimeoutZeroIsStoredNegativeIsNot) {
  struct Case {
    const char* value;
    Duration want;
  };
  const Case cases[] = {{"0s", Duration{0}}, {"-1s", Duration{7 * kSecNs}}, {"3s", Duration{3 * kSecNs}}};
  for (const Case& c : cases) {
    dbm::SetHBTimeout(Duration{7 * kSecNs});
    ASSERT_FALSE(parse({"-hb-timeout", c.value}));
    Tulmar t;
    RunStartTasks(t);
    EXPECT_EQ(dbm::HeartbeatTimeout.load(), c.want) << c.value;
  }
  dbm::SetHBTimeout(Duration{10 * kSecNs});
}

// The loop's sources on a fake clock: what is ready at a given time.
class LoopSourcesTest : public OptionsTest {
 protected:
  // Every source ready at `at`, each served once.
  std::multiset<std::string> readyAt(Scheduler& s, helpers::FakeClock& clock, Time at) {
    clock.Set(at);
    std::multiset<std::string> names;
    while (auto id = s.ServeReady()) names.insert(s.Name(*id));
    return names;
  }
};

TEST_F(LoopSourcesTest, StatisticsAlignToTheMinuteAndKeysRotateAt55Minutes) {
  ASSERT_FALSE(parse({"-max-key-age", "1h"}));
  auto iv = GetLoopIntervals();
  ASSERT_TRUE(iv.ok());
  const Time start = *Time::ParseRFC3339("2024-03-05T12:00:45Z");
  helpers::FakeClock clock(start);
  Tulmar t;
  Scheduler s(Scheduler::Options{&clock, [](Scheduler::Task) {}, nullptr});
  const helpers::Error added = AddLoopSources(t, s, *iv);
  ASSERT_FALSE(added) << added.text();
  s.Start();

  auto at = [&](int64_t secondsFromStart) { return start.Add(secondsFromStart * kSecNs); };
  EXPECT_EQ(readyAt(s, clock, at(14)).count("AggregateStatistics"), 0u);
  EXPECT_EQ(readyAt(s, clock, at(15)).count("AggregateStatistics"), 1u);  // 12:01:00
  EXPECT_EQ(readyAt(s, clock, at(74)).count("AggregateStatistics"), 0u);
  EXPECT_EQ(readyAt(s, clock, at(75)).count("AggregateStatistics"), 1u);  // 12:02:00
  EXPECT_EQ(readyAt(s, clock, at(55 * 60 - 1)).count("GenerateJWTKeys"), 0u);
  const auto rotation = readyAt(s, clock, at(55 * 60));
  EXPECT_EQ(rotation.count("GenerateJWTKeys"), 1u);
  // Missed time leaves one firing per ticker, never more.
  EXPECT_EQ(rotation.count("SendPing"), 1u);
  EXPECT_EQ(rotation.count("HandleStates"), 1u);

  // The rolling-upgrade driver: the tick and the wake-up, which merges
  // (AddLoopSources forwards the task's channel to the scheduler).
  t.NotifyRollingUpgrade();
  t.NotifyRollingUpgrade();
  EXPECT_EQ(readyAt(s, clock, at(55 * 60)).count("HandleRollingUpgrades"), 1u);
}

// ---- The running server. ----

// Microseconds since the epoch of a log line's "[YYYY-MM-DD HH:MM:SS.ffffff]".
int64_t StampOf(const std::string& line) {
  int y, mo, d, h, mi, s, us;
  if (!RE2::PartialMatch(line,
                         "\\[(\\d{4})-(\\d\\d)-(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{6})\\]",
                         &y, &mo, &d, &h, &mi, &s, &us))
    return -1;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(::timegm(&tm)) * 1000000 + us;
}

// The stamps of the output lines that contain `text`.
std::vector<int64_t> StampsOf(const std::string& out, std::string_view text) {
  std::vector<int64_t> stamps;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    if (line.find(text) != std::string::npos) stamps.push_back(StampOf(line));
    start = end + 1;
  }
  return stamps;
}

class ServerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testsupport::SchemaDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.err().text();
    db_ = std::move(*db);
    auto url = testsupport::IsolatedNatsUrl();
    ASSERT_TRUE(url.ok()) << url.err().text();
    nats_ = *url;
  }

  std::unique_ptr<ServerProcess> start(std::vector<std::string> args, int dbPort = 0,
                                       int natsPort = 0) {
    return std::make_unique<ServerProcess>(ServerProcess::Options{
        std::move(args),
        testing::ServiceEnv(db_->conninfo(), nats_, dir_ / "base", dbPort, natsPort)});
  }
  int dbPort() const { return testing::ConfigFor(db_->conninfo()).Port; }

  std::unique_ptr<testsupport::SchemaDatabase> db_;
  std::string nats_;
  TempDir dir_;
};

TEST_F(ServerRunTest, ManagementOffMeansNoListener) {
  const int port = testing::FreePort();
  auto p = start({"-mgmt-host", "127.0.0.1", "-mgmt-port", std::to_string(port)});
  ASSERT_TRUE(
      p->WaitForOut("^INFO .*Not starting management interface\\.$", std::chrono::seconds(60)))
      << p->All();
  ASSERT_TRUE(p->WaitForOut("sending ping")) << p->All();
  EXPECT_FALSE(testing::HttpGet(port, "/healthy", false, std::chrono::milliseconds(0)));
  EXPECT_EQ(p->CountOut("Starting mgmt interface"), 0u);
}

// /healthy follows the database: reachable, then cut off.
TEST_F(ServerRunTest, HealthyReportsTheDatabaseGoingAway) {
  const int port = testing::FreePort();
  const int fwdPort = testing::ForwardPort();
  Forwarder db(fwdPort, dbPort());
  db.Open();
  auto p = start({"-enable-mgmt", "-mgmt-host", "127.0.0.1", "-mgmt-port", std::to_string(port)},
                 fwdPort);
  ASSERT_TRUE(p->WaitForOut(
      "Starting mgmt interface on \\(TLS: false\\): 127\\.0\\.0\\.1:" + std::to_string(port),
      std::chrono::seconds(60)))
      << p->All();
  auto res = testing::HttpGet(port, "/healthy?check=nats,db");
  ASSERT_TRUE(res) << p->All();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json({{"db", true}, {"nats", true}}));
  // The monitoring snapshot asks the fleet and analyses the database: room
  // for a loaded machine.
  auto metrics = testing::HttpGet(port, "/internal-metrics", false, std::chrono::seconds(60));
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200) << metrics->body.substr(0, 300);
  EXPECT_TRUE(nlohmann::json::parse(metrics->body, nullptr, false).contains("dataCollectionSuccessful"));
  auto stats = testing::HttpGet(port, "/stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200) << stats->body;

  db.Close();
  const auto cut = std::chrono::steady_clock::now();
  bool down = false;
  // A check may take its whole 5 s deadline: room for several on a loaded
  // machine.
  while (!down && std::chrono::steady_clock::now() - cut < std::chrono::seconds(30)) {
    res = testing::HttpGet(port, "/healthy?check=nats,db");
    if (res && res->status == 503) {
      const auto body = nlohmann::json::parse(res->body);
      EXPECT_EQ(body, nlohmann::json({{"db", false}, {"nats", true}}));
      down = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  EXPECT_TRUE(down) << p->All();
}

TEST_F(ServerRunTest, ManagementPortInUseEndsWithOne) {
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  auto p = start(
      {"-enable-mgmt", "-mgmt-host", "127.0.0.1", "-mgmt-port", std::to_string(ntohs(a.sin_port))});
  EXPECT_EQ(p->Wait(std::chrono::seconds(60)), 1) << p->All();
  EXPECT_TRUE(RE2::PartialMatch(
      p->Out(), "(?m)^ERROR .*Failed to start management \\(no TLS\\) tulmar interface, .+"))
      << p->All();
  ::close(busy);
}

TEST_F(ServerRunTest, AdministratorTaskIsNotSilentlySkipped) {
  auto p = start({"-mod-admin-user"});
  EXPECT_EQ(p->Wait(std::chrono::seconds(60)), 1) << p->All();
  EXPECT_NE(p->Err().find("no username given"), std::string::npos) << p->All();
  EXPECT_EQ(p->CountOut("sending ping"), 0u) << p->All();
}

// Bus down at start: a warning only in seconds divisible by 5, then the
// start goes on once the bus is there.
TEST_F(ServerRunTest, BusDownAtStartIsRetried) {
  const int fwdPort = testing::ForwardPort();
  Forwarder bus(fwdPort, testing::PortOf(nats_));
  auto p = start({}, 0, fwdPort);
  ASSERT_TRUE(
      p->WaitForOut("unable to connect to NATS: .* \\(retrying\\)", std::chrono::seconds(20)))
      << p->All();
  // Long enough for a retry every second to show in other seconds; the next
  // warning comes 5 s on, or 10 s when a slow retry stepped over that second.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const std::string warning = "unable to connect to NATS";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p->CountOut(warning) < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto stamps = StampsOf(p->Out(), warning);
  ASSERT_GE(stamps.size(), 2u) << p->All();
  for (int64_t us : stamps) {
    // The second is read before the line is stamped; on a loaded machine the
    // stamp may fall in the next one.
    const int64_t sec = us / 1000000;
    EXPECT_TRUE(sec % 5 == 0 || sec % 5 == 1) << us;
  }
  EXPECT_EQ(p->CountOut("connected to database"), 0u);
  bus.Open();
  EXPECT_TRUE(p->WaitForOut("^INFO .*connected to database$", std::chrono::seconds(30)))
      << p->All();
}

// Database down at start: a warning every 5 s, then "connected to database".
TEST_F(ServerRunTest, DatabaseDownAtStartIsRetried) {
  const int fwdPort = testing::ForwardPort();
  Forwarder db(fwdPort, dbPort());
  auto p = start({}, fwdPort);
  const std::string warning = "not connected to database, waiting for connection, err: ";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (p->CountOut(warning) < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto stamps = StampsOf(p->Out(), warning);
  ASSERT_GE(stamps.size(), 2u) << p->All();
  EXPECT_GE(stamps[1] - stamps[0], 4900000) << p->All();
  // Room for a slow connect attempt under load; a 10 s cadence would not fit.
  EXPECT_LT(stamps[1] - stamps[0], 9000000) << p->All();
  EXPECT_EQ(p->CountOut("connected to database\n"), 0u);
  db.Open();
  EXPECT_TRUE(p->WaitForOut("^INFO .*connected to database$", std::chrono::seconds(30)))
      << p->All();
}

// A 10 s bus drop: nothing is served while it lasts; then one heartbeat
// request, a 5 s pause, and each ticker fires at most once for the time
// missed.
TEST_F(ServerRunTest, BusDropPausesTheLoop) {
  const int fwdPort = testing::ForwardPort();
  Forwarder bus(fwdPort, testing::PortOf(nats_));
  bus.Open();
  auto p = start({"-nats-reconnect-time", "1s"}, 0, fwdPort);
  // A ping of the loop, not the one of the start-up.
  ASSERT_TRUE(p->WaitForOut("(?s)Not starting management interface.*sending ping",
                            std::chrono::seconds(60)))
      << p->All();

  bus.Close();
  const size_t dropAt = p->Out().size();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  bus.Open();
  ASSERT_TRUE(p->WaitForOut("waiting 5sec for heartbeats", std::chrono::seconds(30))) << p->All();
  std::this_thread::sleep_for(std::chrono::seconds(10));

  const std::string out = p->Out();
  EXPECT_EQ(p->CountOut("connected to NATS, asking for heartbeats."), 1u) << out;
  EXPECT_EQ(p->CountOut("waiting 5sec for heartbeats"), 1u) << out;
  const std::string during = out.substr(dropAt, out.find("connected to NATS, asking") - dropAt);
  // Only the firing that found the bus gone.
  EXPECT_LE(StampsOf(during, "sending ping").size(), 1u) << during;

  const int64_t waited = StampsOf(out, "waiting 5sec for heartbeats").at(0);
  size_t after = 0;
  for (int64_t us : StampsOf(out, "sending ping"))
    if (us > waited && us <= waited + 9900000) ++after;
  // The pending firing and at most one on the ticker's own grid.
  EXPECT_GE(after, 1u) << out;
  EXPECT_LE(after, 2u) << out;
}

}  // namespace
}  // namespace tulmar::tulmar
