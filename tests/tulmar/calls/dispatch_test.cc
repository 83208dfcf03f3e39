// The dispatch table and Subscribe, the table alone and on the real bus.

#include "tulmar/calls/dispatch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "dbm/memdb.h"
#include "ds/agents.h"
#include "ds/api.h"
#include "ds/groups.h"
#include "ds/heartbeat.h"
#include "ds/stats.h"
#include "ds/tenancy.h"
#include "qnats/nuid.h"
#include "server_fixture.h"
#include "dbl/dbl.h"
#include "tulmar/agents/handler.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/impersonate.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::Error;
using testing::LogCapture;

// The agent and router generators get "*" as their id, so one subscription covers every agent or
// router, as in v1.agent.*.agent.hbupdate.
Generators Gens() {
  Generators g;
  g.agent = *qnats::New("agent", "*");
  g.router = *qnats::New("router", "*");
  g.own = *qnats::New("tulmar", "");
  g.any = *qnats::New("any", "");
  return g;
}

TEST(DispatchTableTest, RowsFollowTheCatalogue) {
  // The second argument becomes a token of the instance's own debug subject: "abc" gives
  // v1.tulmar.abc.debug, which the sample rows below look up.
  const auto table = DispatchTable(Gens(), "abc");
  size_t plain = 0, queue = 0;
  std::set<std::string> subjects, handlers;
  // Points into `table`, which is const and outlives the map, so the pointers stay valid. Within a
  // subject the rows keep their table order.
  std::map<std::string, std::vector<const Binding*>> bySubject;
  for (const Binding& b : table) {
    (b.kind == Binding::Kind::kPlain ? plain : queue)++;
    subjects.insert(b.subject);
    handlers.insert(b.handler);
    bySubject[b.subject].push_back(&b);
  }
  // The counts hang together: 4 plain and 248 queue rows make 252. That is two more than the 250
  // subjects, because the two token subjects below have two rows each. Handlers are fewer still,
  // since one handler may serve several subjects, as CreateUpdateTag serves tag.create and
  // tag.update. A new row changes several of these numbers at once.
  EXPECT_EQ(table.size(), 252u);
  EXPECT_EQ(plain, 4u);
  EXPECT_EQ(queue, 248u);
  EXPECT_EQ(subjects.size(), 250u);
  EXPECT_EQ(handlers.size(), 227u);

  // Plain rows come first.
  for (size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(table[i].kind == Binding::Kind::kPlain, i < 4) << table[i].subject;

  // The catalogue's API rows: 241, of which three without handler.
  size_t api = 0, unserved = 0;
  // Each operation adds 0 or 1 to either sum, so operations of other kinds in the catalogue leave
  // both alone.
  for (const qnats::Operation& op : qnats::Catalogue()) {
    api += op.kind == qnats::Operation::Kind::kAPI;
    unserved += op.kind == qnats::Operation::Kind::kUnserved;
  }
  // The unserved operations count towards the 241, which leaves 238 that are of kind kAPI.
  EXPECT_EQ(api + unserved, 241u);
  EXPECT_EQ(unserved, 3u);

  // Looked up in the set, because operator[] on `bySubject` would insert an empty entry for a
  // subject that is absent.
  for (const char* s :
       {"v1.tulmar.qtxgroup.related", "v1.tulmar.invalidation.basic", "v1.tulmar.config.create"})
    EXPECT_FALSE(subjects.contains(s)) << s;
  // The only two subjects with a double row. Both rows name the same handler, and one of them
  // being a queue row is what makes a single delivery possible in the bus test further down.
  for (const char* s : {"v1.tulmar.privatetoken.create", "v1.tulmar.sharedtoken.create"}) {
    ASSERT_EQ(bySubject[s].size(), 2u) << s;
    EXPECT_EQ(bySubject[s][0]->handler, bySubject[s][1]->handler) << s;
    EXPECT_EQ(bySubject[s][0]->kind, Binding::Kind::kQueue) << s;
  }
  EXPECT_EQ(bySubject["v1.tulmar.privatetoken.create"][0]->handler,
            "apiHandler.CreateUpdatePrivateToken");
  // The configuration update is bound; its create operation is not.
  EXPECT_EQ(bySubject["v1.tulmar.config.update"].at(0)->handler, "apiHandler.CreateUpdateConfig");

  // A sample row spelled out by hand. `payload` is compared as a C++ type, the same identity that
  // Register<T> is held to, so ds::Ptr<ds::Heartbeat> and ds::Heartbeat would count as different.
  struct Row {
    const char* subject;
    Binding::Kind kind;
    std::type_index payload;
    const char* handler;
  };
  using K = Binding::Kind;
  const Row rows[] = {
      {"v1.ping.ping", K::kPlain, typeid(ds::Ptr<ds::Message>), "Tulmar.Ping"},
      {"v1.tulmar.abc.debug", K::kPlain, typeid(std::string), "Tulmar.Debug"},
      {"v1.agent.*.agent.hbupdate", K::kPlain, typeid(ds::Ptr<ds::Heartbeat>),
       "AgentHandler.HeartbeatUpdate"},
      {"v1.router.*.router.hbupdate", K::kPlain, typeid(ds::Ptr<ds::Heartbeat>),
       "RouterHandler.HeartbeatUpdate"},
      {"v1.agent.*.agent.maintenanceupdate", K::kQueue, typeid(std::optional<bool>),
       "AgentHandler.MaintenanceUpdate"},
      {"v1.tulmar.keys.all", K::kQueue, typeid(std::string), "Tulmar.KeySessionRequest"},
      {"v1.tulmar.deployment.change", K::kQueue, typeid(ds::Ptr<ds::Request>),
       "AgentHandler.DeploymentUpdate"},
      {"v1.uiserver.request", K::kQueue, typeid(EmptyPayload), "apiHandler.UIServerConfigRequest"},
      {"v1.uiserver.sso", K::kQueue, typeid(ds::UIServerSSORequest), "apiHandler.UIServerSSOStart"},
      {"v1.tulmar.agent.read", K::kQueue, typeid(qnats::Bytes), "apiHandler.ReadAgent"},
      {"v1.tulmar.auth.resetpass", K::kQueue, typeid(qnats::Bytes), "apiHandler.PasswordReset"},
      {"v1.tulmar.debug.all", K::kQueue, typeid(qnats::Bytes), "apiHandler.Debug"},
  };
  for (const Row& r : rows) {
    // A subject missing from the table yields an empty vector here, so this stops with the
    // subject's name before the [0] below would index into nothing.
    ASSERT_EQ(bySubject[r.subject].size(), 1u) << r.subject;
    const Binding& b = *bySubject[r.subject][0];
    EXPECT_EQ(b.kind, r.kind) << r.subject;
    EXPECT_EQ(b.payload, r.payload) << r.subject;
    EXPECT_EQ(b.handler, r.handler) << r.subject;
  }
}

TEST(HandlersCheckTest, RefusesRegistrationsThatFitNoRow) {
  const auto table = DispatchTable(Gens(), "abc");
  // Takes the Bytes payload that the row of apiHandler.AllTags carries, so only the name or the
  // repetition can be at fault in the cases that use it.
  auto noop = [](const std::string&, const std::string&, qnats::Bytes) {};
  struct Case {
    const char* what;
    std::function<void(Handlers&)> fill;
    const char* want;  // empty: accepted
  };
  // The first case registers a single handler and is accepted: Check does not object to rows left
  // without a handler. Those are reported by Unregistered and by a warning from Subscribe.
  const Case cases[] = {
      {"known", [&](Handlers& h) { h.Register<qnats::Bytes>("apiHandler.AllTags", noop); }, ""},
      {"unknown name",
       [&](Handlers& h) { h.Register<qnats::Bytes>("apiHandler.NoSuchThing", noop); },
       "handler apiHandler.NoSuchThing is served by no subject"},
      {"twice",
       [&](Handlers& h) {
         h.Register<qnats::Bytes>("apiHandler.AllTags", noop);
         // The second registration is taken without complaint at this point; the duplicate
         // surfaces only when Check runs.
         h.Register<qnats::Bytes>("apiHandler.AllTags", noop);
       },
       "handler apiHandler.AllTags registered twice"},
      {"wrong payload",
       [&](Handlers& h) {
         // The name fits a row but the type does not, so the message has to give the handler, the
         // type it takes and the subject it clashes with.
         h.Register<std::string>("apiHandler.AllTags",
                                 [](const std::string&, const std::string&, std::string) {});
       },
       "handler apiHandler.AllTags takes string, but v1.tulmar.tag.all carries another payload "
       "type"},
  };
  for (const Case& c : cases) {
    // A fresh object for each case, since registrations pile up and an earlier case would
    // otherwise show up in the next one's error.
    Handlers h;
    c.fill(h);
    EXPECT_EQ(h.Check(table).text(), c.want) << c.what;
  }
}

// A server object on the test bus with an in-memory store of its own.
struct Instance {
  // Null when the connection fails. Tests therefore assert on it before use, and the destructor
  // checks it as well, because it also runs after such a failed assertion.
  std::shared_ptr<qnats::NatsWrapper> bus = testing::ConnectBus();
  // Declared before `t`, which holds a plain pointer to it. Members are destroyed in reverse
  // order, so the store is still there while the server goes.
  dbm::MemoryDB store;
  std::unique_ptr<Tulmar> t = std::make_unique<Tulmar>();

  explicit Instance(std::string host = "host") {
    t->nc = bus;
    t->memdb = &store;
    // A new id for each instance keeps their debug subjects apart and lets the ping test tell
    // which server a store has heard of.
    t->componentID = qnats::NextNUID();
    t->hostname = std::move(host);
    t->uptime = helpers::NewUptime();
  }
  // Closes the connection before any member is destroyed, as the body of a destructor runs ahead
  // of the members' own destructors.
  ~Instance() {
    if (bus) bus->Close();
  }
};

// Counts calls of a handler and remembers their payloads.
struct Counter {
  // Guards `payloads`, which delivery threads append to while the test thread reads it.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> payloads;

  // The lambda holds a pointer to this Counter, so every copy of the returned handler adds to the
  // same list.
  qnats::PayloadHandler<qnats::Bytes> Handler() {
    return [this](const std::string&, const std::string&, qnats::Bytes b) {
      std::lock_guard lock(m);
      // A payload without data is recorded as an empty string, so it still counts as a call.
      payloads.push_back(b.data.value_or(""));
      cv.notify_all();
    };
  }
  // Returns the number of calls seen, not whether the wait succeeded: fewer than n after a
  // time-out, possibly more than n otherwise. WaitFor(0) returns at once and so serves as a locked
  // read of the count.
  size_t WaitFor(size_t n, std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock lock(m);
    cv.wait_for(lock, d, [&] { return payloads.size() >= n; });
    return payloads.size();
  }
};

class SubscribeTest : public testsupport::BusTest {};

TEST_F(SubscribeTest, BindsRegisteredRowsOnlyAndStoresTheResolver) {
  // The resolver is shared by the whole process. Clearing it first means that the one found below
  // was stored after this point and not by an earlier test.
  StoreImpersonateResolver(nullptr);
  Instance a;
  ASSERT_NE(a.bus, nullptr);
  Counter tokens;
  a.t->handlers.Register<qnats::Bytes>("apiHandler.CreateUpdatePrivateToken", tokens.Handler());
  LogCapture logs;
  // An Error is true when it holds a failure, so ASSERT_FALSE on a call that returns one means
  // that the call must succeed.
  ASSERT_FALSE(a.t->Subscribe());

  // Ping, own debug and the two token rows.
  EXPECT_EQ(a.t->boundRows.size(), 4u);
  // The server's own record of bound rows has to agree with what the connection really holds.
  EXPECT_EQ(a.bus->NumSubscriptions(), static_cast<int>(a.t->boundRows.size()));
  EXPECT_EQ(a.t->sgen->APIAgentRead(), "v1.tulmar.agent.read");
  EXPECT_EQ(a.t->rsgen->RouterHeartbeat(), "v1.router.*.router.hb");
  // The cast gives null both for no resolver and for one of another type, so one check covers the
  // two.
  EXPECT_NE(dynamic_cast<const defaultImpersonateResolver*>(ActiveImpersonateResolver().get()),
            nullptr);
  EXPECT_TRUE(
      logs.WaitFor("no handler apiHandler.ReadAgent registered, v1.tulmar.agent.read not "
                   "subscribed"));

  // Two queue subscriptions on one subject in one group: one delivery.
  ASSERT_FALSE(a.bus->Publish("v1.tulmar.privatetoken.create", "update"));
  ASSERT_FALSE(a.bus->Flush());
  // Waits for the first delivery. The next line then asks for a second one and is expected to run
  // its full 500 ms and still return 1.
  EXPECT_EQ(tokens.WaitFor(1), 1u);
  EXPECT_EQ(tokens.WaitFor(2, std::chrono::milliseconds(500)), 1u);
}

TEST_F(SubscribeTest, BadRegistrationFailsBeforeAnySubscription) {
  Instance a;
  ASSERT_NE(a.bus, nullptr);
  a.t->handlers.Register<qnats::Bytes>("apiHandler.NoSuchThing",
                                       [](const std::string&, const std::string&, qnats::Bytes) {});
  Error err = a.t->Subscribe();
  EXPECT_EQ(err.text(), "handler apiHandler.NoSuchThing is served by no subject");
  // Not even the ping row, the first of the table and served by the server itself, was bound: the
  // check of all registrations comes before the first subscription.
  EXPECT_EQ(a.bus->NumSubscriptions(), 0);

  // Registering the server's own handler again is a second registration.
  Instance b;
  // The test's registration comes first and succeeds. Subscribe then adds the server's own
  // Tulmar.Ping, and it is that second one which makes the check fail.
  b.t->handlers.Register("Tulmar.Ping", *b.t, &Tulmar::Ping);
  EXPECT_EQ(b.t->Subscribe().text(), "handler Tulmar.Ping registered twice");
}

TEST_F(SubscribeTest, FailedSubscriptionKeepsTheEarlierOnes) {
  Instance a;
  ASSERT_NE(a.bus, nullptr);
  // The own debug subject is the second row; a blank makes it invalid.
  a.t->componentID = "not valid";
  Error err = a.t->Subscribe();
  ASSERT_TRUE(err);
  // The ping row was bound before the failure and stays bound: Subscribe returns the error without
  // undoing earlier rows. The failed row is in neither list, so all three counts read 1.
  EXPECT_EQ(a.t->boundRows.size(), 1u);
  EXPECT_EQ(a.bus->NumSubscriptions(), 1);
  EXPECT_EQ(a.t->subscriptions.size(), 1u);
}

TEST_F(SubscribeTest, HandlerExceptionIsLoggedAndTheNextMessageServed) {
  Instance a;
  ASSERT_NE(a.bus, nullptr);
  Counter calls;
  auto counted = calls.Handler();
  // Counts before it throws, so the message that fails is counted like the one that succeeds.
  a.t->handlers.Register<qnats::Bytes>(
      "apiHandler.AllAgents", [&](const std::string& s, const std::string& r, qnats::Bytes b) {
        counted(s, r, b);
        if (b.data == "throw") throw std::runtime_error("broken payload");
      });
  LogCapture logs;
  ASSERT_FALSE(a.t->Subscribe());
  // The failing message is sent first. A count of 2 then shows that the exception ended neither
  // the process nor the subscription.
  ASSERT_FALSE(a.bus->Publish("v1.tulmar.agent.all", "throw"));
  ASSERT_FALSE(a.bus->Publish("v1.tulmar.agent.all", "next"));
  ASSERT_FALSE(a.bus->Flush());
  EXPECT_EQ(calls.WaitFor(2), 2u);
  EXPECT_TRUE(
      logs.WaitFor("handler apiHandler.AllAgents failed for subject v1.tulmar.agent.all: "
                   "broken payload"));
}

// API calls on one subject run side by side: each of these blocks until
// all are inside, which one delivery thread serving them in turn never
// reaches.
TEST_F(SubscribeTest, CallsOnOneSubjectOverlap) {
  constexpr int kCalls = 4;
  Instance a;
  // The caller gets a connection of its own, so requests and replies travel through the bus
  // between two clients.
  auto gw = testing::ConnectBus();
  ASSERT_NE(a.bus, nullptr);
  ASSERT_NE(gw, nullptr);
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most = 0;
  a.t->handlers.Register<qnats::Bytes>("apiHandler.AllTags", [&](const std::string&, const std::string& reply,
                                                                  qnats::Bytes) {
    std::unique_lock lock(m);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= kCalls; });
    // Releases the mutex before publishing, so that no other call waits on it while this one sends
    // its reply.
    lock.unlock();
    EXPECT_FALSE(a.bus->Publish(reply, "done"));
  });
  ASSERT_FALSE(a.t->Subscribe());
  ASSERT_FALSE(a.bus->Flush());

  const std::string inbox = gw->NewRespInbox();
  // One wildcard subscription collects all the replies. Call i uses the reply subject "<inbox>.i",
  // so with four calls four distinct subjects must come back.
  auto replies = gw->SubscribeSync(inbox + ".*");
  ASSERT_TRUE(replies.ok());
  // Gets the inbox subscription to the server before the first request leaves, since a reply to a
  // subject without subscriber would be lost.
  ASSERT_FALSE(gw->Flush());
  for (int i = 0; i < kCalls; ++i)
    ASSERT_FALSE(gw->PublishRequest("v1.tulmar.tag.all", fmt::format("{}.{}", inbox, i), "{}"));
  std::set<std::string> answered;
  for (int i = 0; i < kCalls; ++i) {
    // Longer than the 10 seconds a handler waits at most, so even a handler that gave up waiting
    // has time to answer.
    auto r = (*replies)->NextMsg(Duration{30 * Duration::kSecond});
    ASSERT_TRUE(r.ok()) << "reply " << i;
    EXPECT_EQ(r->Data, "done");
    answered.insert(r->Subject);
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kCalls));
  std::lock_guard lock(m);
  EXPECT_EQ(most, kCalls);
}

TEST_F(SubscribeTest, UndecodableEmptyRecordIsDropped) {
  Instance a;
  ASSERT_NE(a.bus, nullptr);
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  a.t->handlers.Register<EmptyPayload>("apiHandler.UIServerConfigRequest",
                                       [&](const std::string&, const std::string&, EmptyPayload) {
                                         std::lock_guard lock(m);
                                         ++calls;
                                         cv.notify_all();
                                       });
  LogCapture logs;
  ASSERT_FALSE(a.t->Subscribe());
  // None of the three decodes: an array, a string and an empty message are refused before the
  // handler is called. An object with an unknown key and a bare null are accepted below, so six
  // messages make three calls.
  for (const char* bad : {"[1]", "\"text\"", ""})
    ASSERT_FALSE(a.bus->Publish("v1.uiserver.request", bad));
  for (const char* good : {"{}", "null", "{\"ignored\":1}"})
    ASSERT_FALSE(a.bus->Publish("v1.uiserver.request", good));
  ASSERT_FALSE(a.bus->Flush());
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= 3; });
  EXPECT_EQ(calls, 3);
  // The rest waits on the log alone, so the mutex that the handler needs is released first.
  lock.unlock();
  EXPECT_TRUE(
      logs.WaitFor("could not unmarshal JSON for subject v1.uiserver.request into type "
                   "EmptyPayload"));
}

TEST_F(SubscribeTest, TwoInstancesShareQueueRowsAndSeeEveryPing) {
  Instance a("host-a"), b("host-b");
  ASSERT_NE(a.bus, nullptr);
  ASSERT_NE(b.bus, nullptr);
  Counter ca, cb;
  a.t->handlers.Register<qnats::Bytes>("apiHandler.AllTags", ca.Handler());
  b.t->handlers.Register<qnats::Bytes>("apiHandler.AllTags", cb.Handler());
  ASSERT_FALSE(a.t->Subscribe());
  ASSERT_FALSE(b.t->Subscribe());
  ASSERT_FALSE(a.bus->Flush());
  ASSERT_FALSE(b.bus->Flush());

  auto client = testing::ConnectBus();
  ASSERT_NE(client, nullptr);
  // Every payload is different, "call-0" to "call-99", so the set further down can tell a repeated
  // delivery from a lost one.
  for (int i = 0; i < 100; ++i)
    ASSERT_FALSE(client->Publish("v1.tulmar.tag.all", fmt::format("call-{}", i)));
  ASSERT_FALSE(client->Flush());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The two counters have separate condition variables, so the test polls their sum. WaitFor(0)
  // does not block.
  while (ca.WaitFor(0) + cb.WaitFor(0) < 100 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop ends as soon as 100 calls are in; this pause gives a surplus delivery time to arrive
  // and spoil the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::set<std::string> seen;
  {
    // Locks both counters together, which std::scoped_lock does without risk of deadlock, and
    // reads the lists directly.
    std::scoped_lock lock(ca.m, cb.m);
    EXPECT_EQ(ca.payloads.size() + cb.payloads.size(), 100u);
    seen.insert(ca.payloads.begin(), ca.payloads.end());
    seen.insert(cb.payloads.begin(), cb.payloads.end());
  }
  // A total of 100 with 100 different payloads means that each call was served exactly once, by
  // one instance or the other.
  EXPECT_EQ(seen.size(), 100u);

  // Pings are plain: each instance registers both.
  a.t->SendPing();
  b.t->SendPing();
  auto knows = [](dbm::MemoryDB& store, const std::string& id) {
    for (const auto& c : store.GetComponentsForType(ds::kComponentTulmar))
      if (c.ComponentID == id) return true;
    return false;
  };
  // Polls for at most 200 times 25 ms, five seconds. The checks are repeated after the loop so
  // that a failure shows which store lacks which server.
  for (int i = 0; i < 200; ++i) {
    if (knows(a.store, a.t->componentID) && knows(a.store, b.t->componentID) &&
        knows(b.store, a.t->componentID) && knows(b.store, b.t->componentID))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(knows(a.store, a.t->componentID));
  EXPECT_TRUE(knows(a.store, b.t->componentID));
  EXPECT_TRUE(knows(b.store, a.t->componentID));
  EXPECT_TRUE(knows(b.store, b.t->componentID));

  // A debug request reaches only the addressed instance.
  LogCapture logs;
  qnats::Msg reply;
  // The trace is the request's payload and comes back in the log line. Being unique, it keeps
  // lines of other requests out of the count.
  const std::string trace = "trace-" + qnats::NextNUID();
  ASSERT_FALSE(client->Request(b.t->sgen->TulmarDebug(b.t->componentID), trace, &reply,
                               client->NewRespInbox(), Duration{10 * Duration::kSecond}));
  EXPECT_NE(reply.Data.find("\"hostname\":\"host-b\""), std::string::npos);
  // Lines are written by the logger's own thread: wait for the one, then
  // give a wrong second one time to show.
  EXPECT_TRUE(logs.WaitFor(trace + " got request for debug information\\."));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Count takes plain text while WaitFor takes a regular expression, hence the escaped dot only in
  // the latter. Had both servers answered, this would be 2.
  EXPECT_EQ(logs.Count(trace + " got request for debug information."), 1u);
  client->Close();
}

// Registers a handler that does nothing under `row`'s handler name, for the
// row's payload type, one of T.
template <class... T>
void RegisterNoop(Handlers& h, const Binding& row) {
  // Tries the types in turn and stops at the first match, as || does. The comma with `true` turns
  // the void call into a bool; a type that is not in the list leaves `known` false and fails the
  // test with the handler's name.
  const bool known = ((row.payload == std::type_index(typeid(T)) &&
                       (h.Register<T>(row.handler, [](const std::string&, const std::string&, T) {}), true)) ||
                      ...);
  ASSERT_TRUE(known) << row.handler << " takes a payload type the test does not know";
}

// Every row registered but those of one handler: one warning names it with
// both of its subjects, and no other handler is named.
TEST_F(SubscribeTest, UnregisteredHandlerIsWarnedOnceWithItsSubjects) {
  Instance a;
  ASSERT_NE(a.bus, nullptr);
  const std::string missing = "apiHandler.CreateUpdateTag";
  // Subscribe registers these two itself, so adding them here would make it fail with "registered
  // twice".
  const std::set<std::string> own = {"Tulmar.Ping", "Tulmar.Debug"};
  for (const Binding& row : DispatchTable(Gens(), a.t->componentID)) {
    // The Has check matters because the table has more rows than handlers: a handler with several
    // rows is registered at its first one and skipped at the others.
    if (row.handler == missing || own.contains(row.handler) || a.t->handlers.Has(row.handler)) continue;
    RegisterNoop<ds::Ptr<ds::Message>, std::string, ds::Ptr<ds::Heartbeat>, ds::Ptr<ds::QuellorStatDescr>,
                 ds::Ptr<ds::QTXDeploy>, std::optional<bool>, ds::Ptr<ds::RouterStatDescr>,
                 ds::Ptr<ds::Request>, EmptyPayload, ds::UIServerSSORequest, qnats::Bytes>(a.t->handlers,
                                                                                              row);
  }
  LogCapture logs;
  ASSERT_FALSE(a.t->Subscribe());
  EXPECT_TRUE(logs.WaitFor(
      "^WARNING .*no handler apiHandler\\.CreateUpdateTag registered, v1\\.tulmar\\.tag\\.create, "
      "v1\\.tulmar\\.tag\\.update not subscribed"));
  // Two rows, one line.
  EXPECT_EQ(logs.Count("no handler "), 1u) << logs.Text();
  // All 252 rows less the two of CreateUpdateTag.
  EXPECT_EQ(a.t->boundRows.size(), 250u);
}

// A handler with two rows on one subject names that subject once.
TEST(HandlersUnregisteredTest, EachHandlerOnceEachSubjectOnce) {
  const auto table = DispatchTable(Gens(), "abc");
  Handlers h;
  // Leaves out two handlers on purpose: one with a single row and one with two rows on the same
  // subject. Ping and Debug are registered too, as no server does it here.
  for (const Binding& row : table)
    if (row.handler != "apiHandler.CreateUpdatePrivateToken" && row.handler != "apiHandler.ReadAgent" &&
        !h.Has(row.handler))
      RegisterNoop<ds::Ptr<ds::Message>, std::string, ds::Ptr<ds::Heartbeat>, ds::Ptr<ds::QuellorStatDescr>,
                   ds::Ptr<ds::QTXDeploy>, std::optional<bool>, ds::Ptr<ds::RouterStatDescr>,
                   ds::Ptr<ds::Request>, EmptyPayload, ds::UIServerSSORequest, qnats::Bytes>(h, row);
  const auto missing = h.Unregistered(table);
  ASSERT_EQ(missing.size(), 2u);
  // The result is not sorted by handler name, or CreateUpdatePrivateToken would come first.
  EXPECT_EQ(missing[0].handler, "apiHandler.ReadAgent");
  EXPECT_EQ(missing[0].subjects, std::vector<std::string>{"v1.tulmar.agent.read"});
  EXPECT_EQ(missing[1].handler, "apiHandler.CreateUpdatePrivateToken");
  EXPECT_EQ(missing[1].subjects, std::vector<std::string>{"v1.tulmar.privatetoken.create"});
}

// The objects start-up gives the server before it subscribes, without
// their loops: Subscribe then registers every handler the server does.
void WithServerHandlers(Instance& a) {
  // The database object has to exist before the API handler below, which is built from a reference
  // to it and one to the connection. Callers check the connection for null beforehand.
  a.t->dbl = std::make_shared<dbl::DBL>();
  a.t->ah = std::make_shared<AgentHandler>(a.t.get());
  a.t->rh = std::make_shared<RouterHandler>(a.t.get());
  a.t->apih = std::make_shared<apiHandler>(*a.t->dbl, *a.t->nc, a.t.get());
}

// Every row of the table has its handler: a subject nobody registered
// would only show as a caller's time-out.
TEST_F(SubscribeTest, EveryRowIsBound) {
  Instance a;
  ASSERT_NE(a.bus, nullptr);
  WithServerHandlers(a);
  // Set up before Subscribe, because the warnings that must not appear would be logged during that
  // call.
  LogCapture logs;
  ASSERT_FALSE(a.t->Subscribe());
  EXPECT_EQ(a.t->boundRows.size(), 252u);
  EXPECT_EQ(a.bus->NumSubscriptions(), 252);
  // Lines are written by the logger's own thread, so a count of zero means something only after
  // the log has settled.
  logs.Settle();
  EXPECT_EQ(logs.Count("no handler "), 0u) << logs.Text();
}

}  // namespace
}  // namespace tulmar::tulmar
