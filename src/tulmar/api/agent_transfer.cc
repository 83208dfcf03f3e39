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

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "dbl/agents.h"
#include "dbl/config.h"
#include "dbl/orgs.h"
#include "dbl/ownerships.h"
#include "dbl/private_tokens.h"
#include "ds/config.h"
#include "ds/enums.h"
#include "ds/perms.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "log/catch_all.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tulmar/api_handler.h"
#include "tulmar/configuration.h"
#include "tulmar/handler_kit.h"
#include "tulmar/logobj.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {

namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

constexpr std::string_view kTransferPrivateTokenFlag = "private-token";

// The body: the destination, exempt from the permission check of bodies.
struct agentTransferBody : ds::ExcludePerm, ds::Transfer {
  static const ds::Description& Describe() {
    using R = agentTransferBody;
    static const ds::Description d = ds::MakeDescription<R>(
        "AgentTransfer", {ds::MakeEmbeddedBase<R, ds::ExcludePerm>("ExcludePerm"),
                          ds::MakeEmbeddedBase<R, ds::Transfer>("Transfer")});
    return d;
  }
};

using AgentTransferParsed = Parsed<agentTransferBody, ds::Agent>;

// What the transaction decided, for the steps after its commit.
struct agentTransferDone {
  ds::Agent agent;                // as stored, with the new token id
  int64_t previousTokenID = 0;    // the key the agent listens on now
};

// The destination organisation: the body's, or the system (id 0).
dbl::Outcome transferDestination(dbl::DBL& tx, const ds::Transfer& body, const ds::Agent& agent, ds::Org& dest) {
  if (body.OrgID > 0) {
    auto org = tx.Orgs.GetByIDSecure(0, body.OrgID);
    if (!org.ok()) return {400, agent, Errorf("failed to get org with id {}: {}", body.OrgID, org.err())};
    dest = std::move(*org);
    return {};
  }
  if (body.PrivateTokenID == 0 && agent.PrivateTokenID == 0)
    return {400, agent, Error::New(fmt::format("agent {} is already owned by organization system", agent.ID))};
  dest = ds::Org();
  return {};
}

// The agent's "private-token" row must exist and must not come from the
// agent's own options.
dbl::Outcome transferTokenConfigAllowed(dbl::DBL& tx, const ds::Agent& agent) {
  auto row = tx.Configs.GetByIDTypeFlag(agent.ID, ds::ComponentType{std::string(ds::kComponentAgent)},
                                        kTransferPrivateTokenFlag);
  if (!row.ok()) {
    if (row.err().Is(dbl::ErrNoRows))
      return {400, agent, Error::New("could not find private-token configuration for agent")};
    return {500, agent, Error::Wrap("query failed, wrong query parameters?", row.err())};
  }
  if (!row->Value.empty() && row->SetFrom.value != ds::kFlagFromOverride)
    return {400, agent,
            Error::New(fmt::format("agent {} runs with a private-token from its own options; remove it there "
                                   "before a transfer",
                                   agent.ID))};
  return {};
}

// The new token and its ownership row: the one named (it must belong to
// the destination), one made for the destination, or none.
dbl::Outcome transferNewToken(const apiHandler& h, dbl::DBL& tx, const AgentTransferParsed& p, const ds::Org& dest,
                              std::optional<ds::PrivateToken>& token, ds::Ownership& owner) {
  const ds::Agent& agent = p.record;
  const int64_t named = p.body.PrivateTokenID;
  if (named > 0) {
    auto t = tx.PrivateTokens.GetByID(0, named);
    if (!t.ok()) return {400, agent, Errorf("failed to get private-token with id {}: {}", named, t.err())};
    auto o = tx.Ownerships.GetByResourceID(0, named, "privatetoken");
    if (!o.ok()) return {500, agent, Errorf("could not get owner for token {} from DB: {}", named, o.err())};
    if (o->Org.ID != dest.ID)
      return {400, agent,
              Error::New(fmt::format("token {} is not owned by organization {}({})", named, dest.Name, dest.ID))};
    token = std::move(*t);
    owner = std::move(*o);
    return {};
  }
  if (p.body.OrgID <= 0) return {};
  ds::PrivateToken fresh;
  fresh.Name = "transferred";
  auto made = tx.PrivateTokens.Insert(p.session->AccountID, dest.ID, fresh);
  if (!made.ok()) return {500, agent, Errorf("failed to get generate new private-token: {}", made.err())};
  made->Name = fmt::format("transferred_{}", made->ID);
  auto renamed = tx.PrivateTokens.Update(*made, {"Name"});
  if (!renamed.ok()) return {500, agent, Errorf("failed to update name of private-token: {}", renamed.err())};
  auto o = tx.Ownerships.GetByResourceID(0, renamed->ID, "privatetoken");
  if (!o.ok()) return {500, agent, Errorf("could not get owner for token {} from DB: {}", renamed->ID, o.err())};
  // The entry belongs to the receiving organisation.
  ds::Session receiving = *p.session;
  receiving.Org = dest;
  receiving.OrgID = dest.ID;
  h.LogRequest(tx, p.req, receiving, *renamed, fmt::format("create new PrivateToken {} (via transfer)", renamed->ID));
  token = std::move(*renamed);
  owner = std::move(*o);
  return {};
}

dbl::Outcome transferAgent(const apiHandler& h, dbl::DBL& tx, AgentTransferParsed& p, agentTransferDone& done) {
  const ds::Session& s = *p.session;
  if (!ds::IsSystemAdminAsItself(s))
    return {403, nullptr, Error::New("only system admin can transfer agents to/from private")};
  auto read = tx.Agents.GetByIDSecure(s.OrgID, p.req.ID);
  if (!read.ok()) return {400, nullptr, Errorf("failed to get agent with id {}, {}", p.req.ID, read.err())};
  p.record = std::move(*read);
  ds::Agent& agent = p.record;
  if (agent.Certificate.ID > 0)
    return {403, agent,
            Error::New("agents with attached certificates cannot be transferred; please detach the certificate first")};

  ds::Org dest;
  if (dbl::Outcome o = transferDestination(tx, p.body, agent, dest); o.err) return o;
  if (dbl::Outcome o = transferTokenConfigAllowed(tx, agent); o.err) return o;

  const int64_t previous = agent.PrivateTokenID;
  ds::Ownership currentOwner;
  if (previous > 0) {
    auto t = tx.PrivateTokens.GetByID(0, previous);
    if (!t.ok())
      return {400, agent, Error::New(fmt::format("failed to get private-token with id {}, {}", previous, t.err().text()))};
    auto o = tx.Ownerships.GetByResourceID(0, previous, "privatetoken");
    if (!o.ok()) return {500, agent, Errorf("could not get owner for token {} from DB, {}", previous, o.err())};
    currentOwner = std::move(*o);
  }

  std::optional<ds::PrivateToken> token;
  ds::Ownership newOwner;
  if (dbl::Outcome o = transferNewToken(h, tx, p, dest, token, newOwner); o.err) return o;
  const int64_t newTokenID = token ? token->ID : 0;

  ds::Config row;
  row.ID = agent.ID;
  row.Type = ds::ComponentType{std::string(ds::kComponentAgent)};
  row.Name = agent.Name;
  row.Flag = std::string(kTransferPrivateTokenFlag);
  row.HasOverride = token.has_value();
  if (token) row.Override = token->Token;
  row.SetFrom = ds::kFlagFromOverride;
  if (Error err = tx.Configs.Upsert({row})) return {500, agent, Errorf("db error while saving config: {}", err)};

  if (previous != 0) {
    auto old = tx.PrivateTokens.GetByID(s.OrgID, previous);
    if (!old.ok()) return {500, agent, Errorf("could not retrieve old token: {}", old.err())};
    if (Error err = tx.Agents.InsertToOldPrivToken(agent.Name, old->Token))
      return {500, agent, Errorf("could not insert old token: {}", err)};
  }

  ds::Agent next = agent;
  next.PrivateTokenID = newTokenID;
  next.ConfigSHA.clear();
  auto stored = tx.Agents.Update(next, {"PrivateTokenID", "ConfigSHA"});
  if (!stored.ok()) return {500, agent, Errorf("failed to update agent in db: {}", stored.err())};
  agent = std::move(*stored);

  if (currentOwner.OrgID > 0) {
    if (Error err = tx.Ownerships.DeleteByResourceID("agent", agent.ID))
      return {500, agent, Errorf("failed to remove ownership from db: {}", err)};
  }
  if (dest.ID > 0) {
    ds::Ownership own;
    own.ResourceType = "agent";
    own.ResourceID = agent.ID;
    own.AccountID = newOwner.AccountID;
    own.OrgID = dest.ID;
    auto up = tx.Ownerships.Upsert(own);
    if (!up.ok()) return {500, agent, Errorf("failed to update ownership in db: {}", up.err())};
  }

  h.LogRequest(tx, p.req, s, agent,
               dest.ID != 0 ? fmt::format("agent transferred to org {}({}) using private token {}({})", dest.Name,
                                          dest.ID, token ? token->Name : std::string(), newTokenID)
                            : fmt::format("agent transferred from organization {}({}) to system",
                                          currentOwner.Org.Name, currentOwner.Org.ID));

  done.agent = agent;
  done.previousTokenID = previous;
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

void transferStartResync(Tulmar& server, int64_t agentID, int64_t tokenID) {
  std::function<void()> task = [&server, agentID, tokenID] {
    log::CatchAll([&] { ResyncAfterTransfer(server, ds::kComponentAgent, agentID, tokenID); },
                  [] { return std::string("config resync after transfer failed"); });
  };
  if (transferResyncSpawnForTesting) return transferResyncSpawnForTesting(std::move(task));
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    log::Error("could not start config resync after transfer: {}", e.what());
  }
}

void AgentTransfer(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  std::optional<AgentTransferParsed> p;
  agentTransferDone done;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<agentTransferBody, ds::Agent>(tx, ds::RequestAction::None, PermLevel::kWrite,
                                                  detail::payloadText(payload));
    if (!p->ok()) return {p->status, nullptr, p->err};
    log::Debug("{} api req: transfer agent", p->req.TraceID);
    return transferAgent(h, tx, *p, done);
  });
  if (o.err) return detail::callFailed(h, detail::callOf(p), o, reply, std::source_location::current());

  const ds::Agent& agent = done.agent;
  if (auto gen = qnats::New("agent", fmt::format("{}-{}", agent.PrivateTokenID, agent.Name)); gen.ok())
    (void)h.NC().Publish((*gen)->AgentHeartbeat(), nullptr);
  if (h.Server() != nullptr) transferStartResync(*h.Server(), agent.ID, agent.PrivateTokenID);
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
