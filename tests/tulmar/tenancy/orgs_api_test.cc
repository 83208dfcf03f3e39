// The organisation API through the server's own dispatch rows on the real
// bus and PostgreSQL, with the loopback identity provider serving the
// manifests: list and read, create and update by each kind of caller, the
// provider, delete, membership, lock and the MFA switches, with their
// refusals. A refused call writes nothing but its error audit row; no reply
// or log line carries the provider's client secret.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "idp_fixture.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/tenancy/default_perms.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

// On top of the tenancy: initech 60 owns a tag and two private tokens;
// umbrella 61 only its members uma 63 and umbrella-sso 62 (identity
// provider), its provider 64, a perms row and a session; hooli 65 an
// ownership row that cannot be read; vandelay 70 is locked, with olga 71
// writing it by explicit rights; pendant 72 and lockable 76 are for the
// administrator. quinn 73 is acme's account without membership, rita 74
// nobody's, ike-sso 75 an identity-provider account; provider 80 belongs to
// no organisation and is acme's to take; provider 81 and account 77 do not
// read (a NULL where the server never writes one); acme owns its member dave, as
// every member of an organisation read must be. carol holds an explicit write on
// "org" in acme besides her role.
constexpr std::string_view kOrgAPISQL = R"sql(
UPDATE orgs SET locked = false, access_ttl = 3600000000000, refresh_ttl = 7200000000000 WHERE id IN (3, 5);
INSERT INTO orgs (id, name, locked, access_ttl, refresh_ttl) VALUES
  (60, 'initech', false, 0, 0), (61, 'umbrella', false, 0, 0), (65, 'hooli', false, 0, 0),
  (70, 'vandelay', true, 0, 0), (72, 'pendant', false, 0, 0), (76, 'lockable', false, 0, 0);
SELECT setval(pg_get_serial_sequence('orgs', 'id'), 1000);
INSERT INTO accounts (id, name, account_type, uid, password, salt, locked, attributes) VALUES
  (62, 'umbrella-sso', 3, 'sso-61', '', '', false, '{}'), (63, 'uma', 2, '', '', '', false, '{}'),
  (71, 'olga', 2, '', '', '', false, '{}'), (73, 'quinn', 2, '', '', '', false, '{}'),
  (74, 'rita', 2, '', '', '', false, '{}'), (75, 'ike-sso', 3, 'sso-5', '', '', false, '{}'),
  (77, NULL, 2, '', '', '', false, '{}');
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (61, 62, 0), (61, 63, 0), (70, 71, 0);
INSERT INTO idps (id, org_id, client_id, client_secret, base_url, scopes, identifier, role_required,
                  created_at, updated_at) VALUES
  (64, 61, 'umbrella-ui', 's-umbrella-64', 'http://127.0.0.1:9/idp/manifest.json', '', 'groups', false, NOW(), NOW()),
  (80, 0, 'spare-ui', 's-spare-80', 'http://127.0.0.1:9/idp/manifest.json', '', 'groups', false, NOW(), NOW()),
  (81, NULL, NULL, '', '', '', 'groups', false, NOW(), NOW());
INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES
  ('agent', 63, 61, true, false), ('org', 8, 3, true, true);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (140, 's-uma', 63, 61, 1, false, 0, '', '', NOW() + interval '1 day'),
  (141, 's-olga', 71, 70, 1, false, 0, '', '', NOW() + interval '1 day'),
  (142, 's-dave', 9, 3, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('org', 3, 1, 3), ('org', 5, 1, 5), ('org', 60, 1, 60), ('tag', 601, 1, 60), ('privatetoken', 602, 1, 60),
  ('privatetoken', 603, 1, 60), ('org', 61, 1, 61), ('account', 62, 1, 61), ('account', 63, 1, 61),
  ('idp', 64, 1, 61), ('session', 140, 63, 61), ('org', 65, 1, 65), ('tag', NULL, 1, 65), ('tag', 66, 1, 65),
  ('org', 70, 1, 70), ('account', 71, 1, 70), ('org', 72, 1, 72), ('org', 76, 1, 76), ('account', 73, 1, 3),
  ('idp', 80, 1, 3), ('account', 75, 1, 5), ('account', 9, 1, 3);
CREATE FUNCTION org_api_refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.access_ttl = 77000000000 THEN RAISE EXCEPTION 'refused at commit'; END IF;
  RETURN NULL;
END $$;
CREATE CONSTRAINT TRIGGER org_api_refuse_at_commit AFTER UPDATE ON orgs
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION org_api_refuse_at_commit();
)sql";

// Names served on the bus for the suite and checked against the registered handlers in
// EveryHandlerHasItsRow. Create and update share apiHandler.CreateUpdateOrg, so these ten names
// stand for eleven subjects.
const char* const kOrgHandlers[] = {
    "apiHandler.AllOrgs",          "apiHandler.ReadOrg",            "apiHandler.CreateUpdateOrg",
    "apiHandler.DeleteOrg",        "apiHandler.AssignOrgAccount",   "apiHandler.UnassignOrgAccount",
    "apiHandler.LockOrg",          "apiHandler.UnlockOrg",          "apiHandler.EnableOrgMFA",
    "apiHandler.DisableOrgMFA"};

// What a refused call must leave as it was.
constexpr std::string_view kOrgAPISnapshot =
    "SELECT concat_ws('/', (SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM orgs t), "
    "(SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM accounts t), "
    "(SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM org_accounts t), "
    "(SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM idps t), "
    "(SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM ownerships t), "
    "(SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM perms t), "
    "(SELECT md5(string_agg(t::text, ',' ORDER BY t::text)) FROM sessions t))";

// Shares one seeded database, one set of served handlers and one identity provider among its
// tests. The seed is written once for the suite and not per test, so a test that changes or
// deletes a row must not take it from under another: deletes use organisations 60, 61 and 65,
// renames 72 and locks 76.
class OrgAPITest : public APIBusTest {
 protected:
  // The base suite goes first because the seed needs its database. A failing step stores its text
  // in error_ and returns, so no organisation handler is served on a half-built setup.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // olga's rights in vandelay: every type an organisation names.
    const std::string grants = fmt::format(
        "INSERT INTO perms (resource_type, account_id, org_id, read, write) "
        "SELECT t, 71, 70, true, true FROM unnest(ARRAY['{}']) t",
        fmt::join(TypesIn<ds::Org>(), "','"));
    // The grants are appended to the seed because they refer to account 71 and organisation 70,
    // which are inserted there. The join puts quotes and commas between the names: two types a and
    // b become ARRAY['a','b'], and unnest turns them into one row each.
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kOrgAPISQL) + grants); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    auto f = testsupport::IDPFixture::Start(false);
    if (!f.ok()) {
      error_ = f.err().text();
      return;
    }
    idp_ = std::move(f).value();
    for (const char* name : kOrgHandlers) ServeRow(name);
  }
  // The provider is released before the base suite is torn down, and not at process exit with the
  // other statics.
  static void TearDownTestSuite() {
    idp_.reset();
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    // Stops the test when the suite setup failed; idp_ would still be null in the next line.
    ASSERT_TRUE(error_.empty()) << error_;
    // Undoes switches left by an earlier test, such as the manifest keys that the Provider test
    // omits.
    ASSERT_FALSE(idp_->Reset());
    // bob writes organisations and accounts (and what they name) in acme.
    std::vector<std::string> types = TypesIn<ds::Org>();
    // Adds only the account types that the organisation list lacks, so a type named by both is not
    // added a second time.
    for (const std::string& t : TypesIn<ds::Account>())
      if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
    SetBobPerms(Rights({}, types));
  }

  // Hashes seven tables into one string. Rows are sorted by their text, so a changed value shows
  // but a changed physical order does not. The audit log is not among the tables, which lets a
  // refused call write its error row and still compare equal.
  static std::string Snapshot() { return Value(std::string(kOrgAPISnapshot)); }
  // Builds a request body with locked false and lifetimes as text such as "1h". A test about the
  // locked flag edits or erases that key afterwards.
  static nlohmann::json Org(const std::string& name, const std::string& access, const std::string& refresh) {
    return {{"name", name}, {"locked", false}, {"accessTTL", access}, {"refreshTTL", refresh}};
  }
  // A call that must be refused with `code` and `msg`, change nothing and
  // leave the error's audit row alone.
  static void ExpectRefused(const std::string& handler, const std::string& envelope, std::string_view trace,
                            int code, const std::string& msg) {
    // Taken right before the call, so changes made earlier in the same test do not count against
    // it.
    const std::string before = Snapshot();
    const nlohmann::json got = Call(handler, envelope);
    EXPECT_EQ(ReplyCode(got), code) << got.dump();
    EXPECT_EQ(Msg(got), msg);
    EXPECT_EQ(Snapshot(), before);
    // Rows are found by trace, so a refused call needs a trace that no other call uses; a reused
    // one would find two rows and fail the size check.
    const std::vector<ds::LogEntry> rows = AuditRows(trace, 1);
    // Has to stop here when no row was found, since rows[0] is read next.
    ASSERT_EQ(rows.size(), 1u) << trace;
    EXPECT_EQ(rows[0].Severity, ds::SeverityLevel::Error);
  }
  // An envelope with a JSON body.
  static std::string WithBody(std::string_view uid, std::string_view method, int64_t id, const nlohmann::json& body,
                              std::string_view trace) {
    // A null body becomes no body at all and not the text "null".
    return Envelope(uid, method, id, body.is_null() ? std::nullopt : std::optional(body.dump()), {}, trace);
  }

  // Owned by the suite and shared by its tests; null until the seed has been written.
  static std::unique_ptr<testsupport::IDPFixture> idp_;
  // Empty when the suite setup succeeded, otherwise the text of the step that failed.
  static std::string error_;
};

std::unique_ptr<testsupport::IDPFixture> OrgAPITest::idp_;
std::string OrgAPITest::error_;

TEST_F(OrgAPITest, EveryHandlerHasItsRow) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  std::vector<std::string> rows;
  for (const Binding& row : DispatchTable(gens, "h18"))
    if (row.subject.starts_with("v1.tulmar.org.") && row.subject != "v1.tulmar.org.callback")
      rows.push_back(row.subject + " " + row.handler);
  // Sorted by text, so the comparison does not depend on the order of the dispatch table.
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "v1.tulmar.org.all apiHandler.AllOrgs",
                      "v1.tulmar.org.assign apiHandler.AssignOrgAccount",
                      "v1.tulmar.org.create apiHandler.CreateUpdateOrg",
                      "v1.tulmar.org.delete apiHandler.DeleteOrg",
                      "v1.tulmar.org.lock apiHandler.LockOrg",
                      "v1.tulmar.org.read apiHandler.ReadOrg",
                      "v1.tulmar.org.requiremfa apiHandler.EnableOrgMFA",
                      "v1.tulmar.org.unassign apiHandler.UnassignOrgAccount",
                      "v1.tulmar.org.unlock apiHandler.UnlockOrg",
                      "v1.tulmar.org.unrequiremfa apiHandler.DisableOrgMFA",
                      "v1.tulmar.org.update apiHandler.CreateUpdateOrg",
                  }));
  // The table refers to handlers by name, so a matching row does not yet show that the name is
  // registered. This second half does.
  Handlers h;
  api::RegisterAPIHandlers(h, api());
  for (const char* name : kOrgHandlers) EXPECT_TRUE(h.Has(name)) << name;
}

TEST_F(OrgAPITest, ListAndRead) {
  nlohmann::json got = Call("apiHandler.AllOrgs", Envelope("s-bob", "GET"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // The count covers just what the caller may see: bob's session is in acme, while the seed holds
  // many more organisations.
  EXPECT_EQ(got["Count"], 1);
  ASSERT_EQ(got["RespData"].size(), 1u);
  EXPECT_EQ(got["RespData"][0]["name"], "acme");

  // The administrator sees more than one organisation, so it is the name filter that narrows the
  // list to umbrella, whose provider is 64.
  got = Call("apiHandler.AllOrgs", Envelope("s-root", "GET", 0, std::nullopt, {{"name", "umbrella"}}));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["Count"], 1);
  ASSERT_EQ(got["RespData"].size(), 1u);
  EXPECT_EQ(got["RespData"][0]["idp"]["id"], 64);
  // value() gives the default for a missing key too, so an omitted secret and a blanked one both
  // pass.
  EXPECT_EQ(got["RespData"][0]["idp"].value("clientSecret", ""), "");

  // A take that is no number is answered as a bad request. Only the start of the message is
  // pinned.
  got = Call("apiHandler.AllOrgs", Envelope("s-bob", "GET", 0, std::nullopt, {{"take", "x"}}));
  EXPECT_EQ(ReplyCode(got), 400) << got.dump();
  EXPECT_TRUE(Msg(got).starts_with("query failed: ")) << Msg(got);

  got = Call("apiHandler.ReadOrg", Envelope("s-bob", "GET", 3));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"]["name"], "acme");
  got = Call("apiHandler.ReadOrg", Envelope("s-root", "GET", 5));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // The column holds nanoseconds: the seeded 3600000000000 is 3600 seconds, which the reply writes
  // as 1h0m0s.
  EXPECT_EQ(got["RespData"]["accessTTL"], "1h0m0s");
  // A session reaches only its own organisation.
  got = Call("apiHandler.ReadOrg", Envelope("s-bob", "GET", 5));
  // Organisation 5 exists, as the read by s-root above shows, yet bob gets the not-found answer
  // and not a 403.
  EXPECT_EQ(ReplyCode(got), 404) << got.dump();
  EXPECT_EQ(Msg(got), "id 5 not found");
}

TEST_F(OrgAPITest, CreateOnlyBySystemAdministrator) {
  const nlohmann::json got =
      Call("apiHandler.CreateUpdateOrg", WithBody("s-root", "POST", 0, Org("newco", "1h", "2h"), "trace-org-create"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  const int64_t id = got["RespData"]["id"];
  // The seed sets the sequence to 1000, so the first generated id is 1001 and cannot clash with
  // the seeded ids.
  EXPECT_GT(id, 1000);
  EXPECT_EQ(got["RespData"]["name"], "newco");
  EXPECT_EQ(got["RespData"]["refreshTTL"], "2h0m0s");
  // format prints booleans as t or f. 1h is stored as 3600 seconds times 1000000000, and
  // require_mfa comes out false although the request does not name it.
  EXPECT_EQ(Value(fmt::format("SELECT format('%s/%s/%s', locked, require_mfa, access_ttl) FROM orgs WHERE id = {}",
                              id)),
            "f/f/3600000000000");
  // Owned by itself on behalf of the caller's account.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(format('%s/%s', account_id, org_id), ',') FROM ownerships "
                              "WHERE resource_type = 'org' AND resource_id = {}",
                              id)),
            fmt::format("1/{}", id));
  EXPECT_EQ(AuditTexts("trace-org-create"),
            std::vector<std::string>{fmt::format("create new organization newco({})", id)});

  // s-root-imp is an impersonating administrator and is refused just as bob is, although the same
  // administrator succeeds above with a session of his own.
  for (const char* uid : {"s-bob", "s-root-imp"}) {
    SCOPED_TRACE(uid);
    const std::string trace = fmt::format("trace-org-create-{}", uid);
    ExpectRefused("apiHandler.CreateUpdateOrg", WithBody(uid, "POST", 0, Org("sneaky", "1h", "2h"), trace), trace,
                  403, "access denied");
  }
}

TEST_F(OrgAPITest, TokenLifetimes) {
  struct Case {
    std::string name, access, refresh;
    bool accepted;
  };
  // The cases sit on both sides of the limit. Equal lifetimes of 3600000000000 ns pass, while a
  // refresh lifetime of 3599999999999 ns, one nanosecond short, is refused.
  const Case cases[] = {
      {"ttl-equal", "1h", "1h", true},
      {"ttl-short", "1h", "59m59.999999999s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string trace = "trace-" + c.name;
    // POST with identifier 0 makes the accepted case a new organisation. It is named after the
    // case, so the query below can find it.
    const std::string envelope = WithBody("s-root", "POST", 0, Org(c.name, c.access, c.refresh), trace);
    if (!c.accepted) {
      ExpectRefused("apiHandler.CreateUpdateOrg", envelope, trace, 400,
                    "refresh token ttl should be greater or equal to access token ttl");
      continue;
    }
    const nlohmann::json got = Call("apiHandler.CreateUpdateOrg", envelope);
    ASSERT_TRUE(got["Error"].is_null()) << got.dump();
    // A difference of 0 shows that the refresh lifetime was stored as sent and not raised above
    // the access lifetime.
    EXPECT_EQ(Value(fmt::format("SELECT refresh_ttl - access_ttl FROM orgs WHERE name = '{}'", c.name)),
              "0");
  }
}

TEST_F(OrgAPITest, UpdateByOrganisationAdministrator) {
  const std::string fields = "SELECT format('%s/%s/%s/%s/%s', name, locked, require_mfa, access_ttl, refresh_ttl) "
                             "FROM orgs WHERE id = 3";
  // Name and locked repeat the stored values, since a change to either is refused further down.
  // Only the lifetimes differ.
  const nlohmann::json got = Call("apiHandler.CreateUpdateOrg",
                                  WithBody("s-bob", "PUT", 3, Org("acme", "30m", "45m"), "trace-org-admin-update"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"]["id"], 3);
  EXPECT_EQ(got["RespData"]["accessTTL"], "30m0s");
  EXPECT_EQ(got["RespData"]["refreshTTL"], "45m0s");
  // 30m is 1800 seconds and 45m is 2700 seconds, each times 1000000000.
  EXPECT_EQ(Value(fields), "acme/f/f/1800000000000/2700000000000");
  EXPECT_EQ(AuditTexts("trace-org-admin-update"), std::vector<std::string>{"update organization acme(3)"});

  struct Case {
    std::string name, uid;
    int64_t id;
    nlohmann::json body;
  };
  // vandelay is stored as locked. A body without the key counts as locked false, so leaving it out
  // would unlock the organisation and is refused like an explicit change.
  nlohmann::json unlocked = Org("vandelay", "1h", "1h");
  unlocked.erase("locked");
  nlohmann::json locking = Org("acme", "1h", "1h");
  locking["locked"] = true;
  // bob and olga both hold write rights in their organisations, so these refusals come from the
  // rule about name and lock and not from a missing permission. That is why the exact message is
  // compared as well as the 403.
  const Case refused[] = {
      {"another name", "s-bob", 3, Org("acme-2", "1h", "1h")},
      {"locking", "s-bob", 3, locking},
      {"no locked for a locked organisation", "s-olga", 70, unlocked},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string trace = "trace-org-admin-" + c.name;
    ExpectRefused("apiHandler.CreateUpdateOrg", WithBody(c.uid, "PUT", c.id, c.body, trace), trace, 403,
                  "only system admin can change organization name or locked state");
  }
}

// The reply goes out after the commit: a commit that fails is the call's
// one answer.
TEST_F(OrgAPITest, FailedCommitIsTheOnlyReply) {
  const std::string before = Snapshot();
  // 1m17s is 77 seconds, or 77000000000 ns, the value the seeded trigger refuses. The trigger is
  // deferred, so the UPDATE itself succeeds and the error comes up only at commit. Any other
  // access lifetime would commit normally and test nothing here.
  const nlohmann::json got = Call("apiHandler.CreateUpdateOrg",
                                  WithBody("s-bob", "PUT", 3, Org("acme", "1m17s", "2h"), "trace-org-commit"));
  EXPECT_EQ(ReplyCode(got), 500) << got.dump();
  EXPECT_NE(Msg(got).find("refused at commit"), std::string::npos) << got.dump();
  EXPECT_EQ(Snapshot(), before);
  // A single row with error severity: no audit row of a successful update stands beside it under
  // this trace.
  const std::vector<ds::LogEntry> rows = AuditRows("trace-org-commit", 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Severity, ds::SeverityLevel::Error);
}

TEST_F(OrgAPITest, UpdateBySystemAdministrator) {
  nlohmann::json got = Call("apiHandler.CreateUpdateOrg",
                            WithBody("s-root", "PUT", 72, Org("pendant-2", "1h", "2h"), "trace-org-rename"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // The administrator's PUT answers with an empty string, unlike his POST or bob's PUT, which
  // return the organisation.
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(Value("SELECT format('%s/%s', name, access_ttl) FROM orgs WHERE id = 72"), "pendant-2/3600000000000");
  EXPECT_EQ(AuditTexts("trace-org-rename"), std::vector<std::string>{"update organization pendant-2(72)"});

  // Without an identifier the stored record is empty: a new organisation.
  got = Call("apiHandler.CreateUpdateOrg", WithBody("s-root", "PUT", 0, Org("put-new", "1h", "2h"), "trace-org-put"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  const std::string id = Value("SELECT id FROM orgs WHERE name = 'put-new'");
  // The audit text says update for this PUT although a new row was made. The id is read from the
  // database because the reply does not carry it.
  EXPECT_EQ(AuditTexts("trace-org-put"), std::vector<std::string>{fmt::format("update organization put-new({})", id)});

  struct Case {
    std::string name;
    int64_t id;
    nlohmann::json body;
    std::string msg;
  };
  // The message names the stored record and not the request. With identifier 0 that record is
  // empty and prints as (0); for 72 it shows pendant-2, so this case depends on the rename at the
  // start of the test.
  const Case refused[] = {
      {"taken", 0, Org("acme", "1h", "2h"), "name acme is already taken for organization (0)"},
      {"taken-update", 72, Org("globex", "1h", "2h"), "name globex is already taken for organization pendant-2(72)"},
      {"empty", 72, Org("", "1h", "2h"), "name cannot be empty"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string trace = "trace-org-name-" + c.name;
    // Identifier 0 is sent as a POST, the others as a PUT. An empty name is answered with 400,
    // while a taken name comes back as 500.
    ExpectRefused("apiHandler.CreateUpdateOrg", WithBody("s-root", c.id ? "PUT" : "POST", c.id, c.body, trace),
                  trace, c.msg == "name cannot be empty" ? 400 : 500, c.msg);
  }
}

TEST_F(OrgAPITest, Provider) {
  struct Case {
    std::string name, uid;
    nlohmann::json idp;
    nlohmann::json omit;  // manifest keys the provider leaves out
    int code;
    std::string msg;
  };
  const std::string manifest = idp_->ManifestURL();
  // Provider 999 does not exist and 81 has NULL columns that cannot be read; both get the same
  // answer, which names just the id. The third case sends a new provider whose manifest lacks its
  // token endpoint.
  const Case refused[] = {
      {"unknown provider", "s-root", {{"id", 999}}, nlohmann::json::array(), 403, "failed to get IDP(999)"},
      {"unreadable provider", "s-root", {{"id", 81}}, nlohmann::json::array(), 403, "failed to get IDP(81)"},
      {"no token endpoint",
       "s-root",
       {{"clientId", "acme-ui"}, {"clientSecret", "s3cr3t-refused"}, {"baseURL", manifest}},
       {"token_endpoint"},
       400,
       "wrong IDP base url provided: invalid OpenID manifest, no valid token endpoint found"},
  };
  // Opened before the first call, so the secret checks at the end cover the log lines of the
  // refused calls and the accepted one alike.
  LogCapture log;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // An empty list leaves the manifest whole; the third case takes token_endpoint out of it.
    ASSERT_FALSE(idp_->Switch({{"omit", c.omit}}));
    // The name differs from the stored one, so an update written before the provider was refused
    // would show in the snapshot.
    nlohmann::json body = Org("any-name", "1h", "2h");
    body["idp"] = c.idp;
    const std::string trace = "trace-org-idp-" + c.name;
    ExpectRefused("apiHandler.CreateUpdateOrg", WithBody(c.uid, "PUT", 72, body, trace), trace, c.code, c.msg);
  }
  // The last case left token_endpoint switched off, and the accepted call below needs a complete
  // manifest.
  ASSERT_FALSE(idp_->Reset());

  // acme's administrator takes the spare provider with a valid manifest.
  nlohmann::json body = Org("acme", "1h", "2h");
  body["idp"] = {{"id", 80}, {"clientId", "acme-ui"}, {"clientSecret", "s3cr3t-taken"}, {"baseURL", manifest}};
  // The raw text is kept because the search for secrets has to cover the whole reply and not just
  // the fields checked after parsing.
  const std::string raw = CallRaw("apiHandler.CreateUpdateOrg", WithBody("s-bob", "PUT", 3, body, "trace-org-idp"));
  const nlohmann::json got = nlohmann::json::parse(raw, nullptr, false);
  ASSERT_TRUE(got["Error"].is_null()) << raw;
  EXPECT_EQ(got["RespData"]["idp"]["id"], 80);
  EXPECT_EQ(got["RespData"]["idp"].value("clientSecret", ""), "");
  // Only the move is written, none of the provider's own columns.
  EXPECT_EQ(Value("SELECT format('%s/%s/%s', org_id, client_id, client_secret) FROM idps WHERE id = 80"),
            "3/spare-ui/s-spare-80");
  // In order: the secret sent with the accepted call, the one sent with a refused call, and the
  // one already stored for provider 80.
  for (const char* secret : {"s3cr3t-taken", "s3cr3t-refused", "s-spare-80"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.Count(secret), 0u) << secret;
  }
}

TEST_F(OrgAPITest, Delete) {
  // Write rights in acme do not allow bob to delete it, and an impersonating administrator is
  // refused in the next call. acme has to survive both, as other tests use it.
  ExpectRefused("apiHandler.DeleteOrg", Envelope("s-bob", "DELETE", 3, std::nullopt, {}, "trace-org-del-bob"),
                "trace-org-del-bob", 403, "access denied");
  ExpectRefused("apiHandler.DeleteOrg", Envelope("s-root-imp", "DELETE", 3, std::nullopt, {}, "trace-org-del-imp"),
                "trace-org-del-imp", 403, "access denied");

  const std::string before = Snapshot();
  // initech has four ownership rows, but the row for the organisation itself is not counted: tag
  // 601 and the private tokens 602 and 603 make up the 3 of the message.
  nlohmann::json got = Call("apiHandler.DeleteOrg", Envelope("s-root", "DELETE", 60));
  EXPECT_EQ(ReplyCode(got), 400) << got.dump();
  const std::string msg = Msg(got);
  EXPECT_TRUE(msg.starts_with("organization have 3 resources (")) << msg;
  EXPECT_TRUE(msg.ends_with(") delete them before removing organization")) << msg;
  // The two groups are looked for one by one, so their order is left open. The length check that
  // follows then shows that the message holds nothing beyond them.
  EXPECT_NE(msg.find("[tag IDs: 601] "), std::string::npos) << msg;
  EXPECT_NE(msg.find("[privatetoken IDs: 602,603] "), std::string::npos) << msg;
  EXPECT_EQ(msg.size(), std::string("organization have 3 resources ([tag IDs: 601] [privatetoken IDs: 602,603] ) "
                                    "delete them before removing organization")
                            .size());
  EXPECT_EQ(Snapshot(), before);

  // Members, provider, permissions and sessions go with it; a member that
  // is no identity-provider account stays as an account.
  got = Call("apiHandler.DeleteOrg", Envelope("s-root", "DELETE", 61, std::nullopt, {}, "trace-org-del"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  // Expected reading: organisation 61 is gone; of its two accounts only uma 63 is left,
  // umbrella-sso 62 having been deleted; then zero providers, permissions, sessions and ownership
  // rows.
  EXPECT_EQ(Value("SELECT concat_ws('/', (SELECT count(*) FROM orgs WHERE id = 61), "
                  "(SELECT string_agg(id::text, ',') FROM accounts WHERE id IN (62, 63)), "
                  "(SELECT count(*) FROM idps WHERE id = 64), (SELECT count(*) FROM perms WHERE org_id = 61), "
                  "(SELECT count(*) FROM sessions WHERE org_id = 61), "
                  "(SELECT count(*) FROM ownerships WHERE org_id = 61))"),
            "0/63/0/0/0/0");
  EXPECT_EQ(AuditTexts("trace-org-del"), std::vector<std::string>{"delete organization umbrella(61)"});
}

// A resource read that fails is no empty list: the delete stops there and
// the ownership rows of the live resources stay.
TEST_F(OrgAPITest, DeleteStopsWhenResourcesCannotBeRead) {
  LogCapture log;
  const std::string before = Snapshot();
  // hooli owns tag 66 and a tag row whose resource id is NULL. The NULL makes the read fail, so
  // the call ends with a 500 and must not treat the organisation as one without resources.
  const nlohmann::json got =
      Call("apiHandler.DeleteOrg", Envelope("s-root", "DELETE", 65, std::nullopt, {}, "trace-org-del-unread"));
  EXPECT_EQ(ReplyCode(got), 500) << got.dump();
  EXPECT_NE(Msg(got).find("NULL"), std::string::npos) << got.dump();
  EXPECT_EQ(Snapshot(), before);
  // The pattern asks for both the trace and the cause, so a failure logged for another call does
  // not satisfy it.
  EXPECT_TRUE(log.WaitFor("trace-org-del-unread failed to remove permissions for removed org .*NULL"));
  // The three are the row for hooli itself, the one with the NULL id and tag 66.
  EXPECT_EQ(Value("SELECT count(*) FROM ownerships WHERE org_id = 65"), "3");
}

TEST_F(OrgAPITest, Assign) {
  // Gives role, number of permissions and number of ownership rows, joined by slashes, so each
  // step below is one comparison.
  const std::string quinn =
      "SELECT concat_ws('/', (SELECT role_id FROM org_accounts WHERE org_id = 3 AND account_id = 73), "
      "(SELECT count(*) FROM perms WHERE org_id = 3 AND account_id = 73), "
      "(SELECT count(*) FROM ownerships WHERE resource_type = 'account' AND resource_id = 73 AND org_id = 3))";
  // concat_ws leaves out NULL. quinn has no membership row and so no role, which leaves two
  // values: 0 permissions and 1 ownership row from the seed.
  ASSERT_EQ(Value(quinn), "0/1");
  const size_t accountSet = accountDefaultPerms(ds::Account{}, ds::Org{}).size();
  const size_t adminSet = adminDefaultPerms(ds::Account{}, ds::Org{}).size();
  // Fixed here because the expected strings below spell the 5 out.
  ASSERT_EQ(accountSet, 5u);

  nlohmann::json got =
      Call("apiHandler.AssignOrgAccount", WithBody("s-bob", "PUT", 3, {{"id", 73}}, "trace-org-assign"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  // quinn is now a member with role 0, has the five permissions of the account set and a second
  // ownership row beside the seeded one.
  EXPECT_EQ(Value(quinn), "0/5/2");
  EXPECT_EQ(AuditTexts("trace-org-assign"),
            std::vector<std::string>{"assigned account quinn(73) to organization acme(3)"});

  // Another role: the role is replaced, no permission added.
  got = Call("apiHandler.AssignOrgAccount",
             WithBody("s-bob", "PUT", 3, {{"id", 73}, {"role", {{"id", 20}}}}, "trace-org-reassign"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // Role 20 replaces role 0 and the permissions stay at five, while the ownership rows go from 2
  // to 3.
  EXPECT_EQ(Value(quinn), "20/5/3");

  got = Call("apiHandler.AssignOrgAccount", WithBody("s-root", "PUT", 5, {{"id", 74}}, "trace-org-assign-root"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // Counting only rows with both read and write tells the two sets apart: the account set grants
  // read without write, so it would give 0 here.
  EXPECT_EQ(Value("SELECT count(*) FROM perms WHERE org_id = 5 AND account_id = 74 AND read AND write"),
            std::to_string(adminSet));

  struct Case {
    std::string name;
    nlohmann::json body;
    int code;
    std::string msg;
  };
  // The missing account 9999 and the unreadable 77, whose name is NULL, get the same reply. The
  // reply does not give the cause; the log does, and the check after the loop looks there for the
  // missing row.
  const Case refused[] = {
      {"role", {{"id", 9}, {"role", {{"id", 999}}}}, 400, "role with ID: 999, could not be found"},
      {"admin", {{"id", 1}}, 400, "system administrator cannot be assigned to an organization"},
      {"idp", {{"id", 75}}, 400, "cannot assign IDP user to org globex(5)"},
      {"unknown", {{"id", 9999}}, 404, "failed to get account from db"},
      {"unreadable", {{"id", 77}}, 404, "failed to get account from db"},
  };
  LogCapture log;
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string trace = "trace-org-assign-" + c.name;
    ExpectRefused("apiHandler.AssignOrgAccount", WithBody("s-root", "PUT", 5, c.body, trace), trace, c.code, c.msg);
  }
  EXPECT_TRUE(log.WaitFor("failed to get account from db .*no rows"));
}

TEST_F(OrgAPITest, Unassign) {
  const nlohmann::json got =
      Call("apiHandler.UnassignOrgAccount", WithBody("s-root", "PUT", 5, {{"id", 9}}, "trace-org-unassign"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(AuditTexts("trace-org-unassign"), std::vector<std::string>{"unasigned account dave(9) from org globex(5)"});

  // ike-sso 75 is an identity-provider account, and unassign refuses that kind just as assign does
  // in the test above.
  ExpectRefused("apiHandler.UnassignOrgAccount", WithBody("s-root", "PUT", 5, {{"id", 75}}, "trace-org-unassign-idp"),
                "trace-org-unassign-idp", 400, "cannot unassign IDP user from org globex(5)");
  ExpectRefused("apiHandler.UnassignOrgAccount",
                WithBody("s-root", "PUT", 5, {{"id", 9999}}, "trace-org-unassign-unknown"),
                "trace-org-unassign-unknown", 404, "failed to get account from db");
}

TEST_F(OrgAPITest, LockAndUnlock) {
  for (const char* uid : {"s-bob", "s-root-imp"}) {
    for (const char* handler : {"apiHandler.LockOrg", "apiHandler.UnlockOrg"}) {
      SCOPED_TRACE(std::string(uid) + " " + handler);
      // Caller and handler are both part of the trace, since each of the four refused calls has to
      // find a single audit row of its own.
      const std::string trace = fmt::format("trace-org-{}-{}", uid, handler);
      ExpectRefused(handler, Envelope(uid, "PUT", 3, std::nullopt, {}, trace), trace, 403, "access denied");
    }
  }
  struct Step {
    const char* handler;
    std::string locked, audit;
  };
  // Locking comes first because organisation 76 is seeded unlocked. An unlock in front of it would
  // find the flag already false and show no change.
  const Step steps[] = {{"apiHandler.LockOrg", "t", "lock org"}, {"apiHandler.UnlockOrg", "f", "unlock org"}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.handler);
    // Built from the audit text, which differs between the steps, so AuditTexts finds one entry
    // for each.
    const std::string trace = fmt::format("trace-org-{}", s.audit);
    const nlohmann::json got = Call(s.handler, Envelope("s-root", "PUT", 76, std::nullopt, {}, trace));
    ASSERT_TRUE(got["Error"].is_null()) << got.dump();
    EXPECT_EQ(got["RespData"], "");
    EXPECT_EQ(Value("SELECT locked FROM orgs WHERE id = 76"), s.locked);
    EXPECT_EQ(AuditTexts(trace), std::vector<std::string>{s.audit});
  }
}

TEST_F(OrgAPITest, RequireMFA) {
  const std::string mfa = "SELECT require_mfa FROM orgs WHERE id = 3";
  // An impersonating administrator may switch it.
  nlohmann::json got =
      Call("apiHandler.EnableOrgMFA", Envelope("s-root-imp", "PUT", 3, std::nullopt, {}, "trace-org-mfa-on"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], (nlohmann::json{{"enabled", true}}));
  EXPECT_EQ(Value(mfa), "t");
  // The prefix marks the entry as made by an impersonating session; bob's entry below has none.
  EXPECT_EQ(AuditTexts("trace-org-mfa-on"),
            std::vector<std::string>{"[impersonating] enabled MFA requirement for org 3"});
  got = Call("apiHandler.DisableOrgMFA", Envelope("s-bob", "PUT", 3, std::nullopt, {}, "trace-org-mfa-off"));
  // Error and RespData are both expected to be null, and operator[] on a null JSON value creates
  // an object and yields null too. Without this check an empty reply would pass the next two
  // lines.
  ASSERT_TRUE(got.is_object());
  EXPECT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_TRUE(got["RespData"].is_null()) << got.dump();
  EXPECT_EQ(Value(mfa), "f");
  EXPECT_EQ(AuditTexts("trace-org-mfa-off"), std::vector<std::string>{"disabled MFA requirement for org 3"});

  // bob passes on his explicit write on "org" (set for every test).
  struct Case {
    std::string name, uid;
  };
  const Case refused[] = {
      // A role without the right is not completed by the explicit one.
      {"carol's role", "s-carol"},
      {"a token bound to a role without it", "s-bob-token-role"},
      // A bound role that is gone leaves the token no rights at all.
      {"a token bound to a deleted role", "s-bob-token-gone"},
      {"no right at all", "s-dave"},
  };
  // carol has an explicit write on "org" from the seed and bob has his from SetUp, so falling back
  // from the role to the explicit rights would wrongly let the first three callers through. Both
  // switches are tried for each caller.
  for (const Case& c : refused) {
    for (const char* handler : {"apiHandler.EnableOrgMFA", "apiHandler.DisableOrgMFA"}) {
      SCOPED_TRACE(c.name + " " + handler);
      const std::string trace = fmt::format("trace-org-mfa-{}-{}", c.uid, handler);
      // This message stands for a missing right. The "access denied" of the create, delete and
      // lock tests is given to bob in spite of his write rights in acme.
      ExpectRefused(handler, Envelope(c.uid, "PUT", 3, std::nullopt, {}, trace), trace, 403,
                    "insufficient permissions");
    }
  }
}

}  // namespace
}  // namespace tulmar::tulmar::testing
