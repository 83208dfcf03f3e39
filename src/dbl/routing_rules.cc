#include "dbl/routing_rules.h"

#include <fmt/format.h>

#include <optional>

#include "dbl/accounts_cols.h"
#include "dbl/query.h"
#include "dbl/repository.h"
#include "dbl/routing_rules_cols.h"
#include "dbl/sqlquery.h"
#include "dbl/stmtgen.h"

namespace tulmar::dbl {

using helpers::Res;

namespace {

// The one column of a rule read.
struct routingRuleResult {
  std::optional<ds::RoutingRules> RoutingRules;

  static const ds::Description& Describe() {
    using R = routingRuleResult;
    static const ds::Description d = ds::MakeDescription<R>("routingRuleResult", {DS_FIELD(RoutingRules)});
    return d;
  }
};

}  // namespace

std::string routingRuleRow() {
  const preloadCols rule = routingRulesPreloadCols(), route = externalRoutePreloadCols();
  const std::string excluded = subRows(
      columnList(getCols("domains")),
      "domains JOIN routing_rule_exclude_domain ON routing_rule_exclude_domain.domain_id = domains.id",
      "routing_rule_exclude_domain.routing_rules_id = routing_rules.id", "domains.id");
  const std::string routes =
      subRows(fmt::format("ROW({}), {}", columnList(route.healthCheck), columnList(route.other)),
              "external_routes JOIN routingrules_extroutes ON routingrules_extroutes.external_route_id = "
              "external_routes.id",
              "routingrules_extroutes.routing_rules_id = routing_rules.id", "external_routes.id");
  return fmt::format("ROW(ROW({}), {}, {}, {})", columnList(rule.healthCheck), columnList(rule.other), excluded,
                     routes);
}

Res<ds::RoutingRules> routingRules::GetByID(int64_t orgID, int64_t id) const {
  Query q = whereOne("routing_rules.id = ?", id);
  q.FilterByOrg(orgID, "routing_rules.id", resourceType);
  const auto [sql, args] = q.ToSQL(fmt::format("SELECT {} AS routing_rules FROM routing_rules", routingRuleRow()));
  auto row = queryRow<routingRuleResult>(*db, sql, args);
  if (!row.ok()) return row.err();
  return row->RoutingRules.value_or(ds::RoutingRules{});
}

TULMAR_DBL_REPOSITORY(routingRules);

}  // namespace tulmar::dbl
