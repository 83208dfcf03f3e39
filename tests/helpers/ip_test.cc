/*
 * Pins down which texts pass as IP addresses and as CIDR ranges, through tables of accepted and
 * refused spellings. ParseIP yields family, bytes and zone, while ParseCIDR adds a prefix length
 * and reports a refusal as an error. Parsing is strict: the whole text must fit, and leading zeros
 * in decimal numbers are refused.
 */
#include "helpers/ip.h"

#include <gtest/gtest.h>

#include <string>

namespace tulmar::helpers {
namespace {

TEST(ParseIP, FamiliesOfTexts) {
  struct Case {
    std::string text;
    bool v4, v6;
    std::string zone;
  };
  // In the last row the length 11 takes in the NUL and the "x" after the nine address characters;
  // a parser that stopped at the NUL would accept it.
  const Case cases[] = {
      {"192.0.2.1", true, false, ""},
      {"0.0.0.0", true, false, ""},
      {"255.255.255.255", true, false, ""},
      {"256.0.0.1", false, false, ""},
      {"192.0.2", false, false, ""},
      {"192.0.2.01", false, false, ""},  // leading zero
      {"0xc0.0.2.1", false, false, ""},
      {" 192.0.2.1", false, false, ""},
      {"192.0.2.1%eth0", false, false, ""},
      {"::1", false, true, ""},
      {"2001:db8::7", false, true, ""},
      {"::ffff:192.0.2.1", false, true, ""},  // mapped: IPv6
      {"fe80::1%eth0", false, true, "eth0"},
      {"fe80::1%", false, false, ""},
      {"2001:db8:::1", false, false, ""},
      {"[::1]", false, false, ""},
      {"", false, false, ""},
      {std::string("192.0.2.1\0x", 11), false, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIPv4(c.text), c.v4) << c.text;
    EXPECT_EQ(IsIPv6(c.text), c.v6) << c.text;
    if (auto ip = ParseIP(c.text)) {
      EXPECT_EQ(ip->zone, c.zone) << c.text;
    }
  }
  auto v4 = ParseIP("192.0.2.1");
  ASSERT_TRUE(v4);
  // IPv4 bytes start at index 0 in written order, not at the end of a 16-byte mapped form.
  EXPECT_EQ(v4->bytes[0], 192);
  EXPECT_EQ(v4->bytes[3], 1);
}

TEST(ParseCIDR, AddressSlashAndPrefixLengthInRange) {
  struct Case {
    std::string text;
    int bits;  // -1: refused
  };
  // The upper limit follows the family of the text: 32 for IPv4, 128 for IPv6. A mapped address
  // counts as IPv6, so /104 is in range there.
  const Case cases[] = {
      {"192.0.2.0/24", 24},
      {"192.0.2.7/24", 24},  // host bits allowed
      {"0.0.0.0/0", 0},
      {"10.0.0.0/32", 32},
      {"10.0.0.0/33", -1},
      {"10.0.0.1", -1},
      {"10.0.0.0/", -1},
      {"/24", -1},
      {"10.0.0.0/024", -1},
      {"10.0.0.0/+8", -1},
      {"10.0.0.0/-1", -1},
      {"10.0.0.0/8/8", -1},
      {"10.0.0.0/ 8", -1},
      {"10.0.0.0/99999999999", -1},
      {"10.0.0.01/8", -1},
      {"2001:db8::/32", 32},
      {"2001:db8::1/128", 128},
      {"::ffff:192.0.2.1/104", 104},
      {"2001:db8::/129", -1},
      {"fe80::1%eth0/64", -1},  // no zone in a range
      {"not-a-cidr", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    Res<IPPrefix> got = ParseCIDR(c.text);
    if (c.bits < 0) {
      // One message serves for a bad address and a bad length alike, and it repeats the input
      // unchanged.
      EXPECT_EQ(got.err().text(), "invalid CIDR address: " + c.text) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.err().text();
    EXPECT_EQ(got->bits, c.bits) << c.text;
  }
  // The address stays as written, not masked to the prefix.
  Res<IPPrefix> host = ParseCIDR("192.0.2.7/24");
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(host->address.family, IPFamily::V4);
  EXPECT_EQ(host->address.bytes[3], 7);
  EXPECT_EQ(ParseCIDR("2001:db8::/32")->address.family, IPFamily::V6);
}

}  // namespace
}  // namespace tulmar::helpers
