#pragma once
// Our own DNS client: one query over TCP to one name server, with limits of
// its own for the connect and for the whole exchange. The server's address
// is numeric ("host:port", an IPv6 address in square brackets), as a
// resolver configuration gives it; it never resolves a name itself.

#include <chrono>
#include <string>

#include "acme/dns_wire.h"
#include "helpers/res.h"

namespace tulmar::acme {

class DNSClient {
 public:
  std::chrono::milliseconds ConnectTimeout{2000};
  // Sending the query and reading the whole reply.
  std::chrono::milliseconds ExchangeTimeout{2000};

  // The reply to `query`. Connect, send and read failures, a reply that does
  // not parse and one with another id are errors.
  helpers::Res<dns::Message> Exchange(const dns::Query& query, const std::string& address) const;
};

}  // namespace tulmar::acme
