// The account API through the server's own dispatch rows on the real bus
// and PostgreSQL: create and update by each kind of caller, names and
// password lengths, delete, lock and unlock, password change and the
// session's own attributes, with their refusals. A refused call writes
// nothing but its error audit row; no reply, log line or audit row carries
// a clear password or a hash.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "auth/auth.h"
#include "ds/enums.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/tenancy/default_perms.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

// In acme (3): erin 11, ivy 12 (identity provider), sysop 13 (system
// administrator), frank 14 (two sessions), gina 15 (role 20, a perms row, a
// session), hank 16 (a session), ivan 17 (locked, role 20), judy 18 and ike
// 19 (identity provider, no session).
// root also impersonates organisation 99, which does not exist.
constexpr std::string_view kAccountAPISQL = R"sql(
INSERT INTO accounts (id, name, account_type, uid, password, salt, locked, attributes) VALUES
  (11, 'erin', 2, '', 'hash-of-erin', 'salt-of-erin', false, '{}'),
  (12, 'ivy', 3, 'ivy-3', '', '', false, '{}'),
  (13, 'sysop', 1, '', 'hash-of-sysop', 'salt-of-sysop', false, '{}'),
  (14, 'frank', 2, '', '', '', false, '{}'),
  (15, 'gina', 2, '', '', '', false, '{}'),
  (16, 'hank', 2, '', '', '', false, '{}'),
  (17, 'ivan', 2, '', 'hash-of-ivan', 'salt-of-ivan', true, '{}'),
  (18, 'judy', 2, '', '', '', false, '{}'),
  (19, 'ike', 3, 'ike-3', '', '', false, '{}');
SELECT setval(pg_get_serial_sequence('accounts', 'id'), 100);
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES
  (3, 11, 0), (3, 14, 0), (3, 15, 20), (3, 16, 0), (3, 17, 20), (3, 18, 0);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('account', 11, 1, 3), ('account', 12, 1, 3), ('account', 13, 1, 3), ('account', 14, 1, 3),
  ('account', 15, 1, 3), ('account', 16, 1, 3), ('account', 17, 1, 3), ('account', 18, 1, 3),
  ('account', 19, 1, 3);
INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES ('agent', 15, 3, true, false);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (120, 's-erin', 11, 3, 1, false, 0, '', '', NOW() + interval '1 day'),
  (121, 's-erin-2', 11, 3, 1, false, 0, '', '', NOW() + interval '1 day'),
  (122, 's-ivy', 12, 3, 1, false, 0, '', '', NOW() + interval '1 day'),
  (123, 's-frank-1', 14, 3, 1, false, 0, '', '', NOW() + interval '1 day'),
  (124, 's-frank-2', 14, 3, 1, false, 0, '', '', NOW() + interval '1 day'),
  (125, 's-gina', 15, 3, 1, false, 0, '', '', NOW() + interval '1 day'),
  (126, 's-hank', 16, 3, 1, false, 0, '', '', NOW() + interval '1 day'),
  (127, 's-root-gone-org', 1, 99, 1, true, 0, '', '', NOW() + interval '1 day');
SELECT setval(pg_get_serial_sequence('sessions', 'id'), 1000);
CREATE FUNCTION account_api_refuse() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'refused';
END $$;
)sql";

// The fixture serves these nine handlers, and the first test checks that each is registered. They
// cover ten dispatch rows, because CreateUpdateAccount answers both the create and the update
// subject. A handler added to the account API needs its name here before the tests can call it.
const char* const kAccountHandlers[] = {
    "apiHandler.AllAccounts",    "apiHandler.ReadAccount",     "apiHandler.CreateUpdateAccount",
    "apiHandler.DeleteAccount",  "apiHandler.LockAccount",     "apiHandler.UnlockAccount",
    "apiHandler.UpdatePassword", "apiHandler.StoreAttributes", "apiHandler.RetrieveAttributes"};

// What a refused call must leave as it was: every row of the tenancy tables.
constexpr std::string_view kAccountAPISnapshot =
    "SELECT concat_ws('/', (SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM accounts t), "
    "(SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM org_accounts t), "
    "(SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM ownerships t), "
    "(SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM perms t), "
    "(SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM sessions t))";

// Fails the draw of a 24-byte account salt; bcrypt's own 16 bytes still come.
helpers::Error accountAPINoSalt(unsigned char* out, size_t n) {
  // The length tells the two draws apart: a request for 24 bytes is refused, and any other length
  // goes on to the real source. If the salt's size changes, this condition has to change too, or
  // the no-salt cases would be accepted.
  if (n == 24) return helpers::Error::New("random source refused");
  return auth::SecureRandom(out, n);
}

// The handlers hash the password with a 32-character salt appended, and bcrypt takes at most 72
// bytes. The prefix of 3 and 37 fours make 40, and 40 + 32 = 72 just fits.
const std::string kPassword40 = "Pw-" + std::string(37, '4');
// One byte more gives 41 + 32 = 73, the shortest password that must be refused.
const std::string kPassword41 = kPassword40 + "1";

// The seed SQL runs once for the suite, while bob's rights are set again before each test. The
// helpers read PostgreSQL directly through Conninfo(), so a test compares what a call replied with
// what it really stored.
class AccountAPITest : public APIBusTest {
 protected:
  // This hides the base's static function of the same name, so the base has to be called by hand,
  // and first: the seed needs the database behind Conninfo() and the rows need the server it sets
  // up.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kAccountAPISQL)); !done.ok()) {
      // No test is running yet, so the error is kept for SetUp to report. The return also leaves
      // the handlers unserved, which doesn't matter since no test body runs after that.
      error_ = done.err().text();
      return;
    }
    for (const char* name : kAccountHandlers) ServeRow(name);
  }
  // A fatal failure here makes gtest skip the test body, so a failed seed shows up as its own
  // error text in each test instead of as a series of unrelated mismatches.
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    // bob writes accounts (and the roles a body names) in acme.
    SetBobPerms(Rights({}, TypesIn<ds::Account>()));
  }
  // The random source is set outside the fixture object and would outlast it. Resetting it here
  // covers a test that leaves before its own reset, so a later test can't inherit the refusing
  // source.
  void TearDown() override { auth::SetRandomSourceForTesting(nullptr); }

  // A failed query returns its error text as the value, so it surfaces as a readable mismatch in
  // the comparison that uses it. Calls that run DDL or an INSERT ignore the result, and a failure
  // there shows only in the checks that follow.
  static std::string Value(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    return v.ok() ? *v : v.err().text();
  }
  // Take it before and after a call and compare. Rows are ordered by their text, so physical order
  // doesn't matter, but any changed column does. The log_entries table is left out on purpose,
  // because a refused call still writes its error audit row there.
  static std::string Snapshot() { return Value(std::string(kAccountAPISnapshot)); }
  // An accepted reply has a null Error and reads as an empty message here and as code 0 in Code,
  // so the refusal checks fail with a plain mismatch when a call is accepted by mistake.
  static std::string Msg(const nlohmann::json& reply) {
    return reply.is_object() && reply["Error"].is_object() ? reply["Error"].value("errorMsg", std::string()) : "";
  }
  static int Code(const nlohmann::json& reply) {
    return reply.is_object() && reply["Error"].is_object() ? reply["Error"].value("errorCode", 0) : 0;
  }
  // Comparing the result with a one-element vector checks both the text and that the call wrote no
  // second audit row under that trace.
  static std::vector<std::string> AuditTexts(std::string_view trace) {
    std::vector<std::string> out;
    for (const ds::LogEntry& e : AuditRows(trace, 1)) out.push_back(e.Msg);
    return out;
  }
  // The error reply's audit row must be the call's only one.
  static void ExpectOnlyErrorAudit(std::string_view trace, const std::string& msg, bool impersonating = false) {
    // Rows are found by trace, so each call checked this way needs a trace of its own; a shared
    // one would mix the rows of several calls. ASSERT leaves just this helper, which protects
    // rows[0] from an empty vector, and the calling test goes on.
    const std::vector<ds::LogEntry> rows = AuditRows(trace, 1);
    ASSERT_EQ(rows.size(), 1u) << trace;
    EXPECT_EQ(rows[0].Severity, ds::SeverityLevel::Error);
    EXPECT_EQ(rows[0].Msg, (impersonating ? "[impersonating] " : "") + msg);
  }
  // Whether the stored hash of account `id` is that of `password` and the
  // stored salt.
  static bool PasswordVerifies(int64_t id, const std::string& password) {
    // Hash and salt come from the table and not from the reply, since replies must not carry
    // either of them.
    const std::string hash = Value(fmt::format("SELECT password FROM accounts WHERE id = {}", id));
    const std::string salt = Value(fmt::format("SELECT salt FROM accounts WHERE id = {}", id));
    // The length check makes this more than a hash check: 32 characters is what 24 bytes take in
    // base64. A seeded salt such as 'salt-of-erin' (12 characters) or one sent by a client fails
    // it, so true also means that the server drew the salt. The order, password and then salt,
    // must match the one used for hashing.
    return salt.size() == 32 && auth::CompareHashAndPassword(hash, password + salt);
  }
  // The json parameter lets a test pass a braced list of key and value pairs, which nlohmann turns
  // into an object.
  static std::string Body(const nlohmann::json& j) { return j.dump(); }

  // Static because SetUpTestSuite fills it before any fixture object exists. It stays empty when
  // the seed succeeded.
  static std::string error_;
};

std::string AccountAPITest::error_;

// Checks the two halves of the wiring apart: first that the dispatch table maps each account
// subject to the right handler name, then that those names are registered. A row holds its handler
// only as a string, so a misspelt name would pass the first half alone.
TEST_F(AccountAPITest, EveryHandlerHasItsRow) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  std::vector<std::string> rows;
  for (const Binding& row : DispatchTable(gens, "h18"))
    if (row.subject.starts_with("v1.tulmar.account.")) rows.push_back(row.subject + " " + row.handler);
  // Sorting frees the expected list from the table's own order. Since the whole list is compared,
  // an added account row fails the test just as a missing one does.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "v1.tulmar.account.all apiHandler.AllAccounts",
                      "v1.tulmar.account.create apiHandler.CreateUpdateAccount",
                      "v1.tulmar.account.delete apiHandler.DeleteAccount",
                      "v1.tulmar.account.lock apiHandler.LockAccount",
                      "v1.tulmar.account.passwordUpdate apiHandler.UpdatePassword",
                      "v1.tulmar.account.read apiHandler.ReadAccount",
                      "v1.tulmar.account.retrieveattributes apiHandler.RetrieveAttributes",
                      "v1.tulmar.account.storeattributes apiHandler.StoreAttributes",
                      "v1.tulmar.account.unlock apiHandler.UnlockAccount",
                      "v1.tulmar.account.update apiHandler.CreateUpdateAccount",
                  }));
  Handlers h;
  api::RegisterAPIHandlers(h, api());
  for (const char* name : kAccountHandlers) EXPECT_TRUE(h.Has(name)) << name;
}

// What a create leaves depends on the caller: an organisation member and an
// impersonating administrator work inside the session's organisation, an
// administrator acting as itself under organisation 0.
TEST_F(AccountAPITest, CreateByEachKindOfCaller) {
  // The expected count comes from the function that defines the default set, so this test needs no
  // change when the set grows or shrinks.
  const size_t defaults = accountDefaultPerms(ds::Account{}, ds::Org{}).size();
  struct Case {
    std::string uid, name;
    nlohmann::json role;
    std::string membership;  // org/role
    std::string ownerships;  // the owning organisations, one per row
    size_t perms;            // read-only rows in acme
  };
  // Bob, a member, gives role 20 and gets "3/20". The impersonating administrator gives none and
  // gets role 0 in organisation 3. Both leave two ownership rows for organisation 3, hence "3,3".
  // Acting as itself, the administrator leaves one ownership under organisation 0 and no perms.
  const Case cases[] = {
      {"s-bob", "newbie", {{"id", 20}}, "3/20", "3,3", defaults},
      {"s-root-imp", "newbie-imp", nullptr, "3/0", "3,3", defaults},
      {"s-root", "newbie-root", nullptr, "0/0", "0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    // accountType, salt and attributes are sent to show that a client can't choose them: the
    // checks below expect type 2 instead of 1, an empty object instead of {"x":1}, and a salt
    // other than "chosen".
    nlohmann::json body{{"name", c.name}, {"email", c.name + "@example.org"}, {"password", kPassword40},
                        {"accountType", 1}, {"salt", "chosen"}, {"attributes", {{"x", 1}}}};
    // The key is left out altogether for the administrator, because a role in its body is refused,
    // as CreateAndUpdateRefusals shows.
    if (!c.role.is_null()) body["role"] = c.role;
    const std::string trace = "trace-acc-create-" + c.uid;
    // The reply is kept as text, so that the searches below find a leaked password in any field,
    // even one the test doesn't know of.
    const std::string raw =
        CallRaw("apiHandler.CreateUpdateAccount", Envelope(c.uid, "POST", 0, Body(body), {}, trace));
    const nlohmann::json got = nlohmann::json::parse(raw, nullptr, false);
    ASSERT_TRUE(got["Error"].is_null()) << raw;
    const nlohmann::json& a = got["RespData"];
    const int64_t id = a["id"];
    // The seed set the sequence to 100, so the first account created gets 101. A lower id would
    // mean that a seeded account was touched.
    EXPECT_GT(id, 100);
    EXPECT_EQ(a["name"], c.name);
    EXPECT_EQ(a["email"], c.name + "@example.org");
    EXPECT_EQ(a["accountType"], 2);
    EXPECT_EQ(a.value("password", ""), "");
    EXPECT_EQ(a.value("salt", ""), "");
    EXPECT_EQ(a["attributes"], nlohmann::json::object());
    EXPECT_EQ(raw.find(kPassword40), std::string::npos);
    // "$2a$" is how a bcrypt hash begins, so its absence shows that no such hash is in the reply
    // under any key.
    EXPECT_EQ(raw.find("$2a$"), std::string::npos);
    EXPECT_TRUE(PasswordVerifies(id, kPassword40));
    EXPECT_EQ(Value(fmt::format("SELECT format('%s/%s', org_id, role_id) FROM org_accounts WHERE account_id = {}", id)),
              c.membership);
    EXPECT_EQ(Value(fmt::format("SELECT string_agg(org_id::text, ',') FROM ownerships WHERE resource_type = "
                                "'account' AND resource_id = {}",
                                id)),
              c.ownerships);
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM perms WHERE account_id = {} AND org_id = 3 AND read AND NOT "
                                "write",
                                id)),
              std::to_string(c.perms));
    // The query before counts the read-only rows in acme and this one counts the account's rows
    // anywhere. Both giving the same number rules out a writable row and a row in another
    // organisation.
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM perms WHERE account_id = {}", id)), std::to_string(c.perms));
    const std::string audit = fmt::format("created new account {}({})", c.name, id);
    // The same action is logged with a prefix when an administrator impersonates, so the audit
    // trail tells it apart from a member's own act.
    EXPECT_EQ(AuditTexts(trace), std::vector<std::string>{(c.uid == "s-root-imp" ? "[impersonating] " : "") + audit});
  }
}

// A body's name in full against the account-name pattern, then against the
// other accounts' names.
TEST_F(AccountAPITest, Names) {
  struct Case {
    std::string name, method;
    int64_t id;
    std::string msg;  // empty: accepted
  };
  // "judy\n" guards against a pattern whose end anchor accepts a trailing newline. The two PUT
  // cases on 18 are a pair: judy may keep her own name, since the check for duplicates leaves out
  // the account being updated, but can't take erin's. The order matters to the reply: bad
  // characters are reported before any clash.
  const Case cases[] = {
      {"a b", "POST", 0, "a b does not validate as name"},
      {"a@b", "POST", 0, "a@b does not validate as name"},
      {"a/b", "POST", 0, "a/b does not validate as name"},
      {"judy\n", "POST", 0, "judy\n does not validate as name"},
      {"", "POST", 0, "name cannot be empty"},
      {"erin", "POST", 0, "name erin, is already taken for account"},
      {"a,b", "POST", 0, ""},
      {"a.b-c_d", "POST", 0, ""},
      {"judy", "PUT", 18, ""},
      {"erin", "PUT", 18, "name erin, is already taken for account"},
  };
  // The counter gives each case its own trace, which the audit lookup relies on.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.method);
    const std::string trace = fmt::format("trace-acc-name-{}", n++);
    const std::string before = Snapshot();
    const nlohmann::json got = Call(
        "apiHandler.CreateUpdateAccount",
        Envelope("s-bob", c.method, c.id, Body({{"name", c.name}, {"password", "Name-test-1"}}), {}, trace));
    if (c.msg.empty()) {
      EXPECT_TRUE(got["Error"].is_null()) << got.dump();
      // A count of 1 holds for creates and for judy's update alike: the update must not have added
      // a second judy. The name can go straight into the SQL because no accepted name contains a
      // quote.
      EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM accounts WHERE name = '{}'", c.name)), "1");
      continue;
    }
    EXPECT_EQ(Code(got), 400) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    EXPECT_EQ(Snapshot(), before);
    ExpectOnlyErrorAudit(trace, c.msg);
  }
}

// Ivan starts locked, with role 20 and one ownership row. The test sends an update that leaves out
// password, lock and role, then a POST that names him, and shows which absent fields are kept and
// which fall back to zero values.
TEST_F(AccountAPITest, UpdateKeepsTheSecretsAndTakesRoleAndLockFromTheBody) {
  const std::string owned =
      "SELECT count(*) FROM ownerships WHERE resource_type = 'account' AND resource_id = 17 AND org_id = 3";
  ASSERT_EQ(Value(owned), "1");
  const nlohmann::json got = Call(
      "apiHandler.CreateUpdateAccount",
      Envelope("s-bob", "PUT", 17, Body({{"id", 17}, {"name", "ivan"}, {"email", "ivan@example.org"}}), {},
               "trace-acc-update"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // An update by PUT answers with an empty string, unlike a create or the POST further down, which
  // answer with the account.
  EXPECT_EQ(got["RespData"], "");
  // An absent password leaves hash and salt as they were, but an absent "locked" counts as false,
  // so this update unlocks ivan. A client that wants the lock kept has to send it.
  EXPECT_EQ(Value("SELECT format('%s/%s/%s/%s/%s', name, email, password, salt, locked) FROM accounts WHERE id = 17"),
            "ivan/ivan@example.org/hash-of-ivan/salt-of-ivan/f");
  // The absent role is stored as 0 and replaces the 20 from the seed.
  EXPECT_EQ(Value("SELECT role_id FROM org_accounts WHERE org_id = 3 AND account_id = 17"), "0");
  // The update adds an ownership row for the same organisation beside the existing one, so the
  // count goes from 1 to 2.
  EXPECT_EQ(Value(owned), "2");
  EXPECT_EQ(Value("SELECT count(*) FROM perms WHERE account_id = 17"), "0");
  EXPECT_EQ(AuditTexts("trace-acc-update"), std::vector<std::string>{"update account ivan(17)"});

  // A POST naming the account updates it too, with the reply, audit text
  // and default set of a create; a body id of a member skips the set.
  nlohmann::json again = Call("apiHandler.CreateUpdateAccount",
                              Envelope("s-bob", "POST", 17,
                                       Body({{"id", 17}, {"name", "ivan"}, {"locked", true}, {"role", {{"id", 23}}}}),
                                       {}, "trace-acc-post-update"));
  ASSERT_TRUE(again["Error"].is_null()) << again.dump();
  EXPECT_EQ(again["RespData"]["id"], 17);
  EXPECT_EQ(again["RespData"]["locked"], true);
  // One row named ivan whose highest id is 17 shows that the POST changed the existing account and
  // inserted none.
  EXPECT_EQ(Value("SELECT format('%s/%s', count(*), max(id)) FROM accounts WHERE name = 'ivan'"), "1/17");
  EXPECT_EQ(Value("SELECT role_id FROM org_accounts WHERE org_id = 3 AND account_id = 17"), "23");
  EXPECT_EQ(Value("SELECT count(*) FROM perms WHERE account_id = 17"), "0");
  EXPECT_EQ(AuditTexts("trace-acc-post-update"), std::vector<std::string>{"created new account ivan(17)"});
}

// The password is hashed with a new salt; what bcrypt cannot take, or a
// salt that cannot be drawn, refuses the call and writes nothing.
TEST_F(AccountAPITest, PasswordsAndSalts) {
  struct Case {
    std::string name, uid, handler, method;
    int64_t id;
    std::string accountName, password;
    bool noSalt;
    std::string msg;  // a prefix; empty: accepted
  };
  const std::string lengthErr = "bcrypt: password length exceeds 72 bytes";
  // Create, update and password change are each tried with a fitting password, one that is a byte
  // too long, and no salt. The update's refusals say "failed to create account" as well, because
  // both go through the same handler. Judy's and erin's refused cases also prove that the hash
  // stored before them survives, since the snapshot covers accounts.
  const Case cases[] = {
      {"create, 40 bytes", "s-bob", "apiHandler.CreateUpdateAccount", "POST", 0, "pw-forty", kPassword40, false, ""},
      {"create, 41 bytes", "s-bob", "apiHandler.CreateUpdateAccount", "POST", 0, "pw-41", kPassword41, false,
       "failed to create account pw-41, " + lengthErr},
      {"update, 40 bytes", "s-bob", "apiHandler.CreateUpdateAccount", "PUT", 18, "judy", kPassword40, false, ""},
      {"update, 41 bytes", "s-bob", "apiHandler.CreateUpdateAccount", "PUT", 18, "judy", kPassword41, false,
       "failed to create account judy, " + lengthErr},
      {"change, 41 bytes", "s-erin", "apiHandler.UpdatePassword", "PUT", 11, "erin", kPassword41, false,
       "failed to encrypt password " + lengthErr},
      {"create, no salt", "s-bob", "apiHandler.CreateUpdateAccount", "POST", 0, "pw-nosalt", kPassword40, true,
       "failed to create account pw-nosalt, could not generate random salt: random source refused"},
      {"update, no salt", "s-bob", "apiHandler.CreateUpdateAccount", "PUT", 18, "judy", kPassword40, true,
       "failed to create account judy, could not generate random salt: random source refused"},
      {"change, no salt", "s-erin", "apiHandler.UpdatePassword", "PUT", 11, "erin", kPassword40, true,
       "failed to encrypt password could not generate random salt: random source refused"},
      {"change, 40 bytes", "s-erin", "apiHandler.UpdatePassword", "PUT", 11, "erin", kPassword40, false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-acc-pw-{}", n++);
    const std::string before = Snapshot();
    // The refusing source is installed for this one call and removed straight after it, before any
    // check can end the test.
    auth::SetRandomSourceForTesting(c.noSalt ? &accountAPINoSalt : nullptr);
    const std::string raw = CallRaw(
        c.handler, Envelope(c.uid, c.method, c.id, Body({{"name", c.accountName}, {"password", c.password}}), {},
                            trace));
    auth::SetRandomSourceForTesting(nullptr);
    const nlohmann::json got = nlohmann::json::parse(raw, nullptr, false);
    // Checked before the branch, so it holds for accepted and refused calls alike: an error text
    // must not quote the password either.
    EXPECT_EQ(raw.find(c.password), std::string::npos);
    if (c.msg.empty()) {
      ASSERT_TRUE(got["Error"].is_null()) << raw;
      // A create has no id in its envelope, so the new one is read from the reply; updates and
      // password changes keep the id they named.
      const int64_t id = c.id != 0 ? c.id : got["RespData"]["id"].get<int64_t>();
      EXPECT_TRUE(PasswordVerifies(id, c.password));
      continue;
    }
    EXPECT_EQ(Code(got), 400) << raw;
    EXPECT_EQ(Msg(got), c.msg);
    EXPECT_EQ(Snapshot(), before);
    ExpectOnlyErrorAudit(trace, c.msg);
  }
}

// Walks through the reasons for which CreateUpdateAccount refuses a body or a caller. The body is
// raw text here, so that a case can send a field of the wrong type.
TEST_F(AccountAPITest, CreateAndUpdateRefusals) {
  struct Case {
    std::string name, uid, method;
    int64_t id;
    std::string body;
    int code;
    std::string msg;  // a prefix
  };
  // Sysop and ivy are owned by acme, so their refusals come from the account type and not from a
  // missing ownership. The codes differ by what is missing: an account acme doesn't own is a 404,
  // as if it weren't there, while a role it doesn't own is a 403. In the last case the name is a
  // number, so decoding fails in a body that also holds a password.
  const Case cases[] = {
      {"no password", "s-bob", "POST", 0, R"({"name":"nopass"})", 400, "password cannot be empty"},
      {"an administrator giving a role", "s-root", "POST", 0,
       R"({"name":"roled","password":"Pw-roled-1","role":{"id":20}})", 400,
       "system admin cannot apply role to account, use assign endpoint with role instead"},
      {"an impersonating administrator giving a role", "s-root-imp", "POST", 0,
       R"({"name":"roled","password":"Pw-roled-1","role":{"id":20}})", 400,
       "system admin cannot apply role to account, use assign endpoint with role instead"},
      {"a system administrator account", "s-bob", "PUT", 13, R"({"name":"sysop"})", 400,
       "cannot update system admin account via API"},
      {"an identity-provider account", "s-bob", "PUT", 12, R"({"name":"ivy"})", 400,
       "cannot update IDP account via API"},
      {"an account acme does not own", "s-bob", "PUT", 9, R"({"name":"dave"})", 404, "id 9 not found"},
      {"a role acme does not own", "s-bob", "POST", 0, R"({"name":"r21","password":"Pw-r21-1","role":{"id":21}})",
       403, "access denied to type role with id 21"},
      {"a reader", "s-carol", "POST", 0, R"({"name":"c1","password":"Pw-c1-1"})", 403, "access denied to account"},
      {"an organisation that is gone", "s-root-gone-org", "POST", 0, R"({"name":"orphan","password":"Pw-orphan-1"})",
       404, "failed to get org from db, no rows in result set"},
      {"a body that does not decode", "s-bob", "POST", 0, R"({"name":5,"password":"Sw0rdfish-Secret-77"})", 400,
       "req not valid, "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-acc-refused-{}", n++);
    const std::string before = Snapshot();
    // Created before the call, so the capture covers what the server logs while handling it.
    LogCapture logs;
    const std::string raw =
        CallRaw("apiHandler.CreateUpdateAccount", Envelope(c.uid, c.method, c.id, c.body, {}, trace));
    const nlohmann::json got = nlohmann::json::parse(raw, nullptr, false);
    EXPECT_EQ(Code(got), c.code) << raw;
    EXPECT_TRUE(Msg(got).starts_with(c.msg)) << Msg(got);
    EXPECT_EQ(Snapshot(), before);
    // The actual message is passed on, since c.msg may be just its beginning. The session's
    // Impersonate flag decides whether the audit text must carry the prefix.
    ExpectOnlyErrorAudit(trace, Msg(got), Session(c.uid).Impersonate);
    // The search uses a fragment of the password, so a shortened copy in an error text would be
    // found too.
    EXPECT_EQ(raw.find("Sw0rdfish"), std::string::npos);
    EXPECT_EQ(logs.Text().find("Sw0rdfish"), std::string::npos);
  }
  // Looks through the whole audit table once the cases are done, whatever trace a row was written
  // under.
  EXPECT_EQ(Value("SELECT count(*) FROM log_entries WHERE msg LIKE '%Sw0rdfish%'"), "0");
}

TEST_F(AccountAPITest, Delete) {
  struct Case {
    std::string name, uid;
    int64_t id;
  };
  // Neither rights nor ownership are enough for a delete: bob may write accounts and acme owns
  // gina, yet he gets a 403, and so does an administrator while impersonating. A system
  // administrator account can't be deleted even by root acting as itself.
  const Case refused[] = {
      {"an organisation session", "s-bob", 15},
      {"a system administrator account", "s-root", 13},
      {"an impersonating administrator", "s-root-imp", 15},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string before = Snapshot();
    const nlohmann::json got = Call("apiHandler.DeleteAccount", Envelope(c.uid, "DELETE", c.id));
    EXPECT_EQ(Code(got), 403) << got.dump();
    EXPECT_EQ(Msg(got), "access denied");
    EXPECT_EQ(Snapshot(), before);
  }

  const nlohmann::json got =
      Call("apiHandler.DeleteAccount", Envelope("s-root", "DELETE", 15, std::nullopt, {}, "trace-acc-delete"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  // Gina was seeded with a row in each of these five tables, so every zero shows that the delete
  // removed something and not that nothing was there.
  EXPECT_EQ(Value("SELECT concat_ws('/', (SELECT count(*) FROM accounts WHERE id = 15), "
                  "(SELECT count(*) FROM org_accounts WHERE account_id = 15), "
                  "(SELECT count(*) FROM perms WHERE account_id = 15), "
                  "(SELECT count(*) FROM sessions WHERE account_id = 15), "
                  "(SELECT count(*) FROM ownerships WHERE resource_type = 'account' AND resource_id = 15))"),
            "0/0/0/0/0");
  EXPECT_EQ(AuditTexts("trace-acc-delete"), std::vector<std::string>{"delete account gina(15)"});
  // Repeating the delete gives a 404, so a caller can't take a second attempt for a success.
  const nlohmann::json gone = Call("apiHandler.DeleteAccount", Envelope("s-root", "DELETE", 15));
  EXPECT_EQ(Code(gone), 404) << gone.dump();
  EXPECT_EQ(Msg(gone), "id 15 not found");
}

TEST_F(AccountAPITest, LockAndUnlock) {
  // Reads as locked flag, slash, number of sessions: "f/2" is an unlocked frank with his two
  // seeded sessions.
  const std::string frank = "SELECT format('%s/%s', locked, (SELECT count(*) FROM sessions WHERE account_id = 14)) "
                            "FROM accounts WHERE id = 14";
  ASSERT_EQ(Value(frank), "f/2");
  // Account 7 is bob's own. Both handlers refuse it with the same text, which speaks of locking
  // even for an unlock.
  for (const char* handler : {"apiHandler.LockAccount", "apiHandler.UnlockAccount"}) {
    SCOPED_TRACE(handler);
    const std::string before = Snapshot();
    const nlohmann::json got = Call(handler, Envelope("s-bob", "PUT", 7));
    EXPECT_EQ(Code(got), 400) << got.dump();
    EXPECT_EQ(Msg(got), "cannot lock your own account");
    EXPECT_EQ(Snapshot(), before);
  }

  nlohmann::json got = Call("apiHandler.LockAccount", Envelope("s-bob", "PUT", 14, std::nullopt, {}, "trace-acc-lock"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  // Locking ends the account's sessions too, so both are gone at once and frank can't go on
  // working with an open one.
  EXPECT_EQ(Value(frank), "t/0");
  EXPECT_EQ(AuditTexts("trace-acc-lock"), std::vector<std::string>{"lock account frank(14)"});

  // Adds a session to the locked account so that the unlock has one to spare: "f/1" afterwards
  // shows that unlocking clears the flag and leaves sessions alone.
  Value("INSERT INTO sessions (uid, account_id, org_id, kind, expire) VALUES "
        "('s-frank-3', 14, 3, 1, NOW() + interval '1 day')");
  got = Call("apiHandler.UnlockAccount", Envelope("s-bob", "PUT", 14, std::nullopt, {}, "trace-acc-unlock"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(Value(frank), "f/1");
  EXPECT_EQ(AuditTexts("trace-acc-unlock"), std::vector<std::string>{"unlock account frank(14)"});

  // No kind of account is spared.
  for (int64_t id : {13, 19}) {
    SCOPED_TRACE(id);
    // Accounts 13 and 19 are a system administrator and an identity-provider account.
    // CreateUpdateAccount refuses updates to those types, whereas lock and unlock accept them.
    got = Call("apiHandler.LockAccount", Envelope("s-bob", "PUT", id));
    ASSERT_TRUE(got["Error"].is_null()) << got.dump();
    EXPECT_EQ(Value(fmt::format("SELECT locked FROM accounts WHERE id = {}", id)), "t");
    got = Call("apiHandler.UnlockAccount", Envelope("s-bob", "PUT", id));
    ASSERT_TRUE(got["Error"].is_null()) << got.dump();
    EXPECT_EQ(Value(fmt::format("SELECT locked FROM accounts WHERE id = {}", id)), "f");
  }
}

// The sessions that cannot be removed are logged and left; the lock holds.
TEST_F(AccountAPITest, LockHoldsWhenTheSessionsCannotBeRemoved) {
  // The WHEN clause limits the refusal to hank's sessions, so deletes for other accounts still
  // work while the trigger exists.
  Value("CREATE TRIGGER account_api_keep_sessions BEFORE DELETE ON sessions FOR EACH ROW WHEN (OLD.account_id = 16) "
        "EXECUTE FUNCTION account_api_refuse()");
  LogCapture logs;
  const nlohmann::json got =
      Call("apiHandler.LockAccount", Envelope("s-bob", "PUT", 16, std::nullopt, {}, "trace-acc-lock-kept"));
  // Dropped before the first ASSERT, since a test that ended early would otherwise leave the
  // trigger in place for the tests after it.
  Value("DROP TRIGGER account_api_keep_sessions ON sessions");
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // "t/1" is the point of the test: the lock is stored although the session is still there. The
  // failed delete neither undoes the lock nor turns the reply into an error.
  EXPECT_EQ(Value("SELECT format('%s/%s', locked, (SELECT count(*) FROM sessions WHERE account_id = 16)) FROM "
                  "accounts WHERE id = 16"),
            "t/1");
  EXPECT_TRUE(logs.WaitFor("trace-acc-lock-kept failed to remove sessions for removed account .*refused"))
      << logs.Text();
  EXPECT_EQ(AuditTexts("trace-acc-lock-kept"), std::vector<std::string>{"lock account hank(16)"});
}

TEST_F(AccountAPITest, PasswordChange) {
  struct Case {
    std::string name, uid;
    int64_t id;
    std::string body;
    int code;
    std::string msg;
  };
  // The first three cases show the order of the checks. Account 9 isn't owned by acme and gives a
  // 404, while 8 passes that lookup and is then refused for not being the caller's. An identifier
  // of 0 doesn't stand for the caller; it is refused as well. Root and ivy name their own
  // accounts, so it is the account type that stops them.
  const Case cases[] = {
      {"another account of acme", "s-bob", 8, R"({"password":"Pw-other-1"})", 403,
       "can only accept password change for current user"},
      {"no identifier", "s-bob", 0, R"({"password":"Pw-other-1"})", 403,
       "can only accept password change for current user"},
      {"an account acme does not own", "s-bob", 9, R"({"password":"Pw-other-1"})", 404, "id 9 not found"},
      {"the administrator's own", "s-root", 1, R"({"password":"Pw-other-1"})", 400,
       "cannot update password for system admin account via API"},
      {"an identity-provider account's own", "s-ivy", 12, R"({"password":"Pw-other-1"})", 400,
       "password cannot be changed for IDP account"},
      {"no password", "s-erin", 11, R"({"name":"erin"})", 400, "password cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Snapshot();
    const nlohmann::json got = Call("apiHandler.UpdatePassword", Envelope(c.uid, "PUT", c.id, c.body));
    EXPECT_EQ(Code(got), c.code) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    EXPECT_EQ(Snapshot(), before);
  }

  // Read from the table and not written out, so the comparison holds whatever salt erin has at
  // this point.
  const std::string salt = Value("SELECT salt FROM accounts WHERE id = 11");
  const nlohmann::json got = Call("apiHandler.UpdatePassword",
                                  Envelope("s-erin", "PUT", 11, R"({"password":"Pw-erin-new"})", {}, "trace-acc-pw"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_NE(Value("SELECT salt FROM accounts WHERE id = 11"), salt);
  EXPECT_TRUE(PasswordVerifies(11, "Pw-erin-new"));
  // Both of erin's sessions survive: unlike a lock, a password change doesn't log the account out
  // elsewhere.
  EXPECT_EQ(Value("SELECT count(*) FROM sessions WHERE account_id = 11"), "2");
  EXPECT_EQ(AuditTexts("trace-acc-pw"), std::vector<std::string>{"Updated password for: erin(11)"});
}

TEST_F(AccountAPITest, Attributes) {
  // "theme" stands before "n" on purpose. Parsing and dumping with nlohmann's default object type
  // would sort the keys, so the text comparisons below notice a document that was rebuilt instead
  // of kept.
  const std::string doc = R"({"theme":"dark","n":[1,2]})";
  // The envelope names no account; the session alone decides whose attributes are written.
  nlohmann::json got =
      Call("apiHandler.StoreAttributes", Envelope("s-erin", "PUT", 0, doc, {}, "trace-acc-store"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  // The column holds bytes, hence convert_from. The stored text must equal the body character for
  // character.
  EXPECT_EQ(Value("SELECT convert_from(attributes, 'UTF8') FROM accounts WHERE id = 11"), doc);
  EXPECT_TRUE(AuditRows("trace-acc-store").empty());

  // Uses erin's other session, which shows that the attributes belong to the account and not to
  // the session that stored them. The raw reply is searched because parsing would lose the key
  // order.
  const std::string raw = CallRaw("apiHandler.RetrieveAttributes", Envelope("s-erin-2", "GET"));
  EXPECT_NE(raw.find("\"RespData\":" + doc), std::string::npos) << raw;

  got = Call("apiHandler.ReadAccount", Envelope("s-bob", "GET", 11));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"]["attributes"], nlohmann::json::parse(doc));
  EXPECT_EQ(got["RespData"].value("password", ""), "");

  got = Call("apiHandler.AllAccounts", Envelope("s-root", "GET"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // Root acting as itself sees the accounts of every organisation, so the count must match the
  // whole table.
  EXPECT_EQ(got["Count"], std::stoll(Value("SELECT count(*) FROM accounts")));
  for (const nlohmann::json& a : got["RespData"]) {
    // The list blanks the attributes even for erin, who has some stored by now; ReadAccount above
    // is where they are shown.
    EXPECT_EQ(a["attributes"], nlohmann::json::object()) << a.dump();
    EXPECT_EQ(a.value("password", ""), "");
    EXPECT_EQ(a.value("salt", ""), "");
  }
  got = Call("apiHandler.AllAccounts", Envelope("s-bob", "GET", 0, std::nullopt, {{"take", "x"}}));
  EXPECT_EQ(Code(got), 400) << got.dump();
  EXPECT_TRUE(Msg(got).starts_with("query failed: ")) << Msg(got);

  struct Case {
    std::string name, handler, uid;
    std::optional<std::string> body;
    int code;
    std::string msg;  // a prefix
  };
  // StoreAttributes takes objects, but not any object: a "name" that is a number is refused, while
  // the keys of doc were accepted. The last two cases use a session that doesn't exist and must
  // stop with a 401 in both handlers.
  const Case cases[] = {
      {"an array", "apiHandler.StoreAttributes", "s-erin", "[1,2]", 400, "req not valid, "},
      {"a number", "apiHandler.StoreAttributes", "s-erin", "7", 400, "req not valid, "},
      {"a numeric name", "apiHandler.StoreAttributes", "s-erin", R"({"name":1})", 400, "req not valid, "},
      {"an empty body", "apiHandler.StoreAttributes", "s-erin", std::nullopt, 400, "invalid JSON body"},
      {"an unknown session storing", "apiHandler.StoreAttributes", "s-nobody", doc, 401, ""},
      {"an unknown session reading", "apiHandler.RetrieveAttributes", "s-nobody", std::nullopt, 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    got = Call(c.handler, Envelope(c.uid, "PUT", 0, c.body));
    EXPECT_EQ(Code(got), c.code) << got.dump();
    EXPECT_TRUE(Msg(got).starts_with(c.msg)) << Msg(got);
    // Checked after the reading case as well: nothing in this table may replace the document
    // stored at the start of the test.
    EXPECT_EQ(Value("SELECT convert_from(attributes, 'UTF8') FROM accounts WHERE id = 11"), doc);
  }
}

// A statement the database refuses ends the call with its text and rolls
// back everything the call wrote.
TEST_F(AccountAPITest, WriteFailures) {
  struct Case {
    std::string name, trigger, handler, uid, method;
    int64_t id;
    std::string body;
    std::string msg;  // a prefix
  };
  // P0001 is the SQLSTATE PostgreSQL gives a plain RAISE EXCEPTION, which is what
  // account_api_refuse does.
  const std::string refused = "ERROR: refused (SQLSTATE P0001)";
  // The trigger column picks the statement that fails. "The default set" and "the membership"
  // matter most for the rollback: they fail on a later table, when the account itself has already
  // been written, and the snapshot must still come out unchanged.
  const Case cases[] = {
      {"the insert", "BEFORE INSERT ON accounts", "apiHandler.CreateUpdateAccount", "s-bob", "POST", 0,
       R"({"name":"zed","password":"Pw-zed-1"})", "db error while updating account zed, " + refused},
      {"the default set", "BEFORE INSERT ON perms", "apiHandler.CreateUpdateAccount", "s-bob", "POST", 0,
       R"({"name":"zed","password":"Pw-zed-1"})", "db error while adding perms, save permissions failed, " + refused},
      {"the membership", "BEFORE INSERT ON org_accounts", "apiHandler.CreateUpdateAccount", "s-bob", "PUT", 18,
       R"({"name":"judy"})", "db error while updating org role for account: judy(18), " + refused},
      {"the lock", "BEFORE UPDATE ON accounts", "apiHandler.LockAccount", "s-bob", "PUT", 14, "",
       "db error, when updating account frank(14), " + refused},
      {"the password", "BEFORE UPDATE ON accounts", "apiHandler.UpdatePassword", "s-erin", "PUT", 11,
       R"({"password":"Pw-erin-2"})", "db error while updating password for account erin(11), " + refused},
      {"the attributes", "BEFORE UPDATE ON accounts", "apiHandler.StoreAttributes", "s-erin", "PUT", 0,
       R"({"theme":"light"})", refused},
      {"the delete", "BEFORE DELETE ON accounts", "apiHandler.DeleteAccount", "s-root", "DELETE", 14, "",
       "db error while deleting account (14)frank, failed to delete id 14: " + refused},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-acc-fail-{}", n++);
    // The table is the last word of the clause: "BEFORE INSERT ON org_accounts" gives
    // "org_accounts". DROP TRIGGER needs it by itself, so a clause in this table must end with the
    // table's name.
    const std::string table = c.trigger.substr(c.trigger.rfind(' ') + 1);
    const std::string before = Snapshot();
    // FOR EACH ROW fires when a row is really touched, so a case must name an account that exists
    // or a statement that matched nothing would go through.
    Value(fmt::format("CREATE TRIGGER account_api_refusal {} FOR EACH ROW EXECUTE FUNCTION account_api_refuse()",
                      c.trigger));
    const nlohmann::json got =
        Call(c.handler, Envelope(c.uid, c.method, c.id, c.body.empty() ? std::nullopt : std::optional(c.body), {},
                                 trace));
    // Dropped within the same round because the cases share one trigger name, and several of them
    // use the accounts table, where a second CREATE TRIGGER of that name would fail.
    Value(fmt::format("DROP TRIGGER account_api_refusal ON {}", table));
    EXPECT_EQ(Code(got), 500) << got.dump();
    EXPECT_EQ(Msg(got), c.msg);
    EXPECT_EQ(Snapshot(), before);
    ExpectOnlyErrorAudit(trace, c.msg);
  }
}

// The caller's organisation that cannot be read for a reason other than
// its absence is the server's failure, not a missing organisation.
TEST_F(AccountAPITest, AnOrganisationReadFailureIsTheServers) {
  // Wraps the suite's own database, so the seeded rows are there and the single read chosen below
  // is what fails.
  auto hooked = std::make_shared<dbl::testing::HookedPool>(db().db);
  hooked->hookTransactions = true;
  // Matches on how the statement begins, so the session and account lookups before it still work.
  // An empty Error lets a statement through. Should the organisation query start differently one
  // day, nothing would fail and the call would be accepted.
  hooked->hook.fail = [](std::string_view sql) {
    return sql.starts_with("SELECT orgs.") ? helpers::Error::New("connection lost") : helpers::Error();
  };
  dbl::DBL handle;
  ASSERT_FALSE(handle.InitFromDB(hooked, "test", false));
  // This server works on the hooked handle, so the request has to go through served.Call and not
  // the fixture's Call. The handle is declared first and therefore outlives the server that uses
  // it.
  OwnHandleServer served(handle, {"apiHandler.CreateUpdateAccount"});
  const std::string before = Snapshot();
  const nlohmann::json got = served.Call("apiHandler.CreateUpdateAccount",
                                         Envelope("s-bob", "PUT", 18, R"({"name":"judy"})"));
  // The same message prefix comes with a 404 in CreateAndUpdateRefusals, where the cause is "no
  // rows in result set". Here the cause is a lost connection, and the code must be 500.
  EXPECT_EQ(Code(got), 500) << got.dump();
  EXPECT_EQ(Msg(got), "failed to get org from db, connection lost");
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace tulmar::tulmar::testing
