// The client against a scripted CA: replies it must refuse, nonces,
// polling bounds, the check of the issued certificate, renewal information
// and revocation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>

#include "acme/acme_client.h"
#include "acme/crypto.h"
#include "acme/records.h"
#include "args/args.h"
#include "ds/json.h"
#include "fake_ca.h"

namespace tulmar::acme::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAccountURL = "https://ca.tulmar.test/acct/1";

std::string protoKeyPEM() { return GetKeyPairPEM().value(); }

AcmeUser protoUser(const std::string& url = kAccountURL) {
  if (url.empty()) return BuildNewAcmeUser("ops@tulmar.test", protoKeyPEM()).value();
  return BuildExistingAcmeUser("ops@tulmar.test", "", protoKeyPEM(), url, "valid").value();
}

class AcmeProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar", "-acme-timeout=2s"}, {})); }
};

TEST_F(AcmeProtocolTest, BadRepliesEndTheOperation) {
  const std::string account = R"({"status": "valid"})";
  const std::string acct = "https://ca.tulmar.test/account";
  const Header located{{"Location", {kAccountURL}}};
  struct Case {
    const char* name;
    std::string url;
    HttpResponse reply;
    std::string want;
  } cases[] = {
      {"cut JSON", acct, FakeCA::JSON(201, R"({"status": "val)", located), "could not decode the CA's reply"},
      {"HTML", acct,
       HttpResponse{.status = 201, .header = {{"Content-Type", {"text/html"}}, {"Location", {kAccountURL}}},
                    .body = account},
       "content type 'text/html', expected 'application/json'"},
      {"oversized", acct, FakeCA::JSON(201, std::string(2 << 20, ' ') + account, located), "exceeds 1048576 bytes"},
      {"problem", acct, FakeCA::Problem(403, "urn:ietf:params:acme:error:unauthorized", "account is deactivated"),
       "CA problem urn:ietf:params:acme:error:unauthorized (403): account is deactivated"},
      {"no account URL", acct, FakeCA::JSON(201, account), "the CA sent no account URL"},
      {"bare 500", acct, HttpResponse{.status = 500}, "with status 500"},
      {"directory as HTML", kFakeDir, HttpResponse{.status = 200, .header = {{"Content-Type", {"text/html"}}}},
       "content type 'text/html'"},
      {"directory without newOrder", kFakeDir, FakeCA::JSON(200, R"({"newNonce": "https://ca.tulmar.test/nonce"})"),
       "lacks newNonce, newAccount or newOrder"},
      {"directory 503", kFakeDir, FakeCA::Problem(503, "urn:ietf:params:acme:error:serverInternal", "down"),
       "down"},
      {"nonce missing", "https://ca.tulmar.test/nonce", HttpResponse{.status = 200, .header = {{"Replay-Nonce", {}}}},
       "the CA sent no Replay-Nonce"},
  };
  for (const Case& c : cases) {
    FakeCA ca([&](const HttpRequest& r) -> std::optional<HttpResponse> {
      if (r.url == c.url) return c.reply;
      return std::nullopt;
    });
    auto reg = Client(kFakeDir, ca.shared())
                   .Register(protoUser(""), false, "", "");
    ASSERT_FALSE(reg.ok()) << c.name;
    EXPECT_THAT(reg.err().text(), HasSubstr(c.want)) << c.name;
  }
}

TEST_F(AcmeProtocolTest, BadNonceIsRetriedFiveTimesWithTheRepliesNonce) {
  struct Case {
    int rejections;
    bool ok;
    int posts;
  } cases[] = {{0, true, 1}, {2, true, 3}, {5, true, 6}, {1000, false, 6}};
  for (const Case& c : cases) {
    int seen = 0;
    FakeCA ca([&](const HttpRequest& r) -> std::optional<HttpResponse> {
      if (r.method != "POST") return std::nullopt;
      if (seen++ < c.rejections) {
        HttpResponse p = FakeCA::Problem(400, "urn:ietf:params:acme:error:badNonce", "stale nonce");
        p.header["Replay-Nonce"] = {"fresh-" + std::to_string(seen)};
        return p;
      }
      return FakeCA::JSON(201, R"({"status": "valid"})", {{"Location", {kAccountURL}}});
    });
    auto reg = Client(kFakeDir, ca.shared())
                   .Register(protoUser(""), false, "", "");
    EXPECT_EQ(reg.ok(), c.ok) << c.rejections;
    if (!c.ok) EXPECT_THAT(reg.err().text(), HasSubstr("stale nonce"));
    EXPECT_EQ(ca.Count("POST", "https://ca.tulmar.test/account"), c.posts) << c.rejections;
    // One nonce asked for; the others came with the replies.
    EXPECT_EQ(ca.Count("HEAD", "https://ca.tulmar.test/nonce"), 1);
    std::vector<HttpRequest> reqs = ca.requests();
    for (size_t i = 1, k = 0; i < reqs.size(); ++i) {
      if (reqs[i].method != "POST") continue;
      if (k > 0) EXPECT_THAT(Unsign(reqs[i]).header, HasSubstr("\"nonce\":\"fresh-" + std::to_string(k) + "\""));
      ++k;
    }
  }
}

TEST_F(AcmeProtocolTest, AccountRequests) {
  FakeCA ca([&](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.method == "POST") return FakeCA::JSON(200, R"({"status": "valid"})", {{"Location", {kAccountURL}}});
    return std::nullopt;
  });
  std::shared_ptr<HttpTransport> t = ca.shared();
  AcmeUser noContact = BuildNewAcmeUser("", protoKeyPEM()).value();
  ASSERT_TRUE(Client(kFakeDir, t).Register(noContact, false, "", "").ok());
  ASSERT_TRUE(Client(kFakeDir, t).Register(protoUser(""), false, "", "").ok());
  ASSERT_TRUE(Client(kFakeDir, t).UpdateRegistration(protoUser()).ok());
  std::vector<SignedRequest> posts;
  for (const HttpRequest& r : ca.requests()) {
    if (r.method != "POST") continue;
    EXPECT_EQ(HeaderValue(r.header, "Content-Type"), "application/jose+json");
    posts.push_back(Unsign(r));
  }
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].payload, R"({"termsOfServiceAgreed":true})");
  EXPECT_EQ(posts[1].payload, R"({"contact":["mailto:ops@tulmar.test"],"termsOfServiceAgreed":true})");
  EXPECT_THAT(posts[1].header, HasSubstr(R"("alg":"ES256","jwk":{"crv":"P-256","kty":"EC","x":")"));
  EXPECT_THAT(posts[1].header, Not(HasSubstr("kid")));
  EXPECT_EQ(posts[2].payload, R"({"contact":["mailto:ops@tulmar.test"]})");
  EXPECT_THAT(posts[2].header, HasSubstr(std::string(R"("kid":")") + kAccountURL));
  EXPECT_THAT(posts[2].header, Not(HasSubstr("jwk")));
}

// One order of one name with an http-01 challenge; the test decides what
// the download holds.
class ScriptedOrder {
 public:
  enum class Issue { kExact, kMissingName, kExtraName, kOtherKey };
  ScriptedOrder(std::vector<std::string> names, Issue issue, bool authzSettles = true)
      : names_(std::move(names)), issue_(issue), settles_(authzSettles) {}

  std::optional<HttpResponse> operator()(const HttpRequest& r) {
    const std::string base = "https://ca.tulmar.test/";
    if (r.url == base + "order")
      return FakeCA::JSON(201, orderJSON("pending"), {{"Location", {base + "order/1"}}});
    if (r.url == base + "authz/1") {
      const bool valid = settles_ && challenged_;
      Header h;
      if (!settles_) h["Retry-After"] = {"1"};
      return FakeCA::JSON(200, R"({"identifier": {"type": "dns", "value": ")" + names_.front() +
                                   R"("}, "status": ")" + (valid ? "valid" : "pending") +
                                   R"(", "challenges": [{"type": "http-01", "url": ")" + base +
                                   R"(chall/1", "status": "pending", "token": "tok-1"}]})",
                          h);
    }
    if (r.url == base + "chall/1") {
      challenged_ = true;
      return FakeCA::JSON(200, R"({"type": "http-01", "url": ")" + base + R"(chall/1", "status": "processing"})");
    }
    if (r.url == base + "finalize/1") {
      auto body = ds::Unmarshal<wire::Finalize>(Unsign(r).payload);
      std::string der = crypto::DecodeBase64URL(body.partial().CSR).partial();
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
      csrKey_.reset(X509_REQ_get_pubkey(req), EVP_PKEY_free);
      X509_REQ_free(req);
      return FakeCA::JSON(200, orderJSON("processing"));
    }
    if (r.url == base + "order/1") return FakeCA::JSON(200, orderJSON(csrKey_ ? "valid" : "ready"));
    if (r.url == base + "cert/1") {
      std::vector<std::string> names = names_;
      PrivateKey other = crypto::GenerateECKey("prime256v1").value();
      EVP_PKEY* key = csrKey_.get();
      if (issue_ == Issue::kMissingName) names.pop_back();
      if (issue_ == Issue::kExtraName) names.push_back("intruder.tulmar.test");
      if (issue_ == Issue::kOtherKey) key = other.get();
      PrivateKey ca = crypto::GenerateECKey("prime256v1").value();
      return HttpResponse{.status = 200,
                          .header = {{"Content-Type", {"application/pem-certificate-chain"}}},
                          .body = MakeCertPEM(key, names, ca.get()) + MakeCertPEM(ca.get(), {"ca.tulmar.test"}, ca.get())};
    }
    return std::nullopt;
  }

  std::vector<std::string> calls;

 private:
  std::string orderJSON(const std::string& status) {
    std::string ids;
    for (const std::string& n : names_) ids += (ids.empty() ? "" : ",") + (R"({"type":"dns","value":")" + n + "\"}");
    return R"({"status": ")" + status + R"(", "identifiers": [)" + ids +
           R"(], "authorizations": ["https://ca.tulmar.test/authz/1"], "finalize": "https://ca.tulmar.test/finalize/1")" +
           (status == "valid" ? R"(, "certificate": "https://ca.tulmar.test/cert/1")" : "") + "}";
  }
  std::vector<std::string> names_;
  Issue issue_;
  bool settles_;
  bool challenged_ = false;
  PrivateKey csrKey_;
};

class RecordingProvider : public ChallengeProvider {
 public:
  helpers::Error Present(const std::string& d, const std::string& t, const std::string& k) override {
    calls.push_back("present " + d + " " + t);
    keyAuth = k;
    return {};
  }
  helpers::Error CleanUp(const std::string& d, const std::string& t, const std::string&) override {
    calls.push_back("cleanup " + d + " " + t);
    return {};
  }
  std::vector<std::string> calls;
  std::string keyAuth;
};

TEST_F(AcmeProtocolTest, IssuedCertificateMustMatchTheOrder) {
  using Issue = ScriptedOrder::Issue;
  struct Case {
    Issue issue;
    std::string want;  // empty: obtained
  } cases[] = {
      {Issue::kExact, ""},
      {Issue::kMissingName, "the issued certificate names [www.tulmar.test], not the ordered [api.tulmar.test www.tulmar.test]"},
      {Issue::kExtraName, "names [api.tulmar.test intruder.tulmar.test www.tulmar.test], not the ordered"},
      {Issue::kOtherKey, "the issued certificate does not carry the key of the request"},
  };
  for (const Case& c : cases) {
    ScriptedOrder script({"www.tulmar.test", "api.tulmar.test"}, c.issue);
    FakeCA ca(std::ref(script));
    RecordingProvider http;
    AcmeUser user = protoUser();
    auto res = Client(kFakeDir, ca.shared())
                   .ObtainCertificate(user, {"www.tulmar.test", "api.tulmar.test"}, &http, nullptr);
    if (c.want.empty()) {
      ASSERT_TRUE(res.ok()) << res.err().text();
      EXPECT_EQ(res->CertURL, "https://ca.tulmar.test/cert/1");
      EXPECT_THAT(res->IssuerCertificate, HasSubstr("-----BEGIN CERTIFICATE-----"));
      EXPECT_THAT(res->PrivateKey, HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));
      EXPECT_THAT(res->CSR, HasSubstr("-----BEGIN CERTIFICATE REQUEST-----"));
      // token "." base64url(thumbprint)
      EXPECT_EQ(http.keyAuth, "tok-1." + crypto::Thumbprint(user.GetPrivateKey()).value());
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_THAT(res.err().text(), HasSubstr(c.want));
    }
    EXPECT_THAT(http.calls, ElementsAre("present www.tulmar.test tok-1", "cleanup www.tulmar.test tok-1"));
  }
}

TEST_F(AcmeProtocolTest, PollingIsBoundedAndHonoursRetryAfter) {
  ScriptedOrder script({"www.tulmar.test"}, ScriptedOrder::Issue::kExact, /*authzSettles=*/false);
  FakeCA ca(std::ref(script));
  RecordingProvider http;
  const auto start = std::chrono::steady_clock::now();
  auto res = Client(kFakeDir, ca.shared())
                 .ObtainCertificate(protoUser(), {"www.tulmar.test"}, &http, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().text(), "timed out waiting for authorization of www.tulmar.test");
  EXPECT_THAT(http.calls, ElementsAre("present www.tulmar.test tok-1", "cleanup www.tulmar.test tok-1"));
  // acme-timeout is 2 s here; Retry-After: 1 allows at most three polls
  // after the first read (500 ms steps would make five).
  EXPECT_LE(ca.Count("POST", "https://ca.tulmar.test/authz/1"), 4);
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST_F(AcmeProtocolTest, NoProviderForTheChallenge) {
  ScriptedOrder script({"*.edge.tulmar.test"}, ScriptedOrder::Issue::kExact);
  FakeCA ca(std::ref(script));
  RecordingProvider http;
  auto res = Client(kFakeDir, ca.shared())
                 .ObtainCertificate(protoUser(), {"*.edge.tulmar.test"}, &http, nullptr);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.err().text(), HasSubstr("no challenge for *.edge.tulmar.test"));
  EXPECT_TRUE(http.calls.empty());
}

TEST_F(AcmeProtocolTest, OrdersRefuseBeforeTrafficAndNameADirectoryFault) {
  FakeCA none([](const HttpRequest&) { return std::nullopt; });
  std::shared_ptr<HttpTransport> t = none.shared();
  RecordingProvider http;
  struct Case {
    const char* name;
    std::function<helpers::Error()> call;
    std::string want;
  } cases[] = {
      {"no names", [&] { return Client(kFakeDir, t).ObtainCertificate(protoUser(), {}, &http, nullptr).err(); },
       "no domains to order a certificate for"},
      {"empty name",
       [&] { return Client(kFakeDir, t).ObtainCertificate(protoUser(), {"www.tulmar.test", ""}, &http, nullptr).err(); },
       "an empty domain cannot be ordered"},
      {"renew without a certificate",
       [&] { return Client(kFakeDir, t).RenewCertificate(protoUser(), &http, Renewal{}).err(); },
       "no certificate to renew"},
      {"renew of a broken certificate",
       [&] {
         Renewal r{.Resource = {.Certificate = "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n"}};
         return Client(kFakeDir, t).RenewCertificate(protoUser(), &http, r).err();
       },
       "could not read the certificate to renew: "},
  };
  for (const Case& c : cases) {
    helpers::Error err = c.call();
    EXPECT_THAT(err.text(), HasSubstr(c.want)) << c.name;
  }
  EXPECT_TRUE(none.requests().empty());

  FakeCA down([](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.url == kFakeDir) return FakeCA::Problem(503, "urn:ietf:params:acme:error:serverInternal", "maintenance");
    return std::nullopt;
  });
  std::shared_ptr<HttpTransport> d = down.shared();
  EXPECT_EQ(Client(kFakeDir, d).ObtainCertificate(protoUser(), {"www.tulmar.test"}, &http, nullptr).err().text(),
            "could not get Vlek client for obtaining :: CA problem urn:ietf:params:acme:error:serverInternal (503): "
            "maintenance");
  PrivateKey key = crypto::GenerateECKey("prime256v1").value();
  Renewal r{.Resource = {.Certificate = MakeCertPEM(key.get(), {"www.tulmar.test"}, key.get())}};
  EXPECT_THAT(Client(kFakeDir, d).RenewCertificate(protoUser(), &http, r).err().text(),
              HasSubstr("could not get Vlek client for renewing :: "));
  EXPECT_TRUE(http.calls.empty());
}

TEST_F(AcmeProtocolTest, RenewalInformation) {
  PrivateKey key = crypto::GenerateECKey("prime256v1").value();
  // Serial 0x87 has its high bit set: DER puts a zero byte before it.
  const std::string cert = MakeCertPEM(key.get(), {"www.tulmar.test"}, key.get(), 0x87, "\x01\x02\x03");
  const std::string ri = "https://ca.tulmar.test/renewal-info";
  const helpers::Time later = helpers::Now().Add(2 * helpers::Duration::kHour);
  char date[64];
  const time_t at = later.Unix();
  std::tm tm{};
  ::gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  struct Case {
    std::string retryAfter;
    int64_t minSeconds, maxSeconds;
  } cases[] = {{"", 0, 0}, {"3600", 3600, 3600}, {date, 7200 - 120, 7200}, {"soon", 0, 0}};
  for (const Case& c : cases) {
    FakeCA ca(
        [&](const HttpRequest& r) -> std::optional<HttpResponse> {
          if (r.url != ri + "/AQID.AIc") return std::nullopt;
          Header h;
          if (!c.retryAfter.empty()) h["Retry-After"] = {c.retryAfter};
          return FakeCA::JSON(200, R"({"suggestedWindow": {"start": "2030-01-02T03:04:05Z", "end": "2030-01-03T00:00:00Z"},
 "explanationURL": "https://ca.tulmar.test/why"})",
                              h);
        },
        ri);
    auto info = Client(kFakeDir, ca.shared())
                    .GetRenewalInfo(protoUser(), cert);
    ASSERT_TRUE(info.ok()) << info.err().text();
    EXPECT_EQ(info->SuggestedWindow.Start.RFC3339(), "2030-01-02T03:04:05Z");
    EXPECT_EQ(info->SuggestedWindow.End.RFC3339(), "2030-01-03T00:00:00Z");
    EXPECT_EQ(info->ExplanationURL, "https://ca.tulmar.test/why");
    EXPECT_GE(info->RetryAfter.ns, c.minSeconds * helpers::Duration::kSecond) << c.retryAfter;
    EXPECT_LE(info->RetryAfter.ns, c.maxSeconds * helpers::Duration::kSecond) << c.retryAfter;
  }

  // What does not parse fails before any traffic.
  const std::string noAKI = MakeCertPEM(key.get(), {"www.tulmar.test"}, key.get());
  for (const std::string& bad : {std::string("not a certificate"), noAKI,
                                 std::string("-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n")}) {
    FakeCA ca([](const HttpRequest&) { return std::nullopt; }, ri);
    auto info = Client(kFakeDir, ca.shared())
                    .GetRenewalInfo(protoUser(), bad);
    EXPECT_FALSE(info.ok());
    EXPECT_TRUE(ca.requests().empty());
  }
}

TEST_F(AcmeProtocolTest, RevocationSendsOnlyTheCertificate) {
  PrivateKey key = crypto::GenerateECKey("prime256v1").value();
  const std::string cert = MakeCertPEM(key.get(), {"www.tulmar.test"}, key.get());
  const std::string keyPEM = crypto::PKCS8PEM(key).value();
  FakeCA ca([](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.url == "https://ca.tulmar.test/revoke") return HttpResponse{.status = 200};
    return std::nullopt;
  });
  std::shared_ptr<HttpTransport> t = ca.shared();
  // Key first: the first certificate block still counts, the key never goes.
  helpers::Error err = Client(kFakeDir, t).RevokeCertificate(
      protoUser(), 4, ds::DatabaseACMEDetails{.Certificate = keyPEM + cert, .PrivateKey = keyPEM});
  ASSERT_FALSE(err) << err.text();
  std::vector<HttpRequest> reqs = ca.requests();
  ASSERT_EQ(reqs.back().url, "https://ca.tulmar.test/revoke");
  SignedRequest sent = Unsign(reqs.back());
  const std::string der = crypto::FirstCertificateDER(cert);
  EXPECT_EQ(sent.payload, R"({"certificate":")" + crypto::Base64URL(der) + R"(","reason":4})");
  EXPECT_THAT(sent.header, HasSubstr(kAccountURL));

  FakeCA none([](const HttpRequest&) { return std::nullopt; });
  helpers::Error missing = Client(kFakeDir, none.shared())
                               .RevokeCertificate(protoUser(), 1, ds::DatabaseACMEDetails{.PrivateKey = keyPEM});
  EXPECT_EQ(missing.text(), "no certificate to revoke");
  EXPECT_TRUE(none.requests().empty());
}

}  // namespace
}  // namespace tulmar::acme::testing
