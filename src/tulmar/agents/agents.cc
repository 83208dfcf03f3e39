// Agents: v1.tulmar.agent.all, .read, .delete, .agentstoprouting,
// .agentresumerouting, .create (the agent's tags) and .certificate (its
// base-URL certificate). Organisation sessions see only the tags of their
// own organisation and of organisation 0. No reply carries certificate key
// material or sha; only the push to the agent does.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/acme.h"
#include "dbl/agents.h"
#include "dbl/certificates_tls.h"
#include "dbl/ownerships.h"
#include "dbl/private_tokens.h"
#include "dbl/tags.h"
#include "ds/perms.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/text.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tulmar/components/access_levels.h"
#include "tulmar/agents/handler.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/components/assign.h"
#include "tulmar/config/configuration.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/calls/loader.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/qtx/qg_placement.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

using AgentParsed = Parsed<ds::Agent, ds::Agent>;

// The handlers parse a request into session, body and, where a getter is given, the stored agent,
// then act and publish one reply. Reads work directly on the database. Routing, tag and
// certificate changes each run in a transaction whose Outcome decides what follows: an error is
// reported to the caller, while success leads to the reply and the messages to the agents, so that
// agents hear only of stored changes. Deletion leaves its flow to ServeDelete and supplies the
// check, the removal and the texts. What an organisation session sees or may change is narrowed
// separately in each handler.
Getter<ds::Agent> agentGetter() { return GetterOf(&dbl::agents::GetByIDSecure); }

// True for every session except a system administrator acting as itself. Both the tag trimming and
// the token condition of the routing calls depend on it.
bool agentsOrgSession(const ds::Session& s) { return !ds::IsSystemAdminAsItself(s); }

// Drops the tags the session's organisation may not see, keeping the order.
void AgentClean(const ds::Session& s, ds::Agent& agent) {
  // Tags may be absent, which is not the same as an empty list; an absent list stays absent.
  if (!agent.Tags) return;
  // For a session of organisation 7, tags of organisations 0, 7 and 9 shrink to those of 0 and 7.
  std::erase_if(*agent.Tags, [&](const ds::Tag& t) { return t.OrgID != 0 && t.OrgID != s.OrgID; });
}

void AgentClean(const ds::Session& s, std::vector<ds::Agent>& agents) {
  for (ds::Agent& a : agents) AgentClean(s, a);
}

void AllAgents(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // No getter is passed, so no single agent is loaded and the error replies below carry nullptr as
  // their record.
  auto p = ParseRequest<ds::Agent, ds::Agent>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                             detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  const ds::Session& s = *p.session;
  // Comes before the query is built: access levels are worked out per session after the read, so
  // sorting and filtering by them happens in memory below.
  const AccessLevelKeys keys = TakeAccessLevelKeys(p.req);
  auto q = QueryFromRequest<ds::Agent>(p.req);
  if (!q.ok())
    return h.HandleError(s, nullptr, p.req, fmt::format("query failed: {}", q.err().text()), 400, reply, q.err());
  log::Debug("{} api req: get all agents (query: {})", p.req.TraceID, q->String());
  auto page = h.DB().Agents.GetByQuery(s.OrgID, std::move(*q));
  if (!page.ok())
    return h.HandleError(s, nullptr, p.req, "query failed, wrong query parameters?", 500, reply, page.err());
  // A page without items becomes an empty vector, so the caller gets an empty list and not an
  // error.
  std::vector<ds::Agent> agents = page->Items ? std::move(*page->Items) : std::vector<ds::Agent>();
  // Fills AccessLevel on each agent for this session. The sort and the filter below read that
  // field, so neither may move above this call.
  if (Error err = h.AddAgentAccessLevels(agents, s))
    return h.HandleError(s, nullptr, p.req, fmt::format("failed to get access-levels for agents: {}", err.text()),
                         500, reply, err);
  if (keys.sort != LevelSort::kNone) SortByAccessLevel(agents, keys.sort == LevelSort::kDesc);
  if (agentsOrgSession(s)) AgentClean(s, agents);
  // The level filter works on the page already read and removes agents from it, not from the
  // query.
  if (keys.level) {
    if (Error err = KeepAccessLevel(agents, *keys.level))
      return h.HandleError(s, nullptr, p.req, fmt::format("invalid filter for accesslevel: {}", err.text()), 500,
                           reply, err);
  }
  // The total is the query's own count. With 40 matches, a page of 10 and 3 agents left by the
  // level filter, the reply holds 3 agents and the total 40.
  PublishReply(h, reply, dbl::Object(ds::List<ds::Agent>(std::move(agents))), page->Total);
}

void ReadAgent(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  auto p = ParseRequest<ds::Agent, ds::Agent>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                             detail::payloadText(payload), agentGetter());
  if (!p.ok()) return h.HandleError(p.session, p.record, p.req, p.err.text(), p.status, reply, p.err);
  const ds::Session& s = *p.session;
  // Trimmed before anything else uses the record, so the error reply below also carries only the
  // visible tags.
  if (agentsOrgSession(s)) AgentClean(s, p.record);
  // AddAgentAccessLevels works on a list, hence the vector of one. The record is moved into it, so
  // from here on the agent is one.front() and p.record must not be read.
  std::vector<ds::Agent> one{std::move(p.record)};
  if (Error err = h.AddAgentAccessLevels(one, s))
    return h.HandleError(s, one.front(), p.req, fmt::format("failed to get access-levels for agent: {}", err.text()),
                         500, reply, err);
  log::Debug("{} api req: read agent", p.req.TraceID);
  PublishReply(h, reply, dbl::Object(std::move(one.front())));
}

// The agent must read as Down and no ACME account may reach its CA
// through it.
dbl::Outcome agentDeletable(dbl::DBL& tx, const AgentParsed& p) {
  const ds::Agent& a = p.record;
  // Any state other than Down refuses with 400, so an agent still in service has to be stopped
  // first.
  if (a.State != ds::NodeState::Down)
    return {400, a, Error::New(fmt::format("failed to delete agent {}({}), state not down", a.Name, a.ID))};
  // The accounts are read without an organisation id, so an account of another organisation blocks
  // the deletion too. A failed read refuses with 500, since it cannot prove that the agent is
  // unused; an absent list counts as no accounts.
  auto accounts = tx.Acme.GetAllSecure();
  if (!accounts.ok()) return {500, a, Errorf("failed to validate deletion of the agent: {}", accounts.err())};
  if (*accounts)
    for (const ds::ACMEAccount& acc : **accounts)
      if (acc.AgentID == a.ID)
        return {400, a, Error::New(fmt::format("agent cannot be deleted, in use by ACME account: {}", acc.ID))};
  // An outcome without an error lets the deletion go on.
  return {};
}

void DeleteAgent(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::Agent>(
      h, reply, payload,
      {.getter = agentGetter(),
       .remove =
           [&h](dbl::DBL& tx, const ds::Agent& a) {
             // The row goes first: when this fails the session is left running, and the agent
             // stays registered as before.
             if (Error err = tx.Agents.Delete(a)) return err;
             // Before the commit: the session must not write the row back.
             if (h.Server() != nullptr && h.Server()->ah)
               h.Server()->ah->QuitAgent(fmt::format("{}-{}", a.PrivateTokenID, a.Name));
             return Error();
           },
       .check = agentDeletable,
       .failedText =
           [](const ds::Agent& a, const Error& err) {
             return fmt::format("db error while deleting agent {}({}), {}", a.Name, a.ID, err.text());
           },
       .logLine = "{} api req: delete agent",
       .audit = [](const ds::Agent& a) { return fmt::format("delete agent {}({})", a.Name, a.ID); },
       .replyData = std::string()});
}

// The common body of the two routing calls: the agents the query names
// among those the caller may act on get `stop`; the updated agents in
// page order, with the total the query matched.
struct agentsRouting {
  // The rows as read from the page with StopRouting changed, not the rows Update returns. The
  // caller needs their token id and name to address the agents.
  std::vector<ds::Agent> updated;
  int64_t total = 0;
};

helpers::Res<agentsRouting> updateAgentRouting(const apiHandler& h, ds::Request& req, const ds::Session& s,
                                               bool stop) {
  // A private token alone names no agents: the keys are dropped below.
  if (req.Query) {
    // Both spellings of the key are dropped, plain and with the table name. A query holding just
    // private_token_id=5 ends up empty and is refused below; with a name beside it, the name alone
    // selects.
    req.Query->erase("private_token_id");
    req.Query->erase("agents.private_token_id");
  }
  // Has to follow the two erasures. Without a filter the query would reach every agent the caller
  // may act on, and one call would switch them all.
  if (!req.Query || req.Query->empty()) return Error::New("filter required for this action");
  agentsRouting out;
  // One transaction spans the selection and all updates: if the third agent fails, the first two
  // keep their old flag as well. The result is filled through the reference and is used only when
  // the outcome has no error.
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    auto q = QueryFromRequest<ds::Agent>(req);
    if (!q.ok()) return {400, nullptr, Errorf("query failed: {}", q.err())};
    if (agentsOrgSession(s)) {
      auto tokens = tx.PrivateTokens.GetByOrgID(s.OrgID);
      if (!tokens.ok()) {
        // The cause goes to the log, while the caller gets a general text without database
        // details.
        log::Error("{} failed to retrieve private tokens {}", req.TraceID, tokens.err());
        return {400, nullptr, Error::New("query failed, wrong query parameters?")};
      }
      std::vector<int64_t> ids;
      if (*tokens)
        for (const ds::PrivateToken& t : **tokens) ids.push_back(t.ID);
      // Without tokens there is nothing to act on; leaving here also keeps an empty list out of
      // the IN condition below.
      if (ids.empty()) return {400, nullptr, Error::New("no access to specified agents")};
      // Added to the caller's own filter, so both must hold. With tokens 4 and 9, an agent under
      // token 5 is passed over even if its name matches.
      q->Where("agents.private_token_id IN (?)", ids);
    }
    log::Debug("{} api req: agents set routing (query: {})", req.TraceID, q->String());
    auto page = tx.Agents.GetByQuery(s.OrgID, std::move(*q));
    if (!page.ok()) {
      log::Error("{} failed to retrieve agents for set routing {}", req.TraceID, page.err());
      return {400, nullptr, Error::New("query failed, wrong query parameters?")};
    }
    // No match is an error here, unlike in the listing call, so the caller learns that nothing was
    // switched.
    if (!page->Items || page->Items->empty())
      return {400, nullptr, Error::New("agents not found or no access to specified agents")};
    out.total = page->Total;
    for (ds::Agent& a : *page->Items) {
      a.StopRouting = stop;
      // Only the named column is written. The other values in this row were read earlier and must
      // not overwrite what the agent's session may have stored since.
      auto stored = tx.Agents.Update(a, {"StopRouting"});
      if (!stored.ok()) return {400, nullptr, Errorf("update query failed: {}", stored.err().text())};
      // The audit entry uses the same transaction as the update, so it stands or falls with the
      // change. It also has to precede the move of the agent below.
      h.LogRequest(tx, req, s, a,
                   fmt::format("{} routing to agent {}({})", stop ? "stop" : "resume", a.Name, a.ID));
      out.updated.push_back(std::move(a));
    }
    return {};
  });
  if (o.err) return o.err;
  return out;
}

void agentsSetRouting(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload, bool stop) {
  auto p = ParseRequest<ds::Agent, ds::Agent>(h.DB(), ds::RequestAction::None, PermLevel::kWrite,
                                             detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  auto done = updateAgentRouting(h, p.req, *p.session, stop);
  // All refusals of the update share status 400, whatever their cause.
  if (!done.ok()) return h.HandleError(p.session, nullptr, p.req, done.err().text(), 400, reply, done.err());
  // The flags are committed by now, so a subject or publish failure is logged and the loop goes
  // on: one unreachable agent must not keep the others from being told.
  for (const ds::Agent& a : done->updated) {
    auto gen = qnats::New("agent", fmt::format("{}-{}", a.PrivateTokenID, a.Name));
    if (!gen.ok()) {
      log::Error("{} failed to get subject for agent {}: {}", p.req.TraceID, a.Name, gen.err());
      continue;
    }
    // The flag itself is the message: true stops routing, false resumes it.
    if (Error err = h.NC().Publish((*gen)->AgentMaintenance(), stop))
      log::Error("{} failed to send maintenance command to agent {}: {}", p.req.TraceID, a.Name, err);
  }
  // Marked even if a publish failed, because the stored flags have changed and routing has to
  // follow them.
  h.MarkRoutingDirty();
  PublishReply(h, reply, dbl::Object(), done->total);
}

void AgentsStopRouting(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  agentsSetRouting(h, reply, payload, true);
}

void AgentsResumeRouting(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  agentsSetRouting(h, reply, payload, false);
}

using AgentTagsParsed = Parsed<TagAssignment, ds::Agent>;

dbl::Outcome agentCheckPlacement(dbl::DBL& tx, const AgentTagsParsed& p, const ds::Agent& next) {
  // Loaded through the transaction, together with the request and session, so the check and the
  // later update rest on the same view of groups, owners and states.
  auto l = NewLoader(tx, {Agents(), QTXGroupsLight(true), PrivateTokenOwners(), QTXGroupOwners(), QGStates(),
                          SharedTokens(), Request(&p.req), Session(&*p.session)});
  if (!l.ok()) return {400, p.record, l.err()};
  // The agent with its proposed tags is handed in separately, as the row still has the old ones. A
  // result that tests true is a collision, and the new tags are refused.
  if (validateQGPlacement(**l, (*l)->GetQTXGroups(), &next))
    return {400, p.record, Error::New("tags will collide with current deployed QTXGroups")};
  return {};
}

void AgentCreateTag(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // Filled inside the transaction but kept outside it, because the error reply, the push and the
  // log lines after the commit need the session and the record.
  std::optional<AgentTagsParsed> p;
  std::string names;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<TagAssignment, ds::Agent>(tx, ds::RequestAction::Tag, PermLevel::kWrite,
                                              detail::payloadText(payload), agentGetter());
    if (!p->ok()) return {p->status, nullptr, p->err};
    log::Debug("{} api req: update agents tags", p->req.TraceID);
    std::vector<ds::Tag> tags;
    // Works out the new tag list from the requested tags and the present ones; a refusal ends the
    // transaction before anything is written.
    if (dbl::Outcome c = AssignedTags(tx, *p->session, p->body.Tags, p->record.Tags, p->record, tags); c.err) return c;
    // The change is made on a copy. Until the update succeeds p->record keeps the old row, which
    // is what the error outcomes report.
    ds::Agent next = p->record;
    next.Tags = std::move(tags);
    // An empty list skips the placement check, so taking away all tags is not tested for
    // collisions.
    if (!next.Tags->empty()) {
      if (dbl::Outcome c = agentCheckPlacement(tx, *p, next); c.err) return c;
    }
    auto stored = tx.Agents.Update(next, {"Tags"});
    if (!stored.ok())
      return {500, p->record, Errorf("db error, failed to update agent tags, {}", stored.err().text())};
    names = TagNames(*next.Tags);
    // From here the record is the stored row, so the audit entry and the configuration push below
    // work with the new tags.
    p->record = std::move(*stored);
    h.LogRequest(tx, p->req, p->session, p->record,
                 fmt::format("add tags {} to agent {}({})", names, p->record.Name, p->record.ID));
    return {};
  });
  // Takes the optional itself, since p is still empty if the transaction fails before its body has
  // run.
  if (o.err) return detail::callFailed(h, detail::callOf(p), o, reply, std::source_location::current());
  // After the commit: a push for tags that were never stored would leave
  // the agent running a configuration nobody asked for.
  if (h.Server() != nullptr) {
    // A failed push is only logged: the tags are stored, and the caller still gets a success
    // reply.
    if (Error err = SyncConfiguration(*h.Server(), h.DB(), p->record))
      log::Error("{} failed to sync configuration for agent during tag change: {}", LogObj(p->record), err);
  }
  log::Debug("{} updated agent tags for agent: {}", p->req.TraceID, p->record.Name);
  PublishReply(h, reply, dbl::Object(std::string()));
  // Tags take part in placement, so the groups have to be considered again, and routing with them.
  // Both follow the reply, which therefore does not wait for them.
  h.DeploymentUpdate(p->req, ds::DeploymentTrigger::AddAgentTag);
  h.MarkRoutingDirty();
}

using AgentCertParsed = Parsed<ds::CertificateTLS, ds::Agent>;

// Matched to the struct's fields by position, so the order matters: agent not private, private
// agent of another owner, and administrator acting on someone else's private agent.
constexpr CertificateRefusals kAgentCertificateRefusals{
    "certificate handling on non-private agents is not allowed for organizations",
    "certificate handling on non-owned private agents is not allowed for organizations",
    "system admin cannot assign certificate to others private agents"};

void AgentAssignCertificate(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  std::optional<AgentCertParsed> p;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    // The body is parsed as a whole certificate, but only its ID is used; the certificate itself
    // is looked up by AssignedCertificate.
    p = ParseRequest<ds::CertificateTLS, ds::Agent>(tx, ds::RequestAction::Certificate, PermLevel::kWrite,
                                                   detail::payloadText(payload), agentGetter());
    if (!p->ok()) return {p->status, nullptr, p->err};
    // The right to touch this agent is settled before the certificate is looked up, so a refused
    // caller learns nothing about the certificate id it sent.
    if (dbl::Outcome c = CertificateAllowed(tx, *p->session, p->record.PrivateTokenID, kAgentCertificateRefusals,
                                            p->record);
        c.err)
      return c;
    ds::Agent next = p->record;
    if (dbl::Outcome c = AssignedCertificate(tx, *p->session, p->body.ID, p->record, next.Certificate); c.err) return c;
    auto stored = tx.Agents.Update(next, {"Certificate"});
    if (!stored.ok())
      return {500, p->record, Errorf("db error, failed to update agent certificates, {}", stored.err().text())};
    const ds::CertificateTLS& c = next.Certificate;
    // An ID of 0 or below means the agent has no certificate any more: 0 is logged as a removal,
    // 12 as an addition with its name.
    h.LogRequest(tx, p->req, p->session, p->record,
                 c.ID <= 0 ? std::string("certificate has been removed")
                           : fmt::format("certificate: {}({}) has been added", c.Name, c.ID));
    return {};
  });
  if (o.err) return detail::callFailed(h, detail::callOf(p), o, reply, std::source_location::current());
  log::Debug("{} updated agent certificate for agent: {}", p->req.TraceID, p->record.Name);
  // Sent before the push, so the caller's answer reports the stored change and does not depend on
  // the agent being reachable.
  PublishReply(h, reply, dbl::Object(std::string()));
  // The record in hand came from the secure getter, so the agent is read again with its key
  // material. This copy goes to the push alone and must not get into a reply or a log line.
  auto withMaterial = h.DB().Agents.GetByIDInsecure(p->session->OrgID, p->record.ID);
  // The reply is already out, so a failure here can only be logged; the stored assignment stays.
  if (!withMaterial.ok()) {
    log::Error("{} failed to get agent with ID: {} from database, {}", p->req.TraceID, p->record.ID,
               withMaterial.err());
    return;
  }
  // Without a server or an agent registry there is no session to push to, and the change is only
  // stored.
  if (h.Server() != nullptr && h.Server()->ah) h.Server()->ah->applyBaseURLCertificate(*withMaterial, p->req);
}

}  // namespace
}  // namespace api

// Ties each handler to its name. The handlers sit in an unnamed namespace, so this function is the
// only way other source files reach them.
void RegisterAgents(Subsystem& s) {
  s.Handler("apiHandler.AllAgents", &api::AllAgents);
  s.Handler("apiHandler.ReadAgent", &api::ReadAgent);
  s.Handler("apiHandler.DeleteAgent", &api::DeleteAgent);
  s.Handler("apiHandler.AgentsStopRouting", &api::AgentsStopRouting);
  s.Handler("apiHandler.AgentsResumeRouting", &api::AgentsResumeRouting);
  s.Handler("apiHandler.AgentCreateTag", &api::AgentCreateTag);
  s.Handler("apiHandler.AgentAssignCertificate", &api::AgentAssignCertificate);
}

}  // namespace tulmar::tulmar
