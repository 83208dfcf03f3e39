// The statistics store through the API: v1.tulmar.stats.read, .delete and
// .descr, and GET /stats of the management interface. A caller other than
// a system administrator acting as itself reads and deletes only series
// of the agents and routers its organisation sees.

#include "tulmar/stats/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/agents.h"
#include "dbl/routers.h"
#include "dbl/sqlquery.h"
#include "ds/json.h"
#include "ds/types.h"
#include "log/log.h"
#include "tulmar/stats/quellorstat.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/calls/list_query.h"
#include "tulmar/calls/parse_request.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/calls/validate_perms.h"

namespace tulmar::tulmar {
namespace api {

using helpers::Error;

// Copies the ids into two separate lists, in the order of the reads. When both lists come out
// empty the result is still a restriction, not the absence of one, so the callers in stats.cc look
// at empty() as well and then leave the store alone.
dbl::StatsRestriction OrgComponents::Restriction() const {
  dbl::StatsRestriction r;
  for (const ds::Agent& a : agents) r.AgentIDs.push_back(a.ID);
  for (const ds::Router& x : routers) r.RouterIDs.push_back(x.ID);
  return r;
}

// Both reads must succeed before either list is filled: when the routers fail, the agents already
// read are dropped. A failed result therefore also reports empty(), and a caller has to test ok()
// first, or a failed read would pass for an organisation that sees nothing.
OrgComponents VisibleComponents(dbl::DBL& db, int64_t orgID) {
  OrgComponents out;
  auto agents = db.Agents.GetByQuery(orgID, dbl::NewQuery());
  if (!agents.ok()) {
    out.status = 500;
    out.err = Error::Wrap("failed to retrieve agents", agents.err());
    return out;
  }
  auto routers = db.Routers.GetByQuery(orgID, dbl::NewQuery());
  if (!routers.ok()) {
    out.status = 500;
    out.err = Error::Wrap("failed to retrieve routers", routers.err());
    return out;
  }
  // A page without a list becomes an empty vector here, so users of OrgComponents can iterate
  // without a check.
  out.agents = std::move(agents->Items).value_or(std::vector<ds::Agent>{});
  out.routers = std::move(routers->Items).value_or(std::vector<ds::Router>{});
  return out;
}

// prepareStatsQuery uses the result only as a yes or no; ParseRequest then decodes the same text
// again. The session argument is null because no session has been established at this point.
std::optional<ds::Request> DecodeStatsCall(const apiHandler& h, const std::string& reply, std::string_view payload) {
  auto first = ds::Unmarshal<ds::Request>(payload);
  if (first.ok()) return std::move(*first);
  h.HandleError(nullptr, nullptr, nullptr, first.err().text(), 400, reply, first.err());
  return std::nullopt;
}

Error PublishStats(const apiHandler& h, const std::string& reply, const std::string& format,
                   const dbl::Page<ds::QuellorStat>& page, const std::vector<ds::RoutingHealth>* health) {
  // An engaged but empty list, so that *series below is valid for a page without Items. It is
  // static because `series` refers to it, and having the same const type as page.Items lets the
  // conditional bind either one without a copy.
  static const ds::List<ds::QuellorStat> kNoSeries = std::vector<ds::QuellorStat>{};
  static const std::vector<ds::RoutingHealth> kNoHealth;
  const ds::List<ds::QuellorStat>& series = page.Items ? page.Items : kNoSeries;
  ds::Response resp;
  resp.Count = page.Total;
  resp.Format = format;
  std::string json;
  // Only the exact format "prom" selects the Prometheus text, which is embedded as one escaped
  // JSON string because RespData carries JSON. Every other format, the empty one included, sends
  // the series list itself and ignores `health`.
  if (format == "prom") {
    ds::AppendJSONString(json, ConvertToPrometheus(h, *series, health ? *health : kNoHealth));
  } else if (Error err = ds::AppendJSON(json, *ds::TypeOf<ds::List<ds::QuellorStat>>(), &series)) {
    // Nothing has been published yet at this point, so the caller still owes the requester an
    // answer.
    return err;
  }
  resp.RespData = ds::Any::FromNormalizedJSON(std::move(json));
  return h.PublishResponse(reply, resp);
}

namespace {

using AgentCall = Parsed<ds::Agent, ds::Agent>;

// What the read and the delete share up to their store call: the first
// decoding, the parse, the query and the organisation's restriction.
struct statsQuery {
  AgentCall p;
  // Set by restrictStatsQuery and moved into the store call, so whatever is needed from it, such
  // as the format, must be read before that call.
  std::optional<dbl::Query> q;
  // None means an unrestricted caller, for whom the store call and statsHealth do no narrowing.
  std::optional<dbl::StatsRestriction> restriction;
  std::vector<int64_t> routers;  // a restricted caller's, for the health
  // True only for a restricted caller whose organisation has neither agents nor routers; the store
  // call is then skipped and the reply still succeeds.
  bool nothingVisible = false;
};

// False once the failure is answered.
bool prepareStatsQuery(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload, PermLevel level,
                       statsQuery& s) {
  const std::string_view text = detail::payloadText(payload);
  // An undecodable payload is answered inside DecodeStatsCall, so only the false result is passed
  // on; answering here too would reply twice.
  if (!DecodeStatsCall(h, reply, text)) return false;
  s.p = ParseRequest<ds::Agent>(h.DB(), ds::RequestAction::None, level, text);
  AgentCall& p = s.p;
  if (!p.ok()) {
    h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
    return false;
  }
  return true;
}

// Kept apart from prepareStatsQuery so that AllStats can change the request's Query between the
// two; whatever is still in it here goes into the store query. Returns false once the failure is
// answered, like prepareStatsQuery.
bool restrictStatsQuery(const apiHandler& h, const std::string& reply, statsQuery& s) {
  AgentCall& p = s.p;
  auto q = QueryFromRequest<ds::QuellorStat>(p.req);
  if (!q.ok()) {
    const Error err = helpers::Errorf("query failed: {}", q.err().text());
    h.HandleError(p.session, nullptr, p.req, err.text(), 400, reply, q.err());
    return false;
  }
  s.q = std::move(*q);
  log::Debug("{} api req: statistics (query: {})", p.req.TraceID, s.q->String());
  // Returning here leaves `restriction` unset and nothingVisible false, which is what lets the
  // store call cover every organisation's series.
  if (!IsRestrictedCaller(*p.session)) return true;
  OrgComponents seen = VisibleComponents(h.DB(), p.session->OrgID);
  if (!seen.ok()) {
    h.HandleError(p.session, nullptr, p.req, seen.err.text(), seen.status, reply, seen.err);
    return false;
  }
  s.nothingVisible = seen.empty();
  s.restriction = seen.Restriction();
  s.routers = s.restriction->RouterIDs;
  return true;
}

// Accepts a success as well and then does nothing, so the handlers can pass their publication
// result straight in. For the read, that result may also be an encoding error from PublishStats,
// which gets the same prefix.
void replyNatsFailed(const apiHandler& h, const AgentCall& p, const std::string& reply, const Error& err) {
  if (!err) return;
  h.HandleError(p.session, nullptr, p.req, fmt::format("nats error: {}", err.text()), 500, reply, err);
}

// The routing health the read's Prometheus text shows: every live router
// session's, for a restricted caller only of the organisation's routers.
std::vector<ds::RoutingHealth> statsHealth(const apiHandler& h, const statsQuery& s) {
  std::vector<ds::RoutingHealth> all;
  // Without a server, or without its `rh`, the list stays empty and the output simply has no
  // routing health.
  if (h.Server() != nullptr && h.Server()->rh) all = h.Server()->rh->GetAllRoutingHealth();
  if (!s.restriction) return all;
  // With visible routers 3 and 7, entries for routers 3 and 5 are reduced to the one for 3. An
  // empty router list removes every entry, as for an organisation that sees only agents.
  std::erase_if(all, [&](const ds::RoutingHealth& e) { return std::ranges::find(s.routers, e.RouterID) == s.routers.end(); });
  return all;
}

void AllStats(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  statsQuery s;
  if (!prepareStatsQuery(h, reply, payload, PermLevel::kRead, s)) return;
  AgentCall& p = s.p;
  bool withHealth = true;
  if (p.req.Query) {
    auto it = p.req.Query->find("ignore-rh");
    // "ignore-rh" is an option of this call, not a filter on series, so it is erased before
    // restrictStatsQuery builds the store query from the same map. Only the exact value "true"
    // counts; with another value the key stays in the map.
    if (it != p.req.Query->end() && it->second == "true") {
      log::Debug("routing healths are being ignored in the statistics output");
      p.req.Query->erase(it);
      withHealth = false;
    }
  }
  if (!restrictStatsQuery(h, reply, s)) return;
  // Read now because the store call below moves the query away.
  const std::string format = s.q->GetFormat();
  dbl::Page<ds::QuellorStat> page;
  page.Items.emplace();
  if (!s.nothingVisible) {
    auto read = h.DB().QuellorStats.GetQuery(p.req.Aggr, std::move(*s.q), s.restriction);
    if (!read.ok())
      return h.HandleError(p.session, nullptr, p.req, "query failed, wrong query parameters?", 500, reply,
                           read.err());
    page = std::move(*read);
  }
  std::vector<ds::RoutingHealth> health;
  // The health is gathered only when the Prometheus text will show it. For other formats the
  // pointer handed on refers to an empty list, which PublishStats does not look at.
  if (withHealth && format == "prom") health = statsHealth(h, s);
  replyNatsFailed(h, p, reply, PublishStats(h, reply, format, page, withHealth ? &health : nullptr));
}

// Follows the same steps as the read but asks for write permission. The restriction is built the
// same way, so a restricted caller cannot delete series outside its organisation's agents and
// routers.
void DeleteStats(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  statsQuery s;
  if (!prepareStatsQuery(h, reply, payload, PermLevel::kWrite, s)) return;
  if (!restrictStatsQuery(h, reply, s)) return;
  AgentCall& p = s.p;
  ds::Response resp;
  resp.Format = s.q->GetFormat();
  // Stays 0 when the caller sees no component: that delete is answered as a success that removed
  // nothing.
  resp.Count = 0;
  if (!s.nothingVisible) {
    auto gone = h.DB().QuellorStats.Delete(std::move(*s.q), s.restriction);
    if (!gone.ok())
      return h.HandleError(p.session, nullptr, p.req, "query failed, wrong query parameters?", 500, reply,
                           gone.err());
    resp.Count = *gone;
  }
  std::string empty;
  ds::AppendJSONString(empty, "");
  resp.RespData = ds::Any::FromNormalizedJSON(std::move(empty));
  replyNatsFailed(h, p, reply, h.PublishResponse(reply, resp));
}

// Does without the statsQuery steps, since GetDescr takes neither a query nor a restriction: every
// caller that passes the parse with read permission gets the same descriptions.
void DescrStats(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  auto p = ParseRequest<ds::Any, dbl::Object>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                              detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  auto descr = h.DB().QuellorStats.GetDescr();
  if (!descr.ok()) {
    const Error err = helpers::Errorf("failed to get statistic descriptions, {}", descr.err());
    return h.HandleError(p.session, nullptr, p.req, err.text(), 500, reply, err);
  }
  ds::Response resp;
  const ds::List<ds::StatDescr> listed = std::move(*descr);
  std::string json;
  // HandleNatsError is not given the reply subject, so unlike in the read and the delete, an
  // encoding or publication failure is not answered to the requester from here.
  if (Error err = ds::AppendJSON(json, *ds::TypeOf<ds::List<ds::StatDescr>>(), &listed))
    return h.HandleNatsError(err);
  resp.RespData = ds::Any::FromNormalizedJSON(std::move(json));
  h.HandleNatsError(h.PublishResponse(reply, resp));
}

// The error reply of GET /stats: `message` with the error's text in its
// placeholder (when it has one) as the body's "error", and the same line
// in the log.
void mgmtStatsFailed(monitoring::HTTPResponse& w, std::string_view message, const Error& err) {
  // The placeholder decides whether the client sees the cause. "query failed, wrong query
  // parameters?" has none, so the body holds just that text and the log line adds the error; the
  // JSON output message has one, so the error's text appears in both.
  const bool placeholder = message.find("{}") != std::string_view::npos;
  const std::string filled =
      placeholder ? fmt::format(fmt::runtime(message), err.text()) : std::string(message);
  if (placeholder)
    log::Error("{}", filled);
  else
    log::Error("{} {}", filled, err.text());
  w.Status = 500;
  w.Body = "{\"error\": ";
  ds::AppendJSONString(w.Body, filled);
  w.Body += '}';
}

}  // namespace

// Passes no restriction to the store, so the output spans all organisations. Of the request only
// the "format" value is read; other query parameters have no effect.
void MgmtHttpStatsHandler(const apiHandler& h, monitoring::HTTPResponse& w, const monitoring::HTTPRequest& r) {
  auto page = h.DB().QuellorStats.GetQuery("", dbl::NewQuery());
  if (!page.ok()) return mgmtStatsFailed(w, "query failed, wrong query parameters?", page.err());
  // Makes *series valid for the Prometheus branch even when the store returned no list.
  if (!page->Items) page->Items.emplace();
  const ds::List<ds::QuellorStat>& series = page->Items;
  if (r.QueryValue("format") == "prom") {
    w.Status = 200;
    w.Body = ConvertToPrometheus(h, *series, {});
    return;
  }
  auto json = ds::Marshal(series);
  if (!json.ok()) return mgmtStatsFailed(w, "failed to output monitoring data as JSON data: {}", json.err());
  w.Status = 200;
  w.Body = std::move(*json);
}

}  // namespace api

// Does nothing when the Subsystem is collecting periodic tasks, because Handler then has no
// Handlers to register with.
void RegisterStats(Subsystem& s) {
  s.Handler("apiHandler.AllStats", &api::AllStats);
  s.Handler("apiHandler.DeleteStats", &api::DeleteStats);
  s.Handler("apiHandler.DescrStats", &api::DescrStats);
}

}  // namespace tulmar::tulmar
