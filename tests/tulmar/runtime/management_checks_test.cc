// /healthy with the server's own checks against the real nats-server and
// PostgreSQL, the database reached through a forwarder the test cuts.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "args/args.h"
#include "monitoring/management.h"
#include "process_fixture.h"
#include "server_fixture.h"
#include "tulmar/runtime/mainloop.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

class ManagementChecksTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    // The base fixture comes first, since the test body needs the database it provides through
    // Conninfo().
    DatabaseTest::SetUp();
    // Parsing nothing but the program name after a reset leaves the options at their defaults,
    // whatever an earlier test in this process had set.
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
  }
  void TearDown() override { args::ResetForTesting(); }
};

TEST_F(ManagementChecksTest, HealthyFollowsBusAndDatabase) {
  dbl::DBConfig cfg = testing::ConfigFor(Conninfo());
  // The real port must be saved before cfg.Port is overwritten: the forwarder listens on the new
  // port and passes connections on to this one.
  const int target = cfg.Port;
  cfg.Port = testing::ForwardPort();
  testing::Forwarder fwd(cfg.Port, target);
  fwd.Open();

  Tulmar t;
  auto bus = testing::ConnectBus();
  ASSERT_NE(bus, nullptr);
  t.nc = bus;
  t.dbl = testing::OpenDB(cfg);
  ASSERT_NE(t.dbl, nullptr);
  monitoring::Management m = NewManagement(t);
  const int port = testing::FreePort();
  helpers::Error served;
  // Serve blocks until Shutdown, hence the thread. It writes served, which may be read only after
  // the join.
  std::thread serving([&] { served = m.Serve("127.0.0.1:" + std::to_string(port), nullptr); });

  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(60));
  // The listener may not be up yet, so a failed request is repeated up to 200 times, 25 ms apart.
  // An HTTP answer of any status, 503 included, ends the retries.
  auto get = [&](const std::string& path) {
    httplib::Result r = cli.Get(path.c_str());
    for (int i = 0; i < 200 && !r; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      r = cli.Get(path.c_str());
    }
    return r;
  };

  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // Unknown names are dropped, duplicates collapse, and only the first check parameter counts: in
  // the last case foo is unknown and nats is ignored, which leaves {}.
  const Case up[] = {
      {"", 200, "{}"},
      {"?check=", 200, "{}"},
      {"?check=nats,db", 200, R"({"db":true,"nats":true})"},
      {"?check=db,db", 200, R"({"db":true})"},
      {"?check=nats,foo", 200, R"({"nats":true})"},
      {"?check=foo&check=nats", 200, "{}"},
  };
  for (const Case& c : up) {
    auto r = get("/healthy" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, c.status) << c.query;
    EXPECT_EQ(r->body, c.body) << c.query;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.query;
  }

  // The bus connection does not pass through the forwarder, so only db may turn false.
  fwd.Close();
  const auto cut = std::chrono::steady_clock::now();
  auto down = get("/healthy?check=nats,db");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, R"({"db":false,"nats":true})");
  // The check's own limit is 5 s; slack for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - cut, std::chrono::seconds(20));

  m.Shutdown();
  serving.join();
  EXPECT_EQ(served.text(), "http: Server closed");
  bus->Close();
}

}  // namespace
}  // namespace tulmar::tulmar
