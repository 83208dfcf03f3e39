/*
 * Gives the file, group and deploy records their behaviour and their field tables. A file's path
 * is made by joining directory and name and cleaning the result lexically, without touching the
 * disk; a deploy log is matched to a set of files by file ID and version alone. Each Describe
 * builds its table on the first call and returns the same object from then on, so callers such as
 * the fingerprint code can hold on to the reference.
 */
#include "ds/groups.h"

#include <set>
#include <utility>
#include <vector>

#include "ds/describe.h"
#include "helpers/validate.h"

namespace tulmar::ds {

namespace {

// Lexical cleaning of a slash-separated path: repeated slashes collapse, "."
// goes, ".." removes the element before it (above the root it goes; in a
// relative path with nothing left to remove it stays), no trailing slash;
// nothing left gives ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t kept_dotdot = 0;  // leading ".." of a relative path, never removed
  // Each round takes the text up to the next slash. In "/a//b/../c/" the empty parts are skipped,
  // ".." drops b, and the result is "/a/c". The parts are views into `p`, so `p` must outlive
  // them.
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only elements after the kept ".." ones may be removed. In "../a/../.." the first ".." is
      // kept, a is pushed and popped again, and the last ".." meets size 1 against kept_dotdot 1,
      // so it is kept too: "../..".
      if (parts.size() > kept_dotdot) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++kept_dotdot;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  // The root slash is already in `out`, so the first part gets no separator; otherwise "/a" would
  // come out as "//a".
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path can end up empty here: "a/.." gives ".", while "/.." still has its root
  // and gives "/".
  return out.empty() ? "." : out;
}

}  // namespace

std::string FileVersion::FilePath() const {
  // Without a Dir the name is returned as stored, uncleaned: "./x" stays "./x", while Dir "a" with
  // the same name gives "a/x".
  if (Dir.empty()) return Name;
  std::string_view dir = Dir;
  // One leading slash goes, so "/conf" and "conf" give the same relative path. A second slash
  // would remain and make the result rooted.
  if (dir.starts_with('/')) dir.remove_prefix(1);
  // Joining skips empty elements; both empty join to nothing.
  if (dir.empty() && Name.empty()) return "";
  // Reached when Dir is just "/". Adding the separator here would turn the relative name "x" into
  // the rooted "/x".
  if (dir.empty()) return CleanPath(Name);
  if (Name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += Name;
  return CleanPath(joined);
}

bool Domain::IsWildcard() const { return helpers::IsWildcardFQDN(FQDN); }

bool DeployLog::MatchesFiles(const FileVersion& main, const List<FileVersion>& includes) const {
  if (MainQTX.FileID != main.FileID || MainQTX.Version != main.Version) return false;
  // An absent list counts as an empty one, so a log without includes matches a caller's list of
  // size 0.
  const size_t have = Includes ? Includes->size() : 0;
  const size_t want = includes ? includes->size() : 0;
  if (have != want) return false;
  // Both lists are dereferenced below, and a count of 0 may mean that either is absent, so this
  // case has to return first.
  if (want == 0) return true;
  // The set makes the order of the lists irrelevant. The sizes are already equal, so when
  // `includes` repeats no pair, finding each of its pairs here proves that both lists hold the
  // same files.
  std::set<std::pair<int64_t, int64_t>> set;
  for (const FileVersion& f : *Includes) set.emplace(f.FileID, f.Version);
  for (const FileVersion& f : *includes)
    if (!set.contains({f.FileID, f.Version})) return false;
  return true;
}

const Description& FileVersion::Describe() {
  using R = FileVersion;
  // A static local is initialised once even when several threads make the first call, and it does
  // not depend on the start-up order of other source files.
  static const ds::Description d = MakeDescription<R>("FileVersion", {
      DS_FIELD(FileID, "fileId"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Description, "description"),
      DS_FIELD(Label, "label"),
      DS_FIELD(Version, "version"),
      DS_FIELD(Source, "source"),
      DS_FIELD(SHA, "sha"),
      DS_FIELD(Dir, "dir"),
      DS_FIELD(GitSHA, "gitSHA"),
      DS_FIELD(CreatedAt, "createdAt"),
  });
  return d;
}

const Description& File::Describe() {
  using R = File;
  static const Description d = MakeDescription<R>("File", {
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Dir, "dir"),
      DS_FIELD(Branch, "branch"),
      DS_FIELD(Label, "label"),
      DS_FIELD(GitRepoID, "gitRepoId"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
  });
  return d;
}

const Description& UniqID::Describe() {
  using R = UniqID;
  static const Description d = MakeDescription<R>("UniqID", {
      DS_FIELD(FileID),
      DS_FIELD(Version),
  });
  return d;
}

const Description& GitRepo::Describe() {
  using R = GitRepo;
  // The quoted name is independent of the member's: Token goes by "authToken". Renaming a member
  // therefore need not change the name that others see.
  static const Description d = MakeDescription<R>("GitRepo", {
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(URL, "url"),
      DS_FIELD(Token, "authToken"),
      DS_FIELD(Username, "username"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
  });
  return d;
}

const Description& GitConfig::Describe() {
  using R = GitConfig;
  static const Description d = MakeDescription<R>("GitConfig", {
      DS_FIELD(QTXGroupID, "qtxGroupID"),
      DS_FIELD(GitRepoID, "gitRepoId"),
      DS_FIELD(Dir, "dir"),
      DS_FIELD(Branch, "branch"),
      DS_FIELD(MainQTX, "mainQTX"),
      DS_FIELD(Exclude, "exclude"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
  });
  return d;
}

// RoutingConfigSHA hashes excluded domains through this table, with all but ID and FQDN at their
// defaults, so changing the entries can change fingerprints that routers are compared by.
const Description& Domain::Describe() {
  using R = Domain;
  static const Description d = MakeDescription<R>("Domain", {
      DS_FIELD(ID, "id"),
      DS_FIELD(FQDN, "fqdn", OmitEmpty),
      DS_FIELD(CreatedAt, "createdAt", OmitEmpty),
      DS_FIELD(UpdatedAt, "updatedAt", OmitEmpty),
      DS_FIELD(Certificate, "certificate", NoColumn),
  });
  return d;
}

const Description& QGState::Describe() {
  using R = QGState;
  static const Description d = MakeDescription<R>("QGState", {
      DS_FIELD(QTXGroupID, "qtxGroupId"),
      DS_FIELD(AgentID, "agentId"),
      DS_FIELD(Deployed, "deployed"),
      DS_FIELD(Error, "error"),
      DS_FIELD(Retries, "retries"),
      DS_FIELD(SHA, "sha"),
      DS_FIELD(RollingUpgrade, "rollingUpgrade"),
      DS_FIELD(LastFailed, "lastFailed"),
      DS_FIELD(LastRetry, "lastRetry"),
      DS_FIELD(DeployedAt, "deployedAt"),
  });
  return d;
}

const Description& QTXGroup::Describe() {
  using R = QTXGroup;
  // CompileTimeout is the one entry here whose given name starts with a capital. Bringing it in
  // line with the others would change the name itself.
  static const Description d = MakeDescription<R>("QTXGroup", {
      DS_FIELD(ID, "id"),
      DS_FIELD(Name, "name"),
      DS_FIELD(Root, "root"),
      DS_FIELD(TrackLatest, "trackLatest"),
      DS_FIELD(Deployed, "deployed"),
      DS_FIELD(RoutingRulesID, "routingRulesId"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(RoutingRules, "routingRules", NoColumn),
      DS_FIELD(GitConfig, "gitConfig", NoColumn),
      DS_FIELD(MainQTX, "mainQTX", NoColumn),
      DS_FIELD(Includes, "includes", NoColumn),
      DS_FIELD(AgentStates, "agentStates", NoColumn),
      DS_FIELD(RouterStates, "routerStates", NoColumn),
      DS_FIELD(Domains, "domains", NoColumn),
      DS_FIELD(TagSets, "tagSets", NoColumn),
      DS_FIELD(CompileTimeout, "CompileTimeout", OmitEmpty | Nanos | ColDash),
  });
  return d;
}

const Description& QGDomains::Describe() {
  using R = QGDomains;
  static const Description d = MakeDescription<R>("QGDomains", {
      DS_FIELD(OrgID),
      DS_FIELD(QtxGroupID, "", Col("qg_id")),
      DS_FIELD(DomID),
      DS_FIELD(DomFQDN),
  });
  return d;
}

const Description& Include::Describe() {
  using R = Include;
  static const Description d = MakeDescription<R>("Include", {
      DS_FIELD(QtxGroupID, "qtxGroupId"),
      DS_FIELD(FileID, "fileId"),
  });
  return d;
}

const Description& DeployState::Describe() {
  using R = DeployState;
  // These names end in "ID", where QGState writes "qtxGroupId" and "agentId" for the same members,
  // so code using both records must keep the two spellings apart.
  static const Description d = MakeDescription<R>("DeployState", {
      DS_FIELD(QTXGroupID, "qtxGroupID"),
      DS_FIELD(AgentID, "agentID"),
      DS_FIELD(Status, "status"),
      DS_FIELD(Error, "error"),
      DS_FIELD(CompileTime, "compileTime"),
  });
  return d;
}

const Description& Deploy::Describe() {
  using R = Deploy;
  static const Description d = MakeDescription<R>("Deploy", {
      DS_FIELD(QTXGroupID, "qtxGroupID"),
      DS_FIELD(GitSHA, "gitSHA"),
      DS_FIELD(DeployMethod, "deployMethod"),
      DS_FIELD(Detached, "detached"),
      DS_FIELD(Root, "root", ColDash),
      DS_FIELD(Status, "status"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(Agents, "agents", ColDash),
      DS_FIELD(DeployStates, "deployStates", NoColumn),
      DS_FIELD(MainQTX, "mainQTX", NoColumn),
      DS_FIELD(Includes, "includes", NoColumn),
      DS_FIELD(ExpireAt, "expireAt"),
      DS_FIELD(FilterTags, "filterTags", OmitEmpty | ColDash),
  });
  return d;
}

// MatchesFiles compares MainQTX and Includes, which are both marked NoColumn here. Fill them
// before asking it, since a missing Includes reads as a deploy without includes.
const Description& DeployLog::Describe() {
  using R = DeployLog;
  static const Description d = MakeDescription<R>("DeployLog", {
      DS_FIELD(ID, "id"),
      DS_FIELD(QTXGroupID, "qtxGroupID"),
      DS_FIELD(MainQTX, "mainQTX", NoColumn),
      DS_FIELD(Includes, "includes", NoColumn),
      DS_FIELD(CreatedAt, "createdAt"),
  });
  return d;
}

const Description& DeploymentHistory::Describe() {
  using R = DeploymentHistory;
  static const Description d = MakeDescription<R>("DeploymentHistory", {
      DS_FIELD(AgentID, "agentId"),
      DS_FIELD(QTXGroupID, "qtxGroupId"),
      DS_FIELD(DeployedAt, "deployedAt"),
  });
  return d;
}

const Description& RollingUpgradeAgent::Describe() {
  using R = RollingUpgradeAgent;
  static const Description d = MakeDescription<R>("RollingUpgradeAgent", {
      DS_FIELD(QTXGroupID, "qtxGroupID"),
      DS_FIELD(AgentID, "agentID"),
      DS_FIELD(Position, "position"),
      DS_FIELD(Status, "status"),
      DS_FIELD(Error, "error"),
      DS_FIELD(StartedAt, "startedAt"),
      DS_FIELD(CompletedAt, "completedAt"),
  });
  return d;
}

const Description& RollingUpgrade::Describe() {
  using R = RollingUpgrade;
  static const Description d = MakeDescription<R>("RollingUpgrade", {
      DS_FIELD(QTXGroupID, "qtxGroupID"),
      DS_FIELD(GitSHA, "gitSHA"),
      DS_FIELD(MainQTX, "mainQTX", NoColumn),
      DS_FIELD(Includes, "includes", NoColumn),
      DS_FIELD(Agents, "agents", NoColumn),
      DS_FIELD(Interval, "interval", Nanos),
      DS_FIELD(AutoApply, "autoApply"),
      DS_FIELD(CreatedAt, "createdAt"),
      DS_FIELD(UpdatedAt, "updatedAt"),
      DS_FIELD(PausedAt, "pausedAt"),
  });
  return d;
}

const Description& QTXDeploy::Describe() {
  using R = QTXDeploy;
  // MainSHA and SetMainEffectiveSHA reach the effective SHA by looking up "effectiveMainSHA" in
  // this table, so that entry must stay under that name. QTXDeploysSHA reads the members directly,
  // and the order of entries has no effect on it.
  static const Description d = MakeDescription<R>("QTXDeploy", {
      DS_FIELD(TraceID),
      DS_FIELD(MainQTX),
      DS_FIELD(Includes),
      DS_FIELD(Domains),
      DS_FIELD(Reloads),
      DS_FIELD(Root),
      DS_FIELD(Deployed),
      DS_FIELD(QTXGroupID),
      DS_FIELD(QTXGroupName),
      DS_FIELD(Error),
      DS_FIELD(Status),
      DS_FIELD(CompileTimeout, "", Nanos),
      DS_FIELD(UID),
      DS_FIELD(Signature),
      DS_FIELD(SHA),
      DS_FIELD(effectiveMainSHA, "", Internal),
  });
  return d;
}

// The trace has a TraceID entry of its own beside the one inside the nested QTXDeploy; setting one
// does not set the other.
const Description& QTXGroupTrace::Describe() {
  using R = QTXGroupTrace;
  static const Description d = MakeDescription<R>("QTXGroupTrace", {
      DS_FIELD(TraceID),
      DS_FIELD(QTXDeploy),
  });
  return d;
}

}  // namespace tulmar::ds
