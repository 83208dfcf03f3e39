// The per-agent group states: bulk upserts with their chunking, the single
// row writes and the agent state stamps, the existence tests, the ordered
// reads and the zero time on the real server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/keys.h"
#include "dbl/qg_states.h"
#include "dbl/rows.h"
#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;
using testing::At;

// Agent 10 ("edge-10", token 5) with two groups, agent 11 with one; times
// are fixed far in the past.
constexpr std::string_view kQGStatesSeed =
    "INSERT INTO agents (id, name, private_token_id) VALUES (10, 'edge-10', 5), (11, 'edge-11', 5)";
// The leading TRUNCATE makes this text a full reset, so it can be run again between cases. The
// rows differ where the writes care: 1:10 is deployed yet still carries an error, 2:10 has failed
// and holds mark 2, and 1:11 holds mark 1 with no times.
constexpr std::string_view kQGStatesRows =
    "TRUNCATE qg_states; INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, retries, sha, "
    "rolling_upgrade, last_failed, last_retry, deployed_at) VALUES "
    "(1, 10, true, 'kept', 2, 's1', 0, NULL, '2020-01-01Z', '2020-01-01Z'), "
    "(2, 10, false, 'boom', 1, 's2', 2, '2020-01-01Z', '2020-01-01Z', NULL), "
    "(1, 11, false, 'cleared', 0, 's3', 1, NULL, NULL, NULL)";

// A time column: "-" null, "old" the seed's, "t2" 2022-02-02, "now" within
// the last hour.
std::string QGStampSQL(std::string_view col) {
  // The branches are tried in order, null first. A value that fits none of them is printed as its
  // own text, so a wrong time shows up in the failed comparison instead of hiding behind a label.
  return fmt::format(
      "CASE WHEN {0} IS NULL THEN '-' WHEN {0} = '2020-01-01Z' THEN 'old' WHEN {0} = '2022-02-02Z' THEN 't2' "
      "WHEN {0} > now() - interval '1 hour' THEN 'now' ELSE {0}::text END",
      col);
}

// Every row as group:agent:deployed:error:retries:sha:mark:last_failed:
// last_retry:deployed_at, by agent and group.
std::string QGDumpSQL() {
  // fmt fills the three {} with the time expressions and leaves each %s to the server's format(),
  // which prints a boolean as t or f. The first seed row becomes 1:10:t:kept:2:s1:0:-:old:old.
  // string_agg over no rows is null, which coalesce turns into an empty string.
  return fmt::format(
      "SELECT coalesce(string_agg(format('%s:%s:%s:%s:%s:%s:%s:%s:%s:%s', qtx_group_id, agent_id, deployed, error, "
      "retries, sha, rolling_upgrade, {}, {}, {}), ' ' ORDER BY agent_id, qtx_group_id), '') FROM qg_states",
      QGStampSQL("last_failed"), QGStampSQL("last_retry"), QGStampSQL("deployed_at"));
}

// The agents are inserted once for the suite, while the state rows are put back before each test,
// so a test may truncate or rewrite qg_states without regard to the others.
class QGStatesRepoTest : public testing::SeededReposTest {
 protected:
  static void SetUpTestSuite() { SetUpSeeded(kQGStatesSeed, 3); }
  void SetUp() override {
    SeededReposTest::SetUp();
    SQL(std::string(kQGStatesRows));
  }
  static std::string Dump() { return SQL(QGDumpSQL()); }
  // The texts of the statements sent while `work` runs.
  static std::vector<std::string> Sent(const std::function<void()>& work) {
    std::vector<std::string> seen;
    std::mutex mu;
    // Returning nullopt leaves the statement as it was, so the work still reaches the database and
    // its rows can be checked afterwards. The lock keeps the list whole should statements come
    // from more than one thread.
    pool().hook.rewrite = [&](std::string_view sql) -> std::optional<std::string> {
      std::lock_guard lock(mu);
      seen.emplace_back(sql);
      return std::nullopt;
    };
    work();
    // The hook refers to locals of this function, so it must be gone before they are. An ASSERT
    // that fails inside `work` leaves just that lambda, and this line is still reached.
    pool().hook = {};
    return seen;
  }
};

// The fields are named without the key, so the two key columns are added after them: four columns
// and three rows give $1 to $12, numbered on from row to row.
TEST_F(QGStatesRepoTest, UpsertMultipleNamesTheKeysAndNumbersOnPerRow) {
  SQL("TRUNCATE qg_states");
  const std::vector<ds::QGState> rows = {{.QTXGroupID = 1, .AgentID = 20, .Error = "a", .SHA = "x"},
                                         {.QTXGroupID = 2, .AgentID = 20, .SHA = "y"},
                                         {.QTXGroupID = 1, .AgentID = 21, .Error = "c", .SHA = "z"}};
  const auto sent = Sent([&] { ASSERT_FALSE(db().QGStates.UpsertMultiple(rows, {"Error", "SHA"})); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0],
            "INSERT INTO qg_states (error,sha,qtx_group_id,agent_id) VALUES ($1,$2,$3,$4),($5,$6,$7,$8),"
            "($9,$10,$11,$12) ON CONFLICT (qtx_group_id, agent_id) DO UPDATE SET error = EXCLUDED.error,"
            "sha = EXCLUDED.sha,qtx_group_id = EXCLUDED.qtx_group_id,agent_id = EXCLUDED.agent_id");
  // Columns that were not named take their table defaults on insert, here f for deployed and 0 for
  // retries and the mark. The second row gave no error text, so an empty one is stored.
  EXPECT_EQ(Dump(), "1:20:f:a:0:x:0:-:-:- 2:20:f::0:y:0:-:-:- 1:21:f:c:0:z:0:-:-:-");
}

TEST_F(QGStatesRepoTest, UpsertMultipleReplacesOnlyTheNamedColumns) {
  // The engine's fields over the stored pair (1, 10) and a new pair (3, 10).
  const std::vector<ds::QGState> rows = {
      {.QTXGroupID = 1, .AgentID = 10, .Deployed = false, .Error = "", .Retries = 9, .SHA = "n1",
       .RollingUpgrade = ds::QGRollingUpgradeStatus::Pending, .LastFailed = At("2022-02-02T00:00:00Z")},
      {.QTXGroupID = 3, .AgentID = 10, .Deployed = true, .Retries = 4, .SHA = "n3",
       .DeployedAt = At("2022-02-02T00:00:00Z")}};
  // Deployed, Retries, LastFailed and DeployedAt are set in the records but not named here. The
  // stored pair therefore keeps t, 2, null and its old deploy time although the record says false
  // and 9, and the new pair gets the defaults although its record says true and 4.
  ASSERT_FALSE(db().QGStates.UpsertMultiple(rows, {"Error", "QTXGroupID", "AgentID", "SHA", "RollingUpgrade"}));
  EXPECT_EQ(Dump(),
            "1:10:t::2:n1:1:-:old:old 2:10:f:boom:1:s2:2:old:old:- 3:10:f::0:n3:0:-:-:- "
            "1:11:f:cleared:0:s3:1:-:-:-");
}

TEST_F(QGStatesRepoTest, UpsertMultipleRefusals) {
  const std::string before = Dump();
  struct Case {
    const char* name;
    std::vector<ds::QGState> rows;
    std::vector<std::string> fields;
    std::string wantErr;  // "" for success
    // Tells a refusal made before anything is sent from one made by the server. An empty list is
    // neither: it succeeds without a statement.
    bool wantStatement;
  } cases[] = {
      {"empty list", {}, {"Error"}, "", false},
      {"unknown field", {{.QTXGroupID = 5, .AgentID = 5}}, {"Error", "Nope"}, "struct field(s) not found: Nope",
       false},
      {"pair twice",
       {{.QTXGroupID = 7, .AgentID = 7, .SHA = "a"}, {.QTXGroupID = 8, .AgentID = 7}, {.QTXGroupID = 7, .AgentID = 7}},
       {"SHA"},
       "ON CONFLICT DO UPDATE command cannot affect row a second time",
       true},
  };
  for (const Case& c : cases) {
    // Read after the previous Dump and compared before the next one, so the statements of the
    // dumps themselves cannot blur the result.
    const int n0 = counter().statements;
    const Error err = db().QGStates.UpsertMultiple(c.rows, c.fields);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      EXPECT_NE(err.text().find(c.wantErr), std::string::npos) << c.name << ": " << err.text();
    }
    EXPECT_EQ(counter().statements > n0, c.wantStatement) << c.name;
    // For the repeated pair this also shows that the whole statement is undone: the row for group
    // 8, which has no conflict, is not left behind either.
    EXPECT_EQ(Dump(), before) << c.name;
  }
}

// The engine's five fields over `n` new pairs (group i % 100 + 1, agent
// i / 100 + 1); a repeated pair at `dupAt` when it is not negative.
std::vector<ds::QGState> QGEnginePairs(int n, int dupAt) {
  std::vector<ds::QGState> out;
  out.reserve(static_cast<size_t>(n));
  // Row 250 gets group 51, agent 1002 and sha-250. No pair repeats, since each agent takes a run
  // of 100 rows and the groups go from 1 to 100 within it.
  for (int i = 0; i < n; ++i)
    out.push_back({.QTXGroupID = i % 100 + 1, .AgentID = 1000 + i / 100, .SHA = fmt::format("sha-{}", i)});
  // The row at `dupAt` becomes a copy of the one before it, so `dupAt` has to lie between 1 and n
  // - 1. The two equal pairs end up next to each other.
  if (dupAt >= 0) out[static_cast<size_t>(dupAt)] = out[static_cast<size_t>(dupAt) - 1];
  return out;
}

// Both key fields are among the five, so a row costs five parameters and 20,000 rows need 100,000.
const std::vector<std::string> kQGEngineFields = {"Error", "QTXGroupID", "AgentID", "SHA", "RollingUpgrade"};

TEST_F(QGStatesRepoTest, UpsertMultipleAboveOneStatementIsAllOrNothing) {
  SQL("TRUNCATE qg_states");
  // 100,000 parameters: more than one statement can carry.
  const auto sent = Sent([&] { ASSERT_FALSE(db().QGStates.UpsertMultiple(QGEnginePairs(20000, -1), kQGEngineFields)); });
  EXPECT_EQ(SQL("SELECT count(*) FROM qg_states"), "20000");
  // Each row has its own sha, so a full distinct count means that no row was lost or sent twice
  // where the list was split. 20,000 rows at 100 per agent fill agents 1000 to 1199.
  EXPECT_EQ(SQL("SELECT count(DISTINCT sha) FROM qg_states WHERE agent_id BETWEEN 1000 AND 1199"), "20000");
  int inserts = 0;
  for (const std::string& s : sent) {
    // Other statements may be sent around the inserts, and they are passed over. rfind with
    // position 0 is a test for a prefix.
    if (s.rfind("INSERT INTO qg_states", 0) != 0) continue;
    ++inserts;
    // Each numbers its own placeholders from $1, within the protocol's limit.
    const std::string values = s.substr(0, s.find(" ON CONFLICT"));
    EXPECT_NE(values.find("VALUES ($1,$2,$3,$4,$5),($6,"), std::string::npos);
    // The last placeholder before the conflict clause is the highest one. With five per row, 65535
    // leaves room for at most 13,107 rows in a statement.
    EXPECT_LE(std::stol(values.substr(values.rfind('$') + 1)), 65535);
  }
  EXPECT_GT(inserts, 1);

  // The last statement refused by the server (a pair twice within it):
  // the first one's rows go too, on the pool and inside a transaction,
  // where the caller's transaction carries on.
  SQL("TRUNCATE qg_states");
  // Rows 19998 and 19999 are the same pair, so the server can refuse the upsert only once it
  // reaches the end of the list.
  const auto failing = QGEnginePairs(20000, 19999);
  EXPECT_TRUE(db().QGStates.UpsertMultiple(failing, kQGEngineFields));
  EXPECT_EQ(SQL("SELECT count(*) FROM qg_states"), "0");

  const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome {
    // After an error PostgreSQL refuses further statements in a transaction until it is rolled
    // back, at least to a savepoint. The single Upsert that follows can succeed only if the failed
    // call has undone its own part and no more.
    EXPECT_TRUE(tx.QGStates.UpsertMultiple(failing, kQGEngineFields));
    return {0, nullptr, tx.QGStates.Upsert({.QTXGroupID = 9, .AgentID = 9, .SHA = "after"})};
  });
  EXPECT_FALSE(o.err) << o.err.text();
  EXPECT_EQ(SQL("SELECT string_agg(format('%s:%s:%s', qtx_group_id, agent_id, sha), ' ') FROM qg_states"),
            "9:9:after");
}

// Each case compares the whole table, so a write that strays to a neighbouring row fails as well.
// A failed state sets last_failed and clears deployed_at, a deployed one does the reverse, and
// both leave last_retry, retries and sha alone. An unknown name or another token changes nothing
// and is no error. ResetRollingUpgrade(1) touches 1:11 alone; 1:10, whose mark is 0, keeps its
// error text.
TEST_F(QGStatesRepoTest, StateWrites) {
  using Op = std::function<Error(const qgStates&)>;
  const ds::Time t2 = At("2022-02-02T00:00:00Z");
  struct Case {
    const char* name;
    Op op;
    std::string want;
  } cases[] = {
      {"Upsert replaces every non-key column",
       [&](const qgStates& r) {
         // LastRetry and DeployedAt are not set here, and the stored times are overwritten with
         // null: an absent time is written, not skipped.
         return r.Upsert({.QTXGroupID = 1, .AgentID = 10, .Deployed = false, .Error = "e", .Retries = 7,
                          .SHA = "new", .RollingUpgrade = ds::QGRollingUpgradeStatus::Applied, .LastFailed = t2});
       },
       "1:10:f:e:7:new:3:t2:-:- 2:10:f:boom:1:s2:2:old:old:- 1:11:f:cleared:0:s3:1:-:-:-"},
      {"UpdateAgentState not deployed",
       [](const qgStates& r) { return r.UpdateAgentState(false, 10, "down"); },
       "1:10:f:down:2:s1:0:now:old:- 2:10:f:down:1:s2:2:now:old:- 1:11:f:cleared:0:s3:1:-:-:-"},
      {"UpdateAgentState deployed",
       [](const qgStates& r) { return r.UpdateAgentState(true, 10, ""); },
       "1:10:t::2:s1:0:-:old:now 2:10:t::1:s2:2:-:old:now 1:11:f:cleared:0:s3:1:-:-:-"},
      {"UpdateAgentStateByName",
       [](const qgStates& r) { return r.UpdateAgentStateByName(false, 5, "edge-10", "gone"); },
       "1:10:f:gone:2:s1:0:now:old:- 2:10:f:gone:1:s2:2:now:old:- 1:11:f:cleared:0:s3:1:-:-:-"},
      {"UpdateAgentStateByName unknown name",
       [](const qgStates& r) { return r.UpdateAgentStateByName(false, 5, "edge-99", "gone"); },
       "1:10:t:kept:2:s1:0:-:old:old 2:10:f:boom:1:s2:2:old:old:- 1:11:f:cleared:0:s3:1:-:-:-"},
      {"UpdateAgentStateByName other token",
       [](const qgStates& r) { return r.UpdateAgentStateByName(false, 6, "edge-10", "gone"); },
       "1:10:t:kept:2:s1:0:-:old:old 2:10:f:boom:1:s2:2:old:old:- 1:11:f:cleared:0:s3:1:-:-:-"},
      {"UpdateAgentStateForQG",
       [](const qgStates& r) {
         // The retry count of 50 is not taken over; the row keeps its 1. The state, the emptied
         // error and the stamps are what changes.
         return r.UpdateAgentStateForQG({.QTXGroupID = 2, .AgentID = 10, .Deployed = true, .Retries = 50});
       },
       "1:10:t:kept:2:s1:0:-:old:old 2:10:t::1:s2:2:-:old:now 1:11:f:cleared:0:s3:1:-:-:-"},
      {"ResetRollingUpgrade",
       [](const qgStates& r) { return r.ResetRollingUpgrade(1); },
       "1:10:t:kept:2:s1:0:-:old:old 2:10:f:boom:1:s2:2:old:old:- 1:11:f::0:s3:0:-:-:-"},
      {"Update of two fields",
       [&](const qgStates& r) {
         // The values not named are chosen to differ from the stored ones, so one written by
         // mistake would show in the dump.
         return r.Update({.QTXGroupID = 2, .AgentID = 10, .Deployed = true, .Error = "no", .Retries = 9,
                          .SHA = "no", .LastFailed = t2, .LastRetry = t2},
                         {"LastRetry", "Retries"});
       },
       "1:10:t:kept:2:s1:0:-:old:old 2:10:f:boom:9:s2:2:old:t2:- 1:11:f:cleared:0:s3:1:-:-:-"},
      {"Delete",
       [](const qgStates& r) { return r.Delete({.QTXGroupID = 1, .AgentID = 10}); },
       "2:10:f:boom:1:s2:2:old:old:- 1:11:f:cleared:0:s3:1:-:-:-"},
      {"DeleteByAgentID",
       [](const qgStates& r) { return r.DeleteByAgentID(10); },
       "1:11:f:cleared:0:s3:1:-:-:-"},
      {"DeleteByQTXGroupID",
       [](const qgStates& r) { return r.DeleteByQTXGroupID(1); },
       "2:10:f:boom:1:s2:2:old:old:-"},
  };
  for (const Case& c : cases) {
    // The cases change or delete seed rows, so each starts from a fresh copy.
    SQL(std::string(kQGStatesRows));
    const Error err = c.op(db().QGStates);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(Dump(), c.want) << c.name;
  }
}

TEST_F(QGStatesRepoTest, RefusedWritesSendNothing) {
  struct Case {
    const char* name;
    std::function<Error()> op;
    // A prefix, because the refusal of a delete goes on with the record it was given.
    std::string wantPrefix;
  } cases[] = {
      {"Delete without group",
       [] { return db().QGStates.Delete({.AgentID = 10, .SHA = "s1"}); },
       "cannot delete without primary key, "},
      {"Delete without agent",
       [] { return db().QGStates.Delete({.QTXGroupID = 1}); },
       "cannot delete without primary key, "},
      {"Update without fields", [] { return db().QGStates.Update({.QTXGroupID = 1, .AgentID = 10}, {}); },
       "cannot update without fields to update"},
      {"Update of an unknown field",
       [] { return db().QGStates.Update({.QTXGroupID = 1, .AgentID = 10}, {"Retries", "Bogus"}); },
       "struct field(s) not found: Bogus"},
  };
  const std::string before = Dump();
  for (const Case& c : cases) {
    const int n0 = counter().statements;
    const Error err = c.op();
    EXPECT_EQ(err.text().rfind(c.wantPrefix, 0), 0u) << c.name << ": " << err.text();
    // An unknown field is refused even beside a valid one: Retries is not written before Bogus is
    // noticed.
    EXPECT_EQ(counter().statements, n0) << c.name;
  }
  EXPECT_EQ(Dump(), before);
  // The refusal shows the record it was given.
  const Error shown = db().QGStates.Delete({.AgentID = 10, .SHA = "s1"});
  EXPECT_NE(shown.text().find("\"agentId\":10"), std::string::npos) << shown.text();
  // Callers can recognise this refusal by its error value and need not compare texts.
  EXPECT_TRUE(db().QGStates.Update({.QTXGroupID = 1, .AgentID = 10}, {}).Is(ErrNoUpdateFields));
}

// An error counts when the row is not deployed and has an error text. A deploy is pending when the
// row is not deployed, has no error and has no deploy time. The inert row has a deploy time
// without being deployed and counts as neither.
TEST_F(QGStatesRepoTest, ExistenceTests) {
  struct Case {
    const char* name;
    std::string rows;  // VALUES of (deployed, error, deployed_at)
    bool errors, pending;
  } cases[] = {
      {"none", "", false, false},
      {"deployed", "(true, '', now())", false, false},
      {"failed", "(false, 'boom', NULL)", true, false},
      {"sent", "(false, '', NULL)", false, true},
      {"inert", "(false, '', '2020-01-01Z')", false, false},
      {"all four", "(true, '', now()), (false, 'boom', NULL), (false, '', NULL), (false, '', '2020-01-01Z')", true,
       true},
  };
  for (const Case& c : cases) {
    SQL("TRUNCATE qg_states");
    // VALUES needs at least one row, so the empty case skips the insert. row_number gives each row
    // its own group, which keeps the keys apart, and the cast is needed because a column of bare
    // nulls would be read as text.
    if (!c.rows.empty())
      SQL("INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, deployed_at) SELECT row_number() OVER (), "
          "1, d, e, t::timestamptz FROM (VALUES " + c.rows + ") v(d, e, t)");
    auto errors = db().QGStates.HasErrors();
    auto pending = db().QGStates.HasPendingDeploys();
    ASSERT_TRUE(errors.ok() && pending.ok()) << c.name;
    EXPECT_EQ(*errors, c.errors) << c.name;
    EXPECT_EQ(*pending, c.pending) << c.name;
  }
}

TEST_F(QGStatesRepoTest, ReadsAreOrderedByAgent) {
  SQL("TRUNCATE qg_states; INSERT INTO qg_states (qtx_group_id, agent_id, sha) VALUES (4, 30, 'd'), (1, 10, 'a'), "
      "(2, 20, 'b'), (3, 20, 'c')");
  auto all = db().QGStates.GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  std::vector<int64_t> agents;
  // The rows were inserted with agent 30 first, so the sorted result comes from the query. The
  // order of the two groups of agent 20 is not compared.
  for (const ds::QGState& s : **all) agents.push_back(s.AgentID);
  EXPECT_EQ(agents, (std::vector<int64_t>{10, 20, 20, 30}));

  auto of20 = db().QGStates.GetAllByAgentID(20);
  ASSERT_TRUE(of20.ok());
  EXPECT_EQ((*of20)->size(), 2u);
  auto none = db().QGStates.GetAllByAgentID(99);
  ASSERT_TRUE(none.ok());
  // An agent without rows gives a list that is present and empty, not a null one and not an error.
  EXPECT_TRUE(none->has_value() && (*none)->empty());

  // The agent comes first here, the reverse of the group:agent order in the dumps.
  auto one = db().QGStates.GetByAgentQTXGroupID(20, 3);
  ASSERT_TRUE(one.ok()) << one.err().text();
  EXPECT_EQ(one->SHA, "c");
  // Agent 20 and group 4 both exist, but not as a pair, so a read that matched on one half of the
  // key would fail here.
  EXPECT_TRUE(db().QGStates.GetByAgentQTXGroupID(20, 4).err().Is(ErrNoRows));
}

// Restores an environment variable on the way out.
class QGScopedEnv {
 public:
  QGScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may not outlive
    // a change of the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~QGScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Kept as a pointer and not copied, so the name must outlive the object; the callers pass
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(QGStatesRepoTest, ZeroTimeIsAValue) {
  // The two times are set to the zero time and DeployedAt is left unset, so the test can tell a
  // zero time from no time at all.
  const ds::QGState zero{.QTXGroupID = 6, .AgentID = 60, .SHA = "z", .LastFailed = ds::Time(), .LastRetry = ds::Time()};
  const std::string stored =
      "SELECT format('%s|%s|%s', to_char(last_failed AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "
      "to_char(last_retry AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), deployed_at IS NULL) "
      "FROM qg_states WHERE agent_id = 60";
  struct Case {
    const char* name;
    const char* tz;  // PGTZ and PGDATESTYLE of the process; null: as set
    const char* style;
  } cases[] = {{"as set", nullptr, nullptr}, {"Amsterdam, German", "Europe/Amsterdam", "German"}};
  for (const Case& c : cases) {
    // Declared before the handle, so they are destroyed after it, and the environment is put back
    // at the end of each round.
    std::optional<QGScopedEnv> tz, style;
    // libpq reads both variables when a connection opens. The German style writes the day first,
    // and Amsterdam moves the zero time off midnight, so a read that relied on the session's text
    // form would not give back the same value.
    if (c.tz != nullptr) tz.emplace("PGTZ", c.tz), style.emplace("PGDATESTYLE", c.style);
    // A handle whose connections open with this environment.
    DBL local;
    ASSERT_FALSE(local.InitFromDB(std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 1)), "test", false));
    SQL("DELETE FROM qg_states WHERE agent_id = 60");
    ASSERT_FALSE(local.QGStates.Upsert(zero)) << c.name;
    // The check converts to UTC in the query, so its text does not depend on the time zone of the
    // connection it runs on.
    EXPECT_EQ(SQL(stored), "0001-01-01 00:00:00|0001-01-01 00:00:00|t") << c.name;
    auto back = local.QGStates.GetByAgentQTXGroupID(60, 6);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.err().text();
    ASSERT_TRUE(back->LastFailed.has_value() && back->LastRetry.has_value()) << c.name;
    EXPECT_TRUE(back->LastFailed->IsZero()) << c.name << ": " << back->LastFailed->RFC3339();
    EXPECT_TRUE(back->LastRetry->IsZero()) << c.name;
    EXPECT_FALSE(back->DeployedAt.has_value()) << c.name;
    EXPECT_EQ(*back, zero) << c.name;
    local.Close();
  }
}

}  // namespace
}  // namespace tulmar::dbl
