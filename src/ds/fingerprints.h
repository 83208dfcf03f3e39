#pragma once
// Fingerprints that tell whether a router or an agent holds the
// configuration it should: routing sets and whole routing configurations
// (routers), group deployments (agents), loaded configurations (agent
// heartbeats), and the small operations of QTXDeploy.
//
// FNV-1a 64 values are written in lower-case hexadecimal without leading
// zeros; SHA-256 values as 64 lower-case hexadecimal digits. Agents and
// routers compute some of these themselves, so the inputs are wire
// contracts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ds/agents.h"
#include "ds/groups.h"
#include "ds/heartbeat.h"
#include "ds/router.h"
#include "helpers/res.h"

namespace tulmar::ds {

// FNV-1a 64 of `data` as lower-case hex without leading zeros.
std::string FNV1a64Hex(std::string_view data);
// SHA-256 of `data` as 64 lower-case hex digits.
std::string SHA256Hex(std::string_view data);

// The copy of a set with only what a router's routing depends on, lists in
// a fixed order. Never changes `set`.
RoutingSet normalizeRoutingSet(const RoutingSet& set);
// The copy of agents with only their routing-relevant fields, descending by
// ID. An absent list gives an empty one.
List<Agent> normalizeAgents(const List<Agent>& agents);

// SHA-256 of the JSON of the normalised set; fails with
// "RoutingSetSHA: marshal error: ..." when the set cannot be written as JSON.
helpers::Res<std::string> RoutingSetSHA(const RoutingSet& set);

// FNV-1a 64 of the canonical bytes of the normalised configuration. Sorts
// the caller's UpstreamValidations lists (ascending) in place: do not pass a
// configuration other threads read. Never fails.
helpers::Res<std::string> RoutingConfigSHA(RoutingConfig& config);

// Fingerprint of an agent's deployments from each one's SHA and group ID.
// Sorts `deploys` by group ID in place. Never fails.
helpers::Res<std::string> QTXDeploysSHASimple(std::vector<QTXDeploy>& deploys);

// Content fingerprint of group deployments. Sorts `deploys` by group ID and
// each one's Includes (version, then file ID) and Domains (ID) in place.
// The effective main SHA plays no part. Never fails.
helpers::Res<std::string> QTXDeploysSHA(std::vector<QTXDeploy>& deploys);

// SHA-256 of a loaded configuration without its AgentID.
std::string HashCode(const LoadedQTX& loaded);

// The effective main SHA when set, else MainQTX.SHA.
std::string MainSHA(const QTXDeploy& deploy);
void SetMainEffectiveSHA(QTXDeploy& deploy, std::string sha);
// True when some domain has a certificate (non-zero ID).
bool HasCertificates(const QTXDeploy& deploy);

}  // namespace tulmar::ds
