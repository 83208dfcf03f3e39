/*
 * Builds one monitoring snapshot of the system and serves it as Prometheus text or JSON, through
 * an HTTP handler and a system-admin message call. RetrieveMonitoringData first gathers the
 * components' debug replies, then gives each entry of the task table its own thread. The tasks
 * combine those replies with database reads, heartbeats and routing health; they share the replies
 * read-only and write the snapshot under one mutex. A task that fails clears DCSuccessful and
 * leaves the other tasks' parts intact, while a failure to gather the replies fails the whole
 * request. Both front ends then consume the snapshot by moving it into the chosen output.
 */
#include "tulmar/stats/monitoring.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dbl/accounts.h"
#include "dbl/agents.h"
#include "dbl/certificates_tls.h"
#include "dbl/dbl.h"
#include "dbl/domains.h"
#include "dbl/orgs.h"
#include "dbl/plugin_grpcs.h"
#include "dbl/qtx_groups.h"
#include "dbl/routers.h"
#include "dbl/sessions.h"
#include "dbl/tags.h"
#include "dbm/memdb.h"
#include "ds/api.h"
#include "ds/certificate.h"
#include "ds/enums.h"
#include "ds/json.h"
#include "ds/number.h"
#include "ds/tenancy.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/text.h"
#include "helpers/time.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/stats/server_debug.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Res;
using monitoring::InfoMap;
using Clock = std::chrono::steady_clock;

namespace {

// One day in the unit that Time::Sub returns, so the quotients in monRemainingDays are days.
constexpr int64_t kMonDay = 24 * helpers::Duration::kHour;

std::string monBool(bool v) { return v ? "true" : "false"; }

// "running", "failing", "down", "readonly", "locked"; "unknown" for any
// other value.
std::string monState(ds::NodeState s) { return helpers::AsciiLower(ds::NodeStateText(s)); }

// An absent time becomes the default Time, so the snapshot's time fields need no optional.
helpers::Time monTime(const std::optional<helpers::Time>& t) { return t.value_or(helpers::Time()); }

// Both callers pass the reply's NatsConnected as `running`, so "down" describes that connection
// and not a missing reply.
InfoMap monComponentInfo(const std::string& name, const ds::Debug& d, bool running) {
  return std::map<std::string, std::string>{{"name", name},
                                            {"host", d.Hostname},
                                            {"state", running ? "running" : "down"},
                                            {"version", d.Version},
                                            {"revision", d.Revision},
                                            {std::string(kRuntimeVersionLabel), d.CXXVersion}};
}

// A decimal integer, an optional sign before it; 0 for anything else.
int64_t monDecimal(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so the plus is taken off first: "+5" gives 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text has to be consumed: "12x" stops at the x and gives 0, as do an overflowing
  // number and an empty text.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

// Each gap on the way gives 0: no configuration, no such option, an unset option, no "value"
// entry, or a value that is not a number.
int64_t monMaxRenewal(const ds::TulmarDebug& d) {
  if (!d.Configuration) return 0;
  const auto option = d.Configuration->find("acme-renew-retries");
  if (option == d.Configuration->end() || !option->second) return 0;
  const auto value = option->second->find("value");
  return value == option->second->end() ? 0 : monDecimal(value->second);
}

// Counts of one event type by component kind; "agent" and "router" always.
std::map<std::string, int64_t> monEventCounts(const ds::TulmarDebug& d, std::string_view type) {
  std::map<std::string, int64_t> out{{"agent", 0}, {"router", 0}};
  if (!d.Events) return out;
  // A kind other than the two seeded ones gets an entry only when one of its events matches,
  // because the increment is what creates it.
  for (const auto& [kind, events] : *d.Events) {
    if (!events) continue;
    for (const ds::EventDebug& e : *events)
      if (e.Type == type) ++out[kind];
  }
  return out;
}

// The common label rows of agents and routers.
void monRowLabels(std::map<std::string, std::string>& info, const std::string& name, int64_t privateTokenID,
                  ds::NodeState state, const ds::Debug& d) {
  info["name"] = name;
  info["private_token_id"] = std::to_string(privateTokenID);
  // Zero or a negative ID gives "system".
  info["access_level"] = privateTokenID > 0 ? "private" : "system";
  info["host"] = d.Hostname;
  info["state"] = monState(state);
  info["version"] = d.Version;
  info["revision"] = d.Revision;
  info[std::string(kRuntimeVersionLabel)] = d.CXXVersion;
}

// ---- The collection. ----

struct monCollection {
  // The references point at the caller's object and at locals of RetrieveMonitoringData, which
  // joins its threads before it returns.
  Tulmar& t;
  // Complete before the first task starts and const from then on, so the tasks read it without the
  // lock.
  const ds::SystemDebug& debug;
  monitoring::Response& snap;
  // Guards `snap`. The tasks do their database reads before taking it and hold it only to store
  // results, so the reads can run side by side.
  std::mutex mu;
};

using monCollector = void (*)(monCollection& c, const std::string& name);

// The caller holds the collection's mutex, and TotalResources must already be set because it is
// dereferenced unchecked. A second value under the same name replaces the first.
void monTotal(monitoring::Response& snap, const std::string& name, std::string help, int64_t value) {
  (*snap.TotalResources)[name] = monitoring::TotalResource{.Help = std::move(help), .Value = value};
}

// Takes the mutex itself, so it must not be called with the mutex held: std::mutex is not
// recursive.
void monUnsuccessful(monCollection& c) {
  std::lock_guard lock(c.mu);
  c.snap.DCSuccessful = false;
}

// The common failure path of a task whose source read fails.
void monReadFailed(monCollection& c, const std::string& name, const Error& err) {
  log::Error("failed to retrieve {} for monitoring, error: {}", name, err);
  // The callers return right after this, so their list or totals stay out of the snapshot.
  monUnsuccessful(c);
}

// Reads an unset list as an empty one. The reference points into the argument or at the static, so
// the argument has to outlive its use; a temporary would leave it dangling.
template <class T>
const std::vector<T>& monRows(const ds::List<T>& list) {
  static const std::vector<T> kNone;
  return list ? *list : kNone;
}

// The reserved room spares reallocations while up to n entries are appended.
template <class T>
std::vector<T> monList(size_t n) {
  std::vector<T> out;
  out.reserve(n);
  return out;
}

// The server-instance and gateway tasks: one entry per reply of the
// fan-out, answered or not, and their number.
template <class Entry, class Reply>
void monRegistered(monCollection& c, const std::string& name, const ds::List<Reply>& from,
                   Entry (*format)(const Reply&), ds::List<Entry> monitoring::Response::*to, const char* total,
                   const char* help) {
  const auto& replies = monRows(from);
  auto list = monList<Entry>(replies.size());
  for (const Reply& d : replies) list.push_back(format(d));
  // Taken before the move below, since the number is still needed for the total and the log line.
  const size_t n = list.size();
  {
    // The inner scope releases the mutex before the log line is written.
    std::lock_guard lock(c.mu);
    // `to` is a pointer to member that selects the snapshot field; together with the formatter and
    // the texts it is all that differs between the two tasks.
    c.snap.*to = std::move(list);
    monTotal(c.snap, total, help, static_cast<int64_t>(n));
  }
  log::Debug("got {} monitoring {} replies", n, name);
}

void tulmarTask(monCollection& c, const std::string& name) {
  monRegistered(c, name, c.debug.Tulmar, &formatTulmarMonData, &monitoring::Response::Tulmar, "tulmar",
                "Total amount of tulmar components in the system.");
}

void apiGWTask(monCollection& c, const std::string& name) {
  monRegistered(c, name, c.debug.APIGW, &formatApiGWMonData, &monitoring::Response::ApiGw, "api_gw",
                "Total amount of API-GWs in the system.");
}

// The stored agents decide what is listed: one without a reply still gets an entry, formatted with
// an empty AgentDebug, and a reply whose ID is not stored is ignored. routersTask works the other
// way round.
void agentsTask(monCollection& c, const std::string& name) {
  auto stored = c.t.dbl->Agents.GetAll();
  if (!stored.ok()) return monReadFailed(c, name, stored.err());
  std::unordered_map<int64_t, const ds::AgentDebug*> byID;
  // The map points into the shared replies instead of copying them. Should two replies carry the
  // same ID, emplace keeps the first.
  for (const ds::AgentDebug& d : monRows(c.debug.Agent)) byID.emplace(d.ID, &d);
  const ds::AgentDebug none;
  auto list = monList<monitoring::Agent>(stored->size());
  int64_t stopRouting = 0;
  for (const ds::Agent& a : *stored) {
    const auto it = byID.find(a.ID);
    list.push_back(formatAgentMonData(*c.t.memdb, it == byID.end() ? none : *it->second, a));
    if (a.StopRouting) ++stopRouting;
  }
  const size_t n = list.size();
  {
    std::lock_guard lock(c.mu);
    c.snap.Agents = std::move(list);
    monTotal(c.snap, "agents_stop_routing", "Total amount of agents in the system that have 'stop routing' enabled.",
             stopRouting);
  }
  log::Debug("got {} monitoring {} replies", n, name);
}

// Here the replies decide what is listed: a stored router without a reply does not appear. A reply
// whose router is not stored is formatted against a default Router, so the entry's ID, name and
// state come from that default and not from the reply.
void routersTask(monCollection& c, const std::string& name) {
  auto stored = c.t.dbl->Routers.GetAll();
  if (!stored.ok()) return monReadFailed(c, name, stored.err());
  // Points into `stored`, which has to stay unchanged until the loop below is done.
  std::unordered_map<int64_t, const ds::Router*> byID;
  for (const ds::Router& r : *stored) byID.emplace(r.ID, &r);
  const ds::Router gone;
  const auto& replies = monRows(c.debug.Router);
  auto list = monList<monitoring::Router>(replies.size());
  for (const ds::RouterDebug& d : replies) {
    const auto it = byID.find(d.ID);
    list.push_back(formatRouterMonData(*c.t.memdb, d, it == byID.end() ? gone : *it->second));
  }
  const size_t n = list.size();
  {
    std::lock_guard lock(c.mu);
    c.snap.Routers = std::move(list);
  }
  log::Debug("got {} monitoring {} replies", n, name);
}

// Whole days from now until the end of validity, rounded down: negative
// once it has passed, 0 without an end.
int64_t monRemainingDays(const ds::CertificateTLS& cert, helpers::Time now) {
  // The 0 given here makes certificateMonEntry report the certificate as not valid.
  if (!cert.NotAfter || cert.NotAfter->IsZero()) return 0;
  const int64_t left = cert.NotAfter->Sub(now);
  // Integer division truncates toward zero, so a negative rest needs its own formula to round
  // down. One unit past the end gives -(0 / day) - 1 = -1, exactly one day past still gives -1,
  // and one unit more gives -2. Adding 1 before negating also keeps the smallest int64_t from
  // overflowing.
  return left >= 0 ? left / kMonDay : -((-(left + 1)) / kMonDay) - 1;
}

void buildCertificateMonData(monCollection& c, const std::string& name) {
  auto certs = c.t.dbl->CertificatesTLS.GetAll();
  if (!certs.ok()) return monReadFailed(c, name, certs.err());
  // One reading of the clock for the whole list, so that certificates with the same end show the
  // same days.
  const helpers::Time now = helpers::Now();
  // The three locations start at 0 so that their totals are reported even when no certificate is
  // there.
  std::map<std::string, int64_t> byLocation{{"Disk", 0}, {"Database", 0}, {"ACME-DB", 0}};
  int64_t renewable = 0;
  auto list = monList<monitoring::Cert>(monRows(*certs).size());
  for (const ds::CertificateTLS& cert : monRows(*certs)) {
    ++byLocation[std::string(ds::String(cert.LocationType))];
    // Disk certificates are counted above but get no entry of their own.
    if (cert.LocationType == ds::CertificateLocation::Disk) continue;
    Error unreadable;
    list.push_back(certificateMonEntry(cert, now, unreadable));
    // RenewEnabled is set before the ACME details are read, so a certificate with unreadable
    // details is counted here too.
    if (list.back().RenewEnabled) ++renewable;
    // The entry stays in the list, marked as not valid; the snapshot as a whole is flagged as not
    // successful.
    if (unreadable) {
      log::Warning("failed to read ACME certificate details for monitoring: {}", unreadable);
      monUnsuccessful(c);
    }
  }
  std::lock_guard lock(c.mu);
  c.snap.Certificates = std::move(list);
  monTotal(c.snap, "certificates_renew_enabled",
           "Total amount of certificates that are able to be renewed by the system. This is not the amount of "
           "certificates up for renewal, but rather those that are automatically renewed by the system.",
           renewable);
  // The location text goes into the key as it is, for example "certificates_ACME-DB".
  for (const auto& [location, n] : byLocation)
    monTotal(c.snap, "certificates_" + location,
             fmt::format("Total amount of {} certificates in the system.", location), n);
}

void buildRoutingHealthsMonData(monCollection& c, const std::string&) {
  std::vector<ds::RoutingHealth> healths;
  // Without a routing health object the list is stored empty, and this does not count as a
  // failure.
  if (c.t.rh) healths = c.t.rh->GetAllRoutingHealth();
  auto list = monList<monitoring::RoutingHealth>(healths.size());
  // LastDuration is filled from the average probe time. The grace flag goes out twice, as a field
  // and as a text label.
  for (const ds::RoutingHealth& h : healths)
    list.push_back(monitoring::RoutingHealth{
        .AgentID = h.AgentID,
        .RouterID = h.RouterID,
        .DomainID = h.DomainID,
        .Grace = h.Grace,
        .WindowSize = h.WindowSize,
        .Healthy = h.Healthy,
        .Threshold = h.Threshold,
        .State = h.State,
        .LastDuration = h.AvgProbeTime,
        .LastStarted = monTime(h.Started),
        .Info = std::map<std::string, std::string>{{"method", h.Method},
                                                   {"url", h.URL},
                                                   {"expected_status", std::to_string(h.ExpectedStatus)},
                                                   {"grace", monBool(h.Grace)}}});
  std::lock_guard lock(c.mu);
  c.snap.RoutingHealths = std::move(list);
}

void buildGRPCHealthsMonData(monCollection& c, const std::string& name) {
  auto plugins = c.t.dbl->PluginGRPC.GetAll();
  if (!plugins.ok()) return monReadFailed(c, name, plugins.err());
  // Grouped once so that each plugin finds its records without another scan. Records whose plugin
  // is not in the database list are never looked up and so do not appear.
  std::unordered_map<int64_t, std::vector<ds::PluginGRPCHealth>> byPlugin;
  if (c.t.rh)
    for (ds::PluginGRPCHealth& h : c.t.rh->GetAllGRPCHealth()) byPlugin[h.PluginGRPCID].push_back(std::move(h));
  auto grpcs = monList<monitoring::GRPC>(monRows(*plugins).size());
  std::vector<monitoring::GRPCHealth> healths;
  for (const ds::PluginGRPC& p : monRows(*plugins)) {
    grpcs.push_back(monitoring::GRPC{
        .ID = p.ID,
        .Info = std::map<std::string, std::string>{
            {"name", p.Name}, {"url", p.URI}, {"verify_tls", monBool(p.VerifyTLS)}}});
    const auto group = byPlugin.find(p.ID);
    // Such a plugin is still listed in GRPCs; it merely adds nothing to GRPCHealths.
    if (group == byPlugin.end()) continue;
    // Of the error texts only their presence is passed on, next to the time of each.
    for (const ds::PluginGRPCHealth& h : group->second)
      healths.push_back(monitoring::GRPCHealth{.RouterID = h.RouterID,
                                               .PluginGRPCID = p.ID,
                                               .Connected = h.Connected,
                                               .HasConnError = !h.LastConnError.empty(),
                                               .HasReqError = !h.LastReqError.empty(),
                                               .LastConnErrorAt = monTime(h.LastConnErrorAt),
                                               .LastReqErrorAt = monTime(h.LastReqErrorAt)});
  }
  std::lock_guard lock(c.mu);
  c.snap.GRPCs = std::move(grpcs);
  c.snap.GRPCHealths = std::move(healths);
}

void buildQTXGroupsMonData(monCollection& c, const std::string& name) {
  auto groups = c.t.dbl->QTXGroups.GetAll();
  if (!groups.ok()) return monReadFailed(c, name, groups.err());
  auto list = monList<monitoring::QTXGroup>(monRows(*groups).size());
  for (const ds::QTXGroup& g : monRows(*groups)) {
    monitoring::QTXGroup e;
    e.ID = g.ID;
    e.Deployed = g.Deployed;
    // For a group that is not deployed the agent states stay unset and the totals keep their
    // defaults.
    if (g.Deployed) {
      const auto& states = monRows(g.AgentStates);
      auto agentStates = monList<monitoring::AgentState>(states.size());
      for (const ds::QGState& s : states) {
        agentStates.push_back(monitoring::AgentState{.AgentID = s.AgentID,
                                                     .Deployed = s.Deployed,
                                                     .Retries = s.Retries,
                                                     .DeployedAt = s.GetDeployedAt(),
                                                     .RetriedAt = s.GetLastRetry(),
                                                     .FailedAt = s.GetLastFailed()});
        // The two counters are independent. Three states, two of them deployed and one of those
        // two with an error text, give TotalAgents 3, TotalDeployed 2 and TotalErrors 1.
        if (s.Deployed) ++e.TotalDeployed;
        if (!s.Error.empty()) ++e.TotalErrors;
      }
      e.TotalAgents = static_cast<int64_t>(states.size());
      e.AgentStates = std::move(agentStates);
    }
    const auto& domains = monRows(g.Domains);
    auto ids = monList<int64_t>(domains.size());
    for (const ds::Domain& d : domains) ids.push_back(d.ID);
    // Set for each group, deployed or not, and empty for one without domains.
    e.DomainIDs = std::move(ids);
    e.Info = std::map<std::string, std::string>{{"name", g.Name},
                                                {"root", monBool(g.Root)},
                                                {"track_latest", monBool(g.TrackLatest)},
                                                {"deployed", monBool(g.Deployed)}};
    list.push_back(std::move(e));
  }
  std::lock_guard lock(c.mu);
  c.snap.QTXGroups = std::move(list);
}

void buildDomainsMonData(monCollection& c, const std::string& name) {
  auto domains = c.t.dbl->Domains.GetAll(0);
  if (!domains.ok()) return monReadFailed(c, name, domains.err());
  auto list = monList<monitoring::Domain>(monRows(*domains).size());
  int64_t withCertificate = 0;
  for (const ds::Domain& d : monRows(*domains)) {
    list.push_back(monitoring::Domain{.ID = d.ID, .Info = std::map<std::string, std::string>{{"fqdn", d.FQDN}}});
    // A certificate ID above 0 is what counts as having a certificate.
    if (d.Certificate.ID > 0) ++withCertificate;
  }
  std::lock_guard lock(c.mu);
  c.snap.Domains = std::move(list);
  monTotal(c.snap, "domains_with_certificate", "Total amount of domains that has a certificate in the system",
           withCertificate);
}

// A task that counts the rows of one read whose flag is set.
template <class T>
void monFlagCount(monCollection& c, const std::string& name, const Res<ds::List<T>>& rows, bool T::*flag,
                  const char* entry, const char* help) {
  // The database read has already happened, as the caller's argument, so the mutex below never
  // waits for it. `flag` is a pointer to the member to test, which lets one body serve tags,
  // accounts and organizations.
  if (!rows.ok()) return monReadFailed(c, name, rows.err());
  int64_t n = 0;
  for (const T& row : monRows(*rows))
    if (row.*flag) ++n;
  std::lock_guard lock(c.mu);
  monTotal(c.snap, entry, help, n);
}

void buildTagsMonData(monCollection& c, const std::string& name) {
  monFlagCount(c, name, c.t.dbl->Tags.GetAll(), &ds::Tag::Static, "tags_static",
               "Total amount of static tags in the system");
}

// Only the number of locked accounts reaches the snapshot; the rows are released when the call
// ends.
void buildAccountsMonData(monCollection& c, const std::string& name) {
  monFlagCount(c, name, c.t.dbl->Accounts.GetAllSecure(), &ds::Account::Locked, "accounts_locked",
               "Total amount of locked accounts in the system");
}

void buildOrgsMonData(monCollection& c, const std::string& name) {
  monFlagCount(c, name, c.t.dbl->Orgs.GetAllSecure(), &ds::Org::Locked, "organizations_locked",
               "Total amount of locked organizations in the system");
}

void buildSessionsMonData(monCollection& c, const std::string& name) {
  auto sessions = c.t.dbl->Sessions.GetAllSecure();
  if (!sessions.ok()) return monReadFailed(c, name, sessions.err());
  int64_t user = 0, ui = 0, api = 0;
  for (const ds::Session& s : monRows(*sessions)) {
    // A user login counts as a UI session when the marker text occurs anywhere in its label,
    // otherwise as a user session. Sessions of a kind other than the two tested here enter none of
    // the totals.
    if (s.Kind == ds::SessionKind::UserLogin) {
      if (s.Label.find("quellor-zaruzivara-ui") != std::string::npos)
        ++ui;
      else
        ++user;
    } else if (s.Kind == ds::SessionKind::APIToken) {
      ++api;
    }
  }
  std::lock_guard lock(c.mu);
  monTotal(c.snap, "sessions_user", "Total amount of user sessions in the system", user);
  monTotal(c.snap, "sessions_ui", "Total amount of UI sessions in the system", ui);
  monTotal(c.snap, "sessions_api", "Total amount of API sessions in the system", api);
}

void buildDBTotals(monCollection& c, const std::string&) {
  // Read before the mutex is taken, so that the other tasks need not wait for the database.
  const ds::DBInfo info = c.t.dbl->GetDBInfo();
  std::lock_guard lock(c.mu);
  // value_or returns a temporary, which the range-based for keeps alive for the whole loop.
  // Entries of a kind other than 'r' are skipped.
  for (const ds::TableInfo& table : info.Tables.value_or(std::vector<ds::TableInfo>{}))
    if (table.Kind == 'r')
      monTotal(c.snap, "db_" + table.Name, fmt::format("Total rows in the {} database table.", table.Name),
               table.Rows);
}

// The component intake's merges and drops, summed over the server instances
// that answered.
void buildIntakeTotals(monCollection& c, const std::string&) {
  // Instances that report 2 and 3 under the same name yield one total of 5. A name that no
  // instance reports gets no total.
  std::map<std::string, int64_t> sums;
  for (const ds::TulmarDebug& d : monRows(c.debug.Tulmar))
    for (const auto& [name, n] : d.Intake.value_or(std::map<std::string, int64_t>{})) sums[name] += n;
  std::lock_guard lock(c.mu);
  for (const auto& [name, n] : sums)
    monTotal(c.snap, "intake_" + name,
             fmt::format("Component messages or synchronisations the server instances counted as {}.", name), n);
}

// The table of what is collected: a new task is added here and then gets its own thread. It is
// built on first use, which C++ makes safe for concurrent callers, and lives until the process
// ends, so threads may refer to its names.
const std::map<std::string, monCollector>& monTasks() {
  static const std::map<std::string, monCollector> tasks = {
      {"tulmar", &tulmarTask},
      {"api-gws", &apiGWTask},
      {"agents", &agentsTask},
      {"routers", &routersTask},
      {"certificates", &buildCertificateMonData},
      {"routinghealths", &buildRoutingHealthsMonData},
      {"grpchealths", &buildGRPCHealthsMonData},
      {"qtxgroups", &buildQTXGroupsMonData},
      {"domains", &buildDomainsMonData},
      {"tags", &buildTagsMonData},
      {"accounts", &buildAccountsMonData},
      {"orgs", &buildOrgsMonData},
      {"sessions", &buildSessionsMonData},
      {"tables", &buildDBTotals},
      {"intake", &buildIntakeTotals},
  };
  return tasks;
}

// A task that throws has not done its part: the snapshot says so.
void monRunTask(monCollection& c, const std::string& name, monCollector task) {
  // An exception that left a thread's function would end the process through std::terminate, so
  // nothing may pass this point. Unwinding has released the collection's mutex before a handler
  // runs, so monUnsuccessful can take it.
  try {
    task(c, name);
  } catch (const std::exception& e) {
    log::Error("monitoring task {} failed: {}", name, e.what());
    monUnsuccessful(c);
  } catch (...) {
    log::Error("monitoring task {} failed", name);
    monUnsuccessful(c);
  }
}

}  // namespace

// Touches no shared snapshot, so its task calls it without the mutex. The whole reply is copied
// into TulmarDebug beside the fields derived from it.
monitoring::Tulmar formatTulmarMonData(const ds::TulmarDebug& d) {
  log::Debug("formatting monitoring for tulmar {}", d.ComponentID);
  monitoring::Tulmar e;
  e.ID = d.ComponentID;
  e.Name = "tulmar-" + d.ComponentID;
  e.LastHB = monTime(d.LastPing);
  e.CertMaxRenewal = monMaxRenewal(d);
  e.TotalDownEvents = monEventCounts(d, "down");
  e.TotalFailingEvents = monEventCounts(d, "failing");
  const ds::DBPoolStats& pool = d.DBStats;
  e.DB.Connected = pool.Connected;
  e.DB.ConnExhausted = pool.ConnectionExhaustedCounter;
  e.DB.ConnMax = pool.MaxConns;
  // A 32-bit difference, as the pool counts.
  e.DB.ConnAcquired =
      static_cast<int32_t>(static_cast<uint32_t>(pool.TotalConns) - static_cast<uint32_t>(pool.IdleConns));
  e.DB.ConnAcquireDuration = pool.AcquireDuration;
  e.DB.AcquireCount = pool.AcquireCount;
  e.DB.ConnIdle = pool.IdleConns;
  e.DB.AvgQueryDuration = d.QueryStats.AvgQueryDuration;
  // The first entry is taken as the slowest, which relies on the list being sorted that way;
  // without entries the field keeps its default.
  if (d.QueryStats.SlowQueries && !d.QueryStats.SlowQueries->empty())
    e.DB.SlowestQueryDuration = d.QueryStats.SlowQueries->front().AvgTime;
  e.DB.UID = d.TulmarUID;
  // monComponentInfo always returns a set map, so it can be dereferenced to add the label that
  // only this component kind carries.
  InfoMap info = monComponentInfo(e.Name, d, d.NatsConnected);
  (*info)["db_uid"] = d.TulmarUID;
  e.Info = std::move(info);
  e.TulmarDebug = d;
  return e;
}

monitoring::ApiGw formatApiGWMonData(const ds::APIGWDebug& d) {
  log::Debug("formatting monitoring for api-gw {}", d.ComponentID);
  monitoring::ApiGw e;
  e.ID = d.ComponentID;
  e.Name = "api-gw-" + d.ComponentID;
  e.LastHB = monTime(d.LastPing);
  std::map<std::string, monitoring::ApiGwStats> stats;
  if (d.Stats.Subjects)
    for (const auto& [subject, timing] : *d.Stats.Subjects) {
      // The average arrives as text. One that does not parse costs only this subject its row; the
      // entry and the other subjects remain, and DCSuccessful is not touched.
      auto avg = helpers::ParseDuration(timing.ReqAvgDuration);
      if (!avg.ok()) {
        log::Error("error whilst parsing average request duration for monitoring; {}", avg.err());
        continue;
      }
      stats[subject] = monitoring::ApiGwStats{.Requests = timing.Requests, .Avg = *avg};
    }
  e.Stats = std::move(stats);
  e.Info = monComponentInfo(e.Name, d, d.NatsConnected);
  e.APIGWDebug = d;
  return e;
}

// Identity, state and configuration come from the stored agent `a`, host and version labels and
// the reload figure from the reply `d`, the heartbeat from the in-memory database. For an agent
// without a reply, `d` is a default object.
monitoring::Agent formatAgentMonData(const dbm::MemoryDB& hb, const ds::AgentDebug& d, const ds::Agent& a) {
  monitoring::Agent e;
  e.ID = a.ID;
  // The token ID in front keeps agents of the same name under different tokens apart: token 3 and
  // name "edge" give "3-edge".
  e.Name = fmt::format("{}-{}", a.PrivateTokenID, a.Name);
  // Without a recorded heartbeat both LastHB and Mbps keep their defaults.
  if (const dbm::AgentHB last = hb.ReadAgentHB(a.Name, a.PrivateTokenID); last.Last) {
    e.LastHB = *last.Last;
    e.Mbps = last.Mbps;
  }
  e.MaxMbps = a.Config.MaxMbpsHard;
  e.State = a.State;
  e.StopRouting = a.StopRouting;
  e.QuellorState = a.ConvertQuellorState();
  e.QTXReloads = d.QTXReloads;
  std::map<std::string, std::string> info;
  monRowLabels(info, a.Name, a.PrivateTokenID, a.State, d);
  info["quellor_version"] = a.QuellorVersion;
  info["base_url"] = a.Config.BaseURL;
  // The label map holds text only, so numbers and flags are converted on the way in.
  info["latitude"] = ds::FormatFloatG(a.Config.Latitude);
  info["longitude"] = ds::FormatFloatG(a.Config.Longitude);
  info["ipv4"] = a.Config.IPv4;
  info["ipv6"] = a.Config.IPv6;
  info["cname"] = a.Config.CNAME;
  info["max_mbps_hard"] = ds::FormatFloatG(a.Config.MaxMbpsHard);
  info["stop_routing"] = monBool(a.StopRouting);
  e.Info = std::move(info);
  e.AgentDebug = d;
  return e;
}

// Same division as for agents: `r` supplies identity, state and configuration, `d` the host and
// version labels. Here it is `r` that may be a default object, when the reply's router is not
// stored.
monitoring::Router formatRouterMonData(const dbm::MemoryDB& hb, const ds::RouterDebug& d, const ds::Router& r) {
  monitoring::Router e;
  e.ID = r.ID;
  e.Name = fmt::format("{}-{}", r.PrivateTokenID, r.Name);
  // Heartbeats are looked up by name and token ID, not by the router's ID.
  if (const dbm::RouterHB last = hb.ReadRouterHB(r.Name, r.PrivateTokenID); last.Last) e.LastHB = *last.Last;
  e.State = r.State;
  e.DNS = r.Config.DNSRouting;
  e.HTTP = r.Config.HTTPRouting;
  e.HTTPS = r.Config.HTTPSRouting;
  std::map<std::string, std::string> info;
  monRowLabels(info, r.Name, r.PrivateTokenID, r.State, d);
  info["http"] = monBool(r.Config.HTTPRouting);
  info["https"] = monBool(r.Config.HTTPSRouting);
  info["dns"] = monBool(r.Config.DNSRouting);
  info["http_host"] = r.Config.HTTPHost;
  info["https_host"] = r.Config.HTTPSHost;
  info["dns_host"] = r.Config.DNSHost;
  info["latitude"] = ds::FormatFloatG(r.Config.Latitude);
  info["longitude"] = ds::FormatFloatG(r.Config.Longitude);
  info["ipv4"] = r.Config.IPv4;
  info["ipv6"] = r.Config.IPv6;
  info["ns"] = r.Config.NS;
  e.Info = std::move(info);
  e.RouterDebug = d;
  return e;
}

// `unreadable` is written only when the ACME details cannot be read and is never cleared here, so
// the caller passes a fresh error for each certificate. The entry can be used in either case.
monitoring::Cert certificateMonEntry(const ds::CertificateTLS& cert, helpers::Time now, helpers::Error& unreadable) {
  const std::string location(ds::String(cert.LocationType));
  monitoring::Cert e;
  e.ID = cert.ID;
  e.Info = std::map<std::string, std::string>{{"name", cert.Name}, {"type", location}};
  e.NotBefore = monTime(cert.NotBefore);
  e.NotAfter = monTime(cert.NotAfter);
  e.RemainingDays = monRemainingDays(cert, now);
  // At least one whole day must be left: with 23 hours to go RemainingDays is 0 and Valid is
  // false.
  e.Valid = e.RemainingDays > 0;
  // For the other locations the dates alone decide, and the renewal fields keep their defaults.
  if (cert.LocationType != ds::CertificateLocation::ACMEDB) return e;
  e.RenewEnabled = true;
  auto acme = cert.GetDatabaseACMEDetails();
  if (!acme.ok()) {
    unreadable = acme.err();
    // Without the details the ACME state is unknown, so the verdict from the dates is withdrawn.
    e.Valid = false;
    return e;
  }
  // The dates, the stored flag and the state must all agree before the certificate counts as
  // valid.
  e.Valid = e.Valid && acme->Valid && acme->State != ds::AcmeState::Failed;
  // Either sign is enough: an error text, or the Failed state even without a text.
  e.HasRenewalError = !acme->Error.empty() || acme->State == ds::AcmeState::Failed;
  e.RenewRetryCount = acme->RetryCount;
  e.RenewedAt = monTime(acme->RenewedAt);
  return e;
}

// Blocks until all tasks are done. The tasks dereference t.dbl and t.memdb unchecked, so both must
// be set before the first call.
Res<monitoring::Response> RetrieveMonitoringData(Tulmar& t) {
  const Clock::time_point start = Clock::now();
  monitoring::Response snap;
  // Must come before the tasks start, because monTotal dereferences the map unchecked.
  snap.TotalResources.emplace();
  // Starts true and is only ever cleared afterwards, so the order in which tasks finish does not
  // matter.
  snap.DCSuccessful = true;

  ds::SystemDebug debug;
  // Gathered once because several tasks share the replies. This is the only failure returned as an
  // error; later ones show up in DCSuccessful.
  if (Error err = t.getSystemDebugFromComponents(debug, "monitoring"))
    return helpers::Errorf("failed to retrieve system debug for monitoring: {}", err);

  monCollection c{.t = t, .debug = debug, .snap = snap};
  const auto& tasks = monTasks();
  std::vector<std::thread> running;
  // Room for all threads up front: a reallocation that threw inside emplace_back would unwind past
  // joinable threads, and destroying those calls std::terminate.
  running.reserve(tasks.size());
  for (const auto& [name, task] : tasks) {
    try {
      // `c` and `name` are held by reference, which is sound because the threads are joined below
      // and the names live in the static table.
      running.emplace_back([&c, &name, task] { monRunTask(c, name, task); });
    } catch (const std::system_error& e) {
      log::Error("could not start the monitoring task {}: {}", name, e.what());
      // When no thread can be started the task runs here instead, so the snapshot loses time but
      // no content.
      monRunTask(c, name, task);
    }
  }
  // Must precede the return, as the threads refer to locals. After it the snapshot can be used
  // without the mutex.
  for (std::thread& th : running) th.join();

  // Includes the gathering of the debug replies. The steady clock keeps wall clock adjustments out
  // of the figure.
  snap.DCDuration = helpers::Duration{
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()};
  return snap;
}

namespace {

// The error body of the management interface: {"error": "<message>"}.
void monHTTPFailed(monitoring::HTTPResponse& w, const std::string& message) {
  log::Error("{}", message);
  w.Status = 500;
  w.Body = "{\"error\": ";
  // Appends the message with its quotes and escapes, so none are added around it.
  ds::AppendJSONString(w.Body, message);
  w.Body += "}";
}

}  // namespace

// Only the exact value "prom" selects Prometheus text; any other value, or none, gives JSON. A
// failure at any step becomes status 500 with an error body.
void MgmtHttpMonitoringHandler(Tulmar& t, monitoring::HTTPResponse& w, const monitoring::HTTPRequest& r) {
  auto snap = RetrieveMonitoringData(t);
  if (!snap.ok())
    return monHTTPFailed(w, fmt::format("failed to retrieve monitoring data in management interface: {}", snap.err()));
  if (r.QueryValue("format") == "prom") {
    auto text = std::move(*snap).OutputProm();
    if (!text.ok())
      return monHTTPFailed(w, fmt::format("failed to output monitoring data as prometheus data: {}", text.err()));
    w.Status = 200;
    w.Body = std::move(*text);
    return;
  }
  auto prepared = std::move(*snap).OutputJSON();
  if (!prepared.ok())
    return monHTTPFailed(w, fmt::format("failed to output monitoring data as JSON data: {}", prepared.err()));
  // Marshalled into a local string and handed over only once it is complete.
  std::string body;
  if (Error err = ds::AppendJSON(body, *ds::TypeOf<monitoring::Response>(), &*prepared))
    return monHTTPFailed(w, fmt::format("failed to marshal monitoring data as JSON data: {}", err));
  w.Status = 200;
  w.Body = std::move(body);
}

namespace api {

namespace {

void InternalMetrics(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  auto call = StartSystemAdminCall(h, reply, payload);
  // Without a call there is nothing to go on with, and no reply is sent from this function.
  if (!call) return;
  const ParsedCall& p = call->p;
  const ds::Session& s = *p.session;
  log::Info("{} got request for system metrics", p.req.TraceID);
  auto snap = RetrieveMonitoringData(*call->server);
  if (!snap.ok()) {
    const Error err = helpers::Errorf("failed to retrieve monitoring data, {}", snap.err());
    return h.HandleError(s, nullptr, p.req, err.text(), 500, reply, err);
  }
  // Both the query map and the key may be missing; at() throws for a missing key, hence the
  // contains test before it.
  const bool prom = p.req.Query && p.req.Query->contains("format") && p.req.Query->at("format") == "prom";
  ds::Response resp;
  std::string data;
  if (prom) {
    auto text = std::move(*snap).OutputProm();
    if (!text.ok()) {
      const Error err = helpers::Errorf("failed to generate prometheus monitoring output, {}", text.err());
      return h.HandleError(s, nullptr, p.req, err.text(), 500, reply, err);
    }
    resp.Format = "prom";
    // The text travels as one JSON string because the response data has to be JSON; Format tells
    // the receiver what the string holds.
    ds::AppendJSONString(data, *text);
  } else {
    auto prepared = std::move(*snap).OutputJSON();
    // Marshalling runs only after a successful conversion, so one check below covers the errors of
    // both steps.
    Error err = prepared.ok() ? ds::AppendJSON(data, *ds::TypeOf<monitoring::Response>(), &*prepared) : prepared.err();
    if (err) {
      err = helpers::Errorf("failed to generate json monitoring output, {}", err);
      return h.HandleError(s, nullptr, p.req, err.text(), 500, reply, err);
    }
  }
  // Both branches have left valid JSON in `data`: a string for "prom", otherwise the marshalled
  // snapshot.
  resp.RespData = ds::Any::FromNormalizedJSON(std::move(data));
  h.HandleNatsError(h.PublishResponse(reply, resp));
}

}  // namespace
}  // namespace api

// Registers only the message call; the HTTP handler is not bound here.
void RegisterMonitoring(Subsystem& s) { s.Handler("apiHandler.InternalMetrics", &api::InternalMetrics); }

}  // namespace tulmar::tulmar
