// Parameters travel untyped in text form; the server must read each back as
// the value meant, wherever the placeholder stands.

#include "dbl/args.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dbl_test_util.h"

namespace tulmar::dbl {
namespace {

using helpers::Duration;
using helpers::Time;

// Each case builds an Arg and compares its text with a fixed string, with no server involved.
// ArgServer below checks that the server reads such text back.
TEST(Arg, TextForms) {
  struct Case {
    const char* name;
    Arg arg;
    std::optional<std::string> want;  // nullopt: NULL
  };
  // The third element is the ordinary text NULL, not a null. Only the quotes tell the two apart in
  // the array text: {"a",NULL,"NULL"}.
  const std::vector<std::optional<std::string>> withNull = {"a", std::nullopt, "NULL"};
  // Two traced rows: 1709647629 seconds is 2024-03-05 14:07:09 UTC and 123456000 nanoseconds add
  // .123456; bytes 00 ff 10 become a backslash, an x and two hex digits each.
  const Case cases[] = {
      {"int", Arg(-42), "-42"},
      {"int64 max", Arg(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {"uint8", Arg(uint8_t{200}), "200"},
      {"bool", Arg(true), "true"},
      {"double", Arg(0.1), "0.1"},
      {"large double", Arg(1e21), "1e+21"},
      {"nan", Arg(std::nan("")), "NaN"},
      {"-inf", Arg(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {"text", Arg("it's"), "it's"},
      {"null char pointer", Arg(static_cast<const char*>(nullptr)), std::nullopt},
      {"nullptr", Arg(nullptr), std::nullopt},
      {"empty optional", Arg(std::optional<int>()), std::nullopt},
      {"optional", Arg(std::optional<int>(7)), "7"},
      {"time", Arg(Time::FromUnix(1709647629, 123456000)), "2024-03-05T14:07:09.123456Z"},
      {"zero time", Arg(Time()), "0001-01-01T00:00:00Z"},
      {"duration", Arg(Duration{1500}), "1500"},
      {"bytes", Arg(Bytes{0x00, 0xff, 0x10}), "\\x00ff10"},
      {"empty bytes", Arg(Bytes{}), "\\x"},
      {"int list", Arg(std::vector<int>{1, 2}), "{\"1\",\"2\"}"},
      {"empty list", Arg(std::vector<std::string>{}), "{}"},
      {"text list", Arg(std::vector<std::string>{"a\"b", "c\\d", "e,f{}"}),
       "{\"a\\\"b\",\"c\\\\d\",\"e,f{}\"}"},
      {"list with null", Arg(withNull), "{\"a\",NULL,\"NULL\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nullness is checked in both directions, so a value wrongly taken for null fails too. Text is
    // compared only where a value is expected.
    EXPECT_EQ(c.arg.IsNull(), !c.want.has_value());
    if (c.want) {
      EXPECT_EQ(c.arg.Text(), *c.want);
    }
  }
}

class ArgServer : public testsupport::DatabaseTest {};

// Each statement answers true when the server read the parameter as meant.
TEST_F(ArgServer, ServerReadsEveryForm) {
  auto pool = testing::NewPool(Conninfo(), 2);
  const Context ctx;
  ASSERT_TRUE(pool->Exec(ctx, "CREATE TABLE arg_items (id int, name text, tags text[], raw bytea, "
                              "at timestamptz, ok bool, f float8, d bigint)")
                  .ok());
  // One row is written through eight parameters without casts, so each takes its type from its
  // column. The bytes include a zero, a quote (27) and a backslash (5c), which careless escaping
  // would damage.
  ASSERT_TRUE(pool->Exec(ctx, "INSERT INTO arg_items VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                         {1, "o'neil \"x\"", std::vector<std::string>{"a\"b", "c\\d", "NULL"},
                          Bytes{0x00, 0x27, 0x5c, 0xff}, Time::FromUnix(1709647629, 123456000),
                          true, std::nan(""), Duration{90 * Duration::kSecond}})
                  .ok());
  struct Case {
    const char* name;
    const char* sql;
    Args args;
  };
  const std::vector<std::optional<std::string>> withNull = {"x", std::nullopt};
  // Cases with empty args compare the stored row with SQL literals and so check the insert above;
  // the others send a parameter of their own. PostgreSQL counts NaN equal to NaN, and null
  // elements equal when whole arrays are compared, so both cases give true and not NULL. The
  // duration is 90 seconds in nanoseconds, 90000000000.
  const Case cases[] = {
      {"int = ANY", "SELECT count(*) = 1 FROM arg_items WHERE id = ANY($1)", {std::vector<int>{3, 1}}},
      {"text = ANY", "SELECT count(*) = 1 FROM arg_items WHERE name = ANY($1)",
       {std::vector<std::string>{"o'neil \"x\"", "other"}}},
      {"text", "SELECT name = 'o''neil \"x\"' FROM arg_items", {}},
      {"array", "SELECT tags = ARRAY['a\"b', 'c\\d', 'NULL'] FROM arg_items", {}},
      {"bytea", "SELECT raw = '\\x00275cff'::bytea FROM arg_items", {}},
      {"time", "SELECT at = '2024-03-05 14:07:09.123456+00' FROM arg_items", {}},
      {"bool", "SELECT ok FROM arg_items WHERE ok = $1", {true}},
      {"nan", "SELECT f = 'NaN'::float8 FROM arg_items", {}},
      {"duration", "SELECT d = 90000000000 FROM arg_items", {}},
      {"null element", "SELECT $1::text[] = ARRAY['x', NULL]", {withNull}},
      {"null", "SELECT $1::int IS NULL", {nullptr}},
      {"empty array", "SELECT cardinality($1::int[]) = 0", {std::vector<int>{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts false, so a Scan that leaves it untouched fails the case.
    bool ok = false;
    helpers::Error err = pool->QueryRow(ctx, c.sql, c.args).Scan(&ok);
    ASSERT_FALSE(err) << err.text();
    EXPECT_TRUE(ok);
  }
}

}  // namespace
}  // namespace tulmar::dbl
