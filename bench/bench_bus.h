#pragma once
// Bus and process helpers shared by the fan-out benchmarks.

#include <dirent.h>

#include <memory>
#include <string>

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

}  // namespace tulmar::testsupport
