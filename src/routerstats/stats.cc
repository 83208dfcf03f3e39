/*
 * Keeps the counts of one router and converts them to a copy, to Prometheus text and to and from
 * the record. Init and FromRecord fill Domains and Endpoints and then call publish, which puts
 * copies of both maps behind `live`, where Incr finds them without a lock. The copied maps point
 * at the same arrays, so what Incr adds also shows in Domains and Endpoints. The exports work on
 * the result of Load, whose own `live` stays null: an Incr on it would count router-wide only.
 */
#include "routerstats/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

namespace tulmar::routerstats {

namespace {

std::shared_ptr<CounterArray> newArray() {
  auto a = std::make_shared<CounterArray>();
  // Relaxed is enough, as no other thread can reach the array before it is published.
  for (auto& c : *a) c.store(0, std::memory_order_relaxed);
  return a;
}

CounterMap keepOrStart(const CounterMap& old, const std::set<int64_t>& ids) {
  CounterMap out;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    auto it = old.find(id);
    // The pointer is shared, not the counts copied, so an Incr still on the old maps adds to the
    // same array. From old ids 1 and 2, ids 2 and 3 give 2 with its counts and 3 at zero.
    out.emplace(id, it != old.end() ? it->second : newArray());
  }
  return out;
}

CounterMap copyArrays(const CounterMap& from) {
  CounterMap out;
  out.reserve(from.size());
  for (const auto& [id, counts] : from) {
    auto a = newArray();
    // Copied value by value, since a shared pointer would let the snapshot go on counting.
    for (size_t i = 0; i < kCounters; ++i) (*a)[i].store((*counts)[i].load(std::memory_order_relaxed));
    out.emplace(id, std::move(a));
  }
  return out;
}

// The first 37 values of `values`, the missing ones 0.
void fill(CounterArray& to, const ds::List<int64_t>& values) {
  // A null list gives 0, so the loop never dereferences it; 40 values give 37.
  const size_t n = values ? std::min(values->size(), kCounters) : 0;
  for (size_t i = 0; i < kCounters; ++i) to[i].store(i < n ? (*values)[i] : 0, std::memory_order_relaxed);
}

CounterMap fromRecordMap(const ds::Map<int64_t, ds::List<int64_t>>& m) {
  CounterMap out;
  if (!m) return out;
  for (const auto& [id, values] : *m) {
    // Needs no zeroing of its own, because fill stores all 37 slots.
    auto a = std::make_shared<CounterArray>();
    fill(*a, values);
    out.emplace(id, std::move(a));
  }
  return out;
}

std::vector<int64_t> toList(const CounterArray& a) {
  std::vector<int64_t> out(kCounters);
  for (size_t i = 0; i < kCounters; ++i) out[i] = a[i].load(std::memory_order_relaxed);
  return out;
}

std::map<int64_t, ds::List<int64_t>> toRecordMap(const CounterMap& m) {
  std::map<int64_t, ds::List<int64_t>> out;
  for (const auto& [id, counts] : m) out.emplace(id, toList(*counts));
  return out;
}

std::vector<int64_t> sortedIDs(const CounterMap& m) {
  std::vector<int64_t> ids;
  ids.reserve(m.size());
  for (const auto& [id, counts] : m) ids.push_back(id);
  // The hash map has no dependable order; sorting keeps the exported lines in the same order from
  // one call to the next.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A label value as the exposition text needs it.
std::string escapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      // Each source character is handled once, so the backslashes added here are not escaped
      // again.
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string nameOf(const std::map<int64_t, std::string>& names, int64_t id) {
  auto it = names.find(id);
  return it == names.end() ? std::string() : it->second;
}

}  // namespace

void Stats::publish() {
  auto m = std::make_unique<counterMaps>(counterMaps{Domains, Endpoints});
  // The release store pairs with the acquire load in Incr, so a thread that sees the pointer also
  // sees the filled maps.
  live.store(m.get(), std::memory_order_release);
  published_.push_back(std::move(m));
}

void Stats::Init(std::string name, const std::map<std::string, int64_t>& domains,
                 const std::set<int64_t>& endpoints) {
  // Several domain names may carry one id; the set folds them into a single array.
  std::set<int64_t> domainIDs;
  for (const auto& [domainName, id] : domains) domainIDs.insert(id);
  std::unique_lock lock(statsMutex);
  Name = std::move(name);
  Domains = keepOrStart(Domains, domainIDs);
  Endpoints = keepOrStart(Endpoints, endpoints);
  publish();
}

std::unique_ptr<Stats> Stats::Load() const {
  auto out = std::make_unique<Stats>();
  // Holds off Init, so the maps cannot be replaced during the copy. Incr takes no lock and may go
  // on counting meanwhile.
  std::shared_lock lock(statsMutex);
  out->Name = Name;
  out->Domains = copyArrays(Domains);
  out->Endpoints = copyArrays(Endpoints);
  for (size_t i = 0; i < kCounters; ++i) out->Counters[i].store(Counters[i].load(std::memory_order_relaxed));
  return out;
}

std::string Stats::ToPrometheus(const std::string& routerName, const std::map<int64_t, std::string>& domainNames,
                                const std::map<int64_t, std::string>& endpointNames) const {
  const std::unique_ptr<Stats> snap = Load();
  const std::vector<int64_t> domainIDs = sortedIDs(snap->Domains);
  const std::vector<int64_t> endpointIDs = sortedIDs(snap->Endpoints);
  std::vector<std::vector<val>> samples(kCounters);
  for (size_t i = 0; i < kCounters; ++i) {
    samples[i].push_back(val{"", "", snap->Counters[i].load()});
    for (int64_t id : domainIDs)
      samples[i].push_back(val{"", nameOf(domainNames, id), (*snap->Domains.at(id))[i].load()});
    for (int64_t id : endpointIDs)
      samples[i].push_back(val{nameOf(endpointNames, id), "", (*snap->Endpoints.at(id))[i].load()});
  }

  const std::string router = escapeLabel(routerName);
  std::string out;
  for (size_t i = 0; i < kCounters; ++i) {
    const Counter c(static_cast<int>(i));
    const std::string n = lower(c.String());
    // The counter is the outer loop because the text format wants all samples of a metric together
    // below its HELP and TYPE lines.
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} counter\n", n, c.Descr(), n);
    for (const val& s : samples[i]) {
      // The comma belongs to the optional label, since the router label is always written before
      // it: {router="r1", domain="d1"}.
      const std::string ep = s.EP.empty() ? "" : fmt::format(", endpoint=\"{}\"", escapeLabel(s.EP));
      const std::string dom = s.Domain.empty() ? "" : fmt::format(", domain=\"{}\"", escapeLabel(s.Domain));
      fmt::format_to(std::back_inserter(out), "{}{{router=\"{}\"{}{}}} {}\n", n, router, ep, dom, s.Value);
    }
  }
  return out;
}

ds::RouterStats Stats::Record() const {
  const std::unique_ptr<Stats> snap = Load();
  ds::RouterStats rec;
  rec.Name = snap->Name;
  rec.Counters = toList(snap->Counters);
  rec.Domains = toRecordMap(snap->Domains);
  rec.Endpoints = toRecordMap(snap->Endpoints);
  return rec;
}

std::unique_ptr<Stats> Stats::FromRecord(const ds::RouterStats& rec) {
  auto out = std::make_unique<Stats>();
  {
    std::unique_lock lock(out->statsMutex);
    out->Name = rec.Name;
    fill(out->Counters, rec.Counters);
    out->Domains = fromRecordMap(rec.Domains);
    out->Endpoints = fromRecordMap(rec.Endpoints);
    // Without this `live` would stay null and Incr would pass over the restored domain and
    // endpoint arrays.
    out->publish();
  }
  return out;
}

}  // namespace tulmar::routerstats
