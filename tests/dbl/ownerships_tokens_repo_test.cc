// The ownership and private-token repositories on a clone of the migrated
// schema: which rows each ownership read returns (organisation scoping, the
// types left out, the nested records without secrets), the writes with
// their read-back, the orphan clean-up; a private token's text, its rename,
// and a delete that takes its shared tokens along in one batch.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/keys.h"
#include "dbl/ownerships.h"
#include "dbl/private_tokens.h"
#include "dbl_test_util.h"
#include "tokens/tokens.h"

namespace tulmar::dbl {
namespace {

// Ownership rows 1 to 9: agent 10 of acme (two rows), acme's own org row,
// a perm, a session and a log entry row of no organisation, tag 11 of no
// organisation, agent 12 of globex, and account 1 owned by a gone account
// and organisation. Private token 40 of acme with shared tokens 50 and 51
// (attached to globex), private token 41 of globex.
constexpr std::string_view kOwnershipRows = R"sql(
INSERT INTO orgs (id, name) VALUES (3, 'acme'), (5, 'globex');
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (1, 'root', 1, 'hash-of-root', 'salt-of-root', '{"desk":"4b"}');
INSERT INTO ownerships (id, resource_type, resource_id, account_id, org_id, created_at, updated_at) VALUES
  (1, 'agent', 10, 1, 3, NOW(), NOW()), (2, 'org', 3, 1, 3, NOW(), NOW()), (3, 'perm', 4, 1, 0, NOW(), NOW()),
  (4, 'session', 9, 1, 0, NOW(), NOW()), (5, 'logentry', 8, 1, 0, NOW(), NOW()), (6, 'tag', 11, 1, 0, NOW(), NOW()),
  (7, 'agent', 12, 1, 5, NOW(), NOW()), (8, 'account', 1, 99, 77, NOW(), NOW()), (9, 'agent', 10, 1, 3, NOW(), NOW()),
  (10, 'privatetoken', 40, 1, 3, NOW(), NOW()), (11, 'privatetoken', 41, 1, 5, NOW(), NOW()),
  (12, 'sharedtoken', 50, 1, 3, NOW(), NOW()), (13, 'sharedtoken', 51, 1, 3, NOW(), NOW());
SELECT setval(pg_get_serial_sequence('ownerships', 'id'), 100);
INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES
  (40, 'acme-edge', 'pt-text-40', NOW(), NOW()), (41, 'globex-edge', 'pt-text-41', NOW(), NOW());
SELECT setval(pg_get_serial_sequence('private_tokens', 'id'), 100);
INSERT INTO shared_tokens (id, name, token, private_token_id, owner_org_id) VALUES
  (50, 'to-globex', 'st-50', 40, 3), (51, 'to-nobody', 'st-51', 40, 3);
INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (50, 5);
)sql";

// Seeds the rows once for the whole suite, since gtest calls SetUpTestSuite a single time before
// the first test. The read tests go through db() and compare with exact seeded ids and texts,
// while the tests that write work on the tx that RolledBack hands them. A new test that leaves
// rows behind would change the lists the others expect, so writes belong inside RolledBack.
class OwnershipsTokensRepoTest : public testing::SeededReposTest {
 protected:
  static void SetUpTestSuite() { SetUpSeeded(kOwnershipRows, 3); }
};

// Sorts the ids so that a case states which rows come back and not their order; the debug list
// test, where order matters, does not use it. A failed read is recorded as a failure here and
// gives an empty list, so a case that expects no rows cannot pass on an error.
std::vector<int64_t> IDsOf(const helpers::Res<ds::List<ds::Ownership>>& rows) {
  std::vector<int64_t> out;
  EXPECT_TRUE(rows.ok()) << rows.err().text();
  // The list itself may be null on a successful read, which counts as no rows.
  if (rows.ok() && *rows)
    for (const ds::Ownership& o : **rows) out.push_back(o.ID);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(OwnershipsTokensRepoTest, OwnershipListReads) {
  using Ids = std::vector<int64_t>;
  // The read is held as a callable and run only in the loop, under the trace, so that a failure
  // inside IDsOf also carries the case name.
  struct Case {
    std::string name;
    std::function<helpers::Res<ds::List<ds::Ownership>>()> read;
    Ids ids;
  };
  const ownerships& o = db().Ownerships;
  // Organisation 0 means two things here. ResourcesForOrgID(0) asks for rows of no organisation:
  // of rows 3 to 6, the perm, session and log entry are left out and 6 remains. For
  // GetByResourceIDs and GetByResourceType, 0 lifts the filter, so agents 10 and 12 give rows 1, 7
  // and 9 across acme and globex. Rows 1 and 9 name the same agent and are both returned.
  const Case cases[] = {
      {"organisation 0 owns only the tag", [&] { return o.ResourcesForOrgID(0); }, {6}},
      {"acme without its own org row", [&] { return o.ResourcesForOrgID(3); }, {1, 9, 10, 12, 13}},
      {"globex", [&] { return o.ResourcesForOrgID(5); }, {7, 11}},
      {"no resource ids", [&] { return o.GetByResourceIDs(0, "agent", {}); }, {}},
      {"resource ids in any organisation", [&] { return o.GetByResourceIDs(0, "agent", {10, 12}); }, {1, 7, 9}},
      {"resource ids in globex", [&] { return o.GetByResourceIDs(5, "agent", {10, 12}); }, {7}},
      {"by type", [&] { return o.GetByResourceType(0, "privatetoken"); }, {10, 11}},
      {"by type in acme", [&] { return o.GetByResourceType(3, "privatetoken"); }, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IDsOf(c.read()), c.ids);
  }
}

// Collects the ids in the order returned. The seed gives all rows the same NOW(), so creation time
// cannot tell them apart and the expected order is that of descending ids. Rows 4 and 5 are
// missing, while row 8 stays although its account and organisation do not exist.
TEST_F(OwnershipsTokensRepoTest, OwnershipDebugListIsNewestFirstWithoutSessionsAndAuditRows) {
  auto rows = db().Ownerships.GetForDebug();
  ASSERT_TRUE(rows.ok()) << rows.err().text();
  std::vector<int64_t> ids;
  for (const ds::Ownership& r : **rows) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{13, 12, 11, 10, 9, 8, 7, 6, 3, 2, 1}));
}

TEST_F(OwnershipsTokensRepoTest, OwnershipByIDIsScopedAndNestsNoSecrets) {
  struct Case {
    int64_t org, id;
    bool found;
  };
  // Row 1 belongs to acme (3). Asking as globex (5) gives the same ErrNoRows as the unknown id
  // 999, so a caller cannot tell a foreign row from a missing one. Both found cases read row 1,
  // which is why one set of expected values fits them.
  for (const Case& c : {Case{5, 1, false}, Case{0, 1, true}, Case{3, 1, true}, Case{0, 999, false}}) {
    SCOPED_TRACE(fmt::format("org {} id {}", c.org, c.id));
    auto r = db().Ownerships.GetByID(c.org, c.id);
    if (!c.found) {
      EXPECT_TRUE(r.err().Is(ErrNoRows)) << r.err().text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.err().text();
    EXPECT_EQ(r->ResourceType, "agent");
    EXPECT_EQ(r->Account.Name, "root");
    // The seed gives account 1 a password hash, a salt and attributes, so the empty values show
    // that the read leaves them out. Attributes come back as an empty JSON object, not as an empty
    // string.
    EXPECT_EQ(r->Account.Password, "");
    EXPECT_EQ(r->Account.Salt, "");
    EXPECT_EQ(r->Account.Attributes.text, "{}");
    EXPECT_EQ(r->Org.Name, "acme");
  }
  // Account and organisation gone: the row still reads, both left empty.
  auto orphan = db().Ownerships.GetByID(0, 8);
  // Row 8 names account 99 and organisation 77, which the seed does not have. A join that drops
  // unmatched rows would turn this read into ErrNoRows.
  ASSERT_TRUE(orphan.ok()) << orphan.err().text();
  EXPECT_EQ(orphan->Account, ds::Account{});
  EXPECT_EQ(orphan->Org, ds::Org{});
}

// Upsert goes by the ID: n has none set and becomes a new row, a copy that carries the new id
// changes that row, and an id without a row is not created.
TEST_F(OwnershipsTokensRepoTest, OwnershipWrites) {
  RolledBack([](DBL& tx) {
    ds::Ownership n;
    n.ResourceType = "tag";
    n.ResourceID = 77;
    n.AccountID = 1;
    n.OrgID = 5;
    auto made = tx.Ownerships.Upsert(n);
    ASSERT_TRUE(made.ok()) << made.err().text();
    // The seed sets the sequence to 100, so the next id is 101 or more and cannot collide with
    // rows 1 to 13.
    EXPECT_GT(made->ID, 100);
    EXPECT_TRUE(made->CreatedAt && made->UpdatedAt);
    EXPECT_EQ(made->Account.Name, "root");
    EXPECT_EQ(made->Account.Password, "");
    EXPECT_EQ(made->Org.Name, "globex");

    // An update moves it; an id that does not exist ends in no rows.
    ds::Ownership moved = *made;
    moved.OrgID = 3;
    auto back = tx.Ownerships.Upsert(moved);
    ASSERT_TRUE(back.ok()) << back.err().text();
    // Only OrgID was changed in the copy, whose nested Org still says globex. The name acme
    // therefore comes from the read-back and is not an echo of the input.
    EXPECT_EQ(back->Org.Name, "acme");
    moved.ID = 999;
    EXPECT_TRUE(tx.Ownerships.Upsert(moved).err().Is(ErrNoRows));

    // Both rows of agent 10 go, nothing else.
    ASSERT_FALSE(tx.Ownerships.DeleteByResourceID("agent", 10));
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(id::text, ',' ORDER BY id) FROM ownerships WHERE resource_type = 'agent'"),
              "7");
    // Deleting when no row is left is not an error, so the call can be repeated.
    EXPECT_FALSE(tx.Ownerships.DeleteByResourceID("agent", 10));
  });
}

TEST_F(OwnershipsTokensRepoTest, CleanUpRemovesTheRowsOfDeletedSessions) {
  RolledBack([](DBL& tx) {
    // The seeded ownerships go first: they name resources that were never inserted, such as
    // session 9, and would upset the exact counts below. The three new rows each point at a
    // resource that exists.
    TxSQL(tx,
          "DELETE FROM ownerships; "
          "INSERT INTO domains (id, fqdn) VALUES (5, 'a.example'); "
          "INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token, "
          "id_p_refresh_token, expire) VALUES "
          "(20, 's-20', 1, 3, 1, false, 0, '', '', NOW() + interval '1 day'), "
          "(21, 's-21', 1, 3, 1, false, 0, '', '', NOW() + interval '1 day'); "
          "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES "
          "('session', 20, 1, 3), ('session', 21, 1, 3), ('domain', 5, 1, 3)");
    // The run before the deletion is the control: with all three resources present it must remove
    // nothing, so the two rows removed later are due to the missing sessions.
    auto none = tx.Ownerships.CleanUp();
    ASSERT_TRUE(none.ok()) << none.err().text();
    EXPECT_EQ(none->RowsAffected(), 0);
    TxSQL(tx, "DELETE FROM sessions WHERE id IN (20, 21)");
    auto two = tx.Ownerships.CleanUp();
    ASSERT_TRUE(two.ok()) << two.err().text();
    EXPECT_EQ(two->RowsAffected(), 2);
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(resource_type, ',') FROM ownerships"), "domain");
  });
}

TEST_F(OwnershipsTokensRepoTest, PrivateTokenReadsAreScopedByOwnership) {
  struct Case {
    int64_t org, id;
    bool found;
  };
  // The seeded token rows carry no organisation; the scope comes from ownership rows 10 (token 40,
  // acme) and 11 (token 41, globex).
  for (const Case& c : {Case{0, 40, true}, Case{3, 40, true}, Case{5, 40, false}, Case{3, 41, false}}) {
    SCOPED_TRACE(fmt::format("org {} id {}", c.org, c.id));
    auto t = db().PrivateTokens.GetByID(c.org, c.id);
    if (!c.found) {
      EXPECT_TRUE(t.err().Is(ErrNoRows)) << t.err().text();
      continue;
    }
    ASSERT_TRUE(t.ok()) << t.err().text();
    EXPECT_EQ(t->Token, "pt-text-40");
  }
  auto page = db().PrivateTokens.GetByQuery(5, NewQuery());
  ASSERT_TRUE(page.ok()) << page.err().text();
  EXPECT_EQ(page->Total, 1);
  ASSERT_EQ(page->Items->size(), 1u);
  EXPECT_EQ((*page->Items)[0].ID, 41);
  // GetAll takes no organisation and returns the tokens of both.
  auto all = db().PrivateTokens.GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  EXPECT_EQ((*all)->size(), 2u);
}

TEST_F(OwnershipsTokensRepoTest, PrivateTokenInsertUpdateAndRefusals) {
  RolledBack([](DBL& tx) {
    ds::PrivateToken t;
    t.Name = "edge";
    t.Token = "ignored";
    // The first argument ends up as account_id and the second as org_id of the ownership row that
    // Insert adds, read below as 'privatetoken/1/5'. The text given in t is replaced by a
    // generated one.
    auto made = tx.PrivateTokens.Insert(1, 5, t);
    ASSERT_TRUE(made.ok()) << made.err().text();
    EXPECT_TRUE(made->Token.starts_with("PRIVATE-"));
    auto uid = tokens::DecodeUID(made->Token);
    ASSERT_TRUE(uid.ok()) << uid.err().text();
    // The token text carries the id of its own row, so it cannot be built before that id is known.
    EXPECT_EQ(static_cast<int64_t>(uid->ID), made->ID);
    EXPECT_EQ(uid->Type, ds::TokenType::Private);
    EXPECT_EQ(TxSQL(tx, fmt::format("SELECT format('%s/%s/%s', resource_type, account_id, org_id) FROM ownerships "
                                    "WHERE resource_id = {} AND resource_type = 'privatetoken'",
                                    made->ID)),
              "privatetoken/1/5");

    ds::PrivateToken renamed = *made;
    renamed.Name = "edge-2";
    auto back = tx.PrivateTokens.Update(renamed, {"Name"});
    ASSERT_TRUE(back.ok()) << back.err().text();
    EXPECT_EQ(back->Name, "edge-2");
    EXPECT_EQ(back->Token, made->Token);

    struct Refusal {
      int64_t id;
      std::vector<std::string> fields;
      helpers::Error want;
    };
    // Both cases pass an empty field list. That the first still ends in ErrMissingPrimaryKey shows
    // that the key is checked before the fields.
    for (const Refusal& r : {Refusal{0, {}, ErrMissingPrimaryKey}, Refusal{made->ID, {}, ErrNoUpdateFields}}) {
      ds::PrivateToken x = *made;
      x.ID = r.id;
      EXPECT_TRUE(tx.PrivateTokens.Update(x, r.fields).err().Is(r.want)) << r.want.text();
    }
    EXPECT_TRUE(tx.PrivateTokens.Delete(ds::PrivateToken{}).Is(ErrMissingPrimaryKey));
  });
}

TEST_F(OwnershipsTokensRepoTest, PrivateTokenDeleteTakesItsSharedTokensInOneBatch) {
  RolledBack([](DBL& tx) {
    ds::PrivateToken t;
    t.ID = 40;
    ASSERT_FALSE(tx.PrivateTokens.Delete(t));
    // Token 41 is the one private token left. Shared tokens 50 and 51 hung on token 40, and the
    // link of 50 to globex goes with them, which gives 1/0/0.
    EXPECT_EQ(TxSQL(tx, "SELECT format('%s/%s/%s', (SELECT count(*) FROM private_tokens), "
                        "(SELECT count(*) FROM shared_tokens), (SELECT count(*) FROM sharedtoken_orgs))"),
              "1/0/0");
    // Ownership rows 10, 12 and 13 belonged to the token and its two shared tokens; row 11, for
    // token 41, must stay.
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(id::text, ',' ORDER BY id) FROM ownerships WHERE resource_type IN "
                        "('privatetoken', 'sharedtoken')"),
              "11");
    // A token without shared tokens: the row and its ownership.
    t.ID = 41;
    ASSERT_FALSE(tx.PrivateTokens.Delete(t));
    EXPECT_EQ(TxSQL(tx, "SELECT count(*) FROM ownerships WHERE resource_type = 'privatetoken'"), "0");
  });
}

}  // namespace
}  // namespace tulmar::dbl
