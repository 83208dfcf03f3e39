// The deployment fingerprint on the real server: the fold of empty results,
// which changes move it and which must not, one batch of ten statements,
// and a failing statement.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/fingerprint.h"
#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

// Names the same eighteen tables that kFingerprintSeed fills. A table added to the seed has to be
// added here as well, or its rows would survive from one reload to the next. The text ends in a
// semicolon so that the seed or a further statement can be appended directly.
constexpr std::string_view kFingerprintEmpty = R"sql(
TRUNCATE qtx_groups, qtxgroup_files, file_versions, qtxgroup_domains, domains, certificates_resources,
         certificates_tls, qtx_group_tags, agents, agent_tags, ownerships, shared_tokens, sharedtoken_orgs, configs,
         routers, router_tags, rolling_upgrade_agents, qg_states;
)sql";

// Group 50 deployed, 51 not; agent 40 and router 9 on token 12 of org 3,
// which token 6 shares with org 5.
constexpr std::string_view kFingerprintSeed = R"sql(
INSERT INTO qtx_groups (id, name, root, deployed, routing_rules_id) VALUES
  (50, 'web-eu', false, true, 7), (51, 'idle', false, false, 0);
INSERT INTO file_versions (file_id, version, name, source, sha) VALUES
  (1, 1, 'main.qtx', 'MS4x', 's11'), (1, 2, 'main.qtx', 'MS4y', 's12'), (2, 1, 'b.qtx', 'Mi4x', 's21'),
  (3, 1, 'c.qtx', 'My4x', 's31');
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main) VALUES
  (50, 1, 1, true), (50, 2, 1, false), (51, 3, 1, true);
INSERT INTO domains (id, fqdn) VALUES (20, 'shop.quellor.example'), (21, 'idle.quellor.example');
INSERT INTO certificates_tls (id, name, sha) VALUES (1, 'disk', 'sha-disk'), (2, 'other', 'sha-other');
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES
  (1, 20, 'domain'), (2, 21, 'domain');
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (50, 20), (51, 21);
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) VALUES (50, '{12,11}'), (51, '{11}');
INSERT INTO agents (id, name, state, private_token_id, sha) VALUES (40, 'edge1', 1, 12, 'agent-sha');
INSERT INTO agent_tags (agent_id, tag_id) VALUES (40, 12), (40, 11);
INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES
  ('qtxgroup', 50, 3), ('privatetoken', 12, 3), ('domain', 20, 3);
INSERT INTO shared_tokens (id, name, private_token_id) VALUES (6, 'share', 12);
INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (6, 5);
INSERT INTO configs (id, type, name, flag, value) VALUES
  (40, 'agent', 'edge1', 'read-only', 'false'), (40, 'agent', 'edge1', 'hb-rate', '10s');
INSERT INTO routers (id, name, state, private_token_id, sha) VALUES (9, 'r1', 1, 12, 'router-sha');
INSERT INTO router_tags (router_id, tag_id) VALUES (9, 11);
INSERT INTO rolling_upgrade_agents (qtx_group_id, agent_id, status) VALUES (50, 40, 1);
INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, sha) VALUES (50, 40, false, '', 'pair-sha');
)sql";

// The suite starts with empty tables, and a test whose expectations depend on certain rows loads
// them itself, so those tests do not rely on the order in which they run.
class DeploymentFingerprintTest : public testing::SeededReposTest {
 protected:
  static void SetUpTestSuite() { SetUpSeeded(kFingerprintEmpty, 2); }

  // An error is recorded with EXPECT, since the ASSERT macros need a function returning void. The
  // "<failed>" text then keeps the caller going. Two failed calls would compare equal, but the
  // test has already failed by then.
  static std::string Fingerprint() {
    auto fp = db().DeploymentFingerprint();
    EXPECT_TRUE(fp.ok()) << fp.err().text();
    return fp.ok() ? *fp : "<failed>";
  }
};

// Pins the exact value. The other tests only compare fingerprints with each other, so a change to
// the fold itself would pass them and show up here.
TEST_F(DeploymentFingerprintTest, EmptyTablesFoldTenEmptyResults) {
  SQL(std::string(kFingerprintEmpty));
  EXPECT_EQ(Fingerprint(), "69d307cc20f6ef8d");
}

// Compares each change with a base taken from the untouched seed. One statement is applied per
// case, so a difference can be put down to that statement alone.
TEST_F(DeploymentFingerprintTest, WhatMovesItAndWhatDoesNot) {
  struct Case {
    std::string name;
    std::string sql;
    // True when the fingerprint must differ from the base after the statement, false when it must
    // stay equal.
    bool changes;
  };
  // The unchanged cases either touch group 51, which is not deployed, or data kept out of the
  // fingerprint. For example, file 2 belongs to deployed group 50, so 's21' to 's21b' moves the
  // value, while file 3 belongs only to group 51, so 's31' to 's31b' does not. In agents the name,
  // state and token count but the reported sha does not, and in configs 'read-only' counts but
  // 'hb-rate' does not.
  const std::vector<Case> cases = {
      {"deployed group renamed", "UPDATE qtx_groups SET name = 'web-eu-2' WHERE id = 50", true},
      {"root flag", "UPDATE qtx_groups SET root = true WHERE id = 50", true},
      {"routing rule", "UPDATE qtx_groups SET routing_rules_id = 8 WHERE id = 50", true},
      {"routing rule dropped", "UPDATE qtx_groups SET routing_rules_id = NULL WHERE id = 50", true},
      {"group undeployed", "UPDATE qtx_groups SET deployed = false WHERE id = 50", true},
      {"file version", "UPDATE qtxgroup_files SET file_version = 2 WHERE qtx_group_id = 50 AND file_id = 1", true},
      {"version sha", "UPDATE file_versions SET sha = 's21b' WHERE file_id = 2", true},
      {"domain fqdn", "UPDATE domains SET fqdn = 'shop2.quellor.example' WHERE id = 20", true},
      {"domain certificate", "UPDATE certificates_resources SET certificate_id = 2 WHERE resource_id = 20", true},
      {"certificate sha", "UPDATE certificates_tls SET sha = 'sha-disk-2' WHERE id = 1", true},
      {"tag set", "UPDATE qtx_group_tags SET tag_id = '{11}' WHERE qtx_group_id = 50", true},
      {"agent name", "UPDATE agents SET name = 'edge2' WHERE id = 40", true},
      {"agent state", "UPDATE agents SET state = 3 WHERE id = 40", true},
      {"agent token", "UPDATE agents SET private_token_id = 13 WHERE id = 40", true},
      {"agent token dropped", "UPDATE agents SET private_token_id = NULL WHERE id = 40", true},
      {"agent tags", "INSERT INTO agent_tags (agent_id, tag_id) VALUES (40, 13)", true},
      {"group owner", "UPDATE ownerships SET org_id = 5 WHERE resource_type = 'qtxgroup'", true},
      {"token owner", "UPDATE ownerships SET org_id = 5 WHERE resource_type = 'privatetoken'", true},
      {"shared token organisations", "INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (6, 7)", true},
      {"read-only value", "UPDATE configs SET value = 'true' WHERE flag = 'read-only'", true},
      {"router name", "UPDATE routers SET name = 'r2' WHERE id = 9", true},
      {"router state", "UPDATE routers SET state = 3 WHERE id = 9", true},
      {"router token", "UPDATE routers SET private_token_id = 13 WHERE id = 9", true},
      {"router tags", "DELETE FROM router_tags WHERE router_id = 9", true},
      {"rolling-upgrade status", "UPDATE rolling_upgrade_agents SET status = 2", true},
      {"undeployed group renamed", "UPDATE qtx_groups SET name = 'idle-2', root = true WHERE id = 51", false},
      {"undeployed group's files", "UPDATE file_versions SET sha = 's31b' WHERE file_id = 3", false},
      {"undeployed group's domain", "UPDATE domains SET fqdn = 'idle2.quellor.example' WHERE id = 21", false},
      {"undeployed group's tag set", "UPDATE qtx_group_tags SET tag_id = '{12}' WHERE qtx_group_id = 51", false},
      {"group state", "UPDATE qg_states SET deployed = true, error = 'boom', retries = 3, sha = 'other'", false},
      {"agent's reported sha", "UPDATE agents SET sha = 'agent-sha-2' WHERE id = 40", false},
      {"router's reported sha", "UPDATE routers SET sha = 'router-sha-2' WHERE id = 9", false},
      {"other agent option", "UPDATE configs SET value = '20s' WHERE flag = 'hb-rate'", false},
      {"domain owner", "UPDATE ownerships SET org_id = 5 WHERE resource_type = 'domain'", false},
  };
  // The truncation comes first so that the seed's fixed ids do not meet rows left by the previous
  // case.
  const std::string seed = std::string(kFingerprintEmpty) + std::string(kFingerprintSeed);
  SQL(seed);
  const std::string base = Fingerprint();
  // If the seeded data gave the value of empty tables, the fingerprint would not be seeing the
  // seed, and the cases that expect no change would prove nothing.
  EXPECT_NE(base, "69d307cc20f6ef8d");
  EXPECT_EQ(Fingerprint(), base) << "the same data gives the same value";
  for (const Case& c : cases) {
    // Reloading undoes the previous case. The ASSERT checks that the base really is back,
    // otherwise a leftover difference could make a case that expects a change pass by accident.
    SQL(seed);
    ASSERT_EQ(Fingerprint(), base) << c.name;
    SQL(c.sql);
    if (c.changes)
      EXPECT_NE(Fingerprint(), base) << c.name;
    else
      EXPECT_EQ(Fingerprint(), base) << c.name;
  }
}

// Records the trace messages of a handle's statements.
class fingerprintTrace final : public TraceLogger {
 public:
  // The view is copied into an owned string because the messages are compared after the call has
  // ended. Context, level and data are ignored, as the tests count and order messages only.
  void Log(const Context&, TraceLevel, std::string_view msg, const TraceData&) override {
    std::lock_guard lock(mu);
    messages.emplace_back(msg);
  }
  // Guards messages. Tests take it too when they clear or read the list, since Log may run on
  // another thread.
  std::mutex mu;
  std::vector<std::string> messages;
};

// Uses a DBL of its own, so the trace holds nothing from the handle the other tests share. The
// trace is declared before the DBL and therefore outlives it, which the raw pointer given to the
// pool needs.
TEST_F(DeploymentFingerprintTest, OneBatchOfTenStatements) {
  fingerprintTrace trace;
  DBL traced;
  ASSERT_FALSE(traced.InitFromDB(std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 1, &trace)), "test", false));
  {
    // Drops what InitFromDB logged. The inner block releases the lock before the next call,
    // because Log takes the same mutex and would otherwise block on it.
    std::lock_guard lock(trace.mu);
    trace.messages.clear();
  }
  auto fp = traced.DeploymentFingerprint();
  ASSERT_TRUE(fp.ok()) << fp.err().text();
  std::lock_guard lock(trace.mu);
  // One "BatchQuery" for each statement and a single "BatchClose" at the end, so ten statements
  // give eleven messages. The whole list is compared, so a query sent outside the batch or a
  // second batch fails the test.
  std::vector<std::string> want(kFingerprintStatements, "BatchQuery");
  want.push_back("BatchClose");
  EXPECT_EQ(trace.messages, want);
}

// The engine's gate: the fingerprint and, in the same batch, the counter
// that report flushes raise; the raise leaves the fingerprint alone.
TEST_F(DeploymentFingerprintTest, GateReadsTheReportsCounterBesideTheFingerprint) {
  // The internal table is not part of kFingerprintEmpty, so it is cleared here. A counter left by
  // an earlier run would break the check for no raise and the counts that follow.
  SQL(std::string(kFingerprintEmpty) + std::string(kFingerprintSeed) + "DELETE FROM internal;");
  const std::string base = Fingerprint();
  // Works like Fingerprint(): an error fails the test and gives marker text in both fields, which
  // matches none of the expected values.
  auto gate = [] {
    auto g = db().DeploymentGate();
    EXPECT_TRUE(g.ok()) << g.err().text();
    return g.ok() ? *g : DeploymentGateState{"<failed>", "<failed>"};
  };
  EXPECT_EQ(gate().Fingerprint, base);
  // A counter that has no row yet reads as empty text, not as "0".
  EXPECT_EQ(gate().Reports, "") << "no raise yet";
  // The counter is compared as text and goes up by one per raise. After each raise the fingerprint
  // is read both through the gate and on its own, and both must still equal the base.
  for (const char* want : {"1", "2"}) {
    ASSERT_FALSE(db().RaiseDeploymentReports());
    EXPECT_EQ(gate().Reports, want);
    EXPECT_EQ(gate().Fingerprint, base);
    EXPECT_EQ(Fingerprint(), base);
  }
  // A stored value that is not a number does not make the raise fail. The count starts over, so
  // the next value is "1" and not the "3" that would have followed "2".
  SQL("UPDATE internal SET data = 'not a count' WHERE key = 'deployment-reports'");
  ASSERT_FALSE(db().RaiseDeploymentReports());
  EXPECT_EQ(gate().Reports, "1");

  fingerprintTrace trace;
  DBL traced;
  ASSERT_FALSE(traced.InitFromDB(std::shared_ptr<PgxPool>(testing::NewPool(Conninfo(), 1, &trace)), "test", false));
  {
    std::lock_guard lock(trace.mu);
    trace.messages.clear();
  }
  ASSERT_TRUE(traced.DeploymentGate().ok());
  std::lock_guard lock(trace.mu);
  // The counter adds one statement to the batch but no second "BatchClose": with ten fingerprint
  // statements that is eleven queries and one close.
  std::vector<std::string> want(kFingerprintStatements + 1, "BatchQuery");
  want.push_back("BatchClose");
  EXPECT_EQ(trace.messages, want) << "one exchange, as the fingerprint alone";
}

TEST_F(DeploymentFingerprintTest, FailingStatementGivesTheError) {
  // Swaps one statement, picked by its text, for a division by zero, so that the server itself
  // reports the error in the middle of the batch. The match depends on the statement containing
  // "FROM rolling_upgrade_agents"; if that wording changes, nothing fails and the test breaks at
  // the ASSERT below.
  pool().hook.rewrite = [](std::string_view sql) -> std::optional<std::string> {
    if (sql.find("FROM rolling_upgrade_agents") != std::string_view::npos) return "SELECT (1 / 0)::text";
    return std::nullopt;
  };
  auto fp = db().DeploymentFingerprint();
  // Cleared before the first ASSERT, which would leave the test early and keep the hook on a pool
  // that other tests use.
  pool().hook = {};
  ASSERT_FALSE(fp.ok());
  EXPECT_NE(fp.err().text().find("division by zero"), std::string::npos) << fp.err().text();
  // The results folded before the failure must not come back as a usable value beside the error.
  EXPECT_EQ(fp.partial(), "");
}

}  // namespace
}  // namespace tulmar::dbl
