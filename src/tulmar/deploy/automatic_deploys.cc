// The redeploys of the groups that track the latest version.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbl/files.h"
#include "dbl/git_repos.h"
#include "dbl/locks.h"
#include "dbl/qtx_groups.h"
#include "dbl/transaction.h"
#include "ds/api.h"
#include "ds/groups.h"
#include "ds/tenancy.h"
#include "file/file.h"
#include "git/git.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/audit.h"
#include "tulmar/deploy/deploy.h"
#include "tulmar/qtx/git_sources.h"
#include "tulmar/calls/loader.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/session_lock.h"
#include "tulmar/runtime/task.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;

namespace {

// One automatic-deploy pass at a time in the process.
std::atomic<uint32_t> automaticDeploysLock{0};

// Groups deployed by one task, one after the other.
constexpr size_t kAutomaticDeployRun = 5;

// The files a changed group is deployed with.
struct newFiles {
  ds::FileVersion main;
  std::vector<ds::FileVersion> includes;
};

// What the deploying tasks share read-only.
struct automaticPass {
  // A reference, like the pointers the tasks hold: the pass has to outlive each task, which the
  // joins at its end ensure.
  Tulmar& t;
  // Stays null until some group has proved changed; changedFiles must therefore do without it.
  std::shared_ptr<const Loader> loader;
  // The loader's Request slot points at this field, so the pass must stay in place once the loader
  // is built.
  ds::Request req;
  std::map<int64_t, newFiles> files;           // by group
  std::map<int64_t, ds::GitRepo> repos;        // prepared, by repository
};

// Turns a null list into an empty vector, so callers can loop without a check.
std::vector<ds::QTXGroup> items(ds::List<ds::QTXGroup> l) { return l ? std::move(*l) : std::vector<ds::QTXGroup>{}; }

// The newest stored version of every file of the groups that are not
// git-backed, by file; one statement.
helpers::Res<std::map<int64_t, ds::FileVersion>> newestVersions(dbl::DBL& db, const std::vector<ds::QTXGroup>& groups) {
  // A set, because several groups may include the same file: it is then asked for once.
  std::set<int64_t> ids;
  for (const ds::QTXGroup& g : groups) {
    // Files of git-backed groups are compared through the repository instead, in changedFiles.
    if (g.HasGitRepo()) continue;
    ids.insert(g.MainQTX.FileID);
    if (g.Includes)
      for (const ds::FileVersion& f : *g.Includes) ids.insert(f.FileID);
  }
  std::map<int64_t, ds::FileVersion> newest;
  if (ids.empty()) return newest;
  auto last = db.Files.GetLastVersions(std::vector<int64_t>(ids.begin(), ids.end()));
  if (!last.ok()) return Errorf("failed to get latest versions for include QTX, {}", last.err());
  // A file with no stored version simply gets no entry here; changedFiles reads the gap as version
  // 0.
  if (*last)
    for (ds::FileVersion& f : **last) newest[f.FileID] = std::move(f);
  return newest;
}

// Fetches or clones every repository of the git-backed groups, each on a
// task of its own; the ones that could not be prepared are left out.
helpers::Res<std::map<int64_t, ds::GitRepo>> prepareRepositories(Tulmar& t, const std::vector<ds::QTXGroup>& groups) {
  // Groups sharing a repository cause one fetch, so no two tasks work on the same repository.
  std::set<int64_t> ids;
  for (const ds::QTXGroup& g : groups)
    if (g.HasGitRepo()) ids.insert(g.GitRepoID());
  std::map<int64_t, ds::GitRepo> prepared;
  if (ids.empty()) return prepared;
  const std::string dir = GitClonesDir();
  if (Error err = file::CreateDir(dir)) return Errorf("create git repos dir {} failed: {}", dir, err);
  dbl::Query q;
  q.Where("git_repos.id = ANY(?)", std::vector<int64_t>(ids.begin(), ids.end()));
  auto repos = t.dbl->GitRepos.GetByQueryInsecure(0, std::move(q));
  if (!repos.ok()) return repos.err();
  // Without a git client the map stays empty, and changedFiles then skips each git-backed group
  // while the others go on.
  if (!*repos || !t.gitClient) return prepared;
  std::mutex mu;
  std::vector<std::thread> tasks;
  const helpers::Duration limit = GitPrepareLimit();
  // The tasks borrow the locals and point into the list of repositories; all of these outlive them
  // because of the joins below.
  for (const ds::GitRepo& repo : **repos)
    tasks.emplace_back([&t, &dir, &limit, &mu, &prepared, r = &repo] {
      // A failed fetch costs only the groups of this repository their turn. The git work runs
      // outside the mutex, which guards nothing but the insert into the shared map.
      if (Error err = t.gitClient->PrepareRepository(*r, dir, limit)) {
        log::Error("could not fetch repository with ID: {}, error: {}", r->ID, err);
        return;
      }
      std::lock_guard lock(mu);
      prepared.emplace(r->ID, *r);
    });
  for (std::thread& task : tasks) task.join();
  return prepared;
}

// The new files of the group when they differ from the ones it runs.
std::optional<newFiles> changedFiles(automaticPass& p, const ds::QTXGroup& g,
                                     const std::map<int64_t, ds::FileVersion>& newest) {
  if (g.HasGitRepo()) {
    auto repo = p.repos.find(g.GitRepoID());
    // The repository could not be prepared in this pass, so whether the group changed is unknown
    // and it is left as it runs.
    if (repo == p.repos.end() || !p.t.gitClient) return std::nullopt;
    auto read = p.t.gitClient->GetDeployment(g, repo->second, "", GitClonesDir(), GitReadLimit());
    if (!read.ok()) {
      log::Error("{}", read.err());
      return std::nullopt;
    }
    if (!read->changed) return std::nullopt;
    return newFiles{std::move(read->main), std::move(read->includes)};
  }
  // Gives a copy, since several groups may need the same entry of the map.
  auto newestOf = [&newest](const ds::FileVersion& f) {
    auto it = newest.find(f.FileID);
    return it != newest.end() ? it->second : ds::FileVersion{};
  };
  newFiles n{newestOf(g.MainQTX), {}};
  // Versions are compared for inequality, not order. With main file 7 at version 3 and include 9
  // at version 2, and newest versions 3 and 4, main is unchanged but the include sets the flag.
  bool changed = n.main.Version != g.MainQTX.Version;
  if (g.Includes)
    for (const ds::FileVersion& f : *g.Includes) {
      // Unchanged includes are added too: the result is the whole new set in the group's order,
      // not just the differences.
      n.includes.push_back(newestOf(f));
      if (n.includes.back().Version != f.Version) changed = true;
    }
  // A file without any version gives version 0: a change that the
  // deploy's preparation then refuses.
  if (!changed) return std::nullopt;
  return n;
}

// An audit entry about the group for its owner, with the pass's trace id.
void auditDeploy(const automaticPass& p, const ds::Session& owner, const ds::QTXGroup& g, ds::SeverityLevel severity,
                 std::string msg) {
  // Successes go through the request log; other severities are written as an entry built by hand,
  // which needs the trace id, owner and group key set here.
  if (severity == ds::SeverityLevel::Info) {
    p.t.apih->LogRequest(p.req, owner, g, msg);
    return;
  }
  ds::LogEntry e;
  e.TraceID = p.req.TraceID;
  e.Severity = severity;
  e.Msg = std::move(msg);
  e.AccountID = owner.AccountID;
  e.OrgID = owner.OrgID;
  e.SetKey(g);
  WriteLogEntry(*p.t.dbl, e);
}

// The deploy of one group on its owner's behalf.
void deployGroup(const automaticPass& p, const ds::QTXGroup& g) {
  // The deploy needs a session, and no user is calling: the group's ownership record supplies the
  // organisation and account to act for.
  const ds::List<ds::Ownership>& owners = p.loader->GetQTXGroupOwners();
  const ds::Ownership* owner = nullptr;
  if (owners)
    for (const ds::Ownership& o : *owners)
      if (o.ResourceID == g.ID) owner = &o;
  // Without an owner there is no one to store files or log entries for, so the group is not
  // deployed.
  if (owner == nullptr) {
    log::Error("failed to get owner for QG: {}", g.ID);
    return;
  }
  // Only the ids are known. They are set both directly and in the nested records, so code reading
  // either finds them.
  ds::Session s;
  s.OrgID = owner->OrgID;
  s.AccountID = owner->AccountID;
  s.Org.ID = owner->OrgID;
  s.Account.ID = owner->AccountID;

  // Throws when the group has no entry. The groups deployed are a subset of the changed ones, and
  // each of those got its entry together with its id.
  const newFiles& files = p.files.at(g.ID);
  ds::Deploy d;
  if (g.HasGitRepo()) {
    // Files read from git exist only in memory so far. They are stored first, and the deploy takes
    // the stored records rather than the ones read.
    const dbl::Outcome o = p.t.dbl->Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
      auto stored = saveGitFiles(tx, s, g.GitConfig->Branch, files.includes, p.repos.at(g.GitRepoID()), files.main);
      if (!stored.ok()) return {500, nullptr, Errorf("failed to save main QTX from git to DB, error: {}", stored.err())};
      d.MainQTX = std::move(stored->main);
      d.Includes = std::move(stored->includes);
      return {};
    });
    if (o.err) {
      log::Error("{}", o.err);
      return;
    }
  } else {
    d.MainQTX = files.main;
    d.Includes = files.includes;
  }

  // The deployment keeps its own copies of group, session and request but shares the pass's loader
  // with the other tasks.
  auto dep = std::make_shared<Deployment>(Deployment{p.loader, g, std::move(d), s, p.req});
  auto done = doDeployment(*p.t.apih, dep);
  if (!done.ok()) {
    auditDeploy(p, s, g, ds::SeverityLevel::Error,
                fmt::format("deploy failed for qtxgroup {}({}) (automatic) [{}]", g.Name, g.ID, done.err().text()));
    log::Error("{}", done.err());
    return;
  }
  // A failed compile on the agents is not an error of doDeployment, so only the status separates
  // success from failure here.
  if (done->Status == ds::DeployStatus::Success) {
    auditDeploy(p, s, g, ds::SeverityLevel::Info, fmt::format("deploy qtxgroup {}({}) (automatic)", g.Name, g.ID));
    return;
  }
  std::string reason;
  if (done->DeployStates && !done->DeployStates->empty()) reason = done->DeployStates->front().Error;
  auditDeploy(p, s, g, ds::SeverityLevel::Error,
              fmt::format("deploy failed for qtxgroup {}({}) (automatic)\n{}", g.Name, g.ID, reason));
}

}  // namespace

void Tulmar::HandleAutomaticDeploys() {
  // A second pass in this process gives up at once instead of queueing. The word is taken before
  // the session lock and kept until the pass has ended.
  TaskGuard guard(automaticDeploysLock);
  if (!guard) return;
  WithSessionLock(*this, dbl::LockDeploy, [this] {
    if (Error err = doHandleAutomaticDeploys()) log::Error("Could not process automatic deployments, err: {}", err);
  });
}

Error Tulmar::doHandleAutomaticDeploys() {
  auto tracking = dbl->QTXGroups.GetDeployedAndTracking();
  if (!tracking.ok()) return tracking.err();
  std::vector<int64_t> ids;
  for (const ds::QTXGroup& g : items(std::move(tracking).value())) ids.push_back(g.ID);
  if (ids.empty()) return {};

  dbl::Query q;
  // The flags are tested again with the ids: a group undeployed or no longer tracking since the
  // first read drops out.
  q.Where("qtx_groups.track_latest = true AND qtx_groups.deployed = true AND qtx_groups.id = ANY(?)", ids);
  auto read = dbl->QTXGroups.GetByQueryWithSource(0, std::move(q));
  if (!read.ok()) return read.err();
  const std::vector<ds::QTXGroup> groups = items(std::move(read->Items));
  if (groups.empty()) return {};

  auto newest = newestVersions(*dbl, groups);
  if (!newest.ok()) return newest.err();
  auto repos = prepareRepositories(*this, groups);
  // This is a failure of the preparation as a whole, such as the directory or the query, and ends
  // the pass for all groups.
  if (!repos.ok()) return repos.err();

  // Only what changedFiles needs is set now. Files, request and loader follow below, before the
  // first deploying task starts.
  automaticPass p{.t = *this, .repos = std::move(repos).value()};
  std::vector<int64_t> changed;
  for (const ds::QTXGroup& g : groups)
    if (std::optional<newFiles> n = changedFiles(p, g, *newest)) {
      // The id and the files are recorded together, which deployGroup relies on when it looks up
      // the files by group id.
      changed.push_back(g.ID);
      p.files.emplace(g.ID, std::move(*n));
    }
  if (changed.empty()) return {};

  // Fetching repositories can take long, so the changed groups are read afresh, and deployed from
  // this newer copy with its sources and certificates.
  auto reread = dbl->QTXGroups.GetByIDsWithSourceCertificate(0, changed);
  if (!reread.ok()) return reread.err();
  std::map<int64_t, ds::QTXGroup> byID;
  for (ds::QTXGroup& g : items(std::move(reread).value())) byID.emplace(g.ID, std::move(g));
  std::vector<ds::QTXGroup> remaining;
  for (int64_t id : changed) {
    auto it = byID.find(id);
    // A group deleted in the meantime is missing from the map and is skipped like one that was
    // undeployed or stopped tracking.
    if (it == byID.end() || !it->second.Deployed || !it->second.TrackLatest) {
      log::Info("skipping automatic deploy of QG {}, no longer deployed and tracking", id);
      continue;
    }
    remaining.push_back(std::move(it->second));
  }
  if (remaining.empty()) return {};

  // Set before the loader gets a pointer to the request. All deploys of the pass share this trace
  // id, which ties their audit entries together.
  p.req.TraceID = fmt::format("Tulmar: {}", pid);
  // One loader serves all groups, so it holds all deploys rather than one group's; doDeployment's
  // running check picks out the group by id.
  auto l = NewLoader(*dbl, {Agents(), QTXGroupsLight(true), PrivateTokenOwners(), QTXGroupOwners(), SharedTokens(),
                            QGStates(), Deploys(), Request(&p.req), ReadOnly()});
  if (!l.ok()) return l.err();
  p.loader = std::move(l).value();

  std::vector<std::thread> runs;
  // Twelve groups give starts 0, 5 and 10, and so three tasks with the ranges 0 to 4, 5 to 9 and
  // 10 to 11. The tasks run side by side.
  for (size_t first = 0; first < remaining.size(); first += kAutomaticDeployRun) {
    const size_t end = std::min(first + kAutomaticDeployRun, remaining.size());
    runs.emplace_back([&p, &remaining, first, end] {
      for (size_t i = first; i < end; ++i) {
        // An exception leaving a thread would end the process. Caught per group, it also lets the
        // rest of the run go on.
        try {
          deployGroup(p, remaining[i]);
        } catch (const std::exception& e) {
          log::Error("automatic deploy of QG {} failed: {}", remaining[i].ID, e.what());
        }
      }
    });
  }
  // The tasks use the pass and the groups by reference, so both must stay until the last one is
  // done. The session lock is held that long too.
  for (std::thread& run : runs) run.join();
  return {};
}

namespace {

// The run function returns nothing: the pass logs its own errors, and the next interval tries
// again.
const PeriodicTask kHandleAutomaticDeploysTask{
    .name = "HandleAutomaticDeploys",
    .every = {"track-latest-interval", &args::GetTulmarTrackLatestInterval},
    // Kept apart by the process's word above, not the server object's.
    .guard = GuardKind::kNone,
    .run = [](Tulmar& t) { t.HandleAutomaticDeploys(); },
};

}  // namespace

void RegisterHandleAutomaticDeploys(Subsystem& s) { s.Task(kHandleAutomaticDeploysTask); }

}  // namespace tulmar::tulmar
