/*
 * Table tests for the conversion between option values and text. ParseValue reads a text into the
 * type of a sample value, FormatValue writes a value out again, and ZeroText and GoTypeName depend
 * on the value's type alone. The expected texts follow Go's conventions for literals, printing and
 * type names, so Int and int64_t are separate types here although both hold 64 bits.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "args/value.h"

namespace tulmar::args {
namespace {

// One row of the parse table. The sample in `like` only picks the type: with the sample `true`,
// the text "0" still gives false.
struct ValueParseCase {
  Value like;
  std::string text;
  Value want;       // monostate: an error is expected
  std::string err;  // its text
};

// A bare number is no duration unless it is 0, so "10" is refused, while "2h45m" gives 120 + 45 =
// 165 minutes. A hexadecimal float needs its exponent: "0x1p-2" is 1 / 4 = 0.25, but "0x1" is
// refused.
TEST(ValueTest, ParsesCommandLineForms) {
  // One underscore may stand between digits or after a base prefix, never first, last or doubled.
  // "08" fails because the leading 0 selects octal, which has no digit 8. Too large a number gets
  // its own error text, but "-1" for an unsigned type is a parse error.
  const ValueParseCase cases[] = {
      {Int{}, "42", Int{42}, ""},
      {Int{}, "-42", Int{-42}, ""},
      {Int{}, "+7", Int{7}, ""},
      {Int{}, "0x1F", Int{31}, ""},
      {Int{}, "0X1f", Int{31}, ""},
      {Int{}, "0o17", Int{15}, ""},
      {Int{}, "017", Int{15}, ""},  // a leading 0 is octal
      {Int{}, "0b101", Int{5}, ""},
      {Int{}, "0", Int{0}, ""},
      {Int{}, "1_000", Int{1000}, ""},
      {Int{}, "0x_1F", Int{31}, ""},
      {Int{}, "_1", {}, "parse error"},
      {Int{}, "1__0", {}, "parse error"},
      {Int{}, "1_", {}, "parse error"},
      {Int{}, "0x", {}, "parse error"},
      {Int{}, "08", {}, "parse error"},
      {Int{}, "", {}, "parse error"},
      {Int{}, "abc", {}, "parse error"},
      {Int{}, "1.5", {}, "parse error"},
      {Int{}, "9223372036854775807", Int{INT64_MAX}, ""},
      {Int{}, "-9223372036854775808", Int{INT64_MIN}, ""},
      {Int{}, "9223372036854775808", {}, "value out of range"},
      {int64_t{}, "0x10", int64_t{16}, ""},
      {uint64_t{}, "18446744073709551615", uint64_t{UINT64_MAX}, ""},
      {uint64_t{}, "-1", {}, "parse error"},
      {uint64_t{}, "18446744073709551616", {}, "value out of range"},
      {true, "1", true, ""},
      {true, "t", true, ""},
      {true, "T", true, ""},
      {true, "TRUE", true, ""},
      {true, "true", true, ""},
      {true, "True", true, ""},
      {true, "0", false, ""},
      {true, "f", false, ""},
      {true, "F", false, ""},
      {true, "FALSE", false, ""},
      {true, "false", false, ""},
      {true, "False", false, ""},
      {true, "yes", {}, "parse error"},
      {true, "tRUE", {}, "parse error"},
      {Duration{}, "300ms", Duration{300 * Duration::kMillisecond}, ""},
      {Duration{}, "1.5h", Duration{90 * Duration::kMinute}, ""},
      {Duration{}, "2h45m", Duration{165 * Duration::kMinute}, ""},
      {Duration{}, "0", Duration{0}, ""},
      {Duration{}, "10", {}, "parse error"},
      {Duration{}, "abc", {}, "parse error"},
      {0.0, "1.5", 1.5, ""},
      {0.0, "-2e3", -2000.0, ""},
      {0.0, "0x1p-2", 0.25, ""},
      {0.0, "1_000.5", 1000.5, ""},
      {0.0, "1e400", {}, "value out of range"},
      {0.0, "1.5x", {}, "parse error"},
      {0.0, "0x1", {}, "parse error"},
      {std::string{}, "", std::string{}, ""},
      {std::string{}, " as is ", std::string(" as is "), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseValue(c.like, c.text);
    if (std::holds_alternative<std::monostate>(c.want)) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().text(), c.err);
    } else {
      ASSERT_TRUE(got.ok()) << got.err().text();
      // Variants are equal only if they hold the same alternative, so this checks the type too:
      // Int{16} would not match int64_t{16}.
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ValueTest, FloatInfinityAndNaN) {
  auto inf = ParseValue(0.0, "-Infinity");
  ASSERT_TRUE(inf.ok());
  EXPECT_TRUE(std::isinf(std::get<double>(*inf)));
  // NaN is not equal even to itself, so it cannot be a row of the table above.
  auto nan = ParseValue(0.0, "NaN");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(std::get<double>(*nan)));
}

TEST(ValueTest, FormatsLikePercentV) {
  // The float rows sit on both sides of the switch to exponent form: 123456 is plain and 1e6 is
  // not, 0.0001 is plain and 0.00001 is not. A duration keeps its smaller units once a larger one
  // is written, hence "8760h0m0s".
  const std::pair<Value, std::string> cases[] = {
      {std::string("x y"), "x y"},
      {Int{5432}, "5432"},
      {int64_t{-3}, "-3"},
      {true, "true"},
      {false, "false"},
      {Duration{0}, "0s"},
      {Duration{8760 * Duration::kHour}, "8760h0m0s"},
      {Duration{Duration::kMinute}, "1m0s"},
      {0.0, "0"},
      {1.5, "1.5"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1e21, "1e+21"},
      {-0.5, "-0.5"},
      {Value{}, "<nil>"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatValue(v), want);
}

// The result is the text of the type's zero, whatever the value: 5 gives "0" and a duration of 5
// gives "0s".
TEST(ValueTest, ZeroTexts) {
  EXPECT_EQ(ZeroText(std::string("a")), "");
  EXPECT_EQ(ZeroText(Int{5}), "0");
  EXPECT_EQ(ZeroText(true), "false");
  EXPECT_EQ(ZeroText(Duration{5}), "0s");
  EXPECT_EQ(ZeroText(2.5), "0");
}

TEST(ValueTest, GoTypeNames) {
  EXPECT_EQ(GoTypeName(Int{}), "int");
  EXPECT_EQ(GoTypeName(int64_t{}), "int64");
  EXPECT_EQ(GoTypeName(Duration{}), "time.Duration");
  EXPECT_EQ(GoTypeName(std::string{}), "string");
  EXPECT_EQ(GoTypeName(0.0), "float64");
  EXPECT_EQ(GoTypeName(Value{}), "<nil>");
}

}  // namespace
}  // namespace tulmar::args
