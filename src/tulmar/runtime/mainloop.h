#pragma once
// runtime/: what runs the server's work: the main loop, its scheduler and
// the periodic tasks, the session lock a pass runs under, the work pool and
// its bounded queue, coalesced runs, and the server object's run and
// graceful stop (mainloop.cc, stop.cc). Its headers use one another and the
// packages of src/ (dbl, helpers, log, monitoring ...); its sources also use
// the server object, start-up, calls/ and stats/.
//
// The main loop of the server (Tulmar::Run, mainloop.cc): the management
// interface, the start-up tasks, then the periodic sources served one
// firing at a time, each firing's task on its own thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helpers/duration.h"
#include "helpers/res.h"
#include "monitoring/management.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

class Tulmar;
class Scheduler;

// The interval of every listed task (subsystems.cc), in list order.
struct LoopIntervals {
  std::vector<std::pair<const PeriodicTask*, helpers::Duration>> every;
  // The interval of the task `name`; zero for a task not listed.
  helpers::Duration Of(std::string_view name) const;
};

// The interval of each listed task from its source. A ticker needs a
// positive interval: a zero or negative one is refused with an error naming
// the option it comes from (tick-rate, deployment-update,
// monitored-invalidations-interval, track-latest-interval, max-key-age less
// 5 minutes), and so is a zero or negative hb-timeout.
helpers::Res<LoopIntervals> GetLoopIntervals();

// The management record of the server: profiling routes per enable-pprof,
// the checks "nats" (the bus is connected) and "db" (the database answers a
// ping within 5 s), and the endpoints "GET /internal-metrics" (the
// monitoring snapshot) and "GET /stats".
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

// Adds one source per listed task to `s`, named after the task, with its
// interval from `iv`: a ticker, or a source aligned to the wall clock; then
// a wake-up source for each task that has one, which the task's channel in
// t.tasks forwards to from now on. The first refusal of `s`, if any.
helpers::Error AddLoopSources(Tulmar& t, Scheduler& s, const LoopIntervals& iv);

// The check after every firing: returns at once while the bus is connected.
// Otherwise waits in steps of 1 s until it is, then asks the fleet for
// heartbeats and gives them 5 s before anything else is served.
void EnsureBusConnected(Tulmar& t);

}  // namespace tulmar::tulmar
