#pragma once
// The periodic report of an agent or router, and the configurations loaded in
// an agent's cache server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ds/description.h"
#include "ds/enums.h"
#include "ds/router_health.h"
#include "ds/types.h"

namespace tulmar::ds {

// One configuration loaded in an agent's cache server (table "loaded_qtxs",
// key agent ID and name).
struct LoadedQTX {
  int64_t AgentID = 0;
  std::string Name;
  bool Label = false;   // a label pointing at another configuration
  std::string QTXName;  // the configuration a label points at
  std::string Temp;
  std::string Status;
  std::string State;
  double Busy = 0;

  static constexpr std::string_view Table() { return "loaded_qtxs"; }
  static const Description& Describe();
  friend bool operator==(const LoadedQTX&, const LoadedQTX&) = default;
};

// Payload of the agent and router heartbeat subjects; keys are the field
// names.
struct Heartbeat {
  NodeState State{};
  double Mbps = 0;
  double Score = 0;
  std::string UID;  // installation identifier the component holds
  std::string Version;
  std::string Signature;
  int64_t UptimeSeconds = 0;
  std::optional<helpers::Time> Time;  // set by the server on receipt
  std::string SHA;
  std::string ConfigSHA;
  // Status fields, left out when empty.
  std::string QuellorState;
  std::string QuellorVersion;
  List<std::string> StaticTags;
  List<LoadedQTX> LoadedQTXs;
  std::string BaseURLCertificateSHA;
  List<PluginGRPCHealth> GRPCHealth;      // router: its gRPC plugins
  List<ds::RoutingHealth> RoutingHealth;  // router: the agent endpoints it probes
  bool HealthFull = false;
  std::string HealthSHA;

  static const Description& Describe();
};

}  // namespace tulmar::ds
