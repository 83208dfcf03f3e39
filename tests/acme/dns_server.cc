#include "dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "acme/resolver.h"
#include "test_support.h"

namespace tulmar::acme::testing {

namespace {

void fakePut16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// The question's name (lower case, absolute) and its end.
std::pair<std::string, size_t> fakeQuestion(std::string_view q) {
  std::string name;
  size_t at = 12;
  while (at < q.size() && q[at] != 0) {
    const size_t len = static_cast<uint8_t>(q[at]);
    for (size_t i = 1; i <= len && at + i < q.size(); ++i)
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + i])));
    name += '.';
    at += len + 1;
  }
  if (name.empty()) name = ".";
  return {name, at + 1};
}

}  // namespace

std::string WireName(const std::string& name) {
  std::string out;
  size_t from = 0;
  while (from < name.size()) {
    size_t dot = name.find('.', from);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - from);
    out.append(name, from, dot - from);
    from = dot + 1;
  }
  return out + '\0';
}

FakeRR CaaRR(std::string tag, std::string value, uint8_t flag) {
  std::string d;
  d += static_cast<char>(flag);
  d += static_cast<char>(tag.size());
  return {.type = 257, .rdata = d + tag + value};
}

FakeRR TxtRR(const std::vector<std::string>& strings) {
  std::string d;
  for (const std::string& s : strings) d += static_cast<char>(s.size()) + s;
  return {.type = 16, .rdata = d};
}

FakeRR CnameRR(const std::string& target, std::string owner) {
  return {.type = 5, .rdata = WireName(target), .owner = std::move(owner)};
}

FakeRR ARR(std::string owner) { return {.type = 1, .rdata = std::string("\x7f\x00\x00\x01", 4), .owner = std::move(owner)}; }

FakeRR RrsigRR(uint16_t covered) {
  std::string d;
  fakePut16(d, covered);
  d += std::string("\x0d\x02\x00\x00\x0e\x10\x70\x00\x00\x00\x60\x00\x00\x00\x12\x34", 16);
  return {.type = 46, .rdata = d + WireName("example.") + "signature"};
}

std::string BuildReply(std::string_view query, const FakeAnswer& answer) {
  const auto [name, questionEnd] = fakeQuestion(query);
  std::string r(query.substr(0, std::min(questionEnd + 4, query.size())));
  r[2] = static_cast<char>(0x81 | (query[2] & 0x01));
  r[3] = static_cast<char>(0x80 | (answer.rcode & 0x0f));
  r[6] = static_cast<char>(answer.records.size() >> 8);
  r[7] = static_cast<char>(answer.records.size() & 0xff);
  r[8] = r[9] = r[10] = r[11] = 0;
  for (const FakeRR& rr : answer.records) {
    if (rr.owner.empty()) {
      r += std::string("\xc0\x0c", 2);  // the question's name
    } else {
      r += WireName(rr.owner);
    }
    fakePut16(r, rr.type);
    fakePut16(r, 1);
    r += std::string("\x00\x00\x00\x3c", 4);
    fakePut16(r, static_cast<uint16_t>(rr.rdata.size()));
    r += rr.rdata;
  }
  return r;
}

FakeDnsServer::FakeDnsServer(bool ipv6) {
  port_ = testsupport::FreePort();
  listenFd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = -1;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port_));
    rc = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    rc = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(listenFd_, 128) != 0) throw std::runtime_error("the test DNS server cannot listen");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeDnsServer::~FakeDnsServer() {
  stop_ = true;
  acceptor_.join();
  for (std::thread& t : connections_) t.join();
  ::close(listenFd_);
}

void FakeDnsServer::SetZones(Zones zones) {
  std::lock_guard lock(mu_);
  zones_ = std::move(zones);
}

void FakeDnsServer::SetResponder(Responder r) {
  std::lock_guard lock(mu_);
  responder_ = std::move(r);
}

std::vector<std::string> FakeDnsServer::TakeQueries() {
  std::lock_guard lock(mu_);
  return std::exchange(queries_, {});
}

std::vector<std::string> FakeDnsServer::TakeQuestionNames() {
  std::vector<std::string> names;
  for (const std::string& q : TakeQueries()) names.push_back(fakeQuestion(q).first);
  return names;
}

void FakeDnsServer::acceptLoop() {
  while (!stop_) {
    pollfd p{.fd = listenFd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this thread adds; the destructor joins after it ended.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

std::string FakeDnsServer::answer(std::string_view query, bool* raw) {
  std::lock_guard lock(mu_);
  queries_.emplace_back(query);
  *raw = static_cast<bool>(responder_);
  if (responder_) return responder_(query);
  const auto [name, end] = fakeQuestion(query);
  uint16_t type = 0;
  if (end + 2 <= query.size())
    type = static_cast<uint16_t>((static_cast<uint8_t>(query[end]) << 8) | static_cast<uint8_t>(query[end + 1]));
  auto it = zones_.find({name, type});
  const std::string reply = BuildReply(query, it != zones_.end() ? it->second : FakeAnswer{});
  std::string out;
  fakePut16(out, static_cast<uint16_t>(reply.size()));
  return out + reply;
}

void FakeDnsServer::serve(int fd) {
  std::string in;
  while (!stop_) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    while (in.size() >= 2) {
      const size_t len = (static_cast<size_t>(static_cast<uint8_t>(in[0])) << 8) | static_cast<uint8_t>(in[1]);
      if (in.size() < len + 2) break;
      bool raw = false;
      const std::string out = answer(std::string_view(in).substr(2, len), &raw);
      in.erase(0, len + 2);
      for (size_t sent = 0; sent < out.size();) {
        const ssize_t w = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += static_cast<size_t>(w);
      }
      if (raw && !out.empty()) {
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}

UseDnsServer::UseDnsServer(const std::string& host, int port) {
  SetResolverProvider([host, port]() -> helpers::Res<NameServer> { return NameServer{.Host = host, .Port = port}; });
}

UseDnsServer::~UseDnsServer() { SetResolverProvider(nullptr); }

}  // namespace tulmar::acme::testing
