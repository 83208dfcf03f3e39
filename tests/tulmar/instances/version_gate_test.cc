// The version gate, the version refresh and the version rule, against the
// real PostgreSQL.

#include "tulmar/instances/version_gate.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <thread>

#include "dbl/dbl.h"
#include "dbl/rows.h"
#include "server_fixture.h"
#include "test_support.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::Error;
using helpers::Time;
using testing::LogCapture;

// With the server at 7.6.0, a version is valid when its major and minor are 7 and 6, whatever the
// patch or a fourth part says, or when it is "N/A". Text that does not parse is invalid and also
// logged; "7.6" with its two parts belongs there.
TEST(ValidVersionTest, SameMajorAndMinorOrNotApplicable) {
  LogCapture logs;
  Tulmar t;
  t.SetVersion("7.6.0");
  struct Case {
    const char* version;
    bool valid;
    bool parseError;
  };
  const Case cases[] = {
      {"N/A", true, false},     {"7.6.9", true, false},  {"7.6.0", true, false},
      {"7.6.0.1", true, false}, {"7.7.0", false, false}, {"8.6.0", false, false},
      {"7.6", false, true},     {"abc", false, true},    {"", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.ValidVersion(c.version), c.valid) << c.version;
    // WaitFor takes a regular expression, so QuoteMeta keeps the dots literal. The closing bracket
    // pattern pins the end of the version: for "" the log must hold two spaces and then "[".
    if (c.parseError)
      EXPECT_TRUE(logs.WaitFor("failed to parse version " + RE2::QuoteMeta(c.version) + " \\["))
          << c.version;
  }
}

// No error is no connection failure, and an error without a PgError inside counts as one. With a
// PgError the SQLSTATE decides: the 08 codes, 57P01 and 57P03 count, while 57P04 (database
// dropped) and 57014 (query cancelled) do not, although they share class 57.
TEST(IsConnectionFailureTest, ClientFailuresAndConnectionClassesOnly) {
  // The PgError sits two levels down, under Typed and Wrap, so the check has to search the whole
  // chain and not just the outermost error.
  auto pg = [](std::string code) {
    dbl::PgError e;
    e.Severity = "ERROR";
    e.Code = code;
    return Error::Wrap("outer", Error::Typed("inner", e));
  };
  struct Case {
    Error err;
    bool want;
  };
  const Case cases[] = {
      {Error(), false},     {Error::New("dial tcp 127.0.0.1:1: connection refused"), true},
      {pg("08006"), true},  {pg("08001"), true},
      {pg("57P01"), true},  {pg("57P03"), true},
      {pg("57P04"), false}, {pg("57014"), false},
      {pg("42809"), false}, {pg("42501"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsConnectionFailure(c.err), c.want) << c.err.text();
}

// A database of its own for the suite; each test starts without the table.
class VersionGateTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // An ASSERT in the base SetUp returns from that function alone, so without this check the
    // set-up would go on with no database.
    if (HasFatalFailure()) return;
    db_ = testing::OpenDB(testing::ConfigFor(Conninfo()));
    ASSERT_NE(db_, nullptr);
    Exec("DROP TABLE IF EXISTS versions");
    // The fake clock starts at the real time and stands still until a test or a recorded wait
    // moves it.
    clock_.Set(helpers::SystemClock().Now());
    helpers::SetClockForTesting(&clock_);
  }
  void TearDown() override {
    // The global clock points into this fixture, so it has to be reset before the fixture is
    // destroyed.
    helpers::SetClockForTesting(nullptr);
    if (db_) db_->Close();
  }

  void Exec(const std::string& sql) {
    auto r = testsupport::QueryValue(Conninfo(), sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.err().text();
  }
  // gtest allows ASSERT in void functions only, so a failed query is recorded with EXPECT and
  // yields "", and the test goes on.
  std::string Value(const std::string& sql) {
    auto r = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.err().text();
    return r.ok() ? *r : "";
  }
  // Row 1 as the migrator makes it, refreshed `ago` before the test's clock:
  // the gate reads the same clock, so the age it sees is exactly `ago`.
  void Row(const std::string& version, Duration ago, const char* uid = "'uid-1'") {
    Exec(
        "CREATE TABLE IF NOT EXISTS versions (id serial PRIMARY KEY, version text, uid text, "
        "updated_at timestamptz)");
    // `uid` goes into the statement as raw SQL: the default brings its own quotes, and "NULL"
    // stores a real null.
    Exec(fmt::format("INSERT INTO versions VALUES (1, '{}', {}, '{}')", version, uid,
                     clock_.Now().Add(-ago.ns).RFC3339()));
  }

  // A server of `version` whose waits move the clock on.
  std::unique_ptr<Tulmar> Server(const std::string& version) {
    auto t = std::make_unique<Tulmar>();
    t->dbl = db_;
    t->SetVersion(version);
    // The counter belongs to the fixture, so two servers in one test would draw uid-new-1 and
    // uid-new-2.
    t->nid = [this] { return fmt::format("uid-new-{}", ++uids_); };
    // A wait costs no real time but ages the row: one refreshed 3 s ago is 13 s old after a 10 s
    // wait.
    t->sleepFor = [this](Duration d) {
      sleeps_.push_back(d);
      // A gate that never stops waiting would hang the test. From the sixth wait on the test fails
      // and the clock jumps an hour, an age the cases below treat as stale.
      if (sleeps_.size() > 5) {
        ADD_FAILURE() << "the gate keeps waiting";
        clock_.Advance(Duration::kHour);
      }
      clock_.Advance(d.ns);
    };
    return t;
  }

  std::shared_ptr<dbl::DBL> db_;
  helpers::FakeClock clock_{Time()};
  std::vector<Duration> sleeps_;
  int uids_ = 0;
};

// A row with the same major and minor lets the server start, and the higher patch stays stored. A
// row with a newer major or minor refuses it at any age tried here and stays untouched. An older
// row is upgraded, at once when it is an hour old and after one wait when it is 3 s old.
TEST_F(VersionGateTest, DecidesByTheRowsVersionAndAge) {
  const Duration kFresh{0}, k3s{3 * Duration::kSecond}, kOld{Duration::kHour};
  struct Case {
    std::string server;
    std::optional<std::string> row;  // none: no table, no row
    Duration age;
    bool fatal;
    std::string err;
    std::string rowAfter;
    size_t sleeps;
    // A regular expression, hence the escaped parentheses around the versions.
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"7.6.0", "7.6.3", kFresh, false, "", "7.6.3", 0,
       "version 7.6.0 is valid with version 7.6.3"},
      {"7.6.3", "7.6.0", kFresh, false, "", "7.6.3", 0,
       "version 7.6.3 is valid with version 7.6.0"},
      {"7.5.9", "7.6.0", kFresh, true, "old version", "7.6.0", 0,
       "cannot start older tulmar 7.5.9 instance than previously executed 7.6.0"},
      {"7.5.9", "7.6.0", kOld, true, "old version", "7.6.0", 0,
       "cannot start older tulmar 7.5.9 instance than previously executed 7.6.0"},
      {"6.9.0", "7.0.0", kOld, true, "old version", "7.0.0", 0, "cannot start older tulmar 6.9.0"},
      {"7.7.0", "7.6.0", k3s, false, "", "7.7.0", 1,
       "incompatible instance with version\\(7.6.0\\) of tulmar\\(7.7.0\\) could be running, "
       "waiting 10s before trying again\\."},
      {"7.7.0", "7.6.0", kOld, false, "", "7.7.0", 0,
       "no tulmar instance has updated version table, upgrading 7.6.0 -> 7.7.0"},
      // A version that does not parse counts as 0.0.0: stale or wait.
      {"7.6.0", "garbage", k3s, false, "", "7.6.0", 1, "failed to parse version garbage"},
      {"7.6.0", "garbage", kOld, false, "", "7.6.0", 0, "upgrading garbage -> 7.6.0"},
      {"7.6.0", std::nullopt, kFresh, false, "", "7.6.0", 0, "Tulmar version: 7.6.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " on " + c.row.value_or("nothing"));
    Exec("DROP TABLE IF EXISTS versions");
    // A case that waits leaves the clock 10 s ahead. It is set back before Row() is called,
    // because Row() derives updated_at from it.
    clock_.Set(helpers::SystemClock().Now());
    if (c.row) Row(*c.row, c.age);
    sleeps_.clear();
    // Restarting the counter makes uid-new-1 the right answer for the case without a row.
    uids_ = 0;
    LogCapture logs;
    auto t = Server(c.server);
    const VersionGate got = t->ValidTulmarVersion();
    EXPECT_EQ(got.fatal, c.fatal);
    EXPECT_EQ(got.err.text(), c.err);
    EXPECT_EQ(Value("SELECT version FROM versions WHERE id = 1"), c.rowAfter);
    EXPECT_EQ(sleeps_.size(), c.sleeps);
    for (Duration d : sleeps_) EXPECT_EQ(d, Duration{10 * Duration::kSecond});
    EXPECT_TRUE(logs.WaitFor(c.logLine)) << logs.Text();
    // A stored identifier is taken over even when the start is refused.
    EXPECT_EQ(t->UID, c.row ? "uid-1" : "uid-new-1");
  }
}

TEST_F(VersionGateTest, EmptyDatabaseGetsRowOneWithANewUID) {
  auto t = Server("7.6.0");
  const VersionGate got = t->ValidTulmarVersion();
  ASSERT_FALSE(got.err) << got.err.text();
  EXPECT_EQ(Value("SELECT count(*) FROM versions"), "1");
  EXPECT_EQ(Value("SELECT id || ' ' || version || ' ' || uid FROM versions"), "1 7.6.0 uid-new-1");
  EXPECT_EQ(t->UID, "uid-new-1");

  // The next instance keeps the installation identifier.
  auto second = Server("7.6.0");
  // This server's own generator would give uid-new-2, so uid-new-1 must have come from the row.
  ASSERT_FALSE(second->ValidTulmarVersion().err);
  EXPECT_EQ(second->UID, "uid-new-1");
}

// The versions are equal here, so a missing uid has to be filled without any upgrade taking place.
TEST_F(VersionGateTest, NullUIDOfAnUpgradedDatabaseIsFilled) {
  Row("7.6.0", Duration{0}, "NULL");
  auto t = Server("7.6.0");
  ASSERT_FALSE(t->ValidTulmarVersion().err);
  EXPECT_EQ(t->UID, "uid-new-1");
  EXPECT_EQ(Value("SELECT uid FROM versions"), "uid-new-1");
}

TEST_F(VersionGateTest, StatementErrorOfTheTableCheckIsFatal) {
  // ALTER TABLE on a view is refused by the server itself.
  Exec("CREATE VIEW versions AS SELECT 1 AS id");
  auto t = Server("7.6.0");
  // The error has the same prefix as in the unreachable case below, but here the server answered,
  // so a retry is ruled out by `fatal`.
  const VersionGate got = t->ValidTulmarVersion();
  EXPECT_TRUE(got.fatal);
  EXPECT_EQ(got.err.text().rfind("failed to migrate version schema: ", 0), 0u) << got.err.text();
  // DROP TABLE IF EXISTS fails on a view, so a view left behind would break the set-up of the next
  // test.
  Exec("DROP VIEW versions");
}

TEST_F(VersionGateTest, UnreachableDatabaseIsRetriedUntilItAnswers) {
  dbl::DBConfig cfg = testing::ConfigFor(Conninfo());
  const int target = cfg.Port;
  // Nothing listens on this port until the forwarder opens, so the first attempt cannot connect.
  cfg.Port = testing::FreePort();
  auto late = testing::OpenDB(cfg);
  ASSERT_NE(late, nullptr);
  testing::Forwarder fwd(cfg.Port, target);

  auto t = Server("7.6.0");
  t->dbl = late;
  VersionGate first = t->ValidTulmarVersion();
  EXPECT_FALSE(first.fatal) << first.err.text();
  EXPECT_EQ(first.err.text().rfind("failed to migrate version schema: ", 0), 0u)
      << first.err.text();

  // The database becomes reachable a little later; the start-up retries.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    fwd.Open();
  });
  VersionGate got = first;
  int tries = 1;
  // The limit ends the loop if the database never becomes reachable; the checks below then fail
  // instead of hanging.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.err && !got.fatal && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    got = t->ValidTulmarVersion();
    ++tries;
  }
  // Destroying a joinable thread ends the process, and the thread uses `fwd`, so it is joined
  // before anything can leave the test.
  opener.join();
  EXPECT_FALSE(got.err) << got.err.text();
  // The first call counts as one try. With 2 s of delay and 500 ms pauses, at least two more are
  // expected.
  EXPECT_GT(tries, 2);
  EXPECT_EQ(Value("SELECT version FROM versions"), "7.6.0");
  // TearDown closes db_, which is another handle.
  late->Close();
}

TEST_F(VersionGateTest, RefreshWritesVersionAndTimeAndSkipsWhileOneRuns) {
  Row("7.6.3", Duration{Duration::kHour});
  auto t = Server("7.6.0");
  // The date is far from the real time, so the stored value must come from the fake clock, and the
  // six decimals show that microseconds survive.
  const Time at = *Time::ParseRFC3339("2030-05-06T07:08:09.123456Z");
  clock_.Set(at);
  t->UpdateVersionTimestamp();
  // The refresh writes the server's own version even over a higher patch: 7.6.3 becomes 7.6.0,
  // where the gate would have kept 7.6.3.
  EXPECT_EQ(Value("SELECT version || ' ' || to_char(updated_at AT TIME ZONE 'UTC', "
                  "'YYYY-MM-DD HH24:MI:SS.US') FROM versions"),
            "7.6.0 2030-05-06 07:08:09.123456");
  // The guard must be back at 0, or later refreshes would be skipped.
  EXPECT_EQ(t->tasks.GuardWord("UpdateVersionTimestamp").load(), 0u);
  bool seen = false;
  for (const auto& occ :
       t->dbl->GetQueryStats().FreqQueries.value_or(std::vector<ds::LogQueryOcc>{}))
    seen |= occ.Stmt == "UPDATE versions SET version = $1, updated_at = $2 WHERE id = 1";
  EXPECT_TRUE(seen);

  // While another refresh holds the guard, a call returns at once.
  t->tasks.GuardWord("UpdateVersionTimestamp").store(1);
  // A new version makes a wrongly executed write visible as 7.6.5 in the row.
  t->SetVersion("7.6.5");
  t->UpdateVersionTimestamp();
  EXPECT_EQ(Value("SELECT version FROM versions"), "7.6.0");
  // The skipped call must not clear a guard it did not take.
  EXPECT_EQ(t->tasks.GuardWord("UpdateVersionTimestamp").load(), 1u);
}

}  // namespace
}  // namespace tulmar::tulmar
