// One deploy-all pass of the routing configuration builder (the loader is
// read once outside the timing; the pass makes its context and rules cache
// and builds for every router) against JSON-encoding the same
// configurations with the project's writer, in the same run. Fixture: a
// scratch clone of the migrated schema (TULMAR_TEST_PG) with 200 routers in
// 20 organisations, 500 deployed groups (each with its own rule naming one
// ASN or tag route), 1,000 domains of which half carry a 5 KB PEM
// certificate, 2,000 tagged agents on 4 group states each group; and the
// same fixture with every count doubled, whose pass is compared with the
// first one ("ratio" of BM_PassDoubledAgainstPass).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_database.h"
#include "dbl/dbl.h"
#include "dbl/routers.h"
#include "ds/json.h"
#include "floor_ratio.h"
#include "tulmar/calls/loader.h"
#include "tulmar/routers/handler.h"
#include "tulmar/routers/routing_build.h"
#include "tulmar/server.h"

namespace tulmar::tulmar {
namespace {

// {k}: the scale (1 or 2).
constexpr const char* kSeed = R"sql(
INSERT INTO tags (id, name, org_id, created_at, updated_at)
  SELECT n, 'edge-' || n, 0, now(), now() FROM generate_series(1, 5) n;
INSERT INTO tags (id, name, org_id, created_at, updated_at)
  SELECT 100 + o, 'org-' || o, o, now(), now() FROM generate_series(1, 20 * {k}) o;
INSERT INTO private_tokens (id, name, token, created_at, updated_at)
  SELECT 1000 + o, 'tok-' || o, 'pt-' || o, now(), now() FROM generate_series(1, 20 * {k}) o;
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id)
  SELECT 'privatetoken', 1000 + o, 1, o FROM generate_series(1, 20 * {k}) o;
INSERT INTO routers (id, name, private_token_id, state, created_at, updated_at)
  SELECT n, 'router-' || n, 1000 + (n - 1) % (20 * {k}) + 1, 1, now(), now() FROM generate_series(1, 200 * {k}) n;
INSERT INTO agents (id, name, state, private_token_id, created_at, updated_at)
  SELECT a, 'agent-' || a, 1, 1000 + (a - 1) % (20 * {k}) + 1, now(), now() FROM generate_series(1, 2000 * {k}) a;
INSERT INTO agent_tags (agent_id, tag_id) SELECT a, (a - 1) % 5 + 1 FROM generate_series(1, 2000 * {k}) a;
INSERT INTO asn_routes (id, name, subdecision, created_at, updated_at)
  SELECT n, 'asn-' || n, 3, now(), now() FROM generate_series(1, 20) n;
INSERT INTO asn_tags (asn_route_id, asn, tag_id, weight)
  SELECT n, 64500 + t, t, 10 FROM generate_series(1, 20) n, generate_series(1, 5) t;
INSERT INTO tag_routes (id, name, subdecision, created_at, updated_at)
  SELECT n, 'tags-' || n, 2, now(), now() FROM generate_series(1, 20) n;
INSERT INTO routing_rules (id, name, lookup_order, http, dns, created_at, updated_at)
  SELECT g, 'rule-' || g,
         CASE WHEN g % 2 = 0 THEN ARRAY['History', 'asn:' || (g % 20 + 1)] ELSE ARRAY['Tags:' || (g % 20 + 1), 'Random'] END,
         true, true, now(), now()
  FROM generate_series(1, 500 * {k}) g;
INSERT INTO qtx_groups (id, name, routing_rules_id, deployed, created_at, updated_at)
  SELECT g, 'group-' || g, g, true, now(), now() FROM generate_series(1, 500 * {k}) g;
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id)
  SELECT 'qtxgroup', g, 1, (g - 1) % (20 * {k}) + 1 FROM generate_series(1, 500 * {k}) g;
INSERT INTO domains (id, fqdn, created_at, updated_at)
  SELECT d, 'www' || d || '.quellor.test', now(), now() FROM generate_series(1, 1000 * {k}) d;
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id)
  SELECT (d + 1) / 2, d FROM generate_series(1, 1000 * {k}) d;
INSERT INTO certificates_tls (id, name, common_name, location_type, created_at, updated_at)
  SELECT d, 'cert-' || d, 'www' || d || '.quellor.test', 1, now(), now()
  FROM generate_series(1, 1000 * {k}) d WHERE d % 2 = 1;
INSERT INTO certificates_location_db (certificate_id, certificate, private_key)
  SELECT d, '-----BEGIN CERTIFICATE-----' || chr(10) || repeat(rpad('MIIB' || d, 64, 'Q') || chr(10), 78) ||
            '-----END CERTIFICATE-----' || chr(10),
         '-----BEGIN PRIVATE KEY-----' || chr(10) || repeat(rpad('MIIE' || d, 64, 'K') || chr(10), 26) ||
            '-----END PRIVATE KEY-----' || chr(10)
  FROM generate_series(1, 1000 * {k}) d WHERE d % 2 = 1;
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type)
  SELECT d, d, 'domain' FROM generate_series(1, 1000 * {k}) d WHERE d % 2 = 1;
INSERT INTO qg_states (qtx_group_id, agent_id, deployed)
  SELECT g, ((g - 1) % (20 * {k}) + 1) + (20 * {k}) * (((g - 1) / (20 * {k}) * 4 + i) % 100), true
  FROM generate_series(1, 500 * {k}) g, generate_series(0, 3) i;
ANALYZE;
)sql";

struct BuildFleet {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  Tulmar t;
  std::unique_ptr<RouterHandler> rh;
  std::unique_ptr<Loader> loader;
  std::vector<ds::Router> routers;
  std::vector<ds::RoutingConfig> configs;  // of the last pass
  std::string error;

  explicit BuildFleet(int scale) {
    t.dbl = std::make_shared<dbl::DBL>();
    t.UID = "uid-routing-bench";
    error = testsupport::OpenBenchDatabase(clone, *t.dbl, {.seed = fmt::format(fmt::runtime(kSeed), fmt::arg("k", scale))});
    if (!error.empty()) return;
    rh = std::make_unique<RouterHandler>(&t);
    auto l = NewLoader(*t.dbl, RoutingLoaderOptions(false));
    if (!l.ok()) {
      error = l.err().text();
      return;
    }
    loader = std::move(l).value();
    auto all = t.dbl->Routers.GetAll();
    if (!all.ok()) {
      error = all.err().text();
      return;
    }
    routers = std::move(all).value();
    // The first pass stores every fingerprint; the timed ones write nothing.
    if (!Pass()) error = "the first pass failed";
  }

  bool Pass() {
    routingBuildContext ctx = newRoutingBuildContext(*loader);
    qgRoutingRulesCache rules;
    configs.clear();
    for (ds::Router& r : routers) {
      auto cfg = rh->getRoutingConfiguration(r, routers, *loader, ctx, &rules);
      if (!cfg.ok()) return false;
      configs.push_back(std::move(cfg).value());
    }
    return configs.size() == routers.size() && configs.front().RoutingSets && !configs.front().RoutingSets->empty();
  }

  size_t encodedBytes = 0;
  bool Encode() {
    size_t bytes = 0;
    for (const ds::RoutingConfig& c : configs) {
      auto j = ds::Marshal(c);
      if (!j.ok()) return false;
      bytes += j->size();
    }
    benchmark::DoNotOptimize(encodedBytes = bytes);
    return bytes > 0;
  }
};

BuildFleet& Fleet() {
  static BuildFleet f(1);
  return f;
}
BuildFleet& Doubled() {
  static BuildFleet f(2);
  return f;
}

const std::string& FleetError() { return Fleet().error; }

const bool registered = testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_BuildPass200",
    .floorName = "BM_EncodeConfigs200",
    .compareName = "BM_PassAgainstEncode",
    .setupError = FleetError,
    .ours = [] { return Fleet().Pass(); },
    .floor = [] { return Fleet().Encode(); },
    .oursFailed = "the pass failed",
    .floorFailed = "encoding failed",
    .block = 1,
    .oursCounter = "pass_ms",
    .floorCounter = "encode_ms",
    .compareMinTime = 10,
});

void BM_PassDoubledAgainstPass(benchmark::State& state) {
  if (!Fleet().error.empty() || !Doubled().error.empty()) {
    state.SkipWithError((Fleet().error + Doubled().error).c_str());
    return;
  }
  testsupport::CompareWithFloor<std::milli>(
      state, 1, [] { Doubled().Pass(); }, [] { Fleet().Pass(); }, "pass400_ms", "pass200_ms");
}
BENCHMARK(BM_PassDoubledAgainstPass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10);

}  // namespace
}  // namespace tulmar::tulmar
