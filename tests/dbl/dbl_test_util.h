#pragma once
// Shared by the dbl tests: handle settings for the suite's database, and a
// pool decorator that lets a test change or fail chosen statements.

#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dbl/args.h"
#include "dbl/dbl.h"
#include "dbl/sqlquery.h"
#include "dbl/trace.h"
#include "dbl/transaction.h"
#include "ds/groups.h"
#include "helpers/time.h"
#include "log/log.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl::testing {

// The db-* settings that reach the database of `conninfo`.
inline DBConfig ConfigFor(const std::string& conninfo) {
  auto cfg = testsupport::DBConfigOf(conninfo);
  if (!cfg.ok()) {
    ADD_FAILURE() << cfg.err().text();
    return DBConfig{};
  }
  return *cfg;
}

// What a decorator does with a statement: run it as is (nullopt), run
// another text instead, or fail with an error.
struct Hook {
  std::function<std::optional<std::string>(std::string_view sql)> rewrite;
  std::function<helpers::Error(std::string_view sql)> fail;

  std::string Apply(std::string_view sql) const {
    if (rewrite)
      if (auto r = rewrite(sql)) return *r;
    return std::string(sql);
  }
  helpers::Error Failure(std::string_view sql) const { return fail ? fail(sql) : helpers::Error(); }
};

// Exec, Query, CopyFrom and SendBatch of Base, forwarded to `inner` with
// every statement through the hook: a statement that is to fail is not sent
// (in a batch: nothing is), the others go rewritten.
template <class Base>
class HookedStatements : public Base {
 public:
  helpers::Res<int64_t> CopyFrom(const Context& ctx, const Identifier& t, const std::vector<std::string>& c,
                                 CopySource& r) override {
    return inner_->CopyFrom(ctx, t, c, r);
  }
  helpers::Res<CommandTag> Exec(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    if (auto e = hook_->Failure(sql)) return e;
    return inner_->Exec(ctx, hook_->Apply(sql), args);
  }
  helpers::Res<Rows> Query(const Context& ctx, std::string_view sql, const Args& args = {}) override {
    if (auto e = hook_->Failure(sql)) return e;
    return inner_->Query(ctx, hook_->Apply(sql), args);
  }
  BatchResults SendBatch(const Context& ctx, const Batch& b) override {
    Batch hooked;
    for (const Batch::QueuedQuery& q : b.Queries()) {
      if (auto e = hook_->Failure(q.sql)) return BatchResults(e);
      hooked.Queue(hook_->Apply(q.sql), q.args);
    }
    return inner_->SendBatch(ctx, hooked);
  }

 protected:
  HookedStatements(Pgx* inner, const Hook* hook) : inner_(inner), hook_(hook) {}
  const Hook* hook() const { return hook_; }

 private:
  Pgx* inner_;
  const Hook* hook_;
};

// A transaction whose statements pass through the hook.
class HookedTx final : public HookedStatements<PgxTx> {
 public:
  HookedTx(std::unique_ptr<PgxTx> inner, const Hook* hook)
      : HookedStatements(inner.get(), hook), inner_(std::move(inner)) {}
  helpers::Res<std::unique_ptr<PgxTx>> Begin(const Context& ctx) override {
    auto t = inner_->Begin(ctx);
    if (!t.ok()) return t.err();
    return std::unique_ptr<PgxTx>(new HookedTx(std::move(*t), hook()));
  }
  helpers::Error Commit(const Context& ctx) override { return inner_->Commit(ctx); }
  helpers::Error Rollback(const Context& ctx) override { return inner_->Rollback(ctx); }

 private:
  std::unique_ptr<PgxTx> inner_;
};

class HookedConn final : public HookedStatements<Connection> {
 public:
  HookedConn(std::unique_ptr<Connection> inner, const Hook* hook)
      : HookedStatements(inner.get(), hook), inner_(std::move(inner)) {}
  helpers::Res<std::unique_ptr<PgxTx>> Begin(const Context& ctx) override { return inner_->Begin(ctx); }
  helpers::Error Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  void Release() override { inner_->Release(); }
  void Destroy() override { inner_->Destroy(); }

 private:
  std::unique_ptr<Connection> inner_;
};

// Forwards everything to a real pool, passing statements through the hook;
// those of its transactions too when `hookTransactions` is set.
class HookedPool final : public HookedStatements<PgxPool> {
 public:
  explicit HookedPool(std::shared_ptr<PgxPool> inner) : HookedStatements(inner.get(), &hook), inner_(std::move(inner)) {}
  Hook hook;
  bool hookTransactions = false;

  helpers::Res<std::unique_ptr<PgxTx>> Begin(const Context& ctx) override {
    auto t = inner_->Begin(ctx);
    if (!t.ok() || !hookTransactions) return t;
    return std::unique_ptr<PgxTx>(new HookedTx(std::move(*t), &hook));
  }
  helpers::Res<std::unique_ptr<Connection>> Acquire(const Context& ctx) override {
    auto c = inner_->Acquire(ctx);
    if (!c.ok()) return c.err();
    return std::unique_ptr<Connection>(new HookedConn(std::move(*c), &hook));
  }
  helpers::Error Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  PoolStat Stat() const override { return inner_->Stat(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<PgxPool> inner_;
};

// A pool over the suite's database, every statement traced into `tracer`.
inline std::unique_ptr<Pool> NewPool(const std::string& conninfo, int max_conns,
                                     TraceLogger* tracer = nullptr) {
  DBConfig cfg = ConfigFor(conninfo);
  cfg.MaxOpenConns = max_conns;
  cfg.MaxIdleConns = 0;
  auto pc = BuildPoolConfig(cfg);
  EXPECT_TRUE(pc.ok()) << pc.err().text();
  pc->Tracer = tracer;
  auto pool = Pool::New(std::move(*pc));
  EXPECT_TRUE(pool.ok()) << pool.err().text();
  return std::move(*pool);
}

// Counts the statements a handle sends.
class StatementCounter final : public TraceLogger {
 public:
  void Log(const Context&, TraceLevel, std::string_view, const TraceData& data) override {
    if (data.sql) ++statements;
  }
  std::atomic<int> statements{0};
};

// One statement as the trace saw it.
struct SentStatement {
  std::string msg;  // "Query", "BatchQuery", ...
  std::string sql;
  std::vector<std::string> args;  // as text, "<NULL>" for a null
};

// Keeps the statements a handle sends while recording, with their trace
// message and arguments.
class StatementLog final : public TraceLogger {
 public:
  void Log(const Context&, TraceLevel, std::string_view msg, const TraceData& data) override;
  // What `work` sent.
  std::vector<SentStatement> During(const std::function<void()>& work) {
    {
      std::lock_guard lock(mu_);
      sent_.clear();
    }
    recording_ = true;
    work();
    recording_ = false;
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::atomic<bool> recording_{false};
  std::mutex mu_;
  std::vector<SentStatement> sent_;
};

// SQL (several statements allowed) inside the transaction of `tx`; the
// first cell of the last one's result.
inline std::string TxQueryValue(DBL& tx, const std::string& sql) {
  std::string out;
  auto rows = tx.Tx.db->Query(Context::Background(), sql);
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.err().text();
  if (rows.ok() && rows->Next()) out = std::string(rows->Value(0));
  return out;
}

// Runs `work` in a transaction of `d` that is always rolled back.
inline void RunRolledBack(DBL& d, const std::function<void(DBL& tx)>& work) {
  const Outcome o = d.Tx.Run([&](DBL& tx) -> Outcome {
    work(tx);
    return {0, nullptr, helpers::Error::New("roll back")};
  });
  EXPECT_EQ(o.err.text(), "roll back");
}

// Suite fixture: `seed` stored in a fresh clone, and a handle over a
// counted pool whose statements, in its transactions too, pass through
// pool()->hook (cleared before every test).
class SeededReposTest : public testsupport::SchemaDatabaseTest {
 protected:
  static void SetUpSeeded(std::string_view seed, int maxConns) {
    SchemaDatabaseTest::SetUpTestSuite();
    error_.clear();
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(seed)); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    pool_ = std::make_shared<HookedPool>(std::shared_ptr<PgxPool>(NewPool(Conninfo(), maxConns, &counter_)));
    pool_->hookTransactions = true;
    db_ = std::make_unique<DBL>();
    if (helpers::Error e = db_->InitFromDB(pool_, "test", false)) error_ = e.text();
  }
  static void TearDownTestSuite() {
    db_.reset();
    pool_.reset();
    SchemaDatabaseTest::TearDownTestSuite();
  }
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (!error_.empty()) GTEST_FAIL() << error_;
    pool_->hook = {};
  }

  static DBL& db() { return *db_; }
  static HookedPool& pool() { return *pool_; }
  static StatementCounter& counter() { return counter_; }

  // SQL on a connection of its own (several statements allowed); the first
  // cell of the last one's result.
  static std::string SQL(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  // The same inside the transaction of `tx`.
  static std::string TxSQL(DBL& tx, const std::string& sql) { return TxQueryValue(tx, sql); }
  // Blocks until some session waits for a lock in this database.
  static void AwaitLockWaiter() {
    for (int i = 0; i < 6000; ++i) {
      if (SQL("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE NOT l.granted AND "
              "a.datname = current_database()") != "0")
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no session came to wait for a lock";
  }
  // Runs `first` and `second` in two transactions: first writes, then
  // second writes and waits for first's lock, then first commits. Returns
  // second's error.
  static helpers::Error TwoWriters(const std::function<helpers::Error(DBL&)>& first,
                                   const std::function<helpers::Error(DBL&)>& second) {
    std::promise<void> firstWrote, secondWaits;
    std::thread t([&] {
      const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome {
        helpers::Error e = first(tx);
        firstWrote.set_value();
        secondWaits.get_future().wait();
        return {0, nullptr, e};
      });
      EXPECT_FALSE(o.err) << o.err.text();
    });
    firstWrote.get_future().wait();
    std::thread waiter([&] {
      AwaitLockWaiter();
      secondWaits.set_value();
    });
    const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome { return {0, nullptr, second(tx)}; });
    waiter.join();
    t.join();
    return o.err;
  }
  // Runs `work` in a transaction that is always rolled back.
  static void RolledBack(const std::function<void(DBL& tx)>& work) { RunRolledBack(*db_, work); }

 private:
  static inline std::shared_ptr<HookedPool> pool_;
  static inline std::unique_ptr<DBL> db_;
  static inline StatementCounter counter_;
  static inline std::string error_;
};

// SeededReposTest with a second handle, on one connection, whose
// statements a StatementLog keeps while During runs.
class LoggedReposTest : public SeededReposTest {
 protected:
  static void SetUpLogged(std::string_view seed, int maxConns) {
    SetUpSeeded(seed, maxConns);
    log_ = std::make_unique<StatementLog>();
    logged_ = std::make_unique<DBL>();
    std::shared_ptr<PgxPool> pool(NewPool(Conninfo(), 1, log_.get()));
    if (helpers::Error e = logged_->InitFromDB(pool, "test", false)) ADD_FAILURE() << e.text();
  }
  static void TearDownTestSuite() {
    logged_.reset();
    log_.reset();
    SeededReposTest::TearDownTestSuite();
  }
  // The handle whose statements the log sees.
  static DBL& logged() { return *logged_; }
  static std::vector<SentStatement> During(const std::function<void()>& work) { return log_->During(work); }

  // For a table whose rows include one named after each of `values`: a list
  // read filtered on each name (with a sort and a page) sends one statement,
  // the same text as for the name "plain", and returns that row alone.
  // `read(handle, query)` is the repository's list read on the handle.
  template <class Read>
  static void ExpectValuesKeepTheStatement(std::string_view table, const std::vector<std::string>& values,
                                           Read read) {
    auto run = [&](const std::string& name) {
      QueryParams p{{"name", name}, {"sort", "name:desc"}, {"take", "5,0"}};
      Query q = NewQuery();
      EXPECT_FALSE(q.PopulateFromRequest(p, table)) << name;
      std::vector<std::string> names;
      const std::vector<SentStatement> sent = During([&] {
        auto page = read(logged(), q);
        ASSERT_TRUE(page.ok()) << page.err().text();
        for (const auto& rec : *page->Items) names.push_back(rec.Name);
      });
      EXPECT_EQ(sent.size(), 1u) << name;
      return std::pair{sent.empty() ? std::string() : sent.front().sql, names};
    };
    const std::string plain = run("plain").first;
    for (const std::string& v : values) {
      auto [sql, names] = run(v);
      EXPECT_EQ(sql, plain) << v;
      EXPECT_EQ(names, std::vector<std::string>{v}) << v;
    }
  }

 private:
  static inline std::unique_ptr<StatementLog> log_;
  static inline std::unique_ptr<DBL> logged_;
};

// File versions for the file-set reads: file 1 has versions 1 to 3, file 2
// versions 1 and 2, files 3 (in dir "inc") and 4 version 1, file 9 none.
// The source of version v of file f is the base64 of "f.v".
inline constexpr char kFileSetSeed[] =
    "INSERT INTO file_versions (file_id, version, name, source, sha, dir, git_sha, created_at) VALUES "
    "(1, 1, 'main.qtx', 'MS4x', 's11', '', '', NOW()), (1, 2, 'main.qtx', 'MS4y', 's12', '', '', NOW()), "
    "(1, 3, 'main.qtx', 'MS4z', 's13', '', '', NOW()), (2, 1, 'b.qtx', 'Mi4x', 's21', '', '', NOW()), "
    "(2, 2, 'b.qtx', 'Mi4y', 's22', '', '', NOW()), (3, 1, 'c.qtx', 'My4x', 's31', 'inc', '', NOW()), "
    "(4, 1, 'd.qtx', 'NC4x', 's41', '', '', NOW())";

// A file version named by file and version only.
inline ds::FileVersion FileAt(int64_t id, int64_t version) { return {.FileID = id, .Version = version}; }

// "file:version" of the main file, then "|file:version" of each include.
inline std::string FileSetText(const ds::FileVersion& main, const ds::List<ds::FileVersion>& includes) {
  std::string out = std::to_string(main.FileID) + ":" + std::to_string(main.Version);
  for (const ds::FileVersion& f : includes.value_or(std::vector<ds::FileVersion>{}))
    out += "|" + std::to_string(f.FileID) + ":" + std::to_string(f.Version);
  return out;
}

// The arguments as text, "<NULL>" for a null.
inline std::vector<std::string> Texts(const Args& args) {
  std::vector<std::string> out;
  for (const Arg& a : args) out.push_back(a.IsNull() ? "<NULL>" : a.Text());
  return out;
}

// The most rows any node of the statement's plan produced or filtered out,
// its loops together, as EXPLAIN ANALYZE of `sent` on `db` reports them:
// what a read costs, whatever the machine's speed. -1 when it cannot run.
inline int64_t PlanRows(Pgx& db, const SentStatement& sent) {
  Args args;
  for (const std::string& a : sent.args) args.emplace_back(a == "<NULL>" ? Arg(nullptr) : Arg(a));
  auto rows = db.Query(Context::Background(), "EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF) " + sent.sql, args);
  EXPECT_TRUE(rows.ok()) << sent.sql << ": " << rows.err().text();
  if (!rows.ok()) return -1;
  static const std::regex node(R"(rows=(\d+) loops=(\d+))"), removed(R"(Rows Removed by [A-Za-z ]+: (\d+))");
  int64_t most = 0, loops = 1;
  while (rows->Next()) {
    const std::string line(rows->Value(0));
    std::smatch m;
    if (std::regex_search(line, m, node)) {
      loops = static_cast<int64_t>(std::stoll(m[2]));
      most = std::max<int64_t>(most, std::stoll(m[1]) * loops);
    } else if (std::regex_search(line, m, removed)) {
      most = std::max<int64_t>(most, std::stoll(m[1]) * loops);
    }
  }
  rows->Close();
  return most;
}

inline void StatementLog::Log(const Context&, TraceLevel, std::string_view msg, const TraceData& data) {
  if (!recording_ || !data.sql) return;
  std::lock_guard lock(mu_);
  sent_.push_back({std::string(msg), std::string(*data.sql),
                   data.args != nullptr ? Texts(*data.args) : std::vector<std::string>{}});
}

// The debug lines recorded while it lives, the logger writing to nowhere.
class DebugLog {
 public:
  DebugLog() {
    log::ResetForTesting();
    devnull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    log::InitNewLogger(devnull_, log::kDebug);
    log::SetHistoryBuffer(64, 400, log::kDebug);
  }
  ~DebugLog() {
    log::ResetForTesting();
    ::close(devnull_);
  }
  // Every recorded line of every level, oldest first, with its level.
  std::vector<std::pair<int, std::string>> Lines() const {
    const log::Saved s = log::GetHistory();
    std::vector<std::pair<int, std::string>> out;
    const std::pair<int, const std::optional<std::vector<log::Msg>>*> levels[] = {
        {log::kError, &s.Errors}, {log::kWarning, &s.Warnings}, {log::kInfo, &s.Infos}, {log::kDebug, &s.Debugs}};
    for (const auto& [level, list] : levels)
      for (const log::Msg& m : list->value_or(std::vector<log::Msg>{}))
        if (!m.Msg.empty()) out.insert(out.begin(), {level, m.Msg});
    return out;
  }
  bool Debugged(std::string_view text) const {
    for (const auto& [level, line] : Lines())
      if (level == log::kDebug && line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  int devnull_ = -1;
};

// Records by their ID.
template <class T>
std::map<int64_t, T> ByID(const std::vector<T>& list) {
  std::map<int64_t, T> out;
  for (const T& r : list) out[r.ID] = r;
  return out;
}

// The records' IDs, sorted.
template <class T>
std::vector<int64_t> IDs(const std::vector<T>& list) {
  std::vector<int64_t> out;
  for (const T& r : list) out.push_back(r.ID);
  std::sort(out.begin(), out.end());
  return out;
}

// The warnings the history buffer holds, oldest first.
inline std::vector<std::string> Warnings() {
  std::vector<std::string> out;
  for (const log::Msg& m : log::GetHistory().Warnings.value_or(std::vector<log::Msg>{}))
    if (!m.Msg.empty()) out.insert(out.begin(), m.Msg);
  return out;
}

// Request values that would change a statement if they reached its text:
// quotes, comment and placeholder marks, wild cards, array braces, NULL.
inline const std::vector<std::string>& HostileValues() {
  static const std::vector<std::string> v = {"'", "--", "?", "$1", "\\", "%", "_",
                                             "\"", "{", "}", "NULL", "", "' OR '1'='1"};
  return v;
}

// The instant of an RFC 3339 text.
inline helpers::Time At(std::string_view rfc3339) { return *helpers::Time::ParseRFC3339(rfc3339); }

}  // namespace tulmar::dbl::testing
