// Refresh, who-am-I, logout and impersonation of one's own session, end to
// end: the server object subscribes them as in production, the test plays
// the gateway on the real bus and database, the loopback provider answers
// for the provider sessions. Lifetimes are checked between the clock read
// before a call and the one after it, never against a fixed margin.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "args/args.h"
#include "auth/auth.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "ds/api.h"
#include "ds/json.h"
#include "ds/perms.h"
#include "helpers/base64.h"
#include "helpers/time.h"
#include "idp_fixture.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::Error;
using json = nlohmann::json;

// root (1) administrator, alice (12) with role 7 in acme, bob (13) with an
// explicit perm in initrode, carol (14) a provider account of hooli, whose
// provider is 60. globex is locked; initrode has lifetimes of its own.
constexpr std::string_view kTokensSeedSQL = R"sql(
TRUNCATE sessions, session_roles, accounts, orgs, org_accounts, perms, roles, roles_access_rights, ownerships,
         keys, idps, idp_uid_roles, log_entries RESTART IDENTITY CASCADE;
INSERT INTO orgs (id, name, locked, access_ttl, refresh_ttl) VALUES
  (3, 'acme', false, 0, 0), (4, 'initrode', false, 120000000000, 7200000000000), (5, 'globex', true, 0, 0),
  (6, 'hooli', false, 0, 0);
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (1, 'root', 1, 'hash-root', 'salt-root', '{}'), (12, 'alice', 2, 'hash-alice', 'salt-alice', '{}'),
  (13, 'bob', 2, 'hash-bob', 'salt-bob', '{}'), (14, 'carol', 3, '', '', '{}');
INSERT INTO roles (id, name, org_id) VALUES (7, 'acme-ops', 3);
INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES
  (7, 'agent', true, false), (7, 'tag', true, true);
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (3, 12, 7), (4, 12, 0), (4, 13, 0), (6, 14, 0);
INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES ('agent', 13, 4, true, true);
INSERT INTO sessions (id, uid, account_id, org_id, label, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (201, 's-root', 1, 0, '', 1, false, 0, '', '', NOW() + interval '1 day'),
  (202, 's-alice', 12, 3, '', 1, false, 0, '', '', NOW() + interval '1 day'),
  (203, 's-alice-initrode', 12, 4, '', 1, false, 0, '', '', NOW() + interval '1 day'),
  (204, 's-bob', 13, 4, '', 1, false, 0, '', '', NOW() + interval '1 day'),
  (205, 's-alice-intermediate', 12, 0, '', 3, false, 0, '', '', NOW() + interval '1 day'),
  (206, 's-alice-token', 12, 3, 'ci', 2, false, 0, '', '', NOW() + interval '1 day'),
  (207, 's-carol', 14, 6, '', 1, false, 0, '', 'rt-stored', NOW() + interval '1 day'),
  (208, 's-root-imp', 1, 3, '', 1, true, 4, '', '', NOW() + interval '1 day'),
  (209, 's-bob-imp', 13, 3, '', 1, true, 4, '', '', NOW() + interval '1 day'),
  (210, 's-root-imp-idp', 1, 3, '', 1, true, 6, '', 'rt-root', NOW() + interval '1 day'),
  (211, 's-root-imp-idp-nohome', 1, 3, '', 1, true, 0, '', 'rt-nohome', NOW() + interval '1 day'),
  (212, 's-alice-unbound', 12, 3, '', 2, false, 0, '', '', NOW() + interval '1 day'),
  (213, 's-bob-imp-gone', 13, 3, '', 1, true, 8, '', '', NOW() + interval '1 day'),
  (214, 's-root-acme', 1, 3, '', 1, false, 0, '', '', NOW() + interval '1 day'),
  (215, 's-root-imp-gone', 1, 3, '', 1, true, 8, '', '', NOW() + interval '1 day');
INSERT INTO session_roles (session_id, role_id) VALUES (209, 7), (212, 99), (213, 7), (215, 7);
)sql";

// The key is generated once per process and cached, because making a 2048-bit RSA key for each
// test would be slow. SetUp stores the same bytes in both key rows, so the rows differ by id and
// the kid of a session is what tells which one signed. A failed generation marks the test and
// gives an empty string.
const std::string& TokensTestKeyDER() {
  static const std::string der = [] {
    auto key = auth::GenerateRSAKey(2048);
    EXPECT_TRUE(key.ok());
    return key.ok() ? *auth::MarshalPKCS1PrivateKey(key->get()) : std::string();
  }();
  return der;
}

// Gives two lower-case digits per byte, as a Postgres bytea literal of the form '\x...' expects.
// The loop variable is unsigned so that a byte such as 0xff counts as 255 and not as a negative
// number.
std::string TokensHex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The claims of a JWT, unverified.
json ClaimsOf(const std::string& token) {
  // Without a first dot, a is npos and a + 1 wraps to 0, so the second search is still well
  // defined and the check below covers both failures.
  const size_t a = token.find('.'), b = token.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return nullptr;
  std::string part = token.substr(a + 1, b - a - 1);
  // A JWT uses the URL alphabet without padding, the decoder the standard one with padding. The
  // outer modulo keeps full groups unpadded: 6 characters get 4 - 2 = 2 signs, 8 characters get (4
  // - 0) % 4 = 0.
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  part.append((4 - part.size() % 4) % 4, '=');
  auto decoded = helpers::DecodeStdBase64(part);
  // Parsing with exceptions off turns bad JSON into a discarded value, and bad base64 becomes
  // null, so neither throws here.
  return decoded.ok() ? json::parse(*decoded, nullptr, false) : json();
}

// Reads a reply envelope by its Error and RespData members. A default one, as left by a request
// that failed on the bus, has a null body: it is not ok(), yet its code() is 0, so a test must
// check ok() and not the code to see success.
struct TokensReply {
  json body;
  json error() const { return body.is_object() ? body.value("Error", json()) : json(); }
  // The object check matters: for a body that is missing or unparsable error() is null too, and
  // would otherwise look like success.
  bool ok() const { return body.is_object() && error().is_null(); }
  int code() const { return error().is_object() ? error().value("errorCode", 0) : 0; }
  std::string message() const { return error().is_object() ? error().value("errorMsg", std::string()) : ""; }
  json data() const { return body.is_object() ? body.value("RespData", json()) : json(); }
  // The session uid the server just issued, read from the access token. It is empty for an error
  // reply, so comparisons with a row's uid then fail.
  std::string jti() const { return ok() ? ClaimsOf(data().value("accessToken", "")).value("jti", "") : ""; }
};

// The handlers behind these subjects are bound by Subscribe() in SetUp. Tests that need a chosen
// server instance use a subject from instance() instead.
constexpr std::string_view kRefreshSubj = "v1.tulmar.auth.refresh";
constexpr std::string_view kWhoAmISubj = "v1.tulmar.auth.whoami";
constexpr std::string_view kLogoutSubj = "v1.tulmar.auth.logout";
constexpr std::string_view kImpStartSubj = "v1.tulmar.auth.impersonateorgstart";
constexpr std::string_view kImpStopSubj = "v1.tulmar.auth.impersonateorgstop";

// A connection of the test's own that holds session locks.
class lockHolder {
 public:
  // The locks taken through this connection belong to a transaction, so a test sends BEGIN first
  // and releases them with COMMIT.
  explicit lockHolder(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {}
  // Closing the connection rolls back an open transaction. A test that leaves early on a failed
  // ASSERT therefore still frees the lock its requests wait for.
  ~lockHolder() { PQfinish(c_); }
  bool exec(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    // BEGIN, COMMIT and DELETE report COMMAND_OK, while the SELECT that takes the lock returns a
    // row and reports TUPLES_OK.
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    EXPECT_TRUE(ok) << sql << ": " << PQerrorMessage(c_);
    PQclear(r);
    return ok;
  }

 private:
  PGconn* c_;
};

// Fixture with one loopback provider for the whole suite, and fresh rows, bus connections and
// server object for each test. t_ serves on bus_, the tests send on gw_, and what happened is read
// back from the database through sql(), past the server's own handle.
class SessionTokensTest : public testsupport::SchemaDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    // This static hides the base version, so the base has to be called by hand to set up the
    // database. If the provider then fails to start, idp_ stays null and SetUp stops each test.
    SchemaDatabaseTest::SetUpTestSuite();
    auto f = testsupport::IDPFixture::Start(false);
    ASSERT_TRUE(f.ok()) << f.err().text();
    idp_ = std::move(f).value();
  }
  static void TearDownTestSuite() {
    // Torn down in the reverse order of the setup.
    idp_.reset();
    SchemaDatabaseTest::TearDownTestSuite();
  }

  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A failed ASSERT in the base returns from the base function alone, so the failure has to be
    // looked up here before going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(idp_);
    // The provider outlives a test, and tests count its recorded requests or switch off part of
    // its answers, so leftovers of the previous test must go first.
    ASSERT_FALSE(idp_->Reset());
    args::ResetForTesting();
    // These two flags are where the 900 and 7200 seconds expected for administrators come from.
    // The flags are process-wide, hence the reset before parsing and again in TearDown.
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar", "--admin-access-ttl=15m", "--admin-refresh-ttl=2h"}, {}));
    // The seed truncates before it inserts, so whatever an earlier test changed or deleted is back
    // under the same fixed ids.
    sql(std::string(kTokensSeedSQL));
    // Kept out of the constant seed because the provider's address is known at run time only.
    sql(
        fmt::format("INSERT INTO idps (id, org_id, client_id, client_secret, base_url, scopes, identifier, "
                    "role_required) VALUES (60, 6, 'hooli-ui', 's-hooli-60', '{}', '', 'groups', false)",
                    idp_->ManifestURL()));
    // Two keys: the newer one signs.
    for (int i = 0; i < 2; ++i)
      keyID_ =
          std::stoll(sql(fmt::format("INSERT INTO keys (priv_key, created_at) VALUES ('\\x{}', NOW()) RETURNING id",
                                     TokensHex(TokensTestKeyDER()))));
    t_.dbl = newHandle();
    ASSERT_TRUE(t_.dbl);
    // Server and gateway get a connection each, so requests and broadcasts really cross the bus.
    bus_ = testing::ConnectBus();
    gw_ = testing::ConnectBus();
    ASSERT_TRUE(bus_ && gw_);
    t_.nc = bus_;
    // A plain pointer to a member of the fixture, which is declared before t_ and so is destroyed
    // after it.
    t_.memdb = &store_;
    t_.componentID = qnats::NextNUID();
    t_.SetVersion("7.6.0");
    // The handler is built from references to the database handle and the bus, so both must be set
    // by now, and it must exist before Subscribe() binds the subjects to it.
    t_.apih = std::make_shared<apiHandler>(*t_.dbl, *bus_, &t_);
    ASSERT_FALSE(t_.Subscribe());
    // The test listens where the server announces session changes to the gateway.
    // broadcastArrived() and drainBroadcasts() read from this subscription.
    auto sub = gw_->SubscribeSync("v1.apigw.keys.update");
    ASSERT_TRUE(sub.ok());
    updates_ = *sub;
    // Both flushes wait until the bus server has processed the subscriptions. Without them the
    // first request could find no responder, or a first broadcast could be missed.
    ASSERT_FALSE(gw_->Flush());
    ASSERT_FALSE(bus_->Flush());
  }
  void TearDown() override {
    // Subscriptions go first, then the extra instances with their own connections, then the two
    // shared connections. The database handles close last, as the handlers work on them.
    updates_.reset();
    for (auto& s : t_.subscriptions) s.reset();
    extra_.clear();
    if (gw_) gw_->Close();
    if (bus_) bus_->Close();
    for (auto& d : handles_) d->Close();
    args::ResetForTesting();
  }

  // Opens a separate pool on the test database and remembers the handle in handles_, which keeps
  // it alive for handlers that hold a reference and lets TearDown close it. Returns null when the
  // initialisation reports an error, so callers must check.
  std::shared_ptr<dbl::DBL> newHandle() {
    auto pool = std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 4));
    auto handle = std::make_shared<dbl::DBL>();
    if (handle->InitFromDB(pool, "test", false)) return nullptr;
    handles_.push_back(handle);
    return handle;
  }

  // Runs a statement past the server and returns its value as text. A failing statement marks the
  // test and yields an empty string instead of stopping.
  std::string sql(const std::string& text) {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  // uid|org|home|impersonate|kid|provider token|bound role; "" when gone.
  std::string row(int64_t id) {
    // format() prints NULL as nothing, so a session without a bound role ends in a bare bar:
    // alice's row starts as "s-alice|3|0|false|...||". The cast makes the flag read true or false
    // instead of t or f. The outer coalesce turns a missing row into an empty string.
    return sql(fmt::format(
        "SELECT coalesce((SELECT format('%s|%s|%s|%s|%s|%s|%s', uid, org_id, home_org_id, impersonate::text, kid, "
        "id_p_refresh_token, (SELECT role_id FROM session_roles WHERE session_id = s.id)) FROM sessions s "
        "WHERE id = {}), '')",
        id));
  }
  // Joins the messages of one trace in the order they were written. Severity 0 means no filter.
  // Giving each call a trace of its own is what keeps its rows apart from those of other calls.
  std::string audit(std::string_view trace, int severity = 0) {
    return sql(
        fmt::format("SELECT coalesce(string_agg(msg, '|' ORDER BY id), '') FROM log_entries "
                    "WHERE trace_id = '{}' AND ({} = 0 OR severity = {})",
                    trace, severity, severity));
  }
  // An error reply goes out before its audit row is written.
  std::string auditAfter(std::string_view trace, int severity = 0) {
    // Polls for up to 250 * 20 ms = 5 s and stops at the first text found. After that it returns
    // an empty string, which the caller's comparison then reports.
    std::string got;
    for (int i = 0; i < 250 && (got = audit(trace, severity)).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return got;
  }
  // Takes one message off the queue, so a second call needs a second broadcast.
  bool broadcastArrived() { return updates_->NextMsg(Duration{10 * Duration::kSecond}).ok(); }
  void drainBroadcasts() {
    // A zero wait takes what has already been delivered. Tests call this before a step whose
    // broadcast they want to see, so that an earlier one cannot be mistaken for it.
    while (updates_->NextMsg(Duration{0}).ok()) {
    }
  }

  // Builds the request as the gateway passes it on: the session is named by its uid, and id
  // carries the target organisation of an impersonation. Without a body the field is left unset,
  // which the handlers accept, unlike a body that is not JSON.
  static std::string envelope(std::string_view uid, std::optional<std::string> body, int64_t id,
                              std::string_view trace) {
    ds::Request r;
    r.SessionID = uid;
    r.Method = "POST";
    r.ID = id;
    r.TraceID = trace;
    r.ClientIP = "192.0.2.7";
    if (body) r.Body = ds::Bytes(*body);
    return *ds::Marshal(r);
  }
  // Sends one request and blocks for the reply, up to 30 s. A bus failure marks the test and
  // returns an empty reply; an error from the handler is an ordinary reply that the caller
  // inspects. Tests that need several requests in flight use send() and answer().
  TokensReply call(std::string_view subject, std::string_view uid, std::optional<std::string> body = std::nullopt,
                   int64_t id = 0, std::string_view trace = "trace-tokens") {
    qnats::Msg m;
    Error err = gw_->Request(std::string(subject), envelope(uid, std::move(body), id, trace), &m, gw_->NewRespInbox(),
                             Duration{30 * Duration::kSecond});
    EXPECT_FALSE(err) << subject << ": " << err.text();
    TokensReply out;
    if (!err) out.body = json::parse(m.Data, nullptr, false);
    return out;
  }

  // A reply subscription and the request sent to `subject`, answered later.
  std::shared_ptr<qnats::NatsSubHelper> send(const std::string& subject, std::string_view uid, int64_t id,
                                             std::string_view trace) {
    // Each request gets its own inbox, so two pending replies cannot be mixed up. The subscription
    // is made before the request is published, or a fast reply could arrive with nobody listening.
    const std::string inbox = gw_->NewRespInbox();
    auto sub = gw_->SubscribeSync(inbox);
    EXPECT_TRUE(sub.ok());
    EXPECT_FALSE(gw_->PublishRequest(subject, inbox, envelope(uid, std::nullopt, id, trace)));
    // Pushes the request out now, because the caller goes on to watch the database for its effect
    // and does not wait on the bus.
    EXPECT_FALSE(gw_->Flush());
    return sub.ok() ? *sub : nullptr;
  }
  // The second half of send(). The wait of 60 s is long because the request may have been queued
  // behind a lock.
  static TokensReply answer(const std::shared_ptr<qnats::NatsSubHelper>& sub) {
    TokensReply out;
    auto m = sub->NextMsg(Duration{60 * Duration::kSecond});
    EXPECT_TRUE(m.ok());
    if (m.ok()) out.body = json::parse(m->Data, nullptr, false);
    return out;
  }
  // Waits until `n` transactions wait for the lock of session `id`.
  bool waiters(int64_t id, int n) {
    // Sessions are locked by advisory key 1700000 + id, so session 202 uses 1700202. Postgres
    // shows the low 32 bits of such a key as objid, and the key fits there. Filtering on NOT
    // granted leaves out the current holder and counts those in the queue.
    const std::string q = fmt::format(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted AND objid = {}", 1700000 + id);
    // Gives up after 1500 * 20 ms = 30 s. Returning as soon as the count is reached lets a test
    // queue its requests in a known order.
    for (int i = 0; i < 1500; ++i) {
      if (std::stoi(sql(q)) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Another server instance: its own pool and bus, serving `handler` on a
  // subject of its own.
  std::string instance(const std::string& handler) {
    // Builds a second server without a Tulmar object: a handler on its own connections, bound by
    // name to one subject. On a failure here it returns an empty subject.
    auto d = newHandle();
    auto nc = testing::ConnectBus();
    EXPECT_TRUE(d && nc);
    if (!d || !nc) return "";
    auto inst = std::make_shared<extraInstance>();
    inst->nc = nc;
    inst->api = std::make_unique<apiHandler>(*d, *nc);
    api::RegisterAPIHandlers(inst->handlers, *inst->api);
    // The unique subject lets a test choose which instance answers. On the production subject the
    // request could go to the server object of the fixture.
    const std::string subject = "t28." + qnats::NextNUID() + ".refresh";
    qnats::PayloadRegistrar reg(*nc);
    const Binding b{"", subject, Binding::Kind::kQueue, std::type_index(typeid(qnats::Bytes)), handler};
    EXPECT_TRUE(inst->handlers.Bind(reg, b));
    EXPECT_FALSE(reg.err);
    // The subscription must be known to the bus server before the caller sends to the returned
    // subject.
    EXPECT_FALSE(nc->Flush());
    // Keeps the instance serving after this function returns; TearDown ends it by clearing the
    // list.
    extra_.push_back(inst);
    return subject;
  }

  // Lifetimes of a pair issued between `before` and `after` (Unix seconds).
  static void expectLifetimes(const json& data, int64_t before, int64_t after, int64_t access, int64_t refresh) {
    // A missing field reads as 0 and fails the lower bound. With before 1000, after 1001 and a
    // lifetime of 600, values from 1600 to 1602 pass; the extra second allows for rounding, since
    // the clock reads are whole seconds.
    const int64_t a = data.value("accessExpire", int64_t{0}), r = data.value("refreshExpire", int64_t{0});
    EXPECT_GE(a, before + access) << data.dump();
    EXPECT_LE(a, after + access + 1) << data.dump();
    EXPECT_GE(r, before + refresh) << data.dump();
    EXPECT_LE(r, after + refresh + 1) << data.dump();
  }
  static int64_t unixNow() { return helpers::SystemClock().Now().Unix(); }

  // One server instance next to t_. Its database handle is not owned here but by handles_, which
  // TearDown closes after the instances are gone.
  struct extraInstance {
    std::shared_ptr<qnats::NatsWrapper> nc;
    std::unique_ptr<apiHandler> api;
    Handlers handlers;
    ~extraInstance() {
      // The destructor body runs before the members are destroyed, so the connection is closed
      // while the handler it delivers to still exists.
      if (nc) nc->Close();
    }
  };

  static std::unique_ptr<testsupport::IDPFixture> idp_;
  // Ends up as the id of the key inserted last, which is the kid that reissued sessions must
  // carry.
  int64_t keyID_ = 0;
  std::vector<std::shared_ptr<dbl::DBL>> handles_;
  dbm::MemoryDB store_;
  Tulmar t_;
  // bus_ is the server's side, gw_ the gateway's.
  std::shared_ptr<qnats::NatsWrapper> bus_, gw_;
  std::shared_ptr<qnats::NatsSubHelper> updates_;
  std::vector<std::shared_ptr<extraInstance>> extra_;
};

std::unique_ptr<testsupport::IDPFixture> SessionTokensTest::idp_;

// A refresh replaces the uid of the session row and keeps its id. The old uid is thereby dead and
// the new one usable at once.
TEST_F(SessionTokensTest, RefreshRewritesTheSameRow) {
  TokensReply r = call(kRefreshSubj, "s-alice", std::nullopt, 0, "trace-refresh");
  ASSERT_TRUE(r.ok()) << r.body.dump();
  const json d = r.data();
  EXPECT_TRUE(d.contains("accessToken") && d.contains("refreshToken")) << d.dump();
  // These two fields would belong to a login that is not finished, which a refresh must not hand
  // out.
  EXPECT_FALSE(d.contains("stateToken") || d.contains("loginUrl")) << d.dump();
  const std::string jti = r.jti();
  // Both tokens of the pair name the same session, and that jti is what the row stores as its uid.
  EXPECT_EQ(ClaimsOf(d.value("refreshToken", "")).value("jti", ""), jti);
  EXPECT_EQ(row(202), fmt::format("{}|3|0|false|{}||", jti, keyID_));
  EXPECT_NE(jti, "s-alice");
  // Read without polling: on success the audit row is expected to be there by the time the reply
  // arrives, unlike with error replies.
  EXPECT_EQ(audit("trace-refresh"), "refreshed login token");
  EXPECT_TRUE(broadcastArrived());

  // The uid from before the refresh no longer matches a row, so the same token cannot be used
  // twice in sequence.
  TokensReply old = call(kRefreshSubj, "s-alice");
  EXPECT_EQ(old.code(), 401) << old.body.dump();
  EXPECT_TRUE(call(kRefreshSubj, jti).ok());
}

// Any valid JSON is taken as a body, whatever its type, while text that is not JSON is refused.
// Each refusal must leave the row as it was and log its reason with severity 3.
TEST_F(SessionTokensTest, RefreshRefusalsLeaveTheRow) {
  struct Case {
    std::string name, uid;
    std::optional<std::string> body;
    int code;  // 0: accepted
    std::string msg;
    int64_t id;
  };
  const Case cases[] = {
      {"an empty object", "s-alice", "{}", 0, "", 202},
      {"a list", "s-alice-initrode", "[1,2]", 0, "", 203},
      {"a JSON text", "s-bob", "\"x\"", 0, "", 204},
      {"no JSON", "s-root", "x", 400, "req not valid, ", 201},
      {"an intermediate login", "s-alice-intermediate", std::nullopt, 403,
       "intermediate session cannot be refreshed, complete login by selecting an organization", 205},
      {"a token whose role was deleted", "s-alice-unbound", std::nullopt, 403,
       "access denied: the role this token is bound to no longer exists", 212},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is taken before the call, for comparison, and the trace is numbered so that each
    // case finds its own audit rows.
    const std::string before = row(c.id), trace = fmt::format("trace-refusal-{}", ++n);
    TokensReply r = call(kRefreshSubj, c.uid, c.body, 0, trace);
    if (c.code == 0) {
      EXPECT_TRUE(r.ok()) << r.body.dump();
      // An accepted refresh has to change the row, because it gets a new uid.
      EXPECT_NE(row(c.id), before);
      continue;
    }
    EXPECT_EQ(r.code(), c.code) << r.body.dump();
    // A prefix is compared, as the message for bad JSON goes on with the details of the parser.
    EXPECT_TRUE(r.message().starts_with(c.msg)) << r.message();
    EXPECT_EQ(row(c.id), before);
    EXPECT_TRUE(auditAfter(trace, 3).starts_with(c.msg)) << audit(trace);
  }
}

// An organisation with 0 and 0 gives 600 and 3600 seconds. initrode stores nanoseconds:
// 120000000000 is 120 s and 7200000000000 is 7200 s. An administrator gets the flag values of 900
// and 7200, also while impersonating or holding a provider token.
TEST_F(SessionTokensTest, RefreshLifetimes) {
  struct Case {
    std::string name, uid;
    int64_t access, refresh;
  };
  const Case cases[] = {
      {"an organisation without lifetimes", "s-alice", 600, 3600},
      {"an organisation with its own", "s-alice-initrode", 120, 7200},
      {"an administrator", "s-root", 900, 7200},
      {"an impersonating administrator", "s-root-imp", 900, 7200},
      {"an administrator with a provider token", "s-root-imp-idp", 900, 7200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = unixNow();
    TokensReply r = call(kRefreshSubj, c.uid);
    const int64_t after = unixNow();
    ASSERT_TRUE(r.ok()) << r.body.dump();
    expectLifetimes(r.data(), before, after, c.access, c.refresh);
  }
  // Still impersonating, renewed with the home organisation's provider.
  EXPECT_TRUE(row(210).find("|3|6|true|" + std::to_string(keyID_) + "|rt-") != std::string::npos) << row(210);
  // Session 210 impersonates acme, which has no provider, and comes from hooli, which has one. The
  // stored token must therefore be a new one from hooli's provider, ending in -live; the last bar
  // shows that no role is bound.
  EXPECT_TRUE(row(210).ends_with("-live|")) << row(210);
  // The stored token rt-root must have been sent to the provider, which shows that the new one was
  // obtained by exchange.
  auto reqs = idp_->Requests();
  ASSERT_TRUE(reqs.ok());
  std::string bodies;
  for (const json& q : *reqs)
    if (q.value("path", "") == "/idp/token") bodies += q.value("body", "") + "\n";
  EXPECT_NE(bodies.find("refresh_token=rt-root"), std::string::npos) << bodies;
}

// A provider account is refreshed at its provider first, and the new provider token is stored with
// the session. If that step fails, the session stays usable with what it had.
TEST_F(SessionTokensTest, ProviderRefresh) {
  const int64_t before = unixNow();
  TokensReply r = call(kRefreshSubj, "s-carol");
  const int64_t after = unixNow();
  ASSERT_TRUE(r.ok()) << r.body.dump();
  // hooli sets no lifetimes, yet the account does not get the 600 and 3600 seconds of a password
  // account in such an organisation.
  expectLifetimes(r.data(), before, after, 300, 1800);
  EXPECT_TRUE(row(207).starts_with(fmt::format("{}|6|0|false|{}|rt-", r.jti(), keyID_))) << row(207);
  EXPECT_TRUE(row(207).ends_with("-live|")) << row(207);
  auto reqs = idp_->Requests();
  ASSERT_TRUE(reqs.ok());
  bool sent = false;
  for (const json& q : *reqs) {
    const std::string body = q.value("body", "");
    if (q.value("path", "") != "/idp/token") continue;
    // Overwritten by each token request, so the last one decides.
    sent = body.find("grant_type=refresh_token") != std::string::npos &&
           body.find("refresh_token=rt-stored") != std::string::npos;
  }
  EXPECT_TRUE(sent) << reqs->dump();

  struct Case {
    std::string name, uid, setup, msg;
    int64_t id;
  };
  // The order counts. The first case fails and leaves the row alone, so the jti of the refresh
  // above still works in the third, and the third deletes the provider and so has to come last.
  const Case cases[] = {
      {"an answer without id_token", r.jti(), "",
       "failed to get new token from IDP " + idp_->ManifestURL() + "(refresh failed (", 207},
      {"impersonating without home", "s-root-imp-idp-nohome", "",
       "no home org for IDP refresh (session 211 is impersonating with HomeOrgID=0)", 211},
      {"no provider any more", r.jti(), "DELETE FROM idps", "failed to get idp configuration for org id 6", 207},
  };
  // Stays in force for all three cases, but the second and third fail on the missing home or
  // configuration and give their own messages.
  ASSERT_FALSE(idp_->Switch({{"id_token", false}}));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) sql(c.setup + " RETURNING 1");
    const std::string was = row(c.id), trace = fmt::format("trace-idp-{}", ++n);
    TokensReply f = call(kRefreshSubj, c.uid, std::nullopt, 0, trace);
    EXPECT_EQ(f.code(), 400) << f.body.dump();
    EXPECT_TRUE(f.message().starts_with(c.msg)) << f.message();
    // The provider's new tokens carry -live, so this and the audit check below show that the
    // provider's answer is not copied into an error or a log.
    EXPECT_EQ(f.message().find("-live"), std::string::npos) << f.message();
    EXPECT_EQ(row(c.id), was);
    EXPECT_EQ(auditAfter(trace, 3).find("-live"), std::string::npos);
  }
}

// bob is no administrator, so his impersonating session is refused on refresh. The server ends the
// impersonation instead of failing: the session goes back to its home organisation, or is deleted
// when that home is gone.
TEST_F(SessionTokensTest, ForcedStopOfARefusedImpersonation) {
  TokensReply r = call(kRefreshSubj, "s-bob-imp", std::nullopt, 0, "trace-forced");
  ASSERT_TRUE(r.ok()) << r.body.dump();
  // Back in organisation 4 with home 0 and the flag off. The binding to role 7 that the seed gave
  // the session is gone as well.
  EXPECT_EQ(row(209), fmt::format("{}|4|0|false|{}||", r.jti(), keyID_));
  EXPECT_EQ(audit("trace-forced"), "refreshed login token");

  // The refresh above has its own broadcast, which would otherwise satisfy the check after the
  // deletion.
  drainBroadcasts();
  // The home of this session is organisation 8, which the seed does not contain.
  TokensReply gone = call(kRefreshSubj, "s-bob-imp-gone", std::nullopt, 0, "trace-gone");
  EXPECT_EQ(gone.error(), (json{{"traceId", "trace-gone"},
                                {"errorMsg", "home org no longer exists, session terminated"},
                                {"errorCode", 401}}))
      << gone.body.dump();
  EXPECT_EQ(row(213), "");
  EXPECT_EQ(sql("SELECT count(*) FROM session_roles WHERE session_id = 213"), "0");
  EXPECT_TRUE(broadcastArrived());
  // That no row is written cannot be polled for. Since an audit row may follow its error reply,
  // the test waits a moment before it looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(audit("trace-gone"), "");
}

// Refreshes of one session are serialised by its advisory lock, across server instances too. The
// test holds the lock itself to line up the requests, then lets them go.
TEST_F(SessionTokensTest, ConcurrentRefreshesWaitForTheLock) {
  const std::string a = instance("apiHandler.Refresh"), b = instance("apiHandler.Refresh");
  lockHolder holder(Conninfo());
  ASSERT_TRUE(holder.exec("BEGIN"));
  ASSERT_TRUE(holder.exec("SELECT pg_advisory_xact_lock(1700202)"));
  auto first = send(a, "s-alice", 0, "trace-first");
  // Waiting for the first request to be queued before sending the second fixes the order in which
  // they get the lock.
  ASSERT_TRUE(waiters(202, 1));
  auto second = send(b, "s-alice", 0, "trace-second");
  // Both requests have by now been matched to session 202 by its old uid. That is why the second
  // succeeds although the first replaces that uid, while a request sent later would get 401.
  ASSERT_TRUE(waiters(202, 2));
  ASSERT_TRUE(holder.exec("COMMIT"));
  TokensReply r1 = answer(first), r2 = answer(second);
  ASSERT_TRUE(r1.ok()) << r1.body.dump();
  ASSERT_TRUE(r2.ok()) << r2.body.dump();
  EXPECT_NE(r1.jti(), r2.jti());
  // The second refresh ran last, so its uid is the one that remains.
  EXPECT_TRUE(row(202).starts_with(r2.jti() + "|")) << row(202);

  // A row deleted while the refresh waits.
  ASSERT_TRUE(holder.exec("BEGIN"));
  ASSERT_TRUE(holder.exec("SELECT pg_advisory_xact_lock(1700204)"));
  auto waiting = send(a, "s-bob", 0, "trace-deleted");
  ASSERT_TRUE(waiters(204, 1));
  // The deletion becomes visible with the COMMIT that also frees the lock, so the waiting refresh
  // gets the lock and then finds no row. This shows that the row is read again under the lock.
  ASSERT_TRUE(holder.exec("DELETE FROM sessions WHERE id = 204"));
  ASSERT_TRUE(holder.exec("COMMIT"));
  TokensReply gone = answer(waiting);
  EXPECT_EQ(gone.code(), 401) << gone.body.dump();
  EXPECT_EQ(gone.message(), "session 204 no longer exists");
}

// Covers four kinds of session: bound by a role, with permissions of its own, not yet through
// login, and impersonating. The body is ignored, as the list sent here shows.
TEST_F(SessionTokensTest, WhoAmI) {
  TokensReply alice = call(kWhoAmISubj, "s-alice", "[\"any\"]");
  ASSERT_TRUE(alice.ok()) << alice.body.dump();
  json d = alice.data();
  EXPECT_EQ(d["account"]["name"], "alice");
  // value() with a default accepts a field that is absent as well as one that is empty.
  EXPECT_EQ(d["account"].value("password", ""), "");
  EXPECT_EQ(d["account"].value("salt", ""), "");
  EXPECT_EQ(d["org"]["id"], 3);
  ASSERT_EQ(d["attachedOrgs"].size(), 2u) << d.dump();
  // The organisations are listed without their members and without provider details.
  for (const json& o : d["attachedOrgs"]) {
    EXPECT_EQ(o["accounts"], json::array()) << o.dump();
    EXPECT_EQ(o["idp"].value("clientId", ""), "") << o.dump();
  }
  // The rights of role 7, agent before tag. They come from the role and not from rows in perms,
  // and carry no id.
  ASSERT_EQ(d["permissions"].size(), 2u) << d.dump();
  EXPECT_EQ(d["permissions"][0]["resourceType"], "agent");
  EXPECT_EQ(d["permissions"][0]["read"], true);
  EXPECT_EQ(d["permissions"][0]["write"], false);
  EXPECT_FALSE(d["permissions"][0].contains("id")) << d["permissions"][0].dump();
  EXPECT_EQ(d["permissions"][1]["write"], true);
  EXPECT_EQ(d["impersonation"], (json{{"active", false}, {"homeOrgId", 0}}));
  EXPECT_FALSE(d.contains("intermediateLogin"));
  // Searches the whole reply, so the password hash may not turn up under another field either.
  EXPECT_EQ(alice.body.dump().find("hash-alice"), std::string::npos);

  TokensReply bob = call(kWhoAmISubj, "s-bob");
  ASSERT_TRUE(bob.ok()) << bob.body.dump();
  // bob has no role in initrode, so his single right is the explicit row in perms, which names his
  // account.
  ASSERT_EQ(bob.data()["permissions"].size(), 1u) << bob.body.dump();
  EXPECT_EQ(bob.data()["permissions"][0]["resourceType"], "agent");
  EXPECT_EQ(bob.data()["permissions"][0]["accountId"], 13);

  // Before an organisation is chosen there are no permissions, and the field is null, not an empty
  // list. The two organisations are still listed, since the user has to pick one of them.
  TokensReply pending = call(kWhoAmISubj, "s-alice-intermediate");
  ASSERT_TRUE(pending.ok()) << pending.body.dump();
  d = pending.data();
  EXPECT_TRUE(d["permissions"].is_null()) << d.dump();
  EXPECT_EQ(d["intermediateLogin"], true);
  EXPECT_EQ(d["account"]["id"], 12);
  EXPECT_EQ(d["account"]["accountType"], 2);
  EXPECT_EQ(d["org"].value("id", 0), 0);
  ASSERT_EQ(d["attachedOrgs"].size(), 2u);
  EXPECT_EQ(d["attachedOrgs"][0]["name"], "acme");
  EXPECT_TRUE(d["attachedOrgs"][0]["accounts"].is_null()) << d.dump();

  TokensReply imp = call(kWhoAmISubj, "s-root-imp");
  ASSERT_TRUE(imp.ok()) << imp.body.dump();
  d = imp.data();
  std::set<std::string> types;
  // An impersonating administrator has read and write on each resource type. Collecting the names
  // in a set makes duplicates show up as a smaller count.
  for (const json& p : d["permissions"]) {
    EXPECT_TRUE(p["read"] == true && p["write"] == true) << p.dump();
    types.insert(p.value("resourceType", ""));
  }
  EXPECT_EQ(types.size(), ds::PermTypeRegistry().size());
  // The fixed number makes a change to the registry fail here until it is confirmed in this test.
  EXPECT_EQ(types.size(), 44u);
  ASSERT_EQ(d["attachedOrgs"].size(), 1u);
  EXPECT_EQ(d["attachedOrgs"][0]["id"], 3);
  EXPECT_TRUE(d["attachedOrgs"][0]["accounts"].is_null());
  EXPECT_EQ(d["impersonation"], (json{{"active", true}, {"homeOrgId", 4}}));

  // The same session that a refresh sends home is refused here: asking who one is does not end the
  // impersonation.
  TokensReply denied = call(kWhoAmISubj, "s-bob-imp", std::nullopt, 0, "trace-whoami-denied");
  EXPECT_EQ(denied.code(), 500);
  EXPECT_EQ(denied.message(), "failed to get access rights for impersonated session: access denied");
}

// Logging out deletes the session and also ends it at the provider: first the stored refresh token
// is revoked, then the provider's logout is called.
TEST_F(SessionTokensTest, LogoutOfAProviderAccount) {
  TokensReply r = call(kLogoutSubj, "s-carol", std::nullopt, 0, "trace-logout-carol");
  ASSERT_TRUE(r.ok()) << r.body.dump();
  EXPECT_EQ(r.data(), "");
  EXPECT_EQ(row(207), "");
  EXPECT_EQ(audit("trace-logout-carol"), "carol(14) logged out");
  EXPECT_TRUE(broadcastArrived());
  auto reqs = idp_->Requests();
  ASSERT_TRUE(reqs.ok());
  std::vector<std::string> posts;
  for (const json& q : *reqs)
    if (q.value("method", "") == "POST") posts.push_back(q.value("path", "") + " " + q.value("body", ""));
  // Other requests to the provider are filtered out by method, and the exact count shows that
  // neither post is repeated.
  ASSERT_EQ(posts.size(), 2u) << reqs->dump();
  EXPECT_TRUE(posts[0].starts_with("/idp/revoke ")) << posts[0];
  EXPECT_NE(posts[0].find("token=rt-stored"), std::string::npos) << posts[0];
  EXPECT_NE(posts[0].find("token_type_hint=refresh_token"), std::string::npos) << posts[0];
  EXPECT_TRUE(posts[1].starts_with("/idp/logout ")) << posts[1];
}

TEST_F(SessionTokensTest, LogoutCases) {
  // A logout deletes its row, so each provider case needs a carol session of its own. Their tokens
  // start with rt-, which the log check at the end searches for.
  sql("INSERT INTO sessions (id, uid, account_id, org_id, label, kind, id_p_refresh_token, expire) VALUES "
      "(220, 's-carol-2', 14, 6, '', 1, 'rt-2', NOW() + interval '1 day'), "
      "(221, 's-carol-3', 14, 6, '', 1, 'rt-3', NOW() + interval '1 day') RETURNING 1");
  struct Case {
    std::string name, uid, setup;
    std::optional<std::string> body;
    int code;
    std::string reply;  // error prefix, or the audit rows in order
    int64_t id;
  };
  // A failing or missing provider does not keep the session alive: the row is deleted and each
  // failed step is logged ahead of the logout itself. The setups last beyond their case, so the
  // broken address comes before the deletion of the provider.
  const Case cases[] = {
      {"a labelled session", "s-alice-token", "", std::nullopt, 0, "alice(12) logged out, with label: ci", 206},
      {"a provider that does not answer", "s-carol-2",
       "UPDATE idps SET base_url = 'http://127.0.0.1:9/idp/manifest.json'", "{}", 0,
       "failed to revoke token in IDP|failed to logout in IDP|carol(14) logged out", 220},
      {"no provider", "s-carol-3", "DELETE FROM idps", std::nullopt, 0, "failed to retrieve IDP|carol(14) logged out",
       221},
      {"a list body", "s-alice", "", "[]", 400, "req not valid, ", 202},
      {"an intermediate login", "s-alice-intermediate", "", std::nullopt, 403,
       "please complete login by selecting an organization", 205},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) sql(c.setup + " RETURNING 1");
    const std::string was = row(c.id), trace = fmt::format("trace-logout-{}", ++n);
    TokensReply r = call(kLogoutSubj, c.uid, c.body, 0, trace);
    if (c.code == 0) {
      ASSERT_TRUE(r.ok()) << r.body.dump();
      EXPECT_EQ(r.data(), "");
      EXPECT_EQ(row(c.id), "");
      EXPECT_EQ(audit(trace), c.reply);
      continue;
    }
    EXPECT_EQ(r.code(), c.code) << r.body.dump();
    EXPECT_TRUE(r.message().starts_with(c.reply)) << r.message();
    EXPECT_EQ(row(c.id), was);
    EXPECT_TRUE(auditAfter(trace, 3).starts_with(c.reply));
  }
  // Checked over the log rows of the whole test: neither provider tokens nor password hashes may
  // be written there, also when the provider calls fail.
  EXPECT_EQ(sql("SELECT count(*) FROM log_entries WHERE msg LIKE '%rt-%' OR msg LIKE '%hash-%'"), "0");
}

// Each case fails for one reason, leaves its session unchanged and is logged. The target
// organisation travels as the id of the request.
TEST_F(SessionTokensTest, ImpersonationRefusals) {
  struct Case {
    std::string name;
    std::string_view subject;
    std::string uid;
    int64_t target;
    int code;
    std::string msg;
    int64_t id;
  };
  // Some cases fix the order of the checks. root's session is in organisation 0, yet target 0
  // gives "not found" and not "your own organization". The impersonating session 208 is told to
  // stop first even when it names its current target 3.
  const Case cases[] = {
      {"start with an API token", kImpStartSubj, "s-alice-token", 6, 403,
       "API token sessions cannot change impersonation", 206},
      {"stop with an API token", kImpStopSubj, "s-alice-token", 0, 403,
       "API token sessions cannot change impersonation", 206},
      {"not an administrator", kImpStartSubj, "s-alice", 6, 403, "access denied: only system admins can impersonate",
       202},
      {"an unknown organisation", kImpStartSubj, "s-root", 99, 403, "org 99 not found", 201},
      {"organisation 0", kImpStartSubj, "s-root", 0, 403, "org 0 not found", 201},
      {"one's own organisation", kImpStartSubj, "s-root-acme", 3, 400, "cannot impersonate your own organization", 214},
      {"a locked organisation", kImpStartSubj, "s-root", 5, 403, "org 5 is locked", 201},
      {"while impersonating", kImpStartSubj, "s-root-imp", 6, 400, "already impersonating, stop first", 208},
      {"while impersonating, its own target", kImpStartSubj, "s-root-imp", 3, 400, "already impersonating, stop first",
       208},
      {"stop at home", kImpStopSubj, "s-root", 0, 400, "not impersonating", 201},
      {"an intermediate login", kImpStartSubj, "s-alice-intermediate", 6, 403,
       "please complete login by selecting an organization", 205},
  };
  // API tokens are refused before any lock: this one stays held.
  lockHolder holder(Conninfo());
  ASSERT_TRUE(holder.exec("BEGIN"));
  // Key 1700206 belongs to the session with the API token. If its requests waited for the lock,
  // they would run into the timeout of call() and fail.
  ASSERT_TRUE(holder.exec("SELECT pg_advisory_xact_lock(1700206)"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string was = row(c.id), trace = fmt::format("trace-imp-{}", ++n);
    TokensReply r = call(c.subject, c.uid, std::nullopt, c.target, trace);
    EXPECT_EQ(r.code(), c.code) << r.body.dump();
    EXPECT_EQ(r.message(), c.msg);
    EXPECT_EQ(row(c.id), was);
    // An audit message may have text in front, such as the [impersonating] mark seen in
    // StartAndStop, so the end is compared.
    EXPECT_TRUE(auditAfter(trace, 3).ends_with(c.msg)) << audit(trace);
  }
  ASSERT_TRUE(holder.exec("COMMIT"));
}

// Starting and stopping each issue a new pair and a new uid on the same row, so the uid used for
// the request stops working afterwards.
TEST_F(SessionTokensTest, StartAndStop) {
  int64_t before = unixNow();
  TokensReply start = call(kImpStartSubj, "s-root", "{}", 3, "trace-start");
  int64_t after = unixNow();
  ASSERT_TRUE(start.ok()) << start.body.dump();
  expectLifetimes(start.data(), before, after, 900, 7200);
  // Now in organisation 3 and impersonating. The home is 0 because root's session had no
  // organisation before.
  EXPECT_EQ(row(201), fmt::format("{}|3|0|true|{}||", start.jti(), keyID_));
  EXPECT_EQ(audit("trace-start"), "[impersonating] impersonate org start: account root(1) from org 0 to org acme(3)");
  EXPECT_TRUE(broadcastArrived());
  EXPECT_EQ(call(kWhoAmISubj, "s-root").code(), 401);

  before = unixNow();
  // The stop has to use the uid from the start reply, as s-root is no longer known.
  TokensReply stop = call(kImpStopSubj, start.jti(), std::nullopt, 0, "trace-stop");
  after = unixNow();
  ASSERT_TRUE(stop.ok()) << stop.body.dump();
  expectLifetimes(stop.data(), before, after, 900, 7200);
  EXPECT_EQ(row(201), fmt::format("{}|0|0|false|{}||", stop.jti(), keyID_));
  EXPECT_EQ(audit("trace-stop"), "impersonate org stop: account root(1) returning from org acme(3) to org 0");
  EXPECT_EQ(call(kWhoAmISubj, start.jti()).code(), 401);

  // Home gone: the row and its binding go, without audit.
  drainBroadcasts();
  // Home 8 does not exist, so there is nowhere to return to. The session is deleted and the caller
  // gets the same 401 as in the refresh of such a session.
  TokensReply gone = call(kImpStopSubj, "s-root-imp-gone", std::nullopt, 0, "trace-stop-gone");
  EXPECT_EQ(gone.error(), (json{{"traceId", "trace-stop-gone"},
                                {"errorMsg", "home org no longer exists, session terminated"},
                                {"errorCode", 401}}))
      << gone.body.dump();
  EXPECT_EQ(row(215), "");
  EXPECT_EQ(sql("SELECT count(*) FROM session_roles WHERE session_id = 215"), "0");
  EXPECT_TRUE(broadcastArrived());
  // Gives a late audit row time to appear before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(audit("trace-stop-gone"), "");
}

// Two starts for one session, sent to two instances and queued on its lock. The first succeeds;
// the second sees the changed row once it gets the lock and is refused.
TEST_F(SessionTokensTest, TwoStartsAtOnce) {
  lockHolder holder(Conninfo());
  ASSERT_TRUE(holder.exec("BEGIN"));
  ASSERT_TRUE(holder.exec("SELECT pg_advisory_xact_lock(1700214)"));
  const std::string a = instance("apiHandler.ImpersonateOrgStart"), b = instance("apiHandler.ImpersonateOrgStart");
  auto first = send(a, "s-root-acme", 4, "trace-start-a");
  ASSERT_TRUE(waiters(214, 1));
  // A different target from the first, so the final row shows which request took effect.
  auto second = send(b, "s-root-acme", 6, "trace-start-b");
  ASSERT_TRUE(waiters(214, 2));
  ASSERT_TRUE(holder.exec("COMMIT"));
  TokensReply r1 = answer(first), r2 = answer(second);
  ASSERT_TRUE(r1.ok()) << r1.body.dump();
  EXPECT_EQ(r2.code(), 400) << r2.body.dump();
  EXPECT_EQ(r2.message(), "already impersonating, stop first");
  // Organisation 4 is the first request's target and 3 the real home. Had the second start gone
  // through, the home would no longer be the place the session came from.
  EXPECT_EQ(row(214), fmt::format("{}|4|3|true|{}||", r1.jti(), keyID_));
}

}  // namespace
}  // namespace tulmar::tulmar
