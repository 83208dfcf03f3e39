// The synchronisation work of a router session: what the heartbeat path
// records, done later on the registry's worker by the one instance that
// holds the router's sync lock.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/locks.h"
#include "dbl/routers.h"
#include "dbl/transaction.h"
#include "log/log.h"
#include "tulmar/config/configuration.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/routers/router.h"
#include "tulmar/server.h"
#include "tulmar/components/static_tags.h"
#include "tulmar/runtime/session_lock.h"

namespace tulmar::tulmar {

using helpers::Error;

// Records a configuration sync for the worker unless three things hold together: the reported SHA
// equals lastConfigSHA, it is not empty, and the session's tokenID is still the record's
// PrivateTokenID. A router moved from token 5 to token 7 is therefore recorded even when its SHA
// has not changed. A later heartbeat overwrites the recorded router and SHA, so the run works from
// the newest pair.
void Router::detectConfigSHAMismatch(const ds::Heartbeat& h, const ds::Router& rec) {
  std::string last;
  {
    std::lock_guard lock(rsync.mu);
    last = lastConfigSHA;
  }
  if (h.ConfigSHA == last && !h.ConfigSHA.empty() && tokenID == rec.PrivateTokenID) {
    log::Debug("{} SHA of configuration is the same. Will not sync configuration.", LogObjLabel());
    return;
  }
  log::Debug("{} Syncing configuration, got config sha: {}", LogObj(rec), h.ConfigSHA);
  std::lock_guard lock(rsync.mu);
  rsync.needConfigSync = true;
  rsync.router = rec;
  rsync.configSHA = h.ConfigSHA;
}

// The flags are read under rsync.mu, but the lock is dropped before Submit, so the queue is never
// entered with it held.
void Router::enqueueIfNeeded() {
  {
    std::lock_guard lock(rsync.mu);
    if (!rsync.needConfigSync && !rsync.needStatusFields) return;
  }
  // Merged into the pending run when the session is queued, running or
  // parked already; the flags carry the work.
  if (auto queue = rh->SyncQueue()) queue->Submit(shared_from_this());
}

// Takes the recorded work and does it under the router's advisory lock. True comes back only when
// the configuration push failed with `silent` set; the other failures are logged and return false.
bool Router::syncRouter() {
  bool configSync = false, statusFields = false;
  ds::Router recorded;
  std::string configSHA;
  std::shared_ptr<const ds::Heartbeat> statusHB;
  {
    // Flags, router and SHA are taken in one hold so that they belong together. Clearing the flags
    // here, before the work, means a heartbeat arriving during the run sets them again for a later
    // run instead of being wiped at the end.
    std::lock_guard lock(rsync.mu);
    configSync = std::exchange(rsync.needConfigSync, false);
    statusFields = std::exchange(rsync.needStatusFields, false);
    recorded = rsync.router;
    configSHA = rsync.configSHA;
    statusHB = std::exchange(rsync.statusHB, nullptr);
  }
  if (!configSync && !statusFields) return false;

  Tulmar& t = rh->Server();
  const int64_t id = recorded.ID;
  // One lock key per router: id 42 locks LockRouterSync + 42, so runs for different routers do not
  // wait on each other.
  const dbl::LockType lockType = dbl::LockRouterSync + id;
  auto conn = t.dbl->AcquireAdvisoryLock(lockType);
  if (!conn.ok()) {
    if (conn.err().Is(dbl::ErrLockTaken)) {
      log::Debug("router sync for router {} already handled by another instance", id);
      std::lock_guard lock(rsync.mu);
      // The holder of the lock does the work, so this SHA counts as handled here too: the next
      // heartbeat reporting it on the same token records nothing. The other lock failure leaves
      // lastConfigSHA alone, so that heartbeat asks again.
      lastConfigSHA = configSHA;
    } else {
      log::Error("failed to acquire router sync lock for router {}: {}", id, conn.err());
    }
    return false;
  }
  HeldSessionLock held(*t.dbl, std::move(*conn), lockType);

  // Of the recorded row only the id is used; tags and push work on the router fetched here, under
  // the lock.
  auto full = FetchRouter();
  if (!full.ok()) {
    log::Error("failed to get full router {}: {}", id, full.err());
    return false;
  }
  if (statusFields) {
    if (statusHB) {
      // Runs before the push because it replaces *full with the stored row, so the configuration
      // is built from the new tags.
      HandleStaticTags(*full, statusHB->StaticTags);
    } else {
      log::Warning("{} statusHB was nil when processing needStatusFields, skipping", LogObj(*full));
    }
  }
  if (!configSync) return false;
  const ConfigPush push = TimedSyncConfiguration(t, *full);
  if (push.err) log::Error("config sync for router {}({}) failed: {}", full->Name, full->ID, push.err);
  if (full->State == ds::NodeState::Running) {
    // On the work pool: the pushes a fleet's synchronisations ask for
    // together are built over one load, and this worker goes on meanwhile.
    RouterSessionHost* host = rh;
    const ds::Router rec = *full;
    // The task captures its own copy of the router, as `full` ends with this call. When Post
    // refuses the task, the deploy runs here instead of being dropped.
    if (!host->Post([host, rec] { host->DeployOne(rec); })) host->DeployOne(rec);
  }
  // lastConfigSHA keeps its old value after a failed push, so the next heartbeat with a differing
  // SHA records the sync again.
  if (push.err) return push.silent;
  std::lock_guard lock(rsync.mu);
  lastConfigSHA = configSHA;
  return false;
}

// A null or empty list changes nothing, so it does not clear tags. `rec` and the remembered list
// are touched only after the transaction has committed.
void Router::HandleStaticTags(ds::Router& rec, const ds::List<std::string>& names) {
  if (!names || names->empty()) return;
  Tulmar& t = rh->Server();
  std::optional<ds::Router> written;
  bool complete = false;  // every tag and the router written
  // Every failing write runs in a savepoint: what came before it commits.
  const dbl::Outcome o = t.dbl->Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    staticTagsApplied applied =
        applyStaticTags(tx, ownerOrgID, rec.Tags, rec.StaticTags, *names, [&](const Error& err, const ds::Tag& tag) {
          log::Error("{} update tag failed: {} tag: {}", LogObj(rec), err, shownTag(tag));
        });
    if (applied.readErr) {
      log::Error("{} failed to get all tags from db: {}", LogObj(rec), applied.readErr);
      return {};
    }
    if (applied.createErr) {
      log::Error("{} create new tag failed: {} in: {}", LogObj(rec), applied.createErr, shownTag(applied.failed));
      return {};
    }
    complete = true;
    std::vector<std::string> columns;
    if (applied.staticChanged) columns.emplace_back("StaticTags");
    if (applied.tagsChanged) columns.emplace_back("Tags");
    // With nothing changed there is no update, yet `complete` is already true, so the list is
    // still remembered as applied.
    if (columns.empty()) return {};
    ds::Router next = rec;
    next.Tags = std::move(applied.tags);
    next.StaticTags = std::move(applied.statics);
    const dbl::Outcome up = tx.Tx.Run([&](dbl::DBL& sp) -> dbl::Outcome {
      auto w = sp.Routers.Update(next, columns);
      if (!w.ok()) return {500, nullptr, w.err()};
      written = std::move(*w);
      return {};
    });
    if (up.err) {
      // The savepoint can fail after the lambda has filled `written`, so the row is dropped here.
      // The outer run still returns no error, which keeps the tags created before.
      written.reset();
      complete = false;
      log::Error("{} update router failed for router", LogObj(rec));
    }
    return {};
  });
  if (o.err) {
    if (written) log::Error("{} update router failed for router", LogObj(rec));
    return;
  }
  if (written) rec = std::move(*written);
  if (!complete) return;
  std::vector<std::string> applied = *names;
  // Sorted so that order does not matter: {"b", "a"} and {"a", "b"} are remembered alike.
  std::sort(applied.begin(), applied.end());
  std::lock_guard lock(rsync.mu);
  rsync.appliedStaticTags = std::move(applied);
  rsync.appliedStaticTagsAt = helpers::Now().UnixNanos();
}

}  // namespace tulmar::tulmar
