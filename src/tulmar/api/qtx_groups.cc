// The QTX group API besides create and update: v1.tulmar.qtxgroup.all,
// .read, .agents (where a group could run now), .domaintask (link one
// existing domain) and .delete (an undeployed group with its deploy logs).

#include <fmt/format.h>

#include <string>
#include <utility>

#include "dbl/deploy_logs.h"
#include "dbl/domains.h"
#include "dbl/qtx_groups.h"
#include "dbl/rows.h"
#include "helpers/error.h"
#include "log/log.h"
#include "tulmar/api_handler.h"
#include "tulmar/eligibility.h"
#include "tulmar/handler_kit.h"
#include "tulmar/loader.h"
#include "tulmar/router_handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Errorf;

// Wraps the table's GetByID so that the read, agents, domain and delete handlers all look up the
// request's group in the same way. The list handler doesn't use it, as it selects by query.
Getter<ds::QTXGroup> qtxGroupGetter() { return GetterOf(&dbl::qtxGroups::GetByID); }

void AllQTXGroups(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // The reader takes the handle and organisation id as arguments and captures nothing, so the
  // query is bound to whatever organisation it is called with. `q` is its own copy and can be
  // moved on.
  ServeList<ds::QTXGroup>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID,
                  dbl::Query q) { return db.QTXGroups.GetByQuery(orgID, std::move(q)); },
       .logLine = "{} api req: all QTXGroups (query: {})"});
}

void ReadQTXGroup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::QTXGroup>(h, reply, payload, {.getter = qtxGroupGetter(), .logLine = "{} api req: read QTXGroup"});
}

// The agents the group could be placed on now: eligible and matching a tag
// set; no placement check.
void AvailableAgentsQTXGroups(const apiHandler& h, const std::string&, const std::string& reply,
                              qnats::Bytes payload) {
  // Parsed on the main handle rather than in a transaction, since this handler only reads. The
  // getter fills p.record with the stored group, which the matching below works on.
  auto p = ParseRequest<ds::QTXGroup, ds::QTXGroup>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                                    ::tulmar::tulmar::detail::payloadText(payload), qtxGroupGetter());
  if (!p.ok()) return h.HandleError(p.session, p.record, p.req, p.err.text(), p.status, reply, p.err);
  log::Debug("{} api req: available agents for QTXGroups", p.req.TraceID);
  // One load gathers the agents together with the token, ownership and sharing rows, so the loop
  // below runs without a query per agent.
  auto l = NewLoader(h.DB(), {Agents(), PrivateTokenOwners(), QTXGroupOwners(), SharedTokens(), ReadOnly()});
  if (!l.ok()) return h.HandleError(p.session, p.record, p.req, l.err().text(), 500, reply, l.err());
  // Starts as an empty list, not a null one, so a group that no agent fits still gets a normal
  // reply with zero entries.
  ds::List<ds::Agent> out = ds::EmptyList<ds::Agent>();
  // Two filters in turn: with five agents loaded, three of them eligible and one of those matching
  // a tag set, the reply lists one. Each hit is copied into `out`.
  for (const ds::Agent* a : ValidAgentsForQG(**l, p.record, std::nullopt, false))
    if (AgentMatchQG(p.record, *a)) out->push_back(*a);
  PublishReply(h, reply, dbl::Object(std::move(out)));
}

// Links the body's domain, read within the session's organisation; only
// its id is taken from the body.
dbl::Outcome addDomainWork(const apiHandler& h, dbl::DBL& tx, Parsed<ds::Domain, ds::QTXGroup>& p,
                           WriteResult& out) {
  const ds::QTXGroup& group = p.record;
  const int64_t domainID = p.body.ID;
  auto domain = tx.Domains.GetByID(p.session->OrgID, domainID);
  // Tested before the general failure below, so that an unknown id, or one outside the session's
  // organisation, is answered as the caller's mistake (400) and not as a database error (500).
  if (domain.err().Is(dbl::ErrNoRows)) return {400, group, Errorf("domain with ID: {} not found", domainID)};
  if (!domain.ok())
    return {500, group,
            Errorf("db error while trying to retrieve domain with ID: {}, error: {}", domainID, domain.err())};
  log::Debug("{} api req: domain add for QTXGroups", p.req.TraceID);
  if (helpers::Error err = tx.QTXGroups.AddDomain(group.ID, domainID))
    return {500, group,
            Errorf("db error while trying to add a new domain(id: {}) to the QG: {}({}), error: {}", domainID,
                   group.Name, group.ID, err)};
  // Queued, so no deployment is triggered for a link that gets rolled back. The request is copied
  // into the hook, which therefore doesn't depend on `p` still existing after the commit.
  tx.AfterCommit([&h, req = p.req]() mutable { h.DeploymentUpdate(req, ds::DeploymentTrigger::ChangeQTXGroup); });
  // The audit names the domain as stored, never the FQDN the body claims.
  out.audit = fmt::format("add domain {}({}) to qtxgroup {}({})", domain->FQDN, domain->ID, group.Name, group.ID);
  out.object = group;
  return {};
}

void AddDomain(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // Body and record differ in type here: the body is a domain, while the record the getter loads
  // is the group it is linked to. Routing is marked dirty in the after-reply step, outside the
  // transactional work.
  ServeWrite<ds::Domain, ds::QTXGroup>(
      h, reply, payload,
      {.getter = qtxGroupGetter(),
       .work = [&h](dbl::DBL& tx, Parsed<ds::Domain, ds::QTXGroup>& p,
                    WriteResult& out) { return addDomainWork(h, tx, p, out); },
       .afterReply =
           [&h](Parsed<ds::Domain, ds::QTXGroup>&, const WriteResult&) { h.MarkRoutingDirty(); }});
}

// Removes an undeployed group and then its deploy logs, in the caller's
// transaction.
dbl::Outcome deleteQTXGroupWork(const apiHandler& h, dbl::DBL& tx, Parsed<ds::QTXGroup, ds::QTXGroup>& p,
                                WriteResult& out) {
  const ds::QTXGroup& group = p.record;
  log::Debug("{} api req: delete QTXGroup", p.req.TraceID);
  // Checked before anything is removed, so a refused call leaves both the group and its deploy
  // logs in place.
  if (group.Deployed) {
    log::Debug("{} tried to delete deployed QTXGroup", p.req.TraceID);
    return {400, group, helpers::Error::New("QTXGroup is deployed, please undeploy before deleting")};
  }
  // The callback deletes through `tx`, not the main handle, which keeps the group's removal in the
  // same transaction as that of its logs. A failure keeps the status Delete chose.
  CallStatus d = Delete(group, p.req, [&tx](const ds::QTXGroup& g) { return tx.QTXGroups.Delete(g); });
  if (d.err)
    return {d.status, group, Errorf("db error while deleting QTXGroup {}({}), {}", group.Name, group.ID, d.err)};
  if (helpers::Error err = tx.DeployLogs.DeleteByQTXGroupID(group.ID))
    return {500, group, Errorf("db error while deleting deploylogs for QG {}({}), {}", group.Name, group.ID, err)};
  tx.AfterCommit([&h, req = p.req]() mutable { h.DeploymentUpdate(req, ds::DeploymentTrigger::DeleteQTXGroup); });
  // `group` is the record in memory, so its name and id can still be used for the audit text after
  // the row is gone.
  out.audit = fmt::format("delete qtxgroup {}({})", group.Name, group.ID);
  out.object = group;
  out.data = std::string();
  return {};
}

void DeleteQTXGroup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::QTXGroup>(h, reply, payload,
                           {.getter = qtxGroupGetter(),
                            .work = [&h](dbl::DBL& tx, Parsed<ds::QTXGroup, ds::QTXGroup>& p,
                                         WriteResult& out) { return deleteQTXGroupWork(h, tx, p, out); }});
}

}  // namespace
}  // namespace api

void RegisterQTXGroups(Subsystem& s) {
  // Handlers are registered under these strings, which the compiler doesn't tie to the function
  // names; renaming a function leaves its key as it was.
  s.Handler("apiHandler.AllQTXGroups", &api::AllQTXGroups);
  s.Handler("apiHandler.ReadQTXGroup", &api::ReadQTXGroup);
  s.Handler("apiHandler.AvailableAgentsQTXGroups", &api::AvailableAgentsQTXGroups);
  s.Handler("apiHandler.AddDomain", &api::AddDomain);
  s.Handler("apiHandler.DeleteQTXGroup", &api::DeleteQTXGroup);
}

}  // namespace tulmar::tulmar
