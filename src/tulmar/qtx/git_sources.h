#pragma once
// Git-managed group sources: a group's main file and includes read out of
// its repository's clone (the server's git client) and, when asked, stored
// as file versions through the caller's transaction-bound handle, so a
// failure leaves nothing once the caller rolls back. Stored rows are reused
// for the same file at the same commit with the same content.

#include <string>
#include <string_view>
#include <vector>

#include "dbl/dbl.h"
#include "ds/groups.h"
#include "ds/tenancy.h"
#include "helpers/duration.h"
#include "helpers/res.h"
#include "tulmar/calls/api_handler.h"

namespace tulmar::tulmar {

// The clones' directory: the option base-dir joined with "gitrepos".
std::string GitClonesDir();
// Each git command that prepares a clone or checks a remote: the option
// compile-timeout less one second.
helpers::Duration GitPrepareLimit();
// Each git command that reads a group's files: nats-timeout less one second.
helpers::Duration GitReadLimit();

// The stored main version and includes of saveGitFiles.
struct GitFiles {
  ds::FileVersion main;
  std::vector<ds::FileVersion> includes;
};

// Fills d's main file and includes from the repository of g's git
// configuration (read within the session's organisation, token included) at
// d.GitSHA, or the branch head when it is empty: stored versions with
// `save`, else versions with file id and version 0. The result is the git
// client's verdict whether the files differ from g's current ones. On
// failure d is unchanged and the error names the step:
//   "failed to get git repo, <err>"
//   "could not fetch repository with ID: <id>, error: <err>"
//   "failed to get git deployment, <err>"
//   saveGitFiles' errors as they are.
// g must have a git repository (HasGitRepo); the server object of `h`
// holds the git client.
helpers::Res<bool> getDeploymentForGit(const apiHandler& h, dbl::DBL& db, const ds::Session& s, ds::Deploy& d,
                                       bool save, const ds::QTXGroup& g);

// Stores the main version, then the includes in order. Failures: "failed to
// save main QTX from git to DB, <err>" (no includes), "failed to save include
// QTX from git to DB, <err>" beside the includes stored so far.
helpers::Res<GitFiles> saveGitFiles(dbl::DBL& db, const ds::Session& s, std::string_view branch,
                                    const std::vector<ds::FileVersion>& includes, const ds::GitRepo& repo,
                                    const ds::FileVersion& main);

// One version stored as a git file of (repository, branch): files'
// AddFileFromGit.
helpers::Res<ds::FileVersion> saveGitFile(dbl::DBL& db, const ds::Session& s, std::string_view branch,
                                          const ds::FileVersion& v, const ds::GitRepo& repo);

}  // namespace tulmar::tulmar
