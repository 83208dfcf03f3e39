#include "monitoring/management.h"

#include <httplib.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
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

void pprofHandler(HTTPResponse& res, const HTTPRequest& req) {
  qdebug::PprofPage page = qdebug::PprofEndpoint(std::string_view(req.Path).substr(kPprofPrefix.size()));
  res.Status = page.status;
  res.ContentType = std::move(page.contentType);
  res.Body = std::move(page.body);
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

// An exact path wins over a subtree; of two subtrees the longer one.
const Route* findRoute(const std::vector<Route>& routes, const std::string& method, const std::string& path,
                       bool& redirect) {
  const Route* best = nullptr;
  redirect = false;
  for (const Route& r : routes) {
    if (!r.method.empty() && r.method != method) continue;
    if (r.path == path) return &r;
    if (r.path.ends_with('/') && path.starts_with(r.path) && (!best || r.path.size() > best->path.size()))
      best = &r;
  }
  if (best) return best;
  // "/debug/pprof" for the subtree "/debug/pprof/": sent to the slash form.
  for (const Route& r : routes) {
    if ((r.method.empty() || r.method == method) && r.path.ends_with('/') && r.path == path + "/") {
      redirect = true;
      return &r;
    }
  }
  return nullptr;
}

// Runs each check named in ?check=a,b once.
void healthy(const std::map<std::string, Check>& checks, HTTPResponse& res, const HTTPRequest& req) {
  std::map<std::string, bool> results;
  const std::string list = req.QueryValue("check");
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string name = list.substr(start, comma - start);
    start = comma + 1;
    if (name.empty() || results.contains(name)) continue;
    auto check = checks.find(name);
    if (check == checks.end()) {
      std::string available;
      for (const auto& [n, _] : checks) available += (available.empty() ? "" : ",") + n;
      log::Warning("requested check not found: {} available: {}", name, available);
      continue;
    }
    const bool ok = check->second(req);
    results[name] = ok;
    if (!ok) res.Status = 503;
  }
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [n, ok] : results) body[n] = ok;
  res.ContentType = "application/json";
  res.Body = body.dump();
}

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

  std::vector<Route> routes;
  routes.push_back({"GET", "/healthy", [checks = Checks](HTTPResponse& res, const HTTPRequest& req) {
                      healthy(checks, res, req);
                    }});
  if (Pprof) routes.push_back({"GET", std::string(kPprofPrefix), pprofHandler});
  for (const auto& [pattern, handler] : Endpoints) routes.push_back(parsePattern(pattern, handler));

  // Every request reaches one catch-all handler per method, so that the
  // server has read any body before it answers and the connection stays in
  // step; the routes are matched here as plain texts.
  auto dispatch = [routes = std::move(routes)](const httplib::Request& hreq, httplib::Response& hres) {
    bool redirect = false;
    const Route* route = findRoute(routes, hreq.method, hreq.path, redirect);
    if (route == nullptr) {
      hres.status = 404;
      return;
    }
    if (redirect) {
      hres.set_redirect(hreq.path + "/", 301);
      return;
    }
    HTTPRequest req{hreq.method, hreq.path, {hreq.params.begin(), hreq.params.end()}};
    HTTPResponse res;
    route->handler(res, req);
    hres.status = res.Status;
    hres.set_content(res.Body, res.ContentType);
  };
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
