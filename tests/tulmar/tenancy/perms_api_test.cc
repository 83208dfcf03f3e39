// The permissions API through the server's own dispatch rows on the real
// bus and PostgreSQL, with the loopback identity provider: one row per
// organisation, account and type; which organisation a write goes to; the
// refusals; the end of the UI sessions with the provider's revocation (its
// refresh tokens never in a reply or audit row); the gateway snapshot after
// each write; deletes; the requirements of each type.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "dbm/memdb.h"
#include "ds/perms.h"
#include "idp_fixture.h"
#include "tags_fixture.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;
using nlohmann::json;

// On top of the tenancy: erin (11, a provider account) and frank (12), both
// of acme; each organisation owns itself, acme also initech (6). acme's provider
// answers on loopback, globex's cannot be reached. erin has UI sessions in
// acme and globex and an API session in acme; frank a UI session in acme.
// Permission 300 is globex's.
constexpr std::string_view kPermsAPISQL = R"sql(
INSERT INTO orgs (id, name) VALUES (6, 'initech');
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (11, 'erin', 3, '', '', '{}'), (12, 'frank', 2, '', '', '{}');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('account', 11, 1, 3), ('account', 12, 1, 3), ('org', 3, 1, 3), ('org', 5, 1, 5), ('org', 6, 1, 3);
INSERT INTO idps (id, org_id, client_id, client_secret, base_url, scopes, identifier, role_required) VALUES
  (60, 3, 'acme-ui', 's-acme-60', '{manifest}', '', 'groups', false),
  (61, 5, 'globex-ui', 's-globex-61', 'http://127.0.0.1:{closed}/idp/manifest.json', '', 'groups', false);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, label, expire) VALUES
  (160, 's-erin-ui', 11, 3, 1, false, 0, '', 'rt-erin-160', 'quellor-zaruzivara-ui', NOW() + interval '1 day'),
  (161, 's-erin-api', 11, 3, 2, false, 0, '', 'rt-erin-161', 'api', NOW() + interval '1 day'),
  (162, 's-erin-globex', 11, 5, 1, false, 0, '', 'rt-erin-162', 'quellor-zaruzivara-ui', NOW() + interval '1 day'),
  (163, 's-frank-ui', 12, 3, 1, false, 0, '', '', 'quellor-zaruzivara-ui', NOW() + interval '1 day');
INSERT INTO session_roles (session_id, role_id) VALUES (160, 22), (163, 22);
INSERT INTO perms (id, resource_type, account_id, org_id, read, write) VALUES (300, 'agent', 12, 5, true, false);
SELECT setval(pg_get_serial_sequence('perms', 'id'), 1000);
)sql";

const char* const kPermHandlers[] = {"apiHandler.AllPerms", "apiHandler.ReadPerm", "apiHandler.CreateUpdatePerm",
                                     "apiHandler.DeletePerm", "apiHandler.RequirementsPerms"};

class PermsAPITest : public APIBusTest {
 protected:
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    auto f = testsupport::IDPFixture::Start(false);
    if (!f.ok()) {
      error_ = f.err().text();
      return;
    }
    idp_ = std::move(f).value();
    std::string seed = std::string(kPermsAPISQL);
    seed.replace(seed.find("{manifest}"), 10, idp_->ManifestURL());
    seed.replace(seed.find("{closed}"), 8, std::to_string(FreePort()));
    if (auto done = testsupport::QueryValue(Conninfo(), seed); !done.ok()) {
      error_ = done.err().text();
      return;
    }
    // The server object the snapshot is built and published with.
    server_ = std::make_unique<Tulmar>();
    server_->dbl = std::shared_ptr<dbl::DBL>(&db(), [](dbl::DBL*) {});
    server_->nc = ConnectBus();
    server_->memdb = &store_;
    gw_ = ConnectBus();
    if (!server_->nc || !gw_) {
      error_ = "no bus connection";
      return;
    }
    auto sub = gw_->SubscribeSync("v1.apigw.keys.update");
    if (!sub.ok()) {
      error_ = sub.err().text();
      return;
    }
    updates_ = *sub;
    (void)gw_->Flush();
    UseServer(server_.get());
    for (const char* name : kPermHandlers) ServeRow(name);
  }
  static void TearDownTestSuite() {
    updates_.reset();
    if (gw_) gw_->Close();
    if (server_ && server_->nc) server_->nc->Close();
    if (server_) server_->dbl.reset();
    server_.reset();
    idp_.reset();
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
    SetBobPerms(Rights({}, TypesIn<ds::Perm>()));
  }
  void TearDown() override {
    // Every test accounts for each snapshot it caused.
    EXPECT_FALSE(updates_->NextMsg(Duration{2 * Duration::kSecond}).ok()) << "a snapshot nobody expected";
  }

  static json Write(std::string_view uid, std::string_view method, int64_t id, const json& body,
                    std::string_view trace = "trace-perm") {
    return Call("apiHandler.CreateUpdatePerm", Envelope(uid, method, id, body.dump(), {}, trace));
  }
  static bool SnapshotArrived() { return updates_->NextMsg(Duration{10 * Duration::kSecond}).ok(); }
  static std::string Rows(std::string_view where) {
    return Value(fmt::format(
        "SELECT coalesce(string_agg(format('%s:%s/%s/%s:%s/%s', id, org_id, account_id, resource_type, read::text, write::text), "
        "',' ORDER BY id), '') FROM perms WHERE {}",
        where));
  }
  static std::string Sessions() {
    return Value("SELECT string_agg(id::text, ',' ORDER BY id) FROM sessions WHERE id BETWEEN 160 AND 169");
  }
  static std::vector<json> Revocations() {
    auto reqs = idp_->Requests();
    EXPECT_TRUE(reqs.ok()) << reqs.err().text();
    std::vector<json> out;
    if (reqs.ok())
      for (const json& q : *reqs)
        if (q.value("path", "") == "/idp/revoke") out.push_back(q);
    return out;
  }

  static std::unique_ptr<testsupport::IDPFixture> idp_;
  static std::unique_ptr<Tulmar> server_;
  static dbm::MemoryDB store_;
  static std::shared_ptr<qnats::NatsWrapper> gw_;
  static std::shared_ptr<qnats::NatsSubHelper> updates_;
  static std::string error_;
};

std::unique_ptr<testsupport::IDPFixture> PermsAPITest::idp_;
std::unique_ptr<Tulmar> PermsAPITest::server_;
dbm::MemoryDB PermsAPITest::store_;
std::shared_ptr<qnats::NatsWrapper> PermsAPITest::gw_;
std::shared_ptr<qnats::NatsSubHelper> PermsAPITest::updates_;
std::string PermsAPITest::error_;

TEST_F(PermsAPITest, OneRowPerOrganisationAccountAndType) {
  // org.id of an organisation session is not used: the row is acme's.
  json got = Write("s-bob", "POST", 0, {{"resourceType", "agent"}, {"read", true}, {"account", {{"id", 11}}},
                                       {"org", {{"id", 6}}}},
                   "trace-perm-create");
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_TRUE(SnapshotArrived());
  const int64_t id = got["RespData"]["id"];
  EXPECT_EQ(got["RespData"]["orgId"], 3);
  EXPECT_EQ(got["RespData"]["account"]["name"], "erin");
  EXPECT_EQ(got["RespData"]["org"]["name"], "acme");
  EXPECT_EQ(Rows("account_id = 11"), fmt::format("{}:3/11/agent:true/false", id));
  std::vector<ds::LogEntry> audit = AuditRows("trace-perm-create", 1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Msg, "create new permission for account (11)erin for org (3)acme");

  // A second create of the same type updates that row, whatever id,
  // accountId and orgId the body names, and replies with it.
  got = Write("s-bob", "POST", 0, {{"id", 999}, {"accountId", 12}, {"orgId", 6}, {"resourceType", "agent"},
                                   {"write", true}, {"account", {{"id", 11}}}});
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_TRUE(SnapshotArrived());
  EXPECT_EQ(got["RespData"]["id"], id);
  EXPECT_EQ(got["RespData"]["write"], true);
  EXPECT_EQ(Rows("account_id = 11"), fmt::format("{}:3/11/agent:false/true", id));

  // An update replies with the empty text.
  got = Write("s-bob", "PUT", id, {{"resourceType", "agent"}, {"read", true}, {"account", {{"id", 11}}}},
              "trace-perm-update");
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_TRUE(SnapshotArrived());
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(Rows("account_id = 11"), fmt::format("{}:3/11/agent:true/false", id));
  audit = AuditRows("trace-perm-update", 1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Msg, "update permission for account (11)erin for org (3)acme");

  // A type in another letter case is stored as sent, as a row of its own.
  got = Write("s-bob", "POST", 0, {{"resourceType", "Agent"}, {"read", true}, {"account", {{"id", 11}}}});
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_TRUE(SnapshotArrived());
  EXPECT_EQ(Value("SELECT string_agg(resource_type, ',' ORDER BY id) FROM perms WHERE account_id = 11"),
            "agent,Agent");
}

TEST_F(PermsAPITest, WhichOrganisationAndRefusals) {
  const json frank = {{"id", 12}};
  // An administrator acting as itself names the organisation.
  json got = Write("s-root", "POST", 0, {{"resourceType", "domain"}, {"read", true}, {"account", frank},
                                        {"org", {{"id", 5}}}});
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_TRUE(SnapshotArrived());
  EXPECT_EQ(Rows("account_id = 12 AND resource_type = 'domain'"),
            fmt::format("{}:5/12/domain:true/false", got["RespData"]["id"].get<int64_t>()));

  struct Case {
    std::string name;
    std::string uid;
    json body;
    int code;
    std::string msg;  // a prefix of the message
  };
  const Case cases[] = {
      {"an empty type", "s-bob", {{"resourceType", ""}, {"account", frank}}, 400,
       "\"\" is not a valid resource type"},
      {"an unknown type", "s-bob", {{"resourceType", "nope"}, {"account", frank}}, 400,
       "\"nope\" is not a valid resource type"},
      {"no account", "s-bob", {{"resourceType", "tag"}}, 400, "account must be specified"},
      {"an administrator without org", "s-root", {{"resourceType", "tag"}, {"account", frank}}, 400,
       "org must be specified"},
      {"an unknown organisation", "s-root", {{"resourceType", "tag"}, {"account", frank}, {"org", {{"id", 404}}}}, 404,
       "failed to get org(404) from db, "},
      {"an unknown account", "s-root", {{"resourceType", "tag"}, {"account", {{"id", 999}}}, {"org", {{"id", 3}}}},
       404, "failed to get account(999) from db, "},
      {"a system administrator's account", "s-root",
       {{"resourceType", "tag"}, {"account", {{"id", 1}}}, {"org", {{"id", 3}}}}, 400,
       "cannot add permissions for a system admin account"},
  };
  const std::string before = Rows("account_id <> 7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    got = Write(c.uid, "POST", 0, c.body);
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    EXPECT_TRUE(Msg(got).starts_with(c.msg)) << Msg(got);
    EXPECT_EQ(Rows("account_id <> 7"), before);
  }
}

TEST_F(PermsAPITest, AFailedLookupEndsTheWriteWithItsCause) {
  // The lookup of the existing row fails (a column is missing for a
  // moment): the call ends with that cause, not with the aborted
  // transaction's, and writes nothing.
  ASSERT_EQ(Value("ALTER TABLE perms RENAME COLUMN read TO read_gone"), "");
  json got = Write("s-root", "POST", 0, {{"resourceType", "tag"}, {"account", {{"id", 12}}}, {"org", {{"id", 3}}}});
  ASSERT_EQ(Value("ALTER TABLE perms RENAME COLUMN read_gone TO read"), "");
  EXPECT_EQ(ReplyCode(got), 500) << got.dump();
  EXPECT_TRUE(Msg(got).starts_with("db error while updating perms, ")) << Msg(got);
  EXPECT_NE(Msg(got).find("perms.read"), std::string::npos) << Msg(got);
  EXPECT_EQ(Msg(got).find("aborted"), std::string::npos) << Msg(got);
  EXPECT_EQ(Rows("account_id = 12 AND resource_type = 'tag'"), "");
}

TEST_F(PermsAPITest, RevokeTokensEndsTheUISessions) {
  ASSERT_FALSE(idp_->Reset());
  json got = Write("s-bob", "POST", 0, {{"resourceType", "router"}, {"read", true}, {"revokeTokens", true},
                                       {"account", {{"id", 11}}}},
                   "trace-perm-revoke");
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_TRUE(SnapshotArrived());
  // Only erin's UI session in acme goes, with its role binding.
  EXPECT_EQ(Sessions(), "161,162,163");
  EXPECT_EQ(Value("SELECT count(*) FROM session_roles WHERE session_id = 160"), "0");
  std::vector<json> revoked = Revocations();
  ASSERT_EQ(revoked.size(), 1u);
  const std::string form = revoked[0].value("body", "");
  for (const char* part : {"client_id=acme-ui", "client_secret=s-acme-60", "token=rt-erin-160",
                           "token_type_hint=refresh_token"})
    EXPECT_NE(form.find(part), std::string::npos) << part << " in " << form;
  EXPECT_EQ(got.dump().find("rt-erin"), std::string::npos);
  for (const ds::LogEntry& e : AuditRows("trace-perm-revoke", 1)) EXPECT_EQ(e.Msg.find("rt-erin"), std::string::npos);

  // The flag is not stored.
  const int64_t id = got["RespData"]["id"];
  got = Call("apiHandler.ReadPerm", Envelope("s-bob", "GET", id));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"].value("revokeTokens", false), false);

  // An organisation account's sessions go without a provider call.
  got = Write("s-bob", "POST", 0, {{"resourceType", "router"}, {"revokeTokens", true}, {"account", {{"id", 12}}}});
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_TRUE(SnapshotArrived());
  EXPECT_EQ(Sessions(), "161,162");
  EXPECT_EQ(Revocations().size(), 1u);

  // A provider that cannot be reached is audited once; the call succeeds.
  got = Write("s-root", "POST", 0, {{"resourceType", "router"}, {"revokeTokens", true}, {"account", {{"id", 11}}},
                                   {"org", {{"id", 5}}}},
              "trace-perm-unreachable");
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_TRUE(SnapshotArrived());
  EXPECT_EQ(Sessions(), "161");
  std::vector<std::string> failures;
  for (const ds::LogEntry& e : AuditRows("trace-perm-unreachable", 2))
    if (e.Severity == ds::SeverityLevel::Error) failures.push_back(e.Msg);
  EXPECT_EQ(failures, std::vector<std::string>{"failed to revoke token in IDP"});
}

TEST_F(PermsAPITest, DeleteListAndNoSnapshotAfterADelete) {
  // Another organisation's permission is not found and stays.
  json got = Call("apiHandler.DeletePerm", Envelope("s-bob", "DELETE", 300));
  EXPECT_EQ(ReplyCode(got), 404) << got.dump();
  EXPECT_EQ(Rows("id = 300"), "300:5/12/agent:true/false");

  got = Write("s-bob", "POST", 0, {{"resourceType", "qtxgroup"}, {"read", true}, {"account", {{"id", 12}}}});
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_TRUE(SnapshotArrived());
  const int64_t id = got["RespData"]["id"];

  got = Call("apiHandler.AllPerms", Envelope("s-bob", "GET", 0, std::nullopt, {{"take", "1000"}}));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_GE(got["Count"].get<int64_t>(), 1);
  for (const json& p : got["RespData"]) EXPECT_EQ(p["orgId"], 3) << p.dump();

  got = Call("apiHandler.DeletePerm", Envelope("s-bob", "DELETE", id, std::nullopt, {}, "trace-perm-delete"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_EQ(got["RespData"], "");
  EXPECT_EQ(Rows(fmt::format("id = {}", id)), "");
  std::vector<ds::LogEntry> audit = AuditRows("trace-perm-delete", 1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Msg, "delete permission for \"qtxgroup\" for account (12)frank for org (3)acme");
  // TearDown finds no snapshot left.
}

TEST_F(PermsAPITest, Requirements) {
  json got = Call("apiHandler.RequirementsPerms", Envelope("s-bob", "POST", 0, "[]"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  EXPECT_TRUE(got["Count"].is_null());
  ASSERT_EQ(got["RespData"].size(), ds::PermTypeRegistry().size()) << got.dump();
  for (const auto& [type, info] : ds::PermTypeRegistry()) EXPECT_EQ(got["RespData"][type][type], true) << type;

  got = Call("apiHandler.RequirementsPerms", Envelope("s-bob", "POST", 0, R"([{"resourceType":"perm"}])"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  ASSERT_EQ(got["RespData"].size(), 1u) << got.dump();
  for (const char* type : {"perm", "account", "org"}) EXPECT_EQ(got["RespData"]["perm"][type], true) << type;

  // A config set carries tags.
  got = Call("apiHandler.RequirementsPerms", Envelope("s-bob", "POST", 0, R"([{"resourceType":"configset"}])"));
  ASSERT_TRUE(got["Error"].is_null()) << got.dump();
  for (const char* type : {"configset", "tag"}) EXPECT_EQ(got["RespData"]["configset"][type], true) << got.dump();

  got = Call("apiHandler.RequirementsPerms",
             Envelope("s-bob", "POST", 0, R"([{"resourceType":"tag"},{"resourceType":"nope"}])"));
  EXPECT_EQ(ReplyCode(got), 400) << got.dump();
  EXPECT_EQ(Msg(got), "ResourceType \"nope\" is not a valid resource type.");
  EXPECT_TRUE(got["RespData"].is_null());
}

}  // namespace
}  // namespace tulmar::tulmar::testing
