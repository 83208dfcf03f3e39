// The provider's access token: a JWS checked with OpenSSL against the
// provider's key set. Only RSA PKCS #1 v1.5 signatures are accepted, so a
// token cannot pick HMAC with the public key as secret, or no signature.

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/oidc.h"
#include "helpers/base64url.h"
#include "helpers/time.h"
#include "tokens/ossl.h"

namespace tulmar::auth {

using helpers::Error;
using helpers::Res;

namespace {

// Lets unique_ptr release the key on each return path, so validateToken needs no cleanup of its
// own after a failed check.
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using oidcPKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// An RSA public key from the big-endian bytes of n and of e (the low 64
// bits of e).
Res<oidcPKey> oidcRSAKey(const std::string& n, const std::string& e) {
  // Shifts the big-endian bytes in one at a time: 01 00 01 gives 1, then 256, then 65537.
  uint64_t exp = 0;
  for (unsigned char c : e) exp = (exp << 8) | c;
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_new();
  // The OpenSSL handles are raw pointers that start null or freshly allocated, so the frees below
  // can run whichever step failed; OpenSSL's free functions accept null.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  // The chain stops at the first failure, and its order matters. The builder keeps references to
  // bn and be until OSSL_PARAM_BLD_to_param copies them, so neither may be freed before that step.
  bool ok = bn != nullptr && be != nullptr && bld != nullptr && BN_set_word(be, exp) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
            EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // One cleanup serves success and failure. The key made by EVP_PKEY_fromdata has its own copy of
  // the numbers and outlives everything released here.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(be);
  BN_free(bn);
  if (!ok) {
    EVP_PKEY_free(key);
    return Error::New("crypto/rsa: " + tokens::TakeOpenSSLError());
  }
  return oidcPKey(key);
}

// getSigningKey: the first key of the set named by the header's kid.
Res<oidcPKey> getSigningKey(const nlohmann::json& header, const Keys& keys) {
  // The kid must be present as a string or a number; a missing one ends in the same error as null,
  // a boolean or an object.
  const auto it = header.find("kid");
  std::string kid;
  if (it != header.end() && it->is_string()) {
    kid = it->get<std::string>();
  } else if (it != header.end() && it->is_number()) {
    // Key set entries hold their kid as text, so a numeric 42 becomes "42" before the comparison.
    kid = fmt::format("{:.0f}", it->get<double>());
  } else {
    return Error::New("unknown type of kid");
  }
  if (keys.Entries) {
    // The first entry with a matching kid decides. If its n or e does not decode, the search ends
    // with that error and later entries with the same kid are not tried. A null list falls through
    // to the not-found error.
    for (const JWK& k : *keys.Entries) {
      if (k.Kid != kid) continue;
      auto n = helpers::DecodeBase64URL(k.N);
      if (!n.ok()) return n.err();
      auto e = helpers::DecodeBase64URL(k.E);
      if (!e.ok()) return e.err();
      return oidcRSAKey(*n, *e);
    }
  }
  return Error::New("failed to find public key");
}

// Names are compared exactly, so "rs256", "none", "HS256" and "PS256" all give null, which
// validateToken turns into a refusal before it looks up a key.
const EVP_MD* oidcDigestOf(const std::string& alg) {
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

// Uses find because operator[] on a const JSON object is undefined for a missing key.
std::string oidcStringClaim(const nlohmann::json& claims, const char* name) {
  const auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Works in a fixed order: split and decode the three segments, parse header and claims, choose
// digest and key from the header, check the signature, then the expiry. No claim's value is read
// before the signature has verified, so a new check on claims belongs after that point.
Res<VerifiedClaims> validateToken(std::string_view token, const Keys& keys, std::string_view identifierClaim) {
  // In "aa.bb.cc" the dots are at 2 and 5. A missing first dot carries npos over to dot2, so one
  // test covers too few segments, and the second find catches a fourth one.
  const size_t dot1 = token.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return Error::New("token is malformed: token contains an invalid number of segments");
  auto headerText = helpers::DecodeBase64URL(token.substr(0, dot1));
  if (!headerText.ok()) return Error::Wrap("token is malformed: could not decode header, " + headerText.err().text(),
                                           headerText.err());
  auto claimsText = helpers::DecodeBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claimsText.ok()) return Error::Wrap("token is malformed: could not decode claims, " + claimsText.err().text(),
                                           claimsText.err());
  auto sig = helpers::DecodeBase64URL(token.substr(dot2 + 1));
  if (!sig.ok()) return Error::Wrap("token is malformed: could not decode signature, " + sig.err().text(), sig.err());

  // With exceptions switched off, a parse failure gives a discarded value whose is_object() is
  // false, so broken JSON and JSON of another kind share the errors below.
  const nlohmann::json header = nlohmann::json::parse(*headerText, nullptr, false);
  const nlohmann::json claims = nlohmann::json::parse(*claimsText, nullptr, false);
  if (!header.is_object()) return Error::New("token is malformed: header is no JSON object");
  if (!claims.is_object()) return Error::New("token is malformed: claims are no JSON object");

  const auto alg = header.find("alg");
  // The type is tested first because get<std::string>() throws on a value that is no string.
  const std::string algName = alg != header.end() && alg->is_string() ? alg->get<std::string>() : std::string();
  const EVP_MD* md = oidcDigestOf(algName);
  if (md == nullptr) return Error::New("token is unverifiable: signing method not accepted");

  auto key = getSigningKey(header, keys);
  if (!key.ok()) return key.err();

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The signature covers the encoded text as received, "aa.bb" of "aa.bb.cc". Decoded or
  // re-serialised JSON would not give the same bytes.
  const std::string_view signedPart = token.substr(0, dot2);
  // No padding is set on the key context, which leaves OpenSSL's default for RSA keys, PKCS #1
  // v1.5.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key->get()) != 1) {
    return Error::New("crypto/rsa: " + tokens::TakeOpenSSLError());
  }
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other failures,
  // so anything but 1 is refused.
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) != 1) {
    // The OpenSSL text is taken and dropped, so each failed verification gives the same message.
    tokens::TakeOpenSSLError();
    return Error::New("token signature is invalid: crypto/rsa: verification error");
  }

  const auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return Error::New("token has invalid claims: token has no expiry");
  // Read as a double because JSON may write exp with a fraction. There is no leeway: with exp 1000
  // the token passes at second 999 and is refused at 1000. The finite test is needed since a NaN
  // would make the comparison false and let the token through.
  const double expiry = exp->get<double>();
  if (!std::isfinite(expiry) || static_cast<double>(helpers::Now().Unix()) >= expiry)
    return Error::New("token has invalid claims: token is expired");

  VerifiedClaims out;
  out.Issuer = oidcStringClaim(claims, "iss");
  out.Subject = oidcStringClaim(claims, "sub");
  out.Email = oidcStringClaim(claims, "email");
  out.PreferredUsername = oidcStringClaim(claims, "preferred_username");
  // A single string becomes a list of one. From an array only the strings are kept, in order:
  // ["a", 3, "b"] gives a and b, while [3] leaves Identifiers null rather than empty.
  if (!identifierClaim.empty()) {
    const auto it = claims.find(std::string(identifierClaim));
    if (it != claims.end() && it->is_string()) {
      out.Identifiers = std::vector<std::string>{it->get<std::string>()};
    } else if (it != claims.end() && it->is_array()) {
      std::vector<std::string> ids;
      for (const auto& v : *it)
        if (v.is_string()) ids.push_back(v.get<std::string>());
      if (!ids.empty()) out.Identifiers = std::move(ids);
    }
  }
  return out;
}

}  // namespace tulmar::auth
