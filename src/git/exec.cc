#include "git/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "helpers/quote.h"

extern char** environ;

namespace tulmar::git {

using helpers::Error;
using helpers::Res;

namespace {

using ExecClock = std::chrono::steady_clock;
// waitid's id type for a pidfd (P_PIDFD of the kernel's headers).
constexpr int kExecPidfdIdType = 3;

// Every child git ever gets: no prompt that could wait for a terminal, and
// only the transports a repository URL may name.
constexpr const char* kFixedGitEnv[] = {"GIT_TERMINAL_PROMPT=0", "GIT_ALLOW_PROTOCOL=http:https:git:ssh"};

// Reaps killed children: waiting for each on a thread of its own would cost
// a thread per timeout, and no caller may wait for them.
class ChildReaper {
 public:
  static ChildReaper& Get() {
    static ChildReaper* r = new ChildReaper();  // lives as long as the process
    return *r;
  }
  void Add(int pidfd) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(pidfd);
    }
    cv_.notify_one();
  }

 private:
  ChildReaper() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    for (;;) {
      int fd;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        fd = queue_.front();
        queue_.pop_front();
      }
      siginfo_t info{};
      while (::waitid(static_cast<idtype_t>(kExecPidfdIdType), static_cast<id_t>(fd), &info, WEXITED) < 0 && errno == EINTR) {
      }
      ::close(fd);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> queue_;
};

// Closes the descriptors it holds on every way out.
struct ExecFds {
  int fd[5] = {-1, -1, -1, -1, -1};  // out read, out write, err read, err write, pidfd
  ~ExecFds() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void closeAt(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

std::string execBlanked(std::string s) {
  for (char& c : s)
    if (c == '\n') c = ' ';
  return s;
}

Error execFailed(const std::string& first, const std::string& err, const std::string& out) {
  return Error::New("git: " + helpers::quote(first) + " failed, " + execBlanked(err) + " " + execBlanked(out));
}

std::string envName(const char* entry) {
  const char* eq = std::strchr(entry, '=');
  return eq ? std::string(entry, eq - entry) : std::string(entry);
}

// The server's environment with the given entries put in place of any of
// the same name.
std::vector<std::string> execEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> set(std::begin(kFixedGitEnv), std::end(kFixedGitEnv));
  set.insert(set.end(), extra.begin(), extra.end());
  std::vector<std::string> names;
  for (const auto& e : set) names.push_back(envName(e.c_str()));
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string name = envName(*e);
    bool replaced = false;
    for (const auto& n : names) replaced = replaced || n == name;
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// Appends what a readable pipe holds; false at its end.
bool execDrain(int fd, std::string& into) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

}  // namespace

bool GitOnPath() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  for (;;) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/git";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return true;
    if (colon == std::string_view::npos) return false;
    rest = rest.substr(colon + 1);
  }
}

Res<std::string> execGit(helpers::Duration limit, const std::vector<std::string>& args,
                         const std::vector<std::string>& extraEnv) {
  const std::string first = args.empty() ? std::string() : args[0];
  const auto timeout = [&] { return Error::New("git: " + helpers::quote(first) + " timeout reached"); };
  if (limit.ns <= 0) return timeout();
  const auto deadline = ExecClock::now() + std::chrono::nanoseconds(limit.ns);

  ExecFds fds;
  if (::pipe2(&fds.fd[0], O_CLOEXEC | O_NONBLOCK) < 0 || ::pipe2(&fds.fd[2], O_CLOEXEC | O_NONBLOCK) < 0)
    return execFailed(first, "", "");  // as a command that could not start
  // The child's ends block, as a program expects of its output.
  ::fcntl(fds.fd[1], F_SETFL, 0);
  ::fcntl(fds.fd[3], F_SETFL, 0);

  std::vector<std::string> argvText = {"git"};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = execEnv(extraEnv);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds.fd[3], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "git", &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return execFailed(first, "", "");
  fds.closeAt(1);
  fds.closeAt(3);
  // The child stays unreaped until waited for, so its pid (and group) cannot
  // be taken by another process before then.
  fds.fd[4] = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fds.fd[4] < 0) {
    ::kill(-pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return execFailed(first, "", "");
  }

  std::string out, err;
  bool exited = false;
  while (fds.fd[0] >= 0 || fds.fd[2] >= 0 || !exited) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - ExecClock::now()).count();
    if (left <= 0) {
      ::kill(-pid, SIGKILL);
      ChildReaper::Get().Add(fds.fd[4]);
      fds.fd[4] = -1;
      return timeout();
    }
    pollfd p[3] = {{fds.fd[0], POLLIN, 0}, {fds.fd[2], POLLIN, 0}, {exited ? -1 : fds.fd[4], POLLIN, 0}};
    const int n = ::poll(p, 3, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (n < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      ChildReaper::Get().Add(fds.fd[4]);
      fds.fd[4] = -1;
      return execFailed(first, err, out);
    }
    if (n <= 0) continue;
    if (p[0].revents && !execDrain(fds.fd[0], out)) fds.closeAt(0);
    if (p[1].revents && !execDrain(fds.fd[2], err)) fds.closeAt(2);
    if (p[2].revents) exited = true;
  }
  siginfo_t info{};
  int wrc;
  while ((wrc = ::waitid(static_cast<idtype_t>(kExecPidfdIdType), static_cast<id_t>(fds.fd[4]), &info, WEXITED)) < 0 &&
         errno == EINTR) {
  }
  if (wrc < 0 || info.si_code != CLD_EXITED || info.si_status != 0) return execFailed(first, err, out);
  return out;
}

}  // namespace tulmar::git
