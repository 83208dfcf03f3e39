#pragma once
// The API envelope on the bus: a `Request` comes in with a reply subject, one
// `Response` goes back (with an `ErrorMsg` on failure). `OAuthError` is the
// error value of the login operation that carries an OAuth error key.
//
// Request: "id" and "id2" are decimal integers written as JSON strings, also
// when 0; reading takes only such a string (null leaves 0), anything else
// fails the whole envelope. `Perms` has no JSON form.
//
// The log text of a Request ({} in a format, RequestLogText) leaves out Body,
// Headers and SessionID: they carry passwords, tokens and session ids.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ds/describe.h"
#include "ds/description.h"
#include "ds/enums.h"
#include "ds/tenancy.h"
#include "ds/types.h"
#include "helpers/error.h"

namespace tulmar::ds {

struct Request {
  Bytes Body;                                   // "Body": the raw HTTP body, base64
  std::string Version;                          // "apiVersion"
  Map<std::string, List<std::string>> Headers;  // "headers"
  std::string Method;                           // "apiMethod", upper case
  int64_t ID = 0;                               // "id", as a JSON string
  int64_t ID2 = 0;                              // "id2", as a JSON string
  std::string Aggr;                             // "aggr"
  Map<std::string, std::string> Query;          // "query": query parameters
  std::string ClientIP;                         // "clientIP"
  std::string TraceID;                          // "traceId"
  DeploymentTrigger Trigger{};                  // "trigger"; 0 on forwarded calls
  int64_t Action = 0;                           // "action" (RequestAction)
  std::string SessionID;                        // "sessionId": the session's uid
  List<Perm> Perms;                             // the caller's permission rows; no JSON form

  static const ds::Description& Describe();
  friend bool operator==(const Request&, const Request&) = default;
};

// The text a log line shows for a request, in field order and without Body,
// Headers, SessionID and Perms:
// "{apiVersion method id id2 aggr map[k:v ...] clientIP traceId trigger action}".
std::string RequestLogText(const Request& req);

// The error of a reply; every key is left out when empty or 0.
struct ErrorMsg {
  std::string TraceID;                       // "traceId"
  OAuthErrKey OAuthErrorKey;                 // "oAuthErrorKey"
  std::string ErrorMsg;                      // "errorMsg"
  int64_t ErrorCode = 0;                     // "errorCode": the HTTP status
  Map<std::string, Any> Data;                // "data"
  Map<std::string, Any> Details;             // "details": of a failed configuration call

  static const ds::Description& Describe();
  friend bool operator==(const ds::ErrorMsg&, const ds::ErrorMsg&) = default;
};

// Every reply; the keys are the field names and all four are always written.
struct Response {
  std::optional<int64_t> Count;       // total of a list call, else null
  std::optional<ds::ErrorMsg> Error;  // set on failure
  std::string Format;                 // "prom" for Prometheus text, else empty
  Any RespData;                       // the result; null for none

  static const ds::Description& Describe();
  friend bool operator==(const Response&, const Response&) = default;
};

// A login error with an OAuth error key; as an error its text is the
// description. AsError() gives an Error that As<OAuthError>() finds, also
// through wrapping.
struct OAuthError {
  OAuthErrKey ErrorKey;          // "error"
  std::string ErrorDescription;  // "error_description"

  helpers::Error AsError() const;

  static const ds::Description& Describe();
  friend bool operator==(const OAuthError&, const OAuthError&) = default;
};

}  // namespace tulmar::ds

template <>
struct fmt::formatter<tulmar::ds::Request> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tulmar::ds::Request& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tulmar::ds::RequestLogText(r), ctx);
  }
};
