#include "tokens/base32.h"

#include <array>
#include <cstdint>

namespace tulmar::tokens {

namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Character to its 5-bit value; -1 for a character outside the alphabet.
constexpr std::array<int8_t, 256> kBase32Values = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kBase32Alphabet.size(); ++i) t[static_cast<unsigned char>(kBase32Alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

helpers::Error illegalBase32At(size_t pos) { return helpers::Errorf("illegal base32 data at input byte {}", pos); }

}  // namespace

void AppendBase32(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + (bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;  // never more than 12 pending bits
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32Alphabet[(acc >> bits) & 0x1F]);
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kBase32Alphabet[(acc << (5 - bits)) & 0x1F]);
}

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  AppendBase32(out, bytes);
  return out;
}

helpers::Res<std::string> Base32Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int8_t v = kBase32Values[static_cast<unsigned char>(text[i])];
    if (v < 0) return illegalBase32At(i);
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
      acc &= (1u << bits) - 1;
    }
  }
  // Five or more bits left over: 1, 3 or 6 characters after the last group,
  // which no byte count encodes to.
  if (bits >= 5) return illegalBase32At(text.size());
  return out;
}

}  // namespace tulmar::tokens
