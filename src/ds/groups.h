#pragma once
// What is deployed where: QTX groups with their files, file versions, git
// sources and domains, the per-agent state of a group, deploys with their
// per-agent results, the deploy log and history, rolling upgrades, and the
// deployment message sent to one agent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ds/agents.h"
#include "ds/certificate.h"
#include "ds/description.h"
#include "ds/enums.h"
#include "ds/router_health.h"
#include "ds/routing.h"
#include "ds/tag.h"
#include "ds/types.h"

namespace tulmar::ds {

// One version of a file (table "file_versions", key version and file ID).
struct FileVersion {
  int64_t FileID = 0;
  std::string Name;
  std::string Description;
  std::string Label;
  int64_t Version = 0;
  std::string Source;  // the file's contents
  std::string SHA;
  std::string Dir;
  std::string GitSHA;  // commit the version was taken from
  std::optional<Time> CreatedAt;

  // Dir and Name joined and cleaned, without a leading "/"; Name alone when
  // Dir is empty.
  std::string FilePath() const;

  static constexpr std::string_view Table() { return "file_versions"; }
  // Qualified: the record has a field of that name.
  static const ds::Description& Describe();
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// A configuration file (table "files"); its contents live in its versions.
struct File {
  int64_t ID = 0;
  std::string Name;
  std::string Dir;
  std::string Branch;
  std::string Label;
  int64_t GitRepoID = 0;  // 0 for uploaded files
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  static constexpr std::string_view Table() { return "files"; }
  static const Description& Describe();
  friend bool operator==(const File&, const File&) = default;
};

// The key of one file version in sets and maps.
struct UniqID {
  int64_t FileID = 0;
  int64_t Version = 0;

  static const Description& Describe();
  friend auto operator<=>(const UniqID&, const UniqID&) = default;
};

// A git repository that files are fetched from (table "git_repos").
struct GitRepo {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  std::string Token;  // secret column
  std::string Username;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  static constexpr std::string_view Table() { return "git_repos"; }
  static const Description& Describe();
  friend bool operator==(const GitRepo&, const GitRepo&) = default;
};

// The git source of a group (table "git_configs", one per group).
struct GitConfig {
  int64_t QTXGroupID = 0;
  int64_t GitRepoID = 0;
  std::string Dir;
  std::string Branch;
  std::string MainQTX;  // path of the main file inside the repository
  std::string Exclude;  // comma-separated regular expressions of paths
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  static constexpr std::string_view Table() { return "git_configs"; }
  static const Description& Describe();
  friend bool operator==(const GitConfig&, const GitConfig&) = default;
};

// A domain served by groups (table "domains").
struct Domain {
  int64_t ID = 0;
  std::string FQDN;  // or "*." followed by a name
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  CertificateTLS Certificate;  // joined

  // "*." followed by a valid host name of at least two labels.
  bool IsWildcard() const;

  static constexpr std::string_view Table() { return "domains"; }
  static const Description& Describe();
  friend bool operator==(const Domain&, const Domain&) = default;
};

using DomainInvalidation = DomainInvalidationOf<Domain>;

// The deployment state of one group on one agent (table "qg_states", key
// group ID and agent ID).
struct QGState {
  int64_t QTXGroupID = 0;
  int64_t AgentID = 0;
  bool Deployed = false;
  std::string Error;
  int64_t Retries = 0;
  std::string SHA;  // what the agent holds for the group
  QGRollingUpgradeStatus RollingUpgrade{};
  std::optional<Time> LastFailed;
  std::optional<Time> LastRetry;
  std::optional<Time> DeployedAt;

  // The times, the zero time when null.
  Time GetLastFailed() const { return LastFailed.value_or(Time()); }
  Time GetLastRetry() const { return LastRetry.value_or(Time()); }
  Time GetDeployedAt() const { return DeployedAt.value_or(Time()); }

  static constexpr std::string_view Table() { return "qg_states"; }
  static const Description& Describe();
  friend bool operator==(const QGState&, const QGState&) = default;
};

// A group of cache configuration deployed as one (table "qtx_groups").
struct QTXGroup {
  int64_t ID = 0;
  std::string Name;
  bool Root = false;  // the whole configuration of its agents
  bool TrackLatest = false;
  bool Deployed = false;
  int64_t RoutingRulesID = 0;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  std::optional<ds::RoutingRules> RoutingRules;  // joined
  std::optional<ds::GitConfig> GitConfig;
  FileVersion MainQTX;
  List<FileVersion> Includes;
  List<QGState> AgentStates;
  List<RouterState> RouterStates;  // joined
  List<Domain> Domains;
  TagSet TagSets;
  Duration CompileTimeout;  // given with a request, never stored

  // The group's files come from a git repository.
  bool HasGitRepo() const { return GitConfig.has_value() && GitConfig->GitRepoID > 0; }
  int64_t GitRepoID() const { return HasGitRepo() ? GitConfig->GitRepoID : 0; }

  static constexpr std::string_view Table() { return "qtx_groups"; }
  static const Description& Describe();
  friend bool operator==(const QTXGroup&, const QTXGroup&) = default;
};

// A row of the query of deployed domains by organisation.
struct QGDomains {
  int64_t OrgID = 0;
  int64_t QtxGroupID = 0;
  int64_t DomID = 0;
  std::string DomFQDN;

  static constexpr std::string_view Table() { return "qtxgroup_domains"; }
  static const Description& Describe();
  friend bool operator==(const QGDomains&, const QGDomains&) = default;
};

// An include of a group. No table bears the name: includes are stored as
// qtxgroup_files rows with is_main false.
struct Include {
  int64_t QtxGroupID = 0;
  std::string FileID;

  static constexpr std::string_view Table() { return "qtxgroup_includes"; }
  static const Description& Describe();
  friend bool operator==(const Include&, const Include&) = default;
};

// The result of a deploy on one agent (table "deploy_states").
struct DeployState {
  int64_t QTXGroupID = 0;
  int64_t AgentID = 0;
  DeployStatus Status{};
  std::string Error;
  Duration CompileTime;

  static constexpr std::string_view Table() { return "deploy_states"; }
  static const Description& Describe();
  friend bool operator==(const DeployState&, const DeployState&) = default;
};

// A deployment of a group (table "deploys", one per group); also the body of
// the deploy call, whose Root, Agents and FilterTags are never stored.
struct Deploy {
  int64_t QTXGroupID = 0;
  std::string GitSHA;
  ds::DeployMethod DeployMethod{};
  bool Detached = false;
  bool Root = false;
  DeployStatus Status{};
  std::optional<Time> CreatedAt;
  List<Agent> Agents;
  List<DeployState> DeployStates;
  FileVersion MainQTX;
  List<FileVersion> Includes;
  std::optional<Time> ExpireAt;
  List<std::string> FilterTags;

  static constexpr std::string_view Table() { return "deploys"; }
  static const Description& Describe();
  friend bool operator==(const Deploy&, const Deploy&) = default;
};

// One entry of a group's deploy log (table "deploy_logs").
struct DeployLog {
  int64_t ID = 0;
  int64_t QTXGroupID = 0;
  FileVersion MainQTX;
  List<FileVersion> Includes;
  std::optional<Time> CreatedAt;

  // True when the log holds exactly these file versions: the same main file
  // and version, and the same set of (file, version) includes in any order.
  bool MatchesFiles(const FileVersion& main, const List<FileVersion>& includes) const;

  static constexpr std::string_view Table() { return "deploy_logs"; }
  static const Description& Describe();
  friend bool operator==(const DeployLog&, const DeployLog&) = default;
};

// Which agent served which group, and since when (table
// "deployment_histories").
struct DeploymentHistory {
  int64_t AgentID = 0;
  int64_t QTXGroupID = 0;
  std::optional<Time> DeployedAt;

  static constexpr std::string_view Table() { return "deployment_histories"; }
  static const Description& Describe();
  friend bool operator==(const DeploymentHistory&, const DeploymentHistory&) = default;
};

// One agent of a rolling upgrade (table "rolling_upgrade_agents").
struct RollingUpgradeAgent {
  int64_t QTXGroupID = 0;
  int64_t AgentID = 0;
  int64_t Position = 0;
  RollingUpgradeStatus Status{};
  std::string Error;
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;

  static constexpr std::string_view Table() { return "rolling_upgrade_agents"; }
  static const Description& Describe();
  friend bool operator==(const RollingUpgradeAgent&, const RollingUpgradeAgent&) = default;
};

// A redeployment of a group one agent at a time (table "rolling_upgrades").
struct RollingUpgrade {
  int64_t QTXGroupID = 0;
  std::string GitSHA;
  FileVersion MainQTX;
  List<FileVersion> Includes;
  List<RollingUpgradeAgent> Agents;
  Duration Interval;  // wait between agents; JSON integer nanoseconds
  bool AutoApply = false;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
  std::optional<Time> PausedAt;  // null while running

  static constexpr std::string_view Table() { return "rolling_upgrades"; }
  static const Description& Describe();
  friend bool operator==(const RollingUpgrade&, const RollingUpgrade&) = default;
};

// The deployment of one group for one agent: payload of the agent deploy,
// undeploy and reload subjects and of the agents' reports. Keys are the
// field names.
struct QTXDeploy {
  std::string TraceID;
  FileVersion MainQTX;
  List<FileVersion> Includes;
  List<Domain> Domains;
  int64_t Reloads = 0;
  bool Root = false;
  bool Deployed = false;
  int64_t QTXGroupID = 0;
  std::string QTXGroupName;
  std::string Error;
  std::string Status;
  Duration CompileTimeout;  // JSON integer nanoseconds
  std::string UID;
  std::string Signature;
  std::string SHA;

  static const Description& Describe();
  friend bool operator==(const QTXDeploy&, const QTXDeploy&) = default;

 private:
  // The effective fingerprint of the main file: never serialised, and no
  // part of the deployment fingerprints.
  std::string effectiveMainSHA;
};

// Payload of the agent validate subject; keys are the field names.
struct QTXGroupTrace {
  std::string TraceID;
  ds::QTXDeploy QTXDeploy;

  static const Description& Describe();
  friend bool operator==(const QTXGroupTrace&, const QTXGroupTrace&) = default;
};

}  // namespace tulmar::ds
