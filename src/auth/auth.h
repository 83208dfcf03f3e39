#pragma once
// auth: the primitives every login rests on. Passwords are bcrypt hashes
// (cost 10, "$2a$") of the plain password followed by the account's salt;
// salts and token identifiers come from the secure random source, and when
// it fails they fail too rather than fall back to anything guessable.
// Tokens are RS256 JWTs signed with the server's RSA keys, whose private
// halves are stored as PKCS #1 DER.
//
// Every function is safe to call from any number of threads at once. No
// error carries a password, a hash or key bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ds/auth.h"
#include "ds/enums.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "tokens/ossl.h"

namespace tulmar::auth {

// ---- Random bytes. ----

// Fills `n` bytes at `out` or fails.
using RandomSource = helpers::Error (*)(unsigned char* out, size_t n);
// The operating system's secure source through OpenSSL.
helpers::Error SecureRandom(unsigned char* out, size_t n);
// Replaces the source of salts, token identifiers and bcrypt salts;
// nullptr restores SecureRandom. Tests only, before any other thread uses
// the package.
void SetRandomSourceForTesting(RandomSource source);

// ---- Passwords. ----

// The bcrypt hash of `text` (password and salt). "password cannot be
// empty" for an empty text; a text over 72 bytes, which bcrypt would
// silently cut, fails with "bcrypt: password length exceeds 72 bytes".
helpers::Res<std::string> GeneratePassword(std::string_view text);
// Whether `password` matches the bcrypt `hash`. A malformed hash, a
// password holding a NUL byte or a failed hashing step never matches.
// Inputs over 72 bytes are compared as bcrypt does, on their first 72.
bool CompareHashAndPassword(std::string_view hash, std::string_view password);

// Computes the dummy hash once; later calls return the first outcome. The
// process calls it before serving anything.
helpers::Error InitDummyHash();
// The hash compared against when no account has the offered name, so that
// such a login costs the same bcrypt work. Empty before InitDummyHash.
const std::string& DummyHash();

// 24 random bytes as 32 characters of standard base64.
helpers::Res<std::string> GenerateSalt();
// 32 lower-case hex digits: the MD5 of `seed` followed by a fresh salt.
helpers::Res<std::string> GenerateToken(std::string_view seed);

// The value of an HTTP Basic header after "Basic ": base64 of
// "user:password", split at the first colon. A base64 error comes back
// unchanged; a text without a colon fails with "not a valid user/password
// pair".
struct BasicCredentials {
  std::string user;
  std::string password;
};
helpers::Res<BasicCredentials> UnpackBasicAuth(std::string_view encoded);

// ---- Tokens. ----

// One token in compact form: header {"alg":"RS256","kid":<kid>,"typ":"JWT"}
// and the claims, signed RS256 with `key`. The signing error unchanged.
helpers::Res<std::string> CreateJWT(int64_t kid, EVP_PKEY* key, const ds::JWTClaims& claims);
// The refresh and access token of one new identifier (GenerateToken of
// `seed`), not valid before now less 5 s; a zero lifetime means 1 h for the
// refresh and 10 min for the access token. The first error ends it and no
// pair comes back.
helpers::Res<ds::JWTSet> CreateJWTSet(int64_t kid, EVP_PKEY* key, helpers::Duration refresh,
                                      helpers::Duration access, std::string_view seed, ds::AccountType accountType);

// ---- RSA keys. ----

// A new RSA key of `bits` bits from the secure source.
helpers::Res<tokens::PKeyPtr> GenerateRSAKey(int bits);
// The private key as PKCS #1 DER (RSAPrivateKey).
helpers::Res<std::string> MarshalPKCS1PrivateKey(EVP_PKEY* key);
// Only PKCS #1 DER of an RSA private key parses; anything else (PKCS #8
// included) fails.
helpers::Res<tokens::PKeyPtr> ParsePKCS1PrivateKey(std::string_view der);
// The public half: N as decimal digits, E.
helpers::Res<ds::RSAPublicKey> PublicKeyOf(EVP_PKEY* key);

}  // namespace tulmar::auth
