/*
 * Pins the unpadded Base32 text form in both directions: fixed pairs, a round trip over a run of
 * lengths, and refusals. The tests call Base32Encode and Base32Decode directly and share no state.
 * Refusals are compared as whole strings, so both the wording and the byte position belong to the
 * contract.
 */
#include "tokens/base32.h"

#include <gtest/gtest.h>

#include <string>

namespace tulmar::tokens {
namespace {

TEST(Base32, KnownTexts) {
  // RFC 4648's examples, padding dropped.
  const struct {
    // The last pair is built with an explicit length, since its leading zero byte would end a C
    // string at once.
    std::string bytes, text;
  } cases[] = {{"", ""},           {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}, {std::string("\x00\xff", 2), "AD7Q"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base32Encode(c.bytes), c.text) << c.text;
    auto back = Base32Decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.err().text();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

TEST(Base32, EveryLengthRoundTrips) {
  std::string bytes;
  for (int n = 0; n <= 45; ++n) {
    const std::string text = Base32Encode(bytes);
    // The length without padding is the bit count over five, rounded up: 3 bytes give (24 + 4) / 5
    // = 5 characters.
    EXPECT_EQ(text.size(), (bytes.size() * 8 + 4) / 5) << n;
    auto back = Base32Decode(text);
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, bytes) << n;
    // Grown after the checks, so pass n works on n bytes. The cast wraps values past 255: n = 7
    // gives 270, stored as 14.
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
}

// The position is the index of the first bad character, or the length of the text when it ends
// with an impossible remainder: "MZX" gives 3.
TEST(Base32, BadInputGivesPositionOnly) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"MZXW6===", "illegal base32 data at input byte 5"},   // padded
      {"MZXW6YQ=", "illegal base32 data at input byte 7"},   // padded
      {"mzxw6", "illegal base32 data at input byte 0"},      // lower case
      {"MZXq", "illegal base32 data at input byte 3"},       // one lower-case letter
      {"MZ0Q", "illegal base32 data at input byte 2"},       // digits outside the alphabet
      {"MZ1Q", "illegal base32 data at input byte 2"},
      {"MZ8Q", "illegal base32 data at input byte 2"},
      {"MZ9Q", "illegal base32 data at input byte 2"},
      {"MZ Q", "illegal base32 data at input byte 2"},
      {"MZXQ\n", "illegal base32 data at input byte 4"},
      {"M", "illegal base32 data at input byte 1"},          // 1, 3 or 6 left over
      {"MZX", "illegal base32 data at input byte 3"},
      {"MZXW6Y", "illegal base32 data at input byte 6"},
      {"MZXW6YTBM", "illegal base32 data at input byte 9"},
      {"MZXW6YTBMZX", "illegal base32 data at input byte 11"},
      {"MZXW6YTBMZXW6Y", "illegal base32 data at input byte 14"},
  };
  for (const auto& c : cases) {
    auto got = Base32Decode(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.err().text(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tulmar::tokens
