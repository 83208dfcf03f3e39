// The invalidation repositories on the real schema: the one list read with
// its defaults and joined rows, Upsert's insert, update and agent rows, the
// retry selection (also from two connections at once), the deletions and
// the error rows in bulk. Rows on a time window's edge are written and
// judged inside one transaction, whose NOW() does not move.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/invalidation_errors.h"
#include "dbl/invalidations.h"
#include "dbl/keys.h"
#include "dbl_test_util.h"
#include "schema_db.h"
#include "statement_recorder.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Duration;
using helpers::Error;
using InvState = ds::InvalidationState;

// Statements pass through a pool that can fail or rewrite them and can record what is sent in
// batches. The SQL helper goes round that pool, so checks still work while a hook refuses
// everything. Each test starts with empty tables and fresh id sequences.
class InvalidationStoreTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    pool_ = std::make_shared<testing::HookedPool>(
        std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 4, &batches_)));
    // Upsert's behaviour inside a transaction is tested by hooking its statements, so the hooks
    // have to reach those as well.
    pool_->hookTransactions = true;
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false));
    // RESTART IDENTITY makes generated ids start at 1 again; ErrorReadsCountAndGroup relies on
    // that when it expects id 7.
    SQL("TRUNCATE invalidations, ownerships, agent_invalidation, invalidation_errors, agents, qtx_groups "
        "RESTART IDENTITY CASCADE");
  }

  // Runs SQL (several statements allowed) or, with a result, reads one cell.
  std::string SQL(const std::string& sql) {
    // Uses a connection of its own, so it sees committed rows only. Inside InRolledBackTx, use
    // TxSQL to see what the transaction wrote.
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  static std::string TxSQL(DBL& tx, const std::string& sql) { return testing::TxQueryValue(tx, sql); }
  void InRolledBackTx(const std::function<void(DBL& tx)>& work) { testing::RunRolledBack(d_, work); }
  // "id:state" of every invalidation, by id.
  std::string States() {
    // One text for the whole table, for example "1:3,2:5", so a row that is missing, added or in
    // the wrong state shows in a single comparison.
    return SQL("SELECT string_agg(id || ':' || state, ',' ORDER BY id) FROM invalidations");
  }

  // Gives the fields distinct values so that a column written from the wrong field is noticed. The
  // ID stays unset, which makes Upsert insert; tests of updates set it themselves.
  static ds::Invalidation Running() {
    ds::Invalidation inv;
    inv.State = InvState::Running;
    inv.ExecuteTTL = Duration{2 * Duration::kMinute};
    inv.QTXGroupID = 4;
    inv.Method = "PURGE";
    ds::Domain dom;
    dom.ID = 3;
    dom.FQDN = "www.example.com";
    inv.Domains = std::vector<ds::Domain>{dom};
    inv.Paths = std::vector<std::string>{"/a", "/b"};
    inv.Headers = std::map<std::string, std::string>{{"X-Purge", "1"}};
    ds::Tag tag;
    tag.ID = 6;
    tag.Name = "edge";
    // Tags are a list of lists, here one group holding one tag, which is why the insert test reads
    // tags->0->0.
    inv.Tags = std::vector<ds::List<ds::Tag>>{std::vector<ds::Tag>{tag}};
    inv.MonitorAgents = true;
    inv.MonitoringReasons = std::map<int64_t, std::string>{{7, "Unknown"}};
    inv.TulmarErrors = std::vector<std::string>{"first"};
    inv.Name = "nightly";
    return inv;
  }
  // The invalidation id is a parameter because one case passes an id that differs from the
  // record's.
  static ds::AgentInvalidation AgentEntry(int64_t invalidationID, int64_t agentID, int64_t seq) {
    ds::AgentInvalidation a;
    a.InvalidationID = invalidationID;
    a.AgentID = agentID;
    a.SequenceNumber = seq;
    return a;
  }
  // Status 200 is the successful row: no error text and 2 objects. Any other status gives
  // "refused" and 0 objects.
  static ds::InvalidationError ErrorRow(int64_t invalidationID, std::string agent, int64_t status,
                                        std::string path = "/p") {
    ds::InvalidationError e;
    e.InvalidationID = invalidationID;
    e.AgentName = std::move(agent);
    e.Host = "www.example.com";
    e.Path = std::move(path);
    e.StatusCode = status;
    e.Error = status == 200 ? "" : "refused";
    e.ObjectsInvalidated = status == 200 ? 2 : 0;
    return e;
  }

  // Declared before pool_, which keeps its address: members are destroyed in reverse order, so the
  // recorder outlives the pool.
  testsupport::StatementRecorder batches_{"BatchQuery"};
  std::shared_ptr<testing::HookedPool> pool_;
  DBL d_;
};

// --- Upsert ---------------------------------------------------------------

TEST_F(InvalidationStoreTest, UpsertInsertsANewRecordWithItsOwnership) {
  ds::Invalidation inv = Running();
  // The false is the force flag; 3 and 5 are the account and organisation that the ownership row
  // must name below.
  ASSERT_FALSE(d_.Invalidations.Upsert(inv, false, 3, 5));
  ASSERT_GT(inv.ID, 0);
  ASSERT_TRUE(inv.CreatedAt && inv.UpdatedAt);
  // Upsert fills the id and both times into the caller's record, and on an insert the two times
  // are the same.
  EXPECT_EQ(*inv.CreatedAt, *inv.UpdatedAt);

  const std::string id = std::to_string(inv.ID);
  // The TTL is stored in nanoseconds, so two minutes appear as 120000000000. The state Running is
  // stored as 1.
  EXPECT_EQ(SQL("SELECT format('%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s', execute_ttl, qtx_group_id, method, "
                "domains->0->>'fqdn', paths, headers, tags->0->0->>'name', monitor_agents, monitoring_reasons, "
                "tulmar_errors, state, keep) || '|' || name FROM invalidations WHERE id = " + id),
            "120000000000|4|PURGE|www.example.com|{/a,/b}|{\"X-Purge\": \"1\"}|edge|t|{\"7\": \"Unknown\"}|"
            "{first}|1|f|nightly");
  EXPECT_EQ(SQL("SELECT created_at = updated_at AND created_at > now() - interval '10 minutes' FROM invalidations"),
            "t");
  EXPECT_EQ(SQL("SELECT string_agg(format('%s:%s:%s:%s', resource_type, resource_id, account_id, org_id), ',') "
                "FROM ownerships"),
            "invalidation:" + id + ":3:5");

  auto back = d_.Invalidations.GetByID(5, inv.ID);
  // Read as organisation 5, which only works because the ownership was written with the row.
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(back->Domains, inv.Domains);
  EXPECT_EQ(back->Tags, inv.Tags);
  EXPECT_EQ(back->Headers, inv.Headers);
  EXPECT_EQ(back->MonitoringReasons, inv.MonitoringReasons);
  EXPECT_EQ(back->TulmarErrors, inv.TulmarErrors);
  EXPECT_EQ(back->ExecuteTTL.ns, inv.ExecuteTTL.ns);
  EXPECT_EQ(back->CreatedAt, inv.CreatedAt);
}

// Only a record in state 1 may be inserted. A record in a later state must already have a row, so
// its absence means it was deleted meanwhile, and inserting it would bring it back.
TEST_F(InvalidationStoreTest, UpsertOfAGoneRowPastStateOneFails) {
  const Error refused = Error::New("refused");
  const struct {
    InvState state;
    bool failRead;
    std::string text;
  } cases[] = {
      {InvState::Succeeded, false, "Cannot set state 2 for ID 9, invalidation not found, already removed?"},
      {InvState::Retrying, false, "Cannot set state 4 for ID 9, invalidation not found, already removed?"},
      {InvState::WaitingRetry, false, "Cannot set state 5 for ID 9, invalidation not found, already removed?"},
      {InvState::Succeeded, true, "Unexpected state for inserting invalidation: 2 for ID 9, refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the read is refused, and only in the last case. Upsert then cannot tell whether the row
    // is gone and must report the read's error instead of "not found".
    pool_->hook.fail = [&](std::string_view sql) {
      return c.failRead && sql.starts_with("SELECT") ? refused : Error();
    };
    ds::Invalidation inv = Running();
    inv.ID = 9;
    inv.State = c.state;
    const Error err = d_.Invalidations.Upsert(inv, false, 0, 0);
    EXPECT_EQ(err.text(), c.text);
    // Wrapped twice, because callers see this error through layers of their own and must still be
    // able to tell a removed invalidation from a failed read.
    const Error wrapped = helpers::Errorf("run: {}", helpers::Errorf("store: {}", err));
    EXPECT_EQ(wrapped.Is(ErrInvalidationNotFound), !c.failRead);
    EXPECT_EQ(err.Is(refused), c.failRead);
  }
  pool_->hook = {};
  EXPECT_EQ(SQL("SELECT count(*) FROM invalidations"), "0");
}

TEST_F(InvalidationStoreTest, UpsertWithoutForceKeepsFinishedRows) {
  // Rows stored as 3 (failed) or 2 (succeeded) keep their name and state. They differ in the agent
  // rows: a failed one keeps 7 and 8, a succeeded one still takes the record's agent 9. A record
  // that reports success drops the error rows 404 and 0 and keeps 200, even where the invalidation
  // itself stays failed.
  const struct {
    const char* what;
    int stored;
    InvState state;
    std::string row;     // name:state after the call
    std::string agents;  // agent:sequence rows after the call
    std::string errors;  // status codes left
  } cases[] = {
      // A failed invalidation stays failed, agent rows untouched; a record
      // reporting success still drops the failure rows first.
      {"failed, record succeeded", 3, InvState::Succeeded, "old:3", "7:0,8:0", "200"},
      {"failed, record retrying", 3, InvState::Retrying, "old:3", "7:0,8:0", "0,200,404"},
      {"succeeded keeps its row", 2, InvState::WaitingRetry, "old:2", "9:1", "0,200,404"},
      {"waiting is updated", 5, InvState::Retrying, "new:4", "9:1", "0,200,404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Everything is rebuilt for each case, since the previous one changed rows in all three
    // tables.
    SQL("TRUNCATE invalidations, agent_invalidation, invalidation_errors;"
        "INSERT INTO invalidations (id, state, name, created_at, updated_at) VALUES (1, " +
        std::to_string(c.stored) +
        ", 'old', now(), now());"
        "INSERT INTO agent_invalidation (invalidation_id, agent_id, sequence_number) VALUES (1, 7, 0), (1, 8, 0);"
        "INSERT INTO invalidation_errors (invalidation_id, status_code) VALUES (1, 404), (1, 200), (1, 0);");
    ds::Invalidation inv = Running();
    inv.ID = 1;
    inv.State = c.state;
    inv.Name = "new";
    // Agent 9 is not among the stored 7 and 8, so the agent column of the result shows at once
    // whether the rows were replaced.
    inv.MonitoredAgents = std::vector<ds::AgentInvalidation>{AgentEntry(1, 9, 1)};
    ASSERT_FALSE(d_.Invalidations.Upsert(inv, false, 0, 0));
    EXPECT_EQ(SQL("SELECT name || ':' || state FROM invalidations"), c.row);
    EXPECT_EQ(SQL("SELECT string_agg(agent_id || ':' || sequence_number, ',' ORDER BY agent_id) "
                  "FROM agent_invalidation"),
              c.agents);
    EXPECT_EQ(SQL("SELECT string_agg(status_code::text, ',' ORDER BY status_code) FROM invalidation_errors"),
              c.errors);
  }
}

TEST_F(InvalidationStoreTest, UpsertWritesCreatedAtOnlyWhenItsMillisecondDiffers) {
  // The stored time is .1231. The given .1234 falls in the same millisecond, 123, so the stored
  // value stays. The given .1241 falls in 124 and is written.
  const struct {
    const char* given;
    const char* stored;  // created_at afterwards
  } cases[] = {
      {"2026-03-01T10:00:00.123400Z", "2026-03-01 10:00:00.1231+00"},
      {"2026-03-01T10:00:00.124100Z", "2026-03-01 10:00:00.1241+00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    SQL("TRUNCATE invalidations; INSERT INTO invalidations (id, state, created_at, updated_at) VALUES "
        "(1, 1, '2026-03-01 10:00:00.1231+00', now())");
    ds::Invalidation inv = Running();
    inv.ID = 1;
    inv.CreatedAt = testing::At(c.given);
    ASSERT_FALSE(d_.Invalidations.Upsert(inv, true, 0, 0));
    EXPECT_EQ(SQL("SELECT created_at FROM invalidations"), c.stored);
    // The name is written in both cases, which shows that the update ran and only created_at was
    // left out of it.
    EXPECT_EQ(SQL("SELECT name FROM invalidations"), "nightly");
  }
}

TEST_F(InvalidationStoreTest, UpsertMakesTheAgentRowsThoseOfTheRecord) {
  using Entries = std::vector<ds::AgentInvalidation>;
  // Invalidation 1 starts with agents 7 and 8, both at sequence 0. Afterwards its rows are exactly
  // those listed: missing agents are removed, new ones added, and a listed agent's sequence is
  // replaced, as with 8 going from 0 to 5. The rows take the record's ID even if an entry says 99.
  const struct {
    const char* what;
    Entries entries;
    std::string rows;  // invalidation:agent:sequence afterwards
  } cases[] = {
      {"two entries", {AgentEntry(1, 7, 0), AgentEntry(1, 9, 1)}, "1:7:0,1:9:1"},
      {"the record's id, not the entries'", {AgentEntry(99, 7, 0)}, "1:7:0"},
      {"a listed agent takes the listed sequence", {AgentEntry(1, 8, 5)}, "1:8:5"},
      {"an agent listed twice keeps its first entry", {AgentEntry(1, 9, 1), AgentEntry(1, 9, 2)}, "1:9:1"},
      {"an empty list removes all", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SQL("TRUNCATE invalidations, agent_invalidation;"
        "INSERT INTO invalidations (id, state, created_at, updated_at) VALUES (1, 5, now(), now()), "
        "(2, 5, now(), now());"
        "INSERT INTO agent_invalidation (invalidation_id, agent_id, sequence_number) VALUES "
        "(1, 7, 0), (1, 8, 0), (2, 7, 0);");
    ds::Invalidation inv = Running();
    inv.ID = 1;
    inv.State = InvState::WaitingRetry;
    inv.MonitoredAgents = c.entries;
    ASSERT_FALSE(d_.Invalidations.Upsert(inv, false, 0, 0));
    EXPECT_EQ(SQL("SELECT string_agg(format('%s:%s:%s', invalidation_id, agent_id, sequence_number), ',' "
                  "ORDER BY agent_id) FROM agent_invalidation WHERE invalidation_id = 1"),
              c.rows);
    // Invalidation 2 also has agent 7, so its row would vanish if the clean-up matched on the
    // agent alone.
    EXPECT_EQ(SQL("SELECT count(*) FROM agent_invalidation WHERE invalidation_id = 2"), "1");
  }
}

TEST_F(InvalidationStoreTest, UpsertInsideATransactionFailsCleanly) {
  // A failing agent-row delete is only logged and leaves the transaction
  // usable; any other failure takes back the whole call and the record
  // keeps its values.
  SQL("INSERT INTO invalidations (id, state, name, created_at, updated_at) VALUES (1, 5, 'old', now(), now());"
      "INSERT INTO agent_invalidation (invalidation_id, agent_id) VALUES (1, 7);");
  // The failures have to come from PostgreSQL itself. A statement that fails there aborts the
  // whole transaction until a savepoint is rolled back, and the queries on tx after each Upsert
  // would then fail too. The replacements divide by zero and use the original parameters, so the
  // bound values still fit.
  pool_->hook.rewrite = [](std::string_view sql) -> std::optional<std::string> {
    if (sql.starts_with("DELETE FROM agent_invalidation")) return "SELECT 1 / ($1::bigint - $1::bigint)";
    if (sql.starts_with("INSERT INTO ownerships"))
      return "SELECT $1::text, $2::bigint, $3::bigint, $4::bigint, 1 / (length($1) - length($1))";
    return std::nullopt;
  };
  InRolledBackTx([&](DBL& tx) {
    ds::Invalidation kept = Running();
    kept.ID = 1;
    kept.State = InvState::Retrying;
    EXPECT_FALSE(tx.Invalidations.Upsert(kept, false, 0, 0));
    // The row took the new name and state although the agent-row delete failed.
    EXPECT_EQ(TxSQL(tx, "SELECT name || ':' || state FROM invalidations"), "nightly:4");
    // The agent row is still there, since its delete never took effect.
    EXPECT_EQ(TxSQL(tx, "SELECT count(*) FROM agent_invalidation"), "1");

    // This one is an insert. Its invalidation row is written before the ownership fails, so both
    // the row and the values already put in the record have to be taken back.
    ds::Invalidation fresh = Running();
    const Error err = tx.Invalidations.Upsert(fresh, false, 3, 5);
    EXPECT_TRUE(err) << "the ownership insert fails";
    EXPECT_EQ(fresh.ID, 0);
    EXPECT_FALSE(fresh.CreatedAt.has_value());
    // Only row 1 is left, and the query running at all shows that the transaction can still be
    // used.
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(id::text, ',') FROM invalidations"), "1");
  });
}

// --- reads -----------------------------------------------------------------

TEST_F(InvalidationStoreTest, ListReadBringsDefaultsAndJoinedRows) {
  // Invalidation 1 has NULL in its four JSON columns and a group that exists; 2 has empty JSON and
  // names a group without a row; 3 belongs to organisation 6. Error rows 12 and 11 and agents 9, 7
  // and 8 are inserted out of order. The ownership of agent 3 by organisation 5 must not open
  // invalidation 3 to it.
  SQL("INSERT INTO qtx_groups (id, name, root, deployed) VALUES (4, 'web', false, true);"
      "INSERT INTO agents (id, name, private_token_id, state) VALUES (7, 'edge-7', 2, 1), (9, 'edge-9', 0, 3);"
      "INSERT INTO invalidations (id, state, qtx_group_id, tags, domains, headers, monitoring_reasons, "
      "created_at, updated_at) VALUES (1, 1, 4, NULL, NULL, NULL, NULL, now(), now()), "
      "(2, 1, 8, '[]', '[]', '{}', '{}', now(), now()), (3, 2, 0, '[]', '[]', '{}', '{}', now(), now());"
      "INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES ('invalidation', 1, 5), "
      "('invalidation', 2, 5), ('invalidation', 3, 6), ('agent', 3, 5);"
      "INSERT INTO invalidation_errors (id, invalidation_id, agent_name, host, path, status_code, error, "
      "obj_invalidated) VALUES (12, 1, 'edge-9', 'h', '/b', 404, 'no', 3), (11, 1, 'edge-7', 'h', '/a', 200, '', 5);"
      "INSERT INTO agent_invalidation (invalidation_id, agent_id, sequence_number) VALUES (1, 9, 1), (1, 7, 0), "
      "(1, 8, 2);");

  auto one = d_.Invalidations.GetByID(0, 1);
  ASSERT_TRUE(one.ok()) << one.err().text();
  // NULL in the database must come back as an empty list or map, never as null.
  ASSERT_TRUE(one->Tags && one->Domains && one->Headers && one->MonitoringReasons);
  EXPECT_TRUE(one->Tags->empty());
  EXPECT_TRUE(one->Domains->empty());
  EXPECT_TRUE(one->Headers->empty());
  EXPECT_TRUE(one->MonitoringReasons->empty());

  ASSERT_TRUE(one->QTXGroup.has_value());
  EXPECT_EQ(one->QTXGroup->ID, 4);
  EXPECT_EQ(one->QTXGroup->Name, "web");
  EXPECT_FALSE(one->QTXGroup->Root);
  EXPECT_TRUE(one->QTXGroup->Deployed);

  ASSERT_TRUE(one->AgentErrors);
  ASSERT_EQ(one->AgentErrors->size(), 2u);
  // Ordered by id, although 12 was inserted before 11.
  EXPECT_EQ((*one->AgentErrors)[0].ID, 11);
  EXPECT_EQ((*one->AgentErrors)[0].Path, "/a");
  EXPECT_EQ((*one->AgentErrors)[0].StatusCode, 200);
  EXPECT_EQ((*one->AgentErrors)[0].ObjectsInvalidated, 0) << "not read with the invalidation";
  EXPECT_EQ((*one->AgentErrors)[1].ID, 12);
  EXPECT_EQ((*one->AgentErrors)[1].AgentName, "edge-9");
  EXPECT_EQ((*one->AgentErrors)[1].Error, "no");

  ASSERT_TRUE(one->MonitoredAgents);
  ASSERT_EQ(one->MonitoredAgents->size(), 3u);
  const auto& m = *one->MonitoredAgents;
  // Ordered by agent id, not by sequence: agents 7, 8 and 9 have the sequences 0, 2 and 1.
  EXPECT_EQ(m[0].AgentID, 7);
  EXPECT_EQ(m[0].InvalidationID, 1);
  EXPECT_EQ(m[0].Agent.ID, 7);
  EXPECT_EQ(m[0].Agent.Name, "edge-7");
  EXPECT_EQ(m[0].Agent.PrivateTokenID, 2);
  EXPECT_EQ(m[0].Agent.State, ds::NodeState::Running);
  EXPECT_EQ(m[1].AgentID, 8);
  EXPECT_EQ(m[1].SequenceNumber, 2);
  // Agent 8 has no row in agents. Its entry is still returned, with a default agent inside, so the
  // join may not drop it.
  EXPECT_EQ(m[1].Agent, ds::Agent{}) << "agent row gone";
  EXPECT_EQ(m[2].Agent.Name, "edge-9");
  EXPECT_EQ(m[2].Agent.State, ds::NodeState::Down);

  auto two = d_.Invalidations.GetByID(0, 2);
  ASSERT_TRUE(two.ok()) << two.err().text();
  EXPECT_FALSE(two->QTXGroup.has_value()) << "group 8 has no row";
  ASSERT_TRUE(two->AgentErrors && two->MonitoredAgents);
  EXPECT_TRUE(two->AgentErrors->empty());
  EXPECT_TRUE(two->MonitoredAgents->empty());

  // Organisation scope.
  auto page = d_.Invalidations.GetByQuery(5, NewQuery());
  ASSERT_TRUE(page.ok()) << page.err().text();
  EXPECT_EQ(page->Total, 2);
  std::vector<int64_t> ids;
  for (const auto& i : *page->Items) ids.push_back(i.ID);
  // The query asked for no order, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2}));
  // The ownership with resource id 3 that organisation 5 does have is of type 'agent', so the
  // lookup must compare the type too.
  EXPECT_TRUE(d_.Invalidations.GetByID(5, 3).err().Is(ErrNoRows));
  EXPECT_TRUE(d_.Invalidations.GetByID(6, 3).ok());

  // Filters, sort and paging of the caller, the total before paging.
  Query q = NewQuery();
  // The filter leaves 1 and 2, the descending sort puts 2 first and the limit keeps only that one,
  // while the total still counts both.
  q.Where("invalidations.state = ?", 1);
  q.OrderBy("invalidations.id DESC");
  q.Limit(1);
  auto paged = d_.Invalidations.GetByQuery(0, q);
  ASSERT_TRUE(paged.ok()) << paged.err().text();
  EXPECT_EQ(paged->Total, 2);
  ASSERT_EQ(paged->Items->size(), 1u);
  EXPECT_EQ((*paged->Items)[0].ID, 2);

  auto all = d_.Invalidations.GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  EXPECT_EQ(all->size(), 3u);
}

// --- the retry selection ---------------------------------------------------

TEST_F(InvalidationStoreTest, GetForRetryTakesTheNewestWaiting) {
  // 12 waiting, updated 1 to 12 hours ago; id 1 is the newest.
  SQL("INSERT INTO invalidations (id, state, monitor_agents, execute_ttl, created_at, updated_at) "
      "SELECT g, 5, true, 86400000000000, now(), now() - g * interval '1 hour' FROM generate_series(1, 12) g;"
      "INSERT INTO invalidations (id, state, monitor_agents, execute_ttl, created_at, updated_at) VALUES "
      "(20, 5, false, 86400000000000, now(), now());"
      "INSERT INTO agent_invalidation (invalidation_id, agent_id) VALUES (3, 7);");
  // Asks for at most 10, with 600 seconds as the staleness limit. Row 20 is the most recently
  // updated but does not monitor agents, so it is never picked.
  auto got = d_.Invalidations.GetForRetry(10, 600);
  ASSERT_TRUE(got.ok()) << got.err().text();
  std::vector<int64_t> ids;
  for (const auto& i : *got) {
    ids.push_back(i.ID);
    // The returned records carry the state they were switched to, not the 5 they were selected by.
    EXPECT_EQ(i.State, InvState::Retrying);
  }
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  // Position 2 holds id 3, the only one seeded with an agent, so the joined rows are read for
  // handed out invalidations too.
  ASSERT_TRUE((*got)[2].MonitoredAgents && (*got)[2].MonitoredAgents->size() == 1u);
  EXPECT_EQ(States(), "1:4,2:4,3:4,4:4,5:4,6:4,7:4,8:4,9:4,10:4,11:5,12:5,20:5");
  // The seeds were last updated at least an hour ago, so ten recent times can only come from the
  // switch itself.
  EXPECT_EQ(SQL("SELECT count(*) FROM invalidations WHERE state = 4 AND updated_at > now() - interval '30 minutes'"),
            "10");

  // The switch restarted their staleness clock: a second pass leaves them.
  auto again = d_.Invalidations.GetForRetry(10, 600);
  ASSERT_TRUE(again.ok()) << again.err().text();
  // Only 11 and 12 are still waiting. Had the switch kept the old times, the first ten would count
  // as stale after 600 seconds and be handed out again.
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].ID, 11);
  EXPECT_EQ(States(), "1:4,2:4,3:4,4:4,5:4,6:4,7:4,8:4,9:4,10:4,11:4,12:4,20:5");
}

TEST_F(InvalidationStoreTest, GetForRetryFailsExpiredAndRequeuesStale) {
  // Inside one transaction NOW() stands still, so the edges are exact.
  // Limit 0: only the first two steps show.
  InRolledBackTx([&](DBL& tx) {
    // Row 3 is expired and fails although it does not monitor agents; row 4 is just as old but has
    // already succeeded. Rows 5 and 6 lie on either side of the staleness edge, and row 7 is stale
    // without monitoring agents.
    TxSQL(tx,
          "INSERT INTO invalidations (id, state, monitor_agents, execute_ttl, tulmar_errors, created_at, updated_at) "
          "VALUES "
          // 3600.9 s counts as 3600: past after 3600.5 s, not after 3599.5 s.
          "(1, 5, true, 3600900000000, '{earlier}', now() - interval '3600.5 seconds', now()), "
          "(2, 5, true, 3600900000000, NULL, now() - interval '3599.5 seconds', now()), "
          "(3, 1, false, 60000000000, NULL, now() - interval '1 hour', now()), "
          "(4, 2, false, 60000000000, NULL, now() - interval '1 hour', now()), "
          // staleness 600 s: 601 s goes back to waiting, exactly 600 s not.
          "(5, 4, true, 86400000000000, NULL, now(), now() - interval '601 seconds'), "
          "(6, 4, true, 86400000000000, NULL, now(), now() - interval '600 seconds'), "
          "(7, 4, false, 86400000000000, NULL, now(), now() - interval '1 hour')");
    auto got = tx.Invalidations.GetForRetry(0, 600);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_TRUE(got->empty());
    // Rows 1 and 3 went to failed and 5 went from 4 back to 5. Row 7 stays at 4, because requeuing
    // applies only to invalidations that monitor agents.
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(id || ':' || state, ',' ORDER BY id) FROM invalidations"),
              "1:3,2:5,3:3,4:2,5:5,6:4,7:4");
    // The message is added behind what is already there, and a NULL list becomes a list with one
    // entry.
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(id || '=' || array_to_string(tulmar_errors, '/'), ',' ORDER BY id) "
                        "FROM invalidations WHERE tulmar_errors IS NOT NULL"),
              "1=earlier/Execute TTL reached,3=Execute TTL reached");

    // The expired one is not handed out.
    auto next = tx.Invalidations.GetForRetry(10, 600);
    ASSERT_TRUE(next.ok()) << next.err().text();
    std::vector<int64_t> ids;
    for (const auto& i : *next) ids.push_back(i.ID);
    std::sort(ids.begin(), ids.end());
    // The time has not moved, so 6 is still exactly on the edge and stays out; 2 and the requeued
    // 5 are the only ones waiting.
    EXPECT_EQ(ids, (std::vector<int64_t>{2, 5}));
  });
}

TEST_F(InvalidationStoreTest, GetForRetryFromTwoConnectionsHandsOutDisjointLists) {
  // Whether the two calls really overlap depends on timing, so a few rounds raise the chance.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    SQL("TRUNCATE invalidations;"
        "INSERT INTO invalidations (id, state, monitor_agents, execute_ttl, created_at, updated_at) "
        "SELECT g, 5, true, 86400000000000, now(), now() - g * interval '1 minute' FROM generate_series(1, 12) g");
    std::vector<int64_t> got[2];
    Error errs[2];
    // Holds both threads until each is ready, so the two selections start together.
    std::latch start(2);
    auto scan = [&](int k) {
      start.arrive_and_wait();
      auto r = d_.Invalidations.GetForRetry(10, 600);
      // Each thread writes only its own slot, so no lock is needed. The errors are judged after
      // the join, because an ASSERT inside a thread would not stop the test.
      errs[k] = r.err();
      if (r.ok())
        for (const auto& i : *r) got[k].push_back(i.ID);
    };
    std::thread a(scan, 0), b(scan, 1);
    a.join();
    b.join();
    ASSERT_FALSE(errs[0]) << errs[0].text();
    ASSERT_FALSE(errs[1]) << errs[1].text();
    std::set<int64_t> both(got[0].begin(), got[0].end());
    both.insert(got[1].begin(), got[1].end());
    // The set drops duplicates, so the sizes agree only if no id is in both lists.
    EXPECT_EQ(both.size(), got[0].size() + got[1].size()) << "an invalidation handed out twice";
    // One call may take 10 of the 12 and the other what is left. Fewer than 12 in total is
    // allowed, since a call may pass over rows the other one is holding.
    EXPECT_GE(both.size(), 10u);
    EXPECT_EQ(SQL("SELECT count(*) FROM invalidations WHERE state = 4"), std::to_string(both.size()));
  }
}

TEST_F(InvalidationStoreTest, GetForRetryStopsAtAFailingStep) {
  // Row 1 is an hour old with a TTL of one minute, so the first step fails it. Row 2 is waiting
  // and would be handed out by the third step.
  SQL("INSERT INTO invalidations (id, state, monitor_agents, execute_ttl, created_at, updated_at) VALUES "
      "(1, 5, true, 60000000000, now() - interval '1 hour', now()), "
      "(2, 5, true, 86400000000000, now(), now())");
  const Error refused = Error::New("refused");
  // This prefix picks out the update that puts stale invalidations back to waiting, the second
  // step.
  pool_->hook.fail = [&](std::string_view sql) {
    return sql.starts_with("UPDATE invalidations SET state = 5") ? refused : Error();
  };
  auto got = d_.Invalidations.GetForRetry(10, 600);
  EXPECT_TRUE(got.err().Is(refused));
  EXPECT_EQ(got.err().text(), "refused");
  EXPECT_EQ(States(), "1:3,2:5") << "the first step stays done, the third never ran";
}

// --- deletions -------------------------------------------------------------

TEST_F(InvalidationStoreTest, DeleteOldFinishedHonoursTheAgeToTheSecond) {
  InRolledBackTx([&](DBL& tx) {
    // Ninety minutes are 5400 seconds, so row 1 lies exactly on the limit and goes, while row 3 is
    // one second younger and stays. Row 2 goes as well; 4 is marked keep, and 5, 6 and 7 are not
    // finished, however old they are.
    TxSQL(tx,
          "INSERT INTO invalidations (id, state, keep, updated_at) VALUES "
          "(1, 2, false, now() - interval '5400 seconds'), (2, 3, false, now() - interval '3 hours'), "
          "(3, 2, false, now() - interval '5399 seconds'), (4, 3, true, now() - interval '3 hours'), "
          "(5, 1, false, now() - interval '3 hours'), (6, 4, false, now() - interval '3 hours'), "
          "(7, 5, false, now() - interval '3 hours');"
          "INSERT INTO ownerships (resource_type, resource_id) SELECT 'invalidation', g FROM generate_series(1, 7) g;"
          "INSERT INTO ownerships (resource_type, resource_id) VALUES ('agent', 1);"
          "INSERT INTO agent_invalidation (invalidation_id, agent_id) SELECT g, 9 FROM generate_series(1, 7) g;"
          "INSERT INTO invalidation_errors (invalidation_id) SELECT g FROM generate_series(1, 7) g;");
    ASSERT_FALSE(tx.Invalidations.DeleteOldFinished(Duration{90 * Duration::kMinute}));
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(id::text, ',' ORDER BY id) FROM invalidations"), "3,4,5,6,7");
    // The ownership of agent 1 shares its number with the deleted invalidation 1 and must survive,
    // so the delete has to match the resource type.
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(resource_type || resource_id, ',' ORDER BY resource_type, resource_id) "
                        "FROM ownerships"),
              "agent1,invalidation3,invalidation4,invalidation5,invalidation6,invalidation7");
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(invalidation_id::text, ',' ORDER BY invalidation_id) "
                        "FROM agent_invalidation"),
              "3,4,5,6,7");
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(invalidation_id::text, ',' ORDER BY invalidation_id) "
                        "FROM invalidation_errors"),
              "3,4,5,6,7");
  });
}

TEST_F(InvalidationStoreTest, DeleteAllFinishedStaysInTheOrganisation) {
  // All rows were updated just now, since this deletion looks at no age. Organisation 5 owns 1 to
  // 6, of which 1 and 2 are finished and not marked keep. Row 7 is finished as well but belongs to
  // organisation 6.
  SQL("INSERT INTO invalidations (id, state, keep, updated_at) VALUES (1, 2, false, now()), (2, 3, false, now()), "
      "(3, 3, true, now()), (4, 1, false, now()), (5, 4, false, now()), (6, 5, false, now()), "
      "(7, 2, false, now());"
      "INSERT INTO ownerships (resource_type, resource_id, org_id) SELECT 'invalidation', g, 5 "
      "FROM generate_series(1, 6) g;"
      "INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES ('invalidation', 7, 6);");
  ASSERT_FALSE(d_.Invalidations.DeleteAllFinished(5));
  EXPECT_EQ(SQL("SELECT string_agg(id::text, ',' ORDER BY id) FROM invalidations"), "3,4,5,6,7");
  EXPECT_EQ(SQL("SELECT string_agg(resource_id::text, ',' ORDER BY resource_id) FROM ownerships"), "3,4,5,6,7");
}

TEST_F(InvalidationStoreTest, DeleteRemovesTheRowAndWhatHangsOffIt) {
  SQL("INSERT INTO invalidations (id, state) VALUES (1, 1), (2, 1);"
      "INSERT INTO ownerships (resource_type, resource_id) VALUES ('invalidation', 1), ('invalidation', 2), "
      "('agent', 1);"
      "INSERT INTO agent_invalidation (invalidation_id, agent_id) VALUES (1, 7), (2, 7);"
      "INSERT INTO invalidation_errors (invalidation_id) VALUES (1), (2);");
  ds::Invalidation none;
  Batch b;
  // Both forms refuse a record without an ID, and the batch form queues nothing, so a batch shared
  // with other work stays as it was.
  EXPECT_TRUE(d_.Invalidations.Delete(none).Is(ErrMissingPrimaryKey));
  EXPECT_EQ(d_.Invalidations.DeleteBatch(&b, none).text(), "missing primary key");
  EXPECT_EQ(b.Len(), 0u);

  ds::Invalidation one;
  one.ID = 1;
  ASSERT_FALSE(d_.Invalidations.DeleteBatch(&b, one));
  // The row itself and its ownership, agent and error rows: four tables, four statements.
  EXPECT_EQ(b.Len(), 4u);
  EXPECT_EQ(States(), "1:1,2:1") << "only queued";
  // The queued batch was never sent; Delete builds and sends its own, so only now does the row go.
  ASSERT_FALSE(d_.Invalidations.Delete(one));
  EXPECT_EQ(States(), "2:1");
  EXPECT_EQ(SQL("SELECT string_agg(resource_type || resource_id, ',' ORDER BY resource_type) FROM ownerships"),
            "agent1,invalidation2");
  EXPECT_EQ(SQL("SELECT string_agg(invalidation_id::text, ',') FROM agent_invalidation"), "2");
  EXPECT_EQ(SQL("SELECT string_agg(invalidation_id::text, ',') FROM invalidation_errors"), "2");

  // Clears the error rows of invalidation 2 while the invalidation itself stays.
  ASSERT_FALSE(d_.Invalidations.ResetErrors(2));
  EXPECT_EQ(SQL("SELECT count(*) FROM invalidation_errors"), "0");

  // A batch error comes back as it is.
  const Error refused = Error::New("refused");
  // Refuses every statement that goes through the pool, so both deletions below have to return
  // this very error.
  pool_->hook.fail = [&](std::string_view) { return refused; };
  ds::Invalidation two;
  two.ID = 2;
  EXPECT_TRUE(d_.Invalidations.Delete(two).Is(refused));
  EXPECT_TRUE(d_.Invalidations.DeleteAllFinished(0).Is(refused));
}

// --- error rows ------------------------------------------------------------

TEST_F(InvalidationStoreTest, InsertBulkReplacesTheFirstAgentsRowsInChunks) {
  SQL("INSERT INTO invalidation_errors (invalidation_id, agent_name, status_code) VALUES "
      "(1, 'edge-7', 404), (1, 'edge-9', 404), (2, 'edge-7', 404)");
  std::vector<ds::InvalidationError> errs;
  // 1001 rows are one more than two full chunks of 500, which forces a last chunk with a single
  // row.
  for (int i = 0; i < 1001; ++i) errs.push_back(ErrorRow(1, "edge-7", 200, "/p" + std::to_string(i)));
  // Recording is switched on only around the call, so nothing else ends up in the list.
  batches_.recording = true;
  ASSERT_FALSE(d_.InvalidationErrors.InsertBulk(errs));
  batches_.recording = false;

  // Reduces each statement to a short text. An inserted row binds 7 values, so a statement with
  // 3500 values counts as 500 rows.
  std::vector<std::string> shape;
  for (const auto& s : batches_.statements) {
    if (s.sql.starts_with("DELETE"))
      shape.push_back("delete " + s.values.at(0) + " " + s.values.at(1));
    else
      shape.push_back("insert " + std::to_string(s.values.size() / 7));
  }
  // The delete has to come first: sent after the inserts, it would remove the new rows of the same
  // agent as well.
  EXPECT_EQ(shape, (std::vector<std::string>{"delete 1 edge-7", "insert 500", "insert 500", "insert 1"}));
  // The seeded edge-9 row has no created_at, so the 1001 times found all belong to the new rows.
  EXPECT_EQ(SQL("SELECT format('%s/%s/%s', count(*) FILTER (WHERE agent_name = 'edge-7'), "
                "count(*) FILTER (WHERE agent_name = 'edge-9'), count(*) FILTER (WHERE created_at IS NOT NULL)) "
                "FROM invalidation_errors WHERE invalidation_id = 1"),
            "1001/1/1001");
  EXPECT_EQ(SQL("SELECT count(*) FROM invalidation_errors WHERE invalidation_id = 2"), "1");

  // Two agents of one invalidation: only the first one's stored rows go.
  SQL("TRUNCATE invalidation_errors; INSERT INTO invalidation_errors (invalidation_id, agent_name, status_code) "
      "VALUES (1, 'edge-7', 404), (1, 'edge-9', 404)");
  // The delete goes by the first entry alone. Agent edge-9 therefore keeps its 404 and gains a 0,
  // so a caller that wants rows replaced has to pass one agent per call.
  ASSERT_FALSE(d_.InvalidationErrors.InsertBulk({ErrorRow(1, "edge-7", 0), ErrorRow(1, "edge-9", 0)}));
  EXPECT_EQ(SQL("SELECT string_agg(agent_name || ':' || status_code, ',' ORDER BY agent_name, status_code) "
                "FROM invalidation_errors"),
            "edge-7:0,edge-9:0,edge-9:404");

  // Texts as the agent sent them.
  SQL("TRUNCATE invalidation_errors");
  // Quotes, backslashes, line breaks, commas and brackets would break a statement or an array
  // literal if the text were pasted in, so they must come back unchanged.
  ds::InvalidationError odd = ErrorRow(3, "edge-'7'", 500, "/a'b\"c\\d\ne,f(g)");
  odd.Error = "it's \"broken\"\\\r\n";
  ASSERT_FALSE(d_.InvalidationErrors.InsertBulk({odd}));
  auto back = d_.InvalidationErrors.GetQuery(3, NewQuery());
  ASSERT_TRUE(back.ok()) << back.err().text();
  ASSERT_EQ(back->Items->size(), 1u);
  EXPECT_EQ((*back->Items)[0].Path, odd.Path);
  EXPECT_EQ((*back->Items)[0].Error, odd.Error);
  EXPECT_EQ((*back->Items)[0].AgentName, odd.AgentName);
  EXPECT_EQ((*back->Items)[0].ObjectsInvalidated, 0);

  // Nothing to store: nothing sent.
  batches_.statements.clear();
  batches_.recording = true;
  // An empty list has no first entry to take an invalidation and agent from, so the call has to
  // succeed without sending even the delete.
  ASSERT_FALSE(d_.InvalidationErrors.InsertBulk({}));
  batches_.recording = false;
  EXPECT_TRUE(batches_.statements.empty());

  const Error refused = Error::New("refused");
  pool_->hook.fail = [&](std::string_view) { return refused; };
  EXPECT_TRUE(d_.InvalidationErrors.InsertBulk({odd}).Is(refused));
}

TEST_F(InvalidationStoreTest, ErrorReadsCountAndGroup) {
  // The first seven rows belong to invalidation 1 and form four groups by agent, host and status.
  // The row of invalidation 2 carries 50 objects, so it would spoil a sum at once if it leaked in.
  SQL("INSERT INTO invalidation_errors (invalidation_id, agent_name, host, status_code, obj_invalidated) VALUES "
      "(1, 'edge-7', 'a', 200, 3), (1, 'edge-7', 'a', 200, 4), (1, 'edge-7', 'a', 404, 0), "
      "(1, 'edge-9', 'a', 200, 1), (1, 'edge-9', 'b', 200, 2), (1, 'edge-9', 'b', 200, 2), (1, 'edge-9', 'b', 200, 2), "
      "(2, 'edge-7', 'a', 200, 50)");

  auto all = d_.InvalidationErrors.GetByQuery(NewQuery());
  ASSERT_TRUE(all.ok()) << all.err().text();
  EXPECT_EQ(all->Total, 8);
  Query page = NewQuery();
  page.OrderBy("invalidation_errors.id DESC");
  page.Limit(2);
  auto one = d_.InvalidationErrors.GetQuery(1, page);
  ASSERT_TRUE(one.ok()) << one.err().text();
  // The total counts all seven rows of invalidation 1, although the page holds two.
  EXPECT_EQ(one->Total, 7);
  ASSERT_EQ(one->Items->size(), 2u);
  // Ids follow the order of the seed, so 8 belongs to invalidation 2 and 7 is the highest here.
  EXPECT_EQ((*one->Items)[0].ID, 7);

  const auto group = [](std::string agent, std::string host, int64_t status, int64_t count, int64_t objects) {
    ds::GroupedInvalidationError g;
    g.AgentName = std::move(agent);
    g.Host = std::move(host);
    g.StatusCode = status;
    g.ErrorCount = count;
    g.ObjectsInvalidated = objects;
    return g;
  };
  // The edge-7 rows with status 200 add up to 3 + 4 = 7 objects in 2 rows. Sorted by count the
  // groups have 3, 2, 1 and 1 rows, so skipping one and taking one gives the group of 2, which the
  // tie at the end cannot affect.
  const struct {
    const char* what;
    std::string order;
    int64_t limit, offset;
    std::vector<ds::GroupedInvalidationError> want;
  } cases[] = {
      {"all groups",
       "invalidation_errors.agent_name, invalidation_errors.host, invalidation_errors.status_code",
       -1,
       -1,
       {group("edge-7", "a", 200, 2, 7), group("edge-7", "a", 404, 1, 0), group("edge-9", "a", 200, 1, 1),
        group("edge-9", "b", 200, 3, 6)}},
      {"paged by count", "error_count DESC", 1, 1, {group("edge-7", "a", 200, 2, 7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Query q = NewQuery();
    q.OrderBy(c.order);
    // A limit or offset of -1 means none, so the first case gets every group.
    q.Limit(c.limit);
    q.Offset(c.offset);
    auto got = d_.InvalidationErrors.GetQueryGrouped(1, q);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(got->Total, 4) << "groups, before paging";
    EXPECT_EQ(*got->Items, c.want);
  }
}

}  // namespace
}  // namespace tulmar::dbl
