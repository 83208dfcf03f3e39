// The rolling-upgrade driver: every 60 s and on every wake-up.

#include "dbl/locks.h"
#include "tulmar/server.h"
#include "tulmar/tasks/session_lock.h"
#include "tulmar/subsystem.h"
#include "tulmar/tasks/task.h"

namespace tulmar::tulmar {

namespace {
constexpr std::string_view kRollingUpgradesName = "HandleRollingUpgrades";
}  // namespace

void Tulmar::HandleRollingUpgrades() {
  std::atomic<uint32_t>& dirty = tasks.RerunWord(kRollingUpgradesName);
  dirty.exchange(1);
  TaskGuard guard(tasks.GuardWord(kRollingUpgradesName));
  // The running pass repeats for this request.
  if (!guard) return;
  WithSessionLock(*this, dbl::LockRollingUpgrade, [&dirty] {
    while (dirty.exchange(0) == 1) {
      // One pass over the rolling upgrades; none are kept yet.
    }
  });
}

void Tulmar::NotifyRollingUpgrade() { tasks.WakeUps(kRollingUpgradesName).TrySend(); }

namespace {

const PeriodicTask kHandleRollingUpgradesTask{
    .name = kRollingUpgradesName,
    .every = Every<60 * helpers::Duration::kSecond>(),
    .guard = GuardKind::kRerun,
    .wakeup = true,
    .run = [](Tulmar& t) { t.HandleRollingUpgrades(); },
};

}  // namespace

void RegisterHandleRollingUpgrades(Subsystem& s) { s.Task(kHandleRollingUpgradesTask); }

}  // namespace tulmar::tulmar
