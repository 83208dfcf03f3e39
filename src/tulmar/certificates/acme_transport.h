#pragma once
// CA traffic through an agent: the server has no route of its own to an ACME
// certificate authority, so every HTTP exchange of the ACME client is one
// bus request to one agent, which performs it and replies with the response
// record (ds::NATSHTTPRequest out, ds::NATSHTTPResponse back).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "acme/acme_client.h"
#include "acme/transport.h"
#include "ds/agents.h"
#include "helpers/duration.h"
#include "helpers/res.h"
#include "qnats/nats_helper.h"
#include "qnats/subject.h"

namespace tulmar::dbl {
class DBL;
}

namespace tulmar::tulmar {

// One per ACME client; never changed after it is built, so RoundTrip may run
// on several threads at once, each call on a reply subject of its own.
class AgentHTTPTransporter final : public acme::HttpTransport {
 public:
  AgentHTTPTransporter(std::shared_ptr<const qnats::SubjectGenerator> subjectGen,
                       std::shared_ptr<qnats::NatsHelper> nc, helpers::Duration timeout,
                       qnats::ReplyAddress replyAddress, std::string debugInfo)
      : SubjectGen(std::move(subjectGen)), nc(std::move(nc)), Timeout(timeout),
        ReplyAddress(std::move(replyAddress)), DebugInfo(std::move(debugInfo)) {}

  // A response for every status the agent got; an error when no reply came
  // within Timeout, the reply did not decode, or the agent reports an error.
  // Nothing is retried.
  helpers::Res<acme::HttpResponse> RoundTrip(const acme::HttpRequest& request) override;

  const std::shared_ptr<const qnats::SubjectGenerator> SubjectGen;  // of the carrying agent
  const std::shared_ptr<qnats::NatsHelper> nc;
  const helpers::Duration Timeout;  // the wait for the agent's reply
  const qnats::ReplyAddress ReplyAddress;
  const std::string DebugInfo;  // purpose, for log lines and errors ("cert ID 9")
};

// The agent that carries an organisation's CA traffic: agent `agentID` when
// the organisation may see it (whatever its state), else, for id 0, one of
// its visible Running agents picked at random.
helpers::Res<ds::Agent> acmeGetProxyAgent(const dbl::DBL& db, int64_t orgID, int64_t agentID);

// An ACME client for `dirUrl` whose traffic goes through `agent` over the
// server's bus connection `nc`, each exchange waiting at most nats-timeout;
// its debug text is `purpose` applied to `args` ("cert ID {}", id).
helpers::Res<std::shared_ptr<acme::Client>> acmeNatsClientText(std::shared_ptr<qnats::NatsHelper> nc, const std::string& dirUrl,
                                              std::string debugInfo, const ds::Agent& agent);
template <class... A>
helpers::Res<std::shared_ptr<acme::Client>> acmeNatsClient(std::shared_ptr<qnats::NatsHelper> nc, const std::string& dirUrl,
                                          const ds::Agent& agent, fmt::format_string<A...> purpose, A&&... args) {
  return acmeNatsClientText(std::move(nc), dirUrl, fmt::format(purpose, std::forward<A>(args)...), agent);
}

}  // namespace tulmar::tulmar
