// Account keys and users.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "acme/acme_account.h"
#include "acme/crypto.h"

namespace tulmar::acme {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string keyPEM(EVP_PKEY* key, bool traditional) {
  BIO* b = BIO_new(BIO_s_mem());
  if (traditional)
    PEM_write_bio_PrivateKey_traditional(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PKCS8PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  EVP_PKEY_free(key);
  return out;
}

TEST(AcmeAccountKeyTest, NewKeyBuildsANewUser) {
  auto pem = GetKeyPairPEM();
  ASSERT_TRUE(pem.ok()) << pem.err().text();
  EXPECT_THAT(*pem, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  auto user = BuildNewAcmeUser("ops@tulmar.test", *pem);
  ASSERT_TRUE(user.ok()) << user.err().text();
  EXPECT_EQ(user->GetEmail(), "ops@tulmar.test");
  EXPECT_EQ(user->GetRegistration().Body.Contact, (std::vector<std::string>{"ops@tulmar.test"}));
  EXPECT_TRUE(user->GetRegistration().Body.TermsOfServiceAgreed);
  EXPECT_TRUE(user->GetRegistration().URI.empty());
  auto alg = crypto::SigningAlg(user->GetPrivateKey());
  ASSERT_TRUE(alg.ok());
  EXPECT_EQ(*alg, "ES256");  // P-256
}

TEST(AcmeAccountKeyTest, KeysThatAreNoAccountKeyFail) {
  const std::string pkcs8Garbage = "-----BEGIN PRIVATE KEY-----\nAAECAwQF\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    std::string pem;
    std::string want;
  } cases[] = {
      {"SEC 1 EC key", keyPEM(EVP_EC_gen("prime256v1"), true), "no valid key pair found in account ECC PEM block"},
      {"PKCS#8 RSA key", keyPEM(EVP_RSA_gen(2048), false), "key pair is not an ECC key pair"},
      {"no PEM at all", "not a key", "no valid key pair found in account ECC PEM block"},
      {"empty", "", "no valid key pair found in account ECC PEM block"},
      {"PKCS#8 that does not parse", pkcs8Garbage, "could not parse ECC private key: "},
  };
  for (const Case& c : cases) {
    auto user = BuildNewAcmeUser("ops@tulmar.test", c.pem);
    ASSERT_FALSE(user.ok()) << c.name;
    EXPECT_THAT(user.err().text(), StartsWith(c.want)) << c.name;
  }
}

TEST(AcmeAccountKeyTest, OtherCurvesAreAccountKeys) {
  struct Case {
    const char* curve;
    const char* alg;
  } cases[] = {{"secp384r1", "ES384"}, {"secp521r1", "ES512"}};
  for (const Case& c : cases) {
    auto user = BuildNewAcmeUser("ops@tulmar.test", keyPEM(EVP_EC_gen(c.curve), false));
    ASSERT_TRUE(user.ok()) << c.curve << ": " << user.err().text();
    auto alg = crypto::SigningAlg(user->GetPrivateKey());
    ASSERT_TRUE(alg.ok());
    EXPECT_EQ(*alg, c.alg);
    // r‖s of the curve's length each.
    auto sig = crypto::SignES(user->GetPrivateKey(), "payload");
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(sig->size(), std::string_view(c.alg) == "ES384" ? 96u : 132u);
  }
}

TEST(AcmeAccountKeyTest, ExistingUser) {
  auto pem = GetKeyPairPEM();
  ASSERT_TRUE(pem.ok());
  // The URL is checked before the key, even a broken one.
  auto noURL = BuildExistingAcmeUser("ops@tulmar.test", "", "broken", "", "valid");
  ASSERT_FALSE(noURL.ok());
  EXPECT_EQ(noURL.err().text(), "account URI cannot be empty for existing ACME account");

  auto user = BuildExistingAcmeUser("ops@tulmar.test", "", *pem, "https://ca.tulmar.test/acct/7", "valid");
  ASSERT_TRUE(user.ok()) << user.err().text();
  EXPECT_EQ(user->GetEmail(), "ops@tulmar.test");
  const Registration& r = user->GetRegistration();
  EXPECT_EQ(r.URI, "https://ca.tulmar.test/acct/7");
  EXPECT_EQ(r.Body.Status, "valid");
  EXPECT_TRUE(r.Body.OnlyReturnExisting);
  EXPECT_TRUE(r.Body.TermsOfServiceAgreed);
  EXPECT_EQ(r.Body.Contact, (std::vector<std::string>{"ops@tulmar.test"}));

  auto withMail = BuildExistingAcmeUser("ops@tulmar.test", "certs@tulmar.test", *pem, "https://ca.tulmar.test/acct/7",
                                        "valid");
  ASSERT_TRUE(withMail.ok());
  EXPECT_EQ(withMail->GetEmail(), "certs@tulmar.test");

  auto badKey = BuildExistingAcmeUser("ops@tulmar.test", "", "broken", "https://ca.tulmar.test/acct/7", "valid");
  ASSERT_FALSE(badKey.ok());
  EXPECT_EQ(badKey.err().text(), "no valid key pair found in account ECC PEM block");
}

TEST(AcmeAccountKeyTest, ThumbprintPadsCoordinates) {
  // One key in 128 has a coordinate with a leading zero byte, which must stay.
  for (int i = 0; i < 512; ++i) {
    auto key = crypto::GenerateECKey("prime256v1");
    ASSERT_TRUE(key.ok());
    auto pub = crypto::PublicJWK(*key);
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(pub->X.size(), 43u);
    EXPECT_EQ(pub->Y.size(), 43u);
  }
}

}  // namespace
}  // namespace tulmar::acme
