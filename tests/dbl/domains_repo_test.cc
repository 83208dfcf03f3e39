// The domains repository on the real schema: the invalidation lookup with
// its wildcard candidates and organisation scope, the save check's two
// reads, the save with its certificate link (read without key material),
// and the delete of everything that refers to a domain.

#include "dbl/domains.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/keys.h"
#include "dbl/rows.h"
#include "dbl_test_util.h"
#include "ds/json.h"
#include "schema_db.h"

namespace tulmar::dbl {
namespace {

// Runs the domains repository against a seeded database and checks both what it returns and which
// rows it leaves behind. The fixture empties the tables involved before each test, so a test
// inserts its own rows with fixed ids, calls the repository and then reads the tables directly
// with SQL. Expected ids therefore follow from the rows at the top of each test.
class DomainsRepoTest : public testing::SeededReposTest {
 protected:
  static void SetUpTestSuite() { SetUpSeeded("SELECT 1", 2); }
  void SetUp() override {
    SeededReposTest::SetUp();
    // The tests reuse ids such as domain 1, which would collide with rows left by an earlier test.
    // RESTART IDENTITY also resets the id sequences owned by these tables.
    Exec("TRUNCATE domains, ownerships, qtx_groups, qtxgroup_domains, certificates_tls, certificates_location_db, "
         "certificates_resources, routing_rule_exclude_domain, quellor_stat, quellor_stat_values_1m RESTART IDENTITY");
  }
  // The added SELECT gives a batch that ran through the known result "ok"; a different result is
  // reported together with the batch. The check does not stop the test.
  static void Exec(const std::string& sql) { EXPECT_EQ(SQL(sql + "; SELECT 'ok'"), "ok") << sql; }
  static std::string Value(const std::string& sql) { return SQL(sql); }
  static domains& Repo() { return db().Domains; }
};

ds::Domain DomainsRepoDomain(int64_t id, std::string fqdn) {
  ds::Domain d;
  d.ID = id;
  d.FQDN = std::move(fqdn);
  return d;
}

// An unset list and an empty one both give an empty vector here, so a test that cares about the
// difference has to check has_value itself.
std::vector<int64_t> DomainsRepoIDs(const ds::List<ds::Domain>& list) {
  std::vector<int64_t> out;
  for (const ds::Domain& d : list.value_or(std::vector<ds::Domain>{})) out.push_back(d.ID);
  return out;
}

// Entries that match nothing come back unchanged instead of being dropped or failing the call. A
// wildcard match fills in the id of the wildcard's row but keeps the name that was asked for, so
// a.shop.test returns with id 1 and not as *.shop.test.
TEST_F(DomainsRepoTest, InvalidationLookupTakesExactThenWildcardWithinTheOrganisation) {
  Exec("INSERT INTO domains (id, fqdn) VALUES (1, '*.shop.test'), (2, 'a.other.test'), (3, 'shop.test'), "
       "(4, 'b.shop.test');"
       "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('domain', 1, 1, 5), "
       "('domain', 2, 1, 6), ('domain', 3, 1, 5), ('domain', 4, 1, 5)");
  // An org of 0 lifts the organisation scope: domain 2 belongs to organisation 6, so it gets its
  // name for org 0 but stays nameless for org 5.
  struct Case {
    int64_t org;
    ds::Domain asked;
    ds::Domain want;
  };
  // A wildcard stands for the first label alone. For x.a.shop.test the candidate is *.a.shop.test,
  // which has no row, and the existing *.shop.test must not match.
  const Case cases[] = {
      {5, DomainsRepoDomain(0, "a.shop.test"), DomainsRepoDomain(1, "a.shop.test")},      // the wildcard
      {5, DomainsRepoDomain(0, "b.shop.test"), DomainsRepoDomain(4, "b.shop.test")},      // exact first
      {5, DomainsRepoDomain(0, "x.a.shop.test"), DomainsRepoDomain(0, "x.a.shop.test")},  // *.a.shop.test
      {5, DomainsRepoDomain(0, "a.test"), DomainsRepoDomain(0, "a.test")},                // no candidate
      {5, DomainsRepoDomain(0, "shop.test"), DomainsRepoDomain(3, "shop.test")},
      {5, DomainsRepoDomain(2, ""), DomainsRepoDomain(2, "")},  // another organisation's id
      {0, DomainsRepoDomain(2, ""), DomainsRepoDomain(2, "a.other.test")},
      {6, DomainsRepoDomain(0, "a.shop.test"), DomainsRepoDomain(0, "a.shop.test")},
      {0, DomainsRepoDomain(0, ""), DomainsRepoDomain(0, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.FQDN + "/" + std::to_string(c.asked.ID) + " org " + std::to_string(c.org));
    auto got = Repo().GetForInvalidation(std::vector<ds::Domain>{c.asked}, c.org);
    ASSERT_TRUE(got.ok() && *got) << got.err().text();
    ASSERT_EQ((*got)->size(), 1u);
    EXPECT_EQ((**got)[0].ID, c.want.ID);
    EXPECT_EQ((**got)[0].FQDN, c.want.FQDN);
  }
  // Id 9 has no row and is simply absent from the map; it causes no error.
  auto names = Repo().GetNamesByIds({1, 2, 9});
  ASSERT_TRUE(names.ok()) << names.err().text();
  EXPECT_EQ(*names, (std::map<int64_t, std::string>{{1, "*.shop.test"}, {2, "a.other.test"}}));
  EXPECT_EQ(DomainsRepoIDs(*Repo().GetAll(6)), std::vector<int64_t>{2});
  EXPECT_EQ(Repo().GetByFQDN(5, "shop.test")->ID, 3);
  EXPECT_TRUE(Repo().GetByFQDN(6, "shop.test").err().Is(ErrNoRows));
  auto byIDs = Repo().GetByIDs({2, 3});
  ASSERT_TRUE(byIDs.ok()) << byIDs.err().text();
  std::vector<int64_t> ids = DomainsRepoIDs(*byIDs);
  // Sorted first, so the test does not depend on the order in which GetByIDs returns rows.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3}));
}

// The first argument of Validate is the id of the domain being saved. That row is left out of
// Domains, but the groups that use it are still reported, whether deployed or not.
TEST_F(DomainsRepoTest, ValidateFindsTheOtherRowsAndTheServingGroups) {
  Exec("INSERT INTO domains (id, fqdn) VALUES (1, 'a.shop.test'), (2, 'a.shop.test'), (3, 'b.shop.test');"
       "INSERT INTO qtx_groups (id, name, deployed) VALUES (20, 'live', true), (21, 'draft', false), "
       "(22, 'other', true);"
       "INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (20, 1), (21, 1), (21, 2), (22, 3), (22, 1)");
  auto users = Repo().Validate(1, DomainsRepoDomain(0, "a.shop.test"));
  ASSERT_TRUE(users.ok()) << users.err().text();
  // Rows 1 and 2 share the name; row 1 is the one being saved, so 2 is left.
  EXPECT_EQ(DomainsRepoIDs(users->Domains), std::vector<int64_t>{2});
  ASSERT_TRUE(users->QTXGroups.has_value());
  ASSERT_EQ(users->QTXGroups->size(), 3u);
  const std::vector<ds::QTXGroup>& g = *users->QTXGroups;
  EXPECT_EQ(g[0].ID, 20);
  EXPECT_TRUE(g[0].Deployed);
  EXPECT_EQ(DomainsRepoIDs(g[0].Domains), std::vector<int64_t>{1});
  EXPECT_EQ(g[1].Name, "draft");
  EXPECT_FALSE(g[1].Deployed);
  EXPECT_EQ(DomainsRepoIDs(g[1].Domains), (std::vector<int64_t>{1, 2}));
  ASSERT_TRUE(g[1].Domains.has_value());
  EXPECT_EQ((*g[1].Domains)[1].FQDN, "a.shop.test");
  // Only the group's domains of that FQDN.
  EXPECT_EQ(DomainsRepoIDs(g[2].Domains), std::vector<int64_t>{1});
  // Id 0 matches no row, as for a domain not stored yet, so both existing rows with the name are
  // reported.
  auto fresh = Repo().Validate(0, DomainsRepoDomain(0, "a.shop.test"));
  ASSERT_TRUE(fresh.ok()) << fresh.err().text();
  EXPECT_EQ(DomainsRepoIDs(fresh->Domains), (std::vector<int64_t>{1, 2}));

  // This lookup goes by id, as the name is empty here. Domain 1 is in groups 20, 21 and 22, and
  // the undeployed 21 drops out. Domain 2 is in 21 alone, which gives an empty list.
  auto deployed = Repo().InUseByDeployedQG(DomainsRepoDomain(1, ""));
  ASSERT_TRUE(deployed.ok()) << deployed.err().text();
  std::vector<std::string> held;
  for (const ds::QTXGroup& q : deployed->value()) held.push_back(std::to_string(q.ID) + q.Name);
  EXPECT_EQ(held, (std::vector<std::string>{"20live", "22other"}));
  EXPECT_TRUE(Repo().InUseByDeployedQG(DomainsRepoDomain(2, ""))->value().empty());
}

TEST_F(DomainsRepoTest, SaveLinksTheCertificateAndDeleteTakesEverythingAlong) {
  // With the sequence set to 100, the next domain gets id 101. The statistics row for 101 can
  // therefore be seeded before that domain exists, next to one for domain 9 that has to survive
  // the delete.
  Exec("INSERT INTO certificates_tls (id, name, sha, location_type, san) VALUES "
       "(500, 'shop-cert', 'sha-500', 1, '{\"*.shop.test\"}');"
       "INSERT INTO certificates_location_db VALUES (500, 'pem-500', 'key-500', true);"
       "INSERT INTO domains (id, fqdn) VALUES (9, 'keep.test');"
       "SELECT setval('domains_id_seq', 100);"
       "INSERT INTO quellor_stat (id, name, domain_id) VALUES (1, 'CORE.cache_hit', 101), (2, 'CORE.cache_hit', 9);"
       "INSERT INTO quellor_stat_values_1m (quellor_stat_id, \"timestamp\", sum, count) VALUES (1, NOW(), 1, 1), "
       "(2, NOW(), 1, 1)");
  ds::Domain d = DomainsRepoDomain(0, "a.shop.test");
  // Just the certificate's id is set; its name and location type in the result come from the
  // stored certificate.
  d.Certificate.ID = 500;
  auto saved = Repo().Upsert(d, 7, 5);
  ASSERT_TRUE(saved.ok()) << saved.err().text();
  EXPECT_EQ(saved->ID, 101);
  EXPECT_EQ(saved->Certificate.ID, 500);
  EXPECT_EQ(saved->Certificate.Name, "shop-cert");
  EXPECT_EQ(saved->Certificate.LocationType, ds::CertificateLocation::Database);
  // The whole record is searched as JSON, so a secret showing up in some other serialised field
  // would be caught too.
  const std::string json = *ds::Marshal(*saved);
  for (const char* secret : {"pem-500", "key-500", "sha-500"}) EXPECT_EQ(json.find(secret), std::string::npos) << json;
  // Account 7 and organisation 5 are the last two arguments of Upsert. The text covers the whole
  // table, so it also shows that exactly one ownership was written.
  EXPECT_EQ(Value("SELECT string_agg(resource_type || ':' || resource_id || ':' || account_id || ':' || org_id, ',') "
                  "FROM ownerships"),
            "domain:101:7:5");
  // The organisation comes first, then the id: a domain of organisation 5 looks like a missing row
  // to organisation 6.
  auto scoped = Repo().GetByID(6, 101);
  EXPECT_TRUE(scoped.err().Is(ErrNoRows)) << scoped.err().text();

  // An update without a certificate id removes the link.
  ds::Domain plain = *saved;
  plain.FQDN = "b.shop.test";
  plain.Certificate = ds::CertificateTLS();
  auto updated = Repo().Upsert(plain, 7, 5);
  ASSERT_TRUE(updated.ok()) << updated.err().text();
  EXPECT_EQ(updated->FQDN, "b.shop.test");
  EXPECT_EQ(updated->Certificate.ID, 0);
  EXPECT_EQ(Value("SELECT COUNT(*)::text FROM certificates_resources"), "0");

  // The update above removed the link. Without saving the first state again, the check for zero
  // links after the delete would hold before the delete even ran.
  ASSERT_FALSE(Repo().Upsert(*saved, 7, 5).err());  // the link back for the delete
  // Each table gets a row for the deleted domain and one for domain 9, so a delete that takes too
  // much fails the checks as well as one that takes too little.
  Exec("INSERT INTO qtxgroup_domains VALUES (20, 101), (20, 9);"
       "INSERT INTO routing_rule_exclude_domain VALUES (30, 101), (30, 9)");
  const helpers::Error removed = Repo().Delete(*saved);
  ASSERT_FALSE(removed) << removed.text();
  EXPECT_EQ(Value("SELECT string_agg(id::text, ',') FROM domains"), "9");
  for (const char* table : {"qtxgroup_domains", "routing_rule_exclude_domain"})
    EXPECT_EQ(Value(std::string("SELECT string_agg(domain_id::text, ',') FROM ") + table), "9") << table;
  EXPECT_EQ(Value("SELECT COUNT(*)::text FROM certificates_resources"), "0");
  EXPECT_EQ(Value("SELECT COUNT(*)::text FROM ownerships"), "0");
  EXPECT_EQ(Value("SELECT string_agg(domain_id::text, ',') FROM quellor_stat"), "9");
  // These values refer to the statistic and not to the domain: statistic 1 belonged to domain 101
  // and its value goes with it, while statistic 2 of domain 9 keeps its own.
  EXPECT_EQ(Value("SELECT string_agg(quellor_stat_id::text, ',') FROM quellor_stat_values_1m"), "2");
  // A default domain has no id, and the delete is refused instead of running with id 0.
  EXPECT_TRUE(Repo().Delete(ds::Domain()).Is(ErrMissingPrimaryKey));
}

}  // namespace
}  // namespace tulmar::dbl
