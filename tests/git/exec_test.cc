// execGit against fake git programs placed first on PATH.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "git/exec.h"
#include "git_fixture.h"

namespace tulmar::git {
namespace {

using gittest::InstallFakeGit;
using gittest::PathScope;
using gittest::ReadFile;
using gittest::TempDir;
using helpers::Duration;

// Far longer than the fake scripts need, so a slow machine does not turn an outcome check into an
// expiry; the tests about expiry pass limits of their own.
constexpr Duration kExecTestLimit{60 * Duration::kSecond};

// The count includes the descriptor that opendir itself holds, so a single result means little;
// compare two calls made the same way.
int execTestOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// Processes of the group `pgid` still running, and zombies of this process.
struct ExecLeft {
  int live = 0;
  int ownZombies = 0;
};
ExecLeft execTestLeft(int pgid) {
  ExecLeft left;
  DIR* d = ::opendir("/proc");
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process may end between the listing and this read; the text is then empty, no parenthesis
    // is found and the entry is skipped.
    const std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // fields are counted from the last one: in "12 (a) b) S 1 12" the state S is two past it.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') ++left.live;
    if (ppid == ::getpid() && state == 'Z') ++left.ownZombies;
  }
  ::closedir(d);
  return left;
}

class ExecGitTest : public ::testing::Test {
 protected:
  void fake(const std::string& script) { InstallFakeGit(bin_.path(), script); }
  TempDir bin_;
  // Must stay below bin_: it needs that folder's path when built, and PATH is restored before the
  // folder is removed.
  PathScope path_{bin_.path(), false};
};

TEST_F(ExecGitTest, OutcomesOfOneCommand) {
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> args;
    bool ok;
    std::string want;  // stdout, or the error text
  };
  // A failure's text joins stderr and stdout with one blank and turns newlines into blanks, so
  // "a\nb" and "c" read "a b c", and two empty outputs leave two blanks at the end.
  const Case cases[] = {
      {"stdout unchanged", "printf 'one\\ntwo\\n\\n'", {"log"}, true, "one\ntwo\n\n"},
      {"arguments passed as given", "printf '%s|' \"$@\"", {"-C", "/a b", "--x=\"y\""}, true, "-C|/a b|--x=\"y\"|"},
      {"stdin is empty", "cat", {"log"}, true, ""},
      {"failure: stderr then stdout, newlines as blanks",
       "printf 'a\\nb' >&2; printf c; exit 1", {"clone", "x"}, false, "git: \"clone\" failed, a b c"},
      {"failure with no output", "exit 3", {"ls-remote"}, false, "git: \"ls-remote\" failed,  "},
      {"first argument quoted", "exit 1", {"--git-dir=/c/\"q\"\n"}, false,
       "git: \"--git-dir=/c/\\\"q\\\"\\n\" failed,  "},
      {"no prompt, allowed transports", "echo \"$GIT_TERMINAL_PROMPT $GIT_ALLOW_PROTOCOL\"", {"x"}, true,
       "0 http:https:git:ssh\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake(c.script);
    auto r = execGit(kExecTestLimit, c.args);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.err().text());
    EXPECT_EQ(c.ok ? *r : r.err().text(), c.want);
  }
}

TEST_F(ExecGitTest, ExtraEnvironmentReplacesTheServers) {
  ::setenv("TULMAR_EXEC_TEST_VAR", "server", 1);
  fake("echo \"$TULMAR_EXEC_TEST_VAR\"; env | grep -c '^TULMAR_EXEC_TEST_VAR='");
  auto r = execGit(kExecTestLimit, {"x"}, {"TULMAR_EXEC_TEST_VAR=child"});
  ::unsetenv("TULMAR_EXEC_TEST_VAR");
  ASSERT_TRUE(r.ok()) << r.err().text();
  EXPECT_EQ(*r, "child\n1\n");
}

TEST_F(ExecGitTest, NoDescriptorOfTheServerReachesTheChild) {
  const int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 3);
  // $$ is the pid of the fake's own shell, so it looks for the server's descriptor number in its
  // own table.
  fake("if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo leaked; fi");
  auto r = execGit(kExecTestLimit, {"x"});
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.err().text();
  EXPECT_EQ(*r, "");
}

TEST_F(ExecGitTest, ExpiryKillsTheGroupAndReturnsAtOnce) {
  const std::string pidFile = bin_.path() + "/pid";
  // The sleep is a child of the shell, so killing the shell alone would leave it running in the
  // group. The recorded pid doubles as the group id below, which holds only if the child leads its
  // own group.
  fake("echo $$ > " + gittest::ShQuote(pidFile) + "; sleep 100; echo done");
  const auto t0 = std::chrono::steady_clock::now();
  auto r = execGit(Duration{Duration::kSecond}, {"fetch", "origin"});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().text(), "git: \"fetch\" timeout reached");
  EXPECT_LT(took, std::chrono::seconds(3));
  const int pgid = std::atoi(ReadFile(pidFile).c_str());
  ASSERT_GT(pgid, 1);
  // The reaper runs on its own; give it ample time on a loaded machine.
  ExecLeft left;
  for (int i = 0; i < 600; ++i) {
    left = execTestLeft(pgid);
    // The /proc check also catches a zombie whose parent is another process, which neither count
    // of ExecLeft includes.
    if (left.live == 0 && left.ownZombies == 0 && ::access(("/proc/" + std::to_string(pgid)).c_str(), F_OK) != 0)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(left.live, 0);
  EXPECT_EQ(left.ownZombies, 0);
  EXPECT_NE(::access(("/proc/" + std::to_string(pgid)).c_str(), F_OK), 0) << "the child was never reaped";
}

TEST_F(ExecGitTest, LimitOfZeroOrLessStartsNothing) {
  const std::string marker = bin_.path() + "/ran";
  fake("touch " + gittest::ShQuote(marker));
  for (const int64_t ns : {int64_t{0}, int64_t{-1}}) {
    auto r = execGit(Duration{ns}, {"fetch"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().text(), "git: \"fetch\" timeout reached");
  }
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(ExecGitTest, ManyThreadsLeakNoDescriptor) {
  // Writes to both output streams, so each of the 8 * 50 = 400 calls has both to handle, and
  // stderr must not spill into a successful result.
  fake("printf x; printf y >&2");
  const int before = execTestOpenFds();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto r = execGit(kExecTestLimit, {"x"});
        if (r.ok() && *r == "x") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 400);
  EXPECT_EQ(execTestOpenFds(), before);
}

TEST_F(ExecGitTest, GitMissingFromPath) {
  TempDir empty;
  PathScope only(empty.path(), true);
  EXPECT_FALSE(GitOnPath());
  auto r = execGit(kExecTestLimit, {"ls-remote", "x"});
  ASSERT_FALSE(r.ok());
  // Reads like a git that failed without output; GitOnPath is what tells the two apart.
  EXPECT_EQ(r.err().text(), "git: \"ls-remote\" failed,  ");
}

}  // namespace
}  // namespace tulmar::git
