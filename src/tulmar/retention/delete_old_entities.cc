// The retention clean-up, every 60 s; the pass itself is in retention.cc.

#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

namespace {

const PeriodicTask kDeleteOldEntitiesTask{
    .name = "DeleteOldEntities",
    .every = Every<60 * helpers::Duration::kSecond>(),
    .guard = GuardKind::kOnePass,
    .run = [](Tulmar& t) { t.DeleteOldEntities(); },
};

}  // namespace

void RegisterDeleteOldEntities(Subsystem& s) { s.Task(kDeleteOldEntitiesTask); }

}  // namespace tulmar::tulmar
