// ACME certificate renewal, one instance of the fleet at a time: the
// renewal information of due certificates, the attempts of due
// certificates within their retry limits, then the expired ones.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "args/args.h"
#include "dbl/certificates_tls.h"
#include "dbl/dbl.h"
#include "dbl/locks.h"
#include "ds/certificate.h"
#include "log/log.h"
#include "tulmar/certificates/acme_certificate.h"
#include "tulmar/calls/audit.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"
#include "tulmar/runtime/session_lock.h"
#include "tulmar/runtime/task.h"
#include "tulmar/config/uiserver_config.h"

namespace tulmar::tulmar {

using helpers::Error;
using helpers::Time;

namespace {

constexpr std::string_view kCertificateResource = "certificatetls";

void acmeRenewalAudit(Tulmar& t, const ds::CertificateTLS& cert, const std::string& msg) {
  WriteLogEntryForEntity(*t.dbl, t.pid, ds::SeverityLevel::Info, msg, std::string(kCertificateResource), cert.ID,
                         true);
}

// A failed selection is an empty one: the later steps still run.
std::vector<ds::CertificateTLS> acmeDueList(const helpers::Res<ds::List<ds::CertificateTLS>>& due) {
  if (!due.ok()) {
    log::Error("{}", due.err());
    return {};
  }
  return due->value_or(std::vector<ds::CertificateTLS>{});
}

// The word of the limit the certificate is over, or "" within its limits.
std::string_view acmeOverLimit(const ds::DatabaseACMEDetails& details) {
  if (details.Certificate.empty() && details.RetryCount > args::GetTulmarCertCreateRetries()) return "create";
  if (details.RetryCount > args::GetTulmarCertRenewRetries()) return "renew";
  return "";
}

// The first ten seconds of an hour: one pass in each hour reports the
// certificates over their limits.
bool acmeReportHour(const Time& t) {
  int64_t secs = t.Unix() % 3600;
  if (secs < 0) secs += 3600;
  return secs < 10;
}

void acmeRenewalPass(Tulmar& t) {
  dbl::DBL& db = *t.dbl;
  const Time now = helpers::CurrentClock().Now();

  const std::vector<ds::CertificateTLS> info = acmeDueList(db.CertificatesTLS.ForAcmeRenewalInfo(now));
  log::Debug("Found {} due for ACME renewal info", info.size());
  for (const ds::CertificateTLS& cert : info) {
    auto message = fillAcmeRenewalInfo(t, db, cert);
    if (message.ok()) {
      acmeRenewalAudit(t, cert, *message);
    } else {
      log::Error("{}", message.err());
      acmeRenewalAudit(t, cert, fmt::format("Failed to fetch scheduled renewal info for Cert {}: {}", cert.ID,
                                            message.err()));
    }
  }

  const std::vector<ds::CertificateTLS> due = acmeDueList(db.CertificatesTLS.ForAcmeRenewal(now));
  log::Debug("Found {} due for ACME renewal", due.size());
  for (const ds::CertificateTLS& cert : due) {
    auto details = cert.GetDatabaseACMEDetails();
    if (!details.ok()) {
      log::Error("{}", details.err());
      continue;
    }
    if (const std::string_view word = acmeOverLimit(*details); !word.empty()) {
      if (acmeReportHour(helpers::CurrentClock().Now()))
        log::Error("cert {} exceeded the maxmim number of {} attempts", cert.ID, word);
      continue;
    }
    std::string message;
    if (Error err = handleAcmeCertificate(t, db, cert)) {
      log::Info("{}", err);
      // A prepare check failing as before is on record already.
      if (IsPrepareCheckDNSError(err) && err.text() == details->Error) continue;
      message = fmt::format("Automatic renewing of cert {} failed: {}", cert.ID, err);
    } else {
      broadcastUIServerCertificate(t, cert.ID);
      message = fmt::format("Automatically renewed cert {}", cert.ID);
    }
    acmeRenewalAudit(t, cert, message);
  }

  if (Error err = db.CertificatesTLS.ExpireAcmeCertificates(now)) log::Error("{}", err);
}

}  // namespace

void Tulmar::RenewAcmeCertificates() {
  WithSessionLock(*this, dbl::LockAcmeRenewal, [this] { acmeRenewalPass(*this); });
}

namespace {

const PeriodicTask kRenewAcmeCertificatesTask{
    .name = "RenewAcmeCertificates",
    .every = Every<10 * helpers::Duration::kSecond>(),
    // The session lock keeps the passes apart.
    .guard = GuardKind::kNone,
    .run = [](Tulmar& t) { t.RenewAcmeCertificates(); },
};

}  // namespace

void RegisterRenewAcmeCertificates(Subsystem& s) { s.Task(kRenewAcmeCertificatesTask); }

}  // namespace tulmar::tulmar
