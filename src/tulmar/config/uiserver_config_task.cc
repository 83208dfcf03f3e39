// The UI-server configuration, re-sent to the fleet every 300 s by every
// instance: no guard, no lock (reconcileUIServerConfig, uiserver_config.cc).

#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/task.h"
#include "tulmar/config/uiserver_config.h"

namespace tulmar::tulmar {

namespace {

const PeriodicTask kReconcileUIServerConfigTask{
    .name = "reconcileUIServerConfig",
    .every = Every<300 * helpers::Duration::kSecond>(),
    .run = reconcileUIServerConfig,
};

}  // namespace

void RegisterReconcileUIServerConfig(Subsystem& s) { s.Task(kReconcileUIServerConfigTask); }

}  // namespace tulmar::tulmar
