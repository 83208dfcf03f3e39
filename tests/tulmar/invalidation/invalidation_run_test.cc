// Invalidation runs on the real database and the test bus: the request an
// agent gets, batches, results, time limits, failures and the retry scan.
// The suite plays the agents a1 to a6 of token 7 on
// v1.agent.7-<name>.cache.invalidation; each answers with the reply JSON
// agents send. Nothing here serves the server's queue group.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbl/invalidations.h"
#include "dbl/qtx_groups.h"
#include "ds/invalidations.h"
#include "helpers/time.h"
#include "qnats/nats_wrapper.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/server.h"
#include "tulmar/invalidation/invalidations.h"
#include "tulmar/invalidation/retry_invalidation.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using InvState = ds::InvalidationState;
using Json = nlohmann::ordered_json;

// Agents a1..a6 (ids 10..15, token 7); a3 is Down. Domains 10 www, 11 img,
// 12 api; groups 50 "web" (www, img), 51 "img" (img), 52 "api" (api), 53
// "all" (root). Every agent but a6 runs 50, a5 also 51, a6 only 52.
constexpr std::string_view kSeed = R"sql(
TRUNCATE agents, qg_states, deployment_histories, qtx_groups, domains, qtxgroup_domains, invalidations,
         agent_invalidation, invalidation_errors, ownerships RESTART IDENTITY CASCADE;
INSERT INTO agents (id, name, private_token_id, state, sha) VALUES (10, 'a1', 7, 1, ''), (11, 'a2', 7, 1, ''),
  (12, 'a3', 7, 3, ''), (13, 'a4', 7, 1, ''), (14, 'a5', 7, 1, ''), (15, 'a6', 7, 1, '');
INSERT INTO domains (id, fqdn) VALUES (10, 'www.example.com'), (11, 'img.example.com'), (12, 'api.example.com');
INSERT INTO qtx_groups (id, name, root, deployed) VALUES (50, 'web', false, true), (51, 'img', false, true),
  (52, 'api', false, true), (53, 'all', true, true);
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (50, 10), (50, 11), (51, 11), (52, 12);
INSERT INTO qg_states (agent_id, qtx_group_id, deployed) VALUES (10, 50, true), (11, 50, true), (12, 50, true),
  (13, 50, true), (14, 50, true), (14, 51, true), (15, 52, true);
INSERT INTO deployment_histories (agent_id, qtx_group_id, deployed_at) VALUES (10, 50, now()), (11, 50, now()),
  (12, 50, now()), (13, 50, now()), (14, 50, now()), (14, 51, now()), (15, 52, now());
)sql";

// The C++ side of the agents inserted by kSeed. Entry() reads these values and not the database,
// so a change to one needs the same change to the other.
struct seedAgent {
  int64_t id;
  const char* name;
  ds::NodeState state;
};
constexpr seedAgent kAgents[] = {
    {10, "a1", ds::NodeState::Running}, {11, "a2", ds::NodeState::Running}, {12, "a3", ds::NodeState::Down},
    {13, "a4", ds::NodeState::Running}, {14, "a5", ds::NodeState::Running}, {15, "a6", ds::NodeState::Running},
};

// Builds the entry a run is given for an agent. `seq` is the batch: entries with 0 are served
// first, and those with 1 follow when batch 0 went well. An unknown name fails the test and yields
// an empty entry.
ds::AgentInvalidation Entry(const std::string& name, int64_t seq = 0) {
  for (const seedAgent& a : kAgents) {
    if (name != a.name) continue;
    ds::AgentInvalidation e;
    e.AgentID = a.id;
    e.SequenceNumber = seq;
    e.Agent.ID = a.id;
    e.Agent.Name = a.name;
    e.Agent.PrivateTokenID = 7;
    e.Agent.State = a.state;
    return e;
  }
  ADD_FAILURE() << "no agent " << name;
  return {};
}

// One answer of a fixture agent: a result per status code (host the
// request's first domain, paths in turn), or a raw body. `name` and
// `invalidationID` stand in for the agent's own when set.
struct Answer {
  std::vector<int> codes;
  std::string raw;
  std::string name;        // of the reply
  std::string resultName;  // of its results; the reply's when empty
  // Negative means the id from the request; 0 already counts as set.
  int64_t invalidationID = -1;
};

// A fixture agent: the n-th request gets the n-th answer, later ones none.
// `before` runs before each answer, on the subscription's thread.
struct FakeAgent {
  std::string name;
  // Filled before the subscription exists and not changed afterwards, so the handler reads it
  // without the lock.
  std::vector<Answer> answers;
  // Set by a test after Agent() returned and before the run starts; nothing guards it once
  // requests arrive.
  std::function<void()> before;
  // Guards `received`, which the subscription's thread extends while the test's thread reads it.
  std::mutex mu;
  std::vector<qnats::Msg> received;

  size_t Received() {
    std::lock_guard lock(mu);
    return received.size();
  }
};

// A raw body is sent as it stands. Otherwise the names fall back step by step, from resultName to
// name to the agent's own: with just name = "a2" set on a1, both the reply and its results say a2.
std::string AnswerJSON(const FakeAgent& a, const Answer& ans, const Json& req) {
  if (!ans.raw.empty()) return ans.raw;
  const std::string name = ans.name.empty() ? a.name : ans.name;
  const std::string resultName = ans.resultName.empty() ? name : ans.resultName;
  const int64_t inv = ans.invalidationID >= 0 ? ans.invalidationID : req["id"].get<int64_t>();
  Json errors = Json::array();
  // The paths repeat when there are more codes than paths: three codes over /a and /b give /a, /b,
  // /a. A code other than 200 also gets the error "refused" and no invalidated objects.
  for (size_t i = 0; i < ans.codes.size(); ++i) {
    const int code = ans.codes[i];
    errors.push_back({{"invalidationId", inv},
                      {"agentName", resultName},
                      {"host", req["domains"][0]["fqdn"]},
                      {"path", req["paths"][i % req["paths"].size()]},
                      {"statusCode", code},
                      {"error", code == 200 ? "" : "refused"},
                      {"objectsInvalidated", code == 200 ? 3 : 0}});
  }
  // The subject part has the same form as in the agent's subscription, such as "7-a1".
  Json reply = {{"agentName", name}, {"agentSubject", "7-" + name}, {"domainFound", true}, {"errors", errors}};
  return reply.dump();
}

class InvalidationRunTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    // A silent agent holds up its run for this long, so the suite keeps it short.
    SetTimeout("1s");
    auto v = testsupport::QueryValue(Conninfo(), std::string(kSeed));
    ASSERT_TRUE(v.ok()) << v.err().text();
    // The wrapper lets a test make chosen statements fail through `hook.fail`; without a hook the
    // four-connection pool below it does the work.
    pool_ = std::make_shared<dbl::testing::HookedPool>(
        std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 4)));
    auto handle = std::make_shared<dbl::DBL>();
    ASSERT_FALSE(handle->InitFromDB(pool_, "test", false));
    t_.dbl = handle;
    t_.nc = testing::ConnectBus();
    ASSERT_TRUE(t_.nc);
    // The agents have a connection of their own, so the subscription count of t_.nc shows the
    // server's subscriptions alone.
    agentsBus_ = testing::ConnectBus();
    ASSERT_TRUE(agentsBus_);
    // Runs are expected to bring the count back to this value.
    baseSubs_ = t_.nc->NumSubscriptions();
  }
  void TearDown() override {
    // A fan-out still uses t_ and its bus, so it has to end before either goes away. The ASSERT
    // inside leaves that helper only, so the rest of the clean-up still happens.
    WaitFanOuts();
    for (auto& s : subs_) s->Unsubscribe();
    if (agentsBus_) agentsBus_->Close();
    if (t_.nc) t_.nc->Close();
    // The flags are global to the process; a timeout set here would otherwise reach other tests.
    args::ResetForTesting();
  }

  // Resets the flags before parsing, so a test can replace the timeout that SetUp chose. It has to
  // be called before the run that should use it.
  static void SetTimeout(const std::string& d) {
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar", "--nats-timeout=" + d}, {}));
  }
  // Runs on a connection outside the hooked pool, so an injected failure does not touch it. A
  // failed statement is recorded and yields "".
  static std::string SQL(const std::string& text) {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  void WaitFanOuts() {
    // Polls for at most 3000 times 10 ms, about 30 s.
    for (int i = 0; i < 3000 && t_.invalidationFanOuts.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(t_.invalidationFanOuts.load(), 0) << "a fan-out still runs";
  }

  // Subscribes a fixture agent and returns it. The reference holds while agents_ keeps the agent
  // under this name; registering the name again replaces the entry. Tests that do so unsubscribe
  // first, because two subscriptions on one subject would both answer.
  FakeAgent& Agent(const std::string& name, std::vector<Answer> answers = {}) {
    auto a = std::make_shared<FakeAgent>();
    a->name = name;
    a->answers = std::move(answers);
    agents_[name] = a;
    auto sub = agentsBus_->Subscribe("v1.agent.7-" + name + ".cache.invalidation", [this, a](const qnats::Msg& m) {
      size_t n;
      {
        // The request is recorded before it is decided whether to answer, so Received() counts
        // requests to silent agents too.
        std::lock_guard lock(a->mu);
        a->received.push_back(m);
        n = a->received.size();
      }
      if (n > a->answers.size()) return;
      // Called without the lock, so a hook that blocks does not block Received().
      if (a->before) a->before();
      // Parsing with exceptions off gives a discarded value for bad JSON, which is checked next;
      // an exception would escape on the subscription's thread.
      const Json req = Json::parse(m.Data, nullptr, false);
      EXPECT_FALSE(req.is_discarded()) << m.Data;
      if (req.is_discarded()) return;
      agentsBus_->Publish(m.Reply, AnswerJSON(*a, a->answers[n - 1], req));
    });
    EXPECT_TRUE(sub.ok()) << sub.err().text();
    if (sub.ok()) subs_.push_back(*sub);
    // The run publishes on another connection. The flush makes sure the server knows this
    // subscription first, or the request could be lost.
    EXPECT_FALSE(agentsBus_->Flush());
    return *a;
  }

  // A stored invalidation in state 1 of the domains, 2 minutes to run.
  std::shared_ptr<ds::Invalidation> NewInvalidation(bool monitored, std::vector<int64_t> domains = {10},
                                                    int64_t group = 0) {
    // Must agree with the domains in kSeed; an id that is not listed makes at() throw.
    static const std::map<int64_t, std::string> fqdns = {
        {10, "www.example.com"}, {11, "img.example.com"}, {12, "api.example.com"}};
    auto inv = std::make_shared<ds::Invalidation>();
    inv->State = InvState::Running;
    inv->ExecuteTTL = Duration{2 * Duration::kMinute};
    inv->QTXGroupID = group;
    inv->Method = "PURGE";
    std::vector<ds::Domain> ds;
    for (int64_t id : domains) ds.push_back(ds::Domain{.ID = id, .FQDN = fqdns.at(id)});
    inv->Domains = ds;
    inv->Paths = std::vector<std::string>{"/a", "/b"};
    inv->Headers = std::map<std::string, std::string>{{"X-Purge", "1"}};
    inv->MonitorAgents = monitored;
    inv->Name = "nightly";
    // The row must exist before the run: the tests read inv->ID after this and compare what the
    // run stored under it.
    EXPECT_FALSE(t_.dbl->Invalidations.Upsert(*inv, false, 0, 0));
    return inv;
  }
  // Reads the row back, since a run also changes the object in memory and the two can differ, as
  // the time limit test shows. A failed read is recorded and gives an empty invalidation.
  ds::Invalidation Stored(int64_t id) {
    auto r = t_.dbl->Invalidations.GetByID(0, id);
    EXPECT_TRUE(r.ok()) << r.err().text();
    return r.ok() ? std::move(*r) : ds::Invalidation{};
  }
  // Runs to the end, with the fan-out ended too.
  void Run(const std::shared_ptr<ds::Invalidation>& inv, std::vector<ds::AgentInvalidation> agents) {
    t_.Invalidate(inv, std::move(agents));
    // Invalidate() can return while its fan-out is still working, and the checks after a run need
    // the final state.
    WaitFanOuts();
    EXPECT_EQ(t_.nc->NumSubscriptions(), baseSubs_) << "the run's subscription must be gone";
    // What went to the agents has reached them.
    EXPECT_FALSE(t_.nc->Flush());
    EXPECT_FALSE(agentsBus_->Flush());
  }
  // "agent:host:path:status" of the invalidation's rows.
  std::string Rows(int64_t id) {
    // The ordering makes the text independent of the order in which replies were stored.
    // string_agg gives null for no rows, which coalesce turns into ''.
    return SQL("SELECT coalesce(string_agg(format('%s:%s:%s:%s', agent_name, host, path, status_code), ',' "
               "ORDER BY agent_name, host, path, status_code), '') FROM invalidation_errors WHERE invalidation_id = " +
               std::to_string(id));
  }
  // An absent list counts as 0. rfind with position 0 matches at the start of the text only, so a
  // prefix found further inside does not count.
  static size_t CountPrefix(const ds::List<std::string>& texts, const std::string& prefix) {
    size_t n = 0;
    if (texts)
      for (const std::string& t : *texts) n += t.rfind(prefix, 0) == 0;
    return n;
  }
  // Sorted, so tests can compare against a fixed list. An absent list and an empty one both give
  // {}.
  static std::vector<int64_t> MonitoredIDs(const ds::Invalidation& inv) {
    std::vector<int64_t> ids;
    if (inv.MonitoredAgents)
      for (const ds::AgentInvalidation& a : *inv.MonitoredAgents) ids.push_back(a.AgentID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  Tulmar t_;
  std::shared_ptr<dbl::testing::HookedPool> pool_;
  std::shared_ptr<qnats::NatsWrapper> agentsBus_;
  std::vector<std::shared_ptr<qnats::Subscription>> subs_;
  std::map<std::string, std::shared_ptr<FakeAgent>> agents_;
  int baseSubs_ = 0;
};

// ---- The request. ----

TEST_F(InvalidationRunTest, RequestCarriesOnlyThePayloadFields) {
  // One answer with two codes gives one result for /a and one for /b, as the rows at the end of
  // the test show.
  FakeAgent& a1 = Agent("a1", {{.codes = {200, 200}}});
  auto inv = NewInvalidation(false, {10, 12});
  Run(inv, {Entry("a1")});
  ASSERT_EQ(a1.Received(), 1u);
  // Read without the lock: the run is over and both connections are flushed.
  const qnats::Msg& m = a1.received[0];
  EXPECT_EQ(m.Subject, "v1.agent.7-a1.cache.invalidation");
  // The reply subject is an inbox with more than ten characters after its prefix.
  EXPECT_EQ(m.Reply.rfind("_INBOX.", 0), 0u) << m.Reply;
  EXPECT_GT(m.Reply.size(), std::string("_INBOX.").size() + 10) << m.Reply;
  EXPECT_EQ(m.Reply.find("zaruzivara"), std::string::npos) << m.Reply;

  // Group 50 carries www (10) but not api (12).
  const std::string golden =
      R"({"id":)" + std::to_string(inv->ID) + R"(,"executeTTL":"2m0s","qtxGroupId":0,"method":"PURGE",)"
      R"("domains":[{"id":10,"fqdn":"www.example.com","certificate":{"id":0,"name":"","serial":"","commonName":"",)"
      R"("san":null,"cipherSuites":null,"minVersion":"","maxVersion":"","loadAllSans":false,"notBefore":null,)"
      R"("notAfter":null,"upstreamValidations":null,"locationType":0,"locationDetails":{}}}],"paths":["/a","/b"],)"
      R"("headers":{"X-Purge":"1"},"tags":[],"monitorAgents":false,"monitoringReasons":{},"agentErrorsCount":0,)"
      R"("duration":"0s","state":0,"tulmarErrors":null,"keep":false,"name":"","createdAt":")" +
      inv->CreatedAt->RFC3339() + R"(","updatedAt":null,"objectsInvalidated":null,"monitoredAgents":null})";
  // The comparison is on the whole text, so field order and nulls count as well. The stored
  // invalidation is running and named "nightly", yet the request must say state 0 and an empty
  // name.
  EXPECT_EQ(m.Data, golden);
  EXPECT_EQ(Stored(inv->ID).State, InvState::Succeeded);
  EXPECT_EQ(Rows(inv->ID), "a1:www.example.com:/a:200,a1:www.example.com:/b:200");
}


// ---- Batches and results. ----

// Batch 0 is a1 and a2; a2 stays silent, so batches 1 and 2 are not run.
TEST_F(InvalidationRunTest, SilentAgentStopsLaterBatches) {
  FakeAgent& a1 = Agent("a1", {{.codes = {200, 200}}});
  // Without answers the agent records the request and stays silent.
  FakeAgent& a2 = Agent("a2");
  FakeAgent& a4 = Agent("a4", {{.codes = {200}}});
  FakeAgent& a5 = Agent("a5", {{.codes = {200}}});
  auto inv = NewInvalidation(true);
  // The entries are given in reverse, so the run has to go by the sequence number and not by their
  // position.
  Run(inv, {Entry("a5", 2), Entry("a4", 1), Entry("a2", 0), Entry("a1", 0)});
  EXPECT_EQ(a1.Received(), 1u);
  EXPECT_EQ(a2.Received(), 1u);
  EXPECT_EQ(a4.Received(), 0u);
  EXPECT_EQ(a5.Received(), 0u);

  const ds::Invalidation got = Stored(inv->ID);
  EXPECT_EQ(got.State, InvState::WaitingRetry);
  // a1 is done and leaves the list. a2 stays because it did not answer, a4 and a5 because their
  // batches were never reached.
  EXPECT_EQ(MonitoredIDs(got), (std::vector<int64_t>{11, 13, 14}));
  // Agents that were never asked get no reason; a2 alone has one.
  EXPECT_EQ(got.MonitoringReasons, (std::map<int64_t, std::string>{{11, "Unknown"}}));
  EXPECT_EQ(CountPrefix(got.TulmarErrors, "Could not read nats message. Error: "), 1u);
  ASSERT_TRUE(got.TulmarErrors);
  EXPECT_EQ(got.TulmarErrors->size(), 1u);
  // The results of a1 are kept although its batch did not finish.
  EXPECT_EQ(Rows(inv->ID), "a1:www.example.com:/a:200,a1:www.example.com:/b:200");
}

// Both agents are in batch 0. A 404 fails even a monitored run, and a reply without results counts
// as done. A status 0 can be retried: the monitored run ends in WaitingRetry with that agent
// listed, the other one in Failed.
TEST_F(InvalidationRunTest, ResultsDecideTheState) {
  const struct Case {
    const char* name;
    bool monitored;
    std::vector<Answer> a1, a2;
    InvState want;
    std::vector<int64_t> monitoredAfter;  // stored
  } cases[] = {
      // a2 never answers: nothing waits for it once a1 failed.
      {"a 404 fails at once", true, {{.codes = {200, 404}}}, {}, InvState::Failed, {10, 11}},
      {"all 200", false, {{.codes = {200, 200}}}, {{.codes = {200}}}, InvState::Succeeded, {10, 11}},
      {"all 200, monitored", true, {{.codes = {200, 200}}}, {{.codes = {200}}}, InvState::Succeeded, {}},
      {"no results", true, {{.codes = {}}}, {{.codes = {}}}, InvState::Succeeded, {}},
      {"a status 0, monitored", true, {{.codes = {200, 0}}}, {{.codes = {200}}}, InvState::WaitingRetry, {10}},
      {"a status 0", false, {{.codes = {0}}}, {{.codes = {200}}}, InvState::Failed, {10, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent("a1", c.a1);
    Agent("a2", c.a2);
    auto inv = NewInvalidation(c.monitored);
    // Both agents are stored as monitored beforehand, so the check can tell a list the run
    // shortened from one it left alone: {10, 11} means untouched.
    inv->MonitoredAgents = std::vector<ds::AgentInvalidation>{Entry("a1"), Entry("a2")};
    ASSERT_FALSE(t_.dbl->Invalidations.Upsert(*inv, false, 0, 0));
    Run(inv, {Entry("a1"), Entry("a2")});
    const ds::Invalidation got = Stored(inv->ID);
    EXPECT_EQ(got.State, c.want);
    EXPECT_EQ(MonitoredIDs(got), c.monitoredAfter);
    EXPECT_EQ(CountPrefix(got.TulmarErrors, "Could not read nats message"), 0u) << "no reply is awaited after a 404";
    // The next case registers a1 and a2 again, and the old subscriptions would answer its requests
    // as well.
    for (auto& s : subs_) s->Unsubscribe();
    subs_.clear();
  }
}

// ---- Time limits. ----

TEST_F(InvalidationRunTest, PassedTimeLimitSendsNothing) {
  FakeAgent& a1 = Agent("a1", {{.codes = {200}}});
  auto inv = NewInvalidation(true);
  // Created 10 minutes ago with 2 minutes to run, the invalidation is 8 minutes past its limit
  // when the run starts.
  inv->CreatedAt = helpers::Now().Add(-10 * Duration::kMinute);
  Run(inv, {Entry("a1")});
  EXPECT_EQ(a1.Received(), 0u);
  const ds::Invalidation got = Stored(inv->ID);
  // A passed limit is final: although this run is monitored, it must not end in WaitingRetry.
  EXPECT_EQ(got.State, InvState::Failed);
  EXPECT_EQ(CountPrefix(got.TulmarErrors, "Execute TTL reached"), 1u);
}

// The limit ends the run before the agent answers; the fan-out goes on, and
// what it changes later stays out of the stored row.
TEST_F(InvalidationRunTest, TimeLimitStoresFailureAndLeavesTheFanOutBehind) {
  // The wait for a reply has to outlast the 1.5 s limit, or the fan-out would give up before the
  // late answer comes.
  SetTimeout("5s");
  std::mutex mu;
  std::condition_variable cv;
  bool runEnded = false;
  FakeAgent& a1 = Agent("a1", {{.codes = {200}}});
  // Holds the answer back until the test has seen the run end, and 200 ms longer. The 30 s cap
  // frees the subscription's thread if the test never gives the signal.
  a1.before = [&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return runEnded; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  auto inv = NewInvalidation(false);
  inv->ExecuteTTL = Duration{1500 * Duration::kMillisecond};
  // The limit counts from CreatedAt, so it is set to the present just before the run.
  inv->CreatedAt = helpers::Now();
  const auto start = std::chrono::steady_clock::now();
  // Called directly because Run() would wait for the fan-out, which is still held back here.
  t_.Invalidate(inv, {Entry("a1")});
  const auto took = std::chrono::steady_clock::now() - start;
  // The limit is 1500 ms; the 100 ms of slack cover the time between setting CreatedAt and
  // starting the measurement.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_EQ(t_.invalidationFanOuts.load(), 1) << "the fan-out still waits for the agent";
  {
    const ds::Invalidation got = Stored(inv->ID);
    EXPECT_EQ(got.State, InvState::Failed);
    EXPECT_EQ(CountPrefix(got.TulmarErrors, "Execute TTL reached"), 1u);
  }
  {
    // Changed under the lock, so the waiting hook cannot miss the change between its test of the
    // flag and its wait.
    std::lock_guard lock(mu);
    runEnded = true;
  }
  cv.notify_all();
  // The hook refers to locals of this test, so the fan-out has to finish before they go out of
  // scope.
  WaitFanOuts();
  EXPECT_EQ(a1.Received(), 1u);
  {
    // The fan-out writes to the same object, so its state is read under the object's lock.
    std::shared_lock lock(inv->Mu);
    EXPECT_EQ(inv->State, InvState::Succeeded) << "the fan-out ended well in memory";
  }
  // The late success stays in memory; the row keeps the failure stored at the limit.
  EXPECT_EQ(Stored(inv->ID).State, InvState::Failed);
  EXPECT_EQ(t_.nc->NumSubscriptions(), baseSubs_);
}

// ---- Which agents get what. ----

TEST_F(InvalidationRunTest, AgentsWithoutRequests) {
  // An agent that is Down is sent nothing. A monitored run keeps it for a retry and names its
  // state in the reason, while an unmonitored run succeeds without it. An agent with no deployment
  // that carries the domains counts as done.
  const struct Case {
    const char* name;
    bool monitored;
    std::vector<int64_t> domains;
    int64_t group;
    std::vector<std::string> agents;
    InvState want;
    std::vector<int64_t> monitoredAfter;
    std::map<int64_t, std::string> reasons;
    std::map<std::string, size_t> received;
  } cases[] = {
      {"Down, monitored", true, {10}, 0, {"a1", "a3"}, InvState::WaitingRetry, {12},
       {{12, "Could not send invalidation request to agent: (12)a3 with state: Down"}}, {{"a1", 1}, {"a3", 0}}},
      {"Down, not monitored", false, {10}, 0, {"a1", "a3"}, InvState::Succeeded, {}, {}, {{"a1", 1}, {"a3", 0}}},
      // a6 runs only group 52, which has no www.
      {"no histories for the domains", true, {10}, 0, {"a1", "a6"}, InvState::Succeeded, {}, {},
       {{"a1", 1}, {"a6", 0}}},
      // For the root group every history counts; a5's group 51 has no www:
      // one request, for group 50.
      {"a group without the domains", true, {10}, 53, {"a5"}, InvState::Succeeded, {}, {}, {{"a5", 1}}},
      {"root group", true, {12}, 53, {"a6"}, InvState::Succeeded, {}, {}, {{"a6", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ds::AgentInvalidation> entries;
    for (const std::string& name : c.agents) {
      // Two answers are ready, so an unwanted second request would show up as a wrong count and
      // not as a silent agent.
      Agent(name, {{.codes = {200}}, {.codes = {200}}});
      entries.push_back(Entry(name));
    }
    auto inv = NewInvalidation(c.monitored, c.domains, c.group);
    Run(inv, entries);
    const ds::Invalidation got = Stored(inv->ID);
    EXPECT_EQ(got.State, c.want);
    // For unmonitored cases the list and the reasons are not compared; the values in the table are
    // placeholders there.
    if (c.monitored) {
      EXPECT_EQ(MonitoredIDs(got), c.monitoredAfter);
      EXPECT_EQ(got.MonitoringReasons, c.reasons);
    }
    // The zeros matter as much as the ones: they show that an agent was left out and not just
    // forgiven.
    for (const auto& [name, n] : c.received) EXPECT_EQ(agents_[name]->Received(), n) << name;
    for (auto& s : subs_) s->Unsubscribe();
    subs_.clear();
  }
}

// Token 7 is acme's (3), so is group 50; group 52 is globex's (5). An
// agent whose stored state and history name a group of an organisation
// that neither owns nor shares its token is sent nothing for that group
// and counts as done, and a named group's selection leaves it out. A token
// shared with the group's organisation serves it, unless it is a root
// group.
TEST_F(InvalidationRunTest, OnlyAgentsThatMayCarryTheGroupAreSentItsDomains) {
  // These rows give the token to organisation 3 and group 52 to organisation 5, so a6 starts out
  // running a group its token may not carry.
  SQL("INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES ('privatetoken', 7, 3), "
      "('qtxgroup', 50, 3), ('qtxgroup', 52, 5)");
  const std::string share =
      "DELETE FROM orgs WHERE id = 5; INSERT INTO orgs (id, name) VALUES (5, 'globex');"
      "INSERT INTO shared_tokens (id, name, private_token_id, owner_org_id) VALUES (1, 'to-globex', 7, 3);"
      "INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (1, 5);";
  const std::string root = "UPDATE qtx_groups SET root = true WHERE id = 52;";
  const struct Case {
    const char* name;
    std::string before;  // SQL run first
    int64_t group;
    size_t sent;  // to a6, and a6 in the named group's selection
  } cases[] = {
      {"another organisation's group", "", 52, 0},
      {"its domain without a group", "", 0, 0},
      {"shared with the group's organisation", share, 52, 1},
      {"a shared token serves no root group", share + root, 52, 0},
      {"the owner's own group", "UPDATE ownerships SET org_id = 3 WHERE resource_id = 52;", 52, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the case before changed and then applies this case's SQL. The order counts: run
    // the other way round, the reset would wipe out the sharing or the new owner.
    SQL("DELETE FROM shared_tokens; DELETE FROM sharedtoken_orgs; UPDATE qtx_groups SET root = false; "
        "UPDATE ownerships SET org_id = 5 WHERE resource_type = 'qtxgroup' AND resource_id = 52; " + c.before +
        "SELECT 1");
    FakeAgent& a6 = Agent("a6", {{.codes = {200}}});
    auto inv = NewInvalidation(false, {12}, c.group);
    // With group 0 no group is named, so there is no selection to check and the run alone is
    // tested.
    if (c.group > 0) {
      auto group = t_.dbl->QTXGroups.GetByID(0, c.group);
      ASSERT_TRUE(group.ok()) << group.err().text();
      auto chosen = getAgentInvalidations(*t_.dbl, *group, *inv);
      ASSERT_TRUE(chosen.ok()) << chosen.err().text();
      EXPECT_EQ(static_cast<size_t>(std::count_if(chosen->begin(), chosen->end(),
                                                  [](const ds::AgentInvalidation& a) { return a.AgentID == 15; })),
                c.sent);
    }
    // a6 is handed to the run even where the selection left it out, so the run has to apply the
    // same rule by itself.
    Run(inv, {Entry("a6")});
    // Having nothing to send to the agent is a success and not a failure.
    EXPECT_EQ(Stored(inv->ID).State, InvState::Succeeded);
    EXPECT_EQ(a6.Received(), c.sent);
    EXPECT_EQ(Rows(inv->ID), c.sent ? "a6:api.example.com:/a:200" : "");
    for (auto& sub : subs_) sub->Unsubscribe();
    subs_.clear();
  }
}

// A bus failure met for three agents is one error; none of them is retried.
TEST_F(InvalidationRunTest, SameSendFailureIsRecordedOnce) {
  testing::LogCapture logs;
  auto inv = NewInvalidation(true);
  // Beyond the bus's largest payload, compressed too.
  inv->Paths = std::vector<std::string>{testing::IncompressibleText(static_cast<size_t>(t_.nc->MaxPayload()) * 2)};
  // No fixture agents are registered, since the send itself has to fail.
  Run(inv, {Entry("a1"), Entry("a2"), Entry("a4")});
  const ds::Invalidation got = Stored(inv->ID);
  EXPECT_EQ(got.State, InvState::WaitingRetry);
  EXPECT_EQ(CountPrefix(got.TulmarErrors, "failed to send to subject for agent, "), 1u);
  ASSERT_TRUE(got.TulmarErrors);
  EXPECT_EQ(got.TulmarErrors->size(), 1u);
  // The run ends in WaitingRetry, yet no agent is left on the list for a retry.
  EXPECT_EQ(MonitoredIDs(got), std::vector<int64_t>{});
  // An ASSERT, because the next line dereferences the first entry. The single reason stands under
  // agent 10, the first of the three to meet the failure.
  ASSERT_EQ(got.MonitoringReasons.has_value() ? got.MonitoringReasons->size() : 0u, 1u);
  EXPECT_EQ(got.MonitoringReasons->begin()->first, 10);
  EXPECT_EQ(logs.Count("failed to send to subject for agent, "), 1u);
}

TEST_F(InvalidationRunTest, RemovedDuringTheRunIsNotStoredAgain) {
  testing::LogCapture logs;
  FakeAgent& a1 = Agent("a1", {{.codes = {200}}});
  auto inv = NewInvalidation(false);
  // The row disappears after the request was sent and before the reply arrives, so the run finds
  // it gone when it stores its result.
  a1.before = [&] { SQL("DELETE FROM invalidations WHERE id = " + std::to_string(inv->ID)); };
  Run(inv, {Entry("a1")});
  EXPECT_TRUE(logs.WaitFor("^WARNING .*invalidation already removed, ignoring updating: "));
  // The set-up emptied the table, so a count of 0 means that the run did not insert its row again.
  EXPECT_EQ(SQL("SELECT count(*) FROM invalidations"), "0");
}

// ---- Bad replies and failures. ----

TEST_F(InvalidationRunTest, BadRepliesFailTheRun) {
  // The second case is valid JSON with an object where a list of results belongs; the third nests
  // 20000 arrays. They must end in the same recorded error as plain text, and not in a crash.
  const struct Case {
    const char* name;
    std::string raw;
    const char* error;
  } cases[] = {
      {"not JSON", "invalidated, thanks", "cannot unmarshal json from agent: "},
      {"wrong shape", R"({"agentName":"a1","errors":{"statusCode":200}})", "cannot unmarshal json from agent: "},
      {"nested past the limit", std::string(20000, '[') + std::string(20000, ']'), "cannot unmarshal json from agent: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent("a1", {{.raw = c.raw}});
    auto inv = NewInvalidation(false);
    Run(inv, {Entry("a1")});
    const ds::Invalidation got = Stored(inv->ID);
    EXPECT_EQ(got.State, InvState::Failed);
    EXPECT_EQ(CountPrefix(got.TulmarErrors, c.error), 1u);
    EXPECT_EQ(Rows(inv->ID), "");
    for (auto& s : subs_) s->Unsubscribe();
    subs_.clear();
  }
}

TEST_F(InvalidationRunTest, SubscribeOrGroupFailureEndsTheRun) {
  {
    SCOPED_TRACE("bus closed");
    auto inv = NewInvalidation(true);
    // The working bus is kept aside, because TearDown and the second half of the test need it.
    auto bus = t_.nc;
    auto closed = testing::ConnectBus();
    ASSERT_TRUE(closed);
    closed->Close();
    t_.nc = closed;
    // Run() would flush t_.nc, which is closed here, so its steps are done by hand.
    t_.Invalidate(inv, {Entry("a1")});
    WaitFanOuts();
    // Put back after the wait, so that no fan-out is using the bus while it is exchanged.
    t_.nc = bus;
    const ds::Invalidation got = Stored(inv->ID);
    // A failure to subscribe leaves a monitored run to be retried.
    EXPECT_EQ(got.State, InvState::WaitingRetry);
    EXPECT_EQ(CountPrefix(got.TulmarErrors, "nats subscribe error, "), 1u);
  }
  {
    SCOPED_TRACE("group gone");
    FakeAgent& a1 = Agent("a1", {{.codes = {200}}});
    // kSeed has no group 77, so reading the group fails before anything is sent.
    auto inv = NewInvalidation(false, {10}, 77);
    Run(inv, {Entry("a1")});
    const ds::Invalidation got = Stored(inv->ID);
    EXPECT_EQ(got.State, InvState::Failed);
    EXPECT_EQ(CountPrefix(got.TulmarErrors, "db error while retrieving QTXGroup for invalidation. Error: "), 1u);
    EXPECT_EQ(a1.Received(), 0u);
  }
}

// A read failing for the first agent fails that agent only; it is not
// retried, the second one is served.
TEST_F(InvalidationRunTest, ReadFailureFailsOneAgent) {
  // `statement` is the text that identifies the read to break and `unless` excludes statements
  // that also contain it. "\x01" occurs in none of the reads, so it excludes nothing.
  const struct Case {
    const char* statement;
    const char* unless;  // the histories' read names groups too
    const char* error;
  } cases[] = {
      {"FROM deployment_histories", "\x01", "db error while retrieving deployment history. Error: "},
      {"qg_states.agent_id", "\x01", "db error while retrieving qg states. Error: "},
      {"FROM qtx_groups", "deployment_histories", "db error while retrieving qg, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    FakeAgent& a1 = Agent("a1", {{.codes = {200}}});
    FakeAgent& a2 = Agent("a2", {{.codes = {200}}});
    auto inv = NewInvalidation(true);
    // Allows a single failure: the first matching read takes the counter from 1 to 0 and fails,
    // and later ones find 0 or less and pass. It is tested last in the condition, so other
    // statements do not use it up.
    std::atomic<int> left{1};
    pool_->hook.fail = [&](std::string_view sql) {
      if (sql.find(c.statement) != std::string_view::npos && sql.find(c.unless) == std::string_view::npos &&
          left.fetch_sub(1) > 0)
        return helpers::Error::New("connection lost");
      return helpers::Error();
    };
    Run(inv, {Entry("a1"), Entry("a2")});
    // The hook refers to locals of this loop, and Stored() reads through the same pool, so it is
    // removed first.
    pool_->hook.fail = nullptr;
    const ds::Invalidation got = Stored(inv->ID);
    EXPECT_EQ(got.State, InvState::WaitingRetry);
    EXPECT_EQ(CountPrefix(got.TulmarErrors, std::string(c.error) + "connection lost"), 1u);
    EXPECT_EQ(MonitoredIDs(got), std::vector<int64_t>{}) << "a failed agent is not retried";
    // The reason kept for a1 is the same text as the recorded error.
    EXPECT_EQ(got.MonitoringReasons, (std::map<int64_t, std::string>{{10, got.TulmarErrors->at(0)}}));
    EXPECT_EQ(a1.Received(), 0u);
    EXPECT_EQ(a2.Received(), 1u);
    for (auto& s : subs_) s->Unsubscribe();
    subs_.clear();
  }
}

// ---- What a reply may store. ----

// Results are stored under the run's invalidation and the replying agent,
// whatever they say; a reply in another agent's name counts for nobody.
TEST_F(InvalidationRunTest, RepliesCannotWriteForOthers) {
  auto other = NewInvalidation(false);
  // A row to be left alone: it belongs to another invalidation, and its agent name is the one that
  // a1 will claim.
  SQL("INSERT INTO invalidation_errors (invalidation_id, agent_name, host, path, status_code) VALUES (" +
      std::to_string(other->ID) + ", 'a2', 'www.example.com', '/kept', 200)");
  {
    SCOPED_TRACE("foreign invalidation id");
    // The results name a2 and the other invalidation, while the reply itself comes from a1. They
    // must be stored as results of a1 under this run.
    Agent("a1", {{.codes = {200}, .resultName = "a2", .invalidationID = other->ID}});
    auto inv = NewInvalidation(false);
    Run(inv, {Entry("a1")});
    EXPECT_EQ(Stored(inv->ID).State, InvState::Succeeded);
    EXPECT_EQ(Rows(inv->ID), "a1:www.example.com:/a:200");
  }
  for (auto& s : subs_) s->Unsubscribe();
  subs_.clear();
  {
    SCOPED_TRACE("another agent's name");
    // Here the reply as a whole claims to be from a2, so it does not count as the answer of a1 and
    // none of its results are stored.
    Agent("a1", {{.codes = {200}, .name = "a2"}});
    auto inv = NewInvalidation(false);
    Run(inv, {Entry("a1")});
    EXPECT_EQ(Stored(inv->ID).State, InvState::Failed) << "a1 did not answer as itself";
    EXPECT_EQ(Rows(inv->ID), "");
  }
  // The one kept row is still there, and neither run added another to it.
  EXPECT_EQ(Rows(other->ID), "a2:www.example.com:/kept:200");
}

// a5 runs groups 50 and 51, both carrying img: two requests, two replies,
// one store of both.
TEST_F(InvalidationRunTest, AgentWithTwoGroupsIsDoneWithBothReplies) {
  // One failed reply is enough to fail the agent, but the results of both are stored. Equal
  // results are stored twice, not merged: each reply reports /a.
  const struct Case {
    const char* name;
    std::vector<Answer> answers;
    InvState want;
    std::string rows;
  } cases[] = {
      {"200 and 500", {{.codes = {200}}, {.codes = {500}}}, InvState::Failed,
       "a5:img.example.com:/a:200,a5:img.example.com:/a:500"},
      {"200 and 200", {{.codes = {200}}, {.codes = {200}}}, InvState::Succeeded,
       "a5:img.example.com:/a:200,a5:img.example.com:/a:200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent& a5 = Agent("a5", c.answers);
    // Domain 11 is the one that both groups of a5 carry; domain 10 would give a single request.
    auto inv = NewInvalidation(false, {11});
    Run(inv, {Entry("a5")});
    EXPECT_EQ(a5.Received(), 2u);
    EXPECT_EQ(Stored(inv->ID).State, c.want);
    EXPECT_EQ(Rows(inv->ID), c.rows);
    for (auto& s : subs_) s->Unsubscribe();
    subs_.clear();
  }
}

// ---- The retry scan. ----

TEST_F(InvalidationRunTest, RetryServesOnlyTheStoredUnfinishedAgents) {
  // a1 runs a group with the domain and could answer, but it is missing from the stored list, so a
  // request to it would be a mistake.
  FakeAgent& a1 = Agent("a1", {{.codes = {200}}});
  FakeAgent& a2 = Agent("a2", {{.codes = {200}}});
  FakeAgent& a4 = Agent("a4", {{.codes = {200}}});
  auto inv = NewInvalidation(true);
  inv->State = InvState::WaitingRetry;
  // The two agents are in different batches, so the retry also has to move on from batch 0 to
  // batch 1.
  inv->MonitoredAgents = std::vector<ds::AgentInvalidation>{Entry("a2"), Entry("a4", 1)};
  ASSERT_FALSE(t_.dbl->Invalidations.Upsert(*inv, false, 0, 0));

  // Takes no arguments: the pass finds the invalidation by its stored state.
  t_.RetryInvalidation();
  WaitFanOuts();
  ASSERT_FALSE(agentsBus_->Flush());
  EXPECT_EQ(a1.Received(), 0u);
  ASSERT_EQ(a2.Received(), 1u);
  ASSERT_EQ(a4.Received(), 1u);
  EXPECT_EQ(a2.received[0].Subject, "v1.agent.7-a2.cache.invalidation");
  EXPECT_EQ(a4.received[0].Subject, "v1.agent.7-a4.cache.invalidation");
  const ds::Invalidation got = Stored(inv->ID);
  EXPECT_EQ(got.State, InvState::Succeeded);
  EXPECT_EQ(MonitoredIDs(got), std::vector<int64_t>{});
  EXPECT_EQ(t_.nc->NumSubscriptions(), baseSubs_);

  // The unit came back.
  int free = 0;
  while (invalidationRetrySem.try_acquire()) ++free;
  EXPECT_EQ(free, kInvalidationRetryUnits);
  // The semaphore is shared by the whole process, so the units taken for counting are given back.
  for (int i = 0; i < free; ++i) invalidationRetrySem.release();
}

// A monitored retry of three silent agents in one batch outlasts the retry
// pass's stale threshold (each unanswered request waits nats-timeout: 6 s
// against 4 s). Two instances firing their passes far more often than the
// interval still have at most one run in flight, and each agent gets no more
// requests than back-to-back runs allow.
TEST_F(InvalidationRunTest, SlowRetryRunsOnceAtATimeAcrossInstances) {
  SetTimeout("2s");
  FakeAgent& a1 = Agent("a1");
  FakeAgent& a2 = Agent("a2");
  FakeAgent& a4 = Agent("a4");
  auto inv = NewInvalidation(true);
  inv->State = InvState::WaitingRetry;
  inv->MonitoredAgents = std::vector<ds::AgentInvalidation>{Entry("a1"), Entry("a2"), Entry("a4")};
  ASSERT_FALSE(t_.dbl->Invalidations.Upsert(*inv, false, 0, 0));

  // A second instance on the same database with its own bus connection and its own fan-out
  // counter.
  Tulmar other;
  other.dbl = t_.dbl;
  other.nc = testing::ConnectBus();
  ASSERT_TRUE(other.nc);
  std::atomic<bool> stop{false};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  // Each instance is listed twice, so its passes can also overlap with one another.
  for (Tulmar* t : {&t_, &other, &t_, &other})
    threads.emplace_back([t, &stop] {
      while (!stop.load()) {
        t->RetryInvalidation();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  // Adds up the fan-outs of both instances every 5 ms and keeps the highest sum. This thread is
  // the only writer of `most`, so a separate load and store are enough.
  threads.emplace_back([&] {
    while (!stop.load()) {
      const int now = t_.invalidationFanOuts.load() + other.invalidationFanOuts.load();
      if (now > most.load()) most.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  // Long enough for two full runs of 6 s and the start of a third.
  std::this_thread::sleep_for(std::chrono::seconds(16));
  stop.store(true);
  // The threads use `stop`, `most` and `other`, so they have to end before these do.
  for (std::thread& th : threads) th.join();
  // Measured after the joins, so a pass that was still busy when `stop` was set is inside the
  // window.
  const auto window = std::chrono::steady_clock::now() - started;
  // TearDown closes t_.nc and agentsBus_ but does not know this connection.
  other.nc->Close();

  EXPECT_LE(most.load(), 1) << "runs of one invalidation overlapped";
  // A run lasts at least three waits of nats-timeout.
  const auto runs = static_cast<size_t>(window / std::chrono::seconds(6)) + 1;
  // The division rounds down and one run is added for the one begun last: a window of 16 s allows
  // 3 requests per agent, one of 19 s allows 4. The lower bound shows that the retry took place at
  // all.
  for (FakeAgent* a : {&a1, &a2, &a4}) {
    EXPECT_GE(a->Received(), 1u) << a->name;
    EXPECT_LE(a->Received(), runs) << a->name;
  }
}

}  // namespace
}  // namespace tulmar::tulmar
