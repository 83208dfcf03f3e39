// The routing configuration of one router from the loaded state of the
// fleet (tulmar/routers/routing_build.h).

#include "tulmar/routers/routing_build.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dbl/certificates_tls.h"
#include "dbl/router_states.h"
#include "dbl/routers.h"
#include "ds/fingerprints.h"
#include "ds/json.h"
#include "log/log.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

// Builds one router's routing configuration from loaded fleet state, fingerprints it and, when the
// fingerprint changed, stores the served groups and the new value. The context made here is handed
// to the builds of a pass, so organisation views, tags and finished group sets are computed once
// and reused. It keeps pointers into the loaded state and the router list, so both must outlive it
// unchanged. Builds may run side by side: shared parts are touched under `ctx.mu`, while the
// router's own certificate read and state writes run outside it.
routingBuildContext newRoutingBuildContext(const Loader& l) {
  routingBuildContext ctx;
  ctx.agentAccess = buildAgentAccessIndex(l);
  if (l.Has(LoadType::Tags))
    for (const ds::Tag& t : eligibilityItems(l.GetTags())) {
      if (t.OrgID == 0)
        ctx.globalTags.push_back(t);
      else
        ctx.orgSpecificTags[t.OrgID].push_back(t);
    }
  // Without loaded states the index stays empty and the build falls back to the rows held by each
  // group.
  if (l.Has(LoadType::QGStates))
    for (const ds::QGState& s : eligibilityItems(l.GetQGStates())) ctx.qgStatesByQG[s.QTXGroupID].push_back(s);
  return ctx;
}

// `withRouters` is needed when the build will be given an empty router list, because it then takes
// the routers from the loader.
std::vector<LoadOption> RoutingLoaderOptions(bool withRouters) {
  std::vector<LoadOption> opts{Agents(),         PrivateTokenOwners(), QTXGroupOwners(), SharedTokens(),
                               QTXGroupsForRouting(true), QGStates(),  Tags(),           ReadOnly()};
  if (withRouters) opts.push_back(Routers());
  return opts;
}

namespace {

template <class T>
ds::List<T> listOf(std::vector<T> items, bool emptyIsNull) {
  if (items.empty() && emptyIsNull) return std::nullopt;
  return items;
}

// The record's values of an id-keyed map of pointers, by id.
template <class T>
std::vector<T> valuesOf(const std::map<int64_t, const T*>& m) {
  // The map yields ascending ids, so groups met in the order 9, 2, 5 still give 2, 5, 9 and the
  // list does not depend on the order of discovery.
  std::vector<T> out;
  out.reserve(m.size());
  for (const auto& [id, p] : m) out.push_back(*p);
  return out;
}

// The pass's state of one organisation, made on its first group.
struct orgView {
  // Both point at entries owned by the context.
  const std::vector<const ds::Router*>* routers;
  const std::unordered_set<int64_t>* routerIDs;
};

// Only the first call for an organisation scans `routers`; later ones return the stored result.
// All builds sharing a context must therefore pass the same routers. The caller holds `ctx.mu`.
orgView viewOf(routingBuildContext& ctx, int64_t org, const std::vector<ds::Router>& routers) {
  auto it = ctx.validRouters.find(org);
  if (it == ctx.validRouters.end()) {
    std::vector<const ds::Router*> visible;
    std::unordered_set<int64_t> ids;
    for (const ds::Router& r : routers)
      if (ctx.agentAccess.usableBy(r.PrivateTokenID, org, true)) {
        visible.push_back(&r);
        ids.insert(r.ID);
      }
    it = ctx.validRouters.emplace(org, std::move(visible)).first;
    ctx.validRouterIDs[org] = std::move(ids);
  }
  return {&it->second, &ctx.validRouterIDs[org]};
}

// Global tags come first, then the organisation's own; an organisation id of 0 or less gets the
// global ones alone. An empty result is cached as null, so it is not worked out again. The caller
// holds `ctx.mu`.
const ds::List<ds::Tag>& tagsOf(routingBuildContext& ctx, int64_t org) {
  auto it = ctx.tagCache.find(org);
  if (it != ctx.tagCache.end()) return it->second;
  std::vector<ds::Tag> tags = ctx.globalTags;
  if (org > 0)
    if (auto own = ctx.orgSpecificTags.find(org); own != ctx.orgSpecificTags.end())
      tags.insert(tags.end(), own->second.begin(), own->second.end());
  return ctx.tagCache.emplace(org, listOf(std::move(tags), true)).first->second;
}

// The group's domains less those its own rule excludes, each certificate
// blanked unless it may be deployed.
std::vector<ds::Domain> keptDomains(const ds::QTXGroup& group) {
  // The group must have routing rules; the build skips groups without them before calling this.
  std::unordered_set<int64_t> excluded;
  for (const ds::Domain& d : eligibilityItems(group.RoutingRules->ExcludeDomains)) excluded.insert(d.ID);
  std::vector<ds::Domain> out;
  for (const ds::Domain& d : eligibilityItems(group.Domains)) {
    if (excluded.count(d.ID) != 0) continue;
    auto deployable = d.Certificate.IsDeployable();
    if (!deployable.ok())
      log::Error("error while fetching cert {} for Router deployment: {}", d.Certificate.ID, deployable.err());
    // A failed check counts as not deployable: the domain is still routed, but with an empty
    // certificate. The blanking is done on a copy, since the loaded domain is shared.
    if (deployable.ok() && *deployable) {
      out.push_back(d);
    } else {
      ds::Domain blank = d;
      blank.Certificate = ds::CertificateTLS();
      out.push_back(std::move(blank));
    }
  }
  return out;
}

}  // namespace

// `router` is also an output: its SHA is updated when the configuration changed. Error results
// carry the configuration as far as it was built.
Res<ds::RoutingConfig> RouterHandler::getRoutingConfiguration(ds::Router& router,
                                                               const std::vector<ds::Router>& routers,
                                                               const Loader& l, routingBuildContext& ctx,
                                                               qgRoutingRulesCache* rulesCache) {
  dbl::DBL& db = *tulmar->dbl;
  ds::RoutingConfig cfg;
  const std::vector<ds::Router>& routerList = routers.empty() ? eligibilityItems(l.GetRouters()) : routers;

  std::map<int64_t, const ds::Agent*> agents;
  std::map<int64_t, const ds::Agent*> stopRouting;
  std::map<int64_t, const ds::Domain*> excludes;
  std::map<int64_t, const ds::Router*> setRouters;
  std::vector<int64_t> served;
  std::vector<ds::RoutingSet> sets;
  // The candidates' ids per eligibility result, for matching state rows.
  std::map<agentAccessCacheKey, std::unordered_map<int64_t, const ds::Agent*>> byID;
  AgentRefs loaded;
  bool loadedRefs = false;

  // What the pass shares is read and filled under its lock; the rest of the
  // build runs beside the other builds of the pass.
  std::unique_lock shared(*ctx.mu);
  // Moves `sets` out, so it may run once per build. Agents and Routers become null when empty,
  // while the other two id-keyed lists stay present and empty.
  auto finish = [&] {
    cfg.Agents = listOf(valuesOf(agents), true);
    cfg.StopRoutingAgents = valuesOf(stopRouting);
    cfg.ExcludeDomains = valuesOf(excludes);
    cfg.Routers = listOf(valuesOf(setRouters), true);
    cfg.RoutingSets = std::move(sets);
  };

  for (const ds::QTXGroup& group : eligibilityItems(l.GetQTXGroups())) {
    if (group.RoutingRulesID == 0 || !group.RoutingRules) continue;
    const ds::RoutingRules& rule = *group.RoutingRules;
    if (eligibilityItems(rule.ExternalRoutes).empty() && eligibilityItems(group.Domains).empty()) continue;
    const int64_t org = ctx.agentAccess.groupOwner(group.ID);
    const orgView view = viewOf(ctx, org, routerList);
    if (view.routerIDs->count(router.ID) == 0) continue;
    // Recorded before the set is looked at, so a group with external routes but no domains still
    // contributes its exclusions.
    for (const ds::Domain& d : eligibilityItems(rule.ExcludeDomains)) excludes.emplace(d.ID, &d);

    // The first build to reach a group makes its set for all later ones, so nothing stored in it
    // may depend on `router`.
    auto cached = ctx.groupSets.find(group.ID);
    if (cached == ctx.groupSets.end()) {
      routingGroupSet gs;
      gs.orgID = org;
      gs.excludeDomains = &rule.ExcludeDomains;
      std::vector<ds::Domain> domains = keptDomains(group);
      if (!domains.empty()) {
        gs.hasSet = true;
        ds::RoutingSet& set = gs.set;
        set.Domains = std::move(domains);
        set.RouterIDs = ds::EmptyList<int64_t>();
        // Only running routers are listed, although the visibility check above accepts any state:
        // a router that is not running can receive a set that does not name it.
        for (const ds::Router* r : *view.routers)
          if (r->State == ds::NodeState::Running) {
            set.RouterIDs->push_back(r->ID);
            gs.routers.push_back(r);
          }

        if (!loadedRefs) {
          loaded = RefsOf(l.GetAgents());
          loadedRefs = true;
        }
        const AgentRefs candidates = validAgentsForQGWithIndex(ctx.agentAccess, group, loaded, false, &ctx.validAgents);
        // Groups with equal keys share one id index, so the key must cover everything the
        // candidate list depends on, including the `false` passed above.
        const agentAccessCacheKey key{org, false, group.Root};
        auto idx = byID.find(key);
        if (idx == byID.end()) {
          std::unordered_map<int64_t, const ds::Agent*> m;
          for (const ds::Agent* a : candidates) m.emplace(a->ID, a);
          idx = byID.emplace(key, std::move(m)).first;
        }
        auto states = ctx.qgStatesByQG.find(group.ID);
        const std::vector<ds::QGState>& rows =
            states != ctx.qgStatesByQG.end() ? states->second : eligibilityItems(group.AgentStates);
        set.Agents = ds::EmptyList<int64_t>();
        for (const ds::QGState& st : rows) {
          auto c = idx->second.find(st.AgentID);
          // A state row alone is not enough: an agent that is no longer a candidate for the group
          // is left out.
          if (c == idx->second.end()) continue;
          if (c->second->StopRouting) {
            gs.stopRouting.push_back(c->second);
          } else {
            set.Agents->push_back(c->second->ID);
            gs.agents.push_back(c->second);
          }
        }
        set.Tags = tagsOf(ctx, org);

        auto resolved = loadQGRoutingRules(group, rulesCache);
        // The group is not cached on this path, so a later build tries its rules again; the sets
        // finished before it are still returned.
        if (!resolved.ok()) {
          finish();
          return Res<ds::RoutingConfig>(std::move(cfg), resolved.err());
        }
        set.Rule = rule;
        set.QTXGroupID = group.ID;
        set.Plugins = std::move(resolved->plugins);
        set.TagRoutes = std::move(resolved->tagRoutes);
        set.ASNs = std::move(resolved->asns);
        set.CIDRs = std::move(resolved->cidrs);
        set.RegExps = std::move(resolved->regExps);
        set.Geolocations = std::move(resolved->geolocations);
        set.Rejects = std::move(resolved->rejects);

        // Done once the set is complete. A failure here does not stop the build: the error is kept
        // with the group and the set is still used.
        auto json = ds::Marshal(set);
        auto sha = ds::RoutingSetSHA(set);
        if (json.ok() && sha.ok()) {
          gs.json = std::move(json).value();
          gs.sha = std::move(sha).value();
        } else {
          gs.shaErr = json.ok() ? sha.err() : json.err();
        }
      }
      // Groups without a set are cached too, which spares later builds the domain check.
      cached = ctx.groupSets.emplace(group.ID, std::move(gs)).first;
    }

    const routingGroupSet& gs = cached->second;
    if (!gs.hasSet) continue;
    sets.push_back(gs.set);
    served.push_back(group.ID);
    for (const ds::Router* r : gs.routers) setRouters.emplace(r->ID, r);
    for (const ds::Agent* a : gs.agents) agents.emplace(a->ID, a);
    for (const ds::Agent* a : gs.stopRouting) stopRouting.emplace(a->ID, a);
  }
  // What follows copies from maps local to this build, so other builds need not wait for it.
  shared.unlock();
  finish();

  // The certificate comes from a fresh read of the row. A failed read ends the build, but a failed
  // deployability check only leaves the default certificate out.
  if (router.Certificate.ID > 0) {
    auto full = db.Routers.GetByIDInsecure(0, router.ID);
    if (!full.ok()) {
      log::Error("failed to get router with ID: {} from database, {}", router.ID, full.err());
      return Res<ds::RoutingConfig>(std::move(cfg), Errorf("err: {}", full.err()));
    }
    auto deployable = full->Certificate.IsDeployable();
    if (!deployable.ok())
      log::Error("error while fetching cert {} for Router/Geolocation deployment: {}", full->Certificate.ID,
                 deployable.err());
    else if (*deployable)
      cfg.DefaultCertificate = std::move(full->Certificate);
  }

  cfg.UID = tulmar->UID;
  shared.lock();
  // Fetched once per pass, with the lock held so that parallel builds wait for the one result. A
  // failure is kept as well, and each build then leaves the validations unset.
  if (!ctx.upstreamValidations) {
    ctx.upstreamValidations = db.CertificatesTLS.ExternalSolutionFQDNs();
    if (!ctx.upstreamValidations->ok())
      log::Error("could not retrieve upstream validation FQDNs: {}", ctx.upstreamValidations->err());
  }
  if (ctx.upstreamValidations->ok()) {
    cfg.UpstreamValidations.emplace();
    for (const auto& [fqdn, names] : **ctx.upstreamValidations) cfg.UpstreamValidations->emplace(fqdn, names);
  }
  shared.unlock();

  // Every other field must be filled before this point, or a change in it would go unnoticed by
  // the comparison below.
  auto sha = ds::RoutingConfigSHA(cfg);
  if (!sha.ok()) {
    log::Error("failed to generate routing SHA: {}", sha.err());
    return Res<ds::RoutingConfig>(std::move(cfg), sha.err());
  }
  cfg.SHA = *sha;

  // An unchanged fingerprint costs no write. Otherwise the state rows come first: with groups 3
  // and 5 stored and 3 and 8 served, 8 is added and 5 dropped. The fingerprint follows last, so a
  // failed state write leaves the old one and the next build tries again.
  if (cfg.SHA != router.SHA) {
    if (Error e = db.RouterStates.UpsertBatch(router.ID, served))
      return Res<ds::RoutingConfig>(std::move(cfg), Errorf("failed to batch update router states: {}", e));
    if (Error e = db.RouterStates.KeepOnlyQTXGroups(router.ID, served))
      return Res<ds::RoutingConfig>(std::move(cfg), Errorf("failed to update router state in database, {}", e));
    router.SHA = cfg.SHA;
    auto updated = db.Routers.Update(router, {"SHA"});
    if (!updated.ok())
      return Res<ds::RoutingConfig>(std::move(cfg), Errorf("failed to update router SHA in DB, {}", updated.err()));
  }
  return cfg;
}

}  // namespace tulmar::tulmar
