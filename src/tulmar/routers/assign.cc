// Router tags and certificate: v1.tulmar.router.create replaces the tags a
// router is assigned (an organisation user's only within its own
// organisation) and v1.tulmar.router.certificate assigns or removes its TLS
// certificate. Both reply with an empty text, then write their audit entry
// and ask for a routing push.

#include <fmt/format.h>

#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "dbl/routers.h"
#include "ds/certificate.h"
#include "ds/enums.h"
#include "ds/router.h"
#include "helpers/error.h"
#include "log/log.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/components/assign.h"
#include "tulmar/config/configuration.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

// Both calls pass this getter to ParseRequest together with the open transaction, so the router
// they change is read through the same handle that later writes it.
Getter<ds::Router> routerAssignGetter() { return GetterOf(&dbl::routers::GetByIDSecure); }

using RouterTagsParsed = Parsed<TagAssignment, ds::Router>;

// Parsing, choosing the tags and storing them happen in one transaction. `p` and `names` are
// declared outside the lambda because the reply, the log lines and the audit entry need them after
// the commit.
void RouterCreateTag(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  std::optional<RouterTagsParsed> p;
  std::string names;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<TagAssignment, ds::Router>(tx, ds::RequestAction::Tag, PermLevel::kWrite,
                                               detail::payloadText(payload), routerAssignGetter());
    if (!p->ok()) return {p->status, nullptr, p->err};
    log::Debug("{} api req: update router tags", p->req.TraceID);
    std::vector<ds::Tag> tags;
    // AssignedTags gets both the requested tags and those the router has now, and fills `tags`
    // with the result. A refusal leaves the lambda before anything is written.
    if (dbl::Outcome c = AssignedTags(tx, *p->session, p->body.Tags, p->record.Tags, p->record, tags); c.err) return c;
    names = TagNames(tags);
    // The change is made on a copy, so that `p->record` still holds the router as it was read when
    // the update fails and is returned with the error.
    ds::Router next = p->record;
    next.Tags = std::move(tags);
    auto stored = tx.Routers.Update(next, {"Tags"});
    if (!stored.ok())
      return {500, p->record, Errorf("db error, failed to update router tags, {}", stored.err().text())};
    p->record = std::move(*stored);
    return {};
  });
  // `p` is handed over as an optional because it is still empty if the transaction fails before
  // the lambda has run.
  if (o.err) return detail::callFailed(h, detail::callOf(p), o, reply, std::source_location::current());
  ds::Router& router = p->record;
  log::Debug("{} updated router tags for router: {}", p->req.TraceID, router.Name);
  // After the commit: the router must not run a configuration picked by
  // tags that were rolled back.
  if (h.Server() != nullptr) {
    // A failed sync is logged and nothing more: the tags are already committed, so the caller
    // still gets its success reply and the routing push is still asked for.
    if (Error err = SyncConfiguration(*h.Server(), h.DB(), router))
      log::Error("{} failed to sync configuration for router during tag change: {}", LogObj(router), err);
  }
  PublishReply(h, reply, dbl::Object(std::string()));
  h.LogRequest(p->req, p->session, router, fmt::format("add tags {} to router {}({})", names, router.Name, router.ID));
  h.MarkRoutingDirty();
}

using RouterCertParsed = Parsed<ds::CertificateTLS, ds::Router>;

// CertificateAllowed receives these texts as one set, so the wording of a refusal for routers is
// kept here and the decision itself is made there.
constexpr CertificateRefusals kRouterCertificateRefusals{
    "certificate handling on non-private routers is not allowed for organizations",
    "certificate handling on non-owned private routers is not allowed for organizations",
    "System admin cannot assign certificate to others private routers."};

void RouterAssignCertificate(const apiHandler& h, const std::string&, const std::string& reply,
                             qnats::Bytes payload) {
  std::optional<RouterCertParsed> p;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<ds::CertificateTLS, ds::Router>(tx, ds::RequestAction::Certificate, PermLevel::kWrite,
                                                    detail::payloadText(payload), routerAssignGetter());
    if (!p->ok()) return {p->status, nullptr, p->err};
    // Permission is settled from the router's private token before the certificate is looked at,
    // so a refused caller gets one of the texts above and the router stays as it was.
    if (dbl::Outcome c = CertificateAllowed(tx, *p->session, p->record.PrivateTokenID, kRouterCertificateRefusals,
                                            p->record);
        c.err)
      return c;
    ds::Router next = p->record;
    // AssignedCertificate writes its result straight into the copy's Certificate, while
    // `p->record` keeps the old one for an error reply.
    if (dbl::Outcome c = AssignedCertificate(tx, *p->session, p->body.ID, p->record, next.Certificate); c.err) return c;
    auto stored = tx.Routers.Update(next, {"Certificate"});
    if (!stored.ok())
      return {500, p->record, Errorf("db error, failed to update router certificates, {}", stored.err().text())};
    p->record = std::move(*stored);
    return {};
  });
  if (o.err) return detail::callFailed(h, detail::callOf(p), o, reply, std::source_location::current());
  // This refers to the row the update returned, so the log and the audit entry name the
  // certificate as stored, not as requested.
  const ds::Router& router = p->record;
  log::Debug("{} updated certificates for router: {}", p->req.TraceID, router.Name);
  PublishReply(h, reply, dbl::Object(std::string()));
  const ds::CertificateTLS& c = router.Certificate;
  // An ID of 0 or less means the router now has no certificate. ID 0 logs the removal text; ID 7
  // with the name "edge" logs "certificate: edge(7) has been added".
  h.LogRequest(p->req, p->session, router,
               c.ID <= 0 ? std::string("certificate has been removed")
                         : fmt::format("certificate: {}({}) has been added", c.Name, c.ID));
  h.MarkRoutingDirty();
}

}  // namespace
}  // namespace api

// The handlers have internal linkage, so this registration is how code outside this file reaches
// them.
void RegisterRouterAssignments(Subsystem& s) {
  s.Handler("apiHandler.RouterCreateTag", &api::RouterCreateTag);
  s.Handler("apiHandler.RouterAssignCertificate", &api::RouterAssignCertificate);
}

}  // namespace tulmar::tulmar
