// Login and the choice of an organisation end to end: the server object
// subscribes them as in production and the test plays the gateway with
// Request envelopes on the real bus and PostgreSQL. The clock is a
// FakeClock: TOTP codes, enrolment ages and expiries come from it, so no
// case sits near the edge of a 30-second step or of a 10-minute window.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "args/args.h"
#include "auth/auth.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "ds/api.h"
#include "ds/json.h"
#include "helpers/time.h"
#include "idp_fixture.h"
#include "mfa/totp.h"
#include "qnats/gzip.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/calls/api_handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::Error;
using json = nlohmann::json;

// The test acts as the gateway, so it sends to these subjects directly and puts into the envelope
// what a gateway would add, such as headers, query and session id.
constexpr std::string_view kLoginSubject = "v1.tulmar.auth.login";
constexpr std::string_view kSelectOrgSubject = "v1.tulmar.auth.selectorg";
// Used once, where the test expects its short wait to end without any reply.
constexpr std::string_view kResetPassSubject = "v1.tulmar.auth.resetpass";

// Every account's password; carol's TOTP secret.
constexpr std::string_view kLoginPassword = "s3cret:with:colons";
// The seed stores this as carol's mfa_secret and codeOf computes from the same text, so the server
// and the test derive the same code at the same fake time.
constexpr std::string_view kCarolSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// acme (3, access 10 min) and beta (4) and secure (6, requires MFA) and
// idp-org (7, the loopback provider) and gone (8, a provider nobody answers
// for) and frozen (10, locked) and flat (11, lifetimes 0). alice (12) is in
// acme, secure, frozen and flat, carol (13, enrolled) in acme, dave (14,
// provider account) in acme, erin (15) in secure, root (1) in secure.
constexpr std::string_view kLoginSeedSQL = R"sql(
TRUNCATE sessions, session_roles, accounts, orgs, org_accounts, perms, roles, ownerships, keys, idps,
         account_mfa_settings, used_totp_codes, log_entries RESTART IDENTITY CASCADE;
INSERT INTO orgs (id, name, locked, access_ttl, refresh_ttl, require_mfa) VALUES
  (3, 'acme', false, 600000000000, 7200000000000, false), (4, 'beta', false, 0, 0, false),
  (6, 'secure', false, 0, 0, true), (7, 'idp-org', false, 0, 0, false), (8, 'gone', false, 0, 0, false),
  (10, 'frozen', true, 0, 0, false), (11, 'flat', false, 0, 0, false);
INSERT INTO accounts (id, name, account_type, password, salt, attributes, locked, mfa_enabled, email, uid) VALUES
  (1, 'root', 1, '{hash}', 'salt-root', '{{}}', false, false, '', ''),
  (12, 'alice', 2, '{hash}', 'salt-root', '{{}}', false, false, '', ''),
  (13, 'carol', 2, '{hash}', 'salt-root', '{{}}', false, true, '', ''),
  (14, 'dave', 3, '{hash}', 'salt-root', '{{}}', false, false, '', ''),
  (15, 'erin', 2, '{hash}', 'salt-root', '{{}}', false, false, '', '');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES
  (3, 12, 0), (6, 12, 0), (10, 12, 0), (11, 12, 0), (3, 13, 0), (3, 14, 0), (6, 15, 0), (6, 1, 0);
INSERT INTO account_mfa_settings (account_id, mfa_secret) VALUES (13, '{secret}');
INSERT INTO idps (id, org_id, client_id, client_secret, base_url, scopes, identifier, role_required,
                  created_at, updated_at) VALUES
  (70, 7, 'idp-ui', 'client-secret-70', '{manifest}', 'groups', '', false, NOW(), NOW()),
  (80, 8, 'gone-ui', 'client-secret-80', 'http://127.0.0.1:9/idp/manifest.json', '', '', false, NOW(), NOW());
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, label, expire) VALUES
  (201, 's-alice-int', 12, 0, 3, false, 0, '', '', 'cli', NOW() + interval '1 day'),
  (202, 's-alice-acme', 12, 3, 1, false, 0, '', '', '', NOW() + interval '1 day'),
  (203, 's-alice-token', 12, 3, 2, false, 0, '', '', '', NOW() + interval '1 day'),
  (204, 's-dave', 14, 3, 1, false, 0, '', '', '', NOW() + interval '1 day'),
  (205, 's-root', 1, 0, 1, false, 0, '', '', '', NOW() + interval '1 day');
INSERT INTO session_roles (session_id, role_id) VALUES (201, 0);
SELECT setval(pg_get_serial_sequence('sessions', 'id'), 1000);
)sql";

// Standard base64 with padding, written out here so that the header does not come from the code
// under test. "alice" has 5 bytes: the loop encodes "ali" as "YWxp", the two bytes left give
// "Y2U=", and the result is "YWxpY2U=".
std::string loginBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Runs for whole groups of three bytes only. Written as i + 2 < size, the test cannot wrap below
  // zero for an empty or very short input, as size - 2 would.
  for (; i + 2 < in.size(); i += 3) {
    // The casts come before the shifts because char may be signed: a byte above 127 would
    // otherwise be sign-extended and set bits that belong to its neighbours.
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte left is 8 bits, padded to 12: two characters and "==". Two bytes left are 16 bits,
  // padded to 18: three characters and "=". A length divisible by three, zero included, takes
  // neither branch and gets no padding.
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// The password itself contains colons, so alice's header decodes to "alice:s3cret:with:colons". A
// login with it succeeds only if the server splits at the first colon and keeps the rest whole.
std::string basicOf(std::string_view user, std::string_view password) {
  return "Basic " + loginBase64(std::string(user) + ":" + std::string(password));
}

// An aggregate, so that tests can name just the fields they need. Designated initialisers must
// follow the order of declaration, so moving a field here breaks the calls that name it.
struct LoginCall {
  std::vector<std::string> authorization;  // header values; none: no header
  std::map<std::string, std::string> query;
  // Unset means that the envelope has no body at all, which differs from a body of "{}".
  std::optional<std::string> body;
  std::string session;  // the envelope's session id
  std::string trace = "trace-login";
};

// The accessors read the reply envelope without throwing on a missing part. If no reply came or it
// was not JSON, body is no object: ok() is false, data() is null, code() is 0 and the texts are
// empty.
struct LoginReply {
  json body;
  // Real time from steady_clock, not from the fake clock, because the delay after a wrong password
  // is measured as the client feels it.
  std::chrono::milliseconds took{0};
  bool none = false;  // no reply came

  json error() const { return body.is_object() ? body.value("Error", json()) : json(); }
  // Needs both a reply that is an object and an Error that is absent or null, so a timeout does
  // not pass for success.
  bool ok() const { return body.is_object() && error().is_null(); }
  json data() const { return body.is_object() ? body.value("RespData", json()) : json(); }
  int code() const { return error().is_object() ? error().value("errorCode", 0) : 0; }
  std::string message() const { return error().is_object() ? error().value("errorMsg", std::string()) : ""; }
  std::string key() const { return error().is_object() ? error().value("oAuthErrorKey", std::string()) : ""; }
};

// The suite makes the password hash, the RSA key and the provider once. Each test then truncates
// and seeds the tables, wires a server to its own bus connection and talks to it over a second
// one, so tests share no rows, though they do share the process-wide flags and clock that SetUp
// and TearDown set and reset.
class LoginAPITest : public testsupport::SchemaDatabaseTest {
 protected:
  // Errors are kept in suiteError_ instead of being asserted here. SetUp asserts that it is empty,
  // so each test fails with the cause and none runs on half-made fixtures.
  static void SetUpTestSuite() {
    SchemaDatabaseTest::SetUpTestSuite();
    if (Error err = auth::InitDummyHash()) suiteError_ = err.text();
    // What is hashed is the password followed by the salt. The seeded accounts all carry
    // 'salt-root', which is why this one hash fits every one of them.
    auto hash = auth::GeneratePassword(std::string(kLoginPassword) + "salt-root");
    auto key = auth::GenerateRSAKey(2048);
    if (!hash.ok() || !key.ok()) {
      suiteError_ = "no hash or key";
      return;
    }
    hash_ = *hash;
    auto der = auth::MarshalPKCS1PrivateKey(key->get());
    if (!der.ok()) {
      suiteError_ = der.err().text();
      return;
    }
    // Two hex digits per byte, for the bytea literal in SetUp. The width matters: byte 10 must
    // give "0a", since a lone "a" would shift each digit after it.
    for (unsigned char c : *der) keyHex_ += fmt::format("{:02x}", c);
    auto idp = testsupport::IDPFixture::Start(false);
    if (!idp.ok()) {
      suiteError_ = idp.err().text();
      return;
    }
    idp_ = std::move(idp).value();
  }
  static void TearDownTestSuite() {
    // idp_ is static, so without this the provider would live on past the suite until the
    // program's static objects are destroyed.
    idp_.reset();
    SchemaDatabaseTest::TearDownTestSuite();
  }

  // The order counts: flags first, then rows, then the connections, then the wired server, then
  // the fake clock, and the subscriptions last, because requests can be handled from that moment
  // on.
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure has to be
    // looked for here before going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(suiteError_.empty()) << suiteError_;
    args::ResetForTesting();
    // ParseFlags returns an Error, so false means success. The two lifetimes come back in the
    // tests as now + 1200 and now + 7200.
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar", "-admin-access-ttl", "20m", "-admin-refresh-ttl", "2h"}, {}));
    // The seed is a fmt template, hence the doubled braces: '{{}}' becomes the JSON '{}'. Its
    // final setval makes the next session id 1001, so "id > 1000" in the tests selects the
    // sessions made after seeding and leaves out 201 to 205.
    sql(fmt::format(fmt::runtime(std::string(kLoginSeedSQL)), fmt::arg("hash", hash_),
                    fmt::arg("secret", kCarolSecret), fmt::arg("manifest", idp_->ManifestURL())));
    // Must come after the seed, whose TRUNCATE also empties keys. The doubled backslash leaves
    // '\x' followed by the hex digits, PostgreSQL's form for bytes.
    sql(fmt::format("INSERT INTO keys (priv_key, created_at) VALUES ('\\x{}', NOW())", keyHex_));
    pool_ = std::make_shared<dbl::testing::HookedPool>(
        std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 6)));
    const auto url = BusURL();
    bus_ = testing::ConnectBus(url);
    // A connection of its own for the gateway side, so requests and replies really cross the bus
    // instead of staying within the server's connection.
    gw_ = testing::ConnectBus(url);
    ASSERT_TRUE(bus_ && gw_);
    ASSERT_TRUE(testing::WireServer(t_, pool_, bus_, store_));
    // The server and the tests read the same clock from here on, which is what lets expiries be
    // compared to the second.
    helpers::SetClockForTesting(&clock_);
    ASSERT_FALSE(t_.Subscribe());
    // Waits until the bus has taken the subscriptions. The requests come in on another connection,
    // so without this the first one could overtake them and find nobody listening.
    ASSERT_FALSE(bus_->Flush());
  }
  // googletest runs this even when SetUp stopped at a failed ASSERT, so the pointers are checked.
  // The global clock pointer must be cleared before clock_ is destroyed with the fixture, and the
  // subscriptions go before the connections and the pool that their handlers use.
  void TearDown() override {
    helpers::SetClockForTesting(nullptr);
    for (auto& s : t_.subscriptions) s.reset();
    if (gw_) gw_->Close();
    if (bus_) bus_->Close();
    if (t_.dbl) t_.dbl->Close();
    args::ResetForTesting();
  }

  // The bus the server and the gateway meet on.
  virtual helpers::Res<std::string> BusURL() { return testsupport::IsolatedNatsUrl(); }

  // A failing statement is recorded as a test failure with its text, and "" is returned so that
  // the test can go on. An empty result therefore needs no further check for an error.
  std::string sql(const std::string& text) {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  // The whole table as one string, so that a test can compare it before and after a refusal. Row
  // 202 reads "202:1:12:3:". Ordering by id keeps equal tables equal, and coalesce makes an empty
  // table "". Changes to uid or expire do not show.
  std::string sessions() {
    return sql("SELECT coalesce(string_agg(format('%s:%s:%s:%s:%s', id, kind, account_id, org_id, label), ',' "
               "ORDER BY id), '') FROM sessions");
  }
  // Messages are picked by trace id, so a call whose log is checked needs a trace that no other
  // call in the test uses. No rows give "".
  std::string audit(std::string_view trace) {
    return sql(fmt::format("SELECT coalesce(string_agg(msg, '|' ORDER BY id), '') FROM log_entries "
                           "WHERE trace_id = '{}'",
                           trace));
  }
  // The audit rows of `trace` once `n` are there (error entries follow
  // their reply).
  std::string auditOnce(std::string_view trace, int n) {
    const std::string count = fmt::format("SELECT count(*) FROM log_entries WHERE trace_id = '{}'", trace);
    // Polls in real time, 250 waits of 20 ms or about 5 s in all. When the rows do not come, audit
    // returns what there is and the caller's comparison fails with that text.
    for (int i = 0; i < 250 && std::stoi(sql(count)) < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return audit(trace);
  }
  // account: secret|pending|pending since (epoch seconds)|mfa_enabled
  std::string mfaState(int64_t account) {
    // The LEFT JOIN keeps an account that has no settings row. format prints NULL as nothing and
    // booleans as t or f, so an account never offered a secret reads "|||f".
    return sql(fmt::format(
        "SELECT format('%s|%s|%s|%s', s.mfa_secret, s.mfa_pending_secret, "
        "extract(epoch FROM s.mfa_pending_since)::bigint, a.mfa_enabled) FROM accounts a "
        "LEFT JOIN account_mfa_settings s ON s.account_id = a.id WHERE a.id = {}",
        account));
  }

  // Sets only what the call names: with no header values the request has no Headers, and with no
  // query no Query, so the server sees a missing part and not an empty one.
  static std::string envelope(const LoginCall& c) {
    ds::Request r;
    r.Method = "POST";
    r.TraceID = c.trace;
    r.ClientIP = "192.0.2.7";
    r.SessionID = c.session;
    // Headers is optional, so emplace creates the map first. The values are handed over as a list,
    // which lets a case send Authorization twice.
    if (!c.authorization.empty()) r.Headers.emplace()["Authorization"] = c.authorization;
    if (!c.query.empty()) r.Query = c.query;
    if (c.body) r.Body = ds::Bytes(*c.body);
    return *ds::Marshal(r);
  }
  LoginReply call(std::string_view subject, const LoginCall& c, Duration wait = Duration{30 * Duration::kSecond}) {
    qnats::Msg m;
    const auto start = std::chrono::steady_clock::now();
    // A timeout or any other request error ends up in out.none. The body then stays null, and ok()
    // is false.
    Error err = gw_->Request(std::string(subject), envelope(c), &m, gw_->NewRespInbox(), wait);
    LoginReply out;
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    out.none = static_cast<bool>(err);
    // With exceptions turned off, broken JSON gives a discarded value, which is no object. The
    // test then fails at its own check and does not abort here.
    if (!err) out.body = json::parse(m.Data, nullptr, false);
    return out;
  }
  LoginReply login(const LoginCall& c) { return call(kLoginSubject, c); }
  LoginReply basic(std::string_view user, std::optional<json> body = std::nullopt, std::string_view trace = "trace-login") {
    return login({.authorization = {basicOf(user, kLoginPassword)},
                  .body = body ? std::optional<std::string>(body->dump()) : std::nullopt,
                  .trace = std::string(trace)});
  }
  // No organisation sends "{}", while 0 sends {"orgId":0}, so the missing field and the zero are
  // separate cases. The caller is known by the session id alone, without an Authorization header.
  LoginReply selectOrg(std::string_view session, std::optional<int64_t> org, std::string_view trace = "trace-select") {
    return call(kSelectOrgSubject, {.body = org ? json{{"orgId", *org}}.dump() : "{}",
                                    .session = std::string(session),
                                    .trace = std::string(trace)});
  }

  // The code of `secret` at the fake now.
  std::string codeOf(std::string_view secret) {
    // The fake time stands still between calls to Advance, so the code stays current for the
    // server however slowly the test runs.
    auto c = mfa::CodeAt(secret, clock_.Now());
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : "";
  }
  static std::string secretOf(const json& data) {
    const std::string uri = data.value("mfaSetupOtpauthUrl", std::string());
    const size_t at = uri.find("secret=");
    if (at == std::string::npos) return "";
    const size_t end = uri.find('&', at);
    return uri.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
  }

  // The broadcast and then the reply of one call whose reply subject sits
  // beside the broadcast's, so one subscription sees their order.
  struct Ordered {
    std::vector<std::string> subjects;
    // The broadcast as it came, possibly compressed; it is not parsed here.
    std::string update;
    LoginReply reply;
  };
  Ordered ordered(std::string_view subject, const LoginCall& c) {
    Ordered out;
    // The wildcard covers both v1.apigw.keys.update and the reply subject made below. With an
    // ordinary inbox the two messages would reach separate subscriptions, and their order could
    // not be told.
    auto both = gw_->SubscribeSync("v1.apigw.keys.>");
    EXPECT_TRUE(both.ok());
    if (!both.ok()) return out;
    EXPECT_FALSE(gw_->Flush());
    // The unique ending keeps this reply apart from those of other calls under the same prefix.
    const std::string replyTo = "v1.apigw.keys.reply-" + qnats::NextNUID();
    EXPECT_FALSE(gw_->PublishRequest(std::string(subject), replyTo, envelope(c)));
    // Two messages are expected. If one does not come, the loop ends early and subjects stays
    // short, so the caller's comparison of the subjects must come before any use of update or
    // reply.
    for (int i = 0; i < 2; ++i) {
      auto m = (*both)->NextMsg(Duration{30 * Duration::kSecond});
      if (!m.ok()) break;
      out.subjects.push_back(m->Subject == replyTo ? "reply" : m->Subject);
      if (m->Subject == replyTo) {
        out.reply.body = json::parse(m->Data, nullptr, false);
      } else {
        out.update = m->Data;
      }
    }
    return out;
  }

  // Cut to whole seconds because the tests compare Unix seconds, and PostgreSQL's cast to bigint
  // rounds: a fraction of .7 would read as the next second. It starts at the real time so that it
  // agrees with the seeded rows, which are dated by the database's NOW().
  helpers::FakeClock clock_{helpers::Time::FromUnix(helpers::SystemClock().Now().Unix())};
  std::shared_ptr<dbl::testing::HookedPool> pool_;
  dbm::MemoryDB store_;
  Tulmar t_;
  std::shared_ptr<qnats::NatsWrapper> bus_, gw_;

  // Written once by SetUpTestSuite and only read by the tests. They are static because that
  // function runs before any fixture object exists.
  static std::string suiteError_, hash_, keyHex_;
  static std::unique_ptr<testsupport::IDPFixture> idp_;
};

std::string LoginAPITest::suiteError_;
std::string LoginAPITest::hash_;
std::string LoginAPITest::keyHex_;
std::unique_ptr<testsupport::IDPFixture> LoginAPITest::idp_;

// The gateways must hear of the new session before the client holds its tokens. With the order
// reversed, a quick client could present a token for a session that no gateway has been told
// about.
TEST_F(LoginAPITest, BasicLoginBroadcastsBeforeTheReply) {
  Ordered o = ordered(kLoginSubject, {.authorization = {basicOf("alice", kLoginPassword)},
                                      .body = R"({"org":"acme","label":"ci"})",
                                      .trace = "trace-basic"});
  ASSERT_EQ(o.subjects, (std::vector<std::string>{"v1.apigw.keys.update", "reply"}));
  ASSERT_TRUE(o.reply.ok()) << o.reply.body.dump();
  const json data = o.reply.data();
  EXPECT_FALSE(data.value("accessToken", std::string()).empty()) << data.dump();
  EXPECT_FALSE(data.value("refreshToken", std::string()).empty()) << data.dump();
  // The login time cancels out in the difference. acme's lifetimes are seeded in nanoseconds:
  // 600000000000 is 600 s and 7200000000000 is 7200 s.
  EXPECT_EQ(data.value("refreshExpire", int64_t{0}) - data.value("accessExpire", int64_t{0}), 7200 - 600);
  EXPECT_EQ(sql("SELECT format('%s:%s:%s:%s', kind, account_id, org_id, label) FROM sessions WHERE id > 1000"),
            "1:12:3:ci");
  const std::string uid = sql("SELECT uid FROM sessions WHERE id > 1000");
  // A broadcast of the state before the login would have the right subject too, so the new
  // session's uid is looked for in it.
  EXPECT_NE(o.update.find(uid), std::string::npos) << o.update;
  EXPECT_EQ(audit("trace-basic"), "alice(12) logged in, with label: ci");
}

// Each case checks the code, the text and the audit entry of one refusal. At the end the sessions
// must be as they were, and no log entry may hold a password or a header.
TEST_F(LoginAPITest, PasswordFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> authorization;
    std::string body;
    const char* before;  // SQL run first
    const char* after;   // SQL that undoes it
    int code;
    std::string message;
    // The reply must take at least 500 ms of real time. Only wrong users and wrong passwords are
    // marked; for the others no upper limit is checked.
    bool delayed;
  };
  const std::string right = basicOf("alice", kLoginPassword);
  // The order of the server's checks shows in the two locked-account cases: with a wrong password
  // the answer is "wrong user or password", and the lock is named only to a caller who knows the
  // password. An empty message means that just the code is compared. The wrong password "s3cret"
  // is the real one cut at its first colon.
  const Case cases[] = {
      {"unknown user", {basicOf("zed", kLoginPassword)}, "{}", "", "", 400, "wrong user or password", true},
      {"wrong password", {basicOf("alice", "s3cret")}, "{}", "", "", 400, "wrong user or password", true},
      {"not base64", {"Basic %%%%"}, "{}", "", "", 502, "", false},
      {"no colon", {"Basic " + loginBase64("alice")}, "{}", "", "", 502, "not a valid user/password pair", false},
      {"bearer", {"Bearer x"}, "{}", "", "", 401, "invalid login", false},
      {"two values", {right, right}, "{}", "", "", 401, "invalid login", false},
      {"three fields", {right + " x"}, "{}", "", "", 401, "invalid login", false},
      {"empty password", {basicOf("alice", "")}, "{}", "", "", 401, "invalid login", false},
      {"locked account", {right}, R"({"org":"acme"})", "UPDATE accounts SET locked = true WHERE id = 12",
       "UPDATE accounts SET locked = false WHERE id = 12", 401, "account alice(12) is locked", false},
      {"locked account, wrong password", {basicOf("alice", "nope")}, R"({"org":"acme"})",
       "UPDATE accounts SET locked = true WHERE id = 12", "UPDATE accounts SET locked = false WHERE id = 12", 400,
       "wrong user or password", true},
      {"unknown organisation", {right}, R"({"org":"zeta"})", "", "", 400, "organization zeta not found", false},
      {"not a member", {right}, R"({"org":"beta"})", "", "", 401, "alice not member of organization beta", false},
      {"locked organisation", {right}, R"({"org":"acme"})", "UPDATE orgs SET locked = true WHERE id = 3",
       "UPDATE orgs SET locked = false WHERE id = 3", 401, "organization acme(3) is locked", false},
  };
  const std::string before = sessions();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.before) sql(c.before);
    // A trace per case, so that auditOnce counts only this case's entry.
    const std::string trace = fmt::format("trace-fail-{}", n++);
    LoginReply r = login({.authorization = c.authorization, .body = c.body, .trace = trace});
    // Undone right after the call, since the cases share alice and acme: an account left locked
    // would turn the later refusals into "is locked".
    if (*c.after) sql(c.after);
    EXPECT_EQ(r.code(), c.code) << r.body.dump();
    if (!c.message.empty()) EXPECT_EQ(r.message(), c.message);
    EXPECT_TRUE(r.key().empty()) << r.key();
    if (c.delayed) EXPECT_GE(r.took.count(), 500);
    // The entry is written after the reply, so it has to be waited for. It must equal the message
    // the client got, with no added detail.
    const std::string entry = auditOnce(trace, 1);
    EXPECT_EQ(entry, r.message());
    EXPECT_EQ(entry.find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(sessions(), before);
  // "s3cret" begins both the right password and the shortened one, so one pattern finds either;
  // "Basic" would show a logged header.
  EXPECT_EQ(sql("SELECT count(*) FROM log_entries WHERE msg LIKE '%s3cret%' OR msg LIKE '%Basic%'"), "0");
}

// Wrong passwords of another client delay only their own replies: the
// correct login answers before their delay (10 s here, far beyond a login's
// own time) has passed, and each of them still gets its one refusal.
TEST_F(LoginAPITest, WrongPasswordsDoNotDelayACorrectLogin) {
  constexpr int kWrong = 8;
  // Replaces the usual delay, so that "before the refusals" is a gap of seconds and not a race.
  apiHandler::SetFailedAttemptDelayForTesting(Duration{10 * Duration::kSecond});
  // A failed ASSERT returns from the test body at once, so the override is taken back in a
  // destructor, which runs on every way out.
  struct Restore {
    ~Restore() { apiHandler::SetFailedAttemptDelayForTesting(Duration{}); }
  } restore;
  auto other = testing::ConnectBus();
  ASSERT_NE(other, nullptr);
  const std::string inbox = other->NewRespInbox();
  // The requests get the reply subjects inbox.0 to inbox.7, and the wildcard gathers them all in
  // one subscription.
  auto refusals = other->SubscribeSync(inbox + ".*");
  ASSERT_TRUE(refusals.ok());
  ASSERT_FALSE(other->Flush());
  for (int i = 0; i < kWrong; ++i)
    ASSERT_FALSE(other->PublishRequest(std::string(kLoginSubject), fmt::format("{}.{}", inbox, i),
                                       envelope({.authorization = {basicOf("alice", "wrong")},
                                                 .body = "{}",
                                                 .trace = fmt::format("trace-wrong-{}", i)})));
  // Returns once the bus has taken all eight requests, so they are ahead of the correct login that
  // is sent next on another connection.
  ASSERT_FALSE(other->Flush());

  LoginReply right = basic("alice", json{{"org", "acme"}}, "trace-right");
  ASSERT_TRUE(right.ok()) << right.body.dump();
  // Looks only at what has already arrived. If the waiting refusals held up the server's handling,
  // the correct reply would come after at least one of them.
  EXPECT_FALSE((*refusals)->NextMsg(Duration{Duration::kMillisecond}).ok()) << "a refusal came before the correct login's reply";

  for (int i = 0; i < kWrong; ++i) {
    // The limit applies to each refusal separately and lies far above the 10 s delay.
    auto m = (*refusals)->NextMsg(Duration{60 * Duration::kSecond});
    ASSERT_TRUE(m.ok()) << "refusal " << i;
    const json body = json::parse(m->Data, nullptr, false);
    EXPECT_EQ(body["Error"].value("errorMsg", std::string()), "wrong user or password") << m->Data;
  }
  // All eight have been read, so one more message would mean that some request was answered twice.
  EXPECT_FALSE((*refusals)->NextMsg(Duration{200 * Duration::kMillisecond}).ok()) << "a second reply";
  EXPECT_EQ(auditOnce("trace-wrong-0", 1), "wrong user or password");
}

// The clock does not advance in this test, so each expiry is an exact sum of now and the lifetime.
TEST_F(LoginAPITest, LifetimesByOrganisationAndAccount) {
  // No organisation: a kind-3 session whose tokens end 300 s after now.
  LoginReply bare = basic("alice", json::object(), "trace-bare");
  ASSERT_TRUE(bare.ok()) << bare.body.dump();
  const int64_t now = clock_.Now().Unix();
  EXPECT_EQ(bare.data().value("accessExpire", int64_t{0}), now + 300);
  EXPECT_EQ(bare.data().value("refreshExpire", int64_t{0}), now + 300);
  EXPECT_EQ(sql("SELECT format('%s:%s:%s', kind, org_id, extract(epoch FROM expire)::bigint) FROM sessions "
                "WHERE id > 1000"),
            fmt::format("3:0:{}", now + 300));
  EXPECT_EQ(audit("trace-bare"), "alice(12) logged in");

  // An administrator naming an organisation he is no member of: organisation
  // 0 and the administrator lifetimes (20 min, 2 h).
  LoginReply admin = basic("root", json{{"org", "beta"}});
  ASSERT_TRUE(admin.ok()) << admin.body.dump();
  EXPECT_EQ(admin.data().value("accessExpire", int64_t{0}), now + 1200);
  EXPECT_EQ(admin.data().value("refreshExpire", int64_t{0}), now + 7200);
  // The account is part of the filter because alice's session from above also has an id over 1000.
  EXPECT_EQ(sql("SELECT format('%s:%s', kind, org_id) FROM sessions WHERE id > 1000 AND account_id = 1"), "1:0");

  // Lifetimes 0: the defaults of 10 min and 1 h.
  LoginReply flat = basic("alice", json{{"org", "flat"}});
  ASSERT_TRUE(flat.ok()) << flat.body.dump();
  EXPECT_EQ(flat.data().value("accessExpire", int64_t{0}), now + 600);
  EXPECT_EQ(flat.data().value("refreshExpire", int64_t{0}), now + 3600);
}

// In this form the credentials come in the body and the organisation in the query. Errors carry an
// oAuthErrorKey and the prefix "oauth error: ", and the answer uses the token field names of
// OAuth.
TEST_F(LoginAPITest, OAuthForm) {
  // "%3A" must be decoded to ":" for the password to match. The second client_secret is wrong on
  // purpose: the login works only if the first value counts.
  const std::string form = fmt::format("client_id=alice&client_secret={}&client_secret=other",
                                       "s3cret%3Awith%3Acolons");
  struct Case {
    const char* name;
    std::map<std::string, std::string> query;
    std::string body;
    // The number 1 stands for "present, with any value", as the tokens differ on each run. Other
    // values must match exactly.
    json want;  // the keys of RespData; null: an error
    int code;
    std::string key, message;
  };
  // expires_in is left out when the organisation's lifetime is 0 or no organisation is named. The
  // escape offsets count from the start of the body: "client_id=alice&client_secret=" is 30
  // characters, so after "ab" the "%" is at 32, and after "abc" at 33. "TRUE" does not switch the
  // form on: the login is treated as a plain one with an empty organisation name, hence the two
  // spaces in the message.
  const Case cases[] = {
      {"acme", {{"oauth", "true"}, {"org", "acme"}}, form,
       json{{"access_token", 1}, {"refresh_token", 1}, {"token_type", "Bearer"}, {"expires_in", 600}}, 0, "", ""},
      {"lifetime 0", {{"oauth", "true"}, {"org", "flat"}}, form,
       json{{"access_token", 1}, {"refresh_token", 1}, {"token_type", "Bearer"}}, 0, "", ""},
      {"no organisation", {{"oauth", "true"}}, form,
       json{{"access_token", 1}, {"refresh_token", 1}, {"token_type", "Bearer"}}, 0, "", ""},
      {"wrong password", {{"oauth", "true"}, {"org", "acme"}}, "client_id=alice&client_secret=nope", nullptr, 400,
       "access_denied", "oauth error: wrong user or password"},
      {"no secret", {{"oauth", "true"}, {"org", "acme"}}, "client_id=alice", nullptr, 401, "access_denied",
       "oauth error: invalid login"},
      {"bad escape", {{"oauth", "true"}}, "client_id=alice&client_secret=ab%zzcd", nullptr, 400, "server_error",
       "oauth error: invalid URL escape at offset 32"},
      {"short escape", {{"oauth", "true"}}, "client_id=alice&client_secret=abc%4", nullptr, 400, "server_error",
       "oauth error: invalid URL escape at offset 33"},
      {"locked organisation", {{"oauth", "true"}, {"org", "frozen"}}, form, nullptr, 401, "inactive_org",
       "oauth error: organization frozen(10) is locked"},
      {"not OAuth", {{"oauth", "TRUE"}, {"org", "acme"}}, form, nullptr, 400, "",
       "organization  not found"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginReply r = login({.query = c.query, .body = c.body, .trace = fmt::format("trace-oauth-{}", n++)});
    if (c.want.is_null()) {
      EXPECT_EQ(r.code(), c.code) << r.body.dump();
      EXPECT_EQ(r.key(), c.key);
      EXPECT_EQ(r.message(), c.message);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.body.dump();
    const json data = r.data();
    // Equal size, together with each wanted key being present, means that there is no extra field
    // either.
    ASSERT_EQ(data.size(), c.want.size()) << data.dump();
    for (const auto& [k, v] : c.want.items()) {
      ASSERT_TRUE(data.contains(k)) << k;
      if (!v.is_number_integer() || v != 1) EXPECT_EQ(data[k], v) << k;
    }
  }
}

// carol is enrolled, so the password alone brings a prompt. The prompt is a success without tokens
// in the plain form but an error in the OAuth form, and neither leaves a session or, for the plain
// one, a log entry.
TEST_F(LoginAPITest, AccountMFA) {
  // Without a code: only mfaRequired, and no session.
  const std::string before = sessions();
  LoginReply wanted = basic("carol", json{{"org", "acme"}}, "trace-mfa-wanted");
  ASSERT_TRUE(wanted.ok()) << wanted.body.dump();
  EXPECT_EQ(wanted.data(), json::parse(R"({"mfaRequired":true})"));
  LoginReply oauth = login({.query = {{"oauth", "true"}, {"org", "acme"}},
                            .body = "client_id=carol&client_secret=s3cret%3Awith%3Acolons"});
  EXPECT_EQ(oauth.code(), 400);
  EXPECT_EQ(oauth.key(), "access_denied");
  EXPECT_EQ(oauth.message(), "oauth error: MFA required");
  EXPECT_EQ(sessions(), before);
  EXPECT_EQ(audit("trace-mfa-wanted"), "");

  // The same code is sent twice at the same fake time. By time it is still valid for the second
  // login, so only the record of its first use can refuse it. The seed empties used_totp_codes, so
  // codes used in earlier tests do not matter.
  const std::string code = codeOf(kCarolSecret);
  LoginReply good = basic("carol", json{{"org", "acme"}, {"totpCode", code}}, "trace-mfa-good");
  ASSERT_TRUE(good.ok()) << good.body.dump();
  EXPECT_FALSE(good.data().value("accessToken", std::string()).empty());
  LoginReply reused = basic("carol", json{{"org", "acme"}, {"totpCode", code}}, "trace-mfa-reused");
  EXPECT_EQ(reused.code(), 400);
  EXPECT_EQ(reused.message(), "invalid TOTP code");
  // A wrong code is held back like a wrong password.
  EXPECT_GE(reused.took.count(), 500);
  // The log may say that a code was refused but must not contain the code.
  EXPECT_EQ(auditOnce("trace-mfa-reused", 1).find(code), std::string::npos);
}

// Follows a secret through its states: offered and pending, replaced by a newer offer, confirmed
// by a code, or run out. The two times, 600 s and 601 s, mark both sides of the limit.
TEST_F(LoginAPITest, EnrolmentInAnOrganisationThatRequiresMFA) {
  const std::string before = sessions();
  LoginReply first = basic("alice", json{{"org", "secure"}});
  LoginReply second = basic("alice", json{{"org", "secure"}});
  ASSERT_TRUE(first.ok() && second.ok()) << first.body.dump() << second.body.dump();
  // Three fields: the flag, the picture as a data URL and the otpauth URL that secretOf reads.
  // Tokens would make it more.
  for (const json& d : {first.data(), second.data()}) {
    EXPECT_EQ(d.size(), 3u) << d.dump();
    EXPECT_EQ(d.value("mfaSetupRequired", false), true);
    EXPECT_TRUE(d.value("mfaSetupURL", std::string()).starts_with("data:image/png;base64,"));
  }
  const std::string one = secretOf(first.data()), two = secretOf(second.data());
  ASSERT_FALSE(one.empty());
  EXPECT_NE(one, two);
  // Only the newer offer is stored. The secret itself is still empty and MFA is off, so an offer
  // alone changes nothing for the account.
  EXPECT_EQ(mfaState(12), fmt::format("|{}|{}|f", two, clock_.Now().Unix()));
  // The code fits the first offer, which the second one replaced, so it is refused even though it
  // is current.
  LoginReply stale = basic("alice", json{{"org", "secure"}, {"totpCode", codeOf(one)}});
  EXPECT_EQ(stale.message(), "invalid TOTP code");
  EXPECT_EQ(sessions(), before);

  // Exactly 600 s on the offer still counts.
  clock_.Advance(600 * Duration::kSecond);
  // The code is computed after the clock has moved, so only the age of the offer is tested and not
  // the age of the code.
  LoginReply enabled = basic("alice", json{{"org", "secure"}, {"totpCode", codeOf(two)}}, "trace-enabled");
  ASSERT_TRUE(enabled.ok()) << enabled.body.dump();
  EXPECT_FALSE(enabled.data().value("accessToken", std::string()).empty());
  // The pending secret has become the secret, the pending fields are cleared and MFA is on, all in
  // the login that also returns the tokens.
  EXPECT_EQ(mfaState(12), fmt::format("{}|||t", two));
  EXPECT_EQ(audit("trace-enabled"), "alice(12) logged in");

  // 601 s on: a new offer, and OAuth is refused.
  LoginReply offer = basic("erin", json{{"org", "secure"}});
  const std::string erin = secretOf(offer.data());
  ASSERT_FALSE(erin.empty()) << offer.body.dump();
  clock_.Advance(601 * Duration::kSecond);
  // The code is right for the stored secret, yet the answer is a new offer and not an error,
  // because the old offer has run out.
  LoginReply late = basic("erin", json{{"org", "secure"}, {"totpCode", codeOf(erin)}});
  ASSERT_TRUE(late.ok()) << late.body.dump();
  EXPECT_TRUE(late.data().value("mfaSetupRequired", false)) << late.data().dump();
  EXPECT_NE(secretOf(late.data()), erin);
  LoginReply oauth = login({.query = {{"oauth", "true"}, {"org", "secure"}},
                            .body = "client_id=erin&client_secret=s3cret%3Awith%3Acolons"});
  EXPECT_EQ(oauth.message(), "oauth error: MFA setup required");
  // The leading "|" means that the confirmed secret is still empty: the late code did not enrol
  // erin.
  EXPECT_EQ(mfaState(15).substr(0, 1), "|");
}

// A reply the body decides on goes out only after the commit: a commit
// refused by a deferred trigger leaves the client with an error, not with
// a secret that was never stored.
TEST_F(LoginAPITest, EnrolmentOfferFollowsTheCommit) {
  // INITIALLY DEFERRED makes the trigger run at COMMIT. The statement that stores the offer
  // succeeds and only the commit fails, so a reply sent before the commit would already be with
  // the client.
  sql(R"sql(
CREATE OR REPLACE FUNCTION login_test_refuse() RETURNS trigger LANGUAGE plpgsql AS
  $$ BEGIN RAISE EXCEPTION 'refused at commit'; END $$;
CREATE CONSTRAINT TRIGGER login_test_refuse AFTER INSERT OR UPDATE ON account_mfa_settings
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION login_test_refuse();
SELECT 1;)sql");
  LoginReply r = basic("alice", json{{"org", "secure"}}, "trace-refused");
  // Dropped before the checks. The seed's TRUNCATE empties the table but keeps its triggers, so
  // one left behind would refuse the enrolments of later tests.
  sql("DROP TRIGGER login_test_refuse ON account_mfa_settings; SELECT 1");
  EXPECT_EQ(r.code(), 500) << r.body.dump();
  EXPECT_NE(r.message().find("refused at commit"), std::string::npos) << r.message();
  EXPECT_TRUE(r.data().is_null());
  // No pending secret remains, which matches the reply without data.
  EXPECT_EQ(mfaState(12), "|||f");
}

// Without credentials, an organisation that has a provider answers with a login URL and a state
// token. The session is created at once and is found again by that token.
TEST_F(LoginAPITest, IdentityProviderPath) {
  const int64_t now = clock_.Now().Unix();
  LoginReply r = login({.query = {{"callback", "https://127.0.0.1:8443/login/_ID_/done/_ID_"}},
                        .body = R"({"org":"idp-org","label":"ui"})",
                        .trace = "trace-idp"});
  ASSERT_TRUE(r.ok()) << r.body.dump();
  const json data = r.data();
  ASSERT_EQ(data.size(), 2u) << data.dump();
  const std::string state = data.value("stateToken", std::string());
  const std::string url = data.value("loginURL", std::string());
  EXPECT_EQ(state.size(), 32u);
  EXPECT_NE(url.find("&state=" + state), std::string::npos) << url;
  // Both "_ID_" marks in the callback are replaced by the organisation's id, 7, and the slashes
  // appear as %2F because the callback is a query value.
  EXPECT_NE(url.find("login%2F7%2Fdone%2F7"), std::string::npos) << url;
  EXPECT_EQ(url.find("client-secret"), std::string::npos) << url;
  // The row has no account and no uid yet, since nobody has signed in so far. It keeps the
  // organisation and the label from the request.
  EXPECT_EQ(sql(fmt::format("SELECT format('%s:%s:%s:%s:%s', kind, org_id, label, account_id, uid) FROM sessions "
                            "WHERE state_token = '{}'",
                            state)),
            "1:7:ui:0:");
  // A login that is never finished runs out after 300 s.
  EXPECT_EQ(sql(fmt::format("SELECT extract(epoch FROM expire)::bigint FROM sessions WHERE state_token = '{}'", state)),
            std::to_string(now + 300));
  EXPECT_EQ(audit("trace-idp"), "requested IDP login");

  const std::string before = sessions();
  struct Case {
    const char* org;
    int code;
    const char* message;
  };
  // None of these sends credentials. acme has no provider, zeta does not exist, and gone's
  // manifest address refuses the connection; a failure must not leave a half-made session.
  for (const Case& c : {Case{"acme", 400, "invalid login request"}, Case{"zeta", 400, "organization zeta not found"},
                        Case{"gone", 500, "failed to read OpenID manifest"}}) {
    LoginReply f = login({.body = json{{"org", c.org}}.dump()});
    EXPECT_EQ(f.code(), c.code) << c.org << f.body.dump();
    EXPECT_EQ(f.message(), c.message) << c.org;
  }
  EXPECT_EQ(sessions(), before);

  // Silence is the expected result, so the wait is 2 s and not the usual 30.
  LoginReply reset = call(kResetPassSubject, {.body = "{}"}, Duration{2 * Duration::kSecond});
  EXPECT_TRUE(reset.none) << reset.body.dump();
}

TEST_F(LoginAPITest, SelectOrgRefusalsInCheckOrder) {
  // alice is a member of flat, so once it is locked the last case can fail only for the lock and
  // not for membership.
  sql("UPDATE orgs SET locked = true WHERE id = 11; SELECT 1");
  struct Case {
    const char* session;
    std::optional<int64_t> org;
    int code;
    const char* message;
  };
  // Several cases break two rules, and the message shows which is checked first. The token session
  // asking for its own organisation 3 gets "already in", ahead of the rule on tokens. dave is no
  // member of 4 but hears about IDP users first. An unknown, a foreign and a locked organisation
  // give the same text, so a caller cannot tell them apart.
  const Case cases[] = {
      {"s-alice-int", std::nullopt, 400, "orgId is required"},
      {"s-alice-int", 0, 400, "orgId is required"},
      {"s-alice-acme", 3, 400, "already in the selected organization"},
      {"s-alice-token", 3, 400, "already in the selected organization"},
      {"s-alice-token", 4, 403, "API token sessions cannot switch organizations"},
      {"s-dave", 4, 403, "IDP users cannot switch organizations"},
      {"s-alice-int", 99, 403, "organization not available"},
      {"s-alice-int", 4, 403, "organization not available"},
      {"s-alice-int", 11, 403, "organization not available"},
  };
  const std::string before = sessions();
  for (const Case& c : cases) {
    LoginReply r = selectOrg(c.session, c.org);
    EXPECT_EQ(r.code(), c.code) << c.session << " " << r.body.dump();
    EXPECT_EQ(r.message(), c.message) << c.session;
  }
  EXPECT_EQ(sessions(), before);
}

// A switch replaces the session: the old row goes, a new one is made, and the broadcast precedes
// the reply as it does for a login.
TEST_F(LoginAPITest, SelectOrgSwitches) {
  Ordered o = ordered(kSelectOrgSubject, {.body = R"({"orgId":3})", .session = "s-alice-int", .trace = "trace-switch"});
  ASSERT_EQ(o.subjects, (std::vector<std::string>{"v1.apigw.keys.update", "reply"}));
  ASSERT_TRUE(o.reply.ok()) << o.reply.body.dump();
  EXPECT_FALSE(o.reply.data().value("accessToken", std::string()).empty());
  // The old session must be gone from the broadcast, or gateways would keep accepting its tokens.
  EXPECT_EQ(o.update.find("s-alice-int"), std::string::npos);
  EXPECT_EQ(sql("SELECT count(*) FROM sessions WHERE id = 201"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM session_roles WHERE session_id = 201"), "0");
  // The kind changes from 3 to 1, and the label 'cli' of the old session is not carried over.
  EXPECT_EQ(sql("SELECT format('%s:%s:%s:%s:%s:%s', kind, account_id, org_id, label, home_org_id, impersonate) "
                "FROM sessions WHERE id > 1000"),
            "1:12:3::0:f");
  EXPECT_NE(o.update.find(sql("SELECT uid FROM sessions WHERE id > 1000")), std::string::npos);
  EXPECT_EQ(audit("trace-switch"), "alice(12) switched to org acme(3)");

  // An administrator enters an MFA organisation without code, with his
  // lifetimes.
  const int64_t now = clock_.Now().Unix();
  LoginReply admin = selectOrg("s-root", 6);
  ASSERT_TRUE(admin.ok()) << admin.body.dump();
  EXPECT_EQ(admin.data().value("accessExpire", int64_t{0}), now + 1200);
  EXPECT_EQ(admin.data().value("refreshExpire", int64_t{0}), now + 7200);

  // Not enrolled: only the offer, and the session stays.
  const std::string before = sessions();
  // The snapshot above was taken after both switches, so it also covers the sessions they made.
  // The offer must neither end s-alice-acme nor start a new session.
  LoginReply offer = selectOrg("s-alice-acme", 6, "trace-offer");
  ASSERT_TRUE(offer.ok()) << offer.body.dump();
  EXPECT_EQ(offer.data().size(), 3u);
  // As with a login, the offer is stored as pending, dated by the fake clock, and MFA stays off
  // until a code confirms it.
  EXPECT_EQ(mfaState(12), fmt::format("|{}|{}|f", secretOf(offer.data()), now));
  EXPECT_EQ(sessions(), before);
  EXPECT_EQ(audit("trace-offer"), "");
}

}  // namespace
}  // namespace tulmar::tulmar

namespace tulmar::tulmar {
namespace {

// At nats-server's default maximum payload of 1 MB, on a bus of the
// suite's own.
class LoginDefaultBusTest : public LoginAPITest {
 protected:
  // SetUp asks for the address through this virtual call. The bus is started on the first call and
  // the result is kept, so further calls give the same address or the same error.
  helpers::Res<std::string> BusURL() override {
    if (!url_) url_ = bus1MB_.Start();
    return *url_;
  }
  testsupport::PrivateNats bus1MB_{"1MB"};
  std::optional<helpers::Res<std::string>> url_;
};

// With 20,000 live sessions the snapshot is past the maximum plain: the
// login's broadcast still reaches the gateway, compressed, with the new
// session among the others, and so does the answer to a gateway's request.
TEST_F(LoginDefaultBusTest, TwentyThousandSessionsReachTheGateways) {
  // The test proves something only with this limit: on a bus with a larger maximum the snapshot
  // would pass uncompressed.
  ASSERT_EQ(bus_->MaxPayload(), 1024 * 1024);
  // alice's permission row keeps the snapshot to its one permissions read.
  EXPECT_EQ(sql("INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES "
                "('basicinvalidationrequest', 12, 3, true, false);"
                "INSERT INTO sessions (uid, account_id, org_id, kind, expire) "
                "SELECT md5(gen_random_uuid()::text), 12, 3, 1, NOW() + interval '1 day' "
                "FROM generate_series(1, 20000 - (SELECT count(*) FROM sessions));"
                "SELECT count(*) FROM sessions"),
            "20000");
  // This login adds one session to the 20,000, which is why 20,001 entries are expected below.
  Ordered o = ordered(kLoginSubject, {.authorization = {basicOf("alice", kLoginPassword)},
                                      .body = R"({"org":"acme"})",
                                      .trace = "trace-many"});
  ASSERT_EQ(o.subjects, (std::vector<std::string>{"v1.apigw.keys.update", "reply"}));
  ASSERT_TRUE(o.reply.ok()) << o.reply.body.dump();
  // The rows inserted above also have ids over 1000. The login came last, so its session has the
  // highest id.
  const std::string uid = sql("SELECT uid FROM sessions WHERE id > 1000 ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(qnats::isGzip(o.update));
  auto plain = qnats::gunzipData(o.update);
  ASSERT_TRUE(plain.ok());
  // The moduli are wider than a JSON parser's numbers: the sessions are
  // counted by their entries' text.
  const auto entries = [](const std::string& text) {
    // The key stands once in each session's entry, so counting it counts the sessions. Searching
    // on from at + 1 moves past the hit just found; without it the loop would not end.
    size_t n = 0;
    for (size_t at = text.find("\"GatewayEnforcedPerms\":"); at != std::string::npos;
         at = text.find("\"GatewayEnforcedPerms\":", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(entries(*plain), 20001u);
  EXPECT_NE(plain->find("\"" + uid + "\":{\"OrgID\":3,"), std::string::npos) << "the new session";
  // Shows that the compression was needed: the plain text is larger than the bus would take in one
  // message.
  EXPECT_GT(plain->size(), 1024u * 1024);

  qnats::Msg reply;
  // The same snapshot on request, as a gateway would ask for it. It has to take the compressed way
  // too, since a reply is bound by the same maximum.
  ASSERT_FALSE(gw_->Request("v1.tulmar.keys.all", std::string("N/A"), &reply, gw_->NewRespInbox(),
                            Duration{30 * Duration::kSecond}));
  ASSERT_TRUE(qnats::isGzip(reply.Data));
  auto answered = qnats::gunzipData(reply.Data);
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(entries(*answered), 20001u);
  std::printf("20,001 live sessions on a 1 MB bus: snapshot %zu bytes, sent %zu bytes compressed\n", plain->size(),
              o.update.size());
}

}  // namespace
}  // namespace tulmar::tulmar
