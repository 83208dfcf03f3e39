/*
 * Turns a raw payload into a checked call, each step working on the shared ParsedCall. The bool
 * steps return true to go on; before returning false they store the status and error through fail.
 * Order matters: decodeBody and findSession read the request that decodeEnvelope fills, and
 * permitted dereferences the session that findSession stores.
 */
#include "tulmar/parse_request.h"

#include <fmt/format.h>

#include "dbl/rows.h"
#include "ds/enums.h"
#include "ds/json.h"
#include "log/log.h"

namespace tulmar::tulmar {

using helpers::Error;

SessionLookup GetSession(dbl::DBL& db, const ds::Request& req) {
  auto s = db.Sessions.GetByUIDInsecure(req.SessionID);
  if (!s.ok()) {
    log::Debug("{} auth: failed, could not find session by UID", req.TraceID);
    return {401, std::nullopt, s.err()};
  }
  return {200, std::move(*s), {}};
}

namespace detail {

namespace {

// Returns false so that a step can record its refusal and stop in one return statement.
bool fail(ParsedCall& p, int status, Error err) {
  p.status = status;
  p.err = std::move(err);
  return false;
}

}  // namespace

bool decodeEnvelope(ParsedCall& p, std::string_view payload, int64_t action) {
  Error err = ds::UnmarshalInto(payload, p.req);
  // The handler's action, whatever the envelope says: the check must not
  // take its relaxations from the sender.
  p.req.Action = action;
  if (!err) return true;
  // The request's log text leaves out headers, body and session id.
  log::Error("{} unmarshal of msg failed {}", p.req, err);
  return fail(p, 400, Error::New(fmt::format("request invalid, {}", err.text())));
}

bool decodeBody(ParsedCall& p, const ds::TypeInfo& type, void* body) {
  // An empty body is no error: the target keeps the values it came with.
  if (p.req.Body.size() == 0) return true;
  Error err = ds::DecodeJSON(*p.req.Body.data, type, body);
  if (!err) return true;
  log::Error("{} unmarshal of req.body failed {}", p.req.TraceID, err);
  return fail(p, 400, Error::New(fmt::format("req not valid, {}", err.text())));
}

bool findSession(ParsedCall& p, dbl::DBL& db, int64_t action) {
  SessionLookup s = GetSession(db, p.req);
  if (s.status != 200) return fail(p, s.status, std::move(s.err));
  p.session = std::move(s.session);
  // The session is stored before this check, so p.session is set even when the answer is 403.
  if (p.session->Kind == ds::SessionKind::IntermediateLogin && action != 3)
    return fail(p, 403, Error::New("please complete login by selecting an organization"));
  return true;
}

// Looks at the method alone, so the caller must already know that the id is 0. Methods other than
// GET go on.
bool idZeroOnGet(ParsedCall& p) {
  if (p.req.Method != "GET") return true;
  Error err = Error::New("id 0 not found");
  log::Warning("{} {}", p.req.TraceID, err);
  return fail(p, 404, std::move(err));
}

void getterFailed(ParsedCall& p, const Error& err) {
  // A missing row gives 404 and a warning; another read failure gives 500 and an error entry. Each
  // is logged before the move into p.
  if (err.Is(dbl::ErrNoRows)) {
    Error notFound = Error::New(fmt::format("id {} not found", p.req.ID));
    log::Warning("{} {}", p.req.TraceID, notFound);
    fail(p, 404, std::move(notFound));
    return;
  }
  Error failed = Error::New(fmt::format("failed to get id {}, {}", p.req.ID, err.text()));
  log::Error("{} {}", p.req.TraceID, failed);
  fail(p, 500, std::move(failed));
}

bool permitted(ParsedCall& p, dbl::DBL& db, const PermObject& object, int level) {
  PermResult r = ValidatePerms(db, p.req, *p.session, object, level);
  if (r.ok()) return true;
  return fail(p, r.status, std::move(r.err));
}

}  // namespace detail

}  // namespace tulmar::tulmar
