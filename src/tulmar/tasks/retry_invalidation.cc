// The retry of due cache invalidations.

#include "tulmar/tasks/retry_invalidation.h"

#include "args/args.h"
#include "log/log.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/tasks/task.h"

namespace tulmar::tulmar {

std::counting_semaphore<kInvalidationRetryUnits> invalidationRetrySem{kInvalidationRetryUnits};

void Tulmar::RetryInvalidation() {
  if (!invalidationRetrySem.try_acquire()) {
    log::Debug("Could not acquire key to semaphore for invalidation retry");
    return;
  }
  struct Unit {
    ~Unit() { invalidationRetrySem.release(); }
  } unit;
  // The due invalidations are retried here; none are kept yet.
}

namespace {

const PeriodicTask kRetryInvalidationTask{
    .name = "RetryInvalidation",
    .every = {"monitored-invalidations-interval", &args::GetTulmarMonitoredInvalidationsInterval},
    // At most kInvalidationRetryUnits scans at once, by the process's
    // semaphore.
    .guard = GuardKind::kNone,
    .run = [](Tulmar& t) { t.RetryInvalidation(); },
};

}  // namespace

void RegisterRetryInvalidation(Subsystem& s) { s.Task(kRetryInvalidationTask); }

}  // namespace tulmar::tulmar
