// The shared-token repository and the deployed-group read of the placement
// guard on a clone of the migrated schema: what each read sees by
// organisation, the nested records (the private token's text blank), the
// writes with their read-back and their refusals before any statement, and
// the tag sets as the migrated tables hold them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/keys.h"
#include "dbl/qtx_groups.h"
#include "dbl/shared_tokens.h"
#include "dbl_test_util.h"
#include "tokens/tokens.h"

namespace tulmar::dbl {
namespace {

// acme (3) owns private token 40 with shared tokens 50 (attached to globex
// and initech) and 51 (attached to nobody); globex owns private token 41
// with shared token 52. Deployed groups 60 (root, acme), 61 (root, globex),
// 62 (not root, acme); group 63 is not deployed. Tag 92 has no tags row,
// so a set of it alone reads empty.
constexpr std::string_view kSharedTokenRows = R"sql(
INSERT INTO orgs (id, name, locked) VALUES (3, 'acme', false), (5, 'globex', true), (6, 'initech', false);
INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES
  (40, 'acme-edge', 'pt-text-40', NOW(), NOW()), (41, 'globex-edge', 'pt-text-41', NOW(), NOW());
INSERT INTO shared_tokens (id, name, token, private_token_id, owner_org_id) VALUES
  (50, 'to-globex', 'st-50', 40, 3), (51, 'to-nobody', 'st-51', 40, 3), (52, 'to-acme', 'st-52', 41, 5);
SELECT setval(pg_get_serial_sequence('shared_tokens', 'id'), 100);
INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (50, 5), (50, 6), (52, 3);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('sharedtoken', 50, 1, 3), ('sharedtoken', 51, 1, 3), ('sharedtoken', 52, 1, 5),
  ('qtxgroup', 60, 1, 3), ('qtxgroup', 61, 1, 5), ('qtxgroup', 62, 1, 3), ('qtxgroup', 63, 1, 3);
INSERT INTO tags (id, name, static, org_id) VALUES (90, 'edge', false, 3), (91, 'eu', true, 0);
INSERT INTO qtx_groups (id, name, root, deployed, routing_rules_id) VALUES
  (60, 'root-acme', true, true, 0), (61, 'root-globex', true, true, 0), (62, 'plain', false, true, 0),
  (63, 'idle', true, false, 0);
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES
  (60, '{91,90}'), (60, '{NULL}'), (61, '{92}'), (61, '{}'), (63, '{90}');
)sql";

// The suite shares one set of rows, and the writing test commits, so it deletes what it made and
// checks that the fixture's links are intact. The fixture's setval gives new tokens ids from 101.
class SharedTokensRepoTest : public testing::SeededReposTest {
 protected:
  static void SetUpTestSuite() { SetUpSeeded(kSharedTokenRows, 3); }
};

// Reports a failed read and returns an empty list rather than dereferencing it. EXPECT is used
// because ASSERT cannot return from a function with a result. Duplicates are kept, so a token that
// came back once per attached organisation would fail the comparison.
std::vector<int64_t> TokenIDs(const helpers::Res<ds::List<ds::SharedToken>>& rows) {
  std::vector<int64_t> out;
  EXPECT_TRUE(rows.ok()) << rows.err().text();
  // The result wraps an optional list: *rows tests whether the list is there, **rows is the
  // vector.
  if (rows.ok() && *rows)
    for (const ds::SharedToken& t : **rows) out.push_back(t.ID);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int64_t> OrgIDs(const ds::List<ds::Org>& orgs) {
  std::vector<int64_t> out;
  for (const ds::Org& o : orgs.value_or(std::vector<ds::Org>{})) out.push_back(o.ID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SharedTokensRepoTest, ReadsByOrganisationTokenAndPrivateToken) {
  using Ids = std::vector<int64_t>;
  const sharedTokens& st = db().SharedTokens;
  // Runs an unfiltered page for one organisation and checks its total on the way. The list must be
  // present even when it is empty, since Items is dereferenced for the size.
  auto page = [&](int64_t org) -> helpers::Res<ds::List<ds::SharedToken>> {
    auto p = st.GetByQuery(org, NewQuery());
    if (!p.ok()) return p.err();
    EXPECT_EQ(p->Total, static_cast<int64_t>(p->Items->size()));
    return p->Items;
  };
  struct Case {
    std::string name;
    std::function<helpers::Res<ds::List<ds::SharedToken>>()> read;
    Ids ids;
  };
  // Token 52 belongs to 5 and is attached to 3, so the page for 3 adds it to its own 50 and 51.
  // GetByOrgID(3) goes by attachment alone and gives just 52. Token 50 has two attachments and
  // must still appear once.
  const Case cases[] = {
      {"every token", [&] { return st.GetAll(); }, {50, 51, 52}},
      {"organisation 0 sees all", [&] { return page(0); }, {50, 51, 52}},
      {"the owner and attached to 52", [&] { return page(3); }, {50, 51, 52}},
      {"globex: its own and attached to 50", [&] { return page(5); }, {50, 52}},
      {"initech: attached only", [&] { return page(6); }, {50}},
      {"an organisation with none", [&] { return page(8); }, {}},
      {"attached only, not owned", [&] { return st.GetByOrgID(3); }, {52}},
      {"of private token 40", [&] { return st.GetByPrivateTokenID(40); }, {50, 51}},
      {"of an unknown private token", [&] { return st.GetByPrivateTokenID(99); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TokenIDs(c.read()), c.ids);
  }

  // Read as organisation 5, which does not own token 50 but is attached to it. That is enough for
  // the token's own text, while the private token's text, stored as pt-text-40, stays blank.
  auto t = st.GetByID(5, 50);
  ASSERT_TRUE(t.ok()) << t.err().text();
  EXPECT_EQ(t->Token, "st-50");
  EXPECT_EQ(t->PrivateTokenID, 40);
  EXPECT_EQ(t->OwnerOrgID, 3);
  EXPECT_EQ(t->PrivateToken.ID, 40);
  EXPECT_EQ(t->PrivateToken.Name, "acme-edge");
  EXPECT_EQ(t->PrivateToken.Token, "");
  EXPECT_EQ(t->OwnerOrg.Name, "acme");
  // The reader sees the other attached organisation, 6, as well as itself.
  EXPECT_EQ(OrgIDs(t->SharedOrgs), (Ids{5, 6}));
  auto none = st.GetByID(0, 51);
  ASSERT_TRUE(none.ok());
  // A token attached to nobody has a list that is present and empty, not a missing one.
  ASSERT_TRUE(none->SharedOrgs.has_value());
  EXPECT_TRUE(none->SharedOrgs->empty());

  // Token 52 exists, but 6 neither owns it nor is attached, and the answer is the same as for the
  // unknown id 99.
  EXPECT_TRUE(st.GetByID(6, 52).err().Is(ErrNoRows));
  EXPECT_TRUE(st.GetByID(0, 99).err().Is(ErrNoRows));
  auto byText = st.GetByToken("st-52");
  ASSERT_TRUE(byText.ok()) << byText.err().text();
  EXPECT_EQ(byText->ID, 52);
  EXPECT_EQ(OrgIDs(byText->SharedOrgs), (Ids{3}));
  // "st-5" is the start of each stored token text, so this shows that the lookup needs the whole
  // text.
  EXPECT_TRUE(st.GetByToken("st-5").err().Is(ErrNoRows));
}

TEST_F(SharedTokensRepoTest, InsertUpdateDeleteAndLinks) {
  const sharedTokens& st = db().SharedTokens;
  // Token and OwnerOrgID are set to values that Insert must not use: the text is generated, and
  // the owner is the organisation argument, 3 and not 9.
  ds::SharedToken in{.Name = "fresh", .Token = "ignored", .PrivateTokenID = 40, .OwnerOrgID = 9};
  auto made = st.Insert(7, 3, in);
  ASSERT_TRUE(made.ok()) << made.err().text();
  EXPECT_GT(made->ID, 100);
  EXPECT_EQ(made->OwnerOrgID, 3);
  EXPECT_EQ(made->PrivateToken.Token, "");
  ASSERT_TRUE(made->Token.starts_with("SHARE-")) << made->Token;
  auto uid = tokens::DecodeUID(made->Token);
  ASSERT_TRUE(uid.ok()) << uid.err().text();
  // The generated text carries the row's own id, so a token stored as row 101 decodes to 101 with
  // type Shared.
  EXPECT_EQ(static_cast<int64_t>(uid->ID), made->ID);
  EXPECT_EQ(uid->Type, ds::TokenType::Shared);
  EXPECT_EQ(SQL(fmt::format("SELECT format('%s/%s', account_id, org_id) FROM ownerships WHERE resource_type = "
                            "'sharedtoken' AND resource_id = {}",
                            made->ID)),
            "7/3");

  ds::SharedToken changed = *made;
  changed.Name = "renamed";
  changed.PrivateTokenID = 41;
  // Changed in the record but not named in the field list, so Update must leave the stored text
  // alone.
  changed.Token = "SHARE-other";
  auto up = st.Update(changed, {"Name", "PrivateTokenID"});
  ASSERT_TRUE(up.ok()) << up.err().text();
  EXPECT_EQ(up->Name, "renamed");
  // The nested record follows the new private token id: 41 is globex-edge, so Update returns a
  // fresh read and not the record passed in.
  EXPECT_EQ(up->PrivateToken.Name, "globex-edge");
  EXPECT_EQ(up->Token, made->Token);

  // Refusals send nothing.
  struct Refusal {
    std::string name;
    std::function<helpers::Error()> call;
    helpers::Error want;
  };
  // The id is checked before the field list: id 0 with no fields gives ErrMissingPrimaryKey, and
  // ErrNoUpdateFields comes only once the id is set.
  const Refusal refusals[] = {
      {"update of id 0", [&] { return st.Update(ds::SharedToken{}, {"Name"}).err(); }, ErrMissingPrimaryKey},
      {"update of id 0 without fields", [&] { return st.Update(ds::SharedToken{}, {}).err(); }, ErrMissingPrimaryKey},
      {"update without fields", [&] { return st.Update(*made, {}).err(); }, ErrNoUpdateFields},
      {"delete of id 0", [&] { return st.Delete(ds::SharedToken{}); }, ErrMissingPrimaryKey},
      {"attach to org 0", [&] { return st.AttachOrg(0, 50); }, ErrMissingPrimaryKey},
      {"attach to token 0", [&] { return st.AttachOrg(5, 0); }, ErrMissingPrimaryKey},
      {"detach from token 0", [&] { return st.DetachOrg(5, 0); }, ErrMissingPrimaryKey},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // Compared with the count after the call, so the statements of earlier steps do not matter.
    const int before = counter().statements.load();
    helpers::Error err = r.call();
    EXPECT_TRUE(err.Is(r.want)) << err.text();
    EXPECT_EQ(counter().statements.load(), before);
  }

  // The organisation comes first and the token second. Both are plain integers, so swapping them
  // would still compile.
  ASSERT_FALSE(st.AttachOrg(5, made->ID));
  ASSERT_FALSE(st.AttachOrg(6, made->ID));
  ASSERT_FALSE(st.DetachOrg(6, made->ID));
  ASSERT_FALSE(st.DetachOrg(8, made->ID));  // not attached: nothing to remove
  EXPECT_EQ(OrgIDs(st.GetByID(0, made->ID)->SharedOrgs), std::vector<int64_t>{5});

  ASSERT_FALSE(st.Delete(*made));
  // The three counts are the token, its links and its ownership row. Organisation 5 is still
  // attached when Delete runs, so the middle count shows that the links are removed too.
  EXPECT_EQ(SQL(fmt::format("SELECT format('%s/%s/%s', (SELECT count(*) FROM shared_tokens WHERE id = {0}), "
                            "(SELECT count(*) FROM sharedtoken_orgs WHERE shared_token_id = {0}), (SELECT count(*) "
                            "FROM ownerships WHERE resource_type = 'sharedtoken' AND resource_id = {0}))",
                            made->ID)),
            "0/0/0");
  // The fixture's own links (50, 5), (50, 6) and (52, 3) remain, so only the deleted token's links
  // went.
  EXPECT_EQ(SQL("SELECT count(*) FROM sharedtoken_orgs"), "3");
}

TEST_F(SharedTokensRepoTest, DeployedGroupsWithTheirTagSets) {
  // A comparable extract of a group, with one inner list of tag ids for each of its tag sets.
  struct Group {
    int64_t id;
    bool root;
    std::vector<std::vector<int64_t>> sets;
    bool operator==(const Group&) const = default;
  };
  auto read = [&](int64_t org, bool deployed) {
    std::vector<Group> out;
    auto groups = db().QTXGroups.GetByStates(org, deployed);
    EXPECT_TRUE(groups.ok()) << groups.err().text();
    for (const ds::QTXGroup& g : groups->value_or(std::vector<ds::QTXGroup>{})) {
      Group got{g.ID, g.Root, {}};
      for (const ds::List<ds::Tag>& set : g.TagSets.value_or(std::vector<ds::List<ds::Tag>>{})) {
        // Added before the tags are looked at, so a set without readable tags still counts as a
        // set.
        got.sets.emplace_back();
        for (const ds::Tag& t : set.value_or(std::vector<ds::Tag>{})) got.sets.back().push_back(t.ID);
      }
      out.push_back(got);
    }
    // Only the groups are sorted. The sets and the tags inside them keep the order of the read,
    // which the comparison therefore checks.
    std::sort(out.begin(), out.end(), [](const Group& a, const Group& b) { return a.id < b.id; });
    return out;
  };
  struct Case {
    std::string name;
    int64_t org;
    bool deployed;
    std::vector<Group> want;
  };
  // Group 60 stores {91,90} and {NULL}, which read as {90, 91} and an empty set. Group 61 has two
  // sets that both read empty, one from the missing tag 92 and one stored empty. Group 62 has no
  // sets at all, which is a different result from having empty ones.
  const Case cases[] = {
      {"every organisation",
       0,
       true,
       {{60, true, {{90, 91}, {}}}, {61, true, {{}, {}}}, {62, false, {}}}},
      {"acme", 3, true, {{60, true, {{90, 91}, {}}}, {62, false, {}}}},
      {"not deployed", 0, false, {{63, true, {{90}}}}},
      {"an organisation without groups", 8, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.org, c.deployed), c.want);
  }
  // The tags carry their rows where there are any.
  auto groups = db().QTXGroups.GetByStates(3, true);
  ASSERT_TRUE(groups.ok());
  // Held by value, so the reference to the tag below does not depend on how long the result of
  // ByID lives.
  const ds::QTXGroup g60 = testing::ByID(**groups).at(60);
  // Second tag of the first set, which is 91 given the order {90, 91}. Its tags row has
  // organisation 0 while the group was read for 3, and it is loaded all the same.
  const ds::Tag& eu = g60.TagSets->at(0)->at(1);
  EXPECT_EQ(eu.Name, "eu");
  EXPECT_TRUE(eu.Static);
}

}  // namespace
}  // namespace tulmar::dbl
