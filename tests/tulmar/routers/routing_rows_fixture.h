/*
 * Seeds a test database with INSERT statements built by fmt and handed to the SQL function that
 * the fixture supplies. Callers choose the ids themselves and rows refer to one another by those
 * numbers, so a test wires its data together by repeating an id. Where a call adds link or
 * ownership rows, they follow its main row. Text goes between single quotes as given, so a value
 * must hold none.
 */
#pragma once
// Rows of the tables the routing builder reads, written as SQL: what the
// builder's and the push's suites seed their fixtures with.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tulmar::tulmar::testing {

// The created and updated time of every row written here.
constexpr std::string_view kRoutingRowTime = "2026-03-01T10:00:00Z";

// Empties every table the builder reads.
constexpr const char* kTruncateRoutingTables =
    "TRUNCATE qtx_groups, qtxgroup_domains, domains, routing_rules, routing_rule_exclude_domain, "
    "routingrules_extroutes, external_routes, qg_states, agents, agent_tags, tags, ownerships, private_tokens, "
    "shared_tokens, sharedtoken_orgs, routers, router_tags, router_states, certificates_tls, "
    "certificates_location_db_acme, certificates_location_db, certificates_resources, routing_plugins, "
    "plugin_grpcs, reject_routes, asn_routes, asn_tags, tag_routes, configs, orgs RESTART IDENTITY CASCADE";

// Mixed into a fixture that runs SQL on its database.
class RoutingRows {
 public:
  virtual ~RoutingRows() = default;
  // Runs the text on the fixture's database. The helpers below ignore the returned string, so a
  // failing statement has to be reported by the implementation itself.
  virtual std::string SQL(const std::string& text) = 0;

  // An empty sha is stored as an empty string, not as NULL.
  void Router(int64_t id, const std::string& name, int64_t token, int state, const std::string& sha = "") {
    SQL(fmt::format("INSERT INTO routers (id, name, private_token_id, state, sha, created_at, updated_at) "
                    "VALUES ({}, '{}', {}, {}, '{}', '{}', '{}')",
                    id, name, token, state, sha, kRoutingRowTime, kRoutingRowTime));
  }
  // The lookup argument is the column's whole text, braces included, such as {geolocation:5}.
  void Rule(int64_t id, const std::string& name, const std::string& lookup) {
    SQL(fmt::format("INSERT INTO routing_rules (id, name, lookup_order, created_at, updated_at) "
                    "VALUES ({}, '{}', '{}', '{}', '{}')",
                    id, name, lookup, kRoutingRowTime, kRoutingRowTime));
  }
  void Domain(int64_t id, const std::string& fqdn) {
    SQL(fmt::format("INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES ({}, '{}', '{}', '{}')", id, fqdn,
                    kRoutingRowTime, kRoutingRowTime));
  }
  // A group of `rule` serving `domains`, owned by `org` unless it is -1.
  void Group(int64_t id, const std::string& name, int64_t rule, std::vector<int64_t> domains, int64_t org = -1,
             bool deployed = true) {
    SQL(fmt::format("INSERT INTO qtx_groups (id, name, routing_rules_id, deployed, created_at, updated_at) "
                    "VALUES ({}, '{}', {}, {}, '{}', '{}')",
                    id, name, rule, deployed ? "true" : "false", kRoutingRowTime, kRoutingRowTime));
    // One link row per listed domain; an empty list leaves the group without domains.
    for (int64_t d : domains)
      SQL(fmt::format("INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES ({}, {})", id, d));
    // A negative org skips the row, while 0 is written as an owner. The owning account is always
    // 1.
    if (org >= 0)
      SQL(fmt::format("INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) "
                      "VALUES ('qtxgroup', {}, 1, {})",
                      id, org));
  }
  void Agent(int64_t id, const std::string& name, int state, bool stopRouting, std::vector<int64_t> tags,
             int64_t token = 0) {
    // The token defaults to 0, stored as the number and not as NULL.
    SQL(fmt::format("INSERT INTO agents (id, name, state, stop_routing, private_token_id, created_at, updated_at) "
                    "VALUES ({}, '{}', {}, {}, {}, '{}', '{}')",
                    id, name, state, stopRouting ? "true" : "false", token, kRoutingRowTime, kRoutingRowTime));
    for (int64_t t : tags) SQL(fmt::format("INSERT INTO agent_tags (agent_id, tag_id) VALUES ({}, {})", id, t));
  }
  // A tag carries its organisation in its own column, so unlike Group() this writes no ownerships
  // row.
  void Tag(int64_t id, const std::string& name, int64_t org) {
    SQL(fmt::format("INSERT INTO tags (id, name, org_id, created_at, updated_at) VALUES ({}, '{}', {}, '{}', '{}')",
                    id, name, org, kRoutingRowTime, kRoutingRowTime));
  }
  // The agent serves the group.
  void State(int64_t group, int64_t agent) {
    // This flag belongs to the pair and is true even when Group() wrote the group with deployed
    // false.
    SQL(fmt::format("INSERT INTO qg_states (qtx_group_id, agent_id, deployed) VALUES ({}, {}, true)", group, agent));
  }
};

}  // namespace tulmar::tulmar::testing
