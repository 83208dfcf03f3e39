#pragma once
// The canonical name of a host at the resolver provider's name server
// (c-ares): the name reached by following its CNAME records.

#include <chrono>
#include <string>

#include "helpers/res.h"

namespace tulmar::acme {

// Found through the chain of a look-up that ran out of time.
extern const helpers::Error ErrDNSTimeout;

class DNSResolver {
 public:
  // The canonical name of `host` with its final dot: the last target of its
  // CNAME records, `host` itself when it has none. A look-up still running
  // at `deadline` is given up and its error wraps ErrDNSTimeout.
  helpers::Res<std::string> LookupCNAME(const std::string& host, std::chrono::steady_clock::time_point deadline) const;
};

}  // namespace tulmar::acme
