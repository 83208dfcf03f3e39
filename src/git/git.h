#pragma once
// The git client: a local clone of each repository that groups take their
// files from, kept under a directory the caller names ("<dir>/<id>"), and
// the reading of a group's main file and includes out of it at a commit or
// at the head of a branch. Every operation runs the git program (exec.h);
// credentials reach only the commands that contact the remote, through their
// environment, never an argument, a file of the clone, a log line or an
// error text. Only http, https, git and ssh URLs are accepted.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ds/groups.h"
#include "git/exec.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::git {

// What GetDeployment read: whether it differs from the group's current
// files, the main file and the includes in the order the walk met them.
struct Deployment {
  bool changed = false;
  ds::FileVersion main;
  std::vector<ds::FileVersion> includes;
};

class GitClient {
 public:
  virtual ~GitClient() = default;
  // Reads the group's files from the clone of `repo` under `dir` at
  // `commit` (empty: the fetched head of the configured branch), moving the
  // clone's work tree there. Waits up to `limit` for a preparation of the
  // same repository; each git command gets `limit`. Never fetches.
  virtual helpers::Res<Deployment> GetDeployment(const ds::QTXGroup& group, const ds::GitRepo& repo,
                                                 const std::string& commit, const std::string& dir,
                                                 helpers::Duration limit) = 0;
  // Clones `repo` into `dir`/<id> (again when the clone's origin is not the
  // repository's URL any more), then fetches. Refuses at once while another
  // preparation of the same repository runs; each git command gets `limit`.
  virtual helpers::Error PrepareRepository(const ds::GitRepo& repo, const std::string& dir,
                                           helpers::Duration limit) = 0;
};

class GitService final : public GitClient {
 public:
  helpers::Res<Deployment> GetDeployment(const ds::QTXGroup& group, const ds::GitRepo& repo, const std::string& commit,
                                         const std::string& dir, helpers::Duration limit) override;
  helpers::Error PrepareRepository(const ds::GitRepo& repo, const std::string& dir, helpers::Duration limit) override;

 private:
  std::shared_ptr<std::timed_mutex> repoMutex(int64_t id);

  // One mutex per repository ever prepared or read; held by a preparation
  // and by a read, so the two never overlap on one clone.
  std::mutex activeMu_;
  std::map<int64_t, std::shared_ptr<std::timed_mutex>> active;
};

// Checks that the repository answers with its credentials ("ls-remote").
helpers::Error VerifyGitRepo(helpers::Duration limit, const ds::GitRepo& repo);

// The clone's HEAD commit hash / message, trailing newlines removed.
helpers::Res<std::string> GetCommitHash(helpers::Duration limit, const std::string& cloneDir);
helpers::Res<std::string> GetCommitComment(helpers::Duration limit, const std::string& cloneDir);

// Whether the clone's origin, parsed and written back, is `expectedURL`
// parsed and written back.
helpers::Res<bool> IsGitOrigin(const std::string& cloneDir, const std::string& expectedURL, helpers::Duration limit);

// One file of a clone as a version: Dir is its directory below the group's
// directory `groupDir`, with a leading slash.
helpers::Res<ds::FileVersion> getFileVersion(const std::string& cloneDir, const std::string& groupDir,
                                             const std::string& path, const std::string& hash,
                                             const std::string& message);

// Whether `path`, its links resolved, lies inside `root` (itself resolved).
helpers::Res<bool> withinRoot(const std::string& root, const std::string& path);

}  // namespace tulmar::git
