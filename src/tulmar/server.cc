/*
 * Builds the server object and puts it on the bus. The constructor installs the replaceable
 * defaults; later, Subscribe makes the subject generators, stores the resolver, registers the
 * handlers, sizes the API call pool and binds the dispatch table row by row. A bound handler may
 * run before Subscribe has returned, so what it reads must be set before that loop. Token lookups
 * stand apart: ComponentToken keeps ValidateToken's key, its public half and the owner under a
 * mutex of its own.
 */
#include "tulmar/server.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "auth/auth.h"
#include "dbl/api_calls.h"
#include "dbl/dbl.h"
#include "dbl/ownerships.h"
#include "dbl/private_tokens.h"
#include "dbm/memdb.h"
#include "helpers/build_info.h"
#include "helpers/time.h"
#include "log/log.h"
#include "qnats/nuid.h"
#include "tokens/tokens.h"
#include "tulmar/subsystem.h"
#include "tulmar/agents/handler.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/impersonate.h"
#include "tulmar/routers/handler.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;

UIDSource NewNID() {
  return [] { return qnats::NextNUID(); };
}

Tulmar::Tulmar()
    : exitProcess([](int status) {
        // _Exit does not promise to flush stdio buffers, so the last output could be lost without
        // these two calls.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
      }),
      sleepFor(
          [](helpers::Duration d) { std::this_thread::sleep_for(std::chrono::nanoseconds(d.ns)); }),
      memdb(&dbm::MemDB),
      newSigningKey([]() -> helpers::Res<std::string> {
        auto key = auth::GenerateRSAKey(4096);
        if (!key.ok()) return key.err();
        return auth::MarshalPKCS1PrivateKey(key->get());
      }) {
  SetVersion(helpers::BuildVersion());
}

// The agent handler's threads reach the router handler and the database
// handle: they end first.
Tulmar::~Tulmar() {
  // The pool is unset when Subscribe never ran or failed before making it.
  if (apiCalls) apiCalls->Stop();
  ah.reset();
}

void Tulmar::SetVersion(std::string version) {
  version_ = std::move(version);
  // "N/A" is kept away from ParseVersion, which would log an error for it; such a build counts as
  // version 0, 0, 0.
  parsed_ = version_ == "N/A" ? helpers::Version{} : ParseVersion(version_);
}

helpers::Res<std::string> Tulmar::ValidateToken(int64_t id) {
  if (dbl == nullptr) return Error::New("no database handle");
  auto token = dbl->PrivateTokens.GetByID(0, id);
  if (!token.ok()) return Errorf("could not get token {} from DB (wrong token?), {}", id, token.err());
  auto uid = tokens::DecodeUID(token->Token);
  if (!uid.ok()) return uid.err();
  return std::move(uid->PrivateKey);
}

helpers::Res<Tulmar::TokenIdentity> Tulmar::ComponentToken(int64_t id) {
  // Taken before the reads, so an entry's age includes the time they took. An entry stamped at
  // second 100 serves up to and including second 160; after that the token is read again.
  const int64_t now = helpers::Now().UnixNanos();
  {
    // The mutex is not held during the database reads below, so a slow read does not hold up hits
    // on other tokens. Two callers that miss together both read, and the later one overwrites the
    // entry.
    std::lock_guard lock(componentTokensMu_);
    if (auto it = componentTokens_.find(id);
        it != componentTokens_.end() && now - it->second.readAt <= kComponentTokenTTLNs)
      return it->second.identity;
  }
  auto priv = ValidateToken(id);
  if (!priv.ok()) return priv.err();
  // dbl is not null here: ValidateToken has already returned an error for a missing handle.
  auto owner = dbl->Ownerships.GetByResourceID(0, id, "privatetoken");
  if (!owner.ok()) return Errorf("could not get owner for token {} from DB (wrong token?), {}", id, owner.err());
  auto pub = tokens::PublicKey::FromPrivateKey(*priv);
  if (!pub.ok()) return pub.err();
  TokenIdentity identity{std::move(*priv), std::move(*pub), owner->OrgID};
  std::lock_guard lock(componentTokensMu_);
  componentTokens_[id] = readToken{identity, now};
  return identity;
}

void Tulmar::registerHandlers() {
  handlers.Register("Tulmar.Ping", *this, &Tulmar::Ping);
  handlers.Register("Tulmar.Debug", *this, &Tulmar::Debug);
  // Without the service its names stay unregistered, and Subscribe then warns and skips their rows
  // instead of failing.
  if (ah) {
    handlers.Register("AgentHandler.HeartbeatUpdate", *ah, &AgentHandler::HeartbeatUpdate);
    handlers.Register("AgentHandler.StatsUpdate", *ah, &AgentHandler::StatsUpdate);
    handlers.Register("AgentHandler.Deployed", *ah, &AgentHandler::Deployed);
    handlers.Register("AgentHandler.Undeployed", *ah, &AgentHandler::Undeployed);
    handlers.Register("AgentHandler.MaintenanceUpdate", *ah, &AgentHandler::MaintenanceUpdate);
    handlers.Register("AgentHandler.DeploymentUpdate", *ah, &AgentHandler::DeploymentChange);
  }
  if (rh) {
    handlers.Register("RouterHandler.HeartbeatUpdate", *rh, &RouterHandler::HeartbeatUpdate);
    handlers.Register("RouterHandler.StatsUpdate", *rh, &RouterHandler::StatsUpdate);
  }
  if (apih) api::RegisterAPIHandlers(handlers, *apih);
}

Error Tulmar::Subscribe() {
  Generators gens;
  auto agent = qnats::New("agent", "*");
  if (!agent.ok()) return Errorf("failed to get NATS subject for agent, {}", agent.err());
  gens.agent = *agent;
  auto router = qnats::New("router", "*");
  if (!router.ok()) return Errorf("failed to get NATS subject for router, {}", router.err());
  gens.router = *router;
  rsgen = *router;
  auto own = qnats::New("tulmar", "");
  if (!own.ok()) return Errorf("failed to get NATS subject for tulmar, {}", own.err());
  gens.own = *own;
  sgen = *own;
  auto any = qnats::New("any", "");
  if (!any.ok()) return Errorf("failed to get subject generator for ANY, {}", any.err());
  gens.any = *any;

  // Before any handler can run: sessions read the active resolver.
  StoreImpersonateResolver(std::make_shared<defaultImpersonateResolver>());

  registerHandlers();
  const std::vector<Binding> table = DispatchTable(gens, componentID);
  // Comes after registerHandlers, whose entries it looks at, and before the first subscription, so
  // a failure here leaves nothing active on the bus.
  if (Error err = handlers.Check(table)) return err;
  if (nc == nullptr) return Error::New("no bus connection");
  // At start-up rather than as a caller's time-out.
  for (const Handlers::Missing& m : handlers.Unregistered(table))
    log::Warning("no handler {} registered, {} not subscribed", m.handler, fmt::join(m.subjects, ", "));

  // One call fewer at once than the API calls' share of the database pool
  // has connections: a call may wait for a second connection while it holds
  // one (the signing key and audit reads on the main handle beside its
  // transaction), and with one connection to spare such waits always end.
  // The rest of the pool stays for the fleet's work (dbl/api_calls.h).
  if (!apiCalls) {
    // The pool's share (db-max-open-conn as start-up makes it); without a
    // database, the option's default.
    int64_t share = dbl::APIShareOf(dbl::DBConfig{}.MaxOpenConns);
    if (dbl && dbl->db) {
      const dbl::PoolStat st = dbl->db->Stat();
      // The share never exceeds the pool: 12 API connections in a pool of 10 count as 10. Without
      // a share of its own, the API gets the whole pool as the basis.
      share = st.APIConns > 0 ? std::min(st.APIConns, st.MaxConns) : st.MaxConns;
    }
    // A share of 8 allows 7 calls at once. The lower bound of 1 keeps a share of 0 or 1 from
    // giving no threads, or a negative count that the unsigned cast would turn into a huge one.
    apiCalls = std::make_unique<CallPool>(static_cast<unsigned>(std::max<int64_t>(1, share - 1)), apiStatementBound);
  }
  qnats::PayloadRegistrar reg(*nc);
  for (const Binding& row : table) {
    if (reg.err) break;
    const size_t before = reg.subs.size();
    if (!handlers.Bind(reg, row, apiCalls.get())) continue;
    // A row counts as bound only when it added a subscription; otherwise subs.back() below would
    // belong to an earlier row.
    if (reg.subs.size() == before) continue;
    boundRows.push_back(row);
    if (row.operation == "AgentHeartbeatUpdate" && ah) ah->HeartbeatSubscription(reg.subs.back());
  }
  // Stored even when the loop ended on an error, so that StopServing can drain the subscriptions
  // made before it.
  subscriptions = reg.subs;
  return reg.err;
}

}  // namespace tulmar::tulmar
