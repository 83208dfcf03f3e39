#pragma once
// Textual IP addresses as the routing objects carry them. IPv4 is only the
// dotted-decimal form of four parts without leading zeros ("192.0.2.1");
// everything with a colon is IPv6, an IPv4-mapped text ("::ffff:192.0.2.1")
// included, optionally followed by "%" and a non-empty zone ("fe80::1%eth0").

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/res.h"

namespace tulmar::helpers {

enum class IPFamily { V4, V6 };

struct IPAddress {
  IPFamily family = IPFamily::V4;
  std::array<uint8_t, 16> bytes{};  // the first four for IPv4
  std::string zone;                 // IPv6 only; empty without one
};

// The address `text` spells, or none when it is not one.
std::optional<IPAddress> ParseIP(std::string_view text);

// Whether `text` parses as an address of that family.
bool IsIPv4(std::string_view text);
bool IsIPv6(std::string_view text);

// An address range in CIDR notation: an address as above but without a
// zone, "/" and a prefix length of at most 32 (IPv4) or 128 (IPv6) in
// decimal without a sign or leading zeros. Bits beyond the prefix may be
// set ("192.0.2.7/24"); the address is kept as written, not masked.
struct IPPrefix {
  IPAddress address;
  int bits = 0;
};

// The range `text` spells, or the error "invalid CIDR address: <text>".
Res<IPPrefix> ParseCIDR(std::string_view text);

}  // namespace tulmar::helpers
