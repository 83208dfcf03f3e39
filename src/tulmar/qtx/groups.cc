// The QTX group API: v1.tulmar.qtxgroup.all, .read, .agents (where a group
// could run now), .domaintask (link one existing domain), .delete (an
// undeployed group with its deploy logs), and .create and .update (one
// save: the body checked and resolved, then stored in one transaction).

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dbl/deploy_logs.h"
#include "dbl/domains.h"
#include "dbl/git_repos.h"
#include "dbl/qtx_groups.h"
#include "dbl/routing_rules.h"
#include "dbl/rows.h"
#include "dbl/tags.h"
#include "git/git.h"
#include "helpers/error.h"
#include "helpers/quote.h"
#include "helpers/validate.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/qtx/eligibility.h"
#include "tulmar/qtx/git_sources.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/calls/loader.h"
#include "tulmar/qtx/qg_placement.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Errorf;

// Shared by the handlers below that work on one group, so they load it in the same way.
Getter<ds::QTXGroup> qtxGroupGetter() { return GetterOf(&dbl::qtxGroups::GetByID); }

void AllQTXGroups(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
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
  // Read permission is enough, as this call stores nothing. The body is parsed as a group, but the
  // answer is worked out from the stored record alone.
  auto p = ParseRequest<ds::QTXGroup, ds::QTXGroup>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                                    ::tulmar::tulmar::detail::payloadText(payload), qtxGroupGetter());
  if (!p.ok()) return h.HandleError(p.session, p.record, p.req, p.err.text(), p.status, reply, p.err);
  log::Debug("{} api req: available agents for QTXGroups", p.req.TraceID);
  auto l = NewLoader(h.DB(), {Agents(), PrivateTokenOwners(), QTXGroupOwners(), SharedTokens(), ReadOnly()});
  if (!l.ok()) return h.HandleError(p.session, p.record, p.req, l.err().text(), 500, reply, l.err());
  // Starts as an empty list, not a null one, so a group that fits no agent is answered with an
  // empty list.
  ds::List<ds::Agent> out = ds::EmptyList<ds::Agent>();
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
  // The missing row is tested before the general failure, which would otherwise swallow it: an
  // unknown id is the caller's mistake and gives 400, a failed read gives 500.
  auto domain = tx.Domains.GetByID(p.session->OrgID, domainID);
  if (domain.err().Is(dbl::ErrNoRows)) return {400, group, Errorf("domain with ID: {} not found", domainID)};
  if (!domain.ok())
    return {500, group,
            Errorf("db error while trying to retrieve domain with ID: {}, error: {}", domainID, domain.err())};
  log::Debug("{} api req: domain add for QTXGroups", p.req.TraceID);
  if (helpers::Error err = tx.QTXGroups.AddDomain(group.ID, domainID))
    return {500, group,
            Errorf("db error while trying to add a new domain(id: {}) to the QG: {}({}), error: {}", domainID,
                   group.Name, group.ID, err)};
  // Waits for the commit so that the deployment engine is not asked to run on a link that may yet
  // be rolled back. The request is copied because the hook outlives this function; h is held by
  // reference and must still exist then.
  tx.AfterCommit([&h, req = p.req]() mutable { h.DeploymentUpdate(req, ds::DeploymentTrigger::ChangeQTXGroup); });
  // The audit names the domain as stored, never the FQDN the body claims.
  out.audit = fmt::format("add domain {}({}) to qtxgroup {}({})", domain->FQDN, domain->ID, group.Name, group.ID);
  out.object = group;
  return {};
}

// The body is a domain while the record is the group it is linked to, hence the two types. Routing
// is marked dirty after the reply here, whereas a group save does it in its commit hook.
void AddDomain(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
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
  // Refused before either table is touched; the group has to be undeployed by another call first.
  if (group.Deployed) {
    log::Debug("{} tried to delete deployed QTXGroup", p.req.TraceID);
    return {400, group, helpers::Error::New("QTXGroup is deployed, please undeploy before deleting")};
  }
  // The status comes from the Delete helper, so it is passed on here instead of a fixed 500.
  CallStatus d = Delete(group, p.req, [&tx](const ds::QTXGroup& g) { return tx.QTXGroups.Delete(g); });
  if (d.err)
    return {d.status, group, Errorf("db error while deleting QTXGroup {}({}), {}", group.Name, group.ID, d.err)};
  // Shares the transaction with the group's own delete, so a failure here also brings the group
  // back once the caller rolls back.
  if (helpers::Error err = tx.DeployLogs.DeleteByQTXGroupID(group.ID))
    return {500, group, Errorf("db error while deleting deploylogs for QG {}({}), {}", group.Name, group.ID, err)};
  // Registered only after both deletes went through, and run only if they are committed.
  tx.AfterCommit([&h, req = p.req]() mutable { h.DeploymentUpdate(req, ds::DeploymentTrigger::DeleteQTXGroup); });
  out.audit = fmt::format("delete qtxgroup {}({})", group.Name, group.ID);
  out.object = group;
  out.data = std::string();
  return {};
}

// Runs as a write with its own work function, which keeps the deployed check, both deletes and the
// audit text together.
void DeleteQTXGroup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::QTXGroup>(h, reply, payload,
                           {.getter = qtxGroupGetter(),
                            .work = [&h](dbl::DBL& tx, Parsed<ds::QTXGroup, ds::QTXGroup>& p,
                                         WriteResult& out) { return deleteQTXGroupWork(h, tx, p, out); }});
}

// What a deployed group may not undergo in one save.
helpers::Error qgSaveDeployedChecks(const ds::QTXGroup& target, const ds::QTXGroup& body) {
  using helpers::Error;
  // Compares with the stored root, so saveQTXGroupWork must call this before it copies the body's
  // root into the target.
  if (body.Root != target.Root) return Error::New("QTXGroup must be undeployed before switching root deployment.");
  if (!body.Domains || body.Domains->empty())
    return Error::New("QTXGroup is deployed, it needs to have at least 1 domain.");
  // Holds only a group that already has a repository, and only to that repository's id. A deployed
  // group may still change its branch or main file, or gain a repository; qgSaveGit then checks
  // that the files can be read.
  if (target.HasGitRepo() && (!body.HasGitRepo() || body.GitRepoID() != target.GitRepoID()))
    return Error::New("QTXGroup must be undeployed before changing git configuration");
  return {};
}

// The body's git source: its repository (with its token) and, for a
// deployed group, a read of its files at the branch head.
dbl::Outcome qgSaveGit(const apiHandler& h, dbl::DBL& tx, const ds::Session& s, const ds::QTXGroup& target,
                       const ds::QTXGroup& body) {
  using helpers::Error;
  ds::GitRepo repo;
  if (body.HasGitRepo()) {
    // The lookup is limited to the session's organisation. Whatever its failure, the answer is a
    // 400 that names the id and not the cause.
    auto r = tx.GitRepos.GetByIDInsecure(s.OrgID, body.GitRepoID());
    if (!r.ok()) return {400, target, Errorf("failed to get git repo {}", body.GitRepoID())};
    repo = std::move(r).value();
  }
  // Without a git configuration there is nothing more to check, and the group is saved as one not
  // fed from git.
  if (!body.GitConfig) return {};
  const ds::GitConfig& cfg = *body.GitConfig;
  if (cfg.Branch.empty()) return {400, target, Error::New("Git branch must be specified")};
  // The branch reaches git's checkout and reset, where "-..." is an option.
  if (!helpers::IsSafeGitRef(cfg.Branch)) return {400, target, Error::New("Git branch is not a safe git reference")};
  if (cfg.MainQTX.empty()) return {400, target, Error::New("MainQTX file for git must be specified")};
  // An undeployed group stops at the checks of form: its repository is not contacted, so a wrong
  // branch name that is well formed is still stored.
  if (!target.Deployed) return {};
  auto validationFailed = [&target](const std::string& text) {
    return dbl::Outcome{400, target, Errorf("Git validation failed, {}", text)};
  };
  if (h.Server() == nullptr || !h.Server()->gitClient) return validationFailed("git client is not available");
  git::GitClient& client = *h.Server()->gitClient;
  const std::string dir = GitClonesDir();
  // The clone has to be prepared first, as the read below works on it. Both happen inside the open
  // transaction and can take as long as the git limits allow.
  if (helpers::Error err = client.PrepareRepository(repo, dir, GitPrepareLimit())) return validationFailed(err.text());
  // The files are thrown away; only whether they can be read counts. The body is passed, not the
  // target, because the target takes over the new git configuration only after this function
  // succeeds.
  if (auto read = client.GetDeployment(body, repo, "", dir, GitReadLimit()); !read.ok())
    return validationFailed(read.err().text());
  return {};
}

// The target's domains become the stored records of the body's ids.
dbl::Outcome qgSaveDomains(dbl::DBL& tx, ds::QTXGroup& target, const ds::QTXGroup& body) {
  // Null and empty both mean "no domains" and are stored as an empty list. A deployed group does
  // not get this far with either, since qgSaveDeployedChecks refuses them.
  if (!body.Domains || body.Domains->empty()) {
    target.Domains = ds::EmptyList<ds::Domain>();
    return {};
  }
  // Only the ids are taken from the body; the other domain fields it sends are replaced by the
  // stored records.
  std::vector<int64_t> ids;
  for (const ds::Domain& d : *body.Domains) ids.push_back(d.ID);
  auto found = tx.Domains.GetByIDs(ids);
  if (!found.ok()) return {404, target, Errorf("could not validate domains, {}", found.err())};
  // Keyed by id so that the checks and the final list can follow the body's order, whatever order
  // the query returned.
  std::map<int64_t, ds::Domain> byID;
  if (*found)
    for (ds::Domain& d : **found) byID.emplace(d.ID, std::move(d));
  std::vector<std::string> missing;
  // Keeps an unknown id from being reported twice: for ids 7, 3, 7 with only 3 stored, the text
  // names 7 once.
  std::set<int64_t> seen;
  for (int64_t id : ids)
    if (byID.count(id) == 0 && seen.insert(id).second) missing.push_back(std::to_string(id));
  if (!missing.empty())
    return {404, target,
            helpers::Error::New(fmt::format("domain(s) {} does not exists", fmt::join(missing, ",")))};
  if (target.Deployed) {
    // The ids the group has now, so target.Domains must not be replaced before this point. With 1
    // and 2 present and 1 and 3 asked for, only 3 is tested for a disk certificate; domains
    // already linked may stay.
    std::set<int64_t> had;
    if (target.Domains)
      for (const ds::Domain& d : *target.Domains) had.insert(d.ID);
    for (int64_t id : ids) {
      // Cannot throw, because an id absent from the map has already ended the save as missing.
      const ds::Domain& d = byID.at(id);
      if (had.count(id) == 0 && d.Certificate.LocationType == ds::CertificateLocation::Disk)
        return {400, target,
                Errorf("domain: {}({}) with a connected {} certificate is not allowed to be added to already "
                       "deployed QTXGroups, undeploy first",
                       d.FQDN, d.ID, "Disk")};
    }
  }
  // Built in the body's order. Records are copied, not moved, out of the map, since a repeated id
  // needs its record again.
  std::vector<ds::Domain> out;
  for (int64_t id : ids) out.push_back(byID.at(id));
  target.Domains = std::move(out);
  return {};
}

// One tag of a set, by id or else by name, as the session may see it.
helpers::Error qgResolveTag(dbl::DBL& tx, const ds::Session& s, ds::Tag& tag) {
  using helpers::Error;
  // A positive id wins over the name: the body's name is overwritten with the stored one. An id of
  // zero or below falls through to the lookup by name.
  if (tag.ID > 0) {
    auto t = tx.Tags.GetByID(s.OrgID, tag.ID);
    if (!t.ok()) return Errorf("tag not found with id {}", tag.ID);
    tag.Name = t->Name;
    return {};
  }
  if (tag.Name.empty()) return Error::New("invalid tag object, only id or name are supported");
  // A system administrator acting as itself searches by name alone, others only within their
  // organisation. The wider search can meet the same name more than once.
  const bool admin = ds::IsSystemAdminAsItself(s);
  auto found = admin ? tx.Tags.GetByName(tag.Name) : tx.Tags.GetByOrgAndName(s.OrgID, tag.Name);
  if (!found.ok())
    return admin ? Errorf("tag not found with name {}", tag.Name)
                 : Errorf("tag not found or no access to name {}", tag.Name);
  const size_t n = *found ? (*found)->size() : 0;
  // An ambiguous name is refused and not settled by taking the first match, which could tie the
  // group to the wrong agents.
  if (n > 1)
    return Errorf("multiple tags with same name({}) found, please specify tags using IDs instead",
                  helpers::quote(tag.Name));
  if (n == 0) return Errorf("tag not found with name {}", tag.Name);
  tag.ID = (**found)[0].ID;
  return {};
}

// The target's tag sets become the body's, resolved, each ordered by id
// descending; a set given twice is refused.
dbl::Outcome qgSaveTagSets(dbl::DBL& tx, const ds::Session& s, ds::QTXGroup& target, const ds::QTXGroup& body) {
  // Works on a copy, because resolving fills in ids and names and the body is const. The target
  // receives the sets only when all of them have passed.
  ds::TagSet sets = body.TagSets;
  // Every tag is resolved before any set is compared: the keys below are made of ids, and a tag
  // given by name has none until now.
  if (sets)
    for (ds::List<ds::Tag>& set : *sets)
      if (set)
        for (ds::Tag& tag : *set)
          if (helpers::Error err = qgResolveTag(tx, s, tag)) return {400, target, err};
  std::set<std::string> keys;
  if (sets)
    for (ds::List<ds::Tag>& set : *sets) {
      // A null set becomes an empty one with an empty key, so two such sets count as the same set
      // given twice.
      if (!set) set.emplace();
      std::sort(set->begin(), set->end(), [](const ds::Tag& a, const ds::Tag& b) { return a.ID > b.ID; });
      // Sorting first makes the key independent of order: sets 3, 7 and 7, 3 both give "7_3_". The
      // separator keeps the pair 23, 1 ("23_1_") apart from the single tag 231 ("231_").
      std::string key;
      for (const ds::Tag& tag : *set) key += std::to_string(tag.ID) + "_";
      if (!keys.insert(key).second)
        return {400, target, helpers::Error::New("Same TagSet specified multiple times for the QTXGroup, not allowed.")};
    }
  target.TagSets = std::move(sets);
  return {};
}

// The body's routing rule, which every other group serving one of the
// target's FQDNs must share.
dbl::Outcome qgSaveRoutingRule(dbl::DBL& tx, const ds::Session& s, ds::QTXGroup& target, const ds::QTXGroup& body) {
  // No rule, or an id of zero or below, takes the rule off the group. The id and the record are
  // cleared together so that they cannot disagree.
  if (!body.RoutingRules || body.RoutingRules->ID <= 0) {
    target.RoutingRulesID = 0;
    target.RoutingRules.reset();
    return {};
  }
  const int64_t ruleID = body.RoutingRules->ID;
  auto rule = tx.RoutingRules.GetByID(s.OrgID, ruleID);
  if (!rule.ok()) return {500, target, Errorf("failed to get RoutingRule({})", ruleID)};
  auto all = tx.QTXGroups.GetAll();
  if (!all.ok()) return {500, target, Errorf("failed to get QTXGroups from DB: {}", all.err())};
  // Relies on qgSaveDomains having run already: these are the domains the group is about to have,
  // not those it had.
  std::set<std::string> fqdns;
  if (target.Domains)
    for (const ds::Domain& d : *target.Domains) fqdns.insert(d.FQDN);
  if (*all)
    for (const ds::QTXGroup& g : **all) {
      // Skips the group itself, groups without a rule or without domains, and those with the same
      // rule. With rule 4 wanted, a group with rule 4 or none is no obstacle; one with rule 9 that
      // serves a shared FQDN ends the save.
      if (g.ID == target.ID || g.RoutingRulesID <= 0 || g.RoutingRulesID == rule->ID || !g.Domains) continue;
      for (const ds::Domain& d : *g.Domains)
        if (fqdns.count(d.FQDN) != 0)
          return {400, target,
                  Errorf("Another QTXGroup have a different RoutingRule for the domain {}, it must be the same "
                         "RoutingRule.",
                         d.FQDN)};
    }
  // The id must be read before the next line moves the rule away.
  target.RoutingRulesID = rule->ID;
  target.RoutingRules = std::move(rule).value();
  return {};
}

// The save of one group, created (no id) or updated, in the caller's
// transaction; the first refusal ends it and the caller rolls back.
dbl::Outcome saveQTXGroupWork(const apiHandler& h, dbl::DBL& tx, Parsed<ds::QTXGroup, ds::QTXGroup>& p,
                              WriteResult& out) {
  using helpers::Error;
  const ds::QTXGroup& body = p.body;
  const ds::Session& session = *p.session;
  // A working copy of the stored group, or of an empty record on create. Fields not copied from
  // the body keep their stored values; Deployed is one of them, so a save cannot deploy or
  // undeploy a group.
  ds::QTXGroup target = p.record;
  log::Debug("{} api req: create/update QTXGroup", p.req.TraceID);
  if (body.Name.empty()) return {400, target, Error::New("name cannot be empty")};
  target.Name = body.Name;
  // Must come before the assignments below, because it compares the stored root and repository
  // with the body's.
  if (target.Deployed)
    if (Error err = qgSaveDeployedChecks(target, body)) return {400, target, err};
  if (dbl::Outcome o = qgSaveGit(h, tx, session, target, body); o.err) return o;
  target.Root = body.Root;
  target.GitConfig = body.GitConfig;
  target.TrackLatest = body.TrackLatest;
  // Domains go before the routing rule, which looks for conflicts by the target's new FQDNs.
  if (dbl::Outcome o = qgSaveDomains(tx, target, body); o.err) return o;
  if (dbl::Outcome o = qgSaveTagSets(tx, session, target, body); o.err) return o;
  if (dbl::Outcome o = qgSaveRoutingRule(tx, session, target, body); o.err) return o;
  // A deployed group must still fit on its agents with the new settings, so this runs after the
  // target is fully built and before it is stored. An undeployed group is saved without a
  // placement check.
  if (target.Deployed) {
    // Loads through the transaction's handle. The loader is given the addresses of target, session
    // and request, so they have to outlive it.
    auto l = NewLoader(tx, {Agents(), QGStates(), QTXGroupsLight(true), QTXGroupOwners(), PrivateTokenOwners(),
                            SharedTokens(), ReadOnly(), QTXGroup(&target), Session(&session), Request(&p.req)});
    if (!l.ok()) return {400, target, Error::New(l.err().text())};
    if (Error err = validateQGPlacement(**l, ds::List<ds::QTXGroup>(std::vector<ds::QTXGroup>{target})))
      return {400, target, Error::New(err.text())};
  }
  auto stored = tx.QTXGroups.Upsert(session.AccountID, session.OrgID, target);
  if (!stored.ok()) return {500, target, Errorf("db error while updating/creating QTXGroup, {}", stored.err())};
  // From here on the target is the stored row; on create this is where the new id comes from,
  // which the audit text and the reply need.
  target = std::move(stored).value();
  // Both notices wait for the commit, so a save that is rolled back neither starts the engine nor
  // marks the routing dirty. The name is captured by value, as target is gone by then.
  tx.AfterCommit([&h, req = p.req, name = target.Name]() mutable {
    h.DeploymentUpdate(req, ds::DeploymentTrigger::ChangeQTXGroup);
    h.MarkRoutingDirty();
    log::Debug("{} created/updated qg: {}", req.TraceID, name);
  });
  out.object = target;
  // A create answers with the stored group, so the client learns its id; an update answers with an
  // empty string.
  if (p.req.Method == "POST") {
    out.audit = fmt::format("create new qtxgroup {}({})", target.Name, target.ID);
    out.data = target;
  } else {
    out.audit = fmt::format("update qtxgroup {}({})", target.Name, target.ID);
    out.data = std::string();
  }
  return {};
}

// Only the transactional work is supplied: the follow-up steps are queued by saveQTXGroupWork
// itself and need no afterReply.
void CreateUpdateQTXGroup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::QTXGroup>(h, reply, payload,
                           {.getter = qtxGroupGetter(),
                            .work = [&h](dbl::DBL& tx, Parsed<ds::QTXGroup, ds::QTXGroup>& p,
                                         WriteResult& out) { return saveQTXGroupWork(h, tx, p, out); }});
}

}  // namespace
}  // namespace api

// Create and update are one entry here too; the request's method decides the audit text and the
// reply.
void RegisterQTXGroups(Subsystem& s) {
  s.Handler("apiHandler.AllQTXGroups", &api::AllQTXGroups);
  s.Handler("apiHandler.ReadQTXGroup", &api::ReadQTXGroup);
  s.Handler("apiHandler.AvailableAgentsQTXGroups", &api::AvailableAgentsQTXGroups);
  s.Handler("apiHandler.AddDomain", &api::AddDomain);
  s.Handler("apiHandler.DeleteQTXGroup", &api::DeleteQTXGroup);
  s.Handler("apiHandler.CreateUpdateQTXGroup", &api::CreateUpdateQTXGroup);
}

}  // namespace tulmar::tulmar
