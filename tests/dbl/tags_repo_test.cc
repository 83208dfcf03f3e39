// The tags repository on the real schema: the plain insert that refuses a
// second name in one organisation, the update by id, and the reads.

#include "dbl/tags.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/rows.h"
#include "dbl_test_util.h"
#include "schema_db.h"

namespace tulmar::dbl {
namespace {

class TagsRepoTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    pool_ = std::shared_ptr<Pool>(testing::NewPool(Conninfo(), 2));
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false));
    auto r = pool_->Exec(Context(), "TRUNCATE tags RESTART IDENTITY");
    ASSERT_TRUE(r.ok()) << r.err().text();
  }
  tags& Repo() { return d_.Tags; }

  std::shared_ptr<Pool> pool_;
  DBL d_;
};

ds::Tag TagsRepoTag(std::string name, bool isStatic, int64_t orgID) {
  ds::Tag t;
  t.Name = std::move(name);
  t.Static = isStatic;
  t.OrgID = orgID;
  return t;
}

TEST_F(TagsRepoTest, InsertOncePerOrganisationUpdateByIDAndRead) {
  auto edge = Repo().Upsert(TagsRepoTag("edge", true, 3));
  ASSERT_TRUE(edge.ok()) << edge.err().text();
  EXPECT_EQ(edge->ID, 1);
  EXPECT_TRUE(edge->CreatedAt.has_value());
  // The same name elsewhere is another tag; twice in one organisation the
  // database refuses it.
  ASSERT_TRUE(Repo().Upsert(TagsRepoTag("edge", false, 0)).ok());
  auto twice = Repo().Upsert(TagsRepoTag("edge", false, 3));
  ASSERT_FALSE(twice.ok());
  EXPECT_TRUE(IsUniqueViolation(twice.err())) << twice.err().text();

  ds::Tag renamed = *edge;
  renamed.Name = "edge-eu";
  renamed.Static = false;
  auto updated = Repo().Upsert(renamed);
  ASSERT_TRUE(updated.ok()) << updated.err().text();
  EXPECT_EQ(updated->ID, 1);
  EXPECT_EQ(updated->Name, "edge-eu");
  EXPECT_FALSE(updated->Static);

  auto all = Repo().GetAll();
  ASSERT_TRUE(all.ok() && *all) << all.err().text();
  ASSERT_EQ((*all)->size(), 2u);
  EXPECT_EQ((**all)[0].Name, "edge-eu");
  EXPECT_EQ((**all)[1].OrgID, 0);

  auto found = Repo().GetByOrgName(3, "edge-eu");
  ASSERT_TRUE(found.ok()) << found.err().text();
  EXPECT_EQ(found->ID, 1);
  EXPECT_TRUE(Repo().GetByOrgName(5, "edge-eu").err().Is(ErrNoRows));
}

}  // namespace
}  // namespace tulmar::dbl
