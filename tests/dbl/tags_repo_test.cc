// The tags repository on the real schema: the plain insert that refuses a
// second name in one organisation and writes the ownership row, the update
// by id, the reads and their visibility, and the delete's in-use check.

#include "dbl/tags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/rows.h"
#include "dbl_test_util.h"
#include "schema_db.h"

namespace tulmar::dbl {
namespace {

// Each test works on empty tables whose id sequences start again at 1, so exact ids can be
// asserted. Rows are written through the repository under test, or by raw SQL where a test needs
// chosen ids. Results are read back through the repository or as one text value. The tests do not
// roll their writes back, so the truncate before each test is what keeps them apart.
class TagsRepoTest : public testing::SeededReposTest {
 protected:
  // The seed statement writes nothing; the tests insert their own rows.
  static void SetUpTestSuite() { SetUpSeeded("SELECT 1", 2); }
  void SetUp() override {
    SeededReposTest::SetUp();
    // RESTART IDENTITY makes the first tag a test inserts number 1 again; without it the ids would
    // run on from the test before.
    Exec("TRUNCATE tags, ownerships, agents, agent_tags, agent_static_tags, routers, router_tags, "
         "qtx_groups, qtx_group_tags, config_sets, config_set_tags RESTART IDENTITY");
  }
  // The trailing SELECT gives a batch of writes a value to compare: "ok" comes back once the
  // statements before it went through.
  static void Exec(const std::string& sql) { EXPECT_EQ(SQL(sql + "; SELECT 'ok'"), "ok") << sql; }
  static std::string Value(const std::string& sql) { return SQL(sql); }
  static tags& Repo() { return db().Tags; }
};

// ID stays 0, which makes Upsert insert rather than update.
ds::Tag TagsRepoTag(std::string name, bool isStatic, int64_t orgID) {
  ds::Tag t;
  t.Name = std::move(name);
  t.Static = isStatic;
  t.OrgID = orgID;
  return t;
}

// Sorted, so that a comparison does not depend on the order of the read. A null list gives an
// empty vector.
std::vector<int64_t> TagsRepoIDs(const ds::List<ds::Tag>& tags) {
  std::vector<int64_t> out;
  for (const ds::Tag& t : tags.value_or(std::vector<ds::Tag>{})) out.push_back(t.ID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(TagsRepoTest, InsertOncePerOrganisationUpdateByIDAndRead) {
  // The organisation comes from the argument, not from the record.
  auto edge = Repo().Upsert(TagsRepoTag("edge", true, 9), 7, 3);
  ASSERT_TRUE(edge.ok()) << edge.err().text();
  EXPECT_EQ(edge->ID, 1);
  EXPECT_EQ(edge->OrgID, 3);
  EXPECT_TRUE(edge->CreatedAt.has_value());
  // Account 7 and organisation 3 are the arguments of the call; the 9 in the record appears
  // nowhere.
  EXPECT_EQ(Value("SELECT resource_type || ':' || resource_id || ':' || account_id || ':' || org_id FROM ownerships"),
            "tag:1:7:3");
  // The same name elsewhere is another tag; twice in one organisation the
  // database refuses it, and the record comes back beside the error.
  ASSERT_TRUE(Repo().Upsert(TagsRepoTag("edge", false, 0), 1, 0).ok());
  auto twice = Repo().Upsert(TagsRepoTag("edge", false, 3), 7, 3);
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(IsUniqueViolation(twice.err())) << twice.err().text();
  EXPECT_EQ(twice.partial().Name, "edge");

  // An update writes name, static and org id as given.
  ds::Tag renamed = *edge;
  renamed.Name = "edge-eu";
  renamed.Static = false;
  // ID 1 selects the update. Both 99s must leave no trace: the organisation stays the record's 3,
  // and no ownership row is added.
  auto updated = Repo().Upsert(renamed, 99, 99);
  ASSERT_TRUE(updated.ok()) << updated.err().text();
  EXPECT_EQ(updated->ID, 1);
  EXPECT_EQ(updated->Name, "edge-eu");
  EXPECT_FALSE(updated->Static);
  EXPECT_EQ(updated->OrgID, 3);
  // One row for each of the two inserts that went through; the refused insert and the update added
  // none.
  EXPECT_EQ(Value("SELECT COUNT(*)::text FROM ownerships"), "2");

  auto all = Repo().GetAll();
  ASSERT_TRUE(all.ok() && *all) << all.err().text();
  EXPECT_EQ(TagsRepoIDs(*all), (std::vector<int64_t>{1, 2}));
  auto found = Repo().GetByOrgAndName(3, "edge-eu");
  ASSERT_TRUE(found.ok()) << found.err().text();
  EXPECT_EQ(TagsRepoIDs(*found), std::vector<int64_t>{1});
  // Organisation 5 neither owns the tag nor finds a global one of that name, so the list is empty
  // and not an error.
  EXPECT_TRUE(TagsRepoIDs(*Repo().GetByOrgAndName(5, "edge-eu")).empty());
}

TEST_F(TagsRepoTest, AnOrganisationSeesGlobalTagsAndItsOwn) {
  Exec("INSERT INTO tags (id, name, org_id) VALUES (1, 'eu', 0), (2, 'us', 5), (3, 'us', 6), (4, 'asia', 6)");
  struct Case {
    int64_t org;
    std::vector<int64_t> listed, named;  // all, and those named "us"
  };
  // Organisation 5 sees the global tag 1 and its own 2, but not the "us" of organisation 6.
  // Organisation 8 owns nothing and is left with tag 1. A reader of organisation 0 is not
  // restricted and sees all four.
  const Case cases[] = {{5, {1, 2}, {2}}, {6, {1, 3, 4}, {3}}, {0, {1, 2, 3, 4}, {2, 3}}, {8, {1}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.org);
    auto page = Repo().GetByQuery(c.org, NewQuery());
    ASSERT_TRUE(page.ok()) << page.err().text();
    EXPECT_EQ(TagsRepoIDs(page->Items), c.listed);
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.listed.size()));
    auto named = Repo().GetByOrgAndName(c.org, "us");
    ASSERT_TRUE(named.ok()) << named.err().text();
    EXPECT_EQ(TagsRepoIDs(*named), c.named);
    // Reading one tag must follow the same visibility as the list: a tag that exists but belongs
    // to another organisation reads as no row.
    for (int64_t id : {1, 2, 3, 4}) {
      const bool visible = std::find(c.listed.begin(), c.listed.end(), id) != c.listed.end();
      auto one = Repo().GetByID(c.org, id);
      EXPECT_EQ(one.ok(), visible) << id;
      if (!visible) EXPECT_TRUE(one.err().Is(ErrNoRows)) << one.err().text();
    }
  }
  // By name alone every organisation's tag of exactly that name.
  EXPECT_EQ(TagsRepoIDs(*Repo().GetByName("us")), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(TagsRepoIDs(*Repo().GetByName("US")).empty());
  // A page: the total counts every visible row.
  Query q = NewQuery();
  q.Limit(1);
  auto page = Repo().GetByQuery(0, q);
  ASSERT_TRUE(page.ok()) << page.err().text();
  EXPECT_EQ(page->Items->size(), 1u);
  EXPECT_EQ(page->Total, 4);
}

TEST_F(TagsRepoTest, DeleteRefusesATagInUseNamingTheFirstKind) {
  // One tag for each kind of use. A group keeps its tags as an array, so the check has to find 8
  // inside {1,8} and not compare a single value.
  Exec("INSERT INTO tags (id, name, org_id) VALUES (7, 'seven', 0), (8, 'eight', 5), (9, 'nine', 5), "
       "(10, 'ten', 5), (11, 'eleven', 5);"
       "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('tag', 9, 1, 5), "
       "('tag', 7, 1, 0);"
       "INSERT INTO agents (id, name, private_token_id, state) VALUES (3, 'edge-a', 0, 1);"
       "INSERT INTO routers (id, name, private_token_id, state) VALUES (4, 'router-a', 0, 1);"
       "INSERT INTO qtx_groups (id, name, deployed) VALUES (12, 'shop', false);"
       "INSERT INTO config_sets (id, name) VALUES (13, 'cfg-a');"
       "INSERT INTO agent_tags (agent_id, tag_id) VALUES (3, 7), (3, 8);"
       "INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (12, '{1,8}');"
       "INSERT INTO agent_static_tags (agent_id, tag_id) VALUES (3, 9);"
       "INSERT INTO router_tags (router_id, tag_id) VALUES (4, 10);"
       "INSERT INTO config_set_tags (config_set_id, tag_id) VALUES (13, 11);");
  struct Case {
    int64_t id;
    std::string err;  // empty: deleted
  };
  const Case cases[] = {
      {7, "in use by agent: (3)edge-a"},
      {8, "in use by qtxgroup: (12)shop"},  // also on agent 3: the group comes first
      {10, "in use by router: (4)router-a"},
      {11, "in use by configSet: (13)cfg-a"},
      {9, ""},  // only an agent's static tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ds::Tag t;
    t.ID = c.id;
    // The record carries nothing but the id, so the refusal's kind, id and name have to come from
    // the database.
    helpers::Error err = Repo().Delete(t);
    EXPECT_EQ(err.text(), c.err);
    const std::string left = Value("SELECT COUNT(*)::text FROM tags WHERE id = " + std::to_string(c.id));
    EXPECT_EQ(left, c.err.empty() ? "0" : "1");
  }
  // The ownership row of tag 9 went with the tag; that of 7 is still there because its delete was
  // refused.
  EXPECT_EQ(Value("SELECT string_agg(resource_id::text, ',') FROM ownerships"), "7");
  // Deleting tag 9 leaves the agent's static row that names it.
  EXPECT_EQ(Value("SELECT agent_id || ':' || tag_id FROM agent_static_tags"), "3:9");

  ds::Tag none;
  none.Name = "unsaved";
  // With id 0 there is nothing to select by. The error starts with a fixed text followed by the
  // record as JSON; rfind from position 0 tests for that prefix.
  const std::string text = Repo().Delete(none).text();
  EXPECT_EQ(text.rfind("cannot delete without primary key, {", 0), 0u) << text;
  EXPECT_NE(text.find("\"name\":\"unsaved\""), std::string::npos) << text;
}

}  // namespace
}  // namespace tulmar::dbl
