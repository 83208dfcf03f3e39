// The system debug report, v1.tulmar.debug.all: for a system administrator
// acting as itself, the database's facts, the usage records, a dump of the
// configuration tables, the newest audit entries of each severity and the
// debug report of every server instance, API gateway, agent and router
// (Tulmar::getSystemDebugFromComponents). Nothing is stored; a failed read
// shapes the report and never fails the call. The reply is gzip-compressed.
//
// The dumps never carry token texts (cleared here) nor passwords, salts or
// key material (the repositories' secure reads).

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dbl/accounts.h"
#include "dbl/agents.h"
#include "dbl/domains.h"
#include "dbl/internal_usage.h"
#include "dbl/log_entries.h"
#include "dbl/orgs.h"
#include "dbl/ownerships.h"
#include "dbl/private_tokens.h"
#include "dbl/qtx_groups.h"
#include "dbl/reject_routes.h"
#include "dbl/routers.h"
#include "dbl/routing_plugins.h"
#include "dbl/routing_rules.h"
#include "dbl/shared_tokens.h"
#include "dbl/sqlquery.h"
#include "dbl/tagged_routes.h"
#include "dbl/tags.h"
#include "ds/debug.h"
#include "ds/json.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/server.h"
#include "tulmar/stats/server_debug.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Res;
using Clock = std::chrono::steady_clock;

// A read's rows, or its error, as a value of the report (an error writes
// as the writer writes every error value, never its text).
template <class T>
ds::Any asAny(const Res<T>& read) {
  if (read.ok()) {
    auto any = ds::MakeAny(*read);
    if (any.ok()) return std::move(*any);
    auto failed = ds::MakeAny(any.err());
    return failed.ok() ? std::move(*failed) : ds::Any();
  }
  auto failed = ds::MakeAny(read.err());
  return failed.ok() ? std::move(*failed) : ds::Any();
}

// The identity provider's and the members' details are not part of the
// organisation dump: what stays is the provider's id and each member's id,
// name and account type.
ds::List<ds::Org> trimOrgs(ds::List<ds::Org> orgs) {
  if (!orgs) return orgs;
  for (ds::Org& o : *orgs) {
    o.IDP = ds::IDP{.ID = o.IDP.ID};
    if (!o.Accounts) continue;
    for (ds::Account& a : *o.Accounts) {
      ds::Account kept;
      kept.ID = a.ID;
      kept.Name = std::move(a.Name);
      kept.AccountType = a.AccountType;
      a = std::move(kept);
    }
  }
  return orgs;
}

ds::List<ds::PrivateToken> withoutTokenTexts(ds::List<ds::PrivateToken> tokens) {
  if (tokens)
    for (ds::PrivateToken& t : *tokens) t.Token.clear();
  return tokens;
}

ds::List<ds::SharedToken> withoutTokenTexts(ds::List<ds::SharedToken> tokens) {
  if (tokens)
    for (ds::SharedToken& t : *tokens) {
      t.Token.clear();
      t.PrivateToken.Token.clear();
    }
  return tokens;
}

ds::List<ds::Owner> owners(const ds::List<ds::Ownership>& rows) {
  ds::List<ds::Owner> out;
  if (!rows) return out;
  out.emplace();
  out->reserve(rows->size());
  for (const ds::Ownership& o : *rows)
    out->push_back(ds::Owner{.ID = o.ID,
                             .ResourceType = o.ResourceType,
                             .ResourceID = o.ResourceID,
                             .AccountID = o.AccountID,
                             .AccountName = o.Account.Name,
                             .OrgName = o.Org.Name,
                             .OrgID = o.OrgID,
                             .CreatedAt = o.CreatedAt,
                             .UpdatedAt = o.UpdatedAt});
  return out;
}

template <class T>
Res<ds::List<T>> asList(Res<std::vector<T>> read) {
  if (!read.ok()) return read.err();
  return ds::List<T>(std::move(*read));
}

template <class T, class F>
Res<T> mapped(Res<T> read, F shape) {
  if (!read.ok()) return read;
  return shape(std::move(*read));
}

// The newest audit entries of one severity, in short form.
Res<ds::List<ds::ShortLogEntry>> lastLogs(dbl::DBL& db, ds::SeverityLevel severity) {
  dbl::Query q = dbl::NewQuery();
  q.Where("severity = ?", static_cast<int64_t>(severity));
  q.OrderBy("id DESC");
  q.Limit(200);
  auto page = db.LogEntries.GetByQuery(0, std::move(q));
  if (!page.ok()) return page.err();
  ds::List<ds::ShortLogEntry> out;
  out.emplace();
  if (page->Items)
    for (const ds::LogEntry& e : *page->Items)
      out->push_back(ds::ShortLogEntry{.ID = e.ID,
                                       .Org = fmt::format("{}({})", e.Org.Name, e.Org.ID),
                                       .Account = fmt::format("{}({})", e.Account.Name, e.Account.ID),
                                       .Msg = e.Msg,
                                       .TraceID = e.TraceID,
                                       .Created = e.CreatedAt});
  return out;
}

// One dump task: its key and what it stores under it.
struct dumpTask {
  std::string key;
  std::function<void(std::mutex& mu, ds::SystemDebug& report)> run;
};

// A task that reads one table and stores the rows (or the error) under its
// key in "configuration".
template <class F>
dumpTask tableDump(std::string key, F read) {
  return dumpTask{key, [key, read = std::move(read)](std::mutex& mu, ds::SystemDebug& report) {
                    ds::Any value = asAny(read());
                    std::lock_guard lock(mu);
                    (*report.Configuration)[key] = std::move(value);
                  }};
}

std::vector<dumpTask> dumpTasks(dbl::DBL& db) {
  std::vector<dumpTask> tasks;
  tasks.push_back(tableDump("tags", [&db] { return db.Tags.GetAll(); }));
  tasks.push_back(tableDump("agents", [&db] { return asList(db.Agents.GetAll()); }));
  tasks.push_back(tableDump("routers", [&db] { return asList(db.Routers.GetAll()); }));
  tasks.push_back(tableDump("domains", [&db] { return db.Domains.GetAll(0); }));
  tasks.push_back(tableDump("routingrules", [&db] { return db.RoutingRules.GetAll(); }));
  tasks.push_back(tableDump("routingplugins", [&db] { return db.RoutingPlugins.GetAll(); }));
  tasks.push_back(tableDump("qtxgroups", [&db]() -> Res<ds::List<ds::QTXGroup>> {
    auto page = db.QTXGroups.GetByQuery(0, dbl::NewQuery());
    if (!page.ok()) return page.err();
    return std::move(page->Items);
  }));
  tasks.push_back(tableDump("geolocationroutes", [&db] { return db.GeoLocationRoutes.GetAll(); }));
  tasks.push_back(tableDump("asnroutes", [&db] { return db.ASNRoutes.GetAll(); }));
  tasks.push_back(tableDump("regexproutes", [&db] { return db.RegExpRoutes.GetAll(); }));
  tasks.push_back(tableDump("rejectroutes", [&db] { return db.RejectRoutes.GetAll(); }));
  tasks.push_back(tableDump("cidrroutes", [&db] { return db.CIDRRoutes.GetAll(); }));
  tasks.push_back(tableDump("privatetokens", [&db] {
    return mapped(db.PrivateTokens.GetAll(), [](auto rows) { return withoutTokenTexts(std::move(rows)); });
  }));
  tasks.push_back(tableDump("sharedtokens", [&db] {
    return mapped(db.SharedTokens.GetAll(), [](auto rows) { return withoutTokenTexts(std::move(rows)); });
  }));
  tasks.push_back(tableDump("ownerships", [&db]() -> Res<ds::List<ds::Owner>> {
    auto rows = db.Ownerships.GetForDebug();
    if (!rows.ok()) return rows.err();
    return owners(*rows);
  }));
  tasks.push_back(tableDump("accounts", [&db] { return db.Accounts.GetAllSecure(); }));
  tasks.push_back(tableDump("orgs", [&db] {
    return mapped(db.Orgs.GetAllSecure(), [](auto rows) { return trimOrgs(std::move(rows)); });
  }));
  tasks.push_back(dumpTask{"logs", [&db](std::mutex& mu, ds::SystemDebug& report) {
                             std::map<std::string, ds::Any> logs;
                             const std::pair<ds::SeverityLevel, const char*> severities[] = {
                                 {ds::SeverityLevel::Info, "Info"},
                                 {ds::SeverityLevel::Warning, "Warning"},
                                 {ds::SeverityLevel::Error, "Error"}};
                             for (const auto& [severity, name] : severities) logs[name] = asAny(lastLogs(db, severity));
                             std::lock_guard lock(mu);
                             report.LastLogs = std::move(logs);
                           }});
  return tasks;
}

// Runs every dump task at once, each on a thread of its own, and waits for
// all; a task whose thread cannot start runs here.
void runDumps(dbl::DBL& db, const std::string& trace, ds::SystemDebug& report) {
  report.Configuration.emplace();
  std::mutex mu;
  std::vector<dumpTask> tasks = dumpTasks(db);
  auto timed = [&](const dumpTask& t) {
    const Clock::time_point start = Clock::now();
    t.run(mu, report);
    log::Info("{} collected {} ({})", trace, t.key, debugElapsed(start));
  };
  std::vector<std::thread> threads;
  threads.reserve(tasks.size());
  for (const dumpTask& t : tasks) {
    try {
      threads.emplace_back([&timed, &t] { timed(t); });
    } catch (const std::system_error& e) {
      log::Error("{} could not start the dump of {}: {}", trace, t.key, e.what());
      timed(t);
    }
  }
  for (std::thread& t : threads) t.join();
}

void Debug(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  auto call = StartSystemAdminCall(h, reply, payload);
  if (!call) return;
  const ParsedCall& p = call->p;
  const ds::Session& s = *p.session;
  Tulmar* server = call->server;
  const std::string& trace = p.req.TraceID;
  log::Info("{} got request for system debug", trace);
  ds::SystemDebug report;

  Clock::time_point start = Clock::now();
  report.Database = h.DB().GetDBInfo();
  log::Info("{} collected database info ({})", trace, debugElapsed(start));

  start = Clock::now();
  auto usage = [&h](const char* key, const char* what) {
    auto got = h.DB().Internal.GetJSONData(key);
    if (got.ok()) return std::move(*got);
    log::Error("failed to retrieve {} internal usage: {}", what, got.err());
    return ds::InternalUsage{};
  };
  report.InternalUsage = std::map<std::string, ds::InternalUsage>{{"agents", usage("a", "agent")},
                                                                  {"routers", usage("r", "routers")}};
  log::Info("{} collected internal usage ({})", trace, debugElapsed(start));

  runDumps(h.DB(), trace, report);

  if (Error err = server->getSystemDebugFromComponents(report, trace))
    return h.HandleError(s, nullptr, p.req, err.text(), 500, reply, err);
  PublishGzipReply(h, reply, dbl::Object(std::move(report)));
}

}  // namespace
}  // namespace api

void RegisterSystemDebug(Subsystem& s) { s.Handler("apiHandler.Debug", &api::Debug); }

}  // namespace tulmar::tulmar
