// Deploy logs: the entry with its files and ownership, the latest and
// previous entry of a group among interleaved groups, the organisation
// scoping, the file lookups and the deletes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/deploy_logs.h"
#include "dbl/rows.h"
#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;
using testing::FileAt;
using testing::FileSetText;

// The file versions are seeded once for the suite and only read by the tests. The log tables are
// emptied before each test, so a test may count all their rows.
class DeployLogsRepoTest : public testing::SeededReposTest {
 protected:
  static void SetUpTestSuite() { SetUpSeeded(testing::kFileSetSeed, 4); }
  void SetUp() override {
    // Runs first because it reports a failed seed and removes a hook that an earlier test may have
    // left.
    SeededReposTest::SetUp();
    // Restarting the identities makes ids begin at 1 again in each test. file_versions is left
    // alone, since the seed is not loaded a second time.
    SQL("TRUNCATE deploy_logs, deploy_log_files, ownerships RESTART IDENTITY");
  }

  // A new entry of the group (main 1:1, include 2:1) owned by org and
  // account 3; its id.
  static int64_t Entry(int64_t group, int64_t org = 7) {
    ds::DeployLog l{.QTXGroupID = group, .MainQTX = FileAt(1, 1), .Includes = std::vector{FileAt(2, 1)}};
    // Insert writes the new id into l, which is how the caller gets it.
    EXPECT_FALSE(db().DeployLogs.Insert(l, org, 3));
    return l.ID;
  }
  static std::string Counts(const std::string& where) {
    // Gives "entries,files,ownerships", so one entry with a main file and one include reads
    // "1,2,1". The condition is used three times, twice in a join, so an id in it must be written
    // deploy_logs.id. Files and ownerships are counted through their entry, so rows left behind by
    // a deleted entry don't show here.
    return SQL(fmt::format(
        "SELECT (SELECT count(*) FROM deploy_logs WHERE {0}) || ',' || (SELECT count(*) FROM deploy_log_files f "
        "JOIN deploy_logs ON deploy_logs.id = f.deploy_log_id WHERE {0}) || ',' || (SELECT count(*) FROM "
        "ownerships o JOIN deploy_logs ON deploy_logs.id = o.resource_id AND o.resource_type = 'deploylog' WHERE "
        "{0})",
        where));
  }
  static std::vector<int64_t> IDs(const ds::List<ds::DeployLog>& logs) {
    // Keeps the order of the list, unlike the sorting helper of the same name in testing. A
    // missing list reads as an empty one.
    std::vector<int64_t> out;
    for (const ds::DeployLog& l : logs.value_or(std::vector<ds::DeployLog>{})) out.push_back(l.ID);
    return out;
  }
};

TEST_F(DeployLogsRepoTest, InsertWritesEntryFilesAndOwnership) {
  // Includes written out of order come back by file id.
  ds::DeployLog l{.QTXGroupID = 5, .MainQTX = FileAt(1, 2), .Includes = std::vector{FileAt(3, 1), FileAt(2, 1)}};
  ASSERT_FALSE(db().DeployLogs.Insert(l, 7, 3));
  ASSERT_GT(l.ID, 0);
  EXPECT_EQ(SQL(fmt::format("SELECT string_agg(file_id || ':' || file_version || ':' || is_main, ',' ORDER BY "
                            "file_id) FROM deploy_log_files WHERE deploy_log_id = {}",
                            l.ID)),
            "1:2:true,2:1:false,3:1:false");
  EXPECT_EQ(SQL(fmt::format("SELECT resource_type || ',' || org_id || ',' || account_id FROM ownerships WHERE "
                            "resource_id = {}",
                            l.ID)),
            "deploylog,7,3");

  // Organisation 0 reads without the ownership filter.
  auto got = db().DeployLogs.GetByID(0, l.ID);
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(got->QTXGroupID, 5);
  EXPECT_TRUE(got->CreatedAt.has_value());
  // Insert was given only file and version, so the source must have been read from file_versions:
  // this is the base64 of "1.2".
  EXPECT_EQ(got->MainQTX.Source, "MS4y");
  ASSERT_EQ(got->Includes->size(), 2u);
  EXPECT_EQ((*got->Includes)[0].FileID, 2);
  EXPECT_EQ((*got->Includes)[1].FileID, 3);
  // The includes were inserted as 3, 2 and read back as 2, 3, so the match must not depend on
  // their order.
  EXPECT_TRUE(got->MatchesFiles(l.MainQTX, l.Includes));

  // An entry that has an id is written no more.
  const int before = counter().statements.load();
  ds::DeployLog again = l;
  // Another organisation and account are passed on purpose: a second write would add an ownership
  // or change the counts. The counter sees the statements of the handle but not those of SQL,
  // which uses its own connection.
  ASSERT_FALSE(db().DeployLogs.Insert(again, 8, 4));
  EXPECT_EQ(again.ID, l.ID);
  EXPECT_EQ(counter().statements.load(), before);
  EXPECT_EQ(Counts("true"), "1,3,1");

  // An entry without includes reads back an empty list.
  ds::DeployLog bare{.QTXGroupID = 6, .MainQTX = FileAt(3, 1)};
  ASSERT_FALSE(db().DeployLogs.Insert(bare, 7, 3));
  auto b = db().DeployLogs.GetLatestForQG(6);
  ASSERT_TRUE(b.ok()) << b.err().text();
  // The list must be present and empty, which is not the same as a missing one.
  ASSERT_TRUE(b->Includes.has_value());
  EXPECT_TRUE(b->Includes->empty());
}

TEST_F(DeployLogsRepoTest, InsertStopsAtTheFirstFailure) {
  const Error boom = Error::New("ownership refused");
  // The fixture's pool hooks its transactions too, so this also catches the insert made through
  // tx.
  pool().hook.fail = [&](std::string_view sql) {
    return sql.find("INSERT INTO ownerships") != std::string_view::npos ? boom : Error();
  };
  RolledBack([&](DBL& tx) {
    ds::DeployLog l{.QTXGroupID = 5, .MainQTX = FileAt(1, 1), .Includes = std::vector{FileAt(2, 1)}};
    EXPECT_EQ(tx.DeployLogs.Insert(l, 7, 3), boom);
    // Both file rows were written before the ownership was refused. The hook stops that statement
    // before it reaches the server, so the transaction is not aborted and can still run this
    // count.
    EXPECT_EQ(TxSQL(tx, "SELECT count(*) FROM deploy_log_files"), "2");
  });
  // The hook refers to boom, a local of this test, so it is removed while boom still exists.
  pool().hook = {};
  EXPECT_EQ(Counts("true"), "0,0,0");
}

TEST_F(DeployLogsRepoTest, LatestAndPreviousOfAGroup) {
  // Groups 5 and 6 in alternation; group 7 has one entry, 8 none.
  std::vector<int64_t> five, six;
  // With ids starting at 1, group 5 gets 1, 3, 5 and group 6 gets 2, 4, 6. The previous entry of
  // group 5 is therefore 3; simply taking the id before 5 would return an entry of group 6.
  for (int i = 0; i < 3; ++i) {
    five.push_back(Entry(5));
    six.push_back(Entry(6));
  }
  const int64_t seven = Entry(7);
  struct Case {
    int64_t group;
    int64_t latest;    // 0: no rows
    int64_t previous;  // 0: no rows
  } cases[] = {
      {5, five[2], five[1]},
      {6, six[2], six[1]},
      {7, seven, 0},
      {8, 0, 0},
  };
  for (const Case& c : cases) {
    auto latest = db().DeployLogs.GetLatestForQG(c.group);
    auto previous = db().DeployLogs.GetPreviousForQG(c.group);
    if (c.latest == 0) {
      EXPECT_TRUE(latest.err().Is(ErrNoRows)) << c.group << ": " << latest.err().text();
    } else {
      ASSERT_TRUE(latest.ok()) << latest.err().text();
      EXPECT_EQ(latest->ID, c.latest) << c.group;
      EXPECT_EQ(latest->MainQTX.FileID, 1);
    }
    if (c.previous == 0) {
      // A group with a single entry has a latest but no previous one, and that is reported as
      // ErrNoRows, as for an unknown group.
      EXPECT_TRUE(previous.err().Is(ErrNoRows)) << c.group << ": " << previous.err().text();
    } else {
      ASSERT_TRUE(previous.ok()) << previous.err().text();
      EXPECT_EQ(previous->ID, c.previous) << c.group;
    }
  }
}

TEST_F(DeployLogsRepoTest, PagesOfAGroup) {
  for (int i = 0; i < 5; ++i) {
    Entry(5);
    Entry(6);
  }
  // "2,4" asks for two entries after skipping four, which leaves one of the five. The total stays
  // 5, since it counts the whole group and not the page.
  struct Case {
    int64_t group;
    const char* take;
    int64_t wantTotal;
    size_t wantItems;
  } cases[] = {{5, "2", 5, 2}, {5, "2,4", 5, 1}, {6, "", 5, 5}, {9, "", 0, 0}};
  for (const Case& c : cases) {
    Query q = NewQuery();
    QueryParams params;
    // An empty take leaves the parameter out of the request altogether, and all five entries come
    // back.
    if (*c.take != '\0') params["take"] = c.take;
    ASSERT_FALSE(q.PopulateFromRequest(params, "deploy_logs"));
    auto page = db().DeployLogs.GetAllForQG(c.group, q);
    ASSERT_TRUE(page.ok()) << page.err().text();
    EXPECT_EQ(page->Total, c.wantTotal) << c.group << " " << c.take;
    ASSERT_TRUE(page->Items.has_value());
    EXPECT_EQ(page->Items->size(), c.wantItems) << c.group << " " << c.take;
    for (const ds::DeployLog& l : *page->Items) EXPECT_EQ(l.QTXGroupID, c.group);
  }
}

TEST_F(DeployLogsRepoTest, OrganisationScoping) {
  // Groups 5 and 6 both have entries of organisation 7, and group 5 also has one of 8, so
  // filtering by group can't pass for filtering by organisation.
  const int64_t ours = Entry(5, 7), theirs = Entry(5, 8), ours2 = Entry(6, 7);
  struct Case {
    int64_t org;
    std::vector<int64_t> want;
  } cases[] = {{7, {ours, ours2}}, {8, {theirs}}, {9, {}}, {0, {ours, theirs, ours2}}};
  for (const Case& c : cases) {
    Query q = NewQuery();
    // The page is compared as it comes, so it needs a fixed order. GetAll is given none, and its
    // ids are sorted below before comparing.
    q.OrderBy("deploy_logs.id");
    auto page = db().DeployLogs.GetByQuery(c.org, q);
    ASSERT_TRUE(page.ok()) << page.err().text();
    EXPECT_EQ(IDs(page->Items), c.want) << c.org;
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.want.size())) << c.org;
    auto all = db().DeployLogs.GetAll(c.org);
    ASSERT_TRUE(all.ok()) << all.err().text();
    std::vector<int64_t> ids = IDs(*all);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want) << c.org;
  }
  // An entry of another organisation gives the same error as an id that doesn't exist.
  EXPECT_TRUE(db().DeployLogs.GetByID(7, theirs).err().Is(ErrNoRows));
  EXPECT_TRUE(db().DeployLogs.GetByID(0, 999).err().Is(ErrNoRows));
  auto own = db().DeployLogs.GetByID(8, theirs);
  ASSERT_TRUE(own.ok()) << own.err().text();
  EXPECT_EQ(own->ID, theirs);
}

TEST_F(DeployLogsRepoTest, EntriesUsingFiles) {
  // a: main 1:1 with includes 1:2 and 2:1; b: main 2:1.
  ds::DeployLog a{.QTXGroupID = 5, .MainQTX = FileAt(1, 1), .Includes = std::vector{FileAt(1, 2), FileAt(2, 1)}};
  ds::DeployLog b{.QTXGroupID = 6, .MainQTX = FileAt(2, 1)};
  ASSERT_FALSE(db().DeployLogs.Insert(a, 7, 3));
  ASSERT_FALSE(db().DeployLogs.Insert(b, 7, 3));
  // The lookup returns one row for each matching file, not for each entry: a holds file 1 in
  // versions 1 and 2, so asking for any version of file 1 lists a twice, and asking for version 2
  // lists it once. Main files and includes both count.
  struct Case {
    int64_t file;
    int64_t version;  // 0: any
    std::vector<int64_t> want;
  } cases[] = {
      {1, 0, {a.ID, a.ID}}, {1, 2, {a.ID}}, {2, 0, {a.ID, b.ID}}, {2, 1, {a.ID, b.ID}}, {3, 0, {}}, {1, 3, {}},
  };
  for (const Case& c : cases) {
    auto got = c.version == 0 ? db().DeployLogs.GetForFile(c.file)
                              : db().DeployLogs.GetForFileVersion(FileAt(c.file, c.version));
    ASSERT_TRUE(got.ok()) << got.err().text();
    std::vector<int64_t> ids = IDs(*got);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want) << c.file << ":" << c.version;
    for (const ds::DeployLog& l : **got) {
      EXPECT_TRUE(l.CreatedAt.has_value());
      // These lookups return the entries without their files, so the main file keeps its zero id.
      EXPECT_EQ(l.MainQTX.FileID, 0);
    }
  }
}

TEST_F(DeployLogsRepoTest, Deletes) {
  const int64_t a = Entry(5), b = Entry(5);
  Entry(6);
  Entry(6);
  ASSERT_FALSE(db().DeployLogs.Delete({.ID = a}));
  EXPECT_EQ(Counts(fmt::format("deploy_logs.id = {}", a)), "0,0,0");
  // Counts joins through deploy_logs and would give 0 for an ownership whose entry is gone, so the
  // table is asked directly.
  EXPECT_EQ(SQL(fmt::format("SELECT count(*) FROM ownerships WHERE resource_id = {}", a)), "0");
  EXPECT_EQ(Counts("qtx_group_id = 5"), "1,2,1");
  // Deleting an id that doesn't exist is not an error.
  EXPECT_FALSE(db().DeployLogs.Delete({.ID = 999}));

  ASSERT_FALSE(db().DeployLogs.DeleteByQTXGroupID(6));
  EXPECT_EQ(Counts("qtx_group_id = 6"), "0,0,0");
  // Counted without a join, so rows orphaned by either delete would show. What remains is b alone,
  // with two files and one ownership.
  EXPECT_EQ(SQL("SELECT count(*) FROM deploy_log_files") + "," + SQL("SELECT count(*) FROM ownerships"), "2,1");
  EXPECT_EQ(Counts(fmt::format("deploy_logs.id = {}", b)), "1,2,1");
}

}  // namespace
}  // namespace tulmar::dbl
