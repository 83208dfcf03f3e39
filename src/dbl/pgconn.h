#pragma once
// Internal to the package: one libpq connection and the transaction over it.
// Public headers never include this one (it pulls in libpq-fe.h).

#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/pgx.h"
#include "dbl/statement_cache.h"
#include "dbl/trace.h"

namespace tulmar::dbl::detail {

// Statements with arguments, and single SELECTs without, alone or in a
// batch, run as prepared statements of the connection (see StatementCache): the first run of a text prepares
// it in the same round trip, later runs only bind and execute. Traces show
// the text and arguments, never the statement name, and a prepare is not an
// event of its own.
//
// A cached statement that fails with an error a fresh prepare may cure (the
// plan's result type changed, the statement is gone, a name, type or
// argument no longer fits what the first prepare fixed: SQLSTATE 0A000,
// 26000, class 22 or 42) leaves the cache. Outside a transaction, where the
// failed statement left nothing behind, it is prepared again and run once
// more; a batch goes once more as a whole unless a statement before the
// failure began or ended a transaction. Inside a transaction the error has
// aborted it: the error is returned, and the caller's next call prepares
// afresh.
//
// Evicted statements are deallocated, each in a sync of its own, at the
// front of the next statement with arguments or batch that finds the
// connection outside a transaction (in the same round trip), or before an
// unprepared statement once a handful wait; never inside a
// transaction, where a failing DEALLOCATE would abort the caller's work.
// A connection opened anew starts with an empty cache; DISCARD ALL and
// DEALLOCATE ALL run through it empty it too.
class PgConn {
 public:
  // Opens a connection without blocking past the context's deadline; gives
  // up as well once *abort (may be null) turns true. `statement_cache` is
  // the number of prepared statements kept, 0 for none.
  static helpers::Res<std::unique_ptr<PgConn>> Connect(
      const std::string& conninfo, const Context& ctx, const std::atomic<bool>* abort,
      TraceLogger* tracer, size_t statement_cache);
  ~PgConn();
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  helpers::Res<CommandTag> Exec(const Context& ctx, std::string_view sql, const Args& args);
  helpers::Res<Rows> Query(const Context& ctx, std::string_view sql, const Args& args);
  BatchResults SendBatch(const Context& ctx, const Batch& batch);
  helpers::Res<int64_t> CopyFrom(const Context& ctx, const Identifier& table,
                                 const std::vector<std::string>& columns, CopySource& rows);
  helpers::Error Ping(const Context& ctx);

  // Fit for the next user: open, outside any transaction, nothing pending.
  bool Reusable() const;
  // For an idle connection: takes in what the server sent meanwhile (a
  // shutdown message, the end of the stream) without blocking.
  bool CheckAlive();

  SteadyClock::time_point created_at;
  SteadyClock::time_point last_used;  // set by the pool when it comes back
  bool api_share = false;             // counted in the pool's API share while held

 private:
  struct BatchStep;

  PgConn(PGconn* c, TraceLogger* tracer, size_t statement_cache);

  // Exec and Query: a statement with arguments through the cache, any other
  // through Run.
  helpers::Error Statement(const Context& ctx, std::string_view sql, const Args& args,
                           ResultPtr* last);
  helpers::Error RunPrepared(const Context& ctx, std::string_view sql, const Args& args,
                             ResultPtr* last);
  // One round trip in pipeline mode: the evicted names deallocated, `sql`
  // prepared as `name` when `prepare`, and `name` run.
  helpers::Error PipelinePrepared(const Context& ctx, const std::vector<std::string>& evicted,
                                  bool prepare, std::string_view sql, const std::string& name,
                                  const Args& args, ResultPtr* last, bool* prepare_failed);
  // One round trip of a batch; `retry` tells whether the batch failed only
  // on a stale cached statement and may go once more. Durations count from
  // `start`.
  helpers::Error BatchAttempt(const Context& ctx, const std::vector<Batch::QueuedQuery>& qs,
                              SteadyClock::time_point start,
                              std::vector<BatchResults::Item>* items,
                              std::vector<SteadyClock::duration>* spent, bool* retry);
  // Sends the deallocations that wait, alone; for a connection outside a
  // transaction.
  helpers::Error Deallocate(const Context& ctx);
  bool OutsideTx() const;
  bool Cacheable(std::string_view sql, const Args& args) const;

  helpers::Error PipelineEnter();
  helpers::Error PipelineExit();
  // Each name its own DEALLOCATE and sync, so a failing one touches nothing else.
  bool QueueDeallocate(const std::vector<std::string>& names);
  helpers::Error ReadDeallocate(const Context& ctx, size_t n);
  bool QueuePrepared(const std::string& name, const Args& args);
  // The results of one queued statement: `res` gets the last good one, `err`
  // the first error; the return value is a failure of the connection.
  helpers::Error PipelineResult(const Context& ctx, ResultPtr* res, helpers::Error* err);
  helpers::Error PipelineSync(const Context& ctx);
  // A cached statement failed with `err`: drops what it made stale.
  // Returns whether a fresh prepare may cure it.
  bool DropStale(std::string_view sql, const std::string& name, const helpers::Error& err);

  helpers::Error Send(std::string_view sql, const Args& args, bool simple);
  // Collects every result of the statement in flight; `last` gets the last
  // one that was not an error.
  helpers::Error Collect(const Context& ctx, ResultPtr* last);
  helpers::Error Run(const Context& ctx, std::string_view sql, const Args& args, bool simple,
                     ResultPtr* last);
  // Sends what is buffered and reads until a result is ready. At the
  // deadline the statement is cancelled on the server and the connection
  // given up: its state is unknown.
  helpers::Error Await(const Context& ctx);
  helpers::Error Broken(helpers::Error e);
  helpers::Error ConnError() const;
  void CancelAsync();
  void Trace(const Context& ctx, std::string_view msg, std::optional<std::string_view> sql,
             const Args* args, SteadyClock::duration d, const helpers::Error& err);

  PGconn* c_;
  TraceLogger* tracer_;
  bool broken_ = false;
  StatementCache stmts_;
};

// Begins a transaction on `conn`; `owner` (may be null) is the pooled
// connection it holds and gives back when it ends.
helpers::Res<std::unique_ptr<PgxTx>> BeginTx(const Context& ctx, PgConn* conn,
                                             std::unique_ptr<Connection> owner);

}  // namespace tulmar::dbl::detail
