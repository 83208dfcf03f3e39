// The in-memory store: heartbeat entries of agents and routers (one table of
// cases run on both sides), components, events, and use from many threads.

#include "dbm/memdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "log/log.h"

namespace tulmar::dbm {
namespace {

using ds::NodeState;
using helpers::Duration;
using helpers::FakeClock;
using helpers::Time;

constexpr int64_t kSec = Duration::kSecond;
const Time kNow = Time::FromUnix(1709647629, 250000000);

// The fields both entry kinds share, so one table checks both sides.
struct Entry {
  // Agents also carry Mbps, which routers lack, so it is left out here and checked in
  // AgentEntryKeepsItsBandwidth.
  std::string Name;
  int64_t PrivateTokenID = 0;
  std::optional<Time> Last;
  NodeState State{};
  int64_t UptimeSeconds = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Entry& e) {
    return o << "{" << e.Name << " " << e.PrivateTokenID << " " << (e.Last ? e.Last->RFC3339() : "no last") << " "
             << static_cast<int>(e.State) << " " << e.UptimeSeconds << "}";
  }
};

// Works for both heartbeat types because it relies only on the field names they have in common.
template <class HB>
Entry EntryOf(const HB& hb) {
  return {hb.Name, hb.PrivateTokenID, hb.Last, hb.State, hb.UptimeSeconds};
}

// Maps the agent calls of MemoryDB to the names the typed tests use. RouterSide must offer the
// same static functions with the same signatures, since the tests reach the store only through
// S::.
struct AgentSide {
  static constexpr std::string_view kWhat = "agent";
  static NodeState Write(MemoryDB& m, std::string_view name, int64_t tok, int64_t up, NodeState st,
                         std::optional<Time> last) {
    // The bandwidth is a fixed filler; EntryOf drops it again, so the shared cases never see it.
    return m.WriteAgentHB(name, tok, up, st, last, 1.5);
  }
  static void Seed(MemoryDB& m, std::string_view name, int64_t tok, NodeState st, Time at) {
    m.SeedAgentHB(name, tok, st, at);
  }
  static NodeState Set(MemoryDB& m, std::string_view name, int64_t tok, NodeState st) {
    return m.SetAgentState(name, tok, st);
  }
  static NodeState State(const MemoryDB& m, std::string_view name, int64_t tok) { return m.AgentState(name, tok); }
  static Entry Read(const MemoryDB& m, std::string_view name, int64_t tok) {
    return EntryOf(m.ReadAgentHB(name, tok));
  }
  // The entries come in whatever order the store hands them out, so the callers sort before
  // comparing.
  static std::vector<Entry> Old(const MemoryDB& m, Duration age) {
    std::vector<Entry> out;
    for (const auto& hb : m.GetOldAgentHBs(age)) out.push_back(EntryOf(hb));
    return out;
  }
  static void Delete(MemoryDB& m, std::string_view name, int64_t tok) { m.DeleteAgent(name, tok); }
  static std::vector<Identity> KeepOnly(MemoryDB& m, const std::vector<Identity>& keep) {
    return m.KeepOnlyAgents(keep);
  }
};

struct RouterSide {
  static constexpr std::string_view kWhat = "router";
  static NodeState Write(MemoryDB& m, std::string_view name, int64_t tok, int64_t up, NodeState st,
                         std::optional<Time> last) {
    return m.WriteRouterHB(name, tok, up, st, last);
  }
  static void Seed(MemoryDB& m, std::string_view name, int64_t tok, NodeState st, Time at) {
    m.SeedRouterHB(name, tok, st, at);
  }
  static NodeState Set(MemoryDB& m, std::string_view name, int64_t tok, NodeState st) {
    return m.SetRouterState(name, tok, st);
  }
  static NodeState State(const MemoryDB& m, std::string_view name, int64_t tok) { return m.RouterState(name, tok); }
  static Entry Read(const MemoryDB& m, std::string_view name, int64_t tok) {
    return EntryOf(m.ReadRouterHB(name, tok));
  }
  static std::vector<Entry> Old(const MemoryDB& m, Duration age) {
    std::vector<Entry> out;
    for (const auto& hb : m.GetOldRouterHBs(age)) out.push_back(EntryOf(hb));
    return out;
  }
  static void Delete(MemoryDB& m, std::string_view name, int64_t tok) { m.DeleteRouter(name, tok); }
  static std::vector<Identity> KeepOnly(MemoryDB& m, const std::vector<Identity>& keep) {
    return m.KeepOnlyRouters(keep);
  }
};

// A fake clock at kNow, the timeout at its start value, errors recorded.
class StoreTest : public ::testing::Test {
 protected:
  // Clock, timeout and log history are shared by the whole process, not owned by db_. They are set
  // here and put back in TearDown, so that one test's values do not reach the next.
  void SetUp() override {
    helpers::SetClockForTesting(&clock_);
    SetHBTimeout(Duration{10 * kSec});
    log::SetHistoryBuffer(20, 300, log::kError);
  }
  void TearDown() override {
    helpers::SetClockForTesting(nullptr);
    SetHBTimeout(Duration{10 * kSec});
    log::ResetForTesting();
  }
  static std::vector<std::string> Errors() {
    std::vector<std::string> out;
    // value_or returns a vector by value, which the loop keeps alive, so nothing here refers into
    // the object that GetHistory() gave. Entries without text are skipped, and a missing list
    // counts as no errors.
    for (const log::Msg& m : log::GetHistory().Errors.value_or(std::vector<log::Msg>{}))
      if (!m.Msg.empty()) out.push_back(m.Msg);
    return out;
  }
  FakeClock clock_{kNow};
  MemoryDB db_;
};

template <class Side>
class HeartbeatTable : public StoreTest {};

using Sides = ::testing::Types<AgentSide, RouterSide>;
// Runs each typed test twice, once per side, each time with a new fixture and so an empty db_.
TYPED_TEST_SUITE(HeartbeatTable, Sides);

enum class Op { Write, Seed, Set, State, Delete };

// One operation on the entry of ("edge-1", token); `want` is checked for
// Write, Set and State.
struct Step {
  // The field order matters, as the rows below are positional: {Op::Write, F, t1, D, 2} writes
  // Failing at t1 under token 2 and expects Down back. Token and uptime come last so that most
  // rows can leave them out.
  Op op;
  NodeState state{};
  std::optional<Time> last;
  NodeState want{};
  int64_t token = 1;
  int64_t uptime = 7;
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  Entry final;  // what ReadXxxHB("edge-1", 1) gives at the end
};

// The zero value stands for an entry whose state was not set. The store reports it as Down, but
// keeps it as it is in the entry.
constexpr NodeState kNone{};
constexpr NodeState R = NodeState::Running, F = NodeState::Failing, D = NodeState::Down,
                    L = NodeState::Locked;

TYPED_TEST(HeartbeatTable, Operations) {
  using S = TypeParam;
  // Both times lie within the 10-second timeout, at 3 and 1 seconds old, so these entries count as
  // alive. timeoutOld sits exactly on the limit.
  const Time t0 = kNow.Add(-3 * kSec), t1 = kNow.Add(-1 * kSec);
  const Time timeoutOld = kNow.Add(-10 * kSec);
  // What a read of a missing key gives: even the name is empty.
  const Entry none{};
  // The default uptime equals the one in Step, so only cases that set another, or that seed and
  // expect 0, have to name it.
  auto e = [](std::optional<Time> last, NodeState st, int64_t up = 7) { return Entry{"edge-1", 1, last, st, up}; };

  // Write and Set return the state before the call, with Down for a missing key or state 0. State
  // applies the timeout, whereas the final entry shows the stored fields. In "a moment older is
  // Down" State therefore gives Down while the entry still says Running: ageing does not rewrite
  // it.
  const std::vector<Case> cases = {
      {"first write returns Down", {{Op::Write, R, t0, D}}, e(t0, R)},
      {"second write returns the first state", {{Op::Write, F, t0, D}, {Op::Write, R, t1, F}}, e(t1, R)},
      {"write over state 0 returns Down", {{Op::Write, kNone, t0, D}, {Op::Write, R, t1, D}}, e(t1, R)},
      {"write without a time stores none", {{Op::Write, R, std::nullopt, D}, {Op::State, {}, {}, D}},
       e(std::nullopt, R)},
      {"set on a missing key creates nothing", {{Op::Set, R, {}, D}, {Op::State, {}, {}, D}}, none},
      {"set on state 0 returns Down and stores",
       {{Op::Write, kNone, t0, D, 1, 42}, {Op::Set, L, {}, D}, {Op::State, {}, {}, L}},
       e(t0, L, 42)},
      {"set returns the previous state", {{Op::Write, F, t0, D}, {Op::Set, D, {}, F}, {Op::Set, R, {}, D}},
       e(t0, R)},
      {"seed on a missing key", {{Op::Seed, R, t0}}, e(t0, R, 0)},
      {"seed on an existing entry changes nothing",
       {{Op::Write, F, t0, D, 1, 42}, {Op::Seed, R, t1}, {Op::Seed, kNone, kNow}},
       e(t0, F, 42)},
      {"exactly timeout old counts", {{Op::Write, R, timeoutOld, D}, {Op::State, {}, {}, R}}, e(timeoutOld, R)},
      {"a moment older is Down", {{Op::Write, R, timeoutOld.Add(-1), D}, {Op::State, {}, {}, D}},
       e(timeoutOld.Add(-1), R)},
      {"fresh entry with state 0 is Down", {{Op::Write, kNone, kNow, D}, {Op::State, {}, {}, D}}, e(kNow, kNone)},
      {"missing key is Down", {{Op::State, {}, {}, D}}, none},
      {"token 2 does not see token 1",
       {{Op::Write, R, t0, D},
        {Op::State, {}, {}, D, 2},
        {Op::Set, F, {}, D, 2},
        {Op::Write, F, t1, D, 2},
        {Op::Delete, {}, {}, {}, 2},
        {Op::State, {}, {}, R}},
       e(t0, R)},
      {"delete removes the entry", {{Op::Write, R, t0, D}, {Op::Delete}, {Op::State, {}, {}, D}}, none},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store per case, so that no case depends on the entries or the order of the others.
    MemoryDB db;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(::testing::Message() << "step " << i);
      switch (s.op) {
        case Op::Write:
          EXPECT_EQ(S::Write(db, "edge-1", s.token, s.uptime, s.state, s.last), s.want);
          break;
        case Op::Seed:
          // A Seed step must carry a time, because dereferencing an empty optional is undefined
          // behaviour.
          S::Seed(db, "edge-1", s.token, s.state, *s.last);
          break;
        case Op::Set:
          EXPECT_EQ(S::Set(db, "edge-1", s.token, s.state), s.want);
          break;
        case Op::State:
          EXPECT_EQ(S::State(db, "edge-1", s.token), s.want);
          break;
        case Op::Delete:
          S::Delete(db, "edge-1", s.token);
          break;
      }
    }
    EXPECT_EQ(S::Read(db, "edge-1", 1), c.final);
  }
  // No case uses an empty name, so nothing may have been dropped with an error. The this-> is
  // needed because the base class depends on the template parameter.
  EXPECT_TRUE(this->Errors().empty());
}

TYPED_TEST(HeartbeatTable, OldEntriesNeverWithoutLast) {
  using S = TypeParam;
  S::Write(this->db_, "old", 1, 0, R, kNow.Add(-60 * kSec));
  S::Write(this->db_, "edge", 1, 0, R, kNow.Add(-30 * kSec));  // exactly the age: not older
  S::Write(this->db_, "fresh", 1, 0, R, kNow);
  S::Write(this->db_, "unheard", 1, 0, D, std::nullopt);
  // A seeded entry has a Last too, so it qualifies like a written one.
  S::Seed(this->db_, "seeded", 2, R, kNow.Add(-90 * kSec));

  std::vector<std::string> names;
  for (const Entry& e : S::Old(this->db_, Duration{30 * kSec})) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"old", "seeded"}));

  // However far back the age reaches, an entry without Last never qualifies.
  names.clear();
  // A negative age moves the limit 1000 seconds into the future, so even "fresh", heard at kNow,
  // counts as older. Only "unheard" stays out. Later tests use the same trick to list the entries
  // that have a Last.
  for (const Entry& e : S::Old(this->db_, Duration{-1000 * kSec})) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"edge", "fresh", "old", "seeded"}));
}

TYPED_TEST(HeartbeatTable, KeepOnly) {
  using S = TypeParam;
  auto fill = [&] {
    S::Write(this->db_, "a", 1, 0, R, kNow);
    S::Write(this->db_, "b", 1, 0, R, kNow);
    S::Seed(this->db_, "b", 2, R, kNow);  // same name, another token
  };
  auto sorted = [](std::vector<Identity> v) {
    std::sort(v.begin(), v.end(), [](const Identity& x, const Identity& y) {
      return std::tie(x.Name, x.PrivateTokenID) < std::tie(y.Name, y.PrivateTokenID);
    });
    return v;
  };

  fill();
  // The result is what was removed, matched on name and token together: ("b", 2) goes although
  // ("b", 1) is kept. An identity to keep that is not stored is neither created nor reported.
  EXPECT_EQ(sorted(S::KeepOnly(this->db_, {{"b", 1}, {"missing", 9}})),
            (std::vector<Identity>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(S::State(this->db_, "b", 1), R);
  EXPECT_EQ(S::State(this->db_, "b", 2), D);

  fill();
  // An empty list keeps nothing. The second call below then finds nothing left to remove and
  // returns an empty list.
  EXPECT_EQ(sorted(S::KeepOnly(this->db_, {})), (std::vector<Identity>{{"a", 1}, {"b", 1}, {"b", 2}}));
  EXPECT_TRUE(S::Old(this->db_, Duration{-1000 * kSec}).empty());
  EXPECT_TRUE(S::KeepOnly(this->db_, {}).empty());
}

TYPED_TEST(HeartbeatTable, EmptyNameStoresNothingAndLogs) {
  using S = TypeParam;
  EXPECT_EQ(S::Write(this->db_, "", 3, 10, R, kNow), D);
  // The value 7 has no name of its own, so the message must say Unknown instead of failing.
  EXPECT_EQ(S::Write(this->db_, "", 3, 10, NodeState{7}, kNow), D);
  S::Seed(this->db_, "", 3, R, kNow);
  EXPECT_TRUE(S::Old(this->db_, Duration{-1000 * kSec}).empty());
  EXPECT_EQ(S::Read(this->db_, "", 3), Entry{});

  const std::string w(S::kWhat);
  const std::vector<std::string> want = {
      // newest first
      "dbm: dropping " + w + " state seed without a name (private token 3)",
      "dbm: dropping " + w + " heartbeat without a name (private token 3, state Unknown)",
      "dbm: dropping " + w + " heartbeat without a name (private token 3, state Running)",
  };
  const std::vector<std::string> got = this->Errors();
  // Stops here on a wrong count, because the loop indexes got by the size of want. The texts are
  // searched for rather than compared, so extra text around them does no harm.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NE(got[i].find(want[i]), std::string::npos) << got[i];
}

TEST_F(StoreTest, AgentEntryKeepsItsBandwidth) {
  db_.WriteAgentHB("edge-1", 12, 99, R, kNow, 12.5);
  const AgentHB hb = db_.ReadAgentHB("edge-1", 12);
  EXPECT_EQ(hb, (AgentHB{"edge-1", 12, kNow, R, 99, 12.5}));
  // Changing the state must leave the other fields alone, here the bandwidth.
  db_.SetAgentState("edge-1", 12, F);
  EXPECT_EQ(db_.ReadAgentHB("edge-1", 12).Mbps, 12.5);
  // The token goes in front, so the dash in the name cannot blur where the number ends.
  EXPECT_EQ(HeartbeatKey("edge-1", 12), "12-edge-1");
}

TEST_F(StoreTest, TimeoutChangeAppliesToStoredEntries) {
  db_.WriteAgentHB("edge-1", 1, 0, R, kNow.Add(-20 * kSec), 0);
  EXPECT_EQ(db_.AgentState("edge-1", 1), D);
  // The state is worked out on reading: the same entry, 20 seconds old, is Down under a 10-second
  // timeout and Running once the limit is 20, with no new heartbeat.
  SetHBTimeout(Duration{20 * kSec});
  EXPECT_EQ(db_.AgentState("edge-1", 1), R);
  // The free form applies the same rule to a copy.
  EXPECT_EQ(stateOrDown(kNow.Add(-20 * kSec), R), R);
  // One unit past the limit is already too old, while the line above sits exactly on it and still
  // counts.
  EXPECT_EQ(stateOrDown(kNow.Add(-20 * kSec - 1), R), D);
  EXPECT_EQ(stateOrDown(std::nullopt, R), D);
  EXPECT_EQ(stateOrDown(kNow, kNone), D);
  EXPECT_EQ(stateOrDown(kNow.Add(5 * kSec), L), L);  // from the future: still counts
}

TEST_F(StoreTest, Components) {
  db_.RegisterComponent("tulmar", "c1", "host-a");
  clock_.Advance(kSec);
  db_.RegisterComponent("tulmar", "c2", "host-b");
  db_.RegisterComponent("api-gw", "g1", "host-g");
  db_.RegisterComponent("tulmar", "c3", "host-c");
  clock_.Advance(kSec);
  // A second registration updates the entry in place.
  db_.RegisterComponent("tulmar", "c1", "host-a2");

  const Time t1 = kNow.Add(kSec), t2 = kNow.Add(2 * kSec);
  // c1 keeps its first place and takes the new host and time; it is neither moved to the end nor
  // listed twice.
  EXPECT_EQ(db_.GetComponentsForType("tulmar"),
            (std::vector<Component>{{"c1", "host-a2", t2}, {"c2", "host-b", t1}, {"c3", "host-c", t1}}));

  // Taken before the deletions, so that the checks at the end can tell a real copy from a view of
  // the store.
  const auto all = db_.GetComponents();
  // Unknown ids are skipped. The next call names a type that was never registered, and must leave
  // the c1 of "tulmar" alone.
  db_.DeleteComponent("tulmar", {"c2", "unknown"});
  db_.DeleteComponent("ui-server", {"c1"});
  EXPECT_EQ(db_.GetComponentsForType("tulmar"),
            (std::vector<Component>{{"c1", "host-a2", t2}, {"c3", "host-c", t1}}));
  EXPECT_TRUE(db_.GetComponentsForType("ui-server").empty());

  // The copy taken before is unchanged.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("tulmar").size(), 3u);
  EXPECT_EQ(all.at("api-gw"), (std::vector<Component>{{"g1", "host-g", t1}}));
}

TEST_F(StoreTest, Events) {
  EXPECT_TRUE(db_.GetAllEvents().empty());
  db_.AddEvent("agent", EventFailing);
  clock_.Advance(kSec);
  db_.AddEvent("router", EventDown);
  db_.AddEvent("agent", EventDown);
  const auto ev = db_.GetAllEvents();
  // Events are grouped by kind in the order added, and each is stamped with the clock at the time
  // of the call.
  EXPECT_EQ(ev, (std::map<std::string, std::vector<Event>>{
                    {"agent", {{"failing", kNow}, {"down", kNow.Add(kSec)}}},
                    {"router", {{"down", kNow.Add(kSec)}}},
                }));
}

TEST(MemDB, ProcessWideStoreStartsEmpty) {
  // Holds in any test order only because the other tests use their own MemoryDB and set the
  // timeout back to 10 seconds when done.
  EXPECT_EQ(HeartbeatTimeout.load(), Duration{10 * kSec});
  EXPECT_TRUE(MemDB.GetComponents().empty());
  EXPECT_TRUE(MemDB.GetAllEvents().empty());
  EXPECT_EQ(MemDB.AgentState("x", 1), D);
}

// Writers, seeders, keep-only passes and readers at once. Run under the
// sanitizers this shows the locking; the copies taken first show that what
// is handed out never aliases stored data.
TEST(MemDBConcurrency, ManyThreadsAtOnce) {
  MemoryDB db;
  constexpr int kKeys = 200, kRounds = 1000;
  const Time t = helpers::Now();
  for (int k = 0; k < kKeys; ++k) db.WriteAgentHB(fmt::format("a{}", k), 1, 0, R, t, 1);
  db.RegisterComponent("tulmar", "c0", "h0");
  db.AddEvent("agent", EventDown);
  const AgentHB copy = db.ReadAgentHB("a0", 1);
  const auto components = db.GetComponents();
  const auto events = db.GetAllEvents();

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // As 7 and 200 share no factor, a writer passes through all 200 names every 200 rounds:
        // writer 0 takes a0, a7, a14, writer 1 a1, a8, a15. Over 1000 rounds the writers thus hit
        // the same entries at different moments.
        const std::string name = fmt::format("a{}", (i * 7 + w) % kKeys);
        db.WriteAgentHB(name, 1, i, (i % 2) ? R : F, helpers::Now(), i);
        db.SeedAgentHB(name, 2, R, t);
        db.SetAgentState(name, 1, L);
        db.WriteRouterHB(name, 1, i, R, helpers::Now());
        // Five ids are updated over and over while another thread removes c3, so the list grows,
        // shrinks and changes in place during the reads.
        db.RegisterComponent("tulmar", fmt::format("c{}", i % 5), fmt::format("h{}", i));
        db.AddEvent("agent", EventFailing);
      }
    });
  }
  threads.emplace_back([&] {
    std::vector<Identity> keep;
    // Keeps the even names under token 1, so odd names and the seeded token 2 entries are removed
    // while the writers put them back.
    for (int k = 0; k < kKeys; k += 2) keep.push_back({fmt::format("a{}", k), 1});
    while (!stop.load()) {
      db.KeepOnlyAgents(keep);
      db.KeepOnlyRouters(keep);
      db.DeleteComponent("tulmar", {"c3"});
    }
  });
  std::atomic<int64_t> seen{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        int64_t n = 0;
        for (const AgentHB& hb : db.GetOldAgentHBs(Duration{-1000 * kSec})) n += hb.Name.empty() ? 0 : 1;
        // Iterating the results while writers run would expose a returned container that still
        // shares memory with the store.
        for (const auto& [type, list] : db.GetComponents()) n += static_cast<int64_t>(list.size());
        for (const auto& [key, list] : db.GetAllEvents()) n += static_cast<int64_t>(list.size());
        (void)db.AgentState("a1", 1);
        (void)db.ReadRouterHB("a1", 1);
        seen.fetch_add(n);
      }
    });
  }
  // The first four threads are the writers, which end by themselves. The others loop until stop is
  // set, so joining them before that would hang.
  for (int w = 0; w < 4; ++w) threads[static_cast<size_t>(w)].join();
  stop.store(true);
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();

  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(copy, (AgentHB{"a0", 1, t, R, 0, 1}));
  ASSERT_EQ(components.at("tulmar").size(), 1u);
  // The store itself has moved on, as the writers register c0 with hosts up to h995; the early
  // copy must still say h0.
  EXPECT_EQ(components.at("tulmar")[0].Hostname, "h0");
  EXPECT_EQ(events.at("agent").size(), 1u);
  // One event from before the threads plus 4 writers times 1000 rounds makes 4001, so a lost
  // append would show.
  EXPECT_EQ(db.GetAllEvents().at("agent").size(), 1u + 4u * kRounds);
  // Only the even keys of token 1 may be left after the last keep-only pass.
  db.KeepOnlyAgents({{"a0", 1}});
  // a0 was on the keep list of the running passes as well, so it is sure to be there as the one
  // survivor.
  EXPECT_EQ(db.GetOldAgentHBs(Duration{-1000 * kSec}).size(), 1u);
}

// A timeout stored by one thread is read whole by the others: every value
// read is one of those written, never a mix of two.
TEST(MemDBConcurrency, HeartbeatTimeoutIsReadWhole) {
  // Both the upper and the lower 32 bits differ between the two values, so a mix of halves, such
  // as 0x000000017ffffffe, equals neither.
  const Duration a{int64_t{0x0000000100000002}}, b{int64_t{0x7fffffff7ffffffe}};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 200000; ++i) SetHBTimeout(i % 2 ? a : b);
    stop.store(true);
  });
  std::thread reader([&] {
    while (!stop.load()) {
      const Duration d = HeartbeatTimeout.load();
      // The 10 seconds are allowed because the reader may look before the writer's first store.
      if (d != a && d != b && d != Duration{10 * kSec}) torn.fetch_add(1);
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // The timeout is process-wide and this test has no fixture to restore it.
  SetHBTimeout(Duration{10 * kSec});
}

}  // namespace
}  // namespace tulmar::dbm
