#include "helpers/title_case.h"

#include <gtest/gtest.h>

#include <string>

namespace tulmar::helpers {
namespace {

TEST(TitleCase, Keys) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"new york", "New York"},
      {"NEW YORK", "New York"},
      {"saint-étienne", "Saint-Étienne"},
      {"SAINT-ÉTIENNE", "Saint-Étienne"},
      {"o'brien", "O'brien"},
      {"st. louis", "St. Louis"},
      {"a''b", "A''B"},
      {"a:b", "A:b"},
      {"'a", "'A"},
      {"", ""},
      {"   ", "   "},
      {"paris", "Paris"},
      {"PARIS", "Paris"},
      {"mcAllen", "Mcallen"},           // an inner capital is lost
      {"e\u0301tienne", "E\u0301tienne"},  // a combining mark continues the word
      {"1st avenue", "1St Avenue"},     // the first cased letter, not the first letter
      {"los_angeles", "Los_angeles"},   // a connector continues the word
      {"(san) josé/costa", "(San) José/Costa"},
      {"ǆemal", "ǅemal"},               // title case, not upper case
      {"straße", "Straße"},
      {"\xff" "abc", "\xff" "Abc"},      // a stray byte is kept and ends a word
      {"ab\xc3", "Ab\xc3"},              // so is a cut sequence
  };
  for (const Case& c : cases) EXPECT_EQ(TitleCase(c.in), c.want) << c.in;
}

TEST(TitleCase, AnyLengthGivesAKey) {
  const std::string longName(100000, 'x');
  const std::string key = TitleCase(longName);
  ASSERT_EQ(key.size(), longName.size());
  EXPECT_EQ(key[0], 'X');
  EXPECT_EQ(key.substr(1), longName.substr(1));
}

}  // namespace
}  // namespace tulmar::helpers
