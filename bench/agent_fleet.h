#pragma once
// The fleet the agent benches play: 100 tokens x 100 names, each token's
// row and ownership, and heartbeats signed the way agents sign them.

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ds/canonical.h"
#include "ds/heartbeat.h"
#include "ds/json.h"
#include "tokens/base32.h"
#include "tokens/tokens.h"

namespace tulmar::testsupport {

inline constexpr int kFleetTokens = 100;
inline constexpr int kFleetNames = 100;
inline constexpr char kFleetUID[] = "uid-7f3c-installation";

struct FleetToken {
  int64_t id = 0;
  std::string text;       // as the server stores it
  std::string seed;       // the 32 bytes the agent signs with
  std::string publicKey;  // 32 bytes
};

inline std::vector<FleetToken> MakeFleetTokens() {
  std::vector<FleetToken> out;
  for (int64_t id = 1; id <= kFleetTokens; ++id) {
    FleetToken t{id, *tokens::NewUID(static_cast<uint64_t>(id), ds::TokenType::Private), {}, {}};
    auto uid = tokens::DecodeUID(t.text);
    t.seed = uid->PrivateKey.substr(0, 32);
    t.publicKey = uid->PublicKey;
    out.push_back(std::move(t));
  }
  return out;
}

// The rows of the tokens, all owned by account 1 of org 3.
inline std::string FleetSeedSQL(const std::vector<FleetToken>& fleet) {
  std::string sql;
  for (const FleetToken& t : fleet)
    sql += fmt::format(
        "INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES ({0}, 'edge-{0}', '{1}', NOW(), "
        "NOW()); INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', {0}, "
        "1, 3);",
        t.id, t.text);
  return sql;
}

// A running agent's heartbeat with nothing changed.
inline ds::Heartbeat FleetHeartbeat() {
  ds::Heartbeat hb;
  hb.State = ds::NodeState::Running;
  hb.Version = "7.6.2";
  hb.UID = kFleetUID;
  hb.Mbps = 120.5;
  hb.UptimeSeconds = 3600;
  hb.SHA = "5c2a9e1f0b7d3e48";
  hb.ConfigSHA = "c0f1a2b3";
  return hb;
}

inline std::string FleetSubject(int64_t token, int name) {
  return fmt::format("v1.agent.{}-web{}.agent.hbupdate", token, name);
}

// `hb` signed with the token's key and naming it in the envelope, as JSON.
inline std::string FleetSigned(ds::Heartbeat hb, const FleetToken& t) {
  hb.Signature.clear();
  const std::string bytes = ds::ToBytes(hb);
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(t.seed.data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  hb.Signature = tokens::Base32Encode(tokens::embedTokenID(sig, static_cast<uint64_t>(t.id), ds::TokenType{}));
  return *ds::Marshal(hb);
}

// The prebuilt public key of the token, for raw verification.
inline EVP_PKEY* FleetPublicKey(const FleetToken& t) {
  return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                     reinterpret_cast<const unsigned char*>(t.publicKey.data()), 32);
}

}  // namespace tulmar::testsupport
