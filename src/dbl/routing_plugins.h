#pragma once
// routingPlugins: the repository of table routing_plugins (resource type
// "routingplugin"). A routing plugin names its endpoint by plugin type and
// id; nothing ties the id to an existing endpoint. The endpoint records of
// the record are never read or written here.

#include <cstdint>

#include "dbl/routing_repo.h"
#include "ds/routing.h"
#include "helpers/res.h"

namespace tulmar::dbl {

class routingPlugins : public routingRepo<routingPlugins, ds::RoutingPlugin> {
 public:
  // The routing plugins of every organisation that point to the endpoint
  // (the type compared exactly as stored); an empty list when none.
  helpers::Res<ds::List<ds::RoutingPlugin>> GetByPlugin(int64_t pluginID,
                                                        const ds::RoutingPluginType& pluginType) const;

 private:
  friend routingRepo;
  static const routingShape& Shape();
};

}  // namespace tulmar::dbl
