#pragma once
// Tokens of a test fleet and messages signed with them, as an agent or a
// router signs its heartbeats and reports.

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ds/canonical.h"
#include "ds/tokentype.h"
#include "tokens/base32.h"
#include "tokens/tokens.h"

namespace tulmar::tulmar::testing {

struct FleetToken {
  int64_t id;
  std::string text;  // as the server stores it
  std::string seed;  // the 32 bytes the component signs with
};

// The token with number `id`, made once per process.
inline const FleetToken& FleetTokenOf(int64_t id) {
  static std::mutex mu;
  static std::map<int64_t, FleetToken> made;
  std::lock_guard lock(mu);
  auto it = made.find(id);
  if (it == made.end()) {
    FleetToken t{id, *tokens::NewUID(static_cast<uint64_t>(id), ds::TokenType::Private), {}};
    t.seed = tokens::DecodeUID(t.text)->PrivateKey.substr(0, 32);
    it = made.emplace(id, std::move(t)).first;
  }
  return it->second;
}

// The 64-byte Ed25519 signature of `bytes` with the 32-byte `seed`.
inline std::string FleetRawSign(const std::string& seed, const std::string& bytes) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

// `rec` signed over its canonical bytes with the key of token `signer`
// (token 0: any bytes), the envelope naming token `named` (the same one
// for an honest component).
template <class R>
R FleetSigned(R rec, int64_t signer, int64_t named) {
  rec.Signature.clear();
  const std::string sig = signer == 0 ? std::string(64, 'x') : FleetRawSign(FleetTokenOf(signer).seed, ds::ToBytes(rec));
  rec.Signature = tokens::Base32Encode(tokens::embedTokenID(sig, static_cast<uint64_t>(named), ds::TokenType{}));
  return rec;
}

}  // namespace tulmar::tulmar::testing
