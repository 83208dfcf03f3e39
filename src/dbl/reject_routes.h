#pragma once
// rejectRoutes: the repository of table reject_routes (resource type
// "rejectroute"). A reject route names its decision object by type and id;
// whether that object exists or rejects is its callers' concern.

#include <cstdint>

#include "dbl/routing_repo.h"
#include "ds/routing.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class rejectRoutes : public routingRepo<rejectRoutes, ds::RejectRoute> {
 public:
  // The reject routes of every organisation deciding on that object; an
  // empty list when none.
  helpers::Res<ds::List<ds::RejectRoute>> GetByRoutingDecision(int64_t decisionID,
                                                               ds::RoutingTypeIdentifier decisionType) const;

 private:
  friend routingRepo;
  static const routingShape& Shape();
};

}  // namespace tulmar::dbl
