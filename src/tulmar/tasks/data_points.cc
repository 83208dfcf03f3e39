// The hourly usage data points.

#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/tasks/task.h"

namespace tulmar::tulmar {

namespace {
// Used for both the task's name and its guard word, so the two stay the same.
constexpr std::string_view kDataPointsName = "CollectDataPoints";
}  // namespace

// Returns an error at once when the guard word is taken; it does not wait for the other pass.
helpers::Error Tulmar::CollectDataPoints() {
  TaskGuard guard(tasks.GuardWord(kDataPointsName));
  if (!guard) return helpers::Error::New("failed to get lock");
  return {};
}

namespace {

// The run callback drops that error, so a refused pass goes unreported here.
const PeriodicTask kCollectDataPointsTask{
    .name = kDataPointsName,
    .every = Every<helpers::Duration::kHour>(),
    .guard = GuardKind::kOnePass,
    .run = [](Tulmar& t) { (void)t.CollectDataPoints(); },
};

}  // namespace

void RegisterCollectDataPoints(Subsystem& s) { s.Task(kCollectDataPointsTask); }

}  // namespace tulmar::tulmar
