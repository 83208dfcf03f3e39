// The session API: v1.tulmar.session.all, .read and .delete on the caller's
// organisation's rows, .create (the pair of a completed provider login, for
// its state token) and .custom (a long-lived API-token session); and the
// identity provider's callback, v1.tulmar.org.callback, which completes a
// pending provider login. No reply, log line or audit entry carries a state
// token, a provider token or the provider's own error.

#include <fmt/format.h>

#include <re2/re2.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/oidc.h"
#include "dbl/accounts.h"
#include "dbl/idps.h"
#include "dbl/orgs.h"
#include "dbl/roles.h"
#include "dbl/sessions.h"
#include "ds/api.h"
#include "ds/json.h"
#include "ds/tenancy.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/time.h"
#include "log/log.h"
#include "tulmar/calls/parse_request.h"
#include "tulmar/calls/access_rights.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/tenancy/default_perms.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;

// The envelope of a call that has no parse step; `req` stays empty when it
// does not decode (the decoder's text names no input bytes).
dbl::Outcome sessionsEnvelope(const qnats::Bytes& payload, std::optional<ds::Request>& req) {
  req.emplace();
  if (Error err = DecodeRequestEnvelope(detail::payloadText(payload), *req)) {
    req.reset();
    return {400, nullptr, err};
  }
  return {};
}

void AllSessions(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::Session>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID, dbl::Query q) { return db.Sessions.GetByQuerySecure(orgID, std::move(q)); },
       .logLine = "{} api req: all sessions (query: {})"});
}

void ReadSession(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::Session>(h, reply, payload,
                         {.getter = GetterOf(&dbl::sessions::GetByIDSecure), .logLine = "{} api req: read session"});
}

// A provider account's session: its provider refresh token is revoked
// before the row goes. The secure lookup left the token empty, so it is
// read again with its secrets.
dbl::Outcome revokeAtProvider(dbl::DBL& tx, const Parsed<ds::Session, ds::Session>& p) {
  const ds::Session& target = p.record;
  if (target.Account.AccountType != ds::AccountType::IdentityProvider) return {};
  auto idp = tx.IDPs.GetByOrgIDInSecure(target.OrgID);
  if (!idp.ok()) return {500, target, Errorf("failed to retrieve IDP: {}", idp.err())};
  auto stored = tx.Sessions.GetByIDInsecure(target.OrgID, target.ID);
  if (!stored.ok()) return {500, target, Errorf("failed to revoke token in IDP: {}", stored.err())};
  if (Error err = auth::RevokeToken(idp->ClientID, idp->ClientSecret, stored->IDPRefreshToken, idp->BaseURL))
    return {500, target, Errorf("failed to revoke token in IDP: {}", err)};
  return {};
}

void DeleteSession(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::Session>(
      h, reply, payload,
      {.getter = GetterOf(&dbl::sessions::GetByIDSecure),
       .remove =
           [&h](dbl::DBL& tx, const ds::Session& s) {
             Error err = tx.Sessions.Delete(s);
             // Queued only for a delete that worked; a rollback drops it.
             if (!err) tx.AfterCommit([&h] { h.BroadcastSessions(); });
             return err;
           },
       .check = [](dbl::DBL& tx, const Parsed<ds::Session, ds::Session>& p) { return revokeAtProvider(tx, p); },
       .failedText =
           [](const ds::Session& s, const Error& err) {
             return fmt::format("db error while deleting session ({}), {}", s.ID, err.text());
           },
       .logLine = "{} api req: delete session",
       .audit =
           [](const ds::Session& s) {
             return fmt::format("delete session for user ({}){}", s.Account.ID, s.Account.Name);
           },
       .replyData = std::string()});
}

// ---- The state-token exchange. ----

void RequestSession(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  std::optional<ds::Request> req;
  ds::Session found;
  std::optional<IssuedSession> issued;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    if (dbl::Outcome d = sessionsEnvelope(payload, req); d.err) return d;
    log::Debug("{} api req: request session", req->TraceID);
    const std::string_view token = req->Body.data ? std::string_view(*req->Body.data) : std::string_view();
    auto row = tx.Sessions.GetByStateTokenInsecure(token);
    // An expired row is as good as none: its login window has closed.
    if (!row.ok() || row->Expire < helpers::Now()) return {403, nullptr, Error::New("access denied")};
    if (row->IDPRefreshToken.empty()) return {403, nullptr, Error::New("not authenticated yet")};
    found = std::move(row).value();
    ds::Session next = found;
    next.StateToken.clear();
    next.IDPRefreshToken.clear();
    auto made = h.createJWTSession(tx, next, found.Org, found.Account, nullptr, found.Org.RefreshTTL,
                                   found.Org.AccessTTL);
    if (!made.ok()) return {500, nullptr, made.err()};
    issued = std::move(made).value();
    return {};
  });
  if (o.err) return h.HandleError(nullptr, nullptr, req, o.err.text(), o.status == 0 ? 500 : o.status, reply, o.err);
  h.LogRequest(*req, found, issued->session, "request session from state token");
  h.BroadcastSessions();
  PublishReply(h, reply, issued->tokens);
}

// ---- Custom sessions. ----

using CustomParsed = Parsed<ds::CustomSession, ds::Session>;

dbl::Outcome customRefused(int status, std::string text) {
  return {status, ds::Session{}, Error::New(std::move(text))};
}

// The first right of the role that the caller's rights do not cover.
dbl::Outcome customRoleWithin(const ds::Role& role, const std::vector<ds::AccessRight>& callers) {
  std::map<std::string_view, const ds::AccessRight*> byType;
  for (const ds::AccessRight& r : callers) byType.emplace(r.ResourceType, &r);
  if (!role.AccessRights) return {};
  for (const ds::AccessRight& r : *role.AccessRights) {
    auto it = byType.find(r.ResourceType);
    if (it == byType.end())
      return customRefused(403, fmt::format("role with id {} have higher access permissions than the user "
                                            "permissions, missing {} permissions.",
                                            role.ID, r.ResourceType));
    const ds::AccessRight& mine = *it->second;
    if (r.Write && !mine.Write)
      return customRefused(403, fmt::format("role with id {} have higher access permissions than the user "
                                            "permissions, missing WRITE to {}.",
                                            role.ID, r.ResourceType));
    if (r.Read && !mine.Read && !mine.Write)
      return customRefused(403, fmt::format("role with id {} have higher access permissions than the user "
                                            "permissions, missing WRITE|READ to {}.",
                                            role.ID, r.ResourceType));
  }
  return {};
}

dbl::Outcome customSessionWork(const apiHandler& h, dbl::DBL& tx, CustomParsed& p, WriteResult& out) {
  log::Debug("{} api req: request new long lived session", p.req.TraceID);
  const ds::Session& caller = *p.session;
  const ds::CustomSession& body = p.body;
  if (caller.Account.AccountType == ds::AccountType::SystemAdmin && !caller.Impersonate)
    return customRefused(400,
                         "custom sessions are not supported for system admin, please use an organization user or "
                         "impersonate an organization.");
  if (caller.Impersonate && body.RoleID == 0)
    return customRefused(400, "a role is required for custom sessions created while impersonating an organization");

  Duration lifetime = caller.Org.AccessTTL;
  if (!body.Expire.empty()) {
    auto parsed = helpers::ParseDuration(body.Expire);
    if (!parsed.ok()) return customRefused(400, fmt::format("not a valid duration for expire, {}", parsed.err().text()));
    lifetime = *parsed;
  }

  ds::Role role;
  if (body.RoleID != 0) {
    auto read = tx.Roles.GetByID(caller.OrgID, body.RoleID);
    // Another organisation's role is told apart from a missing one nowhere.
    if (read.ok() && read->OrgID != caller.OrgID && read->OrgID != 0) read = dbl::ErrNoRows;
    if (!read.ok())
      return customRefused(400, fmt::format("could not fetch role with ID {}, {}", body.RoleID, read.err().text()));
    auto rights = GetAccessRightsForSession(tx, caller, &p.req);
    if (!rights.ok())
      return customRefused(400, fmt::format("could not fetch access-rights for session, {}", rights.err().text()));
    if (dbl::Outcome o = customRoleWithin(*read, *rights); o.err) return o;
    role = std::move(read).value();
  }

  // The caller's secrets stay with the caller's row: a copied state token
  // would be a second bearer secret, a copied provider token would be
  // revoked with either session.
  ds::Session copy = caller;
  copy.ID = 0;
  copy.Label = body.Label;
  copy.Role = std::move(role);
  copy.Kind = ds::SessionKind::APIToken;
  copy.StateToken.clear();
  copy.IDPRefreshToken.clear();
  auto made = h.createJWTSession(tx, copy, caller.Org, caller.Account, nullptr, lifetime, lifetime);
  if (!made.ok()) return {500, ds::Session{}, made.err()};
  tx.AfterCommit([&h] { h.BroadcastSessions(); });
  out.object = made->session;
  out.data = made->tokens;
  out.audit = "created a new custom token";
  return {};
}

void CreateCustomSession(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::CustomSession, ds::Session>(
      h, reply, payload,
      {.work = [&h](dbl::DBL& tx, CustomParsed& p, WriteResult& out) { return customSessionWork(h, tx, p, out); }});
}

// ---- The identity provider's callback. ----

int64_t callbackRandomSuffix() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_int_distribution<int64_t>(0, 999)(gen);
}

// The names a new provider account may take, in the order they are tried.
std::vector<std::string> callbackNameCandidates(const auth::OIDCToken& token, int64_t orgID) {
  static const re2::RE2 kNotInName(R"([^\w,\-,.,_])");
  std::vector<std::string> out;
  if (!token.Username.empty()) out.push_back(token.Username);
  if (!token.Email.empty()) {
    std::string cleaned = token.Email;
    re2::RE2::GlobalReplace(&cleaned, kNotInName, "");
    // An address of nothing but removed characters leaves no name.
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  out.push_back(fmt::format("{}{}_{}", token.Username, orgID, callbackRandomSuffix()));
  return out;
}

// Seconds as a provider states them; absurd values saturate rather than
// overflow the nanosecond count.
Duration callbackSeconds(int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / Duration::kSecond;
  return Duration{std::clamp(seconds, -kMax, kMax) * Duration::kSecond};
}

// What the callback's transaction leaves for the steps after it.
struct CallbackOutcome {
  std::optional<ds::Request> req;
  std::optional<IssuedSession> issued;
};

class callbackSteps {
 public:
  callbackSteps(const apiHandler& h, CallbackOutcome& out) : h_(h), out_(out) {}

  dbl::Outcome run(dbl::DBL& tx, const qnats::Bytes& payload) {
    if (dbl::Outcome d = sessionsEnvelope(payload, out_.req); d.err) return d;
    const ds::Request& req = *out_.req;
    log::Debug("{} api req: callback from IDP", req.TraceID);
    auto org = tx.Orgs.GetByIDInsecure(req.ID);
    if (!org.ok()) return refused(400, fmt::format("failed to get organization with ID {}", req.ID));
    if (org->Locked) return refused(401, fmt::format("organization {}({}) is locked", org->Name, org->ID));
    const ds::IDP& idp = org->IDP;
    if (idp.ID == 0)
      return refused(400, fmt::format("failed to get idp configuration for org {}({})", org->Name, org->ID));

    const std::string state = QueryValue(req, "state");
    if (state.empty()) return refused(400, "bad state");
    auto pending = tx.Sessions.GetByStateTokenInsecure(state);
    // Only a login that is still pending, in time and of this organisation:
    // a completed one keeps its state token, and taking it again would hand
    // its row to whatever account the new code names.
    if (!pending.ok() || pending->AccountID != 0 || !pending->UID.empty() || pending->OrgID != org->ID ||
        pending->Expire < helpers::Now())
      return refused(400, "access denied");
    const std::string code = QueryValue(req, "code");
    if (code.empty()) return refused(400, "bad code");
    const std::string callback = QueryValue(req, "callback");
    if (callback.empty()) return refused(400, "bad callback url");

    // The exchange's own error may quote the provider's reply: it goes nowhere.
    auto exchanged = auth::ExchangeToken(code, idp.ClientID, idp.ClientSecret, callback, idp.BaseURL, idp.Identifier);
    if (!exchanged.ok()) return refused(400, "failed to exchange access token");
    const auth::OIDCToken& token = exchanged->token;

    ds::Account account;
    if (dbl::Outcome a = findAccount(tx, *org, *exchanged, account); a.err) return a;
    if (dbl::Outcome m = membership(tx, *org, token, account); m.err) return m;

    log::Debug("IDP callback: Creating a new session for account");
    ds::Session login = std::move(pending).value();
    login.IDPRefreshToken = token.RefreshToken;
    auto made = h_.createJWTSession(tx, login, *org, account, nullptr, callbackSeconds(token.RefreshExpiresIn),
                                    callbackSeconds(token.ExpiresIn));
    if (!made.ok()) return {500, nullptr, Errorf("failed to generate JWT, {}", made.err())};
    out_.issued = std::move(made).value();
    return {};
  }

 private:
  static dbl::Outcome refused(int status, std::string text) { return {status, nullptr, Error::New(std::move(text))}; }

  // The organisation's account of this person: the returning one with the
  // provider's e-mail, else a new one with the "account" permissions.
  dbl::Outcome findAccount(dbl::DBL& tx, const ds::Org& org, const auth::Exchanged& exchanged, ds::Account& account) {
    const auth::OIDCToken& token = exchanged.token;
    auto found = tx.Accounts.GetByUIDSecure(org.ID, exchanged.identity);
    if (found.ok()) {
      account = std::move(found).value();
      log::Debug("IDP callback: Account already exists {}", LogObj(account));
      if (account.Locked) return refused(401, fmt::format("account {}({}) is locked", account.Name, account.ID));
      account.Email = token.Email;
      if (auto r = tx.Accounts.Update(account, {"Email"}); !r.ok())
        return {500, nullptr, Error::Wrap(fmt::format("failed to update account {}({})", account.Name, account.ID),
                                          r.err())};
      return {};
    }
    if (!found.err().Is(dbl::ErrNoRows)) return {500, nullptr, Error::Wrap("failed to get account", found.err())};

    log::Debug("idp account doesn't exists, create a new one!");
    ds::Account fresh;
    fresh.UID = fmt::format("{}-{}", exchanged.identity, org.ID);
    fresh.Email = token.Email;
    fresh.AccountType = ds::AccountType::IdentityProvider;
    fresh.Attributes.text = "{}";
    for (const std::string& candidate : callbackNameCandidates(token, org.ID)) {
      auto taken = tx.Accounts.IsNameTaken(0, candidate);
      if (!taken.ok())
        return {500, nullptr, Error::Wrap(fmt::format("failed to check new account name {}", candidate), taken.err())};
      if (!*taken) {
        fresh.Name = candidate;
        break;
      }
    }
    // Every candidate taken: an account without a name is never stored.
    if (fresh.Name.empty()) return refused(500, "failed to find a free name for the new account");
    auto stored = tx.Accounts.Upsert(fresh, 0, org.ID);
    if (!stored.ok())
      return {500, nullptr,
              Error::Wrap(fmt::format("failed to create new account with name {}", fresh.Name), stored.err())};
    account = std::move(stored).value();
    log::Debug("idp callback: Created account: {}", LogObj(account));
    if (Error err = addDefaultPermissions(tx, "account", org, account))
      return {500, nullptr,
              Error::Wrap(fmt::format("db error while adding default permissions to account {}({})", account.Name,
                                      account.ID),
                          err)};
    return {};
  }

  // The account's role from the provider's directory identifiers: the first
  // stored mapping that matches one of them.
  dbl::Outcome membership(dbl::DBL& tx, const ds::Org& org, const auth::OIDCToken& token, const ds::Account& account) {
    const bool member = org.IsMember(account.ID);
    int64_t roleID = 0;
    if (org.IDP.UIDToRoles && token.UIDs) {
      for (const ds::UIDToRole& m : *org.IDP.UIDToRoles) {
        if (std::find(token.UIDs->begin(), token.UIDs->end(), m.UID) != token.UIDs->end()) {
          roleID = m.RoleID;
          break;
        }
      }
    }
    ds::Org object = org;
    object.IDP.ClientSecret.clear();
    if (roleID == 0 && org.IDP.RoleRequired)
      return {500, object, Error::New(fmt::format("Login without role is not allowed for the organization: {}", org.Name))};
    if (member && roleID == 0) return {};
    if (Error err = tx.Accounts.AssignToOrg(account, org, roleID, 0))
      return {500, object,
              Error::Wrap(fmt::format("db error while adding account to org {}({})", org.Name, org.ID), err)};
    return {};
  }

  const apiHandler& h_;
  CallbackOutcome& out_;
};

void OrgCallback(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  CallbackOutcome out;
  const dbl::Outcome o =
      h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome { return callbackSteps(h, out).run(tx, payload); });
  if (o.err)
    return h.HandleError(nullptr, o.object, out.req, o.err.text(), o.status == 0 ? 500 : o.status, reply, o.err);
  const ds::Session& session = out.issued->session;
  // Without the token identifier, the secrets and the password fields.
  ds::Session shown = session;
  shown.UID.clear();
  shown.StateToken.clear();
  shown.IDPRefreshToken.clear();
  shown.Account.Password.clear();
  shown.Account.Salt.clear();
  log::Debug("IDP callback: User successfully logged in! {}", namedText(*ds::TypeOf<ds::Session>(), &shown));
  std::string msg = fmt::format("{}({}) logged in", session.Account.Name, session.AccountID);
  if (!session.Label.empty()) msg = fmt::format("{}, with label: {}", msg, session.Label);
  h.LogRequest(*out.req, session, session, msg);
  h.BroadcastSessions();
  PublishReply(h, reply, out.issued->tokens);
}

}  // namespace
}  // namespace api

void RegisterSessions(Subsystem& s) {
  s.Handler("apiHandler.OrgCallback", &api::OrgCallback);
  s.Handler("apiHandler.AllSessions", &api::AllSessions);
  s.Handler("apiHandler.ReadSession", &api::ReadSession);
  s.Handler("apiHandler.DeleteSession", &api::DeleteSession);
  s.Handler("apiHandler.RequestSession", &api::RequestSession);
  s.Handler("apiHandler.CreateCustomSession", &api::CreateCustomSession);
}

}  // namespace tulmar::tulmar
