// TOTP codes, enrolment texts and the QR image, checked against oathtool and
// zbarimg; the clock is a FakeClock throughout.

#include "mfa/totp.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ds/json.h"
#include "helpers/base64.h"
#include "helpers/time.h"
#include "mfa/otpauth.h"
#include "tokens/base32.h"

namespace tulmar::mfa {
namespace {

using helpers::Duration;
using helpers::FakeClock;
using helpers::Time;

// RFC 6238's SHA-1 seed "12345678901234567890".
constexpr std::string_view kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// The blank is deliberate in its effect: it has to appear as %20 both in the label and in the
// issuer parameter of the URI.
constexpr std::string_view kIssuer = "Quellor Zaruzivara";

// Standard output of a command line made only of our own fixed words.
std::string RunCommand(const std::string& command) {
  FILE* f = popen(command.c_str(), "r");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return "";
  }
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // Called after the output was read to its end, so the command cannot be stuck on a full pipe. A
  // bad exit status fails the test, but the text read so far is still returned.
  const int status = pclose(f);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed: " << status;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Records every key it is asked to mark; `fail` makes it a broken store.
class RecordingCodeStore : public UsedCodeStore {
 public:
  // The call is recorded before the failure is returned, so a test can see that a broken store was
  // asked. The loop stops short of the last key, the one just added, so true means this key came
  // for the first time.
  helpers::Res<bool> MarkUsed(std::string_view key, Duration ttl) const override {
    keys.emplace_back(key);
    ttls.push_back(ttl);
    if (fail) return helpers::Res<bool>(false, helpers::Error::New("store down"));
    for (size_t i = 0; i + 1 < keys.size(); ++i)
      if (keys[i] == key) return false;
    return true;
  }
  bool fail = false;
  mutable std::vector<std::string> keys;
  mutable std::vector<Duration> ttls;
};

class TOTPClockTest : public ::testing::Test {
 protected:
  void SetUp() override { helpers::SetClockForTesting(&clock_); }
  void TearDown() override { helpers::SetClockForTesting(nullptr); }
  void at(int64_t unix) { clock_.Set(Time::FromUnix(unix)); }

  // The last second of its 30-second step, which runs from 1111111080 to 1111111109. Moving the
  // clock by 30 therefore lands exactly one step away.
  FakeClock clock_{Time::FromUnix(1111111109)};
  TOTP totp_{std::string(kIssuer)};
};

TEST(TOTPCode, RFCSeedAndOathtoolAgree) {
  auto code = CodeAt(kRFCSecret, Time::FromUnix(1111111109));
  ASSERT_TRUE(code.ok()) << code.err().text();
  EXPECT_EQ(*code, "081804");

  // A fixed seed makes each run use the same secrets and times. Twenty bytes encode to 32 base32
  // characters without padding, and the times reach almost 3000000000, beyond what a signed 32-bit
  // integer holds.
  std::mt19937_64 rng(20240917);
  for (int i = 0; i < 8; ++i) {
    std::string bytes(20, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const std::string secret = tokens::Base32Encode(bytes);
    const int64_t t = 1000000000 + static_cast<int64_t>(rng() % 2000000000);
    auto got = CodeAt(secret, Time::FromUnix(t));
    ASSERT_TRUE(got.ok()) << got.err().text();
    // -b reads the secret as base32 and -N sets the time. The oathtool program has to be
    // installed, or RunCommand fails the test.
    EXPECT_EQ(*got, RunCommand("oathtool --totp -b -N @" + std::to_string(t) + " " + secret)) << secret << " " << t;
  }
  EXPECT_FALSE(CodeAt("not base32!", Time::FromUnix(0)).ok());
}

TEST_F(TOTPClockTest, OneStepOfToleranceEachWay) {
  // The code belongs to the step of 1111111109. At -30 and +30 the clock is in the neighbouring
  // steps and the code still passes; at 60 seconds it is two steps away and is refused.
  const struct {
    int64_t shift;
    bool accepted;
  } cases[] = {{0, true}, {-30, true}, {30, true}, {-60, false}, {60, false}};
  for (const auto& c : cases) {
    at(1111111109 + c.shift);
    RecordingCodeStore store;
    EXPECT_EQ(totp_.Verify(42, kRFCSecret, "081804", store), c.accepted) << c.shift;
    // A refused code must not reach the store at all, or wrong guesses would fill it with marks.
    EXPECT_EQ(store.keys.size(), c.accepted ? 1u : 0u) << c.shift;
  }
}

TEST_F(TOTPClockTest, VerifyOnlyMarksValidCodes) {
  // "0081804" is refused although its last six digits are right, so the length is checked and not
  // cut to fit. When the store fails the code is valid and was put to the store, yet the answer is
  // no: without a mark, reuse could not be ruled out.
  const struct {
    const char* name;
    std::string_view secret;
    const char* code;
    bool storeFails;
    bool want;
    const char* key;  // what the store is asked to mark; null: nothing
  } cases[] = {
      {"valid", kRFCSecret, "081804", false, true, "totp:42:081804"},
      {"blanks trimmed", kRFCSecret, " \t081804\n", false, true, "totp:42:081804"},
      {"five digits", kRFCSecret, "81804", false, false, nullptr},
      {"seven digits", kRFCSecret, "0081804", false, false, nullptr},
      {"inner blank", kRFCSecret, "081 804", false, false, nullptr},
      {"wrong code", kRFCSecret, "081805", false, false, nullptr},
      {"empty", kRFCSecret, "", false, false, nullptr},
      {"secret not base32", "gezdgnbv!", "081804", false, false, nullptr},
      {"store fails", kRFCSecret, "081804", true, false, "totp:42:081804"},
  };
  for (const auto& c : cases) {
    RecordingCodeStore store;
    store.fail = c.storeFails;
    EXPECT_EQ(totp_.Verify(42, c.secret, c.code, store), c.want) << c.name;
    if (c.key == nullptr) {
      EXPECT_TRUE(store.keys.empty()) << c.name;
    } else {
      ASSERT_EQ(store.keys.size(), 1u) << c.name;
      EXPECT_EQ(store.keys[0], c.key) << c.name;
      // A code is accepted in its own step and one on each side, 90 seconds in all. The mark lasts
      // 120 seconds and so outlives every moment at which the code could be used again.
      EXPECT_EQ(store.ttls[0].ns, 2 * Duration::kMinute) << c.name;
    }
  }
  // A mark that exists already refuses the code.
  RecordingCodeStore store;
  EXPECT_TRUE(totp_.Verify(42, kRFCSecret, "081804", store));
  EXPECT_FALSE(totp_.Verify(42, kRFCSecret, "081804", store));
}

// The PNG inside a data URL, its width and height from the IHDR chunk.
struct DataURLImage {
  std::string png;
  uint32_t width = 0, height = 0;
};

DataURLImage DecodeDataURL(const std::string& url) {
  DataURLImage out;
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  // ASSERT macros work only in functions returning void, so each check here is an EXPECT followed
  // by a return. A caller then sees a size of 0 by 0.
  EXPECT_TRUE(url.starts_with(kPrefix)) << url.substr(0, 40);
  if (!url.starts_with(kPrefix)) return out;
  auto png = helpers::DecodeStdBase64(std::string_view(url).substr(kPrefix.size()));
  EXPECT_TRUE(png.ok()) << png.err().text();
  if (!png.ok()) return out;
  out.png = *png;
  EXPECT_TRUE(out.png.starts_with("\x89PNG\r\n\x1a\n"));
  // 8 bytes of signature, 4 of chunk length, 4 of chunk type, then 4 each for width and height
  // make 24. The two numbers therefore start at 16 and 20.
  EXPECT_GE(out.png.size(), 24u);
  if (out.png.size() < 24) return out;
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    // PNG stores numbers with the highest byte first. The cast to unsigned char keeps bytes above
    // 0x7F from being sign-extended and spoiling the upper bits.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(out.png[at + i]);
    return v;
  };
  out.width = be32(16);
  out.height = be32(20);
  return out;
}

// What zbarimg reads from the PNG.
std::string ScanQR(const std::string& png) {
  char path[] = "/tmp/tulmar-mfa-qr-XXXXXX.png";
  // The 4 is the length of ".png", which has to stay behind the X's that are replaced.
  const int fd = mkstemps(path, 4);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "";
  close(fd);
  // The stream is a temporary and is closed at the end of this statement, so the file is complete
  // before zbarimg opens it.
  std::ofstream(path, std::ios::binary) << png;
  std::string text = RunCommand(std::string("zbarimg --raw -q ") + path + " 2>/dev/null");
  unlink(path);
  return text;
}

TEST(TOTPEnroll, URIAndImage) {
  const TOTP totp{std::string(kIssuer)};
  const std::string prefix =
      "otpauth://totp/Quellor%20Zaruzivara:alice?algorithm=SHA1&digits=6&issuer=Quellor%20Zaruzivara&period=30&secret=";
  auto first = totp.Enroll("alice");
  ASSERT_TRUE(first.ok()) << first.err().text();
  ASSERT_TRUE(first->otpauthURL.starts_with(prefix)) << first->otpauthURL;
  // The secret is the last parameter, so whatever follows the prefix must be the secret and
  // nothing else.
  EXPECT_EQ(first->otpauthURL.substr(prefix.size()), first->secret);
  // 20 random bytes are 160 bits, and at 5 bits a character that makes 32.
  EXPECT_EQ(first->secret.size(), 32u);
  EXPECT_EQ(first->secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << first->secret;
  auto second = totp.Enroll("alice");
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->secret, first->secret);

  // The long name gives a longer URI and so a denser code, which must still fit the same 200 by
  // 200 pixels and be readable.
  for (const std::string& name : {std::string("alice"), std::string(60, 'n')}) {
    auto e = totp.Enroll(name);
    ASSERT_TRUE(e.ok()) << e.err().text();
    const DataURLImage img = DecodeDataURL(e->qrCodeURL);
    EXPECT_EQ(img.width, 200u) << name;
    EXPECT_EQ(img.height, 200u) << name;
    EXPECT_EQ(ScanQR(img.png), e->otpauthURL) << name;
  }
}

TEST(TOTPEnroll, LabelEscapingAndRefusals) {
  const TOTP totp{std::string(kIssuer)};
  auto e = totp.Enroll("a b/c");
  ASSERT_TRUE(e.ok()) << e.err().text();
  EXPECT_TRUE(e->otpauthURL.starts_with("otpauth://totp/Quellor%20Zaruzivara:a%20b/c?algorithm=SHA1&")) << e->otpauthURL;

  // The two functions differ in '/', ',' and ';', which only the segment form escapes; ':' stays
  // in both. Bytes outside ASCII are escaped one by one, so the two bytes of "\xc3\xa9" become
  // %C3%A9.
  const struct {
    const char* text;
    std::string path, segment;
  } escapes[] = {
      {"a b", "a%20b", "a%20b"},
      {"x/y:z", "x/y:z", "x%2Fy:z"},
      {"q?r#s%", "q%3Fr%23s%25", "q%3Fr%23s%25"},
      {"c,d;e", "c,d;e", "c%2Cd%3Be"},
      {"\xc3\xa9-_.~", "%C3%A9-_.~", "%C3%A9-_.~"},
  };
  for (const auto& c : escapes) {
    EXPECT_EQ(EscapePath(c.text), c.path) << c.text;
    EXPECT_EQ(EscapePathSegment(c.text), c.segment) << c.text;
  }

  auto empty = totp.Enroll("");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.err().text().starts_with("generate totp key: ")) << empty.err().text();
  // The prefix alone is not enough; a cause has to follow it.
  EXPECT_GT(empty.err().text().size(), std::string_view("generate totp key: ").size());
  auto noIssuer = TOTP("").Enroll("alice");
  ASSERT_FALSE(noIssuer.ok());
  EXPECT_TRUE(noIssuer.err().text().starts_with("generate totp key: ")) << noIssuer.err().text();
}

}  // namespace
}  // namespace tulmar::mfa
