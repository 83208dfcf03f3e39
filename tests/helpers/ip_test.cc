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
  EXPECT_EQ(v4->bytes[0], 192);
  EXPECT_EQ(v4->bytes[3], 1);
}

}  // namespace
}  // namespace tulmar::helpers
