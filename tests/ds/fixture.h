/*
 * Header-only test helpers, declared inline so that several test sources can include them without
 * clashing definitions.
 */
#pragma once
// What several record suites share: instants, column lists, the zero
// certificate document and a SHA-256 in hex.

#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/time.h"

namespace tulmar::ds {

using Cols = std::vector<std::string_view>;

// Lets a string_view constant be joined to string literals with +.
inline std::string Str(std::string_view a) { return std::string(a); }

inline helpers::Time At(int64_t sec, int64_t nsec = 0) { return helpers::Time::FromUnix(sec, nsec); }

inline constexpr std::string_view kZeroCertificate =
    R"({"id":0,"name":"","serial":"","commonName":"","san":null,"cipherSuites":null,"minVersion":"",)"
    R"("maxVersion":"","loadAllSans":false,"notBefore":null,"notAfter":null,"upstreamValidations":null,)"
    R"("locationType":0,"locationDetails":{}})";

// Yields 64 lower-case digits. The %02x keeps the leading zero of small bytes, so 0x0a becomes
// "0a" and the length stays fixed.
inline std::string SHA(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  std::string out;
  char buf[3];
  for (unsigned char c : md) {
    snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

}  // namespace tulmar::ds
