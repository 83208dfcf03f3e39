#pragma once
// What the ACME life-cycle suites share: a fresh clone with one
// organisation's proxy agent, DNS router and ACME account, a server object
// on the real bus over a pool whose statements a test can fail, the fake
// agent and fake routers on the bus and, when asked for, the test CA with
// the resolver provider pointed at its DNS server.
//
// Rows (acme, org 3, account 7): private token UniqueTokenID() with agent
// 501 "ca-proxy" (Running) and router 61 "dns-1" (Running, DNS routing);
// globex (org 5, account 1): token GlobexToken() with router 62
// "globex-dns" (Running, DNS routing); ACME account 61 of acme through
// agent 501. Certificates are the tests' (AddCertificate).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "acme_peers.h"
#include "dns_server.h"
#include "ds/certificate.h"
#include "helpers/time.h"
#include "pebble_fixture.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {

inline int64_t GlobexToken() { return UniqueTokenID() + 5'000'000; }

// One HTTP request the fake agent carried.
struct CarriedRequest {
  std::string method, url;
};

class AcmeCertSuite : public testsupport::SchemaDatabaseTest {
 protected:
  // `withCA`: pebble and challtestsrv, and the resolver at challtestsrv.
  // `flags`: options beside nats-timeout.
  static void StartSuite(bool withCA, const std::vector<std::string>& flags = {});
  static void StopSuite();
  void SetUp() override;
  void TearDown() override;

  // SQL on a connection of its own; the first cell of the last result.
  static std::string SQL(const std::string& sql);

  // Certificate `id` of acme, location ACME-DB with account 61, in state
  // `state`; its material when `pem` is not empty.
  struct NewCert {
    int64_t id = 9;
    std::vector<std::string> fqdns;
    bool http = true, dns = false;
    ds::AcmeState state = ds::AcmeState::PrepareCheck;
    int64_t retryCount = 0;
    std::string error;
    std::string pem, key;
    std::string renewStart = "NULL", renewCheck = "NULL";  // SQL values
  };
  static void AddCertificate(const NewCert& c);
  // The certificate with its material, as the renewal selections read it.
  static ds::CertificateTLS Certificate(int64_t id);
  static ds::DatabaseACMEDetails Details(int64_t id);

  // Registers a new account at the test CA and stores it as account 61.
  static void RegisterAccount();
  // Account 61's CAA settings.
  static void SetCAA(bool check, const std::string& ident);

  // The audit messages about certificate `id`, oldest first, each with its
  // organisation, account, key type and key id: "3/7/certificatetls/9 <msg>".
  static std::vector<std::string> AuditOf(int64_t id);

  // Replaces the fake agent's answer to CA traffic: a response record, or
  // nullopt to carry the request to the test CA.
  using CAHook = std::function<std::optional<std::string>(const nlohmann::json& request)>;
  static void SetCAHook(CAHook hook);
  static std::vector<CarriedRequest> Carried();

  // The pool under the server's handle; its hook fails or rewrites
  // statements (cleared before every test).
  static dbl::testing::HookedPool& pool() { return *pool_; }
  static Tulmar& server() { return *server_; }
  // A clock the test sets; the process reads it during the test.
  helpers::FakeClock clock{helpers::Time::FromUnix(0)};
  // Now on the real clock, whole seconds (the CA's certificates carry real
  // times).
  static helpers::Time RealNow();

  static std::unique_ptr<acme::testing::PebbleServer> ca_;
  static std::shared_ptr<qnats::NatsWrapper> bus_, peers_;
  static std::unique_ptr<FakePeer> agent_, router_, globexRouter_;

 private:
  static FakePeer::Answer agentAnswer(const Received& m);
  static FakePeer::Answer routerAnswer(const Received& m);
  // A solution message handed to challtestsrv: posted to `add` or `remove`
  // with the message's `keyFrom` as `key` (and, to add, its content as
  // `value`).
  struct ChallPaths {
    const char *add, *remove, *key, *keyFrom, *value;
  };
  static FakePeer::Answer challAnswer(const Received& m, const ChallPaths& p);

  static std::shared_ptr<dbl::testing::HookedPool> pool_;
  static std::unique_ptr<Tulmar> server_;
  static std::unique_ptr<acme::testing::UseDnsServer> useDns_;
  static std::mutex mu_;
  static CAHook hook_;
  static std::vector<CarriedRequest> carried_;
  static std::string error_;
};

}  // namespace tulmar::tulmar::testing
