#include "acme/acme.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <strings.h>

#include <mutex>
#include <optional>

#include "acme/acme_logger.h"
#include "acme/crypto.h"
#include "acme/resolver.h"

namespace tulmar::acme {

namespace {

bool sameDNSName(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct CnameQuery {
  std::string name;
  bool done = false;
  std::optional<std::string> target;
};

uint16_t dnsU16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The CNAME target the answer gives for the queried name.
std::optional<std::string> dnsCnameOf(const std::string& name, const unsigned char* abuf, int alen) {
  if (alen < 12) return std::nullopt;
  const int qd = dnsU16(abuf + 4);
  const int an = dnsU16(abuf + 6);
  const unsigned char* p = abuf + 12;
  const unsigned char* end = abuf + alen;
  auto expand = [&](const unsigned char* at, std::string* out) -> long {
    char* text = nullptr;
    long len = 0;
    if (ares_expand_name(at, abuf, alen, &text, &len) != ARES_SUCCESS) return -1;
    if (out != nullptr) *out = text;
    ares_free_string(text);
    return len;
  };
  for (int i = 0; i < qd; ++i) {
    const long len = expand(p, nullptr);
    if (len < 0 || p + len + 4 > end) return std::nullopt;
    p += len + 4;
  }
  for (int i = 0; i < an; ++i) {
    std::string owner;
    const long len = expand(p, &owner);
    if (len < 0 || p + len + 10 > end) return std::nullopt;
    p += len;
    const uint16_t type = dnsU16(p);
    const uint16_t rdlen = dnsU16(p + 8);
    p += 10;
    if (p + rdlen > end) return std::nullopt;
    std::string target;
    if (type == ns_t_cname && sameDNSName(owner, name) && expand(p, &target) >= 0) return target + ".";
    p += rdlen;
  }
  return std::nullopt;
}

void dnsOnReply(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<CnameQuery*>(arg);
  q->done = true;
  if (status == ARES_SUCCESS) q->target = dnsCnameOf(q->name, abuf, alen);
}

void dnsWait(ares_channel ch, const CnameQuery& q) {
  while (!q.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev != 0) fds[n++] = pollfd{.fd = socks[i], .events = ev, .revents = 0};
    }
    timeval tv{};
    timeval* left = ares_timeout(ch, nullptr, &tv);
    const int ms = left != nullptr ? static_cast<int>(left->tv_sec * 1000 + left->tv_usec / 1000) : 1000;
    const int ready = ::poll(fds, n, ms);
    if (ready <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const bool r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool w = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(ch, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

// The CNAME of `name` at the resolver's name server; none on any failure.
std::optional<std::string> dnsLookupCNAME(const std::string& name) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  auto ns = GetNameServer();
  if (!ns.ok()) return std::nullopt;
  ares_options opts{};
  opts.timeout = 2000;
  opts.tries = 2;
  ares_channel ch = nullptr;
  if (ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) return std::nullopt;
  std::optional<std::string> out;
  if (ares_set_servers_ports_csv(ch, ns->Address().c_str()) == ARES_SUCCESS) {
    CnameQuery q{.name = name};
    ares_query(ch, name.c_str(), ns_c_in, ns_t_cname, &dnsOnReply, &q);
    dnsWait(ch, q);
    out = std::move(q.target);
  }
  ares_destroy(ch);
  return out;
}

}  // namespace

std::pair<std::string, std::string> GetRecord(const std::string& domain, const std::string& keyAuthorization) {
  const size_t from = domain.find_first_not_of("*.");
  std::string name = "_acme-challenge." + (from == std::string::npos ? std::string() : domain.substr(from)) + ".";
  for (int step = 0; step < kMaxCNAMEFollows; ++step) {
    std::optional<std::string> target = dnsLookupCNAME(name);
    if (!target || sameDNSName(*target, name)) break;
    detail::Infof("Found CNAME entry for \"{}\": \"{}\"", name, *target);
    name = std::move(*target);
  }
  return {std::move(name), crypto::Base64URL(crypto::Sha256(keyAuthorization))};
}

}  // namespace tulmar::acme
