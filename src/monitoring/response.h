#pragma once
// The monitoring snapshot: every server instance, API gateway, agent and
// router with the figures of its debug report, the stored domains,
// certificates, gRPC plugins and QTX groups, the state totals and the
// resource totals. The collection fills it; OutputJSON and OutputProm
// prepare a copy (common figures from the debug reports, state totals) and
// hand it back as a record to encode or as Prometheus text.
//
// JSON: keys in declared order, none left out, Base inline, the debug
// reports not written, durations as nanoseconds, a never-set time as
// 0001-01-01T00:00:00Z, an unmade list or map null.

#include <cstdint>
#include <string>

#include "ds/debug.h"
#include "ds/description.h"
#include "ds/enums.h"
#include "ds/tokentype.h"
#include "ds/types.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "monitoring/types.h"

namespace tulmar::monitoring {

using ds::Duration;
using ds::List;
using ds::Map;
using ds::Time;
using InfoMap = Map<std::string, std::string>;

// Bus connection figures of one component.
struct Nats {
  bool Connected = false;
  uint64_t Reconnects = 0;
  int64_t MaxPayload = 0;  // 64-bit
  int64_t TotalServers = 0;
  int64_t TotalSubscriptions = 0;
  uint64_t InMsgs = 0;
  uint64_t OutMsgs = 0;
  uint64_t InBytes = 0;
  uint64_t OutBytes = 0;

  static const ds::Description& Describe();
};

// Common part of the four component kinds, inline at their head.
struct Base {
  std::string Hostname;
  std::string Name;  // set by the collection
  Time StartedAt;
  monitoring::Nats Nats;
  int64_t ErrorCount = 0;
  int64_t WarningCount = 0;
  Time LastHB;                  // set by the collection
  int64_t ConcurrentTasks = 0;  // "threads", as the debug report names it
  std::string RuntimeVersion;   // "cxxVersion"
  std::string Version;
  std::string Revision;
  InfoMap Info;  // set by the collection; labels of the info sample

  static const ds::Description& Describe();
};

// Database figures of one server instance.
struct DB {
  bool Connected = false;
  int64_t ConnExhausted = 0;  // 64-bit
  int64_t ConnMax = 0;
  int64_t ConnAcquired = 0;
  Duration ConnAcquireDuration;  // total
  int64_t AcquireCount = 0;
  int64_t ConnIdle = 0;
  Duration AvgQueryDuration;
  Duration SlowestQueryDuration;
  std::string UID;

  static const ds::Description& Describe();
};

struct Tulmar : Base {
  std::string ID;
  int64_t CertMaxRenewal = 0;
  Map<std::string, int64_t> TotalDownEvents;     // by component kind
  Map<std::string, int64_t> TotalFailingEvents;  // by component kind
  monitoring::DB DB;
  ds::TulmarDebug TulmarDebug;  // not written

  static const ds::Description& Describe();
};

struct ApiGwStats {
  int64_t Requests = 0;
  Duration Avg;

  static const ds::Description& Describe();
};

struct ApiGw : Base {
  std::string ID;
  Map<std::string, ApiGwStats> Stats;  // by endpoint
  ds::APIGWDebug APIGWDebug;           // not written

  static const ds::Description& Describe();
};

struct Agent : Base {
  int64_t ID = 0;
  int64_t QTXReloads = 0;
  int64_t RootQTXReloads = 0;
  ds::NodeState State{};
  double Mbps = 0;
  double MaxMbps = 0;
  bool StopRouting = false;
  ds::TokenType AccessLevel{};
  ds::QuellorState QuellorState{};
  ds::AgentDebug AgentDebug;  // not written

  static const ds::Description& Describe();
};

struct Router : Base {
  int64_t ID = 0;
  ds::NodeState State{};
  ds::TokenType AccessLevel{};
  int64_t RuleReloads = 0;
  bool DNS = false;
  bool HTTP = false;
  bool HTTPS = false;
  ds::RouterDebug RouterDebug;  // not written

  static const ds::Description& Describe();
};

struct Domain {
  int64_t ID = 0;
  InfoMap Info;

  static const ds::Description& Describe();
};

struct GRPC {
  int64_t ID = 0;
  InfoMap Info;

  static const ds::Description& Describe();
};

struct Cert {
  int64_t ID = 0;
  bool Valid = false;
  int64_t RemainingDays = 0;
  bool RenewEnabled = false;
  bool HasRenewalError = false;
  int64_t RenewRetryCount = 0;
  Time RenewedAt;
  Time NotBefore;
  Time NotAfter;
  InfoMap Info;

  static const ds::Description& Describe();
};

// One gRPC plugin as one router sees it.
struct GRPCHealth {
  int64_t RouterID = 0;
  int64_t PluginGRPCID = 0;
  bool Connected = false;
  bool HasConnError = false;
  bool HasReqError = false;
  Time LastConnErrorAt;
  Time LastReqErrorAt;

  static const ds::Description& Describe();
};

// Health of one agent for one domain as one router probes it.
struct RoutingHealth {
  int64_t AgentID = 0;
  int64_t RouterID = 0;
  int64_t DomainID = 0;
  bool Grace = false;
  int64_t WindowSize = 0;
  int64_t Healthy = 0;
  int64_t Threshold = 0;
  ds::NodeState State{};
  Duration LastDuration;
  Time LastStarted;
  InfoMap Info;

  static const ds::Description& Describe();
};

// A QTX group on one agent.
struct AgentState {
  int64_t AgentID = 0;
  bool Deployed = false;
  int64_t Retries = 0;
  Time DeployedAt;
  Time RetriedAt;
  Time FailedAt;

  static const ds::Description& Describe();
};

struct QTXGroup {
  int64_t ID = 0;
  bool Deployed = false;
  List<int64_t> DomainIDs;
  int64_t TotalAgents = 0;
  int64_t TotalErrors = 0;
  int64_t TotalDeployed = 0;
  List<AgentState> AgentStates;
  InfoMap Info;

  static const ds::Description& Describe();
};

struct TotalResource {
  std::string Help;  // one sentence describing the count
  int64_t Value = 0;

  static const ds::Description& Describe();
};

// The snapshot.
struct Response {
  List<monitoring::Tulmar> Tulmar;
  List<monitoring::ApiGw> ApiGw;
  List<Agent> Agents;
  List<Router> Routers;
  List<Domain> Domains;
  List<Cert> Certificates;
  List<monitoring::RoutingHealth> RoutingHealths;
  List<GRPC> GRPCs;
  List<monitoring::GRPCHealth> GRPCHealths;
  List<QTXGroup> QTXGroups;
  // Component kind -> state name -> count; rebuilt by prepareStates.
  Map<std::string, Map<std::string, int64_t>> States;
  Map<std::string, TotalResource> TotalResources;  // by resource name
  bool DCSuccessful = false;
  Duration DCDuration;

  static const ds::Description& Describe();

  // The prepared snapshot, to encode as JSON. The error is always empty;
  // the JSON writer's own errors (a NaN) come from encoding it. Both outputs
  // work on a copy, or on the snapshot itself when it is handed over
  // (std::move(r).OutputProm()).
  helpers::Res<Response> OutputJSON() const&;
  helpers::Res<Response> OutputJSON() &&;
  // The prepared snapshot as Prometheus text. The error is always empty.
  helpers::Res<std::string> OutputProm() const&;
  helpers::Res<std::string> OutputProm() &&;

  // Fills the common figures of every component from its debug report.
  void prepareBase();
  // Rebuilds States: the eight kinds with their listed states at 0, then
  // one count per record. Never fails.
  helpers::Error prepareStates();
};

// Copies the common figures of a debug report; Name, LastHB and Info stay.
void setBaseValues(Base& base, const ds::Debug& debug);

// Pieces of the Prometheus text.
// Whole seconds since 1970 (negative before), 0 for a never-set time.
int64_t getUnixOrZero(const Time& t);
// "(1) running, (3) down" for the states given.
std::string getFormattedStates(const std::vector<ds::NodeState>& states);
// The five process states of a cache server, in the same form.
std::string getFormattedQuellorStates();
// The info sample "<kind>_info": L with the information entries over it.
void addInfoRecord(PromSamples& list, std::string_view kind, const PromLabels* labels, const InfoMap& info);
// The 14 common samples of a component.
void addDefaultPromCounters(PromSamples& list, const PromLabels* labels, const Base& base);
// The 27 memory samples, then the pause summary when the report has
// quantiles.
void addMemoryMetrics(PromSamples& list, const PromLabels* labels, const ds::Debug& debug);

}  // namespace tulmar::monitoring
