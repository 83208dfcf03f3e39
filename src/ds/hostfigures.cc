/*
 * Builds the descriptions of the processor, memory and network figures carried in statistics
 * messages. Each one is a function-local static, initialised once even when several threads make
 * the first call together.
 */
#include "ds/hostfigures.h"

#include "ds/describe.h"

namespace tulmar::ds {

const Description& CPUStats::Describe() {
  using R = CPUStats;
  // Keys come from the member names, so a renamed member becomes a different key for the receiver.
  static const Description d = MakeDescription<R>("CPUStats", {
      DS_FIELD(User),
      DS_FIELD(Nice),
      DS_FIELD(System),
      DS_FIELD(Idle),
      DS_FIELD(Iowait),
      DS_FIELD(Irq),
      DS_FIELD(Softirq),
      DS_FIELD(Steal),
      DS_FIELD(Guest),
      DS_FIELD(GuestNice),
      DS_FIELD(Total),
      DS_FIELD(CPUCount),
      DS_FIELD(StatCount),
      DS_FIELD(CPUPct),
  });
  return d;
}

const Description& MemStats::Describe() {
  using R = MemStats;
  static const Description d = MakeDescription<R>("MemStats", {
      DS_FIELD(Total),
      DS_FIELD(Used),
      DS_FIELD(Buffers),
      DS_FIELD(Cached),
      DS_FIELD(Free),
      DS_FIELD(Available),
      DS_FIELD(Active),
      DS_FIELD(Inactive),
      DS_FIELD(SwapTotal),
      DS_FIELD(SwapUsed),
      DS_FIELD(SwapCached),
      DS_FIELD(SwapFree),
      DS_FIELD(MemAvailableEnabled),
  });
  return d;
}

const Description& NetIF::Describe() {
  using R = NetIF;
  static const Description d = MakeDescription<R>("NetIF", {
      DS_FIELD(Name),
      DS_FIELD(RxBytes),
      DS_FIELD(TxBytes),
  });
  return d;
}

const Description& NetStats::Describe() {
  using R = NetStats;
  // The list may be null as well as empty, so code that walks it, such as
  // DeriveMetricCounterNames, tests it first.
  static const Description d = MakeDescription<R>("NetStats", {
      DS_FIELD(NetInterfaces),
  });
  return d;
}

}  // namespace tulmar::ds
