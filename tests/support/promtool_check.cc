/*
 * Runs promtool as a child process over a given text and turns its exit status and output into a
 * gtest result. One half deals with the process: a temporary file feeds its standard input and one
 * pipe collects both output streams. The other half judges what came back, line by line. A failure
 * to run the tool is kept apart from a verdict about the text, so the test message tells which it
 * was.
 */
#include "promtool_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace tulmar::testsupport {

namespace {

// When error is set, the other two fields carry no result, so PromtoolCheck looks at error first.
struct PromtoolRun {
  std::string error;   // why promtool could not be run
  std::string output;  // stdout and stderr together
  int status = -1;     // exit status, -1 when it did not exit
};

// One write may take only part of the text: if 4096 of 10000 bytes go out, the loop continues with
// the remaining 5904.
bool promtoolWriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The text goes in through a file, so the child never waits on a pipe we
// are not reading.
PromtoolRun promtoolRun(std::string_view text) {
  PromtoolRun run;
  char path[] = "/tmp/tulmar-promtool.XXXXXX";
  const int in = ::mkstemp(path);
  if (in < 0) {
    run.error = std::string("mkstemp: ") + std::strerror(errno);
    return run;
  }
  const bool written = promtoolWriteAll(in, text);
  ::close(in);
  if (!written) {
    ::unlink(path);
    run.error = "cannot write the input file";
    return run;
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::unlink(path);
    run.error = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, path, O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  char arg0[] = "promtool", arg1[] = "check", arg2[] = "metrics";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns the error number itself, so the message below uses rc
  // and not errno. The parent must then close its write end, or the read loop would never see end
  // of file.
  const int rc = ::posix_spawnp(&pid, "promtool", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::unlink(path);
    run.error = std::string("cannot run promtool (Debian's prometheus package, see scripts/install-deps): ") +
                std::strerror(rc);
    return run;
  }
  char buf[4096];
  // Drains the pipe before waiting: a child blocked on a full pipe would never exit.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  ::unlink(path);
  // A child ended by a signal leaves -1, which PromtoolCheck reports as failed.
  if (WIFEXITED(ws)) run.status = WEXITSTATUS(ws);
  return run;
}

}  // namespace

::testing::AssertionResult PromtoolCheck(std::string_view text, const std::vector<std::string_view>& allowed) {
  const PromtoolRun run = promtoolRun(text);
  if (!run.error.empty()) return ::testing::AssertionFailure() << run.error;
  auto fail = [&](std::string_view why) {
    return ::testing::AssertionFailure() << "promtool check metrics: " << why << " (status " << run.status << "):\n"
                                         << run.output;
  };
  std::vector<std::string_view> lines;
  // The pieces are views into run.output, which lives until the function returns.
  for (std::string_view rest = run.output; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!line.empty()) lines.push_back(line);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  // Comes before the status test, so such a line fails the check even with status 0.
  for (std::string_view line : lines)
    if (line.starts_with("error while linting:")) return fail("the text does not parse");
  if (run.status == 0) return ::testing::AssertionSuccess();
  if (run.status != 3) return fail("failed");
  for (std::string_view line : lines) {
    // Splits at the first space: "a_total some finding" gives "some finding", which must equal an
    // allowed entry in full.
    const size_t sp = line.find(' ');
    const std::string_view finding = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    bool ok = false;
    for (std::string_view a : allowed) ok = ok || finding == a;
    if (!ok) return fail(std::string("finding not allowed: ") + std::string(line));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tulmar::testsupport
