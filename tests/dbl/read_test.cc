// The generic reads over the real schema: single rows, lists and counted
// pages.

#include "dbl/query.h"

#include <gtest/gtest.h>

#include "dbl_test_util.h"
#include "ds/groups.h"
#include "ds/tag.h"
#include "schema_db.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;
using helpers::Errorf;

// Records which argument lists reach the server.
class ArgsTracer : public TraceLogger {
 public:
  void Log(const Context&, TraceLevel, std::string_view msg, const TraceData& data) override {
    // Messages other than "Query", and those without SQL, are skipped, so they cannot overwrite
    // the statement a test is about to check.
    if (msg != "Query" || !data.sql) return;
    std::lock_guard lk(mu_);
    last_sql_ = std::string(*data.sql);
    // An empty list gives 0 and an absent one -1, so a test can tell the two apart. The initial -2
    // means that no query has been seen yet.
    last_args_ = data.args ? static_cast<int>(data.args->size()) : -1;
  }
  std::pair<std::string, int> Last() {
    // Taken here as in Log, so that the SQL and the count come from the same query.
    std::lock_guard lk(mu_);
    return {last_sql_, last_args_};
  }

 private:
  std::mutex mu_;
  std::string last_sql_;
  int last_args_ = -2;
};

class ReadTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    pool_ = testing::NewPool(Conninfo(), 4, &tracer_);
    // Leftover tags from an earlier test would change the totals and the first rows checked below.
    ASSERT_TRUE(pool_->Exec(Context(), "TRUNCATE tags, file_versions").ok());
  }
  void AddTags(int n, std::string_view prefix) {
    for (int i = 1; i <= n; ++i)
      ASSERT_TRUE(
          pool_->Exec(Context(), "INSERT INTO tags (name, org_id) VALUES ($1, 3)", {fmt::format("{}{}", prefix, i)})
              .ok());
  }
  // Declared before pool_ because the pool holds its address: members are destroyed in reverse
  // order, so the pool goes first.
  ArgsTracer tracer_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(ReadTest, SingleRow) {
  AddTags(3, "t");
  // The first of three, the others unread.
  auto first = queryRow<ds::Tag>(*pool_, "SELECT id, name, static, org_id, created_at FROM tags ORDER BY name DESC");
  ASSERT_TRUE(first.ok()) << first.err().text();
  EXPECT_EQ(first->Name, "t3");
  EXPECT_EQ(first->OrgID, 3);
  EXPECT_FALSE(first->Static);
  // The INSERT in AddTags leaves created_at out, and a NULL there reads as an empty optional.
  EXPECT_FALSE(first->CreatedAt.has_value());

  // No row: an empty record and the no-rows error, recognised through wrapping.
  auto none = queryRow<ds::Tag>(*pool_, "SELECT id, name FROM tags WHERE name = $1", {"absent"});
  EXPECT_EQ(none.partial(), ds::Tag{});
  EXPECT_EQ(none.err().text(), "no rows in result set");
  // Two layers of wrapping, so Is has to follow the whole chain and not just the outermost error.
  const Error wrapped = Errorf("failed to get tag: {}", Errorf("read: {}", none.err()));
  EXPECT_TRUE(wrapped.Is(ErrNoRows));

  // A statement the server refuses: its own error, never no-rows.
  auto bad = queryRow<ds::Tag>(*pool_, "SELECT id, nosuch FROM tags");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.err().Is(ErrNoRows));
  ASSERT_NE(bad.err().As<PgError>(), nullptr);
  // PostgreSQL's code for an undefined column, here nosuch.
  EXPECT_EQ(bad.err().As<PgError>()->Code, "42703");
  EXPECT_EQ(bad.partial(), ds::Tag{});

  // A mapping error: the record as far as it was filled.
  auto partial = queryRow<ds::Tag>(*pool_, "SELECT 5 AS id, 'n' AS name, NULL::bool AS static, 4 AS org_id");
  ASSERT_FALSE(partial.ok());
  EXPECT_FALSE(partial.err().Is(ErrNoRows));
  EXPECT_NE(partial.err().text().find("col: static"), std::string::npos) << partial.err().text();
  EXPECT_EQ(partial.partial().ID, 5);
  EXPECT_EQ(partial.partial().Name, "n");
  // Columns are filled from left to right: id and name are stored, the NULL for static stops the
  // mapping, and the 4 for org_id is never reached.
  EXPECT_EQ(partial.partial().OrgID, 0);

  // An empty argument list goes out as it is.
  auto latest = queryRow<ds::Tag>(*pool_, "SELECT id, name FROM tags ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->Name, "t3");
  // The tracer keeps just the latest query, so no other statement may run between the read and
  // this check.
  EXPECT_EQ(tracer_.Last(), (std::pair<std::string, int>{"SELECT id, name FROM tags ORDER BY id DESC LIMIT 1", 0}));
}

TEST_F(ReadTest, NineColumnsOfAFileVersion) {
  ASSERT_TRUE(pool_->Exec(Context(),
                          "INSERT INTO file_versions (version, file_id, name, label, description, source, sha, dir, "
                          "git_sha, created_at) VALUES (2, 7, 'site.qtx', 'l', 'd', 'src', 'abc', '/conf', 'g1', now())")
                  .ok());
  // $1 is file_id and $2 is version, so {7, 2} asks for version 2 of file 7. The row has a
  // created_at, but the column is not selected, which lets the whole record be compared with one
  // that has none.
  auto v = queryRow<ds::FileVersion>(
      *pool_, "SELECT version, file_id, name, label, description, source, sha, dir, git_sha FROM file_versions "
              "WHERE file_id = $1 AND version = $2",
      {7, 2});
  ASSERT_TRUE(v.ok()) << v.err().text();
  ds::FileVersion want;
  want.FileID = 7;
  want.Version = 2;
  want.Name = "site.qtx";
  want.Label = "l";
  want.Description = "d";
  want.Source = "src";
  want.SHA = "abc";
  want.Dir = "/conf";
  want.GitSHA = "g1";
  EXPECT_EQ(*v, want);  // CreatedAt stays empty

  auto all = query<ds::FileVersion>(*pool_, "SELECT * FROM file_versions");
  ASSERT_TRUE(all.ok()) << all.err().text();
  // The result holds an optional list, hence one dereference for the result and another for the
  // list.
  ASSERT_EQ((*all)->size(), 1u);
  EXPECT_TRUE((**all)[0].CreatedAt.has_value());
}

TEST_F(ReadTest, CountedPages) {
  AddTags(7, "t");
  // These two do not match 't%', so a total of 9 instead of 7 would mean that the filter was
  // ignored.
  AddTags(2, "other");
  // The window count is computed before LIMIT and OFFSET apply, so each returned row carries the
  // number of all matches.
  const std::string page =
      "SELECT tags.id, tags.name, COUNT(*) OVER() AS count FROM tags WHERE tags.name LIKE $1 ORDER BY tags.name "
      "LIMIT $2 OFFSET $3";
  auto names = [](const Page<ds::Tag>& p) {
    std::vector<std::string> v;
    for (const auto& t : *p.Items) v.push_back(t.Name);
    return v;
  };

  // Limit 3 and offset 3 skip t1 to t3 and return t4 to t6.
  auto mid = queryCount<ds::Tag>(*pool_, page, {"t%", 3, 3});
  ASSERT_TRUE(mid.ok()) << mid.err().text();
  EXPECT_EQ(mid->Total, 7);
  EXPECT_EQ(names(*mid), (std::vector<std::string>{"t4", "t5", "t6"}));

  // Offset 10 lies beyond the 7 matches. No row comes back to carry the count, so the total is 0,
  // while the list is present and empty.
  auto past = queryCount<ds::Tag>(*pool_, page, {"t%", 3, 10});
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(past->Total, 0);
  ASSERT_TRUE(past->Items.has_value());
  EXPECT_TRUE(past->Items->empty());

  auto uncounted = queryCount<ds::Tag>(*pool_, "SELECT id, name FROM tags WHERE name LIKE 't%' ORDER BY name");
  ASSERT_TRUE(uncounted.ok());
  // Without a count column the total stays 0; it is not derived from the 7 rows read.
  EXPECT_EQ(uncounted->Total, 0);
  EXPECT_EQ(uncounted->Items->size(), 7u);

  auto firstNonZero =
      queryCount<ds::Tag>(*pool_, "SELECT * FROM (VALUES (1, 0), (2, 5), (3, 9)) t(id, count) ORDER BY id");
  ASSERT_TRUE(firstNonZero.ok());
  // The counts arrive as 0, 5, 9: the first that is not zero wins, neither the last nor the
  // largest.
  EXPECT_EQ(firstNonZero->Total, 5);
  EXPECT_EQ(firstNonZero->Items->size(), 3u);

  // Failures while reading: total 0 and an empty list beside the error.
  for (const char* sql : {"SELECT v AS id, 3 AS count FROM (VALUES ('1'), ('2'), ('x')) t(v)",
                          "SELECT id, name, 1 AS extra, COUNT(*) OVER() AS count FROM tags"}) {
    SCOPED_TRACE(sql);
    auto r = queryCount<ds::Tag>(*pool_, sql);
    ASSERT_FALSE(r.ok());
    // Both statements deliver counts above zero, 3 and 9, yet none of that may remain beside the
    // error.
    EXPECT_EQ(r.partial().Total, 0);
    ASSERT_TRUE(r.partial().Items.has_value());
    EXPECT_TRUE(r.partial().Items->empty());
  }
  auto mapping = queryCount<ds::Tag>(*pool_, "SELECT id, 1 AS extra, COUNT(*) OVER() AS count FROM tags");
  // The error names extra and not count, since the record the rows are read into has a place for
  // count.
  EXPECT_EQ(mapping.err().text(), "TagCount has no field for column extra");
  // A statement that cannot start: no list.
  auto refused = queryCount<ds::Tag>(*pool_, "SELECT nosuch FROM tags");
  ASSERT_FALSE(refused.ok());
  // Callers can tell this from a page past the end, whose list is present but empty.
  EXPECT_FALSE(refused.partial().Items.has_value());
}

}  // namespace
}  // namespace tulmar::dbl
