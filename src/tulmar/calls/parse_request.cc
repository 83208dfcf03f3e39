/*
 * Turns a raw payload into a checked call through small steps that share one ParsedCall: envelope,
 * body, session, id and permissions. The boolean steps return true to go on; otherwise they write
 * a status and an error into the call and return false, and the caller has to stop there. The
 * envelope must be decoded first, because the other steps read the request it fills.
 */
#include "tulmar/calls/parse_request.h"

#include <fmt/format.h>

#include "dbl/diagnostics.h"
#include "dbl/rows.h"
#include "dbl/sessions.h"
#include "ds/enums.h"
#include "ds/json.h"
#include "helpers/excerpt.h"
#include "log/log.h"

namespace tulmar::tulmar {

using helpers::Error;

SessionLookup GetSession(dbl::DBL& db, const ds::Request& req) {
  auto s = db.Sessions.GetByUIDInsecure(req.SessionID);
  if (!s.ok()) {
    if (dbl::IsUnreachable(s.err())) {
      // Not a missing session: a 401 would tell the caller it is logged out.
      // The cause names the database's host and port, so only the log has it.
      log::Error("{} auth: could not read session, {}", req.TraceID, s.err());
      return {{500, Error::Wrap("query failed, wrong query parameters?", s.err())}, std::nullopt};
    }
    // Any lookup error other than an unreachable database ends here, and the caller receives that
    // error unchanged with the 401.
    log::Debug("{} auth: failed, could not find session by UID", req.TraceID);
    return {{401, s.err()}, std::nullopt};
  }
  return {{}, std::move(*s)};
}

Error DecodeRequestEnvelope(std::string_view payload, ds::Request& req) {
  // The error is held until the end because the two texts below are shortened even after a failed
  // decode: decodeEnvelope still logs the request then.
  Error err = ds::UnmarshalPeerInto(payload, req);
  // The sender chooses this text and it appears in many log lines, so its length is limited once,
  // here. A text that needs no cutting is left untouched.
  if (helpers::ExcerptCuts(req.TraceID)) req.TraceID = helpers::Excerpt(req.TraceID);
  if (helpers::ExcerptCuts(req.ClientIP)) req.ClientIP = helpers::Excerpt(req.ClientIP);
  return err;
}

std::string QueryValue(const ds::Request& req, const std::string& key) {
  // A missing map, a missing key and a parameter sent empty all give the same empty string, so
  // callers cannot tell them apart.
  if (!req.Query) return {};
  auto it = req.Query->find(key);
  return it == req.Query->end() ? std::string() : it->second;
}

namespace detail {

namespace {

bool fail(ParsedCall& p, CallStatus failure) {
  // Assigning through the base reference replaces only the status part; the request and any
  // session already in the call stay. The constant false lets a step fail and return in one
  // statement.
  static_cast<CallStatus&>(p) = std::move(failure);
  return false;
}

}  // namespace

bool decodeEnvelope(ParsedCall& p, std::string_view payload, ds::RequestAction action) {
  // Not acted on until the action below is set, so the request carries the handler's action
  // whether or not decoding worked.
  Error err = DecodeRequestEnvelope(payload, p.req);
  // The handler's action, whatever the envelope says: the check must not
  // take its relaxations from the sender.
  p.req.Action = static_cast<int64_t>(action);
  if (!err) return true;
  // The request's log text leaves out headers, body and session id.
  log::Error("{} unmarshal of msg failed {}", p.req, err);
  return fail(p, {400, Error::New(fmt::format("request invalid, {}", err.text()))});
}

bool decodeBody(ParsedCall& p, const ds::TypeInfo& type, void* body) {
  // A call without a body is valid and leaves the target object as the caller prepared it. This
  // also keeps Body.data from being dereferenced when there is nothing to decode.
  if (p.req.Body.size() == 0) return true;
  Error err = ds::DecodeJSON(*p.req.Body.data, type, body, ds::TextRule::kRefuse);
  if (!err) return true;
  log::Error("{} unmarshal of req.body failed {}", p.req.TraceID, err);
  return fail(p, {400, Error::New(fmt::format("req not valid, {}", err.text()))});
}

bool findSession(ParsedCall& p, dbl::DBL& db, ds::RequestAction action) {
  SessionLookup s = GetSession(db, p.req);
  if (!s.ok()) return fail(p, {s.status, std::move(s.err)});
  p.session = std::move(s.session);
  // A session that is still in the middle of login may be used only for the Intermediate action.
  // The session is already stored at this point, so it is set even when the call ends with this
  // 403.
  if (p.session->Kind == ds::SessionKind::IntermediateLogin && action != ds::RequestAction::Intermediate)
    return fail(p, {403, Error::New("please complete login by selecting an organization")});
  return true;
}

bool idZeroOnGet(ParsedCall& p) {
  // The id itself is not looked at, so this is to be called only once it is known to be 0. Methods
  // other than GET pass.
  if (p.req.Method != "GET") return true;
  Error err = Error::New("id 0 not found");
  log::Warning("{} {}", p.req.TraceID, err);
  return fail(p, {404, std::move(err)});
}

void getterFailed(ParsedCall& p, const Error& err) {
  // An id without a row is the requester's matter, so it gives 404 and a warning; any other error
  // gives 500 and an error entry. For ID 42 the first text is "id 42 not found".
  if (err.Is(dbl::ErrNoRows)) {
    Error notFound = Error::New(fmt::format("id {} not found", p.req.ID));
    // Logged before the error is moved into the call on the next line.
    log::Warning("{} {}", p.req.TraceID, notFound);
    fail(p, {404, std::move(notFound)});
    return;
  }
  Error failed = Error::New(fmt::format("failed to get id {}, {}", p.req.ID, err.text()));
  log::Error("{} {}", p.req.TraceID, failed);
  fail(p, {500, std::move(failed)});
}

bool permitted(ParsedCall& p, dbl::DBL& db, const PermObject& object, PermLevel level) {
  // The session is dereferenced without a check, so findSession must have succeeded before.
  CallStatus r = ValidatePerms(db, p.req, *p.session, object, level);
  if (r.ok()) return true;
  return fail(p, std::move(r));
}

}  // namespace detail

}  // namespace tulmar::tulmar
