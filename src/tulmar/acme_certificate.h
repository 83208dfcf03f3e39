#pragma once
// The life cycle of an ACME certificate (location type 3): one attempt to
// obtain or renew it, and the refresh of its renewal schedule. The server
// never talks to the CA itself: every exchange goes through a proxy agent
// (acme_transport.h), and the challenges are served by the fleet
// (acme_challenge.h). The outcome of an attempt is what it stores in the
// certificate's ACME details; the returned error is for the caller's log.

#include <cstdint>
#include <string>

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

}  // namespace tulmar::tulmar
