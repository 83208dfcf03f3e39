#include "priv/priv.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "log/log.h"

extern char** environ;

namespace tulmar::priv {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

constexpr const char* kSelf = "/proc/self/exe";

std::string reasonOf(int errnum) {
  char buf[256];
  std::string reason = strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
  return reason;
}

// "<op> <path>: <reason>", the form the rest of the system quotes file errors in.
Error osError(std::string_view op, std::string_view path, int errnum) {
  return Error::New(fmt::format("{} {}: {}", op, path, reasonOf(errnum)));
}

// getpw*_r / getgr*_r with a buffer that grows while the entry does not fit.
template <class Entry, class Lookup>
int lookupEntry(Entry& entry, std::vector<char>& buf, bool& found, Lookup lookup) {
  buf.resize(1024);
  for (;;) {
    Entry* result = nullptr;
    const int rc = lookup(&entry, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    found = rc == 0 && result != nullptr;
    return rc;
  }
}

Res<uint32_t> lookupUser(const std::string& name) {
  passwd pw{};
  std::vector<char> buf;
  bool found = false;
  const int rc = lookupEntry(pw, buf, found, [&](passwd* e, char* b, size_t n, passwd** r) {
    return ::getpwnam_r(name.c_str(), e, b, n, r);
  });
  if (rc != 0 && rc != ENOENT && rc != ESRCH)
    return Error::New(fmt::format("user: lookup username {}: {}", name, reasonOf(rc)));
  if (!found) return Error::New(fmt::format("user: unknown user {}", name));
  return static_cast<uint32_t>(pw.pw_uid);
}

Res<uint32_t> lookupGroup(const std::string& name) {
  group gr{};
  std::vector<char> buf;
  bool found = false;
  const int rc = lookupEntry(gr, buf, found, [&](group* e, char* b, size_t n, group** r) {
    return ::getgrnam_r(name.c_str(), e, b, n, r);
  });
  if (rc != 0 && rc != ENOENT && rc != ESRCH)
    return Error::New(fmt::format("group: lookup groupname {}: {}", name, reasonOf(rc)));
  if (!found) return Error::New(fmt::format("group: unknown group {}", name));
  return static_cast<uint32_t>(gr.gr_gid);
}

// The supplementary groups of the user with this id (its primary group
// included), as the system's group database lists them.
Res<std::vector<gid_t>> groupsOfUid(uint32_t uid) {
  passwd pw{};
  std::vector<char> buf;
  bool found = false;
  lookupEntry(pw, buf, found, [&](passwd* e, char* b, size_t n, passwd** r) {
    return ::getpwuid_r(static_cast<uid_t>(uid), e, b, n, r);
  });
  if (!found) return Error::New(fmt::format("failed to lookup user of uid {}", uid));
  std::vector<gid_t> groups(32);
  for (int tries = 0; tries < 8; ++tries) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      return groups;
    }
    // Too small: n now holds the size needed.
    groups.resize(static_cast<size_t>(n) > groups.size() ? static_cast<size_t>(n) : groups.size() * 2);
  }
  return Error::New(fmt::format("failed to lookup groups for user with uid {}", uid));
}

// The arguments the process was started with, program name first.
std::vector<std::string> processArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < all.size()) out.push_back(all.substr(start));
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Descriptors made here live in the high range, so that moving them onto 3
// and 4 in the child can never overwrite one another; all are close-on-exec.
constexpr int kHighFd = 10;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Fd highCopy(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return Fd(high);
}

Res<Fd> openForChild(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return osError("open", path, errno);
  Fd high = highCopy(fd);
  if (high.get() < 0) return osError("open", path, errno);
  return high;
}

// What the child reports through the status pipe when it fails before exec.
enum class Stage : int { kDup, kSetgroups, kSetgid, kSetuid, kRootRegained, kExec };

std::string_view stageName(Stage s) {
  switch (s) {
    case Stage::kDup: return "dup2";
    case Stage::kSetgroups: return "setgroups";
    case Stage::kSetgid: return "setgid";
    case Stage::kSetuid: return "setuid";
    case Stage::kRootRegained: return "root privileges could be regained after setuid";
    case Stage::kExec: return "exec";
  }
  return "start";
}

struct ChildFailure {
  Stage stage;
  int err;
};

struct ChildPlan {
  std::vector<char*> argv, envp;
  std::vector<gid_t> groups;
  uint32_t uid = 0, gid = 0;
  int certFd = -1, keyFd = -1;
  int statusFd = -1;
};

[[noreturn]] void childFail(int statusFd, Stage stage, int err) {
  const ChildFailure f{stage, err};
  ssize_t rc;
  do {
    rc = ::write(statusFd, &f, sizeof f);
  } while (rc < 0 && errno == EINTR);
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
// The identity calls are raw system calls, which change exactly the calling
// thread, the only one a forked child has.
[[noreturn]] void childExec(const ChildPlan& p) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int firstClosed = 3;
  if (p.certFd >= 0) {
    if (::dup2(p.certFd, kCertFd) < 0) childFail(p.statusFd, Stage::kDup, errno);
    if (::dup2(p.keyFd, kKeyFd) < 0) childFail(p.statusFd, Stage::kDup, errno);
    firstClosed = 5;
  }
  // Nothing else of the parent's reaches the program; a kernel without
  // close_range leaves it to the close-on-exec flags.
  ::syscall(SYS_close_range, firstClosed, ~0U, CLOSE_RANGE_CLOEXEC);

  if (::syscall(SYS_setgroups, p.groups.size(), p.groups.data()) != 0)
    childFail(p.statusFd, Stage::kSetgroups, errno);
  if (::syscall(SYS_setgid, p.gid) != 0) childFail(p.statusFd, Stage::kSetgid, errno);
  if (::syscall(SYS_setuid, p.uid) != 0) childFail(p.statusFd, Stage::kSetuid, errno);
  if (::syscall(SYS_setuid, 0) == 0 || ::getuid() == 0 || ::geteuid() == 0)
    childFail(p.statusFd, Stage::kRootRegained, EPERM);

  ::execve(kSelf, p.argv.data(), p.envp.data());
  childFail(p.statusFd, Stage::kExec, errno);
}

// The error for a child's wait status: none for status 0, else one naming
// the exit status or signal and carrying the ChildEnd.
Error endOf(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::Typed(fmt::format("exit status {}", WEXITSTATUS(status)),
                        ChildEnd{WEXITSTATUS(status), 0});
  }
  if (WIFSIGNALED(status)) {
    const char* s = ::strsignal(WTERMSIG(status));
    std::string name = s ? s : fmt::format("signal {}", WTERMSIG(status));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = char(name[0] - 'A' + 'a');
    return Error::Typed(
        fmt::format("signal: {}{}", name, WCOREDUMP(status) ? " (core dumped)" : ""),
        ChildEnd{0, WTERMSIG(status)});
  }
  return Error::New(fmt::format("wait status {}", status));
}

Error waitStatus(pid_t pid) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Error::New(fmt::format("wait: {}", reasonOf(errno)));
  return endOf(status);
}

// What a service manager or an operator stops or reloads the server with;
// they reach the root parent, whose pid is the one they know.
sigset_t forwardedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// While it lives, the passed-on signals and SIGCHLD stay pending until
// sigtimedwait takes them instead of acting on the process. Taken before the
// fork, so none is lost between the fork and the wait; the child clears its
// mask before exec.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t set = forwardedSignals();
    sigaddset(&set, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~BlockedSignals() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t saved_{};
};

// Waits for the child, passing on each forwarded signal that arrives
// meanwhile. SIGCHLD ends a wait early; the timeout only matters when it
// never comes (SIGCHLD ignored: the kernel reaps the child and waitpid says
// so).
Error waitForwarding(pid_t pid) {
  const sigset_t forwarded = forwardedSignals();
  sigset_t awaited = forwarded;
  sigaddset(&awaited, SIGCHLD);
  const timespec poll{1, 0};
  for (;;) {
    int status = 0;
    const pid_t rc = ::waitpid(pid, &status, WNOHANG);
    if (rc == pid) return endOf(status);
    if (rc < 0 && errno != EINTR) return Error::New(fmt::format("wait: {}", reasonOf(errno)));
    siginfo_t info{};
    const int sig = ::sigtimedwait(&awaited, &info, &poll);
    // Unreaped, the child's pid cannot have gone to another process.
    if (sig > 0 && sigismember(&forwarded, sig) == 1) ::kill(pid, sig);
  }
}

Error dropPriv(uint32_t uid, uint32_t gid, const std::string& certPath, const std::string& keyPath) {
  if (uid == 0) return Error::New("cannot use root(0) as user");
  log::Debug("Dropping privileges to user, group: {} {}", uid, gid);

  std::vector<std::string> args = processArgs();
  if (args.empty()) args.push_back(kSelf);
  auto groups = groupsOfUid(uid);
  if (!groups.ok()) return groups.err();

  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);

  Fd cert, key;
  const bool handOver = !certPath.empty() && !keyPath.empty();
  if (handOver) {
    // A later entry would win anyway; dropping an earlier one keeps the
    // marker unambiguous.
    const std::string prefix = std::string(kFdReadEnv) + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + "true");
    for (const auto& [path, fd] : {std::pair{&certPath, &cert}, std::pair{&keyPath, &key}}) {
      auto opened = openForChild(*path);
      if (!opened.ok()) {
        log::ErrorSync("Failed to open file: {} ({})", *path, opened.err());
        return opened.err();
      }
      *fd = std::move(opened.value());
    }
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0)
    return Error::New(fmt::format("fork/exec {}: pipe: {}", kSelf, reasonOf(errno)));
  Fd statusRead = highCopy(pipeFds[0]);
  Fd statusWrite = highCopy(pipeFds[1]);
  if (statusRead.get() < 0 || statusWrite.get() < 0)
    return Error::New(fmt::format("fork/exec {}: pipe: {}", kSelf, reasonOf(errno)));

  ChildPlan plan;
  plan.argv = pointers(args);
  plan.envp = pointers(env);
  plan.groups = std::move(groups.value());
  plan.uid = uid;
  plan.gid = gid;
  plan.certFd = cert.get();
  plan.keyFd = key.get();
  plan.statusFd = statusWrite.get();

  const BlockedSignals blocked;
  const pid_t pid = ::fork();
  if (pid < 0) return Error::New(fmt::format("fork/exec {}: {}", kSelf, reasonOf(errno)));
  if (pid == 0) childExec(plan);

  // The child holds its own copies now.
  statusWrite.reset();
  cert.reset();
  key.reset();

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(statusRead.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    waitStatus(pid);
    return Error::New(fmt::format("fork/exec {}: {}: {}", kSelf, stageName(failure.stage), reasonOf(failure.err)));
  }
  return waitForwarding(pid);
}

}  // namespace

Res<UserGroup> GetUserGroup(const std::string& user, const std::string& group) {
  auto uid = lookupUser(user);
  if (!uid.ok()) return uid.err();
  auto gid = lookupGroup(group);
  if (!gid.ok()) return gid.err();
  return UserGroup{*uid, *gid};
}

Error DropPriv(uint32_t uid, uint32_t gid) { return dropPriv(uid, gid, "", ""); }

Error DropPrivWithTLS(uint32_t uid, uint32_t gid, const std::string& certPath, const std::string& keyPath) {
  return dropPriv(uid, gid, certPath, keyPath);
}

Res<std::string> ReadFile(const std::string& path, int descriptor) {
  log::DebugSync("Opening file: {}", path);
  const char* marker = ::getenv(kFdReadEnv);
  Fd owned;
  int fd = descriptor;
  if (marker != nullptr && std::string_view(marker) == "true") {
    log::DebugSync("opening file {} from FD:{}", path, descriptor);
  } else {
    int opened;
    do {
      opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) return Errorf("could not open file {}: {}", path, osError("open", path, errno));
    owned = Fd(opened);
    fd = opened;
  }

  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const Error cause = osError("read", path, errno);
    return Res<std::string>(std::move(out), Errorf("read error: file name={}, file descriptor={}, error={}",
                                                   path, descriptor, cause));
  }
  return out;
}

}  // namespace tulmar::priv
