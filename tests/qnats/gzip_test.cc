/*
 * Tests the gzip helpers from compressing and recognising to inflating under a size bound. Valid
 * input has to survive a round trip, while damaged input has to fail with a fixed text that tells
 * a bad header from a bad body. The default bound and the count of refusals belong to the whole
 * process, so the tests compare the count with its value at the start and put the bound back when
 * done.
 */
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
  // Covers no input at all, a single byte, text that shrinks to almost nothing, and 1 MiB that
  // does not shrink.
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
  // The trailer is 8 bytes, the checksum first and the length after it, so the sixth byte from the
  // end is the third byte of the checksum.
  badCrc[badCrc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  std::string badBody = good;
  // The header takes 10 bytes when it has no optional fields, so index 12 lies in the compressed
  // data. Where the decoder trips over it is not fixed, so the check at the end looks at the
  // prefix of the error alone.
  badBody[12] = static_cast<char>(0xff);
  // "gzip reader:" marks a failure in the first header, "gzip read:" one after it. Cutting 10
  // bytes removes the 8-byte trailer and the last 2 bytes of compressed data. The unfinished name
  // has its length of 14 spelled out because the literal contains zero bytes.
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

// A bomb is given up at the bound: the error names the bound, carries it
// and is counted; a payload of exactly the bound still inflates.
TEST(GzipTest, InflationIsBounded) {
  const std::string bomb = *gzipData(std::string(size_t{8} << 20, '\0'));  // about 8 KiB
  EXPECT_LT(bomb.size(), size_t{16} << 10);
  const int64_t refused = InflateRefusals();
  auto out = gunzipData(bomb, int64_t{1} << 20);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.err().text(), "gzip payload inflates to more than 1048576 bytes");
  const auto* sizes = out.err().As<InflateBoundExceeded>();
  ASSERT_NE(sizes, nullptr);
  EXPECT_EQ(sizes->bound, int64_t{1} << 20);
  EXPECT_EQ(InflateRefusals(), refused + 1);

  const std::string exact(size_t{1} << 20, 'e');
  auto fits = gunzipData(*gzipData(exact), int64_t{1} << 20);
  ASSERT_TRUE(fits.ok()) << fits.err().text();
  EXPECT_EQ(*fits, exact);
  // A single byte over the bound is enough for a refusal.
  auto over = gunzipData(*gzipData(exact + "e"), int64_t{1} << 20);
  EXPECT_NE(over.err().As<InflateBoundExceeded>(), nullptr);
  // Members one after another count together.
  const std::string half = *gzipData(std::string(size_t{600} << 10, 'h'));
  // Each member inflates to 600 KiB and would pass alone; together they make 1200 KiB against a
  // bound of 1024 KiB.
  EXPECT_NE(gunzipData(half + half, int64_t{1} << 20).err().As<InflateBoundExceeded>(), nullptr);
  // No bound: the whole text.
  auto whole = gunzipData(bomb, 0);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->size(), size_t{8} << 20);
  // The three refusals are the bomb, the text one byte too long and the joined members; the
  // inflations that worked add nothing.
  EXPECT_EQ(InflateRefusals(), refused + 3);
}

// The process-wide bound: 4 x the bus maximum unless set, never more than
// 64 MiB; the one-argument gunzip uses it.
TEST(GzipTest, ProcessBound) {
  // The first argument is the configured bound, with 0 for unset, and the second the bus maximum.
  // 4 x 8 MiB gives 32 MiB; 4 x 64 MiB would be 256 MiB and is cut to 64 MiB. An unknown bus
  // maximum of 0 gives the cap as well, and so does a configured bound above it.
  EXPECT_EQ(InflateBoundFor(0, 8 << 20), int64_t{32} << 20);
  EXPECT_EQ(InflateBoundFor(0, 1 << 20), int64_t{4} << 20);
  EXPECT_EQ(InflateBoundFor(0, int64_t{64} << 20), kMaxInflateBound);
  EXPECT_EQ(InflateBoundFor(0, 0), kMaxInflateBound);
  EXPECT_EQ(InflateBoundFor(5000, 8 << 20), 5000);
  EXPECT_EQ(InflateBoundFor(int64_t{1} << 40, 8 << 20), kMaxInflateBound);

  const int64_t was = InflateBound();
  SetInflateBound(1 << 16);
  EXPECT_EQ(InflateBound(), 1 << 16);
  // The bound is now 65536, so 70000 bytes are refused and 60000 pass.
  EXPECT_NE(gunzipData(*gzipData(std::string(70000, 'x'))).err().As<InflateBoundExceeded>(), nullptr);
  EXPECT_TRUE(gunzipData(*gzipData(std::string(60000, 'x'))).ok());
  SetInflateBound(0);
  EXPECT_EQ(InflateBound(), kMaxInflateBound);
  // Other tests in this process inflate with the same bound, so the old value is restored.
  SetInflateBound(was);
}

}  // namespace
}  // namespace tulmar::qnats
