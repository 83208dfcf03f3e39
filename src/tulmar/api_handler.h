#pragma once
// apiHandler: what every API handler ends with. A failed call goes to
// HandleError (reply, debug line, audit entry of severity 3); a successful
// write to LogRequest (audit entry of severity 1); the publish result of a
// success reply to HandleNatsError.
//
// Audit entries are written on the main handle's pool, never inside the
// handler's transaction; a failed audit write is only logged, it never
// reaches the API caller. A handler that wants an entry for a write made in
// its transaction hands the transaction-bound DBL to LogRequest: the entry
// then goes in once that transaction has committed, and never when it
// rolls back.
//
// Runs on the calling handler's thread; holds no lock.
//
// The handlers themselves are functions of this context, one file per
// subsystem under api/ (subsystem.h), not members of it.

#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "dbl/dbl.h"
#include "dbl/transaction.h"
#include "ds/api.h"
#include "ds/enums.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "qnats/nats_helper.h"

namespace tulmar::tulmar {

// A value that may be absent, taken by reference: from nullptr, a pointer,
// a value or an optional. Used only as a parameter.
template <class T>
class maybe {
 public:
  maybe(std::nullptr_t) {}                                       // NOLINT: none
  maybe(const T* p) : p_(p) {}                                   // NOLINT
  maybe(const T& v) : p_(&v) {}                                  // NOLINT
  maybe(const std::optional<T>& o) : p_(o ? &*o : nullptr) {}    // NOLINT
  const T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_; }

 private:
  const T* p_ = nullptr;
};

namespace detail {

// Stamps the entry with the object: a type-erased object by its
// description, nullptr not at all, anything else through SetKey.
template <class T>
void stampKey(ds::LogEntry& e, const T& object) {
  if constexpr (std::is_same_v<T, dbl::Object>) {
    if (!object.empty()) e.SetKey(*object.type(), object.get());
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
  } else {
    e.SetKey(object);
  }
}

}  // namespace detail

class apiHandler {
 public:
  // `db` is the server's main handle (on the pool), `nc` the bus; both
  // outlive the handler.
  apiHandler(dbl::DBL& db, qnats::NatsHelper& nc) : db_(&db), nc_(&nc) {}

  // The error path of a failed call, in this order: a Response carrying an
  // ErrorMsg (trace id, `msg`, `code`; "details" for a Config or
  // ConfigValue object) published on `reply` unless it is empty; at log
  // level debug the line "<trace> Err: <err> Code: <code> Caller:
  // <file>:<line>" naming the caller; an audit entry of severity 3 in a
  // transaction of its own, with the session's account, org and session
  // ids ("[impersonating] <msg>" while it impersonates). No request means
  // the trace id "Not set". `err` is for the debug line only.
  void HandleError(maybe<ds::Session> session, const dbl::Object& object, maybe<ds::Request> req,
                   std::string_view msg, int code, std::string_view reply, const helpers::Error& err,
                   std::source_location where = std::source_location::current()) const;

  // The login operation's error path: an error carrying an OAuthError gets
  // one reply with its "oAuthErrorKey", then HandleError without a reply;
  // any other error goes to HandleError unchanged.
  void HandleErrorLogin(maybe<ds::Session> session, const dbl::Object& object, maybe<ds::Request> req,
                        std::string_view msg, int code, std::string_view reply, const helpers::Error& err,
                        std::source_location where = std::source_location::current()) const;

  // For an OAuth token request (`oauth`), an OAuthError of `key` whose text
  // is "oauth error: " and err's text; otherwise err unchanged.
  static helpers::Error generateLoginError(bool oauth, const ds::OAuthErrKey& key, const helpers::Error& err);

  // Logs a success reply that could not be published ("<caller> <err>");
  // nothing for no error.
  void HandleNatsError(const helpers::Error& err, std::source_location where = std::source_location::current()) const;

  // The audit entry of a successful write, inserted now on the main handle:
  // severity 1, the call's trace id and client address, the object's key
  // (nullptr: none), the session's ids ("[impersonating] <msg>" while it
  // impersonates). `object` is a described value, a pointer to one, or a
  // dbl::Object.
  template <class T = std::nullptr_t>
  void LogRequest(const ds::Request& req, maybe<ds::Session> session, const T& object, std::string_view msg) const {
    ds::LogEntry e = requestEntry(req, session, msg);
    detail::stampKey(e, object);
    insertEntry(e);
  }

  // The same for a write inside the transaction `tx` is bound to: the entry
  // is queued and inserted on the main handle after the commit; a rollback
  // drops it. On the main handle itself it is inserted at once.
  template <class T = std::nullptr_t>
  void LogRequest(dbl::DBL& tx, const ds::Request& req, maybe<ds::Session> session, const T& object,
                  std::string_view msg) const {
    ds::LogEntry e = requestEntry(req, session, msg);
    detail::stampKey(e, object);
    tx.AfterCommit([this, e = std::move(e)] { insertEntry(e); });
  }

  dbl::DBL& DB() const { return *db_; }
  qnats::NatsHelper& NC() const { return *nc_; }

 private:
  ds::LogEntry requestEntry(const ds::Request& req, maybe<ds::Session> session, std::string_view msg) const;
  void insertEntry(const ds::LogEntry& e) const;
  void publishError(std::string_view reply, const ds::ErrorMsg& em) const;

  dbl::DBL* db_;
  qnats::NatsHelper* nc_;
};

}  // namespace tulmar::tulmar
