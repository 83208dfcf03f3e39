// Routers: v1.tulmar.router.all, .read and .delete, and the steps that
// prepare router records for a caller (access level, live routing health,
// the organisation filter of tags and health).

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dbl/domains.h"
#include "dbl/routers.h"
#include "ds/router.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "log/log.h"
#include "tulmar/components/access_levels.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/routers/api.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {

// Serves the list, read and delete requests for routers and registers their handlers by name. List
// and read pass their records through one shared preparation: live health from the in-memory
// sessions, then, unless a system administrator acts as itself, the removal of other
// organisations' tags and health, then the access levels. The list's access-level sort and filter
// run after that, since they need the levels. Delete checks the caller's rights and the router's
// state, removes the row inside the transaction and ends the live session before the commit.
helpers::Error AddRouterAccessLevels(const apiHandler& h, std::vector<ds::Router>& routers,
                                     const ds::Session& session) {
  return SetAccessLevels(h.DB(), routers, session);
}

// Takes the health of all sessions once and groups it by router id, instead of asking the handler
// per router. Whatever list a record carried is replaced; a router without entries, or a server
// without a handler, gives an empty list, not null.
void populateRoutingHealth(const apiHandler& h, std::vector<ds::Router>& routers) {
  std::map<int64_t, std::vector<ds::RoutingHealth>> byRouter;
  if (h.Server() != nullptr && h.Server()->rh)
    for (ds::RoutingHealth& e : h.Server()->rh->GetAllRoutingHealth()) byRouter[e.RouterID].push_back(std::move(e));
  for (ds::Router& r : routers) {
    auto it = byRouter.find(r.ID);
    r.RoutingHealth = it != byRouter.end() ? it->second : std::vector<ds::RoutingHealth>();
  }
}

// Filters the records in place against the domains of the session's organisation. If that read
// fails or yields nothing, `own` stays empty and every health entry is removed, so an error shows
// too little rather than too much.
void RouterClean(const apiHandler& h, const ds::Session& session, std::vector<ds::Router>& routers) {
  auto domains = h.DB().Domains.GetAll(session.OrgID);
  std::unordered_set<int64_t> own;
  if (!domains.ok())
    log::Error("failed to get domains of org {}: {}", session.OrgID, domains.err());
  else if (*domains)
    for (const ds::Domain& d : **domains) own.insert(d.ID);
  for (ds::Router& r : routers) {
    // Tags of organisation 0 are kept for everyone: for a session of organisation 7, tags of 0 and
    // 7 stay and one of 9 goes. A null tag list stays null.
    if (r.Tags)
      std::erase_if(*r.Tags, [&](const ds::Tag& t) { return t.OrgID != 0 && t.OrgID != session.OrgID; });
    if (!r.RoutingHealth) r.RoutingHealth.emplace();
    std::erase_if(*r.RoutingHealth, [&](const ds::RoutingHealth& e) { return !own.contains(e.DomainID); });
  }
}

namespace api {

namespace {

using helpers::Error;

using RouterParsed = Parsed<ds::Router, ds::Router>;

Getter<ds::Router> routersGetter() { return GetterOf(&dbl::routers::GetByIDSecure); }

// Decides both who gets filtered records and who is refused a delete, so a change here moves both.
bool routersOrgSession(const ds::Session& s) { return !ds::IsSystemAdminAsItself(s); }

// Health, the organisation filter and levels, in that order; the level
// read's error.
Error routersPresent(const apiHandler& h, const ds::Session& s, std::vector<ds::Router>& routers) {
  // Must come before RouterClean: it overwrites the health lists and would bring filtered entries
  // back.
  populateRoutingHealth(h, routers);
  if (routersOrgSession(s)) RouterClean(h, s, routers);
  return AddRouterAccessLevels(h, routers, s);
}

void AllRouters(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  auto p = ParseRequest<ds::Router, ds::Router>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                               detail::payloadText(payload));
  // The session is passed on undereferenced here, because a failed parse may have left it unset;
  // the next line relies on this return.
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  const ds::Session& s = *p.session;
  // Access levels are set only after the query, so their sort and filter keys are picked out here
  // and applied in memory below.
  const AccessLevelKeys keys = TakeAccessLevelKeys(p.req);
  auto q = QueryFromRequest<ds::Router>(p.req);
  if (!q.ok())
    return h.HandleError(s, nullptr, p.req, fmt::format("query failed: {}", q.err().text()), 400, reply, q.err());
  log::Debug("{} api req: get all routers (query: {})", p.req.TraceID, q->String());
  auto page = h.DB().Routers.GetByQuery(s.OrgID, std::move(*q));
  if (!page.ok())
    return h.HandleError(s, nullptr, p.req, "query failed, wrong query parameters?", 500, reply, page.err());
  std::vector<ds::Router> routers = page->Items ? std::move(*page->Items) : std::vector<ds::Router>();
  if (Error err = routersPresent(h, s, routers))
    return h.HandleError(s, nullptr, p.req, fmt::format("failed to get access-levels for routers: {}", err.text()),
                         500, reply, err);
  // Plain "accesslevel" puts private routers first, ":desc" system ones.
  if (keys.sort != LevelSort::kNone) SortByAccessLevel(routers, keys.sort == LevelSort::kPlain);
  if (keys.level) {
    if (Error err = KeepAccessLevel(routers, *keys.level))
      return h.HandleError(s, nullptr, p.req, fmt::format("invalid filter for accesslevel: {}", err.text()), 500,
                           reply, err);
  }
  // The total is the query's count and is not lowered by the access-level filter: 10 records cut
  // to 4 still go out with the query's total.
  PublishReply(h, reply, dbl::Object(ds::List<ds::Router>(std::move(routers))), page->Total);
}

void ReadRouter(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::Router>(
      h, reply, payload,
      {.getter = routersGetter(),
       .logLine = "{} api req: read router",
       .answer = [&h](dbl::DBL&, RouterParsed& p, ReadResult& out) -> dbl::Outcome {
         // The preparation works on lists, so the record is moved into a list of one. `p.record`
         // is moved from after this, which is why the error path reports `one.front()`.
         std::vector<ds::Router> one{std::move(p.record)};
         if (Error err = routersPresent(h, *p.session, one))
           return {500, one.front(), helpers::Errorf("failed to get access-levels for router: {}", err)};
         out.data = dbl::Object(std::move(one.front()));
         return {};
       }});
}

// Only a system administrator acting as itself deletes, and only a Down
// router.
dbl::Outcome routerDeletable(dbl::DBL&, const RouterParsed& p) {
  // Rights are checked before state, so a caller without them gets 403 whatever the state; 400 is
  // left for an administrator whose router is not Down.
  const ds::Router& r = p.record;
  if (routersOrgSession(*p.session)) return {403, r, Error::New("access denied")};
  if (r.State != ds::NodeState::Down)
    return {400, r, Error::New(fmt::format("failed to delete router {}({}), state not down", r.Name, r.ID))};
  return {};
}

void DeleteRouter(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::Router>(
      h, reply, payload,
      {.getter = routersGetter(),
       .remove =
           [&h](dbl::DBL& tx, const ds::Router& r) {
             // A failed delete returns before the session is ended, so the router keeps it.
             // Otherwise the registry key is rebuilt from the row: token 12 and name edge1 give
             // 12-edge1.
             if (Error err = tx.Routers.Delete(r)) return err;
             // Before the commit: the session must not write the row back.
             if (h.Server() != nullptr && h.Server()->rh)
               h.Server()->rh->QuitRouter(fmt::format("{}-{}", r.PrivateTokenID, r.Name));
             return Error();
           },
       .check = routerDeletable,
       .failedText =
           [](const ds::Router& r, const Error& err) {
             return fmt::format("db error while deleting router {}({}), {}", r.Name, r.ID, err.text());
           },
       .logLine = "{} api req: delete router",
       .audit = [](const ds::Router& r) { return fmt::format("delete router {}({})", r.Name, r.ID); }});
}

}  // namespace
}  // namespace api

void RegisterRouters(Subsystem& s) {
  s.Handler("apiHandler.AllRouters", &api::AllRouters);
  s.Handler("apiHandler.ReadRouter", &api::ReadRouter);
  s.Handler("apiHandler.DeleteRouter", &api::DeleteRouter);
}

}  // namespace tulmar::tulmar
