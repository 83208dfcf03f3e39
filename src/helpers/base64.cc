// Standard base64 decoding. Runs of alphabet characters go
// through AVX-512 VBMI (64 at a time) or AVX2 (32 at a time) where the
// processor has them, whole quanta through tables, and whatever is left
// (padding, line breaks, bad bytes) through a loop that checks each
// character and finds the offset an error names.

#include "helpers/base64.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tulmar::helpers {

namespace {

// Each character's six bits already shifted to their place in a quantum of
// four, one table per place; kB64Bad marks a character outside the alphabet.
constexpr uint32_t kB64Bad = uint32_t{1} << 24;
struct B64Places {
  uint32_t at[4][256];
};
constexpr B64Places MakeB64Places() {
  B64Places t{};
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int place = 0; place < 4; ++place) {
    for (uint32_t& v : t.at[place]) v = kB64Bad;
    for (size_t k = 0; k < alphabet.size(); ++k)
      t.at[place][static_cast<unsigned char>(alphabet[k])] = static_cast<uint32_t>(k) << (6 * (3 - place));
  }
  return t;
}
constexpr B64Places kB64Places = MakeB64Places();

// Room the block loops may write past the decoded bytes: a block of 64
// characters is stored as 64 bytes of which 48 count.
constexpr size_t kB64Slack = 16;

#if defined(__x86_64__)
// Each ASCII character's six bits, 0x80 for one outside the alphabet; and
// where each of 48 decoded bytes sits among the 16 packed words of a block.
struct B64Vbmi {
  unsigned char sixes[128];
  unsigned char order[64];
};
constexpr B64Vbmi MakeB64Vbmi() {
  B64Vbmi t{};
  for (int c = 0; c < 128; ++c) {
    const uint32_t v = kB64Places.at[3][c];
    t.sixes[c] = v & kB64Bad ? 0x80 : static_cast<unsigned char>(v);
  }
  for (int k = 0; k < 16; ++k)
    for (int m = 0; m < 3; ++m) t.order[3 * k + m] = static_cast<unsigned char>(4 * k + 2 - m);
  return t;
}
constexpr B64Vbmi kB64Vbmi = MakeB64Vbmi();

// Blocks of 64 characters through a byte permute of a 128-entry table (a
// byte at or above 0x80 sets the same bit the table uses for bad ones);
// 48 bytes written for each 64, 64 stored.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) size_t B64BlocksVbmi(const unsigned char* in, size_t n,
                                                                            char* out) {
  const __m512i lut_lo = _mm512_loadu_si512(kB64Vbmi.sixes);
  const __m512i lut_hi = _mm512_loadu_si512(kB64Vbmi.sixes + 64);
  const __m512i order = _mm512_loadu_si512(kB64Vbmi.order);
  const __m512i pack_pairs = _mm512_set1_epi32(0x01400140);
  const __m512i pack_quads = _mm512_set1_epi32(0x00011000);
  constexpr __mmask64 kB64VbmiBytes = (uint64_t{1} << 48) - 1;
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i s = _mm512_loadu_si512(in + i);
    const __m512i sixes = _mm512_permutex2var_epi8(lut_lo, s, lut_hi);
    if (_mm512_movepi8_mask(_mm512_or_si512(sixes, s)) != 0) break;
    const __m512i quads = _mm512_madd_epi16(_mm512_maddubs_epi16(sixes, pack_pairs), pack_quads);
    _mm512_storeu_si512(out, _mm512_maskz_permutexvar_epi8(kB64VbmiBytes, order, quads));
    out += 48;
  }
  return i;
}

// Decodes blocks of 32 characters from `in` while every one is in the
// alphabet; returns the characters consumed (24 bytes written for each 32,
// 32 stored). Classifies each character by its two nibbles, maps it to its
// six bits by adding an offset chosen by the high nibble, then packs four
// sixes into three bytes with multiply-adds.
__attribute__((target("avx2"))) size_t B64BlocksAvx2(const unsigned char* in, size_t n, char* out) {
  // A character is bad when the bits its low and high nibbles select meet.
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Offset by high nibble; '/' shares its nibble with '+' and takes slot 1.
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                            -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                         9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nib = _mm256_and_si256(_mm256_srli_epi32(s, 4), nibble);
    const __m256i lo_nib = _mm256_and_si256(s, nibble);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nib);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nib);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(s, slash), hi_nib));
    const __m256i sixes = _mm256_add_epi8(s, roll);
    const __m256i pairs = _mm256_maddubs_epi16(sixes, pack_pairs);
    const __m256i quads = _mm256_madd_epi16(pairs, pack_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), bytes);
    out += 24;
  }
  return i;
}

#endif

}  // namespace

Base64Blocks BestBase64Blocks() {
#if defined(__x86_64__)
  static const Base64Blocks best = __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512bw")
                                       ? Base64Blocks::kAvx512
                                   : __builtin_cpu_supports("avx2") ? Base64Blocks::kAvx2
                                                                    : Base64Blocks::kNone;
  return best;
#else
  return Base64Blocks::kNone;
#endif
}

bool DecodeBase64(std::string_view in, std::string& out, size_t& bad_at) {
  return DecodeBase64With(BestBase64Blocks(), in, out, bad_at);
}

bool DecodeBase64With(Base64Blocks blocks, std::string_view in, std::string& out, size_t& bad_at) {
  out.resize(in.size() / 4 * 3 + kB64Slack);
  char* o = out.data();
  const auto* u = reinterpret_cast<const unsigned char*>(in.data());
  size_t start = 0;
#if defined(__x86_64__)
  if (blocks == Base64Blocks::kAvx512)
    start = B64BlocksVbmi(u, in.size(), o);
  else if (blocks == Base64Blocks::kAvx2)
    start = B64BlocksAvx2(u, in.size(), o);
  o += start / 4 * 3;
#endif
  const auto quantum = [u](size_t i) {
    return kB64Places.at[0][u[i]] | kB64Places.at[1][u[i + 1]] | kB64Places.at[2][u[i + 2]] |
           kB64Places.at[3][u[i + 3]];
  };
  for (; start + 8 <= in.size(); start += 8) {
    const uint32_t a = quantum(start), b = quantum(start + 4);
    if ((a | b) & kB64Bad) break;
    // Eight characters are stored as a word of which six bytes count.
    const uint64_t word = __builtin_bswap64((uint64_t{a} << 40) | (uint64_t{b} << 16));
    std::memcpy(o, &word, sizeof word);
    o += 6;
  }
  for (; start + 4 <= in.size(); start += 4) {
    const uint32_t q = quantum(start);
    if (q & kB64Bad) break;
    o[0] = static_cast<char>(q >> 16);
    o[1] = static_cast<char>(q >> 8);
    o[2] = static_cast<char>(q);
    o += 3;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  uint32_t acc = 0;
  int n = 0;
  int pad = 0;
  size_t last = 0;
  for (size_t i = start; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r' || c == '\n') continue;
    last = i;
    if (c == '=') {
      // Padding only in the last one or two places of a quantum.
      if (n < 2) {
        bad_at = i;
        return false;
      }
      ++pad;
      ++n;
      if (n == 4) {
        if (pad == 1) {
          out += static_cast<char>(acc >> 10);
          out += static_cast<char>((acc >> 2) & 0xFF);
        } else {
          out += static_cast<char>(acc >> 4);
        }
        // Nothing but line breaks may follow.
        for (size_t k = i + 1; k < in.size(); ++k)
          if (in[k] != '\r' && in[k] != '\n') {
            bad_at = k;
            return false;
          }
        return true;
      }
      continue;
    }
    // The last place's table holds each character's plain six bits.
    const uint32_t v = kB64Places.at[3][static_cast<unsigned char>(c)];
    if ((v & kB64Bad) != 0 || pad > 0) {
      bad_at = i;
      return false;
    }
    acc = (acc << 6) | v;
    if (++n == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  if (n != 0) {
    bad_at = n == 1 ? last : in.size();
    return false;
  }
  return true;
}

Error IllegalBase64At(size_t offset) {
  return Error::New(fmt::format("illegal base64 data at input byte {}", offset));
}

Res<std::string> DecodeStdBase64(std::string_view text) {
  std::string out;
  size_t bad = 0;
  if (!DecodeBase64(text, out, bad)) return IllegalBase64At(bad);
  return out;
}

}  // namespace tulmar::helpers
