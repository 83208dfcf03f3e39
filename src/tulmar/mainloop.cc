/*
 * Sets up the server's periodic work and runs it until the process ends. Run starts the management
 * interface on its own thread if enabled, does the start tasks once, then fills a Scheduler with
 * the sources from AddLoopSources, timed by the intervals that GetLoopIntervals has checked. The
 * sources must be added before the rolling-upgrade channel is forwarded, as forwarding needs the
 * wakeup's id. Callbacks and the management thread hold the Tulmar by reference, so it must
 * outlive them.
 */
#include "tulmar/mainloop.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "ds/api.h"
#include "log/log.h"
#include "tulmar/agent_handler.h"
#include "tulmar/leastforms.h"
#include "tulmar/router_handler.h"
#include "tulmar/scheduler.h"
#include "tulmar/server.h"
#include "tulmar/version_gate.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;

namespace {

constexpr Duration kSec{Duration::kSecond};

// Refuses zero as well as negative durations, and names the option so that the message points at
// the setting to change.
helpers::Error positive(std::string_view option, Duration d) {
  if (d.ns > 0) return {};
  return Error::New(
      fmt::format("invalid value {} for {}: the interval must be greater than 0s", d, option));
}

}  // namespace

// Only intervals derived from options are checked below; the others are constants. The first bad
// option ends the check, so a second one shows up only after the first is corrected.
helpers::Res<LoopIntervals> GetLoopIntervals() {
  LoopIntervals iv;
  iv.handleStates = args::GetTulmarTickRate();
  iv.deploymentUpdate = args::GetTulmarDeploymentUpdate();
  iv.routingGeneration = Duration{5 * kSec.ns};
  iv.acmeRenewal = Duration{10 * kSec.ns};
  iv.versionRefresh = kVersionRefresh;
  iv.ping = Duration{5 * kSec.ns};
  // Rotation comes five minutes ahead of the maximum age: 2 h gives 1 h 55 min. An age of 5 min or
  // less gives zero or below and is refused under max-key-age.
  iv.keyRotation = Duration{args::GetTulmarMaxJWTKeyAge().ns - 5 * Duration::kMinute};
  iv.deleteOldEntities = Duration{60 * kSec.ns};
  iv.retryInvalidation = args::GetTulmarMonitoredInvalidationsInterval();
  iv.dataPoints = Duration{Duration::kHour};
  iv.automaticDeploys = args::GetTulmarTrackLatestInterval();
  iv.rollingUpgrades = Duration{60 * kSec.ns};
  iv.uiServerConfig = Duration{300 * kSec.ns};
  iv.statistics = Duration{60 * kSec.ns};
  for (auto [option, d] : {std::pair{"tick-rate", iv.handleStates},
                           std::pair{"deployment-update", iv.deploymentUpdate},
                           std::pair{"monitored-invalidations-interval", iv.retryInvalidation},
                           std::pair{"track-latest-interval", iv.automaticDeploys},
                           // Below an hour by the option's own check; kept
                           // safe for a ticker all the same.
                           std::pair{"max-key-age", iv.keyRotation}}) {
    if (Error err = positive(option, d)) return err;
  }
  // Not a ticker, but at 0s or less every heartbeat is stale at once and
  // every component goes Down.
  if (Error err = positive("hb-timeout", args::GetTulmarMaxReportTimeout())) return err;
  return iv;
}

std::string ManagementAddress() {
  return fmt::format("{}:{}", args::GetMgmtHost(), args::GetMgmtPort());
}

// The checks look at the Tulmar on each request, not when they are built, so they follow later
// connects and losses. A connection object that is not there counts as a failed check.
monitoring::Management NewManagement(Tulmar& t) {
  monitoring::Management m;
  m.Pprof = args::GetPprof();
  m.Checks["nats"] = [&t](const monitoring::Request&) {
    return t.nc != nullptr && t.nc->IsConnected();
  };
  m.Checks["db"] = [&t](const monitoring::Request&) {
    return t.dbl != nullptr && t.dbl->IsConnected();
  };
  const monitoring::Handler notBuilt = [](monitoring::Response& w, const monitoring::Request&) {
    w.Status = 501;
    w.Body = "Not Implemented\n";
  };
  m.Endpoints["GET /internal-metrics"] = notBuilt;
  m.Endpoints["GET /stats"] = notBuilt;
  return m;
}

void Tulmar::InitGeolocations() {
  // May store null, which stands for no reference data, so readers must test for it.
  geoReference.store(
      InitGeolocationsReference(args::GetTulmarMmdbFileCSV(), args::GetTulmarMmdbFileWatcher()));
}

// Nothing joins this thread. Serve is expected to block; whenever it returns, whatever the error,
// the whole process exits with 1.
void StartManagement(Tulmar& t) {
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
  t.GenerateJWTKeys();
  t.KeySessionUpdate();
  t.DeleteOldEntities();
  // Set ahead of the reconciling and the heartbeat request below, so both run with the configured
  // timeout; a negative value leaves the previous one in place.
  if (const Duration hb = args::GetTulmarMaxReportTimeout(); hb.ns >= 0) dbm::SetHBTimeout(hb);
  t.reconcileHBStates();
  t.TriggerHeartbeats();
}

// Gives the id of the rolling-upgrade wakeup, which the caller needs for Notify. On the first
// source that cannot be added it returns that error and leaves the earlier ones registered.
helpers::Res<size_t> AddLoopSources(Tulmar& t, Scheduler& s, const LoopIntervals& iv) {
  const std::pair<const char*, std::pair<Duration, Scheduler::Task>> tickers[] = {
      {"HandleStates", {iv.handleStates, [&t] { t.HandleStates(); }}},
      {"DeploymentUpdate",
       {iv.deploymentUpdate,
        [&t] {
          ds::Request req;
          req.TraceID = "Tulmar:" + t.pid;
          req.Trigger = ds::DeploymentTrigger::Periodical;
          // The request is built afresh on every tick and moved into the call; without an agent
          // handler the tick does nothing.
          if (t.ah) t.ah->DeploymentUpdate("", "", ds::Ptr<ds::Request>(std::move(req)));
        }}},
      {"ReconcileRoutingGeneration",
       {iv.routingGeneration,
        [&t] {
          if (t.rh) t.rh->ReconcileRoutingGeneration();
        }}},
      {"RenewAcmeCertificates", {iv.acmeRenewal, [&t] { t.RenewAcmeCertificates(); }}},
      {"UpdateVersionTimestamp", {iv.versionRefresh, [&t] { t.UpdateVersionTimestamp(); }}},
      {"SendPing", {iv.ping, [&t] { t.SendPing(); }}},
      {"GenerateJWTKeys", {iv.keyRotation, [&t] { t.GenerateJWTKeys(); }}},
      {"DeleteOldEntities", {iv.deleteOldEntities, [&t] { t.DeleteOldEntities(); }}},
      {"RetryInvalidation", {iv.retryInvalidation, [&t] { t.RetryInvalidation(); }}},
      {"CollectDataPoints", {iv.dataPoints, [&t] { (void)t.CollectDataPoints(); }}},
      {"HandleAutomaticDeploys", {iv.automaticDeploys, [&t] { t.HandleAutomaticDeploys(); }}},
      {"HandleRollingUpgrades", {iv.rollingUpgrades, [&t] { t.HandleRollingUpgrades(); }}},
      {"reconcileUIServerConfig", {iv.uiServerConfig, [&t] { reconcileUIServerConfig(t); }}},
  };
  for (const auto& [name, entry] : tickers) {
    auto id = s.AddTicker(name, entry.first, entry.second);
    if (!id.ok()) return id.err();
  }
  // The task's error is dropped on purpose: a pass that finds another one holding the lock returns
  // an error, and the next interval simply tries again.
  auto aligned = s.AddAligned(
      "AggregateStatistics", iv.statistics, [&t] { (void)t.AggregateStatistics(); },
      "aggregating statistics after wait");
  if (!aligned.ok()) return aligned.err();
  // A second way into the same handler: the ticker comes round every 60 s, the wakeup as soon as
  // it is notified. The handler's own dirty flag and lock cope with requests that overlap.
  return s.AddWakeup("HandleRollingUpgrades", [&t] { t.HandleRollingUpgrades(); });
}

// Returns at once when there is no bus or it is connected. Otherwise it blocks its caller without
// limit, looking again every second, and after reconnecting gives the components 5 s to answer, so
// that work does not resume on heartbeats that went stale during the outage.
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
  Scheduler loop(Scheduler::Options{nullptr, nullptr, [this] { EnsureBusConnected(*this); }});
  // The intervals are read only if they are valid; otherwise their error is carried over, so the
  // one check below covers both failures.
  auto wakeup = intervals.ok() ? AddLoopSources(*this, loop, *intervals)
                               : helpers::Res<size_t>(intervals.err());
  if (!wakeup.ok()) {
    log::ErrorSync("{}", wakeup.err());
    exitProcess(1);
  }
  const size_t id = *wakeup;
  // The callback refers to the local loop, so the loop must live as long as the channel may call
  // it.
  rollingUpgradeCh.Forward([&loop, id] { return loop.Notify(id); });
  loop.Run();
  // Run ends only when stopped, which the server never does.
  exitProcess(1);
  // Keeps Run from returning, and so from destroying the loop, should exitProcess come back.
  std::abort();
}

}  // namespace tulmar::tulmar
