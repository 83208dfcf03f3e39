#pragma once
// Bus and process helpers shared by the fan-out benchmarks.

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "helpers/duration.h"
#include "qnats/nats_wrapper.h"

namespace tulmar::testsupport {

// A client connection to `url` with short connect and flush limits; on
// failure null, with the reason in `error`.
inline std::shared_ptr<qnats::NatsWrapper> ConnectBenchBus(const std::string& url, std::string& error) {
  auto opts = qnats::ClientOpts(helpers::Duration{2 * helpers::Duration::kSecond},
                                helpers::Duration{100 * helpers::Duration::kMillisecond},
                                helpers::Duration{2 * helpers::Duration::kSecond}, "", "", "", "", "tulmar", false, 2);
  if (!opts.ok()) {
    error = opts.err().text();
    return nullptr;
  }
  auto nc = qnats::Connect(url, *opts);
  if (!nc.ok()) {
    error = nc.err().text();
    return nullptr;
  }
  return *nc;
}

// The threads this process has now (/proc/self/task).
inline int ProcessThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Runs `body` while a sampler notes the process's highest thread count (the
// sampler itself not counted); returns that count.
template <class Body>
int PeakThreadsDuring(Body&& body) {
  std::atomic<bool> running{true};
  std::atomic<int> peak{ProcessThreadCount()};
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), ProcessThreadCount() - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  body();
  running = false;
  sampler.join();
  return peak;
}

// The body of a fan-out's thread-count benchmark: `run` once an iteration
// (stopping at the first failure, skipped with `failed`) under the sampler;
// "peak_threads" is the higher of the samples and `seen()`, the count the
// fixture noted inside its own callbacks.
template <class Run, class Seen>
void ReportPeakThreads(benchmark::State& state, const std::string& error, Run&& run, Seen&& seen,
                       const char* failed) {
  if (!error.empty()) return state.SkipWithError(error.c_str());
  bool ok = true;
  const int peak = PeakThreadsDuring([&] {
    for (auto _ : state)
      if (!(ok = run())) break;
  });
  if (!ok) return state.SkipWithError(failed);
  state.counters["peak_threads"] = std::max(peak, seen());
}

}  // namespace tulmar::testsupport
