#pragma once
// What the server knows about agents and says to them: the agent row and its
// settings, the fleet-wide ping, the command and HTTP relay records and an
// agent's feature report. Heartbeat and LoadedQTX are in ds/heartbeat.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ds/certificate.h"
#include "ds/description.h"
#include "ds/enums.h"
#include "ds/heartbeat.h"
#include "ds/tag.h"
#include "ds/tokentype.h"
#include "ds/types.h"
#include "helpers/error.h"

namespace tulmar::ds {

// The settings of an agent, folded from its component configuration rows.
// Each field but AgentID carries one agent option.
struct AgentConfig {
  int64_t AgentID = 0;
  std::string BaseURL;  // base-url: where clients reach the cache server
  double Latitude = 0;
  double Longitude = 0;
  std::string IPv4;
  std::string IPv6;
  std::string CNAME;
  std::string QuellorHost;
  int64_t QuellorPort = 0;
  double MaxMbpsHard = 0;
  std::string NICs;  // util-nics: comma-separated interfaces
  // utilization-probe-*: entries agents report; the server has no options
  // for them.
  std::string UtilizationProbeURL;
  std::string UtilizationProbeMethod;
  Duration UtilizationProbeTimeout;
  Duration UtilizationProbeInterval;
  bool UtilizationProbeTLSVerify = false;
  bool SecureCreateFSPerms = false;
  std::string SecureCreateFSGroup;

  static const Description& Describe();
  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// A cache-server agent (table "agents"). Its key is the decimal
// PrivateTokenID, "-" and the name.
struct Agent {
  int64_t ID = 0;
  std::string Name;
  int64_t UptimeSeconds = 0;  // from the last heartbeat, never stored
  int64_t PrivateTokenID = 0;  // 0: the system token
  std::string QuellorVersion;
  // As the agent reports it: "running", "stopped", "starting", "stopping",
  // "died, (restarting)".
  std::string QuellorState;
  std::string AgentVersion;
  NodeState State{};
  bool StopRouting = false;  // routers send the agent no traffic
  double Mbps = 0;           // from the last heartbeat, never stored
  std::optional<Time> LastStateChange;
  std::optional<Time> LastHB;  // from the in-memory store, never stored
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  std::string SHA;        // deployment fingerprint last reported
  std::string ConfigSHA;  // fingerprint of the configuration settings
  List<Tag> Tags;         // given by operators, ordered by tag ID
  List<Tag> StaticTags;   // declared by the agent
  List<LoadedQTX> LoadedQTXs;
  CertificateTLS Certificate;  // joined
  AgentConfig Config;  // result column config
  TokenType AccessLevel{};  // how the calling organisation sees the token, per request

  // QuellorState as a number: "running" 1 ... "died, (restarting)" 5, any
  // other text (letter case counts) 0.
  ds::QuellorState ConvertQuellorState() const;

  static constexpr std::string_view Table() { return "agents"; }
  static const Description& Describe();
  friend bool operator==(const Agent&, const Agent&) = default;
};

// The fleet-wide ping; keys are the field names.
struct Message {
  ComponentType Component;
  std::string ComponentID;
  std::string Hostname;
  bool Valid = false;  // in a reply: the receiver accepts the sender's version
  std::string Version;

  static const Description& Describe();
};

// Body and reply of the agent command call.
struct Command {
  std::string Command;
  std::string TraceID;
  int64_t AgentID = 0;  // set by the server on the reply
  std::string Result;
  int64_t Status = 0;
  // JSON shows null without an error and {} with one, never its text.
  helpers::Error Error;

  static const Description& Describe();
};

// An HTTP request the server asks an agent to perform.
struct NATSHTTPRequest {
  std::string Method;
  std::string URL;
  Map<std::string, List<std::string>> Header;
  Bytes Body;
  Duration Timeout;  // JSON: integer nanoseconds

  static const Description& Describe();
};

// The response the agent got; keys are the field names.
struct NATSHTTPResponse {
  std::string Status;  // "200 OK"
  int64_t StatusCode = 0;
  std::string Proto;
  int64_t ProtoMajor = 0;
  int64_t ProtoMinor = 0;
  Map<std::string, List<std::string>> Header;
  Bytes Body;
  std::string Error;  // of the relay; empty on success
  int64_t ContentLength = 0;
  List<std::string> TransferEncoding;
  bool Uncompressed = false;
  Map<std::string, List<std::string>> Trailer;

  static const Description& Describe();
};

// A loadable module of the cache server.
struct QMOD {
  std::string Name;
  bool Active = false;

  static const Description& Describe();
  friend bool operator==(const QMOD&, const QMOD&) = default;
};

// What an agent's cache server offers.
struct Features {
  List<QMOD> QMODs;
  std::string QuellorFeatures;
  bool TLSEnabled = false;

  static const Description& Describe();
};

}  // namespace tulmar::ds
