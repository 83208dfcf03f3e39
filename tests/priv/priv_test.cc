/*
 * Tests for looking up a user and group, for dropping from root to them by re-executing a program,
 * and for reading a file by path or by inherited descriptor. The drop cases spawn the helper
 * program through Helper or runChild, which send its output to files and turn its end into one
 * number; the assertions then look for lines in that text. The root parent and its child write to
 * the same two files, so one result holds the lines of both. The remaining cases call the library
 * inside the test process, so environment changes made there must be undone before a helper
 * starts.
 */
#include "priv/priv.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. Helper hands it to posix_spawn, so a marker
// variable left set in the test process would reach the helper too.
extern char** environ;

namespace tulmar::priv {
namespace {

namespace fs = std::filesystem;

// Copies the stream buffer, so zero bytes and line ends survive. A file that can't be opened gives
// an empty string, which lets a poll for output simply find nothing yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of its statement, before the permissions
// change. That order lets a file end up read-only for its owner and still receive its text.
void writeFile(const fs::path& p, const std::string& text, fs::perms perms) {
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// Owns a fresh directory for one test and deletes it with its contents on destruction. mkdtemp
// creates it with mode 0700, so a service user can't enter it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/priv-test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An exit of -1 means that no end was seen: the helper did not start or still runs.
struct RunResult {
  int exit = -1;
  std::string out, err;
};

// The helper program with the arguments, in a process group of its own
// (with the child it starts) with no signal blocked or ignored; what it
// prints goes to files.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args)
      : out_((io_.path() / "out").string()), err_((io_.path() / "err").string()) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both files are opened in the spawned process directly on descriptors 1 and 2. No extra
    // descriptor from 3 upwards arises, which the tests on "fds=" depend on.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, as SIGHUP does under nohup. Without this reset
    // such a test run could leave the waiting child deaf to the signal it should end by.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 means a new group whose id is the helper's own pid. The destructor needs that to
    // reach the helper and its child with one kill.
    posix_spawnattr_setpgroup(&attr, 0);
    // posix_spawn ignores each attribute set above unless its flag is given here.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> all{PRIV_CHILD};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the strings in `all`, so they are taken only after it has its final
    // size; growing it later could move them. It must also outlive the spawn call.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself, and the pid is unspecified after a failure.
    // With -1 stored, Wait returns false and the destructor neither kills nor waits.
    if (posix_spawn(&pid_, PRIV_CHILD, &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The negative pid addresses the whole group, so a child that outlived the helper is killed as
  // well. The wait is skipped when Wait has already reaped the helper, which a non-negative exit_
  // shows.
  ~Helper() {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
    if (pid_ > 0 && exit_ < 0) ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same process a second time.
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const { return slurp(out_); }

  // Waits up to `limit` for the helper to end; false when it still runs.
  bool Wait(std::chrono::milliseconds limit = std::chrono::minutes(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The status can be collected only once, so it is kept in exit_ and a later call returns true
    // at once. The deadline is checked after the attempt, so even a limit of zero gets one try.
    while (pid_ > 0 && exit_ < 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Follows the shell's convention: exit 3 stays 3, and SIGKILL (9) gives 128 + 9 = 137. The
        // result is never negative, which keeps -1 free for "not ended".
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_ >= 0;
  }

  // The exit status (128 + signal) once ended, and everything printed.
  RunResult Result() const { return {exit_, slurp(out_), slurp(err_)}; }

  // Waits up to `limit` for the text in standard output.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Only the output is watched, not the process: a helper that ends early without printing the
    // text uses up the whole limit.
    while (Out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  TempDir io_;
  std::string out_, err_;
  pid_t pid_ = -1;
  int exit_ = -1;
};

// Runs the helper program with the arguments and collects what it printed.
RunResult runChild(const std::vector<std::string>& args) {
  Helper h(args);
  // If the limit passes, the result carries exit -1 with the output so far, and the destructor
  // then kills the group.
  h.Wait();
  return h.Result();
}

// The pids of the direct children of `pid`.
std::vector<pid_t> childrenOf(pid_t pid) {
  // The kernel lists here the children started by the main thread, separated by spaces. An
  // unreadable file gives an empty list.
  std::ifstream in(fmt::format("/proc/{0}/task/{0}/children", pid));
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

TEST(GetUserGroupTest, ResolvesNamesAndNamesWhatIsUnknown) {
  struct Case {
    std::string user, group;
    uint32_t uid, gid;
    std::string err;
  };
  const Case cases[] = {
      {"root", "root", 0, 0, ""},
      {"nobody", "nogroup", 65534, 65534, ""},
      {"nobody", "root", 65534, 0, ""},
      {"no-such-user-h20a", "nogroup", 0, 0, "user: unknown user no-such-user-h20a"},
      {"nobody", "no-such-group-h20a", 0, 0, "group: unknown group no-such-group-h20a"},
      // The user is resolved first and its error wins.
      {"no-such-user-h20a", "no-such-group-h20a", 0, 0, "user: unknown user no-such-user-h20a"},
      {"", "nogroup", 0, 0, "user: unknown user "},
  };
  for (const Case& c : cases) {
    auto got = GetUserGroup(c.user, c.group);
    // An empty err marks a row that must succeed; in the other rows uid and gid are not compared.
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.user << ":" << c.group << " " << got.err().text();
      EXPECT_EQ(got->uid, c.uid) << c.user;
      EXPECT_EQ(got->gid, c.gid) << c.group;
    } else {
      EXPECT_EQ(got.err().text(), c.err);
    }
  }
}

// Group 65534 in the first call shows that the user id alone decides. Both calls run in the test
// process, so the refusal has to come back as an error value.
TEST(DropPrivTest, RefusesRootAsServiceUser) {
  EXPECT_EQ(DropPriv(0, 65534).text(), "cannot use root(0) as user");
  EXPECT_EQ(DropPrivWithTLS(0, 0, "/etc/hostname", "/etc/hostname").text(), "cannot use root(0) as user");
}

// The re-execution tests start the helper as root; it re-executes itself as
// the service user.
class ReexecTest : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body. Without root the helper would take its
  // child branch at once and no drop would be tested.
  void SetUp() override { ASSERT_EQ(::getuid(), 0u) << "the privilege drop tests run as root"; }
};

TEST_F(ReexecTest, ChildRunsAsServiceUserWithSameArgumentsAndNothingInherited) {
  // With four arguments argc is 5, so the helper takes the plain DropPriv branch and not the one
  // with certificate and key.
  const RunResult r = runChild({"nobody", "nogroup", "0", "--extra=1"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("uid=65534 euid=65534 gid=65534 egid=65534\n"), std::string::npos) << r.out;
  // The line end belongs to the match: a second group left over from root would follow as ",<gid>"
  // and break it. The empty "fds=" line below works the same way.
  EXPECT_NE(r.out.find("groups=65534\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("marker=-\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("args=nobody nogroup 0 --extra=1\n"), std::string::npos) << r.out;
  // The child tries setuid(0) itself; the refusal shows that the drop can't be reversed.
  EXPECT_NE(r.out.find("regain=no\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fds=\n"), std::string::npos) << r.out;
}

TEST_F(ReexecTest, ChildEndIsTheParentResult) {
  struct Case {
    std::string childExit;
    int parentExit;
    std::string stderrText;
  };
  // The helper turns any error into exit 1, so the child's own status 3 survives only in the error
  // text.
  const Case cases[] = {
      {"0", 0, ""},
      {"3", 1, "failed to drop privileges, exit status 3\n"},
      {"kill", 1, "failed to drop privileges, signal: killed\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = runChild({"nobody", "nogroup", c.childExit});
    EXPECT_EQ(r.exit, c.parentExit) << c.childExit << ": " << r.err;
    EXPECT_EQ(r.err, c.stderrText) << c.childExit;
  }
}

TEST_F(ReexecTest, RootOnlyCertificateAndKeyArriveAsDescriptors) {
  TempDir dir;
  // Directory and files are open to their owner alone. The child runs as nobody, so it can get the
  // contents only through descriptors 3 and 4.
  fs::permissions(dir.path(), fs::perms::owner_all);
  const fs::path cert = dir.path() / "mgmt.crt", key = dir.path() / "mgmt.key";
  writeFile(cert, "CERT-PEM", fs::perms::owner_read | fs::perms::owner_write);
  writeFile(key, "KEY-PEM", fs::perms::owner_read | fs::perms::owner_write);

  const RunResult r = runChild({"nobody", "nogroup", "0", cert.string(), key.string()});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("marker=true\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fds=3,4\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cert=CERT-PEM\nkey=KEY-PEM\n"), std::string::npos) << r.out;
}

TEST_F(ReexecTest, OnlyOnePathHandsNothingOver) {
  TempDir dir;
  const fs::path cert = dir.path() / "mgmt.crt";
  writeFile(cert, "CERT-PEM", fs::perms::owner_read);
  // An empty string still counts as an argument: argc is 6 and the helper calls DropPrivWithTLS
  // with one empty path. The outcome must match a drop without any files.
  for (const auto& [c, k] : {std::pair{cert.string(), std::string()}, std::pair{std::string(), cert.string()}}) {
    const RunResult r = runChild({"nobody", "nogroup", "0", c, k});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("marker=-\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fds=\n"), std::string::npos) << r.out;
  }
}

TEST_F(ReexecTest, UnopenableFileIsLoggedAndReturned) {
  TempDir dir;
  const fs::path cert = dir.path() / "mgmt.crt", missing = dir.path() / "missing.key";
  writeFile(cert, "CERT-PEM", fs::perms::owner_read);
  const RunResult r = runChild({"nobody", "nogroup", "0", cert.string(), missing.string()});
  // This text is expected twice: in the returned error, which the helper prints to standard error,
  // and in the log line on standard output.
  const std::string openErr = fmt::format("open {}: no such file or directory", missing.string());
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "failed to drop privileges, " + openErr + "\n");
  // The parent's logger keeps its start-up settings: timestamp on.
  EXPECT_TRUE(r.out.starts_with("ERROR [")) << r.out;
  EXPECT_NE(r.out.find(fmt::format("] Failed to open file: {} ({})", missing.string(), openErr)),
            std::string::npos)
      << r.out;
  // The parent never started a child.
  EXPECT_EQ(r.out.find("uid="), std::string::npos) << r.out;
}

// A signal that stops or reloads a server, sent to the root parent, reaches
// the child; the parent reports how the child ended and has its signal mask
// back.
TEST_F(ReexecTest, ParentPassesStopSignalsOnToTheChild) {
  struct Case {
    int signal;
    std::string name;
  };
  const Case cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGHUP, "hangup"}};
  for (const Case& c : cases) {
    Helper h({"nobody", "nogroup", "wait"});
    // The child's last line before it waits.
    ASSERT_TRUE(h.WaitForOut("fds=", std::chrono::seconds(60))) << c.name << ": " << h.Out();
    // Taken before the signal, while the child still exists. Its pid is needed at the end for kill
    // with signal 0, which only probes and would still succeed on an unreaped child.
    const std::vector<pid_t> children = childrenOf(h.pid());
    ASSERT_EQ(children.size(), 1u) << c.name;
    // Sent to the parent's pid alone and not to the group, so the child can end only if the parent
    // passes the signal on.
    ASSERT_EQ(::kill(h.pid(), c.signal), 0);
    ASSERT_TRUE(h.Wait(std::chrono::seconds(60))) << c.name << ": the parent still runs";
    const RunResult r = h.Result();
    // A parent ended by the signal itself would give 128 + 15 = 143 for SIGTERM; 1 shows that it
    // outlived the signal and reported.
    EXPECT_EQ(r.exit, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "failed to drop privileges, signal: " + c.name + "\n");
    EXPECT_NE(r.out.find("parent-blocked=\n"), std::string::npos) << r.out;
    // Reaped by the parent before it ended.
    EXPECT_EQ(::kill(children[0], 0), -1) << c.name << ": the child still runs";
  }
}

// A throw-away service user with a supplementary group: the child carries
// exactly the groups the group database lists for that user.
class ServiceUserTest : public ReexecTest {
 protected:
  static constexpr const char* kUser = "tlmh20a";
  static constexpr const char* kGroup = "tlmh20ax";
  void SetUp() override {
    ReexecTest::SetUp();
    // Clears what an aborted run left behind, since groupadd and useradd refuse names that exist.
    // The group is then created first because useradd -G needs it.
    removeUser();
    ASSERT_TRUE(retried(fmt::format("groupadd {}", kGroup)));
    ASSERT_TRUE(retried(fmt::format("useradd -M -N -g nogroup -G {} -s /usr/sbin/nologin {}", kGroup, kUser)));
  }
  // The account tools refuse while another process holds the account files'
  // lock: try again for a while.
  static bool retried(const std::string& command) {
    // Twenty tries with 250 ms after each failure give about five seconds plus the commands' own
    // time.
    for (int i = 0; i < 20; ++i) {
      if (std::system(command.c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
  void TearDown() override { removeUser(); }
  static void removeUser() {
    // Runs nothing when both names are already gone. The semicolon in the command lets groupdel
    // run even if userdel fails, so a group left without its user is removed too.
    for (int i = 0; i < 20 && (::getpwnam(kUser) != nullptr || ::getgrnam(kGroup) != nullptr); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      std::system(fmt::format("userdel {} 2>/dev/null; groupdel {} 2>/dev/null", kUser, kGroup).c_str());
    }
  }
};

TEST_F(ServiceUserTest, ChildHasTheUsersSupplementaryGroups) {
  const group* extra = ::getgrnam(kGroup);
  ASSERT_NE(extra, nullptr);
  // Copied at once, because getgrnam returns static storage that a later group lookup may
  // overwrite.
  const gid_t extraGid = extra->gr_gid;
  auto ids = GetUserGroup(kUser, "nogroup");
  ASSERT_TRUE(ids.ok()) << ids.err().text();

  const RunResult r = runChild({kUser, "nogroup", "0"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find(fmt::format("uid={0} euid={0} gid=65534 egid=65534\n", ids->uid)), std::string::npos)
      << r.out;
  // The child prints its groups in ascending numeric order: an extra group 1001 gives
  // "1001,65534", while 70000 gives "65534,70000".
  const std::string want = extraGid < 65534 ? fmt::format("groups={},65534\n", extraGid)
                                            : fmt::format("groups=65534,{}\n", extraGid);
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
}

class ReadFileTest : public ::testing::Test {
 protected:
  // setenv changes the whole test process, and a helper spawned by a later test would inherit the
  // marker.
  void TearDown() override { ::unsetenv(kFdReadEnv); }
  TempDir dir_;
};

TEST_F(ReadFileTest, ReadsThePathWithoutTheMarker) {
  const fs::path p = dir_.path() / "cert.pem";
  // The length is explicit because construction from a plain literal would stop at the zero byte:
  // 5 + 1 + 5 = 11 bytes.
  writeFile(p, std::string("line\n\0bytes", 11), fs::perms::owner_read);
  // The null entry has to come first, as the loop sets the variable but never clears it. The other
  // two show that only the exact text "true" switches to the descriptor.
  for (const char* marker : {static_cast<const char*>(nullptr), "false", "TRUE"}) {
    if (marker) ::setenv(kFdReadEnv, marker, 1);
    // Descriptor 0 would block if it were read.
    auto got = ReadFile(p.string(), 0);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(*got, std::string("line\n\0bytes", 11));
  }
}

TEST_F(ReadFileTest, ErrorsNameFileAndDescriptor) {
  const fs::path missing = dir_.path() / "missing.pem";
  auto got = ReadFile(missing.string(), 3);
  EXPECT_EQ(got.err().text(),
            fmt::format("could not open file {0}: open {0}: no such file or directory", missing.string()));

  // Opening a directory for reading succeeds and only the read fails, so this reaches the second
  // kind of error. The message names descriptor 4 although the path was used.
  auto dir = ReadFile(dir_.path().string(), 4);
  EXPECT_EQ(dir.err().text(), fmt::format("read error: file name={0}, file descriptor=4, error=read {0}: "
                                          "is a directory",
                                          dir_.path().string()));
  EXPECT_EQ(dir.partial(), "");
}

TEST_F(ReadFileTest, MarkerReadsTheDescriptorEvenWhenThePathExists) {
  const fs::path byPath = dir_.path() / "cert.pem", handed = dir_.path() / "handed.pem";
  writeFile(byPath, "FROM-PATH", fs::perms::owner_read);
  writeFile(handed, "FROM-FD", fs::perms::owner_read);
  // Path and descriptor lead to files with different contents, so the text returned tells which
  // one was read.
  const int fd = ::open(handed.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::setenv(kFdReadEnv, "true", 1);

  auto got = ReadFile(byPath.string(), fd);
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(*got, "FROM-FD");
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the handed-over descriptor stays open";
  ::close(fd);

  // A descriptor that was never handed over is a read error, not a fall-back
  // to the path.
  auto closed = ReadFile(byPath.string(), fd);
  EXPECT_EQ(closed.err().text(),
            fmt::format("read error: file name={0}, file descriptor={1}, error=read {0}: bad file descriptor",
                        byPath.string(), fd));
}

}  // namespace
}  // namespace tulmar::priv
