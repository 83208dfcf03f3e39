#pragma once
// Component token texts and signature envelopes.
//
// Token bytes: one byte holding the type in its high nibble and n, the count
// of identifier bytes, in its low nibble; the identifier, least significant
// byte first, in n bytes (none for identifier 0); then the payload (a
// 32-byte Ed25519 seed in a token, a 64-byte signature in an envelope). A
// token text is the type's prefix followed by the bytes in unpadded base32;
// an envelope has no prefix.
//
// Every function may run on any number of threads; none throws. No error
// text quotes the token text.

#include <cstdint>
#include <string>
#include <string_view>

#include "ds/tokentype.h"
#include "helpers/res.h"

namespace tulmar::tokens {

using ds::TokenType;

// "PRIVATE-" for private tokens, "SHARE-" for shared ones, none otherwise.
std::string_view TokenPrefix(TokenType type);

// The token bytes for `payload`, `id` and `type`.
std::string embedTokenID(std::string_view payload, uint64_t id, TokenType type);

struct DecodedToken {
  uint64_t ID = 0;
  TokenType Type{};
  std::string Payload;
};

// Base32-decodes the whole of `text` (no prefix removed) and splits the
// bytes. Errors: the decoder's, unchanged; "invalid uid" for fewer than 2
// bytes; "uid is shorter than its identifier" when fewer bytes follow than
// the first one announces. Identifier bytes after the eighth are skipped.
helpers::Res<DecodedToken> decodeToken(std::string_view text);

struct DecodedUID {
  uint64_t ID = 0;
  TokenType Type{};
  std::string PrivateKey;  // 64 bytes: the seed, then the public key
  std::string PublicKey;   // 32 bytes
};

// Decodes the part of a token text after its last dash (the whole text
// without one) and derives the Ed25519 key pair from its seed. Errors:
// those of decodeToken; "wrong size of uid" for a payload other than 32
// bytes.
helpers::Res<DecodedUID> DecodeUID(std::string_view text);

// Gives the 32-byte seed of a new Ed25519 key.
using SeedSource = helpers::Res<std::string> (*)();
// A fresh key from the system's cryptographic random source.
helpers::Res<std::string> NewSeed();

// A new token text for `id` and `type` over the seed `source` gives; the
// source's error as it is, and no text, when it fails.
helpers::Res<std::string> NewUID(uint64_t id, TokenType type, SeedSource source = NewSeed);

// The component name of `key` ("<id>-<name>"): the rest after "<id>-", or
// `key` unchanged when it does not start so.
std::string StripPrefix(std::string_view key, int64_t id);

}  // namespace tulmar::tokens
