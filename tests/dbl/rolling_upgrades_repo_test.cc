// Rolling upgrades: the replacing insert with its newest-version rule, the
// nested reads, the agent stamps, pause and resume with the time shift, the
// manual advance with its row lock, and the deletes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/keys.h"
#include "dbl/rolling_upgrades.h"
#include "dbl/rows.h"
#include "dbl_test_util.h"
#include "helpers/time.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;
using testing::FileAt;
using testing::FileSetText;
using RUStatus = ds::RollingUpgradeStatus;

// Takes rolling upgrades through insert, agent progress, pause, resume, manual advance and delete,
// and checks the rows by direct SQL as well as through the repository's own reads. Agents built
// here carry a foreign group id, a failed status, an old error and both stamps on purpose: an
// insert must ignore these and store a pending agent of its own group. Upgrade5 supplies the usual
// starting state, and Agents prints it in one comparable line. Resume measures the pause with the
// process clock, so its test installs a fake one, and TearDown removes it again.
ds::RollingUpgradeAgent UpgradeAgent(int64_t agent, int64_t position) {
  const helpers::Time stamp = helpers::Time::FromUnix(1700000000);
  return {.QTXGroupID = 99,
          .AgentID = agent,
          .Position = position,
          .Status = RUStatus::Failed,
          .Error = "old",
          .StartedAt = stamp,
          .CompletedAt = stamp};
}

class RollingUpgradesRepoTest : public testing::SeededReposTest {
 protected:
  // The seed is set up once for the suite. SetUp empties just the three upgrade tables before each
  // test, so the seeded files and their versions are shared and tests should not change them.
  static void SetUpTestSuite() { SetUpSeeded(testing::kFileSetSeed, 4); }
  void SetUp() override {
    SeededReposTest::SetUp();
    SQL("TRUNCATE rolling_upgrades, rolling_upgrade_files, rolling_upgrade_agents");
  }
  // A test clock is a local of its test, so a pointer left installed would dangle in the next one.
  void TearDown() override { helpers::SetClockForTesting(nullptr); }

  // Group 5 with agents 30, 10 and 20 at positions 3, 1 and 2.
  static void Upgrade5() {
    // The agents are listed out of position order, so a test that relies on positions cannot pass
    // by insertion order. A failed ASSERT in this helper leaves the helper and not the calling
    // test.
    ASSERT_FALSE(db().RollingUpgrades.Insert(
        {.QTXGroupID = 5,
         .MainQTX = FileAt(1, 1),
         .Agents = std::vector{UpgradeAgent(30, 3), UpgradeAgent(10, 1), UpgradeAgent(20, 2)},
         .AutoApply = true}));
  }
  // agent:status:error:started:completed ("-" for null), by agent.
  static std::string Agents(int64_t group) {
    // A fresh group 5 reads "10:0::-:-,20:0::-:-,30:0::-:-". Error is not wrapped in COALESCE: a
    // NULL there would make the whole concatenation NULL, and string_agg would drop that agent
    // from the line.
    return SQL(
        fmt::format("SELECT string_agg(agent_id || ':' || status || ':' || error || ':' || "
                    "COALESCE(extract(epoch FROM started_at)::bigint::text, '-') || ':' || "
                    "COALESCE(extract(epoch FROM completed_at)::bigint::text, '-'), ',' ORDER BY agent_id) "
                    "FROM rolling_upgrade_agents WHERE qtx_group_id = {}",
                    group));
  }
};

TEST_F(RollingUpgradesRepoTest, InsertReplacesAndReadsBack) {
  Upgrade5();
  // Gives the first upgrade some progress, which would show below if the second insert merged with
  // it instead of replacing it.
  ASSERT_FALSE(db().RollingUpgrades.UpdateAgentStatus(5, 10, RUStatus::Success));
  // The new one: includes written 3 then 2 (newest), agents in position order
  // 2, 1 though listed the other way.
  ASSERT_FALSE(db().RollingUpgrades.Insert({.QTXGroupID = 5,
                                            .GitSHA = "c0ffee",
                                            .MainQTX = FileAt(1, -1),
                                            .Includes = std::vector{FileAt(3, 1), FileAt(2, -1)},
                                            .Agents = std::vector{UpgradeAgent(40, 2), UpgradeAgent(50, 1)},
                                            .Interval = helpers::Duration{90 * helpers::Duration::kSecond},
                                            .AutoApply = false}));
  // Agents 10, 20 and 30 are gone. The new ones start at status 0 with no error and no stamps,
  // although UpgradeAgent supplied all of these.
  EXPECT_EQ(Agents(5), "40:0::-:-,50:0::-:-");
  // The -1 is resolved when the row is written: file 1 is stored at version 3 and file 2 at
  // version 2. File 3 keeps the requested version 1.
  EXPECT_EQ(SQL("SELECT string_agg(file_id || ':' || file_version || ':' || is_main, ',' ORDER BY file_id) FROM "
                "rolling_upgrade_files WHERE qtx_group_id = 5"),
            "1:3:true,2:2:false,3:1:false");

  auto r = db().RollingUpgrades.GetByQTXGroupID(5);
  ASSERT_TRUE(r.ok()) << r.err().text();
  EXPECT_EQ(fmt::format("{}|{}|{}|{}", r->GitSHA, r->Interval.ns, r->AutoApply, r->PausedAt.has_value()),
            "c0ffee|90000000000|false|false");
  // The stored versions come back, not the -1 that was passed in.
  EXPECT_EQ(FileSetText(r->MainQTX, r->Includes), "1:3|2:2|3:1");
  EXPECT_EQ(r->MainQTX.Source, "MS4z");
  ASSERT_TRUE(r->Agents.has_value());
  ASSERT_EQ(r->Agents->size(), 2u);
  const ds::RollingUpgradeAgent& first = (*r->Agents)[0];
  // Agent 50 was listed second but holds position 1, so it comes first. Its group is 5 and not the
  // 99 it was built with.
  EXPECT_EQ(fmt::format("{}:{}:{}:{}", first.QTXGroupID, first.AgentID, first.Position, static_cast<int>(first.Status)),
            "5:50:1:0");
  EXPECT_FALSE(first.StartedAt.has_value());
  EXPECT_EQ((*r->Agents)[1].AgentID, 40);
  EXPECT_TRUE(r->CreatedAt.has_value());

  // One upgrade per group: the reads list it once.
  ASSERT_FALSE(db().RollingUpgrades.Insert({.QTXGroupID = 6, .MainQTX = FileAt(3, 1)}));
  auto all = db().RollingUpgrades.GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  // Group 5 has three files and two agents. Reading these along with the upgrade must not repeat
  // it in the list.
  ASSERT_EQ((*all)->size(), 2u);
  Query q = NewQuery();
  // The column is qualified because the files and agents tables have a qtx_group_id too, and a
  // bare name would be ambiguous in a statement that joins them.
  q.Where("rolling_upgrades.qtx_group_id = ?", 6);
  auto page = db().RollingUpgrades.GetByQuery(q);
  ASSERT_TRUE(page.ok()) << page.err().text();
  EXPECT_EQ(page->Total, 1);
  ASSERT_EQ(page->Items->size(), 1u);
  const ds::RollingUpgrade& six = (*page->Items)[0];
  EXPECT_EQ(FileSetText(six.MainQTX, six.Includes), "3:1");
  // A missing child list reads as present but empty, so callers can tell it from a list that was
  // not set.
  ASSERT_TRUE(six.Agents.has_value());
  EXPECT_TRUE(six.Agents->empty());
  ASSERT_TRUE(six.Includes.has_value());
  EXPECT_TRUE(six.Includes->empty());
}

// File 9 has no version that -1 could resolve to. The insert has to fail and leave nothing behind,
// whether that file is the main one or an include that follows valid files.
TEST_F(RollingUpgradesRepoTest, NewestVersionOfAFileWithoutVersions) {
  struct Case {
    const char* name;
    ds::FileVersion main;
    std::vector<ds::FileVersion> includes;
  } cases[] = {
      {"main", FileAt(9, -1), {}},
      {"include", FileAt(1, 2), {FileAt(2, 1), FileAt(9, -1)}},
  };
  for (const Case& c : cases) {
    RolledBack([&](DBL& tx) {
      const Error e = tx.RollingUpgrades.Insert(
          {.QTXGroupID = 7, .MainQTX = c.main, .Includes = c.includes, .Agents = std::vector{UpgradeAgent(1, 1)}});
      EXPECT_TRUE(e) << c.name;
      // The refusal has to come from the database and keep its PgError, rather than be a plain
      // error made beforehand.
      EXPECT_NE(e.As<PgError>(), nullptr) << c.name << ": " << e.text();
    });
    // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
    EXPECT_EQ(SQL("SELECT (SELECT count(*) FROM rolling_upgrades) + (SELECT count(*) FROM rolling_upgrade_files) + "
                  "(SELECT count(*) FROM rolling_upgrade_agents)"),
              "0")
        << c.name;
  }
}

TEST_F(RollingUpgradesRepoTest, AgentStamps) {
  // Both stamps of agent 10 start long ago (1700000000); which ones move.
  struct Case {
    RUStatus status;
    // Whether the stamp must move past 1700000000 when the agent enters this status.
    bool started, completed;
  } cases[] = {
      {RUStatus::Running, true, false},  {RUStatus::Success, false, true},  {RUStatus::Failed, false, true},
      {RUStatus::Pending, false, false}, {RUStatus::Aborted, false, false},
  };
  Upgrade5();
  for (const Case& c : cases) {
    // Reset before each case, so that a stamp moved by the previous one cannot pass for a change.
    // Status 9 marks the rows, so an agent that was left alone can be recognised afterwards.
    SQL("UPDATE rolling_upgrade_agents SET started_at = to_timestamp(1700000000), completed_at = "
        "to_timestamp(1700000000), status = 9 WHERE qtx_group_id = 5");
    // Running renews the start, Success and Failed renew the completion, and Pending and Aborted
    // touch neither.
    ASSERT_FALSE(db().RollingUpgrades.UpdateAgentStatus(5, 10, c.status));
    EXPECT_EQ(SQL("SELECT status || ',' || (started_at > to_timestamp(1700000000)) || ',' || (completed_at > "
                  "to_timestamp(1700000000)) FROM rolling_upgrade_agents WHERE qtx_group_id = 5 AND agent_id = 10"),
              fmt::format("{},{},{}", static_cast<int>(c.status), c.started, c.completed));
  }
  // Agent 20 still has status 9 and both old stamps from the last reset. Recording an error also
  // sets status 3 and renews the completion, and leaves the start alone.
  ASSERT_FALSE(db().RollingUpgrades.UpdateAgentError(5, 20, "compile failed"));
  EXPECT_EQ(SQL("SELECT status || ',' || error || ',' || (completed_at > to_timestamp(1700000000)) || ',' || "
                "(started_at = to_timestamp(1700000000)) FROM rolling_upgrade_agents WHERE agent_id = 20"),
            "3,compile failed,true,true");
  // The other agents are untouched.
  EXPECT_EQ(SQL("SELECT status FROM rolling_upgrade_agents WHERE agent_id = 30"), "9");
}

// The cases form a script and must stay in this order: the first needs an upgrade that is not
// paused, and "pause again" and "advance paused" need the pause made by the second.
TEST_F(RollingUpgradesRepoTest, PauseAndResumeRefusals) {
  Upgrade5();
  struct Case {
    const char* name;
    std::function<Error()> call;
    const char* want;
  } cases[] = {
      {"resume unpaused", [] { return db().RollingUpgrades.Resume(5).err(); },
       "rolling upgrade for QTXGroup 5 is not paused"},
      {"pause", [] { return db().RollingUpgrades.Pause(5); }, ""},
      {"pause again", [] { return db().RollingUpgrades.Pause(5); },
       "rolling upgrade for QTXGroup 5 is already paused or does not exist"},
      {"pause missing", [] { return db().RollingUpgrades.Pause(8); },
       "rolling upgrade for QTXGroup 8 is already paused or does not exist"},
      {"resume missing", [] { return db().RollingUpgrades.Resume(8).err(); },
       "no rolling upgrade found for QTXGroup 8"},
      {"advance paused", [] { return db().RollingUpgrades.ForceNext(5).err(); },
       "rolling upgrade for QTXGroup 5 is paused"},
      {"advance missing", [] { return db().RollingUpgrades.ForceNext(8).err(); },
       "no rolling upgrade found for QTXGroup 8"},
  };
  const std::string before = Agents(5);
  // A call that succeeds has an empty error text, hence the "" wanted for the pause.
  for (const Case& c : cases) EXPECT_EQ(c.call().text(), c.want) << c.name;
  // Neither the refusals nor the pause itself may alter the agents.
  EXPECT_EQ(Agents(5), before);
  EXPECT_EQ(SQL("SELECT paused_at IS NOT NULL FROM rolling_upgrades WHERE qtx_group_id = 5"), "t");
}

TEST_F(RollingUpgradesRepoTest, ResumeShiftsTheStampsByThePause) {
  struct Case {
    const char* name;
    // Relative to the stored pause and not to the test's start, so the expected shift is exact. A
    // negative value puts the clock before the pause.
    int64_t clockAfterPause;  // ns from paused_at
    int64_t wantShift;
  } cases[] = {
      {"30 s", 30 * helpers::Duration::kSecond, 30 * helpers::Duration::kSecond},
      {"clock behind", -10 * helpers::Duration::kMinute, 0},
  };
  for (const Case& c : cases) {
    // Replaces the upgrade of the previous case, so its shifted stamps and its state are gone.
    Upgrade5();
    // 10: started only; 20: both; 30: none.
    SQL("UPDATE rolling_upgrade_agents SET started_at = to_timestamp(1700000000) WHERE agent_id = 10;"
        "UPDATE rolling_upgrade_agents SET started_at = to_timestamp(1700000100), completed_at = "
        "to_timestamp(1700000200) WHERE agent_id = 20");
    ASSERT_FALSE(db().RollingUpgrades.Pause(5));
    // PostgreSQL keeps timestamps to the microsecond and the format writes all six digits, so no
    // part of the pause time is lost on the way to the clock.
    auto paused = helpers::Time::ParseRFC3339(
        SQL("SELECT to_char(paused_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') FROM "
            "rolling_upgrades WHERE qtx_group_id = 5"));
    ASSERT_TRUE(paused.has_value());
    helpers::FakeClock clock(paused->Add(c.clockAfterPause));
    helpers::SetClockForTesting(&clock);
    // Starts at -1 because 0 is a valid answer, namely that of the second case.
    int64_t gotNs = -1;
    // Resume runs inside a transaction here, and its error is handed to Run through the Outcome.
    const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome {
      auto got = tx.RollingUpgrades.Resume(5);
      if (got.ok()) gotNs = got->ns;
      return {0, nullptr, got.err()};
    });
    // Removed before the assertions: a failed ASSERT leaves the test and destroys the clock while
    // it would still be installed.
    helpers::SetClockForTesting(nullptr);
    ASSERT_FALSE(o.err) << c.name << ": " << o.err.text();
    EXPECT_EQ(gotNs, c.wantShift) << c.name;
    const int64_t s = c.wantShift / helpers::Duration::kSecond;
    // With 30 seconds, agent 10 moves from 1700000000 to 1700000030, and agent 20 to 1700000130
    // and 1700000230. Stamps that are null stay null. A clock ten minutes behind the pause gives a
    // shift of 0, so stamps do not move back.
    EXPECT_EQ(Agents(5),
              fmt::format("10:0::{}:-,20:0::{}:{},30:0::-:-", 1700000000 + s, 1700000100 + s, 1700000200 + s))
        << c.name;
    EXPECT_EQ(SQL("SELECT paused_at IS NULL FROM rolling_upgrades WHERE qtx_group_id = 5"), "t") << c.name;
  }
}

TEST_F(RollingUpgradesRepoTest, ForceNext) {
  Upgrade5();
  auto first = db().RollingUpgrades.ForceNext(5);
  ASSERT_TRUE(first.ok()) << first.err().text();
  EXPECT_EQ(*first, 10);  // position 1
  EXPECT_EQ(SQL("SELECT string_agg(agent_id || ':' || status || ':' || (started_at IS NOT NULL), ',' ORDER BY "
                "agent_id) FROM rolling_upgrade_agents"),
            "10:1:true,20:0:false,30:0:false");
  // Agent 10 is still running, so agent 20 is not started although it is pending.
  EXPECT_EQ(db().RollingUpgrades.ForceNext(5).err().text(),
            "rolling upgrade for QTXGroup 5 already has an agent running");

  // With no agent running or pending, the refusal names the lack of pending agents instead.
  SQL("UPDATE rolling_upgrade_agents SET status = 2");
  EXPECT_EQ(db().RollingUpgrades.ForceNext(5).err().text(), "no pending agents for QTXGroup 5");
}

TEST_F(RollingUpgradesRepoTest, ConcurrentForceNextWaitsForTheFirst) {
  Upgrade5();
  // Without the wait, both calls could find no agent running and both go ahead. The second has to
  // see agent 10 as the first left it, and so gets the refusal.
  const Error second = TwoWriters([](DBL& tx) { return tx.RollingUpgrades.ForceNext(5).err(); },
                                  [](DBL& tx) { return tx.RollingUpgrades.ForceNext(5).err(); });
  EXPECT_EQ(second.text(), "rolling upgrade for QTXGroup 5 already has an agent running");
  EXPECT_EQ(SQL("SELECT string_agg(agent_id::text, ',') FROM rolling_upgrade_agents WHERE status = 1"), "10");
}

TEST_F(RollingUpgradesRepoTest, Deletes) {
  Upgrade5();
  ASSERT_FALSE(db().RollingUpgrades.Insert(
      {.QTXGroupID = 6, .MainQTX = FileAt(3, 1), .Agents = std::vector{UpgradeAgent(1, 1)}}));
  const int before = counter().statements.load();
  EXPECT_EQ(db().RollingUpgrades.Delete({}), ErrMissingPrimaryKey);
  EXPECT_EQ(db().RollingUpgrades.Delete({}).text(), "missing primary key");
  // An upgrade without a group id is refused before any statement is sent, so the counter stands
  // still.
  EXPECT_EQ(counter().statements.load(), before);

  ASSERT_FALSE(db().RollingUpgrades.Delete({.QTXGroupID = 5}));
  EXPECT_TRUE(db().RollingUpgrades.GetByQTXGroupID(5).err().Is(ErrNoRows));
  // What remains is group 6 with its one file and one agent. The file and the three agents of
  // group 5 went with their upgrade.
  EXPECT_EQ(SQL("SELECT (SELECT count(*) FROM rolling_upgrades) || ',' || (SELECT count(*) FROM "
                "rolling_upgrade_files) || ',' || (SELECT count(*) FROM rolling_upgrade_agents)"),
            "1,1,1");
  // Deleting a group that is already gone is no error.
  EXPECT_FALSE(db().RollingUpgrades.DeleteByQTXGroupID(5));
}

}  // namespace
}  // namespace tulmar::dbl
