/*
 * Describes how each record of the monitoring snapshot is written as JSON, and turns a collected
 * snapshot into one ready for output. Each Describe pairs members with their JSON keys in a table
 * built on its first call and kept for the life of the program. Preparation has two steps in a
 * fixed order: prepareBase copies figures out of the debug reports into the records, then
 * prepareStates counts the records by state, reading some of those copied figures. OutputJSON runs
 * both and hands the finished snapshot back, working on a copy unless the caller gives the
 * original away.
 */
#include "monitoring/response.h"

#include <utility>

#include "ds/describe.h"

namespace tulmar::monitoring {

// The function-local static is built once, even when several threads make the first call together,
// so the returned reference stays valid and callers need not copy it. The other Describe methods
// work the same way.
const ds::Description& Nats::Describe() {
  using R = Nats;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Connected, "connected"),
      DS_FIELD(Reconnects, "reconnects"),
      DS_FIELD(MaxPayload, "maxPayload", ds::Sized64),
      DS_FIELD(TotalServers, "totalServers"),
      DS_FIELD(TotalSubscriptions, "totalSubscriptions"),
      DS_FIELD(InMsgs, "incomingMessages"),
      DS_FIELD(OutMsgs, "outgoingMessages"),
      DS_FIELD(InBytes, "incomingBytes"),
      DS_FIELD(OutBytes, "outgoingBytes"),
  });
  return d;
}

// These keys end up directly inside the Tulmar, ApiGw, Agent and Router objects, so a new key here
// must not equal one that those four list themselves. Nats is an ordinary field and stays a nested
// object under "nats".
const ds::Description& Base::Describe() {
  using R = Base;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Hostname, "hostname"),
      DS_FIELD(Name, "name"),
      DS_FIELD(StartedAt, "startedAt"),
      DS_FIELD(Nats, "nats"),
      DS_FIELD(ErrorCount, "errorTotal"),
      DS_FIELD(WarningCount, "warningTotal"),
      DS_FIELD(LastHB, "lastHeartBeat"),
      DS_FIELD(ConcurrentTasks, "threads"),
      DS_FIELD(RuntimeVersion, "cxxVersion"),
      DS_FIELD(Version, "version"),
      DS_FIELD(Revision, "revision"),
      DS_FIELD(Info, "information"),
  });
  return d;
}

// Fields marked ds::Nanos are written as plain nanosecond numbers: an average query time of 1.5 ms
// comes out as 1500000.
const ds::Description& DB::Describe() {
  using R = DB;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Connected, "connected"),
      DS_FIELD(ConnExhausted, "connectionsExhaustedCount", ds::Sized64),
      DS_FIELD(ConnMax, "connectionsMax"),
      DS_FIELD(ConnAcquired, "connectionsAcquiredCount"),
      DS_FIELD(ConnAcquireDuration, "connectionsAcquiredDuration", ds::Nanos),
      DS_FIELD(AcquireCount, "totalConnectionsAcquired"),
      DS_FIELD(ConnIdle, "connectionsIdleCount"),
      DS_FIELD(AvgQueryDuration, "queryDuration", ds::Nanos),
      DS_FIELD(SlowestQueryDuration, "querySlowestDuration", ds::Nanos),
      DS_FIELD(UID, "uid"),
  });
  return d;
}

// MakeEmbeddedBase comes first so that the common keys precede "id". The "-" key keeps the debug
// report out of the JSON, although prepareBase still reads it from the record.
const ds::Description& Tulmar::Describe() {
  using R = Tulmar;
  static const ds::Description d = ds::MakeDescription<R>({
      ds::MakeEmbeddedBase<R, Base>("Base"),
      DS_FIELD(ID, "id"),
      DS_FIELD(CertMaxRenewal, "certificatesMaxRenewalRetries"),
      DS_FIELD(TotalDownEvents, "totalDownEvents"),
      DS_FIELD(TotalFailingEvents, "totalFailingEvents"),
      DS_FIELD(DB, "db"),
      DS_FIELD(TulmarDebug, "-"),
  });
  return d;
}

const ds::Description& ApiGwStats::Describe() {
  using R = ApiGwStats;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Requests, "requests"),
      DS_FIELD(Avg, "average", ds::Nanos),
  });
  return d;
}

const ds::Description& ApiGw::Describe() {
  using R = ApiGw;
  static const ds::Description d = ds::MakeDescription<R>({
      ds::MakeEmbeddedBase<R, Base>("Base"),
      DS_FIELD(ID, "id"),
      DS_FIELD(Stats, "stats"),
      DS_FIELD(APIGWDebug, "-"),
  });
  return d;
}

// The two reload totals and the common part hold useful values only after prepareBase has copied
// them from AgentDebug; the remaining fields are written as the collection left them.
const ds::Description& Agent::Describe() {
  using R = Agent;
  static const ds::Description d = ds::MakeDescription<R>({
      ds::MakeEmbeddedBase<R, Base>("Base"),
      DS_FIELD(ID, "id"),
      DS_FIELD(QTXReloads, "totalQTXReloads"),
      DS_FIELD(RootQTXReloads, "totalRootQTXReloads"),
      DS_FIELD(State, "state"),
      DS_FIELD(Mbps, "mbps"),
      DS_FIELD(MaxMbps, "maxMbps"),
      DS_FIELD(StopRouting, "stopRouting"),
      DS_FIELD(AccessLevel, "accessLevel"),
      DS_FIELD(QuellorState, "quellorState"),
      DS_FIELD(AgentDebug, "-"),
  });
  return d;
}

const ds::Description& Router::Describe() {
  using R = Router;
  static const ds::Description d = ds::MakeDescription<R>({
      ds::MakeEmbeddedBase<R, Base>("Base"),
      DS_FIELD(ID, "id"),
      DS_FIELD(State, "state"),
      DS_FIELD(AccessLevel, "accessLevel"),
      DS_FIELD(RuleReloads, "routingRuleReloads"),
      DS_FIELD(DNS, "dnsEnabled"),
      DS_FIELD(HTTP, "httpEnabled"),
      DS_FIELD(HTTPS, "httpsEnabled"),
      DS_FIELD(RouterDebug, "-"),
  });
  return d;
}

const ds::Description& Domain::Describe() {
  using R = Domain;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Info, "information"),
  });
  return d;
}

const ds::Description& GRPC::Describe() {
  using R = GRPC;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Info, "information"),
  });
  return d;
}

const ds::Description& Cert::Describe() {
  using R = Cert;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Valid, "valid"),
      DS_FIELD(RemainingDays, "remainingDays"),
      DS_FIELD(RenewEnabled, "renewalEnabled"),
      DS_FIELD(HasRenewalError, "hasRenewalError"),
      DS_FIELD(RenewRetryCount, "renewalRetryCount"),
      DS_FIELD(RenewedAt, "renewedAt"),
      DS_FIELD(NotBefore, "notBefore"),
      DS_FIELD(NotAfter, "notAfter"),
      DS_FIELD(Info, "information"),
  });
  return d;
}

const ds::Description& GRPCHealth::Describe() {
  using R = GRPCHealth;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(RouterID, "routerId"),
      DS_FIELD(PluginGRPCID, "pluginGrpcId"),
      DS_FIELD(Connected, "connected"),
      DS_FIELD(HasConnError, "hasConnectionError"),
      DS_FIELD(HasReqError, "hasRequestError"),
      DS_FIELD(LastConnErrorAt, "lastConnectionErrorAt"),
      DS_FIELD(LastReqErrorAt, "lastRequestErrorAt"),
  });
  return d;
}

// Here the key is spelled "agentId", while AgentState writes "agentID". JSON keys are
// case-sensitive, so making them alike would change the output for its readers.
const ds::Description& RoutingHealth::Describe() {
  using R = RoutingHealth;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(AgentID, "agentId"),
      DS_FIELD(RouterID, "routerId"),
      DS_FIELD(DomainID, "domainId"),
      DS_FIELD(Grace, "graceEnabled"),
      DS_FIELD(WindowSize, "windowSize"),
      DS_FIELD(Healthy, "healthyCurrently"),
      DS_FIELD(Threshold, "healthyThreshold"),
      DS_FIELD(State, "state"),
      DS_FIELD(LastDuration, "lastDuration", ds::Nanos),
      DS_FIELD(LastStarted, "lastStarted"),
      DS_FIELD(Info, "information"),
  });
  return d;
}

const ds::Description& AgentState::Describe() {
  using R = AgentState;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(AgentID, "agentID"),
      DS_FIELD(Deployed, "deployedToAgent"),
      DS_FIELD(Retries, "retriesToDeploy"),
      DS_FIELD(DeployedAt, "lastDeployedAt"),
      DS_FIELD(RetriedAt, "lastRetriedAt"),
      DS_FIELD(FailedAt, "lastFailedAt"),
  });
  return d;
}

const ds::Description& QTXGroup::Describe() {
  using R = QTXGroup;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(ID, "id"),
      DS_FIELD(Deployed, "deployed"),
      DS_FIELD(DomainIDs, "domainIds"),
      DS_FIELD(TotalAgents, "totalMatchingAgents"),
      DS_FIELD(TotalErrors, "totalDeploymentErrors"),
      DS_FIELD(TotalDeployed, "totalDeployedAgents"),
      DS_FIELD(AgentStates, "agentStates"),
      DS_FIELD(Info, "information"),
  });
  return d;
}

const ds::Description& TotalResource::Describe() {
  using R = TotalResource;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Help, "helpText"),
      DS_FIELD(Value, "value"),
  });
  return d;
}

// Keys do not always follow the member names: Domains is written as "domain" and States as
// "totalStates". Readers depend on the key text, so a member can be renamed freely but its key
// cannot.
const ds::Description& Response::Describe() {
  using R = Response;
  static const ds::Description d = ds::MakeDescription<R>({
      DS_FIELD(Tulmar, "tulmar"),
      DS_FIELD(ApiGw, "apiGws"),
      DS_FIELD(Agents, "agents"),
      DS_FIELD(Routers, "routers"),
      DS_FIELD(Domains, "domain"),
      DS_FIELD(Certificates, "certificates"),
      DS_FIELD(RoutingHealths, "routingHealths"),
      DS_FIELD(GRPCs, "grpcs"),
      DS_FIELD(GRPCHealths, "grpcHealths"),
      DS_FIELD(QTXGroups, "qtxGroups"),
      DS_FIELD(States, "totalStates"),
      DS_FIELD(TotalResources, "totalResources"),
      DS_FIELD(DCSuccessful, "dataCollectionSuccessful"),
      DS_FIELD(DCDuration, "dataCollectionDuration", ds::Nanos),
  });
  return d;
}

// Every figure is assigned, not added, so running this twice on the same report gives the same
// result. Values set earlier in these fields are lost.
void setBaseValues(Base& base, const ds::Debug& debug) {
  base.Hostname = debug.Hostname;
  base.StartedAt = debug.StartedTime;
  base.Nats.Connected = debug.NatsConnected;
  base.Nats.Reconnects = debug.NatsStatsReconnects;
  base.Nats.MaxPayload = debug.NatsMaxPayload;
  // The report may carry no server list at all, which counts as 0, just like an empty one.
  base.Nats.TotalServers = debug.NatsServers ? static_cast<int64_t>(debug.NatsServers->size()) : 0;
  base.Nats.TotalSubscriptions = debug.NatsNumSubscriptions;
  base.Nats.InMsgs = debug.NatsStatsInMsgs;
  base.Nats.OutMsgs = debug.NatsStatsOutMsgs;
  base.Nats.InBytes = debug.NatsStatsInBytes;
  base.Nats.OutBytes = debug.NatsStatsOutBytes;
  const auto& logs = debug.LogOutputs;
  // The totals are the number of entries the report holds in each list, so three logged errors
  // give 3; an unmade list gives 0.
  base.ErrorCount = logs.Errors ? static_cast<int64_t>(logs.Errors->size()) : 0;
  base.WarningCount = logs.Warnings ? static_cast<int64_t>(logs.Warnings->size()) : 0;
  base.ConcurrentTasks = debug.Threads;
  base.RuntimeVersion = debug.CXXVersion;
  base.Version = debug.Version;
  base.Revision = debug.Revision;
}

// Lists that were never made are skipped and stay unmade, so they are still written as null.
void Response::prepareBase() {
  if (Tulmar)
    for (auto& t : *Tulmar) setBaseValues(t, t.TulmarDebug);
  if (ApiGw)
    for (auto& g : *ApiGw) setBaseValues(g, g.APIGWDebug);
  if (Agents)
    for (auto& a : *Agents) {
      setBaseValues(a, a.AgentDebug);
      // Reload counts exist only in the agent's own report type, so setBaseValues, which sees just
      // the common ds::Debug, cannot copy them.
      a.QTXReloads = a.AgentDebug.QTXReloads;
      a.RootQTXReloads = a.AgentDebug.RootReloads;
    }
  if (Routers)
    for (auto& r : *Routers) {
      setBaseValues(r, r.RouterDebug);
      r.RuleReloads = r.RouterDebug.RuleReloads;
    }
}

// Works in two passes: first every known state is entered with 0, so that states without records
// still show up, then the records are counted on top. A kind whose list is unmade keeps its zeros.
helpers::Error Response::prepareStates() {
  using S = ds::NodeState;
  // Starting from a fresh map keeps a second run from adding to the counts of the first.
  States.emplace();
  auto& states = *States;
  auto kindMap = [&](std::string_view kind) -> std::map<std::string, int64_t>& {
    auto& m = states[std::string(kind)];
    // Indexing with a new kind inserts an unmade map, which must be made before it is
    // dereferenced. An existing one is left alone, so its counts survive later calls.
    if (!m) m.emplace();
    return *m;
  };
  auto fillNodes = [&](std::string_view kind, const std::vector<S>& list) {
    auto& m = kindMap(kind);
    for (S st : list) m.emplace(ds::NodeStateText(st), 0);
  };
  auto fill = [&](std::string_view kind, std::initializer_list<std::string_view> names) {
    auto& m = kindMap(kind);
    for (std::string_view n : names) m.emplace(n, 0);
  };
  for (std::string_view kind : {ds::kComponentTulmar, ds::kComponentAPIGW, ds::kComponentAgent, ds::kComponentRouter})
    fillNodes(kind, ds::NodeStatesForComponent(ds::ComponentType(kind)));
  {
    auto& m = kindMap("quellor");
    // Only values 1 to 5 are entered in advance. An agent still at the default value 0 is counted
    // under whatever text ds::String gives for it, which adds a key if that text is not among the
    // five.
    for (int64_t q = 1; q <= 5; ++q) m.emplace(ds::String(static_cast<ds::QuellorState>(q)), 0);
  }
  fill("certificate", {"valid", "invalid", "renewal_error", "renewal_enabled"});
  fillNodes("routing_health", {S::Running, S::Down});
  fill("qtx_groups", {"deployed", "undeployed"});

  // A name not entered beforehand is created at 0 and then raised to 1, so an unexpected state is
  // counted rather than dropped.
  auto count = [&](std::string_view kind, std::string_view name) { ++kindMap(kind)[std::string(name)]; };
  const std::string_view down = ds::NodeStateText(S::Down);
  const std::string_view running = ds::NodeStateText(S::Running);
  if (Tulmar)
    for (const auto& t : *Tulmar) count(ds::kComponentTulmar, t.Nats.Connected && t.DB.Connected ? running : down);
  if (ApiGw)
    for (const auto& g : *ApiGw) count(ds::kComponentAPIGW, g.Nats.Connected ? running : down);
  if (Agents)
    for (const auto& a : *Agents) {
      // A lost bus connection overrides the stored state: an agent recorded as running but
      // disconnected counts as down.
      count(ds::kComponentAgent, a.Nats.Connected ? ds::NodeStateText(a.State) : down);
      // Counted whether or not the agent is connected, so these totals add up to the number of
      // agents.
      count("quellor", ds::String(a.QuellorState));
    }
  if (Routers)
    for (const auto& r : *Routers) count(ds::kComponentRouter, r.Nats.Connected ? ds::NodeStateText(r.State) : down);
  if (Certificates)
    for (const auto& c : *Certificates) {
      // One certificate can raise several counters. A valid one with renewal enabled and a renewal
      // error adds 1 to "valid", "renewal_enabled" and "renewal_error", so the sum may exceed the
      // number of certificates.
      count("certificate", c.Valid ? "valid" : "invalid");
      if (c.RenewEnabled) count("certificate", "renewal_enabled");
      if (c.HasRenewalError) count("certificate", "renewal_error");
    }
  if (QTXGroups)
    for (const auto& q : *QTXGroups) count("qtx_groups", q.Deployed ? "deployed" : "undeployed");
  if (RoutingHealths)
    for (const auto& h : *RoutingHealths) count("routing_health", ds::NodeStateText(h.State));
  return {};
}

// The temporary copy selects the && overload below, so this is not a recursion and the caller's
// snapshot stays unchanged.
helpers::Res<Response> Response::OutputJSON() const& { return Response(*this).OutputJSON(); }

helpers::Res<Response> Response::OutputJSON() && {
  // Must precede prepareStates, which reads Nats.Connected; before the copy that flag is false by
  // default and components would count as down.
  prepareBase();
  if (helpers::Error err = prepareStates()) return err;
  // Inside this method *this is still an lvalue, so without std::move the whole snapshot would be
  // copied. The caller's object should not be read afterwards.
  return std::move(*this);
}

}  // namespace tulmar::monitoring
