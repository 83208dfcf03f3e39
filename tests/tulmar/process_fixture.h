#pragma once
// Runs the built server binary (TULMAR_BIN) as a child process: its own
// process group, a clean environment, standard output and error captured in
// memory files. Started by a root test process, the child runs as "nobody"
// unless the test asks for root. The bodies are in process_fixture.cc.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server_fixture.h"
#include "test_support.h"

namespace tulmar::tulmar::testing {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

inline bool RunningAsRoot() { return ::getuid() == 0; }

// A directory removed with its content at the end; owned by the user the
// server child runs as.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file with the mode, owned by the server child's user unless
  // rootOnly.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644,
                    bool rootOnly = false) const;

 private:
  std::string path_;
};

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool asRoot = false;  // keep the test process's root identity
    // Standard input: /dev/null, a pipe, or the slave side of a
    // pseudo-terminal (for prompts that turn echo off).
    enum class Input { kNull, kPipe, kTerminal };
    Input input = Input::kNull;
  };

  explicit ServerProcess(Options o);
  ~ServerProcess();

  pid_t pid() const { return pid_; }

  // The exit status, or nothing when the process still runs after `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::string Out() const { return read(out_); }
  std::string Err() const { return read(err_); }
  // Standard output and error, for failure messages.
  std::string All() const { return "--- stdout:\n" + Out() + "--- stderr:\n" + Err(); }

  // Waits for a line of standard output matching the RE2 pattern.
  bool WaitForOut(const std::string& pattern,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Bytes written to standard output and error so far, without reading them.
  size_t OutBytes() const;

  // Occurrences of a literal text in standard output.
  size_t CountOut(std::string_view text) const;

  // Writes to standard input (a pipe or terminal); false when it failed.
  bool Input(std::string_view text) const;
  // Closes the pipe's writing end: the server reads end of input.
  void CloseInput();
  // What the terminal showed since the last call (its echo); empty
  // without one.
  std::string TerminalShown() const;

 private:
  static std::string read(int fd);

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int in_ = -1;  // the pipe's writing end or the terminal's master
  std::optional<int> status_;
};

// The pids of the direct children of `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid);

// The environment of a running process.
std::map<std::string, std::string> EnvironOf(pid_t pid);

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// GET http(s)://127.0.0.1:<port><path> (certificates not verified), retried
// while the connection fails for up to `limit`; nothing when it never got
// through.
std::optional<HttpAnswer> HttpGet(int port, const std::string& path, bool tls = false,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5));

// A free loopback port below the ephemeral range: a client that keeps
// connecting to it while nothing listens can never end up connected to
// itself and hold it.
int ForwardPort();

// The port of a "nats://[token@]host:port" address, and the address with
// another port.
inline int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }
inline std::string WithPort(const std::string& url, int port) {
  return url.substr(0, url.rfind(':') + 1) + std::to_string(port);
}

// The settings that reach the test database and bus, as the server's
// environment (the password and the bus token stay off the command line).
// A port other than 0 replaces the database's or the bus's.
std::map<std::string, std::string> ServiceEnv(const std::string& conninfo, const std::string& natsUrl,
                                              const std::string& baseDir, int dbPort = 0, int natsPort = 0);

}  // namespace tulmar::tulmar::testing
