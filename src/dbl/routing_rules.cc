/*
 * Builds the SQL that reads a routing rule as one row with its exclude domains and external routes
 * folded in, and rewrites the two link tables on a write. The shared template drives it:
 * buildQuery takes selectItems, Upsert calls syncLinks after the row is written, and Delete sends
 * the batch from Shape. The nested forms are decoded by position, so the order of their parts must
 * match the records.
 */
#include "dbl/routing_rules.h"

#include <fmt/format.h>

#include <limits>

#include "dbl/repository.h"
#include "helpers/text.h"

namespace tulmar::dbl {

using helpers::Error;
using helpers::Res;

namespace {

// Registry order is kept within both halves. The dot in the pattern ties the match to the start of
// the column name: routing_rules.health_check_path goes to healthCheck, routing_rules.name to
// other.
preloadCols splitHealthCheckCols(std::string_view table) {
  preloadCols out;
  for (std::string& c : getCols(table))
    (c.find(".health_check_") != std::string::npos ? out.healthCheck : out.other).push_back(std::move(c));
  return out;
}

// The rule's domains, each ROW(<domains columns>), by id.
std::string ruleExcludeDomains() {
  return subRows(columnList(getCols("domains")),
                 "domains JOIN routing_rule_exclude_domain ON routing_rule_exclude_domain.domain_id = domains.id",
                 "routing_rule_exclude_domain.routing_rules_id = routing_rules.id", "domains.id");
}

// The rule's external routes, each ROW(ROW(<health check>), <other
// columns>) as ds::ExternalRoute decodes it, by id.
std::string ruleExternalRoutes() {
  // The health-check columns get a ROW of their own in front because the record holds them as an
  // embedded first field, which the decoder reads as one element.
  const preloadCols route = externalRoutePreloadCols();
  return subRows(fmt::format("ROW({}), {}", columnList(route.healthCheck), columnList(route.other)),
                 "external_routes JOIN routingrules_extroutes ON routingrules_extroutes.external_route_id = "
                 "external_routes.id",
                 "routingrules_extroutes.routing_rules_id = routing_rules.id", "external_routes.id");
}

// One link row (rule, id) per listed record.
template <class R>
std::vector<Args> linkRows(int64_t ruleID, const ds::List<R>& list) {
  // An absent list and an empty one both give no rows, so replaceRows then only deletes and the
  // rule ends up without links.
  std::vector<Args> rows;
  if (!list) return rows;
  rows.reserve(list->size());
  for (const R& r : *list) rows.push_back({ruleID, r.ID});
  return rows;
}

}  // namespace

preloadCols routingRulesPreloadCols() { return splitHealthCheckCols("routing_rules"); }

preloadCols externalRoutePreloadCols() { return splitHealthCheckCols("external_routes"); }

std::string routingRuleRow() {
  const preloadCols rule = routingRulesPreloadCols();
  // Both lists come last, domains before routes; swapping any two parts would decode values into
  // the wrong fields.
  return fmt::format("ROW(ROW({}), {}, {}, {})", columnList(rule.healthCheck), columnList(rule.other),
                     ruleExcludeDomains(), ruleExternalRoutes());
}

const routingShape& routingRules::Shape() {
  // The header map is third here, tenth in the column list.
  static const routingShape s{
      {"HealthCheckMethod", "HealthCheckPath", "HealthCheckHeaders", "HealthCheckStatus", "HealthCheckWindowSize",
       "HealthCheckThreshold", "HealthCheckStartHealthy", "HealthCheckInterval", "HealthCheckVerifyTLS",
       "HealthCheckTimeout", "Name", "DNS", "HTTP", "RetryAfterHeader", "DebugHeaders", "DebugHeader", "HistoryTTL",
       "HistorySkipUtil", "Headers", "LookupOrder", "DNSRecordTTL", "DNSNoOfReplies", "IPv4MinMask", "IPv6MinMask"},
      {"DELETE FROM routing_rules WHERE id = $1;", std::string(kDeleteOwnership),
       "DELETE FROM routingrules_extroutes WHERE routing_rules_id = $1;",
       "DELETE FROM routing_rule_exclude_domain WHERE routing_rules_id = $1;"},
  };
  return s;
}

std::vector<std::string> routingRules::selectItems() {
  return {ruleExcludeDomains() + " AS exclude_domains", ruleExternalRoutes() + " AS external_routes"};
}

Error routingRules::syncLinks(const ds::RoutingRules& r) const {
  // Delete and insert run per table, so a failure here leaves the exclude domains as they were.
  if (Error e = syncExternalRoutes(r)) return e;
  return syncExcludeDomains(r);
}

Error routingRules::syncExternalRoutes(const ds::RoutingRules& r) const {
  // The largest chunk size puts all links into one insert. With ids 7 and 7 the second group meets
  // the conflict clause and is skipped instead of failing the statement.
  return replaceRows(*db, "DELETE FROM routingrules_extroutes WHERE routing_rules_id = $1", r.ID,
                     "INSERT INTO routingrules_extroutes (routing_rules_id, external_route_id) VALUES %s "
                     "ON CONFLICT (routing_rules_id, external_route_id) DO NOTHING",
                     linkRows(r.ID, r.ExternalRoutes), std::numeric_limits<size_t>::max());
}

Error routingRules::syncExcludeDomains(const ds::RoutingRules& r) const {
  return replaceRows(*db, "DELETE FROM routing_rule_exclude_domain WHERE routing_rules_id = $1", r.ID,
                     "INSERT INTO routing_rule_exclude_domain (routing_rules_id, domain_id) VALUES %s "
                     "ON CONFLICT (routing_rules_id, domain_id) DO NOTHING",
                     linkRows(r.ID, r.ExcludeDomains), std::numeric_limits<size_t>::max());
}

Res<ds::RoutingRules> routingRules::GetByRoutingType(std::string_view entry) const {
  Query q = NewQuery();
  // Only the argument is lower-cased, not the stored array, so an entry stored with capitals does
  // not match.
  q.Where("? = ANY(routing_rules.lookup_order)", helpers::AsciiLower(entry));
  q.Limit(1);
  auto [sql, args] = buildQuery(0, false, std::move(q));
  return queryRow<ds::RoutingRules>(*db, sql, args);
}

Res<bool> routingRules::InUse(const ds::RoutingRules& r) const {
  return countAboveZero(*db, "SELECT COUNT(id) FROM qtx_groups WHERE routing_rules_id = $1", r.ID);
}

TULMAR_DBL_REPOSITORY(routingRules);

}  // namespace tulmar::dbl
