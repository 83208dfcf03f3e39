// The repositories of routing rules, gRPC and routing plugins, external and
// reject and tag routes on the real schema: the rule's two link lists as written and
// read back, the write statements of each table, the delete batches, the
// organisation scope, the look-ups by lookup-order entry, plugin and
// decision, the in-use counts and the column splits.

#include <gtest/gtest.h>
#include <algorithm>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/external_routes.h"
#include "dbl/plugin_grpcs.h"
#include "dbl/reject_routes.h"
#include "dbl/routing_plugins.h"
#include "dbl/routing_rules.h"
#include "dbl/tag_routes.h"
#include "dbl_test_util.h"
#include "ds/json.h"
#include "schema_db.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;

// Domains 20 and 21; external routes 3 and 5 of organisation 2, 6 of
// organisation 3; rule 7 (organisation 2) named by a group of organisation
// 3, rule 8 (organisation 3) listing route 5; reject routes 1 to 4 and
// routing plugins 1 to 4 around ASN route 5 and gRPC plugin 3.
constexpr char kRoutingRows[] = R"sql(
TRUNCATE routing_rules, routingrules_extroutes, routing_rule_exclude_domain, external_routes, reject_routes,
  plugin_grpcs, routing_plugins, tag_routes, ownerships, qtx_groups, domains RESTART IDENTITY;
INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES
  (20, 'shop.quellor.example', NOW(), NOW()), (21, 'cdn.quellor.example', NOW(), NOW());
INSERT INTO external_routes (id, health_check_method, health_check_path, health_check_status,
  health_check_window_size, health_check_threshold, health_check_start_healthy, health_check_interval,
  health_check_verify_tls, health_check_timeout, health_check_headers, weight, name, base_url, template, ipv4, ipv6,
  cname, created_at, updated_at) VALUES
  (3, 'GET', '/up', 204, 5, 3, true, 10000000000, true, 2000000000, '{"Host": "probe.quellor.example"}', 10,
   'spill-a', 'https://spill-a.quellor.example', '{base}{path}', '192.0.2.3', '2001:db8::3', 'a.quellor.example',
   NOW(), NOW()),
  (5, 'HEAD', '/ready', 200, 0, 0, false, 0, false, 0, NULL, 20, 'spill-b', '', '', '192.0.2.5', '', '', NOW(), NOW()),
  (6, '', '', 0, 0, 0, false, 0, false, 0, NULL, 1, 'spill-c', '', '', '', '', '', NOW(), NOW());
INSERT INTO routing_rules (id, name, lookup_order, created_at, updated_at) VALUES
  (7, 'geo-eu', '{geoip,asn:5}', NOW(), NOW()), (8, 'asn-wide', '{asn:50}', NOW(), NOW());
INSERT INTO routingrules_extroutes (routing_rules_id, external_route_id) VALUES (8, 5);
INSERT INTO qtx_groups (id, name, routing_rules_id) VALUES (40, 'web-eu', 7);
INSERT INTO reject_routes (id, name, decision_id, decision_type, created_at, updated_at) VALUES
  (1, 'asn-5-a', 5, 8, NOW(), NOW()), (2, 'asn-5-b', 5, 8, NOW(), NOW()), (3, 'cidr-5', 5, 9, NOW(), NOW()),
  (4, 'asn-6', 6, 8, NOW(), NOW());
INSERT INTO plugin_grpcs (id, name, uri, allowed_headers, created_at, updated_at) VALUES
  (3, 'geo-plugin', 'grpc://plugin.quellor.example:9000', '{X-Quellor-Client}', NOW(), NOW());
INSERT INTO routing_plugins (id, name, plugin_id, plugin_type, created_at, updated_at) VALUES
  (1, 'geo-a', 3, 'grpc', NOW(), NOW()), (2, 'geo-b', 3, 'grpc', NOW(), NOW()), (3, 'other-3', 3, 'other', NOW(), NOW()),
  (4, 'geo-4', 4, 'grpc', NOW(), NOW());
INSERT INTO tag_routes (id, name, subdecision, created_at, updated_at) VALUES (2, 'by-tag', 1, NOW(), NOW());
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('tagroute', 2, 1, 2), ('externalroute', 3, 1, 2), ('externalroute', 5, 1, 2), ('externalroute', 6, 1, 3),
  ('routingrules', 7, 1, 2), ('routingrules', 8, 1, 3), ('qtxgroup', 40, 1, 3),
  ('rejectroute', 1, 1, 2), ('rejectroute', 2, 1, 3), ('rejectroute', 3, 1, 2), ('rejectroute', 4, 1, 2),
  ('plugingrpc', 3, 1, 2),
  ('routingplugin', 1, 1, 2), ('routingplugin', 2, 1, 3), ('routingplugin', 3, 1, 2), ('routingplugin', 4, 1, 2);
SELECT setval(pg_get_serial_sequence(t, 'id'), 100) FROM unnest(ARRAY['routing_rules', 'external_routes',
  'reject_routes', 'plugin_grpcs', 'routing_plugins', 'tag_routes']) AS t;
SELECT 'ok'
)sql";

using Sent = testing::SentStatement;

// Keeps the order of sending, so a test can compare a whole batch and its order in one check.
std::vector<std::string> SQLOf(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const Sent& s : sent) out.push_back(s.sql);
  return out;
}

// The first statement that starts with `prefix`, or an empty one.
Sent Starting(const std::vector<Sent>& sent, std::string_view prefix) {
  // rfind with position 0 looks for the prefix at the very start, so a table name further inside a
  // statement never matches.
  for (const Sent& s : sent)
    if (s.sql.rfind(prefix, 0) == 0) return s;
  // Tests read the empty sql of this value as "no such statement was sent", so a mistyped prefix
  // in an expectation of "" would pass unnoticed.
  return {};
}

// The size is compared first because the subtraction is unsigned: a tail longer than the text
// would wrap to a huge start position and make substr throw.
bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The ids come in the list's own order, unsorted, so callers can check ordering. An absent list
// and an empty one both give no ids; tests that care about the difference check has_value()
// themselves.
template <class T>
std::vector<int64_t> InOrder(const ds::List<T>& list) {
  std::vector<int64_t> out;
  for (const T& r : list.value_or(std::vector<T>{})) out.push_back(r.ID);
  return out;
}

// Every test starts from the same rows, because SetUp empties and refills the tables. Tests may
// therefore delete or change the seeded ids freely, and the first insert into any of the six
// tables whose sequence is set gets id 101.
class RoutingReposTest : public testing::LoggedReposTest {
 protected:
  static void SetUpTestSuite() { SetUpLogged("SELECT 1", 2); }
  void SetUp() override {
    LoggedReposTest::SetUp();
    // The script's last statement selects 'ok', so this result shows that it ran to its end. The
    // setval before it moves the sequences to 100, clear of the ids written by hand; the many
    // checks for id 101 rest on that.
    ASSERT_EQ(SQL(kRoutingRows), "ok");
  }
};

// Follows one rule through an insert and an update. The ids go in as 5, 3, 5 and must come out as
// two links, with the records loaded from external_routes and not echoed from the input, which
// carried nothing but ids.
TEST_F(RoutingReposTest, RuleLinksAreStoredOnceAndReadBackAsRecordsByID) {
  ds::RoutingRules rule;
  rule.Name = "spill-over";
  rule.LookupOrder = std::vector<std::string>{"external"};
  // Route 5 is given twice on purpose: the link table must end up with one row for it, and the
  // returned list with one record.
  rule.ExternalRoutes = std::vector<ds::ExternalRoute>{{.ID = 5}, {.ID = 3}, {.ID = 5}};
  auto up = db().RoutingRules.Upsert(1, 2, rule);
  ASSERT_TRUE(up.ok()) << up.err().text();
  EXPECT_EQ(up->ID, 101);
  EXPECT_EQ(SQL("SELECT string_agg(external_route_id::text, ',' ORDER BY external_route_id) FROM "
                "routingrules_extroutes WHERE routing_rules_id = 101"),
            "3,5");

  // Full records by id, each with its own health-check settings in place.
  ASSERT_EQ(InOrder(up->ExternalRoutes), (std::vector<int64_t>{3, 5}));
  // The list is sorted by id, so position 0 is route 3 although it was given second. Its seeded
  // values nearly all differ from one another, so two columns read in the wrong order would show
  // up here.
  const ds::ExternalRoute& a = up->ExternalRoutes->at(0);
  EXPECT_EQ(a.HealthCheck.HealthCheckMethod, "GET");
  EXPECT_EQ(a.HealthCheck.HealthCheckPath, "/up");
  EXPECT_EQ(a.HealthCheck.HealthCheckStatus, 204);
  EXPECT_EQ(a.HealthCheck.HealthCheckWindowSize, 5);
  EXPECT_EQ(a.HealthCheck.HealthCheckThreshold, 3);
  EXPECT_TRUE(a.HealthCheck.HealthCheckStartHealthy);
  // The row holds 10000000000 and reads as ten seconds, so the column counts nanoseconds. The
  // timeout below works the same way: 2000000000 is two seconds.
  EXPECT_EQ(a.HealthCheck.HealthCheckInterval, helpers::Duration{10 * helpers::Duration::kSecond});
  EXPECT_TRUE(a.HealthCheck.HealthCheckVerifyTLS);
  EXPECT_EQ(a.HealthCheck.HealthCheckTimeout, helpers::Duration{2 * helpers::Duration::kSecond});
  EXPECT_EQ(a.HealthCheck.HealthCheckHeaders,
            ds::MapStringString(std::map<std::string, std::string>{{"Host", "probe.quellor.example"}}));
  EXPECT_EQ(a.Weight, 10);
  EXPECT_EQ(a.Name, "spill-a");
  EXPECT_EQ(a.BaseURL, "https://spill-a.quellor.example");
  EXPECT_EQ(a.Template, "{base}{path}");
  EXPECT_EQ(a.IPv4, "192.0.2.3");
  EXPECT_EQ(a.IPv6, "2001:db8::3");
  EXPECT_EQ(a.CNAME, "a.quellor.example");
  EXPECT_TRUE(a.CreatedAt.has_value());
  // The second record must carry its own values, which shows that nested health-check settings are
  // not shared between the routes of one rule.
  EXPECT_EQ(up->ExternalRoutes->at(1).HealthCheck.HealthCheckMethod, "HEAD");
  EXPECT_EQ(up->ExternalRoutes->at(1).IPv4, "192.0.2.5");

  // No exclude domains: a present empty list, [] in JSON.
  ASSERT_TRUE(up->ExcludeDomains.has_value());
  EXPECT_TRUE(up->ExcludeDomains->empty());
  auto json = ds::Marshal(*up);
  ASSERT_TRUE(json.ok()) << json.err().text();
  EXPECT_NE(json->find("\"excludeDomains\":[]"), std::string::npos) << *json;

  // Domains come back by id whatever the given order; an empty list of
  // routes removes every link.
  ds::RoutingRules next = *up;
  // The copy keeps id 101, which makes the next Upsert an update. The list is present but empty;
  // that must clear the two links written above.
  next.ExternalRoutes = std::vector<ds::ExternalRoute>{};
  next.ExcludeDomains = std::vector<ds::Domain>{{.ID = 21}, {.ID = 20}};
  auto again = db().RoutingRules.Upsert(1, 2, next);
  ASSERT_TRUE(again.ok()) << again.err().text();
  EXPECT_EQ(InOrder(again->ExcludeDomains), (std::vector<int64_t>{20, 21}));
  EXPECT_EQ(again->ExcludeDomains->at(0).FQDN, "shop.quellor.example");
  ASSERT_TRUE(again->ExternalRoutes.has_value());
  EXPECT_TRUE(again->ExternalRoutes->empty());
  EXPECT_EQ(SQL("SELECT COUNT(*)::text FROM routingrules_extroutes WHERE routing_rules_id = 101"), "0");
  // Rule 8's link was left alone.
  EXPECT_EQ(SQL("SELECT COUNT(*)::text FROM routingrules_extroutes WHERE routing_rules_id = 8"), "1");
}

// Checks the text of the link statements. Each pair takes two placeholders, so two routes need $1
// to $4, and the rule's id is repeated in front of every route id.
TEST_F(RoutingReposTest, LinkWritesNumberTheirPairsAndAreSkippedForNone) {
  ds::RoutingRules rule;
  rule.Name = "pairs";
  rule.ExternalRoutes = std::vector<ds::ExternalRoute>{{.ID = 3}, {.ID = 5}};
  // An ASSERT inside the lambda returns from the lambda alone. The test goes on with whatever was
  // recorded, and the checks below then fail on the missing statements.
  const std::vector<Sent> sent = During([&] { ASSERT_TRUE(logged().RoutingRules.Upsert(1, 2, rule).ok()); });
  const Sent ins = Starting(sent, "INSERT INTO routingrules_extroutes");
  EXPECT_EQ(ins.sql,
            "INSERT INTO routingrules_extroutes (routing_rules_id, external_route_id) VALUES ($1, $2), ($3, $4) "
            "ON CONFLICT (routing_rules_id, external_route_id) DO NOTHING");
  // The 101 is the id the database gave the rule in the same Upsert, so the links can be written
  // only after the rule's own insert has returned.
  EXPECT_EQ(ins.args, (std::vector<std::string>{"101", "3", "101", "5"}));
  // The old links are deleted even for a rule that was just inserted. Insert and update thus share
  // one path: clear the links by rule id, then write the given ones.
  EXPECT_EQ(Starting(sent, "DELETE FROM routing_rule_exclude_domain").sql,
            "DELETE FROM routing_rule_exclude_domain WHERE routing_rules_id = $1");
  // No domains: the delete alone.
  EXPECT_EQ(Starting(sent, "INSERT INTO routing_rule_exclude_domain").sql, "");
}

// How one repository writes: its table, resource type, the id placeholder
// of its update and an Upsert of a record with that id.
struct WriteCase {
  std::string table, resourceType;
  // Number of written columns plus one, since the id follows them as the last argument. For
  // tag_routes that is name and subdecision as $1 and $2, then the id as $3. A new column in a
  // table's write list moves this number.
  int updateID;
  std::function<helpers::Res<int64_t>(DBL& d, int64_t id)> upsert;
};

// The record is taken by value, so setting the id leaves the caller's sample untouched and the
// same sample serves for both writes. Id 0 leads to an insert, any other id to an update. Account
// 5 and organisation 2 are fixed here and return as "5:2" in the ownership check.
template <class Repo, class T>
helpers::Res<int64_t> UpsertID(Repo& repo, T rec, int64_t id) {
  rec.ID = id;
  auto up = repo.Upsert(5, 2, rec);
  if (!up.ok()) return up.err();
  return up->ID;
}

// Runs the same two writes against each of the six repositories: an insert that must also record
// an owner, then an update of the row just made, which must leave the owner and the creation time
// as they were.
TEST_F(RoutingReposTest, WritesInsertWithOwnershipAndUpdateTheListedFields) {
  ds::RoutingRules rule;
  rule.Name = "geo-us";
  rule.HealthCheck.HealthCheckHeaders = std::map<std::string, std::string>{{"Host", "probe.quellor.example"}};
  ds::ExternalRoute route;
  route.Name = "spill-d";
  route.IPv4 = "192.0.2.9";
  ds::RejectRoute reject;
  reject.Name = "deny";
  reject.DecisionType = ds::RoutingTypeIdentifier::ASN;
  reject.DNSRespIPv4s = std::vector<std::string>{"192.0.2.1"};
  ds::PluginGRPC grpc;
  grpc.Name = "geo-plugin-2";
  grpc.AllowedHeaders = std::vector<std::string>{"X-Quellor-Client"};
  ds::RoutingPlugin plugin;
  plugin.Name = "geo-c";
  plugin.PluginType = "grpc";
  ds::TagRoute tagRoute;
  tagRoute.Name = "by-tag-2";
  tagRoute.Subdecision = ds::Subdecision::Random;
  // The numbers follow from the columns. A rule writes 10 health-check columns and 14 others, 24
  // in all, so its id is $25; an external route writes 10 and 7, so its id is $18. The lambdas
  // copy the samples, so no case can alter another's record.
  const std::vector<WriteCase> cases = {
      {"routing_rules", "routingrules", 25, [=](DBL& d, int64_t id) { return UpsertID(d.RoutingRules, rule, id); }},
      {"external_routes", "externalroute", 18,
       [=](DBL& d, int64_t id) { return UpsertID(d.ExternalRoutes, route, id); }},
      {"reject_routes", "rejectroute", 14, [=](DBL& d, int64_t id) { return UpsertID(d.RejectRoutes, reject, id); }},
      {"plugin_grpcs", "plugingrpc", 8, [=](DBL& d, int64_t id) { return UpsertID(d.PluginGRPC, grpc, id); }},
      {"routing_plugins", "routingplugin", 5,
       [=](DBL& d, int64_t id) { return UpsertID(d.RoutingPlugins, plugin, id); }},
      {"tag_routes", "tagroute", 3, [=](DBL& d, int64_t id) { return UpsertID(d.TagRoutes, tagRoute, id); }},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.table);
    helpers::Res<int64_t> id = int64_t{0};
    const std::vector<Sent> inserted = During([&] { id = c.upsert(logged(), 0); });
    ASSERT_TRUE(id.ok()) << id.err().text();
    // The same id is right for every case because each table has its own sequence, all set to 100
    // before the test.
    EXPECT_EQ(*id, 101);
    const Sent ins = Starting(inserted, "INSERT INTO " + c.table + " (");
    std::string values;
    // Builds the placeholder list the insert must end with. For tag_routes, with updateID 3, it is
    // "$1, $2, ", followed by the two NOW() calls.
    for (int k = 1; k < c.updateID; ++k) values += "$" + std::to_string(k) + ", ";
    EXPECT_TRUE(EndsWith(ins.sql, ", created_at, updated_at) VALUES (" + values + "NOW(), NOW()) RETURNING id"))
        << ins.sql;
    // One argument per written column: the two times are set by NOW() inside the statement and the
    // id by the sequence, so none of them travels as an argument.
    EXPECT_EQ(ins.args.size(), static_cast<size_t>(c.updateID - 1)) << ins.sql;
    // string_agg joins whatever rows match, so a second ownership row would show as a longer text
    // and fail the comparison, where reading a single row could miss it.
    const std::string owner = "SELECT string_agg(resource_type || ':' || account_id || ':' || org_id, ',') FROM "
                              "ownerships WHERE resource_id = 101 AND resource_type = '" +
                              c.resourceType + "'";
    EXPECT_EQ(SQL(owner), c.resourceType + ":5:2");
    const std::string created = "SELECT created_at::text FROM " + c.table + " WHERE id = 101";
    // Taken before the update, so the last check of the loop can tell whether the update touched
    // created_at.
    const std::string before = SQL(created);

    // The same sample with the id just created takes the update branch.
    const std::vector<Sent> updated = During([&] { id = c.upsert(logged(), 101); });
    ASSERT_TRUE(id.ok()) << id.err().text();
    const Sent upd = Starting(updated, "UPDATE " + c.table + " SET ");
    EXPECT_TRUE(EndsWith(upd.sql, "updated_at = NOW() WHERE id = $" + std::to_string(c.updateID))) << upd.sql;
    EXPECT_EQ(upd.args.size(), static_cast<size_t>(c.updateID));
    EXPECT_EQ(upd.args.back(), "101");
    EXPECT_EQ(Starting(updated, "INSERT INTO ownerships").sql, "");
    EXPECT_EQ(SQL(owner), c.resourceType + ":5:2");
    EXPECT_EQ(SQL(created), before);
  }
}

// The order of the write lists differs from the read order checked in
// ColumnSplitsPutHealthCheckColumnsFirst: headers are third when written but last of the
// health-check columns when read. Placeholders and arguments are matched by position, so moving a
// column in one place alone would store values under the wrong names.
TEST_F(RoutingReposTest, WriteListsKeepTheirOwnOrder) {
  ds::RoutingRules rule;
  rule.ID = 7;
  rule.Name = "geo-eu";
  const Sent ruleUpdate = Starting(During([&] { ASSERT_TRUE(logged().RoutingRules.Upsert(1, 2, rule).ok()); }),
                                   "UPDATE routing_rules");
  EXPECT_NE(ruleUpdate.sql.find("health_check_path = $2, health_check_headers = $3, health_check_status = $4"),
            std::string::npos)
      << ruleUpdate.sql;
  EXPECT_NE(ruleUpdate.sql.find("ipv6_min_mask = $24, updated_at = NOW() WHERE id = $25"), std::string::npos);

  ds::ExternalRoute route;
  route.ID = 3;
  const Sent routeUpdate = Starting(
      During([&] { ASSERT_TRUE(logged().ExternalRoutes.Upsert(1, 2, route).ok()); }), "UPDATE external_routes");
  // Here template comes after ipv6, whereas the read list has it before ipv4. The two orders must
  // not be merged by assumption.
  EXPECT_NE(routeUpdate.sql.find("base_url = $13, ipv4 = $14, ipv6 = $15, template = $16, cname = $17, "
                                 "updated_at = NOW() WHERE id = $18"),
            std::string::npos)
      << routeUpdate.sql;
  // A route's update leaves its links to rules alone.
  EXPECT_EQ(SQL("SELECT COUNT(*)::text FROM routingrules_extroutes"), "1");
}

// A header map that was never set is kept as SQL NULL but handed out as an empty map, so JSON
// readers get {} and not null.
TEST_F(RoutingReposTest, AbsentHeaderMapIsStoredAsNullAndReadAsEmpty) {
  ds::RoutingRules rule;
  rule.Name = "no-headers";
  // Route 5 was seeded with NULL headers, which lets one Upsert cover the rule's own map and that
  // of a nested route.
  rule.ExternalRoutes = std::vector<ds::ExternalRoute>{{.ID = 5}};
  auto up = db().RoutingRules.Upsert(1, 2, rule);
  ASSERT_TRUE(up.ok()) << up.err().text();
  EXPECT_EQ(SQL("SELECT (health_check_headers IS NULL)::text FROM routing_rules WHERE id = 101"), "true");
  ds::RejectRoute reject;
  reject.Name = "deny";
  auto rr = db().RejectRoutes.Upsert(1, 2, reject);
  ASSERT_TRUE(rr.ok()) << rr.err().text();
  EXPECT_EQ(SQL("SELECT (http_resp_headers IS NULL)::text FROM reject_routes WHERE id = 101"), "true");

  // Read back as {} in the rule, in its nested route and in the reject route.
  auto rj = ds::Marshal(*up);
  ASSERT_TRUE(rj.ok());
  // value_or accepts an absent map as well as an empty one; the JSON check that follows is what
  // pins the {} form.
  EXPECT_EQ(up->HealthCheck.HealthCheckHeaders.value_or(std::map<std::string, std::string>{}).size(), 0u);
  EXPECT_NE(rj->find("\"healthCheckHeaders\":{}"), std::string::npos) << *rj;
  auto ej = ds::Marshal(up->ExternalRoutes->at(0));
  ASSERT_TRUE(ej.ok());
  EXPECT_NE(ej->find("\"healthCheckHeaders\":{}"), std::string::npos) << *ej;
  auto jj = ds::Marshal(*rr);
  ASSERT_TRUE(jj.ok());
  EXPECT_NE(jj->find("\"httpRespHeaders\":{}"), std::string::npos) << *jj;
}

// The asked entry is lower-cased, then compared with whole array elements. "ASN:5" becomes "asn:5"
// and finds rule 7, but not rule 8, whose "asn:50" merely begins the same way. Since the stored
// side is compared as it stands, an entry has to be stored in lower case to be found.
TEST_F(RoutingReposTest, RuleByRoutingTypeComparesWholeLowerCasedEntries) {
  auto found = logged().RoutingRules.GetByRoutingType("ASN:5");
  ASSERT_TRUE(found.ok()) << found.err().text();
  EXPECT_EQ(found->ID, 7);  // organisation 2's, asked without scope
  EXPECT_EQ(InOrder(found->ExcludeDomains), std::vector<int64_t>{});
  EXPECT_EQ(logged().RoutingRules.GetByRoutingType("asn:50")->ID, 8);

  // The entry travels as an argument only.
  const std::string odd = "asn:5' OR 'x'='x";
  const std::vector<Sent> sent = During([&] {
    auto none = logged().RoutingRules.GetByRoutingType(odd);
    EXPECT_TRUE(none.err().Is(ErrNoRows)) << none.err().text();
    EXPECT_TRUE(logged().RoutingRules.GetByRoutingType("ASN:7").err().Is(ErrNoRows));
  });
  const Sent first = Starting(sent, "SELECT");
  EXPECT_EQ(first.sql.find("asn:5"), std::string::npos) << first.sql;
  EXPECT_NE(first.sql.find("WHERE $1 = ANY(routing_rules.lookup_order) GROUP BY routing_rules.id LIMIT $2"),
            std::string::npos)
      << first.sql;
  ASSERT_FALSE(first.args.empty());
  // The capital OR arrives as "or", which shows that lower-casing happens before the statement is
  // sent and not in SQL.
  EXPECT_EQ(first.args[0], "asn:5' or 'x'='x");
}

// The owner of the object and the owner of what refers to it may differ, and the count must not be
// limited to either. Rule 7 belongs to organisation 2 and is named by a group of organisation 3;
// rule 8 is named by no group.
TEST_F(RoutingReposTest, InUseCountsEveryOrganisation) {
  auto rule7 = db().RoutingRules.InUse(ds::RoutingRules{.ID = 7});
  ASSERT_TRUE(rule7.ok()) << rule7.err().text();
  EXPECT_TRUE(*rule7);  // named only by organisation 3's group
  EXPECT_FALSE(*db().RoutingRules.InUse(ds::RoutingRules{.ID = 8}));

  ds::ExternalRoute five, six;
  five.ID = 5;
  six.ID = 6;
  EXPECT_TRUE(*db().ExternalRoutes.InUse(five));  // listed only by organisation 3's rule
  EXPECT_FALSE(*db().ExternalRoutes.InUse(six));

  // A failed count: false beside the database's error, unchanged.
  const Error refused = Error::New("count refused");
  // The hook sees each statement's text; a returned error makes that statement fail, while an
  // empty Error lets it through.
  pool().hook.fail = [&](std::string_view sql) { return sql.rfind("SELECT COUNT", 0) == 0 ? refused : Error(); };
  auto failed = db().RoutingRules.InUse(ds::RoutingRules{.ID = 7});
  EXPECT_FALSE(failed.ok());
  // The value beside the error is false, which alone would read as "not in use". A caller that is
  // about to delete has to look at the error first.
  EXPECT_FALSE(failed.partial());
  EXPECT_TRUE(failed.err() == refused) << failed.err().text();
}

// One repository's delete: its batch for id 9 and a call by id.
struct DeleteCase {
  // Used both as the trace label and as the resource type expected in the ownership arguments, so
  // it must match the stored type exactly.
  std::string name;
  std::vector<std::string> batch;
  std::function<Error(DBL& d, int64_t id)> remove;
};

// Pins the full statements for the smallest of these tables, then follows one route through
// insert, update, paging and two deletes.
TEST_F(RoutingReposTest, TagRouteWritesNameAndSubdecisionAndReadsBackWithItsTimes) {
  ds::TagRoute route{.Name = "by-tag-3", .Subdecision = ds::Subdecision::Healthy};
  helpers::Res<ds::TagRoute> up = ds::TagRoute{};
  const std::vector<Sent> inserted = During([&] { up = logged().TagRoutes.Upsert(5, 2, route); });
  ASSERT_TRUE(up.ok()) << up.err().text();
  EXPECT_EQ(Starting(inserted, "INSERT INTO tag_routes").sql,
            "INSERT INTO tag_routes (name, subdecision, created_at, updated_at) VALUES ($1, $2, NOW(), NOW()) "
            "RETURNING id");
  EXPECT_EQ(up->ID, 101);
  EXPECT_EQ(up->Name, "by-tag-3");
  // The times were never set by the caller. They are filled here because Upsert returns the record
  // as read back from the database.
  EXPECT_TRUE(up->CreatedAt.has_value());
  EXPECT_TRUE(up->UpdatedAt.has_value());

  ds::TagRoute next = *up;
  next.Name = "by-tag-3b";
  next.Subdecision = ds::Subdecision::Random;
  const std::vector<Sent> updated = During([&] { up = logged().TagRoutes.Upsert(5, 2, next); });
  ASSERT_TRUE(up.ok()) << up.err().text();
  const Sent upd = Starting(updated, "UPDATE tag_routes");
  EXPECT_EQ(upd.sql, "UPDATE tag_routes SET name = $1, subdecision = $2, updated_at = NOW() WHERE id = $3");
  // The subdecision is written as its number, 2 for Random, and the id comes last to match $3.
  EXPECT_EQ(upd.args, (std::vector<std::string>{"by-tag-3b", "2", "101"}));
  EXPECT_EQ(up->Subdecision, ds::Subdecision::Random);

  // The organisation's page: its two routes, counted.
  auto page = db().TagRoutes.GetByQuery(2, NewQuery());
  ASSERT_TRUE(page.ok()) << page.err().text();
  // The seeded route 2 and the new 101.
  EXPECT_EQ(page->Total, 2);
  // No sort asked: the rows come in the heap's order, which the update moved.
  std::vector<int64_t> ids = InOrder(page->Items);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 101}));
  // Organisation 3 owns no tag route. A page without matches is a success with total 0, unlike a
  // look-up by id, which gives ErrNoRows.
  auto none = db().TagRoutes.GetByQuery(3, NewQuery());
  ASSERT_TRUE(none.ok()) << none.err().text();
  EXPECT_EQ(none->Total, 0);

  // A deleted route's second delete is no error.
  EXPECT_FALSE(db().TagRoutes.Delete(*up));
  EXPECT_FALSE(db().TagRoutes.Delete(*up));
  // The two counts are added, so "0" means that neither the route nor its ownership row is left.
  EXPECT_EQ(SQL("SELECT (SELECT COUNT(*) FROM tag_routes WHERE id = 101) + (SELECT COUNT(*) FROM ownerships WHERE "
                "resource_type = 'tagroute' AND resource_id = 101)"),
            "0");
}

// Compares each repository's delete batch statement by statement. The place of the ownership
// delete varies: second for rules, last for external routes. The link tables are cleared from
// whichever side is being deleted, by rule id or by route id.
TEST_F(RoutingReposTest, DeletesSendOneBatchInTheirOrder) {
  const std::string owner = "DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;";
  const std::vector<DeleteCase> cases = {
      {"routingrules",
       {"DELETE FROM routing_rules WHERE id = $1;", owner,
        "DELETE FROM routingrules_extroutes WHERE routing_rules_id = $1;",
        "DELETE FROM routing_rule_exclude_domain WHERE routing_rules_id = $1;"},
       [](DBL& d, int64_t id) { return d.RoutingRules.Delete(ds::RoutingRules{.ID = id}); }},
      {"externalroute",
       {"DELETE FROM external_routes WHERE id = $1;", "DELETE FROM routingrules_extroutes WHERE external_route_id = $1;",
        owner},
       [](DBL& d, int64_t id) {
         ds::ExternalRoute r;
         r.ID = id;
         return d.ExternalRoutes.Delete(r);
       }},
      {"rejectroute",
       {"DELETE FROM reject_routes WHERE id = $1;", owner},
       [](DBL& d, int64_t id) { return d.RejectRoutes.Delete(ds::RejectRoute{.ID = id}); }},
      {"plugingrpc",
       {"DELETE FROM plugin_grpcs WHERE id = $1;", owner},
       [](DBL& d, int64_t id) { return d.PluginGRPC.Delete(ds::PluginGRPC{.ID = id}); }},
      {"routingplugin",
       {"DELETE FROM routing_plugins WHERE id = $1;", owner},
       [](DBL& d, int64_t id) { return d.RoutingPlugins.Delete(ds::RoutingPlugin{.ID = id}); }},
      {"tagroute",
       {"DELETE FROM tag_routes WHERE id = $1;", owner},
       [](DBL& d, int64_t id) { return d.TagRoutes.Delete(ds::TagRoute{.ID = id}); }},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An id without a row: the whole batch, success.
    const std::vector<Sent> sent = During([&] { EXPECT_FALSE(c.remove(logged(), 99)); });
    ASSERT_EQ(SQLOf(sent), c.batch);
    for (const Sent& s : sent) {
      EXPECT_EQ(s.msg, "BatchQuery");
      // The ownership delete takes the type and then the id, because ids repeat across tables and
      // the id alone would also hit other kinds of objects. The other statements take the id
      // alone.
      EXPECT_EQ(s.args, s.sql == owner ? (std::vector<std::string>{c.name, "99"}) : std::vector<std::string>{"99"});
    }
    // Id 0: refused, nothing sent.
    Error zero;
    // Id 0 marks a record that was never stored. It is turned down before the batch is built, so
    // the recorded list must be empty.
    EXPECT_TRUE(During([&] { zero = c.remove(logged(), 0); }).empty());
    EXPECT_TRUE(zero.Is(ErrMissingPrimaryKey));
    EXPECT_EQ(zero.text(), "missing primary key");
  }
}

// Deletes from both ends of a link and checks that only the link rows go with the object. Rule 101
// lists routes 3 and 5, so removing route 5 must leave it with route 3.
TEST_F(RoutingReposTest, DeletingRoutesAndRulesRemovesTheirLinksOnly) {
  ds::RoutingRules rule;
  rule.Name = "both";
  rule.ExternalRoutes = std::vector<ds::ExternalRoute>{{.ID = 3}, {.ID = 5}};
  rule.ExcludeDomains = std::vector<ds::Domain>{{.ID = 20}};
  ASSERT_TRUE(db().RoutingRules.Upsert(1, 2, rule).ok());

  ds::ExternalRoute five;
  five.ID = 5;
  ASSERT_FALSE(db().ExternalRoutes.Delete(five));
  EXPECT_EQ(InOrder(db().RoutingRules.GetByID(0, 101)->ExternalRoutes), std::vector<int64_t>{3});
  // Rule 8 belongs to organisation 3 and loses its only route when organisation 2's route is
  // deleted: links are removed by route id, whoever owns the rule.
  EXPECT_EQ(InOrder(db().RoutingRules.GetByID(0, 8)->ExternalRoutes), std::vector<int64_t>{});
  EXPECT_EQ(SQL("SELECT COUNT(*)::text FROM ownerships WHERE resource_type = 'externalroute' AND resource_id = 5"),
            "0");

  ASSERT_FALSE(db().RoutingRules.Delete(ds::RoutingRules{.ID = 101}));
  ASSERT_FALSE(db().RoutingRules.Delete(ds::RoutingRules{.ID = 7}));
  EXPECT_TRUE(db().RoutingRules.GetByID(0, 7).err().Is(ErrNoRows));
  // A sum of three counts, zero only if each is zero. The exclude-domain count needs no rule id
  // because rule 101 was the only one given a domain.
  EXPECT_EQ(SQL("SELECT (SELECT COUNT(*) FROM routingrules_extroutes WHERE routing_rules_id IN (7, 101)) + (SELECT "
                "COUNT(*) FROM routing_rule_exclude_domain) + (SELECT COUNT(*) FROM ownerships WHERE resource_type = "
                "'routingrules' AND resource_id IN (7, 101))"),
            "0");
  // The group keeps naming the deleted rule: callers check InUse first.
  EXPECT_EQ(SQL("SELECT routing_rules_id::text FROM qtx_groups WHERE id = 40"), "7");
}

// A decision id means something only together with its type. Reject routes 1, 2 and 3 all hold 5,
// but route 3 has the CIDR type and must not appear among the ASN ones; route 4 has the ASN type
// with another id. Routes 1 and 2 belong to different organisations and are both returned.
TEST_F(RoutingReposTest, LookUpsByDecisionAndPluginSpanOrganisations) {
  auto asn = db().RejectRoutes.GetByRoutingDecision(5, ds::RoutingTypeIdentifier::ASN);
  ASSERT_TRUE(asn.ok()) << asn.err().text();
  EXPECT_EQ(testing::IDs(**asn), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(testing::IDs(**db().RejectRoutes.GetByRoutingDecision(5, ds::RoutingTypeIdentifier::CIDR)),
            std::vector<int64_t>{3});
  // No match gives a present, empty list and no error, so callers can loop over the result without
  // treating ErrNoRows as a special case.
  auto none = db().RejectRoutes.GetByRoutingDecision(5, ds::RoutingTypeIdentifier::RegExp);
  ASSERT_TRUE(none.ok() && none->has_value()) << none.err().text();
  EXPECT_TRUE((*none)->empty());

  auto grpc = db().RoutingPlugins.GetByPlugin(3, "grpc");
  ASSERT_TRUE(grpc.ok()) << grpc.err().text();
  EXPECT_EQ(testing::IDs(**grpc), (std::vector<int64_t>{1, 2}));
  // The plugin type is compared as given, case included, unlike the entry passed to
  // GetByRoutingType.
  auto other = db().RoutingPlugins.GetByPlugin(3, "GRPC");
  ASSERT_TRUE(other.ok() && other->has_value());
  EXPECT_TRUE((*other)->empty());

  // A gRPC plugin reads without health; deleting it leaves its routing
  // plugins readable.
  auto endpoint = db().PluginGRPC.GetByID(0, 3);
  ASSERT_TRUE(endpoint.ok()) << endpoint.err().text();
  EXPECT_EQ(endpoint->URI, "grpc://plugin.quellor.example:9000");
  EXPECT_EQ(endpoint->AllowedHeaders, (std::vector<std::string>{"X-Quellor-Client"}));
  EXPECT_TRUE(endpoint->Health.value_or(std::vector<ds::PluginGRPCHealth>{}).empty());
  ASSERT_FALSE(db().PluginGRPC.Delete(*endpoint));
  EXPECT_TRUE(db().PluginGRPC.GetByID(0, 3).err().Is(ErrNoRows));
  auto kept = db().RoutingPlugins.GetByID(0, 1);
  ASSERT_TRUE(kept.ok()) << kept.err().text();
  // The routing plugin still names plugin 3 after its row is gone: this delete doesn't cascade, so
  // code that follows PluginID must be ready for ErrNoRows.
  EXPECT_EQ(kept->PluginID, 3);
  EXPECT_EQ(kept->PluginType, ds::RoutingPluginType("grpc"));
}

// An organisation id of 0 or -1 lifts the scope, while a real one limits the read to its own
// objects. For organisation 3, an object of organisation 2 looks exactly like one that doesn't
// exist.
TEST_F(RoutingReposTest, ReadsKeepToTheOrganisation) {
  struct Case {
    std::string name;
    std::function<Error(int64_t orgID)> byID;  // of an object of organisation 2
  };
  const std::vector<Case> cases = {
      {"rule", [](int64_t org) { return db().RoutingRules.GetByID(org, 7).err(); }},
      {"external route", [](int64_t org) { return db().ExternalRoutes.GetByID(org, 3).err(); }},
      {"reject route", [](int64_t org) { return db().RejectRoutes.GetByID(org, 1).err(); }},
      {"grpc plugin", [](int64_t org) { return db().PluginGRPC.GetByID(org, 3).err(); }},
      {"routing plugin", [](int64_t org) { return db().RoutingPlugins.GetByID(org, 1).err(); }},
      {"tag route", [](int64_t org) { return db().TagRoutes.GetByID(org, 2).err(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.byID(2));
    EXPECT_FALSE(c.byID(0));
    EXPECT_FALSE(c.byID(-1));
    EXPECT_TRUE(c.byID(3).Is(ErrNoRows));
  }

  // Pages with totals; past the end: nothing and 0.
  Query q = NewQuery();
  q.Limit(2);
  auto page = db().RoutingPlugins.GetByQuery(2, q);
  ASSERT_TRUE(page.ok()) << page.err().text();
  // The total counts every match, not the page: plugins 1, 3 and 4 belong to organisation 2, and
  // the limit of 2 cuts only the items.
  EXPECT_EQ(page->Total, 3);
  EXPECT_EQ(page->Items->size(), 2u);
  q.Offset(3);
  auto past = db().RoutingPlugins.GetByQuery(2, q);
  ASSERT_TRUE(past.ok()) << past.err().text();
  // Past the last row the total is 0 and not 3, so a caller paging too far can't learn the real
  // count from this answer.
  EXPECT_EQ(past->Total, 0);
  ASSERT_TRUE(past->Items.has_value());
  EXPECT_TRUE(past->Items->empty());

  auto rules = db().RoutingRules.GetByQuery(3, NewQuery());
  ASSERT_TRUE(rules.ok()) << rules.err().text();
  EXPECT_EQ(rules->Total, 1);
  EXPECT_EQ(InOrder(rules->Items), std::vector<int64_t>{8});
  // Paged rules come with their links loaded too. Route 5 belongs to organisation 2 and still
  // appears in organisation 3's rule: the scope applies to the rule, not to what it lists.
  EXPECT_EQ(InOrder(rules->Items->at(0).ExternalRoutes), std::vector<int64_t>{5});

  auto all = db().RejectRoutes.GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  EXPECT_EQ(testing::IDs(**all), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(testing::IDs(**db().RoutingRules.GetAll()), (std::vector<int64_t>{7, 8}));
}

// Each case sends one request parameter through the query parser and then reads with it, so the
// key has to be accepted for the table and also work in the SQL that is run.
TEST_F(RoutingReposTest, ListKeysFilterAndSortOnTheTablesColumns) {
  // Takes a page of any record type and keeps its order, which the sort cases depend on.
  auto ids = [](auto page) -> helpers::Res<std::vector<int64_t>> {
    if (!page.ok()) return page.err();
    return InOrder(page->Items);
  };
  struct Case {
    std::string table, key, value;
    std::function<helpers::Res<std::vector<int64_t>>(const Query& q)> read;
    std::vector<int64_t> want;
  };
  auto rules = [&](const Query& q) { return ids(db().RoutingRules.GetByQuery(0, q)); };
  auto routes = [&](const Query& q) { return ids(db().ExternalRoutes.GetByQuery(0, q)); };
  // Weights of 20, 10 and 1 give 5, 3, 6 in descending order. By name, "geo-eu" precedes
  // "asn-wide" when descending, hence 7, 8. Values arrive as text, even for number columns such as
  // health_check_status.
  const std::vector<Case> cases = {
      {"routing_rules", "name", "geo-eu", rules, {7}},
      {"routing_rules", "sort", "name:desc", rules, {7, 8}},
      {"external_routes", "health_check_status", "204", routes, {3}},
      {"external_routes", "sort", "weight:desc", routes, {5, 3, 6}},
      {"reject_routes", "decision_type", "9", [&](const Query& q) { return ids(db().RejectRoutes.GetByQuery(0, q)); },
       {3}},
      {"routing_plugins", "plugin_type", "other",
       [&](const Query& q) { return ids(db().RoutingPlugins.GetByQuery(0, q)); }, {3}},
      {"plugin_grpcs", "uri", "grpc://plugin.quellor.example:9000",
       [&](const Query& q) { return ids(db().PluginGRPC.GetByQuery(0, q)); }, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + " " + c.key);
    Query q = NewQuery();
    QueryParams params = {{c.key, c.value}};
    ASSERT_FALSE(q.PopulateFromRequest(params, c.table));
    auto got = c.read(q);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(*got, c.want);
  }
  // A key that is no column of the table is refused before any SQL.
  Query q = NewQuery();
  QueryParams params = {{"fqdn", "shop.quellor.example"}};
  // fqdn is a column of domains, not of reject_routes: the allowed keys depend on the table name
  // passed in.
  EXPECT_EQ(q.PopulateFromRequest(params, "reject_routes").text(), "invalid filter specified");
}

// Upsert doesn't undo its own work. For an unknown id the update matches no row, yet the links are
// written before ErrNoRows is returned. Callers need a transaction that they roll back on error,
// or links to a rule that doesn't exist would remain.
TEST_F(RoutingReposTest, UpsertOfAnIDWithoutRowRollsBackWithTheCaller) {
  ds::RoutingRules ghost;
  ghost.ID = 77;
  ghost.Name = "ghost";
  ghost.ExternalRoutes = std::vector<ds::ExternalRoute>{{.ID = 3}};
  ghost.ExcludeDomains = std::vector<ds::Domain>{{.ID = 20}};
  testing::RunRolledBack(db(), [&](DBL& tx) {
    auto up = tx.RoutingRules.Upsert(1, 2, ghost);
    EXPECT_TRUE(up.err().Is(ErrNoRows)) << up.err().text();
    EXPECT_EQ(TxSQL(tx, "SELECT COUNT(*)::text FROM routing_rules WHERE id = 77"), "0");
    // Read inside the transaction, which sees its own uncommitted rows: one route link and one
    // domain link make 2.
    EXPECT_EQ(TxSQL(tx, "SELECT (SELECT COUNT(*) FROM routingrules_extroutes WHERE routing_rules_id = 77) + "
                        "(SELECT COUNT(*) FROM routing_rule_exclude_domain WHERE routing_rules_id = 77)"),
              "2");
  });
  EXPECT_EQ(SQL("SELECT (SELECT COUNT(*) FROM routingrules_extroutes WHERE routing_rules_id = 77) + "
                "(SELECT COUNT(*) FROM routing_rule_exclude_domain WHERE routing_rules_id = 77)"),
            "0");
}

// Fails one step of the rule's Upsert at a time. The error must come back unchanged, and the
// record beside it shows how far the write got: id 0 if the rule's insert itself failed, the new
// id if a later step did.
TEST_F(RoutingReposTest, FailedStepsReturnTheDatabasesErrorWithTheRecord) {
  const Error refused = Error::New("refused by the test");
  struct Case {
    std::string failing;  // statement prefix
    int64_t wantID;       // of the record beside the error
  };
  // The cases depend on their order. The first insert is refused and uses up no id, so the second
  // case gets 101, and each later one takes the next number from the sequence.
  const std::vector<Case> cases = {
      {"INSERT INTO routing_rules", 0},
      {"INSERT INTO ownerships", 101},
      {"DELETE FROM routingrules_extroutes", 102},
      {"INSERT INTO routing_rule_exclude_domain", 103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    pool().hook.fail = [&](std::string_view sql) { return sql.rfind(c.failing, 0) == 0 ? refused : Error(); };
    ds::RoutingRules rule;
    rule.Name = "failing";
    // Without a domain the insert into routing_rule_exclude_domain would be skipped, and the last
    // case would have nothing to fail.
    rule.ExcludeDomains = std::vector<ds::Domain>{{.ID = 20}};
    auto up = db().RoutingRules.Upsert(1, 2, rule);
    EXPECT_TRUE(up.err() == refused) << up.err().text();
    EXPECT_EQ(up.partial().ID, c.wantID);
    EXPECT_EQ(up.partial().Name, "failing");
  }
  pool().hook = {};
  // The other repositories pass the error on likewise.
  pool().hook.fail = [&](std::string_view sql) { return sql.rfind("INSERT INTO ownerships", 0) == 0 ? refused : Error(); };
  ds::RejectRoute reject;
  reject.Name = "deny";
  auto rr = db().RejectRoutes.Upsert(1, 2, reject);
  EXPECT_TRUE(rr.err() == refused);
  // Reject routes count from their own sequence, so the ids used by the rules above don't matter
  // here.
  EXPECT_EQ(rr.partial().ID, 101);
  pool().hook.fail = [&](std::string_view sql) { return sql.rfind("DELETE FROM plugin_grpcs", 0) == 0 ? refused : Error(); };
  EXPECT_TRUE(db().PluginGRPC.Delete(ds::PluginGRPC{.ID = 3}) == refused);
  // The ownership row outlives the refused delete, so a plugin that couldn't be removed doesn't
  // lose its owner.
  EXPECT_EQ(SQL("SELECT COUNT(*)::text FROM ownerships WHERE resource_type = 'plugingrpc'"), "1");
}

// Pins the two column groups, including their order, as vectors are compared element by element. A
// column added to either table has to be added to the expected list as well.
TEST_F(RoutingReposTest, ColumnSplitsPutHealthCheckColumnsFirst) {
  const std::vector<std::string> hc = {"health_check_method", "health_check_path", "health_check_status",
                                       "health_check_window_size", "health_check_threshold",
                                       "health_check_start_healthy", "health_check_interval",
                                       "health_check_verify_tls", "health_check_timeout", "health_check_headers"};
  // Names carry their table, as in "routing_rules.id", because both tables have columns such as
  // id, name and created_at that would be ambiguous in a query joining them.
  auto qualified = [](const std::string& table, const std::vector<std::string>& cols) {
    std::vector<std::string> out;
    for (const std::string& c : cols) out.push_back(table + "." + c);
    return out;
  };
  const preloadCols rule = routingRulesPreloadCols();
  EXPECT_EQ(rule.healthCheck, qualified("routing_rules", hc));
  // The 17 names less id and the two times leave 14, which with the 10 health-check columns are
  // the 24 that a rule's insert writes.
  EXPECT_EQ(rule.other,
            qualified("routing_rules", {"id", "name", "dns", "http", "retry_after_header", "debug_headers",
                                        "debug_header", "history_ttl", "history_skip_util", "headers", "lookup_order",
                                        "dns_record_ttl", "dns_no_of_replies", "ipv4_min_mask", "ipv6_min_mask",
                                        "created_at", "updated_at"}));
  const preloadCols route = externalRoutePreloadCols();
  EXPECT_EQ(route.healthCheck, qualified("external_routes", hc));
  EXPECT_EQ(route.other, qualified("external_routes", {"id", "weight", "name", "base_url", "template", "ipv4", "ipv6",
                                                       "cname", "created_at", "updated_at"}));
}

}  // namespace
}  // namespace tulmar::dbl
