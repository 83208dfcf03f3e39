#pragma once
// Services of a test's or a bench's own, which it may stop and start: a
// program in its own process group, and a PostgreSQL cluster made with
// initdb. The fault drills and the fleet bench's outage run use them.

#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/error.h"
#include "process_fixture.h"
#include "test_support.h"

namespace tulmar::tulmar::testing {

using DrillClock = std::chrono::steady_clock;

using helpers::Error;
using helpers::Errorf;
using namespace std::chrono_literals;

// A program the drill runs: its own process group, output appended to a
// log file, killed when the test thread that started it ends, however it
// ends.
class DrillChild {
 public:
  DrillChild() = default;
  ~DrillChild() { Stop(SIGKILL, 10s); }
  DrillChild(const DrillChild&) = delete;
  DrillChild& operator=(const DrillChild&) = delete;

  // Runs argv[0] as uid/gid (when given) with output to `log`.
  Error Start(const std::vector<std::string>& argv, const std::string& log,
              std::optional<std::pair<uid_t, gid_t>> as) {
    Stop(SIGKILL, 10s);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return Errorf("open {}: {}", log, std::strerror(errno));
    std::vector<std::string> args = argv;
    std::vector<char*> a;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      const int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, STDIN_FILENO);
      ::syscall(SYS_close_range, 3, ~0U, 0);
      if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->second) != 0 || ::setuid(as->first) != 0))
        ::_exit(125);
      // After the identity change, which clears it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(124);
      ::execv(a[0], a.data());
      ::_exit(126);
    }
    ::close(out);
    if (pid_ < 0) return Errorf("fork: {}", std::strerror(errno));
    ::setpgid(pid_, pid_);
    return {};
  }

  bool Running() { return pid_ > 0 && !Wait(0ms); }

  // The exit status (128 + signal when killed), or nothing while it runs
  // after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return status_;
    const auto until = DrillClock::now() + limit;
    for (;;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Whatever it left behind in its group.
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
        return status_;
      }
      if (DrillClock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Sends `sig`, waits up to `limit` for the end, then kills the group.
  void Stop(int sig, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    if (Wait(limit)) return;
    ::kill(-pid_, SIGKILL);
    Wait(60s);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline std::string drillSecret() {
  std::random_device rd;
  return fmt::format("d{:08x}{:08x}{:08x}", rd(), rd(), rd());
}

inline std::string drillTail(const std::string& text, size_t n = 6000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

inline std::string drillReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A PostgreSQL cluster made with initdb, as scripts/lib/services.sh makes
// the shared one: password auth over TCP on loopback, no fsync (thrown
// away). The postmaster runs as "postgres" when the test runs as root.
class DrillPostgres {
 public:
  // `dir` must be reachable by the cluster's user.
  Error Init(const std::string& dir) {
    dir_ = dir;
    password_ = drillSecret();
    port_ = ForwardPort();  // restarted on it while clients retry
    std::FILE* p = ::popen("pg_config --bindir", "r");
    if (p == nullptr) return Error::New("pg_config not found");
    char buf[512] = {};
    const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
    ::pclose(p);
    if (!read) return Error::New("pg_config --bindir printed nothing");
    bindir_ = buf;
    while (!bindir_.empty() && (bindir_.back() == '\n' || bindir_.back() == ' ')) bindir_.pop_back();
    if (::getuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) return Error::New("no user postgres to run the cluster as");
      as_ = std::make_pair(pw->pw_uid, pw->pw_gid);
    }
    std::filesystem::create_directories(dir_);
    const std::string pwfile = dir_ + "/.pw";
    {
      std::ofstream f(pwfile);
      f << password_ << "\n";
    }
    ::chmod(pwfile.c_str(), 0600);
    if (as_) {
      if (::chown(dir_.c_str(), as_->first, as_->second) != 0 ||
          ::chown(pwfile.c_str(), as_->first, as_->second) != 0)
        return Errorf("chown {}: {}", dir_, std::strerror(errno));
    }
    DrillChild initdb;
    const std::string log = dir_ + "/initdb.log";
    if (Error e = initdb.Start({bindir_ + "/initdb", "-D", dir_ + "/data", "-E", "UTF8", "--locale=C", "-U",
                                "postgres", "--auth-local=peer", "--auth-host=scram-sha-256",
                                "--pwfile=" + pwfile},
                               log, as_))
      return e;
    const auto st = initdb.Wait(180s);
    std::filesystem::remove(pwfile);
    if (st != 0) return Errorf("initdb failed:\n{}", drillReadFile(log));
    return {};
  }

  // Starts the postmaster and waits until a statement goes through.
  Error Start() {
    const std::string log = dir_ + "/postgres.log";
    if (Error e = proc_.Start({bindir_ + "/postgres", "-D", dir_ + "/data", "-c", "listen_addresses=127.0.0.1",
                               "-c", fmt::format("port={}", port_), "-c", "unix_socket_directories=", "-c",
                               "fsync=off", "-c", "max_connections=100"},
                              log, as_))
      return e;
    const auto until = DrillClock::now() + 120s;
    for (;;) {
      auto v = testsupport::QueryValue(Conninfo("postgres"), "SELECT 1");
      if (v.ok()) return {};
      if (!proc_.Running()) return Errorf("postgres ended at start:\n{}", drillTail(drillReadFile(log)));
      if (DrillClock::now() >= until) return Errorf("postgres did not answer within 120 s: {}", v.err());
      std::this_thread::sleep_for(50ms);
    }
  }

  // Fast shutdown: the backends are ended, the server's connections with them.
  Error Stop() {
    proc_.Stop(SIGINT, 60s);
    if (proc_.Running()) return Error::New("postgres still runs");
    return {};
  }

  std::string Conninfo(const std::string& dbname) const {
    return fmt::format("host=127.0.0.1 port={} user=postgres password={} dbname={}", port_, password_, dbname);
  }
  std::string Log() const { return drillReadFile(dir_ + "/postgres.log"); }

 private:
  std::string dir_, bindir_, password_;
  int port_ = 0;
  std::optional<std::pair<uid_t, gid_t>> as_;
  DrillChild proc_;
};

}  // namespace tulmar::tulmar::testing
