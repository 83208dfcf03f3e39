// The invalidations API: v1.tulmar.invalidation.all, .read, .errors,
// .errorsgrouped, .create, .exec, .delete and .deleteall; and the API
// gateways' request for the basic invalidation data,
// v1.tulmar.invalidationbasic.all.
//
// A create or exec checks, writes and selects its agents in one
// transaction; once the reply is out the run goes on a thread of its own
// with its own copy of the record, and the handler never waits for it.

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dbl/agents.h"
#include "dbl/domains.h"
#include "dbl/invalidation_errors.h"
#include "dbl/invalidations.h"
#include "dbl/qtx_groups.h"
#include "dbl/tags.h"
#include "ds/invalidations.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/quote.h"
#include "helpers/text.h"
#include "helpers/time.h"
#include "helpers/validate.h"
#include "log/catch_all.h"
#include "log/log.h"
#include "tulmar/invalidation/invalidations.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/qtx/eligibility.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;

// Builds one entry per chosen agent and tag set. inv.ID and inv.QTXGroupID must be set before the
// call, because the entries and the agent query take them from the record. On failure the entries
// gathered so far are returned along with the error, so callers must test ok() before using the
// list.
helpers::Res<std::vector<ds::AgentInvalidation>> getAgentInvalidations(dbl::DBL& db, const ds::QTXGroup& group,
                                                                       const ds::Invalidation& inv) {
  std::vector<ds::AgentInvalidation> out;
  const std::vector<ds::Domain> domains = inv.Domains ? *inv.Domains : std::vector<ds::Domain>{};
  // A named group's invalidation is for the agents that may carry it,
  // whatever their histories say; the verdict is the same for every agent
  // of one token.
  std::map<int64_t, bool> carries;
  // Verdicts are cached by token for this one call: ten agents on one token cost a single check. A
  // failed check is not cached and ends the whole selection. Without a named group there is
  // nothing to check and each agent passes.
  auto mayCarry = [&](const ds::Agent& a) -> helpers::Res<bool> {
    if (inv.QTXGroupID <= 0) return true;
    if (auto it = carries.find(a.PrivateTokenID); it != carries.end()) return it->second;
    auto allowed = AgentMayCarryQG(db, a.PrivateTokenID, group);
    if (allowed.ok()) carries.emplace(a.PrivateTokenID, *allowed);
    return allowed;
  };
  // Appends the agents matching one tag set, marked with that set's position. The initializers run
  // in the order written, so a.ID is read before the agent itself is moved into the entry.
  auto select = [&](const std::vector<ds::Tag>& tags, int64_t seq) -> Error {
    auto agents = db.Agents.GetForInvalidation(inv.QTXGroupID, &group, tags, domains);
    if (!agents.ok()) return agents.err();
    for (ds::Agent& a : *agents) {
      auto allowed = mayCarry(a);
      if (!allowed.ok()) return allowed.err();
      if (!*allowed) continue;
      out.push_back(ds::AgentInvalidation{
          .InvalidationID = inv.ID, .AgentID = a.ID, .SequenceNumber = seq, .Agent = std::move(a)});
    }
    return {};
  };
  // The sequence number is the index of the tag set. With two sets, agents matching the first get
  // 0 and those matching the second get 1; an agent matching both is listed twice. An unset set
  // still uses up its index and selects with no tags. Without tag sets there is a single selection
  // with number 0.
  if (inv.Tags && !inv.Tags->empty()) {
    for (size_t i = 0; i < inv.Tags->size(); ++i) {
      const auto& set = (*inv.Tags)[i];
      if (Error err = select(set ? *set : std::vector<ds::Tag>{}, static_cast<int64_t>(i)))
        return {std::move(out), err};
    }
  } else if (Error err = select({}, 0)) {
    return {std::move(out), err};
  }
  return out;
}

namespace api {

namespace {

// Used when a create body gives an execution time of zero or less.
constexpr helpers::Duration kDefaultExecuteTTL{120 * helpers::Duration::kSecond};

Getter<ds::Invalidation> invalidationGetter() { return GetterOf(&dbl::invalidations::GetByID); }

// Fills the reply-only fields of `inv` from its own rows of `errors`.
void addErrorCounts(ds::Invalidation& inv, const std::vector<ds::InvalidationError>& errors) {
  // Starts from an empty map and zero, so values already in the record do not add to the counts.
  // Rows with status 200 add their objects to the agent's sum, other rows count as one error each:
  // two 200 rows of agent A with 3 and 4 objects and one 500 row give A = 7 and one error.
  inv.ObjectsInvalidated.emplace();
  inv.AgentErrorsCount = 0;
  for (const ds::InvalidationError& e : errors) {
    if (e.InvalidationID != inv.ID) continue;
    if (e.StatusCode == 200)
      (*inv.ObjectsInvalidated)[e.AgentName] += e.ObjectsInvalidated;
    else
      ++inv.AgentErrorsCount;
  }
  inv.Duration = inv.CalcDuration();
}

// Every error row of the invalidations `ids`, in one read.
helpers::Res<std::vector<ds::InvalidationError>> errorsOf(dbl::DBL& db, const std::vector<int64_t>& ids) {
  // Without ids there is nothing to match, so the query with its IN list is not sent at all.
  if (ids.empty()) return std::vector<ds::InvalidationError>{};
  dbl::Query q;
  q.Where("invalidation_errors.invalidation_id IN (?)", ids);
  auto page = db.InvalidationErrors.GetByQuery(std::move(q));
  if (!page.ok()) return page.err();
  return page->Items ? std::move(*page->Items) : std::vector<ds::InvalidationError>{};
}

// Starts the run of `inv` with `agents` on a thread of its own.
void startRun(const apiHandler& h, ds::Invalidation inv, std::vector<ds::AgentInvalidation> agents) {
  // The run is handed to a detached thread, so its outcome never comes back to the handler.
  // Failures up to the start are only logged, as the reply has already gone out by then.
  Tulmar* server = h.Server();
  if (server == nullptr) {
    log::Error("invalidation {} not run: no server object", inv.ID);
    return;
  }
  // Copied before inv is moved away on the next line; the log texts below still need it.
  const int64_t id = inv.ID;
  auto record = std::make_shared<ds::Invalidation>(std::move(inv));
  // Raised before the thread exists, so that the counter never misses a run that has started but
  // not yet reached its first statement. Each path below lowers it exactly once: the thread at its
  // end, or the catch block when no thread could be started.
  server->invalidationRuns.fetch_add(1);
  std::function<void()> task = [server, id, record, agents = std::move(agents)]() mutable {
    // An exception leaving a thread's function would terminate the process. Catching it here also
    // makes sure the counter below is lowered after a failed run.
    log::CatchAll([&] { server->Invalidate(record, std::move(agents)); },
                  [id] { return fmt::format("invalidation {} failed", id); });
    server->invalidationRuns.fetch_sub(1);
  };
  try {
    // Nothing joins this thread, so the task owns what it needs: the record through a shared
    // pointer and the agents by value. Only the server is a plain pointer, and it has to outlive
    // the run.
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    server->invalidationRuns.fetch_sub(1);
    log::Error("could not start invalidation {}: {}", id, e.what());
  }
}

void AllInvalidations(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeList<ds::Invalidation>(
      h, reply, payload,
      {.read = [](dbl::DBL& db, int64_t orgID, dbl::Query q) -> helpers::Res<dbl::Page<ds::Invalidation>> {
         auto page = db.Invalidations.GetByQuery(orgID, std::move(q));
         if (!page.ok()) return Error::Wrap("query failed, wrong query parameters?", page.err());
         // The ids of the whole page are collected first so that one query fetches the error rows
         // for all of them; addErrorCounts then picks out each record's own rows. A page of 50
         // invalidations costs two reads, not 51.
         std::vector<int64_t> ids;
         if (page->Items)
           for (const ds::Invalidation& inv : *page->Items) ids.push_back(inv.ID);
         auto errors = errorsOf(db, ids);
         if (!errors.ok()) return Errorf("count of errors failed, {}", errors.err());
         if (page->Items)
           for (ds::Invalidation& inv : *page->Items) addErrorCounts(inv, *errors);
         return page;
       },
       .logLine = "{} api req: all invalidations (query: {})",
       // Both texts are the read's own.
       .readFailed = "{}"});
}

void ReadInvalidation(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeRead<ds::Invalidation>(
      h, reply, payload,
      {.getter = invalidationGetter(),
       .logLine = "",
       .answer = [](dbl::DBL& db, Parsed<ds::Invalidation, ds::Invalidation>& p, ReadResult& out) -> dbl::Outcome {
         // Uses the same counting as the list, with a single id, so both calls report equal
         // figures for an invalidation.
         auto errors = errorsOf(db, {p.record.ID});
         if (!errors.ok()) return {500, p.record, Error::Wrap("count of errors failed", errors.err())};
         addErrorCounts(p.record, *errors);
         log::Debug("{} api req: read invalidation", p.req.TraceID);
         out.data = std::move(p.record);
         return {};
       }});
}

// The error rows (or their groups) of the addressed invalidation, other
// than 200; `read` is the repository's read of one invalidation's rows.
template <class Row, class Read>
void serveErrors(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload, std::string_view logLine,
                 Read read) {
  // Both error calls share this path and differ in the row type and the read function. The
  // invalidation is resolved by the getter first, and its ID then limits the rows, whatever filter
  // the request carries.
  ServeRead<ds::Invalidation>(
      h, reply, payload,
      {.getter = invalidationGetter(),
       .logLine = "",
       .answer = [&](dbl::DBL& db, Parsed<ds::Invalidation, ds::Invalidation>& p, ReadResult& out) -> dbl::Outcome {
         auto q = QueryFromRequest<ds::Invalidation>(p.req);
         // A filter that cannot be built is the caller's mistake and gives 400, while a failed
         // read below gives 500.
         if (!q.ok()) return {400, nullptr, Errorf("query failed: {}", q.err().text())};
         // Status 200 marks success rows, which addErrorCounts sums as invalidated objects; they
         // are kept out of the error lists.
         q->Where("invalidation_errors.status_code != ?", int64_t{200});
         log::Debug(fmt::runtime(logLine), p.req.TraceID, q->String());
         helpers::Res<dbl::Page<Row>> page = read(db, p.record.ID, std::move(*q));
         if (!page.ok()) return {500, nullptr, Error::Wrap("query failed, wrong query parameters?", page.err())};
         // An absent list becomes an empty one, so the reply carries a list even when there are no
         // errors. The loop below also relies on it.
         if (!page->Items) page->Items.emplace();
         // The method is taken from the invalidation and copied into each row. Grouped rows skip
         // this at compile time.
         if constexpr (std::is_same_v<Row, ds::InvalidationError>)
           for (ds::InvalidationError& e : *page->Items) e.Method = p.record.Method;
         out.count = page->Total;
         out.data = std::move(page->Items);
         return {};
       }});
}

void ReadInvalidationErrors(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  serveErrors<ds::InvalidationError>(h, reply, payload, "{} api req: all invalidation errors (query: {})",
                                     [](dbl::DBL& db, int64_t id, dbl::Query q) {
                                       return db.InvalidationErrors.GetQuery(id, std::move(q));
                                     });
}

void ReadInvalidationErrorsGrouped(const apiHandler& h, const std::string&, const std::string& reply,
                                   qnats::Bytes payload) {
  serveErrors<ds::GroupedInvalidationError>(h, reply, payload,
                                            "{} api req: all invalidation errors grouped (query: {})",
                                            [](dbl::DBL& db, int64_t id, dbl::Query q) {
                                              return db.InvalidationErrors.GetQueryGrouped(id, std::move(q));
                                            });
}

using InvalidationCall = Parsed<ds::Invalidation, ds::Invalidation>;

// The checks and resolution of a create body into the record to store, and
// the target group (an empty one, not root, without a group).
dbl::Outcome resolveCreate(dbl::DBL& tx, const InvalidationCall& p, ds::Invalidation& inv, ds::QTXGroup& group) {
  // Works in three steps: cheap checks of the body, then lookups of group, domains and tags, then
  // the copy into inv. Apart from QTXGroupID, inv is filled only once the checks have passed. An
  // outcome with an error makes serveRun stop before agents are selected.
  const ds::Invalidation& body = p.body;
  const ds::Session& session = *p.session;
  if (p.req.ID != 0 || body.ID != 0) return {400, p.record, Error::New("update of invalidations not supported")};
  const helpers::Duration ttl = body.ExecuteTTL.ns > 0 ? body.ExecuteTTL : kDefaultExecuteTTL;
  // A group object with ID 0 counts as no group, so such a body still needs tags or domains.
  const bool named = body.QTXGroup && body.QTXGroup->ID != 0;
  const bool hasTags = body.Tags && !body.Tags->empty();
  const bool hasDomains = body.Domains && !body.Domains->empty();
  if (!named && !hasTags && !hasDomains)
    return {400, nullptr, Error::New("invalid parameters, tags, domains or qtxgroup required")};
  if (!body.Paths || body.Paths->empty()) return {400, nullptr, Error::New("paths cannot be empty")};
  for (size_t i = 0; i < body.Paths->size(); ++i)
    if ((*body.Paths)[i].empty()) return {400, nullptr, Errorf("path with index({}) cannot be empty", i)};

  std::vector<ds::Domain> domains = hasDomains ? *body.Domains : std::vector<ds::Domain>{};
  if (named) {
    const int64_t id = body.QTXGroup->ID;
    // An organisation's account names only its organisation's groups.
    if (!ds::IsSystemAdminAsItself(session)) {
      // The lookup is limited to the session's organisation, and the text does not tell a missing
      // group from a forbidden one. A system admin acting as itself looks up with organisation 0
      // instead, and a failure there is reported as 500.
      auto g = tx.QTXGroups.GetByID(session.OrgID, id);
      if (!g.ok()) return {400, nullptr, helpers::Errorf("qtxgroup not found or no access to id {}", id)};
      group = std::move(*g);
    } else {
      auto g = tx.QTXGroups.GetByID(0, id);
      if (!g.ok()) return {500, nullptr, Errorf("db error while retrieving QTXGroup for invalidation, {}", g.err())};
      group = std::move(*g);
    }
    inv.QTXGroupID = group.ID;
    // Domains in the body win over the group's own. A group with a.example and b.example and a
    // body without domains targets both; a body naming only a.example targets just that one. A
    // root group lends no domains, so the body must name them.
    if (!group.Root && !hasDomains && group.Domains) domains = *group.Domains;
  }

  // Tags alone pass the first check but end here, as do a root group without body domains and a
  // group that has none itself.
  if (domains.empty()) return {400, nullptr, Error::New("one domain is required")};
  for (ds::Domain& d : domains) {
    if (d.ID == 0 && d.FQDN.empty())
      return {400, nullptr, Error::New("invalid domain object, either id or fqdn has to be filled")};
    d.FQDN = helpers::AsciiLower(d.FQDN);
    if (helpers::IsWildcardFQDN(d.FQDN))
      return {400, nullptr,
              Errorf("cannot invalidate by wildcard FQDN {}; specify a concrete subdomain", helpers::quote(d.FQDN))};
  }
  auto resolved = tx.Domains.GetForInvalidation(std::move(domains), session.OrgID);
  if (!resolved.ok())
    return {400, nullptr, Errorf("invalid domain object, error retrieving domains: {}", resolved.err().text())};
  // Two leftovers of the lookup are refused: an ID for which no name was found, and a name without
  // an ID. The second is accepted for a root group, so an unknown a.example with ID 0 passes there
  // and is rejected for any other group or none.
  if (*resolved)
    for (const ds::Domain& d : **resolved)
      if ((d.ID != 0 && d.FQDN.empty()) || (!group.Root && d.ID == 0))
        return {400, nullptr, Errorf("domain not found or no access to domain ({}){}", d.ID, d.FQDN)};

  // A copy, because the body is const and the loop completes each tag in place.
  ds::TagInvalidation tags = body.Tags;
  if (hasTags) {
    for (auto& set : *tags) {
      if (!set) continue;
      for (ds::Tag& t : *set) {
        // The ID decides when both are given: a tag sent with ID 7 and a wrong name gets the
        // stored name of 7. Without a positive ID the name is looked up within the session's
        // organisation and must match exactly one tag.
        if (t.ID > 0) {
          auto stored = tx.Tags.GetByID(session.OrgID, t.ID);
          if (!stored.ok()) return {400, nullptr, Errorf("tag not found with id {}", t.ID)};
          t.Name = stored->Name;
          continue;
        }
        if (t.Name.empty()) return {400, nullptr, Error::New("invalid tag object, only id or name are supported")};
        auto named = tx.Tags.GetByOrgAndName(session.OrgID, t.Name);
        if (!named.ok() || !*named || (*named)->empty())
          return {400, nullptr, Errorf("tag not found with name {}", t.Name)};
        // Names need not be unique, and picking one of several could reach the wrong agents, so
        // the caller has to choose by ID.
        if ((*named)->size() > 1)
          return {400, nullptr,
                  Errorf("multiple tags with same name({}) found, please specify tags using IDs instead",
                         helpers::quote(t.Name))};
        // From here on, each tag that passed the loop has an ID, however the caller named it.
        t.ID = (*named)->front().ID;
      }
    }
  }

  inv.Method = body.Method;
  // resolved is moved from here, so the checks that read it have to stay above.
  inv.Domains = std::move(*resolved);
  inv.Paths = body.Paths;
  inv.Headers = body.Headers;
  inv.Tags = std::move(tags);
  inv.Keep = body.Keep;
  inv.Name = body.Name;
  inv.MonitorAgents = body.MonitorAgents;
  inv.ExecuteTTL = ttl;
  // The record is stored as running from the start. This is the state that makes exec and delete
  // refuse it until the state changes.
  inv.State = ds::InvalidationState::Running;
  inv.MonitoringReasons.emplace();
  return {};
}

// Stores the record of a create or exec and names its target group, on
// the call's transaction.
using storeRun = std::function<dbl::Outcome(dbl::DBL& tx, InvalidationCall& p, ds::Invalidation& inv,
                                            ds::QTXGroup& group)>;

// A create or exec: `store`, then the agents chosen in the same
// transaction; the audit entry `audit` (taking the id) and the reply with
// the record after the commit, then the run.
void serveRun(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload, const storeRun& store,
              std::string_view audit) {
  // These live outside the callbacks, which capture them by reference: the work step fills them
  // inside the transaction, and the step after the reply moves them into the run. If the work
  // fails, they must not be used.
  ds::Invalidation inv;
  std::vector<ds::AgentInvalidation> agents;
  ServeWrite<ds::Invalidation>(
      h, reply, payload,
      {.getter = invalidationGetter(),
       .work = [&](dbl::DBL& tx, InvalidationCall& p, WriteResult& out) -> dbl::Outcome {
         ds::QTXGroup group;
         // The store comes first because the agent entries need the record's ID and group. An
         // error here returns before any agent is selected, and no run is prepared.
         if (dbl::Outcome o = store(tx, p, inv, group); o.err) return o;
         auto chosen = getAgentInvalidations(tx, group, inv);
         if (!chosen.ok())
           return {500, inv, Errorf("db error while retrieving agents for invalidation, {}", chosen.err())};
         agents = std::move(*chosen);
         // Both get copies, as inv itself is still needed for the run that starts after the reply.
         out.object = inv;
         out.data = inv;
         out.audit = fmt::format(fmt::runtime(audit), inv.ID);
         return {};
       },
       .afterReply = [&](InvalidationCall&, const WriteResult&) { startRun(h, std::move(inv), std::move(agents)); }});
}

void CreateInvalidation(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  serveRun(
      h, reply, payload,
      [](dbl::DBL& tx, InvalidationCall& p, ds::Invalidation& inv, ds::QTXGroup& group) -> dbl::Outcome {
        // Validation and lookups share the transaction with the write, so the stored record refers
        // to what was found in that same transaction.
        if (dbl::Outcome o = resolveCreate(tx, p, inv, group); o.err) return o;
        log::Debug("{} api req: create invalidation", p.req.TraceID);
        if (Error err = tx.Invalidations.Upsert(inv, false, p.session->AccountID, p.session->OrgID))
          return {500, inv, Errorf("db error while creating invalidation, {}", err)};
        log::Debug("{} created invalidation: {}", p.req.TraceID, inv.ID);
        return {};
      },
      "create new invalidation {}");
}

// Any state but 1: the record starts again, with its stored agent rows.
void ExecInvalidation(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  serveRun(
      h, reply, payload,
      [](dbl::DBL& tx, InvalidationCall& p, ds::Invalidation& inv, ds::QTXGroup& group) -> dbl::Outcome {
        // Begins with the stored record, so domains, paths and tags stay as created; only the
        // state and the results of the last run are reset below.
        inv = p.record;
        // A second start of a running invalidation would reset the results the first run is still
        // producing.
        if (inv.State == ds::InvalidationState::Running)
          return {400, inv, Errorf("invalidation is already running {}", inv.ID)};
        inv.State = ds::InvalidationState::Running;
        inv.TulmarErrors = ds::EmptyList<std::string>();
        inv.MonitoringReasons.emplace();
        // The creation time is moved to now, so the record's times describe the new run and not
        // the first one.
        inv.CreatedAt = helpers::Now();
        // Old error rows are removed in the same transaction as the restart. Otherwise the counts,
        // which are computed from all rows of this ID, would mix the old run with the new one.
        if (Error err = tx.Invalidations.ResetErrors(inv.ID)) return {500, inv, err};
        inv.AgentErrors = ds::EmptyList<ds::InvalidationError>();
        if (Error err = tx.Invalidations.Upsert(inv, true, p.session->AccountID, p.session->OrgID))
          return {500, inv, Errorf("db error while updating invalidation {}, {}", inv.ID, err)};
        // With no group, the empty one from serveRun is passed on to the agent selection.
        if (inv.QTXGroupID != 0) {
          auto g = tx.QTXGroups.GetByID(p.session->OrgID, inv.QTXGroupID);
          if (!g.ok()) return {500, inv, Errorf("db error while retrieving QTXGroup for invalidation, {}", g.err())};
          group = std::move(*g);
        }
        // The trace ID is captured by value, so the callback does not depend on the request object
        // when it runs. The line is logged only for a restart that was committed.
        tx.AfterCommit([trace = p.req.TraceID] { log::Debug("{} api req: execute existing invalidation", trace); });
        return {};
      },
      "execute invalidation {}");
}

void DeleteInvalidation(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  ServeDelete<ds::Invalidation>(
      h, reply, payload,
      {.getter = invalidationGetter(),
       .remove = [](dbl::DBL& tx, const ds::Invalidation& inv) { return tx.Invalidations.Delete(inv); },
       .check = [](dbl::DBL&, const InvalidationCall& p) -> dbl::Outcome {
         // Deleting the record now would pull it away from the run still working on it; the caller
         // has to wait until the state changes.
         if (p.record.State == ds::InvalidationState::Running)
           return {400, p.record, Errorf("invalidation is still running and cannot be deleted {}", p.record.ID)};
         return {};
       },
       .failedText =
           [](const ds::Invalidation& inv, const Error& err) {
             return fmt::format("db error while deleting invalidation {}, {}", inv.ID, err.text());
           },
       .logLine = "{} api req: delete invalidation",
       .audit = [](const ds::Invalidation& inv) { return fmt::format("delete invalidation {}", inv.ID); }});
}

// The failure and the audit entry name no request or session.
void DeleteAllInvalidation(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // Handled without the shared delete helper, as there is no single record to address. The order
  // matters: parse and check, delete, reply, then audit, so a failed delete returns early and
  // leaves no audit entry.
  auto p = ParseRequest<ds::Invalidation>(h.DB(), ds::RequestAction::None, PermLevel::kWrite,
                                          detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, p.record, p.req, p.err.text(), p.status, reply, p.err);
  if (Error err = h.DB().Invalidations.DeleteAllFinished(p.session->OrgID))
    return h.HandleError(nullptr, nullptr, nullptr, "finished invalidations cannot be deleted", 400, reply, err);
  PublishReply(h, reply, nullptr);
  ds::Request none;
  none.TraceID = "Not set";
  h.LogRequest(none, nullptr, nullptr, "delete all invalidations");
}

// The payload is the gateway's own text, only logged.
void BasicInvalidationRequest(const apiHandler& h, const std::string& subject, const std::string& reply,
                              std::string payload) {
  // The server object is needed to answer, so without it the request is logged and dropped with no
  // reply.
  if (h.Server() == nullptr) {
    log::Error("basic invalidation request on {} without a server object", subject);
    return;
  }
  h.Server()->BasicInvalidationRequest(subject, reply, std::move(payload));
}

}  // namespace
}  // namespace api

// Binds each handler to the name it is registered under. The names are plain strings that the
// compiler does not check against the functions, so a rename has to be made wherever the name is
// used.
void RegisterInvalidations(Subsystem& s) {
  s.Handler("apiHandler.AllInvalidations", &api::AllInvalidations);
  s.Handler("apiHandler.ReadInvalidation", &api::ReadInvalidation);
  s.Handler("apiHandler.ReadInvalidationErrors", &api::ReadInvalidationErrors);
  s.Handler("apiHandler.ReadInvalidationErrorsGrouped", &api::ReadInvalidationErrorsGrouped);
  s.Handler("apiHandler.CreateInvalidation", &api::CreateInvalidation);
  s.Handler("apiHandler.ExecInvalidation", &api::ExecInvalidation);
  s.Handler("apiHandler.DeleteInvalidation", &api::DeleteInvalidation);
  s.Handler("apiHandler.DeleteAllInvalidation", &api::DeleteAllInvalidation);
  s.Handler("Tulmar.BasicInvalidationRequest", &api::BasicInvalidationRequest);
}

}  // namespace tulmar::tulmar
