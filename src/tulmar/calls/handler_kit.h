#pragma once
// The handler kit: the four shapes an API handler takes, so that one is a
// few lines. Every failure goes once through HandleError with its status,
// its text, the session as far as it was found and the object; the texts
// are parameters with the usual defaults.
//
//   list:   ParseRequest at PermLevel::kRead (no getter) on the main
//           handle, the list query, the counted read for the session's
//           organisation, a reply with Count and RespData (an empty page
//           is [], never null);
//   read:   ParseRequest at PermLevel::kRead with the getter, a reply with
//           the record (or with what the read's answer step gives);
//   delete: in one transaction: ParseRequest at PermLevel::kWrite with
//           the getter, the handler's own checks, Delete; then an empty
//           reply and the optional after-reply step;
//   write:  in one transaction: ParseRequest, the work; then the optional
//           before-reply step, the reply and the optional after-reply step.
//
// The audit entry of a delete or write is queued on the transaction and
// inserted on the main handle once it has committed; a rollback drops it.
//
//   void apiHandler::ReadThing(const std::string&, const std::string& reply, qnats::Bytes payload) {
//     ServeRead<ds::Thing>(*this, reply, payload, {.getter = GetterOf(&dbl::things::GetByID),
//                                                  .logLine = "{} api req: read thing"});
//   }

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/query.h"
#include "dbl/sqlquery.h"
#include "dbl/transaction.h"
#include "ds/api.h"
#include "ds/enums.h"
#include "helpers/error.h"
#include "helpers/res.h"
#include "log/log.h"
#include "qnats/payload.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/delete_step.h"
#include "tulmar/calls/list_query.h"
#include "tulmar/calls/parse_request.h"

namespace tulmar::tulmar {

// Publishes a success Response: `data` as RespData (null when empty) and
// `count` as Count (null when absent). The publish result, an encoding
// error included, goes to HandleNatsError.
void PublishReply(const apiHandler& h, const std::string& reply, const dbl::Object& data,
                  std::optional<int64_t> count = std::nullopt,
                  std::source_location where = std::source_location::current());
// Publishes a Response carrying only `em` as its Error: a refusal that is
// no failure of the call, so no audit entry and no debug line. The publish
// result goes to HandleNatsError.
void PublishErrorReply(const apiHandler& h, const std::string& reply, const ds::ErrorMsg& em,
                       std::source_location where = std::source_location::current());
// The same without Count, the encoded Response gzip-compressed (large
// debug reports).
void PublishGzipReply(const apiHandler& h, const std::string& reply, const dbl::Object& data,
                      std::source_location where = std::source_location::current());

template <class T>
struct ListSpec {
  // The counted read of one page for the organisation (GetByQuery of the
  // repository), on the handle given.
  std::function<helpers::Res<dbl::Page<T>>(dbl::DBL& db, int64_t orgID, dbl::Query q)> read;
  // Set: the list query goes through it (QueryFromRequestCustomFilter).
  dbl::CustomFilterFunc customFilter;
  // Checks of the caller's own between the parse and the list query; it
  // may take its own parameters out of the request. An outcome with an
  // error ends the call with it. May be empty.
  std::function<dbl::Outcome(ParsedCall& p)> check;
  // Adjusts the page's records for the caller before the reply; an
  // outcome with an error ends the call with it. May be empty.
  std::function<dbl::Outcome(dbl::DBL& db, ParsedCall& p, std::vector<T>& items)> present;
  // Debug line: the trace id and the query's text.
  std::string_view logLine = "{} api req: list (query: {})";
  // 400 when the parameters do not make a query: the error's text.
  std::string_view queryFailed = "query failed: {}";
  // 500 when the read fails; "{}" takes the error's text.
  std::string_view readFailed = "query failed, wrong query parameters?";
};

// What a read that answers with something other than its record leaves
// for the reply.
struct ReadResult {
  dbl::Object data;             // RespData; empty: null
  std::optional<int64_t> count;  // Count; absent: null
  // Set: the reply is this error instead (PublishErrorReply).
  std::optional<ds::ErrorMsg> refusal;
};

template <class U>
struct ReadSpec {
  Getter<U> getter;
  std::string_view logLine = "{} api req: read";  // the trace id; empty: none
  // Adjusts the record for the caller before the reply; an outcome with an
  // error ends the call with it. May be empty.
  std::function<dbl::Outcome(dbl::DBL& db, ParsedCall& p, U& record)> present;
  // Set: the reply is what it leaves instead of the record (reads of what
  // belongs to the record); an outcome with an error goes to HandleError
  // as it is. `present` is not called.
  std::function<dbl::Outcome(dbl::DBL& db, Parsed<U, U>& p, ReadResult& out)> answer;
};

template <class U>
struct DeleteSpec {
  Getter<U> getter;
  // The repository's delete, on the transaction.
  std::function<helpers::Error(dbl::DBL& tx, const U& record)> remove;
  // Checks of the handler's own between the parse and the delete; an
  // outcome with an error ends the call with it. May be empty.
  std::function<dbl::Outcome(dbl::DBL& tx, const Parsed<U, U>& p)> check;
  // Wraps the delete step's error ("could not delete tag, {}"), keeping
  // its status; empty: the error as it is.
  std::string_view failed;
  // The same for a text that names the record too: the wrapping text for
  // the record and the step's error. Set, it takes the place of `failed`.
  std::function<std::string(const U& record, const helpers::Error& err)> failedText;
  std::string_view logLine = "{} api req: delete";  // the trace id
  // The audit entry's message for the deleted record; empty: none.
  std::function<std::string(const U& record)> audit;
  // RespData of the reply; empty: null.
  dbl::Object replyData;
  // Runs once the reply is out, only after a committed delete. May be
  // empty.
  std::function<void(Parsed<U, U>& p)> afterReply;
};

// What a write's work leaves for the reply and the audit entry.
struct WriteResult {
  dbl::Object data;    // RespData; empty: null
  dbl::Object object;  // what the audit entry names
  std::string audit;   // the audit entry's message; empty: none
};

template <class T, class U = T>
struct WriteSpec {
  Getter<U> getter;
  ds::RequestAction action = ds::RequestAction::None;
  PermLevel level = PermLevel::kWrite;
  // The work on the transaction once the call has parsed; an outcome with
  // an error rolls everything back and goes to HandleError as it is.
  std::function<dbl::Outcome(dbl::DBL& tx, Parsed<T, U>& p, WriteResult& out)> work;
  // Runs after a committed write and its audit entry, before the reply.
  // May be empty.
  std::function<void(Parsed<T, U>& p, const WriteResult& out)> beforeReply;
  // Runs once the reply is out, only after a committed write. May be
  // empty.
  std::function<void(Parsed<T, U>& p, const WriteResult& out)> afterReply;
};

namespace detail {

inline std::string_view payloadText(const qnats::Bytes& payload) {
  return payload.data ? std::string_view(*payload.data) : std::string_view();
}

// `format` filled with the error's text.
inline std::string textOf(std::string_view format, const helpers::Error& err) {
  return fmt::format(fmt::runtime(format), err.text());
}

// A failed transaction of a delete or write; `p` is null when the parse
// never ran (the transaction did not begin).
void callFailed(const apiHandler& h, const ParsedCall* p, const dbl::Outcome& o, const std::string& reply,
                std::source_location where);

template <class P>
const ParsedCall* callOf(const std::optional<P>& p) {
  return p ? &*p : nullptr;
}

}  // namespace detail

template <class T>
void ServeList(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload, const ListSpec<T>& spec,
               std::source_location where = std::source_location::current()) {
  auto p = ParseRequest<T, T>(h.DB(), ds::RequestAction::None, PermLevel::kRead, detail::payloadText(payload));
  if (!p.ok()) return h.HandleError(p.session, nullptr, p.req, p.err.text(), p.status, reply, p.err, where);
  if (spec.check) {
    if (dbl::Outcome c = spec.check(p); c.err)
      return h.HandleError(p.session, c.object, p.req, c.err.text(), c.status, reply, c.err, where);
  }
  auto q = spec.customFilter ? QueryFromRequestCustomFilter<T>(p.req, spec.customFilter) : QueryFromRequest<T>(p.req);
  if (!q.ok())
    return h.HandleError(p.session, nullptr, p.req, detail::textOf(spec.queryFailed, q.err()), 400, reply, q.err(),
                         where);
  log::Debug(fmt::runtime(spec.logLine), p.req.TraceID, q->String());
  auto page = spec.read(h.DB(), p.session->OrgID, std::move(*q));
  if (!page.ok())
    return h.HandleError(p.session, nullptr, p.req, detail::textOf(spec.readFailed, page.err()), 500, reply,
                         page.err(), where);
  if (!page->Items) page->Items.emplace();
  if (spec.present) {
    if (dbl::Outcome o = spec.present(h.DB(), p, *page->Items); o.err)
      return h.HandleError(p.session, o.object, p.req, o.err.text(), o.status, reply, o.err, where);
  }
  PublishReply(h, reply, dbl::Object(std::move(page->Items)), page->Total, where);
}

template <class U>
void ServeRead(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload, const ReadSpec<U>& spec,
               std::source_location where = std::source_location::current()) {
  auto p =
      ParseRequest<U, U>(h.DB(), ds::RequestAction::None, PermLevel::kRead, detail::payloadText(payload), spec.getter);
  if (!p.ok()) return h.HandleError(p.session, p.record, p.req, p.err.text(), p.status, reply, p.err, where);
  if (!spec.logLine.empty()) log::Debug(fmt::runtime(spec.logLine), p.req.TraceID);
  if (spec.answer) {
    ReadResult out;
    if (dbl::Outcome a = spec.answer(h.DB(), p, out); a.err)
      return h.HandleError(p.session, a.object, p.req, a.err.text(), a.status, reply, a.err, where);
    if (out.refusal) return PublishErrorReply(h, reply, *out.refusal, where);
    return PublishReply(h, reply, out.data, out.count, where);
  }
  if (spec.present) {
    if (dbl::Outcome o = spec.present(h.DB(), p, p.record); o.err)
      return h.HandleError(p.session, o.object, p.req, o.err.text(), o.status, reply, o.err, where);
  }
  PublishReply(h, reply, dbl::Object(std::move(p.record)), std::nullopt, where);
}

template <class U>
void ServeDelete(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload, const DeleteSpec<U>& spec,
                 std::source_location where = std::source_location::current()) {
  std::optional<Parsed<U, U>> p;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<U, U>(tx, ds::RequestAction::None, PermLevel::kWrite, detail::payloadText(payload), spec.getter);
    if (!p->ok()) return {p->status, p->record, p->err};
    if (spec.check) {
      if (dbl::Outcome c = spec.check(tx, *p); c.err) return c;
    }
    log::Debug(fmt::runtime(spec.logLine), p->req.TraceID);
    CallStatus d = Delete(p->record, p->req, [&](const U& r) { return spec.remove(tx, r); });
    if (d.err) {
      if (spec.failedText)
        d.err = helpers::Error::Wrap(spec.failedText(p->record, d.err), d.err);
      else if (!spec.failed.empty())
        d.err = helpers::Error::Wrap(detail::textOf(spec.failed, d.err), d.err);
      return {d.status, p->record, d.err};
    }
    if (spec.audit) h.LogRequest(tx, p->req, p->session, p->record, spec.audit(p->record));
    return {};
  });
  if (o.err) return detail::callFailed(h, detail::callOf(p), o, reply, where);
  PublishReply(h, reply, spec.replyData, std::nullopt, where);
  if (spec.afterReply) spec.afterReply(*p);
}

template <class T, class U = T>
void ServeWrite(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload, const WriteSpec<T, U>& spec,
                std::source_location where = std::source_location::current()) {
  std::optional<Parsed<T, U>> p;
  WriteResult out;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<T, U>(tx, spec.action, spec.level, detail::payloadText(payload), spec.getter);
    if (!p->ok()) return {p->status, p->record, p->err};
    if (dbl::Outcome w = spec.work(tx, *p, out); w.err) return w;
    if (!out.audit.empty()) h.LogRequest(tx, p->req, p->session, out.object, out.audit);
    return {};
  });
  if (o.err) return detail::callFailed(h, detail::callOf(p), o, reply, where);
  if (spec.beforeReply) spec.beforeReply(*p, out);
  PublishReply(h, reply, out.data, std::nullopt, where);
  if (spec.afterReply) spec.afterReply(*p, out);
}

}  // namespace tulmar::tulmar
