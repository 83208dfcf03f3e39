/*
 * Names the JSON keys of the token and snapshot records and computes the fingerprint of an Auth
 * snapshot. HashCode writes the snapshot by hand into one JSON text, section by section, and
 * returns the SHA-256 of that text. Public keys enter it as base64 DER, which PKIXBase64 builds
 * through OpenSSL, with OpenSSLError wording the failures. The fingerprint does not read the
 * description tables, so a member added to Auth or AuthConfig counts only once HashCode writes it
 * too.
 */
#include "ds/auth.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "ds/describe.h"
#include "ds/fingerprints.h"
#include "ds/json.h"

namespace tulmar::ds {

const Description& JWTClaims::Describe() {
  using R = JWTClaims;
  // The last two keys have no OmitEmpty, so they are written even when the account type is 0 or
  // the map is null.
  static const Description d = MakeDescription<R>({
      DS_FIELD(Issuer, "iss", OmitEmpty),
      DS_FIELD(Subject, "sub", OmitEmpty),
      DS_FIELD(Audience, "aud", OmitEmpty),
      DS_FIELD(ExpiresAt, "exp", OmitEmpty | Sized64),
      DS_FIELD(NotBefore, "nbf", OmitEmpty | Sized64),
      DS_FIELD(IssuedAt, "iat", OmitEmpty | Sized64),
      DS_FIELD(ID, "jti", OmitEmpty),
      DS_FIELD(Type, "typ", OmitEmpty),
      DS_FIELD(Email, "email", OmitEmpty),
      DS_FIELD(PreferredUsername, "preferred_username", OmitEmpty),
      DS_FIELD(AccountType, "accountType"),
      DS_FIELD(QuellorZaruzivara, "quellorZaruzivara"),
  });
  return d;
}

const Description& JWTSet::Describe() {
  using R = JWTSet;
  static const Description d = MakeDescription<R>({
      DS_FIELD(AccessToken, "accessToken", OmitEmpty),
      DS_FIELD(RefreshToken, "refreshToken", OmitEmpty),
      DS_FIELD(AccessExpire, "accessExpire", OmitEmpty | Sized64),
      DS_FIELD(RefreshExpire, "refreshExpire", OmitEmpty | Sized64),
      DS_FIELD(ID, "-"),
      DS_FIELD(StateToken, "stateToken", OmitEmpty),
      DS_FIELD(LoginURL, "loginURL", OmitEmpty),
      DS_FIELD(MFARequired, "mfaRequired", OmitEmpty),
      DS_FIELD(MFASetupRequired, "mfaSetupRequired", OmitEmpty),
      DS_FIELD(MFASetupURL, "mfaSetupURL", OmitEmpty),
      DS_FIELD(MFASetupOTPAuthURL, "mfaSetupOtpauthUrl", OmitEmpty),
  });
  return d;
}

const Description& OAuthJWTSet::Describe() {
  using R = OAuthJWTSet;
  static const Description d = MakeDescription<R>({
      DS_FIELD(AccessToken, "access_token", OmitEmpty),
      DS_FIELD(RefreshToken, "refresh_token", OmitEmpty),
      DS_FIELD(TokenType, "token_type", OmitEmpty),
      DS_FIELD(ExpiresIn, "expires_in", OmitEmpty | Sized64),
  });
  return d;
}

const Description& RSAPublicKey::Describe() {
  using R = RSAPublicKey;
  static const Description d = MakeDescription<R>({
      DS_FIELD(N),
      DS_FIELD(E),
  });
  return d;
}

const Description& AuthConfig::Describe() {
  using R = AuthConfig;
  static const Description d = MakeDescription<R>({
      DS_FIELD(OrgID),
      DS_FIELD(GatewayEnforcedPerms),
  });
  return d;
}

const Description& Auth::Describe() {
  using R = Auth;
  static const Description d = MakeDescription<R>({
      DS_FIELD(PubKeys),
      DS_FIELD(Sessions),
      DS_FIELD(OrgDomainsQG),
      DS_FIELD(Version),
      DS_FIELD(Quit),
  });
  return d;
}

namespace {

// Reports the oldest error in OpenSSL's per-thread queue and drops the rest, so that a leftover
// entry cannot show up in the message of a later failure. With an empty queue the text is `what`
// alone.
std::string OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

std::string Base64(const unsigned char* p, size_t n) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes after the text. For n = 4 that is 4 * 2 + 1 = 9; the call returns 8 and
  // the resize below cuts the NUL off.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Standard base64 of the key's SubjectPublicKeyInfo DER.
helpers::Res<std::string> PKIXBase64(const RSAPublicKey& key) {
  const std::string& digits = key.N.text;
  // BN_dec2bn accepts a leading minus and stops at the first character that is no digit, so "12e3"
  // would be read as 12. Checking the whole text first keeps such a number from being encoded as a
  // different key.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return helpers::Error::New("crypto/rsa: missing public modulus");
  // The exponent is cast to an unsigned word below, where a negative value would turn into a huge
  // one.
  if (key.E <= 0) return helpers::Error::New("crypto/rsa: invalid public exponent");
  // BN_dec2bn allocates the number itself when given a null pointer, so n starts empty and takes
  // ownership of np after the call.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(nullptr, BN_free), e(BN_new(), BN_free);
  BIGNUM* np = nullptr;
  if (!BN_dec2bn(&np, key.N.text.c_str()) || !e) return helpers::Error::New(OpenSSLError("invalid modulus"));
  n.reset(np);
  // Texts such as "0" or "000" pass the digit check and are caught here.
  if (BN_is_zero(n.get())) return helpers::Error::New("crypto/rsa: missing public modulus");
  BN_set_word(e.get(), static_cast<BN_ULONG>(key.E));
  // The builder keeps references to the pushed numbers, so n and e must stay alive until
  // OSSL_PARAM_BLD_to_param has run.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return helpers::Error::New(OpenSSLError("building key parameters"));
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  // Null results of the two allocations above are caught first; the short circuit keeps them from
  // reaching the EVP calls.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return helpers::Error::New(OpenSSLError("building key"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  // A null pointer makes i2d_PUBKEY allocate the buffer, which belongs to this function and is
  // released with OPENSSL_free once the base64 copy exists.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pkey.get(), &der);
  if (len <= 0) return helpers::Error::New(OpenSSLError("encoding key"));
  std::string out = Base64(der, static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Key spelling, member order and the lack of spaces are all part of the hashed text, so changing
// any of them changes every fingerprint. A default Auth gives
// {"PubKeys":[],"Sessions":[],"OrgDomainsQG":[],"Version":"","Quit":false}. Null and empty maps
// give the same text.
helpers::Res<std::string> HashCode(const Auth& auth) {
  std::string doc = "{\"PubKeys\":[";
  bool first = true;
  if (auth.PubKeys)
    for (const auto& [id, key] : *auth.PubKeys) {
      // An ID without a key stays in the list with an empty "Key", so it still differs from a
      // missing ID.
      std::string b64;
      if (key) {
        auto r = PKIXBase64(*key);
        // One key that cannot be encoded fails the whole fingerprint; no partial hash is returned.
        if (!r.ok()) return helpers::Errorf("failed to marshal pubkey {}: {}", id, r.err());
        b64 = std::move(r).value();
      }
      if (!first) doc += ',';
      first = false;
      doc += fmt::format("{{\"ID\":{},\"Key\":", id);
      AppendJSONString(doc, b64);
      doc += '}';
    }
  doc += "],\"Sessions\":[";
  first = true;
  if (auth.Sessions)
    for (const auto& [uid, cfg] : *auth.Sessions) {
      if (!first) doc += ',';
      first = false;
      doc += "{\"ID\":";
      AppendJSONString(doc, uid);
      doc += fmt::format(",\"Config\":{{\"OrgID\":{},\"Perms\":[", cfg.OrgID);
      bool firstPerm = true;
      if (cfg.GatewayEnforcedPerms)
        for (const auto& [name, allow] : *cfg.GatewayEnforcedPerms) {
          if (!firstPerm) doc += ',';
          firstPerm = false;
          doc += "{\"Name\":";
          AppendJSONString(doc, name);
          // A false entry is written as well, so it hashes differently from an absent one.
          doc += allow ? ",\"Allow\":true}" : ",\"Allow\":false}";
        }
      doc += "]}}";
    }
  doc += "],\"OrgDomainsQG\":[";
  first = true;
  if (auth.OrgDomainsQG)
    for (const auto& [org, domains] : *auth.OrgDomainsQG) {
      // Sorted on the joined texts: "a9" comes after "a11".
      std::vector<std::string> joined;
      if (domains)
        for (const auto& [fqdn, group] : *domains) joined.push_back(fqdn + std::to_string(group));
      // The map's own order is by FQDN alone and does not match the order of the joined texts: "a"
      // with group 9 precedes "a1" with group 1 in the map, yet their texts "a9" and "a11" sort
      // the other way round.
      std::sort(joined.begin(), joined.end());
      if (!first) doc += ',';
      first = false;
      doc += fmt::format("{{\"ID\":{},\"DomainsQG\":[", org);
      for (size_t i = 0; i < joined.size(); ++i) {
        if (i) doc += ',';
        AppendJSONString(doc, joined[i]);
      }
      doc += "]}";
    }
  // Version and Quit are hashed too, so two snapshots with equal keys, sessions and domains still
  // differ when either of these does.
  doc += "],\"Version\":";
  AppendJSONString(doc, auth.Version);
  doc += auth.Quit ? ",\"Quit\":true}" : ",\"Quit\":false}";
  return SHA256Hex(doc);
}

}  // namespace tulmar::ds
