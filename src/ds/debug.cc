/*
 * Lays out the debug reports for serialisation: a shared head, one report per component type that
 * extends it, and the system reply that collects those reports. Each description is a
 * function-local static, built on first use and then handed out by reference. Reports derived from
 * Debug take its fields in through MakeEmbeddedBase, so a field added to Debug's list shows up in
 * all four of them. A member missing from its list compiles without complaint but stays out of the
 * output.
 */
#include "ds/debug.h"

#include "ds/describe.h"

namespace tulmar::ds {

// No field gives a key, so the member names are the output keys, as in "HeapInuse", and renaming a
// member changes the report. The unsigned members need no Sized64, which applies to int64_t alone.
const Description& Memory::Describe() {
  using R = Memory;
  static const Description d = MakeDescription<R>("Memory", {
      DS_FIELD(Alloc),
      DS_FIELD(TotalAlloc),
      DS_FIELD(Sys),
      DS_FIELD(Lookups),
      DS_FIELD(Mallocs),
      DS_FIELD(Frees),
      DS_FIELD(HeapAlloc),
      DS_FIELD(HeapSys),
      DS_FIELD(HeapIdle),
      DS_FIELD(HeapInuse),
      DS_FIELD(HeapReleased),
      DS_FIELD(HeapObjects),
      DS_FIELD(HeapReleasable),
      DS_FIELD(MmapSys),
      DS_FIELD(MmapBlocks),
      DS_FIELD(StackInuse),
      DS_FIELD(StackSys),
      DS_FIELD(RSS),
      DS_FIELD(MSpanInuse),
      DS_FIELD(MSpanSys),
      DS_FIELD(MCacheInuse),
      DS_FIELD(MCacheSys),
      DS_FIELD(BuckHashSys),
      DS_FIELD(GCSys),
      DS_FIELD(OtherSys),
      DS_FIELD(NextGC),
      DS_FIELD(LastGC),
      DS_FIELD(PauseTotalNs),
      DS_FIELD(PauseNs),
      DS_FIELD(PauseEnd),
      DS_FIELD(NumGC),
      DS_FIELD(NumForcedGC),
      DS_FIELD(GCCPUFraction),
      DS_FIELD(BySize),
  });
  return d;
}

// Memory is a nested object under "memory", while Debug itself is spread inline into the reports
// that derive from it. Three counters carry Sized64; the other int64_t members, such as Threads,
// are described as ordinary integers. Several NATS keys drop part of the member's name:
// NatsStatsInMsgs becomes "natsInMsgs".
const Description& Debug::Describe() {
  using R = Debug;
  static const Description d = MakeDescription<R>("Debug", {
      DS_FIELD(Version, "version"),
      DS_FIELD(Revision, "revision"),
      DS_FIELD(Memory, "memory"),
      DS_FIELD(GCQuantile, "gcQuantile"),
      DS_FIELD(GCLast, "gcLast", Sized64),
      DS_FIELD(GCSum, "gcSum"),
      DS_FIELD(GCCount, "gcCount", Sized64),
      DS_FIELD(CPUs, "CPUs"),
      DS_FIELD(CPUThreads, "CPUThreads"),
      DS_FIELD(CXXVersion, "cxxVersion"),
      DS_FIELD(Threads, "threads"),
      DS_FIELD(NatsConnected, "natsConnected"),
      DS_FIELD(NatsMaxPayload, "natsMaxPayload", Sized64),
      DS_FIELD(NatsServers, "natsServers"),
      DS_FIELD(NatsNumSubscriptions, "natsNumSubscriptions"),
      DS_FIELD(NatsStatsInMsgs, "natsInMsgs"),
      DS_FIELD(NatsStatsOutMsgs, "natsOutMsgs"),
      DS_FIELD(NatsStatsInBytes, "natsInBytes"),
      DS_FIELD(NatsStatsOutBytes, "natsOutBytes"),
      DS_FIELD(NatsStatsReconnects, "natsReconnects"),
      DS_FIELD(StartedTime, "startedTime"),
      DS_FIELD(Uptime, "uptime"),
      DS_FIELD(DebugFetchDuration, "debugFetchDuration"),
      DS_FIELD(LogOutputs, "logOutputs"),
      DS_FIELD(Configuration, "configuration"),
      DS_FIELD(Hostname, "hostname"),
  });
  return d;
}

// The base comes first, so Debug's fields lead the list. They share one object with the agent's
// own, so a new key here must not repeat one of Debug's: "config" is the agent's settings,
// "configuration" already belongs to the head. MakeEmbeddedBase works out where Debug sits inside
// AgentDebug, so the offset follows changes to the class layout.
const Description& AgentDebug::Describe() {
  using R = AgentDebug;
  static const Description d = MakeDescription<R>("AgentDebug", {
      MakeEmbeddedBase<R, Debug>("Debug"),
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(TulmarUID, "tulmarUID"),
      DS_FIELD(Deployments, "deployments"),
      DS_FIELD(RootQTX, "rootQTX"),
      DS_FIELD(StaticTags, "staticTags"),
      DS_FIELD(State, "state"),
      DS_FIELD(Config, "config"),
      DS_FIELD(RootReloads, "rootReloads"),
      DS_FIELD(StatCount, "statCount"),
      DS_FIELD(Mbps, "mbps"),
      DS_FIELD(Score, "score"),
      DS_FIELD(QTXReloads, "qtxReloads"),
  });
  return d;
}

// RuleReloads goes out as "rRuleReloads", which does not follow from the member name, so readers
// of the report have to match that spelling.
const Description& RouterDebug::Describe() {
  using R = RouterDebug;
  static const Description d = MakeDescription<R>("RouterDebug", {
      MakeEmbeddedBase<R, Debug>("Debug"),
      DS_FIELD(ID, "id"),
      DS_FIELD(TulmarUID, "tulmarUID"),
      DS_FIELD(RuleReloads, "rRuleReloads"),
      DS_FIELD(Name, "name"),
      DS_FIELD(StaticTags, "staticTags"),
      DS_FIELD(State, "state"),
      DS_FIELD(Config, "config"),
      DS_FIELD(RoutingRules, "routingRules"),
      DS_FIELD(Endpoints, "endpoints"),
      DS_FIELD(Tags, "tags"),
      DS_FIELD(NameServers, "nameServers"),
      DS_FIELD(GRPCHealth, "grpcHealth"),
  });
  return d;
}

// With no keys given, entries read "Type" and "At", capitalised unlike the keys of the TulmarDebug
// report that holds them under "events".
const Description& EventDebug::Describe() {
  using R = EventDebug;
  static const Description d = MakeDescription<R>("EventDebug", {
      DS_FIELD(Type),
      DS_FIELD(At),
  });
  return d;
}

// Intake is the only field here with OmitEmpty, so its key can be absent from the report; a reader
// should not count on finding it. DBStats uses the same record as DBInfo does, but under
// "databasePoolStats" rather than "DBStats".
const Description& TulmarDebug::Describe() {
  using R = TulmarDebug;
  static const Description d = MakeDescription<R>("TulmarDebug", {
      MakeEmbeddedBase<R, Debug>("Debug"),
      DS_FIELD(ComponentID, "componentId"),
      DS_FIELD(State, "state"),
      DS_FIELD(LastPing, "lastReceivedPing"),
      DS_FIELD(TulmarUID, "tulmarUID"),
      DS_FIELD(PID, "pid"),
      DS_FIELD(QueryStats, "queryStats"),
      DS_FIELD(DBStats, "databasePoolStats"),
      DS_FIELD(Events, "events"),
      DS_FIELD(Intake, "intake", OmitEmpty),
  });
  return d;
}

// ReqAvgNanos has the key "-", which keeps the numeric running average out of the output; readers
// get the average only as the text in ReqAvgDuration.
const Description& SubjectTiming::Describe() {
  using R = SubjectTiming;
  static const Description d = MakeDescription<R>("SubjectTiming", {
      DS_FIELD(Requests, "", Sized64),
      DS_FIELD(ReqAvgDuration),
      DS_FIELD(ReqLastDuration),
      DS_FIELD(ReqAvgNanos, "-", Sized64),
  });
  return d;
}

const Description& APIInfo::Describe() {
  using R = APIInfo;
  static const Description d = MakeDescription<R>("APIInfo", {
      DS_FIELD(Subjects),
  });
  return d;
}

// Stats is a record holding one map, so a subject's timings sit two levels down, under "apiInfo"
// and then "Subjects".
const Description& APIGWDebug::Describe() {
  using R = APIGWDebug;
  static const Description d = MakeDescription<R>("APIGWDebug", {
      MakeEmbeddedBase<R, Debug>("Debug"),
      DS_FIELD(ComponentID, "componentId"),
      DS_FIELD(State, "state"),
      DS_FIELD(LastPing, "lastReceivedPing"),
      DS_FIELD(Sessions, "sessions"),
      DS_FIELD(PublicKeys, "publicKeys"),
      DS_FIELD(Stats, "apiInfo"),
  });
  return d;
}

// The identifier's key is "ID" in capitals, whereas the agent and router reports use "id".
const Description& Owner::Describe() {
  using R = Owner;
  static const Description d = MakeDescription<R>("Owner", {
      DS_FIELD(ID, "ID"),
      DS_FIELD(ResourceType, "resourceType"),
      DS_FIELD(ResourceID, "resourceId"),
      DS_FIELD(AccountID, "accountId"),
      DS_FIELD(AccountName, "accountName"),
      DS_FIELD(OrgName, "orgName"),
      DS_FIELD(OrgID, "orgId"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
  });
  return d;
}

// The component lists have plural keys, "agents", "apigws" and "routers", but the server instances
// come under plain "tulmar". The "configuration" here maps object kinds to stored objects and is
// separate from the "configuration" inside each component's report.
const Description& SystemDebug::Describe() {
  using R = SystemDebug;
  static const Description d = MakeDescription<R>("SystemDebug", {
      DS_FIELD(Agent, "agents"),
      DS_FIELD(APIGW, "apigws"),
      DS_FIELD(Tulmar, "tulmar"),
      DS_FIELD(Router, "routers"),
      DS_FIELD(Database, "database"),
      DS_FIELD(InternalUsage, "internalUsage"),
      DS_FIELD(LastLogs, "lastLogs"),
      DS_FIELD(Configuration, "configuration"),
  });
  return d;
}

}  // namespace tulmar::ds
