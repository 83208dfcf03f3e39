/*
 * Runs pebble and pebble-challtestsrv as child processes in a temporary directory and gives tests
 * the means to talk to them. Start writes a TLS identity and a config, launches challtestsrv, then
 * pebble pointed at its DNS port, and polls until both answer. ChallProvider publishes challenge
 * answers through challtestsrv's management port, and VerifyChain checks an issued leaf against
 * the certificates pebble's management port hands out. The children log into the directory, so
 * Logs() has text only while the directory exists.
 */
#include "pebble_fixture.h"

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "acme/acme.h"
#include "acme/crypto.h"
#include "ds/pem.h"
#include "fake_ca.h"
#include "test_support.h"

namespace tulmar::acme::testing {

using helpers::Error;
using helpers::Errorf;

Error ChildProcess::Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& logFile) {
  pid_ = ::fork();
  if (pid_ < 0) return Errorf("fork: {}", std::strerror(errno));
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The child's output goes to the log file; if that cannot be opened, it keeps the test's own
    // output and still runs.
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp() finds the end of the arguments by this null pointer. The other pointers refer to
    // the strings in `argv`, which live until the program is replaced.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  // Success means only that the fork worked. A program that cannot be executed makes the child
  // exit with 127, which shows up later as Running() being false. Parent and child both call
  // setpgid(), so the group exists whichever of them runs first and Stop() can signal it.
  return {};
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid() returns 0 while the child lives and its pid once it has ended. That
  // call also reaps it, after which the number may be reused, so pid_ is cleared and Stop() cannot
  // signal a stranger.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::Stop() {
  // Makes a second call harmless, for example the destructor's after an explicit Stop().
  if (pid_ <= 0) return;
  ::killpg(pid_, SIGTERM);
  // The group gets 100 waits of 50 ms, about 5 s, to end by itself before it is killed.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::killpg(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

namespace {

// A self-signed certificate for 127.0.0.1, the CA's TLS identity.
Error pebbleWriteTLS(const std::string& certFile, const std::string& keyFile) {
  auto key = crypto::GenerateECKey("prime256v1");
  if (!key.ok()) return key.err();
  auto keyPEM = crypto::PKCS8PEM(*key);
  if (!keyPEM.ok()) return keyPEM.err();
  // Subject and issuer key are the same, so this one file is both the server's certificate and the
  // CA file clients verify it with.
  std::ofstream(certFile) << MakeCertPEM(key->get(), {"localhost", "IP:127.0.0.1"}, key->get());
  std::ofstream(keyFile) << *keyPEM;
  return {};
}

std::string pebbleReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  // A file that cannot be opened yields an empty string, so Logs() works even before a child has
  // written anything.
  s << in.rdbuf();
  return s.str();
}

}  // namespace

PebbleServer::~PebbleServer() {
  // Both children are stopped before the directory goes, since they log into it. The error_code
  // overload keeps remove_all() from throwing out of a destructor.
  pebble_.Stop();
  chall_.Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Error PebbleServer::Start(const PebbleOptions& o) {
  // A port probed free can be bound by another test process before the CA
  // binds it: start again on new ports then.
  for (int attempt = 1;; ++attempt) {
    Error err = startOnce(o);
    // Only a port clash found in the logs is retried, up to three attempts in total; other errors
    // return at once. The logs must be read before the directory is removed below, and after a
    // final failure it stays until the destructor, so the caller can still read them.
    if (!err || attempt == 3 || Logs().find("address already in use") == std::string::npos) return err;
    pebble_.Stop();
    chall_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

Error PebbleServer::startOnce(const PebbleOptions& o) {
  char tmpl[] = "/tmp/tulmar-acme.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Errorf("mkdtemp: {}", std::strerror(errno));
  dir_ = tmpl;
  caFile_ = dir_ + "/tls.pem";
  if (Error err = pebbleWriteTLS(caFile_, dir_ + "/tls.key")) return err;
  acmePort_ = testsupport::FreePort();
  mgmtPort_ = testsupport::FreePort();
  challPort_ = testsupport::FreePort();
  dnsPort_ = testsupport::FreePort();
  httpPort_ = testsupport::FreePort();
  // Needed only for pebble's config, so unlike the other ports it is not kept.
  const int tlsPort = testsupport::FreePort();

  if (Error err = chall_.Start({"pebble-challtestsrv", "-management", fmt::format("127.0.0.1:{}", challPort_),
                                "-dns01", fmt::format("127.0.0.1:{}", dnsPort_), "-http01",
                                fmt::format("127.0.0.1:{}", httpPort_), "-https01", "", "-tlsalpn01", "",
                                "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
                               {}, dir_ + "/chall.log"))
    return err;

  std::string keys;
  // Two entries become "a": "x", "b": "y"; the separator is left out before the first.
  for (const auto& [kid, mac] : o.eabKeys) keys += fmt::format("{}\"{}\": \"{}\"", keys.empty() ? "" : ", ", kid, mac);
  // Doubled braces are literal braces to fmt, so the last group puts the key list inside a JSON
  // object, which is empty when there are no keys.
  const std::string config = fmt::format(
      R"({{"pebble": {{"listenAddress": "127.0.0.1:{}", "managementListenAddress": "127.0.0.1:{}",
 "certificate": "{}", "privateKey": "{}", "httpPort": {}, "tlsPort": {}, "ocspResponderURL": "",
 "externalAccountBindingRequired": {}, "externalAccountMACKeys": {{{}}}}}}})",
      acmePort_, mgmtPort_, caFile_, dir_ + "/tls.key", httpPort_, tlsPort, o.eabRequired ? "true" : "false", keys);
  std::ofstream(dir_ + "/pebble.json") << config;
  // Without this pebble waits a random time before each validation, which would slow down every
  // order.
  std::map<std::string, std::string> env{{"PEBBLE_VA_NOSLEEP", "1"}};
  // Unset, the CA refuses a share of nonces by default.
  env["PEBBLE_WFE_NONCEREJECT"] = std::to_string(o.nonceRejectPercent);
  if (Error err = pebble_.Start({"pebble", "-config", dir_ + "/pebble.json", "-dnsserver",
                                 fmt::format("127.0.0.1:{}", dnsPort_)},
                                env, dir_ + "/pebble.log"))
    return err;

  // Both up: challtestsrv's management answers and the directory is served.
  for (int i = 0; i < 600; ++i) {
    // Checked on each pass, so a child that ends early is reported at once with its logs and not
    // after the full 600 waits of 50 ms.
    if (!chall_.Running() || !pebble_.Running()) return Errorf("pebble or challtestsrv ended at start:\n{}", Logs());
    if (testsupport::PortAccepts(challPort_)) {
      // Verified against the certificate written above, so a 200 here also proves that the TLS
      // identity works.
      auto dir = Fetch(DirectoryURL(), caFile_);
      if (dir.ok() && dir->status == 200) return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Errorf("pebble did not serve its directory within 30 s:\n{}", Logs());
}

std::string PebbleServer::Logs() const {
  return "--- pebble:\n" + pebbleReadFile(dir_ + "/pebble.log") + "--- challtestsrv:\n" +
         pebbleReadFile(dir_ + "/chall.log");
}

Error PebbleServer::Chall(const std::string& path, const std::string& json) const {
  // The management port speaks plain HTTP, hence no CA file.
  auto r = Fetch(ChallURL(path), {}, &json);
  if (!r.ok()) return r.err();
  if (r->status != 200) return Errorf("challtestsrv {} answered {}", path, r->status);
  return {};
}

Error ChallProvider::Present(const std::string& domain, const std::string& token, const std::string& keyAuth) {
  // Recorded before `withhold` is looked at, so a test sees the call even when nothing is
  // published.
  calls.push_back("present " + domain);
  // Reports success on purpose: the client goes on to ask for validation, and the failure then
  // comes from the CA, not from the provider.
  if (withhold) return {};
  if (kind_ == Kind::kHTTP01)
    return server_.Chall("/add-http01", fmt::format(R"({{"token":"{}","content":"{}"}})", token, keyAuth));
  // The name is the one GetRecord() reaches after following aliases, so the resolver provider must
  // already point at this server's DNS port.
  auto [name, value] = GetRecord(domain, keyAuth);
  return server_.Chall("/set-txt", fmt::format(R"({{"host":"{}","value":"{}"}})", name, value));
}

Error ChallProvider::CleanUp(const std::string& domain, const std::string& token, const std::string& keyAuth) {
  calls.push_back("cleanup " + domain);
  if (kind_ == Kind::kHTTP01) return server_.Chall("/del-http01", fmt::format(R"({{"token":"{}"}})", token));
  // The record name is worked out again from the same inputs instead of being remembered from
  // Present().
  auto [name, value] = GetRecord(domain, keyAuth);
  return server_.Chall("/clear-txt", fmt::format(R"({{"host":"{}"}})", name));
}

std::vector<crypto::X509Ptr> CertificatesOf(const std::string& pem) {
  std::vector<crypto::X509Ptr> out;
  for (const ds::PEMBlock& b : ds::getPEMBlocks(pem)) {
    auto cert = crypto::ParseCertificate(b.Bytes);
    // Blocks of another type, or that do not parse, are skipped silently, so the result can be
    // shorter than the PEM text suggests.
    if (b.Type == "CERTIFICATE" && cert.ok()) out.push_back(*cert);
  }
  return out;
}

std::string VerifyChain(const PebbleServer& server, const std::string& chain) {
  auto root = Fetch(server.ManagementURL("/roots/0"), server.CAFile());
  auto inter = Fetch(server.ManagementURL("/intermediates/0"), server.CAFile());
  if (!root.ok() || !inter.ok()) return "could not read the CA's certificates";
  X509_STORE* store = X509_STORE_new();
  // Only roots go into the store, as trust anchors; the store takes its own reference to each.
  for (const crypto::X509Ptr& r : CertificatesOf(root->body)) X509_STORE_add_cert(store, r.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  const std::vector<crypto::X509Ptr> inters = CertificatesOf(inter->body);
  // The stack takes no reference, so `inters` has to stay alive until sk_X509_free(), which frees
  // the stack but not the certificates.
  for (const crypto::X509Ptr& i : inters) sk_X509_push(untrusted, i.get());
  const std::vector<crypto::X509Ptr> got = CertificatesOf(chain);
  std::string result = "no certificate";
  if (!got.empty()) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // The first certificate of `chain` is the one judged. The path to the root is built from the
    // CA's own intermediates, not from the rest of `chain`.
    X509_STORE_CTX_init(ctx, store, got.front().get(), untrusted);
    result = X509_verify_cert(ctx) == 1 ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
  }
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return result;
}

}  // namespace tulmar::acme::testing
