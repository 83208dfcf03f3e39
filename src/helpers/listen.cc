/*
 * Splits listen addresses and finds the reason for a failed bind by trying it again. ListenError
 * takes the parts SplitListenAddress produced, resolves them and binds a throwaway socket with the
 * listener's own option, so it meets the same conflicts.
 */
#include "helpers/listen.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "helpers/text.h"

namespace tulmar::helpers {

namespace {

// Uses the strerror_r that returns a pointer, which need not point into buf. The first letter is
// lowered to fit mid-sentence: "Address already in use" becomes "address already in use".
std::string reasonOf(int errnum) {
  char buf[256];
  std::string reason = strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty()) reason[0] = helpers::AsciiLower(reason[0]);
  return reason;
}

}  // namespace

Res<ListenAddress> SplitListenAddress(const std::string& address) {
  // The last colon separates the port, so "[::1]:80" gives "[::1]" and "80".
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return Error::New(fmt::format("listen tcp {}: address {}: missing port in address", address, address));
  ListenAddress hp;
  hp.host = address.substr(0, colon);
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']')
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  const std::string port = address.substr(colon + 1);
  // The length and digit tests must come before stoi, which throws on text that is no number or
  // does not fit an int.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535)
    return Error::New(fmt::format("listen tcp {}: address {}: invalid port", address, address));
  hp.port = std::stoi(port);
  if (hp.host.empty()) hp.host = "0.0.0.0";
  return hp;
}

void ReuseAddressOnly(int sock) {
  const int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Error ListenError(const std::string& address, const ListenAddress& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(hp.port);
  if (int rc = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Error::New(fmt::format("listen tcp {}: lookup {}: {}", address, hp.host, ::gai_strerror(rc)));
  std::string why = "bind failed";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      why = fmt::format("socket: {}", reasonOf(errno));
      continue;
    }
    ReuseAddressOnly(fd);
    const bool bound = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    // Kept before close, which may overwrite errno.
    const int bindErrno = errno;
    ::close(fd);
    // A successful bind ends the search; the message then carries the last earlier failure, or
    // "bind failed" if there was none.
    if (bound) break;
    why = fmt::format("bind: {}", reasonOf(bindErrno));
  }
  ::freeaddrinfo(res);
  return Error::New(fmt::format("listen tcp {}: {}", address, why));
}

}  // namespace tulmar::helpers
