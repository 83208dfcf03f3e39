#pragma once
// Debug reports: the common part every component fills (Debug, with the
// process's Memory figures), the report of each component type, and the
// system debug reply that gathers them.

#include <cstdint>
#include <optional>
#include <string>

#include "ds/agents.h"
#include "ds/db_records.h"
#include "ds/description.h"
#include "ds/groups.h"
#include "ds/history.h"
#include "ds/router_health.h"
#include "ds/stats.h"
#include "ds/types.h"
#include "log/log.h"

namespace tulmar::ds {

// Memory figures of the process; keys are the field names. This process
// takes them from the C library's allocator (mallinfo2) and /proc/self; a
// figure without counterpart here (the collector's, the allocator's
// counters) stays zero, and the per-collection and per-size tables are
// always null. Agents, routers and gateways fill more of them.
struct Memory {
  uint64_t Alloc = 0;       // bytes allocated and in use, heap and mapped
  uint64_t TotalAlloc = 0;  // bytes allocated over the process's life
  uint64_t Sys = 0;         // bytes obtained from the system by the allocator
  uint64_t Lookups = 0;
  uint64_t Mallocs = 0;
  uint64_t Frees = 0;
  uint64_t HeapAlloc = 0;  // heap bytes in use
  uint64_t HeapSys = 0;    // heap bytes obtained from the system
  uint64_t HeapIdle = 0;   // free heap bytes
  uint64_t HeapInuse = 0;  // heap bytes in chunks handed out
  uint64_t HeapReleased = 0;
  uint64_t HeapObjects = 0;
  uint64_t HeapReleasable = 0;  // free bytes at the top of the heap
  uint64_t MmapSys = 0;         // bytes in separately mapped blocks
  uint64_t MmapBlocks = 0;      // number of such blocks
  uint64_t StackInuse = 0;      // stack bytes in use
  uint64_t StackSys = 0;        // bytes of the main thread's stack
  uint64_t RSS = 0;             // resident bytes of the process
  uint64_t MSpanInuse = 0;
  uint64_t MSpanSys = 0;
  uint64_t MCacheInuse = 0;
  uint64_t MCacheSys = 0;
  uint64_t BuckHashSys = 0;
  uint64_t GCSys = 0;
  uint64_t OtherSys = 0;
  uint64_t NextGC = 0;
  uint64_t LastGC = 0;
  uint64_t PauseTotalNs = 0;
  Any PauseNs;
  Any PauseEnd;
  uint32_t NumGC = 0;
  uint32_t NumForcedGC = 0;
  double GCCPUFraction = 0;
  Any BySize;

  static const Description& Describe();
};

// Common part of every component's debug report, inline at its head.
struct Debug {
  std::string Version;
  std::string Revision;  // source revision of the build
  ds::Memory Memory;
  Map<std::string, double> GCQuantile;
  int64_t GCLast = 0;  // 64-bit
  double GCSum = 0;
  int64_t GCCount = 0;  // 64-bit
  int64_t CPUs = 0;
  int64_t CPUThreads = 0;  // OS threads the process has created
  std::string CXXVersion;  // compiler and C++ library the program was built with
  int64_t Threads = 0;     // threads alive now, at least 1
  bool NatsConnected = false;
  int64_t NatsMaxPayload = 0;  // 64-bit
  List<std::string> NatsServers;
  int64_t NatsNumSubscriptions = 0;
  uint64_t NatsStatsInMsgs = 0;
  uint64_t NatsStatsOutMsgs = 0;
  uint64_t NatsStatsInBytes = 0;
  uint64_t NatsStatsOutBytes = 0;
  uint64_t NatsStatsReconnects = 0;
  Time StartedTime;
  std::string Uptime;              // whole seconds as decimal text
  std::string DebugFetchDuration;  // duration text
  log::Saved LogOutputs;
  Map<std::string, Map<std::string, std::string>> Configuration;
  std::string Hostname;

  static const Description& Describe();
};

// An agent's report.
struct AgentDebug : Debug {
  int64_t ID = 0;
  std::string Name;
  std::string TulmarUID;
  Map<int64_t, QTXDeploy> Deployments;  // by group ID
  FileVersion RootQTX;
  List<std::string> StaticTags;
  std::string State;
  AgentConfig Config;
  int64_t RootReloads = 0;
  int64_t StatCount = 0;
  uint64_t Mbps = 0;
  double Score = 0;
  int64_t QTXReloads = 0;

  static const Description& Describe();
};

// A router's report.
struct RouterDebug : Debug {
  int64_t ID = 0;
  std::string TulmarUID;
  int64_t RuleReloads = 0;
  std::string Name;
  List<std::string> StaticTags;
  std::string State;
  RouterConfig Config;
  Any RoutingRules;  // as the router reports them
  Any Endpoints;
  Map<int64_t, std::string> Tags;  // by ID
  Map<std::string, bool> NameServers;
  List<PluginGRPCHealth> GRPCHealth;

  static const Description& Describe();
};

// A recorded component event.
struct EventDebug {
  std::string Type;  // such as failing or down
  Time At;

  static const Description& Describe();
  friend bool operator==(const EventDebug&, const EventDebug&) = default;
};

// A server instance's report.
struct TulmarDebug : Debug {
  std::string ComponentID;
  std::string State;
  std::optional<Time> LastPing;
  std::string TulmarUID;
  std::string PID;
  ds::QueryStats QueryStats;
  DBPoolStats DBStats;
  Map<std::string, List<EventDebug>> Events;  // by kind
  // What the component intake merged or dropped since the start, by
  // counter name ("agent_hb_merged", "router_sync_parked", ...).
  Map<std::string, int64_t> Intake;

  static const Description& Describe();
};

// Timings of one subject at a gateway; keys are the field names.
struct SubjectTiming {
  int64_t Requests = 0;         // 64-bit
  std::string ReqAvgDuration;   // duration text
  std::string ReqLastDuration;  // duration text
  int64_t ReqAvgNanos = 0;      // running average, not serialised

  static const Description& Describe();
};

struct APIInfo {
  Map<std::string, SubjectTiming> Subjects;

  static const Description& Describe();
};

// An API gateway's report.
struct APIGWDebug : Debug {
  std::string ComponentID;
  std::string State;
  std::optional<Time> LastPing;
  int64_t Sessions = 0;
  int64_t PublicKeys = 0;
  APIInfo Stats;

  static const Description& Describe();
};

// An ownership in short form, for the system debug report.
struct Owner {
  int64_t ID = 0;
  std::string ResourceType;
  int64_t ResourceID = 0;
  int64_t AccountID = 0;
  std::string AccountName;  // joined
  std::string OrgName;      // joined
  int64_t OrgID = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  static const Description& Describe();
  friend bool operator==(const Owner&, const Owner&) = default;
};

// Reply of the system debug call.
struct SystemDebug {
  List<AgentDebug> Agent;
  List<APIGWDebug> APIGW;
  List<TulmarDebug> Tulmar;
  List<RouterDebug> Router;
  DBInfo Database;
  Map<std::string, ds::InternalUsage> InternalUsage;
  // By severity name: a list of ShortLogEntry, or the error met reading it.
  Map<std::string, Any> LastLogs;
  // Stored objects by kind ("orgs", "agents" ...): the list, or the error.
  Map<std::string, Any> Configuration;

  static const Description& Describe();
};

}  // namespace tulmar::ds
