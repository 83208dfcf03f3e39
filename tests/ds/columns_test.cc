// The JSON column types against the real PostgreSQL: what goes into a jsonb
// column and what comes back.

#include "ds/columns.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>

#include "ds/json.h"
#include "ds/tag.h"
#include "test_support.h"

namespace tulmar::ds {
namespace {

// Gives each test its own connection and a new, empty cols table. Tests write through Insert, read
// the newest row through Last, and leave closing and clearing of libpq handles to unique_ptr.
class ColumnTypes : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // connection would be tried with nothing behind it.
    if (HasFatalFailure()) return;
    conn_.reset(PQconnectdb(Conninfo().c_str()));
    ASSERT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    // Clears what an earlier test left behind, so that row counts and ids start anew.
    Exec("DROP TABLE IF EXISTS cols");
    Exec("CREATE TABLE cols (id serial PRIMARY KEY, a jsonb, b jsonb)");
  }

  // Accepts both commands and queries. ASSERT needs a function returning void, and a failure here
  // ends only Exec, not the caller.
  void Exec(const char* sql) {
    Result r(PQexec(conn_.get(), sql));
    ASSERT_TRUE(PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK)
        << PQerrorMessage(conn_.get());
  }

  // Inserts two text parameters (nullopt is NULL); returns the server's error.
  std::string Insert(const std::optional<std::string>& a, const std::optional<std::string>& b = std::nullopt) {
    // The pointers borrow from a and b, which outlive the call. As C strings they end at the first
    // NUL byte, so such a byte must reach this point escaped.
    const char* values[2] = {a ? a->c_str() : nullptr, b ? b->c_str() : nullptr};
    // With no parameter types given, the server takes them from the target columns and parses the
    // text as jsonb.
    Result r(
        PQexecParams(conn_.get(), "INSERT INTO cols (a, b) VALUES ($1, $2)", 2, nullptr, values, nullptr, nullptr, 0));
    // The error is returned, not asserted, so that a test can expect a refusal.
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return PQerrorMessage(conn_.get());
    return "";
  }

  // Column a of the last row as the database layer hands it over, and its
  // text as stored.
  DBValue Last(std::string* stored = nullptr) {
    // The highest id is the newest row; gaps left by refused inserts do no harm.
    Result r(PQexec(conn_.get(), "SELECT a, a::text FROM cols ORDER BY id DESC LIMIT 1"));
    EXPECT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn_.get());
    EXPECT_EQ(PQntuples(r.get()), 1);
    // SQL NULL becomes an empty DBValue, which the Scan errors print as <nil>. A missing row takes
    // the same path after the expectation above has failed.
    if (PQntuples(r.get()) != 1 || PQgetisnull(r.get(), 0, 0)) {
      if (stored) *stored = "NULL";
      return DBValue{};
    }
    if (stored) *stored = PQgetvalue(r.get(), 0, 1);
    // Copied into a string, because the buffer belongs to r and is gone once r is cleared.
    return std::string(PQgetvalue(r.get(), 0, 0));
  }

  // Lets a test show that a refused insert added no row.
  int64_t Rows() {
    Result r(PQexec(conn_.get(), "SELECT count(*) FROM cols"));
    return std::stoll(PQgetvalue(r.get(), 0, 0));
  }

  // libpq handles must be given back through PQfinish and PQclear, not delete. unique_ptr skips
  // the call for a null pointer.
  struct ConnClose {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  struct ResultClear {
    void operator()(PGresult* r) const { PQclear(r); }
  };
  using Result = std::unique_ptr<PGresult, ResultClear>;
  // Closed when the fixture is destroyed, which is after TearDown.
  std::unique_ptr<PGconn, ConnClose> conn_;
};

// An unset map has two faces: {} in JSON but NULL in the table. Scan then refuses that NULL, so
// this type does not read back what it wrote when unset.
TEST_F(ColumnTypes, NullMapIntStringIsNullInTheTableAndRefusedBack) {
  MapIntString m;
  EXPECT_EQ(Marshal(m).value(), "{}");
  auto v = m.Value();
  ASSERT_TRUE(v.ok());
  // Two layers: ok() says that encoding worked, and the empty optional inside stands for NULL.
  EXPECT_FALSE(v->has_value());
  ASSERT_EQ(Insert(*v), "");
  std::string stored;
  const DBValue back = Last(&stored);
  EXPECT_EQ(stored, "NULL");
  MapIntString read;
  helpers::Error err = read.Scan(back);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "Failed to unmarshal JSONB value:<nil>");
  // Neither is any other kind of value.
  EXPECT_EQ(read.Scan(DBValue{int64_t{5}}).text(), "Failed to unmarshal JSONB value:5");
}

TEST_F(ColumnTypes, NullMapStringStringReadsBackEmpty) {
  MapStringString m;
  EXPECT_EQ(Marshal(m).value(), "{}");
  ASSERT_EQ(Insert(*m.Value()), "");
  // Filled beforehand to show that Scan replaces the old content. Unlike MapIntString, this type
  // takes NULL as a present, empty map.
  MapStringString read = std::map<std::string, std::string>{{"old", "x"}};
  ASSERT_FALSE(read.Scan(Last()));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

// Separates unset from empty: an unset list is stored as NULL and an empty one as [], although
// JSON writes [] for the unset list too.
TEST_F(ColumnTypes, NullAndEmptyListsAndMaps) {
  const struct {
    const char* name;
    std::function<helpers::Res<std::optional<std::string>>()> value;
    std::string json;
    std::string stored;
  } cases[] = {
      {"null TagSet", [] { return TagSet().Value(); }, "[]", "NULL"},
      {"empty TagSet", [] { return TagSet(std::vector<List<Tag>>{}).Value(); }, "", "[]"},
      {"null TagInvalidation", [] { return TagInvalidation().Value(); }, "[]", "NULL"},
      {"empty TagInvalidation", [] { return TagInvalidation(std::vector<List<Tag>>{}).Value(); }, "", "[]"},
      {"empty MapIntString", [] { return MapIntString(std::map<int64_t, std::string>{}).Value(); }, "", "{}"},
      {"empty MapStringString", [] { return MapStringString(std::map<std::string, std::string>{}).Value(); }, "", "{}"},
  };
  EXPECT_EQ(Marshal(TagSet()).value(), "[]");
  EXPECT_EQ(Marshal(TagInvalidation()).value(), "[]");
  for (const auto& c : cases) {
    auto v = c.value();
    ASSERT_TRUE(v.ok()) << c.name;
    ASSERT_EQ(Insert(*v), "") << c.name;
    std::string stored;
    // Only the stored text matters here, so the returned value is dropped.
    Last(&stored);
    EXPECT_EQ(stored, c.stored) << c.name;
  }
  // A stored empty list reads back present and empty; NULL is refused.
  ASSERT_EQ(Insert(std::string("[]")), "");
  TagSet ts;
  ASSERT_FALSE(ts.Scan(Last()));
  ASSERT_TRUE(ts.has_value());
  EXPECT_TRUE(ts->empty());
  ASSERT_EQ(Insert(std::nullopt), "");
  EXPECT_EQ(ts.Scan(Last()).text(), "Failed to unmarshal JSONB value:<nil>");
  // Reads the same NULL row again, as nothing was inserted in between.
  TagInvalidation ti;
  EXPECT_EQ(ti.Scan(Last()).text(), "Failed to unmarshal JSONB value:<nil>");
}

TEST_F(ColumnTypes, FilledValuesRoundTrip) {
  // The three inner lists, filled, empty and unset, must stay distinct on the way through the
  // column. The time carries 5000 ns, which would be lost if only whole seconds were kept.
  TagSet ts = std::vector<List<Tag>>{
      std::vector<Tag>{{1, "edge", false, 3, helpers::Time::FromUnix(1709647629, 5000), std::nullopt},
                       {2, "eu <west>", true, 3, std::nullopt, std::nullopt}},
      EmptyList<Tag>(),
      std::nullopt,
  };
  MapIntString mi = std::map<int64_t, std::string>{{1, "a"}, {10, "b"}, {2, "caf\xC3\xA9"}};
  MapStringString ms = std::map<std::string, std::string>{{"z", "1"}, {"a", "\xE2\x80\xA8"}};
  ASSERT_EQ(Insert(*ts.Value()), "");
  TagSet ts2;
  ASSERT_FALSE(ts2.Scan(Last()));
  EXPECT_EQ(ts2, ts);  // jsonb has its own spacing and key order: compare values
  ASSERT_EQ(Insert(*mi.Value()), "");
  MapIntString mi2;
  ASSERT_FALSE(mi2.Scan(Last()));
  EXPECT_EQ(mi2, mi);
  ASSERT_EQ(Insert(*ms.Value()), "");
  MapStringString ms2;
  ASSERT_FALSE(ms2.Scan(Last()));
  EXPECT_EQ(ms2, ms);
  // Keys are written in text order, so "10" comes before "2", although the map itself holds them
  // as 1, 2, 10.
  EXPECT_EQ(Marshal(mi2).value(), "{\"1\":\"a\",\"10\":\"b\",\"2\":\"caf\xC3\xA9\"}");
}

// Scan does not roll back, in contrast to UnmarshalJSON of a certificate: whatever came before the
// fault stays in the value.
TEST_F(ColumnTypes, HalfDecodedValueKeepsWhatItHasAndFails) {
  ASSERT_EQ(Insert(std::string(R"([[{"id":1,"name":"a"}],[{"id":"x"}]])")), "");
  TagSet ts;
  helpers::Error err = ts.Scan(Last());
  ASSERT_TRUE(err);
  // The path counts from zero: [1][0] is the first tag of the second list.
  EXPECT_EQ(err.text(), "json: cannot unmarshal string into TagSet[1][0].id of type int");
  ASSERT_TRUE(ts.has_value());
  ASSERT_GE(ts->size(), 1u);
  EXPECT_EQ((*ts)[0]->at(0).Name, "a");

  // jsonb sorts keys of equal length by their bytes, so "1" is decoded before "x" fails, which is
  // why mi holds "a" afterwards.
  ASSERT_EQ(Insert(std::string(R"({"1":"a","x":"b"})")), "");
  MapIntString mi;
  err = mi.Scan(Last());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "json: cannot unmarshal object key into MapIntString.* of type int");
  EXPECT_EQ(mi->at(1), "a");
}

TEST_F(ColumnTypes, TextWithNulIsRefusedWhole) {
  // The length 3 is needed, since a plain literal would end at the NUL.
  TagSet ts = std::vector<List<Tag>>{std::vector<Tag>{{1, std::string("a\0b", 3), false, 0, {}, {}}}};
  auto v = ts.Value();
  ASSERT_TRUE(v.ok());
  // Encoding succeeds because the NUL is written as an escape, which is valid JSON. It is jsonb
  // that cannot hold it.
  EXPECT_NE((*v)->find("a\\u0000b"), std::string::npos);
  const int64_t before = Rows();
  // Column a gets a valid value, so the unchanged row count proves that the bad one in b stops the
  // whole row.
  const std::string err = Insert(std::string("[]"), *v);
  EXPECT_NE(err.find("\\u0000"), std::string::npos) << err;
  EXPECT_EQ(Rows(), before);
}

}  // namespace
}  // namespace tulmar::ds
