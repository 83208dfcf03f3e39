// Statistics series and routing health as Prometheus text, with the names
// of agents, routers, domains and QTX groups read from the real tables.
// Every text must also pass promtool.

#include "tulmar/stats/quellorstat.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "../dbl/dbl_test_util.h"
#include "promtool_check.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "statement_recorder.h"

namespace tulmar::tulmar {
namespace {

using dbl::testing::HookedPool;
using helpers::Duration;

// Agent 5 "edge-5", agent 6 with a name that needs escaping, router 7
// "r7", router 8 (deleted by a test), domain 9, QTX group 11. Agent 3 has
// no row.
constexpr std::string_view kPromSeed = R"sql(
TRUNCATE agents, routers, domains, qtx_groups RESTART IDENTITY CASCADE;
INSERT INTO agents (id, name) VALUES (5, 'edge-5'), (6, E'e"d\\g\ne');
INSERT INTO routers (id, name) VALUES (7, 'r7'), (8, 'r8');
INSERT INTO domains (id, fqdn) VALUES (9, 'shop.example');
INSERT INTO qtx_groups (id, name, deployed) VALUES (11, 'www', false);
)sql";

// Identifiers for a test series or health row; a field left at 0 counts as not set and gives no
// label. Designated initialisers must name the fields in this declaration order, which is not the
// order of the labels in the output.
struct PromIDs {
  int64_t agent = 0, router = 0, qtxGroup = 0, domain = 0;
};

// Builds one series with a point per entry of values. Points get nothing but their Value, and an
// empty list gives a series without points, which the converter treats as a case of its own.
ds::QuellorStat Series(std::string name, std::string descr, std::string flag, PromIDs ids,
                       std::vector<double> values) {
  ds::QuellorStat s;
  s.AgentID = ids.agent;
  s.RouterID = ids.router;
  s.QTXGroupID = ids.qtxGroup;
  s.DomainID = ids.domain;
  s.Name = std::move(name);
  s.Descr = std::move(descr);
  s.Flag = std::move(flag);
  std::vector<ds::StatValue> points;
  for (double v : values) points.push_back(ds::StatValue{.Value = v});
  s.Values = std::move(points);
  return s;
}

// Builds one probe result. ids.qtxGroup is not carried over, so setting it here has no effect; the
// default URL and method serve the rows where those labels are not the point.
ds::RoutingHealth Health(PromIDs ids, ds::NodeState state, Duration probe, std::string url = "http://edge/health",
                         std::string method = "GET") {
  ds::RoutingHealth h;
  h.AgentID = ids.agent;
  h.RouterID = ids.router;
  h.DomainID = ids.domain;
  h.State = state;
  h.AvgProbeTime = probe;
  h.URL = std::move(url);
  h.Method = std::move(method);
  return h;
}

// Bus, pool, DBL and handler are built once and shared by the whole suite, while rows and the
// pool's hook are reset before each test. A test may therefore delete rows or make queries fail
// without disturbing the next one.
class PrometheusStatsTest : public testsupport::SchemaDatabaseTest {
 protected:
  // The base class goes first because the pool connects through Conninfo(). The real pool is
  // wrapped in a HookedPool, so a test can make chosen statements fail, and it reports to
  // statements_, so a test can count them. Without a bus no handler is made, and SetUp then fails
  // each test instead of dereferencing null.
  static void SetUpTestSuite() {
    SchemaDatabaseTest::SetUpTestSuite();
    bus_ = testing::ConnectBus();
    pool_ = std::make_shared<HookedPool>(
        std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(Conninfo(), 2, &statements_)));
    db_ = std::make_shared<dbl::DBL>();
    if (helpers::Error e = db_->InitFromDB(pool_, "test", false)) ADD_FAILURE() << e.text();
    if (bus_) api_ = std::make_unique<apiHandler>(*db_, *bus_);
  }
  // Runs against the order of construction: the handler was built on *db_ and *bus_, so it goes
  // before either of them, and the pool is released before the base class tears down its own
  // state.
  static void TearDownTestSuite() {
    api_.reset();
    if (bus_) bus_->Close();
    bus_.reset();
    db_.reset();
    pool_.reset();
    SchemaDatabaseTest::TearDownTestSuite();
  }
  // A null handler stops the test here, before its body runs. The hook is cleared because the pool
  // outlives the test that set it. The seed truncates before it inserts, so router 8 is back after
  // a test that deleted it; it runs over Conninfo(), not through pool_.
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    ASSERT_NE(api_, nullptr);
    pool_->hook = {};
    auto seeded = testsupport::QueryValue(Conninfo(), std::string(kPromSeed));
    ASSERT_TRUE(seeded.ok()) << seeded.err().text();
  }

  static std::string Convert(const std::vector<ds::QuellorStat>& series,
                             const std::vector<ds::RoutingHealth>& health = {}) {
    return api::ConvertToPrometheus(*api_, series, health);
  }

  static inline std::shared_ptr<qnats::NatsWrapper> bus_;
  static inline std::shared_ptr<HookedPool> pool_;
  static inline std::shared_ptr<dbl::DBL> db_;
  static inline std::unique_ptr<apiHandler> api_;
  // The pool keeps reporting to this recorder by address, so it has to live as long as pool_ does.
  static inline testsupport::StatementRecorder statements_{""};
};

// Compares whole texts, so spacing, label order and blank lines count too. The separator depends
// on the lookup: an identifier with a name is followed by a comma and a space, one without a name
// by a bare comma, as in agent_id="3",router_id="7", router_name="r7".
TEST_F(PrometheusStatsTest, SeriesGoldens) {
  struct Case {
    const char* what;
    std::vector<ds::QuellorStat> series;
    std::string want;
  };
  // Numbers keep all their digits: 123456 stays plain, 1234567 turns into 1.234567e+06. In a
  // shared family the first series sets help, raw name and type, so "g" on a.x does not change the
  // counter that A.x opened. Help texts escape backslash and newline, label values also the quote.
  // The ö is two bytes but gives one underscore. Its literal is split before the "e" because a \x
  // escape would otherwise take that letter as another hex digit.
  const Case cases[] = {
      {"name, help and a router's labels",
       {Series("Pool.Queue-Length", "Requests waiting", "g", {.router = 7}, {0.25})},
       "# HELP quellor_zaruzivara_pool_queue_length Requests waiting (Pool.Queue-Length)\n"
       "# TYPE quellor_zaruzivara_pool_queue_length gauge\n"
       "quellor_zaruzivara_pool_queue_length{router_id=\"7\", router_name=\"r7\"} 0.25\n\n"},
      {"empty description, unnamed agent beside a named router",
       {Series("CORE.cache_hit", "", "c", {.agent = 3, .router = 7}, {123456})},
       "# HELP quellor_zaruzivara_core_cache_hit  (CORE.cache_hit)\n"
       "# TYPE quellor_zaruzivara_core_cache_hit counter\n"
       "quellor_zaruzivara_core_cache_hit{agent_id=\"3\",router_id=\"7\", router_name=\"r7\"} 123456\n\n"},
      {"every kind named, in the label order agent, QTX group, router, domain",
       {Series("CORE.bytes_out", "Bytes sent", "c", {.agent = 5, .router = 7, .qtxGroup = 11, .domain = 9},
               {1234567})},
       "# HELP quellor_zaruzivara_core_bytes_out Bytes sent (CORE.bytes_out)\n"
       "# TYPE quellor_zaruzivara_core_bytes_out counter\n"
       "quellor_zaruzivara_core_bytes_out{agent_id=\"5\", agent_name=\"edge-5\", qtx_group_id=\"11\", "
       "qtx_group_name=\"www\", router_id=\"7\", router_name=\"r7\", domain_id=\"9\", "
       "domain_name=\"shop.example\"} 1.234567e+06\n\n"},
      {"no identifiers, only the first point, series without points left out",
       {Series("CORE.load", "Load", "g", {}, {1e-05, 7}), Series("CORE.load", "Load", "g", {.agent = 5}, {})},
       "# HELP quellor_zaruzivara_core_load Load (CORE.load)\n"
       "# TYPE quellor_zaruzivara_core_load gauge\n"
       "quellor_zaruzivara_core_load{} 1e-05\n\n"},
      {"a counter without points keeps its head",
       {Series("CORE.idle", "Idle", "g", {.agent = 5}, {})},
       "# HELP quellor_zaruzivara_core_idle Idle (CORE.idle)\n# TYPE quellor_zaruzivara_core_idle gauge\n\n"},
      // Two names that clean to one metric name form one family.
      {"one family per written name",
       {Series("A.x", "first", "c", {.agent = 5}, {1}), Series("a.x", "second", "g", {.router = 7}, {2}),
        Series("A-x", "third", "g", {}, {3})},
       "# HELP quellor_zaruzivara_a_x first (A.x)\n# TYPE quellor_zaruzivara_a_x counter\n"
       "quellor_zaruzivara_a_x{agent_id=\"5\", agent_name=\"edge-5\"} 1\n"
       "quellor_zaruzivara_a_x{router_id=\"7\", router_name=\"r7\"} 2\n"
       "quellor_zaruzivara_a_x{} 3\n\n"},
      {"escapes in names, help texts and label values; a character per underscore",
       {Series("Gr\xc3\xb6\xc3\x9f" "e.\"q\"\\n", "back\\slash\nnext", "g", {.agent = 6}, {-2.5})},
       "# HELP quellor_zaruzivara_gr__e__q__n back\\\\slash\\nnext (Gr\xc3\xb6\xc3\x9f" "e.\"q\"\\\\n)\n"
       "# TYPE quellor_zaruzivara_gr__e__q__n gauge\n"
       "quellor_zaruzivara_gr__e__q__n{agent_id=\"6\", agent_name=\"e\\\"d\\\\g\\ne\"} -2.5\n\n"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    const std::string text = Convert(c.series);
    EXPECT_EQ(text, c.want) << c.what;
    // Converting nothing gives an empty text, which is compared above but not handed to promtool.
    if (!text.empty()) {
      EXPECT_TRUE(testsupport::PromtoolCheck(text)) << c.what << "\n" << text;
    }
  }
}

// The flag is matched whole and by case: "c" and "g" alone give a type, while "C", "gauge" and the
// empty flag fall back to untyped.
TEST_F(PrometheusStatsTest, FlagsGiveTheType) {
  struct Case {
    std::string flag, type;
  };
  const Case cases[] = {{"c", "counter"}, {"g", "gauge"}, {"C", "untyped"}, {"gauge", "untyped"},
                        {"b", "untyped"}, {"q", "untyped"}, {"", "untyped"}};
  for (const Case& c : cases) {
    const std::string text = Convert({Series("CORE.thing", "A thing", c.flag, {.agent = 5}, {1})});
    // The newlines on both sides tie the match to one complete line, so a longer type or metric
    // name cannot pass.
    EXPECT_NE(text.find("\n# TYPE quellor_zaruzivara_core_thing " + c.type + "\n"), std::string::npos)
        << c.flag << "\n" << text;
    EXPECT_TRUE(testsupport::PromtoolCheck(text)) << text;
  }
}

TEST_F(PrometheusStatsTest, RoutingHealthFamilies) {
  const Duration ms{Duration::kMillisecond};
  // Only the Running row gives status 1; Failing, Down, ReadOnly and Locked all give 0. Probe
  // times come out in seconds: 3 * ms.ns / 2 is 1.5 ms and prints 0.0015, where writing 3 / 2
  // first would cut it to 1 ms in integer arithmetic. Two seconds plus 250 ms print 2.25.
  const std::vector<ds::RoutingHealth> health = {
      Health({.agent = 5, .router = 7, .domain = 9}, ds::NodeState::Running, Duration{3 * ms.ns / 2}),
      Health({.router = 7}, ds::NodeState::Failing, Duration{2 * Duration::kSecond + 250 * ms.ns}),
      Health({.agent = 3}, ds::NodeState::Down, Duration{0}),
      Health({}, ds::NodeState::ReadOnly, ms, "http://a/\"x\"", "HE\nAD"),
      Health({.router = 8}, ds::NodeState::Locked, ms),
  };
  const std::string text = Convert({Series("CORE.hits", "Hits", "c", {.agent = 5}, {4})}, health);
  // Series families come first, then status, then probe time, with rows in input order inside
  // each. The probe-time family leaves out url and method, so a row without identifiers has empty
  // braces there.
  const std::string want =
      "# HELP quellor_zaruzivara_core_hits Hits (CORE.hits)\n# TYPE quellor_zaruzivara_core_hits counter\n"
      "quellor_zaruzivara_core_hits{agent_id=\"5\", agent_name=\"edge-5\"} 4\n\n"
      "# HELP quellor_zaruzivara_routing_health_status Status of health probes of Quellor Traffic Routers\n"
      "# TYPE quellor_zaruzivara_routing_health_status gauge\n"
      "quellor_zaruzivara_routing_health_status{agent_id=\"5\", agent_name=\"edge-5\", router_id=\"7\", "
      "router_name=\"r7\", domain_id=\"9\", domain_name=\"shop.example\", url=\"http://edge/health\", "
      "method=\"GET\"} 1\n"
      "quellor_zaruzivara_routing_health_status{router_id=\"7\", router_name=\"r7\", url=\"http://edge/health\", "
      "method=\"GET\"} 0\n"
      "quellor_zaruzivara_routing_health_status{agent_id=\"3\", url=\"http://edge/health\", method=\"GET\"} 0\n"
      // No identifier labels: the url label opens the braces.
      "quellor_zaruzivara_routing_health_status{url=\"http://a/\\\"x\\\"\", method=\"HE\\nAD\"} 0\n"
      "quellor_zaruzivara_routing_health_status{router_id=\"8\", router_name=\"r8\", url=\"http://edge/health\", "
      "method=\"GET\"} 0\n"
      "\n"
      "# HELP quellor_zaruzivara_routing_health_last_probe_time Last health probe duration of Quellor Traffic "
      "Routers in seconds\n"
      "# TYPE quellor_zaruzivara_routing_health_last_probe_time gauge\n"
      "quellor_zaruzivara_routing_health_last_probe_time{agent_id=\"5\", agent_name=\"edge-5\", router_id=\"7\", "
      "router_name=\"r7\", domain_id=\"9\", domain_name=\"shop.example\"} 0.0015\n"
      "quellor_zaruzivara_routing_health_last_probe_time{router_id=\"7\", router_name=\"r7\"} 2.25\n"
      "quellor_zaruzivara_routing_health_last_probe_time{agent_id=\"3\"} 0\n"
      "quellor_zaruzivara_routing_health_last_probe_time{} 0.001\n"
      "quellor_zaruzivara_routing_health_last_probe_time{router_id=\"8\", router_name=\"r8\"} 0.001\n"
      "\n";
  EXPECT_EQ(text, want);
  EXPECT_TRUE(testsupport::PromtoolCheck(text)) << text;

  // Health alone: the two families and nothing before them.
  const std::string alone = Convert({}, {health[0]});
  // The two checks pin both ends of the text: no series head comes before the status family, and
  // the probe-time family with its blank line comes last.
  EXPECT_TRUE(alone.starts_with("# HELP quellor_zaruzivara_routing_health_status ")) << alone;
  EXPECT_TRUE(alone.ends_with("domain_name=\"shop.example\"} 0.0015\n\n")) << alone;
  EXPECT_TRUE(testsupport::PromtoolCheck(alone)) << alone;
}

// The sample lines of a text, each once: name and labels to how many times
// they came.
std::map<std::string, int> SampleKeys(const std::string& text) {
  std::map<std::string, int> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without a newline still counts; at then moves past the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Label lists contain spaces themselves, so the cut is at the last space, just before the
    // value. With the value gone, two lines that differ only in value share a key and are counted
    // as a duplicate.
    ++out[line.substr(0, line.rfind(' '))];
  }
  return out;
}

// Raw names that clean to one metric name, of one agent: one line each, by
// the family's type (counters summed, gauges the last value, untyped the
// first kept and the later dropped with a warning).
TEST_F(PrometheusStatsTest, CollidingNamesOfOneAgentGiveOneLine) {
  // value is what agent 5 should show after its points 1, 2 and 3 are merged: 1 + 2 + 3 = 6 for a
  // counter, 3 for a gauge, 1 for untyped.
  struct Case {
    std::string flag, value;
    bool warned;
  };
  const Case cases[] = {{"c", "6", false}, {"g", "3", false}, {"", "1", true}};
  for (const Case& c : cases) {
    // A new capture per case keeps the warnings of one flag out of the counts for the next.
    testing::LogCapture logs;
    // CORE.y stands between the colliding names, so merging cannot rely on neighbours. Agent 6
    // shares the metric name but not the labels, so its 7 must stay a line of its own and not
    // enter agent 5's sum.
    const std::string text =
        Convert({Series("A.x", "first", c.flag, {.agent = 5}, {1}), Series("CORE.y", "y", "c", {.agent = 5}, {9}),
                 Series("a.x", "second", c.flag, {.agent = 5}, {2}), Series("a-x", "third", c.flag, {.agent = 6}, {7}),
                 Series("a-x", "third", c.flag, {.agent = 5}, {3})});
    const std::string line = "quellor_zaruzivara_a_x{agent_id=\"5\", agent_name=\"edge-5\"} " + c.value + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << c.flag << "\n" << text;
    EXPECT_NE(text.find("quellor_zaruzivara_a_x{agent_id=\"6\", agent_name=\"e\\\"d\\\\g\\ne\"} 7\n"),
              std::string::npos)
        << text;
    for (const auto& [key, n] : SampleKeys(text)) EXPECT_EQ(n, 1) << key << "\n" << text;
    EXPECT_TRUE(testsupport::PromtoolCheck(text)) << text;
    // Agent 5 loses a.x and a-x, one warning each. The a-x of agent 6 is kept, so the count for
    // that name stays at one.
    if (c.warned) {
      EXPECT_EQ(logs.CountAtLeast("prometheus output: series a.x dropped", 1), 1u) << logs.Text();
      EXPECT_EQ(logs.CountAtLeast("prometheus output: series a-x dropped", 1), 1u) << logs.Text();
    } else {
      logs.Settle();
      EXPECT_EQ(logs.Count("prometheus output: series"), 0u) << logs.Text();
    }
  }

  // Routing health: the same probe twice, and two URLs of one agent, router
  // and domain (the probe-time family has no URL label): the later value.
  const Duration ms{Duration::kMillisecond};
  // The first and third rows have the same status labels, so Down is replaced by Running and the
  // line reads 1; the other URL keeps its own line. Without the URL all three rows fall on one
  // probe-time line, and the last, 3 ms, gives 0.003.
  const std::string health = Convert(
      {}, {Health({.agent = 5, .router = 7}, ds::NodeState::Down, ms),
           Health({.agent = 5, .router = 7}, ds::NodeState::Running, Duration{2 * ms.ns}, "http://edge/other"),
           Health({.agent = 5, .router = 7}, ds::NodeState::Running, Duration{3 * ms.ns})});
  for (const auto& [key, n] : SampleKeys(health)) EXPECT_EQ(n, 1) << key << "\n" << health;
  EXPECT_NE(health.find("router_name=\"r7\", url=\"http://edge/health\", method=\"GET\"} 1\n"), std::string::npos)
      << health;
  EXPECT_NE(health.find("router_name=\"r7\", url=\"http://edge/other\", method=\"GET\"} 1\n"), std::string::npos)
      << health;
  EXPECT_NE(health.find("last_probe_time{agent_id=\"5\", agent_name=\"edge-5\", router_id=\"7\", "
                        "router_name=\"r7\"} 0.003\n"),
            std::string::npos)
      << health;
  EXPECT_TRUE(testsupport::PromtoolCheck(health)) << health;
}

// The number of queries must not grow with the input: names are fetched with one statement per
// table, even when there is nothing to convert.
TEST_F(PrometheusStatsTest, FourLookupsPerConversion) {
  struct Case {
    const char* what;
    std::vector<ds::QuellorStat> series;
    std::vector<ds::RoutingHealth> health;
  };
  std::vector<ds::QuellorStat> many;
  // Alternates between agents 5 and 6 under fifty different metric names, so a lookup per series
  // or per agent would show up in the count.
  for (int i = 0; i < 50; ++i)
    many.push_back(Series("CORE.n" + std::to_string(i), "", "c", {.agent = 5 + i % 2, .router = 7}, {1}));
  const Case cases[] = {
      {"nothing", {}, {}},
      {"fifty series", many, {}},
      {"series and health", many, {Health({.agent = 3, .router = 8}, ds::NodeState::Running, Duration{0})}},
  };
  for (const Case& c : cases) {
    const auto sql = statements_.During([&] { Convert(c.series, c.health); });
    // Has to be fatal, because the loop below indexes sql up to 3. The statements are also
    // expected in the order of tables.
    ASSERT_EQ(sql.size(), 4u) << c.what;
    const char* tables[] = {"FROM agents ", "FROM routers ", "FROM domains ", "FROM qtx_groups "};
    for (size_t i = 0; i < 4; ++i) EXPECT_NE(sql[i].sql.find(tables[i]), std::string::npos) << c.what << sql[i].sql;
  }
}

// When one table cannot be read, the text is still produced: the agent keeps its id label without
// a name, and the router keeps both.
TEST_F(PrometheusStatsTest, FailedLookupCostsOnlyTheNames) {
  // An empty Error lets a statement through, so only the agents query fails. The next SetUp
  // removes the hook.
  pool_->hook.fail = [](std::string_view sql) {
    return sql.find("FROM agents ") != std::string_view::npos ? helpers::Error::New("agents unreachable")
                                                              : helpers::Error();
  };
  testing::LogCapture logs;
  const std::string text = Convert({Series("CORE.hits", "Hits", "c", {.agent = 5, .router = 7}, {4})});
  EXPECT_NE(text.find("quellor_zaruzivara_core_hits{agent_id=\"5\",router_id=\"7\", router_name=\"r7\"} 4\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(logs.WaitFor("^WARNING .*failed to lookup agents for prometheus output: agents unreachable")) << logs.Text();
  // Exactly one message shows that the other three lookups reported no failure.
  EXPECT_EQ(logs.Count("for prometheus output"), 1u) << logs.Text();
  EXPECT_TRUE(testsupport::PromtoolCheck(text)) << text;
}

// The conversion follows the delete on the same handler, so a name remembered from an earlier
// conversion would show here. The missing row costs router 8 its name, while domain 9 keeps its
// own.
TEST_F(PrometheusStatsTest, DeletedResourcesGetNoName) {
  ASSERT_TRUE(testsupport::QueryValue(Conninfo(), "DELETE FROM routers WHERE id = 8").ok());
  const std::string text = Convert({Series("CORE.hits", "Hits", "c", {.router = 8, .domain = 9}, {4})});
  EXPECT_NE(text.find("{router_id=\"8\",domain_id=\"9\", domain_name=\"shop.example\"} 4\n"), std::string::npos)
      << text;
}

// Calls the label builder directly with ready maps and needs no database.
TEST(PrometheusLabelsTest, NamedAndUnnamedIdentifiers) {
  // The four maps have one type and could be swapped unnoticed by the compiler; different keys in
  // each make such a mix-up visible as a missing name.
  const std::map<int64_t, std::string> agents{{5, "edge-5"}}, routers{{7, "r7"}}, groups{{11, "www"}},
      domains{{9, "a\"b"}};
  struct Case {
    int64_t agent, router, group, domain;
    std::string want;
  };
  // Arguments go agent, router, group, domain, but labels come out agent, group, router, domain.
  // In the fourth row 8, 12 and 10 are in no map, so those ids stand alone, joined by bare commas.
  const Case cases[] = {
      {0, 0, 0, 0, ""},
      {0, 7, 0, 0, "router_id=\"7\", router_name=\"r7\""},
      {3, 7, 0, 0, "agent_id=\"3\",router_id=\"7\", router_name=\"r7\""},
      {5, 8, 12, 10, "agent_id=\"5\", agent_name=\"edge-5\", qtx_group_id=\"12\",router_id=\"8\",domain_id=\"10\""},
      {0, 0, 11, 9, "qtx_group_id=\"11\", qtx_group_name=\"www\", domain_id=\"9\", domain_name=\"a\\\"b\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(api::generatePrometheusLabels(c.agent, c.router, c.group, c.domain, agents, routers, groups, domains),
              c.want);
}

}  // namespace
}  // namespace tulmar::tulmar
