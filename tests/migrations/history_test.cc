// The migration history up to v661: the data steps and guards, each on a
// fixture built with a prefix of the list and rows written in plain SQL.

#include "test_util.h"

namespace tulmar::migrations::testing {
namespace {

using HistoryTest = MigrationTest;

// Returns a copy, so a test may change the ID without touching the list. An unknown id fails the
// test and gives an empty migration.
Migration Find(const std::string& id) {
  for (auto& m : Migrations())
    if (m.ID == id) return m;
  ADD_FAILURE() << "no migration " << id;
  return {};
}

// Standard base64 with a line break after every 76 characters, as
// PostgreSQL's encode writes it.
std::string Base64Lines(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  // Three bytes make 24 bits and so four characters. A missing second or third byte becomes '=':
  // one byte left over ends in "==", two end in "=".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    plain += kAlphabet[(v >> 18) & 63];
    plain += kAlphabet[(v >> 12) & 63];
    plain += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    plain += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  std::string out;
  // The break goes before each piece but the first, so the text does not end in one. A hundred
  // bytes encode to 136 characters, split as 76 and 60.
  for (size_t i = 0; i < plain.size(); i += 76) {
    if (i) out += '\n';
    out += plain.substr(i, 76);
  }
  return out;
}

TEST_F(HistoryTest, V600TurnsTheTagsEntryIntoTagRoutes) {
  Migrate(Prefix("v531"));
  // The rules cover the entry once, twice and not at all. All have an owner, which the conversion
  // needs, and their ids have gaps so that route ids cannot be confused with rule ids.
  Sql(R"sql(
INSERT INTO routing_rules (id, name, lookup_order) VALUES
  (3, 'a', '["asn", "tags", "cidr"]'), (5, 'b', '["tags", "geo", "tags"]'), (6, 'c', '["asn"]');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('routingrules', 3, 11, 21), ('routingrules', 5, 12, 22), ('routingrules', 6, 13, 23);)sql");
  Migrate(Range("v531", "v661"));

  // Rule 5 names "tags" twice but gets a single route, used at both places of its order.
  EXPECT_EQ(Rows("SELECT id, name, subdecision FROM tag_routes ORDER BY id"),
            (std::vector<std::string>{"1|tags|1", "2|tags|1"}));
  // Each rule's route is owned like the rule and named in its lookup order.
  EXPECT_EQ(Rows("SELECT r.name, r.lookup_order::text, o.account_id, o.org_id FROM routing_rules r "
                 "JOIN ownerships o ON o.resource_type = 'tagroute' "
                 "AND r.lookup_order @> jsonb_build_array('tags:' || o.resource_id) ORDER BY r.id"),
            (std::vector<std::string>{R"(a|["asn", "tags:1", "cidr"]|11|21)",
                                      R"(b|["tags:2", "geo", "tags:2"]|12|22)"}));
  EXPECT_EQ(Rows("SELECT lookup_order::text FROM routing_rules WHERE id = 6"),
            std::vector<std::string>{R"(["asn"])"});
  // Had the routes been inserted with fixed ids and the sequence left behind, the next insert
  // would collide with an existing row.
  EXPECT_EQ(Value("SELECT nextval(pg_get_serial_sequence('tag_routes', 'id'))"), "3");
}

TEST_F(HistoryTest, V600FailsOnARuleWithoutOwnerAndChangesNothing) {
  Migrate(Prefix("v531"));
  // No row in ownerships goes with rule 7, which is what makes the step fail.
  Sql(R"sql(INSERT INTO routing_rules (id, name, lookup_order) VALUES (7, 'x', '["tags"]');)sql");
  const auto dump = Dump();
  const auto counts = RowCounts();
  const auto recorded = Rows("SELECT id, batch, migrated_on FROM migrations ORDER BY id");

  // migrate is called directly here because the test needs the error it returns.
  helpers::Error e = NewMigrator().migrate(Range("v531", "v661"));
  EXPECT_EQ(e.text(),
            "cannot migrate version v600: failed to migrate tag routes, could not find ownership for "
            "routing rule 7");
  // Schema, row counts and the list of recorded migrations are compared with the state before the
  // call, so nothing from any version in the range may remain, not just from the failing one.
  EXPECT_EQ(DiffLines(dump, Dump()), "");
  EXPECT_EQ(RowCounts(), counts);
  EXPECT_EQ(Rows("SELECT id, batch, migrated_on FROM migrations ORDER BY id"), recorded);
}

TEST_F(HistoryTest, AccountRightsReachNewResourcesThroughV510) {
  Migrate(Prefix("v200"));
  // One account may read and write, the other only read. The pair shows that the grants follow the
  // existing rights and are not given to everyone.
  Sql("INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES "
      "('account', 5, 6, true, true), ('account', 7, 8, true, false)");
  Migrate(Range("v200", "v510"));

  constexpr std::string_view granted =
      "SELECT count(*) FROM perms WHERE account_id = {} AND org_id = {} AND read AND write AND resource_type IN "
      "('invalidation', 'router', 'routingrules', 'externalroute', 'compileqtxfiles', 'plugingrpc', "
      "'routingplugin', 'rejectroute', 'regexproute')";
  // Nine resource types are listed, and the first account has full rights on each. The query
  // counts only rows with both rights, so the 0 says the second account gained no write access,
  // not that it has no rows.
  EXPECT_EQ(Value(fmt::format(fmt::runtime(granted), 5, 6)), "9");
  EXPECT_EQ(Value(fmt::format(fmt::runtime(granted), 7, 8)), "0");
}

TEST_F(HistoryTest, V200ConvertsFilesOnce) {
  Migrate(Prefix("v103"));
  // Long enough for its encoded form to pass 76 characters, so the line break is covered too.
  const std::string longSource(100, 'x');
  // File 1 is the main file of a deployed group and file 2 is included by it, while file 3 belongs
  // to a group that is not deployed. The expected rows follow from that: 1 and 2 get state 2 with
  // source and draft alike, and 3 gets state 1 with a draft only.
  Sql(fmt::format(R"sql(
INSERT INTO files (id, name, source) VALUES (1, 'main', 'main()'), (2, 'inc', 'a\\b'), (3, 'other', '{}');
INSERT INTO qtx_groups (id, name, deployed, main_qtx_id) VALUES (1, 'live', true, 1), (2, 'idle', false, 3);
INSERT INTO qtxgroup_includes VALUES (1, 2);)sql",
                  longSource));
  Migrate({Find("v200")});

  // The text-to-bytea cast reads a\\b as the three bytes a, \ and b.
  EXPECT_EQ(Rows("SELECT id, state, source, draft FROM files ORDER BY id"),
            (std::vector<std::string>{"1|2|" + Base64Lines("main()") + "|" + Base64Lines("main()"),
                                      "2|2|" + Base64Lines("a\\b") + "|" + Base64Lines("a\\b"),
                                      "3|1||" + Base64Lines(longSource)}));
  EXPECT_EQ(Rows("SELECT qtx_group_id, file_id FROM qtxgroup_draft_includes"), std::vector<std::string>{"1|2"});
  // The main file is copied to the draft column for both groups, whether deployed or not.
  EXPECT_EQ(Rows("SELECT id, draft_main_qtx_id FROM qtx_groups ORDER BY id"),
            (std::vector<std::string>{"1|1", "2|3"}));

  // Run again on its own result, the guarded conversion finds nothing to do.
  const auto files = Rows("SELECT * FROM files ORDER BY id");
  // v200 is already recorded as done, so the copy needs a different ID to be run at all.
  Migration again = Find("v200");
  again.ID = "v200_again";
  Migrate({again});
  // An unguarded second run would encode the encoded text once more and change these rows.
  EXPECT_EQ(Rows("SELECT * FROM files ORDER BY id"), files);
  EXPECT_EQ(Rows("SELECT qtx_group_id, file_id FROM qtxgroup_draft_includes"), std::vector<std::string>{"1|2"});
}

TEST_F(HistoryTest, V510RenumbersSeriesAndTheirValues) {
  Migrate(Prefix("v500"));
  // The roll-up trigger of that time adds rows of its own; the fixture's
  // values replace them.
  std::string sql =
      "INSERT INTO quellor_stat (id, name, agent_id, qtx_group_id, value, \"timestamp\") "
      "VALUES (4, 'a', 1, 0, 1, now()), (9, 'b', 1, 0, 2, now());";
  // Each table gets one row for series 4 and one for series 9, with sums 1 and 2, so a row
  // attached to the wrong series after renumbering can be told apart.
  for (const char* p : {"1m", "10m", "1h", "1d", "1mo"})
    sql += fmt::format("DELETE FROM quellor_stat_values_{0};"
                       "INSERT INTO quellor_stat_values_{0} VALUES (now(), 4, 1, 1, 1), (now(), 9, 2, 1, 2);", p);
  Sql(sql);
  Migrate(Range("v500", "v510"));

  // The ids close up in their old order: 4 becomes 1 and 9 becomes 2. The value tables must
  // follow, or their rows would point to series that no longer exist.
  EXPECT_EQ(Rows("SELECT id, name FROM quellor_stat ORDER BY id"), (std::vector<std::string>{"1|a", "2|b"}));
  // Renumbering is no new value: nothing is rolled up.
  for (const char* p : {"1m", "10m", "1h", "1d", "1mo"})
    EXPECT_EQ(Rows(fmt::format("SELECT quellor_stat_id, sum FROM quellor_stat_values_{} ORDER BY 1", p)),
              (std::vector<std::string>{"1|1", "2|2"}))
        << p;
  // The sequence is gone after v510 and comes back with v530, which is why nextval is tried only
  // after the second range.
  EXPECT_EQ(Value("SELECT count(*) FROM pg_class WHERE relname = 'quellor_stat_id_seq'"), "0");
  // v530 continues after the highest identifier.
  Migrate(Range("v510", "v530"));
  EXPECT_EQ(Value("SELECT nextval('quellor_stat_id_seq')"), "3");
}

TEST_F(HistoryTest, V661GivesTheSeriesTheirPrimaryKey) {
  Migrate(Prefix("v660"));
  // Builds the state in which id is merely unique and not the primary key. v661 has to replace
  // that constraint, so quellor_stat_id_key must be missing from the list below.
  Sql("ALTER TABLE quellor_stat DROP CONSTRAINT quellor_stat_pkey;"
      "ALTER TABLE quellor_stat ADD CONSTRAINT quellor_stat_id_key UNIQUE (id);");
  Migrate({Find("v661")});
  EXPECT_EQ(Rows("SELECT contype, conname FROM pg_constraint WHERE conrelid = 'quellor_stat'::regclass "
                 "AND contype IN ('p', 'u') ORDER BY conname"),
            (std::vector<std::string>{"p|quellor_stat_pkey", "u|quellor_stat_uniq"}));
  // Having started from the altered table, the schema still has to match the expected one for
  // v661.
  ExpectSchema("golden_v661.txt");
}

TEST_F(HistoryTest, V101KeepsTablesThatExist) {
  // Two of the tables exist beforehand with rows, and with columns of their own: "legacy" would be
  // lost if the migration dropped and recreated accounts.
  Sql("CREATE TABLE accounts (id serial PRIMARY KEY, name text, legacy text);"
      "INSERT INTO accounts (name, legacy) VALUES ('root', 'kept');"
      "CREATE TABLE tags (id serial PRIMARY KEY, name text);"
      "INSERT INTO tags (name) VALUES ('eu');");
  Migrate({Find("v101")});
  // The 25 include the two tables made above. The migrator's own table is left out of the count.
  EXPECT_EQ(Value("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename <> 'migrations'"), "25");
  // SELECT * also shows the columns, so this proves that none was added to or taken from the old
  // table.
  EXPECT_EQ(Rows("SELECT * FROM accounts"), std::vector<std::string>{"1|root|kept"});
  EXPECT_EQ(Rows("SELECT * FROM tags"), std::vector<std::string>{"1|eu"});
  EXPECT_EQ(Value("SELECT count(*) FROM agents"), "0");
}

}  // namespace
}  // namespace tulmar::migrations::testing
