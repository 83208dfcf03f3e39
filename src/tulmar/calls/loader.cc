/*
 * Builds a Loader by running a list of options, which are closures that each read a record set or
 * take a caller's pointer and put it into a slot. NewLoader collects the reported types in a set,
 * and the getters look their type up there before handing out the slot. Plain GetAll reads share
 * the builder allOf and the two group reads share groupsOf, while the others write their closure
 * in place. Creating an option runs no query; the reads happen when NewLoader calls it.
 */
#include "tulmar/calls/loader.h"

#include <execinfo.h>
#include <unistd.h>

#include <utility>

#include "dbl/agents.h"
#include "dbl/config.h"
#include "dbl/deploys.h"
#include "dbl/ownerships.h"
#include "dbl/qg_states.h"
#include "dbl/qtx_groups.h"
#include "dbl/rolling_upgrades.h"
#include "dbl/routers.h"
#include "dbl/rows.h"
#include "dbl/shared_tokens.h"
#include "dbl/tags.h"
#include "log/log.h"

namespace tulmar::tulmar {

namespace {

// The calling thread's stack, one frame a line, straight to standard error
// (no allocation through the logger, no queue).
void PrintStack() {
  // A stack deeper than 64 frames loses its outermost ones, so the frames nearest the faulty
  // getter call are kept.
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

std::string_view String(LoadType t) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point at a
  // newly added type. A value without a name, such as kNoDeployRow (17), leaves the switch and
  // gets the text below it.
  switch (t) {
    case LoadType::Agents: return "Agents";
    case LoadType::QTXGroups: return "QTXGroups";
    case LoadType::PrivateTokenOwners: return "privateTokenOwners";
    case LoadType::QTXGroupOwners: return "QTXGroupOwners";
    case LoadType::QGStates: return "QGStates";
    case LoadType::SharedTokens: return "SharedTokens";
    case LoadType::QTXGroup: return "QTXGroup";
    case LoadType::Session: return "Session";
    case LoadType::Request: return "Request";
    case LoadType::Routers: return "Routers";
    case LoadType::Deploys: return "Deploys";
    case LoadType::Deploy: return "Deploy";
    case LoadType::ReadOnly: return "ReadOnly";
    case LoadType::QTXGroupsForRouting: return "QTXGroupsForRouting";
    case LoadType::Tags: return "Tags";
    case LoadType::RollingUpgrades: return "RollingUpgrades";
  }
  return "unknown";
}

helpers::Res<std::unique_ptr<Loader>> NewLoader(dbl::DBL& db, const std::vector<LoadOption>& options) {
  // The constructor is private, so std::make_unique could not call it; NewLoader can, as a friend.
  std::unique_ptr<Loader> l(new Loader(db));
  for (const LoadOption& opt : options) {
    helpers::Res<LoadType> t = opt(*l);
    // Returning here destroys the loader along with the slots that earlier options had already
    // filled.
    if (!t.ok()) return t.err();
    // A type is recorded only after its option succeeded. Giving the same option twice reads
    // twice, keeps the later result and records the type once.
    l->initiated_.insert(*t);
  }
  return l;
}

bool Loader::Has(LoadType t) const { return initiated_.count(t) != 0; }

void Loader::verify(LoadType t) const {
  if (Has(t)) return;
  log::Warning("Loader: {} not initialized", String(t));
  PrintStack();
}

const ds::List<ds::Agent>& Loader::GetAgents() const {
  verify(LoadType::Agents);
  return agents_;
}

const ds::List<ds::QTXGroup>& Loader::GetQTXGroups() const {
  // Either type will do, since both options fill this slot. When neither ran, the warning names
  // QTXGroups.
  if (!Has(LoadType::QTXGroupsForRouting)) verify(LoadType::QTXGroups);
  return qtxGroups_;
}

const ds::List<ds::Ownership>& Loader::GetPrivateTokenOwners() const {
  verify(LoadType::PrivateTokenOwners);
  return privateTokenOwners_;
}

const ds::List<ds::Ownership>& Loader::GetQTXGroupOwners() const {
  verify(LoadType::QTXGroupOwners);
  return qtxGroupOwners_;
}

const ds::List<ds::QGState>& Loader::GetQGStates() const {
  verify(LoadType::QGStates);
  return qgStates_;
}

const ds::List<ds::SharedToken>& Loader::GetSharedTokens() const {
  verify(LoadType::SharedTokens);
  return sharedTokens_;
}

const ds::QTXGroup* Loader::GetQTXGroup() const {
  // The result is also null when the option itself was given null; the type then counts as
  // reported and nothing is logged.
  verify(LoadType::QTXGroup);
  return qtxGroup_;
}

const ds::Session* Loader::GetSession() const {
  verify(LoadType::Session);
  return session_;
}

const ds::Request* Loader::GetReq() const {
  verify(LoadType::Request);
  return req_;
}

const ds::List<ds::Router>& Loader::GetRouters() const {
  verify(LoadType::Routers);
  return routers_;
}

const ds::List<ds::Deploy>& Loader::GetDeploys() const {
  verify(LoadType::Deploys);
  return deploys_;
}

const ds::Deploy* Loader::GetDeploy() const {
  // A group without a deploy row reported kNoDeployRow, not Deploy, so this warns and returns null
  // for it as well. A caller that expects that case can ask Has(LoadType::Deploy) first. The
  // record stays owned by the loader.
  verify(LoadType::Deploy);
  return deploy_.get();
}

const ds::List<ds::Config>& Loader::GetReadOnly() const {
  verify(LoadType::ReadOnly);
  return readOnly_;
}

const ds::List<ds::Tag>& Loader::GetTags() const {
  verify(LoadType::Tags);
  return tags_;
}

const ds::List<ds::RollingUpgrade>& Loader::GetRollingUpgrades() const {
  verify(LoadType::RollingUpgrades);
  return rollingUpgrades_;
}

// T is deduced from the member pointer, so callers name only the repository class R. The template
// is defined in this source file, which is enough because the options that use it are defined here
// too.
template <class R, class T>
LoadOption Loader::allOf(ds::List<T> Loader::*slot, LoadType t) {
  return [slot, t](Loader& l) -> helpers::Res<LoadType> {
    auto all = dbl::Repository<R>(*l.db_).GetAll();
    // Checked before the slot is touched, so a failed read leaves the slot as it was.
    if (!all.ok()) return all.err();
    l.*slot = std::move(*all);
    return t;
  };
}

LoadOption PrivateTokenOwners() {
  return [](Loader& l) -> helpers::Res<LoadType> {
    // Organisation 0 makes the read span all organisations.
    auto all = l.db_->Ownerships.GetByResourceType(0, "privatetoken");
    if (!all.ok()) return all.err();
    l.privateTokenOwners_ = std::move(*all);
    return LoadType::PrivateTokenOwners;
  };
}

LoadOption QTXGroupOwners() {
  return [](Loader& l) -> helpers::Res<LoadType> {
    auto all = l.db_->Ownerships.GetByResourceType(0, "qtxgroup");
    if (!all.ok()) return all.err();
    l.qtxGroupOwners_ = std::move(*all);
    return LoadType::QTXGroupOwners;
  };
}

LoadOption Agents() { return Loader::allOf<dbl::agents>(&Loader::agents_, LoadType::Agents); }

// The member function pointer selects which query supplies the groups; the error handling and the
// slot are the same for both.
LoadOption Loader::groupsOf(helpers::Res<ds::List<ds::QTXGroup>> (dbl::qtxGroups::*read)(int64_t, bool) const,
                            bool deployed, LoadType t) {
  return [read, deployed, t](Loader& l) -> helpers::Res<LoadType> {
    // The parentheses are required, because a call binds tighter than the .* operator.
    auto groups = (l.db_->QTXGroups.*read)(0, deployed);
    if (!groups.ok()) return groups.err();
    // The later group option replaces the earlier one's list while both types stay recorded. With
    // QTXGroupsForRouting first and QTXGroupsLight second, the slot holds the light form although
    // Has(QTXGroupsForRouting) is true.
    l.qtxGroups_ = std::move(*groups);
    return t;
  };
}

LoadOption QTXGroupsLight(bool deployed) {
  return Loader::groupsOf(&dbl::qtxGroups::GetByStatesWithSHA, deployed, LoadType::QTXGroups);
}

LoadOption QTXGroupsForRouting(bool deployed) {
  return Loader::groupsOf(&dbl::qtxGroups::GetByStatesWithCertificateNoSource, deployed, LoadType::QTXGroupsForRouting);
}

LoadOption QGStates() { return Loader::allOf<dbl::qgStates>(&Loader::qgStates_, LoadType::QGStates); }

LoadOption Tags() { return Loader::allOf<dbl::tags>(&Loader::tags_, LoadType::Tags); }

LoadOption Routers() { return Loader::allOf<dbl::routers>(&Loader::routers_, LoadType::Routers); }

LoadOption SharedTokens() {
  return Loader::allOf<dbl::sharedTokens>(&Loader::sharedTokens_, LoadType::SharedTokens);
}

LoadOption ReadOnly() {
  return [](Loader& l) -> helpers::Res<LoadType> {
    dbl::Query q = dbl::NewQuery();
    // The condition tests the flag and the type but not the row's value, so a row found here does
    // not by itself mean that the agent is read-only.
    q.Where("configs.flag = 'read-only' AND type = 'agent'");
    auto page = l.db_->Configs.GetByQuery(0, std::move(q));
    if (!page.ok()) return page.err();
    l.readOnly_ = std::move(page->Items);
    return LoadType::ReadOnly;
  };
}

LoadOption Deploys() { return Loader::allOf<dbl::deploys>(&Loader::deploys_, LoadType::Deploys); }

LoadOption Deploy(int64_t qtxGroupID) {
  // Only the id is captured. The database handle is passed in when the option runs, so this read
  // uses the same handle as the loader's other options.
  return DeployFrom([qtxGroupID](dbl::DBL& db) { return db.Deploys.GetDeploy(qtxGroupID); });
}

LoadOption RollingUpgrades() {
  return Loader::allOf<dbl::rollingUpgrades>(&Loader::rollingUpgrades_, LoadType::RollingUpgrades);
}

LoadOption QTXGroup(const ds::QTXGroup* group) {
  return [group](Loader& l) -> helpers::Res<LoadType> {
    // Only the address is kept, so later changes the owner makes to the record show through the
    // getter.
    l.qtxGroup_ = group;
    return LoadType::QTXGroup;
  };
}

LoadOption Session(const ds::Session* session) {
  return [session](Loader& l) -> helpers::Res<LoadType> {
    l.session_ = session;
    return LoadType::Session;
  };
}

LoadOption Request(const ds::Request* req) {
  return [req](Loader& l) -> helpers::Res<LoadType> {
    l.req_ = req;
    return LoadType::Request;
  };
}

// Taking the read as a function keeps the handling of a missing row apart from where the row comes
// from.
LoadOption DeployFrom(std::function<helpers::Res<ds::Deploy>(dbl::DBL&)> read) {
  return [read = std::move(read)](Loader& l) -> helpers::Res<LoadType> {
    helpers::Res<ds::Deploy> row = read(*l.db_);
    // This must come before the general check, or a group that merely has no deploy would end
    // NewLoader with an error.
    if (row.err().Is(dbl::ErrNoRows)) return kNoDeployRow;
    // The type travels beside the error, but NewLoader tests for failure first and does not record
    // it.
    if (!row.ok()) return helpers::Res<LoadType>(LoadType::Deploy, row.err());
    l.deploy_ = std::make_unique<ds::Deploy>(std::move(row).value());
    return LoadType::Deploy;
  };
}

}  // namespace tulmar::tulmar
