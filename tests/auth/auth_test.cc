// Passwords, salts, token identifiers, Basic credentials, the token pair
// (checked byte for byte and by an independent verifier, PyJWT) and the
// PKCS #1 key forms.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "ds/json.h"
#include "helpers/base64.h"
#include "helpers/time.h"

namespace tulmar::auth {
namespace {

using helpers::Duration;
using helpers::Error;

// A 2048-bit key made once: the size changes nothing the tests look at.
EVP_PKEY* TestKey() {
  // Built on the first call and then shared by the tests of this binary. Callers get a borrowed
  // pointer and must not free it.
  static tokens::PKeyPtr key = [] {
    auto k = GenerateRSAKey(2048);
    EXPECT_TRUE(k.ok()) << k.err().text();
    return std::move(k).value();
  }();
  return key.get();
}

// Takes the place of the random source; its error text is what the tests look for in the errors of
// the callers.
Error FailingSource(unsigned char*, size_t) { return Error::New("entropy pool gone"); }

// Restores the secure source when a test ends.
struct FailingRandom {
  FailingRandom() { SetRandomSourceForTesting(&FailingSource); }
  // A destructor does this because a failed ASSERT leaves the test early, and later tests would
  // then find no random bytes.
  ~FailingRandom() { SetRandomSourceForTesting(nullptr); }
};

std::string Base64URLDecode(std::string_view in) {
  std::string s(in);
  // The URL alphabet differs from the standard one in two characters, and tokens drop the padding.
  // Both are undone here, so 22 characters get "==" to reach 24.
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  auto out = helpers::DecodeStdBase64(s);
  EXPECT_TRUE(out.ok()) << out.err().text();
  return out.ok() ? *out : std::string();
}

// Splits at dots and keeps empty pieces, so a token with two dots gives three parts even if one is
// empty.
std::vector<std::string> Parts(const std::string& token) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
    out.push_back(token.substr(start, dot - start));
  // What follows the last dot, or the whole token if there is none, is added outside the loop.
  out.push_back(token.substr(start));
  return out;
}

TEST(Passwords, HashAndCompare) {
  // bcrypt takes at most 72 bytes and a salt has 32 characters, so a password of 40 just fits (40
  // + 32 = 72) and one of 41 is refused (73).
  const std::string forty(40, 'p');
  auto salt = GenerateSalt();
  ASSERT_TRUE(salt.ok());
  struct Case {
    std::string name, text, err;
  };
  const Case cases[] = {
      {"empty", "", "password cannot be empty"},
      {"40 bytes and a salt", forty + *salt, ""},
      {"41 bytes and a salt", forty + "q" + *salt, "bcrypt: password length exceeds 72 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = GeneratePassword(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.err().text(), c.err);
      continue;
    }
    ASSERT_TRUE(h.ok()) << h.err().text();
    // The prefix holds the bcrypt variant, 2a, and the cost, 10.
    EXPECT_TRUE(h->starts_with("$2a$10$")) << *h;
    EXPECT_TRUE(CompareHashAndPassword(*h, c.text));
    // One byte less at the front has to fail, which shows that the start of the text counts.
    EXPECT_FALSE(CompareHashAndPassword(*h, c.text.substr(1)));
  }

  // The cost is read from the stored hash, so this one with cost 5 is checked although
  // GeneratePassword writes 10.
  const std::string known = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  struct Compare {
    std::string name, hash, password;
    bool equal;
  };
  // An unusable stored hash is simply no match. The last row gives its length, because a string
  // built from the bare literal would end at the NUL and be the right password; a comparison that
  // stopped there would accept it.
  const Compare compares[] = {
      {"a known hash", known, "U*U", true},
      {"a wrong password", known, "U*V", false},
      {"an empty stored hash", "", "U*U", false},
      {"a malformed stored hash", "$2a$05$CCCC", "U*U", false},
      {"a hash of another scheme", "gaY2L19wgL0Jo", "garbage", false},
      {"a NUL byte in the offer", known, std::string("U*U\0x", 5), false},
  };
  for (const Compare& c : compares) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareHashAndPassword(c.hash, c.password), c.equal);
  }
}

TEST(Passwords, DummyHashIsMadeOnce) {
  ASSERT_FALSE(InitDummyHash());
  const std::string first = DummyHash();
  EXPECT_TRUE(first.starts_with("$2a$10$"));
  // bcrypt salts each hash afresh, so the same text after a second call shows that the first hash
  // was kept.
  ASSERT_FALSE(InitDummyHash());
  EXPECT_EQ(DummyHash(), first);
}

TEST(Salts, FormAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto s = GenerateSalt();
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->size(), 32u);
    EXPECT_EQ(s->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    // 24 bytes are 8 groups of three, which become 8 * 4 = 32 characters with no padding; that is
    // why '=' is missing from the alphabet above.
    EXPECT_EQ(helpers::DecodeStdBase64(*s)->size(), 24u);
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Tokens, FormAndFreshness) {
  // Both calls get the same argument, so only random input can make the tokens differ; their 32
  // hex digits stand for 16 bytes.
  auto a = GenerateToken("globexerin");
  auto b = GenerateToken("globexerin");
  ASSERT_TRUE(a.ok() && b.ok());
  for (const std::string& t : {*a, *b}) {
    EXPECT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  EXPECT_NE(*a, *b);
}

// Without the secure source nothing guessable is made: every step that
// needs random bytes fails instead.
TEST(Tokens, FailingRandomSourceFailsClosed) {
  // Declared first, so that each call below meets the failing source.
  FailingRandom failing;
  auto salt = GenerateSalt();
  ASSERT_FALSE(salt.ok());
  EXPECT_NE(salt.err().text().find("entropy pool gone"), std::string::npos);
  auto token = GenerateToken("seed");
  ASSERT_FALSE(token.ok());
  EXPECT_NE(token.err().text().find("entropy pool gone"), std::string::npos);
  // The password itself is acceptable; the hash fails because bcrypt needs random bytes for a salt
  // of its own.
  EXPECT_FALSE(GeneratePassword("secret-and-salt").ok());
  EXPECT_FALSE(CreateJWTSet(7, TestKey(), {}, {}, "seed", ds::AccountType::Org).ok());
}

TEST(BasicAuth, Unpack) {
  auto b64 = [](std::string_view s) {
    // EVP_EncodeBlock writes four characters for every three bytes begun and then a NUL: "u:p:x"
    // has 5 bytes, so 4 * (7 / 3) + 1 = 9. The resize cuts the NUL off, since the returned length
    // leaves it out.
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                   reinterpret_cast<const unsigned char*>(s.data()),
                                                   static_cast<int>(s.size()))));
    return out;
  };
  struct Case {
    std::string name, encoded, user, password, err;
  };
  // The pair is split at the first colon, so "u:p:x" is user "u" with password "p:x". An empty
  // half is fine, a missing colon is not. In the last row the '*' stands at offset 4, counted from
  // 0.
  const Case cases[] = {
      {"a password with a colon", b64("u:p:x"), "u", "p:x", ""},
      {"an empty password", b64("u:"), "u", "", ""},
      {"an empty user", b64(":p"), "", "p", ""},
      {"no colon", b64("up"), "", "", "not a valid user/password pair"},
      {"not base64", "s3cr*t!", "", "", "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UnpackBasicAuth(c.encoded);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().text(), c.err);
      // The encoded text holds a password, so the error must not repeat it.
      EXPECT_EQ(got.err().text().find(c.encoded), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->password, c.password);
  }
}

// Runs PyJWT over the tokens with the public key built from N and E; the
// "typ" of each verified token, one a line.
std::string VerifyWithPyJWT(const ds::RSAPublicKey& pub, const std::vector<std::string>& tokens) {
  // The script gets the modulus first and the exponent second, both in decimal, while
  // RSAPublicNumbers wants the exponent first, hence the swapped indexes. The time checks are off
  // because the tokens are dated by a fake clock; the signature is still checked.
  std::string cmd =
      "/usr/bin/python3 -c '"
      "import sys, jwt\n"
      "from cryptography.hazmat.primitives.asymmetric.rsa import RSAPublicNumbers\n"
      "key = RSAPublicNumbers(int(sys.argv[2]), int(sys.argv[1])).public_key()\n"
      "for t in sys.argv[3:]:\n"
      "    c = jwt.decode(t, key, algorithms=[\"RS256\"], options={\"verify_exp\": False, \"verify_nbf\": False})\n"
      "    print(c[\"typ\"])\n"
      "' " +
      pub.N.text + " " + std::to_string(pub.E);
  for (const std::string& t : tokens) cmd += " " + t;
  // With stderr joined in, a Python traceback ends up in the returned text and shows in the failed
  // comparison.
  cmd += " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(JWT, PairFormAndVerification) {
  // Half a second into the second: the written times are truncated.
  const helpers::Time now = helpers::Time::FromUnix(1781000000, 500000000);
  helpers::FakeClock clock(now);
  helpers::SetClockForTesting(&clock);
  auto set = CreateJWTSet(7, TestKey(), {}, {}, "globexerin", ds::AccountType::Org);
  // The clock is a local of this test, so the pointer to it is taken back before any ASSERT can
  // return.
  helpers::SetClockForTesting(nullptr);
  ASSERT_TRUE(set.ok()) << set.err().text();

  EXPECT_EQ(set->ID.size(), 32u);
  // Empty lifetimes give the defaults: one hour for the refresh token and ten minutes for the
  // access token.
  EXPECT_EQ(set->RefreshExpire, 1781000000 + 3600);
  EXPECT_EQ(set->AccessExpire, 1781000000 + 600);
  struct Token {
    std::string name, token, typ;
    int64_t exp;
  };
  const Token tokens[] = {{"refresh", set->RefreshToken, "Refresh", set->RefreshExpire},
                          {"access", set->AccessToken, "Bearer", set->AccessExpire}};
  for (const Token& t : tokens) {
    SCOPED_TRACE(t.name);
    const auto parts = Parts(t.token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(t.token.find('='), std::string::npos);
    EXPECT_EQ(Base64URLDecode(parts[0]), R"({"alg":"RS256","kid":7,"typ":"JWT"})");
    // Compared as text, so the order of the members and the lack of spaces count too. Both tokens
    // carry the pair's ID as "jti", and "nbf" lies 5 s before the clock's time, at 1780999995.
    EXPECT_EQ(Base64URLDecode(parts[1]),
              fmt::format(R"({{"exp":{},"nbf":{},"jti":"{}","typ":"{}","accountType":2,"quellorZaruzivara":null}})",
                          t.exp, 1781000000 - 5, set->ID, t.typ));
  }
  // From "nbf" to "exp" a token spans its lifetime plus those 5 s: 3600 + 5 and 600 + 5.
  EXPECT_EQ(set->RefreshExpire - (1781000000 - 5), 3605);
  EXPECT_EQ(set->AccessExpire - (1781000000 - 5), 605);
  // Only the four members a pair announces are written.
  EXPECT_EQ(*ds::Marshal(*set), fmt::format(R"({{"accessToken":"{}","refreshToken":"{}","accessExpire":{},"refreshExpire":{}}})",
                                            set->AccessToken, set->RefreshToken, set->AccessExpire,
                                            set->RefreshExpire));

  auto pub = PublicKeyOf(TestKey());
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(VerifyWithPyJWT(*pub, {set->RefreshToken, set->AccessToken}), "Refresh\nBearer\n");
}

TEST(JWT, LifetimesAndRecords) {
  auto set = CreateJWTSet(3, TestKey(), Duration{5 * Duration::kMinute}, Duration{2 * Duration::kMinute}, "erin",
                          ds::AccountType::SystemAdmin);
  ASSERT_TRUE(set.ok());
  // The refresh lifetime is the first of the two arguments: 300 s - 120 s = 180 s.
  EXPECT_EQ(set->RefreshExpire - set->AccessExpire, 180);

  ds::JWTSet mfa;
  mfa.MFARequired = true;
  // Members that were not set are left out, so the record shrinks to the one flag.
  EXPECT_EQ(*ds::Marshal(mfa), R"({"mfaRequired":true})");
  ds::OAuthJWTSet oauth{"a", "r", "Bearer", 600};
  EXPECT_EQ(*ds::Marshal(oauth), R"({"access_token":"a","refresh_token":"r","token_type":"Bearer","expires_in":600})");
}

TEST(JWT, SigningFailureGivesNoPair) {
  // A valid key of the wrong kind: Ed25519 cannot make an RS256 signature, so the failure comes
  // from signing.
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  // Takes ownership of the raw key, which is then freed however the test ends.
  tokens::PKeyPtr owned(ed);
  auto set = CreateJWTSet(1, ed, {}, {}, "seed", ds::AccountType::Org);
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.err().text().starts_with("crypto/rsa: ")) << set.err().text();
  EXPECT_FALSE(CreateJWT(1, nullptr, {}).ok());
}

TEST(RSAKeys, PKCS1Forms) {
  auto der = MarshalPKCS1PrivateKey(TestKey());
  ASSERT_TRUE(der.ok()) << der.err().text();
  auto back = ParsePKCS1PrivateKey(*der);
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(*PublicKeyOf(back->get()), *PublicKeyOf(TestKey()));
  EXPECT_EQ(PublicKeyOf(TestKey())->E, 65537);

  // PKCS #8 wraps the same key in an outer structure that names the algorithm. It is built here to
  // show that the parser takes only the bare PKCS #1 form.
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(TestKey());
  ASSERT_NE(info, nullptr);
  unsigned char* pkcs8 = nullptr;
  // Given a null pointer, the function allocates the buffer itself; the bytes are copied into a
  // string before OPENSSL_free releases it.
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &pkcs8);
  PKCS8_PRIV_KEY_INFO_free(info);
  const std::string pkcs8Der(reinterpret_cast<const char*>(pkcs8), static_cast<size_t>(len));
  OPENSSL_free(pkcs8);

  // The last two inputs are 10 bytes short and one byte too long: the key has to fill the input
  // exactly.
  const std::string bad[] = {"", "not a key", pkcs8Der, der->substr(0, der->size() - 10), *der + "x"};
  for (const std::string& b : bad) EXPECT_FALSE(ParsePKCS1PrivateKey(b).ok()) << b.size();
}

}  // namespace
}  // namespace tulmar::auth
