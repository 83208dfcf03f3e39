// The column and filter registries: what the descriptions make of columns
// and filter keys, the aliases, the extra keys and the secret columns.

#include "dbl/filters.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ds/describe.h"
#include "ds/tag.h"

namespace tulmar::dbl {
namespace {

// Checks how record descriptions become select columns and filter keys. The first tests pass the
// made-up Probe, which embeds Placement, to parseColsFromStruct with a registry of their own, so
// they do not touch the shared one. The Registries tests call loadFilters once and then query the
// shared registries through getCols and isFilterableColumn. Columns and filter keys are separate
// results: a field can have one without the other, as tags and passwords show.
struct Placement {
  std::string Zone;
  int64_t Weight = 0;

  static const ds::Description& Describe() {
    using R = Placement;
    // A function-local static, so the description is built on the first call and the returned
    // reference stays valid.
    static const ds::Description d = ds::MakeDescription<R>({DS_FIELD(Zone, "zone"), DS_FIELD(Weight, "weight")});
    return d;
  }
};

// One field of every kind the registries tell apart.
struct Probe {
  int64_t ID = 0;
  std::string Password;
  std::string DisplayName;
  std::string Label;
  std::string Hidden;
  int64_t Uptime = 0;
  ds::List<ds::Tag> Tags;
  std::string Scratch;
  Placement Where;
  std::string Last;

  static const ds::Description& Describe() {
    using R = Probe;
    // The order of the entries matters, as it becomes the order of the columns. A field without an
    // option takes its column from the serialised name in snake case, so displayName gives
    // display_name, while Col replaces that name.
    static const ds::Description d = ds::MakeDescription<R>({
        DS_FIELD(ID, "id"),
        DS_FIELD(Password, "password"),
        DS_FIELD(DisplayName, "displayName"),
        DS_FIELD(Label, "label", ds::Col("lbl")),
        DS_FIELD(Hidden, "-"),
        DS_FIELD(Uptime, "uptime", ds::ColDash),
        DS_FIELD(Tags, "tags", ds::NoColumn),
        DS_FIELD(Scratch, "", ds::Internal),
        DS_EMBED(Where),
        DS_FIELD(Last, "last"),
    });
    return d;
  }
};

// Looks up the complete key, including table prefix and operator suffix: "accounts.id" and
// "accounts.id[lt]" are separate entries.
bool Has(const FilterRegistry& r, std::string_view key) {
  return r.filterableColumns.find(key) != r.filterableColumns.end();
}

TEST(ParseColsFromStruct, ColumnsAndKeysOfEveryFieldKind) {
  FilterRegistry r;
  parseColsFromStruct(r, "accounts", Probe::Describe());
  // Embedded fields in place; nocolumn, "-", not serialised and internal
  // fields left out.
  EXPECT_EQ(r.tableColumns["accounts"],
            (std::vector<std::string>{"accounts.id", "accounts.password", "accounts.display_name", "accounts.lbl",
                                      "accounts.zone", "accounts.weight", "accounts.last"}));
  struct Case {
    std::string_view key;
    bool filterable;
  };
  // Keys use the column name, so label is reachable as lbl only. The embedded field has no key of
  // its own, just its inner fields do. Equality is the key without a suffix, which is why [eq]
  // does not exist.
  for (const Case& c : std::vector<Case>{
           {"accounts.id", true},
           {"accounts.id[lt]", true},
           {"accounts.display_name[neq]", true},
           {"accounts.lbl", true},
           {"accounts.label", false},
           {"accounts.zone[all]", true},
           {"accounts.where", false},
           {"accounts.tags", true},  // nocolumn stays a filter key
           {"accounts.tags[neq]", true},
           {"accounts.password", false},  // secret column of accounts
           {"accounts.password[neq]", false},
           {"accounts.hidden", false},
           {"accounts.uptime", false},
           {"accounts.scratch", false},
           {"accounts.id[eq]", false},
       })
    EXPECT_EQ(Has(r, c.key), c.filterable) << c.key;
}

// Parsing files also registers its keys under main_qtx and includes, while the columns stay under
// files alone. The same password field is filterable here, because being secret depends on the
// table as well as the column.
TEST(ParseColsFromStruct, AliasesGetTheKeysNotTheColumns) {
  FilterRegistry r;
  parseColsFromStruct(r, "files", Probe::Describe());
  EXPECT_EQ(r.tableColumns.size(), 1u);
  EXPECT_EQ(r.tableColumns["files"].front(), "files.id");
  for (std::string_view key : {"files.password", "main_qtx.password[gt]", "includes.zone", "includes.tags[neq]"})
    EXPECT_TRUE(Has(r, key)) << key;
  EXPECT_FALSE(Has(r, "main_qtx.hidden"));
}

// The shared registries are filled once for the suite. Tests in it may read them or rebuild them,
// but must not leave them changed for the next test.
class Registries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { loadFilters(); }
};

TEST_F(Registries, FilterKeys) {
  struct Case {
    std::string_view key;
    bool filterable;
  };
  // Covers real tables: each operator on one column, secret columns, aliases such as main_qtx, and
  // keys without a known table. A bare "name" is refused, since a key needs its table prefix.
  const std::vector<Case> cases = {
      {"agents.tags", true},
      {"agents.tags[neq]", true},
      {"agents.uptime_seconds", false},
      {"agents.uptime_seconds[gt]", false},
      {"agents.name", true},
      {"agents.name[lt]", true},
      {"agents.name[gt]", true},
      {"agents.name[lte]", true},
      {"agents.name[gte]", true},
      {"agents.name[all]", true},
      {"agents.name[neq]", true},
      {"agents.name[eq]", false},
      {"agents.private_token_id", true},
      {"accounts.password", false},
      {"accounts.password[neq]", false},
      {"accounts.salt", false},
      {"sessions.state_token", false},
      {"configs.value", false},
      {"configs.name", true},
      {"files.name", true},
      {"main_qtx.name", true},
      {"includes.name", true},
      {"certificate.name", true},
      {"certificates_tls.name", true},
      {"tags.name", true},
      {"agents.accesslevel", true},
      {"routers.accesslevel[gte]", true},
      {"configs.default", true},
      {"configs.description[neq]", true},
      {"location_details.state", true},
      {"location_details.acme_id", true},
      {"location_details.valid[all]", true},
      {"quellor_stat.timestamp[lt]", true},
      {"config_sets.weight", true},
      {"config_values.flag", true},
      {"nosuch.name", false},
      {"name", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isFilterableColumn(c.key), c.filterable) << c.key;
}

TEST_F(Registries, AgentColumns) {
  const std::vector<std::string> cols = getCols("agents");
  // Pins the exact order too. The tags and accesslevel of agents are filter keys in the test above
  // but are not columns here.
  EXPECT_EQ(cols, (std::vector<std::string>{"agents.id", "agents.name", "agents.private_token_id",
                                            "agents.quellor_version", "agents.quellor_state", "agents.agent_version",
                                            "agents.state", "agents.stop_routing", "agents.last_state_change",
                                            "agents.created_at", "agents.updated_at", "agents.sha",
                                            "agents.config_sha"}));
  // An unknown table gives an empty list, not an error.
  EXPECT_TRUE(getCols("nosuch").empty());
  // Aliases name no table of their own.
  EXPECT_TRUE(getCols("main_qtx").empty());
  EXPECT_FALSE(getCols("files").empty());
}

// Callers may edit the list they get, for example to add or replace entries, without changing what
// the next caller sees.
TEST_F(Registries, GetColsGivesACopy) {
  std::vector<std::string> cols = getCols("tags");
  ASSERT_FALSE(cols.empty());
  const std::vector<std::string> before = cols;
  cols.clear();
  cols.push_back("tags.injected");
  EXPECT_EQ(getCols("tags"), before);
}

// A second load must replace the lists and not append to them; doubled columns would make this
// comparison fail.
TEST_F(Registries, RebuildingGivesTheSameRegistries) {
  const std::vector<std::string> before = getCols("accounts");
  loadFilters();
  EXPECT_EQ(getCols("accounts"), before);
  EXPECT_TRUE(isFilterableColumn("agents.name[neq]"));
}

// The decision needs table and column together: password is secret in accounts but not in agents,
// and "value" without its table is not matched.
TEST(IsSecretColumn, ByTableAndColumn) {
  struct Case {
    std::string_view key;
    bool secret;
  };
  for (const Case& c : std::vector<Case>{
           {"configs.value", true},
           {"configs.fallback_value", true},
           {"configs.name", false},
           {"value", false},
           {"accounts.password", true},
           {"agents.password", false},
           {"keys.priv_key", true},
           {"sessions.id_p_refresh_token", true},
           {"", false},
       })
    EXPECT_EQ(isSecretColumn(c.key), c.secret) << c.key;
}

}  // namespace
}  // namespace tulmar::dbl
