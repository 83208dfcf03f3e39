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
#include "dbl/trace.h"

namespace tulmar::dbl::detail {

class PgConn {
 public:
  // Opens a connection without blocking past the context's deadline; gives
  // up as well once *abort (may be null) turns true.
  static helpers::Res<std::unique_ptr<PgConn>> Connect(const std::string& conninfo,
                                                       const Context& ctx,
                                                       const std::atomic<bool>* abort,
                                                       TraceLogger* tracer);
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

 private:
  PgConn(PGconn* c, TraceLogger* tracer);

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
};

// Begins a transaction on `conn`; `owner` (may be null) is the pooled
// connection it holds and gives back when it ends.
helpers::Res<std::unique_ptr<PgxTx>> BeginTx(const Context& ctx, PgConn* conn,
                                             std::unique_ptr<Connection> owner);

}  // namespace tulmar::dbl::detail
