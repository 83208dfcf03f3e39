/*
 * Pins the option table of the "tulmar" server type: its size and order, the flags on its records,
 * and the defaults and types it announces. The later tests run Parse and then check that setVal on
 * a record and the typed getters work on the same stored value. A getter used before Parse ends
 * the process, so tests that read values parse first, if only an empty command line. Counts and
 * names are literals, so a changed option list has to be mirrored here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "fixture.h"

namespace tulmar::args {
namespace {

using ::testing::HasSubstr;

TEST_F(ArgsTest, ServerListIsCommonThenOwnInOrder) {
  const auto& list = optionList("tulmar");
  ASSERT_EQ(list.size(), 73u);
  EXPECT_EQ(list[0]->Name, "nats-token");
  // Entries 24 and 25 are the two sides of the seam between common and own options: 25 common
  // ones, then 48 of the server, 73 in all.
  EXPECT_EQ(list[24]->Name, "key");
  EXPECT_EQ(list[25]->Name, "base-dir");
  EXPECT_EQ(list[71]->Name, "nats-max-inflated");
  EXPECT_EQ(list[72]->Name, "autoremove-routers");
  std::set<std::string> names;
  // A set drops duplicates, so 73 names left over means that no option stands in both halves.
  for (const Arg* a : list) names.insert(a->Name);
  EXPECT_EQ(names.size(), 73u);
  EXPECT_EQ(argsByName().at("tulmar").size(), 73u);
  EXPECT_TRUE(optionList("nope").empty());
}

TEST_F(ArgsTest, FlagsOfTheRecords) {
  // Vectors rather than sets, so the comparisons below also fail when the order of the records
  // changes.
  std::vector<std::string> hidden, skipped, overridable;
  for (const Arg* a : optionList("tulmar")) {
    if (a->hideValue) hidden.push_back(a->Name);
    if (a->skip) skipped.push_back(a->Name);
    if (a->Overridable) overridable.push_back(a->Name);
    EXPECT_FALSE(a->allowEmpty) << a->Name;
  }
  EXPECT_EQ(hidden, (std::vector<std::string>{"nats-token", "db-pass"}));
  EXPECT_EQ(skipped, (std::vector<std::string>{"config", "generate-config", "version"}));
  EXPECT_EQ(overridable, (std::vector<std::string>{"log", "log-timestamp", "secure-create-fs-perms"}));
}

TEST_F(ArgsTest, DefaultsAndTypes) {
  EXPECT_EQ(flagDefaults().at("tulmar_keep-stats-1d"), "8760h0m0s");
  EXPECT_EQ(flagDefaults().at("tulmar_db-port"), "5432");
  EXPECT_EQ(flagDefaults().at("tulmar_nats-server"), "localhost:4222");
  EXPECT_EQ(flagDefaults().at("tulmar_log-timestamp"), "true");
  // One entry per option of every type's list.
  size_t server_defaults = 0;
  // rfind from position 0 can match only at the start of the key, which makes it a prefix test;
  // the bool adds 0 or 1.
  for (const auto& [key, text] : flagDefaults()) server_defaults += key.rfind("tulmar_", 0) == 0;
  EXPECT_EQ(server_defaults, 73u);
  // Keys carry the type's name, so an option shared by several types counts once for each; the
  // server's 73 is the fourth term of 286.
  EXPECT_EQ(flagDefaults().size(), 66u + 68u + 34u + 73u + 45u);
  EXPECT_EQ(Rec("tick-rate").getType(), "time.duration");
  EXPECT_EQ(Rec("db-port").getType(), "int");
  EXPECT_EQ(Rec("db-ssl").getType(), "string");
  EXPECT_EQ(Rec("db-debug").getType(), "bool");
  EXPECT_EQ(deprecatedFlags(),
            (std::set<std::string, std::less<>>{"accounting", "qtxgroup-stats-filter",
                                                "agent-stats-filter", "accounting-stats-filter",
                                                "accounting-stats-keys"}));
}

TEST_F(ArgsTest, AdminHelpTextsNameTheirVariables) {
  EXPECT_EQ(flagDescriptions().at("tulmar_mod-admin-user"),
            "Create a new or update existing system administrator. Automatic creation with "
            "QUELLOR_ZARUZIVARA_SYSTEM_ADMIN_USER and QUELLOR_ZARUZIVARA_SYSTEM_ADMIN_PASS.");
  EXPECT_EQ(flagDescriptions().at("tulmar_reset-mfa"),
            "Reset MFA for a system administrator. Username via "
            "QUELLOR_ZARUZIVARA_SYSTEM_ADMIN_USER.");
}

TEST_F(ArgsTest, SetValConvertsOrRefuses) {
  // The history has to be there before the first setVal, because the errors lambda below reads the
  // messages back from it.
  log::SetHistoryBuffer(100, 300, log::kDebug);
  ASSERT_FALSE(Parse({}));
  Arg& port = Rec("db-port");
  Arg& tick = Rec("tick-rate");

  // Integers of other widths are stored as Int: both the 64-bit 6543 and the 32-bit 6544 read back
  // that way.
  port.setVal(int64_t{6543});
  EXPECT_EQ(port.getVal(), Value(Int{6543}));
  port.setVal(int32_t{6544});
  EXPECT_EQ(port.getVal(), Value(Int{6544}));
  port.setVal(std::string("7000"));  // ignored, no message
  EXPECT_EQ(GetTulmarDBPort(), 6544);
  port.setVal(2.5);
  EXPECT_EQ(GetTulmarDBPort(), 6544);

  auto errors = [] {
    std::vector<std::string> out;
    // Held in a local so that the list behind Errors outlives the loop.
    const log::Saved saved = log::GetHistory();
    for (const auto& m : *saved.Errors)
      if (!m.Msg.empty()) out.push_back(m.Msg);
    return out;
  };
  EXPECT_TRUE(errors().empty());

  // Unlike the port above, a duration option reports a wrong type, and it keeps its 2 s.
  tick.setVal(Int{5});
  EXPECT_EQ(GetTulmarTickRate(), (Duration{2 * Duration::kSecond}));
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_THAT(errors()[0], HasSubstr("Invalid Type for tick-rate, was: int expected: time.Duration"));

  tick.setVal(Duration{Duration::kMinute});
  EXPECT_EQ(GetTulmarTickRate(), (Duration{Duration::kMinute}));
  Rec("db-user").setVal(std::string("other"));
  EXPECT_EQ(GetTulmarDBUser(), "other");
  EXPECT_EQ(errors().size(), 1u);
}

TEST_F(ArgsTest, GetterBeforeParseFlagsAborts) {
  // This style starts the test binary anew for the child instead of continuing from a plain fork,
  // which matters once other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetNatsTimeout(), "nats-timeout");
  EXPECT_DEATH(GetTulmarDBUser(), "db-user");
}

TEST_F(ArgsTest, GettersReadTheServersRecords) {
  ASSERT_FALSE(Parse({"-base-dir=/srv/t", "-db-port=6000", "-nats-ping-outs=4", "-db-debug",
                      "-nats-timeout=3s"}));
  EXPECT_EQ(GetTulmarBaseDir(), "/srv/t");
  EXPECT_EQ(GetTulmarDBPort(), 6000);
  EXPECT_EQ(GetNatsPingOuts(), 4);
  EXPECT_TRUE(GetTulmarDBDebug());
  EXPECT_EQ(GetNatsTimeout(), (Duration{3 * Duration::kSecond}));
  // From here on the options were not on the command line, so the getters give defaults: 87600 h
  // is 3650 days.
  EXPECT_EQ(GetTulmarKeepStats1mo(), (Duration{87600 * Duration::kHour}));
  EXPECT_EQ(GetTulmarDBSSL(), "disable");
  EXPECT_TRUE(GetLogTimestamp());
}

}  // namespace
}  // namespace tulmar::args
