#pragma once
// routingRules: the repository of table routing_rules with its exclude
// domains (routing_rule_exclude_domain) and external routes
// (routingrules_extroutes, external_routes). A rule is seen by an
// organisation through its ownership row (resource type "routingrules").
// Errors are the database's, unchanged; single-row reads give ErrNoRows.

#include <cstdint>
#include <string>

#include "dbl/base.h"
#include "ds/routing.h"
#include "helpers/res.h"

namespace tulmar::dbl {

// One rule as a single value, for a statement with routing_rules in scope:
// ROW(ROW(<health check>), <columns>, <exclude domains>, <external routes>),
// decoded by position into ds::RoutingRules.
std::string routingRuleRow();

class routingRules : public base {
 public:
  // The rule with its exclude domains and external routes; orgID > 0 only
  // one that organisation owns.
  helpers::Res<ds::RoutingRules> GetByID(int64_t orgID, int64_t id) const;
};

}  // namespace tulmar::dbl
