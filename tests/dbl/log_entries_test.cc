// The audit log repository on the real schema: what Insert gives back, the
// organisation scoping and joins of the list read, the exists test and the
// age clean-up; and the embedded account and organisation select lists.

#include "dbl/log_entries.h"

#include <gtest/gtest.h>

#include "dbl/accounts_cols.h"
#include "dbl/dbl.h"
#include "dbl/filters.h"
#include "dbl/rows.h"
#include "dbl_test_util.h"
#include "schema_db.h"

namespace tulmar::dbl {
namespace {

// Runs the audit log repository against a real PostgreSQL schema and checks that what was written
// comes back with the right joins, scoping and blanked secrets. Before each fixture test, SetUp
// binds a DBL to a pool, empties the tables and seeds accounts 7 and 8 and organisations 5 and 6.
// The tests build entries with Entry, store them through MustInsert and read them back through the
// same repository, using Exec where they need to change rows behind its back. Exact ids and totals
// depend on that fresh start. The select-list test at the end needs no database.
class LogEntriesTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    pool_ = std::shared_ptr<Pool>(testing::NewPool(Conninfo(), 4));
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false));
    // The tests compare exact totals, so rows of an earlier test must not survive. CASCADE also
    // empties tables that reference these three, without which PostgreSQL would refuse the
    // truncate.
    Exec("TRUNCATE log_entries, accounts, orgs RESTART IDENTITY CASCADE");
    // Password, salt and attributes are filled in on purpose: reading them back blank then proves
    // that the select list hides them, not that the row had nothing to show.
    Exec("INSERT INTO accounts (id, name, account_type, email, uid, password, salt, locked, attributes, created_at) "
         "VALUES (7, 'alice', 2, 'a@x', '', 'hash', 'salty', false, '{\"k\":1}', NOW()), "
         "(8, 'bob', 2, '', '', 'hash2', 'salt2', false, '{}', NOW())");
    // The TTL columns hold nanoseconds: 60000000000 is the 60 s that the insert test expects in
    // AccessTTL.ns.
    Exec("INSERT INTO orgs (id, name, locked, access_ttl, refresh_ttl, created_at) "
         "VALUES (5, 'five', false, 60000000000, 0, NOW()), (6, 'six', true, 0, 0, NOW())");
  }
  // A failed ASSERT here leaves just this helper. The test is marked as failed but runs on with
  // its next statement.
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(Context(), sql);
    ASSERT_TRUE(r.ok()) << r.err().text();
  }
  static ds::LogEntry Entry(int64_t account, int64_t org, std::string msg) {
    ds::LogEntry e;
    // The trace id has to be built before msg is moved from below. For "old" it becomes "tr-old".
    e.TraceID = "tr-" + msg;
    e.KeyType = "tag";
    e.KeyID = 3;
    e.Msg = std::move(msg);
    e.AccountID = account;
    e.OrgID = org;
    e.ClientIP = "10.1.1.1";
    e.Severity = ds::SeverityLevel::Info;
    e.SessionID = 11;
    return e;
  }
  ds::LogEntry MustInsert(const ds::LogEntry& e) {
    auto r = d_.LogEntries.Insert(e);
    EXPECT_TRUE(r.ok()) << r.err().text();
    return *r;
  }

  // Shared with d_, so that Exec can run raw SQL on the same pool. Being declared first, it is
  // destroyed after d_.
  std::shared_ptr<Pool> pool_;
  DBL d_;
};

TEST_F(LogEntriesTest, InsertReturnsTheStoredEntryWithBlankSecrets) {
  // One second of slack, in nanoseconds, so that a creation time that was rounded or read from a
  // slightly different clock still counts as not before the insert.
  const helpers::Time before = helpers::Now().Add(-1'000'000'000);
  const ds::LogEntry in = Entry(7, 5, "delete tag t(3)");
  const ds::LogEntry got = MustInsert(in);
  EXPECT_GT(got.ID, 0);
  ASSERT_TRUE(got.CreatedAt.has_value());
  EXPECT_GE(got.CreatedAt->Sub(before), 0);
  EXPECT_EQ(got.TraceID, in.TraceID);
  EXPECT_EQ(got.KeyType, "tag");
  EXPECT_EQ(got.KeyID, 3);
  EXPECT_EQ(got.ClientIP, "10.1.1.1");
  EXPECT_EQ(got.Severity, ds::SeverityLevel::Info);
  EXPECT_EQ(got.SessionID, 11);

  EXPECT_EQ(got.Account.ID, 7);
  EXPECT_EQ(got.Account.Name, "alice");
  EXPECT_EQ(got.Account.Email, "a@x");
  // The stored row holds 'hash', 'salty' and {"k":1}. Insert returns the account through the
  // blanked select list, so none of the three may show up here.
  EXPECT_EQ(got.Account.Password, "");
  EXPECT_EQ(got.Account.Salt, "");
  EXPECT_EQ(got.Account.Attributes.text, "{}");
  EXPECT_EQ(got.Org.ID, 5);
  EXPECT_EQ(got.Org.Name, "five");
  EXPECT_EQ(got.Org.AccessTTL.ns, 60'000'000'000);
  // Passes for an absent list as well as for an empty one; what matters is that the organisation
  // comes without its accounts.
  EXPECT_FALSE(got.Org.Accounts.has_value() && !got.Org.Accounts->empty());

  // Organisation 0 means no scoping, so the entry of organisation 5 is found. The full comparison
  // below also ties Insert to GetByID: both must fill the same columns and joins.
  auto byID = d_.LogEntries.GetByID(0, got.ID);
  ASSERT_TRUE(byID.ok()) << byID.err().text();
  EXPECT_EQ(*byID, got);
  EXPECT_TRUE(d_.LogEntries.GetByID(6, got.ID).err().Is(ErrNoRows)) << "another organisation's entry";
  EXPECT_TRUE(d_.LogEntries.GetByID(0, got.ID + 100).err().Is(ErrNoRows));
}

TEST_F(LogEntriesTest, EntryOfAGoneAccountOrOrgIsStillListed) {
  const ds::LogEntry kept = MustInsert(Entry(8, 6, "bob did it"));
  // Deleting the account must leave its log entry in place. The entry keeps account id 8, which
  // now matches no row, and the select falls back to an empty ROW().
  Exec("DELETE FROM accounts WHERE id = 8");
  const ds::LogEntry none = MustInsert(Entry(0, 0, "server did it"));

  auto page = d_.LogEntries.GetByQuery(0, NewQuery());
  ASSERT_TRUE(page.ok()) << page.err().text();
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->Items->size(), 2u);
  for (const ds::LogEntry& e : *page->Items) {
    EXPECT_EQ(e.Account, ds::Account{}) << e.Msg;
    // The query sets no order, so the two entries are told apart by id and not by position.
    if (e.ID == kept.ID) {
      EXPECT_EQ(e.Org.Name, "six");
    } else {
      EXPECT_EQ(e.ID, none.ID);
      EXPECT_EQ(e.Org, ds::Org{});
    }
  }
}

TEST_F(LogEntriesTest, ListReadScopesByOrgAndJoinsOnRequest) {
  for (int i = 0; i < 3; ++i) MustInsert(Entry(7, 5, fmt::format("five {}", i)));
  MustInsert(Entry(8, 6, "six"));

  Query paged = NewQuery();
  // A page of two out of three matching entries makes the page size and the total differ, which
  // shows that Total is counted without the limit.
  paged.Limit(2);
  paged.OrderBy("log_entries.id");
  auto five = d_.LogEntries.GetByQuery(5, paged);
  ASSERT_TRUE(five.ok()) << five.err().text();
  EXPECT_EQ(five->Total, 3) << "the total of all pages";
  ASSERT_EQ(five->Items->size(), 2u);
  for (const ds::LogEntry& e : *five->Items) EXPECT_EQ(e.OrgID, 5);

  auto none = d_.LogEntries.GetByQuery(9, NewQuery());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Total, 0);
  ASSERT_TRUE(none->Items.has_value()) << "an empty list, never null";
  EXPECT_TRUE(none->Items->empty());

  // A filter on an accounts column requests the accounts join.
  QueryParams params{{"accounts.name", "bob"}};
  Query byName = NewQuery();
  ASSERT_FALSE(byName.PopulateFromRequest(params, "log_entries"));
  // The statement text is inspected as well as the result, because a needless orgs join would not
  // change the rows and would otherwise go unnoticed.
  const auto [sql, args] = d_.LogEntries.buildQuery(0, true, byName);
  EXPECT_NE(sql.find("LEFT JOIN accounts ON log_entries.account_id = accounts.id"), std::string::npos) << sql;
  EXPECT_EQ(sql.find("LEFT JOIN orgs"), std::string::npos) << sql;
  auto bob = d_.LogEntries.GetByQuery(0, byName);
  ASSERT_TRUE(bob.ok()) << bob.err().text();
  ASSERT_EQ(bob->Items->size(), 1u);
  EXPECT_EQ(bob->Items->front().Msg, "six");
  // The total has to follow the filter too: four entries are stored, and one belongs to bob.
  EXPECT_EQ(bob->Total, 1);
}

TEST_F(LogEntriesTest, StatementText) {
  Query q = NewQuery();
  q.Where("log_entries.id = ?", 4);
  // Pins the exact text, tabs included. The blanks sit where password, salt and attributes would
  // be, so the account row keeps its twelve positions. The ? placeholder becomes $1, with 4
  // travelling as an argument.
  const auto [sql, args] = d_.LogEntries.buildQuery(0, false, q);
  const std::string want =
      "SELECT\n\t\t\tlog_entries.id,log_entries.trace_id,log_entries.key_type,log_entries.key_id,log_entries.msg,"
      "log_entries.account_id,log_entries.org_id,log_entries.client_ip,log_entries.severity,log_entries.session_id,"
      "log_entries.created_at,\n\t\t\tCOALESCE((\n\t\t\t\tSELECT ROW(\n\t\t\t\t\taccounts.id,accounts.name,"
      "accounts.account_type,accounts.email,accounts.uid,'','',accounts.locked,accounts.mfa_enabled,'{}'::bytea,"
      "accounts.created_at,accounts.updated_at\n\t\t\t\t) FROM accounts\n\t\t\t\tWHERE accounts.id = "
      "log_entries.account_id\n\t\t\t), ROW()) AS account,\n\t\t\tCOALESCE((\n\t\t\t\tSELECT ROW(\n\t\t\t\t\t"
      "orgs.id,orgs.name,orgs.locked,orgs.access_ttl,orgs.refresh_ttl,orgs.require_mfa,orgs.created_at,"
      "orgs.updated_at\n\t\t\t\t) FROM orgs\n\t\t\t\tWHERE orgs.id = log_entries.org_id\n\t\t\t), ROW()) AS org\n"
      "\t\tFROM log_entries WHERE log_entries.id = $1 GROUP BY log_entries.id";
  EXPECT_EQ(sql, want);
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0].Text(), "4");
}

TEST_F(LogEntriesTest, ExistsComparesKeyAccountOrgAndMessageOnly) {
  const ds::LogEntry first = MustInsert(Entry(7, 5, "renewed cert 9"));

  // Differs from the stored entry in trace id, severity, client address and session, none of which
  // may count in the comparison.
  ds::LogEntry same = Entry(7, 5, "renewed cert 9");
  same.TraceID = "another trace";
  same.Severity = ds::SeverityLevel::Error;
  same.ClientIP = "";
  same.SessionID = 0;
  auto found = d_.LogEntries.Exists(same);
  ASSERT_TRUE(found.ok()) << found.err().text();
  EXPECT_TRUE(*found);
  auto kept = d_.LogEntries.InsertIfNotExists(same);
  ASSERT_TRUE(kept.ok()) << kept.err().text();
  EXPECT_EQ(kept->ID, 0) << "the given entry comes back, nothing inserted";
  // The stored entry has the trace id "tr-renewed cert 9", so this value shows that the caller's
  // own entry is returned and not the row that matched.
  EXPECT_EQ(kept->TraceID, "another trace");

  // Takes the entry by value, so each variant starts from an unchanged copy of same.
  const auto change = [](ds::LogEntry e, auto f) {
    f(e);
    return e;
  };
  // One compared field changes per variant. Any two variants differ from each other in two fields,
  // so inserting one cannot make a later one count as existing.
  const ds::LogEntry differing[] = {
      change(same, [](ds::LogEntry& e) { e.KeyType = "agent"; }),
      change(same, [](ds::LogEntry& e) { e.KeyID = 4; }),
      change(same, [](ds::LogEntry& e) { e.AccountID = 8; }),
      change(same, [](ds::LogEntry& e) { e.OrgID = 6; }),
      change(same, [](ds::LogEntry& e) { e.Msg = "renewed cert 10"; }),
  };
  for (const ds::LogEntry& e : differing) {
    auto f = d_.LogEntries.Exists(e);
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(*f) << e.KeyType << " " << e.KeyID << " " << e.AccountID << " " << e.OrgID << " " << e.Msg;
    auto ins = d_.LogEntries.InsertIfNotExists(e);
    ASSERT_TRUE(ins.ok()) << ins.err().text();
    EXPECT_GT(ins->ID, first.ID);
  }
  auto all = d_.LogEntries.GetByQuery(0, NewQuery());
  // The first entry plus five variants; the duplicate added nothing.
  EXPECT_EQ(all->Total, 6);
}

TEST_F(LogEntriesTest, DeleteOldRemovesByAge) {
  MustInsert(Entry(7, 5, "old"));
  // Has no WHERE clause, so it must run before the recent entry is inserted, or that one would be
  // aged as well.
  Exec("UPDATE log_entries SET created_at = NOW() - interval '2 hours'");
  MustInsert(Entry(7, 5, "recent"));

  // The limit is one hour in nanoseconds: the entry of two hours ago goes, the new one stays.
  ASSERT_FALSE(d_.LogEntries.DeleteOld(helpers::Duration{3'600'000'000'000}));
  auto left = d_.LogEntries.GetByQuery(0, NewQuery());
  ASSERT_EQ(left->Items->size(), 1u);
  EXPECT_EQ(left->Items->front().Msg, "recent");

  // With age zero the cut-off is the present moment, so even the entry just inserted is removed.
  ASSERT_FALSE(d_.LogEntries.DeleteOld(helpers::Duration{0}));
  EXPECT_EQ(d_.LogEntries.GetByQuery(0, NewQuery())->Total, 0);
}

TEST_F(LogEntriesTest, FailedInsertReturnsTheGivenEntry) {
  ds::LogEntry e = Entry(7, 5, "x");
  // 2^40 is 1099511627776, far above the 2147483647 an integer column can hold, so the server
  // rejects the statement. The caller still gets its entry back through partial().
  e.KeyID = int64_t{1} << 40;  // key_id is an integer column
  auto r = d_.LogEntries.Insert(e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.partial(), e);
}

TEST(AccountsCols, BlanksWhatIsNamed) {
  loadFilters();
  const std::vector<std::string> accounts = getCols("accounts");
  ASSERT_EQ(accounts.size(), 12u);
  // Copies the full list and replaces entries by index: 5 is password, 6 is salt and 9 is
  // attributes. The expected lists therefore keep their length and order.
  const auto with = [&](std::initializer_list<std::pair<size_t, std::string>> changes) {
    std::vector<std::string> v = accounts;
    for (const auto& [i, s] : changes) v[i] = s;
    return v;
  };
  const struct {
    std::vector<std::string> blank;
    bool alias;
    std::vector<std::string> want;
  } cases[] = {
      {{}, false, accounts},
      {{"password", "salt", "attributes"}, false, with({{5, "''"}, {6, "''"}, {9, "'{}'::bytea"}})},
      {{"attributes", "password"}, true, with({{5, "'' AS password"}, {9, "'{}'::bytea AS attributes"}})},
      {{"name", "email", "nosuch"}, true, accounts},
  };
  // The order of the names in blank makes no difference, and names that have no blank form, known
  // or not, change nothing. The alias is added to blanked columns alone; the others stay as they
  // are.
  for (const auto& c : cases) EXPECT_EQ(accountsCols(c.blank, c.alias), c.want) << ::testing::PrintToString(c.blank);

  const std::vector<std::string> orgs = getCols("orgs");
  EXPECT_EQ(orgs, (std::vector<std::string>{"orgs.id", "orgs.name", "orgs.locked", "orgs.access_ttl",
                                            "orgs.refresh_ttl", "orgs.require_mfa", "orgs.created_at",
                                            "orgs.updated_at"}));
  // "accounts" is not among the orgs columns, so asking to blank it leaves the list whole.
  EXPECT_EQ(orgsCols({"accounts"}, false), orgs);
}

}  // namespace
}  // namespace tulmar::dbl
