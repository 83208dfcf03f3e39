/*
 * Builds the descriptions of the heartbeat records, tying each listed member to its key and
 * options. Each description is a function-local static, so it is built on the first call and later
 * calls return the same object.
 */
#include "ds/heartbeat.h"

#include "ds/describe.h"

namespace tulmar::ds {

const Description& LoadedQTX::Describe() {
  using R = LoadedQTX;
  static const Description d = MakeDescription<R>({
      DS_FIELD(AgentID, "agentId"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Label, "label"),
      DS_FIELD(QTXName, "qtxName"),
      DS_FIELD(Temp, "temp"),
      DS_FIELD(Status, "status"),
      DS_FIELD(State, "state"),
      DS_FIELD(Busy, "busy"),
  });
  return d;
}

const Description& Heartbeat::Describe() {
  using R = Heartbeat;
  // No key is spelled out here because the member names are the payload's keys, so renaming a
  // member changes the message. The fields marked OmitEmpty are the status fields.
  static const Description d = MakeDescription<R>({
      DS_FIELD(State),
      DS_FIELD(Mbps),
      DS_FIELD(Score),
      DS_FIELD(UID),
      DS_FIELD(Version),
      DS_FIELD(Signature),
      DS_FIELD(UptimeSeconds),
      DS_FIELD(Time),
      DS_FIELD(SHA),
      DS_FIELD(ConfigSHA),
      DS_FIELD(QuellorState, "", OmitEmpty),
      DS_FIELD(QuellorVersion, "", OmitEmpty),
      DS_FIELD(StaticTags, "", OmitEmpty),
      DS_FIELD(LoadedQTXs, "", OmitEmpty),
      DS_FIELD(BaseURLCertificateSHA, "", OmitEmpty),
      DS_FIELD(GRPCHealth, "", OmitEmpty),
      DS_FIELD(RoutingHealth, "", OmitEmpty),
      DS_FIELD(HealthFull, "", OmitEmpty),
      DS_FIELD(HealthSHA, "", OmitEmpty),
  });
  return d;
}

}  // namespace tulmar::ds
