#pragma once
// pluginGRPC: the repository of table plugin_grpcs, the gRPC endpoints that
// routing plugins point to (resource type "plugingrpc"). Reads leave each
// record's health empty: the routers' reports fill it elsewhere. Deleting
// an endpoint leaves the routing plugins that point to it as they are.

#include "dbl/routing_repo.h"
#include "ds/routing.h"

namespace tulmar::dbl {

class pluginGRPC : public routingRepo<pluginGRPC, ds::PluginGRPC> {
 private:
  friend routingRepo;
  static const routingShape& Shape();
};

}  // namespace tulmar::dbl
