#pragma once
// Stats: the routing counters of one router, router-wide, per domain and per
// endpoint. Routers count with Incr from many threads at once; it takes no
// lock and allocates nothing. The per-domain and per-endpoint arrays are
// reached through `live`, an immutable pair of maps that Init replaces
// whole: arrays of ids that stay are shared by the old and the new maps, so
// no increment of them is lost. Replaced maps are kept until the Stats ends
// (Init is rare), so an Incr still reading them never sees freed memory.
//
// The wire form is ds::RouterStats; FromRecord and Record convert. An array
// of another length than 37 is taken as far as it goes: missing counters
// are 0, extra ones are ignored.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ds/stats.h"
#include "routerstats/counters.h"

namespace tulmar::routerstats {

using CounterArray = std::array<std::atomic<int64_t>, kCounters>;
using CounterMap = std::unordered_map<int64_t, std::shared_ptr<CounterArray>>;

// The maps increments use; never changed once published.
struct counterMaps {
  CounterMap domains;
  CounterMap endpoints;
};

// One exported sample.
struct val {
  std::string EP;
  std::string Domain;
  int64_t Value = 0;
};

class Stats {
 public:
  Stats() = default;
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Sets the name and the ids that count: the domain ids among the values
  // of `domains` (name to id) and the endpoint ids of `endpoints`. Ids that
  // stay keep their counts, new ones start at 0, the others are dropped;
  // the router-wide counters are untouched.
  void Init(std::string name, const std::map<std::string, int64_t>& domains, const std::set<int64_t>& endpoints);
  // Adds 1 to `counter` router-wide and for the domain and endpoint ids
  // that have arrays (0 never has one); nothing when `skip` is set or the
  // counter is outside 0 to 36.
  void Incr(int64_t domainID, int64_t endpointID, Counter counter, bool skip) {
    if (skip || !counter.Valid()) return;
    if (const counterMaps* m = live.load(std::memory_order_acquire)) {
      if (domainID != 0) {
        if (auto it = m->domains.find(domainID); it != m->domains.end())
          (*it->second)[counter.value].fetch_add(1, std::memory_order_relaxed);
      }
      if (endpointID != 0) {
        if (auto it = m->endpoints.find(endpointID); it != m->endpoints.end())
          (*it->second)[counter.value].fetch_add(1, std::memory_order_relaxed);
      }
    }
    Counters[counter.value].fetch_add(1, std::memory_order_relaxed);
  }
  // A snapshot with arrays of its own; each value is read once, so it is
  // consistent per value, not across values.
  std::unique_ptr<Stats> Load() const;
  // The Prometheus text of a snapshot: per counter a HELP and a TYPE line
  // and one sample line router-wide, per domain and per endpoint, labelled
  // with the names given for the ids (an id without name: no such label).
  // Label values are escaped (\\, \" and \n).
  std::string ToPrometheus(const std::string& routerName, const std::map<int64_t, std::string>& domainNames,
                           const std::map<int64_t, std::string>& endpointNames) const;

  // The wire form, from a snapshot.
  ds::RouterStats Record() const;
  // A Stats holding the counts of `rec`; its maps are live.
  static std::unique_ptr<Stats> FromRecord(const ds::RouterStats& rec);

  // ---- Fields, in the order of the record's description. ----
  std::string Name;         // under statsMutex
  CounterArray Counters{};  // router-wide
  CounterMap Domains;       // under statsMutex; the maps of `live`
  CounterMap Endpoints;     // under statsMutex
  std::atomic<const counterMaps*> live{nullptr};
  mutable std::shared_mutex statsMutex;

 private:
  // Publishes Domains and Endpoints as the new `live`; statsMutex is held
  // for writing.
  void publish();
  std::vector<std::unique_ptr<const counterMaps>> published_;  // under statsMutex
};

}  // namespace tulmar::routerstats
