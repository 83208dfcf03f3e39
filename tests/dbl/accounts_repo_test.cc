// The accounts repository on a clone of the migrated schema: the reads and
// what each blanks, the name check, Upsert, Update and AssignToOrg, and what
// a failing statement leaves behind once the caller rolls back.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbl/accounts.h"
#include "dbl/dbl.h"
#include "dbl/keys.h"
#include "dbl/stmtgen.h"
#include "dbl_test_util.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;

// acme (3) and initech (5). alice (12) is seen by initech through an
// ownership row; bob (5) by nobody; the provider account 16 has the uid
// "abc-7" and belongs to acme.
constexpr std::string_view kAccountRows = R"sql(
INSERT INTO orgs (id, name) VALUES (3, 'acme'), (5, 'initech');
INSERT INTO accounts (id, name, account_type, uid, password, salt, attributes) VALUES
  (12, 'alice', 2, '', 'hash-of-alice', 'salt-of-alice', '{"desk":"4b"}'),
  (5, 'bob', 2, '', 'hash-of-bob', 'salt-of-bob', '{}'),
  (16, 'abc@idp', 3, 'abc-7', '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (3, 12, 7);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('account', 12, 1, 5), ('agent', 5, 1, 5), ('account', 16, 1, 3);
SELECT setval('accounts_id_seq', 1000);
)sql";

// The seeded rows are shared by the suite. Tests that write do so inside RolledBack or in a
// transaction that fails, so the next test finds the rows as they were seeded.
class AccountsRepoTest : public testing::SeededReposTest {
 protected:
  static void SetUpTestSuite() { SetUpSeeded(kAccountRows, 2); }
  // Leaves ID at 0, which makes Upsert insert; a test that wants an update sets the id itself. The
  // address is built from a.Name because name has already been moved from.
  static ds::Account NewAccount(std::string name) {
    ds::Account a;
    a.Name = std::move(name);
    a.AccountType = ds::AccountType::Org;
    a.Email = a.Name + "@example.org";
    a.Password = "hash-new";
    a.Salt = "salt-new";
    return a;
  }
};

TEST_F(AccountsRepoTest, Reads) {
  // Each read is kept as a function so that it runs inside the loop, under its own trace. Where id
  // is 0 the remaining fields are not looked at.
  struct Case {
    std::string name;
    std::function<helpers::Res<ds::Account>()> read;
    int64_t id;  // 0: no row
    std::string password, salt, attributes;
  };
  // GetByIDSecure goes by ownership rows of type account. Organisation 5 owns account 12 and so
  // finds it; organisation 3 merely has alice as a member and does not. The row with id 5 in
  // organisation 5 is for an agent, so it must not open account 5. For GetByUIDSecure, 7 and "abc"
  // match the stored uid "abc-7", even though that account's ownership row names organisation 3.
  const Case cases[] = {
      {"by id through an ownership row", [] { return db().Accounts.GetByIDSecure(5, 12); }, 12, "", "",
       R"({"desk":"4b"})"},
      {"by id, a membership is no ownership", [] { return db().Accounts.GetByIDSecure(3, 12); }, 0},
      {"by id, another type's ownership row", [] { return db().Accounts.GetByIDSecure(5, 5); }, 0},
      {"by id, any organisation", [] { return db().Accounts.GetByIDSecure(0, 5); }, 5, "", "", "{}"},
      {"by name", [] { return db().Accounts.GetByNameInsecure("alice"); }, 12, "hash-of-alice", "salt-of-alice",
       R"({"desk":"4b"})"},
      {"by name, another case", [] { return db().Accounts.GetByNameInsecure("Alice"); }, 0},
      {"by name, a prefix", [] { return db().Accounts.GetByNameInsecure("ali"); }, 0},
      {"by uid, whoever owns it", [] { return db().Accounts.GetByUIDSecure(7, "abc"); }, 16, "", "", "{}"},
      {"by uid, another organisation's", [] { return db().Accounts.GetByUIDSecure(3, "abc"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = c.read();
    if (c.id == 0) {
      EXPECT_TRUE(a.err().Is(ErrNoRows)) << a.err().text();
      continue;
    }
    ASSERT_TRUE(a.ok()) << a.err().text();
    EXPECT_EQ(a->ID, c.id);
    // Only the read by name expects a password and salt; the reads by id and uid expect both
    // blank, although bob and alice have them stored.
    EXPECT_EQ(a->Password, c.password);
    EXPECT_EQ(a->Salt, c.salt);
    EXPECT_EQ(a->Attributes.text, c.attributes);
    // Alice has role 7 in acme, but these reads leave the role empty, so callers can't take it
    // from here.
    EXPECT_EQ(a->Role, ds::Role{});
  }
}

TEST_F(AccountsRepoTest, IsNameTaken) {
  struct Case {
    int64_t id;
    std::string name;
    bool taken;
  };
  // The id is the account that wants the name, 0 for a new one. Bob may keep his own name (5),
  // while a new account or alice (12) may not take it. Case matters, so "Bob" is free.
  const Case cases[] = {{5, "bob", false}, {0, "bob", true}, {12, "bob", true}, {0, "Bob", false}, {0, "carol", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.id, c.name));
    auto taken = db().Accounts.IsNameTaken(c.id, c.name);
    ASSERT_TRUE(taken.ok()) << taken.err().text();
    EXPECT_EQ(*taken, c.taken);
  }
}

TEST_F(AccountsRepoTest, UpsertInserts) {
  struct Case {
    std::string name;
    int64_t creator, org;
    std::string attributes;  // given
    std::string ownership;   // account_id,org_id of the ownership rows; "" none
    std::string stored;      // the attributes read back
  };
  // With organisation 0 no ownership row is written. Otherwise the row names the creator, and
  // creator 0 means the new account itself. That id is not known before the insert, so the table
  // writes it as "self".
  const Case cases[] = {
      {"no organisation", 7, 0, "", "", "{}"},
      {"made by itself", 0, 5, "", "self,5", "{}"},
      {"made by another", 7, 5, R"({"k":"v"})", "7,5", R"({"k":"v"})"},
      // Escapes of the JSON text stay as they are.
      {"attributes with escapes", 0, 0, R"({"path":"C:\\tmp","q":"a\"b"})", "", R"({"path":"C:\\tmp","q":"a\"b"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RolledBack([&](DBL& tx) {
      // The row's index makes the name unique. It is computed from the address of c, so the loop
      // must go on taking its rows by reference.
      ds::Account a = NewAccount("new-" + std::to_string(&c - cases));
      a.Attributes.text = c.attributes;
      a.MFAEnabled = true;  // never written by Upsert
      auto got = tx.Accounts.Upsert(a, c.creator, c.org);
      ASSERT_TRUE(got.ok()) << got.err().text();
      // The seed moved the sequence to 1000, so a larger id was drawn from the sequence and can't
      // collide with a seeded account.
      EXPECT_GT(got->ID, 1000);
      EXPECT_EQ(got->Name, a.Name);
      EXPECT_EQ(got->Email, a.Email);
      EXPECT_EQ(got->Password, "");
      EXPECT_EQ(got->Attributes.text, c.stored);
      EXPECT_FALSE(got->MFAEnabled);
      EXPECT_TRUE(got->CreatedAt.has_value());
      // Asks through tx, because the new rows are not committed and another connection would not
      // see them.
      const std::string owners =
          TxSQL(tx, fmt::format("SELECT COALESCE(string_agg(account_id || ',' || org_id, ';'), '') FROM ownerships "
                                "WHERE resource_type = 'account' AND resource_id = {}",
                                got->ID));
      std::string want = c.ownership;
      // Replaces the four letters of "self" and keeps the rest: with id 1001, "self,5" becomes
      // "1001,5".
      if (want.starts_with("self")) want = std::to_string(got->ID) + want.substr(4);
      EXPECT_EQ(owners, want);
      // The returned record has its password blanked, so what was really stored has to be read by
      // name.
      auto insecure = tx.Accounts.GetByNameInsecure(a.Name);
      ASSERT_TRUE(insecure.ok()) << insecure.err().text();
      EXPECT_EQ(insecure->Password, "hash-new");
      EXPECT_EQ(insecure->Salt, "salt-new");
    });
  }
}

TEST_F(AccountsRepoTest, UpsertUpdatesAndUpdate) {
  RolledBack([&](DBL& tx) {
    // A record as a secure read gives it: no password, no salt.
    ds::Account a = tx.Accounts.GetByIDSecure(0, 12).value();
    a.Email = "alice@example.org";
    a.Locked = true;
    a.MFAEnabled = true;
    a.Attributes.text = "{}";
    auto got = tx.Accounts.Upsert(a, 0, 5);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(got->Email, "alice@example.org");
    EXPECT_TRUE(got->Locked);
    EXPECT_FALSE(got->MFAEnabled);
    // On an update, "{}" counts as no attributes given and keeps the stored ones, just as an empty
    // password and salt do. Otherwise saving a record from a secure read would wipe the login
    // data.
    EXPECT_EQ(got->Attributes.text, R"({"desk":"4b"})");
    auto stored = tx.Accounts.GetByNameInsecure("alice").value();
    EXPECT_EQ(stored.Password, "hash-of-alice");
    EXPECT_EQ(stored.Salt, "salt-of-alice");
    // An update writes no ownership row.
    EXPECT_EQ(TxSQL(tx, "SELECT COUNT(*) FROM ownerships WHERE resource_type = 'account' AND resource_id = 12"), "1");

    // Password and salt are kept or replaced separately: the salt in this record is still empty,
    // so the new password is stored beside the old salt.
    a.Password = "hash-changed";
    a.Attributes.text = R"({"desk":"5a"})";
    ASSERT_TRUE(tx.Accounts.Upsert(a, 0, 0).ok());
    stored = tx.Accounts.GetByNameInsecure("alice").value();
    EXPECT_EQ(stored.Password, "hash-changed");
    EXPECT_EQ(stored.Salt, "salt-of-alice");
    EXPECT_EQ(stored.Attributes.text, R"({"desk":"5a"})");

    // Only Update writes mfa_enabled, and only what it names.
    a.Email = "not-written";
    // The email set above lives in this record alone. Getting the stored address back shows that
    // Update left the column alone and that its result does not simply echo its argument.
    auto mfa = tx.Accounts.Update(a, {"MFAEnabled"});
    ASSERT_TRUE(mfa.ok()) << mfa.err().text();
    EXPECT_TRUE(mfa->MFAEnabled);
    EXPECT_EQ(mfa->Email, "alice@example.org");
    EXPECT_EQ(mfa->Password, "");
  });

  struct Case {
    std::string name;
    int64_t id;
    std::vector<std::string> fields;
    std::string error;
  };
  const Case refused[] = {
      {"id 0", 0, {"Email"}, "missing primary key"},
      {"no fields", 12, {}, "cannot update without fields to update"},
      {"unknown field", 12, {"Email", "Nickname"}, "struct field(s) not found: Nickname"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ds::Account a = NewAccount("alice");
    a.ID = c.id;
    // The count must still be 0 after the call: these three mistakes are caught before anything is
    // sent to the server.
    counter().statements = 0;
    auto got = db().Accounts.Update(a, c.fields);
    EXPECT_EQ(got.err().text(), c.error);
    EXPECT_EQ(counter().statements.load(), 0);
  }
  // The cases above fix the wording; these fix the identity that callers test with Is. The unknown
  // field's error still matches although the field's name is appended to its text.
  EXPECT_TRUE(db().Accounts.Update(ds::Account{.ID = 12}, {}).err().Is(ErrNoUpdateFields));
  EXPECT_TRUE(db().Accounts.Update(ds::Account{}, {"Email"}).err().Is(ErrMissingPrimaryKey));
  EXPECT_TRUE(db().Accounts.Update(ds::Account{.ID = 12}, {"Nickname"}).err().Is(ErrStructFieldNotFound));
}

TEST_F(AccountsRepoTest, AssignToOrg) {
  const std::string members = "SELECT COALESCE(string_agg(org_id || ',' || account_id || ',' || role_id, ';'), '') "
                              "FROM org_accounts WHERE account_id = 5";
  const std::string owners = "SELECT COALESCE(string_agg(account_id || ',' || org_id, ';'), '') FROM ownerships "
                             "WHERE resource_type = 'account' AND resource_id = 5";
  RolledBack([&](DBL& tx) {
    const ds::Org acme{.ID = 3};
    const ds::Account bob{.ID = 5};
    // The third argument is the role, the fourth the account that will own bob; 0 there writes no
    // ownership row. Assigning again replaces the role, so 7 and then 8 leave the single row
    // "3,5,8".
    ASSERT_FALSE(tx.Accounts.AssignToOrg(bob, acme, 7, 0));
    ASSERT_FALSE(tx.Accounts.AssignToOrg(bob, acme, 8, 0));
    EXPECT_EQ(TxSQL(tx, members), "3,5,8");
    EXPECT_EQ(TxSQL(tx, owners), "");
    // Role 0 is stored as given and does not keep the earlier 8. Owner 12 now adds the ownership
    // row "12,3".
    ASSERT_FALSE(tx.Accounts.AssignToOrg(bob, acme, 0, 12));
    EXPECT_EQ(TxSQL(tx, members), "3,5,0");
    EXPECT_EQ(TxSQL(tx, owners), "12,3");
  });
}

TEST_F(AccountsRepoTest, FirstFailingStatementEndsTheCall) {
  struct Case {
    std::string name;
    std::function<testing::Hook()> hook;
    std::function<Error(DBL& tx)> call;
  };
  // Returns a maker of hooks instead of a hook, to be called when the case runs. The prefix is
  // captured by value because the lambdas outlive this call. An empty Error lets a statement pass.
  auto failing = [](std::string start) {
    return [start] {
      testing::Hook h;
      h.fail = [start](std::string_view sql) {
        return sql.starts_with(start) ? Error::New("injected failure") : Error();
      };
      return h;
    };
  };
  // A batch statement the server itself refuses, after the one before it ran.
  auto refusedByServer = [](std::string start) {
    return [start] {
      testing::Hook h;
      // Swaps the statement for one the server can't run, so the failure comes from the server in
      // the middle of the batch and not from the client before sending.
      h.rewrite = [start](std::string_view sql) -> std::optional<std::string> {
        if (sql.starts_with(start)) return "SELECT injected_failure($1, $2, $3, $4)";
        return std::nullopt;
      };
      return h;
    };
  };
  auto assign = [](DBL& tx) { return tx.Accounts.AssignToOrg(ds::Account{.ID = 5}, ds::Org{.ID = 3}, 7, 12); };
  auto insert = [](DBL& tx) { return tx.Accounts.Upsert(NewAccount("fails"), 0, 5).err(); };
  // The insert cases follow the order of Upsert's statements. When the re-read fails, both the
  // account and its ownership row are already written, so the rollback has the most to undo there.
  const Case cases[] = {
      {"insert", failing("INSERT INTO accounts"), insert},
      {"its ownership", failing("INSERT INTO ownerships"), insert},
      {"the re-read", failing("SELECT accounts.id"), insert},
      {"update", failing("UPDATE accounts"),
       [](DBL& tx) {
         ds::Account a = NewAccount("alice");
         a.ID = 12;
         return tx.Accounts.Upsert(a, 0, 0).err();
       }},
      {"the batch", failing("INSERT INTO org_accounts"), assign},
      {"the batch's second statement", refusedByServer("INSERT INTO ownerships"), assign},
  };
  // Folds accounts, memberships and the number of ownership rows into one string, so a leftover
  // from any of the statements under test changes it.
  const std::string state =
      "SELECT (SELECT string_agg(id || name || COALESCE(email, '') || password, ',' ORDER BY id) FROM accounts) || '/' || "
      "(SELECT string_agg(org_id || ':' || account_id || ':' || role_id, ',') FROM org_accounts) || '/' || "
      "(SELECT COUNT(*) FROM ownerships)";
  const std::string before = SQL(state);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pool().hook = c.hook();
    // The error in the Outcome is what makes Tx.Run roll back; the repository methods themselves
    // undo nothing.
    const Outcome o = db().Tx.Run([&](DBL& tx) -> Outcome { return {500, nullptr, c.call(tx)}; });
    // Cleared before the state is read again, so that the check runs without the hook.
    pool().hook = {};
    // Guards the case itself: a prefix that matches no statement would let the call succeed, and
    // this reports it by name.
    EXPECT_TRUE(o.err) << "no failure";
    EXPECT_EQ(SQL(state), before);
  }
}

}  // namespace
}  // namespace tulmar::dbl
