/*
 * Sends the replies, audit entries and deployment notices that API handlers share. A failure runs
 * through HandleError, which may first be deferred, then answers the caller, writes a debug line
 * and stores an audit entry in its own transaction. HandleErrorLogin puts an OAuth key into the
 * reply and leaves the rest to HandleError. Slow calls to the components go to a separate pool
 * that is started on first use.
 */
#include "tulmar/calls/api_handler.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <utility>

#include "dbl/log_entries.h"
#include "ds/config.h"
#include "ds/json.h"
#include "log/caller.h"
#include "log/log.h"
#include "qnats/fit_payload.h"
#include "qnats/subject.h"
#include "tulmar/calls/audit.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/calls/parse_request.h"
#include "tulmar/server.h"
#include "tulmar/runtime/work_pool.h"

namespace tulmar::tulmar {

using helpers::Error;

namespace {

constexpr std::string_view kNoTrace = "Not set";

// The request of the call, or the blank one of a failure that has none.
const ds::Request& requestOrBlank(maybe<ds::Request> req, ds::Request& blank) {
  // The result refers to the request or to `blank`, so the caller keeps `blank` alive as long as
  // it uses the result.
  if (req) return *req;
  blank.TraceID = kNoTrace;
  return blank;
}

// A value that cannot be packed becomes an empty Any, so one bad field does not cost the caller
// the whole error reply.
template <class T>
ds::Any anyOf(const T& v) {
  auto a = ds::MakeAny(v);
  return a.ok() ? std::move(a).value() : ds::Any();
}

// "details" of a failed configuration call.
ds::Map<std::string, ds::Any> detailsOf(const dbl::Object& object) {
  // As gives null for another type, so objects that are neither a config nor a config value leave
  // the details unset.
  if (const auto* c = object.As<ds::Config>()) {
    return std::map<std::string, ds::Any>{
        {"flag", anyOf(c->Flag)}, {"name", anyOf(c->Name)}, {"type", anyOf(c->Type)}};
  }
  if (const auto* v = object.As<ds::ConfigValue>()) return std::map<std::string, ds::Any>{{"flag", anyOf(v->Flag)}};
  return std::nullopt;
}

// Account, org and session of the acting session; the message marked while
// it impersonates.
void stampSession(ds::LogEntry& e, maybe<ds::Session> session, std::string_view msg) {
  e.Msg = std::string(msg);
  // Without a session the entry keeps its message, and its account, org and session ids stay at
  // their defaults.
  if (!session) return;
  e.AccountID = session->Account.ID;
  e.OrgID = session->Org.ID;
  e.SessionID = session->ID;
  if (session->Impersonate) e.Msg = fmt::format("[impersonating] {}", msg);
}

// Gives a deferred call its own copy, because the caller's session or request may be gone by the
// time it runs.
template <class T>
std::optional<T> copyOf(maybe<T> m) {
  return m ? std::optional<T>(*m) : std::nullopt;
}

}  // namespace

void AnswerFailedCall(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
  // The trace id, address and session are what the entry can still give;
  // a payload that does not decode leaves the request blank, and the
  // handler's own parse has already logged why.
  ds::Request req;
  // UnmarshalInto returns an error, so the negation means success; a payload without data is
  // parsed as an empty string and takes the same path.
  const bool decoded = !ds::UnmarshalInto(payload.data.value_or(""), req);
  std::optional<ds::Session> session;
  // The session is looked up again from the request's session id, as the failed handler's own is
  // out of reach here. Without an id the entry names no account.
  if (decoded && !req.SessionID.empty()) session = GetSession(h.DB(), req).session;
  h.HandleError(session, nullptr, decoded ? maybe<ds::Request>(req) : nullptr,
                "query failed, wrong query parameters?", 500, reply,
                Error::New("the handler ended with an exception"));
}

// For calls turned away with no request or session at hand: the reply and the entry carry the
// placeholder trace id, and the error text goes to the caller with code 400.
void AnswerRefusedCall(const apiHandler& h, const std::string& reply, const Error& err) {
  h.HandleError(nullptr, nullptr, nullptr, fmt::format("request invalid, {}", err.text()), 400, reply, err);
}

void apiHandler::publishError(std::string_view reply, const ds::ErrorMsg& em) const {
  ds::Response resp;
  resp.Error = em;
  // A failed error reply can only be logged; reporting it through HandleError would lead back to
  // publishing.
  if (Error err = PublishResponse(std::string(reply), resp)) log::Error("failed to publish on NATS: {}", err);
}

Error apiHandler::PublishResponse(const std::string& reply, const ds::Response& resp, bool gzip,
                                  std::source_location where) const {
  Error err = gzip ? nc_->PublishGzip(reply, resp) : nc_->Publish(reply, resp);
  // Only an oversized payload is handled further; success and other failures go back to the caller
  // as they are.
  const auto* sizes = err.As<qnats::PayloadTooLarge>();
  if (sizes == nullptr) return err;
  // Logged here because the result of the second publish replaces this error: when the small
  // refusal goes out, the caller sees success.
  HandleNatsError(err, where);
  ds::ErrorMsg em;
  em.TraceID = kNoTrace;
  em.ErrorCode = 500;
  em.ErrorMsg = fmt::format("reply of {} bytes exceeds the bus maximum of {} bytes", sizes->size, sizes->max);
  // A set Count marks a list reply, for which the caller can ask again in smaller pages.
  if (resp.Count) em.ErrorMsg += "; the list can be paged with take and skip";
  ds::Response refusal;
  refusal.Error = std::move(em);
  return nc_->Publish(reply, refusal);
}

void apiHandler::HandleError(maybe<ds::Session> session, const dbl::Object& object, maybe<ds::Request> reqIn,
                             std::string_view msg, int code, std::string_view reply, const Error& err,
                             std::source_location where) const {
  // Comes before any output, so a deferred attempt has sent no reply and stored no entry yet. The
  // closure owns copies of everything passed by reference or view and calls this method again with
  // the original source location.
  if (deferFailedAttempt([this, s = copyOf(session), object, r = copyOf(reqIn), msg = std::string(msg), code,
                          reply = std::string(reply), err, where] { HandleError(s, object, r, msg, code, reply, err, where); }))
    return;
  ds::Request blank;
  const ds::Request& req = requestOrBlank(reqIn, blank);

  // An empty reply subject means there is nobody to answer, or that HandleErrorLogin has answered
  // already; the debug line and the entry still follow.
  if (!reply.empty()) {
    ds::ErrorMsg em;
    em.TraceID = req.TraceID;
    em.ErrorMsg = std::string(msg);
    em.ErrorCode = code;
    em.Details = detailsOf(object);
    publishError(reply, em);
  }

  if (log::GetLogLevel() == log::kDebug) {
    log::Debug("{} Err: {} Code: {} Caller: {}:{}", req.TraceID, err, code, log::detail::BaseName(where.file_name()),
               where.line());
  }

  ds::LogEntry e;
  e.TraceID = req.TraceID;
  e.ClientIP = req.ClientIP;
  e.Severity = ds::SeverityLevel::Error;
  // The object gives the entry its key, while the message comes from stampSession, which adds the
  // impersonation mark. The reply above carries the plain message without it.
  detail::stampKey(e, object);
  stampSession(e, session, msg);

  // A transaction of its own on the pool: the handler's has been rolled
  // back, or is none of ours. Its outcome is not reported further.
  (void)db_->Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    auto stored = tx.LogEntries.Insert(e);
    if (!stored.ok()) {
      log::Error("{} failed to insert new log entry, {}", e.TraceID, stored.err());
      return {0, {}, stored.err()};
    }
    return {};
  });
}

void apiHandler::HandleErrorLogin(maybe<ds::Session> session, const dbl::Object& object, maybe<ds::Request> reqIn,
                                  std::string_view msg, int code, std::string_view reply, const Error& err,
                                  std::source_location where) const {
  // Deferred as a whole, before the OAuth reply is published, so that the reply and the audit
  // entry stay together.
  if (deferFailedAttempt([this, s = copyOf(session), object, r = copyOf(reqIn), msg = std::string(msg), code,
                          reply = std::string(reply), err, where] {
        HandleErrorLogin(s, object, r, msg, code, reply, err, where);
      }))
    return;
  // Errors without an OAuth key take the ordinary path, reply included.
  const auto* oauth = err.As<ds::OAuthError>();
  if (oauth == nullptr) {
    HandleError(session, object, reqIn, msg, code, reply, err, where);
    return;
  }
  ds::Request blank;
  const ds::Request& req = requestOrBlank(reqIn, blank);
  if (!reply.empty()) {
    ds::ErrorMsg em;
    em.TraceID = req.TraceID;
    em.OAuthErrorKey = oauth->ErrorKey;
    em.ErrorMsg = std::string(msg);
    em.ErrorCode = code;
    publishError(reply, em);
  }
  // The reply has gone out: only the debug line and the audit entry remain.
  HandleError(session, object, reqIn, msg, code, "", err, where);
}

// Wraps the error so that HandleErrorLogin finds the key in it; for a login without OAuth the
// error passes unchanged.
Error apiHandler::generateLoginError(bool oauth, const ds::OAuthErrKey& key, const Error& err) {
  if (!oauth) return err;
  return ds::OAuthError{key, fmt::format("oauth error: {}", err.text())}.AsError();
}

namespace {
constexpr size_t kLongCallQueue = 16;
constexpr unsigned kLongCallThreads = 4;
}  // namespace

// The flag lives beside the pool it guards, so all holders of the same pointer start that pool at
// most once.
struct apiHandler::longCalls {
  WorkPool pool{kLongCallQueue};
  std::once_flag started;
};

std::shared_ptr<apiHandler::longCalls> apiHandler::newLongCalls() { return std::make_shared<longCalls>(); }

bool apiHandler::PostLongCall(std::function<void()> task) const {
  // Concurrent first callers wait here until Start has returned, so none of them posts to a pool
  // that is still being started. The result of Post goes back to the caller, who must handle a
  // task that was not taken.
  std::call_once(longCalls_->started,
                 [this] { longCalls_->pool.Start(kLongCallThreads, "a long call to the components failed"); });
  return longCalls_->pool.Post(std::move(task));
}

void apiHandler::StopLongCalls() const {
  // Stop comes first, as Join waits for threads that have to be told to end.
  longCalls_->pool.Stop();
  longCalls_->pool.Join();
}

// Does nothing without an error, so callers can pass a publish result straight in; the log line
// names the function that called.
void apiHandler::HandleNatsError(const Error& err, std::source_location where) const {
  if (!err) return;
  log::Error("{} {}", log::detail::QualifiedFunction(where.function_name()), err);
}

// Builds the Info entry from request and session but stores nothing; insertEntry does the writing.
ds::LogEntry apiHandler::requestEntry(const ds::Request& req, maybe<ds::Session> session, std::string_view msg) const {
  ds::LogEntry e;
  e.TraceID = req.TraceID;
  e.ClientIP = req.ClientIP;
  e.Severity = ds::SeverityLevel::Info;
  stampSession(e, session, msg);
  return e;
}

void apiHandler::insertEntry(const ds::LogEntry& e) const { WriteLogEntry(*db_, e); }

// Works on a copy, so the trigger set below does not reach the caller's request. The overload that
// takes a plain reference does change it.
void apiHandler::DeploymentUpdate(maybe<ds::Request> req, ds::DeploymentTrigger trigger) const {
  ds::Request out;
  if (req) {
    out = *req;
  } else {
    out.TraceID = "unknown";
  }
  DeploymentUpdate(out, trigger);
}

void apiHandler::DeploymentUpdate(ds::Request& req, ds::DeploymentTrigger trigger) const {
  log::Debug("{} deployment update triggered by: {}", req.TraceID, ds::String(trigger));
  req.Trigger = trigger;
  publishDeploymentChange(req);
}

void apiHandler::publishDeploymentChange(const ds::Request& req) const {
  // Without a server object (a handler context of its own) the generator is
  // made here; it is the same subject either way.
  std::shared_ptr<const qnats::SubjectGenerator> gen = server_ != nullptr ? server_->sgen : nullptr;
  // When no generator can be made, the notice is logged as failed and dropped; the caller is not
  // told.
  if (gen == nullptr) {
    auto own = qnats::New("tulmar", "");
    if (!own.ok()) return log::Error("failed to get NATS subject for tulmar, {}", own.err());
    gen = *own;
  }
  HandleNatsError(nc_->Publish(gen->TulmarDeploymentChange(), req));
}

}  // namespace tulmar::tulmar
