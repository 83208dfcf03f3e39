#pragma once
// qtxGroups: the repository of table qtx_groups. For now the reads the
// gateway snapshot and the shared-token placement guard need: which domains
// the deployed groups of a set of organisations serve, and the deployed
// groups with their tag sets.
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
  // The groups whose deployed flag is `deployed`, owned by orgID (every
  // organisation for 0), by id, with ID, Root and TagSets filled: each tag
  // set's tags in stored order, a tag without a tags row by its id alone,
  // a set stored without tags as an empty set.
  helpers::Res<ds::List<ds::QTXGroup>> GetByStates(int64_t orgID, bool deployed) const;
  // The light read of the placement checks: GetByStates with Deployed
  // filled. For now without the groups' fingerprints, which come with the
  // groups' own reads.
  helpers::Res<ds::List<ds::QTXGroup>> GetByStatesWithSHA(int64_t orgID, bool deployed) const;
};

}  // namespace tulmar::dbl
