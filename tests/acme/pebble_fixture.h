#pragma once
// A private test CA on loopback: pebble-challtestsrv (DNS answers, HTTP-01
// tokens) and pebble pointed at it, on free ports, with a TLS certificate
// made for the run. Both are stopped with their process groups.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "acme/acme_client.h"
#include "acme/crypto.h"
#include "curl_transport.h"
#include "helpers/error.h"

namespace tulmar::acme::testing {

// A child in its own process group, its output in a file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }
  helpers::Error Start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const std::string& logFile);
  bool Running();
  void Stop();

 private:
  pid_t pid_ = -1;
};

struct PebbleOptions {
  bool eabRequired = false;
  std::map<std::string, std::string> eabKeys;  // key id -> base64url MAC key
  int nonceRejectPercent = 0;
};

class PebbleServer {
 public:
  ~PebbleServer();
  helpers::Error Start(const PebbleOptions& options = {});

  std::string DirectoryURL() const { return fmt::format("https://127.0.0.1:{}/dir", acmePort_); }
  // The CA's management interface ("/roots/0").
  std::string ManagementURL(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", mgmtPort_, path);
  }
  // challtestsrv's management interface ("/add-http01").
  std::string ChallURL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", challPort_, path); }
  int DNSPort() const { return dnsPort_; }
  const std::string& CAFile() const { return caFile_; }
  std::string Logs() const;

  // POSTs a JSON body to challtestsrv's management interface.
  helpers::Error Chall(const std::string& path, const std::string& json) const;

 private:
  helpers::Error startOnce(const PebbleOptions& options);

  std::string dir_;
  std::string caFile_;
  int acmePort_ = 0, mgmtPort_ = 0, challPort_ = 0, dnsPort_ = 0, httpPort_ = 0;
  ChildProcess chall_, pebble_;
};

// Answers HTTP-01 through challtestsrv and records each call.
class ChallProvider : public ChallengeProvider {
 public:
  enum class Kind { kHTTP01, kDNS01 };
  ChallProvider(const PebbleServer& server, Kind kind) : server_(server), kind_(kind) {}
  helpers::Error Present(const std::string& domain, const std::string& token, const std::string& keyAuth) override;
  helpers::Error CleanUp(const std::string& domain, const std::string& token, const std::string& keyAuth) override;

  // "present <domain>" and "cleanup <domain>" in call order.
  std::vector<std::string> calls;
  // Present answers nothing to the CA, so its validation fails.
  bool withhold = false;

 private:
  const PebbleServer& server_;
  Kind kind_;
};

// The certificates of a PEM text, in order.
std::vector<crypto::X509Ptr> CertificatesOf(const std::string& pem);
// Empty when the chain's leaf verifies against the CA's root and
// intermediate, else why not.
std::string VerifyChain(const PebbleServer& server, const std::string& chain);

}  // namespace tulmar::acme::testing
