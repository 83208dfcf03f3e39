// The router transfer through the server's own dispatch row on the real bus
// and PostgreSQL, with the test playing the routers: the rows a transfer
// writes each way, what the router is sent and in which order, the steps
// after the commit, the refusals (each leaving the database as it was),
// failures after the token was made and at the commit, and a silent router.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "component_player.h"
#include "ds/router.h"
#include "ds/router_health.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "transfer_fixture.h"
#include "tulmar/routers/router.h"
#include "tulmar/routers/handler.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy: acme owns private token 70. Routers 751, 754, 757,
// 758 and 761 are system routers, 752, 753 (certificate 530 attached), 755
// (no "private-token" row), 756 (token from its own options), 759 (never
// answers) and 760 are acme's on token 70; 762 is globex's on its token
// 41 and 763 globex's on token 40, which globex shares with acme. Session
// s-root-in-acme is the system administrator acting in acme. The
// database refuses the ownership row of router 758, the commit of an
// old_tokens row for rt-commit and every configs row of "refused-flag".
constexpr std::string_view kRouterTransferSQL = R"sql(
INSERT INTO private_tokens (id, name, token) VALUES (70, 'acme-rt', 'pt-secret-70');
SELECT setval('private_tokens_id_seq', 100);
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('privatetoken', 70, 7, 3), ('router', 752, 7, 3), ('router', 753, 7, 3), ('router', 755, 7, 3),
  ('router', 756, 7, 3), ('router', 759, 7, 3), ('router', 760, 7, 3), ('router', 762, 1, 5), ('router', 763, 1, 5);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (160, 's-root-in-acme', 1, 3, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO routers (id, name, private_token_id, state, sha, config_sha) VALUES
  (751, 'rt-sys1', 0, 1, 'sha-751', 'csha-751'), (752, 'rt-acme1', 70, 1, 'sha-752', 'csha-752'),
  (753, 'rt-cert', 70, 1, '', ''), (754, 'rt-sys2', 0, 1, '', ''), (755, 'rt-noconf', 70, 1, '', ''),
  (756, 'rt-ownopts', 70, 1, '', ''), (757, 'rt-sys3', 0, 1, '', ''), (758, 'rt-fail', 0, 1, '', ''),
  (759, 'rt-silent9', 70, 1, '', ''), (760, 'rt-commit', 70, 1, '', ''), (761, 'rt-badconf', 0, 1, '', ''),
  (762, 'rt-globex1', 41, 1, '', ''), (763, 'rt-globex2', 40, 1, '', '');
INSERT INTO configs (id, type, name, flag, has_override, override, value, set_from, created_at, updated_at)
SELECT id, 'router', name, 'private-token', false, '', '', '', NOW(), NOW() FROM routers
  WHERE id BETWEEN 751 AND 763 AND id NOT IN (755, 756);
INSERT INTO configs (id, type, name, flag, has_override, override, value, set_from, created_at, updated_at) VALUES
  (756, 'router', 'rt-ownopts', 'private-token', false, '', 'own-token-text', 'file', NOW(), NOW());
INSERT INTO certificates_tls (id, name, sha, location_type) VALUES (530, 'rt-transfer-cert', 'sha-530', 1);
INSERT INTO certificates_location_db VALUES (530, 'pem-530', 'key-530', true);
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES (530, 753, 'router');
CREATE FUNCTION router_transfer_refuse() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN RAISE EXCEPTION 'refused for the test'; END $$;
CREATE TRIGGER router_transfer_refuse_owner BEFORE INSERT ON ownerships
  FOR EACH ROW WHEN (NEW.resource_type = 'router' AND NEW.resource_id = 758) EXECUTE FUNCTION router_transfer_refuse();
CREATE TRIGGER router_transfer_refuse_config BEFORE INSERT OR UPDATE ON configs
  FOR EACH ROW WHEN (NEW.flag = 'refused-flag') EXECUTE FUNCTION router_transfer_refuse();
CREATE CONSTRAINT TRIGGER router_transfer_refuse_commit AFTER INSERT ON old_tokens DEFERRABLE INITIALLY DEFERRED
  FOR EACH ROW WHEN (NEW.name = 'rt-commit') EXECUTE FUNCTION router_transfer_refuse();
)sql";

class RouterTransferTest : public TransferSuite {
 protected:
  static void SetUpTestSuite() { SetUpTransferSuite(kRouterTransferSQL, "router", "apiHandler.RouterTransfer"); }
  void SetUp() override {
    TransferSuite::SetUp();
    SetBobPerms(Rights({}, TypesIn<ds::Router>()));
  }
  static std::string Snapshot() {
    return TransferSuite::Snapshot("routers", "id || ':' || private_token_id || ':' || sha || ':' || config_sha");
  }
};

TEST_F(RouterTransferTest, SystemRouterToOrganisationWithMadeToken) {
  ds::RoutingHealth health;
  health.RouterID = 751;
  health.DomainID = 801;
  health.URL = "https://www.acme.example/health";
  auto live = std::make_shared<Router>();
  live->routingHealth = {health};
  server_->rh->Put("0-rt-sys1", live);
  server_->rh->updateRouterRSCache(751, std::make_shared<const RouterHandler::RoutingFingerprints>());
  LogCapture logs;

  nlohmann::json got = Transfer("s-root", 751, {{"orgID", 3}}, "trace-rtr-made");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  const std::string id = Value("SELECT private_token_id FROM routers WHERE id = 751");
  ASSERT_NE(id, "0");
  const int64_t tokenID = std::stoll(id);
  const std::string text = Value(fmt::format("SELECT token FROM private_tokens WHERE id = {}", id));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(Value(fmt::format("SELECT name FROM private_tokens WHERE id = {}", id)), "transferred_" + id);
  EXPECT_EQ(Value(fmt::format("SELECT account_id || ':' || org_id FROM ownerships "
                              "WHERE resource_type = 'privatetoken' AND resource_id = {}",
                              id)),
            "1:3");
  EXPECT_EQ(Value("SELECT private_token_id || '|' || sha || '|' || config_sha FROM routers WHERE id = 751"),
            id + "||");
  EXPECT_EQ(Owners("router", 751), "1:3");
  EXPECT_EQ(TokenConfig("router", 751), "true|" + text + "|override");
  EXPECT_EQ(OldTokens("rt-sys1"), "");

  // The reply: the router under its new token with its live health, no
  // access level, no token text.
  EXPECT_EQ(got["RespData"]["id"], 751);
  EXPECT_EQ(got["RespData"]["privateTokenId"], tokenID);
  EXPECT_EQ(got["RespData"]["accessLevel"], 0);
  ASSERT_EQ(got["RespData"]["routingHealth"].size(), 1u) << got.dump();
  EXPECT_EQ(got["RespData"]["routingHealth"][0]["url"], health.URL);
  EXPECT_EQ(got.dump().find(text), std::string::npos);

  // The pushes: old key first, both carrying the new override; refused,
  // they are logged and the transfer went on.
  const auto pushes = player_.Configures();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].subject, subject(0, "rt-sys1", false));
  EXPECT_EQ(pushes[1].subject, subject(tokenID, "rt-sys1", false));
  for (const auto& p : pushes) EXPECT_NE(p.data.find(text), std::string::npos) << p.subject;
  EXPECT_EQ(logs.CountAtLeast("failed to sync configuration for router during transfer: not now", 2), 2u);
  EXPECT_EQ(player_.Heartbeats(Duration{5 * Duration::kSecond}),
            (std::vector<std::pair<std::string, std::string>>{{subject(tokenID, "rt-sys1", true),
                                                               "null"}}));
  EXPECT_EQ(spawned_.size(), 1u);
  EXPECT_TRUE(MarkedDirty());
  EXPECT_FALSE(server_->rh->routerRSCache(751)) << "the next routing push is a full one";

  // The token's entry belongs to acme; neither entry carries the text.
  const std::vector<ds::LogEntry> audit = AuditRows("trace-rtr-made", 2);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].Msg, "create new PrivateToken " + id + " (via transfer)");
  EXPECT_EQ(audit[0].OrgID, 3);
  EXPECT_EQ(audit[1].Msg, fmt::format("router transferred to org acme(3) using private token transferred_{0}({0})", id));
  EXPECT_EQ(audit[1].KeyID, 751);
  for (const ds::LogEntry& e : audit) EXPECT_EQ(e.Msg.find(text), std::string::npos);
  EXPECT_EQ(logs.Text().find(text), std::string::npos);
}

TEST_F(RouterTransferTest, OrganisationRouterBackToTheSystem) {
  player_.answer = componentPlayer::Answer::kAccept;
  LogCapture logs;
  nlohmann::json got = Transfer("s-root", 752, nlohmann::json::object(), "trace-rtr-sys");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"]["privateTokenId"], 0);
  EXPECT_EQ(TokenConfig("router", 752), "false||override");
  EXPECT_EQ(Owners("router", 752), "");
  EXPECT_EQ(OldTokens("rt-acme1"), Sha256("pt-secret-70") + ":router");
  EXPECT_EQ(Value("SELECT private_token_id || '|' || sha FROM routers WHERE id = 752"), "0|");
  EXPECT_EQ(AuditTexts("trace-rtr-sys"),
            (std::vector<std::string>{"router transferred from organization acme(3) to system"}));
  // The text of the token left goes only into old_tokens, as its digest.
  EXPECT_EQ(got.dump().find("pt-secret-70"), std::string::npos);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM log_entries WHERE trace_id = 'trace-rtr-sys' AND "
                  "log_entries::text LIKE '%pt-secret-70%'"),
            "0");
  logs.Settle();
  EXPECT_EQ(logs.Text().find("pt-secret-70"), std::string::npos);
  EXPECT_EQ(player_.ConfigureSubjects(), (std::vector<std::string>{subject(70, "rt-acme1", false),
                                                                   subject(0, "rt-acme1", false)}));
  EXPECT_EQ(player_.Heartbeats(Duration{5 * Duration::kSecond}),
            (std::vector<std::pair<std::string, std::string>>{{subject(0, "rt-acme1", true), "null"}}));
  // Accepted on the new key: the reply carries the fingerprint stored.
  EXPECT_NE(got["RespData"]["configSHA"], "");
  EXPECT_EQ(got["RespData"]["configSHA"], Value("SELECT config_sha FROM routers WHERE id = 752"));

  // A negative organisation is a return to the system, also for a router
  // on the system token already.
  got = Transfer("s-root", 757, {{"orgID", -1}}, "trace-rtr-neg");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(TokenConfig("router", 757), "false||override");
  EXPECT_EQ(AuditTexts("trace-rtr-neg"),
            (std::vector<std::string>{"router transferred from organization (0) to system"}));
}

TEST_F(RouterTransferTest, AdministratorInAnOrganisationMovesAnyRouter) {
  player_.answer = componentPlayer::Answer::kAccept;
  struct Case {
    std::string name;
    int64_t router;
    std::string routerName;
    std::string tokenText;  // of the token the router leaves
  };
  const std::vector<Case> cases = {
      {"shared with the session's organisation", 763, "rt-globex2", "pt-secret-40"},
      {"not seen by the session's organisation", 762, "rt-globex1", "pt-secret-41"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-rtr-admin-{}", i);
    nlohmann::json got = Transfer("s-root-in-acme", c.router, nlohmann::json::object(), trace);
    ASSERT_EQ(ReplyCode(got), 0) << got.dump();
    EXPECT_EQ(got["RespData"]["privateTokenId"], 0);
    EXPECT_EQ(Value(fmt::format("SELECT private_token_id FROM routers WHERE id = {}", c.router)), "0");
    EXPECT_EQ(Owners("router", c.router), "");
    EXPECT_EQ(OldTokens(c.routerName), Sha256(c.tokenText) + ":router");
    EXPECT_EQ(AuditTexts(trace), (std::vector<std::string>{"router transferred from organization globex(5) to system"}));
  }
}

TEST_F(RouterTransferTest, RefusalsLeaveTheDatabaseAsItWas) {
  struct Case {
    std::string uid;
    int64_t router;
    nlohmann::json body;
    int code;
    std::string msg;  // the reply begins with it
    int64_t keyID;    // the audit object of the error entry
  };
  // Router 999 does not exist: the first two are refused before the read.
  const std::vector<Case> cases = {
      {"s-bob", 999, {{"orgID", 3}}, 403, "only system admin can transfer routers to/from private", 0},
      {"s-root-imp", 999, {{"orgID", 3}}, 403, "only system admin can transfer routers to/from private", 0},
      {"s-root", 999, {{"orgID", 3}}, 400, "failed to get router with id 999, ", 0},
      {"s-root", 753, {{"orgID", 5}}, 403,
       "routers with attached certificates cannot be transferred; please detach the certificate first", 753},
      {"s-root", 754, {{"orgID", 0}, {"privateTokenID", 0}}, 400, "router 754 is already owned by organization system",
       754},
      {"s-root", 751, {{"orgID", 77}}, 400, "failed to get org with id 77: ", 751},
      {"s-root", 755, {{"orgID", 5}}, 400, "could not find private-token configuration for router", 755},
      {"s-root", 756, {{"orgID", 5}}, 400, "cannot transfer a router that has been started with a private-token", 756},
      {"s-root", 757, {{"orgID", 3}, {"privateTokenID", 41}}, 400, "token 41 is not owned by organization acme(3)",
       757},
      {"s-root", 757, {{"orgID", 3}, {"privateTokenID", 99}}, 400, "failed to get private-token with id 99: ", 757},
  };
  const std::string before = Snapshot();
  ASSERT_FALSE(before.empty());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string trace = fmt::format("trace-rtr-no-{}", i);
    nlohmann::json got = Transfer(c.uid, c.router, c.body, trace);
    EXPECT_EQ(ReplyCode(got), c.code) << c.body.dump() << " " << got.dump();
    EXPECT_TRUE(Msg(got).starts_with(c.msg)) << Msg(got);
    EXPECT_EQ(Snapshot(), before) << c.body.dump();
    const std::vector<ds::LogEntry> audit = AuditRows(trace, 1);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].KeyID, c.keyID) << c.msg;
  }
  EXPECT_TRUE(player_.Configures().empty());
  EXPECT_TRUE(player_.Heartbeats(Duration{1 * Duration::kSecond}).empty());
  EXPECT_TRUE(spawned_.empty());
}

TEST_F(RouterTransferTest, FailuresRollEverythingBack) {
  struct Case {
    std::string name;
    int64_t router;
    nlohmann::json body;
    std::string msg;  // the reply begins with it
    std::vector<std::string> pushed;  // the configuration requests sent before the failure
    int64_t keyID;                    // the audit object of the error entry
  };
  const std::vector<Case> cases = {
      {"ownership refused after the token was made", 758, {{"orgID", 3}},
       "failed to update ownership in db: ", {subject(0, "rt-fail", false)}, 758},
      {"commit refused", 760, nlohmann::json::object(), "",
       {subject(70, "rt-commit", false), subject(0, "rt-commit", false)}, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string trace = fmt::format("trace-rtr-fail-{}", i);
    const std::string before = Snapshot();
    const size_t pushedBefore = player_.Configures().size();
    nlohmann::json got = Transfer("s-root", c.router, c.body, trace);
    EXPECT_EQ(ReplyCode(got), 500) << got.dump();
    EXPECT_TRUE(Msg(got).starts_with(c.msg)) << Msg(got);
    EXPECT_NE(Msg(got).find("refused for the test"), std::string::npos) << Msg(got);
    EXPECT_EQ(Snapshot(), before);
    // Pushes already sent stay sent; nothing after the commit runs.
    std::vector<std::string> pushed = player_.ConfigureSubjects();
    pushed.erase(pushed.begin(), pushed.begin() + static_cast<std::ptrdiff_t>(pushedBefore));
    EXPECT_EQ(pushed, c.pushed);
    const std::vector<ds::LogEntry> audit = AuditRows(trace, 1);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].Severity, ds::SeverityLevel::Error);
    EXPECT_EQ(audit[0].KeyID, c.keyID);
  }
  // The made token went with the rollback, and so did its entry.
  EXPECT_EQ(Value("SELECT COUNT(*) FROM log_entries WHERE trace_id LIKE 'trace-rtr-fail%' AND "
                  "msg LIKE 'create new PrivateToken%'"),
            "0");
  EXPECT_TRUE(player_.Heartbeats(Duration{1 * Duration::kSecond}).empty());
  EXPECT_TRUE(spawned_.empty());
}

TEST_F(RouterTransferTest, SilentRouterStillMoves) {
  player_.answer = componentPlayer::Answer::kSilent;
  LogCapture logs;
  nlohmann::json got = Transfer("s-root", 759, {{"orgID", 5}, {"privateTokenID", 41}}, "trace-rtr-silent");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"]["privateTokenId"], 41);
  EXPECT_EQ(player_.ConfigureSubjects(), (std::vector<std::string>{subject(70, "rt-silent9", false),
                                                                   subject(41, "rt-silent9", false)}));
  EXPECT_EQ(logs.CountAtLeast("rt-silent9(ID: 759) failed to sync configuration for router during transfer: ", 2),
            2u);
  EXPECT_EQ(Value("SELECT private_token_id FROM routers WHERE id = 759"), "41");
  EXPECT_EQ(Owners("router", 759), "1:5");
  EXPECT_EQ(AuditTexts("trace-rtr-silent"),
            (std::vector<std::string>{"router transferred to org globex(5) using private token globex-own(41)"}));
  EXPECT_EQ(spawned_.size(), 1u);
}

TEST_F(RouterTransferTest, FailedPushLeavesTheTransactionUsable) {
  // The router accepts, but the database refuses what it reports: each
  // push fails after a statement error, and the transfer still completes.
  player_.answer = componentPlayer::Answer::kAccept;
  player_.AcceptWith(R"({"ErrorMsg":"","Configs":[{"flag":"refused-flag","value":"on"}]})");
  LogCapture logs;
  nlohmann::json got = Transfer("s-root", 761, {{"orgID", 3}}, "trace-rtr-badconf");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(player_.Configures().size(), 2u);
  EXPECT_EQ(logs.CountAtLeast("rt-badconf(ID: 761) failed to sync configuration for router during transfer: ", 2),
            2u);
  EXPECT_GE(logs.Count("refused for the test"), 2u) << logs.Text();
  EXPECT_EQ(Owners("router", 761), "1:3");
  EXPECT_EQ(Value("SELECT COUNT(*) FROM configs WHERE id = 761 AND type = 'router'"), "1");
  EXPECT_EQ(Value("SELECT private_token_id FROM routers WHERE id = 761"),
            std::to_string(got["RespData"]["privateTokenId"].get<int64_t>()));
}

}  // namespace
}  // namespace tulmar::tulmar::testing
