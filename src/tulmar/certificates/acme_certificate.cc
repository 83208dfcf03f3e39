/*
 * Runs one ACME attempt from gathering its inputs to storing the issued certificate, and works out
 * when the next attempt, renewal or renewal-information check is due. handleAcmeCertificate drives
 * the order: base data, prepare check, client and challenge set-up, renewal or first issue, then
 * the new schedule and the upsert. The ACME details pass through these steps by reference. Their
 * retry count and renew start are written with each state change, so they must be set before
 * setACMECertificateState is called. fillAcmeRenewalInfo is the shorter path that refreshes only
 * the schedule of a stored certificate.
 */
#include "tulmar/certificates/acme_certificate.h"

#include <openssl/rand.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "acme/caa.h"
#include "dbl/acme.h"
#include "dbl/agents.h"
#include "dbl/certificates_tls.h"
#include "dbl/dbl.h"
#include "dbl/ownerships.h"
#include "dbl/routers.h"
#include "dbl/sqlquery.h"
#include "ds/perms.h"
#include "log/log.h"
#include "tulmar/certificates/acme_challenge.h"
#include "tulmar/certificates/acme_transport.h"
#include "tulmar/certificates/acme_accounts.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Errorf;
using helpers::Res;
using helpers::Time;

namespace {

// Counted in the unit Time::Add takes, so a table entry in minutes must be multiplied by
// kAcmeMinute before it is added to a time.
constexpr int64_t kAcmeMinute = 60 * helpers::Duration::kSecond;
constexpr int64_t kAcmeHour = 60 * kAcmeMinute;

// Minutes before the next automatic attempt, by attempt number.
constexpr int64_t kAcmeRetryDelays[] = {5, 10, 15, 15, 15, 60, 60, 120, 120, 120, 180, 360, 360, 1440};

Time acmeNow() { return helpers::CurrentClock().Now(); }

// "2006-01-02 15:04:05".
std::string acmeScheduleTime(const Time& t) {
  const int64_t secs = t.Unix();
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. The
  // correction borrows a day: -1 second gives day 0, rest -1, and becomes day -1, rest 86399,
  // which prints as 23:59:59.
  int64_t days = secs / 86400, rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const helpers::CivilDate d = helpers::CivilFromDays(days);
  // The clock fields come straight from Unix seconds with no zone shift, so the text is in UTC. A
  // rest of 3725 gives 1, 62 % 60 = 2 and 5, printed 01:02:05.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", d.year, d.month, d.day, rest / 3600, rest / 60 % 60,
                     rest % 60);
}

std::string acmeOptionalTime(const std::optional<Time>& t) { return t ? t->DefaultText() : "<nil>"; }

// The FQDNs as a Go-syntax list: []string{"a.example", "b.example"}.
std::string acmeQuotedList(const std::vector<std::string>& names) {
  std::string out = "[]string{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (const char c : names[i]) {
      // Quotes and backslashes get a backslash in front, so a name holding them cannot end its
      // quoted entry early in the log.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// A uniform draw from [0, range) from the cryptographic source; none when
// the source fails.
std::optional<int64_t> acmeRandomOffset(int64_t range) {
  // The range must be positive, since a zero would divide by zero below; the caller tests this
  // first.
  const uint64_t n = static_cast<uint64_t>(range);
  // Values at or above the last whole multiple of n would favour the low
  // offsets.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  // Values at or above the limit are drawn again. For a range of 10, UINT64_MAX % 10 is 5, so the
  // top six values are rejected and each offset 0 to 9 stays equally likely. Fewer than half of
  // the values can be rejected for any positive range, so the loop ends quickly in practice.
  for (;;) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return std::nullopt;
    if (v < limit) return static_cast<int64_t>(v % n);
  }
}

Res<acme::AcmeUser> acmeUserOf(const ds::ACMEAccount& a) {
  return acme::BuildExistingAcmeUser(a.Contact, a.Contact, a.KeyPair, a.KID, a.CAStatus);
}

// The CAA texts of all FQDNs, one task each; "" when every one may be
// validated as the details ask.
std::string acmeCAATexts(const std::vector<std::string>& identities, const std::string& kid,
                         const ds::DatabaseACMEDetails& details, const std::vector<std::string>& fqdns) {
  // One slot per FQDN, sized before any task starts: each task writes only its own element, so no
  // lock is needed, and the texts keep the order of the FQDNs whichever task finishes first.
  std::vector<std::string> slots(fqdns.size());
  {
    // The enclosing block matters: leaving it destroys the jthreads, which joins them. Only then
    // are the slots read, and the references the tasks hold stay valid until that point.
    std::vector<std::jthread> tasks;
    tasks.reserve(fqdns.size());
    for (size_t i = 0; i < fqdns.size(); ++i) {
      // The index is captured by value because the loop moves on while the task runs; the rest is
      // shared by reference and only read, apart from the task's own slot.
      auto run = [&, i] {
        // A host yields at most one text. A failed check comes first, then missing DNS permission,
        // then missing HTTP permission, so a host refused for both enabled methods reports only
        // DNS.
        auto allowed = acme::CAAcheck(identities, kid, fqdns[i]);
        if (!allowed.ok())
          slots[i] = fmt::format("Host {}: {}, ", fqdns[i], allowed.err().text());
        else if (details.DNS && !allowed->DNS01)
          slots[i] = fmt::format("Host {}: DNS validation is not supported by CA, ", fqdns[i]);
        else if (details.HTTP && !allowed->HTTP01)
          slots[i] = fmt::format("Host {}: HTTP validation is not supported by CA, ", fqdns[i]);
      };
      try {
        // The task is copied into the thread, so it is still usable here if the thread cannot be
        // started.
        tasks.emplace_back(run);
      } catch (const std::system_error&) {
        run();  // no thread to be had: this one checks it
      }
    }
  }
  std::string joined;
  for (const std::string& s : slots) joined += s;
  return joined;
}

// Stores state Failed with `stored` for a failure after the prepare check;
// a failing write is logged with `line` (certificate id and the write's
// error, after the state name when `named`).
void acmeStoreFailure(const dbl::DBL& db, const ds::CertificateTLS& cert, ds::DatabaseACMEDetails& details,
                      const Error& stored, std::string_view line, bool named) {
  // The details' current retry count and renew start are stored with the failure, so the caller
  // must have set the next attempt time already. A failing write is only logged, and the caller
  // goes on to return its own error.
  Error err = setACMECertificateState(db, cert.ID, details, ds::AcmeState::Failed, stored);
  if (!err) return;
  // The flag must match the placeholders in the line: state name, id and error when set, otherwise
  // id and error. The format is a runtime string, so the compiler does not check this.
  if (named)
    log::Error(fmt::runtime(line), ds::String(ds::AcmeState::Failed), cert.ID, err);
  else
    log::Error(fmt::runtime(line), cert.ID, err);
}

}  // namespace

// The number is clamped to the table at both ends: 0 counts as 1 and gives 5, 3 gives 15, and 20
// reads the fourteenth entry, 1440.
int64_t acmeRetryDelayMinutes(int64_t n) {
  constexpr int64_t kEntries = std::size(kAcmeRetryDelays);
  if (n < 1) n = 1;
  return kAcmeRetryDelays[std::min(n, kEntries) - 1];
}

Error PrepareCheckDNSError(const Error& stored) {
  return Error::Typed(stored ? stored.text() : std::string(), prepareCheckDNSError{stored});
}

bool IsPrepareCheckDNSError(const Error& err) { return err.As<prepareCheckDNSError>() != nullptr; }

Error setACMECertificateState(const dbl::DBL& db, int64_t id, ds::DatabaseACMEDetails& details, ds::AcmeState state,
                              const Error& err) {
  // The state in memory changes only after the write succeeds, so the details do not run ahead of
  // the stored record.
  if (Error e = db.CertificatesTLS.SetAcmeState(id, state, err, details.RetryCount, details.RenewStart)) return e;
  details.State = state;
  return {};
}

// Each lookup needs the one before: the details name the account, the ownership gives the
// organisation the account is looked up in, and the account names the agent. The order cannot be
// changed.
Res<AcmeBaseData> acmeBaseData(const dbl::DBL& db, const ds::CertificateTLS& cert) {
  AcmeBaseData base;
  base.Certificate = cert;
  auto details = cert.GetDatabaseACMEDetails();
  if (!details.ok()) return Errorf("failed get ACME certificate details :: {}", details.err());
  base.Details = std::move(*details);

  auto owner = db.Ownerships.GetByResourceID(0, cert.ID, ds::PermGetType(cert));
  if (!owner.ok()) return Errorf("failed to retrieve ownership of certificate :: {}", owner.err());
  base.OrgID = owner->OrgID;

  auto account = db.Acme.GetByIDInsecure(base.OrgID, base.Details.AcmeID);
  if (!account.ok()) {
    // A missing row gets a message with the account ID; other database failures keep their cause
    // wrapped.
    if (helpers::Is(account.err(), dbl::ErrNoRows))
      return Error::New(fmt::format("ACME account with ID: {} not found", base.Details.AcmeID));
    return Errorf("failed to retrieve ACME account :: {}", account.err());
  }
  base.Account = std::move(*account);

  auto agent = acmeGetProxyAgent(db, base.OrgID, base.Account.AgentID);
  if (!agent.ok()) return agent.err();
  base.ProxyAgent = std::move(*agent);
  return base;
}

Error acmeCheckPrepare(Tulmar& t, dbl::DBL& db, AcmeBaseData& base) {
  const ds::CertificateTLS& cert = base.Certificate;
  ds::DatabaseACMEDetails& details = base.Details;
  const ds::ACMEAccount& account = base.Account;
  if (Error err = setACMECertificateState(db, cert.ID, details, ds::AcmeState::PrepareCheck, {})) return err;

  // An absent list counts as empty; the CAA step then has no hosts to check and produces no text.
  const std::vector<std::string> fqdns = details.FQDNs.value_or(std::vector<std::string>{});
  if (details.DNS) {
    // Only the routers this organisation may see place the test record.
    auto routers = db.Routers.GetByQuery(base.OrgID, dbl::NewQuery());
    if (!routers.ok()) return routers.err();
    if (Error err = acmeVerifyDNS(t.nc, routers->Items.value_or(std::vector<ds::Router>{}), fqdns)) return err;
  }

  if (!account.CAACheck) return {};
  std::vector<std::string> identities;
  // An identity set on the account is used alone and spares the directory probe. Otherwise the
  // identities come from the CA's directory.
  if (!account.CAAIdent.empty()) {
    identities.push_back(account.CAAIdent);
  } else {
    // The base data is read afresh, so the probe uses the directory URL and agent as stored now,
    // not as gathered when the attempt began.
    auto again = acmeBaseData(db, cert);
    if (!again.ok()) return again.err();
    auto dir = ProbeACMEServer(db, *t.nc, again->OrgID, again->Account.DirUrl, again->ProxyAgent.ID);
    if (!dir.ok()) return dir.err();
    identities = dir->Meta.CaaIdentities.value_or(std::vector<std::string>{});
    // Without an identity there is nothing to compare CAA records with, so an empty list fails the
    // check instead of passing it.
    if (identities.empty()) return Error::New("ACME directory does not contain CAA identities");
  }
  std::string texts = acmeCAATexts(identities, account.KID, details, fqdns);
  if (texts.empty()) return {};
  // Each host's text ends in a comma and a space. Dropping the last two characters leaves
  // separators only between hosts.
  if (texts.ends_with(", ")) texts.resize(texts.size() - 2);
  return Error::New("CAA error: " + texts);
}

std::string acmeFillRenewalInfo(const acme::Client& client, const acme::AcmeUser& user,
                                ds::DatabaseACMEDetails& details, const ds::CertificateTLS& cert) {
  auto info = client.GetRenewalInfo(user, details.Certificate);
  const Time now = acmeNow();
  // Only a missing endpoint gets the long pause. Other request errors fall through to the last
  // branch and are tried again after an hour.
  const bool noEndpoint = !info.ok() && helpers::Is(info.err(), acme::ErrNoRenewalInfoEndpoint);
  const bool window =
      info.ok() && !info->SuggestedWindow.Start.IsZero() && !info->SuggestedWindow.End.IsZero();
  const bool retryAfter = info.ok() && info->RetryAfter.ns > 0;

  std::string first;
  // The order of the branches decides the next check: a retry time from the CA wins even when a
  // window is present, and the window is still used for the renew start further down.
  if (retryAfter) {
    details.RenewCheck = now.Add(info->RetryAfter.ns);
    first = fmt::format("Next ARI check scheduled for {}.", acmeScheduleTime(*details.RenewCheck));
  } else if (noEndpoint) {
    details.RenewCheck = now.Add(72 * kAcmeHour);
    first = fmt::format("CA does not offer ARI. Retrying at {}.", acmeScheduleTime(*details.RenewCheck));
  } else if (window) {
    // A window without a retry time clears any earlier check time, so an old one does not linger
    // in the details.
    details.RenewCheck = std::nullopt;
    first = "No further ARI check scheduled by CA.";
  } else {
    details.RenewCheck = now.Add(kAcmeHour);
    first = fmt::format("No valid ARI information from CA. Retrying at {}.", acmeScheduleTime(*details.RenewCheck));
  }

  std::string message = first;
  // Without a window the renew start is left as the caller passed it: the refresh keeps the stored
  // value, while a fresh issue has cleared it beforehand.
  if (window) {
    const acme::RenewalWindow& w = info->SuggestedWindow;
    // The random offset spreads renewals over the window. With a 48 hour window and a draw equal
    // to 10 hours, renewal starts 10 hours after the window opens.
    Time start = w.Start;
    // An empty or reversed window leaves no range to draw from: its start.
    if (const int64_t range = w.End.Sub(w.Start); range > 0)
      if (std::optional<int64_t> offset = acmeRandomOffset(range)) start = w.Start.Add(*offset);
    details.RenewStart = start;
    message = fmt::format("Renewal scheduled for {}.{}{}", acmeScheduleTime(start), first.empty() ? "" : " ", first);
  }
  if (info.ok() && !info->ExplanationURL.empty())
    log::Info("ACME renewal info explanation for Cert ID {}: {}", cert.ID, info->ExplanationURL);
  log::Debug("ACME renewStart {}, renewCheck {}", acmeOptionalTime(details.RenewStart),
             acmeOptionalTime(details.RenewCheck));
  return message;
}

Res<std::string> fillAcmeRenewalInfo(Tulmar& t, dbl::DBL& db, const ds::CertificateTLS& cert) {
  auto base = acmeBaseData(db, cert);
  if (!base.ok()) {
    log::Error("{}", base.err());
    return base.err();
  }
  auto client = acmeNatsClient(t.nc, base->Account.DirUrl, base->ProxyAgent, "cert ID {}", cert.ID);
  if (!client.ok()) return Errorf("failed to retrieve ACME client err :: {}", client.err());
  auto user = acmeUserOf(base->Account);
  if (!user.ok()) return Errorf("failed to build acme.Account err :: {}", user.err());
  // Works on the gathered copy of the details; nothing is stored until the write that follows, so
  // an earlier failure leaves the record as it was.
  std::string message = acmeFillRenewalInfo(**client, *user, base->Details, cert);
  if (Error err = db.CertificatesTLS.SetAcmeRenewalInfo(cert.ID, base->Details))
    return Errorf("could not set renewal info :: {}", err);
  return message;
}

Error handleAcmeCertificate(Tulmar& t, dbl::DBL& db, ds::CertificateTLS cert) {
  auto gathered = acmeBaseData(db, cert);
  if (!gathered.ok()) {
    log::Error("{}", gathered.err());
    return gathered.err();
  }
  AcmeBaseData& base = *gathered;
  ds::DatabaseACMEDetails& details = base.Details;
  const int64_t id = cert.ID;

  // Set before the check so that a failure is stored with a next attempt five minutes ahead. The
  // retry count is not raised yet, so failed prepare checks do not lengthen the delay.
  details.RenewStart = acmeNow().Add(acmeRetryDelayMinutes(1) * kAcmeMinute);
  if (Error err = acmeCheckPrepare(t, db, base)) {
    const Error stored = Errorf("handle cert: prepare :: {}", err);
    acmeStoreFailure(db, cert, details, stored,
                     "could not set cert state to \"{}\" after prepare check for ACME cert {}: {}", true);
    // Any prepare failure gets this kind, including a CAA refusal or a failed state write, so the
    // caller can tell it from a failed order.
    return PrepareCheckDNSError(stored);
  }

  // Count and next attempt time are raised before the CA is contacted and stored with state
  // Obtaining, so an attempt that is cut short still leaves a retry time. A stored count of 2
  // becomes 3 and sets the next attempt 15 minutes ahead.
  details.RetryCount++;
  details.RenewStart = acmeNow().Add(acmeRetryDelayMinutes(details.RetryCount) * kAcmeMinute);
  if (Error err = setACMECertificateState(db, id, details, ds::AcmeState::Obtaining, {})) {
    log::Error("could not set cert state to \"{}\" for ACME cert {}: {}", ds::String(ds::AcmeState::Obtaining), id,
               err);
    return err;
  }

  auto client = acmeNatsClient(t.nc, base.Account.DirUrl, base.ProxyAgent, "cert ID {}", id);
  if (!client.ok()) {
    // Two texts are built: the stored one carries a prefix naming the step, the returned one does
    // not. The later steps follow the same pattern.
    const Error inner = Errorf("failed to create NATS client for ACME cert ID {} :: {}", id, client.err());
    acmeStoreFailure(db, cert, details, Errorf("handle cert: nats client :: {}", inner),
                     "could not set ACME cert state after prepare check for cert {}: {}", false);
    return inner;
  }
  auto user = acmeUserOf(base.Account);
  if (!user.ok()) {
    const Error inner = Errorf("failed to build acme.Account for cert ID {} :: {}", id, user.err());
    acmeStoreFailure(db, cert, details, Errorf("handle cert: build user :: {}", inner),
                     "could not set cert state to \"{}\" after building ACME user for cert {}: {}", true);
    return inner;
  }

  // These own the challenges for the whole order; the client gets raw pointers, null for a method
  // the details do not enable.
  std::unique_ptr<acmeHTTPChallenge> http;
  std::unique_ptr<acmeDNSChallenge> dns;
  if (details.HTTP) {
    auto agents = db.Agents.GetByQuery(base.OrgID, dbl::NewQuery());
    if (!agents.ok()) {
      acmeStoreFailure(db, cert, details, Errorf("handle cert: http get by :: {}", agents.err()),
                       "could not set cert state to \"{}\" after getting agent for ACME cert {}: {}", true);
      return agents.err();
    }
    http = std::make_unique<acmeHTTPChallenge>(t.nc, agents->Items.value_or(std::vector<ds::Agent>{}));
  }
  if (details.DNS) {
    auto routers = db.Routers.GetByQuery(base.OrgID, dbl::NewQuery());
    if (!routers.ok()) {
      acmeStoreFailure(db, cert, details, Errorf("handle cert: dns get by :: {}", routers.err()),
                       "could not set cert state to \"{}\" after getting router for ACME cert {}: {}", true);
      return routers.err();
    }
    dns = std::make_unique<acmeDNSChallenge>(t.nc, routers->Items.value_or(std::vector<ds::Router>{}));
  }

  const std::vector<std::string> fqdns = details.FQDNs.value_or(std::vector<std::string>{});
  // A placeholder that both branches below replace.
  Res<acme::CertificateResource> issued = Error::New("no certificate requested");
  // Stored certificate text selects renewal, which hands over the old certificate and key with the
  // first FQDN as domain; without it, a new certificate is ordered for the whole list.
  if (!details.Certificate.empty()) {
    log::Debug("Renewing certificate for: {}", acmeQuotedList(fqdns));
    acme::Renewal renewal{
        .Resource = {.Domain = fqdns.empty() ? std::string() : fqdns.front(),
                     .PrivateKey = details.PrivateKey,
                     .Certificate = details.Certificate},
        .DNS01 = dns.get()};
    issued = (*client)->RenewCertificate(*user, http.get(), renewal);
    if (!issued.ok()) {
      const Error inner = Errorf("error while renewing cert ID {} :: {}", id, issued.err());
      acmeStoreFailure(db, cert, details, Errorf("handle cert, renew :: {}", inner),
                       "could not set cert state to \"{}\" after getting renewing ACME cert {}: {}", true);
      return inner;
    }
    // Set before the details are copied below, so the stored result carries the renewal time.
    details.RenewedAt = acmeNow();
  } else {
    log::Debug("Obtaining certificate for: {}", acmeQuotedList(fqdns));
    issued = (*client)->ObtainCertificate(*user, fqdns, http.get(), dns.get());
    if (!issued.ok()) {
      acmeStoreFailure(db, cert, details, Errorf("handle cert, obtain :: {}", issued.err()),
                       "could not set cert state to \"{}\" after getting obtaining ACME cert {}: {}", true);
      return issued.err();
    }
  }

  // The record's common name names the issued resource at the CA.
  cert.CommonName = issued->CertURL;
  // Success is written to a copy. The original keeps this attempt's retry count and renew start,
  // so a failure in validation, populating or the upsert is still stored with the proper delay
  // instead of the reset values.
  ds::DatabaseACMEDetails done = details;
  done.RetryCount = 0;
  done.Valid = true;
  done.State = ds::AcmeState::Obtained;
  done.Error.clear();
  done.Certificate = issued->Certificate;
  done.PrivateKey = issued->PrivateKey;
  done.SeparatePrivateKey = true;
  // Drops the retry time set for this attempt; only a window from the CA fills it again. The
  // renewal query that follows reads the new certificate from the copy, so it must come after the
  // assignments above.
  done.RenewStart = std::nullopt;
  (void)acmeFillRenewalInfo(**client, *user, done, cert);

  // The new details go into the certificate first, so that validation, populating and the upsert
  // work on the issued material.
  cert.LocationDetails.Set(done);
  if (Error err = cert.Validate()) {
    const Error inner = Errorf("failed to validate ACME cert ID {} :: {}", id, err);
    acmeStoreFailure(db, cert, details, Errorf("handle cert: validate :: {}", inner),
                     "could not set cert state to \"{}\" after validation ACME cert {}: {}", true);
    return inner;
  }
  if (Error err = cert.Populate()) {
    const Error inner = Errorf("failed to populate ACME cert {} :: {}", id, err);
    acmeStoreFailure(db, cert, details, Errorf("handle cert: populate :: {}", inner),
                     "could not set cert state to \"{}\" after populating ACME cert {}: {}", true);
    return inner;
  }

  const dbl::Outcome stored = db.Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    auto r = tx.CertificatesTLS.Upsert(0, base.OrgID, cert);
    if (!r.ok()) return {500, {}, r.err()};
    return {};
  });
  if (stored.err) {
    log::Error("failed to obtain ACME cert {}: {}", id, stored.err);
    // Written through the outer handle after the transaction has ended, so the failure record is
    // not part of the failed transaction.
    acmeStoreFailure(db, cert, details, Errorf("handle cert: upsert :: {}", stored.err),
                     "could not set cert state to \"{}\" after upserting ACME cert {}: {}", true);
    return stored.err;
  }
  return {};
}

}  // namespace tulmar::tulmar
