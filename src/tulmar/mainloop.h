#pragma once
// The main loop of the server (Tulmar::Run, mainloop.cc): the management
// interface, the start-up tasks, then the periodic sources served one
// firing at a time, each firing's task on its own thread.

#include <cstddef>
#include <string>

#include "helpers/duration.h"
#include "helpers/res.h"
#include "monitoring/management.h"

namespace tulmar::tulmar {

class Tulmar;
class Scheduler;

// The interval of each ticker of the main loop.
struct LoopIntervals {
  helpers::Duration handleStates;       // tick-rate
  helpers::Duration deploymentUpdate;   // deployment-update
  helpers::Duration routingGeneration;  // 5 s
  helpers::Duration acmeRenewal;        // 10 s
  helpers::Duration versionRefresh;     // kVersionRefresh
  helpers::Duration ping;               // 5 s
  helpers::Duration keyRotation;        // max-key-age less 5 minutes
  helpers::Duration deleteOldEntities;  // 60 s
  helpers::Duration retryInvalidation;  // monitored-invalidations-interval
  helpers::Duration dataPoints;         // 1 hour
  helpers::Duration automaticDeploys;   // track-latest-interval
  helpers::Duration rollingUpgrades;    // 60 s
  helpers::Duration uiServerConfig;     // 300 s
  helpers::Duration statistics;         // 60 s, aligned to the wall clock
};

// The intervals from the options. A ticker needs a positive interval: a
// zero or negative tick-rate, deployment-update,
// monitored-invalidations-interval or track-latest-interval is refused with
// an error naming the option; so is a zero or negative hb-timeout.
helpers::Res<LoopIntervals> GetLoopIntervals();

// The management record of the server: profiling routes per enable-pprof,
// the checks "nats" (the bus is connected) and "db" (the database answers a
// ping within 5 s), and the endpoints "GET /internal-metrics" and
// "GET /stats", which answer 501 until their handlers exist.
monitoring::Management NewManagement(Tulmar& t);

// mgmt-host, ":" and mgmt-port.
std::string ManagementAddress();

// Serves the management interface on a thread of its own for the life of
// the process; when serving ends (the address is in use, say) the error is
// logged and the process ends with 1.
void StartManagement(Tulmar& t);

// The tasks before the loop, in order, on the calling thread: geolocations,
// key rotation, key and session push, retention clean-up, hb-timeout into
// the in-memory store (only when zero or more), reconciliation of the
// heartbeat states, the heartbeat request.
void RunStartTasks(Tulmar& t);

// Adds the loop's sources to `s`, named after their tasks: the thirteen
// tickers, the statistics aligned to the wall clock, and the wake-up of the
// rolling-upgrade driver, whose id is returned.
helpers::Res<size_t> AddLoopSources(Tulmar& t, Scheduler& s, const LoopIntervals& iv);

// The check after every firing: returns at once while the bus is connected.
// Otherwise waits in steps of 1 s until it is, then asks the fleet for
// heartbeats and gives them 5 s before anything else is served.
void EnsureBusConnected(Tulmar& t);

}  // namespace tulmar::tulmar
