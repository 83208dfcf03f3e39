#pragma once
// The challenge providers: the server serves no challenge itself, it hands
// each solution over the bus to the components that answer the CA (agents
// and UI servers for HTTP-01, DNS-routing routers for DNS-01) and takes it
// back afterwards; and the DNS propagation test run before an order.

#include <memory>
#include <string>
#include <vector>

#include "acme/acme_client.h"
#include "acme/dns_client.h"
#include "acme/dns_wire.h"
#include "ds/acme_challenge.h"
#include "ds/agents.h"
#include "ds/router.h"
#include "helpers/error.h"
#include "qnats/nats_helper.h"

namespace tulmar::tulmar {

// HTTP-01: every Running agent of the list gets the solution (one task
// each, all awaited), then the UI servers get it by broadcast. Failures of
// the agents and of the broadcast are joined into one error.
class acmeHTTPChallenge final : public acme::ChallengeProvider {
 public:
  acmeHTTPChallenge(std::shared_ptr<qnats::NatsHelper> nc, std::vector<ds::Agent> agents)
      : nc(std::move(nc)), agents(std::move(agents)) {}

  helpers::Error Present(const std::string& domain, const std::string& token, const std::string& keyAuth) override;
  helpers::Error CleanUp(const std::string& domain, const std::string& token, const std::string& keyAuth) override;

  // Publishes the solution on the UI servers' deploy or undeploy subject and
  // flushes; any failure is "failed to distribute challenge to the UI
  // servers" (the cause is logged).
  helpers::Error broadcastUIServers(bool deploy, const std::string& token, const std::string& domain,
                                    const std::string& content) const;

 private:
  std::shared_ptr<qnats::NatsHelper> nc;
  std::vector<ds::Agent> agents;  // those the certificate's organisation may see
};

// DNS-01: every Running router of the list with DNS routing gets the TXT
// record (one task each, all awaited).
class acmeDNSChallenge final : public acme::ChallengeProvider {
 public:
  acmeDNSChallenge(std::shared_ptr<qnats::NatsHelper> nc, std::vector<ds::Router> routers)
      : nc(std::move(nc)), routers(std::move(routers)) {}

  // A domain beginning "_acme-challenge." is the record name itself and the
  // key authorisation its value; any other gets the record of GetRecord.
  helpers::Error Present(const std::string& domain, const std::string& token, const std::string& keyAuth) override;
  helpers::Error CleanUp(const std::string& domain, const std::string& token, const std::string& keyAuth) override;

  // The same with the record's name and value given as they are.
  helpers::Error PresentRecord(const std::string& token, const std::string& name, const std::string& value) const;
  helpers::Error CleanUpRecord(const std::string& token, const std::string& name, const std::string& value) const;

  // The routers that answer DNS: Running with DNS routing.
  static std::vector<ds::Router> DNSRouters(const std::vector<ds::Router>& routers);

 private:
  std::shared_ptr<qnats::NatsHelper> nc;
  std::vector<ds::Router> routers;
};

// The key authorisation of the propagation test's record.
inline constexpr std::string_view kDNSPlacementTestKeyAuth = "quellor-zaruzivara-test-dns-placement";

// Places a test TXT record for the first of `fqdns` on the DNS-routing
// routers among `routers` (those the certificate's organisation may see),
// reads it back through the resolver's name server (up to 50 tries 20 ms
// apart) and withdraws it on every way out once placed.
helpers::Error acmeVerifyDNS(std::shared_ptr<qnats::NatsHelper> nc, const std::vector<ds::Router>& routers,
                             const std::vector<std::string>& fqdns);

// One try: whether the name server at `server`:`port` answers `query` with
// a TXT record whose strings joined make `expected`.
helpers::Error checkDnsTxt(const acme::DNSClient& client, const std::string& server, int port,
                           const acme::dns::Query& query, const std::string& expected);

}  // namespace tulmar::tulmar
