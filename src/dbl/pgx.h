#pragma once
// Pgx: whatever runs SQL. A pool, a connection taken from it and a
// transaction all offer the same operations, so a repository works unchanged
// on any of them:
//
//   auto rows = db.Query(ctx, "SELECT id, name FROM tags WHERE org_id = $1", {orgID});
//   if (!rows.ok()) return rows.err();
//   while (rows->Next()) ... rows->Value(0) ...
//
// Statements with arguments run one at a time through the extended protocol,
// as prepared statements each connection keeps (PoolConfig's
// StatementCacheCapacity): a text is parsed once per connection and only
// bound and executed afterwards. So is a single SELECT (or WITH) without
// arguments. Any other text without arguments goes through the simple
// protocol (one message, nothing prepared) and may hold several statements
// separated by semicolons; Query then returns the last one's rows.
// A pool lends a connection for one call only. None of these objects is for
// use by two threads at once except the pool.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/args.h"
#include "dbl/context.h"
#include "dbl/rows.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class PgxTx;

// Statements sent together in one round trip (libpq pipeline mode). Outside a
// transaction they form one implicit transaction: when one fails, none of
// them stays.
class Batch {
 public:
  struct QueuedQuery {
    std::string sql;
    Args args;
  };
  void Queue(std::string sql, Args args = {}) { queries_.push_back({std::move(sql), std::move(args)}); }
  size_t Len() const { return queries_.size(); }
  const std::vector<QueuedQuery>& Queries() const { return queries_; }

 private:
  std::vector<QueuedQuery> queries_;
};

// The results of a batch, read in the order the statements were queued.
// A failure of the batch as a whole (no connection) is returned by every call.
class BatchResults {
 public:
  struct Item {
    helpers::Error err;
    Rows rows;
  };
  BatchResults() = default;
  explicit BatchResults(helpers::Error err) : err_(std::move(err)) {}
  BatchResults(std::vector<Item> items, helpers::Error err)
      : items_(std::move(items)), err_(std::move(err)) {}

  helpers::Res<CommandTag> Exec();
  helpers::Res<Rows> Query();
  Row QueryRow();
  // The first error of the batch, none when every statement succeeded.
  helpers::Error Close();

 private:
  helpers::Res<Rows> NextItem();

  std::vector<Item> items_;
  size_t next_ = 0;
  helpers::Error err_;
};

// A table or column name, quoted when written: {"public", "tags"} gives
// "public"."tags".
class Identifier {
 public:
  Identifier(std::initializer_list<std::string> parts) : parts_(parts) {}  // NOLINT
  explicit Identifier(std::vector<std::string> parts) : parts_(std::move(parts)) {}
  std::string Sanitize() const;

 private:
  std::vector<std::string> parts_;
};

// The rows of a bulk copy, one Values() after each Next() that returned true.
class CopySource {
 public:
  virtual ~CopySource() = default;
  virtual bool Next() = 0;
  virtual helpers::Res<Args> Values() = 0;
  // An error that ended the rows early; the copy then fails with it.
  virtual helpers::Error Err() const = 0;
};

// A copy source over rows held in memory.
std::unique_ptr<CopySource> CopyFromRows(std::vector<Args> rows);

class Pgx {
 public:
  virtual ~Pgx() = default;

  // A transaction; on a transaction, a nested one (a savepoint).
  virtual helpers::Res<std::unique_ptr<PgxTx>> Begin(const Context& ctx) = 0;
  // COPY ... FROM STDIN; returns the number of rows copied.
  virtual helpers::Res<int64_t> CopyFrom(const Context& ctx, const Identifier& table,
                                         const std::vector<std::string>& columns,
                                         CopySource& rows) = 0;
  virtual helpers::Res<CommandTag> Exec(const Context& ctx, std::string_view sql,
                                        const Args& args = {}) = 0;
  // The whole result of a statement; a statement error is returned here, the
  // row set then holds nothing.
  virtual helpers::Res<Rows> Query(const Context& ctx, std::string_view sql,
                                   const Args& args = {}) = 0;
  virtual BatchResults SendBatch(const Context& ctx, const Batch& batch) = 0;

  // The first row of Query; its Scan reports ErrNoRows when there is none.
  Row QueryRow(const Context& ctx, std::string_view sql, const Args& args = {}) {
    return Row(Query(ctx, sql, args));
  }
};

// "tx is closed": the transaction was committed or rolled back already.
extern const helpers::Error ErrTxClosed;
// "commit unexpectedly resulted in rollback": COMMIT of a failed transaction.
extern const helpers::Error ErrTxCommitRollback;

// A transaction. Dropping one that is still open rolls it back. Begun on a
// pool it holds its own connection, which goes back when it ends; begun on a
// connection or transaction it must end before them.
class PgxTx : public Pgx {
 public:
  virtual helpers::Error Commit(const Context& ctx) = 0;
  virtual helpers::Error Rollback(const Context& ctx) = 0;
};

// Rolls the transaction back on every way out; after a commit the rollback
// finds it closed and does nothing.
class RollbackGuard {
 public:
  explicit RollbackGuard(PgxTx& tx) : tx_(tx) {}
  ~RollbackGuard();
  RollbackGuard(const RollbackGuard&) = delete;
  RollbackGuard& operator=(const RollbackGuard&) = delete;

 private:
  PgxTx& tx_;
};

// A connection held by one caller until Release (or until it is dropped),
// with what lives on it: a session advisory lock, session settings.
class Connection : public Pgx {
 public:
  virtual helpers::Error Ping(const Context& ctx) = 0;
  // Back to the pool. A connection inside a transaction, in a failed state or
  // past its lifetime is closed instead. Idempotent.
  virtual void Release() = 0;
  // Closes the connection (PostgreSQL drops its session state and locks) and
  // frees its place in the pool. Idempotent.
  virtual void Destroy() = 0;
};

// The pool's figures.
struct PoolStat {
  helpers::Duration AcquireDuration;  // total time of successful acquires
  int64_t AcquireCount = 0;           // successful acquires
  int32_t AcquiredConns = 0;          // in use now
  int64_t CanceledAcquireCount = 0;   // acquires that ran out of time
  int32_t ConstructingConns = 0;      // being opened now
  int64_t EmptyAcquireCount = 0;      // acquires that found no idle connection
  helpers::Duration EmptyAcquireWaitTime;  // their total time, when they succeeded
  int32_t IdleConns = 0;
  int32_t MaxConns = 0;
  int32_t APIConns = 0;                 // the API calls' share (PoolConfig::APIConns)
  int64_t MaxIdleDestroyCount = 0;      // closed for idling too long
  int64_t MaxLifetimeDestroyCount = 0;  // closed for living too long
  int64_t NewConnsCount = 0;            // opened since the start
};

class PgxPool : public Pgx {
 public:
  // A connection for the caller alone; waits for one until the context's
  // deadline (ErrDeadlineExceeded).
  virtual helpers::Res<std::unique_ptr<Connection>> Acquire(const Context& ctx) = 0;
  virtual helpers::Error Ping(const Context& ctx) = 0;
  virtual PoolStat Stat() const = 0;
  // Closes idle connections now and held ones when they come back.
  virtual void Close() = 0;
};

}  // namespace tulmar::dbl
