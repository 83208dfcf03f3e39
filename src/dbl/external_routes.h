#pragma once
// externalRoutes: the repository of table external_routes (resource type
// "externalroute"). Rules list their external routes in
// routingrules_extroutes, which the routing rules repository writes; this
// one only counts and removes those links.

#include "dbl/routing_repo.h"
#include "ds/routing.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class externalRoutes : public routingRepo<externalRoutes, ds::ExternalRoute> {
 public:
  // Whether any rule, of any organisation, lists the route.
  helpers::Res<bool> InUse(const ds::ExternalRoute& r) const;
  // The same answer, and when the route is listed the listing rule of the
  // lowest id in `by` (its ID and Name; the name empty when the rule's row
  // is gone).
  helpers::Res<bool> InUseBy(const ds::ExternalRoute& r, ds::RoutingRules& by) const;

 private:
  friend routingRepo;
  using routingRepo::GetAll;  // not offered
  static const routingShape& Shape();
};

}  // namespace tulmar::dbl
