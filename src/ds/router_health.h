#pragma once
// The leaf records of routers: a router's settings, the deployment state of
// a group's routing on a router, and the health routers report of agent
// endpoints and gRPC plugins. They depend on no other record, so the
// heartbeat, debug, group and routing records can hold them; the router
// itself and the routing configuration are in ds/router.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ds/description.h"
#include "ds/enums.h"
#include "ds/types.h"

namespace tulmar::ds {

// The settings of one router, folded from its configuration entries; each
// field but RouterID carries the router option of its name.
struct RouterConfig {
  int64_t RouterID = 0;
  double Latitude = 0;
  double Longitude = 0;
  bool DNSRouting = false;
  bool HTTPRouting = false;
  bool HTTPSRouting = false;
  bool MgmtEnabled = false;
  int64_t MgmtPort = 0;
  std::string MgmtHost;
  int64_t HTTPPort = 0;
  std::string HTTPHost;
  int64_t HTTPSPort = 0;
  std::string HTTPSHost;
  int64_t DNSPort = 0;
  std::string DNSHost;
  bool RequestLog = false;
  bool ProxyHeaders = false;
  Duration HistoryReaperInterval;
  std::string IPv4;
  std::string IPv6;
  bool EndpointGrace = false;
  Duration SOATTL;
  std::string NS;
  std::string SOAMasterNS;
  std::string SOAContact;
  Duration SOARefresh;
  Duration SOARetry;
  Duration SOAMinimum;
  Duration SOAExpire;
  bool SecureCreateFSPerms = false;

  static const Description& Describe();
  friend bool operator==(const RouterConfig&, const RouterConfig&) = default;
};

// One group's routing deployed to one router (table "router_states").
struct RouterState {
  int64_t QTXGroupID = 0;
  int64_t RouterID = 0;
  Time DeployedAt;  // the zero time when never deployed

  static constexpr std::string_view Table() { return "router_states"; }
  static const Description& Describe();
  friend bool operator==(const RouterState&, const RouterState&) = default;
};

// One router's view of one agent endpoint for one domain.
struct RoutingHealth {
  int64_t RouterID = 0;
  std::string RouterName;  // left out of JSON when empty
  int64_t AgentID = 0;
  std::string AgentName;  // left out of JSON when empty
  int64_t DomainID = 0;
  std::string DomainName;
  std::string Method;
  std::string URL;
  int64_t ExpectedStatus = 0;
  bool Grace = false;  // the endpoint is in its grace period
  int64_t WindowSize = 0;
  int64_t Healthy = 0;  // healthy probes within the window
  int64_t Threshold = 0;
  double UtilizationMbps = 0;
  double Score = 0;
  NodeState State{};
  std::string LastError;
  Duration AvgProbeTime;
  std::optional<Time> Started;
  std::optional<Time> UpdatedAt;

  static const Description& Describe();
  friend bool operator==(const RoutingHealth&, const RoutingHealth&) = default;
};

// One router's view of one gRPC plugin endpoint.
struct PluginGRPCHealth {
  int64_t RouterID = 0;
  int64_t PluginGRPCID = 0;
  std::string LastConnError;
  std::string LastReqError;
  std::optional<Time> LastConnErrorAt;
  std::optional<Time> LastReqErrorAt;
  bool Connected = false;
  std::optional<Time> UpdatedAt;

  static const Description& Describe();
  friend bool operator==(const PluginGRPCHealth&, const PluginGRPCHealth&) = default;
};

}  // namespace tulmar::ds
