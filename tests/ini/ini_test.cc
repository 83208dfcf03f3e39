/*
 * Runs Reader over INI text held in strings and over files written to a temporary directory.
 * Parsing is checked from a table of inputs: each row gets a fresh Reader, then either the exact
 * error text or a list of lookups is compared. The other tests follow one Reader through several
 * calls, to pin what a lookup returns for differing letter case and what a Reader still holds
 * after a failed Parse or Load. An Error that tests true means failure, so success is written as
 * ASSERT_FALSE.
 */
#include "ini/ini.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "file/file.h"

namespace tulmar::ini {
namespace {

using helpers::Error;

// One expected lookup. The section and item may be spelled in a different letter case from the
// content, as "A.B-C_D" is for the header [a.b-c_d].
struct Want {
  std::string section, item, value;
};

// A row with a non-empty err is finished once the error is compared, so its want list would be
// ignored.
struct Case {
  const char* name;
  std::string content;
  std::string err;          // empty: parses
  std::vector<Want> want;   // looked up with GetItem after a good parse
};

TEST(IniParse, Cases) {
  // Items before any header already create the section "global". That is why "a=1\n[global]" is a
  // duplicate, while "[Global]\na=1" opens the section once and then fills it.
  const std::vector<Case> cases = {
      {"items before a header are global", "a=1\n[s]\nb=2", "", {{"global", "a", "1"}, {"s", "b", "2"}}},
      {"global header after global items", "a=1\n[global]\nb=2", "Duplicate section names not allowed: [global]", {}},
      {"global header first is fine", "[Global]\na=1", "", {{"global", "a", "1"}}},
      {"headers differing in case", "[A]\n[a]", "Duplicate section names not allowed: [a]", {}},
      {"blank header", "[ ]", "Invalid section name []. Only alphanumerics are allowed", {}},
      {"empty header", "[]", "Invalid section name []. Only alphanumerics are allowed", {}},
      {"dots dashes underscores inside", "[a.b-c_d]\nx=1", "", {{"A.B-C_D", "x", "1"}}},
      {"leading dash", "[-a]", "Invalid section name [-a]. Only alphanumerics are allowed", {}},
      {"trailing dash", "[a-]", "Invalid section name [a-]. Only alphanumerics are allowed", {}},
      {"blank inside", "[a b]", "Invalid section name [a b]. Only alphanumerics are allowed", {}},
      {"single character", "[x]\nk=v", "", {{"x", "k", "v"}}},
      {"header without closing bracket", "[abc", "No valid key-value separator found here: [abc", {}},
      {"line without separator", "[s]\n  just text  ", "No valid key-value separator found here: just text", {}},
      {"value holds =", "a=b=c", "", {{"global", "a", "b=c"}}},
      {"empty value", "a=", "", {{"global", "a", ""}}},
      {"empty name", "=x", "", {{"global", "", "x"}}},
      {"items differing in case", "K=1\nk=2", "Duplicate item k in section [global]", {}},
      {"duplicate item reported lower-cased", "[Sec]\nKey=1\nKEY=2", "Duplicate item key in section [sec]", {}},
      {"same item in two sections", "[a]\nk=1\n[b]\nk=2", "", {{"a", "k", "1"}, {"b", "k", "2"}}},
      {"inline ; and # are literal", "a = b ;c\nd = e # f", "", {{"global", "a", "b ;c"}, {"global", "d", "e # f"}}},
      {"quotes are literal", "a = \"b\"", "", {{"global", "a", "\"b\""}}},
      {"comments and blank lines", "# a=1\n; b=2\n   # c\n\n\t\n[s]\nk=v", "", {{"s", "k", "v"}}},
      {"leading byte-order mark", "\xEF\xBB\xBF[a]\nx=1",
       "No valid key-value separator found here: \xEF\xBB\xBF[a]", {}},
      {"CRLF like LF", "[s]\r\nk = v\r\n\r\nj=w\r\n", "", {{"s", "k", "v"}, {"s", "j", "w"}}},
      {"unicode blanks trimmed", "a =\xC2\xA0v\xE3\x80\x80", "", {{"global", "a", "v"}}},
      {"bad line after good ones", "[s]\nk=v\n[t]\nbad", "No valid key-value separator found here: bad", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r;
    Error err = r.Parse(c.content);
    if (!c.err.empty()) {
      EXPECT_EQ(err.text(), c.err);
      // The row "bad line after good ones" gives this its weight: [s] and k=v were read before the
      // bad line, and still no section may be left.
      EXPECT_TRUE(r.Sections().empty()) << "a failed parse kept content";
      continue;
    }
    // ASSERT leaves the whole test, so an unexpected parse error also stops the rows after it.
    ASSERT_FALSE(err) << err.text();
    for (const Want& w : c.want) {
      auto item = r.GetItem(w.section, w.item);
      ASSERT_TRUE(item.ok()) << item.err().text();
      EXPECT_EQ(item->Value, w.value) << w.section << "/" << w.item;
    }
  }
}

TEST(IniParse, NamesKeptAsWritten) {
  Reader r;
  ASSERT_FALSE(r.Parse("Top = 1\n[  My.Section ]\n  Nats-Server  =  x  \n"));
  auto global = r.Get("GLOBAL");
  ASSERT_TRUE(global.ok());
  EXPECT_EQ(global->Name, "global");
  auto sec = r.Get("my.section");
  ASSERT_TRUE(sec.ok()) << sec.err().text();
  EXPECT_EQ(sec->Name, "My.Section");
  // Content is keyed by the lower-cased item name, and the spelling from the text survives only in
  // Name. Code that walks Content directly must use lower-case keys.
  ASSERT_EQ(sec->Content.count("nats-server"), 1u);
  EXPECT_EQ(sec->Content.at("nats-server").Name, "Nats-Server");
  auto item = r.GetItem("MY.SECTION", "NATS-SERVER");
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item->Name, "Nats-Server");
  EXPECT_EQ(item->Value, "x");
}

TEST(IniParse, LookupFailures) {
  Reader r;
  ASSERT_FALSE(r.Parse("[Sec]\nk=v"));
  // The messages show the lower-cased names, "nope" for "NoPe", and not the spelling the caller
  // passed.
  EXPECT_EQ(r.Get("NoPe").err().text(), "Section nope not found");
  EXPECT_EQ(r.GetItem("NoPe", "k").err().text(), "Section nope not found");
  EXPECT_EQ(r.GetItem("SEC", "Missing").err().text(), "Item missing not found in section sec");
}

TEST(IniParse, FailedParseKeepsEarlierContent) {
  Reader r;
  ASSERT_FALSE(r.Parse("[s]\nk=v"));
  // The bad line comes after a good [t] section, so this catches a parse that fills the Reader as
  // it goes. [s] must survive and [t] must not appear.
  EXPECT_TRUE(r.Parse("[t]\nx=1\nbad"));
  ASSERT_EQ(r.Sections().size(), 1u);
  EXPECT_EQ(r.GetItem("s", "k")->Value, "v");
}

class IniLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/ini_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(IniLoad, ReadsFile) {
  const std::string path = dir_ + "/t.ini";
  // The lines end in CRLF, so a carriage return left on the value would break the comparison
  // below.
  ASSERT_FALSE(file::Create(path, "[tulmar]\r\nnats-server = nats://127.0.0.1:4222\r\n"));
  Reader r;
  ASSERT_FALSE(r.Load(path));
  EXPECT_EQ(r.GetItem("tulmar", "nats-server")->Value, "nats://127.0.0.1:4222");
}

TEST_F(IniLoad, ReadErrorUnchanged) {
  const std::string path = dir_ + "/missing.ini";
  Reader r;
  Error err = r.Load(path);
  EXPECT_EQ(err.text(), "open " + path + ": no such file or directory");
  // The text alone would also match a rewrapped error. As finds the PathError only if Load passed
  // the typed error on.
  EXPECT_NE(err.As<file::PathError>(), nullptr);
}

TEST_F(IniLoad, BadFileUsesNothing) {
  const std::string path = dir_ + "/bad.ini";
  // Two good lines precede the one without a separator, so an empty Reader afterwards means they
  // were dropped too.
  ASSERT_FALSE(file::Create(path, "[tulmar]\nnats-server = x\ndb-port\n"));
  Reader r;
  EXPECT_EQ(r.Load(path).text(), "No valid key-value separator found here: db-port");
  EXPECT_TRUE(r.Sections().empty());
}

}  // namespace
}  // namespace tulmar::ini
