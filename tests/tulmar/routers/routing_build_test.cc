// The routing configuration builder and the lookup-order resolution on a
// clone of the schema: fixtures written as rows, configurations compared
// with JSON written by hand, statements counted on the handle's pool.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/routers.h"
#include "dbm/memdb.h"
#include "ds/fingerprints.h"
#include "ds/json.h"
#include "schema_db.h"
#include "routing_rows_fixture.h"
#include "server_fixture.h"
#include "statement_recorder.h"
#include "test_support.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/routers/handler.h"
#include "tulmar/routers/routing_build.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using testing::LogCapture;

constexpr std::string_view kRBUID = "uid-routing-build";
constexpr std::string_view kRBTime = testing::kRoutingRowTime;

constexpr std::string_view kRBZeroCert =
    R"({"id":0,"name":"","serial":"","commonName":"","san":null,"cipherSuites":null,"minVersion":"",)"
    R"("maxVersion":"","loadAllSans":false,"notBefore":null,"notAfter":null,"upstreamValidations":null,)"
    R"("locationType":0,"locationDetails":{}})";

using Sent = std::vector<testsupport::StatementRecorder::Statement>;

size_t Mentioning(const Sent& sent, std::string_view what) {
  return static_cast<size_t>(std::count_if(
      sent.begin(), sent.end(), [&](const auto& st) { return st.sql.find(what) != std::string::npos; }));
}
std::string Texts(const Sent& sent) {
  std::string out;
  for (const auto& st : sent) out += st.sql + "\n";
  return out;
}

class RoutingBuildTest : public testsupport::SchemaDatabaseTest, public testing::RoutingRows {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    SQL(testing::kTruncateRoutingTables);
    pool_ = std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 4, &sql_));
    ASSERT_TRUE(testing::WireServer(t_, pool_, testing::ConnectBus(), store_));
    t_.UID = std::string(kRBUID);
    rh_ = std::make_unique<RouterHandler>(&t_);
  }
  void TearDown() override {
    rh_.reset();
    if (t_.nc) t_.nc->Close();
    if (t_.dbl) t_.dbl->Close();
  }

  std::string SQL(const std::string& text) override {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << v.err().text();
    return v.ok() ? *v : "";
  }

  // One router's build as deploy-one does it: its own loader and context,
  // no rules cache.
  helpers::Res<ds::RoutingConfig> BuildOne(int64_t routerID) {
    auto l = NewLoader(*t_.dbl, RoutingLoaderOptions(true));
    EXPECT_TRUE(l.ok()) << l.err().text();
    if (!l.ok()) return l.err();
    return BuildWith(routerID, **l);
  }
  helpers::Res<ds::RoutingConfig> BuildWith(int64_t routerID, const Loader& l) {
    routingBuildContext ctx = newRoutingBuildContext(l);
    for (const ds::Router& r : eligibilityItems(l.GetRouters()))
      if (r.ID == routerID) {
        ds::Router target = r;
        return rh_->getRoutingConfiguration(target, {}, l, ctx, nullptr);
      }
    ADD_FAILURE() << "no router " << routerID;
    return helpers::Error::New("no router");
  }
  static std::string JSON(const ds::RoutingConfig& cfg) {
    auto j = ds::Marshal(cfg);
    EXPECT_TRUE(j.ok()) << j.err().text();
    return j.ok() ? *j : "";
  }
  static std::vector<int64_t> SetGroups(const ds::RoutingConfig& cfg) {
    std::vector<int64_t> out;
    for (const ds::RoutingSet& s : eligibilityItems(cfg.RoutingSets)) out.push_back(s.QTXGroupID);
    return out;
  }
  template <class T>
  static std::vector<int64_t> IDs(const ds::List<T>& l) {
    std::vector<int64_t> out;
    for (const T& x : eligibilityItems(l)) out.push_back(x.ID);
    return out;
  }
  static std::set<int64_t> IDSet(const std::vector<int64_t>& v) { return {v.begin(), v.end()}; }

  testsupport::StatementRecorder sql_;
  std::shared_ptr<dbl::PgxPool> pool_;
  dbm::MemoryDB store_;
  Tulmar t_;
  std::unique_ptr<RouterHandler> rh_;
};

std::string RBRule(int64_t id, const std::string& name, const std::string& lookup) {
  return fmt::format(
      R"({{"healthCheckMethod":"","healthCheckPath":"","healthCheckStatus":0,"healthCheckWindowSize":0,)"
      R"("healthCheckThreshold":0,"healthCheckStartHealthy":false,"healthCheckInterval":"0s",)"
      R"("healthCheckVerifyTLS":false,"healthCheckTimeout":"0s","healthCheckHeaders":{{}},"id":{},"name":"{}",)"
      R"("dns":false,"http":false,"retryAfterHeader":"0s","debugHeaders":false,"debugHeader":"",)"
      R"("historyTTL":"0s","historySkipUtil":false,"headers":{{}},"lookupOrder":{},"dnsRecordTTL":"0s",)"
      R"("dnsNoOfReplies":0,"ipv4MinMask":0,"ipv6MinMask":0,"createdAt":"{}","updatedAt":"{}",)"
      R"("excludeDomains":[],"externalRoutes":[]}})",
      id, name, lookup, kRBTime, kRBTime);
}

TEST_F(RoutingBuildTest, GoldenOneRouterOneGroup) {
  Tag(3, "edge-eu", 0);
  Agent(4, "agent-eu-1", 1, false, {3});
  Router(2, "router-eu-1", 0, 1);
  Domain(5, "www.quellor.test");
  Rule(6, "rule-eu", "{History}");
  Group(8, "group-eu", 6, {5});
  State(8, 4);

  auto cfg = BuildOne(2);
  ASSERT_TRUE(cfg.ok()) << cfg.err().text();
  const std::string set =
      R"({"rule":)" + RBRule(6, "rule-eu", R"(["History"])") +
      R"(,"qtxGroupID":8,"routingPlugins":null,"domains":[{"id":5,"fqdn":"www.quellor.test",)" +
      fmt::format(R"("createdAt":"{}","updatedAt":"{}","certificate":{}}}],)", kRBTime, kRBTime, kRBZeroCert) +
      R"("routerIDs":[2],"agents":[4],"validateAgents":null,"tagRoutes":null,"asnRoutes":null,)"
      R"("cidrRoutes":null,"regExpRoutes":null,"GeolocationRoutes":null,)" +
      fmt::format(R"("tags":[{{"id":3,"name":"edge-eu","static":false,"orgId":0,"createdAt":"{}","updatedAt":"{}"}}],)",
                  kRBTime, kRBTime) +
      R"("rejectRoutes":null})";
  const std::string got = JSON(*cfg);
  const nlohmann::json doc = nlohmann::json::parse(got);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys: the order is checked on the text.
  size_t at = 0;
  for (const char* k : {"\"agents\":", "\"stopRoutingAgents\":[]", "\"excludeDomains\":[]", "\"routers\":",
                        "\"routingSets\":[", "\"certificate\":", "\"upstreamValidations\":{}", "\"uid\":\"", "\"sha\":\""}) {
    const size_t next = got.find(k, at);
    ASSERT_NE(next, std::string::npos) << k << " in " << got;
    at = next;
  }
  EXPECT_EQ(keys.size(), 9u) << got;
  EXPECT_EQ(got.find("isDiff"), std::string::npos);
  EXPECT_EQ(got.find("removedRuleIDs"), std::string::npos);
  EXPECT_EQ(got.find("removedQTXGroupIDs"), std::string::npos);
  EXPECT_EQ(doc["routingSets"].dump(), nlohmann::json::parse("[" + set + "]").dump());
  EXPECT_NE(got.find("\"routingSets\":[" + set + "]"), std::string::npos) << got;
  EXPECT_NE(got.find(std::string("\"certificate\":") + std::string(kRBZeroCert)), std::string::npos) << got;
  ASSERT_EQ(doc["agents"].size(), 1u);
  EXPECT_EQ(doc["agents"][0]["id"], 4);
  EXPECT_EQ(doc["agents"][0]["name"], "agent-eu-1");
  ASSERT_EQ(doc["routers"].size(), 1u);
  EXPECT_EQ(doc["routers"][0]["id"], 2);
  EXPECT_EQ(doc["uid"], kRBUID);
  EXPECT_EQ(doc["sha"], SQL("SELECT sha FROM routers WHERE id = 2"));
  EXPECT_FALSE(cfg->SHA.empty());
}

TEST_F(RoutingBuildTest, NothingToRoute) {
  Router(1, "router-idle", 0, 1);
  auto cfg = BuildOne(1);
  ASSERT_TRUE(cfg.ok()) << cfg.err().text();
  ASSERT_FALSE(cfg->SHA.empty());
  EXPECT_EQ(JSON(*cfg), R"({"agents":null,"stopRoutingAgents":[],"excludeDomains":[],"routers":null,)"
                        R"("routingSets":[],"certificate":)" +
                            std::string(kRBZeroCert) + R"(,"upstreamValidations":{},"uid":"uid-routing-build",)"
                            R"("sha":")" + cfg->SHA + R"("})");
}

TEST_F(RoutingBuildTest, Visibility) {
  // Token 21 belongs to organisation 11 and is shared with 12; token 22 has
  // no owner row.
  SQL("INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES "
      "(21, 'tok-a', 'pt-a', NOW(), NOW()), (22, 'tok-x', 'pt-x', NOW(), NOW());"
      "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 21, 1, 11);"
      "INSERT INTO shared_tokens (id, name, token, private_token_id, owner_org_id, created_at, updated_at) VALUES "
      "(31, 'share-a', 'st-a', 21, 11, NOW(), NOW());"
      "INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (31, 12);"
      "INSERT INTO orgs (id, name, created_at, updated_at) VALUES (11, 'org-a', NOW(), NOW()), "
      "(12, 'org-b', NOW(), NOW()), (13, 'org-c', NOW(), NOW())");
  Router(1, "router-sys", 0, 1);
  Router(2, "router-a", 21, 1);
  Router(3, "router-x", 22, 1);
  Router(4, "router-a-down", 21, 3);
  Rule(6, "rule-any", "{History}");
  const std::map<int64_t, int64_t> owners{{40, 11}, {41, 12}, {42, -1}, {43, 13}};
  for (const auto& [g, org] : owners) {
    Domain(g + 100, fmt::format("g{}.quellor.test", g));
    Group(g, fmt::format("group-{}", g), 6, {g + 100}, org);
  }
  struct Case {
    int64_t router;
    std::vector<int64_t> groups;
    std::map<int64_t, std::vector<int64_t>> routerIDs;
  } cases[] = {
      {1, {40, 41, 42, 43}, {{40, {1, 2}}, {41, {1, 2}}, {42, {1, 3}}, {43, {1}}}},
      {2, {40, 41}, {{40, {1, 2}}, {41, {1, 2}}}},
      {3, {42}, {{42, {1, 3}}}},
      {4, {40, 41}, {{40, {1, 2}}, {41, {1, 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.router);
    auto cfg = BuildOne(c.router);
    ASSERT_TRUE(cfg.ok()) << cfg.err().text();
    EXPECT_EQ(SetGroups(*cfg), c.groups);
    std::set<int64_t> named;
    for (const ds::RoutingSet& s : eligibilityItems(cfg->RoutingSets)) {
      EXPECT_EQ(*s.RouterIDs, c.routerIDs.at(s.QTXGroupID)) << s.QTXGroupID;
      named.insert(s.RouterIDs->begin(), s.RouterIDs->end());
    }
    EXPECT_EQ(IDSet(IDs(cfg->Routers)), named);
  }
}

TEST_F(RoutingBuildTest, GroupsWithoutSets) {
  Router(1, "router-down", 0, 3);
  SQL("INSERT INTO external_routes (id, name, weight, created_at, updated_at) VALUES (9, 'ext', 1, NOW(), NOW())");
  for (int64_t d : {50, 51, 52, 53, 54, 55}) Domain(d, fmt::format("d{}.quellor.test", d));
  Rule(62, "no-ext", "{History}");  // excludes 50, has no external route
  Rule(63, "ext-only", "{External}");  // excludes 51
  Rule(64, "excl-all", "{History}");  // excludes 52
  Rule(65, "excl-one", "{History}");  // excludes 54
  SQL("INSERT INTO routingrules_extroutes (routing_rules_id, external_route_id) VALUES (63, 9);"
      "INSERT INTO routing_rule_exclude_domain (routing_rules_id, domain_id) VALUES (62, 50), (63, 51), (64, 52), "
      "(65, 54)");
  Group(71, "no-rule", 0, {55});
  Group(72, "no-ext-no-domain", 62, {});
  Group(73, "ext-no-domain", 63, {});
  Group(74, "all-excluded", 64, {52});
  Group(75, "one-left", 65, {53, 54});
  Group(76, "undeployed", 65, {55}, -1, false);

  auto cfg = BuildOne(1);
  ASSERT_TRUE(cfg.ok()) << cfg.err().text();
  EXPECT_EQ(SetGroups(*cfg), std::vector<int64_t>{75});
  EXPECT_EQ(IDs(cfg->RoutingSets->front().Domains), std::vector<int64_t>{53});
  EXPECT_EQ(cfg->RoutingSets->front().RouterIDs, ds::EmptyList<int64_t>());
  EXPECT_EQ(IDSet(IDs(cfg->ExcludeDomains)), (std::set<int64_t>{51, 52, 54}));
  EXPECT_NE(JSON(*cfg).find(R"("routerIDs":[],)"), std::string::npos);
}

TEST_F(RoutingBuildTest, AgentsOfASet) {
  Router(1, "router-sys", 0, 1);
  Tag(3, "edge", 0);
  Agent(3, "agent-taken-1", 1, false, {3});
  Agent(5, "agent-stopped", 1, true, {3});
  Agent(6, "agent-untagged", 1, false, {});
  Agent(7, "agent-taken-2", 1, false, {3});
  Agent(8, "agent-readonly", 1, false, {3});
  Agent(9, "agent-down", 3, false, {3});
  Agent(10, "agent-stopped-elsewhere", 1, true, {3});
  SQL("INSERT INTO configs (id, type, name, flag, value) VALUES (8, 'agent', 'agent-readonly', 'read-only', 'true')");
  Domain(5, "www.quellor.test");
  Rule(6, "rule", "{History}");
  Group(8, "group", 6, {5});
  for (int64_t a : {7, 3, 5, 9, 6, 8}) State(8, a);

  auto cfg = BuildOne(1);
  ASSERT_TRUE(cfg.ok()) << cfg.err().text();
  ASSERT_EQ(SetGroups(*cfg), std::vector<int64_t>{8});
  EXPECT_EQ(cfg->RoutingSets->front().Agents, (std::vector<int64_t>{3, 7}));
  EXPECT_EQ(IDSet(IDs(cfg->Agents)), (std::set<int64_t>{3, 7}));
  EXPECT_EQ(IDs(cfg->StopRoutingAgents), std::vector<int64_t>{5});
}

TEST_F(RoutingBuildTest, Certificates) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIBqullor\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIEquellorsecret\n-----END PRIVATE KEY-----\n";
  // 70 ACME not yet valid, 71 in the database, 72 the router's, 73 ACME
  // without its details row (which reads as not valid).
  SQL("INSERT INTO certificates_tls (id, name, location_type, created_at, updated_at) VALUES "
      "(70, 'acme-pending', 3, NOW(), NOW()), (71, 'stored', 1, NOW(), NOW()), (72, 'router-default', 1, NOW(), "
      "NOW()), (73, 'acme-broken', 3, NOW(), NOW());"
      "INSERT INTO certificates_location_db_acme (certificate_id, valid, state, fqdns) VALUES (70, false, 1, "
      "'{a.quellor.test}');"
      "INSERT INTO certificates_location_db (certificate_id, certificate, private_key) VALUES (71, '" + pem +
      "', '" + key + "'), (72, '" + pem + "', '" + key + "');"
      "INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES (70, 60, 'domain'), "
      "(71, 61, 'domain'), (73, 62, 'domain'), (72, 2, 'router'), (73, 3, 'router')");
  Router(1, "router-plain", 0, 1);
  Router(2, "router-cert", 0, 1);
  Router(3, "router-broken-cert", 0, 1);
  Domain(60, "a.quellor.test");
  Domain(61, "b.quellor.test");
  Domain(62, "c.quellor.test");
  Rule(6, "rule", "{History}");
  Group(8, "group", 6, {60, 61, 62});

  LogCapture logs;
  auto plain = BuildOne(1);
  ASSERT_TRUE(plain.ok()) << plain.err().text();
  const ds::RoutingSet& set = plain->RoutingSets->front();
  ASSERT_EQ(IDs(set.Domains), (std::vector<int64_t>{60, 61, 62}));
  EXPECT_EQ(set.Domains->at(0).Certificate, ds::CertificateTLS());
  EXPECT_EQ(set.Domains->at(1).Certificate.ID, 71);
  EXPECT_EQ(set.Domains->at(2).Certificate, ds::CertificateTLS());
  EXPECT_EQ(plain->DefaultCertificate, ds::CertificateTLS());

  auto withCert = BuildOne(2);
  ASSERT_TRUE(withCert.ok()) << withCert.err().text();
  EXPECT_EQ(withCert->DefaultCertificate.ID, 72);
  const std::string json = JSON(*withCert);
  EXPECT_NE(json.find("MIIEquellorsecret"), std::string::npos);

  auto broken = BuildOne(3);
  ASSERT_TRUE(broken.ok()) << broken.err().text();
  EXPECT_EQ(broken->DefaultCertificate, ds::CertificateTLS());
  EXPECT_EQ(logs.Text().find("quellorsecret"), std::string::npos);

  // Unchanged: the only statement is the validations read; no router
  // re-read for certificate id 0 and no write.
  auto l = NewLoader(*t_.dbl, RoutingLoaderOptions(true));
  ASSERT_TRUE(l.ok());
  helpers::Res<ds::RoutingConfig> again = helpers::Error();
  const Sent sent = sql_.During([&] { again = BuildWith(1, **l); });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(sent.size(), 1u) << Texts(sent);
  EXPECT_EQ(Mentioning(sent, "certificates_location_db_acme"), 1u);
  EXPECT_EQ(again->SHA, plain->SHA);

  // A router that went away after the list was read.
  auto l2 = NewLoader(*t_.dbl, RoutingLoaderOptions(true));
  ASSERT_TRUE(l2.ok());
  SQL("DELETE FROM routers WHERE id = 2");
  auto gone = BuildWith(2, **l2);
  EXPECT_EQ(gone.err().text(), "err: no rows in result set");
  EXPECT_TRUE(logs.WaitFor("failed to get router with ID: 2 from database, no rows in result set"));
}

TEST_F(RoutingBuildTest, UpstreamValidations) {
  Router(1, "router-idle", 0, 1);
  SQL("INSERT INTO certificates_tls (id, name, location_type, upstream_validations, created_at, updated_at) VALUES "
      "(1, 'one', 3, '{v1}', NOW(), NOW()), (2, 'two', 3, '{v2}', NOW(), NOW()), (3, 'none', 3, NULL, NOW(), NOW()),"
      "(4, 'no-fqdns', 3, '{v4}', NOW(), NOW()), (5, 'empty', 3, '{}', NOW(), NOW());"
      "INSERT INTO certificates_location_db_acme (certificate_id, valid, state, fqdns) VALUES "
      "(1, true, 2, '{a.test}'), (2, false, 1, '{a.test}'), (3, true, 2, '{b.test}'), (4, true, 2, NULL), "
      "(5, true, 2, '{c.test}')");
  auto cfg = BuildOne(1);
  ASSERT_TRUE(cfg.ok()) << cfg.err().text();
  EXPECT_NE(JSON(*cfg).find(R"("upstreamValidations":{"a.test":["v1","v2"]},)"), std::string::npos) << JSON(*cfg);

  // A failed read leaves the map null and the build goes on. The first
  // build without the table stores the new fingerprint but fails reading
  // the router back (which needs the table too); the second one has
  // nothing to write.
  auto l = NewLoader(*t_.dbl, RoutingLoaderOptions(true));
  ASSERT_TRUE(l.ok());
  LogCapture logs;
  SQL("ALTER TABLE certificates_location_db_acme RENAME TO certificates_location_db_acme_away");
  ds::Router target = eligibilityItems((*l)->GetRouters()).front();
  routingBuildContext ctx1 = newRoutingBuildContext(**l);
  auto first = rh_->getRoutingConfiguration(target, {}, **l, ctx1, nullptr);
  EXPECT_EQ(first.err().text().rfind("failed to update router SHA in DB, ", 0), 0u) << first.err().text();
  routingBuildContext ctx2 = newRoutingBuildContext(**l);
  auto failed = rh_->getRoutingConfiguration(target, {}, **l, ctx2, nullptr);
  SQL("ALTER TABLE certificates_location_db_acme_away RENAME TO certificates_location_db_acme");
  ASSERT_TRUE(failed.ok()) << failed.err().text();
  EXPECT_NE(JSON(*failed).find(R"("upstreamValidations":null,)"), std::string::npos);
  EXPECT_TRUE(logs.WaitFor("could not retrieve upstream validation FQDNs: "));
}

TEST_F(RoutingBuildTest, BookkeepingOnlyWhenTheSHAChanges) {
  Router(1, "router-sys", 0, 1, "stale-sha");
  Rule(6, "rule", "{History}");
  Domain(5, "a.quellor.test");
  Domain(15, "b.quellor.test");
  Group(8, "group-a", 6, {5});
  Group(9, "group-b", 6, {15});
  SQL("INSERT INTO router_states (qtx_group_id, router_id, deployed_at) VALUES (99, 1, NOW()), (8, 1, NOW()), "
      "(8, 2, NOW())");
  auto cfg = BuildOne(1);
  ASSERT_TRUE(cfg.ok()) << cfg.err().text();
  EXPECT_EQ(SQL("SELECT string_agg(qtx_group_id::text, ',' ORDER BY qtx_group_id) FROM router_states WHERE "
                "router_id = 1"),
            "8,9");
  EXPECT_EQ(SQL("SELECT COUNT(*) FROM router_states WHERE router_id = 2"), "1");
  EXPECT_EQ(SQL("SELECT sha FROM routers WHERE id = 1"), cfg->SHA);

  auto l = NewLoader(*t_.dbl, RoutingLoaderOptions(true));
  ASSERT_TRUE(l.ok());
  helpers::Res<ds::RoutingConfig> again = helpers::Error();
  const Sent sent = sql_.During([&] { again = BuildWith(1, **l); });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->SHA, cfg->SHA);
  EXPECT_EQ(Mentioning(sent, "router_states") + Mentioning(sent, "UPDATE"), 0u) << Texts(sent);

  // With nothing left to serve, every state row of the router goes.
  SQL("UPDATE qtx_groups SET deployed = false");
  auto none = BuildOne(1);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(SQL("SELECT COUNT(*) FROM router_states WHERE router_id = 1"), "0");
  EXPECT_EQ(SQL("SELECT sha FROM routers WHERE id = 1"), none->SHA);
}

TEST_F(RoutingBuildTest, FailingWrites) {
  Router(1, "router-sys", 0, 1, "stale-sha");
  Rule(6, "rule", "{History}");
  Domain(5, "a.quellor.test");
  Group(8, "group-a", 6, {5});
  SQL("CREATE OR REPLACE FUNCTION rb_block() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'blocked by test'; END $$");
  struct Case {
    std::string table, event, want;
    std::string states;  // of router 1 afterwards
  } cases[] = {
      {"router_states", "INSERT", "failed to batch update router states: ", ""},
      {"router_states", "DELETE", "failed to update router state in database, ", "8"},
      {"routers", "UPDATE", "failed to update router SHA in DB, ", "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    SQL("DELETE FROM router_states");
    SQL(fmt::format("CREATE TRIGGER rb_block BEFORE {} ON {} FOR EACH STATEMENT EXECUTE FUNCTION rb_block()",
                    c.event, c.table));
    auto cfg = BuildOne(1);
    SQL(fmt::format("DROP TRIGGER rb_block ON {}", c.table));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.err().text().rfind(c.want, 0), 0u) << cfg.err().text();
    EXPECT_NE(cfg.err().text().find("blocked by test"), std::string::npos) << cfg.err().text();
    EXPECT_EQ(SQL("SELECT COALESCE(string_agg(qtx_group_id::text, ','), '') FROM router_states WHERE router_id = 1"),
              c.states);
    EXPECT_EQ(SQL("SELECT sha FROM routers WHERE id = 1"), "stale-sha");
  }
}

class LookupOrderTest : public RoutingBuildTest {
 protected:
  void SetUp() override {
    RoutingBuildTest::SetUp();
    if (HasFatalFailure()) return;
    Router(1, "router-sys", 0, 1);
    Domain(5, "www.quellor.test");
    Rule(6, "rule", "{History}");
    Group(8, "group", 6, {5});
    // ASN 7 plain, ASN 5 reject-marked; reject 2 decides on ASN 5, reject 3
    // has no decision, reject 4 names the plain ASN 7, reject 5 a decision
    // type without objects.
    SQL("INSERT INTO asn_routes (id, name, reject, subdecision, created_at, updated_at) VALUES "
        "(7, 'asn-plain', false, 3, NOW(), NOW()), (5, 'asn-reject', true, 0, NOW(), NOW());"
        "INSERT INTO reject_routes (id, name, decision_id, decision_type, created_at, updated_at) VALUES "
        "(2, 'rej-asn', 5, 8, NOW(), NOW()), (3, 'rej-none', 0, 8, NOW(), NOW()), (4, 'rej-plain', 7, 8, NOW(), "
        "NOW()), (5, 'rej-random', 7, 5, NOW(), NOW());"
        "INSERT INTO tag_routes (id, name, subdecision, created_at, updated_at) VALUES (6, 'tags-eu', 2, NOW(), "
        "NOW());"
        "INSERT INTO plugin_grpcs (id, name, uri, max_uri_length, verify_tls, allowed_headers, connect_timeout, "
        "request_timeout, created_at, updated_at) VALUES (4, 'grpc-eu', 'grpc.quellor.test:9443', 512, true, "
        "'{X-Quellor-Client}', 2000000000, 500000000, NOW(), NOW());"
        "INSERT INTO routing_plugins (id, name, plugin_id, plugin_type, reject, created_at, updated_at) VALUES "
        "(9, 'plugin-eu', 4, 'grpc', false, NOW(), NOW()), (10, 'plugin-other', 4, 'GRPC', false, NOW(), NOW())");
  }
};

TEST_F(LookupOrderTest, Entries) {
  struct Case {
    std::string lookup;
    std::string err;  // prefix; empty: success
    std::map<std::string, std::vector<int64_t>> lists;  // the set's non-null lists
  } cases[] = {
      {"{ASN:7}", "", {{"asnRoutes", {7}}}},
      {"{asn:7}", "", {{"asnRoutes", {7}}}},
      {"{asn:7:1,History,foo:3}", "", {}},
      {"{asn:+7,cidr:-0:}", "", {{"asnRoutes", {7}}}},
      {"{asn:7,asn:7}", "", {{"asnRoutes", {7, 7}}}},
      {"{asn:5,reject:2}", "", {{"asnRoutes", {5, 5}}, {"rejectRoutes", {2}}}},
      {"{reject:3}", "", {{"rejectRoutes", {3}}}},
      {"{Tags:6}", "", {{"tagRoutes", {6}}}},
      {"{plugin:9,Plugin:10}", "", {{"routingPlugins", {9, 10}}}},
      {"{asn:x}", R"(failed to parse "x" as an ID in routing rule "asn:x": parsing "x": invalid syntax)", {}},
      {"{ASN:7,Reject:1x}", R"(failed to parse "1x" as an ID in routing rule "Reject:1x": )", {}},
      {"{asn:70}", "failed to get ASN route with ID 70: no rows in result set", {}},
      {"{tags:60}", "failed to get tagRoute with ID 60: no rows in result set", {}},
      {"{cidr:61}", "failed to get CIDR route with ID 61: no rows in result set", {}},
      {"{regexp:62}", "failed to get regExp route with ID 62: no rows in result set", {}},
      {"{geolocation:63}", "failed to get geolocation route with ID 63: no rows in result set", {}},
      {"{reject:64}", "failed to get reject with ID: 64 from DB, no rows in result set", {}},
      {"{plugin:65}", "no rows in result set", {}},
      {"{reject:4}", "asnRoute with ID 7 is not marked as a reject ASN", {}},
      {"{reject:5}", "invalid DecisionType(5)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lookup);
    SQL(fmt::format("UPDATE routing_rules SET lookup_order = '{}' WHERE id = 6", c.lookup));
    const std::string shaBefore = SQL("SELECT sha FROM routers WHERE id = 1");
    const std::string statesBefore = SQL("SELECT COUNT(*) FROM router_states");
    auto cfg = BuildOne(1);
    if (!c.err.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.err().text().rfind(c.err, 0), 0u) << cfg.err().text();
      EXPECT_EQ(SQL("SELECT sha FROM routers WHERE id = 1"), shaBefore);
      EXPECT_EQ(SQL("SELECT COUNT(*) FROM router_states"), statesBefore);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.err().text();
    const nlohmann::json set = nlohmann::json::parse(JSON(*cfg))["routingSets"][0];
    for (const char* key : {"routingPlugins", "tagRoutes", "asnRoutes", "cidrRoutes", "regExpRoutes",
                            "GeolocationRoutes", "rejectRoutes"}) {
      SCOPED_TRACE(key);
      auto want = c.lists.find(key);
      if (want == c.lists.end()) {
        EXPECT_TRUE(set[key].is_null()) << set[key].dump();
        continue;
      }
      std::vector<int64_t> ids;
      for (const auto& o : set[key]) ids.push_back(o["id"].get<int64_t>());
      EXPECT_EQ(ids, want->second);
    }
    // No tags in this fixture: written as null.
    EXPECT_TRUE(set["tags"].is_null());
  }
}

TEST_F(LookupOrderTest, PluginRecords) {
  SQL("UPDATE routing_rules SET lookup_order = '{plugin:9,plugin:10}' WHERE id = 6");
  auto cfg = BuildOne(1);
  ASSERT_TRUE(cfg.ok()) << cfg.err().text();
  const nlohmann::json plugins = nlohmann::json::parse(JSON(*cfg))["routingSets"][0]["routingPlugins"];
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0]["plugin"].dump(),
            nlohmann::json::parse(R"({"id":4,"name":"","uri":"grpc.quellor.test:9443","maxURILength":512,)"
                                  R"("verifyTLS":true,"allowedHeaders":["X-Quellor-Client"],"connectTimeout":"2s",)"
                                  R"("requestTimeout":"500ms","createdAt":null,"updatedAt":null,"health":null})")
                .dump());
  // Only the exact type word "grpc" names a gRPC plugin.
  EXPECT_TRUE(plugins[1]["plugin"].is_null());
}

TEST_F(LookupOrderTest, PassSharesReadsAndBytes) {
  Router(2, "router-sys-2", 0, 1);
  Router(3, "router-sys-3", 0, 1);
  Rule(16, "rule-2", "{reject:2,Tags:6}");
  Domain(15, "b.quellor.test");
  Group(18, "group-2", 16, {15});
  SQL("UPDATE routing_rules SET lookup_order = '{asn:7,plugin:9}' WHERE id = 6");

  auto l = NewLoader(*t_.dbl, RoutingLoaderOptions(false));
  ASSERT_TRUE(l.ok());
  // One pass as deploy-all runs it: the list's own entries, one context
  // and one rules cache.
  auto runPass = [&](std::vector<ds::Router>& routers, routingBuildContext& ctx, qgRoutingRulesCache& rules) {
    std::vector<std::string> out;
    for (ds::Router& r : routers) {
      auto cfg = rh_->getRoutingConfiguration(r, routers, **l, ctx, &rules);
      EXPECT_TRUE(cfg.ok()) << cfg.err().text();
      if (!cfg.ok()) return out;
      EXPECT_EQ(r.SHA, cfg->SHA);
      out.push_back(JSON(*cfg));
    }
    return out;
  };
  auto all = t_.dbl->Routers.GetAll();
  ASSERT_TRUE(all.ok());
  std::vector<ds::Router> routers = std::move(all).value();
  routingBuildContext ctx = newRoutingBuildContext(**l);
  qgRoutingRulesCache rules;
  size_t built = 0;
  const Sent sent = sql_.During([&] { built = runPass(routers, ctx, rules).size(); });
  ASSERT_EQ(built, 3u);
  EXPECT_EQ(Mentioning(sent, "FROM asn_routes"), 2u);  // 7, and 5 through reject 2
  EXPECT_EQ(Mentioning(sent, "FROM reject_routes"), 1u);
  EXPECT_EQ(Mentioning(sent, "FROM tag_routes"), 1u);
  EXPECT_EQ(Mentioning(sent, "FROM routing_plugins"), 1u);
  EXPECT_EQ(Mentioning(sent, "FROM plugin_grpcs"), 1u);
  EXPECT_EQ(rules.size(), 2u);
  ASSERT_EQ(ctx.groupSets.size(), 2u);
  for (const auto& [id, gs] : ctx.groupSets) {
    ASSERT_TRUE(gs.hasSet);
    EXPECT_EQ(gs.json, ds::Marshal(gs.set).value());
    EXPECT_EQ(gs.sha, ds::RoutingSetSHA(gs.set).value());
  }

  // Once the fingerprints are stored, a pass over the routers as stored
  // gives what building for each router alone gives.
  auto reread = t_.dbl->Routers.GetAll();
  ASSERT_TRUE(reread.ok());
  routers = std::move(reread).value();
  routingBuildContext ctx2 = newRoutingBuildContext(**l);
  qgRoutingRulesCache rules2;
  const std::vector<std::string> pass = runPass(routers, ctx2, rules2);
  ASSERT_EQ(pass.size(), 3u);
  // Byte-equal to building for each router alone.
  for (size_t i = 0; i < routers.size(); ++i) {
    auto alone = BuildOne(routers[i].ID);
    ASSERT_TRUE(alone.ok()) << alone.err().text();
    EXPECT_EQ(JSON(*alone), pass[i]) << routers[i].ID;
  }
}

}  // namespace
}  // namespace tulmar::tulmar
