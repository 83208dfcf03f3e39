#pragma once
// certificatesTLS: the repository of table certificates_tls. For now the
// one read the agent certificate assignment needs; the certificates API
// brings the rest.

#include <cstdint>

#include <map>
#include <string>
#include <vector>

#include "dbl/base.h"
#include "ds/certificate.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class certificatesTLS : public base {
 public:
  // The certificate without key material or sha. An org id above 0 finds
  // only certificates whose "certificatetls" ownership row names that
  // organisation. An ACME certificate carries only the valid flag of its
  // details. ErrNoRows when nothing matches.
  helpers::Res<ds::CertificateTLS> GetByID(int64_t orgID, int64_t id) const;

  // FQDN to the upstream-validation names of every ACME certificate that
  // covers it and has at least one validation, appended across
  // certificates (duplicates kept). A query error gives no map.
  helpers::Res<std::map<std::string, std::vector<std::string>>> ExternalSolutionFQDNs() const;
};

}  // namespace tulmar::dbl
