#include "helpers/excerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace tulmar::helpers {
namespace {

TEST(Excerpt, ShortTextAsItIs) {
  EXPECT_EQ(Excerpt(""), "");
  EXPECT_EQ(Excerpt("bi-nul"), "bi-nul");
  const std::string full(kExcerptBytes, 'a');
  EXPECT_EQ(Excerpt(full), full);
  EXPECT_FALSE(ExcerptCuts(full));
}

TEST(Excerpt, LongTextCutAndMarked) {
  const std::string name(100000, 'n');
  const std::string e = Excerpt(name);
  EXPECT_TRUE(ExcerptCuts(name));
  EXPECT_EQ(e, std::string(kExcerptBytes, 'n') + "\u2026 [cut: 100000 bytes]");
  EXPECT_EQ(Excerpt("abcdef", 3), "abc\u2026 [cut: 6 bytes]");
}

TEST(Excerpt, NeverSplitsACharacter) {
  // "é" is two bytes: a cut after 3 bytes would split the second one.
  const std::string text = "a\u00e9\u00e9\u00e9";
  EXPECT_EQ(Excerpt(text, 3), "a\u00e9\u2026 [cut: 7 bytes]");
  // A four-byte character at the cut goes whole.
  EXPECT_EQ(Excerpt("ab\U0001F600cd", 4), "ab\u2026 [cut: 8 bytes]");
}

}  // namespace
}  // namespace tulmar::helpers
