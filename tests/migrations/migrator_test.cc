// The migrator: set difference, batches, one locked transaction per run,
// VACUUM after the commit, all or nothing.

#include <thread>

#include "dbl/locks.h"
#include "test_util.h"

namespace tulmar::migrations::testing {
namespace {

using helpers::Error;

// A migration of test texts.
Migration Texts(std::string id, std::vector<std::string> texts) {
  // The lambda copies the texts, so the migration stays usable after this function has returned
  // and can be run more than once.
  return Migration{std::move(id), [texts](const dbl::Context& ctx, dbl::PgxTx& tx) -> Error {
                     // The texts run in order inside the transaction of the run. The first one
                     // that fails ends the loop, and its error is handed back unchanged, which
                     // lets a test compare the full message.
                     for (const auto& t : texts)
                       if (auto r = tx.Exec(ctx, t); !r.ok()) return r.err();
                     return {};
                   }};
}

// A migration that notes its identifier in applied.
Migration Noting(const std::string& id) {
  // The identifier is pasted into a quoted SQL literal, so it must not contain a single quote. The
  // test has to create the table applied before such a migration runs.
  return Texts(id, {"INSERT INTO applied (name) VALUES ('" + id + "')"});
}

// Takes the order from the traced statements and not from the table, because the rows of one run
// share batch and time and so carry nothing that tells which was inserted first.
std::vector<std::string> RecordedInOrder(const std::vector<RecordingTracer::Event>& events) {
  std::vector<std::string> out;
  // The rfind with position 0 is a prefix test. The first argument of the insert is the
  // identifier; an insert without arguments is passed over.
  for (const auto& e : events)
    if (e.sql.rfind("INSERT INTO migrations", 0) == 0 && !e.args.empty()) out.push_back(e.args[0]);
  return out;
}

std::vector<std::string> Ids(const std::vector<Migration>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.ID);
  return out;
}

using MigratorTest = MigrationTest;

TEST_F(MigratorTest, ListHoldsEveryMigrationInOrder) {
  // Other tests depend on the length of this list: 3 entries up to v200, 22 up to v661 and 37 in
  // all. A migration added at the end changes the 37 here, in this file's other counts and in
  // schema_test.cc.
  const std::vector<std::string> want = {
      "v101", "v103", "v200", "v300", "v301", "v302", "v303", "v400", "v410", "v500",
      "v510", "v512", "v520", "v521", "v530", "v531", "v600", "v610", "v620", "v650",
      "v660", "v661", "v700", "v701", "v710", "v710_2", "v713", "v714", "v715", "v720",
      "v722", "v733", "v740", "v741", "v750", "v751", "v760"};
  EXPECT_EQ(Ids(Migrations()), want);
}

TEST_F(MigratorTest, EmptyDatabaseUpToV661) {
  const auto list = Prefix("v661");
  // Two rows of ten in the list above plus v660 and v661 make 22. The check guards the counts
  // below against a prefix cut at the wrong place.
  ASSERT_EQ(list.size(), 22u);
  Migrate(list);
  // This is a copy taken straight after the run, so the queries further down cannot add to it and
  // the last two entries are those of the run itself.
  const auto events = tracer_.Events();

  EXPECT_EQ(RecordedInOrder(events), Ids(list));
  EXPECT_EQ(Value("SELECT count(*) FROM migrations"), "22");
  EXPECT_EQ(Column("SELECT DISTINCT batch FROM migrations"), std::vector<std::string>{"1"});
  // One distinct time over 22 rows means that the run stamps its rows alike, however long the
  // single migrations take.
  EXPECT_EQ(Value("SELECT count(DISTINCT migrated_on) FROM migrations"), "1");

  // The commit, then the vacuum on its own, outside any transaction.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].sql, "commit");
  EXPECT_EQ(events.back().sql, "VACUUM ANALYZE;");
  EXPECT_FALSE(events.back().failed);

  ExpectSchema("golden_v661.txt");
  // The value 1 shows that nothing was drawn from the sequence so far. The call itself uses up a
  // number, so it belongs at the end of the test.
  EXPECT_EQ(Value("SELECT nextval(pg_get_serial_sequence('tag_routes', 'id'))"), "1");
}

TEST_F(MigratorTest, EmptyDatabaseToTheEnd) {
  Migrate(Migrations());
  EXPECT_EQ(Value("SELECT count(*) FROM migrations"), "37");
  EXPECT_EQ(Column("SELECT DISTINCT batch FROM migrations"), std::vector<std::string>{"1"});
  ExpectSchema("golden_final.txt");
  // On an empty database the migrations must leave no rows of their own: every table but
  // migrations has to report a count of zero.
  for (const auto& line : RowCounts())
    if (line.rfind("migrations ", 0) != 0) {
      // A line is a table name, a space and a count, so for "agents 0" the part from the first
      // space on is " 0".
      EXPECT_EQ(line.substr(line.find(' ')), " 0") << line;
    }
  // No identifier drawn from the tag-route sequence yet.
  EXPECT_EQ(Value("SELECT last_value IS NULL FROM pg_sequences WHERE sequencename = 'tag_routes_id_seq'"), "t");
}

TEST_F(MigratorTest, RerunAppliesNothingButStillCommitsAndVacuums) {
  Migrate(Prefix("v661"));
  // The time is part of the comparison, so a rerun that deleted and inserted the same identifiers
  // again would be noticed.
  const auto before = Rows("SELECT id, batch, migrated_on FROM migrations ORDER BY id");
  // Without this the inserts of the first run would still be in the trace, and the check for an
  // empty list would fail.
  tracer_.Clear();
  Migrate(Prefix("v661"));
  const auto events = tracer_.Events();
  EXPECT_TRUE(RecordedInOrder(events).empty());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].sql, "commit");
  EXPECT_EQ(events.back().sql, "VACUUM ANALYZE;");
  EXPECT_EQ(Rows("SELECT id, batch, migrated_on FROM migrations ORDER BY id"), before);
}

TEST_F(MigratorTest, MissingIdentifiersGetTheNextBatchInListOrder) {
  // The serial column numbers the rows as they arrive, which gives the order in which the
  // migrations really ran.
  Sql("CREATE TABLE applied (n serial, name text)");
  // This run also creates the table migrations, which the insert below needs, and records a with
  // batch 1.
  Migrate({Noting("a")});
  // Later runs recorded d and e, and one an identifier this list lacks.
  Sql("INSERT INTO migrations VALUES ('d', 2, now() - interval '2 days'), "
      "('zz', 4, now() - interval '1 day'), ('e', 3, now() - interval '1 day')");
  // Only b and c are missing from the table. The highest recorded batch is 4, held by zz although
  // this list lacks it, so both get 4 + 1 = 5.
  Migrate({Noting("a"), Noting("b"), Noting("c"), Noting("d"), Noting("e")});

  // A second a here would mean that a recorded migration ran again.
  EXPECT_EQ(Column("SELECT name FROM applied ORDER BY n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Rows("SELECT id, batch FROM migrations ORDER BY id"),
            (std::vector<std::string>{"a|1", "b|5", "c|5", "d|2", "e|3", "zz|4"}));
  EXPECT_EQ(Value("SELECT count(DISTINCT migrated_on) FROM migrations WHERE batch = 5"), "1");
}

TEST_F(MigratorTest, GetMigrationsReadsInBatchOrder) {
  // An empty list still creates the table migrations, which is all this test needs from the run.
  Migrate({});
  // The batches come in as 3, 1, 2 and the identifiers as x, y, z, so neither insertion order nor
  // order by identifier can pass for the expected y, z, x.
  Sql("INSERT INTO migrations VALUES ('x', 3, now()), ('y', 1, now()), ('z', 2, now())");
  auto tx = pool_->Begin(dbl::Context());
  ASSERT_TRUE(tx.ok());
  auto rows = getMigrations(dbl::Context(), **tx);
  ASSERT_TRUE(rows.ok()) << rows.err().text();
  std::vector<std::string> got;
  for (const auto& m : *rows) got.push_back(m.ID + ":" + std::to_string(m.Batch));
  EXPECT_EQ(got, (std::vector<std::string>{"y:1", "z:2", "x:3"}));
}

// Waits until `n` sessions wait for the migration lock.
bool WaitForLockWaiters(dbl::Pool& pool, int n) {
  // Up to 200 tries with a pause of 25 ms give the sessions about five seconds to arrive at the
  // lock.
  for (int i = 0; i < 200; ++i) {
    // PostgreSQL shows an advisory key given as one bigint with its high half in classid, its low
    // half in objid and objsubid 1. The number in the text must therefore equal
    // dbl::LockMigrations; if that constant changes, this query has to follow.
    auto r = pool.Query(dbl::Context(),
                        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                        "AND classid = 0 AND objid = 1101600 AND objsubid = 1");
    // A failed query counts as "not yet" and is tried again. The count must match exactly, so more
    // waiters than n do not satisfy it either.
    if (r.ok() && r->Next() && r->Value(0) == std::to_string(n)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST_F(MigratorTest, InstancesStartedTogetherMigrateOnce) {
  // Both entry points have to queue on the same lock, so the same scenario runs once for each, on
  // a database of its own.
  for (const bool versions : {false, true}) {
    SCOPED_TRACE(versions ? "CreateVersionSchema" : "Migrate");
    auto db = testsupport::TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.err().text();
    // Three separate pools give the holder and the two instances sessions of their own; the lock
    // only makes different sessions wait for each other.
    auto holder = OpenPool((*db)->conninfo());
    auto a = OpenPool((*db)->conninfo());
    auto b = OpenPool((*db)->conninfo());

    // A third session holds the lock, so both instances are seen waiting.
    auto hold = holder->Begin(dbl::Context());
    ASSERT_TRUE(hold.ok());
    // The lock belongs to the transaction, so it stays held until the commit further down and
    // needs no explicit unlock.
    ASSERT_TRUE((*hold)->Exec(dbl::Context(), "SELECT pg_advisory_xact_lock($1)", {dbl::LockMigrations}).ok());

    // Each thread writes only its own variable, and both are read after the joins, so no further
    // synchronisation is needed.
    Error ea, eb;
    std::thread ta([&] { ea = versions ? Migrator(a).CreateVersionSchema() : Migrator(a).Migrate(); });
    std::thread tb([&] { eb = versions ? Migrator(b).CreateVersionSchema() : Migrator(b).Migrate(); });
    // If this ran without the holder, one instance could finish before the other had started, and
    // the test would pass without any contention. The check is an EXPECT so that the flow goes on
    // to the commit that frees both threads.
    EXPECT_TRUE(WaitForLockWaiters(*holder, 2));
    // The commit releases the lock and lets the two instances through one after the other. An
    // Error converts to true when it holds a failure, hence ASSERT_FALSE.
    ASSERT_FALSE((*hold)->Commit(dbl::Context()));
    ta.join();
    tb.join();
    EXPECT_FALSE(ea) << ea.text();
    EXPECT_FALSE(eb) << eb.text();

    // The fixture's own query helpers look at another database, so this one asks the database of
    // the loop. The ASSERT macros return without a value and cannot be used in a lambda that
    // returns a string, hence EXPECT and an empty string on failure.
    auto q = [&](const std::string& sql) {
      auto v = testsupport::QueryValue((*db)->conninfo(), sql);
      EXPECT_TRUE(v.ok()) << v.err().text();
      return v.ok() ? *v : std::string();
    };
    if (versions) {
      EXPECT_EQ(q("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                  "WHERE table_name = 'versions'"),
                "id,version,uid,updated_at");
    } else {
      // The three numbers are rows, distinct identifiers and highest batch. Had the second
      // instance applied anything, the batch would be 2 or its run would have ended in an error.
      EXPECT_EQ(q("SELECT count(*) || '/' || count(DISTINCT id) || '/' || max(batch) FROM migrations"), "37/37/1");
    }
    holder->Close();
    a->Close();
    b->Close();
  }
}

TEST_F(MigratorTest, VersionSchemaOfAnEarlyDatabase) {
  // This older form of the table has a column migrated and no uid; the call must drop the one and
  // add the other.
  Sql("CREATE TABLE versions (id serial PRIMARY KEY, version text, migrated boolean, updated_at timestamptz);"
      "INSERT INTO versions (version, migrated) VALUES ('1.0.0', true)");
  ASSERT_FALSE(NewMigrator().CreateVersionSchema());
  // The names are sorted here and not taken by position, because a column added to an existing
  // table goes to the end, unlike in a table created afresh.
  EXPECT_EQ(Value("SELECT string_agg(column_name, ',' ORDER BY column_name) FROM information_schema.columns "
                  "WHERE table_name = 'versions'"),
            "id,uid,updated_at,version");
  // The row that was there survives, and its new uid is null, not an invented value.
  EXPECT_EQ(Rows("SELECT id, version, uid FROM versions"), std::vector<std::string>{"1|1.0.0|<null>"});
  const auto dump = Dump();
  // A second call finds the table already converted and must leave the schema as it is.
  ASSERT_FALSE(NewMigrator().CreateVersionSchema());
  EXPECT_EQ(DiffLines(dump, Dump()), "");
}

TEST_F(MigratorTest, AFailingMigrationUndoesTheWholeRun) {
  // The database's own text of the failure, to compare with.
  auto direct = pool_->Exec(dbl::Context(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(direct.ok());

  auto list = Prefix("v300");
  // The first text succeeds, so the rollback has to undo work of the failing migration itself as
  // well as that of the four before it.
  list.push_back(Texts("t_fail", {"CREATE TABLE made_by_t_fail (x int)", "SELECT * FROM no_such_table"}));
  Error e = NewMigrator().migrate(list);
  // The whole text is compared: the prefix names the migration, and the database's message follows
  // unaltered.
  EXPECT_EQ(e.text(), "cannot migrate version t_fail: " + direct.err().text());
  // Nothing stays, not even the table migrations this run created.
  EXPECT_EQ(Dump(), std::vector<std::string>{});

  // On a database with recorded migrations, the table is as it was.
  Migrate(Prefix("v103"));
  const auto rows = Rows("SELECT id, batch, migrated_on FROM migrations ORDER BY id");
  const auto dump = Dump();
  const auto counts = RowCounts();
  // Only v101 and v103 are recorded at this point, so v200 and v300 run successfully before t_fail
  // and must vanish along with it.
  list = Prefix("v300");
  list.push_back(Texts("t_fail", {"SELECT * FROM no_such_table"}));
  e = NewMigrator().migrate(list);
  EXPECT_EQ(e.text(), "cannot migrate version t_fail: " + direct.err().text());
  EXPECT_EQ(Rows("SELECT id, batch, migrated_on FROM migrations ORDER BY id"), rows);
  EXPECT_EQ(DiffLines(dump, Dump()), "");
  EXPECT_EQ(RowCounts(), counts);
}

TEST_F(MigratorTest, StepErrorsOfTheRun) {
  struct Case {
    std::string name, setup, prefix;
  };
  // Each setup breaks one step and leaves the earlier ones working. In the second case the table
  // exists but lacks the column batch, so reading it fails. In the third the table is readable and
  // empty, the run would be batch 1, and the check refuses just that number.
  const Case cases[] = {
      // A type that is not a relation takes the table's name.
      {"ensure", "CREATE TYPE migrations AS ENUM ('x')", "cannot ensure migrations table: "},
      {"retrieve", "CREATE TABLE migrations (id varchar(75) PRIMARY KEY, migrated_on timestamp)",
       "cannot retrieve migrations: "},
      {"insert", "CREATE TABLE migrations (id varchar(75) PRIMARY KEY, batch integer, migrated_on timestamp, "
                 "CHECK (batch > 1))",
       "cannot insert into migrations table: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All setups claim the name migrations, so every case needs its own database.
    auto db = testsupport::TestDatabase::Create();
    ASSERT_TRUE(db.ok());
    auto pool = OpenPool((*db)->conninfo());
    ASSERT_TRUE(pool->Exec(dbl::Context(), c.setup).ok());
    // The migration is harmless on purpose: an error can then only come from the steps around it.
    Error e = Migrator(pool).migrate({Texts("x", {"SELECT 1"})});
    // Only the start is compared, since the rest is the database's own message.
    EXPECT_EQ(e.text().rfind(c.prefix, 0), 0u) << e.text();
    pool->Close();
  }
}

// A pool that fails VACUUM and passes everything else through.
class FailingVacuumPool final : public dbl::PgxPool {
 public:
  explicit FailingVacuumPool(std::shared_ptr<dbl::Pool> inner) : inner_(std::move(inner)) {}
  helpers::Res<std::unique_ptr<dbl::PgxTx>> Begin(const dbl::Context& ctx) override { return inner_->Begin(ctx); }
  helpers::Res<int64_t> CopyFrom(const dbl::Context& ctx, const dbl::Identifier& t,
                                 const std::vector<std::string>& cols, dbl::CopySource& rows) override {
    return inner_->CopyFrom(ctx, t, cols, rows);
  }
  helpers::Res<dbl::CommandTag> Exec(const dbl::Context& ctx, std::string_view sql,
                                     const dbl::Args& args = {}) override {
    // The vacuum reaches the pool through Exec, while the migrations use the transaction handed
    // out by Begin and never pass here. So only the step after the commit fails.
    if (sql.rfind("VACUUM", 0) == 0) return kVacuumFailed;
    return inner_->Exec(ctx, sql, args);
  }
  helpers::Res<dbl::Rows> Query(const dbl::Context& ctx, std::string_view sql,
                                const dbl::Args& args = {}) override {
    return inner_->Query(ctx, sql, args);
  }
  dbl::BatchResults SendBatch(const dbl::Context& ctx, const dbl::Batch& b) override {
    return inner_->SendBatch(ctx, b);
  }
  helpers::Res<std::unique_ptr<dbl::Connection>> Acquire(const dbl::Context& ctx) override {
    return inner_->Acquire(ctx);
  }
  helpers::Error Ping(const dbl::Context& ctx) override { return inner_->Ping(ctx); }
  dbl::PoolStat Stat() const override { return inner_->Stat(); }
  // The inner pool is shared with the fixture, which goes on using it after the migrator is gone;
  // closing it from here would break the later queries.
  void Close() override {}

  // One shared object, so that the test can ask with Is whether this very error came back.
  static inline const Error kVacuumFailed = Error::New("vacuum failed");

 private:
  std::shared_ptr<dbl::Pool> inner_;
};

TEST_F(MigratorTest, AVacuumErrorReachesTheCallerAfterTheCommit) {
  Error e = Migrator(std::make_shared<FailingVacuumPool>(pool_)).migrate(Prefix("v200"));
  EXPECT_TRUE(e.Is(FailingVacuumPool::kVacuumFailed)) << e.text();
  // The rows of v101, v103 and v200 are there in spite of the error, because the commit came
  // first.
  EXPECT_EQ(Value("SELECT count(*) FROM migrations"), "3");

  tracer_.Clear();
  // The next run, on the working pool, finds nothing to apply and still vacuums, so a failed
  // vacuum is made up for by running again.
  Migrate(Prefix("v200"));
  EXPECT_TRUE(RecordedInOrder(tracer_.Events()).empty());
  EXPECT_EQ(tracer_.Events().back().sql, "VACUUM ANALYZE;");
  EXPECT_EQ(Value("SELECT max(batch) FROM migrations"), "1");
}

TEST_F(MigratorTest, AFailedRunClosesItsConnection) {
  // A session lock taken inside the run is not undone by the rollback; only
  // closing the session drops it.
  Error e = NewMigrator().migrate(
      {Texts("t_lock", {"SELECT pg_advisory_lock(136)", "SELECT * FROM no_such_table"})});
  ASSERT_TRUE(e);
  bool gone = false;
  // The server ends a session some time after the client has closed its side, so the lock may
  // linger; the loop allows about five seconds for it.
  for (int i = 0; i < 200 && !gone; ++i) {
    // The key 136 is used only by this test, so a count of zero means that the session of the
    // failed run has ended.
    gone = Value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 136") == "0";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gone) << "the session lock of the failed run is still held";
  // The pool goes on working.
  Migrate({Texts("t_ok", {"SELECT 1"})});
}

}  // namespace
}  // namespace tulmar::migrations::testing
