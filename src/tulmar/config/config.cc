// The per-component configuration API: v1.tulmar.config.all, .update and
// .delete. The calls never create or delete rows: agent and router rows
// come from the components' reports, UI-server rows from the seeding; an
// override goes only on a stored row. A write checks every body row first,
// then reads the stored rows in one query within the session's
// organisation (the permission walk lets every session see "config", so
// this scope is the rows' only ownership check), writes them in one
// statement and, once committed, audits them and starts the fan-out.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/certificates_tls.h"
#include "dbl/config.h"
#include "ds/agents.h"
#include "ds/config.h"
#include "ds/router.h"
#include "helpers/hide_password.h"
#include "helpers/quote.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/config/configuration.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"
#include "tulmar/config/uiserver_config.h"
#include "tulmar/calls/validate_perms.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;

using ConfigRows = ds::List<ds::Config>;
using ConfigCall = Parsed<ConfigRows, ds::Config>;

// Replaces the texts of hidden options in listings.
constexpr std::string_view kConfigHiddenValue = "[hidden]";
// Shared by the listing and by the stored-row read of a write, so both report a failed query
// alike.
constexpr std::string_view kConfigReadFailed = "query failed, wrong query parameters?";

// One "(configs.type = ? AND configs.flag = ? AND ? LIKE ?)" term per
// option and its text (default or help text), OR-joined into one filter.
void configTextFilter(dbl::Query& q, const std::string& pattern,
                      const std::vector<std::tuple<std::string, std::string, std::string>>& options) {
  // The star is the request's wildcard and becomes SQL's: "max*" turns into "max%". A pattern
  // without a wildcard has to match the whole text.
  std::string like = pattern;
  for (char& c : like)
    if (c == '*') c = '%';
  std::vector<std::string> terms;
  std::vector<dbl::StmtArg> args;
  terms.reserve(options.size());
  // Four arguments per term. They must be appended in the order of the question marks: type, flag,
  // text, pattern.
  args.reserve(options.size() * 4);
  for (const auto& [type, flag, text] : options) {
    terms.emplace_back("(configs.type = ? AND configs.flag = ? AND ? LIKE ?)");
    args.emplace_back(type);
    args.emplace_back(flag);
    args.emplace_back(text);
    args.emplace_back(like);
  }
  dbl::queryStmt& stmt = q.Filter.emplace_back();
  // The outer parentheses keep the OR chain one condition when it stands beside other filters.
  stmt.clause = fmt::format("({})", fmt::join(terms, " OR "));
  stmt.args = std::move(args);
}

// Default and help texts live in the registry, not in the configs table. Each filter therefore
// sends the registry's texts along as arguments and lets the database match them against the
// pattern, tied to the type and flag of the row.
dbl::QueryParams configsFilter(dbl::QueryParams& params, dbl::Query& q) {
  if (auto it = params.find("default"); it != params.end()) {
    std::vector<std::tuple<std::string, std::string, std::string>> options;
    for (const ds::ConfigSet& set : args::GetAllDefaults())
      if (set.Configs)
        for (const ds::ConfigValue& v : *set.Configs) options.emplace_back(set.Type.value, v.Flag, v.Value);
    configTextFilter(q, it->second, options);
    // Handled here, so it is taken out of the parameters that go back to the caller. The erase
    // invalidates the iterator and has to follow its last use.
    params.erase(it);
  }
  if (auto it = params.find("description"); it != params.end()) {
    std::vector<std::tuple<std::string, std::string, std::string>> options;
    for (const auto& [key, text] : args::flagDescriptions()) {
      // Keys are split at the first underscore, so "agent_nats-server" gives type "agent" and flag
      // "nats-server". A key without one names no type and is skipped.
      const size_t cut = key.find('_');
      if (cut == std::string::npos) continue;
      options.emplace_back(key.substr(0, cut), key.substr(cut + 1), text);
    }
    configTextFilter(q, it->second, options);
    params.erase(it);
  }
  return params;
}

// Default and help text from the registry of the row's type; bus
// passwords masked; the values of hidden options, the override included,
// never shown.
void completeConfigRow(ds::Config& c) {
  c.Default = args::GetDefaultForName(c.Flag, c.Type.value);
  // Null for an option the registry does not have for this type; the row then gets an empty
  // description and no hiding.
  const args::Arg* a = args::GetArgForName(c.Flag, c.Type.value);
  c.Description = a != nullptr ? a->shortDescr : std::string();
  if (c.Flag == "nats-server") c.Value = helpers::HidePassword(c.Value);
  // Comes after the password masking, so a hidden option ends with the fixed text whatever was
  // done to its value before.
  if (a != nullptr && a->hideValue) {
    c.Value = kConfigHiddenValue;
    c.FallbackValue = kConfigHiddenValue;
    c.Override = kConfigHiddenValue;
  }
}

void AllConfigs(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // ServeList drives the call through these hooks. The read hook completes the rows before they
  // are handed back, so masking happens ahead of anything ServeList does with the page.
  ServeList<ds::Config>(h, reply, payload,
                        {.read = [](dbl::DBL& db, int64_t orgID, dbl::Query q) -> helpers::Res<dbl::Page<ds::Config>> {
                           auto page = db.Configs.GetByQuery(orgID, std::move(q));
                           if (!page.ok()) {
                             log::Error("{}", page.err());
                             return page;
                           }
                           // Items may be absent, in which case the page goes back as it came.
                           if (page->Items)
                             for (ds::Config& c : *page->Items) completeConfigRow(c);
                           return page;
                         },
                         .customFilter = configsFilter,
                         // Without the query: its text holds the request's patterns.
                         .logLine = "{} api req: get all configs",
                         .readFailed = kConfigReadFailed});
}

// What differs between setting and clearing overrides.
struct configWrite {
  // Chooses between setting and clearing where the two paths share code; the texts below only word
  // the result.
  bool update = true;
  std::string_view logLine;
  std::string_view privateToken;
  // Formatted at run time with flag, type and id, in that order. The compiler does not check the
  // placeholders, so a changed text must still fit these arguments.
  std::string_view notFound;
  // Takes the trace id and the number of rows in the body.
  std::string_view done;
};

// These two constants have static lifetime, which matters because the hooks in serveConfigWrite
// hold them by reference.
constexpr configWrite kUpdateConfig{
    .update = true,
    .logLine = "{} api req: create/update config",
    .privateToken = "private token cannot be changed, use transfer agent as system admin instead",
    .notFound = "failed to update flag {} for {} with ID {}, not found",
    .done = "{} created/updated config: {}",
};
constexpr configWrite kDeleteConfig{
    .update = false,
    .logLine = "{} api req: delete config",
    .privateToken = "private token cannot be changed",
    .notFound = "failed to delete override for flag {} for {} with ID {}, not found",
    .done = "{} delete override config: {}",
};

// The write right on agents or on routers, asked once per kind and call.
struct kindRights {
  // Empty until the first row of that kind. A body with 50 agent rows asks for the agent right
  // once, and the answer, a refusal included, serves the other 49.
  std::optional<CallStatus> agent, router;
};

template <class T>
CallStatus writeRight(dbl::DBL& tx, ConfigCall& p, std::optional<CallStatus>& asked) {
  if (!asked) {
    // An empty component is enough, as the question concerns the kind and not one particular agent
    // or router.
    const T empty{};
    asked = ValidatePerms(tx, p.req, *p.session, PermObject(empty), PermLevel::kWrite);
  }
  return *asked;
}

// The checks of one body row, in order; a failure names the row.
dbl::Outcome checkConfigRow(const configWrite& w, dbl::DBL& tx, ConfigCall& p, kindRights& rights, ds::Config& row) {
  const std::string& type = row.Type.value;
  // Only ui-server rows may have id 0; for other types it means the component was not given.
  if (row.ID == 0 && type != ds::kComponentUIServer) return {404, row, Error::New("missing ID of component")};
  if (type == ds::kComponentAgent) {
    if (CallStatus v = writeRight<ds::Agent>(tx, p, rights.agent); !v.ok()) return {v.status, row, v.err};
  } else if (type == ds::kComponentRouter) {
    if (CallStatus v = writeRight<ds::Router>(tx, p, rights.router); !v.ok()) return {v.status, row, v.err};
  } else if (type == ds::kComponentUIServer && !ds::IsSystemAdminAsItself(*p.session)) {
    return {403, row, Error::New("ui-server configuration requires system administrator")};
  }
  // Overwrites whatever data type the body sent, so the checks below go by the registry's type for
  // this option.
  row.DataType = args::GetTypeForName(row.Flag, type);
  row.HasOverride = true;
  // Stands before the return for deletes, so neither call can touch the token override, which
  // belongs to the transfer.
  if (row.Flag == "private-token") return {400, row, Error::New(std::string(w.privateToken))};
  // A delete clears the override, so the text sent with it needs no validation.
  if (!w.update) return {};
  if (Error err = args::ValidateFlag(row.Flag, type, row)) return {400, row, err};
  // A second check after ValidateFlag: the override must also parse, or the row is refused with
  // the parser's error.
  if (auto parsed = row.GetOverride(); !parsed.ok()) return {400, row, parsed.err()};
  if (type == ds::kComponentUIServer && row.Flag == "certificates") {
    // Certificates are read through the same transaction and with organisation 0, not the
    // session's.
    auto load = [&tx](int64_t id) { return tx.CertificatesTLS.GetByID(0, id); };
    if (Error err = validateUIServerCertificates(load, row.Override)) return {400, row, err};
  }
  return {};
}

// The audit entry of one row: update names the component and the change,
// delete the row itself.
void auditConfigRow(const apiHandler& h, const configWrite& w, dbl::DBL& tx, const ConfigCall& p,
                    const ds::Config& row) {
  const std::string& type = row.Type.value;
  if (!w.update) {
    h.LogRequest(tx, p.req, p.session, row,
                 fmt::format("delete override config {} for {}:{} ({})", row.Flag, row.Name, row.ID, type));
    return;
  }
  // The new value shown is the override, or the fallback when the override is empty: value "info",
  // no override and fallback "warn" reads as a change from "info" to "warn". These are the values
  // of the body's row, not of the stored one.
  const std::string text =
      fmt::format("update config {}: {} -> {}", row.Flag, helpers::quote(row.Value),
                  helpers::quote(row.Override.empty() ? row.FallbackValue : row.Override));
  if (type == ds::kComponentAgent) {
    // An otherwise empty agent carrying the id is the entry's object, which files the change under
    // the component and not under the config row.
    ds::Agent a;
    a.ID = row.ID;
    h.LogRequest(tx, p.req, p.session, a, text);
  } else if (type == ds::kComponentRouter) {
    ds::Router r;
    r.ID = row.ID;
    h.LogRequest(tx, p.req, p.session, r, text);
  }
}

dbl::Outcome writeConfigs(const apiHandler& h, const configWrite& w, dbl::DBL& tx, ConfigCall& p,
                          WriteResult& out) {
  log::Debug(fmt::runtime(w.logLine), p.req.TraceID);
  // A copy, because the checks set DataType and HasOverride on the rows while the fan-out needs
  // the body unchanged.
  std::vector<ds::Config> rows = p.body ? *p.body : std::vector<ds::Config>{};
  kindRights rights;
  // The first failing row ends the call before anything is read or written, so a body is applied
  // whole or not at all.
  for (ds::Config& row : rows)
    if (dbl::Outcome c = checkConfigRow(w, tx, p, rights, row); c.err) return c;

  auto stored = tx.Configs.GetByConfigs(p.session->OrgID, rows);
  if (!stored.ok()) {
    log::Error("{}", stored.err());
    return {500, nullptr, Error::Wrap(std::string(kConfigReadFailed), stored.err())};
  }
  // The pointers lead into `stored`, which must stay alive and unmoved while the map is used.
  // Flag, type and id together identify a row.
  std::map<std::tuple<std::string, std::string, int64_t>, const ds::Config*> byKey;
  if (*stored)
    for (const ds::Config& c : **stored) byKey[{c.Flag, c.Type.value, c.ID}] = &c;

  std::vector<ds::Config> writes;
  writes.reserve(rows.size());
  for (const ds::Config& row : rows) {
    auto it = byKey.find({row.Flag, row.Type.value, row.ID});
    // Covers rows that do not exist as well as those outside the session's organisation; the
    // caller gets the same answer for both.
    if (it == byKey.end())
      return {404, row, Error::New(fmt::format(fmt::runtime(w.notFound), row.Flag, row.Type.value, row.ID))};
    // Starts from the stored row, so the other fields a client may have sent, such as its value or
    // fallback, never reach the database.
    ds::Config c = *it->second;
    if (w.update) {
      c.Override = row.Override;
      c.SetFrom = ds::kFlagFromOverride;
      c.HasOverride = true;
    } else {
      c.Override.clear();
      c.HasOverride = false;
    }
    writes.push_back(std::move(c));
    // Queued before the upsert on the same transaction handle; a later 404 or failed save rolls
    // these entries back too.
    auditConfigRow(h, w, tx, p, row);
  }
  if (Error err = tx.Configs.Upsert(writes)) {
    log::Error("{}", err);
    return {500, nullptr, Error::Wrap("db error while saving config", err)};
  }

  // After the audit entries, once committed: the body as it was sent.
  if (Tulmar* server = h.Server())
    tx.AfterCommit([server, trace = p.req.TraceID, body = p.body ? *p.body : std::vector<ds::Config>{},
                    session = *p.session]() mutable {
      // Runs after the commit, when the call's own data may be gone, so the lambda owns its copies
      // and moves them on. The two nullopt arguments stand where the config set calls pass the new
      // and the former set.
      StartConfigurationChange(*server, std::move(trace), std::move(body), std::nullopt, std::nullopt,
                               std::move(session));
    });
  // Success is answered with an empty string, not with the rows.
  out.data = std::string();
  return {};
}

void serveConfigWrite(const apiHandler& h, const configWrite& w, const std::string& reply, qnats::Bytes payload) {
  // Both public calls come through here and differ only in `w`. The work hook runs on the
  // transaction handle, and the closing log line follows only as the reply is about to go out.
  ServeWrite<ConfigRows, ds::Config>(
      h, reply, payload,
      {.work = [&h, &w](dbl::DBL& tx, ConfigCall& p, WriteResult& out) { return writeConfigs(h, w, tx, p, out); },
       .beforeReply =
           [&w](ConfigCall& p, const WriteResult&) {
             log::Debug(fmt::runtime(w.done), p.req.TraceID, p.body ? p.body->size() : 0);
           }});
}

void CreateUpdateConfig(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  serveConfigWrite(h, kUpdateConfig, reply, std::move(payload));
}

void DeleteConfig(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  serveConfigWrite(h, kDeleteConfig, reply, std::move(payload));
}

}  // namespace
}  // namespace api

void RegisterConfig(Subsystem& s) {
  // The names are plain strings the compiler cannot tie to the functions, so a renamed handler
  // needs its string checked by hand.
  s.Handler("apiHandler.AllConfigs", &api::AllConfigs);
  s.Handler("apiHandler.CreateUpdateConfig", &api::CreateUpdateConfig);
  s.Handler("apiHandler.DeleteConfig", &api::DeleteConfig);
}

}  // namespace tulmar::tulmar
