// The rolling upgrade of a QTX group through the API:
// v1.tulmar.qtxgroup.rollingupgrade (read), .create, and the control calls
// .apply, .delete, .pause, .resume and .next on an existing upgrade. The
// driver (deploy/rolling_upgrades_task.cc) does the rolling itself; these calls
// store, check and change its rows, each in one transaction, and then wake
// the driver or ask the engine for a pass.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/files.h"
#include "dbl/qg_states.h"
#include "dbl/qtx_groups.h"
#include "dbl/rolling_upgrades.h"
#include "ds/groups.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/time.h"
#include "log/log.h"
#include "tulmar/agents/handler.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/qtx/eligibility.h"
#include "tulmar/qtx/git_sources.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/calls/loader.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

using UpgradeCall = Parsed<ds::RollingUpgrade, ds::QTXGroup>;
using UpgradeGroupCall = Parsed<ds::QTXGroup, ds::QTXGroup>;

// Serves the API calls that create, read and steer a rolling upgrade. Create checks the request,
// fills in files and agents, stores the upgrade and wakes the driver after the reply. The control
// calls share serveUpgradeControl, which reads the upgrade, runs the call's own checks and change
// on it in the same transaction, and prepares the reply and the audit text. The call's
// upgradeAfter value then decides whether an engine pass or a driver wake-up goes with the reply.
bool upgradeHasStatus(const ds::RollingUpgrade& ru, ds::RollingUpgradeStatus status) {
  for (const ds::RollingUpgradeAgent& a : eligibilityItems(ru.Agents))
    if (a.Status == status) return true;
  return false;
}

// ---- Create. ----

// A given version that storing can resolve: -1 (the newest) or an actual
// version number. Anything else would be stored naming no version.
bool upgradeVersionGiven(int64_t version) { return version == -1 || version > 0; }

// Whether the file has `version`: 1 or more that version, -1 any version.
// The text of the not-found message's placeholder when it has not.
std::optional<std::string> upgradeVersionMissing(dbl::DBL& tx, const ds::FileVersion& v) {
  // Versions such as 0 or -2 are turned away here without a read of the file table.
  if (!upgradeVersionGiven(v.Version)) return "no such version";
  auto found = tx.Files.GetVersions(v.FileID, v.Version);
  // A failed read also becomes placeholder text, so upgradeGivenFiles answers it with code 400
  // like a missing file.
  if (!found.ok()) return found.err().text();
  if (!*found || (*found)->empty()) return "no such version";
  return std::nullopt;
}

// The file-based group's new files, as given: only file id and version.
dbl::Outcome upgradeGivenFiles(dbl::DBL& tx, const ds::QTXGroup& group, ds::RollingUpgrade& r) {
  if (r.MainQTX.FileID == 0) return {400, group, Error::New("MainQTX must be specified for file-based QTXGroup")};
  // Rebuilt from the two fields that count, so whatever else the caller put into the file entry is
  // not stored with the upgrade.
  r.MainQTX = ds::FileVersion{.FileID = r.MainQTX.FileID, .Version = r.MainQTX.Version};
  if (auto missing = upgradeVersionMissing(tx, r.MainQTX))
    return {400, group, Errorf("MainQTX file not found: {}", *missing)};
  // Absent includes are allowed and stay absent; the later comparison with the group's files
  // treats them like an empty list.
  if (!r.Includes) return {};
  for (ds::FileVersion& inc : *r.Includes) {
    // The loop variable is a reference, so the stripped entry replaces the given one in the
    // upgrade itself.
    inc = ds::FileVersion{.FileID = inc.FileID, .Version = inc.Version};
    if (auto missing = upgradeVersionMissing(tx, inc))
      return {400, group, Errorf("include file {} (version {}) not found: {}", inc.FileID, inc.Version, *missing)};
  }
  return {};
}

// The git-managed group's new files, read at the given reference and saved
// as file versions in the call's transaction.
dbl::Outcome upgradeGitFiles(const apiHandler& h, dbl::DBL& tx, const UpgradeCall& p, ds::RollingUpgrade& r) {
  const ds::QTXGroup& group = p.record;
  if (r.GitSHA.empty()) return {400, group, Error::New("GitSHA must be specified for git-managed QTXGroup")};
  // Serves only to carry values: the reference goes in through GitSHA, and the files found come
  // back in MainQTX and Includes.
  ds::Deploy d;
  d.GitSHA = r.GitSHA;
  if (auto read = getDeploymentForGit(h, tx, *p.session, d, true, group); !read.ok())
    return {500, group, Errorf("failed to get deployment files from git: {}", read.err())};
  r.MainQTX = std::move(d.MainQTX);
  r.Includes = std::move(d.Includes);
  return {};
}

// The entries: the listed agents, each eligible, or every eligible agent
// in the loader's order (ascending id) at positions 0, 1, 2 ...
dbl::Outcome upgradeEntries(dbl::DBL& tx, const UpgradeCall& p, ds::RollingUpgrade& r) {
  const ds::QTXGroup& group = p.record;
  const ds::Session session = *p.session;
  // The loader is given pointers to the group and to the local session copy, so both have to
  // outlive it. They do, as it is used only within this method.
  auto l = NewLoader(tx, {Agents(), QTXGroupsLight(true), PrivateTokenOwners(), QTXGroupOwners(), SharedTokens(),
                          QTXGroup(&group), Session(&session), ReadOnly()});
  if (!l.ok()) return {500, group, Errorf("failed to init loader: {}", l.err())};
  std::vector<int64_t> eligible;
  // An agent has to pass both filters: it must be among the valid agents for the group and also
  // match the group itself.
  for (const ds::Agent* a : ValidAgentsForQG(**l, group, std::nullopt, false))
    if (AgentMatchQG(group, *a)) eligible.push_back(a->ID);

  std::vector<ds::RollingUpgradeAgent> entries;
  // An empty list means the same as no list: the upgrade covers all eligible agents.
  if (r.Agents && !r.Agents->empty()) {
    const std::set<int64_t> valid(eligible.begin(), eligible.end());
    for (const ds::RollingUpgradeAgent& listed : *r.Agents) {
      // One unsuitable agent refuses the whole request. With agents 3, 5 and 8 eligible, a list of
      // 5 and 9 is answered with an error about agent 9.
      if (valid.count(listed.AgentID) == 0)
        return {400, group, Errorf("agent {} is not valid for QTXGroup {}", listed.AgentID, group.ID)};
      // Only the agent id and the position are taken over. A status or completion time sent by the
      // caller is dropped, so the entry starts from its defaults.
      entries.push_back({.QTXGroupID = group.ID, .AgentID = listed.AgentID, .Position = listed.Position});
    }
  } else {
    if (eligible.empty()) return {400, group, Error::New("no valid agents found for QTXGroup")};
    // Eligible agents 3, 5 and 8 get positions 0, 1 and 2.
    for (size_t i = 0; i < eligible.size(); ++i)
      entries.push_back({.QTXGroupID = group.ID, .AgentID = eligible[i], .Position = static_cast<int64_t>(i)});
  }
  r.Agents = std::move(entries);
  return {};
}

// The version -1 stands for: the file's newest; others as they are.
helpers::Res<int64_t> upgradeResolvedVersion(dbl::DBL& tx, const ds::FileVersion& v) {
  // A version of 7 comes back as 7 without a lookup. For -1 the file's last version is read, so
  // with 9 stored versions numbered from 1 the result is 9.
  if (v.Version != -1) return v.Version;
  auto last = tx.Files.GetLastVersion(v.FileID);
  if (!last.ok()) return last.err();
  return last->Version;
}

// Whether the new files are the group's own, -1 counting as the newest on
// either side. The versions are resolved for this comparison only.
helpers::Res<bool> upgradeSameFiles(dbl::DBL& tx, const ds::RollingUpgrade& r, const ds::QTXGroup& group) {
  auto newMain = upgradeResolvedVersion(tx, r.MainQTX);
  if (!newMain.ok())
    return Errorf("failed to resolve latest version for rolling upgrade MainQTX file {}: {}", r.MainQTX.FileID,
                  newMain.err());
  // Both main files are resolved before anything is compared, so a failed lookup on either side is
  // an error even if the file ids already differ.
  auto oldMain = upgradeResolvedVersion(tx, group.MainQTX);
  if (!oldMain.ok())
    return Errorf("failed to resolve latest version for QTXGroup MainQTX file {}: {}", group.MainQTX.FileID,
                  oldMain.err());
  const std::vector<ds::FileVersion>& newIncludes = eligibilityItems(r.Includes);
  const std::vector<ds::FileVersion>& oldIncludes = eligibilityItems(group.Includes);
  // The size test is needed because the loop below only looks for the new includes among the old
  // ones. Without it, dropping an include would pass as no change.
  if (r.MainQTX.FileID != group.MainQTX.FileID || *newMain != *oldMain || newIncludes.size() != oldIncludes.size())
    return false;
  // Keys are file id and resolved version, such as 4:2, so the order of the includes doesn't
  // matter. A new include given as 4 with version -1 matches an old 4:2 while 2 is the newest
  // version.
  std::set<std::string> current;
  for (const ds::FileVersion& inc : oldIncludes) {
    auto v = upgradeResolvedVersion(tx, inc);
    if (!v.ok())
      return Errorf("failed to resolve latest version for QTXGroup include file {}: {}", inc.FileID, v.err());
    current.insert(fmt::format("{}:{}", inc.FileID, *v));
  }
  for (const ds::FileVersion& inc : newIncludes) {
    auto v = upgradeResolvedVersion(tx, inc);
    if (!v.ok())
      return Errorf("failed to resolve latest version for rolling upgrade include file {}: {}", inc.FileID, v.err());
    if (current.count(fmt::format("{}:{}", inc.FileID, *v)) == 0) return false;
  }
  return true;
}

// Every check in order, then the marks reset and the upgrade stored; `r`
// ends as the reply shows it (versions of -1 kept, no times).
dbl::Outcome createUpgrade(const apiHandler& h, dbl::DBL& tx, UpgradeCall& p, ds::RollingUpgrade& r) {
  log::Debug("{} api req: create rolling upgrade for QTXGroup", p.req.TraceID);
  const ds::QTXGroup& group = p.record;
  if (p.req.ID == 0) return {400, group, Error::New("QTXGroupID must be specified")};
  if (!group.Deployed) return {400, group, Error::New("rolling upgrade can only be created for deployed QTXGroup")};
  // The body is moved from here, so later steps must use r and not p.body.
  r = std::move(p.body);
  // The group id comes from the request, whatever the body says, and times sent by the caller are
  // cleared. This keeps an upgrade from being created for another group or already paused.
  r.QTXGroupID = p.req.ID;
  r.CreatedAt.reset();
  r.UpdatedAt.reset();
  r.PausedAt.reset();
  // Here a missing row is the wanted result. A found upgrade is the caller's mistake, and another
  // read error is a server failure.
  auto existing = tx.RollingUpgrades.GetByQTXGroupID(r.QTXGroupID);
  if (existing.ok())
    return {400, group,
            Error::New("a rolling upgrade already exists for this QTXGroup, apply or abort it before creating a new one")};
  if (!existing.err().Is(dbl::ErrNoRows))
    return {500, group, Errorf("failed to check existing rolling upgrade: {}", existing.err())};
  if (!group.HasGitRepo() && !r.GitSHA.empty())
    return {400, group, Error::New("cannot use Git SHA without git-configuration on QTXGroup")};
  // Files of a git-managed group come from the repository alone, so files in the request are
  // refused rather than silently replaced.
  if (group.HasGitRepo() && (r.MainQTX.FileID > 0 || (r.Includes && !r.Includes->empty())))
    return {400, group, Error::New("rolling upgrade specifies files, but QTXGroup is git managed")};
  // Has to run before upgradeSameFiles, which compares r.MainQTX and r.Includes; for a git-managed
  // group these are filled only by this step.
  if (dbl::Outcome f = group.HasGitRepo() ? upgradeGitFiles(h, tx, p, r) : upgradeGivenFiles(tx, group, r); f.err)
    return f;
  if (dbl::Outcome e = upgradeEntries(tx, p, r); e.err) return e;
  // Zero is allowed and means no pause between agents: processDeployed then wakes the driver as
  // soon as it has handled a report.
  if (r.Interval.ns < 0) return {400, group, Error::New("interval cannot be negative")};
  auto same = upgradeSameFiles(tx, r, group);
  if (!same.ok()) return {500, group, same.err()};
  if (*same)
    return {400, group,
            Error::New("rolling upgrade files are identical to current QTXGroup files - no upgrade needed")};
  // Clears marks left on the agents' rows by an earlier upgrade. A leftover Ongoing mark would let
  // an unrelated deploy report step the new upgrade's entry.
  if (Error err = tx.QGStates.ResetRollingUpgrade(r.QTXGroupID))
    return {500, group, Errorf("failed to reset rolling upgrade status: {}", err)};
  if (Error err = tx.RollingUpgrades.Insert(r)) return {500, group, Errorf("failed to create rolling upgrade: {}", err)};
  return {};
}

void CreateRollingUpgradeQTXGroup(const apiHandler& h, const std::string&, const std::string& reply,
                                  qnats::Bytes payload) {
  ServeWrite<ds::RollingUpgrade, ds::QTXGroup>(
      h, reply, payload,
      {.getter = GetterOf(&dbl::qtxGroups::GetByIDWithSourceCertificate),
       .work = [&h](dbl::DBL& tx, UpgradeCall& p, WriteResult& out) -> dbl::Outcome {
         // Kept local and moved into the reply only on success, so a refused create does not
         // return a half-filled upgrade.
         ds::RollingUpgrade r;
         if (dbl::Outcome o = createUpgrade(h, tx, p, r); o.err) return o;
         out.data = std::move(r);
         return {};
       },
       .afterReply = [&h](UpgradeCall&, const WriteResult&) {
         if (Tulmar* t = h.Server()) t->NotifyRollingUpgrade();
       }});
}

// ---- Read. ----

void ReadRollingUpgradeQTXGroup(const apiHandler& h, const std::string&, const std::string& reply,
                                qnats::Bytes payload) {
  ServeRead<ds::QTXGroup>(
      h, reply, payload,
      {.getter = GetterOf(&dbl::qtxGroups::GetByID),
       .logLine = "{} api req: read rolling upgrade for QTXGroup",
       .answer = [](dbl::DBL& db, UpgradeGroupCall& p, ReadResult& out) -> dbl::Outcome {
         auto ru = db.RollingUpgrades.GetByQTXGroupID(p.req.ID);
         if (ru.ok()) {
           out.data = std::move(ru).value();
           return {};
         }
         if (!ru.err().Is(dbl::ErrNoRows))
           return {500, p.record, Errorf("failed to get rolling upgrade for QG: {}, {}", p.req.ID, ru.err())};
         // A group without an upgrade is an ordinary answer to a read, so it goes out as a refusal
         // with code 404 while the outcome itself stays free of error.
         out.refusal = ds::ErrorMsg{.TraceID = p.req.TraceID,
                                    .ErrorMsg = fmt::format("no rolling upgrade found for QTXGroup {}", p.req.ID),
                                    .ErrorCode = 404};
         return {};
       }});
}

// ---- The control calls. ----

// What is left after the commit and the audit entry.
enum class upgradeAfter {
  kReply,                  // the reply
  kReplyThenEngine,        // the reply, then an engine pass
  kWakeDriverThenReply,    // the driver's wake-up, then the reply
};

// Describes how one control call differs from the others. The texts are used as format strings at
// run time, so the compiler does not check them: logLine must take one argument and audit two, the
// name first.
struct upgradeControl {
  std::string_view logLine;  // the trace id
  bool needsID = true;       // a group id of 0 is refused
  std::string_view audit;    // group name and id
  upgradeAfter after = upgradeAfter::kReply;
  // The call's own checks and change on the upgrade as read; the reply
  // data is the group, unless it sets `data`.
  std::function<dbl::Outcome(dbl::DBL& tx, UpgradeGroupCall& p, const ds::RollingUpgrade& ru, dbl::Object& data)>
      work;
};

// A pass of the deployment engine on the caller's thread, traced as the call.
void upgradeEngineTrigger(const apiHandler& h, const ds::Request& call) {
  Tulmar* t = h.Server();
  // Without a server or an agent handler there is no engine to run, and the call ends with its
  // reply alone.
  if (t == nullptr || t->ah == nullptr) return;
  ds::Request req;
  req.TraceID = call.TraceID;
  req.Trigger = ds::DeploymentTrigger::TriggerRollingUpgrade;
  t->ah->DeploymentUpdate("", "", ds::Ptr<ds::Request>(std::move(req)));
}

// How long the driver still has to wait after a resume: the interval less
// the time since the latest successful completion (the first in position
// order among equal times), 0 when none or when the interval has passed.
helpers::Duration upgradeRemainingWait(const ds::RollingUpgrade& ru, helpers::Time now) {
  if (ru.Interval.ns <= 0) return {};
  std::optional<helpers::Time> latest;
  // With an interval of 60 s and successes at 10:00:00 and 10:00:40, a resume at 10:00:55 finds
  // the second one latest, 15 s ago, and returns 45 s. Failed agents are not counted.
  for (const ds::RollingUpgradeAgent& a : eligibilityItems(ru.Agents))
    if (a.Status == ds::RollingUpgradeStatus::Success && a.CompletedAt && (!latest || *latest < *a.CompletedAt))
      latest = *a.CompletedAt;
  if (!latest) return {};
  const int64_t since = now.Sub(*latest);
  return helpers::Duration{since >= ru.Interval.ns ? 0 : ru.Interval.ns - since};
}

void upgradeWakeDriver(const apiHandler& h, const ds::RollingUpgrade& ru) {
  Tulmar* t = h.Server();
  if (t == nullptr) return;
  const helpers::Duration wait = upgradeRemainingWait(ru, helpers::Now());
  // Without an agent handler there is no timer to use, so the driver is woken at once even if part
  // of the interval remains.
  if (wait.ns <= 0 || t->ah == nullptr) return t->NotifyRollingUpgrade();
  t->ah->runAfter(wait, [t] { t->NotifyRollingUpgrade(); });
}

// The upgrade as it stands after the call's change.
dbl::Outcome upgradeReread(dbl::DBL& tx, const UpgradeGroupCall& p, dbl::Object& data) {
  // The upgrade handed to the call's work was read before the change, so it can't serve as the
  // reply.
  auto ru = tx.RollingUpgrades.GetByQTXGroupID(p.req.ID);
  if (!ru.ok()) return {500, p.record, Errorf("failed to re-read rolling upgrade: {}", ru.err())};
  data = std::move(ru).value();
  return {};
}

// The spec's callbacks refer to c and h instead of copying them, so both must live until
// ServeWrite is done with the spec. The callers pass c as a temporary, which lasts until this
// method returns.
void serveUpgradeControl(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload,
                         const upgradeControl& c) {
  WriteSpec<ds::QTXGroup, ds::QTXGroup> spec{
      .getter = GetterOf(&dbl::qtxGroups::GetByID),
      .work = [&c](dbl::DBL& tx, UpgradeGroupCall& p, WriteResult& out) -> dbl::Outcome {
        log::Debug(fmt::runtime(c.logLine), p.req.TraceID);
        const ds::QTXGroup& group = p.record;
        if (c.needsID && p.req.ID == 0) return {400, group, Error::New("QTXGroupID must be specified")};
        auto ru = tx.RollingUpgrades.GetByQTXGroupID(p.req.ID);
        if (!ru.ok()) {
          if (ru.err().Is(dbl::ErrNoRows))
            return {404, group, Errorf("no rolling upgrade found for QTXGroup {}", p.req.ID)};
          return {500, group, Errorf("failed to get rolling upgrade: {}", ru.err())};
        }
        // Set before the work runs, so that pause, resume and next can replace it with the upgrade
        // while the others keep the group.
        out.data = group;
        if (dbl::Outcome w = c.work(tx, p, *ru, out.data); w.err) return w;
        out.object = group;
        out.audit = fmt::format(fmt::runtime(c.audit), group.Name, group.ID);
        return {};
      }};
  if (c.after == upgradeAfter::kWakeDriverThenReply)
    spec.beforeReply = [&h](UpgradeGroupCall&, const WriteResult& out) {
      // The data is the upgrade re-read after the resume, so the remaining wait is worked out from
      // the stored interval and completion times. Reply data of another type wakes nothing.
      if (const auto* resumed = out.data.As<ds::RollingUpgrade>()) upgradeWakeDriver(h, *resumed);
    };
  if (c.after == upgradeAfter::kReplyThenEngine)
    spec.afterReply = [&h](UpgradeGroupCall& p, const WriteResult&) { upgradeEngineTrigger(h, p.req); };
  ServeWrite(h, reply, payload, spec);
}

void ApplyRollingUpgradeQTXGroup(const apiHandler& h, const std::string&, const std::string& reply,
                                 qnats::Bytes payload) {
  serveUpgradeControl(
      h, reply, payload,
      {.logLine = "{} api req: apply rolling upgrade for QTXGroup",
       .audit = "applied rolling upgrade to qtxgroup {}({})",
       .after = upgradeAfter::kReplyThenEngine,
       .work = [&h](dbl::DBL& tx, UpgradeGroupCall& p, const ds::RollingUpgrade& ru, dbl::Object&) -> dbl::Outcome {
         // One success is enough, paused or not; the engine then gives
         // every agent the new files.
         if (!upgradeHasStatus(ru, ds::RollingUpgradeStatus::Success))
           return {400, p.record, Error::New("cannot apply rolling upgrade: no agents have been successfully upgraded")};
         // The session goes along so that a deploy log entry names the caller instead of the
         // group's owner.
         if (Error err = h.applyRollingUpgrade(tx, p.session, ru, p.record))
           return {500, p.record, Errorf("failed to apply rolling upgrade: {}", err)};
         return {};
       }});
}

// Checks no status, so an upgrade can be dropped while paused, running or finished. The group's
// record is left as it is, and the pass after the reply then works without the upgrade.
void DeleteRollingUpgradeQTXGroup(const apiHandler& h, const std::string&, const std::string& reply,
                                  qnats::Bytes payload) {
  serveUpgradeControl(
      h, reply, payload,
      {.logLine = "{} api req: delete rolling upgrade for QTXGroup",
       .needsID = false,
       .audit = "aborted rolling upgrade for qtxgroup {}({})",
       .after = upgradeAfter::kReplyThenEngine,
       .work = [](dbl::DBL& tx, UpgradeGroupCall& p, const ds::RollingUpgrade&, dbl::Object&) -> dbl::Outcome {
         // Without this reset an Ongoing mark would outlive the upgrade, and the next deploy
         // report would try to update an entry that is gone.
         if (Error err = tx.QGStates.ResetRollingUpgrade(p.req.ID))
           return {500, p.record, Errorf("failed to reset rolling upgrade status: {}", err)};
         if (Error err = tx.RollingUpgrades.DeleteByQTXGroupID(p.req.ID))
           return {500, p.record, Errorf("failed to delete rolling upgrade: {}", err)};
         return {};
       }});
}

void PauseRollingUpgradeQTXGroup(const apiHandler& h, const std::string&, const std::string& reply,
                                 qnats::Bytes payload) {
  serveUpgradeControl(
      h, reply, payload,
      {.logLine = "{} api req: pause rolling upgrade for QTXGroup",
       .audit = "paused rolling upgrade for qtxgroup {}({})",
       .work = [](dbl::DBL& tx, UpgradeGroupCall& p, const ds::RollingUpgrade& ru, dbl::Object& data) -> dbl::Outcome {
         const int64_t id = p.req.ID;
         if (ru.PausedAt) return {400, p.record, Errorf("rolling upgrade for QTXGroup {} is already paused", id)};
         // Agents at Success and Failed leave nothing to hold back and the pause is refused;
         // Success and Pending may be paused. An upgrade with no entries passes this test.
         if (!eligibilityItems(ru.Agents).empty() && !upgradeHasStatus(ru, ds::RollingUpgradeStatus::Pending) &&
             !upgradeHasStatus(ru, ds::RollingUpgradeStatus::Running))
           return {400, p.record, Errorf("rolling upgrade for QTXGroup {} has no agents left to deploy", id)};
         // No wake-up or engine pass follows a pause. An agent already running can still report,
         // since processDeployed records its result without looking at PausedAt.
         if (Error err = tx.RollingUpgrades.Pause(id)) return {500, p.record, err};
         return upgradeReread(tx, p, data);
       }});
}

void ResumeRollingUpgradeQTXGroup(const apiHandler& h, const std::string&, const std::string& reply,
                                  qnats::Bytes payload) {
  serveUpgradeControl(
      h, reply, payload,
      {.logLine = "{} api req: resume rolling upgrade for QTXGroup",
       .audit = "resumed rolling upgrade for qtxgroup {}({})",
       .after = upgradeAfter::kWakeDriverThenReply,
       .work = [](dbl::DBL& tx, UpgradeGroupCall& p, const ds::RollingUpgrade& ru, dbl::Object& data) -> dbl::Outcome {
         // Refusing an upgrade that isn't paused also avoids an extra wake-up of the driver, as
         // that happens only when the work succeeds.
         if (!ru.PausedAt)
           return {400, p.record, Errorf("rolling upgrade for QTXGroup {} is not paused", p.req.ID)};
         if (auto resumed = tx.RollingUpgrades.Resume(p.req.ID); !resumed.ok()) return {500, p.record, resumed.err()};
         return upgradeReread(tx, p, data);
       }});
}

void ForceNextRollingUpgradeQTXGroup(const apiHandler& h, const std::string&, const std::string& reply,
                                     qnats::Bytes payload) {
  serveUpgradeControl(
      h, reply, payload,
      {.logLine = "{} api req: force-next rolling upgrade for QTXGroup",
       .audit = "advanced rolling upgrade to next agent for qtxgroup {}({})",
       .after = upgradeAfter::kReplyThenEngine,
       .work = [](dbl::DBL& tx, UpgradeGroupCall& p, const ds::RollingUpgrade& ru, dbl::Object& data) -> dbl::Outcome {
         const int64_t id = p.req.ID;
         // The order of the tests decides the message: an upgrade that is paused with an agent
         // still running is reported as paused.
         if (ru.PausedAt) return {400, p.record, Errorf("rolling upgrade for QTXGroup {} is paused", id)};
         // Keeps a forced step from starting a second agent while one is still being deployed.
         if (upgradeHasStatus(ru, ds::RollingUpgradeStatus::Running))
           return {400, p.record, Errorf("rolling upgrade for QTXGroup {} already has an agent running", id)};
         if (!upgradeHasStatus(ru, ds::RollingUpgradeStatus::Pending))
           return {400, p.record, Errorf("rolling upgrade for QTXGroup {} has no pending agents", id)};
         // Followed by an engine pass after the reply, not a driver wake-up, so the forced step
         // does not wait for the interval.
         if (auto next = tx.RollingUpgrades.ForceNext(id); !next.ok()) return {500, p.record, next.err()};
         return upgradeReread(tx, p, data);
       }});
}

}  // namespace
}  // namespace api

// Binds the handlers to the names they are looked up by. The names are plain strings, so renaming
// a function does not change them, and a mistyped one is not caught by the compiler.
void RegisterRollingUpgrades(Subsystem& s) {
  s.Handler("apiHandler.ReadRollingUpgradeQTXGroup", &api::ReadRollingUpgradeQTXGroup);
  s.Handler("apiHandler.CreateRollingUpgradeQTXGroup", &api::CreateRollingUpgradeQTXGroup);
  s.Handler("apiHandler.DeleteRollingUpgradeQTXGroup", &api::DeleteRollingUpgradeQTXGroup);
  s.Handler("apiHandler.ApplyRollingUpgradeQTXGroup", &api::ApplyRollingUpgradeQTXGroup);
  s.Handler("apiHandler.PauseRollingUpgradeQTXGroup", &api::PauseRollingUpgradeQTXGroup);
  s.Handler("apiHandler.ResumeRollingUpgradeQTXGroup", &api::ResumeRollingUpgradeQTXGroup);
  s.Handler("apiHandler.ForceNextRollingUpgradeQTXGroup", &api::ForceNextRollingUpgradeQTXGroup);
}

}  // namespace tulmar::tulmar
