#include "monitoring/management.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <chrono>
#include <cstdio>
#include <thread>

#include "log/log.h"
#include "test_support.h"

namespace tulmar::monitoring {
namespace {

int freePort() { return testsupport::FreePort(); }

// Sends each piece on one connection, `pause` apart (and after the last),
// ends the sending side when `shutWrite` is set (the library takes that for
// a closed connection) and reads until the server closes it (at most
// `silence` more without data); everything the server sent.
// A connected socket to the loopback port; -1 when it cannot connect.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string rawExchange(int port, const std::vector<std::string>& pieces,
                        std::chrono::milliseconds pause = std::chrono::milliseconds(200), bool shutWrite = true,
                        timeval silence = {2, 0}) {
  const int fd = connectLoopback(port);
  if (fd < 0) return "connect failed";
  for (const std::string& p : pieces) {
    ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(pause);
  }
  if (shutWrite) ::shutdown(fd, SHUT_WR);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Sends `request` and reads one reply (its head and Content-Length bytes)
// while the connection stays open both ways; what came within 20 s.
std::string firstReply(int port, const std::string& request) {
  const int fd = connectLoopback(port);
  if (fd < 0) return "connect failed";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
    const size_t head = out.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    size_t length = 0;
    if (const size_t at = out.find("Content-Length: "); at != std::string::npos && at < head)
      length = std::stoul(out.substr(at + 16));
    if (out.size() >= head + 4 + length) break;
  }
  ::close(fd);
  return out;
}

// Log lines go to a file the test reads back.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    log::SetLogTimestamp(false);
    log::InitNewLogger(::fileno(file_), log::kDebug);
  }
  ~LogCapture() {
    log::InitNewLogger(STDOUT_FILENO, log::kInfo);
    log::SetLogTimestamp(true);
    std::fclose(file_);
  }
  // Waits up to 5 s for the text to appear.
  bool WaitFor(const std::string& text) const {
    for (int i = 0; i < 250; ++i) {
      if (Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Text() const {
    std::string out(4096, '\0');
    const ssize_t n = ::pread(::fileno(file_), out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

 private:
  FILE* file_;
};

// A self-signed certificate for 127.0.0.1 and its key, as PEM texts.
struct Pem {
  std::string cert, key;
};

std::string toPem(int (*write)(BIO*, void*), void* obj) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, obj);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

Pem selfSigned() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  Pem pem;
  pem.cert = toPem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
  pem.key = toPem(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

// Serves a Management on a free loopback port for one test.
class Served {
 public:
  explicit Served(Management m, const TLSConfig* tls = nullptr)
      : m_(std::move(m)), port_(freePort()), address_(fmt::format("127.0.0.1:{}", port_)) {
    thread_ = std::thread([this, tls] { result_ = m_.Serve(address_, tls); });
  }
  ~Served() {
    m_.Shutdown();
    thread_.join();
  }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // Waits until the listener answers; the last try's result.
  template <class Client>
  httplib::Result Get(Client& cli, const std::string& path) {
    httplib::Result r = cli.Get(path.c_str());
    for (int i = 0; i < 200 && !r; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      r = cli.Get(path.c_str());
    }
    return r;
  }
  httplib::Result Get(const std::string& path) {
    httplib::Client cli("127.0.0.1", port_);
    return Get(cli, path);
  }
  const helpers::Error& result() const { return result_; }

 private:
  Management m_;
  int port_;
  std::string address_;
  helpers::Error result_;
  std::thread thread_;
};

TEST(HealthyTest, AnswersTheNamedChecks) {
  std::atomic<int> dbRuns{0};
  Management m;
  m.Checks["db"] = [&](const HTTPRequest&) {
    ++dbRuns;
    return true;
  };
  m.Checks["nats"] = [](const HTTPRequest&) { return true; };
  m.Checks["down"] = [](const HTTPRequest&) { return false; };
  Served s(std::move(m));

  struct Case {
    std::string query;
    int status;
    std::string body;
    int dbRuns;
  };
  const Case cases[] = {
      {"?check=nats,db", 200, R"({"db":true,"nats":true})", 1},
      {"?check=db,down", 503, R"({"db":true,"down":false})", 1},
      {"?check=down", 503, R"({"down":false})", 0},
      {"", 200, "{}", 0},
      {"?check=", 200, "{}", 0},
      // A name given twice runs twice; empty pieces are unknown names.
      {"?check=db,,db,", 200, R"({"db":true})", 2},
      // An unknown name neither appears nor fails the answer.
      {"?check=db,nosuch", 200, R"({"db":true})", 1},
      // Only the first value counts.
      {"?check=foo&check=nats", 200, "{}", 0},
      {"?check=down&check=db", 503, R"({"down":false})", 0},
  };
  for (const Case& c : cases) {
    dbRuns = 0;
    auto r = s.Get("/healthy" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, c.status) << c.query;
    EXPECT_EQ(r->body, c.body) << c.query;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.query;
    EXPECT_EQ(dbRuns.load(), c.dbRuns) << c.query;
  }
}

TEST(HealthyTest, UnknownCheckIsLoggedWithTheAvailableOnes) {
  Management m;
  m.Checks["nats"] = [](const HTTPRequest&) { return true; };
  m.Checks["db"] = [](const HTTPRequest&) { return true; };
  Served s(std::move(m));
  constexpr std::string_view kThisServer = " available: db,nats ";
  struct Case {
    std::string query, warning;
  };
  const Case cases[] = {
      {"?check=redis", "WARNING requested check not found: redis available: db,nats "},
      {"?check=nats,foo", "WARNING requested check not found: foo available: db,nats "},
      {"?check=nats,", "WARNING requested check not found:  available: db,nats "},
      {"?check=foo&check=nats", "WARNING requested check not found: foo available: db,nats "},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    auto r = s.Get("/healthy" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, 200) << c.query;
    EXPECT_TRUE(logs.WaitFor(c.warning)) << logs.Text();
    // Lines of an earlier server name other checks.
    const std::string text = logs.Text();
    size_t warnings = 0;
    for (size_t at = text.find(kThisServer); at != std::string::npos; at = text.find(kThisServer, at + 1)) ++warnings;
    EXPECT_EQ(warnings, 1u) << c.query << "\n" << text;
  }
}

// A check name that cannot be written as JSON (not UTF-8) fails the
// encoding: 500 with the fixed body, and the error logged.
TEST(HealthyTest, EncodingFailureAnswers500) {
  LogCapture logs;
  Management m;
  m.Checks["\xff"] = [](const HTTPRequest&) { return true; };
  Served s(std::move(m));
  auto r = s.Get("/healthy?check=%FF");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"error\": \"json marshal error check logs\"}");
  EXPECT_EQ(r->body.size(), 42u);
  EXPECT_TRUE(logs.WaitFor("ERROR failed to marshal management check json: ")) << logs.Text();
}

TEST(RoutesTest, EndpointsAndProfilingAreServedAsRegistered) {
  for (const bool pprof : {false, true}) {
    Management m;
    m.Pprof = pprof;
    m.Endpoints["GET /stats"] = [](HTTPResponse& res, const HTTPRequest& req) {
      res.Status = 501;
      res.Body = "stats format=" + req.QueryValue("format");
    };
    m.Endpoints["POST /submit"] = [](HTTPResponse& res, const HTTPRequest& req) {
      res.Body = req.Method + " " + req.Path;
    };
    Served s(std::move(m));

    auto stats = s.Get("/stats?format=prom");
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->status, 501);
    EXPECT_EQ(stats->body, "stats format=prom");

    httplib::Client cli("127.0.0.1", s.port());
    auto submit = cli.Post("/submit", "payload", "text/plain");
    ASSERT_TRUE(submit);
    EXPECT_EQ(submit->body, "POST /submit");
    // A body nobody reads is never taken for the next request on the
    // connection.
    const std::string pipelined = rawExchange(
        s.port(), {"POST /submit HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n",
                   "payloadGET /stats HTTP/1.1\r\nHost: x\r\n\r\n"});
    EXPECT_TRUE(pipelined.starts_with("HTTP/1.1 200")) << pipelined;
    // Either the server ended the connection after the first answer or it
    // answered the second request as sent.
    const size_t second = pipelined.find("HTTP/1.1", 1);
    if (second != std::string::npos) {
      EXPECT_TRUE(pipelined.substr(second).starts_with("HTTP/1.1 501")) << pipelined;
    }
    // The method is part of the pattern: a known path with another method
    // is refused and told the path's methods.
    struct Refused {
      std::string method, path, allow;
    };
    std::vector<Refused> refused = {{"GET", "/submit", "POST"}, {"POST", "/healthy", "GET, HEAD"},
                                    {"DELETE", "/stats", "GET, HEAD"}};
    if (pprof) {
      refused.push_back({"POST", "/debug/pprof/", "GET, HEAD"});
      refused.push_back({"PUT", "/debug/pprof/heap", "GET, HEAD"});
    }
    for (const Refused& c : refused) {
      httplib::Request req;
      req.method = c.method;
      req.path = c.path;
      auto r = cli.send(req);
      ASSERT_TRUE(r) << c.method << " " << c.path;
      EXPECT_EQ(r->status, 405) << c.method << " " << c.path;
      EXPECT_EQ(r->get_header_value("Allow"), c.allow) << c.method << " " << c.path;
    }
    // HEAD is answered by the GET route, without a body.
    auto head = cli.Head("/stats?format=prom");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 501);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->get_header_value("Content-Length"), "17");
    auto unknown = cli.Get("/stats/more");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    auto unknownPost = cli.Post("/nosuch", "x", "text/plain");
    ASSERT_TRUE(unknownPost);
    EXPECT_EQ(unknownPost->status, 404);

    struct Case {
      std::string path;
      int status;
    };
    // Below the index the profiler answers for itself (501 here), never
    // the 404 of an unknown path.
    const Case profiling[] = {{"/debug/pprof/", 200},        {"/debug/pprof/cmdline", 200},
                              {"/debug/pprof/heap", 200},    {"/debug/pprof/profile", 501},
                              {"/debug/pprof/symbol", 501},  {"/debug/pprof/trace", 501},
                              {"/debug/pprof/a/b", 501}};
    for (const Case& c : profiling) {
      auto r = cli.Get(c.path.c_str());
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->status, pprof ? c.status : 404) << c.path << " pprof=" << pprof;
    }
    auto redirect = cli.Get("/debug/pprof");
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, pprof ? 301 : 404);
  }
}

// cpp-httplib's own limits are 5 s for reading a request, for an idle
// connection and for writing; the interface has none.
TEST(ServeTest, NoTimeLimitsOnReadingOrIdleConnections) {
  Management m;
  Served s(std::move(m));
  ASSERT_TRUE(s.Get("/healthy"));
  // The second piece of each exchange asks the server to close.
  const auto pause = std::chrono::seconds(7);
  const timeval silence{10, 0};
  // A request that arrives in two pieces 7 s apart.
  std::string slow = rawExchange(s.port(), {"GET /healthy HTTP/1.1\r\nHost: x\r\n", "Connection: close\r\n\r\n"},
                                 pause, false, silence);
  EXPECT_TRUE(slow.starts_with("HTTP/1.1 200")) << "[" << slow << "]";
  // A kept-alive connection idle for 7 s between two requests.
  std::string idle = rawExchange(
      s.port(),
      {"GET /healthy HTTP/1.1\r\nHost: x\r\n\r\n", "GET /nosuch HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
      pause, false, silence);
  EXPECT_TRUE(idle.starts_with("HTTP/1.1 200")) << idle;
  EXPECT_NE(idle.find("HTTP/1.1 404"), std::string::npos) << idle;
}

// A request without Content-Length or Transfer-Encoding has no body: it is
// answered at once, whatever its method, while the connection stays open
// (the client does not end its sending side). No reply carries a Keep-Alive
// header.
TEST(ServeTest, BodylessRequestsAnswerAtOnce) {
  Management m;
  m.Endpoints["POST /submit"] = [](HTTPResponse& res, const HTTPRequest& req) { res.Body = req.Method; };
  Served s(std::move(m));
  ASSERT_TRUE(s.Get("/healthy"));
  struct Case {
    std::string request;
    std::string status, allow, body;
  };
  const Case cases[] = {
      {"POST /healthy HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405", "Allow: GET, HEAD\r\n", ""},
      {"PUT /healthy HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405", "Allow: GET, HEAD\r\n", ""},
      {"DELETE /healthy HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405", "Allow: GET, HEAD\r\n", ""},
      {"PATCH /nosuch HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404", "", ""},
      {"POST /submit HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", "", "POST"},
      {"POST /healthy HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405", "Allow: GET, HEAD\r\n",
       ""},
      {"GET /healthy HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200", "", "{}"},
  };
  for (const Case& c : cases) {
    const std::string reply = firstReply(s.port(), c.request);
    EXPECT_TRUE(reply.starts_with(c.status)) << c.request << "[" << reply << "]";
    if (!c.allow.empty()) {
      EXPECT_NE(reply.find(c.allow), std::string::npos) << reply;
    }
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << reply;
    EXPECT_EQ(reply.find("Keep-Alive"), std::string::npos) << reply;
  }
}

// Endpoint calls that do not return keep their connections busy, however
// many there are; /healthy still answers.
TEST(ServeTest, SlowEndpointsNeverHoldUpHealthy) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  Management m;
  m.Checks["nats"] = [](const HTTPRequest&) { return true; };
  m.Endpoints["GET /slow"] = [&](HTTPResponse& res, const HTTPRequest&) {
    ++waiting;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    res.Body = "late";
  };
  Served s(std::move(m));
  ASSERT_TRUE(s.Get("/healthy"));

  // More calls than any worker pool the library would size for this machine.
  const int calls = static_cast<int>(std::max(16u, 2 * std::thread::hardware_concurrency() + 2));
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < calls; ++i) {
    clients.emplace_back([&] {
      httplib::Client cli("127.0.0.1", s.port());
      cli.set_read_timeout(std::chrono::minutes(5));
      auto r = cli.Get("/slow");
      if (r && r->status == 200 && r->body == "late") ++answered;
    });
  }
  for (int i = 0; i < 3000 && waiting.load() < calls; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(waiting.load(), calls);

  httplib::Client cli("127.0.0.1", s.port());
  cli.set_read_timeout(std::chrono::seconds(30));
  auto r = cli.Get("/healthy?check=nats");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->body, R"({"nats":true})");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), calls);
}

TEST(TLSTest, ServesHTTPSWithTheConfiguredCertificate) {
  const Pem pem = selfSigned();
  auto tls = NewTLSConfig(pem.cert, pem.key);
  ASSERT_TRUE(tls.ok()) << tls.err().text();
  Management m;
  m.Checks["db"] = [](const HTTPRequest&) { return true; };
  Served s(std::move(m), &*tls);

  httplib::SSLClient cli("127.0.0.1", s.port());
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.cert.data(), static_cast<int>(pem.cert.size()));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE_add_cert(store, ca);
  X509_free(ca);
  BIO_free(bio);
  cli.set_ca_cert_store(store);  // the client owns the store now
  cli.enable_server_certificate_verification(true);
  auto r = s.Get(cli, "/healthy?check=db");
  ASSERT_TRUE(r) << httplib::to_string(r.error()) << " verify=" << cli.get_openssl_verify_result();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"db":true})");

  // Plain HTTP gets no answer from the TLS listener.
  httplib::Client plain("127.0.0.1", s.port());
  plain.set_read_timeout(std::chrono::seconds(2));
  auto p = plain.Get("/healthy?check=db");
  EXPECT_TRUE(!p || p->status != 200);
}

TEST(TLSTest, KeyPairMustMatch) {
  const Pem a = selfSigned(), b = selfSigned();
  struct Case {
    std::string cert, key, err;
  };
  const Case cases[] = {
      {a.cert, a.key, ""},
      {"", a.key, "tls: failed to find any PEM data in certificate input"},
      {"not a certificate", a.key, "tls: failed to find any PEM data in certificate input"},
      {a.cert, "", "tls: failed to find any PEM data in key input"},
      {a.key, a.key, "tls: failed to find any PEM data in certificate input"},
      {a.cert, b.key, "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    auto got = NewTLSConfig(c.cert, c.key);
    EXPECT_EQ(got.err().text(), c.err) << c.err;
  }
}

TEST(ServeTest, ListenerErrorsAreReturned) {
  // A port another socket listens on.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(busy, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string inUse = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));

  struct Case {
    std::string address, err;
  };
  const Case cases[] = {
      {inUse, "listen tcp " + inUse + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 127.0.0.1:99999: invalid port"},
      {"no-such-host.invalid:8092", "listen tcp no-such-host.invalid:8092: lookup no-such-host.invalid:"},
  };
  for (const Case& c : cases) {
    Management m;
    const helpers::Error err = m.Serve(c.address, nullptr);
    EXPECT_TRUE(err.text().starts_with(c.err)) << err.text();
  }
  ::close(busy);
}

TEST(ServeTest, SecondServerOnTheSamePortFails) {
  Served first{Management()};
  ASSERT_TRUE(first.Get("/healthy"));
  Management second;
  EXPECT_EQ(second.Serve(first.address(), nullptr).text(),
            "listen tcp " + first.address() + ": bind: address already in use");
}

TEST(ServeTest, ShutdownEndsServe) {
  Management m;
  std::thread t;
  helpers::Error err;
  const int port = freePort();
  t = std::thread([&] { err = m.Serve(fmt::format("127.0.0.1:{}", port), nullptr); });
  httplib::Client cli("127.0.0.1", port);
  for (int i = 0; i < 200 && !cli.Get("/healthy"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  m.Shutdown();
  t.join();
  EXPECT_EQ(err.text(), "http: Server closed");
}

}  // namespace
}  // namespace tulmar::monitoring
