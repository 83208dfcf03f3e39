// The database report and the version.

#include <gtest/gtest.h>

#include "dbl/dbl.h"
#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

class DBInfoTest : public testsupport::DatabaseTest {};

TEST_F(DBInfoTest, Report) {
  // The primary key and the second index give the catalog two indexes besides the table, so the
  // loop below can notice if the listing lets them in.
  ASSERT_TRUE(testsupport::QueryValue(Conninfo(), "CREATE TABLE info_items (id int PRIMARY KEY, v text); "
                                                  "CREATE INDEX info_items_v ON info_items (v); "
                                                  "INSERT INTO info_items SELECT g, 'x' FROM generate_series(1, 1000) g")
                  .ok());
  DBConfig cfg = testing::ConfigFor(Conninfo());
  DBL d;
  ASSERT_FALSE(d.Init(cfg));
  const ds::DBInfo info = d.GetDBInfo();
  EXPECT_FALSE(info.Size.empty());
  ASSERT_TRUE(info.Tables.has_value());
  // Points into info.Tables, which stays unchanged to the end of the test.
  const ds::TableInfo* items = nullptr;
  for (const auto& t : *info.Tables) {
    if (t.Name == "info_items") items = &t;
    EXPECT_NE(t.Name, "info_items_v");  // indexes are left out
    EXPECT_NE(t.Name, "info_items_pkey");
  }
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->Kind, 114);
  // The test runs no ANALYZE of its own; 1000 is the number of rows inserted above.
  EXPECT_EQ(items->Rows, 1000);  // fresh after ANALYZE
  EXPECT_FALSE(items->Size.empty());
  EXPECT_EQ(info.Version.rfind("PostgreSQL", 0), 0u) << info.Version;
  EXPECT_EQ(d.GetDBVersion().Version, info.Version);
  EXPECT_TRUE(info.DBStats.Connected);
  EXPECT_GT(info.DBStats.NewConnsCount, 0);
  d.Close();
}

TEST_F(DBInfoTest, FailingListingEndsTheReport) {
  DBConfig cfg = testing::ConfigFor(Conninfo());
  // The pool is built by hand because the hook has to sit between it and the handle, and
  // InitFromDB takes a ready pool.
  auto pc = BuildPoolConfig(cfg);
  ASSERT_TRUE(pc.ok());
  auto pool = Pool::New(*pc);
  ASSERT_TRUE(pool.ok());
  auto hooked = std::make_shared<testing::HookedPool>(std::shared_ptr<PgxPool>(std::move(*pool)));
  // Only the statement that reads pg_class fails. For the others the empty Error lets them through
  // to the server.
  hooked->hook.fail = [](std::string_view sql) {
    return sql.find("FROM pg_class") != std::string_view::npos ? helpers::Error::New("listing refused")
                                                               : helpers::Error();
  };
  DBL d;
  ASSERT_FALSE(d.InitFromDB(hooked, cfg.DBName, false));
  const ds::DBInfo info = d.GetDBInfo();
  // The size is read before the listing and survives its failure. Statistics and version come
  // after it and stay at their zero values, although the size query had already used a connection
  // of this pool.
  EXPECT_FALSE(info.Size.empty());
  EXPECT_FALSE(info.Tables.has_value());
  EXPECT_EQ(info.DBStats.NewConnsCount, 0);
  EXPECT_FALSE(info.DBStats.Connected);
  EXPECT_EQ(info.DBStats.AcquireCount, 0);
  EXPECT_EQ(info.Version, "");
  d.Close();
}

// A handle that was never initialized gives an empty report and version instead of failing on the
// missing pool.
TEST(DBInfoWithoutPool, IsEmpty) {
  DBL d;
  const ds::DBInfo info = d.GetDBInfo();
  EXPECT_TRUE(info.Size.empty());
  EXPECT_FALSE(info.Tables.has_value());
  EXPECT_EQ(d.GetDBVersion().Version, "");
}

}  // namespace
}  // namespace tulmar::dbl
