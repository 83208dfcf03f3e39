/*
 * Seeds a database clone for a test suite and opens a pooled handle on it whose statements are
 * counted. Suite setup runs the seed SQL straight from the connection string, then gives the
 * counter to the pool as its tracer, so the seeding stays out of the count. A step that fails
 * there stores its error text and stops, and the per-test setup turns that text into a failure.
 * Handle, counter and error text are static because suite setup has no test object to keep them
 * in.
 */
#include "perms_fixture.h"

#include <unistd.h>

#include <fmt/format.h>

#include <utility>

#include "dbl/pool.h"
#include "log/log.h"

namespace tulmar::tulmar::testing {

// Role 99 has no row in roles, so sessions 102, 104 and 109 are bound to a role that does not
// exist, while 105 is bound to the real role 23. Tests refer to these ids and uids directly.
extern const std::string_view kTenancySQL = R"sql(
INSERT INTO orgs (id, name) VALUES (3, 'acme'), (5, 'globex');
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (1, 'root', 1, '', '', '{}'), (7, 'bob', 2, 'hash-of-bob', 'salt-of-bob', '{"team":"ops"}'),
  (8, 'carol', 2, '', '', '{}'), (9, 'dave', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (3, 7, 0), (3, 8, 20), (3, 9, 0);
INSERT INTO roles (id, name, org_id) VALUES
  (20, 'acme-viewer', 3), (21, 'globex-ops', 5), (22, 'system-viewer', 0), (23, 'token-role', 3);
INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES
  (20, 'tag', true, false), (20, 'domain', true, true), (23, 'tag', true, false);
INSERT INTO private_tokens (id, name, token) VALUES (40, 'globex-shared', 'pt-secret-40'),
  (41, 'globex-own', 'pt-secret-41');
INSERT INTO shared_tokens (id, name, token, private_token_id, owner_org_id) VALUES (50, 'to-acme', 'st-50', 40, 5);
INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (50, 3);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('role', 20, 1, 3), ('role', 21, 1, 5), ('role', 22, 1, 0), ('role', 23, 1, 3),
  ('agent', 10, 7, 3), ('agent', 12, 1, 5), ('account', 7, 1, 3), ('account', 8, 1, 3),
  ('tag', 30, 1, 5), ('router', 61, 7, 3), ('privatetoken', 40, 1, 5), ('privatetoken', 41, 1, 5),
  ('sharedtoken', 50, 1, 5);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (101, 's-root', 1, 0, 1, false, 0, '', '', NOW() + interval '1 day'),
  (102, 's-root-token-gone', 1, 0, 2, false, 0, '', '', NOW() + interval '1 day'),
  (103, 's-bob', 7, 3, 1, false, 0, 'state-103', 'refresh-103', NOW() + interval '1 day'),
  (104, 's-bob-token-gone', 7, 3, 2, false, 0, '', '', NOW() + interval '1 day'),
  (105, 's-bob-token-role', 7, 3, 2, true, 0, '', '', NOW() + interval '1 day'),
  (106, 's-root-imp', 1, 3, 1, true, 0, '', '', NOW() + interval '1 day'),
  (107, 's-dave-imp', 9, 3, 1, true, 3, '', '', NOW() + interval '1 day'),
  (108, 's-carol', 8, 3, 1, false, 0, '', '', NOW() + interval '1 day'),
  (109, 's-bob-bound-login', 7, 3, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO session_roles (session_id, role_id) VALUES (102, 99), (104, 99), (105, 23), (109, 99);
)sql";

namespace {

}  // namespace

void StatementCounter::Log(const dbl::Context&, dbl::TraceLevel, std::string_view msg, const dbl::TraceData& data) {
  // Only these three messages stand for a statement; the rest must leave both the count and the
  // texts alone.
  if (msg != "Query" && msg != "BatchQuery" && msg != "CopyFrom") return;
  // The count goes on after the texts stop: 10050 statements give Count() 10050 and 10000 texts.
  // The counter is atomic, so the mutex guards only texts_.
  n_.fetch_add(1);
  std::lock_guard lock(mu_);
  // Bounded: suites that never reset must not grow without end.
  if (texts_.size() < 10000) texts_.emplace_back(data.sql.value_or(msg));
}

std::unique_ptr<dbl::DBL> TenancyTest::db_;
StatementCounter TenancyTest::counter_;
std::string TenancyTest::setupError_;

void TenancyTest::SetUpTestSuite() {
  SchemaDatabaseTest::SetUpTestSuite();
  // Queued log lines need the writers running.
  log::InitNewLogger(STDOUT_FILENO, log::kInfo);
  auto done = testsupport::QueryValue(Conninfo(), std::string(kTenancySQL));
  if (!done.ok()) {
    setupError_ = done.err().text();
    return;
  }
  // Fixing the time zone and date style keeps times printed as text independent of the database
  // server's defaults.
  auto pc = dbl::ParseConfig(Conninfo() + " options='-c TimeZone=UTC -c DateStyle=ISO'");
  if (!pc.ok()) {
    setupError_ = pc.err().text();
    return;
  }
  // The tracer must be in the config before the config is moved into the pool.
  pc->Tracer = &counter_;
  auto pool = dbl::Pool::New(std::move(*pc));
  if (!pool.ok()) {
    setupError_ = pool.err().text();
    return;
  }
  db_ = std::make_unique<dbl::DBL>();
  (void)db_->InitFromDB(std::shared_ptr<dbl::PgxPool>(std::move(*pool)), "test", false);
}

void TenancyTest::TearDownTestSuite() {
  // The handle is null when suite setup stopped early.
  if (db_) db_->Close();
  db_.reset();
  SchemaDatabaseTest::TearDownTestSuite();
}

void TenancyTest::SetUp() {
  SchemaDatabaseTest::SetUp();
  // A fatal failure in SetUp makes GoogleTest skip the test body, so db() is not reached with a
  // null handle.
  if (!setupError_.empty()) GTEST_FAIL() << setupError_;
}

ds::Session TenancyTest::Session(const std::string& uid) {
  auto s = db_->Sessions.GetByUIDInsecure(uid);
  EXPECT_TRUE(s.ok()) << uid << ": " << s.err().text();
  return *s;
}

// The delete covers account 7 in all organisations, while the new rows go to organisation 3 only.
// An empty list leaves bob without explicit rows. The SQL does not go through the counted pool.
void TenancyTest::SetBobPerms(const std::vector<ds::AccessRight>& rights) {
  std::string sql = "DELETE FROM perms WHERE account_id = 7;";
  for (const ds::AccessRight& r : rights)
    sql +=
        fmt::format("INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES ('{}', 7, 3, {}, {});",
                    r.ResourceType, r.Read, r.Write);
  auto done = testsupport::QueryValue(Conninfo(), sql);
  ASSERT_TRUE(done.ok()) << done.err().text();
}

std::vector<ds::AccessRight> Rights(const std::vector<std::string>& read, const std::vector<std::string>& write,
                                    const std::vector<std::string>& none) {
  std::vector<ds::AccessRight> out;
  // A type named in two lists gets two entries, and SetBobPerms would insert both.
  for (const std::string& t : read) out.push_back({t, true, false});
  for (const std::string& t : write) out.push_back({t, true, true});
  // This gives an explicit row with both rights false, which is not the same as having no row.
  for (const std::string& t : none) out.push_back({t, false, false});
  return out;
}

// Works on its own copy, so the caller's list stays whole; a type that is not in it changes
// nothing.
std::vector<std::string> Without(std::vector<std::string> types, std::string_view drop) {
  std::erase(types, std::string(drop));
  return types;
}

}  // namespace tulmar::tulmar::testing
