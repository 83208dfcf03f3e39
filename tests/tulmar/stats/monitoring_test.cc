// Monitoring data through the server's own subscriptions on the real bus and
// PostgreSQL, and through the management interface on loopback: the test
// plays the gateway on v1.tulmar.debug.internalmetrics and, with in-process
// responders, the agents, routers, a second server instance and the API
// gateways, which answer or stay silent. nats-timeout is 1 s.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "args/args.h"
#include "dbm/memdb.h"
#include "ds/debug.h"
#include "ds/json.h"
#include "fake_components.h"
#include "helpers/duration.h"
#include "helpers/time.h"
#include "monitoring/management.h"
#include "process_fixture.h"
#include "promtool_check.h"
#include "server_fixture.h"
#include "tags_fixture.h"
#include "tulmar/stats/monitoring.h"
#include "../dbl/dbl_test_util.h"
#include "tulmar/routers/router.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;
using nlohmann::json;

// On top of the tenancy: private token 71; agents 501 mon-answer (answers,
// stop routing, a configuration whose cname holds a quote, a backslash and
// a newline) and 502 mon-silent (ReadOnly, an unknown process state);
// routers 601 mon-route (answers), 602 mon-quiet (silent) and 603 mon-gone
// (answers after its row was deleted, when the test says so).
// Certificates: 701 database, 702 disk, 703 ACME failed with many days
// left, 704 ACME valid with an error text, 705 database with 12 h left, 706
// database past its end, 707 ACME without details. Domains 801 (with
// certificate 701) and 802; QTX groups 901 deployed and 902 undeployed, each
// with two per-agent states; gRPC plugins 31 and 32; a static tag 33, a
// locked account 34, a locked organisation 35; login sessions whose labels
// name the UI server, once inside a longer label.
constexpr std::string_view kMonitoringSQL = R"sql(
INSERT INTO private_tokens (id, name, token) VALUES (71, 'mon-t71', 'pt-secret-71');
INSERT INTO agents (id, name, private_token_id, state, stop_routing, quellor_state, quellor_version) VALUES
  (501, 'mon-answer', 71, 1, true, 'running', '2.4.1'), (502, 'mon-silent', 71, 4, false, 'odd', '');
INSERT INTO configs (id, type, flag, value) VALUES (501, 'agent', 'base-url', 'https://mon-answer.example'),
  (501, 'agent', 'latitude', '52.5'), (501, 'agent', 'longitude', '0.00001'),
  (501, 'agent', 'max-mbps-hard', '1000000'), (501, 'agent', 'cname', E'edge"q\\b\nn');
INSERT INTO routers (id, name, private_token_id, state) VALUES (601, 'mon-route', 71, 1), (602, 'mon-quiet', 71, 3),
  (603, 'mon-gone', 71, 1);
INSERT INTO configs (id, type, flag, value) VALUES (601, 'router', 'http-routing', 'true'),
  (601, 'router', 'latitude', '0.0001'), (601, 'router', 'ns', 'ns1.quellor.example');
INSERT INTO certificates_tls (id, name, sha, location_type, not_before, not_after) VALUES
  (701, 'mon-db', 'sha-701', 1, NOW() - interval '1 day', NOW() + interval '10 days 12 hours'),
  (702, 'mon-disk', 'sha-702', 2, NULL, NULL),
  (703, 'mon-acme-failed', 'sha-703', 3, NULL, NOW() + interval '60 days 12 hours'),
  (704, 'mon-acme-erred', 'sha-704', 3, NULL, NOW() + interval '30 days 12 hours'),
  (705, 'mon-db-ending', 'sha-705', 1, NULL, NOW() + interval '12 hours'),
  (706, 'mon-db-ended', 'sha-706', 1, NULL, NOW() - interval '2 days 12 hours'),
  (707, 'mon-acme-bare', 'sha-707', 3, NULL, NOW() + interval '30 days 12 hours');
INSERT INTO certificates_location_db VALUES (701, 'pem-701', 'key-701', true), (705, 'pem-705', 'key-705', true),
  (706, 'pem-706', 'key-706', true);
INSERT INTO certificates_location_disk (certificate_id, certificate_path, private_key_path) VALUES
  (702, '/etc/quellor-zaruzivara/edge.pem', '/etc/quellor-zaruzivara/edge.key');
INSERT INTO certificates_location_db_acme (certificate_id, acme_id, private_key, valid, state, retry_count, error,
  renewed_at) VALUES (703, 90, 'acme-key-703', true, 4, 3, '', NULL),
  (704, 90, 'acme-key-704', true, 3, 1, 'rate limited', '2026-12-01T10:00:00Z');
INSERT INTO domains (id, fqdn, created_at, updated_at) VALUES (801, 'www.mon.example', NOW(), NOW()),
  (802, 'cdn.mon.example', NOW(), NOW());
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES (701, 801, 'domain');
INSERT INTO qtx_groups (id, name, root, deployed) VALUES (901, 'mon-live', false, true), (902, 'mon-idle', true, false);
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) VALUES (901, 802), (901, 801), (902, 801);
INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, retries) VALUES
  (901, 501, true, '', 0), (901, 502, false, 'no space left', 2), (902, 501, true, '', 0), (902, 502, true, 'x', 1);
INSERT INTO plugin_grpcs (id, name, uri, created_at, updated_at) VALUES
  (31, 'mon-geo', 'grpc://geo.quellor.example:9000', NOW(), NOW()),
  (32, 'mon-idle', 'grpc://idle.quellor.example:9000', NOW(), NOW());
INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES (33, 'mon-static', true, 0, NOW(), NOW());
INSERT INTO accounts (id, name, account_type, password, salt, attributes, locked) VALUES
  (34, 'mon-locked', 2, 'hash-of-locked', 'salt-of-locked', '{}', true);
INSERT INTO orgs (id, name, locked) VALUES (35, 'mon-locked-org', true);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token, id_p_refresh_token,
  expire, label) VALUES
  (120, 's-mon-ui', 1, 0, 1, false, 0, '', '', NOW() + interval '1 day', 'quellor-zaruzivara-ui'),
  (121, 's-mon-ui-long', 1, 0, 1, false, 0, '', '', NOW() + interval '1 day', 'x-quellor-zaruzivara-ui-y'),
  (122, 's-mon-inter-ui', 1, 0, 3, false, 0, '', '', NOW() + interval '1 day', 'quellor-zaruzivara-ui');
)sql";

// Far above the bus timeout of 1 s set for the server, because a snapshot is answered after the
// wait for silent components has run out.
constexpr Duration kMetricsWait{60 * Duration::kSecond};
constexpr std::string_view kOtherInstance = "tulmar-mon-other";

// Agent and router labels, as the snapshot writes them.
const std::set<std::string> kAgentLabels = {
    "name", "private_token_id", "access_level", "host", "state", "version", "revision", "cxx_version",
    "quellor_version", "base_url", "latitude", "longitude", "ipv4", "ipv6", "cname", "max_mbps_hard",
    "stop_routing"};
// 19 names, as against 17 for an agent. The entry tests at the end of the file check the same two
// sizes.
const std::set<std::string> kRouterLabels = {
    "name", "private_token_id", "access_level", "host", "state", "version", "revision", "cxx_version", "http",
    "https", "dns", "http_host", "https_host", "dns_host", "latitude", "longitude", "ipv4", "ipv6", "ns"};

// Returns a sorted set, so a comparison does not depend on the order of the members in the JSON
// text.
std::set<std::string> keysOf(const json& object) {
  std::set<std::string> out;
  for (const auto& [k, v] : object.items()) out.insert(k);
  return out;
}

// Gives the first element whose `key` equals `value`, or null. The pointer leads into `list` and
// is good as long as that JSON value lives. Elements without the key are passed over, since
// reading a missing key of a const object is not allowed.
const json* findBy(const json& list, std::string_view key, const json& value) {
  for (const auto& e : list)
    if (e.contains(key) && e[std::string(key)] == value) return &e;
  return nullptr;
}

// All tests share one server object, put together by hand from its bus, database, heartbeat store,
// router sessions and API handler. A test that changes shared rows, heartbeats or registered
// components puts them back, because the next one counts them.
class MonitoringTest : public APIBusTest {
 protected:
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    // From here on the first failure is kept in error_ and the set-up stops. SetUp then fails each
    // test with that text.
    error_ = SeedWithNatsTimeout(std::string(kMonitoringSQL), "1s");
    if (!error_.empty()) return;
    server_ = std::make_unique<Tulmar>();
    // The API handler below takes a reference to this connection, so it has to exist first.
    server_->nc = ConnectBus();
    if (server_->nc == nullptr) {
      error_ = "no server bus";
      return;
    }
    // The database report sizes the database by the handle's name.
    db().dbName = Value("SELECT current_database()");
    // The deleter does nothing because the handle belongs to the base fixture. The server shares
    // it and must not delete it when its last pointer goes.
    server_->dbl = std::shared_ptr<dbl::DBL>(&db(), [](dbl::DBL*) {});
    // A plain pointer to a static store. Tests write heartbeats and registrations straight into it
    // and the server reads them from there.
    server_->memdb = &store_;
    server_->rh = std::make_shared<RouterHandler>(server_.get());
    server_->componentID = "tulmar-mon-self";
    server_->hostname = "mon-host";
    server_->SetVersion("7.6.0");
    server_->apih = std::make_shared<apiHandler>(db(), *server_->nc, server_.get());
    // Comes after the members above are set, since messages may arrive as soon as the
    // subscriptions stand. A true result is an error.
    if (helpers::Error err = server_->Subscribe()) {
      error_ = err.text();
      return;
    }
    // Registers this server as an instance. It is the one counted when a test registers no other.
    store_.RegisterComponent(ds::kComponentTulmar, server_->componentID, server_->hostname);
    agents_ = std::make_unique<fakeComponents>();
    routers_ = std::make_unique<fakeComponents>();
    // Writes a report as JSON by its type description and sends it to the reply subject of the
    // request. remove_cvref_t is needed because the parameter type is a const reference, while the
    // description belongs to the bare type.
    auto publish = [](fakeComponents& fake, const qnats::Msg& m, const auto& report) {
      std::string out;
      (void)ds::AppendJSON(out, *ds::TypeOf<std::remove_cvref_t<decltype(report)>>(), &report);
      (void)fake.Bus().Publish(m.Reply, out);
    };
    // Components are addressed as token number, dash, name: agent mon-answer with token 71 is
    // "71-mon-answer".
    if (!agents_->Start("agent", {"71-mon-answer", "71-mon-silent"},
                        [publish](const std::string& key, const qnats::Msg& m) {
                          // The silent agent receives the request and sends nothing back, so the
                          // collection has to run into its timeout.
                          if (key != "71-mon-answer") return;
                          ds::AgentDebug report;
                          // Quote, backslash and newline in one name show whether the text is
                          // escaped on its way into JSON and into Prometheus labels.
                          report.Hostname = "edge-1\"\\\nhost";
                          report.Version = "3.1.0";
                          report.Revision = "r31";
                          report.CXXVersion = "gcc 12.2.0";
                          report.QTXReloads = 4;
                          publish(*agents_, m, report);
                        }) ||
        !routers_->Start("router", {"71-mon-route", "71-mon-quiet", "71-mon-gone"},
                         [publish](const std::string& key, const qnats::Msg& m) {
                           if (key == "71-mon-quiet") return;
                           // The row is deleted before the reply goes out, so by the time this
                           // report arrives its router is no longer stored.
                           if (key == "71-mon-gone" && dropGone_.load()) {
                             // The row goes while the fan-out still waits
                             // for the silent router.
                             (void)testsupport::QueryValue(Conninfo(), "DELETE FROM routers WHERE id = 603; SELECT 1");
                           }
                           ds::RouterDebug report;
                           report.Hostname = "router-host";
                           report.Version = "2.0.0";
                           publish(*routers_, m, report);
                         })) {
      error_ = "fake components did not start";
      return;
    }
    // The other instance and the gateway answer over a connection of their own, so their replies
    // cross the bus like those of separate processes.
    others_ = ConnectBus();
    if (others_ == nullptr) {
      error_ = "no responder bus";
      return;
    }
    auto other = others_->Subscribe(server_->sgen->TulmarDebug(std::string(kOtherInstance)), [](const qnats::Msg& m) {
      ds::TulmarDebug report;
      report.Hostname = "other-host";
      report.TulmarUID = "uid-of-db";
      // The configuration maps an option to its attributes, and the setting stands under "value".
      // The text starts out as "many", which is no number and must read as 0 in the snapshot.
      report.Configuration = std::map<std::string, ds::Map<std::string, std::string>>{
          {"acme-renew-retries", std::map<std::string, std::string>{{"value", otherRetries()}}}};
      // Two down, one failing and one restarted event for agents, one failing for qtx. The
      // snapshot has totals for down and failing, so the restarted one must add to neither.
      report.Events = std::map<std::string, ds::List<ds::EventDebug>>{
          {"agent", std::vector<ds::EventDebug>{{.Type = "down"}, {.Type = "down"}, {.Type = "failing"},
                                                {.Type = "restarted"}}},
          {"qtx", std::vector<ds::EventDebug>{{.Type = "failing"}}}};
      // 7 connections of which 3 are idle leave 4 acquired, the figure the snapshot test expects.
      report.DBStats.TotalConns = 7;
      report.DBStats.IdleConns = 3;
      report.DBStats.MaxConns = 20;
      std::string out;
      (void)ds::AppendJSON(out, *ds::TypeOf<ds::TulmarDebug>(), &report);
      (void)others_->Publish(m.Reply, out);
    });
    auto gateway = others_->Subscribe("v1.apigw.gw-mon-1.debug", [](const qnats::Msg& m) {
      ds::APIGWDebug report;
      report.Hostname = "gw-host";
      // One average can be read as a duration and one cannot. The first has to appear in the
      // snapshot, the second is left out with a log line.
      report.Stats.Subjects = std::map<std::string, ds::SubjectTiming>{
          {"v1.tulmar.tags.all", {.Requests = 3, .ReqAvgDuration = "1.5ms"}},
          {"v1.tulmar.domains.all", {.Requests = 1, .ReqAvgDuration = "soon"}}};
      std::string out;
      (void)ds::AppendJSON(out, *ds::TypeOf<ds::APIGWDebug>(), &report);
      (void)others_->Publish(m.Reply, out);
    });
    // The flush makes sure the bus knows both subscriptions before a test sends its first request.
    // Its result is true when it failed.
    if (!other.ok() || !gateway.ok() || others_->Flush()) error_ = "responders did not start";
    // A live router session holding a plugin's health, and one of a plugin
    // that is gone.
    auto session = std::make_shared<Router>();
    // Plugin 31 has a row and 99 has none, so of these two health entries one reaches the
    // snapshot.
    session->grpcHealth = {ds::PluginGRPCHealth{.RouterID = 601, .PluginGRPCID = 31, .LastReqError = "deadline"},
                           ds::PluginGRPCHealth{.RouterID = 601, .PluginGRPCID = 99, .Connected = true}};
    ds::RoutingHealth h;
    h.AgentID = 501;
    h.RouterID = 601;
    h.DomainID = 801;
    h.Method = "GET";
    h.URL = "https://mon-answer.example/health";
    h.ExpectedStatus = 200;
    h.Grace = true;
    session->routingHealth = {h};
    // Stored under the same token and name key by which the fake router is addressed.
    server_->rh->Put("71-mon-route", session);
  }
  static void TearDownTestSuite() {
    // The responders go first and then their connection. The server's connection is closed before
    // the server itself is destroyed, so that no message reaches a handler whose object is gone.
    // The base fixture, which holds the database, comes last.
    agents_.reset();
    routers_.reset();
    if (others_) others_->Close();
    others_.reset();
    if (server_ && server_->nc) server_->nc->Close();
    server_.reset();
    args::ResetForTesting();
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    // Repeats a failed suite set-up in each test, which then stops before it touches a half-built
    // server.
    ASSERT_TRUE(error_.empty()) << error_;
  }

  // Returns a copy made under the lock, because the responder reads the text from a bus callback
  // and not from the test's thread.
  static std::string otherRetries() {
    std::lock_guard lock(mu_);
    return otherRetries_;
  }
  static void setOtherRetries(std::string v) {
    std::lock_guard lock(mu_);
    otherRetries_ = std::move(v);
  }

  // The reply to `payload` on v1.tulmar.debug.internalmetrics.
  static json CallMetrics(const std::string& payload) {
    qnats::Msg m;
    helpers::Error err =
        Bus().Request("v1.tulmar.debug.internalmetrics", payload, &m, Bus().NewRespInbox(), kMetricsWait);
    // An ASSERT cannot be used in a function that returns a value. After a failed request the code
    // goes on with whatever data the message has.
    EXPECT_FALSE(err) << err.text();
    // Parsing without exceptions: text that is no JSON gives a discarded value, which the checks
    // of the caller then refuse.
    return json::parse(m.Data, nullptr, false);
  }
  // A system administrator's snapshot through the API.
  static json Snapshot(std::string_view trace) {
    json reply = CallMetrics(Envelope("s-root", "GET", 0, std::nullopt, {}, trace));
    // The reply is cut to 500 characters in the failure text, as a snapshot is long.
    EXPECT_EQ(ReplyCode(reply), 0) << reply.dump().substr(0, 500);
    // An empty format stands for JSON. The Prometheus form names itself, see
    // ManagementEndpointAndFormats.
    EXPECT_EQ(reply.value("Format", "?"), "");
    return reply["RespData"];
  }

  static inline std::string error_;
  static inline dbm::MemoryDB store_;
  static inline std::unique_ptr<Tulmar> server_;
  static inline std::unique_ptr<fakeComponents> agents_, routers_;
  static inline std::shared_ptr<qnats::NatsWrapper> others_;
  // Set by the test and read in the router responder's callback, hence atomic.
  static inline std::atomic<bool> dropGone_{false};
  static inline std::mutex mu_;
  static inline std::string otherRetries_ = "many";
};

TEST_F(MonitoringTest, RefusedCalls) {
  struct Case {
    std::string name, payload;
    int code;
    // The start of the message, not all of it. An empty one fits every message, so for the call
    // without a session the code alone decides.
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"organisation account", Envelope("s-bob", "GET", 0, std::nullopt, {}, "trace-mon-bob"), 403, "access denied"},
      {"impersonating administrator", Envelope("s-root-imp", "GET", 0, std::nullopt, {}, "trace-mon-imp"), 403,
       "access denied"},
      {"envelope not JSON", "not an envelope {", 400, "request invalid, "},
      {"no session", Envelope("", "GET", 0, std::nullopt, {}, "trace-mon-nosession"), 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of earlier calls, so that the list checked below belongs to this call.
    agents_->Clear();
    json got = CallMetrics(c.payload);
    EXPECT_EQ(ReplyCode(got), c.code) << got.dump();
    EXPECT_TRUE(Msg(got).starts_with(c.msg)) << Msg(got);
    // The refusal has to come before the fan-out: no agent may have been asked for its report.
    EXPECT_TRUE(agents_->Received().empty());
  }
}

TEST_F(MonitoringTest, SnapshotOfComponentsAndResources) {
  // The last argument is the 12.5 Mbit/s figure expected below, and the time 1796000000 is the
  // 2026-11-30T00:53:20Z of lastHeartBeat.
  store_.WriteAgentHB("mon-answer", 71, 60, ds::NodeState::Running, helpers::Time::FromUnix(1796000000), 12.5);
  store_.RegisterComponent(ds::kComponentAPIGW, "gw-mon-1", "gw-host");
  // Registered, but nothing subscribes to its debug subject, so it stays silent. It must still be
  // listed and counted.
  store_.RegisterComponent(ds::kComponentAPIGW, "gw-mon-silent", "gw-host-2");
  store_.RegisterComponent(ds::kComponentTulmar, std::string(kOtherInstance), "other-host");
  // The calls before have written their entries (an entry is written after
  // its reply, on the call's worker).
  if (server_->apiCalls) server_->apiCalls->Drain();
  const int64_t audit = std::stoll(Value("SELECT count(*) FROM log_entries"));
  // The sum of stored agents and routers, taken before and after the call, shows that a snapshot
  // adds and removes none.
  const std::string rowsSQL = "SELECT (SELECT count(*) FROM agents) + (SELECT count(*) FROM routers)";
  const int64_t rows = std::stoll(Value(rowsSQL));
  LogCapture log;
  json snap = Snapshot("trace-mon-all");
  // The extra components are taken out before the first check that can end the test.
  // RouterRowGoneAndNoGateway counts on finding no gateway and one instance.
  store_.DeleteComponent(ds::kComponentAPIGW, {"gw-mon-1", "gw-mon-silent"});
  store_.DeleteComponent(ds::kComponentTulmar, {std::string(kOtherInstance)});
  ASSERT_TRUE(snap.is_object()) << snap.dump().substr(0, 500);
  // A component that does not answer is no failure of the collection: the flag stays true although
  // an agent, a router and a gateway were silent.
  EXPECT_EQ(snap["dataCollectionSuccessful"], true);
  // Silent components keep the fan-out waiting for its 1 s.
  EXPECT_GE(snap["dataCollectionDuration"].get<int64_t>(), 900 * Duration::kMillisecond);
  // Nothing written.
  EXPECT_EQ(std::stoll(Value("SELECT count(*) FROM log_entries")), audit);
  EXPECT_EQ(std::stoll(Value(rowsSQL)), rows);

  // Agents in stored order, answered or not.
  json agents = snap["agents"];
  ASSERT_EQ(agents.size(), 2u) << agents.dump();
  json answered = agents[0];
  EXPECT_EQ(answered["id"], 501);
  // The entry's own name carries the token number in front. The name label in its information does
  // not.
  EXPECT_EQ(answered["name"], "71-mon-answer");
  EXPECT_EQ(answered["mbps"], 12.5);
  EXPECT_EQ(answered["lastHeartBeat"], "2026-11-30T00:53:20Z");
  EXPECT_EQ(answered["maxMbps"], 1000000);
  EXPECT_EQ(answered["stopRouting"], true);
  // The stored text "running" gives 1. The other agent's "odd" is no known state and gives 0.
  EXPECT_EQ(answered["quellorState"], 1);
  EXPECT_EQ(answered["totalQTXReloads"], 4);
  EXPECT_EQ(answered["accessLevel"], 0);
  json info = answered["information"];
  EXPECT_EQ(keysOf(info), kAgentLabels);
  EXPECT_EQ(info["name"], "mon-answer");
  EXPECT_EQ(info["private_token_id"], "71");
  EXPECT_EQ(info["access_level"], "private");
  EXPECT_EQ(info["host"], "edge-1\"\\\nhost");
  EXPECT_EQ(info["state"], "running");
  EXPECT_EQ(info["version"], "3.1.0");
  EXPECT_EQ(info["cxx_version"], "gcc 12.2.0");
  EXPECT_EQ(info["quellor_version"], "2.4.1");
  EXPECT_EQ(info["latitude"], "52.5");
  // Stored as 0.00001. Small and large numbers take the exponent form, here 1e-05 and 1e+06 for
  // 1000000, while 0.0001 on the router below keeps its plain form.
  EXPECT_EQ(info["longitude"], "1e-05");
  EXPECT_EQ(info["max_mbps_hard"], "1e+06");
  // After parsing, the quote, the backslash and the newline are back as they were stored, so they
  // were escaped correctly in the reply.
  EXPECT_EQ(info["cname"], "edge\"q\\b\nn");
  EXPECT_EQ(info["stop_routing"], "true");
  // An agent without an answer keeps what its row says, such as the state. What a live report
  // would bring, host and version, is empty.
  json silent = agents[1];
  EXPECT_EQ(silent["id"], 502);
  EXPECT_EQ(silent["name"], "71-mon-silent");
  EXPECT_EQ(silent["state"], 4);
  EXPECT_EQ(silent["quellorState"], 0);
  EXPECT_EQ(silent["mbps"], 0);
  // No heartbeat was written for this agent, so its time is the zero time of year 1 and its rate
  // is 0.
  EXPECT_EQ(silent["lastHeartBeat"], "0001-01-01T00:00:00Z");
  // The label set is the same for a silent agent: unknown values are empty strings, not missing
  // names.
  EXPECT_EQ(keysOf(silent["information"]), kAgentLabels);
  EXPECT_EQ(silent["information"]["host"], "");
  EXPECT_EQ(silent["information"]["version"], "");
  EXPECT_EQ(silent["information"]["state"], "readonly");
  EXPECT_EQ(silent["information"]["stop_routing"], "false");
  EXPECT_EQ(snap["totalResources"]["agents_stop_routing"]["value"], 1);

  // Routers in the order their requests ended: the silent one last.
  json routers = snap["routers"];
  ASSERT_EQ(routers.size(), 3u) << routers.dump();
  // Its request ends with the timeout of 1 s, after the other two have answered.
  EXPECT_EQ(routers[2]["id"], 602);
  EXPECT_EQ(routers[2]["information"]["state"], "down");
  EXPECT_EQ(routers[2]["information"]["host"], "");
  // Looked up by id because the two answering routers may finish in either order.
  const json* route = findBy(routers, "id", 601);
  ASSERT_NE(route, nullptr);
  EXPECT_EQ((*route)["name"], "71-mon-route");
  EXPECT_EQ((*route)["httpEnabled"], true);
  EXPECT_EQ(keysOf((*route)["information"]), kRouterLabels);
  EXPECT_EQ((*route)["information"]["http"], "true");
  EXPECT_EQ((*route)["information"]["dns"], "false");
  EXPECT_EQ((*route)["information"]["latitude"], "0.0001");
  EXPECT_EQ((*route)["information"]["ns"], "ns1.quellor.example");
  EXPECT_EQ((*route)["information"]["host"], "router-host");

  // Server instances: this one, and one that reports a configuration and
  // events of its own.
  json instances = snap["tulmar"];
  ASSERT_EQ(instances.size(), 2u) << instances.dump().substr(0, 500);
  EXPECT_EQ(snap["totalResources"]["tulmar"]["value"], 2);
  const json* self = findBy(instances, "id", "tulmar-mon-self");
  ASSERT_NE(self, nullptr);
  // The component's kind, a dash and its id. The id itself begins with tulmar, so the word appears
  // twice.
  EXPECT_EQ((*self)["name"], "tulmar-tulmar-mon-self");
  EXPECT_EQ((*self)["information"]["state"], "running");
  EXPECT_EQ((*self)["information"]["host"], "mon-host");
  EXPECT_EQ(keysOf((*self)["information"]),
            (std::set<std::string>{"name", "host", "state", "version", "revision", "cxx_version", "db_uid"}));
  // Agent and router are listed with 0 even if nothing happened. Another kind, such as qtx below,
  // appears once it has events.
  EXPECT_EQ((*self)["totalDownEvents"], (json{{"agent", 0}, {"router", 0}}));
  EXPECT_EQ((*self)["totalFailingEvents"], (json{{"agent", 0}, {"router", 0}}));
  const json* other = findBy(instances, "id", std::string(kOtherInstance));
  ASSERT_NE(other, nullptr);
  // The reported setting "many" is not a whole number and counts as 0.
  EXPECT_EQ((*other)["certificatesMaxRenewalRetries"], 0);
  EXPECT_EQ((*other)["totalDownEvents"], (json{{"agent", 2}, {"router", 0}}));
  EXPECT_EQ((*other)["totalFailingEvents"], (json{{"agent", 1}, {"qtx", 1}, {"router", 0}}));
  // 7 connections in total less 3 idle ones.
  EXPECT_EQ((*other)["db"]["connectionsAcquiredCount"], 4);
  EXPECT_EQ((*other)["db"]["connectionsMax"], 20);
  EXPECT_EQ((*other)["db"]["uid"], "uid-of-db");
  EXPECT_EQ((*other)["information"]["db_uid"], "uid-of-db");

  // Gateways: the one that answers with one readable duration, and the
  // silent one.
  json gateways = snap["apiGws"];
  ASSERT_EQ(gateways.size(), 2u) << gateways.dump().substr(0, 500);
  // Counts registered gateways, whether they answered or not.
  EXPECT_EQ(snap["totalResources"]["api_gw"]["value"], 2);
  const json* gw = findBy(gateways, "id", "gw-mon-1");
  ASSERT_NE(gw, nullptr);
  EXPECT_EQ((*gw)["name"], "api-gw-gw-mon-1");
  EXPECT_EQ((*gw)["information"]["state"], "running");
  // 1.5ms is 1500000 ns. Comparing the whole object also proves that the subject with the
  // unreadable average "soon" is absent, its request count included.
  EXPECT_EQ((*gw)["stats"], (json{{"v1.tulmar.tags.all", {{"requests", 3}, {"average", 1500000}}}}));
  EXPECT_EQ(keysOf((*gw)["information"]),
            (std::set<std::string>{"name", "host", "state", "version", "revision", "cxx_version"}));
  EXPECT_TRUE(log.CountAtLeast("error whilst parsing average request duration for monitoring; ", 1) >= 1);
  const json* quiet = findBy(gateways, "id", "gw-mon-silent");
  ASSERT_NE(quiet, nullptr);
  EXPECT_EQ((*quiet)["information"]["state"], "down");

  // Certificates: the disk one counted only.
  json certs = snap["certificates"];
  std::map<int64_t, json> byID;
  // The ids are kept apart from byID, whose operator[] would add an empty entry when asked for an
  // id that is not there.
  std::set<int64_t> listed;
  for (const json& c : certs) {
    byID[c["id"].get<int64_t>()] = c;
    listed.insert(c["id"].get<int64_t>());
  }
  EXPECT_EQ(listed, (std::set<int64_t>{701, 703, 704, 705, 706, 707}));
  EXPECT_EQ(byID[701]["valid"], true);
  // Whole days: 10 days and a little under 12 hours give 10. The half day in the seeded end dates
  // keeps the figure steady while the tests run.
  EXPECT_EQ(byID[701]["remainingDays"], 10);
  EXPECT_EQ(byID[701]["renewalEnabled"], false);
  EXPECT_EQ(byID[701]["information"], (json{{"name", "mon-db"}, {"type", "Database"}}));
  EXPECT_NE(byID[701]["notBefore"], "0001-01-01T00:00:00Z");
  // With 12 hours left the certificate has not ended, but less than one full day is 0 days, and
  // that counts as not valid.
  EXPECT_EQ(byID[705]["valid"], false);
  EXPECT_EQ(byID[705]["remainingDays"], 0);
  EXPECT_EQ(byID[706]["valid"], false);
  EXPECT_LT(byID[706]["remainingDays"].get<int64_t>(), 0);
  // The row says valid and 60 days remain, so it is the failed ACME state that makes it invalid.
  // The same state gives the renewal error, as the error text is empty.
  EXPECT_EQ(byID[703]["valid"], false);
  EXPECT_EQ(byID[703]["hasRenewalError"], true);
  EXPECT_EQ(byID[703]["renewalRetryCount"], 3);
  EXPECT_EQ(byID[703]["renewalEnabled"], true);
  // The reverse case: the error text alone reports a renewal error and leaves the certificate
  // valid.
  EXPECT_EQ(byID[704]["valid"], true);
  EXPECT_EQ(byID[704]["hasRenewalError"], true);
  EXPECT_EQ(byID[704]["renewedAt"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(byID[704]["information"]["type"], "ACME-DB");
  // ACME details without their row read as empty ones: not valid.
  EXPECT_EQ(byID[707]["valid"], false);
  EXPECT_EQ(byID[707]["renewalEnabled"], true);
  EXPECT_EQ(byID[707]["hasRenewalError"], false);
  json totals = snap["totalResources"];
  // Certificates 701, 705 and 706. Ended ones are counted as well.
  EXPECT_EQ(totals["certificates_Database"]["value"], 3);
  EXPECT_EQ(totals["certificates_Disk"]["value"], 1);
  EXPECT_EQ(totals["certificates_ACME-DB"]["value"], 3);
  // The three ACME certificates 703, 704 and 707, whatever state they are in.
  EXPECT_EQ(totals["certificates_renew_enabled"]["value"], 3);
  EXPECT_FALSE(totals.contains("certificates_Unknown"));
  EXPECT_EQ(totals["certificates_Disk"]["helpText"], "Total amount of Disk certificates in the system.");

  // Domains, QTX groups, plugins and their health.
  EXPECT_EQ(snap["domain"].size(), 2u);
  // Two domains are stored, and 801 alone has a certificate linked to it.
  EXPECT_EQ(totals["domains_with_certificate"]["value"], 1);
  const json* live = findBy(snap["qtxGroups"], "id", 901);
  const json* idle = findBy(snap["qtxGroups"], "id", 902);
  ASSERT_NE(live, nullptr);
  ASSERT_NE(idle, nullptr);
  // Both per-agent states count as matching. Agent 501 is the deployed one, and agent 502 with its
  // error text is the deployment error.
  EXPECT_EQ((*live)["totalMatchingAgents"], 2);
  EXPECT_EQ((*live)["totalDeployedAgents"], 1);
  EXPECT_EQ((*live)["totalDeploymentErrors"], 1);
  ASSERT_EQ((*live)["agentStates"].size(), 2u);
  EXPECT_EQ((*live)["agentStates"][1]["agentID"], 502);
  EXPECT_EQ((*live)["agentStates"][1]["retriesToDeploy"], 2);
  EXPECT_EQ(keysOf(json((*live)["domainIds"].get<std::set<int64_t>>())), keysOf(json(std::set<int64_t>{801, 802})));
  EXPECT_EQ((*live)["information"],
            (json{{"name", "mon-live"}, {"root", "false"}, {"track_latest", "false"}, {"deployed", "true"}}));
  // The undeployed group has two state rows in the table as well, yet none may be reported: the
  // list is null and the three counts are 0. Its domains are still listed.
  EXPECT_TRUE((*idle)["agentStates"].is_null()) << (*idle)["agentStates"];
  EXPECT_EQ((*idle)["totalMatchingAgents"], 0);
  EXPECT_EQ((*idle)["totalDeployedAgents"], 0);
  EXPECT_EQ((*idle)["totalDeploymentErrors"], 0);
  EXPECT_EQ((*idle)["domainIds"], json::array({801}));
  ASSERT_EQ(snap["grpcs"].size(), 2u);
  EXPECT_EQ(snap["grpcs"][0]["information"],
            (json{{"name", "mon-geo"}, {"url", "grpc://geo.quellor.example:9000"}, {"verify_tls", "false"}}));
  // The entry for plugin 99 is dropped because no such plugin is stored.
  ASSERT_EQ(snap["grpcHealths"].size(), 1u) << snap["grpcHealths"].dump();
  EXPECT_EQ(snap["grpcHealths"][0]["pluginGrpcId"], 31);
  // The text "deadline" in the last request error sets the request flag and must not spill over
  // into the connection flag.
  EXPECT_EQ(snap["grpcHealths"][0]["hasRequestError"], true);
  EXPECT_EQ(snap["grpcHealths"][0]["hasConnectionError"], false);
  ASSERT_EQ(snap["routingHealths"].size(), 1u);
  // All values in an information map are strings, so the status 200 and the flag true stand in
  // quotes.
  EXPECT_EQ(snap["routingHealths"][0]["information"],
            (json{{"method", "GET"}, {"url", "https://mon-answer.example/health"}, {"expected_status", "200"},
                  {"grace", "true"}}));

  // Flag counts and sessions, against the tables as they stand.
  EXPECT_EQ(totals["tags_static"]["value"], std::stoll(Value("SELECT count(*) FROM tags WHERE static")));
  EXPECT_EQ(totals["accounts_locked"]["value"], 1);
  EXPECT_EQ(totals["organizations_locked"]["value"], 1);
  // Sessions 120 and 121, the second with the label inside a longer one. Session 122 has the same
  // label but another kind and is left out.
  EXPECT_EQ(totals["sessions_ui"]["value"], 2);
  EXPECT_EQ(totals["sessions_api"]["value"], std::stoll(Value("SELECT count(*) FROM sessions WHERE kind = 2")));
  // User sessions without those of the UI, so no session is in both figures. The coalesce keeps
  // rows without a label, for which NOT LIKE alone would yield null and drop them.
  EXPECT_EQ(totals["sessions_user"]["value"],
            std::stoll(Value("SELECT count(*) FROM sessions WHERE kind = 1 AND coalesce(label, '') NOT LIKE "
                             "'%quellor-zaruzivara-ui%'")));
  // One "db_" entry per ordinary table, none for sequences or views.
  EXPECT_TRUE(totals.contains("db_agents"));
  EXPECT_TRUE(totals.contains("db_certificates_tls"));
  EXPECT_EQ(totals["db_agents"]["helpText"], "Total rows in the agents database table.");
  for (const auto& [name, v] : totals.items()) {
    if (!name.starts_with("db_")) continue;
    // Removes the three characters "db_" and asks the PostgreSQL catalogue for the kind of the
    // relation. "r" is an ordinary table.
    EXPECT_EQ(Value(fmt::format("SELECT relkind FROM pg_class WHERE relname = '{}' AND relnamespace = "
                                  "'public'::regnamespace",
                                  name.substr(3))),
              "r")
        << name;
  }

  // No secret of any kind.
  const std::string text = snap.dump();
  // Searches the whole text for token, password, salt and key values from the seeded rows, so it
  // does not matter under which field one would turn up.
  for (const char* secret : {"pt-secret-71", "hash-of-locked", "salt-of-locked", "key-701", "acme-key-703", "pem-701"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(MonitoringTest, RouterRowGoneAndNoGateway) {
  // Holds for the length of one snapshot, during which the responder for mon-gone deletes its own
  // row.
  dropGone_.store(true);
  json snap = Snapshot("trace-mon-gone");
  dropGone_.store(false);
  // The row is put back before the snapshot is looked at, so that the other tests find three
  // routers again even if a check fails here. The closing SELECT 1 gives the query a value to
  // return.
  ASSERT_EQ(Value("INSERT INTO routers (id, name, private_token_id, state) VALUES (603, 'mon-gone', 71, 1); SELECT 1"),
            "1");
  ASSERT_TRUE(snap.is_object());
  // With no stored record the name is made from token number 0 and an empty name, which leaves
  // "0-". The live part of the report is still shown, as the host below proves.
  const json* gone = findBy(snap["routers"], "name", "0-");
  ASSERT_NE(gone, nullptr) << snap["routers"].dump();
  EXPECT_EQ((*gone)["id"], 0);
  EXPECT_EQ((*gone)["information"]["host"], "router-host");
  // Without a gateway the list is an empty array and not null, and its count is present with 0.
  EXPECT_EQ(snap["apiGws"], json::array());
  EXPECT_EQ(snap["totalResources"]["api_gw"]["value"], 0);
  EXPECT_EQ(snap["totalResources"]["tulmar"]["value"], 1);
}

// Counts that fall to 0 stay in the snapshot: no disk certificate, no
// domain with a certificate. (A certificate of another location type never
// reaches the collection: the repository refuses to read such a row.)
TEST_F(MonitoringTest, CountsAtZero) {
  ASSERT_EQ(Value("DELETE FROM certificates_tls WHERE id = 702; "
                  "DELETE FROM certificates_resources WHERE certificate_id = 701; SELECT 1"),
            "1");
  // Called directly, without bus or session, so the result is the typed structure and not its JSON
  // text.
  auto got = RetrieveMonitoringData(*server_);
  // Restores the certificate and its link before the result is checked, since other tests count
  // them.
  ASSERT_EQ(Value("INSERT INTO certificates_tls (id, name, sha, location_type) VALUES (702, 'mon-disk', 'sha-702', 2); "
                  "INSERT INTO certificates_resources (certificate_id, resource_id, resource_type) VALUES "
                  "(701, 801, 'domain'); SELECT 1"),
            "1");
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_TRUE(got->DCSuccessful);
  const auto& totals = *got->TotalResources;
  const std::vector<std::pair<std::string, int64_t>> counts = {{"certificates_Disk", 0},
                                                               {"certificates_Database", 3},
                                                               {"certificates_ACME-DB", 3},
                                                               {"certificates_renew_enabled", 3},
                                                               {"domains_with_certificate", 0}};
  for (const auto& [name, value] : counts) {
    ASSERT_TRUE(totals.contains(name)) << name;
    EXPECT_EQ(totals.at(name).Value, value) << name;
  }
  EXPECT_EQ(totals.at("certificates_Disk").Help, "Total amount of Disk certificates in the system.");
  EXPECT_FALSE(totals.contains("certificates_Unknown"));
  ASSERT_TRUE(got->Certificates);
  // The same 6 as with the disk certificate present, because that one is counted but not listed.
  EXPECT_EQ(got->Certificates->size(), 6u);
}

// A snapshot that cannot be written as JSON (a heartbeat figure that is no
// number) fails both entry points with 500 and the reason.
TEST_F(MonitoringTest, JSONOutputFailure) {
  const helpers::Time last = helpers::Time::FromUnix(1796000000);
  // JSON has no way to write NaN, so the collection itself succeeds and the output step fails.
  store_.WriteAgentHB("mon-answer", 71, 60, ds::NodeState::Running, last, std::nan(""));
  LogCapture log;
  monitoring::HTTPResponse w;
  MgmtHttpMonitoringHandler(*server_, w, monitoring::HTTPRequest{"GET", "/internal-metrics", {}});
  const json reply = CallMetrics(Envelope("s-root", "GET", 0, std::nullopt, {}, "trace-mon-nan"));
  // The store is shared, so a proper figure goes back in before any check. Otherwise each later
  // snapshot would fail as well.
  store_.WriteAgentHB("mon-answer", 71, 60, ds::NodeState::Running, last, 12.5);

  const std::string reason = "json: unsupported value: NaN";
  EXPECT_EQ(w.Status, 500);
  // The HTTP side answers with a small JSON object holding the error, whatever the snapshot would
  // have looked like.
  EXPECT_EQ(w.Body, "{\"error\": \"failed to marshal monitoring data as JSON data: " + reason + "\"}");
  EXPECT_TRUE(log.WaitFor("^ERROR .*failed to marshal monitoring data as JSON data: " + reason)) << log.Text();
  EXPECT_EQ(ReplyCode(reply), 500) << reply.dump().substr(0, 300);
  // The same reason as over HTTP, with different words in front of it.
  EXPECT_EQ(Msg(reply), "failed to generate json monitoring output, " + reason);
}

// The read of the tags themselves: its first FROM names the table alone.
// The tag sub-rows of agents and routers read "FROM tags JOIN ...".
bool readsTagsTable(std::string_view sql) {
  const size_t from = sql.find("FROM ");
  if (from == std::string_view::npos) return false;
  // Skips the five characters of "FROM ", so the rest begins with the table's name.
  const std::string_view rest = sql.substr(from + 5);
  if (rest.starts_with("tags JOIN")) return false;
  // The name must be followed by the end, a blank or a line break. "FROM tags WHERE static" is a
  // match, while a longer table name that starts with tags is not.
  return rest == "tags" || rest.starts_with("tags ") || rest.starts_with("tags\n");
}

// Every read but that of the tags goes through: only its figure is missing,
// and both entry points still answer with success.
TEST_F(MonitoringTest, FailingReadLeavesItsFiguresOut) {
  // Wraps the pool of the shared handle, so statements the hook lets pass still run on the same
  // database.
  auto hooked = std::make_shared<dbl::testing::HookedPool>(db().db);
  // Guards the list below, because the hook runs on whichever thread issues a statement.
  std::mutex refusedMu;
  std::vector<std::string> refused;
  hooked->hook.fail = [&](std::string_view sql) {
    // An empty error lets the statement through.
    if (!readsTagsTable(sql)) return helpers::Error();
    std::lock_guard lock(refusedMu);
    refused.emplace_back(sql);
    return helpers::Error::New("statement refused for the test");
  };
  auto failing = std::make_shared<dbl::DBL>();
  // Same database name and same heartbeats as the usual handle, so the refused read is the one
  // difference.
  ASSERT_FALSE(failing->InitFromDB(hooked, db().dbName, false, db().heartbeats));
  const std::shared_ptr<dbl::DBL> kept = server_->dbl;
  server_->dbl = failing;
  LogCapture log;
  auto got = RetrieveMonitoringData(*server_);
  monitoring::HTTPResponse w;
  MgmtHttpMonitoringHandler(*server_, w, monitoring::HTTPRequest{"GET", "/internal-metrics", {}});
  // Back to the usual handle before the first check that can end the test. The hook refers to
  // locals of this test and must not be used after it.
  server_->dbl = kept;
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(w.Status, 200);
  EXPECT_NE(w.Body.find("\"dataCollectionSuccessful\":false"), std::string::npos) << w.Body.substr(0, 300);
  {
    std::lock_guard lock(refusedMu);
    // Proves that a statement was refused. Without this, a changed query text that the hook no
    // longer recognises would be harder to tell from a real fault.
    ASSERT_FALSE(refused.empty());
  }
  // The call as a whole succeeds and the flag alone tells that something is missing, so a reader
  // of the figures has to look at it.
  EXPECT_FALSE(got->DCSuccessful);
  const auto& totals = *got->TotalResources;
  // Left out altogether. A 0 would claim that there are no static tags.
  EXPECT_FALSE(totals.contains("tags_static"));
  for (const char* name : {"tulmar", "api_gw", "agents_stop_routing", "certificates_Database", "certificates_Disk",
                           "certificates_ACME-DB", "certificates_renew_enabled", "domains_with_certificate",
                           "accounts_locked", "organizations_locked", "sessions_user", "sessions_ui", "sessions_api",
                           "db_agents"})
    EXPECT_TRUE(totals.contains(name)) << name;
  // Checks that the lists are present before they are read below. This one ends the test because
  // reading an absent one is undefined.
  ASSERT_TRUE(got->Agents && got->Routers && got->QTXGroups && got->Certificates && got->Domains && got->GRPCs);
  EXPECT_EQ(got->Agents->size(), 2u);
  EXPECT_EQ(got->Routers->size(), 3u);
  EXPECT_EQ(got->QTXGroups->size(), 2u);
  EXPECT_EQ(got->Certificates->size(), 6u);
  EXPECT_EQ(got->Domains->size(), 2u);
  EXPECT_EQ(got->GRPCs->size(), 2u);
  // One line from the direct call and one from the management handler.
  EXPECT_GE(log.CountAtLeast("failed to retrieve tags for monitoring, error: statement refused for the test", 2), 2u);
}

TEST_F(MonitoringTest, ManagementEndpointAndFormats) {
  monitoring::Management m;
  m.Endpoints["GET /internal-metrics"] = [](monitoring::HTTPResponse& w, const monitoring::HTTPRequest& r) {
    MgmtHttpMonitoringHandler(*server_, w, r);
  };
  const int port = FreePort();
  // Serve blocks until Shutdown is called, hence a thread of its own, which is joined at the end
  // of the test.
  std::thread serving([&] { (void)m.Serve("127.0.0.1:" + std::to_string(port), nullptr); });
  // A long limit, since each answer takes at least as long as the wait for the silent components.
  auto get = [port](const std::string& path) { return HttpGet(port, path, false, std::chrono::seconds(60)); };
  monitoring::HTTPResponse direct;
  MgmtHttpMonitoringHandler(*server_, direct, monitoring::HTTPRequest{"GET", "/internal-metrics", {}});
  EXPECT_EQ(direct.Status, 200);
  // The body is JSON, yet the content type is plain text. The check pins this down.
  EXPECT_EQ(direct.ContentType, "text/plain; charset=utf-8");

  // The format is compared exactly: "prom" in small letters gives the Prometheus text, and "PROM",
  // "json" or no format at all give JSON.
  for (const char* path : {"/internal-metrics", "/internal-metrics?format=PROM", "/internal-metrics?format=json"}) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    json body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << path << ": " << r->body.substr(0, 300);
    EXPECT_EQ(body["agents"].size(), 2u) << path;
    EXPECT_TRUE(body["totalStates"].is_object()) << path;
  }
  auto prom = get("/internal-metrics?format=prom");
  ASSERT_TRUE(prom);
  EXPECT_EQ(prom->status, 200);
  EXPECT_NE(prom->body.find("quellor_zaruzivara_agent_info{"), std::string::npos) << prom->body.substr(0, 500);
  EXPECT_NE(prom->body.find("cxx_version=\"gcc 12.2.0\""), std::string::npos);
  EXPECT_TRUE(testsupport::PromtoolCheck(prom->body, {testsupport::kPromCounterWithoutTotal,
                                                       testsupport::kPromGaugeWithTotal,
                                                       testsupport::kPromGaugeWithCount,
                                                       testsupport::kPromDaysNotSeconds}));

  // The API's Prometheus form carries the same kind of text.
  json reply = CallMetrics(Envelope("s-root", "GET", 0, std::nullopt, {{"format", "prom"}}, "trace-mon-prom"));
  ASSERT_EQ(ReplyCode(reply), 0) << reply.dump().substr(0, 300);
  EXPECT_EQ(reply["Format"], "prom");
  // The Prometheus text travels as one JSON string and Format says so. A JSON snapshot is an
  // object with an empty Format.
  ASSERT_TRUE(reply["RespData"].is_string());
  EXPECT_NE(reply["RespData"].get<std::string>().find("quellor_zaruzivara_agent_info{"), std::string::npos);
  for (const char* format : {"PROM", "json"}) {
    json other = CallMetrics(Envelope("s-root", "GET", 0, std::nullopt, {{"format", format}}, "trace-mon-fmt"));
    EXPECT_EQ(other["Format"], "") << format;
    EXPECT_TRUE(other["RespData"].is_object()) << format;
  }

  // Ends Serve, so that the join below returns.
  m.Shutdown();
  serving.join();
}

// The formatters on their own: the in-memory heartbeat, the configuration
// value of the renewal retries, and float labels.
TEST(MonitoringFormat, ServerInstanceRetries) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  };
  // The whole text must be a whole number, with or without a sign: "+3" gives 3, while "7x" and
  // "1.5" give 0 and not a leading part. The last case has no configuration at all.
  const std::vector<Case> cases = {{"7", 7}, {"+3", 3}, {"-2", -2}, {"7x", 0}, {"", 0}, {"1.5", 0}, {std::nullopt, 0}};
  for (const Case& c : cases) {
    ds::TulmarDebug d;
    d.ComponentID = "tulmar-fmt";
    if (c.value)
      d.Configuration = std::map<std::string, ds::Map<std::string, std::string>>{
          {"acme-renew-retries", std::map<std::string, std::string>{{"value", *c.value}}}};
    const monitoring::Tulmar e = formatTulmarMonData(d);
    EXPECT_EQ(e.CertMaxRenewal, c.want) << c.value.value_or("(none)");
    EXPECT_EQ(e.Info->at("state"), "down");
    EXPECT_EQ(e.Name, "tulmar-tulmar-fmt");
  }
}

TEST(MonitoringFormat, AgentAndRouterFromRecords) {
  dbm::MemoryDB hb;
  // A figure of 99 but no time of the heartbeat. Such a record must count as no heartbeat, so the
  // rate stays 0.
  hb.WriteAgentHB("edge-a", 0, 5, ds::NodeState::Failing, std::nullopt, 99);
  ds::Agent a;
  a.ID = 5;
  a.Name = "edge-a";
  a.State = ds::NodeState::Failing;
  a.QuellorState = "died, (restarting)";
  a.Config.Latitude = 123456;
  a.Config.Longitude = -0.5;
  // Together with the 123456 above this marks both ways of writing a number: 123456 stays as it
  // is, 1e21 becomes "1e+21".
  a.Config.MaxMbpsHard = 1e21;
  const monitoring::Agent e = formatAgentMonData(hb, ds::AgentDebug{}, a);
  EXPECT_EQ(e.Name, "0-edge-a");
  EXPECT_EQ(e.Mbps, 0) << "no heartbeat time";
  EXPECT_TRUE(e.LastHB.IsZero());
  // The stored text "died, (restarting)" is matched as a whole, comma and brackets included.
  EXPECT_EQ(e.QuellorState, ds::QuellorState::DiedRestarting);
  // Token number 0 stands for system access, which also gives the 0 in front of the name. Agent
  // 501 with token 71 is private.
  EXPECT_EQ(e.Info->at("access_level"), "system");
  EXPECT_EQ(e.Info->at("state"), "failing");
  EXPECT_EQ(e.Info->at("latitude"), "123456");
  EXPECT_EQ(e.Info->at("longitude"), "-0.5");
  EXPECT_EQ(e.Info->at("max_mbps_hard"), "1e+21");
  EXPECT_EQ(e.Info->size(), 17u);

  ds::Router r;
  r.ID = 9;
  r.Name = "route-b";
  r.PrivateTokenID = 4;
  // A number outside the named states, which has to come out as "unknown".
  r.State = ds::NodeState(9);
  r.Config.DNSRouting = true;
  r.Config.Longitude = 1234567;
  // The heartbeat says Running, yet the state label follows the record. From the heartbeat the
  // entry takes the time.
  hb.SeedRouterHB("route-b", 4, ds::NodeState::Running, helpers::Time::FromUnix(1796000000));
  const monitoring::Router re = formatRouterMonData(hb, ds::RouterDebug{}, r);
  EXPECT_EQ(re.Name, "4-route-b");
  EXPECT_EQ(re.LastHB, helpers::Time::FromUnix(1796000000));
  EXPECT_TRUE(re.DNS);
  EXPECT_EQ(re.Info->at("state"), "unknown");
  EXPECT_EQ(re.Info->at("dns"), "true");
  // Seven digits before the point are enough for the exponent form, and no digit is lost.
  EXPECT_EQ(re.Info->at("longitude"), "1.234567e+06");
  EXPECT_EQ(re.Info->size(), 19u);
}

TEST(MonitoringFormat, CertificateEntries) {
  // A fixed present makes the remaining days exact, free of the clock.
  const helpers::Time now = helpers::Time::FromUnix(1796000000);
  // Builds a certificate that ends the given number of hours from `now`, negative for the past.
  // Without a number its end stays unset.
  auto cert = [&](ds::CertificateLocation type, std::optional<int64_t> endsInHours) {
    ds::CertificateTLS c;
    c.ID = 70;
    c.Name = "edge\"cert";
    c.LocationType = type;
    if (endsInHours) c.NotAfter = now.Add(*endsInHours * Duration::kHour);
    return c;
  };
  struct Case {
    std::string name;
    ds::CertificateTLS cert;
    int64_t days;
    // The last flag expects the error that certificateMonEntry hands back through its third
    // argument.
    bool valid, renew, unreadable;
    std::string type;
  };
  // Days are rounded down, also below zero: 36 h give 1, 12 h give 0, 100 h give 4, one hour past
  // the end gives -1 and 25 hours past it -2. Valid needs at least 1 day. An unset end gives 0
  // days and is not valid.
  const std::vector<Case> cases = {
      {"36 h left", cert(ds::CertificateLocation::Database, 36), 1, true, false, false, "Database"},
      {"12 h left", cert(ds::CertificateLocation::Database, 12), 0, false, false, false, "Database"},
      {"ended an hour ago", cert(ds::CertificateLocation::Database, -1), -1, false, false, false, "Database"},
      {"ended 25 h ago", cert(ds::CertificateLocation::Database, -25), -2, false, false, false, "Database"},
      {"no end", cert(ds::CertificateLocation::Database, std::nullopt), 0, false, false, false, "Database"},
      {"other location", cert(ds::CertificateLocation(7), 100), 4, true, false, false, "Unknown"},
      {"ACME without details", cert(ds::CertificateLocation::ACMEDB, 100), 4, false, true, true, "ACME-DB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helpers::Error unreadable;
    // An entry is returned in every case, even when the details cannot be read. The error comes in
    // addition to it and not in its place.
    const monitoring::Cert e = certificateMonEntry(c.cert, now, unreadable);
    EXPECT_EQ(e.RemainingDays, c.days);
    EXPECT_EQ(e.Valid, c.valid);
    EXPECT_EQ(e.RenewEnabled, c.renew);
    // Missing ACME details are reported through the separate error, not as a failed renewal.
    EXPECT_FALSE(e.HasRenewalError);
    EXPECT_EQ(e.RenewRetryCount, 0);
    EXPECT_EQ(static_cast<bool>(unreadable), c.unreadable);
    EXPECT_EQ(e.Info->at("type"), c.type);
    EXPECT_EQ(e.Info->at("name"), "edge\"cert");
  }
}

}  // namespace
}  // namespace tulmar::tulmar::testing
