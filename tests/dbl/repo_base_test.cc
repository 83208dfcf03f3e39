// The repository base on the migrated schema: ownership rows, certificate
// links, statistics clean-up (its lock and its all-or-nothing deletes) and
// column lists with replacements.

#include "dbl/base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "dbl/dbl.h"
#include "dbl/filters.h"
#include "dbl_test_util.h"
#include "schema_db.h"

namespace tulmar::dbl {
namespace {

using namespace std::chrono_literals;
using helpers::Error;

using testing::StatementCounter;

// AddSeries fills these tables and Left checks them. Reset spells the same names out in its
// TRUNCATE, so a new value table has to be added in both places.
constexpr std::array<std::string_view, 5> kValueTables = {
    "quellor_stat_values_1m", "quellor_stat_values_10m", "quellor_stat_values_1h", "quellor_stat_values_1d",
    "quellor_stat_values_1mo"};

class RepoBaseTest : public testsupport::SchemaDatabaseTest {
 protected:
  // This hides the static method of the base class, so the base set-up has to be called by hand.
  static void SetUpTestSuite() {
    SchemaDatabaseTest::SetUpTestSuite();
    loadFilters();
  }
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // More than one connection is needed: the lock test keeps one for itself while
    // deleteStatistics works on another. With a single one the call would wait for a connection
    // and never queue for the lock.
    pool_ = std::shared_ptr<Pool>(testing::NewPool(Conninfo(), 4, &counter_));
    // An error tests true when it is set, so ASSERT_FALSE on a call means that it succeeded, here
    // and in the tests below.
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false));
    Reset();
  }
  // Also called between the cases of a test, because AddSeries inserts fixed ids and would
  // otherwise meet the rows of the case before. CASCADE empties the tables that refer to these as
  // well.
  void Reset() {
    Exec("TRUNCATE ownerships, certificates_resources, accounts, quellor_stat, quellor_stat_values_1m, "
         "quellor_stat_values_10m, quellor_stat_values_1h, quellor_stat_values_1d, quellor_stat_values_1mo CASCADE");
  }
  void Exec(std::string_view sql, const Args& args = {}) {
    auto r = pool_->Exec(Context(), sql, args);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.err().text();
  }
  // Reads through a connection of its own, outside the pool. It therefore sees committed data
  // only, even while a test has a transaction open, and its statements are not counted by
  // counter_. A NULL, such as string_agg over no rows, comes back as an empty string.
  std::string Value(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
    return v.value();
  }

  // Series: 1 agent 1's own, 2 agent 1's in group 10, 3 router 2's own,
  // 4 router 2's in group 10, 5 group 10's, 6 domain 3's, 7 agent 4's;
  // each with one value in every value table.
  void AddSeries() {
    Exec("INSERT INTO quellor_stat (id, name, agent_id, router_id, domain_id, qtx_group_id) VALUES "
         "(1, 's1', 1, 0, 0, 0), (2, 's2', 1, 0, 0, 10), (3, 's3', 0, 2, 0, 0), (4, 's4', 0, 2, 0, 10), "
         "(5, 's5', 0, 0, 0, 10), (6, 's6', 0, 0, 3, 0), (7, 's7', 4, 0, 0, 0)");
    // The range 1 to 7 matches the ids inserted above; a further series needs a higher upper
    // bound, or Left will report a difference.
    for (std::string_view t : kValueTables)
      Exec(fmt::format("INSERT INTO {} (\"timestamp\", quellor_stat_id, sum, count) "
                       "SELECT now(), g, 1, 1 FROM generate_series(1, 7) g",
                       t));
  }
  // The series left, and the same list from every value table.
  std::string Left() {
    // The fixed order makes the lists comparable as plain text. A value row without its series, or
    // a series without its value row, shows up as a mismatch naming the table.
    const std::string series = Value("SELECT string_agg(id::text, ',' ORDER BY id) FROM quellor_stat");
    for (std::string_view t : kValueTables)
      EXPECT_EQ(Value(fmt::format("SELECT string_agg(quellor_stat_id::text, ',' ORDER BY quellor_stat_id) FROM {}", t)),
                series)
          << t;
    return series;
  }

  // The pool holds the address of the counter, so the counter is declared first and destroyed
  // last.
  StatementCounter counter_;
  std::shared_ptr<Pool> pool_;
  DBL d_;
};

TEST_F(RepoBaseTest, CreateOwnershipWritesItsRow) {
  ASSERT_FALSE(d_.Tx.createOwnership("agent", 7, 3, 5));
  // concat_ws leaves NULLs out, so a column that was not written shortens the string. The two
  // timestamps are only tested for presence, as their values vary.
  EXPECT_EQ(Value("SELECT concat_ws('|', resource_type, resource_id, account_id, org_id, created_at IS NOT NULL, "
                  "updated_at IS NOT NULL) FROM ownerships"),
            "agent|7|3|5|t|t");
}

TEST_F(RepoBaseTest, SyncCertificateLinksReplacesAndUnlinks) {
  // A bystander with the same resource id, checked at the end to show that the agent's changes
  // left it alone.
  ASSERT_FALSE(d_.Tx.syncCertificate("router", 7, 4));
  struct Step {
    int64_t certificate;
    std::string links;  // certificate ids of agent 7
  };
  // The steps build on each other: 4 is linked, 9 replaces it, 0 unlinks, a second 0 finds nothing
  // to remove and still succeeds, -1 also leaves no link, and 2 links again. Had 9 been added and
  // not replaced 4, both ids would appear in the list.
  for (const Step& s : std::vector<Step>{{4, "4"}, {9, "9"}, {0, ""}, {0, ""}, {-1, ""}, {2, "2"}}) {
    ASSERT_FALSE(d_.Tx.syncCertificate("agent", 7, s.certificate)) << s.certificate;
    EXPECT_EQ(Value("SELECT string_agg(certificate_id::text, ',') FROM certificates_resources "
                    "WHERE resource_id = 7 AND resource_type = 'agent'"),
              s.links)
        << s.certificate;
  }
  // Another resource type of the same id is another row.
  EXPECT_EQ(Value("SELECT certificate_id FROM certificates_resources WHERE resource_type = 'router'"), "4");
}

TEST_F(RepoBaseTest, DeleteStatisticsByResourceType) {
  struct Case {
    std::string type;
    int64_t id;
    std::string left;
  };
  // An agent or router loses only the series outside any group: agent 1 loses 1 but keeps 2, which
  // belongs to group 10. The group takes 2, 4 and 5, whoever reported them. An id without series,
  // such as agent 99, is no error.
  for (const Case& c : std::vector<Case>{
           {"agent", 1, "2,3,4,5,6,7"},
           {"router", 2, "1,2,4,5,6,7"},
           {"qtxgroup", 10, "1,3,6,7"},
           {"domain", 3, "1,2,3,4,5,7"},
           {"agent", 99, "1,2,3,4,5,6,7"},
       }) {
    Reset();
    AddSeries();
    ASSERT_FALSE(d_.Tx.deleteStatistics(c.type, c.id)) << c.type;
    EXPECT_EQ(Left(), c.left) << c.type << " " << c.id;
  }
}

TEST_F(RepoBaseTest, DeleteStatisticsOfAnUnknownTypeRunsNothing) {
  AddSeries();
  // "Agent" is refused because the type is matched with its case.
  for (const std::string type : {"tag", "", "Agent"}) {
    const int before = counter_.statements.load();
    EXPECT_EQ(d_.Tx.deleteStatistics(type, 1).text(), "unknown resource type to cleanup statistics") << type;
    // An unchanged count shows that the type is checked before any statement is sent.
    EXPECT_EQ(counter_.statements.load(), before) << type;
  }
  EXPECT_EQ(Left(), "1,2,3,4,5,6,7");
}

TEST_F(RepoBaseTest, DeleteStatisticsWaitsForTheStatisticsLock) {
  AddSeries();
  auto held = pool_->Acquire(Context());
  ASSERT_TRUE(held.ok());
  std::unique_ptr<Connection> holder = std::move(*held);
  // The advisory lock lasts until its transaction ends. Without BEGIN the SELECT would be a
  // transaction of its own and give the lock back at once.
  ASSERT_TRUE(holder->Exec(Context(), "BEGIN").ok());
  ASSERT_TRUE(holder->Exec(Context(), "SELECT pg_advisory_xact_lock($1)", {LockStatsModify}).ok());

  // Runs on its own thread, since the call blocks until this test commits.
  auto done = std::async(std::launch::async, [&] { return d_.Tx.deleteStatistics("agent", 1); });
  // Wait until the call is queued behind the lock.
  bool waiting = false;
  // Polls up to 200 times at 25 ms, about five seconds plus the time of the queries.
  for (int i = 0; i < 200 && !waiting; ++i) {
    // Looks for an advisory lock request in this database that has not been granted. The number
    // must equal LockStatsModify, which the holder locked above.
    waiting = Value("SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                    "WHERE d.datname = current_database() AND l.locktype = 'advisory' AND NOT l.granted "
                    "AND l.objid = 1103301") == "1";
    if (!waiting) std::this_thread::sleep_for(25ms);
  }
  // EXPECT lets the test go on to the COMMIT. Returning here would block in the destructor of
  // done, which waits for the call while holder still has the lock.
  EXPECT_TRUE(waiting);
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(Value("SELECT count(*) FROM quellor_stat"), "7");

  // Ending the transaction frees the lock and lets the queued deletion proceed.
  ASSERT_TRUE(holder->Exec(Context(), "COMMIT").ok());
  holder->Release();
  EXPECT_FALSE(done.get());
  EXPECT_EQ(Left(), "2,3,4,5,6,7");
}

// Hides a value table for as long as it lives.
class HiddenTable {
 public:
  HiddenTable(Pgx& db, std::string table) : db_(db), table_(std::move(table)) {
    // Uses table_, because the parameter has been moved from. The result is kept so that the
    // destructor renames back only what was renamed.
    ok_ = db_.Exec(Context(), fmt::format("ALTER TABLE {0} RENAME TO {0}_away", table_)).ok();
  }
  ~HiddenTable() {
    if (ok_) (void)db_.Exec(Context(), fmt::format("ALTER TABLE {0}_away RENAME TO {0}", table_));
  }
  bool ok() const { return ok_; }

 private:
  // Only a reference, so the connection, pool or transaction behind it must outlive this object.
  Pgx& db_;
  std::string table_;
  bool ok_ = false;
};

TEST_F(RepoBaseTest, DeleteStatisticsFailingMidwayKeepsEverySeries) {
  AddSeries();
  {
    // The inner block ends this object's life, and so restores the table, before Left reads all
    // five value tables.
    HiddenTable hidden(*pool_, "quellor_stat_values_1h");
    ASSERT_TRUE(hidden.ok());
    const Error err = d_.Tx.deleteStatistics("qtxgroup", 10);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("quellor_stat_values_1h"), std::string::npos) << err.text();
    // The two value tables before the failing one keep their rows too.
    EXPECT_EQ(Value("SELECT string_agg(id::text, ',' ORDER BY id) FROM quellor_stat"), "1,2,3,4,5,6,7");
    EXPECT_EQ(Value("SELECT count(*) FROM quellor_stat_values_1m"), "7");
    EXPECT_EQ(Value("SELECT count(*) FROM quellor_stat_values_10m"), "7");
  }
  EXPECT_EQ(Left(), "1,2,3,4,5,6,7");
}

TEST_F(RepoBaseTest, DeleteStatisticsInsideTheCallersTransaction) {
  AddSeries();
  const Outcome out = d_.Tx.Run([&](DBL& tx) -> Outcome {
    EXPECT_FALSE(tx.Tx.deleteStatistics("agent", 1));
    std::string count;
    // Counted through the transaction itself. Value uses another session and would still see all 7
    // series, as nothing is committed yet.
    EXPECT_FALSE(tx.Tx.db->QueryRow(Context(), "SELECT count(*)::text FROM quellor_stat").Scan(&count));
    EXPECT_EQ(count, "6");
    // The lock stays with the caller's transaction.
    EXPECT_EQ(Value("SELECT pg_try_advisory_xact_lock(1103301)"), "f");

    // A failure halfway undoes only its own deletes; the caller's
    // transaction goes on.
    HiddenTable hidden(*tx.Tx.db, "quellor_stat_values_1d");
    EXPECT_TRUE(hidden.ok());
    EXPECT_TRUE(tx.Tx.deleteStatistics("qtxgroup", 10));
    // PostgreSQL refuses further statements in a transaction after an error until it is rolled
    // back, at least to a savepoint. That this query runs shows the failed deletion cleaned up
    // after itself. Series 2, 4 and 5 of group 10 are still there, and agent 1's series 1 is still
    // gone.
    EXPECT_FALSE(tx.Tx.db->QueryRow(Context(), "SELECT count(*)::text FROM quellor_stat").Scan(&count));
    EXPECT_EQ(count, "6");
    // The error makes Run roll back. The table gets its name back before that, when hidden goes
    // out of scope.
    return {500, nullptr, Error::New("undo")};
  });
  EXPECT_EQ(out.err.text(), "undo");
  // Rolled back with the caller.
  EXPECT_EQ(Left(), "1,2,3,4,5,6,7");
  // The lock went with the rolled-back transaction. The one this probe takes ends with its own
  // statement.
  EXPECT_EQ(Value("SELECT pg_try_advisory_xact_lock(1103301)"), "t");
}

TEST_F(RepoBaseTest, ExcludeColumnsBlanksInPlace) {
  Exec("INSERT INTO accounts (name, password, salt) VALUES ('ann', 'secret', 'pepper')");
  const std::vector<std::string> cols = getCols("accounts");
  // Replacements are keyed by the bare column name, although the list holds names qualified by the
  // table.
  const std::vector<std::string> secure =
      excludeColumns("accounts", {{"password", "'' AS password"}, {"salt", "'' AS salt"}});
  ASSERT_EQ(secure.size(), cols.size());
  // Compared by position: a replacement stays in the slot of its column, so the order of the list
  // is kept.
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i] == "accounts.password")
      EXPECT_EQ(secure[i], "'' AS password");
    else if (cols[i] == "accounts.salt")
      EXPECT_EQ(secure[i], "'' AS salt");
    else
      EXPECT_EQ(secure[i], cols[i]);
  }
  // Runs the list as a real SELECT. The aliases keep the column names visible to the outer query,
  // which finds both values blank although the row stores them.
  EXPECT_EQ(Value(fmt::format("SELECT concat(name, '|', password, '|', salt) FROM (SELECT {} FROM accounts) s",
                              fmt::join(secure, ", "))),
            "ann||");

  // A replacement for a column the table lacks is ignored, not appended.
  EXPECT_EQ(excludeColumns("accounts", {{"no_such_column", "1 AS x"}}), cols);
  EXPECT_EQ(excludeColumns("accounts", {}), cols);
  EXPECT_TRUE(excludeColumns("no_such_table", {{"name", "'' AS name"}}).empty());
}

// Every registered column is one the migrated table has: the SELECT lists
// of the repositories come from here.
TEST_F(RepoBaseTest, RegisteredColumnsExistInTheSchema) {
  const std::vector<std::string_view> tables = {
      "accounts", "agents", "certificates_tls", "config_sets", "config_values", "configs",
      "deployment_histories", "domains", "files", "idps", "qtxgroup_includes", "invalidations",
      "invalidation_errors", "invalidation_errors_grouped", "agent_invalidation", "keys", "loaded_qtxs",
      "log_entries", "orgs", "ownerships", "perms", "routers", "router_states", "routing_rules",
      "external_routes", "reject_routes", "tag_routes", "asn_routes", "asn_tags", "cidr_routes", "cidr_tags",
      "regexp_routes", "regexp_tags", "geolocation_routes", "geolocation_tags", "routing_plugins",
      "plugin_grpcs", "sessions", "tags", "private_tokens", "shared_tokens", "quellor_stat", "qtx_groups",
      "versions", "qg_states", "certificates_location_db", "certificates_location_disk",
      "certificates_location_db_acme", "roles", "deploy_logs", "deploys", "deploy_states", "rolling_upgrades",
      "rolling_upgrade_agents", "file_versions", "git_repos", "git_configs", "acme", "quellor_stat_descr",
      "cidr_domain_maps"};
  // Changes together with the list above, so that an entry is not dropped unnoticed.
  EXPECT_EQ(tables.size(), 60u);
  for (std::string_view t : tables) {
    const std::vector<std::string> cols = getCols(t);
    // Checked on its own because PostgreSQL accepts a SELECT without columns, so the statement
    // below would not reveal an empty list.
    EXPECT_FALSE(cols.empty()) << t;
    // Two records name a query rather than a table.
    if (cols.empty() || t == "qtxgroup_includes" || t == "invalidation_errors_grouped") continue;
    // LIMIT 0 reads no rows, but the server still has to resolve each column name, so empty tables
    // are checked too.
    auto r = pool_->Exec(Context(), fmt::format("SELECT {} FROM {} LIMIT 0", fmt::join(cols, ", "), t));
    EXPECT_TRUE(r.ok()) << t << ": " << r.err().text();
  }
}

}  // namespace
}  // namespace tulmar::dbl
