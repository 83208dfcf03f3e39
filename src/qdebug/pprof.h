#pragma once
// The optional profiling listener (option `pprof`). This run time has no
// sampling profiler: under /debug/pprof/ the index, cmdline and the named
// profiles of PprofProfiles answer; profile, symbol, trace and any other
// name answer 501 Not Implemented.

#include <string>
#include <string_view>
#include <vector>

namespace tulmar::qdebug {

// With a non-empty address (host:port, host may be empty) starts a thread
// that logs "Starting pprof debug on %s" and serves HTTP there. When the
// listener cannot start or stops, "failed to start pprof listener: %v" is
// logged and the thread ends; nothing is retried. An empty address does
// nothing.
void StartPprof(const std::string& address);

// The process arguments as cmdline shows them: the value of every option
// whose value is hidden ("-db-pass=x", "--db-pass x") reads "[hidden]", and
// the value of nats-server has its passwords masked.
std::vector<std::string> HideArgs(const std::vector<std::string>& argv);

// What one endpoint under /debug/pprof/ answers; name is the part after
// that prefix (empty for the index). Both the profiling listener and the
// management interface serve these.
struct PprofPage {
  int status = 200;
  std::string contentType;
  std::string body;
};
PprofPage PprofEndpoint(std::string_view name);

// The named profiles PprofEndpoint serves, in index order: "heap" (the
// allocator's statistics from malloc_info(3), XML).
const std::vector<std::string>& PprofProfiles();

// Tests only: stops every listener StartPprof started and waits for their
// threads.
void StopPprofForTesting();

}  // namespace tulmar::qdebug
