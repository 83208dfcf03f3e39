#pragma once
// What the git client's tests stand on: temporary folders, repositories
// built with the real git, a git daemon and a Basic-auth HTTP front over
// git http-backend on loopback, a recording wrapper placed first on PATH,
// and fake git programs.

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tulmar::gittest {

// Points HOME at a fresh folder and keeps the system configuration out,
// once per process, so no configuration of the machine reaches the tests.
void IsolateGitHome();
// The isolated HOME.
const std::string& GitHome();

// A fresh folder, removed with everything below it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a shell script with the real git first on PATH; its exit status.
int Sh(const std::string& script);
// Its standard output (the test fails on a non-zero status).
std::string ShOut(const std::string& script);
// A text in single quotes for a shell script.
std::string ShQuote(const std::string& s);

// Writes a file, making its folders; `mode` as chmod takes it.
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
std::string ReadFile(const std::string& path);

// A bare repository `<root>/<name>.git` fed from a work tree of its own.
class Repo {
 public:
  Repo(const std::string& root, const std::string& name);
  const std::string& bare() const { return bare_; }
  const std::string& work() const { return work_; }
  void Write(const std::string& rel, const std::string& content);
  void Remove(const std::string& rel);
  // Commits everything, pushes the branch, returns the commit's hash.
  std::string Commit(const std::string& message, const std::string& branch = "main");

 private:
  std::string bare_, work_;
};

// git daemon serving every repository below `root` on 127.0.0.1.
class GitDaemon {
 public:
  explicit GitDaemon(const std::string& root);
  ~GitDaemon();
  GitDaemon(const GitDaemon&) = delete;
  GitDaemon& operator=(const GitDaemon&) = delete;
  std::string URL(const std::string& name) const;

 private:
  int pid_ = -1;
  int port_ = 0;
};

// HTTP front over git http-backend for every repository below `root`,
// refusing requests without Basic auth of `user`:`token`.
class HttpFront {
 public:
  HttpFront(const std::string& root, const std::string& user, const std::string& token);
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;
  std::string URL(const std::string& name) const;
  int refused() const { return refused_; }

 private:
  void serve(const httplib::Request& req, httplib::Response& res);
  std::string root_, auth_;
  TempDir scratch_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> refused_{0};
};

// Puts `dir` in front of PATH (or PATH = `dir` alone) for the scope.
class PathScope {
 public:
  PathScope(const std::string& dir, bool alone);
  ~PathScope();

 private:
  std::string saved_;
};

// One call recorded by the wrapper: argv after "git" and the environment.
struct GitCall {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  bool argvHas(const std::string& s) const;
  bool envHas(const std::string& s) const;
};
// A wrapper `git` in `dir` that appends each call to `log` and runs the
// real git; and the calls read back from such a log.
void InstallRecordingGit(const std::string& dir, const std::string& log);
std::vector<GitCall> ReadGitCalls(const std::string& log);

// A fake `git` in `dir` running `script` (sh).
void InstallFakeGit(const std::string& dir, const std::string& script);

}  // namespace tulmar::gittest
