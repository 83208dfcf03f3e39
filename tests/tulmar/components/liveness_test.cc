// Component liveness against the real database and bus: marking silent
// agents and routers Down, seeding the heartbeat entries, asking for
// heartbeats and removing long-silent components. The process clock is a
// fake one, so windows are crossed without waiting.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "args/args.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "helpers/uptime.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using ds::NodeState;
using helpers::Duration;
using helpers::Error;
using helpers::Time;
using testing::LogCapture;

// Plain integer counts, so they can be multiplied and divided. `kH / kS` is 3600, which turns an
// hour into the seconds that `at` and `time` take.
constexpr int64_t kS = Duration::kSecond;
constexpr int64_t kH = Duration::kHour;

// What a test needs to know of agents and routers apart.
struct Kind {
  // Serves as the event key as well as the word in the expected log messages, where an added "s"
  // also has to give the table name.
  const char* word;
  const char* table;
  const char* lookupColumn;  // read by the row lookup, not by the reconcile
  void (*write)(std::string_view name, int64_t token, NodeState s, std::optional<Time> last);
  // Reading a name that has no entry gives a record without `Last`. The tests use that as the sign
  // that an entry was dropped or not yet seeded.
  dbm::AgentHB (*read)(std::string_view name, int64_t token);  // Name, Last and State
};

// The order matters: one test addresses the agent as `kKinds[0]` and the router as `kKinds[1]`.
// The lambdas capture nothing, so they convert to the plain function pointers of `Kind`.
const Kind kKinds[] = {
    {"agent", "agents", "agent_version",
     [](std::string_view n, int64_t tok, NodeState s, std::optional<Time> last) {
       dbm::MemDB.WriteAgentHB(n, tok, 1, s, last, 0);
     },
     [](std::string_view n, int64_t tok) { return dbm::MemDB.ReadAgentHB(n, tok); }},
    {"router", "routers", "router_version",
     [](std::string_view n, int64_t tok, NodeState s, std::optional<Time> last) {
       dbm::MemDB.WriteRouterHB(n, tok, 1, s, last);
     },
     [](std::string_view n, int64_t tok) {
       // Copies the fields the tests compare into the agent's record type, so one loop body can
       // check both kinds.
       const dbm::RouterHB r = dbm::MemDB.ReadRouterHB(n, tok);
       dbm::AgentHB a;
       a.Name = r.Name;
       a.Last = r.Last;
       a.State = r.State;
       return a;
     }},
};

// The store belongs to the process and `reset` does not empty its events, so tests compare this
// count with one read earlier instead of with a fixed number.
size_t events(const char* key) { return dbm::MemDB.GetAllEvents()[key].size(); }

class LivenessTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A fatal assertion in the base class returns from that function alone, so without this check
    // the setup would go on without a database.
    if (HasFatalFailure()) return;
    parse({});
    // The fake clock has to be in place before `reset` creates the server, whose uptime starts
    // there.
    helpers::SetClockForTesting(&clock_);
    db_ = testing::OpenDB(testing::ConfigFor(Conninfo()));
    ASSERT_NE(db_, nullptr);
    bus_ = testing::ConnectBus();
    ASSERT_NE(bus_, nullptr);
    reset();
  }
  void TearDown() override {
    // The server goes first, since it shares the bus and database that are closed next. The clock
    // is taken out afterwards because the process holds a pointer to `clock_`, a member that dies
    // with the fixture.
    t_.reset();
    if (bus_) bus_->Close();
    if (db_) db_->Close();
    helpers::SetClockForTesting(nullptr);
    dbm::SetHBTimeout(Duration{10 * kS});
    args::ResetForTesting();
  }

  static void parse(std::vector<std::string> flags) {
    // Each call starts from the defaults, so `parse({})` also switches off flags set by an earlier
    // call. The program name is put in front, as in a real argument list.
    args::ResetForTesting();
    flags.insert(flags.begin(), "tulmar");
    ASSERT_FALSE(args::ParseFlags("tulmar", flags, {}));
  }

  // Empty tables and store, the clock at base_, and a server started then.
  void reset() {
    sql("TRUNCATE agents, routers, qg_states, router_states, ownerships, agent_tags, router_tags");
    // An empty list keeps nothing. The memory store outlives a test and a loop round, so clearing
    // the tables alone would leave old entries for the next pass to find.
    dbm::MemDB.KeepOnlyAgents({});
    dbm::MemDB.KeepOnlyRouters({});
    // The clock goes back before the server is made: the first hb-timeout, during which passes do
    // nothing, counts from the server's creation.
    at(0);
    t_ = server(db_, bus_);
  }

  // Sets just the parts these tests exercise. The handler keeps a raw pointer to the server, which
  // stays valid on return because the `unique_ptr` moves and the object does not.
  std::unique_ptr<Tulmar> server(std::shared_ptr<dbl::DBL> d, std::shared_ptr<qnats::NatsHelper> nc) {
    auto t = std::make_unique<Tulmar>();
    t->dbl = std::move(d);
    t->nc = std::move(nc);
    t->rh = std::make_shared<RouterHandler>(t.get());
    t->uptime = std::make_unique<helpers::Uptime>();
    return t;
  }

  // The clock `sec` seconds after the start.
  void at(int64_t sec) { clock_.Set(base_.Add(sec * kS)); }
  Time time(int64_t sec) const { return base_.Add(sec * kS); }

  std::string sql(const std::string& text) {
    // Goes by the connection string and not through `db_`, so these statements bypass the hooks
    // that some tests place on the server's pool.
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  // A Running component row with its memory entry last heard at `last`.
  void component(const Kind& k, int64_t id, const std::string& name, std::optional<Time> last) {
    // State 1 is Running and 3 is Down in the rows. The token is fixed at 12, so the component's
    // bus key and log name is `12-<name>`.
    sql(fmt::format("INSERT INTO {} (id, name, private_token_id, state) VALUES ({}, '{}', 12, 1)",
                    k.table, id, name));
    // Without `last` there is a row but no memory entry, which is the situation the reconcile has
    // to repair.
    if (last) k.write(name, 12, NodeState::Running, last);
  }
  std::string rowState(const Kind& k, int64_t id) {
    return sql(fmt::format("SELECT state FROM {} WHERE id = {}", k.table, id));
  }

  // Whole seconds, so stored times compare exactly.
  const Time base_ = Time::FromUnix(helpers::SystemClock().Now().Unix());
  // Must stay declared after `base_`: members are initialised in declaration order, and this one
  // reads it.
  helpers::FakeClock clock_{base_};
  std::shared_ptr<dbl::DBL> db_;
  std::shared_ptr<qnats::NatsWrapper> bus_;
  std::unique_ptr<Tulmar> t_;
};

// Both entries were last heard at 0 and hb-timeout is 10 s, so the pass at 11 finds them 11 s
// silent and must mark the row, the dependent rows, the memory entry and the live session
// together.
TEST_F(LivenessTest, SilentComponentsAreMarkedDownOnce) {
  sql("INSERT INTO agents (id, name, private_token_id, state, quellor_state) "
      "VALUES (1, 'edge-a', 12, 1, 'running')");
  // Agent 9 and, below, router 3 are bystanders: their rows show that the cleanup is limited to
  // the component that went silent.
  sql("INSERT INTO qg_states (qtx_group_id, agent_id, deployed, deployed_at, error) VALUES "
      "(5, 1, true, now(), ''), (6, 1, true, now(), ''), (5, 9, true, now(), '')");
  sql("INSERT INTO routers (id, name, private_token_id, state) VALUES (2, 'rt-a', 12, 1)");
  sql("INSERT INTO router_states (qtx_group_id, router_id, deployed_at) VALUES "
      "(5, 2, now()), (6, 2, now()), (5, 3, now())");
  dbm::MemDB.WriteAgentHB("edge-a", 12, 100, NodeState::Running, time(0), 5);
  dbm::MemDB.WriteRouterHB("rt-a", 12, 100, NodeState::Running, time(0));
  auto session = std::make_shared<Router>();
  session->routingHealth.resize(2);
  session->grpcHealth.resize(1);
  // Sessions are keyed by token and name. The test keeps its own reference, so it can look at the
  // health lists after the pass has cleared them.
  t_->rh->Put("12-rt-a", session);
  const size_t agentEvents = events("agent"), routerEvents = events("router");

  LogCapture logs;
  at(11);
  t_->HandleStates();

  // The time of change has to come from the fake clock; the database's own `now()` would give a
  // different second.
  const std::string changed = std::to_string(time(11).Unix());
  EXPECT_EQ(sql("SELECT state || ',' || quellor_state || ',' || "
                "extract(epoch FROM last_state_change)::bigint FROM agents WHERE id = 1"),
            "3,unknown," + changed);
  // Both rows of agent 1 are expected to read the same, so the aggregate needs no ordering.
  EXPECT_EQ(sql("SELECT string_agg(error || ',' || deployed::text || ',' || "
                "(last_failed IS NOT NULL)::text || ',' || (deployed_at IS NULL)::text, ';') "
                "FROM qg_states WHERE agent_id = 1"),
            "Agent Down,false,true,true;Agent Down,false,true,true");
  EXPECT_EQ(sql("SELECT deployed::text FROM qg_states WHERE agent_id = 9"), "true");
  EXPECT_EQ(sql("SELECT state || ',' || extract(epoch FROM last_state_change)::bigint "
                "FROM routers WHERE id = 2"),
            "3," + changed);
  // The agent's deployment rows are kept and flagged with an error, while the router's are
  // deleted, leaving router 3's.
  EXPECT_EQ(sql("SELECT string_agg(router_id::text, ',') FROM router_states"), "3");
  EXPECT_TRUE(session->routingHealth.empty());
  EXPECT_TRUE(session->grpcHealth.empty());
  EXPECT_EQ(dbm::MemDB.ReadAgentHB("edge-a", 12).State, NodeState::Down);
  EXPECT_EQ(dbm::MemDB.ReadRouterHB("rt-a", 12).State, NodeState::Down);
  EXPECT_EQ(events("agent"), agentEvents + 1);
  EXPECT_EQ(events("router"), routerEvents + 1);
  EXPECT_TRUE(logs.WaitFor("an agent did not register heartbeats: edge-a \\(1\\)"));
  EXPECT_TRUE(logs.WaitFor("setting agent edge-a to Down"));
  EXPECT_TRUE(logs.WaitFor("a router did not register heartbeats: rt-a \\(2\\)"));
  EXPECT_TRUE(logs.WaitFor("setting router rt-a to Down"));

  // Still silent: the next pass leaves the rows alone.
  sql("UPDATE agents SET state = 1; UPDATE routers SET state = 1");
  at(13);
  t_->HandleStates();
  // The rows were set back to 1 by hand while the entries stayed Down. They remain 1 because the
  // pass acts on an entry's change to Down in memory and does not compare it with the row.
  EXPECT_EQ(rowState(kKinds[0], 1), "1");
  EXPECT_EQ(rowState(kKinds[1], 2), "1");
  EXPECT_EQ(events("agent"), agentEvents + 1);
  EXPECT_EQ(events("router"), routerEvents + 1);
}

// However old the entries, a pass changes nothing before hb-timeout has
// passed since the start, while the bus is away, or while another pass runs.
TEST_F(LivenessTest, NothingIsMarkedEarlyOffTheBusOrDuringAnotherPass) {
  // A connection that was opened and then closed gives the server a real bus object that reports
  // itself disconnected.
  auto closed = testing::ConnectBus();
  ASSERT_NE(closed, nullptr);
  closed->Close();
  struct Case {
    const char* name;
    int64_t sec;
    bool busUp;
    bool passRunning;
  };
  const Case cases[] = {
      {"first hb-timeout", 9, true, false},
      {"bus disconnected", 11, false, false},
      {"pass running", 11, true, true},
  };
  for (const Case& c : cases) {
    reset();
    // Replaces the server `reset` made, still at second 0. The explicit conversion gives both
    // branches of the conditional a common type.
    t_ = server(db_, c.busUp ? std::shared_ptr<qnats::NatsHelper>(bus_) : closed);
    for (const Kind& k : kKinds) component(k, 1, "old", time(-1 * kH / kS));
    // Takes the guard as a running pass would, so the call below has to turn back.
    if (c.passRunning) t_->tasks.GuardWord("HandleStates").store(1);
    at(c.sec);
    t_->HandleStates();
    for (const Kind& k : kKinds) {
      EXPECT_EQ(rowState(k, 1), "1") << c.name << " " << k.word;
      EXPECT_EQ(k.read("old", 12).State, NodeState::Running) << c.name << " " << k.word;
    }
    // A pass that turns back must leave a guard held by another at 1, and must release its own to
    // 0, or later passes would be shut out.
    EXPECT_EQ(t_->tasks.GuardWord("HandleStates").load(), c.passRunning ? 1u : 0u) << c.name;
  }
}

// A failed lookup puts the previous state back, so the next pass retries;
// a row gone meanwhile only drops the entry.
TEST_F(LivenessTest, LookupFailureRetriesAndMissingRowDropsTheEntry) {
  for (const Kind& k : kKinds) {
    reset();
    component(k, 1, "edge-x", time(0));
    // Breaks the row lookup alone. The reconcile in the same pass still works, so the entry
    // survives to reach the lookup.
    sql(fmt::format("ALTER TABLE {} RENAME COLUMN {} TO renamed", k.table, k.lookupColumn));
    {
      LogCapture logs;
      at(11);
      t_->HandleStates();
      EXPECT_TRUE(
          logs.WaitFor(fmt::format("failed to resolve {} 12-edge-x to mark it down: .+", k.word)));
    }
    sql(fmt::format("ALTER TABLE {} RENAME COLUMN renamed TO {}", k.table, k.lookupColumn));
    EXPECT_EQ(k.read("edge-x", 12).State, NodeState::Running) << k.word;
    EXPECT_EQ(rowState(k, 1), "1") << k.word;
    // The entry is Running again with its old time of 0, so at 13 it counts as 13 s silent and
    // goes through the whole marking anew.
    at(13);
    t_->HandleStates();
    EXPECT_EQ(rowState(k, 1), "3") << k.word;

    // The entry of a row deleted after the reconcile.
    k.write("gone", 12, NodeState::Running, time(13));
    LogCapture logs;
    // The entry was written at 13, after the reconcile at 11, and the next reconcile is about 300
    // s away. At 25 it is 12 s silent, so the marking step is the one that discovers the missing
    // row.
    at(25);
    t_->HandleStates();
    EXPECT_TRUE(logs.WaitFor(
        fmt::format("no {}s row for 12-gone any more, dropping its heartbeat record", k.word)));
    EXPECT_FALSE(k.read("gone", 12).Last.has_value()) << k.word;
  }
}

// The Down update failing keeps memory and row in step: the previous state
// comes back and no event is recorded until the row is written. An update
// that finds no row is reported and records nothing either.
TEST_F(LivenessTest, FailedOrEmptyDownUpdateRecordsNoEvent) {
  // Wraps the open pool so that a test can fail or rewrite single statements while the rest reach
  // the real database.
  auto hooked = std::make_shared<dbl::testing::HookedPool>(db_->db);
  auto d = std::make_shared<dbl::DBL>();
  ASSERT_FALSE(d->InitFromDB(hooked, db_->dbName, false, db_->heartbeats));
  struct Case {
    const char* name;
    bool fail;  // else the update matches no row
  };
  for (const Case& c : {Case{"update fails", true}, Case{"row disappears", false}}) {
    for (const Kind& k : kKinds) {
      reset();
      t_ = server(d, bus_);
      component(k, 1, "edge-y", time(0));
      const std::string update = fmt::format("UPDATE {} SET", k.table);
      int failures = 1;
      hooked->hook.fail = [&](std::string_view s) {
        // The order of the conditions matters: the counter drops only on a matching update. The
        // first one fails (1 > 0), the retry at 13 passes (0 > 0 is false).
        if (c.fail && s.starts_with(update) && failures-- > 0) return Error::New("injected failure");
        return Error();
      };
      hooked->hook.rewrite = [&](std::string_view s) -> std::optional<std::string> {
        // Appended to the statement's WHERE clause, this makes the update succeed with zero rows,
        // as if the row had been deleted between lookup and write.
        if (!c.fail && s.starts_with(update)) return std::string(s) + " AND false";
        return std::nullopt;
      };
      const size_t before = events(k.word);
      LogCapture logs;
      at(11);
      t_->HandleStates();
      EXPECT_EQ(events(k.word), before) << c.name << " " << k.word;
      if (c.fail) {
        EXPECT_TRUE(logs.WaitFor("injected failure")) << k.word;
        EXPECT_EQ(k.read("edge-y", 12).State, NodeState::Running) << k.word;
        // The restored Running state is what makes this second pass try again; the one event is
        // counted now that the row is written.
        at(13);
        t_->HandleStates();
        EXPECT_EQ(rowState(k, 1), "3") << k.word;
        EXPECT_EQ(events(k.word), before + 1) << k.word;
      } else {
        EXPECT_TRUE(logs.WaitFor(fmt::format(
            "down state of {} 12-edge-y is not mirrored, row 1 disappeared mid-update", k.word)));
        // With no row left there is nothing to retry, so the entry stays Down, unlike after a
        // failed update.
        EXPECT_EQ(k.read("edge-y", 12).State, NodeState::Down) << k.word;
      }
    }
  }
  // The hooks refer to locals of the finished loop rounds and must not be called any more.
  hooked->hook = {};
}

// A heartbeat processed while the pass writes the Down mark: it found the
// entry Down and put the row back first, the pass's write then came. The
// entry ends Down beside the row, so the component's next heartbeat writes
// the row again instead of finding nothing changed.
TEST_F(LivenessTest, AHeartbeatDuringTheDownWriteLeavesTheEntryDownWithTheRow) {
  auto hooked = std::make_shared<dbl::testing::HookedPool>(db_->db);
  auto d = std::make_shared<dbl::DBL>();
  ASSERT_FALSE(d->InitFromDB(hooked, db_->dbName, false, db_->heartbeats));
  for (const Kind& k : kKinds) {
    reset();
    t_ = server(d, bus_);
    component(k, 1, "edge-z", time(0));
    const std::string update = fmt::format("UPDATE {} SET", k.table);
    bool came = false;
    // Used here as a callback just before the statement runs, not to fail it: it returns no error.
    // `came` limits the simulated heartbeat to the first matching update.
    hooked->hook.fail = [&](std::string_view s) {
      if (!came && s.starts_with(update)) {
        came = true;
        // Memory is marked before the row is written, which is what opens the gap a heartbeat can
        // fall into.
        EXPECT_EQ(k.read("edge-z", 12).State, NodeState::Down) << k.word;
        k.write("edge-z", 12, NodeState::Running, time(11));
        sql(fmt::format("UPDATE {} SET state = 1 WHERE id = 1", k.table));
      }
      return Error();
    };
    at(11);
    t_->HandleStates();
    EXPECT_TRUE(came) << k.word;
    EXPECT_EQ(rowState(k, 1), "3") << k.word;
    // The heartbeat left the entry Running, so the pass has to set it Down again after its write.
    // Otherwise a Running entry would sit beside a Down row.
    EXPECT_EQ(k.read("edge-z", 12).State, NodeState::Down) << k.word;
    hooked->hook = {};
  }
}

// The reconcile runs before the marking within a pass. The ghost, itself 11 s silent, is therefore
// dropped with the reconcile's message and not with the one for a row missing at lookup.
TEST_F(LivenessTest, ReconcileSeedsRowsNotDownAndDropsEntriesWithoutRow) {
  for (const Kind& k : kKinds) component(k, 1, "silent", std::nullopt);
  sql("INSERT INTO agents (id, name, private_token_id, state) VALUES (2, 'down', 12, 3);"
      "INSERT INTO routers (id, name, private_token_id, state) VALUES (2, 'down', 12, 3)");
  for (const Kind& k : kKinds) k.write("ghost", 12, NodeState::Running, time(0));

  LogCapture logs;
  at(11);
  t_->HandleStates();
  for (const Kind& k : kKinds) {
    // A seeded entry counts as heard at the moment of the pass, which gives the component a full
    // hb-timeout to report.
    EXPECT_EQ(k.read("silent", 12).Last, time(11)) << k.word;
    EXPECT_FALSE(k.read("down", 12).Last.has_value()) << k.word;
    EXPECT_FALSE(k.read("ghost", 12).Last.has_value()) << k.word;
    EXPECT_TRUE(logs.WaitFor(fmt::format("dropping unreachable {} heartbeat record 12-ghost", k.word)));
  }

  // Marked Down one hb-timeout after the seeding, not before.
  at(21);
  // Seeded at 11, the entries are exactly 10 s old here, and the limit has to be exceeded. At 22
  // they are 11 s old and go Down.
  t_->HandleStates();
  for (const Kind& k : kKinds) EXPECT_EQ(rowState(k, 1), "1") << k.word;
  at(22);
  t_->HandleStates();
  for (const Kind& k : kKinds) EXPECT_EQ(rowState(k, 1), "3") << k.word;

  // The next reconcile comes 300 s after the first.
  for (const Kind& k : kKinds) component(k, 3, "late", std::nullopt);
  // The interval must be exceeded too: at 311 exactly 300 s have passed since the reconcile at 11
  // and nothing is seeded, at 312 it is.
  at(11 + 300);
  t_->HandleStates();
  for (const Kind& k : kKinds) EXPECT_FALSE(k.read("late", 12).Last.has_value()) << k.word;
  at(11 + 301);
  t_->HandleStates();
  for (const Kind& k : kKinds) EXPECT_EQ(k.read("late", 12).Last, time(11 + 301)) << k.word;
}

TEST_F(LivenessTest, TriggerHeartbeatsAsksEveryAgentAndNoRouter) {
  // The bus may carry other processes' traffic, so a unique tag in the names tells this test's
  // requests apart.
  const std::string tag = qnats::NextNUID();
  const std::string names[] = {"edge-" + tag, "edge-with-dashes-" + tag};
  // The second agent is Down, has another token and has dashes in its name: it must be asked all
  // the same, under a key that joins token and name with a dash.
  sql(fmt::format("INSERT INTO agents (id, name, private_token_id, state) VALUES "
                  "(1, '{}', 12, 1), (2, '{}', 7, 3)",
                  names[0], names[1]));
  sql(fmt::format("INSERT INTO routers (id, name, private_token_id, state) VALUES (1, 'rt-{}', 12, 1)",
                  tag));
  auto client = testing::ConnectBus();
  ASSERT_NE(client, nullptr);
  auto agentsSub = client->SubscribeSync("v1.agent.*.agent.hb");
  auto routersSub = client->SubscribeSync(fmt::format("v1.router.12-rt-{}.>", tag));
  ASSERT_TRUE(agentsSub.ok() && routersSub.ok());
  // Makes sure the server knows the subscriptions before anything is published; a request sent
  // earlier would be lost to them.
  ASSERT_FALSE(client->Flush());

  t_->TriggerHeartbeats();
  ASSERT_FALSE(bus_->Flush());

  const std::set<std::string> want = {"v1.agent.12-" + names[0] + ".agent.hb",
                                      "v1.agent.7-" + names[1] + ".agent.hb"};
  std::set<std::string> got;
  // Bounded at 50 messages, so foreign traffic cannot keep the test running forever. The set
  // ignores repeats and accepts the requests in any order.
  for (int i = 0; i < 50 && got.size() < want.size(); ++i) {
    auto msg = (*agentsSub)->NextMsg(Duration{5 * kS});
    ASSERT_TRUE(msg.ok()) << msg.err().text();
    if (msg->Subject.find(tag) == std::string::npos) continue;  // another process's
    EXPECT_EQ(msg->Data, "null");
    // The request names no reply subject, so the sender does not wait for an answer here.
    EXPECT_TRUE(msg->Reply.empty());
    got.insert(msg->Subject);
  }
  EXPECT_EQ(got, want);
  // Absence can only be shown by waiting a while; the wildcard covers whatever could be sent to
  // this router.
  EXPECT_FALSE((*routersSub)->NextMsg(Duration{200 * Duration::kMillisecond}).ok());
  client->Close();
}

// Uses ids 21 for a component silent for 25 h and 22 for a Down row without an entry, so each
// later check shows which of the two was touched.
TEST_F(LivenessTest, RemoveOldComponentsDropsSilentOnesAndAutoremoves) {
  // Components and heartbeats of 25 h ago, registered before the start.
  clock_.Set(time(-25 * kH / kS));
  // Registration takes its time from the clock, hence the moves to 25 h and 1 h before the start:
  // one falls outside the 24 h limit, the other within it.
  dbm::MemDB.RegisterComponent(ds::kComponentAPIGW, "old-gw", "h");
  clock_.Set(time(-1 * kH / kS));
  dbm::MemDB.RegisterComponent(ds::kComponentAPIGW, "fresh-gw", "h");
  at(0);
  for (const Kind& k : kKinds) {
    component(k, 21, "gone", time(-25 * kH / kS));
    sql(fmt::format("INSERT INTO {} (id, name, private_token_id, state) VALUES (22, 'down', 12, 3)",
                    k.table));
    k.write("ghost", 12, NodeState::Down, time(-25 * kH / kS));
  }
  sql("INSERT INTO ownerships (resource_type, resource_id) VALUES ('agent', 21), ('agent', 22),"
      "('router', 21);"
      "INSERT INTO agent_tags (agent_id, tag_id) VALUES (21, 1), (22, 1);"
      "INSERT INTO router_tags (router_id, tag_id) VALUES (21, 1)");
  auto componentIDs = [] {
    std::vector<std::string> ids;
    for (const auto& c : dbm::MemDB.GetComponentsForType(ds::kComponentAPIGW)) ids.push_back(c.ComponentID);
    return ids;
  };

  // Nothing during the first hb-timeout.
  parse({"-autoremove-agents", "-autoremove-routers"});
  // Autoremoval is already on, so the early time alone is what holds the removal back.
  at(9);
  t_->RemoveOldComponents();
  EXPECT_EQ(componentIDs(), (std::vector<std::string>{"old-gw", "fresh-gw"}));
  for (const Kind& k : kKinds) EXPECT_EQ(rowState(k, 21), "1") << k.word;

  // Without autoremoval only the components go.
  parse({});
  at(11);
  t_->RemoveOldComponents();
  EXPECT_EQ(componentIDs(), std::vector<std::string>{"fresh-gw"});
  for (const Kind& k : kKinds) {
    EXPECT_EQ(rowState(k, 21), "1") << k.word;
    // The missing heartbeat time is filled in for autoremoval only, so with the flags off the Down
    // row still has no entry.
    EXPECT_FALSE(k.read("down", 12).Last.has_value()) << k.word;
  }

  parse({"-autoremove-agents", "-autoremove-routers"});
  LogCapture logs;
  at(12);
  t_->RemoveOldComponents();
  for (const Kind& k : kKinds) {
    // An empty string means the query found no row.
    EXPECT_EQ(rowState(k, 21), "") << k.word;
    EXPECT_FALSE(k.read("gone", 12).Last.has_value()) << k.word;
    EXPECT_FALSE(k.read("ghost", 12).Last.has_value()) << k.word;
    const dbm::AgentHB down = k.read("down", 12);
    // A Down component without a known heartbeat is taken to have been silent for just hb-timeout:
    // 12 - 10 = 2.
    EXPECT_EQ(down.Last, time(2)) << k.word;
    EXPECT_EQ(down.State, NodeState::Down) << k.word;
    EXPECT_TRUE(logs.WaitFor(fmt::format("{} down\\(22\\) is marked as down but no last heartbeat "
                                         "is known, setting one for autoremoval later",
                                         k.word)));
  }
  // Removal takes the ownership and tag rows of id 21 along and leaves those of agent 22.
  EXPECT_EQ(sql("SELECT string_agg(resource_type || resource_id, ',' ORDER BY resource_type) "
                "FROM ownerships"),
            "agent22");
  EXPECT_EQ(sql("SELECT string_agg(agent_id::text, ',') FROM agent_tags"), "22");
  EXPECT_EQ(sql("SELECT count(*) FROM router_tags"), "0");

  // The Down components go remove-components-after minus hb-timeout later.
  clock_.Set(time(2).Add(24 * kH));
  // The entry's time is 2, so its age is exactly 24 h, which is not yet enough. One second later
  // the limit is exceeded and the rows go.
  t_->RemoveOldComponents();
  for (const Kind& k : kKinds) EXPECT_EQ(rowState(k, 22), "3") << k.word;
  clock_.Set(time(3).Add(24 * kH));
  t_->RemoveOldComponents();
  for (const Kind& k : kKinds) EXPECT_EQ(rowState(k, 22), "") << k.word;
}

}  // namespace
}  // namespace tulmar::tulmar
