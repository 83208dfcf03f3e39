/*
 * Pins down the permission rows a new account starts with, first as in-memory lists and then as
 * rows in PostgreSQL. The list test compares the admin set with the type registry. The database
 * tests pass an organisation and an account to addDefaultPermissions, look at the error or the
 * number of statements it sends, and read the rows back through Stored, which folds them into one
 * string. The two database tests use different account ids, so rows of one cannot show up in the
 * other's checks.
 */
#include "tulmar/tenancy/default_perms.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dbl/rows.h"
#include "ds/perms.h"
#include "perms_fixture.h"
#include "test_support.h"

namespace tulmar::tulmar {
namespace {

ds::Account AccountOf(int64_t id) {
  ds::Account a;
  a.ID = id;
  return a;
}

ds::Org OrgOf(int64_t id) {
  ds::Org o;
  o.ID = id;
  return o;
}

// The rows stored for an account, in insertion order: "type:account:org:read:write".
std::string Stored(const std::string& conninfo, int64_t account) {
  // string_agg yields NULL when the account has no rows; the last test relies on that arriving
  // here as an empty string.
  auto v = testsupport::QueryValue(
      conninfo, fmt::format("SELECT string_agg(resource_type || ':' || account_id || ':' || org_id || ':' || read || "
                            "':' || write, ',' ORDER BY id) FROM perms WHERE account_id = {}",
                            account));
  EXPECT_TRUE(v.ok()) << v.err().text();
  return *v;
}

TEST(DefaultPermsSetsTest, TablesAreFreshCopies) {
  const auto admin = adminDefaultPerms(AccountOf(7), OrgOf(3));
  // Equal sizes here and equal name sets below together rule out a type listed twice.
  ASSERT_EQ(admin.size(), ds::PermTypeRegistry().size());
  std::set<std::string> names;
  for (const ds::Perm& p : admin) {
    names.insert(p.ResourceType);
    EXPECT_TRUE(p.Read && p.Write) << p.ResourceType;
    EXPECT_EQ(p.AccountID, 7);
    EXPECT_EQ(p.OrgID, 3);
  }
  std::set<std::string> registry;
  for (const auto& [name, type] : ds::PermTypeRegistry()) registry.insert(name);
  EXPECT_EQ(names, registry);
  EXPECT_EQ(admin.front().ResourceType, "qtxgroup");
  EXPECT_EQ(admin.back().ResourceType, "rollingupgrade");
  // A later call for others is not touched by the first one.
  EXPECT_EQ(accountDefaultPerms(AccountOf(9), OrgOf(5)).front().AccountID, 9);
  EXPECT_EQ(accountDefaultPerms(AccountOf(7), OrgOf(3)).front().AccountID, 7);
}

class DefaultPermsTest : public testing::TenancyTest {};

TEST_F(DefaultPermsTest, InsertsOneStatementPerSet) {
  counter().Reset();
  ASSERT_TRUE(addDefaultPermissions(db(), "account", OrgOf(3), AccountOf(9)).ok());
  EXPECT_EQ(counter().Count(), 1);
  const std::string account9 =
      "agent:9:3:true:false,router:9:3:true:false,tag:9:3:true:false,certificatetls:9:3:true:false,"
      "domain:9:3:true:false";
  EXPECT_EQ(Stored(Conninfo(), 9), account9);

  counter().Reset();
  ASSERT_TRUE(addDefaultPermissions(db(), "admin", OrgOf(5), AccountOf(8)).ok());
  EXPECT_EQ(counter().Count(), 1);
  std::string want;
  // Built in list order, so the comparison also checks that the row ids follow the order of the
  // list.
  for (const ds::Perm& p : adminDefaultPerms(AccountOf(8), OrgOf(5)))
    want += (want.empty() ? "" : ",") + p.ResourceType + ":8:5:true:true";
  EXPECT_EQ(Stored(Conninfo(), 8), want);
  // The first call's rows are as they were.
  EXPECT_EQ(Stored(Conninfo(), 9), account9);
}

TEST_F(DefaultPermsTest, FailedInsertWrapsAndStoresNothing) {
  // One row of the set is refused, so the one statement stores none.
  ASSERT_TRUE(testsupport::QueryValue(
                  Conninfo(), "ALTER TABLE perms ADD CONSTRAINT no_domain CHECK (resource_type <> 'domain') NOT VALID")
                  .ok());
  // NOT VALID leaves rows already stored unchecked, such as a domain row of account 9 from another
  // test, while new rows are still tested.
  const helpers::Error err = addDefaultPermissions(db(), "account", OrgOf(3), AccountOf(1));
  // Dropped before the assertions on err, which could leave the test early with the constraint
  // still in place.
  ASSERT_TRUE(testsupport::QueryValue(Conninfo(), "ALTER TABLE perms DROP CONSTRAINT no_domain").ok());
  ASSERT_TRUE(err);
  EXPECT_NE(err.As<dbl::PgError>(), nullptr) << "the database error is still found";
  ASSERT_TRUE(err.cause());
  EXPECT_EQ(err.text(), "save permissions failed, " + err.cause().text());
  EXPECT_EQ(Stored(Conninfo(), 1), "");
}

}  // namespace
}  // namespace tulmar::tulmar
