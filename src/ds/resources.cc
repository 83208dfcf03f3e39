#include "ds/resources.h"

#include <algorithm>

#include "ds/agents.h"
#include "ds/certificate.h"
#include "ds/config.h"
#include "ds/groups.h"
#include "ds/heartbeat.h"
#include "ds/invalidations.h"
#include "ds/perms.h"
#include "ds/router.h"
#include "ds/router_health.h"
#include "ds/routing.h"
#include "ds/stats.h"
#include "ds/tag.h"
#include "ds/tenancy.h"

namespace tulmar::ds {

namespace {

enum : unsigned {
  kPerm = 1u << 0,     // permission resource type
  kStats = 1u << 1,    // ... that StatisticsViewer reads
  kUntyped = 1u << 2,  // ... registered by name only
  kAdmin = 1u << 3,    // in the administrator default set
};

// A row's positions from 1, each in an order of its own. Owned: the type
// has ownership rows (its arm in the orphan-ownership clean-up). Columns:
// the record's columns are registered (the filter registration). Account:
// in the account default set, with these rights.
struct Owned {
  int at;
};
struct Columns {
  int at;
};
struct AccountRight {
  int at;
  bool read;
  bool write;
};
constexpr AccountRight AccountReads(int at) { return {at, true, false}; }

void Set(Resource& r, Owned o) { r.ownership = o.at; }
void Set(Resource& r, Columns c) { r.columns = c.at; }
void Set(Resource& r, AccountRight a) {
  r.account = a.at;
  r.accountRead = a.read;
  r.accountWrite = a.write;
}

template <class T, class... Positions>
Resource Of(unsigned flags, Positions... positions) {
  Resource r;
  r.type = TypeOf<T>();
  r.name = PermTypeName(*r.type);
  if constexpr (requires { T::Table(); }) r.table = T::Table();
  r.permission = (flags & kPerm) != 0;
  r.statistics = (flags & kStats) != 0;
  r.untyped = (flags & kUntyped) != 0;
  r.admin = (flags & kAdmin) != 0;
  (Set(r, positions), ...);
  return r;
}

constexpr unsigned kAll = kPerm | kAdmin;
constexpr unsigned kAllStats = kPerm | kStats | kAdmin;

// The rows with the flag set, in row order.
std::vector<const Resource*> Select(bool Resource::*flag) {
  std::vector<const Resource*> out;
  for (const Resource& r : Resources())
    if (r.*flag) out.push_back(&r);
  return out;
}

// The rows with a position, in its order.
std::vector<const Resource*> Select(int Resource::*position) {
  std::vector<const Resource*> out;
  for (const Resource& r : Resources())
    if (r.*position > 0) out.push_back(&r);
  std::stable_sort(out.begin(), out.end(),
                   [&](const Resource* a, const Resource* b) { return a->*position < b->*position; });
  return out;
}

template <auto member>
const std::vector<const Resource*>& View() {
  static const auto* v = new std::vector<const Resource*>(Select(member));
  return *v;
}

}  // namespace

const std::vector<Resource>& Resources() {
  // The clean-up's CASE arms, the filter registration and the account set
  // each keep an order of their own: a new row takes the next free position
  // of each one it joins.
  static const auto* rows = new std::vector<Resource>{
      Of<QTXGroup>(kAllStats, Owned{9}, Columns{43}),
      Of<Perm>(kAll, Owned{5}, Columns{21}),
      Of<Account>(kAll, Owned{7}, Columns{1}),
      Of<Domain>(kAllStats, Owned{1}, Columns{8}, AccountReads(5)),
      Of<LogEntry>(kAll, Owned{4}, Columns{18}),
      Of<Session>(kAll, Owned{3}, Columns{38}),
      Of<File>(kAllStats, Owned{10}, Columns{9}),
      Of<FileVersion>(kAllStats, Columns{55}),
      Of<Org>(kAll, Owned{6}, Columns{19}),
      Of<Agent>(kAllStats, Owned{23}, Columns{2}, AccountReads(1)),
      Of<Tag>(kAllStats, Owned{2}, Columns{39}, AccountReads(3)),
      Of<IDP>(kAll, Owned{8}, Columns{10}),
      Of<Invalidation>(kAll, Owned{18}, Columns{12}),
      Of<Router>(kAllStats, Owned{24}, Columns{22}, AccountReads(2)),
      Of<RoutingRules>(kAllStats, Owned{11}, Columns{24}),
      Of<ExternalRoute>(kAllStats, Owned{12}, Columns{25}),
      Of<RouterTrace>(kAll),
      Of<PluginGRPC>(kAllStats, Owned{19}, Columns{37}),
      Of<RoutingPlugin>(kAllStats, Owned{20}, Columns{36}),
      Of<PrivateToken>(kAll, Owned{21}, Columns{40}),
      Of<SharedToken>(kAll, Owned{22}, Columns{41}),
      Of<ASNRoute>(kAllStats, Owned{13}, Columns{28}),
      Of<CIDRRoute>(kAllStats, Owned{14}, Columns{30}),
      Of<RegExpRoute>(kAllStats, Owned{17}, Columns{32}),
      Of<RejectRoute>(kAllStats, Owned{15}, Columns{26}),
      Of<GeolocationRoute>(kAllStats, Owned{16}, Columns{34}),
      Of<Command>(kAll),
      Of<ASNTag>(kAllStats, Columns{29}),
      Of<CIDRTag>(kAllStats, Columns{31}),
      Of<RegExpTag>(kAllStats, Columns{33}),
      Of<GeolocationTag>(kAllStats, Columns{35}),
      Of<Config>(kAll | kUntyped, Columns{6}),
      Of<ConfigSet>(kAll, Owned{25}, Columns{4}),
      Of<CertificateTLS>(kAllStats, Owned{26}, Columns{3}, AccountReads(4)),
      Of<TagRoute>(kAllStats, Owned{27}, Columns{27}),
      Of<Role>(kAll, Owned{28}, Columns{49}),
      Of<CustomSession>(kAll),
      Of<Deploy>(kAll, Columns{51}),
      Of<DeployLog>(kAll, Owned{29}, Columns{50}),
      Of<GitRepo>(kAll, Owned{30}, Columns{56}),
      Of<GitConfig>(kAll, Columns{57}),
      Of<ACMEAccount>(kAll, Owned{31}, Columns{58}),
      Of<BasicInvalidationRequest>(kAll),
      Of<RollingUpgrade>(kAll, Columns{53}),
      // Records with registered columns that are no permission resource type.
      Of<ConfigValue>(0, Columns{5}),
      Of<DeploymentHistory>(0, Columns{7}),
      Of<Include>(0, Columns{11}),
      Of<InvalidationError>(0, Columns{13}),
      Of<GroupedInvalidationError>(0, Columns{14}),
      Of<AgentInvalidation>(0, Columns{15}),
      Of<Key>(0, Columns{16}),
      Of<LoadedQTX>(0, Columns{17}),
      Of<Ownership>(0, Columns{20}),
      Of<RouterState>(0, Columns{23}),
      Of<QuellorStat>(0, Columns{42}),
      Of<Version>(0, Columns{44}),
      Of<QGState>(0, Columns{45}),
      Of<DatabaseDetails>(0, Columns{46}),
      Of<DiskDetails>(0, Columns{47}),
      Of<DatabaseACMEDetails>(0, Columns{48}),
      Of<DeployState>(0, Columns{52}),
      Of<RollingUpgradeAgent>(0, Columns{54}),
      Of<StatDescr>(0, Columns{59}),
      Of<DomainMap>(0, Columns{60}),
  };
  return *rows;
}

const std::vector<const Resource*>& PermissionResources() { return View<&Resource::permission>(); }
const std::vector<const Resource*>& AdminDefaultResources() { return View<&Resource::admin>(); }
const std::vector<const Resource*>& AccountDefaultResources() { return View<&Resource::account>(); }
const std::vector<const Resource*>& OwnedResources() { return View<&Resource::ownership>(); }
const std::vector<const Resource*>& ColumnResources() { return View<&Resource::columns>(); }

}  // namespace tulmar::ds
