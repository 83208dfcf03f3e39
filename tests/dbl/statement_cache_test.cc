// The per-connection statement cache: its books alone, then on a real
// connection (one per pool here, so every call lands on the same session):
// what the server holds, eviction, DDL under a live cache, a reset session,
// batches, and the trace that must not see any of it.

#include "dbl/statement_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "dbl/dbl.h"
#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

using detail::StatementCache;
using helpers::Error;

TEST(StatementCacheBooks, LeastRecentlyUsedLeavesFirst) {
  StatementCache c(2);
  const std::string a = c.Add("A"), b = c.Add("B");
  EXPECT_NE(a, b);
  EXPECT_EQ(c.Find("A"), a);  // A is now the most recent
  const std::string d = c.Add("C");
  EXPECT_EQ(c.Find("B"), std::nullopt);
  EXPECT_EQ(c.Find("A"), a);
  EXPECT_EQ(c.Find("C"), d);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.TakeEvicted(), std::vector<std::string>{b});
  EXPECT_EQ(c.Evicted(), 0u);

  // Back again, B gets a new name: the old one may still wait for DEALLOCATE.
  const std::string b2 = c.Add("B");
  EXPECT_NE(b2, b);
  EXPECT_EQ(c.TakeEvicted(), std::vector<std::string>{a});
}

TEST(StatementCacheBooks, DropForgetAndDropAll) {
  StatementCache c(4);
  const std::string a = c.Add("A"), b = c.Add("B"), d = c.Add("C");
  c.Drop("A", "not-its-name", true);  // an entry made since then stays
  EXPECT_EQ(c.Find("A"), a);
  c.Drop("A", a, false);  // never prepared: nothing to deallocate
  c.Drop("B", b, true);
  EXPECT_EQ(c.Find("A"), std::nullopt);
  EXPECT_EQ(c.Find("B"), std::nullopt);
  EXPECT_EQ(c.TakeEvicted(), std::vector<std::string>{b});

  const std::string e = c.Add("D");
  c.DropAll();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.TakeEvicted(), (std::vector<std::string>{d, e}));

  c.Add("E");
  c.Add("F");
  c.Drop("E", c.Find("E").value(), true);
  c.Forget();  // the server lost them all: nothing waits
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(c.Evicted(), 0u);
}

// What the trace saw, statement by statement.
class TraceRecorder final : public TraceLogger {
 public:
  struct Event {
    std::string msg, sql;
    std::vector<std::string> args;
  };
  void Log(const Context&, TraceLevel, std::string_view msg, const TraceData& data) override {
    std::lock_guard lk(mu_);
    events_.push_back({std::string(msg), data.sql ? std::string(*data.sql) : "",
                       data.args ? testing::Texts(*data.args) : std::vector<std::string>{}});
  }
  std::vector<Event> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

struct PreparedStmt {
  std::string name;
  int64_t runs = 0;
};

class StatementCacheTest : public testsupport::DatabaseTest {
 protected:
  // A pool of one connection with room for `capacity` statements.
  std::unique_ptr<Pool> CachePool(int32_t capacity, TraceLogger* tracer = nullptr) {
    DBConfig cfg = testing::ConfigFor(Conninfo());
    cfg.MaxOpenConns = 1;
    cfg.MaxIdleConns = 0;
    auto pc = BuildPoolConfig(cfg);
    EXPECT_TRUE(pc.ok()) << pc.err().text();
    pc->StatementCacheCapacity = capacity;
    pc->Tracer = tracer;
    auto pool = Pool::New(std::move(*pc));
    EXPECT_TRUE(pool.ok()) << pool.err().text();
    return std::move(*pool);
  }

  // What the session of `on` holds prepared, by text. The semicolon sends it
  // through the simple protocol, so it prepares nothing itself.
  std::map<std::string, PreparedStmt> PreparedOn(Pgx& on) {
    std::map<std::string, PreparedStmt> out;
    auto rows = on.Query(ctx_, "SELECT statement, name, generic_plans + custom_plans FROM pg_prepared_statements;");
    EXPECT_TRUE(rows.ok()) << rows.err().text();
    if (!rows.ok()) return out;
    while (rows->Next()) {
      std::string text;
      PreparedStmt p;
      EXPECT_FALSE(rows->Scan(&text, &p.name, &p.runs));
      out[text] = p;
    }
    return out;
  }

  std::vector<std::string> TextsOf(const std::map<std::string, PreparedStmt>& m) {
    std::vector<std::string> out;
    for (const auto& [text, p] : m) out.push_back(text);
    return out;
  }

  std::string TextOf(Pgx& on, std::string_view sql, const Args& args) {
    std::string v;
    Error e = on.QueryRow(ctx_, sql, args).Scan(&v);
    EXPECT_FALSE(e) << sql << ": " << e.text();
    return v;
  }

  Context ctx_;
};

TEST_F(StatementCacheTest, SecondRunUsesThePreparedStatementAndTheTraceSeesOnlyTexts) {
  TraceRecorder rec;
  auto pool = CachePool(256, &rec);
  constexpr char kAdd[] = "SELECT (coalesce($1::int, 0) + $2::int)::text";
  EXPECT_EQ(TextOf(*pool, kAdd, {1, 2}), "3");
  EXPECT_EQ(TextOf(*pool, kAdd, {nullptr, 10}), "10");
  auto tag = pool->Exec(ctx_, kAdd, {5, 5});
  ASSERT_TRUE(tag.ok()) << tag.err().text();
  EXPECT_EQ(tag->String(), "SELECT 1");
  // Without arguments: one SELECT is prepared as well, anything else (several
  // statements, other commands) goes through the simple protocol.
  constexpr char kOne[] = "\n  select 1";
  EXPECT_EQ(TextOf(*pool, kOne, {}), "1");
  EXPECT_EQ(TextOf(*pool, kOne, {}), "1");
  EXPECT_EQ(TextOf(*pool, "SELECT 2; SELECT '3'", {}), "3");
  EXPECT_TRUE(pool->Exec(ctx_, "SET application_name = 'cache-test'").ok());

  // One event per call, with the text and arguments as given.
  const auto events = rec.Take();
  ASSERT_EQ(events.size(), 7u);
  const std::vector<std::string> wantSQL = {kAdd, kAdd, kAdd, kOne, kOne, "SELECT 2; SELECT '3'",
                                            "SET application_name = 'cache-test'"};
  const std::vector<std::vector<std::string>> wantArgs = {{"1", "2"}, {"<NULL>", "10"}, {"5", "5"}, {}, {}, {}, {}};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].msg, "Query");
    EXPECT_EQ(events[i].sql, wantSQL[i]);
    EXPECT_EQ(events[i].args, wantArgs[i]);
  }

  const auto prepared = PreparedOn(*pool);
  ASSERT_EQ(TextsOf(prepared), (std::vector<std::string>{kOne, kAdd}));
  EXPECT_EQ(prepared.at(kAdd).runs, 3);  // prepared once, run three times
  EXPECT_EQ(prepared.at(kOne).runs, 2);
  EXPECT_EQ(prepared.at(kAdd).name.rfind("tulmar_s", 0), 0u) << prepared.at(kAdd).name;

  // Turned off, every statement runs unnamed.
  auto plain = CachePool(0);
  EXPECT_EQ(TextOf(*plain, kAdd, {1, 2}), "3");
  EXPECT_EQ(TextOf(*plain, kAdd, {1, 2}), "3");
  EXPECT_TRUE(PreparedOn(*plain).empty());
}

TEST_F(StatementCacheTest, EvictionDeallocatesOutsideTransactionsOnly) {
  auto pool = CachePool(2);
  const std::string A = "SELECT 'a' || $1::text", B = "SELECT 'b' || $1::text",
                    C = "SELECT 'c' || $1::text", D = "SELECT 'd' || $1::text";
  EXPECT_EQ(TextOf(*pool, A, {1}), "a1");
  EXPECT_EQ(TextOf(*pool, B, {1}), "b1");
  EXPECT_EQ(TextOf(*pool, A, {2}), "a2");
  EXPECT_EQ(TextOf(*pool, C, {1}), "c1");  // B was used least recently
  EXPECT_EQ(TextsOf(PreparedOn(*pool)), (std::vector<std::string>{A, C}));
  EXPECT_EQ(TextOf(*pool, B, {2}), "b2");  // now A
  auto prepared = PreparedOn(*pool);
  EXPECT_EQ(TextsOf(prepared), (std::vector<std::string>{B, C}));
  EXPECT_EQ(prepared.at(C).runs, 1);
  EXPECT_EQ(prepared.at(B).runs, 1);  // a new statement, not the first B

  {
    // Inside a transaction the evicted C stays on the server: a failing
    // DEALLOCATE there would abort the caller's transaction.
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx.ok()) << tx.err().text();
    EXPECT_EQ(TextOf(**tx, D, {1}), "d1");
    EXPECT_EQ(TextsOf(PreparedOn(**tx)), (std::vector<std::string>{B, C, D}));
    ASSERT_FALSE((*tx)->Commit(ctx_));
  }
  // The next statement outside one deallocates it first.
  EXPECT_EQ(TextOf(*pool, B, {3}), "b3");
  prepared = PreparedOn(*pool);
  EXPECT_EQ(TextsOf(prepared), (std::vector<std::string>{B, D}));
  EXPECT_EQ(prepared.at(B).runs, 2);

  // Names evicted inside transactions do not pile up on a connection that
  // then runs only parameterless statements: past a handful they go before
  // the next one.
  auto one = CachePool(1);
  {
    auto tx = one->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(TextOf(**tx, fmt::format("SELECT '{}' || $1::text", i), {i}), fmt::format("{0}{0}", i));
    EXPECT_EQ(PreparedOn(**tx).size(), 20u);
    ASSERT_FALSE((*tx)->Commit(ctx_));
  }
  EXPECT_EQ(TextsOf(PreparedOn(*one)), std::vector<std::string>{"SELECT '19' || $1::text"});
}

TEST_F(StatementCacheTest, DDLUnderALiveCacheOutsideATransaction) {
  // The statement is cached, the schema changes under it, and the next call
  // answers as a fresh statement would, traced once.
  struct Case {
    const char* name;
    std::string setup, sql;
    Args before;
    std::string wantBefore;
    std::string change;  // {name}: the statement's name on the server
    Args after;
    std::string wantAfter;
  };
  const Case cases[] = {
      {"result type changes", "CREATE TABLE ddl_result (id int, v int); INSERT INTO ddl_result VALUES (1, 7)",
       "SELECT v FROM ddl_result WHERE id = $1", {1}, "7",
       "ALTER TABLE ddl_result ALTER COLUMN v TYPE text USING 'seven'", {1}, "seven"},
      {"argument type widens", "CREATE TABLE ddl_arg (id int, n int); INSERT INTO ddl_arg VALUES (1, 0)",
       "UPDATE ddl_arg SET n = $1 WHERE id = $2 RETURNING n::text", {5, 1}, "5",
       "ALTER TABLE ddl_arg ALTER COLUMN n TYPE bigint", {int64_t{1} << 40, 1}, "1099511627776"},
      {"table made anew", "CREATE TABLE ddl_anew (id int, v text); INSERT INTO ddl_anew VALUES (1, 'old')",
       "SELECT v FROM ddl_anew WHERE id = $1", {1}, "old",
       "DROP TABLE ddl_anew; CREATE TABLE ddl_anew (v text, id int); INSERT INTO ddl_anew VALUES ('new', 1)",
       {1}, "new"},
      {"statement deallocated behind the cache", "", "SELECT $1::text || '!'", {"x"}, "x!",
       "DEALLOCATE {name}", {"y"}, "y!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StatementCounter counter;
    auto pool = CachePool(256, &counter);
    if (!c.setup.empty()) ASSERT_TRUE(pool->Exec(ctx_, c.setup).ok());
    EXPECT_EQ(TextOf(*pool, c.sql, c.before), c.wantBefore);
    EXPECT_EQ(TextOf(*pool, c.sql, c.before), c.wantBefore);
    const auto prepared = PreparedOn(*pool);
    ASSERT_EQ(prepared.count(c.sql), 1u);
    const std::string change = fmt::format(fmt::runtime(c.change), fmt::arg("name", prepared.at(c.sql).name));
    ASSERT_TRUE(pool->Exec(ctx_, change).ok()) << change;

    const int seen = counter.statements.load();
    EXPECT_EQ(TextOf(*pool, c.sql, c.after), c.wantAfter);
    EXPECT_EQ(counter.statements.load(), seen + 1);
    EXPECT_EQ(PreparedOn(*pool).count(c.sql), 1u);  // prepared again, the stale one gone
  }
}

TEST_F(StatementCacheTest, InsideATransactionAStaleStatementFailsOnceAndIsDropped) {
  // The error has aborted the transaction, so there is no trying again in
  // it; the caller's next transaction prepares afresh.
  auto pool = CachePool(256);
  ASSERT_TRUE(pool->Exec(ctx_, "CREATE TABLE ddl_tx (id int, v int); INSERT INTO ddl_tx VALUES (1, 7)").ok());
  constexpr char kRead[] = "SELECT v FROM ddl_tx WHERE id = $1";
  EXPECT_EQ(TextOf(*pool, kRead, {1}), "7");
  ASSERT_TRUE(pool->Exec(ctx_, "ALTER TABLE ddl_tx ALTER COLUMN v TYPE text USING 'seven'").ok());
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    std::string v;
    Error e = (*tx)->QueryRow(ctx_, kRead, {1}).Scan(&v);
    ASSERT_NE(e.As<PgError>(), nullptr) << e.text();
    EXPECT_EQ(e.As<PgError>()->Code, "0A000");
    EXPECT_TRUE((*tx)->Commit(ctx_).Is(ErrTxCommitRollback));
  }
  {
    auto tx = pool->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(TextOf(**tx, kRead, {1}), "seven");
    EXPECT_FALSE((*tx)->Commit(ctx_));
  }
}

TEST_F(StatementCacheTest, AResetSessionStartsEmpty) {
  auto pool = CachePool(256);
  constexpr char kEcho[] = "SELECT $1::text";
  auto held = pool->Acquire(ctx_);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(TextOf(**held, kEcho, {"a"}), "a");
  ASSERT_EQ(PreparedOn(**held).size(), 1u);

  // DISCARD ALL drops the session's statements; the cache forgets them too,
  // so even inside a transaction the next run prepares without failing.
  ASSERT_TRUE((*held)->Exec(ctx_, "DISCARD ALL").ok());
  EXPECT_TRUE(PreparedOn(**held).empty());
  {
    auto tx = (*held)->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ(TextOf(**tx, kEcho, {"b"}), "b");
    EXPECT_FALSE((*tx)->Commit(ctx_));
  }
  ASSERT_EQ(PreparedOn(**held).size(), 1u);

  // A connection opened anew has nothing prepared and prepares as it goes.
  std::string pid;
  ASSERT_FALSE((*held)->QueryRow(ctx_, "SELECT pg_backend_pid()::text").Scan(&pid));
  (*held)->Destroy();
  auto fresh = pool->Acquire(ctx_);
  ASSERT_TRUE(fresh.ok());
  std::string pid2;
  ASSERT_FALSE((*fresh)->QueryRow(ctx_, "SELECT pg_backend_pid()::text").Scan(&pid2));
  EXPECT_NE(pid, pid2);
  // Only what it ran itself since.
  EXPECT_EQ(TextsOf(PreparedOn(**fresh)), std::vector<std::string>{"SELECT pg_backend_pid()::text"});
  EXPECT_EQ(TextOf(**fresh, kEcho, {"c"}), "c");
  const auto prepared = PreparedOn(**fresh);
  ASSERT_EQ(prepared.count(kEcho), 1u);
  EXPECT_EQ(prepared.at(kEcho).runs, 1);
}

TEST_F(StatementCacheTest, ALostBackendFailsTheStatementAndIsNotReused) {
  constexpr char kEcho[] = "SELECT $1::text";
  for (bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "cached statement" : "statement prepared in the same round trip");
    auto pool = CachePool(256);
    auto held = pool->Acquire(ctx_);
    ASSERT_TRUE(held.ok());
    if (cached) EXPECT_EQ(TextOf(**held, kEcho, {"a"}), "a");
    std::string pid;
    ASSERT_FALSE((*held)->QueryRow(ctx_, "SELECT pg_backend_pid()::text").Scan(&pid));
    // pg_terminate_backend waits until the backend is gone.
    auto killed = testsupport::QueryValue(Conninfo(), "SELECT pg_terminate_backend(" + pid + ", 30000)");
    ASSERT_TRUE(killed.ok()) << killed.err().text();
    ASSERT_EQ(*killed, "t");

    std::string v;
    EXPECT_TRUE((*held)->QueryRow(ctx_, kEcho, {"b"}).Scan(&v));
    (*held)->Release();
    EXPECT_EQ(pool->Stat().IdleConns, 0);
    EXPECT_EQ(TextOf(*pool, kEcho, {"c"}), "c");  // on a new connection
  }
}

TEST_F(StatementCacheTest, BatchesUseTheCache) {
  testing::StatementCounter counter;
  auto pool = CachePool(256, &counter);
  ASSERT_TRUE(pool->Exec(ctx_, "CREATE TABLE cached_batch (id int PRIMARY KEY, v int)").ok());
  const std::string ins = "INSERT INTO cached_batch VALUES ($1, $2)";
  const std::string sum = "SELECT coalesce(sum(v), 0)::text FROM cached_batch WHERE id <= $1";
  ASSERT_TRUE(pool->Exec(ctx_, ins, {1, 10}).ok());  // prepared outside a batch

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Batch b;
    b.Queue(ins, {10 * round + 2, 1});
    b.Queue(sum, {100});
    b.Queue(ins, {10 * round + 3, 1});
    b.Queue(sum, {100});
    const int seen = counter.statements.load();
    BatchResults br = pool->SendBatch(ctx_, b);
    EXPECT_TRUE(br.Exec().ok());
    std::string s;
    EXPECT_FALSE(br.QueryRow().Scan(&s));
    EXPECT_EQ(s, std::to_string(10 + 2 * round + 1));
    EXPECT_TRUE(br.Exec().ok());
    EXPECT_FALSE(br.QueryRow().Scan(&s));
    EXPECT_EQ(s, std::to_string(10 + 2 * round + 2));
    EXPECT_FALSE(br.Close());
    EXPECT_EQ(counter.statements.load(), seen + 4);
  }
  auto prepared = PreparedOn(*pool);
  EXPECT_EQ(TextsOf(prepared), (std::vector<std::string>{ins, sum}));
  EXPECT_EQ(prepared.at(ins).runs, 5);
  EXPECT_EQ(prepared.at(sum).runs, 4);

  // A statement that does not prepare fails as it would unnamed; the ones
  // after it are skipped, and neither stays prepared.
  const std::string bad = "SELECT nope FROM cached_batch WHERE id = $1";
  const std::string after = "SELECT $1::int";
  Batch failing;
  failing.Queue(sum, {1});
  failing.Queue(bad, {1});
  failing.Queue(after, {1});
  BatchResults fr = pool->SendBatch(ctx_, failing);
  EXPECT_TRUE(fr.Query().ok());
  Error e = fr.Exec().err();
  ASSERT_NE(e.As<PgError>(), nullptr) << e.text();
  EXPECT_EQ(e.text(), "ERROR: column \"nope\" does not exist (SQLSTATE 42703)");
  EXPECT_TRUE(fr.Exec().err());
  EXPECT_EQ(TextsOf(PreparedOn(*pool)), (std::vector<std::string>{ins, sum}));

  // A stale statement in a batch outside a transaction: the batch goes once
  // more as a whole, and its write stays once.
  ASSERT_TRUE(pool->Exec(ctx_, "ALTER TABLE cached_batch ALTER COLUMN v TYPE bigint").ok());
  Batch stale;
  stale.Queue(ins, {50, int64_t{1} << 40});
  stale.Queue("SELECT v::text FROM cached_batch WHERE id = $1", {50});
  const int seen = counter.statements.load();
  BatchResults sr = pool->SendBatch(ctx_, stale);
  EXPECT_TRUE(sr.Exec().ok());
  std::string v;
  EXPECT_FALSE(sr.QueryRow().Scan(&v));
  EXPECT_EQ(v, "1099511627776");
  EXPECT_FALSE(sr.Close());
  EXPECT_EQ(counter.statements.load(), seen + 2);
  EXPECT_EQ(TextOf(*pool, "SELECT count(*)::text FROM cached_batch WHERE id = $1", {50}), "1");

  // More texts in one batch than the cache holds.
  auto small = CachePool(1);
  Batch wide;
  for (int i = 0; i < 3; ++i) wide.Queue(fmt::format("SELECT '{}' || $1::text", i), {i});
  wide.Queue("SELECT '0' || $1::text", {9});
  BatchResults wr = small->SendBatch(ctx_, wide);
  for (const char* want : {"00", "11", "22", "09"}) {
    std::string got;
    EXPECT_FALSE(wr.QueryRow().Scan(&got));
    EXPECT_EQ(got, want);
  }
  EXPECT_FALSE(wr.Close());
  EXPECT_EQ(TextOf(*small, "SELECT '0' || $1::text", {1}), "01");
  EXPECT_EQ(TextsOf(PreparedOn(*small)), std::vector<std::string>{"SELECT '0' || $1::text"});
}

}  // namespace
}  // namespace tulmar::dbl
