// This instance's debug report and the list of live server and gateway
// instances.

#include "tulmar/stats/server_debug.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "ds/json.h"
#include "helpers/build_info.h"
#include "dbl/agents.h"
#include "dbl/routers.h"
#include "ds/router.h"
#include "log/log.h"
#include "qdebug/process_debug.h"
#include "qnats/payload.h"
#include "qnats/subject.h"
#include "tulmar/agents/handler.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/server.h"
#include "tulmar/calls/validate_perms.h"

namespace tulmar::tulmar {

using helpers::Error;

// Ignores its argument. The database, intake and uptime parts are filled in when their objects
// exist and are otherwise left at their defaults; memdb is used without such a test, so it must be
// set before the first call.
ds::TulmarDebug Tulmar::GetDebug(const std::string&) {
  ds::TulmarDebug d;
  qdebug::ProcessDebug(d, nc.get());
  d.Version = version_;
  d.Revision = helpers::BuildRevision();
  d.TulmarUID = UID;
  d.PID = pid;

  // Rebuilds the flag settings in the report's own map types, one inner map of strings per
  // setting.
  std::map<std::string, ds::Map<std::string, std::string>> settings;
  for (const auto& [name, entry] : args::GetFlagSettings(ds::kComponentTulmar))
    settings.emplace(name, std::map<std::string, std::string>(entry.begin(), entry.end()));
  d.Configuration = std::move(settings);

  if (dbl != nullptr) {
    d.QueryStats = dbl->GetQueryStats();
    d.DBStats = dbl->GetDBInfo().DBStats;
  }
  d.Hostname = hostname;

  std::map<std::string, ds::List<ds::EventDebug>> events;
  for (const auto& [key, list] : memdb->GetAllEvents()) {
    std::vector<ds::EventDebug> out;
    // Copies just the type and time of an event into the report.
    for (const dbm::Event& e : list) out.push_back(ds::EventDebug{e.Type, e.At});
    events.emplace(key, std::move(out));
  }
  d.Events = std::move(events);

  if (ah != nullptr) {
    // The counters are converted to the signed type of the report. emplace keeps an entry that is
    // already there, so an intake figure of the same name would win over the one added last.
    std::map<std::string, int64_t> intake;
    for (const auto& [name, n] : ah->IntakeFigures()) intake.emplace(name, static_cast<int64_t>(n));
    // Messages of any subject given up because they inflate past the bound.
    intake.emplace("gzip_over_bound", qnats::InflateRefusals());
    d.Intake = std::move(intake);
  }

  if (uptime != nullptr) {
    // Seconds and start time come from one call, so the two values belong together; the seconds
    // are reported as text.
    const auto [seconds, started] = uptime->GetUptimeAndStarted();
    d.StartedTime = started;
    d.Uptime = std::to_string(seconds);
  }
  return d;
}

// The payload ends up in the log line and does not alter the report. The fan-out below sends its
// label as payload, so a label arriving here ties the log lines of both sides together.
void Tulmar::Debug(const std::string&, const std::string& reply, std::string payload) {
  log::Debug("{} got request for debug information.", payload);
  const ds::TulmarDebug report = GetDebug(payload);
  // Without a bus connection there is no way to reply, so the finished report is dropped.
  if (nc == nullptr) return;
  if (Error err = nc->Publish(reply, report))
    log::Error("failed to return debug information, {}", err);
}

std::pair<std::vector<dbm::Component>, std::vector<dbm::Component>> Tulmar::GetComponents() {
  auto servers = memdb->GetComponentsForType(ds::kComponentTulmar);
  auto gateways = memdb->GetComponentsForType(ds::kComponentAPIGW);
  // Waits at most once, for kComponentsWait, and blocks the calling thread meanwhile. An empty
  // gateway list alone does not cause a wait.
  if (servers.empty()) {
    // Right after a start this instance's own ping may not be back yet.
    std::this_thread::sleep_for(std::chrono::nanoseconds(kComponentsWait.ns));
    // Both lists are read again, since gateways may have registered during the wait too. The
    // server list can still be empty afterwards.
    servers = memdb->GetComponentsForType(ds::kComponentTulmar);
    gateways = memdb->GetComponentsForType(ds::kComponentAPIGW);
  }
  return {std::move(servers), std::move(gateways)};
}

void DebugFanout::Add(std::string subject, std::string payload, End end) {
  // requests and ends are parallel: Run finds the callback of request i at ends[i], so both must
  // grow together, in this order.
  requests.push_back(qnats::FanoutRequest{std::move(subject), std::move(payload)});
  ends.push_back(std::move(end));
}

void DebugFanout::Run(qnats::NatsHelper* nc, const std::string& prefix, helpers::Duration timeout) {
  // A missing connection is turned into an error and takes the same way out as a failed send. The
  // loop at the end relies on RequestAll returning an error just when it has called no callback.
  // Run a fan-out once: the lists are not cleared, and the callbacks of addRow give away what they
  // captured.
  Error err = nc == nullptr ? Error::New("no bus connection") : Error();
  if (!err)
    err = qnats::RequestAll(*nc, prefix, requests, timeout,
                            [&](size_t i, const Error& failed, std::string_view data) { ends[i](failed, data); });
  // Nothing was sent: every request fails alike.
  if (err)
    for (const End& end : ends) end(err, {});
}

// Uses the steady clock, so a change of the system time does not distort the figure.
std::string debugElapsed(std::chrono::steady_clock::time_point start) {
  return helpers::Duration{
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()}
      .String();
}

namespace {

using Clock = std::chrono::steady_clock;

// A reply as the request helper reads it: gunzipped when packed, an empty
// reply the zero value.
template <class R>
helpers::Res<R> decodeReply(const Error& failed, std::string_view data) {
  if (failed) return failed;
  // An empty reply counts as success: the entry is marked connected although its figures are all
  // at their defaults.
  if (data.empty()) return R{};
  return qnats::decodePayload<R>(data);
}

// A server instance's or gateway's request: what the registry knows wins
// over what it reported.
template <class R>
void addRegistered(DebugFanout& fanout, std::mutex& mu, const std::string& label, ds::List<R>& list,
                   std::string subject, std::string_view kind, const std::string& componentID,
                   const std::string& hostname, helpers::Time lastSeen) {
  // Taken when the request is queued, not when it is sent. The reported duration therefore
  // includes the queueing of the later requests and the database reads that follow in
  // getSystemDebugFromComponents.
  const Clock::time_point start = Clock::now();
  // mu and list are captured by reference and must live until Run returns; the texts are copied
  // into the callback.
  fanout.Add(std::move(subject), label,
             [&mu, &list, label, kind, componentID, hostname, lastSeen, start](const Error& failed,
                                                                              std::string_view data) {
               auto got = decodeReply<R>(failed, data);
               R d;
               // A component that does not answer still gets an entry, made of its registry data
               // and a state that says so.
               if (!got.ok()) {
                 log::Debug("{} failed to retrieve {} debug data for {}({}), error: {}", label, kind, componentID,
                            hostname, got.err());
                 d.State = fmt::format("failed to connect to {} over NATS", kind);
               } else {
                 d = std::move(*got);
                 d.NatsConnected = true;
                 d.State = "Running";
               }
               // Set after the decoded report has been moved in, since that would otherwise
               // overwrite these fields.
               d.ComponentID = componentID;
               d.LastPing = lastSeen;
               d.DebugFetchDuration = debugElapsed(start);
               // The entry is built outside the lock, which covers just the append to the shared
               // list.
               std::lock_guard lock(mu);
               list->push_back(std::move(d));
             });
}

// An agent's or router's request: the row's id and stored configuration
// win over what it reported. Only what the entry takes of the row is kept
// until the request ends.
template <class R, class Row>
void addRow(DebugFanout& fanout, std::mutex& mu, const std::string& label, ds::List<R>& list, std::string_view kind,
            Row row) {
  const Clock::time_point start = Clock::now();
  // Agents and routers are addressed by token id and name: a row with PrivateTokenID 12 and Name
  // "core" becomes "12-core". Must be built before row.Name is moved into the callback below.
  const std::string name = fmt::format("{}-{}", row.PrivateTokenID, row.Name);
  auto gen = qnats::New(std::string(kind), name);
  // Without a subject nothing is queued, so this row is missing from the report, whereas an
  // unreachable component is listed with an error state.
  if (!gen.ok()) {
    log::Error("{} failed to retrieve {} nats generator, error: {}", label, kind, gen.err());
    return;
  }
  std::string subject;
  // Chosen at compile time by the report type; every type other than AgentDebug takes the router
  // branch.
  if constexpr (std::is_same_v<R, ds::AgentDebug>)
    subject = (*gen)->AgentDebug();
  else
    subject = (*gen)->RouterDebug();
  // label is held by reference here, unlike in addRegistered, and kind is a view, so both must
  // outlive Run. The lambda is mutable because it moves the name and configuration out of its
  // captures.
  fanout.Add(std::move(subject), label,
             [&mu, &list, &label, kind, name, id = row.ID, rowName = std::move(row.Name),
              config = std::move(row.Config), start](const Error& failed, std::string_view data) mutable {
               auto got = decodeReply<R>(failed, data);
               R d = got.ok() ? std::move(*got) : R{};
               if (!got.ok()) {
                 log::Debug("{} failed to retrieve {} debug data for {}, error: {}", label, kind, name, got.err());
                 // The stored name is used when there is no report to take it from; a reply keeps
                 // the name and state it brought.
                 d.Name = std::move(rowName);
                 d.State = fmt::format("failed to connect to {} over NATS", kind);
               } else {
                 d.NatsConnected = true;
               }
               d.ID = id;
               d.Config = std::move(config);  // each request ends once
               d.DebugFetchDuration = debugElapsed(start);
               std::lock_guard lock(mu);
               list->push_back(std::move(d));
             });
}

template <class R>
void startList(ds::List<R>& list, size_t n) {
  // Makes the list present even for zero components. The callbacks append through list-> without a
  // test, so this has to run before the fan-out does.
  list.emplace();
  list->reserve(n);
}

}  // namespace

void Tulmar::requestTulmarDebug(DebugFanout& fanout, std::mutex& mu, const std::string& label,
                                ds::SystemDebug& report, const std::string& componentID, const std::string& hostname,
                                helpers::Time lastSeen) {
  addRegistered(fanout, mu, label, report.Tulmar, sgen->TulmarDebug(componentID), "tulmar", componentID, hostname,
                lastSeen);
}

void Tulmar::requestApiGWDebug(DebugFanout& fanout, std::mutex& mu, const std::string& label,
                               ds::SystemDebug& report, const std::string& componentID, const std::string& hostname,
                               helpers::Time lastSeen) {
  // The gateway's subject comes from a generator made here; if that fails, the gateway gets no
  // entry and the others go on.
  auto gen = qnats::New("apigw", "");
  if (!gen.ok()) {
    log::Error("{} failed to retrieve api-gw nats generator, error: {}", label, gen.err());
    return;
  }
  addRegistered(fanout, mu, label, report.APIGW, (*gen)->APIGWDebug(componentID), "api-gw", componentID, hostname,
                lastSeen);
}

void Tulmar::requestAgentDebug(DebugFanout& fanout, std::mutex& mu, const std::string& label,
                               ds::SystemDebug& report, ds::Agent row) {
  // The row is taken by value and moved along, so its name and configuration reach the callback
  // without a copy.
  addRow(fanout, mu, label, report.Agent, "agent", std::move(row));
}

void Tulmar::requestRouterDebug(DebugFanout& fanout, std::mutex& mu, const std::string& label,
                                ds::SystemDebug& report, ds::Router row) {
  addRow(fanout, mu, label, report.Router, "router", std::move(row));
}

// Works in two phases: every request is queued first, then Run sends them together and waits. A
// failed part is logged and skipped, and the returned error is empty in every case.
Error Tulmar::getSystemDebugFromComponents(ds::SystemDebug& report, const std::string& label) {
  const Clock::time_point start = Clock::now();
  auto [servers, gateways] = GetComponents();
  // The queued callbacks refer to mu, report and label, so Run has to finish before this function
  // returns.
  DebugFanout fanout;
  std::mutex mu;

  log::Info("{} requesting for {} tulmar", label, servers.size());
  startList(report.Tulmar, servers.size());
  for (const dbm::Component& c : servers)
    requestTulmarDebug(fanout, mu, label, report, c.ComponentID, c.Hostname, c.Last);

  log::Info("{} requesting for {} API-GWs", label, gateways.size());
  startList(report.APIGW, gateways.size());
  for (const dbm::Component& c : gateways)
    requestApiGWDebug(fanout, mu, label, report, c.ComponentID, c.Hostname, c.Last);

  // The entries take the row's id, name and configuration alone: the read
  // leaves out the other sub-records.
  if (auto agents = dbl->Agents.GetAllWithConfig(); !agents.ok()) {
    // The agent list is then left unstarted and absent from the report; no callback was queued for
    // it, so nothing touches it.
    log::Error("{} failed to retrieve {} for debug, error: {}", label, "agents", agents.err());
  } else {
    log::Info("{} requesting for {} agents", label, agents->size());
    startList(report.Agent, agents->size());
    for (ds::Agent& a : *agents) requestAgentDebug(fanout, mu, label, report, std::move(a));
  }

  if (auto routers = dbl->Routers.GetAll(); !routers.ok()) {
    log::Error("{} failed to retrieve {} for debug, error: {}", label, "routers", routers.err());
  } else {
    log::Info("{} requesting for {} routers", label, routers->size());
    startList(report.Router, routers->size());
    for (ds::Router& r : *routers) requestRouterDebug(fanout, mu, label, report, std::move(r));
  }

  // One timeout covers all requests, so its length does not grow with the number of components.
  fanout.Run(nc.get(), qnats::ReplyAddress{"tulmar", ""}.Generate(), args::GetNatsTimeout());

  // Treats a list that was never started as zero entries. The counts below include components that
  // failed to answer, since those have entries too.
  auto size = [](const auto& list) { return list ? list->size() : 0; };
  log::Info("{} got {} debug tulmar replies", label, size(report.Tulmar));
  log::Info("{} got {} debug api-gw replies", label, size(report.APIGW));
  log::Info("{} got {} debug agent replies", label, size(report.Agent));
  log::Info("{} got {} debug router replies", label, size(report.Router));
  log::Info("{} collected all components debug gathers ({})", label, debugElapsed(start));
  return {};
}

std::optional<SystemAdminCall> StartSystemAdminCall(const apiHandler& h, const std::string& reply,
                                                    const qnats::Bytes& payload) {
  auto p = ParseRequest<ds::Any, dbl::Object>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                             detail::payloadText(payload));
  // The session is handed on as it is, since a failed parse may not have produced one; it is
  // dereferenced below, after this check.
  if (!p.ok()) {
    h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
    return std::nullopt;
  }
  const ds::Session& s = *p.session;
  Error err;
  int status = 0;
  // The caller is checked before the server object, so a restricted caller gets 403 even where the
  // server is missing.
  if (IsRestrictedCaller(s)) {
    err = Error::New("access denied");
    status = 403;
  } else if (h.Server() == nullptr) {
    err = Error::New("no server object to ask the components");
    status = 500;
  }
  if (err) {
    h.HandleError(s, nullptr, p.req, err.text(), status, reply, err);
    return std::nullopt;
  }
  // A returned call has a session and a non-null server, which callers can use without further
  // tests. s refers into p and must not be used after this move.
  return SystemAdminCall{.p = std::move(p), .server = h.Server()};
}

}  // namespace tulmar::tulmar
