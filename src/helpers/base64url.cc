/*
 * Turns bytes into unpadded URL-safe base64 and back. Encoding packs three bytes into 24 bits and
 * emits four characters from them; decoding shifts six bits per character into an accumulator and
 * takes a byte out once eight are there. Bad input ends decoding with the offset of the offending
 * character.
 */
#include "helpers/base64url.h"

#include <cstdint>

#include "helpers/base64.h"

namespace tulmar::helpers {

void AppendBase64URL(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and two bytes give three, the missing low bits being zero:
  // "A" (0x41) becomes "QQ".
  if (n - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
}

std::string Base64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  AppendBase64URL(out, bytes);
  return out;
}

Res<std::string> DecodeBase64URL(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const int v = value(s[i]);
    if (v < 0) return IllegalBase64At(i);
    // Bits already written out stay in acc until they shift off the top; the 0xff mask below keeps
    // them out of the next byte.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Five characters carry 30 bits: three bytes, and six bits that cannot fill a fourth.
  if (s.size() % 4 == 1) return IllegalBase64At(s.size() - 1);
  return out;
}

}  // namespace tulmar::helpers
