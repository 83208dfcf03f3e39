/*
 * Answers both calls with the error "not built yet"; no argument is read and no stored certificate
 * changes.
 */
#include "tulmar/acme_certificate.h"

#include "dbl/dbl.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {

using helpers::Error;

helpers::Res<AcmeBaseData> acmeBaseData(const dbl::DBL&, const ds::CertificateTLS&) {
  return Error::New("not built yet");
}

Error handleAcmeCertificate(Tulmar&, dbl::DBL&, ds::CertificateTLS) { return Error::New("not built yet"); }

}  // namespace tulmar::tulmar
