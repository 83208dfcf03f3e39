// TOTP second factor of one's own account: v1.tulmar.mfa.setup,
// .verification and .disable; a system administrator also disables it for
// any account. Every check and write of a call runs in its transaction, so
// a refused call leaves settings, flag, sessions and used-code marks as
// they were. Only a wrong code pauses; no reply but the setup's, no log
// line and no audit entry carries a secret or a code.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include "dbl/accounts.h"
#include "dbl/mfa_settings.h"
#include "dbl/sessions.h"
#include "ds/enums.h"
#include "ds/tenancy.h"
#include "helpers/duration.h"
#include "helpers/error.h"
#include "helpers/time.h"
#include "log/log.h"
#include "mfa/totp.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/handler_kit.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace api {

namespace {

using helpers::Duration;
using helpers::Error;
using helpers::Errorf;

using MFAParsed = Parsed<ds::MFACodeRequest, dbl::Object>;

// A pending setup older than this can no longer be verified.
constexpr Duration kMFAPendingMaxAge{10 * Duration::kMinute};

// A refusal without an audit object, used for faults of the request and for a missing TOTP
// service.
dbl::Outcome mfaRefused(int status, std::string text) { return {status, nullptr, Error::New(std::move(text))}; }

// Refuses the code; its reply waits like every failed login step's, once
// the transaction has ended.
dbl::Outcome mfaInvalidCode() {
  apiHandler::markFailedAttempt(500, 1000, Duration{Duration::kMillisecond});
  return mfaRefused(400, "invalid TOTP code");
}

// Takes the account by value, so the session's own copy keeps its old flag. Only MFAEnabled is
// named for the update. Callers write the settings row first, in the same transaction, so the two
// cannot drift apart.
dbl::Outcome setMFAEnabled(dbl::DBL& tx, ds::Account account, bool enabled) {
  account.MFAEnabled = enabled;
  if (auto r = tx.Accounts.Update(account, {"MFAEnabled"}); !r.ok())
    return {500, nullptr, Errorf("failed to update account MFA status: {}", r.err())};
  return {};
}

// The account's settings; a failed read leaves its 500 in `failed`.
std::optional<ds::MFASettings> mfaSettingsOf(dbl::DBL& tx, int64_t accountID, dbl::Outcome& failed) {
  // An empty result always means that failed holds the error, and callers return it at once. On
  // success failed is left untouched.
  auto settings = tx.MFASettings.GetSettings(accountID);
  if (!settings.ok()) {
    failed = {500, nullptr, Errorf("failed to retrieve MFA settings: {}", settings.err())};
    return std::nullopt;
  }
  return std::move(*settings);
}

using MFAWork = std::function<dbl::Outcome(dbl::DBL& tx, MFAParsed& p, const mfa::TOTP& totp, WriteResult& out)>;

// One MFA call on the write kit: no permission check and no record, the
// server's TOTP service handed to the work.
void serveMFA(const apiHandler& h, const std::string& reply, const qnats::Bytes& payload, ds::RequestAction action,
              const MFAWork& work, std::source_location where = std::source_location::current()) {
  // Since where is a default argument, it is filled in at the call of serveMFA and so names the
  // handler, not this function. The lambda holds h and work by reference, so both have to stay
  // alive until it has run.
  ServeWrite<ds::MFACodeRequest, dbl::Object>(
      h, reply, payload,
      {.action = action,
       .level = PermLevel::kNone,
       .work = [&](dbl::DBL& tx, MFAParsed& p, WriteResult& out) -> dbl::Outcome {
         const mfa::TOTP* totp = h.Server() != nullptr ? h.Server()->mfaService.get() : nullptr;
         // Checked once for all three calls, so the work always receives a usable service. Even an
         // administrator's disabling, which verifies no code, is refused without it.
         if (totp == nullptr) return mfaRefused(500, "MFA service not available");
         return work(tx, p, *totp, out);
       }},
      where);
}

// Creates a pending secret and returns it as a QR code and an otpauth URL. An active secret stays
// in force until VerifyAndEnableMFA replaces it, so an abandoned setup does not lock the account
// out.
void SetupMFA(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  serveMFA(h, reply, payload, ds::RequestAction::None,
           [](dbl::DBL& tx, MFAParsed& p, const mfa::TOTP& totp, WriteResult& out) -> dbl::Outcome {
             log::Debug("{} api req: setup mfa", p.req.TraceID);
             const ds::Account& account = p.session->Account;
             dbl::Outcome failed;
             auto settings = mfaSettingsOf(tx, account.ID, failed);
             if (!settings) return failed;
             // Replacing an active secret takes a code from that secret; a session alone is not
             // enough. An account without one needs no code here.
             if (settings->MFASecret) {
               if (p.body.Code.empty()) return mfaRefused(400, "MFA is enabled, must provide TOTP code");
               if (!totp.Verify(account.ID, *settings->MFASecret, p.body.Code, tx.MFASettings))
                 return mfaInvalidCode();
             }
             auto enrolled = totp.Enroll(account.Name);
             if (!enrolled.ok()) return {500, nullptr, Errorf("failed to create MFA secret: {}", enrolled.err())};
             // Overwrites an earlier pending setup and restarts its ten minutes, so codes from a
             // previously shown QR code no longer verify.
             settings->MFAPendingSecret = enrolled->secret;
             settings->MFAPendingSince = helpers::Now();
             if (Error err = tx.MFASettings.UpsertSettings(*settings))
               return {500, nullptr, Errorf("failed to save pending MFA secret: {}", err)};
             out.data = ds::MFASetupResponse{.QRCodeURL = std::move(enrolled->qrCodeURL),
                                             .OTPAuthURL = std::move(enrolled->otpauthURL)};
             out.audit = "initiated MFA setup";
             return {};
           });
}

// Turns the pending secret into the active one once a code proves that the client has it.
// Intermediate sessions are let in, because SelectOrg can demand enrolment before the caller has a
// full session.
void VerifyAndEnableMFA(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  serveMFA(h, reply, payload, ds::RequestAction::Intermediate,
           [](dbl::DBL& tx, MFAParsed& p, const mfa::TOTP& totp, WriteResult& out) -> dbl::Outcome {
             log::Debug("{} api req: verify and enable mfa", p.req.TraceID);
             if (p.body.Code.empty()) return mfaRefused(400, "TOTP code is required");
             const ds::Account& account = p.session->Account;
             dbl::Outcome failed;
             auto settings = mfaSettingsOf(tx, account.ID, failed);
             if (!settings) return failed;
             // Both fields must be present before they are dereferenced below; a secret without a
             // start time counts as no setup at all.
             if (!settings->MFAPendingSecret || !settings->MFAPendingSince)
               return mfaRefused(400, "no pending MFA setup found, call setup first");
             // A setup exactly ten minutes old still passes; one of ten minutes and one second is
             // refused. The age is checked before the code, so an expired setup does not count as
             // a failed attempt.
             if (helpers::Now().Sub(*settings->MFAPendingSince) > kMFAPendingMaxAge.ns)
               return mfaRefused(400, "pending MFA setup has expired, please start again");
             if (!totp.Verify(account.ID, *settings->MFAPendingSecret, p.body.Code, tx.MFASettings))
               return mfaInvalidCode();
             // Replaces an older active secret as well. The resets are needed because a moved-from
             // optional stays engaged and would be stored as a pending setup.
             settings->MFASecret = std::move(settings->MFAPendingSecret);
             settings->MFAPendingSecret.reset();
             settings->MFAPendingSince.reset();
             if (Error err = tx.MFASettings.UpsertSettings(*settings))
               return {500, nullptr, Errorf("failed to enable MFA: {}", err)};
             if (dbl::Outcome o = setMFAEnabled(tx, account, true); o.err) return o;
             out.data = ds::MFAVerifyResponse{.Enabled = true};
             out.audit = "MFA enabled";
             return {};
           });
}

// Serves two cases. Without an account ID the caller disables their own MFA and must give a valid
// code; with one, a system administrator disables it for that account without a code, and its
// sessions are ended.
void DisableMFA(const apiHandler& h, const std::string&, const std::string& reply, qnats::Bytes payload) {
  serveMFA(h, reply, payload, ds::RequestAction::None,
           [&h](dbl::DBL& tx, MFAParsed& p, const mfa::TOTP& totp, WriteResult& out) -> dbl::Outcome {
             log::Debug("{} api req: disable mfa", p.req.TraceID);
             const ds::Account& caller = p.session->Account;
             // An ID of 0 means that the field was not given, so the call concerns the caller's
             // own account.
             const bool named = p.body.AccountID != 0;
             if (named && caller.AccountType != ds::AccountType::SystemAdmin)
               return mfaRefused(403, "only system admins can disable MFA for other accounts");
             const int64_t target = named ? p.body.AccountID : caller.ID;
             dbl::Outcome failed;
             auto settings = mfaSettingsOf(tx, target, failed);
             if (!settings) return failed;
             if (!settings->MFASecret) return mfaRefused(400, "MFA is not enabled");
             if (!named) {
               if (p.body.Code.empty()) return mfaRefused(400, "TOTP code is required");
               // Checked against the active secret; a pending one gives no right to disable
               // anything.
               if (!totp.Verify(target, *settings->MFASecret, p.body.Code, tx.MFASettings)) return mfaInvalidCode();
             }
             // Writes a row with nothing but the account ID, which drops the active secret and
             // also any pending setup, so an offer made earlier cannot be confirmed afterwards.
             if (Error err = tx.MFASettings.UpsertSettings(ds::MFASettings{.AccountID = target}))
               return {500, nullptr, Errorf("failed to disable MFA: {}", err)};
             if (!named) {
               // One's own sessions are kept, since the caller has just proved possession of the
               // second factor.
               if (dbl::Outcome o = setMFAEnabled(tx, caller, false); o.err) return o;
               out.audit = "MFA disabled";
               return {};
             }
             // The session holds only the caller's account, so the target's has to be loaded
             // before its flag can be changed. Failing here also undoes the settings written
             // above.
             auto account = tx.Accounts.GetByIDSecure(0, target);
             if (!account.ok()) return {500, nullptr, Errorf("failed to retrieve target account: {}", account.err())};
             if (dbl::Outcome o = setMFAEnabled(tx, *account, false); o.err) return o;
             // Part of the same transaction: the target either loses the second factor and all
             // sessions together, or keeps both.
             if (Error err = tx.Sessions.DeleteByAccount(target))
               return {500, nullptr, Errorf("failed to invalidate sessions: {}", err)};
             // Queued before the kit queues the audit entry: the gateways
             // drop the deleted sessions first.
             if (Tulmar* server = h.Server(); server != nullptr)
               tx.AfterCommit([server] { server->KeySessionUpdate(); });
             // Names both sides, for example "MFA disabled for account 7 by admin root(1)", so the
             // entry shows that it was not the owner's own doing.
             out.audit = fmt::format("MFA disabled for account {} by admin {}({})", target, caller.Name, caller.ID);
             return {};
           });
}

}  // namespace
}  // namespace api

void RegisterMFA(Subsystem& s) {
  s.Handler("apiHandler.SetupMFA", &api::SetupMFA);
  s.Handler("apiHandler.VerifyAndEnableMFA", &api::VerifyAndEnableMFA);
  s.Handler("apiHandler.DisableMFA", &api::DisableMFA);
}

}  // namespace tulmar::tulmar
