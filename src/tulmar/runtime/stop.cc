// The graceful stop of the server object: what it serves goes back to the
// bus, what it took still gets its reply.

#include <algorithm>
#include <chrono>

#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;

bool Tulmar::StopServing(Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.ns);
  auto left = [&] {
    const auto d = deadline - std::chrono::steady_clock::now();
    return Duration{std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())};
  };
  // All at once: the bus server stops sending to any of them before the
  // slowest handler is waited for.
  for (const auto& sub : subscriptions)
    if (Error e = sub->Drain()) log::Warning("failed to drain the subscription of {}: {}", sub->Subject(), e);
  bool finished = true;
  for (const auto& sub : subscriptions) {
    if (Error e = sub->WaitDrained(left())) {
      log::Warning("subscription of {} not drained: {}", sub->Subject(), e);
      finished = false;
    }
  }
  // A drained API subscription has started its last call on the pool;
  // those calls, and failed logins whose delayed reply is parked, still
  // answer.
  if (apiCalls) apiCalls->Drain();
  if (apih) apih->StopLongCalls();
  for (const auto& hook : stopHooks) hook(left());
  if (nc) {
    // The replies of the last calls still go out; then the bus is let go.
    if (Error e = nc->FlushWithin(std::max(left(), Duration{Duration::kSecond})))
      log::Warning("failed to flush the bus on stop: {}", e);
    nc->Close();
  }
  if (std::chrono::steady_clock::now() > deadline) finished = false;
  return finished;
}

}  // namespace tulmar::tulmar
