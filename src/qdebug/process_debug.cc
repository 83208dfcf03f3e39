#include "qdebug/process_debug.h"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "log/log.h"

namespace tulmar::qdebug {

namespace {

// The value of a "Name:   123 kB" line of /proc/self/status, in bytes (or as
// a plain number when the line has no unit); 0 when absent.
uint64_t statusValue(const std::string& status, std::string_view name) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string::npos) end = status.size();
    std::string_view line(status.data() + at, end - at);
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      uint64_t v = 0;
      std::string_view rest = line.substr(name.size() + 1);
      size_t i = rest.find_first_not_of(" \t");
      if (i == std::string_view::npos) return 0;
      for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
        v = v * 10 + static_cast<uint64_t>(rest[i] - '0');
      return rest.find("kB") != std::string_view::npos ? v * 1024 : v;
    }
    at = end + 1;
  }
  return 0;
}

std::string readStatus() {
  std::ifstream in("/proc/self/status");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void ProcessDebug(ds::Debug& debug, qnats::NatsHelper* bus) {
  // Quantiles of the collector's recent pauses: keys are i/4 in shortest
  // decimal form. There is no collector here, so every pause is zero.
  std::map<std::string, double> quantiles;
  for (int i = 0; i <= 4; ++i) quantiles[fmt::format("{}", i / 4.0)] = 0;
  debug.GCQuantile = std::move(quantiles);

  const struct mallinfo2 mi = ::mallinfo2();
  const std::string status = readStatus();
  ds::Memory& m = debug.Memory;
  m.HeapAlloc = mi.uordblks;
  m.HeapSys = mi.arena;
  m.HeapIdle = mi.fordblks;
  m.HeapInuse = mi.uordblks;
  m.HeapReleasable = mi.keepcost;
  m.MmapSys = mi.hblkhd;
  m.MmapBlocks = mi.hblks;
  m.Alloc = mi.uordblks + mi.hblkhd;
  m.Sys = mi.arena + mi.hblkhd;
  m.StackSys = statusValue(status, "VmStk");
  // The main thread's stack is mapped as it is used: all of it is in use.
  m.StackInuse = m.StackSys;
  m.RSS = statusValue(status, "VmRSS");

  debug.GCSum = 0;
  debug.GCCount = 0;
  debug.GCLast = 0;
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  debug.CPUs = cpus > 0 ? cpus : static_cast<int64_t>(std::thread::hardware_concurrency());
  // The threads alive now: the kernel keeps no count of those created.
  const auto threads = static_cast<int64_t>(statusValue(status, "Threads"));
  debug.CPUThreads = threads;
  debug.Threads = threads < 1 ? 1 : threads;
  debug.CXXVersion = fmt::format("g++ {} libstdc++ {}", __VERSION__, _GLIBCXX_RELEASE);

  debug.LogOutputs = log::GetHistory();

  if (bus == nullptr) return;
  debug.NatsConnected = bus->IsConnected();
  const qnats::Statistics st = bus->Stats();
  debug.NatsStatsInMsgs = st.InMsgs;
  debug.NatsStatsOutMsgs = st.OutMsgs;
  debug.NatsStatsInBytes = st.InBytes;
  debug.NatsStatsOutBytes = st.OutBytes;
  debug.NatsStatsReconnects = st.Reconnects;
  debug.NatsServers = bus->Servers();
  debug.NatsMaxPayload = bus->MaxPayload();
  debug.NatsNumSubscriptions = bus->NumSubscriptions();
}

}  // namespace tulmar::qdebug
