/*
 * Turns host figures into counter descriptions and counter values for the statistics store.
 * DeriveMetricCounterNames sorts the interfaces, compares their joined names with a process-wide
 * cache and gives descriptions only on a change, while DeriveMetricCounterValues keeps no state
 * and gives values for every sample. Both take their names from the same helpers, which is what
 * ties a value to its description.
 */
#include "ds/hostmetrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>

#include "helpers/quote.h"
#include "helpers/time.h"

namespace tulmar::ds {

namespace {

constexpr std::string_view kCPUDescr = "CPU usage in percentage.";
constexpr std::string_view kMemoryDescr = "Memory usage in percentage.";
constexpr std::string_view kTxDescr = "Network TX in bytes.";
constexpr std::string_view kRxDescr = "Network RX in bytes.";
constexpr std::string_view kGauge = "g";
constexpr std::string_view kCounter = "c";
constexpr std::string_view kFormat = "i";

// Interface names last seen per prefix + component key, joined.
struct InterfaceCache {
  // Guards joined, which calls for different components share.
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> joined;
};

InterfaceCache& Cache() {
  static InterfaceCache* cache = new InterfaceCache;  // never destroyed: used until exit
  return *cache;
}

// Every character outside a-z, A-Z, 0-9, ':' and '_' becomes '_', one for
// one; a byte that is not UTF-8 counts as one character.
std::string CleanName(std::string_view name) {
  std::string out;
  // The result is never longer than the input, since each character takes at least one byte and
  // yields exactly one.
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t len = 1;
    const char32_t r = helpers::DecodeRune(name, i, len);
    const bool keep =
        (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == ':' || r == '_';
    // The cast loses nothing, as a kept character is ASCII. For example, "eth0.100" becomes
    // "eth0_100".
    out += keep ? static_cast<char>(r) : '_';
    // Steps over the whole character, so a multi-byte one gives a single '_'. A length of 0 still
    // advances by one byte, or the loop would not end.
    i += len == 0 ? 1 : len;
  }
  return out;
}

// Descriptions and values both call these name helpers; a format changed in only one place would
// leave values under names that were never described.
std::string CPUName(std::string_view prefix) { return fmt::format("{}_Metric_CPU", prefix); }
std::string MemoryName(std::string_view prefix) { return fmt::format("{}_Metric_Memory", prefix); }
std::string TxName(std::string_view prefix, std::string_view iface) {
  return fmt::format("{}_Metric_Network_Tx_{}", prefix, CleanName(iface));
}
std::string RxName(std::string_view prefix, std::string_view iface) {
  return fmt::format("{}_Metric_Network_Rx_{}", prefix, CleanName(iface));
}

StatDescr Descr(std::string name, std::string_view descr, std::string_view flag) {
  return StatDescr{std::move(name), std::string(descr), std::string(flag), std::string(kFormat)};
}

}  // namespace

std::vector<StatDescr> DeriveMetricCounterNames(std::string_view key, std::string_view prefix, NetStats* net) {
  std::string joined;
  if (net != nullptr && net->NetInterfaces) {
    auto& ifaces = *net->NetInterfaces;
    // Sorting first makes the joined string independent of the order in which the interfaces were
    // reported, so a mere reordering does not count as a change.
    std::stable_sort(ifaces.begin(), ifaces.end(), [](const NetIF& a, const NetIF& b) { return a.Name < b.Name; });
    for (const NetIF& i : ifaces) joined += i.Name;
  }
  {
    InterfaceCache& cache = Cache();
    // Held over both the comparison and the update, so that of two threads bringing the same
    // change only one returns descriptions.
    std::lock_guard lock(cache.mu);
    std::string cache_key = std::string(prefix) + std::string(key);
    auto it = cache.joined.find(cache_key);
    // A component not seen yet counts as having reported no interfaces.
    const std::string_view seen = it == cache.joined.end() ? std::string_view() : std::string_view(it->second);
    // A first report without interfaces compares empty with empty and yields nothing. If a
    // component had "eth0" and now reports none, the strings differ and the CPU and memory
    // descriptions are returned.
    if (seen == joined) return {};
    // May overwrite the string that seen points into, so seen must not be read after this.
    cache.joined.insert_or_assign(std::move(cache_key), joined);
  }
  std::vector<StatDescr> out;
  out.push_back(Descr(CPUName(prefix), kCPUDescr, kGauge));
  out.push_back(Descr(MemoryName(prefix), kMemoryDescr, kGauge));
  if (net != nullptr && net->NetInterfaces) {
    for (const NetIF& i : *net->NetInterfaces) {
      out.push_back(Descr(TxName(prefix, i.Name), kTxDescr, kCounter));
      out.push_back(Descr(RxName(prefix, i.Name), kRxDescr, kCounter));
    }
  }
  return out;
}

std::vector<QuellorStatInternal> DeriveMetricCounterValues(std::string_view prefix, int64_t agent_id,
                                                           int64_t router_id, const NetStats* net,
                                                           const CPUStats* cpu, const MemStats* mem) {
  const Time now = helpers::Now();
  std::vector<QuellorStatInternal> out;
  // Each value carries its description's flag: the store refuses a value
  // without one, and the descriptions come only when the interfaces change.
  auto add = [&](std::string name, double value, std::string_view flag) {
    QuellorStatInternal v;
    v.AgentID = agent_id;
    v.RouterID = router_id;
    v.Name = std::move(name);
    v.Value = value;
    v.Flag = std::string(flag);
    v.Timestamp = now;
    out.push_back(std::move(v));
  };
  // std::round takes halves away from zero.
  if (cpu != nullptr) add(CPUName(prefix), std::round(cpu->CPUPct), kGauge);
  // A zero Total would make the division meaningless, so the sample then has no memory value.
  // Otherwise Used 3 of Total 8 is 37.5 percent and is stored as 38.
  if (mem != nullptr && mem->Total != 0)
    add(MemoryName(prefix), std::round(static_cast<double>(mem->Used) / static_cast<double>(mem->Total) * 100),
        kGauge);
  if (net != nullptr && net->NetInterfaces) {
    for (const NetIF& i : *net->NetInterfaces) {
      // The running byte count goes out as received, with no difference from the previous sample
      // taken. A double holds whole numbers exactly up to 2^53.
      add(TxName(prefix, i.Name), static_cast<double>(i.TxBytes), kCounter);
      add(RxName(prefix, i.Name), static_cast<double>(i.RxBytes), kCounter);
    }
  }
  return out;
}

}  // namespace tulmar::ds
