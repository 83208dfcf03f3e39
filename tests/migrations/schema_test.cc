// The current schema and the migrations from v700: conformance with the
// golden description, the data the history moves, keys, defaults and views.

#include "dbl/rows.h"
#include "schema_db.h"
#include "test_util.h"

namespace tulmar::migrations::testing {
namespace {

using SchemaTest = MigrationTest;

// Rows a database of v661 may hold, which the later migrations must carry.
constexpr std::string_view kLegacyRows = R"sql(
-- Identity providers: org 1 updated t2, t3, t1 in the order returned; org 2
-- one without an update time; org 3 two without.
INSERT INTO id_ps (id, org_id, client_id, updated_at) VALUES
  (1, 1, 't2', '2024-01-02 00:00:00+00'), (2, 1, 't3', '2024-01-03 00:00:00+00'),
  (3, 1, 't1', '2024-01-01 00:00:00+00'), (4, 2, 'none', NULL), (5, 2, 'timed', '2020-01-01 00:00:00+00'),
  (6, 3, 'first', NULL), (7, 3, 'second', NULL);
INSERT INTO idp_uid_roles VALUES (2, 'uid', 1, 0), (1, 'gone', 1, 0);
-- The old file scheme: group 1 deployed (state 2) with main file 5 and include 7.
INSERT INTO files (id, name, source, sha, label, draft) VALUES
  (5, 'main.qtx', 'S5', 'h5', 'L5', 'D5'), (7, 'inc.qtx', 'S7', 'h7', 'L7', NULL), (8, 'loose', NULL, NULL, '', NULL);
INSERT INTO qtx_groups (id, name, deploy_state, main_qtx_id) VALUES (1, 'g1', 2, 5), (2, 'g2', 0, 8);
INSERT INTO qtxgroup_includes VALUES (1, 7);
INSERT INTO deployments (id, qtx_group_id, name) VALUES (1, 1, 'tagged'), (2, 1, 'untagged');
INSERT INTO deployment_tags VALUES (1, 4), (1, 3);
-- JSON lists that become text arrays.
INSERT INTO certificates_tls (id, name, san, cipher_suites) VALUES (1, 'c', '[]', '["b", "a"]');
INSERT INTO routing_rules (id, name, lookup_order) VALUES (1, 'r', '["geo", "asn", "cidr"]');
INSERT INTO reject_routes (id, dns_resp_ipv4s) VALUES (1, '["10.0.0.2", "10.0.0.1"]');
INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES
  ('compileqtxfiles', 1, 1, true, true), ('qtxgroup', 1, 1, true, true), ('file', 1, 1, true, false);
-- Nulls in a boolean outside every key, and in a column of quellor_stat_uniq.
INSERT INTO agents (id, name, private_token_id, stop_routing) VALUES
  (1, 'pinned', 1, NULL), (2, 'bare', 1, NULL), (3, 'reported', 1, NULL);
INSERT INTO routers (id, name, private_token_id) VALUES (1, 'router', 1);
INSERT INTO quellor_stat (id, name, agent_id, router_id, domain_id, qtx_group_id) VALUES
  (1, 'Agent_Metric_Network_Rx_eth0.1', 1, 0, 0, 0), (2, 'Agent_Metric_Network_Tx_br-0.1', 1, 0, 0, 0),
  (3, 'CORE.cpu', NULL, 0, 0, 0);
-- Configuration rows of v760's pin.
INSERT INTO configs (id, type, name, flag, override, has_override, value, set_from, data_type) VALUES
  (1, 'agent', 'pinned', 'secure-create-fs-perms', 'true', true, 'true', 'override', 'bool'),
  (3, 'agent', 'reported', 'secure-create-fs-perms', '', false, 'true', 'default', '');
)sql";

TEST_F(SchemaTest, LegacyDatabaseReachesTheCurrentSchema) {
  // Stopping at v661 first lets the rows go in under the old schema, so the second run has to
  // convert real data and not just empty tables.
  Migrate(Prefix("v661"));
  Sql(std::string(kLegacyRows));
  Migrate(Migrations());
  // The same golden file serves for the empty database, so the rows carried along must not
  // influence the resulting schema.
  ExpectSchema("golden_final.txt");

  // One provider per organisation: the latest; without a time, older than any.
  EXPECT_EQ(Rows("SELECT org_id, client_id FROM idps ORDER BY org_id"),
            (std::vector<std::string>{"1|t3", "2|timed", "3|first"}));
  // Organisation 1 kept provider 2, the one with client t3. The role of provider 1 goes with its
  // provider, and the role of provider 2 stays.
  EXPECT_EQ(Rows("SELECT idp_id, directory_uid FROM idp_uid_roles"), std::vector<std::string>{"2|uid"});

  // The old file scheme in file versions, group files and a deploy log.
  EXPECT_EQ(Rows("SELECT id, deployed FROM qtx_groups ORDER BY id"), (std::vector<std::string>{"1|t", "2|f"}));
  // Group 1 keeps its main file 5 and its include 7, both at version 1. Group 2 was in state 0
  // with file 8, which has no source, and gets no row.
  EXPECT_EQ(Rows("SELECT qtx_group_id, file_id, file_version, is_main FROM qtxgroup_files ORDER BY file_id"),
            (std::vector<std::string>{"1|5|1|t", "1|7|1|f"}));
  // Group 1 had two old deployments but gets a single log entry, so the log reflects the deployed
  // state and not the number of deployments.
  EXPECT_EQ(Value("SELECT count(*) FROM deploy_logs WHERE qtx_group_id = 1"), "1");
  // The files of the log entry match those of the group, with the same versions and the same main
  // file.
  EXPECT_EQ(Rows("SELECT f.file_id, f.file_version, f.is_main FROM deploy_log_files f "
                 "JOIN deploy_logs l ON l.id = f.deploy_log_id ORDER BY f.file_id"),
            (std::vector<std::string>{"5|1|t", "7|1|f"}));
  // File 5 has a source and a draft, so S5 becomes version 1 and D5 version 2, the latter still
  // with the sha of the source. File 7 has no draft and gets one version. File 8 has neither and
  // gets none.
  EXPECT_EQ(Rows("SELECT file_id, version, name, label, description, source, sha FROM file_versions "
                 "ORDER BY file_id, version"),
            (std::vector<std::string>{"5|1|main.qtx|L5|Migrated version|S5|h5",
                                      "5|2|main.qtx|L5|Migrated version (draft)|D5|h5",
                                      "7|1|inc.qtx|L7|Migrated version|S7|h7"}));
  // One tag set per old deployment; one without tags holds a single null.
  EXPECT_EQ(Rows("SELECT qtx_group_id, tag_id FROM qtx_group_tags ORDER BY tag_id"),
            (std::vector<std::string>{"1|{3,4}", "1|{NULL}"}));

  // Conversions.
  EXPECT_EQ(Rows("SELECT san, cipher_suites FROM certificates_tls"), std::vector<std::string>{"<null>|{b,a}"});
  // The elements keep the order of the JSON list; sorted they would read asn, cidr, geo.
  EXPECT_EQ(Value("SELECT lookup_order FROM routing_rules"), "{geo,asn,cidr}");
  EXPECT_EQ(Value("SELECT dns_resp_ipv4s FROM reject_routes"), "{10.0.0.2,10.0.0.1}");
  // This right existed before the later migrations and must be gone after them.
  EXPECT_EQ(Column("SELECT resource_type FROM perms WHERE resource_type = 'compileqtxfiles'"),
            std::vector<std::string>{});
  // A single distinct value shows that the nulls of all three agents became false.
  EXPECT_EQ(Column("SELECT DISTINCT stop_routing FROM agents"), std::vector<std::string>{"f"});
  // The series without an agent keeps its null, although the column takes part in
  // quellor_stat_uniq.
  EXPECT_EQ(Value("SELECT count(*) FROM quellor_stat WHERE agent_id IS NULL"), "1");

  // v710: every character outside the set is replaced, not only the first.
  EXPECT_EQ(Column("SELECT name FROM quellor_stat WHERE id IN (1, 2) ORDER BY id"),
            (std::vector<std::string>{"Agent_Metric_Network_Rx_eth0_1", "Agent_Metric_Network_Tx_br_0_1"}));

  // v760: an override stays; the others are pinned to false.
  const std::string pins =
      "SELECT id, name, override, has_override, set_from, value, data_type, overridable FROM configs "
      "WHERE flag = 'secure-create-fs-perms' AND type = '{}' ORDER BY id";
  // The id is that of the agent, not a number of the row. Agent 1 had an override and keeps its
  // value. Agent 2 had no row and gets one. Agent 3 had a row with has_override false, which is
  // turned into an override of false. The text in pins is not a compile-time constant, so fmt
  // needs fmt::runtime.
  EXPECT_EQ(Rows(fmt::format(fmt::runtime(pins), "agent")),
            (std::vector<std::string>{"1|pinned|true|t|override|true|bool|f",
                                      "2|bare|false|t|override|false|bool|t",
                                      "3|reported|false|t|override|false|bool|t"}));
  // The router also has id 1, so rows of different types may share an id, and the type has to be
  // part of every lookup.
  EXPECT_EQ(Rows(fmt::format(fmt::runtime(pins), "router")),
            std::vector<std::string>{"1|router|false|t|override|false|bool|t"});
  // An agent added after the migration gets no row: the pin is applied once to what exists and not
  // by a trigger or default.
  Sql("INSERT INTO agents (id, name, private_token_id) VALUES (10, 'later', 1)");
  EXPECT_EQ(Value("SELECT count(*) FROM configs WHERE name = 'later'"), "0");
}

TEST_F(SchemaTest, V700RightsFollowTheirSources) {
  Migrate(Prefix("v661"));
  // Account 1 may read and write both sources, account 2 may only read qtxgroup. The two show
  // whether the new rights copy the old ones or are granted to everyone.
  Sql("INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES "
      "('qtxgroup', 1, 1, true, true), ('file', 1, 1, true, true), ('qtxgroup', 2, 1, true, false)");
  Migrate(Migrations());
  // The query asks for rights with both read and write, so account 2 must not appear. A right it
  // might hold for reading only would not be listed here.
  EXPECT_EQ(Rows("SELECT account_id, resource_type FROM perms WHERE resource_type IN "
                 "('deploy', 'deploylog', 'gitconfig', 'gitrepo', 'fileversion', 'rollingupgrade') "
                 "AND read AND write ORDER BY account_id, resource_type"),
            (std::vector<std::string>{"1|deploy", "1|deploylog", "1|fileversion", "1|gitconfig", "1|gitrepo",
                                      "1|rollingupgrade"}));
}

TEST_F(SchemaTest, V710FailuresLeaveTheDatabaseAsItWas) {
  struct Case {
    std::string name, rows, constraint;
  };
  // In the first case eth0.1 and eth0-1 both turn into eth0_1, and with the other key columns
  // equal the two series collide. In the second two rows carry the same leading value 1, which the
  // new primary key admits only once.
  const Case cases[] = {
      {"names that become equal",
       "INSERT INTO quellor_stat (name, agent_id, router_id, domain_id, qtx_group_id) VALUES "
       "('Agent_Metric_Network_Rx_eth0.1', 1, 0, 0, 0), ('Agent_Metric_Network_Rx_eth0-1', 1, 0, 0, 0)",
       "quellor_stat_uniq"},
      {"two revoked certificates of one",
       "INSERT INTO certificates_acme_revoke VALUES (1, 'old-a', now()), (1, 'old-b', now())",
       "certificates_location_db_acme_old_pkey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable is a reference into the array, so comparing addresses tells whether this
    // is the first case, for which the framework has already called SetUp.
    if (&c != &cases[0]) {  // a fresh database for every case
      TearDown();
      SetUp();
    }
    // This is the last migration before v710, so v710 is the first to run in the failing call and
    // meets the rows inserted below.
    Migrate(Prefix("v701"));
    Sql(c.rows);
    const auto dump = Dump();
    const auto counts = RowCounts();
    helpers::Error e = NewMigrator().migrate(Migrations());
    EXPECT_EQ(e.text().rfind("cannot migrate version v710: ", 0), 0u) << e.text();
    // The constraint name shows that the migration failed for the intended reason and not through
    // some other error in it.
    EXPECT_NE(e.text().find(c.constraint), std::string::npos) << e.text();
    // Schema and row counts are compared over the whole database, as v710 may have changed other
    // tables before it reached the failing statement.
    EXPECT_EQ(DiffLines(dump, Dump()), "");
    EXPECT_EQ(RowCounts(), counts);
  }
}

// The current schema on a clone of the migrated template.
class CurrentSchemaTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    // The base class comes first, so that the connection string is asked for only once its set-up
    // is done.
    testsupport::SchemaDatabaseTest::SetUp();
    pool_ = OpenPool(Conninfo());
  }
  void TearDown() override { pool_->Close(); }
  // Reduces the result to its error, so ASSERT_FALSE(Exec(...)) reads as "must succeed" and
  // ASSERT_TRUE as "must be refused".
  helpers::Error Exec(const std::string& sql) {
    auto r = pool_->Exec(dbl::Context(), sql);
    return r.ok() ? helpers::Error() : r.err();
  }
  // A null comes back as "<null>" and so differs from an empty text. A result without rows gives
  // "", as does a failed query, which is reported as well.
  std::string Value(const std::string& sql) {
    auto r = pool_->Query(dbl::Context(), sql);
    EXPECT_TRUE(r.ok()) << r.err().text();
    if (!r.ok() || !r->Next()) return "";
    return r->IsNull(0) ? "<null>" : std::string(r->Value(0));
  }
  std::shared_ptr<dbl::Pool> pool_;
};

// The other tests of this fixture start from the template without running the migrator, so they
// only mean something if the template matches the golden schema.
TEST_F(CurrentSchemaTest, TheTemplateHoldsTheCurrentSchema) {
  auto want = ReadGolden("golden_final.txt");
  ASSERT_TRUE(want.ok());
  auto got = DumpSchema(*pool_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(DiffLines(*want, *got), "");
  EXPECT_EQ(Value("SELECT count(*) FROM migrations"), "37");
}

TEST_F(CurrentSchemaTest, KeysRefuseDuplicates) {
  struct Case {
    std::string name, first, second, constraint;
  };
  // The first case is not a true duplicate: a check refuses the id 2, which limits the table to
  // one row. In the last case the two rows differ in their values but share series 77 and the
  // timestamp, and those two form the key.
  const Case cases[] = {
      {"second routing generation", "INSERT INTO routing_generations (id) VALUES (1)",
       "INSERT INTO routing_generations (id) VALUES (2)", "routing_generations_id_check"},
      {"agent name twice under one token", "INSERT INTO agents (name, private_token_id) VALUES ('a', 5)",
       "INSERT INTO agents (name, private_token_id) VALUES ('a', 5)", "uix_agents_name_token"},
      {"series twice",
       "INSERT INTO quellor_stat (name, agent_id, router_id, domain_id, qtx_group_id) VALUES ('s', 1, 2, 3, 4)",
       "INSERT INTO quellor_stat (name, agent_id, router_id, domain_id, qtx_group_id) VALUES ('s', 1, 2, 3, 4)",
       "quellor_stat_uniq"},
      {"values row twice",
       "INSERT INTO quellor_stat_values_1m VALUES ('2024-01-01 00:00:00+00', 77, 1, 1, 1)",
       "INSERT INTO quellor_stat_values_1m VALUES ('2024-01-01 00:00:00+00', 77, 2, 1, 2)",
       "quellor_stat_values_1m_quellor_stat_id_timestamp_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first insert has to succeed, or the failure of the second would say nothing about the
    // key. All cases share one database, so their rows must not clash with each other.
    ASSERT_FALSE(Exec(c.first)) << "first";
    helpers::Error e = Exec(c.second);
    ASSERT_TRUE(e);
    // The name is read from the structured database error and not searched for in the message,
    // whose wording may vary with the language of the server.
    const auto* pg = e.As<dbl::PgError>();
    ASSERT_NE(pg, nullptr) << e.text();
    EXPECT_EQ(pg->ConstraintName, c.constraint);
  }
  // A kind outside the enumeration: refused for a series, kept for a description.
  helpers::Error e = Exec("INSERT INTO quellor_stat (name, flag) VALUES ('k', 'x')");
  ASSERT_TRUE(e);
  ASSERT_NE(e.As<dbl::PgError>(), nullptr);
  // PostgreSQL raises 22P02 when a text cannot be read as a value of the type, here because 'x' is
  // no label of the enumeration.
  EXPECT_EQ(e.As<dbl::PgError>()->Code, "22P02");
  EXPECT_FALSE(Exec("INSERT INTO quellor_stat_descr (name, flag) VALUES ('k', 'x')"));
}

TEST_F(CurrentSchemaTest, OnlyThreeDeletionsCascade) {
  // Parents and children are created and the parents deleted in one call. That the deletions
  // succeed also shows that no foreign key holds back the rows which stay behind.
  ASSERT_FALSE(Exec(R"sql(
INSERT INTO accounts (id, name) VALUES (100, 'cascade');
INSERT INTO account_mfa_settings (account_id) VALUES (100);
INSERT INTO roles (id, name) VALUES (100, 'r');
INSERT INTO roles_access_rights VALUES (100, 'agent', true, false);
INSERT INTO idps (id, org_id) VALUES (100, 100);
INSERT INTO idp_uid_roles VALUES (100, 'u', 100, 0);
INSERT INTO agents (id, name) VALUES (100, 'a');
INSERT INTO agent_tags VALUES (100, 1);
INSERT INTO orgs (id, name) VALUES (100, 'o');
INSERT INTO org_accounts VALUES (100, 100);
DELETE FROM accounts WHERE id = 100;
DELETE FROM roles WHERE id = 100;
DELETE FROM idps WHERE id = 100;
DELETE FROM agents WHERE id = 100;
DELETE FROM orgs WHERE id = 100;)sql"));
  EXPECT_EQ(Value("SELECT count(*) FROM account_mfa_settings WHERE account_id = 100"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM roles_access_rights WHERE role_id = 100"), "0");
  EXPECT_EQ(Value("SELECT count(*) FROM idp_uid_roles WHERE idp_id = 100"), "0");
  // This row and the one in org_accounts outlive their parents: the database does not clean them
  // up, so code that deletes an agent or an organisation has to do it.
  EXPECT_EQ(Value("SELECT count(*) FROM agent_tags WHERE agent_id = 100"), "1");
  EXPECT_EQ(Value("SELECT count(*) FROM org_accounts WHERE org_id = 100"), "1");
}

TEST_F(CurrentSchemaTest, NewRowsReadBackTheirDefaults) {
  // The inserts name only a few columns, so that the others are filled from their defaults.
  ASSERT_FALSE(Exec(R"sql(
INSERT INTO accounts (id, name) VALUES (200, 'defaults');
INSERT INTO sessions (id, uid) VALUES (200, 'u');
INSERT INTO rolling_upgrades (qtx_group_id, git_sha) VALUES (200, 'abc');
INSERT INTO routing_rules (id, name) VALUES (200, 'r');
INSERT INTO configs (id, type, flag) VALUES (200, 'agent', 'f');)sql"));
  // Several columns are joined into one text, in which a boolean reads true or false and not t or
  // f. A single null would turn the whole text into null, so a missing default shows up as
  // "<null>"; paused_at, which is meant to be null, is tested with IS NULL for that reason.
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT convert_from(attributes, 'UTF8') FROM accounts WHERE id = 200", "{}"},
      {"SELECT home_org_id || '|' || impersonate FROM sessions WHERE id = 200", "0|false"},
      {"SELECT interval || '|' || auto_apply || '|' || (paused_at IS NULL) FROM rolling_upgrades "
       "WHERE qtx_group_id = 200",
       "0|true|true"},
      {"SELECT headers::text || '|' || ipv4_min_mask || '|' || ipv6_min_mask || '|' || history_skip_util "
       "FROM routing_rules WHERE id = 200",
       "{}|0|0|false"},
      {"SELECT detected FROM configs WHERE id = 200", "{}"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(Value(sql), want) << sql;
}

TEST_F(CurrentSchemaTest, ViewsSumCountersAndAverageTheRest) {
  // Both series get the same three numbers 10, 4 and 3, so a difference in the results can only
  // come from the flag.
  ASSERT_FALSE(Exec(R"sql(
INSERT INTO quellor_stat (id, name, flag) VALUES (300, 'counter', 'c'), (301, 'gauge', 'g');
INSERT INTO quellor_stat_values_1h VALUES ('2024-01-01 10:00:00+00', 300, 10, 4, 3), ('2024-01-01 10:00:00+00', 301, 10, 4, 3);)sql"));
  // The counter yields the sum 10 as it stands. The cast to float8 gives a short text without
  // trailing zeros, which makes the comparison exact.
  EXPECT_EQ(Value("SELECT value::float8 FROM summarise_1h WHERE id = 300"), "10");
  // The gauge yields 10 / 4 = 2.5, the sum over the count.
  EXPECT_EQ(Value("SELECT value::float8 FROM summarise_1h WHERE id = 301"), "2.5");
}

}  // namespace
}  // namespace tulmar::migrations::testing
