// Encode plus decode of a heartbeat carrying 50 loaded configurations,
// against nlohmann's parse plus dump of the same document in the same run.
// The ratio is reported as the counter "x_nlohmann" on BM_DsRoundTrip.

#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "ds/heartbeat.h"
#include "ds/json.h"

namespace tulmar::ds {
namespace {

Heartbeat Sample() {
  Heartbeat hb;
  hb.State = NodeState::Running;
  hb.Mbps = 1234.56;
  hb.Score = 0.875;
  hb.UID = "6f1d2c3b-aaaa-4bbb-8ccc-0123456789ab";
  hb.Version = "7.6.0";
  hb.Signature = "MEUCIQDx3c9l0aZ8yq2r1mVt4s5u6w7x8y9z0AbCdEfGhIjKlMnOpQ";
  hb.UptimeSeconds = 8640000;
  hb.Time = helpers::Time::FromUnix(1709647629, 123456789);
  hb.SHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  hb.ConfigSHA = "cbf29ce484222325";
  hb.QuellorState = "running";
  hb.QuellorVersion = "4.1.2";
  hb.StaticTags = std::vector<std::string>{"edge", "eu-west", "ssd"};
  hb.BaseURLCertificateSHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  hb.LoadedQTXs.emplace();
  for (int i = 0; i < 50; ++i) {
    LoadedQTX q;
    q.AgentID = 42;
    q.Name = "boot-" + std::to_string(i) + "-site.example.com";
    q.Label = i % 5 == 0;
    q.QTXName = q.Label ? "main-config" : "";
    q.Temp = i % 2 ? "warm" : "cold";
    q.Status = "active";
    q.State = "auto";
    q.Busy = i * 0.5;
    hb.LoadedQTXs->push_back(std::move(q));
  }
  return hb;
}

const std::string& Document() {
  static const std::string doc = Marshal(Sample()).value();
  return doc;
}

double RoundTripOnce() {
  auto hb = Unmarshal<Heartbeat>(Document());
  auto out = Marshal(*hb);
  benchmark::DoNotOptimize(out);
  return static_cast<double>(out->size());
}

double NlohmannOnce() {
  auto j = nlohmann::json::parse(Document());
  auto out = j.dump();
  benchmark::DoNotOptimize(out);
  return static_cast<double>(out.size());
}

// Mean time of one call over `n` calls, in nanoseconds.
template <class F>
double Time(F f, int n) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / n;
}

void BM_DsRoundTrip(benchmark::State& state) {
  for (auto _ : state) RoundTripOnce();
  // The baseline measured right here, so both figures come from one run.
  const double ours = Time(RoundTripOnce, 2000);
  const double base = Time(NlohmannOnce, 2000);
  state.counters["x_nlohmann"] = ours / base;
  state.counters["bytes"] = static_cast<double>(Document().size());
}
BENCHMARK(BM_DsRoundTrip);

void BM_NlohmannParseDump(benchmark::State& state) {
  for (auto _ : state) NlohmannOnce();
}
BENCHMARK(BM_NlohmannParseDump);

void BM_DsEncode(benchmark::State& state) {
  const Heartbeat hb = Sample();
  for (auto _ : state) {
    auto out = Marshal(hb);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DsEncode);

void BM_DsDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto hb = Unmarshal<Heartbeat>(Document());
    benchmark::DoNotOptimize(hb);
  }
}
BENCHMARK(BM_DsDecode);

}  // namespace
}  // namespace tulmar::ds
