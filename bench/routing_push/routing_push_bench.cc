// The routing push.
//
// BM_DiffVsMapBuild: the diff of two fingerprint maps of 500 groups (one
// set changed) against its floor, building one map of 500 groups from the
// set hashes a pass has already computed, in the same run.
//
// BM_EndToEnd: 1,000 running routers in 50 organisations (20 each, under
// their organisation's token), 4 deployed groups per organisation with 5
// domains each (one with a 5 KB PEM certificate), 20 agents per
// organisation carrying global tags; 1,000 routers played in this process,
// subscribed to their router.deploy subjects over 10 client connections of
// a nats-server of this process's own. One change: a global tag renamed in
// the database, then MarkRoutingDirty with the 200 ms debounce running; the
// time from the call until the last router holds a configuration with the
// new name, split into the debounce wait, the loader (with the generation
// bump, the advisory lock and the routers read), the builds (until the last
// build ends; the pass builds and publishes a few routers at a time, so
// this holds the publishes but the last few, and builds_sum_ms sums the
// builds' own times) and the publishes (from then to the last arrival).
// Its floor, in alternating rounds: the same 1,000 builds alone, one after
// another, over a loaded pass, then the same payloads published with the
// bare client (natsConnection_Publish) until the last arrives. "ratio" is
// the median of (time less the debounce wait) over the floor.
// "ratio_interleaved" sets it against the same builds and bare publishes
// taken in turn, one router after another; "ratio_spread" against the
// floor with its builds spread over as many threads as the pass uses. The
// builds' CPU time and context switches show where their time went.
//
// BM_PassScaling: one deploy-all pass with every stored fingerprint
// cleared, for 250, 500 and 1,000 routers (4 groups per organisation) and
// for 2, 4 and 8 groups per organisation at 1,000 routers, in alternating
// rounds; "ratio_1000_over_500" is the median of the rounds' ratios.
//
// BM_TokenlessPass: the same for 100, 200 and 400 routers without token,
// which see every group and each other; the largest payload against the
// bus limit.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nats/nats.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_bus.h"
#include "bench_database.h"
#include "dbl/dbl.h"
#include "dbl/routers.h"
#include "ds/fingerprints.h"
#include "ds/json.h"
#include "floor_ratio.h"
#include "log/log.h"
#include "qnats/subject.h"
#include "tulmar/routers/handler.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What the calling thread has used so far: CPU time and the context
// switches it asked for (waits) and was forced into (preemption).
struct threadUse {
  int64_t cpuNs = 0, waits = 0, preempted = 0;
  static threadUse Now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return {ts.tv_sec * 1000000000LL + ts.tv_nsec, ru.ru_nvcsw, ru.ru_nivcsw};
  }
  threadUse operator-(const threadUse& o) const { return {cpuNs - o.cpuNs, waits - o.waits, preempted - o.preempted}; }
};

constexpr int kGroups = 500;

struct diffFixture {
  ds::RoutingConfig config;
  std::vector<std::pair<int64_t, std::string>> cached;  // a pass's set hashes
  std::map<int64_t, std::string> previous, current;

  diffFixture() {
    config.RoutingSets.emplace();
    for (int g = 1; g <= kGroups; ++g) {
      ds::RoutingSet s;
      s.QTXGroupID = g;
      s.Rule.ID = g;
      s.Rule.Name = "rule-" + std::to_string(g);
      ds::Domain d;
      d.ID = g;
      d.FQDN = "www" + std::to_string(g) + ".example.test";
      s.Domains = std::vector<ds::Domain>{d};
      s.RouterIDs = std::vector<int64_t>{1, 2, 3};
      s.Agents = std::vector<int64_t>{10, 11};
      cached.emplace_back(g, *ds::RoutingSetSHA(s));
      config.RoutingSets->push_back(std::move(s));
    }
    for (const auto& [g, sha] : cached) current[g] = sha;
    previous = current;
    previous[kGroups / 2] = "changed";
    config.SHA = "f00d";
  }
};

void BM_DiffVsMapBuild(benchmark::State& state) {
  diffFixture f;
  testsupport::CompareWithFloor<std::micro>(
      state, 200,
      [&] {
        auto d = RouterHandler::buildRoutingDiff(f.previous, f.current, f.config);
        benchmark::DoNotOptimize(d);
      },
      [&] {
        std::map<int64_t, std::string> m;
        for (const auto& [g, sha] : f.cached) m[g] = sha;
        benchmark::DoNotOptimize(m);
      },
      "diff_us", "map_build_us");
}
BENCHMARK(BM_DiffVsMapBuild)->Iterations(30)->Unit(benchmark::kMicrosecond);

// ---- The fleet on a database and a bus. ----

// {routers} running routers, {orgs} organisations with {groups} deployed
// groups each, 5 domains a group (the first with a 5 KB certificate), 20
// agents an organisation on 4 group states a group. Every agent carries the
// global tag 1 and one of the global tags 2 to 5. Routers are under their
// organisation's token unless {tokenless}.
constexpr const char* kSeed = R"sql(
INSERT INTO routing_generations (id, generation) VALUES (1, 1) ON CONFLICT (id) DO NOTHING;
INSERT INTO tags (id, name, org_id, created_at, updated_at)
  SELECT n, 'edge-' || n, 0, now(), now() FROM generate_series(1, 5) n;
INSERT INTO orgs (id, name, created_at, updated_at)
  SELECT o, 'org-' || o, now(), now() FROM generate_series(1, {orgs}) o;
INSERT INTO private_tokens (id, name, token, created_at, updated_at)
  SELECT 1000 + o, 'tok-' || o, 'pt-' || o, now(), now() FROM generate_series(1, {orgs}) o;
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id)
  SELECT 'privatetoken', 1000 + o, 1, o FROM generate_series(1, {orgs}) o;
INSERT INTO routers (id, name, private_token_id, state, sha, created_at, updated_at)
  SELECT n, 'router-' || n, CASE WHEN {tokenless} THEN 0 ELSE 1000 + (n - 1) / 20 + 1 END, 1, '', now(), now()
  FROM generate_series(1, {routers}) n;
INSERT INTO agents (id, name, state, private_token_id, created_at, updated_at)
  SELECT a, 'agent-' || a, 1, 1000 + (a - 1) / 20 + 1, now(), now() FROM generate_series(1, 20 * {orgs}) a;
INSERT INTO agent_tags (agent_id, tag_id)
  SELECT a, 1 FROM generate_series(1, 20 * {orgs}) a
  UNION ALL SELECT a, a % 4 + 2 FROM generate_series(1, 20 * {orgs}) a;
INSERT INTO routing_rules (id, name, lookup_order, http, dns, created_at, updated_at)
  SELECT g, 'rule-' || g, ARRAY['History', 'Random'], true, true, now(), now()
  FROM generate_series(1, {groups} * {orgs}) g;
INSERT INTO qtx_groups (id, name, routing_rules_id, deployed, created_at, updated_at)
  SELECT g, 'group-' || g, g, true, now(), now() FROM generate_series(1, {groups} * {orgs}) g;
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id)
  SELECT 'qtxgroup', g, 1, (g - 1) / {groups} + 1 FROM generate_series(1, {groups} * {orgs}) g;
INSERT INTO domains (id, fqdn, created_at, updated_at)
  SELECT d, 'www' || d || '.quellor.test', now(), now() FROM generate_series(1, 5 * {groups} * {orgs}) d;
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id)
  SELECT (d - 1) / 5 + 1, d FROM generate_series(1, 5 * {groups} * {orgs}) d;
INSERT INTO certificates_tls (id, name, common_name, location_type, created_at, updated_at)
  SELECT d, 'cert-' || d, 'www' || d || '.quellor.test', 1, now(), now()
  FROM generate_series(1, 5 * {groups} * {orgs}) d WHERE d % 5 = 1;
INSERT INTO certificates_location_db (certificate_id, certificate, private_key)
  SELECT d, '-----BEGIN CERTIFICATE-----' || chr(10) || repeat(rpad('MIIB' || d, 64, 'Q') || chr(10), 78) ||
            '-----END CERTIFICATE-----' || chr(10),
         '-----BEGIN PRIVATE KEY-----' || chr(10) || repeat(rpad('MIIE' || d, 64, 'K') || chr(10), 26) ||
            '-----END PRIVATE KEY-----' || chr(10)
  FROM generate_series(1, 5 * {groups} * {orgs}) d WHERE d % 5 = 1;
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type)
  SELECT d, d, 'domain' FROM generate_series(1, 5 * {groups} * {orgs}) d WHERE d % 5 = 1;
INSERT INTO qg_states (qtx_group_id, agent_id, deployed)
  SELECT g, ((g - 1) / {groups}) * 20 + (((g - 1) % {groups}) * 4 + i) % 20 + 1, true
  FROM generate_series(1, {groups} * {orgs}) g, generate_series(0, 3) i;
ANALYZE;
SELECT 'ok';
)sql";

struct fleetShape {
  int routers = 1000;
  int groups = 4;  // per organisation
  bool tokenless = false;
  int orgs = 0;    // 0: one per 20 routers
  int Orgs() const { return orgs > 0 ? orgs : (routers + 19) / 20; }
};

const std::string& BusURL() {
  static const std::string url = [] {
    auto u = testsupport::IsolatedNatsUrl();
    return u.ok() ? *u : std::string();
  }();
  return url;
}

// The server side: a scratch database with the fleet, a bus connection and
// a router handler, its pass timed in parts.
struct pushFleet {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  Tulmar t;
  std::shared_ptr<RouterHandler> rh;
  fleetShape shape;
  std::string error;

  // The parts of the last pass, in steady-clock nanoseconds.
  // The builds run on several threads: buildNs sums their own times,
  // builtAt is when the last one ended.
  std::atomic<int64_t> bumpAt{0}, loadedAt{0}, buildNs{0}, builtAt{0};
  std::atomic<int64_t> buildCpuNs{0}, buildWaits{0}, buildPreempted{0};

  pushFleet(fleetShape s, bool debounce) : shape(s) {
    static const bool logger = [] {
      log::InitNewLogger(STDERR_FILENO, log::kWarning);
      return true;
    }();
    (void)logger;
    if (BusURL().empty()) {
      error = "no nats-server of our own";
      return;
    }
    t.dbl = std::make_shared<dbl::DBL>();
    t.UID = "uid-routing-push-bench";
    const std::string seed =
        fmt::format(fmt::runtime(kSeed), fmt::arg("routers", s.routers), fmt::arg("orgs", s.Orgs()),
                    fmt::arg("groups", s.groups), fmt::arg("tokenless", s.tokenless ? "true" : "false"));
    error = testsupport::OpenBenchDatabase(clone, *t.dbl, {.seed = seed});
    if (!error.empty()) return;
    t.nc = testsupport::ConnectBenchBus(BusURL(), error);
    if (!t.nc) return;
    rh = std::make_shared<RouterHandler>(&t);
    t.rh = rh;
    rh->startRoutingDebounce = debounce;
    auto bump = rh->bumpRoutingGeneration;
    rh->bumpRoutingGeneration = [this, bump] {
      bumpAt.store(Clock::now().time_since_epoch().count());
      return bump();
    };
    RouterHandler* handler = rh.get();
    rh->newRoutingPass = [this, handler](bool withRouters) -> helpers::Res<RouterHandler::RoutingBuilder> {
      auto pass = handler->LoadRoutingPass(withRouters);
      loadedAt.store(Clock::now().time_since_epoch().count());
      if (!pass.ok()) return pass.err();
      return RouterHandler::RoutingBuilder(
          [this, build = std::move(*pass)](ds::Router& r, const std::vector<ds::Router>& routers) {
            const auto t0 = Clock::now();
            const threadUse u0 = threadUse::Now();
            auto b = build(r, routers);
            const threadUse used = threadUse::Now() - u0;
            const auto t1 = Clock::now();
            buildNs.fetch_add((t1 - t0).count());
            for (int64_t at = builtAt.load(); at < t1.time_since_epoch().count() &&
                                              !builtAt.compare_exchange_weak(at, t1.time_since_epoch().count());) {
            }
            buildCpuNs.fetch_add(used.cpuNs);
            buildWaits.fetch_add(used.waits);
            buildPreempted.fetch_add(used.preempted);
            return b;
          });
    };
    rh->Setup();
  }
  ~pushFleet() {
    rh.reset();
    t.rh.reset();
    if (t.nc) t.nc->Close();
    if (t.dbl) t.dbl->Close();
  }

  bool SQL(const std::string& text) {
    auto done = testsupport::QueryValue(clone->conninfo(), text + "; SELECT 'ok'");
    if (!done.ok()) error = done.err().text();
    return done.ok();
  }
  // A deploy-all pass with every stored fingerprint cleared; its time.
  double ClearedPass() {
    if (!SQL("UPDATE routers SET sha = ''")) return -1;
    const uint64_t passes = rh->deployAllPasses.load();
    const auto t0 = Clock::now();
    rh->deployAll(0);
    const double took = ms(Clock::now() - t0);
    return rh->deployAllPasses.load() == passes + 1 ? took : -1;
  }
  // The largest full configuration of a router, JSON-encoded.
  size_t LargestPayload() {
    auto pass = rh->LoadRoutingPass(false);
    auto all = t.dbl->Routers.GetAll();
    if (!pass.ok() || !all.ok()) return 0;
    size_t largest = 0;
    for (ds::Router& r : *all) {
      auto b = (*pass)(r, *all);
      if (!b.ok()) return 0;
      auto bytes = ds::Marshal(b->config);
      if (!bytes.ok()) return 0;
      largest = std::max(largest, bytes->size());
    }
    return largest;
  }
};

// A bare client connection to the bench's bus: on the shared delivery
// pool (the played routers) or sending at once (the floor's publisher, as
// the server's connection sends). Null, with `error` set, on failure.
natsConnection* bareConnection(bool sharedDelivery, std::string& error) {
  natsOptions* o = nullptr;
  natsConnection* c = nullptr;
  natsOptions_Create(&o);
  natsOptions_SetURL(o, BusURL().c_str());
  if (sharedDelivery) {
    natsOptions_UseGlobalMessageDelivery(o, true);
  } else {
    natsOptions_SetSendAsap(o, true);
  }
  const natsStatus s = natsConnection_Connect(&c, o);
  natsOptions_Destroy(o);
  if (s != NATS_OK) error = natsStatus_GetText(s);
  return s == NATS_OK ? c : nullptr;
}

// The router.deploy subject of `r`.
std::string deploySubject(const ds::Router& r) {
  auto gen = qnats::New("router", fmt::format("{}-{}", r.PrivateTokenID, r.Name));
  return gen.ok() ? (*gen)->RouterDeploy() : std::string();
}

// The routers played in this process: one subscription each on its
// router.deploy subject, over `connections` connections. A round counts the
// routers whose push carries its marker, once each.
class playedRouters {
 public:
  playedRouters(const std::vector<ds::Router>& routers, int connections, std::string& error) {
    nats_SetMessageDeliveryPoolSize(connections);
    for (int i = 0; i < connections; ++i) {
      natsConnection* c = bareConnection(true, error);
      if (c == nullptr) return;
      conns_.push_back(c);
    }
    routers_.reserve(routers.size());
    for (const ds::Router& r : routers) routers_.push_back(std::make_unique<played>(played{this, deploySubject(r)}));
    for (size_t i = 0; i < routers_.size(); ++i) {
      natsSubscription* sub = nullptr;
      if (natsConnection_Subscribe(&sub, conns_[i % conns_.size()], routers_[i]->subject.c_str(), &onDeploy,
                                   routers_[i].get()) != NATS_OK) {
        error = "subscribe failed";
        return;
      }
      natsSubscription_SetPendingLimits(sub, -1, -1);
      subs_.push_back(sub);
    }
    for (natsConnection* c : conns_) natsConnection_FlushTimeout(c, 10000);
  }
  ~playedRouters() {
    for (natsSubscription* s : subs_) {
      natsSubscription_Unsubscribe(s);
      natsSubscription_Destroy(s);
    }
    for (natsConnection* c : conns_) natsConnection_Destroy(c);
  }

  // Starts a round: a push counts when it carries `marker`.
  void Begin(std::string marker) {
    std::lock_guard lock(mu_);
    marker_ = std::move(marker);
    seen_ = 0;
    ++round_;
  }
  // Waits until every router has the round's push; the last arrival.
  bool WaitAll(Clock::time_point& last) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(120), [&] { return seen_ == routers_.size(); })) return false;
    last = last_;
    return true;
  }

 private:
  struct played {
    playedRouters* owner;
    std::string subject;
    uint64_t round = 0;  // the last round it counted in, under mu_
  };
  static void onDeploy(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* r = static_cast<played*>(closure);
    const std::string_view data(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    r->owner->arrived(*r, data);
    natsMsg_Destroy(msg);
  }
  void arrived(played& r, std::string_view data) {
    const auto now = Clock::now();
    std::string marker;
    {
      std::lock_guard lock(mu_);
      marker = marker_;
    }
    if (data.find(marker) == std::string_view::npos) return;
    std::lock_guard lock(mu_);
    if (r.round == round_) return;
    r.round = round_;
    last_ = now;
    if (++seen_ == routers_.size()) cv_.notify_all();
  }

  std::vector<natsConnection*> conns_;
  std::vector<natsSubscription*> subs_;
  std::vector<std::unique_ptr<played>> routers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string marker_;
  uint64_t round_ = 0;
  size_t seen_ = 0;
  Clock::time_point last_;
};

// The builds of `all` over `pass` on `threads` threads, each on a record of
// its own as the pass builds them, in list order.
bool buildAll(const RouterHandler::RoutingBuilder& pass, const std::vector<ds::Router>& all, size_t threads,
              std::vector<RouterHandler::RoutingBuild>& built) {
  built.assign(all.size(), RouterHandler::RoutingBuild());
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < all.size(); i = next.fetch_add(1)) {
      ds::Router r = all[i];
      auto b = pass(r, all);
      if (!b.ok()) {
        ok.store(false);
        continue;
      }
      built[i] = std::move(*b);
    }
  };
  std::vector<std::thread> others;
  for (size_t n = 1; n < threads; ++n) others.emplace_back(work);
  work();
  for (std::thread& t : others) t.join();
  return ok.load();
}

std::vector<std::string> encodeAll(const std::vector<RouterHandler::RoutingBuild>& built) {
  std::vector<std::string> payloads;
  for (const RouterHandler::RoutingBuild& b : built) payloads.push_back(*ds::Marshal(b.config));
  return payloads;
}

void BM_EndToEnd(benchmark::State& state) {
  pushFleet f({.routers = 1000, .groups = 4}, true);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  auto routers = f.t.dbl->Routers.GetAll();
  if (!routers.ok()) return state.SkipWithError(routers.err().text().c_str());
  std::string error;
  playedRouters played(*routers, 10, error);
  if (!error.empty()) return state.SkipWithError(error.c_str());

  natsConnection* raw = bareConnection(false, error);
  if (raw == nullptr) return state.SkipWithError(error.c_str());

  // Publishes every payload with the bare client until the last arrives.
  auto barePublish = [&](const std::vector<std::string>& subjects, const std::vector<std::string>& payloads,
                         double& took) {
    const auto p0 = Clock::now();
    for (size_t i = 0; i < payloads.size(); ++i)
      natsConnection_Publish(raw, subjects[i].c_str(), payloads[i].data(), static_cast<int>(payloads[i].size()));
    Clock::time_point last;
    if (!played.WaitAll(last)) return false;
    took = ms(last - p0);
    return true;
  };

  int round = 0;
  // Renames the tag and names what the routers must then carry.
  auto rename = [&]() -> std::string {
    const std::string name = fmt::format("edge-renamed-{}", ++round);
    f.SQL(fmt::format("UPDATE tags SET name = '{}' WHERE id = 1", name));
    return "\"name\":\"" + name + "\"";
  };
  // The first pass of this process stores every fingerprint.
  f.rh->deployAll(0);

  std::vector<double> debounce, loader, builds, buildsSum, publishes, ours, floorBuilds, floorPublish, floor, ratio;
  std::vector<double> interleaved, ratioInterleaved, spreadBuilds, spreadFloor, ratioSpread;
  std::vector<double> buildsCpu, waits, preempted, floorBuildsCpu, floorWaits, floorPreempted;
  bool ok = true;
  auto failed = [&](const char* what) {
    state.SkipWithError(what);
    return false;
  };
  for (auto _ : state) {
    // Ours: the mark as an API write leaves it.
    played.Begin(rename());
    const uint64_t passes = f.rh->deployAllPasses.load();
    f.buildNs.store(0);
    f.builtAt.store(0);
    f.buildCpuNs.store(0);
    f.buildWaits.store(0);
    f.buildPreempted.store(0);
    const auto t0 = Clock::now();
    f.rh->MarkRoutingDirty();
    Clock::time_point last;
    if (!(ok = played.WaitAll(last) || failed("not every router got the push"))) break;
    while (f.rh->deployAllPasses.load() == passes || f.rh->deployAllLock.load() != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Clock::time_point bumped{Clock::duration(f.bumpAt.load())};
    const Clock::time_point loaded{Clock::duration(f.loadedAt.load())};
    const Clock::time_point builtEnd{Clock::duration(f.builtAt.load())};
    debounce.push_back(ms(bumped - t0));
    loader.push_back(ms(loaded - bumped));
    builds.push_back(ms(builtEnd - loaded));
    buildsSum.push_back(static_cast<double>(f.buildNs.load()) / 1e6);
    publishes.push_back(ms(last - builtEnd));
    ours.push_back(ms(last - bumped));
    buildsCpu.push_back(static_cast<double>(f.buildCpuNs.load()) / 1e6);
    waits.push_back(static_cast<double>(f.buildWaits.load()));
    preempted.push_back(static_cast<double>(f.buildPreempted.load()));

    // The floor: the same builds over a loaded pass, then the bare publish
    // of their payloads.
    played.Begin(rename());
    auto pass = f.rh->LoadRoutingPass(false);
    auto all = f.t.dbl->Routers.GetAll();
    if (!(ok = (pass.ok() && all.ok()) || failed("the floor's load failed"))) break;
    const auto b0 = Clock::now();
    const threadUse u0 = threadUse::Now();
    std::vector<RouterHandler::RoutingBuild> built;
    if (!(ok = buildAll(*pass, *all, 1, built) || failed("a floor build failed"))) break;
    const double floorBuildMs = ms(Clock::now() - b0);
    const threadUse floorUsed = threadUse::Now() - u0;
    std::vector<std::string> payloads = encodeAll(built);
    std::vector<std::string> subjects;
    for (const ds::Router& r : *all) subjects.push_back(deploySubject(r));
    double publishMs = 0;
    if (!(ok = barePublish(subjects, payloads, publishMs) || failed("not every router got the bare publish"))) break;
    floorBuilds.push_back(floorBuildMs);
    floorBuildsCpu.push_back(static_cast<double>(floorUsed.cpuNs) / 1e6);
    floorWaits.push_back(static_cast<double>(floorUsed.waits));
    floorPreempted.push_back(static_cast<double>(floorUsed.preempted));
    floorPublish.push_back(publishMs);
    floor.push_back(floorBuildMs + floorPublish.back());
    ratio.push_back(ours.back() / floor.back());

    // The same builds and bare publishes taken in turn, as the pass takes
    // them: what the push adds besides the loader.
    played.Begin(rename());
    pass = f.rh->LoadRoutingPass(false);
    all = f.t.dbl->Routers.GetAll();
    if (!(ok = (pass.ok() && all.ok()) || failed("the floor's load failed"))) break;
    const auto i0 = Clock::now();
    for (size_t i = 0; i < all->size() && ok; ++i) {
      ds::Router r = (*all)[i];
      auto b = (*pass)(r, *all);
      auto bytes = b.ok() ? ds::Marshal(b->config) : helpers::Res<std::string>(b.err());
      if (!(ok = bytes.ok() || failed("a floor build failed"))) break;
      natsConnection_Publish(raw, subjects[i].c_str(), bytes->data(), static_cast<int>(bytes->size()));
    }
    if (!ok) break;
    if (!(ok = played.WaitAll(last) || failed("not every router got the bare publish"))) break;
    interleaved.push_back(ms(last - i0));
    ratioInterleaved.push_back(ours.back() / interleaved.back());

    // The floor with its builds spread over as many threads as the pass
    // uses: what the push costs beyond building a few at a time.
    played.Begin(rename());
    pass = f.rh->LoadRoutingPass(false);
    all = f.t.dbl->Routers.GetAll();
    if (!(ok = (pass.ok() && all.ok()) || failed("the floor's load failed"))) break;
    const auto s0 = Clock::now();
    if (!(ok = buildAll(*pass, *all, RouterHandler::kDeployAllBuilders, built) || failed("a floor build failed")))
      break;
    spreadBuilds.push_back(ms(Clock::now() - s0));
    payloads = encodeAll(built);
    if (!(ok = barePublish(subjects, payloads, publishMs) || failed("not every router got the bare publish"))) break;
    spreadFloor.push_back(spreadBuilds.back() + publishMs);
    ratioSpread.push_back(ours.back() / spreadFloor.back());
  }
  natsConnection_Destroy(raw);
  if (!ok) return;
  using testsupport::Median;
  state.counters["debounce_ms"] = Median(debounce);
  state.counters["loader_ms"] = Median(loader);
  state.counters["builds_ms"] = Median(builds);
  state.counters["builds_sum_ms"] = Median(buildsSum);
  state.counters["publishes_ms"] = Median(publishes);
  state.counters["less_debounce_ms"] = Median(ours);
  state.counters["floor_builds_ms"] = Median(floorBuilds);
  state.counters["floor_publish_ms"] = Median(floorPublish);
  state.counters["floor_ms"] = Median(floor);
  state.counters["ratio"] = Median(ratio);
  state.counters["interleaved_ms"] = Median(interleaved);
  state.counters["ratio_interleaved"] = Median(ratioInterleaved);
  state.counters["spread_builds_ms"] = Median(spreadBuilds);
  state.counters["spread_floor_ms"] = Median(spreadFloor);
  state.counters["ratio_spread"] = Median(ratioSpread);
  // Where the builds' time went: on the CPU, or waiting.
  state.counters["builds_cpu_ms"] = Median(buildsCpu);
  state.counters["builds_waits"] = Median(waits);
  state.counters["builds_preempted"] = Median(preempted);
  state.counters["floor_builds_cpu_ms"] = Median(floorBuildsCpu);
  state.counters["floor_builds_waits"] = Median(floorWaits);
  state.counters["floor_builds_preempted"] = Median(floorPreempted);
}
BENCHMARK(BM_EndToEnd)->Iterations(11)->Unit(benchmark::kMillisecond)->UseRealTime();

// Cleared passes of `fleets` in alternating rounds: the median pass time of
// each under `names`.
std::vector<std::vector<double>> ClearedRounds(benchmark::State& state,
                                               std::vector<std::unique_ptr<pushFleet>>& fleets) {
  std::vector<std::vector<double>> times(fleets.size());
  for (auto& f : fleets)
    if (!f->error.empty()) {
      state.SkipWithError(f->error.c_str());
      return {};
    }
  for (auto _ : state) {
    for (size_t i = 0; i < fleets.size(); ++i) {
      const double took = fleets[i]->ClearedPass();
      if (took < 0) {
        state.SkipWithError(("a pass failed " + fleets[i]->error).c_str());
        return {};
      }
      times[i].push_back(took);
    }
  }
  return times;
}

void BM_PassScaling(benchmark::State& state) {
  const std::vector<fleetShape> shapes = {{.routers = 250}, {.routers = 500}, {.routers = 1000},
                                          {.routers = 1000, .groups = 2}, {.routers = 1000, .groups = 8}};
  std::vector<std::unique_ptr<pushFleet>> fleets;
  for (const fleetShape& s : shapes) fleets.push_back(std::make_unique<pushFleet>(s, false));
  auto times = ClearedRounds(state, fleets);
  if (times.empty()) return;
  for (size_t i = 0; i < shapes.size(); ++i)
    state.counters[fmt::format("r{}_g{}_ms", shapes[i].routers, shapes[i].groups)] = testsupport::Median(times[i]);
  std::vector<double> ratio;
  for (size_t k = 0; k < times[1].size(); ++k) ratio.push_back(times[2][k] / times[1][k]);
  state.counters["ratio_1000_over_500"] = testsupport::Median(ratio);
}
BENCHMARK(BM_PassScaling)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TokenlessPass(benchmark::State& state) {
  const std::vector<int> sizes = {100, 200, 400};
  std::vector<std::unique_ptr<pushFleet>> fleets;
  for (int n : sizes)
    fleets.push_back(std::make_unique<pushFleet>(fleetShape{.routers = n, .tokenless = true, .orgs = 5}, false));
  auto times = ClearedRounds(state, fleets);
  if (times.empty()) return;
  for (size_t i = 0; i < sizes.size(); ++i) {
    state.counters[fmt::format("r{}_ms", sizes[i])] = testsupport::Median(times[i]);
    state.counters[fmt::format("r{}_largest_bytes", sizes[i])] = static_cast<double>(fleets[i]->LargestPayload());
  }
  state.counters["bus_limit_bytes"] = static_cast<double>(fleets.back()->t.nc->MaxPayload());
}
BENCHMARK(BM_TokenlessPass)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tulmar::tulmar
