// The agent transfer through the server's own dispatch row on the real bus
// and PostgreSQL: the rows it writes, what the agent is sent and in which
// order, the refusals (each leaving the database as it was), a failure
// after the token is made, a silent agent, and the resynchronisation that
// follows a transfer.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "args/args.h"
#include "component_player.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "transfer_fixture.h"
#include "tulmar/config/configuration.h"
#include "tulmar/calls/dispatch.h"
#include "tulmar/server.h"
#include "tulmar/subsystem.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;

// On top of the tenancy: acme's private token 70 (made by bob). Agents
// 301 (system token), 302 (token 70), 303 (token 41 of globex), 304 (token
// 70, certificate 510 attached), 305 (system token), 306 (token 70, no
// "private-token" row), 307 (token 70, token from its own options), 308-311
// (token 70), 312 (token 40 of globex, shared with acme). Session
// s-root-in-acme is the system administrator acting in acme. bob may write agents in acme (SetUp), so that his refusal
// comes from the transfer itself.
constexpr std::string_view kTransferSQL = R"sql(
INSERT INTO private_tokens (id, name, token) VALUES (70, 'acme-t70', 'pt-secret-70');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('privatetoken', 70, 7, 3), ('agent', 301, 1, 0), ('agent', 302, 7, 3), ('agent', 303, 1, 5),
  ('agent', 308, 7, 3), ('agent', 309, 7, 3), ('agent', 310, 7, 3), ('agent', 311, 7, 3), ('agent', 312, 1, 5);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (160, 's-root-in-acme', 1, 3, 1, false, 0, '', '', NOW() + interval '1 day');
INSERT INTO agents (id, name, private_token_id, state, config_sha) VALUES
  (301, 'edge-t1', 0, 1, 'sha-301'), (302, 'edge-t2', 70, 1, 'sha-302'), (303, 'edge-t3', 41, 1, 'sha-303'),
  (304, 'edge-t4', 70, 1, ''), (305, 'edge-t5', 0, 1, ''), (306, 'edge-t6', 70, 1, ''),
  (307, 'edge-t7', 70, 1, ''), (308, 'edge-t8', 70, 1, ''), (309, 'edge-t9', 70, 1, ''),
  (310, 'edge-t10', 70, 1, ''), (311, 'edge-t11', 70, 1, ''),
  (312, 'edge-t12', 40, 1, '');
INSERT INTO configs (id, type, name, flag, has_override, override, value, set_from, created_at, updated_at)
SELECT id, 'agent', name, 'private-token', false, '', '', '', NOW(), NOW() FROM agents
  WHERE id BETWEEN 301 AND 312 AND id NOT IN (306, 307);
INSERT INTO configs (id, type, name, flag, has_override, override, value, set_from, created_at, updated_at) VALUES
  (307, 'agent', 'edge-t7', 'private-token', false, '', 'own-token-text', 'file', NOW(), NOW());
INSERT INTO certificates_tls (id, name, sha, location_type) VALUES (510, 'edge-cert', 'sha-510', 1);
INSERT INTO certificates_location_db VALUES (510, 'pem-510', 'key-510', true);
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES (510, 304, 'agent');
)sql";

class AgentTransferTest : public TransferSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpTransferSuite(kTransferSQL, "agent", "apiHandler.AgentTransfer");
    log::SetHistoryBuffer(200, 1000, log::kError);
  }
  void SetUp() override {
    TransferSuite::SetUp();
    SetBobPerms(Rights({}, TypesIn<ds::Agent>()));
    triggers_ = WatchTriggers();
    ASSERT_NE(triggers_, nullptr);
  }

  static std::string Snapshot() {
    return TransferSuite::Snapshot("agents", "id || ':' || private_token_id || ':' || config_sha");
  }
  static bool ErrorLogged(const std::string& text) {
    for (const log::Msg& m : log::GetHistory().Errors.value_or(std::vector<log::Msg>{}))
      if (m.Msg.find(text) != std::string::npos) return true;
    return false;
  }
  // The deployment triggers published within `wait` (subject, data).
  std::vector<std::pair<std::string, std::string>> Triggers(Duration wait) { return TakeMessages(*triggers_, wait); }

  std::shared_ptr<qnats::NatsSubHelper> triggers_;
};

TEST_F(AgentTransferTest, DispatchRow) {
  Generators gens{*qnats::New("agent", "*"), *qnats::New("router", "*"), *qnats::New("tulmar", ""),
                  *qnats::New("any", "")};
  Handlers handlers;
  api::RegisterAPIHandlers(handlers, api());
  int rows = 0;
  for (const Binding& row : DispatchTable(gens, "h42"))
    if (row.handler == "apiHandler.AgentTransfer") {
      EXPECT_EQ(row.subject, "v1.tulmar.agent.transfer");
      ++rows;
    }
  EXPECT_EQ(rows, 1);
  for (const Handlers::Missing& m : handlers.Unregistered(DispatchTable(gens, "h42")))
    EXPECT_NE(m.handler, "apiHandler.AgentTransfer");
}

TEST_F(AgentTransferTest, ToOrganisationWithMadeToken) {
  nlohmann::json got = Transfer("s-root", 302, {{"orgID", 5}}, "trace-tr-made");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  const std::string id = Value("SELECT id FROM private_tokens WHERE name LIKE 'transferred%'");
  const std::string text = Value(fmt::format("SELECT token FROM private_tokens WHERE id = {}", id));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(Value(fmt::format("SELECT name FROM private_tokens WHERE id = {}", id)), "transferred_" + id);
  EXPECT_EQ(Value(fmt::format("SELECT account_id || ':' || org_id FROM ownerships "
                              "WHERE resource_type = 'privatetoken' AND resource_id = {}",
                              id)),
            "1:5");
  EXPECT_EQ(TokenConfig("agent", 302), "true|" + text + "|override");
  EXPECT_EQ(OldTokens("edge-t2"), Sha256("pt-secret-70") + ":agent");
  EXPECT_EQ(Value("SELECT private_token_id || '|' || config_sha FROM agents WHERE id = 302"), id + "|");
  EXPECT_EQ(Owners("agent", 302), "1:5");

  // The reply: the agent under its new token, without the token's text.
  EXPECT_EQ(std::to_string(got["RespData"]["privateTokenId"].get<int64_t>()), id);
  EXPECT_EQ(got["RespData"]["configSHA"], "");
  EXPECT_EQ(got.dump().find(text), std::string::npos);

  // The pushes, old key first, both carrying the new override.
  auto pushes = player_.Configures();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].subject, subject(70, "edge-t2", false));
  EXPECT_EQ(pushes[1].subject, subject(std::stoll(id), "edge-t2", false));
  for (const auto& p : pushes) EXPECT_NE(p.data.find(text), std::string::npos) << p.subject;
  EXPECT_TRUE(ErrorLogged("failed to sync configuration for agent during transfer: not now"));
  EXPECT_EQ(player_.Heartbeats(Duration{5 * Duration::kSecond}),
            (std::vector<std::pair<std::string, std::string>>{{subject(std::stoll(id), "edge-t2", true),
                                                               "null"}}));
  auto triggers = Triggers(Duration{5 * Duration::kSecond});
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(triggers[0].second)["trigger"], 25);
  EXPECT_EQ(spawned_.size(), 1u);

  // The token's entry belongs to globex; neither entry carries the text.
  const std::vector<ds::LogEntry> audit = AuditRows("trace-tr-made", 2);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].Msg, "create new PrivateToken " + id + " (via transfer)");
  EXPECT_EQ(audit[0].OrgID, 5);
  EXPECT_EQ(audit[1].Msg, fmt::format("agent transferred to org globex(5) using private token transferred_{0}({0})", id));
  for (const ds::LogEntry& e : audit) EXPECT_EQ(e.Msg.find(text), std::string::npos);
}

TEST_F(AgentTransferTest, ToSystemAndWithNamedToken) {
  // From globex's token to the system: the override is cleared, the
  // agent's ownership rows go and none comes.
  nlohmann::json got = Transfer("s-root", 303, nlohmann::json::object(), "trace-tr-sys");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"]["privateTokenId"], 0);
  EXPECT_EQ(TokenConfig("agent", 303), "false||override");
  EXPECT_EQ(Owners("agent", 303), "");
  EXPECT_EQ(OldTokens("edge-t3"), Sha256("pt-secret-41") + ":agent");
  EXPECT_EQ(AuditTexts("trace-tr-sys"),
            (std::vector<std::string>{"agent transferred from organization globex(5) to system"}));

  // From the system token to globex with its token 40: no old token, the
  // agent's ownership row of organisation 0 stays.
  got = Transfer("s-root", 301, {{"orgID", 5}, {"privateTokenID", 40}}, "trace-tr-named");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"]["privateTokenId"], 40);
  EXPECT_EQ(TokenConfig("agent", 301), "true|pt-secret-40|override");
  EXPECT_EQ(OldTokens("edge-t1"), "");
  EXPECT_EQ(Owners("agent", 301), "1:0,1:5");
  EXPECT_EQ(AuditTexts("trace-tr-named"),
            (std::vector<std::string>{"agent transferred to org globex(5) using private token globex-shared(40)"}));
  auto pushes = player_.Configures();
  ASSERT_EQ(pushes.size(), 4u);
  EXPECT_EQ(pushes[2].subject, subject(0, "edge-t1", false));
  EXPECT_EQ(pushes[3].subject, subject(40, "edge-t1", false));
}

TEST_F(AgentTransferTest, AdministratorInAnOrganisationMovesAnyAgent) {
  // Globex's agent on the token it shares with acme, back to the system.
  nlohmann::json got = Transfer("s-root-in-acme", 312, nlohmann::json::object(), "trace-tr-admin");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"]["privateTokenId"], 0);
  EXPECT_EQ(Owners("agent", 312), "");
  EXPECT_EQ(OldTokens("edge-t12"), Sha256("pt-secret-40") + ":agent");
  EXPECT_EQ(AuditTexts("trace-tr-admin"),
            (std::vector<std::string>{"agent transferred from organization globex(5) to system"}));
}

TEST_F(AgentTransferTest, RefusalsLeaveTheDatabaseAsItWas) {
  struct Case {
    std::string uid;
    int64_t agent;
    nlohmann::json body;
    int code;
    std::string msg;  // the reply begins with it
  };
  const std::vector<Case> cases = {
      {"s-bob", 308, {{"orgID", 5}}, 403, "only system admin can transfer agents to/from private"},
      {"s-root-imp", 308, {{"orgID", 5}}, 403, "only system admin can transfer agents to/from private"},
      {"s-root", 999, {{"orgID", 5}}, 400, "failed to get agent with id 999, "},
      {"s-root", 304, {{"orgID", 5}}, 403,
       "agents with attached certificates cannot be transferred; please detach the certificate first"},
      {"s-root", 308, {{"orgID", 77}}, 400, "failed to get org with id 77: "},
      {"s-root", 305, nlohmann::json::object(), 400, "agent 305 is already owned by organization system"},
      {"s-root", 306, {{"orgID", 5}}, 400, "could not find private-token configuration for agent"},
      {"s-root", 307, {{"orgID", 5}}, 400,
       "agent 307 runs with a private-token from its own options; remove it there before a transfer"},
      {"s-root", 308, {{"orgID", 3}, {"privateTokenID", 40}}, 400, "token 40 is not owned by organization acme(3)"},
      {"s-root", 308, {{"privateTokenID", 40}}, 400, "token 40 is not owned by organization (0)"},
      {"s-root", 308, {{"orgID", 5}, {"privateTokenID", 99}}, 400, "failed to get private-token with id 99: "},
  };
  const std::string before = Snapshot();
  ASSERT_FALSE(before.empty());
  for (const Case& c : cases) {
    nlohmann::json got = Transfer(c.uid, c.agent, c.body, "trace-tr-no");
    EXPECT_EQ(ReplyCode(got), c.code) << c.body.dump() << " " << got.dump();
    EXPECT_TRUE(Msg(got).starts_with(c.msg)) << Msg(got);
    EXPECT_EQ(Snapshot(), before) << c.body.dump();
  }
  EXPECT_TRUE(player_.Configures().empty());
  EXPECT_TRUE(Triggers(Duration{1 * Duration::kSecond}).empty());
  EXPECT_TRUE(spawned_.empty());
}

TEST_F(AgentTransferTest, FailureAfterTheTokenIsMadeSendsNothing) {
  auto hooked = std::make_shared<dbl::testing::HookedPool>(db().db);
  hooked->hookTransactions = true;
  hooked->hook.fail = [](std::string_view sql) {
    return sql.starts_with("DELETE FROM ownerships") ? helpers::Error::New("forced for the test") : helpers::Error();
  };
  dbl::DBL handle;
  ASSERT_FALSE(handle.InitFromDB(hooked, "test", false));
  OwnHandleServer served(handle, {"apiHandler.AgentTransfer"}, server_.get());
  const std::string before = Snapshot();
  nlohmann::json got =
      served.Call("apiHandler.AgentTransfer", Envelope("s-root", "POST", 309, R"({"orgID":5})", {}, "trace-tr-fail"));
  EXPECT_EQ(ReplyCode(got), 500) << got.dump();
  EXPECT_EQ(Msg(got), "failed to remove ownership from db: forced for the test");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM private_tokens WHERE name LIKE 'transferred%' AND id > 70 AND "
                  "id NOT IN (SELECT private_token_id FROM agents)"),
            "0");
  EXPECT_TRUE(player_.Configures().empty());
  EXPECT_TRUE(player_.Heartbeats(Duration{1 * Duration::kSecond}).empty());
  EXPECT_TRUE(spawned_.empty());
}

TEST_F(AgentTransferTest, SilentAgentStillMoves) {
  player_.answer = componentPlayer::Answer::kSilent;
  nlohmann::json got = Transfer("s-root", 310, {{"orgID", 5}, {"privateTokenID", 41}}, "trace-tr-silent");
  ASSERT_EQ(ReplyCode(got), 0) << got.dump();
  EXPECT_EQ(got["RespData"]["privateTokenId"], 41);
  EXPECT_EQ(player_.Configures().size(), 2u);
  EXPECT_TRUE(ErrorLogged("edge-t10"));
  EXPECT_TRUE(ErrorLogged("failed to sync configuration for agent during transfer: timeout"));
  EXPECT_EQ(Value("SELECT private_token_id FROM agents WHERE id = 310"), "41");
}

TEST_F(AgentTransferTest, ResyncAfterTransferRounds) {
  // Agent 311 sits on token 70 with no fingerprint.
  struct Case {
    std::string name;
    std::string setup;
    int64_t tokenID;
    componentPlayer::Answer answer;
    size_t sleeps;
    size_t pushes;
    bool gaveUp;
  };
  const std::vector<Case> cases = {
      {"refused five times", "", 70, componentPlayer::Answer::kRefuse, 5, 5, true},
      {"accepted at once", "", 70, componentPlayer::Answer::kAccept, 1, 1, false},
      {"fingerprint present", "UPDATE agents SET config_sha = 'sha-x' WHERE id = 311", 70,
       componentPlayer::Answer::kRefuse, 1, 0, false},
      {"another token", "", 41, componentPlayer::Answer::kRefuse, 1, 0, false},
      {"no such agent", "", 70, componentPlayer::Answer::kRefuse, 5, 0, true},
  };
  const std::string giveUp311 = "config sync after transfer never reached agent 311";
  const std::string giveUp999 = "config sync after transfer never reached agent 999";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Value("UPDATE agents SET config_sha = '' WHERE id = 311; " + c.setup + (c.setup.empty() ? "" : ";") +
                    " SELECT 'ok'"),
              "ok");
    log::SetHistoryBuffer(200, 1000, log::kError);
    player_.answer = c.answer;
    const size_t pushedBefore = player_.Configures().size();
    std::vector<Duration> sleeps;
    const int64_t id = c.name == "no such agent" ? 999 : 311;
    const auto sleepBefore = server_->sleepFor;
    server_->sleepFor = [&](Duration d) { sleeps.push_back(d); };
    ResyncAfterTransfer(*server_, "agent", id, c.tokenID);
    server_->sleepFor = sleepBefore;
    EXPECT_EQ(sleeps.size(), c.sleeps);
    for (Duration d : sleeps) EXPECT_EQ(d.ns, 2 * Duration::kSecond);
    EXPECT_EQ(player_.Configures().size() - pushedBefore, c.pushes);
    EXPECT_EQ(ErrorLogged(id == 999 ? giveUp999 : giveUp311), c.gaveUp);
  }
}

}  // namespace
}  // namespace tulmar::tulmar::testing
