// The roll-up of the raw statistics, at each whole minute of the wall clock.

#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/tasks/task.h"

namespace tulmar::tulmar {

namespace {
constexpr std::string_view kAggregateStatisticsName = "AggregateStatistics";
}  // namespace

helpers::Error Tulmar::AggregateStatistics() {
  TaskGuard guard(tasks.GuardWord(kAggregateStatisticsName));
  if (!guard) return helpers::Error::New("failed to get lock");
  return {};
}

namespace {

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
