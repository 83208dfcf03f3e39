// The tags API: v1.tulmar.tag.all, .read, .create and .update (one
// handler; create with POST) and .delete. A tag belongs to its org_id (0:
// global, seen by every organisation); owner checks use that, not the
// ownership row a create also writes.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "dbl/tags.h"
#include "ds/perms.h"
#include "helpers/excerpt.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;

Getter<ds::Tag> tagGetter() { return GetterOf(&dbl::tags::GetByID); }

void AllTags(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::Tag>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID, dbl::Query q) { return db.Tags.GetByQuery(orgID, std::move(q)); },
       .logLine = "{} api req: get all tags (query: {})"});
}

void ReadTag(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::Tag>(h, reply, payload, {.getter = tagGetter(), .logLine = "{} api req: read tag"});
}

// Starts from the stored record and takes only the name from the body, so the other fields of a
// tag survive an update. Every refusal returns before Upsert and before the callback is queued, so
// a refused request writes nothing here and triggers no deployment.
dbl::Outcome writeTag(const apiHandler& h, dbl::DBL& tx, Parsed<ds::Tag, ds::Tag>& p, WriteResult& out) {
  const ds::Session& session = *p.session;
  ds::Tag stored = p.record;
  // A new tag has ID 0 and no owner yet, so it passes here and gets the session's organisation
  // below.
  if (!ds::IsSystemAdminAsItself(session) && stored.ID != 0 && stored.OrgID != session.OrgID)
    return {403, stored, helpers::Errorf("access denied, not owner of tag with ID {}", stored.ID)};
  // An update keeps the tag's organisation, also when a system
  // administrator edits another organisation's or a global tag.
  if (stored.ID == 0) stored.OrgID = session.OrgID;
  const std::string& name = p.body.Name;
  auto same = tx.Tags.GetByName(name);
  if (!same.ok()) return {400, stored, same.err()};
  // For a tag of organisation 5, a row of the same name blocks it when that row is global (0) or
  // is another tag of organisation 5. A row of organisation 6 does not, nor does the tag's own
  // row, so organisation 5 can save its tag under an unchanged name.
  for (const ds::Tag& t : same->value())
    if (t.OrgID == 0 || (t.OrgID == stored.OrgID && t.ID != stored.ID))
      return {400, stored, helpers::Errorf("tag {} already exists", helpers::Excerpt(name))};
  if (stored.Static) return {400, stored, Error::New("cannot modify static tags")};
  log::Debug("{} api req: create/update tag", p.req.TraceID);
  if (name.empty()) return {400, stored, Error::New("name cannot be empty")};
  stored.Name = name;
  // The session's organisation goes in separately because it can differ from stored.OrgID, as when
  // a system administrator of organisation 1 edits a tag of organisation 5.
  auto saved = tx.Tags.Upsert(stored, session.Account.ID, session.OrgID);
  if (!saved.ok()) return {500, stored, helpers::Errorf("db error while saving tag, {}", saved.err())};
  // Queued ahead of the audit entry: the trigger goes first after the commit.
  tx.AfterCommit([&h, req = p.req, name]() mutable {
    // Runs later than this function, so the request and the name are captured as copies. The
    // handler is captured by reference and must still exist at the commit.
    h.DeploymentUpdate(req, ds::DeploymentTrigger::ChangeTag);
    log::Debug("{} created/updated tag: {}", req.TraceID, name);
  });
  out.object = *saved;
  // The request method, not the record's ID, selects the audit text and the reply: POST returns
  // the saved tag, any other method an empty string.
  if (p.req.Method == "POST") {
    out.audit = fmt::format("create new tag {}({})", saved->Name, saved->ID);
    out.data = *saved;
  } else {
    out.audit = fmt::format("update tag {}({})", saved->Name, saved->ID);
    out.data = std::string();
  }
  return {};
}

void CreateUpdateTag(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeWrite<ds::Tag>(h, reply, payload,
                      {.getter = tagGetter(), .work = [&h](dbl::DBL& tx, Parsed<ds::Tag, ds::Tag>& p, WriteResult& out) {
                         return writeTag(h, tx, p, out);
                       }});
}

void DeleteTag(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::Tag>(
      h, reply, payload,
      {.getter = tagGetter(),
       .remove = [](dbl::DBL& tx, const ds::Tag& t) { return tx.Tags.Delete(t); },
       .check = [](dbl::DBL&, const Parsed<ds::Tag, ds::Tag>& p) -> dbl::Outcome {
         // There is no exception for ID 0 as in writeTag. A global tag has organisation 0, so a
         // session of organisation 5 gets 403 for it unless it is a system administrator acting as
         // itself.
         if (!ds::IsSystemAdminAsItself(*p.session) && p.record.OrgID != p.session->OrgID)
           return {403, p.record, helpers::Errorf("access denied, not owner of tag with iD {}", p.record.ID)};
         return {};
       },
       .failed = "could not delete tag, {}",
       .logLine = "{} api req: delete tag",
       .audit = [](const ds::Tag& t) { return fmt::format("delete tag {}({})", t.Name, t.ID); }});
}

}  // namespace
}  // namespace api

// The handlers sit in an unnamed namespace, so this function is what makes them reachable from
// outside.
void RegisterTags(Subsystem& s) {
  s.Handler("apiHandler.AllTags", &api::AllTags);
  s.Handler("apiHandler.ReadTag", &api::ReadTag);
  s.Handler("apiHandler.CreateUpdateTag", &api::CreateUpdateTag);
  s.Handler("apiHandler.DeleteTag", &api::DeleteTag);
}

}  // namespace tulmar::tulmar
