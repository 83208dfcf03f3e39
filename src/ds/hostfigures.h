#pragma once
// Host figures that agents and routers send inside their statistics
// messages; keys are the field names. Any of the three may be missing from a
// message.

#include <cstdint>
#include <string>

#include "ds/description.h"
#include "ds/types.h"

namespace tulmar::ds {

// Processor tick counts since boot, summed over all processors.
struct CPUStats {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t Softirq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  uint64_t GuestNice = 0;
  uint64_t Total = 0;
  int64_t CPUCount = 0;
  int64_t StatCount = 0;
  double CPUPct = 0;  // processor use in percent

  static const Description& Describe();
  friend bool operator==(const CPUStats&, const CPUStats&) = default;
};

// Byte counts.
struct MemStats {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Buffers = 0;
  uint64_t Cached = 0;
  uint64_t Free = 0;
  uint64_t Available = 0;
  uint64_t Active = 0;
  uint64_t Inactive = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapCached = 0;
  uint64_t SwapFree = 0;
  bool MemAvailableEnabled = false;

  static const Description& Describe();
  friend bool operator==(const MemStats&, const MemStats&) = default;
};

// Byte counts of one network interface.
struct NetIF {
  std::string Name;
  uint64_t RxBytes = 0;
  uint64_t TxBytes = 0;

  static const Description& Describe();
  friend bool operator==(const NetIF&, const NetIF&) = default;
};

struct NetStats {
  List<NetIF> NetInterfaces;

  static const Description& Describe();
  friend bool operator==(const NetStats&, const NetStats&) = default;
};

}  // namespace tulmar::ds
