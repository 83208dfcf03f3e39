// The clean-up statements of the retention pass on the migrated schema, each
// with rows just inside and just outside its window: finished
// invalidations, remembered old tokens, expired sessions, used one-time
// codes and unfinished MFA enrolments.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "dbl/agents.h"
#include "dbl/dbl.h"
#include "dbl/invalidations.h"
#include "dbl/mfa_settings.h"
#include "dbl/sessions.h"
#include "dbl_test_util.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Duration;
using helpers::Error;

// Runs the clean-up deletes of several repositories against the migrated schema and reads the
// tables back to see which rows survived. The calls under test go through d_ and its hooked pool,
// where a test can make statements fail. Seeding and checking use SQL() on the connection string,
// so an installed failure does not reach them. Each test starts from emptied tables, which is why
// ids are literals and results are compared as exact id lists. An Error converts to true when it
// holds a failure, so ASSERT_FALSE around a call means that it succeeded.
class RetentionReposTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    pool_ = std::make_shared<testing::HookedPool>(std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 2)));
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false));
    // CASCADE lets PostgreSQL empty these tables together with others whose foreign keys point at
    // them. A leftover row would break the exact id lists below.
    SQL("TRUNCATE invalidations, ownerships, agent_invalidation, invalidation_errors, old_tokens, sessions, "
        "session_roles, used_totp_codes, account_mfa_settings, accounts CASCADE");
  }
  // Runs SQL (several statements allowed) or, with a result, reads one cell.
  std::string SQL(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(v.ok()) << sql << ": " << v.err().text();
    return v.value();
  }
  std::string Ids(std::string_view column, std::string_view table) {
    // Sorting is by the column itself and not by its text, so 10 would follow 9.
    return SQL(fmt::format("SELECT string_agg({0}::text, ',' ORDER BY {0}) FROM {1}", column, table));
  }

  // Kept beside d_ so that a test can set the hook after the handle has taken the pool.
  std::shared_ptr<testing::HookedPool> pool_;
  DBL d_;
};

// The six rows vary age, keep and state, and each has companion rows in three other tables. The
// agent ownership shares id 1 with a deleted invalidation, so it survives only if the delete also
// matches the resource type.
TEST_F(RetentionReposTest, DeleteOldFinishedInvalidations) {
  // 1 and 2 are finished and older than the hour; 3 finished too recently;
  // 4 is kept; 5 runs; 6 waits for a retry. Minutes from the edge: the
  // delete's NOW() comes seconds later on a loaded machine.
  SQL("INSERT INTO invalidations (id, state, keep, updated_at) VALUES "
      "(1, 2, false, now() - interval '70 minutes'), (2, 3, false, now() - interval '2 hour'), "
      "(3, 2, false, now() - interval '50 minutes'), (4, 3, true, now() - interval '2 hour'), "
      "(5, 1, false, now() - interval '2 hour'), (6, 4, false, now() - interval '2 hour');"
      "INSERT INTO ownerships (resource_type, resource_id) SELECT 'invalidation', g FROM generate_series(1, 6) g;"
      "INSERT INTO ownerships (resource_type, resource_id) VALUES ('agent', 1);"
      "INSERT INTO agent_invalidation (invalidation_id, agent_id) SELECT g, 9 FROM generate_series(1, 6) g;"
      "INSERT INTO invalidation_errors (invalidation_id) SELECT g FROM generate_series(1, 6) g;");

  ASSERT_FALSE(d_.Invalidations.DeleteOldFinished(Duration{helpers::Duration::kHour}));
  EXPECT_EQ(Ids("id", "invalidations"), "3,4,5,6");
  // The order is that of the ownership ids, thus of insertion, which puts the agent row last.
  EXPECT_EQ(SQL("SELECT string_agg(resource_type || resource_id, ',' ORDER BY id) FROM ownerships"),
            "invalidation3,invalidation4,invalidation5,invalidation6,agent1");
  EXPECT_EQ(Ids("invalidation_id", "agent_invalidation"), "3,4,5,6");
  EXPECT_EQ(Ids("invalidation_id", "invalidation_errors"), "3,4,5,6");

  // Nothing due: no error, nothing removed.
  ASSERT_FALSE(d_.Invalidations.DeleteOldFinished(Duration{helpers::Duration::kHour}));
  EXPECT_EQ(Ids("id", "invalidations"), "3,4,5,6");
}

TEST_F(RetentionReposTest, ComponentTokensSessionsAndCodes) {
  SQL("INSERT INTO old_tokens (id, name, token_origin, created_at) VALUES "
      "(1, 'a', 'agent', now() - interval '25 hours'), "
      "(2, 'b', 'router', now() - interval '23 hours'), "
      "(3, 'c', 'router', now() - interval '3 days');"
      "INSERT INTO sessions (id, uid, expire) VALUES (1, 'gone', now() - interval '10 minutes'), "
      "(2, 'live', now() + interval '1 hour');"
      // 3 binds a session that is not there: not an expired one, so it stays.
      "INSERT INTO session_roles (session_id, role_id) VALUES (1, 20), (2, 20), (3, 20);"
      "INSERT INTO used_totp_codes (key, expires_at) VALUES ('used', now() - interval '10 minutes'), "
      "('fresh', now() + interval '10 minutes');");

  ASSERT_FALSE(d_.Agents.CleanOldPrivToken());
  // The 25 hour and 3 day rows go and the 23 hour row stays. One agent and one router token are
  // removed, so the call covers both origins.
  EXPECT_EQ(Ids("id", "old_tokens"), "2");
  ASSERT_FALSE(d_.Sessions.DeleteOld());
  EXPECT_EQ(Ids("id", "sessions"), "2");
  EXPECT_EQ(Ids("session_id", "session_roles"), "2,3");
  ASSERT_FALSE(d_.MFASettings.CleanupExpiredCodes());
  EXPECT_EQ(SQL("SELECT string_agg(key, ',') FROM used_totp_codes"), "fresh");
}

TEST_F(RetentionReposTest, PendingMFASecretsExpireAfterTheAge) {
  SQL("INSERT INTO accounts (id, name) VALUES (1, 'five'), (2, 'fifteen'), (3, 'none');"
      "INSERT INTO account_mfa_settings (account_id, mfa_secret, mfa_pending_secret, mfa_pending_since) VALUES "
      "(1, 's1', 'p1', now() - interval '5 minutes'), (2, 's2', 'p2', now() - interval '15 minutes'), "
      "(3, NULL, 'p3', NULL);");

  ASSERT_FALSE(d_.MFASettings.CleanupExpiredPendingSecrets(Duration{10 * helpers::Duration::kMinute}));
  // format() writes NULL as nothing. Account 2, 15 minutes old against a limit of 10, loses its
  // pending secret and stamp but keeps s2. Account 3 has no stamp, and a comparison with NULL is
  // not true, so p3 stays.
  EXPECT_EQ(SQL("SELECT string_agg(format('%s:%s:%s:%s', account_id, mfa_secret, mfa_pending_secret, "
                "mfa_pending_since IS NULL), ',' ORDER BY account_id) FROM account_mfa_settings"),
            "1:s1:p1:f,2:s2::t,3::p3:t");
}

TEST_F(RetentionReposTest, FailuresCarryTheirContext) {
  const Error refused = Error::New("refused");
  // Fails whatever statement reaches the pool. The lambda holds refused by reference, so refused
  // has to outlive the calls.
  pool_->hook.fail = [&](std::string_view) { return refused; };
  const struct {
    const char* what;
    std::function<Error()> call;
    std::string text;
  } cases[] = {
      {"codes", [&] { return d_.MFASettings.CleanupExpiredCodes(); }, "cleanup expired totp codes: refused"},
      {"secrets", [&] { return d_.MFASettings.CleanupExpiredPendingSecrets(Duration{1}); },
       "cleanup expired pending mfa secrets: refused"},
      {"sessions", [&] { return d_.Sessions.DeleteOld(); }, "refused"},
      {"invalidations", [&] { return d_.Invalidations.DeleteOldFinished(Duration{1}); }, "refused"},
      {"tokens", [&] { return d_.Agents.CleanOldPrivToken(); }, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Error err = c.call();
    // Is() must find the cause even where the two MFA calls put their own text in front of it.
    EXPECT_TRUE(err.Is(refused));
    EXPECT_EQ(err.text(), c.text);
  }

  // The sessions go only once their role bindings went.
  SQL("INSERT INTO sessions (id, uid, expire) VALUES (1, 'gone', now() - interval '10 minutes');"
      "INSERT INTO session_roles (session_id, role_id) VALUES (1, 20);");
  // An empty Error lets a statement through, so just the delete of the role bindings fails.
  pool_->hook.fail = [&](std::string_view sql) {
    return sql.starts_with("DELETE FROM session_roles") ? refused : Error();
  };
  EXPECT_TRUE(d_.Sessions.DeleteOld().Is(refused));
  // Session 1 is expired and would otherwise be deleted. Its survival shows that a failed binding
  // delete leaves no session removed with its bindings still there.
  EXPECT_EQ(Ids("id", "sessions"), "1");
}

}  // namespace
}  // namespace tulmar::dbl
