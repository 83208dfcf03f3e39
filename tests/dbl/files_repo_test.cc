// Files and their versions: the numbering, the version reads, the file
// writes with their ownerships, the git lookups, concurrent writers of one
// version number and the select list for the group reads.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/files.h"
#include "dbl/filters.h"
#include "dbl/keys.h"
#include "dbl/rows.h"
#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;

// Exercises the files repository on real tables: storing files, adding numbered versions, reading
// them back, importing from git and deleting. The fixture empties files, versions and ownerships
// before each test, and its helpers create a file or a version through the repository itself.
// Tests then compare returned records with what SQL finds in the tables. Two tests run a pair of
// writers in competing transactions and check that the later one fails without leaving rows.
class FilesRepoTest : public testing::SeededReposTest {
 protected:
  static void SetUpTestSuite() { SetUpSeeded("SELECT 1", 4); }
  void SetUp() override {
    SeededReposTest::SetUp();
    SQL("TRUNCATE files, file_versions, ownerships RESTART IDENTITY");
  }
  // A stored upload (account 3, organisation 7) and its id.
  static int64_t NewFile(std::string_view name) {
    auto f = db().Files.Upsert(3, 7, {.Name = std::string(name), .Label = "lbl"});
    EXPECT_TRUE(f.ok()) << f.err().text();
    return f->ID;
  }
  // Offers the repository a version number in claimed and returns the number it really assigned,
  // so callers can show that the offered one has no effect.
  static int64_t AddVersion(int64_t fileID, std::string_view source, int64_t claimed = 0) {
    auto v = db().Files.NewVersion(
        {.FileID = fileID, .Name = "ignored", .Version = claimed, .Source = std::string(source), .SHA = "s"});
    EXPECT_TRUE(v.ok()) << v.err().text();
    return v->Version;
  }
  static std::string Versions(int64_t fileID) {
    return SQL(fmt::format("SELECT coalesce(string_agg(version::text, ',' ORDER BY version), '') FROM file_versions "
                           "WHERE file_id = {}",
                           fileID));
  }
};

// The next number is the highest one still stored plus one. Deleting 3 of 1, 2, 3 makes 3 free
// again, deleting 2 leaves a gap and gives 4, and deleting all three starts over at 1.
TEST_F(FilesRepoTest, VersionNumbers) {
  struct Case {
    const char* name;
    std::vector<int64_t> deleteFirst;  // of versions 1, 2 and 3
    int64_t want;
  } cases[] = {
      {"first of a file", {1, 2, 3}, 1},
      {"after 1, 2, 3", {}, 4},
      {"highest deleted", {3}, 3},
      {"middle deleted", {2}, 4},
  };
  for (const Case& c : cases) {
    const int64_t id = NewFile(c.name);
    // The claimed 99 must not show up: the numbers have to be 1, 2, 3, which the deletions below
    // rely on.
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(AddVersion(id, "c", 99), i) << c.name;
    for (int64_t v : c.deleteFirst) ASSERT_FALSE(db().Files.DeleteFileVersion({.FileID = id, .Version = v}));
    EXPECT_EQ(AddVersion(id, "new", 42), c.want) << c.name;
  }
}

TEST_F(FilesRepoTest, VersionKeepsWhatItWasMadeWith) {
  const int64_t id = NewFile("main.qtx");
  auto v = db().Files.NewVersion({.FileID = id, .Name = "main.qtx", .Label = "lbl", .Source = "YQ==", .Dir = "/a"});
  ASSERT_TRUE(v.ok()) << v.err().text();
  EXPECT_EQ(v->Version, 1);
  EXPECT_TRUE(v->CreatedAt.has_value());
  // Renames the file after the version was made. A version holds its own name and label, so the
  // read below still has to give the old ones.
  ASSERT_TRUE(db().Files.Upsert(3, 7, {.ID = id, .Name = "renamed.qtx", .Label = "other"}).ok());
  auto stored = db().Files.GetLastVersion(id);
  ASSERT_TRUE(stored.ok()) << stored.err().text();
  EXPECT_EQ(fmt::format("{}|{}|{}|{}", stored->Name, stored->Label, stored->Dir, stored->Source), "main.qtx|lbl|/a|YQ==");
}

// Both transactions work out version 1 for the same file. The unique constraint turns the second
// insert into an error; the repository does not retry with number 2.
TEST_F(FilesRepoTest, ConcurrentNewVersionsOfOneFile) {
  const int64_t id = NewFile("race.qtx");
  const Error later = TwoWriters([&](DBL& tx) { return tx.Files.NewVersion({.FileID = id, .Source = "YQ=="}).err(); },
                                 [&](DBL& tx) { return tx.Files.NewVersion({.FileID = id, .Source = "Yg=="}).err(); });
  // As gives null when the error is not a PostgreSQL one, so this is asserted before the code is
  // read.
  const PgError* pe = later.As<PgError>();
  ASSERT_NE(pe, nullptr) << later.text();
  // The PostgreSQL code for a unique violation.
  EXPECT_EQ(pe->Code, "23505");
  // The text covers every version of the file, so it also proves that the second writer's source
  // "Yg==" was not stored.
  EXPECT_EQ(SQL(fmt::format("SELECT string_agg(version || ':' || source, ',') FROM file_versions WHERE file_id = {}", id)),
            "1:YQ==");
}

TEST_F(FilesRepoTest, VersionReads) {
  const int64_t a = NewFile("a"), b = NewFile("b"), c = NewFile("c");
  for (int i = 0; i < 3; ++i) AddVersion(a, "a");
  AddVersion(c, "c");
  AddVersion(c, "c");

  // A version of zero or below asks for all versions, newest first. A positive one asks for that
  // version alone, and a number that does not exist gives a list that is set but empty, not an
  // error.
  struct Case {
    int64_t version;
    std::vector<int64_t> want;
  } cases[] = {{0, {3, 2, 1}}, {-5, {3, 2, 1}}, {2, {2}}, {7, {}}};
  for (const Case& cs : cases) {
    auto got = db().Files.GetVersions(a, cs.version);
    ASSERT_TRUE(got.ok()) << got.err().text();
    ASSERT_TRUE(got->has_value()) << cs.version;
    std::vector<int64_t> numbers;
    for (const ds::FileVersion& v : **got) numbers.push_back(v.Version);
    EXPECT_EQ(numbers, cs.want) << cs.version;
  }

  // A file without versions is an error for the single read, while the read of several files below
  // just leaves it out.
  EXPECT_TRUE(db().Files.GetLastVersion(b).err().Is(ErrNoRows));
  auto last = db().Files.GetLastVersions({c, b, a});
  ASSERT_TRUE(last.ok()) << last.err().text();
  std::vector<std::string> got;
  for (const ds::FileVersion& v : **last) got.push_back(fmt::format("{}:{}", v.FileID, v.Version));
  // The files were asked for as c, b, a, but the result follows the file ids, with one entry per
  // file holding its highest version.
  EXPECT_EQ(got, (std::vector<std::string>{fmt::format("{}:3", a), fmt::format("{}:2", c)}));
}

TEST_F(FilesRepoTest, FileWrites) {
  const int64_t id = NewFile("up.qtx");
  // A new file brings exactly one ownership row, with the account and organisation handed to
  // Upsert.
  EXPECT_EQ(SQL("SELECT string_agg(format('%s:%s:%s:%s', resource_type, resource_id, account_id, org_id), ',') FROM "
                "ownerships"),
            fmt::format("file:{}:3:7", id));

  // An update changes name, label and updated_at only, whatever else the record says.
  SQL(fmt::format("UPDATE files SET dir = '/d', branch = 'main', git_repo_id = 4, updated_at = '2020-01-01Z' WHERE id = {}", id));
  auto updated = db().Files.Upsert(3, 7, {.ID = id, .Name = "n2", .Dir = "/x", .Branch = "dev", .Label = "l2", .GitRepoID = 9});
  ASSERT_TRUE(updated.ok()) << updated.err().text();
  EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}", updated->Name, updated->Label, updated->Dir, updated->Branch, updated->GitRepoID),
            "n2|l2|/d|main|4");
  EXPECT_EQ(SQL(fmt::format("SELECT updated_at > now() - interval '1 hour' FROM files WHERE id = {}", id)), "t");

  // Scoped reads.
  EXPECT_TRUE(db().Files.GetByID(7, id).ok());
  EXPECT_TRUE(db().Files.GetByID(8, id).err().Is(ErrNoRows));
  // For an organisation without files the paged read succeeds with a total of 0, unlike GetByID,
  // which reports ErrNoRows.
  auto page = db().Files.GetByQuery(8, NewQuery());
  ASSERT_TRUE(page.ok()) << page.err().text();
  EXPECT_EQ(page->Total, 0);
  const int64_t other = NewFile("second");
  page = db().Files.GetByQuery(7, NewQuery());
  ASSERT_TRUE(page.ok()) << page.err().text();
  EXPECT_EQ(page->Total, 2);
  // GetAll takes no organisation and returns both files.
  auto all = db().Files.GetAll();
  ASSERT_TRUE(all.ok()) << all.err().text();
  EXPECT_EQ((*all)->size(), 2u);

  // Delete: versions, file and ownerships in one batch; other files stay.
  AddVersion(id, "x");
  AddVersion(other, "y");
  ASSERT_FALSE(db().Files.Delete({.ID = id}));
  // What is left is the second file with its one version and its one ownership.
  EXPECT_EQ(SQL("SELECT format('%s/%s/%s', (SELECT count(*) FROM files), (SELECT count(*) FROM file_versions), "
                "(SELECT count(*) FROM ownerships))"),
            "1/1/1");
  EXPECT_FALSE(db().Files.Delete({.ID = id}));  // already gone
}

// The ids are checked before anything is sent, which the unchanged statement count proves. The
// operations are stored as functions so that they run between the two readings of the counter.
TEST_F(FilesRepoTest, RefusedDeletesSendNothing) {
  struct Case {
    const char* name;
    std::function<Error()> op;
    std::string want;
  } cases[] = {
      {"file id 0", [] { return db().Files.Delete({}); }, "missing primary key"},
      {"version without file", [] { return db().Files.DeleteFileVersion({.Version = 1}); },
       "cannot delete without file ID and Version"},
      {"version 0", [] { return db().Files.DeleteFileVersion({.FileID = 1}); },
       "cannot delete without file ID and Version"},
  };
  for (const Case& c : cases) {
    const int n0 = counter().statements;
    EXPECT_EQ(c.op().text(), c.want) << c.name;
    EXPECT_EQ(counter().statements, n0) << c.name;
  }
  // The table compares message texts; this also checks that callers can recognise the error by
  // identity.
  EXPECT_TRUE(db().Files.Delete({}).Is(ErrMissingPrimaryKey));
}

// A file from git is identified by repository, branch, directory and name, and a version of it by
// its commit. Importing a commit again therefore returns the stored version, while a new commit
// adds a version and another branch adds a file.
TEST_F(FilesRepoTest, AddFileFromGit) {
  const ds::Session s{.AccountID = 3, .OrgID = 7};
  const ds::GitRepo repo{.ID = 4};
  const ds::FileVersion read{
      .Name = "main.qtx", .Description = "commit one", .Source = "YQ==", .SHA = "sha-a", .Dir = "/", .GitSHA = "c1"};
  // Reads as files/versions/ownerships, so one comparison shows exactly which tables an import
  // added rows to.
  const std::string counts =
      "SELECT format('%s/%s/%s', (SELECT count(*) FROM files), (SELECT count(*) FROM file_versions), "
      "(SELECT count(*) FROM ownerships))";

  auto first = db().Files.AddFileFromGit(s, read, repo, "main");
  ASSERT_TRUE(first.ok()) << first.err().text();
  // The same commit a second time: version 1 comes back and the counts stay 1/1/1.
  auto again = db().Files.AddFileFromGit(s, read, repo, "main");
  ASSERT_TRUE(again.ok()) << again.err().text();
  EXPECT_EQ(first->Version, 1);
  EXPECT_EQ(again->Version, 1);
  EXPECT_FALSE(first->CreatedAt.has_value());
  EXPECT_EQ(fmt::format("{}|{}|{}|{}|{}", first->Name, first->Dir, first->GitSHA, first->Source, first->Label),
            "main.qtx|/|c1|YQ==|");
  EXPECT_EQ(SQL(counts), "1/1/1");
  EXPECT_EQ(SQL("SELECT format('%s:%s:%s:%s:%s', name, git_repo_id, branch, dir, label) FROM files"),
            "main.qtx:4:main:/:");
  EXPECT_EQ(SQL("SELECT format('%s:%s', account_id, org_id) FROM ownerships WHERE resource_type = 'file'"), "3:7");

  // The same content at a new commit: a new version of the same file.
  ds::FileVersion next = read;
  // Only the commit changes; source and content hash stay equal, so neither of them decides
  // whether a version is new.
  next.GitSHA = "c2";
  auto second = db().Files.AddFileFromGit(s, next, repo, "main");
  ASSERT_TRUE(second.ok()) << second.err().text();
  EXPECT_EQ(second->FileID, first->FileID);
  EXPECT_EQ(second->Version, 2);
  EXPECT_EQ(SQL(counts), "1/2/1");

  // Another branch is another file.
  auto other = db().Files.AddFileFromGit(s, read, repo, "dev");
  ASSERT_TRUE(other.ok()) << other.err().text();
  EXPECT_NE(other->FileID, first->FileID);
  EXPECT_EQ(SQL(counts), "2/3/2");

  // Two transactions storing the same new version: the later fails and is
  // rolled back, the earlier's rows stay.
  ds::FileVersion third = read;
  third.GitSHA = "c3";
  const Error later = TwoWriters([&](DBL& tx) { return tx.Files.AddFileFromGit(s, third, repo, "main").err(); },
                                 [&](DBL& tx) { return tx.Files.AddFileFromGit(s, third, repo, "main").err(); });
  EXPECT_TRUE(later) << "the later writer succeeded";
  // One more version than before and no further file or ownership, so just one of the two writers
  // left something.
  EXPECT_EQ(SQL(counts), "2/4/2");
  EXPECT_EQ(SQL(fmt::format("SELECT string_agg(version || git_sha, ',' ORDER BY version) FROM file_versions WHERE "
                            "file_id = {}",
                            first->FileID)),
            "1c1,2c2,3c3");
}

// Excluding source puts a literal in its place instead of dropping the entry, so the list keeps
// its length and order. Other names in the exclude list, such as sha and label, change nothing.
TEST_F(FilesRepoTest, FileVersionCols) {
  const std::vector<std::string> plain = getCols("file_versions");
  ASSERT_FALSE(plain.empty());
  auto withSource = [&](const std::string& entry) {
    std::vector<std::string> out = plain;
    for (std::string& c : out)
      if (c == "file_versions.source") c = entry;
    return out;
  };
  // With alias set, the literal is named source; without it, the bare literal is used.
  struct Case {
    std::vector<std::string> exclude;
    bool alias;
    std::vector<std::string> want;
  } cases[] = {
      {{}, true, plain},
      {{"sha", "label"}, false, plain},
      {{"source"}, true, withSource("'' AS source")},
      {{"label", "source"}, false, withSource("''")},
  };
  for (const Case& c : cases) EXPECT_EQ(getFileVersionCols(c.exclude, c.alias), c.want) << c.exclude.size();
  // Shows that withSource really found a source column. If it had not, its result would equal the
  // plain list and the two source cases would prove nothing.
  EXPECT_NE(withSource("''"), plain);
}

}  // namespace
}  // namespace tulmar::dbl
