// The identity-provider store, and the organisation and role reads that
// embed it, on a clone of the migrated schema: what each read blanks, the
// list order, the overwrite of an insert, the role resets of writes and
// deletes, the ownership a write leaves, and one statement per read.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/idps.h"
#include "dbl/keys.h"
#include "dbl/orgs.h"
#include "dbl/roles.h"
#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;

// acme (3) has provider 40 with the list admins->31, ops->32 (stored out of
// position order), members 20 and 21 (provider accounts, roles 31 and 32),
// 22 (local, role 31) and 24 (provider account whose role 999 is gone).
// globex (5) has member 23 (provider account, role 31) and no provider;
// initech (6) nothing. Provider 41 serves no organisation; 33 is a system
// role.
constexpr std::string_view kIDPRows = R"sql(
INSERT INTO orgs (id, name) VALUES (3, 'acme'), (5, 'globex'), (6, 'initech'), (7, 'umbrella');
INSERT INTO accounts (id, name, account_type, uid, password, salt, attributes) VALUES
  (20, 'idp-a', 3, 'a-3', '', '', '{}'), (21, 'idp-b', 3, 'b-3', '', '', '{}'),
  (22, 'local', 2, '', 'hash-of-local', 'salt-of-local', '{"desk":"4b"}'),
  (23, 'idp-c', 3, 'c-5', '', '', '{}'), (24, 'idp-d', 3, 'd-3', '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES
  (3, 20, 31), (3, 21, 32), (3, 22, 31), (5, 23, 31), (3, 24, 999);
INSERT INTO roles (id, name, org_id) VALUES (31, 'acme-ops', 3), (32, 'acme-view', 3), (33, 'sys', 0),
  (34, 'globex-ops', 5);
INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES
  (31, 'tag', true, false), (31, 'agent', true, true);
INSERT INTO idps (id, org_id, client_id, client_secret, base_url, scopes, identifier, role_required,
                  created_at, updated_at) VALUES
  (40, 3, 'acme-ui', 's-acme', 'http://127.0.0.1:9/idp/manifest.json', 'groups', 'groups', true,
   '2026-01-02T03:04:05Z', '2026-01-02T03:04:05Z'),
  (41, 0, 'spare-ui', 's-spare', 'http://127.0.0.1:9/idp/manifest.json', '', '', false, NOW(), NOW());
INSERT INTO idp_uid_roles (idp_id, directory_uid, role_id, position) VALUES
  (40, 'ops', 32, 2), (40, 'admins', 31, 1);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('idp', 40, 1, 3), ('idp', 41, 1, 5), ('org', 3, 1, 3), ('org', 5, 1, 5),
  ('role', 31, 1, 3), ('role', 32, 1, 3), ('role', 33, 1, 0), ('role', 34, 1, 5);
SELECT setval(pg_get_serial_sequence('idps', 'id'), 100);
)sql";

// A null list and an empty one look the same through this helper, so a test that cares about the
// difference has to check has_value() itself, as ProviderReads does.
std::vector<ds::UIDToRole> List(const ds::IDP& p) { return p.UIDToRoles.value_or(std::vector<ds::UIDToRole>{}); }

// The seeded rows are shared by every test of the suite. A test that writes therefore works inside
// RolledBack, lets its transaction fail, or deletes its rows by hand as
// TwoInsertsForOneOrganisationAtOnce does; anything left behind would change the counts other
// tests expect.
class IDPStoreTest : public testing::SeededReposTest {
 protected:
  // GoogleTest calls this once, before the first test of the suite, not before each test.
  static void SetUpTestSuite() { SetUpSeeded(kIDPRows, 3); }

  // Builds a record without an ID, so Upsert treats it as an insert until the caller sets one. The
  // client id is derived from the organisation: Provider(3, ...) gives "ui-3", which differs from
  // the seeded 'acme-ui' and so shows whether a write reached the row. RoleRequired is left at its
  // default.
  static ds::IDP Provider(int64_t org, std::string secret, std::vector<ds::UIDToRole> list) {
    ds::IDP p;
    p.OrgID = org;
    p.ClientID = "ui-" + std::to_string(org);
    p.ClientSecret = std::move(secret);
    p.BaseURL = "http://127.0.0.1:9/idp/manifest.json";
    p.Scopes = "groups";
    p.Identifier = "groups";
    p.UIDToRoles = std::move(list);
    return p;
  }

  // role_id of account `account` in `org`, read on the transaction.
  static std::string RoleOf(DBL& tx, int64_t org, int64_t account) {
    // The query has to run on tx, since the role resets are not committed and another connection
    // would still see the seeded roles. The value comes back as text, hence comparisons with "31"
    // or "0".
    return TxSQL(tx, fmt::format("SELECT role_id FROM org_accounts WHERE org_id = {} AND account_id = {}", org,
                                 account));
  }
};

// Each case checks three things about one read: that it costs a single statement, that the
// organisation limits what is found, and that the client secret is blank except in the read made
// to return it.
TEST_F(IDPStoreTest, ProviderReads) {
  struct Case {
    std::string name;
    std::function<helpers::Res<ds::IDP>()> read;
    int64_t id;  // 0: no row
    std::string secret;
  };
  // Organisation 0 lifts the limit. Provider 40 belongs to organisation 3, so asking for it as 5
  // must look exactly like asking for a row that does not exist.
  const Case cases[] = {
      {"by id, any organisation", [] { return db().IDPs.GetByIDSecure(0, 40); }, 40, ""},
      {"by id, the owner", [] { return db().IDPs.GetByIDSecure(3, 40); }, 40, ""},
      {"by id, another organisation", [] { return db().IDPs.GetByIDSecure(5, 40); }, 0, ""},
      {"by organisation, with the secret", [] { return db().IDPs.GetByOrgIDInSecure(3); }, 40, "s-acme"},
      {"by organisation without one", [] { return db().IDPs.GetByOrgIDInSecure(6); }, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, with nothing but the read between here and the check, so a second
    // statement for the role list would show up as 2.
    counter().statements = 0;
    auto p = c.read();
    EXPECT_EQ(counter().statements.load(), 1);
    // The statement count was checked before this branch, so a miss may not cost a second
    // statement either. The loop moves on here because a failed result has no provider to look at.
    if (c.id == 0) {
      EXPECT_TRUE(p.err().Is(ErrNoRows)) << p.err().text();
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.err().text();
    EXPECT_EQ(p->ID, c.id);
    EXPECT_EQ(p->ClientSecret, c.secret);
    // The seeds store ops first with position 2 and admins second with position 1, so this order
    // cannot come from insertion. Sorting by name would give the same result; the zeta, alpha,
    // zeta list in the insert test rules that out.
    EXPECT_EQ(List(*p), (std::vector<ds::UIDToRole>{{"admins", 31}, {"ops", 32}}));
    EXPECT_TRUE(p->RoleRequired);
    ASSERT_TRUE(p->CreatedAt.has_value());
    EXPECT_EQ(*p->CreatedAt, testing::At("2026-01-02T03:04:05Z"));
  }

  Query q = NewQuery();
  auto page = db().IDPs.GetByQuerySecure(0, q);
  ASSERT_TRUE(page.ok()) << page.err().text();
  // Without a limit the list holds both seeded providers, including 41, which serves no
  // organisation.
  EXPECT_EQ(page->Total, 2);
  for (const ds::IDP& p : page->Items.value()) {
    EXPECT_EQ(p.ClientSecret, "");
    ASSERT_TRUE(p.UIDToRoles.has_value()) << p.ID;  // none is [], never null
  }
  // Provider 41 has org_id 0 in its own row, but its ownership row names organisation 5. Finding
  // it here shows that the scope is taken from ownerships and not from idps.org_id.
  page = db().IDPs.GetByQuerySecure(5, NewQuery());
  ASSERT_TRUE(page.ok()) << page.err().text();
  ASSERT_EQ(page->Items->size(), 1u);
  EXPECT_EQ(page->Items->at(0).ID, 41);
  EXPECT_TRUE(page->Items->at(0).UIDToRoles->empty());
}

// The record carries no ID, yet a write for organisation 3 must land on its existing row 40,
// because an organisation has at most one provider. For organisation 6, which has none, the same
// call creates a row.
TEST_F(IDPStoreTest, InsertOverwritesTheOrganisationsProvider) {
  RolledBack([](DBL& tx) {
    // The list in written order, whatever the values; no secret keeps it.
    auto p = tx.IDPs.Upsert(22, 3, Provider(3, "", {{"zeta", 32}, {"alpha", 31}, {"zeta", 33}}));
    ASSERT_TRUE(p.ok()) << p.err().text();
    EXPECT_EQ(p->ID, 40);
    // The seeded creation time survives the overwrite; only a new row gets a new one.
    EXPECT_EQ(*p->CreatedAt, testing::At("2026-01-02T03:04:05Z"));
    EXPECT_EQ(p->ClientID, "ui-3");
    // The seed has role_required true and the record leaves it unset. Getting false shows that the
    // field is overwritten like the others, and that only the empty secret means "keep".
    EXPECT_FALSE(p->RoleRequired);
    // The returned record is blanked even when a secret is stored, so the stored value can only be
    // checked with SQL, as below.
    EXPECT_EQ(p->ClientSecret, "");
    // The uid "zeta" appears twice with different roles. Both entries must survive in their
    // places, so the list may be neither sorted nor stripped of duplicates.
    EXPECT_EQ(List(*p), (std::vector<ds::UIDToRole>{{"zeta", 32}, {"alpha", 31}, {"zeta", 33}}));
    EXPECT_EQ(TxSQL(tx, "SELECT client_secret FROM idps WHERE id = 40"), "s-acme");
    EXPECT_EQ(TxSQL(tx, "SELECT count(*) FROM ownerships WHERE resource_type = 'idp' AND resource_id = 40"), "1");

    // A new one for an organisation without: its ownership, by the writer.
    auto fresh = tx.IDPs.Upsert(22, 6, Provider(6, "s-initech", {}));
    ASSERT_TRUE(fresh.ok()) << fresh.err().text();
    // The seeds moved the id sequence to 100, so an id above it can only have been drawn from the
    // sequence.
    EXPECT_GT(fresh->ID, 100);
    EXPECT_TRUE(fresh->UIDToRoles.has_value() && fresh->UIDToRoles->empty());
    // Reads account and organisation as one text: writer 22 and organisation 6 give "22:6".
    EXPECT_EQ(TxSQL(tx, fmt::format("SELECT account_id || ':' || org_id FROM ownerships WHERE resource_type = 'idp' "
                                    "AND resource_id = {}",
                                    fresh->ID)),
              "22:6");
    EXPECT_EQ(TxSQL(tx, fmt::format("SELECT client_secret FROM idps WHERE id = {}", fresh->ID)), "s-initech");
  });
}

TEST_F(IDPStoreTest, UpdateSecretAndOwnership) {
  struct Case {
    std::string name;
    std::string secret;
    int64_t org;
    std::string stored;  // client_secret afterwards
    std::string owner;   // the ownership's organisation afterwards
  };
  // Each case runs in its own rolled back transaction and so starts from secret "s-acme" and owner
  // 3. The last one combines an empty secret with a new organisation: the secret stays while the
  // ownership moves.
  const Case cases[] = {
      {"no secret keeps the stored one", "", 3, "s-acme", "3"},
      {"a secret replaces it", "s-new", 3, "s-new", "3"},
      {"another organisation takes the ownership along", "", 5, "s-acme", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RolledBack([&](DBL& tx) {
      ds::IDP p = Provider(c.org, c.secret, {{"admins", 31}});
      // With the ID set this is an update of row 40. Without it the last case would create a
      // provider for organisation 5, which has none.
      p.ID = 40;
      auto got = tx.IDPs.Upsert(22, c.org, p);
      ASSERT_TRUE(got.ok()) << got.err().text();
      EXPECT_EQ(got->OrgID, c.org);
      EXPECT_EQ(got->ClientSecret, "");
      EXPECT_EQ(TxSQL(tx, "SELECT client_secret FROM idps WHERE id = 40"), c.stored);
      // string_agg joins all owners found, so an old ownership left beside the new one would give
      // two numbers here instead of "5".
      EXPECT_EQ(TxSQL(tx, "SELECT string_agg(org_id::text, ',') FROM ownerships WHERE resource_type = 'idp' AND "
                          "resource_id = 40"),
                c.owner);
      // Reads through the scope of the new organisation, on the same transaction, to show that the
      // moved ownership is the one reads go by.
      EXPECT_TRUE(tx.IDPs.GetByIDSecure(c.org, 40).ok());
    });
  }
}

TEST_F(IDPStoreTest, WritesResetRolesTheListNoLongerGrants) {
  struct Case {
    std::string name;
    std::vector<ds::UIDToRole> list;
    // Roles afterwards of accounts 20, 21, 22 (local) in acme and 23 in globex.
    std::vector<std::string> roles;
  };
  // Only provider accounts of the written organisation may lose a role, and only one the list no
  // longer names. With just ops->32 left, account 20 drops from 31 to 0 and 21 keeps 32. Account
  // 22 keeps 31 because it is local, and 23 keeps 31 because it belongs to globex.
  const Case cases[] = {
      {"role 31 dropped", {{"ops", 32}}, {"0", "32", "31", "31"}},
      {"both kept", {{"ops", 32}, {"admins", 31}}, {"31", "32", "31", "31"}},
      {"empty list", {}, {"0", "0", "31", "31"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RolledBack([&](DBL& tx) {
      ds::IDP p = Provider(3, "", c.list);
      p.ID = 40;
      auto got = tx.IDPs.Upsert(1, 3, p);
      ASSERT_TRUE(got.ok()) << got.err().text();
      EXPECT_EQ(RoleOf(tx, 3, 20), c.roles[0]);
      EXPECT_EQ(RoleOf(tx, 3, 21), c.roles[1]);
      EXPECT_EQ(RoleOf(tx, 3, 22), c.roles[2]);
      // Account 23 has the same type and role as 20 and differs only in its organisation, so it
      // catches a reset that forgets to filter by organisation.
      EXPECT_EQ(RoleOf(tx, 5, 23), c.roles[3]);
    });
  }
}

TEST_F(IDPStoreTest, Delete) {
  counter().statements = 0;
  ds::IDP none;
  // An organisation without an ID is not enough to delete by. The call must refuse before it sends
  // anything, which the statement count of 0 confirms.
  none.OrgID = 3;
  EXPECT_TRUE(db().IDPs.Delete(none).Is(ErrMissingPrimaryKey));
  EXPECT_EQ(counter().statements.load(), 0);

  RolledBack([](DBL& tx) {
    // The record is read first so that it carries its organisation along with its ID; Delete needs
    // both, one for the rows and one for the accounts to reset.
    auto stored = tx.IDPs.GetByIDSecure(0, 40);
    ASSERT_TRUE(stored.ok());
    ASSERT_FALSE(tx.IDPs.Delete(*stored));
    EXPECT_EQ(TxSQL(tx, "SELECT count(*) FROM idps WHERE id = 40"), "0");
    EXPECT_EQ(TxSQL(tx, "SELECT count(*) FROM idp_uid_roles WHERE idp_id = 40"), "0");
    EXPECT_EQ(TxSQL(tx, "SELECT count(*) FROM ownerships WHERE resource_type = 'idp' AND resource_id = 40"), "0");
    EXPECT_EQ(RoleOf(tx, 3, 20), "0");
    EXPECT_EQ(RoleOf(tx, 3, 21), "0");
    EXPECT_EQ(RoleOf(tx, 3, 22), "31");  // local
    EXPECT_EQ(RoleOf(tx, 5, 23), "31");  // another organisation
  });

  // A provider of no organisation touches no account.
  std::vector<std::string> sent;
  // The hook only records here: returning nullopt leaves the statement as it is.
  pool().hook.rewrite = [&](std::string_view sql) -> std::optional<std::string> {
    sent.emplace_back(sql);
    return std::nullopt;
  };
  RolledBack([](DBL& tx) {
    auto stored = tx.IDPs.GetByIDSecure(0, 41);
    ASSERT_TRUE(stored.ok());
    ASSERT_FALSE(tx.IDPs.Delete(*stored));
    EXPECT_EQ(TxSQL(tx, "SELECT count(*) FROM idps WHERE id = 41"), "0");
  });
  // The pool outlives this test and the hook refers to the local `sent`, so it has to be removed
  // before the function ends. An ASSERT failing inside the lambda above only leaves the lambda, so
  // this line is still reached.
  pool().hook = {};
  for (const std::string& s : sent) EXPECT_EQ(s.find("org_accounts"), std::string::npos) << s;
}

TEST_F(IDPStoreTest, AFailingStatementRollsEverythingBack) {
  // The role list is written after the provider row, so failing its insert leaves a half-finished
  // write for the transaction to take back.
  pool().hook.fail = [](std::string_view sql) {
    return sql.starts_with("INSERT INTO idp_uid_roles") ? Error::New("injected failure") : Error();
  };
  ds::IDP reached;
  const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome {
    auto got = tx.IDPs.Upsert(1, 7, Provider(7, "s-umbrella", {{"admins", 33}}));
    reached = got.partial();
    // The error decides the rollback, not the 500: the next test returns 500 with an empty error
    // and its rows stay.
    return {500, nullptr, got.err()};
  });
  pool().hook = {};
  EXPECT_EQ(o.err.text(), "injected failure");
  EXPECT_GT(reached.ID, 0);  // the id reached before the failure
  EXPECT_EQ(SQL("SELECT count(*) FROM idps WHERE org_id = 7"), "0");
  // The provider row is gone by now, so the ownership can only be looked for by the id saved in
  // `reached`.
  EXPECT_EQ(SQL(fmt::format("SELECT count(*) FROM ownerships WHERE resource_type = 'idp' AND resource_id = {}",
                            reached.ID)),
            "0");
}

TEST_F(IDPStoreTest, TwoInsertsForOneOrganisationAtOnce) {
  // The first holds its transaction open until the second has started; the
  // second waits on the unique index and becomes an update either way.
  std::promise<void> firstWrote, secondStarted;
  std::thread first([&] {
    const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome {
      auto p = tx.IDPs.Upsert(1, 7, Provider(7, "s-one", {{"admins", 33}}));
      // Signalled after the write, so the second thread starts while this row exists but is not
      // committed. It is set even if Upsert failed, which keeps the main thread from waiting for
      // ever.
      firstWrote.set_value();
      secondStarted.get_future().wait();
      // The second thread signals just before its Upsert, so this pause gives it time to run into
      // the uncommitted row.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return {500, nullptr, p.err()};
    });
    EXPECT_FALSE(o.err) << o.err.text();
  });
  firstWrote.get_future().wait();
  std::thread second([&] {
    const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome {
      // This must come before the Upsert. Signalling afterwards would deadlock: the Upsert waits
      // for the first transaction to end, and that one waits for this signal.
      secondStarted.set_value();
      auto p = tx.IDPs.Upsert(1, 7, Provider(7, "s-two", {{"ops", 33}}));
      return {500, nullptr, p.err()};
    });
    EXPECT_FALSE(o.err) << o.err.text();
  });
  first.join();
  second.join();
  EXPECT_EQ(SQL("SELECT count(*) FROM idps WHERE org_id = 7"), "1");
  EXPECT_EQ(SQL("SELECT count(*) FROM ownerships o JOIN idps i ON i.id = o.resource_id "
                "WHERE o.resource_type = 'idp' AND i.org_id = 7"),
            "1");
  // The second write becomes an update of the first one's row and comes last, so its secret is the
  // one that stays.
  EXPECT_EQ(SQL("SELECT client_secret FROM idps WHERE org_id = 7"), "s-two");
  // Both transactions really committed, so the rows are deleted by hand. Ownerships go first
  // because they are found through the idps row.
  SQL("DELETE FROM ownerships WHERE resource_type = 'idp' AND resource_id IN (SELECT id FROM idps WHERE org_id = 7);"
      "DELETE FROM idps WHERE org_id = 7");
}

TEST_F(IDPStoreTest, OrganisationReads) {
  struct Case {
    std::string name;
    std::function<helpers::Res<ds::Org>()> read;
    int64_t id;  // 0: no row
    std::string secret;
  };
  // The name must match in its exact case. Both insecure reads differ from their counterparts only
  // in returning the provider's secret.
  const Case cases[] = {
      {"by id, no limit", [] { return db().Orgs.GetByIDSecure(0, 3); }, 3, ""},
      {"by id, itself", [] { return db().Orgs.GetByIDSecure(3, 3); }, 3, ""},
      {"by id, another organisation", [] { return db().Orgs.GetByIDSecure(5, 3); }, 0, ""},
      {"by id, insecure", [] { return db().Orgs.GetByIDInsecure(3); }, 3, "s-acme"},
      {"by name", [] { return db().Orgs.GetByNameSecure("acme"); }, 3, ""},
      {"by name, insecure", [] { return db().Orgs.GetByNameInsecure("acme"); }, 3, "s-acme"},
      {"by name, another case", [] { return db().Orgs.GetByNameSecure("Acme"); }, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counter().statements = 0;
    auto o = c.read();
    // Organisation, provider, role list, members, roles and access rights all have to come from
    // this one statement.
    EXPECT_EQ(counter().statements.load(), 1);
    if (c.id == 0) {
      EXPECT_TRUE(o.err().Is(ErrNoRows)) << o.err().text();
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.err().text();
    EXPECT_EQ(o->Name, "acme");
    EXPECT_EQ(o->IDP.ID, 40);
    EXPECT_EQ(o->IDP.ClientSecret, c.secret);
    EXPECT_EQ(List(o->IDP), (std::vector<ds::UIDToRole>{{"admins", 31}, {"ops", 32}}));
    ASSERT_TRUE(o->Accounts.has_value());
    // Accounts 20, 21, 22 and 24. Account 23 is a member of globex only.
    ASSERT_EQ(o->Accounts->size(), 4u);
    for (const ds::Account& a : *o->Accounts) {
      SCOPED_TRACE(a.Name);
      // Account 22 has a stored hash and salt, and they stay blank in the insecure reads too:
      // those reveal the provider's secret, not the members' credentials.
      EXPECT_EQ(a.Password, "");
      EXPECT_EQ(a.Salt, "");
      if (a.ID == 20 || a.ID == 22) {
        EXPECT_EQ(a.Role.ID, 31);
        // The seeds insert 'tag' before 'agent', so this order shows that rights are sorted by
        // resource type.
        EXPECT_EQ(a.Role.AccessRights.value_or(std::vector<ds::AccessRight>{}),
                  (std::vector<ds::AccessRight>{{"agent", true, true}, {"tag", true, false}}));
      } else if (a.ID == 21) {
        EXPECT_EQ(a.Role.ID, 32);
        EXPECT_TRUE(a.Role.AccessRights.has_value() && a.Role.AccessRights->empty());
      } else {
        EXPECT_EQ(a.Role.ID, 0);  // its role is gone
      }
    }
  }

  // No members and no provider.
  auto bare = db().Orgs.GetByIDSecure(0, 6);
  ASSERT_TRUE(bare.ok()) << bare.err().text();
  EXPECT_TRUE(bare->Accounts.has_value() && bare->Accounts->empty());
  // A missing provider is no error; the organisation then carries a default record.
  EXPECT_EQ(bare->IDP, ds::IDP{});

  // The organisations of one member, each with all its members.
  counter().statements = 0;
  auto mine = db().Orgs.GetByAccountIDSecure(20);
  EXPECT_EQ(counter().statements.load(), 1);
  ASSERT_TRUE(mine.ok()) << mine.err().text();
  ASSERT_EQ(mine->value().size(), 1u);
  EXPECT_EQ(mine->value()[0].ID, 3);
  // Account 20 selects the organisation but must not narrow its member list to itself.
  EXPECT_EQ(mine->value()[0].Accounts->size(), 4u);
  EXPECT_EQ(mine->value()[0].IDP.ClientSecret, "");
  auto none = db().Orgs.GetByAccountIDSecure(999);
  ASSERT_TRUE(none.ok()) << none.err().text();
  // An unknown member gives an empty list that is not null, unlike the reads by id, which report
  // ErrNoRows.
  EXPECT_TRUE(none->has_value() && none->value().empty());
}

TEST_F(IDPStoreTest, RoleReads) {
  // By id alone: the organisation is not applied.
  counter().statements = 0;
  auto r = db().Roles.GetByID(5, 31);
  EXPECT_EQ(counter().statements.load(), 1);
  ASSERT_TRUE(r.ok()) << r.err().text();
  EXPECT_EQ(r->AccessRights.value(), (std::vector<ds::AccessRight>{{"agent", true, true}, {"tag", true, false}}));
  EXPECT_TRUE(db().Roles.GetByID(0, 999).err().Is(ErrNoRows));

  struct Case {
    std::string name;
    int64_t org;
    std::vector<int64_t> ids;
  };
  // Role 33 has an ownership of organisation 0, so it appears only when no organisation is asked
  // for.
  const Case cases[] = {
      {"own roles only", 3, {31, 32}},
      {"another organisation", 5, {34}},
      {"every role", 0, {31, 32, 33, 34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query q = NewQuery();
    // The ids are compared as a vector, so the order has to be fixed.
    q.OrderBy("roles.id");
    auto page = db().Roles.GetByQuery(c.org, q);
    ASSERT_TRUE(page.ok()) << page.err().text();
    std::vector<int64_t> ids;
    for (const ds::Role& role : *page->Items) ids.push_back(role.ID);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.ids.size()));
  }
}

}  // namespace
}  // namespace tulmar::dbl
