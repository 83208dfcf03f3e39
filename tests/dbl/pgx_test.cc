// Statements, row sets, batches, bulk copy and transactions on the pool, a
// held connection and a transaction alike.

#include "dbl/pgx.h"

#include <gtest/gtest.h>

#include <thread>

#include "dbl/dbl.h"
#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

using namespace std::chrono_literals;
using helpers::Duration;
using helpers::Error;

// Gives each test its own pool of 4 on the test database and runs the same kinds of call on the
// pool, on a held connection and on a transaction. Several tests end on the pool's figures,
// because a result, batch or transaction that kept its connection would show there even when its
// data was right.
class PgxTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    pool_ = testing::NewPool(Conninfo(), 4);
  }
  // Runs on the pool, so beside an open transaction it uses another connection and sees committed
  // rows only. The count starts at -1 so that a failed scan cannot pass for an empty table.
  int64_t Count(std::string_view table) {
    int64_t n = -1;
    Error e = pool_->QueryRow(ctx_, fmt::format("SELECT count(*) FROM {}", table)).Scan(&n);
    EXPECT_FALSE(e) << e.text();
    return n;
  }
  std::unique_ptr<Pool> pool_;
  Context ctx_;
};

TEST_F(PgxTest, StatementsAndRowSets) {
  ASSERT_TRUE(pool_->Exec(ctx_, "CREATE TABLE items (id int PRIMARY KEY, name text, note text); "
                                "CREATE INDEX items_name ON items (name)")
                  .ok());
  auto tag = pool_->Exec(ctx_, "INSERT INTO items VALUES ($1, $2, $3), ($4, $5, $6)",
                         {1, "a", nullptr, 2, "b", "x"});
  ASSERT_TRUE(tag.ok()) << tag.err().text();
  // PostgreSQL's insert tag is the word, an oid that is 0, and the row count; RowsAffected gives
  // that last number.
  EXPECT_EQ(tag->String(), "INSERT 0 2");
  EXPECT_EQ(tag->RowsAffected(), 2);

  auto rows = pool_->Query(ctx_, "SELECT id, name, note FROM items ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->NumFields(), 3);
  EXPECT_EQ(rows->FieldDescriptions()[0].Name, "id");
  EXPECT_EQ(rows->FieldDescriptions()[0].DataTypeOID, 23u);  // int4
  EXPECT_EQ(rows->FieldDescriptions()[1].DataTypeOID, 25u);  // text
  ASSERT_TRUE(rows->Next());
  // Value and IsNull look at the current row without moving on, so the Scan below still reads row
  // 1.
  EXPECT_EQ(rows->Value(1), "a");
  EXPECT_TRUE(rows->IsNull(2));
  int id = 0;
  std::string name;
  // Starts out set, so that finding it empty after the Scan shows the NULL was written into it.
  std::optional<std::string> note = "set";
  EXPECT_FALSE(rows->Scan(&id, &name, &note));
  EXPECT_EQ(id, 1);
  EXPECT_FALSE(note.has_value());
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Value(2), "x");
  EXPECT_FALSE(rows->Next());
  // Reading past the end keeps answering false, and Close may be called again, so clean-up code
  // need not track whether the rows are used up.
  EXPECT_FALSE(rows->Next());
  rows->Close();
  rows->Close();
  EXPECT_FALSE(rows->Next());

  // No row, through wrapping; a server error is never no-rows.
  Error none = pool_->QueryRow(ctx_, "SELECT name FROM items WHERE id = $1", {9}).Scan(&name);
  EXPECT_TRUE(helpers::Errorf("outer: {}", helpers::Errorf("inner: {}", none)).Is(ErrNoRows));
  EXPECT_EQ(none.text(), "no rows in result set");
  Error bad = pool_->QueryRow(ctx_, "SELECT nope FROM items").Scan(&name);
  EXPECT_FALSE(bad.Is(ErrNoRows));
  const PgError* pe = bad.As<PgError>();
  ASSERT_NE(pe, nullptr) << bad.text();
  EXPECT_EQ(pe->Code, "42703");
  EXPECT_EQ(bad.text(), "ERROR: column \"nope\" does not exist (SQLSTATE 42703)");
  // Id 1 is taken, so the primary key refuses the row. PostgreSQL names an unnamed primary key
  // after its table, hence items_pkey.
  Error dup = pool_->Exec(ctx_, "INSERT INTO items VALUES ($1, $2, $3)", {1, "c", "y"}).err();
  ASSERT_NE(dup.As<PgError>(), nullptr);
  EXPECT_EQ(dup.As<PgError>()->Code, "23505");
  EXPECT_EQ(dup.As<PgError>()->ConstraintName, "items_pkey");
  // NULL into a plain target is an error, not an empty value.
  EXPECT_TRUE(pool_->QueryRow(ctx_, "SELECT note FROM items WHERE id = 1").Scan(&name));
  // A parameterless text may hold several statements.
  EXPECT_TRUE(pool_->Exec(ctx_, "UPDATE items SET note = 'n' WHERE id = 1; DELETE FROM items WHERE id = 2").ok());
  EXPECT_EQ(Count("items"), 1);
  // Everything went back to the pool.
  EXPECT_EQ(pool_->Stat().AcquiredConns, 0);
}

TEST_F(PgxTest, BatchIsOneImplicitTransaction) {
  ASSERT_TRUE(pool_->Exec(ctx_, "CREATE TABLE batched (id int PRIMARY KEY)").ok());
  Batch failing;
  failing.Queue("INSERT INTO batched VALUES ($1)", {1});
  failing.Queue("INSERT INTO batched VALUES ($1)", {2});
  failing.Queue("INSERT INTO batched VALUES ($1)", {1});  // duplicate key
  failing.Queue("INSERT INTO batched VALUES ($1)", {3});
  // The results are read in the order queued, one per call. The first two inserts report success
  // although the third undoes them, so a caller can rely on a batch only after Close has returned
  // no error.
  BatchResults br = pool_->SendBatch(ctx_, failing);
  EXPECT_TRUE(br.Exec().ok());
  EXPECT_TRUE(br.Exec().ok());
  Error third = br.Exec().err();
  ASSERT_NE(third.As<PgError>(), nullptr) << third.text();
  EXPECT_EQ(third.As<PgError>()->Code, "23505");
  EXPECT_TRUE(br.Exec().err());  // never ran
  // Close reports the error that stopped the batch, not the follow-up error of the fourth
  // statement.
  EXPECT_EQ(br.Close().text(), third.text());
  EXPECT_EQ(Count("batched"), 0);

  Batch good;
  good.Queue("INSERT INTO batched VALUES ($1), ($2)", {1, 2});
  good.Queue("SELECT id FROM batched ORDER BY id");
  // Of the ids 2 and 5 only 2 was inserted, so the count read below is 1. The statement already
  // sees the rows of the first one in the same batch.
  good.Queue("SELECT count(*) FROM batched WHERE id = ANY($1)", {std::vector<int>{2, 5}});
  BatchResults ok = pool_->SendBatch(ctx_, good);
  EXPECT_EQ(ok.Exec()->RowsAffected(), 2);
  auto rows = ok.Query();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->NumRows(), 2);
  int64_t n = 0;
  EXPECT_FALSE(ok.QueryRow().Scan(&n));
  EXPECT_EQ(n, 1);
  // Asking for a fourth result of three is an error of that call alone: Close still succeeds and
  // the two rows are kept.
  EXPECT_TRUE(ok.Exec().err());  // past the last statement
  EXPECT_FALSE(ok.Close());
  EXPECT_EQ(Count("batched"), 2);

  // The pipeline is over: the connection serves plain statements again.
  EXPECT_EQ(pool_->Stat().IdleConns, 1);
  EXPECT_TRUE(pool_->Exec(ctx_, "SELECT 1").ok());
  BatchResults empty = pool_->SendBatch(ctx_, Batch());
  EXPECT_FALSE(empty.Close());
}

TEST_F(PgxTest, CopyReadsBackExactly) {
  ASSERT_TRUE(pool_->Exec(ctx_, "CREATE TABLE copied (id int, body text, tags text[], raw bytea)").ok());
  // Tab, newline, carriage return and backslash have a meaning in COPY's text format, and \N is
  // its mark for NULL. Here \N must come back as two characters, and the empty string must stay
  // distinct from NULL.
  const std::vector<std::string> bodies = {
      "tab\there", "new\nline", "carriage\rreturn", "back\\slash", "quote ' and \"", "\\N", "", "ünïcode"};
  std::vector<Args> rows;
  // The index becomes the id, so ORDER BY id returns the bodies in their own order, 0 to 7, with
  // the NULL row 99 last. Each body also goes into an array, which has quoting rules of its own,
  // and the raw bytes include a zero byte.
  for (size_t i = 0; i < bodies.size(); ++i)
    rows.push_back({static_cast<int>(i), bodies[i], std::vector<std::string>{bodies[i], "x"},
                    Bytes{0x00, 0x09, 0x5c}});
  rows.push_back({99, nullptr, nullptr, nullptr});
  auto src = CopyFromRows(rows);
  auto n = pool_->CopyFrom(ctx_, Identifier{"public", "copied"}, {"id", "body", "tags", "raw"}, *src);
  ASSERT_TRUE(n.ok()) << n.err().text();
  EXPECT_EQ(*n, static_cast<int64_t>(rows.size()));

  auto got = pool_->Query(ctx_, "SELECT body, tags[1], encode(raw, 'hex'), body IS NULL FROM copied ORDER BY id");
  ASSERT_TRUE(got.ok());
  for (const auto& want : bodies) {
    ASSERT_TRUE(got->Next());
    EXPECT_EQ(got->Value(0), want);
    EXPECT_EQ(got->Value(1), want);
    EXPECT_EQ(got->Value(2), "00095c");
  }
  ASSERT_TRUE(got->Next());
  EXPECT_TRUE(got->IsNull(0));
  EXPECT_TRUE(got->IsNull(2));

  // A row of the wrong width fails the copy and nothing of it stays.
  auto badSrc = CopyFromRows({{1000, "a", nullptr, nullptr}, {1001, "b"}});
  // Row 1000 is complete and comes before the short one, so finding no id from 1000 up shows that
  // it was dropped too.
  auto bad = pool_->CopyFrom(ctx_, Identifier{"copied"}, {"id", "body", "tags", "raw"}, *badSrc);
  EXPECT_EQ(bad.err().text(), "expected 4 values, got 2 values");
  int64_t left = -1;
  ASSERT_FALSE(pool_->QueryRow(ctx_, "SELECT count(*) FROM copied WHERE id >= 1000").Scan(&left));
  EXPECT_EQ(left, 0);
  EXPECT_EQ(pool_->Stat().AcquiredConns, 0);
}

// Each value marks one outcome: 1 and 3 are committed, 2 goes with its savepoint, 4 and 5 are
// rolled back, and 6 is committed. The count therefore reads 2, 2, 2 and then 3.
TEST_F(PgxTest, Transactions) {
  ASSERT_TRUE(pool_->Exec(ctx_, "CREATE TABLE txt (v int)").ok());
  {
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO txt VALUES (1)").ok());
    // Its own write is visible inside, not outside.
    int64_t inside = 0;
    ASSERT_FALSE((*tx)->QueryRow(ctx_, "SELECT count(*) FROM txt").Scan(&inside));
    EXPECT_EQ(inside, 1);
    EXPECT_EQ(Count("txt"), 0);
    // A savepoint rolled back leaves the outer work alone.
    auto sp = (*tx)->Begin(ctx_);
    ASSERT_TRUE(sp.ok());
    ASSERT_TRUE((*sp)->Exec(ctx_, "INSERT INTO txt VALUES (2)").ok());
    EXPECT_FALSE((*sp)->Rollback(ctx_));
    // Committing a nested transaction only hands its work to the outer one; row 3 lasts because
    // the outer commit follows.
    auto sp2 = (*tx)->Begin(ctx_);
    ASSERT_TRUE((*sp2)->Exec(ctx_, "INSERT INTO txt VALUES (3)").ok());
    EXPECT_FALSE((*sp2)->Commit(ctx_));
    EXPECT_FALSE((*tx)->Commit(ctx_));
    EXPECT_TRUE((*tx)->Rollback(ctx_).Is(ErrTxClosed));
    EXPECT_TRUE((*tx)->Exec(ctx_, "SELECT 1").err().Is(ErrTxClosed));
  }
  EXPECT_EQ(Count("txt"), 2);

  {
    // Dropped without commit: rolled back, the connection idle again.
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO txt VALUES (4)").ok());
  }
  EXPECT_EQ(Count("txt"), 2);

  {
    // A failed statement aborts the transaction; its commit reports that.
    auto tx = pool_->Begin(ctx_);
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO txt VALUES (5)").ok());
    EXPECT_TRUE((*tx)->Exec(ctx_, "INSERT INTO txt VALUES ('x')").err());
    // PostgreSQL answers COMMIT in an aborted transaction with a rollback and no error. Without
    // this result the caller would believe that row 5 was stored.
    EXPECT_TRUE((*tx)->Commit(ctx_).Is(ErrTxCommitRollback));
  }
  EXPECT_EQ(Count("txt"), 2);

  {
    // On a held connection; the connection outlives the transaction.
    auto c = pool_->Acquire(ctx_);
    // Declared after the connection and so destroyed before it, which keeps the connection alive
    // for as long as the transaction refers to it.
    auto tx = (*c)->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO txt VALUES (6)").ok());
    EXPECT_FALSE((*tx)->Commit(ctx_));
    EXPECT_TRUE((*c)->Exec(ctx_, "SELECT 1").ok());
  }
  EXPECT_EQ(Count("txt"), 3);
  // Idle connections equal those ever opened only if none was closed, so the dropped and the
  // failed transaction must both have given theirs back fit for use.
  const PoolStat s = pool_->Stat();
  EXPECT_EQ(s.AcquiredConns, 0);
  EXPECT_EQ(s.IdleConns, s.NewConnsCount);  // none was closed
}

TEST_F(PgxTest, DeadlineCancelsTheStatement) {
  auto c = pool_->Acquire(ctx_);
  ASSERT_TRUE(c.ok());
  std::string pid;
  // Fetched beforehand, because the connection cannot be asked once the deadline has passed.
  ASSERT_FALSE((*c)->QueryRow(ctx_, "SELECT pg_backend_pid()::text").Scan(&pid));
  const auto start = SteadyClock::now();
  // The deadline sits in a context of its own. The later failure with ctx_ is thus due to the
  // connection and not to an expired context.
  auto r = (*c)->Exec(Context::WithTimeout(Duration{200 * Duration::kMillisecond}),
                      "SELECT pg_sleep(30)");
  // Far below the 30 s sleep; the cancel takes a connection of its own,
  // which may take seconds on a loaded machine.
  EXPECT_LT(SteadyClock::now() - start, 10s);
  EXPECT_TRUE(r.err().Is(ErrDeadlineExceeded)) << r.err().text();
  // Its state unknown, the connection is not used again.
  EXPECT_TRUE((*c)->Exec(ctx_, "SELECT 1").err());
  (*c)->Release();
  EXPECT_EQ(pool_->Stat().IdleConns, 0);
  // The server stopped the statement.
  bool gone = false;
  // The server may take a moment to act on the cancel, so this asks up to 100 times, 50 ms apart,
  // which is about 5 s plus the queries.
  for (int i = 0; i < 100 && !gone; ++i) {
    // Asks over a connection outside the pool. The count is 0 both when the backend is gone and
    // when it merely stopped running the statement.
    auto v = testsupport::QueryValue(
        Conninfo(), "SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid + " AND state = 'active'");
    gone = v.ok() && *v == "0";
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  // An expired context sends nothing.
  EXPECT_TRUE(pool_->Exec(Context::WithDeadline(SteadyClock::now()), "SELECT 1").err().Is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace tulmar::dbl
