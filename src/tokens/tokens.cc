/*
 * Builds token texts and reads them back. NewUID takes a seed from its source, embedTokenID puts
 * the type and identifier in front of it, and the result goes out as base32 after the type's
 * prefix. DecodeUID goes the other way: it cuts the prefix, lets decodeToken split the bytes and
 * derives the key pair from the seed. The functions share no state.
 */
#include "tokens/tokens.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "tokens/base32.h"
#include "tokens/ossl.h"

namespace tulmar::tokens {

namespace {

constexpr size_t kSeedSize = 32;
constexpr size_t kTokenIDBytesMax = 8;  // of a 64-bit identifier

const unsigned char* tokenBytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string_view TokenPrefix(TokenType type) {
  switch (type) {
    case TokenType::Private: return "PRIVATE-";
    case TokenType::Shared: return "SHARE-";
    default: return "";
  }
}

// Identifier 300 (0x012C) gives the bytes 2C 01, so n is 2 and a 32-byte seed makes 35 bytes in
// all. Identifier 0 never enters the loop and takes no bytes.
std::string embedTokenID(std::string_view payload, uint64_t id, TokenType type) {
  unsigned char idBytes[kTokenIDBytesMax];
  size_t n = 0;
  for (uint64_t rest = id; rest != 0; rest >>= 8) idBytes[n++] = static_cast<unsigned char>(rest & 0xFF);
  std::string out;
  out.reserve(1 + n + payload.size());
  // n is at most 8, so it stays clear of the type's four bits.
  out.push_back(static_cast<char>((static_cast<unsigned>(type) << 4) | n));
  out.append(reinterpret_cast<const char*>(idBytes), n);
  out.append(payload);
  return out;
}

helpers::Res<DecodedToken> decodeToken(std::string_view text) {
  auto bytes = Base32Decode(text);
  if (!bytes.ok()) return bytes.err();
  const std::string& b = *bytes;
  if (b.size() < 2) return helpers::Error::New("invalid uid");
  const auto first = static_cast<unsigned char>(b[0]);
  const size_t n = first & 0x0F;
  if (b.size() < 1 + n) return helpers::Error::New("uid is shorter than its identifier");
  DecodedToken t;
  t.Type = static_cast<TokenType>(first >> 4);
  // Runs from the most significant byte down: for 2C 01, ID becomes 1, then 256 + 44 = 300. The
  // cap of eight keeps the shifts from pushing identifier bits out, while the payload still starts
  // after all n bytes.
  for (size_t i = std::min(n, kTokenIDBytesMax); i > 0; --i) t.ID = (t.ID << 8) | static_cast<unsigned char>(b[i]);
  t.Payload = b.substr(1 + n);
  return t;
}

helpers::Res<DecodedUID> DecodeUID(std::string_view text) {
  if (const size_t dash = text.rfind('-'); dash != std::string_view::npos) text.remove_prefix(dash + 1);
  auto token = decodeToken(text);
  if (!token.ok()) return token.err();
  // Has to come before the key is made, which reads exactly 32 bytes from the payload.
  if (token->Payload.size() != kSeedSize) return helpers::Error::New("wrong size of uid");
  PKeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, tokenBytesOf(token->Payload), kSeedSize));
  unsigned char pub[32];
  size_t pubLen = sizeof pub;
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &pubLen) != 1 || pubLen != sizeof pub)
    return helpers::Errorf("failed to derive the key: {}", TakeOpenSSLError());
  DecodedUID u;
  u.ID = token->ID;
  u.Type = token->Type;
  u.PublicKey.assign(reinterpret_cast<const char*>(pub), sizeof pub);
  // Seed, then public key: the layout PublicKey::FromPrivateKey expects.
  u.PrivateKey = std::move(token->Payload);
  u.PrivateKey += u.PublicKey;
  return u;
}

helpers::Res<std::string> NewSeed() {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  std::string seed(kSeedSize, '\0');
  size_t len = seed.size();
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(seed.data()), &len) != 1 ||
      len != kSeedSize)
    return helpers::Errorf("failed to generate a key: {}", TakeOpenSSLError());
  return seed;
}

helpers::Res<std::string> NewUID(uint64_t id, TokenType type, SeedSource source) {
  auto seed = source();
  if (!seed.ok()) return seed.err();
  if (seed->size() != kSeedSize) return helpers::Errorf("new key seed has {} bytes, want {}", seed->size(), kSeedSize);
  std::string text(TokenPrefix(type));
  AppendBase32(text, embedTokenID(*seed, id, type));
  return text;
}

// The dash is part of the match: with id 12, "12-web" gives "web" but "123-web" stays whole.
std::string StripPrefix(std::string_view key, int64_t id) {
  const std::string prefix = fmt::format("{}-", id);
  if (key.starts_with(prefix)) key.remove_prefix(prefix.size());
  return std::string(key);
}

}  // namespace tulmar::tokens
