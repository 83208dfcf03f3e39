#pragma once
// The column splits of the routing tables whose records carry their
// health-check settings as a sub-record placed first: a nested read writes
// ROW(ROW(<health-check columns>), <other columns>) so that it decodes by
// position into the record.

#include <string>
#include <vector>

namespace tulmar::dbl {

// One table's registered columns in registry order, split in two.
struct preloadCols {
  std::vector<std::string> healthCheck;  // those containing ".health_check_"
  std::vector<std::string> other;
};

// The split of the routing_rules columns.
preloadCols routingRulesPreloadCols();
// The split of the external_routes columns.
preloadCols externalRoutePreloadCols();

}  // namespace tulmar::dbl
