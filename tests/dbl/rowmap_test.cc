// Row mapping by column name against real result rows: which field takes
// which column, NULLs, value decoding by column type, the strict form and
// the shared plan table.

#include "dbl/rowmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dbl/query.h"
#include "dbl_test_util.h"
#include "ds/agents.h"
#include "ds/certificate.h"
#include "ds/describe.h"
#include "ds/router.h"
#include "ds/tag.h"

namespace tulmar::dbl {
namespace {

using helpers::Error;
using helpers::Time;

// org_id declared: matched byte for byte.
struct TaggedOrg {
  int64_t OrgID = 0;
  static const ds::Description& Describe() {
    using R = TaggedOrg;
    // The function-local static is built on the first call, and C++ guarantees one initialisation
    // even when threads race to it. Later callers share the same object, so returning a reference
    // is enough.
    static const ds::Description d = ds::MakeDescription<R>("TaggedOrg", {DS_FIELD(OrgID, "", ds::Col("org_id"))});
    return d;
  }
};

// Secret never takes a column; Note is internal.
struct Dashed {
  int64_t ID = 0;
  std::string Secret;
  std::string Note;
  static const ds::Description& Describe() {
    using R = Dashed;
    // Both excluded fields have a name that a column could match, secret and note. The mapping
    // test selects columns with these names and expects an error instead of a filled field.
    static const ds::Description d = ds::MakeDescription<R>(
        "Dashed", {DS_FIELD(ID, "id"), DS_FIELD(Secret, "-", ds::ColDash), DS_FIELD(Note, "note", ds::Internal)});
    return d;
  }
};

// ID clashes with the outer record's ID while Label has no rival, so one embedded record covers
// both the shadowed and the unshadowed case.
struct Inner {
  int64_t ID = 0;
  std::string Label;
  static const ds::Description& Describe() {
    using R = Inner;
    static const ds::Description d = ds::MakeDescription<R>("Inner", {DS_FIELD(ID, "id"), DS_FIELD(Label, "label")});
    return d;
  }
};

// An embedded record declared before the outer ID.
struct EmbeddedOuter {
  Inner In;
  int64_t ID = 0;
  static const ds::Description& Describe() {
    using R = EmbeddedOuter;
    // The order of this list matters to the test: the embedded ID comes first and the outer ID
    // second, and the later one is expected to win column id. Swapping the entries would change
    // what is tested.
    static const ds::Description d = ds::MakeDescription<R>("Outer", {DS_EMBED(In), DS_FIELD(ID, "id")});
    return d;
  }
};

// A composite's fields, by position.
struct Pair {
  int64_t A = 0;
  std::string B;
  // The one field here with a null state, so composite tests put their NULL in this position.
  std::optional<std::string> C;
  // Lets whole composites and vectors of them be compared with EXPECT_EQ.
  friend bool operator==(const Pair&, const Pair&) = default;
  static const ds::Description& Describe() {
    using R = Pair;
    static const ds::Description d =
        ds::MakeDescription<R>("Pair", {DS_FIELD(A, "a"), DS_FIELD(B, "b"), DS_FIELD(C, "c")});
    return d;
  }
};

// One field of each kind the decoders tell apart.
struct Decoded {
  Time At;
  // The description calls this atOpt while statements select at_opt. They meet because undeclared
  // names ignore case and underscores, as with byId and by_id.
  std::optional<Time> AtOpt;
  int64_t Whole = 0;
  // Narrower than the int8 and numeric values sent to it, so range checks show: 12.000 fits,
  // 3000000000 exceeds the int32 maximum of 2147483647.
  int32_t Small = 0;
  // Takes a "char" column as its byte and an integer column by value, which must stay within 0 to
  // 255; 300 is refused.
  uint8_t Kind = 0;
  double F = 0;
  float F32 = 0;
  bool On = false;
  std::string Flag;
  ds::Bytes Raw;
  // A list has a null state apart from being empty: a NULL array gives no value, while '{}' gives
  // a present list of size 0.
  ds::List<std::string> Names;
  ds::List<ds::List<int64_t>> Grid;
  Pair P;
  std::optional<Pair> Opt;
  // Filled in two ways by the tests: from an array of composites, matched by position, and from a
  // jsonb array of objects, matched by key.
  ds::List<Pair> Pairs;
  ds::MapStringString Labels;
  ds::MapIntString ByID;
  // An integer column is read as nanoseconds and a text column as a duration such as 1m30s, which
  // gives 90 seconds.
  helpers::Duration Wait;
  static const ds::Description& Describe() {
    using R = Decoded;
    static const ds::Description d = ds::MakeDescription<R>(
        "Decoded", {DS_FIELD(At, "at"), DS_FIELD(AtOpt, "atOpt"), DS_FIELD(Whole, "whole"), DS_FIELD(Small, "small"),
                    DS_FIELD(Kind, "kind"), DS_FIELD(F, "f"), DS_FIELD(F32, "f32"), DS_FIELD(On, "on"),
                    DS_FIELD(Flag, "flag"), DS_FIELD(Raw, "raw"), DS_FIELD(Names, "names"), DS_FIELD(Grid, "grid"),
                    DS_FIELD(P, "p"), DS_FIELD(Opt, "opt"), DS_FIELD(Pairs, "pairs"), DS_FIELD(Labels, "labels"),
                    DS_FIELD(ByID, "byId"), DS_FIELD(Wait, "wait")});
    return d;
  }
};

// Read strictly: every field needs its column.
struct StrictRow {
  std::string Name;
  // The field that the tests leave out of the statement, to tell the strict form from the ordinary
  // one.
  int64_t Extra = 0;
  static const ds::Description& Describe() {
    using R = StrictRow;
    static const ds::Description d = ds::MakeDescription<R>("StrictRow", {DS_FIELD(Name, "name"), DS_FIELD(Extra, "extra")});
    return d;
  }
};

// Only the concurrency test maps into this type, so its plans are counted
// from zero.
struct Concurrent {
  int64_t A = 0;
  int64_t B = 0;
  std::string C;
  static const ds::Description& Describe() {
    using R = Concurrent;
    static const ds::Description d =
        ds::MakeDescription<R>("Concurrent", {DS_FIELD(A, "a"), DS_FIELD(B, "b"), DS_FIELD(C, "c")});
    return d;
  }
};

using testing::At;

// A substring match, so a test can pin the column name or position without fixing the whole
// message.
bool Contains(const Error& e, std::string_view part) { return e.text().find(part) != std::string::npos; }

class RowMapTest : public testsupport::DatabaseTest {
 protected:
  // The base class sets up first, because the pool is opened on the database that Conninfo()
  // names.
  void SetUp() override {
    DatabaseTest::SetUp();
    pool_ = testing::NewPool(Conninfo(), 8);
  }
  template <class T>
  helpers::Res<ds::List<T>> Q(const std::string& sql) {
    return query<T>(*pool_, sql);
  }
  // The single row of a one-row statement.
  template <class T>
  T One(const std::string& sql) {
    // This function returns a value, and gtest's ASSERT macros need a void function. The failure
    // is therefore recorded by hand and a default T returned, which lets the caller's own checks
    // run without touching a missing row.
    auto r = Q<T>(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.err().text();
    if (!r.ok() || !r->has_value() || (*r)->size() != 1) {
      ADD_FAILURE() << sql << ": not one row";
      return T{};
    }
    // The first star unwraps the result and the second the nullable list; both were checked above.
    return (**r)[0];
  }
  // The error of a read that must fail and give no list.
  template <class T>
  Error Fails(const std::string& sql) {
    // Besides the error, the partial value must be absent, so a caller can't mistake rows decoded
    // before the failure for a complete answer.
    auto r = Q<T>(sql);
    EXPECT_FALSE(r.ok()) << sql;
    EXPECT_FALSE(r.partial().has_value()) << sql;
    return r.err();
  }
  std::unique_ptr<Pool> pool_;
};

TEST_F(RowMapTest, IdAndNameIntoRouter) {
  ASSERT_TRUE(pool_->Exec(Context(), "CREATE TABLE routers (id serial PRIMARY KEY, name text, sha text, state int, "
                                     "router_version text, created_at timestamptz DEFAULT now());"
                                     "INSERT INTO routers (name, sha, state, router_version) VALUES "
                                     "('r1', 'abc', 1, '7.6.0'), ('r2', 'def', 3, '7.6.1')")
                  .ok());
  auto r = Q<ds::Router>("SELECT id, name FROM routers ORDER BY id");
  ASSERT_TRUE(r.ok()) << r.err().text();
  ASSERT_TRUE(r->has_value());
  // The serial column numbers the inserted rows 1 and 2. Only the two selected columns are set in
  // the expected records; the rest keep their defaults although the table holds values for them.
  ds::Router r1, r2;
  r1.ID = 1;
  r1.Name = "r1";
  r2.ID = 2;
  r2.Name = "r2";
  EXPECT_EQ(**r, (std::vector<ds::Router>{r1, r2}));

  auto none = Q<ds::Router>("SELECT id, name FROM routers WHERE name = 'absent'");
  ASSERT_TRUE(none.ok()) << none.err().text();
  ASSERT_TRUE(none->has_value());  // present, and empty
  EXPECT_TRUE((*none)->empty());
}

TEST_F(RowMapTest, WhichFieldTakesWhichColumn) {
  struct Case {
    const char* what;
    std::function<void()> check;
  };
  // The lambdas capture by reference and call the fixture's helpers through this. They run in the
  // loop below, while the fixture and the array are both alive.
  const Case cases[] = {
      {"an untagged field ignores underscores and case",
       [&] {
         // PostgreSQL folds unquoted names to lower case, so the quotes are needed for an
         // upper-case name to reach the mapper.
         for (const char* col : {"org_id", "orgid", "\"ORG_ID\""})
           EXPECT_EQ(One<ds::Tag>(fmt::format("SELECT 7 AS {}", col)).OrgID, 7) << col;
       }},
      {"a declared column matches exactly",
       [&] {
         EXPECT_EQ(One<TaggedOrg>("SELECT 7 AS org_id").OrgID, 7);
         // The same letters in another case are enough to miss a declared column, whereas the
         // untagged field above accepts them.
         auto r = Q<TaggedOrg>("SELECT 7 AS \"ORG_ID\"");
         EXPECT_FALSE(r.partial().has_value());
         EXPECT_TRUE(Contains(r.err(), "column ORG_ID")) << r.err().text();
       }},
      {"a field tagged - takes no column, nor does an internal one",
       [&] {
         for (const char* col : {"secret", "note"}) {
           // Column id does have a field, so the error must come from the second column.
           auto r = Q<Dashed>(fmt::format("SELECT 1 AS id, 'x' AS {}", col));
           EXPECT_FALSE(r.partial().has_value());
           EXPECT_TRUE(Contains(r.err(), fmt::format("column {}", col))) << r.err().text();
         }
       }},
      {"a column the record lacks fails naming it",
       [&] {
         auto r = Q<ds::Tag>("SELECT 1 AS id, 5 AS count");
         EXPECT_FALSE(r.partial().has_value());
         EXPECT_EQ(r.err().text(), "Tag has no field for column count");
       }},
      {"two columns of one name: the second finds no field",
       [&] {
         // A field is used up by the first column that takes it. The second id is then treated
         // like an unknown column instead of overwriting the value 1.
         auto r = Q<ds::Tag>("SELECT 1 AS id, 2 AS id");
         EXPECT_FALSE(r.partial().has_value());
         EXPECT_TRUE(Contains(r.err(), "column id")) << r.err().text();
       }},
      {"the later of two fields gets the column",
       [&] {
         const EmbeddedOuter o = One<EmbeddedOuter>("SELECT 5 AS id, 'l' AS label");
         EXPECT_EQ(o.ID, 5);
         EXPECT_EQ(o.In.ID, 0);
         EXPECT_EQ(o.In.Label, "l");  // embedded fields still take their own columns
       }},
      {"a nocolumn field takes its result column",
       [&] {
         // One jsonb column fills the nested Config record through its JSON keys, while id goes to
         // the plain field beside it.
         const ds::Agent a = One<ds::Agent>(R"(SELECT 3 AS id, '{"agentId": 3, "baseURL": "http://a"}'::jsonb AS config)");
         EXPECT_EQ(a.ID, 3);
         EXPECT_EQ(a.Config.AgentID, 3);
         EXPECT_EQ(a.Config.BaseURL, "http://a");
       }},
  };
  for (const Case& c : cases) {
    // The trace adds the case's description to each failure inside check(), whose own lines don't
    // say which table entry was running.
    SCOPED_TRACE(c.what);
    c.check();
  }
}

TEST_F(RowMapTest, Nulls) {
  // Fields with a null state take NULL.
  const ds::Tag t = One<ds::Tag>("SELECT 1 AS id, 'a' AS name, NULL::timestamptz AS created_at");
  EXPECT_EQ(t.ID, 1);
  EXPECT_FALSE(t.CreatedAt.has_value());
  // Four kinds of null state in one row: a nullable list, a byte string with its own null flag, an
  // optional, and a map decoded from JSON.
  const Decoded d = One<Decoded>("SELECT NULL::text[] AS names, NULL::bytea AS raw, NULL::timestamptz AS at_opt, "
                                 "NULL::jsonb AS labels");
  EXPECT_FALSE(d.Names.has_value());
  EXPECT_TRUE(d.Raw.is_null());
  EXPECT_FALSE(d.AtOpt.has_value());
  // Asserted before the dereference on the next line, since a null map would have nothing to
  // inspect.
  ASSERT_TRUE(d.Labels.has_value());  // decides for itself: an empty map
  EXPECT_TRUE(d.Labels->empty());
  // The text NULL is no NULL.
  EXPECT_EQ(One<Decoded>("SELECT ARRAY['a', 'NULL'] AS names").Names, (std::vector<std::string>{"a", "NULL"}));

  // Plain fields refuse it, naming the column's position and name.
  const struct {
    // The statements run while this array is being filled, so the loop only compares texts.
    // Positions count from zero: in the first entry id is dest[0] and name is dest[1].
    Error err;
    const char* where;
  } refused[] = {
      {Fails<ds::Tag>("SELECT 1 AS id, NULL::text AS name"), "dest[1] (col: name)"},
      {Fails<ds::Tag>("SELECT NULL::int AS id"), "dest[0] (col: id)"},
      {Fails<ds::Tag>("SELECT 1 AS id, NULL::bool AS static"), "dest[1] (col: static)"},
      {Fails<Decoded>("SELECT NULL::timestamptz AS at"), "dest[0] (col: at)"},
      {Fails<Decoded>("SELECT ARRAY['a', NULL] AS names"), "dest[0] (col: names)"},
      // A JSON column type decides for itself, and this one refuses.
      {Fails<Decoded>("SELECT NULL::jsonb AS by_id"), "dest[0] (col: by_id): Failed to unmarshal JSONB value:<nil>"},
  };
  for (const auto& c : refused) EXPECT_TRUE(Contains(c.err, c.where)) << c.err.text();

  // Text fields that take NULL as empty (rows that may come from outside),
  // in a row and inside a composite; their other fields still refuse it.
  const ds::ACMEAccount a = One<ds::ACMEAccount>("SELECT 4 AS id, NULL::varchar AS kid, 'n' AS name");
  // The non-null neighbours are checked too, to show that the NULL in the middle column doesn't
  // shift or stop the decoding of the others.
  EXPECT_EQ(a.ID, 4);
  EXPECT_EQ(a.KID, "");
  EXPECT_EQ(a.Name, "n");
  // Taking NULL as empty is limited to text: integer and boolean fields of the same record still
  // fail.
  EXPECT_TRUE(Contains(Fails<ds::ACMEAccount>("SELECT NULL::int AS agent_id"), "dest[0] (col: agent_id)"));
  EXPECT_TRUE(Contains(Fails<ds::ACMEAccount>("SELECT NULL::bool AS caa_check"), "dest[0] (col: caa_check)"));
}

TEST_F(RowMapTest, DecodesRealValues) {
  // Both types must exist before the cases run, because the casts to flag and pair name them. The
  // server assigns their type identifiers at creation, so they are not among the built-in ones.
  ASSERT_TRUE(pool_->Exec(Context(), "CREATE TYPE flag AS ENUM ('on', 'off'); "
                                     "CREATE TYPE pair AS (a bigint, b text, c text)")
                  .ok());
  struct Case {
    // Carries its own AS alias, which selects the field of Decoded that is filled.
    std::string expr;
    std::function<void(const Decoded&)> check;
  };
  // Times are normalised to UTC: 14:07:09 at +02 becomes 12:07:09, and a timestamp without a zone
  // is taken as UTC already. Floating-point and numeric columns may fill integer fields when the
  // value is whole. In the bytea case the literal is split before A because A is a hex digit and
  // would extend the \xff escape, and the length 3 is given because the first byte is zero.
  const Case cases[] = {
      {"'2024-03-05 14:07:09.123456+02'::timestamptz AS at",
       [](const Decoded& d) { EXPECT_EQ(d.At, At("2024-03-05T12:07:09.123456Z")); }},
      {"'2024-03-05 14:07:09+02'::timestamptz AS at_opt",
       [](const Decoded& d) { EXPECT_EQ(d.AtOpt, At("2024-03-05T12:07:09Z")); }},
      {"'2024-03-05 14:07:09.5'::timestamp AS at", [](const Decoded& d) { EXPECT_EQ(d.At, At("2024-03-05T14:07:09.5Z")); }},
      {"'1200000'::float4 AS whole", [](const Decoded& d) { EXPECT_EQ(d.Whole, 1200000); }},
      {"'12.000'::numeric AS small", [](const Decoded& d) { EXPECT_EQ(d.Small, 12); }},
      {"'r'::\"char\" AS kind", [](const Decoded& d) { EXPECT_EQ(d.Kind, 'r'); }},
      {"'NaN'::float8 AS f", [](const Decoded& d) { EXPECT_TRUE(std::isnan(d.F)); }},
      {"'Infinity'::float8 AS f", [](const Decoded& d) { EXPECT_EQ(d.F, std::numeric_limits<double>::infinity()); }},
      {"'-Infinity'::float4 AS f32", [](const Decoded& d) { EXPECT_EQ(d.F32, -std::numeric_limits<float>::infinity()); }},
      {"1.5e300::float8 AS f", [](const Decoded& d) { EXPECT_EQ(d.F, 1.5e300); }},
      {"true AS on", [](const Decoded& d) { EXPECT_TRUE(d.On); }},
      {"'off'::flag AS flag", [](const Decoded& d) { EXPECT_EQ(d.Flag, "off"); }},
      {"'\\x00ff41'::bytea AS raw", [](const Decoded& d) { EXPECT_EQ(d.Raw, ds::Bytes(std::string("\0\xff" "A", 3))); }},
      {"'{}'::text[] AS names",
       [](const Decoded& d) {
         // Checks presence before size, since '{}' must not be confused with a NULL array.
         ASSERT_TRUE(d.Names.has_value());
         EXPECT_TRUE(d.Names->empty());
       }},
      {"ARRAY['a b', 'c,d', 'e\"f', 'g\\h', ''] AS names",
       [](const Decoded& d) { EXPECT_EQ(d.Names, (std::vector<std::string>{"a b", "c,d", "e\"f", "g\\h", ""})); }},
      {"ARRAY[[1, 2], [3, 4]] AS grid",
       [](const Decoded& d) {
         // Each inner array becomes a list of its own, so the two dimensions survive as rows {1,
         // 2} and {3, 4}.
         EXPECT_EQ(d.Grid, (std::vector<ds::List<int64_t>>{std::vector<int64_t>{1, 2}, std::vector<int64_t>{3, 4}}));
       }},
      {"ROW(1, 'a,\"b\"', NULL)::pair AS p", [](const Decoded& d) { EXPECT_EQ(d.P, (Pair{1, "a,\"b\"", std::nullopt})); }},
      {"ROW() AS opt",
       [](const Decoded& d) {
         // A row without fields is still not NULL: the optional is set and its Pair keeps the
         // default values.
         ASSERT_TRUE(d.Opt.has_value());
         EXPECT_EQ(*d.Opt, Pair{});
       }},
      {"ARRAY[ROW(1, 'x', NULL)::pair, ROW(2, 'y (z)', '')::pair] AS pairs",
       [](const Decoded& d) {
         // The parentheses and the empty string test the parsing of nested composites. An empty C
         // is a present value, distinct from the NULL in the first element.
         EXPECT_EQ(d.Pairs, (std::vector<Pair>{{1, "x", std::nullopt}, {2, "y (z)", ""}}));
       }},
      {"'[{\"A\": 4, \"B\": \"j\"}]'::jsonb AS pairs",
       [](const Decoded& d) { EXPECT_EQ(d.Pairs, (std::vector<Pair>{{4, "j", std::nullopt}})); }},
      {"'{\"k\": \"v\"}'::jsonb AS labels",
       [](const Decoded& d) { EXPECT_EQ(d.Labels, (std::map<std::string, std::string>{{"k", "v"}})); }},
      {"'{\"2\": \"two\"}'::json AS by_id",
       [](const Decoded& d) { EXPECT_EQ(d.ByID, (std::map<int64_t, std::string>{{2, "two"}})); }},
      {"2000000000::int8 AS wait", [](const Decoded& d) { EXPECT_EQ(d.Wait.ns, 2000000000); }},
      {"'1m30s' AS wait", [](const Decoded& d) { EXPECT_EQ(d.Wait.ns, 90 * helpers::Duration::kSecond); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    // Each case decodes into a new record from a one-column statement, so no value can carry over
    // from the case before.
    c.check(One<Decoded>("SELECT " + c.expr));
  }
}

TEST_F(RowMapTest, ValuesThatDoNotConvert) {
  const struct {
    const char* expr;
    // The column name expected in the error. Every statement here has one column, so the position
    // is dest[0] throughout.
    const char* col;
  } cases[] = {
      {"1.5::float8 AS whole", "whole"},
      {"'abc'::text AS whole", "whole"},
      {"3000000000::int8 AS small", "small"},
      {"300 AS kind", "kind"},
      {"'x'::text AS on", "on"},
      {"'not a time'::text AS at", "at"},
      {"'infinity'::timestamptz AS at", "at"},
      {"'abc'::text AS f", "f"},
      {"ROW(1, 'a', 'b', 'c') AS p", "p"},
      {"'{\"k\": 1}'::jsonb AS labels", "labels"},
      {"'soon'::text AS wait", "wait"},
  };
  // These are the counterparts of the accepted values: 1.5 has a fraction that an integer can't
  // hold, an infinite timestamp has no Time although an infinite float is accepted, a row of four
  // fields doesn't fit the three of Pair, and a JSON number is not taken as a map's string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    const Error e = Fails<Decoded>(fmt::format("SELECT {}", c.expr));
    EXPECT_TRUE(Contains(e, fmt::format("dest[0] (col: {})", c.col))) << e.text();
  }
  // The third row fails: nothing of the first two comes back.
  const Error e = Fails<Decoded>("SELECT v AS whole FROM (VALUES ('1'), ('2'), ('x'), ('4')) t(v)");
  EXPECT_TRUE(Contains(e, "col: whole")) << e.text();
}

TEST_F(RowMapTest, StrictFormNeedsEveryField) {
  // The ordinary form accepts this very statement, so the failure below is due to strictness and
  // not to the SQL.
  auto lax = Q<StrictRow>("SELECT 'n' AS name");
  ASSERT_TRUE(lax.ok());
  auto strict = queryStrict<StrictRow>(*pool_, "SELECT 'n' AS name");
  EXPECT_FALSE(strict.partial().has_value());
  // The message names the field as declared, Extra, and not the column name extra that would fill
  // it.
  EXPECT_EQ(strict.err().text(), "cannot find column Extra of StrictRow in returned row");
  auto full = queryStrict<StrictRow>(*pool_, "SELECT 'n' AS name, 2 AS extra");
  ASSERT_TRUE(full.ok()) << full.err().text();
  EXPECT_EQ((**full)[0].Extra, 2);
  // No row, no field to fill: no error.
  auto empty = queryStrict<StrictRow>(*pool_, "SELECT 'n' AS name WHERE false");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->empty());
}

TEST_F(RowMapTest, DBInfoReadsTheListingStrictly) {
  ASSERT_TRUE(pool_->Exec(Context(), "CREATE TABLE IF NOT EXISTS listed (id int)").ok());  // a row to list
  DBConfig cfg = testing::ConfigFor(Conninfo());
  auto pc = BuildPoolConfig(cfg);
  ASSERT_TRUE(pc.ok());
  auto pool = Pool::New(*pc);
  ASSERT_TRUE(pool.ok());
  // The wrapper takes over the pool through shared ownership and lets the test change SQL text on
  // its way to the server.
  auto hooked = std::make_shared<testing::HookedPool>(std::shared_ptr<PgxPool>(std::move(*pool)));
  DBL d;
  ASSERT_FALSE(d.InitFromDB(hooked, cfg.DBName, false));
  // A baseline with the listing untouched. Without it, the missing list further down could have
  // another cause than the removed column.
  ASSERT_TRUE(d.GetDBInfo().Tables.has_value());
  // Without its size column the listing fills no TableInfo.Size.
  hooked->hook.rewrite = [](std::string_view sql) -> std::optional<std::string> {
    // Statements that don't read pg_class are left as they are, so the other queries behind
    // GetDBInfo() keep working.
    if (sql.find("FROM pg_class") == std::string_view::npos) return std::nullopt;
    std::string s(sql);
    // The cut starts at the comma, so the select list stays valid SQL. It ends after " AS size",
    // which is 8 characters long, hence end + 8. If the listing's wording changes and the start
    // isn't found, erase() throws out_of_range and the test fails visibly.
    const size_t at = s.find(",\n       pg_size_pretty");
    const size_t end = s.find(" AS size", at);
    s.erase(at, end + 8 - at);
    return s;
  };
  const ds::DBInfo info = d.GetDBInfo();
  // The database size doesn't depend on the rewritten listing and is still filled, while the
  // failed strict read leaves the table list null instead of holding entries without a size.
  EXPECT_FALSE(info.Size.empty());
  EXPECT_FALSE(info.Tables.has_value());
  d.Close();
}

TEST_F(RowMapTest, PlansAreSharedAndBuiltOnce) {
  // The three column lists differ in names or order, so each needs a plan of its own. The third
  // reverses a and b, which would expose a plan wrongly reused from another statement.
  const std::vector<std::pair<std::string, Concurrent>> statements = {
      {"SELECT 1 AS a, 2 AS b", {1, 2, ""}},
      {"SELECT 'x' AS c", {0, 0, "x"}},
      {"SELECT 'y' AS c, 3 AS b, 4 AS a", {4, 3, "y"}},
  };
  // The counter is compared as a difference, because other tests in the same process build plans
  // as well.
  const int64_t before = rowmap::PlanBuilds();
  // Atomic because all worker threads may increment it.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value: the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // The offset t makes threads start on different statements: thread 0 runs 0, 1, 2 and
        // thread 1 runs 1, 2, 0. With 30 rounds each thread runs every statement 10 times.
        const auto& [sql, want] = statements[(t + i) % statements.size()];
        auto r = query<Concurrent>(*pool_, sql);
        if (!r.ok() || !r->has_value() || (*r)->size() != 1) {
          ++wrong;
          continue;
        }
        const Concurrent& got = (**r)[0];
        if (got.A != want.A || got.B != want.B || got.C != want.C) ++wrong;
      }
    });
  }
  // All threads must finish before the counters are read, and before the locals they hold by
  // reference go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads times 30 rounds make 240 queries, yet three plans are built, even when several
  // threads ask for the same one at first.
  EXPECT_EQ(rowmap::PlanBuilds() - before, 3);
}

TEST_F(RowMapTest, FailuresLeaveTheTransactionUsable) {
  auto begun = pool_->Begin(Context());
  ASSERT_TRUE(begun.ok());
  // begun keeps ownership of the transaction, so it must outlive this reference.
  PgxTx& tx = **begun;
  // Run after each failure. It succeeds only if the transaction isn't aborted and the failed read
  // has left its connection free for the next statement.
  auto next = [&] {
    auto r = query<ds::Tag>(tx, "SELECT 9 AS id");
    ASSERT_TRUE(r.ok()) << r.err().text();
    EXPECT_EQ((**r)[0].ID, 9);
  };
  // The server runs all of these successfully; the mapping fails on the client side, so PostgreSQL
  // has no reason to abort the transaction.
  const char* failing[] = {
      "SELECT 1 AS id, 5 AS extra",  // a column without a field
      "SELECT NULL::text AS name",   // NULL in a plain field
      "SELECT 'x'::text AS id",      // a value that does not convert
  };
  for (const char* sql : failing) {
    SCOPED_TRACE(sql);
    // Each statement goes through the three reading forms in turn, with a probe between them, so a
    // form that leaves the connection busy is caught at once.
    EXPECT_FALSE(query<ds::Tag>(tx, sql).ok());
    next();
    EXPECT_FALSE(queryRow<ds::Tag>(tx, sql).ok());
    next();
    EXPECT_FALSE(queryCount<ds::Tag>(tx, sql).ok());
    next();
  }
  EXPECT_FALSE(queryStrict<StrictRow>(tx, "SELECT 'n' AS name").ok());
  next();
  // A statement the server refuses aborts the transaction; inside a
  // savepoint the rest goes on.
  auto sp = tx.Begin(Context());
  ASSERT_TRUE(sp.ok());
  // Sent through the pool and not through tx, so that this reference error doesn't abort the
  // transaction under test.
  auto direct = pool_->Query(Context(), "SELECT nosuch FROM pg_class");
  auto mapped = query<ds::Tag>(**sp, "SELECT nosuch FROM pg_class");
  ASSERT_FALSE(mapped.ok());
  EXPECT_EQ(mapped.err().text(), direct.err().text());  // the client's error, unchanged
  // Asserted because the next line dereferences the pointer. The mapper must pass on the typed
  // server error, not just its text; 42703 is PostgreSQL's code for an undefined column.
  ASSERT_NE(mapped.err().As<PgError>(), nullptr);
  EXPECT_EQ(mapped.err().As<PgError>()->Code, "42703");
  // Rolling back the savepoint lifts the aborted state, after which the outer transaction accepts
  // the probe again.
  ASSERT_FALSE((*sp)->Rollback(Context()));
  next();
  EXPECT_FALSE(tx.Rollback(Context()));
}

// Needs no database, so it doesn't use the fixture.
TEST(ParseTimestamp, ISOForms) {
  const struct {
    // Offsets are subtracted to reach UTC and may have minutes and seconds: 14:07:09.5 at +05:30
    // is 08:37:09.5, and midnight at +00:19:32 falls on the day before at 23:40:28. A bare date
    // means midnight, but a time without seconds is refused, as are BC dates, infinity and month
    // 13.
    const char* text;
    const char* want;  // RFC 3339, empty: refused
  } cases[] = {
      {"2024-03-05 14:07:09+00", "2024-03-05T14:07:09Z"},
      {"2024-03-05 14:07:09.000001+00", "2024-03-05T14:07:09.000001Z"},
      {"2024-03-05 14:07:09.5+05:30", "2024-03-05T08:37:09.5Z"},
      {"2024-03-05 00:00:00-01", "2024-03-05T01:00:00Z"},
      {"1900-01-01 00:00:00+00:19:32", "1899-12-31T23:40:28Z"},
      {"2024-03-05 14:07:09", "2024-03-05T14:07:09Z"},
      {"2024-03-05", "2024-03-05T00:00:00Z"},
      {"0001-01-01 00:00:00+00", "0001-01-01T00:00:00Z"},
      {"12024-03-05 14:07:09+00", "12024-03-05T14:07:09Z"},
      {"2024-03-05 14:07:09+00 BC", ""},
      {"infinity", ""},
      {"2024-13-05 14:07:09+00", ""},
      {"2024-03-05 14:07", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = rowmap::ParseTimestamp(c.text);
    if (*c.want == 0) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value());
    // RFC 3339 years have four digits, so the five-digit year is checked by its Unix seconds
    // instead.
    if (std::string_view(c.want).substr(0, 5) == "12024") {
      // Days since the epoch times 86400, plus 50829 seconds for 14:07:09.
      EXPECT_EQ(t->Unix(), helpers::DaysFromCivil(12024, 3, 5) * 86400 + 14 * 3600 + 7 * 60 + 9);
      continue;
    }
    EXPECT_EQ(t->RFC3339(), c.want);
  }
}

}  // namespace
}  // namespace tulmar::dbl
