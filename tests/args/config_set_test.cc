// What the configuration API asks of the registry: lookups across the
// component types, the defaults of every type, the check of an override and
// the fingerprint of a configuration. None of it needs the types parsed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ds/json.h"
#include "fixture.h"

namespace tulmar::args {
namespace {

// The type decides which record answers, so one name can have several defaults. For http-port the
// UI server and the API gateway share a record, yet the UI server's own default makes 8080 of the
// gateway's 8002; the router has a separate record with 8090. The lookups take the name first and
// the type second, the reverse of the table's columns.
TEST_F(ArgsTest, LookupsByNameAndType) {
  const struct {
    std::string_view type, name, want_type, want_default;
  } cases[] = {
      {"ui-server", "http-port", "int", "8080"},  // the type's own default
      {"api-gw", "http-port", "int", "8002"},
      {"router", "http-port", "int", "8090"},
      {"api-gw", "max-body-size", "int64", "104857600"},
      {"agent", "latitude", "float64", "0"},
      {"agent", "hb-rate", "time.duration", "3s"},
      {"router", "soa-expire", "time.duration", "168h0m0s"},
      {"agent", "read-only", "bool", "false"},
      {"ui-server", "x-frame-options", "string", "deny"},
      {"tulmar", "keep-stats-1d", "time.duration", "8760h0m0s"},
      // No record: the name belongs to another type, or the type is unknown.
      {"agent", "db-user", "", ""},
      {"api-gw", "hb-rate", "", ""},
      {"nope", "log", "", ""},
      {"agent", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.name));
    EXPECT_EQ(GetTypeForName(c.name, c.type), c.want_type);
    // Defaults are compared as text in the form their type prints: seven days read 168h0m0s, while
    // 3s has no empty units in front.
    EXPECT_EQ(GetDefaultForName(c.name, c.type), c.want_default);
    // A missing record shows in three ways at once: empty type, empty default and a null pointer.
    // An empty want_type therefore stands for the null pointer too.
    EXPECT_EQ(GetArgForName(c.name, c.type) == nullptr, c.want_type.empty());
  }
}

TEST_F(ArgsTest, AllDefaults) {
  const std::vector<ds::ConfigSet> sets = GetAllDefaults();
  std::map<std::string, const ds::ConfigSet*> by_type;
  // The map holds pointers into sets, which is const and outlives it, so they stay valid. If two
  // sets had the same type, the later would replace the earlier; together with the size of 3, the
  // count check below shows that each of the three types has exactly one.
  for (const auto& s : sets) by_type[s.Type.value] = &s;
  ASSERT_EQ(sets.size(), 3u);
  const std::pair<std::string, size_t> sizes[] = {{"agent", 66}, {"router", 68}, {"ui-server", 45}};
  for (const auto& [type, size] : sizes) {
    SCOPED_TRACE(type);
    ASSERT_EQ(by_type.count(type), 1u);
    const ds::ConfigSet& set = *by_type.at(type);
    EXPECT_EQ(set.ID, 0);
    EXPECT_EQ(set.Name, "");
    ASSERT_TRUE(set.Configs.has_value());
    // A set carries the whole option list of its type, not just the options that can be
    // overridden: 66, 68 and 45 are also the lengths ListsOfEveryType expects of optionList.
    ASSERT_EQ(set.Configs->size(), size);
    for (const ds::ConfigValue& v : *set.Configs) {
      // Each value has to lead back to a record of the same type. That is asserted first because
      // Overridable is read through the pointer.
      const Arg* a = GetArgForName(v.Flag, type);
      ASSERT_NE(a, nullptr) << v.Flag;
      EXPECT_EQ(v.Value, GetDefaultForName(v.Flag, type)) << v.Flag;
      EXPECT_EQ(v.Overridable, a->Overridable) << v.Flag;
      EXPECT_EQ(v.ConfigSetID, 0);
    }
  }
  // Finds a value by a linear search of the set's list. The fallback text makes a missing flag
  // show as a plain mismatch instead of ending the test.
  auto value_of = [&](std::string_view type, std::string_view flag) {
    for (const auto& v : *by_type.at(std::string(type))->Configs)
      if (v.Flag == flag) return v.Value;
    return std::string("<missing>");
  };
  EXPECT_EQ(value_of("ui-server", "http-port"), "8080");
  EXPECT_EQ(value_of("router", "soa-contact"), "hostmaster.example.com");
  EXPECT_EQ(value_of("agent", "stats-filter"), StatsFilterDefault());
  // As the API sends a set: the members not filled, the values present.
  auto json = ds::Marshal(*by_type.at("ui-server"));
  ASSERT_TRUE(json.ok());
  // Only the beginning is compared, as the list of values follows. It fixes the order of the
  // members and that components, left unfilled, is sent as null rather than left out.
  EXPECT_THAT(*json, ::testing::StartsWith(R"({"id":0,"name":"","type":"ui-server","weight":0,"components":null,)"
                                           R"("configs":[{"configSetID":0,"flag":)"));
}

// The entry of an override as the configuration API hands it over.
ds::Config Entry(std::string_view flag, std::string_view override_text, std::string_view data_type = "string",
                 bool has_override = true) {
  return ds::Config{.HasOverride = has_override,
                    .Flag = std::string(flag),
                    .Override = std::string(override_text),
                    .DataType = std::string(data_type)};
}

// A retired name passes without a look at its value, a name with no record for the type is
// refused, and so is an option that may not be overridden. For other options with a hook, the text
// is converted to the record's type and then given to the hook. So hb-rate=abc fails in the
// conversion with a message about durations, while 0s converts and is refused by the hook.
TEST_F(ArgsTest, ValidateFlag) {
  constexpr std::string_view kPort = "port number must be larger than 0 and less than 65535";
  const struct {
    std::string_view type;
    ds::Config entry;
    // Empty where the override is accepted, because the text of an empty error is compared.
    std::string_view want;
  } cases[] = {
      // Retired names pass whatever they carry.
      {"agent", Entry("agent-stats-filter", "x"), ""},
      {"router", Entry("accounting", "x"), ""},
      {"agent", Entry("db-user", "x"), R"("db-user" is not a valid flag for type agent)"},
      {"nope", Entry("log", "debug"), R"("log" is not a valid flag for type nope)"},
      {"agent", Entry("agent-name", "x"), "agent-name is not possible to override."},
      {"api-gw", Entry("http-port", "1", "int"), "http-port is not possible to override."},
      // Hooks see the override as the option's type.
      {"agent", Entry("hb-rate", "0s", "time.duration"), "heartbeat rate must be larger than 0s"},
      {"agent", Entry("hb-rate", "3s", "time.duration"), ""},
      {"agent", Entry("hb-rate", "-1s", "time.duration"), "heartbeat rate must be larger than 0s"},
      {"agent", Entry("hb-rate", "abc", "time.duration"), "value must be a duration (e.g. 10s) for hb-rate"},
      {"router", Entry("hb-rate", "0s", "time.duration"), "heartbeat rate must be larger than 0s"},
      // Without an override in force the hook is not asked.
      {"agent", Entry("hb-rate", "0s", "time.duration", false), ""},
      // Whatever data type the entry names, the record's own is used.
      {"agent", Entry("hb-rate", "0s", ""), "heartbeat rate must be larger than 0s"},
      {"agent", Entry("hb-rate", "0s", "string"), "heartbeat rate must be larger than 0s"},
      {"agent", Entry("hb-rate", "0s", "int"), "heartbeat rate must be larger than 0s"},
      {"agent", Entry("hb-rate", "abc", ""), "value must be a duration (e.g. 10s) for hb-rate"},
      {"agent", Entry("quellor-invalidation-port", "-1", "string"), kPort},
      {"agent", Entry("quellor-invalidation-port", "65536", "int"), kPort},
      {"agent", Entry("quellor-invalidation-port", "65535", "int"), ""},
      {"agent", Entry("quellor-invalidation-port", "0", "int"), ""},
      {"agent", Entry("quellor-invalidation-port", "80x", "int"),
       "value must be an integer (e.g. 10) for quellor-invalidation-port"},
      {"agent", Entry("quellor-invalidation-host", "inv.example:9000"), ""},
      {"agent", Entry("quellor-invalidation-host", "a b"), "a b is not a valid invalidation host and port"},
      {"agent", Entry("ipv4", "1.2.3.4,::1"), "invalid IPv4 address: ::1"},
      {"agent", Entry("ipv4", "1.2.3.4, 5.6.7.8,"), ""},
      {"router", Entry("ipv6", "1.2.3.4"), "invalid IPv6 address: 1.2.3.4"},
      {"agent", Entry("cname", "10.0.0.1"), "invalid CNAME, it cannot be a IP address"},
      {"agent", Entry("base-url", "cache.example.com"), "baseURL must start with a scheme"},
      {"agent", Entry("base-url", "https://cache.example.com:8443/"), ""},
      // Options without a hook take any override.
      {"agent", Entry("latitude", "north", "float64"), ""},
      {"router", Entry("soa-contact", "anything"), ""},
      {"ui-server", Entry("x-frame-options", "deny"), ""},
      {"ui-server", Entry("x-frame-options", "SAMEORIGIN"), ""},
      {"ui-server", Entry("x-frame-options", ""), ""},
      {"ui-server", Entry("x-frame-options", "allow"),
       R"("allow" is not a valid x-frame-options, use deny, sameorigin or an empty value)"},
      {"ui-server", Entry("certificates", "2,1,2"), "certificate ID 2 is listed more than once"},
      {"ui-server", Entry("sso-org-hosts", "a="), R"("a=" is not a valid host=organization mapping)"},
      {"ui-server", Entry("log", "loud"), R"("loud" is not a valid logging level (error,warning,info,debug,quiet).)"},
      {"ui-server", Entry("log", "debug"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}={} ({})", c.type, c.entry.Flag, c.entry.Override, c.entry.DataType));
    EXPECT_EQ(ValidateFlag(c.entry.Flag, c.type, c.entry).text(), c.want);
  }
  // The server never parsed these types: their records still hold nothing.
  for (std::string_view type : {"agent", "router", "ui-server"})
    for (const Arg* a : optionList(type)) EXPECT_TRUE(std::holds_alternative<std::monostate>(a->getVal())) << a->Name;
}

// The fingerprint covers flag, override and source of each entry and leaves out ID and name, which
// only decide the order. The list is sorted first, so the same entries give the same result in
// whatever order they arrive.
TEST_F(ArgsTest, SHAForConfig) {
  std::vector<ds::Config> empty;
  auto none = SHAForConfig(empty);
  ASSERT_TRUE(none.ok());
  // With no entries nothing is hashed, so the result is the start value of 64-bit FNV-1a in hex.
  EXPECT_EQ(*none, "cbf29ce484222325");

  auto config = [](int64_t id, std::string name, std::string flag, std::string override_text, std::string from) {
    return ds::Config{.ID = id,
                      .Name = std::move(name),
                      .Flag = std::move(flag),
                      .Override = std::move(override_text),
                      .SetFrom = std::move(from)};
  };
  // Descending by ID, then name, then flag: b1 comes before the two a1 entries of the same ID, log
  // before hb-rate, and ID 2 last.
  const std::vector<ds::Config> sorted = {
      config(7, "b1", "a", "x", ""),
      config(7, "a1", "log", "debug", "override"),
      config(7, "a1", "hb-rate", "5s", "override"),
      config(2, "r1", "ns", "", "configset"),
  };
  // FNV-1a 64 of "a:x:;log:debug:override;hb-rate:5s:override;ns::configset;".
  constexpr std::string_view kWant = "300bad1ebb586c4b";
  std::vector<ds::Config> forward = sorted;
  std::reverse(forward.begin(), forward.end());
  std::vector<ds::Config> shuffled = {sorted[2], sorted[0], sorted[3], sorted[1]};
  for (auto* list : {&forward, &shuffled}) {
    auto sha = SHAForConfig(*list);
    ASSERT_TRUE(sha.ok());
    EXPECT_EQ(*sha, kWant);
    EXPECT_EQ(*list, sorted);  // the caller's list stays sorted
  }
}

}  // namespace
}  // namespace tulmar::args
