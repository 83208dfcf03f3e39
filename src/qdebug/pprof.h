#pragma once
// The optional profiling listener (option `pprof`). This run time has no
// profiler, so of the profiling endpoints under /debug/pprof/ only the index
// and cmdline answer; every other one answers 501 Not Implemented.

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

// Tests only: stops every listener StartPprof started and waits for their
// threads.
void StopPprofForTesting();

}  // namespace tulmar::qdebug
