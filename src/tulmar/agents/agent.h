#pragma once
// Agent: the session object of one live agent in this process, made by the
// registry (AgentHandler) on the agent's first valid message and removed by
// QuitAgent. It turns heartbeats and statistics into stored state: the
// agents row on first contact, the in-memory heartbeat, state changes with
// their deployment trigger, and the pending synchronisation work it hands to
// the registry's worker.
//
// The session runs no thread of its own. Heartbeats and statistics reports
// reach it through mailboxes that never make the intake wait (OfferHB,
// OfferStats): a heartbeat replaces the one still pending, reports queue a
// few deep. One drain per mailbox runs on the registry's work pool; hbLock
// and statsLock keep one of each running at a time. The registry's timer thread calls Tick
// once a second (the deployment-report flush under flushLock) and ends the
// session after 20 minutes without heartbeat or statistics.
//
// Locks: expectedSHAMu before sync.mu, never the reverse; the registry's
// mutex is never taken while either is held, except by the deployment
// engine, which takes the registry mutex first.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ds/agents.h"
#include "ds/groups.h"
#include "ds/heartbeat.h"
#include "ds/stats.h"
#include "helpers/error.h"
#include "helpers/time.h"
#include "qnats/subject.h"
#include "tokens/verify.h"
#include "tulmar/sessions/heartbeat_fold.h"
#include "tulmar/sessions/session_mailbox.h"

namespace tulmar::tulmar {

class AgentHandler;

// The synchronisation work a session has pending; every field under mu.
struct agentSync {
  std::mutex mu;  // also guards writes of the session's lastConfigSHA
  bool needConfigSync = false;
  bool needComputeSHA = false;
  bool needCleanStaleQGs = false;
  bool needResyncLostQGs = false;
  bool needStatusFields = false;
  ds::Agent agent;        // snapshot of the row for the work
  std::string configSHA;  // of the heartbeat that asked for a sync
  std::shared_ptr<const ds::Heartbeat> statusHB;

  // Any work flagged; the caller holds mu.
  bool pending() const {
    return needConfigSync || needComputeSHA || needCleanStaleQGs || needResyncLostQGs || needStatusFields;
  }
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // What the registry learnt of the token before the first message.
  struct Identity {
    std::string natsName;  // the registry key as received
    std::string name;      // the key without "<tokenID>-"
    int64_t tokenID = 0;   // 0: the system token
    std::string privKey;   // 64 bytes; empty for token 0
    tokens::PublicKey key;  // made once from privKey
    int64_t ownerOrgID = 0;
  };

  Agent(AgentHandler* ah, Identity id);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Makes the subject generator of the agent; its failure is logged
  // ("%s could not fetch subject for agent %s") and returned.
  helpers::Error Setup();

  // Statistics reports waiting for the session; more drop the oldest.
  static constexpr size_t kStatsBacklog = 4;
  // The hand-off, never waiting: the arrival renews lastMessage and the
  // heartbeat entry's time, the message goes to its mailbox and a drain is
  // posted unless one runs. False once the session stopped.
  bool OfferHB(ds::Heartbeat hb);
  bool OfferStats(ds::QuellorStatDescr report);
  // One heartbeat, dropped while another one of this session runs.
  void Heartbeat(ds::Heartbeat hb);
  // One statistics report, dropped while another one runs; nothing when
  // statistics are not collected.
  void Stats(ds::QuellorStatDescr report);

  // Deployment reports wait here for the next flush.
  void appendDeployed(ds::QTXDeploy report);
  void appendUndeployed(ds::QTXDeploy report);
  // Takes both batches and applies them (deployed reports, then undeployed
  // ones, each in arrival order); when any report was taken the registry's
  // routing debounce is marked. A report that fails ends only itself. When
  // a report made a row or changed a row's sha, mark or deployed flag, the
  // deployment reports counter is raised once, after the writes, so that
  // the next engine pass of every instance runs in full.
  void flushBatches();
  // One deployed report: the failure audit, the history, the pair's row
  // and the rolling upgrade's step. Failures are logged. True when the row
  // was made or its sha, mark or deployed flag changed.
  bool processDeployed(const ds::QTXDeploy& report);
  // One undeployed report: the pair's row (group, agentID) becomes not
  // deployed with the report's error; no row, no change. True when a
  // deployed row (or one that could not be read first) was written.
  bool processUndeployed(const ds::QTXDeploy& report);
  // Whether the agent's token lets it carry `group` (the token rule of
  // placement); a refusal is logged once at warning level, a failed check
  // at error level, and both give false. `kind` names the report.
  bool mayCarry(const ds::QTXGroup& group, const ds::QTXDeploy& report, std::string_view kind);

  // The timer's one-second step: a flush unless one is running.
  void Tick();
  // The end of the session: waits for a running flush, then flushes once
  // more. Later ticks do nothing.
  void Stop();

  // The deployment engine's fingerprint for this agent, under
  // expectedSHAMu; shaMismatchSince is left alone.
  void SetExpectedSHA(std::string sha);
  std::string ExpectedSHA();

  // "Agent <name>(PT: <tokenID>)".
  std::string LogObjLabel() const;

  // ---- Steps of the synchronisation work (sync.cc), run by the
  // registry's worker under the agent's synchronisation lock. ----
  // The status fields of a full heartbeat: static tags, loaded
  // configurations, cache-server state and version, and the base-URL
  // certificate when the agent reports another one.
  void handleStatusFields(const ds::Heartbeat& statusHB);
  // Makes the heartbeat's static tags those of `row`, creating unknown ones
  // in the owning organisation, in one transaction after the placement
  // check. Nothing for an empty list. On success `row` carries the new
  // tags; on an error nothing is written and `row` is unchanged.
  helpers::Error HandleStaticTags(ds::Agent& row, const ds::List<std::string>& names);
  // The deployment fingerprint the agent should report, from its states.
  void computeAndSetExpectedSHA(const std::vector<ds::QGState>& states);
  // Tells the agent which groups it may keep, unless a deploy is pending.
  void sendCleanStaleQGs(const std::vector<ds::QGState>& states, const ds::Agent& row);
  // Marks every state of the agent for re-deployment when one is deployed.
  void resyncLostQGs(const std::vector<ds::QGState>& states, const ds::Agent& row);
  // Whether the reported configurations differ from the stored ones
  // (matched by name).
  static bool hasLoadedQTXChanges(const ds::List<ds::LoadedQTX>& stored, const ds::List<ds::LoadedQTX>& reported);

  // ---- Fields, in the order of the session's description. ----
  AgentHandler* const ah;
  std::shared_ptr<const qnats::SubjectGenerator> subj;  // service "agent", name natsName
  std::vector<ds::QTXDeploy> deployedBatch;              // under batchMu
  std::vector<ds::QTXDeploy> undeployedBatch;            // under batchMu
  std::mutex batchMu;
  std::atomic<uint32_t> flushLock{0};
  const int64_t ownerOrgID;
  std::atomic<uint32_t> statsLock{0};
  std::atomic<uint32_t> hbLock{0};
  std::atomic<int64_t> agentID{0};
  const std::string name;
  const std::string natsName;
  const int64_t tokenID;
  const std::string privKey;
  const tokens::PublicKey pubKey;
  std::atomic<bool> quit{false};
  // The next four are touched by the heartbeat step only, one at a time.
  std::string lastSHA;
  std::string lastVersion;
  std::optional<helpers::Time> lastStatusReq;
  std::mutex expectedSHAMu;
  std::string expectedSHA;                         // under expectedSHAMu
  std::optional<helpers::Time> shaMismatchSince;   // under expectedSHAMu
  std::string lastConfigSHA;                       // under sync.mu
  std::atomic<int64_t> lastTokenCheck{0};          // Unix nanoseconds
  std::atomic<uint32_t> needInitialStatus{0};
  std::atomic<uint32_t> queued{0};
  agentSync sync;
  // Last heartbeat or statistics report handed over, Unix nanoseconds; the
  // silence timer runs from it.
  std::atomic<int64_t> lastMessage{0};
  std::shared_ptr<Mailbox<ds::Heartbeat>> hbBox = NewHeartbeatBox();
  std::shared_ptr<Mailbox<ds::QuellorStatDescr>> statsBox =
      std::make_shared<Mailbox<ds::QuellorStatDescr>>(kStatsBacklog);

 private:
  // The row of the agent and whether it was created now; `refused` when
  // the agent still signs with a token it was moved away from.
  struct rowResult {
    ds::Agent row;
    bool created = false;
    bool refused = false;
  };
  bool ValidUID(const ds::Heartbeat& hb);
  helpers::Res<rowResult> ensureAgentExists(const ds::Heartbeat& hb);
  ds::Agent handleStateChange(const ds::Heartbeat& hb, ds::Agent row);
  int64_t mirrorState(const std::vector<std::string>& columns, ds::Agent& row);
  void detectSHAMismatch(const ds::Heartbeat& hb, bool changed);
  void detectConfigSHAMismatch(const ds::Heartbeat& hb, const ds::Agent& row);
  void detectStaleQGs(const ds::Heartbeat& hb, const ds::Agent& row);
  void enqueueIfNeeded();
  void requestStatus(helpers::Time now);
  template <class T>
  bool offer(const std::shared_ptr<Mailbox<T>>& box, T item, std::atomic<uint64_t>& displaced,
             void (Agent::*run)(T), const std::function<bool(const T&)>& quick = {});
  // A heartbeat of a registered agent that changes neither its state nor
  // its version: its step touches memory only (and may publish), so the
  // intake runs it on its own thread. Called by the drain's owner only.
  bool quickHB(const ds::Heartbeat& hb) const;
  // The deployment-change trigger (AgentChangeState); its failure logged
  // with the text of the caller.
  void triggerDeploymentChange(bool fromSHAMismatch);
};

}  // namespace tulmar::tulmar
