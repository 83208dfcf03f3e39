// The private tokens of an organisation: v1.tulmar.privatetoken.all, .read,
// .create (create with POST, rename otherwise) and .delete. The token text
// signs messages as the organisation's agents and routers: list and read
// replies carry it only to callers that may write private tokens; the
// create reply always does. No log line, error text or audit row holds it.

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dbl/agents.h"
#include "dbl/private_tokens.h"
#include "dbl/routers.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"
#include "tulmar/calls/validate_perms.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;

Getter<ds::PrivateToken> privateTokenGetter() { return GetterOf(&dbl::privateTokens::GetByID); }

// Whether the caller may see token texts: the write right on private
// tokens (a system administrator acting as itself always has it).
bool showsTokenText(dbl::DBL& db, ParsedCall& p) {
  return ValidatePerms(db, p.req, *p.session, ds::PrivateToken{}, PermLevel::kWrite).ok();
}

void AllPrivateTokens(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::PrivateToken>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID,
                  dbl::Query q) { return db.PrivateTokens.GetByQuery(orgID, std::move(q)); },
       .present =
           [](dbl::DBL& db, ParsedCall& p, std::vector<ds::PrivateToken>& items) -> dbl::Outcome {
             if (showsTokenText(db, p)) return {};
             for (ds::PrivateToken& t : items) t.Token.clear();
             return {};
           },
       .logLine = "{} api req: all PrivateTokens (query: {})"});
}

void ReadPrivateToken(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::PrivateToken>(h, reply, payload,
                              {.getter = privateTokenGetter(),
                               .logLine = "{} api req: read PrivateToken",
                               .present =
                                   [](dbl::DBL& db, ParsedCall& p, ds::PrivateToken& t) -> dbl::Outcome {
                                     if (!showsTokenText(db, p)) t.Token.clear();
                                     return {};
                                   }});
}

dbl::Outcome writePrivateToken(dbl::DBL& tx, Parsed<ds::PrivateToken, ds::PrivateToken>& p, WriteResult& out) {
  log::Debug("{} api req: create/update PrivateToken", p.req.TraceID);
  if (p.body.Name.empty()) return {400, nullptr, Error::New("name cannot be empty")};
  // Only the name comes from the body: id, token text and times stay.
  ds::PrivateToken record = p.record;
  record.Name = p.body.Name;
  const bool create = p.req.Method == "POST";
  auto stored = create ? tx.PrivateTokens.Insert(p.session->Account.ID, p.session->OrgID, record)
                       : tx.PrivateTokens.Update(record, {"Name"});
  if (!stored.ok()) {
    if (create)
      return {500, nullptr, helpers::Errorf("db error while creating PrivateToken {}, {}", record.Name, stored.err())};
    return {500, nullptr, helpers::Errorf("db error while updating PrivateToken {}, {}", record.ID, stored.err())};
  }
  out.object = *stored;
  if (create) {
    out.audit = fmt::format("create new PrivateToken {}", stored->ID);
    out.data = *stored;
  } else {
    out.audit = fmt::format("update PrivateToken {}", stored->ID);
    out.data = std::string();
  }
  log::Debug("{} created/updated PrivateToken: {}", p.req.TraceID, stored->ID);
  return {};
}

void CreateUpdatePrivateToken(const apiHandler& h, const std::string&, const std::string& reply,
                              qnats::Bytes payload) {
  ServeWrite<ds::PrivateToken>(h, reply, payload, {.getter = privateTokenGetter(), .work = writePrivateToken});
}

// "(<id>)<name>" of each component, comma-separated, by id.
template <class C>
std::string privateTokenUsers(std::vector<C> components) {
  std::sort(components.begin(), components.end(), [](const C& a, const C& b) { return a.ID < b.ID; });
  std::string out;
  for (const C& c : components) {
    if (!out.empty()) out += ',';
    out += fmt::format("({}){}", c.ID, c.Name);
  }
  return out;
}

// Refuses a token that agents or routers still use (agents first), and
// has the deployment engine run once the delete has committed.
dbl::Outcome privateTokenUnused(const apiHandler& h, dbl::DBL& tx,
                                const Parsed<ds::PrivateToken, ds::PrivateToken>& p) {
  const ds::PrivateToken& t = p.record;
  auto agents = tx.Agents.GetByPrivateTokenID(t.ID);
  if (!agents.ok()) return {500, t, helpers::Errorf("failed to get agents from DB, {}", agents.err())};
  if (!agents->empty())
    return {400, t,
            Error::New(fmt::format("PrivateToken ({}){} is used by {} agent(s) ({}). Please remove private-token "
                                   "from agents before deleting the private token.",
                                   t.ID, t.Name, agents->size(), privateTokenUsers(*agents)))};
  auto routers = tx.Routers.GetByPrivateTokenID(t.ID);
  if (!routers.ok())
    return {500, t, Error::New(fmt::format("failed to get routers from DB, {}", routers.err().text()))};
  if (!routers->empty())
    return {400, t,
            Error::New(fmt::format("PrivateToken ({}){} is used by {} router(s) ({}). Please remove private-token "
                                   "from routers before deleting the private token.",
                                   t.ID, t.Name, routers->size(), privateTokenUsers(*routers)))};
  // Queued before the audit entry; a later failure rolls back and drops it.
  tx.AfterCommit([&h, req = p.req] { h.DeploymentUpdate(req, ds::DeploymentTrigger::DeletePrivateToken); });
  return {};
}

void DeletePrivateToken(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::PrivateToken>(
      h, reply, payload,
      {.getter = privateTokenGetter(),
       .remove = [](dbl::DBL& tx, const ds::PrivateToken& t) { return tx.PrivateTokens.Delete(t); },
       .check = [&h](dbl::DBL& tx, const Parsed<ds::PrivateToken, ds::PrivateToken>& p) {
         return privateTokenUnused(h, tx, p);
       },
       .logLine = "{} api req: delete PrivateToken",
       .audit = [](const ds::PrivateToken& t) { return fmt::format("delete PrivateToken {}", t.ID); },
       .replyData = std::string()});
}

}  // namespace
}  // namespace api

void RegisterPrivateTokens(Subsystem& s) {
  s.Handler("apiHandler.AllPrivateTokens", &api::AllPrivateTokens);
  s.Handler("apiHandler.ReadPrivateToken", &api::ReadPrivateToken);
  s.Handler("apiHandler.CreateUpdatePrivateToken", &api::CreateUpdatePrivateToken);
  s.Handler("apiHandler.DeletePrivateToken", &api::DeletePrivateToken);
}

}  // namespace tulmar::tulmar
