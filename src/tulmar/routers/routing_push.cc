// The routing push of RouterHandler: the 200 ms debounce, the shared
// routing generation, deploy-all passes, deploy one and the diff form.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/locks.h"
#include "dbl/routers.h"
#include "ds/json.h"
#include "log/catch_all.h"
#include "log/log.h"
#include "qnats/fit_payload.h"
#include "qnats/subject.h"
#include "tulmar/calls/loader.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/routers/handler.h"
#include "tulmar/routers/routing_build.h"
#include "tulmar/server.h"
#include "tulmar/runtime/session_lock.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

// Turns routing changes into configurations published to routers. A mark sets a flag, the debounce
// run clears it and bumps the shared generation, and deployAll runs passes, one at a time per
// handler; the reconciliation enters there too when the shared generation differs from the
// recorded one. A pass loads its data once, builds on several threads and publishes the full or
// the diff form. DeployOne goes through its own queue and guard and sends the full form. Both
// paths leave the pushed fingerprints in prevRouterRS, from which a later deploy-all pass makes
// its diffs.
std::string routerKey(int64_t tokenID, const std::string& name) { return fmt::format("{}-{}", tokenID, name); }

// Runs push(list[i]) for every entry on up to `builders` threads, the
// caller's one of them (a build mostly waits on the database). An entry
// whose push throws is logged and counts as failed. False when any failed.
bool pushEach(const std::vector<ds::Router>& list, size_t builders, const std::function<bool(const ds::Router&)>& push) {
  std::atomic<bool> failed{false};
  std::atomic<size_t> next{0};
  auto pushRest = [&] {
    // fetch_add gives each index to exactly one thread, so a slow push holds up its own thread
    // while the others go on with the rest of the list.
    for (size_t i = next.fetch_add(1); i < list.size(); i = next.fetch_add(1)) {
      bool pushed = false;
      // An exception leaving a std::thread would end the process. Caught here, it leaves pushed at
      // false and the thread takes the next entry.
      log::CatchAll([&] { pushed = push(list[i]); },
                    [&] { return fmt::format("{} routing push failed", LogObj(list[i])); });
      if (!pushed) failed.store(true);
    }
  };
  std::vector<std::thread> threads;
  // Counting starts at 1 because the caller works too: 4 builders and 10 entries start 3 threads,
  // while one entry or an empty list starts none.
  for (size_t n = 1; n < std::min(builders, list.size()); ++n) threads.emplace_back(pushRest);
  pushRest();
  // The threads use this frame's counters and the caller's list by reference, so they must end
  // before the return; only then is the failure flag final.
  for (std::thread& t : threads) t.join();
  return !failed.load();
}

}  // namespace

// The flag holds just 0 or 1, so however many marks fall between two debounce runs, they lead to
// one RoutingChanged.
void RouterHandler::MarkRoutingDirty() { routingDirty.store(1); }

void RouterHandler::runRoutingDebounce() {
  uint32_t marked = 1;
  // The flag is cleared before the work starts. A mark set while RoutingChanged runs therefore
  // survives and is taken up by the next run.
  if (routingDirty.compare_exchange_strong(marked, 0)) RoutingChanged();
}

void RouterHandler::RoutingChanged() {
  routingChanges.fetch_add(1);
  Res<int64_t> gen = bumpRoutingGeneration();
  if (!gen.ok()) {
    log::Error("failed to bump routing generation: {}", gen.err());
    // Generation 0 stands for an unknown one: deployAll leaves the pending generation as it is but
    // still requests a pass, so the change goes out from this instance.
    deployAll(0);
    return;
  }
  deployAll(*gen);
}

void RouterHandler::ReconcileRoutingGeneration() {
  Res<int64_t> gen = getRoutingGeneration();
  if (!gen.ok()) {
    log::Error("failed to get routing generation: {}", gen.err());
    return;
  }
  // routingGeneration is stored after a completed pass, not when a pass starts. A failed pass thus
  // leaves the two values apart and the next tick asks again.
  if (*gen != routingGeneration.load()) deployAll(*gen);
}

void RouterHandler::deployAll(int64_t generation) {
  deployAllCalls.fetch_add(1);
  deployAllGeneration.store(generation);
  if (generation > 0) {
    int64_t current = pendingRoutingGeneration.load();
    // Raises the pending generation and never lowers it: with 7 pending, a request for 5 changes
    // nothing and one for 9 makes it 9. A failed exchange reloads current, so the comparison is
    // made anew.
    while (current < generation && !pendingRoutingGeneration.compare_exchange_weak(current, generation)) {
    }
  }
  // The pass in progress loaded after its generation was raised, so it
  // covers every request up to it. Were such a request to ask for one more
  // pass, the reconciliation of a pass longer than its period would ask
  // again every time and the generation would never be recorded.
  const int64_t running = passGeneration_.load();
  // While a pass for generation 8 runs, a request for 7 or 8 sets no flag, but one for 9 or 0
  // does. The flag is set after the pending generation is raised, so the pass that takes the flag
  // reads a generation at least that high.
  if (generation <= 0 || running <= 0 || generation > running) deployAllDirty.store(1);

  for (;;) {
    uint32_t idle = 0;
    // Whoever holds the lock looks at the flag again before leaving, so a caller that finds it
    // taken can return without waiting for the pass.
    if (!deployAllLock.compare_exchange_strong(idle, 1)) {
      log::Debug("DeployAll already in progress, flagged for re-run");
      return;
    }
    // Releases on each way out, exceptions included. The pass generation is cleared first; after
    // the lock is free, another thread may already have stored its own.
    struct unlock {
      RouterHandler& rh;
      ~unlock() {
        rh.passGeneration_.store(0);
        rh.deployAllLock.store(0);
      }
    };
    {
      unlock held{*this};
      // Taking the flag before the pass reads its data means that a request arriving during the
      // pass sets it again and gets a further pass.
      while (deployAllDirty.exchange(0) == 1) {
        const int64_t g = pendingRoutingGeneration.load();
        passGeneration_.store(g);
        const passResult pass = doDeployAll();
        passGeneration_.store(0);
        if (!pass.retry) deployAllPasses.fetch_add(1);
        if (pass.completed) {
          // With a newer request waiting, the generation is left unrecorded; the loop goes round
          // and the next completed pass records the higher one.
          if (deployAllDirty.load() == 0) routingGeneration.store(g);
          continue;
        }
        if (pass.retry) {
          // The request is put back and the thread sleeps with deployAllLock held, so other
          // callers return at once. The next round reads the pending generation again and so
          // covers what was raised meanwhile.
          deployAllDirty.store(1);
          std::this_thread::sleep_for(kDeployAllRetry);
          continue;
        }
        // A failed pass is not repeated at once. Its generation stays unrecorded, which leaves the
        // repeat to a later request or to the reconciliation.
        return;
      }
    }
    // A request that came after the last look at the flag but before the
    // lock went back found the lock taken: take it up here.
    if (deployAllDirty.load() == 0) return;
  }
}

// Completed means that each running router was sent its configuration or already had it. Retry is
// set just when another instance holds the advisory lock; the remaining failures end the pass.
RouterHandler::passResult RouterHandler::doDeployAll() {
  Tulmar* t = tulmar;
  const dbl::DBL* db = t != nullptr ? t->dbl.get() : nullptr;
  if (db == nullptr) {
    log::Error("failed to get all routers from database {}", "no database handle");
    return {};
  }
  // Declared outside the condition so that the lock lasts through loading, building and
  // publishing, until the function returns.
  std::optional<HeldSessionLock> held;
  if (auto conn = db->AcquireAdvisoryLock(dbl::LockDeployAllRouters); conn.ok()) {
    held.emplace(*db, std::move(*conn), dbl::LockDeployAllRouters);
  } else if (conn.err().Is(dbl::ErrLockTaken)) {
    log::Debug("DeployAll advisory lock held by another tulmar, skipping this pass");
    return {.completed = false, .retry = true};
  } else {
    // An error other than a taken lock does not stop the deployment, so passes of two instances
    // can then overlap.
    log::Debug("DeployAll advisory lock unavailable ({}), proceeding without lock", conn.err());
  }

  auto all = db->Routers.GetAll();
  if (!all.ok()) {
    log::Error("failed to get all routers from database {}", all.err());
    return {};
  }
  const std::vector<ds::Router>& list = *all;
  const auto running = static_cast<size_t>(
      std::ranges::count_if(list, [](const ds::Router& r) { return r.State == ds::NodeState::Running; }));
  // With nothing to push the pass counts as completed, so the generation is recorded without
  // loading any routing data.
  if (running == 0) return {.completed = true};

  // The loader need not read the routers: the list read above is handed to each build.
  auto build = routingPass(false);
  if (!build.ok()) {
    log::Error("failed to load data for deploy all, {}", build.err());
    return {};
  }

  // Each router is built on a copy of its record, so the builds read the
  // list as it was read above; they run a few at a time.
  auto pushTo = [&](ds::Router r) {
    // Counts as success; otherwise one stopped router would keep every pass from completing and
    // the generation from being recorded.
    if (r.State != ds::NodeState::Running) {
      log::Debug("{} Skipping config deploy, not running.", LogObj(r));
      return true;
    }
    // The builder stores a new fingerprint into the record.
    const std::string stored = r.SHA;
    auto built = (*build)(r, list);
    if (!built.ok()) {
      log::Error("Failed to generate routing config (deploy all) {}", built.err());
      return false;
    }
    const ds::RoutingConfig& config = built->config;
    // The set map is moved out of the build here, so later steps must read it through
    // fingerprints. The shared, constant object can sit in the cache while other threads still
    // read it.
    auto fingerprints = std::make_shared<const RoutingFingerprints>(
        RoutingFingerprints{.sha = config.SHA, .sets = std::move(built->sets)});
    if (stored == config.SHA) {
      log::Debug("{} Skipping config deploy, already correct SHA: {}", LogObj(r), stored);
      // Nothing is sent, but the cache is still filled: an instance that did not push this
      // configuration itself gains a base for its next diff.
      updateRouterRSCache(r.ID, fingerprints);
      setRouterExpectedSHA(r.Name, r.PrivateTokenID, config.SHA);
      return true;
    }
    auto gen = qnats::New("router", routerKey(r.PrivateTokenID, r.Name));
    if (!gen.ok()) {
      log::Error("{} failed to get subject for router {}", LogObj(r), gen.err());
      return false;
    }
    // A diff holds only against what the router holds: the map of this
    // instance's last push, when the router's stored fingerprint is still
    // that push's. Another instance may have pushed since.
    std::optional<ds::RoutingConfig> diff;
    // If the last push from here was "a1" and the record still says "a1", a diff is tried; if it
    // says "b2", or nothing is cached, the full form goes out.
    if (auto previous = routerRSCache(r.ID); previous && previous->sha == stored)
      diff = buildRoutingDiff(previous->sets, fingerprints->sets, config);
    if (diff) {
      log::Debug("{} deploy routing diff {} ({} changed, {} removed) old SHA: {}", LogObj(r), config.SHA,
                 diff->RoutingSets ? diff->RoutingSets->size() : 0,
                 diff->RemovedQTXGroupIDs ? diff->RemovedQTXGroupIDs->size() : 0, stored);
    } else {
      log::Debug("{} deploy routing config (full) {} old SHA: {}", LogObj(r), config.SHA, stored);
    }
    if (Error err = publishRoutingConfig(r, (*gen)->RouterDeploy(), diff ? *diff : config)) {
      log::Error("{} failed to publish {}deploy message to router {}", LogObj(r), diff ? "diff " : "", err);
      // Returning before the cache is updated keeps the earlier fingerprints as the base, and the
      // false result keeps this pass from completing.
      return false;
    }
    setRouterExpectedSHA(r.Name, r.PrivateTokenID, config.SHA);
    updateRouterRSCache(r.ID, fingerprints);
    return true;
  };
  // Capped by the running routers, since the others cost no build: two running among fifty use at
  // most two threads.
  return {.completed = pushEach(list, std::min(kDeployAllBuilders, running), pushTo)};
}

Error RouterHandler::publishRoutingConfig(const ds::Router& router, const std::string& subject,
                                          const ds::RoutingConfig& config) {
  auto bytes = ds::Marshal(config);
  if (!bytes.ok()) return bytes.err();
  // Past the bus maximum the bus sends it compressed; only what does not fit
  // even so is refused.
  Error err = tulmar->nc->Publish(subject, *bytes);
  // Adds the two sizes to the log for this one kind of refusal; the error itself still goes back
  // to the caller unchanged.
  if (const auto* sizes = err.As<qnats::PayloadTooLarge>())
    log::Error("routing config for router {} is {} bytes, above the bus limit {}", router.Name, sizes->size,
               sizes->max);
  return err;
}

void RouterHandler::DeployOne(const ds::Router& router) {
  {
    std::lock_guard lock(deployOneMu_);
    // Keyed by token and name, so several requests for one router that wait together become a
    // single build with the latest record.
    deployOnePending_[routerKey(router.PrivateTokenID, router.Name)] = router;
  }
  // A caller finding the guard taken leaves its router to the one building.
  DrainGuarded(
      deployOneLock_,
      [this] {
        for (;;) {
          std::vector<ds::Router> batch;
          {
            // The queue is emptied under the mutex but built without it, so callers can add
            // routers during a build; the loop then finds them as the next batch.
            std::lock_guard lock(deployOneMu_);
            for (auto& [key, r] : deployOnePending_) batch.push_back(std::move(r));
            deployOnePending_.clear();
          }
          if (batch.empty()) return;
          deployBatch(batch);
        }
      },
      [this] {
        std::lock_guard lock(deployOneMu_);
        // Tells the guard whether a router was queued after the loop had seen an empty queue.
        return !deployOnePending_.empty();
      });
}

void RouterHandler::deployBatch(const std::vector<ds::Router>& batch) {
  // A reference keeps each session while the builds run without the lock.
  std::vector<ds::Router> live;
  std::map<std::string, std::shared_ptr<Router>> sessions;
  for (const ds::Router& router : batch) {
    const std::string key = routerKey(router.PrivateTokenID, router.Name);
    std::shared_ptr<Router> session = Get(key);
    if (!session) {
      log::Error("{} router not found", LogObj(router));
      continue;
    }
    // The map is complete before the builds start and is only read by their threads, which is why
    // they need no lock for it.
    sessions[key] = std::move(session);
    live.push_back(router);
  }
  if (live.empty()) return;
  // One load for the batch: what the routers share is read once.
  Res<RoutingBuilder> pass = routingPass(true);
  if (!pass.ok()) {
    for (const ds::Router& router : live)
      log::Error("{} Failed to generate routing config (deploy one) {}", LogObj(router),
                 Errorf("failed to load data, {}", pass.err()));
    return;
  }
  // The result of pushEach is not used, so a failed router is logged and the callback returns
  // true; the others of the batch go on.
  pushEach(live, kDeployAllBuilders, [&](const ds::Router& router) {
    const std::shared_ptr<Router>& session = sessions.at(routerKey(router.PrivateTokenID, router.Name));
    // The build writes into its record, so it gets a copy. The empty list goes with
    // routingPass(true), where the loader has read the routers itself.
    ds::Router rec = router;
    auto built = (*pass)(rec, {});
    if (!built.ok()) {
      log::Error("{} Failed to generate routing config (deploy one) {}", LogObj(router), built.err());
      return true;
    }
    const ds::RoutingConfig& config = built->config;
    log::Debug("{} deploy (one) routing config {}", LogObj(router), config.SHA);
    // Sent in full whatever fingerprint the router has stored; neither the comparison nor the diff
    // of deploy-all applies here.
    if (Error err = publishRoutingConfig(router, session->subj->RouterDeploy(), config)) {
      log::Error("{} failed to publish deploy message to router {} {}", LogObj(router), router.Name, err);
      return true;
    }
    updateRouterRSCache(router.ID, std::make_shared<const RoutingFingerprints>(
                                       RoutingFingerprints{.sha = config.SHA, .sets = std::move(built->sets)}));
    session->setExpectedRoutingSHA(config.SHA);
    return true;
  });
}

Res<RouterHandler::RoutingBuild> RouterHandler::buildOne(ds::Router& router, const std::vector<ds::Router>& routers) {
  // An empty list makes the loader read the routers; otherwise the caller's list serves and that
  // read is saved.
  auto build = routingPass(routers.empty());
  if (!build.ok()) return Errorf("failed to load data, {}", build.err());
  return (*build)(router, routers);
}

// The router is taken by value, so the fingerprint the build stores does not reach the caller's
// record.
Res<ds::RoutingConfig> RouterHandler::GetRoutingConfiguration(ds::Router router,
                                                              const std::vector<ds::Router>& routers) {
  auto built = buildOne(router, routers);
  if (!built.ok()) return built.err();
  return std::move(built->config);
}

// Compares set fingerprints by group. With {1:a, 2:b, 3:c} before and {1:a, 2:x, 4:d} now, the
// sets of 2 and 4 are sent, 3 is listed as removed and 1 is left out.
std::optional<ds::RoutingConfig> RouterHandler::buildRoutingDiff(const std::map<int64_t, std::string>& previous,
                                                                 const std::map<int64_t, std::string>& current,
                                                                 const ds::RoutingConfig& config) {
  ds::RoutingConfig diff;
  // Everything but the sets is copied whole, because only sets are compared. The SHA is that of
  // the full configuration, so the expected fingerprint is the same for both forms.
  diff.Agents = config.Agents;
  diff.StopRoutingAgents = config.StopRoutingAgents;
  diff.ExcludeDomains = config.ExcludeDomains;
  diff.Routers = config.Routers;
  diff.DefaultCertificate = config.DefaultCertificate;
  diff.UpstreamValidations = config.UpstreamValidations;
  diff.UID = config.UID;
  diff.SHA = config.SHA;
  diff.IsDiff = true;
  if (config.RoutingSets) {
    for (const ds::RoutingSet& set : *config.RoutingSets) {
      auto cur = current.find(set.QTXGroupID);
      const std::string& sha = cur == current.end() ? std::string() : cur->second;
      auto prev = previous.find(set.QTXGroupID);
      if (prev != previous.end() && prev->second == sha) continue;
      if (!diff.RoutingSets) diff.RoutingSets.emplace();
      diff.RoutingSets->push_back(set);
    }
  }
  for (const auto& [group, sha] : previous) {
    if (current.contains(group)) continue;
    if (!diff.RemovedQTXGroupIDs) diff.RemovedQTXGroupIDs.emplace();
    diff.RemovedQTXGroupIDs->push_back(group);
  }
  // When no set differs there is no diff, even if the agents or domains changed; the caller then
  // publishes the full configuration.
  if (!diff.RoutingSets && !diff.RemovedQTXGroupIDs) return std::nullopt;
  return diff;
}

void RouterHandler::setRouterExpectedSHA(const std::string& name, int64_t tokenID, const std::string& sha) {
  // Without a session under this key nothing is recorded.
  if (std::shared_ptr<Router> session = Get(routerKey(tokenID, name))) session->setExpectedRoutingSHA(sha);
}

void RouterHandler::updateRouterRSCache(int64_t routerID, std::shared_ptr<const RoutingFingerprints> fingerprints) {
  // The builds of a pass update this map from several threads, hence the mutex.
  std::lock_guard lock(prevRouterMu);
  prevRouterRS[routerID] = std::move(fingerprints);
}

void RouterHandler::clearRouterRSCache(int64_t routerID) {
  std::lock_guard lock(prevRouterMu);
  // With no base left, the next changed configuration from deploy-all goes out in full.
  prevRouterRS.erase(routerID);
}

std::shared_ptr<const RouterHandler::RoutingFingerprints> RouterHandler::routerRSCache(int64_t routerID) {
  std::lock_guard lock(prevRouterMu);
  auto it = prevRouterRS.find(routerID);
  // The returned pointer shares ownership, so the caller can go on reading the fingerprints after
  // another thread replaces or erases the entry.
  return it == prevRouterRS.end() ? nullptr : it->second;
}

Res<RouterHandler::RoutingBuilder> RouterHandler::routingPass(bool withRouters) {
  // When set, this function supplies the pass in place of the database load.
  if (newRoutingPass) return newRoutingPass(withRouters);
  return LoadRoutingPass(withRouters);
}

Res<RouterHandler::RoutingBuilder> RouterHandler::LoadRoutingPass(bool withRouters) {
  if (tulmar == nullptr || tulmar->dbl == nullptr) return Error::New("no database handle");
  auto loaded = NewLoader(*tulmar->dbl, RoutingLoaderOptions(withRouters));
  if (!loaded.ok()) return loaded.err();
  // What the builds of the pass share; the context points into the loader.
  struct pass {
    // Declared first and so destroyed last: the context and the rules point into the loader and
    // must go before it.
    std::unique_ptr<Loader> loader;
    routingBuildContext ctx;
    qgRoutingRulesCache rules;
  };
  auto p = std::make_shared<pass>();
  p->loader = std::move(*loaded);
  p->ctx = newRoutingBuildContext(*p->loader);
  // Each copy of the builder shares the pass and keeps it alive. The handler is held as a bare
  // pointer and must outlive them all.
  return RoutingBuilder([this, p](ds::Router& router, const std::vector<ds::Router>& routers) -> Res<RoutingBuild> {
    auto config = getRoutingConfiguration(router, routers, *p->loader, p->ctx, &p->rules);
    if (!config.ok()) return config.err();
    RoutingBuild b;
    b.config = std::move(*config);
    // The set fingerprints the pass computed once per group.
    if (b.config.RoutingSets) {
      // Other builds of the pass may be adding groups at this moment. The mutex is not recursive,
      // so it is taken after getRoutingConfiguration has returned.
      std::lock_guard shared(*p->ctx.mu);
      for (const ds::RoutingSet& set : *b.config.RoutingSets) {
        auto g = p->ctx.groupSets.find(set.QTXGroupID);
        // A group whose set could not be encoded gets no entry, so an empty fingerprint is never
        // stored as one to compare with.
        if (g != p->ctx.groupSets.end() && !g->second.shaErr && !g->second.sha.empty())
          b.sets[set.QTXGroupID] = g->second.sha;
      }
    }
    return b;
  });
}

}  // namespace tulmar::tulmar
