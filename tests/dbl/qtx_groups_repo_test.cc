// The QTX groups repository on a clone of the migrated schema: the joined
// read of a bare and of a rich group, the three switches over every member
// of the read family, organisation scoping and page counts, the small
// reads, the writes with their link tables and read-back, the refusals
// before any statement, a forced failure rolled back, and the delete batch.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/qtx_groups.h"
#include "dbl_test_util.h"
#include "ds/json.h"

namespace tulmar::dbl {
namespace {

// acme (3) owns the rich group 50 (deployed, tracking, rule 7), the bare
// group 51, group 53 (deployed, not tracking) and 54 (tracking, not
// deployed); globex (5) owns 52, the one the delete test removes.
// Domains 20 to 25: 20 has a disk certificate, 21 a database one, 22 an
// ACME one, 24 a disk certificate whose location row is missing, 23 none;
// 25 has none either (its link names an agent). Tag 99 has no tags row.
constexpr std::string_view kGroupSeed = R"sql(
INSERT INTO orgs (id, name) VALUES (3, 'acme'), (5, 'globex');
INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES
  (10, 'eu', true, 0, NOW(), NOW()), (11, 'edge', false, 3, NOW(), NOW()), (12, 'ssd', false, 3, NOW(), NOW());
INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES
  (20, 'shop.quellor.example', NOW(), NOW()), (21, 'www.quellor.example', NOW(), NOW()),
  (22, 'cdn.quellor.example', NOW(), NOW()), (23, 'img.quellor.example', NOW(), NOW()),
  (24, 'old.quellor.example', NOW(), NOW()), (25, 'api.quellor.example', NOW(), NOW()),
  (26, 'new.quellor.example', NOW(), NOW());
INSERT INTO certificates_tls (id, name, sha, location_type, san) VALUES
  (1, 'disk', 'sha-disk', 2, '{shop.quellor.example}'), (2, 'db', 'sha-db', 1, NULL),
  (3, 'acme', 'sha-acme', 3, NULL), (4, 'lost', 'sha-lost', 2, NULL);
INSERT INTO certificates_location_disk VALUES (1, '/etc/quellor/tls/shop.crt', '/etc/quellor/tls/shop.key', true);
INSERT INTO certificates_location_db VALUES (2, 'db-pem', 'db-key', true);
INSERT INTO certificates_location_db_acme (certificate_id, acme_id, certificate, private_key,
  separate_private_key, fqdns, valid, state) VALUES (3, 4, 'acme-pem', 'acme-key', true, '{cdn.quellor.example}',
  true, 3);
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES
  (1, 20, 'domain'), (2, 21, 'domain'), (3, 22, 'domain'), (4, 24, 'domain'), (2, 25, 'agent');
INSERT INTO routing_rules (id, health_check_method, health_check_path, health_check_status,
  health_check_window_size, health_check_threshold, health_check_start_healthy, health_check_interval,
  health_check_verify_tls, health_check_timeout, health_check_headers, name, dns, http, retry_after_header,
  debug_headers, debug_header, history_ttl, history_skip_util, headers, lookup_order, dns_record_ttl,
  dns_no_of_replies, ipv4_min_mask, ipv6_min_mask, created_at, updated_at) VALUES
  (7, 'GET', '/health', 200, 5, 3, true, 10000000000, true, 2000000000, '{"Host":"probe.quellor.example"}',
   'geo-eu', true, false, 30000000000, true, 'X-Quellor-Debug', 60000000000, false, '{"X-Edge":"eu"}',
   '{tag,geo}', 300000000000, 2, 24, 48, NOW(), NOW());
INSERT INTO external_routes (id, health_check_method, health_check_path, health_check_status,
  health_check_window_size, health_check_threshold, health_check_start_healthy, health_check_interval,
  health_check_verify_tls, health_check_timeout, health_check_headers, weight, name, base_url, template, ipv4,
  ipv6, cname, created_at, updated_at) VALUES
  (31, 'HEAD', '/ping', 204, 4, 2, false, 5000000000, false, 1000000000, '{}', 10, 'spill-b',
   'https://b.quellor.example', '', '192.0.2.31', '2001:db8::31', '', NOW(), NOW()),
  (30, 'GET', '/up', 200, 3, 1, true, 5000000000, true, 1000000000, '{}', 20, 'spill-a',
   'https://a.quellor.example', '', '192.0.2.30', '2001:db8::30', '', NOW(), NOW());
INSERT INTO routingrules_extroutes (routing_rules_id, external_route_id) VALUES (7, 31), (7, 30);
INSERT INTO routing_rule_exclude_domain (routing_rules_id, domain_id) VALUES (7, 23), (7, 20);
INSERT INTO qtx_groups (id, name, root, track_latest, deployed, routing_rules_id, created_at, updated_at) VALUES
  (50, 'web-eu', false, true, true, 7, NOW(), NOW()), (51, 'bare', false, false, false, 0, NOW(), NOW()),
  (52, 'doomed', true, false, true, 0, NOW(), NOW()), (53, 'web-eu-2', false, false, true, 0, NOW(), NOW()),
  (54, 'idle', false, true, false, 0, NOW(), NOW());
SELECT setval(pg_get_serial_sequence('qtx_groups', 'id'), 100);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('qtxgroup', 50, 1, 3), ('qtxgroup', 51, 1, 3), ('qtxgroup', 52, 1, 5), ('qtxgroup', 53, 1, 3),
  ('qtxgroup', 54, 1, 3), ('domain', 50, 1, 5);
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES
  (50, 1, 2, true), (50, 3, 1, false), (50, 2, 1, false), (53, 1, 3, true), (53, 2, 1, false),
  (53, 2, 2, false), (54, 1, 2, true);
INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, retries, sha, rolling_upgrade, last_failed,
  last_retry, deployed_at) VALUES
  (50, 42, true, '', 0, 'sha-42', 0, NULL, NULL, NOW()),
  (50, 41, false, 'compile failed', 2, '', 1, NOW(), NOW(), NULL);
INSERT INTO router_states (qtx_group_id, router_id, deployed_at) VALUES (50, 9, NOW()), (50, 8, NOW());
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES
  (50, 24), (50, 21), (50, 20), (50, 22), (50, 25), (50, 23), (53, 20);
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (50, '{12,11}'), (50, '{99}'), (50, '{12,10}');
INSERT INTO git_configs (git_repo_id, qtx_group_id, dir, branch, main_qtx, exclude, updated_at, created_at) VALUES
  (4, 50, 'conf', 'main', 'main.qtx', '\.bak$', '2026-01-02 03:04:05+00', '2026-01-02 03:04:05+00');
)sql";

// The seed is loaded once and shared by the suite. Tests that write do so inside RolledBack or a
// failing transaction, or take their rows out again. The one lasting change is the removal of
// group 52, on which no other test relies.
class QTXGroupsRepoTest : public testing::SeededReposTest {
 protected:
  // The two seeds are joined into one text. The extra semicolon keeps them apart, and an empty
  // statement between them does no harm.
  static void SetUpTestSuite() { SetUpSeeded(std::string(kGroupSeed) + ";" + testing::kFileSetSeed, 3); }

  static qtxGroups& Repo() { return db().QTXGroups; }

  // The group of `id` in a list read, or a failure.
  static ds::QTXGroup Pick(const helpers::Res<ds::List<ds::QTXGroup>>& list, int64_t id) {
    EXPECT_TRUE(list.ok()) << list.err().text();
    // A failed read and a null list both fall through to the failure below instead of being
    // dereferenced.
    if (list.ok() && *list)
      for (const ds::QTXGroup& g : **list)
        if (g.ID == id) return g;
    ADD_FAILURE() << "group " << id << " not read";
    // The empty group has id 0. ADD_FAILURE does not stop the caller, which therefore has to check
    // the id before it looks into the sub-records.
    return {};
  }
};

// Keeps the order of the list, so comparing the result checks the order of the read as well.
std::vector<int64_t> IDsOf(const std::vector<ds::Domain>& domains) {
  std::vector<int64_t> out;
  for (const ds::Domain& d : domains) out.push_back(d.ID);
  return out;
}

// The result points into `g` and is good only while that group lives and its domain list is
// unchanged. It is null when the list is null or has no such id, so a test that is not sure of the
// domain must check first.
const ds::Domain* DomainOf(const ds::QTXGroup& g, int64_t id) {
  if (g.Domains)
    for (const ds::Domain& d : *g.Domains)
      if (d.ID == id) return &d;
  return nullptr;
}

// The ids of each tag set, in read order.
std::vector<std::vector<int64_t>> TagIDs(const ds::TagSet& sets) {
  std::vector<std::vector<int64_t>> out;
  // A null list of sets gives an empty result, and a null set looks the same as an empty one.
  // value_or returns a copy that the loop keeps alive until it ends.
  for (const ds::List<ds::Tag>& set : sets.value_or(std::vector<ds::List<ds::Tag>>{})) {
    out.emplace_back();
    for (const ds::Tag& t : set.value_or(std::vector<ds::Tag>{})) out.back().push_back(t.ID);
  }
  return out;
}

// A group without links still yields one record. Its lists are empty rather than null, which
// matters to readers of the JSON, while the routing rules are null.
TEST_F(QTXGroupsRepoTest, BareGroupReadsEmpty) {
  auto g = Repo().GetByID(0, 51);
  ASSERT_TRUE(g.ok()) << g.err().text();
  auto json = ds::Marshal(*g);
  ASSERT_TRUE(json.ok()) << json.err().text();
  for (std::string_view want : {R"("includes":[])", R"("agentStates":[])", R"("routerStates":[])",
                                R"("domains":[])", R"("tagSets":[])", R"("routingRules":null)"})
    EXPECT_NE(json->find(want), std::string::npos) << want << " in " << *json;
  EXPECT_EQ(g->MainQTX.FileID, 0);
  // The git source is present but zero, so having a value is not the same as having a repository.
  // HasGitRepo makes that distinction, and code that asks about a repository should go through it.
  ASSERT_TRUE(g->GitConfig.has_value());
  EXPECT_EQ(g->GitConfig->GitRepoID, 0);
  EXPECT_FALSE(g->HasGitRepo());
  EXPECT_EQ(g->Name, "bare");
}

TEST_F(QTXGroupsRepoTest, RichGroupReadsCompleteAndOrdered) {
  // The counter is read right before and right after the call, so the difference is what this one
  // read sent.
  const int before = counter().statements.load();
  auto got = Repo().GetByIDWithSourceCertificate(0, 50);
  EXPECT_EQ(counter().statements.load() - before, 1) << "one statement however many sub-records";
  ASSERT_TRUE(got.ok()) << got.err().text();
  const ds::QTXGroup& g = *got;
  EXPECT_EQ(g.Name, "web-eu");
  EXPECT_TRUE(g.TrackLatest);
  EXPECT_TRUE(g.Deployed);
  EXPECT_EQ(g.RoutingRulesID, 7);

  // The main file comes first, then the includes as file:version. The seed links file 3 before
  // file 2, so 2:1 ahead of 3:1 shows that the read sorts them.
  EXPECT_EQ(testing::FileSetText(g.MainQTX, g.Includes), "1:2|2:1|3:1");
  EXPECT_EQ(g.MainQTX.Source, "MS4y");
  EXPECT_EQ(g.MainQTX.SHA, "s12");
  EXPECT_EQ(g.Includes->at(1).Dir, "inc");

  // The seed inserts agent 42 before 41 and router 9 before 8; both lists come back in order of
  // id.
  ASSERT_EQ(g.AgentStates->size(), 2u);
  EXPECT_EQ(g.AgentStates->at(0).AgentID, 41);
  EXPECT_EQ(g.AgentStates->at(0).Error, "compile failed");
  EXPECT_EQ(g.AgentStates->at(0).Retries, 2);
  EXPECT_EQ(g.AgentStates->at(0).RollingUpgrade, ds::QGRollingUpgradeStatus{1});
  // A stored time has a value and a null column has none: agent 41 has failed and was never
  // stamped as deployed.
  EXPECT_TRUE(g.AgentStates->at(0).LastFailed.has_value());
  EXPECT_FALSE(g.AgentStates->at(0).DeployedAt.has_value());
  EXPECT_EQ(g.AgentStates->at(1).AgentID, 42);
  EXPECT_EQ(g.AgentStates->at(1).SHA, "sha-42");
  ASSERT_EQ(g.RouterStates->size(), 2u);
  EXPECT_EQ(g.RouterStates->at(0).RouterID, 8);
  EXPECT_EQ(g.RouterStates->at(1).RouterID, 9);

  // The links are stored as 24, 21, 20, 22, 25, 23. Each domain appears once and in order of id,
  // whether or not it has a certificate.
  EXPECT_EQ(IDsOf(*g.Domains), (std::vector<int64_t>{20, 21, 22, 23, 24, 25}));
  EXPECT_EQ(DomainOf(g, 20)->FQDN, "shop.quellor.example");
  // The location type of the certificate decides which details it carries: type 2 gives the disk
  // paths, type 1 the database record and type 3 the ACME record. Get is asked for the matching
  // type in each case.
  auto disk = DomainOf(g, 20)->Certificate.LocationDetails.Get<ds::DiskDetails>();
  ASSERT_TRUE(disk.ok()) << disk.err().text();
  EXPECT_EQ(*disk, (ds::DiskDetails{"/etc/quellor/tls/shop.crt", "/etc/quellor/tls/shop.key", true}));
  EXPECT_EQ(DomainOf(g, 20)->Certificate.SAN, (std::vector<std::string>{"shop.quellor.example"}));
  auto dbDetails = DomainOf(g, 21)->Certificate.LocationDetails.Get<ds::DatabaseDetails>();
  ASSERT_TRUE(dbDetails.ok()) << dbDetails.err().text();
  EXPECT_EQ(*dbDetails, (ds::DatabaseDetails{"db-pem", "db-key", true}));
  auto acme = DomainOf(g, 22)->Certificate.LocationDetails.Get<ds::DatabaseACMEDetails>();
  ASSERT_TRUE(acme.ok()) << acme.err().text();
  EXPECT_EQ(acme->AcmeID, 4);
  EXPECT_EQ(acme->FQDNs, (std::vector<std::string>{"cdn.quellor.example"}));
  // No certificate: the empty record; a missing location row: the type alone.
  EXPECT_EQ(DomainOf(g, 23)->Certificate, ds::CertificateTLS{});
  // The certificate link for id 25 names an agent, not a domain. A join on the id alone would hand
  // certificate 2 to this domain.
  EXPECT_EQ(DomainOf(g, 25)->Certificate, ds::CertificateTLS{}) << "a link of another resource type";
  const ds::CertificateTLS& lost = DomainOf(g, 24)->Certificate;
  EXPECT_EQ(lost.ID, 4);
  EXPECT_EQ(lost.LocationType, ds::CertificateLocation::Disk);
  // Certificate 4 says disk, but no row holds its paths. Asking for disk details still succeeds
  // and gives an empty record, so a lost location row does not make the group unreadable.
  auto lostPaths = lost.LocationDetails.Get<ds::DiskDetails>();
  ASSERT_TRUE(lostPaths.ok()) << lostPaths.err().text();
  EXPECT_EQ(*lostPaths, ds::DiskDetails{});

  // Sets by their smallest tag, tags by id, the set of unknown ids last.
  EXPECT_EQ(TagIDs(g.TagSets), (std::vector<std::vector<int64_t>>{{10, 12}, {11, 12}, {}}));
  const ds::Tag& eu = g.TagSets->at(0)->at(0);
  EXPECT_EQ(eu.Name, "eu");
  EXPECT_TRUE(eu.Static);
  EXPECT_TRUE(eu.CreatedAt.has_value());
  EXPECT_EQ(g.TagSets->at(1)->at(0).OrgID, 3);

  // The rule is found through the group's routing_rules_id and brings its own lists along, the
  // excluded domains and the external routes.
  ASSERT_TRUE(g.RoutingRules.has_value());
  const ds::RoutingRules& r = *g.RoutingRules;
  EXPECT_EQ(r.ID, 7);
  EXPECT_EQ(r.Name, "geo-eu");
  EXPECT_EQ(r.HealthCheck.HealthCheckMethod, "GET");
  EXPECT_EQ(r.HealthCheck.HealthCheckPath, "/health");
  EXPECT_EQ(r.HealthCheck.HealthCheckStatus, 200);
  // The column holds nanoseconds: 10000000000 is read as ten seconds.
  EXPECT_EQ(r.HealthCheck.HealthCheckInterval, helpers::Duration{10 * helpers::Duration::kSecond});
  const ds::MapStringString headers = std::map<std::string, std::string>{{"Host", "probe.quellor.example"}};
  EXPECT_EQ(r.HealthCheck.HealthCheckHeaders, headers);
  EXPECT_TRUE(r.DNS);
  EXPECT_EQ(r.DebugHeader, "X-Quellor-Debug");
  // The lookup order is a setting in itself, so the array comes back as it was stored and is not
  // sorted.
  EXPECT_EQ(r.LookupOrder, (std::vector<std::string>{"tag", "geo"}));
  EXPECT_EQ(r.IPv6MinMask, 48);
  // Stored as 23, 20 and read in order of id, like the routes below, which are linked as 31, 30.
  EXPECT_EQ(IDsOf(*r.ExcludeDomains), (std::vector<int64_t>{20, 23}));
  ASSERT_EQ(r.ExternalRoutes->size(), 2u);
  EXPECT_EQ(r.ExternalRoutes->at(0).ID, 30);
  EXPECT_EQ(r.ExternalRoutes->at(0).Name, "spill-a");
  EXPECT_EQ(r.ExternalRoutes->at(0).HealthCheck.HealthCheckPath, "/up");
  EXPECT_EQ(r.ExternalRoutes->at(1).ID, 31);
  EXPECT_EQ(r.ExternalRoutes->at(1).HealthCheck.HealthCheckStatus, 204);
  EXPECT_EQ(r.ExternalRoutes->at(1).IPv6, "2001:db8::31");

  ASSERT_TRUE(g.HasGitRepo());
  EXPECT_EQ(g.GitRepoID(), 4);
  EXPECT_EQ(g.GitConfig->QTXGroupID, 50);
  // The C++ literal doubles the backslash; the stored pattern has a single one and comes back
  // unaltered.
  EXPECT_EQ(g.GitConfig->Exclude, "\\.bak$");
  EXPECT_EQ(g.GitConfig->MainQTX, "main.qtx");
}

// Three switches decide how much of a group is read: the file sources, the certificate sha and the
// database details. Each read of the family is run against the same rich group and must fill just
// what its switches allow, with the rest of the record the same.
TEST_F(QTXGroupsRepoTest, SwitchesOverTheReadFamily) {
  // These two adapters turn a single group and a page into a list result, so that one table can
  // hold the whole family. Errors are passed on and show up in Pick.
  auto one = [](helpers::Res<ds::QTXGroup> g) -> helpers::Res<ds::List<ds::QTXGroup>> {
    if (!g.ok()) return g.err();
    return ds::List<ds::QTXGroup>(std::vector<ds::QTXGroup>{*g});
  };
  auto page = [](helpers::Res<Page<ds::QTXGroup>> p) -> helpers::Res<ds::List<ds::QTXGroup>> {
    if (!p.ok()) return p.err();
    return p->Items;
  };
  Query own = NewQuery();
  // A caller can turn on two of the switches through the query itself. GetByQuery then reads the
  // sha and the details, but still no sources.
  own.Internal = {"with-sha", "with-db-details"};
  struct Case {
    std::string read;
    std::function<helpers::Res<ds::List<ds::QTXGroup>>()> call;
    bool source, sha, details;
  };
  const Case cases[] = {
      {"GetAll", [&] { return Repo().GetAll(); }, false, false, false},
      {"GetByStates", [&] { return Repo().GetByStates(0, true); }, false, false, false},
      {"GetByStatesWithSHA", [&] { return Repo().GetByStatesWithSHA(0, true); }, false, true, false},
      {"GetByStatesWithCertificateNoSource", [&] { return Repo().GetByStatesWithCertificateNoSource(0, true); },
       false, true, true},
      {"GetByStatesWithCertificate", [&] { return Repo().GetByStatesWithCertificate(0, true); }, true, true, true},
      {"GetByQuery", [&] { return page(Repo().GetByQuery(0, NewQuery())); }, false, false, false},
      {"GetByQuery with its own marks", [&] { return page(Repo().GetByQuery(0, own)); }, false, true, true},
      {"GetByQueryWithSource", [&] { return page(Repo().GetByQueryWithSource(0, NewQuery())); }, true, false,
       false},
      {"GetByID", [&] { return one(Repo().GetByID(0, 50)); }, false, false, false},
      {"GetByIDWithSource", [&] { return one(Repo().GetByIDWithSource(0, 50)); }, true, false, false},
      {"GetByIDWithSourceCertificate", [&] { return one(Repo().GetByIDWithSourceCertificate(0, 50)); }, true, true,
       true},
      {"GetByIDsWithSourceCertificate", [&] { return Repo().GetByIDsWithSourceCertificate(0, {50, 53}); }, true,
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    const ds::QTXGroup g = Pick(c.call(), 50);
    // Stops here when Pick found nothing, before the lists of an empty group are indexed.
    ASSERT_EQ(g.ID, 50);
    EXPECT_EQ(g.MainQTX.Source, c.source ? "MS4y" : "");
    EXPECT_EQ(g.Includes->at(0).Source, c.source ? "Mi4x" : "");
    EXPECT_EQ(g.MainQTX.SHA, "s12") << "the rest of a file version is always read";
    EXPECT_EQ(g.Includes->at(1).Name, "c.qtx");
    ASSERT_NE(DomainOf(g, 21), nullptr);
    // Checked on a database and on a disk certificate, since the sha belongs to the certificate
    // and must not depend on where it is kept.
    EXPECT_EQ(DomainOf(g, 21)->Certificate.SHA, c.sha ? "sha-db" : "");
    EXPECT_EQ(DomainOf(g, 20)->Certificate.SHA, c.sha ? "sha-disk" : "");
    auto db = DomainOf(g, 21)->Certificate.LocationDetails.Get<ds::DatabaseDetails>();
    ASSERT_TRUE(db.ok()) << db.err().text();
    // Without the switch the location type is still read, so Get succeeds and returns an empty
    // record. Absent details are not an error.
    EXPECT_EQ(*db, (c.details ? ds::DatabaseDetails{"db-pem", "db-key", true} : ds::DatabaseDetails{}));
    auto acme = DomainOf(g, 22)->Certificate.LocationDetails.Get<ds::DatabaseACMEDetails>();
    ASSERT_TRUE(acme.ok()) << acme.err().text();
    EXPECT_EQ(acme->Certificate, c.details ? "acme-pem" : "");
    EXPECT_EQ(acme->PrivateKey, c.details ? "acme-key" : "");
    // The seed stores true, so the flag is expected to equal the switch: true when details are
    // read, and the default false otherwise.
    EXPECT_EQ(acme->SeparatePrivateKey, c.details);
    auto disk = DomainOf(g, 20)->Certificate.LocationDetails.Get<ds::DiskDetails>();
    ASSERT_TRUE(disk.ok()) << disk.err().text();
    EXPECT_EQ(disk->PrivateKeyPath, "/etc/quellor/tls/shop.key") << "disk paths always";
  }
}

TEST_F(QTXGroupsRepoTest, ScopingAndCounts) {
  struct Case {
    std::string name;
    int64_t org, id;
    bool found;
  };
  // Organisation 0 means no restriction. Organisation 5 owns a domain with the same id, 50, so the
  // case for another organisation also proves that the ownership join looks at the resource type.
  const Case cases[] = {
      {"owner", 3, 50, true},
      {"every organisation", 0, 50, true},
      {"another organisation", 5, 50, false},
      {"unknown id", 0, 999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Repo().GetByID(c.org, c.id);
    if (c.found) {
      ASSERT_TRUE(g.ok()) << g.err().text();
      EXPECT_EQ(g->ID, c.id);
    } else {
      // A group of another organisation gives the same answer as an id that does not exist.
      EXPECT_TRUE(g.err().Is(ErrNoRows)) << g.err().text();
    }
  }

  // A filter on a joined domain column: group 50 matches through three
  // domains and is listed and counted once, with all its domains.
  Query q = NewQuery();
  // The commas make a list of which any value may match. Group 50 matches with 20, 21 and 22 and
  // would appear three times if the joined rows were not brought together.
  QueryParams params = {{"domains.fqdn", "shop.quellor.example,www.quellor.example,cdn.quellor.example"}};
  ASSERT_FALSE(q.PopulateFromRequest(params, "qtx_groups"));
  auto joined = Repo().GetByQuery(0, q);
  ASSERT_TRUE(joined.ok()) << joined.err().text();
  EXPECT_EQ(joined->Total, 2);  // 50 and 53 (shop)
  EXPECT_EQ(testing::IDs(*joined->Items), (std::vector<int64_t>{50, 53}));
  // Domain 25 is not in the filter. The filter chooses groups and must not thin out the domains
  // read with them.
  EXPECT_EQ(DomainOf(testing::ByID(*joined->Items).at(50), 25)->FQDN, "api.quellor.example");

  // The agent-state joins give each group once too.
  Query states = NewQuery();
  QueryParams stateParams = {{"qg_states.agent_id", "41,42"}};
  ASSERT_FALSE(states.PopulateFromRequest(stateParams, "qtx_groups"));
  // Both states belong to group 50, so the plain join gives two rows; the list and the total must
  // still say one.
  auto byState = Repo().GetByQuery(3, states);
  ASSERT_TRUE(byState.ok()) << byState.err().text();
  EXPECT_EQ(byState->Total, 1);
  EXPECT_EQ(testing::IDs(*byState->Items), std::vector<int64_t>{50});

  // The count is the total before paging.
  Query paged = NewQuery();
  // Organisation 3 owns 50, 51, 53 and 54. In order of id, skipping one and taking one gives 51,
  // while the total stays 4. The explicit order is needed for the page to be predictable.
  paged.OrderBy("qtx_groups.id");
  paged.Limit(1);
  paged.Offset(1);
  auto p = Repo().GetByQuery(3, paged);
  ASSERT_TRUE(p.ok()) << p.err().text();
  EXPECT_EQ(p->Total, 4);  // 50, 51, 53, 54
  EXPECT_EQ(testing::IDs(*p->Items), std::vector<int64_t>{51});
  // No group belongs to organisation 8. That is an empty page with total 0, not ErrNoRows as for a
  // single read.
  auto none = Repo().GetByQuery(8, NewQuery());
  ASSERT_TRUE(none.ok()) << none.err().text();
  EXPECT_EQ(none->Total, 0);
  EXPECT_TRUE(none->Items->empty());
}

TEST_F(QTXGroupsRepoTest, SmallReads) {
  const int before = counter().statements.load();
  auto empty = Repo().GetDeployedDomainsByOrgIDs({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->has_value() && (*empty)->empty());
  // No organisations means no domains, and the answer is given without asking the server.
  EXPECT_EQ(counter().statements.load(), before);

  auto domains = Repo().GetDeployedDomainsByOrgIDs({3});
  ASSERT_TRUE(domains.ok()) << domains.err().text();
  std::vector<std::string> shop;
  // Domain 20 is linked to two deployed groups and gives an entry for each, so the result is a
  // list of pairs and not of distinct domains.
  for (const ds::QGDomains& d : **domains)
    if (d.DomID == 20) shop.push_back(fmt::format("{}-{}-{}", d.OrgID, d.QtxGroupID, d.DomFQDN));
  EXPECT_EQ(shop, (std::vector<std::string>{"3-50-shop.quellor.example", "3-53-shop.quellor.example"}));
  // Six links of group 50 and one of group 53. Groups 51 and 54 are not deployed and have no
  // links.
  EXPECT_EQ((*domains)->size(), 7u);

  // Sorts the ids before they are compared, so these cases say nothing about the order of the
  // reads. Repeated ids are kept, which the case of file 2 needs.
  auto ids = [](const helpers::Res<ds::List<ds::QTXGroup>>& list) {
    std::vector<int64_t> out;
    EXPECT_TRUE(list.ok()) << list.err().text();
    for (const ds::QTXGroup& g : list->value_or(std::vector<ds::QTXGroup>{})) {
      EXPECT_EQ(g.Name, "") << "only the id is read";
      out.push_back(g.ID);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    std::string name;
    helpers::Res<ds::List<ds::QTXGroup>> got;
    std::vector<int64_t> want;
  };
  // File 1 is also linked to group 54, which is not deployed and so is left out. Group 53 links
  // file 2 in versions 1 and 2 and comes back twice: callers that need distinct groups have to
  // drop the repeats. With a version given, only that link counts.
  const Case cases[] = {
      {"file 1: the deployed groups' links", Repo().GetForFile(ds::File{.ID = 1}), {50, 53}},
      {"file 2: one id per link row", Repo().GetForFile(ds::File{.ID = 2}), {50, 53, 53}},
      {"file 1 version 2", Repo().GetForFileVersion(testing::FileAt(1, 2)), {50}},
      {"file 2 version 2", Repo().GetForFileVersion(testing::FileAt(2, 2)), {53}},
      {"an unlinked file", Repo().GetForFile(ds::File{.ID = 9}), {}},
      {"deployed and tracking", Repo().GetDeployedAndTracking(), {50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.got), c.want);
  }

  // An unknown id is left out of the map and causes no error, so a caller must be ready for an id
  // without a name.
  auto names = Repo().GetNamesByIds({50, 51, 999});
  ASSERT_TRUE(names.ok()) << names.err().text();
  EXPECT_EQ(*names, (std::map<int64_t, std::string>{{50, "web-eu"}, {51, "bare"}}));
}

TEST_F(QTXGroupsRepoTest, UpsertOfANewGroup) {
  RolledBack([&](DBL& tx) {
    ds::QTXGroup g{.Name = "new-eu", .Root = true, .TrackLatest = true, .Deployed = true, .RoutingRulesID = 7};
    // Domain 21 is given twice and must end up as one link row.
    g.Domains = std::vector<ds::Domain>{{.ID = 21}, {.ID = 20}, {.ID = 21}};
    // Unlike the domains, a tag set is stored just as given, in its order and with its repeats,
    // and an empty set gets a row of its own. The sorting seen in the reads happens when they
    // read.
    g.TagSets = std::vector<ds::List<ds::Tag>>{std::vector<ds::Tag>{{.ID = 3}, {.ID = 1}, {.ID = 3}},
                                               std::vector<ds::Tag>{}};
    g.MainQTX = testing::FileAt(1, 1);
    g.Includes = std::vector<ds::FileVersion>{testing::FileAt(4, 1), testing::FileAt(2, 2)};
    g.GitConfig = ds::GitConfig{.GitRepoID = 4, .Dir = "d", .Branch = "b", .MainQTX = "m.qtx", .Exclude = "x"};
    // The first two arguments are the account and the organisation; they end up in the ownership
    // row, checked below as qtxgroup/11/5.
    auto made = tx.QTXGroups.Upsert(11, 5, g);
    ASSERT_TRUE(made.ok()) << made.err().text();
    // The seed moves the sequence to 100, so a generated id is above that and cannot meet a seeded
    // one.
    EXPECT_GT(made->ID, 100);
    EXPECT_EQ(made->Name, "new-eu");
    EXPECT_EQ(made->RoutingRulesID, 7);
    // The record passed in held only the rule's id. The name comes from the read-back, so the
    // result is what a fresh read gives and not an echo of the input.
    EXPECT_EQ(made->RoutingRules->Name, "geo-eu");
    EXPECT_EQ(IDsOf(*made->Domains), (std::vector<int64_t>{20, 21}));
    EXPECT_EQ(made->MainQTX.Source, "") << "read back without sources";
    // Each row as stored; {0} is the new id.
    const struct {
      const char* sql;
      const char* want;
    } stored[] = {
        {"SELECT format('%s/%s/%s/%s', name, root, track_latest, deployed) FROM qtx_groups WHERE id = {0}",
         "new-eu/t/t/t"},
        {"SELECT string_agg(format('%s/%s/%s', resource_type, account_id, org_id), ';') FROM ownerships WHERE "
         "resource_id = {0} AND resource_type = 'qtxgroup'",
         "qtxgroup/11/5"},
        {"SELECT string_agg(domain_id::text, ',' ORDER BY domain_id) FROM qtxgroup_domains WHERE qtx_group_id = {0}",
         "20,21"},
        {"SELECT string_agg(tag_id::text, ';' ORDER BY tag_id::text) FROM qtx_group_tags WHERE qtx_group_id = "
         "{0}",
         "{3,1,3};{}"},
        {"SELECT string_agg(format('%s:%s:%s', file_id, file_version, is_main), ',' ORDER BY file_id) FROM "
         "qtxgroup_files WHERE qtx_group_id = {0}",
         "1:1:t,2:2:f,4:1:f"},
        {"SELECT format('%s/%s/%s/%s/%s', git_repo_id, dir, branch, main_qtx, exclude) FROM git_configs WHERE "
         "qtx_group_id = {0}",
         "4/d/b/m.qtx/x"},
    };
    // fmt::runtime is needed because the texts are not compile-time constants at this point. Only
    // the statement is formatted; the expected text, which has braces of its own, is compared as
    // it is.
    for (const auto& row : stored)
      EXPECT_EQ(TxSQL(tx, fmt::format(fmt::runtime(row.sql), made->ID)), row.want) << row.sql;
  });
}

TEST_F(QTXGroupsRepoTest, UpsertOfAStoredGroupRewritesEverything) {
  RolledBack([&](DBL& tx) {
    // Read through the transaction's own handle, so that the read and the writes below see the
    // same state.
    auto read = tx.QTXGroups.GetByIDWithSource(0, 50);
    ASSERT_TRUE(read.ok()) << read.err().text();
    ds::QTXGroup g = *read;
    g.Name = "web-eu-renamed";
    g.Root = true;
    g.TrackLatest = false;
    g.Deployed = false;
    // The copy still carries the rule record from the read. It is the id that counts: 0 is stored
    // and the group comes back without a rule.
    g.RoutingRulesID = 0;
    g.Domains = std::vector<ds::Domain>{{.ID = 22}};
    g.TagSets = std::vector<ds::List<ds::Tag>>{std::vector<ds::Tag>{{.ID = 11}}};
    g.Includes = std::vector<ds::FileVersion>{};
    // File 3 was an include and becomes the main file. The old links have to go as a whole, or the
    // row of file 3 as an include would stay beside the new one.
    g.MainQTX = testing::FileAt(3, 1);
    g.GitConfig->Dir = "conf2";
    auto up = tx.QTXGroups.Upsert(11, 5, g);
    ASSERT_TRUE(up.ok()) << up.err().text();
    EXPECT_EQ(up->Name, "web-eu-renamed");
    EXPECT_FALSE(up->Deployed);
    EXPECT_FALSE(up->RoutingRules.has_value());
    EXPECT_EQ(TxSQL(tx, "SELECT format('%s/%s/%s/%s/%s', name, root, track_latest, deployed, routing_rules_id) "
                        "FROM qtx_groups WHERE id = 50"),
              "web-eu-renamed/t/f/f/0");
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(domain_id::text, ',') FROM qtxgroup_domains WHERE qtx_group_id = 50"),
              "22");
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(tag_id::text, ';') FROM qtx_group_tags WHERE qtx_group_id = 50"),
              "{11}");
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(format('%s:%s:%s', file_id, file_version, is_main), ',') FROM "
                        "qtxgroup_files WHERE qtx_group_id = 50"),
              "3:1:t");
    // The seed gives the git row one fixed time for both stamps. The rewrite must move updated_at
    // past it and leave created_at alone, which a row inserted afresh with new times would not do.
    EXPECT_EQ(TxSQL(tx, "SELECT format('%s/%s/%s', dir, created_at = '2026-01-02 03:04:05+00', updated_at > "
                        "created_at) FROM git_configs WHERE qtx_group_id = 50"),
              "conf2/t/t")
        << "the creation stamp stays";
    // The upsert passes account 11 and organisation 5 for a group that already has an owner. This
    // must not leave a second ownership row, since the reads join on it.
    EXPECT_EQ(TxSQL(tx, "SELECT count(*) FROM ownerships WHERE resource_type = 'qtxgroup' AND resource_id = 50"),
              "1");

    // A bare group read and written back stores an empty git source.
    auto bare = tx.QTXGroups.GetByID(0, 51);
    ASSERT_TRUE(bare.ok()) << bare.err().text();
    // The bare group was read with a git source that is present but zero, so writing it back
    // creates a row with repository 0. Reading and storing a group is not free of effects on the
    // tables.
    ASSERT_TRUE(tx.QTXGroups.Upsert(11, 5, *bare).ok());
    EXPECT_EQ(TxSQL(tx, "SELECT format('%s/%s', git_repo_id, dir) FROM git_configs WHERE qtx_group_id = 51"), "0/");
    EXPECT_EQ(TxSQL(tx, "SELECT format('%s:%s:%s', file_id, file_version, is_main) FROM qtxgroup_files WHERE "
                        "qtx_group_id = 51"),
              "0:0:t")
        << "the main file row is written even when empty";
    // Without a git source the row goes.
    bare->GitConfig.reset();
    // Only MainQTX is named, yet the git row is removed: the git source is written along with the
    // main file and needs no name of its own.
    ASSERT_TRUE(tx.QTXGroups.Update(*bare, {"MainQTX"}).ok());
    EXPECT_EQ(TxSQL(tx, "SELECT count(*) FROM git_configs WHERE qtx_group_id = 51"), "0");
  });
}

TEST_F(QTXGroupsRepoTest, UpdateOfNamedFields) {
  RolledBack([&](DBL& tx) {
    // Sets the stamp to a known older time, so that the update's new stamp can be told from it.
    TxSQL(tx, "UPDATE qtx_groups SET updated_at = '2026-01-01 00:00:00+00' WHERE id = 50");
    auto read = tx.QTXGroups.GetByID(0, 50);
    ASSERT_TRUE(read.ok()) << read.err().text();
    ds::QTXGroup g = *read;
    // The name, the deployed flag, the tags and the includes are changed in the record but not
    // named in the update. The checks below find the stored values of all four.
    g.Name = "not-written";
    g.Deployed = false;
    g.Domains = std::vector<ds::Domain>{{.ID = 23}, {.ID = 26}};
    g.TagSets = std::vector<ds::List<ds::Tag>>{};
    g.Includes = std::vector<ds::FileVersion>{};
    auto up = tx.QTXGroups.Update(g, {"Domains"});
    ASSERT_TRUE(up.ok()) << up.err().text();
    EXPECT_EQ(IDsOf(*up->Domains), (std::vector<int64_t>{23, 26}));
    EXPECT_EQ(TxSQL(tx, "SELECT format('%s/%s/%s', name, deployed, updated_at > '2026-01-01 00:00:00+00') FROM "
                        "qtx_groups WHERE id = 50"),
              "web-eu/t/t");
    // Three sets and three file links, as seeded: a list left empty in the record must not clear a
    // table whose field was not named.
    EXPECT_EQ(TxSQL(tx, "SELECT count(*) FROM qtx_group_tags WHERE qtx_group_id = 50"), "3");
    EXPECT_EQ(TxSQL(tx, "SELECT count(*) FROM qtxgroup_files WHERE qtx_group_id = 50"), "3");
  });

  // The read-back follows the record passed in.
  auto stored = Repo().GetByIDWithSourceCertificate(0, 50);
  ASSERT_TRUE(stored.ok()) << stored.err().text();
  // This copy loses its source but keeps its certificate details. The result has no sha either, so
  // details without a source do not lead to the certificate read.
  ds::QTXGroup noSource = *stored;
  noSource.MainQTX.Source.clear();
  ds::QTXGroup noDetails = *stored;
  // Clearing the certificates of all domains leaves the source as the only sign of how the group
  // was read.
  for (ds::Domain& d : *noDetails.Domains) d.Certificate = ds::CertificateTLS{};
  struct Case {
    std::string name;
    ds::QTXGroup given;
    std::string source, sha;
  };
  // Update has no argument for the kind of read-back; it looks at the record. The source and the
  // sha together tell the three reads apart, as only the certificate read gives a sha here.
  const Case cases[] = {
      {"no source: GetByID", noSource, "", ""},
      {"source and certificate details: GetByIDWithSourceCertificate", *stored, "MS4y", "sha-db"},
      {"source without certificate details: GetByIDWithSource", noDetails, "MS4y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a transaction of its own, so none of them sees the write of another.
    RolledBack([&](DBL& tx) {
      auto up = tx.QTXGroups.Update(c.given, {"Name"});
      ASSERT_TRUE(up.ok()) << up.err().text();
      EXPECT_EQ(up->MainQTX.Source, c.source);
      EXPECT_EQ(DomainOf(*up, 21)->Certificate.SHA, c.sha);
    });
  }
}

// Field names and the id are checked before the first write. Domains is a valid name beside the
// unknown Foo, so a check made field by field while writing would have sent statements already.
TEST_F(QTXGroupsRepoTest, RefusalsSendNothing) {
  auto stored = Repo().GetByID(0, 50);
  ASSERT_TRUE(stored.ok()) << stored.err().text();
  struct Case {
    std::string name;
    std::function<helpers::Error()> call;
    std::string want;
  };
  const Case cases[] = {
      {"an unknown field", [&] { return Repo().Update(*stored, {"Domains", "Foo"}).err(); },
       "struct field(s) not found: Foo"},
      {"update of id 0", [&] { return Repo().Update(ds::QTXGroup{}, {"Domains"}).err(); }, "missing primary key"},
      {"delete of id 0", [&] { return Repo().Delete(ds::QTXGroup{}); }, "missing primary key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken after the stored group was read, so that read is not counted.
    const int before = counter().statements.load();
    EXPECT_EQ(c.call().text(), c.want);
    EXPECT_EQ(counter().statements.load(), before);
  }
  // The refused update named Domains, and all six links of the group are still there.
  EXPECT_EQ(SQL("SELECT count(*) FROM qtxgroup_domains WHERE qtx_group_id = 50"), "6");
}

TEST_F(QTXGroupsRepoTest, FailureInsideARolledBackTransactionLeavesNothing) {
  // One text with the row counts of five tables. The group below has a domain, a tag set and a
  // main file, so each of these tables would gain a row if the upsert got through.
  const std::string counts =
      "SELECT format('%s/%s/%s/%s/%s', (SELECT count(*) FROM qtx_groups), (SELECT count(*) FROM ownerships), "
      "(SELECT count(*) FROM qtxgroup_domains), (SELECT count(*) FROM qtx_group_tags), (SELECT count(*) FROM "
      "qtxgroup_files))";
  const std::string before = SQL(counts);
  const helpers::Error forced = helpers::Error::New("forced file link failure");
  // An empty error lets a statement pass; only the insert of file links fails. The hook is on the
  // whole pool and so also reaches the connection of the transaction.
  pool().hook.fail = [&](std::string_view sql) {
    return sql.find("INSERT INTO qtxgroup_files") != std::string_view::npos ? forced : helpers::Error();
  };
  ds::QTXGroup g{.Name = "half-made"};
  g.Domains = std::vector<ds::Domain>{{.ID = 20}};
  g.TagSets = std::vector<ds::List<ds::Tag>>{std::vector<ds::Tag>{{.ID = 10}}};
  g.MainQTX = testing::FileAt(1, 1);
  const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome {
    auto made = tx.QTXGroups.Upsert(11, 3, g);
    // The group's row may have been inserted by then, but the failed call does not give out an id
    // that the rollback makes void.
    EXPECT_EQ(made.partial().ID, 0);
    return {500, nullptr, made.err()};
  });
  // Taken off before the counts are read again, and before `forced`, to which the hook holds a
  // reference, goes out of scope.
  pool().hook = {};
  EXPECT_TRUE(o.err.Is(forced)) << o.err.text();
  EXPECT_EQ(o.err.text(), "forced file link failure") << "passed on unwrapped";
  EXPECT_EQ(SQL(counts), before);
}

TEST_F(QTXGroupsRepoTest, AddDomainAndDelete) {
  // Group 53 already has domain 20 from the seed. Adding it again succeeds and leaves one link, so
  // callers need not look first.
  ASSERT_FALSE(Repo().AddDomain(53, 20));
  ASSERT_FALSE(Repo().AddDomain(53, 21));
  EXPECT_EQ(SQL("SELECT string_agg(domain_id::text, ',' ORDER BY domain_id) FROM qtxgroup_domains WHERE "
                "qtx_group_id = 53"),
            "20,21");
  // These writes are not rolled back, so the new link is removed by hand to keep the shared seed
  // as other tests expect it.
  SQL("DELETE FROM qtxgroup_domains WHERE qtx_group_id = 53 AND domain_id = 21");

  // Group 52 with a row in every table the delete clears, statistics, a
  // deploy log and an invalidation.
  SQL("INSERT INTO router_states (qtx_group_id, router_id) VALUES (52, 8);"
      "INSERT INTO qg_states (qtx_group_id, agent_id) VALUES (52, 41);"
      "INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (52, 20);"
      "INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (52, '{10}');"
      "INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES (52, 1, 1, true);"
      "INSERT INTO git_configs (qtx_group_id, git_repo_id) VALUES (52, 4);"
      "INSERT INTO deploy_states (qtx_group_id, agent_id) VALUES (52, 41);"
      "INSERT INTO deploy_files (qtx_group_id, file_id, file_version) VALUES (52, 1, 1);"
      "INSERT INTO deploys (qtx_group_id) VALUES (52);"
      "INSERT INTO deployment_histories (qtx_group_id, agent_id) VALUES (52, 41);"
      "INSERT INTO rolling_upgrade_agents (qtx_group_id, agent_id) VALUES (52, 41);"
      "INSERT INTO rolling_upgrade_files (qtx_group_id, file_id, file_version) VALUES (52, 1, 1);"
      "INSERT INTO rolling_upgrades (qtx_group_id) VALUES (52);"
      "INSERT INTO deploy_logs (qtx_group_id, created_at) VALUES (52, NOW());"
      "INSERT INTO invalidations (qtx_group_id, state) VALUES (52, 1);"
      "INSERT INTO quellor_stat (id, name, agent_id, qtx_group_id, value) VALUES "
      "  (900, 'CORE.cache_hit', 41, 52, 1), (901, 'CORE.cache_hit', 41, 50, 1);"
      "INSERT INTO quellor_stat_values_1m (\"timestamp\", quellor_stat_id, sum, count) VALUES "
      "  (NOW(), 900, 1, 1), (NOW(), 901, 1, 1);");
  // Each entry is the tail of a count query. Statistic 900 belongs to group 52; its values row has
  // no group column and can be found only through that id.
  const std::string tables[] = {"qtx_groups WHERE id = 52",
                                "ownerships WHERE resource_type = 'qtxgroup' AND resource_id = 52",
                                "router_states WHERE qtx_group_id = 52",
                                "qg_states WHERE qtx_group_id = 52",
                                "qtxgroup_domains WHERE qtx_group_id = 52",
                                "qtx_group_tags WHERE qtx_group_id = 52",
                                "qtxgroup_files WHERE qtx_group_id = 52",
                                "git_configs WHERE qtx_group_id = 52",
                                "deploy_states WHERE qtx_group_id = 52",
                                "deploy_files WHERE qtx_group_id = 52",
                                "deploys WHERE qtx_group_id = 52",
                                "deployment_histories WHERE qtx_group_id = 52",
                                "rolling_upgrade_agents WHERE qtx_group_id = 52",
                                "rolling_upgrade_files WHERE qtx_group_id = 52",
                                "rolling_upgrades WHERE qtx_group_id = 52",
                                "quellor_stat WHERE qtx_group_id = 52",
                                "quellor_stat_values_1m WHERE quellor_stat_id = 900"};
  // Puts one count per table side by side, so a string of 17 digits shows at a glance which table
  // differs: a 1 in third place would be router_states.
  auto remaining = [&] {
    std::string out;
    for (const std::string& t : tables) out += SQL("SELECT count(*) FROM " + t);
    return out;
  };
  // Proves that each table has exactly one row to lose. Without it, a table the set-up had missed
  // would pass the check after the delete.
  ASSERT_EQ(remaining(), std::string(17, '1'));

  // The last statement of the batch fails: nothing of it applies.
  const helpers::Error forced = helpers::Error::New("forced rolling upgrade failure");
  // The name is followed by a space, so the match takes this table alone and not one whose name
  // merely begins the same way.
  pool().hook.fail = [&](std::string_view sql) {
    return sql.find("DELETE FROM rolling_upgrades ") != std::string_view::npos ? forced : helpers::Error();
  };
  EXPECT_EQ(Repo().Delete(ds::QTXGroup{.ID = 52}), forced);
  pool().hook = {};
  // The deletes sent before the failing one have to be undone too, so all 17 counts are back at
  // one.
  EXPECT_EQ(remaining(), std::string(17, '1'));

  // The id is the only thing set in the record, and it is all the delete needs.
  ASSERT_FALSE(Repo().Delete(ds::QTXGroup{.ID = 52}));
  EXPECT_EQ(remaining(), std::string(17, '0'));
  // The deploy log and the invalidation of group 52 outlive it. The value of statistic 901, which
  // belongs to group 50, is there to show that the statistics are cleared for one group and not
  // across the table.
  EXPECT_EQ(SQL("SELECT format('%s/%s/%s', (SELECT count(*) FROM deploy_logs WHERE qtx_group_id = 52), (SELECT "
                "count(*) FROM invalidations WHERE qtx_group_id = 52), (SELECT count(*) FROM quellor_stat_values_1m "
                "WHERE quellor_stat_id = 901))"),
            "1/1/1");
  EXPECT_TRUE(Repo().GetByID(0, 52).err().Is(ErrNoRows));
}

}  // namespace
}  // namespace tulmar::dbl
