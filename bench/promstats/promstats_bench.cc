// Statistics as Prometheus text: 100,000 single-point series (500 counters
// of 200 agents, names looked up beforehand) against their floor, the same
// lines already formatted, written with fmt::format_to into one buffer.
// Bound: "ratio" within 2.5. And the number form of the samples against
// std::to_chars shortest on the same doubles. Bound: "ratio" within 1.5.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "ds/number.h"
#include "floor_ratio.h"
#include "tulmar/stats/quellorstat.h"

namespace tulmar::tulmar {
namespace {

using Clock = std::chrono::steady_clock;

// Per-round times of ours and the floor, and their ratios.
struct promBenchRounds {
  // One entry per round in each vector, all pushed together by Add, so equal indexes belong to the
  // same round.
  std::vector<double> ours, floor, ratio;
  // t1 both ends ours and starts the floor, so the floor must run directly after ours with nothing
  // untimed in between.
  void Add(Clock::time_point t0, Clock::time_point t1, Clock::time_point t2) {
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    floor.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    ratio.push_back(ours.back() / floor.back());
  }
  // The ratio is the median of the per-round ratios, not ours_ms over floor_ms, so a round slowed
  // by other load shifts it little.
  void Report(benchmark::State& state) const {
    state.counters["ours_ms"] = testsupport::Median(ours);
    state.counters["floor_ms"] = testsupport::Median(floor);
    state.counters["ratio"] = testsupport::Median(ratio);
  }
};

// Values of every kind the samples hold: counts, rates, small fractions.
double promBenchValue(int i) {
  // For example, 8 gives 296, 5 gives 0.255, 6 gives 1.5e-05 * 7 = 0.000105 and 7 gives 1234574.
  switch (i % 4) {
    case 0: return static_cast<double>(i) * 37;
    case 1: return 0.25 + i * 0.001;
    case 2: return 1.5e-05 * (i % 97 + 1);
    default: return 1234567.0 + i;
  }
}

// Also fills `names` for the agents and the routers 1 to 4, so it has to run before
// WritePrometheus is given them.
std::vector<ds::QuellorStat> promBenchSeries(api::PrometheusNames& names) {
  std::vector<ds::QuellorStat> out;
  out.reserve(100000);
  for (int agent = 1; agent <= 200; ++agent) {
    names.agents[agent] = fmt::format("edge-{}.eu-west", agent);
    names.routers[agent % 4 + 1] = fmt::format("r{}", agent % 4 + 1);
  }
  for (int c = 0; c < 500; ++c) {
    for (int agent = 1; agent <= 200; ++agent) {
      ds::QuellorStat s;
      s.AgentID = agent;
      s.RouterID = agent % 4 + 1;
      s.Name = fmt::format("CORE.Counter-{}", c);
      s.Descr = "Requests served from the cache";
      s.Flag = c % 2 == 0 ? "c" : "g";
      // 200 is a multiple of 4, so the kind of value depends on the agent alone: agent 6 gets a
      // small fraction for each counter.
      s.Values = std::vector<ds::StatValue>{{promBenchValue(c * 200 + agent), {}}};
      out.push_back(std::move(s));
    }
  }
  return out;
}

void BM_PromStatsWrite(benchmark::State& state) {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  api::PrometheusNames names;
  const std::vector<ds::QuellorStat> series = promBenchSeries(names);
  std::string text;
  api::WritePrometheus(text, series, {}, names);
  std::vector<std::string> lines;
  // Relies on the text ending in a newline: without one, nl would be npos, nl + 1 would wrap to 0
  // and the scan would start over.
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    lines.emplace_back(text, at, nl - at);
    at = nl + 1;
  }
  promBenchRounds rounds;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Both outputs start empty in each round, so growing them is timed on both sides; they are
    // destroyed after the last clock reading.
    std::string out;
    api::WritePrometheus(out, series, {}, names);
    benchmark::DoNotOptimize(out.data());
    auto t1 = Clock::now();
    fmt::memory_buffer buf;
    for (const std::string& l : lines) fmt::format_to(std::back_inserter(buf), "{}\n", l);
    benchmark::DoNotOptimize(buf.data());
    rounds.Add(t0, t1, Clock::now());
  }
  rounds.Report(state);
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_PromStatsWrite)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_PromStatsNumbers(benchmark::State& state) {
  std::vector<double> values;
  for (int i = 0; i < 100000; ++i) values.push_back(promBenchValue(i));
  promBenchRounds rounds;
  for (auto _ : state) {
    // Both loops add their lengths to n, which is consumed after the timing, so neither can be
    // optimised away.
    size_t n = 0;
    auto t0 = Clock::now();
    for (double v : values) n += ds::FormatFloatG(v).size();
    auto t1 = Clock::now();
    char buf[32];
    // The shortest form of a double takes at most 24 characters, so 32 bytes suffice and the error
    // code is not checked.
    for (double v : values) n += static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf);
    rounds.Add(t0, t1, Clock::now());
    benchmark::DoNotOptimize(n);
  }
  rounds.Report(state);
}
BENCHMARK(BM_PromStatsNumbers)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tulmar::tulmar
