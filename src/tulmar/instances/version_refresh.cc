// The refresh of the versions row that tells other instances this one is
// alive; the refresh itself is in version_gate.cc.

#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/task.h"
#include "tulmar/instances/version_gate.h"

namespace tulmar::tulmar {

namespace {

const PeriodicTask kUpdateVersionTimestampTask{
    .name = "UpdateVersionTimestamp",
    .every = {"", [] { return kVersionRefresh; }},
    .guard = GuardKind::kOnePass,
    .run = [](Tulmar& t) { t.UpdateVersionTimestamp(); },
};

}  // namespace

void RegisterUpdateVersionTimestamp(Subsystem& s) { s.Task(kUpdateVersionTimestampTask); }

}  // namespace tulmar::tulmar
