/*
 * Runs CSVReader over in-memory text and checks what it yields or why it stops. One helper drains
 * the reader into owned strings; accepted texts are then compared field by field, refused ones by
 * a part of the error message. The inputs sit in tables of named cases, and the name is printed
 * with a failure.
 */
#include "mmdb/csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/res.h"

namespace tulmar::mmdb {
namespace {

using ::testing::HasSubstr;
using Rows = std::vector<std::vector<std::string>>;

// Every record, or the reader's error.
helpers::Res<Rows> readAll(std::string_view text) {
  CSVReader reader(text);
  // The same vector goes into each Next call; its views are copied into strings before the
  // following call, so the rows don't depend on how long the views live.
  std::vector<std::string_view> fields;
  Rows out;
  while (reader.Next(fields)) out.emplace_back(fields.begin(), fields.end());
  // Next returns false at the end of the text and on a refused record alike, so err() has to be
  // asked after the loop. Rows read before an error are dropped.
  if (reader.err()) return reader.err();
  return out;
}

TEST(CSVReaderTest, ReadsRecords) {
  struct Case {
    const char* name;
    std::string text;
    Rows want;
  } cases[] = {
      {"plain", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"no final line end", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"CRLF line ends", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"empty fields", ",\na,\n,b\n", {{"", ""}, {"a", ""}, {"", "b"}}},
      {"quoted comma, quote and line ends", "\"x,y\",\"say \"\"hi\"\"\"\n\"two\nlines\",\"\"\n",
       {{"x,y", "say \"hi\""}, {"two\nlines", ""}}},
      {"several doubled quotes in one record", "\"a\"\"b\",\"\"\"\",\"c\"\"\"\n", {{"a\"b", "\"", "c\""}}},
      {"a comma ends the text", "a,b\nc,", {{"a", "b"}, {"c", ""}}},
      {"leading and trailing spaces kept", " a , b\n", {{" a ", " b"}}},
      {"a hash is text", "#a,b\n", {{"#a", "b"}}},
      {"a lone CR is text", "a\rb,c\n", {{"a\rb", "c"}}},
      {"empty lines hold no record", "a,b\n\n\r\nc,d\n\n", {{"a", "b"}, {"c", "d"}}},
      {"nothing at all", "", {}},
  };
  for (const Case& c : cases) {
    auto got = readAll(c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CSVReaderTest, RefusesWhatIsNotCSV) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"fewer fields", "a,b,c\nd,e\n", "record on line 2 has 2 fields, the first record has 3"},
      {"more fields", "a\nb\nc,d\n", "record on line 3 has 2 fields, the first record has 1"},
      {"count after a quoted line end", "\"a\nb\",c\nd\n", "record on line 3 has 1 fields"},
      {"quote inside an unquoted field", "a,b\"c\n", "line 1, column 4: a quote inside an unquoted field"},
      {"quote after a leading space", "a, \"b\"\n", "line 1, column 4: a quote inside an unquoted field"},
      {"text after the closing quote", "a,\"b\"c\n", "line 1, column 6: text after the closing quote"},
      {"quote never closed", "a,b\nc,\"d\ne\n", "line 2, column 3: a quoted field is never closed"},
  };
  for (const Case& c : cases) {
    auto got = readAll(c.text);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_THAT(got.err().text(), HasSubstr(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace tulmar::mmdb
