// GetAll of the agents repository against its floor: the same statement sent
// through raw libpq on one dedicated connection, every field of the result
// touched with PQgetvalue. Both run in the same process against a scratch
// clone of the migrated schema (TULMAR_TEST_PG) holding 2,000 agents, each
// with three tags, two loaded configurations and 17 configs rows, half of
// them with a certificate held in the database; every agent has a heartbeat
// in the store.

#include <benchmark/benchmark.h>

#include <string>

#include "dbl/agents.h"
#include "dbm/memdb.h"
#include "helpers/time.h"
#include "read_floor_fixture.h"

namespace {

namespace dbl = tulmar::dbl;
namespace dbm = tulmar::dbm;
namespace ds = tulmar::ds;
namespace testsupport = tulmar::testsupport;

constexpr size_t kAgents = 2000;

constexpr const char* kSeed = R"sql(
INSERT INTO tags (id, name) VALUES (1, 'europe'), (2, 'edge'), (3, 'tier-1');
INSERT INTO agents (id, name, private_token_id, state, quellor_version, quellor_state, agent_version, sha,
                    config_sha, last_state_change, created_at, updated_at)
  SELECT n, 'edge-' || n, 1, 1, '7.2.1', 'running', '3.4.0', md5(n::text), md5('c' || n), now(), now(), now()
  FROM generate_series(1, 2000) n;
INSERT INTO agent_tags (agent_id, tag_id) SELECT n, t FROM generate_series(1, 2000) n, generate_series(1, 3) t;
INSERT INTO loaded_qtxs (agent_id, name, label, qtx_name, temp, status, state, busy)
  SELECT n, q, false, q || '-v2', 'hot', 'ok', 'loaded', 0.25
  FROM generate_series(1, 2000) n, (VALUES ('www'), ('api')) AS x(q);
INSERT INTO configs (id, type, flag, value)
  SELECT n, 'agent', f, v FROM generate_series(1, 2000) n, (VALUES
    ('base-url', 'https://edge.quellor.example'), ('latitude', '52.52'), ('longitude', '13.40'),
    ('ipv4', '192.0.2.10'), ('ipv6', '2001:db8::10'), ('cname', 'edge.quellor.example'),
    ('quellor-host', '127.0.0.1'), ('quellor-port', '8080'), ('max-mbps-hard', '10000'),
    ('util-nics', 'eth0,eth1'), ('utilization-probe-url', 'http://127.0.0.1:9100/util'),
    ('utilization-probe-method', 'GET'), ('utilization-probe-timeout', '2s'),
    ('utilization-probe-interval', '30s'), ('utilization-probe-tls-verify', 'true'),
    ('secure-create-fs-perms', 'true'), ('secure-create-fs-group', 'quellor')) AS c(f, v);
INSERT INTO certificates_tls (id, name, serial, common_name, san, cipher_suites, min_version, max_version, sha,
                              not_before, not_after, upstream_validations, location_type, created_at, updated_at)
  SELECT n, 'cert-' || n, '1234567890' || n, 'edge.quellor.example', '{edge.quellor.example,www.quellor.example}',
         '{TLS_AES_128_GCM_SHA256,TLS_AES_256_GCM_SHA384}', 'TLSv1.2', 'TLSv1.3', md5('s' || n), now(),
         now() + interval '90 days', '{}', 1, now(), now()
  FROM generate_series(1, 1000) n;
INSERT INTO certificates_location_db (certificate_id, certificate, private_key, separate_private_key)
  SELECT n, '-----BEGIN CERTIFICATE-----' || repeat('ZWRnZQ', 200) || '-----END CERTIFICATE-----',
         '-----BEGIN PRIVATE KEY-----' || repeat('c2VjcmV0', 50) || '-----END PRIVATE KEY-----', true
  FROM generate_series(1, 1000) n;
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type)
  SELECT n, 2 * n, 'agent' FROM generate_series(1, 1000) n;
ANALYZE;
)sql";

testsupport::ReadFloorFixture& F() {
  static testsupport::ReadFloorFixture f(
      kSeed,
      [](dbm::MemoryDB& store) {
        for (size_t n = 1; n <= kAgents; ++n)
          store.WriteAgentHB("edge-" + std::to_string(n), 1, 3600, ds::NodeState::Running, tulmar::helpers::Now(),
                             120.5);
      },
      [](dbl::DBL& d) -> tulmar::helpers::Res<size_t> {
        auto all = d.Agents.GetAll();
        if (!all.ok()) return all.err();
        return all->size();
      },
      kAgents);
  return f;
}

// Alone, and in alternating blocks of five calls for the median ratio.
[[maybe_unused]] const bool kFloorBenchmarksRegistered = testsupport::RegisterReadFloor("Agents", F);

}  // namespace
