// Insert and update lists: field lookup, column names, placeholders and
// values, and the generated columns against the migrated schema.

#include "dbl/stmtgen.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dbl/query.h"
#include "dbl_test_util.h"
#include "ds/agents.h"
#include "ds/certificate.h"
#include "ds/config.h"
#include "ds/describe.h"
#include "ds/groups.h"
#include "ds/invalidations.h"
#include "ds/router.h"
#include "ds/routing.h"
#include "ds/stats.h"
#include "ds/tag.h"
#include "ds/tenancy.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::dbl {
namespace {

using helpers::Res;
using Names = std::vector<std::string>;

// Embedding levels: Outer's own fields, then A and B, then B's D.
struct Deep {
  // InnerA declares the same name one level higher, so from Outer this one is hidden.
  std::string Shadow;
  // Declared nowhere else, so a lookup from Outer has to go down two levels, through B and D, to
  // find it.
  std::string Deepest;
  static const ds::Description& Describe() {
    using R = Deep;
    // Built on the first call and shared from then on, so the returned reference stays valid.
    static const ds::Description d = ds::MakeDescription<R>({DS_FIELD(Shadow), DS_FIELD(Deepest)});
    return d;
  }
};

// Name is declared again in Outer, Dup in InnerB and Shadow in Deep, one collision for each rule
// of the lookup. Dup has its own column dup_a here, but lookups go by field name, so the different
// columns do not settle which Dup is meant.
struct InnerA {
  std::string Name;
  std::string Dup;
  std::string Shadow;
  static const ds::Description& Describe() {
    using R = InnerA;
    static const ds::Description d =
        ds::MakeDescription<R>({DS_FIELD(Name), DS_FIELD(Dup, "", ds::Col("dup_a")), DS_FIELD(Shadow)});
    return d;
  }
};

// Brings the second Dup on the same level as InnerA's and, through D, the second level of
// embedding.
struct InnerB {
  std::string Dup;
  Deep D;
  static const ds::Description& Describe() {
    using R = InnerB;
    static const ds::Description d = ds::MakeDescription<R>({DS_FIELD(Dup), DS_EMBED(D)});
    return d;
  }
};

// Fields named as the real records name them but without their tags, so the
// snake case alone shows; plus names no C++ member could have.
struct Outer {
  // The embedded records stand before Outer's own Name, here and in the description. A search that
  // took the first match in order would therefore find A's Name, and the lookup test would notice.
  InnerA A;
  InnerB B;
  std::string Name;
  std::string TOSurl, IPv4, LoadAllSANs, DNSRespIPv4s, IDPRefreshToken;
  std::string EmptyTag, Odd, Runs, Dashed;
  static const ds::Description& Describe() {
    using R = Outer;
    // EmptyTag declares an empty column, which counts as none, while the "-" of Dashed is taken as
    // it stands. Odd and Runs are registered under names with blanks, a dash and runs of
    // underscores; a lookup has to use those names, not the members' own.
    static const ds::Description d = ds::MakeDescription<R>({
        DS_EMBED(A),
        DS_EMBED(B),
        DS_FIELD(Name),
        DS_FIELD(TOSurl),
        DS_FIELD(IPv4),
        DS_FIELD(LoadAllSANs),
        DS_FIELD(DNSRespIPv4s),
        DS_FIELD(IDPRefreshToken),
        DS_FIELD(EmptyTag, "", ds::Col("")),
        ds::MakeField<R>(&R::Odd, " Some-Name x "),
        ds::MakeField<R>(&R::Runs, "Run__Of___Underscores"),
        DS_FIELD(Dashed, "", ds::ColDash),
    });
    return d;
  }
};

// Each value spells the path it is stored under, so the value alone tells a test which level a
// lookup ended on.
Outer MakeOuter() {
  Outer o;
  o.A.Name = "a.name";
  o.A.Dup = "a.dup";
  o.A.Shadow = "a.shadow";
  o.B.Dup = "b.dup";
  o.B.D.Shadow = "d.shadow";
  o.B.D.Deepest = "d.deepest";
  o.Name = "own";
  return o;
}

// One field of every value kind the records use.
struct KindColumns {
  // The defaults are the very values that ValuesKeepTheFieldsType expects, so a change here needs
  // one there. Optionals, lists, bytes and maps each come once filled and once unset, to show that
  // the unset one becomes NULL.
  int64_t Int = -7;
  ds::NodeState Enum = ds::NodeState::Down;
  ds::TokenType Small = ds::TokenType::Private;
  bool Flag = true;
  double Float = 1.5;
  std::string Text = "x'y";
  std::optional<helpers::Time> Unset;
  std::optional<helpers::Time> Set = helpers::Time::ParseRFC3339("2024-03-05T14:07:09.5Z");
  // The zero of Unix time is an ordinary value here and must be written as a time, not as NULL.
  helpers::Time Plain = helpers::Time::FromUnix(0);
  // 90 seconds, counted in nanoseconds.
  helpers::Duration Dur{90'000'000'000};
  // The quote inside the second element checks the escaping: the array text must carry a backslash
  // before it.
  ds::List<std::string> Paths = std::vector<std::string>{"/a", "b\"c"};
  ds::List<std::string> NoPaths;
  ds::List<int64_t> Ints = std::vector<int64_t>{1, 2};
  ds::Bytes NoBytes;
  ds::Bytes SomeBytes = std::string("\x01\xff", 2);
  ds::MapStringString NoHeaders;
  ds::MapStringString Headers = std::map<std::string, std::string>{{"k", "v"}};
  ds::List<ds::Tag> Tags = std::vector<ds::Tag>{ds::Tag{.ID = 3, .Name = "t"}};

  static const ds::Description& Describe() {
    using R = KindColumns;
    static const ds::Description d = ds::MakeDescription<R>({
        DS_FIELD(Int),     DS_FIELD(Enum),      DS_FIELD(Small),   DS_FIELD(Flag),      DS_FIELD(Float),
        DS_FIELD(Text),    DS_FIELD(Unset),     DS_FIELD(Set),     DS_FIELD(Plain),     DS_FIELD(Dur),
        DS_FIELD(Paths),   DS_FIELD(NoPaths),   DS_FIELD(Ints),    DS_FIELD(NoBytes),   DS_FIELD(SomeBytes),
        DS_FIELD(NoHeaders), DS_FIELD(Headers), DS_FIELD(Tags),
    });
    return d;
  }
};

// The text that Texts gives for a NULL parameter, which keeps it apart from an empty string.
constexpr const char* kNull = "<NULL>";

using testing::Texts;

// There is no blank after the comma, and the statement text compared in RouterStateUpdate depends
// on that.
std::string Joined(const std::vector<std::string>& parts) { return fmt::format("{}", fmt::join(parts, ",")); }

// The three lists run in step: entry i of each belongs to names[i], in the caller's order. A
// placeholder's number is offset + i + 1, so with offset 8 the first of four names gets $9 and the
// last $12. No names give three empty lists whatever the offset. A repeated name is not merged but
// gets a column and a number each time; PostgreSQL refuses an insert that lists a column twice, so
// keeping names distinct is up to the caller.
TEST(StmtGenTest, InsertListsAreAligned) {
  const ds::Role role{.ID = 4, .Name = "ops", .OrgID = 12, .Description = "on call"};
  struct Case {
    const char* what;
    // The highest parameter number already in use before this list; 0 makes it start at $1.
    int64_t offset;
    Names names;
    std::vector<std::string> columns, placeholders, values;
  } cases[] = {
      {"role fields", 0, {"Name", "OrgID", "Description"}, {"name", "org_id", "description"}, {"$1", "$2", "$3"},
       {"ops", "12", "on call"}},
      {"offset counts on", 8, {"ID", "Name", "OrgID", "Description"}, {"id", "name", "org_id", "description"},
       {"$9", "$10", "$11", "$12"}, {"4", "ops", "12", "on call"}},
      {"no names", 5, {}, {}, {}, {}},
      {"a name twice", 0, {"Name", "Name"}, {"name", "name"}, {"$1", "$2"}, {"ops", "ops"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = generateInsertStmt(role, c.offset, c.names);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(got->columns, c.columns);
    EXPECT_EQ(got->placeholders, c.placeholders);
    EXPECT_EQ(Texts(got->values), c.values);
  }
  // The by-reference form reads the record it designates.
  auto ref = generateInsertStmt(&role, 0, {"Description"});
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(Texts(ref->values), std::vector<std::string>{"on call"});
  // The cast gives the null pointer a record type to deduce. A null record has to come back as an
  // error.
  EXPECT_FALSE(generateInsertStmt(static_cast<const ds::Role*>(nullptr), 0, {"Name"}).ok());
}

// There is no offset for updates: numbering starts at $1, so further parameters, such as an id in
// the WHERE clause, have to follow the generated ones. The repeated Name becomes $1 and $4, each
// with its own value.
TEST(StmtGenTest, UpdateNumbersFromOne) {
  const ds::Tag tag{.ID = 9, .Name = "edge", .Static = true, .OrgID = 2};
  auto got = generateUpdateStmt(tag, {"Name", "Static", "OrgID", "Name"});
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(got->assignments, (std::vector<std::string>{"name = $1", "static = $2", "org_id = $3", "name = $4"}));
  EXPECT_EQ(Texts(got->values), (std::vector<std::string>{"edge", "true", "2", "edge"}));

  // An empty list succeeds with nothing to set. SQL does not allow an empty SET, so a caller has
  // to add an assignment of its own or send nothing.
  auto none = generateUpdateStmt(tag, {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->assignments.empty());
  EXPECT_TRUE(none->values.empty());
}

// One unknown name fails the call, and the error text carries that name. No entries may remain,
// not even for a name resolved before it: in the first case Name is found before Nmae fails, and
// the lists still have to be empty. Matching respects letter case, so "name" does not find Role's
// Name and "OrgId" does not find Tag's OrgID.
TEST(StmtGenTest, UnknownNameFailsTheWholeCall) {
  const ds::Role role{.Name = "ops"};
  const ds::Tag tag{.Name = "edge"};
  struct Case {
    const char* what;
    // The list sizes are added up, so 0 means that each list is empty. For the column lookup the
    // number is the length of the returned name.
    std::function<std::pair<helpers::Error, size_t>()> run;  // error, entries returned
    const char* want;
  } cases[] = {
      {"insert, misspelt second name",
       [&] {
         auto r = generateInsertStmt(role, 0, {"Name", "Nmae"});
         return std::pair{r.err(),
                          r.partial().columns.size() + r.partial().placeholders.size() + r.partial().values.size()};
       },
       "struct field(s) not found: Nmae"},
      {"insert, letter case differs",
       [&] {
         auto r = generateInsertStmt(role, 0, {"name"});
         return std::pair{r.err(),
                          r.partial().columns.size() + r.partial().placeholders.size() + r.partial().values.size()};
       },
       "struct field(s) not found: name"},
      {"update, misspelt second name",
       [&] {
         auto r = generateUpdateStmt(tag, {"Name", "Nmae"});
         return std::pair{r.err(), r.partial().assignments.size() + r.partial().values.size()};
       },
       "struct field(s) not found: Nmae"},
      {"update, unknown first name",
       [&] {
         auto r = generateUpdateStmt(tag, {"Nmae", "Name"});
         return std::pair{r.err(), r.partial().assignments.size() + r.partial().values.size()};
       },
       "struct field(s) not found: Nmae"},
      {"column lookup",
       [] {
         auto r = getColumnName<ds::Tag>("OrgId");
         return std::pair{r.err(), r.partial().size()};
       },
       "struct field(s) not found: OrgId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [err, entries] = c.run();
    EXPECT_EQ(err.text(), c.want);
    // The kind of error can be tested apart from its text, which changes with the field name.
    EXPECT_TRUE(err.Is(ErrStructFieldNotFound));
    EXPECT_EQ(entries, 0u);
  }
}

// A declared column wins unless it is empty; otherwise the field name is turned into snake case. A
// run of capitals stays together, but its last capital opens a new word when a lower case letter
// follows: QTXGroupID gives qtx_group_id, TOSurl gives to_surl and IPv4 gives i_pv4. Digits open
// no word. Blanks and dashes separate words like underscores, runs of underscores shrink to one,
// and blanks at the ends leave nothing behind.
TEST(StmtGenTest, ColumnNames) {
  struct Case {
    const char* what;
    // The record type is a template argument and cannot be stored as data, so each row wraps its
    // own call.
    std::function<Res<std::string>()> column;
    // The tagged and untagged pairs show what a lost tag would do: IDPRefreshToken would move from
    // id_p_refresh_token to idp_refresh_token, and statements would name a different column.
    const char* want;
  } cases[] = {
      {"ID", [] { return getColumnName<ds::Router>("ID"); }, "id"},
      {"PrivateTokenID", [] { return getColumnName<ds::Router>("PrivateTokenID"); }, "private_token_id"},
      {"QTXGroupID", [] { return getColumnName<ds::DeployLog>("QTXGroupID"); }, "qtx_group_id"},
      {"ConfigSHA", [] { return getColumnName<ds::Router>("ConfigSHA"); }, "config_sha"},
      {"LastStateChange", [] { return getColumnName<ds::Router>("LastStateChange"); }, "last_state_change"},
      {"ExecuteTTL", [] { return getColumnName<ds::Invalidation>("ExecuteTTL"); }, "execute_ttl"},
      {"HealthCheckWindowSize", [] { return getColumnName<ds::RoutingRules>("HealthCheckWindowSize"); },
       "health_check_window_size"},
      {"RoutingRulesID", [] { return getColumnName<ds::QTXGroup>("RoutingRulesID"); }, "routing_rules_id"},
      {"DirUrl", [] { return getColumnName<ds::ACMEAccount>("DirUrl"); }, "dir_url"},
      {"MaxURILength", [] { return getColumnName<ds::PluginGRPC>("MaxURILength"); }, "max_uri_length"},
      // Declared columns win over the snake case (shown beside them).
      {"TOSurl tagged", [] { return getColumnName<ds::ACMEAccount>("TOSurl"); }, "tos_url"},
      {"TOSurl untagged", [] { return getColumnName<Outer>("TOSurl"); }, "to_surl"},
      {"IPv4 tagged", [] { return getColumnName<ds::ExternalRoute>("IPv4"); }, "ipv4"},
      {"IPv4 untagged", [] { return getColumnName<Outer>("IPv4"); }, "i_pv4"},
      {"LoadAllSANs tagged", [] { return getColumnName<ds::CertificateTLS>("LoadAllSANs"); }, "load_all_sans"},
      {"LoadAllSANs untagged", [] { return getColumnName<Outer>("LoadAllSANs"); }, "load_all_sa_ns"},
      {"DNSRespIPv4s tagged", [] { return getColumnName<ds::RejectRoute>("DNSRespIPv4s"); }, "dns_resp_ipv4s"},
      {"DNSRespIPv4s untagged", [] { return getColumnName<Outer>("DNSRespIPv4s"); }, "dns_resp_i_pv4s"},
      {"IDPRefreshToken tagged", [] { return getColumnName<ds::Session>("IDPRefreshToken"); }, "id_p_refresh_token"},
      {"IDPRefreshToken untagged", [] { return getColumnName<Outer>("IDPRefreshToken"); }, "idp_refresh_token"},
      {"empty tag is none", [] { return getColumnName<Outer>("EmptyTag"); }, "empty_tag"},
      {"dash and blank", [] { return getColumnName<Outer>(" Some-Name x "); }, "some_name_x"},
      {"underscore runs", [] { return getColumnName<Outer>("Run__Of___Underscores"); }, "run_of_underscores"},
      {"declared \"-\"", [] { return getColumnName<Outer>("Dashed"); }, "-"},
  };
  for (const Case& c : cases) {
    auto got = c.column();
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.err().text();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

// The lookup goes level by level: the record's own fields, then those of its embedded records,
// then theirs. The nearest level with a match decides, so Shadow comes from A and not from D below
// B. Two matches on that level, as for Dup in A and B, count as not found; neither is picked. The
// embedded record itself can be named as well, and A then gives column a.
TEST(StmtGenTest, LookupThroughEmbeddedRecords) {
  const Outer o = MakeOuter();
  struct Case {
    const char* name;
    const char* column;  // nullptr: not found
    // Null next to a column means that the value is not compared, as for A, which holds a whole
    // record.
    const char* value;
  } cases[] = {
      {"Name", "name", "own"},            // the record's own field beats A's
      {"Shadow", "shadow", "a.shadow"},   // level 1 beats level 2
      {"Deepest", "deepest", "d.deepest"},
      {"Dup", nullptr, nullptr},          // A and B on the same level
      {"A", "a", nullptr},                // an embedded record is a field too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = generateUpdateStmt(o, {c.name});
    if (c.column == nullptr) {
      EXPECT_TRUE(got.err().Is(ErrStructFieldNotFound));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(got->assignments, std::vector<std::string>{std::string(c.column) + " = $1"});
    if (c.value != nullptr) EXPECT_EQ(Texts(got->values), std::vector<std::string>{c.value});
  }

  // The same lookup on a record in real use. The health check fields sit in the embedded
  // HealthCheck, yet they are named without a prefix beside the record's own Name. The column
  // comes from the inner field alone: health_check_method, with nothing added for the record
  // around it.
  ds::RoutingRules rr;
  rr.HealthCheck.HealthCheckMethod = "HEAD";
  rr.HealthCheck.HealthCheckVerifyTLS = true;
  rr.Name = "rules";
  auto got = generateInsertStmt(rr, 0, {"HealthCheckMethod", "HealthCheckVerifyTLS", "Name"});
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(got->columns, (std::vector<std::string>{"health_check_method", "health_check_verify_tls", "name"}));
  EXPECT_EQ(Texts(got->values), (std::vector<std::string>{"HEAD", "true", "rules"}));
}

// Compares the parameters as text. Enums go out as their number, durations as nanoseconds, bytes
// as hex after \x. Lists of strings or integers become PostgreSQL array text with each element
// quoted, so 1 and 2 give {"1","2"}. A map becomes a JSON object and a list of records a JSON
// array, with null for times that are not set. Unset lists, maps and bytes become NULL, not an
// empty array or object.
TEST(StmtGenTest, ValuesKeepTheFieldsType) {
  const KindColumns k;
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"Int", "-7"},
      {"Enum", "3"},
      {"Small", "3"},
      {"Flag", "true"},
      {"Float", "1.5"},
      {"Text", "x'y"},
      {"Unset", kNull},
      {"Set", "2024-03-05T14:07:09.5Z"},
      {"Plain", "1970-01-01T00:00:00Z"},
      {"Dur", "90000000000"},
      {"Paths", R"({"/a","b\"c"})"},
      {"NoPaths", kNull},
      {"Ints", R"({"1","2"})"},
      {"NoBytes", kNull},
      {"SomeBytes", "\\x01ff"},
      {"NoHeaders", kNull},
      {"Headers", R"({"k":"v"})"},
      {"Tags", R"([{"id":3,"name":"t","static":false,"orgId":0,"createdAt":null,"updatedAt":null}])"},
  };
  for (const Case& c : cases) {
    auto got = generateInsertStmt(k, 0, {c.name});
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.err().text();
    EXPECT_EQ(Texts(got->values), std::vector<std::string>{c.want}) << c.name;
  }
}

// One row of information_schema.columns. In snake case the two fields are table_name and
// column_name, the names that the query selects.
struct SchemaColumn {
  std::string TableName;
  std::string ColumnName;
  static const ds::Description& Describe() {
    using R = SchemaColumn;
    static const ds::Description d = ds::MakeDescription<R>({DS_FIELD(TableName), DS_FIELD(ColumnName)});
    return d;
  }
};

// One member row: a record, its table and the names its callers pass.
struct MemberRow {
  const char* record;
  const char* table;
  // The table stated by the record's own description, to be compared with the one written out in
  // the row.
  std::string_view declaredTable;
  // Hides the record type, so that rows for different records fit into one vector.
  std::function<Res<InsertStmt>(const Names&)> generate;
  Names names;
};

// A default record is enough, because only the generated column names are looked at and the values
// are dropped. T is fixed when the row is made, while the names come with each call, so the test
// can pass them one at a time.
template <class T>
MemberRow MakeRow(const char* record, const char* table, Names names) {
  return MemberRow{record, table, ds::DescriptionOf<T>().table(),
                   [](const Names& n) { return generateInsertStmt(T{}, 0, n); }, std::move(names)};
}

// Generated statements run through pool_, while Value looks at the result over a connection
// outside that pool and so sees only what has been committed.
class StmtGenDBTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    pool_ = testing::NewPool(Conninfo(), 2);
  }
  std::string Value(const std::string& sql) {
    auto v = testsupport::QueryValue(Conninfo(), sql);
    EXPECT_TRUE(v.ok()) << v.err().text();
    return v.ok() ? *v : "";
  }
  std::unique_ptr<Pool> pool_;
};

// The router update as its repository completes it.
TEST_F(StmtGenDBTest, RouterStateUpdate) {
  ds::Router r;
  r.Name = "edge-1";
  r.PrivateTokenID = 5;
  r.State = ds::NodeState::Running;
  r.LastStateChange = helpers::Time::ParseRFC3339("2024-03-05T14:07:09.25Z");
  auto ins = generateInsertStmt(
      r, 0, {"Name", "PrivateTokenID", "SHA", "ConfigSHA", "RouterVersion", "State", "LastStateChange"});
  ASSERT_TRUE(ins.ok()) << ins.err().text();
  // The server sets both times, so they take no parameter. Columns and placeholders have to grow
  // together, from seven to nine, while the values stay at seven.
  ins->columns.insert(ins->columns.end(), {"created_at", "updated_at"});
  ins->placeholders.insert(ins->placeholders.end(), {"NOW()", "NOW()"});
  auto id = queryRow<ds::Router>(
      *pool_,
      fmt::format("INSERT INTO routers ({}) VALUES ({}) RETURNING id", Joined(ins->columns),
                  Joined(ins->placeholders)),
      ins->values);
  ASSERT_TRUE(id.ok()) << id.err().text();
  // The statement returns just the id, so that alone is copied and r keeps its other fields for
  // the updates below.
  r.ID = id->ID;

  // Completes the generated update. The updated_at assignment adds no value; then the id is
  // appended to the values, and the new size is its placeholder. State is $1 and LastStateChange
  // $2, so the id becomes $3. Taking the size before appending would compare the id column with
  // LastStateChange.
  auto update = [&](const ds::Router& rec) {
    auto upd = generateUpdateStmt(rec, {"State", "LastStateChange"});
    EXPECT_TRUE(upd.ok()) << upd.err().text();
    upd->assignments.push_back("updated_at = NOW()");
    upd->values.emplace_back(rec.ID);
    const std::string sql =
        fmt::format("UPDATE routers SET {} WHERE id = ${}", Joined(upd->assignments), upd->values.size());
    auto tag = pool_->Exec(Context(), sql, upd->values);
    EXPECT_TRUE(tag.ok()) << tag.err().text();
    return sql;
  };

  r.State = ds::NodeState::Down;
  r.LastStateChange = helpers::Time::ParseRFC3339("2024-06-01T08:00:00Z");
  EXPECT_EQ(update(r), "UPDATE routers SET state = $1,last_state_change = $2,updated_at = NOW() WHERE id = $3");
  const std::string where = fmt::format(" FROM routers WHERE id = {}", r.ID);
  EXPECT_EQ(Value("SELECT state" + where), "3");
  // The server compares the times itself, so the session's time zone cannot change the outcome.
  EXPECT_EQ(Value("SELECT last_state_change = '2024-06-01T08:00:00Z'" + where), "t");
  // A column that the update does not name keeps its value.
  EXPECT_EQ(Value("SELECT name" + where), "edge-1");

  // An empty optional is written as NULL over the earlier time; the field is not passed over.
  r.LastStateChange.reset();
  update(r);
  EXPECT_EQ(Value("SELECT last_state_change IS NULL" + where), "t");
}

// Every field list the repositories pass, after they take out the names
// written to other tables, must name columns of the record's table.
TEST_F(StmtGenDBTest, GeneratedColumnsExistInTheSchema) {
  auto cols = query<SchemaColumn>(
      *pool_, "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = 'public'");
  ASSERT_TRUE(cols.ok()) << cols.err().text();
  // Keys have the form table.column, such as routers.state, because many tables share column names
  // like name.
  std::set<std::string> known;
  for (const SchemaColumn& c : **cols) known.insert(c.TableName + "." + c.ColumnName);

  // Used for both routing_rules and external_routes, each of which must have these ten columns in
  // its own table.
  const Names healthCheck = {"HealthCheckMethod",       "HealthCheckPath",      "HealthCheckHeaders",
                             "HealthCheckStatus",       "HealthCheckWindowSize", "HealthCheckThreshold",
                             "HealthCheckStartHealthy", "HealthCheckInterval",  "HealthCheckVerifyTLS",
                             "HealthCheckTimeout"};
  // Takes its first list by value, so healthCheck stays unchanged for the second record that uses
  // it.
  auto with = [](Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A field name that exists always yields some column, so the generator alone cannot notice a
  // wrong one. The comparison with the schema does: without its tag, IPv4 would give i_pv4 instead
  // of ipv4. The lists are written out by hand, so a field added to a repository's list is covered
  // only once it is added here as well.
  const std::vector<MemberRow> rows = {
      MakeRow<ds::Agent>("Agent", "agents",
                                {"Name", "PrivateTokenID", "QuellorVersion", "QuellorState", "AgentVersion", "State",
                                 "StopRouting", "SHA", "ConfigSHA", "LastStateChange"}),
      MakeRow<ds::Router>(
          "Router", "routers",
          {"Name", "PrivateTokenID", "SHA", "ConfigSHA", "RouterVersion", "State", "LastStateChange"}),
      MakeRow<ds::QTXGroup>("QTXGroup", "qtx_groups",
                                   {"Name", "Root", "TrackLatest", "Deployed", "RoutingRulesID"}),
      MakeRow<ds::QGState>("QGState", "qg_states",
                                  {"Error", "QTXGroupID", "AgentID", "SHA", "RollingUpgrade", "LastRetry", "Retries"}),
      MakeRow<ds::RoutingRules>(
          "RoutingRules", "routing_rules",
          with(healthCheck, {"Name", "DNS", "HTTP", "RetryAfterHeader", "DebugHeaders", "DebugHeader", "HistoryTTL",
                             "HistorySkipUtil", "Headers", "LookupOrder", "DNSRecordTTL", "DNSNoOfReplies",
                             "IPv4MinMask", "IPv6MinMask"})),
      MakeRow<ds::PluginGRPC>("PluginGRPC", "plugin_grpcs",
                                     {"Name", "URI", "MaxURILength", "VerifyTLS", "AllowedHeaders", "ConnectTimeout",
                                      "RequestTimeout"}),
      MakeRow<ds::RoutingPlugin>("RoutingPlugin", "routing_plugins",
                                        {"Name", "PluginID", "PluginType", "Reject"}),
      MakeRow<ds::RejectRoute>("RejectRoute", "reject_routes",
                                      {"Name", "DecisionID", "DecisionType", "HTTPRejectAll", "HTTPRespURL",
                                       "HTTPRespCode", "HTTPRespBody", "HTTPRespHeaders", "DNSRejectAll",
                                       "DNSRespIPv4s", "DNSRespIPv6s", "DNSRespCNAME", "PluginResp"}),
      MakeRow<ds::ExternalRoute>(
          "ExternalRoute", "external_routes",
          with(healthCheck, {"Weight", "Name", "BaseURL", "IPv4", "IPv6", "Template", "CNAME"})),
      MakeRow<ds::CertificateTLS>("CertificateTLS", "certificates_tls",
                                         {"Name", "Serial", "CommonName", "SAN", "CipherSuites", "MinVersion",
                                          "MaxVersion", "SHA", "NotBefore", "NotAfter", "UpstreamValidations",
                                          "LocationType", "LoadAllSANs"}),
      MakeRow<ds::ACMEAccount>("ACMEAccount", "acme",
                                      {"Name", "DirUrl", "Contact", "TOSurl", "EABRequired", "EABKey", "AgentID",
                                       "CAStatus", "CAACheck", "CAAIdent", "KID", "KeyPair"}),
      MakeRow<ds::Role>("Role", "roles", {"Name", "OrgID", "Description"}),
      MakeRow<ds::DeployLog>("DeployLog", "deploy_logs", {"QTXGroupID"}),
      MakeRow<ds::Invalidation>("Invalidation", "invalidations",
                                       {"ExecuteTTL", "QTXGroupID", "Method", "Domains", "Paths", "Headers", "Tags",
                                        "MonitorAgents", "MonitoringReasons", "TulmarErrors", "State", "Keep", "Name",
                                        "CreatedAt"}),
      MakeRow<ds::QuellorStatInternal>(
          "QuellorStatInternal", "quellor_stat",
          {"AgentID", "RouterID", "QTXGroupID", "DomainID", "Name", "Value", "Average", "Count", "Flag"}),
      MakeRow<ds::StatDescr>("StatDescr", "quellor_stat_descr", {"Name", "Descr", "Flag", "Format"}),
      MakeRow<ds::Account>(
          "Account", "accounts",
          {"Name", "AccountType", "Email", "UID", "Locked", "Password", "Salt", "Attributes", "MFAEnabled"}),
      MakeRow<ds::ASNRoute>("ASNRoute", "asn_routes", {"Name", "Reject", "Subdecision"}),
      MakeRow<ds::CIDRRoute>("CIDRRoute", "cidr_routes", {"Name", "Reject", "Subdecision"}),
      MakeRow<ds::ConfigSet>("ConfigSet", "config_sets", {"Name", "Type", "Weight"}),
      MakeRow<ds::Domain>("Domain", "domains", {"FQDN"}),
      MakeRow<ds::File>("File", "files", {"Name", "Label"}),
      MakeRow<ds::GeolocationRoute>("GeolocationRoute", "geolocation_routes", {"Name", "Reject", "Subdecision"}),
      MakeRow<ds::GitRepo>("GitRepo", "git_repos", {"Name", "URL", "Username", "Token"}),
      MakeRow<ds::IDP>("IDP", "idps",
                              {"OrgID", "ClientID", "BaseURL", "Scopes", "RoleRequired", "Identifier", "ClientSecret"}),
      MakeRow<ds::Org>("Org", "orgs", {"Name", "Locked", "AccessTTL", "RefreshTTL", "RequireMFA"}),
      MakeRow<ds::Ownership>("Ownership", "ownerships", {"ResourceType", "ResourceID", "AccountID", "OrgID"}),
      MakeRow<ds::Perm>("Perm", "perms", {"ResourceType", "AccountID", "OrgID", "Read", "Write"}),
      MakeRow<ds::PrivateToken>("PrivateToken", "private_tokens", {"Name"}),
      MakeRow<ds::RegExpRoute>("RegExpRoute", "regexp_routes", {"Name", "Reject", "Subdecision"}),
      MakeRow<ds::Session>("Session", "sessions",
                                  {"UID", "AccountID", "OrgID", "StateToken", "IDPRefreshToken", "Kid", "Expire",
                                   "Label", "HomeOrgID", "Impersonate"}),
      MakeRow<ds::SharedToken>("SharedToken", "shared_tokens", {"Name", "PrivateTokenID"}),
      MakeRow<ds::Tag>("Tag", "tags", {"Name", "Static", "OrgID"}),
      MakeRow<ds::TagRoute>("TagRoute", "tag_routes", {"Name", "Subdecision"}),
  };
  for (const MemberRow& r : rows) {
    // The columns below are looked up under the table written in the row, so this check ties that
    // table to the one the record declares.
    EXPECT_EQ(r.declaredTable, r.table) << r.record;
    for (const std::string& name : r.names) {
      // One name per call, since an unknown name fails the whole call and would hide the other
      // names of the row.
      auto got = r.generate({name});
      if (!got.ok()) {
        // Without a column there is nothing to look up. Going on with the next name lets one run
        // report every mismatch.
        ADD_FAILURE() << r.record << "." << name << ": " << got.err().text();
        continue;
      }
      const std::string column = got->columns.at(0);
      EXPECT_TRUE(known.count(std::string(r.table) + "." + column))
          << r.record << "." << name << ": no column " << column << " in " << r.table;
    }
  }
}

}  // namespace
}  // namespace tulmar::dbl
