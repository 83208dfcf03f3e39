// Signing keys, the gateway snapshot and session issuing against the real
// PostgreSQL and a bus of this process's own; the test plays the gateway on
// v1.tulmar.keys.all and v1.apigw.keys.update. Rotation times come from a
// fake clock; keys are 2048-bit except where the default generator is the
// point.

#include <gtest/gtest.h>
#include <openssl/evp.h>


#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "args/args.h"
#include "auth/auth.h"
#include "dbl/dbl.h"
#include "dbl/keys.h"
#include "dbl/rows.h"
#include "dbl/sessions.h"
#include "dbm/memdb.h"
#include "ds/json.h"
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
using testing::LogCapture;

// An upper bound and not a pause: waiting ends as soon as a message comes. Checks that expect
// silence pass shorter waits, since those are spent in full.
constexpr Duration kKeysWait{5 * Duration::kSecond};

// Both members describe the same key: the parsed form for deriving the public half, and the PKCS#1
// bytes in the form the keys table stores and the key generator returns.
struct TestSigningKey {
  tokens::PKeyPtr key;
  std::string der;
};

// The key is made once per process, on first use, because generating RSA keys is slow.
// Initialisation of a local static is thread-safe, so the rotation threads may call this at the
// same time. Rows inserted with it share one key pair and differ only by id.
const TestSigningKey& KeysTestKey() {
  static const TestSigningKey k = [] {
    TestSigningKey out;
    auto key = auth::GenerateRSAKey(2048);
    EXPECT_TRUE(key.ok());
    // The bytes are taken before the next line moves the key out of the result.
    out.der = *auth::MarshalPKCS1PrivateKey(key->get());
    out.key = std::move(key).value();
    return out;
  }();
  return k;
}

// Counts the statements that read the perms table.
class PermsReads final : public dbl::TraceLogger {
 public:
  // Matches on the statement's text, so a query that reaches perms by other wording, such as a
  // join, is not counted. The SQL pointer may be null and is tested first. The counter is atomic
  // because statements may be traced from more than one thread.
  void Log(const dbl::Context&, dbl::TraceLevel, std::string_view, const dbl::TraceData& data) override {
    if (data.sql && data.sql->find("FROM perms") != std::string_view::npos) ++count;
  }
  std::atomic<int> count{0};
};

std::string HexOf(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: byte 0x82 must give the indexes 8 and 2, while a signed char would
  // be negative and index outside the table. The two bytes 0x30 0x82 come out as "3082".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Each test gets emptied tables, a server object with its own bus connection, a second connection
// that plays the gateway, and a clock that stands still. Nothing is subscribed on the server's
// side until a test calls t_.Subscribe(), so tests of keys.all have to do that and flush first.
class KeysTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    // A fatal failure in the base set-up ends that function but not this one, so it has to be
    // checked here.
    if (HasFatalFailure()) return;
    args::ResetForTesting();
    ASSERT_FALSE(args::ParseFlags("tulmar", {"tulmar"}, {}));
    // Restarting the identities makes generated ids begin at 1, which the tests rely on when they
    // expect key lists such as "1,2,3".
    sql("TRUNCATE keys, sessions, session_roles, accounts, orgs, org_accounts, perms, roles, "
        "roles_access_rights, qtx_groups, qtxgroup_domains, domains, ownerships, account_mfa_settings "
        "RESTART IDENTITY");
    // The tracer is attached to the server's pool, so permsReads_ sees the statements the server
    // runs.
    auto pool = std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 15, &permsReads_));
    auto handle = std::make_shared<dbl::DBL>();
    ASSERT_FALSE(handle->InitFromDB(pool, "test", false));
    t_.dbl = handle;
    const auto url = BusURL();
    // The URL is fetched once and used for both connections, so that server and gateway are sure
    // to meet on the same bus.
    bus_ = testing::ConnectBus(url);
    gw_ = testing::ConnectBus(url);
    ASSERT_TRUE(bus_ && gw_);
    t_.nc = bus_;
    t_.memdb = &store_;
    t_.componentID = qnats::NextNUID();
    t_.SetVersion("7.6.0");
    t_.apih = std::make_shared<apiHandler>(*t_.dbl, *bus_, &t_);
    // The real generator is set aside for the test that needs a full-size key; the others get the
    // shared test key and so skip the cost of generation.
    defaultGenerator_ = t_.newSigningKey;
    t_.newSigningKey = []() -> helpers::Res<std::string> { return KeysTestKey().der; };
    // The clock is a process-wide setting pointing at a member of this fixture, so TearDown must
    // take it back before the fixture is gone.
    helpers::SetClockForTesting(&clock_);
    auto sub = gw_->SubscribeSync("v1.apigw.keys.update");
    ASSERT_TRUE(sub.ok());
    updates_ = *sub;
    // Waits until the bus has taken the subscription. Broadcasts come over another connection, so
    // without this an early one could be sent before the gateway is listening.
    ASSERT_FALSE(gw_->Flush());
  }
  // Runs after a failed SetUp as well, hence the null tests. The process-wide hooks are reset
  // first; a test that stops halfway would otherwise leave its clock or random source to the next
  // one.
  void TearDown() override {
    helpers::SetClockForTesting(nullptr);
    auth::SetRandomSourceForTesting(nullptr);
    updates_.reset();
    if (gw_) gw_->Close();
    if (bus_) bus_->Close();
    if (t_.dbl) t_.dbl->Close();
    args::ResetForTesting();
  }

  // The bus the server and the gateway meet on.
  virtual helpers::Res<std::string> BusURL() { return testsupport::IsolatedNatsUrl(); }

  // Returns the value QueryValue gives for the script. A database error is recorded as a test
  // failure and yields an empty string, so callers need not handle it unless they go on to parse
  // the result.
  std::string sql(std::string_view text) {
    auto v = testsupport::QueryValue(Conninfo(), std::string(text));
    EXPECT_TRUE(v.ok()) << text << ": " << v.err().text();
    return v.ok() ? *v : "";
  }

  // A key row of the test key, created `hours` before the fake now.
  int64_t insertKey(int64_t hours, std::string_view der = {}) {
    // An empty `der` stands for the shared test key. Other bytes are stored as given, without a
    // check, which lets a test insert a row that is no key at all.
    const std::string bytes = der.empty() ? KeysTestKey().der : std::string(der);
    const helpers::Time at = clock_.Now().Add(-hours * Duration::kHour);
    // The bytes are written in PostgreSQL's hex form for bytea, \x followed by the digits. The row
    // gets a created_at relative to the fake clock, so its age in hours is exact during the test.
    return std::stoll(sql(fmt::format("INSERT INTO keys (priv_key, created_at) VALUES ('\\x{}', '{}') RETURNING id",
                                      HexOf(bytes), at.RFC3339())));
  }
  // The ids are sorted as numbers and then joined, so 10 follows 9. An empty table gives ""
  // instead of NULL.
  std::string keyIDs() { return sql("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM keys"); }

  // The broadcasts that arrive within `wait` (the first waited for up to
  // `first`).
  std::vector<std::string> broadcasts(Duration first = kKeysWait, Duration wait = Duration{300 * Duration::kMillisecond}) {
    std::vector<std::string> out;
    // The first message may take up to `first`; after that, each further one has `wait` to arrive,
    // and the first timeout ends the collection. That is how a second, unwanted broadcast is
    // noticed. Called with a short `first`, the function also serves to throw away leftovers from
    // earlier steps.
    for (Duration d = first;; d = wait) {
      auto m = updates_->NextMsg(d);
      if (!m.ok()) return out;
      out.push_back(m->Data);
    }
  }

  // The reply to keys.all for `version`; empty when none came.
  std::string keysAll(std::string_view version, Duration wait = kKeysWait) {
    qnats::Msg reply;
    Error err = gw_->Request("v1.tulmar.keys.all", std::string(version), &reply, gw_->NewRespInbox(), wait);
    // An error and a reply with an empty body look the same here; a test that must tell them apart
    // calls Request itself.
    return err ? std::string() : reply.Data;
  }

  // Starts at the real time cut to whole seconds. Staying near the real time keeps it in step with
  // the database's now() in the seeded rows, and whole seconds survive the trip through RFC3339
  // unchanged.
  helpers::FakeClock clock_{helpers::Time::FromUnix(helpers::SystemClock().Now().Unix())};
  // The tracer and the memory store are declared before t_ and therefore destroyed after it, so
  // the pointers held by the server stay valid for its lifetime.
  PermsReads permsReads_;
  dbm::MemoryDB store_;
  Tulmar t_;
  std::function<helpers::Res<std::string>()> defaultGenerator_;
  // The server's connection and the gateway's. They are kept apart so that messages really travel
  // over the bus.
  std::shared_ptr<qnats::NatsWrapper> bus_, gw_;
  std::shared_ptr<qnats::NatsSubHelper> updates_;
};

// Puts the default generator back, since the size of the key it makes is part of what is checked.
TEST_F(KeysTest, EmptyTableGetsOneFullSizeKeyAndOneBroadcast) {
  t_.newSigningKey = defaultGenerator_;
  t_.GenerateJWTKeys();
  EXPECT_EQ(sql("SELECT count(*) FROM keys"), "1");
  // The creation time must come from the fake clock and not from the database's own; PostgreSQL
  // renders a true comparison as "t".
  EXPECT_EQ(sql("SELECT created_at = '" + clock_.Now().RFC3339() + "' FROM keys"), "t");
  auto row = t_.dbl->Keys.GetLatest();
  ASSERT_TRUE(row.ok());
  auto key = auth::ParsePKCS1PrivateKey(*row->PrivKey.data);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 4096);
  const auto sent = broadcasts();
  ASSERT_EQ(sent.size(), 1u);
  // Compared as exact text because the gateway reads this format. The modulus N is a bare JSON
  // number and not a string, and the empty maps appear as {} rather than null. Doubled braces are
  // fmt's escape for single ones.
  EXPECT_EQ(sent[0], fmt::format(R"({{"PubKeys":{{"{}":{{"N":{},"E":65537}}}},"Sessions":{{}},)"
                                 R"("OrgDomainsQG":{{}},"Version":"","Quit":false}})",
                                 row->ID, auth::PublicKeyOf(key->get())->N.text));
}

// The rows are given oldest first, so with identities restarted the position in `ages` is also the
// key's id.
TEST_F(KeysTest, RotationKeepsYoungAndUsedKeys) {
  struct Case {
    std::string name;
    std::vector<int64_t> ages;  // hours, oldest first (lowest id)
    std::string sessionKidOf;   // "" none, "oldest": an expired session on the oldest key
    std::string left;           // key ids by position from 1, "+" a new one
    bool broadcast;
  };
  // In the first case key 1, 40 hours old and unused, goes and keys 2 and 3 stay. The second
  // differs by one session on key 1, expired for two days, and that alone keeps the key and leaves
  // nothing to broadcast. In the third the keys are 100 and 50 hours old; both stay and a third is
  // added.
  const Case cases[] = {
      {"an unused 40-hour key goes", {40, 13, 1}, "", "2,3", true},
      {"an expired session keeps it", {40, 13, 1}, "oldest", "1,2,3", false},
      {"two old keys both stay, a new one comes", {100, 50}, "", "1,2,+", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("TRUNCATE keys, sessions RESTART IDENTITY");
    for (int64_t h : c.ages) insertKey(h);
    if (c.sessionKidOf == "oldest")
      sql("INSERT INTO sessions (uid, account_id, org_id, kind, kid, expire) VALUES "
          "('u-old', 11, 5, 1, 1, now() - interval '2 days')");
    // Clears away anything still arriving from the previous case, so the count below belongs to
    // this rotation alone.
    broadcasts(Duration{100 * Duration::kMillisecond});
    t_.GenerateJWTKeys();
    std::string want = c.left;
    // Turns the "+" into the id the new row must get: "1,2,+" with two ages becomes "1,2,3". A
    // case without it is compared as written.
    if (want.ends_with("+")) want = want.substr(0, want.size() - 1) + std::to_string(c.ages.size() + 1);
    EXPECT_EQ(keyIDs(), want);
    EXPECT_EQ(broadcasts(c.broadcast ? kKeysWait : Duration{500 * Duration::kMillisecond}).size(),
              c.broadcast ? 1u : 0u);
  }
}

// Both threads start on an empty table, where a run on its own would add a key. Whichever comes
// second has to notice the first one's key and leave the table at one row.
TEST_F(KeysTest, TwoRotationsAtOnceMakeOneKey) {
  std::thread a([&] { t_.GenerateJWTKeys(); });
  std::thread b([&] { t_.GenerateJWTKeys(); });
  a.join();
  b.join();
  EXPECT_EQ(sql("SELECT count(*) FROM keys"), "1");
}

// While the new key is being made nothing holds the table, and signing goes
// on with the current key.
TEST_F(KeysTest, KeyGenerationHoldsNoLock) {
  // At 30 hours the key is old enough for a rotation to make a new one, yet it has to stay and go
  // on signing meanwhile.
  const int64_t old = insertKey(30);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // The generator reports that it was entered and then blocks until released, which holds the
  // rotation exactly in its key-making phase while the main thread looks around.
  t_.newSigningKey = [&]() -> helpers::Res<std::string> {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return KeysTestKey().der;
  };
  std::thread rotation([&] { t_.GenerateJWTKeys(); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // An expectation and not an assertion: leaving the test here would destroy a thread that is
    // still joinable and end the whole process.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }
  // Counts locks of any mode on the keys table, granted or waited for. Even a plain read inside a
  // transaction left open would show up here.
  EXPECT_EQ(sql("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = 'keys'"),
            "0");
  auto signing = t_.apih->getSigningKey();
  EXPECT_TRUE(signing.ok());
  EXPECT_EQ(signing.ok() ? signing->id : 0, old);
  {
    // The flag is set under the mutex so the generator cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  rotation.join();
  // With the rotation finished, the old key is still there and the new one has the next id.
  EXPECT_EQ(keyIDs(), fmt::format("{},{}", old, old + 1));
}

// The deletions roll back with the failed key, and the changed run still
// broadcasts.
TEST_F(KeysTest, FailedRotationRollsBackAndBroadcasts) {
  // Three old keys, so that the run has something to delete before it fails on making the new one.
  for (int64_t h : {60, 50, 40}) insertKey(h);
  t_.newSigningKey = []() -> helpers::Res<std::string> { return Error::New("no entropy"); };
  // The capture has to exist before the rotation runs, or the message would be logged unseen.
  LogCapture logs;
  t_.GenerateJWTKeys();
  EXPECT_TRUE(logs.WaitFor("failed to generate new RSA key for JWT signing: no entropy"));
  EXPECT_EQ(keyIDs(), "1,2,3");
  EXPECT_EQ(broadcasts().size(), 1u);
}

// Covers both answers to keys.all. The server is 7.6.0: a gateway at 7.5.1 is told to quit and
// gets the server's version with null maps, while 7.6.9, which differs only in the last number,
// and the text "N/A" get a full snapshot.
TEST_F(KeysTest, GatewayRequest) {
  ASSERT_FALSE(t_.Subscribe());
  // Makes sure the server's subscriptions have reached the bus before the gateway sends its first
  // request from another connection.
  ASSERT_FALSE(bus_->Flush());
  const int64_t id = insertKey(1);
  EXPECT_EQ(keysAll("7.5.1"), R"({"PubKeys":null,"Sessions":null,"OrgDomainsQG":null,"Version":"7.6.0","Quit":true})");
  auto pub = auth::PublicKeyOf(KeysTestKey().key.get());
  ASSERT_TRUE(pub.ok());
  for (const char* version : {"N/A", "7.6.9"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(keysAll(version), fmt::format(R"({{"PubKeys":{{"{}":{{"N":{},"E":65537}}}},"Sessions":{{}},)"
                                            R"("OrgDomainsQG":{{}},"Version":"","Quit":false}})",
                                            id, pub->N.text));
  }
}

// One valid key stands beside the broken row, so the test shows that no partial snapshot goes out:
// the request stays unanswered and the broadcast is not sent.
TEST_F(KeysTest, KeyRowThatIsNotPKCS1StopsEverySnapshot) {
  ASSERT_FALSE(t_.Subscribe());
  ASSERT_FALSE(bus_->Flush());
  insertKey(1);
  insertKey(2, "not a key at all");
  LogCapture logs;
  // Silence is the expected result, so the wait is spent in full and is kept shorter than the
  // usual one.
  EXPECT_EQ(keysAll("N/A", Duration{2 * Duration::kSecond}), "");
  EXPECT_TRUE(logs.WaitFor("Failed to get key sessions: "));
  broadcasts(Duration{100 * Duration::kMillisecond});
  t_.KeySessionUpdate();
  EXPECT_TRUE(logs.WaitFor("Failed to get key sessions x509"));
  EXPECT_TRUE(broadcasts(Duration{500 * Duration::kMillisecond}).empty());
}

// Sessions 101 to 109 each stand for one way to hold or lack the gateway right: own permission
// rows, an administrator with and without impersonation, a login still waiting with no uid or
// account, and tokens bound to a role. Role 999 is never created, so token 106 points at nothing.
// On the domain side group 41 is not deployed and group 42 belongs to acme, which leaves
// shop.globex.example as the one domain to be delivered.
constexpr std::string_view kSnapshotSQL = R"sql(
INSERT INTO orgs (id, name) VALUES (3, 'acme'), (5, 'globex');
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (1, 'root', 1, '', '', '{}'), (2, 'ops-admin', 1, '', '', '{}'),
  (11, 'erin', 2, '', '', '{}'), (12, 'frank', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 11, 0), (5, 12, 0);
INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES
  ('basicinvalidationrequest', 11, 5, true, false), ('basicinvalidationrequest', 12, 5, false, false),
  ('agent', 12, 5, true, true);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (101, 'u-erin', 11, 5, 1, false, 0, '', '', now() + interval '1 hour'),
  (102, 'u-frank', 12, 5, 1, false, 0, '', '', now() + interval '1 hour'),
  (103, 'u-root', 1, 3, 1, false, 0, '', '', now() + interval '1 hour'),
  (104, 'u-ops', 2, 5, 1, true, 0, '', '', now() + interval '1 hour'),
  (105, '', 0, 5, 1, false, 0, 'state-1', '', now() + interval '5 minutes'),
  (106, 'u-token', 11, 5, 2, false, 0, '', '', now() + interval '1 hour');
INSERT INTO session_roles (session_id, role_id) VALUES (106, 999);
-- A role that grants through the account's membership and through a token
-- bound to it, and a session whose organisation is gone.
INSERT INTO roles (id, name, org_id) VALUES (30, 'invalidators', 5);
INSERT INTO roles_access_rights (role_id, resource_type, read, write) VALUES (30, 'basicinvalidationrequest', true, false);
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES (13, 'grace', 2, '', '', '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (5, 13, 30);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (107, 'u-grace', 13, 5, 1, false, 0, '', '', now() + interval '1 hour'),
  (108, 'u-bound', 12, 5, 2, false, 0, '', '', now() + interval '1 hour'),
  (109, 'u-noorg', 11, 77, 1, false, 0, '', '', now() + interval '1 hour');
INSERT INTO session_roles (session_id, role_id) VALUES (108, 30);
INSERT INTO domains (id, fqdn) VALUES (60, 'shop.globex.example'), (61, 'old.globex.example'),
  (62, 'shop.acme.example');
INSERT INTO qtx_groups (id, name, deployed) VALUES (40, 'globex-web', true), (41, 'globex-old', false),
  (42, 'acme-web', true);
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (40, 60), (41, 61), (42, 62);
INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES
  ('qtxgroup', 40, 5), ('qtxgroup', 41, 5), ('qtxgroup', 42, 3);
)sql";

TEST_F(KeysTest, SnapshotOfSessionsAndDomains) {
  sql(kSnapshotSQL);
  // Second sessions of the same grants as erin's login and the token bound
  // to the deleted role: rights worked out once serve both, and a refusal
  // still leaves out, and logs, each session it refuses.
  sql("INSERT INTO sessions (id, uid, account_id, org_id, kind, expire) VALUES "
      "(110, 'u-erin-2', 11, 5, 1, now() + interval '1 hour'), (111, 'u-token-2', 11, 5, 2, now() + interval '1 hour');"
      "INSERT INTO session_roles (session_id, role_id) VALUES (111, 999)");
  ASSERT_FALSE(t_.Subscribe());  // stores the default impersonation resolver
  LogCapture logs;
  auto snap = t_.GetKeySessions();
  ASSERT_TRUE(snap.ok()) << snap.err().text();
  // A token bound to a deleted role is left out, named by its row id: the
  // uid is a bearer identifier.
  for (int id : {106, 111})
    EXPECT_TRUE(logs.WaitFor(fmt::format("Failed to get access rights for session {}: access denied: the role this "
                                         "token is bound to no longer exists",
                                         id)));
  // The text is the start of both refused tokens' uids, so neither may appear in the log.
  EXPECT_EQ(logs.Count("u-token"), 0u);
  const std::string sessions = *ds::Marshal(snap->Sessions);
  // Frank's own row denies reading, so his login has no right, but his token u-bound gets it from
  // role 30. Grace has no row and gets it through the same role as a member. Erin's right holds in
  // organisation 5 and not in 77, so u-noorg has none. Of the administrators, the impersonating
  // u-ops has the right and u-root has not. Frank's agent permission appears nowhere, as the
  // gateway does not enforce it.
  EXPECT_EQ(sessions,
            R"({"":{"OrgID":5,"GatewayEnforcedPerms":{}},)"
            R"("u-bound":{"OrgID":5,"GatewayEnforcedPerms":{"BasicInvalidationRequest":true}},)"
            R"("u-erin":{"OrgID":5,"GatewayEnforcedPerms":{"BasicInvalidationRequest":true}},)"
            R"("u-erin-2":{"OrgID":5,"GatewayEnforcedPerms":{"BasicInvalidationRequest":true}},)"
            R"("u-frank":{"OrgID":5,"GatewayEnforcedPerms":{}},)"
            R"("u-grace":{"OrgID":5,"GatewayEnforcedPerms":{"BasicInvalidationRequest":true}},)"
            R"("u-noorg":{"OrgID":77,"GatewayEnforcedPerms":{}},)"
            R"("u-ops":{"OrgID":5,"GatewayEnforcedPerms":{"BasicInvalidationRequest":true}},)"
            R"("u-root":{"OrgID":3,"GatewayEnforcedPerms":{}}})");
  // acme has only the administrator's session, so its domains stay out.
  EXPECT_EQ(*ds::Marshal(snap->OrgDomainsQG), R"({"5":{"shop.globex.example":40}})");
  // An empty version and no quit flag mark an ordinary snapshot, as opposed to the refusal given
  // to an outdated gateway.
  EXPECT_EQ(snap->Version, "");
  EXPECT_FALSE(snap->Quit);
}

// The public keys are kept per key set: a key added or removed shows in
// the next snapshot, an unchanged set gives the same keys.
TEST_F(KeysTest, SnapshotFollowsTheKeySet) {
  // Collects the ids in the map's own order, so the comparisons below also expect them ascending.
  auto ids = [](const ds::Auth& a) {
    std::vector<int64_t> out;
    for (const auto& [id, key] : *a.PubKeys) out.push_back(id);
    return out;
  };
  const int64_t first = insertKey(1);
  auto one = t_.GetKeySessions();
  ASSERT_TRUE(one.ok()) << one.err().text();
  EXPECT_EQ(ids(*one), std::vector<int64_t>{first});
  auto again = t_.GetKeySessions();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->PubKeys, *one->PubKeys);

  // A second, different key pair is needed: insertKey's default would store the same bytes again,
  // and the two public keys could not be told apart.
  auto other = auth::GenerateRSAKey(2048);
  ASSERT_TRUE(other.ok());
  auto der = auth::MarshalPKCS1PrivateKey(other->get());
  ASSERT_TRUE(der.ok());
  const int64_t second = insertKey(0, *der);
  auto two = t_.GetKeySessions();
  ASSERT_TRUE(two.ok()) << two.err().text();
  EXPECT_EQ(ids(*two), (std::vector<int64_t>{first, second}));
  EXPECT_NE((*two->PubKeys)[second], (*two->PubKeys)[first]);

  // Leaves one key, as many as at the start but with another id. A cache that went by the number
  // of keys would wrongly return the first snapshot's keys here.
  sql(fmt::format("DELETE FROM keys WHERE id = {}", first));
  auto left = t_.GetKeySessions();
  ASSERT_TRUE(left.ok()) << left.err().text();
  EXPECT_EQ(ids(*left), std::vector<int64_t>{second});
  EXPECT_EQ((*left->PubKeys)[second], (*two->PubKeys)[second]);
}

TEST_F(KeysTest, SnapshotReadsPermissionsOnce) {
  // Account g belongs to organisation 1 + g % 5, so user 7 is in organisation 3, and the
  // permission row and the session use the same formula. Accounts 1 to 50 have a permission row
  // and 51 to 60 have none.
  std::string seed = "INSERT INTO orgs (id, name) SELECT g, 'org-' || g FROM generate_series(1, 5) g;"
                     "INSERT INTO accounts (id, name, account_type, password, salt, attributes) "
                     "SELECT g, 'user-' || g, 2, '', '', '{}' FROM generate_series(1, 50) g;"
                     "INSERT INTO org_accounts (org_id, account_id, role_id) "
                     "SELECT 1 + g % 5, g, 0 FROM generate_series(1, 50) g;"
                     "INSERT INTO perms (resource_type, account_id, org_id, read, write) "
                     "SELECT 'basicinvalidationrequest', g, 1 + g % 5, true, true FROM generate_series(1, 50) g;"
                     "INSERT INTO sessions (uid, account_id, org_id, kind, expire) "
                     "SELECT 'u-' || g, g, 1 + g % 5, 1, now() + interval '1 hour' FROM generate_series(1, 50) g;"
                     // Members without perms rows: the one read finds none
                     // for them, and none is read again per session.
                     "INSERT INTO accounts (id, name, account_type, password, salt, attributes) "
                     "SELECT g, 'user-' || g, 2, '', '', '{}' FROM generate_series(51, 60) g;"
                     "INSERT INTO org_accounts (org_id, account_id, role_id) "
                     "SELECT 1 + g % 5, g, 0 FROM generate_series(51, 60) g;"
                     "INSERT INTO sessions (uid, account_id, org_id, kind, expire) "
                     "SELECT 'u-' || g, g, 1 + g % 5, 1, now() + interval '1 hour' FROM generate_series(51, 60) g;";
  sql(seed);
  // Starts the count afresh so that just the snapshot's own reads are measured.
  permsReads_.count = 0;
  auto snap = t_.GetKeySessions();
  ASSERT_TRUE(snap.ok()) << snap.err().text();
  EXPECT_EQ(snap->Sessions->size(), 60u);
  EXPECT_EQ((*snap->Sessions)["u-7"].GatewayEnforcedPerms->size(), 1u);
  EXPECT_EQ((*snap->Sessions)["u-55"].GatewayEnforcedPerms->size(), 0u);
  // One read has to serve 60 sessions in five organisations. Reading per session would give 60
  // here, reading per organisation 5, and reading again for those without rows at least 11.
  EXPECT_EQ(permsReads_.count.load(), 1);
}

// ---- Snapshots past the bus maximum. ----

// 20 accounts of organisation 5 with one permission row each.
constexpr std::string_view kLiveAccountsSQL =
    "INSERT INTO orgs (id, name) VALUES (5, 'globex');"
    "INSERT INTO accounts (id, name, account_type, password, salt, attributes) "
    "SELECT g, 'user-' || g, 2, '', '', '{}' FROM generate_series(1, 20) g;"
    "INSERT INTO org_accounts (org_id, account_id, role_id) SELECT 5, g, 0 FROM generate_series(1, 20) g;"
    "INSERT INTO perms (resource_type, account_id, org_id, read, write) "
    "SELECT 'basicinvalidationrequest', g, 5, g % 2 = 0, false FROM generate_series(1, 20) g;"
    "SELECT 'ok'";

// `n` more live sessions of those accounts with random uids of the form
// logins give them (32 hex digits); the number of sessions then.
std::string LiveSessionsSQL(int n) {
  // Adds to what is there and returns the new total, so a call for 1,500 followed by one for 6,000
  // returns 1500 and then 7500. The sessions are spread evenly over accounts 1 to 20, half of
  // which may read, so entries with and without the right are mixed. Random uids matter for the
  // size tests because they compress poorly, as real ones do.
  return fmt::format(
      "INSERT INTO sessions (uid, account_id, org_id, kind, expire) "
      "SELECT md5(gen_random_uuid()::text), 1 + g % 20, 5, 1, now() + interval '1 hour' FROM generate_series(1, {}) g;"
      "SELECT count(*) FROM sessions",
      n);
}

// A gateway's view of a snapshot that came: decompressed when it came
// compressed (the flag), and its sessions.
struct Received {
  bool compressed = false;
  std::string plain;
  std::set<std::string> sessions;
};

// A message that is not gzip is passed on as it is, so callers need not know in advance which form
// to expect. If unpacking fails, the failure is recorded and the result has no text and no
// sessions.
Received Receive(const std::string& data) {
  Received r;
  r.compressed = qnats::isGzip(data);
  auto plain = r.compressed ? qnats::gunzipData(data) : helpers::Res<std::string>(data);
  EXPECT_TRUE(plain.ok());
  if (!plain.ok()) return r;
  r.plain = *plain;
  // The moduli are wider than a JSON parser's numbers: the sessions are
  // found by their entries' text.
  for (size_t at = r.plain.find("\"Sessions\":{"); at != std::string::npos;) {
    // The match begins at the quote that closes a uid. In "u-erin":{"OrgID":5 the search back from
    // there finds the opening quote, and the text between is u-erin; an empty uid works out to "".
    // Domain entries have no OrgID and are passed over.
    const size_t open = r.plain.find("\":{\"OrgID\":", at + 1);
    if (open == std::string::npos) break;
    const size_t quote = r.plain.rfind('"', open - 1);
    r.sessions.insert(r.plain.substr(quote + 1, open - quote - 1));
    at = open + 1;
  }
  return r;
}

// 65536 bytes, the figure that the expected log messages name.
constexpr int64_t kSmallBus = 64 * 1024;

// The server and the gateway on a nats-server of the suite's own with the
// maximum payload `max` (nats-server's size text).
class KeysOwnBusTest : public KeysTest {
 protected:
  explicit KeysOwnBusTest(std::string max) : small_(std::move(max)) {}
  // The private server is started on first use, and the outcome, failure included, is kept so that
  // later calls return the same bus. SetUp calls this through the virtual function, before it
  // connects.
  helpers::Res<std::string> BusURL() override {
    if (!url_) url_ = small_.Start();
    return *url_;
  }
  std::set<std::string> liveUIDs() {
    std::set<std::string> out;
    const std::string all = sql("SELECT string_agg(uid, ',') FROM sessions");
    // Splits the joined list at its commas, which md5 uids cannot contain. For the last piece
    // find() returns npos, and min() cuts that down to the end of the text.
    for (size_t at = 0; at < all.size();) {
      const size_t comma = std::min(all.find(',', at), all.size());
      out.insert(all.substr(at, comma - at));
      at = comma + 1;
    }
    return out;
  }

  // Destroyed before the base fixture's members, which is in order because TearDown has closed
  // both connections by then.
  testsupport::PrivateNats small_;
  std::optional<helpers::Res<std::string>> url_;
};

class KeysSmallBusTest : public KeysOwnBusTest {
 protected:
  KeysSmallBusTest() : KeysOwnBusTest(std::to_string(kSmallBus)) {}
};

// At nats-server's default maximum of 1 MB.
class KeysDefaultBusTest : public KeysOwnBusTest {
 protected:
  KeysDefaultBusTest() : KeysOwnBusTest("1MB") {}
};

// The snapshot's size, plain and compressed, for growing numbers of live
// sessions: the figures of the README's table. A measurement, not a check:
// run with --gtest_also_run_disabled_tests.
TEST_F(KeysDefaultBusTest, DISABLED_SnapshotSizeBySessions) {
  insertKey(1);
  EXPECT_EQ(sql(kLiveAccountsSQL), "ok");
  int have = 0;
  std::printf("sessions  plain bytes  gzip bytes\n");
  // The figures are totals in rising order, and each step inserts only the difference: 2,000, then
  // 8,000, then 10,000 and so on.
  for (int n : {2000, 10000, 20000, 50000, 100000}) {
    sql(LiveSessionsSQL(n - have));
    have = n;
    auto snap = t_.GetKeySessions();
    ASSERT_TRUE(snap.ok()) << snap.err().text();
    const std::string plain = *ds::Marshal(*snap);
    const std::string zipped = *qnats::gzipData(plain);
    std::printf("%8d  %11zu  %10zu\n", n, plain.size(), zipped.size());
  }
}

// Goes through both limits in turn, for the broadcast and for the reply to a request, since the
// two are sent to different subjects.
TEST_F(KeysSmallBusTest, SnapshotPastTheMaximumGoesCompressedUntilEvenThatDoesNotFit) {
  // Confirms that the private server took the small maximum; under the usual 1 MB the sizes below
  // would prove nothing.
  ASSERT_EQ(bus_->MaxPayload(), kSmallBus);
  ASSERT_FALSE(t_.Subscribe());
  ASSERT_FALSE(bus_->Flush());
  insertKey(1);

  // 1,500 sessions are about twice the maximum plain.
  EXPECT_EQ(sql(kLiveAccountsSQL), "ok");
  EXPECT_EQ(sql(LiveSessionsSQL(1500)), "1500");
  auto snap = t_.GetKeySessions();
  ASSERT_TRUE(snap.ok()) << snap.err().text();
  const std::string plain = *ds::Marshal(*snap);
  // Guards the premise: were the plain snapshot to fit, the check for compression below would fail
  // for the wrong reason.
  ASSERT_GT(static_cast<int64_t>(plain.size()), kSmallBus);
  const std::set<std::string> live = liveUIDs();
  ASSERT_EQ(live.size(), 1500u);

  t_.KeySessionUpdate();
  const auto sent = broadcasts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LE(static_cast<int64_t>(sent[0].size()), kSmallBus);
  Received got = Receive(sent[0]);
  EXPECT_TRUE(got.compressed);
  // The two snapshots are built separately, so this also needs the sessions to be written in the
  // same order each time.
  EXPECT_EQ(got.plain, plain) << "decodes to the snapshot's own bytes";
  EXPECT_EQ(got.sessions, live);

  qnats::Msg reply;
  // Calls Request directly and not through keysAll, so that a failed request is reported as such
  // and not as an empty snapshot.
  ASSERT_FALSE(gw_->Request("v1.tulmar.keys.all", std::string("N/A"), &reply, gw_->NewRespInbox(), kKeysWait));
  got = Receive(reply.Data);
  EXPECT_TRUE(got.compressed);
  EXPECT_EQ(got.sessions, live);

  // 6,000 more do not fit compressed either: nothing goes out, and the log
  // names the subject and the sizes.
  EXPECT_EQ(sql(LiveSessionsSQL(6000)), "7500");
  LogCapture logs;
  t_.KeySessionUpdate();
  EXPECT_TRUE(logs.WaitFor(R"(payload of \d+ bytes \(\d+ compressed\) on subject v1\.apigw\.keys\.update exceeds )"
                           R"(the bus maximum of 65536 bytes)"))
      << logs.Text();
  EXPECT_TRUE(broadcasts(Duration{500 * Duration::kMillisecond}).empty());
  // The oversized reply is dropped as well and the gateway hears nothing, so the request runs into
  // its time limit.
  EXPECT_EQ(keysAll("N/A", Duration{2 * Duration::kSecond}), "");
  EXPECT_TRUE(logs.WaitFor(R"(payload of \d+ bytes \(\d+ compressed\) on subject _INBOX\.\S+ exceeds the bus )"
                           R"(maximum of 65536 bytes)"))
      << logs.Text();
}

// ---- Session issuing. ----

ds::Account Erin() {
  // Built by hand instead of read back; the id, name and type have to agree with account 11 in
  // kSnapshotSQL.
  ds::Account a;
  a.ID = 11;
  a.Name = "erin";
  a.AccountType = ds::AccountType::Org;
  return a;
}

// Has to match organisation 5 of kSnapshotSQL in the same way.
ds::Org Globex() {
  ds::Org o;
  o.ID = 5;
  o.Name = "globex";
  return o;
}

// Issuing fails first because there is no key and then because there is no randomness, and neither
// may leave a session row behind.
TEST_F(KeysTest, IssuingWithoutKeyWritesNothing) {
  sql(kSnapshotSQL);
  // Removes the seeded sessions so that the counts below can be compared with zero, while accounts
  // and organisations stay.
  sql("TRUNCATE sessions");
  const apiHandler& h = *t_.apih;
  // The callback reports no error although both calls fail, so it gives the transaction no reason
  // to roll back, and a row written by either call would be counted afterwards.
  dbl::Outcome o = t_.dbl->Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    auto full = h.createJWTSession(tx, nullptr, Globex(), Erin(), nullptr, {}, {});
    EXPECT_FALSE(full.ok());
    EXPECT_EQ(full.err().text(), "failed to get signing key, no rows in result set");
    // The wrapped error must still be recognisable by identity and not just by its text. The texts
    // of the two calls differ in one character, a comma against a colon, and are compared exactly.
    EXPECT_TRUE(full.err().Is(dbl::ErrNoRows));
    auto mid = h.createIntermediateSession(tx, Erin(), nullptr);
    EXPECT_FALSE(mid.ok());
    EXPECT_EQ(mid.err().text(), "failed to get signing key: no rows in result set");
    EXPECT_TRUE(mid.err().Is(dbl::ErrNoRows));
    return {};
  });
  EXPECT_FALSE(o.err);
  EXPECT_EQ(sql("SELECT count(*) FROM sessions"), "0");

  // No random bytes: no pair, no row.
  insertKey(1);
  // With a key now in the table, signing could go ahead, so the failure has to come from the
  // random source.
  auth::SetRandomSourceForTesting([](unsigned char*, size_t) { return Error::New("entropy pool gone"); });
  o = t_.dbl->Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    auto full = h.createJWTSession(tx, nullptr, Globex(), Erin(), nullptr, {}, {});
    EXPECT_FALSE(full.ok());
    EXPECT_TRUE(full.err().text().starts_with("jwt creation failed, could not generate random salt: "))
        << full.err().text();
    return {};
  });
  auth::SetRandomSourceForTesting(nullptr);
  EXPECT_EQ(sql("SELECT count(*) FROM sessions"), "0");
}

TEST_F(KeysTest, FullSessionRows) {
  sql(kSnapshotSQL);
  const int64_t kid = insertKey(1);
  // The row that the last case re-issues. Its old uid is looked up at the end to show that the row
  // was given a new one.
  sql("INSERT INTO sessions (id, uid, account_id, org_id, kind, label, impersonate, home_org_id, state_token, "
      "id_p_refresh_token, expire) VALUES (200, 'u-before', 11, 5, 2, 'cli', false, 0, '', '', now())");
  struct Case {
    std::string name;
    std::optional<ds::Session> passed;
    // Three situations are kept apart: no credentials at all, credentials with an empty label, and
    // a label that replaces the passed one.
    std::optional<std::string> label;  // credentials' label; none: no credentials
    ds::SessionKind kind;
    std::string wantLabel;
  };
  // Its kind is left unset, which is the case where issuing has to fill in a user login.
  ds::Session zero;
  zero.Label = "cli";
  ds::Session token;
  token.Kind = ds::SessionKind::APIToken;
  ds::Session existing;
  existing.ID = 200;
  existing.Kind = ds::SessionKind::APIToken;
  existing.Label = "cli";
  const Case cases[] = {
      {"no session", std::nullopt, "laptop", ds::SessionKind::UserLogin, "laptop"},
      {"kind 0 becomes 1, an empty label keeps the passed one", zero, "", ds::SessionKind::UserLogin, "cli"},
      {"kind 2 stays", token, std::nullopt, ds::SessionKind::APIToken, ""},
      {"a re-issue keeps the row, a label replaces", existing, "laptop", ds::SessionKind::APIToken, "laptop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ds::Credentials> creds;
    if (c.label) creds.emplace().Label = *c.label;
    // The result needs some value before the transaction runs; if the callback were never called,
    // this text would show up in the failure.
    helpers::Res<IssuedSession> got = Error::New("not run");
    dbl::Outcome o = t_.dbl->Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
      got = t_.apih->createJWTSession(tx, c.passed, Globex(), Erin(), creds, {}, {});
      // Hands the issuing error on to the transaction, so a failed case is reported through the
      // outcome as well.
      return {0, nullptr, got.err()};
    });
    ASSERT_TRUE(got.ok()) << got.err().text();
    ASSERT_FALSE(o.err);
    const ds::Session& s = got->session;
    // Applies to the re-issue alone; in the other cases the id is new and cannot be known
    // beforehand.
    if (c.passed && c.passed->ID) EXPECT_EQ(s.ID, c.passed->ID);
    // The row's uid is the id of the token pair, which is how a session is found again from its
    // tokens.
    EXPECT_EQ(s.UID, got->tokens.ID);
    EXPECT_EQ(s.Kind, c.kind);
    EXPECT_EQ(s.Label, c.wantLabel);
    EXPECT_EQ(s.Kid, kid);
    EXPECT_EQ(s.OrgID, 5);
    EXPECT_EQ(s.AccountID, 11);
    EXPECT_EQ(s.Account.Name, "erin");
    EXPECT_EQ(s.Expire.Unix(), got->tokens.RefreshExpire);
    // One hour on the fake clock, and the row must expire at the same second as the refresh token.
    EXPECT_EQ(got->tokens.RefreshExpire, clock_.Now().Unix() + 3600);
  }
  // The re-issue overwrote the uid of row 200 in place, so a session under the old one can no
  // longer be found.
  EXPECT_EQ(sql("SELECT count(*) FROM sessions WHERE uid = 'u-before'"), "0");
}

// This session belongs to no organisation yet, hence id 0, and lives for 300 seconds. Access and
// refresh token expire together with the row, so refreshing cannot stretch it.
TEST_F(KeysTest, IntermediateSession) {
  sql(kSnapshotSQL);
  const int64_t kid = insertKey(1);
  ds::Credentials creds;
  creds.Label = "laptop";
  helpers::Res<IssuedSession> got = Error::New("not run");
  t_.dbl->Tx.Run([&](dbl::DBL& tx) -> dbl::Outcome {
    got = t_.apih->createIntermediateSession(tx, Erin(), creds);
    return {0, nullptr, got.err()};
  });
  ASSERT_TRUE(got.ok()) << got.err().text();
  const int64_t now = clock_.Now().Unix();
  EXPECT_EQ(got->session.OrgID, 0);
  EXPECT_EQ(got->session.Kind, ds::SessionKind::IntermediateLogin);
  EXPECT_EQ(got->session.Kid, kid);
  EXPECT_EQ(got->session.Label, "laptop");
  EXPECT_EQ(got->session.Expire.Unix(), now + 300);
  EXPECT_EQ(got->tokens.RefreshExpire, now + 300);
  EXPECT_EQ(got->tokens.AccessExpire, now + 300);
  // Checks the stored row and not just the returned object: kind 3 is the intermediate login, and
  // 0 the missing organisation.
  EXPECT_EQ(sql("SELECT kind || ':' || org_id FROM sessions WHERE uid = '" + got->tokens.ID + "'"), "3:0");
}

// Times the real sleep on the steady clock, so changes to the system time do not disturb it. The
// lower bound is strict, while the upper one leaves 250 ms for a busy machine.
TEST(FailedAttemptDelay, WaitsHalfASecondToJustUnderOne) {
  std::set<int64_t> seen;
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    apiHandler::delayFailedAttempt(500, 1000, Duration{Duration::kMillisecond});
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(ms, 500);
    // The sleep itself ends by 999 ms; a loaded machine may wake it late.
    EXPECT_LT(ms, 999 + 250);
    seen.insert(ms);
  }
  // Ten waits of one identical length would mean a fixed delay; two different values are enough to
  // pass.
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace tulmar::tulmar
