// Host figures turned into counter descriptions and values.

#include "ds/hostmetrics.h"

#include <gtest/gtest.h>

#include "helpers/time.h"

namespace tulmar::ds {
namespace {

// Builds small host samples and checks the two steps that turn them into counters.
// DeriveMetricCounterNames describes the counters of a component key and prefix when its set of
// interfaces differs from the one last seen, so the order of calls on one key matters.
// DeriveMetricCounterValues keeps no such memory and yields figures for each sample it is given.
// Both walk the interface list, but the first sorts the caller's copy while the second leaves it
// as it is.
NetStats Net(std::vector<NetIF> ifaces) {
  NetStats n;
  n.NetInterfaces = std::move(ifaces);
  return n;
}

std::vector<std::string> CounterNames(const std::vector<StatDescr>& d) {
  std::vector<std::string> out;
  for (const auto& x : d) out.push_back(x.Name);
  return out;
}

// The interface cache is process-wide and never emptied: every test uses
// component keys of its own.

TEST(HostMetrics, FirstSampleDescribesEverything) {
  NetStats net = Net({{"eth1", 10, 20}, {"eth0", 30, 40}});
  const auto d = DeriveMetricCounterNames("1-first", "Agent", &net);
  // Two host counters come first, then Tx and Rx for each interface: 2 + 2 * 2 = 6 entries. The
  // input lists eth1 before eth0, so this order shows that the list was sorted first.
  const std::vector<StatDescr> want = {
      {"Agent_Metric_CPU", "CPU usage in percentage.", "g", "i"},
      {"Agent_Metric_Memory", "Memory usage in percentage.", "g", "i"},
      {"Agent_Metric_Network_Tx_eth0", "Network TX in bytes.", "c", "i"},
      {"Agent_Metric_Network_Rx_eth0", "Network RX in bytes.", "c", "i"},
      {"Agent_Metric_Network_Tx_eth1", "Network TX in bytes.", "c", "i"},
      {"Agent_Metric_Network_Rx_eth1", "Network RX in bytes.", "c", "i"},
  };
  EXPECT_EQ(d, want);
  // The caller's list is left sorted.
  EXPECT_EQ(net.NetInterfaces->at(0).Name, "eth0");
  EXPECT_EQ(net.NetInterfaces->at(1).Name, "eth1");
}

TEST(HostMetrics, DescriptionsOnlyWhenTheInterfacesChange) {
  // The steps share one key and run in sequence, each compared with the set the step before it
  // left behind. A changed set is described in full, not as a difference: adding wg0 to two
  // interfaces gives 2 + 3 * 2 = 8. Dropping to no interfaces is a change too and leaves the 2
  // host counters.
  const struct {
    const char* step;
    std::vector<NetIF> ifaces;
    size_t want;
  } steps[] = {
      {"first", {{"eth0", 0, 0}, {"eth1", 0, 0}}, 6},
      {"same again, other order", {{"eth1", 5, 5}, {"eth0", 5, 5}}, 0},
      {"one added", {{"eth0", 0, 0}, {"eth1", 0, 0}, {"wg0", 0, 0}}, 8},
      {"one removed", {{"eth0", 0, 0}, {"wg0", 0, 0}}, 6},
      {"same again", {{"wg0", 0, 0}, {"eth0", 0, 0}}, 0},
      {"none left", {}, 2},
      {"still none", {}, 0},
  };
  for (const auto& s : steps) {
    // A fresh sample per step is needed because the call reorders the list it gets.
    NetStats net = Net(s.ifaces);
    EXPECT_EQ(DeriveMetricCounterNames("2-changes", "Router", &net).size(), s.want) << s.step;
  }
  // Prefixes keep apart: the same key under another prefix is new.
  NetStats net = Net({{"eth0", 0, 0}});
  EXPECT_EQ(DeriveMetricCounterNames("2-changes", "Agent", &net).size(), 4u);
}

TEST(HostMetrics, NoInterfacesNoDescriptionsAtAll) {
  // A null sample, an empty list and an absent list all count as no interfaces. On a key not seen
  // before that is no change, so even CPU and memory stay undescribed until the first interface
  // turns up below.
  EXPECT_TRUE(DeriveMetricCounterNames("3-none", "Agent", nullptr).empty());
  NetStats empty = Net({});
  EXPECT_TRUE(DeriveMetricCounterNames("3-none", "Agent", &empty).empty());
  NetStats null_list;
  EXPECT_TRUE(DeriveMetricCounterNames("3-none", "Agent", &null_list).empty());
  NetStats one = Net({{"eth0", 0, 0}});
  EXPECT_EQ(CounterNames(DeriveMetricCounterNames("3-none", "Agent", &one)),
            (std::vector<std::string>{"Agent_Metric_CPU", "Agent_Metric_Memory", "Agent_Metric_Network_Tx_eth0",
                                      "Agent_Metric_Network_Rx_eth0"}));
}

TEST(HostMetrics, InterfaceNamesAreCleaned) {
  // Sorted by bytes, br-lan.10 comes first, then vlan:1_a, then the name starting with w, which
  // fixes the indexes used below. Hyphen, dot, space and the two-byte letter become underscores,
  // while the colon is kept.
  NetStats net = Net({{"br-lan.10", 0, 0}, {"vlan:1_a", 0, 0}, {"w\xC3\xA9 1", 0, 0}});
  const auto names = CounterNames(DeriveMetricCounterNames("4-clean", "Agent", &net));
  ASSERT_EQ(names.size(), 8u);
  EXPECT_EQ(names[2], "Agent_Metric_Network_Tx_br_lan_10");
  EXPECT_EQ(names[3], "Agent_Metric_Network_Rx_br_lan_10");
  EXPECT_EQ(names[4], "Agent_Metric_Network_Tx_vlan:1_a");
  // One underscore per character, a two-byte one included.
  EXPECT_EQ(names[6], "Agent_Metric_Network_Tx_w__1");
}

TEST(HostMetrics, Values) {
  const helpers::Time t = helpers::Time::FromUnix(1709647629, 5);
  helpers::FakeClock clock(t);
  // The clock is process-wide and points at a local object, so it is detached right after the
  // call, before an assertion can leave the test early.
  helpers::SetClockForTesting(&clock);

  CPUStats cpu;
  cpu.CPUPct = 42.5;
  MemStats mem;
  mem.Total = 8;
  mem.Used = 3;  // 37.5 %
  // Left unsorted on purpose, to show that the values follow the given order. The second figure is
  // Rx and the third Tx, so eth0 yields Tx 200 and Rx 100.
  NetStats net = Net({{"eth0", 100, 200}, {"br-lan.10", 1, 2}});
  const auto v = DeriveMetricCounterValues("Router", 0, 7, &net, &cpu, &mem);
  helpers::SetClockForTesting(nullptr);

  const struct {
    std::string_view name;
    double value;
    std::string_view flag;  // the store refuses a value without one
  } want[] = {
      {"Router_Metric_CPU", 43, "g"},
      {"Router_Metric_Memory", 38, "g"},
      // In the list's current order: values never sort.
      {"Router_Metric_Network_Tx_eth0", 200, "c"},
      {"Router_Metric_Network_Rx_eth0", 100, "c"},
      {"Router_Metric_Network_Tx_br_lan_10", 2, "c"},
      {"Router_Metric_Network_Rx_br_lan_10", 1, "c"},
  };
  ASSERT_EQ(v.size(), std::size(want));
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(v[i].Name, want[i].name) << i;
    EXPECT_EQ(v[i].Value, want[i].value) << v[i].Name;
    EXPECT_EQ(v[i].AgentID, 0) << v[i].Name;
    EXPECT_EQ(v[i].RouterID, 7) << v[i].Name;
    EXPECT_EQ(v[i].Timestamp, t) << v[i].Name;
    EXPECT_EQ(v[i].Flag, want[i].flag) << v[i].Name;
    EXPECT_EQ(v[i].Descr, "") << v[i].Name;
  }
  EXPECT_EQ(net.NetInterfaces->at(0).Name, "eth0");
}

TEST(HostMetrics, ValueRoundingAndAbsentFigures) {
  // Halves round away from zero, not to the even neighbour: 42.5 gives 43 and -0.5 gives -1, while
  // 42.4 falls to 42.
  const struct {
    double pct;
    double want;
  } cpus[] = {{42.5, 43}, {42.4, 42}, {0.5, 1}, {99.5, 100}, {-0.5, -1}, {0, 0}};
  for (const auto& c : cpus) {
    CPUStats cpu;
    cpu.CPUPct = c.pct;
    // A null pointer leaves that figure out instead of reporting zero, so only the CPU value
    // remains.
    const auto v = DeriveMetricCounterValues("Agent", 3, 0, nullptr, &cpu, nullptr);
    ASSERT_EQ(v.size(), 1u) << c.pct;
    EXPECT_EQ(v[0].Value, c.want) << c.pct;
    EXPECT_EQ(v[0].AgentID, 3);
  }
  // With a total of zero no percentage can be formed, so no memory value is produced.
  MemStats no_total;
  no_total.Used = 5;
  EXPECT_TRUE(DeriveMetricCounterValues("Agent", 3, 0, nullptr, nullptr, &no_total).empty());
  MemStats half;
  half.Total = 1000;
  half.Used = 125;  // 12.5 % rounds away from zero
  EXPECT_EQ(DeriveMetricCounterValues("Agent", 3, 0, nullptr, nullptr, &half).at(0).Value, 13);
  EXPECT_TRUE(DeriveMetricCounterValues("Agent", 3, 0, nullptr, nullptr, nullptr).empty());
  // Values come for every sample, described or not.
  NetStats net = Net({{"eth0", 1, 1}});
  DeriveMetricCounterNames("5-every", "Agent", &net);
  EXPECT_TRUE(DeriveMetricCounterNames("5-every", "Agent", &net).empty());
  EXPECT_EQ(DeriveMetricCounterValues("Agent", 3, 0, &net, nullptr, nullptr).size(), 2u);
}

}  // namespace
}  // namespace tulmar::ds
