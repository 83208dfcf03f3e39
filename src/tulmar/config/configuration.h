#pragma once
// config/: the options of the fleet: the configuration push to agents and
// routers, the UI-server configuration and its task, and the config and
// config set API. It uses the frame (tulmar/*.h, calls/, runtime/, sessions/)
// and routers/, and the packages of src/ (dbl, ds, qnats ...).
//
// The configuration push: an agent or router never reads its options from
// the database; SyncConfiguration sends it the list it must run with on its
// configure subject, stores the fingerprint of that list on the component's
// row and merges the component's reply into its configs rows.
//
// The list is the component's config set (GetConfigSet: the set of its
// organisation and type sharing most of its tags, weight breaking ties)
// under its own rows: a row with an override beats the set's value, a row
// without one never displaces it; only options the registry marks
// overridable for the type, and "private-token", are ever sent.
//
// No lock of its own: the session objects serialise their pushes; others
// may overlap and the last writer of each row wins. The push runs on the
// handle it is given: a caller inside a transaction hands its bound handle,
// and the fingerprint write then runs in a savepoint, so that its failure
// (logged, the push goes on) leaves the caller's transaction usable.
// Nothing is retried; callers log what they receive.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ds/agents.h"
#include "ds/config.h"
#include "ds/describe.h"
#include "ds/enums.h"
#include "ds/router.h"
#include "ds/tenancy.h"
#include "ds/tag.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {
class DBL;
}

namespace tulmar::tulmar {

class Tulmar;

// A component's reply to a configure request: non-empty ErrorMsg when it
// refused the list, else its whole configuration after applying it.
struct ConfigResp {
  std::string ErrorMsg;
  ds::List<ds::Config> Configs;

  static const ds::Description& Describe();
};

// "not a valid type for syncing configuration".
extern const helpers::Error ErrNotSyncableType;

// The config set a component with these assigned tags (static tags do not
// count) and private token falls under: among the sets of the token's
// owner (organisation 0 for token 0) of `componentType`, the one sharing
// most tag ids with `tags`, a higher weight winning a tie; an empty set
// (id 0) when none shares a tag. Errors: "failed to get token owner from
// db, %w", "failed to get config sets from db, %w".
helpers::Res<ds::ConfigSet> GetConfigSet(dbl::DBL& db, const ds::List<ds::Tag>& tags, int64_t privateTokenID,
                                         const ds::ComponentType& componentType);

// Pushes the component's configuration and waits up to nats-timeout for
// its reply. Sets the record's ConfigSHA to the fingerprint of what was
// sent and, when that is stored, refreshes the record from the row. A bus
// error, a refusal (its ErrorMsg as the text) or a failed read or write of
// the configs rows is returned; a failed fingerprint write is only logged.
helpers::Error SyncConfiguration(Tulmar& s, dbl::DBL& db, ds::Agent& agent);
helpers::Error SyncConfiguration(Tulmar& s, dbl::DBL& db, ds::Router& router);

// SyncConfiguration on the server's handle, and whether the component
// stayed silent: the push failed only after the whole nats-timeout, so the
// synchronisation scheduler parks it before it is tried again.
struct ConfigPush {
  helpers::Error err;
  bool silent = false;
};
ConfigPush TimedSyncConfiguration(Tulmar& s, ds::Agent& agent);
ConfigPush TimedSyncConfiguration(Tulmar& s, ds::Router& router);

// Any other stored record: ErrNotSyncableType, nothing sent.
template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, ds::Agent> && !std::is_same_v<std::remove_cv_t<T>, ds::Router>)
helpers::Error SyncConfiguration(Tulmar&, dbl::DBL&, T&) {
  return ErrNotSyncableType;
}

// After a change of configuration rows (`changedRows`) or of a config set
// (`setNow` as created, updated or deleted, `setBefore` as it was; both
// absent for row changes): pushes every concerned agent and router once
// (SyncConfiguration on the server's handle), broadcasts the UI-server
// configuration once when UI-server rows changed, and raises the routing-
// dirty flag when agents were concerned and nothing failed.
//
// The concerned components are those of the rows, and for a set change
// the agents or routers (of the session's organisation, every one for
// organisation 0) carrying at least one tag of either version of the set.
// Down components are pushed on threads of their own and waited for; the
// others one after another on the caller's thread. Every failure is
// logged where it happens; the result joins their texts
// ("sync config errors occurred: a | b").
helpers::Error ConfigurationChange(Tulmar& s, std::string_view traceID, const std::vector<ds::Config>& changedRows,
                                   const std::optional<ds::ConfigSet>& setNow,
                                   const std::optional<ds::ConfigSet>& setBefore, const ds::Session& session);

// ConfigurationChange on a thread of its own, its result dropped; callers
// start it once their transaction has committed.
void StartConfigurationChange(Tulmar& s, std::string traceID, std::vector<ds::Config> changedRows,
                              std::optional<ds::ConfigSet> setNow, std::optional<ds::ConfigSet> setBefore,
                              ds::Session session);

// After a transfer, until the component shows it came back: up to five
// rounds, each after a pause of 2 s (the server's sleepFor), reads the
// component of `componentType` ("agent" or "router") by id in every
// organisation on the server's handle (a failed read goes on to the next
// round) and stops once its private token id is no longer
// `privateTokenID`, its fingerprint is not empty, or a SyncConfiguration of
// it succeeds. After five rounds it logs "config sync after transfer never
// reached <type> <id>". Runs on the caller's thread; callers that must not
// wait start it on one of its own.
void ResyncAfterTransfer(Tulmar& s, std::string_view componentType, int64_t id, int64_t privateTokenID);

// Tests only: when set, a transfer hands its ResyncAfterTransfer
// task here instead of starting a thread for it.
extern std::function<void(std::function<void()>)> transferResyncSpawnForTesting;

// Rewrites the component's reported rows before they are stored: stamps
// times, id, type and name; marks options the registry says are
// overridable (never clears the mark); puts a stored override back in
// force (or clears a reported override the rows do not hold); records the
// set's value as the fallback unless the set's value is the one in force.
// `stored` and `setEntries` are keyed by option name.
void mergeSyncedConfigs(std::vector<ds::Config>& reported, const std::map<std::string, ds::Config>& stored,
                        const std::map<std::string, ds::Config>& setEntries, int64_t id,
                        const ds::ComponentType& componentType, std::string_view name);

}  // namespace tulmar::tulmar
