#pragma once
// ParseRequest: the first step of every API handler. It turns the payload
// of one bus message into a checked call, in this fixed order:
//
//   1. the Request envelope (400 "request invalid, <decoder error>");
//   2. for a Credentials body without a session id, 200 at once: no session,
//      zero body (the login reads its body itself);
//   3. a non-empty body into T (400 "req not valid, <decoder error>"),
//      before any session is known;
//   4. the session by its uid (401, the read's own error; 500 "query
//      failed, wrong query parameters?" when the database cannot be
//      reached, dbl::IsUnreachable);
//   5. an intermediate login only with ds::RequestAction::Intermediate (403);
//   6. "GET" with id 0 and a getter: 404 "id 0 not found";
//   7. id not 0 and a getter: the record, read within the session's
//      organisation (404 "id <id> not found" for no row, else 500 "failed
//      to get id <id>, <error>");
//   8. a level other than PermLevel::kNone: ValidatePerms on the record
//      (the zero U when none was read), then on a non-empty body.
//
//   auto p = ParseRequest<ds::Tag>(db, ds::RequestAction::None, PermLevel::kRead, payload,
//                                  GetterOf(&dbl::tags::GetByID));
//   if (!p.ok()) return h.HandleError(p.session, p.record, p.req, p.err.text(), p.status, reply, p.err);
//
// The request's Action is always the handler's `action` (its number, as the
// envelope carries it): an "action" member of the envelope is ignored, so a
// sender cannot relax the rules for shared agents and routers. Nothing is written, apart from the request's
// permission cache; every read goes through `db`, so inside a transaction it
// sees that transaction. Decoder messages name the key or offset and the
// expected type, never the input; the envelope failure line leaves out
// headers, body and session id.
//
// Body and record types: any described record, a list of records (checked
// under its element's resource type), ds::Any for any JSON value, and for U
// also dbl::Object: no stored record, so a check above PermLevel::kNone
// sees no object at all.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dbl/dbl.h"
#include "dbl/transaction.h"
#include "ds/api.h"
#include "ds/describe.h"
#include "ds/enums.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "tulmar/calls/call_status.h"
#include "tulmar/calls/validate_perms.h"

namespace tulmar::tulmar {

// Reads the record a call addresses: (organisation id, record id) to U on
// whichever DBL the parse runs on. Empty: no getter.
template <class U>
class Getter {
 public:
  using Read = std::function<helpers::Res<U>(dbl::DBL& db, int64_t orgID, int64_t id)>;

  Getter() = default;
  Getter(std::nullptr_t) {}  // NOLINT: no getter
  explicit Getter(Read read) : read_(std::move(read)) {}

  explicit operator bool() const { return static_cast<bool>(read_); }
  helpers::Res<U> operator()(dbl::DBL& db, int64_t orgID, int64_t id) const { return read_(db, orgID, id); }

 private:
  Read read_;
};

// The read `read` of the repository of its class on the DBL the parse is
// given: GetterOf(&dbl::logEntries::GetByID) reads through db.LogEntries.
template <class U, class Repo>
Getter<U> GetterOf(helpers::Res<U> (Repo::*read)(int64_t, int64_t) const) {
  return Getter<U>(
      [read](dbl::DBL& db, int64_t orgID, int64_t id) { return (dbl::Repository<Repo>(db).*read)(orgID, id); });
}

// What ParseRequest gives, apart from the body and the record: the status
// and error of the step that failed (200 and none when all passed), the
// request and the session.
struct ParsedCall : CallStatus {
  ds::Request req;                     // always present, also on failure
  std::optional<ds::Session> session;  // from the session lookup on
};

template <class T, class U>
struct Parsed : ParsedCall {
  T body{};    // zero when the body is empty or was not decoded
  U record{};  // zero when nothing was read
};

// The session lookup: 200 and the session of the request's uid, or 401 and
// the read's error ("no rows in result set" for an unknown or empty uid).
// A database that cannot be reached is 500 with the failed-query text,
// which wraps the read's error (host and port stay out of the reply).
struct SessionLookup : CallStatus {
  std::optional<ds::Session> session;
};
SessionLookup GetSession(dbl::DBL& db, const ds::Request& req);

// Decodes the request envelope `payload` into `req` as every call reads it:
// a text with a NUL or invalid UTF-8 is refused (ds::TextRule::kRefuse),
// and the trace id and address, which every log line, the reply and the
// audit entry of the call repeat, are cut to an excerpt of what was sent.
// The decoder's error, with `req` as far as it got.
helpers::Error DecodeRequestEnvelope(std::string_view payload, ds::Request& req);

// The request's query value of `key`; empty when absent.
std::string QueryValue(const ds::Request& req, const std::string& key);

namespace detail {

// The steps that do not depend on T and U. Each returns false after
// setting p's status and error (and logging what its step logs).
bool decodeEnvelope(ParsedCall& p, std::string_view payload, ds::RequestAction action);
bool decodeBody(ParsedCall& p, const ds::TypeInfo& type, void* body);
bool findSession(ParsedCall& p, dbl::DBL& db, ds::RequestAction action);
bool idZeroOnGet(ParsedCall& p);
void getterFailed(ParsedCall& p, const helpers::Error& err);
bool permitted(ParsedCall& p, dbl::DBL& db, const PermObject& object, PermLevel level);

template <class V>
PermObject permObject(const V& v) {
  if constexpr (std::is_same_v<V, dbl::Object>) {
    return PermObject(v);
  } else {
    return PermObject(*ds::TypeOf<V>(), &v);
  }
}

}  // namespace detail

template <class T, class U = T>
Parsed<T, U> ParseRequest(dbl::DBL& db, ds::RequestAction action, PermLevel level, std::string_view payload,
                          const Getter<U>& getter = {}) {
  Parsed<T, U> p;
  if (!detail::decodeEnvelope(p, payload, action)) return p;
  if constexpr (std::is_same_v<T, ds::Credentials>) {
    if (p.req.SessionID.empty()) return p;
  }
  if (!detail::decodeBody(p, *ds::TypeOf<T>(), &p.body)) return p;
  if (!detail::findSession(p, db, action)) return p;
  if (p.req.ID == 0) {
    if (getter && !detail::idZeroOnGet(p)) return p;
  } else if (getter) {
    auto got = getter(db, p.session->OrgID, p.req.ID);
    // On failure too: the error path names what the read managed.
    p.record = std::move(got.partial());
    if (!got.ok()) {
      detail::getterFailed(p, got.err());
      return p;
    }
  }
  if (level != PermLevel::kNone) {
    if (!detail::permitted(p, db, detail::permObject(p.record), level)) return p;
    if (p.req.Body.size() > 0 && !detail::permitted(p, db, detail::permObject(p.body), level)) return p;
  }
  return p;
}

}  // namespace tulmar::tulmar
