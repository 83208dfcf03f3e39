// RS256 tokens in JWS compact form, and the issued pair.

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "auth/auth.h"
#include "ds/describe.h"
#include "ds/json.h"
#include "helpers/base64url.h"
#include "helpers/time.h"

namespace tulmar::auth {

using helpers::Duration;
using helpers::Error;
using helpers::Res;

namespace {

// The token header, members in the order written.
struct jwtHeader {
  std::string Alg = "RS256";
  int64_t Kid = 0;
  std::string Typ = "JWT";

  // Ties each member to its JSON name. The table is built once, on the first call, and shared by
  // all later ones.
  static const ds::Description& Describe() {
    using R = jwtHeader;
    static const ds::Description d = ds::MakeDescription<R>("jwtHeader", {
        DS_FIELD(Alg, "alg"),
        DS_FIELD(Kid, "kid"),
        DS_FIELD(Typ, "typ"),
    });
    return d;
  }
};

constexpr Duration kDefaultRefreshLifetime{Duration::kHour};
constexpr Duration kDefaultAccessLifetime{10 * Duration::kMinute};
// In nanoseconds, like the lifetimes passed to Time::Add.
constexpr int64_t kNotBeforeSkew = 5 * Duration::kSecond;

struct MDCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Builds header '.' claims, signs exactly those bytes, then appends '.' and the signature. The key
// is only borrowed; the caller still owns it afterwards.
Res<std::string> CreateJWT(int64_t kid, EVP_PKEY* key, const ds::JWTClaims& claims) {
  if (key == nullptr) return Error::New("crypto/rsa: missing private key");
  jwtHeader header;
  // Names the key that signed, so that a verifier holding several public keys can pick the right
  // one.
  header.Kid = kid;
  auto h = ds::Marshal(header);
  if (!h.ok()) return h.err();
  auto c = ds::Marshal(claims);
  if (!c.ok()) return c.err();

  std::string token;
  token.reserve(1024);
  helpers::AppendBase64URL(token, *h);
  token += '.';
  helpers::AppendBase64URL(token, *c);

  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  // With a null output buffer EVP_DigestSign only reports the largest signature size, which
  // depends on the key: 256 bytes for a 2048-bit one.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size()) != 1)
    return Error::New("crypto/rsa: " + tokens::TakeOpenSSLError());
  std::string sig(len, '\0');
  // Signs the token text as it stands, so nothing may be appended to it between the size query and
  // this call. The call sets len to the bytes really written, and only those are encoded.
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(token.data()), token.size()) != 1)
    return Error::New("crypto/rsa: " + tokens::TakeOpenSSLError());
  token += '.';
  helpers::AppendBase64URL(token, std::string_view(reinterpret_cast<const char*>(sig.data()), len));
  return token;
}

Res<ds::JWTSet> CreateJWTSet(int64_t kid, EVP_PKEY* key, Duration refresh, Duration access, std::string_view seed,
                             ds::AccountType accountType) {
  auto id = GenerateToken(seed);
  if (!id.ok()) return id.err();
  // Read once, so that both tokens count from the same instant. With now at 1000 s and zero
  // lifetimes, NotBefore is 995, the refresh token expires at 4600 and the access token at 1600.
  const helpers::Time now = helpers::Now();
  // Only an exact zero selects the default; any other value is used as given.
  if (refresh.ns == 0) refresh = kDefaultRefreshLifetime;
  if (access.ns == 0) access = kDefaultAccessLifetime;

  // One claims object serves both tokens: identifier, account type and NotBefore are shared, while
  // ExpiresAt and Type are overwritten before each signing.
  ds::JWTClaims claims;
  claims.NotBefore = now.Add(-kNotBeforeSkew).Unix();
  claims.ID = *id;
  claims.AccountType = accountType;

  ds::JWTSet set;
  claims.ExpiresAt = now.Add(refresh.ns).Unix();
  claims.Type = "Refresh";
  auto refreshToken = CreateJWT(kid, key, claims);
  if (!refreshToken.ok()) return refreshToken.err();
  // Taken from the claims before they are reused for the access token, so the expiry reported to
  // the caller equals the signed one.
  set.RefreshExpire = claims.ExpiresAt;

  claims.ExpiresAt = now.Add(access.ns).Unix();
  claims.Type = "Bearer";
  auto accessToken = CreateJWT(kid, key, claims);
  if (!accessToken.ok()) return accessToken.err();
  set.AccessExpire = claims.ExpiresAt;

  set.RefreshToken = std::move(refreshToken).value();
  set.AccessToken = std::move(accessToken).value();
  set.ID = std::move(id).value();
  return set;
}

}  // namespace tulmar::auth
