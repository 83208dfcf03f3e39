/*
 * Checks directory creation, file writing and reading, existence and digests against a real
 * temporary directory, looking at the actual modes and contents on disk. The fixture gives each
 * test its own directory and puts back the umask, the working directory and the secure-permission
 * switch. These three belong to the whole process, so a test that leaves one changed would disturb
 * the next. The later tests deal with failures: a write that breaks off removes the path, while an
 * open that fails leaves it as it was.
 */
#include "file/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>

namespace tulmar::file {
namespace {

using helpers::Error;

// Permission bits of path, or -1 when it cannot be examined.
int ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // The mask includes the set-user, set-group and sticky bits. With 0777 the set-group bit of
  // 02770 would be lost and the directory checks could not see it.
  return int(st.st_mode & 07777);
}

// Does not follow links, so even a dangling link counts as present. That makes it stricter than
// Exists() when a test must show that nothing is left at a path.
bool PathPresent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Each test gets a fresh directory, umask 022 and ordinary permissions.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_umask_ = ::umask(022);
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    // The switch is global, so each test starts from the ordinary mode whatever ran before it.
    SetSecureCreatePerms(false);
  }
  // Goes back to the old working directory before deleting, since a test that stopped early may
  // still be standing inside dir_.
  void TearDown() override {
    SetSecureCreatePerms(false);
    ::umask(old_umask_);
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  // The chmod after Create fixes the exact mode, because the mode of a newly created file depends
  // on the umask.
  void MakeFile(const std::string& rel, const std::string& content, mode_t mode) {
    ASSERT_FALSE(Create(P(rel), content));
    ASSERT_EQ(::chmod(P(rel).c_str(), mode), 0);
  }

  std::string dir_;
  std::string old_cwd_;
  mode_t old_umask_ = 022;
};

// The digest is SHA-256 in lower-case hex. The third input holds a zero byte, so its length is
// given explicitly; otherwise the string would end before its first byte.
TEST(SHABuf, Digests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SHABuf(in), want);
}

// In secure mode each directory that CreateDir makes gets 02770, while those already there keep
// their mode. The odd mode 0705 on existing directories makes any change to them visible.
TEST_F(FileTest, SecureCreateDirModes) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // made beforehand with mode 0705
    std::string target;                 // relative to the test dir
    bool from_cwd;                      // pass target as a relative path
    std::vector<std::string> made;      // must end with exactly 02770
  };
  const std::vector<Case> cases = {
      {"only a exists", {"a"}, "a/b/c", false, {"a/b", "a/b/c"}},
      {"untidy path", {"a"}, "a/./b//c/", false, {"a/b", "a/b/c"}},
      {"relative path", {}, "x/y", true, {"x", "x/y"}},
      {"all exist", {"a", "a/b"}, "a/b", false, {}},
  };
  SetSecureCreatePerms(true);
  ::umask(077);  // would cut 02770 to 02700 without the explicit chmod
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so entries made by the previous case cannot pass
    // for existing ones.
    std::filesystem::remove_all(dir_);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    // Parents must be listed before children, since mkdir makes one level at a time.
    for (const auto& e : c.existing) {
      ASSERT_EQ(::mkdir(P(e).c_str(), 0700), 0);
      // The umask 077 is already in force and would cut 0705 to 0700, so the mode is set
      // afterwards.
      ASSERT_EQ(::chmod(P(e).c_str(), 0705), 0);
    }
    if (c.from_cwd) {
      ASSERT_EQ(::chdir(dir_.c_str()), 0);
    }
    Error err = CreateDir(c.from_cwd ? c.target : P(c.target));
    if (c.from_cwd) {
      // The working directory is restored before the error is checked, so a failed assertion does
      // not leave the test inside dir_.
      ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
    }
    ASSERT_FALSE(err) << err.text();
    for (const auto& e : c.existing) EXPECT_EQ(ModeOf(P(e)), 0705) << e << " was touched";
    for (const auto& m : c.made) EXPECT_EQ(ModeOf(P(m)), 02770) << m;
  }
}

// Ordinary mode leaves permissions to the umask: 0777 without the bits of 027 gives 0750, for the
// parents as well as for the last directory.
TEST_F(FileTest, OrdinaryCreateDirUsesUmask) {
  ::umask(027);
  ASSERT_FALSE(CreateDir(P("a/b/c")));
  EXPECT_EQ(ModeOf(P("a")), 0750);
  EXPECT_EQ(ModeOf(P("a/b/c")), 0750);
  EXPECT_FALSE(CreateDir(P("a/b/c"))) << "an existing directory is no error";
}

// The two modes name different entries for the same obstacle. For f/sub/deeper, where f is a file,
// secure mode reports f/sub, the entry it could not make, and ordinary mode reports f, which
// stands in the way.
TEST_F(FileTest, CreateDirErrorsNameMkdirAndEntry) {
  MakeFile("f", "x", 0644);
  struct Case {
    bool secure;
    std::string target;
    std::string entry;  // named in the error
  };
  const std::vector<Case> cases = {
      {true, P("f"), P("f")},
      {true, P("f/sub/deeper"), P("f/sub")},
      {false, P("f"), P("f")},
      {false, P("f/sub/deeper"), P("f")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.secure ? " secure" : " ordinary"));
    SetSecureCreatePerms(c.secure);
    Error err = CreateDir(c.target);
    EXPECT_EQ(err.text(), "mkdir " + c.entry + ": not a directory");
    // The parts of the error must also be reachable without parsing its text.
    const auto* pe = err.As<PathError>();
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Op, "mkdir");
    EXPECT_EQ(pe->Path, c.entry);
    EXPECT_EQ(pe->Errno, ENOTDIR);
  }
}

// In secure mode the file ends at 0640 whatever the umask or its earlier mode. In ordinary mode a
// new file gets 0666 less the umask, so 0644 under 022 and 0600 under 077, and a rewrite keeps the
// mode it finds.
TEST_F(FileTest, CreateModes) {
  struct Case {
    const char* name;
    bool secure;
    mode_t umask;
    int before;  // mode of the existing file, 0: none
    int want;
  };
  const std::vector<Case> cases = {
      {"secure new file", true, 077, 0, 0640},
      {"secure rewrite of 0600", true, 022, 0600, 0640},
      {"secure rewrite of 0755", true, 022, 0755, 0640},
      {"ordinary new file", false, 022, 0, 0644},
      {"ordinary new file under umask 077", false, 077, 0, 0600},
      {"ordinary rewrite keeps 0600", false, 022, 0600, 0600},
      {"ordinary rewrite keeps 0755", false, 022, 0755, 0755},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = P("f" + std::to_string(n++));
    // The old file is prepared in ordinary mode under umask 022; the settings of the case apply
    // only to the Create being tested.
    SetSecureCreatePerms(false);
    ::umask(022);
    // MakeFile adds the directory itself, so it is cut off here together with the slash. The old
    // content is longer than the new one, so a rewrite that failed to shorten the file would show
    // when it is read back.
    if (c.before != 0) MakeFile(path.substr(dir_.size() + 1), "old content, longer than the new", mode_t(c.before));
    SetSecureCreatePerms(c.secure);
    ::umask(c.umask);
    ASSERT_FALSE(Create(path, "new"));
    EXPECT_EQ(ModeOf(path), c.want);
    EXPECT_EQ(*Read(path), "new");
  }
}

// Links are followed and only files count: a link to a file is true, while a directory, a link to
// one and a dangling link are false.
TEST_F(FileTest, Exists) {
  MakeFile("file", "x", 0644);
  ASSERT_EQ(::mkdir(P("dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(P("file").c_str(), P("to-file").c_str()), 0);
  ASSERT_EQ(::symlink(P("dir").c_str(), P("to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(P("nowhere").c_str(), P("dangling").c_str()), 0);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"file", true}, {"dir", false}, {"missing", false},
      {"to-file", true}, {"to-dir", false}, {"dangling", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Exists(P(name)), want) << name;
}

TEST_F(FileTest, WriteAndRead) {
  // The length 5 is needed because of the zero byte; without it the string would be just "a".
  const std::string bytes("a\0b\xff\n", 5);
  ASSERT_FALSE(Create(P("bin"), bytes));
  EXPECT_EQ(*Read(P("bin")), bytes);

  // The source receives a sink and may call it many times; the chunks are joined in order, and an
  // empty one adds nothing. It passes on the first error from the sink.
  ASSERT_FALSE(CreateFrom(P("chunks"), [](const Sink& write) {
    for (std::string_view chunk : {"ab", "", "cd"}) {
      if (Error err = write(chunk)) return err;
    }
    return Error();
  }));
  EXPECT_EQ(*Read(P("chunks")), "abcd");

  ASSERT_FALSE(Create(P("empty"), ""));
  EXPECT_TRUE(Exists(P("empty")));
  EXPECT_EQ(*Read(P("empty")), "");
}

// The first word of the error tells which step failed: a missing file fails on open, while a
// directory can be opened and fails only on read.
TEST_F(FileTest, ReadErrors) {
  ASSERT_EQ(::mkdir(P("dir").c_str(), 0755), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {P("missing"), "open " + P("missing") + ": no such file or directory"},
      {P("dir"), "read " + P("dir") + ": is a directory"},
  };
  for (const auto& [path, want] : cases) {
    auto got = Read(path);
    EXPECT_EQ(got.err().text(), want);
    ASSERT_NE(got.err().As<PathError>(), nullptr);
    EXPECT_EQ(got.err().As<PathError>()->Path, path);
  }
}

// When writing breaks off, the path is removed, even if a file with other content was there
// before. The old content is not restored, so callers must not count on it after a failure.
TEST_F(FileTest, FailedWriteDeletesPath) {
  const Error broke = Error::New("source broke");
  struct Case {
    const char* name;
    bool existed;
    bool past_size_limit;  // write beyond RLIMIT_FSIZE: the OS write fails
  };
  const std::vector<Case> cases = {
      {"source fails, new file", false, false},
      {"source fails, existing file", true, false},
      {"write fails, new file", false, true},
      {"write fails, existing file", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "f" + std::to_string(n++);
    const std::string path = P(rel);
    if (c.existed) MakeFile(rel, "precious", 0644);
    Error err;
    if (c.past_size_limit) {
      struct rlimit old_limit;
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
      // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
      // set again without special rights.
      struct rlimit small = old_limit;
      small.rlim_cur = 4096;
      // Passing the size limit raises SIGXFSZ, which by default ends the process. It has to be
      // ignored before the limit is lowered, so that the write returns an error instead.
      auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      // Ignores the sink's errors and reports success: the write still fails.
      err = CreateFrom(path, [](const Sink& write) {
        const std::string block(3000, 'x');
        // Three blocks of 3000 bytes make 9000, well past the limit of 4096.
        for (int i = 0; i < 3; ++i) (void)write(block);
        return Error();
      });
      ::setrlimit(RLIMIT_FSIZE, &old_limit);
      ::signal(SIGXFSZ, old_handler);
      EXPECT_EQ(err.text(), "write " + path + ": file too large");
    } else {
      err = CreateFrom(path, [&](const Sink& write) {
        if (Error e = write("partial")) return e;
        return broke;
      });
      // The source's own error must stay recognisable in what CreateFrom returns, after some
      // content had already been written.
      EXPECT_TRUE(err.Is(broke)) << err.text();
    }
    EXPECT_FALSE(PathPresent(path)) << "a partial file was left behind";
  }
}

// The counterpart of the test above: if the path cannot even be opened, nothing is deleted,
// changed or created, and the source is not called.
TEST_F(FileTest, FailedOpenLeavesPath) {
  // A directory with something in it.
  ASSERT_EQ(::mkdir(P("dir").c_str(), 0755), 0);
  MakeFile("dir/child", "x", 0644);
  // A socket file: opening it fails even for root.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string sock = P("sock");
  // The size must be strictly smaller than the array, because the copy below includes the ending
  // zero byte.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  // bind creates the socket file on disk, and it stays there after the descriptor is closed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);

  // Secure mode is on so that the mode check at the end means something: a chmod on the directory
  // despite the failed open would turn its 0755 into something else.
  SetSecureCreatePerms(true);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {P("dir"), "is a directory"},
      {sock, "no such device or address"},
      {P("missing/f"), "no such file or directory"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    bool called = false;
    Error err = CreateFrom(path, [&](const Sink& write) {
      called = true;
      return write("x");
    });
    EXPECT_EQ(err.text(), "open " + path + ": " + reason);
    EXPECT_FALSE(called);
  }
  EXPECT_EQ(ModeOf(P("dir")), 0755);
  EXPECT_EQ(*Read(P("dir/child")), "x");
  struct stat st;
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0) << "the socket was removed";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The missing parent directory must not be created as a side effect.
  EXPECT_FALSE(PathPresent(P("missing")));
}

}  // namespace
}  // namespace tulmar::file
