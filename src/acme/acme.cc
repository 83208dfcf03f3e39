/*
 * Works out where a DNS-01 proof must be published and what it must contain. GetRecord builds the
 * challenge name and then looks up one CNAME per step, each on its own short-lived c-ares channel
 * whose reply lands in a CnameQuery. Lookup failures are not reported: they end the chain, and the
 * last name reached is returned.
 */
#include "acme/acme.h"

#include <ares.h>
#include <arpa/nameser.h>

#include <optional>

#include "acme/acme_logger.h"
#include "acme/cares.h"
#include "acme/crypto.h"
#include "acme/dns_wire.h"
#include "acme/resolver.h"

namespace tulmar::acme {

namespace {

struct CnameQuery {
  std::string name;
  bool done = false;
  std::optional<std::string> target;
};

// The CNAME target the answer gives for the queried name.
std::optional<std::string> dnsCnameOf(const std::string& name, const unsigned char* abuf, int alen) {
  auto m = dns::ParseMessage(std::string_view(reinterpret_cast<const char*>(abuf), static_cast<size_t>(alen)));
  if (!m.ok()) return std::nullopt;
  return dns::CNAMETarget(*m, name);
}

void dnsOnReply(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<CnameQuery*>(arg);
  // Set on failure too, because RunAres is handed this flag and a failed query must also count as
  // finished.
  q->done = true;
  if (status == ARES_SUCCESS) q->target = dnsCnameOf(q->name, abuf, alen);
}

// The CNAME of `name` at the resolver's name server; none on any failure.
std::optional<std::string> dnsLookupCNAME(const std::string& name) {
  detail::InitAres();
  auto ns = GetNameServer();
  if (!ns.ok()) return std::nullopt;
  ares_options opts{};
  // Milliseconds, because ARES_OPT_TIMEOUTMS is in the mask below; c-ares ignores fields whose
  // mask bit is not set.
  opts.timeout = 2000;
  opts.tries = 2;
  ares_channel ch = nullptr;
  if (ares_init_options(&ch, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) return std::nullopt;
  std::optional<std::string> out;
  if (ares_set_servers_ports_csv(ch, ns->Address().c_str()) == ARES_SUCCESS) {
    CnameQuery q{.name = name};
    ares_query(ch, name.c_str(), ns_c_in, ns_t_cname, &dnsOnReply, &q);
    detail::RunAres(ch, q.done);
    out = std::move(q.target);
  }
  ares_destroy(ch);
  return out;
}

}  // namespace

std::pair<std::string, std::string> GetRecord(const std::string& domain, const std::string& keyAuthorization) {
  const size_t from = domain.find_first_not_of("*.");
  // "*.example.com" becomes "_acme-challenge.example.com."; the final dot makes the name absolute.
  std::string name = "_acme-challenge." + (from == std::string::npos ? std::string() : domain.substr(from)) + ".";
  for (int step = 0; step < kMaxCNAMEFollows; ++step) {
    std::optional<std::string> target = dnsLookupCNAME(name);
    // Stops a name that points to itself; a longer loop, such as a to b to a, is ended only by the
    // step limit.
    if (!target || dns::SameName(*target, name)) break;
    detail::Infof("Found CNAME entry for \"{}\": \"{}\"", name, *target);
    name = std::move(*target);
  }
  return {std::move(name), crypto::Base64URL(crypto::Sha256(keyAuthorization))};
}

}  // namespace tulmar::acme
