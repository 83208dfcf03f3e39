#pragma once
// certificatesTLS: the repository of table certificates_tls. For now the
// one read the agent certificate assignment needs; the certificates API
// brings the rest.

#include <cstdint>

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
};

}  // namespace tulmar::dbl
