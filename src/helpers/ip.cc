#include "helpers/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace tulmar::helpers {

std::optional<IPAddress> ParseIP(std::string_view text) {
  IPAddress out;
  std::string_view addr = text;
  if (text.find(':') == std::string_view::npos) {
    // inet_pton's IPv4 form is four decimal parts, no leading zeros.
    const std::string s(addr);
    if (s.size() != std::strlen(s.c_str()) || inet_pton(AF_INET, s.c_str(), out.bytes.data()) != 1)
      return std::nullopt;
    out.family = IPFamily::V4;
    return out;
  }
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

}  // namespace tulmar::helpers
