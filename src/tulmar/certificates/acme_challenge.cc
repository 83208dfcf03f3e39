/*
 * Delivers ACME challenge solutions to the components that answer for them, withdraws them again,
 * and checks that a placed TXT record can be read back. Both providers reduce their component list
 * to targets, send one bus request per target in parallel and fold the failures into a single
 * error, in which a phrase for the direction comes first. The HTTP side then also broadcasts to
 * the UI servers. The propagation test places its record by the same DNS path, polls a name server
 * for it, and leaves the withdrawal to a guard object.
 */
#include "tulmar/certificates/acme_challenge.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "acme/acme.h"
#include "acme/resolver.h"
#include "args/args.h"
#include "ds/enums.h"
#include "log/log.h"
#include "qnats/subject.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;

namespace {

// A component that gets a solution: its service, name and private token.
struct solutionTarget {
  std::string_view service;  // "agent" or "router"
  std::string name;
  int64_t tokenID = 0;
};

// The per-component error phrases of one direction, each followed by
// " '<name>' :: <cause>", and the phrase over the joined failures.
struct solutionTexts {
  std::string_view noGenerator;
  std::string_view noSend;
  // Used when the request itself went through but the component replied with a non-empty text.
  std::string_view refused;
  std::string_view failed;
};

constexpr solutionTexts kHTTPDeploy{
    "could not create NATS client to send ACME challenge solution to agent",
    "could not send ACME challenge solution to agent", "error while deploying ACME challenge solution to agent",
    "could not deploy ACME HTTP-01 solution"};
constexpr solutionTexts kHTTPUndeploy{
    "could not create NATS client for agent", "could not send ACME challenge solution removal to agent",
    "error while undeploying ACME challenge solution to agent", "could not undeploy ACME HTTP-01 solution"};
constexpr solutionTexts kDNSDeploy{
    "could not create NATS client for router", "could not send ACME challenge solution to router",
    "error while deploying ACME challenge solution to router", "could not deploy ACME DNS-01 solution to routers"};
constexpr solutionTexts kDNSUndeploy{
    "could not create NATS client for router", "could not send ACME challenge solution removal to router",
    "error while undeploying ACME challenge solution to router",
    "could not undeploy ACME DNS-01 solution from routers"};

constexpr std::string_view kChallengePrefix = "_acme-challenge.";
// With the pause below, a test that never matches sleeps 50 × 20 ms, one second in all, on top of
// the time its exchanges take.
constexpr int kPropagationTries = 50;
constexpr auto kPropagationPause = std::chrono::milliseconds(20);

// One request to one component; empty when it applied the solution.
Error acmeSendSolution(qnats::NatsHelper& nc, const solutionTarget& to, bool deploy,
                       const ds::ACMEChallengeSolution& solution, const solutionTexts& texts) {
  // The subject is built from token ID and name together: token 7 with name "edge" gives "7-edge".
  auto gen = qnats::New(to.service, fmt::format("{}-{}", to.tokenID, to.name));
  if (!gen.ok()) return Errorf("{} '{}' :: {}", texts.noGenerator, to.name, gen.err());
  const std::string subject = deploy ? (*gen)->AcmeDeploySolution() : (*gen)->AcmeUndeploySolution();
  std::string answer;  // an empty reply is an empty text
  // A reply address is generated for each request, since several of these run at once over the
  // same connection.
  if (Error err = nc.Request(subject, solution, &answer, qnats::ReplyAddress{std::string(to.service), ""}.Generate(),
                             args::GetNatsTimeout()))
    return Errorf("{} '{}' :: {}", texts.noSend, to.name, err);
  if (!answer.empty()) return Error::New(fmt::format("{} '{}' :: {}", texts.refused, to.name, answer));
  return {};
}

// Sends to every target at once and waits for all; each task fills its own
// slot, so the failures keep the targets' order.
std::vector<Error> acmeSendToAll(qnats::NatsHelper& nc, const std::vector<solutionTarget>& targets, bool deploy,
                                 const ds::ACMEChallengeSolution& solution, const solutionTexts& texts) {
  // Sized before a task starts and not resized later, so the tasks write to separate elements
  // without a lock. A slot left at its default means success.
  std::vector<Error> slots(targets.size());
  {
    // Leaving this block joins the threads. The slots may be read only after that, and because the
    // vector is declared after them, they also outlive the tasks if an exception leaves the block.
    std::vector<std::jthread> tasks;
    // With the room reserved, adding a task moves no other, and a failed thread start leaves the
    // vector as it was.
    tasks.reserve(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while tasks run; what
      // is captured by reference lives until after the join.
      auto run = [&, i] { slots[i] = acmeSendSolution(nc, targets[i], deploy, solution, texts); };
      try {
        // The thread gets a copy of the callable, so the handler below can still call the
        // original, and the target is sent to once either way.
        tasks.emplace_back(run);
      } catch (const std::system_error&) {
        run();  // no thread to be had: this one sends it
      }
    }
  }
  std::vector<Error> failed;
  for (Error& e : slots)
    if (e) failed.push_back(std::move(e));
  return failed;
}

// The failures joined by line breaks under the direction's phrase; empty
// when there is none. A single failure stays the cause.
Error acmeJoinFailures(const std::vector<Error>& failed, std::string_view phrase) {
  if (failed.empty()) return {};
  // Wrapping keeps the one error as cause, where several survive only as text: failures "a" and
  // "b" under phrase "P" give "P :: a", a line break, then "b".
  if (failed.size() == 1) return Errorf("{} :: {}", phrase, failed.front());
  std::string joined;
  for (const Error& e : failed) {
    if (!joined.empty()) joined += '\n';
    joined += e.text();
  }
  return Error::New(fmt::format("{} :: {}", phrase, joined));
}

}  // namespace

// ---- HTTP-01 ----

namespace {

// Agents in another state are skipped without an error. The broadcast goes out even if agents
// failed or none is running, and its failure comes last in the joined text.
Error acmeHTTPRun(qnats::NatsHelper& nc, const std::vector<ds::Agent>& agents, bool deploy,
                  const ds::ACMEChallengeSolution& solution, const solutionTexts& texts,
                  const acmeHTTPChallenge& provider) {
  std::vector<solutionTarget> targets;
  for (const ds::Agent& a : agents)
    if (a.State == ds::NodeState::Running) targets.push_back({"agent", a.Name, a.PrivateTokenID});
  std::vector<Error> failed = acmeSendToAll(nc, targets, deploy, solution, texts);
  if (Error err = provider.broadcastUIServers(deploy, solution.Name, solution.Domain, solution.Content))
    failed.push_back(std::move(err));
  return acmeJoinFailures(failed, texts.failed);
}

}  // namespace

Error acmeHTTPChallenge::Present(const std::string& domain, const std::string& token, const std::string& keyAuth) {
  return acmeHTTPRun(*nc, agents, true, {.Name = token, .Domain = domain, .Content = keyAuth}, kHTTPDeploy, *this);
}

// The removal is sent with an empty content; the token and domain name the solution, and the key
// authorisation is ignored.
Error acmeHTTPChallenge::CleanUp(const std::string& domain, const std::string& token, const std::string&) {
  return acmeHTTPRun(*nc, agents, false, {.Name = token, .Domain = domain, .Content = ""}, kHTTPUndeploy, *this);
}

Error acmeHTTPChallenge::broadcastUIServers(bool deploy, const std::string& token, const std::string& domain,
                                            const std::string& content) const {
  // Callers get this one fixed error for each kind of failure; the detail from the bus goes to the
  // log alone.
  static const Error kUndistributed = Error::New("failed to distribute challenge to the UI servers");
  // One subject serves all UI servers, so no name or token of a single component goes into it.
  auto gen = qnats::New("any", "");
  if (!gen.ok()) {
    log::Error("Could not create global ACME subject for UI servers: {}", gen.err().text());
    return kUndistributed;
  }
  const ds::ACMEChallengeSolution solution{.Name = token, .Domain = domain, .Content = content};
  const std::string subject = deploy ? (*gen)->AcmeDeploySolution() : (*gen)->AcmeUndeploySolution();
  // A publish expects no reply, so success here means the message was handed over, not that a UI
  // server has applied it.
  if (Error err = nc->Publish(subject, solution)) {
    log::Error("Could not broadcast ACME challenge solution for domain \"{}\" to UI servers: {}", domain, err.text());
    return kUndistributed;
  }
  // A NATS client may still hold a published message in its buffer. The flush pushes it out before
  // the caller goes on, and can report a connection failure the publish did not see.
  if (Error err = nc->Flush()) {
    log::Error("Could not flush ACME broadcast for domain \"{}\" to UI servers: {}", domain, err.text());
    return kUndistributed;
  }
  return {};
}

// ---- DNS-01 ----

namespace {

// Called anew by both Present and CleanUp; nothing is remembered between them, so the removal
// derives its record from its own arguments by the same rule.
std::pair<std::string, std::string> acmeDNSRecord(const std::string& domain, const std::string& keyAuth) {
  if (domain.starts_with(kChallengePrefix)) return {domain, keyAuth};
  return acme::GetRecord(domain, keyAuth);
}

// Filters the routers itself, which changes nothing for a list already filtered. With no DNS
// router left there are no targets and the result is success, so a caller that needs at least one
// must check beforehand.
Error acmeDNSRun(qnats::NatsHelper& nc, const std::vector<ds::Router>& routers, bool deploy,
                 const ds::ACMEChallengeSolution& solution, const solutionTexts& texts) {
  std::vector<solutionTarget> targets;
  for (const ds::Router& r : acmeDNSChallenge::DNSRouters(routers))
    targets.push_back({"router", r.Name, r.PrivateTokenID});
  return acmeJoinFailures(acmeSendToAll(nc, targets, deploy, solution, texts), texts.failed);
}

}  // namespace

std::vector<ds::Router> acmeDNSChallenge::DNSRouters(const std::vector<ds::Router>& routers) {
  std::vector<ds::Router> out;
  for (const ds::Router& r : routers)
    if (r.State == ds::NodeState::Running && r.Config.DNSRouting) out.push_back(r);
  return out;
}

Error acmeDNSChallenge::Present(const std::string& domain, const std::string& token, const std::string& keyAuth) {
  auto [name, value] = acmeDNSRecord(domain, keyAuth);
  return PresentRecord(token, name, value);
}

Error acmeDNSChallenge::CleanUp(const std::string& domain, const std::string& token, const std::string& keyAuth) {
  auto [name, value] = acmeDNSRecord(domain, keyAuth);
  return CleanUpRecord(token, name, value);
}

// The solution's domain field carries the full record name here, not the certificate's domain as
// it does for HTTP-01.
Error acmeDNSChallenge::PresentRecord(const std::string& token, const std::string& name,
                                      const std::string& value) const {
  log::Debug("ACME deployed {} {}", name, value);
  return acmeDNSRun(*nc, routers, true, {.Name = token, .Domain = name, .Content = value}, kDNSDeploy);
}

// Unlike the HTTP-01 removal, this one sends the record's value along.
Error acmeDNSChallenge::CleanUpRecord(const std::string& token, const std::string& name,
                                      const std::string& value) const {
  return acmeDNSRun(*nc, routers, false, {.Name = token, .Domain = name, .Content = value}, kDNSUndeploy);
}

// ---- DNS propagation test ----

Error checkDnsTxt(const acme::DNSClient& client, const std::string& server, int port, const acme::dns::Query& query,
                  const std::string& expected) {
  auto reply = client.Exchange(query, acme::NameServer{.Host = server, .Port = port}.Address());
  if (!reply.ok()) return reply.err();
  for (const acme::dns::RR& rr : reply->Answer) {
    const auto* txt = std::get_if<acme::dns::TXT>(&rr.Data);
    // An answer can hold other record types, such as the CNAME that led to the TXT record.
    if (txt == nullptr) continue;
    std::string joined;
    // One string inside a TXT record holds at most 255 bytes, so a value of 300 bytes arrives as
    // 255 and 45 and matches only once joined.
    for (const std::string& s : txt->Txt) joined += s;
    // A name may carry several TXT records; one match is enough, and the others are passed over.
    if (joined == expected) {
      log::Debug("DNS propagation test: found match for ACME DNS challenge");
      return {};
    }
  }
  return Error::New(
      fmt::format("no expected TXT records found (DNS status: {})", acme::dns::RcodeText(reply->Rcode)));
}

namespace {

// Withdraws the test record when the test ends, whatever the outcome.
class testRecordGuard {
 public:
  // Places nothing itself, so it must be built only after the record was presented.
  testRecordGuard(const acmeDNSChallenge& provider, std::string name, std::string value)
      : provider_(provider), name_(std::move(name)), value_(std::move(value)) {}
  // A copy would withdraw the same record a second time.
  testRecordGuard(const testRecordGuard&) = delete;
  testRecordGuard& operator=(const testRecordGuard&) = delete;
  // The record name doubles as token, matching the call that placed it. The result is dropped
  // because a destructor has nobody to return it to.
  ~testRecordGuard() { (void)provider_.CleanUpRecord(name_, name_, value_); }

 private:
  // Held by reference, so the provider must outlive the guard; declaring the provider first
  // ensures that.
  const acmeDNSChallenge& provider_;
  std::string name_, value_;
};

}  // namespace

Error acmeVerifyDNS(std::shared_ptr<qnats::NatsHelper> nc, const std::vector<ds::Router>& routers,
                    const std::vector<std::string>& fqdns) {
  // Must come before the first name is taken, as an empty vector has no front element.
  if (fqdns.empty()) return Error::New("no fqdns to verify");
  std::vector<ds::Router> dnsRouters = acmeDNSChallenge::DNSRouters(routers);
  // Without this check, placing on no router would count as success and the test would poll in
  // vain.
  if (dnsRouters.empty()) return Error::New("no active DNS routers found");
  // The record as GetRecord finds it (a CNAME followed) is placed as it is.
  auto [name, value] = acme::GetRecord(fqdns.front(), std::string(kDNSPlacementTestKeyAuth));
  const acmeDNSChallenge provider(std::move(nc), std::move(dnsRouters));
  if (Error err = provider.PresentRecord(name, name, value)) return err;
  // From here on each return withdraws the record, including those for a missing name server or a
  // query that cannot be built.
  const testRecordGuard withdraw(provider, name, value);
  log::Debug("beginning ACME DNS propagation test for: {} with expected value {}", name, value);

  auto ns = acme::GetNameServer();
  if (!ns.ok()) return ns.err();
  auto query = acme::dns::NewQuery(name, acme::dns::kTypeTXT);
  if (!query.ok()) return query.err();
  const acme::DNSClient client;
  Error last;
  for (int i = 0; i < kPropagationTries; ++i) {
    // Each try overwrites the last error, so the final message gives the cause of the last try
    // only.
    last = checkDnsTxt(client, ns->Host, ns->Port, *query, value);
    if (!last) return {};
    std::this_thread::sleep_for(kPropagationPause);
  }
  Error failed = Errorf("DNS propagation test failed for: TXT {} :: {}", query->Name, last);
  log::Debug("{}", failed.text());
  return failed;
}

}  // namespace tulmar::tulmar
