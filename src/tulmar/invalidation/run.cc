// One run of a cache invalidation: the fan-out to the agents over one
// private inbox in batches of equal sequence number, the time limit, and
// the final state.
//
// Replies are trusted only so far: a result is stored under this run's
// invalidation and the replying agent's name, and only a reply from an agent
// the batch still awaits counts. Every request gets its own reply read, so
// an agent with several groups is done once all of its requests are.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbl/deployment_histories.h"
#include "dbl/invalidation_errors.h"
#include "dbl/invalidations.h"
#include "dbl/qg_states.h"
#include "dbl/qtx_groups.h"
#include "ds/enums.h"
#include "ds/invalidations.h"
#include "ds/json.h"
#include "helpers/time.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tulmar/qtx/eligibility.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

namespace {

using helpers::Duration;
using helpers::Error;
using InvState = ds::InvalidationState;

constexpr std::string_view kTTLReached = "Execute TTL reached";
// How often a retry in progress refreshes its row: well inside the retry
// pass's stale threshold of nats-timeout plus 2 s.
constexpr Duration kRetryBeat{Duration::kSecond};

// The fan-out's signal to the run; room for one.
struct doneSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void Signal() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  // False when `d` passed first.
  bool WaitFor(Duration d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::nanoseconds(d.ns), [&] { return done; });
  }
};

// An agent of the batch's sent set: its requests still unanswered, whether a
// reply left something unfinished, and its results not yet stored.
struct sentAgent {
  ds::AgentInvalidation agent;
  int awaited = 0;
  bool unfinished = false;
  std::vector<ds::InvalidationError> results;
};

// State 3 on the time limit; the caller holds the write lock.
void failOnTTL(ds::Invalidation& inv) {
  inv.State = InvState::Failed;
  if (!inv.TulmarErrors) inv.TulmarErrors.emplace();
  inv.TulmarErrors->emplace_back(kTTLReached);
}

}  // namespace

void resolveState(ds::Invalidation& inv, bool success) {
  std::unique_lock lock(inv.Mu);
  if (success) {
    inv.State = InvState::Succeeded;
  } else if (inv.State == InvState::Running) {
    inv.State = inv.MonitorAgents ? InvState::WaitingRetry : InvState::Failed;
  } else if (inv.State == InvState::Retrying) {
    inv.State = InvState::WaitingRetry;
  }
}

void Tulmar::Invalidate(std::shared_ptr<ds::Invalidation> inv, std::vector<ds::AgentInvalidation> agents) {
  if (!inv) return;
  helpers::Time end;
  bool retry = false;
  {
    std::shared_lock lock(inv->Mu);
    if (inv->State != InvState::Running && inv->State != InvState::Retrying) return;
    end = inv->CreatedAt.value_or(helpers::Time()).Add(inv->ExecuteTTL.ns);
    retry = inv->State == InvState::Retrying;
  }
  const int64_t left = end.Sub(helpers::Now());

  std::unique_lock lock(inv->Mu, std::defer_lock);
  if (left < 0) {
    lock.lock();
    failOnTTL(*inv);
  } else {
    auto done = std::make_shared<doneSignal>();
    invalidationFanOuts.fetch_add(1);
    std::thread([this, inv, agents = std::move(agents), done]() mutable {
      try {
        doInvalidate(inv, std::move(agents));
      } catch (const std::exception& e) {
        log::Error("invalidation {} failed: {}", inv->ID, e.what());
      } catch (...) {
        log::Error("invalidation {} failed", inv->ID);
      }
      // Out of the count before the run may go on to store and a next run
      // may start.
      invalidationFanOuts.fetch_sub(1);
      done->Signal();
    }).detach();
    // A retry that lasts longer than the retry pass's stale threshold (one
    // wait of nats-timeout per silent agent of a batch) shows it is alive,
    // so that no pass, here or on another instance, starts it again.
    bool finished = false;
    for (int64_t waited = 0; !finished && waited < left;) {
      const int64_t step = retry ? std::min(left - waited, kRetryBeat.ns) : left;
      finished = done->WaitFor(Duration{step});
      waited += step;
      if (!finished && retry)
        if (Error e = dbl->Invalidations.KeepRetryAlive(inv->ID))
          log::Warning("invalidation {}: could not refresh the retry in progress: {}", inv->ID, e);
    }
    // Held from here to the store: a late fan-out must not slip in between.
    lock.lock();
    if (!finished) failOnTTL(*inv);
  }
  if (Error e = dbl->Invalidations.Upsert(*inv, false, 0, 0)) {
    if (e.Is(dbl::ErrInvalidationNotFound))
      log::Warning("invalidation already removed, ignoring updating: {}", e);
    else
      log::Error("db error while upserting invalidation: {}", e);
  }
}

void Tulmar::doInvalidate(const std::shared_ptr<ds::Invalidation>& inv, std::vector<ds::AgentInvalidation> agents) {
  // Each distinct text once per run, in the log and in the record.
  std::set<std::string> seen;
  auto record = [&](const std::string& text) {
    if (!seen.insert(text).second) return false;
    log::Error("{}", text);
    inv->AppendTulmarErr(text);
    return true;
  };

  const std::string inbox = nc->NewRespInbox();
  auto subscribed = nc->SubSync(inbox);
  if (!subscribed.ok()) {
    record(fmt::format("nats subscribe error, {}", subscribed.err()));
    resolveState(*inv, false);
    return;
  }
  struct unsubscribe {
    std::shared_ptr<qnats::NatsSubHelper> sub;
    ~unsubscribe() {
      if (Error e = sub->Unsubscribe()) log::Error("failed to unsubscribe {}", e);
    }
  } const hold{*subscribed};
  qnats::NatsSubHelper& sub = *hold.sub;

  ds::QTXGroup group;
  if (inv->QTXGroupID > 0) {
    auto g = dbl->QTXGroups.GetByID(0, inv->QTXGroupID);
    if (!g.ok()) {
      record(fmt::format("db error while retrieving QTXGroup for invalidation. Error: {}", g.err()));
      resolveState(*inv, false);
      return;
    }
    group = std::move(*g);
  }
  {
    std::unique_lock lock(inv->Mu);
    inv->TulmarErrors = ds::EmptyList<std::string>();
  }

  std::stable_sort(agents.begin(), agents.end(), [](const ds::AgentInvalidation& a, const ds::AgentInvalidation& b) {
    return a.SequenceNumber < b.SequenceNumber;
  });
  const Duration timeout = args::GetNatsTimeout();
  std::map<int64_t, std::string> reasons;
  std::vector<ds::AgentInvalidation> unfinished;
  bool success = true;

  // One InsertBulk per agent and batch, under this run's id and the name the
  // batch addressed, so that no reply can touch another invalidation's rows
  // or another agent's.
  auto store = [&](sentAgent& s) {
    if (s.results.empty()) return;
    for (ds::InvalidationError& e : s.results) {
      e.InvalidationID = inv->ID;
      e.AgentName = s.agent.Agent.Name;
    }
    if (Error e = dbl->InvalidationErrors.InsertBulk(s.results))
      record(fmt::format("db error while updating invalidation errors: {}", e));
    s.results.clear();
  };

  for (size_t first = 0; first < agents.size();) {
    size_t next = first;
    while (next < agents.size() && agents[next].SequenceNumber == agents[first].SequenceNumber) ++next;

    std::map<std::string, sentAgent> sent;
    int published = 0;
    for (size_t i = first; i < next; ++i) {
      const ds::AgentInvalidation& a = agents[i];
      InvalidationSend r = trySendInvalidationToAgent(inbox, inv, group, a);
      // Replies to what went out before a failure still come and are read.
      published += r.sent;
      if (r.err) {
        if (record(r.err.text())) reasons[a.AgentID] = r.err.text();
        success = false;
        continue;
      }
      if (r.sent > 0) {
        auto [it, added] = sent.try_emplace(a.Agent.Name);
        if (added) it->second.agent = a;
        it->second.awaited += r.sent;
      } else if (r.skipped) {
        unfinished.push_back(a);
        reasons[a.AgentID] = fmt::format("Could not send invalidation request to agent: ({}){} with state: {}",
                                         a.AgentID, a.Agent.Name, ds::NodeStateText(a.Agent.State));
      }
    }

    for (int i = 0; i < published; ++i) {
      auto msg = sub.NextMsg(timeout);
      if (!msg.ok()) {
        record(fmt::format("Could not read nats message. Error: {}", msg.err()));
        success = false;
        continue;
      }
      auto reply = ds::Unmarshal<ds::InvalidationResponse>(msg->Data);
      if (!reply.ok()) {
        record(fmt::format("cannot unmarshal json from agent: {}", reply.err()));
        success = false;
        continue;
      }
      // Only an agent this batch still awaits may answer.
      auto it = sent.find(reply->AgentName);
      if (it == sent.end() || it->second.awaited == 0) continue;
      sentAgent& s = it->second;
      --s.awaited;
      bool failed = false;
      if (reply->Errors) {
        for (ds::InvalidationError& e : *reply->Errors) {
          if (e.StatusCode == 0) s.unfinished = true;
          else if (e.StatusCode != 200) failed = true;
          s.results.push_back(std::move(e));
        }
      }
      if (s.awaited == 0 || failed) store(s);
      if (failed) {
        for (auto& [name, other] : sent) store(other);
        std::unique_lock lock(inv->Mu);
        inv->State = InvState::Failed;
        return;
      }
    }

    for (auto& [name, s] : sent) {
      store(s);
      if (s.awaited > 0 || s.unfinished) unfinished.push_back(s.agent);
    }
    bool anyErrors = false;
    {
      std::shared_lock lock(inv->Mu);
      anyErrors = inv->TulmarErrors && !inv->TulmarErrors->empty();
    }
    if (anyErrors)
      for (const ds::AgentInvalidation& u : unfinished) reasons.try_emplace(u.AgentID, "Unknown");
    first = next;
    if (!unfinished.empty()) {
      unfinished.insert(unfinished.end(), agents.begin() + static_cast<std::ptrdiff_t>(next), agents.end());
      success = false;
      break;
    }
  }

  if (inv->MonitorAgents) {
    std::unique_lock lock(inv->Mu);
    inv->MonitoredAgents = std::move(unfinished);
    inv->MonitoringReasons = std::move(reasons);
  }
  resolveState(*inv, success);
}

Tulmar::InvalidationSend Tulmar::trySendInvalidationToAgent(const std::string& inbox,
                                                            const std::shared_ptr<ds::Invalidation>& inv,
                                                            const ds::QTXGroup& group,
                                                            const ds::AgentInvalidation& agent) {
  InvalidationSend out;
  std::vector<ds::Domain> domains;
  {
    std::shared_lock lock(inv->Mu);
    if (inv->Domains) domains = *inv->Domains;
  }
  auto histories = dbl->DeploymentHistories.GetAllByAgentIDAndDomains(agent.AgentID, &group, domains);
  if (!histories.ok()) {
    out.err = helpers::Errorf("db error while retrieving deployment history. Error: {}", histories.err());
    return out;
  }
  auto states = dbl->QGStates.GetAllByAgentID(agent.AgentID);
  if (!states.ok()) {
    out.err = helpers::Errorf("db error while retrieving qg states. Error: {}", states.err());
    return out;
  }
  const std::vector<ds::DeploymentHistory> noHistories;
  const std::vector<ds::DeploymentHistory>& hist = *histories ? **histories : noHistories;

  size_t handled = 0;
  if (*states) {
    for (const ds::QGState& st : **states) {
      auto h = std::find_if(hist.begin(), hist.end(),
                            [&](const ds::DeploymentHistory& d) { return d.QTXGroupID == st.QTXGroupID; });
      if (h == hist.end() || !st.Deployed || agent.Agent.State != ds::NodeState::Running) continue;

      ds::Invalidation payload;
      {
        std::shared_lock lock(inv->Mu);
        payload.ID = inv->ID;
        payload.Method = inv->Method;
        payload.Paths = inv->Paths;
        payload.ExecuteTTL = inv->ExecuteTTL;
        payload.Headers = inv->Headers;
        payload.CreatedAt = inv->CreatedAt;
      }
      auto g = dbl->QTXGroups.GetByID(0, h->QTXGroupID);
      if (!g.ok()) {
        out.err = helpers::Errorf("db error while retrieving qg, {}", g.err());
        return out;
      }
      // Whatever the group states say, only an agent that may carry the
      // group is sent its domains.
      auto allowed = AgentMayCarryQG(*dbl, agent.Agent.PrivateTokenID, *g);
      if (!allowed.ok()) {
        out.err = helpers::Errorf("db error while checking qg {} for agent, {}", g->ID, allowed.err());
        return out;
      }
      if (!*allowed) {
        log::Warning("invalidation {}: agent {} may not carry QG {}, nothing sent for it", payload.ID, agent.AgentID,
                     g->ID);
        ++handled;
        continue;
      }
      std::vector<ds::Domain> mine;
      if (g->Root) {
        mine = domains;
      } else if (g->Domains) {
        for (const ds::Domain& d : domains) {
          auto own = std::find_if(g->Domains->begin(), g->Domains->end(),
                                  [&](const ds::Domain& gd) { return gd.ID == d.ID; });
          if (own != g->Domains->end()) mine.push_back(*own);
        }
      }
      if (!mine.empty()) {
        payload.Domains = std::move(mine);
        auto gen = qnats::New("agent", fmt::format("{}-{}", agent.Agent.PrivateTokenID, agent.Agent.Name));
        if (!gen.ok()) {
          out.err = helpers::Errorf("failed to get subject for agent, {}", gen.err());
          return out;
        }
        auto body = ds::Marshal(payload);
        Error e = body.ok() ? nc->PublishRequest((*gen)->AgentInvalidation(), inbox, *body) : body.err();
        if (e) {
          out.err = helpers::Errorf("failed to send to subject for agent, {}", e);
          return out;
        }
        ++out.sent;
      }
      ++handled;
    }
  }
  out.skipped = hist.size() != handled && inv->MonitorAgents;
  return out;
}

}  // namespace tulmar::tulmar
