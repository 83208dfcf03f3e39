// The retry of due cache invalidations.

#include "tulmar/invalidation/retry_invalidation.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbl/invalidations.h"
#include "ds/invalidations.h"
#include "helpers/duration.h"
#include "log/log.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

std::counting_semaphore<kInvalidationRetryUnits> invalidationRetrySem{kInvalidationRetryUnits};

// Makes one retry scan and returns only once every run it started has ended. A caller that finds
// no free permit gives up at once instead of queueing.
void Tulmar::RetryInvalidation() {
  if (!invalidationRetrySem.try_acquire()) {
    log::Debug("Could not acquire key to semaphore for invalidation retry");
    return;
  }
  // Declared only after a permit was taken, so every return below gives back exactly that one.
  struct Unit {
    ~Unit() { invalidationRetrySem.release(); }
  } unit;
  if (!dbl) {
    log::Error("failed to retrieve invalidations for retry: DB not initialized");
    return;
  }
  // A retry not refreshed for this long counts as stale and waits again.
  const int64_t stale = (args::GetNatsTimeout().ns + 2 * helpers::Duration::kSecond) / helpers::Duration::kSecond;
  // The threshold is in whole seconds with the fraction dropped: a nats-timeout of 1.5 s gives
  // 3.5, passed as 3.
  auto due = dbl->Invalidations.GetForRetry(10, stale);
  if (!due.ok()) {
    log::Error("failed to retrieve invalidations for retry: {}", due.err());
    return;
  }
  std::vector<std::thread> runs;
  // Room is taken before the first thread starts, so growing the vector cannot throw while it
  // holds joinable threads, whose destruction would terminate the process.
  runs.reserve(due->size());
  for (ds::Invalidation& inv : *due) {
    // Copied out before the next line moves the invalidation away.
    std::vector<ds::AgentInvalidation> agents = inv.MonitoredAgents.value_or(std::vector<ds::AgentInvalidation>{});
    auto own = std::make_shared<ds::Invalidation>(std::move(inv));
    runs.emplace_back([this, own = std::move(own), agents = std::move(agents)]() mutable {
      // An exception that left the thread function would terminate the process; caught here, it
      // costs only this run.
      try {
        Invalidate(std::move(own), std::move(agents));
      } catch (const std::exception& e) {
        log::Error("invalidation retry failed: {}", e.what());
      } catch (...) {
        log::Error("invalidation retry failed");
      }
    });
  }
  // Joining keeps the permit taken until the slowest run ends.
  for (std::thread& r : runs) r.join();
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
