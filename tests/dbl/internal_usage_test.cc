// The usage data store against the real schema: monthly running averages,
// the year and month boundaries in the chosen zone, the stored JSON and its
// sealed digest.

#include "dbl/internal_usage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "dbl/dbl.h"
#include "dbl_test_util.h"
#include "log/log.h"
#include "schema_db.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;
using helpers::FakeClock;
using helpers::Time;

// The literal digests below were computed with this seal; changing a character here means
// computing them all again.
constexpr std::string_view kSeal = "0123456789abcdef0123456789abcdef";
// In seconds, the unit of utcOffset. The fake clock advances in nanoseconds, which is why the
// running average test multiplies by 1000000000.
constexpr int64_t kHour = 3600;

using testing::At;

ds::InternalUsagePoint Point(std::optional<Time> t, double avg, int64_t n) { return {t, avg, n}; }

// Digests below are SHA-256 of the JSON text shown beside each, followed by
// kSeal, computed outside this code.
TEST(UsageHash, DigestOfPointsWithoutTimestamps) {
  const Time t = At("2024-01-02T03:04:05Z");
  struct Case {
    const char* what;
    ds::Map<int64_t, ds::InternalUsagePoint> points;
    const char* want;
  };
  // Null and empty points both encode as {} and so share a digest. Month keys are numbers in the
  // map but text in the JSON, so "10" comes before "2". Timestamps are left out of the hashed
  // text: moving, replacing or removing them keeps the digest.
  const std::vector<Case> cases = {
      // {}
      {"null points", std::nullopt, "44e0122e938843dccb8f7aaa7e1129fb8efeb1c3c47438365ffc6ce1fd4e91b5"},
      {"empty points", std::map<int64_t, ds::InternalUsagePoint>{},
       "44e0122e938843dccb8f7aaa7e1129fb8efeb1c3c47438365ffc6ce1fd4e91b5"},
      // {"1":{"a":5,"p":1},"10":{"a":2.5,"p":2},"2":{"a":0.1,"p":3}}
      {"months in text order, integral average without fraction",
       std::map<int64_t, ds::InternalUsagePoint>{{2, Point(t, 0.1, 3)}, {10, Point(t, 2.5, 2)}, {1, Point(t, 5, 1)}},
       "e1877879bb10534e21764ae62540d0c5695d35e79108ed1d1299497cd62f59aa"},
      {"other timestamps, same digest",
       std::map<int64_t, ds::InternalUsagePoint>{
           {2, Point(std::nullopt, 0.1, 3)},
           {10, Point(t.Add(1), 2.5, 2)},
           {1, Point(At("1999-01-01T00:00:00Z"), 5, 1)}},
       "e1877879bb10534e21764ae62540d0c5695d35e79108ed1d1299497cd62f59aa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ds::InternalUsage u;
    u.Points = c.points;
    // Filled with junk to show that a digest already in the record does not flow into the new one.
    u.SHA = "stored digest plays no part";
    EXPECT_EQ(Hash(u, kSeal), c.want);
  }

  // Any change of an average or a count, or of the seal, changes it.
  ds::InternalUsage base;
  base.Points = std::map<int64_t, ds::InternalUsagePoint>{{1, Point(t, 5, 1)}, {2, Point(t, 0.1, 3)}};
  const std::string h = Hash(base, kSeal);
  ASSERT_EQ(h.size(), 64u);
  // Two separate copies, so each check below sees exactly one changed value.
  ds::InternalUsage avg = base, count = base;
  (*avg.Points)[2].Average = 0.1000001;
  (*count.Points)[1].DataPoints = 2;
  EXPECT_NE(Hash(avg, kSeal), h);
  EXPECT_NE(Hash(count, kSeal), h);
  // Only the case of the last letter differs, so the seal must be used byte for byte and not read
  // as a hexadecimal number.
  EXPECT_NE(Hash(base, "0123456789abcdef0123456789abcdeF"), h);
}

// JSON has no form for NaN, so encoding fails. Hash has no error to return: it gives an empty text
// and writes the reason to the log, where this test looks for it.
TEST(UsageHash, UnencodablePointsGiveAnEmptyDigest) {
  log::SetHistoryBuffer(5, 300, log::kError);
  ds::InternalUsage u;
  u.Points = std::map<int64_t, ds::InternalUsagePoint>{{1, Point(std::nullopt, std::nan(""), 1)}};
  EXPECT_EQ(Hash(u, kSeal), "");
  const auto errors = log::GetHistory().Errors;
  ASSERT_TRUE(errors && !errors->empty());
  EXPECT_NE(errors->front().Msg.find("failed to marshal json for internal usage: "), std::string::npos)
      << errors->front().Msg;
  // The log history is global state, so it is put back for the tests that follow.
  log::ResetForTesting();
}

// Every test starts with an empty internal table, a clock fixed in March 2024 and an offset of
// zero, so unless a test changes them, samples land in month 3 by UTC.
class UsageStoreTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    pool_ = std::shared_ptr<Pool>(testing::NewPool(Conninfo(), 4));
    // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call means it must
    // succeed.
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false));
    d_.Internal.utcOffset = [](Time) { return int64_t{0}; };
    ASSERT_TRUE(pool_->Exec(Context(), "TRUNCATE internal").ok());
    helpers::SetClockForTesting(&clock_);
  }
  // The global clock points at a member of this fixture and must be released before the fixture is
  // destroyed.
  void TearDown() override { helpers::SetClockForTesting(nullptr); }

  void Put(const std::string& key, const std::string& data) {
    ASSERT_TRUE(pool_->Exec(Context(), "INSERT INTO internal (key, data) VALUES ($1, $2)", {key, data}).ok());
  }
  // The stored data text; "<none>" without a row, "<null>" for NULL.
  std::string Stored(const std::string& key) {
    // Without a row the scan reports ErrNoRows and this starting value is what the caller gets.
    std::string v = "<none>";
    Error e = pool_->QueryRow(Context(), "SELECT COALESCE(data, '<null>') FROM internal WHERE key = $1", {key})
                  .Scan(&v);
    if (e && !e.Is(ErrNoRows)) ADD_FAILURE() << e.text();
    return v;
  }

  FakeClock clock_{At("2024-03-05T14:07:09.5Z")};
  std::shared_ptr<Pool> pool_;
  DBL d_;
};

TEST_F(UsageStoreTest, MissingNameHasNoPoints) {
  auto got = d_.Internal.GetJSONData("a");
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_FALSE(got->Points.has_value());
  EXPECT_EQ(got->SHA, "");
}

// The stored average and count are enough to go on from: 10, then (10 * 1 + 20) / 2 = 15, then (15
// * 2 + 12) / 3 = 14. The key 3 is the month, and the time is that of the latest sample.
TEST_F(UsageStoreTest, RunningAverageOfTheMonth) {
  ASSERT_FALSE(d_.Internal.AddDataPoint("a", 10, kSeal));
  auto got = d_.Internal.GetJSONData("a");
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(*got->Points, (std::map<int64_t, ds::InternalUsagePoint>{{3, Point(clock_.Now(), 10, 1)}}));

  clock_.Advance(int64_t{kHour} * 1000000000);
  ASSERT_FALSE(d_.Internal.AddDataPoint("a", 20, kSeal));
  // {"3":{"a":15,"p":2}}
  EXPECT_EQ(Stored("a"), R"({"p":{"3":{"t":"2024-03-05T15:07:09.5Z","a":15,"p":2}},"s":")"
                         "8dd4c426c665289c6424d3955723e38f4c18ea58c63ab433eac3972b6608bdca\"}");

  ASSERT_FALSE(d_.Internal.AddDataPoint("a", 12, kSeal));
  got = d_.Internal.GetJSONData("a");
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(*got->Points, (std::map<int64_t, ds::InternalUsagePoint>{{3, Point(clock_.Now(), 14, 3)}}));
  // {"3":{"a":14,"p":3}}
  EXPECT_EQ(got->SHA, "0d3e8e79d9e3d21b599800c36a1d69d46099c05222dcb2095dbb5378559f04b6");
  // The digest can be computed again from the record as read back, so nothing it covers is lost on
  // the way through the database.
  EXPECT_EQ(got->SHA, Hash(*got, kSeal));
  EXPECT_EQ(Stored("r"), "<none>");  // names are apart
}

TEST_F(UsageStoreTest, LastYearsPointRestarts) {
  Put("a", R"({"p":{"3":{"t":"2023-03-20T10:00:00Z","a":50,"p":9},)"
           R"("4":{"t":"2023-04-02T10:00:00Z","a":50,"p":9}},"s":"old"})");
  // March's point is from 2023, so it restarts at 7 with a count of 1; going on from it would give
  // (50 * 9 + 7) / 10 = 45.7. April's point is just as old but is left alone, as only the current
  // month is touched.
  ASSERT_FALSE(d_.Internal.AddDataPoint("a", 7, kSeal));
  auto got = d_.Internal.GetJSONData("a");
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(*got->Points, (std::map<int64_t, ds::InternalUsagePoint>{
                              {3, Point(clock_.Now(), 7, 1)},
                              {4, Point(At("2023-04-02T10:00:00Z"), 50, 9)},  // not sampled yet this year
                          }));
  // {"3":{"a":7,"p":1},"4":{"a":50,"p":9}}
  EXPECT_EQ(got->SHA, "01abc1edc64af096e6bcb7ce361227bdb295b161baecf5692483815f7446a3ef");
}

TEST_F(UsageStoreTest, PointWithoutSamplesOrTimeRestarts) {
  // Without a time the year of the point is unknown, so its 9 samples cannot be counted on. The
  // second record has a time of this year but a count of 0. Both must restart at the new sample.
  Put("a", R"({"p":{"3":{"a":50,"p":9}},"s":""})");
  Put("r", R"({"p":{"3":{"t":"2024-03-01T00:00:00Z","a":50,"p":0}},"s":""})");
  for (const char* name : {"a", "r"}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(d_.Internal.AddDataPoint(name, 7, kSeal));
    auto got = d_.Internal.GetJSONData(name);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(*got->Points, (std::map<int64_t, ds::InternalUsagePoint>{{3, Point(clock_.Now(), 7, 1)}}));
  }
}

// The zone's calendar picks both the month and the year: at 23:30 UTC on
// 31 March it is already April two hours east; at 02:00 UTC on 1 January it
// is still December of the year before five hours west.
TEST_F(UsageStoreTest, ZonePicksMonthAndYear) {
  // 23:30 plus two hours is 01:30 on 1 April, hence key 4 below.
  clock_.Set(At("2024-03-31T23:30:00Z"));
  d_.Internal.utcOffset = [](Time) { return 2 * kHour; };
  ASSERT_FALSE(d_.Internal.AddDataPoint("a", 10, kSeal));
  auto got = d_.Internal.GetJSONData("a");
  ASSERT_TRUE(got.ok()) << got.err().text();
  ASSERT_EQ(got->Points->size(), 1u);
  EXPECT_EQ(got->Points->begin()->first, 4);

  // 2023-12-10 local, sampled twice: still the current year at the new
  // sample in the west, so the average goes on.
  Put("r", R"({"p":{"12":{"t":"2023-12-10T12:00:00Z","a":4,"p":2}},"s":""})");
  // 02:00 minus five hours is 21:00 on 31 December 2023, the same local year and month as the
  // stored point. The average goes on: (4 * 2 + 10) / 3 = 6, with a count of 3.
  clock_.Set(At("2024-01-01T02:00:00Z"));
  d_.Internal.utcOffset = [](Time) { return -5 * kHour; };
  ASSERT_FALSE(d_.Internal.AddDataPoint("r", 10, kSeal));
  got = d_.Internal.GetJSONData("r");
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(*got->Points, (std::map<int64_t, ds::InternalUsagePoint>{{12, Point(clock_.Now(), 6, 3)}}));

  // In UTC the same instant is January: a fresh point beside December's.
  d_.Internal.utcOffset = [](Time) { return int64_t{0}; };
  ASSERT_FALSE(d_.Internal.AddDataPoint("r", 1, kSeal));
  got = d_.Internal.GetJSONData("r");
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(*got->Points, (std::map<int64_t, ds::InternalUsagePoint>{{1, Point(clock_.Now(), 1, 1)},
                                                                     {12, Point(clock_.Now(), 6, 3)}}));
}

TEST_F(UsageStoreTest, DataThatIsNoUsageRecord) {
  struct Case {
    const char* what;
    std::optional<std::string> data;  // nullopt: NULL
  };
  const std::vector<Case> cases = {
      {"not json", "not json"},
      {"empty text", ""},
      {"NULL", std::nullopt},
      {"points not a map", R"({"p":[1,2],"s":""})"},
      {"fractional count", R"({"p":{"3":{"a":1,"p":1.5}},"s":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pool_->Exec(Context(), "TRUNCATE internal").ok());
    // Inserted directly and not through Put, because Put takes a string and cannot store NULL.
    ASSERT_TRUE(pool_->Exec(Context(), "INSERT INTO internal (key, data) VALUES ('a', $1)", {c.data}).ok());
    const std::string before = Stored("a");
    auto got = d_.Internal.GetJSONData("a");
    EXPECT_TRUE(got.err());
    const Error added = d_.Internal.AddDataPoint("a", 7, kSeal);
    EXPECT_TRUE(added);
    // AddDataPoint reads before it writes and hands on the read's error as it is, so data it
    // cannot understand is never overwritten with a fresh record.
    EXPECT_EQ(added.text(), got.err().text());
    EXPECT_EQ(Stored("a"), before);  // nothing written
  }
}

TEST_F(UsageStoreTest, DatabaseErrorsComeBackUnchanged) {
  testing::HookedPool hooked(pool_);
  const Error broken = Error::New("connection lost");
  DBL d;
  // The hooked pool lives on the stack, so the shared pointer gets a deleter that does nothing. It
  // is declared before `d` and therefore outlives it.
  ASSERT_FALSE(d.InitFromDB(std::shared_ptr<PgxPool>(&hooked, [](PgxPool*) {}), "", false));

  hooked.hook.fail = [&](std::string_view sql) { return sql.starts_with("SELECT") ? broken : Error(); };
  EXPECT_TRUE(d.Internal.GetJSONData("a").err().Is(broken));
  EXPECT_TRUE(d.Internal.AddDataPoint("a", 1, kSeal).Is(broken));
  // Stored goes through the plain pool, so the hook does not disturb this check.
  EXPECT_EQ(Stored("a"), "<none>");

  // Now the read succeeds and only the write fails, which covers the second half of AddDataPoint.
  hooked.hook.fail = [&](std::string_view sql) { return sql.starts_with("INSERT") ? broken : Error(); };
  EXPECT_TRUE(d.Internal.AddDataPoint("a", 1, kSeal).Is(broken));
  EXPECT_EQ(Stored("a"), "<none>");
}

TEST_F(UsageStoreTest, BothKeysInOneTransaction) {
  const dbl::Outcome o = d_.Tx.Run([](DBL& tx) -> dbl::Outcome {
    // tx is a handle with repositories of its own, so the offset is set on it directly.
    tx.Internal.utcOffset = [](Time) { return int64_t{0}; };
    if (Error e = tx.Internal.AddDataPoint("a", 3, kSeal)) return {500, nullptr, e};
    return {500, nullptr, tx.Internal.AddDataPoint("r", 1, kSeal)};
  });
  ASSERT_FALSE(o.err) << o.err.text();
  EXPECT_NE(Stored("a").find(R"("3":{"t":"2024-03-05T14:07:09.5Z","a":3,"p":1})"), std::string::npos);
  EXPECT_NE(Stored("r").find(R"("3":{"t":"2024-03-05T14:07:09.5Z","a":1,"p":1})"), std::string::npos);
}

}  // namespace
}  // namespace tulmar::dbl
