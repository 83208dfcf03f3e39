// GetByStatesWithSHA of the qtxGroups repository (the placement loaders'
// read) against its floor: the same statement and arguments sent through
// raw libpq on one dedicated connection, every field of the result touched
// with PQgetvalue. Both run in the same process against a scratch clone of
// the migrated schema (TULMAR_TEST_PG) holding 2,000 deployed groups, each
// with two domains carrying database certificates, a main file and five
// includes, three tag sets and 50 agent states.

#include <benchmark/benchmark.h>

#include <string>

#include "dbl/qtx_groups.h"
#include "read_floor_fixture.h"

namespace {

namespace dbl = tulmar::dbl;
namespace dbm = tulmar::dbm;
namespace testsupport = tulmar::testsupport;

constexpr size_t kGroups = 2000;

constexpr const char* kSeed = R"sql(
INSERT INTO tags (id, name, static, org_id, created_at, updated_at)
  SELECT n, 'tag-' || n, n % 2 = 0, 0, now(), now() FROM generate_series(1, 12) n;
INSERT INTO qtx_groups (id, name, root, track_latest, deployed, routing_rules_id, created_at, updated_at)
  SELECT n, 'group-' || n, false, true, true, 0, now(), now() FROM generate_series(1, 2000) n;
INSERT INTO ownerships (resource_type, resource_id, account_id, org_id, created_at, updated_at)
  SELECT 'qtxgroup', n, 1, 1 + n % 20, now(), now() FROM generate_series(1, 2000) n;
INSERT INTO file_versions (file_id, version, name, description, label, source, sha, dir, git_sha, created_at)
  SELECT f, 1, 'file-' || f || '.qtx', 'release', 'stable', repeat('c291cmNl', 500), md5(f::text), 'conf',
         md5('g' || f), now()
  FROM generate_series(1, 60) f;
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main)
  SELECT n, 1 + (n + i) % 60, 1, i = 0 FROM generate_series(1, 2000) n, generate_series(0, 5) i;
INSERT INTO qtx_group_tags (qtx_group_id, tag_id)
  SELECT n, ARRAY[1 + (n + s) % 12, 1 + (n + s + 5) % 12] FROM generate_series(1, 2000) n, generate_series(0, 2) s;
INSERT INTO qg_states (qtx_group_id, agent_id, deployed, error, retries, sha, rolling_upgrade, last_failed,
                       last_retry, deployed_at)
  SELECT n, a, true, '', 0, md5(n || '-' || a), 0, NULL, NULL, now()
  FROM generate_series(1, 2000) n, generate_series(1, 50) a;
INSERT INTO domains (id, fqdn, created_at, updated_at)
  SELECT d, 'www-' || d || '.quellor.example', now(), now() FROM generate_series(1, 4000) d;
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id)
  SELECT (d + 1) / 2, d FROM generate_series(1, 4000) d;
INSERT INTO certificates_tls (id, name, serial, common_name, san, cipher_suites, min_version, max_version, sha,
                              not_before, not_after, upstream_validations, location_type, created_at, updated_at)
  SELECT d, 'cert-' || d, '1234567890' || d, 'www-' || d || '.quellor.example', ARRAY['www-' || d || '.quellor.example'],
         '{TLS_AES_128_GCM_SHA256}', 'TLSv1.2', 'TLSv1.3', md5('s' || d), now(), now() + interval '90 days', '{}',
         1, now(), now()
  FROM generate_series(1, 4000) d;
INSERT INTO certificates_location_db (certificate_id, certificate, private_key, separate_private_key)
  SELECT d, '-----BEGIN CERTIFICATE-----' || repeat('ZWRnZQ', 200) || '-----END CERTIFICATE-----',
         '-----BEGIN PRIVATE KEY-----' || repeat('c2VjcmV0', 50) || '-----END PRIVATE KEY-----', true
  FROM generate_series(1, 4000) d;
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type)
  SELECT d, d, 'domain' FROM generate_series(1, 4000) d;
ANALYZE;
)sql";

testsupport::ReadFloorFixture& F() {
  static testsupport::ReadFloorFixture f(
      kSeed, [](dbm::MemoryDB&) {},
      [](dbl::DBL& d) -> tulmar::helpers::Res<size_t> {
        auto groups = d.QTXGroups.GetByStatesWithSHA(0, true);
        if (!groups.ok()) return groups.err();
        return groups->value().size();
      },
      kGroups);
  return f;
}

// Alone, and in alternating blocks of three calls for the median ratio.
[[maybe_unused]] const bool kFloorBenchmarksRegistered = testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_QTXGroupsGetByStatesWithSHA",
    .floorName = "BM_QTXGroupsRawFloor",
    .compareName = "BM_QTXGroupsWithSHAVsFloor",
    .setupError = []() -> const std::string& { return F().error; },
    .ours = [] { return F().Ours(); },
    .floor = [] { return F().Floor(); },
    .oursFailed = "GetByStatesWithSHA failed",
    .floorFailed = "raw statement failed",
    .block = 3,
    .oursCounter = "read_ms",
    .floorCounter = "raw_ms",
});

}  // namespace
