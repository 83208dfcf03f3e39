#pragma once
// The token records (claims, the issued pair and its OAuth form), the
// authentication snapshot handed to the API gateways, and the snapshot's
// order-independent fingerprint.

#include <cstdint>
#include <optional>
#include <string>

#include "ds/description.h"
#include "ds/enums.h"
#include "ds/types.h"
#include "helpers/res.h"

namespace tulmar::ds {

// The claims of an issued token, members in the order they are written.
// Issuing fills exp, nbf, jti, typ and accountType only; the free map is
// never filled and so written as null.
struct JWTClaims {
  std::string Issuer;
  std::string Subject;
  Any Audience;  // a text or a list of texts
  int64_t ExpiresAt = 0;  // seconds since the Unix epoch
  int64_t NotBefore = 0;
  int64_t IssuedAt = 0;
  std::string ID;
  std::string Type;  // "Bearer" or "Refresh"
  std::string Email;
  std::string PreferredUsername;
  ds::AccountType AccountType{};
  Map<std::string, Any> QuellorZaruzivara;

  static const ds::Description& Describe();
  friend bool operator==(const JWTClaims&, const JWTClaims&) = default;
};

// The reply of every token-issuing call; empty members are left out.
struct JWTSet {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t AccessExpire = 0;   // the access token's exp
  int64_t RefreshExpire = 0;  // the refresh token's exp
  std::string ID;             // the pair's jti, the session's uid; not serialised
  std::string StateToken;
  std::string LoginURL;
  bool MFARequired = false;
  bool MFASetupRequired = false;
  std::string MFASetupURL;
  std::string MFASetupOTPAuthURL;

  static const ds::Description& Describe();
  friend bool operator==(const JWTSet&, const JWTSet&) = default;
};

// The token pair in the form of an OAuth token response.
struct OAuthJWTSet {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;  // "Bearer"
  int64_t ExpiresIn = 0;  // seconds

  static const ds::Description& Describe();
  friend bool operator==(const OAuthJWTSet&, const OAuthJWTSet&) = default;
};

// The public half of an RSA token-signing key. In JSON "N" is the modulus
// as a bare decimal number of any length (kept as its digits) and "E" the
// public exponent.
struct RSAPublicKey {
  RawJSON N;  // decimal digits of the modulus
  int64_t E = 0;

  static const ds::Description& Describe();
  friend bool operator==(const RSAPublicKey&, const RSAPublicKey&) = default;
};

// One live session as the gateways see it.
struct AuthConfig {
  int64_t OrgID = 0;
  // Record type name -> true for each gateway-enforced type the session
  // may use.
  Map<std::string, bool> GatewayEnforcedPerms;

  static const ds::Description& Describe();
  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

// Reply of the gateway key request and payload of the key update subject.
struct Auth {
  Map<int64_t, std::optional<RSAPublicKey>> PubKeys;  // key ID -> key
  Map<std::string, AuthConfig> Sessions;               // session UID
  Map<int64_t, Map<std::string, int64_t>> OrgDomainsQG;  // org -> FQDN -> group
  std::string Version;
  bool Quit = false;

  static const ds::Description& Describe();
  friend bool operator==(const Auth&, const Auth&) = default;
};

// SHA-256 (64 hex digits) of the snapshot's canonical document: maps as
// lists sorted by key, never null. Fails with "failed to marshal pubkey
// <id>: ..." when a key cannot be DER-encoded. Does not change `auth`.
helpers::Res<std::string> HashCode(const Auth& auth);

}  // namespace tulmar::ds
