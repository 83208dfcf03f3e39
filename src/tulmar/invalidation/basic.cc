// The basic invalidation data: which agents serve each deployed domain, so
// that the API gateways can send simple invalidations to the agents
// themselves.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "helpers/error.h"
#include "helpers/quote.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/server.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Res;

// There are three results: an error, an empty optional when another pass holds
// basicInvalidationLock, or the data. Callers test ok() first and then the optional, since a
// skipped pass is not a failure.
Res<std::optional<ds::BasicInvalidationData>> Tulmar::getBasicInvalidationData() {
  TaskGuard guard(basicInvalidationLock);
  if (!guard) {
    log::Debug("BasicInvalidationLock is held, skipping as the operation is already in progress");
    return std::optional<ds::BasicInvalidationData>();
  }
  if (dbl == nullptr) return Error::New("Could not retrieve agents, no database handle");
  auto rows = dbl->Agents.GetForBasicInvalidation();
  if (!rows.ok()) return helpers::Errorf("Could not retrieve agents, {}", rows.err());
  ds::BasicInvalidationData data;
  // Both containers exist even when the query returns no rows, so a reader gets empty collections
  // and not absent ones.
  data.DomainToAgents.emplace();
  data.Agents.emplace();
  for (const ds::BasicInvalidationDB& row : *rows) {
    ds::BasicInvalidationAgent agent{.AgentID = row.AgentID,
                                     .AgentName = row.AgentName,
                                     .AgentSubject = fmt::format("{}-{}", row.AgentPrivateTokenID, row.AgentName)};
    // An agent without domains still enters Agents; it just appears under no domain.
    data.Agents->push_back(agent);
    if (!row.Domains) continue;
    for (const std::string& fqdn : *row.Domains) {
      // operator[] creates an unset list the first time a domain is seen, hence the emplace. If
      // agents 1 and 2 both serve a.example, that one key ends with a list of two, in row order.
      auto& list = (*data.DomainToAgents)[fqdn];
      if (!list) list.emplace();
      list->push_back(agent);
    }
  }
  return std::optional<ds::BasicInvalidationData>(std::move(data));
}

void Tulmar::BasicInvalidationRequest(const std::string&, const std::string& reply, std::string payload) {
  // Quoted: a payload with line ends would otherwise forge log lines.
  log::Debug("request for basic invalidation data by api-gw {}", helpers::quote(payload));
  auto data = getBasicInvalidationData();
  if (!data.ok()) {
    log::Error("{}", data.err());
    return;
  }
  // A skipped pass, like a failed one, sends no answer, so the requester must cope with silence on
  // its reply subject.
  if (!*data || nc == nullptr) return;
  Error err = nc->Publish(reply, **data);
  if (err && apih) apih->HandleNatsError(err);
}

void Tulmar::BasicInvalidationUpdate() {
  log::Debug("sending basic invalidation data to the api-gw's");
  auto data = getBasicInvalidationData();
  if (!data.ok()) {
    log::Error("{}", data.err());
    return;
  }
  // A pass already under way turns this update into a no-op.
  if (!*data) return;
  auto gen = qnats::New("apigw", "");
  if (!gen.ok()) {
    log::Error("Failed to get subj generator for apigw {}", gen.err());
    return;
  }
  if (nc == nullptr) return;
  Error err = nc->Publish((*gen)->APIGWBasicInvalidationUpdate(), **data);
  if (err && apih) apih->HandleNatsError(err);
}

}  // namespace tulmar::tulmar
