#pragma once
// The agents' side of the deploy and undeploy orders, for tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "args/args.h"
#include "dbl/dbl.h"
#include "qnats/nats_helper.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "test_support.h"
#include "tulmar/agents/handler.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {

// Plays every agent: the orders on all subjects of `tasks` (the deploy and
// undeploy ones unless told), in arrival order. Mark() sends a sentinel
// through the server's connection and waits for it, so every order sent
// before has arrived.
class OrderAgents {
 public:
  OrderAgents(qnats::NatsWrapper& agentBus, qnats::NatsHelper& serverBus,
              std::vector<std::string> tasks = {"agent.deploy", "agent.undeploy"})
      : server_(serverBus), tasks_(std::move(tasks)) {
    for (const std::string& task : tasks_) {
      auto sub = agentBus.Subscribe("v1.agent.*." + task, [this](const qnats::Msg& m) {
        std::lock_guard lock(mu_);
        got_.push_back(m);
        cv_.notify_all();
      });
      EXPECT_TRUE(sub.ok()) << sub.err().text();
      if (sub.ok()) subs_.push_back(*sub);
    }
    EXPECT_FALSE(agentBus.Flush());
  }
  ~OrderAgents() {
    for (auto& s : subs_) s->Unsubscribe();
  }
  // The orders that came before the sentinels: one on each subject, as
  // each subscription delivers on a thread of its own.
  std::vector<qnats::Msg> Mark() {
    std::vector<std::string> sentinels;
    for (const std::string& task : tasks_) sentinels.push_back("v1.agent.0-sentinel." + task);
    for (const std::string& s : sentinels) EXPECT_FALSE(server_.Publish(s, "{}"));
    EXPECT_FALSE(server_.Flush());
    auto isSentinel = [&](const qnats::Msg& m) {
      return std::find(sentinels.begin(), sentinels.end(), m.Subject) != sentinels.end();
    };
    std::unique_lock lock(mu_);
    const bool seen = cv_.wait_for(lock, std::chrono::seconds(20),
                                   [&] {
      return static_cast<size_t>(std::count_if(got_.begin(), got_.end(), isSentinel)) == sentinels.size();
    });
    EXPECT_TRUE(seen) << "the sentinels did not come back";
    std::vector<qnats::Msg> out;
    for (auto& m : got_)
      if (!isSentinel(m)) out.push_back(std::move(m));
    got_.clear();
    return out;
  }

 private:
  qnats::NatsHelper& server_;
  std::vector<std::string> tasks_;
  std::vector<std::shared_ptr<qnats::Subscription>> subs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<qnats::Msg> got_;
};

// A suite that plays the agents against a server object: a migrated clone,
// the server's and the agents' connections to the suite's bus, and a handle
// over a pool whose statements a test can make fail.
class OrderSuite : public testsupport::SchemaDatabaseTest {
 protected:
  // From the suite's SetUpTestSuite; `hookTransactions` lets the hook reach
  // statements inside transactions too.
  static void OpenSuite(bool hookTransactions) {
    SchemaDatabaseTest::SetUpTestSuite();
    serverBus_ = ConnectBus();
    agentBus_ = ConnectBus();
    pool_ = std::make_shared<dbl::testing::HookedPool>(
        std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 4)));
    pool_->hookTransactions = hookTransactions;
    db_ = std::make_shared<dbl::DBL>();
    if (helpers::Error e = db_->InitFromDB(pool_, "test", false)) ADD_FAILURE() << e.text();
  }
  static void TearDownTestSuite() {
    for (auto* b : {&serverBus_, &agentBus_}) {
      if (*b) (*b)->Close();
      b->reset();
    }
    db_.reset();
    pool_.reset();
    SchemaDatabaseTest::TearDownTestSuite();
  }
  // At the start of a test: no hook and the default options.
  void ResetTest() {
    ASSERT_NE(serverBus_, nullptr);
    ASSERT_NE(agentBus_, nullptr);
    pool_->hook = {};
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
  }
  // The server object on the bus and the handle, named `uid`, with its
  // router and agent handlers, and the agents listening.
  void WireServer(const std::string& uid) {
    server_.nc = serverBus_;
    server_.dbl = db_;
    server_.UID = uid;
    server_.rh = std::make_shared<RouterHandler>(&server_);
    server_.ah = std::make_shared<AgentHandler>(&server_);
    agents_ = std::make_unique<OrderAgents>(*agentBus_, *serverBus_);
  }
  static std::string SQL(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
    return v.ok() ? *v : "<failed>";
  }
  AgentHandler& ah() { return *server_.ah; }

  static inline std::shared_ptr<qnats::NatsWrapper> serverBus_, agentBus_;
  static inline std::shared_ptr<dbl::testing::HookedPool> pool_;
  static inline std::shared_ptr<dbl::DBL> db_;
  Tulmar server_;
  std::unique_ptr<OrderAgents> agents_;
};

}  // namespace tulmar::tulmar::testing
