// This instance's debug report and the list of live server and gateway
// instances.

#include "tulmar/server_debug.h"

#include <chrono>
#include <thread>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "ds/json.h"
#include "helpers/build_info.h"
#include "log/log.h"
#include "qdebug/process_debug.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;

// The string argument is ignored, so the report is the same whatever the request said. Parts whose
// source is absent keep their default values and the rest is still filled in.
ds::TulmarDebug Tulmar::GetDebug(const std::string&) {
  ds::TulmarDebug d;
  qdebug::ProcessDebug(d, nc.get());
  d.Version = version_;
  d.Revision = helpers::BuildRevision();
  d.TulmarUID = UID;
  d.PID = pid;

  // Each option's entries are copied into a plain string map first; the finished map is then moved
  // into the report in one step.
  std::map<std::string, ds::Map<std::string, std::string>> settings;
  for (const auto& [name, entry] : args::GetFlagSettings(ds::kComponentTulmar))
    settings.emplace(name, std::map<std::string, std::string>(entry.begin(), entry.end()));
  d.Configuration = std::move(settings);

  // Without a database layer the query and database figures stay at their defaults.
  if (dbl != nullptr) {
    d.QueryStats = dbl->GetQueryStats();
    d.DBStats = dbl->GetDBInfo().DBStats;
  }
  d.Hostname = hostname;

  // Only the type and time of each event are reported, still grouped under the key memdb holds
  // them by.
  std::map<std::string, ds::List<ds::EventDebug>> events;
  for (const auto& [key, list] : memdb->GetAllEvents()) {
    std::vector<ds::EventDebug> out;
    for (const dbm::Event& e : list) out.push_back(ds::EventDebug{e.Type, e.At});
    events.emplace(key, std::move(out));
  }
  d.Events = std::move(events);

  // The seconds travel as decimal text, so 90 becomes "90".
  if (uptime != nullptr) {
    const auto [seconds, started] = uptime->GetUptimeAndStarted();
    d.StartedTime = started;
    d.Uptime = std::to_string(seconds);
  }
  return d;
}

// A failed publish is only logged and not retried. Without a connection the finished report is
// dropped.
void Tulmar::Debug(const std::string&, const std::string& reply, std::string payload) {
  log::Debug("{} got request for debug information.", payload);
  const ds::TulmarDebug report = GetDebug(payload);
  if (nc == nullptr) return;
  if (Error err = nc->Publish(reply, report))
    log::Error("failed to return debug information, {}", err);
}

// Returns servers first, gateways second. Only an empty server list triggers the wait, which
// blocks the calling thread once; missing gateways alone do not.
std::pair<std::vector<dbm::Component>, std::vector<dbm::Component>> Tulmar::GetComponents() {
  auto servers = memdb->GetComponentsForType(ds::kComponentTulmar);
  auto gateways = memdb->GetComponentsForType(ds::kComponentAPIGW);
  if (servers.empty()) {
    // Right after a start this instance's own ping may not be back yet.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kComponentsWait.ns));
    // Both lists are read again so that they describe the same moment after the wait. The server
    // list can still be empty here.
    servers = memdb->GetComponentsForType(ds::kComponentTulmar);
    gateways = memdb->GetComponentsForType(ds::kComponentAPIGW);
  }
  return {std::move(servers), std::move(gateways)};
}

}  // namespace tulmar::tulmar
