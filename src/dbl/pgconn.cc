#include "dbl/pgconn.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

namespace tulmar::dbl::detail {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

// Rows of a bulk copy are sent in chunks of about this size.
constexpr size_t kCopyChunk = 64 * 1024;
// While a connect may be aborted, the wait for the socket is cut into slices.
constexpr auto kAbortSlice = std::chrono::milliseconds(100);

const Error ErrConnBroken = Error::New("conn closed");
const Error ErrBatchAborted = Error::New("batch aborted: an earlier statement failed");

std::string Trimmed(const char* s) {
  std::string t = s ? s : "";
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\t')) t.pop_back();
  return t;
}

std::string Field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v ? v : "";
}

Error ResultError(const PGresult* r) {
  PgError pe;
  pe.Severity = Field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (pe.Severity.empty()) pe.Severity = Field(r, PG_DIAG_SEVERITY);
  pe.Code = Field(r, PG_DIAG_SQLSTATE);
  pe.Message = Field(r, PG_DIAG_MESSAGE_PRIMARY);
  pe.Detail = Field(r, PG_DIAG_MESSAGE_DETAIL);
  pe.Hint = Field(r, PG_DIAG_MESSAGE_HINT);
  pe.SchemaName = Field(r, PG_DIAG_SCHEMA_NAME);
  pe.TableName = Field(r, PG_DIAG_TABLE_NAME);
  pe.ColumnName = Field(r, PG_DIAG_COLUMN_NAME);
  pe.ConstraintName = Field(r, PG_DIAG_CONSTRAINT_NAME);
  if (pe.Code.empty()) {
    // Made by libpq itself (a lost connection): no server fields.
    std::string text = Trimmed(PQresultErrorMessage(r));
    if (text.empty()) text = "unexpected result from server";
    return Error::New(std::move(text));
  }
  std::string text = fmt::format("{}: {} (SQLSTATE {})", pe.Severity, pe.Message, pe.Code);
  return Error::Typed(std::move(text), std::move(pe));
}

int PollTimeoutMs(SteadyClock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  if (ms < 0) return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void IgnoreNotice(void*, const char*) {}

void AppendCopyText(std::string& out, const Arg& a) {
  if (a.IsNull()) {
    out += "\\N";
    return;
  }
  for (char c : a.Text()) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
}

}  // namespace

PgConn::PgConn(PGconn* c, TraceLogger* tracer) : c_(c), tracer_(tracer) {
  created_at = last_used = SteadyClock::now();
  // Notices (NOTICE: ... skipping) would go to standard error otherwise.
  PQsetNoticeProcessor(c_, IgnoreNotice, nullptr);
}

PgConn::~PgConn() { PQfinish(c_); }

Res<std::unique_ptr<PgConn>> PgConn::Connect(const std::string& conninfo, const Context& ctx,
                                             const std::atomic<bool>* abort,
                                             TraceLogger* tracer) {
  PGconn* c = PQconnectStart(conninfo.c_str());
  if (c == nullptr) return Error::New("failed to connect: out of memory");
  auto fail = [&](Error e) {
    PQfinish(c);
    return e;
  };
  if (PQstatus(c) == CONNECTION_BAD) return fail(Error::New(Trimmed(PQerrorMessage(c))));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail(Error::New(Trimmed(PQerrorMessage(c))));
    const short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    for (;;) {
      if (abort != nullptr && abort->load()) return fail(Error::New("failed to connect: pool closed"));
      int timeout = -1;
      if (ctx.HasDeadline()) {
        const auto left = ctx.Deadline() - SteadyClock::now();
        if (left <= SteadyClock::duration::zero())
          return fail(Errorf("failed to connect: {}", ErrDeadlineExceeded));
        timeout = PollTimeoutMs(left);
      }
      if (abort != nullptr) {
        const int slice = static_cast<int>(kAbortSlice.count());
        if (timeout < 0 || timeout > slice) timeout = slice;
      }
      pollfd p{PQsocket(c), events, 0};
      const int n = poll(&p, 1, timeout);
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return fail(Errorf("failed to connect: poll: {}", std::strerror(errno)));
    }
    st = PQconnectPoll(c);
  }
  return std::unique_ptr<PgConn>(new PgConn(c, tracer));
}

Error PgConn::Broken(Error e) {
  broken_ = true;
  return e;
}

Error PgConn::ConnError() const {
  std::string text = Trimmed(PQerrorMessage(c_));
  if (text.empty()) return ErrConnBroken;
  return Error::New(std::move(text));
}

void PgConn::CancelAsync() {
  PGcancel* cancel = PQgetCancel(c_);
  if (cancel == nullptr) return;
  // PQcancel opens a connection of its own and waits for the server; a
  // server that does not answer must not hold up the caller.
  std::thread([cancel] {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }).detach();
}

Error PgConn::Await(const Context& ctx) {
  for (;;) {
    const int f = PQflush(c_);
    if (f < 0) return Broken(ConnError());
    if (f == 0 && PQisBusy(c_) == 0) return {};
    int timeout = -1;
    if (ctx.HasDeadline()) {
      const auto left = ctx.Deadline() - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) {
        CancelAsync();
        return Broken(ErrDeadlineExceeded);
      }
      timeout = PollTimeoutMs(left);
    }
    pollfd p{PQsocket(c_), static_cast<short>(POLLIN | (f == 1 ? POLLOUT : 0)), 0};
    const int n = poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Broken(Errorf("poll: {}", std::strerror(errno)));
    }
    if (n > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      if (PQconsumeInput(c_) == 0) return Broken(ConnError());
    }
  }
}

Error PgConn::Send(std::string_view sql, const Args& args, bool simple) {
  if (broken_) return ErrConnBroken;
  const std::string text(sql);
  int ok;
  if (simple) {
    ok = PQsendQuery(c_, text.c_str());
  } else {
    std::vector<const char*> values(args.size());
    for (size_t i = 0; i < args.size(); ++i)
      values[i] = args[i].IsNull() ? nullptr : args[i].Text().c_str();
    ok = PQsendQueryParams(c_, text.c_str(), static_cast<int>(args.size()), nullptr, values.data(),
                           nullptr, nullptr, 0);
  }
  if (ok == 1) return {};
  Error e = ConnError();
  // A refused send on a healthy connection (too many arguments) leaves it usable.
  if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
  return e;
}

Error PgConn::Collect(const Context& ctx, ResultPtr* last) {
  Error first;
  for (;;) {
    if (Error w = Await(ctx)) return w;
    PGresult* raw = PQgetResult(c_);
    if (raw == nullptr) break;
    ResultPtr r = AdoptResult(raw);
    switch (PQresultStatus(raw)) {
      case PGRES_COPY_IN:
        // Copy data goes through CopyFrom only.
        PQputCopyEnd(c_, "COPY FROM STDIN is not supported here");
        break;
      case PGRES_COPY_OUT: {
        char* buf = nullptr;
        int n;
        while ((n = PQgetCopyData(c_, &buf, 0)) > 0) PQfreemem(buf);
        if (n == -2) return Broken(ConnError());
        if (!first) first = Error::New("COPY TO STDOUT is not supported");
        break;
      }
      case PGRES_COPY_BOTH:
        return Broken(Error::New("unexpected COPY BOTH from server"));
      case PGRES_BAD_RESPONSE:
      case PGRES_NONFATAL_ERROR:
      case PGRES_FATAL_ERROR:
        if (!first) first = ResultError(raw);
        break;
      default:
        *last = std::move(r);
    }
  }
  if (first && PQstatus(c_) != CONNECTION_OK) broken_ = true;
  return first;
}

Error PgConn::Run(const Context& ctx, std::string_view sql, const Args& args, bool simple,
                  ResultPtr* last) {
  if (ctx.Expired()) return ErrDeadlineExceeded;
  if (Error e = Send(sql, args, simple)) return e;
  return Collect(ctx, last);
}

void PgConn::Trace(const Context& ctx, std::string_view msg, std::optional<std::string_view> sql,
                   const Args* args, SteadyClock::duration d, const Error& err) {
  if (tracer_ == nullptr) return;
  TraceData data;
  data.sql = sql;
  data.args = args;
  data.time = helpers::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()};
  data.err = err;
  tracer_->Log(ctx, err ? TraceLevel::Error : TraceLevel::Info, msg, data);
}

Res<CommandTag> PgConn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  const auto start = SteadyClock::now();
  ResultPtr last;
  Error err = Run(ctx, sql, args, args.empty(), &last);
  Trace(ctx, "Query", sql, &args, SteadyClock::now() - start, err);
  if (err) return err;
  return CommandTag(last ? PQcmdStatus(last.get()) : "");
}

Res<Rows> PgConn::Query(const Context& ctx, std::string_view sql, const Args& args) {
  const auto start = SteadyClock::now();
  ResultPtr last;
  Error err = Run(ctx, sql, args, args.empty(), &last);
  Trace(ctx, "Query", sql, &args, SteadyClock::now() - start, err);
  if (err) return err;
  return Rows(std::move(last));
}

Error PgConn::Ping(const Context& ctx) {
  // The empty statement: one round trip, nothing parsed, nothing traced.
  ResultPtr last;
  return Run(ctx, "", {}, true, &last);
}

BatchResults PgConn::SendBatch(const Context& ctx, const Batch& batch) {
  const auto start = SteadyClock::now();
  const auto& qs = batch.Queries();
  std::vector<BatchResults::Item> items;
  items.reserve(qs.size());
  Error first;
  auto close = [&](Error fatal) {
    // Statements that got no result of their own share the batch's failure.
    for (size_t i = items.size(); i < qs.size(); ++i) items.push_back({fatal, Rows()});
    if (!first) first = fatal;
    Trace(ctx, "BatchClose", std::nullopt, nullptr, SteadyClock::now() - start, first);
    return BatchResults(std::move(items), fatal);
  };
  if (broken_) return close(ErrConnBroken);
  if (ctx.Expired()) return close(ErrDeadlineExceeded);
  if (qs.empty()) return close({});

  if (PQenterPipelineMode(c_) != 1) return close(ConnError());
  // Non-blocking while the pipeline is sent, so that reading results and
  // sending the rest never wait on each other.
  PQsetnonblocking(c_, 1);
  for (const auto& q : qs) {
    std::vector<const char*> values(q.args.size());
    for (size_t i = 0; i < q.args.size(); ++i)
      values[i] = q.args[i].IsNull() ? nullptr : q.args[i].Text().c_str();
    if (PQsendQueryParams(c_, q.sql.c_str(), static_cast<int>(q.args.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) != 1)
      return close(Broken(ConnError()));
  }
  if (PQpipelineSync(c_) != 1) return close(Broken(ConnError()));

  auto prev = start;
  for (const auto& q : qs) {
    ResultPtr res;
    Error err;
    for (;;) {
      if (Error w = Await(ctx)) return close(w);
      PGresult* raw = PQgetResult(c_);
      if (raw == nullptr) break;
      ResultPtr r = AdoptResult(raw);
      const auto st = PQresultStatus(raw);
      if (st == PGRES_PIPELINE_ABORTED) {
        if (!err) err = ErrBatchAborted;
      } else if (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE) {
        if (!err) err = ResultError(raw);
      } else {
        res = std::move(r);
      }
    }
    const auto now = SteadyClock::now();
    Trace(ctx, "BatchQuery", q.sql, &q.args, now - prev, err);
    prev = now;
    if (err && !first) first = err;
    items.push_back({err, err ? Rows() : Rows(std::move(res))});
  }
  // The synchronisation point ends the pipeline.
  for (int empty = 0;;) {
    if (Error w = Await(ctx)) return close(w);
    PGresult* raw = PQgetResult(c_);
    if (raw == nullptr) {
      if (++empty > 2) return close(Broken(Error::New("pipeline ended without its sync")));
      continue;
    }
    const bool sync = PQresultStatus(raw) == PGRES_PIPELINE_SYNC;
    PQclear(raw);
    if (sync) break;
  }
  if (PQexitPipelineMode(c_) != 1) return close(Broken(ConnError()));
  PQsetnonblocking(c_, 0);
  return close({});
}

Res<int64_t> PgConn::CopyFrom(const Context& ctx, const Identifier& table,
                              const std::vector<std::string>& columns, CopySource& rows) {
  const auto start = SteadyClock::now();
  std::string sql = "COPY " + table.Sanitize() + " ( ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += Identifier{columns[i]}.Sanitize();
  }
  sql += " ) FROM STDIN";

  int64_t copied = 0;
  Error err = [&]() -> Error {
    if (ctx.Expired()) return ErrDeadlineExceeded;
    if (Error e = Send(sql, {}, true)) return e;
    if (Error w = Await(ctx)) return w;
    PGresult* raw = PQgetResult(c_);
    if (raw == nullptr) return Broken(Error::New("no result for COPY"));
    if (PQresultStatus(raw) != PGRES_COPY_IN) {
      ResultPtr r = AdoptResult(raw);
      Error e = ResultError(raw);
      ResultPtr rest;
      (void)Collect(ctx, &rest);
      return e;
    }
    PQclear(raw);

    std::string buf;
    Error src_err;
    auto flush = [&]() -> bool {
      if (buf.empty()) return true;
      if (PQputCopyData(c_, buf.data(), static_cast<int>(buf.size())) != 1) return false;
      buf.clear();
      return true;
    };
    while (rows.Next()) {
      auto values = rows.Values();
      if (!values.ok()) {
        src_err = values.err();
        break;
      }
      if (values->size() != columns.size()) {
        src_err = Errorf("expected {} values, got {} values", columns.size(), values->size());
        break;
      }
      for (size_t i = 0; i < values->size(); ++i) {
        if (i > 0) buf += '\t';
        AppendCopyText(buf, (*values)[i]);
      }
      buf += '\n';
      if (buf.size() >= kCopyChunk && !flush()) return Broken(ConnError());
      if (ctx.Expired()) {
        src_err = ErrDeadlineExceeded;
        break;
      }
    }
    if (!src_err) src_err = rows.Err();
    if (!src_err && !flush()) return Broken(ConnError());
    if (PQputCopyEnd(c_, src_err ? "copy source failed" : nullptr) != 1)
      return Broken(ConnError());
    ResultPtr last;
    Error e = Collect(ctx, &last);
    if (src_err) return src_err;
    if (e) return e;
    if (last) copied = CommandTag(PQcmdStatus(last.get())).RowsAffected();
    return {};
  }();
  Trace(ctx, "CopyFrom", sql, nullptr, SteadyClock::now() - start, err);
  if (err) return err;
  return copied;
}

bool PgConn::Reusable() const {
  return !broken_ && PQstatus(c_) == CONNECTION_OK &&
         PQtransactionStatus(c_) == PQTRANS_IDLE && PQpipelineStatus(c_) == PQ_PIPELINE_OFF;
}

bool PgConn::CheckAlive() {
  if (broken_ || PQstatus(c_) != CONNECTION_OK) return false;
  // A closing server sends its message and then ends the stream: read until
  // nothing more is waiting.
  for (int i = 0; i < 4; ++i) {
    pollfd p{PQsocket(c_), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    if (PQconsumeInput(c_) == 0) return false;
    (void)PQisBusy(c_);  // parses what arrived
    if (PQstatus(c_) != CONNECTION_OK) return false;
  }
  return PQtransactionStatus(c_) == PQTRANS_IDLE;
}

}  // namespace tulmar::dbl::detail
