/*
 * Takes a deploy from its request to a compile result on the chosen agents. prepareDeployment
 * fills in the file versions, validateDeployment checks the result, agentsForDeployment picks the
 * agents and adds a running state for each, and compile packs the files and has compileOnAgents
 * ask the agents in parallel. The ds::Deploy is the shared record: later steps rely on the
 * versions and states that earlier ones wrote into it, so the order matters.
 */
#include "tulmar/deploy/steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "args/args.h"
#include "args/options.h"
#include "dbl/files.h"
#include "helpers/file_path.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tulmar/deploy/compile_slots.h"
#include "zip/zip.h"

namespace tulmar::tulmar {

namespace {

using helpers::Error;
using helpers::Errorf;

// The stored version a deploy names: -1 the newest, else GetVersions' first
// row. A read failure and a missing version are told apart.
struct storedVersion {
  // False with an empty err means that the read worked but there is no such version.
  bool found = false;
  Error err;
  ds::FileVersion v;
};

storedVersion readVersion(dbl::DBL& db, const ds::FileVersion& f) {
  storedVersion out;
  if (f.Version == -1) {
    auto row = db.Files.GetLastVersion(f.FileID);
    // Tested before the general failure check, because a missing row also arrives as an error and
    // would otherwise be reported as a failed read.
    if (row.err().Is(dbl::ErrNoRows)) return out;
    if (!row.ok()) {
      out.err = row.err();
      return out;
    }
    out.found = true;
    out.v = std::move(row).value();
    return out;
  }
  auto rows = db.Files.GetVersions(f.FileID, f.Version);
  if (!rows.ok()) {
    out.err = rows.err();
    return out;
  }
  if (*rows && !(*rows)->empty()) {
    out.found = true;
    out.v = std::move((**rows)[0]);
  }
  return out;
}

// An uploaded file reaches the agents' disks by its folder and name.
Error checkUploadedPath(const ds::FileVersion& f) {
  if (!helpers::IsRelativeFilePath(f.Name)) return Error::New(std::string(helpers::kBadFileName));
  if (!helpers::IsRelativeFileDir(f.Dir)) return Error::New(std::string(helpers::kBadFileDir));
  return {};
}

// Both methods filter by tags in the same way; Tag then takes one of the matches and TagAll takes
// them all.
bool isTaggedMethod(ds::DeployMethod m) { return m == ds::DeployMethod::Tag || m == ds::DeployMethod::TagAll; }

bool carriesTagNamed(const ds::Agent& a, const std::string& name) {
  const std::vector<ds::Tag>& tags = eligibilityItems(a.Tags);
  return std::any_of(tags.begin(), tags.end(), [&name](const ds::Tag& t) { return t.Name == name; });
}

// The process-wide generator of the random deploy methods, seeded once at
// start; not a cryptographic source.
std::mutex rngMu;
// Drawing a number changes the generator's state, so each use must hold rngMu.
std::mt19937_64 rng{std::random_device{}()};

// A uniform Fisher-Yates shuffle of the candidates, the first one taken.
const ds::Agent* pickOne(AgentRefs from) {
  {
    std::lock_guard<std::mutex> lock(rngMu);
    // The list must not be empty, since size() - 1 would wrap around; both callers have ruled that
    // out. For 3 agents, i = 2 swaps with one of 0 to 2, then i = 1 with one of 0 to 1, which
    // makes all 6 orders equally likely. The list is passed by value, so the caller's order is
    // kept.
    for (size_t i = from.size() - 1; i > 0; --i) {
      const size_t j = std::uniform_int_distribution<size_t>(0, i)(rng);
      std::swap(from[i], from[j]);
    }
  }
  return from.front();
}

// One agent's compile: its state is filled in place.
void compileOn(const apiHandler& h, const ds::QTXGroupTrace& trace, const ds::Agent& a, ds::DeployState& state) {
  auto gen = qnats::New("agent", fmt::format("{}-{}", a.PrivateTokenID, a.Name));
  if (!gen.ok()) {
    state.Status = ds::DeployStatus::Fail;
    state.Error = fmt::format("failed to create subject for agent {}({}): {}", a.Name, a.ID, gen.err().text());
    return;
  }
  const std::string subject = (*gen)->AgentValidate();
  const std::string reply = qnats::ReplyAddress{"agent", ""}.Generate();
  // Taken before the clock starts, so time spent waiting for the agent's slot is not counted as
  // compile time.
  compileSlot slot(a.ID);
  const auto started = std::chrono::steady_clock::now();
  ds::ErrorMsg answer;
  const Error err = h.NC().Request(subject, trace, &answer, reply, args::GetCompileTimeout());
  // Measured before the error check, so a failed or timed-out request has its duration recorded
  // too. The figure includes the message's trip to the agent and back.
  state.CompileTime = helpers::Duration{
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()};
  // Given back as soon as the answer is in; the remaining work touches only this agent's state.
  slot.release();
  if (err) {
    state.Status = ds::DeployStatus::Fail;
    state.Error = fmt::format("failed to validate QTXGroup: {}", err.text());
  } else {
    // The agent's code alone decides the status. Its message is kept in either case, so text in
    // Error does not by itself mean failure.
    state.Status = answer.ErrorCode != 0 ? ds::DeployStatus::Fail : ds::DeployStatus::Success;
    state.Error = answer.ErrorMsg;
  }
}

}  // namespace

// Settles which content each file of the deploy has, in place. An error can leave earlier files
// already replaced, while QTXGroupID and Status are set only once all files are settled.
Error prepareDeployment(dbl::DBL& db, const ds::QTXGroup& g, ds::Deploy& d) {
  // The main file is settled first: for a git-managed group its source,
  // given or read, decides whether the includes are read.
  auto resolve = [&](ds::FileVersion& f, bool isMain) -> Error {
    // Group ID 0 is a test compile, which may bring its own sources. Such a file is used as given
    // once its path passes; one without a source is read from the store below.
    if (g.ID == 0 && !f.Source.empty()) {
      if (isMain)
        log::Debug("compile main QTX: {}", f.Name);
      else
        log::Debug("test compile include: {}", f.Name);
      return checkUploadedPath(f);
    }
    // This looks at the main file's source even when f is an include. Once the main file has
    // content, the includes of a git-managed group are used as they stand, without a store read.
    if (g.HasGitRepo() && !d.MainQTX.Source.empty()) {
      if (isMain)
        log::Debug("compile main QTX for git: {}", f.Name);
      else
        log::Debug("test include for git: {}", f.Name);
      return {};
    }
    storedVersion s = readVersion(db, f);
    // A failed read and a missing version end in the same message here; the text of the read error
    // is not passed on.
    if (f.Version == -1 && (s.err || !s.found))
      return isMain ? Errorf("could not get latest version for main QTX of QG: {}", g.ID)
                    : Errorf("could not get latest version for included QTX({}) of QG: {}", f.FileID, g.ID);
    if (s.err || !s.found)
      return isMain ? Errorf("no existing main QTX provided for QG: {}", g.ID)
                    : Errorf("no existing include QTX provided for QG: {}", g.ID);
    // The stored row replaces the whole entry, so a requested version of -1 gives way to the row's
    // own number. validateDeployment compares versions and needs that number.
    f = std::move(s.v);
    return {};
  };
  if (Error err = resolve(d.MainQTX, true)) return err;
  if (d.Includes)
    for (ds::FileVersion& inc : *d.Includes)
      if (Error err = resolve(inc, false)) return err;
  d.QTXGroupID = g.ID;
  d.Status = ds::DeployStatus::Running;
  return {};
}

// Expects files already settled by prepareDeployment. With checkDeployed set, it also refuses a
// deploy that would repeat what the group already runs.
Error validateDeployment(const ds::QTXGroup& g, const ds::Deploy& d, bool checkDeployed) {
  if (g.ID != 0 && !g.Root && (!g.Domains || g.Domains->empty()))
    return Error::New("QTXGroup requires a domain if not root deployed");
  const std::vector<ds::FileVersion>& includes = eligibilityItems(d.Includes);
  // The main file's path goes in first, so an include that has the same folder and name as the
  // main file is refused, just like two equal includes.
  std::set<std::string> paths{d.MainQTX.Dir + d.MainQTX.Name};
  for (const ds::FileVersion& inc : includes)
    if (!paths.insert(inc.Dir + inc.Name).second)
      return Error::New("multiple files with the same name, only unique filenames per deployment is allowed.");
  if (!checkDeployed || !g.Deployed) return {};
  const std::vector<ds::FileVersion>& groupIncludes = eligibilityItems(g.Includes);
  // A different main file, version or number of includes already proves that the deploy is new, so
  // the includes need no comparison.
  if (d.MainQTX.FileID != g.MainQTX.FileID || d.MainQTX.Version != g.MainQTX.Version ||
      includes.size() != groupIncludes.size())
    return {};
  // Looked up by file ID, so order doesn't matter. Group includes 5 at version 2 and 7 at version
  // 1 match a deploy listing 7 before 5; with 5 at version 3 the deploy counts as new.
  std::map<int64_t, int64_t> versionOf;
  for (const ds::FileVersion& di : includes) versionOf[di.FileID] = di.Version;
  for (const ds::FileVersion& gi : groupIncludes) {
    auto it = versionOf.find(gi.FileID);
    if (it == versionOf.end() || it->second != gi.Version) return {};
  }
  return Error::New("QTXGroup already deployed with specified files.");
}

// Returns pointers, not copies, so the agents behind them must outlive the compile. Running states
// are added to the deploy only when the choice succeeds; an error leaves d unchanged.
helpers::Res<AgentRefs> agentsForDeployment(const Loader& l, const ds::QTXGroup& g, ds::Deploy& d) {
  AgentRefs found;
  if (g.ID != 0) {
    found = ValidAgentsForQG(l, g, std::nullopt, true);
  } else {
    auto visible = ValidAgentsForOrg(l, {});
    if (!visible.ok()) return visible.err();
    found = std::move(visible).value();
  }
  AgentRefs candidates;
  for (const ds::Agent* a : found) {
    // Agents in these states are left out before the method is looked at, so no deploy method can
    // select one.
    const bool usable = a->State != ds::NodeState::Failing && a->State != ds::NodeState::Down &&
                        a->State != ds::NodeState::ReadOnly;
    if (usable && (g.ID == 0 || AgentMatchQG(g, *a))) candidates.push_back(a);
  }
  if (candidates.empty()) return Errorf("QG {} has no matching agents to validate towards", g.ID);

  AgentRefs chosen;
  const ds::DeployMethod method = d.DeployMethod;
  if (method == ds::DeployMethod::All) {
    chosen = candidates;
  } else if (method == ds::DeployMethod::Agents) {
    // An agent asked for twice is compiled on once, at its first place.
    std::set<int64_t> taken;
    for (const ds::Agent& want : eligibilityItems(d.Agents)) {
      auto it = std::find_if(candidates.begin(), candidates.end(),
                             [&want](const ds::Agent* a) { return a->ID == want.ID; });
      // One requested agent that is unavailable or doesn't match fails the whole choice; it is not
      // silently skipped.
      if (it == candidates.end()) return Errorf("QTXGroup cannot run on agent({})", want.ID);
      if (taken.insert(want.ID).second) chosen.push_back(*it);
    }
  } else if (isTaggedMethod(method)) {
    const std::vector<std::string>& names = eligibilityItems(d.FilterTags);
    if (names.empty()) return Error::New("filterTags must be specified for tag-based deployment");
    AgentRefs tagged;
    // An agent needs every named tag: for the filter "eu" and "edge", one that carries just "eu"
    // is left out.
    for (const ds::Agent* a : candidates)
      if (std::all_of(names.begin(), names.end(), [a](const std::string& n) { return carriesTagNamed(*a, n); }))
        tagged.push_back(a);
    if (tagged.empty())
      return Error::New(fmt::format("QG {} has no matching agents for tags [{}]", g.ID, fmt::join(names, " ")));
    if (method == ds::DeployMethod::TagAll)
      chosen = std::move(tagged);
    else
      chosen.push_back(pickOne(std::move(tagged)));
  } else {
    // Methods not handled above end here, with one random agent out of all candidates.
    chosen.push_back(pickOne(candidates));
  }

  // New states go behind those the deploy already has, which is why compileOnAgents searches from
  // the end.
  if (!d.DeployStates) d.DeployStates.emplace();
  for (const ds::Agent* a : chosen)
    d.DeployStates->push_back(
        ds::DeployState{.QTXGroupID = g.ID, .AgentID = a->ID, .Status = ds::DeployStatus::Running});
  return chosen;
}

// The returned error covers packing only and comes before any agent is asked. Whether the agents
// accepted the files is told by d.Status and the deploy states.
Error compile(const apiHandler& h, const ds::Request& req, ds::Deploy& d, const ds::QTXGroup& g,
              const AgentRefs& agents, BoundedQueue<ds::DeployState>* states) {
  // The message has copies of the files: the deploy keeps its sources.
  ds::QTXDeploy qd;
  qd.TraceID = req.TraceID;
  if (d.Includes) {
    qd.Includes.emplace();
    for (const ds::FileVersion& inc : *d.Includes) {
      ds::FileVersion packed = inc;
      auto text = zip::Pack(inc.Source);
      if (!text.ok()) return Errorf("failed to compress include QTX ({}), {}", inc.FileID, text.err());
      packed.Source = std::move(text).value();
      qd.Includes->push_back(std::move(packed));
    }
  }
  qd.MainQTX = d.MainQTX;
  auto packedMain = zip::Pack(d.MainQTX.Source);
  if (!packedMain.ok()) return Errorf("failed to compress main QTX, {}", packedMain.err());
  qd.MainQTX.Source = std::move(packedMain).value();
  qd.Domains = g.Domains;
  qd.Root = g.Root;
  qd.QTXGroupID = g.ID;
  // The same limit that compileOn uses for its request, so the agent is told how long this side
  // waits.
  qd.CompileTimeout = args::GetCompileTimeout();
  compileOnAgents(h, req, d, g, agents, states, qd);
  return {};
}

void compileOnAgents(const apiHandler& h, const ds::Request& req, ds::Deploy& d, const ds::QTXGroup& g,
                     const AgentRefs& agents, BoundedQueue<ds::DeployState>* states, const ds::QTXDeploy& message) {
  const ds::QTXGroupTrace trace{.TraceID = req.TraceID, .QTXDeploy = message};
  if (!d.DeployStates) d.DeployStates.emplace();
  std::vector<ds::DeployState>& all = *d.DeployStates;
  // An agent's entry is the last one with its id; an agent without one
  // gets one. An agent listed twice is asked once, so no two tasks share
  // an entry.
  std::vector<const ds::Agent*> asked;
  // Indexes rather than pointers, because adding a state can move the vector's elements. All
  // states are added before the first thread starts, so the references taken by the threads stay
  // valid.
  std::vector<size_t> entryOf;
  std::set<int64_t> seen;
  for (const ds::Agent* a : agents) {
    if (!seen.insert(a->ID).second) continue;
    size_t i = all.size();
    // Searching backwards finds the newest state: with entries for agents 1, 2, 1 the search for
    // agent 1 stops at index 2 and leaves index 0 alone.
    for (size_t k = all.size(); k > 0; --k)
      if (all[k - 1].AgentID == a->ID) {
        i = k - 1;
        break;
      }
    if (i == all.size())
      all.push_back(ds::DeployState{.QTXGroupID = g.ID, .AgentID = a->ID, .Status = ds::DeployStatus::Running});
    asked.push_back(a);
    entryOf.push_back(i);
  }
  // A thread per agent: a task waiting for its agent's slot holds no
  // thread another agent's task needs.
  std::vector<std::thread> tasks;
  tasks.reserve(asked.size());
  for (size_t k = 0; k < asked.size(); ++k) {
    // k is captured by value because the loop goes on changing it while threads run. The rest are
    // references to data that outlives the threads, thanks to the joins below.
    tasks.emplace_back([&h, &trace, &all, &entryOf, &asked, states, k] {
      ds::DeployState& state = all[entryOf[k]];
      compileOn(h, trace, *asked[k], state);
      // Sent from the agent's own thread once its state is complete, so results arrive in the
      // order agents finish, not the order listed.
      if (states != nullptr) states->Send(state);
    });
  }
  // Every thread must end before the states are read and before the locals they refer to go away.
  for (std::thread& t : tasks) t.join();
  // Looks at all states of the deploy, including older ones of agents not asked this time; a
  // single one that isn't a success makes the deploy fail.
  const bool allDone = std::all_of(all.begin(), all.end(),
                                   [](const ds::DeployState& s) { return s.Status == ds::DeployStatus::Success; });
  d.Status = allDone ? ds::DeployStatus::Success : ds::DeployStatus::Fail;
}

}  // namespace tulmar::tulmar
