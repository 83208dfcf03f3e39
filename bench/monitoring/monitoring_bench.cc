// The Prometheus text of a snapshot of 5,000 connected agents (about 60
// samples each), preparation included, against its floor: the same lines,
// already formatted, written with fmt::format_to into one memory buffer, in
// the same run. Bound: "ratio" within 3.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "floor_ratio.h"
#include "monitoring/response.h"

namespace tulmar::monitoring {
namespace {

Response benchSnapshot(int agents) {
  Response r;
  r.Agents.emplace();
  r.Agents->reserve(static_cast<size_t>(agents));
  for (int i = 0; i < agents; ++i) {
    Agent a;
    a.ID = 1000 + i;
    a.Name = fmt::format("edge-{}", i);
    a.LastHB = ds::Time::FromUnix(1709647629 + i);
    a.State = ds::NodeState::Running;
    a.QuellorState = ds::QuellorState::Running;
    a.Mbps = 12.5 + i * 0.25;
    a.MaxMbps = 10000;
    a.Info = std::map<std::string, std::string>{{"name", a.Name}, {"version", "7.6.0"}, {"site", "eu-west"}};
    ds::AgentDebug& d = a.AgentDebug;
    d.Version = "7.6.0";
    d.Revision = "abc123";
    d.Hostname = a.Name + ".example.com";
    d.StartedTime = ds::Time::FromUnix(1709000000);
    d.NatsConnected = true;
    d.NatsMaxPayload = 1048576;
    d.NatsServers = std::vector<std::string>{"nats://10.0.0.1:4222", "nats://10.0.0.2:4222"};
    d.NatsNumSubscriptions = 14;
    d.NatsStatsInMsgs = 123456 + i;
    d.NatsStatsOutMsgs = 654321 + i;
    d.NatsStatsInBytes = 98765432;
    d.NatsStatsOutBytes = 23456789;
    d.Threads = 42;
    d.CXXVersion = "g++ 12.2.0 libstdc++ 12";
    d.Memory.Alloc = 12582912 + i;
    d.Memory.TotalAlloc = 987654321;
    d.Memory.Sys = 33554432;
    d.Memory.HeapAlloc = 12582912;
    d.Memory.HeapSys = 25165824;
    d.Memory.HeapIdle = 4194304;
    d.Memory.HeapInuse = 12582912;
    d.Memory.Mallocs = 1234567;
    d.Memory.Frees = 1200000;
    d.Memory.StackSys = 1048576;
    d.Memory.NumGC = 321;
    d.GCQuantile = std::map<std::string, double>{
        {"0", 0.00001}, {"0.25", 0.00002}, {"0.5", 0.00004}, {"0.75", 0.0001}, {"1", 0.002}};
    d.GCSum = 0.75;
    d.GCCount = 321;
    d.CPUs = 8;
    d.CPUThreads = 24;
    d.QTXReloads = 3;
    d.RootReloads = 1;
    r.Agents->push_back(std::move(a));
  }
  return r;
}

// Large blocks stay with the process between calls (32 MiB is the most
// the allocator takes), so both sides measure their own work rather than
// the kernel handing out fresh pages, which on a machine short of free
// memory costs more than the writing itself.
void benchKeepLargeBlocks() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

// Rounds alternate ours and the floor, so both see the same load. "ours"
// is OutputProm of a snapshot handed over (std::move), as the collection
// calls it; "copying" is the call on a snapshot the caller keeps, which
// copies it first. Each ratio is the median of the per-round ratios.
void BM_MonitoringOutputProm(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  benchKeepLargeBlocks();
  const Response snap = benchSnapshot(5000);
  const std::string text = snap.OutputProm().value();
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    lines.emplace_back(text, at, nl - at);
    at = nl + 1;
  }
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  std::vector<double> ours, copying, floor, ratio, copyingRatio;
  for (auto _ : state) {
    Response handed = snap;
    auto t0 = Clock::now();
    auto out = std::move(handed).OutputProm();
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(out);
    auto copied = snap.OutputProm();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(copied);
    fmt::memory_buffer buf;
    buf.reserve(text.size());
    for (const std::string& l : lines) fmt::format_to(std::back_inserter(buf), "{}\n", l);
    benchmark::DoNotOptimize(buf.data());
    auto t3 = Clock::now();
    ours.push_back(ms(t0, t1));
    copying.push_back(ms(t1, t2));
    floor.push_back(ms(t2, t3));
    ratio.push_back(ours.back() / floor.back());
    copyingRatio.push_back(copying.back() / floor.back());
  }
  state.counters["ours_ms"] = testsupport::Median(ours);
  state.counters["copying_ms"] = testsupport::Median(copying);
  state.counters["floor_ms"] = testsupport::Median(floor);
  state.counters["ratio"] = testsupport::Median(ratio);
  state.counters["copying_ratio"] = testsupport::Median(copyingRatio);
  state.counters["lines"] = static_cast<double>(lines.size());
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_MonitoringOutputProm)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tulmar::monitoring
