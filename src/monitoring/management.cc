#include "monitoring/management.h"

#include <httplib.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "args/args.h"
#include "helpers/listen.h"
#include "log/log.h"
#include "qdebug/pprof.h"

namespace tulmar::monitoring {

using helpers::Error;
using helpers::Res;

std::string HTTPRequest::QueryValue(std::string_view name) const {
  auto it = Query.find(std::string(name));
  return it == Query.end() ? std::string() : it->second;
}

// ---- TLS ----

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct KeyPair {
  std::vector<X509Ptr> chain;  // leaf first
  KeyPtr key;
};

std::unique_ptr<BIO, BioFree> memBio(std::string_view text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Res<KeyPair> parseKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  KeyPair pair;
  auto certs = memBio(certPEM);
  while (X509* x = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) pair.chain.emplace_back(x);
  ERR_clear_error();  // the end of the input reads as an error
  if (pair.chain.empty()) return Error::New("tls: failed to find any PEM data in certificate input");
  auto key = memBio(keyPEM);
  pair.key.reset(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!pair.key) return Error::New("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(pair.chain.front().get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  return pair;
}

bool install(SSL_CTX& ctx, const KeyPair& pair) {
  if (SSL_CTX_use_certificate(&ctx, pair.chain.front().get()) != 1) return false;
  for (size_t i = 1; i < pair.chain.size(); ++i)
    if (SSL_CTX_add1_chain_cert(&ctx, pair.chain[i].get()) != 1) return false;
  return SSL_CTX_use_PrivateKey(&ctx, pair.key.get()) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
}

}  // namespace

Res<TLSConfig> NewTLSConfig(std::string_view certPEM, std::string_view keyPEM) {
  auto pair = parseKeyPair(certPEM, keyPEM);
  if (!pair.ok()) return pair.err();
  return TLSConfig{std::string(certPEM), std::string(keyPEM)};
}

// ---- Serving ----

namespace {

constexpr std::string_view kPprofPrefix = "/debug/pprof/";

Handler pprofHandler(std::string name) {
  return [name = std::move(name)](HTTPResponse& res, const HTTPRequest& req) {
    // The subtree route hands on what follows the prefix; named routes
    // answer for their own name.
    qdebug::PprofPage page = qdebug::PprofEndpoint(
        name.empty() ? std::string_view(req.Path).substr(kPprofPrefix.size()) : std::string_view(name));
    res.Status = page.status;
    res.ContentType = std::move(page.contentType);
    res.Body = std::move(page.body);
  };
}

struct Route {
  std::string method;  // empty: any
  std::string path;    // ending in "/": the whole subtree
  Handler handler;
};

Route parsePattern(const std::string& pattern, Handler handler) {
  const size_t blank = pattern.find(' ');
  if (blank == std::string::npos) return {"", pattern, std::move(handler)};
  return {pattern.substr(0, blank), pattern.substr(blank + 1), std::move(handler)};
}

bool pathMatches(const Route& r, const std::string& path) {
  return r.path == path || (r.path.ends_with('/') && path.starts_with(r.path));
}

// HEAD is answered by the GET route; the server leaves the body out.
bool methodMatches(const Route& r, const std::string& method) {
  return r.method.empty() || r.method == method || (method == "HEAD" && r.method == "GET");
}

enum class Match { found, redirect, wrongMethod, none };

// An exact path wins over a subtree; of two subtrees the longer one.
Match findRoute(const std::vector<Route>& routes, const std::string& method, const std::string& path,
                const Route*& found) {
  found = nullptr;
  bool pathKnown = false;
  for (const Route& r : routes) {
    if (!pathMatches(r, path)) continue;
    pathKnown = true;
    if (!methodMatches(r, method)) continue;
    if (r.path == path) {
      found = &r;
      return Match::found;
    }
    if (!found || r.path.size() > found->path.size()) found = &r;
  }
  if (found) return Match::found;
  if (pathKnown) return Match::wrongMethod;
  // "/debug/pprof" for the subtree "/debug/pprof/": sent to the slash form.
  for (const Route& r : routes) {
    if (methodMatches(r, method) && r.path.ends_with('/') && r.path == path + "/") {
      found = &r;
      return Match::redirect;
    }
  }
  return Match::none;
}

// The methods the routes of a path take, GET bringing HEAD: "GET, HEAD".
std::string allowedMethods(const std::vector<Route>& routes, const std::string& path) {
  std::vector<std::string> methods;
  auto add = [&](const std::string& m) {
    if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(m);
  };
  for (const Route& r : routes) {
    if (!pathMatches(r, path) || r.method.empty()) continue;
    add(r.method);
    if (r.method == "GET") add("HEAD");
  }
  std::string out;
  for (const std::string& m : methods) out += (out.empty() ? "" : ", ") + m;
  return out;
}

// Runs the checks named in the first ?check=a,b value, in that order; every
// comma-separated piece is a name, an empty one too.
void defaultHandler(const std::map<std::string, Check>& checks, HTTPResponse& res, const HTTPRequest& req) {
  std::map<std::string, bool> results;
  bool failed = false;
  const std::string list = req.QueryValue("check");
  for (size_t start = 0; !list.empty() && start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string name = list.substr(start, comma - start);
    start = comma + 1;
    auto check = checks.find(name);
    if (check == checks.end()) {
      std::string available;
      for (const auto& [n, _] : checks) available += (available.empty() ? "" : ",") + n;
      log::Warning("requested check not found: {} available: {}", name, available);
      continue;
    }
    const bool ok = check->second(req);
    results[name] = ok;
    failed = failed || !ok;
  }
  try {
    nlohmann::json body = nlohmann::json::object();
    for (const auto& [n, ok] : results) body[n] = ok;
    res.Body = body.dump();
  } catch (const nlohmann::json::exception& e) {
    log::Error("failed to marshal management check json: {}", e.what());
    res.Status = 500;
    res.Body = R"({"error": "json marshal error check logs"})";
    return;
  }
  res.Status = failed ? 503 : 200;
}

// One thread per connection: with no time limits a slow or idle connection
// holds its thread, and must not keep /healthy waiting for a free one.
class connectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(live_->m);
      ++live_->n;
    }
    std::thread([live = live_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(live->m);
      if (--live->n == 0) live->cv.notify_all();
    }).detach();
  }
  // Waits for the connections still being served.
  void shutdown() override {
    std::unique_lock lock(live_->m);
    live_->cv.wait(lock, [&] { return live_->n == 0; });
  }

 private:
  struct Live {
    std::mutex m;
    std::condition_variable cv;
    size_t n = 0;
  };
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
};

// The route table, in the order of registration; fixed once Serve runs.
std::vector<Route> getMux(const Management& m) {
  std::vector<Route> routes;
  routes.push_back({"GET", "/healthy", [checks = m.Checks](HTTPResponse& res, const HTTPRequest& req) {
                      defaultHandler(checks, res, req);
                    }});
  if (m.Pprof) {
    routes.push_back({"GET", std::string(kPprofPrefix), pprofHandler("")});
    for (std::string_view name : {"cmdline", "profile", "symbol", "trace"})
      routes.push_back({"GET", std::string(kPprofPrefix) + std::string(name), pprofHandler(std::string(name))});
    for (const std::string& name : qdebug::PprofProfiles())
      routes.push_back({"GET", std::string(kPprofPrefix) + name, pprofHandler(name)});
  }
  for (const auto& [pattern, handler] : m.Endpoints) routes.push_back(parsePattern(pattern, handler));
  return routes;
}

// The library takes finite limits only, and waits in milliseconds held in
// an int: about 23 days is as good as none.
constexpr time_t kNoLimitSeconds = 2'000'000;

const Error& serverClosed() {
  static const Error err = Error::New("http: Server closed");
  return err;
}

}  // namespace

struct Management::State {
  std::mutex m;
  std::condition_variable cv;
  httplib::Server* server = nullptr;  // while Serve listens
  bool stopped = false;
};

Management::Management() : state_(std::make_unique<State>()) {}
Management::~Management() = default;
Management::Management(Management&&) noexcept = default;
Management& Management::operator=(Management&&) noexcept = default;

Error Management::Serve(const std::string& address, const TLSConfig* tls) {
  {
    std::lock_guard lock(state_->m);
    if (state_->stopped) return serverClosed();
  }
  auto hp = helpers::SplitListenAddress(address);
  if (!hp.ok()) return hp.err();

  std::unique_ptr<httplib::Server> server;
  if (tls != nullptr) {
    auto pair = parseKeyPair(tls->CertPEM, tls->KeyPEM);
    if (!pair.ok()) return pair.err();
    const KeyPair& kp = *pair;
    auto ssl = std::make_unique<httplib::SSLServer>([&kp](SSL_CTX& ctx) { return install(ctx, kp); });
    if (!ssl->is_valid()) {
      ERR_clear_error();
      return Error::New("tls: failed to load the certificate and key");
    }
    server = std::move(ssl);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  server->set_socket_options([](socket_t sock) { helpers::ReuseAddressOnly(sock); });

  server->new_task_queue = [] { return new connectionThreads(); };
  server->set_read_timeout(kNoLimitSeconds, 0);
  server->set_write_timeout(kNoLimitSeconds, 0);
  server->set_keep_alive_timeout(kNoLimitSeconds);
  // The library would write that wait into every reply as "Keep-Alive:
  // timeout=2000000", a figure no client can use; without the header a
  // client keeps the connection by its own rule.
  server->set_post_routing_handler([](const httplib::Request&, httplib::Response& hres) {
    hres.headers.erase("Keep-Alive");
  });

  std::vector<Route> routes = getMux(*this);

  // Every request reaches one catch-all handler per method, so that the
  // server has read any body before it answers and the connection stays in
  // step; the routes are matched here as plain texts.
  auto dispatch = [routes = std::move(routes)](const httplib::Request& hreq, httplib::Response& hres) {
    const Route* route = nullptr;
    switch (findRoute(routes, hreq.method, hreq.path, route)) {
      case Match::none:
        hres.status = 404;
        return;
      case Match::wrongMethod:
        hres.status = 405;
        hres.set_header("Allow", allowedMethods(routes, hreq.path));
        return;
      case Match::redirect:
        hres.set_redirect(hreq.path + "/", 301);
        return;
      case Match::found:
        break;
    }
    HTTPRequest req{hreq.method, hreq.path, {hreq.params.begin(), hreq.params.end()}};
    HTTPResponse res;
    route->handler(res, req);
    hres.status = res.Status;
    hres.set_content(res.Body, res.ContentType);
  };
  // A request with neither Content-Length nor Transfer-Encoding has no body
  // (RFC 9112, 6.3), but the library reads the body of a POST, PUT, PATCH
  // or DELETE up to the end of the connection: such a request is answered
  // here, before any read.
  server->set_pre_routing_handler([dispatch](const httplib::Request& hreq, httplib::Response& hres) {
    if (hreq.has_header("Content-Length") || hreq.has_header("Transfer-Encoding"))
      return httplib::Server::HandlerResponse::Unhandled;
    dispatch(hreq, hres);
    return httplib::Server::HandlerResponse::Handled;
  });
  constexpr const char* kAnyPath = ".*";
  server->Get(kAnyPath, dispatch);
  server->Post(kAnyPath, dispatch);
  server->Put(kAnyPath, dispatch);
  server->Patch(kAnyPath, dispatch);
  server->Delete(kAnyPath, dispatch);
  server->Options(kAnyPath, dispatch);

  if (!server->bind_to_port(hp->host, hp->port)) return helpers::ListenError(address, *hp);
  {
    std::lock_guard lock(state_->m);
    if (state_->stopped) return serverClosed();
    state_->server = server.get();
  }
  const bool clean = server->listen_after_bind();
  bool stopped;
  {
    std::lock_guard lock(state_->m);
    state_->server = nullptr;
    stopped = state_->stopped;
  }
  state_->cv.notify_all();
  if (stopped || clean) return serverClosed();
  return Error::New(fmt::format("accept tcp {}: the listener failed", address));
}

void Management::Shutdown() {
  std::unique_lock lock(state_->m);
  state_->stopped = true;
  // A stop that comes before the listener runs is lost: repeat it.
  while (state_->server != nullptr) {
    state_->server->stop();
    state_->cv.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace tulmar::monitoring
