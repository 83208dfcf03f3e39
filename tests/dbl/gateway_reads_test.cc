// The two reads of the gateway snapshot: permission rows of many
// organisations and accounts in one statement, and the deployed domains of
// organisations.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbl/perms_repo.h"
#include "dbl/qtx_groups.h"
#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

// Checks two bulk reads that take lists of ids and answer with at most one statement. The seed
// holds rows that must appear next to ones that must not: an undeployed group, a domain in two
// groups, and an ownership of type domain whose resource id 40 equals a group's id. The tests
// flatten the rows to short strings and compare these, and they measure the statement counter
// around the call.
constexpr std::string_view kGatewaySeed = R"sql(
INSERT INTO orgs (id, name) VALUES (3, 'acme'), (5, 'globex'), (6, 'initech');
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (11, 'erin', 2, 'hash', 'salt', '{}'), (12, 'frank', 2, 'hash', 'salt', '{}');
INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES
  ('agent', 11, 5, true, false), ('tag', 12, 5, true, true), ('agent', 11, 3, true, true),
  ('agent', 12, 6, false, true);
INSERT INTO domains (id, fqdn) VALUES (60, 'shop.globex.example'), (61, 'old.globex.example'),
  (62, 'shop.acme.example'), (63, 'www.globex.example');
INSERT INTO qtx_groups (id, name, deployed) VALUES (40, 'globex-web', true), (41, 'globex-old', false),
  (42, 'acme-web', true), (43, 'globex-www', true);
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (40, 60), (41, 61), (42, 62), (43, 63), (43, 60);
INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES
  ('qtxgroup', 40, 5), ('qtxgroup', 41, 5), ('qtxgroup', 42, 3), ('qtxgroup', 43, 5), ('domain', 40, 6);
)sql";

// The rows are inserted once for the suite, as both tests only read them.
class GatewayReadsTest : public testing::SeededReposTest {
 protected:
  static void SetUpTestSuite() { SetUpSeeded(kGatewaySeed, 2); }
};

TEST_F(GatewayReadsTest, PermsOfOrgsAndAccounts) {
  struct Case {
    std::string name;
    std::vector<int64_t> orgs, accounts;
    std::vector<std::string> want;  // org-account-type
    int statements;
  };
  // A row counts when its organisation and its account are both asked for. For organisations 3 and
  // 5 with account 12, the rows of account 11 drop out and 5-12-tag is left. An empty list on
  // either side means no rows, not an unrestricted read, and sends no statement.
  const Case cases[] = {
      {"both lists", {5, 6}, {11, 12}, {"5-11-agent", "5-12-tag", "6-12-agent"}, 1},
      {"only pairs of both lists", {3, 5}, {12}, {"5-12-tag"}, 1},
      {"no organisations", {}, {11}, {}, 0},
      {"no accounts", {5}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = counter().statements.load();
    auto got = db().Perms.GetForOrgsAccounts(c.orgs, c.accounts);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(counter().statements.load() - before, c.statements);
    std::vector<std::string> rows;
    for (const ds::Perm& p : **got) {
      rows.push_back(fmt::format("{}-{}-{}", p.OrgID, p.AccountID, p.ResourceType));
      EXPECT_EQ(p.Account.ID, p.AccountID);
      // The seed stores a password for both accounts, so an empty one here shows that the read
      // leaves it out of the joined account.
      EXPECT_EQ(p.Account.Password, "");
      EXPECT_EQ(p.Org.ID, p.OrgID);
    }
    // Rows are sorted here because their order is not part of this check.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.want);
  }
}

TEST_F(GatewayReadsTest, DeployedDomainsOfOrgs) {
  struct Case {
    std::string name;
    std::vector<int64_t> orgs;
    std::vector<std::string> want;  // org-group-domain-fqdn
    int statements;
  };
  // Organisation 6 owns no group: its ownership of resource 40 has the type domain. If the read
  // ignored the type, group 40 would turn up for it in the second case.
  const Case cases[] = {
      {"deployed groups only, a domain of two groups twice",
       {5},
       {"5-40-60-shop.globex.example", "5-43-60-shop.globex.example", "5-43-63-www.globex.example"},
       1},
      {"two organisations", {3, 6}, {"3-42-62-shop.acme.example"}, 1},
      {"no ids", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = counter().statements.load();
    auto got = db().QTXGroups.GetDeployedDomainsByOrgIDs(c.orgs);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(counter().statements.load() - before, c.statements);
    std::vector<std::string> rows;
    for (const ds::QGDomains& d : **got)
      rows.push_back(fmt::format("{}-{}-{}-{}", d.OrgID, d.QtxGroupID, d.DomID, d.DomFQDN));
    // Compared without sorting, so the order by organisation, group and domain is checked as well.
    EXPECT_EQ(rows, c.want);
  }
}

}  // namespace
}  // namespace tulmar::dbl
