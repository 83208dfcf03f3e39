// GetAll of the routers repository against its floor: the same statement
// sent through raw libpq on one dedicated connection, every field of the
// result touched with PQgetvalue. Both run in the same process against a
// scratch clone of the migrated schema (TULMAR_TEST_PG) holding 1,000
// routers, each with three tags, a certificate on disk and 12 configs rows;
// every router has a heartbeat in the store.

#include <benchmark/benchmark.h>

#include <string>

#include "dbl/routers.h"
#include "dbm/memdb.h"
#include "helpers/time.h"
#include "read_floor_fixture.h"

namespace {

namespace dbl = tulmar::dbl;
namespace dbm = tulmar::dbm;
namespace ds = tulmar::ds;
namespace testsupport = tulmar::testsupport;

constexpr size_t kRouters = 1000;

constexpr const char* kSeed = R"sql(
INSERT INTO tags (id, name) VALUES (1, 'europe'), (2, 'edge'), (3, 'tier-1');
INSERT INTO routers (id, name, private_token_id, sha, config_sha, router_version, state, last_state_change,
                     created_at, updated_at)
  SELECT n, 'router-' || n, 1, md5(n::text), md5('c' || n), '2.1.0', 1, now(), now(), now()
  FROM generate_series(1, 1000) n;
INSERT INTO router_tags (router_id, tag_id) SELECT n, t FROM generate_series(1, 1000) n, generate_series(1, 3) t;
INSERT INTO configs (id, type, flag, value)
  SELECT n, 'router', f, v FROM generate_series(1, 1000) n, (VALUES
    ('latitude', '52.52'), ('longitude', '13.40'), ('dns-routing', 'true'), ('http-routing', 'true'),
    ('https-routing', 'true'), ('http-port', '80'), ('https-port', '443'), ('dns-port', '53'),
    ('ipv4', '192.0.2.20'), ('ipv6', '2001:db8::20'), ('soa-ttl', '1h'), ('ns', 'ns1.quellor.example')) AS c(f, v);
INSERT INTO certificates_tls (id, name, serial, common_name, san, cipher_suites, min_version, max_version, sha,
                              not_before, not_after, upstream_validations, location_type, created_at, updated_at)
  SELECT n, 'cert-' || n, '1234567890' || n, 'router.quellor.example', '{router.quellor.example}',
         '{TLS_AES_128_GCM_SHA256,TLS_AES_256_GCM_SHA384}', 'TLSv1.2', 'TLSv1.3', md5('s' || n), now(),
         now() + interval '90 days', '{}', 2, now(), now()
  FROM generate_series(1, 1000) n;
INSERT INTO certificates_location_disk (certificate_id, certificate_path, private_key_path, separate_private_key)
  SELECT n, '/etc/quellor/tls/router-' || n || '.crt', '/etc/quellor/tls/router-' || n || '.key', true
  FROM generate_series(1, 1000) n;
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type)
  SELECT n, n, 'router' FROM generate_series(1, 1000) n;
ANALYZE;
)sql";

testsupport::ReadFloorFixture& F() {
  static testsupport::ReadFloorFixture f(
      kSeed,
      [](dbm::MemoryDB& store) {
        for (size_t n = 1; n <= kRouters; ++n)
          store.WriteRouterHB("router-" + std::to_string(n), 1, 3600, ds::NodeState::Running, tulmar::helpers::Now());
      },
      [](dbl::DBL& d) -> tulmar::helpers::Res<size_t> {
        auto all = d.Routers.GetAll();
        if (!all.ok()) return all.err();
        return all->size();
      },
      kRouters);
  return f;
}

// Alone, and in alternating blocks of five calls for the median ratio.
[[maybe_unused]] const bool kFloorBenchmarksRegistered = testsupport::RegisterReadFloor("Routers", F);

}  // namespace
