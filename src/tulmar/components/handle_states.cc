// The liveness pass of the main loop; the pass itself is in liveness.cc.

#include "args/args.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

namespace {

const PeriodicTask kHandleStatesTask{
    .name = "HandleStates",
    .every = {"tick-rate", &args::GetTulmarTickRate},
    .guard = GuardKind::kOnePass,
    .run = [](Tulmar& t) { t.HandleStates(); },
};

}  // namespace

void RegisterHandleStates(Subsystem& s) { s.Task(kHandleStatesTask); }

}  // namespace tulmar::tulmar
