/*
 * Turns a group's git configuration into the main file and includes of a deploy. The repository
 * row is read, its clone is prepared below the base directory, the files are read at the wanted
 * commit and, when saving, swapped for their stored versions. The deploy is assigned only as the
 * last step. The database handle is the caller's, who has to roll back after a failed save, since
 * earlier files may already be written.
 */
#include "tulmar/qtx/git_sources.h"

#include <filesystem>
#include <utility>

#include "args/args.h"
#include "args/options.h"
#include "dbl/files.h"
#include "dbl/git_repos.h"
#include "git/git.h"
#include "helpers/error.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Duration;
using helpers::Errorf;
using helpers::Res;

std::string GitClonesDir() { return (std::filesystem::path(args::GetTulmarBaseDir()) / "gitrepos").string(); }

// With compile-timeout at 30 seconds each command gets 29, so a single one ends before the full
// timeout.
Duration GitPrepareLimit() { return Duration{args::GetCompileTimeout().ns - Duration::kSecond}; }

Duration GitReadLimit() { return Duration{args::GetNatsTimeout().ns - Duration::kSecond}; }

Res<bool> getDeploymentForGit(const apiHandler& h, dbl::DBL& db, const ds::Session& s, ds::Deploy& d, bool save,
                              const ds::QTXGroup& g) {
  auto repo = db.GitRepos.GetByIDInsecure(s.OrgID, g.GitRepoID());
  if (!repo.ok()) return Errorf("failed to get git repo, {}", repo.err());
  if (h.Server() == nullptr || !h.Server()->gitClient) return helpers::Error::New("git client is not available");
  git::GitClient& client = *h.Server()->gitClient;
  const std::string dir = GitClonesDir();
  // Must run before GetDeployment, which reads from the clone kept in this directory.
  if (helpers::Error err = client.PrepareRepository(*repo, dir, GitPrepareLimit()))
    return Errorf("could not fetch repository with ID: {}, error: {}", repo->ID, err);
  auto read = client.GetDeployment(g, *repo, d.GitSHA, dir, GitReadLimit());
  if (!read.ok()) return Errorf("failed to get git deployment, {}", read.err());
  git::Deployment found = std::move(read).value();
  if (save) {
    auto stored = saveGitFiles(db, s, g.GitConfig->Branch, found.includes, *repo, found.main);
    // The failure carries the verdict beside the error, so a caller has to test the error before
    // using the value.
    if (!stored.ok()) return Res<bool>(found.changed, stored.err());
    found.main = std::move(stored->main);
    found.includes = std::move(stored->includes);
  }
  d.MainQTX = std::move(found.main);
  d.Includes = std::move(found.includes);
  return found.changed;
}

Res<GitFiles> saveGitFiles(dbl::DBL& db, const ds::Session& s, std::string_view branch,
                           const std::vector<ds::FileVersion>& includes, const ds::GitRepo& repo,
                           const ds::FileVersion& main) {
  GitFiles out;
  auto m = saveGitFile(db, s, branch, main, repo);
  if (!m.ok()) return Errorf("failed to save main QTX from git to DB, {}", m.err());
  out.main = std::move(m).value();
  for (const ds::FileVersion& v : includes) {
    auto inc = saveGitFile(db, s, branch, v, repo);
    if (!inc.ok()) return Res<GitFiles>(std::move(out), Errorf("failed to save include QTX from git to DB, {}", inc.err()));
    out.includes.push_back(std::move(inc).value());
  }
  return out;
}

Res<ds::FileVersion> saveGitFile(dbl::DBL& db, const ds::Session& s, std::string_view branch,
                                 const ds::FileVersion& v, const ds::GitRepo& repo) {
  return db.Files.AddFileFromGit(s, v, repo, branch);
}

}  // namespace tulmar::tulmar
