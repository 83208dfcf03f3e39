/*
 * Moves an agent or router between private tokens in two halves that wrap the caller's own update
 * of the component's row. PrepareTransfer runs its checks and token writes and records what it
 * decided in a TransferPlan. FinishTransfer reads that plan to replace the ownership rows and
 * queue the success entry, so the same plan must reach both. Steps hand back an Outcome, and one
 * whose err is set stops the sequence at once. StartTransferResync stands apart: it takes plain
 * values instead of the transaction handle and works on a separate thread.
 */
#include "tulmar/components/transfer.h"

#include <fmt/format.h>

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "dbl/agents.h"
#include "dbl/config.h"
#include "dbl/orgs.h"
#include "dbl/ownerships.h"
#include "dbl/private_tokens.h"
#include "dbl/routers.h"
#include "ds/config.h"
#include "ds/enums.h"
#include "helpers/error.h"
#include "log/catch_all.h"
#include "log/log.h"
#include "tulmar/config/configuration.h"

namespace tulmar::tulmar {

namespace {

using helpers::Error;
using helpers::Errorf;

// Flag of the one configs row that the check reads and the override replaces; both must name the
// same row.
constexpr std::string_view kTransferTokenFlag = "private-token";

dbl::Outcome transferDestination(dbl::DBL& tx, const ds::Transfer& body, const TransferredComponent& c,
                                 ds::Org& dest) {
  // A positive organisation decides alone. Zero or below ends as the system, but only zero can be
  // refused below: with no token named and the component on no private token, nothing would
  // change.
  if (body.OrgID > 0) {
    auto org = tx.Orgs.GetByIDSecure(0, body.OrgID);
    if (!org.ok()) return {400, c.object, Errorf("failed to get org with id {}: {}", body.OrgID, org.err())};
    dest = std::move(*org);
    return {};
  }
  // A negative organisation is a return to the system without this refusal.
  if (body.OrgID == 0 && body.PrivateTokenID == 0 && c.tokenID == 0)
    return {400, c.object, Error::New(fmt::format("{} {} is already owned by organization system", c.kind, c.id))};
  // Id 0 stands for the system from here on. A token named without an organisation is therefore
  // accepted only if organisation 0 owns it.
  dest = ds::Org();
  return {};
}

dbl::Outcome transferTokenConfigAllowed(dbl::DBL& tx, const TransferredComponent& c,
                                        std::string_view startedWithToken) {
  auto row = tx.Configs.GetByIDTypeFlag(c.id, ds::ComponentType{std::string(c.kind)}, kTransferTokenFlag);
  if (!row.ok()) {
    // A missing row is the caller's error (400); another read failure is the server's (500).
    if (row.err().Is(dbl::ErrNoRows))
      return {400, c.object, Error::New(fmt::format("could not find private-token configuration for {}", c.kind))};
    return {500, c.object, Error::Wrap("query failed, wrong query parameters?", row.err())};
  }
  // Both conditions are needed: an empty value passes whatever its source, and a value passes when
  // its source is an override. Only a value from elsewhere is refused.
  if (!row->Value.empty() && row->SetFrom.value != ds::kFlagFromOverride)
    return {400, c.object, Error::New(std::string(startedWithToken))};
  return {};
}

// Needs plan.dest filled already, since the owner check and the insert both use it. A named token
// wins over making one; with neither a named token nor a positive organisation, plan.token stays
// unset.
dbl::Outcome transferNewToken(const apiHandler& h, dbl::DBL& tx, const ParsedCall& p, const ds::Transfer& body,
                              const TransferredComponent& c, TransferPlan& plan) {
  const int64_t named = body.PrivateTokenID;
  if (named > 0) {
    auto t = tx.PrivateTokens.GetByID(0, named);
    if (!t.ok()) return {400, c.object, Errorf("failed to get private-token with id {}: {}", named, t.err())};
    auto o = tx.Ownerships.GetByResourceID(0, named, "privatetoken");
    if (!o.ok()) return {500, c.object, Errorf("could not get owner for token {} from DB: {}", named, o.err())};
    // Without this match the component could use one organisation's token while FinishTransfer
    // records another as its owner.
    if (o->Org.ID != plan.dest.ID)
      return {400, c.object,
              Error::New(fmt::format("token {} is not owned by organization {}({})", named, plan.dest.Name,
                                     plan.dest.ID))};
    plan.token = std::move(*t);
    plan.tokenOwner = std::move(*o);
    return {};
  }
  if (body.OrgID <= 0) return {};
  ds::PrivateToken fresh;
  fresh.Name = "transferred";
  auto made = tx.PrivateTokens.Insert(p.session->AccountID, plan.dest.ID, fresh);
  if (!made.ok()) return {500, c.object, Errorf("failed to get generate new private-token: {}", made.err())};
  // The final name holds the id, which exists only after the insert, hence two writes: id 42
  // becomes "transferred_42".
  made->Name = fmt::format("transferred_{}", made->ID);
  auto renamed = tx.PrivateTokens.Update(*made, {"Name"});
  if (!renamed.ok()) return {500, c.object, Errorf("failed to update name of private-token: {}", renamed.err())};
  // Read back because FinishTransfer takes the account of the component's ownership from this row.
  auto o = tx.Ownerships.GetByResourceID(0, renamed->ID, "privatetoken");
  if (!o.ok()) return {500, c.object, Errorf("could not get owner for token {} from DB: {}", renamed->ID, o.err())};
  // The entry belongs to the receiving organisation.
  ds::Session receiving = *p.session;
  // Only the copy changes; the caller's session keeps its organisation for the transfer entry that
  // FinishTransfer queues.
  receiving.Org = plan.dest;
  receiving.OrgID = plan.dest.ID;
  // Must stay ahead of the moves below, which empty *renamed.
  h.LogRequest(tx, p.req, receiving, *renamed, fmt::format("create new PrivateToken {} (via transfer)", renamed->ID));
  plan.token = std::move(*renamed);
  plan.tokenOwner = std::move(*o);
  return {};
}

// Any kind other than router goes to the agents' repository, so callers must pass one of those
// two.
Error transferInsertOldToken(dbl::DBL& tx, std::string_view kind, std::string_view name, std::string_view text) {
  return kind == ds::kComponentRouter ? tx.Routers.InsertToOldPrivToken(name, text)
                                      : tx.Agents.InsertToOldPrivToken(name, text);
}

}  // namespace

const ds::Description& TransferBody::Describe() {
  using R = TransferBody;
  // Built once, on the first call, and shared by later ones.
  static const ds::Description d = ds::MakeDescription<R>(
      "TransferBody", {ds::MakeEmbeddedBase<R, ds::ExcludePerm>("ExcludePerm"),
                       ds::MakeEmbeddedBase<R, ds::Transfer>("Transfer")});
  return d;
}

dbl::Outcome TransferPermitted(const ds::Session& s, std::string_view kind) {
  // An empty Outcome means permitted. The refusal has no audit object because the component has
  // not been read yet.
  if (ds::IsSystemAdminAsItself(s)) return {};
  return {403, nullptr, Error::New(fmt::format("only system admin can transfer {}s to/from private", kind))};
}

dbl::Outcome PrepareTransfer(const apiHandler& h, dbl::DBL& tx, const ParsedCall& p, const ds::Transfer& body,
                             const TransferredComponent& c, std::string_view startedWithToken, TransferPlan& plan) {
  if (c.certificateID > 0)
    return {403, c.object,
            Error::New(fmt::format(
                "{}s with attached certificates cannot be transferred; please detach the certificate first", c.kind))};
  if (dbl::Outcome o = transferDestination(tx, body, c, plan.dest); o.err) return o;
  if (dbl::Outcome o = transferTokenConfigAllowed(tx, c, startedWithToken); o.err) return o;

  // Only a system administrator gets here: the token left is read in any
  // organisation, whichever one the session acts in.
  std::string leftText;
  // For token 0 previousOwner stays empty, and FinishTransfer then has no ownership to delete.
  if (c.tokenID > 0) {
    auto t = tx.PrivateTokens.GetByID(0, c.tokenID);
    if (!t.ok())
      return {400, c.object,
              Error::New(fmt::format("failed to get private-token with id {}, {}", c.tokenID, t.err().text()))};
    // Kept until the end, when the old token's row is written under the component's name.
    leftText = std::move(t->Token);
    auto o = tx.Ownerships.GetByResourceID(0, c.tokenID, "privatetoken");
    if (!o.ok()) return {500, c.object, Errorf("could not get owner for token {} from DB, {}", c.tokenID, o.err())};
    plan.previousOwner = std::move(*o);
  }

  if (dbl::Outcome o = transferNewToken(h, tx, p, body, c, plan); o.err) return o;

  ds::Config row;
  row.ID = c.id;
  row.Type = ds::ComponentType{std::string(c.kind)};
  row.Name = c.name;
  row.Flag = std::string(kTransferTokenFlag);
  // Without a new token the row is still written, with HasOverride false and an empty Override, so
  // the former token's text does not stay behind.
  row.HasOverride = plan.token.has_value();
  if (plan.token) row.Override = plan.token->Token;
  // The same source that transferTokenConfigAllowed accepts for a row that has a value.
  row.SetFrom = ds::kFlagFromOverride;
  if (Error err = tx.Configs.Upsert({row})) return {500, c.object, Errorf("db error while saving config: {}", err)};

  if (c.tokenID > 0) {
    if (Error err = transferInsertOldToken(tx, c.kind, c.name, leftText))
      return {500, c.object, Errorf("could not insert old token: {}", err)};
  }
  return {};
}

dbl::Outcome FinishTransfer(const apiHandler& h, dbl::DBL& tx, const ParsedCall& p, const TransferredComponent& c,
                            const TransferPlan& plan) {
  const std::string resourceType(c.kind);
  // Deletion comes before the insert. From organisation 5 to 9, the old rows go and one for 9 is
  // written; from the system to 9 there is only the write, from 5 to the system only the deletion.
  if (plan.previousOwner.OrgID > 0) {
    if (Error err = tx.Ownerships.DeleteByResourceID(resourceType, c.id))
      return {500, c.object, Errorf("failed to remove ownership from db: {}", err)};
  }
  if (plan.dest.ID > 0) {
    ds::Ownership own;
    own.ResourceType = resourceType;
    own.ResourceID = c.id;
    // The account is the one on the new token's owner row, not the caller's.
    own.AccountID = plan.tokenOwner.AccountID;
    own.OrgID = plan.dest.ID;
    auto up = tx.Ownerships.Upsert(own);
    if (!up.ok()) return {500, c.object, Errorf("failed to update ownership in db: {}", up.err())};
  }
  h.LogRequest(tx, p.req, p.session, c.object,
               plan.dest.ID != 0
                   ? fmt::format("{} transferred to org {}({}) using private token {}({})", c.kind, plan.dest.Name,
                                 plan.dest.ID, plan.token ? plan.token->Name : std::string(), plan.NewTokenID())
                   : fmt::format("{} transferred from organization {}({}) to system", c.kind,
                                 plan.previousOwner.Org.Name, plan.previousOwner.Org.ID));
  return {};
}

void StartTransferResync(Tulmar& server, std::string_view kind, int64_t id, int64_t tokenID) {
  // The kind is copied into a string because the view may be gone when the thread runs. The server
  // is held by reference and must outlive the task.
  std::function<void()> task = [&server, kind = std::string(kind), id, tokenID] {
    // An exception leaving a thread's function would terminate the process, so it is caught inside
    // the task.
    log::CatchAll([&] { ResyncAfterTransfer(server, kind, id, tokenID); },
                  [] { return std::string("config resync after transfer failed"); });
  };
  if (transferResyncSpawnForTesting) return transferResyncSpawnForTesting(std::move(task));
  try {
    // Nobody joins the thread. The constructor throws system_error when no thread can be started,
    // and the transfer, already committed, stands.
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    log::Error("could not start config resync after transfer: {}", e.what());
  }
}

}  // namespace tulmar::tulmar
