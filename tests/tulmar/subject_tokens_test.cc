// Stored component names that are not valid subject tokens (a blank, a dot,
// a wildcard) on the real bus and PostgreSQL: the monitoring fan-out leaves
// those components out, nothing made from their names reaches the bus and
// the server's connection stays up. nats-timeout is 1 s.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "args/args.h"
#include "dbm/memdb.h"
#include "ds/debug.h"
#include "ds/json.h"
#include "fake_components.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {
namespace {

// On top of the tenancy: private token 72; agent 521 tok-good answers,
// 522 to 524 and routers 621 to 623 carry names no subject can hold.
constexpr std::string_view kTokenNamesSQL = R"sql(
INSERT INTO private_tokens (id, name, token) VALUES (72, 'tok-t72', 'pt-secret-72');
INSERT INTO agents (id, name, private_token_id, state) VALUES
  (521, 'tok-good', 72, 1), (522, 'tok bad', 72, 1), (523, 'tok.dot', 72, 1), (524, 'tok*', 72, 1);
INSERT INTO routers (id, name, private_token_id, state) VALUES
  (621, 'rt bad', 72, 1), (622, 'rt.dot', 72, 1), (623, 'rt>', 72, 1);
)sql";

class SubjectTokensTest : public APIBusTest {
 protected:
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    error_ = SeedWithNatsTimeout(std::string(kTokenNamesSQL), "1s");
    if (!error_.empty()) return;
    server_ = SuiteServer(false);
    if (server_->nc == nullptr) {
      error_ = "no server bus";
      return;
    }
    server_->memdb = &store_;
    server_->sgen = *qnats::New("tulmar", "");
    server_->componentID = "tulmar-tok-self";
    server_->hostname = "tok-host";
    store_.RegisterComponent(ds::kComponentTulmar, server_->componentID, server_->hostname);
    agents_ = std::make_unique<fakeComponents>();
    if (!agents_->Start("agent", {"72-tok-good"}, [](const std::string& key, const qnats::Msg& m) {
          ds::AgentDebug report;
          report.Hostname = key;
          std::string out;
          (void)ds::AppendJSON(out, *ds::TypeOf<ds::AgentDebug>(), &report);
          (void)agents_->Bus().Publish(m.Reply, out);
        })) {
      error_ = "fake agent did not start";
      return;
    }
    // Everything sent to any agent or router, whatever its name.
    watcher_ = ConnectBus();
    if (watcher_ == nullptr) {
      error_ = "no watcher bus";
      return;
    }
    for (const char* subject : {"v1.agent.>", "v1.router.>"}) {
      auto sub = watcher_->Subscribe(subject, [](const qnats::Msg& m) {
        std::lock_guard lock(mu_);
        seen_.insert(m.Subject);
      });
      if (!sub.ok()) error_ = sub.err().text();
    }
    if (watcher_->Flush()) error_ = "watcher did not start";
  }
  static void TearDownTestSuite() {
    agents_.reset();
    if (watcher_) watcher_->Close();
    watcher_.reset();
    CloseServer(server_);
    args::ResetForTesting();
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
  }

  static std::set<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  static inline std::string error_;
  static inline dbm::MemoryDB store_;
  static inline std::unique_ptr<Tulmar> server_;
  static inline std::unique_ptr<fakeComponents> agents_;
  static inline std::shared_ptr<qnats::NatsWrapper> watcher_;
  static inline std::mutex mu_;
  static inline std::set<std::string> seen_;
};

TEST_F(SubjectTokensTest, FanoutSkipsInvalidNamesAndStaysConnected) {
  LogCapture logs;
  // Two scrapes: the first must not have cost the connection for the second.
  for (int scrape = 0; scrape < 2; ++scrape) {
    ds::SystemDebug report;
    ASSERT_FALSE(server_->getSystemDebugFromComponents(report, "tok-scrape"));
    ASSERT_TRUE(report.Agent.has_value());
    std::vector<std::string> names;
    for (const ds::AgentDebug& a : *report.Agent) {
      names.push_back(a.Name.empty() ? a.Hostname : a.Name);
      EXPECT_TRUE(a.NatsConnected) << a.ID;
      EXPECT_EQ(a.ID, 521);
    }
    EXPECT_EQ(names, std::vector<std::string>{"72-tok-good"}) << "scrape " << scrape;
    ASSERT_TRUE(report.Router.has_value());
    EXPECT_TRUE(report.Router->empty()) << "scrape " << scrape;
    EXPECT_TRUE(server_->nc->IsConnected()) << "scrape " << scrape;
  }
  EXPECT_EQ(server_->nc->Stats().Reconnects, 0u);
  for (const char* name : {"72-tok bad", "72-tok.dot", "72-tok*", "72-rt bad", "72-rt.dot", "72-rt>"})
    EXPECT_GE(logs.CountAtLeast(fmt::format("name \"{}\" is not a valid subject token", name), 2), 2u) << name;
  // The watcher is told of what went out before the server's next flush.
  ASSERT_FALSE(server_->nc->Flush());
  ASSERT_FALSE(watcher_->Flush());
  EXPECT_EQ(seen(), (std::set<std::string>{"v1.agent.72-tok-good.agent.debug"}));
}

}  // namespace
}  // namespace tulmar::tulmar::testing
