/*
 * Pushes option values to agents and routers over NATS and stores what they report back. One sync
 * combines the best matching config set with the component's own rows, sends the result as a
 * request, stores a fingerprint of what was sent, then merges the reported options with the stored
 * overrides and upserts them. A configuration change gathers the affected component ids from
 * changed rows and from both versions of a set, and pushes each id at most once. Components in
 * state Down are pushed on threads of their own, which share one error list under a mutex and are
 * joined before the result is built. The other entry points time a sync, retry it after a
 * transfer, or run a whole change in the background under a counter.
 */
#include "tulmar/config/configuration.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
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
#include "log/catch_all.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/config/uiserver_config.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Res;

std::function<void(std::function<void()>)> transferResyncSpawnForTesting;

const Error ErrNotSyncableType = Error::New("not a valid type for syncing configuration");

// The description is a function-local static, so it is built once on the first call, also with
// several threads, and the returned reference stays valid for the rest of the program.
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

// A flag that has no known argument for this component type counts as not overridable, so its
// stored rows are not sent.
bool configurationOverridable(std::string_view flag, std::string_view componentType) {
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
  static Res<ds::Agent> storeSHA(dbl::DBL& db, const ds::Agent& a) { return db.Agents.Update(a, {"ConfigSHA"}); }
  static Res<ds::Agent> read(dbl::DBL& db, int64_t id) { return db.Agents.GetByIDSecure(0, id); }
  // Those of the organisation's private tokens; every one for 0.
  static Res<std::vector<ds::Agent>> ofOrg(dbl::DBL& db, int64_t orgID) {
    return orgID != 0 ? db.Agents.GetPrivateForOrg(orgID) : db.Agents.GetAll();
  }
};

template <>
struct configurationKind<ds::Router> {
  static constexpr std::string_view type = ds::kComponentRouter;
  static std::string subject(const qnats::SubjectGenerator& g) { return g.RouterConfigure(); }
  static Res<ds::Router> storeSHA(dbl::DBL& db, const ds::Router& r) { return db.Routers.Update(r, {"ConfigSHA"}); }
  static Res<ds::Router> read(dbl::DBL& db, int64_t id) { return db.Routers.GetByIDSecure(0, id); }
  static Res<std::vector<ds::Router>> ofOrg(dbl::DBL& db, int64_t orgID) {
    return orgID != 0 ? db.Routers.GetPrivateForOrg(orgID) : db.Routers.GetAll();
  }
};

// Stores the record's fingerprint and refreshes the record from the row;
// on a transaction-bound handle in a savepoint, so that a failure leaves
// the caller's transaction usable.
template <class T>
Error configurationStoreSHA(dbl::DBL& db, T& rec) {
  // A handle with its own connection pointer updates directly. Both branches replace rec only
  // after success, so on an error the caller keeps the record it passed in.
  if (db.db != nullptr) {
    auto stored = configurationKind<T>::storeSHA(db, rec);
    if (!stored.ok()) return stored.err();
    rec = std::move(*stored);
    return {};
  }
  // The refreshed row is held in a local until the nested run has succeeded, so a rollback cannot
  // leave rec showing a row that was not kept.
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

// Runs one full push: build the option list, request, store the fingerprint, merge and upsert the
// answer. Blocks until the component answers or the NATS timeout passes. Also changes rec, which
// gets the new ConfigSHA and, if that could be stored, the refreshed row.
template <class T>
Error configurationSync(Tulmar& s, dbl::DBL& db, T& rec) {
  using K = configurationKind<T>;
  const std::string label = LogObj(rec);
  log::Debug("{} Syncing configuration", label);
  const ds::ComponentType componentType{K::type};

  // The address is the token id and the name joined by a dash: token 4 and name edge give 4-edge.
  // A record with a wrong PrivateTokenID or Name is therefore sent to a different subject.
  auto gen = qnats::New(K::type, fmt::format("{}-{}", rec.PrivateTokenID, rec.Name));
  if (!gen.ok()) return gen.err();
  const std::string subject = K::subject(**gen);
  const std::string reply = qnats::ReplyAddress{std::string(K::type), ""}.Generate();

  auto set = GetConfigSet(db, rec.Tags, rec.PrivateTokenID, componentType);
  if (!set.ok()) return set.err();

  // Both maps are keyed by flag. outgoing is what will be sent and can lose a set value to an
  // override, while setEntries keeps every set value so that the merge can still offer it as the
  // fallback.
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
      outgoing[v.Flag] = entry;
      setEntries[v.Flag] = std::move(entry);
    }

  auto rows = db.Configs.GetByIDType(rec.ID, componentType);
  if (!rows.ok()) return rows.err();
  for (const ds::Config& row : **rows) {
    // A set value beats a stored row without an override, and a row with an override beats the
    // set. If the set says 5 and the row says 9, then 9 is sent with HasOverride and 5 without it.
    if (!row.HasOverride && outgoing.contains(row.Flag)) continue;
    // The private token goes out even when the argument table does not mark it overridable. Rows
    // for other flags that cannot be overridden are left out.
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
  // The map yields entries in flag order, so the list, and the fingerprint taken from it, does not
  // depend on the order in which the database returned the rows.
  for (auto& [flag, entry] : outgoing) sent->push_back(std::move(entry));
  ConfigResp resp;
  // A failed request and an error reported by the component both return before anything is
  // written, so the old ConfigSHA and the stored rows stay as they were.
  if (Error e = s.nc->Request(subject, sent, &resp, reply, args::GetNatsTimeout())) return e;
  if (!resp.ErrorMsg.empty()) return Error::New(resp.ErrorMsg);

  auto sha = args::SHAForConfig(*sent);
  log::Debug("{} Configuration old SHA: {} new SHA: {}", label, rec.ConfigSHA, sha.partial());
  rec.ConfigSHA = sha.partial();
  // The component has already accepted the configuration here, so a failed fingerprint update is
  // logged and the reported options are still stored.
  if (Error e = configurationStoreSHA(db, rec)) log::Error("{} failed to update db {}", label, e);

  if (!resp.Configs || resp.Configs->empty()) return {};
  // The rows are read again after the round trip instead of reusing the earlier result. The merge
  // needs all of them, including those that were not sent.
  auto current = db.Configs.GetByIDType(rec.ID, componentType);
  if (!current.ok()) return current.err();
  std::map<std::string, ds::Config> stored;
  for (ds::Config& row : **current) stored[row.Flag] = std::move(row);
  mergeSyncedConfigs(*resp.Configs, stored, setEntries, rec.ID, componentType, rec.Name);
  return db.Configs.Upsert(*resp.Configs);
}

}  // namespace

// Picks the set that shares the most tags with the component, and among equals the heavier one.
// When no set shares a tag, the result is a default-constructed set and not an error.
Res<ds::ConfigSet> GetConfigSet(dbl::DBL& db, const ds::List<ds::Tag>& tags, int64_t privateTokenID,
                                const ds::ComponentType& componentType) {
  // Without a private token the lookup uses the sets of organisation 0.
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
  int64_t best = 0;
  for (ds::ConfigSet& set : **sets) {
    int64_t score = 0;
    if (set.Tags)
      for (const ds::Tag& t : *set.Tags) score += std::find(carried.begin(), carried.end(), t.ID) != carried.end();
    // For tags 1 and 2, a set with only tag 1 and weight 9 scores 1 and loses to a set with both
    // tags and weight 1, which scores 2. Weight counts only between equal scores, and on equal
    // weight the earlier set stays because the comparison is strict. A score of 0 can never win.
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

template <class T>
ConfigPush timedConfigurationSync(Tulmar& s, T& rec) {
  const auto start = std::chrono::steady_clock::now();
  ConfigPush out;
  out.err = configurationSync(s, *s.dbl, rec);
  const auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  // Tells a component that did not answer from one that refused: with a timeout of 5 s, an error
  // after 5.1 s is silent and an error after 0.2 s is not. A success is never silent, however long
  // it took.
  out.silent = out.err && waited.count() >= args::GetNatsTimeout().ns;
  return out;
}

}  // namespace

ConfigPush TimedSyncConfiguration(Tulmar& s, ds::Agent& agent) { return timedConfigurationSync(s, agent); }
ConfigPush TimedSyncConfiguration(Tulmar& s, ds::Router& router) { return timedConfigurationSync(s, router); }

namespace {

// One round of ResyncAfterTransfer for the record of type T: true when
// nothing more is to be done.
template <class T>
bool resyncRound(Tulmar& s, int64_t id, int64_t privateTokenID) {
  auto got = configurationKind<T>::read(*s.dbl, id);
  if (!got.ok()) return false;
  T& rec = *got;
  // Stops when the record has moved to another token, since this transfer no longer applies, or
  // when it already has a fingerprint, which a completed sync leaves behind. A failed read or push
  // returns false and leads to another round.
  if (rec.PrivateTokenID != privateTokenID || !rec.ConfigSHA.empty()) return true;
  return !SyncConfiguration(s, *s.dbl, rec);
}

}  // namespace

// Blocks the calling thread for up to five rounds. Each round starts with a 2 s pause, so the
// first attempt comes after 2 s and giving up takes at least 10 s plus the time spent in the
// pushes.
void ResyncAfterTransfer(Tulmar& s, std::string_view componentType, int64_t id, int64_t privateTokenID) {
  constexpr int kRounds = 5;
  const helpers::Duration pause{2 * helpers::Duration::kSecond};
  for (int round = 0; round < kRounds; ++round) {
    // When sleepFor is set it replaces the real sleep, so the rounds can run without waiting.
    if (s.sleepFor) {
      s.sleepFor(pause);
    } else {
      std::this_thread::sleep_for(std::chrono::nanoseconds(pause.ns));
    }
    // A missing database handle uses up a round instead of ending the loop, so a handle that
    // appears later is still used.
    if (s.dbl == nullptr) continue;
    bool done = false;
    if (componentType == ds::kComponentAgent) {
      done = resyncRound<ds::Agent>(s, id, privateTokenID);
    } else if (componentType == ds::kComponentRouter) {
      done = resyncRound<ds::Router>(s, id, privateTokenID);
    }
    if (done) return;
  }
  log::Error("config sync after transfer never reached {} {}", componentType, id);
}

namespace {

// Whether a component carrying `carried` is concerned by a version of a
// set: the set has tags and the component carries at least one of them
// (as the selection takes a set for a single shared tag).
bool changeConcerns(const ds::List<ds::Tag>& carried, const std::optional<ds::ConfigSet>& set) {
  if (!set || !set->Tags || !carried) return false;
  for (const ds::Tag& t : *set->Tags)
    for (const ds::Tag& c : *carried)
      if (c.ID == t.ID) return true;
  return false;
}

// The state of one ConfigurationChange: the records read, the keys
// handled, the Down pushes running and the errors collected.
class configurationChangeRun {
 public:
  configurationChangeRun(Tulmar& s, std::string_view traceID) : s_(s), trace_(traceID) {}
  // The running threads hold a pointer to this object, and destroying a std::thread that is still
  // joinable terminates the process. Joining here covers early returns and exceptions as well.
  ~configurationChangeRun() { wait(); }

  template <class T>
  std::map<int64_t, T>& cache();

  // Adds the ids of the components of type T concerned by the set change.
  template <class T>
  Error addConcerned(std::vector<int64_t>& ids, const ds::ConfigSet& setNow, const ds::ConfigSet& setBefore,
                     int64_t orgID);

  // One id of type T: read (cached), once per key, pushed.
  template <class T>
  void push(int64_t id);

  void broadcast();
  // The list is cleared after joining, so the second call from the destructor finds nothing left;
  // joining the same thread twice would throw.
  void wait() {
    for (std::thread& t : running_) t.join();
    running_.clear();
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // True the first time `key` is seen.
  bool firstTime(const std::string& key) { return handled_.insert(key).second; }

 private:
  // Called from the push threads as well as from the calling thread, hence the lock.
  void collect(const Error& err) {
    std::lock_guard lock(mu_);
    errors_.push_back(err.text());
  }

  Tulmar& s_;
  // Only a view: the caller's trace string must outlive this object.
  std::string_view trace_;
  // The two caches and handled_ are used by the calling thread alone and need no lock. Push
  // threads work on their own copy of a record.
  std::map<int64_t, ds::Agent> agents_;
  std::map<int64_t, ds::Router> routers_;
  std::set<std::string> handled_;
  std::vector<std::thread> running_;
  std::mutex mu_;
  std::vector<std::string> errors_;  // under mu_
};

template <>
std::map<int64_t, ds::Agent>& configurationChangeRun::cache<ds::Agent>() {
  return agents_;
}
template <>
std::map<int64_t, ds::Router>& configurationChangeRun::cache<ds::Router>() {
  return routers_;
}

// Caches every record it lists, concerned or not, so that later pushes need no read for them. Ids
// are appended without checking for duplicates; push drops the repeats.
template <class T>
Error configurationChangeRun::addConcerned(std::vector<int64_t>& ids, const ds::ConfigSet& setNow,
                                           const ds::ConfigSet& setBefore, int64_t orgID) {
  using K = configurationKind<T>;
  auto all = K::ofOrg(*s_.dbl, orgID);
  if (!all.ok()) {
    log::Error("{} failed to get {}s from db: {}", trace_, K::type, all.err());
    return all.err();
  }
  for (T& rec : *all) {
    const int64_t id = rec.ID;
    // The old version counts too: a component whose only shared tag was just removed from the set
    // must be pushed again to lose the set's values. This has to be worked out before rec is moved
    // into the cache.
    const bool concerned = changeConcerns(rec.Tags, setNow) || changeConcerns(rec.Tags, setBefore);
    cache<T>()[id] = std::move(rec);
    if (concerned) ids.push_back(id);
  }
  return {};
}

template <class T>
void configurationChangeRun::push(int64_t id) {
  using K = configurationKind<T>;
  auto& known = cache<T>();
  auto it = known.find(id);
  if (it == known.end()) {
    Res<T> got = K::read(*s_.dbl, id);
    // A failed read is logged but does not join the collected errors, and the key is not marked as
    // handled.
    if (!got.ok()) {
      log::Error("{} failed to get {} from database {}", trace_, K::type, got.err());
      return;
    }
    it = known.emplace(id, std::move(*got)).first;
  }
  // With ids 7, 7 and 9 this lets two pushes through. The type is part of the key because an agent
  // and a router may have the same id.
  if (!firstTime(fmt::format("{}_{}", K::type, id))) return;
  // A component that is down may leave the request waiting for the whole timeout. On separate
  // threads these waits overlap, so three such components cost about one timeout instead of three.
  if (it->second.State == ds::NodeState::Down) {
    auto run = [this, rec = it->second]() mutable {
      // An exception that leaves a thread function would terminate the process, so the push runs
      // inside CatchAll.
      log::CatchAll(
          [&] {
            if (Error err = SyncConfiguration(s_, *s_.dbl, rec)) {
              log::Warning("{} failed to sync configuration for down {}: {}", LogObj(rec), K::type, err);
              collect(err);
            }
          },
          [&] { return fmt::format("{} configuration push failed", LogObj(rec)); });
    };
    try {
      // The thread gets a copy of run, which leaves the local one intact for the fallback below:
      // if no thread can be started, the push is done here and now.
      running_.emplace_back(run);
    } catch (const std::system_error& e) {
      log::Error("{} could not start a configuration push: {}", trace_, e.what());
      run();
    }
    return;
  }
  T& rec = it->second;
  if (Error err = SyncConfiguration(s_, *s_.dbl, rec)) {
    log::Error("{} failed to sync configuration for {} during config update: {}", LogObj(rec), K::type, err);
    collect(err);
  }
}

void configurationChangeRun::broadcast() {
  // The fixed id 0 makes one key for the whole run, so several changed ui-server rows cause a
  // single broadcast.
  if (!firstTime(fmt::format("{}_{}", ds::kComponentUIServer, 0))) return;
  if (Error err = broadcastUIServerConfig(s_)) {
    log::Error("{} failed to broadcast ui-server config: {}", trace_, err);
    collect(err);
  }
}

}  // namespace

// Returns after all pushes have finished, with their errors joined into one message. The set is
// considered only when both versions are given and it is for agents or routers. If listing the
// components fails, the call returns before any push has started.
Error ConfigurationChange(Tulmar& s, std::string_view traceID, const std::vector<ds::Config>& changedRows,
                          const std::optional<ds::ConfigSet>& setNow, const std::optional<ds::ConfigSet>& setBefore,
                          const ds::Session& session) {
  if (s.dbl == nullptr) return Error::New("no database handle");
  configurationChangeRun run(s, traceID);
  std::map<std::string, std::vector<int64_t>> byType;
  for (const ds::Config& row : changedRows) byType[row.Type.value].push_back(row.ID);

  if (setNow && setBefore) {
    if (setNow->Type.value == ds::kComponentAgent) {
      if (Error err = run.addConcerned<ds::Agent>(byType[std::string(ds::kComponentAgent)], *setNow, *setBefore,
                                                  session.OrgID))
        return err;
    } else if (setNow->Type.value == ds::kComponentRouter) {
      if (Error err = run.addConcerned<ds::Router>(byType[std::string(ds::kComponentRouter)], *setNow, *setBefore,
                                                   session.OrgID))
        return err;
    }
  }

  bool agents = false;
  for (const auto& [type, ids] : byType) {
    // The lookup in the set branch creates an entry for agents even when none is concerned, so the
    // list must be checked for being empty.
    if (type == ds::kComponentAgent && !ids.empty()) agents = true;
    for (int64_t id : ids) {
      log::Debug("{} configuration update triggered for {} with id {}", traceID, type, id);
      if (type == ds::kComponentRouter) {
        run.push<ds::Router>(id);
      } else if (type == ds::kComponentAgent) {
        run.push<ds::Agent>(id);
      } else if (type == ds::kComponentUIServer) {
        run.broadcast();
      }
    }
  }
  // The errors are complete only after the join; reading them earlier would miss pushes that are
  // still running.
  run.wait();

  const std::vector<std::string> errors = run.errors();
  if (!errors.empty()) return Error::New(fmt::format("sync config errors occurred: {}", fmt::join(errors, " | ")));
  // Reached only when no push reported an error, and needed only when agents were among the
  // affected components.
  if (agents && s.rh) s.rh->MarkRoutingDirty();
  return {};
}

void StartConfigurationChange(Tulmar& s, std::string traceID, std::vector<ds::Config> changedRows,
                              std::optional<ds::ConfigSet> setNow, std::optional<ds::ConfigSet> setBefore,
                              ds::Session session) {
  // Counted before the thread exists, so the change is visible in the counter from this call until
  // its work is done. Each path out, including a failed thread start, takes the count back once.
  s.configurationChanges.fetch_add(1);
  // The arguments are moved into the task because the thread outlives this call. The server is
  // held by reference and must stay alive until the counter has dropped.
  auto task = [&s, traceID = std::move(traceID), rows = std::move(changedRows), now = std::move(setNow),
               before = std::move(setBefore), session = std::move(session)] {
    // Nobody waits for the result, so it is discarded; failed pushes are logged where they happen.
    log::CatchAll([&] { (void)ConfigurationChange(s, traceID, rows, now, before, session); },
                  [&] { return fmt::format("{} configuration change failed", traceID); });
    s.configurationChanges.fetch_sub(1);
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    s.configurationChanges.fetch_sub(1);
    log::Error("{} could not start the configuration change: {}", traceID, e.what());
  }
}

// Turns the options reported by a component into rows ready for the upsert, changing them in
// place. The database decides whether an override exists, and the component supplies the remaining
// values. Stored rows that were not reported are not added.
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
    // Kept before SetFrom may be rewritten below, because the fallback test at the end needs the
    // origin as the component reported it.
    const ds::FlagFromType reportedFrom = c.SetFrom;
    const bool reportedOverride = reportedFrom == ds::kFlagFromOverride;
    // A stored override wins even when the component runs on something else. With 10 stored and 5
    // reported as a default, the row gets Value 10 and is marked as set from the override.
    if (auto row = stored.find(c.Flag); row != stored.end() && row->second.HasOverride) {
      c.Override = row->second.Override;
      c.HasOverride = true;
      if (!reportedOverride) {
        c.Value = row->second.Override;
        c.SetFrom = ds::kFlagFromOverride;
      }
    } else if (reportedOverride) {
      c.Override.clear();
      c.HasOverride = false;
    }
    // Records what the set would supply when the value in use came from elsewhere. If the
    // component already took its value from the set, there is nothing to fall back to and the
    // fields are left alone.
    if (auto entry = setEntries.find(c.Flag); entry != setEntries.end() && reportedFrom != ds::kFlagFromConfigSet) {
      c.FallbackValue = entry->second.Override;
      c.FallbackSetFrom = ds::kFlagFromConfigSet;
      c.FallbackConfigSetID = entry->second.ConfigSetID;
    }
  }
}

}  // namespace tulmar::tulmar
