// The shared tokens: v1.tulmar.sharedtoken.all, .read, .create (create with
// POST, update otherwise), .delete and .use. The owner organisation hands a
// token's text to another organisation, which attaches itself with .use and
// from then on sees the private token's agents and routers as shared ones.
// An attached organisation never learns who else is attached.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "dbl/agents.h"
#include "dbl/private_tokens.h"
#include "dbl/qtx_groups.h"
#include "dbl/shared_tokens.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/subsystem.h"
#include "tulmar/calls/validate_perms.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

using sharedTokenCall = Parsed<ds::SharedToken, ds::SharedToken>;

bool sharedTokenAttached(const ds::SharedToken& t, int64_t orgID) {
  if (!t.SharedOrgs) return false;
  return std::any_of(t.SharedOrgs->begin(), t.SharedOrgs->end(), [orgID](const ds::Org& o) { return o.ID == orgID; });
}

Error sharedTokenDenied(const ds::SharedToken& t, const ds::Session& s) {
  return Error::New(fmt::format("access denied to type {} with id {} for account {}({}) on org {}({})",
                                "sharedtoken", t.ID, s.Account.Name, s.Account.ID, s.Org.Name, s.Org.ID));
}

void AllSharedTokens(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::SharedToken>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID,
                  dbl::Query q) { return db.SharedTokens.GetByQuery(orgID, std::move(q)); },
       .present =
           [](dbl::DBL&, ParsedCall& p, std::vector<ds::SharedToken>& items) -> dbl::Outcome {
             if (ds::IsSystemAdminAsItself(*p.session)) return {};
             for (ds::SharedToken& t : items)
               if (t.OwnerOrgID != p.session->OrgID) t.SharedOrgs = ds::EmptyList<ds::Org>();
             return {};
           },
       .logLine = "{} api req: all SharedTokens (query: {})"});
}

void ReadSharedToken(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  auto p = ParseRequest<ds::SharedToken>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                         detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  log::Debug("{} api req: read SharedToken", p.req.TraceID);
  auto got = h.DB().SharedTokens.GetByID(0, p.req.ID);
  if (!got.ok()) {
    const Error err = Errorf("db error while fetching SharedToken {}, {}", p.req.ID, got.err());
    return h.HandleError(p.session, nullptr, p.req, err.text(), 500, reply, err);
  }
  ds::SharedToken t = std::move(*got);
  const ds::Session& s = *p.session;
  const bool owner = s.OrgID == t.OwnerOrgID, admin = ds::IsSystemAdminAsItself(s);
  const bool attached = sharedTokenAttached(t, s.OrgID);
  if (!owner && !admin) {
    t.SharedOrgs = ds::EmptyList<ds::Org>();
    t.OwnerOrg = ds::Org{.ID = t.OwnerOrg.ID, .Name = t.OwnerOrg.Name};
  }
  if (!owner && !attached && !admin) {
    const Error err = sharedTokenDenied(t, s);
    return h.HandleError(p.session, t, p.req, err.text(), 403, reply, err);
  }
  PublishReply(h, reply, dbl::Object(std::move(t)));
}

// Refuses the private token when a deployed root group with tag sets would
// reach one of its agents: an agent that other organisations may use must
// not carry a configuration that takes the whole agent.
dbl::Outcome sharedTokenRootGuard(dbl::DBL& tx, const ds::PrivateToken& pt) {
  auto agents = tx.Agents.GetByPrivateTokenID(pt.ID);
  if (!agents.ok()) return {500, pt, Errorf("failed to get agents from DB, {}", agents.err())};
  auto groups = tx.QTXGroups.GetByStates(0, true);
  if (!groups.ok()) return {500, pt, Errorf("failed to get QTXGroups from DB, {}", groups.err())};
  for (const ds::QTXGroup& g : groups->value_or(std::vector<ds::QTXGroup>{})) {
    if (!g.Root || !g.TagSets || g.TagSets->empty()) continue;
    for (const ds::Agent& a : *agents) {
      if (!a.Tags || a.Tags->empty()) continue;
      auto carries = [&a](const ds::Tag& want) {
        return std::any_of(a.Tags->begin(), a.Tags->end(), [&want](const ds::Tag& t) { return t.ID == want.ID; });
      };
      const bool matches = std::any_of(g.TagSets->begin(), g.TagSets->end(), [&](const ds::List<ds::Tag>& set) {
        return !set || std::all_of(set->begin(), set->end(), carries);
      });
      if (matches)
        return {400, pt,
                Error::New(fmt::format("QTXGroup {} is root deployed and matches agent {}({}), cannot create a "
                                       "Shared Token for Private Token {}",
                                       g.ID, a.Name, a.ID, pt.ID))};
    }
  }
  return {};
}

dbl::Outcome writeSharedToken(dbl::DBL& tx, sharedTokenCall& p, WriteResult& out) {
  // The private token is named by the nested record alone.
  const int64_t ptID = p.body.PrivateToken.ID;
  if (ptID == 0) return {400, nullptr, Error::New(fmt::format("private token {} does not exists", ptID))};
  auto pt = tx.PrivateTokens.GetByID(0, ptID);
  if (pt.err().Is(dbl::ErrNoRows))
    return {404, nullptr, Error::New(fmt::format("private token with id {} not found", ptID))};
  if (!pt.ok()) return {500, nullptr, Errorf("failed to get private token with id {}, {}", ptID, pt.err())};
  if (CallStatus c = ValidatePerms(tx, p.req, *p.session, *pt, PermLevel::kWrite); c.err)
    return {c.status, *pt, c.err};
  if (dbl::Outcome g = sharedTokenRootGuard(tx, *pt); g.err) return g;
  log::Debug("{} api req: create/update SharedToken", p.req.TraceID);
  ds::SharedToken record = p.record;
  record.PrivateTokenID = pt->ID;
  record.Name = p.body.Name;
  const bool create = p.req.Method == "POST";
  auto stored = create ? tx.SharedTokens.Insert(p.session->Account.ID, p.session->OrgID, record)
                       : tx.SharedTokens.Update(record, {"Name", "PrivateTokenID"});
  if (!stored.ok()) {
    if (create)
      return {500, record, Errorf("db error while inserting SharedToken {}, {}", record.ID, stored.err())};
    return {500, record, Errorf("db error while updating SharedToken {}, {}", record.ID, stored.err())};
  }
  out.object = *stored;
  if (create) {
    out.audit = fmt::format("create new SharedToken {}", stored->ID);
    out.data = *stored;
  } else {
    out.audit = fmt::format("update SharedToken {}", stored->ID);
    out.data = std::string();
  }
  log::Debug("{} created/updated SharedToken: {}", p.req.TraceID, stored->ID);
  return {};
}

void CreateUpdateSharedToken(const apiHandler& h, const std::string&, const std::string& reply,
                             qnats::Bytes payload) {
  ServeWrite<ds::SharedToken>(
      h, reply, payload, {.getter = GetterOf(&dbl::sharedTokens::GetByID), .work = writeSharedToken});
}

// A write of its own shape: ParseRequest without a getter, the token read
// in every organisation, `work`, then the trigger, the audit entry and an
// empty reply once the transaction has committed.
template <class Work>
void serveSharedTokenChange(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload,
                            ds::DeploymentTrigger trigger, std::string_view audit, Work&& work,
                            std::source_location where = std::source_location::current()) {
  std::optional<sharedTokenCall> p;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<ds::SharedToken>(tx, ds::RequestAction::None, PermLevel::kWrite, detail::payloadText(payload));
    if (!p->ok()) return {p->status, nullptr, p->err};
    auto t = work(tx, *p);
    if (!t.ok()) return {t.status, t.object, t.err};
    tx.AfterCommit([&h, req = p->req, trigger] { h.DeploymentUpdate(req, trigger); });
    h.LogRequest(tx, p->req, p->session, t.token, fmt::format(fmt::runtime(audit), t.token.ID));
    return {};
  });
  if (o.err) return detail::callFailed(h, detail::callOf(p), o, reply, where);
  PublishReply(h, reply, std::string(), std::nullopt, where);
}

// What the work of a delete or use leaves: the token, or the refusal.
struct sharedTokenStep : dbl::Outcome {
  ds::SharedToken token;
  bool ok() const { return !err; }
};

sharedTokenStep sharedTokenFailed(int status, dbl::Object object, Error err) {
  sharedTokenStep s;
  s.status = status;
  s.object = std::move(object);
  s.err = std::move(err);
  return s;
}

void DeleteSharedToken(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  serveSharedTokenChange(
      h, reply, payload, ds::DeploymentTrigger::DeleteSharedToken, "delete SharedToken {}",
      [](dbl::DBL& tx, sharedTokenCall& p) -> sharedTokenStep {
        auto got = tx.SharedTokens.GetByID(0, p.req.ID);
        if (!got.ok())
          return sharedTokenFailed(500, nullptr,
                                   Errorf("db error while fetching SharedToken {}, {}", p.req.ID, got.err()));
        sharedTokenStep step;
        step.token = std::move(*got);
        const ds::SharedToken& t = step.token;
        const ds::Session& s = *p.session;
        log::Debug("{} api req: delete SharedToken", p.req.TraceID);
        if (s.OrgID != t.OwnerOrgID && !ds::IsSystemAdminAsItself(s)) {
          // An organisation neither owning nor attached has nothing to
          // remove: a success would report a change that did not happen.
          if (!sharedTokenAttached(t, s.OrgID)) return sharedTokenFailed(403, t, sharedTokenDenied(t, s));
          if (Error err = tx.SharedTokens.DetachOrg(s.OrgID, t.ID))
            return sharedTokenFailed(
                500, t, Errorf("db error while trying to remove org {} from sharedToken {}, {}", s.OrgID, t.ID, err));
          return step;
        }
        CallStatus d = Delete(t, p.req, [&tx](const ds::SharedToken& r) { return tx.SharedTokens.Delete(r); });
        if (d.err) return sharedTokenFailed(d.status, t, d.err);
        return step;
      });
}

void UseSharedToken(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  serveSharedTokenChange(
      h, reply, payload, ds::DeploymentTrigger::UseSharedToken, "use SharedToken {}",
      [](dbl::DBL& tx, sharedTokenCall& p) -> sharedTokenStep {
        // Only the text is read from the body; it is never echoed.
        auto got = tx.SharedTokens.GetByToken(p.body.Token);
        if (!got.ok()) return sharedTokenFailed(400, nullptr, Errorf("not a valid token, {}", got.err()));
        sharedTokenStep step;
        step.token = std::move(*got);
        const ds::SharedToken& t = step.token;
        const ds::Session& s = *p.session;
        log::Debug("{} api req: use SharedToken", p.req.TraceID);
        if (s.Account.AccountType == ds::AccountType::SystemAdmin)
          return sharedTokenFailed(400, t, Error::New("system admin cannot use a shared token"));
        if (s.OrgID == t.OwnerOrgID)
          return sharedTokenFailed(400, t,
                                   Error::New("cannot use a shared token that is created by the current organization"));
        if (sharedTokenAttached(t, s.OrgID)) {
          log::Debug("organization already uses the shared token: {} {}", t.Name, t.ID);
        } else if (Error err = tx.SharedTokens.AttachOrg(s.OrgID, t.ID)) {
          return sharedTokenFailed(500, t, Errorf("db error while trying to use SharedToken {}, {}", t.ID, err));
        }
        log::Debug("{} use SharedToken: {} by org {}", p.req.TraceID, t.ID, s.Org.Name);
        return step;
      });
}

}  // namespace
}  // namespace api

void RegisterSharedTokens(Subsystem& s) {
  s.Handler("apiHandler.AllSharedTokens", &api::AllSharedTokens);
  s.Handler("apiHandler.ReadSharedToken", &api::ReadSharedToken);
  s.Handler("apiHandler.CreateUpdateSharedToken", &api::CreateUpdateSharedToken);
  s.Handler("apiHandler.DeleteSharedToken", &api::DeleteSharedToken);
  s.Handler("apiHandler.UseSharedToken", &api::UseSharedToken);
}

}  // namespace tulmar::tulmar
