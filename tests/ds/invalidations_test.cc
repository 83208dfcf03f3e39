// Invalidations: tables and columns, their JSON, the duration and error
// operations, and what their JSON columns hold in the real PostgreSQL.

#include "ds/invalidations.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <thread>

#include "ds/json.h"
#include "test_support.h"

#include "fixture.h"

namespace tulmar::ds {
namespace {

// Follows invalidation records through their descriptions, which tie each field to a column and a
// JSON key, then through Marshal and Unmarshal, and finally into PostgreSQL and back. Sample
// supplies a filled record to both the JSON and the database tests. The duration cases depend on a
// process-wide clock that FakeClockScope sets and detaches. InvalidationColumns writes the JSON
// columns with Insert, reads them with Stored and hands the result to each type's Scan, so absent,
// empty and filled values are compared at every stage.
TEST(Invalidations, TablesAndColumns) {
  // The column list of invalidations leaves out the error count, the duration, the object counts
  // and the joined group: they are part of the record and its JSON but not columns of the table.
  const struct {
    const Description& d;
    std::string_view table;
    Cols columns;
  } cases[] = {
      {Invalidation::Describe(), "invalidations",
       {"id", "execute_ttl", "qtx_group_id", "method", "domains", "paths", "headers", "tags", "monitor_agents",
        "monitoring_reasons", "state", "tulmar_errors", "keep", "name", "created_at", "updated_at"}},
      {AgentInvalidation::Describe(), "agent_invalidation", {"invalidation_id", "agent_id", "sequence_number"}},
      {InvalidationError::Describe(), "invalidation_errors",
       {"id", "invalidation_id", "agent_name", "host", "path", "status_code", "error", "obj_invalidated",
        "created_at", "updated_at"}},
      {GroupedInvalidationError::Describe(), "invalidation_errors_grouped",
       {"agent_name", "host", "status_code", "error_count", "obj_invalidated"}},
      {BasicInvalidationDB::Describe(), "qg_states",
       {"agent_id", "agent_name", "agent_private_token_id", "domain_fqdns"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.table(), c.table) << c.d.name();
    EXPECT_EQ(c.d.columns(), c.columns) << c.d.name();
  }
  // These records have no table of their own, which their descriptions show by an empty table
  // name.
  for (const Description* d : {&InvalidationResponse::Describe(), &BasicInvalidationRequest::Describe(),
                               &BasicInvalidationData::Describe(), &BasicInvalidationAgent::Describe()})
    EXPECT_EQ(d->table(), "") << d->name();

  // The joined group comes from the result column qtx_group, by that name.
  const Field* g = Invalidation::Describe().FindField("QTXGroup");
  // Fatal on purpose, since the lines after it dereference the field.
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->column, "qtx_group");
  EXPECT_TRUE(g->ExactColumn());
  EXPECT_TRUE(g->TakesResultColumn());
  // Unlike the joined group, these three are not filled from a result column, even if a query
  // returned one of that name.
  for (std::string_view name : {"AgentErrorsCount", "Duration", "ObjectsInvalidated"})
    EXPECT_FALSE(Invalidation::Describe().FindField(name)->TakesResultColumn()) << name;
  // The record's lock is not a described field, which keeps it out of the JSON and the column
  // list.
  EXPECT_EQ(Invalidation::Describe().FindField("Mu"), nullptr);
  // Method is written to the JSON of an error but is not among the columns of invalidation_errors,
  // and it is not accepted as a filter key either.
  EXPECT_FALSE(InvalidationError::Describe().FindField("Method")->IsFilterKey());
  EXPECT_TRUE(BasicInvalidationDB::Describe().FindField("Domains")->ExactColumn());
  // The JSON column kinds.
  EXPECT_EQ(Invalidation::Describe().FindField("Domains")->type->kind, Kind::kDomainInvalidation);
  EXPECT_EQ(Invalidation::Describe().FindField("Tags")->type->kind, Kind::kTagInvalidation);
  EXPECT_EQ(Invalidation::Describe().FindField("Headers")->type->kind, Kind::kMapStringString);
  EXPECT_EQ(Invalidation::Describe().FindField("MonitoringReasons")->type->kind, Kind::kMapIntString);
}

// Tags, monitoring reasons, group and agent errors are left unset, so the JSON test sees how
// absent values are written; the round-trip test fills in tags and reasons itself. Some values are
// picked for their written form: the ampersand in the header is escaped, 1500 ms becomes "1.5s",
// and the half second in UpdatedAt becomes ".5Z". edge2 is put in before edge1 to show that map
// keys come out sorted.
Invalidation Sample() {
  Invalidation inv;
  inv.ID = 12;
  inv.ExecuteTTL = Duration{2 * Duration::kMinute};
  inv.QTXGroupID = 1;
  inv.Method = "PURGE";
  inv.Domains = std::vector<Domain>{{5, "a.example", std::nullopt, std::nullopt}};
  inv.Paths = std::vector<std::string>{"/img/*"};
  inv.Headers = std::map<std::string, std::string>{{"X-Key", "a&b"}};
  inv.State = InvalidationState::Succeeded;
  inv.CreatedAt = At(1709647629);
  inv.UpdatedAt = At(1709647630, 500000000);
  inv.AgentErrorsCount = 2;
  inv.Duration = Duration{1500 * Duration::kMillisecond};
  inv.ObjectsInvalidated = std::map<std::string, int64_t>{{"edge2", 4}, {"edge1", 3}};
  return inv;
}

TEST(Invalidations, ReadWithoutErrorsAndGroup) {
  // Absent values differ by field: tags become [] and monitoringReasons {}, while tulmarErrors and
  // monitoredAgents become null. The group and the agent errors are dropped together with their
  // keys.
  const std::string want =
      R"({"id":12,"executeTTL":"2m0s","qtxGroupId":1,"method":"PURGE","domains":[{"id":5,"fqdn":"a.example",)"
      R"("certificate":)" + std::string(kZeroCertificate) + R"(}],)"
      R"("paths":["/img/*"],"headers":{"X-Key":"a\u0026b"},"tags":[],"monitorAgents":false,)"
      R"("monitoringReasons":{},"agentErrorsCount":2,"duration":"1.5s","state":2,"tulmarErrors":null,)"
      R"("keep":false,"name":"","createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:10.5Z",)"
      R"("objectsInvalidated":{"edge1":3,"edge2":4},"monitoredAgents":null})";
  Invalidation inv = Sample();
  EXPECT_EQ(Marshal(inv).value(), want);
  inv.AgentErrors = EmptyList<InvalidationError>();  // empty counts as absent
  EXPECT_EQ(Marshal(inv).value(), want);

  // Reading the text and writing it again must give the same bytes, so nothing is lost or
  // reordered on the way. The missing group key leaves QTXGroup unset instead of creating an empty
  // group.
  auto back = Unmarshal<Invalidation>(want);
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(Marshal(*back).value(), want);
  EXPECT_EQ(back->ObjectsInvalidated->at("edge2"), 4);
  EXPECT_FALSE(back->QTXGroup.has_value());
}

TEST(Invalidations, WithGroupErrorsAndAgents) {
  Invalidation inv;
  inv.ID = 3;
  inv.State = InvalidationState::Running;
  inv.TulmarErrors = std::vector<std::string>{"Execute TTL reached"};
  QTXGroup g;
  g.ID = 1;
  g.Name = "g";
  g.Deployed = true;
  inv.QTXGroup = g;
  // Filled by position, so the order of the struct's members matters here. At(0) is a present time
  // and is written as 1970-01-01T00:00:00Z, while the absent update time beside it is written as
  // null.
  inv.AgentErrors = std::vector<InvalidationError>{
      {1, 3, "edge1", "a.example", "/x", 503, "down", 0, At(0), std::nullopt, "PURGE"}};
  AgentInvalidation ai;
  ai.InvalidationID = 3;
  ai.AgentID = 4;
  ai.SequenceNumber = 1;
  ai.Agent.ID = 4;
  inv.MonitoredAgents = std::vector<AgentInvalidation>{ai};
  auto j = Marshal(inv);
  ASSERT_TRUE(j.ok()) << j.err().text();
  // Starts exactly where the head ends and stops inside the agent's object, just after its id.
  // Together the two pieces fix the order of the keys, with the group and the agent errors placed
  // between objectsInvalidated and monitoredAgents.
  const std::string want_tail =
      R"("objectsInvalidated":null,"qtxGroup":{"id":1,"name":"g","root":false,"trackLatest":false,)"
      R"("deployed":true,"routingRulesId":0,"createdAt":null,"updatedAt":null,"routingRules":null,"gitConfig":null,)"
      R"("mainQTX":{"fileId":0,"name":"","description":"","label":"","version":0,"source":"","sha":"","dir":"",)"
      R"("gitSHA":"","createdAt":null},"includes":null,"agentStates":null,"routerStates":null,"domains":null,)"
      R"("tagSets":[]},)"
      R"("agentErrors":[{"id":1,"invalidationId":3,"agentName":"edge1","host":"a.example","path":"/x",)"
      R"("statusCode":503,"error":"down","objectsInvalidated":0,"createdAt":"1970-01-01T00:00:00Z",)"
      R"("updatedAt":null,"method":"PURGE"}],"monitoredAgents":[{"invalidationId":3,"agentId":4,)"
      R"("sequenceNumber":1,"agent":{"id":4,)";
  const std::string want_head =
      R"({"id":3,"executeTTL":"0s","qtxGroupId":0,"method":"","domains":[],"paths":null,"headers":{},"tags":[],)"
      R"("monitorAgents":false,"monitoringReasons":{},"agentErrorsCount":0,"duration":"0s","state":1,)"
      R"("tulmarErrors":["Execute TTL reached"],"keep":false,"name":"","createdAt":null,"updatedAt":null,)";
  // Must be fatal: the tail is cut out at the head's length, and substr throws if the document is
  // shorter than that.
  ASSERT_EQ(j->substr(0, want_head.size()), want_head);
  // The agent's own document belongs to the agent record.
  EXPECT_EQ(j->substr(want_head.size(), want_tail.size()), want_tail);
}

TEST(Invalidations, SmallRecordsDocuments) {
  BasicInvalidationData data;
  // The same list is used directly and under b.example, so it must appear twice in the output.
  // a.example has an absent list, which is written as null and sorts first.
  data.Agents = std::vector<BasicInvalidationAgent>{{4, "edge1", "12-edge1"}};
  data.DomainToAgents = std::map<std::string, List<BasicInvalidationAgent>>{{"b.example", data.Agents},
                                                                             {"a.example", std::nullopt}};
  // Null headers of a request become {}. The response keeps an empty error list as [], whereas an
  // Invalidation leaves its agentErrors key out when that list is empty.
  const struct {
    const char* name;
    helpers::Res<std::string> got;
    std::string want;
  } cases[] = {
      {"basic request",
       Marshal(BasicInvalidationRequest{"a.example", 2, Duration{Duration::kSecond},
                                        std::map<std::string, std::string>{{"Host", "a"}}, "PURGE", "/", true}),
       R"({"domain":"a.example","retries":2,"attemptTTL":"1s","headers":{"Host":"a"},"method":"PURGE",)"
       R"("path":"/","broadcast":true})"},
      {"basic request with null headers", Marshal(BasicInvalidationRequest{}),
       R"({"domain":"","retries":0,"attemptTTL":"0s","headers":{},"method":"","path":"","broadcast":false})"},
      {"basic data", Marshal(data),
       R"({"DomainToAgents":{"a.example":null,"b.example":[{"AgentID":4,"AgentName":"edge1",)"
       R"("AgentSubject":"12-edge1"}]},"Agents":[{"AgentID":4,"AgentName":"edge1","AgentSubject":"12-edge1"}]})"},
      {"basic row", Marshal(BasicInvalidationDB{4, "edge1", 12, std::vector<std::string>{"a.example"}}),
       R"({"AgentID":4,"AgentName":"edge1","AgentPrivateTokenID":12,"Domains":["a.example"]})"},
      {"grouped errors", Marshal(GroupedInvalidationError{"edge1", "a.example", 200, 3, 17}),
       R"({"agentName":"edge1","host":"a.example","statusCode":200,"errorCount":3,"objectsInvalidated":17})"},
      {"response", Marshal(InvalidationResponse{"edge1", "12-edge1", true, EmptyList<InvalidationError>()}),
       R"({"agentName":"edge1","agentSubject":"12-edge1","domainFound":true,"errors":[]})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name << ": " << c.got.err().text();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

// Puts a fixed time in place for one scope and detaches it on every way out, a failed assertion
// included. The clock is handed over by address, so it is a member: the destructor's body runs
// before clock_ is destroyed, and no dangling pointer stays behind.
class FakeClockScope {
 public:
  explicit FakeClockScope(helpers::Time t) : clock_(t) { helpers::SetClockForTesting(&clock_); }
  ~FakeClockScope() { helpers::SetClockForTesting(nullptr); }

 private:
  helpers::FakeClock clock_;
};

TEST(Invalidations, CalcDuration) {
  const helpers::Time created = At(1709647629);
  // Now is 2000.4 ms after creation, so a duration measured up to now rounds to 2000 ms.
  FakeClockScope clock(created.Add(2 * Duration::kSecond + 400 * Duration::kMicrosecond));
  const int64_t ms = Duration::kMillisecond;
  // Finished states measure from creation to updatedAt; the others measure up to the clock and
  // ignore updatedAt, which would give 1 ms in the running case. Results are whole milliseconds,
  // halves away from zero: 1234.567891 ms gives 1235, 1234.4 gives 1234, 1.5 gives 2 and -1.5
  // gives -2. A zero id or a missing time that is needed gives 0.
  const struct {
    const char* name;
    int64_t id;
    InvalidationState state;
    std::optional<helpers::Time> created, updated;
    int64_t want;
  } cases[] = {
      {"not stored", 0, InvalidationState::Succeeded, created, created.Add(5 * ms), 0},
      {"succeeded", 1, InvalidationState::Succeeded, created, created.Add(1234567891), 1235 * ms},
      {"failed", 1, InvalidationState::Failed, created, created.Add(1234400000), 1234 * ms},
      {"half a millisecond rounds up", 1, InvalidationState::Failed, created, created.Add(1500000), 2 * ms},
      {"finished before it began", 1, InvalidationState::Failed, created, created.Add(-1500000), -2 * ms},
      {"running: time since creation", 1, InvalidationState::Running, created, created.Add(ms), 2000 * ms},
      {"retrying ignores updatedAt", 1, InvalidationState::Retrying, created, created.Add(ms), 2000 * ms},
      {"waiting for a retry", 1, InvalidationState::WaitingRetry, created, std::nullopt, 2000 * ms},
      {"unnamed state counts as running", 1, static_cast<InvalidationState>(9), created, std::nullopt,
       2000 * ms},
      {"no creation time", 1, InvalidationState::Running, std::nullopt, std::nullopt, 0},
      {"finished without an end", 1, InvalidationState::Succeeded, created, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Invalidation inv;
    inv.ID = c.id;
    inv.State = c.state;
    inv.CreatedAt = c.created;
    inv.UpdatedAt = c.updated;
    EXPECT_EQ(inv.CalcDuration().ns, c.want) << c.name;
  }
}

TEST(Invalidations, AppendTulmarErrAndTheRecordLock) {
  Invalidation inv;
  // The list starts out absent, so the first append has to create it.
  inv.AppendTulmarErr("first");
  ASSERT_TRUE(inv.TulmarErrors.has_value());
  EXPECT_EQ(*inv.TulmarErrors, std::vector<std::string>{"first"});

  // Four threads add 100 entries each to the one already there, 401 in all. Appends that were not
  // serialised by the record's lock could lose entries or corrupt the list.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&inv] {
      for (int i = 0; i < 100; ++i) inv.AppendTulmarErr("x");
    });
  // Joining comes before the size is read, because that read goes straight to the list without
  // taking the lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(inv.TulmarErrors->size(), 401u);

  // A copy made while the lock is held has a lock of its own.
  std::unique_lock held(inv.Mu);
  // Copying must not try to take the source's lock, which this thread already holds. If the copy
  // shared that lock, the append after it would block.
  Invalidation copy = inv;
  copy.AppendTulmarErr("copy");
  // The copy starts with the 401 entries and gains one, while the original keeps its count, so the
  // lists are separate too.
  EXPECT_EQ(copy.TulmarErrors->size(), 402u);
  EXPECT_EQ(inv.TulmarErrors->size(), 401u);
}

TEST(Invalidations, BadInputIsRefused) {
  // The messages name the record, the JSON key and the expected type; a * in the path stands for
  // the keys of a map. The duration case has its own wording, without the json: prefix, and quotes
  // the refused value.
  const struct {
    const char* name;
    helpers::Error err;
    std::string want;
  } cases[] = {
      {"text into an integer", Unmarshal<Invalidation>(R"({"state":"done"})").err(),
       "json: cannot unmarshal string into Invalidation.state of type InvalidationState"},
      {"fraction into an integer", Unmarshal<InvalidationError>(R"({"statusCode":200.5})").err(),
       "json: cannot unmarshal number with a fraction into InvalidationError.statusCode of type int"},
      {"object where a list belongs", Unmarshal<Invalidation>(R"({"paths":{"a":1}})").err(),
       "json: cannot unmarshal object into Invalidation.paths of type list"},
      {"object where a domain list belongs", Unmarshal<Invalidation>(R"({"domains":{}})").err(),
       "json: cannot unmarshal object into Invalidation.domains of type DomainInvalidation"},
      {"duration of another kind", Unmarshal<Invalidation>(R"({"executeTTL":true})").err(),
       "Invalidation.executeTTL: invalid duration true"},
      {"reason keyed by a text", Unmarshal<Invalidation>(R"({"monitoringReasons":{"edge":"x"}})").err(),
       "json: cannot unmarshal object key into Invalidation.monitoringReasons.* of type int"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.text(), c.want) << c.name;
  }
  // A number that matches no named state is still accepted and kept as it is. CalcDuration then
  // treats such a state as running.
  auto odd = Unmarshal<Invalidation>(R"({"state":9})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(static_cast<int64_t>(odd->State), 9);
}

// The JSON columns of an invalidation, written through its description into
// a table with the same jsonb columns.
class InvalidationColumns : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be checked here before its connection string is used.
    if (HasFatalFailure()) return;
    // PQconnectdb normally returns an object even when connecting fails, so the status decides,
    // and the object must be closed in either case.
    conn_.reset(PQconnectdb(Conninfo().c_str()));
    ASSERT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    // Each test starts with an empty table, whatever an earlier one left. Both statements go in
    // one call, and the result is that of the last one, the CREATE TABLE.
    Result r(PQexec(conn_.get(),
                    "DROP TABLE IF EXISTS inv_cols; CREATE TABLE inv_cols (id serial PRIMARY KEY, "
                    "domains jsonb, headers jsonb, tags jsonb, monitoring_reasons jsonb)"));
    ASSERT_EQ(PQresultStatus(r.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn_.get());
  }

  // Inserts the record's JSON column fields; returns the row's id.
  std::string Insert(const Invalidation& inv) {
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> values;
    for (const FlatField& f : Invalidation::Describe().flat()) {
      // Keeps only the fields whose type converts itself to a column value and which belong to the
      // column list; plain columns such as method or state are skipped.
      if (!f.field->type->IsColumnType() || !f.field->InColumnList()) continue;
      auto v = detail::ColumnValue(*f.field->type, f.In(&inv));
      // A fatal assertion cannot be used in a function that returns a value, so a failed
      // conversion is recorded and the loop goes on with a NULL.
      EXPECT_TRUE(v.ok()) << f.field->name;
      names.push_back(f.field->column);
      values.push_back(v.ok() ? *v : std::nullopt);
    }
    // The INSERT binds its values by position. If the description changed order or gained a JSON
    // column, values would land in the wrong column or be left over.
    EXPECT_EQ(names, (std::vector<std::string>{"domains", "headers", "tags", "monitoring_reasons"}));
    std::vector<const char*> params;
    // The pointers refer to strings inside values, which must stay unchanged until the query has
    // run. A null pointer is sent as SQL NULL, not as the JSON value null.
    for (const auto& v : values) params.push_back(v ? v->c_str() : nullptr);
    // No parameter types are given, so the server takes them from the jsonb columns. The null
    // length and format arrays are fine because all the parameters are text.
    Result r(PQexecParams(conn_.get(),
                          "INSERT INTO inv_cols (domains, headers, tags, monitoring_reasons) "
                          "VALUES ($1, $2, $3, $4) RETURNING id",
                          4, nullptr, params.data(), nullptr, nullptr, 0));
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn_.get());
    // The id is copied into the returned string before the result that owns it is cleared.
    return PQntuples(r.get()) == 1 ? PQgetvalue(r.get(), 0, 0) : "";
  }

  // The stored text of a column ("NULL" for SQL NULL) and its value.
  std::string Stored(const std::string& id, const char* column, DBValue* value = nullptr) {
    // A column name cannot be a bound parameter, so it is joined into the text; the tests pass
    // fixed names. The id is bound.
    const std::string sql = std::string("SELECT ") + column + ", " + column + "::text FROM inv_cols WHERE id = $1";
    const char* p[1] = {id.c_str()};
    Result r(PQexecParams(conn_.get(), sql.c_str(), 1, nullptr, p, nullptr, nullptr, 0));
    EXPECT_EQ(PQntuples(r.get()), 1) << PQerrorMessage(conn_.get());
    if (PQntuples(r.get()) != 1) return "";
    // PQgetvalue returns an empty string for NULL, so the null test must come first to tell the
    // two apart.
    if (PQgetisnull(r.get(), 0, 0)) {
      if (value) *value = DBValue{};
      return "NULL";
    }
    if (value) *value = std::string(PQgetvalue(r.get(), 0, 0));
    return PQgetvalue(r.get(), 0, 1);
  }

  // Closes the connection when the fixture goes away, also when SetUp stopped halfway.
  struct ConnClose {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  struct ResultClear {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  using Result = std::unique_ptr<PGresult, ResultClear>;
  std::unique_ptr<PGconn, ConnClose> conn_;
};

TEST_F(InvalidationColumns, NewAbsentAndEmpty) {
  Invalidation fresh;  // as the create call makes it: reasons present and empty
  // Only this field is made present, so one row shows both outcomes: a present empty map is stored
  // as {}, and an absent value as SQL NULL.
  fresh.MonitoringReasons = std::map<int64_t, std::string>{};
  const std::string a = Insert(fresh);
  EXPECT_EQ(Stored(a, "monitoring_reasons"), "{}");
  EXPECT_EQ(Stored(a, "domains"), "NULL");
  EXPECT_EQ(Stored(a, "tags"), "NULL");
  EXPECT_EQ(Stored(a, "headers"), "NULL");

  // The reverse of the first row: the lists and headers are present but empty, and the reasons are
  // absent.
  Invalidation empty;
  empty.Domains = DomainInvalidation(std::vector<Domain>{});
  empty.Tags = TagInvalidation(std::vector<List<Tag>>{});
  empty.Headers = std::map<std::string, std::string>{};
  const std::string b = Insert(empty);
  EXPECT_EQ(Stored(b, "domains"), "[]");
  EXPECT_EQ(Stored(b, "tags"), "[]");
  EXPECT_EQ(Stored(b, "headers"), "{}");
  EXPECT_EQ(Stored(b, "monitoring_reasons"), "NULL");

  // Stored empty lists read back present and empty; NULL lists are refused,
  // NULL headers read as an empty map.
  DBValue v;
  // Called only for the value it passes out. Scan returns an error, so a false result means
  // success.
  Stored(b, "domains", &v);
  DomainInvalidation domains;
  ASSERT_FALSE(domains.Scan(v));
  ASSERT_TRUE(domains.has_value());
  EXPECT_TRUE(domains->empty());
  Stored(a, "domains", &v);
  EXPECT_EQ(domains.Scan(v).text(), "Failed to unmarshal JSONB value:<nil>");
  Stored(a, "headers", &v);
  MapStringString headers;
  ASSERT_FALSE(headers.Scan(v));
  EXPECT_TRUE(headers.has_value());
  // The reasons are a map like the headers, yet NULL is refused here as it is for the lists. That
  // is why a new record needs its empty map before it is stored.
  Stored(b, "monitoring_reasons", &v);
  MapIntString reasons;
  EXPECT_EQ(reasons.Scan(v).text(), "Failed to unmarshal JSONB value:<nil>");
}

TEST_F(InvalidationColumns, FilledValuesRoundTrip) {
  Invalidation inv = Sample();
  // Tags hold a list of tag sets, here one set with a single tag. Its present and absent times
  // must both survive the trip.
  inv.Tags = TagInvalidation(std::vector<List<Tag>>{std::vector<Tag>{{7, "edge", false, 3, At(5), std::nullopt}}});
  // JSON object keys are text, so 4 and 12 are stored as "4" and "12" and must come back as
  // integers.
  inv.MonitoringReasons = std::map<int64_t, std::string>{{4, "unreachable"}, {12, "retry"}};
  const std::string id = Insert(inv);
  DBValue v;
  Stored(id, "domains", &v);
  DomainInvalidation domains;
  ASSERT_FALSE(domains.Scan(v));
  // Values are compared rather than stored text, because jsonb keeps its own spacing and key
  // order.
  EXPECT_EQ(domains, inv.Domains);
  Stored(id, "tags", &v);
  TagInvalidation tags;
  ASSERT_FALSE(tags.Scan(v));
  EXPECT_EQ(tags, inv.Tags);
  Stored(id, "monitoring_reasons", &v);
  MapIntString reasons;
  ASSERT_FALSE(reasons.Scan(v));
  EXPECT_EQ(reasons, inv.MonitoringReasons);
  Stored(id, "headers", &v);
  MapStringString headers;
  ASSERT_FALSE(headers.Scan(v));
  EXPECT_EQ(headers, inv.Headers);
}

}  // namespace
}  // namespace tulmar::ds
