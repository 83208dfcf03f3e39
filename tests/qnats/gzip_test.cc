#include "qnats/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tulmar::qnats {
namespace {

std::string Random(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(GzipTest, RoundTrip) {
  const std::string cases[] = {"", "a", std::string(100000, 'z'), Random(1 << 20)};
  for (const auto& in : cases) {
    auto z = gzipData(in);
    ASSERT_TRUE(z.ok()) << z.err().text();
    EXPECT_TRUE(isGzip(*z));
    auto back = gunzipData(*z);
    ASSERT_TRUE(back.ok()) << back.err().text();
    EXPECT_EQ(*back, in);
  }
  // Members one after another read as one text.
  auto a = gzipData("first "), b = gzipData("second");
  EXPECT_EQ(*gunzipData(*a + *b), "first second");
}

TEST(GzipTest, Errors) {
  const std::string good = *gzipData("some text that is long enough to be cut");
  std::string badCrc = good;
  badCrc[badCrc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  std::string badBody = good;
  badBody[12] = static_cast<char>(0xff);
  const struct {
    std::string name, in, want;
  } cases[] = {
      {"empty", "", "gzip reader: EOF"},
      {"magic only", "\x1f\x8b", "gzip reader: unexpected EOF"},
      {"not deflate", "\x1f\x8bnot gzip data", "gzip reader: gzip: invalid header"},
      {"name never ends", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\x03name", 14),
       "gzip reader: unexpected EOF"},
      {"cut body", good.substr(0, good.size() - 10), "gzip read: unexpected EOF"},
      {"bad checksum", badCrc, "gzip read: incorrect data check"},
      {"garbage after a member", good + "xyzxyzxyzxyz", "gzip read: gzip: invalid header"},
  };
  for (const auto& c : cases) {
    auto out = gunzipData(c.in);
    EXPECT_EQ(out.err().text(), c.want) << c.name;
  }
  auto out = gunzipData(badBody);
  EXPECT_TRUE(out.err().text().starts_with("gzip read: ")) << out.err().text();
}

}  // namespace
}  // namespace tulmar::qnats
