#pragma once
// The management HTTP interface: a health route whose checks the server
// names, optional profiling routes, and extra endpoints the server adds.
//
//   monitoring::Management m;
//   m.Checks["db"] = [&](const monitoring::HTTPRequest&) { return db.IsConnected(); };
//   m.Endpoints["GET /stats"] = statsHandler;
//   Error err = m.Serve("localhost:8092", tls.get());  // blocks
//
// Routes:
//   GET /healthy?check=a,b  runs the checks the first "check" value names,
//                           in order (every comma-separated piece is a name,
//                           a name given twice runs twice), and answers a
//                           JSON object from name to result; 503 when any
//                           named check is false, else 200. An unknown name
//                           is logged at warning level and left out.
//   GET /debug/pprof/...    when Pprof is on: the index (a subtree: every
//                           path below it), cmdline, profile, symbol, trace
//                           and each named profile of qdebug::PprofProfiles.
//   every Endpoints entry   "<METHOD> <path>"; a path ending in "/" also
//                           serves everything below it.
// A GET route answers HEAD too. Another method on a known path gets 405
// with an Allow header naming the path's methods; any other path 404.
// No authentication: keep the interface on loopback or a trusted network.
// A request without Content-Length or Transfer-Encoding has no body and is
// answered at once. No read, write or idle time limits, and no Keep-Alive
// header; each connection has a thread of its own, so slow endpoints never
// keep /healthy waiting.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::monitoring {

// One request as handlers and checks see it (no route takes a body).
struct HTTPRequest {
  std::string Method;
  std::string Path;                               // decoded, without the query
  std::multimap<std::string, std::string> Query;  // decoded parameters

  // The first value of a query parameter; empty when absent.
  std::string QueryValue(std::string_view name) const;
};

struct HTTPResponse {
  int Status = 200;
  std::string ContentType = "text/plain; charset=utf-8";
  std::string Body;
};

using Handler = std::function<void(HTTPResponse&, const HTTPRequest&)>;
using Check = std::function<bool(const HTTPRequest&)>;

// A certificate (chain, leaf first) and its private key, as PEM texts that
// NewTLSConfig found to form a pair.
struct TLSConfig {
  std::string CertPEM;
  std::string KeyPEM;
};

// Checks that the PEM texts hold a certificate and the private key that
// belongs to it. Errors read "tls: failed to find any PEM data in
// certificate input", "... in key input", "tls: private key does not match
// public key".
helpers::Res<TLSConfig> NewTLSConfig(std::string_view certPEM, std::string_view keyPEM);

class Management {
 public:
  bool Pprof = false;
  std::map<std::string, Check> Checks;
  std::map<std::string, Handler> Endpoints;  // "GET /stats" -> handler

  Management();
  ~Management();
  Management(Management&&) noexcept;
  Management& operator=(Management&&) noexcept;

  // Serves on address ("host:port"; an empty host means every interface):
  // HTTPS with the configuration when tls is not null, else plain HTTP.
  // Blocks while serving; returns the listener's error when the address
  // cannot be used ("listen tcp <address>: bind: address already in use")
  // or serving stops ("http: Server closed" after Shutdown). One Serve at a
  // time per object; the record must not change while it runs.
  helpers::Error Serve(const std::string& address, const TLSConfig* tls);

  // Stops a running Serve and waits until it has returned; a Serve that
  // starts afterwards returns at once. Tests only: the server never stops.
  void Shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tulmar::monitoring
