// Agent heartbeat writes from 8 threads over 10,000 keys: the store against a
// floor measured in the same run, a std::unordered_map under one
// std::shared_mutex taking the same writes with the same key text. The
// threads of each side run together; BM_WriteAgentHBVsBaseline times the two
// sides in alternating rounds and reports the ratio.

#include <benchmark/benchmark.h>

#include <barrier>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "dbm/memdb.h"

namespace {

using tulmar::dbm::AgentHB;
using tulmar::dbm::MemoryDB;
using tulmar::ds::NodeState;
using tulmar::helpers::Time;

constexpr int kThreads = 8;
constexpr int kKeys = 10000;
constexpr int kWritesPerThread = 20000;

struct Names {
  std::vector<std::string> names;
  Names() {
    names.reserve(kKeys);
    for (int i = 0; i < kKeys; ++i) names.push_back(fmt::format("edge-{}", i));
  }
};
const Names& AllNames() {
  static const Names n;
  return n;
}

// The floor: the same entry and the same key text per write.
class Baseline {
 public:
  NodeState Write(std::string_view name, int64_t tok, int64_t up, NodeState st, Time last, double mbps) {
    std::string key = fmt::format("{}-{}", tok, name);
    AgentHB hb{std::string(name), tok, last, st, up, mbps};
    std::unique_lock lk(mu_);
    auto [it, inserted] = m_.try_emplace(std::move(key), std::move(hb));
    if (inserted) return NodeState::Down;
    const NodeState prev = it->second.State;
    it->second = std::move(hb);
    return prev == NodeState{} ? NodeState::Down : prev;
  }

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, AgentHB> m_;
};

// Thread t writes keys t, t + 8, t + 16 ... round the key space.
template <class Write>
void Worker(int t, Write&& write) {
  const auto& names = AllNames().names;
  const Time now = Time::FromUnix(1709647629);
  size_t k = static_cast<size_t>(t);
  for (int i = 0; i < kWritesPerThread; ++i) {
    benchmark::DoNotOptimize(write(names[k], int64_t{1}, int64_t{i}, NodeState::Running, now, 1.5));
    k += kThreads * 7 + 1;
    if (k >= names.size()) k -= names.size();
  }
}

// Runs one round of kThreads workers against `target`; returns its duration.
template <class Target>
std::chrono::nanoseconds Round(Target& target) {
  std::barrier start(kThreads + 1);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      Worker(t, [&](std::string_view n, int64_t tok, int64_t up, NodeState st, Time last, double mbps) {
        return target.Write(n, tok, up, st, last, mbps);
      });
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  for (auto& th : threads) th.join();
  return std::chrono::steady_clock::now() - t0;
}

struct Store {
  MemoryDB db;
  NodeState Write(std::string_view n, int64_t tok, int64_t up, NodeState st, Time last, double mbps) {
    return db.WriteAgentHB(n, tok, up, st, last, mbps);
  }
};

void BM_WriteAgentHBVsBaseline(benchmark::State& state) {
  (void)AllNames();
  Store store;
  Baseline base;
  std::chrono::nanoseconds storeTime{}, baseTime{};
  for (auto _ : state) {
    baseTime += Round(base);
    storeTime += Round(store);
  }
  const double writes = static_cast<double>(state.iterations()) * kThreads * kWritesPerThread;
  const double baseNs = static_cast<double>(baseTime.count()) / writes;
  const double storeNs = static_cast<double>(storeTime.count()) / writes;
  state.counters["baseline_ns_per_write"] = baseNs;
  state.counters["store_ns_per_write"] = storeNs;
  state.counters["ratio"] = storeNs / baseNs;
}
BENCHMARK(BM_WriteAgentHBVsBaseline)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
