// Records of agents, components and debug reports, the token kind and the
// host figures: tables and columns, the JSON documents peers see, and
// ConvertQuellorState.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ds/agents.h"
#include "ds/debug.h"
#include "ds/hostfigures.h"
#include "ds/json.h"
#include "ds/tenancy.h"
#include "ds/tokentype.h"

#include "fixture.h"

namespace tulmar::ds {
namespace {

// Pins the JSON text, table metadata and state conversion of the agent, message, debug and
// host-figure records. The tests typically fill a record, marshal it and compare the whole
// document as text, so a renamed key, a moved field or a changed zero value fails; several also
// unmarshal and check what comes back. Text that recurs, such as an empty config or the members
// common to the debug reports, is held in the constants here and spliced into larger expected
// documents. A field added to one of those records therefore means a change to its constant, and
// every test that splices it follows. The tests share no mutable state and can run in any order.
constexpr std::string_view kAgentConfig =
    R"({"agentId":0,"baseURL":"","latitude":0,"longitude":0,"ipv4":"","ipv6":"","cname":"","quellorHost":"",)"
    R"("quellorPort":0,"maxMbpsHard":0,"nics":"","secureCreateFSPerms":false,"secureCreateFSGroup":""})";

// A default router config, spliced into the report in FilledCommonPart. Its durations are written
// as text, so a zero one reads "0s", unlike the timeout of NATSHTTPRequest, which HTTPRelay
// expects as a count of nanoseconds.
constexpr std::string_view kRouterConfig =
    R"({"routerId":0,"latitude":0,"longitude":0,"dnsRouting":false,"httpRouting":false,"httpsRouting":false,)"
    R"("mgmtEnabled":false,"mgmtPort":0,"mgmtHost":"","httpPort":0,"httpHost":"","httpsPort":0,"httpsHost":"",)"
    R"("dnsPort":0,"dnsHost":"","requestLog":false,"proxyHeaders":false,"historyReaperInterval":"0s",)"
    R"("ipv4":"","ipv6":"","endpointGrace":false,"soaTTL":"0s","ns":"","soaMasterNS":"","soaContact":"",)"
    R"("soaRefresh":"0s","soaRetry":"0s","soaMinimum":"0s","soaExpire":"0s","secureCreateFSPerms":false})";

// The members of an empty Debug, without the braces.
constexpr std::string_view kDebugMembers =
    R"("version":"","revision":"","memory":{"Alloc":0,"TotalAlloc":0,"Sys":0,"Lookups":0,"Mallocs":0,)"
    R"("Frees":0,"HeapAlloc":0,"HeapSys":0,"HeapIdle":0,"HeapInuse":0,"HeapReleased":0,"HeapObjects":0,)"
    R"("HeapReleasable":0,"MmapSys":0,"MmapBlocks":0,"StackInuse":0,"StackSys":0,"RSS":0,"MSpanInuse":0,)"
    R"("MSpanSys":0,"MCacheInuse":0,"MCacheSys":0,"BuckHashSys":0,"GCSys":0,"OtherSys":0,"NextGC":0,)"
    R"("LastGC":0,"PauseTotalNs":0,"PauseNs":null,"PauseEnd":null,"NumGC":0,"NumForcedGC":0,)"
    R"("GCCPUFraction":0,"BySize":null},)"
    R"("gcQuantile":null,"gcLast":0,"gcSum":0,"gcCount":0,"CPUs":0,"CPUThreads":0,"cxxVersion":"","threads":0,)"
    R"("natsConnected":false,"natsMaxPayload":0,"natsServers":null,"natsNumSubscriptions":0,"natsInMsgs":0,)"
    R"("natsOutMsgs":0,"natsInBytes":0,"natsOutBytes":0,"natsReconnects":0,"startedTime":"0001-01-01T00:00:00Z",)"
    R"("uptime":"","debugFetchDuration":"","logOutputs":{"errors":null,"warnings":null,"infos":null,"debugs":null},)"
    R"("configuration":null,"hostname":"")";

// Joins two runs of members, both without braces, into one object. In the format text the doubled
// braces are literal and the inner pairs take the arguments, so "a":1 and "b":2 give
// {"a":1,"b":2}. Neither run may be empty, since the comma is written regardless and would leave
// invalid JSON.
std::string Doc(std::string_view debug, std::string_view own) {
  return fmt::format("{{{},{}}}", debug, own);
}

// The column list is compared as an ordered vector, so swapping two columns fails just as renaming
// one does. Fields such as Mbps, LastHB and Tags are absent from it although Agent has them.
TEST(Agents, TablesAndColumns) {
  EXPECT_EQ(Agent::Table(), "agents");
  EXPECT_EQ(Agent::Describe().columns(),
            (std::vector<std::string_view>{"id", "name", "private_token_id", "quellor_version", "quellor_state",
                                           "agent_version", "state", "stop_routing", "last_state_change",
                                           "created_at", "updated_at", "sha", "config_sha"}));
  // Each row gives a field and what its description must answer: whether it can be a filter key,
  // whether it takes a result column, and the exact column if it has one. Tags is true, true and
  // empty, so it can be filtered on but names no exact column; Config is the one row that does.
  const struct {
    std::string_view field;
    bool filter;
    bool result;
    std::string_view exact;  // exact result column
  } cases[] = {
      {"UptimeSeconds", false, false, ""}, {"Mbps", false, false, ""},     {"LastHB", false, false, ""},
      {"AccessLevel", false, false, ""},   {"Tags", true, true, ""},       {"StaticTags", true, true, ""},
      {"LoadedQTXs", true, true, ""},      {"Config", true, true, "config"},
  };
  for (const auto& c : cases) {
    const Field* f = Agent::Describe().FindField(c.field);
    // Fatal, because the checks below dereference f; an unknown field name ends the test here
    // instead of crashing it.
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(f->IsFilterKey(), c.filter) << c.field;
    EXPECT_EQ(f->TakesResultColumn(), c.result) << c.field;
    EXPECT_EQ(f->ExactColumn(), !c.exact.empty()) << c.field;
    if (!c.exact.empty()) {
      EXPECT_EQ(f->column, c.exact);
    }
  }
  // The permission walk counts plain integers only; sized ones stay apart.
  EXPECT_TRUE(Agent::Describe().FindField("UptimeSeconds")->type->IsPlainInt());
  // The enumeration is described by its underlying 8-bit kind. That sets the range a decoder
  // accepts: the TokenType test reads 9 but has 256 refused.
  EXPECT_EQ(Agent::Describe().FindField("AccessLevel")->type->kind, Kind::kUint8);
  EXPECT_EQ(NATSHTTPResponse::Describe().FindField("ContentLength")->type->kind, Kind::kInt64);
  EXPECT_EQ(Debug::Describe().FindField("GCLast")->type->kind, Kind::kInt64);
  EXPECT_EQ(AgentDebug::Describe().FindField("Mbps")->type->kind, Kind::kUint64);
  // These records have a description for their JSON but belong to no table, which shows as an
  // empty table name. The record name goes into the message because a bare failure would not tell
  // which loop turn it came from.
  for (const Description* d : {&AgentConfig::Describe(), &Message::Describe(), &Command::Describe(),
                               &AgentDebug::Describe(), &SystemDebug::Describe(), &CPUStats::Describe()})
    EXPECT_EQ(d->table(), "") << d->name();
}

// The fields without a database column, such as uptimeSeconds, mbps and lastHB, must still be in
// the document. The comparison at the end covers the whole record, so a field that is written but
// not read back fails too.
TEST(Agents, AgentWritesItsComputedFields) {
  Agent a;
  a.ID = 1;
  a.Name = "edge1";
  a.UptimeSeconds = 3600;
  a.PrivateTokenID = 12;
  a.QuellorVersion = "4.1";
  a.QuellorState = "running";
  a.AgentVersion = "7.6.0";
  a.State = NodeState::Running;
  a.Mbps = 12.5;
  // 1709647629 seconds after the Unix epoch is 2024-03-05T14:07:09Z, the text expected for lastHB.
  // The three times left unset come out as null.
  a.LastHB = At(1709647629);
  // The initialiser is positional, in the order id, name, static, orgId, createdAt, updatedAt;
  // reordering the members of Tag would change what this line means.
  a.Tags = std::vector<Tag>{{3, "eu", false, 2, std::nullopt, std::nullopt}};
  a.AccessLevel = TokenType::Private;
  // Lists that were not set are written as null rather than [], while the unset certificate and
  // config appear in full as empty records. The access level is a number, 3 for Private, not its
  // name.
  const std::string want =
      R"({"id":1,"name":"edge1","uptimeSeconds":3600,"privateTokenId":12,"quellorVersion":"4.1",)"
      R"("quellorState":"running","agentVersion":"7.6.0","state":1,"stopRouting":false,"mbps":12.5,)"
      R"("lastStateChange":null,"lastHB":"2024-03-05T14:07:09Z","createdAt":null,"updatedAt":null,"sha":"",)"
      R"("configSHA":"","tags":[{"id":3,"name":"eu","static":false,"orgId":2,"createdAt":null,"updatedAt":null}],)"
      R"("staticTags":null,"loadedQTXs":null,"certificate":)" + std::string(kZeroCertificate) +
      R"(,"config":)" + std::string(kAgentConfig) + R"(,"accessLevel":3})";
  EXPECT_EQ(Marshal(a).value(), want);
  auto back = Unmarshal<Agent>(want);
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(*back, a);
}

// The five probe keys are absent at their defaults, and once set they stand between nics and
// secureCreateFSPerms. Comparing the whole text checks that position as well as the values.
TEST(Agents, AgentConfigProbeKeysOnlyWhenSet) {
  AgentConfig c;
  EXPECT_EQ(Marshal(c).value(), kAgentConfig);
  c.UtilizationProbeURL = "http://127.0.0.1/util";
  c.UtilizationProbeMethod = "GET";
  // 1500 ms is written as "1.5s", in the largest unit that fits, and the minute below as "1m0s",
  // with its zero seconds kept.
  c.UtilizationProbeTimeout = Duration{1500 * Duration::kMillisecond};
  c.UtilizationProbeInterval = Duration{Duration::kMinute};
  c.UtilizationProbeTLSVerify = true;
  EXPECT_EQ(Marshal(c).value(),
            R"({"agentId":0,"baseURL":"","latitude":0,"longitude":0,"ipv4":"","ipv6":"","cname":"","quellorHost":"",)"
            R"("quellorPort":0,"maxMbpsHard":0,"nics":"","utilizationProbeURL":"http://127.0.0.1/util",)"
            R"("utilizationProbeMethod":"GET","utilizationProbeTimeout":"1.5s","utilizationProbeInterval":"1m0s",)"
            R"("utilizationProbeTLSVerify":true,"secureCreateFSPerms":false,"secureCreateFSGroup":""})");
}

// Only the presence of an error crosses the wire: null for none, {} for one. The text is dropped,
// so a receiver has the result and status to go by.
TEST(Agents, CommandErrorIsNullOrAnEmptyObject) {
  Command c;
  c.Command = "status";
  c.TraceID = "t-1";
  c.AgentID = 7;
  c.Result = "ok";
  EXPECT_EQ(Marshal(c).value(),
            R"({"command":"status","traceID":"t-1","agentId":7,"result":"ok","status":0,"error":null})");
  // The text is made to look sensitive. Since the document below is compared exactly, any part of
  // it that reached the JSON would fail the test.
  c.Error = helpers::Error::New("password=hunter2 rejected");
  c.Status = 1;
  EXPECT_EQ(Marshal(c).value(),
            R"({"command":"status","traceID":"t-1","agentId":7,"result":"ok","status":1,"error":{}})");
  // traceID, agentId and result are left out of the input on purpose: a partial document still
  // decodes, and a null error leaves Error testing as false.
  auto back = Unmarshal<Command>(R"({"command":"ls","status":2,"error":null})");
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(back->Command, "ls");
  EXPECT_EQ(back->Status, 2);
  EXPECT_FALSE(back->Error);
}

TEST(Agents, HTTPRelay) {
  NATSHTTPRequest req;
  req.Method = "GET";
  req.URL = "http://127.0.0.1/status?a=1&b=2";
  req.Header = std::map<std::string, List<std::string>>{{"Accept", std::vector<std::string>{"*/*"}}};
  // Bytes travel as base64, so "hi" becomes "aGk=" in the document.
  req.Body = Bytes(std::string("hi"));
  // Written as the bare number 5000000000, in nanoseconds, and not as "5s" like the durations of
  // the configs.
  req.Timeout = Duration{5 * Duration::kSecond};
  const std::string want =
      R"({"method":"GET","url":"http://127.0.0.1/status?a=1\u0026b=2","header":{"Accept":["*/*"]},"body":"aGk=",)"
      R"("timeout":5000000000})";
  EXPECT_EQ(Marshal(req).value(), want);
  auto back = Unmarshal<NATSHTTPRequest>(want);
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(back->Timeout, req.Timeout);
  EXPECT_EQ(back->Body, req.Body);

  // The keys of the reply are spelled like the fields, with capitals, while those of the request
  // are in lower case. Header, Body and Trailer are unset and give null, but Error is plain text
  // and gives "".
  NATSHTTPResponse resp;
  resp.Status = "200 OK";
  resp.StatusCode = 200;
  resp.Proto = "HTTP/1.1";
  resp.ProtoMajor = 1;
  resp.ProtoMinor = 1;
  // Needs a signed field; the Int64 kind checked in TablesAndColumns is what lets -1 through.
  resp.ContentLength = -1;
  resp.TransferEncoding = std::vector<std::string>{"chunked"};
  EXPECT_EQ(Marshal(resp).value(),
            R"({"Status":"200 OK","StatusCode":200,"Proto":"HTTP/1.1","ProtoMajor":1,"ProtoMinor":1,"Header":null,)"
            R"("Body":null,"Error":"","ContentLength":-1,"TransferEncoding":["chunked"],"Uncompressed":false,)"
            R"("Trailer":null})");
}

TEST(Agents, PingAndFeatures) {
  // Members are filled by position, so this line and the expected key order both rest on the order
  // in which Message declares them.
  Message m{ComponentType(kComponentAgent), "12-edge1", "host-a", true, "7.6.0"};
  EXPECT_EQ(Marshal(m).value(),
            R"({"Component":"agent","ComponentID":"12-edge1","Hostname":"host-a","Valid":true,"Version":"7.6.0"})");
  Features f{std::vector<QMOD>{{"geo", true}}, "tls,h2", true};
  EXPECT_EQ(Marshal(f).value(),
            R"({"qmods":[{"name":"geo","active":true}],"quellorFeatures":"tls,h2","TLSEnabled":true})");
}

TEST(Agents, ConvertQuellorState) {
  // The match is exact. "Running" differs only in case and "died, restarting" only in its missing
  // parentheses, yet both fall to the zero state, as does empty text.
  const struct {
    std::string_view text;
    QuellorState want;
  } cases[] = {
      {"running", QuellorState::Running},
      {"stopped", QuellorState::Stopped},
      {"starting", QuellorState::Starting},
      {"stopping", QuellorState::Stopping},
      {"died, (restarting)", QuellorState::DiedRestarting},
      {"Running", QuellorState{}},
      {"died, restarting", QuellorState{}},
      {"", QuellorState{}},
  };
  for (const auto& c : cases) {
    // A new agent for each row, so a state cannot carry over from the row before.
    Agent a;
    a.QuellorState = c.text;
    EXPECT_EQ(a.ConvertQuellorState(), c.want) << c.text;
  }
}

TEST(Agents, TokenType) {
  // 9 has no name and must give empty text rather than "unknown", which belongs to 0. The
  // formatter is held to the same answers as String.
  const struct {
    int v;
    std::string_view name;
  } cases[] = {{0, "unknown"}, {1, "system"}, {2, "shared"}, {3, "private"}, {9, ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(String(static_cast<TokenType>(c.v)), c.name) << c.v;
    EXPECT_EQ(fmt::format("{}", static_cast<TokenType>(c.v)), c.name) << c.v;
  }
  // A value without a name is still accepted and kept as it is; the decoder checks the range of
  // the type, not the list of names. 256 is one more than 8 bits can hold and fails.
  auto a = Unmarshal<Agent>(R"({"accessLevel":9})");
  ASSERT_TRUE(a.ok()) << a.err().text();
  EXPECT_EQ(static_cast<int>(a->AccessLevel), 9);
  EXPECT_FALSE(Unmarshal<Agent>(R"({"accessLevel":256})").ok());
}

TEST(Agents, BadInputIsRefused) {
  // Each message gives the kind found, the path to the key and the type wanted. The last row shows
  // that the path follows nested records: Agent.config.quellorPort, not just quellorPort.
  const struct {
    std::string_view json;
    std::string_view error;
  } cases[] = {
      {R"({"uptimeSeconds":"3600"})", "json: cannot unmarshal string into Agent.uptimeSeconds of type int"},
      {R"({"privateTokenId":1.5})",
       "json: cannot unmarshal number with a fraction into Agent.privateTokenId of type int"},
      {R"({"tags":{"id":1}})", "json: cannot unmarshal object into Agent.tags of type list"},
      {R"({"config":{"quellorPort":"80"}})",
       "json: cannot unmarshal string into Agent.config.quellorPort of type int"},
  };
  for (const auto& c : cases) {
    auto r = Unmarshal<Agent>(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.err().text(), c.error) << c.json;
  }
  // A state number without a name is not a decode error. It is kept, and shows only when turned
  // into text, as "Unknown".
  auto odd = Unmarshal<Agent>(R"({"state":8})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(NodeStateText(odd->State), "Unknown");
}

// The common members are not nested under a key of their own: they form the first keys of each
// report, in the same order, and the report's own keys follow.
TEST(Debug, SitsInlineAtTheHeadOfEveryReport) {
  const std::vector<JSONField>& common = Debug::Describe().json();
  const struct {
    const Description& d;
    std::string_view first_own;
  } cases[] = {
      {AgentDebug::Describe(), "id"},
      {RouterDebug::Describe(), "id"},
      {TulmarDebug::Describe(), "componentId"},
      {APIGWDebug::Describe(), "componentId"},
  };
  for (const auto& c : cases) {
    const std::vector<JSONField>& j = c.d.json();
    // Fatal, because the loop reads as many entries of j as common has and the check after it
    // reads one more.
    ASSERT_GT(j.size(), common.size()) << c.d.name();
    for (size_t i = 0; i < common.size(); ++i) EXPECT_EQ(j[i].key, common[i].key) << c.d.name() << " " << i;
    EXPECT_EQ(j[common.size()].key, c.first_own) << c.d.name();
  }
  // The outer braces are doubled and so literal, and the innermost pair takes the members: the
  // constant becomes a whole object.
  EXPECT_EQ(Marshal(Debug{}).value(), fmt::format("{{{}}}", kDebugMembers));
}

TEST(Debug, FilledCommonPart) {
  RouterDebug r;
  r.Version = "7.6.0";
  r.Revision = "abc123";
  // 1 << 20 is 1048576 and 3 << 20 is 3145728, the two memory figures that are not zero in the
  // document below.
  r.Memory.Alloc = 1 << 20;
  r.Memory.RSS = 3 << 20;
  r.GCQuantile = std::map<std::string, double>{{"0", 0}, {"0.25", 0}, {"0.5", 0}, {"0.75", 0}, {"1", 0}};
  r.CPUs = 4;
  r.CPUThreads = 9;
  r.CXXVersion = "gcc 12.2.0";
  r.Threads = 7;
  r.NatsConnected = true;
  r.NatsMaxPayload = 1048576;
  r.NatsServers = std::vector<std::string>{"nats://n1:4222"};
  r.NatsNumSubscriptions = 3;
  r.NatsStatsInMsgs = 10;
  r.NatsStatsOutBytes = 2048;
  r.StartedTime = At(1709647629);
  r.Uptime = "60";
  r.DebugFetchDuration = "1.5ms";
  r.LogOutputs.Errors = std::vector<log::Msg>{{"boom", At(1709647630)}};
  // "value" is given before "from", but the map sorts its keys, so the document has "from" first.
  r.Configuration = std::map<std::string, Map<std::string, std::string>>{
      {"log-level", std::map<std::string, std::string>{{"value", "info"}, {"from", "default"}}}};
  r.Hostname = "h1";
  r.ID = 2;
  r.TulmarUID = "inst-1";
  r.RuleReloads = 4;
  r.Name = "r1";
  r.State = "Running";
  // Free-form JSON, which goes into the report as an array and not as a quoted string.
  r.RoutingRules = Any::FromNormalizedJSON(R"([{"id":1}])");
  // Integer keys are written as strings and ordered as text: "10" comes before "9", though 9 is
  // the smaller number.
  r.Tags = std::map<int64_t, std::string>{{10, "ten"}, {9, "nine"}};
  r.NameServers = std::map<std::string, bool>{{"ns1", true}};
  EXPECT_EQ(Marshal(r).value(),
            R"({"version":"7.6.0","revision":"abc123","memory":{"Alloc":1048576,"TotalAlloc":0,"Sys":0,)"
            R"("Lookups":0,"Mallocs":0,"Frees":0,"HeapAlloc":0,"HeapSys":0,"HeapIdle":0,"HeapInuse":0,)"
            R"("HeapReleased":0,"HeapObjects":0,"HeapReleasable":0,"MmapSys":0,"MmapBlocks":0,"StackInuse":0,)"
            R"("StackSys":0,"RSS":3145728,"MSpanInuse":0,"MSpanSys":0,"MCacheInuse":0,"MCacheSys":0,)"
            R"("BuckHashSys":0,"GCSys":0,"OtherSys":0,"NextGC":0,"LastGC":0,"PauseTotalNs":0,"PauseNs":null,)"
            R"("PauseEnd":null,"NumGC":0,"NumForcedGC":0,"GCCPUFraction":0,"BySize":null},)"
            R"("gcQuantile":{"0":0,"0.25":0,"0.5":0,"0.75":0,"1":0},"gcLast":0,"gcSum":0,)"
            R"("gcCount":0,"CPUs":4,"CPUThreads":9,"cxxVersion":"gcc 12.2.0","threads":7,"natsConnected":true,)"
            R"("natsMaxPayload":1048576,"natsServers":["nats://n1:4222"],"natsNumSubscriptions":3,"natsInMsgs":10,)"
            R"("natsOutMsgs":0,"natsInBytes":0,"natsOutBytes":2048,"natsReconnects":0,)"
            R"("startedTime":"2024-03-05T14:07:09Z","uptime":"60","debugFetchDuration":"1.5ms",)"
            R"("logOutputs":{"errors":[{"Msg":"boom","Timestamp":"2024-03-05T14:07:10Z"}],"warnings":null,)"
            R"("infos":null,"debugs":null},"configuration":{"log-level":{"from":"default","value":"info"}},)"
            R"("hostname":"h1","id":2,"tulmarUID":"inst-1","rRuleReloads":4,"name":"r1","staticTags":null,)"
            R"("state":"Running","config":)" + std::string(kRouterConfig) +
                R"(,"routingRules":[{"id":1}],"endpoints":null,"tags":{"10":"ten","9":"nine"},)"
                R"("nameServers":{"ns1":true},"grpcHealth":null})");

  // A router's report reads back through the same inline keys.
  auto back = Unmarshal<RouterDebug>(R"({"version":"7.5.0","CPUs":2,"rRuleReloads":5,"endpoints":{"b":1,"a":2}})");
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(back->Version, "7.5.0");
  EXPECT_EQ(back->CPUs, 2);
  EXPECT_EQ(back->RuleReloads, 5);
  // The input had b before a. A free-form value comes back with its keys sorted, so equal objects
  // give equal text whatever order they arrived in.
  EXPECT_EQ(back->Endpoints.json(), R"({"a":2,"b":1})");
}

TEST(Debug, ReportsOfEachComponentType) {
  AgentDebug a;
  a.ID = 3;
  a.Name = "edge1";
  a.Deployments = std::map<int64_t, QTXDeploy>{{5, QTXDeploy{}}};
  a.StaticTags = std::vector<std::string>{"eu"};
  a.Mbps = 120;
  a.Score = 0.5;
  // Nested records that have their own tests or are left empty are marshalled in place instead of
  // spelled out. This test thus fixes their keys and position, not their contents.
  EXPECT_EQ(Marshal(a).value(),
            Doc(kDebugMembers, R"("id":3,"name":"edge1","tulmarUID":"","deployments":{"5":)" +
                                   Marshal(QTXDeploy{}).value() + R"(},"rootQTX":)" + Marshal(FileVersion{}).value() +
                                   R"(,"staticTags":["eu"],"state":"","config":)" + std::string(kAgentConfig) +
                                   R"(,"rootReloads":0,"statCount":0,"mbps":120,"score":0.5,"qtxReloads":0)"));

  TulmarDebug t;
  t.ComponentID = "c-1";
  t.State = "Running";
  t.PID = "4242";
  // Set so that databasePoolStats is not merely the default; the expectation marshals the same
  // member, so the two stay in step.
  t.DBStats.Connected = true;
  t.Events = std::map<std::string, List<EventDebug>>{{"agent", std::vector<EventDebug>{{"down", At(1709647629)}}}};
  EXPECT_EQ(Marshal(t).value(),
            Doc(kDebugMembers, R"("componentId":"c-1","state":"Running","lastReceivedPing":null,"tulmarUID":"",)"
                               R"("pid":"4242","queryStats":)" +
                                   Marshal(QueryStats{}).value() + R"(,"databasePoolStats":)" +
                                   Marshal(t.DBStats).value() +
                                   R"(,"events":{"agent":[{"Type":"down","At":"2024-03-05T14:07:09Z"}]})"));

  APIGWDebug g;
  g.LastPing = At(1709647629);
  g.Sessions = 3;
  g.PublicKeys = 1;
  // The timing is given four values but its JSON has three keys: the last, 1500000, must stay out
  // of the document.
  g.Stats.Subjects = std::map<std::string, SubjectTiming>{{"v1.tulmar.agent.all", {5, "1.5ms", "2ms", 1500000}}};
  EXPECT_EQ(Marshal(g).value(),
            Doc(kDebugMembers, R"("componentId":"","state":"","lastReceivedPing":"2024-03-05T14:07:09Z",)"
                               R"("sessions":3,"publicKeys":1,"apiInfo":{"Subjects":{"v1.tulmar.agent.all":)"
                               R"({"Requests":5,"ReqAvgDuration":"1.5ms","ReqLastDuration":"2ms"}}})"));
}

TEST(Debug, SystemDebug) {
  SystemDebug s;
  // An empty list that is present gives [], whereas the gateway, tulmar and router lists are left
  // unset and give null.
  s.Agent = EmptyList<AgentDebug>();
  // The values differ in type, a list of entries under one key and a plain message under the
  // other, so a reader must look at the value before using it. "Error" is written before "Info"
  // because keys are sorted.
  s.LastLogs = std::map<std::string, Any>{
      {"Info", MakeAny(List<ShortLogEntry>(std::vector<ShortLogEntry>{{1, "acme", "ops", "m", "t", At(0)}})).value()},
      {"Error", MakeAny(std::string("failed to read log entries")).value()},
  };
  EXPECT_EQ(Marshal(s).value(),
            R"({"agents":[],"apigws":null,"tulmar":null,"routers":null,"database":)" + Marshal(DBInfo{}).value() +
                R"(,"internalUsage":null,"lastLogs":{"Error":"failed to read log entries",)"
                R"("Info":[{"ID":1,"Org":"acme","Account":"ops","Msg":"m","TraceID":"t",)"
                R"("Created":"1970-01-01T00:00:00Z"}]},"configuration":null})");
}

TEST(HostFigures, KeysAreTheFieldNames) {
  CPUStats c;
  c.User = 10;
  c.Total = 100;
  c.CPUCount = 4;
  c.CPUPct = 42.5;
  EXPECT_EQ(Marshal(c).value(),
            R"({"User":10,"Nice":0,"System":0,"Idle":0,"Iowait":0,"Irq":0,"Softirq":0,"Steal":0,"Guest":0,)"
            R"("GuestNice":0,"Total":100,"CPUCount":4,"StatCount":0,"CPUPct":42.5})");
  MemStats m;
  // The largest unsigned 64-bit value, 2^64 - 1. It must appear with all its digits; passing
  // through a double would round it.
  m.Total = 18446744073709551615u;
  m.MemAvailableEnabled = true;
  EXPECT_EQ(Marshal(m).value(),
            R"({"Total":18446744073709551615,"Used":0,"Buffers":0,"Cached":0,"Free":0,"Available":0,"Active":0,)"
            R"("Inactive":0,"SwapTotal":0,"SwapUsed":0,"SwapCached":0,"SwapFree":0,"MemAvailableEnabled":true})");
  // The dot in the interface name is ordinary text and must come through unchanged.
  auto n = Unmarshal<NetStats>(R"({"NetInterfaces":[{"Name":"br-lan.10","RxBytes":5,"TxBytes":6}]})");
  ASSERT_TRUE(n.ok()) << n.err().text();
  EXPECT_EQ(*n, (NetStats{std::vector<NetIF>{{"br-lan.10", 5, 6}}}));
  EXPECT_EQ(Marshal(NetStats{}).value(), R"({"NetInterfaces":null})");
  EXPECT_FALSE(Unmarshal<NetIF>(R"({"RxBytes":-1})").ok()) << "a negative count into an unsigned field";
}

}  // namespace
}  // namespace tulmar::ds
