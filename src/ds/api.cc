/*
 * Maps the members of the API envelope records to their JSON keys and gives two of the records a
 * text form. Each Describe() builds its table on the first call and returns the same static object
 * afterwards. A Request reaches a log line through its fmt formatter, which calls RequestLogText,
 * while AsError turns an OAuthError into a general error.
 */
#include "ds/api.h"

#include <fmt/format.h>

#include "helpers/excerpt.h"

namespace tulmar::ds {

const Description& Request::Describe() {
  using R = Request;
  static const Description d = MakeDescription<R>({
      DS_FIELD(Body, "Body"),
      DS_FIELD(Version, "apiVersion"),
      DS_FIELD(Headers, "headers"),
      DS_FIELD(Method, "apiMethod"),
      DS_FIELD(ID, "id", Quoted),
      DS_FIELD(ID2, "id2", Quoted),
      DS_FIELD(Aggr, "aggr"),
      DS_FIELD(Query, "query"),
      DS_FIELD(ClientIP, "clientIP"),
      DS_FIELD(TraceID, "traceId"),
      DS_FIELD(Trigger, "trigger"),
      DS_FIELD(Action, "action"),
      DS_FIELD(SessionID, "sessionId"),
      DS_FIELD(Perms, "-"),
  });
  return d;
}

// The members are picked by hand, so a new member of Request stays out of the log until it is
// added here. With version v1, method GET, ID 7, ID2 0, an empty Aggr and the query a=1, b=2 the
// text starts "{v1 GET 7 0  map[a:1 b:2]"; the empty Aggr leaves two spaces in a row.
std::string RequestLogText(const Request& req) {
  std::string query = "map[";
  // A null query prints as "map[]", just like an empty one.
  if (req.Query) {
    bool first = true;
    for (const auto& [k, v] : *req.Query) {
      if (!first) query += ' ';
      first = false;
      query += k;
      query += ':';
      query += v;
    }
  }
  query += ']';
  // Every text but the numbers is the sender's: the line carries an excerpt.
  return helpers::Excerpt(fmt::format("{{{} {} {} {} {} {} {} {} {} {}}}", req.Version, req.Method, req.ID, req.ID2,
                                      req.Aggr, query, req.ClientIP, req.TraceID, static_cast<int64_t>(req.Trigger),
                                      req.Action));
}

// The alias needs ds:: because the member ErrorMsg hides the type's name in this scope.
const Description& ErrorMsg::Describe() {
  using R = ds::ErrorMsg;
  static const Description d = MakeDescription<R>("ErrorMsg", {
      DS_FIELD(TraceID, "traceId", OmitEmpty),
      DS_FIELD(OAuthErrorKey, "oAuthErrorKey", OmitEmpty),
      DS_FIELD(ErrorMsg, "errorMsg", OmitEmpty),
      DS_FIELD(ErrorCode, "errorCode", OmitEmpty),
      DS_FIELD(Data, "data", OmitEmpty),
      DS_FIELD(Details, "details", OmitEmpty),
  });
  return d;
}

const Description& Response::Describe() {
  using R = Response;
  static const Description d = MakeDescription<R>({
      DS_FIELD(Count),
      DS_FIELD(Error),
      DS_FIELD(Format),
      DS_FIELD(RespData),
  });
  return d;
}

const Description& OAuthError::Describe() {
  using R = OAuthError;
  static const Description d = MakeDescription<R>({
      DS_FIELD(ErrorKey, "error"),
      DS_FIELD(ErrorDescription, "error_description"),
  });
  return d;
}

helpers::Error OAuthError::AsError() const { return helpers::Error::Typed(ErrorDescription, *this); }

}  // namespace tulmar::ds
