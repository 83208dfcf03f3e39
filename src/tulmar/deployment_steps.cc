/*
 * Turns a deploy request into per-agent compile results. The functions build on each other through
 * the same ds::Deploy: prepareDeployment fills in the files, validateDeployment compares their ids
 * and versions, agentsForDeployment writes one running state per chosen agent, and compile packs
 * the sources and fills those states in from one thread per agent. The agents passed to compile
 * are pointers into the loader's data, so the loader has to outlive that call. Each step reports
 * failure by its return value, but a single agent's failure ends up in its state and in the
 * deploy's final status.
 */
#include "tulmar/deployment_steps.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "args/options.h"
#include "dbl/files.h"
#include "helpers/file_path.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tulmar/compile_slots.h"
#include "zip/zip.h"

namespace tulmar::tulmar {

namespace {

using helpers::Error;
using helpers::Errorf;

// The stored version a deploy names: -1 the newest, else GetVersions' first
// row. A read failure and a missing version are told apart.
struct storedVersion {
  // Read with err: err set is a failed read, found false without err is a missing version, and v
  // is meaningful only when found is true.
  bool found = false;
  Error err;
  ds::FileVersion v;
};

storedVersion readVersion(dbl::DBL& db, const ds::FileVersion& f) {
  storedVersion out;
  if (f.Version == -1) {
    auto row = db.Files.GetLastVersion(f.FileID);
    // Has to come before the ok() test, since a missing row is also not ok and would otherwise be
    // reported as a read failure.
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
  // The list itself may be null; null and empty both leave found false.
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

bool isTaggedMethod(ds::DeployMethod m) { return m == ds::DeployMethod::Tag || m == ds::DeployMethod::TagAll; }

bool carriesTagNamed(const ds::Agent& a, const std::string& name) {
  const std::vector<ds::Tag>& tags = eligibilityItems(a.Tags);
  return std::any_of(tags.begin(), tags.end(), [&name](const ds::Tag& t) { return t.Name == name; });
}

// `from` must not be empty: with size 0 the upper bound size() - 1 wraps round to the largest
// size_t. Three agents give an index from 0 to 2. The generator is per thread, so concurrent
// requests need no lock.
const ds::Agent* pickOne(const AgentRefs& from) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, from.size() - 1);
  return from[pick(rng)];
}

// One agent's compile: its state is filled in place.
void compileOn(const apiHandler& h, const ds::QTXGroupTrace& trace, const ds::Agent& a, ds::DeployState& state,
               helpers::Duration timeout) {
  // A subject that cannot be built fails this agent alone, before a slot is taken or a request
  // sent.
  auto gen = qnats::New("agent", fmt::format("{}-{}", a.PrivateTokenID, a.Name));
  if (!gen.ok()) {
    state.Status = ds::DeployStatus::Fail;
    state.Error = fmt::format("failed to create subject for agent {}({}): {}", a.Name, a.ID, gen.err().text());
    return;
  }
  const std::string subject = (*gen)->AgentValidate();
  const std::string reply = qnats::ReplyAddress{"agent", ""}.Generate();
  // Taken before the clock starts, so that waiting for the slot does not count as compile time.
  compileSlot slot(a.ID);
  const auto started = std::chrono::steady_clock::now();
  ds::ErrorMsg answer;
  const Error err = h.NC().Request(subject, trace, &answer, reply, timeout);
  state.CompileTime = helpers::Duration{
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count()};
  // Given back before the result is evaluated, so the slot is already free when the caller hands
  // the state to a queue that may make it wait.
  slot.release();
  // The transport error is looked at first, because without a reply `answer` still holds its
  // defaults and its ErrorCode says nothing.
  if (err) {
    state.Status = ds::DeployStatus::Fail;
    state.Error = fmt::format("failed to validate QTXGroup: {}", err.text());
  } else if (answer.ErrorCode != 0) {
    state.Status = ds::DeployStatus::Fail;
    state.Error = answer.ErrorMsg;
  } else {
    state.Status = ds::DeployStatus::Success;
    // A success keeps the agent's message too, so a non-empty Error does not by itself mean
    // failure; Status decides.
    state.Error = answer.ErrorMsg;
  }
}

}  // namespace

Error prepareDeployment(dbl::DBL& db, const ds::QTXGroup& g, ds::Deploy& d) {
  // Settled once, before any file is resolved: resolving the main file replaces it with the stored
  // version, and testing its source afterwards could make the includes count as git sources.
  const bool gitSources = g.HasGitRepo() && !d.MainQTX.Source.empty();
  auto resolve = [&](ds::FileVersion& f, bool isMain) -> Error {
    if (g.ID == 0 && !f.Source.empty()) {
      if (isMain)
        log::Debug("compile main QTX: {}", f.Name);
      else
        log::Debug("test compile include: {}", f.Name);
      return checkUploadedPath(f);
    }
    if (gitSources) {
      if (isMain)
        log::Debug("compile main QTX for git: {}", f.Name);
      else
        log::Debug("test include for git: {}", f.Name);
      return {};
    }
    storedVersion s = readVersion(db, f);
    if (s.err)
      return isMain ? Errorf("could not get latest version for main QTX of QG: {}", g.ID)
                    : Errorf("could not get latest version for included QTX({}) of QG: {}", f.FileID, g.ID);
    if (!s.found)
      return isMain ? Errorf("no existing main QTX provided for QG: {}", g.ID)
                    : Errorf("no existing include QTX provided for QG: {}", g.ID);
    // Replaces the whole file, not just its source, so a requested version of -1 becomes the
    // number of the version found.
    f = std::move(s.v);
    return {};
  };
  // On an error the files resolved so far stay replaced in `d`, while its group id and status are
  // not yet set.
  if (Error err = resolve(d.MainQTX, true)) return err;
  if (d.Includes)
    for (ds::FileVersion& inc : *d.Includes)
      if (Error err = resolve(inc, false)) return err;
  d.QTXGroupID = g.ID;
  d.Status = ds::DeployStatus::Running;
  return {};
}

Error validateDeployment(const ds::QTXGroup& g, const ds::Deploy& d, bool refuseDeployed) {
  if (g.ID != 0 && !g.Root && (!g.Domains || g.Domains->empty()))
    return Error::New("QTXGroup requires a domain if not root deployed");
  const std::vector<ds::FileVersion>& includes = eligibilityItems(d.Includes);
  // Seeded with the main file, so an include that has the main file's folder and name is refused
  // just like two equal includes.
  std::set<std::string> paths{d.MainQTX.Dir + d.MainQTX.Name};
  for (const ds::FileVersion& inc : includes)
    if (!paths.insert(inc.Dir + inc.Name).second)
      return Error::New("multiple files with the same name, only unique filenames per deployment is allowed.");
  if (!refuseDeployed || !g.Deployed) return {};
  const std::vector<ds::FileVersion>& groupIncludes = eligibilityItems(g.Includes);
  // Versions are compared as numbers, so `d` should have been through prepareDeployment first: a
  // -1 still in it would not equal the stored version it stands for.
  if (d.MainQTX.FileID != g.MainQTX.FileID || d.MainQTX.Version != g.MainQTX.Version ||
      includes.size() != groupIncludes.size())
    return {};
  // Order does not matter: with equal counts, group includes 5 v1 and 6 v2 are matched by a deploy
  // that lists 6 v2 and 5 v1. One that is not named makes it a different deployment, which is
  // allowed.
  for (const ds::FileVersion& gi : groupIncludes) {
    const bool named = std::any_of(includes.begin(), includes.end(), [&gi](const ds::FileVersion& di) {
      return di.FileID == gi.FileID && di.Version == gi.Version;
    });
    if (!named) return {};
  }
  return Error::New("QTXGroup already deployed with specified files.");
}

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
    const bool usable = a->State != ds::NodeState::Failing && a->State != ds::NodeState::Down &&
                        a->State != ds::NodeState::ReadOnly;
    // Without a group id there are no tag sets to match, so every usable agent visible to the
    // organisation is a candidate.
    if (usable && (g.ID == 0 || AgentMatchQG(g, *a))) candidates.push_back(a);
  }
  if (candidates.empty()) return Errorf("QG {} has no matching agents to validate towards", g.ID);

  AgentRefs chosen;
  const ds::DeployMethod method = d.DeployMethod;
  if (method == ds::DeployMethod::All) {
    chosen = candidates;
  } else if (method == ds::DeployMethod::Agents) {
    // Follows the order of the request. One agent outside the candidates refuses the whole deploy
    // rather than being skipped.
    for (const ds::Agent& want : eligibilityItems(d.Agents)) {
      auto it = std::find_if(candidates.begin(), candidates.end(),
                             [&want](const ds::Agent* a) { return a->ID == want.ID; });
      if (it == candidates.end()) return Errorf("QTXGroup cannot run on agent({})", want.ID);
      chosen.push_back(*it);
    }
  } else if (isTaggedMethod(method)) {
    const std::vector<std::string>& names = eligibilityItems(d.FilterTags);
    // Needed because all_of over no names is true, which would let every candidate through as
    // tagged.
    if (names.empty()) return Error::New("filterTags must be specified for tag-based deployment");
    AgentRefs tagged;
    // An agent must carry every name: for [a, b], one tagged a, b and c stays and one tagged only
    // a drops out.
    for (const ds::Agent* a : candidates)
      if (std::all_of(names.begin(), names.end(), [a](const std::string& n) { return carriesTagNamed(*a, n); }))
        tagged.push_back(a);
    if (tagged.empty())
      return Error::New(fmt::format("QG {} has no matching agents for tags [{}]", g.ID, fmt::join(names, " ")));
    if (method == ds::DeployMethod::TagAll)
      chosen = std::move(tagged);
    else
      chosen.push_back(pickOne(tagged));
  } else {
    // Any method not handled above ends here, with one random candidate.
    chosen.push_back(pickOne(candidates));
  }

  // The states are the server's: a list in the body is not used.
  d.DeployStates.emplace();
  for (const ds::Agent* a : chosen)
    d.DeployStates->push_back(
        ds::DeployState{.QTXGroupID = g.ID, .AgentID = a->ID, .Status = ds::DeployStatus::Running});
  return chosen;
}

Error compile(const apiHandler& h, const ds::Request& req, ds::Deploy& d, const ds::QTXGroup& g,
              const AgentRefs& agents, BoundedQueue<ds::DeployState>* states) {
  ds::QTXGroupTrace trace;
  trace.TraceID = req.TraceID;
  ds::QTXDeploy& qd = trace.QTXDeploy;
  qd.TraceID = req.TraceID;
  // Packing works on this copy, so d keeps its readable source.
  qd.MainQTX = d.MainQTX;
  auto packedMain = zip::Pack(qd.MainQTX.Source);
  if (!packedMain.ok()) return Errorf("failed to compress main QTX, {}", packedMain.err());
  qd.MainQTX.Source = std::move(packedMain).value();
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
  qd.Domains = g.Domains;
  qd.Root = g.Root;
  qd.QTXGroupID = g.ID;
  qd.CompileTimeout = args::GetCompileTimeout();

  // Each agent's task works on a state of its own: with an agent listed
  // twice, the next state of that agent id.
  if (!d.DeployStates) d.DeployStates.emplace();
  std::vector<ds::DeployState>& all = *d.DeployStates;
  std::vector<bool> claimed(all.size(), false);
  std::vector<size_t> slotOf;
  // Gives each entry of `agents` a state index of its own, so no two threads write the same state.
  // Agents 7, 7 with states 7, 7 get indexes 0 and 1; with a single state for 7, the second entry
  // gets a new one at the end.
  for (const ds::Agent* a : agents) {
    size_t i = 0;
    while (i < all.size() && (claimed[i] || all[i].AgentID != a->ID)) ++i;
    if (i == all.size()) {
      // The list may grow only here, before the threads start: they hold references into it, which
      // a later push_back could invalidate. This is also why slotOf keeps indexes and not
      // pointers.
      all.push_back(ds::DeployState{.QTXGroupID = g.ID, .AgentID = a->ID, .Status = ds::DeployStatus::Running});
      claimed.push_back(false);
    }
    claimed[i] = true;
    slotOf.push_back(i);
  }
  const helpers::Duration timeout = qd.CompileTimeout;
  std::vector<std::thread> tasks;
  tasks.reserve(agents.size());
  for (size_t k = 0; k < agents.size(); ++k) {
    // k is captured by value because the loop changes it; the captured references stay valid
    // because every thread is joined before this function returns.
    tasks.emplace_back([&h, &trace, &all, &slotOf, &agents, states, timeout, k] {
      ds::DeployState& state = all[slotOf[k]];
      compileOn(h, trace, *agents[k], state, timeout);
      if (states != nullptr) states->Send(state);
    });
  }
  for (std::thread& t : tasks) t.join();
  // Looks at every state in d, also one that no entry of `agents` claimed; such a state still
  // running makes the deploy fail. An empty list counts as success.
  const bool allDone = std::all_of(all.begin(), all.end(),
                                   [](const ds::DeployState& s) { return s.Status == ds::DeployStatus::Success; });
  d.Status = allDone ? ds::DeployStatus::Success : ds::DeployStatus::Fail;
  return {};
}

}  // namespace tulmar::tulmar
