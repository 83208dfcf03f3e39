// The deploy API: v1.tulmar.qtxgroup.deploy (checks, the git read and the
// loader in one transaction, then the deploy routine), and .validate and
// .compile, which have agents compile a group's files, or uploaded ones,
// and store nothing but their audit entry.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbl/qtx_groups.h"
#include "dbl/rolling_upgrades.h"
#include "dbl/transaction.h"
#include "helpers/error.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/deploy/deploy.h"
#include "tulmar/deploy/steps.h"
#include "tulmar/qtx/eligibility.h"
#include "tulmar/qtx/git_sources.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/calls/loader.h"
#include "tulmar/qtx/qg_placement.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;
using DeployCall = Parsed<ds::Deploy, ds::QTXGroup>;

// The full read, with sources and certificate, because the deploy steps work on the group as
// parsed here.
Getter<ds::QTXGroup> deployGroupGetter() { return GetterOf(&dbl::qtxGroups::GetByIDWithSourceCertificate); }

// A failure is not returned separately: it sits in the result with its status, and callers must
// test ok() before using the record or the body.
DeployCall parseDeployCall(dbl::DBL& tx, PermLevel level, const qnats::Bytes& payload) {
  DeployCall p = ParseRequest<ds::Deploy, ds::QTXGroup>(tx, ds::RequestAction::None, level,
                                                         ::tulmar::tulmar::detail::payloadText(payload),
                                                         deployGroupGetter());
  // The states are the server's: a list in the body is not used.
  p.body.DeployStates.reset();
  return p;
}

// The checks of the first phase, the git read that stores what it read,
// and the loader, in the caller's transaction.
dbl::Outcome prepareDeployCall(const apiHandler& h, dbl::DBL& tx, DeployCall& p, Deployment& dep) {
  const ds::QTXGroup& g = p.record;
  log::Debug("{} api req: deploy QTXGroup", p.req.TraceID);
  // Finding a row is the refusal here, and only "no rows" lets the deploy go on. Any other error
  // is a 500, so a failed lookup is never taken for the absence of an upgrade.
  auto upgrade = tx.RollingUpgrades.GetByQTXGroupID(g.ID);
  if (upgrade.ok()) return {400, g, Error::New("cannot deploy QTXGroup while a rolling upgrade is in progress")};
  if (!upgrade.err().Is(dbl::ErrNoRows))
    return {500, g, Errorf("failed to check rolling upgrade: {}", upgrade.err())};
  // A reference to the request body: the git read below fills it in, and only then is it copied
  // into the deployment.
  ds::Deploy& d = p.body;
  // A group takes its files from one source only. A commit needs a git configuration, and a group
  // with a git repository accepts no files in the request.
  if (!g.HasGitRepo() && !d.GitSHA.empty())
    return {400, g, Error::New("cannot deploy using Git SHA without git-configuration")};
  if (g.HasGitRepo() && (d.MainQTX.FileID > 0 || (d.Includes && !d.Includes->empty())))
    return {400, g, Error::New("deploy specifies files, but QTXGroup is git managed")};
  if (g.HasGitRepo()) {
    auto changed = getDeploymentForGit(h, tx, *p.session, d, true, g);
    // Unchanged content is refused only for a group that is deployed. One that is not may be
    // deployed again from the same commit.
    if (!changed.ok()) return {500, g, changed.err()};
    if (!*changed && g.Deployed)
      return {400, g, Error::New("QTXGroup already deployed with the same content from git repo")};
  }
  // The copies come before the loader, whose slots point at these fields. Pointing at the parsed
  // call would not do, since a detached deploy goes on after the call has returned.
  dep.group = g;
  dep.deploy = d;
  dep.session = *p.session;
  dep.req = p.req;
  // Only this group's deploy is loaded; that is enough for the running check.
  auto l = NewLoader(tx, {Agents(), QTXGroupsLight(true), PrivateTokenOwners(), QTXGroupOwners(), SharedTokens(),
                          QTXGroup(&dep.group), Request(&dep.req), Session(&dep.session), Deploy(g.ID), QGStates(),
                          ReadOnly()});
  if (!l.ok()) return {500, g, l.err()};
  dep.loader = std::move(l).value();
  return {};
}

void DeployQTXGroup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // Shared, because a detached deploy's thread keeps its own hold on it after this handler has
  // returned.
  auto dep = std::make_shared<Deployment>();
  // Lives outside the transaction so that the failure reply can still use what was parsed. It is
  // empty if the transaction never got to the parsing.
  std::optional<DeployCall> p;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = parseDeployCall(tx, PermLevel::kWrite, payload);
    if (!p->ok()) return {p->status, p->record, p->err};
    return prepareDeployCall(h, tx, *p, *dep);
  });
  if (o.err) return ::tulmar::tulmar::detail::callFailed(h, ::tulmar::tulmar::detail::callOf(p), o, reply,
                                                         std::source_location::current());
  // A detached deploy's thread owns dep from the call on.
  const ds::QTXGroup group = dep->group;
  const ds::Session session = dep->session;
  const ds::Request req = dep->req;
  // Called after the transaction has ended: the routine opens its own, and the agents' compile
  // would otherwise hold this one open.
  auto done = doDeployment(h, dep);
  if (!done.ok()) return h.HandleError(session, group, req, done.err().text(), 400, reply, done.err());
  // Also reached when agents failed to compile, which is no error of the routine; the caller
  // learns it from the status in the reply.
  h.LogRequest(req, session, group, fmt::format("deploy qtxgroup {}({}) (via API)", group.Name, group.ID));
  PublishReply(h, reply, dbl::Object(std::move(done).value()));
}

// What validate and compile tell apart.
struct testCall {
  // Neither of the two calls overrides this, so read permission is enough for both.
  PermLevel level = PermLevel::kRead;
  bool compileOnly = false;
  std::string_view verb;
};

// Validate and compile: the first phase in a transaction that writes
// nothing, then the steps of a deploy without recording any of it.
void serveTestCall(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload, const testCall& c) {
  // Running deploys and rolling upgrades are not looked at on this path, unlike in a deploy.
  std::optional<DeployCall> p;
  ds::QTXGroup g;
  ds::Deploy d;
  // Declared after the group and the parsed call, whose addresses it holds, so it is destroyed
  // before them.
  std::unique_ptr<Loader> loader;
  Error loaderErr;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = parseDeployCall(tx, c.level, payload);
    if (!p->ok()) return {p->status, p->record, p->err};
    log::Debug("{} api req: {} QTXGroup", p->req.TraceID, c.verb);
    // Copies, because the git read and the later steps change them; the parsed record and body
    // stay as they came.
    g = p->record;
    d = p->body;
    // Id 0 means a group that is not stored, so its root can only come from the request.
    if (c.compileOnly && g.ID == 0) g.Root = d.Root;
    if (g.HasGitRepo())
      if (auto read = getDeploymentForGit(h, tx, *p->session, d, false, g); !read.ok()) return {400, g, read.err()};
    // Compile alone goes without the light groups, the QG states and the request, and the
    // placement check is skipped for it below.
    std::vector<LoadOption> options =
        c.compileOnly ? std::vector<LoadOption>{Agents(), QTXGroupOwners(), PrivateTokenOwners(), SharedTokens(),
                                                QTXGroup(&g), Session(&*p->session), ReadOnly()}
                      : std::vector<LoadOption>{Agents(),       QTXGroupsLight(true), QTXGroupOwners(),
                                                PrivateTokenOwners(), QGStates(), SharedTokens(),
                                                QTXGroup(&g),   Request(&p->req),     Session(&*p->session),
                                                ReadOnly()};
    auto l = NewLoader(tx, options);
    if (!l.ok()) {
      // Carried out in a variable of its own, with an empty outcome, so that the failure is not
      // answered by the general path just below.
      loaderErr = l.err();
      return {};
    }
    loader = std::move(l).value();
    return {};
  });
  if (o.err) return ::tulmar::tulmar::detail::callFailed(h, ::tulmar::tulmar::detail::callOf(p), o, reply,
                                                         std::source_location::current());
  // The loader's failure is answered without a status code.
  if (loaderErr) return h.HandleError(p->session, g, p->req, loaderErr.text(), 0, reply, loaderErr);
  // The steps from here on all fail in the same way: the error text, status 400 and no audit entry
  // for the call itself.
  auto refuse = [&](const Error& err) { h.HandleError(p->session, g, p->req, err.text(), 400, reply, err); };
  // The same steps in the same order as in doDeployment, but without the running check and without
  // adding a deploy record.
  if (Error err = prepareDeployment(h.DB(), g, d)) return refuse(err);
  if (Error err = validateDeployment(g, d, false)) return refuse(err);
  auto agents = agentsForDeployment(*loader, g, d);
  if (!agents.ok()) return refuse(agents.err());
  if (!c.compileOnly)
    if (Error err = validateQGPlacement(*loader, ds::List<ds::QTXGroup>(std::vector<ds::QTXGroup>{g})))
      return refuse(err);
  // No queue is passed, as no state is to be saved. The deploy record handed to the compile is the
  // one sent in the reply.
  if (Error err = compile(h, p->req, d, g, *agents, nullptr)) return refuse(err);
  h.LogRequest(p->req, p->session, g,
               fmt::format("{} qtxgroup {}({}) on agents {}", c.verb, g.Name, g.ID, agentsToString(*agents)));
  PublishReply(h, reply, dbl::Object(std::move(d)));
}

// The verb goes into the debug line and the audit entry; the flag alone decides what is run.
void ValidateQTXGroup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  serveTestCall(h, reply, payload, {.compileOnly = false, .verb = "validate"});
}

// Unlike validate, this accepts the request's root for a group with id 0 and leaves out the
// placement check.
void CompileQTXGroup(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  serveTestCall(h, reply, payload, {.compileOnly = true, .verb = "compile"});
}

}  // namespace
}  // namespace api

void RegisterDeploy(Subsystem& s) {
  s.Handler("apiHandler.DeployQTXGroup", &api::DeployQTXGroup);
  s.Handler("apiHandler.ValidateQTXGroup", &api::ValidateQTXGroup);
  s.Handler("apiHandler.CompileQTXGroup", &api::CompileQTXGroup);
}

}  // namespace tulmar::tulmar
