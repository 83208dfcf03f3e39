// Component configuration records: tables and columns, the JSON the
// components and the API see, and the parsing of an override by data type.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ds/config.h"
#include "ds/json.h"

namespace tulmar::ds {
namespace {

// Compares table names and columns with the descriptions. Fields such as Default and Description
// of Config are in its JSON but not in its column list.
TEST(ConfigRecords, TablesAndColumns) {
  using V = std::vector<std::string_view>;
  const struct {
    const ds::Description& d;
    std::string_view table;
    V columns;
  } cases[] = {
      {Config::Describe(), "configs",
       {"id", "config_set_id", "has_override", "type", "name", "flag", "override", "value", "fallback_value",
        "fallback_config_set_id", "fallback_set_from", "data_type", "set_from", "overridable", "error", "detected",
        "created_at", "updated_at"}},
      {ConfigValue::Describe(), "config_values", {"config_set_id", "flag", "value"}},
      {ConfigSet::Describe(), "config_sets", {"id", "name", "type", "weight", "created_at", "updated_at"}},
  };
  // The trace puts the record's name on every failure inside the loop body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.name());
    EXPECT_EQ(c.d.table(), c.table);
    EXPECT_EQ(c.d.columns(), c.columns);
  }
  // The aggregated lists are read from result columns of their own name.
  for (std::string_view name : {"Configs", "Tags"}) {
    // FindField goes by the member name, not the JSON key. The null check has to be fatal, as the
    // next line follows the pointer.
    const Field* f = ConfigSet::Describe().FindField(name);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->TakesResultColumn()) << name;
  }
  // Components takes no result column, unlike the two lists above, so reading a row leaves it to
  // be filled by other code.
  EXPECT_FALSE(ConfigSet::Describe().FindField("Components")->TakesResultColumn());
}

// Fixes the exact JSON of the three records, empty and filled, and then decodes the filled ones
// again.
TEST(ConfigRecords, JSON) {
  // Each key of Config needs a non-empty value here, because several are dropped when empty: the
  // empty document below lacks fallbackValue, dataType, default, description, overridable, error
  // and both times.
  Config full;
  full.ID = 7;
  full.ConfigSetID = 3;
  full.HasOverride = true;
  full.Type = "agent";
  full.Name = "a1";
  full.Flag = "hb-rate";
  full.Override = "3s";
  full.Value = "2s";
  full.FallbackValue = "4s";
  full.FallbackConfigSetID = 3;
  full.FallbackSetFrom = "configset";
  full.DataType = "time.duration";
  full.SetFrom = "override";
  full.Default = "1s";
  full.Description = "Heartbeat rate.";
  full.Overridable = true;
  full.Error = "bad";
  full.Detected = std::vector<std::string>{"x", "y"};
  full.CreatedAt = helpers::Time::FromUnix(1700000000);
  // The half second shows the fraction: 500000000 ns is written as .5 with its trailing zeros cut,
  // while the whole second in CreatedAt gets no fraction at all.
  full.UpdatedAt = helpers::Time::FromUnix(1700000001, 500000000);

  ConfigSet set;
  set.ID = 2;
  set.Name = "eu";
  set.Type = "router";
  set.Weight = 10;
  // Configs and Tags are present but empty and so give [], while Components, never set, gives
  // null.
  set.Configs = EmptyList<ConfigValue>();
  set.Tags = EmptyList<Tag>();

  // A copy, so that set itself stays unfilled for its own row in the table.
  ConfigSet filled = set;
  // Any carries ready JSON, which turns up in the output as the object it was given, not as a
  // quoted string.
  filled.Components = std::vector<Any>{Any::FromNormalizedJSON(R"({"id":1})")};
  filled.Configs = std::vector<ConfigValue>{{.ConfigSetID = 2, .Flag = "ns", .Value = "ns1", .Overridable = true}};

  const struct {
    std::string_view name;
    // Marshal runs while the table is built. A failure is kept in the result and reported by the
    // loop under the row's name.
    helpers::Res<std::string> got;
    std::string_view want;
  } cases[] = {
      {"empty Config", Marshal(Config{}),
       R"({"id":0,"configSetID":0,"hasOverride":false,"type":"","name":"","flag":"","override":"","value":"",)"
       R"("fallbackConfigSetID":0,"fallbackSetFrom":"","setFrom":"","detected":null})"},
      {"full Config", Marshal(full),
       R"({"id":7,"configSetID":3,"hasOverride":true,"type":"agent","name":"a1","flag":"hb-rate","override":"3s",)"
       R"("value":"2s","fallbackValue":"4s","fallbackConfigSetID":3,"fallbackSetFrom":"configset",)"
       R"("dataType":"time.duration","setFrom":"override","default":"1s","description":"Heartbeat rate.",)"
       R"("overridable":true,"error":"bad","detected":["x","y"],"createdAt":"2023-11-14T22:13:20Z",)"
       R"("updatedAt":"2023-11-14T22:13:21.5Z"})"},
      {"empty ConfigValue", Marshal(ConfigValue{}), R"({"configSetID":0,"flag":"","value":""})"},
      {"ConfigSet not filled", Marshal(set),
       R"({"id":2,"name":"eu","type":"router","weight":10,"components":null,"configs":[],"tags":[]})"},
      {"ConfigSet filled", Marshal(filled),
       R"({"id":2,"name":"eu","type":"router","weight":10,"components":[{"id":1}],)"
       R"("configs":[{"configSetID":2,"flag":"ns","value":"ns1","overridable":true}],"tags":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.got.ok()) << c.got.err().text();
    EXPECT_EQ(*c.got, c.want);
  }

  // Decoding starts from the record with all keys present, so a member written under one name and
  // read under another would break the equality.
  auto back = Unmarshal<Config>(*Marshal(full));
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(*back, full);
  auto setBack = Unmarshal<ConfigSet>(*Marshal(filled));
  ASSERT_TRUE(setBack.ok()) << setBack.err().text();
  EXPECT_EQ(*setBack, filled);
}

using helpers::Duration;

// Config holds its override as text, and GetOverride parses it by DataType. Three outcomes are
// covered: a value, an error worded for the kind of type, and no value without an error for a data
// type it does not know.
TEST(ConfigRecords, GetOverride) {
  // The number rows sit at the limits. 2147483647 fits int32 but 3000000000 does not, and
  // 4294967296 is one too many for uint32. A plus sign is taken for int and refused for uint.
  // 0x1p-2 is 1 times 2 to the power -2, so 0.25, yet hexadecimal is refused for int.
  const struct {
    std::string_view type;
    std::string_view text;
    // Sized integers come back widened: int32 as int64_t, uint64 and uint as uint64_t. For float32
    // the expected value is 0.1f and not 0.1, because the text is rounded to single precision.
    OverrideValue want;  // monostate with an error, or with none expected
    std::string_view err;
  } cases[] = {
      {"int", "-42", int64_t{-42}, ""},
      {"int", "+7", int64_t{7}, ""},
      {"int", "9223372036854775807", int64_t{INT64_MAX}, ""},
      {"int", "-9223372036854775808", int64_t{INT64_MIN}, ""},
      {"int", "9223372036854775808", {}, "value must be an integer (e.g. 10) for f"},
      {"int", "1.5", {}, "value must be an integer (e.g. 10) for f"},
      {"int", "0x10", {}, "value must be an integer (e.g. 10) for f"},
      {"int", "", {}, "value must be an integer (e.g. 10) for f"},
      {"int64", "-1", int64_t{-1}, ""},
      {"int32", "2147483647", int64_t{2147483647}, ""},
      {"int32", "-2147483648", int64_t{-2147483648LL}, ""},
      {"int32", "3000000000", {}, "value must be an integer (e.g. 10) for f"},
      {"int32", "-2147483649", {}, "value must be an integer (e.g. 10) for f"},
      {"uint", "18446744073709551615", uint64_t{UINT64_MAX}, ""},
      {"uint", "-1", {}, "value must be an integer (e.g. 10) for f"},
      {"uint", "+1", {}, "value must be an integer (e.g. 10) for f"},
      {"uint64", "5", uint64_t{5}, ""},
      {"uint32", "4294967296", {}, "value must be an integer (e.g. 10) for f"},
      {"bool", "T", true, ""},
      {"bool", "False", false, ""},
      {"bool", "0", false, ""},
      {"bool", "yes", {}, "value must be a boolean ('true' or 'false') for f"},
      {"bool", "tRUE", {}, "value must be a boolean ('true' or 'false') for f"},
      {"string", " any text ", std::string(" any text "), ""},
      {"float64", "1.5e3", 1500.0, ""},
      {"float64", "-0.25", -0.25, ""},
      {"float64", "0x1p-2", 0.25, ""},
      {"float64", "1e400", {}, "value must be a float (e.g. 10.11) for f"},
      {"float64", "1,5", {}, "value must be a float (e.g. 10.11) for f"},
      {"float32", "0.1", 0.1f, ""},
      {"float32", "1e39", {}, "value must be a float (e.g. 10.11) for f"},
      {"time.duration", "90s", Duration{90 * Duration::kSecond}, ""},
      {"time.duration", "1.5µs", Duration{1500}, ""},
      {"time.duration", "1.5us", Duration{1500}, ""},
      {"time.duration", "0", Duration{0}, ""},
      {"time.duration", "-1h30m", Duration{-90 * Duration::kMinute}, ""},
      {"time.duration", "10", {}, "value must be a duration (e.g. 10s) for f"},
      {"time.duration", "abc", {}, "value must be a duration (e.g. 10s) for f"},
      // Data types GetOverride does not know: nothing, whatever the text.
      {"", "anything", {}, ""},
      {"time.Duration", "10s", {}, ""},
      {"float", "1.5", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.text));
    // The flag f is what ends each expected message; the type and text come from the row.
    Config entry{.Flag = "f", .Override = std::string(c.text), .DataType = std::string(c.type)};
    const Config before = entry;
    auto got = entry.GetOverride();
    // Parsing must leave the record untouched, whether it succeeds or fails.
    EXPECT_EQ(entry, before);
    // An empty err means success is expected, also for unknown data types. There the result is ok
    // and holds the monostate, so a caller has to check for a value as well as for an error.
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.err().text();
      EXPECT_EQ(*got, c.want);
    } else {
      // The whole message is compared, as it names the flag and gives an example of valid input.
      EXPECT_EQ(got.err().text(), c.err);
    }
  }
}

}  // namespace
}  // namespace tulmar::ds
