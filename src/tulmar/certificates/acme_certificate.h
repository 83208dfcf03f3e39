#pragma once
// certificates/: the certificates and their ACME life cycle: the
// certificate and ACME account API, the attempts, the challenges served by
// the fleet, the CA traffic through an agent and the renewal task. It uses
// the frame (tulmar/*.h, calls/, runtime/), components/ and config/, and the
// packages of src/ (acme, dbl, ds, qnats ...).
//
// The life cycle of an ACME certificate (location type 3): one attempt to
// obtain or renew it, and the refresh of its renewal schedule. The server
// never talks to the CA itself: every exchange goes through a proxy agent
// (acme_transport.h), and the challenges are served by the fleet
// (acme_challenge.h). The outcome of an attempt is what it stores in the
// certificate's ACME details; the returned error is for the caller's log.

#include <cstdint>
#include <string>

#include "acme/acme_account.h"
#include "acme/acme_client.h"
#include "ds/agents.h"
#include "ds/certificate.h"
#include "helpers/error.h"
#include "helpers/res.h"

namespace tulmar::dbl {
class DBL;
}

namespace tulmar::tulmar {

class Tulmar;

// What an attempt gathers before it touches the certificate.
struct AcmeBaseData {
  int64_t OrgID = 0;                 // the organisation that owns the certificate
  ds::CertificateTLS Certificate;    // as given
  ds::DatabaseACMEDetails Details;   // of Certificate
  ds::ACMEAccount Account;           // Details.AcmeID, with its key pair and EAB key
  ds::Agent ProxyAgent;              // carries the CA traffic
};

// The base data of `cert` (which must carry its material): its ACME details,
// its owner organisation, its ACME account in that organisation and the
// proxy agent. Errors: "failed get ACME certificate details :: ...",
// "failed to retrieve ownership of certificate :: ...", "ACME account with
// ID: %d not found", "failed to retrieve ACME account :: ...", or the proxy
// agent's failure unchanged. Reads only.
helpers::Res<AcmeBaseData> acmeBaseData(const dbl::DBL& db, const ds::CertificateTLS& cert);

// One attempt to obtain (no stored certificate text) or renew `cert`, which
// must carry its material (GetByIDInsecure, or a renewal selection). Runs on
// the caller's thread for the whole order. Empty only when a certificate was
// issued and stored. Every failure after the base data is also stored in the
// ACME details (state Failed and the error text); a failure to gather the
// base data is logged, returned and changes nothing.
helpers::Error handleAcmeCertificate(Tulmar& t, dbl::DBL& db, ds::CertificateTLS cert);

// The kind of a failed prepare check, whatever its cause: its text is the
// text stored with the failure, and `stored` that error itself. Found
// through any wrapping with IsPrepareCheckDNSError.
struct prepareCheckDNSError {
  helpers::Error stored;
};
helpers::Error PrepareCheckDNSError(const helpers::Error& stored);
bool IsPrepareCheckDNSError(const helpers::Error& err);

// Before an order: stores state Prepare check (the details' retry count and
// renew start), then the DNS propagation test over the FQDNs on the routers
// the organisation may see when the details enable DNS, then the CAA check
// when the account asks for it (one task per FQDN). The first failure is
// returned.
helpers::Error acmeCheckPrepare(Tulmar& t, dbl::DBL& db, AcmeBaseData& base);

// Asks the CA for renewal information about details.Certificate and sets
// RenewCheck and, with a usable window, RenewStart in `details`; the
// one-line schedule message. Never fails: problems show in the message and
// in the next check time. A window whose end is not after its start, or a
// failed random draw, puts the renew start at the window's start.
std::string acmeFillRenewalInfo(const acme::Client& client, const acme::AcmeUser& user,
                                ds::DatabaseACMEDetails& details, const ds::CertificateTLS& cert);

// Refreshes the renewal schedule of a stored certificate (with its
// material) and stores its renew check and renew start; the schedule
// message.
helpers::Res<std::string> fillAcmeRenewalInfo(Tulmar& t, dbl::DBL& db, const ds::CertificateTLS& cert);

// One update of certificate `id`: state, err's text (empty for none), the
// details' retry count and renew start, the update time. On success
// details.State becomes `state`.
helpers::Error setACMECertificateState(const dbl::DBL& db, int64_t id, ds::DatabaseACMEDetails& details,
                                       ds::AcmeState state, const helpers::Error& err);

// The retry delay after attempt `n` (1 based; 15 and later keep the last
// entry), in minutes.
int64_t acmeRetryDelayMinutes(int64_t n);

}  // namespace tulmar::tulmar
