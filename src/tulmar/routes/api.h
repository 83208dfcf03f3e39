#pragma once
// routes/: the routing objects and their API, one file a kind (routing
// rules, reject, tag, tagged, external and geolocation routes, routing and
// gRPC plugins) on the route-API kit below, with the decisions and guards
// they share. It uses the frame (tulmar/*.h, calls/) and routers/, and the
// packages of src/ (dbl, ds, mmdb ...).
//
// The route-API kit: list, read, create/update and delete of one kind of
// routing object (routing rules, reject, tag and the flagged routes), on
// the handler kit, from one table per kind. A kind file is its table, its
// own checks and one registration line:
//
//   const RouteSpec<dbl::tagRoutes, ds::TagRoute>& tagRouteSpec() {
//     static const RouteSpec<dbl::tagRoutes, ds::TagRoute> s{.noun = "tag route", ...};
//     return s;
//   }
//   void RegisterTagRoutes(Subsystem& s) { RegisterRouteAPI<&tagRouteSpec>(s); }
//
// Create and update, in one transaction: ParseRequest at write level with
// the kind's GetByID for the session's organisation; the body with the
// stored id (0 creates); the kind's precheck; an empty name refused (400 "name cannot be
// empty"); for a kind with a reject mark, the transition of
// RejectTransitionOf: its guard (status and error unchanged), its
// subdecision; the kind's entry check (the tags always, the entries' own
// checks unless the body is marked); the kind's check; Upsert with the session's account and organisation (500
// `updateFailed`). After the
// commit the audit entry (`createAudit` for "POST", else `updateAudit`),
// the reply (the stored record for "POST", else RespData ""), then
// MarkRoutingDirty when `dirtyOnWrite`.
//
// Delete, in one transaction: ParseRequest with the getter; the guard (by
// the stored reject mark for a kind that has one, else RouteInRoutingRules
// when `guardDelete`), its error wrapped with `guardFailed` when set; the
// kind's delete check; Delete with the repository's delete (its status,
// `deleteFailed`). After the commit the reply (an all-empty Response, or
// RespData "" with `deleteRepliesText`), the audit entry `deleteAudit`,
// then MarkRoutingDirty when `dirtyOnDelete`.
//
// A kind may add `precheck` (before the empty-name refusal), the wrapping
// texts of the guards' errors (`updateGuardFailed`, `guardFailed`,
// `rulesGuardFailed`) and `present`, which fills what is not stored into
// the records of a list or read reply (and of the reply to a create with
// `presentCreated`).
//
// Texts with a record take {0} its name, {1} its id and {2} the cause's
// text. Log lines are made from `noun` and `nouns`.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/query.h"
#include "dbl/transaction.h"
#include "ds/routing_vocab.h"
#include "helpers/error.h"
#include "log/log.h"
#include "qnats/payload.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/calls/parse_request.h"
#include "tulmar/routes/guards.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {

// What a write of a reject-flagged route does, by the stored route and the
// body. Only a stored route (id above 0) whose mark the body changes is
// guarded: marking against routing rules that name it, unmarking against
// reject routes that decide by it. A marked body is stored with
// subdecision N/A and its entries' own checks skipped (their tags are
// checked all the same); a body leaving the mark with N/A is stored with
// Healthy.
enum class RejectGuard { None, RoutingRules, Reject };

struct RejectTransition {
  RejectGuard guard = RejectGuard::None;
  std::optional<ds::Subdecision> subdecision;  // stored instead of the body's
  bool checkEntries = true;  // the entries' own checks, beside their tags
};

inline RejectTransition RejectTransitionOf(int64_t storedID, bool storedMarked, bool bodyMarked,
                                           ds::Subdecision body) {
  RejectTransition t;
  const bool changed = storedID > 0 && storedMarked != bodyMarked;
  if (changed) t.guard = bodyMarked ? RejectGuard::RoutingRules : RejectGuard::Reject;
  if (bodyMarked) {
    t.subdecision = ds::Subdecision::NA;
    t.checkEntries = false;
  } else if (changed && body == ds::Subdecision::NA) {
    t.subdecision = ds::Subdecision::Healthy;
  }
  return t;
}

template <class Repo, class R>
struct RouteSpec {
  using Repository = Repo;
  using Record = R;

  // Handler names without "apiHandler.": list, read, create/update, delete.
  std::string_view allHandler, readHandler, writeHandler, deleteHandler;
  std::string_view noun;   // "routingrule": "{} api req: read routingrule"
  std::string_view nouns;  // "routingrules": "{} api req: all routingrules (query: {})"
  ds::RoutingTypeIdentifier kind{};  // what the guards name
  bool R::*reject = nullptr;         // the reject mark of the flagged kinds
  ds::Subdecision R::*subdecision = nullptr;  // set by the reject transition
  bool guardDelete = false;          // without a mark: RouteInRoutingRules on delete
  std::string_view createAudit, updateAudit, deleteAudit;
  std::string_view updateFailed, deleteFailed;
  std::string_view guardFailed;  // "{}" the guard's error; empty: unchanged
  // The kind's checks on `rec` (the body with the stored id), which it may
  // adjust; an outcome with an error ends the call. May be empty.
  std::function<dbl::Outcome(const apiHandler& h, dbl::DBL& tx, Parsed<R, R>& p, R& rec)> check;
  // The check of the entries of `rec`, before `check`: their tags always,
  // their own checks only with `own` (the reject transition's
  // checkEntries). May be empty.
  std::function<dbl::Outcome(dbl::DBL& tx, const Parsed<R, R>& p, R& rec, bool own)> entries;
  // The kind's checks before a delete of `stored`. May be empty.
  std::function<dbl::Outcome(dbl::DBL& tx, const R& stored)> deleteCheck;
  bool dirtyOnWrite = true;
  bool dirtyOnDelete = false;
  bool deleteRepliesText = false;
  // The kind's checks that come before the empty-name refusal, as `check`.
  // May be empty.
  std::function<dbl::Outcome(const apiHandler& h, dbl::DBL& tx, Parsed<R, R>& p, R& rec)> precheck;
  // "{}" the error of the guard of a changed reject mark; empty: unchanged.
  std::string_view updateGuardFailed;
  // The same for the routing-rule guard of a delete of an unmarked record
  // of a flagged kind; empty: `guardFailed`.
  std::string_view rulesGuardFailed;
  // Fills the records of a reply; an outcome with an error ends the call
  // with it. May be empty.
  std::function<dbl::Outcome(const apiHandler& h, dbl::DBL& db, std::vector<R>& items)> present;
  bool presentCreated = false;  // `present` on the reply to a create too
};

namespace detail {

// `format` with the record's name and id and the cause's text.
template <class R>
std::string recordText(std::string_view format, const R& r, const helpers::Error& cause = {}) {
  return fmt::format(fmt::runtime(format), r.Name, r.ID, cause.text());
}

// The guard's error wrapped with `format` ("{}" the error); unchanged when
// `format` is empty.
inline helpers::Error guardError(std::string_view format, const helpers::Error& err) {
  if (format.empty()) return err;
  return helpers::Error::Wrap(fmt::format(fmt::runtime(format), err.text()), err);
}

// The kind's `present` run on one record.
template <class Spec, class R>
dbl::Outcome presentOne(const Spec& spec, const apiHandler& h, dbl::DBL& db, R& rec) {
  std::vector<R> one;
  one.push_back(std::move(rec));
  dbl::Outcome o = spec.present(h, db, one);
  rec = std::move(one.front());
  return o;
}

template <class Repo, class R>
Getter<R> routeGetter() {
  return Getter<R>([](dbl::DBL& db, int64_t orgID, int64_t id) { return dbl::Repository<Repo>(db).GetByID(orgID, id); });
}

template <class Repo, class R>
dbl::Outcome writeRoute(const apiHandler& h, const RouteSpec<Repo, R>& spec, dbl::DBL& tx, Parsed<R, R>& p,
                        WriteResult& out) {
  log::Debug("{} api req: create/update {}", p.req.TraceID, spec.noun);
  R rec = p.body;
  rec.ID = p.record.ID;
  if (spec.precheck) {
    if (dbl::Outcome c = spec.precheck(h, tx, p, rec); c.err) return c;
  }
  if (rec.Name.empty()) return {400, rec, helpers::Error::New("name cannot be empty")};
  bool checkEntries = true;
  if (spec.reject != nullptr) {
    const RejectTransition t = RejectTransitionOf(p.record.ID, p.record.*spec.reject, rec.*spec.reject,
                                                  spec.subdecision != nullptr ? rec.*spec.subdecision : ds::Subdecision{});
    if (t.guard != RejectGuard::None) {
      CallStatus g = t.guard == RejectGuard::RoutingRules ? RouteInRoutingRules(tx, p.record.ID, spec.kind)
                                                          : RouteInReject(tx, p.record.ID, spec.kind);
      if (g.err) return {g.status, rec, guardError(spec.updateGuardFailed, g.err)};
    }
    if (t.subdecision && spec.subdecision != nullptr) rec.*spec.subdecision = *t.subdecision;
    checkEntries = t.checkEntries;
  }
  if (spec.entries) {
    if (dbl::Outcome c = spec.entries(tx, p, rec, checkEntries); c.err) return c;
  }
  if (spec.check) {
    if (dbl::Outcome c = spec.check(h, tx, p, rec); c.err) return c;
  }
  auto saved = dbl::Repository<Repo>(tx).Upsert(p.session->Account.ID, p.session->OrgID, rec);
  if (!saved.ok()) {
    const R& named = saved.partial().ID != 0 ? saved.partial() : rec;
    return {500, rec, helpers::Error::Wrap(recordText(spec.updateFailed, named, saved.err()), saved.err())};
  }
  tx.AfterCommit([noun = spec.noun, trace = p.req.TraceID, name = saved->Name] {
    log::Debug("{} created/updated {}: {}", trace, noun, name);
  });
  out.object = *saved;
  if (p.req.Method == "POST") {
    out.audit = recordText(spec.createAudit, *saved);
    if (spec.present && spec.presentCreated) {
      if (dbl::Outcome o = presentOne(spec, h, tx, *saved); o.err) return o;
    }
    out.data = *saved;
  } else {
    out.audit = recordText(spec.updateAudit, *saved);
    out.data = std::string();
  }
  return {};
}

template <class Repo, class R>
dbl::Outcome deleteChecks(const RouteSpec<Repo, R>& spec, dbl::DBL& tx, const R& stored) {
  CallStatus g;
  std::string_view failed = spec.guardFailed;
  if (spec.reject != nullptr) {
    const bool marked = stored.*spec.reject;
    g = marked ? RouteInReject(tx, stored.ID, spec.kind) : RouteInRoutingRules(tx, stored.ID, spec.kind);
    if (!marked && !spec.rulesGuardFailed.empty()) failed = spec.rulesGuardFailed;
  } else if (spec.guardDelete) {
    g = RouteInRoutingRules(tx, stored.ID, spec.kind);
  }
  if (g.err) return {g.status, stored, guardError(failed, g.err)};
  if (spec.deleteCheck) return spec.deleteCheck(tx, stored);
  return {};
}

}  // namespace detail

// The four handlers of a kind, over the table `Spec()` returns (a function
// whose table lives as long as the process).
template <auto Spec>
struct RouteHandlers {
  using SpecType = std::remove_cvref_t<decltype(Spec())>;

  using Repo = typename SpecType::Repository;
  using R = typename SpecType::Record;

  static void All(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
    const SpecType& spec = Spec();
    ListSpec<R> list{.read = [](dbl::DBL& db, int64_t orgID,
                                dbl::Query q) { return dbl::Repository<Repo>(db).GetByQuery(orgID, std::move(q)); },
                     .logLine = listLine(spec)};
    if (spec.present)
      list.present = [&h, &spec](dbl::DBL& db, ParsedCall&, std::vector<R>& items) {
        return spec.present(h, db, items);
      };
    ServeList<R>(h, reply, payload, list);
  }

  static void Read(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
    const SpecType& spec = Spec();
    ReadSpec<R> read{.getter = detail::routeGetter<Repo, R>(), .logLine = readLine(spec)};
    if (spec.present)
      read.present = [&h, &spec](dbl::DBL& db, ParsedCall&, R& rec) { return detail::presentOne(spec, h, db, rec); };
    ServeRead<R>(h, reply, payload, read);
  }

  static void Write(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
    const SpecType& spec = Spec();
    ServeWrite<R>(h, reply, payload,
                  {.getter = detail::routeGetter<Repo, R>(),
                   .work = [&h, &spec](dbl::DBL& tx, Parsed<R, R>& p,
                                       WriteResult& out) { return detail::writeRoute(h, spec, tx, p, out); },
                   .afterReply = [&h, &spec](Parsed<R, R>&, const WriteResult&) {
                     if (spec.dirtyOnWrite) h.MarkRoutingDirty();
                   }});
  }

  static void Delete(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
    const SpecType& spec = Spec();
    ServeDelete<R>(h, reply, payload,
                   {.getter = detail::routeGetter<Repo, R>(),
                    .remove = [](dbl::DBL& tx, const R& r) { return dbl::Repository<Repo>(tx).Delete(r); },
                    .check = [&spec](dbl::DBL& tx,
                                     const Parsed<R, R>& p) { return detail::deleteChecks(spec, tx, p.record); },
                    .failedText = [&spec](const R& r,
                                          const helpers::Error& err) { return detail::recordText(spec.deleteFailed, r, err); },
                    .logLine = deleteLine(spec),
                    .audit = [&spec](const R& r) { return detail::recordText(spec.deleteAudit, r); },
                    .replyData = spec.deleteRepliesText ? dbl::Object(std::string()) : dbl::Object(),
                    .afterReply = [&h, &spec](Parsed<R, R>&) {
                      if (spec.dirtyOnDelete) h.MarkRoutingDirty();
                    }});
  }

 private:
  // The log lines, made once per kind; the kit's log calls format them at
  // run time with the trace id (and the query).
  static std::string_view listLine(const SpecType& spec) {
    static const std::string s = fmt::format("{{}} api req: all {} (query: {{}})", spec.nouns);
    return s;
  }
  static std::string_view readLine(const SpecType& spec) {
    static const std::string s = fmt::format("{{}} api req: read {}", spec.noun);
    return s;
  }
  static std::string_view deleteLine(const SpecType& spec) {
    static const std::string s = fmt::format("{{}} api req: delete {}", spec.noun);
    return s;
  }
};

// Registers the kind's four handlers as "apiHandler.<name>".
template <auto Spec>
void RegisterRouteAPI(Subsystem& s) {
  using H = RouteHandlers<Spec>;
  const auto& spec = Spec();
  s.Handler(fmt::format("apiHandler.{}", spec.allHandler), &H::All);
  s.Handler(fmt::format("apiHandler.{}", spec.readHandler), &H::Read);
  s.Handler(fmt::format("apiHandler.{}", spec.writeHandler), &H::Write);
  s.Handler(fmt::format("apiHandler.{}", spec.deleteHandler), &H::Delete);
}

}  // namespace tulmar::tulmar
