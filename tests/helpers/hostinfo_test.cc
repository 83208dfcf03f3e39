/*
 * Checks two kinds of host facts: the machine's own name and network interfaces, and settings
 * picked out of the command lines of running processes. The first is compared with the live
 * system, so it asserts only what holds on any host. The second is tested on raw command lines,
 * then through a fake process tree in which several processes add to one result. Arguments are
 * separated by NUL bytes, which the s-suffixed literals preserve.
 */
#include "helpers/hostinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tulmar::helpers {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(GetHostInfo, NamesTheHostAndLeavesOutLoopback) {
  const Res<HostInfo> r = GetHostInfo();
  ASSERT_TRUE(r.ok()) << r.err().text();
  // Zeroed, with one byte held back from the call, so the name is terminated even if it fills the
  // space offered.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(r->Hostname, name);
  for (const NetworkInfo& ni : r->Interfaces) {
    EXPECT_NE(ni.Name, "lo");
    EXPECT_FALSE(ni.Name.empty());
    EXPECT_EQ(ni.IPv4.find(':'), std::string::npos) << ni.IPv4;
    if (!ni.IPv6.empty()) {
      EXPECT_NE(ni.IPv6.find(':'), std::string::npos) << ni.IPv6;
    }
  }
}

TEST(ExtractQuellorInfo, CommandLines) {
  // Wanted values go by position: secret, admin port, admin host, name, port, host. An address
  // splits at its colons, so "h:1:2" gives host "h" and port "1", and the rest is dropped.
  // "my-name" breaks into "my" and "-name"; the latter reads as -n with the value "ame", which
  // replaces "my".
  struct Case {
    std::string cmdline;
    QuellorInfo want;
  } cases[] = {
      {"darivozo\0-T\0"s + "127.0.0.1:7082\0-a\0:7081\0-n\0edge1\0-S\0/etc/quellor/secret\0"s,
       {"/etc/quellor/secret", "7082", "127.0.0.1", "edge1", "7081", ""}},
      {"darivozo\0-a\0localhost\0"s, {"", "", "", "", "", "localhost"}},
      {"darivozo\0-a\0h:1:2\0-x\0y\0"s, {"", "", "", "", "1", "h"}},
      // A value with a dash is cut there; what follows is a piece of its own.
      {"darivozo\0-n\0my-xname\0"s, {"", "", "", "my", "", ""}},
      {"darivozo\0-n\0my-name\0"s, {"", "", "", "ame", "", ""}},
      {""s, {}},
  };
  for (const Case& c : cases) {
    QuellorInfo got;
    extractQuellorInfo(c.cmdline, got);
    EXPECT_EQ(got.Secret, c.want.Secret);
    EXPECT_EQ(got.AdminPort, c.want.AdminPort);
    EXPECT_EQ(got.AdminHost, c.want.AdminHost);
    EXPECT_EQ(got.Name, c.want.Name);
    EXPECT_EQ(got.Port, c.want.Port);
    EXPECT_EQ(got.Host, c.want.Host);
  }
}

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tulmar-proc-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that ended before TearDown may have left a tree under the same process id, and its
    // entries would add matches.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // An empty cmdline creates no file, which leaves the name free for a directory in its place.
  void Process(const std::string& pid, const std::string& comm, const std::string& cmdline) {
    fs::create_directories(dir_ / pid);
    std::ofstream(dir_ / pid / "comm") << comm;
    if (!cmdline.empty()) std::ofstream(dir_ / pid / "cmdline") << cmdline;
  }
  fs::path dir_;
};

TEST_F(FakeProc, LaterMatchesOverrideInNameOrder) {
  Process("100", "darivozod\n", "darivozod\0-a\0:7081\0-n\0first\0"s);
  Process("20", "darivozo\n", "darivozo\0-a\0:7091\0-S\0/etc/quellor/secret\0"s);  // "100" < "20"
  Process("3", "bash\n", "bash\0-n\0other\0"s);
  Process("4", "darivozo\n", "");  // no command line: skipped
  // A read that fails (here EISDIR; a process that exits gives ESRCH) skips it.
  Process("5", "darivozo\n", "");
  fs::create_directories(dir_ / "5" / "cmdline");
  std::ofstream(dir_ / "uptime") << "1 2\n";
  const Res<QuellorInfo> r = GetQuellorInfoFrom(dir_.string());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Port, "7091");
  EXPECT_EQ(r->Host, "");
  // Process 20 has no -n, so the name from process 100 stays: a later match replaces only what it
  // sets.
  EXPECT_EQ(r->Name, "first");
  EXPECT_EQ(r->Secret, "/etc/quellor/secret");
}

TEST_F(FakeProc, NothingFound) {
  Process("1", "init\n", "/sbin/init\0"s);
  const Res<QuellorInfo> r = GetQuellorInfoFrom(dir_.string());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Name, "");
  EXPECT_EQ(r->Port, "");
  // A missing directory counts as nothing found, not as a failure.
  EXPECT_TRUE(GetQuellorInfoFrom((dir_ / "missing").string()).ok());
  EXPECT_TRUE(GetQuellorInfo().ok());
}

}  // namespace
}  // namespace tulmar::helpers
