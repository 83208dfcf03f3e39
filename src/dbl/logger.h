#pragma once
// The query logger: the sink of the statement trace. Per statement text it
// counts executions and their average duration, lists the statements slower
// than 1.5 times the process's early average, and keeps the first error of
// every failing statement. In debug mode it logs each statement with its
// duration (never its arguments: they may be secrets).
//
// The early average is taken over the first samples (up to and including
// the sample limit, 250 once Init has set it); from then on the average and
// the threshold stay fixed. BEGIN, COMMIT and batch events are not counted.
// Figures only grow while the process runs.

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbl/trace.h"
#include "ds/db_records.h"

namespace tulmar::dbl {

class logger final : public TraceLogger {
 public:
  void Log(const Context& ctx, TraceLevel level, std::string_view msg,
           const TraceData& data) override;

  void logErr(std::string_view stmt, const helpers::Error& err);
  void logSlowQuery(std::string_view stmt, helpers::Duration d);
  void logQueryOcc(std::string_view stmt, helpers::Duration d);

  // The n most executed statements, most first.
  std::vector<ds::LogQueryOcc> frequentQueries(size_t n) const;
  // Every slow statement, longest average first.
  std::vector<ds::LogQueryOcc> slowQueries() const;
  // Every failing statement, in no fixed order.
  std::vector<ds::LogQueryErr> queryErrs() const;

  void SetDebug(bool on) { debug_.store(on); }
  void SetAvgDurationMaxSum(int64_t n);
  helpers::Duration AvgDuration() const { return {avgDuration_.load()}; }
  helpers::Duration AvgDurationThreshold() const { return {avgDurationThreshold_.load()}; }

  // The figures as GetQueryStats of the handle returns them; the three lists
  // are read one after the other, not as one snapshot.
  ds::QueryStats Stats() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  std::atomic<bool> debug_{false};
  // Read without a lock; written under slowMu_.
  std::atomic<int64_t> avgDuration_{0};
  std::atomic<int64_t> avgDurationThreshold_{0};
  int64_t avgDurationMaxSum_ = 0;  // under slowMu_
  int64_t avgDurationSum_ = 0;     // under slowMu_

  mutable std::shared_mutex errMu_;
  Map<ds::LogQueryErr> queryErr_;
  mutable std::shared_mutex occMu_;
  Map<ds::LogQueryOcc> queryOcc_;
  mutable std::shared_mutex slowMu_;
  Map<ds::LogQueryOcc> slowQueryLog_;
};

// The one logger every pool made by DBL::Init traces into.
extern logger queryLogger;

}  // namespace tulmar::dbl
