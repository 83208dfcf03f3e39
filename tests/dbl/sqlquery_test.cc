// The list query: parameters to SQL text and arguments, the parameter
// errors, hostile keys and values, and the statements run on the migrated
// schema.

#include "dbl/sqlquery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "dbl/filters.h"
#include "dbl_test_util.h"
#include "ds/tag.h"
#include "schema_db.h"

namespace tulmar::dbl {
namespace {

// The joins bring tags.name within reach of a filter, and as LEFT JOINs they keep agents without
// tags. An agent with two tags comes back as two rows, so Names removes duplicates and the [all]
// filter needs a GROUP BY.
constexpr std::string_view kBase =
    "SELECT agents.id, agents.name FROM agents LEFT JOIN agent_tags ON agent_tags.agent_id = agents.id "
    "LEFT JOIN tags ON tags.id = agent_tags.tag_id";

using testing::Texts;

// Holds the error next to the statement, because Build calls ToSQL even when the parameters were
// refused. A test has to look at err before it reads anything into sql.
struct Built {
  std::string sql;
  Args args;
  helpers::Error err;
};

// Takes the map by value, since PopulateFromRequest erases the reserved keys from the map it is
// given. The prepare callback runs after the parameters are applied and before the text is made,
// which is where a test can add a GROUP BY.
Built Build(QueryParams params, std::string_view table = "agents",
            const std::function<void(Query&)>& prepare = nullptr) {
  Query q = NewQuery();
  Built b;
  b.err = q.PopulateFromRequest(params, table);
  if (prepare) prepare(q);
  auto [sql, args] = q.ToSQL(kBase);
  b.sql = std::move(sql);
  b.args = std::move(args);
  return b;
}

class QueryTest : public testsupport::SchemaDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    SchemaDatabaseTest::SetUpTestSuite();
    // Tests outside this fixture that call PopulateFromRequest load the filters themselves, so
    // this runs repeatedly in one process and must stand that.
    loadFilters();
  }
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    pool_ = testing::NewPool(Conninfo(), 2);
    // Leaves each test with empty tables. That also keeps tags_ right: it starts empty with every
    // new fixture object, just as the tags table does.
    ASSERT_TRUE(pool_->Exec(Context(), "TRUNCATE agents, tags, agent_tags, ownerships RESTART IDENTITY").ok());
  }
  int64_t AddAgent(std::string_view name) {
    int64_t id = 0;
    // RETURNING hands back the id in the same round trip. The check is EXPECT because gtest's
    // ASSERT macros need a function that returns void.
    EXPECT_FALSE(pool_->QueryRow(Context(), "INSERT INTO agents (name) VALUES ($1) RETURNING id", {name}).Scan(&id));
    return id;
  }
  void AddTag(int64_t agent, const std::string& tag) {
    // operator[] makes a 0 for a tag not seen before, which stands for "no row yet". As id is a
    // reference, Scan writes the new id straight into the map, and a second agent given the same
    // tag reuses that one row.
    int64_t& id = tags_[tag];
    if (id == 0) {
      ASSERT_FALSE(pool_->QueryRow(Context(), "INSERT INTO tags (name) VALUES ($1) RETURNING id", {tag}).Scan(&id));
    }
    ASSERT_TRUE(pool_->Exec(Context(), "INSERT INTO agent_tags (agent_id, tag_id) VALUES ($1, $2)", {agent, id}).ok());
  }
  // Names of the distinct agents the statement finds, sorted.
  std::vector<std::string> Names(const Built& b) {
    std::vector<std::string> names;
    auto rows = pool_->Query(Context(), b.sql, b.args);
    if (!rows.ok()) {
      // A statement that fails is reported with its text and yields no names, so a test expecting
      // an empty result would still fail.
      ADD_FAILURE() << b.sql << ": " << rows.err().text();
      return names;
    }
    while (rows->Next()) names.emplace_back(rows->Value(1));
    std::sort(names.begin(), names.end());
    // std::unique only drops neighbours that are equal, so the sort has to come first. It also
    // fixes the order expected lists must follow, which is by byte: "NULL" comes before "x".
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }

  std::map<std::string, int64_t> tags_;
  std::unique_ptr<Pool> pool_;
};

// Each case is checked twice: its text and arguments against the expected ones, then by running
// it, so a statement that merely looks right but does not suit the schema fails too.
TEST_F(QueryTest, ToSQLOfParameters) {
  struct Case {
    QueryParams params;
    std::string tail;  // what follows the base
    std::vector<std::string> args;
    // COUNT(DISTINCT ...) in HAVING needs groups, and the filter does not add the GROUP BY itself.
    // The test passes this column to GroupBy, as a caller would.
    std::string group;
    bool refused = false;  // by the database, for the column's type
  };
  // Items with a star become one LIKE each and come first; the plain ones share a single array at
  // the end. So "a*,b,c*" gives $1 = a%, $2 = c% and $3 = {"b"}. Own "%", "_" and backslashes are
  // escaped only in patterns: "a_b*" turns into a\_b%, while "100%" has no star and is compared as
  // it is. An empty item in the middle of a list counts, so "a,,b" asks for 3 tags, but ",a" is
  // one value.
  const std::vector<Case> cases = {
      {{}, "", {}},
      {{{"name", "web*"}}, " WHERE agents.name::text LIKE $1", {"web%"}},
      {{{"id", "1,2,3"}}, " WHERE (agents.id = ANY($1))", {R"({"1","2","3"})"}},
      {{{"name[neq]", "a,b*"}}, " WHERE (agents.name NOT LIKE $1 AND agents.name != ALL($2))", {"b%", R"({"a"})"}},
      {{{"name", "a*,b,c*"}},
       " WHERE (agents.name LIKE $1 OR agents.name LIKE $2 OR agents.name = ANY($3))",
       {"a%", "c%", R"({"b"})"}},
      {{{"id[gte]", "5"}}, " WHERE agents.id >= $1", {"5"}},
      {{{"name[lt]", "m"}}, " WHERE agents.name < $1", {"m"}},
      {{{"name[neq]", "x"}}, " WHERE agents.name::text != $1", {"x"}},
      {{{"name[neq]", "x*"}}, " WHERE agents.name::text NOT LIKE $1", {"x%"}},
      {{{"tags.name[all]", "x,y"}},
       " WHERE (tags.name = ANY($1)) GROUP BY agents.id HAVING COUNT(DISTINCT tags.name) = $2",
       {R"({"x","y"})", "2"},
       "agents.id"},
      {{{"tags.name[all]", "a,,b"}},
       " WHERE (tags.name = ANY($1)) GROUP BY agents.id HAVING COUNT(DISTINCT tags.name) = $2",
       {R"({"a","","b"})", "3"},
       "agents.id"},
      {{{"name", "a_b*"}}, " WHERE agents.name::text LIKE $1", {R"(a\_b%)"}},
      {{{"name", R"(50%\x*)"}}, " WHERE agents.name::text LIKE $1", {R"(50\%\\x%)"}},
      {{{"name", "100%"}}, " WHERE agents.name::text = $1", {"100%"}},
      {{{"name", ",a"}}, " WHERE agents.name::text = $1", {",a"}},
      {{{"id", "1,,2"}}, " WHERE (agents.id = ANY($1))", {R"({"1","","2"})"}, "", true},
      {{{"privateTokenId", "3"}}, " WHERE agents.private_token_id::text = $1", {"3"}},
      {{{"take", "10,20"}, {"name", "x"}}, " WHERE agents.name::text = $1 LIMIT $2 OFFSET $3", {"x", "10", "20"}},
      {{{"take", "10"}}, " LIMIT $1", {"10"}},
      {{{"take", "0"}}, " LIMIT $1", {"0"}},
      {{{"sort", "name:desc"}}, " ORDER BY agents.name DESC", {}},
      {{{"sort", "privateTokenId:asc"}}, " ORDER BY agents.private_token_id ASC", {}},
      {{{"sort", "name"}, {"take", "5,0"}}, " ORDER BY agents.name LIMIT $1 OFFSET $2", {"5", "0"}},
      {{{"format", "prom"}, {"load", "tags"}}, "", {}},
  };
  for (const Case& c : cases) {
    const std::string label = ::testing::PrintToString(c.params);
    const Built b = Build(c.params, "agents", [&](Query& q) {
      if (!c.group.empty()) q.GroupBy(c.group);
    });
    ASSERT_FALSE(b.err) << label << ": " << b.err.text();
    EXPECT_EQ(b.sql, std::string(kBase) + c.tail) << label;
    EXPECT_EQ(Texts(b.args), c.args) << label;
    auto rows = pool_->Query(Context(), b.sql, b.args);
    // Only "1,,2" is marked refused: its list is compared with the integer column itself, which
    // cannot take the empty item. Single values are compared with the column cast to text.
    EXPECT_EQ(rows.ok(), !c.refused) << label << ": " << rows.err().text();
  }
}

TEST_F(QueryTest, LimitZeroStillLimits) {
  Query q = NewQuery();
  EXPECT_EQ(q.ToSQL("SELECT 1").first, "SELECT 1");
  EXPECT_TRUE(q.ToSQL("SELECT 1").second.empty());
  // Zero must differ from "not set", which String prints as -1. A test for a positive limit would
  // drop the clause here and return every row.
  q.Limit(0);
  auto [sql, args] = q.ToSQL("SELECT 1");
  EXPECT_EQ(sql, "SELECT 1 LIMIT $1");
  EXPECT_EQ(Texts(args), std::vector<std::string>{"0"});
}

TEST_F(QueryTest, RepositoryClausesCompareListsAsArrays) {
  Query q = NewQuery();
  // The join carries a placeholder of its own, and it stands before WHERE in the text. Its
  // argument must therefore be $1, ahead of the two lists at $2 and $3.
  q.Join("JOIN agent_tags ON agent_tags.agent_id = agents.id AND agent_tags.tag_id > ?", 0);
  q.Where("agents.id IN (?) AND agents.id NOT IN (?) AND agents.name = ?", std::vector<int64_t>{1, 2},
          std::vector<int64_t>{3}, "x");
  q.GroupBy("agents.id");
  q.Having("COUNT(*) >= ?", 1);
  q.OrderBy("agents.id");
  q.Offset(3);
  const std::string base = "SELECT agents.id, agents.name FROM agents";
  auto [sql, args] = q.ToSQL(base);
  // Only the WHERE clauses are rewritten; the order of the parts is fixed.
  EXPECT_EQ(sql, base +
                     " JOIN agent_tags ON agent_tags.agent_id = agents.id AND agent_tags.tag_id > $1 WHERE agents.id = "
                     "ANY($2) AND agents.id != ALL($3) AND agents.name = $4 GROUP BY agents.id HAVING COUNT(*) >= $5 "
                     "ORDER BY agents.id OFFSET $6");
  EXPECT_EQ(Texts(args), (std::vector<std::string>{"0", R"({"1","2"})", R"({"3"})", "x", "1", "3"}));
  // Running it shows that Postgres accepts the array text, such as {"1","2"}, for the id column.
  auto rows = pool_->Query(Context(), sql, args);
  EXPECT_TRUE(rows.ok()) << rows.err().text();
}

TEST_F(QueryTest, ExecutedFilters) {
  AddAgent("NULL");
  AddAgent("x");
  AddAgent("other");
  // This name and the next differ only where a bare "_" in LIKE would match either character, so
  // an unescaped pattern would find both.
  AddAgent("a_b1");
  AddAgent("axb1");
  const int64_t both = AddAgent("both");
  const int64_t onlyX = AddAgent("only-x");
  AddTag(both, "x");
  AddTag(both, "y");
  AddTag(onlyX, "x");

  // The text NULL is a value like any other, in a list too.
  EXPECT_EQ(Names(Build({{"name", "NULL,x"}})), (std::vector<std::string>{"NULL", "x"}));
  EXPECT_EQ(Names(Build({{"name", "NULL"}})), std::vector<std::string>{"NULL"});
  // "_" is no wild card.
  EXPECT_EQ(Names(Build({{"name", "a_b*"}})), std::vector<std::string>{"a_b1"});
  // The star also works in front: "*b1" drops a_b1 and axb1, the two plain items drop NULL and x,
  // and three of the seven agents remain.
  EXPECT_EQ(Names(Build({{"name[neq]", "NULL,x,*b1"}})),
            (std::vector<std::string>{"both", "only-x", "other"}));
  // All listed tags, not any of them.
  const Built all = Build({{"tags.name[all]", "x,y"}}, "agents", [](Query& q) { q.GroupBy("agents.id"); });
  // "both" has 2 distinct matching tags, equal to the 2 asked for; "only-x" has 1 and falls out in
  // HAVING.
  EXPECT_EQ(Names(all), std::vector<std::string>{"both"});
  const Built any = Build({{"tags.name", "x,y"}});
  EXPECT_EQ(Names(any), (std::vector<std::string>{"both", "only-x"}));
}

TEST_F(QueryTest, ValueTheColumnCannotTakeIsTheDatabasesError) {
  const Built b = Build({{"id[gte]", "abc"}});
  // Building the query does not check a value against the column's type, so "abc" gets through and
  // the failure appears only when the statement runs.
  ASSERT_FALSE(b.err);
  auto rows = pool_->Query(Context(), b.sql, b.args);
  ASSERT_FALSE(rows.ok());
  // Postgres names the column's type in this message, so changing agents.id to bigint would change
  // the expected text.
  EXPECT_NE(rows.err().text().find("invalid input syntax for type integer"), std::string::npos) << rows.err().text();
}

TEST_F(QueryTest, HostileValuesTravelAsArguments) {
  const std::vector<std::string>& values = testing::HostileValues();
  AddAgent("plain");
  for (const std::string& v : values) AddAgent(v);
  const std::string plainSQL = Build({{"name", "plain"}}).sql;
  for (const std::string& v : values) {
    const Built b = Build({{"name", v}});
    ASSERT_FALSE(b.err) << v;
    // Equal text shows that no part of the value reached the SQL. This holds for entries read as
    // one plain value; one ending in a star would become a LIKE and fail here.
    EXPECT_EQ(b.sql, plainSQL) << v;
    EXPECT_EQ(Names(b), std::vector<std::string>{v}) << v;
  }
  // As list items, each element read back as sent.
  const Built list = Build({{"name", R"(x,",\,{,},NULL,')"}});
  // Seven items give the same text as two, because a plain list travels as one array argument.
  EXPECT_EQ(list.sql, Build({{"name", "x,y"}}).sql);
  // "x" is in the list but has no agent, so six names come back. HostileValues must contain those
  // six and must not contain "x".
  EXPECT_EQ(Names(list), (std::vector<std::string>{"\"", "'", "NULL", "\\", "{", "}"}));
}

TEST_F(QueryTest, HostileKeysAndSortsAreRefused) {
  // Not all of these are malformed: "nosuch" is merely unknown, and "[eq]" is no operator the
  // filters accept. Every one gets the same message, which does not repeat the key.
  const std::vector<std::string> keys = {
      "name;drop table agents", "name) or (1=1", "agents.name[lt]]", "name'", "na\"me", "name?",
      "name[lt] OR 1=1",        "agents.name--",  "nosuch",           "tags.name[eq]"};
  for (const std::string& k : keys) {
    QueryParams p{{k, "x"}};
    Query q = NewQuery();
    const helpers::Error err = q.PopulateFromRequest(p, "agents");
    EXPECT_EQ(err.text(), "invalid filter specified") << k;
  }
  // Sort takes a bare column name with an optional ":asc" or ":desc" and nothing after it, so even
  // the table-qualified name and the trailing space are refused.
  for (const std::string s : {"name;drop", "name desc", "name:asc;drop", "agents.name", "name:", "name:desc "}) {
    QueryParams p{{"sort", s}};
    EXPECT_EQ(NewQuery().PopulateFromRequest(p, "agents").text(), fmt::format("invalid sort input: {}", s)) << s;
  }
}

TEST(QueryParams, Errors) {
  loadFilters();
  // Twenty digits, beyond the largest int64. It passes the check of the form of "take" and fails
  // only in the conversion, hence a different message from "a" or "-1".
  const std::string big = "99999999999999999999";
  const std::string range = R"(NumError{Func:"ParseInt", Num:"99999999999999999999", Err:"value out of range"})";
  struct Case {
    QueryParams params;
    std::string table;
    std::string message;
  };
  // Sort can fail in three ways, each with its own message: a bad form ("name:DESC"), a column
  // refused as a filter ("password") and an unknown column. The last repeats the input, cut to
  // 1024 characters with the full length added, so a huge parameter cannot flood the message.
  const std::vector<Case> cases = {
      {{{"take", "-1"}}, "agents", "invalid take input: -1"},
      {{{"take", ""}}, "agents", "invalid take input: "},
      {{{"take", "1,2,3"}}, "agents", "invalid take input: 1,2,3"},
      {{{"take", "a"}}, "agents", "invalid take input: a"},
      {{{"take", "10\n"}}, "agents", "invalid take input: 10\n"},
      {{{"take", big}},
       "agents",
       "invalid filter, failed to convert limit: " + range},
      {{{"take", "1," + big}},
       "agents",
       "invalid filter, failed to convert offset: " + range},
      {{{"sort", "name:DESC"}}, "agents", "invalid sort input: name:DESC"},
      {{{"sort", "password"}}, "accounts", "invalid filter specified"},
      {{{"sort", "salt:asc"}}, "accounts", "invalid filter specified"},
      // A column no filter may name would fail in the database.
      {{{"sort", "no_such_column"}}, "agents", "invalid sort column: no_such_column"},
      {{{"sort", "uptimeSeconds:desc"}}, "agents", "invalid sort column: uptimeSeconds"},
      {{{"sort", std::string(5000, 's')}}, "agents",
       "invalid sort column: " + std::string(1024, 's') + "\u2026 [cut: 5000 bytes]"},
      {{{"format", "json"}}, "agents", "invalid format input: json"},
      {{{"password", "x"}}, "accounts", "invalid filter specified"},
      {{{"uptimeSeconds", "1"}}, "agents", "invalid filter specified"},
      // A key of another table, unqualified, is qualified with this one.
      {{{"resourceType", "agent"}}, "agents", "invalid filter specified"},
  };
  for (const Case& c : cases) {
    QueryParams p = c.params;
    Query q = NewQuery();
    EXPECT_EQ(q.PopulateFromRequest(p, c.table).text(), c.message) << ::testing::PrintToString(c.params);
  }
}

TEST(QueryParams, BadKeyFailsFirstAndChangesNothing) {
  loadFilters();
  for (const std::string bad : {"nosuch", "password"}) {
    // "take" and "format" are invalid here as well, so getting the key's message proves that keys
    // are checked before any reserved value is read.
    const QueryParams given = {{bad, "1"}, {"take", "a"}, {"sort", "name"}, {"format", "json"}, {"load", "x"}};
    QueryParams p = given;
    bool called = false;
    Query q = NewQuery();
    q.CustomFilter = [&](QueryParams& rest, Query&) {
      called = true;
      return rest;
    };
    EXPECT_EQ(q.PopulateFromRequest(p, "accounts").text(), "invalid filter specified") << bad;
    // The map is untouched too: reserved keys are erased only once the keys have passed.
    EXPECT_EQ(p, given);
    EXPECT_FALSE(called);
    EXPECT_FALSE(q.ShouldLoad("x"));
    EXPECT_EQ(q.ToSQL("SELECT 1").first, "SELECT 1");
  }
}

TEST(QueryParams, ReservedKeysAreConsumed) {
  loadFilters();
  QueryParams p = {{"take", "1"}, {"sort", "name"}, {"format", "prom"}, {"load", "tags,,certificate"}, {"name", "x"}};
  Query q = NewQuery();
  ASSERT_FALSE(q.PopulateFromRequest(p, "agents"));
  // Column filters stay in the map after they are applied; just the reserved keys are taken out.
  EXPECT_EQ(p, (QueryParams{{"name", "x"}}));
  EXPECT_EQ(q.GetFormat(), "prom");
  EXPECT_TRUE(q.ShouldLoad("tags"));
  EXPECT_TRUE(q.ShouldLoad("certificate"));
  // "tags,,certificate" is split at each comma and the empty middle part is kept as a name.
  EXPECT_TRUE(q.ShouldLoad(""));
  EXPECT_FALSE(q.ShouldLoad("config"));
  // The table of a column used in a filter or sort counts as a requested join, the query's own
  // table included.
  EXPECT_TRUE(q.ShouldJoin("agents"));
  EXPECT_FALSE(q.ShouldJoin("tags"));
}

TEST(QueryParams, RecordNamesTheTable) {
  loadFilters();
  QueryParams p = {{"name", "web"}};
  Query q = NewQuery();
  // This overload takes the table from the record's type, so the unqualified "name" becomes
  // tags.name.
  ASSERT_FALSE(q.PopulateFromRequest(p, ds::Tag{}));
  EXPECT_EQ(q.ToSQL("SELECT tags.id FROM tags").first, "SELECT tags.id FROM tags WHERE tags.name::text = $1");
}

TEST(QueryParams, CustomFilterRunsOnceAfterTheReservedKeys) {
  loadFilters();
  QueryParams p = {{"take", "5"}, {"configs.default", "on*"}, {"name", "a"}, {"flag", "b"}};
  int calls = 0;
  Query q = NewQuery();
  // What the callback returns is what becomes column filters, while changes to rest show in the
  // caller's map. Clauses it adds itself come first, so they take $1 to $3, the returned "flag"
  // takes $4 and the limit $5.
  q.CustomFilter = [&](QueryParams& rest, Query& query) {
    ++calls;
    EXPECT_EQ(rest.count("take"), 0u);
    auto it = rest.find("configs.default");
    EXPECT_NE(it, rest.end());
    // EXPECT_NE does not stop the callback, so the iterator needs this guard before it is used.
    if (it != rest.end()) {
      // Arguments given to Where directly are not treated as patterns: "on*" keeps its star
      // instead of becoming "on%".
      query.Where("(configs.flag = ? AND ? LIKE ?)", "x", "dflt", it->second);
      rest.erase(it);
    }
    // Only "flag" goes on as a column filter; "name" stays in the map.
    return QueryParams{{"flag", rest.at("flag")}};
  };
  ASSERT_FALSE(q.PopulateFromRequest(p, "configs"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(p, (QueryParams{{"flag", "b"}, {"name", "a"}}));
  auto [sql, args] = q.ToSQL("SELECT configs.id FROM configs");
  EXPECT_EQ(sql, "SELECT configs.id FROM configs WHERE (configs.flag = $1 AND $2 LIKE $3) AND configs.flag::text = $4 "
                 "LIMIT $5");
  EXPECT_EQ(Texts(args), (std::vector<std::string>{"x", "dflt", "on*", "b", "5"}));
}

TEST(QueryParams, CustomFilterCannotSmuggleAKey) {
  loadFilters();
  QueryParams p = {{"name", "a"}};
  Query q = NewQuery();
  // Keys returned by the callback go through the same check as keys from the request, and a
  // refused one leaves no clause behind.
  q.CustomFilter = [](QueryParams&, Query&) { return QueryParams{{"name) OR (1=1", "x"}}; };
  EXPECT_EQ(q.PopulateFromRequest(p, "agents").text(), "invalid filter specified");
  EXPECT_EQ(q.ToSQL("SELECT 1").first, "SELECT 1");
}

TEST(Query, CopiesShareLoadAndJoinSets) {
  Query a = NewQuery();
  Query b = a;
  b.Load("tags", "config");
  b.RequestJoin("tags");
  // Clauses belong to each copy, unlike the two sets, so this must not show up in a.
  b.Where("x = ?", 1);
  EXPECT_TRUE(a.ShouldLoad("tags"));
  EXPECT_TRUE(a.ShouldLoad("config"));
  EXPECT_TRUE(a.ShouldJoin("tags"));
  EXPECT_TRUE(a.Filter.empty());
  // A fresh query shares nothing.
  EXPECT_FALSE(NewQuery().ShouldLoad("tags"));
}

TEST_F(QueryTest, FilterByOrg) {
  const int64_t mine = AddAgent("mine");
  const int64_t theirs = AddAgent("theirs");
  // The third row gives the tag with the same id as "theirs" to org 5. Without the resource_type
  // condition, that row would let "theirs" through for org 5.
  ASSERT_TRUE(pool_->Exec(Context(),
                          "INSERT INTO ownerships (resource_type, resource_id, org_id) VALUES "
                          "('agent', $1, 5), ('agent', $2, 6), ('tag', $2, 5)",
                          {mine, theirs})
                  .ok());
  const std::string base = "SELECT agents.id, agents.name FROM agents";

  Query none = NewQuery();
  // An org id of zero or less adds neither join nor condition, so the statement stays unrestricted
  // instead of matching nothing.
  none.FilterByOrg(0, "agents.id", "agent");
  none.FilterByOrg(-1, "agents.id", "agent");
  EXPECT_EQ(none.ToSQL(base).first, base);

  Query q = NewQuery();
  q.FilterByOrg(5, "agents.id", "agent");
  auto [sql, args] = q.ToSQL(base);
  EXPECT_EQ(sql, base + " JOIN ownerships ON ownerships.resource_id=agents.id WHERE ownerships.org_id = $1 AND "
                        "ownerships.resource_type = $2");
  EXPECT_EQ(Texts(args), (std::vector<std::string>{"5", "agent"}));
  EXPECT_EQ(Names({sql, args, {}}), std::vector<std::string>{"mine"});
}

TEST(Query, StringForLogs) {
  loadFilters();
  QueryParams p = {{"take", "10"}, {"sort", "name:desc"}, {"id", "1,2"}, {"tags.name[all]", "x,y"}};
  Query q = NewQuery();
  ASSERT_FALSE(q.PopulateFromRequest(p, "agents"));
  // The values are written into the text, lists as [1 2], so this is for reading and not for
  // running. The list still shows as IN because the change to ANY belongs to ToSQL. "take" gave no
  // offset, so that stays at -1.
  EXPECT_EQ(q.String(),
            "Filter: (agents.id IN ([1 2])) AND (tags.name IN ([x y])), Offset: -1, Limit: 10 Order: agents.name DESC, "
            "Having: COUNT(DISTINCT tags.name) = 2, Format: , RequestedJoins: agents, tags");
  EXPECT_EQ(NewQuery().String(),
            "Filter: , Offset: -1, Limit: -1 Order: , Having: , Format: , RequestedJoins: ");
}

TEST(Rebind, NumbersEveryQuestionMarkInOrder) {
  EXPECT_EQ(rebind(""), "");
  // rebind only numbers the marks and leaves IN ($2) alone; turning it into an array comparison is
  // done elsewhere, for WHERE clauses.
  EXPECT_EQ(rebind("a = ? AND b IN (?) OR c LIKE ?"), "a = $1 AND b IN ($2) OR c LIKE $3");
  std::string many;
  // Eleven marks take the numbering past $9, into two digits.
  for (int i = 0; i < 11; ++i) many += "?,";
  EXPECT_EQ(rebind(many), "$1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,");
}

}  // namespace
}  // namespace tulmar::dbl
