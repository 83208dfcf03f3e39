// The routers' routing generation, reconciled every 5 s.

#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

namespace {

// Every five seconds this compares the shared routing generation with the recorded one and deploys
// when they differ; a tick without a router handler does nothing, and registration only hands the
// task over.
const PeriodicTask kReconcileRoutingGenerationTask{
    .name = "ReconcileRoutingGeneration",
    .every = Every<5 * helpers::Duration::kSecond>(),
    .run =
        [](Tulmar& t) {
          if (t.rh) t.rh->ReconcileRoutingGeneration();
        },
};

}  // namespace

void RegisterReconcileRoutingGeneration(Subsystem& s) { s.Task(kReconcileRoutingGenerationTask); }

}  // namespace tulmar::tulmar
