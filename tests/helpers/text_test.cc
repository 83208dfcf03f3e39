#include "helpers/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tulmar::helpers {
namespace {

TEST(SnakeCase, Names) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"PrivateTokenID", "private_token_id"},
      {"HTTPResponseCode", "http_response_code"},
      {"QTXGroupID", "qtx_group_id"},
      {"IPv4MinMask", "i_pv4_min_mask"},
      {" Agent-Name x ", "agent_name_x"},
      {"a.__b", "a.b"},
      {"ID", "id"},
      {"name", "name"},
      {"already_snake", "already_snake"},
      {"A__B", "a_b"},
      {"\tTrimMe\n", "trim_me"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SnakeCase(c.in), c.want) << c.in;
}

TEST(Levenshtein, Distances) {
  EXPECT_EQ(Levenshtein("book", "back"), 2);
  EXPECT_EQ(Levenshtein("", "abc"), 3);
  EXPECT_EQ(Levenshtein("abc", ""), 3);
  EXPECT_EQ(Levenshtein("", ""), 0);
  EXPECT_EQ(Levenshtein("kitten", "sitting"), 3);
  EXPECT_EQ(Levenshtein("flaw", "lawn"), 2);
  // Bytes, not characters: é is two bytes apart from e.
  EXPECT_EQ(Levenshtein("\xc3\xa9", "e"), 2);
}

TEST(LongestCommonSubstring, Lengths) {
  EXPECT_EQ(LongestCommonSubstring("abc", "abc"), 3);
  EXPECT_EQ(LongestCommonSubstring("abc", "axc"), 2);
  EXPECT_EQ(LongestCommonSubstring("", "abc"), 0);
  EXPECT_EQ(LongestCommonSubstring("abc", ""), 0);
  EXPECT_EQ(LongestCommonSubstring("abcdef", "acf"), 3);  // a subsequence
  EXPECT_EQ(LongestCommonSubstring("xyz", "abc"), 0);
  // Equal texts count bytes, others count characters.
  EXPECT_EQ(LongestCommonSubstring("\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"), 5);
  EXPECT_EQ(LongestCommonSubstring("\xc3\xa9t\xc3\xa9", "\xc3\xa9t"), 2);
}

TEST(ParseVersion, Texts) {
  struct Case {
    const char* in;
    int64_t major, minor, patch;
    bool ok;
  } cases[] = {
      {"7.6.0", 7, 6, 0, true},
      {"7.6", 0, 0, 0, false},
      {"7.6.0-rc1", 0, 0, 0, false},
      {"7.6.0.1", 7, 6, 0, true},
      {"7.6.0.x", 7, 6, 0, true},
      {"10.20.30", 10, 20, 30, true},
      {"-1.+2.3", -1, 2, 3, true},
      {"7..0", 0, 0, 0, false},
      {"7.6.", 0, 0, 0, false},
      {" 7.6.0", 0, 0, 0, false},
      {"v7.6.0", 0, 0, 0, false},
      {"N/A", 0, 0, 0, false},
      {"", 0, 0, 0, false},
      {"99999999999999999999.0.0", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    const Version v = ParseVersion(c.in);
    EXPECT_EQ(v.ok, c.ok) << c.in;
    EXPECT_EQ(v.major, c.major) << c.in;
    EXPECT_EQ(v.minor, c.minor) << c.in;
    EXPECT_EQ(v.patch, c.patch) << c.in;
  }
}

}  // namespace
}  // namespace tulmar::helpers
