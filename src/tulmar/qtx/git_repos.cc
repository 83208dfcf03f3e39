// Git repositories: v1.tulmar.gitrepo.all, .read, .create, .update and
// .delete. No reply carries the access token; a create or update checks the
// remote with the merged credentials before anything is written.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "dbl/git_repos.h"
#include "dbl/qtx_groups.h"
#include "git/git.h"
#include "git/url.h"
#include "helpers/error.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/qtx/git_sources.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

// Passes the query on to the Secure variant of the repository read, so a list keeps to the same
// rule on tokens as a single read.
void AllGitRepos(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::GitRepo>(h, reply, payload,
                         {.read = [](dbl::DBL& db, int64_t orgID,
                                     dbl::Query q) { return db.GitRepos.GetByQuerySecure(orgID, std::move(q)); },
                          .logLine = "{} api req: all GitRepos (query: {})"});
}

// Reads through GetByIDSecure; the insecure getter is kept for the save below, which needs the
// stored token.
void ReadGitRepo(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::GitRepo>(
      h, reply, payload,
      {.getter = GetterOf(&dbl::gitRepos::GetByIDSecure), .logLine = "{} api req: read GitRepo"});
}

// Whether both URLs name the same scheme, host and port; an address that
// does not parse names no known host.
bool gitSameHost(const std::string& a, const std::string& b) {
  // One address that fails to parse makes the answer false, so a stored URL that cannot be read
  // never lets its token be reused. Two paths on one https host match; the same host over http
  // does not.
  auto ua = git::ParseURL(a), ub = git::ParseURL(b);
  return ua.ok() && ub.ok() && !ua->Host.empty() && ua->Scheme == ub->Scheme && ua->Host == ub->Host;
}

// Lays the body over the stored record, tries the result against the remote, stores it and hands
// back a copy without the token. A refusal returns before Upsert, so it writes nothing.
dbl::Outcome writeGitRepo(dbl::DBL& tx, Parsed<ds::GitRepo, ds::GitRepo>& p, WriteResult& out) {
  const ds::GitRepo& body = p.body;
  log::Debug("{} api req: create/update GitRepo", p.req.TraceID);
  if (body.URL.empty()) return {400, p.record, Error::New("URL is required, but was empty")};
  ds::GitRepo merged = p.record;
  // The stored token goes only to the host it was given for.
  if (merged.ID != 0 && body.Token.empty() && !merged.Token.empty() && !gitSameHost(merged.URL, body.URL))
    return {400, p.record, Error::New("a new repository host needs its token again")};
  // Name, URL and username are taken as they come, so an update that leaves the username out
  // clears it.
  merged.Name = body.Name;
  merged.URL = body.URL;
  merged.Username = body.Username;
  // An empty token means "keep the stored one", because clients are never shown it and cannot send
  // it back. It follows that a save can replace a token but not blank it.
  if (!body.Token.empty()) merged.Token = body.Token;
  // The id is the request's; an id in the body is ignored and cannot point the write at another
  // row.
  merged.ID = p.req.ID;
  // Has to follow the merge, since it is the merged URL and credentials that are tried. The remote
  // is contacted while the caller's transaction is open.
  if (Error err = git::VerifyGitRepo(GitPrepareLimit(), merged)) return {400, p.record, Error::New(err.text())};
  auto stored = tx.GitRepos.Upsert(merged, p.session->AccountID, p.session->OrgID);
  if (!stored.ok()) return {500, p.record, Errorf("db error while updating GitRepo {}, {}", merged.ID, stored.err())};
  ds::GitRepo shown = std::move(stored).value();
  // Must come before the copies into out.object and out.data below, or the token would travel with
  // them.
  shown.Token.clear();
  out.object = shown;
  if (p.req.Method == "POST") {
    out.audit = fmt::format("create new GitRepo {}", shown.ID);
    out.data = shown;
  } else {
    out.audit = fmt::format("update GitRepo {}", shown.ID);
    out.data = std::string();
  }
  return {};
}

// Uses the insecure getter so that writeGitRepo has the stored token to merge and to guard.
void CreateUpdateGitRepo(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::GitRepo>(h, reply, payload,
                          {.getter = GetterOf(&dbl::gitRepos::GetByIDInsecure),
                           .work = writeGitRepo,
                           .afterReply =
                               [](Parsed<ds::GitRepo, ds::GitRepo>& p, const WriteResult& out) {
                                 // Dereferences out.object as a GitRepo, so writeGitRepo has to
                                 // set it whenever it succeeds.
                                 log::Debug("{} created/updated GitRepo: {}", p.req.TraceID,
                                            out.object.As<ds::GitRepo>()->ID);
                               }});
}

// Deployed groups of any organisation keep their repository.
dbl::Outcome gitRepoInUse(dbl::DBL& tx, const Parsed<ds::GitRepo, ds::GitRepo>& p) {
  auto groups = tx.QTXGroups.GetByStates(0, true);
  if (!groups.ok()) return {500, p.record, Error::New(groups.err().text())};
  // Collects the users first so that one refusal names them together: groups 3 "web" and 8 "api"
  // give "(3)web, (8)api".
  std::vector<std::string> users;
  if (*groups)
    for (const ds::QTXGroup& g : **groups)
      if (g.GitRepoID() == p.record.ID) users.push_back(fmt::format("({}){}", g.ID, g.Name));
  if (users.empty()) return {};
  return {400, p.record,
          Error::New(fmt::format("QTXGroups using git repo, please undeploy them first ({})", fmt::join(users, ", ")))};
}

// The secure getter is enough here, as the check and the audit line use only the id.
void DeleteGitRepo(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::GitRepo>(h, reply, payload,
                           {.getter = GetterOf(&dbl::gitRepos::GetByIDSecure),
                            .remove = [](dbl::DBL& tx, const ds::GitRepo& r) { return tx.GitRepos.Delete(r); },
                            .check = gitRepoInUse,
                            .logLine = "{} api req: delete GitRepo",
                            .audit = [](const ds::GitRepo& r) { return fmt::format("delete GitRepo {}", r.ID); },
                            .replyData = std::string()});
}

}  // namespace
}  // namespace api

// Create and update share one handler, which tells them apart by the request's method.
void RegisterGitRepos(Subsystem& s) {
  s.Handler("apiHandler.AllGitRepos", &api::AllGitRepos);
  s.Handler("apiHandler.ReadGitRepo", &api::ReadGitRepo);
  s.Handler("apiHandler.CreateUpdateGitRepo", &api::CreateUpdateGitRepo);
  s.Handler("apiHandler.DeleteGitRepo", &api::DeleteGitRepo);
}

}  // namespace tulmar::tulmar
