#pragma once
// routingRules: the repository of table routing_rules with its exclude
// domains (routing_rule_exclude_domain) and external routes
// (routingrules_extroutes, external_routes). A rule is seen by an
// organisation through its ownership row (resource type "routingrules").
// Every read gives a rule with both lists present, ordered by id, in one
// statement. Errors are the database's, unchanged; single-row reads give
// ErrNoRows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/routing_repo.h"
#include "ds/routing.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// One table's registered columns in registry order, split in two, each
// qualified with the table.
struct preloadCols {
  std::vector<std::string> healthCheck;  // those containing ".health_check_"
  std::vector<std::string> other;
};

// The split of the routing_rules columns.
preloadCols routingRulesPreloadCols();
// The split of the external_routes columns.
preloadCols externalRoutePreloadCols();

// One rule as a single value, for a statement with routing_rules in scope:
// ROW(ROW(<health check>), <columns>, <exclude domains>, <external routes>),
// decoded by position into ds::RoutingRules.
std::string routingRuleRow();

class routingRules : public routingRepo<routingRules, ds::RoutingRules> {
 public:
  // A rule of any organisation whose lookup order holds `entry`, compared
  // lower-cased and whole ("ASN:5" finds asn:5, never asn:50); which one
  // when several do is not defined. None: ErrNoRows.
  helpers::Res<ds::RoutingRules> GetByRoutingType(std::string_view entry) const;
  // Whether any QTX group, of any organisation, names the rule.
  helpers::Res<bool> InUse(const ds::RoutingRules& r) const;

 private:
  friend routingRepo;
  static const routingShape& Shape();
  // exclude_domains and external_routes.
  static std::vector<std::string> selectItems();
  // The rule's link rows become its lists (only the ids count; a repeated
  // id is stored once); an empty list leaves none.
  helpers::Error syncLinks(const ds::RoutingRules& r) const;
  helpers::Error syncExternalRoutes(const ds::RoutingRules& r) const;
  helpers::Error syncExcludeDomains(const ds::RoutingRules& r) const;
};

}  // namespace tulmar::dbl
