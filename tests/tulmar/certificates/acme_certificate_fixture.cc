/*
 * Sets up a suite-wide stage where a Tulmar server with a seeded database talks over a message bus
 * to fake agents and routers, which act for it against a Pebble test CA. StartSuite builds the
 * shared static objects once, SetUp resets what a test may have changed, and StopSuite takes
 * everything down. CA requests reach agentAnswer, which notes them and passes them to a test's
 * hook or to the CA. Challenge requests go through challAnswer to the CA's challenge endpoints.
 * StartSuite stores its first failure in error_, and SetUp turns that into a failed test.
 */
#include "acme_certificate_fixture.h"

#include <fmt/format.h>

#include <utility>

#include "acme/acme_account.h"
#include "acme/acme_client.h"
#include "args/args.h"
#include "curl_transport.h"
#include "dbl/certificates_tls.h"
#include "test_support.h"

namespace tulmar::tulmar::testing {

using helpers::Error;

std::unique_ptr<acme::testing::PebbleServer> AcmeCertSuite::ca_;
std::shared_ptr<qnats::NatsWrapper> AcmeCertSuite::bus_, AcmeCertSuite::peers_;
std::unique_ptr<FakePeer> AcmeCertSuite::agent_, AcmeCertSuite::router_, AcmeCertSuite::globexRouter_;
std::shared_ptr<dbl::testing::HookedPool> AcmeCertSuite::pool_;
std::unique_ptr<Tulmar> AcmeCertSuite::server_;
std::unique_ptr<acme::testing::UseDnsServer> AcmeCertSuite::useDns_;
// Guards hook_ and carried_, which the test body and the peers' answer callbacks both touch.
std::mutex AcmeCertSuite::mu_;
AcmeCertSuite::CAHook AcmeCertSuite::hook_;
std::vector<CarriedRequest> AcmeCertSuite::carried_;
std::string AcmeCertSuite::error_;

namespace {

// Seeds two tenants: token {0} belongs to org 3 and token {1} to org 5, so router 62 sits outside
// the org that owns ACME account 61. The batch ends in SELECT 1 because it runs through
// QueryValue, which reads back a value.
std::string suiteSeed() {
  const int64_t tok = UniqueTokenID(), globex = GlobexToken();
  return fmt::format(R"sql(
INSERT INTO private_tokens (id, name, token) VALUES ({0}, 'ca-proxy-token', 'pt-secret-proxy'),
  ({1}, 'globex-token', 'pt-secret-globex');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', {0}, 7, 3),
  ('privatetoken', {1}, 1, 5), ('acmeaccount', 61, 7, 3);
INSERT INTO agents (id, name, private_token_id, state) VALUES (501, 'ca-proxy', {0}, 1);
INSERT INTO routers (id, name, private_token_id, state) VALUES (61, 'dns-1', {0}, 1), (62, 'globex-dns', {1}, 1);
INSERT INTO configs (id, type, flag, value) VALUES (61, 'router', 'dns-routing', 'true'), (62, 'router', 'dns-routing', 'true');
INSERT INTO acme (id, name, dir_url, contact, tos_url, eab_required, eab_key, agent_id, ca_status, caa_check,
                  caa_ident, kid, key_pair, created_at, updated_at) VALUES
  (61, 'test-ca', 'https://ca.tulmar.test/dir', 'certs@tulmar.test', '', false, '', 501, 'valid', false, '', '',
   '', NOW(), NOW());
SELECT 1)sql",
                     tok, globex);
}

// Quotes a string as an SQL literal by doubling each single quote, so it's becomes 'it''s' and an
// empty string becomes ''.
std::string sqlText(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

void AcmeCertSuite::StartSuite(bool withCA, const std::vector<std::string>& flags) {
  error_.clear();
  SchemaDatabaseTest::SetUpTestSuite();
  // Clears flags left by an earlier suite in this process before parsing this suite's own.
  args::ResetForTesting();
  std::vector<std::string> argv{"tulmar", "-nats-timeout=10s"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  if (Error err = args::ParseFlags("tulmar", argv, {})) {
    error_ = err.text();
    return;
  }
  if (auto done = testsupport::QueryValue(Conninfo(), suiteSeed()); !done.ok()) {
    error_ = done.err().text();
    return;
  }
  // Without a CA, ca_ stays null, and both answer functions reply with a "no CA" error instead of
  // dereferencing it.
  if (withCA) {
    ca_ = std::make_unique<acme::testing::PebbleServer>();
    if (Error err = ca_->Start()) {
      error_ = err.text();
      return;
    }
    useDns_ = std::make_unique<acme::testing::UseDnsServer>("127.0.0.1", ca_->DNSPort());
  }
  bus_ = ConnectTestBus();
  // The server and the fakes get separate connections, so their traffic crosses the bus as it
  // would between processes.
  peers_ = ConnectTestBus();
  if (bus_ == nullptr || peers_ == nullptr) {
    error_ = "no bus";
    return;
  }
  pool_ = std::make_shared<dbl::testing::HookedPool>(
      std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 8)));
  pool_->hookTransactions = true;
  auto db = std::make_shared<dbl::DBL>();
  if (Error err = db->InitFromDB(pool_, "test", false)) {
    error_ = err.text();
    return;
  }
  server_ = std::make_unique<Tulmar>();
  server_->dbl = db;
  server_->nc = bus_;
  server_->pid = "4711";

  // Peer names join the token ID and the seeded name: token 900 gives 900-ca-proxy and 900-dns-1.
  // Renaming an agent or router in suiteSeed means changing it here too.
  const std::string key = std::to_string(UniqueTokenID());
  agent_ = std::make_unique<FakePeer>(peers_, "agent", key + "-ca-proxy", &agentAnswer);
  router_ = std::make_unique<FakePeer>(peers_, "router", key + "-dns-1", &routerAnswer);
  globexRouter_ = std::make_unique<FakePeer>(peers_, "router", std::to_string(GlobexToken()) + "-globex-dns",
                                             &routerAnswer);
  if (!agent_->Start() || !router_->Start() || !globexRouter_->Start()) error_ = "the fakes did not start";
}

// Also works after a StartSuite that stopped halfway, since resetting a null pointer does nothing
// and the connections are checked. The fakes go first because their answers use peers_ and ca_.
void AcmeCertSuite::StopSuite() {
  agent_.reset();
  router_.reset();
  globexRouter_.reset();
  server_.reset();
  pool_.reset();
  for (auto* nc : {&bus_, &peers_}) {
    if (*nc) (*nc)->Close();
    nc->reset();
  }
  useDns_.reset();
  ca_.reset();
  args::ResetForTesting();
  SchemaDatabaseTest::TearDownTestSuite();
}

void AcmeCertSuite::SetUp() {
  SchemaDatabaseTest::SetUp();
  // Must come before the lines below: after a failed start pool_ and the peers may be null, and
  // the assertion returns from SetUp before they are used.
  ASSERT_TRUE(error_.empty()) << error_;
  pool_->hook = {};
  SetCAHook(nullptr);
  // Called for its side effect: it empties the list of requests left by the previous test.
  Carried();
  agent_->Take();
  router_->Take();
  globexRouter_->Take();
  clock.Set(RealNow());
  helpers::SetClockForTesting(&clock);
  // Certificates, their ownerships and log entries are removed, but the acme table is left alone,
  // so this statement does not undo RegisterAccount or SetCAA.
  SQL("TRUNCATE certificates_tls, certificates_location_db_acme, certificates_location_db_acme_old, log_entries; "
      "DELETE FROM ownerships WHERE resource_type = 'certificatetls'; SELECT 1");
}

void AcmeCertSuite::TearDown() { helpers::SetClockForTesting(nullptr); }

// Drops the fraction by going through Unix seconds, so the test clock starts on a whole second.
helpers::Time AcmeCertSuite::RealNow() { return helpers::Time::FromUnix(helpers::SystemClock().Now().Unix()); }

std::string AcmeCertSuite::SQL(const std::string& sql) {
  auto v = testsupport::QueryValue(Conninfo(), sql);
  EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
  return v.ok() ? *v : "";
}

void AcmeCertSuite::AddCertificate(const NewCert& c) {
  std::string fqdns;
  // Two names become 'a.test', 'b.test' inside ARRAY[...]. With no names the array is empty, and
  // PostgreSQL then needs the ::text[] cast to know its type.
  for (const std::string& f : c.fqdns) fqdns += (fqdns.empty() ? "" : ", ") + sqlText(f);
  SQL(fmt::format(
      "INSERT INTO certificates_tls (id, name, location_type, created_at, updated_at) VALUES ({0}, 'cert-{0}', 3, "
      "NOW(), NOW());"
      "INSERT INTO certificates_location_db_acme (certificate_id, acme_id, certificate, private_key, "
      "separate_private_key, fqdns, renew_check, renew_start, valid, state, error, http, dns, retry_count) VALUES "
      "({0}, 61, {1}, {2}, {3}, ARRAY[{4}]::text[], {5}, {6}, {7}, {8}, {9}, {10}, {11}, {12});"
      "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('certificatetls', {0}, 7, 3);"
      "SELECT 1",
      c.id, sqlText(c.pem), sqlText(c.key), !c.key.empty(), fqdns, c.renewCheck, c.renewStart, !c.pem.empty(),
      static_cast<int64_t>(c.state), sqlText(c.error), c.http, c.dns, c.retryCount));
}

ds::CertificateTLS AcmeCertSuite::Certificate(int64_t id) {
  auto c = server_->dbl->CertificatesTLS.GetByIDInsecure(0, id);
  EXPECT_TRUE(c.ok()) << c.err().text();
  return c.ok() ? *c : ds::CertificateTLS{};
}

ds::DatabaseACMEDetails AcmeCertSuite::Details(int64_t id) {
  auto d = Certificate(id).GetDatabaseACMEDetails();
  EXPECT_TRUE(d.ok()) << d.err().text();
  return d.ok() ? *d : ds::DatabaseACMEDetails{};
}

// Registers directly with the CA, not through the fake agent, so nothing is added to carried_. Row
// 61 then gets the live directory URL, account URI, key and status in place of the seeded
// placeholders. Needs a suite started with a CA, as ca_ is dereferenced.
void AcmeCertSuite::RegisterAccount() {
  auto pem = acme::GetKeyPairPEM();
  ASSERT_TRUE(pem.ok()) << pem.err().text();
  auto user = acme::BuildNewAcmeUser("certs@tulmar.test", *pem);
  ASSERT_TRUE(user.ok()) << user.err().text();
  acme::Client client(ca_->DirectoryURL(), std::make_shared<acme::testing::CurlTransport>(ca_->CAFile()));
  auto reg = client.Register(*user, false, "", "");
  ASSERT_TRUE(reg.ok()) << reg.err().text();
  SQL(fmt::format("UPDATE acme SET dir_url = {}, kid = {}, key_pair = {}, ca_status = {} WHERE id = 61; SELECT 1",
                  sqlText(ca_->DirectoryURL()), sqlText(reg->URI), sqlText(*pem), sqlText(reg->Body.Status)));
}

void AcmeCertSuite::SetCAA(bool check, const std::string& ident) {
  SQL(fmt::format("UPDATE acme SET caa_check = {}, caa_ident = {} WHERE id = 61; SELECT 1", check, sqlText(ident)));
}

std::vector<std::string> AcmeCertSuite::AuditOf(int64_t id) {
  // Each entry reads org/account/type/key, a space, then the message, in id order: org 3, account
  // 7, type t, key 9 and message m give "3/7/t/9 m". json_agg yields NULL over no rows, so
  // coalesce turns that into an empty list.
  const std::string rows = SQL(fmt::format(
      "SELECT coalesce(json_agg(org_id || '/' || account_id || '/' || key_type || '/' || key_id || ' ' || msg "
      "ORDER BY id), '[]')::text FROM log_entries WHERE key_id = {}",
      id));
  // Parsing with exceptions off gives a discarded value on bad input, which is not an array, so
  // the raw text shows up in the test's comparison.
  const auto j = nlohmann::json::parse(rows, nullptr, false);
  return j.is_array() ? j.get<std::vector<std::string>>() : std::vector<std::string>{"not a list: " + rows};
}

void AcmeCertSuite::SetCAHook(CAHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<CarriedRequest> AcmeCertSuite::Carried() {
  std::lock_guard lock(mu_);
  // Hands over the list and leaves an empty one, so each call returns only the requests since the
  // last.
  return std::exchange(carried_, {});
}

FakePeer::Answer AcmeCertSuite::agentAnswer(const Received& m) {
  const auto j = nlohmann::json::parse(m.data, nullptr, false);
  if (m.subject.ends_with(".acmesolution.deploy") || m.subject.ends_with(".acmesolution.undeploy"))
    return challAnswer(m, {"/add-http01", "/del-http01", "token", "name", "content"});
  if (j.is_discarded()) return {ResponseJSON(0, {}, "", "fake agent: request is not JSON")};
  CAHook hook;
  {
    // The hook is copied under the lock but called after its release, so it may itself call
    // Carried or SetCAHook without deadlocking on mu_. The request is recorded even when the hook
    // answers it.
    std::lock_guard lock(mu_);
    carried_.push_back({j.value("method", ""), j.value("url", "")});
    hook = hook_;
  }
  // A hook that returns nullopt lets the request go on to the real test CA, so a test can replace
  // selected answers only.
  if (hook)
    if (std::optional<std::string> answer = hook(j)) return {*answer};
  if (ca_ == nullptr) return {ResponseJSON(0, {}, "", "fake agent: no CA")};
  return {PerformHTTPRequest(m.data, ca_->CAFile())};
}

FakePeer::Answer AcmeCertSuite::routerAnswer(const Received& m) {
  return challAnswer(m, {"/set-txt", "/clear-txt", "host", "domain", "value"});
}

// Translates a deploy or undeploy message into a CA challenge call. For a router, domain d with
// content v becomes /set-txt with host d and value v on deploy, and /clear-txt with host d alone
// on undeploy. The reply is a JSON string: empty on success, otherwise the error text.
FakePeer::Answer AcmeCertSuite::challAnswer(const Received& m, const ChallPaths& p) {
  const auto j = nlohmann::json::parse(m.data, nullptr, false);
  if (j.is_discarded() || ca_ == nullptr) return {R"("fake peer: no CA")"};
  const bool deploy = m.subject.ends_with(".acmesolution.deploy");
  nlohmann::json body{{p.key, j.value(p.keyFrom, "")}};
  if (deploy) body[p.value] = j.value("content", "");
  if (Error err = ca_->Chall(deploy ? p.add : p.remove, body.dump())) return {nlohmann::json(err.text()).dump()};
  return {R"("")"};
}

}  // namespace tulmar::tulmar::testing
