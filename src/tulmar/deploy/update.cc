// The periodic deployment update of the agents.

#include <utility>

#include "args/args.h"
#include "ds/api.h"
#include "tulmar/agents/handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

namespace {

const PeriodicTask kDeploymentUpdateTask{
    .name = "DeploymentUpdate",
    .every = {"deployment-update", &args::GetTulmarDeploymentUpdate},
    // The agent handler merges the calls during a pass into one re-run.
    .guard = GuardKind::kNone,
    .run =
        [](Tulmar& t) {
          ds::Request req;
          req.TraceID = "Tulmar:" + t.pid;
          req.Trigger = ds::DeploymentTrigger::Periodical;
          if (t.ah) t.ah->DeploymentUpdate("", "", ds::Ptr<ds::Request>(std::move(req)));
        },
};

}  // namespace

void RegisterDeploymentUpdate(Subsystem& s) { s.Task(kDeploymentUpdateTask); }

}  // namespace tulmar::tulmar
