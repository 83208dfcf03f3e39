// execGit of "git --version" against the bare floor: posix_spawnp and
// waitid of the same command, output to /dev/null. Both in alternating
// blocks of one run; the counter "ratio" is ours over the floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "floor_ratio.h"
#include "git/exec.h"

extern char** environ;

namespace {

void GitVersionOnce() {
  auto r = tulmar::git::execGit(tulmar::helpers::Duration{60 * tulmar::helpers::Duration::kSecond}, {"--version"});
  if (!r.ok() || r->empty()) std::abort();
}

void RawSpawnOnce() {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char git[] = "git", version[] = "--version";
  char* argv[] = {git, version, nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "git", &fa, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
  }
}

void BM_ExecGitVersion(benchmark::State& state) {
  tulmar::testsupport::CompareWithFloor<std::micro>(state, 20, GitVersionOnce, RawSpawnOnce, "execgit_us", "raw_us");
}
BENCHMARK(BM_ExecGitVersion)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
