/*
 * Splits the registered columns of two routing tables into health-check columns and the rest,
 * keeping registry order, so that nested reads can place the health-check group first.
 */
#include "dbl/routing_rules_cols.h"

#include <string_view>

#include "dbl/filters.h"

namespace tulmar::dbl {

namespace {

preloadCols splitHealthCheckCols(std::string_view table) {
  preloadCols out;
  for (std::string& c : getCols(table))
    (c.find(".health_check_") != std::string::npos ? out.healthCheck : out.other).push_back(std::move(c));
  return out;
}

}  // namespace

preloadCols routingRulesPreloadCols() { return splitHealthCheckCols("routing_rules"); }

preloadCols externalRoutePreloadCols() { return splitHealthCheckCols("external_routes"); }

}  // namespace tulmar::dbl
