// Deployment histories: the report upsert, the domain-narrowed read and
// the clean-up of rows without a group state.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/deployment_histories.h"
#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;

// Groups 1 (domains 10, 11), 2 (domain 11), 3 (domain 12), 4 (none);
// group 9 is gone. Agent 5 ran groups 1 to 4 and 9, agent 6 group 1.
constexpr std::string_view kHistoriesSeed =
    "INSERT INTO qtx_groups (id, name) VALUES (1, 'web'), (2, 'api'), (3, 'img'), (4, 'bare'); "
    "INSERT INTO domains (id, fqdn) VALUES (10, 'www.example.com'), (11, 'api.example.com'), "
    "(12, 'img.example.com'); "
    "INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (1, 10), (1, 11), (2, 11), (3, 12)";
// Run before each test. The truncation covers qg_states too, since CleanRemovesOldRowsWithoutState
// adds a state that would protect a row in a later test. The 2020 stamps are older than any age
// used here.
constexpr std::string_view kHistoriesRows =
    "TRUNCATE deployment_histories, qg_states; "
    "INSERT INTO deployment_histories (agent_id, qtx_group_id, deployed_at) VALUES "
    "(5, 1, '2020-01-01Z'), (5, 2, '2020-01-01Z'), (5, 3, '2020-01-01Z'), (5, 4, '2020-01-01Z'), "
    "(5, 9, '2020-01-01Z'), (6, 1, '2020-01-01Z')";

// Groups and domains are seeded once for the suite because the tests only read them. The history
// rows are what the tests change, so SetUp rebuilds them each time.
class DeploymentHistoriesTest : public testing::SeededReposTest {
 protected:
  static void SetUpTestSuite() { SetUpSeeded(kHistoriesSeed, 2); }
  void SetUp() override {
    SeededReposTest::SetUp();
    SQL(std::string(kHistoriesRows));
  }
};

TEST_F(DeploymentHistoriesTest, InsertKeepsOneRowWithTheLaterTime) {
  const ds::Agent agent{.ID = 6};
  auto report = [](int64_t group) {
    ds::QTXDeploy d;
    d.QTXGroupID = group;
    return d;
  };
  // Agent 6 already has a 2020 row for group 1, so this call must update it, as must the repeat
  // below. The report for group 2 finds no row and adds one.
  ASSERT_FALSE(db().DeploymentHistories.Insert(report(1), agent));
  const std::string first = SQL("SELECT deployed_at FROM deployment_histories WHERE agent_id = 6");
  ASSERT_FALSE(db().DeploymentHistories.Insert(report(1), agent));
  ASSERT_FALSE(db().DeploymentHistories.Insert(report(2), agent));
  // The list shows both the number of rows and their age: a second row for group 1 would give
  // "1:t,1:t,2:t", and a stamp left at 2020 would give "1:f".
  EXPECT_EQ(SQL("SELECT string_agg(format('%s:%s', qtx_group_id, deployed_at > now() - interval '1 hour'), ',' "
                "ORDER BY qtx_group_id) FROM deployment_histories WHERE agent_id = 6"),
            "1:t,2:t");
  // Uses >= because two quick reports may carry the same stamp. The rule is that the time never
  // goes back.
  EXPECT_EQ(SQL("SELECT deployed_at >= '" + first + "'::timestamptz FROM deployment_histories WHERE agent_id = 6 AND "
                "qtx_group_id = 1"),
            "t");
}

TEST_F(DeploymentHistoriesTest, ReadByAgentAndDomains) {
  const ds::QTXGroup root{.ID = 1, .Root = true}, plain{.ID = 1};
  auto d = [](int64_t id) { return ds::Domain{.ID = id}; };
  // A root group ignores the domains, so domain 12 still gives all four groups, and ids of 0 do
  // not count as a filter. Domains 10 and 11 both belong to group 1, yet it is listed once. An
  // unknown domain gives nothing, not everything. Group 9 is missing throughout because it has no
  // row in qtx_groups.
  struct Case {
    const char* name;
    const ds::QTXGroup* group;
    std::vector<ds::Domain> domains;
    std::vector<int64_t> want;  // groups of agent 5
  } cases[] = {
      {"no domains", nullptr, {}, {1, 2, 3, 4}},
      {"root group", &root, {d(12)}, {1, 2, 3, 4}},
      {"only id 0", &plain, {d(0), d(0)}, {1, 2, 3, 4}},
      {"one domain", nullptr, {d(12)}, {3}},
      {"two domains of one group", &plain, {d(10), d(11)}, {1, 2}},
      {"unknown domain", nullptr, {d(77)}, {}},
  };
  for (const Case& c : cases) {
    auto rows = db().DeploymentHistories.GetAllByAgentIDAndDomains(5, c.group, c.domains);
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.err().text();
    std::vector<int64_t> got;
    for (const ds::DeploymentHistory& h : **rows) {
      EXPECT_EQ(h.AgentID, 5) << c.name;
      EXPECT_TRUE(h.DeployedAt.has_value()) << c.name;
      got.push_back(h.QTXGroupID);
    }
    // Sorted because the test makes no claim about the order of the read.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(DeploymentHistoriesTest, CleanRemovesOldRowsWithoutState) {
  // Agent 5: group 1 has a state and is old, group 2 is younger than any
  // age (stamped ahead), group 3 is 2 s old, group 4 and 9 years old; agent
  // 6's old row has no state either.
  SQL("INSERT INTO qg_states (qtx_group_id, agent_id) VALUES (1, 5); "
      "UPDATE deployment_histories SET deployed_at = CASE qtx_group_id WHEN 2 THEN now() + interval '1 hour' "
      "WHEN 3 THEN now() - interval '2 s' ELSE deployed_at END WHERE agent_id = 5");
  // With an age of 1.5 s, group 3's row at 2 s is old enough to go, along with groups 4 and 9.
  // Group 1 stays because of its state, but only for agent 5: agent 6's row for the same group
  // goes, so the state must match both agent and group.
  ASSERT_FALSE(db().DeploymentHistories.Clean(helpers::Duration{1500 * helpers::Duration::kMillisecond}));
  EXPECT_EQ(SQL("SELECT string_agg(format('%s:%s', agent_id, qtx_group_id), ',' ORDER BY agent_id, qtx_group_id) "
                "FROM deployment_histories"),
            "5:1,5:2");
}

}  // namespace
}  // namespace tulmar::dbl
