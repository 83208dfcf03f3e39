// Roles and their access rights: v1.tulmar.role.all, .read, .create (POST),
// .update, .delete and .templates. Every write stores one right per
// registered resource type; a role is deleted only while no member,
// identity-provider mapping or unexpired session points at it.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "dbl/orgs.h"
#include "dbl/roles.h"
#include "ds/perms.h"
#include "helpers/quote.h"
#include "helpers/text.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;

Getter<ds::Role> roleGetter() { return GetterOf(&dbl::roles::GetByID); }

bool roleCallerIsAdmin(const ds::Session& s) {
  return s.Account.AccountType == ds::AccountType::SystemAdmin && !s.Impersonate;
}

void AllRoles(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  bool admin = false;
  ServeList<ds::Role>(h, reply, payload,
                      {.read = [&admin](dbl::DBL& db, int64_t orgID,
                                        dbl::Query q) -> helpers::Res<dbl::Page<ds::Role>> {
                         // The administrator's organisation is 0: every role.
                         if (admin) return db.Roles.GetByQuery(orgID, std::move(q));
                         return db.Roles.GetByQueryIncSystem(orgID, std::move(q));
                       },
                       .check = [&admin](const ParsedCall& p) -> dbl::Outcome {
                         admin = roleCallerIsAdmin(*p.session);
                         return {};
                       },
                       .logLine = "{} api req: all roles (query: {})"});
}

void ReadRole(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::Role>(h, reply, payload, {.getter = roleGetter(), .logLine = "{} api req: read role"});
}

// One right per registered type, all false, then the body's rights on the
// type they name exactly (a later one for the same type wins).
ds::List<ds::AccessRight> roleRightsToWrite(const ds::List<ds::AccessRight>& body) {
  std::vector<ds::AccessRight> out;
  for (const auto& [type, info] : ds::PermTypeRegistry()) out.push_back({type, false, false});
  if (body)
    for (const ds::AccessRight& r : *body)
      for (ds::AccessRight& o : out)
        if (o.ResourceType == r.ResourceType) {
          o.Read = r.Read;
          o.Write = r.Write;
        }
  return out;
}

dbl::Outcome writeRole(dbl::DBL& tx, Parsed<ds::Role, ds::Role>& p, WriteResult& out) {
  log::Debug("{} api req: create/update role", p.req.TraceID);
  const ds::Role& body = p.body;
  if (body.Name.empty()) return {400, nullptr, Error::New("name cannot be empty")};
  if (body.AccessRights)
    for (const ds::AccessRight& r : *body.AccessRights) {
      const auto& registry = ds::PermTypeRegistry();
      if (r.ResourceType.empty() || registry.find(helpers::AsciiLower(r.ResourceType)) == registry.end())
        return {400, nullptr, helpers::Errorf("{} is not a valid resource type", helpers::quote(r.ResourceType))};
    }
  const bool create = p.req.Method == "POST";
  ds::Role record = body;
  record.CreatedAt.reset();
  record.UpdatedAt.reset();
  // An update addresses the stored role by the request's identifier when
  // the body names none; with neither, the body's id 0 makes it an insert.
  if (!create && record.ID == 0) record.ID = p.record.ID;
  // An update never moves a role to another organisation; one that stores
  // a new role puts it where its ownership row goes, the session's.
  record.OrgID = create || p.record.ID == 0 ? p.session->Org.ID : p.record.OrgID;
  record.AccessRights = roleRightsToWrite(body.AccessRights);
  auto stored = tx.Roles.Upsert(p.session->AccountID, p.session->OrgID, record);
  if (!stored.ok()) return {500, record, helpers::Errorf("db error while updating roles, {}", stored.err())};
  log::Debug("{} created/updated role: {}", p.req.TraceID, stored->ID);
  out.object = *stored;
  if (create) {
    out.audit = fmt::format("create new role: {}({})", stored->Name, stored->ID);
    out.data = *stored;
  } else {
    out.audit = fmt::format("updated role: {}({})", stored->Name, stored->ID);
    out.data = std::string();
  }
  return {};
}

void CreateUpdateRole(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::Role>(h, reply, payload, {.getter = roleGetter(), .work = writeRole});
}

// Refuses a role that a member, an identity-provider mapping or an
// unexpired session still points at, in that order.
dbl::Outcome roleUnused(dbl::DBL& tx, const Parsed<ds::Role, ds::Role>& p) {
  const ds::Role& role = p.record;
  auto orgs = tx.Orgs.GetAllSecure();
  if (!orgs.ok())
    return {500, role, Error::New("could not retrieve any organizations for role verification")};
  if (*orgs)
    for (const ds::Org& org : **orgs) {
      if (org.Accounts)
        for (const ds::Account& a : *org.Accounts)
          if (a.Role.ID == role.ID)
            return {400, role, Error::New(fmt::format("role is in use by account {}({})", a.Name, a.ID))};
      if (org.IDP.UIDToRoles)
        for (const ds::UIDToRole& m : *org.IDP.UIDToRoles)
          if (m.RoleID == role.ID)
            return {400, role,
                    Error::New(fmt::format("role is in use within IDP settings for organization: {}({})", org.Name,
                                           org.ID))};
    }
  auto sessions = tx.Roles.SessionsUsingRole(role.ID);
  if (!sessions.ok())
    return {500, role, helpers::Errorf("could not check sessions for role {}({}), {}", role.Name, role.ID,
                                       sessions.err())};
  if (*sessions > 0)
    return {400, role,
            Error::New(fmt::format("role is in use by {} session token(s), delete them first", *sessions))};
  return {};
}

void DeleteRole(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::Role>(
      h, reply, payload,
      {.getter = roleGetter(),
       .remove = [](dbl::DBL& tx, const ds::Role& r) { return tx.Roles.Delete(r); },
       .check = roleUnused,
       .failedText =
           [](const ds::Role& r, const Error& err) {
             return fmt::format("db error while deleting role {}({}), {}", r.Name, r.ID, err.text());
           },
       .logLine = "{} api req: delete role",
       .audit = [](const ds::Role& r) { return fmt::format("deleted role {}({})", r.Name, r.ID); },
       .replyData = std::string()});
}

void TemplateRoles(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  auto p = ParseRequest<ds::Role, ds::Role>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                            detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  log::Debug("{} api req: role templates", p.req.TraceID);
  std::vector<ds::Role> templates = ds::RoleTemplates();
  if (p.req.Query) {
    if (auto name = p.req.Query->find("name"); name != p.req.Query->end()) {
      std::vector<ds::Role> picked;
      for (ds::Role& t : templates)
        if (helpers::AsciiEqualFold(t.Name, name->second)) {
          picked.push_back(std::move(t));
          break;
        }
      templates = std::move(picked);
    }
  }
  PublishReply(h, reply, dbl::Object(ds::List<ds::Role>(std::move(templates))));
}

}  // namespace
}  // namespace api

void RegisterRoles(Subsystem& s) {
  s.Handler("apiHandler.AllRoles", &api::AllRoles);
  s.Handler("apiHandler.ReadRole", &api::ReadRole);
  s.Handler("apiHandler.CreateUpdateRole", &api::CreateUpdateRole);
  s.Handler("apiHandler.DeleteRole", &api::DeleteRole);
  s.Handler("apiHandler.TemplateRoles", &api::TemplateRoles);
}

}  // namespace tulmar::tulmar
