/*
 * Supplies what the shared routing repository needs for routing plugins, the written fields and
 * the delete batch, and adds one read by endpoint.
 */
#include "dbl/routing_plugins.h"

#include <string>

#include "dbl/repository.h"

namespace tulmar::dbl {

const routingShape& routingPlugins::Shape() {
  // The ownership statement must stay exactly kDeleteOwnership: Delete compares the texts to
  // decide which statement gets two arguments.
  static const routingShape s{
      {"Name", "PluginID", "PluginType", "Reject"},
      {"DELETE FROM routing_plugins WHERE id = $1;", std::string(kDeleteOwnership)},
  };
  return s;
}

helpers::Res<ds::List<ds::RoutingPlugin>> routingPlugins::GetByPlugin(int64_t pluginID,
                                                                      const ds::RoutingPluginType& pluginType) const {
  Query q = NewQuery();
  q.Where("routing_plugins.plugin_type = ?", pluginType.value);
  q.Where("routing_plugins.plugin_id = ?", pluginID);
  return list(std::move(q));
}

TULMAR_DBL_REPOSITORY(routingPlugins);

}  // namespace tulmar::dbl
