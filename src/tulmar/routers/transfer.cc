// Router transfer: v1.tulmar.router.transfer. A system administrator moves a
// router to a private token of an organisation (given, or made for the
// occasion) or back to the system token. The router learns its new token
// from the "private-token" override of its configuration, pushed to it
// inside the transaction on its old key and then on its new one; replies,
// log lines and audit rows never carry a token's text.
//
// After the commit: the heartbeat request on the new key, the background
// resynchronisation, the reply, and a full routing push for the router.

#include <fmt/format.h>

#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "dbl/routers.h"
#include "ds/enums.h"
#include "ds/router.h"
#include "ds/tenancy.h"
#include "helpers/error.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/components/transfer.h"
#include "tulmar/config/configuration.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/sessions/logobj.h"
#include "tulmar/routers/api.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Error;
using helpers::Errorf;

using RouterTransferParsed = Parsed<TransferBody, ds::Router>;

// One configuration push inside the transfer, in a savepoint: a failure is
// logged and undoes only what the push wrote, so the transfer goes on in a
// usable transaction. `router` takes the refreshed row on success.
void routerTransferSync(const apiHandler& h, dbl::DBL& tx, ds::Router& router) {
  Tulmar* server = h.Server();
  if (server == nullptr) return;
  ds::Router pushed = router;
  const dbl::Outcome o = tx.Tx.Run([&](dbl::DBL& sp) -> dbl::Outcome {
    if (Error err = SyncConfiguration(*server, sp, pushed)) return {0, nullptr, err};
    return {};
  });
  if (o.err) {
    log::Error("{} failed to sync configuration for router during transfer: {}", LogObj(router), o.err);
    return;
  }
  router = std::move(pushed);
}

dbl::Outcome transferRouter(const apiHandler& h, dbl::DBL& tx, RouterTransferParsed& p) {
  const ds::Session& s = *p.session;
  if (dbl::Outcome o = TransferPermitted(s, ds::kComponentRouter); o.err) return o;
  // Whichever organisation the administrator acts in, any router may move.
  auto read = tx.Routers.GetByIDSecure(0, p.req.ID);
  if (!read.ok()) return {400, nullptr, Errorf("failed to get router with id {}, {}", p.req.ID, read.err())};
  p.record = std::move(*read);
  ds::Router& router = p.record;
  const TransferredComponent c{ds::kComponentRouter, router.ID,           router.Name,
                               router.PrivateTokenID, router.Certificate.ID, dbl::Object(router)};
  TransferPlan plan;
  if (dbl::Outcome o =
          PrepareTransfer(h, tx, p, p.body, c, "cannot transfer a router that has been started with a private-token",
                          plan);
      o.err)
    return o;

  ds::Router next = router;
  next.PrivateTokenID = plan.NewTokenID();
  next.SHA.clear();
  next.ConfigSHA.clear();
  auto stored = tx.Routers.Update(next, {"PrivateTokenID", "ConfigSHA", "SHA"});
  if (!stored.ok()) return {500, router, Errorf("failed to update router in db: {}", stored.err())};
  router = std::move(*stored);

  // The new token's text reaches the router on the key it listens on now.
  ds::Router oldKey = router;
  oldKey.PrivateTokenID = c.tokenID;
  routerTransferSync(h, tx, oldKey);

  if (dbl::Outcome o = FinishTransfer(h, tx, p, c, plan); o.err) return o;
  routerTransferSync(h, tx, router);
  return {};
}

void RouterTransfer(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  std::optional<RouterTransferParsed> p;
  const dbl::Outcome o = h.DB().Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    p = ParseRequest<TransferBody, ds::Router>(tx, ds::RequestAction::None, PermLevel::kWrite,
                                              detail::payloadText(payload));
    if (!p->ok()) return {p->status, nullptr, p->err};
    log::Debug("{} api req: transfer router", p->req.TraceID);
    return transferRouter(h, tx, *p);
  });
  if (o.err) return detail::callFailed(h, detail::callOf(p), o, reply, std::source_location::current());

  const ds::Router& router = p->record;
  if (auto gen = qnats::New("router", fmt::format("{}-{}", router.PrivateTokenID, router.Name)); gen.ok())
    (void)h.NC().Publish((*gen)->RouterHeartbeat(), nullptr);
  if (h.Server() != nullptr) StartTransferResync(*h.Server(), ds::kComponentRouter, router.ID, router.PrivateTokenID);

  // Neither access level nor organisation filter: only a system
  // administrator gets here.
  std::vector<ds::Router> one{router};
  populateRoutingHealth(h, one);
  PublishReply(h, reply, dbl::Object(std::move(one.front())));

  if (h.Server() != nullptr && h.Server()->rh) h.Server()->rh->clearRouterRSCache(router.ID);
  h.MarkRoutingDirty();
}

}  // namespace
}  // namespace api

void RegisterRouterTransfer(Subsystem& s) { s.Handler("apiHandler.RouterTransfer", &api::RouterTransfer); }

}  // namespace tulmar::tulmar
