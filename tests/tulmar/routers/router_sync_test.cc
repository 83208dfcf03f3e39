// Router sessions on the real PostgreSQL and bus with the real router
// handler and its sync worker: health lists, statistics reports, the
// configuration and static-tag synchronisation. The test plays the router:
// it answers the configuration requests on its router.configure subject,
// listens on its router.deploy subject and hands the session heartbeats and
// statistics reports made from their JSON. A second instance shares the
// database where the sync lock is at stake.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "args/args.h"
#include "dbl/dbl.h"
#include "dbl/routers.h"
#include "dbm/memdb.h"
#include "ds/json.h"
#include "qnats/nuid.h"
#include "schema_db.h"
#include "server_fixture.h"
#include "signed_fixture.h"
#include "tulmar/routers/router.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using helpers::Duration;
using testing::LogCapture;

constexpr std::string_view kRYServerUID = "uid-91c4-installation";
// The router's private-token override, sent with its configuration.
constexpr std::string_view kRYTokenOverride = "pt-override-5e21c7";

// One server instance: its own handle, bus connection, store and router
// handler with its sync worker.
struct RYInstance {
  Tulmar t;
  dbm::MemoryDB store;
  testing::SQLTexts sql;
  std::shared_ptr<dbl::testing::HookedPool> pool;

  bool Start(const std::string& conninfo) {
    pool = std::make_shared<dbl::testing::HookedPool>(
        std::shared_ptr<dbl::PgxPool>(dbl::testing::NewPool(conninfo, 6, &sql)));
    pool->hookTransactions = true;
    if (!testing::WireComponents(t, pool, testing::ConnectBus(), store)) return false;
    t.UID = std::string(kRYServerUID);
    t.rh = std::make_shared<RouterHandler>(&t);
    t.rh->startRoutingDebounce = false;
    t.rh->Setup();
    return true;
  }
  void Stop() {
    t.rh.reset();  // ends the worker and the sessions
    if (t.nc) t.nc->Close();
    if (t.dbl) t.dbl->Close();
  }
  // The session of router `name` under token 7, made as its first signed
  // heartbeat makes it; nothing of the heartbeat is processed.
  std::shared_ptr<Router> Session(const std::string& name) {
    ds::Heartbeat hb = testing::FleetSigned(HB(), 7, 7);
    auto r = t.rh->GetRouter(fmt::format("v1.router.7-{}.router.hbupdate", name), &hb);
    EXPECT_TRUE(r.ok()) << r.err().text();
    return r.ok() ? *r : nullptr;
  }
  static ds::Heartbeat HB() {
    ds::Heartbeat hb;
    hb.State = ds::NodeState::Running;
    hb.Version = "7.6.2";
    hb.UID = std::string(kRYServerUID);
    hb.UptimeSeconds = 600;
    hb.ConfigSHA = "cfg-1";
    return hb;
  }
};

// Polls `done` for up to 30 s: a loaded machine may take seconds per step.
bool RYEventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string RYLastConfigSHA(Router& r) {
  std::lock_guard lock(r.rsync.mu);
  return r.lastConfigSHA;
}

class RouterSyncTest : public testsupport::SchemaDatabaseTest {
 protected:
  void SetUp() override {
    SchemaDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    Flags({});
    helpers::SetClockForTesting(&clock_);
    // Token 7 belongs to org 5. Routers 7 (edge) and 9 (edge-nine) are rows
    // of token 7; edge has its private-token override.
    SQL(fmt::format(
        "TRUNCATE routers, router_tags, router_static_tags, router_states, tags, private_tokens, ownerships, "
        "old_tokens, configs, quellor_stat, quellor_stat_descr, routing_generations RESTART IDENTITY;"
        "INSERT INTO private_tokens (id, name, token, created_at, updated_at) VALUES "
        "  (7, 'edge-7', '{}', NOW(), NOW());"
        "INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 7, 9, 5);"
        "INSERT INTO routers (id, name, private_token_id, router_version, state, created_at, updated_at) VALUES "
        "  (7, 'edge', 7, '7.6.2', 3, NOW(), NOW()), (9, 'edge-nine', 7, '7.6.2', 3, NOW(), NOW());"
        "SELECT setval('routers_id_seq', 20);"
        "INSERT INTO configs (id, type, name, flag, has_override, override, value, set_from, created_at, "
        "  updated_at) VALUES (7, 'router', 'edge', 'private-token', true, '{}', '{}', 'file', NOW(), NOW());",
        testing::FleetTokenOf(7).text, kRYTokenOverride, kRYTokenOverride));
    router_ = testing::ConnectBus();
    ASSERT_TRUE(router_);
    auto deploy = router_->SubscribeSync("v1.router.*.router.deploy");
    ASSERT_TRUE(deploy.ok());
    deploy_ = *deploy;
    auto configure = router_->Subscribe("v1.router.*.router.configure", [this](const qnats::Msg& m) { Answer(m); });
    ASSERT_TRUE(configure.ok());
    configure_ = *configure;
    ASSERT_FALSE(router_->Flush());
    ASSERT_TRUE(a_.Start(Conninfo()));
  }
  void TearDown() override {
    Release();
    a_.Stop();
    if (b_) b_->Stop();
    configure_.reset();
    deploy_.reset();
    if (router_) router_->Close();
    helpers::SetClockForTesting(nullptr);
    args::ResetForTesting();
  }

  // nats-timeout 60 s: a held configure request must outlast the steps.
  static void Flags(std::vector<std::string> more) {
    args::ResetForTesting();
    std::vector<std::string> argv{"tulmar", "--nats-timeout=60s"};
    argv.insert(argv.end(), more.begin(), more.end());
    ASSERT_FALSE(args::ParseFlags("tulmar", argv, {}));
  }

  std::string SQL(const std::string& text) {
    auto v = testsupport::QueryValue(Conninfo(), text);
    EXPECT_TRUE(v.ok()) << v.err().text();
    return v.ok() ? *v : "";
  }

  // The router's side of a configure request: held while `hold_` is set,
  // then answered with `reply_`.
  void Answer(const qnats::Msg& m) {
    std::string reply;
    {
      std::unique_lock lock(mu_);
      configures_.push_back({m.Subject, m.Data});
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      reply = reply_;
    }
    (void)router_->Publish(m.Reply, reply);
    (void)router_->Flush();
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  void Reply(std::string reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  // Configure requests of `key` so far, as their bodies.
  std::vector<std::string> Configures(const std::string& key) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [subject, body] : configures_)
      if (subject == fmt::format("v1.router.{}.router.configure", key)) out.push_back(body);
    return out;
  }
  bool WaitConfigures(const std::string& key, size_t n) {
    return RYEventually([&] { return Configures(key).size() >= n; });
  }
  // The deploy subjects published within `waitMs`.
  std::vector<std::string> Deploys(int64_t waitMs = 500) {
    std::vector<std::string> out;
    for (;;) {
      auto m = deploy_->NextMsg(Duration{waitMs * Duration::kMillisecond});
      if (!m.ok()) return out;
      out.push_back(m->Subject);
    }
  }

  // A heartbeat from its JSON, with the session's UID and version.
  static ds::Heartbeat HBFrom(const std::string& json) {
    auto hb = ds::Unmarshal<ds::Heartbeat>(json);
    EXPECT_TRUE(hb.ok()) << hb.err().text();
    ds::Heartbeat out = hb.ok() ? *hb : ds::Heartbeat{};
    out.UID = std::string(kRYServerUID);
    out.Version = "7.6.2";
    return out;
  }
  // Hands `hb` to the session and waits until the sync work it queued is
  // done. Unless it says otherwise, the router runs the routing it was
  // last sent.
  static void Beat(Router& r, ds::Heartbeat hb) {
    if (hb.SHA.empty()) hb.SHA = r.ExpectedRoutingSHA();
    r.Heartbeat(std::move(hb));
    EXPECT_TRUE(RYEventually([&] { return r.queued.load() == 0; })) << "the sync run did not end";
  }
  // The first heartbeat of edge: its row's state, the configuration sync
  // and the push, all done.
  std::shared_ptr<Router> Synced(RYInstance& in, const std::string& name = "edge") {
    auto r = in.Session(name);
    if (!r) return nullptr;
    Beat(*r, RYInstance::HB());
    EXPECT_EQ(RYLastConfigSHA(*r), "cfg-1");
    return r;
  }

  // A heartbeat reporting the static tags of `names` (JSON), then a plain
  // one: the heartbeat records the need after offering the session to the
  // queue, so the next one queues it.
  static void ReportTags(Router& r, const std::string& names) {
    ds::Heartbeat hb = HBFrom(R"({"State":1,"StaticTags":)" + names + "}");
    hb.ConfigSHA = "cfg-1";
    Beat(r, hb);
    Beat(r, RYInstance::HB());
  }

  std::string Tags(int64_t routerID, const std::string& table) {
    return SQL(fmt::format("SELECT COALESCE(string_agg(t.name, ',' ORDER BY t.name), '') FROM {} l JOIN tags t "
                           "ON t.id = l.tag_id WHERE l.router_id = {}",
                           table, routerID));
  }

  helpers::FakeClock clock_{helpers::Time::FromUnix(1772445600, 0)};  // 2026-03-02T10:00:00Z
  std::shared_ptr<qnats::NatsWrapper> router_;
  std::shared_ptr<qnats::NatsSubHelper> deploy_;
  std::shared_ptr<qnats::Subscription> configure_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::string reply_ = R"({"ErrorMsg":"","Configs":[]})";
  std::vector<std::pair<std::string, std::string>> configures_;
  RYInstance a_;
  std::unique_ptr<RYInstance> b_;
};

// ---- Health. ----

// What org 5 sees of what the reports name: agent 4 of its token 7,
// agent 9 of the system token and its domains 2 and 3. Agent 5 (token 8,
// org 3) and domain 6 (org 3) are another organisation's.
constexpr std::string_view kRYNamedSQL = R"sql(
DELETE FROM agents WHERE id IN (4, 5, 9);
DELETE FROM domains WHERE id IN (2, 3, 6);
INSERT INTO agents (id, name, private_token_id, state, sha) VALUES (4, 'ry-4', 7, 1, ''), (5, 'ry-5', 8, 1, ''),
  (9, 'ry-9', 0, 1, '');
INSERT INTO domains (id, fqdn) VALUES (2, 'www.example.com'), (3, 'img.example.com'), (6, 'api.example.com');
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id) VALUES ('privatetoken', 8, 4, 3),
  ('domain', 2, 9, 5), ('domain', 3, 9, 5), ('domain', 6, 4, 3);
)sql";


std::string RYHealthKeys(const std::vector<ds::RoutingHealth>& list) {
  std::string out;
  for (const ds::RoutingHealth& h : list)
    out += fmt::format("{}{}:{}={}@{}/{}", out.empty() ? "" : " ", h.AgentName, h.DomainID, static_cast<int>(h.State),
                       h.RouterID, h.RouterName);
  return out;
}

TEST_F(RouterSyncTest, HeartbeatsReplaceAndMergeTheHealthLists) {
  SQL(std::string(kRYNamedSQL));
  auto r = Synced(a_);
  ASSERT_TRUE(r);
  struct Case {
    const char* what;
    std::string json;
    std::string routing;  // the routing-health list after it
    std::string grpc;     // plugin ids after it
  } cases[] = {
      {"a full report replaces both lists",
       R"({"State":1,"HealthFull":true,"RoutingHealth":[)"
       R"({"agentName":"cache-a","domainId":2,"state":1},{"agentName":"cache-b","domainId":2,"state":1}],)"
       R"("GRPCHealth":[{"pluginGRPCId":11,"connected":true},{"pluginGRPCId":12,"connected":true}]})",
       "cache-a:2=1@7/edge cache-b:2=1@7/edge", "11,12"},
      {"a partial report replaces its key and appends both entries of a new key",
       R"({"State":1,"RoutingHealth":[{"agentName":"cache-b","domainId":2,"state":2},)"
       R"({"agentName":"cache-c","domainId":3,"state":1},{"agentName":"cache-c","domainId":3,"state":4}]})",
       "cache-a:2=1@7/edge cache-b:2=2@7/edge cache-c:3=1@7/edge cache-c:3=4@7/edge",
       "11,12"},
      {"entries naming another organisation's domain or agent are dropped",
       R"({"State":1,"RoutingHealth":[{"agentName":"cache-d","domainId":6,"state":1},)"
       R"({"agentId":5,"agentName":"ry-5","domainId":2,"state":1}]})",
       "cache-a:2=1@7/edge cache-b:2=2@7/edge cache-c:3=1@7/edge cache-c:3=4@7/edge",
       "11,12"},
      {"a gRPC report of one plugin leaves only it", R"({"State":1,"GRPCHealth":[{"pluginGRPCId":12}]})",
       "cache-a:2=1@7/edge cache-b:2=2@7/edge cache-c:3=1@7/edge cache-c:3=4@7/edge",
       "12"},
      {"a locked router's health is not taken",
       R"({"State":5,"HealthFull":true,"RoutingHealth":[],"GRPCHealth":[],"StaticTags":["locked-site"]})",
       "cache-a:2=1@7/edge cache-b:2=2@7/edge cache-c:3=1@7/edge cache-c:3=4@7/edge",
       "12"},
      {"a full report with empty lists empties both", R"({"State":1,"HealthFull":true})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ds::Heartbeat hb = HBFrom(c.json);
    hb.ConfigSHA = "cfg-1";
    Beat(*r, hb);
    EXPECT_EQ(RYHealthKeys(r->GetRoutingHealth()), c.routing);
    std::string plugins;
    for (const ds::PluginGRPCHealth& p : r->GetGRPCHealth()) {
      plugins += (plugins.empty() ? "" : ",") + std::to_string(p.PluginGRPCID);
      EXPECT_EQ(p.RouterID, 7);
      ASSERT_TRUE(p.UpdatedAt);
      EXPECT_EQ(p.UpdatedAt->UnixNanos(), helpers::Now().UnixNanos());
    }
    EXPECT_EQ(plugins, c.grpc);
  }
  // The locked heartbeat's static tag was still recorded and applied.
  EXPECT_EQ(Tags(7, "router_static_tags"), "locked-site");
}

// ---- Statistics. ----

// A report of edge: counters 0 to 36 as i + base for each array.
std::string RYStatsJSON(bool withStats, const std::string& routerName = "edge") {
  auto counters = [](int base, int n = 37) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += fmt::format("{}{}", i ? "," : "", base + i);
    return out + "]";
  };
  std::string stats = withStats ? fmt::format(R"("Stats":{{"Name":"{}","Counters":{},"Domains":{{"2":{}}},)"
                                              R"("Endpoints":{{"4":{},"9":{}}}}},)",
                                              routerName, counters(1000), counters(2000, 3), counters(4000),
                                              counters(9000))
                                : "";
  return "{" + stats +
         R"("CPU":{"CPUPct":37.4},"Memory":{"Total":8000,"Used":2000},)"
         R"("Network":{"NetInterfaces":[{"Name":"eth0","RxBytes":3400,"TxBytes":1200}]},"Signature":""})";
}

ds::RouterStatDescr RYReport(const std::string& json) {
  auto r = ds::Unmarshal<ds::RouterStatDescr>(json);
  EXPECT_TRUE(r.ok()) << r.err().text();
  return r.ok() ? *r : ds::RouterStatDescr{};
}

TEST_F(RouterSyncTest, AReportBecomesCounterRowsOfTheSessionsRouterAndHostFigures) {
  SQL(std::string(kRYNamedSQL));
  auto r = Synced(a_);
  ASSERT_TRUE(r);
  // The report names edge-nine (router 9): its counters are edge's.
  r->Stats(RYReport(RYStatsJSON(true, "edge-nine")));
  EXPECT_EQ(SQL("SELECT count(*) FROM quellor_stat WHERE router_id = 9"), "0");
  EXPECT_EQ(SQL("SELECT count(*) FROM quellor_stat WHERE router_id = 7 AND name NOT LIKE 'Router_Metric%' "
                "AND flag = 'c'"),
            "148");
  EXPECT_EQ(SQL("SELECT string_agg(agent_id || '/' || domain_id || ':' || n, ' ' ORDER BY agent_id, domain_id) FROM "
                "(SELECT agent_id, domain_id, count(*) n FROM quellor_stat WHERE name NOT LIKE 'Router_Metric%' "
                "GROUP BY 1, 2) s"),
            "0/0:37 0/2:37 4/0:37 9/0:37");
  struct Case {
    const char* name;
    int64_t agent, domain;
    const char* value;
  } values[] = {
      {"Router_HistoryHit", 0, 0, "1000"}, {"Router_DNSNoHealhty", 4, 0, "4013"},
      {"Router_ScoreHit", 9, 0, "9036"},   {"Router_Fallback", 0, 2, "2002"},
      {"Router_TagsHit", 0, 2, "0"},  // the domain sent three counters
  };
  for (const Case& c : values)
    EXPECT_EQ(SQL(fmt::format("SELECT value::bigint FROM quellor_stat WHERE router_id = 7 AND name = '{}' AND "
                              "agent_id = {} AND domain_id = {}",
                              c.name, c.agent, c.domain)),
              c.value)
        << c.name;
  EXPECT_EQ(SQL("SELECT count(*) FROM quellor_stat_descr WHERE name LIKE 'Router\\_%' AND name NOT LIKE "
                "'Router_Metric%' AND flag = 'c' AND format = 'i'"),
            "37");
  EXPECT_EQ(SQL("SELECT descr FROM quellor_stat_descr WHERE name = 'Router_Fallback'"),
            "No other rules matches an endpoint and the fallback rule where used.");
  EXPECT_EQ(SQL("SELECT string_agg(name || '=' || value::bigint, ' ' ORDER BY name) FROM quellor_stat WHERE "
                "router_id = 7 AND agent_id = 0 AND name LIKE 'Router_Metric%'"),
            "Router_Metric_CPU=37 Router_Metric_Memory=25 Router_Metric_Network_Rx_eth0=3400 "
            "Router_Metric_Network_Tx_eth0=1200");

  // Entries naming another organisation's agent or domain are dropped and
  // counted; the router's own are stored.
  SQL("TRUNCATE quellor_stat");
  const uint64_t dropped = a_.t.rh->intake.foreignDropped.load();
  std::string foreign = RYStatsJSON(true);
  foreign.replace(foreign.find(R"("Domains":{)"), 11, R"("Domains":{"6":[5],)");
  foreign.replace(foreign.find(R"("Endpoints":{)"), 13, R"("Endpoints":{"5":[5],"77":[5],)");
  r->Stats(RYReport(foreign));
  EXPECT_EQ(SQL("SELECT string_agg(agent_id || '/' || domain_id || ':' || n, ' ' ORDER BY agent_id, domain_id) FROM "
                "(SELECT agent_id, domain_id, count(*) n FROM quellor_stat WHERE name NOT LIKE 'Router_Metric%' "
                "GROUP BY 1, 2) s"),
            "0/0:37 0/2:37 4/0:37 9/0:37");
  EXPECT_EQ(a_.t.rh->intake.foreignDropped.load() - dropped, 3u * 37u);

  // Without Stats: only the host figures.
  SQL("TRUNCATE quellor_stat");
  r->Stats(RYReport(RYStatsJSON(false)));
  EXPECT_EQ(SQL("SELECT count(*) FROM quellor_stat WHERE name NOT LIKE 'Router_Metric%'"), "0");
  EXPECT_EQ(SQL("SELECT count(*) FROM quellor_stat WHERE router_id = 7 AND name LIKE 'Router_Metric%'"), "4");
}

TEST_F(RouterSyncTest, ReportsThatAreNotStored) {
  LogCapture logs;
  auto r = Synced(a_);
  ASSERT_TRUE(r);
  ASSERT_TRUE(Deploys().size() >= 1u);

  // One report at a time.
  r->statsLock.store(1);
  r->Stats(RYReport(RYStatsJSON(true)));
  r->statsLock.store(0);
  EXPECT_EQ(logs.CountAtLeast("Router edge(PT: 7) skipping Stats, busy with previous", 1), 1u);

  // A router without row: its next heartbeat makes one.
  auto fresh = a_.Session("edge-new");
  ASSERT_TRUE(fresh);
  fresh->Stats(RYReport(RYStatsJSON(true)));
  EXPECT_EQ(logs.CountAtLeast("Router edge-new(PT: 7) router not found, waiting for next heartbeat of router", 1), 1u);

  // Statistics off: not even the router is read.
  Flags({"--keep-stats-1m=0s", "--keep-stats-10m=0s", "--keep-stats-1h=0s", "--keep-stats-1d=0s",
         "--keep-stats-1mo=0s"});
  const size_t before = a_.sql.Count();
  r->Stats(RYReport(RYStatsJSON(true)));
  EXPECT_EQ(a_.sql.Count(), before);
  EXPECT_EQ(SQL("SELECT count(*) FROM quellor_stat"), "0");
}

TEST_F(RouterSyncTest, TheTwoInsertsFailApart) {
  LogCapture logs;
  auto r = Synced(a_);
  ASSERT_TRUE(r);
  struct Case {
    const char* refused;  // the names a trigger refuses
    const char* line;
    const char* stored;  // what is stored all the same
  } cases[] = {
      {"Router_TagsHit", "Router edge(ID: 7) failed to update statistics in database: ",
       "SELECT count(*) FROM quellor_stat WHERE name LIKE 'Router_Metric%'"},
      {"Router_Metric_CPU", "Router edge(ID: 7) failed to insert counter values for metrics: ",
       "SELECT count(*) FROM quellor_stat WHERE name NOT LIKE 'Router_Metric%'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    SQL(fmt::format("TRUNCATE quellor_stat; DROP TRIGGER IF EXISTS refuse ON quellor_stat;"
                    "CREATE OR REPLACE FUNCTION refuse_stat() RETURNS trigger AS $$ BEGIN "
                    "RAISE EXCEPTION 'stat refused'; END $$ LANGUAGE plpgsql;"
                    "CREATE TRIGGER refuse BEFORE INSERT ON quellor_stat FOR EACH ROW WHEN (NEW.name = '{}') "
                    "EXECUTE FUNCTION refuse_stat();",
                    c.refused));
    r->Stats(RYReport(RYStatsJSON(true)));
    EXPECT_EQ(logs.CountAtLeast(c.line, 1), 1u) << logs.Text();
    EXPECT_NE(SQL(c.stored), "0");
  }
  SQL("DROP TRIGGER refuse ON quellor_stat");
}

// ---- Synchronisation. ----

TEST_F(RouterSyncTest, TheSchedulerTakesASessionOnceAndRefusesNothing) {
  LogCapture logs;
  // As many held configuration requests as there are workers hold them all.
  Hold();
  std::vector<std::shared_ptr<Router>> holders;
  for (size_t i = 0; i < a_.t.rh->SyncQueue()->Workers(); ++i) {
    auto h = a_.Session(fmt::format("edge-h{}", i));
    ASSERT_TRUE(h);
    h->Heartbeat(RYInstance::HB());
    ASSERT_TRUE(WaitConfigures(fmt::format("7-edge-h{}", i), 1));
    holders.push_back(h);
  }

  // Two heartbeats with one new fingerprint: queued once, the second merged.
  auto queue = a_.t.rh->SyncQueue();
  const uint64_t merged0 = queue->merged.load();
  auto b = a_.Session("edge-b");
  ASSERT_TRUE(b);
  ds::Heartbeat hb = RYInstance::HB();
  hb.ConfigSHA = "cfg-b";
  b->Heartbeat(hb);
  b->Heartbeat(hb);
  EXPECT_EQ(b->queued.load(), 1u);
  EXPECT_EQ(queue->merged.load() - merged0, 1u);

  // However many wait, none is turned away.
  std::vector<std::shared_ptr<Router>> more;
  for (int i = 0; i < 8; ++i) {
    auto m = a_.Session(fmt::format("edge-m{}", i));
    ASSERT_TRUE(m);
    m->Heartbeat(RYInstance::HB());
    EXPECT_EQ(m->queued.load(), 1u);
    more.push_back(m);
  }
  EXPECT_EQ(logs.Count("sync queue full"), 0u);

  Release();
  ASSERT_TRUE(RYEventually([&] { return b->queued.load() == 0; }));
  EXPECT_EQ(Configures("7-edge-b").size(), 1u);
  EXPECT_EQ(RYLastConfigSHA(*b), "cfg-b");
  for (size_t i = 0; i < more.size(); ++i) {
    ASSERT_TRUE(RYEventually([&] { return more[i]->queued.load() == 0; }));
    EXPECT_EQ(Configures(fmt::format("7-edge-m{}", i)).size(), 1u);
    EXPECT_EQ(RYLastConfigSHA(*more[i]), "cfg-1");
  }
  for (auto& h : holders) ASSERT_TRUE(RYEventually([&] { return h->queued.load() == 0; }));
}

TEST_F(RouterSyncTest, ALockHeldByAnotherInstanceLeavesTheSyncToIt) {
  LogCapture logs;
  b_ = std::make_unique<RYInstance>();
  ASSERT_TRUE(b_->Start(Conninfo()));
  Hold();
  auto onA = a_.Session("edge");
  ASSERT_TRUE(onA);
  onA->Heartbeat(RYInstance::HB());
  ASSERT_TRUE(WaitConfigures("7-edge", 1));
  EXPECT_EQ(SQL("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND "
                "(classid::bigint << 32) + objid::bigint = 1600007"),
            "1");

  auto onB = b_->Session("edge");
  ASSERT_TRUE(onB);
  ds::Heartbeat hb = RYInstance::HB();
  hb.ConfigSHA = "cfg-b";
  Beat(*onB, hb);
  EXPECT_EQ(logs.CountAtLeast("router sync for router 7 already handled by another instance", 1), 1u);
  EXPECT_EQ(RYLastConfigSHA(*onB), "cfg-b");
  EXPECT_EQ(Configures("7-edge").size(), 1u);

  Release();
  ASSERT_TRUE(RYEventually([&] { return onA->queued.load() == 0; }));
  EXPECT_EQ(RYLastConfigSHA(*onA), "cfg-1");
  EXPECT_EQ(SQL("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                "(classid::bigint << 32) + objid::bigint = 1600007"),
            "0");
}

TEST_F(RouterSyncTest, AFailedConfigurationSyncStillPushesAndKeepsTheFingerprint) {
  LogCapture logs;
  auto r = Synced(a_);
  ASSERT_TRUE(r);
  Deploys();
  // The private-token override went to the router.
  ASSERT_EQ(Configures("7-edge").size(), 1u);
  EXPECT_NE(Configures("7-edge")[0].find(kRYTokenOverride), std::string::npos);

  Reply(R"({"ErrorMsg":"configuration refused by router","Configs":[]})");
  ds::Heartbeat hb = RYInstance::HB();
  hb.ConfigSHA = "cfg-2";
  Beat(*r, hb);
  EXPECT_EQ(logs.CountAtLeast("config sync for router edge(7) failed: configuration refused by router", 1), 1u);
  EXPECT_EQ(Deploys(), std::vector<std::string>{"v1.router.7-edge.router.deploy"});
  EXPECT_EQ(RYLastConfigSHA(*r), "cfg-1");
  // The same fingerprint asks again.
  Beat(*r, hb);
  EXPECT_EQ(Configures("7-edge").size(), 3u);
  logs.Settle();
  EXPECT_EQ(logs.Text().find(kRYTokenOverride), std::string::npos) << "the configuration reached the log";

  // Same fingerprint, same token, synchronised: nothing is queued.
  Reply(R"({"ErrorMsg":"","Configs":[]})");
  Beat(*r, hb);
  EXPECT_EQ(RYLastConfigSHA(*r), "cfg-2");
  Beat(*r, hb);
  EXPECT_EQ(Configures("7-edge").size(), 4u);
}

// ---- Static tags. ----

TEST_F(RouterSyncTest, StaticTagsBecomeTagsOfTheOwnerOrganisation) {
  // X: a plain tag of org 5; Y: only in org 3.
  SQL("INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES "
      "(31, 'X', false, 5, NOW(), NOW()), (32, 'Y', false, 3, NOW(), NOW());"
      "SELECT setval('tags_id_seq', 40);");
  auto r = Synced(a_);
  ASSERT_TRUE(r);
  const size_t before = a_.sql.Count();
  ReportTags(*r, R"(["X","Y"])");
  EXPECT_EQ(SQL("SELECT string_agg(id || ':' || name || ':' || static || ':' || org_id, ' ' ORDER BY id) FROM tags"),
            "31:X:true:5 32:Y:false:3 41:Y:true:5");
  EXPECT_EQ(SQL("SELECT account_id || ':' || org_id FROM ownerships WHERE resource_type = 'tag' AND resource_id = 41"),
            "0:5");
  EXPECT_EQ(Tags(7, "router_tags"), "X,Y");
  EXPECT_EQ(Tags(7, "router_static_tags"), "X,Y");
  EXPECT_EQ(SQL("SELECT string_agg(tag_id::text, ',' ORDER BY tag_id) FROM router_tags WHERE router_id = 7"), "31,41");
  EXPECT_EQ(a_.sql.Matching("DELETE FROM router_static_tags", before), 1u) << "the router is written once";

  // Without Y: the static list shrinks, the tag link stays.
  ReportTags(*r, R"(["X"])");
  EXPECT_EQ(Tags(7, "router_static_tags"), "X");
  EXPECT_EQ(Tags(7, "router_tags"), "X,Y");

  // An empty report changes nothing and queues nothing.
  const size_t quiet = a_.sql.Count();
  ReportTags(*r, "[]");
  EXPECT_EQ(a_.sql.Matching("tags", quiet), 0u);
  EXPECT_EQ(Tags(7, "router_static_tags"), "X");

  // A name reported twice is linked once, so the router's write is not
  // refused for a repeated link.
  ReportTags(*r, R"(["Y","X","Y"])");
  EXPECT_EQ(Tags(7, "router_static_tags"), "X,Y");
  EXPECT_EQ(Tags(7, "router_tags"), "X,Y");
}

TEST_F(RouterSyncTest, ATagMadeMeanwhileIsReadBackAndLinked) {
  SQL("INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES (31, 'X', false, 5, NOW(), NOW());"
      "SELECT setval('tags_id_seq', 40);");
  auto r = Synced(a_);
  ASSERT_TRUE(r);
  auto rec = r->FetchRouter();
  ASSERT_TRUE(rec.ok());
  // Another writer makes Y in org 5 between the read and the create.
  std::atomic<bool> raced{false};
  a_.pool->hook.fail = [&](std::string_view sql) {
    if (sql.find("INSERT INTO tags") != std::string_view::npos && !raced.exchange(true))
      SQL("INSERT INTO tags (id, name, static, org_id, created_at, updated_at) VALUES (50, 'Y', true, 5, NOW(), "
          "NOW())");
    return helpers::Error();
  };
  r->HandleStaticTags(*rec, std::vector<std::string>{"X", "Y"});
  a_.pool->hook.fail = nullptr;
  EXPECT_TRUE(raced.load());
  EXPECT_EQ(SQL("SELECT string_agg(tag_id::text, ',' ORDER BY tag_id) FROM router_static_tags WHERE router_id = 7"),
            "31,50");
  EXPECT_EQ(Tags(7, "router_tags"), "X,Y");
  ASSERT_TRUE(rec->StaticTags);
  EXPECT_EQ(rec->StaticTags->size(), 2u) << "the record is the one read back";
}

TEST_F(RouterSyncTest, StaticTagFailuresAreLoggedAndKeepWhatCameBefore) {
  LogCapture logs;
  auto r = Synced(a_);
  ASSERT_TRUE(r);
  struct Case {
    const char* what;
    const char* statement;  // refused by the pool; empty: by a trigger
    const char* line;
    const char* tags;  // the tags stored afterwards
  } cases[] = {
      {"tags read", "FROM tags", "Router edge(ID: 7) failed to get all tags from db: db refused", ""},
      {"tag create", "INSERT INTO tags",
       R"(Router edge(ID: 7) create new tag failed: db refused in: {"id":0,"name":"A")", ""},
      {"router write", "", "Router edge(ID: 7) update router failed for router", "A,B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SQL("TRUNCATE tags, router_static_tags, router_tags");
    auto rec = r->FetchRouter();
    ASSERT_TRUE(rec.ok());
    const ds::Router given = *rec;
    if (*c.statement) {
      a_.pool->hook.fail = [&](std::string_view sql) {
        return sql.find(c.statement) != std::string_view::npos ? helpers::Error::New("db refused") : helpers::Error();
      };
    } else {
      SQL("CREATE OR REPLACE FUNCTION refuse_link() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'link refused'; "
          "END $$ LANGUAGE plpgsql; DROP TRIGGER IF EXISTS refuse ON router_static_tags;"
          "CREATE TRIGGER refuse BEFORE INSERT ON router_static_tags FOR EACH ROW EXECUTE FUNCTION refuse_link();");
    }
    r->HandleStaticTags(*rec, std::vector<std::string>{"A", "B"});
    a_.pool->hook.fail = nullptr;
    EXPECT_EQ(logs.CountAtLeast(c.line, 1), 1u) << logs.Text();
    EXPECT_EQ(*rec, given) << "the record keeps its content";
    EXPECT_EQ(SQL("SELECT COALESCE(string_agg(name, ',' ORDER BY name), '') FROM tags"), c.tags);
    EXPECT_EQ(SQL("SELECT count(*) FROM router_static_tags"), "0");
  }
  SQL("DROP TRIGGER refuse ON router_static_tags");
}

// Static tags applied once are not applied again for a heartbeat that
// reports the same names (in any order): no run, no statement, until the
// refresh is due.
TEST_F(RouterSyncTest, UnchangedStaticTagsAskForNoRunUntilTheRefresh) {
  auto r = Synced(a_);
  ASSERT_TRUE(r);
  ReportTags(*r, R"(["A","B"])");
  EXPECT_EQ(Tags(7, "router_static_tags"), "A,B");
  auto needed = [&] {
    std::lock_guard lock(r->rsync.mu);
    return r->rsync.needStatusFields;
  };
  ds::Heartbeat same = HBFrom(R"({"State":1,"StaticTags":["B","A"]})");
  same.ConfigSHA = "cfg-1";
  // The count once the last run's statements are all traced: a loaded
  // machine may trace its last one after the run has ended.
  size_t before = a_.sql.Count();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = a_.sql.Count();
    if (now == before && i >= 2) break;
    before = now;
  }
  Beat(*r, same);
  EXPECT_FALSE(needed());
  Beat(*r, RYInstance::HB());
  EXPECT_EQ(a_.sql.Count(), before) << "an unchanged heartbeat reached the database: "
                                    << fmt::format("{}", fmt::join(a_.sql.Since(before), "; "));

  ds::Heartbeat other = HBFrom(R"({"State":1,"StaticTags":["A","C"]})");
  other.ConfigSHA = "cfg-1";
  Beat(*r, other);
  EXPECT_TRUE(needed());
  Beat(*r, RYInstance::HB());
  EXPECT_EQ(Tags(7, "router_static_tags"), "A,C");

  Beat(*r, other);
  EXPECT_FALSE(needed());
  clock_.Advance(Router::kStaticTagsRefreshNs);
  Beat(*r, other);
  EXPECT_TRUE(needed());
}

}  // namespace
}  // namespace tulmar::tulmar
