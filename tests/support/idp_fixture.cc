/*
 * Spawns a Python script as a child process, learns its address from the first line it prints, and
 * then talks to it over HTTP. Start hands back an object only once that line has come; from then
 * on each request goes through control, which opens a client of its own. The object owns the
 * child's process group and a temporary directory, and its destructor releases both, also when
 * Start gives up halfway.
 */
#include "idp_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "httplib.h"

extern char** environ;

namespace tulmar::testsupport {

using helpers::Error;
using helpers::Res;

namespace {

// The script beside this file.
std::string idpScript() { return std::filesystem::path(__FILE__).parent_path() / "idp_fixture.py"; }

// A line from `fd` within the deadline; empty on end of file or time-out.
std::string readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  // Reads a byte at a time so that nothing past the newline is consumed. The 200 ms select lets
  // the loop look at the deadline again while the child is silent. At end of file the characters
  // read so far are returned, and Start puts them in its error.
  std::string line;
  char ch = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, 200000};
    if (::select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
    if (::read(fd, &ch, 1) != 1) return line;
    if (ch == '\n') return line;
    line += ch;
  }
  return {};
}

}  // namespace

Res<std::unique_ptr<IDPFixture>> IDPFixture::Start(bool tls) {
  std::unique_ptr<IDPFixture> f(new IDPFixture);
  char tmpl[] = "/tmp/tulmar-idp.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Error::New("mkdtemp failed");
  // Stored at once, so the destructor removes the directory on every later return.
  f->dir_ = tmpl;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Error::New("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec; the duplicate on descriptor 1 is not, so the child keeps
  // only its standard output.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that stopping it stops everything it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // Debian's interpreter: it has the provider's packages.
  std::vector<std::string> args = {"/usr/bin/python3", idpScript(), "--dir", f->dir_};
  if (tls) args.emplace_back("--tls");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Error::New("could not start the identity provider fixture");
  }
  // Set before the wait below, so a failed start also kills and reaps the child.
  f->pid_ = pid;
  const std::string line = readLine(pipefd[0], std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ::close(pipefd[0]);
  if (!line.starts_with("ready ")) return Error::New("identity provider fixture did not start: " + line);
  f->base_ = line.substr(6);
  if (tls) f->caFile_ = f->dir_ + "/ca.pem";
  return f;
}

IDPFixture::~IDPFixture() {
  // The child leads its own group, so the negated pid addresses that group. Without a child pid_
  // is -1, and negating it would signal process 1.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Res<std::string> IDPFixture::control(const std::string& method, const std::string& path, const std::string& body) {
  httplib::Client cli(base_);
  if (!caFile_.empty()) cli.set_ca_cert_path(caFile_.c_str());
  cli.set_connection_timeout(10);
  cli.set_read_timeout(10);
  auto r = method == "GET" ? cli.Get(path) : cli.Post(path, body, "application/json");
  if (!r) return Error::New("identity provider fixture: " + httplib::to_string(r.error()));
  return r->body;
}

Error IDPFixture::Switch(const nlohmann::json& switches) { return control("POST", "/_switch", switches.dump()).err(); }

Error IDPFixture::Reset() { return control("POST", "/_reset", "").err(); }

Res<nlohmann::json> IDPFixture::Requests() {
  auto body = control("GET", "/_requests", "");
  if (!body.ok()) return body.err();
  return nlohmann::json::parse(*body);
}

Res<std::string> IDPFixture::Identity() {
  auto body = control("GET", "/_identity", "");
  if (!body.ok()) return body.err();
  return nlohmann::json::parse(*body)["identity"].get<std::string>();
}

}  // namespace tulmar::testsupport
