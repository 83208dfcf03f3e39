#pragma once
// calls/: the handling of an API call, from the bus to its reply: the
// dispatch table and the call pool, the request parse, the permission check
// and the rights behind it, impersonation, the loader, the handler kit with
// its list query and delete step, the error path and the audit entries, and
// the audit log's own API (apilog.cc). Its headers use one another and the
// packages of src/ (dbl, ds, qnats, tokens ...); its sources also use the
// server object (server.h, subsystem.h) and the work pool of runtime/.
//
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
// The handlers themselves are functions of this context, in each
// subsystem's folder (subsystem.h), not members of it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/transaction.h"
#include "ds/agents.h"
#include "ds/api.h"
#include "ds/auth.h"
#include "ds/enums.h"
#include "ds/groups.h"
#include "ds/routing.h"
#include "ds/tenancy.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "qnats/nats_helper.h"
#include "tokens/ossl.h"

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

class Tulmar;

// The canonical name of `host`: the end of its CNAME chain with its final
// dot, `host` itself without one; a look-up still running at `deadline` is
// given up with an error.
using CNAMEResolver =
    std::function<helpers::Res<std::string>(const std::string& host, std::chrono::steady_clock::time_point deadline)>;
// The system's: the resolver provider's name server (acme::DNSResolver).
// certificates/acme_accounts.cc.
CNAMEResolver defaultResolver();

// The newest signing key and its row id.
struct SigningKey {
  tokens::PKeyPtr key;
  int64_t id = 0;
};

// A written session row and the token pair it backs.
struct IssuedSession {
  ds::Session session;
  ds::JWTSet tokens;
};

class apiHandler {
 public:
  // `db` is the server's main handle (on the pool), `nc` the bus, `server`
  // the server object (null in tests that need none of its services); all
  // outlive the handler.
  apiHandler(dbl::DBL& db, qnats::NatsHelper& nc, Tulmar* server = nullptr) : db_(&db), nc_(&nc), server_(server) {}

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

  // Publishes an API reply (`gzip`: compressed whatever its size). One the
  // bus refuses as too large even compressed is logged as HandleNatsError
  // logs and answered instead with 500 "reply of N bytes exceeds the bus
  // maximum of M bytes", to which a list call's reply (one with a Count)
  // adds that take and skip page it. Returns the error of what could not be
  // sent otherwise.
  helpers::Error PublishResponse(const std::string& reply, const ds::Response& resp, bool gzip = false,
                                 std::source_location where = std::source_location::current()) const;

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

  // Asks one server instance for a deployment pass: stamps `trigger` into
  // the request (a new one with trace id "unknown" when none is given),
  // logs it at debug level and publishes the whole request on the
  // deployment change subject. Never waits; a failed publish is only
  // logged. Callers run it after their commit. The form taking a request
  // it may change leaves the trigger in the caller's request, a later call
  // overwriting it; a const or absent request is stamped in a copy.
  void DeploymentUpdate(maybe<ds::Request> req, ds::DeploymentTrigger trigger) const;
  void DeploymentUpdate(ds::Request& req, ds::DeploymentTrigger trigger) const;

  // The promotion of a rolling upgrade, on the caller's transaction `tx`:
  // the upgrade's files become the group's (`group` as stored, deployed
  // set), a deploy log unless the group's newest one holds the same files
  // (owned by `session`, or without one by the group's ownership row), the
  // group's marks are cleared and the upgrade's rows deleted. The first
  // failure ends it; the caller rolls back so that nothing stays changed.
  helpers::Error applyRollingUpgrade(dbl::DBL& tx, maybe<ds::Session> session, const ds::RollingUpgrade& upgrade,
                                     const ds::QTXGroup& group) const;

  // Sets AccessLevel of every agent for the session: 1 (system) for an
  // agent of the system token, 3 (private) when an ownership row of its
  // private token names the session's organisation (any row, for a system
  // administrator acting as itself), else 2 (shared). One read of the
  // private-token ownership rows on DB() per call, none for an empty list;
  // its error is returned and the levels are left alone.
  helpers::Error AddAgentAccessLevels(std::vector<ds::Agent>& agents, const ds::Session& session) const;

  dbl::DBL& DB() const { return *db_; }
  qnats::NatsHelper& NC() const { return *nc_; }
  // The server object; null when none was given.
  Tulmar* Server() const { return server_; }
  // Tells the gateway the sessions changed; nothing without a server.
  void BroadcastSessions() const;
  // Asks for a routing push; nothing without a server or router handler.
  void MarkRoutingDirty() const;

  // Runs `task` on the handler's bounded pool for calls that wait on many
  // components (router traces), so the subscription serves the next call
  // meanwhile; the pool starts with the first task. False when its queue is
  // full or it has stopped: the caller then answers the call itself.
  bool PostLongCall(std::function<void()> task) const;
  // Takes no further long calls and waits for those queued and running,
  // each of which waits on the bus at most nats-timeout. Also on
  // destruction.
  void StopLongCalls() const;

  // The resolver of the ACME DNS look-up call; tests may replace it before
  // the handlers are served.
  CNAMEResolver DNSResolver = defaultResolver();

  // The decision object of reject route `r`, read by DecisionID in every
  // organisation through DB(), as a dbl::Object of its record type:
  //   type 0: no object, no error;
  //   Plugin, ASN, CIDR, Geolocation, RegExp: no object and "could not find
  //     <kind> with ID <id>, <cause>" for a missing row (any failed read);
  //     the record and "... is not marked as a reject ..." when it is not
  //     reject-marked; else the record, a plugin of type exactly "grpc"
  //     with its endpoint attached (an endpoint read's error unchanged);
  //   any other type: no object and "invalid DecisionType(<number>)".
  // routes/decisions.cc.
  helpers::Res<dbl::Object> DecisionForReject(const ds::RejectRoute& r) const;

  // ---- Session issuing (auth/api_helpers.cc). ----
  //
  // `tx` is the caller's transaction-bound handle: the session row is
  // written in the caller's transaction, and nothing is written when the key
  // or the pair cannot be made.

  // The newest key of the keys table, read on the pool (DB()), not in the
  // caller's transaction; the read's or the parse's error unchanged
  // (ErrNoRows for an empty table).
  helpers::Res<SigningKey> getSigningKey() const;
  // A full session of `account` in `org` (none: organisation 0) and its
  // pair. A passed session is re-issued: its row keeps id, kind, state and
  // provider tokens, bound role, home organisation and impersonation flag.
  // Fails with "failed to get signing key, %w", "jwt creation failed, %w"
  // or "failed to create new session, %w".
  helpers::Res<IssuedSession> createJWTSession(dbl::DBL& tx, maybe<ds::Session> session, maybe<ds::Org> org,
                                               const ds::Account& account, maybe<ds::Credentials> credentials,
                                               helpers::Duration refresh, helpers::Duration access) const;
  // The row alone, expiring at `refreshExpire` (Unix seconds); kind 1 when
  // neither given nor passed. "failed to get a new session: %w".
  helpers::Res<ds::Session> createSession(dbl::DBL& tx, int64_t kid, maybe<ds::Session> session,
                                          maybe<ds::Org> org, const ds::Account& account,
                                          maybe<ds::Credentials> credentials, std::string_view uid,
                                          int64_t refreshExpire) const;
  // A new intermediate session (kind 3, organisation 0) with 5-minute
  // tokens. Fails with "failed to get signing key: %w", "jwt creation
  // failed: %w" or "failed to create session: %w".
  helpers::Res<IssuedSession> createIntermediateSession(dbl::DBL& tx, const ds::Account& account,
                                                        maybe<ds::Credentials> credentials) const;
  // Sleeps the calling thread for unit * (minimum + r), r drawn uniformly
  // from [0, maximum - minimum).
  static void delayFailedAttempt(int minimum, int maximum, helpers::Duration unit);
  // The same delay for the failed attempt of the call running on this
  // thread, without sleeping: its error path (HandleError,
  // HandleErrorLogin), which runs once the call's transaction has ended,
  // is parked on the server's call pool for that long and then publishes
  // the reply and writes the audit entry. So a wrong password delays only
  // its own reply and holds neither a worker nor a transaction. Without a
  // call pool the error path sleeps first.
  static void markFailedAttempt(int minimum, int maximum, helpers::Duration unit);
  // Benchmarks and tests only: false makes both return at once, true
  // restores the delay; a duration replaces the drawn one.
  static void SetFailedAttemptDelayForTesting(bool on);
  static void SetFailedAttemptDelayForTesting(helpers::Duration fixed);

 private:
  ds::LogEntry requestEntry(const ds::Request& req, maybe<ds::Session> session, std::string_view msg) const;
  void insertEntry(const ds::LogEntry& e) const;
  void publishError(std::string_view reply, const ds::ErrorMsg& em) const;
  // Takes the mark of markFailedAttempt; true when `rest` (the error path
  // again, the mark gone) was parked for the delay.
  bool deferFailedAttempt(std::function<void()> rest) const;
  void publishDeploymentChange(const ds::Request& req) const;

  dbl::DBL* db_;
  qnats::NatsHelper* nc_;
  Tulmar* server_;
  // The pool of PostLongCall (api_handler.cc), shared by copies of the
  // handler; the last one joins its threads.
  struct longCalls;
  static std::shared_ptr<longCalls> newLongCalls();
  std::shared_ptr<longCalls> longCalls_ = newLongCalls();
};

}  // namespace tulmar::tulmar
