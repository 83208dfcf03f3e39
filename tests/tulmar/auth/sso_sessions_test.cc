// Single sign-on through an organisation's identity provider and the
// session API, end to end: the server object subscribes them as in
// production; the test plays the UI server (v1.uiserver.sso), the gateway
// (Request envelopes) and the browser, which follows the loopback
// provider's non-interactive login to read the code and the state. The
// clock is a FakeClock, so expiries are exact; rows meant to be expired lie
// an hour in the past.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "auth/auth.h"
#include "dbl/dbl.h"
#include "dbm/memdb.h"
#include "ds/api.h"
#include "ds/json.h"
#include "helpers/time.h"
#include "idp_fixture.h"
#include "perms_fixture.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using helpers::Error;
using json = nlohmann::json;

// The body on this subject is plain JSON, built by sso(); the subjects below take the ds::Request
// envelope that envelope() builds.
constexpr std::string_view kSSOSubject = "v1.uiserver.sso";
constexpr std::string_view kCallbackSubject = "v1.tulmar.org.callback";
constexpr std::string_view kListSubject = "v1.tulmar.session.all";
constexpr std::string_view kReadSubject = "v1.tulmar.session.read";
constexpr std::string_view kDeleteSubject = "v1.tulmar.session.delete";
constexpr std::string_view kExchangeSubject = "v1.tulmar.session.create";
constexpr std::string_view kCustomSubject = "v1.tulmar.session.custom";

// Nothing connects to this address. It goes out with the start of a login and again with the
// callback, and ssoFollow() reads the provider's redirect without following it further.
constexpr std::string_view kCallbackURL = "https://ui.acme.example/sso/done";

// acme (3, access 10 min, provider 30 mapping ops then admins), beta (4, no
// provider), frozen (5, locked), strict (6, a role is required), flat (7,
// lifetimes 0), gone (8, a provider nobody answers for), twelve (12).
// root (1) is the system administrator; alice (12) a user of acme and flat;
// jane (13) holds the name "jane"; dave (14) a provider account of acme,
// erin (16) one of beta; bob (15) a user of beta.
constexpr std::string_view kSSOSeedSQL = R"sql(
TRUNCATE sessions, session_roles, accounts, orgs, org_accounts, perms, roles, roles_access_rights, ownerships,
         keys, idps, idp_uid_roles, log_entries RESTART IDENTITY CASCADE;
INSERT INTO orgs (id, name, locked, access_ttl, refresh_ttl, require_mfa) VALUES
  (3, 'acme', false, 600000000000, 7200000000000, false), (4, 'beta', false, 0, 0, false),
  (5, 'frozen', true, 0, 0, false), (6, 'strict', false, 0, 0, false), (7, 'flat', false, 0, 0, false),
  (8, 'gone', false, 0, 0, false), (12, 'twelve', false, 0, 0, false);
INSERT INTO accounts (id, name, account_type, password, salt, attributes, locked, mfa_enabled, email, uid) VALUES
  (1, 'root', 1, 'hash-of-root', 'salt-of-root', '{{}}', false, false, '', ''),
  (12, 'alice', 2, 'hash-of-alice', 'salt-of-alice', '{{}}', false, false, '', ''),
  (13, 'jane', 2, '', '', '{{}}', false, false, '', ''),
  (14, 'dave', 3, '', '', '{{}}', false, false, 'dave@acme.example', 'dave-key-3'),
  (15, 'bob', 2, '', '', '{{}}', false, false, '', ''),
  (16, 'erin', 3, '', '', '{{}}', false, false, '', 'erin-key-4');
SELECT setval(pg_get_serial_sequence('accounts', 'id'), 100);
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES
  (3, 12, 0), (7, 12, 0), (3, 14, 0), (4, 15, 0), (4, 16, 0);
INSERT INTO roles (id, name, org_id) VALUES
  (20, 'admins', 3), (21, 'operators', 3), (22, 'system-agents', 0), (9, 'beta-role', 4),
  (24, 'taggers', 3), (25, 'agent-writers', 3), (26, 'config-readers', 3);
INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES
  (20, 'agent', true, false), (22, 'agent', true, false), (24, 'agent', true, false), (24, 'tag', true, false),
  (25, 'agent', true, true), (26, 'config', true, false);
INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES
  ('agent', 12, 3, true, false),
  ('config', 12, 3, false, false);
INSERT INTO idps (id, org_id, client_id, client_secret, base_url, scopes, identifier, role_required,
                  created_at, updated_at) VALUES
  (30, 3, 'acme-ui', 'client-secret-30', '{manifest}', 'groups', 'groups', false, NOW(), NOW()),
  (50, 5, 'frozen-ui', 'client-secret-50', '{manifest}', '', 'groups', false, NOW(), NOW()),
  (60, 6, 'strict-ui', 'client-secret-60', '{manifest}', '', 'groups', true, NOW(), NOW()),
  (80, 8, 'gone-ui', 'client-secret-80', 'http://127.0.0.1:9/idp/manifest.json', '', '', false, NOW(), NOW()),
  (120, 12, 'twelve-ui', 'client-secret-120', '{manifest}', '', 'groups', false, NOW(), NOW());
INSERT INTO idp_uid_roles (idp_id, directory_uid, role_id, position) VALUES
  (30, 'ops', 21, 1), (30, 'admins', 20, 2), (60, 'nobody', 20, 1);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, label, expire) VALUES
  (301, 's-alice', 12, 3, 1, false, 0, 'st-alice-301', 'rt-alice-301', '', NOW() + interval '1 day'),
  (302, 's-root', 1, 0, 1, false, 0, '', '', '', NOW() + interval '1 day'),
  (303, 's-root-imp', 1, 3, 1, true, 0, '', '', '', NOW() + interval '1 day'),
  (304, 's-bob', 15, 4, 1, false, 0, '', '', '', NOW() + interval '1 day'),
  (305, 's-dave', 14, 3, 1, false, 0, '', 'rt-dave-305', '', NOW() + interval '1 day'),
  (306, 's-erin', 16, 4, 1, false, 0, '', 'rt-erin-306', '', NOW() + interval '1 day'),
  (307, 's-alice-flat', 12, 7, 1, false, 0, '', '', '', NOW() + interval '1 day'),
  (308, '', 0, 3, 1, false, 0, 'st-expired-308', '', '', NOW() - interval '1 hour');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('session', 301, 12, 3), ('session', 302, 1, 0), ('session', 303, 1, 3), ('session', 304, 15, 4),
  ('session', 305, 14, 3), ('session', 306, 16, 4), ('session', 307, 12, 7), ('account', 12, 1, 3),
  ('account', 14, 1, 3), ('account', 12, 1, 7), ('account', 15, 1, 4), ('account', 16, 1, 4),
  ('org', 3, 1, 3), ('org', 4, 1, 4), ('org', 7, 1, 7), ('idp', 30, 1, 3);
SELECT setval(pg_get_serial_sequence('sessions', 'id'), 1000);
)sql";

// The parts of a request that vary between tests; envelope() fills in the rest. Tests that check
// the audit log set their own trace, because audit() selects rows by it.
struct Call {
  std::string session;  // the envelope's session id
  int64_t id = 0;
  std::map<std::string, std::string> query;
  // Left unset, the envelope gets no Body at all, which is a different request from one with an
  // empty body.
  std::optional<std::string> body;
  std::string trace = "trace-sso";
};

// A parsed reply that can be queried whatever came back. With no reply the body stays null, and
// text that is not JSON parses to a discarded value; neither is an object, so ok() is false,
// code() is 0 and message() is empty.
struct Reply {
  json body;
  bool none = false;  // no reply came

  // A reply without an "Error" key and one with "Error": null both come out as null here, and ok()
  // takes either as success.
  json error() const { return body.is_object() ? body.value("Error", json()) : json(); }
  bool ok() const { return body.is_object() && error().is_null(); }
  json data() const { return body.is_object() ? body.value("RespData", json()) : json(); }
  // The fallback 0 differs from the codes the tests expect (400, 401, 403, 404, 500), so a success
  // or a missing reply cannot pass for a refusal.
  int code() const { return error().is_object() ? error().value("errorCode", 0) : 0; }
  std::string message() const { return error().is_object() ? error().value("errorMsg", std::string()) : ""; }
};

// The query of a URL as a map (values taken as they stand: the provider's
// codes and the state tokens need no unescaping).
std::map<std::string, std::string> ssoQueryOf(const std::string& url) {
  // Splits at '&' and then at the first '='. For "x?state=ab&code=c" the first pair ends at the
  // '&', giving state=ab, and the second runs to the end of the text, giving code=c. A name that
  // occurs twice keeps its last value.
  std::map<std::string, std::string> out;
  const size_t q = url.find('?');
  if (q == std::string::npos) return out;
  size_t at = q + 1;
  // The bound includes url.size() because substr() accepts that position: "x?" yields one empty
  // pair, which is skipped for want of a '='. After the last pair, at is size + 1 and the loop
  // ends.
  while (at <= url.size()) {
    size_t end = url.find('&', at);
    if (end == std::string::npos) end = url.size();
    const std::string pair = url.substr(at, end - at);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos) out[pair.substr(0, eq)] = pair.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

// The browser: GET of an http://127.0.0.1 URL, the Location header of the
// answer.
std::string ssoFollow(const std::string& url) {
  std::string port, path;
  // Anything but a loopback URL with a port and a path yields an empty string. ssoQueryOf() then
  // returns an empty map, so complete() reports the missing state instead of the test calling out
  // to another host.
  if (!RE2::FullMatch(url, R"(http://127\.0\.0\.1:(\d+)(/.*))", &port, &path)) return "";
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // "Connection: close" matters for the read loop below, which has no length to go by and stops
    // when the provider closes the connection.
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    // A short write counts as a failure: the answer stays empty and so does the returned location.
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  std::string location;
  // Header names are case-insensitive, hence (?i). The leading line break ties the match to the
  // start of a header line, and with no such header location stays empty.
  RE2::PartialMatch(answer, R"((?i)\r\nlocation: ([^\r\n]*))", &location);
  return location;
}

// The "exp" claim of a compact JWT.
int64_t ssoExpOf(const std::string& jwt) {
  // Without any dot, a is npos and a + 1 wraps round to 0, so the second search is still well
  // defined and also finds nothing. Both positions are tested afterwards, and -1 stands for "no
  // claim".
  const size_t a = jwt.find('.');
  const size_t b = jwt.find('.', a + 1);
  if (a == std::string::npos || b == std::string::npos) return -1;
  std::string text = jwt.substr(a + 1, b - a - 1), out;
  // Base64url decoding by hand: each character adds 6 bits to acc, and a byte is taken as soon as
  // 8 are waiting. For "ey", e is 30 and y is 50, so acc is 30 * 64 + 50 = 1970 with 12 bits; 1970
  // >> 4 is 123, the character '{', and 4 bits stay for the next round.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
            : c == '_'             ? 63
                                   : -1;
    // Stops at the first character outside the alphabet, '=' padding included. Fewer than 8 bits
    // left at the end are dropped, as unpadded base64url requires.
    if (v < 0) break;
    // Old bits run off the top of the 32-bit value. That does no harm, since just the lowest bits
    // (at most 12 here) are still to be read.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Parsed without exceptions, so a damaged token gives -1 and a failed comparison rather than an
  // abort. The signature is not looked at.
  const json claims = json::parse(out, nullptr, false);
  return claims.is_object() ? claims.value("exp", int64_t{-1}) : -1;
}

// Fixture that runs the server object and its client in one process, over two bus connections and
// a freshly seeded database. The signing key and the provider are made once for the suite; SetUp()
// puts the rows, the provider's state, the clock and the subscriptions in place for each test. A
// login goes through start(), which keeps the login URL under its state token, and complete(),
// which needs that URL to fetch the code.
class SSOSessionsTest : public testsupport::SchemaDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    SchemaDatabaseTest::SetUpTestSuite();
    // Failures in this function are stored in suiteError_ instead of being asserted; SetUp()
    // checks it, so each test fails with the cause rather than running into a null idp_.
    auto key = auth::GenerateRSAKey(2048);
    if (!key.ok()) {
      suiteError_ = key.err().text();
      return;
    }
    auto der = auth::MarshalPKCS1PrivateKey(key->get());
    if (!der.ok()) {
      suiteError_ = der.err().text();
      return;
    }
    // Two hex digits per byte, 10 becoming "0a", for the '\x...' bytea literal in SetUp(). The
    // loop variable is unsigned so that bytes from 0x80 up do not turn negative.
    for (unsigned char c : *der) keyHex_ += fmt::format("{:02x}", c);
    auto idp = testsupport::IDPFixture::Start(false);
    if (!idp.ok()) {
      suiteError_ = idp.err().text();
      return;
    }
    idp_ = std::move(idp).value();
  }
  static void TearDownTestSuite() {
    // The provider is a static object, so it is stopped here explicitly and not at some point
    // during program exit.
    idp_.reset();
    SchemaDatabaseTest::TearDownTestSuite();
  }

  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp() returns from that function alone; without this check
    // the seeding would go on against a database that is not there.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(suiteError_.empty()) << suiteError_;
    // The provider is shared by the suite, so switches set by an earlier test have to be undone
    // first. The call returns an Error, which is true when something failed, hence ASSERT_FALSE.
    ASSERT_FALSE(idp_->Reset());
    // The seed is a format string: {manifest} takes the provider's address, known only at run
    // time, and literal braces in it must be doubled, so '{{}}' is stored as '{}'.
    sql(fmt::format(fmt::runtime(std::string(kSSOSeedSQL)), fmt::arg("manifest", idp_->ManifestURL())));
    sql(fmt::format("INSERT INTO keys (priv_key, created_at) VALUES ('\\x{}', NOW())", keyHex_));
    // alice may read and write sessions and what they refer to in acme and
    // flat; her rights on the types the role checks name are the seed's.
    std::vector<std::string> types = testing::TypesIn<ds::Session>();
    // "customsession" is added by hand to the resource types derived from ds::Session.
    types.push_back("customsession");
    for (const std::string& type : types) {
      // These three must keep the seeded rights: read on agent, neither right on config, no row
      // for tag. Full rights here would let the roles 24, 25 and 26 through, and CustomSessions
      // expects them to be refused.
      if (type == "agent" || type == "tag" || type == "config") continue;
      // 3 is acme and 7 is flat, the two organisations in which alice has a session.
      for (int org : {3, 7})
        sql(fmt::format("INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES "
                        "('{}', 12, {}, true, true)",
                        type, org));
    }
    // The server reaches the database through this wrapper, while sql() connects by Conninfo()
    // itself; the test's own queries therefore do not show up in statements_.
    pool_ = std::make_shared<dbl::testing::HookedPool>(
        std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 6)));
    pool_->hookTransactions = true;
    // The hook is used as a counter. It returns an empty Error, so it makes no statement fail.
    pool_->hook.fail = [this](std::string_view) {
      statements_.fetch_add(1);
      return Error();
    };
    // One connection for the server and one for the test, so that requests pass through the broker
    // as they would between separate processes.
    bus_ = testing::ConnectBus();
    gw_ = testing::ConnectBus();
    ASSERT_TRUE(bus_ && gw_);
    ASSERT_TRUE(testing::WireServer(t_, pool_, bus_, store_));
    // The clock is set before the subscriptions exist, so no handler can run on the real time.
    helpers::SetClockForTesting(&clock_);
    ASSERT_FALSE(t_.Subscribe());
    // Waits until the broker has processed the subscriptions. Requests come in on the other
    // connection, and without this the first one could arrive before anybody listens.
    ASSERT_FALSE(bus_->Flush());
  }
  void TearDown() override {
    // clock_ is a member of the fixture and dies with it, so the global pointer to it has to be
    // cleared here.
    helpers::SetClockForTesting(nullptr);
    // The subscriptions go first, then the connections, then the database the handlers use. The
    // null checks are needed because a failed assertion can end SetUp() halfway.
    for (auto& s : t_.subscriptions) s.reset();
    if (gw_) gw_->Close();
    if (bus_) bus_->Close();
    if (t_.dbl) t_.dbl->Close();
  }

  std::string sql(const std::string& text) {
    // A failing statement is recorded as a non-fatal failure and yields an empty string, so the
    // test goes on and its own comparison usually fails as well.
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << text << ": " << v.err().text();
    return v.ok() ? *v : "";
  }
  // Everything a refused call must leave as it was.
  std::string snapshot() {
    // The result is one text to compare before and after. The ORDER BY clauses make it independent
    // of the order in which rows are stored, and expiries are cut to whole seconds. Perms,
    // ownerships and session_roles are merely counted, so a change inside one of their rows does
    // not show, and log_entries is not covered.
    return sql(
        "SELECT concat_ws(' | ',"
        " (SELECT string_agg(format('%s:%s:%s:%s:%s', id, name, email, uid, locked), ',' ORDER BY id) FROM accounts),"
        " (SELECT string_agg(format('%s:%s:%s:%s:%s:%s:%s', id, uid, account_id, org_id, state_token,"
        "   id_p_refresh_token, extract(epoch FROM expire)::bigint), ',' ORDER BY id) FROM sessions),"
        " (SELECT string_agg(format('%s:%s:%s', org_id, account_id, role_id), ',' ORDER BY org_id, account_id)"
        "   FROM org_accounts),"
        " (SELECT count(*) FROM perms), (SELECT count(*) FROM ownerships), (SELECT count(*) FROM session_roles))");
  }
  std::string audit(std::string_view trace) {
    // Messages are joined with '|' in the order they were written. string_agg over no rows is
    // NULL, which coalesce turns into an empty string.
    return sql(fmt::format("SELECT coalesce(string_agg(msg, '|' ORDER BY id), '') FROM log_entries "
                           "WHERE trace_id = '{}'",
                           trace));
  }

  static std::string envelope(const Call& c) {
    ds::Request r;
    r.Method = "POST";
    r.TraceID = c.trace;
    r.ClientIP = "192.0.2.7";
    r.SessionID = c.session;
    r.ID = c.id;
    // An empty map leaves Query unset rather than sending an empty one.
    if (!c.query.empty()) r.Query = c.query;
    if (c.body) r.Body = ds::Bytes(*c.body);
    return *ds::Marshal(r);
  }
  Reply raw(std::string_view subject, const std::string& payload,
            Duration wait = Duration{30 * Duration::kSecond}) {
    qnats::Msg m;
    Error err = gw_->Request(std::string(subject), payload, &m, gw_->NewRespInbox(), wait);
    Reply out;
    // A request that fails, by timeout for instance, is a result here and not a test failure:
    // StartRefusalsAndRows expects exactly that.
    out.none = static_cast<bool>(err);
    if (!err) out.body = json::parse(m.Data, nullptr, false);
    // Kept for checks on the text itself, such as key order or leaked secrets, that the parsed
    // form cannot show. It is not touched when no reply comes.
    if (!err) lastRaw_ = m.Data;
    return out;
  }
  Reply call(std::string_view subject, const Call& c) { return raw(subject, envelope(c)); }

  // The UI server's start: the reply's text as it came.
  std::string sso(const json& request) {
    // Cleared first, because raw() leaves the old text in place when no reply comes and sso()
    // would then return the answer to an earlier request.
    lastRaw_.clear();
    raw(kSSOSubject, request.dump());
    return lastRaw_;
  }
  // A pending login of `org`: its state token; its login URL is kept.
  std::string start(std::string_view org) {
    // Leaves a new pending row in sessions, so a test that compares snapshots has to take the
    // first one after this call.
    const json r = json::parse(sso({{"org", org}, {"callback", kCallbackURL}}), nullptr, false);
    EXPECT_TRUE(r.is_object() && r.value("hasIdp", false)) << r.dump();
    if (!r.is_object()) return "";
    const std::string state = r.value("stateToken", std::string());
    // Filed under the state token, which is how complete() finds the URL again, also when several
    // logins are pending at once.
    loginURLs_[state] = r.value("loginURL", std::string());
    return state;
  }
  // The provider's redirect back, then the callback the client forwards.
  Reply complete(int64_t orgID, const std::string& state, std::string_view trace = "trace-callback") {
    // A state that was never filed gives an empty URL, an empty redirect and an empty map, and the
    // comparison below reports it.
    const auto back = ssoQueryOf(ssoFollow(loginURLs_[state]));
    EXPECT_EQ(back.count("state") ? back.at("state") : "", state);
    // The code is looked up with count() first because at() would throw on a redirect that carries
    // none; the callback is then sent with an empty code and the server's refusal shows in the
    // reply.
    return call(kCallbackSubject, {.id = orgID,
                                   .query = {{"state", state},
                                             {"code", back.count("code") ? back.at("code") : ""},
                                             {"callback", std::string(kCallbackURL)}},
                                   .trace = std::string(trace)});
  }
  // A login of `org` from start to the pair.
  Reply login(int64_t orgID, std::string_view org, std::string_view trace = "trace-callback") {
    const std::string state = start(org);
    return complete(orgID, state, trace);
  }
  std::string identity() {
    // The key under which the server stores the provider's current user. accounts.uid is this key,
    // a dash and the organisation's id, so callers append "-3" for acme and "-12" for twelve. It
    // has to be read after a Switch() of "sub", which changes it.
    auto id = idp_->Identity();
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : "";
  }

  // Starts at the present, cut to a whole second: close to the database's NOW(), by which the
  // seeded expiries are set, and without a fraction that could shift a comparison in seconds by
  // one.
  helpers::FakeClock clock_{helpers::Time::FromUnix(helpers::SystemClock().Now().Unix())};
  std::shared_ptr<dbl::testing::HookedPool> pool_;
  // Atomic because the hook may run on a thread other than the test's.
  std::atomic<int64_t> statements_{0};
  dbm::MemoryDB store_;
  Tulmar t_;
  std::shared_ptr<qnats::NatsWrapper> bus_, gw_;
  std::string lastRaw_;
  std::map<std::string, std::string> loginURLs_;

  // Built once by SetUpTestSuite() and shared by the tests; the key is inserted anew for each test
  // since the seed empties the keys table.
  static std::string suiteError_, keyHex_;
  static std::unique_ptr<testsupport::IDPFixture> idp_;
};

std::string SSOSessionsTest::suiteError_;
std::string SSOSessionsTest::keyHex_;
std::unique_ptr<testsupport::IDPFixture> SSOSessionsTest::idp_;

TEST_F(SSOSessionsTest, LoginFromStartToExchange) {
  // The fake clock does not move during the test, so expiries can be compared for equality with
  // now plus a lifetime.
  const int64_t now = clock_.Now().Unix();
  const std::string text = sso({{"org", "acme"}, {"callback", kCallbackURL}});
  const json r = json::parse(text, nullptr, false);
  ASSERT_TRUE(r.is_object()) << text;
  // Compared as text because a parsed object no longer shows the order of the keys. The expected
  // start is 19 characters long; the position check on loginURL and stateToken further down serves
  // the same end.
  EXPECT_EQ(text.substr(0, 19), R"({"orgId":3,"hasIdp")") << text;
  // On success the key is left out altogether, not sent with an empty value.
  EXPECT_EQ(text.find("\"error\""), std::string::npos) << text;
  EXPECT_EQ(r.value("hasIdp", false), true);
  const std::string state = r.value("stateToken", std::string());
  const std::string loginURL = r.value("loginURL", std::string());
  EXPECT_TRUE(RE2::FullMatch(state, "[0-9a-f]{32}")) << state;
  EXPECT_LT(text.find("\"loginURL\""), text.find("\"stateToken\"")) << text;
  EXPECT_EQ(ssoQueryOf(loginURL)["state"], state) << loginURL;
  // This test calls sso() directly and not start(), so it files the URL itself for complete() to
  // find.
  loginURLs_[state] = loginURL;
  EXPECT_EQ(loginURL.find("client-secret"), std::string::npos) << loginURL;
  const std::string pendingID = sql(fmt::format("SELECT id FROM sessions WHERE state_token = '{}'", state));
  // A pending login is a session row with account 0, kind 1, no uid and a life of 300 seconds. The
  // empty uid accounts for the two adjacent colons in the expected text.
  EXPECT_EQ(sql(fmt::format("SELECT format('%s:%s:%s:%s:%s', account_id, kind, uid, org_id, "
                            "extract(epoch FROM expire)::bigint) FROM sessions WHERE id = {}",
                            pendingID)),
            fmt::format("0:1::3:{}", now + 300));
  // No ownership row is written while the login has no account to own it.
  EXPECT_EQ(sql(fmt::format("SELECT count(*) FROM ownerships WHERE resource_type = 'session' AND resource_id = {}",
                            pendingID)),
            "0");

  // The state token is right and the row is live, but no account has been attached yet. That gets
  // its own message, distinct from the "access denied" for tokens that match nothing.
  Reply early = call(kExchangeSubject, {.body = state, .trace = "trace-early"});
  EXPECT_EQ(early.code(), 403) << early.body.dump();
  EXPECT_EQ(early.message(), "not authenticated yet");

  const std::string key = identity();
  Reply done;
  std::string logText;
  {
    // The capture is opened before the callback so that it cannot miss the line, and the test
    // waits for it because the reply may arrive before the log does. The text is copied out before
    // the capture closes.
    testing::LogCapture log;
    done = complete(3, state);
    ASSERT_TRUE(log.WaitFor("IDP callback: User successfully logged in!"));
    logText = log.Text();
  }
  ASSERT_TRUE(done.ok()) << done.body.dump();
  EXPECT_FALSE(done.data().value("accessToken", std::string()).empty());
  EXPECT_FALSE(done.data().value("refreshToken", std::string()).empty());
  const std::string account = sql(fmt::format("SELECT id FROM accounts WHERE uid = '{}-3'", key));
  ASSERT_FALSE(account.empty());
  // An account made by a login has type 3 and no password, which is why the expected text ends in
  // a colon.
  EXPECT_EQ(sql(fmt::format("SELECT format('%s:%s:%s:%s', name, account_type, email, password) FROM accounts "
                            "WHERE id = {}",
                            account)),
            "carol:3:carol@acme.example:");
  EXPECT_EQ(sql(fmt::format("SELECT count(*) FROM perms WHERE account_id = {} AND org_id = 3", account)), "5");
  // ops is stored first; the provider names admins first.
  EXPECT_EQ(sql(fmt::format("SELECT role_id FROM org_accounts WHERE org_id = 3 AND account_id = {}", account)), "21");
  EXPECT_EQ(audit("trace-callback"), fmt::format("carol({}) logged in", account));
  const std::string uid = sql(fmt::format("SELECT uid FROM sessions WHERE id = {}", pendingID));
  const std::string providerToken = sql(fmt::format("SELECT id_p_refresh_token FROM sessions WHERE id = {}", pendingID));
  EXPECT_TRUE(RE2::FullMatch(providerToken, R"(rt-\d+-live)")) << providerToken;
  // The state token outlives the callback on purpose: the exchange below finds the row by it.
  EXPECT_EQ(sql(fmt::format("SELECT format('%s:%s:%s', account_id, state_token, kind) FROM sessions WHERE id = {}",
                            pendingID)),
            fmt::format("{}:{}:1", account, state));
  // What the success line shows of the session leaves out its secrets.
  EXPECT_NE(logText.find(fmt::format("AccountID:{}", account)), std::string::npos) << logText;
  // find() on an empty string returns 0, so a secret that was unexpectedly empty would fail here
  // instead of passing unnoticed.
  for (const std::string& secret : {uid, state, providerToken})
    EXPECT_EQ(logText.find(secret), std::string::npos) << secret;

  Reply pair = call(kExchangeSubject, {.body = state, .trace = "trace-exchange"});
  ASSERT_TRUE(pair.ok()) << pair.body.dump();
  EXPECT_FALSE(pair.data().value("accessToken", std::string()).empty());
  // The exchange clears the state token and the provider's refresh token from the row, leaving
  // "account::". With the state gone, the same token cannot be exchanged a second time.
  EXPECT_EQ(sql(fmt::format("SELECT format('%s:%s:%s', account_id, state_token, id_p_refresh_token) FROM sessions "
                            "WHERE id = {}",
                            pendingID)),
            account + "::");
  // The exchange also gives the session a new uid, so the row no longer carries the one it had
  // after the callback.
  EXPECT_NE(sql(fmt::format("SELECT uid FROM sessions WHERE id = {}", pendingID)), uid);
  EXPECT_EQ(audit("trace-exchange"), "request session from state token");

  // Once more, with no token, or with a completed login whose time is up.
  sql("UPDATE sessions SET id_p_refresh_token = 'rt-expired-308' WHERE id = 308");
  // Row 308 has just been given a provider token, so what stands in its way is the expiry and not
  // the "not authenticated yet" check.
  for (const std::optional<std::string>& body :
       {std::optional<std::string>(state), std::optional<std::string>(), std::optional<std::string>("st-expired-308")}) {
    Reply again = call(kExchangeSubject, {.body = body, .trace = "trace-again"});
    EXPECT_EQ(again.code(), 403) << again.body.dump();
    EXPECT_EQ(again.message(), "access denied");
  }
  // The refused exchange has left the expired row as it was: still no uid, and the state token not
  // cleared.
  EXPECT_EQ(sql("SELECT format('%s:%s', uid, state_token) FROM sessions WHERE id = 308"), ":st-expired-308");

  // The completed login's state token opens nothing any more.
  const std::string before = snapshot();
  // The exchange emptied state_token, so no row matches. The callback answers with 400 where the
  // exchange uses 403 for the same message.
  Reply replay = call(kCallbackSubject,
                      {.id = 3, .query = {{"state", state}, {"code", "code-1"}, {"callback", std::string(kCallbackURL)}}});
  EXPECT_EQ(replay.code(), 400) << replay.body.dump();
  EXPECT_EQ(replay.message(), "access denied");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SSOSessionsTest, CallbackRefusalsInCheckOrder) {
  const std::string state = start("acme");
  // A pending login at the organisation that requires a role. The last case needs a live state
  // there to get past the earlier checks.
  const std::string strictState = start("strict");
  const std::string callback(kCallbackURL);
  struct Case {
    const char* name;
    int64_t id;
    std::map<std::string, std::string> query;
    int code;
    std::string message;
  };
  // Each request is sound up to the check it is meant to fail, which pins the order: organisation,
  // lock, provider, state present, matching row, code, callback URL, role. The case with a wrong
  // state and no code shows it, as it answers "access denied" and not "bad code". In the last case
  // the provider's groups match no mapping of strict, whose single one is "nobody".
  const std::vector<Case> cases = {
      {"unknown org", 77, {{"state", state}}, 400, "failed to get organization with ID 77"},
      {"locked org", 5, {{"state", state}}, 401, "organization frozen(5) is locked"},
      {"no provider", 4, {{"state", state}}, 400, "failed to get idp configuration for org beta(4)"},
      {"no state", 3, {{"code", "code-1"}, {"callback", callback}}, 400, "bad state"},
      {"wrong state, no code", 3, {{"state", "0123456789abcdef0123456789abcdef"}}, 400, "access denied"},
      {"expired row", 3, {{"state", "st-expired-308"}, {"code", "code-1"}, {"callback", callback}}, 400,
       "access denied"},
      {"another org's row", 6, {{"state", state}, {"code", "code-1"}, {"callback", callback}}, 400, "access denied"},
      {"a full session's token", 3, {{"state", "st-alice-301"}, {"code", "code-1"}, {"callback", callback}}, 400,
       "access denied"},
      {"no code", 3, {{"state", state}, {"callback", callback}}, 400, "bad code"},
      {"no callback", 3, {{"state", state}, {"code", "code-1"}}, 400, "bad callback url"},
      {"no role while one is required", 6, {{"state", strictState}, {"code", "code-1"}, {"callback", callback}},
       500, "Login without role is not allowed for the organization: strict"},
  };
  // One snapshot spans the whole list, so a refusal that used up the pending row or stored an
  // account would show at the end.
  const std::string before = snapshot();
  for (const Case& c : cases) {
    Reply r = call(kCallbackSubject, {.id = c.id, .query = c.query});
    EXPECT_EQ(r.code(), c.code) << c.name << " " << r.body.dump();
    EXPECT_EQ(r.message(), c.message) << c.name;
  }
  EXPECT_EQ(snapshot(), before);

  // The provider's refusal and its text go nowhere.
  ASSERT_FALSE(idp_->Switch({{"token_error", true}}));
  {
    testing::LogCapture log;
    Reply r = call(kCallbackSubject, {.id = 3, .query = {{"state", state}, {"code", "code-1"}, {"callback", callback}}});
    EXPECT_EQ(r.code(), 400) << r.body.dump();
    EXPECT_EQ(r.message(), "failed to exchange access token");
    EXPECT_EQ(lastRaw_.find("invalid_grant"), std::string::npos) << lastRaw_;
    // The wait comes before the two counts: once the refusal has been logged, the absence of the
    // provider's own words means something.
    EXPECT_TRUE(log.WaitFor("Err: failed to exchange access token"));
    EXPECT_EQ(log.Count("invalid_grant"), 0u);
    EXPECT_EQ(log.Count("code not valid"), 0u);
  }
  // The new "sub" has to be in place before identity() is called below, so that the inserted
  // account gets the key of the user who then logs in.
  ASSERT_FALSE(idp_->Switch({{"token_error", false}, {"sub", "u-locked"}}));
  sql(fmt::format("INSERT INTO accounts (id, name, account_type, attributes, locked, email, uid) VALUES "
                  "(40, 'locked-user', 3, '{{}}', true, '', '{}-3')",
                  identity()));
  // Taken again because the insert has changed the accounts table.
  const std::string withLocked = snapshot();
  // Uses the state from the top of the test once more. The refusals so far have not consumed it,
  // the failed token exchange included.
  Reply locked = call(kCallbackSubject, {.id = 3, .query = {{"state", state}, {"code", "code-1"}, {"callback", callback}}});
  EXPECT_EQ(locked.code(), 401) << locked.body.dump();
  EXPECT_EQ(locked.message(), "account locked-user(40) is locked");
  EXPECT_EQ(snapshot(), withLocked);

  // An envelope that does not decode: the decoder's text, none of the bytes.
  Reply bad = raw(kCallbackSubject, R"({"id":"3","query":{"state":"st-SECRET-77"},"traceId":)");
  EXPECT_EQ(bad.code(), 400) << bad.body.dump();
  EXPECT_FALSE(bad.message().empty());
  EXPECT_EQ(lastRaw_.find("st-SECRET-77"), std::string::npos) << lastRaw_;
  Reply badExchange = raw(kExchangeSubject, R"({"Body":"c3QtU0VDUkVULTc3","traceId":)");
  EXPECT_EQ(badExchange.code(), 400) << badExchange.body.dump();
  EXPECT_EQ(lastRaw_.find("c3QtU0VDUkVULTc3"), std::string::npos) << lastRaw_;
  EXPECT_EQ(snapshot(), withLocked);
}

TEST_F(SSOSessionsTest, AccountNamesAndRoles) {
  const std::string callback(kCallbackURL);
  // A taken preferred name falls back to the cleaned address; no mapping
  // matches, so the new member gets role 0.
  ASSERT_FALSE(idp_->Switch({{"sub", "u-jane"},
                             {"preferred_username", "jane"},
                             {"email", "jane.doe@example.com"},
                             {"groups", json::array({"nobody-here"})}}));
  ASSERT_TRUE(login(3, "acme").ok());
  EXPECT_EQ(sql(fmt::format("SELECT format('%s:%s', a.name, m.role_id) FROM accounts a JOIN org_accounts m ON "
                            "m.account_id = a.id AND m.org_id = 3 WHERE a.uid = '{}-3'",
                            identity())),
            "jane.doeexample.com:0");

  // Neither a name nor an address: the organisation's id and a number.
  ASSERT_FALSE(idp_->Switch({{"sub", "u-anon"}, {"preferred_username", ""}, {"email", ""}}));
  ASSERT_TRUE(login(12, "twelve").ok());
  const std::string anon = sql(fmt::format("SELECT name FROM accounts WHERE uid = '{}-12'", identity()));
  // Starts at -1 so that a name that does not match fails the range check too.
  int suffix = -1;
  EXPECT_TRUE(RE2::FullMatch(anon, R"(12_(\d{1,3}))", &suffix)) << anon;
  EXPECT_GE(suffix, 0);
  EXPECT_LE(suffix, 999);

  // A returning user keeps the name and takes the new address; a member
  // without a matching mapping keeps its role.
  ASSERT_FALSE(idp_->Switch({{"sub", "u-jane"}, {"preferred_username", "someone-else"}, {"email", "jd@new.example"}}));
  // Found by the provider's key, not by name: the user is recognised by "sub" even though name and
  // address have both changed.
  const std::string jane = sql(fmt::format("SELECT id FROM accounts WHERE uid = '{}-3'", identity()));
  // Role 20 is set so that keeping the role can be told from falling back to 0. Switch() changes
  // only the keys it is given, so the groups still match no mapping.
  sql(fmt::format("UPDATE org_accounts SET role_id = 20 WHERE org_id = 3 AND account_id = {}", jane));
  ASSERT_TRUE(login(3, "acme", "trace-return").ok());
  EXPECT_EQ(sql(fmt::format("SELECT format('%s:%s:%s', a.name, a.email, m.role_id) FROM accounts a JOIN "
                            "org_accounts m ON m.account_id = a.id AND m.org_id = 3 WHERE a.id = {}",
                            jane)),
            "jane.doeexample.com:jd@new.example:20");
  // Still the five rows of the first login; a returning user gets no second set.
  EXPECT_EQ(sql(fmt::format("SELECT count(*) FROM perms WHERE account_id = {}", jane)), "5");
  EXPECT_EQ(audit("trace-return"), fmt::format("jane.doeexample.com({}) logged in", jane));
  // A mapping that matches replaces the member's role.
  ASSERT_FALSE(idp_->Switch({{"groups", json::array({"admins"})}}));
  ASSERT_TRUE(login(3, "acme").ok());
  EXPECT_EQ(sql(fmt::format("SELECT role_id FROM org_accounts WHERE org_id = 3 AND account_id = {}", jane)), "20");

  // Every candidate taken: refused, nothing stored.
  ASSERT_FALSE(idp_->Switch({{"sub", "u-taken"}, {"preferred_username", "jane"}, {"email", "jane"}}));
  // Takes the names jane3_0 to jane3_999, 1000 in all, as generate_series includes both ends. This
  // string does not pass through fmt, so the braces are single here.
  std::string fill = "INSERT INTO accounts (name, account_type, attributes) SELECT 'jane3_' || n, 2, '{}' "
                     "FROM generate_series(0, 999) n";
  sql(fill);
  // Started before the snapshot, as the start itself adds a row; what is compared is the effect of
  // the callback alone.
  const std::string state = start("acme");
  const std::string before = snapshot();
  Reply taken = complete(3, state);
  EXPECT_EQ(taken.code(), 500) << taken.body.dump();
  EXPECT_EQ(taken.message(), "failed to find a free name for the new account");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(SSOSessionsTest, ListReadAndDelete) {
  Reply mine = call(kListSubject, {.session = "s-alice"});
  ASSERT_TRUE(mine.ok()) << mine.body.dump();
  std::vector<int64_t> ids;
  for (const json& s : mine.data()) {
    ids.push_back(s.value("id", int64_t{0}));
    // The fallback "?" makes a missing key fail: the field has to be present and empty, although
    // 301 has both tokens stored.
    EXPECT_EQ(s.value("stateToken", std::string("?")), "") << s.dump();
    EXPECT_EQ(s.value("idpRefreshToken", std::string("?")), "") << s.dump();
  }
  // alice sees the sessions of acme, the organisation of her own session: hers, the impersonating
  // one of root, dave's and the expired pending row. Her session 307 belongs to flat and is not
  // listed.
  EXPECT_EQ(ids, (std::vector<int64_t>{301, 303, 305, 308}));
  EXPECT_EQ(mine.body.value("Count", int64_t{0}), 4);
  // The system administrator's session is bound to no organisation and gets the eight seeded rows.
  Reply all = call(kListSubject, {.session = "s-root"});
  ASSERT_TRUE(all.ok()) << all.body.dump();
  EXPECT_EQ(all.body.value("Count", int64_t{0}), 8);

  Reply read = call(kReadSubject, {.session = "s-alice", .id = 305});
  ASSERT_TRUE(read.ok()) << read.body.dump();
  EXPECT_EQ(read.data().value("idpRefreshToken", std::string("?")), "");
  for (std::string_view subject : {kReadSubject, kDeleteSubject}) {
    // Session 304 exists but belongs to beta. alice gets a 404, as for an id that does not exist.
    Reply other = call(subject, {.session = "s-alice", .id = 304});
    EXPECT_EQ(other.code(), 404) << subject << other.body.dump();
  }

  const std::string before = snapshot();
  // Beta has no provider; the revocation cannot be sent.
  Reply noIDP = call(kDeleteSubject, {.session = "s-root", .id = 306, .trace = "trace-noidp"});
  EXPECT_EQ(noIDP.code(), 500) << noIDP.body.dump();
  EXPECT_EQ(noIDP.message(), "failed to retrieve IDP: no rows in result set");
  // The same address as for the organisation "gone", where nothing answers.
  sql("UPDATE idps SET base_url = 'http://127.0.0.1:9/idp/manifest.json' WHERE id = 30");
  Reply down = call(kDeleteSubject, {.session = "s-alice", .id = 305});
  EXPECT_EQ(down.code(), 500) << down.body.dump();
  EXPECT_TRUE(down.message().starts_with("failed to revoke token in IDP: ")) << down.message();
  // Revocation comes before deletion: when it fails, the session stays and the delete can be
  // repeated, as it is below with the provider back.
  EXPECT_EQ(snapshot(), before);
  sql(fmt::format("UPDATE idps SET base_url = '{}' WHERE id = 30", idp_->ManifestURL()));

  auto updates = gw_->SubscribeSync("v1.apigw.keys.update");
  ASSERT_TRUE(updates.ok());
  // Makes sure the broker knows the subscription before the delete is sent; a message published
  // earlier would be lost to it.
  ASSERT_FALSE(gw_->Flush());
  Reply gone = call(kDeleteSubject, {.session = "s-alice", .id = 305, .trace = "trace-delete"});
  ASSERT_TRUE(gone.ok()) << gone.body.dump();
  EXPECT_EQ(gone.data(), "");
  EXPECT_TRUE((*updates)->NextMsg(Duration{30 * Duration::kSecond}).ok());
  EXPECT_EQ(sql("SELECT count(*) FROM sessions WHERE id = 305"), "0");
  // The entry names the user whose session was deleted, not alice, who deleted it.
  EXPECT_EQ(audit("trace-delete"), "delete session for user (14)dave");
  auto requests = idp_->Requests();
  ASSERT_TRUE(requests.ok());
  std::string revoked;
  for (const json& r : *requests)
    if (r.value("path", std::string()) == "/idp/revoke") revoked = r.value("body", std::string());
  // The provider receives the token as stored, though list and read show it as empty.
  EXPECT_NE(revoked.find("rt-dave-305"), std::string::npos) << revoked;

  // A session of an account that is no provider account goes without a
  // request to the provider.
  ASSERT_FALSE(idp_->Reset());
  Reply plain = call(kDeleteSubject, {.session = "s-root", .id = 304});
  ASSERT_TRUE(plain.ok()) << plain.body.dump();
  requests = idp_->Requests();
  ASSERT_TRUE(requests.ok());
  EXPECT_TRUE(requests->empty()) << requests->dump();
}

TEST_F(SSOSessionsTest, CustomSessions) {
  // Expiries in the tokens and in the rows are compared with this value plus the seconds of each
  // case.
  const int64_t now = clock_.Now().Unix();
  struct Case {
    const char* session;
    const char* body;
    int64_t refresh, access;  // seconds from now
  };
  // "720h" is 720 * 3600 = 2592000 seconds and applies to both tokens. Without Expire both take
  // acme's access lifetime of 600 s, not its refresh lifetime of 7200 s; flat has 0 for both and
  // falls back to 3600 and 600. A negative value is accepted and gives tokens that have already
  // expired. The longest duration is 2^63 - 1 nanoseconds, or 9223372036 whole seconds, and must
  // not overflow when added to the time.
  const std::vector<Case> cases = {
      {"s-alice", R"({"Expire":"720h","Label":"ci","RoleID":20})", 2592000, 2592000},
      {"s-alice", R"({"expire":"1h","label":"lower"})", 3600, 3600},
      {"s-alice", R"({"Label":"org-ttl"})", 600, 600},
      {"s-alice-flat", R"({"Label":"defaults"})", 3600, 600},
      {"s-alice", R"({"Expire":"-1h","RoleID":22})", -3600, -3600},
      {"s-alice", R"({"Expire":"2562047h47m16.854775807s"})", 9223372036, 9223372036},
      {"s-root-imp", R"({"Expire":"2h","RoleID":25})", 7200, 7200},
  };
  for (const Case& c : cases) {
    // The cases share one trace, so that audit() returns their entries as a single text below.
    Reply r = call(kCustomSubject, {.session = c.session, .body = c.body, .trace = "trace-custom"});
    ASSERT_TRUE(r.ok()) << c.body << " " << r.body.dump();
    EXPECT_EQ(ssoExpOf(r.data().value("refreshToken", std::string())), now + c.refresh) << c.body;
    EXPECT_EQ(ssoExpOf(r.data().value("accessToken", std::string())), now + c.access) << c.body;
    // The seed sets the sequence to 1000, so the cases create 1001 to 1007 in order and the
    // highest id is the newest session.
    const std::string id = sql("SELECT max(id) FROM sessions");
    // The row expires with the refresh token, not with the access token; the case of flat, 3600
    // against 600, tells the two apart.
    EXPECT_EQ(sql(fmt::format("SELECT extract(epoch FROM expire)::bigint FROM sessions WHERE id = {}", id)),
              std::to_string(now + c.refresh))
        << c.body;
  }
  // The first: kind 2, the label, the binding, none of the caller's secrets.
  EXPECT_EQ(sql("SELECT format('%s:%s:%s:%s:%s:%s', s.kind, s.label, s.org_id, r.role_id, s.state_token, "
                "s.id_p_refresh_token) FROM sessions s JOIN session_roles r ON r.session_id = s.id WHERE s.id = 1001"),
            "2:ci:3:20::");
  // 1007 comes from the last case, where root impersonates acme; the flag and the organisation
  // carry over to the new session.
  EXPECT_EQ(sql("SELECT format('%s:%s', impersonate, org_id) FROM sessions WHERE id = 1007"), "t:3");
  // s-alice has both a state token and a provider token, so a copy of the caller's row would show
  // here.
  EXPECT_EQ(sql("SELECT count(*) FROM sessions WHERE id > 1000 AND (state_token <> '' OR id_p_refresh_token <> '')"),
            "0");
  std::string audits;
  // Six cases run as alice and the seventh while impersonating, hence six equal entries and one
  // with the prefix.
  for (int i = 0; i < 6; ++i) audits += "created a new custom token|";
  EXPECT_EQ(audit("trace-custom"), audits + "[impersonating] created a new custom token");

  struct Refusal {
    const char* session;
    const char* body;
    int code;
    std::string message;
  };
  const std::string prefix = "have higher access permissions than the user permissions, missing ";
  // Role 9 belongs to beta and role 99 does not exist; the answers are alike, so a caller cannot
  // tell which ids are in use elsewhere. The last three depend on alice's rights: no row for tag
  // names the type as a whole, read without write on agent lacks WRITE, and the config row that
  // grants nothing lacks both, though role 26 asks for read alone.
  const std::vector<Refusal> refusals = {
      {"s-alice", R"({"Expire":"abc"})", 400, R"(not a valid duration for expire, time: invalid duration "abc")"},
      {"s-root", R"({"Expire":"1h"})", 400,
       "custom sessions are not supported for system admin, please use an organization user or impersonate an "
       "organization."},
      {"s-root-imp", R"({"Expire":"1h"})", 400,
       "a role is required for custom sessions created while impersonating an organization"},
      {"s-alice", R"({"RoleID":9})", 400, "could not fetch role with ID 9, no rows in result set"},
      {"s-alice", R"({"RoleID":99})", 400, "could not fetch role with ID 99, no rows in result set"},
      {"s-alice", R"({"RoleID":24})", 403, "role with id 24 " + prefix + "tag permissions."},
      {"s-alice", R"({"RoleID":25})", 403, "role with id 25 " + prefix + "WRITE to agent."},
      {"s-alice", R"({"RoleID":26})", 403, "role with id 26 " + prefix + "WRITE|READ to config."},
  };
  // Subscribed after the sessions above were created, so messages from those calls do not reach
  // it.
  auto updates = gw_->SubscribeSync("v1.apigw.keys.update");
  ASSERT_TRUE(updates.ok());
  ASSERT_FALSE(gw_->Flush());
  const std::string before = snapshot();
  for (const Refusal& c : refusals) {
    Reply r = call(kCustomSubject, {.session = c.session, .body = c.body});
    EXPECT_EQ(r.code(), c.code) << c.body << " " << r.body.dump();
    EXPECT_EQ(r.message(), c.message) << c.body;
  }
  EXPECT_EQ(snapshot(), before);
  // No refused call may announce a key change. The wait of one second is the price of showing that
  // nothing comes.
  EXPECT_FALSE((*updates)->NextMsg(Duration{Duration::kSecond}).ok());
}

TEST_F(SSOSessionsTest, StartRefusalsAndRows) {
  const std::string pendingRows = "SELECT count(*) FROM sessions WHERE account_id = 0";
  // The seed has such a row already, 308, so the later check compares with this count and not with
  // zero.
  const int64_t seeded = std::stoll(sql(pendingRows));
  // Set back to zero right before the two requests, since the hook has been counting from the
  // moment the server was wired.
  statements_.store(0);
  EXPECT_EQ(sso(json::object()),
            R"({"orgId":0,"hasIdp":false,"loginURL":"","stateToken":"","error":"no organization given"})");
  EXPECT_EQ(sso({{"org", "acme"}}),
            R"({"orgId":0,"hasIdp":false,"loginURL":"","stateToken":"","error":"no callback url given"})");
  // Requests without an organisation or a callback URL are turned away before any statement
  // reaches the database.
  EXPECT_EQ(statements_.load(), 0);

  struct Case {
    const char* org;
    std::string reply;
  };
  // An organisation without a provider is no error: it is named by its id, and hasIdp is false.
  // For frozen the id stays 0 although the organisation was found, and the lock shows just in the
  // error text.
  const std::vector<Case> cases = {
      {"beta", R"({"orgId":4,"hasIdp":false,"loginURL":"","stateToken":""})"},
      {"frozen", R"({"orgId":0,"hasIdp":false,"loginURL":"","stateToken":"","error":"organization frozen(5) is locked"})"},
      {"zeta", R"({"orgId":0,"hasIdp":false,"loginURL":"","stateToken":"","error":"organization zeta not found"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(sso({{"org", c.org}, {"callback", kCallbackURL}}), c.reply) << c.org;
  EXPECT_EQ(std::stoll(sql(pendingRows)), seeded);

  // The provider cannot be asked: only the error, yet the row stays.
  EXPECT_EQ(sso({{"org", "gone"}, {"callback", kCallbackURL}}),
            R"({"orgId":0,"hasIdp":false,"loginURL":"","stateToken":"","error":"failed to read OpenID manifest"})");
  EXPECT_EQ(sql("SELECT count(*) FROM sessions WHERE account_id = 0 AND org_id = 8"), "1");

  const std::string a = start("acme"), b = start("acme");
  EXPECT_NE(a, b);
  // A second start does not replace the first; both logins can still be completed.
  EXPECT_EQ(sql(fmt::format("SELECT count(*) FROM sessions WHERE state_token IN ('{}', '{}')", a, b)), "2");

  // Not JSON: the dispatcher drops it.
  Reply none = raw(kSSOSubject, "not json", Duration{2 * Duration::kSecond});
  EXPECT_TRUE(none.none) << none.body.dump();
  // Covers the whole test: neither a start nor a refused one writes to the audit log.
  EXPECT_EQ(sql("SELECT count(*) FROM log_entries"), "0");
}

}  // namespace
}  // namespace tulmar::tulmar
