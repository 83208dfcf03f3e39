/*
 * Ties the members of the agent records, and of the messages exchanged with them, to the names and
 * options they are described by. Each Describe builds its table on the first call and afterwards
 * returns a reference to the same object. The language makes that first construction safe when
 * threads arrive together. Apart from these tables there is one conversion, from an agent's state
 * text to an enum value.
 */
#include "ds/agents.h"

#include <cstddef>

#include "ds/describe.h"

namespace tulmar::ds {

// The five utilization probe settings carry OmitEmpty; the other fields are listed without an
// option.
const Description& AgentConfig::Describe() {
  using R = AgentConfig;
  static const Description d = MakeDescription<R>("AgentConfig", {
      DS_FIELD(AgentID, "agentId"),
      DS_FIELD(BaseURL, "baseURL"),
      DS_FIELD(Latitude, "latitude"),
      DS_FIELD(Longitude, "longitude"),
      DS_FIELD(IPv4, "ipv4"),
      DS_FIELD(IPv6, "ipv6"),
      DS_FIELD(CNAME, "cname"),
      DS_FIELD(QuellorHost, "quellorHost"),
      DS_FIELD(QuellorPort, "quellorPort"),
      DS_FIELD(MaxMbpsHard, "maxMbpsHard"),
      DS_FIELD(NICs, "nics"),
      DS_FIELD(UtilizationProbeURL, "utilizationProbeURL", OmitEmpty),
      DS_FIELD(UtilizationProbeMethod, "utilizationProbeMethod", OmitEmpty),
      DS_FIELD(UtilizationProbeTimeout, "utilizationProbeTimeout", OmitEmpty),
      DS_FIELD(UtilizationProbeInterval, "utilizationProbeInterval", OmitEmpty),
      DS_FIELD(UtilizationProbeTLSVerify, "utilizationProbeTLSVerify", OmitEmpty),
      DS_FIELD(SecureCreateFSPerms, "secureCreateFSPerms"),
      DS_FIELD(SecureCreateFSGroup, "secureCreateFSGroup"),
  });
  return d;
}

// UptimeSeconds, Mbps and LastHB, marked ColDash here, are also values that the in-memory
// heartbeat record of an agent holds.
const Description& Agent::Describe() {
  using R = Agent;
  static const Description d = MakeDescription<R>("Agent", {
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(UptimeSeconds, "uptimeSeconds", ColDash),
      DS_FIELD(PrivateTokenID, "privateTokenId"),
      DS_FIELD(QuellorVersion, "quellorVersion"),
      DS_FIELD(QuellorState, "quellorState"),
      DS_FIELD(AgentVersion, "agentVersion"),
      DS_FIELD(State, "state"),
      DS_FIELD(StopRouting, "stopRouting"),
      DS_FIELD(Mbps, "mbps", ColDash),
      DS_FIELD(LastStateChange, "lastStateChange"),
      DS_FIELD(LastHB, "lastHB", ColDash),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(SHA, "sha"),
      DS_FIELD(ConfigSHA, "configSHA"),
      DS_FIELD(Tags, "tags", NoColumn),
      DS_FIELD(StaticTags, "staticTags", NoColumn),
      DS_FIELD(LoadedQTXs, "loadedQTXs", NoColumn),
      DS_FIELD(Certificate, "certificate", NoColumn),
      DS_FIELD(Config, "config", NoColumnAs("config")),
      DS_FIELD(AccessLevel, "accessLevel", ColDash),
  });
  return d;
}

// The return type is written with ds:: because inside Agent the plain name QuellorState means the
// text member. The comparison is exact, so "Running" with a capital does not match "running".
ds::QuellorState Agent::ConvertQuellorState() const {
  if (QuellorState == "running") return ds::QuellorState::Running;
  if (QuellorState == "stopped") return ds::QuellorState::Stopped;
  if (QuellorState == "starting") return ds::QuellorState::Starting;
  if (QuellorState == "stopping") return ds::QuellorState::Stopping;
  // The whole text has to match, comma and parentheses included; "died" alone falls through.
  if (QuellorState == "died, (restarting)") return ds::QuellorState::DiedRestarting;
  // Empty or unknown text gives the zero value rather than an error, so callers have to allow for
  // a state that is none of the five above.
  return ds::QuellorState{};
}

// The fields are listed without a second name, unlike those of Agent and AgentConfig.
const Description& Message::Describe() {
  using R = Message;
  static const Description d = MakeDescription<R>("Message", {
      DS_FIELD(Component),
      DS_FIELD(ComponentID),
      DS_FIELD(Hostname),
      DS_FIELD(Valid),
      DS_FIELD(Version),
  });
  return d;
}

// The alias needs ds::Command, since the plain name means the member in this scope. The first
// entry spells out offset and type by hand, so a change of that member's type has to be repeated
// there.
const Description& Command::Describe() {
  using R = ds::Command;
  static const Description d = MakeDescription<R>("Command", {
      // The member shares its record's name: &Command::Command would name the
      // constructor.
      detail::BuildField("Command", "command", {}, offsetof(R, Command), TypeOf<std::string>()),
      DS_FIELD(TraceID, "traceID"),
      DS_FIELD(AgentID, "agentId"),
      DS_FIELD(Result, "result"),
      DS_FIELD(Status, "status"),
      DS_FIELD(Error, "error"),
  });
  return d;
}

const Description& NATSHTTPRequest::Describe() {
  using R = NATSHTTPRequest;
  static const Description d = MakeDescription<R>("NATSHTTPRequest", {
      DS_FIELD(Method, "method"),
      DS_FIELD(URL, "url"),
      DS_FIELD(Header, "header"),
      DS_FIELD(Body, "body"),
      DS_FIELD(Timeout, "timeout", Nanos),
  });
  return d;
}

// No lower-case names are passed here, whereas the request names its fields "header" and "body";
// the two tables cannot be swapped for one another.
const Description& NATSHTTPResponse::Describe() {
  using R = NATSHTTPResponse;
  static const Description d = MakeDescription<R>("NATSHTTPResponse", {
      DS_FIELD(Status),
      DS_FIELD(StatusCode),
      DS_FIELD(Proto),
      DS_FIELD(ProtoMajor),
      DS_FIELD(ProtoMinor),
      DS_FIELD(Header),
      DS_FIELD(Body),
      DS_FIELD(Error),
      DS_FIELD(ContentLength, "", Sized64),
      DS_FIELD(TransferEncoding),
      DS_FIELD(Uncompressed),
      DS_FIELD(Trailer),
  });
  return d;
}

const Description& QMOD::Describe() {
  using R = QMOD;
  static const Description d = MakeDescription<R>("QMOD", {
      DS_FIELD(Name, "name"),
      DS_FIELD(Active, "active"),
  });
  return d;
}

// "TLSEnabled" keeps its capitals while the other two names start in lower case, so the spelling
// has to be kept as it is.
const Description& Features::Describe() {
  using R = Features;
  static const Description d = MakeDescription<R>("Features", {
      DS_FIELD(QMODs, "qmods"),
      DS_FIELD(QuellorFeatures, "quellorFeatures"),
      DS_FIELD(TLSEnabled, "TLSEnabled"),
  });
  return d;
}

}  // namespace tulmar::ds
