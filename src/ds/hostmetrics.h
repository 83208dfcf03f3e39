#pragma once
// Host metrics of agents and routers as counters of the statistics store:
// the counter descriptions to register when a component's network
// interfaces change, and the counter values of every sample. Agents use the
// prefix "Agent", routers "Router"; a component's key is "<private token
// ID>-<name>".

#include <cstdint>
#include <string_view>
#include <vector>

#include "ds/hostfigures.h"
#include "ds/stats.h"

namespace tulmar::ds {

// The descriptions of CPU, memory and, per interface in name order, network
// Tx and Rx counters, when the interfaces of `net` differ from those last
// seen for prefix + key; otherwise none. A component that has reported no
// interfaces yet gets none at all. Sorts net->NetInterfaces by name in
// place (the caller's message). `net` may be null.
//
// The interfaces last seen are kept process-wide, one entry per component,
// under a mutex; safe to call from any thread.
std::vector<StatDescr> DeriveMetricCounterNames(std::string_view key, std::string_view prefix, NetStats* net);

// The counter values of one sample, all stamped with the same current time:
// CPU when `cpu` is present, memory when `mem` is present with a non-zero
// Total, then Tx and Rx of each interface of `net` in the list's order. Any
// of the three may be null. Agents pass their ID and router_id 0, routers
// the reverse.
std::vector<QuellorStatInternal> DeriveMetricCounterValues(std::string_view prefix, int64_t agent_id,
                                                           int64_t router_id, const NetStats* net,
                                                           const CPUStats* cpu, const MemStats* mem);

}  // namespace tulmar::ds
