#include "dbl/pgconn.h"
#include "dbl/api_calls.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <utility>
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

// libpq refuses more arguments; such a statement takes the unnamed path,
// which reports that and leaves the connection usable.
constexpr size_t kMaxStatementParams = 65535;
// Outside the prepared path deallocating costs a round trip of its own, so
// evicted names wait there until there are this many.
constexpr size_t kDeallocateAlone = 16;

// What a failed cached statement says about the cache.
enum class Staleness { None, One, All };

// libpq sends PGTZ and PGDATESTYLE as startup settings, which the server
// applies after the -c switches of `options`, so they would win over ours:
// for each one set in the environment whose setting `options` names, the
// statements that set it again ("" when none is needed).
std::string SwitchesOverridden(PGconn* c) {
  std::string options;
  if (PQconninfoOption* info = PQconninfo(c)) {
    for (PQconninfoOption* o = info; o->keyword != nullptr; ++o)
      if (std::strcmp(o->keyword, "options") == 0 && o->val != nullptr) options = o->val;
    PQconninfoFree(info);
  }
  static constexpr std::pair<const char*, std::string_view> kFromEnv[] = {{"PGTZ", "timezone"},
                                                                          {"PGDATESTYLE", "datestyle"}};
  std::string out;
  size_t at = 0;
  bool switchNext = false;
  while (at < options.size()) {
    const size_t end = std::min(options.find(' ', at), options.size());
    std::string_view word = std::string_view(options).substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    if (word == "-c") {
      switchNext = true;
      continue;
    }
    if (word.starts_with("-c")) word.remove_prefix(2);
    else if (word.starts_with("--")) word.remove_prefix(2);
    else if (!switchNext) continue;
    switchNext = false;
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(word.substr(0, eq));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    for (const auto& [env, setting] : kFromEnv) {
      if (name != setting || std::getenv(env) == nullptr) continue;
      const std::string value(word.substr(eq + 1));
      char* quoted = PQescapeLiteral(c, value.data(), value.size());
      if (quoted == nullptr) continue;
      out += "SET " + name + " TO " + quoted + ";";
      PQfreemem(quoted);
    }
  }
  return out;
}

Staleness StalenessOf(const Error& err) {
  const PgError* pe = err.As<PgError>();
  if (pe == nullptr) return Staleness::None;
  const std::string_view code = pe->Code;
  // Gone: the session lost its statements, or one was deallocated behind us.
  if (code == "26000") return Staleness::All;
  // A plan's result type changed: DDL ran, and other plans likely went stale too.
  if (code == "0A000")
    return pe->Message == "cached plan must not change result type" ? Staleness::All
                                                                     : Staleness::One;
  // Names, types and operators resolved at the first prepare, arguments read
  // as the types it fixed: a fresh prepare may resolve them differently.
  if (code.starts_with("42") || code.starts_with("22")) return Staleness::One;
  return Staleness::None;
}

// The tag of a statement that began or ended a transaction: a batch that ran
// one is not sent again.
bool ChangesTx(std::string_view tag) {
  for (std::string_view k : {"BEGIN", "START TRANSACTION", "COMMIT", "ROLLBACK", "PREPARE TRANSACTION"})
    if (tag.starts_with(k)) return true;
  return false;
}

std::vector<const char*> ParamValues(const Args& args) {
  std::vector<const char*> values(args.size());
  for (size_t i = 0; i < args.size(); ++i)
    values[i] = args[i].IsNull() ? nullptr : args[i].Text().c_str();
  return values;
}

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

PgConn::PgConn(PGconn* c, TraceLogger* tracer, size_t statement_cache)
    : c_(c), tracer_(tracer), stmts_(statement_cache) {
  created_at = last_used = SteadyClock::now();
  // Notices (NOTICE: ... skipping) would go to standard error otherwise.
  PQsetNoticeProcessor(c_, IgnoreNotice, nullptr);
}

PgConn::~PgConn() { PQfinish(c_); }

Res<std::unique_ptr<PgConn>> PgConn::Connect(const std::string& conninfo, const Context& ctx,
                                             const std::atomic<bool>* abort, TraceLogger* tracer,
                                             size_t statement_cache) {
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
  const std::string reset = SwitchesOverridden(c);
  std::unique_ptr<PgConn> conn(new PgConn(c, nullptr, statement_cache));
  if (!reset.empty())
    if (Error e = conn->Exec(ctx, reset, {}).err()) return Errorf("failed to connect: {}", e);
  conn->tracer_ = tracer;
  return conn;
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
    const std::vector<const char*> values = ParamValues(args);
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
      default: {
        // The session dropped every prepared statement, ours included.
        const std::string_view tag = PQcmdStatus(raw);
        if (tag == "DISCARD ALL" || tag == "DEALLOCATE ALL") stmts_.Forget();
        *last = std::move(r);
      }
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

bool PgConn::OutsideTx() const {
  return !broken_ && PQtransactionStatus(c_) == PQTRANS_IDLE &&
         PQpipelineStatus(c_) == PQ_PIPELINE_OFF;
}

namespace {

// One query without arguments that is worth keeping prepared: a single
// SELECT (or WITH) text. Anything with a semicolon may hold several
// statements and needs the simple protocol; other commands (transaction
// control, SET, DDL) stay unprepared as before.
bool pgconnSingleSelect(std::string_view sql) {
  if (sql.find(';') != std::string_view::npos) return false;
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  auto starts = [&](std::string_view word) {
    if (sql.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
    }
    const size_t end = i + word.size();
    return end == sql.size() || !(std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_');
  };
  return starts("SELECT") || starts("WITH");
}

}  // namespace

bool PgConn::Cacheable(std::string_view sql, const Args& args) const {
  if (!stmts_.enabled() || args.size() > kMaxStatementParams) return false;
  // Reads without arguments (whole-table lists) are planned once too.
  return !args.empty() || pgconnSingleSelect(sql);
}

Error PgConn::Statement(const Context& ctx, std::string_view sql, const Args& args,
                        ResultPtr* last) {
  if (Cacheable(sql, args)) {
    if (ctx.Expired()) return ErrDeadlineExceeded;
    return RunPrepared(ctx, sql, args, last);
  }
  if (stmts_.Evicted() >= kDeallocateAlone && !ctx.Expired() && OutsideTx()) {
    if (Error e = Deallocate(ctx); e && broken_) return e;
  }
  return Run(ctx, sql, args, args.empty(), last);
}

Error PgConn::RunPrepared(const Context& ctx, std::string_view sql, const Args& args,
                          ResultPtr* last) {
  if (broken_) return ErrConnBroken;
  const bool outside = OutsideTx();
  for (bool again = outside;;) {
    std::optional<std::string> name = stmts_.Find(sql);
    const bool hit = name.has_value();
    if (!hit) name = stmts_.Add(sql);
    const std::vector<std::string> evicted = outside ? stmts_.TakeEvicted() : std::vector<std::string>{};
    Error err;
    bool prepare_failed = false;
    if (hit && evicted.empty()) {
      // The usual case: bind and execute, as one message train like the
      // unnamed statement's.
      if (QueuePrepared(*name, args)) {
        err = Collect(ctx, last);
      } else {
        err = ConnError();
        if (PQstatus(c_) != CONNECTION_OK) broken_ = true;
      }
    } else {
      err = PipelinePrepared(ctx, evicted, !hit, sql, *name, args, last, &prepare_failed);
    }
    if (!err || broken_) return err;
    if (prepare_failed) {
      stmts_.Drop(sql, *name, false);
      return err;
    }
    // Freshly prepared, the statement failed as the unnamed one would have.
    if (!hit || !DropStale(sql, *name, err)) return err;
    // Outside a transaction the failed statement left nothing behind. Inside
    // one it aborted the transaction: the caller gets the error.
    if (!again || !OutsideTx()) return err;
    again = false;
    last->reset();
  }
}

Error PgConn::PipelinePrepared(const Context& ctx, const std::vector<std::string>& evicted,
                               bool prepare, std::string_view sql, const std::string& name,
                               const Args& args, ResultPtr* last, bool* prepare_failed) {
  if (Error e = PipelineEnter()) return e;
  const std::string text(sql);
  // Parse, bind, execute, sync: the unnamed statement's messages, only named.
  if (!QueueDeallocate(evicted) ||
      (prepare && PQsendPrepare(c_, name.c_str(), text.c_str(), 0, nullptr) != 1) ||
      !QueuePrepared(name, args) || PQpipelineSync(c_) != 1)
    return Broken(ConnError());
  if (Error e = ReadDeallocate(ctx, evicted.size())) return e;
  Error err;
  if (prepare) {
    ResultPtr done;
    if (Error e = PipelineResult(ctx, &done, &err)) return e;
    *prepare_failed = static_cast<bool>(err);
  }
  ResultPtr res;
  Error run_err;
  if (Error e = PipelineResult(ctx, &res, &run_err)) return e;
  if (Error e = PipelineSync(ctx)) return e;
  if (Error e = PipelineExit()) return e;
  if (err) return err;
  if (run_err) return run_err;
  *last = std::move(res);
  return {};
}

bool PgConn::DropStale(std::string_view sql, const std::string& name, const Error& err) {
  switch (StalenessOf(err)) {
    case Staleness::None:
      return false;
    case Staleness::One:
      stmts_.Drop(sql, name, true);
      return true;
    case Staleness::All:
      stmts_.DropAll();
      return true;
  }
  return false;
}

Error PgConn::Deallocate(const Context& ctx) {
  const std::vector<std::string> names = stmts_.TakeEvicted();
  if (names.empty()) return {};
  if (Error e = PipelineEnter()) return e;
  if (!QueueDeallocate(names)) return Broken(ConnError());
  if (Error e = ReadDeallocate(ctx, names.size())) return e;
  return PipelineExit();
}

Error PgConn::PipelineEnter() {
  if (PQenterPipelineMode(c_) != 1) return ConnError();
  // Non-blocking while the pipeline is sent, so that reading results and
  // sending the rest never wait on each other.
  PQsetnonblocking(c_, 1);
  return {};
}

Error PgConn::PipelineExit() {
  if (PQexitPipelineMode(c_) != 1) return Broken(ConnError());
  PQsetnonblocking(c_, 0);
  return {};
}

bool PgConn::QueueDeallocate(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    // Our own names only: letters, digits and '_'.
    const std::string sql = "DEALLOCATE " + n;
    if (PQsendQueryParams(c_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
        PQpipelineSync(c_) != 1)
      return false;
  }
  return true;
}

Error PgConn::ReadDeallocate(const Context& ctx, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // A statement that is gone already is as good as deallocated.
    ResultPtr res;
    Error ignored;
    if (Error e = PipelineResult(ctx, &res, &ignored)) return e;
    if (Error e = PipelineSync(ctx)) return e;
  }
  return {};
}

bool PgConn::QueuePrepared(const std::string& name, const Args& args) {
  const std::vector<const char*> values = ParamValues(args);
  return PQsendQueryPrepared(c_, name.c_str(), static_cast<int>(args.size()), values.data(),
                             nullptr, nullptr, 0) == 1;
}

Error PgConn::PipelineResult(const Context& ctx, ResultPtr* res, Error* err) {
  for (;;) {
    if (Error w = Await(ctx)) return w;
    PGresult* raw = PQgetResult(c_);
    if (raw == nullptr) return {};
    ResultPtr r = AdoptResult(raw);
    const auto st = PQresultStatus(raw);
    if (st == PGRES_PIPELINE_ABORTED) {
      if (!*err) *err = ErrBatchAborted;
    } else if (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR || st == PGRES_BAD_RESPONSE) {
      if (!*err) *err = ResultError(raw);
    } else {
      *res = std::move(r);
    }
  }
}

Error PgConn::PipelineSync(const Context& ctx) {
  for (int empty = 0;;) {
    if (Error w = Await(ctx)) return w;
    PGresult* raw = PQgetResult(c_);
    if (raw == nullptr) {
      if (++empty > 2) return Broken(Error::New("pipeline ended without its sync"));
      continue;
    }
    const bool sync = PQresultStatus(raw) == PGRES_PIPELINE_SYNC;
    PQclear(raw);
    if (sync) return {};
  }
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

Res<CommandTag> PgConn::Exec(const Context& given, std::string_view sql, const Args& args) {
  const Context ctx = APICallScope::Bounded(given);
  const auto start = SteadyClock::now();
  ResultPtr last;
  Error err = Statement(ctx, sql, args, &last);
  Trace(ctx, "Query", sql, &args, SteadyClock::now() - start, err);
  if (err) return err;
  return CommandTag(last ? PQcmdStatus(last.get()) : "");
}

Res<Rows> PgConn::Query(const Context& given, std::string_view sql, const Args& args) {
  const Context ctx = APICallScope::Bounded(given);
  const auto start = SteadyClock::now();
  ResultPtr last;
  Error err = Statement(ctx, sql, args, &last);
  Trace(ctx, "Query", sql, &args, SteadyClock::now() - start, err);
  if (err) return err;
  return Rows(std::move(last));
}

Error PgConn::Ping(const Context& ctx) {
  // The empty statement: one round trip, nothing parsed, nothing traced.
  ResultPtr last;
  return Run(ctx, "", {}, true, &last);
}

struct PgConn::BatchStep {
  std::string name;      // empty: the unnamed statement
  bool prepare = false;  // prepared in this round trip
  bool cached = false;   // prepared by an earlier call
};

BatchResults PgConn::SendBatch(const Context& given, const Batch& batch) {
  const Context ctx = APICallScope::Bounded(given);
  const auto start = SteadyClock::now();
  const auto& qs = batch.Queries();
  std::vector<BatchResults::Item> items;
  std::vector<SteadyClock::duration> spent;  // beside items
  items.reserve(qs.size());
  auto close = [&](Error fatal) {
    // Traced once the batch is done: a batch sent again is traced once.
    Error first;
    for (size_t i = 0; i < items.size(); ++i) {
      Trace(ctx, "BatchQuery", qs[i].sql, &qs[i].args, spent[i], items[i].err);
      if (items[i].err && !first) first = items[i].err;
    }
    // Statements that got no result of their own share the batch's failure.
    for (size_t i = items.size(); i < qs.size(); ++i) items.push_back({fatal, Rows()});
    if (!first) first = fatal;
    Trace(ctx, "BatchClose", std::nullopt, nullptr, SteadyClock::now() - start, first);
    return BatchResults(std::move(items), fatal);
  };
  if (broken_) return close(ErrConnBroken);
  if (ctx.Expired()) return close(ErrDeadlineExceeded);
  if (qs.empty()) return close({});

  for (bool again = OutsideTx();;) {
    items.clear();
    spent.clear();
    bool retry = false;
    if (Error fatal = BatchAttempt(ctx, qs, start, &items, &spent, &retry)) return close(fatal);
    // Outside a transaction the failed batch left nothing behind.
    if (!retry || !again || !OutsideTx()) break;
    again = false;
  }
  return close({});
}

Error PgConn::BatchAttempt(const Context& ctx, const std::vector<Batch::QueuedQuery>& qs,
                           SteadyClock::time_point start, std::vector<BatchResults::Item>* items,
                           std::vector<SteadyClock::duration>* spent, bool* retry) {
  const bool outside = OutsideTx();
  const std::vector<std::string> evicted = outside ? stmts_.TakeEvicted() : std::vector<std::string>{};
  std::vector<BatchStep> steps(qs.size());
  std::vector<std::string> fresh;  // names this batch prepares

  if (Error e = PipelineEnter()) return e;
  if (!QueueDeallocate(evicted)) return Broken(ConnError());
  for (size_t i = 0; i < qs.size(); ++i) {
    const auto& q = qs[i];
    BatchStep& step = steps[i];
    bool ok;
    if (!Cacheable(q.sql, q.args)) {
      const std::vector<const char*> values = ParamValues(q.args);
      ok = PQsendQueryParams(c_, q.sql.c_str(), static_cast<int>(q.args.size()), nullptr,
                             values.data(), nullptr, nullptr, 0) == 1;
    } else {
      if (auto name = stmts_.Find(q.sql)) {
        step.name = std::move(*name);
        step.cached = std::find(fresh.begin(), fresh.end(), step.name) == fresh.end();
        ok = true;
      } else {
        step.name = stmts_.Add(q.sql);
        step.prepare = true;
        fresh.push_back(step.name);
        ok = PQsendPrepare(c_, step.name.c_str(), q.sql.c_str(), 0, nullptr) == 1;
      }
      ok = ok && QueuePrepared(step.name, q.args);
    }
    if (!ok) return Broken(ConnError());
  }
  if (PQpipelineSync(c_) != 1) return Broken(ConnError());
  if (Error e = ReadDeallocate(ctx, evicted.size())) return e;

  auto prev = start;
  size_t failed = qs.size();
  bool changed_tx = false;  // before the failure
  for (size_t i = 0; i < qs.size(); ++i) {
    Error err;
    if (steps[i].prepare) {
      ResultPtr done;
      if (Error e = PipelineResult(ctx, &done, &err)) return e;
      // Not prepared (failed, or skipped after an earlier failure).
      if (err) stmts_.Drop(qs[i].sql, steps[i].name, false);
    }
    ResultPtr res;
    Error run_err;
    if (Error e = PipelineResult(ctx, &res, &run_err)) return e;
    if (!err) err = run_err;
    const auto now = SteadyClock::now();
    spent->push_back(now - prev);
    prev = now;
    if (err && failed == qs.size()) failed = i;
    if (!err && failed == qs.size() && res && ChangesTx(PQcmdStatus(res.get()))) changed_tx = true;
    items->push_back({err, err ? Rows() : Rows(std::move(res))});
  }
  // The synchronisation point ends the pipeline.
  if (Error e = PipelineSync(ctx)) return e;
  if (Error e = PipelineExit()) return e;

  if (failed < qs.size() && steps[failed].cached) {
    const bool stale = DropStale(qs[failed].sql, steps[failed].name, (*items)[failed].err);
    *retry = stale && outside && !changed_tx;
  }
  return {};
}

Res<int64_t> PgConn::CopyFrom(const Context& given, const Identifier& table,
                              const std::vector<std::string>& columns, CopySource& rows) {
  const Context ctx = APICallScope::Bounded(given);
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
