#pragma once
// Statistics in Prometheus text: the counter series of a statistics read,
// and optionally the routers' routing health, as one exposition text.
//
//   std::string text = api::ConvertToPrometheus(h, page->Items.value_or({}), health);
//
// One family per written metric name ("Pool.Queue-Length" becomes
// quellor_zaruzivara_pool_queue_length): HELP and TYPE from its first
// series, one sample per series that has a point (its first point), then
// an empty line. Counter names that clean to one metric name share a
// family, so the text never repeats a HELP line. Routing health, when
// given, follows as the status and the probe-time families.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ds/router_health.h"
#include "ds/stats.h"
#include "tulmar/calls/api_handler.h"

namespace tulmar::tulmar::api {

// Display names by identifier, for the name labels.
struct PrometheusNames {
  std::map<int64_t, std::string> agents, routers, domains, qtxGroups;
};

// Looks up the names of every agent, router, domain and QTX group the
// series (those with a point) and the health entries name: four statements
// on h.DB(), one per kind, also when there is nothing to look up. A failed
// lookup is logged at warning level ("failed to lookup agents for
// prometheus output: <err>") and leaves that kind without names; the
// conversion never fails.
std::string ConvertToPrometheus(const apiHandler& h, const std::vector<ds::QuellorStat>& series,
                                const std::vector<ds::RoutingHealth>& routingHealth);

// The conversion with the names already looked up; appends to out.
void WritePrometheus(std::string& out, const std::vector<ds::QuellorStat>& series,
                     const std::vector<ds::RoutingHealth>& routingHealth, const PrometheusNames& names);

// The label text between the braces of one sample, agent, QTX group,
// router, domain in that order: a label with a name is followed by ", ",
// an identifier alone by ","; zero identifiers are left out and the end is
// trimmed: `agent_id="3",router_id="7", router_name="r7"`.
std::string generatePrometheusLabels(int64_t agentID, int64_t routerID, int64_t qtxGroupID, int64_t domainID,
                                     const std::map<int64_t, std::string>& agentNames,
                                     const std::map<int64_t, std::string>& routerNames,
                                     const std::map<int64_t, std::string>& qtxGroupNames,
                                     const std::map<int64_t, std::string>& domainNames);

}  // namespace tulmar::tulmar::api
