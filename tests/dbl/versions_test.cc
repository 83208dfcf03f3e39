// The shared versions row: claiming it at start-up and refreshing it.

#include "dbl/versions.h"

#include <gtest/gtest.h>

#include <future>

#include "dbl/dbl.h"
#include "dbl_test_util.h"
#include "ds/tenancy.h"

namespace tulmar::dbl {
namespace {

using namespace std::chrono_literals;
using helpers::Time;

// The six fractional digits match the microsecond resolution of timestamptz, so the value survives
// the trip through the database and can be compared exactly.
const Time kT = *Time::ParseRFC3339("2024-01-02T03:04:05.123456Z");

// The row as stored; "<null>" for NULL.
struct Stored {
  // All columns are held as text so that a NULL, shown as "<null>", stays distinct from an empty
  // string.
  std::string id, version, uid, updatedAt;
  friend bool operator==(const Stored&, const Stored&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Stored& s) {
    return o << s.id << "|" << s.version << "|" << s.uid << "|" << s.updatedAt;
  }
};

class VersionsTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    // The base class goes first because the pool is built from its Conninfo().
    DatabaseTest::SetUp();
    pool_ = std::shared_ptr<Pool>(testing::NewPool(Conninfo(), 4));
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false));
    // As the migrator makes it.
    ASSERT_TRUE(Exec("DROP TABLE IF EXISTS versions; "
                     "CREATE TABLE versions (id serial PRIMARY KEY, version text, uid text, updated_at timestamptz)"));
  }
  // Reports the failing SQL with its error, and returns the result so that a caller can stop at
  // once with ASSERT_TRUE.
  bool Exec(const std::string& sql, const Args& args = {}) {
    auto r = pool_->Exec(Context(), sql, args);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.err().text();
    return r.ok();
  }
  // Gives nullopt for an empty table and fails the test on a second row. to_char formats in the
  // session's time zone, so the expected strings, written in UTC, match only in a UTC session.
  std::optional<Stored> Row() {
    auto rows = pool_->Query(Context(),
                             "SELECT id::text, COALESCE(version, '<null>'), COALESCE(uid, '<null>'), "
                             "COALESCE(to_char(updated_at, 'YYYY-MM-DD HH24:MI:SS.US'), '<null>') FROM versions");
    EXPECT_TRUE(rows.ok());
    if (!rows->Next()) return std::nullopt;
    Stored s;
    EXPECT_FALSE(rows->Scan(&s.id, &s.version, &s.uid, &s.updatedAt));
    EXPECT_FALSE(rows->Next()) << "more than one row";
    return s;
  }
  // The ID is fixed at 1, the id the tests expect of the single row. Leaving out `at` means a
  // record without a time.
  static ds::Version Rec(std::string version, std::string uid, std::optional<Time> at = std::nullopt) {
    ds::Version v;
    v.ID = 1;
    v.Version = std::move(version);
    v.UID = std::move(uid);
    v.UpdatedAt = at;
    return v;
  }

  std::shared_ptr<Pool> pool_;
  DBL d_;
};

TEST_F(VersionsTest, FirstStartCreatesTheRow) {
  ds::Version v;
  ASSERT_FALSE(d_.Versions.GetAndSet(v, "U1", "7.6.0"));
  EXPECT_EQ(v, Rec("7.6.0", "U1"));  // no time in the record
  auto row = Row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, "1");
  EXPECT_EQ(row->version, "7.6.0");
  EXPECT_EQ(row->uid, "U1");
  // The database's clock.
  std::string recent;
  // The row's time comes from the server, so it is checked against now() there with a minute's
  // slack, and cast to text to scan into a string.
  ASSERT_FALSE(pool_->QueryRow(Context(), "SELECT (now() - updated_at < interval '1 minute')::text FROM versions")
                   .Scan(&recent));
  EXPECT_EQ(recent, "true");
}

TEST_F(VersionsTest, LaterStartsAdoptTheRow) {
  const struct {
    const char* what;
    // A nullptr argument is stored as NULL, which the third case needs.
    Args stored;  // version, uid
    ds::Version want;
    Stored row;
  } cases[] = {
      {"a complete row stays as it is", {"7.5.0", "U0"}, Rec("7.5.0", "U0", kT),
       {"1", "7.5.0", "U0", "2024-01-02 03:04:05.123456"}},
      {"an empty uid takes the new one", {"7.5.0", ""}, Rec("7.5.0", "U9", kT),
       {"1", "7.5.0", "U9", "2024-01-02 03:04:05.123456"}},
      {"NULLs of an upgraded database read as empty", {nullptr, nullptr}, Rec("", "U9", kT),
       {"1", "<null>", "U9", "2024-01-02 03:04:05.123456"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case inserts id 1 again, which would break the primary key if the previous row were
    // still there.
    ASSERT_TRUE(Exec("TRUNCATE versions"));
    ASSERT_TRUE(Exec("INSERT INTO versions VALUES (1, $1, $2, $3)", {c.stored[0], c.stored[1], kT}));
    ds::Version v;
    ASSERT_FALSE(d_.Versions.GetAndSet(v, "U9", "7.6.0"));
    // The offered "7.6.0" is not taken over. In the NULL case the record's version reads "", while
    // the column stays NULL and only the uid is written; updated_at remains kT even then.
    EXPECT_EQ(v, c.want);
    EXPECT_EQ(Row(), c.row);
  }
}

TEST_F(VersionsTest, Update) {
  // Update takes its time from this clock, so 10.5 seconds must show up as 10.500000 in the row.
  helpers::FakeClock clock(*Time::ParseRFC3339("2025-06-07T08:09:10.5Z"));
  helpers::SetClockForTesting(&clock);
  ds::Version v = Rec("7.6.0", "ignored");
  // No row: nothing made, no error.
  EXPECT_FALSE(d_.Versions.Update(v));
  EXPECT_EQ(Row(), std::nullopt);

  ASSERT_TRUE(Exec("INSERT INTO versions VALUES (1, '7.5.0', 'U0', $1)", {kT}));
  EXPECT_FALSE(d_.Versions.Update(v));
  helpers::SetClockForTesting(nullptr);
  // Version and time are new, but the uid is still U0: the "ignored" in the record must not reach
  // the table.
  EXPECT_EQ(Row(), (Stored{"1", "7.6.0", "U0", "2025-06-07 08:09:10.500000"}));
}

TEST_F(VersionsTest, TwoFirstStartsAtOnce) {
  auto conn = pool_->Acquire(Context());
  ASSERT_TRUE(conn.ok());
  auto other = (*conn)->Begin(Context());
  ASSERT_TRUE(other.ok());
  // Left uncommitted on purpose: a second insert of the same primary key has to wait until this
  // transaction ends.
  ASSERT_TRUE((*other)->Exec(Context(), "INSERT INTO versions VALUES (1, '7.6.0', 'U-other', now())").ok());

  ds::Version v;
  // The task writes v by reference, so v may only be read after mine.get() below.
  auto mine = std::async(std::launch::async, [&] { return d_.Versions.GetAndSet(v, "U-mine", "7.6.0"); });
  EXPECT_EQ(mine.wait_for(300ms), std::future_status::timeout);  // waits for the other insert
  ASSERT_FALSE((*other)->Commit(Context()));
  (*conn)->Release();
  const helpers::Error err = mine.get();
  EXPECT_FALSE(err) << err.text();
  // The loser of the race ends up with the winner's row, including its time, which a record from
  // its own insert would lack.
  EXPECT_EQ(v.UID, "U-other");
  EXPECT_TRUE(v.UpdatedAt.has_value());
  EXPECT_EQ(Row()->uid, "U-other");
}

TEST_F(VersionsTest, FailedStepsLeaveTheTableAsItWas) {
  ASSERT_TRUE(Exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$ BEGIN RAISE EXCEPTION 'refused'; END $$; "
                   "CREATE TRIGGER refuse_writes BEFORE INSERT OR UPDATE ON versions "
                   "FOR EACH ROW EXECUTE FUNCTION refuse()"));
  // The insert of a first start fails: still no row; the record holds what
  // the insert tried.
  ds::Version v;
  helpers::Error err = d_.Versions.GetAndSet(v, "U1", "7.6.0");
  ASSERT_TRUE(err);
  ASSERT_NE(err.As<PgError>(), nullptr);
  EXPECT_EQ(err.As<PgError>()->Message, "refused");
  EXPECT_EQ(Row(), std::nullopt);
  EXPECT_EQ(v, Rec("7.6.0", "U1"));

  // The uid update fails: the stored empty uid stays.
  ASSERT_TRUE(Exec("ALTER TABLE versions DISABLE TRIGGER refuse_writes; "
                   "INSERT INTO versions VALUES (1, '7.5.0', '', '2024-01-02 03:04:05.123456+00'); "
                   "ALTER TABLE versions ENABLE TRIGGER refuse_writes"));
  // The trigger was switched off only to let the seed row in; with it back on, filling the empty
  // uid is refused.
  ds::Version w;
  err = d_.Versions.GetAndSet(w, "U9", "7.6.0");
  ASSERT_TRUE(err);
  EXPECT_EQ(Row(), (Stored{"1", "7.5.0", "", "2024-01-02 03:04:05.123456"}));
  // As with the failed insert, the record already holds the uid that the table refused.
  EXPECT_EQ(w.UID, "U9");
  // The pool is fine afterwards.
  EXPECT_EQ(pool_->Stat().AcquiredConns, 0);
}

}  // namespace
}  // namespace tulmar::dbl
