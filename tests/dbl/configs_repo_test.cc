// The configuration rows repository on the real schema: the one-statement
// upsert and what it keeps of an existing row, the organisation scope of
// the reads, the (flag, id, type) lookups, the component delete, and the
// refusals that come back from the database unchanged.

#include "dbl/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/filters.h"
#include "dbl/rows.h"
#include "dbl_test_util.h"
#include "schema_db.h"
#include "statement_recorder.h"
#include "tulmar/calls/list_query.h"

namespace tulmar::dbl {
namespace {

// Organisation 5 owns private token 10 (agent 12), 6 owns token 11 (router
// 7); token 10 is shared with 6. Agent 14 runs on the system token. The UI
// servers' rows are id 0.
constexpr std::string_view kConfigsScopeSeed = R"sql(
TRUNCATE configs, agents, routers, private_tokens, ownerships, shared_tokens, sharedtoken_orgs CASCADE;
INSERT INTO private_tokens (id, name) VALUES (10, 'pt-five'), (11, 'pt-six');
INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES ('privatetoken', 10, 5), ('privatetoken', 11, 6);
INSERT INTO shared_tokens (id, name, private_token_id, owner_org_id) VALUES (20, 'five-to-six', 10, 5);
INSERT INTO sharedtoken_orgs (shared_token_id, org_id) VALUES (20, 6);
INSERT INTO agents (id, name, private_token_id) VALUES (12, 'edge-12', 10), (14, 'edge-14', 0);
INSERT INTO routers (id, name, private_token_id) VALUES (7, 'router-7', 11);
INSERT INTO configs (id, type, name, flag, has_override, override, value, data_type, set_from, created_at, updated_at)
VALUES (12, 'agent', 'edge-12', 'read-only', false, '', 'false', 'bool', 'default', NOW(), NOW()),
       (12, 'agent', 'edge-12', 'hb-rate', true, '5s', '5s', 'time.duration', 'override', NOW(), NOW()),
       (12, 'agent', 'edge-12', 'private-token', false, '', '', 'string', 'file', NOW(), NOW()),
       (14, 'agent', 'edge-14', 'read-only', true, 'true', 'true', 'bool', 'override', NOW(), NOW()),
       (7, 'router', 'router-7', 'read-only', false, '', 'false', 'bool', 'default', NOW(), NOW()),
       (7, 'router', 'router-7', 'dns-port', false, '', '8091', 'int', 'default', NOW(), NOW()),
       (0, 'ui-server', 'ui-server', 'http-port', false, '', '8080', 'int', 'default', NOW(), NOW()),
       (0, 'ui-server', 'ui-server', 'static-path', false, '', '/srv/www/', 'string', 'default', NOW(), NOW());
)sql";

// "<type>/<id>/<flag>" of each row, sorted.
std::vector<std::string> ConfigKeys(const std::vector<ds::Config>& rows) {
  // The reads compared through this helper need not promise a row order, so the sort makes the
  // comparison depend on content alone. Expected lists have to be written in the same string
  // order, for example agent/12/hb-rate, agent/12/read-only, agent/14/read-only. Duplicates are
  // kept, so a row that a join returned twice would show up as an extra key.
  std::vector<std::string> out;
  for (const ds::Config& c : rows) out.push_back(fmt::format("{}/{}/{}", c.Type.value, c.ID, c.Flag));
  std::sort(out.begin(), out.end());
  return out;
}

// Fills in the three key parts and the name and leaves every other field at its default. Tests use
// it both for rows to write and for keys to look up; in a lookup the name is passed empty because
// it is not part of the key.
ds::Config ConfigRow(int64_t id, std::string type, std::string name, std::string flag) {
  ds::Config c;
  c.ID = id;
  c.Type = std::move(type);
  c.Name = std::move(name);
  c.Flag = std::move(flag);
  return c;
}

// Every test starts from freshly truncated and seeded tables, so a test may write without cleaning
// up after itself. The repository and the Exec and Value helpers share one pool, but a transaction
// opened by a test has its own view, which the transaction test relies on.
class ConfigsRepoTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    // The base class has to run first, since Conninfo() is used right after it. A fatal failure in
    // SetUp, including one inside Exec, makes gtest skip the test body, so no test runs on a
    // half-seeded database.
    SchemaDatabaseTest::SetUp();
    pool_ = std::shared_ptr<Pool>(testing::NewPool(Conninfo(), 4, &recorder_));
    ASSERT_FALSE(d_.InitFromDB(pool_, "", false));
    Exec(std::string(kConfigsScopeSeed));
  }
  // Takes several statements in one string, as the seed does. The ASSERT returns from this helper
  // alone: when a test body calls it, the failure is recorded but the body carries on.
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(Context(), sql);
    ASSERT_TRUE(r.ok()) << r.err().text();
  }
  // Reads the first column of the first row and ignores the rest. A missing row, an SQL NULL and
  // an empty string give three different results, so an expectation can tell them apart. A failed
  // query is reported here as a non-fatal failure and then also yields "<no row>".
  std::string Value(const std::string& sql) {
    auto rows = pool_->Query(Context(), sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.err().text();
    if (!rows.ok() || !rows->Next()) return "<no row>";
    return rows->IsNull(0) ? "<NULL>" : std::string(rows->Value(0));
  }
  // Every stored row as text, for "nothing was written".
  std::string Table() {
    // The format call turns a whole row into text, so a change in any column alters the result.
    // Ordering by the key columns makes two calls over the same content return the same string,
    // whatever order the rows are stored in.
    return Value(
        "SELECT string_agg(format('%s', c), ';' ORDER BY flag, id, type) FROM configs c");
  }
  // The statements `work` sends.
  template <class F>
  std::vector<testsupport::StatementRecorder::Statement> Recorded(F&& work) {
    return recorder_.During(std::forward<F>(work));
  }
  configs& Repo() { return d_.Configs; }

  // The pool gets a pointer to this recorder. Members are destroyed in reverse order of
  // declaration, so keeping the recorder above pool_ and d_ lets it outlive both.
  testsupport::StatementRecorder recorder_{"Query"};
  std::shared_ptr<Pool> pool_;
  DBL d_;
};

// Runs in three steps: an empty batch, a batch of two new rows checked both as sent and as read
// back, and then a second write to one of those keys that has to take the conflict path.
TEST_F(ConfigsRepoTest, UpsertWritesOneStatementAndKeepsNameAndCreatedAt) {
  auto none = Recorded([&] { EXPECT_FALSE(Repo().Upsert({})); });
  EXPECT_TRUE(none.empty()) << "an empty batch sends nothing";

  // Neither this key nor the next one is in the seed, so both rows are inserted. Between them the
  // two rows give each written column a non-default value at least once, which lets the read-back
  // expose a column that was dropped.
  ds::Config hb = ConfigRow(12, "agent", "edge-12", "stats-interval");
  hb.HasOverride = true;
  // Override and Value differ on purpose: with equal texts, a swap of the two columns would pass
  // unnoticed.
  hb.Override = "2m";
  hb.Value = "1m";
  hb.DataType = "time.duration";
  hb.SetFrom = "override";
  hb.Overridable = true;
  ds::Config dns = ConfigRow(7, "router", "router-7", "http-port");
  dns.ConfigSetID = 3;
  dns.FallbackValue = "8095";
  dns.FallbackConfigSetID = 4;
  dns.FallbackSetFrom = "configset";
  dns.Value = "8090";
  dns.DataType = "int";
  dns.SetFrom = "file";
  dns.Error = "port in use";
  dns.Detected = std::vector<std::string>{"8090", "8095"};

  auto sent = Recorded([&] { EXPECT_FALSE(Repo().Upsert({hb, dns})); });
  ASSERT_EQ(sent.size(), 1u);
  // The text is compared up to the conflict clause; what that clause does is tested by the second
  // write below. Each row takes 16 parameters, while both timestamps are NOW() in the text, so two
  // rows end at $32.
  EXPECT_EQ(sent[0].sql.substr(0, sent[0].sql.find(" ON CONFLICT")),
            "INSERT INTO configs (id, type, flag, has_override, config_set_id, name, override, value, "
            "fallback_value, fallback_set_from, fallback_config_set_id, data_type, set_from, error, detected, "
            "overridable, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, "
            "$14, $15, $16, NOW(), NOW()), ($17, $18, $19, $20, $21, $22, $23, $24, $25, $26, $27, $28, $29, $30, "
            "$31, $32, NOW(), NOW())");
  ASSERT_EQ(sent[0].values.size(), 32u);
  // The second row starts at index 16, which is $17. Its values follow the column list: id, type,
  // flag, has_override, config_set_id, name, and so on up to overridable. The empty override
  // travels as an empty string, and the detected list as one PostgreSQL array literal.
  const std::vector<std::string> second(sent[0].values.begin() + 16, sent[0].values.end());
  EXPECT_EQ(second, (std::vector<std::string>{"7", "router", "http-port", "false", "3", "router-7", "", "8090",
                                              "8095", "configset", "4", "int", "file", "port in use",
                                              R"({"8090","8095"})", "false"}));

  for (const ds::Config& want : {hb, dns}) {
    auto got = Repo().GetByIDTypeFlag(want.ID, want.Type, want.Flag);
    ASSERT_TRUE(got.ok()) << got.err().text();
    // The timestamps come from the server's clock and can't be predicted, so their presence is
    // checked and they are cleared on a copy. After that one comparison covers all remaining
    // fields.
    ds::Config stored = *got;
    EXPECT_TRUE(stored.CreatedAt.has_value() && stored.UpdatedAt.has_value());
    stored.CreatedAt.reset();
    stored.UpdatedAt.reset();
    EXPECT_EQ(stored, want);
  }

  // A clock of the test's own: the first write dated years back.
  Exec("UPDATE configs SET created_at = '2020-01-01T00:00:00Z', updated_at = '2020-01-01T00:00:00Z'");
  // Same key as hb, so this write hits the stored row. Every non-key field differs from what hb
  // stored; HasOverride and Overridable do so by staying at false where hb had true. A column
  // missing from the update would therefore keep its old value and fail the comparison.
  ds::Config again = ConfigRow(12, "agent", "renamed-12", "stats-interval");
  again.ConfigSetID = 9;
  again.Override = "";
  again.Value = "30s";
  again.FallbackValue = "45s";
  again.FallbackConfigSetID = 9;
  again.FallbackSetFrom = "configset";
  again.DataType = "duration";
  again.SetFrom = "configset";
  again.Error = "too short";
  again.Detected = std::vector<std::string>{"30s"};
  ASSERT_FALSE(Repo().Upsert({again}));

  auto got = Repo().GetByIDTypeFlag(12, "agent", "stats-interval");
  ASSERT_TRUE(got.ok()) << got.err().text();
  ds::Config want = again;
  // The new name "renamed-12" has to be ignored: the row keeps the name and the creation date it
  // had before the conflict.
  want.Name = "edge-12";
  want.CreatedAt = testing::At("2020-01-01T00:00:00Z");
  ASSERT_TRUE(got->UpdatedAt.has_value());
  // The bound lies between the 2020 date set above and the present, so passing it means the upsert
  // itself set a new time. The exact value is then copied into the expectation, so the whole rows
  // can be compared.
  EXPECT_GT(got->UpdatedAt->Sub(testing::At("2021-01-01T00:00:00Z")), 0) << "updated_at moves on";
  want.UpdatedAt = got->UpdatedAt;
  EXPECT_EQ(*got, want) << "every column but name and created_at replaced";
  // Router 7 has three rows by now and Value reads just one of them. Any of them will do, because
  // the UPDATE above had no WHERE and gave them all the same date. The "+00" in the expected text
  // depends on a session running in UTC.
  EXPECT_EQ(Value("SELECT updated_at::text FROM configs WHERE id = 7"), "2020-01-01 00:00:00+00")
      << "a row outside the batch is untouched";
}

TEST_F(ConfigsRepoTest, DetectedListsReadBackAsWritten) {
  // Each text here has a meaning in PostgreSQL's array syntax: a comma separates elements, quotes
  // and backslashes need escaping, and an unquoted NULL is a null element, not a four-letter
  // string. The last two cases keep an empty list, stored as {}, apart from an absent one, stored
  // as SQL NULL.
  const struct {
    const char* name;
    ds::List<std::string> detected;
    const char* stored;
  } cases[] = {
      {"comma, quote, backslash and the text NULL", std::vector<std::string>{"a,b", "say \"hi\"", "C:\\edge", "NULL"},
       R"({"a,b","say \"hi\"","C:\\edge","NULL"})"},
      {"empty list", std::vector<std::string>{}, "{}"},
      {"absent", std::nullopt, "<NULL>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new flag per case, nics-1 to nics-3, makes each write an insert and lets the query on the
    // flag find exactly one row.
    ds::Config row = ConfigRow(12, "agent", "edge-12", fmt::format("nics-{}", ++n));
    row.Detected = c.detected;
    ASSERT_FALSE(Repo().Upsert({row}));
    EXPECT_EQ(Value(fmt::format("SELECT detected::text FROM configs WHERE flag = 'nics-{}'", n)), c.stored);
    auto got = Repo().GetByIDTypeFlag(12, "agent", row.Flag);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(got->Detected, c.detected);
  }
}

TEST_F(ConfigsRepoTest, RefusedBatchesWriteNothing) {
  const ds::Config fresh = ConfigRow(12, "agent", "edge-12", "stats-interval");
  ds::Config readOnly = ConfigRow(12, "agent", "edge-12", "read-only");
  readOnly.Value = "true";
  std::vector<ds::Config> full;
  // Each row binds 16 parameters and PostgreSQL accepts at most 65,535 in one statement. 4,096
  // rows need 65,536, one too many; 4,095 rows need 65,520 and fit. A new bound column in the
  // upsert lowers this limit, and these counts have to change with it.
  for (int i = 0; i < 4096; ++i) full.push_back(ConfigRow(12, "agent", "edge-12", fmt::format("opt-{}", i)));

  // In the first case a valid new row comes ahead of the repeated key. It must not be stored
  // either, because the whole batch is one statement that succeeds or fails as a unit.
  const struct {
    const char* name;
    std::vector<ds::Config> batch;
    const char* error;  // a part of the database's message
  } cases[] = {
      {"one key twice", {fresh, readOnly, readOnly}, "ON CONFLICT DO UPDATE command cannot affect row a second time"},
      {"beyond the parameter limit", full, "65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a case is compared with the state just before its own write.
    const std::string before = Table();
    const helpers::Error err = Repo().Upsert(c.batch);
    EXPECT_NE(err.text().find(c.error), std::string::npos) << err.text();
    EXPECT_EQ(Table(), before);
  }
  // The case table holds its own copy of the vector, so removing a row here affects the following
  // write alone.
  full.pop_back();
  EXPECT_FALSE(Repo().Upsert(full)) << "4,095 rows are within the limit";
  EXPECT_EQ(Value("SELECT COUNT(*) FROM configs WHERE flag LIKE 'opt-%'"), "4095");
}

TEST_F(ConfigsRepoTest, RunsInsideTheCallersTransaction) {
  const ds::Config fresh = ConfigRow(12, "agent", "edge-12", "stats-interval");
  const ds::Config readOnly = ConfigRow(12, "agent", "edge-12", "read-only");
  // Inside this callback EXPECT is used throughout: ASSERT expands to a plain return, which would
  // not compile in a lambda that returns an Outcome.
  const Outcome o = d_.Tx.Run([&](DBL& tx) -> Outcome {
    EXPECT_FALSE(tx.Configs.Upsert({fresh}));
    // Value goes through the pool and not through tx, so it reads from outside the transaction and
    // can't see the uncommitted row. The read through tx on the next line does see it.
    EXPECT_EQ(Value("SELECT COUNT(*) FROM configs WHERE flag = 'stats-interval'"), "0") << "not committed yet";
    auto inside = tx.Configs.GetByIDTypeFlag(12, "agent", "stats-interval");
    EXPECT_TRUE(inside.ok()) << inside.err().text();
    // The repeated key makes the database refuse the statement. PostgreSQL then rejects further
    // commands in that transaction until it is rolled back, so this step has to come last. The
    // error is handed back in the Outcome, and the first, successful upsert must disappear with
    // it.
    const helpers::Error err = tx.Configs.Upsert({readOnly, readOnly});
    EXPECT_TRUE(err);
    return {0, nullptr, err};
  });
  EXPECT_TRUE(o.err);
  EXPECT_EQ(Value("SELECT COUNT(*) FROM configs WHERE flag = 'stats-interval'"), "0") << "rolled back";
}

TEST_F(ConfigsRepoTest, OrganisationScopeOfTheListRead) {
  const std::vector<std::string> agent12 = {"agent/12/hb-rate", "agent/12/private-token", "agent/12/read-only"};
  const std::vector<std::string> router7 = {"router/7/dns-port", "router/7/read-only"};
  const std::vector<std::string> all = {"agent/12/hb-rate",  "agent/12/private-token", "agent/12/read-only",
                                        "agent/14/read-only", "router/7/dns-port",     "router/7/read-only",
                                        "ui-server/0/http-port", "ui-server/0/static-path"};
  // Visibility follows ownership of the private token behind the component. Organisation 6 sees
  // router 7 through its token 11, but not agent 12, since holding a share of token 10 doesn't
  // count. Agent 14 on token 0 and the UI servers' rows, which have no token, appear for
  // organisation 0 alone, whose read is unfiltered. Organisation 9 owns nothing.
  const struct {
    int64_t org;
    std::vector<std::string> sees;
  } cases[] = {{5, agent12}, {6, router7}, {9, {}}, {0, all}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.org);
    auto page = Repo().GetByQuery(c.org, NewQuery());
    ASSERT_TRUE(page.ok()) << page.err().text();
    // The list must be present even when it holds no rows, as for organisation 9, where the total
    // is 0 as well.
    ASSERT_TRUE(page->Items.has_value());
    EXPECT_EQ(ConfigKeys(*page->Items), c.sees);
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.sees.size()));
  }

  Query two = NewQuery();
  // The total comes from COUNT(*) OVER(), which PostgreSQL evaluates before LIMIT. A page of two
  // rows therefore still reports all eight.
  two.Limit(2);
  two.OrderBy("configs.flag");
  auto page = Repo().GetByQuery(0, two);
  ASSERT_TRUE(page.ok()) << page.err().text();
  EXPECT_EQ(page->Items->size(), 2u);
  EXPECT_EQ(page->Total, 8) << "the total of all pages";

  // The caller's filter first, the organisation's after it.
  Query readOnly = NewQuery();
  // The ? placeholder is renumbered when the statement is built: the caller's argument becomes $1
  // and the organisation id $2. The order of the bound values checked below has to match.
  readOnly.Where("configs.flag = ?", "read-only");
  auto sent = Recorded([&] {
    auto rows = Repo().GetByQuery(6, readOnly);
    ASSERT_TRUE(rows.ok()) << rows.err().text();
    EXPECT_EQ(ConfigKeys(*rows->Items), std::vector<std::string>{"router/7/read-only"});
  });
  ASSERT_EQ(sent.size(), 1u);
  std::string cols;
  // The expected column list is built from getCols, so a new column doesn't break this test, while
  // the joins and the filter around it are compared word for word.
  for (const std::string& c : getCols("configs")) cols += c + ",";
  // The type condition in each join matters because an agent and a router may have the same id.
  // Without it a row could be joined to the wrong component and judged by that component's token.
  // COALESCE then takes the token of whichever join matched; for a UI server both are NULL, and
  // the comparison never holds.
  EXPECT_EQ(sent[0].sql,
            "SELECT\n\t\t\t" + cols +
                "COUNT(*) OVER() AS count\n\t\tFROM configs "
                "LEFT JOIN agents ON configs.id = agents.id AND configs.type = 'agent' "
                "LEFT JOIN routers ON configs.id = routers.id AND configs.type = 'router' "
                "WHERE configs.flag = $1 AND EXISTS (SELECT 1 FROM ownerships JOIN private_tokens ON "
                "private_tokens.id = ownerships.resource_id WHERE ownerships.resource_type = 'privatetoken' AND "
                "ownerships.org_id = $2 AND ownerships.resource_id = COALESCE(agents.private_token_id, "
                "routers.private_token_id))");
  EXPECT_EQ(sent[0].values, (std::vector<std::string>{"read-only", "6"}));
  EXPECT_EQ(cols.find("configs.default"), std::string::npos);
  EXPECT_EQ(cols.find("configs.description"), std::string::npos);
}

TEST_F(ConfigsRepoTest, ReadOnlyRowsOfEveryAgentForTheLoaders) {
  Query q = NewQuery();
  // The second condition names its column without a table, which works as long as no other table
  // in the query has a column called type; otherwise PostgreSQL would reject it as ambiguous.
  q.Where("configs.flag = 'read-only' AND type = 'agent'");
  auto page = Repo().GetByQuery(0, q);
  ASSERT_TRUE(page.ok()) << page.err().text();
  EXPECT_EQ(ConfigKeys(*page->Items), (std::vector<std::string>{"agent/12/read-only", "agent/14/read-only"}));
}

TEST_F(ConfigsRepoTest, GetByConfigsMatchesWholeTriples) {
  // (hb-rate, 7, router) crosses the keys of stored rows but is none itself.
  const std::vector<ds::Config> asked = {ConfigRow(12, "agent", "", "read-only"),
                                         ConfigRow(7, "router", "", "hb-rate"),
                                         ConfigRow(7, "router", "", "dns-port")};
  auto sent = Recorded([&] {
    auto rows = Repo().GetByConfigs(0, asked);
    ASSERT_TRUE(rows.ok()) << rows.err().text();
    EXPECT_EQ(ConfigKeys(**rows), (std::vector<std::string>{"agent/12/read-only", "router/7/dns-port"}));
  });
  ASSERT_EQ(sent.size(), 1u);
  const std::string& sql = sent[0].sql;
  // Comparing from WHERE to the end of the text also proves that organisation 0 adds no ownership
  // condition after the triples. Each triple binds flag, id and type in that order, so three of
  // them use $1 to $9.
  EXPECT_EQ(sql.substr(sql.find(" WHERE ")),
            " WHERE ((configs.flag = $1 AND configs.id = $2 AND configs.type = $3) OR (configs.flag = $4 AND "
            "configs.id = $5 AND configs.type = $6) OR (configs.flag = $7 AND configs.id = $8 AND configs.type = $9))");
  EXPECT_EQ(sent[0].values, (std::vector<std::string>{"read-only", "12", "agent", "hb-rate", "7", "router",
                                                      "dns-port", "7", "router"}));
  EXPECT_EQ(sql.find("COUNT(*)"), std::string::npos);

  // The row exists, but its token 10 belongs to organisation 5. The result is a present, empty
  // list and not an error, so a caller can't tell a row out of scope from one that was never
  // stored.
  auto scoped = Repo().GetByConfigs(6, {ConfigRow(12, "agent", "", "read-only")});
  ASSERT_TRUE(scoped.ok()) << scoped.err().text();
  ASSERT_TRUE(scoped->has_value());
  EXPECT_TRUE((*scoped)->empty()) << "agent 12 is not organisation 6's";
  auto own = Repo().GetByConfigs(6, {ConfigRow(7, "router", "", "read-only")});
  ASSERT_TRUE(own.ok()) << own.err().text();
  EXPECT_EQ(ConfigKeys(**own), std::vector<std::string>{"router/7/read-only"});

  // No keys give an empty pair of brackets, which PostgreSQL rejects as a syntax error. This
  // differs from Upsert, which returns without error and sends nothing for an empty batch, so a
  // caller has to handle the empty case before calling.
  sent = Recorded([&] {
    auto empty = Repo().GetByConfigs(0, {});
    ASSERT_TRUE(empty.err()) << "the database refuses an empty list";
    EXPECT_NE(empty.err().As<PgError>(), nullptr) << empty.err().text();
  });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].sql.find(" WHERE ()"), std::string::npos) << sent[0].sql;
}

TEST_F(ConfigsRepoTest, ComponentReadsAreNeverScoped) {
  // This read and the one by flag take no organisation argument, so whoever calls them must
  // already have settled that the component may be read.
  auto rows = Repo().GetByIDType(12, "agent");
  ASSERT_TRUE(rows.ok()) << rows.err().text();
  EXPECT_EQ(ConfigKeys(**rows),
            (std::vector<std::string>{"agent/12/hb-rate", "agent/12/private-token", "agent/12/read-only"}));

  auto ui = Repo().GetByIDType(0, "ui-server");
  ASSERT_TRUE(ui.ok()) << ui.err().text();
  EXPECT_EQ(ConfigKeys(**ui), (std::vector<std::string>{"ui-server/0/http-port", "ui-server/0/static-path"}));

  auto one = Repo().GetByIDTypeFlag(12, "agent", "hb-rate");
  ASSERT_TRUE(one.ok()) << one.err().text();
  EXPECT_EQ(one->Override, "5s");
  EXPECT_TRUE(one->HasOverride);
  EXPECT_EQ(one->Name, "edge-12");

  // Each key is put together from parts that do occur in stored rows: dns-port belongs to router
  // 7, id 7 is no agent, and id 12 is no router in the seed. A lookup that left out one of the
  // three conditions would find a row here.
  const struct {
    int64_t id;
    const char* type;
    const char* flag;
  } missing[] = {{12, "agent", "dns-port"}, {7, "agent", "read-only"}, {12, "router", "read-only"}};
  for (const auto& m : missing) {
    SCOPED_TRACE(fmt::format("{}/{}/{}", m.type, m.id, m.flag));
    auto none = Repo().GetByIDTypeFlag(m.id, m.type, m.flag);
    EXPECT_TRUE(helpers::Is(none.err(), ErrNoRows)) << none.err().text();
    // Two layers of added context must still leave the cause recognisable, so that callers can
    // tell a missing row from a failed read after the error has been passed up.
    const helpers::Error wrapped = helpers::Errorf("transfer: {}", helpers::Errorf("reading private token: {}", none.err()));
    EXPECT_TRUE(helpers::Is(wrapped, ErrNoRows)) << wrapped.text();
  }
}

TEST_F(ConfigsRepoTest, DeleteByTypeAndIDRemovesOneComponent) {
  // Router 12 gets the same id as agent 12, so a delete that matched on the id alone would also
  // remove the two rows added here.
  Exec(
      "INSERT INTO routers (id, name, private_token_id) VALUES (12, 'router-12', 11);"
      "INSERT INTO configs (id, type, name, flag) VALUES (12, 'router', 'router-12', 'read-only'), "
      "(12, 'router', 'router-12', 'dns-port')");
  auto sent = Recorded([&] { EXPECT_FALSE(Repo().DeleteByTypeAndID("agent", 12)); });
  ASSERT_EQ(sent.size(), 1u);
  // The method takes the type first, but the statement binds the id first, so the values are
  // expected as 12 and then agent.
  EXPECT_EQ(sent[0].sql, "DELETE FROM configs WHERE id = $1 AND type = $2");
  EXPECT_EQ(sent[0].values, (std::vector<std::string>{"12", "agent"}));
  // Lists everything that is left: the eight seeded rows minus three of agent 12 plus two of
  // router 12 make seven.
  EXPECT_EQ(Value("SELECT string_agg(type || '/' || id || '/' || flag, ' ' ORDER BY type, id, flag) FROM configs"),
            "agent/14/read-only router/7/dns-port router/7/read-only router/12/dns-port router/12/read-only "
            "ui-server/0/http-port ui-server/0/static-path");
}

TEST_F(ConfigsRepoTest, SecretColumnsAreNoListKeys) {
  // The refused keys cover a filter with and without the table prefix, one with an operator
  // suffix, and a sort with and without a direction. The two accepted cases show that the same
  // forms work on an ordinary column, so the refusal is tied to the column and not to the syntax.
  const struct {
    const char* key;
    const char* value;
    bool refused;
  } cases[] = {
      {"configs.value", "x", true},   {"value[neq]", "x", true},   {"fallback_value", "x", true},
      {"sort", "value", true},        {"sort", "fallback_value:desc", true},
      {"configs.flag", "read-only", false}, {"sort", "flag", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}={}", c.key, c.value));
    // A refusal happens while the request is turned into a query, before the repository is called,
    // which is why no statement may be recorded. An accepted key leads to exactly one.
    auto sent = Recorded([&] {
      ds::Request req;
      req.Query = QueryParams{{c.key, c.value}};
      auto q = tulmar::QueryFromRequest<ds::Config>(req);
      if (c.refused) {
        EXPECT_EQ(q.err().text(), "invalid filter specified");
        return;
      }
      ASSERT_TRUE(q.ok()) << q.err().text();
      auto page = Repo().GetByQuery(0, *q);
      EXPECT_TRUE(page.ok()) << page.err().text();
    });
    EXPECT_EQ(sent.size(), c.refused ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tulmar::dbl
