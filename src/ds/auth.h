#pragma once
// The authentication snapshot handed to the API gateways, and its
// order-independent fingerprint.

#include <cstdint>
#include <optional>
#include <string>

#include "ds/description.h"
#include "ds/types.h"
#include "helpers/res.h"

namespace tulmar::ds {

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
