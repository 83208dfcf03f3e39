// A session read while PostgreSQL cannot be reached is a server failure
// (500 with the failed-query text), never the 401 that a user interface
// takes for "logged out"; a session that is not there stays 401. The outage
// is real: a pool on a loopback port nobody listens on, a backend the test
// terminates, a pool whose one connection is held; the classification is
// also checked against real refusals of a live server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/diagnostics.h"
#include "dbl/locks.h"
#include "dbl/pool.h"
#include "dbl/rows.h"
#include "dbl/sessions.h"
#include "dbm/memdb.h"
#include "ds/json.h"
#include "helpers/uptime.h"
#include "log/log.h"
#include "qnats/nats_wrapper.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "test_support.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/parse_request.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;
using helpers::Error;

constexpr std::string_view kOutageReply = "query failed, wrong query parameters?";

// A handle on 127.0.0.1:<port>, where nothing listens: every statement
// fails to connect. The pool connects lazily, so Init itself succeeds.
std::unique_ptr<dbl::DBL> outageHandle(int port) {
  dbl::DBConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.User = "tulmar";
  cfg.DBName = "tulmar";
  auto d = std::make_unique<dbl::DBL>();
  Error err = d->Init(cfg);
  EXPECT_FALSE(err) << err.text();
  return d;
}

std::string outageEnvelope(std::string_view uid, std::string_view trace) {
  ds::Request r;
  r.SessionID = uid;
  r.Method = "GET";
  r.TraceID = trace;
  r.Query = std::map<std::string, std::string>{{"take", "1"}};
  return *ds::Marshal(r);
}

// Neither the reply nor the error may show where the database is.
void expectNoAddress(const std::string& text, int port) {
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::to_string(port)), std::string::npos) << text;
}

class DBOutageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::InitNewLogger(STDOUT_FILENO, log::kInfo); }
};

TEST_F(DBOutageTest, SessionReadOnAClosedPort) {
  const int port = testsupport::FreePort();
  auto db = outageHandle(port);
  struct Case {
    std::string name, uid;
    int status;
    std::string_view error;
  };
  const Case cases[] = {
      {"an unknown uid", "s-nobody", 500, kOutageReply},
      {"a uid any session could have", "s-bob", 500, kOutageReply},
      // No statement goes out for an empty uid: there is no row, outage or not.
      {"an empty uid", "", 401, "no rows in result set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ds::Request req;
    req.SessionID = c.uid;
    req.TraceID = "outage-get";
    const SessionLookup s = GetSession(*db, req);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.err.text(), c.error);
    EXPECT_FALSE(s.session);
    // The cause stays behind the reply's text, for the log.
    EXPECT_EQ(dbl::IsUnreachable(s.err), c.status == 500);
    expectNoAddress(s.err.text(), port);

    auto p = ParseRequest<ds::LogEntry>(*db, ds::RequestAction::None, PermLevel::kRead,
                                        outageEnvelope(c.uid, "outage-parse"));
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.err.text(), c.error);
    EXPECT_FALSE(p.session);
  }
  db->Close();
}

// What a gateway gets back from the server object's own dispatch of the
// audit listing while the database is down.
TEST_F(DBOutageTest, GatewayGets500) {
  auto url = testsupport::IsolatedNatsUrl();
  ASSERT_TRUE(url.ok()) << url.err().text();
  auto opts = qnats::ClientOpts(Duration{2 * Duration::kSecond}, Duration{100 * Duration::kMillisecond},
                                Duration{2 * Duration::kSecond}, "", "", "", "", "tulmar", false, 2);
  ASSERT_TRUE(opts.ok()) << opts.err().text();
  auto serverBus = qnats::Connect(*url, *opts);
  ASSERT_TRUE(serverBus.ok()) << serverBus.err().text();
  auto gateway = qnats::Connect(*url, *opts);
  ASSERT_TRUE(gateway.ok()) << gateway.err().text();

  const int port = testsupport::FreePort();
  dbm::MemoryDB store;
  Tulmar t;
  t.dbl = std::shared_ptr<dbl::DBL>(outageHandle(port));
  t.nc = *serverBus;
  t.memdb = &store;
  t.componentID = qnats::NextNUID();
  t.uptime = helpers::NewUptime();
  t.apih = std::make_shared<apiHandler>(*t.dbl, *t.nc);
  ASSERT_FALSE(t.Subscribe());
  // The gateway's connection is another one: the server must know the
  // subscriptions before the first request.
  ASSERT_FALSE(t.nc->Flush());

  struct Case {
    std::string name, uid;
    int code;
    std::string_view msg;
  };
  const Case cases[] = {
      {"a session id", "s-bob", 500, kOutageReply},
      {"no session id", "", 401, "no rows in result set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qnats::Msg m;
    Error err = (*gateway)->Request(t.sgen->APILogEntries(), outageEnvelope(c.uid, "outage-bus"), &m,
                                    (*gateway)->NewRespInbox(), Duration{30 * Duration::kSecond});
    ASSERT_FALSE(err) << err.text();
    const nlohmann::json got = nlohmann::json::parse(m.Data, nullptr, false);
    ASSERT_TRUE(got.is_object()) << m.Data;
    EXPECT_EQ(got["Error"]["errorCode"], c.code) << m.Data;
    EXPECT_EQ(got["Error"]["errorMsg"], c.msg) << m.Data;
    EXPECT_EQ(got["Error"]["traceId"], "outage-bus");
    EXPECT_TRUE(got["RespData"].is_null());
    expectNoAddress(m.Data, port);
  }
  (*gateway)->Close();
  (*serverBus)->Close();
  t.dbl->Close();
}

// erin (11) of globex with a live session.
constexpr std::string_view kOutageSeed = R"sql(
INSERT INTO orgs (id, name) VALUES (5, 'globex');
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (11, 'erin', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 0);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (111, 's-erin', 11, 5, 1, false, 0, '', '', NOW() + interval '1 day');
)sql";

class DBOutageLiveTest : public testsupport::SchemaDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    SchemaDatabaseTest::SetUpTestSuite();
    log::InitNewLogger(STDOUT_FILENO, log::kInfo);
    seeded_ = testsupport::QueryValue(Conninfo(), std::string(kOutageSeed)).err();
  }
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    ASSERT_FALSE(seeded_) << seeded_.text();
  }

  // A pool of `maxConns` on the suite's database.
  static std::unique_ptr<dbl::Pool> livePool(int32_t maxConns) {
    auto pc = dbl::ParseConfig(Conninfo() + " options='-c TimeZone=UTC -c DateStyle=ISO'");
    EXPECT_TRUE(pc.ok()) << pc.err().text();
    if (!pc.ok()) return nullptr;
    pc->MaxConns = maxConns;
    auto pool = dbl::Pool::New(std::move(*pc));
    EXPECT_TRUE(pool.ok()) << pool.err().text();
    return pool.ok() ? std::move(*pool) : nullptr;
  }

  static Error seeded_;
};

Error DBOutageLiveTest::seeded_;

TEST_F(DBOutageLiveTest, ReachableDatabaseAnswersAsBefore) {
  dbl::DBL db;
  ASSERT_FALSE(db.InitFromDB(std::shared_ptr<dbl::PgxPool>(livePool(2)), "outage", false));
  struct Case {
    std::string name, uid;
    int status;
    std::string_view error;
    int64_t session;
  };
  const Case cases[] = {
      {"a live session", "s-erin", 200, "", 111},
      {"an unknown uid", "s-nobody", 401, "no rows in result set", 0},
      {"an empty uid", "", 401, "no rows in result set", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseRequest<ds::LogEntry>(db, ds::RequestAction::None, PermLevel::kNone,
                                        outageEnvelope(c.uid, "outage-live"));
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.err.text(), c.error);
    EXPECT_EQ(p.session ? p.session->ID : 0, c.session);
  }
  db.Close();
}

// Real failures, each classified: the database was reached or it was not.
TEST_F(DBOutageLiveTest, ClassifiesRealFailures) {
  const dbl::Context bg = dbl::Context::Background();
  struct Case {
    std::string name;
    Error err;
    bool unreachable;
  };
  std::vector<Case> cases;

  {
    const int port = testsupport::FreePort();
    auto db = outageHandle(port);
    auto s = db->Sessions.GetByUIDInsecure("s-erin");
    cases.push_back({"connection refused", s.err(), true});
    cases.push_back({"connection refused, wrapped", helpers::Errorf("failed to get session, {}", s.err()), true});
    db->Close();
  }

  auto pool = livePool(1);
  ASSERT_NE(pool, nullptr);
  auto held = pool->Acquire(bg);
  ASSERT_TRUE(held.ok()) << held.err().text();
  int64_t pid = 0;
  ASSERT_FALSE((*held)->QueryRow(bg, "SELECT pg_backend_pid()").Scan(&pid));

  // The one connection is held: nobody else gets one.
  auto waited = pool->Acquire(dbl::Context::WithTimeout(Duration{50 * Duration::kMillisecond}));
  ASSERT_FALSE(waited.ok());
  cases.push_back({"pool acquire time-out", waited.err(), true});

  cases.push_back({"undefined table", (*held)->Exec(bg, "SELECT * FROM outage_no_such_table").err(), false});
  const Error noRow = (*held)->QueryRow(bg, "SELECT 1 WHERE false").Scan(&pid);
  cases.push_back({"no rows", noRow, false});
  cases.push_back({"no rows, wrapped", helpers::Errorf("failed to get uid:guid, {}", noRow), false});

  // Terminated by an administrator; pg_terminate_backend waits until it is gone.
  auto killed = testsupport::QueryValue(Conninfo(), fmt::format("SELECT pg_terminate_backend({}, 30000)", pid));
  ASSERT_TRUE(killed.ok()) << killed.err().text();
  ASSERT_EQ(*killed, "t");
  cases.push_back({"backend terminated", (*held)->Exec(bg, "SELECT 1").err(), true});
  (*held)->Destroy();

  // Cancelled by its own time limit: the server answered. The connection is
  // dropped afterwards, so the limit never meets another statement.
  auto other = pool->Acquire(bg);
  ASSERT_TRUE(other.ok()) << other.err().text();
  ASSERT_TRUE((*other)->Exec(bg, "SET statement_timeout = '100ms'").ok());
  cases.push_back({"statement cancelled by its time limit", (*other)->Exec(bg, "SELECT pg_sleep(30)").err(), false});
  (*other)->Destroy();
  pool->Close();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err) << "the step did not fail";
    EXPECT_EQ(dbl::IsUnreachable(c.err), c.unreachable) << c.err.text();
  }
}

// The server's reports by SQLSTATE, at the edges of the classes taken, and
// the layer's own verdicts that need no report.
TEST(DBOutageClassTest, ServerReportsAndOwnVerdicts) {
  struct Case {
    std::string code;
    bool unreachable;
  };
  const Case reports[] = {
      {"08000", true},  {"08001", true},  {"08003", true},  {"08006", true},  {"08P01", true},
      {"57P01", true},  {"57P02", true},  {"57P03", true},  {"57P04", false}, {"57P05", false},
      {"57014", false}, {"57000", false}, {"53300", false}, {"23505", false}, {"40001", false},
      {"42P01", false}, {"28P01", false}, {"0A000", false}, {"", false},
  };
  for (const Case& c : reports) {
    SCOPED_TRACE(c.code);
    dbl::PgError pe;
    pe.Severity = "FATAL";
    pe.Code = c.code;
    const Error report = Error::Typed("FATAL: report (SQLSTATE " + c.code + ")", pe);
    EXPECT_EQ(dbl::IsUnreachable(report), c.unreachable);
    EXPECT_EQ(dbl::IsUnreachable(helpers::Errorf("failed to get session, {}", report)), c.unreachable);
  }

  EXPECT_FALSE(dbl::IsUnreachable(Error()));
  EXPECT_FALSE(dbl::IsUnreachable(dbl::ErrNoRows));
  EXPECT_FALSE(dbl::IsUnreachable(helpers::Errorf("{}: 3800", dbl::ErrLockTaken)));
  EXPECT_FALSE(dbl::IsUnreachable(dbl::ErrTxClosed));
  EXPECT_FALSE(dbl::IsUnreachable(dbl::ErrTxCommitRollback));
  EXPECT_TRUE(dbl::IsUnreachable(dbl::ErrDeadlineExceeded));
}

}  // namespace
}  // namespace tulmar::tulmar::testing
