// The statistics API, the statistics by resource and GET /stats through
// the server's own dispatch rows on the real bus and PostgreSQL, played as
// the gateway: parameters and their refusals, and above all that a caller
// of one organisation never reads or deletes another's series, whatever
// filters it sends.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbl/quellorstat.h"
#include "monitoring/management.h"
#include "process_fixture.h"
#include "promtool_check.h"
#include "tags_fixture.h"
#include "tulmar/stats/stats.h"
#include "tulmar/routers/router.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar::testing {
namespace {

using helpers::Duration;
using Keys = std::set<std::string>;

// acme (3) owns private token 42 with agent 1 and router 3, QTX group 20
// and domain 30; globex (5) has agent 2 and router 4 on its token 41, QTX
// group 21 and domain 31. initech (6) sees nothing; root impersonates acme
// (s-root-imp, with a right row on agents) and initech. Tag 31 (acme) is on
// agent 1 and router 3, tag 30 (globex) on agent 2 and router 4.
constexpr std::string_view kStatsSQL = R"sql(
INSERT INTO orgs (id, name) VALUES (6, 'initech');
INSERT INTO private_tokens (id, name, token) VALUES (42, 'acme-own', 'pt-secret-42');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES
  ('privatetoken', 42, 1, 3), ('qtxgroup', 20, 1, 3), ('qtxgroup', 21, 1, 5),
  ('domain', 30, 1, 3), ('domain', 31, 1, 5), ('agent', 1, 1, 3), ('router', 3, 1, 3), ('agent', 2, 1, 5),
  ('router', 4, 1, 5);
INSERT INTO agents (id, name, private_token_id, state) VALUES (1, 'edge-acme', 42, 1), (2, 'edge-globex', 41, 1);
INSERT INTO routers (id, name, private_token_id, state) VALUES (3, 'rt-acme', 42, 1), (4, 'rt-globex', 41, 1);
INSERT INTO agent_tags (agent_id, tag_id) VALUES (1, 31), (2, 30);
INSERT INTO router_tags (router_id, tag_id) VALUES (3, 31), (4, 30);
INSERT INTO qtx_groups (id, name, deployed) VALUES (20, 'acme-www', false), (21, 'globex-www', false);
INSERT INTO domains (id, fqdn) VALUES (30, 'www.acme.test'), (31, 'www.globex.test');
INSERT INTO perms (resource_type, account_id, org_id, read, write) VALUES ('agent', 1, 3, true, false);
INSERT INTO sessions (id, uid, account_id, org_id, kind, impersonate, home_org_id, state_token,
                      id_p_refresh_token, expire) VALUES
  (130, 's-root-imp-initech', 1, 6, 1, true, 0, '', '', NOW() + interval '1 day');
)sql";

constexpr std::string_view kResetStatsSQL =
    "TRUNCATE quellor_stat, quellor_stat_descr, quellor_stat_values_1m, quellor_stat_values_10m, "
    "quellor_stat_values_1h, quellor_stat_values_1d, quellor_stat_values_1mo CASCADE";

const char* const kStatsHandlers[] = {
    "apiHandler.AllStats",          "apiHandler.DeleteStats",          "apiHandler.DescrStats",
    "apiHandler.RouterQuellorStats", "apiHandler.AgentQuellorStats",   "apiHandler.TagQuellorStats",
    "apiHandler.QTXGroupQuellorStats", "apiHandler.DomainQuellorStats"};

struct Counter {
  int64_t agent = 0, router = 0, qtxGroup = 0, domain = 0;
  std::string name, flag;
  double value = 0;
};

// Every series of the store, by organisation.
const Counter kAcmeCounters[] = {
    {1, 0, 0, 0, "CORE.cache_hit", "c", 10},
    {1, 0, 20, 0, "CORE.qtx_hits", "c", 4},
    {1, 0, 20, 30, "CORE.domain_hits", "c", 2},
    {0, 3, 0, 0, "Router.dns_queries", "g", 5},
};
const Counter kGlobexCounters[] = {
    {2, 0, 0, 0, "CORE.cache_hit", "c", 20},
    {2, 0, 21, 0, "CORE.qtx_hits", "c", 6},
    {2, 0, 21, 31, "CORE.domain_hits", "c", 3},
    {0, 4, 0, 0, "Router.dns_queries", "g", 7},
};

std::string KeyOf(int64_t agent, int64_t router, int64_t qtxGroup, int64_t domain, const std::string& name) {
  std::string k = agent != 0 ? fmt::format("a{}", agent) : fmt::format("r{}", router);
  if (qtxGroup != 0) k += fmt::format("/q{}", qtxGroup);
  if (domain != 0) k += fmt::format("/d{}", domain);
  return k + " " + name;
}

Keys KeysOf(std::initializer_list<const Counter*> counters) {
  Keys out;
  for (const Counter* c : counters) out.insert(KeyOf(c->agent, c->router, c->qtxGroup, c->domain, c->name));
  return out;
}

const Keys kAcme = KeysOf({&kAcmeCounters[0], &kAcmeCounters[1], &kAcmeCounters[2], &kAcmeCounters[3]});
const Keys kGlobex = KeysOf({&kGlobexCounters[0], &kGlobexCounters[1], &kGlobexCounters[2], &kGlobexCounters[3]});

Keys Union(const Keys& a, const Keys& b) {
  Keys out = a;
  out.insert(b.begin(), b.end());
  return out;
}

// The series of a reply; fails the test when RespData is no list.
Keys SeriesOf(const nlohmann::json& reply) {
  Keys out;
  const nlohmann::json& data = reply["RespData"];
  EXPECT_TRUE(data.is_array()) << reply.dump();
  if (!data.is_array()) return out;
  for (const nlohmann::json& s : data)
    out.insert(KeyOf(s.value("agentId", int64_t{0}), s.value("routerId", int64_t{0}), s.value("qtxGroupId", int64_t{0}),
                     s.value("domainId", int64_t{0}), s.value("name", std::string())));
  return out;
}

class StatsAPITest : public APIBusTest {
 protected:
  static void SetUpTestSuite() {
    APIBusTest::SetUpTestSuite();
    if (auto done = testsupport::QueryValue(Conninfo(), std::string(kStatsSQL)); !done.ok()) {
      seedError_ = done.err().text();
      return;
    }
    // With a router handler, for the routing health of live router sessions.
    server_ = SuiteServer();
    UseServer(server_.get());
    for (const char* name : kStatsHandlers) ServeRow(name);
  }
  static void TearDownTestSuite() {
    CloseServer(server_);
    APIBusTest::TearDownTestSuite();
  }
  void SetUp() override {
    APIBusTest::SetUp();
    ASSERT_TRUE(seedError_.empty()) << seedError_;
    ResetStore();
  }

  // The store afresh: every series above with one roll-up, so that the
  // summaries hold a point per series too.
  static void ResetStore(const std::vector<Counter>& extra = {}) {
    auto done = testsupport::QueryValue(Conninfo(), std::string(kResetStatsSQL));
    ASSERT_TRUE(done.ok()) << done.err().text();
    std::map<std::pair<std::string, int64_t>, std::vector<ds::QuellorStatInternal>> reports;
    auto add = [&](const Counter& c) {
      ds::QuellorStatInternal s;
      s.AgentID = c.agent;
      s.RouterID = c.router;
      s.QTXGroupID = c.qtxGroup;
      s.DomainID = c.domain;
      s.Name = c.name;
      s.Flag = c.flag;
      s.Value = c.value;
      reports[c.agent != 0 ? std::pair{std::string("agent"), c.agent} : std::pair{std::string("router"), c.router}]
          .push_back(s);
    };
    for (const Counter& c : kAcmeCounters) add(c);
    for (const Counter& c : kGlobexCounters) add(c);
    for (const Counter& c : extra) add(c);
    const std::vector<ds::StatDescr> descr = {{"cache_hit", "Requests answered from the cache.", "c", "i"}};
    for (const auto& [who, counters] : reports)
      ASSERT_FALSE(db().QuellorStats.Insert(who.first, counters, descr)) << who.first << who.second;
    const Duration keep{1000 * Duration::kHour};
    ASSERT_FALSE(db().QuellorStats.AggregateStatistics(keep, keep, keep, keep, keep));
  }

  // An envelope with the statistics aggregation.
  static std::string Stats(std::string_view uid, std::map<std::string, std::string> query = {},
                           std::string aggr = "", int64_t id = 0, std::string_view method = "GET",
                           std::string_view trace = "trace-stats") {
    nlohmann::json e = nlohmann::json::parse(Envelope(uid, method, id, std::nullopt, std::move(query), trace));
    if (!aggr.empty()) e["aggr"] = aggr;
    return e.dump();
  }

  // The series still stored, whatever the caller saw.
  static Keys Stored() {
    const std::string rows = Value(
        "SELECT string_agg(CASE WHEN agent_id != 0 THEN 'a' || agent_id ELSE 'r' || router_id END || "
        "CASE WHEN qtx_group_id != 0 THEN '/q' || qtx_group_id ELSE '' END || "
        "CASE WHEN domain_id != 0 THEN '/d' || domain_id ELSE '' END || ' ' || name, ',') FROM quellor_stat");
    Keys out;
    for (size_t start = 0; start < rows.size();) {
      size_t comma = rows.find(',', start);
      if (comma == std::string::npos) comma = rows.size();
      out.insert(rows.substr(start, comma - start));
      start = comma + 1;
    }
    return out;
  }

  static inline std::string seedError_;
  static inline std::unique_ptr<Tulmar> server_;
};

// A payload that is no envelope: 400 with the decoder's message, which
// never quotes the payload.
TEST_F(StatsAPITest, PayloadThatIsNoRequestIsRefusedWithoutEcho) {
  const std::string payload = R"({"id": {"secret-bytes": 1}})";
  for (const char* name : kStatsHandlers) {
    const nlohmann::json reply = Call(name, payload);
    EXPECT_EQ(ReplyCode(reply), 400) << name << reply.dump();
    EXPECT_FALSE(Msg(reply).empty()) << name;
    EXPECT_EQ(Msg(reply).find("secret-bytes"), std::string::npos) << name << Msg(reply);
  }
}

TEST_F(StatsAPITest, ReadRefusesParametersItDoesNotKnow) {
  struct Case {
    std::map<std::string, std::string> query;
    std::string aggr;
    int code;
    std::string msg;
  };
  const Case cases[] = {
      {{{"ignore-rh", "false"}}, "", 400, "query failed: invalid filter specified"},
      {{{"ignore-rh", "TRUE"}}, "", 400, "query failed: invalid filter specified"},
      {{{"format", "json"}}, "", 400, "query failed: invalid format input: json"},
      {{}, "5m", 500, "query failed, wrong query parameters?"},
  };
  for (const char* name : {"apiHandler.AllStats", "apiHandler.AgentQuellorStats"}) {
    for (const Case& c : cases) {
      const nlohmann::json reply = Call(name, Stats("s-root", c.query, c.aggr));
      EXPECT_EQ(ReplyCode(reply), c.code) << name << " " << reply.dump();
      EXPECT_EQ(Msg(reply), c.msg) << name;
    }
  }
  // The delete shares the query building.
  const nlohmann::json reply = Call("apiHandler.DeleteStats", Stats("s-root", {{"format", "json"}}));
  EXPECT_EQ(Msg(reply), "query failed: invalid format input: json");
  EXPECT_EQ(Stored(), Union(kAcme, kGlobex));
}

// take=10 limits the points over all series; Count is the total before
// paging, also with "prom", whose text passes promtool.
TEST_F(StatsAPITest, ReadPagesPointsAndCountsThemAll) {
  std::vector<Counter> extra;
  for (int i = 0; i < 12; ++i) extra.push_back({1, 0, 0, 0, fmt::format("CORE.extra_{}", i), "c", double(i)});
  ResetStore(extra);
  const nlohmann::json paged = Call("apiHandler.AllStats", Stats("s-root", {{"take", "10"}}));
  ASSERT_EQ(ReplyCode(paged), 0) << paged.dump();
  EXPECT_EQ(paged["RespData"].size(), 10u);
  EXPECT_EQ(paged["Count"], 20);
  EXPECT_EQ(paged["Format"], "");

  const nlohmann::json prom =
      Call("apiHandler.AllStats", Stats("s-root", {{"format", "prom"}, {"ignore-rh", "true"}, {"take", "10"}}));
  ASSERT_EQ(ReplyCode(prom), 0) << prom.dump();
  EXPECT_EQ(prom["Count"], 20);
  EXPECT_EQ(prom["Format"], "prom");
  ASSERT_TRUE(prom["RespData"].is_string());
  const std::string text = prom["RespData"];
  EXPECT_NE(text.find("# TYPE quellor_zaruzivara_"), std::string::npos) << text;
  EXPECT_EQ(text.find("routing_health"), std::string::npos) << text;
  EXPECT_TRUE(testsupport::PromtoolCheck(text));
}

// The Prometheus read carries the routing health of the live router
// sessions unless ignore-rh=true; root acting for acme sees only router 3's.
TEST_F(StatsAPITest, RoutingHealthJoinsThePrometheusText) {
  auto live = [](const std::string& key, int64_t router, const std::string& url) {
    ds::RoutingHealth e;
    e.RouterID = router;
    e.DomainID = 30;
    e.Method = "GET";
    e.URL = url;
    e.State = ds::NodeState::Running;
    auto r = std::make_shared<Router>();
    r->routingHealth = {e};
    server_->rh->Put(key, r);
  };
  live("42-rt-acme", 3, "http://acme.tulmar.test/health");
  live("41-rt-globex", 4, "http://globex.tulmar.test/health");
  struct Case {
    std::string uid;
    std::map<std::string, std::string> query;
    bool acme, globex;
  };
  const Case cases[] = {
      {"s-root", {{"format", "prom"}}, true, true},
      {"s-root", {{"format", "prom"}, {"ignore-rh", "true"}}, false, false},
      {"s-root-imp", {{"format", "prom"}}, true, false},
      {"s-root-imp", {{"format", "prom"}, {"ignore-rh", "true"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid + (c.query.count("ignore-rh") ? " ignore-rh" : ""));
    const nlohmann::json reply = Call("apiHandler.AllStats", Stats(c.uid, c.query));
    ASSERT_EQ(ReplyCode(reply), 0) << reply.dump();
    ASSERT_TRUE(reply["RespData"].is_string()) << reply.dump();
    const std::string text = reply["RespData"];
    EXPECT_EQ(text.find("routing_health_status") != std::string::npos, c.acme || c.globex) << text;
    EXPECT_EQ(text.find("acme.tulmar.test") != std::string::npos, c.acme) << text;
    EXPECT_EQ(text.find("globex.tulmar.test") != std::string::npos, c.globex) << text;
    EXPECT_TRUE(testsupport::PromtoolCheck(text));
  }
  server_->rh->QuitRouter("42-rt-acme");
  server_->rh->QuitRouter("41-rt-globex");
}

// Whatever filters a caller of acme gives, on the current rows and the
// hourly summary, it reads and deletes only acme's series.
TEST_F(StatsAPITest, RestrictedCallerNeverReachesAnotherOrganisation) {
  struct Case {
    std::map<std::string, std::string> query;
    Keys read;
  };
  const Case cases[] = {
      {{}, kAcme},
      {{{"agent_id[neq]", "1"}}, KeysOf({&kAcmeCounters[3]})},
      {{{"router_id[gt]", "0"}}, KeysOf({&kAcmeCounters[3]})},
      {{{"agent_id", "2"}}, {}},
      {{{"router_id", "4"}}, {}},
  };
  for (const std::string aggr : {"", "1h"}) {
    for (const Case& c : cases) {
      const nlohmann::json reply = Call("apiHandler.AllStats", Stats("s-root-imp", c.query, aggr));
      ASSERT_EQ(ReplyCode(reply), 0) << reply.dump();
      EXPECT_EQ(SeriesOf(reply), c.read) << aggr << " " << nlohmann::json(c.query).dump();
      EXPECT_EQ(reply["Count"], c.read.size()) << aggr;
    }
  }
  for (const Case& c : cases) {
    ResetStore();
    const nlohmann::json reply = Call("apiHandler.DeleteStats", Stats("s-root-imp", c.query, "", 0, "DELETE"));
    ASSERT_EQ(ReplyCode(reply), 0) << reply.dump();
    EXPECT_EQ(reply["Count"], c.read.size()) << nlohmann::json(c.query).dump();
    EXPECT_EQ(reply["RespData"], "");
    Keys left = Union(kAcme, kGlobex);
    for (const std::string& k : c.read) left.erase(k);
    EXPECT_EQ(Stored(), left) << nlohmann::json(c.query).dump();
  }
}

// A filter on tags.id keeps selecting by router tags with agent_id=0: the
// restriction does not turn the read into an agent query.
TEST_F(StatsAPITest, RestrictionKeepsTheTagJoinOfTheQuery) {
  const nlohmann::json reply =
      Call("apiHandler.AllStats", Stats("s-root-imp", {{"tags.id", "31"}, {"agent_id", "0"}}));
  ASSERT_EQ(ReplyCode(reply), 0) << reply.dump();
  EXPECT_EQ(SeriesOf(reply), KeysOf({&kAcmeCounters[3]}));
}

// An organisation that sees no agents and no routers gets nothing, without
// the store being read: with the table gone the answer stays the same.
TEST_F(StatsAPITest, OrganisationSeeingNothingGetsNothingUnread) {
  ASSERT_EQ(Value("ALTER TABLE quellor_stat RENAME TO quellor_stat_away; SELECT 1"), "1");
  const nlohmann::json read = Call("apiHandler.AllStats", Stats("s-root-imp-initech"));
  const nlohmann::json prom = Call("apiHandler.AllStats", Stats("s-root-imp-initech", {{"format", "prom"}}));
  const nlohmann::json gone = Call("apiHandler.DeleteStats", Stats("s-root-imp-initech", {}, "", 0, "DELETE"));
  ASSERT_EQ(Value("ALTER TABLE quellor_stat_away RENAME TO quellor_stat; SELECT 1"), "1");
  EXPECT_EQ(read["RespData"], nlohmann::json::array()) << read.dump();
  EXPECT_EQ(read["Count"], 0);
  EXPECT_EQ(prom["RespData"], "") << prom.dump();
  EXPECT_EQ(prom["Format"], "prom");
  EXPECT_EQ(gone["Count"], 0) << gone.dump();
  EXPECT_EQ(Stored(), Union(kAcme, kGlobex));
}

TEST_F(StatsAPITest, UnrestrictedDeleteRemovesEverySeriesAndBucketWithoutAudit) {
  const nlohmann::json reply =
      Call("apiHandler.DeleteStats", Stats("s-root", {}, "", 0, "DELETE", "trace-delete-all"));
  ASSERT_EQ(ReplyCode(reply), 0) << reply.dump();
  EXPECT_EQ(reply["Count"], 8);
  EXPECT_EQ(Value("SELECT (SELECT count(*) FROM quellor_stat) + (SELECT count(*) FROM quellor_stat_values_1m) + "
                  "(SELECT count(*) FROM quellor_stat_values_10m) + (SELECT count(*) FROM quellor_stat_values_1h) + "
                  "(SELECT count(*) FROM quellor_stat_values_1d) + (SELECT count(*) FROM quellor_stat_values_1mo)"),
            "0");
  EXPECT_TRUE(AuditRows("trace-delete-all").empty());
}

TEST_F(StatsAPITest, DescriptionsOnlyForUnrestrictedCallers) {
  const nlohmann::json listed = Call("apiHandler.DescrStats", Stats("s-root"));
  ASSERT_EQ(ReplyCode(listed), 0) << listed.dump();
  EXPECT_EQ(listed["RespData"], nlohmann::json::parse(R"([{"name":"cache_hit","descr":"Requests answered from the )"
                                                      R"(cache.","flag":"c","format":"i"}])"));
  EXPECT_TRUE(listed["Count"].is_null());
  for (const char* uid : {"s-bob", "s-root-imp"}) {
    const nlohmann::json refused = Call("apiHandler.DescrStats", Stats(uid));
    EXPECT_EQ(ReplyCode(refused), 403) << uid;
    EXPECT_EQ(Msg(refused), "access denied") << uid;
  }
}

TEST_F(StatsAPITest, ManagementEndpointServesCurrentRows) {
  monitoring::Management m;
  m.Endpoints["GET /stats"] = [](monitoring::HTTPResponse& w, const monitoring::HTTPRequest& r) {
    api::MgmtHttpStatsHandler(api(), w, r);
  };
  const int port = FreePort();
  std::thread serving([&] { (void)m.Serve("127.0.0.1:" + std::to_string(port), nullptr); });
  auto get = [port](const std::string& path) { return HttpGet(port, path, false, std::chrono::seconds(60)); };
  // No content type of its own.
  monitoring::HTTPResponse direct;
  api::MgmtHttpStatsHandler(api(), direct, monitoring::HTTPRequest{"GET", "/stats", {}});
  EXPECT_EQ(direct.ContentType, "text/plain; charset=utf-8");

  for (const char* path : {"/stats", "/stats?format=xml"}) {
    auto r = get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    const nlohmann::json series = nlohmann::json::parse(r->body);
    nlohmann::json reply = nlohmann::json::object();
    reply["RespData"] = series;
    EXPECT_EQ(SeriesOf(reply), Union(kAcme, kGlobex)) << path;
    std::map<std::string, double> points;
    for (const nlohmann::json& s : series) {
      ASSERT_EQ(s["values"].size(), 1u) << s.dump();
      points[KeyOf(s["agentId"].get<int64_t>(), s["routerId"].get<int64_t>(), s["qtxGroupId"].get<int64_t>(),
                   s["domainId"].get<int64_t>(), s["name"].get<std::string>())] = s["values"][0]["value"].get<double>();
    }
    EXPECT_EQ(points["a1 CORE.cache_hit"], 10) << path;
    EXPECT_EQ(points["r4 Router.dns_queries"], 7) << path;
  }
  auto prom = get("/stats?format=prom");
  ASSERT_TRUE(prom);
  EXPECT_EQ(prom->status, 200);
  EXPECT_NE(prom->body.find("quellor_zaruzivara_core_cache_hit"), std::string::npos) << prom->body;
  EXPECT_EQ(prom->body.find("routing_health"), std::string::npos);
  EXPECT_TRUE(testsupport::PromtoolCheck(prom->body));

  ASSERT_TRUE(testsupport::QueryValue(Conninfo(), std::string(kResetStatsSQL)).ok());
  auto empty = get("/stats");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "[]");

  ASSERT_EQ(Value("ALTER TABLE quellor_stat RENAME TO quellor_stat_away; SELECT 1"), "1");
  auto failed = get("/stats");
  ASSERT_EQ(Value("ALTER TABLE quellor_stat_away RENAME TO quellor_stat; SELECT 1"), "1");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, R"({"error": "query failed, wrong query parameters?"})");

  m.Shutdown();
  serving.join();
}

// Router and agent statistics of a restricted caller: each named id must
// parse and be visible, and operator filters never widen the result.
TEST_F(StatsAPITest, ComponentStatsCheckNamedIdsAndStayInTheOrganisation) {
  struct Case {
    std::string handler;
    std::map<std::string, std::string> query;
    int code;
    std::string msg;
    Keys read;
  };
  const Keys acmeRouter = KeysOf({&kAcmeCounters[3]});
  const Keys acmeAgent = KeysOf({&kAcmeCounters[0]});
  const Case cases[] = {
      {"apiHandler.RouterQuellorStats", {{"router_id", "3,x"}}, 400,
       "not a valid router ID: x, failed to convert ID: invalid syntax", {}},
      {"apiHandler.RouterQuellorStats", {{"router_id", "4"}}, 400, "could not get router with id 4 from DB", {}},
      {"apiHandler.RouterQuellorStats", {}, 0, "", acmeRouter},
      {"apiHandler.RouterQuellorStats", {{"router_id", "3"}}, 0, "", acmeRouter},
      {"apiHandler.RouterQuellorStats", {{"router_id[neq]", "3"}}, 0, "", {}},
      {"apiHandler.RouterQuellorStats", {{"router_id[gt]", "3"}}, 0, "", {}},
      {"apiHandler.AgentQuellorStats", {{"agent_id", "1,x"}}, 400,
       "not a valid agent ID: x, failed to convert ID: invalid syntax", {}},
      {"apiHandler.AgentQuellorStats", {{"agent_id", "2"}}, 400, "could not get agent with id 2 from DB", {}},
      {"apiHandler.AgentQuellorStats", {}, 0, "", acmeAgent},
      {"apiHandler.AgentQuellorStats", {{"agent_id[neq]", "1"}}, 0, "", {}},
      {"apiHandler.AgentQuellorStats", {{"agent_id[gt]", "1"}}, 0, "", {}},
  };
  for (const Case& c : cases) {
    const nlohmann::json reply = Call(c.handler, Stats("s-root-imp", c.query));
    const std::string label = c.handler + " " + nlohmann::json(c.query).dump();
    EXPECT_EQ(ReplyCode(reply), c.code) << label << reply.dump();
    EXPECT_EQ(Msg(reply), c.msg) << label;
    if (c.code == 0) EXPECT_EQ(SeriesOf(reply), c.read) << label;
  }
  // An addressed router of another organisation is not found.
  EXPECT_EQ(ReplyCode(Call("apiHandler.RouterQuellorStats", Stats("s-root-imp", {}, "", 4))), 404);
}

// Unrestricted callers read every component's series without QTX group.
TEST_F(StatsAPITest, ComponentStatsOfUnrestrictedCallersLeaveGroupsOut) {
  struct Case {
    std::string handler;
    int64_t id;
    Keys read;
  };
  const Case cases[] = {
      {"apiHandler.RouterQuellorStats", 0, KeysOf({&kAcmeCounters[3], &kGlobexCounters[3]})},
      {"apiHandler.RouterQuellorStats", 4, KeysOf({&kGlobexCounters[3]})},
      {"apiHandler.AgentQuellorStats", 0, KeysOf({&kAcmeCounters[0], &kGlobexCounters[0]})},
      {"apiHandler.AgentQuellorStats", 2, KeysOf({&kGlobexCounters[0]})},
  };
  for (const Case& c : cases) {
    const nlohmann::json reply = Call(c.handler, Stats("s-root", {}, "1h", c.id));
    ASSERT_EQ(ReplyCode(reply), 0) << c.handler << reply.dump();
    EXPECT_EQ(SeriesOf(reply), c.read) << c.handler << " " << c.id;
  }
}

TEST_F(StatsAPITest, TagStats) {
  SetBobPerms(Rights(Without(TypesIn<ds::Tag>(), "agent")));
  struct Case {
    std::string uid;
    std::string method;
    int64_t id;
    std::map<std::string, std::string> query;
    int code;
    std::string msg;
    Keys read;
  };
  const Keys tagged = KeysOf({&kAcmeCounters[0], &kAcmeCounters[3], &kGlobexCounters[0], &kGlobexCounters[3]});
  const Case cases[] = {
      {"s-bob", "POST", 0, {}, 403, "access denied to agents", {}},
      {"s-root", "GET", 0, {}, 404, "id 0 not found", {}},
      {"s-root", "POST", 0, {{"tag_id", "3,abc"}}, 0, "", {}},
      {"s-root", "POST", 0, {}, 0, "", tagged},
      {"s-root", "POST", 0, {{"tag_id", "30"}}, 0, "", KeysOf({&kGlobexCounters[0], &kGlobexCounters[3]})},
      {"s-root", "GET", 31, {}, 0, "", KeysOf({&kAcmeCounters[0], &kAcmeCounters[3]})},
      {"s-root-imp", "POST", 0, {}, 0, "", kAcme},
      {"s-root-imp", "POST", 0, {{"tag_id", "30"}}, 0, "", {}},
  };
  for (const Case& c : cases) {
    const nlohmann::json reply = Call("apiHandler.TagQuellorStats", Stats(c.uid, c.query, "", c.id, c.method));
    const std::string label = c.uid + " " + std::to_string(c.id) + " " + nlohmann::json(c.query).dump();
    EXPECT_EQ(ReplyCode(reply), c.code) << label << reply.dump();
    EXPECT_EQ(Msg(reply), c.msg) << label;
    if (c.code != 0) continue;
    EXPECT_EQ(SeriesOf(reply), c.read) << label;
    EXPECT_EQ(reply["Count"], c.read.size()) << label;
  }
}

TEST_F(StatsAPITest, GroupAndDomainStats) {
  struct Case {
    std::string handler;
    std::string uid;
    int64_t id;
    int code;
    std::string msg;
    Keys read;
  };
  const Case cases[] = {
      {"apiHandler.QTXGroupQuellorStats", "s-root-imp-initech", 0, 404, "no qtxgroups found.", {}},
      {"apiHandler.QTXGroupQuellorStats", "s-root-imp", 0, 0, "", KeysOf({&kAcmeCounters[1], &kAcmeCounters[2]})},
      {"apiHandler.QTXGroupQuellorStats", "s-root-imp", 21, 404, "id 21 not found", {}},
      {"apiHandler.QTXGroupQuellorStats", "s-root", 0, 0, "",
       KeysOf({&kAcmeCounters[1], &kAcmeCounters[2], &kGlobexCounters[1], &kGlobexCounters[2]})},
      {"apiHandler.QTXGroupQuellorStats", "s-root", 21, 0, "", KeysOf({&kGlobexCounters[1], &kGlobexCounters[2]})},
      {"apiHandler.DomainQuellorStats", "s-root-imp-initech", 0, 404, "no domains found.", {}},
      {"apiHandler.DomainQuellorStats", "s-root-imp", 0, 0, "", KeysOf({&kAcmeCounters[2]})},
      {"apiHandler.DomainQuellorStats", "s-root", 0, 0, "", KeysOf({&kAcmeCounters[2], &kGlobexCounters[2]})},
      {"apiHandler.DomainQuellorStats", "s-root", 31, 0, "", KeysOf({&kGlobexCounters[2]})},
  };
  for (const Case& c : cases) {
    const nlohmann::json reply = Call(c.handler, Stats(c.uid, {}, "", c.id));
    const std::string label = c.handler + " " + c.uid + " " + std::to_string(c.id);
    EXPECT_EQ(ReplyCode(reply), c.code) << label << reply.dump();
    EXPECT_EQ(Msg(reply), c.msg) << label;
    if (c.code == 0) EXPECT_EQ(SeriesOf(reply), c.read) << label;
  }
}

}  // namespace
}  // namespace tulmar::tulmar::testing
