/*
 * Mints token texts with NewUID, takes them apart with Base32Decode or DecodeUID, and compares the
 * bytes, identifiers and keys. A token is an optional prefix ending in a dash, then Base32 of a
 * head byte, the identifier bytes and a 32-byte seed. Most layout checks pass a fixed seed source
 * so the text is predictable; one test uses the default source to see that seeds differ.
 * Lower-level tests feed hand-made bytes to decodeToken to cover identifier lengths that NewUID
 * does not produce here.
 */
#include "tokens/tokens.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tokens/base32.h"

namespace tulmar::tokens {
namespace {

// Reads two digits at a time; the bound i + 1 leaves out an odd last digit. It runs while the
// constants below are initialized.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The first key pair of RFC 8032's Ed25519 examples.
const std::string kRFCSeed = FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The public half that belongs to kRFCSeed, so key derivation in DecodeUID is held against a fixed
// value.
const std::string kRFCPublic = FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

// A seed source for NewUID that gives the same 32 bytes on each call.
helpers::Res<std::string> RFCSeed() { return kRFCSeed; }

// The public key OpenSSL derives from a seed, apart from the code under test.
std::string OpenSSLPublicKey(const std::string& seed) {
  // OpenSSL's raw Ed25519 private key is the 32-byte seed itself, without the public half.
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  EXPECT_NE(k, nullptr);
  // EXPECT_NE does not stop the function, so a null key has to be turned away here before it is
  // used.
  if (k == nullptr) return {};
  std::string pub(32, '\0');
  size_t len = pub.size();
  // len goes in as the room in the buffer and comes out as the bytes written.
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &len), 1);
  EVP_PKEY_free(k);
  return pub;
}

std::string Base32Of(const std::string& bytes) { return Base32Encode(bytes); }

// ASSERT_TRUE cannot be used in a function that returns a value, so a failed decode is recorded
// and an empty string handed back for the caller's comparison to fail on.
std::string DecodedBytes(std::string_view base32) {
  auto b = Base32Decode(base32);
  EXPECT_TRUE(b.ok()) << b.err().text();
  return b.ok() ? *b : std::string();
}

// The high half of the head byte is the type, the low half the number of identifier bytes, which
// follow lowest first. Identifier 300 is 0x012C, so a private token starts 32 2C 01; with the seed
// that is 35 bytes, or 56 characters. Identifier 0 takes no bytes at all: 33 bytes, 53 characters.
TEST(NewUID, Layout) {
  const struct {
    uint64_t id;
    TokenType type;
    std::string prefix;
    size_t chars;
    std::string head;  // the bytes before the seed
  } cases[] = {
      {1, TokenType::Private, "PRIVATE-", 55, "\x31\x01"},
      {300, TokenType::Private, "PRIVATE-", 56, "\x32\x2C\x01"},
      {0, TokenType::Private, "PRIVATE-", 53, "\x30"},
      {7, TokenType::Shared, "SHARE-", 55, "\x21\x07"},
      {7, TokenType::System, "", 55, "\x11\x07"},
      {7, TokenType::Unknown, "", 55, "\x01\x07"},
  };
  for (const auto& c : cases) {
    auto text = NewUID(c.id, c.type, RFCSeed);
    ASSERT_TRUE(text.ok()) << c.id << ": " << text.err().text();
    ASSERT_TRUE(text->starts_with(c.prefix)) << *text;
    const std::string_view base32 = std::string_view(*text).substr(c.prefix.size());
    EXPECT_EQ(base32.size(), c.chars) << *text;
    EXPECT_EQ(DecodedBytes(base32), c.head + kRFCSeed) << *text;
  }
}

TEST(NewUID, SeedsAreFreshAndDecode) {
  std::set<std::string> seeds;
  for (int i = 0; i < 20; ++i) {
    auto text = NewUID(1, TokenType::Private);
    ASSERT_TRUE(text.ok()) << text.err().text();
    ASSERT_TRUE(text->starts_with("PRIVATE-"));
    // "PRIVATE-" is eight characters, so what follows is bare Base32.
    const std::string bytes = DecodedBytes(std::string_view(*text).substr(8));
    ASSERT_EQ(bytes.size(), 34u);
    EXPECT_EQ(bytes.substr(0, 2), "\x31\x01");
    // insert reports false in second when the seed is already in the set, which catches a repeat
    // among the twenty.
    EXPECT_TRUE(seeds.insert(bytes.substr(2)).second) << "seed repeated";

    auto uid = DecodeUID(*text);
    ASSERT_TRUE(uid.ok()) << uid.err().text();
    EXPECT_EQ(uid->PublicKey, OpenSSLPublicKey(bytes.substr(2)));
  }
}

TEST(NewUID, FailingSeedSourceGivesItsError) {
  // Static so that the lambda below can name it without a capture.
  static const helpers::Error kNoEntropy = helpers::Error::New("entropy source closed");
  auto got = NewUID(1, TokenType::Private, [] { return helpers::Res<std::string>(kNoEntropy); });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err(), kNoEntropy);
  EXPECT_EQ(got.partial(), "");

  // A source that succeeds with 31 bytes must still fail the call, and no part of a token may be
  // left in partial().
  auto shortSeed = NewUID(1, TokenType::Private, [] { return helpers::Res<std::string>(std::string(31, 'x')); });
  ASSERT_FALSE(shortSeed.ok());
  EXPECT_EQ(shortSeed.partial(), "");
}

// The identifier takes as few bytes as hold it, so the cases sit on both sides of a byte boundary:
// 255 fits in one, 256 needs two.
TEST(NewUID, IdentifierWidths) {
  const struct {
    uint64_t id;
    size_t idBytes;
  } cases[] = {{255, 1}, {256, 2}, {65535, 2}, {65536, 3}, {(1ULL << 56) - 1, 7}, {1ULL << 56, 8},
               {std::numeric_limits<uint64_t>::max(), 8}};
  for (const auto& c : cases) {
    auto text = NewUID(c.id, TokenType::Private, RFCSeed);
    ASSERT_TRUE(text.ok()) << c.id;
    const std::string bytes = DecodedBytes(std::string_view(*text).substr(8));
    EXPECT_EQ(bytes.size(), 1 + c.idBytes + 32) << c.id;
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x30 + c.idBytes) << c.id;
    auto uid = DecodeUID(*text);
    ASSERT_TRUE(uid.ok()) << c.id << ": " << uid.err().text();
    EXPECT_EQ(uid->ID, c.id);
  }
  auto widest = NewUID(std::numeric_limits<uint64_t>::max(), TokenType::Private, RFCSeed);
  // The longest private token: 1 + 8 + 32 = 41 bytes are 328 bits, which take 66 characters after
  // the prefix.
  EXPECT_EQ(widest->size(), 8 + 66u);
}

TEST(DecodeUID, PrefixAndDashesAreSkipped) {
  const std::string text = *NewUID(4242, TokenType::Private, RFCSeed);
  const std::string bare = text.substr(8);
  // Decoding starts after the last dash, which works because the Base32 alphabet has none. Extra
  // name parts or a lone leading dash therefore change nothing.
  for (const std::string& t : {text, bare, "A-B-" + text, "-" + bare}) {
    auto uid = DecodeUID(t);
    ASSERT_TRUE(uid.ok()) << t << ": " << uid.err().text();
    EXPECT_EQ(uid->ID, 4242u) << t;
    EXPECT_EQ(uid->Type, TokenType::Private) << t;
    EXPECT_EQ(uid->PublicKey, kRFCPublic) << t;
    // PrivateKey is the seed followed by the public key, 64 bytes together.
    EXPECT_EQ(uid->PrivateKey, kRFCSeed + kRFCPublic) << t;
  }
}

// Positions in the Base32 errors count from after the prefix: "PRIVATE-GE8DG" reports byte 2. The
// padded case has 34 bytes, so 55 valid characters, and the sign after them is byte 55. Head 0x38
// announces eight identifier bytes where three follow, a different error from a complete
// identifier with a seed of the wrong size.
TEST(DecodeUID, BadTokens) {
  const std::string seed31(31, '\x07'), seed33(33, '\x07');
  const struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"one byte", Base32Of("\x31"), "invalid uid"},
      {"empty", "", "invalid uid"},
      {"prefix only", "PRIVATE-", "invalid uid"},
      {"31-byte seed", "PRIVATE-" + Base32Of(embedTokenID(seed31, 5, TokenType::Private)), "wrong size of uid"},
      {"33-byte seed", "PRIVATE-" + Base32Of(embedTokenID(seed33, 5, TokenType::Private)), "wrong size of uid"},
      {"no seed", Base32Of("\x32\x2C\x01"), "wrong size of uid"},
      {"identifier cut short", Base32Of("\x38\x01\x02\x03"), "uid is shorter than its identifier"},
      {"padded", "PRIVATE-" + Base32Of(embedTokenID(kRFCSeed, 1, TokenType::Private)) + "=",
       "illegal base32 data at input byte 55"},
      {"lower case", "PRIVATE-gezdg", "illegal base32 data at input byte 0"},
      {"digit 8", "PRIVATE-GE8DG", "illegal base32 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto got = DecodeUID(c.text);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.err().text(), c.want) << c.name;
  }
}

TEST(DecodeToken, EveryShortValueIsRefused) {
  // For each identifier length the first byte can announce, every value too
  // short to hold it: refused before any byte past the end is read.
  for (unsigned n = 1; n <= 15; ++n) {
    // A value needs 1 + n bytes to hold its identifier, so n = 1 gives no pass and n = 15 tries
    // sizes 2 to 15.
    for (size_t size = 2; size < 1 + n; ++size) {
      std::string bytes(size, '\x01');
      bytes[0] = static_cast<char>(0x30 | n);
      auto got = decodeToken(Base32Encode(bytes));
      ASSERT_FALSE(got.ok()) << n << " " << size;
      EXPECT_EQ(got.err().text(), "uid is shorter than its identifier") << n << " " << size;
    }
  }
}

// The identifier is read lowest byte first from the first eight bytes, so 01 ends up lowest. The
// two FF bytes must not reach the number, yet they still count towards where the payload starts.
TEST(DecodeToken, IdentifierBytesAfterTheEighthAreSkipped) {
  std::string bytes = "\x3A";  // ten identifier bytes
  bytes += "\x01\x02\x03\x04\x05\x06\x07\x08\xFF\xFF";
  bytes += kRFCSeed;
  auto t = decodeToken(Base32Encode(bytes));
  ASSERT_TRUE(t.ok()) << t.err().text();
  EXPECT_EQ(t->ID, 0x0807060504030201ULL);
  EXPECT_EQ(t->Type, TokenType::Private);
  EXPECT_EQ(t->Payload, kRFCSeed);

  auto uid = DecodeUID("PRIVATE-" + Base32Encode(bytes));
  ASSERT_TRUE(uid.ok()) << uid.err().text();
  EXPECT_EQ(uid->ID, 0x0807060504030201ULL);
}

// Only the exact identifier and its dash are removed: "12-edge-1" with 1 stays whole, since "1" is
// followed by "2". Later dashes remain part of the name, and a key without a dash is returned as
// it is.
TEST(StripPrefix, Names) {
  const struct {
    std::string key;
    int64_t id;
    std::string want;
  } cases[] = {{"12-edge-1", 12, "edge-1"}, {"12-edge-1", 1, "12-edge-1"}, {"0-edge", 0, "edge"},
               {"120-edge", 12, "120-edge"}, {"12", 12, "12"}};
  for (const auto& c : cases) EXPECT_EQ(StripPrefix(c.key, c.id), c.want) << c.key << " " << c.id;
}

}  // namespace
}  // namespace tulmar::tokens
