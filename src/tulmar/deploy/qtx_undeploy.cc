// What acts on a group that is or was deployed: v1.tulmar.qtxgroup.undeploy
// (the deployed flag and the group's deployment rows go, every Running
// agent is told), .reload (the group's agents reload what they hold),
// .rollback (the files of an earlier deploy log entry deployed through the
// deploy routine) and .validaterouting (the Running routers judge the
// group's agents under a stored routing rule; nothing is stored).

#include <fmt/format.h>

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/agents.h"
#include "dbl/deploy_logs.h"
#include "dbl/deploys.h"
#include "dbl/locks.h"
#include "dbl/qg_states.h"
#include "dbl/qtx_groups.h"
#include "dbl/router_states.h"
#include "dbl/routers.h"
#include "dbl/routing_rules.h"
#include "dbl/rolling_upgrades.h"
#include "ds/json.h"
#include "ds/router.h"
#include "ds/router_health.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "log/log.h"
#include "qnats/fanout.h"
#include "qnats/payload.h"
#include "qnats/subject.h"
#include "tulmar/agents/handler.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/deploy/deploy.h"
#include "tulmar/qtx/eligibility.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/calls/loader.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

using GroupParsed = Parsed<ds::QTXGroup, ds::QTXGroup>;

// A rolling upgrade of the group blocks `what` ("undeploy", "rollback").
dbl::Outcome rollingUpgradeCheck(dbl::DBL& tx, const ds::QTXGroup& group, std::string_view what) {
  auto ru = tx.RollingUpgrades.GetByQTXGroupID(group.ID);
  // Finding a row at all blocks the action, whatever the upgrade's status. ErrNoRows is the good
  // case, and any other failure refuses with 500 rather than letting the action through unchecked.
  if (ru.ok())
    return {400, group, Errorf("cannot {} QTXGroup while a rolling upgrade is in progress", what)};
  if (!ru.err().Is(dbl::ErrNoRows)) return {500, group, Errorf("failed to check rolling upgrade: {}", ru.err())};
  return {};
}

// The session lock of the automatic deploys, held from its taking to the
// end of the call whichever way the call ends.
class deployLockHold {
 public:
  // Takes no lock by itself, so a caller can declare the hold unconditionally and call Take only
  // when it is needed.
  explicit deployLockHold(const dbl::DBL& db) : db_(db) {}
  // A copy would lead to a second release of the same lock.
  deployLockHold(const deployLockHold&) = delete;
  deployLockHold& operator=(const deployLockHold&) = delete;
  ~deployLockHold() {
    // Empty when Take was not called or failed; there is nothing to release then.
    if (!conn_) return;
    if (Error err = db_.ReleaseAdvisoryLock(std::move(conn_), dbl::LockDeploy)) log::Error("{}", err);
  }
  // On failure conn_ stays empty and the error goes back unchanged, so the caller can tell
  // ErrLockTaken from a database error.
  Error Take() {
    auto conn = db_.AcquireAdvisoryLock(dbl::LockDeploy);
    if (!conn.ok()) return conn.err();
    conn_ = std::move(*conn);
    return {};
  }

 private:
  // A reference, so the DBL must outlive the hold: the destructor still uses it.
  const dbl::DBL& db_;
  // The advisory lock belongs to this connection's session, so the connection is kept for as long
  // as the lock and handed back on release.
  std::unique_ptr<dbl::Connection> conn_;
};

// The four changes of an undeploy, in the caller's transaction.
dbl::Outcome undeployWork(dbl::DBL& tx, const ds::Request& req, const ds::QTXGroup& group) {
  log::Debug("{} api req: undeploy QTXGroup", req.TraceID);
  // The caller's record stays as it was read, and the errors below report that one.
  ds::QTXGroup cleared = group;
  cleared.Deployed = false;
  if (auto u = tx.QTXGroups.Update(cleared, {"Deployed"}); !u.ok())
    return {500, group, Errorf("db error while updating QG {}({}), {}", group.Name, group.ID, u.err())};
  // With these rows gone and the flag off, the engine's plan has neither desired pairs nor stale
  // rows for the group and sends no undeploy orders itself. That is why UndeployQTXGroup
  // broadcasts them.
  if (Error err = tx.QGStates.DeleteByQTXGroupID(group.ID))
    return {500, group, Errorf("db error while deleting qg states for QG {}({}), {}", group.Name, group.ID, err)};
  if (Error err = tx.RouterStates.DeleteByQTXGroupID(group.ID))
    return {500, group,
            Errorf("db error while deleting router states for QG {}({}), {}", group.Name, group.ID, err)};
  if (Error err = tx.Deploys.Delete(group.ID))
    return {500, group, Errorf("db error while deleting deploy for QG {}({}), {}", group.Name, group.ID, err)};
  return {};
}

// Every Running agent of every organisation drops the group; agents that
// never held it get the order too. A failure is only logged.
void undeployBroadcast(const apiHandler& h, const ds::QTXGroup& group, const ds::Request& req) {
  // Runs after the undeploy is stored, so a failure here cannot take it back and does not alter
  // the caller's reply.
  auto agents = h.DB().Agents.GetAll();
  if (!agents.ok()) {
    log::Error("{} failed to get agents for undeploy broadcast: {}", req.TraceID, agents.err());
    return;
  }
  // Both the server and its agent handler may be absent; either case ends in the error line below.
  AgentHandler* ah = h.Server() != nullptr ? h.Server()->ah.get() : nullptr;
  if (ah == nullptr) {
    log::Error("{} failed to get agents for undeploy broadcast: no agent handler", req.TraceID);
    return;
  }
  for (const ds::Agent& a : *agents)
    if (a.State == ds::NodeState::Running) ah->Undeploy(a, group, req);
}

// Works in two transactions: the first parses the request and refuses a group under a rolling
// upgrade, the second makes the changes. The lock is taken between them, so it covers the changes
// but not the checks. Broadcast, engine pass, reply and request log follow once the changes
// succeed.
void UndeployQTXGroup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // Lives outside the lambda because the later steps need the parsed request. It is still empty if
  // the transaction fails before the lambda runs, so the first failure path passes the optional
  // itself to callOf.
  std::optional<GroupParsed> p;
  dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<ds::QTXGroup, ds::QTXGroup>(tx, ds::RequestAction::None, PermLevel::kWrite,
                                                 detail::payloadText(payload),
                                                 GetterOf(&dbl::qtxGroups::GetByID));
    if (!p->ok()) return {p->status, p->record, p->err};
    return rollingUpgradeCheck(tx, p->record, "undeploy");
  });
  if (o.err) return detail::callFailed(h, detail::callOf(p), o, reply, std::source_location::current());
  const ds::QTXGroup& group = p->record;

  // Keeps the undeploy of a tracking group out of any instance's pass of
  // the automatic deploys.
  deployLockHold lock(h.DB());
  // Other groups skip the lock, and the hold's destructor then does nothing.
  if (group.TrackLatest) {
    if (Error err = lock.Take()) {
      // A lock held elsewhere is a conflict the caller can resolve by trying again, hence 400 with
      // advice; any other failure to take it is a 500.
      if (err.Is(dbl::ErrLockTaken)) {
        const Error refused = Errorf(
            "QG {}({}) is already in process of auto deploy verification, remove track latest before undeploying or "
            "try again.",
            group.Name, group.ID);
        return h.HandleError(p->session, group, p->req, refused.text(), 400, reply, err);
      }
      const Error failed =
          Errorf("db error while preparing undeployment of QG {}({}), {}", group.Name, group.ID, err);
      return h.HandleError(p->session, group, p->req, failed.text(), 500, reply, failed);
    }
  }

  // The hold lives until this function returns, so the lock still covers the broadcast and the
  // call that starts the engine's update, not just this transaction.
  o = h.DB().Tx.Run([&](dbl::DBL& tx) { return undeployWork(tx, p->req, group); });
  if (o.err) return detail::callFailed(h, &*p, o, reply, std::source_location::current());

  undeployBroadcast(h, group, p->req);
  h.DeploymentUpdate(p->req, ds::DeploymentTrigger::UndeployQTXGroup);
  log::Debug("{} undeployed qg: {}", p->req.TraceID, group.Name);
  PublishReply(h, reply, dbl::Object(std::string()));
  h.LogRequest(p->req, p->session, group, fmt::format("undeploy qtxgroup {}({})", group.Name, group.ID));
}

using ReloadParsed = Parsed<ds::Any, ds::QTXGroup>;

// "a(1),b(2)" of the first five, then how many more there were.
std::string reloadedAgentsText(const std::vector<std::string>& names) {
  constexpr size_t kShown = 5;
  std::string out;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) out += ',';
    out += names[i];
  }
  // The count follows the fifth name directly: 7 names end in "... and 2 more agent(s)", while
  // exactly 5 get no suffix.
  if (names.size() > kShown) out += fmt::format("... and {} more agent(s)", names.size() - kShown);
  return out;
}

// Checks the whole request first, then publishes one reload order per chosen agent. No stored row
// is changed.
void ReloadQTXGroup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ReloadParsed p = ParseRequest<ds::Any, ds::QTXGroup>(h.DB(), ds::RequestAction::None, PermLevel::kWrite,
                                                       detail::payloadText(payload),
                                                       GetterOf(&dbl::qtxGroups::GetByIDWithSource));
  if (!p.ok()) return h.HandleError(p.session, p.record, p.req, p.err.text(), p.status, reply, p.err);
  const ds::Session& s = *p.session;
  const ds::QTXGroup& group = p.record;
  // Shared by the refusals that report the group as their record; each use returns at once, so one
  // reply goes out.
  auto fail = [&](int code, const Error& err) { h.HandleError(s, group, p.req, err.text(), code, reply, err); };

  // Unset means no agents were named and all that hold the group reload. A set but empty value is
  // different: a body of [] selects no agent at all.
  std::optional<std::set<int64_t>> listed;
  const std::string_view body = p.req.Body.data ? std::string_view(*p.req.Body.data) : std::string_view();
  if (!body.empty()) {
    auto agents = ds::Unmarshal<ds::List<ds::Agent>>(body);
    if (!agents.ok()) {
      log::Debug("req not valid, {}", agents.err());
      return fail(400, Error::New("unmarshal of req.body failed"));
    }
    // The caller needs read permission on the named agents too, not just write permission on the
    // group.
    if (CallStatus v = ValidatePerms(h.DB(), p.req, s, PermObject(*agents), PermLevel::kRead); !v.ok())
      return h.HandleError(s, group, p.req, v.err.text(), v.status, reply, v.err);
    // Agents with a stored state for this group, the only ones a request may name.
    std::set<int64_t> held;
    if (group.AgentStates)
      for (const ds::QGState& st : *group.AgentStates) held.insert(st.AgentID);
    listed.emplace();
    if (*agents)
      for (const ds::Agent& a : **agents) {
        // One agent without the group refuses the whole request before any order is sent: with 3
        // and 5 held, a list of 3 and 9 fails on 9 and agent 3 does not reload either.
        if (held.count(a.ID) == 0)
          return fail(400, Errorf("Agent with ID: {} is currently not deployed for QTXGroup: {}({})", a.ID,
                                  group.Name, group.ID));
        // A set, so an agent named twice still gets one order.
        listed->insert(a.ID);
      }
  }
  log::Debug("{} api req: reload QTXGroup", p.req.TraceID);
  if (!group.Deployed) return fail(400, Errorf("qtxgroup {}({}) needs to be deployed", group.Name, group.ID));

  // One order serves all the agents, as only the subject differs between them. It carries the
  // group's id but no files, because the agents reload what they already have.
  ds::QTXDeploy order;
  order.TraceID = p.req.TraceID;
  order.QTXGroupID = group.ID;
  order.UID = h.Server() != nullptr ? h.Server()->UID : std::string();
  order.CompileTimeout = args::GetCompileTimeout();

  std::vector<std::string> reloaded;
  if (group.AgentStates)
    for (const ds::QGState& st : *group.AgentStates) {
      // Walks the group's states rather than the request's list, so orders follow the order of the
      // states.
      if (listed && listed->count(st.AgentID) == 0) continue;
      auto agent = h.DB().Agents.GetByIDSecure(s.OrgID, st.AgentID);
      if (!agent.ok()) return fail(500, Errorf("db error while getting agent, {}", agent.err()));
      // The agent's subject is built from token id and name, in the same form as the session keys
      // of writeExpectedSHAs.
      auto gen = qnats::New("agent", fmt::format("{}-{}", agent->PrivateTokenID, agent->Name));
      if (!gen.ok())
        return fail(500, Errorf("error creating subject for agent {}({}), {}", agent->Name, agent->ID, gen.err()));
      // A failure stops the loop with a 500, but agents handled earlier have already been sent
      // their order. The request log below is then not written.
      if (Error err = h.NC().Publish((*gen)->AgentReload(), order))
        return fail(500, Errorf("failed to reload on agent {}({}), {}", agent->Name, agent->ID, err));
      reloaded.push_back(fmt::format("{}({})", agent->Name, agent->ID));
      log::Debug("{} reload qg: {} on agent {} with ID {}", p.req.TraceID, group.Name, agent->Name, agent->ID);
    }
  h.LogRequest(p.req, s, group,
               fmt::format("reload qtxgroup {}({}) on agents: {}", group.Name, group.ID, reloadedAgentsText(reloaded)));
  PublishReply(h, reply, dbl::Object(std::string()));
}

using RollbackParsed = Parsed<ds::DeployLog, ds::QTXGroup>;

// The deploy log entry to go back to: the one named, of any group of the
// organisation, else the group's previous one.
dbl::Outcome rollbackEntry(dbl::DBL& tx, const RollbackParsed& p, ds::DeployLog& entry) {
  const ds::QTXGroup& group = p.record;
  // An id of 0 or less counts as no entry named and falls through to the previous one.
  if (p.body.ID > 0) {
    auto e = tx.DeployLogs.GetByID(p.session->OrgID, p.body.ID);
    // The caller chose this id, so a failed lookup is answered with 400; failing to find the
    // previous entry below is a 500.
    if (!e.ok())
      return {400, group, Errorf("failed to find deploy log for qg({}) with ID {}, {}", group.ID, p.body.ID, e.err())};
    entry = std::move(e).value();
    return {};
  }
  auto e = tx.DeployLogs.GetPreviousForQG(group.ID);
  if (!e.ok()) return {500, group, Errorf("failed to find previous deploy log for qg({}), {}", group.ID, e.err())};
  entry = std::move(e).value();
  return {};
}

// Prepares a Deployment inside a transaction, swaps in the files of the chosen log entry and hands
// it to doDeployment after the transaction has ended. The reply carries the deploy's result.
void RollbackQTXGroup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // Shared and on the heap, because the deploy's thread may hold it and the loader is given
  // pointers to its fields.
  auto dep = std::make_shared<Deployment>();
  std::optional<RollbackParsed> p;
  ds::DeployLog entry;
  // Tells a loader failure from the other refusals once the transaction is over, as both arrive as
  // an error in the same outcome.
  bool loaderFailed = false;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<ds::DeployLog, ds::QTXGroup>(tx, ds::RequestAction::None, PermLevel::kWrite,
                                                  detail::payloadText(payload),
                                                  GetterOf(&dbl::qtxGroups::GetByIDWithSourceCertificate));
    if (!p->ok()) return {p->status, p->record, p->err};
    const ds::QTXGroup& group = p->record;
    if (group.TrackLatest)
      return {400, group, Errorf("qg({}) is tracking latest changes, cannot rollback", group.ID)};
    if (dbl::Outcome ru = rollingUpgradeCheck(tx, group, "rollback"); ru.err) return ru;
    if (dbl::Outcome e = rollbackEntry(tx, *p, entry); e.err) return e;
    // These three must be filled before NewLoader, which receives pointers to them. Pointing at
    // dep's members rather than at p keeps the pointers valid for as long as dep lives.
    dep->group = group;
    dep->session = *p->session;
    dep->req = p->req;
    // Neither the group's deploy nor all deploys: a running deploy does
    // not hold a rollback up.
    auto l = NewLoader(tx, {Agents(), QGStates(), QTXGroupsLight(true), PrivateTokenOwners(), SharedTokens(),
                            QTXGroupOwners(), QTXGroup(&dep->group), Session(&dep->session), Request(&dep->req),
                            ReadOnly()});
    if (!l.ok()) {
      loaderFailed = true;
      // The status stays 0 and the failure is reported further down through HandleError with the
      // loader's own text, not through callFailed.
      return {0, group, l.err()};
    }
    dep->loader = std::move(l).value();
    return {};
  });
  if (loaderFailed) return h.HandleError(p->session, p->record, p->req, o.err.text(), 0, reply, o.err);
  if (o.err) return detail::callFailed(h, detail::callOf(p), o, reply, std::source_location::current());

  // The id is this group's and not the entry's, since a named entry may belong to another group.
  // Only its files are taken over.
  dep->deploy.QTXGroupID = dep->group.ID;
  dep->deploy.MainQTX = entry.MainQTX;
  dep->deploy.Includes = entry.Includes;
  // The deploy's thread may own dep once it runs: keep copies.
  const ds::QTXGroup group = dep->group;
  const ds::Session session = dep->session;
  const ds::Request req = dep->req;
  // Holding the loader keeps its agents alive for the pointers collected in `compiled` after the
  // deploy.
  const std::shared_ptr<const Loader> loader = dep->loader;
  auto done = doDeployment(h, dep);
  if (!done.ok()) return h.HandleError(session, group, req, done.err().text(), 400, reply, done.err());
  // Matches the deploy's states to loaded agents by id, for the request log. A state whose agent
  // was not loaded is left out.
  AgentRefs compiled;
  if (done->DeployStates)
    for (const ds::DeployState& st : *done->DeployStates)
      if (loader->GetAgents())
        for (const ds::Agent& a : *loader->GetAgents())
          if (a.ID == st.AgentID) compiled.push_back(&a);
  h.LogRequest(req, session, group,
               fmt::format("rollback qtxgroup {}({}) on agents {}", group.Name, group.ID, agentsToString(compiled)));
  // Moves the result away, so it comes after the loop that reads DeployStates.
  PublishReply(h, reply, dbl::Object(std::move(done).value()));
}

using ValidateParsed = Parsed<ds::RoutingRules, ds::QTXGroup>;

// The routers to ask: every one for a system administrator acting as
// itself, else those the group's owner may use.
helpers::Res<std::vector<ds::Router>> validateRoutingTargets(const apiHandler& h, const ds::Session& s,
                                                             const ds::QTXGroup& group) {
  auto all = h.DB().Routers.GetAll();
  // A failed read is returned here as it is, together with the unfiltered case.
  if (!all.ok() || ds::IsSystemAdminAsItself(s)) return all;
  // The eligible routers come back as pointers and are copied into `out`, since this list ends
  // with the function.
  const ds::List<ds::Router> listed(std::move(*all));
  auto valid = ValidRoutersForQG(h.DB(), listed, group);
  if (!valid.ok()) return valid.err();
  std::vector<ds::Router> out;
  for (const ds::Router* r : *valid) out.push_back(*r);
  return out;
}

// Loads group and rule, checks that the caller may read both, and sends them with the group's
// agents to the Running routers. The answers are gathered into one list.
void QTXGroupValidateRouting(const apiHandler& h, const std::string&, const std::string& reply,
                             qnats::Bytes payload) {
  // No getter is passed: the group is read and its permission checked separately below. Until it
  // has been read, errors carry the routing rule of the body as their record.
  ValidateParsed p = ParseRequest<ds::RoutingRules, ds::QTXGroup>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                                                  detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, p.body, p.req, p.err.text(), p.status, reply, p.err);
  const ds::Session& s = *p.session;
  const ds::RoutingRules& body = p.body;
  // An id of 0 means the body named no rule.
  if (body.ID == 0) {
    const Error err = Error::New("A routingrule must be specified.");
    return h.HandleError(s, body, p.req, err.text(), 400, reply, err);
  }
  auto read = h.DB().QTXGroups.GetByID(s.OrgID, p.req.ID);
  if (!read.ok()) {
    const Error err = Errorf("failed to retrieve QTXGroup {}: {}", p.req.ID, read.err());
    return h.HandleError(s, body, p.req, err.text(), 400, reply, err);
  }
  const ds::QTXGroup group = std::move(read).value();
  auto fail = [&](int code, const Error& err) { h.HandleError(s, group, p.req, err.text(), code, reply, err); };
  if (CallStatus v = ValidatePerms(h.DB(), p.req, s, PermObject(group), PermLevel::kRead); !v.ok())
    return fail(v.status, v.err);
  log::Debug("{} api req: validate routing rule for QTXGroup", p.req.TraceID);
  // Written before the checks below: a refused validation leaves it too.
  h.LogRequest(p.req, s, group,
               fmt::format("validate routing rule {}({}) for qtxgroup {}({})", body.Name, body.ID, group.Name,
                           group.ID));
  if (!group.Deployed) return fail(400, Error::New("QTXGroup must be deployed to be validated with a routing rule."));
  // The rule that is judged is the stored one. From the body come only the id and the name for the
  // log line.
  auto rule = h.DB().RoutingRules.GetByID(s.OrgID, body.ID);
  if (!rule.ok()) return fail(400, Errorf("failed to get routing rule from db, {}", rule.err()));
  if (CallStatus v = ValidatePerms(h.DB(), p.req, s, PermObject(*rule), PermLevel::kRead); !v.ok())
    return fail(v.status, v.err);

  ds::RoutingSet set;
  set.Rule = std::move(rule).value();
  set.Domains = group.Domains;
  // Starts as an empty list rather than a null one, so the push_back below has a list to add to
  // and a group without agent states still sends a list.
  set.ValidateAgents = ds::EmptyList<ds::Agent>();
  if (group.AgentStates)
    for (const ds::QGState& st : *group.AgentStates) {
      auto agent = h.DB().Agents.GetByIDSecure(s.OrgID, st.AgentID);
      if (!agent.ok()) return fail(500, agent.err());
      set.ValidateAgents->push_back(std::move(agent).value());
    }
  auto routers = validateRoutingTargets(h, s, group);
  if (!routers.ok()) return fail(500, routers.err());
  // Encoded once, as every router receives the same bytes.
  auto encoded = qnats::encodePayload(set);
  if (!encoded.ok()) return fail(500, encoded.err());

  std::vector<qnats::FanoutRequest> requests;
  for (const ds::Router& r : *routers) {
    // Routers in any other state are skipped and leave no trace in the answer.
    if (r.State != ds::NodeState::Running) continue;
    const std::string key = fmt::format("{}-{}", r.PrivateTokenID, r.Name);
    auto gen = qnats::New("router", key);
    // A router whose subject cannot be built is logged and left out; the others are still asked.
    if (!gen.ok()) {
      log::Error("{} failed to send NATS request {}", p.req.TraceID, gen.err());
      continue;
    }
    log::Debug("{} rr-validate for router: {}", p.req.TraceID, key);
    requests.push_back(qnats::FanoutRequest{(*gen)->RouterValidateRoutingRule(), *encoded});
  }
  // Each router's list stays together, the lists in the order the answers
  // came; the router's bytes never reach a log line.
  std::vector<ds::RoutingHealth> gathered;
  const Error err = qnats::RequestAll(
      h.NC(), qnats::ReplyAddress{"router", ""}.Generate(), requests, args::GetNatsTimeout(),
      [&](size_t, const Error& failed, std::string_view data) {
        // Folds a failed request and an undecodable answer into one result, so a single check
        // handles both.
        auto got = failed ? helpers::Res<ds::List<ds::RoutingHealth>>(failed)
                          : qnats::decodePayload<ds::List<ds::RoutingHealth>>(data);
        // One router's failure is only logged, so the caller gets the other routers' results
        // without being told that one is missing.
        if (!got.ok()) {
          log::Error("{} failed to send NATS request {}", p.req.TraceID, got.err());
          return;
        }
        if (*got)
          for (ds::RoutingHealth& rh : **got) gathered.push_back(std::move(rh));
      });
  // Not fatal either: the reply below goes out with whatever was gathered, which may be an empty
  // list.
  if (err) log::Error("{} failed to send NATS request {}", p.req.TraceID, err);
  PublishReply(h, reply, dbl::Object(ds::List<ds::RoutingHealth>(std::move(gathered))));
}

}  // namespace
}  // namespace api

// The handlers sit in an unnamed namespace, so code outside this file reaches them through the
// names registered here.
void RegisterQTXGroupUndeploy(Subsystem& s) {
  s.Handler("apiHandler.UndeployQTXGroup", &api::UndeployQTXGroup);
  s.Handler("apiHandler.ReloadQTXGroup", &api::ReloadQTXGroup);
  s.Handler("apiHandler.RollbackQTXGroup", &api::RollbackQTXGroup);
  s.Handler("apiHandler.QTXGroupValidateRouting", &api::QTXGroupValidateRouting);
}

}  // namespace tulmar::tulmar
