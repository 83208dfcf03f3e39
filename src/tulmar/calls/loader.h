#pragma once
// Loader: the related record sets one handler call or one pass of a task
// needs, gathered once when it starts and then only read.
//
//   auto l = NewLoader(db, {QTXGroup(&group), Session(&session), Request(&req)});
//   if (!l.ok()) return l.err();
//   const ds::Session* s = (*l)->GetSession();
//
// Each option fills one slot and reports the LoadType it filled. The options
// run in the order given; the first one that fails ends NewLoader with its
// error, unchanged, and no loader. A getter whose type no option reported
// still answers, with an empty list or no reference, after logging
// "Loader: <type> not initialized" and the stack trace on standard error, so
// a missing option shows in the logs instead of failing the call.
//
// A loader has no lock: its slots are written only inside NewLoader. The
// records behind the QTXGroup, Session and Request options are the caller's
// own and must outlive the loader.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "dbl/dbl.h"
#include "ds/agents.h"
#include "ds/api.h"
#include "ds/config.h"
#include "ds/groups.h"
#include "ds/router.h"
#include "ds/tag.h"
#include "ds/tenancy.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::tulmar {

// A slot of the loader. QTXGroupsForRouting fills the same slot as QTXGroups.
enum class LoadType : int {
  Agents = 1,
  QTXGroups = 2,
  PrivateTokenOwners = 3,
  QTXGroupOwners = 4,
  QGStates = 5,
  SharedTokens = 6,
  QTXGroup = 7,
  Session = 8,
  Request = 9,
  Routers = 10,
  Deploys = 11,
  Deploy = 12,
  ReadOnly = 13,
  QTXGroupsForRouting = 14,
  Tags = 15,
  RollingUpgrades = 16,
};

// What the deploy option reports when the group has no deploy row: outside
// the named types, so Has(LoadType::Deploy) stays false.
inline constexpr LoadType kNoDeployRow = static_cast<LoadType>(17);

// "Agents", "QTXGroups", "privateTokenOwners", ... ; "unknown" for any value
// outside 1 to 16.
std::string_view String(LoadType t);

class Loader;

// Fills at most one slot of the loader and reports which. An option that
// reads passes the repository's error on.
using LoadOption = std::function<helpers::Res<LoadType>(Loader&)>;

class Loader {
 public:
  // True when an option has reported `t`.
  bool Has(LoadType t) const;

  const ds::List<ds::Agent>& GetAgents() const;
  // Filled by QTXGroups or QTXGroupsForRouting (the last of them that ran).
  const ds::List<ds::QTXGroup>& GetQTXGroups() const;
  const ds::List<ds::Ownership>& GetPrivateTokenOwners() const;
  const ds::List<ds::Ownership>& GetQTXGroupOwners() const;
  const ds::List<ds::QGState>& GetQGStates() const;
  const ds::List<ds::SharedToken>& GetSharedTokens() const;
  const ds::QTXGroup* GetQTXGroup() const;
  const ds::Session* GetSession() const;
  const ds::Request* GetReq() const;
  const ds::List<ds::Router>& GetRouters() const;
  const ds::List<ds::Deploy>& GetDeploys() const;
  const ds::Deploy* GetDeploy() const;
  const ds::List<ds::Config>& GetReadOnly() const;
  const ds::List<ds::Tag>& GetTags() const;
  const ds::List<ds::RollingUpgrade>& GetRollingUpgrades() const;

 private:
  explicit Loader(dbl::DBL& db) : db_(&db) {}

  // Logs the warning and the stack trace when `t` was not reported.
  void verify(LoadType t) const;
  // The option that fills `slot` with GetAll of the handle's repository of
  // class R and reports `t`.
  template <class R, class T>
  static LoadOption allOf(ds::List<T> Loader::*slot, LoadType t);
  // The option that fills the groups slot with `read` of the qtxGroups
  // repository (org 0, `deployed`) and reports `t`.
  static LoadOption groupsOf(helpers::Res<ds::List<ds::QTXGroup>> (dbl::qtxGroups::*read)(int64_t, bool) const,
                             bool deployed, LoadType t);

  friend helpers::Res<std::unique_ptr<Loader>> NewLoader(dbl::DBL& db, const std::vector<LoadOption>& options);
  friend LoadOption Agents();
  friend LoadOption QTXGroupsLight(bool deployed);
  friend LoadOption QTXGroupsForRouting(bool deployed);
  friend LoadOption PrivateTokenOwners();
  friend LoadOption QTXGroupOwners();
  friend LoadOption QGStates();
  friend LoadOption Tags();
  friend LoadOption Routers();
  friend LoadOption SharedTokens();
  friend LoadOption ReadOnly();
  // Tests fill the slots straight from snapshots.
  friend struct LoaderTestAccess;
  friend LoadOption Deploys();
  friend LoadOption RollingUpgrades();
  friend LoadOption QTXGroup(const ds::QTXGroup* group);
  friend LoadOption Session(const ds::Session* session);
  friend LoadOption Request(const ds::Request* req);
  friend LoadOption DeployFrom(std::function<helpers::Res<ds::Deploy>(dbl::DBL&)> read);

  ds::List<ds::Agent> agents_;
  ds::List<ds::Config> readOnly_;
  ds::List<ds::Router> routers_;
  ds::List<ds::QTXGroup> qtxGroups_;
  ds::List<ds::Ownership> privateTokenOwners_;
  ds::List<ds::Ownership> qtxGroupOwners_;
  ds::List<ds::QGState> qgStates_;
  ds::List<ds::SharedToken> sharedTokens_;
  ds::List<ds::Deploy> deploys_;
  ds::List<ds::Tag> tags_;
  ds::List<ds::RollingUpgrade> rollingUpgrades_;
  const ds::QTXGroup* qtxGroup_ = nullptr;
  std::unique_ptr<ds::Deploy> deploy_;
  const ds::Session* session_ = nullptr;
  const ds::Request* req_ = nullptr;
  dbl::DBL* db_;
  std::set<LoadType> initiated_;
};

// Runs the options in order over a new loader bound to `db`.
helpers::Res<std::unique_ptr<Loader>> NewLoader(dbl::DBL& db, const std::vector<LoadOption>& options = {});

// Every agent, as GetAll of the agents repository reads them.
LoadOption Agents();

// The groups whose deployed flag is `deployed`, of every organisation, in
// the light form (GetByStatesWithSHA of the qtxGroups repository); fills
// the QTXGroups slot.
LoadOption QTXGroupsLight(bool deployed);
// The same groups for the routing configuration, with their certificates'
// SHAs and key material (GetByStatesWithCertificateNoSource); fills the
// same slot and reports QTXGroupsForRouting.
LoadOption QTXGroupsForRouting(bool deployed);

// Every ownership row of type "privatetoken", and of type "qtxgroup", in
// every organisation.
LoadOption PrivateTokenOwners();
LoadOption QTXGroupOwners();

// Every per-agent group state, as GetAll of the qgStates repository reads
// them.
LoadOption QGStates();

// Every tag of every organisation, as GetAll of the tags repository reads
// them.
LoadOption Tags();

// Every router, as GetAll of the routers repository reads them.
LoadOption Routers();
// Every shared token, as GetAll of the sharedTokens repository reads them.
LoadOption SharedTokens();

// The configuration rows of agents configured "read-only", every
// organisation (GetByQuery of configs); whether one counts is the
// eligibility rule's to decide from its value.
LoadOption ReadOnly();

// Every stored deploy, as GetAll of the deploys repository reads them.
LoadOption Deploys();

// The stored deploy of one group (DeployFrom over GetDeploy): a group without
// one leaves the slot empty and is no failure.
LoadOption Deploy(int64_t qtxGroupID);

// Every rolling upgrade, as GetAll of the rollingUpgrades repository reads
// them.
LoadOption RollingUpgrades();

// The caller's own records; these never fail.
LoadOption QTXGroup(const ds::QTXGroup* group);
LoadOption Session(const ds::Session* session);
LoadOption Request(const ds::Request* req);

// The rule of the Deploy option over a read of one group's deploy row: a row
// fills the deploy slot and reports LoadType::Deploy; the no-rows error
// leaves the slot empty and reports kNoDeployRow; any other error is
// returned.
LoadOption DeployFrom(std::function<helpers::Res<ds::Deploy>(dbl::DBL&)> read);

}  // namespace tulmar::tulmar
