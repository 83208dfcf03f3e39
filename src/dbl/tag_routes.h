#pragma once
// tagRoutes: the repository of table tag_routes (resource type "tagroute").
// For now the read by id that routing needs.

#include "dbl/routing_repo.h"
#include "ds/routing.h"

namespace tulmar::dbl {

class tagRoutes : public routingRepo<tagRoutes, ds::TagRoute> {
 private:
  friend routingRepo;
  static const routingShape& Shape();
};

}  // namespace tulmar::dbl
