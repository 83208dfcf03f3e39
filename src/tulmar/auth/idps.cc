// The identity provider of an organisation: v1.tulmar.idp.all, .read,
// .create, .update and .delete. No reply carries the client secret.

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>

#include "auth/oidc.h"
#include "dbl/idps.h"
#include "dbl/orgs.h"
#include "dbl/roles.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;

// Read, write and delete share this getter, so all three find a provider through the same lookup.
Getter<ds::IDP> IDPGetter() { return GetterOf(&dbl::idps::GetByIDSecure); }

void AllIDPs(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::IDP>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID, dbl::Query q) { return db.IDPs.GetByQuerySecure(orgID, std::move(q)); },
       .logLine = "{} api req: all IDPs (query: {})"});
}

void ReadIDP(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::IDP>(h, reply, payload, {.getter = IDPGetter(), .logLine = "{} api req: read IDP"});
}

// Serves create and update alike: it checks the body, settles the organisation, checks the role
// mappings and only then stores. Each refusal returns before the Upsert, so a rejected request
// writes nothing.
dbl::Outcome writeIDP(dbl::DBL& tx, Parsed<ds::IDP, ds::IDP>& p, WriteResult& out) {
  const ds::IDP& body = p.body;
  const bool create = p.req.Method == "POST";
  if (body.ClientID.empty()) return {400, nullptr, Error::New("missing ClientID")};
  // Only a create is refused for lacking a secret.
  if (body.ClientSecret.empty() && create) return {400, nullptr, Error::New("missing ClientSecret")};
  if (body.BaseURL.empty()) return {400, nullptr, Error::New("missing BaseURL")};
  log::Debug("{} api req: create/update IDP", p.req.TraceID);
  // Placed after the empty checks, so the validator is given a non-empty URL.
  if (Error err = ::tulmar::auth::ValidateOpenIDConfig(body.BaseURL))
    return {400, nullptr, helpers::Errorf("wrong IDP base url provided: {}", err)};

  const ds::Session& session = *p.session;
  const bool admin = ds::IsSystemAdminAsItself(session);
  // Starts from p.record rather than the body, so fields not copied below, such as the ID, cannot
  // be set by the sender.
  ds::IDP provider = p.record;
  if (!admin) {
    // The session decides the organisation here and an OrgID in the body is ignored, so a caller
    // cannot place a provider in another organisation.
    provider.OrgID = session.OrgID;
  } else {
    // An administrator has to name the organisation, 0 counting as not given; the lookup that
    // follows turns an unknown one into a 404.
    if (body.OrgID == 0) return {400, nullptr, Error::New("org must be specified")};
    auto org = tx.Orgs.GetByIDSecure(0, body.OrgID);
    if (!org.ok()) return {404, nullptr, Error::Wrap("failed to get org from db", org.err())};
    provider.OrgID = org->ID;
  }
  provider.Identifier = body.Identifier;
  provider.Scopes = body.Scopes;
  provider.RoleRequired = body.RoleRequired;
  provider.UIDToRoles = body.UIDToRoles;
  provider.BaseURL = body.BaseURL;
  provider.ClientID = body.ClientID;
  provider.ClientSecret = body.ClientSecret;

  std::set<int64_t> seen;
  if (provider.UIDToRoles) {
    for (const ds::UIDToRole& m : *provider.UIDToRoles) {
      // insert reports false in second for a value already present: RoleIDs 3, 5, 3 fail at the
      // third entry.
      if (!seen.insert(m.RoleID).second)
        return {400, nullptr,
                Error::New(fmt::format("RoleID can only be used once. RoleID: {} is used multiple times.", m.RoleID))};
    }
  }
  auto roles = admin ? tx.Roles.GetByQuery(session.OrgID, dbl::NewQuery())
                     : tx.Roles.GetByQueryIncSystem(session.OrgID, dbl::NewQuery());
  if (!roles.ok()) return {500, nullptr, helpers::Errorf("could not retrieve any roles for verification: {}", roles.err())};
  // Gathering the IDs once spares a database read for each mapping.
  std::set<int64_t> known;
  // Without Items the set stays empty, and the check below then refuses any mapping.
  if (roles->Items)
    for (const ds::Role& r : *roles->Items) known.insert(r.ID);
  if (provider.UIDToRoles) {
    for (const ds::UIDToRole& m : *provider.UIDToRoles) {
      // With known roles 1 and 2, a mapping to role 7 ends the request with a 400. A body without
      // mappings skips this check.
      if (known.count(m.RoleID) == 0)
        return {400, nullptr, Error::New(fmt::format("role with ID: {}, could not be found", m.RoleID))};
    }
  }

  auto stored = tx.IDPs.Upsert(session.Account.ID, provider.OrgID, provider);
  if (!stored.ok()) {
    // A failed Upsert still yields a partial record, which goes out with the error; its secret has
    // to be cleared before that.
    ds::IDP reached = stored.partial();
    reached.ClientSecret.clear();
    const int64_t id = reached.ID;
    return {500, reached, helpers::Errorf("db error while updating IDP {}, {}", id, stored.err())};
  }
  log::Debug("{} created/updated IDP: {}", p.req.TraceID, stored->ID);
  out.object = *stored;
  // A create answers with the stored record, an update with an empty string, and the audit text
  // differs to match.
  if (create) {
    out.audit = fmt::format("create new IDP {}", stored->ID);
    out.data = *stored;
  } else {
    out.audit = fmt::format("update IDP {}", stored->ID);
    out.data = std::string();
  }
  return {};
}

// Sets no logLine, since writeIDP logs the request itself once the required fields are present.
void CreateUpdateIDP(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::IDP>(h, reply, payload, {.getter = IDPGetter(), .work = writeIDP});
}

// The audit text is built from the provider record, so it can name the ID after the removal; the
// reply data is an empty string, as for an update.
void DeleteIDP(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::IDP>(h, reply, payload,
                       {.getter = IDPGetter(),
                        .remove = [](dbl::DBL& tx, const ds::IDP& p) { return tx.IDPs.Delete(p); },
                        .logLine = "{} api req: delete IDP",
                        .audit = [](const ds::IDP& p) { return fmt::format("delete IDP {}", p.ID); },
                        .replyData = std::string()});
}

}  // namespace
}  // namespace api

// Create and update share one handler, which tells them apart by the request's method.
void RegisterIDPs(Subsystem& s) {
  s.Handler("apiHandler.AllIDPs", &api::AllIDPs);
  s.Handler("apiHandler.ReadIDP", &api::ReadIDP);
  s.Handler("apiHandler.CreateUpdateIDP", &api::CreateUpdateIDP);
  s.Handler("apiHandler.DeleteIDP", &api::DeleteIDP);
}

}  // namespace tulmar::tulmar
