// The hourly usage data points.

#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/internal_usage.h"
#include "dbl/routers.h"
#include "dbl/transaction.h"
#include "ds/enums.h"
#include "log/log.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

namespace {
// Shared by the guard word and the task below, which must name the same thing.
constexpr std::string_view kDataPointsName = "CollectDataPoints";
}  // namespace

// Unlike the statistics roll-up, this hands every failure back to its caller: guard held, no
// database handle, a failed count or a failed write.
helpers::Error Tulmar::CollectDataPoints() {
  TaskGuard guard(tasks.GuardWord(kDataPointsName));
  if (!guard) return helpers::Error::New("failed to get lock");
  if (!dbl) return helpers::Error::New("DB not initialized");
  // Nodes in state Down are left out. Both counts are read before the transaction opens, so a
  // failed count writes no point at all.
  auto agents = dbl->Agents.CountExcludingState(ds::NodeState::Down);
  if (!agents.ok()) {
    log::Error("failed to collect agents {}", agents.err());
    return agents.err();
  }
  auto routers = dbl->Routers.CountExcludingState(ds::NodeState::Down);
  if (!routers.ok()) {
    log::Error("failed to collect routers {}", routers.err());
    return routers.err();
  }
  // Both points go through the transaction's own handle `tx` rather than `dbl`, which puts them in
  // one transaction; an error travels out in the Outcome.
  const dbl::Outcome o = dbl->Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    if (helpers::Error e = tx.Internal.AddDataPoint("a", *agents, kUsageSeal)) {
      log::Error("failed to store data point for agents {}", e);
      return {0, nullptr, e};
    }
    if (helpers::Error e = tx.Internal.AddDataPoint("r", *routers, kUsageSeal)) {
      log::Error("failed to store data point for routers {}", e);
      return {0, nullptr, e};
    }
    return {};
  });
  return o.err;
}

namespace {

// The error is dropped here; failed counts and failed inserts have been logged by then.
const PeriodicTask kCollectDataPointsTask{
    .name = kDataPointsName,
    .every = Every<helpers::Duration::kHour>(),
    .guard = GuardKind::kOnePass,
    .run = [](Tulmar& t) { (void)t.CollectDataPoints(); },
};

}  // namespace

void RegisterCollectDataPoints(Subsystem& s) { s.Task(kCollectDataPointsTask); }

}  // namespace tulmar::tulmar
