/*
 * Checks how a heartbeat that is pushed out before being read passes its contents on to the one
 * replacing it. FoldHeartbeat takes the older heartbeat first and changes the second in place, so
 * the assertions look at the second. Status fields and router health are tested by direct calls,
 * then the box is shown to do the same folding on Put. Small builders make the inputs, and lists
 * are flattened to text for comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ds/heartbeat.h"
#include "ds/router_health.h"
#include "tulmar/sessions/heartbeat_fold.h"

namespace tulmar::tulmar {
namespace {

ds::RoutingHealth Probe(std::string agent, int64_t domain, int64_t healthy) {
  ds::RoutingHealth h;
  h.AgentName = std::move(agent);
  h.DomainID = domain;
  h.Healthy = healthy;
  return h;
}

ds::PluginGRPCHealth Plugin(int64_t id, bool connected) {
  ds::PluginGRPCHealth p;
  p.PluginGRPCID = id;
  p.Connected = connected;
  return p;
}

// "agent:domain=healthy" of each entry, in order; "-" when absent.
std::string Entries(const ds::List<ds::RoutingHealth>& list) {
  // An absent list and a present but empty one must stay distinguishable: the first gives "-", the
  // second an empty string.
  if (!list) return "-";
  std::string out;
  for (const ds::RoutingHealth& h : *list)
    out += (out.empty() ? "" : " ") + h.AgentName + ":" + std::to_string(h.DomainID) + "=" + std::to_string(h.Healthy);
  return out;
}

std::string Plugins(const ds::List<ds::PluginGRPCHealth>& list) {
  if (!list) return "-";
  std::string out;
  // Plugin 4 reads "4+" when connected and "4x" when not.
  for (const ds::PluginGRPCHealth& p : *list)
    out += (out.empty() ? "" : " ") + std::to_string(p.PluginGRPCID) + (p.Connected ? "+" : "x");
  return out;
}

ds::Heartbeat Status(std::string state, std::string version) {
  ds::Heartbeat hb;
  hb.State = ds::NodeState::Running;
  hb.QuellorState = std::move(state);
  hb.QuellorVersion = std::move(version);
  hb.StaticTags = std::vector<std::string>{"eu"};
  // Present but empty on purpose: the fold test checks that even an empty list is carried over.
  hb.LoadedQTXs = std::vector<ds::LoadedQTX>{};
  hb.BaseURLCertificateSHA = "cert-1";
  return hb;
}

TEST(HeartbeatFoldTest, AStatusAnswerOutlivesTheHeartbeatThatDisplacesIt) {
  // Has no status fields of its own, so those found after the fold must come from the answer.
  ds::Heartbeat plain;
  plain.State = ds::NodeState::Running;
  plain.UptimeSeconds = 9;
  ds::Heartbeat answer = Status("running", "7.6.9");
  FoldHeartbeat(answer, plain);
  EXPECT_EQ(plain.QuellorState, "running");
  EXPECT_EQ(plain.QuellorVersion, "7.6.9");
  ASSERT_TRUE(plain.StaticTags);
  EXPECT_EQ(*plain.StaticTags, std::vector<std::string>{"eu"});
  EXPECT_TRUE(plain.LoadedQTXs.has_value());
  EXPECT_EQ(plain.BaseURLCertificateSHA, "cert-1");
  EXPECT_EQ(plain.UptimeSeconds, 9) << "the rest is the successor's";

  // A successor with its own status keeps it.
  ds::Heartbeat newer = Status("reloading", "7.7.0");
  // Differs from the "eu" that Status sets, so the check shows whose tags survived.
  newer.StaticTags = std::vector<std::string>{"us"};
  // The answer is built anew, so this fold does not depend on what the first one left in it.
  FoldHeartbeat(answer = Status("running", "7.6.9"), newer);
  EXPECT_EQ(newer.QuellorState, "reloading");
  EXPECT_EQ(newer.QuellorVersion, "7.7.0");
  EXPECT_EQ(*newer.StaticTags, std::vector<std::string>{"us"});
}

TEST(HeartbeatFoldTest, ARouterKeepsTheHealthChangesOfADisplacedHeartbeat) {
  // The displaced and successor fields are the inputs; entries, plugins and full are what the
  // successor must hold after the fold, in the notation of Entries and Plugins.
  struct Case {
    const char* name;
    bool displacedFull, successorFull;
    ds::NodeState displacedState;
    std::vector<ds::RoutingHealth> displaced, successor;
    ds::List<ds::PluginGRPCHealth> displacedPlugins, successorPlugins;
    std::string entries, plugins;
    bool full;
  };
  const ds::NodeState run = ds::NodeState::Running;
  // In the first case web1 goes from 3 to the newer 4, web2 is kept from the older report and web3
  // is added after them. The third and fourth cases differ in the successor's full flag: a full
  // successor without a plugin list drops the older plugin 4, while a partial one inherits it.
  const Case cases[] = {
      {"two partial reports merge, the newer entry wins", false, false, run,
       {Probe("web1", 1, 3), Probe("web2", 1, 5)}, {Probe("web1", 1, 4), Probe("web3", 2, 1)}, std::nullopt,
       std::nullopt, "web1:1=4 web2:1=5 web3:2=1", "-", false},
      {"a full report updated by a partial one stays full", true, false, run, {Probe("web1", 1, 3)},
       {Probe("web2", 1, 2)}, std::vector<ds::PluginGRPCHealth>{}, std::nullopt, "web1:1=3 web2:1=2", "", true},
      {"a full successor replaces everything", false, true, run, {Probe("web1", 1, 3)}, {Probe("web2", 1, 2)},
       std::vector<ds::PluginGRPCHealth>{Plugin(4, true)}, std::nullopt, "web2:1=2", "-", true},
      {"the plugin list is the newest reported", false, false, run, {}, {},
       std::vector<ds::PluginGRPCHealth>{Plugin(4, true)}, std::nullopt, "-", "4+", false},
      {"a newer plugin list wins", false, false, run, {}, {}, std::vector<ds::PluginGRPCHealth>{Plugin(4, true)},
       std::vector<ds::PluginGRPCHealth>{Plugin(4, false)}, "-", "4x", false},
      {"a locked router's health is not carried", true, false, ds::NodeState::Locked, {Probe("web1", 1, 3)}, {},
       std::vector<ds::PluginGRPCHealth>{Plugin(4, true)}, std::nullopt, "-", "-", false},
  };
  for (const Case& c : cases) {
    ds::Heartbeat older, newer;
    older.State = c.displacedState;
    older.HealthFull = c.displacedFull;
    // An empty vector in the table leaves the list absent, which is why cases without entries
    // expect "-". Plugin lists are assigned as they stand, so there an empty list and nullopt are
    // different inputs.
    if (!c.displaced.empty()) older.RoutingHealth = c.displaced;
    older.GRPCHealth = c.displacedPlugins;
    newer.State = run;
    newer.HealthFull = c.successorFull;
    if (!c.successor.empty()) newer.RoutingHealth = c.successor;
    newer.GRPCHealth = c.successorPlugins;
    FoldHeartbeat(older, newer);
    EXPECT_EQ(Entries(newer.RoutingHealth), c.entries) << c.name;
    EXPECT_EQ(Plugins(newer.GRPCHealth), c.plugins) << c.name;
    EXPECT_EQ(newer.HealthFull, c.full) << c.name;
  }
}

TEST(HeartbeatFoldTest, TheBoxFoldsWhatItDisplaces) {
  auto box = NewHeartbeatBox();
  ds::Heartbeat plain;
  plain.UptimeSeconds = 2;
  box->Put(Status("running", "7.6.9"));
  // The second Put reports a displacement, so the box held just the one heartbeat.
  EXPECT_TRUE(box->Put(plain).displaced);
  auto taken = box->Take();
  ASSERT_TRUE(taken);
  // The uptime comes from the second heartbeat and the state from the first, so one Take yields
  // both, and the next finds the box empty.
  EXPECT_EQ(taken->UptimeSeconds, 2);
  EXPECT_EQ(taken->QuellorState, "running");
  EXPECT_FALSE(box->Take());
}

}  // namespace
}  // namespace tulmar::tulmar
