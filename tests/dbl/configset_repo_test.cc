// The config set repository on the real schema: one read with the values
// and tags aggregated ('{}' for none), the organisation scope of the list
// read against the reads by owner, the update that keeps created_at and
// the ownership and rewrites values and tags whole, the insert with its
// ownership, the refusals on the table keys, a write whose read-back fails
// inside a transaction, and the delete batch.

#include "dbl/configset.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/keys.h"
#include "dbl/rows.h"
#include "dbl_test_util.h"
#include "ds/json.h"
#include "schema_db.h"
#include "statement_recorder.h"

namespace tulmar::dbl {
namespace {

// Organisation 5 owns sets 1 (tags 1 and 2, two values) and 2 (bare);
// organisation 0 owns the router set 3 and the agent set 4.
constexpr std::string_view kConfigSetSeed = R"sql(
TRUNCATE config_sets, config_values, config_set_tags, tags, ownerships RESTART IDENTITY CASCADE;
INSERT INTO tags (id, name, static, org_id, created_at, updated_at)
VALUES (1, 'edge', false, 5, NOW(), NOW()), (2, 'eu-west', false, 5, NOW(), NOW()),
       (3, 'canary', false, 0, NOW(), NOW());
INSERT INTO config_sets (id, name, type, weight, created_at, updated_at)
VALUES (1, 'edge-agents', 'agent', 10, '2026-01-02 03:04:05+00', '2026-01-02 03:04:05+00'),
       (2, 'bare', 'agent', 1, NOW(), NOW()), (3, 'routers', 'router', 1, NOW(), NOW()),
       (4, 'shared-agents', 'agent', 2, NOW(), NOW());
SELECT setval('config_sets_id_seq', 10);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id)
VALUES ('configset', 1, 7, 5), ('configset', 2, 7, 5), ('configset', 3, 0, 0), ('configset', 4, 0, 0);
INSERT INTO config_values (flag, value, config_set_id) VALUES ('hb-rate', '5s', 1), ('read-only', 'true', 1);
INSERT INTO config_set_tags (tag_id, config_set_id) VALUES (1, 1), (2, 1);
)sql";

std::vector<int64_t> SetIDs(const std::vector<ds::ConfigSet>& sets) { return testing::IDs(sets); }

// Builds values both as input and as expectation. In input the set id is often wrong on purpose,
// because the repository is expected to replace it with the id of the set being written.
ds::ConfigValue Value(int64_t setID, std::string flag, std::string value) {
  ds::ConfigValue v;
  v.ConfigSetID = setID;
  v.Flag = std::move(flag);
  v.Value = std::move(value);
  return v;
}

// An id is enough to link a tag to a set. The name and other fields that come back are read from
// the tags table.
ds::Tag TagID(int64_t id) {
  ds::Tag t;
  t.ID = id;
  return t;
}

// Statements of the repository go through pool_ and are seen by the recorder. SQL() is given the
// connection details instead of the pool, so its checks stay out of the recordings and see
// committed data alone.
class ConfigSetRepoTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    pool_ = std::shared_ptr<Pool>(testing::NewPool(Conninfo(), 4, &recorder_));
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false));
    // The seed ends in an INSERT, which returns no value, so the empty string is the result of a
    // seed that ran through.
    ASSERT_EQ(SQL(std::string(kConfigSetSeed)), "");
  }
  std::string SQL(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
    // The placeholder matches none of the expected values, so a failed query also fails the
    // comparison that uses it.
    return v.ok() ? *v : "<failed>";
  }
  configSets& Repo() { return d_.ConfigSets; }

  testsupport::StatementRecorder recorder_{""};
  std::shared_ptr<Pool> pool_;
  DBL d_;
};

TEST_F(ConfigSetRepoTest, ReadsValuesAndTagsWithTheSetAndEmptyListsForNone) {
  auto bare = Repo().GetByID(0, 2);
  ASSERT_TRUE(bare.ok()) << bare.err().text();
  auto json = ds::Marshal(*bare);
  ASSERT_TRUE(json.ok());
  // Clients must get [] for a set without values or tags, not null; the marshalled text is checked
  // because that difference shows there.
  EXPECT_NE(json->find(R"("configs":[],"tags":[])"), std::string::npos) << *json;

  auto full = Repo().GetByID(0, 1);
  ASSERT_TRUE(full.ok()) << full.err().text();
  EXPECT_EQ(full->Name, "edge-agents");
  EXPECT_EQ(full->Type.value, "agent");
  EXPECT_EQ(full->Weight, 10);
  ASSERT_TRUE(full->CreatedAt.has_value());
  EXPECT_EQ(full->CreatedAt->RFC3339(), "2026-01-02T03:04:05Z");
  ASSERT_TRUE(full->Configs && full->Configs->size() == 2u);
  // The order of the aggregated values is not part of the contract, so they are looked up by flag.
  // The size check above comes first, since operator[] on a map creates a default entry for a
  // missing flag instead of failing.
  std::map<std::string, ds::ConfigValue> byFlag;
  for (const ds::ConfigValue& v : *full->Configs) byFlag[v.Flag] = v;
  EXPECT_EQ(byFlag["hb-rate"], Value(1, "hb-rate", "5s"));
  EXPECT_EQ(byFlag["read-only"], Value(1, "read-only", "true"));
  ASSERT_TRUE(full->Tags.has_value());
  auto tags = testing::ByID(*full->Tags);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[2].Name, "eu-west");
  EXPECT_EQ(tags[2].OrgID, 5);
  EXPECT_TRUE(tags[2].CreatedAt.has_value());

  // An id that doesn't exist and a set owned by another organisation give the same error. A caller
  // can't learn from it that set 1 exists.
  EXPECT_TRUE(Repo().GetByID(0, 99).err().Is(ErrNoRows));
  EXPECT_TRUE(Repo().GetByID(6, 1).err().Is(ErrNoRows)) << "organisation 6 owns no set";
  EXPECT_TRUE(Repo().GetByID(5, 1).ok());
}

TEST_F(ConfigSetRepoTest, ListScopeAgainstReadsByOwner) {
  struct Case {
    std::string name;
    std::function<helpers::Res<ds::List<ds::ConfigSet>>()> read;
    std::vector<int64_t> want;
  };
  // The return type is spelled out because the two returns have different types, an error and a
  // list, and both have to convert to the one result type used by the cases.
  auto page = [this](int64_t org) -> helpers::Res<ds::List<ds::ConfigSet>> {
    auto p = Repo().GetByQuery(org, NewQuery());
    if (!p.ok()) return p.err();
    return p->Items;
  };
  // Organisation 0 means two things here. For the list read it lifts the scope and returns all
  // four sets; for the reads by owner it is an owner like any other and returns just its own sets
  // 3 and 4. Both sets of organisation 5 are agent sets, so asking for its router sets gives an
  // empty list and no error.
  const std::vector<Case> cases = {
      {"list of organisation 0 is every set", [&] { return page(0); }, {1, 2, 3, 4}},
      {"list of organisation 5", [&] { return page(5); }, {1, 2}},
      {"owner 0", [&] { return Repo().GetByOrgID(0); }, {3, 4}},
      {"owner 5", [&] { return Repo().GetByOrgID(5); }, {1, 2}},
      {"owner 0 agent sets", [&] { return Repo().GetByOrgIDComponentType(0, "agent"); }, {4}},
      {"owner 5 router sets", [&] { return Repo().GetByOrgIDComponentType(5, "router"); }, {}},
  };
  for (const Case& c : cases) {
    auto got = c.read();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().text();
    EXPECT_EQ(SetIDs(**got), c.want) << c.name;
  }

  Query q = NewQuery();
  q.Limit(1);
  auto one = Repo().GetByQuery(0, q);
  ASSERT_TRUE(one.ok()) << one.err().text();
  // The total counts all matching sets and not the one row on this page.
  EXPECT_EQ(one->Total, 4);
  EXPECT_EQ(one->Items->size(), 1u);
}

TEST_F(ConfigSetRepoTest, InsertStoresOwnershipAndValuesUnderTheNewID) {
  ds::ConfigSet in;
  in.Name = "canaries";
  in.Type = "router";
  in.Weight = 3;
  // Set 99 doesn't exist. The value must be stored under the id the new set receives, whatever id
  // it carried when it came in.
  in.Configs = std::vector<ds::ConfigValue>{Value(99, "stats-interval", "2m")};
  in.Tags = std::vector<ds::Tag>{TagID(3)};
  // The first argument is the account and the second the organisation, as the ownership row
  // checked below shows. An ID of 0 in the set selects the insert.
  auto out = Repo().Upsert(7, 5, in);
  ASSERT_TRUE(out.ok()) << out.err().text();
  // The seed gives its ids explicitly, which doesn't advance the sequence; its setval call to 10
  // makes 11 the next id.
  EXPECT_EQ(out->ID, 11);
  EXPECT_EQ(out->Name, "canaries");
  EXPECT_TRUE(out->CreatedAt.has_value());
  EXPECT_EQ(*out->Configs, std::vector<ds::ConfigValue>{Value(11, "stats-interval", "2m")});
  ASSERT_EQ(out->Tags->size(), 1u);
  // The input tag had an id and no name, so the name here proves that the returned set was read
  // back from the database.
  EXPECT_EQ((*out->Tags)[0].Name, "canary");
  EXPECT_EQ(SQL("SELECT format('%s/%s/%s', resource_type, account_id, org_id) FROM ownerships WHERE resource_id = 11"),
            "configset/7/5");
  EXPECT_EQ(SQL("SELECT count(*) FROM config_values WHERE config_set_id = 99"), "0");
}

TEST_F(ConfigSetRepoTest, UpdateKeepsCreatedAtAndOwnershipAndRewritesValuesAndTagsWhole) {
  auto before = Repo().GetByID(0, 1);
  ASSERT_TRUE(before.ok()) << before.err().text();
  // Starting from the stored set keeps id 1, and a non-zero id selects the update.
  ds::ConfigSet in = *before;
  in.Name = "edge-agents-eu";
  in.Weight = 11;
  in.Configs = std::vector<ds::ConfigValue>{Value(4, "stats-interval", "30s")};
  in.Tags = std::vector<ds::Tag>{TagID(3)};

  helpers::Res<ds::ConfigSet> out = ds::ConfigSet{};
  // Account 0 and organisation 0 are passed deliberately: an update must not hand the set to them,
  // and the ownership is expected to stay at 7/5.
  auto sent = recorder_.During([&] { out = Repo().Upsert(0, 0, in); });
  ASSERT_TRUE(out.ok()) << out.err().text();
  ASSERT_FALSE(sent.empty());
  // created_at doesn't appear in the statement at all, which is how an update preserves it. The id
  // is bound last, as $4.
  EXPECT_EQ(sent[0].sql, "UPDATE config_sets SET name = $1,type = $2,weight = $3,updated_at = NOW() WHERE id = $4");
  EXPECT_EQ(sent[0].values, (std::vector<std::string>{"edge-agents-eu", "agent", "11", "1"}));

  EXPECT_EQ(out->CreatedAt, before->CreatedAt);
  EXPECT_NE(out->UpdatedAt, before->UpdatedAt);
  EXPECT_EQ(*out->Configs, std::vector<ds::ConfigValue>{Value(1, "stats-interval", "30s")})
      << "a value carrying set 4's id is stored under set 1";
  EXPECT_EQ(testing::IDs(*out->Tags), std::vector<int64_t>{3});
  EXPECT_EQ(SQL("SELECT format('%s/%s', account_id, org_id) FROM ownerships WHERE resource_type = 'configset' AND "
                "resource_id = 1"),
            "7/5");
  // The seed stores no values for set 4, so a count of 0 means that the foreign id in the input
  // was not used.
  EXPECT_EQ(SQL("SELECT count(*) FROM config_values WHERE config_set_id = 4"), "0");

  // An absent list and an empty one have the same effect on a write: the stored rows are removed.
  // A caller who wants to keep the values or tags has to send them again in full.
  in.Configs = std::nullopt;
  in.Tags = std::vector<ds::Tag>{};
  auto emptied = Repo().Upsert(0, 0, in);
  ASSERT_TRUE(emptied.ok()) << emptied.err().text();
  EXPECT_TRUE(emptied->Configs->empty());
  EXPECT_TRUE(emptied->Tags->empty());
}

TEST_F(ConfigSetRepoTest, FailedWritesLeaveTheOutSetAsGiven) {
  struct Case {
    std::string name;
    ds::ConfigSet set;
    std::string key;
  };
  // Without an id this set takes the insert path, while the next one has id 2 and takes the update
  // path. Each then breaks the primary key of a dependent table, so the failure comes after the
  // set itself has been written.
  ds::ConfigSet twiceFlag;
  twiceFlag.Name = "twice";
  twiceFlag.Type = "agent";
  twiceFlag.Configs = std::vector<ds::ConfigValue>{Value(0, "hb-rate", "5s"), Value(0, "hb-rate", "10s")};
  ds::ConfigSet twiceTag;
  twiceTag.ID = 2;
  twiceTag.Name = "bare";
  twiceTag.Type = "agent";
  twiceTag.Tags = std::vector<ds::Tag>{TagID(1), TagID(1)};
  for (const Case& c : std::vector<Case>{{"flag twice", twiceFlag, "config_values_pkey"},
                                         {"tag twice", twiceTag, "config_set_tags_pkey"}}) {
    testing::RunRolledBack(d_, [&](DBL& tx) {
      auto out = tx.ConfigSets.Upsert(7, 5, c.set);
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_NE(out.err().text().find(c.key), std::string::npos) << c.name << ": " << out.err().text();
      ds::ConfigSet want = c.set;
      // The insert had already drawn id 11 when the values failed. PostgreSQL doesn't give
      // sequence numbers back on rollback, so a second inserting case in this table would have to
      // expect 12.
      if (want.ID == 0) want.ID = 11;
      // The partial result still holds the caller's values and tags, duplicates included, and not
      // what was stored up to that point.
      EXPECT_EQ(out.partial(), want) << c.name << ": the set as given, with its new id";
    });
  }
}

TEST_F(ConfigSetRepoTest, UpsertOfAnIDWithoutSetFailsInTheReadBackAndRollsBack) {
  ds::ConfigSet ghost;
  // No set 42 exists. The update matches no row, which is no error in SQL, so the write goes on to
  // the values and tags, and the absence is noticed when the set is read back.
  ghost.ID = 42;
  ghost.Name = "ghost";
  ghost.Type = "agent";
  ghost.Configs = std::vector<ds::ConfigValue>{Value(0, "hb-rate", "5s")};
  ghost.Tags = std::vector<ds::Tag>{TagID(1)};
  testing::RunRolledBack(d_, [&](DBL& tx) {
    auto out = tx.ConfigSets.Upsert(7, 5, ghost);
    EXPECT_TRUE(out.err().Is(ErrNoRows)) << out.err().text();
    // Here the partial result is an empty set, unlike after a failed write, where the input comes
    // back.
    EXPECT_EQ(out.partial(), ds::ConfigSet{});
    // Finding no row is not a database error, so the transaction can still be queried. The value
    // and tag rows for set 42 really are there; the tables accept them without a set, and it takes
    // the caller's rollback to remove them.
    EXPECT_EQ(testing::TxQueryValue(tx, "SELECT count(*) FROM config_values WHERE config_set_id = 42"), "1");
    EXPECT_EQ(testing::TxQueryValue(tx, "SELECT count(*) FROM config_set_tags WHERE config_set_id = 42"), "1");
    EXPECT_EQ(testing::TxQueryValue(tx, "SELECT count(*) FROM config_sets"), "4");
  });
  EXPECT_EQ(SQL("SELECT (SELECT count(*) FROM config_values WHERE config_set_id = 42) + (SELECT count(*) FROM "
                "config_set_tags WHERE config_set_id = 42)"),
            "0");
}

TEST_F(ConfigSetRepoTest, DeleteRemovesTheSetWithItsRowsInOneBatch) {
  ds::ConfigSet none;
  // The id is checked before anything is sent, so a set that was never stored can't trigger the
  // deletes.
  auto sent = recorder_.During([&] { EXPECT_EQ(Repo().Delete(none).text(), "missing primary key"); });
  EXPECT_TRUE(sent.empty()) << "id 0 sends nothing";

  none.ID = 77;
  // Deleting what isn't there succeeds, so repeating a delete does no harm.
  EXPECT_FALSE(Repo().Delete(none)) << "an id without rows";

  ds::ConfigSet one;
  one.ID = 1;
  sent = recorder_.During([&] { EXPECT_FALSE(Repo().Delete(one)); });
  std::vector<std::string> texts;
  for (const auto& s : sent) texts.push_back(s.sql);
  // The dependent rows go first, then the set, and the ownership last. The ownership needs the
  // resource type as well as the id, because other kinds of resource keep their ids in the same
  // table.
  EXPECT_EQ(texts, (std::vector<std::string>{"DELETE FROM config_values WHERE config_set_id = $1;",
                                             "DELETE FROM config_set_tags WHERE config_set_id = $1;",
                                             "DELETE FROM config_sets WHERE id = $1;",
                                             "DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;"}));
  // In the seed all values and tag links belong to set 1, so both tables must be empty now. Counts
  // can't be negative, so a sum of 0 means that each of the four is 0.
  EXPECT_EQ(SQL("SELECT (SELECT count(*) FROM config_values) + (SELECT count(*) FROM config_set_tags) + "
                "(SELECT count(*) FROM ownerships WHERE resource_id = 1) + (SELECT count(*) FROM config_sets WHERE "
                "id = 1)"),
            "0");
  EXPECT_EQ(SQL("SELECT count(*) FROM config_sets"), "3");
}

}  // namespace
}  // namespace tulmar::dbl
