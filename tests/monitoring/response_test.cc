/*
 * Checks how a monitoring response becomes JSON, working from single records up to the whole
 * response. Record tests marshal a filled struct and compare the full text, so key order, nulls
 * and number formats are all pinned. The prepareBase tests feed debug reports in and look at the
 * members copied out, and the prepareStates tests count records by state. The two steps are
 * linked: prepareBase sets the connection flag that prepareStates reads, so it has to run first.
 * OutputJSON is tested for delivering the results of both, and for leaving the response it was
 * called on unchanged.
 */
#include "monitoring/response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "ds/json.h"

namespace tulmar::monitoring {
namespace {

// Every listed state of the eight kinds at 0, as the JSON writer orders them.
constexpr std::string_view kSnapshotEmptyStates =
    R"({"agent":{"Down":0,"Failing":0,"Locked":0,"ReadOnly":0,"Running":0},"api-gw":{"Down":0,"Running":0},)"
    R"("certificate":{"invalid":0,"renewal_enabled":0,"renewal_error":0,"valid":0},)"
    R"("qtx_groups":{"deployed":0,"undeployed":0},)"
    R"("quellor":{"Died, restarting":0,"Running":0,"Starting":0,"Stopped":0,"Stopping":0},)"
    R"("router":{"Down":0,"Failing":0,"Locked":0,"Running":0},"routing_health":{"Down":0,"Running":0},)"
    R"("tulmar":{"Down":0,"Running":0}})";

// The Base members of a component nothing was filled in for.
constexpr std::string_view kSnapshotEmptyBase =
    R"("hostname":"","name":"","startedAt":"0001-01-01T00:00:00Z","nats":{"connected":false,"reconnects":0,)"
    R"("maxPayload":0,"totalServers":0,"totalSubscriptions":0,"incomingMessages":0,"outgoingMessages":0,)"
    R"("incomingBytes":0,"outgoingBytes":0},"errorTotal":0,"warningTotal":0,)"
    R"("lastHeartBeat":"0001-01-01T00:00:00Z","threads":0,"cxxVersion":"","version":"","revision":"",)"
    R"("information":null)";

// The half second makes the fraction visible in the output: it is written as ".5Z", without
// trailing zeros.
const Time kSnapshotAt = Time::FromUnix(1709647629, 500000000);  // 2024-03-05T14:07:09.5Z

// On failure this returns the error text instead of JSON, so a marshalling error appears in the
// comparison's failure message rather than as a dereference of an empty result.
template <class T>
std::string snapshotJSON(const T& v) {
  auto j = ds::Marshal(v);
  return j.ok() ? *j : "error: " + j.err().text();
}

// Lists that were never set are written as null, not [], yet totalStates holds the full table of
// zeros. The output therefore carries counted states even though nothing here calls prepareStates.
TEST(SnapshotJSONTest, EmptySnapshot) {
  auto out = Response{}.OutputJSON();
  ASSERT_TRUE(out.ok()) << out.err().text();
  EXPECT_EQ(snapshotJSON(*out),
            R"({"tulmar":null,"apiGws":null,"agents":null,"routers":null,"domain":null,"certificates":null,)"
            R"("routingHealths":null,"grpcs":null,"grpcHealths":null,"qtxGroups":null,"totalStates":)" +
                std::string(kSnapshotEmptyStates) +
                R"(,"totalResources":null,"dataCollectionSuccessful":false,"dataCollectionDuration":0})");
}

// Marshals each record directly, without OutputJSON, so the text shows just what the struct holds.
// Members left unset appear as null, zero, an empty string or the year 1 time.
TEST(SnapshotJSONTest, RecordsWriteEveryKeyInOrder) {
  Tulmar t;
  t.ID = "inst-1";
  t.CertMaxRenewal = 5;
  // Inserted with router first but expected with agent first, because std::map iterates in key
  // order. The sibling totalFailingEvents stays unset and must come out as null.
  t.TotalDownEvents = std::map<std::string, int64_t>{{"router", 2}, {"agent", 1}};
  t.DB.Connected = true;
  t.DB.ConnExhausted = 3;
  t.DB.ConnMax = 8;
  t.DB.ConnAcquired = 2;
  t.DB.ConnAcquireDuration = Duration{1500000};
  t.DB.AcquireCount = 10;
  t.DB.ConnIdle = 6;
  t.DB.AvgQueryDuration = Duration{2000};
  // Durations are written as their plain integer count. This one is above 2147483647, so it would
  // not survive a signed 32-bit conversion.
  t.DB.SlowestQueryDuration = Duration{3000000000};
  t.DB.UID = "install-uid";
  // The debug report must not reach the JSON. The expected text has no key for it, and hostname
  // stays empty because marshalling alone does not copy report values into the base members.
  t.TulmarDebug.Hostname = "never-written";

  ApiGw g;
  g.ID = "gw-1";
  g.Stats = std::map<std::string, ApiGwStats>{{"v1.tulmar.tags.all", {4, Duration{250}}},
                                              {"v1.tulmar.agents.all", {9, Duration{1000}}}};

  Agent a;
  a.Hostname = "edge-1";
  a.Name = "agent-7";
  a.StartedAt = kSnapshotAt;
  a.ID = 7;
  a.QTXReloads = 2;
  a.RootQTXReloads = 1;
  a.State = ds::NodeState::Running;
  a.Mbps = 1.0;
  a.MaxMbps = 1e21;
  a.StopRouting = true;
  a.AccessLevel = ds::TokenType::Private;
  // Enums are written as numbers: this one as 5, the Running state as 1 and the Private access
  // level as 3.
  a.QuellorState = ds::QuellorState::DiedRestarting;
  a.Info = std::map<std::string, std::string>{{"site", "<eu>"}};

  Router r;
  r.ID = 3;
  r.State = ds::NodeState::Locked;
  r.AccessLevel = ds::TokenType::Shared;
  r.RuleReloads = 4;
  // DNS and HTTPS are on while plain HTTP stays off, so the expected text would catch the HTTP and
  // HTTPS keys being swapped.
  r.DNS = true;
  r.HTTPS = true;

  Cert c;
  c.ID = 11;
  c.Valid = true;
  c.RemainingDays = 30;
  c.RenewEnabled = true;
  c.RenewRetryCount = 2;
  c.NotBefore = kSnapshotAt;
  // A map that is set but empty is written as {}, whereas an unset one, as in the GRPC case below,
  // is written as null.
  c.Info = std::map<std::string, std::string>{};

  GRPCHealth gh;
  gh.RouterID = 3;
  gh.PluginGRPCID = 5;
  gh.HasReqError = true;
  gh.LastReqErrorAt = kSnapshotAt;

  RoutingHealth rh;
  rh.AgentID = 7;
  rh.RouterID = 3;
  rh.DomainID = 12;
  rh.Grace = true;
  rh.WindowSize = 10;
  rh.Healthy = 9;
  rh.Threshold = 6;
  rh.State = ds::NodeState::Down;
  rh.LastDuration = Duration{1200000};
  rh.LastStarted = kSnapshotAt;

  QTXGroup q;
  q.ID = 21;
  q.Deployed = true;
  // An empty list has to be written as [], which differs from the null an unset list gives.
  q.DomainIDs = ds::EmptyList<int64_t>();
  q.TotalAgents = 3;
  q.TotalErrors = 1;
  q.TotalDeployed = 2;
  // In order: agent ID, deployed flag, retries, then the deployed, retried and failed times. The
  // two default times come out as 0001-01-01T00:00:00Z.
  q.AgentStates = std::vector<AgentState>{{7, true, 1, kSnapshotAt, Time{}, Time{}}};

  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The shared text has no braces, so each case can open the object, append its own members after
  // a comma and close it. The agent case spells everything out because it sets base members
  // itself.
  const std::string base(kSnapshotEmptyBase);
  const Case cases[] = {
      {"tulmar", snapshotJSON(t),
       "{" + base +
           R"(,"id":"inst-1","certificatesMaxRenewalRetries":5,"totalDownEvents":{"agent":1,"router":2},)"
           R"("totalFailingEvents":null,"db":{"connected":true,"connectionsExhaustedCount":3,"connectionsMax":8,)"
           R"("connectionsAcquiredCount":2,"connectionsAcquiredDuration":1500000,"totalConnectionsAcquired":10,)"
           R"("connectionsIdleCount":6,"queryDuration":2000,"querySlowestDuration":3000000000,)"
           R"("uid":"install-uid"}})"},
      {"api gateway", snapshotJSON(g),
       "{" + base +
           R"(,"id":"gw-1","stats":{"v1.tulmar.agents.all":{"requests":9,"average":1000},)"
           R"("v1.tulmar.tags.all":{"requests":4,"average":250}}})"},
      {"agent", snapshotJSON(a),
       R"({"hostname":"edge-1","name":"agent-7","startedAt":"2024-03-05T14:07:09.5Z","nats":{"connected":false,)"
       R"("reconnects":0,"maxPayload":0,"totalServers":0,"totalSubscriptions":0,"incomingMessages":0,)"
       R"("outgoingMessages":0,"incomingBytes":0,"outgoingBytes":0},"errorTotal":0,"warningTotal":0,)"
       R"("lastHeartBeat":"0001-01-01T00:00:00Z","threads":0,"cxxVersion":"","version":"","revision":"",)"
       R"("information":{"site":"\u003ceu\u003e"},"id":7,"totalQTXReloads":2,"totalRootQTXReloads":1,)"
       R"("state":1,"mbps":1,"maxMbps":1e+21,"stopRouting":true,"accessLevel":3,"quellorState":5})"},
      {"router", snapshotJSON(r),
       "{" + base +
           R"(,"id":3,"state":5,"accessLevel":2,"routingRuleReloads":4,"dnsEnabled":true,"httpEnabled":false,)"
           R"("httpsEnabled":true})"},
      {"domain", snapshotJSON(Domain{12, std::map<std::string, std::string>{{"name", "cdn.example.com"}}}),
       R"({"id":12,"information":{"name":"cdn.example.com"}})"},
      {"grpc without information", snapshotJSON(GRPC{5, std::nullopt}), R"({"id":5,"information":null})"},
      {"certificate", snapshotJSON(c),
       R"({"id":11,"valid":true,"remainingDays":30,"renewalEnabled":true,"hasRenewalError":false,)"
       R"("renewalRetryCount":2,"renewedAt":"0001-01-01T00:00:00Z","notBefore":"2024-03-05T14:07:09.5Z",)"
       R"("notAfter":"0001-01-01T00:00:00Z","information":{}})"},
      {"grpc health", snapshotJSON(gh),
       R"({"routerId":3,"pluginGrpcId":5,"connected":false,"hasConnectionError":false,"hasRequestError":true,)"
       R"("lastConnectionErrorAt":"0001-01-01T00:00:00Z","lastRequestErrorAt":"2024-03-05T14:07:09.5Z"})"},
      {"routing health", snapshotJSON(rh),
       R"({"agentId":7,"routerId":3,"domainId":12,"graceEnabled":true,"windowSize":10,"healthyCurrently":9,)"
       R"("healthyThreshold":6,"state":3,"lastDuration":1200000,"lastStarted":"2024-03-05T14:07:09.5Z",)"
       R"("information":null})"},
      {"qtx group", snapshotJSON(q),
       R"({"id":21,"deployed":true,"domainIds":[],"totalMatchingAgents":3,"totalDeploymentErrors":1,)"
       R"("totalDeployedAgents":2,"agentStates":[{"agentID":7,"deployedToAgent":true,"retriesToDeploy":1,)"
       R"("lastDeployedAt":"2024-03-05T14:07:09.5Z","lastRetriedAt":"0001-01-01T00:00:00Z",)"
       R"("lastFailedAt":"0001-01-01T00:00:00Z"}],"information":null})"},
      {"total resource", snapshotJSON(TotalResource{"The total amount of agents.", 4}),
       R"({"helpText":"The total amount of agents.","value":4})"},
  };
  // The loop variable hides the Cert named c above. EXPECT_EQ lets the remaining cases run after a
  // mismatch, with the case name telling them apart.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(SnapshotJSONTest, FloatsAndDurationsAsNumbers) {
  struct Case {
    double mbps;
    const char* want;
  };
  // The values sit on both sides of the switch to exponents: 0.000001 stays decimal while 1e-7
  // does not. The exponent is not padded to two digits as printf would do (1e-07), and a whole
  // number loses its fraction, so 1.0 becomes 1.
  const Case cases[] = {{1.0, "1"}, {1e-7, "1e-7"}, {1e21, "1e+21"}, {0.000001, "0.000001"}, {12.5, "12.5"}};
  for (const Case& c : cases) {
    Response r;
    r.Agents = std::vector<Agent>(1);
    (*r.Agents)[0].Mbps = c.mbps;
    r.DCDuration = Duration{1500000000};
    // Calls OutputJSON on an rvalue, which is fine here because r is rebuilt for each case and not
    // read again.
    auto out = std::move(r).OutputJSON();
    ASSERT_TRUE(out.ok());
    const std::string j = snapshotJSON(*out);
    // The trailing comma ends the number. Without it, looking for "mbps":1 would also match 12.5,
    // 1e-7 or 1e+21.
    EXPECT_NE(j.find(std::string(R"("mbps":)") + c.want + ","), std::string::npos) << c.want << " in " << j;
    // The duration is the last key, so the closing brace marks the end of both the number and the
    // object.
    EXPECT_NE(j.find(R"("dataCollectionDuration":1500000000})"), std::string::npos) << j;
  }
}

// JSON has no way to write NaN. OutputJSON must still succeed, and the failure has to arrive as an
// error result from Marshal.
TEST(SnapshotJSONTest, NaNIsTheWritersErrorNotAThrow) {
  Response r;
  r.Agents = std::vector<Agent>(1);
  (*r.Agents)[0].MaxMbps = std::numeric_limits<double>::quiet_NaN();
  auto out = r.OutputJSON();
  ASSERT_TRUE(out.ok());
  auto j = ds::Marshal(*out);
  EXPECT_FALSE(j.ok());
}

// Calls OutputJSON on an lvalue and then inspects both sides: the output has the hostname taken
// from the debug report, while the source keeps its empty hostname and its unlisted "bogus" kind.
TEST(SnapshotJSONTest, OutputWorksOnACopy) {
  Response r;
  r.States = std::map<std::string, Map<std::string, int64_t>>{{"bogus", std::map<std::string, int64_t>{{"x", 1}}}};
  r.Agents = std::vector<Agent>(1);
  (*r.Agents)[0].AgentDebug.Hostname = "edge-1";
  auto out = r.OutputJSON();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out->Agents)[0].Hostname, "edge-1");
  EXPECT_EQ((*r.Agents)[0].Hostname, "");
  EXPECT_EQ(r.States->count("bogus"), 1u);
}

// One count a case expects after prepareStates.
struct SnapshotCount {
  const char* kind;
  const char* state;
  // Zero is a real expectation, not a placeholder: the entry must exist in the map and hold 0, so
  // a missing key fails too.
  int64_t n;
};

TEST(PrepareStatesTest, CountsEachRecord) {
  // Takes plain integers so that a case can pass values such as 0 that are not among the listed
  // states.
  auto connectedAgent = [](int64_t state, int64_t quellor, bool connected) {
    Agent a;
    a.Nats.Connected = connected;
    a.State = static_cast<ds::NodeState>(state);
    a.QuellorState = static_cast<ds::QuellorState>(quellor);
    return a;
  };
  struct Case {
    const char* name;
    Response r;
    std::vector<SnapshotCount> want;
  };
  std::vector<Case> cases;
  {
    Response r;
    Tulmar up, busOnly;
    // A server counts as Running only with both the bus and the database connected. The second one
    // has just the bus, so it counts as Down.
    up.Nats.Connected = up.DB.Connected = true;
    busOnly.Nats.Connected = true;
    r.Tulmar = std::vector<Tulmar>{up, busOnly};
    cases.push_back({"server with the database down", r, {{"tulmar", "Running", 1}, {"tulmar", "Down", 1}}});
  }
  {
    Response r;
    // A connected agent whose state is 0 goes under "Unknown", a key that is absent from the empty
    // table and appears only when needed.
    r.Agents = std::vector<Agent>{connectedAgent(0, 1, true)};
    cases.push_back(
        {"connected agent in state 0",
         r,
         {{"agent", "Unknown", 1}, {"agent", "Running", 0}, {"agent", "Down", 0}, {"quellor", "Running", 1}}});
  }
  {
    Response r;
    // The first agent reports state 1, Running, but is not connected, so it counts as Down. Its
    // quellor state is counted regardless: 5 gives "Died, restarting". The second is connected, so
    // its state 4 is used and gives ReadOnly.
    r.Agents = std::vector<Agent>{connectedAgent(1, 5, false), connectedAgent(4, 2, true)};
    cases.push_back({"agent not connected",
                     r,
                     {{"agent", "Down", 1},
                      {"agent", "Running", 0},
                      {"agent", "ReadOnly", 1},
                      {"quellor", "Died, restarting", 1},
                      {"quellor", "Stopped", 1}}});
  }
  {
    Response r;
    Cert bad, good;
    // One certificate can add to several counters. This one adds to invalid, renewal_enabled and
    // renewal_error, the good one to valid alone, so two certificates give four counts.
    bad.RenewEnabled = bad.HasRenewalError = true;
    good.Valid = true;
    r.Certificates = std::vector<Cert>{bad, good};
    cases.push_back({"certificates",
                     r,
                     {{"certificate", "invalid", 1},
                      {"certificate", "valid", 1},
                      {"certificate", "renewal_enabled", 1},
                      {"certificate", "renewal_error", 1}}});
  }
  {
    Response r;
    ApiGw down, up;
    up.Nats.Connected = true;
    Router locked, gone;
    locked.Nats.Connected = true;
    locked.State = ds::NodeState::Locked;
    // Running but never connected, so it must count as Down and leave Running at 0.
    gone.State = ds::NodeState::Running;
    RoutingHealth odd;
    // A value outside the listed states must fall under "Unknown" rather than be dropped or fail
    // the count.
    odd.State = static_cast<ds::NodeState>(-4);
    QTXGroup deployed, idle;
    deployed.Deployed = true;
    r.ApiGw = std::vector<ApiGw>{down, up};
    r.Routers = std::vector<Router>{locked, gone};
    r.RoutingHealths = std::vector<RoutingHealth>{odd};
    r.QTXGroups = std::vector<QTXGroup>{deployed, idle, idle};
    cases.push_back({"gateways, routers, health and groups",
                     r,
                     {{"api-gw", "Running", 1},
                      {"api-gw", "Down", 1},
                      {"router", "Locked", 1},
                      {"router", "Down", 1},
                      {"router", "Running", 0},
                      {"routing_health", "Unknown", 1},
                      {"qtx_groups", "deployed", 1},
                      {"qtx_groups", "undeployed", 2}}});
  }
  {
    Response r;
    // Starts from a populated table with a count of 7, an unlisted state and a kind with no map.
    // Counting has to rebuild the table rather than add to it, so with no agents Running ends at
    // 0.
    r.States = std::map<std::string, Map<std::string, int64_t>>{
        {"agent", std::map<std::string, int64_t>{{"Running", 7}, {"Bogus", 1}}}, {"extra", std::nullopt}};
    cases.push_back({"what the collection put in is dropped", r, {{"agent", "Running", 0}}});
  }

  for (Case& c : cases) {
    // The result tests false on success. The loop takes the case by non-const reference because
    // prepareStates writes the table into the response itself.
    ASSERT_FALSE(c.r.prepareStates()) << c.name;
    ASSERT_TRUE(c.r.States.has_value()) << c.name;
    const auto& states = *c.r.States;
    // All eight kinds must be present even though a case fills only some of the lists.
    EXPECT_EQ(states.size(), 8u) << c.name;
    EXPECT_EQ(states.count("extra"), 0u) << c.name;
    EXPECT_EQ(states.at("agent")->count("Bogus"), 0u) << c.name;
    for (const SnapshotCount& w : c.want) {
      const auto& kind = states.at(w.kind);
      ASSERT_TRUE(kind.has_value()) << c.name << " " << w.kind;
      const auto it = kind->find(w.state);
      // Asserts before the iterator is dereferenced. A failed ASSERT leaves the whole test, so
      // later cases are then not checked.
      ASSERT_NE(it, kind->end()) << c.name << " " << w.kind << "/" << w.state;
      EXPECT_EQ(it->second, w.n) << c.name << " " << w.kind << "/" << w.state;
    }
  }
}

// Builds a report whose figures mostly differ from one another, so a value copied into the wrong
// member shows up in the comparison.
ds::Debug snapshotFullDebug() {
  ds::Debug d;
  d.Version = "7.6.0";
  d.Revision = "abc123";
  d.Hostname = "edge-1";
  d.StartedTime = kSnapshotAt;
  d.NatsConnected = true;
  d.NatsStatsReconnects = 2;
  d.NatsMaxPayload = 1048576;
  d.NatsServers = std::vector<std::string>{"nats://127.0.0.1:4222", "nats://127.0.0.1:4223"};
  d.NatsNumSubscriptions = 14;
  d.NatsStatsInMsgs = 100;
  d.NatsStatsOutMsgs = 200;
  d.NatsStatsInBytes = 3000;
  d.NatsStatsOutBytes = 4000;
  // Three errors, one warning and two infos: the base members keep only the number of errors and
  // warnings, so mixing up the lists would change the totals.
  d.LogOutputs.Errors = std::vector<log::Msg>{{"a", kSnapshotAt}, {"b", kSnapshotAt}, {"c", kSnapshotAt}};
  d.LogOutputs.Warnings = std::vector<log::Msg>{{"w", kSnapshotAt}};
  d.LogOutputs.Infos = std::vector<log::Msg>{{"i", kSnapshotAt}, {"j", kSnapshotAt}};
  d.Threads = 9;
  d.CXXVersion = "g++ 12.2.0 libstdc++ 12";
  return d;
}

// The name, last heartbeat and information are set beforehand and must survive the copy. Lists
// shrink to their sizes, so two server addresses become totalServers 2.
TEST(PrepareBaseTest, SetBaseValuesCopiesTheReportFigures) {
  Base b;
  b.Name = "agent-7";
  b.LastHB = kSnapshotAt;
  b.Info = std::map<std::string, std::string>{{"site", "eu"}};
  setBaseValues(b, snapshotFullDebug());
  EXPECT_EQ(snapshotJSON(b),
            R"({"hostname":"edge-1","name":"agent-7","startedAt":"2024-03-05T14:07:09.5Z","nats":{"connected":true,)"
            R"("reconnects":2,"maxPayload":1048576,"totalServers":2,"totalSubscriptions":14,"incomingMessages":100,)"
            R"("outgoingMessages":200,"incomingBytes":3000,"outgoingBytes":4000},"errorTotal":3,"warningTotal":1,)"
            R"("lastHeartBeat":"2024-03-05T14:07:09.5Z","threads":9,"cxxVersion":"g++ 12.2.0 libstdc++ 12",)"
            R"("version":"7.6.0","revision":"abc123","information":{"site":"eu"}})");
}

TEST(PrepareBaseTest, EachKindTakesItsOwnReport) {
  Response r;
  Tulmar t;
  // The cast assigns only the common ds::Debug part, leaving members that belong to the specific
  // report type as they were.
  static_cast<ds::Debug&>(t.TulmarDebug) = snapshotFullDebug();
  ApiGw g;
  static_cast<ds::Debug&>(g.APIGWDebug) = snapshotFullDebug();
  // A hostname of its own shows that the gateway is filled from its own report and not from the
  // server's, which is otherwise identical.
  g.APIGWDebug.Hostname = "gw-host";
  Agent a;
  // The reload figures under the keys agents report them.
  auto ad =
      ds::Unmarshal<ds::AgentDebug>(R"({"hostname":"edge-2","natsConnected":true,"qtxReloads":3,"rootReloads":4})");
  ASSERT_TRUE(ad.ok()) << ad.err().text();
  a.AgentDebug = *ad;
  Router ro;
  auto rd = ds::Unmarshal<ds::RouterDebug>(R"({"hostname":"rt-1","rRuleReloads":5,"natsConnected":true})");
  ASSERT_TRUE(rd.ok()) << rd.err().text();
  ro.RouterDebug = *rd;
  // Filled by the collection although its report is empty.
  Agent silent;
  silent.Nats.Connected = true;
  silent.Hostname = "stale";
  silent.Name = "agent-9";
  r.Tulmar = std::vector<Tulmar>{t};
  r.ApiGw = std::vector<ApiGw>{g};
  r.Agents = std::vector<Agent>{a, silent};
  r.Routers = std::vector<Router>{ro};

  r.prepareBase();
  EXPECT_EQ((*r.Tulmar)[0].Hostname, "edge-1");
  EXPECT_EQ((*r.Tulmar)[0].ErrorCount, 3);
  EXPECT_EQ((*r.ApiGw)[0].Hostname, "gw-host");
  EXPECT_EQ((*r.ApiGw)[0].Nats.TotalServers, 2);
  const Agent& got = (*r.Agents)[0];
  EXPECT_EQ(got.Hostname, "edge-2");
  EXPECT_EQ(got.QTXReloads, 3);
  EXPECT_EQ(got.RootQTXReloads, 4);
  const Router& gotR = (*r.Routers)[0];
  EXPECT_EQ(gotR.Hostname, "rt-1");
  EXPECT_EQ(gotR.RuleReloads, 5);
  EXPECT_TRUE(gotR.Nats.Connected);
  const Agent& s = (*r.Agents)[1];
  // An empty report overwrites what was there: the connection flag and the stale hostname are
  // reset, while the name stays because the report does not supply it.
  EXPECT_FALSE(s.Nats.Connected);
  EXPECT_EQ(s.Hostname, "");
  EXPECT_EQ(s.Name, "agent-9");
  // Shows why the order matters. The silent agent was marked connected until prepareBase cleared
  // the flag, so it is now the one agent counted as Down; the other reported a connection.
  ASSERT_FALSE(r.prepareStates());
  EXPECT_EQ(r.States->at("agent")->at("Down"), 1);
}

}  // namespace
}  // namespace tulmar::monitoring
