#pragma once
// What building routing configurations shares within one call or one pass
// over many routers (RouterHandler::getRoutingConfiguration):
//
//   auto l = NewLoader(db, RoutingLoaderOptions(false));   // once per pass
//   routingBuildContext ctx = newRoutingBuildContext(**l);
//   qgRoutingRulesCache rules;
//   for (ds::Router& r : routers)                            // the pass's own list
//     auto cfg = rh.getRoutingConfiguration(r, routers, **l, ctx, &rules);
//
// The context and the rules cache fill on first use and are never
// invalidated: every router of the pass sees the same per-organisation
// lists and the same routing set of each group, which ctx.groupSets keeps
// with its JSON bytes and its RoutingSetSHA. Builds of one pass may run on
// several threads: each reads and fills both only under ctx.mu, works on
// its own router record, and the routers list stays unchanged meanwhile.
// Both hold pointers into the loader and the routers list, which must
// outlive them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "dbl/dbl.h"
#include "ds/agents.h"
#include "ds/groups.h"
#include "ds/router.h"
#include "ds/routing.h"
#include "ds/tag.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "tulmar/qtx/eligibility.h"
#include "tulmar/calls/loader.h"

namespace tulmar::tulmar {

// The objects one group's lookup order names, each list in lookup-order
// order; a list nothing was added to stays null.
struct qgRoutingRules {
  ds::List<ds::RoutingPlugin> plugins;
  ds::List<ds::TagRoute> tagRoutes;
  ds::List<ds::ASNRoute> asns;
  ds::List<ds::CIDRRoute> cidrs;
  ds::List<ds::RegExpRoute> regExps;
  ds::List<ds::GeolocationRoute> geolocations;
  ds::List<ds::RejectRoute> rejects;
};

// QTX group id to its resolved objects; one per pass, owned by the caller.
using qgRoutingRulesCache = std::map<int64_t, qgRoutingRules>;

// One group's share of every configuration that serves it: nothing in it
// depends on the router built for.
struct routingGroupSet {
  int64_t orgID = 0;
  const ds::List<ds::Domain>* excludeDomains = nullptr;  // of the group's rule
  // False when no domain is kept: the group then only excludes.
  bool hasSet = false;
  ds::RoutingSet set;
  std::string json;  // the set as the writer encodes it
  std::string sha;   // RoutingSetSHA of the set
  helpers::Error shaErr;  // when the set could not be encoded (json and sha empty)
  std::vector<const ds::Router*> routers;      // running routers of the set
  std::vector<const ds::Agent*> agents;        // taken, in state-row order
  std::vector<const ds::Agent*> stopRouting;   // stop-routing candidates a state row names
};

// The per-pass cache; newRoutingBuildContext makes it from the loader.
struct routingBuildContext {
  agentAccessIndex agentAccess;
  std::vector<ds::Tag> globalTags;                         // organisation 0, loader order
  std::map<int64_t, std::vector<ds::Tag>> orgSpecificTags;  // loader order
  std::map<int64_t, std::vector<ds::QGState>> qgStatesByQG;  // loader order
  std::map<int64_t, ds::List<ds::Tag>> tagCache;
  std::map<int64_t, std::vector<const ds::Router*>> validRouters;
  std::map<int64_t, std::unordered_set<int64_t>> validRouterIDs;
  agentAccessCache validAgents;
  // Group id to its set; filled when a router first sees the group.
  std::map<int64_t, routingGroupSet> groupSets;
  // ExternalSolutionFQDNs, read by the first build of the pass.
  std::optional<helpers::Res<std::map<std::string, std::vector<std::string>>>> upstreamValidations;
  // Held while a build reads or fills the caches above (and the rules cache).
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
};

// The access index, the tags split by organisation and the state rows by
// group from what the loader holds (Tags and QGStates only when loaded);
// the caches start empty.
routingBuildContext newRoutingBuildContext(const Loader& l);

// The routing loader's options in their order: Agents, PrivateTokenOwners,
// QTXGroupOwners, SharedTokens, QTXGroupsForRouting(true), QGStates, Tags,
// ReadOnly, then Routers when `withRouters`.
std::vector<LoadOption> RoutingLoaderOptions(bool withRouters);

// The copy of a gRPC plugin that travels to routers: id, URI, maximum URI
// length, TLS flag, allowed headers and both time-outs.
ds::PluginGRPC routingGRPCPlugin(const ds::PluginGRPC& p);
// For a plugin of type exactly "grpc", reads its gRPC plugin (every
// organisation) and attaches routingGRPCPlugin of it as "plugin"; other
// types are left as they are. The read's error unchanged.
helpers::Error attachGRPCPlugin(dbl::DBL& db, ds::RoutingPlugin& plugin);

}  // namespace tulmar::tulmar
