#pragma once
// Monitoring data: the snapshot of the whole system that monitoring tools
// read, collected afresh for every request on the caller's thread, and its
// two entry points, the API call v1.tulmar.debug.internalmetrics (system
// administrators only, RegisterMonitoring) and GET /internal-metrics of the
// management interface (no authentication: keep it on loopback).
//
// A collection asks every component for its debug report
// (Tulmar::getSystemDebugFromComponents, label "monitoring"), then runs its
// 14 tasks at once, each on a thread of its own: one per component kind and
// one per stored resource. A task builds its lists without the lock and
// stores them under the collection's mutex; a task whose read fails logs
// "failed to retrieve <task> for monitoring, error: ...", clears
// DCSuccessful and stores nothing. Nothing is written and nothing is cached.

#include "ds/agents.h"
#include "ds/certificate.h"
#include "ds/debug.h"
#include "ds/router.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "helpers/time.h"
#include "monitoring/management.h"
#include "monitoring/response.h"

namespace tulmar::dbm {
class MemoryDB;
}

namespace tulmar::tulmar {

class Tulmar;

// The key of the label that carries the tool chain a component was built
// with, in every component's Info.
inline constexpr std::string_view kRuntimeVersionLabel = "cxx_version";

// The snapshot, DCDuration from the start (the component fan-out
// included). Complete also when some task failed; the only error is the
// fan-out's own ("failed to retrieve system debug for monitoring: ...").
helpers::Res<monitoring::Response> RetrieveMonitoringData(Tulmar& t);

// One component entry from its debug report (and the stored record, whose
// heartbeat is read from `hb`: last time and, for agents, Mbps).
monitoring::Tulmar formatTulmarMonData(const ds::TulmarDebug& d);
monitoring::ApiGw formatApiGWMonData(const ds::APIGWDebug& d);
monitoring::Agent formatAgentMonData(const dbm::MemoryDB& hb, const ds::AgentDebug& d, const ds::Agent& a);
monitoring::Router formatRouterMonData(const dbm::MemoryDB& hb, const ds::RouterDebug& d, const ds::Router& r);

// The entry of a certificate that is not on disk, at `now`: remaining days
// rounded down (negative once past its end), valid only with more than a
// day left and, for an ACME certificate, valid stored details in a state
// other than Failed. ACME details that cannot be read leave the entry not
// valid, without renewal error, and set `unreadable`.
monitoring::Cert certificateMonEntry(const ds::CertificateTLS& cert, helpers::Time now, helpers::Error& unreadable);

// GET /internal-metrics: the snapshot as JSON, or as Prometheus text when
// the first "format" value is exactly "prom". A failure answers 500 with
// {"error": "<message>"}.
void MgmtHttpMonitoringHandler(Tulmar& t, monitoring::HTTPResponse& w, const monitoring::HTTPRequest& r);

}  // namespace tulmar::tulmar
