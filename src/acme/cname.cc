/*
 * Finds the canonical name of a host by running c-ares on the calling thread. LookupCNAME sets up
 * a channel for one look-up, starts a query and lets RunAres drive the sockets until a callback
 * sets the done flag or the deadline passes. The callbacks write their result into a CanonLookup
 * on the caller's stack, following the alias chain with cnameFollow. When the address look-up
 * reports no data, a plain A query is made on the same channel and its answer is read for aliases.
 */
#include "acme/cname.h"

#include <arpa/nameser.h>
#include <poll.h>

#include <mutex>
#include <optional>
#include <variant>

#include "acme/cares.h"
#include "acme/dns_wire.h"
#include "acme/resolver.h"

namespace tulmar::acme {

using helpers::Error;
using helpers::Res;

const Error ErrDNSTimeout = Error::New("DNS look-up timed out");

namespace detail {

void InitAres() {
  static std::once_flag once;
  // ares_library_init is not thread-safe, so concurrent first look-ups have to be serialised here.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

bool RunAres(ares_channel ch, const bool& done, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  // The flag changes inside the ares_ calls below, which run the callbacks on this thread; that is
  // why a plain bool is enough. A query answered before the loop starts returns true at once.
  while (!done) {
    const auto now = Clock::now();
    if (now >= deadline) {
      ares_cancel(ch);
      return false;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    // ares_getsock packs the wanted directions of each socket into one bit mask. Only sockets with
    // some interest are copied, so fds is dense and n is its length.
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev != 0) fds[n++] = pollfd{.fd = socks[i], .events = ev, .revents = 0};
    }
    timeval tv{};
    timeval* left = ares_timeout(ch, nullptr, &tv);
    // Wait no longer than c-ares' own next timeout, or one second when it has none.
    long long ms = left != nullptr ? left->tv_sec * 1000LL + left->tv_usec / 1000 : 1000;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so that a rest of 0.4 ms waits 1 ms instead of polling with zero again and
      // again. With 2500 ms to the next c-ares timeout and 800 ms to the deadline, poll waits 800.
      const long long untilDeadline = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      if (untilDeadline < ms) ms = untilDeadline;
    }
    const int ready = ::poll(fds, n, static_cast<int>(ms));
    if (ready <= 0) {
      // Nothing is ready, but c-ares still has to be called with no sockets so that it can expire
      // queries that have timed out.
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // An error or hang-up is passed on as readable, so c-ares reads the socket, meets the
      // failure and ends the query.
      const bool r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool w = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(ch, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
  return true;
}

}  // namespace detail

namespace {

// Shared by LookupCNAME and the callbacks through a raw pointer, so it must outlive the channel.
struct CanonLookup {
  std::string host;
  bool done = false;
  int status = ARES_SUCCESS;
  std::string canonical;
};

// The end of the alias chain from `name`; `next` gives a name's target.
// A chain that loops ends after as many steps as it has links.
template <class Next>
std::string cnameFollow(std::string name, int links, Next next) {
  // A chain without a loop uses each link at most once, so this bound cuts nothing off. With a to
  // b and b to a, two steps end at a again.
  for (int step = 0; step < links; ++step) {
    std::optional<std::string> target = next(name);
    if (!target) break;
    name = std::move(*target);
  }
  if (!name.ends_with('.')) name += '.';
  return name;
}

void cnameOnResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* q = static_cast<CanonLookup*>(arg);
  q->done = true;
  q->status = status;
  if (status == ARES_SUCCESS && res != nullptr) {
    int links = 0;
    for (const ares_addrinfo_cname* c = res->cnames; c != nullptr; c = c->next) ++links;
    q->canonical = cnameFollow(q->host, links, [res](const std::string& name) -> std::optional<std::string> {
      // The list is searched by alias at each step, so the order of its records does not matter.
      for (const ares_addrinfo_cname* c = res->cnames; c != nullptr; c = c->next)
        if (c->alias != nullptr && c->name != nullptr && dns::SameName(c->alias, name)) return c->name;
      return std::nullopt;
    });
  }
  // The callback owns the result and must free it, whatever the status.
  if (res != nullptr) ares_freeaddrinfo(res);
}

// The address look-up has no data when the chain ends at a name without
// addresses (a delegated challenge name points at TXT records alone): the
// aliases are read from the answer to the A query.
void cnameOnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<CanonLookup*>(arg);
  q->done = true;
  q->status = status;
  // No answer records at all means no alias either, so the name is its own canonical name and the
  // look-up counts as a success.
  if (status == ARES_ENODATA) {
    q->status = ARES_SUCCESS;
    q->canonical = q->host.ends_with('.') ? q->host : q->host + '.';
    return;
  }
  if (status != ARES_SUCCESS) return;
  auto m = dns::ParseMessage(std::string_view(reinterpret_cast<const char*>(abuf), static_cast<size_t>(alen)));
  if (!m.ok()) {
    q->status = ARES_EBADRESP;
    return;
  }
  // The number of answer records is an upper bound for the number of aliases among them.
  q->canonical = cnameFollow(q->host, static_cast<int>(m->Answer.size()),
                             [&m](const std::string& name) { return dns::CNAMETarget(*m, name); });
}

}  // namespace

Res<std::string> DNSResolver::LookupCNAME(const std::string& host,
                                          std::chrono::steady_clock::time_point deadline) const {
  detail::InitAres();
  auto ns = GetNameServer();
  if (!ns.ok()) return ns.err();
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) return Error::Wrap("lookup " + host + ": " + ErrDNSTimeout.text(), ErrDNSTimeout);

  ares_options opts{};
  // Over TCP like our own client; no search list and no hosts file: the
  // name is asked as given, at the provider's name server only.
  opts.flags = ARES_FLAG_USEVC | ARES_FLAG_NOSEARCH;
  // One try gets all the time that is left, as there is no second one to save it for.
  opts.timeout = static_cast<int>(left);
  opts.tries = 1;
  char lookups[] = "b";
  opts.lookups = lookups;
  ares_channel ch = nullptr;
  // c-ares reads only the options named in this mask; a field set above but missing here would be
  // ignored.
  const int optmask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS;
  if (const int rc = ares_init_options(&ch, &opts, optmask); rc != ARES_SUCCESS)
    return Error::New(std::string("lookup ") + host + ": " + ares_strerror(rc));
  if (const int rc = ares_set_servers_ports_csv(ch, ns->Address().c_str()); rc != ARES_SUCCESS) {
    ares_destroy(ch);
    return Error::New("lookup " + host + ": name server " + ns->Address() + ": " + ares_strerror(rc));
  }
  CanonLookup q{.host = host};
  ares_addrinfo_hints hints{};
  hints.ai_flags = ARES_AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, &cnameOnResult, &q);
  bool inTime = detail::RunAres(ch, q.done, deadline);
  if (inTime && q.status == ARES_ENODATA) {
    // Must be reset, or RunAres would return before the second query is answered.
    q.done = false;
    ares_query(ch, host.c_str(), ns_c_in, ns_t_a, &cnameOnAnswer, &q);
    inTime = detail::RunAres(ch, q.done, deadline);
  }
  // Destroying the channel ends what is still pending through its callbacks, so q has to be alive
  // here.
  ares_destroy(ch);
  // Running past our deadline and c-ares' own timeout give the caller the same error to match.
  if (!inTime || q.status == ARES_ETIMEOUT || q.status == ARES_ECANCELLED)
    return Error::Wrap("lookup " + host + ": " + ErrDNSTimeout.text(), ErrDNSTimeout);
  if (q.status != ARES_SUCCESS) return Error::New("lookup " + host + ": " + ares_strerror(q.status));
  return q.canonical;
}

}  // namespace tulmar::acme
