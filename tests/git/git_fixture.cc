/*
 * Builds real repositories, local servers and substitute git programs out of temporary folders and
 * child processes. fixtureSpawn starts the children: shells for Sh and ShOut, the daemon, and a
 * CGI process for an authorized HTTP request; fixtureWait collects them. Repo works through Sh,
 * which sets its own PATH and so reaches the real git even while a PathScope puts another one
 * first. HOME and PATH belong to the whole process, so IsolateGitHome has to run before the git
 * calls it should shield, and PathScope objects must end in reverse order. InstallRecordingGit and
 * ReadGitCalls share one log format.
 */
#include "git_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "test_support.h"

extern char** environ;

namespace tulmar::gittest {

namespace {

// An absolute path, since the recording wrapper is itself named git and stands first on PATH; a
// bare name would make it run itself again.
constexpr const char* kRealGit = "/usr/bin/git";

std::string fixtureBase64(const std::string& in) {
  // Four characters for every three bytes begun: 7 bytes give 4 * 3 = 12. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                  static_cast<int>(in.size()));
  return out;
}

// Starts argv in a process group of its own with the given environment
// entries added, stdin from `in` and stdout to `out` ("" for /dev/null and
// inherited); the pid.
pid_t fixtureSpawn(const std::vector<std::string>& args, const std::vector<std::string>& addEnv,
                   const std::string& in = "", const std::string& out = "") {
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  envText.insert(envText.end(), addEnv.begin(), addEnv.end());
  // These pointers lead into envText and a, so both vectors must be complete before the first
  // pointer is taken and must outlive the spawn.
  std::vector<char*> envp, argv;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  if (!out.empty()) posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child lead a group numbered like its pid, which lets ~GitDaemon kill by
  // -pid_; the flag below is what puts the setting into force.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

int fixtureWait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as 128, whatever the signal, so it does not pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Waits (generously) until something accepts on the port.
bool fixtureAwaitPort(int port) {
  for (int i = 0; i < 600; ++i) {
    if (testsupport::PortAccepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

void IsolateGitHome() {
  static std::once_flag once;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/tulmar-git-home.XXXXXX";
    const char* home = ::mkdtemp(tmpl);
    ASSERT_NE(home, nullptr);
    ::setenv("HOME", home, 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("GIT_AUTHOR_NAME", "Tulmar Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "test@tulmar.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Tulmar Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "test@tulmar.invalid", 1);
    GitHome();
    std::atexit([] { std::filesystem::remove_all(GitHome()); });
  });
}

// The first call settles the value for good, so it must not come before IsolateGitHome: the folder
// named here is the one removed at exit.
const std::string& GitHome() {
  static const auto* home = new std::string(std::getenv("HOME"));  // outlives the exit handlers
  return *home;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tulmar-git-test.XXXXXX";
  const char* p = ::mkdtemp(tmpl);
  path_ = p ? p : "/nonexistent";
}
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

int Sh(const std::string& script) {
  // The assignment comes first in the script, so a fake or recording git put on PATH by PathScope
  // is not used.
  const pid_t pid = fixtureSpawn({"/bin/sh", "-c", "PATH=/usr/bin:/bin; " + script}, {});
  return pid < 0 ? -1 : fixtureWait(pid);
}

std::string ShOut(const std::string& script) {
  TempDir tmp;
  const std::string out = tmp.path() + "/out";
  const pid_t pid = fixtureSpawn({"/bin/sh", "-c", "PATH=/usr/bin:/bin; " + script}, {}, "", out);
  EXPECT_EQ(pid < 0 ? -1 : fixtureWait(pid), 0) << script;
  return ReadFile(out);
}

std::string ShQuote(const std::string& s) {
  std::string out = "'";
  // A quote inside closes the text, adds an escaped quote and opens it again: it's becomes
  // 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

// A missing file reads as empty text. Reading to the end without asking for the size also works
// for /proc files, which report a size of 0.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Repo::Repo(const std::string& root, const std::string& name)
    : bare_(root + "/" + name + ".git"), work_(root + "/" + name + ".work") {
  EXPECT_EQ(Sh("git init -q --bare -b main " + ShQuote(bare_) + " && git init -q -b main " + ShQuote(work_) +
               " && git -C " + ShQuote(work_) + " remote add origin " + ShQuote(bare_)),
            0);
}

void Repo::Write(const std::string& rel, const std::string& content) { WriteFile(work_ + "/" + rel, content); }

void Repo::Remove(const std::string& rel) { std::filesystem::remove_all(work_ + "/" + rel); }

std::string Repo::Commit(const std::string& message, const std::string& branch) {
  const std::string w = "git -C " + ShQuote(work_) + " ";
  // -B starts the branch at the current commit or moves it there, -f lets the bare repository
  // follow, and --allow-empty makes a commit even when no file changed. The branch goes in
  // unquoted, so it must be a plain word.
  EXPECT_EQ(Sh(w + "checkout -q -B " + branch + " && " + w + "add -A && " + w + "commit -q --allow-empty -m " +
               ShQuote(message) + " && " + w + "push -q -f origin " + branch),
            0);
  std::string hash = ShOut(w + "rev-parse HEAD");
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  return hash;
}

GitDaemon::GitDaemon(const std::string& root) {
  port_ = testsupport::FreePort();
  pid_ = fixtureSpawn({kRealGit, "daemon", "--reuseaddr", "--export-all", "--listen=127.0.0.1",
                       "--port=" + std::to_string(port_), "--base-path=" + root, root},
                      {});
  EXPECT_GT(pid_, 0);
  EXPECT_TRUE(fixtureAwaitPort(port_)) << "git daemon did not listen";
}
GitDaemon::~GitDaemon() {
  // Without this check a failed start would signal process 1, as -pid_ is then 1. The whole group
  // is killed so that helpers serving connections end too.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    fixtureWait(pid_);
  }
}
std::string GitDaemon::URL(const std::string& name) const {
  return "git://127.0.0.1:" + std::to_string(port_) + "/" + name + ".git";
}

HttpFront::HttpFront(const std::string& root, const std::string& user, const std::string& token)
    : root_(root), auth_("Basic " + fixtureBase64(user + ":" + token)) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  server_.Get(".*", h);
  server_.Post(".*", h);
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  EXPECT_TRUE(fixtureAwaitPort(port_));
}
HttpFront::~HttpFront() {
  // stop lets listen_after_bind return; the join must follow before the members that serve uses
  // are destroyed.
  server_.stop();
  thread_.join();
}
std::string HttpFront::URL(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + name + ".git";
}

void HttpFront::serve(const httplib::Request& req, httplib::Response& res) {
  // A request without the header compares as empty text and is refused too. Git tries without
  // credentials first, so refusals occur even with the right token.
  if (req.get_header_value("Authorization") != auth_) {
    ++refused_;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"tulmar\"");
    return;
  }
  static std::atomic<int> seq{0};
  const std::string n = std::to_string(seq++);
  const std::string in = scratch_.path() + "/in" + n, out = scratch_.path() + "/out" + n;
  WriteFile(in, req.body);
  const size_t q = req.target.find('?');
  std::vector<std::string> env = {
      "GIT_PROJECT_ROOT=" + root_,
      "GIT_HTTP_EXPORT_ALL=1",
      "REQUEST_METHOD=" + req.method,
      "PATH_INFO=" + req.path,
      "QUERY_STRING=" + (q == std::string::npos ? std::string() : req.target.substr(q + 1)),
      "CONTENT_TYPE=" + req.get_header_value("Content-Type"),
      "CONTENT_LENGTH=" + std::to_string(req.body.size()),
      "REMOTE_USER=tulmar",
      "REMOTE_ADDR=127.0.0.1",
  };
  if (req.has_header("Content-Encoding")) env.push_back("HTTP_CONTENT_ENCODING=" + req.get_header_value("Content-Encoding"));
  if (req.has_header("Git-Protocol")) env.push_back("GIT_PROTOCOL=" + req.get_header_value("Git-Protocol"));
  const pid_t pid = fixtureSpawn({"/usr/lib/git-core/git-http-backend"}, env, in, out);
  if (pid < 0 || fixtureWait(pid) != 0) {
    res.status = 500;
    return;
  }
  const std::string cgi = ReadFile(out);
  // A CGI program may end its header lines with CRLF or with LF alone, so both forms of the blank
  // line are tried; skip is its length.
  size_t end = cgi.find("\r\n\r\n");
  size_t skip = 4;
  if (end == std::string::npos) {
    end = cgi.find("\n\n");
    skip = 2;
  }
  if (end == std::string::npos) {
    res.status = 500;
    return;
  }
  std::istringstream headers(cgi.substr(0, end));
  std::string line, type = "application/octet-stream";
  while (std::getline(headers, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
    // "Status: 404 Not Found" sets 404; without such a line the library's own default stands.
    // Content-Length is dropped because set_content supplies the length.
    if (name == "Status")
      res.status = std::atoi(value.c_str());
    else if (name == "Content-Type")
      type = value;
    else if (name != "Content-Length")
      res.set_header(name.c_str(), value);
  }
  res.set_content(cgi.substr(end + skip), type.c_str());
}

PathScope::PathScope(const std::string& dir, bool alone) {
  const char* p = std::getenv("PATH");
  saved_ = p ? p : "";
  ::setenv("PATH", alone ? dir.c_str() : (dir + ":" + saved_).c_str(), 1);
}
PathScope::~PathScope() { ::setenv("PATH", saved_.c_str(), 1); }

// Finds s inside an argument too, so a secret within a URL counts as present.
bool GitCall::argvHas(const std::string& s) const {
  for (const auto& a : argv)
    if (a.find(s) != std::string::npos) return true;
  return false;
}
bool GitCall::envHas(const std::string& s) const {
  for (const auto& e : env)
    if (e.find(s) != std::string::npos) return true;
  return false;
}

// exec hands the process over to the real git, so callers get its output and exit status
// unchanged.
void InstallRecordingGit(const std::string& dir, const std::string& log) {
  WriteFile(dir + "/git",
            "#!/bin/sh\n{\n  echo CALL\n  for a in \"$@\"; do printf 'A %s\\n' \"$a\"; done\n"
            "  env | sed 's/^/E /'\n} >> " +
                ShQuote(log) + "\nexec " + kRealGit + " \"$@\"\n",
            0755);
}

// An argument with a newline keeps only its first line, as the rest bears no prefix. A missing log
// means no calls.
std::vector<GitCall> ReadGitCalls(const std::string& log) {
  std::vector<GitCall> calls;
  std::istringstream in(ReadFile(log));
  std::string line;
  while (std::getline(in, line)) {
    if (line == "CALL")
      calls.emplace_back();
    else if (!calls.empty() && line.rfind("A ", 0) == 0)
      calls.back().argv.push_back(line.substr(2));
    else if (!calls.empty() && line.rfind("E ", 0) == 0)
      calls.back().env.push_back(line.substr(2));
  }
  return calls;
}

void InstallFakeGit(const std::string& dir, const std::string& script) {
  WriteFile(dir + "/git", "#!/bin/sh\n" + script + "\n", 0755);
}

}  // namespace tulmar::gittest
