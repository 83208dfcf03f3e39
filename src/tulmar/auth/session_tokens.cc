// The caller's own session: v1.tulmar.auth.refresh, .whoami, .logout,
// .impersonateorgstart and .impersonateorgstop. Refresh and both
// impersonation calls take the session's lock and re-read the row before
// they rewrite it, so that calls of one session on different instances run
// one after the other. Refusals roll back and leave the row as it was.
// Provider tokens, passwords and hashes stay out of replies, log lines and
// audit entries.

#include "tulmar/auth/session_tokens.h"

#include <fmt/format.h>

#include <functional>
#include <utility>
#include <vector>

#include "args/args.h"
#include "auth/oidc.h"
#include "dbl/idps.h"
#include "dbl/orgs.h"
#include "dbl/perms_repo.h"
#include "dbl/roles.h"
#include "dbl/rows.h"
#include "dbl/sessions.h"
#include "ds/enums.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "log/log.h"
#include "tulmar/calls/access_rights.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/calls/impersonate.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;

using AnyParsed = Parsed<ds::Any, dbl::Object>;
using ReissueWork = std::function<dbl::Outcome(dbl::DBL& tx, AnyParsed& p, ReissueCall& out)>;

// The error it sets is what callers test through `o.err`, so even a plain refusal counts as a
// failed transaction body and rolls back.
dbl::Outcome sessionRefused(int status, std::string text) { return {status, nullptr, Error::New(std::move(text))}; }

// Both members have one type, so swapped values would still compile. Refresh comes before access
// here, in each brace initialiser and in the arguments of createJWTSession.
struct tokenLifetimes {
  Duration refresh, access;
};

tokenLifetimes adminLifetimes() { return {args::GetTulmarAdminRefreshExpire(), args::GetTulmarAdminAccessExpire()}; }

// One reissue: the parse on the transaction (any JSON body, no record, no
// permission check), then the work, in one transaction.
ReissueCall runReissue(const apiHandler& h, std::string_view payload, ds::RequestAction action,
                       const ReissueWork& work) {
  ReissueCall call;
  call.failed = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    // Stored in `call` before the check, so that a refused parse still leaves its request and
    // session for the failure reply that FinishReissue sends after the transaction.
    call.p = ParseRequest<ds::Any, dbl::Object>(tx, action, PermLevel::kNone, payload);
    if (!call.p->ok()) return {call.p->status, nullptr, call.p->err};
    // `p` and `out` of the work refer to the same ReissueCall: `p` is the value inside `out.p`.
    // Work must fill the other fields and leave `out.p` alone.
    return work(tx, *call.p, call);
  });
  return call;
}

// API tokens keep the organisation they were made for.
dbl::Outcome refuseAPIToken(const ds::Session& s) {
  if (s.Kind == ds::SessionKind::APIToken) return sessionRefused(403, "API token sessions cannot change impersonation");
  return {};
}

// The home organisation of `s` is gone: the session goes with it, and the
// call ends without a pair (the transaction commits the deletion).
dbl::Outcome deleteHomeless(dbl::DBL& tx, std::string_view traceID, const ds::Session& s) {
  log::Warning("{} home org {} gone, deleting session {}", traceID, s.HomeOrgID, s.ID);
  if (Error err = tx.Sessions.Delete(s))
    return {500, nullptr, Errorf("failed to delete session after home org {} disappeared: {}", s.HomeOrgID, err)};
  // Success with `issued` still empty is the signal that FinishReissue turns into the 401.
  // Returning an error here would roll the deletion back.
  return {};
}

// Works in four steps: lock and reload the row, end an impersonation that is no longer permitted,
// choose the lifetimes, issue the pair. The lifetimes start from the organisation, are replaced by
// the provider's when the session holds a provider token, and give way to the administrator's for
// a system administrator.
dbl::Outcome refreshWork(const apiHandler& h, dbl::DBL& tx, AnyParsed& p, ReissueCall& out) {
  log::Debug("api req: refresh");
  if (p.session->Kind == ds::SessionKind::IntermediateLogin)
    return sessionRefused(403, "intermediate session cannot be refreshed, complete login by selecting an organization");
  // From here on the work uses the reloaded `s`. `p.session` was read before the lock and may miss
  // what another call has committed since.
  ReloadedSession r = lockAndReloadSession(tx, *p.session);
  if (!r.ok()) return {r.status, nullptr, r.err};
  ds::Session s = std::move(r.session);
  // Rewriting the row with no role would unbind it, and a token whose
  // role was deleted would come back with its account's rights.
  if (s.RoleBound && s.Role.ID == 0)
    return sessionRefused(403, "access denied: the role this token is bound to no longer exists");
  // The right to impersonate is asked for again at each refresh. A denial does not fail the call:
  // the session is restored to its home organisation and the refresh goes on with that one, so the
  // lifetimes and the provider lookup below follow the restored session.
  if (s.Impersonate) {
    if (auto rights = ActiveImpersonateResolver()->Rights(tx, s); !rights.ok()) {
      log::Warning("{} refresh: impersonation denied, forcing stop: {}", p.req.TraceID, rights.err());
      auto home = restoreHomeSession(tx, p.req.TraceID, s);
      if (!home.ok()) {
        // Only this error ends in a committed deletion. Any other failure to restore returns 500
        // and rolls back.
        if (home.err() == ErrHomeOrgGone) return deleteHomeless(tx, p.req.TraceID, s);
        return {500, nullptr, home.err()};
      }
      s = std::move(home).value();
    }
  }
  tokenLifetimes life{s.Org.RefreshTTL, s.Org.AccessTTL};
  if (!s.IDPRefreshToken.empty()) {
    log::Debug("refresh for IDP token");
    int64_t orgID = s.OrgID;
    // While impersonating, OrgID is the target, but the provider token came from the login at
    // home. With HomeOrgID 7 and OrgID 12, the provider of organisation 7 is asked.
    if (s.Impersonate) {
      if (s.HomeOrgID == 0)
        return sessionRefused(
            400, fmt::format("no home org for IDP refresh (session {} is impersonating with HomeOrgID=0)", s.ID));
      orgID = s.HomeOrgID;
    }
    auto idp = tx.IDPs.GetByOrgIDInSecure(orgID);
    if (!idp.ok()) return sessionRefused(400, fmt::format("failed to get idp configuration for org id {}", orgID));
    // The session's lock is held across this exchange, so a second refresh of the same session
    // waits, then reloads the row and presents the token the first one stored.
    auto token = auth::RefreshToken(idp->ClientID, idp->ClientSecret, s.IDPRefreshToken, idp->BaseURL);
    if (!token.ok())
      return sessionRefused(400,
                            fmt::format("failed to get new token from IDP {}({})", idp->BaseURL, token.err().text()));
    // Has to be set before createJWTSession receives `s`. Otherwise the row would keep the token
    // that was just exchanged, and the next refresh would present it again.
    s.IDPRefreshToken = token->RefreshToken;
    // The provider states whole seconds. A RefreshExpiresIn of 1800 and an ExpiresIn of 300 give a
    // refresh token of 30 minutes and an access token of 5.
    life = {Duration{token->RefreshExpiresIn * Duration::kSecond}, Duration{token->ExpiresIn * Duration::kSecond}};
  } else {
    log::Debug("refresh for basic auth token");
  }
  // Comes last so that it overrides both the organisation's and the provider's lifetimes.
  if (ds::IsSystemAdmin(s)) life = adminLifetimes();
  auto issued = h.createJWTSession(tx, s, s.Org, s.Account, nullptr, life.refresh, life.access);
  if (!issued.ok()) return {500, nullptr, Errorf("failed to generate JWT for session, {}", issued.err())};
  out.session = std::move(s);
  // Copied while `issued` is still whole; the move two lines down leaves it without usable
  // content.
  out.object = issued->session;
  out.audit = "refreshed login token";
  out.issued = std::move(issued).value();
  return {};
}

// Tests what it can on the parsed session before taking the lock, then decides on the reloaded
// row. Nothing is written until createJWTSession, so each refusal before it leaves the session
// unchanged.
dbl::Outcome impersonateStartWork(const apiHandler& h, dbl::DBL& tx, AnyParsed& p, ReissueCall& out) {
  if (dbl::Outcome o = refuseAPIToken(*p.session); o.err) return o;
  log::Debug("{} api req: impersonate org start", p.req.TraceID);
  const auto resolver = ActiveImpersonateResolver();
  if (p.session->Impersonate) return sessionRefused(400, "already impersonating, stop first");
  if (Error err = resolver->Allowed(tx, *p.session)) return {403, nullptr, err};
  ReloadedSession r = lockAndReloadSession(tx, *p.session);
  if (!r.ok()) return {r.status, nullptr, r.err};
  // Another start may have committed while this one waited for the lock.
  if (r.session.Impersonate) return sessionRefused(400, "already impersonating, stop first");
  const int64_t targetID = p.req.ID;
  auto target = tx.Orgs.GetByIDSecure(0, targetID);
  if (!target.ok()) {
    // A missing target is the caller's mistake and answers 403, the same status as a locked one.
    // Other lookup errors are reported as 500.
    if (target.err().Is(dbl::ErrNoRows)) return sessionRefused(403, fmt::format("org {} not found", targetID));
    return {500, nullptr, Errorf("failed to get org {}: {}", targetID, target.err())};
  }
  // The reloaded row is known not to be impersonating at this point, so its OrgID is the caller's
  // own organisation.
  if (target->ID == r.session.OrgID) return sessionRefused(400, "cannot impersonate your own organization");
  if (target->Locked) return sessionRefused(403, fmt::format("org {} is locked", targetID));
  ds::Session s = r.session;
  // The home must be saved before OrgID is overwritten, as it is the only way back. A session of
  // organisation 7 that starts on 12 ends with HomeOrgID 7, OrgID 12 and Impersonate set.
  s.HomeOrgID = s.OrgID;
  s.OrgID = target->ID;
  s.Impersonate = true;
  // Asked about the changed copy, so the answer concerns the target organisation. Allowed above
  // judged the session as it was before the switch.
  if (auto rights = resolver->Rights(tx, s); !rights.ok()) return {403, nullptr, rights.err()};
  const tokenLifetimes life = adminLifetimes();
  // The target is passed explicitly because `s.Org` still holds the home organisation; only the
  // ids were changed.
  auto issued = h.createJWTSession(tx, s, *target, s.Account, nullptr, life.refresh, life.access);
  if (!issued.ok()) return {500, nullptr, Errorf("failed to create JWT for impersonation: {}", issued.err())};
  // The text is built before the moves below, since it reads both `s` and `target`.
  out.audit = fmt::format("impersonate org start: account {}({}) from org {} to org {}({})", s.Account.Name,
                          s.Account.ID, s.HomeOrgID, target->Name, target->ID);
  out.session = std::move(s);
  out.object = std::move(target).value();
  out.issued = std::move(issued).value();
  return {};
}

dbl::Outcome impersonateStopWork(const apiHandler& h, dbl::DBL& tx, AnyParsed& p, ReissueCall& out) {
  if (dbl::Outcome o = refuseAPIToken(*p.session); o.err) return o;
  log::Debug("{} api req: impersonate org stop", p.req.TraceID);
  ReloadedSession r = lockAndReloadSession(tx, *p.session);
  if (!r.ok()) return {r.status, nullptr, r.err};
  // Tested on the locked row only, so of two concurrent stops the second finds the impersonation
  // already ended and is refused.
  if (!r.session.Impersonate) return sessionRefused(400, "not impersonating");
  // Kept for the audit text: the restored session names the home organisation and no longer the
  // one being left.
  const int64_t fromID = r.session.OrgID;
  const std::string fromName = r.session.Org.Name;
  auto home = restoreHomeSession(tx, p.req.TraceID, r.session);
  if (!home.ok()) {
    if (home.err() == ErrHomeOrgGone) return deleteHomeless(tx, p.req.TraceID, r.session);
    return {500, nullptr, home.err()};
  }
  ds::Session s = std::move(home).value();
  const tokenLifetimes life = adminLifetimes();
  auto issued = h.createJWTSession(tx, s, s.Org, s.Account, nullptr, life.refresh, life.access);
  if (!issued.ok()) return {500, nullptr, Errorf("failed to create JWT for stop impersonation: {}", issued.err())};
  out.audit = fmt::format("impersonate org stop: account {}({}) returning from org {}({}) to org {}", s.Account.Name,
                          s.Account.ID, fromName, fromID, s.OrgID);
  // Copied before `s` is moved on the next line.
  out.object = s.Org;
  out.session = std::move(s);
  out.issued = std::move(issued).value();
  return {};
}

void Refresh(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  FinishReissue(h, reply, RefreshInTransaction(h, detail::payloadText(payload)));
}

void ImpersonateOrgStart(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  FinishReissue(
      h, reply,
      runReissue(h, detail::payloadText(payload), ds::RequestAction::None,
                 [&h](dbl::DBL& tx, AnyParsed& p, ReissueCall& out) { return impersonateStartWork(h, tx, p, out); }));
}

void ImpersonateOrgStop(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  FinishReissue(
      h, reply,
      runReissue(h, detail::payloadText(payload), ds::RequestAction::None,
                 [&h](dbl::DBL& tx, AnyParsed& p, ReissueCall& out) { return impersonateStopWork(h, tx, p, out); }));
}

// ---- WhoAmI. ----

ds::Perm permOf(const ds::AccessRight& r) {
  // Only these three fields are carried over; the rest of the Perm keeps its defaults.
  ds::Perm perm;
  perm.ResourceType = r.ResourceType;
  perm.Read = r.Read;
  perm.Write = r.Write;
  return perm;
}

ds::List<ds::Perm> permsOf(const ds::List<ds::AccessRight>& rights) {
  // An absent list stays absent, while an empty one becomes an empty list, so the reply can tell
  // the two apart.
  if (!rights) return std::nullopt;
  std::vector<ds::Perm> out;
  out.reserve(rights->size());
  for (const ds::AccessRight& r : *rights) out.push_back(permOf(r));
  return out;
}

// `s` is the request's own copy: its secrets are blanked here.
void publishWhoAmI(const apiHandler& h, ds::Session s, ds::List<ds::Perm> perms, ds::List<ds::Org> orgs,
                   const std::string& reply) {
  s.Account.Password.clear();
  s.Account.Salt.clear();
  s.Org.IDP = ds::IDP{};
  ds::WhoAmI w;
  // A login still waiting for its organisation gets a reduced answer: the account's id, name and
  // type, and the id and name of each organisation to choose from. Permissions and impersonation
  // state are left out.
  if (s.Kind == ds::SessionKind::IntermediateLogin) {
    w.Account.ID = s.Account.ID;
    w.Account.Name = s.Account.Name;
    w.Account.AccountType = s.Account.AccountType;
    if (orgs) {
      // Created before the loop, so that an account without organisations gets an empty list and
      // not an absent one.
      w.AttachedOrgs.emplace();
      for (const ds::Org& o : *orgs) {
        ds::Org brief;
        brief.ID = o.ID;
        brief.Name = o.Name;
        w.AttachedOrgs->push_back(std::move(brief));
      }
    }
    w.IntermediateLogin = true;
  } else {
    w.Account = std::move(s.Account);
    w.Org = std::move(s.Org);
    w.AttachedOrgs = std::move(orgs);
    w.Perms = std::move(perms);
    // Account and Org have been moved out of `s` by now, but these plain members are untouched by
    // that and still readable.
    w.Impersonation = ds::ImpersonationInfo{.Active = s.Impersonate, .HomeOrgID = s.HomeOrgID};
  }
  PublishReply(h, reply, std::move(w));
}

// The account need not be a member of the organisation it impersonates, so the rights are computed
// from the session and not from a membership. The organisation list holds just the impersonated
// one.
void whoAmIImpersonating(const apiHandler& h, const ds::Request& req, ds::Session& s, const std::string& reply) {
  auto rights = GetAccessRightsForSession(h.DB(), s, nullptr);
  if (!rights.ok())
    return h.HandleError(s, s.Account, req,
                         fmt::format("failed to get access rights for impersonated session: {}", rights.err().text()),
                         500, reply, rights.err());
  // Taken in a statement of its own because the order in which arguments are evaluated is not
  // fixed: inside the call below, `s` might already have been moved from.
  ds::Org impersonated = s.Org;
  publishWhoAmI(h, std::move(s), permsOf(std::move(rights).value()), std::vector<ds::Org>{std::move(impersonated)},
                reply);
}

void WhoAmI(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  auto p = ParseRequest<ds::Any, dbl::Object>(h.DB(), ds::RequestAction::Intermediate, PermLevel::kNone,
                                              detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  log::Debug("api req: whoami");
  ds::Session& s = *p.session;
  if (s.Impersonate) return whoAmIImpersonating(h, p.req, s, reply);
  auto orgs = h.DB().Orgs.GetByAccountIDSecure(s.AccountID);
  if (!orgs.ok())
    return h.HandleError(s, s.Account, p.req,
                         fmt::format("failed to get orgs by account id {}: {}", s.AccountID, orgs.err().text()), 500,
                         reply, orgs.err());
  // Looks for the account's entry within the session's organisation, and 0 means no role was
  // found. For account 42 in organisation 7 with role 5 there, the permissions are those of role
  // 5. Without a role they come from the rows stored for the pair 7 and 42.
  int64_t roleID = 0;
  if (*orgs) {
    for (const ds::Org& o : **orgs) {
      if (o.ID != s.OrgID) continue;
      if (o.Accounts) {
        for (const ds::Account& a : *o.Accounts) {
          if (a.ID != s.AccountID) continue;
          roleID = a.Role.ID;
          break;
        }
      }
      // Ends the search at the session's organisation even if the account was not listed there;
      // roleID then stays 0.
      break;
    }
  }
  ds::List<ds::Perm> perms;
  if (roleID > 0) {
    auto role = h.DB().Roles.GetByID(0, roleID);
    if (!role.ok())
      return h.HandleError(s, s.Account, p.req,
                           fmt::format("failed to retrieve role with id: {}. For account with id: {}, err: {}", roleID,
                                       s.AccountID, role.err().text()),
                           500, reply, role.err());
    perms = permsOf(role->AccessRights);
  } else {
    auto rows = h.DB().Perms.GetForOrgAccount(s.OrgID, s.AccountID);
    if (!rows.ok())
      return h.HandleError(s, s.Account, p.req,
                           fmt::format("failed to get perms by account id {}: {}", s.AccountID, rows.err().text()), 500,
                           reply, rows.err());
    perms = std::move(rows).value();
  }
  // Has to follow the role search, which reads the Accounts lists that are emptied here.
  if (*orgs) {
    for (ds::Org& o : **orgs) {
      o.Accounts = ds::EmptyList<ds::Account>();
      o.IDP = ds::IDP{};
    }
  }
  publishWhoAmI(h, std::move(s), std::move(perms), std::move(orgs).value(), reply);
}

// ---- Logout. ----

// The provider's side of a logout: each failure only leaves an audit entry
// (in a transaction of its own) and the local logout goes on.
void logoutAtProvider(const apiHandler& h, dbl::DBL& tx, const ds::Request& req, const ds::Session& s) {
  // The provider token belongs to the home organisation, also while another one is impersonated.
  // With no organisation id there is no provider to ask, and the local logout continues.
  const int64_t orgID = s.Impersonate ? s.HomeOrgID : s.OrgID;
  if (orgID == 0) return;
  auto idp = tx.IDPs.GetByOrgIDInSecure(orgID);
  // The empty reply subject leaves the caller's single reply to Logout.
  if (!idp.ok()) return h.HandleError(s, s, req, "failed to retrieve IDP", 500, "", idp.err());
  if (Error err = auth::RevokeToken(idp->ClientID, idp->ClientSecret, s.IDPRefreshToken, idp->BaseURL))
    h.HandleError(s, s, req, "failed to revoke token in IDP", 500, "", err);
  // Tried whether or not the revocation above succeeded.
  if (Error err = auth::BackChannelLogout(idp->ClientID, idp->ClientSecret, s.IDPRefreshToken, idp->BaseURL))
    h.HandleError(s, s, req, "failed to logout in IDP", 500, "", err);
}

void Logout(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // Declared outside the transaction because the audit entry and the reply need the parsed request
  // and session after the row has been deleted.
  std::optional<Parsed<ds::Account, dbl::Object>> p;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<ds::Account, dbl::Object>(tx, ds::RequestAction::None, PermLevel::kNone,
                                               detail::payloadText(payload));
    if (!p->ok()) return {p->status, nullptr, p->err};
    // A parse can succeed without yielding a session, and the dereference below needs one.
    if (!p->session) return sessionRefused(400, "no session found");
    const ds::Session& s = *p->session;
    if (s.Account.AccountType == ds::AccountType::IdentityProvider) logoutAtProvider(h, tx, p->req, s);
    // The session travels with the error, so that the failure can be reported against it.
    if (Error err = tx.Sessions.Delete(s)) return {500, s, Error::Wrap("failed to remove session", err)};
    return {};
  });
  if (o.err) return detail::callFailed(h, detail::callOf(p), o, reply, std::source_location::current());
  const ds::Session& s = *p->session;
  std::string msg = fmt::format("{}({}) logged out", s.Account.Name, s.Account.ID);
  // For account 42 named ops and the label ci, the text reads "ops(42) logged out, with label:
  // ci".
  if (!s.Label.empty()) msg = fmt::format("{}, with label: {}", msg, s.Label);
  h.LogRequest(p->req, s, s, msg);
  // Runs after the commit, so a logout that was rolled back is never broadcast.
  h.BroadcastSessions();
  PublishReply(h, reply, std::string());
}

}  // namespace

ReissueCall RefreshInTransaction(const apiHandler& h, std::string_view payload) {
  // This action differs from the one the impersonation calls pass. An intermediate login that gets
  // through the parse is turned away at the top of refreshWork.
  return runReissue(h, payload, ds::RequestAction::Intermediate,
                    [&h](dbl::DBL& tx, AnyParsed& p, ReissueCall& out) { return refreshWork(h, tx, p, out); });
}

// Tells three endings apart, and the order of the tests matters: `issued` is empty after a failure
// too, so `failed` must be ruled out before an empty pair can mean a deleted session.
void FinishReissue(const apiHandler& h, const std::string& reply, const ReissueCall& call) {
  if (call.failed.err)
    return detail::callFailed(h, detail::callOf(call.p), call.failed, reply, std::source_location::current());
  if (!call.issued) {
    h.BroadcastSessions();
    return PublishErrorReply(h, reply,
                             ds::ErrorMsg{.TraceID = call.p->req.TraceID,
                                          .ErrorMsg = "home org no longer exists, session terminated",
                                          .ErrorCode = 401});
  }
  h.LogRequest(call.p->req, call.session, call.object, call.audit);
  h.BroadcastSessions();
  PublishReply(h, reply, call.issued->tokens);
}

}  // namespace api

// The handlers other than the two declared in the header sit in an unnamed namespace, so their
// addresses can be taken only in this source file, and a new one has to be added here.
void RegisterSessionTokens(Subsystem& s) {
  s.Handler("apiHandler.Refresh", &api::Refresh);
  s.Handler("apiHandler.WhoAmI", &api::WhoAmI);
  s.Handler("apiHandler.Logout", &api::Logout);
  s.Handler("apiHandler.ImpersonateOrgStart", &api::ImpersonateOrgStart);
  s.Handler("apiHandler.ImpersonateOrgStop", &api::ImpersonateOrgStop);
}

}  // namespace tulmar::tulmar
