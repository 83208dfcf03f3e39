// The ACME account API through the server's own dispatch rows on the real
// bus and PostgreSQL, against two test CAs (one demanding external account
// binding) reached through a fake agent, and the in-test DNS server for the
// challenge-host look-up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "acme/acme_client.h"
#include "acme/crypto.h"
#include "acme/dns_wire.h"
#include "acme_peers.h"
#include "args/args.h"
#include "dns_server.h"
#include "helpers/base64.h"
#include "helpers/base64url.h"
#include "pebble_fixture.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/certificates/acme_accounts.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kAcmeMac = "dHVsbWFyLWFjbWUtYWNjb3VudC1hcGktZWFiLWtleSE";

// On top of the tenancy: acme's private token 70 with its Running agent
// 501 (the fake agent), globex's agent 12 (Down) on its own token 41;
// globex's account 60, acme's accounts 61 (named by ACME certificate 900)
// and 62.
constexpr std::string_view kAcmeSQL = R"sql(
INSERT INTO private_tokens (id, name, token) VALUES (70, 'acme-t70', 'pt-secret-70');
INSERT INTO agents (id, name, private_token_id, state) VALUES (501, 'acme-ca', 70, 1), (12, 'gx-1', 41, 3);
INSERT INTO acme (id, name, dir_url, contact, tos_url, eab_required, eab_key, agent_id, ca_status, caa_check,
                  caa_ident, kid, key_pair, created_at, updated_at) VALUES
  (60, 'globex-acct', 'https://ca.tulmar.test/dir', '', '', false, '', 0, 'valid', false, '', 'https://ca/acct/60',
   'KEY-60', NOW(), NOW()),
  (61, 'in-use', 'https://ca.tulmar.test/dir', '', '', false, '', 0, 'valid', false, '', 'https://ca/acct/61',
   'KEY-61', NOW(), NOW()),
  (62, 'to-delete', 'https://ca.tulmar.test/dir', '', '', false, '', 0, 'valid', false, '', 'https://ca/acct/62',
   'KEY-62', NOW(), NOW());
SELECT setval('acme_id_seq', 100);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 70, 7, 3),
  ('acmeaccount', 60, 1, 5), ('acmeaccount', 61, 7, 3), ('acmeaccount', 62, 7, 3);
INSERT INTO certificates_tls (id, name, location_type) VALUES (900, 'uses-61', 3);
INSERT INTO certificates_location_db_acme (certificate_id, acme_id, state) VALUES (900, 61, 3);
)sql";

const char* const kAcmeHandlers[] = {"apiHandler.AllACME",    "apiHandler.ReadACME",
                                     "apiHandler.CreateUpdateACME", "apiHandler.DeleteACME",
                                     "apiHandler.ValidateACMEDirectory", "apiHandler.DNSRecordLookup"};

// Calls that reach a CA wait for the agent; a silent resolver waits out
// nats-timeout (5 s here).
constexpr Duration kAcmeWait{60 * Duration::kSecond};

// One request the fake agent carried: method, the URL as the server sent
// it, the body.
struct carried {
  std::string method, url, body;
};

class AcmeAccountsAPITest : public APIBusTest {
 protected:
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    error_ = SeedWithNatsTimeout(std::string(kAcmeSQL), "5s");
    if (!error_.empty()) return;
    plain_ = std::make_unique<acme::testing::PebbleServer>();
    eab_ = std::make_unique<acme::testing::PebbleServer>();
    if (auto err = plain_->Start()) {
      error_ = err.text();
      return;
    }
    if (auto err = eab_->Start({.eabRequired = true, .eabKeys = {{"kid-1", kAcmeMac}}})) {
      error_ = err.text();
      return;
    }
    for (const char* name : kAcmeHandlers) ServeRow(name);
    peers_ = ConnectBus();
    if (peers_ == nullptr) {
      error_ = "no bus for the fake agent";
      return;
    }
    agent_ = std::make_unique<FakePeer>(peers_, "agent", "70-acme-ca", &carry);
    if (!agent_->Start()) error_ = "the fake agent did not start";
    dns_ = std::make_unique<acme::testing::FakeDnsServer>();
    useDns_ = std::make_unique<acme::testing::UseDnsServer>("127.0.0.1", dns_->port());
  }
  static void TearDownTestSuite() {
    useDns_.reset();
    dns_.reset();
    agent_.reset();
    if (peers_) peers_->Close();
    peers_.reset();
    eab_.reset();
    plain_.reset();
    args::ResetForTesting();
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    SetBobPerms(Rights({}, {"acmeaccount"}));
    Carried();
  }

  // The fake agent: performs the request against the CA it names, the
  // default directory standing for the plain CA.
  static FakePeer::Answer carry(const Received& m) {
    auto j = nlohmann::json::parse(m.data, nullptr, false);
    if (j.is_discarded()) return {ResponseJSON(0, {}, "", "fake agent: not JSON")};
    const std::string url = j.value("url", "");
    {
      std::lock_guard lock(mu_);
      carried_.push_back({j.value("method", ""), url, j["body"].is_string() ? j["body"].get<std::string>() : ""});
    }
    if (url == acme::DefaultDirectoryURL) j["url"] = plain_->DirectoryURL();
    const bool toEAB = url.starts_with(Base(*eab_));
    return {PerformHTTPRequest(j.dump(), toEAB ? eab_->CAFile() : plain_->CAFile())};
  }

  // What the fake agent carried since the last call.
  static std::vector<carried> Carried() {
    std::lock_guard lock(mu_);
    return std::exchange(carried_, {});
  }

  static std::string Base(const acme::testing::PebbleServer& ca) {
    const std::string dir = ca.DirectoryURL();
    return dir.substr(0, dir.size() - 4);  // without "/dir"
  }

  static nlohmann::json Ask(const std::string& handler, std::string_view uid, const nlohmann::json& body,
                            std::string_view trace, std::string_view method = "POST", int64_t id = 0) {
    return Call(handler, Envelope(uid, method, id, body.is_null() ? std::nullopt : std::optional(body.dump()), {}, trace),
                kAcmeWait);
  }
  static nlohmann::json Write(std::string_view uid, const nlohmann::json& body, std::string_view trace,
                              std::string_view method = "POST", int64_t id = 0) {
    return Ask("apiHandler.CreateUpdateACME", uid, body, trace, method, id);
  }

  // The stored row as JSON (every column), or the error's text.
  static std::string Row(int64_t id) { return Value(fmt::format("SELECT row_to_json(acme)::text FROM acme WHERE id = {}", id)); }

  // The contact list of the JWS payload of a carried POST body.
  static nlohmann::json PayloadOf(const carried& c) {
    auto jws = helpers::DecodeStdBase64(c.body);
    if (!jws.ok()) return nullptr;
    const auto j = nlohmann::json::parse(*jws, nullptr, false);
    if (j.is_discarded() || !j.contains("payload")) return nullptr;
    auto payload = helpers::DecodeBase64URL(j["payload"].get<std::string>());
    if (!payload.ok()) return nullptr;
    return nlohmann::json::parse(*payload, nullptr, false);
  }

  // A stored account of acme made through the API on the plain CA.
  static int64_t MakeAccount(const std::string& name, const std::string& contact) {
    const auto r = Write("s-bob", {{"name", name}, {"agentId", 501}, {"dirUrl", plain_->DirectoryURL()},
                                   {"contact", contact}},
                         "trace-make-" + name);
    EXPECT_EQ(ReplyCode(r), 0) << r.dump();
    return r["RespData"].value("id", int64_t{0});
  }

  static void ExpectNoSecrets(const nlohmann::json& account) {
    EXPECT_EQ(account.value("keyPair", "?"), "") << account.dump();
    EXPECT_FALSE(account.contains("eabHmac")) << account.dump();
  }

  static std::unique_ptr<acme::testing::PebbleServer> plain_, eab_;
  static std::shared_ptr<qnats::NatsWrapper> peers_;
  static std::unique_ptr<FakePeer> agent_;
  static std::unique_ptr<acme::testing::FakeDnsServer> dns_;
  static std::unique_ptr<acme::testing::UseDnsServer> useDns_;
  static std::mutex mu_;
  static std::vector<carried> carried_;
  static std::string error_;
};

std::unique_ptr<acme::testing::PebbleServer> AcmeAccountsAPITest::plain_, AcmeAccountsAPITest::eab_;
std::shared_ptr<qnats::NatsWrapper> AcmeAccountsAPITest::peers_;
std::unique_ptr<FakePeer> AcmeAccountsAPITest::agent_;
std::unique_ptr<acme::testing::FakeDnsServer> AcmeAccountsAPITest::dns_;
std::unique_ptr<acme::testing::UseDnsServer> AcmeAccountsAPITest::useDns_;
std::mutex AcmeAccountsAPITest::mu_;
std::vector<carried> AcmeAccountsAPITest::carried_;
std::string AcmeAccountsAPITest::error_;

TEST_F(AcmeAccountsAPITest, CreateRegistersAtTheDefaultDirectory) {
  const auto r = Write("s-bob", {{"name", "main"}, {"agentId", 501}, {"contact", "Ops <ops@example.org>"}},
                       "trace-create");
  ASSERT_EQ(ReplyCode(r), 0) << r.dump() << plain_->Logs();
  const nlohmann::json& a = r["RespData"];
  ExpectNoSecrets(a);
  EXPECT_EQ(a["dirUrl"], acme::DefaultDirectoryURL);
  EXPECT_EQ(a["contact"], "ops@example.org");
  EXPECT_EQ(a["caStatus"], "valid");
  EXPECT_THAT(a["kid"].get<std::string>(), StartsWith(Base(*plain_)));
  EXPECT_NE(a["tosUrl"], "");
  EXPECT_EQ(a["eabRequired"], false);
  const std::vector<carried> seen = Carried();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().url, acme::DefaultDirectoryURL);
  EXPECT_EQ(seen.front().method, "GET");
  bool registered = false;
  for (const carried& c : seen)
    if (c.url.ends_with("/sign-me-up")) {
      registered = true;
      EXPECT_EQ(PayloadOf(c)["contact"], nlohmann::json::array({"mailto:ops@example.org"}));
    }
  EXPECT_TRUE(registered);

  const int64_t id = a["id"];
  EXPECT_EQ(Value(fmt::format("SELECT kid || ' ' || dir_url FROM acme WHERE id = {}", id)),
            a["kid"].get<std::string>() + " " + std::string(acme::DefaultDirectoryURL));
  const std::string key = Value(fmt::format("SELECT key_pair FROM acme WHERE id = {}", id));
  EXPECT_THAT(key, StartsWith("-----BEGIN PRIVATE KEY-----"));
  auto parsed = acme::crypto::ParsePrivateKeyPEM(key);
  ASSERT_TRUE(parsed.ok()) << parsed.err().text();
  EXPECT_EQ(*acme::crypto::SigningAlg(*parsed), "ES256");
  EXPECT_EQ(Value(fmt::format("SELECT account_id || ':' || org_id FROM ownerships WHERE resource_type = "
                              "'acmeaccount' AND resource_id = {}",
                              id)),
            "7:3");
  EXPECT_TRUE(AuditRows("trace-create").empty());

  // An update writes no audit entry either, and replies the stored record.
  const auto u = Write("s-bob",
                       {{"id", id}, {"name", "main-renamed"}, {"agentId", 501}, {"contact", "ops@example.org"}},
                       "trace-update", "PUT", id);
  ASSERT_EQ(ReplyCode(u), 0) << u.dump();
  ExpectNoSecrets(u["RespData"]);
  EXPECT_EQ(u["RespData"]["name"], "main-renamed");
  EXPECT_EQ(Value(fmt::format("SELECT key_pair FROM acme WHERE id = {}", id)), key);
  EXPECT_TRUE(AuditRows("trace-update").empty());
}

TEST_F(AcmeAccountsAPITest, ContactRules) {
  const struct {
    const char* contact;
    std::string wantError;  // empty: registered
    nlohmann::json wantSent;  // the contact list the CA got; null: none
    const char* wantStored;
  } cases[] = {
      {"x", R"("x" is an invalid contact email)", nullptr, ""},
      {"ops@example.org, dev@example.org", R"("ops@example.org, dev@example.org" is an invalid contact email)",
       nullptr, ""},
      {"Ops\n<ops@example.org>", R"("Ops\n<ops@example.org>" is an invalid contact email)", nullptr, ""},
      {"", "", nullptr, ""},
      {"ops@example.org (Ops)", "", nlohmann::json::array({"mailto:ops@example.org"}), "ops@example.org"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contact);
    const std::string name = fmt::format("contact-{}", n++);
    const auto r = Write("s-bob", {{"name", name}, {"agentId", 501}, {"contact", c.contact}}, "trace-contact");
    const std::vector<carried> seen = Carried();
    if (!c.wantError.empty()) {
      EXPECT_EQ(ReplyCode(r), 400) << r.dump();
      EXPECT_EQ(Msg(r), c.wantError);
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM acme WHERE name = '{}'", name)), "0");
      continue;
    }
    ASSERT_EQ(ReplyCode(r), 0) << r.dump();
    EXPECT_EQ(r["RespData"]["contact"], c.wantStored);
    for (const carried& s : seen)
      if (s.url.ends_with("/sign-me-up")) {
        const nlohmann::json payload = PayloadOf(s);
        if (c.wantSent.is_null()) {
          EXPECT_FALSE(payload.contains("contact")) << payload.dump();
        } else {
          EXPECT_EQ(payload["contact"], c.wantSent);
        }
      }
  }
}

TEST(ContactAddressTest, OneMailboxReducedToItsAddress) {
  const struct {
    const char* in;
    const char* want;  // empty: refused
  } cases[] = {
      {"ops@example.org", "ops@example.org"},
      {"  ops@example.org  ", "ops@example.org"},
      {"Ops <ops@example.org>", "ops@example.org"},
      {"\"Ops, Team\" <ops@example.org>", "ops@example.org"},
      {"Ops Team (night) <ops@example.org>", "ops@example.org"},
      {"J. R. Ops <ops@example.org>", "ops@example.org"},
      {"<ops@example.org>", "ops@example.org"},
      {"ops@example.org (Ops)", "ops@example.org"},
      {"\"ops team\"@example.org", "ops team@example.org"},
      {"ops@[192.0.2.1]", "ops@[192.0.2.1]"},
      {"Team: ops@example.org;", "ops@example.org"},
      {"x", ""},
      {"Ops", ""},
      {"ops@", ""},
      {"@example.org", ""},
      {"ops..x@example.org", ""},
      {".ops@example.org", ""},
      {"ops@example.org.", ""},
      {"ops@example.org, dev@example.org", ""},
      {"Ops <ops@example.org", ""},
      {"ops@example.org (Ops", ""},
      {"ops@[999.0.2.1]", ""},
      {"Team: ;", ""},
      {"Team: ops@example.org, dev@example.org;", ""},
      {"ops@exa\xffmple.org", ""},
      {"\"\"@example.org", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = api::ParseContactAddress(c.in);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(got.ok()) << *got;
    } else {
      ASSERT_TRUE(got.ok()) << got.err().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DirectoryURLTest, HTTPSWithAHostOnly) {
  const struct {
    const char* url;
    bool want;
  } cases[] = {
      {"https://ca.tulmar.test/directory", true},
      {"HTTPS://ca.tulmar.test/directory", true},
      {"https://127.0.0.1:14000/dir", true},
      {"https://[::1]:14000/dir", true},
      {"https://user@ca.tulmar.test/dir", true},
      {"http://ca.tulmar.test/directory", false},
      {"file:///etc/passwd", false},
      {"ca.tulmar.test/directory", false},
      {"https:///dir", false},
      {"https://:443/dir", false},
      {"https://[]/dir", false},
      {"https://ca.tulmar.test:x/dir", false},
      {"https://ca.tulmar.test /dir", false},
      {"https://ca.tulmar.test/\ndir", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(api::IsDirectoryURL(c.url), c.want) << c.url;
}

TEST_F(AcmeAccountsAPITest, ExternalAccountBinding) {
  LogCapture logs;
  const std::string eabDir = eab_->DirectoryURL();
  const struct {
    const char* name;
    nlohmann::json body;
    int wantCode;
    std::string wantError;
    bool prefix = false;  // wantError starts the message
  } cases[] = {
      {"no hmac", {{"dirUrl", eabDir}, {"eabKey", "kid-1"}}, 500, "EAB is required, but no key or HMAC available"},
      {"eab on plain",
       {{"dirUrl", plain_->DirectoryURL()}, {"eabKey", "kid-1"}, {"eabHmac", kAcmeMac}},
       500,
       "EAB is not required, do not provide key or HMAC"},
      {"bound", {{"dirUrl", eabDir}, {"eabKey", "kid-1"}, {"eabHmac", kAcmeMac}}, 0, ""},
      // The body does not decode: the refusal names no value of it.
      {"undecodable body", {{"dirUrl", eabDir}, {"eabKey", "kid-1"}, {"eabHmac", kAcmeMac}, {"caaCheck", "yes"}}, 400,
       "req not valid, ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json body = c.body;
    body["name"] = std::string("eab-") + c.name;
    body["agentId"] = 501;
    const std::string trace = std::string("trace-eab-") + c.name;
    const auto r = Write("s-bob", body, trace);
    EXPECT_EQ(ReplyCode(r), c.wantCode) << r.dump();
    EXPECT_THAT(r.dump(), ::testing::Not(HasSubstr(kAcmeMac)));
    if (c.wantCode != 0) {
      if (c.prefix) {
        EXPECT_THAT(Msg(r), StartsWith(c.wantError));
      } else {
        EXPECT_EQ(Msg(r), c.wantError);
      }
      EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM acme WHERE name = '{}'", body["name"].get<std::string>())),
                "0");
      for (const ds::LogEntry& e : AuditRows(trace, 1)) EXPECT_THAT(e.Msg, ::testing::Not(HasSubstr(kAcmeMac)));
      continue;
    }
    const nlohmann::json& a = r["RespData"];
    ExpectNoSecrets(a);
    EXPECT_EQ(a["eabKey"], "kid-1");
    EXPECT_EQ(a["eabRequired"], true);
    EXPECT_THAT(a["kid"].get<std::string>(), StartsWith(Base(*eab_)));
    EXPECT_THAT(Row(a["id"]), ::testing::AllOf(HasSubstr(R"("eab_key":"kid-1")"), ::testing::Not(HasSubstr(kAcmeMac))));
  }
  logs.Settle();
  EXPECT_EQ(logs.Count(kAcmeMac), 0u);
}

TEST_F(AcmeAccountsAPITest, UpdateKeepsDirectoryBindingAndKey) {
  const int64_t id = MakeAccount("to-update", "old@example.org");
  ASSERT_NE(id, 0);
  Carried();
  const std::string before = Row(id);
  const std::string key = Value(fmt::format("SELECT key_pair FROM acme WHERE id = {}", id));
  const std::string dir = plain_->DirectoryURL();
  const nlohmann::json base = {{"id", id}, {"name", "to-update"}, {"agentId", 501}, {"dirUrl", dir},
                               {"contact", "old@example.org"}};
  auto with = [&base](nlohmann::json change) {
    nlohmann::json b = base;
    b.update(change);
    return b;
  };
  const struct {
    const char* name;
    nlohmann::json body;
    const char* method;
    std::string wantError;
  } refusals[] = {
      {"another directory", with({{"dirUrl", "https://ca.tulmar.test/other"}}), "PUT",
       "changing of directory URL not allowed, create a new account"},
      {"default against a stored one", with({{"dirUrl", ""}}), "PUT",
       "changing of directory URL not allowed, create a new account"},
      {"another method", with({{"dirUrl", "https://ca.tulmar.test/other"}}), "PATCH",
       "changing of directory URL not allowed, create a new account"},
      {"another id", with({{"id", 61}}), "PUT", "request ID and object ID needs to be the same"},
      {"another eab key", with({{"eabKey", "kid-2"}}), "PUT",
       "ACME servers do not support updating EAB for existing accounts, create a new account"},
      {"any eab hmac", with({{"eabHmac", kAcmeMac}}), "PUT",
       "ACME servers do not support updating EAB for existing accounts, create a new account"},
      {"plain http", with({{"dirUrl", "http://ca.tulmar.test/dir"}}), "PUT", "invalid ACME directory URL"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto r = Write("s-bob", c.body, "trace-refused", c.method, id);
    EXPECT_EQ(ReplyCode(r), 400) << r.dump();
    EXPECT_EQ(Msg(r), c.wantError);
    EXPECT_EQ(Row(id), before);
    EXPECT_TRUE(Carried().empty());
  }

  // A new contact reaches the CA before it is stored; key and directory stay.
  const auto r = Write("s-bob", with({{"contact", "New <new@example.org>"}}), "trace-contact-change", "PUT", id);
  ASSERT_EQ(ReplyCode(r), 0) << r.dump();
  ExpectNoSecrets(r["RespData"]);
  EXPECT_EQ(r["RespData"]["contact"], "new@example.org");
  const std::string kid = r["RespData"]["kid"];
  bool sent = false;
  for (const carried& c : Carried())
    if (c.method == "POST" && c.url == kid) {
      sent = true;
      EXPECT_EQ(PayloadOf(c)["contact"], nlohmann::json::array({"mailto:new@example.org"}));
    }
  EXPECT_TRUE(sent);
  EXPECT_EQ(Value(fmt::format("SELECT contact || ' ' || dir_url FROM acme WHERE id = {}", id)),
            "new@example.org " + dir);
  EXPECT_EQ(Value(fmt::format("SELECT key_pair FROM acme WHERE id = {}", id)), key);

  // The same contact again: nothing goes to the account URL.
  const auto again = Write("s-bob", with({{"contact", "new@example.org"}}), "trace-contact-same", "PUT", id);
  ASSERT_EQ(ReplyCode(again), 0) << again.dump();
  for (const carried& c : Carried()) EXPECT_NE(c.url, kid);
}

TEST_F(AcmeAccountsAPITest, CAACheckNeedsAnIdentity) {
  const auto refused = Write("s-bob", {{"name", "caa-none"}, {"agentId", 501}, {"caaCheck", true}}, "trace-caa-1");
  EXPECT_EQ(ReplyCode(refused), 400) << refused.dump();
  EXPECT_EQ(Msg(refused), "could not read CAA identiies from directory, please provide one in CAAIdentity");
  const auto passed = Write("s-bob",
                            {{"name", "caa-ident"}, {"agentId", 501}, {"caaCheck", true}, {"caaIdent", "ca.tulmar.test"}},
                            "trace-caa-2");
  ASSERT_EQ(ReplyCode(passed), 0) << passed.dump();
  EXPECT_EQ(passed["RespData"]["caaCheck"], true);
  EXPECT_EQ(passed["RespData"]["caaIdent"], "ca.tulmar.test");
}

TEST_F(AcmeAccountsAPITest, DirectoryCheck) {
  const std::string plain = plain_->DirectoryURL();
  const struct {
    const char* name;
    nlohmann::json body;
    int wantCode;
    std::string wantError;     // exact; empty: a success
    bool wantEAB;
    const char* wantCarried;   // the first URL the agent got; null: none
  } cases[] = {
      {"default", nlohmann::json::object(), 0, "", false, acme::DefaultDirectoryURL.data()},
      {"plain", {{"dirUrl", plain}}, 0, "", false, nullptr},
      {"eab", {{"dirUrl", eab_->DirectoryURL()}, {"agentId", 501}}, 0, "", true, nullptr},
      {"missing", {{"dirUrl", plain + "-missing"}}, 400,
       "failed to validate ACME directory URL: ACME directory URL returned 404 expected 200 OK", false, nullptr},
      {"http", {{"dirUrl", "http://127.0.0.1:1/dir"}}, 400, "invalid ACME directory URL", false, nullptr},
      {"file", {{"dirUrl", "file:///etc/passwd"}}, 400, "invalid ACME directory URL", false, nullptr},
      {"bare host", {{"dirUrl", "127.0.0.1/dir"}}, 400, "invalid ACME directory URL", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Ask("apiHandler.ValidateACMEDirectory", "s-bob", c.body, "trace-validate", "GET");
    const std::vector<carried> seen = Carried();
    EXPECT_EQ(ReplyCode(r), c.wantCode) << r.dump();
    if (c.wantCode != 0) {
      EXPECT_EQ(Msg(r), c.wantError);
      if (c.wantError == "invalid ACME directory URL") {
        EXPECT_TRUE(seen.empty());
      }
      continue;
    }
    const nlohmann::json& d = r["RespData"];
    EXPECT_EQ(d.size(), 4u) << d.dump();
    EXPECT_EQ(d["valid"], true);
    EXPECT_EQ(d["error"], "");
    EXPECT_NE(d["tosUrl"], "");
    EXPECT_EQ(d["eabRequired"], c.wantEAB);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].url, c.wantCarried != nullptr ? std::string(c.wantCarried) : c.body["dirUrl"].get<std::string>());
  }

  // Through another organisation's agent, and with no Running agent.
  const auto foreign = Ask("apiHandler.ValidateACMEDirectory", "s-bob", {{"agentId", 12}}, "trace-validate", "GET");
  EXPECT_EQ(ReplyCode(foreign), 400) << foreign.dump();
  EXPECT_THAT(Msg(foreign), HasSubstr("agent with ID: 12 not found"));
  ASSERT_EQ(Value("UPDATE agents SET state = 3 WHERE id = 501; SELECT 1"), "1");
  const auto none = Ask("apiHandler.ValidateACMEDirectory", "s-bob", {{"dirUrl", plain}}, "trace-validate", "GET");
  ASSERT_EQ(Value("UPDATE agents SET state = 1 WHERE id = 501; SELECT 1"), "1");
  EXPECT_EQ(ReplyCode(none), 400) << none.dump();
  EXPECT_THAT(Msg(none), HasSubstr("no agents found to proxy ACME request"));

  // The check needs the read right on ACME accounts.
  SetBobPerms(Rights({"tag"}));
  const auto denied = Ask("apiHandler.ValidateACMEDirectory", "s-bob", {{"dirUrl", plain}}, "trace-validate", "GET");
  EXPECT_EQ(ReplyCode(denied), 403) << denied.dump();
}

TEST_F(AcmeAccountsAPITest, DeleteRefusesAnAccountInUse) {
  const std::string inUse = Row(61);
  const auto refused = Ask("apiHandler.DeleteACME", "s-bob", nullptr, "trace-del-1", "DELETE", 61);
  EXPECT_EQ(ReplyCode(refused), 400) << refused.dump();
  EXPECT_EQ(Msg(refused), "cannot delete ACME account that is in use by certificates");
  EXPECT_EQ(Row(61), inUse);
  EXPECT_EQ(Value("SELECT count(*) FROM ownerships WHERE resource_type = 'acmeaccount' AND resource_id = 61"), "1");

  const auto r = Ask("apiHandler.DeleteACME", "s-bob", nullptr, "trace-del-2", "DELETE", 62);
  ASSERT_EQ(ReplyCode(r), 0) << r.dump();
  EXPECT_TRUE(r["RespData"].is_null()) << r.dump();
  EXPECT_EQ(Value("SELECT count(*) FROM acme WHERE id = 62"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM ownerships WHERE resource_type = 'acmeaccount' AND resource_id = 62"), "0");
  EXPECT_EQ(AuditTexts("trace-del-2"), std::vector<std::string>{"delete ACME account to-delete(62)"});
}

TEST_F(AcmeAccountsAPITest, OrganisationScope) {
  // Another organisation's account is not there for acme.
  const std::string foreign = Row(60);
  const struct {
    const char* handler;
    const char* method;
    nlohmann::json body;
  } calls[] = {
      {"apiHandler.ReadACME", "GET", nullptr},
      {"apiHandler.CreateUpdateACME", "PUT",
       {{"id", 60}, {"name", "taken"}, {"dirUrl", "https://ca.tulmar.test/dir"}}},
      {"apiHandler.DeleteACME", "DELETE", nullptr},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.handler);
    const auto r = Ask(c.handler, "s-bob", c.body, "trace-scope", c.method, 60);
    EXPECT_EQ(ReplyCode(r), 404) << r.dump();
    EXPECT_EQ(Msg(r), "id 60 not found");
  }
  EXPECT_EQ(Row(60), foreign);

  // An agent of another organisation is not found for create and update.
  const auto create = Write("s-bob", {{"name", "via-12"}, {"agentId", 12}}, "trace-scope");
  EXPECT_EQ(ReplyCode(create), 400) << create.dump();
  EXPECT_THAT(Msg(create), HasSubstr("agent with ID: 12 not found"));
  const int64_t id = MakeAccount("scoped", "");
  ASSERT_NE(id, 0);
  const auto update = Write("s-bob", {{"id", id}, {"name", "scoped"}, {"agentId", 12}, {"dirUrl", plain_->DirectoryURL()}},
                            "trace-scope", "PUT", id);
  EXPECT_EQ(ReplyCode(update), 400) << update.dump();
  EXPECT_THAT(Msg(update), HasSubstr("agent with ID: 12 not found"));

  // List and read: acme's accounts only, never a key.
  const auto list = Ask("apiHandler.AllACME", "s-bob", nullptr, "trace-scope", "GET");
  ASSERT_EQ(ReplyCode(list), 0) << list.dump();
  ASSERT_TRUE(list["RespData"].is_array());
  EXPECT_GE(list["Count"].get<int64_t>(), static_cast<int64_t>(list["RespData"].size()));
  bool sawScoped = false;
  for (const nlohmann::json& a : list["RespData"]) {
    ExpectNoSecrets(a);
    EXPECT_NE(a["id"], 60);
    sawScoped = sawScoped || a["id"] == id;
  }
  EXPECT_TRUE(sawScoped);
  const auto read = Ask("apiHandler.ReadACME", "s-bob", nullptr, "trace-scope", "GET", 61);
  ASSERT_EQ(ReplyCode(read), 0) << read.dump();
  EXPECT_EQ(read["RespData"]["name"], "in-use");
  ExpectNoSecrets(read["RespData"]);
  // The system administrator sees globex's account.
  const auto admin = Ask("apiHandler.ReadACME", "s-root", nullptr, "trace-scope", "GET", 60);
  ASSERT_EQ(ReplyCode(admin), 0) << admin.dump();
  ExpectNoSecrets(admin["RespData"]);
}

TEST_F(AcmeAccountsAPITest, FailedStoreLeavesNoRow) {
  const std::string payload = Envelope(
      "s-bob", "POST", 0, nlohmann::json{{"name", "not-stored"}, {"agentId", 501}}.dump(), {}, "trace-store-fails");
  const auto r = CallFailing("apiHandler.CreateUpdateACME", payload, "INSERT INTO acme", nullptr, true);
  EXPECT_EQ(ReplyCode(r), 500) << r.dump();
  EXPECT_THAT(Msg(r), StartsWith("db error while creating ACME account not-stored(0), "));
  EXPECT_EQ(Value("SELECT count(*) FROM acme WHERE name = 'not-stored'"), "0");
  // The CA has the account all the same.
  bool registered = false;
  for (const carried& c : Carried()) registered = registered || c.url.ends_with("/sign-me-up");
  EXPECT_TRUE(registered);
}

TEST_F(AcmeAccountsAPITest, DNSLookup) {
  dns_->SetZones({
      {{"_acme-challenge.a.example.", acme::dns::kTypeA}, {.records = {acme::testing::CnameRR("b.example.")}}},
      {{"_acme-challenge.a.example.", acme::dns::kTypeAAAA}, {.records = {acme::testing::CnameRR("b.example.")}}},
      {{"_acme-challenge.c.example.", acme::dns::kTypeA}, {.records = {acme::testing::ARR()}}},
      {{"_acme-challenge.d.example.", acme::dns::kTypeA}, {.rcode = acme::dns::kRcodeNXDomain}},
      {{"_acme-challenge.d.example.", acme::dns::kTypeAAAA}, {.rcode = acme::dns::kRcodeNXDomain}},
  });
  const struct {
    const char* name;
    nlohmann::json body;
    int wantCode;
    std::string want;  // the record, or the error's text (a prefix for 500)
  } cases[] = {
      {"no domain", nlohmann::json::object(), 400, "missing domain parameter"},
      {"cname", {{"domain", "a.example"}}, 0, "b.example"},
      {"addresses only", {{"domain", "c.example"}}, 0, "_acme-challenge.c.example"},
      {"no such name", {{"domain", "d.example"}}, 500, "DNS query failed for _acme-challenge.d.example: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Ask("apiHandler.DNSRecordLookup", "s-root", c.body, "trace-dns", "GET");
    EXPECT_EQ(ReplyCode(r), c.wantCode) << r.dump();
    if (c.wantCode == 0) {
      EXPECT_EQ(r["RespData"], (nlohmann::json{{"dnsRecord", c.want}}));
    } else if (c.wantCode == 500) {
      EXPECT_THAT(Msg(r), StartsWith(c.want));
    } else {
      EXPECT_EQ(Msg(r), c.want);
    }
  }

  // A resolver that never answers: 504 once nats-timeout (5 s) has passed.
  dns_->SetResponder([](std::string_view) { return std::string(); });
  const auto start = std::chrono::steady_clock::now();
  const auto late = Ask("apiHandler.DNSRecordLookup", "s-root", {{"domain", "a.example"}}, "trace-dns", "GET");
  const auto took = std::chrono::steady_clock::now() - start;
  dns_->SetResponder(nullptr);
  EXPECT_EQ(ReplyCode(late), 504) << late.dump();
  EXPECT_EQ(Msg(late), "DNS query timed out");
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(40));

  // Only a system administrator acting as itself may look up.
  LogCapture logs;
  for (const char* uid : {"s-bob", "s-root-imp"}) {
    SCOPED_TRACE(uid);
    const auto r = Ask("apiHandler.DNSRecordLookup", uid, {{"domain", "a.example"}}, "trace-dns", "GET");
    EXPECT_EQ(ReplyCode(r), 403) << r.dump();
    EXPECT_EQ(Msg(r), "access denied");
  }
  EXPECT_TRUE(logs.WaitFor("Failed to parse ACME DNS Record Lookup request: access denied"));
}

TEST_F(AcmeAccountsAPITest, DNSLookupOfAnEmptyAnswerGivesTheNameAsked) {
  const CNAMEResolver saved = api().DNSResolver;
  api().DNSResolver = [](const std::string&, std::chrono::steady_clock::time_point) -> helpers::Res<std::string> {
    return std::string();
  };
  const auto r = Ask("apiHandler.DNSRecordLookup", "s-root", {{"domain", "e.example"}}, "trace-dns", "GET");
  api().DNSResolver = saved;
  ASSERT_EQ(ReplyCode(r), 0) << r.dump();
  EXPECT_EQ(r["RespData"]["dnsRecord"], "_acme-challenge.e.example");
}

}  // namespace
}  // namespace tulmar::tulmar::testing
