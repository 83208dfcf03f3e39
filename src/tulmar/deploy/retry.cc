// Resends of deploys that an agent reported failed (with a back-off that
// grows with the attempts) and of deploys that were never answered.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/qg_states.h"
#include "dbl/qtx_groups.h"
#include "helpers/duration.h"
#include "log/log.h"
#include "tulmar/agents/handler.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Error;
using helpers::Time;

namespace {

// Picks the state rows that need another deploy and sends them again. Failed rows carry an error
// text and must pass a back-off; lost rows have neither an error nor a DeployedAt and are resent
// without one. In both cases the agent must be Running. selectResends sorts a list handed to it,
// while doRetryOnly loads the rows itself, leaves pairs that are not desired to a full pass, and
// then drives both resend methods. These raise and store Retries and LastRetry before they call
// Deploy, so the next back-off test counts the attempt.
constexpr int64_t kRetryForever = std::numeric_limits<int64_t>::max();

// Nanoseconds from `t` to `now`; an absent or zero time is infinitely long ago.
int64_t retrySince(const std::optional<Time>& t, Time now) {
  if (!t || t->IsZero()) return kRetryForever;
  return now.Sub(*t);
}

// deploy-retry-time x retries, saturating.
int64_t retryBackoff(int64_t retryTime, int64_t retries) {
  int64_t out = 0;
  // With a retry time of 60 s, or 60,000,000,000 ns, 153,722,868 retries no longer fit in 64 bits.
  // Equal signs mean the true product is positive, so it is clamped to the largest value instead
  // of wrapping to a negative back-off that would pass at once.
  if (__builtin_mul_overflow(retryTime, retries, &out))
    return (retryTime < 0) == (retries < 0) ? kRetryForever : std::numeric_limits<int64_t>::min();
  return out;
}

bool retryAgentRunning(const AgentHandler::AgentsByID& agents, int64_t agentID) {
  // An agent missing from the map counts as not running, so its rows are not chosen.
  auto it = agents.find(agentID);
  return it != agents.end() && it->second.State == ds::NodeState::Running;
}

// Back-off tests 2 and 3 of a failed row.
bool retryBackoffPassed(const ds::QGState& row, Time now) {
  const int64_t retryTime = args::GetTulmarDeployRetryTime().ns;
  const int64_t retryMax = args::GetTulmarDeployRetryMax().ns;
  if (retrySince(row.LastFailed, now) <= retryTime) return false;
  const int64_t sinceRetry = retrySince(row.LastRetry, now);
  // With a retry time of 60 s and a maximum of 600 s, a row with 3 retries waits until more than
  // 180 s have passed since the last one. At 20 retries the product is 1200 s, but anything over
  // 600 s passes through the second test.
  return sinceRetry > retryBackoff(retryTime, row.Retries) || sinceRetry > retryMax;
}

// The error text is what separates a failed row from a lost one, so a row can't be both.
bool retryFailed(const ds::QGState& row) { return !row.Deployed && !row.Error.empty(); }

}  // namespace

bool AgentHandler::retryDue(const ds::QGState& row, const AgentsByID& agents, Time now) {
  return retryFailed(row) && retryBackoffPassed(row, now) && retryAgentRunning(agents, row.AgentID);
}

// A row that has a DeployedAt from an earlier success is not taken as lost, even if it is
// undeployed now.
bool AgentHandler::lostDeploy(const ds::QGState& row, const AgentsByID& agents) {
  return !row.Deployed && row.Error.empty() && !row.DeployedAt && retryAgentRunning(agents, row.AgentID);
}

AgentHandler::Resends AgentHandler::selectResends(const ds::Request& req, const std::vector<ds::QGState>& candidates,
                                                  const AgentsByID& agents) const {
  const Time now = helpers::Now();
  const int64_t retryTime = args::GetTulmarDeployRetryTime().ns;
  const int64_t retryMax = args::GetTulmarDeployRetryMax().ns;
  Resends out;
  for (const ds::QGState& row : candidates) {
    if (row.Deployed || !retryFailed(row)) continue;
    if (!retryBackoffPassed(row, now)) {
      const int64_t since = retrySince(row.LastFailed, now);
      const std::string lastFailed = since == kRetryForever ? "none" : helpers::FormatDuration(Duration{since});
      // Used for the debug line only; the decision to skip has already been made by
      // retryBackoffPassed.
      Duration next = args::GetCompileTimeout();
      if (row.Retries != 0) next = Duration{retryBackoff(retryTime, row.Retries) < retryMax ? retryTime : retryMax};
      log::Debug("{} qg {} failed previously, skipping (last failed: {} Next attempt: {})", req.TraceID, row.QTXGroupID,
                 lastFailed, next);
      continue;
    }
    // Tested after the back-off, so a waiting row is logged even when its agent is down. The lists
    // hold copies, which the resend methods may change freely.
    if (retryAgentRunning(agents, row.AgentID)) out.retries.push_back(row);
  }
  for (const ds::QGState& row : candidates)
    if (lostDeploy(row, agents)) out.lost.push_back(row);
  return out;
}

void AgentHandler::resendLostDeploys(const ds::Request& req, std::vector<ds::QGState>& rows, const AgentsByID& agents,
                                     const GroupsByID& groups, std::string_view pass) {
  for (ds::QGState& row : rows) {
    auto group = groups.find(row.QTXGroupID);
    if (group == groups.end()) {
      log::Error("{} {}QTXGroup {} not found in full QG data, skipping lost deploy retry", req.TraceID, pass,
                 row.QTXGroupID);
      continue;
    }
    auto agent = agents.find(row.AgentID);
    if (agent == agents.end()) continue;  // chosen only with its agent Running
    ++row.Retries;
    row.LastRetry = helpers::Now();
    // Stored before the deploy goes out. A failed store is only logged and the deploy is still
    // sent, so the stored counters then lag behind the attempts.
    if (Error err = tulmar->dbl->QGStates.Update(row, {"LastRetry", "Retries"}))
      log::Error("{} {}failed to update LastRetry for lost deploy QGState {}", req.TraceID, pass, err);
    log::Debug("{} {}qg {} lost deploy message, retrying on agent {}", req.TraceID, pass, row.QTXGroupID, row.AgentID);
    Deploy(agent->second, group->second, row.SHA, req);
  }
}

void AgentHandler::resendRetries(const ds::Request& req, std::vector<ds::QGState>& rows, const AgentsByID& agents,
                                 const GroupsByID& groups, std::string_view pass) {
  for (ds::QGState& row : rows) {
    auto group = groups.find(row.QTXGroupID);
    if (group == groups.end()) {
      log::Error("{} {}QTXGroup {} not found in full QG data, skipping retry", req.TraceID, pass, row.QTXGroupID);
      continue;
    }
    auto agent = agents.find(row.AgentID);
    if (agent == agents.end()) continue;  // chosen only with its agent Running
    ++row.Retries;
    const Time now = helpers::Now();
    // Must be measured before LastRetry is overwritten below, or the log line would always show a
    // gap of zero.
    const int64_t since = retrySince(row.LastRetry, now);
    const std::string last =
        since == kRetryForever ? "" : fmt::format("(last retry {})", helpers::FormatDuration(Duration{since}));
    log::Debug("{} {}qg {} failed previously, attempt {} on agent {} {}", req.TraceID, pass, row.QTXGroupID,
               row.Retries, row.AgentID, last);
    row.LastRetry = now;
    if (Error err = tulmar->dbl->QGStates.Update(row, {"LastRetry", "Retries"}))
      log::Error("{} {}failed to update LastRetry for QGState {}", req.TraceID, pass, err);
    Deploy(agent->second, group->second, row.SHA, req);
  }
}

// Returns true only when it got as far as the resends. False covers both nothing due and a failed
// load.
bool AgentHandler::doRetryOnly(const ds::Request& req) {
  constexpr std::string_view kPass = "doRetryOnly: ";
  dbl::DBL& db = *tulmar->dbl;
  auto states = db.QGStates.GetAll();
  if (!states.ok()) {
    log::Error("{} doRetryOnly: failed to load QGStates: {}", req.TraceID, states.err());
    return false;
  }
  auto all = db.Agents.GetAll();
  if (!all.ok()) {
    log::Error("{} doRetryOnly: failed to load Agents: {}", req.TraceID, all.err());
    return false;
  }
  AgentsByID agents;
  for (ds::Agent& a : *all) agents.emplace(a.ID, std::move(a));

  const Time now = helpers::Now();
  Resends due;
  bool strays = false;
  if (states->has_value())
    for (const ds::QGState& row : **states) {
      // A row the last full pass did not want (made by a report since) may
      // be on an agent the group must not reach: the full pass removes it.
      if (!std::binary_search(desiredPairs.begin(), desiredPairs.end(), vsKey{row.AgentID, row.QTXGroupID})) {
        log::Debug("{} doRetryOnly: qg {} on agent {} is not a desired pair, left to a full pass", req.TraceID,
                   row.QTXGroupID, row.AgentID);
        strays = true;
        continue;
      }
      if (retryDue(row, agents, now))
        due.retries.push_back(row);
      else if (lostDeploy(row, agents))
        due.lost.push_back(row);
    }
  // Placed before the early return, so that stray rows have their effect even when nothing is due
  // for a resend.
  if (strays) forgetGate();
  if (due.retries.empty() && due.lost.empty()) return false;

  std::vector<int64_t> ids;
  std::unordered_set<int64_t> seen;
  // A group that failed on three agents appears in three rows but is fetched once.
  for (const auto* list : {&due.lost, &due.retries})
    for (const ds::QGState& row : *list)
      if (seen.insert(row.QTXGroupID).second) ids.push_back(row.QTXGroupID);
  auto full = db.QTXGroups.GetByIDsWithSourceCertificate(0, ids);
  // No counter has been touched yet, so the rows remain due and a later call can pick them up
  // again.
  if (!full.ok()) {
    log::Error("{} doRetryOnly: failed to load full QTXGroup data: {}", req.TraceID, full.err());
    return false;
  }
  GroupsByID groups;
  if (full->has_value())
    for (ds::QTXGroup& g : **full) groups.emplace(g.ID, std::move(g));

  resendLostDeploys(req, due.lost, agents, groups, kPass);
  resendRetries(req, due.retries, agents, groups, kPass);
  if (tulmar->rh) tulmar->rh->deployAll(0);
  return true;
}

}  // namespace tulmar::tulmar
