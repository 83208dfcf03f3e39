/*
 * Checks the quoting of arbitrary bytes as a printable literal, and the UTF-8 encoding and
 * decoding of single code points.
 */
#include "helpers/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tulmar::helpers {
namespace {

TEST(Quote, MatchesGoPercentQ) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"a\0b"s, R"("a\x00b")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},         // invalid byte
      {"a\xc3", R"("a\xc3")"},       // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},  // é, €
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},  // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero-width space
      {"\xe3\x80\x80", R"("\u3000")"},  // ideographic space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"'", R"("'")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Quote, DecodeAndAppendRuneRoundTrip) {
  // These cover encoded lengths of one to four bytes, up to the highest code point.
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    size_t len = 0;
    EXPECT_EQ(DecodeRune(s, 0, len), r);
    EXPECT_EQ(len, s.size());
  }
  size_t len = 0;
  // A truncated sequence consumes one byte, so decoding can resume at the next; a real U+FFFD has
  // length 3.
  EXPECT_EQ(DecodeRune("\xe2\x82", 0, len), 0xFFFDu);
  EXPECT_EQ(len, 1u);
}

}  // namespace
}  // namespace tulmar::helpers
