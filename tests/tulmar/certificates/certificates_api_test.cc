// The certificate API through the server's own dispatch rows on the real
// bus and PostgreSQL: list and read with the extended view, create and
// update of the three location types, delete, cipher suites, and the ACME
// retry and revoke against the test CA (pebble and challtestsrv) reached
// through a fake agent.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../ds/cert_fixture.h"
#include "acme/acme_account.h"
#include "acme/acme_client.h"
#include "acme/crypto.h"
#include "acme_peers.h"
#include "args/args.h"
#include "curl_transport.h"
#include "dbl/certificates_tls.h"
#include "ds/certificate.h"
#include "pebble_fixture.h"
#include "route_suite.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {
namespace {

namespace cf = ds::certfixture;
using helpers::Duration;
using ::testing::HasSubstr;
using ::testing::Not;

// On top of the tenancy (acme 3, globex 5): acme's private token 70 with
// its Running agent 501 (the fake agent) and router 601; a system agent
// 502 and router 602; globex's agent 503 on its token 41 (both agents
// Down, so that HTTP-01 solutions go to the fake agent alone). ACME accounts 61
// (acme, the test CA's directory once it runs) and 60 (globex). Domains of
// acme: shop.example(12) linking certificate web(9), d.example(7) linking
// the disk certificate disk-web(11) in the deployed group web(5),
// linked.example(13) linking ext(40), www.ext.example(14); globex's
// gx.example(15). Certificates of acme: web(9) and free(10) in the
// database, disk-web(11) on disk, ACME acme-failed(20) never issued,
// acme-expired(21) issued once, acme-ok(22) obtained, acme-wild(23) over
// DNS only, ext(40) for the extended view; globex's gx-cert(30).
constexpr std::string_view kCertSQL = R"sql(
INSERT INTO private_tokens (id, name, token) VALUES (70, 'acme-t70', 'pt-secret-70');
INSERT INTO agents (id, name, private_token_id, state) VALUES (501, 'acme-ca', 70, 1), (502, 'sys-1', 0, 3),
  (503, 'gx-1', 41, 3);
INSERT INTO routers (id, name, private_token_id, state) VALUES (601, 'edge-dns', 70, 1), (602, 'edge-sys', 0, 1);
INSERT INTO configs (id, type, flag, value) VALUES (601, 'router', 'dns-routing', 'true');
INSERT INTO acme (id, name, dir_url, contact, tos_url, eab_required, eab_key, agent_id, ca_status, caa_check,
                  caa_ident, kid, key_pair, created_at, updated_at) VALUES
  (60, 'globex-acct', 'https://ca.tulmar.test/dir', '', '', false, '', 0, 'valid', false, '', 'https://ca/acct/60',
   'KEY-60', NOW(), NOW()),
  (61, 'acme-acct', 'https://ca.tulmar.test/dir', 'ops@tulmar.test', '', false, '', 501, 'valid', false, '',
   'https://ca/acct/61', 'KEY-61', NOW(), NOW());
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 70, 7, 3),
  ('acmeaccount', 60, 1, 5), ('acmeaccount', 61, 7, 3),
  ('domain', 7, 7, 3), ('domain', 12, 7, 3), ('domain', 13, 7, 3), ('domain', 14, 7, 3), ('domain', 15, 1, 5),
  ('certificatetls', 9, 7, 3), ('certificatetls', 10, 7, 3), ('certificatetls', 11, 7, 3),
  ('certificatetls', 20, 7, 3), ('certificatetls', 21, 7, 3), ('certificatetls', 22, 7, 3),
  ('certificatetls', 23, 7, 3), ('certificatetls', 40, 7, 3), ('certificatetls', 30, 1, 5);
INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES (7, 'd.example', NOW(), NOW()),
  (12, 'shop.example', NOW(), NOW()), (13, 'linked.example', NOW(), NOW()), (14, 'www.ext.example', NOW(), NOW()),
  (15, 'gx.example', NOW(), NOW());
INSERT INTO certificates_tls (id, name, location_type, min_version, max_version, san, not_after) VALUES
  (9, 'web', 1, 'TLSv1.2', 'TLSv1.3', '{shop.example}', NULL),
  (10, 'free', 1, 'TLSv1.2', 'TLSv1.3', '{}', NULL),
  (11, 'disk-web', 2, 'TLSv1.2', 'TLSv1.3', '{}', NULL),
  (20, 'acme-failed', 3, 'TLSv1.2', 'TLSv1.3', '{}', NULL),
  (21, 'acme-expired', 3, 'TLSv1.2', 'TLSv1.3', '{}', NOW() - interval '3 days'),
  (22, 'acme-ok', 3, 'TLSv1.2', 'TLSv1.3', '{}', NOW() + interval '60 days'),
  (23, 'acme-wild', 3, 'TLSv1.2', 'TLSv1.3', '{}', NULL),
  (40, 'ext', 1, 'TLSv1.2', 'TLSv1.3', '{*.ext.example,linked.example,free.example}', NULL),
  (30, 'gx-cert', 3, 'TLSv1.2', 'TLSv1.3', '{}', NULL);
SELECT setval('certificates_tls_id_seq', 100);
INSERT INTO certificates_location_db VALUES (9, 'pem-9', 'key-9', true), (10, 'pem-10', 'key-10', true),
  (40, 'pem-40', 'key-40', true);
INSERT INTO certificates_location_disk VALUES (11, '/etc/quellor-zaruzivara/web.pem',
  '/etc/quellor-zaruzivara/web.key', true);
INSERT INTO certificates_location_db_acme (certificate_id, acme_id, fqdns, valid, state, retry_count, error, http,
  dns) VALUES (20, 61, '{a.example}', false, 4, 2, 'handle cert, obtain :: refused', true, false),
  (21, 61, '{b.example}', false, 6, 0, '', true, false),
  (22, 61, '{c.example}', true, 3, 0, '', true, false),
  (23, 61, '{*.w.example}', false, 4, 1, '', false, true),
  (30, 60, '{gx.example}', false, 4, 1, '', true, false);
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES (9, 12, 'domain'),
  (11, 7, 'domain'), (40, 13, 'domain');
INSERT INTO qtx_groups (id, name, root, deployed) VALUES (5, 'web', false, true);
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (5, 7);
)sql";

// Seven handlers stand behind the eight subjects checked in RowsOfTheCatalogue, because create and
// update share CreateUpdateCertificateTLS. The suite set-up serves rows by these names, so a
// handler missing here can't be called through Ask.
const char* const kCertHandlers[] = {"apiHandler.AllCertificatesTLS",   "apiHandler.ReadCertificateTLS",
                                     "apiHandler.CreateUpdateCertificateTLS", "apiHandler.DeleteCertificateTLS",
                                     "apiHandler.CipherSuites",         "apiHandler.CertificateAcmeRetry",
                                     "apiHandler.CertificateAcmeRevoke"};

// Calls that reach the CA wait for the agent.
constexpr Duration kCertWait{60 * Duration::kSecond};

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// A self-signed certificate for `names`, valid from a day ago for 30 days,
// and its key.
struct pemPair {
  std::string cert, key;
};
pemPair makePEM(const std::vector<std::string>& names) {
  cf::Key key = cf::RSAKey();
  cf::Cert c = cf::MakeCert(
      {.cn = names.front(), .dns = names, .notBefore = unixNow() - 86400, .notAfter = unixNow() + 30 * 86400, .key = key});
  return {cf::CertPEM(c), cf::KeyPEM(key)};
}

// The server, the test CA, the fake agent and the ACME user are static and live for the whole
// suite. A message still in flight or an attempt still running when a test ends can therefore show
// up in the next one, which is why SetUp empties the agent's record and some tests wait for the
// attempt counter to reach zero.
class CertificatesAPITest : public RouteSuite {
 protected:
  // The steps build on each other: the rows must exist before account 61 is updated, the CA must
  // run before an account can be registered there, and the server must be in use before its rows
  // are served. The first failure leaves its text in error_ and ends the set-up, so the members
  // made further down stay null.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    error_ = SeedWithNatsTimeout(std::string(kCertSQL), "5s");
    if (!error_.empty()) return;
    args::ResetForTesting();
    // The two retry limits differ on purpose of the check in ListAndRead, which expects 5 for a
    // certificate not issued yet and 3 for one issued before; equal values would hide a mix-up.
    // The timeout repeats the 5 s given when seeding, and AcmeCreateRunsTheAttempt counts on it
    // being shorter than its own 20 s gate.
    if (auto err = args::ParseFlags(
            "tulmar", {"tulmar", "-nats-timeout=5s", "-acme-create-retries=5", "-acme-renew-retries=3"}, {})) {
      error_ = err.text();
      return;
    }
    ca_ = std::make_unique<acme::testing::PebbleServer>();
    if (auto err = ca_->Start()) {
      error_ = err.text();
      return;
    }
    // The assignment runs first and the condition then tests it, so an empty text from
    // RegisterAccount lets the set-up go on.
    if (error_ = RegisterAccount(); !error_.empty()) return;
    server_ = SuiteServer();
    UseServer(server_.get());
    for (const char* name : kCertHandlers) ServeRow(name);
    // The fake agent gets a bus connection of its own, which the suite closes itself in
    // TearDownTestSuite.
    peers_ = ConnectBus();
    if (peers_ == nullptr) {
      error_ = "no bus for the fake agent";
      return;
    }
    // The name joins the private token's id and the agent's name from the seed, token 70 and agent
    // acme-ca(501). A change to either in the SQL has to be made here too, or requests for account
    // 61, which is bound to agent 501, find no one listening.
    agent_ = std::make_unique<FakePeer>(peers_, "agent", "70-acme-ca", &carry);
    if (!agent_->Start()) error_ = "the fake agent did not start";
  }
  // Running attempts still need the agent, the bus and the CA, so they are waited for first. The
  // agent goes before its connection, and the CA goes after both because carry dereferences ca_.
  // The parsed flags are global and are cleared last, so the next suite in the process does not
  // inherit them.
  static void TearDownTestSuite() {
    WaitForAttempts();
    agent_.reset();
    if (peers_) peers_->Close();
    peers_.reset();
    RouteSuite::TearDownTestSuite();
    ca_.reset();
    args::ResetForTesting();
  }
  void SetUp() override {
    RouteSuite::SetUp();
    // A fatal failure inside the base SetUp returns from that function alone. Without this check
    // the code below would go on and dereference agent_, which is null after a failed suite
    // set-up.
    if (HasFatalFailure()) return;
    // The rights are set again before each test. Take then discards what the agent recorded up to
    // now, so a test that looks at the agent's messages does not count those of an earlier one.
    SetBobPerms(Rights({}, TypesIn<ds::CertificateTLS>()));
    (void)agent_->Take();
  }

  // The fake agent: performs CA requests against the test CA and serves
  // HTTP-01 solutions through challtestsrv.
  static FakePeer::Answer carry(const Received& m) {
    // The CA request is handled before any parsing, since its payload goes unchanged to
    // PerformHTTPRequest. The CA file makes the test CA's own certificate acceptable for the TLS
    // connection.
    if (m.subject.ends_with(".http.request")) return {PerformHTTPRequest(m.data, ca_->CAFile())};
    // With exceptions turned off, broken JSON comes back as a discarded value instead of throwing
    // inside the bus callback.
    const auto j = nlohmann::json::parse(m.data, nullptr, false);
    if (j.is_discarded()) return {std::string("fake agent: not JSON")};
    helpers::Error err;
    // The message carries the challenge token in its field "name", while challtestsrv expects it
    // as "token". A missing field becomes an empty string through value() rather than an
    // exception.
    if (m.subject.ends_with(".acmesolution.deploy"))
      err = ca_->Chall("/add-http01", nlohmann::json{{"token", j.value("name", "")}, {"content", j.value("content", "")}}.dump());
    else if (m.subject.ends_with(".acmesolution.undeploy"))
      err = ca_->Chall("/del-http01", nlohmann::json{{"token", j.value("name", "")}}.dump());
    // An empty answer stands for success and any text for an error. A JSON message on a subject
    // that matches none of the branches is therefore answered as a success as well.
    return {err ? err.text() : std::string()};
  }

  // This client talks to the CA directly over curl and not through the agent, so it works in
  // RegisterAccount, where the agent does not exist yet. It is built anew for each use and keeps
  // no state between calls.
  static acme::Client CAClient() {
    return acme::Client(ca_->DirectoryURL(), std::make_shared<acme::testing::CurlTransport>(ca_->CAFile()));
  }

  // Registers acme's account 61 at the test CA; the error's text, empty
  // when it went well.
  static std::string RegisterAccount() {
    // The key is generated once and used three times as PEM: to register, to build the user kept
    // in user_, and in the database row. Both the tests and the server therefore sign as the same
    // CA account.
    auto key = acme::crypto::GenerateECKey("prime256v1");
    if (!key.ok()) return key.err().text();
    auto pem = acme::crypto::PKCS8PEM(*key);
    if (!pem.ok()) return pem.err().text();
    auto fresh = acme::BuildNewAcmeUser("ops@tulmar.test", *pem);
    if (!fresh.ok()) return fresh.err().text();
    auto reg = CAClient().Register(*fresh, false, "", "");
    if (!reg.ok()) return reg.err().text();
    // The account's URI is known only from the CA's reply, so the user is built a second time from
    // that reply; StoreObtained needs a user who is already registered.
    auto user = acme::BuildExistingAcmeUser("ops@tulmar.test", "", *pem, reg->URI, reg->Body.Status);
    if (!user.ok()) return user.err().text();
    user_ = std::make_unique<acme::AcmeUser>(std::move(*user));
    // Row 61 now points at the running CA, with the account URI as its kid and the registered key.
    // Server attempts with acmeId 61 read these values, so they have to be in place before a test
    // creates or retries a certificate.
    const std::string done = Value(fmt::format("UPDATE acme SET dir_url = '{}', kid = '{}', key_pair = '{}' WHERE id = 61",
                                               ca_->DirectoryURL(), reg->URI, *pem));
    // Value hands back a failure as text. Searching for "rror" matches both "Error" and "error";
    // any other result counts as success and becomes the empty string the caller expects.
    return done.find("rror") != std::string::npos ? done : "";
  }

  // An obtained certificate of acme for `fqdn`, stored as ACME certificate
  // `id` in state Obtained; false with a failure when the CA refused.
  static bool StoreObtained(int64_t id, const std::string& fqdn) {
    // The certificate is obtained without the server or the agent, using an HTTP-01 provider that
    // works on the CA fixture itself. A fault in the server's own issuing path thus can't disturb
    // the tests that need an issued certificate to start from.
    acme::testing::ChallProvider http(*ca_, acme::testing::ChallProvider::Kind::kHTTP01);
    auto res = CAClient().ObtainCertificate(*user_, {fqdn}, &http, nullptr);
    EXPECT_TRUE(res.ok()) << res.err().text();
    // EXPECT_TRUE records the failure but carries on, so this return is what keeps the code below
    // from dereferencing a failed result.
    if (!res.ok()) return false;
    // In the format string {{ and }} are literal braces, so '{{{3}}}' with revoke.tulmar.test
    // becomes '{revoke.tulmar.test}', a PostgreSQL array of one name. Argument 0 is reused: id 50
    // also gives the name obtained-50. The closing SELECT returns a known word, which shows that
    // the statements before it went through.
    const std::string done = Value(fmt::format(
        "INSERT INTO certificates_tls (id, name, location_type, not_after) VALUES ({0}, 'obtained-{0}', 3, NOW() + "
        "interval '60 days');"
        "INSERT INTO certificates_location_db_acme (certificate_id, acme_id, certificate, private_key, "
        "separate_private_key, fqdns, valid, state, retry_count, error, http, dns) VALUES ({0}, 61, '{1}', '{2}', true, "
        "'{{{3}}}', true, 3, 0, '', true, false);"
        "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('certificatetls', {0}, 7, 3);"
        "SELECT 'stored'",
        id, res->Certificate, res->PrivateKey, fqdn));
    EXPECT_EQ(done, "stored");
    // The chain is kept outside the database, so CAStatus can still work out the serial number
    // whatever the server does to the stored row.
    pems_[id] = res->Certificate;
    return done == "stored";
  }

  // The test CA's status of the leaf of `chain`, blanks removed.
  static std::string CAStatus(const std::string& chain) {
    // A chain starts with the leaf, so its first certificate is the one whose serial the CA lists.
    // Errors are returned as text in place of a status, which makes a failed HasSubstr in the
    // caller print the cause.
    auto leaf = acme::crypto::ParseCertificate(acme::crypto::FirstCertificateDER(chain));
    if (!leaf.ok()) return leaf.err().text();
    // With a null second argument OpenSSL allocates a new BIGNUM, which this function owns and
    // frees below.
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf->get()), nullptr);
    char* hex = BN_bn2hex(serial);
    std::string h(hex);
    // The hex text was allocated by OpenSSL and must go back through OPENSSL_free, which may
    // happen only after it has been copied into `h`.
    OPENSSL_free(hex);
    BN_free(serial);
    // BN_bn2hex writes capital letters, while the path below is built from lower-case digits.
    std::transform(h.begin(), h.end(), h.begin(), ::tolower);
    auto status = acme::testing::Fetch(ca_->ManagementURL("/cert-status-by-serial/" + h), ca_->CAFile());
    if (!status.ok()) return status.err().text();
    std::string body = status->body;
    // Without blanks the callers can search for "Status":"Revoked" as one piece, however the CA
    // lays out its JSON. Blanks inside values disappear too, so a search text must not contain
    // any.
    std::erase_if(body, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
    return body;
  }

  // The ACME state of certificate `id` once it is neither 1, 2 nor `from`,
  // the state before the call (60 s at most): an attempt started after the
  // reply may not have stored anything yet when the reply is read.
  static std::string SettledState(int64_t id, std::string_view from = "1") {
    std::string state;
    // 600 rounds of 100 ms make up the 60 s. When the time runs out the last state read is
    // returned, so the caller's comparison fails and shows where the attempt got stuck.
    for (int i = 0; i < 600; ++i) {
      state = Value(fmt::format("SELECT state FROM certificates_location_db_acme WHERE certificate_id = {}", id));
      // For acme-expired(21) the caller passes "6": a first read of 6 may still be the old value
      // and is skipped, 1 and 2 are passed over, and 3 ends the loop. An attempt that falls back
      // to its starting state can't be told from one that has not begun, so it uses up the full
      // wait and returns that state.
      if (state != "1" && state != "2" && state != from) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return state;
  }

  // Waits until no ACME attempt the API started is still going.
  static void WaitForAttempts() {
    // 3000 rounds of 20 ms allow 60 s, after which the function returns without reporting
    // anything. The null check lets TearDownTestSuite call it when the set-up ended before a
    // server was made.
    for (int i = 0; i < 3000 && server_ && server_->acmeAttempts.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  static nlohmann::json Ask(const std::string& handler, std::string_view uid, std::string_view method, int64_t id,
                            const nlohmann::json& body = nullptr, std::map<std::string, std::string> query = {},
                            std::string_view trace = "trace-cert") {
    // A null body is sent as no body at all, not as the JSON text "null". An empty object is not
    // null and does go out, as "{}".
    return Call(handler,
                Envelope(uid, method, id, body.is_null() ? std::nullopt : std::optional(body.dump()), std::move(query),
                         trace),
                kCertWait);
  }
  // The defaults describe a creation, POST with id 0; an update passes "PUT" and the certificate's
  // id to the same handler.
  static nlohmann::json Write(std::string_view uid, const nlohmann::json& body, std::string_view method = "POST",
                              int64_t id = 0, std::string_view trace = "trace-write") {
    return Ask("apiHandler.CreateUpdateCertificateTLS", uid, method, id, body, {}, trace);
  }
  static nlohmann::json Read(int64_t id, std::map<std::string, std::string> query = {},
                             std::string_view uid = "s-bob") {
    return Ask("apiHandler.ReadCertificateTLS", uid, "GET", id, nullptr, std::move(query));
  }
  // A list has no single target, so the id is 0 and the selection rests entirely on the query and
  // on what `uid` may see.
  static nlohmann::json List(std::map<std::string, std::string> query, std::string_view uid = "s-bob") {
    return Ask("apiHandler.AllCertificatesTLS", uid, "GET", 0, nullptr, std::move(query));
  }

  // A database certificate body for `names`.
  static nlohmann::json DatabaseBody(const std::string& name, const std::vector<std::string>& names) {
    // The key pair is new on each call, so a test that wants to compare the stored key must take
    // it from the returned body.
    const pemPair pem = makePEM(names);
    return {{"name", name},
            {"locationType", 1},
            {"locationDetails",
             {{"details", {{"certificate", pem.cert}, {"privateKey", pem.key}, {"separatePrivateKey", true}}}}}};
  }
  // The names are sent even when there are none: an empty vector becomes an empty JSON array,
  // which is how AcmeCreateChecks reaches the "at least one fqdn" refusal.
  static nlohmann::json AcmeBody(const std::string& name, std::vector<std::string> fqdns, int64_t acmeID, bool http,
                                 bool dns) {
    return {{"name", name},
            {"locationType", 3},
            {"locationDetails",
             {{"details", {{"fqdns", fqdns}, {"acmeId", acmeID}, {"httpChallenge", http}, {"dnsChallenge", dns}}}}}};
  }

  // The ids of a list reply, sorted.
  static std::vector<int64_t> IDs(const nlohmann::json& r) {
    // An error reply has no array in RespData and gives an empty result, so callers check the
    // reply code separately to tell it from a list without matches.
    std::vector<int64_t> out;
    if (r["RespData"].is_array())
      for (const auto& c : r["RespData"]) out.push_back(c["id"]);
    // Sorting makes the result independent of the reply's order, so expected ids must be written
    // in ascending order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The columns are joined into one text to compare them in a single step; acme-failed(20) is
  // seeded as "4 false true false 61 a.example". In SQL a null in any joined column makes the
  // whole result null, so the rows used here need all six filled.
  static std::string AcmeRow(int64_t id) {
    return Value(fmt::format(
        "SELECT state || ' ' || valid || ' ' || http || ' ' || dns || ' ' || acme_id || ' ' || array_to_string(fqdns, "
        "',') FROM certificates_location_db_acme WHERE certificate_id = {}",
        id));
  }

  // Router 601 is the one router the seed gives dns-routing, so turning it off leaves acme without
  // a DNS router. The setting stays in the database after the test, and whoever turns it off has
  // to turn it on again.
  static void SetDNSRouting(bool on) {
    Value(fmt::format("UPDATE configs SET value = '{}' WHERE id = 601 AND type = 'router'", on ? "true" : "false"));
  }

  static std::unique_ptr<acme::testing::PebbleServer> ca_;
  static std::shared_ptr<qnats::NatsWrapper> peers_;
  static std::unique_ptr<FakePeer> agent_;
  static std::unique_ptr<acme::AcmeUser> user_;
  // Filled by StoreObtained and keyed by certificate id. Reading an id that was not stored through
  // [] would insert an empty chain.
  static std::map<int64_t, std::string> pems_;
};

std::unique_ptr<acme::testing::PebbleServer> CertificatesAPITest::ca_;
std::shared_ptr<qnats::NatsWrapper> CertificatesAPITest::peers_;
std::unique_ptr<FakePeer> CertificatesAPITest::agent_;
std::unique_ptr<acme::AcmeUser> CertificatesAPITest::user_;
std::map<int64_t, std::string> CertificatesAPITest::pems_;

TEST_F(CertificatesAPITest, RowsOfTheCatalogue) {
  const std::map<std::string, std::string> rows = RegisteredRows(
      std::vector<std::string>(std::begin(kCertHandlers), std::end(kCertHandlers)));
  std::map<std::string, std::string> want;
  // The subject's last part is the task. Taking the eight one at a time names the missing subject
  // in the failure, and the assertion comes before rows.at(), which would throw for an unknown
  // key.
  for (const char* task : {"all", "read", "create", "update", "delete", "ciphersuites", "acmeretry", "acmerevoke"}) {
    const std::string subject = fmt::format("v1.tulmar.certificate.{}", task);
    ASSERT_TRUE(rows.contains(subject)) << subject;
    want[subject] = rows.at(subject);
  }
  EXPECT_EQ(want["v1.tulmar.certificate.create"], "apiHandler.CreateUpdateCertificateTLS");
  EXPECT_EQ(want["v1.tulmar.certificate.update"], "apiHandler.CreateUpdateCertificateTLS");
  EXPECT_EQ(want["v1.tulmar.certificate.acmerevoke"], "apiHandler.CertificateAcmeRevoke");
}

TEST_F(CertificatesAPITest, VersionsAndCipherSuites) {
  const ds::CipherSuitesVersions suites = ds::GetCipherSuitesVersions();
  // front() below needs lists that are not empty, so these checks have to be fatal.
  ASSERT_FALSE(suites.TLS12.empty());
  ASSERT_FALSE(suites.TLS13.empty());
  // The suites are taken from the lists the server itself offers, so the cases keep working when
  // the lists change.
  const std::string s12 = suites.TLS12.front(), s13 = suites.TLS13.front();
  // The cases with a suite show the order of the checks. "TLSv1.3" to "TLSv1.2" alone is refused
  // for the order of the versions, but with a suite the cipher message comes first. Lower-case
  // versions are stored in capitals when no suite is given, while the same versions with a suite
  // are refused. The duplicate case sends s13, s12, s13 and expects {s13,s12}: repeats go and the
  // order of first appearance stays.
  const struct {
    const char* name;
    nlohmann::json min, max, cipherSuites;
    std::string wantError;  // empty: stored
    std::string wantStored;  // "min max suites" as stored
  } cases[] = {
      {"none given", nullptr, nullptr, nullptr, "", R"(TLSv1.2 TLSv1.3 null)"},
      {"only minimum", "TLSv1.2", nullptr, nullptr,
       "If TLS either minimum/maximum version is configured, both minimum/maximum TLS versions needs to be set. "
       "Default is: TLSv1.3",
       ""},
      {"unsupported", "TLSv1.0", "TLSv1.3", nullptr, "TLS Version: TLSv1.0 is not supported", ""},
      {"lower case", "tlsv1.2", "tlsv1.3", nullptr, "", R"(TLSv1.2 TLSv1.3 null)"},
      {"lower case with a suite", "tlsv1.2", "tlsv1.3", {s13},
       fmt::format("cipher suite: {} does not comply with valid ciphers for enabled TLS versions", s13), ""},
      {"minimum above maximum", "TLSv1.3", "TLSv1.2", nullptr,
       "TLS minimum version: TLSv1.3 cannot be greater than TLS maximum version: TLSv1.2", ""},
      {"minimum above maximum with a suite", "TLSv1.3", "TLSv1.2", {s12},
       fmt::format("cipher suite: {} does not comply with valid ciphers for enabled TLS versions", s12), ""},
      {"a suite twice", "TLSv1.2", "TLSv1.3", {s13, s12, s13}, "",
       fmt::format("TLSv1.2 TLSv1.3 {{{},{}}}", s13, s12)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own name, tls-0 to tls-7, which is how its row is found afterwards, or
    // found to be missing.
    const std::string name = fmt::format("tls-{}", n++);
    nlohmann::json body = DatabaseBody(name, {name + ".example"});
    // A null in the table means that the field is left out of the request, not that it is sent as
    // null; "none given" depends on this to reach the defaults TLSv1.2 and TLSv1.3.
    if (!c.min.is_null()) body["minVersion"] = c.min;
    if (!c.max.is_null()) body["maxVersion"] = c.max;
    if (!c.cipherSuites.is_null()) body["cipherSuites"] = c.cipherSuites;
    const auto r = Write("s-bob", body);
    // Joining text with a null gives null in SQL, so without COALESCE a certificate with no suites
    // would look the same as one that was not stored.
    const std::string stored = Value(fmt::format(
        "SELECT min_version || ' ' || max_version || ' ' || COALESCE(cipher_suites::text, 'null') FROM "
        "certificates_tls WHERE name = '{}'",
        name));
    if (!c.wantError.empty()) {
      EXPECT_EQ(ReplyCode(r), 400) << r.dump();
      EXPECT_EQ(Msg(r), c.wantError);
      // A refused creation must leave no row behind, so the query by name has nothing to return.
      EXPECT_EQ(stored, "");
      continue;
    }
    ASSERT_EQ(ReplyCode(r), 0) << r.dump();
    EXPECT_EQ(stored, c.wantStored);
  }
}

TEST_F(CertificatesAPITest, DatabaseCreateAndUpdate) {
  LogCapture logs;
  // The watch begins before the request, because a trigger may be sent while the handler is still
  // running.
  auto triggers = WatchTriggers();
  ASSERT_NE(triggers, nullptr);
  nlohmann::json body = DatabaseBody("new-db", {"new.example", "www.new.example"});
  // The key is copied out of the body now because the reply blanks it; the stored value is later
  // compared with this copy.
  const std::string key = body["locationDetails"]["details"]["privateKey"];
  const TriggeredReply created =
      CallWatching(*triggers, "apiHandler.CreateUpdateCertificateTLS",
                   Envelope("s-bob", "POST", 0, body.dump(), {}, "trace-db-create"), kCertWait);
  ASSERT_EQ(ReplyCode(created.reply), 0) << created.raw;
  const nlohmann::json& c = created.reply["RespData"];
  const int64_t id = c["id"];
  // The seed moved the sequence to 100, so generated ids start at 101 and can't meet the fixed ids
  // used in the SQL and in the tests.
  EXPECT_GT(id, 100);
  // The request names neither SANs nor a common name, so both values must have been read from the
  // certificate itself.
  EXPECT_EQ(c["san"], nlohmann::json::array({"new.example", "www.new.example"}));
  EXPECT_EQ(c["commonName"], "new.example");
  // The reply keeps the fields but empties them. The search over the raw text below also catches a
  // key that turns up elsewhere in the reply.
  EXPECT_EQ(c["locationDetails"]["details"]["certificate"], "");
  EXPECT_EQ(c["locationDetails"]["details"]["privateKey"], "");
  EXPECT_THAT(created.raw, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_EQ(Value(fmt::format("SELECT private_key FROM certificates_location_db WHERE certificate_id = {}", id)),
            key);
  // A trigger may arrive before or after the reply, so those seen before it and those of the
  // following five seconds are joined before looking for 24.
  std::vector<int> seen = created.before;
  for (int t : TriggersOn(*triggers, Duration{5 * Duration::kSecond})) seen.push_back(t);
  EXPECT_THAT(seen, ::testing::Contains(24));
  EXPECT_THAT(AuditTexts("trace-db-create"),
              ::testing::ElementsAre(fmt::format("create new CertificateTLS new-db({})", id)));

  const std::string pem9 = "pem-9";
  const pemPair other = makePEM({"other.example"});
  const pemPair covering = makePEM({"shop.example", "www.shop.example"});
  // The cases run in order against one row, web(9), which is linked to shop.example. The first
  // four must leave the seeded text pem-9 alone, whether refused or accepted without new material.
  // The last covers shop.example and replaces it, so a case added after that one has to expect
  // covering.cert.
  const struct {
    const char* name;
    nlohmann::json details;  // null: none sent
    std::string wantError;   // empty: accepted
    std::string wantPEM;     // stored certificate text of web(9) afterwards
  } updates[] = {
      {"key alone", {{"privateKey", covering.key}, {"separatePrivateKey", true}},
       "can't update private key without certificate", pem9},
      {"no details", nullptr, "", pem9},
      {"empty details", nlohmann::json::object(), "", pem9},
      {"SANs miss the linked domain", {{"certificate", other.cert}, {"privateKey", other.key}, {"separatePrivateKey", true}},
       "certificate SANs does not match connected domains", pem9},
      {"SANs cover the linked domain",
       {{"certificate", covering.cert}, {"privateKey", covering.key}, {"separatePrivateKey", true}}, "", covering.cert},
  };
  for (const auto& u : updates) {
    SCOPED_TRACE(u.name);
    nlohmann::json b = {{"name", "web"}, {"locationType", 1}};
    // "no details" leaves locationDetails out, while "empty details" sends it with an empty object
    // inside. Both are accepted as updates that keep the stored certificate and key.
    if (!u.details.is_null()) b["locationDetails"] = {{"details", u.details}};
    const auto r = Write("s-bob", b, "PUT", 9);
    if (u.wantError.empty()) {
      EXPECT_EQ(r.dump(), kRouteTextReply);
    } else {
      EXPECT_EQ(ReplyCode(r), 400) << r.dump();
      EXPECT_EQ(Msg(r), u.wantError);
    }
    EXPECT_EQ(Value("SELECT certificate FROM certificates_location_db WHERE certificate_id = 9"), u.wantPEM);
  }
  // The SAN column follows the new certificate: it held {shop.example} before and now lists both
  // names of the accepted pair.
  EXPECT_EQ(Value("SELECT san::text FROM certificates_tls WHERE id = 9"), "{shop.example,www.shop.example}");

  // web(9) is stored with location type 1 and the second body says 3, so it is refused even though
  // its ACME details are complete.
  const struct {
    const char* name;
    nlohmann::json body;
    std::string method;
    int64_t id;
    std::string wantError;
  } refused[] = {
      {"no name", {{"locationType", 1}}, "POST", 0, "name cannot be empty"},
      {"location type changed", AcmeBody("web", {"shop.example"}, 61, true, false), "PUT", 9,
       "changing of location type is not allowed"},
  };
  for (const auto& f : refused) {
    SCOPED_TRACE(f.name);
    const auto r = Write("s-bob", f.body, f.method, f.id);
    EXPECT_EQ(ReplyCode(r), 400) << r.dump();
    EXPECT_EQ(Msg(r), f.wantError);
  }
  EXPECT_EQ(Value("SELECT location_type FROM certificates_tls WHERE id = 9"), "1");
  // Log lines may lag behind the replies, so they are given time to arrive before counting;
  // otherwise a count of zero would prove little. The searched text is the end of a PEM key's
  // header line, and the refused updates above carried keys too.
  logs.Settle();
  EXPECT_EQ(logs.Count("PRIVATE KEY-----\n"), 0u);
}

TEST_F(CertificatesAPITest, DiskCertificatesAreForSystemAdministrators) {
  // These values equal the seeded row of disk-web(11), so an update with them changes no path.
  const nlohmann::json stored = {{"certificatePath", "/etc/quellor-zaruzivara/web.pem"},
                                 {"privateKeyPath", "/etc/quellor-zaruzivara/web.key"},
                                 {"separatePrivateKey", true}};
  auto disk = [](const std::string& name, nlohmann::json details) {
    return nlohmann::json{{"name", name}, {"locationType", 2}, {"locationDetails", {{"details", details}}}};
  };
  // Two ways to alter the details: a new key path, and a switch to a joint file with no key path.
  // Both must count as a change of location.
  nlohmann::json movedKey = stored;
  movedKey["privateKeyPath"] = "/etc/quellor-zaruzivara/other.key";
  nlohmann::json joined = stored;
  joined["separatePrivateKey"] = false;
  joined["privateKeyPath"] = "";
  // The message follows the seeded links: disk-web(11) is linked to d.example(7), which belongs to
  // the deployed group web(5).
  const std::string inUse =
      "certificate of type: Disk is not allowed to change paths(locationDetails) due to being connected to an active "
      "QTXGroup: web(5) via Domain d.example(7)";
  // Access is decided before content: s-bob is refused even with unchanged paths, and so is an
  // administrator who is impersonating. The administrator may rename the certificate while it is
  // in use but not move its files, and a new disk certificate, linked to nothing, is accepted.
  const struct {
    const char* name;
    const char* uid;
    nlohmann::json body;
    std::string method;
    int64_t id;
    int wantCode;
    std::string wantError;
  } cases[] = {
      {"organisation user creates", "s-bob", disk("disk-new", stored), "POST", 0, 403, "access denied"},
      {"impersonating administrator creates", "s-root-imp", disk("disk-new", stored), "POST", 0, 403,
       "access denied"},
      {"organisation user updates", "s-bob", disk("disk-web", stored), "PUT", 11, 403, "access denied"},
      {"key path moved in use", "s-root", disk("disk-web", movedKey), "PUT", 11, 400, inUse},
      {"separate flag changed in use", "s-root", disk("disk-web", joined), "PUT", 11, 400, inUse},
      {"unchanged paths", "s-root", disk("disk-web-renamed", stored), "PUT", 11, 0, ""},
      {"administrator creates", "s-root", disk("disk-new", stored), "POST", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Write(c.uid, c.body, c.method, c.id);
    EXPECT_EQ(ReplyCode(r), c.wantCode) << r.dump();
    EXPECT_EQ(Msg(r), c.wantError);
    // Checked after every case, the successful ones included, because none of them may alter the
    // paths of certificate 11.
    EXPECT_EQ(Value("SELECT private_key_path || ' ' || separate_private_key FROM certificates_location_disk WHERE "
                    "certificate_id = 11"),
              "/etc/quellor-zaruzivara/web.key true");
  }
  EXPECT_EQ(Value("SELECT name FROM certificates_tls WHERE id = 11"), "disk-web-renamed");
  // Three cases tried to create disk-new. A count of 1 means that the two refused ones left
  // nothing and the last one was stored.
  EXPECT_EQ(Value("SELECT count(*) FROM certificates_tls WHERE name = 'disk-new'"), "1");
}

TEST_F(CertificatesAPITest, AcmeCreateChecks) {
  const std::string noAccount = "you must specify a valid ACME account ID";
  // Account 999 does not exist and account 60 belongs to globex, yet both give the same code and
  // text, so a caller can't find out which foreign accounts exist. Account 0 has the same text but
  // code 400. The first case allows DNS as well, which shows that HTTP alone is enough to refuse a
  // wildcard.
  const struct {
    const char* name;
    nlohmann::json body;
    bool dnsRouting;
    int wantCode;
    std::string wantError;
  } cases[] = {
      {"wildcard over HTTP", AcmeBody("c-1", {"*.x.example"}, 61, true, true), true, 400,
       "cannot create wildcard certificate with HTTP challenge, must be DNS certificate"},
      {"no DNS router", AcmeBody("c-2", {"*.x.example"}, 61, false, true), false, 400,
       "DNS challenge is only support when having DNS enabled on traffic routers"},
      {"no challenge", AcmeBody("c-3", {"x.example"}, 61, false, false), true, 400,
       "needs to have minimum of one challenge enabled (HTTP || DNS)"},
      {"no details", {{"name", "c-4"}, {"locationType", 3}}, true, 400,
       "needs to have certificate details specified"},
      {"no fqdn", AcmeBody("c-5", {}, 61, true, false), true, 400, "you must specify at least one fqdn"},
      {"account 0", AcmeBody("c-6", {"x.example"}, 0, true, false), true, 400, noAccount},
      {"unknown account", AcmeBody("c-7", {"x.example"}, 999, true, false), true, 404, noAccount},
      {"another organisation's account", AcmeBody("c-8", {"x.example"}, 60, true, false), true, 404, noAccount},
      {"wildcard over DNS", AcmeBody("c-9", {"*.x.example"}, 61, false, true), true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting is written before each request, so a case does not depend on what the one before
    // it left.
    SetDNSRouting(c.dnsRouting);
    const auto r = Write("s-bob", c.body);
    EXPECT_EQ(ReplyCode(r), c.wantCode) << r.dump();
    EXPECT_EQ(Msg(r), c.wantError);
    const std::string name = c.body["name"];
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM certificates_tls WHERE name = '{}'", name)),
              c.wantCode == 0 ? "1" : "0");
    // State 1 in the reply shows that the answer is given before the attempt has reached a result.
    if (c.wantCode == 0) {
      EXPECT_EQ(r["RespData"]["locationDetails"]["details"]["state"], 1) << r.dump();
    }
  }
  // Later tests and the remaining suite expect DNS routing as seeded, and the last case's value
  // should not be relied on for that.
  SetDNSRouting(true);
  // The accepted one's attempt (no router answers its DNS test) ends
  // before the next test counts attempts.
  WaitForAttempts();
}

TEST_F(CertificatesAPITest, AcmeUpdateKeepsNamesAccountAndState) {
  // Other names and another account are ignored; the challenge flags are
  // written, and the routers are told.
  const auto r = Write("s-bob", AcmeBody("acme-failed-renamed", {"other.example"}, 60, true, true), "PUT", 20);
  ASSERT_EQ(r.dump(), kRouteTextReply);
  // The seed had "4 false true false 61 a.example". The dns flag alone has changed; the name
  // other.example and account 60 from the body left no trace, and state 4 shows that an update
  // does not start a new attempt.
  EXPECT_EQ(AcmeRow(20), "4 false true true 61 a.example");
  EXPECT_EQ(Value("SELECT name FROM certificates_tls WHERE id = 20"), "acme-failed-renamed");
  EXPECT_TRUE(MarkedDirty());

  // A stored wildcard refuses HTTP whatever the body names, and the flags
  // written before the refusal roll back.
  const auto w = Write("s-bob", AcmeBody("acme-wild", {"plain.example"}, 61, true, true), "PUT", 23);
  EXPECT_EQ(ReplyCode(w), 400) << w.dump();
  EXPECT_EQ(Msg(w), "cannot create wildcard certificate with HTTP challenge, must be DNS certificate");
  // The body asked for HTTP, so without the rollback the third value would read true.
  EXPECT_EQ(AcmeRow(23), "4 false false true 61 *.w.example");

  // A store failing after the flags were written rolls them back too.
  const auto later = CallFailing("apiHandler.CreateUpdateCertificateTLS",
                                 Envelope("s-bob", "PUT", 20, AcmeBody("acme-failed", {}, 61, true, false).dump()),
                                 "UPDATE certificates_tls", server_.get(), true);
  // The update of certificates_tls is made to fail, which gives a 500 in place of a refusal. The
  // message uses the name from the request, acme-failed, although the row is called
  // acme-failed-renamed by now.
  EXPECT_EQ(ReplyCode(later), 500) << later.dump();
  EXPECT_THAT(Msg(later), ::testing::StartsWith("db error while handling CertificateTLS acme-failed(20), "));
  // The body turned DNS off. Had that write survived, the row would read "4 false true false 61
  // a.example".
  EXPECT_EQ(AcmeRow(20), "4 false true true 61 a.example");
}

TEST_F(CertificatesAPITest, ListAndRead) {
  // The bound id[lt] 100 keeps out certificates that other tests created, since generated ids
  // begin above 100. globex's gx-cert(30) is also in state 4 and below 100, yet it is missing from
  // {20, 23} because s-bob belongs to acme.
  const struct {
    const char* name;
    std::map<std::string, std::string> query;
    int wantCode;
    std::string wantError;
    std::vector<int64_t> wantIDs;
  } lists[] = {
      {"extended yes", {{"extended", "yes"}}, 400, R"(query failed: parsing "yes": invalid syntax)", {}},
      {"failed ACME", {{"location_details.state", "4"}, {"id[lt]", "100"}}, 0, "", {20, 23}},
      {"failed ACME by name", {{"location_details.state", "4"}, {"name", "acme-wild"}}, 0, "", {23}},
      {"by account", {{"location_details.acmeId", "61"}, {"location_details.valid", "true"}, {"id[lt]", "100"}}, 0, "",
       {22}},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.name);
    const auto r = List(l.query);
    EXPECT_EQ(ReplyCode(r), l.wantCode) << r.dump();
    EXPECT_EQ(Msg(r), l.wantError);
    if (l.wantCode == 0) {
      EXPECT_EQ(IDs(r), l.wantIDs);
    }
  }
  const auto badRead = Read(40, {{"extended", "yes"}});
  EXPECT_EQ(ReplyCode(badRead), 400);
  EXPECT_EQ(Msg(badRead), R"(query failed: parsing "yes": invalid syntax)");
  // The id lies far above anything the sequence reaches here, so it stands for a certificate that
  // does not exist.
  const auto missing = Read(9999);
  EXPECT_EQ(ReplyCode(missing), 404);
  EXPECT_EQ(Msg(missing), "id 9999 not found");

  // No list of another organisation's certificate, no material.
  const auto all = List({{"sort", "id"}});
  ASSERT_EQ(ReplyCode(all), 0) << all.dump();
  // The query sets no page limit, so the reported count has to equal the number of entries
  // returned.
  EXPECT_EQ(all["Count"], IDs(all).size());
  EXPECT_THAT(IDs(all), Not(::testing::Contains(30)));
  EXPECT_THAT(all.dump(), Not(HasSubstr("pem-9")));
  // An explicit false gives exactly the reply of a query without the parameter, and "0" does the
  // same for a read. Together with the refused "yes" this pins down how the flag is parsed.
  EXPECT_EQ(List({{"sort", "id"}, {"extended", "false"}}), all);
  EXPECT_EQ(Read(40, {{"extended", "0"}}), Read(40));

  // The retry limit: creation before the first issue, renewal after.
  for (const auto& [id, want] : std::vector<std::pair<int64_t, int>>{{20, 5}, {21, 3}}) {
    // acme-failed(20) has no expiry date and gets the creation limit 5; acme-expired(21) ran out
    // three days ago, so it was issued once and gets the renewal limit 3.
    EXPECT_EQ(Read(id)["RespData"]["locationDetails"]["details"]["maxRetries"], want) << id;
    // The list fills in the limit separately from the single read, so the same certificate is
    // looked up there and must agree.
    for (const auto& c : all["RespData"])
      if (c["id"] == id) {
        EXPECT_EQ(c["locationDetails"]["details"]["maxRetries"], want) << id;
      }
  }
}

TEST_F(CertificatesAPITest, ExtendedView) {
  // Turns the entries into a map from id to access level, so the comparison ignores their order
  // but still fails on a missing or an extra id.
  auto levels = [](const nlohmann::json& agents) {
    std::map<int64_t, int> out;
    for (const auto& a : agents) out[a["id"]] = a["accessLevel"];
    return out;
  };
  // The sessions differ in globex's agent 503 alone, which s-bob sees at level 2 and s-root at
  // level 3. The system agent 502 and router 602, both on token 0, are at level 1 for either user.
  const struct {
    const char* uid;
    std::map<int64_t, int> wantAgents;
    std::map<int64_t, int> wantRouters;
  } sessions[] = {
      {"s-bob", {{501, 3}, {502, 1}, {503, 2}}, {{601, 3}, {602, 1}}},
      {"s-root", {{501, 3}, {502, 1}, {503, 3}}, {{601, 3}, {602, 1}}},
  };
  for (const auto& s : sessions) {
    SCOPED_TRACE(s.uid);
    // The single read and the list go through the same checks, with "true" and "1" as two
    // spellings of the flag. The filter on id 40 leaves one entry, so index 0 below is the
    // certificate meant.
    for (const auto& r : {Read(40, {{"extended", "true"}}, s.uid), List({{"extended", "1"}, {"id", "40"}}, s.uid)}) {
      ASSERT_EQ(ReplyCode(r), 0) << r.dump();
      const nlohmann::json& c = r["RespData"].is_array() ? r["RespData"][0] : r["RespData"];
      const nlohmann::json& e = c["extended"];
      EXPECT_EQ(e["possibleFQDNs"], nlohmann::json::array({"free.example"}));
      std::vector<std::string> possible, linked;
      for (const auto& d : e["possibleDomains"]) possible.push_back(d["fqdn"]);
      for (const auto& d : e["linkedDomains"]) linked.push_back(d["fqdn"]);
      EXPECT_THAT(possible, ::testing::ElementsAre("www.ext.example"));
      EXPECT_THAT(linked, ::testing::ElementsAre("linked.example"));
      EXPECT_EQ(levels(e["possibleAgents"]), s.wantAgents);
      EXPECT_EQ(levels(e["possibleRouters"]), s.wantRouters);
    }
  }
}

TEST_F(CertificatesAPITest, CipherSuitesByVersion) {
  const auto r = Ask("apiHandler.CipherSuites", "s-bob", "GET", 0);
  ASSERT_EQ(ReplyCode(r), 0) << r.dump();
  const ds::CipherSuitesVersions want = ds::GetCipherSuitesVersions();
  // The reply is keyed by version name, and each list must match the library's in content and
  // order.
  EXPECT_EQ(r["RespData"]["TLSv1.1"], want.TLS11);
  EXPECT_EQ(r["RespData"]["TLSv1.2"], want.TLS12);
  EXPECT_EQ(r["RespData"]["TLSv1.3"], want.TLS13);
}

TEST_F(CertificatesAPITest, Delete) {
  // web(9) is linked to shop.example(12), and that link alone blocks the deletion; free(10) below
  // has none.
  const auto inUse = Ask("apiHandler.DeleteCertificateTLS", "s-bob", "DELETE", 9, nullptr, {}, "trace-del-9");
  EXPECT_EQ(ReplyCode(inUse), 400) << inUse.dump();
  EXPECT_EQ(Msg(inUse), "cannot delete certificate, certificate web(9) in use");
  EXPECT_EQ(Value("SELECT count(*) FROM certificates_tls WHERE id = 9"), "1");

  const auto done = Ask("apiHandler.DeleteCertificateTLS", "s-bob", "DELETE", 10, nullptr, {}, "trace-del-10");
  EXPECT_EQ(done.dump(), kRouteEmptyReply);
  EXPECT_TRUE(MarkedDirty());
  EXPECT_THAT(AuditTexts("trace-del-10"), ::testing::ElementsAre("delete CertificateTLS free(10)"));
  // The three counts are added up: none can be negative, so a sum of 0 proves that the
  // certificate, its stored PEM and its ownership are all gone.
  EXPECT_EQ(Value("SELECT (SELECT count(*) FROM certificates_tls WHERE id = 10) + (SELECT count(*) FROM "
                  "certificates_location_db WHERE certificate_id = 10) + (SELECT count(*) FROM ownerships WHERE "
                  "resource_type = 'certificatetls' AND resource_id = 10)"),
            "0");
}

TEST_F(CertificatesAPITest, RetryRefusals) {
  // web(9) fails on its location type before any ACME state matters. acme-ok(22) has the right
  // type but is in state 3, which the message spells out as Obtained.
  const struct {
    int64_t id;
    std::string wantError;
  } cases[] = {
      {9, "must be location type ACME"},
      {22, "ACME certificate cannot be retried, current state 'Obtained' is not 'Failed' or 'Expired'"},
  };
  for (const auto& c : cases) {
    const auto r = Ask("apiHandler.CertificateAcmeRetry", "s-bob", "POST", c.id);
    EXPECT_EQ(ReplyCode(r), 400) << r.dump();
    EXPECT_EQ(Msg(r), c.wantError);
  }
  // The counter belongs to the shared server, so this holds only when earlier tests have let their
  // attempts finish.
  EXPECT_EQ(server_->acmeAttempts.load(), 0);
}

TEST_F(CertificatesAPITest, OtherOrganisationsCertificates) {
  // The ACME row and the name are joined into one text, taken again after the calls to show that
  // neither the update nor the retry or revoke touched them.
  const std::string before = AcmeRow(30) + Value("SELECT name FROM certificates_tls WHERE id = 30");
  // The update names gx.example and account 60, the certificate's own values, so nothing in the
  // body can cause the refusal. The 404 has the same wording as for an id that does not exist and
  // gives away nothing about the other organisation.
  const struct {
    const char* handler;
    const char* method;
    nlohmann::json body;
  } calls[] = {
      {"apiHandler.ReadCertificateTLS", "GET", nullptr},
      {"apiHandler.CreateUpdateCertificateTLS", "PUT", AcmeBody("taken", {"gx.example"}, 60, true, false)},
      {"apiHandler.DeleteCertificateTLS", "DELETE", nullptr},
      {"apiHandler.CertificateAcmeRetry", "POST", nullptr},
      {"apiHandler.CertificateAcmeRevoke", "POST", {{"reason", 4}}},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.handler);
    const auto r = Ask(c.handler, "s-bob", c.method, 30, c.body);
    EXPECT_EQ(ReplyCode(r), 404) << r.dump();
    EXPECT_EQ(Msg(r), "id 30 not found");
  }
  EXPECT_EQ(AcmeRow(30) + Value("SELECT name FROM certificates_tls WHERE id = 30"), before);
  EXPECT_EQ(server_->acmeAttempts.load(), 0);
  // SetUp emptied the record, so an entry here would mean that one of the refused calls still sent
  // something towards the CA.
  EXPECT_TRUE(agent_->Take().empty());
}

// ---- Against the test CA, through the fake agent ----

TEST_F(CertificatesAPITest, AcmeCreateRunsTheAttempt) {
  // The fake agent holds whatever reaches it until the reply is in. An
  // attempt run before the reply would either get a request through on
  // the gate's own timeout or fail when the agent does not answer within
  // nats-timeout (5 s).
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    // Counts the requests let through, whether the gate was opened or its wait ran out.
    int passed = 0;
  };
  // The handler holds its own share of the gate, because a request may still be waiting in it on
  // another thread when this test's variables go out of scope.
  auto g = std::make_shared<gate>();
  agent_->SetHandler([g](const Received& m) {
    std::unique_lock lock(g->mu);
    g->cv.wait_for(lock, std::chrono::seconds(20), [&] { return g->open; });
    ++g->passed;
    // The lock is given up before carry, which does network work; holding it would stop the other
    // requests and this test's own read of the counter.
    lock.unlock();
    return carry(m);
  });
  const auto r = Write("s-bob", AcmeBody("e2e", {"e2e.tulmar.test"}, 61, true, false), "POST", 0, "trace-acme-new");
  int passedBeforeReply = 0;
  {
    // The count is read and the gate opened under one lock, so no request can pass in between and
    // be mistaken for one that ran before the reply.
    std::lock_guard lock(g->mu);
    passedBeforeReply = g->passed;
    g->open = true;
  }
  g->cv.notify_all();
  // The plain handler returns before the first fatal assertion. If that assertion ended the test
  // with the gate still installed, later tests would run through it.
  agent_->SetHandler(&carry);
  EXPECT_EQ(passedBeforeReply, 0);
  ASSERT_EQ(ReplyCode(r), 0) << r.dump();
  const nlohmann::json& c = r["RespData"];
  EXPECT_EQ(c["locationDetails"]["details"]["state"], 1);
  EXPECT_EQ(c["locationDetails"]["details"]["certificate"], "");
  const int64_t id = c["id"];
  EXPECT_THAT(AuditTexts("trace-acme-new"), ::testing::ElementsAre(fmt::format("create new CertificateTLS e2e({})", id)));
  EXPECT_TRUE(MarkedDirty());
  // The starting state is 1, the default of `from`. On a failure the stored error and the CA's log
  // are printed, as the attempt runs in the background and its cause is not in any reply.
  EXPECT_EQ(SettledState(id), "3") << Value(fmt::format(
      "SELECT error FROM certificates_location_db_acme WHERE certificate_id = {}", id)) << ca_->Logs();
  EXPECT_EQ(Value(fmt::format("SELECT valid || ' ' || (certificate <> '') FROM certificates_location_db_acme WHERE "
                              "certificate_id = {}",
                              id)),
            "true true");
  bool carried = false;
  // The agent also receives messages that deploy and undeploy solutions, so the test looks for at
  // least one CA request among them.
  for (const Received& m : agent_->Take()) carried = carried || m.subject.ends_with(".http.request");
  EXPECT_TRUE(carried);
}

TEST_F(CertificatesAPITest, RetryRunsTheAttempt) {
  // Beside acme-expired(21), one that failed before its first issue.
  ASSERT_EQ(Value("INSERT INTO certificates_tls (id, name, location_type) VALUES (52, 'acme-retry', 3);"
                  "INSERT INTO certificates_location_db_acme (certificate_id, acme_id, fqdns, valid, state, "
                  "retry_count, error, http, dns) VALUES (52, 61, '{retry.tulmar.test}', false, 4, 1, "
                  "'handle cert, obtain :: refused', true, false);"
                  "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('certificatetls', "
                  "52, 7, 3);"
                  "SELECT 'stored'"),
            "stored");
  // The two states that may be retried: 6, which was issued once and has expired, and 4, which
  // failed before its first issue. The state is passed on to SettledState, which must not take the
  // old value for the outcome.
  const struct {
    int64_t id;
    const char* name;
    const char* state;  // before the retry
  } cases[] = {{21, "acme-expired", "6"}, {52, "acme-retry", "4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-retry-{}", c.id);
    const auto r = Ask("apiHandler.CertificateAcmeRetry", "s-bob", "POST", c.id, nullptr, {}, trace);
    EXPECT_EQ(r.dump(), kRouteTextReply);
    EXPECT_THAT(AuditTexts(trace),
                ::testing::ElementsAre(fmt::format("retrying ACME certificate {}({})", c.name, c.id)));
    EXPECT_EQ(SettledState(c.id, c.state), "3") << Value(
        fmt::format("SELECT error FROM certificates_location_db_acme WHERE certificate_id = {}", c.id));
  }
}

TEST_F(CertificatesAPITest, Revoke) {
  // One certificate is revoked and the other has its revocation refused. Each needs its own issue
  // at the CA, because a revocation there can't be undone.
  ASSERT_TRUE(StoreObtained(50, "revoke.tulmar.test"));
  ASSERT_TRUE(StoreObtained(51, "refused.tulmar.test"));
  const auto r = Ask("apiHandler.CertificateAcmeRevoke", "s-bob", "POST", 50, {{"reason", 4}}, {}, "trace-revoke");
  ASSERT_EQ(r.dump(), kRouteTextReply);
  // The CA is asked directly, so the test does not rest on the server's word that the revocation
  // took place.
  const std::string status = CAStatus(pems_[50]);
  EXPECT_THAT(status, HasSubstr(R"("Status":"Revoked")"));
  EXPECT_THAT(status, HasSubstr(R"("Reason":4)"));
  // The state moves from 3 to 5 and valid becomes false, while the names, the account and the
  // challenge flags stay.
  EXPECT_EQ(AcmeRow(50), "5 false true false 61 revoke.tulmar.test");
  // The certificate is read back through the store to check what follows from the new state: it
  // may no longer be deployed.
  auto stored = db().CertificatesTLS.GetByIDInsecure(0, 50);
  ASSERT_TRUE(stored.ok()) << stored.err().text();
  auto deployable = stored->IsDeployable();
  ASSERT_TRUE(deployable.ok()) << deployable.err().text();
  EXPECT_FALSE(*deployable);
  EXPECT_TRUE(AuditRows("trace-revoke").empty());

  // The request passes the handler's checks and fails while revoking, hence the 500. The error
  // text is passed on to the caller, so it is also searched for key material.
  const auto refused = Ask("apiHandler.CertificateAcmeRevoke", "s-bob", "POST", 51, {{"reason", 7}}, {}, "trace-refused");
  EXPECT_EQ(ReplyCode(refused), 500) << refused.dump();
  EXPECT_THAT(Msg(refused), ::testing::StartsWith("could not revoke ACME cert: "));
  EXPECT_THAT(refused.dump(), Not(HasSubstr("PRIVATE KEY")));
  // After the failure the row still says Obtained and valid, in step with the CA, which still
  // reports the certificate as valid. A state written ahead of the CA's answer would show up here.
  EXPECT_EQ(AcmeRow(51), "3 true true false 61 refused.tulmar.test");
  EXPECT_THAT(CAStatus(pems_[51]), HasSubstr(R"("Status":"Valid")"));
}

}  // namespace
}  // namespace tulmar::tulmar::testing
