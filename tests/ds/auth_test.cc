// The gateway auth snapshot: its JSON and its order-independent hash.

#include "ds/auth.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "ds/json.h"

#include "fixture.h"

namespace tulmar::ds {
namespace {

// Checks the hash of a gateway auth snapshot by building the canonical document by hand and
// comparing its digest with what HashCode returns. That document differs from the snapshot's JSON:
// maps become lists of records in a fixed order, so neither fill order nor null against empty can
// change the hash. The key test generates a real RSA key, since its canonical form is the encoded
// public key and not its numbers.
constexpr char kEmpty[] = R"({"PubKeys":[],"Sessions":[],"OrgDomainsQG":[],"Version":"","Quit":false})";

TEST(AuthHashCode, EmptySnapshot) {
  EXPECT_EQ(HashCode(Auth{}).value(), SHA(kEmpty));
  Auth present;  // empty maps rather than null ones
  present.PubKeys.emplace();
  present.Sessions.emplace();
  present.OrgDomainsQG.emplace();
  EXPECT_EQ(HashCode(present).value(), SHA(kEmpty));
}

TEST(AuthHashCode, CanonicalDocument) {
  Auth a;
  a.PubKeys.emplace();
  (*a.PubKeys)[10] = std::nullopt;
  a.Sessions.emplace();
  AuthConfig withPerms;
  withPerms.OrgID = 4;
  // Given out of order; the document lists the permissions by name, BasicInvalidationRequest
  // first.
  withPerms.GatewayEnforcedPerms = std::map<std::string, bool>{{"Z", true}, {"BasicInvalidationRequest", false}};
  (*a.Sessions)["s2"] = withPerms;
  AuthConfig bare;
  bare.OrgID = 3;
  (*a.Sessions)["s1"] = bare;
  a.OrgDomainsQG.emplace();
  (*a.OrgDomainsQG)[2] = std::map<std::string, int64_t>{{"a", 9}, {"a1", 1}};
  a.Version = std::string("<>&\u2028\xff");
  a.Quit = true;
  // Kept to show that hashing leaves the snapshot as it was.
  const Auth before = a;
  // "a11" sorts before "a9" though "a" sorts before "a1": the sort runs on
  // the joined texts.
  const std::string doc =
      R"({"PubKeys":[{"ID":10,"Key":""}],)"
      R"("Sessions":[{"ID":"s1","Config":{"OrgID":3,"Perms":[]}},)"
      R"({"ID":"s2","Config":{"OrgID":4,"Perms":[{"Name":"BasicInvalidationRequest","Allow":false},)"
      R"({"Name":"Z","Allow":true}]}}],)"
      R"("OrgDomainsQG":[{"ID":2,"DomainsQG":["a11","a9"]}],)"
      R"("Version":"\u003c\u003e\u0026\u2028\ufffd","Quit":true})";
  EXPECT_EQ(HashCode(a).value(), SHA(doc));
  EXPECT_EQ(a, before);
}

TEST(AuthHashCode, IndependentOfFillOrder) {
  Auth x, y;
  x.Sessions.emplace();
  y.Sessions.emplace();
  x.OrgDomainsQG.emplace();
  y.OrgDomainsQG.emplace();
  const char* uids[] = {"b", "a", "c"};
  for (int i = 0; i < 3; ++i) {
    (*x.Sessions)[uids[i]].OrgID = i;
    (*x.OrgDomainsQG)[i + 10] = std::map<std::string, int64_t>{{"d", i}};
  }
  // The same entries in reverse. Each value is derived from i, so both snapshots have equal
  // content and differ only in the order of insertion.
  for (int i = 2; i >= 0; --i) {
    (*y.Sessions)[uids[i]].OrgID = i;
    (*y.OrgDomainsQG)[i + 10] = std::map<std::string, int64_t>{{"d", i}};
  }
  EXPECT_EQ(HashCode(x).value(), HashCode(y).value());
}

struct SigningKey {
  std::string modulus;  // decimal
  int64_t exponent = 0;
  std::string pkix;  // base64 of the SubjectPublicKeyInfo DER
};

SigningKey NewKey() {
  EVP_PKEY* pkey = EVP_RSA_gen(1024);
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  SigningKey k;
  char* dec = BN_bn2dec(n);
  k.modulus = dec;
  OPENSSL_free(dec);
  k.exponent = static_cast<int64_t>(BN_get_word(e));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, which is why it is released below.
  int len = i2d_PUBKEY(pkey, &der);
  // Base64 takes 4 characters for every 3 bytes begun, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. For 162 bytes that is 4 * 54 + 1 = 217; the resize then drops the NUL.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der, len));
  k.pkix = b64;
  OPENSSL_free(der);
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(pkey);
  return k;
}

TEST(AuthHashCode, PublicKeys) {
  const SigningKey k = NewKey();
  Auth a;
  a.PubKeys.emplace();
  RSAPublicKey pub;
  pub.N.text = k.modulus;
  pub.E = k.exponent;
  (*a.PubKeys)[9] = pub;
  (*a.PubKeys)[10] = std::nullopt;
  // Key IDs in numeric order: 9 before 10.
  const std::string doc = R"({"PubKeys":[{"ID":9,"Key":")" + k.pkix +
                          R"("},{"ID":10,"Key":""}],"Sessions":[],"OrgDomainsQG":[],"Version":"","Quit":false})";
  EXPECT_EQ(HashCode(a).value(), SHA(doc));

  // JSON carries the modulus as a bare number of all its digits.
  const std::string json = Marshal(a).value();
  // Here the keys sort as text, "10" before "9", the reverse of the canonical document above.
  EXPECT_EQ(json, R"({"PubKeys":{"10":null,"9":{"N":)" + k.modulus + ",\"E\":" + std::to_string(k.exponent) +
                      R"(}},"Sessions":null,"OrgDomainsQG":null,"Version":"","Quit":false})");
  auto back = Unmarshal<Auth>(json);
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(back.value().PubKeys, a.PubKeys);

  (*a.PubKeys)[7] = RSAPublicKey{};  // no modulus
  // One key that cannot be encoded fails the whole hash, and the error names its id.
  auto bad = HashCode(a);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.err().text().starts_with("failed to marshal pubkey 7: ")) << bad.err().text();
}

}  // namespace
}  // namespace tulmar::ds
