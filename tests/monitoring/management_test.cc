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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "log/log.h"
#include "test_support.h"

namespace tulmar::monitoring {
namespace {

int freePort() { return testsupport::FreePort(); }

// Sends each piece on one connection, 200 ms apart, ends the sending side
// and reads until the server closes it (at most 2 s more); everything the
// server sent.
std::string rawExchange(int port, const std::vector<std::string>& pieces) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  for (const std::string& p : pieces) {
    ::send(fd, p.data(), p.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ::shutdown(fd, SHUT_WR);
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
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
      // Each check runs once however often it is named; empty names are no names.
      {"?check=db,,db,", 200, R"({"db":true})", 1},
      // An unknown name neither appears nor fails the answer.
      {"?check=db,nosuch", 200, R"({"db":true})", 1},
  };
  for (const Case& c : cases) {
    dbRuns = 0;
    auto r = s.Get("/healthy" + c.query);
    ASSERT_TRUE(r) << c.query;
    EXPECT_EQ(r->status, c.status) << c.query;
    EXPECT_EQ(r->body, c.body) << c.query;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << c.query;
    EXPECT_EQ(dbRuns.load(), c.dbRuns) << c.query;
  }
}

TEST(HealthyTest, UnknownCheckIsLoggedWithTheAvailableOnes) {
  LogCapture logs;
  Management m;
  m.Checks["nats"] = [](const HTTPRequest&) { return true; };
  m.Checks["db"] = [](const HTTPRequest&) { return true; };
  Served s(std::move(m));
  auto r = s.Get("/healthy?check=redis");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(logs.WaitFor("WARNING requested check not found: redis available: db,nats")) << logs.Text();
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
    // The method is part of the pattern.
    auto wrongMethod = cli.Get("/submit");
    ASSERT_TRUE(wrongMethod);
    EXPECT_EQ(wrongMethod->status, 404);
    auto unknown = cli.Get("/stats/more");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);

    struct Case {
      std::string path;
      int status;
    };
    const Case profiling[] = {{"/debug/pprof/", 200}, {"/debug/pprof/cmdline", 200}, {"/debug/pprof/heap", 501}};
    for (const Case& c : profiling) {
      auto r = cli.Get(c.path.c_str());
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->status, pprof ? c.status : 404) << c.path << " pprof=" << pprof;
    }
  }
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
