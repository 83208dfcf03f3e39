// The redeploys of the groups that track the latest version.

#include <atomic>
#include <cstdint>

#include "args/args.h"
#include "dbl/locks.h"
#include "tulmar/server.h"
#include "tulmar/tasks/session_lock.h"
#include "tulmar/subsystem.h"
#include "tulmar/tasks/task.h"

namespace tulmar::tulmar {

namespace {
// One automatic-deploy pass at a time in the process.
std::atomic<uint32_t> automaticDeploysLock{0};
}  // namespace

void Tulmar::HandleAutomaticDeploys() {
  TaskGuard guard(automaticDeploysLock);
  if (!guard) return;
  WithSessionLock(*this, dbl::LockDeploy, [] {});
}

namespace {

const PeriodicTask kHandleAutomaticDeploysTask{
    .name = "HandleAutomaticDeploys",
    .every = {"track-latest-interval", &args::GetTulmarTrackLatestInterval},
    // Kept apart by the process's word above, not the server object's.
    .guard = GuardKind::kNone,
    .run = [](Tulmar& t) { t.HandleAutomaticDeploys(); },
};

}  // namespace

void RegisterHandleAutomaticDeploys(Subsystem& s) { s.Task(kHandleAutomaticDeploysTask); }

}  // namespace tulmar::tulmar
