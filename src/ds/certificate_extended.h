#pragma once
// The links of a certificate that the certificate API shows: the agents,
// routers and domains that use it or could, and the names it could serve.
// Apart from ds/certificate.h because agents, routers and domains hold
// certificates themselves.

#include <string>

#include "ds/agents.h"
#include "ds/certificate.h"
#include "ds/groups.h"
#include "ds/router.h"
#include "ds/types.h"

namespace tulmar::ds {

struct ExtendedInformation {
  List<Agent> LinkedAgents;
  List<Agent> PossibleAgents;
  List<Router> LinkedRouters;
  List<Router> PossibleRouters;
  List<Domain> LinkedDomains;
  List<Domain> PossibleDomains;
  List<std::string> PossibleFQDNs;

  static const Description& Describe();
  friend bool operator==(const ExtendedInformation&, const ExtendedInformation&) = default;
};

}  // namespace tulmar::ds
