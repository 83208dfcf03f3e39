// Statistics of one kind of resource: v1.tulmar.<router|agent|tag|qtxgroup|
// domain>.quellorstat. Each narrows the caller's statistics query to the
// resource and to what the caller's organisation sees, then answers the
// series as JSON or Prometheus text (no routing health).

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "dbl/agents.h"
#include "dbl/domains.h"
#include "dbl/perms_repo.h"
#include "dbl/qtx_groups.h"
#include "dbl/routers.h"
#include "dbl/sqlquery.h"
#include "dbl/tags.h"
#include "ds/json.h"
#include "log/log.h"
#include "tulmar/stats/stats.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/calls/list_query.h"
#include "tulmar/calls/parse_request.h"
#include "tulmar/subsystem.h"
#include "tulmar/calls/validate_perms.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

// A decimal integer, the whole text; the error says why not.
Error parseStatsID(std::string_view text, int64_t& out) {
  // from_chars skips no blanks and takes no plus sign, so in "3, 4" the second part " 4" is
  // invalid syntax. For "12a" it has already stored 12 when the end check refuses the text, so a
  // caller must look at the error before it uses out.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Overflow is tested first: a number too large for int64_t reports the range even when other
  // characters follow it.
  if (ec == std::errc::result_out_of_range) return Error::New("value out of range");
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return Error::New("invalid syntax");
  return {};
}

// Splits at each comma and keeps empty parts: "3,,7" gives "3", "" and "7", and an empty text
// gives one empty part. The parts are views into text, so the string behind it must stay alive and
// unchanged while they are in use.
std::vector<std::string_view> statsListParts(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

template <class R>
dbl::Object addressedResource(const Parsed<R, R>& p) {
  // Without an addressed id the record is not the subject of the call, so errors are reported with
  // no object.
  if (p.req.ID == 0) return nullptr;
  return dbl::Object(p.record);
}

// One reading of a resource's statistics, from the parse on: how it fails
// and how it answers.
template <class R>
struct resourceStatsCall {
  // Both references point at the handler's own arguments, so a call object must not outlive the
  // handler that made it.
  const apiHandler& h;
  const std::string& reply;
  // Starts out empty and is filled by the parse; the session may be dereferenced once p.ok() has
  // been checked.
  Parsed<R, R> p;

  // Answers a failure through the error path; always false.
  bool fail(int status, const Error& err) const {
    // The fixed false lets a bool step end with "return c.fail(...)", while the void handlers cast
    // the result away.
    h.HandleError(p.session, addressedResource(p), p.req, err.text(), status, reply, err);
    return false;
  }
  bool fail(const dbl::Outcome& o) const { return fail(o.status, o.err); }

  // Step 4: the statistics query of the call's parameters.
  std::optional<dbl::Query> query() {
    // Reads the parameters as they stand in p.req at this moment, so whatever must not become a
    // filter has to be taken out of the request before this call, as takeTagIDs does.
    auto q = QueryFromRequest<ds::QuellorStat>(p.req);
    if (!q.ok()) {
      fail(400, Error::Wrap(fmt::format("query failed: {}", q.err().text()), q.err()));
      return std::nullopt;
    }
    return std::move(*q);
  }

  // Steps 6 to 9: the read (none when nothing is selected) and the reply.
  // A failed publication is answered with 500 when `answerPublishFailure`,
  // else only logged.
  void answer(dbl::Query q, std::string_view logLine, bool answerPublishFailure, bool nothingSelected = false) {
    // The log line and the format are taken from q here because the read below moves q away.
    log::Debug(fmt::runtime(logLine), p.req.TraceID, q.String());
    const std::string format = q.GetFormat();
    dbl::Page<ds::QuellorStat> page;
    // Makes the item list present but empty, so a call that selects nothing still publishes a page
    // with a list in it.
    page.Items.emplace();
    if (!nothingSelected) {
      // All conditions must be on q by now; the handlers add theirs between query() and answer().
      auto read = h.DB().QuellorStats.GetQuery(p.req.Aggr, std::move(q));
      if (!read.ok()) {
        fail(500, Error::Wrap("query failed, wrong query parameters?", read.err()));
        return;
      }
      page = std::move(*read);
    }
    // An Error tests true when it holds a failure, so !sent below means the reply went out.
    const Error sent = PublishStats(h, reply, format, page, nullptr);
    if (!sent) return;
    // Answering means a second attempt on the same reply subject through HandleError; the router
    // and domain operations pass false and leave it at HandleNatsError.
    if (answerPublishFailure)
      fail(500, Error::Wrap(fmt::format("nats error: {}", sent.text()), sent));
    else
      h.HandleNatsError(sent);
  }
};

// First decoding and parse of the operations that look at the envelope's
// id before the parse: the getter goes in only when an id is given. False
// once the failure is answered.
template <class R>
bool parseResourceStatsCall(resourceStatsCall<R>& c, const qnats::Bytes& payload, const Getter<R>& getter) {
  // A view into payload, decoded twice below: first for the envelope's id alone, then for the full
  // parse.
  const std::string_view text = detail::payloadText(payload);
  const std::optional<ds::Request> first = DecodeStatsCall(c.h, c.reply, text);
  // DecodeStatsCall was given the reply subject and has dealt with the failure itself, so nothing
  // more is sent here.
  if (!first) return false;
  c.p = ParseRequest<R>(c.h.DB(), ds::RequestAction::None, PermLevel::kRead, text,
                        first->ID != 0 ? getter : Getter<R>());
  if (!c.p.ok()) return c.fail(c.p.status, c.p.err);
  return true;
}

// What the router and the agent operations differ in.
struct routerStatsKind {
  using Record = ds::Router;
  // Searched for inside the parameter names, not compared with them: both "router_id" and
  // "quellor_stat.router_id" match.
  static constexpr std::string_view kKey = "router_id";
  // Pasted into the SQL text by componentStats, so it has to stay a constant; identifiers go in as
  // bound values instead.
  static constexpr std::string_view kColumn = "quellor_stat.router_id";
  // Formatted through fmt::runtime, so the compiler does not check the placeholders. This text
  // needs two, the refused part and the reason, kUnknown takes the id, and kLogLine takes the
  // trace id and the query; asking for more arguments than are passed throws at run time.
  static constexpr std::string_view kInvalid = "not a valid router ID: {}, failed to convert ID: {}";
  static constexpr std::string_view kUnknown = "could not get router with id {} from DB";
  static constexpr std::string_view kListFailed = "failed to retrieve routers";
  static constexpr std::string_view kLogLine = "{} api req: quellorstats for routers (query: {})";
  static constexpr bool kAnswerPublishFailure = false;
  static Getter<ds::Router> getter() { return GetterOf(&dbl::routers::GetByIDSecure); }
  // Looks the id up within the caller's organisation; checkNamedComponents turns a failure into a
  // 400 with kUnknown.
  static helpers::Res<ds::Router> byID(dbl::DBL& db, int64_t orgID, int64_t id) {
    return db.Routers.GetByIDSecure(orgID, id);
  }
  // Uses a fresh query, so the caller's own filters do not narrow the list of visible components.
  static helpers::Res<dbl::Page<ds::Router>> visible(dbl::DBL& db, int64_t orgID) {
    return db.Routers.GetByQuery(orgID, dbl::NewQuery());
  }
};

// Must offer the same member names as routerStatsKind, since componentStats and
// checkNamedComponents are written against them. Apart from the names and the repository, it
// differs in answering a failed publication.
struct agentStatsKind {
  using Record = ds::Agent;
  static constexpr std::string_view kKey = "agent_id";
  static constexpr std::string_view kColumn = "quellor_stat.agent_id";
  static constexpr std::string_view kInvalid = "not a valid agent ID: {}, failed to convert ID: {}";
  static constexpr std::string_view kUnknown = "could not get agent with id {} from DB";
  static constexpr std::string_view kListFailed = "failed to retrieve agents";
  static constexpr std::string_view kLogLine = "{} api req: quellorstats for agents (query: {})";
  static constexpr bool kAnswerPublishFailure = true;
  static Getter<ds::Agent> getter() { return GetterOf(&dbl::agents::GetByIDSecure); }
  static helpers::Res<ds::Agent> byID(dbl::DBL& db, int64_t orgID, int64_t id) {
    return db.Agents.GetByIDSecure(orgID, id);
  }
  static helpers::Res<dbl::Page<ds::Agent>> visible(dbl::DBL& db, int64_t orgID) {
    return db.Agents.GetByQuery(orgID, dbl::NewQuery());
  }
};

// A restricted caller's identifiers in every parameter whose key names the
// kind's column: each must parse, be visible and be readable.
template <class K>
bool checkNamedComponents(resourceStatsCall<typename K::Record>& c) {
  auto& p = c.p;
  if (!p.req.Query) return true;
  for (const auto& [key, value] : *p.req.Query) {
    // Parameters that do not mention the column are left to the query builder.
    if (key.find(K::kKey) == std::string::npos) continue;
    for (std::string_view part : statsListParts(value)) {
      int64_t id = 0;
      // An empty part fails here too, so "3," is refused with 400 after 3 has been checked.
      if (Error err = parseStatsID(part, id))
        return c.fail(400, Error::Wrap(fmt::format(fmt::runtime(K::kInvalid), part, err.text()), err));
      auto component = K::byID(c.h.DB(), p.session->OrgID, id);
      if (!component.ok()) return c.fail(400, Error::Wrap(fmt::format(fmt::runtime(K::kUnknown), id), component.err()));
      // Being visible to the organisation is not enough: the account's read permission is checked
      // for each identifier, and the first refusal ends the call with its own status.
      CallStatus allowed = ValidatePerms(c.h.DB(), p.req, *p.session, *component, PermLevel::kRead);
      if (!allowed.ok()) return c.fail(allowed.status, allowed.err);
    }
  }
  return true;
}

// Router and agent statistics: only series of no QTX group; a restricted
// caller's always only of the components its organisation sees, whatever
// operator its own filters use.
template <class K>
void componentStats(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload) {
  resourceStatsCall<typename K::Record> c{h, reply, {}};
  if (!parseResourceStatsCall(c, payload, K::getter())) return;
  auto& p = c.p;
  // Unset means an unrestricted caller and adds no condition. Set but empty means a restricted
  // caller whose organisation sees no component, and the IN condition is still added.
  std::optional<std::vector<int64_t>> visibleIDs;
  if (IsRestrictedCaller(*p.session)) {
    // Runs before the query is built, so a restricted caller that names an unknown component gets
    // an error rather than an empty result.
    if (!checkNamedComponents<K>(c)) return;
    auto seen = K::visible(h.DB(), p.session->OrgID);
    if (!seen.ok()) return (void)c.fail(500, Error::Wrap(std::string(K::kListFailed), seen.err()));
    visibleIDs.emplace();
    for (const auto& r : seen->Items.value_or(std::vector<typename K::Record>{})) visibleIDs->push_back(r.ID);
  }
  auto q = c.query();
  if (!q) return;
  const std::string column(K::kColumn);
  // Conditions are added to the caller's own filters. With id 7 addressed, a router call asks for
  // group 0, router_id = 7 and router_id != 0, plus the visible list for a restricted caller.
  q->Where("quellor_stat.qtx_group_id = ?", int64_t{0});
  if (p.req.ID != 0) q->Where(column + " = ?", p.record.ID);
  q->Where(column + " != ?", int64_t{0});
  if (visibleIDs) q->Where(column + " IN (?)", *visibleIDs);
  c.answer(std::move(*q), K::kLogLine, K::kAnswerPublishFailure);
}

// The payload is taken by value and stays alive through the whole call, which the text views made
// from it rely on.
void RouterQuellorStats(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  componentStats<routerStatsKind>(h, reply, payload);
}

// Same path as the routers, with the agent column, repository and texts.
void AgentQuellorStats(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  componentStats<agentStatsKind>(h, reply, payload);
}

// The ids of the components carrying a listed tag, or any tag when the
// list is empty (assigned tags only).
template <class C>
std::vector<int64_t> carryingTags(const std::vector<C>& components, const std::vector<int64_t>& tagIDs) {
  std::vector<int64_t> out;
  for (const C& c : components) {
    const auto& tags = c.Tags.value_or(std::vector<ds::Tag>{});
    // With tagIDs {4}, a component tagged 2 and 4 is selected and one tagged 2 is not. With no
    // tagIDs, both are selected, and a component without tags is left out either way.
    const bool selected = tagIDs.empty() ? !tags.empty() : std::ranges::any_of(tags, [&](const ds::Tag& t) {
      return std::ranges::find(tagIDs, t.ID) != tagIDs.end();
    });
    if (selected) out.push_back(c.ID);
  }
  return out;
}

// The tag ids of the "tag_id" parameter, which is taken out; parts that
// are no integer are logged and skipped.
std::vector<int64_t> takeTagIDs(ds::Request& req) {
  std::vector<int64_t> ids;
  if (!req.Query) return ids;
  // The key must match exactly here, unlike the substring search of checkNamedComponents.
  auto it = req.Query->find("tag_id");
  if (it == req.Query->end()) return ids;
  for (std::string_view part : statsListParts(it->second)) {
    int64_t id = 0;
    // For "4,x,9" this logs x and returns 4 and 9.
    if (Error err = parseStatsID(part, id)) {
      log::Warning("failed to convert tag ID {} to integer {}", part, err.text());
      continue;
    }
    ids.push_back(id);
  }
  // Must come after the loop, because the parts are views into this entry's value, and before the
  // query is built, so that tag_id is not handed on as a filter.
  req.Query->erase(it);
  return ids;
}

void TagQuellorStats(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  resourceStatsCall<ds::Tag> c{h, reply, {}};
  auto& p = c.p;
  // The getter goes in whether or not an id is given, so there is no first decoding as in
  // parseResourceStatsCall.
  p = ParseRequest<ds::Tag>(h.DB(), ds::RequestAction::None, PermLevel::kRead, detail::payloadText(payload),
                            GetterOf(&dbl::tags::GetByID));
  if (!p.ok()) return (void)c.fail(p.status, p.err);

  const bool restricted = IsRestrictedCaller(*p.session);
  std::vector<int64_t> groups;
  std::vector<ds::Agent> agents;
  std::vector<ds::Router> routers;
  if (restricted) {
    // An empty agent is enough to ask for the resource type under which the permission is stored.
    const std::string agentType = PermObject(ds::Agent{}).ResourceType();
    auto right = h.DB().Perms.GetForOrgAccountResource(p.session->OrgID, p.session->Account.ID, agentType);
    // A failed lookup of the right is treated like a missing one: both end in 403, the failed
    // lookup with its cause wrapped in.
    if (!right.ok() || !right->Read) {
      const Error denied = Error::New("access denied to agents");
      return (void)c.fail(403, right.ok() ? denied : Error::Wrap(denied.text(), right.err()));
    }
    // The organisation's groups widen the group condition below; its agents and routers are the
    // candidates for the tag match.
    auto qgs = h.DB().QTXGroups.GetByQuery(p.session->OrgID, dbl::NewQuery());
    if (!qgs.ok()) return (void)c.fail(500, Errorf("db error while getting QGs, {}", qgs.err()));
    for (const ds::QTXGroup& g : qgs->Items.value_or(std::vector<ds::QTXGroup>{})) groups.push_back(g.ID);
    auto a = h.DB().Agents.GetByQuery(p.session->OrgID, dbl::NewQuery());
    if (!a.ok()) return (void)c.fail(500, Errorf("db error while getting agents, {}", a.err()));
    agents = std::move(a->Items).value_or(std::vector<ds::Agent>{});
    auto r = h.DB().Routers.GetByQuery(p.session->OrgID, dbl::NewQuery());
    if (!r.ok()) return (void)c.fail(500, Errorf("db error while getting routers, {}", r.err()));
    routers = std::move(r->Items).value_or(std::vector<ds::Router>{});
  } else {
    // An unrestricted caller's candidates are all agents and routers, and groups stays empty.
    auto a = h.DB().Agents.GetAll();
    if (!a.ok()) return (void)c.fail(500, Errorf("db error while getting agents, {}", a.err()));
    agents = std::move(*a);
    auto r = h.DB().Routers.GetAll();
    if (!r.ok()) return (void)c.fail(500, Errorf("db error while getting routers, {}", r.err()));
    routers = std::move(*r);
  }

  std::vector<int64_t> tagIDs = takeTagIDs(p.req);
  // An addressed tag joins the listed ones: id 5 with tag_id "4,9" selects components carrying 4,
  // 9 or 5.
  if (p.record.ID != 0) tagIDs.push_back(p.record.ID);
  const std::vector<int64_t> agentIDs = carryingTags(agents, tagIDs);
  const std::vector<int64_t> routerIDs = carryingTags(routers, tagIDs);

  auto q = c.query();
  if (!q) return;
  if (restricted && !groups.empty()) {
    // Zero keeps the series of no group beside those of the visible groups: groups 3 and 8 give IN
    // (3, 8, 0).
    groups.push_back(0);
    q->Where("quellor_stat.qtx_group_id IN (?)", groups);
  } else {
    q->Where("quellor_stat.qtx_group_id = ?", int64_t{0});
  }
  // One condition per kind that has matches, joined by OR when both have. When neither has, no
  // condition is added at all, and the flag passed to answer() below skips the read; without it
  // the query would run with no component restriction.
  if (!agentIDs.empty() && routerIDs.empty())
    q->Where("quellor_stat.agent_id IN (?)", agentIDs);
  else if (agentIDs.empty() && !routerIDs.empty())
    q->Where("quellor_stat.router_id IN (?)", routerIDs);
  else if (!agentIDs.empty())
    q->Where("(quellor_stat.agent_id IN (?) OR quellor_stat.router_id IN (?))", agentIDs, routerIDs);
  c.answer(std::move(*q), "{} api req: quellorstats for tags (query: {})", true,
           agentIDs.empty() && routerIDs.empty());
}

void QTXGroupQuellorStats(const apiHandler& h, const std::string&, const std::string& reply,
                          qnats::Bytes payload) {
  resourceStatsCall<ds::QTXGroup> c{h, reply, {}};
  if (!parseResourceStatsCall(c, payload, GetterOf(&dbl::qtxGroups::GetByID))) return;
  auto& p = c.p;
  auto q = c.query();
  if (!q) return;
  // An addressed group is matched by its own id; otherwise series of no group are excluded, and a
  // restricted caller is held to its organisation's groups.
  if (p.req.ID != 0) {
    q->Where("quellor_stat.qtx_group_id = ?", p.record.ID);
  } else {
    q->Where("quellor_stat.qtx_group_id != ?", int64_t{0});
    if (IsRestrictedCaller(*p.session)) {
      auto qgs = h.DB().QTXGroups.GetByQuery(p.session->OrgID, dbl::NewQuery());
      if (!qgs.ok()) return (void)c.fail(500, Errorf("db error while getting QGs, {}", qgs.err()));
      std::vector<int64_t> ids;
      for (const ds::QTXGroup& g : qgs->Items.value_or(std::vector<ds::QTXGroup>{})) ids.push_back(g.ID);
      // Ends with 404 before an IN condition with an empty list could be built.
      if (ids.empty()) return (void)c.fail(404, Error::New("no qtxgroups found."));
      q->Where("quellor_stat.qtx_group_id IN (?)", ids);
    }
  }
  c.answer(std::move(*q), "{} api req: quellorstats for qtxgroup (query: {})", true);
}

void DomainQuellorStats(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  resourceStatsCall<ds::Domain> c{h, reply, {}};
  if (!parseResourceStatsCall(c, payload, GetterOf(&dbl::domains::GetByID))) return;
  auto& p = c.p;
  auto q = c.query();
  if (!q) return;
  if (p.req.ID != 0)
    q->Where("quellor_stat.domain_id = ?", p.record.ID);
  else
    q->Where("quellor_stat.domain_id != ?", int64_t{0});
  // Applies to an addressed domain as well: the list is added on top of the domain_id condition
  // above, so both must hold for a series.
  if (IsRestrictedCaller(*p.session)) {
    auto domains = h.DB().Domains.GetByQuery(p.session->OrgID, dbl::NewQuery());
    if (!domains.ok()) return (void)c.fail(500, Errorf("db error while getting domains, {}", domains.err()));
    std::vector<int64_t> ids;
    for (const ds::Domain& d : domains->Items.value_or(std::vector<ds::Domain>{})) ids.push_back(d.ID);
    // Reached also when an id was given: an organisation that sees no domains gets 404 instead of
    // an empty series list.
    if (ids.empty()) return (void)c.fail(404, Error::New("no domains found."));
    q->Where("quellor_stat.domain_id IN (?)", ids);
  }
  c.answer(std::move(*q), "{} api req: quellorstats for domains (query: {})", false);
}

}  // namespace
}  // namespace api

// The handlers sit in an unnamed namespace, so this table is how the rest of the program reaches
// them; the names are plain strings the compiler cannot check.
void RegisterResourceStats(Subsystem& s) {
  s.Handler("apiHandler.RouterQuellorStats", &api::RouterQuellorStats);
  s.Handler("apiHandler.AgentQuellorStats", &api::AgentQuellorStats);
  s.Handler("apiHandler.TagQuellorStats", &api::TagQuellorStats);
  s.Handler("apiHandler.QTXGroupQuellorStats", &api::QTXGroupQuellorStats);
  s.Handler("apiHandler.DomainQuellorStats", &api::DomainQuellorStats);
}

}  // namespace tulmar::tulmar
