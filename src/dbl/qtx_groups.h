#pragma once
// qtxGroups: the repository of table qtx_groups. For now the one read the
// gateway snapshot needs: which domains the deployed groups of a set of
// organisations serve.
//
// Database errors come back unchanged.

#include <cstdint>
#include <vector>

#include "dbl/base.h"
#include "ds/groups.h"
#include "ds/types.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class qtxGroups : public base {
 public:
  // The distinct (owner organisation, group, domain, FQDN) of every domain
  // of a deployed group owned by one of `orgIDs`, in one statement ordered
  // by organisation, group and domain. No ids: an empty list, no statement.
  helpers::Res<ds::List<ds::QGDomains>> GetDeployedDomainsByOrgIDs(const std::vector<int64_t>& orgIDs) const;
};

}  // namespace tulmar::dbl
