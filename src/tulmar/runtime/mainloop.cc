/*
 * Carries the server from its start-up tasks to process exit. Tulmar::Run starts the management
 * thread if enabled, runs the start tasks, turns the listed tasks into scheduler sources and then
 * blocks in the scheduler's loop until it is stopped. After that it gives the calls in flight a
 * limited time and ends the process. GetLoopIntervals reads and checks the intervals that
 * AddLoopSources uses, and EnsureBusConnected runs on the loop's thread after each firing.
 */
#include "tulmar/runtime/mainloop.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "log/log.h"
#include "mmdb/geolocations.h"
#include "tulmar/stats/stats.h"
#include "tulmar/stats/monitoring.h"
#include "tulmar/runtime/scheduler.h"
#include "tulmar/server.h"
#include "tulmar/startup.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;

namespace {

// What the stop adds to nats-timeout for the calls in flight, and again
// before it gives up on them.
constexpr int64_t kStopMargin = 2 * Duration::kSecond;

helpers::Error positive(std::string_view option, Duration d) {
  if (d.ns > 0) return {};
  return Error::New(
      fmt::format("invalid value {} for {}: the interval must be greater than 0s", d, option));
}

}  // namespace

// A zero result cannot be mistaken for a listed task's interval, since GetLoopIntervals refuses
// values that are not positive.
Duration LoopIntervals::Of(std::string_view name) const {
  for (const auto& [task, d] : every)
    if (task->name == name) return d;
  return Duration{0};
}

// Stops at the first bad interval, so the list order decides which error is reported.
helpers::Res<LoopIntervals> GetLoopIntervals() {
  LoopIntervals iv;
  for (const PeriodicTask* task : LoopTasks()) {
    const Duration d = task->every.read();
    // A task whose interval names no option is reported under its own name.
    if (Error err = positive(task->every.option.empty() ? task->name : task->every.option, d))
      return err;
    iv.every.emplace_back(task, d);
  }
  // Not a ticker, but at 0s or less every heartbeat is stale at once and
  // every component goes Down.
  if (Error err = positive("hb-timeout", args::GetTulmarMaxReportTimeout())) return err;
  return iv;
}

std::string ManagementAddress() {
  return fmt::format("{}:{}", args::GetMgmtHost(), args::GetMgmtPort());
}

monitoring::Management NewManagement(Tulmar& t) {
  monitoring::Management m;
  m.Pprof = args::GetPprof();
  // Both checks test the pointer first, so a null connection reads as not connected.
  m.Checks["nats"] = [&t](const monitoring::HTTPRequest&) {
    return t.nc != nullptr && t.nc->IsConnected();
  };
  m.Checks["db"] = [&t](const monitoring::HTTPRequest&) {
    return t.dbl != nullptr && t.dbl->IsConnected();
  };
  m.Endpoints["GET /internal-metrics"] = [&t](monitoring::HTTPResponse& w, const monitoring::HTTPRequest& r) {
    MgmtHttpMonitoringHandler(t, w, r);
  };
  m.Endpoints["GET /stats"] = [&t](monitoring::HTTPResponse& w, const monitoring::HTTPRequest& r) {
    // apih is read at each request, so requests get this 500 only while it is null.
    if (t.apih == nullptr) {
      w.Status = 500;
      w.Body = R"({"error": "query failed, wrong query parameters?"})";
      return;
    }
    api::MgmtHttpStatsHandler(*t.apih, w, r);
  };
  return m;
}

void Tulmar::InitGeolocations() {
  geoReference.store(
      mmdb::InitGeolocationsReference(args::GetTulmarMmdbFileCSV(), args::GetTulmarMmdbFileWatcher()));
}

void StartManagement(Tulmar& t) {
  // The detached thread keeps a reference to t, which must therefore live as long as the process.
  std::thread([&t] {
    monitoring::Management m = NewManagement(t);
    const std::string address = ManagementAddress();
    log::InfoSync("Starting mgmt interface on (TLS: {}): {}", args::GetMgmtTLS(), address);
    const Error err = m.Serve(address, t.mgmtTlsConfig.get());
    if (t.mgmtTlsConfig)
      log::ErrorSync("Failed to start management (TLS) tulmar interface, {}", err);
    else
      log::ErrorSync("Failed to start management (no TLS) tulmar interface, {}", err);
    t.exitProcess(1);
  }).detach();
}

void RunStartTasks(Tulmar& t) {
  t.InitGeolocations();
  // Start-up made the first key before subscribing; this run only makes
  // one when that failed.
  t.GenerateJWTKeys();
  t.KeySessionUpdate();
  t.DeleteOldEntities();
  // A negative value leaves the store's timeout as it was.
  if (const Duration hb = args::GetTulmarMaxReportTimeout(); hb.ns >= 0) dbm::SetHBTimeout(hb);
  t.reconcileHBStates();
  t.TriggerHeartbeats();
}

// A refusal returns at once: sources added so far stay in s, and no task channel forwards to it
// yet.
helpers::Error AddLoopSources(Tulmar& t, Scheduler& s, const LoopIntervals& iv) {
  for (const auto& [listed, d] : iv.every) {
    // The lambda copies this pointer, so it still names the right task after the iteration ends.
    const PeriodicTask* task = listed;
    Scheduler::Task run = [&t, task] { task->run(t); };
    auto id = task->timing == PeriodicTask::Timing::kAligned
                  ? s.AddAligned(std::string(task->name), d, std::move(run), std::string(task->firstNote))
                  : s.AddTicker(std::string(task->name), d, std::move(run));
    if (!id.ok()) return id.err();
  }
  for (const auto& entry : iv.every) {
    const PeriodicTask* task = entry.first;
    if (!task->wakeup) continue;
    const Scheduler::SourceID id = s.AddWakeup(std::string(task->name), [&t, task] { task->run(t); });
    // The forwarder refers to s, which must outlive its use. It passes on Notify's result, so a
    // second notification before the first is served gives false and no extra firing.
    t.tasks.WakeUps(task->name).Forward([&s, id] { return s.Notify(id); });
  }
  return {};
}

// Nothing else fires while this waits, and the scheduler drops what was missed: a 10 s ticker
// comes out of a 60 s outage with one firing, not six.
void EnsureBusConnected(Tulmar& t) {
  if (t.nc == nullptr || t.nc->IsConnected()) return;
  do {
    t.sleepFor(Duration{Duration::kSecond});
  } while (!t.nc->IsConnected());
  log::Debug("connected to NATS, asking for heartbeats.");
  t.TriggerHeartbeats();
  log::Debug("waiting 5sec for heartbeats");
  t.sleepFor(Duration{5 * Duration::kSecond});
}

void Tulmar::Run() {
  if (args::GetMgmt())
    StartManagement(*this);
  else
    log::Info("Not starting management interface.");
  RunStartTasks(*this);

  // Checked before the start-up connected anything; this cannot fail here.
  auto intervals = GetLoopIntervals();
  // With no clock and no spawn function given, the loop reads the real time and runs each firing
  // on a detached thread.
  Scheduler loop(Scheduler::Options{nullptr, nullptr, [this] { EnsureBusConnected(*this); }});
  if (Error err = intervals.ok() ? AddLoopSources(*this, loop, *intervals) : intervals.err()) {
    log::ErrorSync("{}", err);
    exitProcess(1);
  }
  // A stop signal ends the loop (no periodic task fires after the one being
  // served); the calls in flight then get their time, a few seconds more
  // than one wait on the bus.
  const Duration calls{args::GetNatsTimeout().ns + kStopMargin};
  // With a nats-timeout of 5 s, the calls get 7 s and the limit passed here is 9 s. Registered
  // before loop.Run because that call blocks; a Stop that comes earlier still counts, as its flag
  // stays set.
  OnStopSignal([&loop] { loop.Stop(); }, Duration{calls.ns + kStopMargin});
  loop.Run();
  const bool finished = StopServing(calls);
  if (finished)
    log::InfoSync("Stopped.");
  else
    log::WarningSync("Stopped with calls still in flight after {}.", calls);
  exitProcess(0);
  // Reached only if exitProcess returns; Run must not go back to its caller.
  std::abort();
}

}  // namespace tulmar::tulmar
