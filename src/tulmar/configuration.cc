/*
 * Works out the options an agent or router must run with, sends them as a request over the bus and
 * writes the component's answer back to its configs rows. Both SyncConfiguration overloads lead to
 * one template, configurationSync, which takes what differs between the two kinds from
 * configurationKind. It lays the component's rows over the set chosen by GetConfigSet, and touches
 * the database only after the component has accepted the list: first the fingerprint, then the
 * rows rewritten by mergeSyncedConfigs. ResyncAfterTransfer repeats that push on a timer until one
 * of its stop conditions holds.
 */
#include "tulmar/configuration.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "args/args.h"
#include "dbl/agents.h"
#include "dbl/config.h"
#include "dbl/configset.h"
#include "dbl/dbl.h"
#include "dbl/ownerships.h"
#include "dbl/routers.h"
#include "helpers/time.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tulmar/logobj.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Res;

std::function<void(std::function<void()>)> transferResyncSpawnForTesting;

const Error ErrNotSyncableType = Error::New("not a valid type for syncing configuration");

const ds::Description& ConfigResp::Describe() {
  using R = ConfigResp;
  static const ds::Description d = ds::MakeDescription<R>("ConfigResp", {
                                                                            DS_FIELD(ErrorMsg, "ErrorMsg"),
                                                                            DS_FIELD(Configs, "Configs"),
                                                                        });
  return d;
}

namespace {

constexpr std::string_view kConfigurationPrivateToken = "private-token";

bool configurationOverridable(std::string_view flag, std::string_view componentType) {
  // An option the registry does not know for this type counts as not overridable.
  const args::Arg* a = args::GetArgForName(flag, componentType);
  return a != nullptr && a->Overridable;
}

// What differs between the two kinds: the type, the configure subject and
// the repository that stores the fingerprint.
template <class T>
struct configurationKind;

template <>
struct configurationKind<ds::Agent> {
  static constexpr std::string_view type = ds::kComponentAgent;
  static std::string subject(const qnats::SubjectGenerator& g) { return g.AgentConfigure(); }
  // Only ConfigSHA is named for the update, because the record in hand may be older than its row
  // in the other fields.
  static Res<ds::Agent> storeSHA(dbl::DBL& db, const ds::Agent& a) { return db.Agents.Update(a, {"ConfigSHA"}); }
};

template <>
struct configurationKind<ds::Router> {
  static constexpr std::string_view type = ds::kComponentRouter;
  static std::string subject(const qnats::SubjectGenerator& g) { return g.RouterConfigure(); }
  static Res<ds::Router> storeSHA(dbl::DBL& db, const ds::Router& r) { return db.Routers.Update(r, {"ConfigSHA"}); }
};

// Stores the record's fingerprint and refreshes the record from the row;
// on a transaction-bound handle in a savepoint, so that a failure leaves
// the caller's transaction usable.
template <class T>
Error configurationStoreSHA(dbl::DBL& db, T& rec) {
  // A handle with `db` set is not bound to a transaction, so the update stands alone; a bound one
  // takes the savepoint path below.
  if (db.db != nullptr) {
    auto stored = configurationKind<T>::storeSHA(db, rec);
    if (!stored.ok()) return stored.err();
    rec = std::move(*stored);
    return {};
  }
  // The new row is kept aside until Run reports success, so a savepoint that fails does not
  // replace the caller's record.
  T updated;
  const dbl::Outcome o = db.Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    auto stored = configurationKind<T>::storeSHA(tx, rec);
    if (!stored.ok()) return {0, nullptr, stored.err()};
    updated = std::move(*stored);
    return {};
  });
  if (o.err) return o.err;
  rec = std::move(updated);
  return {};
}

// A bus error or a refusal returns before anything is written, so the stored fingerprint and rows
// stay as they were. A later failure can leave the new fingerprint stored without the merged rows.
template <class T>
Error configurationSync(Tulmar& s, dbl::DBL& db, T& rec) {
  using K = configurationKind<T>;
  const std::string label = LogObj(rec);
  log::Debug("{} Syncing configuration", label);
  const ds::ComponentType componentType{K::type};

  // Token id and name together address one component: token 7 and agent "web1" give
  // v1.agent.7-web1.agent.configure.
  auto gen = qnats::New(K::type, fmt::format("{}-{}", rec.PrivateTokenID, rec.Name));
  if (!gen.ok()) return gen.err();
  const std::string subject = K::subject(**gen);
  const std::string reply = qnats::ReplyAddress{std::string(K::type), ""}.Generate();

  auto set = GetConfigSet(db, rec.Tags, rec.PrivateTokenID, componentType);
  if (!set.ok()) return set.err();

  // Two maps, since the component's rows may replace entries in `outgoing`, while
  // mergeSyncedConfigs still needs the set's own values as fallbacks. Being ordered by flag,
  // `outgoing` also gives the sent list, and so the fingerprint's input, a stable order.
  std::map<std::string, ds::Config> outgoing;
  std::map<std::string, ds::Config> setEntries;
  if (set->Configs)
    for (const ds::ConfigValue& v : *set->Configs) {
      ds::Config entry;
      entry.ID = rec.ID;
      entry.ConfigSetID = set->ID;
      entry.HasOverride = true;
      entry.Type = componentType;
      entry.Name = rec.Name;
      entry.Flag = v.Flag;
      entry.Override = v.Value;
      entry.DataType = args::GetTypeForName(v.Flag, K::type);
      entry.SetFrom = ds::kFlagFromConfigSet;
      // The copy must come before the move on the next line. A flag listed twice in the set keeps
      // its last value.
      outgoing[v.Flag] = entry;
      setEntries[v.Flag] = std::move(entry);
    }

  auto rows = db.Configs.GetByIDType(rec.ID, componentType);
  if (!rows.ok()) return rows.err();
  for (const ds::Config& row : **rows) {
    // If the set gives an option "debug", a row without an override leaves "debug" standing, while
    // a row overriding it with "info" replaces the entry. Where the set is silent, a row without
    // an override is still sent, with HasOverride false.
    if (!row.HasOverride && outgoing.contains(row.Flag)) continue;
    // The private token is let through whatever the registry says about it.
    if (row.Flag != kConfigurationPrivateToken && !configurationOverridable(row.Flag, K::type)) continue;
    ds::Config entry;
    entry.ID = rec.ID;
    entry.HasOverride = row.HasOverride;
    entry.Type = componentType;
    entry.Name = rec.Name;
    entry.Flag = row.Flag;
    entry.Override = row.Override;
    entry.DataType = args::GetTypeForName(row.Flag, K::type);
    entry.SetFrom = row.SetFrom;
    outgoing[row.Flag] = std::move(entry);
  }

  // Present even when empty: a component without options gets [].
  ds::List<ds::Config> sent = std::vector<ds::Config>{};
  sent->reserve(outgoing.size());
  for (auto& [flag, entry] : outgoing) sent->push_back(std::move(entry));
  ConfigResp resp;
  // This blocks for up to the nats-timeout, and a caller that passed a transaction-bound handle
  // keeps its transaction open meanwhile.
  if (Error e = s.nc->Request(subject, sent, &resp, reply, args::GetNatsTimeout())) return e;
  if (!resp.ErrorMsg.empty()) return Error::New(resp.ErrorMsg);

  auto sha = args::SHAForConfig(*sent);
  log::Debug("{} Configuration old SHA: {} new SHA: {}", label, rec.ConfigSHA, sha.partial());
  // Set before the store, which writes it from the record; if the store fails, the record in
  // memory still carries the new value.
  rec.ConfigSHA = sha.partial();
  if (Error e = configurationStoreSHA(db, rec)) log::Error("{} failed to update db {}", label, e);

  if (!resp.Configs || resp.Configs->empty()) return {};
  // Read again instead of reusing `rows`: an override may have changed while the request was
  // waiting, and the merge must respect the current one.
  auto current = db.Configs.GetByIDType(rec.ID, componentType);
  if (!current.ok()) return current.err();
  std::map<std::string, ds::Config> stored;
  for (ds::Config& row : **current) stored[row.Flag] = std::move(row);
  mergeSyncedConfigs(*resp.Configs, stored, setEntries, rec.ID, componentType, rec.Name);
  return db.Configs.Upsert(*resp.Configs);
}

}  // namespace

Res<ds::ConfigSet> GetConfigSet(dbl::DBL& db, const ds::List<ds::Tag>& tags, int64_t privateTokenID,
                                const ds::ComponentType& componentType) {
  int64_t orgID = 0;
  if (privateTokenID != 0) {
    auto owner = db.Ownerships.GetByResourceID(0, privateTokenID, "privatetoken");
    if (!owner.ok()) return helpers::Errorf("failed to get token owner from db, {}", owner.err());
    orgID = owner->OrgID;
  }
  auto sets = db.ConfigSets.GetByOrgIDComponentType(orgID, componentType);
  if (!sets.ok()) return helpers::Errorf("failed to get config sets from db, {}", sets.err());

  std::vector<int64_t> carried;
  if (tags)
    for (const ds::Tag& t : *tags) carried.push_back(t.ID);
  ds::ConfigSet chosen;
  // Starting at 0 with a strict comparison keeps out sets that share no tag. With carried tags {1,
  // 2, 3}, set {1, 2} of weight 1 scores 2, set {2, 3} of weight 5 ties and wins by weight, and
  // set {1} of weight 9 loses with 1. On equal score and weight the earlier set stays.
  int64_t best = 0;
  for (ds::ConfigSet& set : **sets) {
    int64_t score = 0;
    if (set.Tags)
      for (const ds::Tag& t : *set.Tags) score += std::find(carried.begin(), carried.end(), t.ID) != carried.end();
    if (score > best || (score == best && score > 0 && set.Weight > chosen.Weight)) {
      best = score;
      chosen = std::move(set);
    }
  }
  return chosen;
}

helpers::Error SyncConfiguration(Tulmar& s, dbl::DBL& db, ds::Agent& agent) { return configurationSync(s, db, agent); }
helpers::Error SyncConfiguration(Tulmar& s, dbl::DBL& db, ds::Router& router) {
  return configurationSync(s, db, router);
}

namespace {

// One round of ResyncAfterTransfer for a record of type T read by `read`:
// true when nothing more is to be done.
template <class T, class Read>
bool resyncRound(Tulmar& s, int64_t privateTokenID, const Read& read) {
  auto got = read();
  if (!got.ok()) return false;
  T& rec = *got;
  // A changed token means the component has moved on from the transfer this task was started for;
  // a fingerprint already present means a push has got through.
  if (rec.PrivateTokenID != privateTokenID || !rec.ConfigSHA.empty()) return true;
  // An Error is true when it holds a failure, so the negation reports success.
  return !SyncConfiguration(s, *s.dbl, rec);
}

}  // namespace

void ResyncAfterTransfer(Tulmar& s, std::string_view componentType, int64_t id, int64_t privateTokenID,
                         const ResyncSleep& sleep) {
  constexpr int kRounds = 5;
  const helpers::Duration pause{2 * helpers::Duration::kSecond};
  // The pause precedes each round, the first included, so five rounds sleep 10 s in total, plus
  // whatever time the pushes take.
  for (int round = 0; round < kRounds; ++round) {
    if (sleep) {
      sleep(pause);
    } else {
      std::this_thread::sleep_for(std::chrono::nanoseconds(pause.ns));
    }
    // A server without a database handle uses up the round and waits for the next one.
    if (s.dbl == nullptr) continue;
    bool done = false;
    if (componentType == ds::kComponentAgent) {
      done = resyncRound<ds::Agent>(s, privateTokenID, [&] { return s.dbl->Agents.GetByIDSecure(0, id); });
    } else if (componentType == ds::kComponentRouter) {
      done = resyncRound<ds::Router>(s, privateTokenID, [&] { return s.dbl->Routers.GetByIDSecure(0, id); });
    }
    if (done) return;
  }
  log::Error("config sync after transfer never reached {} {}", componentType, id);
}

void mergeSyncedConfigs(std::vector<ds::Config>& reported, const std::map<std::string, ds::Config>& stored,
                        const std::map<std::string, ds::Config>& setEntries, int64_t id,
                        const ds::ComponentType& componentType, std::string_view name) {
  const helpers::Time now = helpers::Now();
  for (ds::Config& c : reported) {
    c.CreatedAt = now;
    c.UpdatedAt = now;
    c.ID = id;
    c.Type = componentType;
    c.Name = std::string(name);
    if (configurationOverridable(c.Flag, componentType.value)) c.Overridable = true;
    // Saved before SetFrom is rewritten below, because the fallback test at the end asks what the
    // component reported, not what is stored for it.
    const ds::FlagFromType reportedFrom = c.SetFrom;
    const bool reportedOverride = reportedFrom == ds::kFlagFromOverride;
    if (auto row = stored.find(c.Flag); row != stored.end() && row->second.HasOverride) {
      c.Override = row->second.Override;
      c.HasOverride = true;
      // If the row overrides with "info" and the component reports "warn" from its default, value
      // and override both become "info". A component that already reports an override keeps its
      // reported Value.
      if (!reportedOverride) {
        c.Value = row->second.Override;
        c.SetFrom = ds::kFlagFromOverride;
      }
    } else if (reportedOverride) {
      // No override is stored for this option, so the reported one is dropped; Value and SetFrom
      // stay as the component sent them.
      c.Override.clear();
      c.HasOverride = false;
    }
    // With "debug" in the set and "info" reported from an override, "debug" is recorded as the
    // fallback together with the id of its set.
    if (auto entry = setEntries.find(c.Flag); entry != setEntries.end() && reportedFrom != ds::kFlagFromConfigSet) {
      c.FallbackValue = entry->second.Override;
      c.FallbackSetFrom = ds::kFlagFromConfigSet;
      c.FallbackConfigSetID = entry->second.ConfigSetID;
    }
  }
}

}  // namespace tulmar::tulmar
