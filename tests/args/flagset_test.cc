/*
 * Drives a flag set through parsing, error reporting, the listing of defaults and single sets,
 * comparing values in the text form FormatValue gives them. The fixture's constructor defines six
 * flags on fs_ and sends its output to out_, so that printed text can be compared too. The table
 * of accepted forms builds a set of its own for each case instead, because a parse changes values
 * and the list of flags that were set.
 */
#include <gtest/gtest.h>

#include "args/flagset.h"

namespace tulmar::args {
namespace {

// A set with a flag of each kind, its output kept.
class FlagSetTest : public ::testing::Test {
 protected:
  // Output is appended to out_, so a test that compares it for several inputs has to clear it in
  // between.
  FlagSetTest() : fs_("prog") {
    fs_.SetOutput([this](std::string_view s) { out_ += s; });
    fs_.Define("b", false, "a boolean");
    fs_.Define("bool-long", true, "a long boolean");
    fs_.Define("n", Int{3}, "a number");
    fs_.Define("s", std::string(""), "a text");
    fs_.Define("t", std::string("x"), "a text with a `path` name");
    fs_.Define("d", Duration{0}, "a duration");
  }

  std::string Text(std::string_view name) { return FormatValue(fs_.Lookup(name)->value); }

  FlagSet fs_;
  std::string out_;
};

TEST_F(FlagSetTest, ForwardsOfFlagsAndValues) {
  struct Case {
    std::vector<std::string> args;
    std::string flag, want;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-n=5"}, "n", "5", {}},
      {{"-n", "5"}, "n", "5", {}},
      {{"--n=5"}, "n", "5", {}},
      {{"--n", "5"}, "n", "5", {}},
      {{"-s", "-x"}, "s", "-x", {}},  // a value may start with a dash
      {{"-s="}, "s", "", {}},
      {{"-b"}, "b", "true", {}},
      {{"-b=false"}, "b", "false", {}},
      {{"-b", "false"}, "b", "true", {"false"}},  // booleans never take the next argument
      {{"-n=1", "x", "-n=2"}, "n", "1", {"x", "-n=2"}},  // stops at the first non-flag
      {{"-n=1", "--", "-n=2"}, "n", "1", {"-n=2"}},
      {{"-n=1", "-", "-n=2"}, "n", "1", {"-", "-n=2"}},
      {{"-d=1m30s"}, "d", "1m30s", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // Starts afresh, so that Actual() holds just the flag this case sets. Here s begins as "d",
    // which shows that -s= really stores an empty text.
    FlagSet fs("p");
    fs.SetOutput([](std::string_view) {});
    fs.Define("b", false, "");
    fs.Define("n", Int{3}, "");
    fs.Define("s", std::string("d"), "");
    fs.Define("d", Duration{0}, "");
    ASSERT_FALSE(fs.Parse(c.args));
    EXPECT_EQ(FormatValue(fs.Lookup(c.flag)->value), c.want);
    EXPECT_EQ(fs.Args(), c.rest);
    ASSERT_EQ(fs.Actual().size(), 1u);
    EXPECT_EQ(fs.Actual()[0]->Name, c.flag);
  }
}

TEST_F(FlagSetTest, ErrorsPrintMessageThenUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-n=abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"---n"}, "bad flag syntax: ---n"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, msg] : cases) {
    SCOPED_TRACE(msg);
    out_.clear();
    helpers::Error err = fs_.Parse(args);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), msg);
    // A search limited to position 0 tests for a prefix: the message has to come first and the
    // usage right after it.
    EXPECT_EQ(out_.rfind(msg + "\nUsage of prog:\n", 0), 0u) << out_;
  }
}

TEST_F(FlagSetTest, HelpPrintsUsage) {
  for (std::string h : {"-h", "-help", "--help"}) {
    out_.clear();
    EXPECT_EQ(fs_.Parse({h}), ErrHelp());
    EXPECT_EQ(out_.rfind("Usage of prog:\n  -b\t", 0), 0u) << out_;
  }
}

TEST_F(FlagSetTest, DefaultsLayout) {
  fs_.PrintDefaults();
  // Flags are listed by name, so d comes before n although it was defined last. Defaults of false,
  // 0 and empty text are left out, and the word in back quotes replaces the type's name.
  EXPECT_EQ(out_,
            "  -b\ta boolean\n"
            "  -bool-long\n    \ta long boolean (default true)\n"
            "  -d duration\n    \ta duration\n"
            "  -n int\n    \ta number (default 3)\n"
            "  -s string\n    \ta text\n"
            "  -t path\n    \ta text with a path name (default \"x\")\n");
}

TEST_F(FlagSetTest, SetParsesWithTheFlagsType) {
  // The 0x prefix chooses the base, so 0x10 is stored as 16.
  EXPECT_FALSE(fs_.Set("n", "0x10"));
  EXPECT_EQ(Text("n"), "16");
  EXPECT_EQ(fs_.Set("n", "x").text(), "parse error");
  EXPECT_EQ(Text("n"), "16");  // a failed set keeps the value
  EXPECT_TRUE(fs_.Set("missing", "1"));
}

}  // namespace
}  // namespace tulmar::args
