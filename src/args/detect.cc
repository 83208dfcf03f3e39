// Values found on the host, offered to operators as candidates for the
// options of agents and routers.

#include "args/registry.h"

namespace tulmar::args {

void SetHostSources(HostSources sources) { R().host = std::move(sources); }

void detectDefaultValues(std::string_view type) {
  const bool agent = type == "agent";
  if (!agent && type != "router") return;
  Registry& reg = R();
  Records& r = reg.rec;
  auto add = [](Arg& a, const std::string& value) {
    if (!value.empty()) a.detected.push_back(value);
  };

  // What was found before a failure is still offered.
  auto host = reg.host.hostInfo ? reg.host.hostInfo() : helpers::GetHostInfo();
  add(agent ? r.AgentName : r.RouterName, host.partial().Hostname);

  if (agent) {
    auto q = reg.host.quellorInfo ? reg.host.quellorInfo() : helpers::GetQuellorInfo();
    if (q.ok()) {
      add(r.QuellorAdminHost, q->AdminHost);
      add(r.QuellorAdminPort, q->AdminPort);
      add(r.QuellorHost, q->Host);
      add(r.QuellorInvalidationHost, q->Host);
      add(r.QuellorPort, q->Port);
      add(r.QuellorInvalidationPort, q->Port);
      add(r.QuellorSecret, q->Secret);
      add(r.QuellorName, q->Name);
      if (!q->Host.empty()) add(r.BaseURL, "http://" + q->Host + (q->Port.empty() ? "" : ":" + q->Port));
    }
  }

  for (const helpers::NetworkInfo& nic : host.partial().Interfaces) {
    if (agent) add(r.UtilNics, nic.Name);
    add(r.IPv4, nic.IPv4);
    add(r.IPv6, nic.IPv6);
  }
}

}  // namespace tulmar::args
