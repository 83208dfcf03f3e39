// Organisations: v1.tulmar.org.all, .read, .create and .update (create with
// POST), .delete, .assign and .unassign of accounts, .lock and .unlock, and
// .requiremfa and .unrequiremfa. Creating, renaming, locking and deleting
// are a system administrator's; whoever may write the organisation changes
// its token lifetimes, its provider, its MFA requirement and its members.
// Every reply goes out after the commit; no reply, log line or error text
// carries the provider's client secret.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/oidc.h"
#include "dbl/accounts.h"
#include "dbl/idps.h"
#include "dbl/orgs.h"
#include "dbl/ownerships.h"
#include "dbl/perms_repo.h"
#include "dbl/roles.h"
#include "dbl/rows.h"
#include "ds/enums.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/excerpt.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/call_status.h"
#include "tulmar/tenancy/default_perms.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

using OrgParsed = Parsed<ds::Org, ds::Org>;
using OrgMemberParsed = Parsed<ds::Account, ds::Org>;

// Used for the membership calls too: their body is an account while the record is the
// organisation, which is why OrgMemberParsed names two different types.
Getter<ds::Org> orgGetter() { return GetterOf(&dbl::orgs::GetByIDSecure); }

// Like a database failure, a refusal carries the organisation along, so both reach the frame in
// the same form.
dbl::Outcome orgRefused(int status, const ds::Org& org, std::string text) {
  return {status, org, Error::New(std::move(text))};
}

void AllOrgs(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::Org>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID, dbl::Query q) { return db.Orgs.GetByQuerySecure(orgID, std::move(q)); },
       .logLine = "{} api req: all orgs (query: {})"});
}

void ReadOrg(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::Org>(h, reply, payload, {.getter = orgGetter(), .logLine = "{} api req: read org"});
}

// An organisation administrator's update: the lifetimes and the provider,
// nothing else.
dbl::Outcome writeOrgSettings(dbl::DBL& tx, OrgParsed& p, ds::Org org, WriteResult& out) {
  // The body has to repeat the stored name and lock state; leaving them out counts as a change.
  // For an organisation named "acme", a body with an empty name differs and is refused with a 403.
  const ds::Org& body = p.body;
  if (body.Name != org.Name || body.Locked != org.Locked)
    return orgRefused(403, org, "only system admin can change organization name or locked state");
  org.RefreshTTL = body.RefreshTTL;
  org.AccessTTL = body.AccessTTL;
  // The provider is in the list although it is not set here: writeOrg has already put the body's
  // provider into org if one was sent with a client ID. Otherwise the stored provider is written
  // back unchanged.
  auto updated = tx.Orgs.Update(org, {"RefreshTTL", "AccessTTL", "IDP"});
  if (!updated.ok())
    return {500, org, Errorf("db error while updating org {}({}), {}", org.Name, org.ID, updated.err())};
  out.object = *updated;
  out.audit = fmt::format("update organization {}({})", updated->Name, updated->ID);
  // The move comes last, because the object and the audit text above still read from updated.
  out.data = std::move(updated).value();
  return {};
}

// Handles three cases: a creation and a full update by a system administrator acting as itself,
// and a settings update by anyone else. The provider and lifetime checks come before the split so
// that they hold for each case; the name checks follow it, since a settings update cannot change
// the name.
dbl::Outcome writeOrg(dbl::DBL& tx, OrgParsed& p, WriteResult& out) {
  log::Debug("{} api req: create/update org", p.req.TraceID);
  const ds::Session& s = *p.session;
  const ds::Org& body = p.body;
  const bool create = p.req.Method == "POST";
  const bool admin = ds::IsSystemAdminAsItself(s);
  ds::Org org = p.record;
  // Refuses a creation before the body is looked at. Together with the branch to writeOrgSettings
  // further down, it leaves only an administrator acting as itself to reach the name check and the
  // upsert.
  if (create && !admin) return orgRefused(403, org, "access denied");

  // A provider ID in the body must be readable, or the call ends with a 403. The text names the ID
  // alone and leaves out the cause of the failed read.
  if (body.IDP.ID != 0) {
    if (auto idp = tx.IDPs.GetByIDSecure(0, body.IDP.ID); !idp.ok())
      return {403, org, Errorf("failed to get IDP({})", body.IDP.ID)};
  }
  // The client ID decides whether the provider is replaced. Without one, org keeps the provider it
  // was loaded with.
  if (!body.IDP.ClientID.empty()) {
    org.IDP = body.IDP;
    // Runs before anything is written, so a provider whose base URL fails the validation is not
    // stored. The outcome carries p.record, which still holds the old provider, and not the
    // changed org.
    if (Error err = ::tulmar::auth::ValidateOpenIDConfig(org.IDP.BaseURL))
      return {400, p.record, Errorf("wrong IDP base url provided: {}", err)};
  }
  // Equal lifetimes are allowed: with an access lifetime of 600, a refresh lifetime of 600 passes
  // and 599 is refused.
  if (body.RefreshTTL < body.AccessTTL)
    return orgRefused(400, p.record, "refresh token ttl should be greater or equal to access token ttl");
  if (!create && !admin) return writeOrgSettings(tx, p, std::move(org), out);

  if (body.Name.empty()) return orgRefused(400, p.record, "name cannot be empty");
  auto taken = tx.Orgs.IsNameTaken(org.ID, body.Name);
  // A lookup that fails must not count as a free name, so it ends the call here before the result
  // is read.
  if (!taken.ok()) return {500, p.record, Errorf("failed to create org with name {}, {}", helpers::Excerpt(body.Name), taken.err())};
  if (*taken)
    return orgRefused(500, p.record,
                      fmt::format("name {} is already taken for organization {}({})", helpers::Excerpt(body.Name),
                                  helpers::Excerpt(org.Name), org.ID));
  // Copies these four fields onto the loaded record, so what the body does not govern here, such
  // as the MFA requirement, keeps its stored value.
  org.Name = body.Name;
  org.Locked = body.Locked;
  org.RefreshTTL = body.RefreshTTL;
  org.AccessTTL = body.AccessTTL;
  // org is moved into the upsert and must not be used afterwards. A failure reports p.record
  // instead, and a success goes on with saved.
  auto saved = tx.Orgs.Upsert(std::move(org), s.AccountID);
  if (!saved.ok()) return {500, p.record, Errorf("db error while updating orgs, {}", saved.err().text())};

  // The name is copied into the callback now, which matters twice: the callback runs after the
  // commit, and saved itself is moved into the reply below when this is a creation.
  tx.AfterCommit(
      [trace = p.req.TraceID, name = saved->Name] { log::Debug("{} created/updated org: {}", trace, name); });
  out.object = *saved;
  // A creation replies with the new organisation, an administrator's update with an empty string.
  // An update that went through writeOrgSettings differs and replies with the changed
  // organisation.
  if (create) {
    out.audit = fmt::format("create new organization {}({})", saved->Name, saved->ID);
    out.data = std::move(saved).value();
  } else {
    out.audit = fmt::format("update organization {}({})", saved->Name, saved->ID);
    out.data = std::string();
  }
  return {};
}

void CreateUpdateOrg(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::Org>(h, reply, payload, {.getter = orgGetter(), .work = writeOrg});
}

// The resources that keep an organisation from going: every type but its
// accounts and its provider, which go with it.
dbl::Outcome orgDeleteCheck(dbl::DBL& tx, const OrgParsed& p) {
  const ds::Org& org = p.record;
  if (!ds::IsSystemAdminAsItself(*p.session)) return orgRefused(403, org, "access denied");
  auto rows = tx.Ownerships.ResourcesForOrgID(org.ID);
  if (!rows.ok()) {
    // Unread resources are not no resources: deleting now would drop the
    // ownership rows of live ones.
    log::Error("{} failed to remove permissions for removed org {}", p.req.TraceID, rows.err());
    return {500, org, rows.err()};
  }
  // The list in the result may be absent, which is read as owning nothing. That differs from a
  // failed read, which has already returned above.
  const std::vector<ds::Ownership> owned = std::move(rows).value().value_or(std::vector<ds::Ownership>{});
  std::map<std::string, std::vector<int64_t>> byType;
  // Accounts and the provider are left out here, so they do not block the deletion.
  for (const ds::Ownership& o : owned)
    if (o.ResourceType != "idp" && o.ResourceType != "account") byType[o.ResourceType].push_back(o.ResourceID);
  std::string groups;
  // The map orders the types by name and the IDs are sorted, so the message does not depend on the
  // order of the rows. Component rows 7 and 3, for example, become "[component IDs: 3,7] ".
  for (auto& [type, ids] : byType) {
    std::sort(ids.begin(), ids.end());
    groups += fmt::format("[{} IDs: {}] ", type, fmt::join(ids, ","));
  }
  // No groups means that the organisation owns nothing, or just accounts and a provider, and the
  // deletion may go on.
  if (groups.empty()) return {};
  return orgRefused(400, org,
                    fmt::format("organization have {} resources ({}) delete them before removing organization",
                                owned.size(), groups));
}

void DeleteOrg(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::Org>(
      h, reply, payload,
      {.getter = orgGetter(),
       .remove = [](dbl::DBL& tx, const ds::Org& o) { return tx.Orgs.Delete(o); },
       .check = orgDeleteCheck,
       .failedText =
           [](const ds::Org& o, const Error& err) {
             return fmt::format("db error while deleting org {}({}), {}", o.Name, o.ID, err.text());
           },
       .logLine = "{} api req: delete org",
       .audit = [](const ds::Org& o) { return fmt::format("delete organization {}({})", o.Name, o.ID); },
       .replyData = std::string()});
}

// The account a membership call names, read in any organisation.
dbl::Outcome orgMemberAccount(dbl::DBL& tx, const OrgMemberParsed& p, ds::Account& account) {
  // Fills account on success alone, so callers must test the outcome before they use it. The cause
  // of a failed read goes to the log, and the caller gets a 404 with a fixed text.
  auto found = tx.Accounts.GetByIDSecure(0, p.body.ID);
  if (!found.ok()) {
    log::Error("failed to get account from db {}", found.err());
    return orgRefused(404, p.record, "failed to get account from db");
  }
  account = std::move(found).value();
  return {};
}

// Adds an account to the organisation, or assigns one again with another role. The account type
// and the role are checked before the first write, so a refused request has changed nothing.
dbl::Outcome writeOrgAssign(dbl::DBL& tx, OrgMemberParsed& p, WriteResult& out) {
  log::Debug("{} api req: assign org account", p.req.TraceID);
  const ds::Session& s = *p.session;
  const ds::Org& org = p.record;
  ds::Account account;
  if (dbl::Outcome o = orgMemberAccount(tx, p, account); o.err) return o;
  if (account.AccountType == ds::AccountType::SystemAdmin)
    return orgRefused(400, org, "system administrator cannot be assigned to an organization");
  if (account.AccountType == ds::AccountType::IdentityProvider)
    return orgRefused(400, org, fmt::format("cannot assign IDP user to org {}({})", org.Name, org.ID));

  const int64_t roleID = p.body.Role.ID;
  // An ID of 0 or below skips the lookup and is passed to AssignToOrg as it is. A positive one has
  // to be among the roles read here, system roles included; a failed read is a 500 and an unknown
  // role a 400.
  if (roleID > 0) {
    auto roles = tx.Roles.GetByQueryIncSystem(s.OrgID, dbl::NewQuery());
    if (!roles.ok()) return {500, org, Errorf("failed to get role from db: {}", roles.err())};
    bool known = false;
    for (const ds::Role& r : roles->Items.value_or(std::vector<ds::Role>{})) known = known || r.ID == roleID;
    if (!known) return orgRefused(400, org, fmt::format("role with ID: {}, could not be found", roleID));
  }
  if (Error err = tx.Accounts.AssignToOrg(account, org, roleID, s.AccountID))
    return {500, org, Errorf("db error while updating org, {}", err)};
  // Looks at the organisation as it was loaded before the assignment, so it tells a new member
  // from one that was there already. An existing member gets no default rows:
  // addDefaultPermissions does not look for existing ones and would try to insert them again.
  if (!org.IsMember(account.ID)) {
    // The set depends on who makes the call, not on the role being assigned: a system
    // administrator acting as itself gives "admin", other callers give "account".
    const std::string_view set = ds::IsSystemAdminAsItself(s) ? "admin" : "account";
    if (Error err = addDefaultPermissions(tx, set, org, account))
      return {500, org, Errorf("db error while adding perm, {}", err)};
  }
  out.object = org;
  out.audit = fmt::format("assigned account {}({}) to organization {}({})", account.Name, account.ID, org.Name, org.ID);
  out.data = std::string();
  return {};
}

void AssignOrgAccount(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::Account, ds::Org>(h, reply, payload, {.getter = orgGetter(), .work = writeOrgAssign});
}

// The counterpart of writeOrgAssign. There is no membership test here, so an account that does not
// belong to the organisation is left for UnassignFromOrg to deal with.
dbl::Outcome writeOrgUnassign(dbl::DBL& tx, OrgMemberParsed& p, WriteResult& out) {
  log::Debug("{} api req: unassign org account", p.req.TraceID);
  const ds::Org& org = p.record;
  ds::Account account;
  if (dbl::Outcome o = orgMemberAccount(tx, p, account); o.err) return o;
  if (account.AccountType == ds::AccountType::IdentityProvider)
    return orgRefused(400, org, fmt::format("cannot unassign IDP user from org {}({})", org.Name, org.ID));
  if (Error err = tx.Accounts.UnassignFromOrg(account, org))
    return {500, org, Errorf("db error while updating org, {}", err)};
  out.object = org;
  out.audit = fmt::format("unasigned account {}({}) from org {}({})", account.Name, account.ID, org.Name, org.ID);
  out.data = std::string();
  return {};
}

void UnassignOrgAccount(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::Account, ds::Org>(h, reply, payload, {.getter = orgGetter(), .work = writeOrgUnassign});
}

dbl::Outcome writeOrgLock(dbl::DBL& tx, OrgParsed& p, WriteResult& out, bool lock) {
  const std::string_view word = lock ? "lock" : "unlock";
  ds::Org& org = p.record;
  // Write access to the organisation is not enough, nor is a system administrator who is
  // impersonating. The test stands before Locked is set, so a refusal carries the organisation
  // with its stored state.
  if (!ds::IsSystemAdminAsItself(*p.session)) return orgRefused(403, org, "access denied");
  log::Debug("{} api req: {} org", p.req.TraceID, word);
  org.Locked = lock;
  // Writes the one column and takes the row that comes back as the object, so the caller of this
  // function sees the state after the change.
  auto updated = tx.Orgs.Update(org, {"Locked"});
  if (!updated.ok())
    return {500, org, Errorf("db error when updating org {}({}), {}", org.Name, org.ID, updated.err())};
  out.object = *updated;
  out.audit = fmt::format("{} org", word);
  out.data = std::string();
  return {};
}

// Binds the flag into the work function, so that locking and unlocking share one path and differ
// in a single value.
void changeOrgLock(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload, bool lock) {
  ServeWrite<ds::Org>(h, reply, payload,
                      {.getter = orgGetter(), .work = [lock](dbl::DBL& tx, OrgParsed& p, WriteResult& out) {
                         return writeOrgLock(tx, p, out, lock);
                       }});
}

void LockOrg(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  changeOrgLock(h, reply, payload, true);
}

void UnlockOrg(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  changeOrgLock(h, reply, payload, false);
}

// One matching right is enough: a read-only "org" entry followed by one with write gives true. An
// absent list gives false, as does write access to other resource types.
bool orgRightsWrite(const ds::List<ds::AccessRight>& rights) {
  for (const ds::AccessRight& r : rights.value_or(std::vector<ds::AccessRight>{}))
    if (r.ResourceType == "org" && r.Write) return true;
  return false;
}

// Whether the session may change the organisation's settings: a system
// administrator (impersonating too), else the rights of a role, the
// session's bound one before the account's in the organisation, and only
// without a role the account's explicit "org" permission.
CallStatus ValidateOrgWriteAccess(dbl::DBL& db, const ds::Session& s, const ds::Request&) {
  // Made once for the branches that refuse. The empty CallStatus is the opposite answer and means
  // that access is granted.
  const CallStatus refused{403, Error::New("insufficient permissions")};
  if (ds::IsSystemAdmin(s)) return {};
  // The session's role decides alone. If it lacks write on "org", the answer is a refusal even
  // when the account's own role would allow it.
  if (s.Role.ID != 0) return orgRightsWrite(s.Role.AccessRights) ? CallStatus{} : refused;
  // A token bound to a role that is gone has no rights of its own left; it
  // never falls back on the account's.
  if (s.RoleBound) return refused;
  // A role on the account settles the matter as well, so an explicit permission cannot widen what
  // the role grants.
  if (s.Account.Role.ID > 0) return orgRightsWrite(s.Account.Role.AccessRights) ? CallStatus{} : refused;
  // Three results need telling apart: a row with write grants access, a missing row or one without
  // write is a 403, and a read that failed for another reason is a 500.
  auto perm = db.Perms.GetForOrgAccountResource(s.OrgID, s.AccountID, "org");
  if (perm.ok() && perm->Write) return {};
  if (!perm.ok() && !perm.err().Is(dbl::ErrNoRows)) return {500, perm.err()};
  return refused;
}

dbl::Outcome writeOrgMFA(dbl::DBL& tx, OrgParsed& p, WriteResult& out, bool require) {
  log::Debug("{} api req: {} org mfa requirement", p.req.TraceID, require ? "enable" : "disable");
  ds::Org& org = p.record;
  // Comes before RequireMFA is set and passes on the status it is given, so a failed permission
  // read stays a 500 and does not turn into a 403.
  if (CallStatus v = ValidateOrgWriteAccess(tx, *p.session, p.req); !v.ok()) return {v.status, org, v.err};
  org.RequireMFA = require;
  auto updated = tx.Orgs.Update(org, {"RequireMFA"});
  if (!updated.ok())
    return {500, org,
            require ? Errorf("failed to enable MFA requirement: {}", updated.err())
                    : Errorf("failed to disable MFA requirement: {}", updated.err())};
  out.object = *updated;
  // Enabling replies with Enabled set to true, while disabling leaves the reply data as it was
  // handed in. The audit text uses the ID from the request, not the one from the updated row.
  if (require) {
    out.audit = fmt::format("enabled MFA requirement for org {}", p.req.ID);
    out.data = ds::MFAVerifyResponse{.Enabled = true};
  } else {
    out.audit = fmt::format("disabled MFA requirement for org {}", p.req.ID);
  }
  return {};
}

// Asks the frame for no permission level and leaves the decision to ValidateOrgWriteAccess, which
// writeOrgMFA calls first. Without that call nothing in these two handlers would test the caller's
// rights.
void changeOrgMFA(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload, bool require) {
  ServeWrite<ds::Org>(h, reply, payload,
                      {.getter = orgGetter(),
                       .level = PermLevel::kNone,
                       .work = [require](dbl::DBL& tx, OrgParsed& p, WriteResult& out) {
                         return writeOrgMFA(tx, p, out, require);
                       }});
}

void EnableOrgMFA(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  changeOrgMFA(h, reply, payload, true);
}

void DisableOrgMFA(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  changeOrgMFA(h, reply, payload, false);
}

}  // namespace
}  // namespace api

// Creation and update arrive at one handler and are told apart by the request method. The lock and
// MFA calls come in pairs, because there the handler itself supplies the flag.
void RegisterOrgs(Subsystem& s) {
  s.Handler("apiHandler.AllOrgs", &api::AllOrgs);
  s.Handler("apiHandler.ReadOrg", &api::ReadOrg);
  s.Handler("apiHandler.CreateUpdateOrg", &api::CreateUpdateOrg);
  s.Handler("apiHandler.DeleteOrg", &api::DeleteOrg);
  s.Handler("apiHandler.AssignOrgAccount", &api::AssignOrgAccount);
  s.Handler("apiHandler.UnassignOrgAccount", &api::UnassignOrgAccount);
  s.Handler("apiHandler.LockOrg", &api::LockOrg);
  s.Handler("apiHandler.UnlockOrg", &api::UnlockOrg);
  s.Handler("apiHandler.EnableOrgMFA", &api::EnableOrgMFA);
  s.Handler("apiHandler.DisableOrgMFA", &api::DisableOrgMFA);
}

}  // namespace tulmar::tulmar
