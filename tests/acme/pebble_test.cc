// The client against a real CA on loopback (pebble and challtestsrv).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "acme/acme.h"
#include "acme/acme_client.h"
#include "acme/crypto.h"
#include "acme/resolver.h"
#include "args/args.h"
#include "ds/pem.h"
#include "pebble_fixture.h"

namespace tulmar::acme::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Takes the client through registration, ordering, renewal, revocation and account binding against
// a running pebble. Each suite starts one server that its tests share, and the resolver provider
// is pointed at that server's DNS port so record lookups stay on loopback. Most tests register a
// fresh account, pass a ChallProvider that publishes the answers and records its calls, and then
// examine the certificate or the error. The later suites derive from the first and change only how
// the server is set up.
constexpr const char* kContact = "ops@tulmar.test";

void pebbleSetUpProcess(PebbleServer& server, const PebbleOptions& options) {
  ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
  helpers::Error err = server.Start(options);
  ASSERT_FALSE(err) << err.text();
  // Read after Start(), which is what chooses the ports. The provider keeps a copy of the number
  // and does not refer to the server.
  const int port = server.DNSPort();
  SetResolverProvider([port]() -> helpers::Res<NameServer> { return NameServer{.Host = "127.0.0.1", .Port = port}; });
}

crypto::X509Ptr pebbleLeaf(const std::string& chain) {
  // The leaf comes first in a chain. The result is null when it cannot be parsed.
  auto leaf = crypto::ParseCertificate(crypto::FirstCertificateDER(chain));
  return leaf.ok() ? *leaf : nullptr;
}

std::vector<std::string> pebbleNames(const std::string& chain) {
  auto leaf = ds::GetX509(chain);
  // A chain that cannot be read gives an empty list, which fails a comparison with the expected
  // names.
  return leaf.ok() ? leaf->DNSNames : std::vector<std::string>{};
}

class AcmePebbleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One server for the whole suite saves a start per test, but accounts and authorisations made
    // by one test are still there for the next.
    server_ = new PebbleServer;
    pebbleSetUpProcess(*server_, {});
  }
  static void TearDownTestSuite() {
    // Deleting the server stops both processes and removes their directory. Derived suites inherit
    // this function, and server_ is the same variable for them, so it must be cleared before the
    // next suite sets its own.
    delete server_;
    server_ = nullptr;
  }

  std::shared_ptr<CurlTransport> transport() const { return std::make_shared<CurlTransport>(server_->CAFile()); }
  // Builds a new Client on each call; what has to survive between calls, such as the account URI,
  // travels in the AcmeUser. A test passes its own transport when it wants to count requests.
  Client client(std::shared_ptr<CurlTransport> t = nullptr) const {
    return Client(server_->DirectoryURL(), t ? t : transport());
  }

  // A registered account with a key on `curve`.
  AcmeUser registered(const char* curve = "prime256v1") const {
    auto key = crypto::GenerateECKey(curve);
    auto pem = crypto::PKCS8PEM(*key);
    auto user = BuildNewAcmeUser(kContact, *pem);
    // ASSERT macros return without a value and cannot be used in a function with a result, so
    // failures here are recorded and the helper carries on.
    EXPECT_TRUE(user.ok()) << user.err().text();
    auto reg = client().Register(*user, false, "", "");
    EXPECT_TRUE(reg.ok()) << reg.err().text();
    // The CA assigns the account URI only on registration, so the user is built a second time with
    // the same key and the URI and status it answered.
    auto existing = BuildExistingAcmeUser(kContact, "", *pem, reg.partial().URI, reg.partial().Body.Status);
    EXPECT_TRUE(existing.ok()) << existing.err().text();
    return existing.partial();
  }

  static PebbleServer* server_;
};
PebbleServer* AcmePebbleTest::server_ = nullptr;

TEST_F(AcmePebbleTest, RegistersAndUpdates) {
  auto pem = GetKeyPairPEM();
  auto user = BuildNewAcmeUser(kContact, *pem);
  ASSERT_TRUE(user.ok());
  auto reg = client().Register(*user, false, "", "");
  ASSERT_TRUE(reg.ok()) << reg.err().text();
  EXPECT_THAT(reg->URI, HasSubstr("https://127.0.0.1:"));
  EXPECT_EQ(reg->Body.Status, "valid");
  EXPECT_EQ(reg->Body.Contact, (std::vector<std::string>{"mailto:ops@tulmar.test"}));

  auto existing = BuildExistingAcmeUser(kContact, "certs@tulmar.test", *pem, reg->URI, reg->Body.Status);
  ASSERT_TRUE(existing.ok());
  // The second address given above replaces the first as contact; the checks below expect it
  // alone.
  auto updated = client().UpdateRegistration(*existing);
  ASSERT_TRUE(updated.ok()) << updated.err().text();
  // The same URI shows that the existing account was changed and no second one created.
  EXPECT_EQ(updated->URI, reg->URI);
  EXPECT_EQ(updated->Body.Contact, (std::vector<std::string>{"mailto:certs@tulmar.test"}));
}

TEST_F(AcmePebbleTest, P384AccountSignsWithES384) {
  AcmeUser user = registered("secp384r1");
  // The helper cannot stop the test itself, so a failed registration is caught here before an
  // order is tried with it. The CA verifies each signature, so a hash that did not fit the curve
  // would already have failed there.
  ASSERT_FALSE(user.GetRegistration().URI.empty());
  ChallProvider http(*server_, ChallProvider::Kind::kHTTP01);
  auto res = client().ObtainCertificate(user, {"p384.tulmar.test"}, &http, nullptr);
  ASSERT_TRUE(res.ok()) << res.err().text() << "\n" << server_->Logs();
}

TEST_F(AcmePebbleTest, ObtainsTwoNamesThroughHTTP01) {
  AcmeUser user = registered();
  ChallProvider http(*server_, ChallProvider::Kind::kHTTP01);
  ChallProvider dns(*server_, ChallProvider::Kind::kDNS01);
  const std::vector<std::string> names = {"www.tulmar.test", "api.tulmar.test"};
  // Both providers are on offer; the names have no wildcard, so the client has to pick HTTP-01.
  auto res = client().ObtainCertificate(user, names, &http, &dns);
  ASSERT_TRUE(res.ok()) << res.err().text() << "\n" << server_->Logs();
  EXPECT_EQ(VerifyChain(*server_, res->Certificate), "");
  EXPECT_EQ(res->Domain, "www.tulmar.test");
  EXPECT_FALSE(res->CertURL.empty());
  EXPECT_FALSE(res->IssuerCertificate.empty());
  // The certificate text is the leaf followed by the issuer's certificates, so it holds exactly
  // one more than the issuer text.
  EXPECT_EQ(CertificatesOf(res->Certificate).size(), 1 + CertificatesOf(res->IssuerCertificate).size());
  // Compared without order, so the test does not depend on how the CA arranges the names.
  EXPECT_THAT(pebbleNames(res->Certificate), UnorderedElementsAreArray(names));
  // Succeeds only when the private key belongs to the leaf.
  EXPECT_TRUE(ds::X509KeyPair(res->Certificate, res->PrivateKey).ok());
  auto key = crypto::ParsePrivateKeyPEM(res->PrivateKey);
  ASSERT_TRUE(key.ok());
  // For an RSA key this is the modulus size; a P-256 key would give 256.
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  // Every Present has its CleanUp; no DNS-01 for names without a wildcard.
  // Authorisations still valid from an earlier order are skipped.
  ASSERT_EQ(http.calls.size() % 2, 0u);
  for (size_t i = 0; i < http.calls.size(); i += 2)
    EXPECT_EQ(http.calls[i + 1], "cleanup " + http.calls[i].substr(sizeof("present")));
  EXPECT_TRUE(dns.calls.empty());
}

TEST_F(AcmePebbleTest, FailedValidationCleansUpAndNamesTheProblem) {
  AcmeUser user = registered();
  ChallProvider http(*server_, ChallProvider::Kind::kHTTP01);
  // Present() will report success without publishing the token, so it is the CA that finds the
  // answer missing.
  http.withhold = true;
  auto res = client().ObtainCertificate(user, {"withheld.tulmar.test"}, &http, nullptr);
  ASSERT_FALSE(res.ok());
  EXPECT_THAT(res.err().text(), HasSubstr("authorization of withheld.tulmar.test is invalid: "));
  EXPECT_THAT(res.err().text(), HasSubstr("urn:ietf:params:acme:error:unauthorized (403): The key authorization"));
  // The cleanup has to follow even though the validation failed.
  EXPECT_THAT(http.calls, ElementsAre("present withheld.tulmar.test", "cleanup withheld.tulmar.test"));
}

TEST_F(AcmePebbleTest, WildcardGoesThroughDNS01) {
  AcmeUser user = registered();
  ChallProvider http(*server_, ChallProvider::Kind::kHTTP01);
  ChallProvider dns(*server_, ChallProvider::Kind::kDNS01);
  auto res = client().ObtainCertificate(user, {"*.edge.tulmar.test"}, &http, &dns);
  ASSERT_TRUE(res.ok()) << res.err().text() << "\n" << server_->Logs();
  // The provider gets the name without "*.", since the DNS record belongs to the base name; the
  // certificate checked below still carries the wildcard.
  EXPECT_THAT(dns.calls, ElementsAre("present edge.tulmar.test", "cleanup edge.tulmar.test"));
  EXPECT_TRUE(http.calls.empty());
  EXPECT_THAT(pebbleNames(res->Certificate), ElementsAre("*.edge.tulmar.test"));
}

TEST_F(AcmePebbleTest, RenewKeepsTheKeyAndTheNames) {
  AcmeUser user = registered();
  ChallProvider http(*server_, ChallProvider::Kind::kHTTP01);
  auto first = client().ObtainCertificate(user, {"renew.tulmar.test", "renew2.tulmar.test"}, &http, nullptr);
  ASSERT_TRUE(first.ok()) << first.err().text();
  // The caller's domain does not count: the names come from the certificate.
  Renewal renewal{.Resource = {.Domain = "other.tulmar.test", .PrivateKey = first->PrivateKey,
                               .Certificate = first->Certificate}};
  auto second = client().RenewCertificate(user, &http, renewal);
  ASSERT_TRUE(second.ok()) << second.err().text();
  auto a = pebbleLeaf(first->Certificate);
  auto b = pebbleLeaf(second->Certificate);
  // Different serials prove that a new certificate was issued and the old one not just returned.
  EXPECT_NE(crypto::SerialBytes(a), crypto::SerialBytes(b));
  EXPECT_THAT(pebbleNames(second->Certificate), UnorderedElementsAreArray(pebbleNames(first->Certificate)));
  // The new certificate pairs with the first key, so the renewal reused it.
  EXPECT_TRUE(ds::X509KeyPair(second->Certificate, first->PrivateKey).ok());
  // This is the first name ordered, not the "other.tulmar.test" passed in.
  EXPECT_EQ(second->Domain, "renew.tulmar.test");
}

TEST_F(AcmePebbleTest, RenewalInfoAndRevocation) {
  AcmeUser user = registered();
  ChallProvider http(*server_, ChallProvider::Kind::kHTTP01);
  auto res = client().ObtainCertificate(user, {"revoke.tulmar.test"}, &http, nullptr);
  ASSERT_TRUE(res.ok()) << res.err().text();

  auto info = client().GetRenewalInfo(user, res->Certificate);
  ASSERT_FALSE(info.ok());
  // Compared by error value, so callers can tell a CA without this endpoint from a request that
  // failed.
  EXPECT_TRUE(info.err().Is(ErrNoRenewalInfoEndpoint)) << info.err().text();

  ds::DatabaseACMEDetails details{.Certificate = res->Certificate, .PrivateKey = res->PrivateKey};
  auto counted = transport();
  helpers::Error bad = client(counted).RevokeCertificate(user, -1, details);
  EXPECT_EQ(bad.text(), "invalid revocation reason");
  // The bad reason is refused before any traffic; not even the directory is fetched.
  EXPECT_EQ(counted->requests(), 0);

  helpers::Error err = client().RevokeCertificate(user, 4, details);
  ASSERT_FALSE(err) << err.text();
  // The temporary returned by pebbleLeaf() lives until the end of this statement, long enough for
  // the serial to be copied into a number of its own.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(pebbleLeaf(res->Certificate).get()), nullptr);
  char* hex = BN_bn2hex(serial);
  std::string h(hex);
  // The string copy is made first, so OpenSSL's buffer can be freed with its own function.
  // BN_bn2hex() writes capitals, while the status URL is asked for in lower case.
  OPENSSL_free(hex);
  BN_free(serial);
  std::transform(h.begin(), h.end(), h.begin(), ::tolower);
  auto status = Fetch(server_->ManagementURL("/cert-status-by-serial/" + h), server_->CAFile());
  ASSERT_TRUE(status.ok()) << status.err().text();
  std::string body = status->body;
  // White space is removed so that the checks do not depend on how the CA indents its JSON.
  std::erase_if(body, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
  EXPECT_THAT(body, HasSubstr(R"("Status":"Revoked")"));
  EXPECT_THAT(body, HasSubstr(R"("Reason":4)"));
}

class AcmePebbleBindingTest : public AcmePebbleTest {
 protected:
  // The same text goes into the CA's config and into Register(), so both sides must read it as the
  // same base64url key.
  static constexpr const char* kMac = "dGhlLXR1bG1hci10ZXN0LW1hYy1rZXktb2YtMzItYnk";
  // Hides the base suite's function of the same name, so only this server, which demands a
  // binding, is started.
  static void SetUpTestSuite() {
    server_ = new PebbleServer;
    pebbleSetUpProcess(*server_, {.eabRequired = true, .eabKeys = {{"kid-1", kMac}}});
  }
};

TEST_F(AcmePebbleBindingTest, BindingIsRequired) {
  auto pem = GetKeyPairPEM();
  auto user = BuildNewAcmeUser(kContact, *pem);
  ASSERT_TRUE(user.ok());

  auto counted = transport();
  auto missing = client(counted).Register(*user, true, "kid-1", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().text(), "missing EAB credentials");
  // An empty MAC key is caught locally, before any request is sent.
  EXPECT_EQ(counted->requests(), 0);

  // A usable key that is not the CA's: the request goes out, and it is the CA that rejects the
  // binding.
  auto wrong = client().Register(*user, true, "kid-1", "d3JvbmctbWFjLWtleS1vZi10aGUtdGVzdA");
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.err().text(), HasSubstr("(403): external account binding JWS verification error"));

  // Sends no binding at all, which this server must refuse.
  auto unbound = client().Register(*user, false, "", "");
  ASSERT_FALSE(unbound.ok());

  // Uses the same account key as the refused attempts, so those must not have left anything behind
  // that blocks a proper registration.
  auto reg = client().Register(*user, true, "kid-1", kMac);
  ASSERT_TRUE(reg.ok()) << reg.err().text() << "\n" << server_->Logs();
  EXPECT_EQ(reg->Body.Status, "valid");
  EXPECT_FALSE(reg->URI.empty());
}

// Counts the badNonce problems the CA answered.
class NonceCountingTransport : public CurlTransport {
 public:
  using CurlTransport::CurlTransport;
  helpers::Res<HttpResponse> RoundTrip(const HttpRequest& r) override {
    auto res = CurlTransport::RoundTrip(r);
    // A refusal is still a completed exchange, so `res` is ok and the error type has to be looked
    // for in the body.
    if (res.ok() && res->body.find("badNonce") != std::string::npos) ++rejected;
    return res;
  }
  std::atomic<int> rejected{0};
};

class AcmePebbleNonceTest : public AcmePebbleTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new PebbleServer;
    pebbleSetUpProcess(*server_, {.nonceRejectPercent = 50});
  }
};

TEST_F(AcmePebbleNonceTest, ObtainsWhileHalfTheNoncesAreRejected) {
  // Shared by all attempts, so the count covers every request of the test.
  auto t = std::make_shared<NonceCountingTransport>(server_->CAFile());
  // Five retries per request leave about one request in 64 failing here, so
  // one whole obtain fails now and then; four in a row practically never
  // (without retries none of them would succeed).
  helpers::Error last;
  bool obtained = false;
  for (int attempt = 0; attempt < 4 && !obtained; ++attempt) {
    // Each attempt starts over with a new key and a new account, so nothing from a failed one
    // carries into the next.
    auto pem = GetKeyPairPEM();
    auto user = BuildNewAcmeUser(kContact, *pem);
    auto reg = Client(server_->DirectoryURL(), t).Register(*user, false, "", "");
    if (!reg.ok()) {
      // Kept so that the final message can say why the last attempt failed.
      last = reg.err();
      continue;
    }
    auto existing = BuildExistingAcmeUser(kContact, "", *pem, reg->URI, reg->Body.Status);
    ChallProvider http(*server_, ChallProvider::Kind::kHTTP01);
    auto res = Client(server_->DirectoryURL(), t).ObtainCertificate(*existing, {"nonce.tulmar.test"}, &http, nullptr);
    if (res.ok()) obtained = true;
    else last = res.err();
  }
  EXPECT_TRUE(obtained) << last.text();
  // Without this the test would also pass if the CA had rejected nothing and no retry had ever
  // run.
  EXPECT_GT(t->rejected.load(), 0);
}

}  // namespace
}  // namespace tulmar::acme::testing
