/*
 * Builds the table of subjects the server receives and matches the registered handlers against it.
 * DispatchTable joins a fixed list of rows with the API rows of the catalogue, rendering each
 * subject through one of the caller's generators. Check, Unregistered and Bind then look handlers
 * up by the name a row carries, so that string is the only link between a subject and its code.
 * The table holds plain data; nothing is subscribed until Bind runs a handler's stored closure on
 * a row.
 */
#include "tulmar/calls/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "ds/agents.h"
#include "ds/api.h"
#include "ds/describe.h"
#include "ds/groups.h"
#include "ds/heartbeat.h"
#include "ds/stats.h"
#include "ds/tenancy.h"

namespace tulmar::tulmar {

using helpers::Error;
using qnats::SubjectGenerator;

const ds::Description& EmptyPayload::Describe() {
  using R = EmptyPayload;
  // Built on the first call and shared afterwards; the empty list declares no members.
  static const ds::Description d = ds::MakeDescription<R>("EmptyPayload", {});
  return d;
}

namespace {

// Names the member of Generators that renders a row's subject.
enum class Gen { kAgent, kRouter, kOwn, kAny };

// The rows that are not API calls. The own debug subject takes the
// component identifier and is added apart.
struct FixedRow {
  std::string_view operation;
  Gen gen;
  // A pointer to the generator's method, so the static list can exist before any generator does.
  std::string (SubjectGenerator::*render)() const;
  Binding::Kind kind;
  std::type_index payload;
  std::string_view handler;
};

template <class T>
std::type_index type() {
  return std::type_index(typeid(T));
}

// The order here is the subscription order. The views point at string literals, so copies of them
// in a Binding stay valid.
const std::vector<FixedRow>& fixedRows() {
  using K = Binding::Kind;
  using G = SubjectGenerator;
  static const std::vector<FixedRow> rows = {
      {"AnyPing", Gen::kAny, &G::AnyPing, K::kPlain, type<ds::Ptr<ds::Message>>(), "Tulmar.Ping"},
      // TulmarDebug goes here (plain, text, "Tulmar.Debug").
      {"AgentHeartbeatUpdate", Gen::kAgent, &G::AgentHeartbeatUpdate, K::kPlain,
       type<ds::Ptr<ds::Heartbeat>>(), "AgentHandler.HeartbeatUpdate"},
      {"RouterHeartbeatUpdate", Gen::kRouter, &G::RouterHeartbeatUpdate, K::kPlain,
       type<ds::Ptr<ds::Heartbeat>>(), "RouterHandler.HeartbeatUpdate"},
      {"AgentStatsUpdate", Gen::kAgent, &G::AgentStatsUpdate, K::kQueue,
       type<ds::Ptr<ds::QuellorStatDescr>>(), "AgentHandler.StatsUpdate"},
      {"AgentDeployed", Gen::kAgent, &G::AgentDeployed, K::kQueue, type<ds::Ptr<ds::QTXDeploy>>(),
       "AgentHandler.Deployed"},
      {"AgentUndeployed", Gen::kAgent, &G::AgentUndeployed, K::kQueue,
       type<ds::Ptr<ds::QTXDeploy>>(), "AgentHandler.Undeployed"},
      {"AgentMaintenanceUpdate", Gen::kAgent, &G::AgentMaintenanceUpdate, K::kQueue,
       type<std::optional<bool>>(), "AgentHandler.MaintenanceUpdate"},
      {"RouterStatsUpdate", Gen::kRouter, &G::RouterStatsUpdate, K::kQueue,
       type<ds::Ptr<ds::RouterStatDescr>>(), "RouterHandler.StatsUpdate"},
      {"APIGWKeyRequest", Gen::kOwn, &G::APIGWKeyRequest, K::kQueue, type<std::string>(),
       "Tulmar.KeySessionRequest"},
      {"APIGWBasicInvalidationRequest", Gen::kOwn, &G::APIGWBasicInvalidationRequest, K::kQueue,
       type<std::string>(), "Tulmar.BasicInvalidationRequest"},
      {"TulmarDeploymentChange", Gen::kOwn, &G::TulmarDeploymentChange, K::kQueue,
       type<ds::Ptr<ds::Request>>(), "AgentHandler.DeploymentUpdate"},
      {"UIServerConfigRequest", Gen::kAny, &G::UIServerConfigRequest, K::kQueue,
       type<EmptyPayload>(), "apiHandler.UIServerConfigRequest"},
      {"UIServerSSOStart", Gen::kAny, &G::UIServerSSOStart, K::kQueue,
       type<ds::UIServerSSORequest>(), "apiHandler.UIServerSSOStart"},
  };
  return rows;
}

const SubjectGenerator& pick(const Generators& g, Gen which) {
  switch (which) {
    case Gen::kAgent:
      return *g.agent;
    case Gen::kRouter:
      return *g.router;
    case Gen::kOwn:
      return *g.own;
    // Leaves the switch for the return below, which gives every path a result.
    case Gen::kAny:
      break;
  }
  return *g.any;
}

Binding fixed(const Generators& g, const FixedRow& r) {
  // `pooled` keeps its default of false, so these rows never run on the call pool.
  return Binding{r.operation, (pick(g, r.gen).*r.render)(), r.kind, r.payload,
                 std::string(r.handler)};
}

}  // namespace

std::vector<Binding> DispatchTable(const Generators& gens, std::string_view componentID) {
  std::vector<Binding> out;
  // An upper bound, since catalogue rows may be skipped; the extra 1 is the debug row.
  out.reserve(fixedRows().size() + qnats::Catalogue().size() + 1);
  for (const FixedRow& r : fixedRows()) {
    out.push_back(fixed(gens, r));
    // The debug row is placed by this name: without a row called AnyPing it would be missing from
    // the table.
    if (r.operation == "AnyPing")
      out.push_back(Binding{"TulmarDebug", gens.own->TulmarDebug(componentID),
                            Binding::Kind::kPlain, type<std::string>(), "Tulmar.Debug"});
  }
  for (const qnats::Operation& op : qnats::Catalogue()) {
    if (op.kind != qnats::Operation::Kind::kAPI || op.handler.empty()) continue;
    out.push_back(Binding{op.name, ((*gens.own).*op.render)(), Binding::Kind::kQueue,
                          type<qnats::Bytes>(), fmt::format("apiHandler.{}", op.handler), true});
  }
  return out;
}

// Collects every misfit before returning, so one failed start reports them all, joined by "; ".
Error Handlers::Check(const std::vector<Binding>& table) const {
  std::vector<std::string> problems;
  for (const std::string& name : duplicates_)
    problems.push_back(fmt::format("handler {} registered twice", name));
  std::map<std::string_view, const Binding*> rows;
  // emplace keeps the first row of a handler that several subjects share, so the type check and
  // its message use that row. The API rows all carry raw bytes, so any of them would do.
  for (const Binding& b : table) rows.emplace(b.handler, &b);
  for (const auto& [name, entry] : entries_) {
    auto row = rows.find(name);
    if (row == rows.end()) {
      problems.push_back(fmt::format("handler {} is served by no subject", name));
    } else if (row->second->payload != entry.type) {
      problems.push_back(fmt::format("handler {} takes {}, but {} carries another payload type",
                                     name, entry.typeName, row->second->subject));
    }
  }
  if (problems.empty()) return {};
  std::string text = problems.front();
  for (size_t i = 1; i < problems.size(); ++i) text += "; " + problems[i];
  return Error::New(std::move(text));
}

std::vector<Handlers::Missing> Handlers::Unregistered(const std::vector<Binding>& table) const {
  std::vector<Missing> out;
  // Holds each handler's index in `out`, not a pointer, because push_back may move the elements.
  // With rows A, B, A all unregistered, A gets 0 and B gets 1; the third row finds 0 and adds its
  // subject there.
  std::map<std::string_view, size_t> at;
  for (const Binding& row : table) {
    if (Has(row.handler)) continue;
    auto [it, first] = at.try_emplace(row.handler, out.size());
    if (first) out.push_back(Missing{row.handler, {}});
    std::vector<std::string>& subjects = out[it->second].subjects;
    if (std::find(subjects.begin(), subjects.end(), row.subject) == subjects.end())
      subjects.push_back(row.subject);
  }
  return out;
}

bool Handlers::Bind(qnats::PayloadRegistrar& reg, const Binding& row, CallPool* pool) const {
  auto it = entries_.find(row.handler);
  if (it == entries_.end()) return false;
  // The closure made by Register knows the payload type and picks a plain, pooled or ordinary
  // queue subscription from the row and `pool`. True means it was run, and carries no result from
  // it.
  it->second.add(reg, row, pool);
  return true;
}

}  // namespace tulmar::tulmar
