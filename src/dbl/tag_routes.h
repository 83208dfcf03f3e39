#pragma once
// tagRoutes: the repository of table tag_routes (resource type "tagroute").
// A tag route carries only its name and subdecision; which subdecisions it
// may hold is its API's concern.

#include "dbl/routing_repo.h"
#include "ds/routing.h"

namespace tulmar::dbl {

class tagRoutes : public routingRepo<tagRoutes, ds::TagRoute> {
 private:
  friend routingRepo;
  using routingRepo::GetAll;  // not offered
  static const routingShape& Shape();
};

}  // namespace tulmar::dbl
