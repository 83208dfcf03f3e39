// The roll-up of the raw statistics, at each whole minute of the wall clock.

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbl/quellorstat.h"
#include "log/log.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

namespace {
// Names both the guard word and the periodic task, so the two stay in step.
constexpr std::string_view kAggregateStatisticsName = "AggregateStatistics";
}  // namespace

// Only a guard that is already held comes back as an error. With all keep durations off it returns
// an empty error, and so it does after a missing database handle or a failed roll-up, which are
// logged instead.
helpers::Error Tulmar::AggregateStatistics() {
  TaskGuard guard(tasks.GuardWord(kAggregateStatisticsName));
  if (!guard) return helpers::Error::New("failed to get lock");
  if (!ShouldCollectStatistics()) return {};
  log::Debug("aggregating statistics");
  const helpers::Error e =
      dbl ? dbl->QuellorStats.AggregateStatistics(args::GetTulmarKeepStats1m(), args::GetTulmarKeepStats10m(),
                                                  args::GetTulmarKeepStats1h(), args::GetTulmarKeepStats1d(),
                                                  args::GetTulmarKeepStats1mo())
          : helpers::Error::New("DB not initialized");
  if (e) log::Error("error aggregating statistics {}", e);
  return {};
}

bool Tulmar::ShouldCollectStatistics() const {
  log::Debug("determine to enable statistics");
  // Zero and negative durations both count as "not kept".
  const helpers::Duration zero{};
  return args::GetTulmarKeepStats1m() > zero || args::GetTulmarKeepStats10m() > zero ||
         args::GetTulmarKeepStats1h() > zero || args::GetTulmarKeepStats1d() > zero ||
         args::GetTulmarKeepStats1mo() > zero;
}

namespace {

// The run drops the returned error, so a pass that finds the guard held ends without a log line
// from here.
const PeriodicTask kAggregateStatisticsTask{
    .name = kAggregateStatisticsName,
    .every = Every<60 * helpers::Duration::kSecond>(),
    .timing = PeriodicTask::Timing::kAligned,
    .firstNote = "aggregating statistics after wait",
    .guard = GuardKind::kOnePass,
    .run = [](Tulmar& t) { (void)t.AggregateStatistics(); },
};

}  // namespace

void RegisterAggregateStatistics(Subsystem& s) { s.Task(kAggregateStatisticsTask); }

}  // namespace tulmar::tulmar
