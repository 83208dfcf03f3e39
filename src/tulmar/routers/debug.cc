// Calls that ask routers, or read their addresses: v1.tulmar.router.debug,
// .cpu, .mem, .net (one router), .ips (the addresses of the routers the
// caller sees) and .trace (every Running router the caller may use).
// Nothing is stored; a trace leaves an audit entry.
//
// Each question goes on the router's own subject with a fresh reply
// subject and waits at most nats-timeout. A router that does not answer
// fails a debug call, shows without data in the figures and is left out
// of a trace.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbl/routers.h"
#include "ds/debug.h"
#include "ds/router.h"
#include "ds/stats.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "helpers/time.h"
#include "log/catch_all.h"
#include "log/log.h"
#include "qnats/fanout.h"
#include "qnats/payload.h"
#include "qnats/subject.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/qtx/eligibility.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/routers/api.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {

namespace {

// The router part of the subject is the token ID, a dash and the name: token 12 and name "edge1"
// give "12-edge1". The router handler tests its session keys for the same ID and dash prefix.
helpers::Res<std::shared_ptr<const qnats::SubjectGenerator>> routerDiagSubjects(const ds::Router& r) {
  return qnats::New("router", fmt::format("{}-{}", r.PrivateTokenID, r.Name));
}

std::string routerDiagReplySubject() { return qnats::ReplyAddress{"router", ""}.Generate(); }

// The catalogue's own subjects: the figure calls answer for their row's
// subject, which is the one they arrive on when the server serves them.
const qnats::SubjectGenerator& routerDiagOwn() {
  // Built at first use and kept until the process ends, so the reference handed out stays valid.
  // The language makes the first initialisation of a local static thread-safe.
  static const std::shared_ptr<const qnats::SubjectGenerator> own = *qnats::New("tulmar", "");
  return *own;
}

}  // namespace

// Works in three steps: the subject picks the question, the database gives the router, and the
// router is asked. A wrong subject therefore fails before anything is read.
helpers::Res<std::vector<ds::Stat>> fetchRouterStats(const apiHandler& h, const std::string& subject,
                                                     const ds::Request& req, const ds::Session& session) {
  const qnats::SubjectGenerator& own = routerDiagOwn();
  // The question is held as a pointer to a member function because the generator it is called on
  // exists only once the router has been read.
  std::string (qnats::SubjectGenerator::*task)() const = nullptr;
  if (subject == own.APIRouterCPU())
    task = &qnats::SubjectGenerator::RouterCPU;
  else if (subject == own.APIRouterMem())
    task = &qnats::SubjectGenerator::RouterMem;
  else if (subject == own.APIRouterNet())
    task = &qnats::SubjectGenerator::RouterNet;
  else
    return helpers::Error::New(fmt::format("not a correct subject for statistics: {}", subject));

  std::vector<ds::Stat> out;
  auto router = h.DB().Routers.GetByIDSecure(session.OrgID, req.ID);
  if (!router.ok()) {
    // A router that is unknown or outside the session's view is not an error here. The empty list
    // becomes an empty object in routerDiagFigures.
    if (router.err().Is(dbl::ErrNoRows)) return out;
    log::Error("{} failed to get routers from db {}", req.TraceID, router.err());
    return router.err();
  }
  // A Down router is not asked, which spares the caller a wait for the whole timeout.
  if (router->State == ds::NodeState::Down) return out;
  auto gen = routerDiagSubjects(*router);
  if (!gen.ok()) {
    log::Error("{} failed to get NATS subject for router {} {}", req.TraceID, router->Name, gen.err());
    // A router whose name gives no usable subject is treated like one without figures: the cause
    // is logged and the caller gets no error.
    return out;
  }
  const std::string target = ((**gen).*task)();
  const std::string inbox = routerDiagReplySubject();
  log::Debug("{} Fetch stats: {}", req.TraceID, fmt::format("{} {}", target, inbox));
  ds::Stat st;
  st.Name = router->Name;
  if (helpers::Error err = h.NC().Request(target, req.TraceID, &st.Data, inbox, args::GetNatsTimeout())) {
    log::Error("{} failed to send NATS request {}", req.TraceID, err);
    // Request was given the address of this field, so it is reset to be null whatever the failed
    // call left in it. The Stat is still returned: a silent router shows as a Stat without data, a
    // Down one as no Stat.
    st.Data = ds::Any();
  }
  // Taken after the request, so it is the time of the answer, or of giving up on one.
  st.Created = helpers::Now();
  out.push_back(std::move(st));
  return out;
}

namespace api {

namespace {

using helpers::Error;

// Every check comes before the question is sent, and each failure replies through HandleError and
// returns, so exactly one reply goes out on each path.
void RouterDebug(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  auto p = ParseRequest<ds::Router, ds::Router>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                               detail::payloadText(payload),
                                               GetterOf(&dbl::routers::GetByIDSecure));
  if (!p.ok()) return h.HandleError(p.session, p.record, p.req, p.err.text(), p.status, reply, p.err);
  const ds::Session& s = *p.session;
  const ds::Router& r = p.record;
  log::Debug("{} api req: got router debug request", p.req.TraceID);
  // A system admin acting as itself may debug any router it can read. Everyone else needs the
  // access level Private on this router, which has to be worked out first.
  if (!ds::IsSystemAdminAsItself(s)) {
    // AddRouterAccessLevels works on a list, so the router is copied into a list of one. The level
    // is set on the copy; `r` keeps what was read, so the check below must look at `one`.
    std::vector<ds::Router> one{r};
    if (Error err = AddRouterAccessLevels(h, one, s))
      return h.HandleError(s, r, p.req, fmt::format("failed to get access-levels for routers: {}", err.text()), 500,
                           reply, err);
    if (one.front().AccessLevel != ds::TokenType::Private) {
      const Error err = Error::New("access denied, can only debug private routers.");
      return h.HandleError(s, r, p.req, err.text(), 500, reply, err);
    }
  }
  auto gen = routerDiagSubjects(r);
  if (!gen.ok())
    return h.HandleError(s, r, p.req,
                         fmt::format("error creating subject for router {}({}), {}", r.Name, r.ID, gen.err().text()),
                         500, reply, gen.err());
  ds::RouterDebug report;
  if (Error err = h.NC().Request((*gen)->RouterDebug(), p.req.TraceID, &report, routerDiagReplySubject(),
                                 args::GetNatsTimeout()))
    return h.HandleError(s, r, p.req,
                         fmt::format("error fetching debug for router {}({}), {}", r.Name, r.ID, err.text()), 500,
                         reply, err);
  // The configuration as the server holds it, not as the router reports it.
  report.Config = r.Config;
  PublishGzipReply(h, reply, dbl::Object(std::move(report)));
}

// The shared body of the three figure calls. They differ in the subject, which selects the
// question, and in the text a failure shows.
void routerDiagFigures(const apiHandler& h, const std::string& subject, const std::string& reply,
                       const qnats::Bytes& payload, std::string_view failText) {
  // Parsed without a getter, so no router is loaded here. That is why the error replies carry no
  // record and why fetchRouterStats does its own read from `p.req`.
  auto p = ParseRequest<ds::Router, ds::Router>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                               detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  auto stats = fetchRouterStats(h, subject, p.req, *p.session);
  // The caller sees the fixed text of its call; the underlying error is passed beside it.
  if (!stats.ok()) return h.HandleError(p.session, nullptr, p.req, failText, 500, reply, stats.err());
  // fetchRouterStats returns one Stat at most, so the front element is the whole answer and an
  // empty list must be caught before it is taken.
  if (stats->empty()) return PublishReply(h, reply, dbl::Object());
  PublishReply(h, reply, dbl::Object(std::move(stats->front())));
}

void RouterCPU(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  routerDiagFigures(h, routerDiagOwn().APIRouterCPU(), reply, payload, "failed to retrieve cpu info");
}
void RouterMem(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  routerDiagFigures(h, routerDiagOwn().APIRouterMem(), reply, payload, "failed to retrieve memory info");
}
void RouterNet(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  routerDiagFigures(h, routerDiagOwn().APIRouterNet(), reply, payload, "failed to retrieve network info");
}

// The addresses come from the stored configuration, so no router is asked and a router that is
// down is listed like any other.
void RouterAddresses(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  auto p = ParseRequest<ds::Router, ds::Router>(h.DB(), ds::RequestAction::None, PermLevel::kRead,
                                               detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err);
  const ds::Session& s = *p.session;
  // A query that cannot be built from the request replies 400, while one that fails in the
  // database replies 500.
  auto q = QueryFromRequest<ds::Router>(p.req);
  if (!q.ok())
    return h.HandleError(s, nullptr, p.req, fmt::format("query failed: {}", q.err().text()), 400, reply, q.err());
  log::Debug("{} api req: read router addresses (query: {})", p.req.TraceID, q->String());
  // The query is moved away here, so the log line that prints it has to come first.
  auto page = h.DB().Routers.GetByQuery(s.OrgID, std::move(*q));
  if (!page.ok())
    return h.HandleError(s, nullptr, p.req, "query failed, wrong query parameters?", 500, reply, page.err());
  std::vector<ds::RouterAddresses> out;
  // Items may be null, in which case the loop is skipped and the reply carries an empty list.
  if (page->Items)
    for (const ds::Router& r : *page->Items) out.push_back(ds::RouterAddresses{r.Config.IPv4, r.Config.IPv6});
  // The total is the one the query reported, not the length of this list.
  PublishReply(h, reply, dbl::Object(ds::List<ds::RouterAddresses>(std::move(out))), page->Total);
}

using RouterTraceParsed = Parsed<ds::RouterTrace, ds::RouterTrace>;

// The routers a trace asks: every router, or those the organisation may use.
helpers::Res<std::vector<ds::Router>> routerTraceTargets(const apiHandler& h, const ds::Session& s) {
  auto all = h.DB().Routers.GetAll();
  // A failed read and the full list for a system admin leave by the same return, so the code below
  // has a good list and an organisation's session.
  if (!all.ok() || ds::IsSystemAdminAsItself(s)) return all;
  // The selection below comes back as pointers, so the list is kept in a local that outlives the
  // loop copying the chosen routers out.
  const ds::List<ds::Router> listed(std::move(*all));
  auto valid = ValidRoutersForOrg(h.DB(), s.OrgID, listed);
  if (!valid.ok()) return valid.err();
  std::vector<ds::Router> out;
  for (const ds::Router* r : *valid) out.push_back(*r);
  return out;
}

// Runs on a pool thread after the handler has returned. It parses the request from the copied text
// and sends the reply itself.
void routerTraceRun(const apiHandler& h, const std::string& reply, const std::string& payload) {
  // Asks for write permission, where the other calls in this file ask for read.
  auto p = ParseRequest<ds::RouterTrace, ds::RouterTrace>(h.DB(), ds::RequestAction::None, PermLevel::kWrite, payload);
  if (!p.ok()) return h.HandleError(p.session, p.body, p.req, p.err.text(), p.status, reply, p.err);
  const ds::Session& s = *p.session;
  ds::RouterTrace& trace = p.body;
  log::Debug("{} api req: router trace", p.req.TraceID);
  // Replaces whatever trace ID the body carried. It must happen before the trace is encoded below,
  // so that the routers receive the ID of this request.
  trace.TraceID = p.req.TraceID;
  if (trace.ClientIP.empty() || trace.DomainName.empty()) {
    const Error err = Error::New("ClientIP and Domain must be specified.");
    return h.HandleError(s, trace, p.req, err.text(), 400, reply, err);
  }
  // Written before the routers are chosen, so a trace that then fails or reaches no router still
  // leaves its audit entry.
  h.LogRequest(p.req, s, trace,
               fmt::format("router trace for ClientIP {} towards domain {}", trace.ClientIP, trace.DomainName));
  auto routers = routerTraceTargets(h, s);
  if (!routers.ok()) return h.HandleError(s, trace, p.req, routers.err().text(), 500, reply, routers.err());
  // Encoded once, as every router gets the same question; each request below takes a copy of the
  // bytes.
  auto body = qnats::encodePayload(trace);
  if (!body.ok()) return h.HandleError(s, trace, p.req, body.err().text(), 500, reply, body.err());

  std::vector<qnats::FanoutRequest> requests;
  for (const ds::Router& r : *routers) {
    // Routers in any other state are passed over, so they do not hold up the answer until the
    // timeout.
    if (r.State != ds::NodeState::Running) continue;
    auto gen = routerDiagSubjects(r);
    if (!gen.ok()) {
      log::Error("{} failed to send NATS request {}", p.req.TraceID, gen.err());
      // One router without a usable subject is logged and skipped; the trace goes on with the
      // rest.
      continue;
    }
    log::Debug("{} trace for router: {}", p.req.TraceID, fmt::format("{}-{}", r.PrivateTokenID, r.Name));
    requests.push_back(qnats::FanoutRequest{(*gen)->RouterTrace(), *body});
  }
  std::vector<ds::RouterTrace> answers;
  answers.reserve(requests.size());
  // The callback appends to `answers` by reference and without a lock. It relies on being called
  // for one answer at a time and not after RequestAll has returned.
  Error err = qnats::RequestAll(h.NC(), routerDiagReplySubject(), requests, args::GetNatsTimeout(),
                                [&](size_t, const Error& failed, std::string_view data) {
                                  // A failed request and an answer that does not decode are
                                  // brought into one result, so both are logged and left out in
                                  // the same way.
                                  auto got = failed ? helpers::Res<ds::RouterTrace>(failed)
                                                    : qnats::decodePayload<ds::RouterTrace>(data);
                                  if (!got.ok()) {
                                    log::Error("{} failed to send NATS request {}", p.req.TraceID, got.err());
                                    return;
                                  }
                                  answers.push_back(std::move(*got));
                                });
  // An error of the whole round is logged only, and the answers collected so far are still sent,
  // so the caller may get a short or empty list.
  if (err) log::Error("{} failed to send NATS request {}", p.req.TraceID, err);
  PublishReply(h, reply, dbl::Object(ds::List<ds::RouterTrace>(std::move(answers))));
}

// Runs the trace on the handler's pool of long calls: the subscription
// serves the next call while routers are asked. With the pool full the
// caller is told at once.
void RouterTrace(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  // The payload is copied because the task may run after this handler has returned.
  std::string text(detail::payloadText(payload));
  // `reply` and `text` are copied into the task, but the handler is held by reference and must
  // outlive the tasks waiting in the pool.
  auto task = [&h, reply, text] {
    // The work runs on a pool thread with no caller to take an exception, so it is caught and
    // logged here.
    log::CatchAll([&] { routerTraceRun(h, reply, text); }, [] { return std::string("router trace failed"); });
  };
  if (h.PostLongCall(std::move(task))) return;
  // Reached when the pool took no task. The request is parsed here for the session and trace ID
  // the error reply needs, and an invalid request gets its own error instead of 503. The task had
  // its own copy, so `text` is still whole.
  auto p = ParseRequest<ds::RouterTrace, ds::RouterTrace>(h.DB(), ds::RequestAction::None, PermLevel::kWrite, text);
  if (!p.ok()) return h.HandleError(p.session, p.body, p.req, p.err.text(), p.status, reply, p.err);
  const Error err = Error::New("too many router traces in progress, try again later");
  h.HandleError(p.session, p.body, p.req, err.text(), 503, reply, err);
}

}  // namespace
}  // namespace api

// The router calls above have internal linkage and are reached by these names. RouterTrace is
// registered, not routerTraceRun, so that a trace goes through the pool.
void RegisterRouterDiagnostics(Subsystem& s) {
  s.Handler("apiHandler.RouterDebug", &api::RouterDebug);
  s.Handler("apiHandler.RouterCPU", &api::RouterCPU);
  s.Handler("apiHandler.RouterMem", &api::RouterMem);
  s.Handler("apiHandler.RouterNet", &api::RouterNet);
  s.Handler("apiHandler.RouterAddresses", &api::RouterAddresses);
  s.Handler("apiHandler.RouterTrace", &api::RouterTrace);
}

}  // namespace tulmar::tulmar
