#pragma once
// stats/: what the system reports of itself: the statistics store and its
// API, the statistics by resource and in Prometheus text, their roll-up and
// data point tasks, monitoring, the server's debug report and the system
// debug. It uses the frame (tulmar/*.h, calls/, runtime/), agents/ and
// routers/, and the packages of src/ (dbl, ds, monitoring, qdebug ...).
//
// Statistics reads shared by the statistics API (stats.cc), the reads by
// resource (resource_stats.cc) and GET /stats of the management interface.
//
//   auto seen = VisibleComponents(h.DB(), orgID);   // 500 texts of its own
//   PublishStats(h, reply, q.GetFormat(), page, nullptr);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/query.h"
#include "dbl/quellorstat.h"
#include "ds/agents.h"
#include "ds/api.h"
#include "ds/router.h"
#include "ds/router_health.h"
#include "ds/stats.h"
#include "monitoring/management.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/call_status.h"

namespace tulmar::tulmar::api {

// The agents and the routers an organisation sees (empty query, no
// paging), with their tags.
struct OrgComponents : CallStatus {
  std::vector<ds::Agent> agents;
  std::vector<ds::Router> routers;

  // Their ids, as the statistics restriction takes them.
  dbl::StatsRestriction Restriction() const;
  bool empty() const { return agents.empty() && routers.empty(); }
};
// Fails with 500 "failed to retrieve agents" or "failed to retrieve
// routers" (the read's error as the cause).
OrgComponents VisibleComponents(dbl::DBL& db, int64_t orgID);

// The first decoding of a statistics call, before its parse: the envelope,
// or none once a payload that is no Request is answered (400, the
// decoder's message, no session).
std::optional<ds::Request> DecodeStatsCall(const apiHandler& h, const std::string& reply, std::string_view payload);

// Publishes a statistics reply on `reply`: Count, Format and as RespData
// the series, or for format "prom" their Prometheus text with `health`
// (none when null). The publication's error, an encoding error included.
helpers::Error PublishStats(const apiHandler& h, const std::string& reply, const std::string& format,
                            const dbl::Page<ds::QuellorStat>& page, const std::vector<ds::RoutingHealth>* health);

// GET /stats: every series with its current point, as JSON or with
// ?format=prom as Prometheus text without routing health; no session, no
// header of its own. A failure answers 500 {"error": "<message>"}.
void MgmtHttpStatsHandler(const apiHandler& h, monitoring::HTTPResponse& w, const monitoring::HTTPRequest& r);

}  // namespace tulmar::tulmar::api
