/*
 * Parses addresses by letting inet_pton judge the digits, while the code around it picks the
 * family, splits off the zone and reads the prefix length. ParseCIDR and the family tests all go
 * through ParseIP, so they accept the same spellings.
 */
#include "helpers/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "helpers/error.h"

namespace tulmar::helpers {

std::optional<IPAddress> ParseIP(std::string_view text) {
  IPAddress out;
  std::string_view addr = text;
  if (text.find(':') == std::string_view::npos) {
    // inet_pton's IPv4 form is four decimal parts, no leading zeros.
    const std::string s(addr);
    // A NUL inside the text would end it early for inet_pton; the length comparison rejects such
    // input.
    if (s.size() != std::strlen(s.c_str()) || inet_pton(AF_INET, s.c_str(), out.bytes.data()) != 1)
      return std::nullopt;
    out.family = IPFamily::V4;
    return out;
  }
  // Cut at the first percent sign, since inet_pton takes no zone.
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    out.zone = std::string(text.substr(pct + 1));
    if (out.zone.empty()) return std::nullopt;
    addr = text.substr(0, pct);
  }
  const std::string s(addr);
  if (s.size() != std::strlen(s.c_str()) || inet_pton(AF_INET6, s.c_str(), out.bytes.data()) != 1)
    return std::nullopt;
  out.family = IPFamily::V6;
  return out;
}

bool IsIPv4(std::string_view text) {
  auto ip = ParseIP(text);
  return ip && ip->family == IPFamily::V4;
}

bool IsIPv6(std::string_view text) {
  auto ip = ParseIP(text);
  return ip && ip->family == IPFamily::V6;
}

Res<IPPrefix> ParseCIDR(std::string_view text) {
  const auto invalid = [text] { return Errorf("invalid CIDR address: {}", text); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  const std::string_view addr = text.substr(0, slash), length = text.substr(slash + 1);
  // Checked here because ParseIP would accept a zone.
  if (addr.find('%') != std::string_view::npos) return invalid();
  auto ip = ParseIP(addr);
  if (!ip) return invalid();
  // At most three digits, so the value cannot overflow.
  if (length.empty() || length.size() > 3 || (length.size() > 1 && length[0] == '0')) return invalid();
  int bits = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return invalid();
    // "24" gives 2, then 2 * 10 + 4 = 24.
    bits = bits * 10 + (c - '0');
  }
  if (bits > (ip->family == IPFamily::V4 ? 32 : 128)) return invalid();
  return IPPrefix{*ip, bits};
}

}  // namespace tulmar::helpers
