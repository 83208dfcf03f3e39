/*
 * Starts the server binary as a child process and gives tests the means to feed, watch and stop
 * it. The constructor prepares arguments, environment and standard input before the fork; the
 * child then only rewires descriptors, drops root if needed and executes the binary. Output goes
 * to memory files that can be read at any time, also after the exit. Wait reaps the child and
 * keeps its status, which the destructor checks to see whether a reap is still due. The free
 * functions look at processes through /proc, poll an HTTP port, pick ports and build the server's
 * settings.
 */
#include "process_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#ifndef TULMAR_BIN
#error "TULMAR_BIN must name the server binary"
#endif

namespace tulmar::tulmar::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/tulmar-srv.XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  path_ = d ? d : "/tmp";
  ::chmod(path_.c_str(), 0755);
  // mkdtemp makes the directory for the calling user, so under root it must be handed over before
  // a child running as nobody can create files in it.
  if (RunningAsRoot()) {
    EXPECT_EQ(::chown(path_.c_str(), kNobody, kNogroup), 0);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content, mode_t mode,
                           bool rootOnly) const {
  const std::string p = *this / name;
  // The temporary stream closes at the end of this statement, so the content is written before
  // mode and owner change.
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), mode);
  // With rootOnly and mode 0600 the file stays unreadable to a child running as nobody.
  if (RunningAsRoot() && !rootOnly) {
    EXPECT_EQ(::chown(p.c_str(), kNobody, kNogroup), 0);
  }
  return p;
}

ServerProcess::ServerProcess(Options o) {
  out_ = ::memfd_create("tulmar-out", 0);
  err_ = ::memfd_create("tulmar-err", 0);
  // A bench may measure another build of the server (an earlier commit's).
  const char* other = std::getenv("TULMAR_BENCH_BIN");
  // An empty variable counts as unset. execve gets this entry as the path and does not search
  // PATH.
  std::vector<std::string> argv{other != nullptr && *other != '\0' ? other : TULMAR_BIN};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  std::vector<std::string> envv;
  // The sanitizers' settings pass on unless the test gives its own.
  for (const char* keep : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep); v != nullptr && !o.env.contains(keep))
      envv.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : o.env) envv.push_back(k + "=" + v);
  // These pointers refer into argv and envv, which must not change from here on. They are built
  // before the fork because allocating in the child of a threaded process could deadlock.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envv) e.push_back(s.data());
  e.push_back(nullptr);
  const bool drop = RunningAsRoot() && !o.asRoot;
  int childIn = -1;
  if (o.input == Options::Input::kPipe) {
    int fds[2];
    // Close-on-exec keeps the writing end out of the children; a server holding a copy would never
    // see end of input after CloseInput.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    childIn = fds[0];
    in_ = fds[1];
  } else if (o.input == Options::Input::kTerminal) {
    // O_NOCTTY keeps this from becoming the test's own controlling terminal. The slave side can be
    // opened only after grantpt and unlockpt.
    in_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(in_, 0);
    EXPECT_EQ(::grantpt(in_), 0);
    EXPECT_EQ(::unlockpt(in_), 0);
    const char* name = ::ptsname(in_);
    childIn = name ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    EXPECT_GE(childIn, 0);
    if (drop && name) EXPECT_EQ(::chown(name, kNobody, kNogroup), 0);
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  }

  // Parent and child both call setpgid, so the group exists whichever runs first; the destructor
  // signals the whole group.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(out_, STDOUT_FILENO);
    ::dup2(err_, STDERR_FILENO);
    const int devnull = childIn >= 0 ? childIn : ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, STDIN_FILENO);
    // Nothing else of the test's: a listener it closes later must not
    // stay open in the server.
    ::syscall(SYS_close_range, 3, ~0U, 0);
    if (drop) {
      // Groups and gid go first, since after setuid the child may no longer change them. Wait
      // shows 125 for a failure here and 126 for a failed execve.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
    }
    ::execve(a[0], a.data(), e.data());
    ::_exit(126);
  }
  ::setpgid(pid_, pid_);
  if (childIn >= 0) ::close(childIn);
}

ServerProcess::~ServerProcess() {
  // Without a stored status the child has not been reaped, so it is killed and waited for, or it
  // would stay a zombie.
  if (!status_) {
    ::kill(-pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  } else {
    // Whatever the child left behind in its group.
    ::kill(-pid_, SIGKILL);
  }
  ::close(out_);
  ::close(err_);
  if (in_ >= 0) ::close(in_);
}

bool ServerProcess::Input(std::string_view text) const {
  if (in_ < 0) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(in_, text.data(), text.size());
    // The terminal's master is non-blocking: a full buffer means waiting until the server reads. A
    // pipe simply blocks in write.
    if (n < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ServerProcess::CloseInput() {
  if (in_ >= 0) ::close(in_);
  // From now on Input returns false and the destructor does not close the descriptor again.
  in_ = -1;
}

std::string ServerProcess::TerminalShown() const {
  std::string out;
  if (in_ < 0) return out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(in_, buf, sizeof buf);
    // On the terminal's master this also ends the loop when nothing more is there yet. On a pipe,
    // in_ is the writing end, so the read fails and the result is empty.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<int> ServerProcess::Wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // A child can be reaped only once, so later calls return the stored status. A limit of 0 still
  // polls once.
  while (!status_) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported the way a shell does: SIGKILL (9) gives 137, SIGTERM (15)
      // gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool ServerProcess::WaitForOut(const std::string& pattern, std::chrono::milliseconds limit) const {
  // With (?m), ^ and $ match at each line's edges. Each poll searches the whole output, so a line
  // printed before the call matches too.
  const RE2 re("(?m)" + pattern);
  EXPECT_TRUE(re.ok()) << pattern;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (RE2::PartialMatch(Out(), re)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

size_t ServerProcess::OutBytes() const {
  size_t n = 0;
  for (int fd : {out_, err_}) {
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) n += static_cast<size_t>(st.st_size);
  }
  return n;
}

size_t ServerProcess::CountOut(std::string_view text) const {
  const std::string all = Out();
  size_t n = 0;
  // Moving on by one character counts overlapping matches: "aa" is found twice in "aaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

std::string ServerProcess::read(int fd) {
  std::string s;
  char buf[8192];
  for (;;) {
    // The child's standard output shares its file offset with this descriptor. pread leaves that
    // offset alone; a plain read would move the place where the child writes next.
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(s.size()));
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // The kernel lists children per thread, so all threads of the process are visited. A pid that is
  // gone gives an empty list.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t c;
    while (in >> c) out.push_back(c);
  }
  return out;
}

std::map<std::string, std::string> EnvironOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::map<std::string, std::string> out;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::optional<HttpAnswer> HttpGet(int port, const std::string& path, bool tls, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::unique_ptr<httplib::ClientImpl> cli;
    if (tls) {
      auto ssl = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
      ssl->enable_server_certificate_verification(false);
      cli = std::move(ssl);
    } else {
      cli = std::make_unique<httplib::ClientImpl>("127.0.0.1", port);
    }
    cli->set_connection_timeout(std::chrono::seconds(2));
    cli->set_read_timeout(std::chrono::seconds(10));
    // Any HTTP status ends the loop, 500 included; only a failed exchange is retried. The limit is
    // checked after a try, so there is at least one, and a slow one can outlast the limit.
    if (auto res = cli->Get(path)) return HttpAnswer{res->status, res->body};
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int ForwardPort() {
  // The start depends on the pid, so that test processes running side by side tend to try
  // different ports. Pid 12345 gives 10000 + 2345 * 4 = 19380, hence port 29380 first, then 29381.
  // Ports stay within 10000 to 29999.
  static std::atomic<int> next{10000 + static_cast<int>(::getpid() % 5000) * 4};
  for (;;) {
    const int port = 10000 + (next.fetch_add(1) % 20000);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The bind only tests the port; the socket is closed again so that the caller can listen
    // there.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
}

std::map<std::string, std::string> ServiceEnv(const std::string& conninfo, const std::string& natsUrl,
                                              const std::string& baseDir, int dbPort, int natsPort) {
  // A replaced port changes nothing else: the database host stays, and in the bus address only the
  // part after the last colon is swapped.
  const dbl::DBConfig db = ConfigFor(conninfo);
  return {
      {"QUELLOR_ZARUZIVARA_DB_SERVER", db.Host},
      {"QUELLOR_ZARUZIVARA_DB_PORT", std::to_string(dbPort ? dbPort : db.Port)},
      {"QUELLOR_ZARUZIVARA_DB_USER", db.User},
      {"QUELLOR_ZARUZIVARA_DB_PASS", db.Password},
      {"QUELLOR_ZARUZIVARA_DB_NAME", db.DBName},
      {"QUELLOR_ZARUZIVARA_NATS_SERVER", natsPort ? WithPort(natsUrl, natsPort) : natsUrl},
      {"QUELLOR_ZARUZIVARA_BASE_DIR", baseDir},
      {"QUELLOR_ZARUZIVARA_LOG", "debug"},
  };
}

}  // namespace tulmar::tulmar::testing
