/*
 * Pins the text form of durations and the ways they enter and leave records. The first half
 * formats and parses on its own, and each formatted text must parse back to the same nanosecond
 * count. The second half puts durations into a small record and takes them through JSON, then
 * through database values. Both of those paths accept numbers as nanoseconds, cut fractions toward
 * zero and pass on the parser's own message for bad text.
 */
#include "helpers/duration.h"

#include <gtest/gtest.h>

namespace tulmar::helpers {
namespace {

// Plain nanosecond counts, so that expected values can be added up in the tables, as in kH + 30 *
// kMin for 1.5h.
constexpr int64_t kMs = Duration::kMillisecond;
constexpr int64_t kS = Duration::kSecond;
constexpr int64_t kMin = Duration::kMinute;
constexpr int64_t kH = Duration::kHour;

// Below a second one unit with a fraction is used, such as 2.2ms. From a minute on the smaller
// units are written even when zero, so an hour is 1h0m0s.
TEST(FormatDuration, GoText) {
  const struct {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {1000, "1\xC2\xB5s"},
      {2200 * Duration::kMicrosecond, "2.2ms"},
      {300 * kMs, "300ms"},
      {1500 * kMs, "1.5s"},
      {90 * kS, "1m30s"},
      {kH, "1h0m0s"},
      {2 * kH + 45 * kMin, "2h45m0s"},
      {kH + kMin + kS + 1, "1h1m1.000000001s"},
      {-1500 * kMs, "-1.5s"},
      {-1, "-1ns"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(Duration{c.ns}), c.text) << c.ns;
    EXPECT_EQ(Duration{c.ns}.String(), c.text);
    // Formatting loses nothing, so the text must parse to the very same count. This includes
    // INT64_MIN, whose magnitude does not fit a positive int64_t.
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.err().text();
    EXPECT_EQ(back->ns, c.ns) << c.text;
  }
  EXPECT_EQ(fmt::format("{}", Duration{90 * kS}), "1m30s");
}

// A bare 0 needs no unit, and a number may lack digits on one side of the point. The sum
// 1h1m1s1ms1us1ns ends in 1001 because 1us and 1ns make 1000 + 1.
TEST(ParseDuration, Accepts) {
  const struct {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1.5h", kH + 30 * kMin},
      {"2h45m", 2 * kH + 45 * kMin},
      {"1h0m0s", kH},
      {"300ms", 300 * kMs},
      {"1ns", 1},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"1\xCE\xBCs", 1000},  // U+03BC Greek mu
      {"-1.5s", -1500 * kMs},
      {"+2s", 2 * kS},
      {".5s", 500 * kMs},
      {"1.s", kS},
      {"1h1m1s1ms1us1ns", kH + kMin + kS + kMs + 1001},
      {"0.000000001s", 1},
      {"0.0000000019s", 1},  // finer than a nanosecond is cut
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.err().text();
    EXPECT_EQ(d->ns, c.ns) << c.text;
  }
}

// Overflow counts as invalid: 9223372036854775808ns is one past INT64_MAX, though the same digits
// with a minus sign are accepted above. Units are case-sensitive, and messages show quotes and
// non-ASCII bytes escaped.
TEST(ParseDuration, Refuses) {
  const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"3\xC3\xA4s", R"(time: unknown unit "\xc3\xa4s" in duration "3\xc3\xa4s")"},
      {"1s\"", R"(time: unknown unit "s\"" in duration "1s\"")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {" 1s", R"(time: invalid duration " 1s")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    EXPECT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.err().text(), c.err);
  }
}

}  // namespace
}  // namespace tulmar::helpers

// The Duration forms of the records: JSON text or number, database integer,
// float or text.
#include "ds/db_value.h"
#include "ds/describe.h"
#include "ds/json.h"

namespace tulmar::ds {
namespace {

// One type in two JSON forms: Timeout takes the default, text on output, while Interval is tagged
// to be an integer of nanoseconds that is left out at 0.
struct Timed {
  Duration Timeout;
  Duration Interval;
  static const Description& Describe() {
    using R = Timed;
    // Built on the first call and kept, so the returned reference stays valid.
    static const Description d = MakeDescription<R>({
        DS_FIELD(Timeout, "timeout"),
        DS_FIELD(Interval, "interval", Nanos | OmitEmpty),
    });
    return d;
  }
};

// Input may be a number of nanoseconds or text, but output is text in the normal form: "1.5h"
// comes back as "1h30m0s". Fractions are cut toward zero, so 1.9 gives 1 and -1.9 gives -1.
TEST(DurationJSON, NumberOrTextInTextOut) {
  const struct {
    const char* json;
    int64_t ns;
    const char* back;
  } cases[] = {
      {R"({"timeout":90000000000})", 90 * Duration::kSecond, R"({"timeout":"1m30s"})"},
      {R"({"timeout":"1m30s"})", 90 * Duration::kSecond, R"({"timeout":"1m30s"})"},
      {R"({"timeout":1.9})", 1, R"({"timeout":"1ns"})"},
      {R"({"timeout":-1.9})", -1, R"({"timeout":"-1ns"})"},
      {R"({"timeout":"1.5h"})", 90 * Duration::kMinute, R"({"timeout":"1h30m0s"})"},
      {R"({"timeout":"1\u00b5s"})", 1000, "{\"timeout\":\"1\xC2\xB5s\"}"},
      {R"({"timeout":0})", 0, R"({"timeout":"0s"})"},
  };
  for (const auto& c : cases) {
    auto t = Unmarshal<Timed>(c.json);
    ASSERT_TRUE(t.ok()) << c.json << ": " << t.err().text();
    EXPECT_EQ(t->Timeout.ns, c.ns) << c.json;
    // None of the inputs sets Interval, so its zero is omitted and only timeout is written.
    EXPECT_EQ(Marshal(*t).value(), c.back);
  }
  // As nanoseconds the same field type is an integer, and 0 is empty.
  Timed t{Duration{1}, Duration{30 * Duration::kSecond}};
  EXPECT_EQ(Marshal(t).value(), R"({"timeout":"1ns","interval":30000000000})");
  EXPECT_EQ(Unmarshal<Timed>(R"({"interval":30000000000})")->Interval.ns, 30 * Duration::kSecond);
  // The integer form does not take text, although the untagged field does.
  EXPECT_FALSE(Unmarshal<Timed>(R"({"interval":"30s"})").ok());
  // At the top level too.
  EXPECT_EQ(Unmarshal<Duration>("\"2s\"")->ns, 2 * Duration::kSecond);
  EXPECT_EQ(Marshal(Duration{300 * Duration::kMillisecond}).value(), "\"300ms\"");
}

// The offending value is printed in the message: null as <nil>, an object as map[...], and 1000000
// as 1e+06. The number 1e300 fails because it is far beyond the int64_t range.
TEST(DurationJSON, OtherValuesFail) {
  const struct {
    const char* json;
    const char* err;
  } cases[] = {
      {"null", "invalid duration <nil>"},
      {"true", "invalid duration true"},
      {R"({"a":1,"b":[1,"x"]})", "invalid duration map[a:1 b:[1 x]]"},
      {"[1000000,2]", "invalid duration [1e+06 2]"},
      {"\"abc\"", R"(time: invalid duration "abc")"},
      {"1e300", "invalid duration 1e+300"},
  };
  for (const auto& c : cases) {
    auto d = Unmarshal<Duration>(c.json);
    ASSERT_FALSE(d.ok()) << c.json;
    EXPECT_EQ(d.err().text(), c.err);
  }
  // Inside a record the path goes in front.
  auto t = Unmarshal<Timed>(R"({"timeout":null})");
  ASSERT_FALSE(t.ok());
  // The message itself stays the same as at the top level; only the record and key are added.
  EXPECT_EQ(t.err().text(), "Timed.timeout: invalid duration <nil>");
}

// Writing gives an integer of nanoseconds, but reading also takes floats, text and bytes.
TEST(DurationDB, Forms) {
  EXPECT_EQ(DurationToDB(Duration{5}), DBValue(int64_t{5}));
  const struct {
    DBValue v;
    int64_t ns;
  } ok[] = {
      {int64_t{90000000000}, 90 * Duration::kSecond},
      {2.9, 2},
      {-2.9, -2},
      {std::string("2s"), 2 * Duration::kSecond},
      {Bytes("1m"), Duration::kMinute},
  };
  // 2.9 gives 2 and -2.9 gives -2, the same cut toward zero as in JSON.
  for (const auto& c : ok) {
    auto d = DurationFromDB(c.v);
    ASSERT_TRUE(d.ok()) << PrintDBValue(c.v) << ": " << d.err().text();
    EXPECT_EQ(d->ns, c.ns);
  }
  // Text without a unit is refused even when it is a number: "2" is not read as 2 ns, while the
  // integer 2 would be.
  const struct {
    DBValue v;
    const char* err;
  } bad[] = {
      {DBValue{}, "invalid duration <nil>"},
      {true, "invalid duration true"},
      {1e300, "invalid duration 1e+300"},
      {std::string("2"), R"(time: missing unit in duration "2")"},
      {helpers::Time::FromUnix(0, 500000000), "invalid duration 1970-01-01 00:00:00.5 +0000 UTC"},
  };
  for (const auto& c : bad) {
    auto d = DurationFromDB(c.v);
    ASSERT_FALSE(d.ok()) << c.err;
    EXPECT_EQ(d.err().text(), c.err);
  }
}

}  // namespace
}  // namespace tulmar::ds
