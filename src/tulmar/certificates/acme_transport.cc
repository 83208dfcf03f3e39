/*
 * Lets an ACME client reach its certificate authority through an agent on the bus. A caller first
 * picks the agent, then builds a client bound to it; from then on each HTTP exchange of that
 * client is turned into a request record, sent to the agent, and its reply turned back into an
 * HTTP response. Error statuses from the authority are logged but still returned as responses,
 * while bus failures and errors the agent reports come back as errors.
 */
#include "tulmar/certificates/acme_transport.h"

#include <chrono>
#include <map>
#include <random>
#include <string_view>
#include <vector>

#include "args/args.h"
#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/rows.h"
#include "dbl/sqlquery.h"
#include "helpers/error.h"
#include "helpers/text.h"
#include "log/log.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;
using helpers::Res;

namespace {

// The body head an error line shows of a failed CA response.
constexpr size_t kLoggedBodyBytes = 1024;

ds::Map<std::string, ds::List<std::string>> acmeWireHeader(const acme::Header& h) {
  std::map<std::string, ds::List<std::string>> out;
  for (const auto& [name, values] : h) out.emplace(name, values);
  return out;
}

// Both the map and each list in it may be null on the wire: a null map gives an empty header, and
// a null list keeps its name with no values.
acme::Header acmeClientHeader(const ds::Map<std::string, ds::List<std::string>>& h) {
  acme::Header out;
  if (!h) return out;
  for (const auto& [name, values] : *h) out.emplace(name, values.value_or(std::vector<std::string>{}));
  return out;
}

// Why a CA refused, as far as the Part lets a log line show it.
void acmeLogFailedResponse(const acme::Header& header, const std::string& body) {
  if (std::string retry = acme::HeaderValue(header, "Retry-After"); !retry.empty())
    log::Error("HTTP response header Retry-After: {}", retry);
  // Walks the whole header to compare names without regard to case, and logs each value on its own
  // line.
  for (const auto& [name, values] : header)
    if (helpers::AsciiEqualFold(name, "Via"))
      for (const std::string& v : values) log::Error("HTTP response 'Via' header: {}", v);
  // The view cuts without copying, and a body shorter than the limit is shown whole.
  log::Error("HTTP Response body: {}", std::string_view(body).substr(0, kLoggedBodyBytes));
}

}  // namespace

Res<acme::HttpResponse> AgentHTTPTransporter::RoundTrip(const acme::HttpRequest& request) {
  ds::NATSHTTPRequest out;
  out.Method = request.method;
  out.URL = request.url;
  out.Header = acmeWireHeader(request.header);
  // A request without a body leaves the field unset, which keeps it distinct from one with an
  // empty body.
  if (request.body) out.Body = ds::Bytes(*request.body);
  // This limit travels with the request for the agent; the wait for the agent's reply is bounded
  // separately by the Timeout member.
  out.Timeout = args::GetTulmarHttpTimeout();

  // A steady clock keeps the measured time right even if the system time is changed meanwhile.
  const auto start = std::chrono::steady_clock::now();
  const std::string subject = SubjectGen->AgentHTTPRequest();
  ds::NATSHTTPResponse in;
  if (Error err = nc->Request(subject, out, &in, ReplyAddress.Generate(), Timeout)) return err;
  const std::string took =
      Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()}
          .String();
  // The bus exchange worked but the agent reports a failure, so no status or body is passed on.
  if (!in.Error.empty()) return Errorf("NATS HTTP ({}) error: {}, took {}", DebugInfo, in.Error, took);

  acme::HttpResponse resp;
  resp.status = static_cast<int>(in.StatusCode);
  resp.header = acmeClientHeader(in.Header);
  resp.body = in.Body.data.value_or(std::string());
  // The status decides only what is logged: 200 gives a debug line, 404 an error line with header
  // and body details, 600 the error line alone. The caller gets the response in each case.
  if (in.StatusCode < 400) {
    log::Debug("HTTP request ({}) NATS subject {}, URL {}, response code {}, took {} ", DebugInfo, subject,
               request.url, in.StatusCode, took);
  } else {
    log::Error("HTTP client error ({}) NATS subject {}, URL {}, response code {}, took {} ", DebugInfo, subject,
               request.url, in.StatusCode, took);
    if (in.StatusCode <= 599) acmeLogFailedResponse(resp.header, resp.body);
  }
  return resp;
}

Res<ds::Agent> acmeGetProxyAgent(const dbl::DBL& db, int64_t orgID, int64_t agentID) {
  if (agentID != 0) {
    auto agent = db.Agents.GetByIDSecure(orgID, agentID);
    if (agent.ok()) return agent;
    // A missing row gets a message of its own, to tell a wrong ID from a failing database.
    if (helpers::Is(agent.err(), dbl::ErrNoRows)) return Errorf("agent with ID: {} not found", agentID);
    return Errorf("failed to get agent for ACME communication. Agent-ID: {}, err :: {}", agentID, agent.err());
  }
  dbl::Query q = dbl::NewQuery();
  q.Where("state = ?", int64_t{1});
  auto page = db.Agents.GetByQuery(orgID, std::move(q));
  if (!page.ok()) return page.err();
  if (!page->Items || page->Items->empty()) return Error::New("no agents found to proxy ACME request");
  // Spreading the traffic needs no unpredictability.
  thread_local std::minstd_rand pick{std::random_device{}()};
  // Both bounds are inclusive, so three agents give 0 to 2. The check for an empty page above
  // keeps the subtraction from wrapping round.
  std::uniform_int_distribution<size_t> at(0, page->Items->size() - 1);
  return std::move((*page->Items)[at(pick)]);
}

// Fails only if the agent's subject cannot be built. The subject is fixed here, so the client
// stays with this agent for all its exchanges.
Res<std::shared_ptr<acme::Client>> acmeNatsClientText(std::shared_ptr<qnats::NatsHelper> nc, const std::string& dirUrl,
                                     std::string debugInfo, const ds::Agent& agent) {
  auto gen = qnats::New("agent", fmt::format("{}-{}", agent.PrivateTokenID, agent.Name));
  if (!gen.ok()) return Errorf("failed to get subject for agent {} :: {}", agent.Name, gen.err());
  // The transporter's wait is the whole request's time limit.
  auto transport = std::make_shared<AgentHTTPTransporter>(*gen, std::move(nc), args::GetNatsTimeout(),
                                                          qnats::ReplyAddress{"agent", ""}, std::move(debugInfo));
  return std::make_shared<acme::Client>(dirUrl, std::move(transport));
}

}  // namespace tulmar::tulmar
