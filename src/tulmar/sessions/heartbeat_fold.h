#pragma once
// A component's heartbeat box holds one heartbeat; a newer one displaces a
// heartbeat whose step has not run yet. Most of a heartbeat is a full state
// report, but some of it is not repeated: an agent sends its status fields
// only in answer to a status request, a router sends only the health
// entries that changed since its last report. FoldHeartbeat hands those on
// to the successor so a displaced heartbeat loses nothing but its place.

#include <memory>
#include <vector>

#include "ds/heartbeat.h"
#include "ds/router_health.h"
#include "tulmar/sessions/session_mailbox.h"

namespace tulmar::tulmar {

// Carries into `successor` what only `displaced` reported.
void FoldHeartbeat(ds::Heartbeat& displaced, ds::Heartbeat& successor);

// Applies a partial health report to `held`: an entry of a known endpoint
// (agent and domain) replaces it, a new one is appended.
void MergeRoutingHealth(std::vector<ds::RoutingHealth>& held, std::vector<ds::RoutingHealth> update);

// The one-heartbeat box of a component session.
std::shared_ptr<Mailbox<ds::Heartbeat>> NewHeartbeatBox();

}  // namespace tulmar::tulmar
