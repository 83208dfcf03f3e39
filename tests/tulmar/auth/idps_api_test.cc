// The identity-provider API through the server's own dispatch rows on the
// real bus and PostgreSQL, with the loopback provider answering the manifest
// checks: the refusals in their order, what the replies and audit rows
// carry (never a client secret), and an administrator's move of a provider
// to another organisation.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "idp_fixture.h"
#include "qnats/subject.h"
#include "tags_fixture.h"
#include "tulmar/calls/dispatch.h"

namespace tulmar::tulmar::testing {
namespace {

// acme (3) has provider 60 (list ops->20), globex (5) provider 61; initech
// (8) none. dave holds explicit idp rights in globex and initech, through
// sessions of his own there.
constexpr std::string_view kIDPAPISQL = R"sql(
INSERT INTO orgs (id, name) VALUES (8, 'initech');
INSERT INTO idps (id, org_id, client_id, client_secret, base_url, scopes, identifier, role_required,
                  created_at, updated_at) VALUES
  (60, 3, 'acme-ui', 's-acme-60', 'http://127.0.0.1:9/idp/manifest.json', '', 'groups', false, NOW(), NOW()),
  (61, 5, 'globex-ui', 's-globex-61', 'http://127.0.0.1:9/idp/manifest.json', '', 'groups', false, NOW(), NOW());
INSERT INTO idp_uid_roles (idp_id, directory_uid, role_id, position) VALUES (60, 'ops', 20, 1);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('idp', 60, 1, 3), ('idp', 61, 1, 5), ('org', 3, 1, 3), ('org', 5, 1, 5), ('org', 8, 1, 8);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (130, 's-dave-globex', 9, 5, 1, false, 0, '', '', NOW() + interval '1 day'),
  (131, 's-dave-initech', 9, 8, 1, false, 0, '', '', NOW() + interval '1 day');
SELECT setval(pg_get_serial_sequence('idps', 'id'), 100);
)sql";

// These strings name handlers in two places: ServeRow uses them to pick the dispatch rows to
// serve, and the tests pass the same strings to Call, so the spelling has to match on both sides.
const char* const kIDPHandlers[] = {"apiHandler.AllIDPs", "apiHandler.ReadIDP", "apiHandler.CreateUpdateIDP",
                                    "apiHandler.DeleteIDP"};

// The seed rows and the loopback provider are set up once for the suite, so changes made by one
// test are seen by the next. Refusals expects provider 60's seeded secret and two providers, and
// WritesAndReads still lists two, so both have to run before AdministratorMovesAProvider deletes
// 61. Keep the tests in this order when adding one.
class IDPAPITest : public APIBusTest {
 protected:
  // A failure here is kept in error_ and reported by SetUp, which makes each test fail with the
  // reason instead of running against a half-seeded database. The base suite goes first because
  // Conninfo() is needed for the inserts.
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // The whole script goes out as one multi-statement query. It ends by moving the idps sequence
    // to 100, so a provider inserted later would get id 101 and could not collide with the seeded
    // 60 and 61.
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kIDPAPISQL)); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    // Dave (account 9) gets read and write on each resource type that TypesIn gives for ds::IDP,
    // in organisations 5 and 8. The {0} placeholder is used twice so that one argument fills both
    // rows.
    for (const std::string& type : TypesIn<ds::IDP>()) {
      auto done = testsupport::QueryValue(
          Conninfo(), fmt::format("INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES "
                                  "('{0}', 9, 5, true, true), ('{0}', 9, 8, true, true)",
                                  type));
      if (!done.ok()) {
        error_ = done.err().text();
        return;
      }
    }
    auto f = testsupport::IDPFixture::Start(false);
    if (!f.ok()) {
      error_ = f.err().text();
      return;
    }
    idp_ = std::move(f).value();
    // Rows are served last, once the data is in place and the loopback provider is running.
    for (const char* name : kIDPHandlers) ServeRow(name);
  }
  // The provider is released before the base suite takes down what it set up, the reverse of the
  // set-up order.
  static void TearDownTestSuite() {
    idp_.reset();
    APIBusTest::TearDownTestSuite();
  }
  // Bob's rights are set again before each test, so a test starts from the same grants whatever
  // ran before it.
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    // bob may write providers (and whatever a provider refers to) in acme.
    SetBobPerms(Rights({}, TypesIn<ds::IDP>()));
  }

  // Dereferences idp_, so it may be called only after SetUpTestSuite has succeeded. SetUp's
  // assertion on error_ keeps test bodies from getting here otherwise.
  static std::string Manifest() { return idp_->ManifestURL(); }

  // An IDP body.
  static std::string Body(nlohmann::json fields) {
    // The defaults form a complete, acceptable request, so a case has to state just the field it
    // is about. The secret "s-new" differs from both seeded secrets, which lets a test tell
    // whether a write took place.
    nlohmann::json b = {{"clientId", "acme-ui-2"}, {"clientSecret", "s-new"}, {"baseURL", Manifest()},
                        {"identifier", "groups"}, {"uidToRoles", nlohmann::json::array()}};
    // Body({}) arrives as JSON null rather than as an empty object, and update() throws on a
    // non-object, hence the test.
    if (fields.is_object()) b.update(fields);
    // A null override removes the field altogether: {"clientSecret", nullptr} yields a body
    // without clientSecret, not one holding null. Taking the iterator that erase() returns keeps
    // the loop valid after a removal.
    for (auto it = b.begin(); it != b.end();) it = it->is_null() ? b.erase(it) : std::next(it);
    return b.dump();
  }

  // Reads the column directly from the database, because the replies blank the secret and so
  // cannot show whether it was kept or replaced.
  static std::string StoredSecret(int64_t id) {
    return Value(fmt::format("SELECT client_secret FROM idps WHERE id = {}", id));
  }

  static std::unique_ptr<testsupport::IDPFixture> idp_;
  // Empty means the suite was set up; otherwise it holds the text of the first failure.
  static std::string error_;
};

std::unique_ptr<testsupport::IDPFixture> IDPAPITest::idp_;
std::string IDPAPITest::error_;

// Looks at the dispatch table alone, with no call over the bus. The two subjects are compared as a
// list, so their order in the table counts as well.
TEST_F(IDPAPITest, CreateUpdateIsBoundToBothSubjects) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  std::vector<std::string> subjects;
  for (const Binding& row : DispatchTable(gens, "h18"))
    if (row.handler == "apiHandler.CreateUpdateIDP") subjects.push_back(row.subject);
  EXPECT_EQ(subjects, (std::vector<std::string>{"v1.tulmar.idp.create", "v1.tulmar.idp.update"}));
}

// The cases share one database and are expected to leave it untouched, so a case that got through
// by mistake would also show in the final checks on the secret and the row count.
TEST_F(IDPAPITest, Refusals) {
  struct Case {
    std::string name, uid, method;
    int64_t id;
    std::string body;
    int code;
    // Compared with starts_with, since some messages go on with text from a lower layer, such as
    // the reason a manifest could not be fetched.
    std::string msg;  // prefix
  };
  // A loopback address expected to refuse the connection, in contrast to the running provider
  // behind Manifest(). The seeded rows use it too, which does no harm while nothing fetches it.
  const std::string other = "http://127.0.0.1:9/idp/manifest.json";
  // Where two faults meet, the expected text fixes which check comes first: the first case lacks
  // both the client id and the base URL and must complain about the client id. In the foreign-role
  // case role 20 is acme's own, so the message has to name 21. Provider 61 exists but belongs to
  // globex, and bob is told 404 just as if it did not.
  const Case cases[] = {
      {"no client id and no base URL", "s-bob", "POST", 0, Body({{"clientId", nullptr}, {"baseURL", nullptr}}), 400,
       "missing ClientID"},
      {"a create without secret", "s-bob", "POST", 0, Body({{"clientSecret", nullptr}}), 400, "missing ClientSecret"},
      {"no base URL", "s-bob", "PUT", 60, Body({{"baseURL", nullptr}}), 400, "missing BaseURL"},
      {"a page that is no manifest", "s-bob", "POST", 0, Body({{"baseURL", idp_->Base() + "/idp"}}), 400,
       "wrong IDP base url provided: failed to parse OpenID manifest"},
      {"an unreachable manifest", "s-bob", "POST", 0, Body({{"baseURL", other}}), 400,
       "wrong IDP base url provided: failed to retrieve OpenID manifest: "},
      {"an administrator without orgId", "s-root", "POST", 0, Body({}), 400, "org must be specified"},
      {"an administrator naming an unknown organisation", "s-root", "POST", 0, Body({{"orgId", 99}}), 404,
       "failed to get org from db"},
      {"a role twice", "s-bob", "POST", 0,
       Body({{"uidToRoles", {{{"uid", "a"}, {"roleID", 7}}, {{"uid", "b"}, {"roleID", 7}}}}}), 400,
       "RoleID can only be used once. RoleID: 7 is used multiple times."},
      {"another organisation's role", "s-bob", "POST", 0,
       Body({{"uidToRoles", {{{"uid", "a"}, {"roleID", 20}}, {{"uid", "b"}, {"roleID", 21}}}}}), 400,
       "role with ID: 21, could not be found"},
      {"another organisation's provider", "s-bob", "PUT", 61, Body({}), 404, "id 61 not found"},
      {"a delete without id", "s-bob", "DELETE", 0, "", 500, "failed to delete id 0: missing primary key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the case's index, which works because c is a
    // reference into it. It gives each case a trace of its own, so AuditRows picks out that case's
    // entries.
    const std::string trace = "trace-idp-" + std::to_string(&c - cases);
    const std::string name = c.method == "DELETE" ? "apiHandler.DeleteIDP" : "apiHandler.CreateUpdateIDP";
    const nlohmann::json got =
        Call(name, Envelope(c.uid, c.method, c.id, c.body.empty() ? std::nullopt : std::optional(c.body), {}, trace));
    EXPECT_EQ(got["Error"]["errorCode"], c.code) << got.dump();
    // get<std::string>() throws on a JSON null, so a reply without an error becomes an empty
    // message and fails the prefix check with a readable result.
    const std::string msg = got["Error"]["errorMsg"].is_string() ? got["Error"]["errorMsg"].get<std::string>() : "";
    EXPECT_TRUE(msg.starts_with(c.msg)) << msg;
    // The request bodies carry "s-new" unless a case removes it, so this catches a refusal that
    // copies the request into its audit entry.
    for (const ds::LogEntry& e : AuditRows(trace, 1)) EXPECT_EQ(e.Msg.find("s-new"), std::string::npos) << e.Msg;
  }
  // Nothing was written.
  EXPECT_EQ(StoredSecret(60), "s-acme-60");
  EXPECT_EQ(Value("SELECT count(*) FROM idps"), "2");
}

// The steps build on one another: the secret written by the create is what the update must keep,
// and the reads then show the updated row.
TEST_F(IDPAPITest, WritesAndReads) {
  // A create for acme overwrites its provider; the system role is allowed.
  nlohmann::json got = Call("apiHandler.CreateUpdateIDP",
                            Envelope("s-bob", "POST", 0,
                                     Body({{"uidToRoles", {{{"uid", "admins"}, {"roleID", 22}},
                                                           {{"uid", "ops"}, {"roleID", 20}}}}}),
                                     {}, "trace-idp-create"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  // The POST carries id 0 and still comes back as 60, acme's existing provider, rather than as a
  // fresh id from the sequence.
  EXPECT_EQ(got["RespData"]["id"], 60);
  EXPECT_EQ(got["RespData"]["orgId"], 3);
  EXPECT_EQ(got["RespData"]["clientSecret"], "");
  EXPECT_EQ(got["RespData"]["uidToRoles"],
            nlohmann::json::parse(R"([{"uid":"admins","roleID":22},{"uid":"ops","roleID":20}])"));
  EXPECT_EQ(StoredSecret(60), "s-new");
  auto audit = AuditRows("trace-idp-create", 1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Msg, "create new IDP 60");

  // An update without a secret keeps it and replies "".
  got = Call("apiHandler.CreateUpdateIDP",
             Envelope("s-bob", "PUT", 60, Body({{"clientSecret", nullptr}, {"clientId", "acme-ui-3"}}), {},
                      "trace-idp-update"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(StoredSecret(60), "s-new");
  audit = AuditRows("trace-idp-update", 1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Msg, "update IDP 60");

  // Reads show no secret; a list may not filter on it.
  got = Call("apiHandler.ReadIDP", Envelope("s-bob", "GET", 60));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"]["clientId"], "acme-ui-3");
  EXPECT_EQ(got["RespData"]["clientSecret"], "");
  // The update's body carried the default empty uidToRoles, which replaced the two mappings
  // written by the create.
  EXPECT_EQ(got["RespData"]["uidToRoles"].size(), 0u);
  got = Call("apiHandler.ReadIDP", Envelope("s-bob", "GET", 61));
  EXPECT_EQ(got["Error"]["errorCode"], 404) << got.dump();
  got = Call("apiHandler.AllIDPs", Envelope("s-root", "GET"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["Count"], 2);
  for (const auto& p : got["RespData"]) EXPECT_EQ(p["clientSecret"], "");
  // The filter value is the secret stored for provider 60, so a list that honoured it would
  // confirm the secret by returning that row.
  got = Call("apiHandler.AllIDPs", Envelope("s-root", "GET", 0, {}, {{"client_secret", "s-new"}}));
  EXPECT_EQ(got["Error"]["errorCode"], 400) << got.dump();
  EXPECT_EQ(got["Error"]["errorMsg"], "query failed: invalid filter specified");
}

TEST_F(IDPAPITest, AdministratorMovesAProvider) {
  // Shows first that dave's globex session can read provider 61, so the 404 after the move comes
  // from the move and not from missing rights.
  nlohmann::json got = Call("apiHandler.ReadIDP", Envelope("s-dave-globex", "GET", 61));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();

  // The body has no secret, so the move has to carry the stored one along; it is compared with the
  // seeded value further down.
  got = Call("apiHandler.CreateUpdateIDP",
             Envelope("s-root", "PUT", 61, Body({{"orgId", 8}, {"clientSecret", nullptr}})));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();

  // The old organisation can neither read nor rewrite it; the new one can.
  got = Call("apiHandler.ReadIDP", Envelope("s-dave-globex", "GET", 61));
  EXPECT_EQ(got["Error"]["errorCode"], 404) << got.dump();
  // This body does carry "s-new", so the later check of the stored secret also proves that the
  // refused write changed nothing.
  got = Call("apiHandler.CreateUpdateIDP", Envelope("s-dave-globex", "PUT", 61, Body({})));
  EXPECT_EQ(got["Error"]["errorCode"], 404) << got.dump();
  got = Call("apiHandler.ReadIDP", Envelope("s-dave-initech", "GET", 61));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"]["orgId"], 8);
  EXPECT_EQ(StoredSecret(61), "s-globex-61");

  // Deleted by its new organisation: row and ownership go, the reply is "".
  got = Call("apiHandler.DeleteIDP", Envelope("s-dave-initech", "DELETE", 61, std::nullopt, {}, "trace-idp-delete"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  // The ownership row was seeded for organisation 5; none may be left for the provider under any
  // organisation.
  EXPECT_EQ(Value("SELECT count(*) FROM ownerships WHERE resource_type = 'idp' AND resource_id = 61"), "0");
  auto audit = AuditRows("trace-idp-delete", 1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Msg, "delete IDP 61");
}

}  // namespace
}  // namespace tulmar::tulmar::testing
