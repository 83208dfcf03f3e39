// The accounts and organisations repositories on a clone of the migrated
// schema: the list reads and what they blank, membership and its end, the
// deletes with what they take and what they keep (their batches statement by
// statement), the organisation writes with the provider move, and what a
// failing batch statement leaves once the caller rolls back.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbl/accounts.h"
#include "dbl/dbl.h"
#include "dbl/keys.h"
#include "dbl/orgs.h"
#include "dbl/stmtgen.h"
#include "dbl_test_util.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;

// Organisations acme (3, provider 40, requires MFA), globex (5), initech (6,
// provider 9) and hooli (8, provider 42). Accounts: alice (12) is in acme
// with role 31 (two ownership rows there, one made by 7) and in globex with
// role 32; bob (13) in acme with the missing role 999; the provider accounts
// 14 and 15 and the local carol (16) in hooli; the provider account 17 in
// acme. Sessions 70 (alice, acme), 71 (alice, globex), 72 (carol, hooli);
// alice made the agent 50 of acme.
constexpr std::string_view kTenancyRows = R"sql(
INSERT INTO orgs (id, name, require_mfa, access_ttl, refresh_ttl, created_at, updated_at) VALUES
  (3, 'acme', true, 60000000000, 3600000000000, '2020-01-02T03:04:05Z', '2020-01-02T03:04:05Z'),
  (5, 'globex', false, 0, 0, '2020-01-02T03:04:05Z', '2020-01-02T03:04:05Z'),
  (6, 'initech', false, 0, 0, '2020-01-02T03:04:05Z', '2020-01-02T03:04:05Z'),
  (8, 'hooli', false, 0, 0, '2020-01-02T03:04:05Z', '2020-01-02T03:04:05Z');
INSERT INTO accounts (id, name, account_type, uid, password, salt, attributes) VALUES
  (12, 'alice', 2, '', 'hash-of-alice', 'salt-of-alice', '{"desk":"4b"}'),
  (13, 'bob', 2, '', 'hash-of-bob', 'salt-of-bob', '{}'),
  (14, 'idp-x', 3, 'x-8', '', '', '{}'), (15, 'idp-y', 3, 'y-8', '', '', '{}'),
  (16, 'carol', 2, '', 'hash-of-carol', 'salt-of-carol', '{"k":1}'),
  (17, 'idp-z', 3, 'z-3', '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES
  (3, 12, 31), (5, 12, 32), (3, 13, 999), (8, 14, 0), (8, 15, 0), (8, 16, 33), (3, 17, 0);
INSERT INTO roles (id, name, org_id) VALUES (31, 'acme-ops', 3), (32, 'globex-view', 5), (33, 'hooli-ops', 8);
INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES
  (31, 'tag', true, false), (31, 'agent', true, true), (31, 'domain', false, true);
INSERT INTO idps (id, org_id, client_id, client_secret, base_url, scopes, identifier, role_required,
                  created_at, updated_at) VALUES
  (40, 3, 'acme-ui', 's-acme', 'http://127.0.0.1:9/idp', 'groups', 'groups', true,
   '2020-01-02T03:04:05Z', '2020-01-02T03:04:05Z'),
  (9, 6, 'initech-ui', 's-initech', 'http://127.0.0.1:9/idp', 'groups', 'groups', false,
   '2020-01-02T03:04:05Z', '2020-01-02T03:04:05Z'),
  (42, 8, 'hooli-ui', 's-hooli', 'http://127.0.0.1:9/idp', '', '', false,
   '2020-01-02T03:04:05Z', '2020-01-02T03:04:05Z');
INSERT INTO idp_uid_roles (idp_id, directory_uid, role_id, position) VALUES
  (40, 'viewers', 31, 3), (40, 'ops', 31, 2), (40, 'admins', 31, 1);
INSERT INTO sessions (id, account_id, org_id, label) VALUES (70, 12, 3, ''), (71, 12, 5, ''), (72, 16, 8, '');
INSERT INTO session_roles (session_id, role_id) VALUES (70, 31), (72, 33);
INSERT INTO perms (id, resource_type, account_id, org_id, read, write) VALUES
  (80, 'agent', 12, 3, true, false), (81, 'agent', 12, 5, true, false), (82, 'tag', 16, 8, true, true);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('org', 3, 1, 3), ('org', 5, 1, 5), ('org', 6, 1, 6), ('org', 8, 1, 8),
  ('account', 12, 1, 3), ('account', 12, 7, 3), ('account', 12, 1, 5), ('account', 13, 1, 3),
  ('account', 14, 1, 8), ('account', 15, 1, 8), ('account', 16, 1, 8), ('account', 17, 1, 3),
  ('session', 70, 12, 3), ('session', 71, 12, 5), ('session', 72, 16, 8),
  ('agent', 50, 12, 3), ('idp', 40, 1, 3), ('idp', 9, 1, 6), ('idp', 42, 1, 8);
INSERT INTO log_entries (key_type, key_id, account_id, org_id, msg) VALUES
  ('account', 12, 12, 3, 'login'), ('org', 8, 16, 8, 'update Org 8');
SELECT setval('orgs_id_seq', 1000);
)sql";

// Two handles reach the same database. The shared one from the base class serves most tests; a
// second one, on its own pool, logs what it sends, so that BatchOf can return the statements of a
// delete word for word. Writes run in transactions that are rolled back or are refused, so the
// seeded rows stay the same for the whole suite and the tests may run in any order.
class TenancyReposTest : public testing::SeededReposTest {
 protected:
  static void SetUpTestSuite() {
    SetUpSeeded(kTenancyRows, 2);
    // The log comes first because the pool is handed a raw pointer to it.
    batchLog_ = std::make_unique<testing::StatementLog>();
    logged_ = std::make_unique<DBL>();
    std::shared_ptr<PgxPool> pool(testing::NewPool(Conninfo(), 1, batchLog_.get()));
    if (Error e = logged_->InitFromDB(pool, "test", false)) ADD_FAILURE() << e.text();
  }
  static void TearDownTestSuite() {
    // The handle goes before the log its pool points to, and both go before the base class tears
    // down its own part.
    logged_.reset();
    batchLog_.reset();
    SeededReposTest::TearDownTestSuite();
  }

  // Runs `work` in a rolled-back transaction of the handle whose batch
  // statements are logged; those statements.
  static std::vector<std::string> BatchOf(const std::function<void(DBL& tx)>& work) {
    std::vector<std::string> out;
    // During runs the whole transaction and gives back what was sent meanwhile. Keeping the
    // "BatchQuery" entries leaves out the snapshot reads that a test makes inside `work`.
    for (const testing::SentStatement& s : batchLog_->During([&] {
           const Outcome o = logged_->Tx.Run([&](DBL& tx) -> Outcome {
             work(tx);
             // The error makes the runner roll back, so `work` may delete seeded rows.
             return {0, nullptr, Error::New("roll back")};
           });
           // Any other text would mean that the transaction itself failed and not that the
           // callback reached its end.
           EXPECT_EQ(o.err.text(), "roll back");
         }))
      if (s.msg == "BatchQuery") out.push_back(s.sql);
    return out;
  }

  // Sorted, so the tests compare which accounts came back and not their order.
  static std::vector<int64_t> IDs(const std::vector<ds::Account>& list) {
    std::vector<int64_t> ids;
    for (const ds::Account& a : list) ids.push_back(a.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The result points into `list`, so the list must outlive it; null when the id is absent.
  static const ds::Org* Find(const std::vector<ds::Org>& list, int64_t id) {
    for (const ds::Org& o : list)
      if (o.ID == id) return &o;
    return nullptr;
  }

 private:
  // Declared static so that one log and one handle serve the whole suite. The log must outlive the
  // handle.
  static inline std::unique_ptr<testing::StatementLog> batchLog_;
  static inline std::unique_ptr<DBL> logged_;
};

TEST_F(TenancyReposTest, AccountListReads) {
  struct Case {
    std::string name;
    std::function<helpers::Res<Page<ds::Account>>()> read;
    std::vector<int64_t> ids;
    // The total counts all matches, not the rows of the page: a limit of 2 over six accounts gives
    // ids 12 and 13 with total 6. An account counts once, so acme has 3 and not 4, although alice
    // has two ownership rows there.
    int64_t total;
  };
  const Case cases[] = {
      // alice has two ownership rows in acme.
      {"one organisation", [] { return db().Accounts.GetByQuerySecure(3, NewQuery()); }, {12, 13, 17}, 3},
      {"a page of all",
       [] {
         Query q = NewQuery();
         // Without an order the limit could pick any two accounts, and the ids could not be
         // asserted.
         q.OrderBy("accounts.id");
         q.Limit(2);
         return db().Accounts.GetByQuerySecure(0, q);
       },
       {12, 13}, 6},
      {"an empty page",
       [] {
         Query q = NewQuery();
         q.Where("accounts.name = ?", "nobody");
         return db().Accounts.GetByQuerySecure(3, q);
       },
       {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset right before the read, so that the count covers this read alone.
    counter().statements = 0;
    auto page = c.read();
    // The page and its total must come from one statement, also when the page is empty.
    EXPECT_EQ(counter().statements.load(), 1);
    ASSERT_TRUE(page.ok()) << page.err().text();
    // Items is dereferenced for the empty page too, so a read without matches must give an empty
    // list and not null.
    EXPECT_EQ(IDs(*page->Items), c.ids);
    EXPECT_EQ(page->Total, c.total);
    // The seed stores a password hash and a salt for alice, bob and carol, and attributes for
    // alice and carol. The blanks therefore show that the read removes them. Attributes become the
    // empty object "{}" and not an empty text.
    for (const ds::Account& a : *page->Items) {
      EXPECT_EQ(a.Password, "");
      EXPECT_EQ(a.Salt, "");
      EXPECT_EQ(a.Attributes.text, "{}") << a.Name;
    }
  }

  auto all = db().Accounts.GetAllSecure();
  ASSERT_TRUE(all.ok()) << all.err().text();
  // The first star opens the result, the second the list, which can be null.
  EXPECT_EQ(IDs(**all), (std::vector<int64_t>{12, 13, 14, 15, 16, 17}));
  for (const ds::Account& a : **all) {
    SCOPED_TRACE(a.Name);
    EXPECT_EQ(a.Password, "");
    EXPECT_EQ(a.Salt, "");
    EXPECT_EQ(a.Attributes.text, "{}");
  }
}

TEST_F(TenancyReposTest, AccountUpsertKeepsAttributesAndAssignTwice) {
  // Both forms of empty attributes mean "keep what is stored". The list reads hand out "{}" in
  // place of the real attributes, so saving such a record would otherwise wipe carol's {"k":1}.
  for (const std::string attributes : {"{}", ""}) {
    SCOPED_TRACE("attributes '" + attributes + "'");
    RolledBack([&](DBL& tx) {
      // Organisation 0 reads the account without tying it to one organisation.
      ds::Account a = tx.Accounts.GetByIDSecure(0, 16).value();
      a.Attributes.text = attributes;
      a.Email = "carol@example.org";
      auto got = tx.Accounts.Upsert(a, 0, 0);
      ASSERT_TRUE(got.ok()) << got.err().text();
      EXPECT_EQ(got->Email, "carol@example.org");
      // The column holds bytes, hence the conversion to text before comparing.
      EXPECT_EQ(TxSQL(tx, "SELECT convert_from(attributes, 'UTF8') FROM accounts WHERE id = 16"), R"({"k":1})");
    });
  }

  // bob starts outside globex. The second assignment replaces the role of the membership but adds
  // another ownership row.
  RolledBack([&](DBL& tx) {
    const ds::Account bob{.ID = 13};
    const ds::Org globex{.ID = 5};
    ASSERT_FALSE(tx.Accounts.AssignToOrg(bob, globex, 32, 7));
    ASSERT_FALSE(tx.Accounts.AssignToOrg(bob, globex, 0, 7));
    // One membership row with the role given last; two rows would read "32,0".
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(role_id::text, ',') FROM org_accounts WHERE org_id = 5 AND account_id = 13"),
              "0");
    // Each call recorded account 7 as the owner, so two equal rows are expected.
    EXPECT_EQ(TxSQL(tx, "SELECT string_agg(account_id::text, ',') FROM ownerships WHERE resource_type = 'account' "
                        "AND resource_id = 13 AND org_id = 5"),
              "7,7");
  });
}

// A snapshot of every row an account or organisation write can touch.
constexpr std::string_view kTenancyState = R"sql(
SELECT concat_ws(' / ',
  (SELECT string_agg(id::text, ',' ORDER BY id) FROM accounts),
  (SELECT string_agg(org_id || ':' || account_id || ':' || role_id, ',' ORDER BY org_id, account_id) FROM org_accounts),
  (SELECT string_agg(id::text, ',' ORDER BY id) FROM perms),
  (SELECT string_agg(id::text, ',' ORDER BY id) FROM sessions),
  (SELECT string_agg(session_id::text, ',' ORDER BY session_id) FROM session_roles),
  (SELECT string_agg(resource_type || resource_id || ':' || account_id || ':' || org_id, ','
                     ORDER BY resource_type, resource_id, account_id, org_id) FROM ownerships),
  (SELECT string_agg(id || ':' || org_id, ',' ORDER BY id) FROM idps),
  (SELECT string_agg(id::text, ',' ORDER BY id) FROM orgs),
  (SELECT string_agg(id::text, ',' ORDER BY id) FROM roles),
  (SELECT COUNT(*)::text FROM idp_uid_roles),
  (SELECT COUNT(*)::text FROM log_entries)))sql";

// The logged statements show placeholders and not the values bound to them. So each case checks
// both the batch text, in order, and the rows left afterwards, which show that the right account
// and organisation were bound.
TEST_F(TenancyReposTest, AccountUnassignAndDelete) {
  struct Case {
    std::string name;
    std::function<Error(DBL& tx)> call;
    std::vector<std::string> batch;
    // The parts follow the order of the selects there, starting with accounts and org_accounts.
    // concat_ws skips NULL, so a table without rows would vanish together with its separator and
    // not leave an empty part.
    std::string after;  // kTenancyState once the call is done
  };
  // In the unassign case two ownership deletes differ in what they select. The first goes by type,
  // owner and organisation and takes session 70, while agent 50, with the same owner and
  // organisation, is kept by its type. The second goes by the account as the resource and takes
  // both rows of alice in acme, whoever made them. Her row in globex has organisation 5 and stays.
  const Case cases[] = {
      {"unassign alice from acme",
       [](DBL& tx) { return tx.Accounts.UnassignFromOrg(ds::Account{.ID = 12}, ds::Org{.ID = 3}); },
       {"DELETE FROM org_accounts WHERE account_id = $1 AND org_id =$2;",
        "DELETE FROM perms WHERE account_id = $1 AND org_id = $2;",
        "DELETE FROM sessions WHERE account_id = $1 AND org_id = $2;",
        "DELETE FROM ownerships WHERE resource_type = $1 AND account_id = $2 AND org_id = $3;",
        "DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2 AND org_id = $3;"},
       // Gone: membership 3:12, perm 80, session 70 and its ownership, the
       // two account rows of alice in acme. The agent alice made stays.
       "12,13,14,15,16,17 / 3:13:999,3:17:0,5:12:32,8:14:0,8:15:0,8:16:33 / 81,82 / 71,72 / 70,72 / "
       "account12:1:5,account13:1:3,account14:1:8,account15:1:8,account16:1:8,account17:1:3,agent50:12:3,"
       "idp9:1:6,idp40:1:3,idp42:1:8,org3:1:3,org5:1:5,org6:1:6,org8:1:8,session71:12:5,session72:16:8 / "
       "9:6,40:3,42:8 / 3,5,6,8 / 31,32,33 / 3 / 2"},
      {"delete alice",
       [](DBL& tx) { return tx.Accounts.Delete(ds::Account{.ID = 12}); },
       {"DELETE FROM org_accounts WHERE account_id = $1;", "DELETE FROM perms WHERE account_id = $1;",
        "DELETE FROM sessions WHERE account_id = $1;", "DELETE FROM accounts WHERE id = $1;",
        "DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;"},
       // Her session_roles row, her sessions' ownerships, the agent she made
       // and her audit entry stay.
       "13,14,15,16,17 / 3:13:999,3:17:0,8:14:0,8:15:0,8:16:33 / 82 / 72 / 70,72 / "
       "account13:1:3,account14:1:8,account15:1:8,account16:1:8,account17:1:3,agent50:12:3,"
       "idp9:1:6,idp40:1:3,idp42:1:8,org3:1:3,org5:1:5,org6:1:6,org8:1:8,session70:12:3,session71:12:5,"
       "session72:16:8 / 9:6,40:3,42:8 / 3,5,6,8 / 31,32,33 / 3 / 2"},
  };
  const std::string before = SQL(std::string(kTenancyState));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot is read inside the transaction, because BatchOf rolls the deletes back before
    // it returns.
    const std::vector<std::string> batch = BatchOf([&](DBL& tx) {
      ASSERT_FALSE(c.call(tx));
      EXPECT_EQ(TxSQL(tx, std::string(kTenancyState)), c.after);
    });
    EXPECT_EQ(batch, c.batch);
    // The rollback restored everything, so the next case starts from the same rows.
    EXPECT_EQ(SQL(std::string(kTenancyState)), before);
  }

  // Without an id the delete is refused before a statement is sent.
  counter().statements = 0;
  EXPECT_TRUE(db().Accounts.Delete(ds::Account{}).Is(ErrMissingPrimaryKey));
  EXPECT_EQ(counter().statements.load(), 0);
}

TEST_F(TenancyReposTest, OrgListReads) {
  // The rights are seeded as tag, agent, domain and expected by resource type, so the read has to
  // sort them.
  const std::vector<ds::AccessRight> kOpsRights = {{"agent", true, true}, {"domain", false, true}, {"tag", true, false}};
  // Seeded as viewers, ops, admins with the positions 3, 2, 1; the list comes back with position 1
  // first.
  const std::vector<ds::UIDToRole> kAcmeList = {{"admins", 31}, {"ops", 31}, {"viewers", 31}};

  // Provider accounts are members of acme (17) and, twice, of hooli.
  Query filtered = NewQuery();
  // The filter names a column of a joined table, not one of the organisations themselves.
  QueryParams params = {{"accounts.account_type", "3"}};
  ASSERT_FALSE(filtered.PopulateFromRequest(params, "orgs"));
  counter().statements = 0;
  auto page = db().Orgs.GetByQuerySecure(0, filtered);
  EXPECT_EQ(counter().statements.load(), 1);
  ASSERT_TRUE(page.ok()) << page.err().text();
  std::vector<int64_t> ids;
  for (const ds::Org& o : *page->Items) ids.push_back(o.ID);
  std::sort(ids.begin(), ids.end());
  // Three memberships match the filter, 17 in acme and 14 and 15 in hooli, but hooli must appear
  // once and count once: the total is 2, not 3.
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 8}));
  EXPECT_EQ(page->Total, 2);

  // A reader bound to organisation 8 gets that one and no other, in the rows as well as in the
  // total.
  auto own = db().Orgs.GetByQuerySecure(8, NewQuery());
  ASSERT_TRUE(own.ok()) << own.err().text();
  ASSERT_EQ(own->Items->size(), 1u);
  EXPECT_EQ((*own->Items)[0].ID, 8);
  EXPECT_EQ(own->Total, 1);

  auto all = db().Orgs.GetAllSecure();
  ASSERT_TRUE(all.ok()) << all.err().text();
  EXPECT_EQ((*all)->size(), 4u);
  struct Case {
    std::string name;
    const ds::Org* org;
  };
  // Both reads must fill acme in the same way. The pointers lead into `page` and `all`, which live
  // until the end of the test.
  const Case lists[] = {
      {"counted list", Find(*page->Items, 3)},
      {"all", Find(**all, 3)},
  };
  for (const Case& c : lists) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.org, nullptr);
    EXPECT_EQ(c.org->IDP.ID, 40);
    // The provider comes with the organisation, but its stored secret is left blank.
    EXPECT_EQ(c.org->IDP.ClientSecret, "");
    EXPECT_EQ(c.org->IDP.UIDToRoles.value_or(std::vector<ds::UIDToRole>{}), kAcmeList);
    ASSERT_TRUE(c.org->Accounts.has_value());
    // The filter of the counted list matched only account 17, yet all three members are here: it
    // chooses organisations and does not thin out their accounts.
    EXPECT_EQ(IDs(*c.org->Accounts), (std::vector<int64_t>{12, 13, 17}));
    for (const ds::Account& a : *c.org->Accounts) {
      SCOPED_TRACE(a.Name);
      EXPECT_EQ(a.Password, "");
      EXPECT_EQ(a.Attributes.text, "{}");
      // alice also has role 32 in globex; within acme she must show role 31 and its rights.
      if (a.ID == 12) {
        EXPECT_EQ(a.Role.ID, 31);
        EXPECT_EQ(a.Role.AccessRights.value_or(std::vector<ds::AccessRight>{}), kOpsRights);
      } else {
        // bob's role 999 has no row and account 17 has role 0. Both give an empty role, and the
        // account stays in the list.
        EXPECT_EQ(a.Role, ds::Role{});
      }
    }
  }
}

TEST_F(TenancyReposTest, OrgIsNameTaken) {
  struct Case {
    int64_t id;
    std::string name;
    bool taken;
  };
  // The id is the organisation that asks and is left out of the search: globex may keep its own
  // name, while 0, a new organisation, and 3 find it taken. Upper and lower case differ, so
  // "Globex" is free.
  const Case cases[] = {{5, "globex", false}, {0, "globex", true}, {3, "globex", true}, {0, "Globex", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.id, c.name));
    auto taken = db().Orgs.IsNameTaken(c.id, c.name);
    ASSERT_TRUE(taken.ok()) << taken.err().text();
    EXPECT_EQ(*taken, c.taken);
  }
}

// acme as stored, in the columns writes may change: name, locked,
// access_ttl, refresh_ttl, require_mfa, whether updated_at moved.
constexpr std::string_view kAcmeRow =
    "SELECT concat_ws(',', name, locked, access_ttl, refresh_ttl, require_mfa, "
    "updated_at > '2020-01-02T03:04:05Z') FROM orgs WHERE id = 3";
// All providers with their owners, so a move shows on both sides. concat_ws keeps empty texts,
// unlike NULL: the empty scopes and identifier of provider 42 show up as adjacent colons.
constexpr std::string_view kProviders =
    "SELECT string_agg(concat_ws(':', id, org_id, client_id, client_secret, base_url, scopes, identifier, "
    "role_required), ',' ORDER BY id) FROM idps";

// Each accepted case names a few fields of a record in which nearly everything differs, then
// compares the whole row and all providers. A field that was written without being named would
// show up at once.
TEST_F(TenancyReposTest, OrgUpdate) {
  // A record whose other fields differ from what is stored: only the named
  // ones may reach the row.
  auto changed = [] {
    ds::Org o;
    o.ID = 3;
    o.Name = "renamed";
    o.Locked = true;
    o.AccessTTL = helpers::Duration{7};
    o.RefreshTTL = helpers::Duration{9};
    o.RequireMFA = false;
    // Provider 9 belongs to initech, so naming "IDP" takes it from another organisation.
    o.IDP.ID = 9;
    o.IDP.ClientID = "not-written";
    o.IDP.ClientSecret = "not-written";
    return o;
  };
  struct Case {
    std::string name;
    std::vector<std::string> fields;
    std::string row, providers;
  };
  // Naming "IDP" moves the link alone: 9 goes from organisation 6 to 3, and acme's former provider
  // 40 is left with organisation 0. The client id and secret in the record are not written. The
  // last "t" shows that updated_at moves even when no other column of acme changes. In the second
  // case the fields are listed with RefreshTTL first, and each value still reaches its own column:
  // 7 for access, 9 for refresh.
  const Case cases[] = {
      {"the provider alone",
       {"IDP"},
       "acme,f,60000000000,3600000000000,t,t",
       "9:3:initech-ui:s-initech:http://127.0.0.1:9/idp:groups:groups:f,"
       "40:0:acme-ui:s-acme:http://127.0.0.1:9/idp:groups:groups:t,"
       "42:8:hooli-ui:s-hooli:http://127.0.0.1:9/idp:::f"},
      {"the two TTLs",
       {"RefreshTTL", "AccessTTL"},
       "acme,f,7,9,t,t",
       "9:6:initech-ui:s-initech:http://127.0.0.1:9/idp:groups:groups:f,"
       "40:3:acme-ui:s-acme:http://127.0.0.1:9/idp:groups:groups:t,"
       "42:8:hooli-ui:s-hooli:http://127.0.0.1:9/idp:::f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RolledBack([&](DBL& tx) {
      auto got = tx.Orgs.Update(changed(), c.fields);
      ASSERT_TRUE(got.ok()) << got.err().text();
      EXPECT_EQ(TxSQL(tx, std::string(kAcmeRow)), c.row);
      EXPECT_EQ(TxSQL(tx, std::string(kProviders)), c.providers);
      // The returned record shows what is stored, not what was passed in. When "IDP" is not named
      // it carries provider 40, although the argument said 9.
      EXPECT_EQ(got->IDP.ID, c.fields[0] == "IDP" ? 9 : 40);
      EXPECT_EQ(got->IDP.ClientSecret, "");
    });
  }

  struct Refused {
    std::string name;
    int64_t id;
    std::vector<std::string> fields;
    std::string error;
  };
  // The last case puts a valid field before the unknown one: the names are checked before anything
  // is written, so "IDP" must not take effect on its own.
  const Refused refused[] = {
      {"id 0", 0, {"IDP"}, "missing primary key"},
      {"no fields", 3, {}, "cannot update without fields to update"},
      {"unknown field", 3, {"IDP", "Nickname"}, "struct field(s) not found: Nickname"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    ds::Org o = changed();
    o.ID = c.id;
    counter().statements = 0;
    EXPECT_EQ(db().Orgs.Update(o, c.fields).err().text(), c.error);
    // All three refusals happen before the database is asked.
    EXPECT_EQ(counter().statements.load(), 0);
  }
  // The same refusals again, now by error identity, which callers can test without comparing
  // texts.
  EXPECT_TRUE(db().Orgs.Update(ds::Org{}, {"Locked"}).err().Is(ErrMissingPrimaryKey));
  EXPECT_TRUE(db().Orgs.Update(ds::Org{.ID = 3}, {}).err().Is(ErrNoUpdateFields));
  EXPECT_TRUE(db().Orgs.Update(ds::Org{.ID = 3}, {"Nickname"}).err().Is(ErrStructFieldNotFound));
}

// Upsert updates when the record has an id and inserts when it has none. In both cases RequireMFA
// is left alone, and the result reports the stored value and not the one passed in.
TEST_F(TenancyReposTest, OrgUpsert) {
  RolledBack([&](DBL& tx) {
    ds::Org o = tx.Orgs.GetByIDSecure(0, 3).value();
    o.Name = "acme-renamed";
    o.Locked = true;
    o.RequireMFA = false;  // never written by Upsert
    // An empty provider in the record must not detach the stored one: the result still carries 40.
    o.IDP = ds::IDP{};
    auto got = tx.Orgs.Upsert(o, 7);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(got->Name, "acme-renamed");
    EXPECT_TRUE(got->RequireMFA);
    EXPECT_EQ(got->IDP.ID, 40);
    EXPECT_EQ(TxSQL(tx, std::string(kAcmeRow)), "acme-renamed,t,60000000000,3600000000000,t,t");
    // The one row is the seeded one; an update records no new owner.
    EXPECT_EQ(TxSQL(tx, "SELECT COUNT(*) FROM ownerships WHERE resource_type = 'org' AND resource_id = 3"), "1");
  });

  struct Case {
    std::string name;
    int64_t account;
    // The new id is not known in advance, so "self" stands for it until the insert has returned.
    std::string ownership;  // "type,resource,account,org"; "" none
  };
  const Case inserts[] = {{"made by 7", 7, "org,self,7,self"}, {"made by nobody", 0, ""}};
  for (const Case& c : inserts) {
    SCOPED_TRACE(c.name);
    RolledBack([&](DBL& tx) {
      ds::Org o;
      o.Name = "umbrella";
      o.AccessTTL = helpers::Duration{60};
      o.RequireMFA = true;
      auto got = tx.Orgs.Upsert(o, c.account);
      ASSERT_TRUE(got.ok()) << got.err().text();
      // The seed sets the sequence to 1000. A rollback does not return sequence values, so the
      // exact id depends on earlier inserts and only the lower bound is certain.
      EXPECT_GT(got->ID, 1000);
      EXPECT_EQ(got->AccessTTL.ns, 60);
      EXPECT_FALSE(got->RequireMFA);
      // A new organisation has an empty list of accounts, not a null one.
      EXPECT_TRUE(got->Accounts.has_value() && got->Accounts->empty());
      const std::string id = std::to_string(got->ID);
      std::string want = c.ownership;
      // Replaces both places, for example "org,self,7,self" with id 1001 gives "org,1001,7,1001".
      // The loop ends because an id holds digits only, and an empty text passes through unchanged.
      for (size_t at; (at = want.find("self")) != std::string::npos;) want.replace(at, 4, id);
      EXPECT_EQ(TxSQL(tx, "SELECT COALESCE(string_agg(concat_ws(',', resource_type, resource_id, account_id, org_id), "
                          "';'), '') FROM ownerships WHERE org_id = " + id),
                want);
      // Reading the organisation as itself depends on its ownership row. Account 0 wrote none, so
      // the new organisation exists but this read does not find it.
      auto seen = tx.Orgs.GetByIDSecure(got->ID, got->ID);
      EXPECT_EQ(seen.ok(), c.account > 0) << seen.err().text();
    });
  }

  // A second organisation of a taken name, past IsNameTaken.
  RolledBack([&](DBL& tx) {
    // This runs in a transaction of its own, because after a refused statement the server accepts
    // no further work in it until the rollback.
    ds::Org o;
    o.Name = "globex";
    auto got = tx.Orgs.Upsert(o, 7);
    ASSERT_TRUE(got.err());
    const PgError* pg = got.err().As<PgError>();
    ASSERT_NE(pg, nullptr) << got.err().text();
    // 23505 is the server's code for a unique violation. The constraint guards the name even when
    // two writers both found it free.
    EXPECT_EQ(pg->Code, "23505");
    EXPECT_EQ(pg->ConstraintName, "uix_orgs_name");
  });
}

TEST_F(TenancyReposTest, OrgDelete) {
  // The statements that every organisation gets, in this order. The last one removes whatever
  // ownership rows are still left for the organisation, whatever their type.
  const std::vector<std::string> kCommon = {
      "DELETE FROM org_accounts WHERE org_id = $1;", "DELETE FROM perms WHERE org_id = $1;",
      "DELETE FROM sessions WHERE org_id = $1;",     "DELETE FROM idps WHERE org_id = $1;",
      "DELETE FROM orgs WHERE id = $1;",             "DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = $2;",
      "DELETE FROM ownerships WHERE org_id = $1;"};
  // Sent first, and only when the organisation has provider accounts. The ids are bound as one
  // list, so a single statement takes 14 and 15 together.
  std::vector<std::string> withAccounts = {
      "DELETE FROM accounts WHERE id = ANY ($1);",
      "DELETE FROM ownerships WHERE resource_type = $1 AND resource_id = ANY ($2);"};
  withAccounts.insert(withAccounts.end(), kCommon.begin(), kCommon.end());

  struct Case {
    std::string name;
    int64_t id;
    std::vector<std::string> batch;
    // For hooli the ownership row of account 16 goes with the final delete by organisation,
    // although carol's account itself stays. initech has no members, so only the organisation, its
    // provider 9 and their two ownership rows go.
    std::string after;
  };
  const Case cases[] = {
      // The provider accounts 14 and 15 go; carol stays without membership,
      // permission or session; her session's role row, the role and the
      // audit entry stay.
      {"hooli", 8, withAccounts,
       "12,13,16,17 / 3:12:31,3:13:999,3:17:0,5:12:32 / 80,81 / 70,71 / 70,72 / "
       "account12:1:3,account12:1:5,account12:7:3,account13:1:3,account17:1:3,agent50:12:3,idp9:1:6,idp40:1:3,"
       "org3:1:3,org5:1:5,org6:1:6,session70:12:3,session71:12:5 / 9:6,40:3 / 3,5,6 / 31,32,33 / 3 / 2"},
      {"initech", 6, kCommon,
       "12,13,14,15,16,17 / 3:12:31,3:13:999,3:17:0,5:12:32,8:14:0,8:15:0,8:16:33 / 80,81,82 / 70,71,72 / 70,72 / "
       "account12:1:3,account12:1:5,account12:7:3,account13:1:3,account14:1:8,account15:1:8,account16:1:8,"
       "account17:1:3,agent50:12:3,idp40:1:3,idp42:1:8,org3:1:3,org5:1:5,org8:1:8,session70:12:3,session71:12:5,"
       "session72:16:8 / 40:3,42:8 / 3,5,8 / 31,32,33 / 3 / 2"},
  };
  const std::string before = SQL(std::string(kTenancyState));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> batch = BatchOf([&](DBL& tx) {
      ASSERT_FALSE(tx.Orgs.Delete(ds::Org{.ID = c.id}));
      EXPECT_EQ(TxSQL(tx, std::string(kTenancyState)), c.after);
    });
    // The batch is compared as a whole: an extra, missing or reordered statement fails the case.
    EXPECT_EQ(batch, c.batch);
    EXPECT_EQ(SQL(std::string(kTenancyState)), before);
  }

  counter().statements = 0;
  EXPECT_TRUE(db().Orgs.Delete(ds::Org{}).Is(ErrMissingPrimaryKey));
  EXPECT_EQ(counter().statements.load(), 0);
}

// Each case breaks one late statement and runs the call through the ordinary runner. The snapshot
// afterwards must equal the one before, so the earlier statements of the same call have to be
// undone as well.
TEST_F(TenancyReposTest, AFailingBatchStatementLeavesNothing) {
  // The server refuses the statement, after those before it in the batch ran.
  auto refused = [](std::string start) {
    testing::Hook h;
    // `start` is captured by copy because the hook outlives the call that built it. An empty
    // optional sends the statement unchanged.
    h.rewrite = [start](std::string_view sql) -> std::optional<std::string> {
      if (sql.starts_with(start)) return "SELECT injected_failure($1, $2, $3)";
      return std::nullopt;
    };
    return h;
  };
  struct Case {
    std::string name;
    testing::Hook hook;
    std::function<Error(DBL& tx)> call;
  };
  // Each prefix has to pick one statement. Unassign has two ownership deletes that both begin with
  // the resource type, so its prefix runs on to resource_id to pass over the first; the account
  // delete has only one and needs no more than the table name. In the update the provider has
  // already moved when "UPDATE orgs" is refused, so the snapshot would show provider 9 under
  // organisation 3 if the move survived.
  const Case cases[] = {
      {"unassign, the last statement", refused("DELETE FROM ownerships WHERE resource_type = $1 AND resource_id"),
       [](DBL& tx) { return tx.Accounts.UnassignFromOrg(ds::Account{.ID = 12}, ds::Org{.ID = 3}); }},
      {"account delete, the last statement", refused("DELETE FROM ownerships"),
       [](DBL& tx) { return tx.Accounts.Delete(ds::Account{.ID = 12}); }},
      {"organisation delete, the last statement", refused("DELETE FROM ownerships WHERE org_id"),
       [](DBL& tx) { return tx.Orgs.Delete(ds::Org{.ID = 8}); }},
      {"organisation update, after the provider moved", refused("UPDATE orgs"),
       [](DBL& tx) { return tx.Orgs.Update(ds::Org{.ID = 3, .IDP = ds::IDP{.ID = 9}}, {"IDP", "Locked"}).err(); }},
  };
  const std::string before = SQL(std::string(kTenancyState));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook is set for this run alone. It is cleared before the snapshot is read and before the
    // next case starts.
    pool().hook = c.hook;
    const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome { return {500, nullptr, c.call(tx)}; });
    pool().hook = {};
    // The server's own error must still be reachable in the outcome.
    EXPECT_TRUE(o.err.As<PgError>() != nullptr) << o.err.text();
    EXPECT_EQ(SQL(std::string(kTenancyState)), before);
  }
}

}  // namespace
}  // namespace tulmar::dbl
