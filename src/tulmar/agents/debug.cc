// Calls that reach through the server to the agents: v1.tulmar.agent.debug,
// .features, .cpu, .mem, .net (one agent), v1.tulmar.stats.cpu, .mem, .net
// (every agent the caller sees) and v1.tulmar.command.exec (every Running
// agent the caller may command). Nothing is written.
//
// A call to many agents sends all its requests at once and waits on one
// reply subscription (qnats::RequestAll) at most nats-timeout; a silent
// agent, or one whose reply does not decode, is left out (commands) or
// shows without data (figures) and never fails the call.

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/agents.h"
#include "ds/agents.h"
#include "ds/api.h"
#include "ds/debug.h"
#include "ds/enums.h"
#include "ds/json.h"
#include "ds/stats.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/time.h"
#include "log/log.h"
#include "qnats/fanout.h"
#include "qnats/payload.h"
#include "qnats/subject.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

using AgentDiagParsed = Parsed<ds::Agent, ds::Agent>;

// These handlers pass a caller's request on to agents over NATS and return what the agents answer.
// Each one parses the request, derives an agent's subjects from its token id and name, and sends.
// Debug and features ask one agent and fail when it fails. The figure calls share one path, in
// which the subject of the call selects the agent subject, and they fan out together with the
// command call, collecting answers in a callback by request index. Access is settled before
// anything is sent.
AgentDiagParsed agentDiagParse(const apiHandler& h, const qnats::Bytes& payload) {
  return ParseRequest<ds::Agent, ds::Agent>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                           detail::payloadText(payload), GetterOf(&dbl::agents::GetByIDSecure));
}

// The name is the registry key of the agent: token 12 and name "edge1" give "12-edge1". A
// different format would address a subject the agent does not use. Callers choose what a failure
// means: the single calls end, the fan-outs skip the agent.
helpers::Res<std::shared_ptr<const qnats::SubjectGenerator>> agentDiagSubjects(const ds::Agent& a) {
  return qnats::New("agent", fmt::format("{}-{}", a.PrivateTokenID, a.Name));
}

// Generated at each use and not kept, so every request or fan-out asks for its own reply address.
std::string agentDiagReplySubject() { return qnats::ReplyAddress{"agent", ""}.Generate(); }

// A reply's bytes as T: gunzipped when compressed; an empty reply is the
// zero value, as Request leaves its target.
template <class T>
helpers::Res<T> agentDiagDecode(std::string_view data) {
  if (data.empty()) return T{};
  return qnats::decodePayload<T>(data);
}

void AgentDebug(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  auto p = agentDiagParse(h, payload);
  if (!p.ok()) return h.HandleError(p.session, p.record, p.req, p.err.text(), p.status, reply, p.err);
  const ds::Session& s = *p.session;
  const ds::Agent& a = p.record;
  log::Debug("{} api req: got agent debug request", p.req.TraceID);
  if (!ds::IsSystemAdminAsItself(s)) {
    // The level depends on the session and is computed on a list, so a copy of the agent goes
    // through the call and the original stays as read for the error replies.
    std::vector<ds::Agent> one{a};
    if (Error err = h.AddAgentAccessLevels(one, s))
      return h.HandleError(s, a, p.req, fmt::format("failed to get access-levels for agents: {}", err.text()), 500,
                           reply, err);
    // Read from the copy: AccessLevel on the original was not filled in for this session. For an
    // organisation session, anything but Private ends the call before the agent is contacted.
    if (one.front().AccessLevel != ds::TokenType::Private) {
      const Error err = Error::New("access denied, can only debug private agents.");
      return h.HandleError(s, a, p.req, err.text(), 500, reply, err);
    }
  }
  auto gen = agentDiagSubjects(a);
  if (!gen.ok())
    return h.HandleError(s, a, p.req,
                         fmt::format("error creating subject for agent {}({}), {}", a.Name, a.ID, gen.err().text()),
                         500, reply, gen.err());
  ds::AgentDebug report;
  // Blocks until the agent answers or nats-timeout runs out. The payload is the trace id alone,
  // which lets the agent's work be matched to this call.
  if (Error err = h.NC().Request((*gen)->AgentDebug(), p.req.TraceID, &report, agentDiagReplySubject(),
                                 args::GetNatsTimeout()))
    return h.HandleError(s, a, p.req,
                         fmt::format("error fetching debug for agent {}({}), {}", a.Name, a.ID, err.text()), 500,
                         reply, err);
  // The configuration as the server holds it, not as the agent reports it.
  report.Config = a.Config;
  // This reply goes out gzipped, unlike those of the other calls here, so the receiver has to
  // unpack it.
  PublishGzipReply(h, reply, dbl::Object(std::move(report)));
}

void AgentFeatures(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  auto p = agentDiagParse(h, payload);
  if (!p.ok()) return h.HandleError(p.session, p.record, p.req, p.err.text(), p.status, reply, p.err);
  const ds::Agent& a = p.record;
  log::Debug("{} api req: got feature request", p.req.TraceID);
  auto gen = agentDiagSubjects(a);
  if (!gen.ok())
    return h.HandleError(p.session, a, p.req,
                         fmt::format("error creating subject for agent {}({}), {}", a.Name, a.ID, gen.err().text()),
                         500, reply, gen.err());
  ds::Features features;
  // Sent without a payload, so no trace id reaches the agent. As only one agent is asked, its
  // silence or error is the error of the whole call.
  if (Error err = h.NC().Request((*gen)->AgentFeatures(), nullptr, &features, agentDiagReplySubject(),
                                 args::GetNatsTimeout()))
    return h.HandleError(p.session, a, p.req,
                         fmt::format("error fetching features for agent {}({}), {}", a.Name, a.ID, err.text()), 500,
                         reply, err);
  PublishReply(h, reply, dbl::Object(std::move(features)));
}

// The agents the session may see, by id: every agent for a system
// administrator acting as itself, else the visibility of its organisation.
helpers::Res<std::vector<ds::Agent>> agentDiagVisible(const apiHandler& h, const ds::Session& s) {
  if (ds::IsSystemAdminAsItself(s)) return h.DB().Agents.GetAll();
  dbl::Query q = dbl::NewQuery();
  // The order is fixed because fetchStats keeps the last agent of each name; with it, the agent
  // with the highest id wins on every call.
  q.OrderBy("agents.id");
  auto page = h.DB().Agents.GetByQuery(s.OrgID, std::move(q));
  if (!page.ok()) return page.err();
  // A page without items means that nothing is visible, which is an empty result and not an error.
  return page->Items ? std::move(*page->Items) : std::vector<ds::Agent>();
}

// The agent's figure subject for the call's subject; empty for a subject
// that asks no figures.
std::string agentDiagFigureSubject(std::string_view call, const qnats::SubjectGenerator& own,
                                   const qnats::SubjectGenerator& agent) {
  // The call about all agents and the call about one lead to the same agent subject, as an agent
  // only ever reports on itself. The two generators have the same type but different roles: the
  // first names the server's calls, the second the agent's subjects, and swapping them would match
  // nothing.
  if (call == own.APICPUStats() || call == own.APIAgentCPU()) return agent.AgentCPU();
  if (call == own.APIMemoryStats() || call == own.APIAgentMem()) return agent.AgentMem();
  if (call == own.APINetStats() || call == own.APIAgentNet()) return agent.AgentNet();
  return {};
}

// The host figures of the agents the session sees (all, or the request's
// id), one Stat per agent name in the order the answers came; an agent that
// failed gives a Stat without data.
helpers::Res<std::vector<ds::Stat>> fetchStats(const apiHandler& h, const std::string& subject, const ds::Request& req,
                                               const ds::Session& s, bool all) {
  // The agent of a single call is also looked for in this list, so an id the session cannot see
  // finds nothing and no request is sent.
  auto agents = agentDiagVisible(h, s);
  if (!agents.ok()) {
    log::Error("{} failed to get agents from db {}", req.TraceID, agents.err());
    return agents.err();
  }
  auto own = qnats::New("tulmar", "");
  if (!own.ok()) return own.err();
  // By name: a later agent of the same name replaces an earlier one.
  std::map<std::string, qnats::FanoutRequest> asked;
  for (const ds::Agent& a : *agents) {
    // In a single call all other ids are passed over, which leaves at most one request.
    if (!all && a.ID != req.ID) continue;
    // An agent that is Down would not answer and would hold the call until the timeout. It is left
    // out altogether and does not appear as a Stat without data.
    if (a.State == ds::NodeState::Down) continue;
    auto gen = agentDiagSubjects(a);
    // Costs only this agent its place in the result; the others are still asked.
    if (!gen.ok()) {
      log::Error("{} failed to get NATS subject for agent {} {}", req.TraceID, a.Name, gen.err());
      continue;
    }
    std::string target = agentDiagFigureSubject(subject, **own, **gen);
    // The call subject is the same for all agents, so a wrong one shows at the first agent and
    // ends the call before any request is sent.
    if (target.empty()) return Error::New(fmt::format("not a correct subject for statistics: {}", subject));
    // If agents 3 and 8 under different tokens are both called "edge", the entry of 8 overwrites
    // that of 3, and the reply has one Stat of that name.
    asked[a.Name] = qnats::FanoutRequest{std::move(target), req.TraceID};
  }
  std::vector<std::string> names;
  std::vector<qnats::FanoutRequest> requests;
  for (auto& [name, r] : asked) {
    log::Debug("{} Fetch stats: {}", req.TraceID, r.subject);
    // The two vectors must grow together: the callback gets only the index of a request and finds
    // the agent's name at the same position.
    names.push_back(name);
    requests.push_back(std::move(r));
  }
  std::vector<ds::Stat> out;
  out.reserve(requests.size());
  // The callback runs once per request and refers to local variables of this function, which is
  // sound because RequestAll returns only after the waiting is over.
  Error err = qnats::RequestAll(
      h.NC(), agentDiagReplySubject(), requests, args::GetNatsTimeout(),
      [&](size_t i, const Error& failed, std::string_view data) {
        ds::Stat st;
        // Set before the outcome is looked at, so an agent that failed can still be recognised in
        // the reply.
        st.Name = names[i];
        if (failed) {
          log::Error("{} failed to send NATS request {}", req.TraceID, failed);
        } else if (auto decoded = agentDiagDecode<ds::Any>(data); decoded.ok()) {
          st.Data = std::move(*decoded);
        } else {
          log::Error("{} failed to send NATS request {}", req.TraceID, decoded.err());
        }
        // The time at which the answer was handled here, not the time at which the agent took the
        // figures.
        st.Created = helpers::Now();
        out.push_back(std::move(st));
      });
  // An error of the fan-out as a whole, such as the subscription failing. Failures of single
  // agents went through the callback and do not show up here.
  if (err) return err;
  return out;
}

void agentDiagFigures(const apiHandler& h, const std::string& subject, const std::string& reply,
                      const qnats::Bytes& payload, bool all, std::string_view failText) {
  // The parsed record serves only the error replies. fetchStats picks its agent by the request's
  // id from those visible to the session.
  auto p = agentDiagParse(h, payload);
  if (!p.ok()) return h.HandleError(p.session, p.record, p.req, p.err.text(), p.status, reply, p.err);
  auto stats = fetchStats(h, subject, p.req, *p.session, all);
  // The caller sees the fixed text of the call, while the underlying error is handed over
  // alongside it.
  if (!stats.ok()) return h.HandleError(p.session, p.record, p.req, failText, 500, reply, stats.err());
  if (all) return PublishReply(h, reply, dbl::Object(ds::List<ds::Stat>(std::move(*stats))));
  // Happens when the agent is Down, not visible or without a valid subject. The caller then gets a
  // success reply without data, so an empty object means that no agent was asked.
  if (stats->empty()) return PublishReply(h, reply, dbl::Object());
  PublishReply(h, reply, dbl::Object(std::move(stats->front())));
}

// The figure calls answer for the subject of their own row, which is the
// subject they arrive on when the server serves them.
const qnats::SubjectGenerator& agentDiagOwn() {
  // Built at the first call and then shared; C++ makes this initialisation happen once even when
  // calls arrive on several threads. The object lives until the process ends, so the returned
  // reference stays valid.
  static const std::shared_ptr<const qnats::SubjectGenerator> own = *qnats::New("tulmar", "");
  return *own;
}

// The false limits the call to the agent with the request's id, and the reply is one Stat instead
// of a list.
void AgentCPU(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  agentDiagFigures(h, agentDiagOwn().APIAgentCPU(), reply, payload, false, "failed to retrieve cpu info");
}
void AgentMem(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  agentDiagFigures(h, agentDiagOwn().APIAgentMem(), reply, payload, false, "failed to retrieve memory info");
}
void AgentNet(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  agentDiagFigures(h, agentDiagOwn().APIAgentNet(), reply, payload, false, "failed to retrieve network info");
}
// The true asks every visible agent that is not Down, and the reply is a list even if it holds one
// entry or none.
void CPUStats(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  agentDiagFigures(h, agentDiagOwn().APICPUStats(), reply, payload, true, "failed to retrieve cpu info");
}
void MemoryStats(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  agentDiagFigures(h, agentDiagOwn().APIMemoryStats(), reply, payload, true, "failed to retrieve memory info");
}
void NetStats(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  agentDiagFigures(h, agentDiagOwn().APINetStats(), reply, payload, true, "failed to retrieve network info");
}

void ExecuteCommand(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // Demands write permission although nothing is stored, because a command can change the host it
  // runs on.
  auto p = ParseRequest<ds::Command, ds::Command>(h.DB(), ds::RequestAction::None, PermLevel::kWrite,
                                                 detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  const ds::Session& s = *p.session;
  // Only the command and the trace id go to the agents.
  ds::Command sent;
  // The body is the caller's, so its other fields, such as an agent id, are not passed on.
  sent.Command = p.body.Command;
  sent.TraceID = p.req.TraceID;
  log::Debug("{} api req: execute command", p.req.TraceID);
  // Refused before the database is read or any agent is contacted.
  if (sent.Command.empty()) {
    const Error err = Error::New("command cannot be empty");
    return h.HandleError(s, nullptr, p.req, err.text(), 400, reply, err);
  }
  auto q = QueryFromRequest<ds::Agent>(p.req);
  if (!q.ok())
    return h.HandleError(s, nullptr, p.req, fmt::format("query failed: {}", q.err().text()), 400, reply, q.err());
  // Only the rows: a command needs each agent's subject, state and token,
  // never its tags, configurations or certificate.
  auto read = h.DB().Agents.GetRowsByQuery(s.OrgID, std::move(*q));
  if (!read.ok())
    return h.HandleError(s, nullptr, p.req, "query failed, wrong query parameters?", 500, reply, read.err());
  std::vector<ds::Agent> agents = std::move(*read);
  const bool admin = ds::IsSystemAdminAsItself(s);
  // An administrator acting as itself is not held to access levels, so they are computed only for
  // other sessions.
  if (!admin) {
    if (Error err = h.AddAgentAccessLevels(agents, s))
      return h.HandleError(s, nullptr, p.req, fmt::format("failed to get access-levels for agents: {}", err.text()),
                           500, reply, err);
  }
  // Encoded once, and the same bytes go into each request. An encoding failure therefore shows up
  // before the first agent has received the command, not halfway through.
  auto body = qnats::encodePayload(sent);
  if (!body.ok()) return h.HandleError(s, nullptr, p.req, body.err().text(), 500, reply, body.err());

  // Points into the agents vector, which must not grow, shrink or be moved until RequestAll has
  // returned. Position i here belongs to position i in the requests.
  std::vector<const ds::Agent*> asked;
  std::vector<qnats::FanoutRequest> requests;
  for (const ds::Agent& a : agents) {
    // Stricter than the figure calls, which leave out only Down agents: a command goes to none but
    // Running ones.
    if (a.State != ds::NodeState::Running) continue;
    // For an organisation session, agents that are not private are passed over without an error.
    // If none remain, the reply is an empty list.
    if (!admin && a.AccessLevel != ds::TokenType::Private) continue;
    log::Debug("{} exec {} on agent {}({})", p.req.TraceID, sent.Command, a.Name, a.ID);
    auto gen = agentDiagSubjects(a);
    // The skip comes before both pushes; adding to only one of the vectors would assign later
    // answers to the wrong agent.
    if (!gen.ok()) {
      log::Warning("failed to create subject for agent {}({}): {}", a.Name, a.ID, gen.err());
      continue;
    }
    asked.push_back(&a);
    requests.push_back(qnats::FanoutRequest{(*gen)->AgentCommand(), *body});
  }
  std::vector<ds::Command> results;
  results.reserve(requests.size());
  Error err = qnats::RequestAll(h.NC(), agentDiagReplySubject(), requests, args::GetNatsTimeout(),
                                [&](size_t i, const Error& failed, std::string_view data) {
                                  const ds::Agent& a = *asked[i];
                                  // Brings a failed request and an undecodable answer into one
                                  // result, so a single branch below handles both and leaves the
                                  // agent out of the reply.
                                  auto got = failed ? helpers::Res<ds::Command>(failed)
                                                    : agentDiagDecode<ds::Command>(data);
                                  if (!got.ok()) {
                                    log::Warning("failed to execute command {} on agent, {} {}", sent.Command, a.ID,
                                                 a.Name);
                                    return;
                                  }
                                  // Command and agent id are set from what was sent and to whom,
                                  // replacing whatever the agent put there, so each result is tied
                                  // to the right agent.
                                  got->Command = sent.Command;
                                  got->AgentID = a.ID;
                                  results.push_back(std::move(*got));
                                });
  // Unlike in fetchStats, a failure of the whole fan-out does not end the call: commands may
  // already have run, so the results gathered so far are still returned.
  if (err) log::Warning("{} failed to execute command {}: {}", p.req.TraceID, sent.Command, err);
  PublishReply(h, reply, dbl::Object(ds::List<ds::Command>(std::move(results))));
}

}  // namespace
}  // namespace api

// Makes the handlers known under their names; they sit in an unnamed namespace and cannot be
// reached from other source files directly. A handler added above serves no call until it is
// listed here.
void RegisterAgentDiagnostics(Subsystem& s) {
  s.Handler("apiHandler.AgentDebug", &api::AgentDebug);
  s.Handler("apiHandler.AgentFeatures", &api::AgentFeatures);
  s.Handler("apiHandler.AgentCPU", &api::AgentCPU);
  s.Handler("apiHandler.AgentMem", &api::AgentMem);
  s.Handler("apiHandler.AgentNet", &api::AgentNet);
  s.Handler("apiHandler.CPUStats", &api::CPUStats);
  s.Handler("apiHandler.MemoryStats", &api::MemoryStats);
  s.Handler("apiHandler.NetStats", &api::NetStats);
  s.Handler("apiHandler.ExecuteCommand", &api::ExecuteCommand);
}

}  // namespace tulmar::tulmar
