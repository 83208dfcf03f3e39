/*
 * Carries one DNS query over a fresh TCP connection, on a non-blocking socket so that poll can
 * bound each wait. Control runs straight through Exchange: split the address, connect, write the
 * length-prefixed query, read the length-prefixed reply, then pass the bytes to dns::ParseMessage
 * and match the result to the query. Connecting has one time limit; sending and reading share
 * another. No connection is kept between calls.
 */
#include "acme/dns_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tulmar::acme {

using helpers::Error;
using helpers::Res;

namespace {

using Clock = std::chrono::steady_clock;

// Owns the descriptor, so every early return in Exchange closes it. Copying is deleted because two
// owners would close the same number twice.
class DnsSocket {
 public:
  explicit DnsSocket(int fd) : fd_(fd) {}
  DnsSocket(const DnsSocket&) = delete;
  DnsSocket& operator=(const DnsSocket&) = delete;
  ~DnsSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Whole milliseconds, rounded down and never negative, since poll takes a negative timeout as an
// endless wait. With 0.9 ms left the result is 0, which dnsWaitFor counts as expired.
int dnsMsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on fd until the deadline: false when it passed.
bool dnsWaitFor(int fd, short events, Clock::time_point deadline) {
  // The time left is computed anew on each pass, so signals that interrupt poll cannot stretch the
  // deadline.
  for (;;) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int ms = dnsMsLeft(deadline);
    if (ms == 0) return false;
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the following call reports the error
  }
}

// "host:port" or "[v6]:port" into its parts.
bool dnsSplitAddress(const std::string& address, std::string* host, std::string* port) {
  // For "[::1]:53" the "]:" is at 4, which gives host "::1" and port "53". The brackets keep the
  // colons of the address apart from the one before the port.
  if (address.starts_with('[')) {
    const size_t close = address.find("]:");
    if (close == std::string::npos) return false;
    *host = address.substr(1, close - 1);
    *port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    *host = address.substr(0, colon);
    *port = address.substr(colon + 1);
  }
  return !host->empty() && !port->empty();
}

Error dnsExchangeError(const std::string& address, const std::string& what) {
  return Error::New("dns exchange with " + address + ": " + what);
}

}  // namespace

Res<dns::Message> DNSClient::Exchange(const dns::Query& query, const std::string& address) const {
  std::string host, port;
  if (!dnsSplitAddress(address, &host, &port)) return dnsExchangeError(address, "not a host:port address");
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return dnsExchangeError(address, std::string("not a numeric address: ") + ::gai_strerror(rc));
  const DnsSocket sock(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) {
    ::freeaddrinfo(found);
    return dnsExchangeError(address, std::string("socket: ") + std::strerror(errno));
  }
  const int rc = ::connect(sock.fd(), found->ai_addr, found->ai_addrlen);
  // Saved at once because freeaddrinfo may change errno.
  const int connectErrno = errno;
  ::freeaddrinfo(found);
  if (rc != 0) {
    if (connectErrno != EINPROGRESS)
      return dnsExchangeError(address, std::string("connect: ") + std::strerror(connectErrno));
    if (!dnsWaitFor(sock.fd(), POLLOUT, Clock::now() + ConnectTimeout))
      return dnsExchangeError(address, "connect timed out");
    // A writable socket means the connect has finished, not that it succeeded; SO_ERROR holds the
    // outcome.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return dnsExchangeError(address, std::string("connect: ") + std::strerror(soErr));
  }

  // Starts after the connect, so a slow connect takes nothing from the exchange. With the default
  // limits the two phases together wait about four seconds at most.
  const Clock::time_point deadline = Clock::now() + ExchangeTimeout;
  std::string out;
  out += static_cast<char>(query.Wire.size() >> 8);
  out += static_cast<char>(query.Wire.size() & 0xff);
  out += query.Wire;
  for (size_t sent = 0; sent < out.size();) {
    if (!dnsWaitFor(sock.fd(), POLLOUT, deadline)) return dnsExchangeError(address, "timed out");
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which would by default end the process.
    const ssize_t n = ::send(sock.fd(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return dnsExchangeError(address, std::string("send: ") + std::strerror(errno));
    sent += static_cast<size_t>(n);
  }

  // The two-octet length, then the message.
  std::string in;
  // Starts at the prefix alone and grows once those two octets are in. Octets 0x01 0x2C state 300,
  // so want becomes 302. A stated length of 0 leaves want at 2, and ParseMessage then rejects the
  // empty message.
  size_t want = 2;
  bool haveLength = false;
  while (in.size() < want) {
    if (!dnsWaitFor(sock.fd(), POLLIN, deadline)) return dnsExchangeError(address, "timed out");
    char buf[4096];
    const ssize_t n = ::recv(sock.fd(), buf, std::min(sizeof buf, want - in.size()), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return dnsExchangeError(address, std::string("recv: ") + std::strerror(errno));
    if (n == 0) return dnsExchangeError(address, "dns: truncated message");
    in.append(buf, static_cast<size_t>(n));
    if (!haveLength && in.size() == 2) {
      want = (static_cast<size_t>(static_cast<uint8_t>(in[0])) << 8 | static_cast<uint8_t>(in[1])) + 2;
      haveLength = true;
    }
  }
  auto msg = dns::ParseMessage(std::string_view(in).substr(2));
  if (!msg.ok()) return dnsExchangeError(address, msg.err().text());
  if (!msg->Response || msg->Id != query.Id)
    return dnsExchangeError(address, "dns: the reply does not answer the query");
  return msg;
}

}  // namespace tulmar::acme
