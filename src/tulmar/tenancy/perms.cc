// Explicit permissions: v1.tulmar.perm.all, .read, .create (POST), .update,
// .delete and .requirements. One row per organisation, account and type is
// kept by looking it up before writing. A write can also end the account's
// UI sessions there; the provider refresh tokens of those sessions go to the
// identity provider only, never into a reply, a log line or an audit row.

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "auth/oidc.h"
#include "dbl/accounts.h"
#include "dbl/idps.h"
#include "dbl/orgs.h"
#include "dbl/perms_repo.h"
#include "dbl/rows.h"
#include "dbl/sessions.h"
#include "ds/perms.h"
#include "helpers/quote.h"
#include "helpers/text.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;

// The label of the UI's login sessions.
constexpr std::string_view kPermsUISessionLabel = "quellor-zaruzivara-ui";

// Reading, writing and deleting all take their lookup by id from here.
Getter<ds::Perm> permGetter() { return GetterOf(&dbl::perms::GetByID); }

// The type is lowercased before the lookup, so "Config" matches the key "config". The key alone
// decides: "config" counts as registered although its entry holds no record description.
bool permIsRegisteredType(std::string_view type) {
  const auto& registry = ds::PermTypeRegistry();
  return registry.find(helpers::AsciiLower(type)) != registry.end();
}

void AllPerms(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // The organisation handed to the read goes straight into the query, which is what bounds the
  // rows a caller gets.
  ServeList<ds::Perm>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID, dbl::Query q) { return db.Perms.GetByQuery(orgID, std::move(q)); },
       .logLine = "{} api req: all perms (query: {})"});
}

void ReadPerm(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::Perm>(h, reply, payload, {.getter = permGetter(), .logLine = "{} api req: read permission"});
}

// Ends the account's UI sessions in the organisation, then asks the
// provider to revoke the refresh token of each provider account's session.
// A provider failure is audited per session and ends nothing.
dbl::Outcome permsRevokeSessions(const apiHandler& h, dbl::DBL& tx, const Parsed<ds::Perm, ds::Perm>& p,
                                 int64_t orgID, int64_t accountID) {
  // Read before the delete, because the loop below still needs the refresh tokens once the rows
  // are gone.
  auto sessions = tx.Sessions.GetByAccountAndLabelInsecure(orgID, accountID, kPermsUISessionLabel);
  if (!sessions.ok()) return {500, nullptr, sessions.err()};
  if (Error err = tx.Sessions.DeleteByOrgAccountAndLabel(orgID, accountID, kPermsUISessionLabel))
    return {500, nullptr, err};
  // The list itself can be absent, not just empty, and the loop dereferences it.
  if (!*sessions) return {};
  for (const ds::Session& s : **sessions) {
    // For other account types, deleting the session row is all that happens.
    if (s.Account.AccountType != ds::AccountType::IdentityProvider) continue;
    auto idp = tx.IDPs.GetByOrgIDInSecure(s.OrgID);
    if (!idp.ok()) {
      h.HandleError(p.session, s, p.req, "failed to retrieve IDP", 500, "", idp.err());
      continue;
    }
    if (Error err = auth::RevokeToken(idp->ClientID, idp->ClientSecret, s.IDPRefreshToken, idp->BaseURL))
      h.HandleError(p.session, s, p.req, "failed to revoke token in IDP", 500, "", err);
  }
  return {};
}

// Validates the body, settles the organisation, upserts the row and, if asked, ends the account's
// sessions, all on the transaction handed in. Every error return comes before anything is put into
// out, so out is either complete or untouched.
dbl::Outcome writePerm(const apiHandler& h, dbl::DBL& tx, Parsed<ds::Perm, ds::Perm>& p, WriteResult& out) {
  log::Debug("{} api req: create/update permission", p.req.TraceID);
  const ds::Perm& body = p.body;
  const ds::Session& session = *p.session;
  if (body.ResourceType.empty() || !permIsRegisteredType(body.ResourceType))
    return {400, nullptr, helpers::Errorf("{} is not a valid resource type", helpers::quote(body.ResourceType))};
  if (body.Account.ID == 0) return {400, nullptr, Error::New("account must be specified")};
  // Ordinary callers and impersonating administrators write to the session's organisation,
  // whatever the body names. With session organisation 7 and body organisation 9 the row goes to
  // 7; an administrator acting as itself writes it to 9.
  int64_t orgID = session.OrgID;
  if (session.Account.AccountType == ds::AccountType::SystemAdmin && !session.Impersonate) {
    orgID = body.Org.ID;
    // An administrator acting as itself has to name the organisation, as the session's own is not
    // used as a fallback.
    if (orgID == 0) return {400, nullptr, Error::New("org must be specified")};
  }
  auto org = tx.Orgs.GetByIDSecure(0, orgID);
  if (!org.ok())
    return {404, nullptr, Error::New(fmt::format("failed to get org({}) from db, {}", orgID, org.err().text()))};
  auto account = tx.Accounts.GetByIDSecure(0, body.Account.ID);
  if (!account.ok())
    return {404, nullptr, helpers::Errorf("failed to get account({}) from db, {}", body.Account.ID, account.err())};
  // This has to wait for the account lookup: the stored account type counts, not one sent in the
  // body.
  if (account->AccountType == ds::AccountType::SystemAdmin)
    return {400, nullptr, Error::New("cannot add permissions for a system admin account")};

  ds::Perm record;
  // The organisation, account and type choose the row; the body's own id is not consulted. A POST
  // for a combination that already has a row therefore updates that row, and an update for one
  // without a row stores a new one.
  auto existing = tx.Perms.GetForOrgAccountResource(org->ID, account->ID, body.ResourceType);
  if (existing.ok()) {
    log::Debug("{} found existing permission to update", p.req.TraceID);
    // Taking over the whole stored row keeps its id and any field not set below.
    record = std::move(existing).value();
  } else if (!existing.err().Is(dbl::ErrNoRows)) {
    // Any other failure has aborted the transaction: writing on would only
    // fail with a misleading cause.
    return {500, nullptr, helpers::Errorf("db error while updating perms, {}", existing.err())};
  }
  record.ResourceType = body.ResourceType;
  record.OrgID = org->ID;
  record.AccountID = account->ID;
  record.Read = body.Read;
  record.Write = body.Write;
  // Revoking is an instruction for this request, not a state of the row, so it is cleared before
  // storing. The test further down reads the flag from the body for that reason.
  record.RevokeTokens = false;
  auto stored = tx.Perms.Upsert(record);
  if (!stored.ok()) return {500, record, helpers::Errorf("db error while updating perms, {}", stored.err())};

  if (body.RevokeTokens) {
    // Only a failure to read or delete the sessions comes back as an error here; provider failures
    // do not.
    if (dbl::Outcome o = permsRevokeSessions(h, tx, p, org->ID, account->ID); o.err) return o;
  }
  log::Debug("{} created/updated perm: {}", p.req.TraceID, stored->ID);
  // Queued until after the commit, so that no update is sent for a write that gets rolled back.
  // The callback holds the server pointer itself rather than the handler.
  if (Tulmar* server = h.Server(); server != nullptr) tx.AfterCommit([server] { server->KeySessionUpdate(); });
  out.object = *stored;
  // Built from the row the upsert returned, for example "for account (5)ops for org (7)acme".
  const std::string who = fmt::format("for account ({}){} for org ({}){}", stored->AccountID, stored->Account.Name,
                                      stored->OrgID, stored->Org.Name);
  // The request method picks the wording and the audit data: the full row for a POST, an empty
  // string otherwise.
  if (p.req.Method == "POST") {
    out.audit = "create new permission " + who;
    out.data = *stored;
  } else {
    out.audit = "update permission " + who;
    out.data = std::string();
  }
  return {};
}

void CreateUpdatePerm(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // The lambda exists to pass the handler on, which writePerm needs for the server and for
  // auditing provider failures.
  ServeWrite<ds::Perm>(h, reply, payload,
                       {.getter = permGetter(), .work = [&h](dbl::DBL& tx, Parsed<ds::Perm, ds::Perm>& p,
                                                             WriteResult& out) { return writePerm(h, tx, p, out); }});
}

void DeletePerm(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::Perm>(
      h, reply, payload,
      {.getter = permGetter(),
       .remove = [](dbl::DBL& tx, const ds::Perm& r) { return tx.Perms.Delete(r); },
       .failedText =
           [](const ds::Perm& r, const Error& err) {
             return fmt::format("db error while deleting perm ({}), {}", r.ID, err.text());
           },
       .logLine = "{} api req: delete perm",
       .audit =
           [](const ds::Perm& r) {
             // The text comes from the loaded row, so the audit entry can still name the account
             // and organisation.
             return fmt::format("delete permission for {} for account ({}){} for org ({}){}",
                                helpers::quote(r.ResourceType), r.AccountID, r.Account.Name, r.OrgID, r.Org.Name);
           },
       .replyData = std::string()});
}

// For each asked type, the types a caller needs rights on to use its
// records: the type itself and every registered type inside its record.
void RequirementsPerms(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // No permission level is asked for; the answer is derived from the type registry, not from
  // stored permissions.
  auto p = ParseRequest<ds::List<ds::Perm>, ds::Perm>(h.DB(), ds::RequestAction::None, PermLevel::kNone,
                                                      detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  log::Debug("{} api req: get requirements for permission", p.req.TraceID);
  std::vector<std::string> asked;
  // A missing body and an empty list both mean every registered type.
  if (p.body && !p.body->empty()) {
    for (const ds::Perm& e : *p.body) asked.push_back(e.ResourceType);
  } else {
    for (const auto& [type, info] : ds::PermTypeRegistry()) asked.push_back(type);
  }
  std::map<std::string, ds::Map<std::string, bool>> result;
  for (const std::string& type : asked) {
    // Keyed by the type as it was sent: a repeated type shares one entry, while two spellings that
    // differ in case get one each.
    auto& required = result[type];
    if (!required) required.emplace();
    (*required)[type] = true;
    const auto entry = ds::PermTypeRegistry().find(helpers::AsciiLower(type));
    if (entry == ds::PermTypeRegistry().end()) {
      // One unknown type fails the whole request, and the results gathered so far are dropped.
      const Error err = Error::New(fmt::format("ResourceType {} is not a valid resource type.", helpers::quote(type)));
      return h.HandleError(p.session, *p.session, p.req, err.text(), 400, reply, err);
    }
    // "config" has no described record: only itself.
    if (entry->second == nullptr) continue;
    // Fresh for each type, so that relations of one do not show up under the next. Only the names
    // are used, not the ids.
    ds::PermRelations relations;
    ds::PermGetRelationObjects(*entry->second, nullptr, relations);
    for (const auto& [name, ids] : relations) (*required)[name] = true;
  }
  PublishReply(h, reply, dbl::Object(ds::Map<std::string, ds::Map<std::string, bool>>(std::move(result))));
}

}  // namespace
}  // namespace api

void RegisterPerms(Subsystem& s) {
  s.Handler("apiHandler.AllPerms", &api::AllPerms);
  s.Handler("apiHandler.ReadPerm", &api::ReadPerm);
  // Create and update share this handler; writePerm tells them apart by the request method.
  s.Handler("apiHandler.CreateUpdatePerm", &api::CreateUpdatePerm);
  s.Handler("apiHandler.DeletePerm", &api::DeletePerm);
  s.Handler("apiHandler.RequirementsPerms", &api::RequirementsPerms);
}

}  // namespace tulmar::tulmar
