// The MFA settings store and the used-code marks on the migrated schema,
// and TOTP verification with the store as its mark: inside a transaction
// the mark waits for and goes with that transaction. Times come from a
// FakeClock, so the cut-offs are exact.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dbl/dbl.h"
#include "dbl/mfa_settings.h"
#include "dbl_test_util.h"
#include "mfa/totp.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Duration;
using helpers::Error;
using helpers::Time;

// RFC 6238's SHA-1 seed; its code at 1111111109 is 081804.
constexpr std::string_view kStoreRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
// Checks that MFA settings and used-code marks are stored, expired and rolled back in the way TOTP
// verification relies on. The fixture joins three pieces: a fake clock fixed at this second, a
// pool whose hook can make chosen statements fail, and a DBL on top of it. Tests act through the
// MFASettings store and then read the tables with SQL, which bypasses that pool and so is neither
// hooked nor able to see uncommitted rows. The transaction test adds a second thread to show two
// verifications competing for one code.
constexpr int64_t kStoreRFCTime = 1111111109;

class MFASettingsStoreTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before its database is used.
    if (HasFatalFailure()) return;
    pool_ = std::make_shared<testing::HookedPool>(std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 4)));
    pool_->hookTransactions = true;
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false));
    SQL("TRUNCATE used_totp_codes, account_mfa_settings, accounts CASCADE;"
        "INSERT INTO accounts (id, name) VALUES (42, 'alice'), (43, 'bob');");
    helpers::SetClockForTesting(&clock_);
  }
  void TearDown() override {
    // The clock is installed process-wide as a pointer to a member, so it must be taken out before
    // the fixture is destroyed.
    helpers::SetClockForTesting(nullptr);
    d_.Close();
  }
  std::string SQL(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  // Renders the marks as key@expiry in epoch seconds, sorted by key, such as
  // "totp:42:081804@1111111229". An empty table gives "" because string_agg over no rows is NULL.
  std::string marks() {
    return SQL("SELECT coalesce(string_agg(key || '@' || extract(epoch FROM expires_at)::bigint, ',' ORDER BY key), "
               "'') FROM used_totp_codes");
  }

  helpers::FakeClock clock_{Time::FromUnix(kStoreRFCTime)};
  std::shared_ptr<testing::HookedPool> pool_;
  DBL d_;
  const mfa::TOTP totp_{"Quellor Zaruzivara"};
};

TEST_F(MFASettingsStoreTest, SettingsRoundTrip) {
  auto none = d_.MFASettings.GetSettings(42);
  ASSERT_TRUE(none.ok()) << none.err().text();
  // No row exists yet: that is not an error, and the result is a blank settings value with the
  // account id filled in.
  EXPECT_EQ(*none, ds::MFASettings{.AccountID = 42});

  // The pending time has a fraction of whole microseconds, the finest step a PostgreSQL timestamp
  // keeps, so the full comparison below can hold.
  const ds::MFASettings full{.AccountID = 42,
                             .MFASecret = "ACTIVE",
                             .MFAPendingSecret = "PENDING",
                             .MFAPendingSince = Time::FromUnix(kStoreRFCTime, 123000)};
  ASSERT_FALSE(d_.MFASettings.UpsertSettings(full));
  auto got = d_.MFASettings.GetSettings(42);
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(*got, full);

  // Nothing set replaces all three with NULL; the row stays.
  ASSERT_FALSE(d_.MFASettings.UpsertSettings(ds::MFASettings{.AccountID = 42}));
  EXPECT_EQ(SQL("SELECT format('%s:%s:%s:%s', count(*), bool_and(mfa_secret IS NULL), "
                "bool_and(mfa_pending_secret IS NULL), bool_and(mfa_pending_since IS NULL)) "
                "FROM account_mfa_settings WHERE account_id = 42"),
            "1:t:t:t");
  got = d_.MFASettings.GetSettings(42);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, ds::MFASettings{.AccountID = 42});
}

TEST_F(MFASettingsStoreTest, FailuresCarryTheirContext) {
  const Error refused = Error::New("refused");
  // Fails whatever statement comes next. Each store method must put its own prefix before the
  // error and still let Is find the original.
  pool_->hook.fail = [&](std::string_view) { return refused; };
  auto get = d_.MFASettings.GetSettings(42);
  EXPECT_EQ(get.err().text(), "failed to select mfa settings: refused");
  EXPECT_EQ(d_.MFASettings.UpsertSettings(ds::MFASettings{.AccountID = 42}).text(),
            "failed to upsert mfa settings: refused");
  auto mark = d_.MFASettings.MarkCodeUsed("totp:42:123456", Duration{Duration::kMinute});
  EXPECT_EQ(mark.err().text(), "mark code used: refused");
  // A mark that could not be written must not be reported as a fresh one.
  EXPECT_FALSE(mark.partial());
  EXPECT_TRUE(mark.err().Is(refused));
}

TEST_F(MFASettingsStoreTest, PendingSecretAtTheCutOffStays) {
  // The fake now is the statement's now: the edge is exact.
  const Time now = clock_.Now();
  const auto at = [&](int64_t ns) { return now.Add(ns).RFC3339(); };
  // Account 42 sits exactly on the ten-minute limit and 43 one microsecond beyond it. Account 44
  // has nothing pending, and 45 has an active secret beside a stale pending one.
  SQL(fmt::format("INSERT INTO accounts (id, name) VALUES (44, 'carol'), (45, 'dave');"
                  "INSERT INTO account_mfa_settings (account_id, mfa_secret, mfa_pending_secret, mfa_pending_since) "
                  "VALUES (42, NULL, 'edge', '{}'), (43, NULL, 'older', '{}'), (44, 'active', NULL, NULL), "
                  "(45, 'active2', 'stale', '{}')",
                  at(-10 * Duration::kMinute), at(-10 * Duration::kMinute - Duration::kMicrosecond),
                  at(-Duration::kHour)));
  ASSERT_FALSE(d_.MFASettings.CleanupExpiredPendingSecrets(Duration{10 * Duration::kMinute}));
  // format prints NULL as nothing, so "43:::t" is a row that stays with all three values cleared.
  // "45:active2::t" shows that the active secret is untouched when the pending one is removed.
  EXPECT_EQ(SQL("SELECT string_agg(format('%s:%s:%s:%s', account_id, mfa_secret, mfa_pending_secret, "
                "mfa_pending_since IS NULL), ',' ORDER BY account_id) FROM account_mfa_settings"),
            "42::edge:f,43:::t,44:active::t,45:active2::t");
}

TEST_F(MFASettingsStoreTest, VerifyMarksEachCodeOncePerAccount) {
  // A mark lasts 120 s from the fixed clock: 1111111109 + 120 = 1111111229.
  const std::string expiry = std::to_string(kStoreRFCTime + 120);
  // The cases run in order on the same table, and each expects the marks left by those before it:
  // "again" is refused because "valid" has already used the code.
  const struct {
    const char* name;
    int64_t account;
    const char* code;
    bool storeFails;
    bool want;
    std::string marksAfter;
  } cases[] = {
      {"valid", 42, "081804", false, true, "totp:42:081804@" + expiry},
      {"again", 42, "081804", false, false, "totp:42:081804@" + expiry},
      {"again with blanks", 42, "  081804 ", false, false, "totp:42:081804@" + expiry},
      {"other account", 43, "081804", false, true, "totp:42:081804@" + expiry + ",totp:43:081804@" + expiry},
      {"five digits", 44, "81804", false, false, "totp:42:081804@" + expiry + ",totp:43:081804@" + expiry},
      {"seven digits", 44, "0081804", false, false, "totp:42:081804@" + expiry + ",totp:43:081804@" + expiry},
      {"store fails", 44, "081804", true, false, "totp:42:081804@" + expiry + ",totp:43:081804@" + expiry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty Error lets the statement through. In the last case a correct code is refused
    // because its mark cannot be stored: without a mark it could be used again.
    pool_->hook.fail = [&](std::string_view sql) {
      return c.storeFails && sql.starts_with("INSERT INTO used_totp_codes") ? Error::New("refused") : Error();
    };
    // The same secret and code pass for account 43 because the key contains the account id. Codes
    // of the wrong length are refused without leaving a mark.
    EXPECT_EQ(totp_.Verify(c.account, kStoreRFCSecret, c.code, d_.MFASettings), c.want);
    EXPECT_EQ(marks(), c.marksAfter);
  }
}

TEST_F(MFASettingsStoreTest, MarkJoinsTheTransaction) {
  // Rolled back: the mark goes with it, and the code is still unused.
  const Outcome rolledBack = d_.Tx.Run([&](DBL& tx) -> Outcome {
    EXPECT_TRUE(totp_.Verify(42, kStoreRFCSecret, "081804", tx.MFASettings));
    // Returning an error makes Run roll back, although the verification itself succeeded.
    return {500, nullptr, Error::New("later step failed")};
  });
  ASSERT_TRUE(rolledBack.err);
  EXPECT_EQ(marks(), "");

  // Two at once: the second insert waits for the first transaction and,
  // once that commits, finds the mark.
  std::atomic<bool> secondResult{true};
  // Declared outside the transaction so that it can be joined after the commit. A join inside
  // would never return, as the second insert waits for this very transaction to end.
  std::thread second;
  const Outcome first = d_.Tx.Run([&](DBL& tx) -> Outcome {
    EXPECT_TRUE(totp_.Verify(42, kStoreRFCSecret, "081804", tx.MFASettings));
    // Started after the first mark has been inserted, so it is settled which of the two has to
    // wait.
    second = std::thread([&] {
      const Outcome o = d_.Tx.Run([&](DBL& tx2) -> Outcome {
        secondResult = totp_.Verify(42, kStoreRFCSecret, "081804", tx2.MFASettings);
        return {};
      });
      EXPECT_FALSE(o.err) << o.err.text();
    });
    // Commit only once the second insert waits on the key.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Asks the server itself whether the insert is blocked on a lock. A fixed sleep could commit
    // too early, and the test would then pass without any waiting having taken place.
    while (SQL("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
               "wait_event_type = 'Lock' AND query LIKE 'INSERT INTO used_totp_codes%'") != "1") {
      // On a timeout the loop ends instead of leaving the test, so the transaction still finishes
      // and the second thread can be joined.
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the second insert never waited";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  });
  second.join();
  ASSERT_FALSE(first.err) << first.err.text();
  // It started as true, so false can come from nothing but the second verification finding the
  // committed mark.
  EXPECT_FALSE(secondResult.load());
  EXPECT_EQ(marks(), "totp:42:081804@" + std::to_string(kStoreRFCTime + 120));
}

}  // namespace
}  // namespace tulmar::dbl
