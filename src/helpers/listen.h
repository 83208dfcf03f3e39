#pragma once
// Shared by the HTTP listeners (management interface, profiling): reading a
// listen address and telling why binding it failed, in the texts operators
// see in the logs.

#include <string>

#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::helpers {

struct ListenAddress {
  std::string host;  // an empty host in the address listens on every interface
  int port = 0;
};

// "host:port", "[v6]:port" or ":port". Errors read "listen tcp A: address A:
// missing port in address" or "... invalid port".
Res<ListenAddress> SplitListenAddress(const std::string& address);

// The socket options every listener uses: SO_REUSEADDR, never SO_REUSEPORT,
// so a second server on a port in use fails to bind instead of sharing it.
void ReuseAddressOnly(int sock);

// Binds as the listener does, to learn why the listener could not:
// "listen tcp A: bind: address already in use" and the like.
Error ListenError(const std::string& address, const ListenAddress& hp);

}  // namespace tulmar::helpers
