#pragma once
// acme: the repository of table acme. For now the one read the agent
// delete needs; the ACME API brings the rest.

#include "dbl/base.h"
#include "ds/certificate.h"
#include "ds/types.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class acme : public base {
 public:
  // Every ACME account by id with only ID and AgentID filled: the key pair
  // is never read.
  helpers::Res<ds::List<ds::ACMEAccount>> GetAllSecure() const;
};

}  // namespace tulmar::dbl
