#pragma once
// Numbers: the statistics reports of agents and routers, the counter series
// and descriptions kept in the statistics tables, single counter samples,
// and the hashed monthly usage records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ds/description.h"
#include "ds/hostfigures.h"
#include "ds/types.h"

namespace tulmar::ds {

// One counter value as stored; keys are the field names.
struct QuellorStatInternal {
  int64_t ID = 0;  // of the counter series
  int64_t QTXGroupID = 0;
  int64_t AgentID = 0;
  int64_t RouterID = 0;
  int64_t DomainID = 0;
  std::string Descr;
  std::string Name;
  double Value = 0;
  std::string Flag;  // "q", "c", "b" or "g"
  Time Timestamp;
  double Average = 0;
  int64_t Count = 0;  // samples in the average

  static constexpr std::string_view Table() { return "quellor_stat"; }
  static const Description& Describe();
  friend bool operator==(const QuellorStatInternal&, const QuellorStatInternal&) = default;
};

// The description of one counter (table "quellor_stat_descr", unique by
// name).
struct StatDescr {
  std::string Name;  // without its prefix
  std::string Descr;
  std::string Flag;
  std::string Format;

  static constexpr std::string_view Table() { return "quellor_stat_descr"; }
  static const Description& Describe();
  friend bool operator==(const StatDescr&, const StatDescr&) = default;
};

// One point of a series.
struct StatValue {
  double Value = 0;
  Time Timestamp;

  static const Description& Describe();
  friend bool operator==(const StatValue&, const StatValue&) = default;
};

// One counter series as the statistics calls return it.
struct QuellorStat {
  int64_t ID = 0;
  int64_t QTXGroupID = 0;
  int64_t AgentID = 0;
  int64_t RouterID = 0;
  int64_t DomainID = 0;
  std::string Name;
  std::string Descr;  // joined on the part of the name after its last dot
  std::string Flag;
  List<StatValue> Values;  // from the value table of the requested resolution

  static constexpr std::string_view Table() { return "quellor_stat"; }
  static const Description& Describe();
  friend bool operator==(const QuellorStat&, const QuellorStat&) = default;
};

// One statistics report of an agent; keys are the field names.
struct QuellorStatDescr {
  List<QuellorStatInternal> Stats;
  List<StatDescr> Descr;
  std::optional<CPUStats> CPU;
  std::optional<MemStats> Memory;
  std::optional<NetStats> Network;
  std::string Signature;

  static const Description& Describe();
  friend bool operator==(const QuellorStatDescr&, const QuellorStatDescr&) = default;
};

// The routing counters of one router as routers send them: 37 counters for
// the whole router, per domain ID and per endpoint (agent) ID. Keys are the
// field names.
struct RouterStats {
  static constexpr size_t kCounters = 37;

  std::string Name;
  List<int64_t> Counters = std::vector<int64_t>(kCounters);
  Map<int64_t, List<int64_t>> Domains;
  Map<int64_t, List<int64_t>> Endpoints;

  static const Description& Describe();
  friend bool operator==(const RouterStats&, const RouterStats&) = default;
};

// One statistics report of a router; keys are the field names.
struct RouterStatDescr {
  std::optional<RouterStats> Stats;
  std::optional<CPUStats> CPU;
  std::optional<MemStats> Memory;
  std::optional<NetStats> Network;
  std::string Signature;

  static const Description& Describe();
  friend bool operator==(const RouterStatDescr&, const RouterStatDescr&) = default;
};

// One counter sample a component returns for a processor, network or memory
// request.
struct Stat {
  std::string Name;
  double Counter = 0;
  Any Data;
  Time Created;
  std::string Signature;

  static const Description& Describe();
  friend bool operator==(const Stat&, const Stat&) = default;
};

// One row of the usage data: "a" for agents, "r" for routers, with the
// InternalUsage record as JSON text.
// Where ds/describe.h is visible its field option Internal hides this name:
// write `struct Internal` there.
struct Internal {
  std::string Key;
  Bytes Data;

  static const Description& Describe();
  friend bool operator==(const Internal&, const Internal&) = default;
};

struct InternalUsagePoint {
  std::optional<Time> Timestamp;  // of the last data point
  double Average = 0;              // running average of the month
  int64_t DataPoints = 0;

  static const Description& Describe();
  friend bool operator==(const InternalUsagePoint&, const InternalUsagePoint&) = default;
};

struct InternalUsage {
  Map<int64_t, InternalUsagePoint> Points;  // by month 1 to 12
  std::string SHA;                          // proves the points untouched

  static const Description& Describe();
  friend bool operator==(const InternalUsage&, const InternalUsage&) = default;
};

}  // namespace tulmar::ds
