// Accounts: v1.tulmar.account.all, .read, .create and .update (create with
// POST), .delete, .lock, .unlock, .passwordUpdate, and every session's own
// document, .storeattributes and .retrieveattributes. A row is inserted
// when the request names no account and updated otherwise. System
// administrator and identity-provider accounts are read, locked, unlocked
// and deleted here, never changed. No reply, log line or audit row holds a
// clear password or a hash.

#include <fmt/format.h>
#include <re2/re2.h>

#include <string>
#include <string_view>
#include <utility>

#include "auth/auth.h"
#include "dbl/accounts.h"
#include "dbl/orgs.h"
#include "dbl/rows.h"
#include "dbl/sessions.h"
#include "ds/enums.h"
#include "ds/json.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/excerpt.h"
#include "helpers/patterns.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/tenancy/default_perms.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

using AccountParsed = Parsed<ds::Account, ds::Account>;

// Shared by the handlers that address one account: read, create or update, delete, lock, unlock
// and password. The attribute handlers go without it, since they work on the account held in the
// session.
Getter<ds::Account> accountGetter() { return GetterOf(&dbl::accounts::GetByIDSecure); }

// Builds a refusal that carries the object it is about. The write functions here stop on an
// outcome whose err is set, while the empty outcome {} means go on.
dbl::Outcome accountRefused(int status, const dbl::Object& object, std::string text) {
  return {status, object, Error::New(std::move(text))};
}

// A new salt and the hash of the password followed by it. A salt that
// cannot be drawn fails like the hash: nothing weaker is stored.
struct accountSecret {
  std::string hash;
  // Belongs to the hash beside it: the hash was made from the password and this salt, so a new
  // pair must be stored together or the password can no longer be verified.
  std::string salt;
};
// Appends the salt to the password before hashing: "abc" with the salt "xy" is hashed as "abcxy",
// and a later check has to join them in the same order. Either failure comes back unchanged; both
// callers turn it into a 400 and leave before they write the account.
helpers::Res<accountSecret> accountHashPassword(const std::string& password) {
  auto salt = auth::GenerateSalt();
  if (!salt.ok()) return salt.err();
  auto hash = auth::GeneratePassword(password + *salt);
  if (!hash.ok()) return hash.err();
  return accountSecret{std::move(hash).value(), std::move(salt).value()};
}

void AllAccounts(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::Account>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID,
                  dbl::Query q) { return db.Accounts.GetByQuerySecure(orgID, std::move(q)); },
       .logLine = "{} api req: all accounts (query: {})"});
}

void ReadAccount(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::Account>(h, reply, payload, {.getter = accountGetter(), .logLine = "{} api req: read account"});
}

// The checks of a create or update before anything is written.
dbl::Outcome accountCheckBody(dbl::DBL& tx, const AccountParsed& p) {
  // The type rules below look at the stored row, not at the body, so an account type sent by the
  // caller has no say in them.
  const ds::Account& stored = p.record;
  const ds::Account& body = p.body;
  if (stored.AccountType == ds::AccountType::SystemAdmin)
    return accountRefused(400, stored, "cannot update system admin account via API");
  if (stored.AccountType == ds::AccountType::IdentityProvider)
    return accountRefused(400, stored, "cannot update IDP account via API");
  // Applies while the administrator impersonates someone too. A role ID of 0 passes, so the
  // administrator can still write the account without a role.
  if (ds::IsSystemAdmin(*p.session) && body.Role.ID > 0)
    return accountRefused(400, stored,
                          "system admin cannot apply role to account, use assign endpoint with role instead");
  if (body.Name.empty()) return accountRefused(400, stored, "name cannot be empty");
  // FullMatch needs the pattern to cover the whole name; a valid part inside a longer string is
  // not enough.
  if (!RE2::FullMatch(body.Name, helpers::AccountNameRegexp()))
    return accountRefused(400, stored, fmt::format("{} does not validate as name", helpers::Excerpt(body.Name)));
  // The stored ID goes along with the name, and is 0 for a new account. A lookup that fails is
  // reported as a 500, apart from a name that is taken, which is the caller's 400.
  auto taken = tx.Accounts.IsNameTaken(stored.ID, body.Name);
  if (!taken.ok())
    return {500, stored, Errorf("failed to check account name {}, {}", helpers::Excerpt(body.Name), taken.err().text())};
  if (*taken) return accountRefused(400, stored, fmt::format("name {}, is already taken for account", helpers::Excerpt(body.Name)));
  // Required for a new row only. On an update an empty password passes, and writeAccount then
  // keeps the stored hash and salt.
  if (stored.ID == 0 && body.Password.empty()) return accountRefused(400, stored, "password cannot be empty");
  return {};
}

// Works in a fixed order: checks, account row, default permissions, organisation assignment, then
// the reply and audit text. The row has to come before the permissions and the assignment, because
// both use the ID of the saved account.
dbl::Outcome writeAccount(dbl::DBL& tx, AccountParsed& p, WriteResult& out) {
  log::Debug("{} api req: create/update account", p.req.TraceID);
  if (dbl::Outcome c = accountCheckBody(tx, p); c.err) return c;
  const ds::Session& s = *p.session;
  const ds::Account& body = p.body;
  // Starts from the stored row, so that fields not copied below keep their values: the attributes,
  // for example, or the hash and salt when no password was sent.
  ds::Account record = p.record;
  if (!body.Password.empty()) {
    auto secret = accountHashPassword(body.Password);
    if (!secret.ok())
      return {400, p.record, Errorf("failed to create account {}, {}", body.Name, secret.err().text())};
    record.Password = std::move(secret->hash);
    record.Salt = std::move(secret->salt);
  }
  record.Name = body.Name;
  record.Email = body.Email;
  record.Locked = body.Locked;
  // A record without a type becomes an organisation account; one that already has a type keeps it.
  if (record.AccountType == ds::AccountType{}) record.AccountType = ds::AccountType::Org;

  auto saved = tx.Accounts.Upsert(std::move(record), s.Account.ID, s.OrgID);
  if (!saved.ok())
    return {500, p.record, Errorf("db error while updating account {}, {}", body.Name, saved.err().text())};
  // From here on p.record is the saved row and account refers to it, ID included. The local record
  // was moved into the upsert and must not be read again.
  p.record = std::move(saved).value();
  const ds::Account& account = p.record;

  // An administrator acting as itself makes members of no organisation (0).
  ds::Org org;
  if (!ds::IsSystemAdminAsItself(s)) {
    auto found = tx.Orgs.GetByIDSecure(0, s.OrgID);
    if (!found.ok()) {
      // Only a missing organisation is a 404; a failed read is the server's.
      const int status = found.err().Is(dbl::ErrNoRows) ? 404 : 500;
      return {status, s, Errorf("failed to get org from db, {}", found.err())};
    }
    org = std::move(found).value();
    // Default permissions belong to a POST; an update leaves the explicit rows as they are. The
    // account passed on is the saved one, whose ID goes into each permission row.
    if (p.req.Method == "POST" && !org.IsMember(body.ID)) {
      if (Error err = addDefaultPermissions(tx, "account", org, account))
        return {500, s, Errorf("db error while adding perms, {}", err)};
    }
  }
  // Runs for updates as well as creations, so the body's role ID is handed on with each write. For
  // an administrator acting as itself, org still has its default value here, and accountCheckBody
  // has already refused a role ID above 0.
  if (Error err = tx.Accounts.AssignToOrg(account, org, body.Role.ID, s.Account.ID))
    return {500, s,
            Errorf("db error while updating org role for account: {}({}), {}", account.Name, account.ID, err)};

  out.object = account;
  // A creation replies with the saved account, an update with an empty string. The audit text
  // follows the same split by method.
  if (p.req.Method == "POST") {
    out.audit = fmt::format("created new account {}({})", account.Name, account.ID);
    out.data = account;
  } else {
    out.audit = fmt::format("update account {}({})", account.Name, account.ID);
    out.data = std::string();
  }
  // The callback runs after the commit, when p may be gone, so it holds its own copies of the
  // trace ID and the name instead of references.
  tx.AfterCommit([trace = p.req.TraceID, name = account.Name] {
    log::Debug("{} created/updated account: {}", trace, name);
  });
  return {};
}

void CreateUpdateAccount(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::Account>(h, reply, payload, {.getter = accountGetter(), .work = writeAccount});
}

// Deletion is held tighter than an update: an organisation's own users may get through
// writeAccount but not through the check here, and a system administrator who is impersonating is
// refused as well.
void DeleteAccount(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::Account>(
      h, reply, payload,
      {.getter = accountGetter(),
       .remove = [](dbl::DBL& tx, const ds::Account& a) { return tx.Accounts.Delete(a); },
       .check = [](dbl::DBL&, const AccountParsed& p) -> dbl::Outcome {
         // Only an administrator acting as itself, and never on its kind.
         if (p.record.AccountType == ds::AccountType::SystemAdmin || !ds::IsSystemAdminAsItself(*p.session))
           return accountRefused(403, p.record, "access denied");
         return {};
       },
       .failedText =
           [](const ds::Account& a, const Error& err) {
             return fmt::format("db error while deleting account ({}){}, {}", a.ID, a.Name, err.text());
           },
       .logLine = "{} api req: delete account",
       .audit = [](const ds::Account& a) { return fmt::format("delete account {}({})", a.Name, a.ID); },
       .replyData = std::string()});
}

// Locks or unlocks the addressed account; locking also ends its sessions.
dbl::Outcome writeAccountLock(dbl::DBL& tx, AccountParsed& p, WriteResult& out, bool lock, std::string_view word) {
  log::Debug("{} api req: {} account", p.req.TraceID, word);
  ds::Account& account = p.record;
  // Tested before lock is looked at, so an unlock of the caller's own account is refused in the
  // same way. Nothing has been changed at this point.
  if (account.ID == p.session->AccountID) return accountRefused(400, account, "cannot lock your own account");
  // Unlocking skips this step: sessions removed by an earlier lock are not brought back, and the
  // user has to log in again.
  if (lock) {
    // In a savepoint: a failed deletion must not abort the lock itself.
    const dbl::Outcome removed = tx.Tx.Run([&account](dbl::DBL& sp) -> dbl::Outcome {
      if (Error err = sp.Sessions.DeleteByAccount(account.ID)) return {500, nullptr, err};
      return {};
    });
    if (removed.err) log::Error("{} failed to remove sessions for removed account {}", p.req.TraceID, removed.err);
  }
  account.Locked = lock;
  // Names the single column to write, so the other fields of the row read earlier are not stored
  // again.
  auto updated = tx.Accounts.Update(account, {"Locked"});
  if (!updated.ok())
    return {500, account,
            Errorf("db error, when updating account {}({}), {}", account.Name, account.ID, updated.err().text())};
  out.object = account;
  out.audit = fmt::format("{} account {}({})", word, account.Name, account.ID);
  out.data = std::string();
  return {};
}

// Joins the two calls into one path. The flag and the word must agree, since the flag sets the
// column while the word goes into the log and audit text. The lambda keeps the word as a view,
// which holds because both callers pass string literals.
void changeAccountLock(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload, bool lock,
                       std::string_view word) {
  ServeWrite<ds::Account>(h, reply, payload,
                          {.getter = accountGetter(),
                           .work = [lock, word](dbl::DBL& tx, AccountParsed& p, WriteResult& out) {
                             return writeAccountLock(tx, p, out, lock, word);
                           }});
}

void LockAccount(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  changeAccountLock(h, reply, payload, true, "lock");
}

void UnlockAccount(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  changeAccountLock(h, reply, payload, false, "unlock");
}

// Replaces the caller's own password. The account types that cannot have one set here are refused
// first with a 400, then another user's account with a 403, then an empty password; hashing starts
// after these tests, and the row is touched last.
dbl::Outcome writeAccountPassword(dbl::DBL& tx, AccountParsed& p, WriteResult& out) {
  log::Debug("{} api req: update password", p.req.TraceID);
  ds::Account& account = p.record;
  if (account.AccountType == ds::AccountType::SystemAdmin)
    return accountRefused(400, account, "cannot update password for system admin account via API");
  if (account.AccountType == ds::AccountType::IdentityProvider)
    return accountRefused(400, account, "password cannot be changed for IDP account");
  // Compares the addressed account with the session's, so even a caller who may write accounts
  // cannot set someone else's password through this call.
  if (account.ID != p.session->Account.ID)
    return accountRefused(403, account, "can only accept password change for current user");
  if (p.body.Password.empty()) return accountRefused(400, account, "password cannot be empty");
  auto secret = accountHashPassword(p.body.Password);
  if (!secret.ok()) return {400, account, Errorf("failed to encrypt password {}", secret.err().text())};
  account.Password = std::move(secret->hash);
  account.Salt = std::move(secret->salt);
  // Both columns go into one update. A new hash beside the old salt, or the reverse, would lock
  // the user out.
  auto updated = tx.Accounts.Update(account, {"Password", "Salt"});
  if (!updated.ok())
    return {500, account,
            Errorf("db error while updating password for account {}({}), {}", account.Name, account.ID,
                   updated.err().text())};
  out.object = *updated;
  out.audit = fmt::format("Updated password for: {}({})", account.Name, account.ID);
  out.data = std::string();
  return {};
}

// Asks the frame for no permission level, so a user without rights on accounts can still change
// their own password. The limit to the caller's own account is therefore made in
// writeAccountPassword and has to stay there.
void UpdatePassword(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::Account>(h, reply, payload,
                          {.getter = accountGetter(), .level = PermLevel::kNone, .work = writeAccountPassword});
}

// The attribute calls always concern the caller's own account. The parse
// has answered 401 without one already; this keeps the handlers safe on
// their own.
constexpr std::string_view kAccountNoSession = "no session found";

// Stores the request body as the caller's attributes. There is no getter, because the row to
// change comes from the session and not from an ID in the request.
void StoreAttributes(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::Account>(
      h, reply, payload,
      {.level = PermLevel::kNone, .work = [](dbl::DBL& tx, AccountParsed& p, WriteResult& out) -> dbl::Outcome {
         log::Debug("{} api req: store attributes", p.req.TraceID);
         if (!p.session) return accountRefused(400, nullptr, std::string(kAccountNoSession));
         // A request without a body is treated as an empty one, which the next test refuses.
         const std::string body = p.req.Body.data.value_or(std::string());
         // Parsing serves as a check only: the result is dropped and the text is stored exactly as
         // sent, spacing and key order included. Any valid JSON value passes, so {"a": 1} is
         // accepted and {"a": is refused.
         if (body.empty() || !ds::Unmarshal<ds::Any>(body).ok())
           return accountRefused(400, nullptr, "invalid JSON body");
         // A copy, so the session's account keeps its old attributes while the update runs. Naming
         // the one column keeps the rest of this copy out of the write.
         ds::Account account = p.session->Account;
         account.Attributes.text = body;
         if (auto updated = tx.Accounts.Update(account, {"Attributes"}); !updated.ok())
           return {500, account, updated.err()};
         out.data = std::string();
         return {};
       }});
}

// Answers from the account the parsed session already holds, without a read of its own. It calls
// ParseRequest directly instead of going through one of the Serve helpers, so it has to send its
// own errors; each failing branch returns with HandleError, so the attributes are not published
// after an error.
void RetrieveAttributes(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  auto p = ParseRequest<ds::Account>(h.DB(), ds::RequestAction::None, PermLevel::kNone, detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  log::Debug("{} api req: get attributes", p.req.TraceID);
  if (!p.session) {
    const Error err = Error::New(std::string(kAccountNoSession));
    return h.HandleError(nullptr, nullptr, p.req, err.text(), 400, reply, err);
  }
  PublishReply(h, reply, dbl::Object(p.session->Account.Attributes));
}

}  // namespace
}  // namespace api

// Create and update share one handler, which tells them apart by the request method. Lock and
// unlock have a handler each, since the request itself does not say which is meant.
void RegisterAccounts(Subsystem& s) {
  s.Handler("apiHandler.AllAccounts", &api::AllAccounts);
  s.Handler("apiHandler.ReadAccount", &api::ReadAccount);
  s.Handler("apiHandler.CreateUpdateAccount", &api::CreateUpdateAccount);
  s.Handler("apiHandler.DeleteAccount", &api::DeleteAccount);
  s.Handler("apiHandler.LockAccount", &api::LockAccount);
  s.Handler("apiHandler.UnlockAccount", &api::UnlockAccount);
  s.Handler("apiHandler.UpdatePassword", &api::UpdatePassword);
  s.Handler("apiHandler.StoreAttributes", &api::StoreAttributes);
  s.Handler("apiHandler.RetrieveAttributes", &api::RetrieveAttributes);
}

}  // namespace tulmar::tulmar
