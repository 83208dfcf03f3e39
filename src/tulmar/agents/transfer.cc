// Agent transfer: v1.tulmar.agent.transfer. A system administrator moves an
// agent to a private token of another organisation (given, or made for the
// occasion) or back to the system token. The new token's text reaches the
// agent only as the "private-token" override in its configuration push;
// replies, log lines and audit rows never carry it.
//
// The database work is one transaction. The configuration pushes (old key,
// then new key), the audit entries, the heartbeat request and the
// deployment trigger all follow its commit: an agent must never be handed
// a token whose row was rolled back.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "dbl/agents.h"
#include "ds/enums.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/components/transfer.h"
#include "tulmar/config/configuration.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {

namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

using AgentTransferParsed = Parsed<TransferBody, ds::Agent>;

// What the transaction decided, for the steps after its commit.
struct agentTransferDone {
  ds::Agent agent;                // as stored, with the new token id
  int64_t previousTokenID = 0;    // the key the agent listens on now
};

dbl::Outcome transferAgent(const apiHandler& h, dbl::DBL& tx, AgentTransferParsed& p, agentTransferDone& done) {
  const ds::Session& s = *p.session;
  if (dbl::Outcome o = TransferPermitted(s, ds::kComponentAgent); o.err) return o;
  // Whichever organisation the administrator acts in, any agent may move.
  auto read = tx.Agents.GetByIDSecure(0, p.req.ID);
  if (!read.ok()) return {400, nullptr, Errorf("failed to get agent with id {}, {}", p.req.ID, read.err())};
  p.record = std::move(*read);
  ds::Agent& agent = p.record;
  const TransferredComponent c{ds::kComponentAgent, agent.ID,           agent.Name,
                               agent.PrivateTokenID, agent.Certificate.ID, dbl::Object(agent)};
  TransferPlan plan;
  if (dbl::Outcome o = PrepareTransfer(
          h, tx, p, p.body, c,
          fmt::format("agent {} runs with a private-token from its own options; remove it there before a transfer",
                      agent.ID),
          plan);
      o.err)
    return o;

  ds::Agent next = agent;
  next.PrivateTokenID = plan.NewTokenID();
  next.ConfigSHA.clear();
  auto stored = tx.Agents.Update(next, {"PrivateTokenID", "ConfigSHA"});
  if (!stored.ok()) return {500, agent, Errorf("failed to update agent in db: {}", stored.err())};
  agent = std::move(*stored);

  if (dbl::Outcome o = FinishTransfer(h, tx, p, c, plan); o.err) return o;

  done.agent = agent;
  done.previousTokenID = c.tokenID;
  // Queued on the transfer's handle: run once it has committed, never after
  // a rollback. They run on the server's handle, as the transaction is over
  // by then.
  tx.AfterCommit([&h, &done] {
    Tulmar* server = h.Server();
    if (server == nullptr) return;
    ds::Agent oldKey = done.agent;
    oldKey.PrivateTokenID = done.previousTokenID;
    if (Error err = SyncConfiguration(*server, h.DB(), oldKey))
      log::Error("{} failed to sync configuration for agent during transfer: {}", LogObj(done.agent), err);
    if (Error err = SyncConfiguration(*server, h.DB(), done.agent))
      log::Error("{} failed to sync configuration for agent during transfer: {}", LogObj(done.agent), err);
  });
  return {};
}

void AgentTransfer(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  std::optional<AgentTransferParsed> p;
  agentTransferDone done;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<TransferBody, ds::Agent>(tx, ds::RequestAction::None, PermLevel::kWrite,
                                             detail::payloadText(payload));
    if (!p->ok()) return {p->status, nullptr, p->err};
    log::Debug("{} api req: transfer agent", p->req.TraceID);
    return transferAgent(h, tx, *p, done);
  });
  if (o.err) return detail::callFailed(h, detail::callOf(p), o, reply, std::source_location::current());

  const ds::Agent& agent = done.agent;
  if (auto gen = qnats::New("agent", fmt::format("{}-{}", agent.PrivateTokenID, agent.Name)); gen.ok())
    (void)h.NC().Publish((*gen)->AgentHeartbeat(), nullptr);
  if (h.Server() != nullptr) StartTransferResync(*h.Server(), ds::kComponentAgent, agent.ID, agent.PrivateTokenID);
  h.DeploymentUpdate(p->req, ds::DeploymentTrigger::TriggerAgentTransfer);

  // Re-read securely: a reply never carries certificate material.
  auto reread = h.DB().Agents.GetByIDSecure(0, agent.ID);
  if (!reread.ok()) log::Error("{} failed to re-read agent {} after transfer: {}", p->req.TraceID, agent.ID, reread.err());
  PublishReply(h, reply, dbl::Object(reread.ok() ? std::move(*reread) : agent));
}

}  // namespace
}  // namespace api

void RegisterAgentTransfer(Subsystem& s) { s.Handler("apiHandler.AgentTransfer", &api::AgentTransfer); }

}  // namespace tulmar::tulmar
