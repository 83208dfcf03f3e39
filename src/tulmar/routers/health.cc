// What a router reports of the world: the health of the endpoints and gRPC
// plugins it probes, kept in its session, and its statistics reports,
// stored as statistics rows.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/quellorstat.h"
#include "dbl/rows.h"
#include "dbm/memdb.h"
#include "ds/hostmetrics.h"
#include "log/log.h"
#include "routerstats/stats.h"
#include "tulmar/sessions/heartbeat_fold.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/routers/router.h"
#include "tulmar/server.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

using helpers::Error;

namespace {

// The 37 rows of one counter array.
void appendCounterRows(std::vector<ds::QuellorStatInternal>& rows, const routerstats::CounterArray& counts,
                       int64_t routerID, int64_t agentID, int64_t domainID, const helpers::Time& now) {
  // Slot i supplies both the name and the value of row i, and Stats builds its descriptions from
  // the same Counter(i) strings, so the two lists match by name.
  for (size_t i = 0; i < routerstats::kCounters; ++i) {
    ds::QuellorStatInternal row;
    row.RouterID = routerID;
    row.AgentID = agentID;
    row.DomainID = domainID;
    row.Name = std::string(routerstats::Counter(static_cast<int>(i)).String());
    row.Value = static_cast<double>(counts[i].load(std::memory_order_relaxed));
    row.Flag = "c";
    row.Timestamp = now;
    rows.push_back(std::move(row));
  }
}

}  // namespace

void Router::handleStatusFields(const ds::Heartbeat& h) {
  if (h.StaticTags && !h.StaticTags->empty()) {
    std::vector<std::string> names = *h.StaticTags;
    // Sorting makes the comparison below ignore the order of the report: "b, a" and "a, b" give
    // the same names. The heartbeat keeps its own order, since names is a copy.
    std::sort(names.begin(), names.end());
    const int64_t now = helpers::Now().UnixNanos();
    auto kept = std::make_shared<const ds::Heartbeat>(h);
    std::lock_guard lock(rsync.mu);
    // Unchanged tags are flagged again once kStaticTagsRefreshNs has passed since they were
    // applied. The heartbeat was copied before the lock was taken, so only a pointer moves under
    // it.
    if (names != rsync.appliedStaticTags || now - rsync.appliedStaticTagsAt >= kStaticTagsRefreshNs) {
      rsync.needStatusFields = true;
      rsync.statusHB = std::move(kept);
    }
  }
  const bool grpc = h.GRPCHealth && !h.GRPCHealth->empty();
  const bool routing = h.RoutingHealth && !h.RoutingHealth->empty();
  if (!grpc && !routing && !h.HealthFull) return;
  ds::Router rec;
  rec.ID = routerID.load();
  rec.Name = name;
  rec.State = h.State;
  // A locked router's health is not taken.
  if (h.State == ds::NodeState::Locked) return;
  // A full heartbeat without a gRPC list passes an empty one, which clears what was held; a
  // partial heartbeat without the list leaves it alone.
  if (h.HealthFull || grpc) GRPCHealth(h.GRPCHealth.value_or(std::vector<ds::PluginGRPCHealth>{}), rec);
  if (h.HealthFull || routing) {
    std::vector<ds::RoutingHealth> list = h.RoutingHealth.value_or(std::vector<ds::RoutingHealth>{});
    // Filtering comes before Health, which stores what it is given without looking at domain or
    // agent ids. The template argument is spelled out because it cannot be deduced from a lambda
    // through std::function.
    dropForeign<ds::RoutingHealth>(
        list, [](const ds::RoutingHealth& e) { return NamedIDs{.domain = e.DomainID, .agent = e.AgentID}; });
    Health(std::move(list), rec, h.HealthFull);
  }
}

template <class T>
void Router::dropForeign(std::vector<T>& items, const std::function<NamedIDs(const T&)>& named) {
  // The system token's routers are the system's own.
  if (tokenID == 0) return;
  Tulmar& t = rh->Server();
  rh->intake.foreignDropped.fetch_add(t.reportScopes.Filter<T>(*t.dbl, tokenID, ownerOrgID, items, named),
                                      std::memory_order_relaxed);
}

// Overwrites the router id and name in every entry with those of the given record, whatever the
// report said, and does so before taking healthMu, so that readers wait only for the store. A full
// list replaces the old one, so endpoints it leaves out disappear; a partial list is merged into
// it.
void Router::Health(std::vector<ds::RoutingHealth> list, const ds::Router& router, bool full) {
  for (ds::RoutingHealth& e : list) {
    e.RouterID = router.ID;
    e.RouterName = router.Name;
  }
  std::unique_lock lock(healthMu);
  if (full) {
    routingHealth = std::move(list);
    return;
  }
  MergeRoutingHealth(routingHealth, std::move(list));
}

// Unlike Health this does not merge: the list that arrives replaces the old one, even from a
// partial heartbeat. All entries of one call share one UpdatedAt, taken from the server's clock.
void Router::GRPCHealth(std::vector<ds::PluginGRPCHealth> list, const ds::Router& router) {
  const helpers::Time now = helpers::Now();
  for (ds::PluginGRPCHealth& e : list) {
    e.RouterID = router.ID;
    e.UpdatedAt = now;
  }
  std::unique_lock lock(healthMu);
  grpcHealth = std::move(list);
}

void Router::ClearHealth() {
  std::unique_lock lock(healthMu);
  routingHealth.clear();
  grpcHealth.clear();
}

std::vector<ds::RoutingHealth> Router::GetRoutingHealth() const {
  std::shared_lock lock(healthMu);
  return routingHealth;
}

std::vector<ds::PluginGRPCHealth> Router::GetGRPCHealth() const {
  std::shared_lock lock(healthMu);
  return grpcHealth;
}

// A report that overlaps a running one is dropped, not queued. So is one whose router row cannot
// be read: statistics do not create a row, they wait until a heartbeat has made it.
void Router::Stats(ds::RouterStatDescr report) {
  TaskGuard guard(statsLock);
  if (!guard) {
    log::Debug("{} skipping Stats, busy with previous", LogObjLabel());
    return;
  }
  Tulmar& t = rh->Server();
  if (!t.ShouldCollectStatistics()) return;
  auto rec = FetchRouter();
  if (!rec.ok()) {
    if (rec.err().Is(dbl::ErrNoRows)) {
      log::Info("{} router not found, waiting for next heartbeat of router", LogObjLabel());
    } else {
      log::Error("{} failed to retrieve router for stats: {}", LogObjLabel(), rec.err());
    }
    return;
  }

  if (report.Stats) {
    std::vector<ds::StatDescr> descriptions;
    descriptions.reserve(routerstats::kCounters);
    for (size_t i = 0; i < routerstats::kCounters; ++i) {
      const routerstats::Counter c(static_cast<int>(i));
      descriptions.push_back(ds::StatDescr{std::string(c.String()), std::string(c.Descr()), "c", "i"});
    }
    // Arrays of another length are taken as far as they go. The row id is
    // the session's own row: a router names no other router's series.
    const std::unique_ptr<routerstats::Stats> counts = routerstats::Stats::FromRecord(*report.Stats);
    const helpers::Time now = helpers::Now();
    std::vector<ds::QuellorStatInternal> rows;
    // One block of kCounters rows for each endpoint, for each domain and for the totals: with 37
    // counters, 2 endpoints and 1 domain that is 37 * (2 + 1 + 1) = 148 rows, so the vector does
    // not grow while it is filled.
    rows.reserve(routerstats::kCounters * (counts->Endpoints.size() + counts->Domains.size() + 1));
    for (const auto& [endpoint, values] : counts->Endpoints) appendCounterRows(rows, *values, rec->ID, endpoint, 0, now);
    for (const auto& [domain, values] : counts->Domains) appendCounterRows(rows, *values, rec->ID, 0, domain, now);
    appendCounterRows(rows, counts->Counters, rec->ID, 0, 0, now);
    dropForeign<ds::QuellorStatInternal>(
        rows, [](const ds::QuellorStatInternal& r) { return NamedIDs{.domain = r.DomainID, .agent = r.AgentID}; });
    if (Error err = t.dbl->QuellorStats.Insert("router", rows, descriptions))
      log::Error("{} failed to update statistics in database: {}", LogObj(*rec), err);
  }

  // The pointers lead into report, which this call owns by value, so they stay valid through both
  // Derive calls; an absent section is passed as null. This part runs with or without counters
  // above, and also after their insert failed.
  ds::NetStats* net = report.Network ? &*report.Network : nullptr;
  const std::vector<ds::StatDescr> names =
      ds::DeriveMetricCounterNames(dbm::HeartbeatKey(rec->Name, rec->PrivateTokenID), "Router", net);
  const std::vector<ds::QuellorStatInternal> figures = ds::DeriveMetricCounterValues(
      "Router", 0, rec->ID, net, report.CPU ? &*report.CPU : nullptr, report.Memory ? &*report.Memory : nullptr);
  if (Error err = t.dbl->QuellorStats.Insert("router", figures, names))
    log::Error("{} failed to insert counter values for metrics: {}", LogObj(*rec), err);
}

}  // namespace tulmar::tulmar
