#pragma once
// Where the server's own DNS look-ups go: one provider for the whole
// process, by default the first name server of the system resolver
// configuration. GetRecord uses it here, the DNS-01 checks of the server
// likewise; tests point it at a DNS server of their own.

#include <functional>
#include <string>
#include <string_view>

#include "helpers/res.h"

namespace tulmar::acme {

struct NameServer {
  std::string Host;  // an address as written in the configuration
  int Port = 53;

  // "host:port", an IPv6 address in square brackets.
  std::string Address() const;
};

using ResolverProvider = std::function<helpers::Res<NameServer>()>;

// The first "nameserver" line of the file at port 53; a read failure is
// returned, a file without one gives "no DNS server configured".
helpers::Res<NameServer> ReadResolverConfig(const std::string& path);

inline constexpr std::string_view kSystemResolverConfig = "/etc/resolv.conf";

// The current provider's answer.
helpers::Res<NameServer> GetNameServer();
// Replaces the provider; an empty one restores the system configuration.
// Set before look-ups run (at start-up, or in a test's set-up).
void SetResolverProvider(ResolverProvider provider);

}  // namespace tulmar::acme
