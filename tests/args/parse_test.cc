#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "fixture.h"
#include "helpers/hide_password.h"
#include "ini/ini.h"

namespace tulmar::args {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An INI file that lives as long as the object.
class TempIni {
 public:
  explicit TempIni(std::string_view content) {
    char name[] = "/tmp/args_test_XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    (void)!write(fd, content.data(), content.size());
    close(fd);
  }
  ~TempIni() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr char kTickEnv[] = "QUELLOR_ZARUZIVARA_TICK_RATE";
constexpr char kBoth[] = "[tulmar]\ntick-rate = 5s\n[global]\ntick-rate = 7s\n";

TEST_F(ArgsTest, Precedence) {
  struct Case {
    std::string name;
    std::string ini;  // empty: no -config
    Environ env;
    std::vector<std::string> args;
    std::string value, from;
  };
  const Case cases[] = {
      {"nothing", "", {}, {}, "2s", "default"},
      {"own section", "[tulmar]\ntick-rate = 5s\n", {}, {}, "5s", "file"},
      {"global wins over own section", kBoth, {}, {}, "7s", "file"},
      {"environment over file", kBoth, {{kTickEnv, "9s"}}, {}, "9s", "environment"},
      {"argument over all", kBoth, {{kTickEnv, "9s"}}, {"-tick-rate=11s"}, "11s", "argument"},
      {"empty item counts as absent", "[tulmar]\ntick-rate = 5s\n[global]\ntick-rate =\n", {}, {},
       "5s", "file"},
      {"empty variable counts as absent", kBoth, {{kTickEnv, ""}}, {}, "7s", "file"},
      {"bad variable keeps the default", kBoth, {{kTickEnv, "abc"}}, {}, "2s", "environment"},
      {"bad item keeps the default", "[global]\ntick-rate = abc\n", {}, {}, "2s", "file"},
      {"config only from the command line", "", {{"QUELLOR_ZARUZIVARA_CONFIG", "@"}}, {}, "2s",
       "default"},
      {"section names ignore case", "[TULMAR]\nTick-Rate = 5s\n", {}, {}, "5s", "file"},
  };
  TempIni config_by_env(kBoth);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetForTesting();
    log::SetHistoryBuffer(100, 300, log::kDebug);
    std::unique_ptr<TempIni> ini;
    std::vector<std::string> args = c.args;
    if (!c.ini.empty()) {
      ini = std::make_unique<TempIni>(c.ini);
      args.push_back("-config=" + ini->path());
    }
    Environ env = c.env;
    for (auto& [k, v] : env)
      if (v == "@") v = config_by_env.path();
    ASSERT_FALSE(Parse(args, env));
    EXPECT_EQ(FormatValue(GetTulmarTickRate()), c.value);
    EXPECT_EQ(Rec("tick-rate").getFrom(), c.from);
    // Values that do not parse are dropped without a word.
    const log::Saved saved = log::GetHistory();
    for (const auto& m : *saved.Warnings) EXPECT_EQ(m.Msg, "");
    for (const auto& m : *saved.Errors) EXPECT_EQ(m.Msg, "");
  }
}

TEST_F(ArgsTest, MalformedFileIsOneWarningAndIgnored) {
  const std::string content = "[global]\ntick-rate = 7s\nthis line has no separator\n";
  TempIni ini(content);
  ini::Reader reader;
  const std::string reader_text = reader.Load(ini.path()).text();
  ASSERT_FALSE(reader_text.empty());

  for (const std::string& path : {ini.path(), std::string("/nonexistent/tulmar.ini")}) {
    SCOPED_TRACE(path);
    ResetForTesting();
    log::ResetForTesting();
    log::SetHistoryBuffer(100, 300, log::kDebug);
    std::string expected = path == ini.path() ? reader_text : ini::Reader().Load(path).text();
    // No writer thread runs, so only a synchronous line reaches the output.
    ::testing::internal::CaptureStdout();
    ASSERT_FALSE(Parse({"-config=" + path}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, StartsWith("WARNING "));
    EXPECT_THAT(out, HasSubstr(expected));
    std::vector<std::string> warnings;
    const log::Saved saved = log::GetHistory();
    for (const auto& m : *saved.Warnings)
      if (!m.Msg.empty()) warnings.push_back(m.Msg);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr(expected));
    EXPECT_EQ(FormatValue(GetTulmarTickRate()), "2s");
    EXPECT_EQ(Rec("tick-rate").getFrom(), "default");
  }
}

TEST_F(ArgsTest, TextFormsFromEnvironmentAndFile) {
  struct Case {
    std::string option, text, want;
  };
  std::vector<Case> cases = {
      {"db-port", "0x1F", "31"},        {"db-port", "0o17", "15"},
      {"db-port", "0b101", "5"},        {"db-port", "017", "15"},
      {"tick-rate", "300ms", "300ms"},  {"tick-rate", "1.5h", "1h30m0s"},
      {"tick-rate", "2h45m", "2h45m0s"},
  };
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) cases.push_back({"db-debug", t, "true"});
  // The default of log-timestamp is true, so false has to come from the text.
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"})
    cases.push_back({"log-timestamp", f, "false"});

  for (const auto& c : cases) {
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(c.option + "=" + c.text + (from_file ? " (file)" : " (environment)"));
      ResetForTesting();
      std::unique_ptr<TempIni> ini;
      Environ env;
      std::vector<std::string> args;
      if (from_file) {
        ini = std::make_unique<TempIni>("[tulmar]\n" + c.option + " = " + c.text + "\n");
        args.push_back("-config=" + ini->path());
      } else {
        env[GetEnvName(c.option)] = c.text;
      }
      ASSERT_FALSE(Parse(args, env));
      EXPECT_EQ(FormatValue(Rec(c.option).getVal()), c.want);
      EXPECT_EQ(Rec(c.option).getFrom(), from_file ? "file" : "environment");
    }
  }
}

TEST_F(ArgsTest, EmptyTextsOfOptionsWithADefault) {
  const std::string with_default[] = {"nats-server", "user",    "group",     "log",
                                      "mgmt-host",   "cert",    "key",       "base-dir",
                                      "db-user",     "db-server", "db-name", "db-ssl"};
  for (const auto& name : with_default) {
    ResetForTesting();
    helpers::Error err = Parse({"-" + name + "="});
    EXPECT_EQ(err.text(), "Missing parameter: " + name + " ()");
  }
  // Every other text option takes the empty text.
  for (const Arg* a : optionList("tulmar")) {
    if (!std::holds_alternative<std::string>(a->Default)) continue;
    if (std::find(std::begin(with_default), std::end(with_default), a->Name) != std::end(with_default))
      continue;
    ResetForTesting();
    EXPECT_FALSE(Parse({"-" + a->Name + "="})) << a->Name;
  }
  ResetForTesting();
  ASSERT_FALSE(Parse({"-db-pass="}));
  EXPECT_EQ(GetTulmarDBPass(), "");
  EXPECT_EQ(Rec("db-pass").getFrom(), "argument");
}

TEST_F(ArgsTest, ValidateHooks) {
  const std::pair<std::string, std::string> cases[] = {
      {"-max-key-age=59m59s", "max-key-age must be at least one hour"},
      {"-max-key-age=1h0m0s", ""},
      {"-max-key-age=3599999999999ns", "max-key-age must be at least one hour"},
      {"-log=verbose", "\"verbose\" is not a valid logging level (error,warning,info,debug,quiet)."},
      {"-log=INFO", ""},
      {"-log=Quiet", ""},
  };
  for (const auto& [arg, want] : cases) {
    SCOPED_TRACE(arg);
    ResetForTesting();
    EXPECT_EQ(Parse({arg}).text(), want);
  }
  // The environment is checked like the command line.
  ResetForTesting();
  EXPECT_EQ(Parse({}, {{"QUELLOR_ZARUZIVARA_LOG", "loud"}}).text(),
            "\"loud\" is not a valid logging level (error,warning,info,debug,quiet).");
  // Given a value, a hook checks that value instead.
  EXPECT_EQ(ValidateMaxKeyAge(Value(Int{5})).text(),
            "max-key-age must be of type time.Duration, but is int");
  EXPECT_FALSE(ValidateMaxKeyAge(Value(Duration{Duration::kHour})));
  EXPECT_FALSE(ValidateLog(Value(std::string("debug"))));
}

TEST_F(ArgsTest, DeploymentThrottleChangesNothing) {
  ASSERT_FALSE(Parse({}));
  auto before = GetFlagSettings("tulmar");
  ResetForTesting();
  ASSERT_FALSE(Parse({"-deployment-throttle=97h"}));
  auto after = GetFlagSettings("tulmar");
  EXPECT_EQ(after.at("deployment-throttle").at("value"), "97h0m0s");
  before.erase("deployment-throttle");
  after.erase("deployment-throttle");
  EXPECT_EQ(before, after);
}

TEST_F(ArgsTest, OriginalsAreTheFinalValues) {
  TempIni ini("[global]\ndb-name = fromfile\n");
  ASSERT_FALSE(Parse({"-db-port=1", "-config=" + ini.path()}, {{"QUELLOR_ZARUZIVARA_USER", "u"}}));
  for (const Arg* a : optionList("tulmar")) {
    EXPECT_EQ(a->originalVal, a->getVal()) << a->Name;
    EXPECT_EQ(a->originalFrom, a->getFrom()) << a->Name;
  }
  EXPECT_EQ(Rec("db-name").originalFrom, "file");
  EXPECT_EQ(Rec("user").originalFrom, "environment");
  EXPECT_EQ(Rec("db-port").originalFrom, "argument");
  EXPECT_EQ(Rec("config").originalFrom, "argument");
  EXPECT_EQ(Rec("db-ssl").originalFrom, "default");
}

TEST_F(ArgsTest, GenerateConfigOnlyFromTheCommandLine) {
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(Parse({}, {{"QUELLOR_ZARUZIVARA_GENERATE_CONFIG", "true"}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(GetGenConfigFile());
  EXPECT_FALSE(ConfigTemplatePrinted());

  ResetForTesting();
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(Parse({"-generate-config"}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), ConfigTemplate(optionList("tulmar"), "tulmar"));
  EXPECT_TRUE(ConfigTemplatePrinted());
}

TEST_F(ArgsTest, TemplateHasEveryEntryAndNoSecret) {
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(Parse({"-db-pass=s3cr3t-pass", "-db-port=6000"},
                     {{"QUELLOR_ZARUZIVARA_NATS_TOKEN", "t0k3n-value"}}));
  (void)::testing::internal::GetCapturedStdout();
  const std::string text = ConfigTemplate(optionList("tulmar"), "tulmar");

  const std::string header =
      "# Arguments that supports override via API will have highest precedence,\n"
      "# then arguments given to the binary followed by environment variables and last from the "
      "configuration file.\n[tulmar]\n";
  ASSERT_EQ(text.rfind(header, 0), 0u);
  std::string expected = header;
  size_t entries = 0;
  for (const Arg* a : optionList("tulmar")) {
    if (a->Name == "config" || a->Name == "generate-config" || a->Name == "version") continue;
    std::string value = FormatValue(a->getVal());
    if (a->Name == "db-pass" || a->Name == "nats-token") value = "";
    expected += "# " + flagDescriptions().at("tulmar_" + a->Name) + "\n" + a->Name + " = " + value + "\n\n";
    entries++;
  }
  EXPECT_EQ(entries, 70u);
  EXPECT_EQ(text, expected);
  EXPECT_THAT(text, HasSubstr("# Database port for PostgreSQL.\ndb-port = 6000\n\n"));
  EXPECT_THAT(text, HasSubstr("\ndb-pass = \n\n"));
  EXPECT_THAT(text, HasSubstr("\nnats-token = \n\n"));
  EXPECT_THAT(text, HasSubstr("\ntick-rate = 2s\n\n"));
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t-pass")));
  EXPECT_THAT(text, Not(HasSubstr("t0k3n-value")));
}

TEST_F(ArgsTest, SettingsListingHidesSecrets) {
  ASSERT_FALSE(Parse({"-db-pass=s3cr3t"}, {{"QUELLOR_ZARUZIVARA_NATS_TOKEN", "tok"}}));
  auto s = GetFlagSettings("tulmar");
  EXPECT_EQ(s.size(), 73u);
  EXPECT_EQ(s.at("db-pass"), (TextMap<std::string>{{"from", "argument"}, {"value", "[hidden]"}}));
  EXPECT_EQ(s.at("nats-token"), (TextMap<std::string>{{"from", "environment"}, {"value", "[hidden]"}}));
  EXPECT_EQ(s.at("db-port"), (TextMap<std::string>{{"from", "default"}, {"value", "5432"}}));
  EXPECT_TRUE(GetFlagSettings("nope").empty());

  const std::pair<std::string, std::string> servers[] = {
      {"nats://alice:pw@nats.example:4222", "nats://alice:[hidden]@nats.example:4222"},
      {"nats://sometoken@nats.example:4222", "nats:[hidden]@nats.example:4222"},
      {"nats://a:p@h1:4222,nats://b:q@h2:4222,,", "nats://a:[hidden]@h1:4222,nats://b:[hidden]@h2:4222"},
      {"nats.example:4222", "nats.example:4222"},
  };
  for (const auto& [given, shown] : servers) {
    ResetForTesting();
    ASSERT_FALSE(Parse({"-nats-server=" + given}));
    EXPECT_EQ(GetFlagSettings("tulmar").at("nats-server").at("value"), shown);
    EXPECT_EQ(GetNatsServer(), given);  // the value itself is untouched
  }
  EXPECT_EQ(helpers::HidePassword(""), "");
}

TEST_F(ArgsTest, UsageTextWrapsAt73) {
  const std::string w72(72, 'a'), w73(73, 'b'), w74(74, 'c');
  // Words adding up to 73 with single blanks stay on one line.
  const std::string fits = std::string(36, 'x') + " " + std::string(36, 'y');
  EXPECT_EQ(WrapUsage(fits), " " + fits);
  const std::string over = std::string(36, 'x') + " " + std::string(37, 'y');
  EXPECT_EQ(WrapUsage(over), " " + std::string(36, 'x') + "\n " + std::string(37, 'y'));
  EXPECT_EQ(WrapUsage(w73), " " + w73);
  EXPECT_EQ(WrapUsage(w74), "\n " + w74);
  EXPECT_EQ(WrapUsage(w72 + " z"), " " + w72 + "\n z");
  EXPECT_EQ(WrapUsage("  a \t b\n c  "), " a b c");
  EXPECT_EQ(WrapUsage(""), "");
}

TEST_F(ArgsTest, UsageTextEndsOnceWithTheVariable) {
  ASSERT_FALSE(Parse({}));
  ResetForTesting();  // a second parse after a reset rewrites from the one-line text again
  ASSERT_FALSE(Parse({}));
  ASSERT_FALSE(Parse({}));  // and one without a reset keeps the flags it has
  for (const Arg* a : optionList("tulmar")) {
    const std::string tail = "\n [ENV: " + GetEnvName(a->Name) + "]";
    ASSERT_GE(a->Descr.size(), tail.size()) << a->Name;
    EXPECT_EQ(a->Descr.substr(a->Descr.size() - tail.size()), tail) << a->Name;
    EXPECT_EQ(a->Descr.find("[ENV:"), a->Descr.rfind("[ENV:")) << a->Name;
    EXPECT_EQ(a->Descr, WrapUsage(a->shortDescr) + tail);
    EXPECT_EQ(flagDescriptions().at("tulmar_" + a->Name), a->shortDescr);
    EXPECT_EQ(a->shortDescr.find('\n'), std::string::npos);
  }
  EXPECT_EQ(GetEnvName("nats-server"), "QUELLOR_ZARUZIVARA_NATS_SERVER");
  EXPECT_EQ(GetEnvName("keep-stats-1d"), "QUELLOR_ZARUZIVARA_KEEP_STATS_1D");
  EXPECT_THAT(Rec("mod-admin-user").Descr, HasSubstr("QUELLOR_ZARUZIVARA_SYSTEM_ADMIN_PASS"));
}

TEST_F(ArgsTest, RetiredFlagsAreDropped) {
  const std::set<std::string, std::less<>> registered = {"log", "db-debug"};
  struct Case {
    std::vector<std::string> in, out;
    std::vector<std::string> warned;
  };
  const Case cases[] = {
      {{"-accounting", "x", "-log=info"}, {"-log=info"}, {"-accounting"}},
      {{"--accounting=x", "y"}, {"y"}, {"-accounting"}},
      {{"-agent-stats-filter", "", "-log=info"}, {"-log=info"}, {"-agent-stats-filter"}},
      {{"-accounting", "-log=info"}, {"-log=info"}, {"-accounting"}},
      {{"-db-debug", "x", "-unknown", "y"}, {"-db-debug", "x", "-unknown", "y"}, {}},
      {{"-accounting"}, {}, {"-accounting"}},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(rewriteArgs(c.in, registered, "tulmar"), c.out);
    std::string want;
    for (const auto& w : c.warned)
      want += "WARNING: The flag \"" + w + "\" has been DEPRECATED and is no longer used.\n";
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), want);
  }
  // Through ParseFlags the value after the retired flag does not end parsing.
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(Parse({"-accounting", "x", "-log=info"}));
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(GetLog(), "info");
  EXPECT_EQ(Rec("log").getFrom(), "argument");
}

}  // namespace
}  // namespace tulmar::args
