// Canonical bytes: the form message signatures and the routing
// configuration fingerprint are taken over.

#include "ds/canonical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ds/fingerprints.h"
#include "ds/groups.h"
#include "ds/heartbeat.h"
#include "ds/hostfigures.h"
#include "ds/routing.h"
#include "ds/stats.h"

namespace tulmar::ds {
namespace {

// Fixes the byte form that ToBytes gives to records, lists, maps and numbers. A record is written
// as its field names, each followed by its value, with nothing in between. Any change in these
// texts changes whatever is computed over them, so they are compared in full or, for the large
// records, by their telling parts.
TEST(ToBytes, Values) {
  NetIF nic;
  nic.Name = "eth0";
  nic.RxBytes = 10;
  nic.TxBytes = 7;
  Map<int64_t, std::string> byKey = std::map<int64_t, std::string>{{9, "a"}, {10, "b"}};
  RegExpTag tag;
  tag.RegExp = "x";
  tag.RegCompiled.emplace();
  RoutingPlugin plugin;
  plugin.Plugin = Any::FromNormalizedJSON(R"({"a":[true,"x",null],"b":1.5})");

  // There are no separators or quotes: the bytes 0x01 and 0x17 are written as 1 and 23 and read
  // "123". Null and absent values write nothing, while a present but empty record still writes its
  // field names.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"NetIF", ToBytes(nic), "Nameeth0RxBytes10TxBytes7"},
      {"RouterStatDescr empty", ToBytes(RouterStatDescr{}), "StatsCPUMemoryNetworkSignature"},
      {"integer keys sort as text", ToBytes(byKey), "10b9a"},
      {"bytes as decimal numbers", ToBytes(Bytes(std::string("\x01\x17", 2))), "123"},
      {"null bytes", ToBytes(Bytes()), ""},
      {"null list", ToBytes(List<int64_t>()), ""},
      {"absent nullable", ToBytes(std::optional<NetIF>()), ""},
      {"present nullable", ToBytes(std::optional<NetIF>(NetIF{})), "NameRxBytes0TxBytes0"},
      {"duration as nanoseconds", ToBytes(Duration{-1500}), "-1500"},
      {"enumeration as integer", ToBytes(NodeState::Locked), "5"},
      {"time writes nothing", ToBytes(helpers::Time::FromUnix(5, 0)), ""},
      // Its compiled pattern has no fields: only its name appears.
      {"in-memory record keeps its name", ToBytes(tag),
       "RegExpRouteID0RegExpxHeaderTagID0Weight0TagID0NameStaticfalseOrgID0CreatedAtUpdatedAtRegCompiled"},
      {"free-form value", ToBytes(plugin.Plugin), "atruexb1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ToBytes, FloatsArePlainShortestDecimal) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    // No exponent is used, however large or small the number, and the sign of a negative zero is
    // kept.
    const char* want;
  } cases[] = {
      {0, "0"},
      {12.5, "12.5"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {0.1, "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToBytes(c.v), c.want) << c.want;
  // A float32 is widened first.
  EXPECT_EQ(ToBytes(0.5f), "0.5");
  // The nearest float to 0.1 is not the nearest double, so widening makes the extra digits
  // visible; 0.5 is exact in both and shows none.
  EXPECT_EQ(ToBytes(0.1f), "0.10000000149011612");
}

TEST(ToBytes, HeartbeatIgnoresTimeAndNamesEmptyLists) {
  Heartbeat hb;
  hb.StaticTags = EmptyList<std::string>();
  hb.LoadedQTXs = EmptyList<LoadedQTX>();
  const std::string want =
      "State0Mbps0Score0UIDVersionSignatureUptimeSeconds0TimeSHAConfigSHAQuellorStateQuellorVersion"
      "StaticTagsLoadedQTXsBaseURLCertificateSHAGRPCHealthRoutingHealthHealthFullfalseHealthSHA";
  EXPECT_EQ(ToBytes(hb), want);
  // Only the name "Time" is in the text, so two heartbeats that differ just in their time have the
  // same bytes.
  hb.Time = helpers::Time::FromUnix(1700000000, 5);
  EXPECT_EQ(ToBytes(hb), want);
}

TEST(ToBytes, SkipsInternalFieldsOnly) {
  QTXDeploy d;
  const std::string before = ToBytes(d);
  EXPECT_EQ(before.find("effectiveMainSHA"), std::string::npos);
  // Changes a field that is internal to the deployment. The bytes must stay equal to those taken
  // before, and must still end with the ordinary SHA field.
  SetMainEffectiveSHA(d, "eff");
  EXPECT_EQ(ToBytes(d), before);
  EXPECT_TRUE(before.ends_with("UIDSignatureSHA")) << before;

  // Route slots that JSON leaves out still write their names.
  const std::string rules = ToBytes(RoutingRules{});
  for (const char* name : {"TagRoute", "ASNRoute", "CIDRRoute", "RoutingPlugin", "PluginGRPC", "HealthCheck"})
    EXPECT_NE(rules.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace tulmar::ds
