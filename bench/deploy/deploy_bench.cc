// The deployment engine's gate and the deploy order's packing against their
// floors:
// - DeploymentFingerprint over 5,000 agents (three tags each) and 2,000
//   deployed groups, against the same ten statements sent by raw libpq in
//   pipeline mode on a dedicated connection, folded the same way;
// - Pack of a 64 KiB source against raw zlib gzip (windowBits 31) of the
//   same bytes and OpenSSL EVP_EncodeBlock of the result.
// Scratch clone of the migrated schema (TULMAR_TEST_PG).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <ratio>
#include <string>
#include <vector>

#include "bench_database.h"
#include "dbl/dbl.h"
#include "dbl/fingerprint.h"
#include "dbl/pool.h"
#include "floor_ratio.h"
#include "log/log.h"
#include "schema_db.h"
#include "test_support.h"
#include "zip/zip.h"

namespace {

namespace dbl = tulmar::dbl;
namespace log = tulmar::log;
namespace testsupport = tulmar::testsupport;

// 2,000 deployed groups, each with a main file and an include, a domain with
// a certificate and a tag set; 5,000 agents with three of 20 tags each;
// owners, 50 shared tokens, read-only values, 100 routers, and a rolling
// upgrade over 500 agents.
constexpr std::string_view kDeployBenchSeed = R"sql(
INSERT INTO qtx_groups (id, name, root, deployed, routing_rules_id)
  SELECT g, 'group-' || g, g % 10 = 0, true, CASE WHEN g % 3 = 0 THEN g % 7 END FROM generate_series(1, 2000) g;
INSERT INTO file_versions (file_id, version, name, source, sha)
  SELECT f, 1, 'file-' || f || '.qtx', '', md5(f::text) FROM generate_series(1, 4000) f;
INSERT INTO qtxgroup_files (qtx_group_id, file_id, file_version, is_main)
  SELECT g, 2 * g - 1, 1, true FROM generate_series(1, 2000) g
  UNION ALL SELECT g, 2 * g, 1, false FROM generate_series(1, 2000) g;
INSERT INTO domains (id, fqdn) SELECT d, 'site-' || d || '.quellor.example' FROM generate_series(1, 2000) d;
INSERT INTO certificates_tls (id, name, sha) SELECT c, 'cert-' || c, md5('c' || c) FROM generate_series(1, 2000) c;
INSERT INTO certificates_resources (certificate_id, resource_id, resource_type)
  SELECT d, d, 'domain' FROM generate_series(1, 2000) d;
INSERT INTO qtxgroup_domains (qtx_group_id, domain_id) SELECT g, g FROM generate_series(1, 2000) g;
INSERT INTO qtx_group_tags (qtx_group_id, tag_id) SELECT g, ARRAY[g % 20 + 1, (g + 7) % 20 + 1] FROM generate_series(1, 2000) g;
INSERT INTO agents (id, name, state, private_token_id, sha)
  SELECT a, 'edge-' || a, 1, a % 50 + 1, md5(a::text) FROM generate_series(1, 5000) a;
INSERT INTO agent_tags (agent_id, tag_id)
  SELECT a, t FROM generate_series(1, 5000) a, LATERAL (VALUES (a % 20 + 1), ((a + 5) % 20 + 1), ((a + 11) % 20 + 1)) v(t);
INSERT INTO ownerships (resource_type, resource_id, org_id)
  SELECT 'qtxgroup', g, g % 30 + 1 FROM generate_series(1, 2000) g
  UNION ALL SELECT 'privatetoken', t, t % 30 + 1 FROM generate_series(1, 50) t;
INSERT INTO shared_tokens (id, name, private_token_id) SELECT s, 'share-' || s, s FROM generate_series(1, 50) s;
INSERT INTO sharedtoken_orgs (shared_token_id, org_id) SELECT s, s % 30 + 2 FROM generate_series(1, 50) s;
INSERT INTO configs (id, type, name, flag, value)
  SELECT a, 'agent', 'edge-' || a, 'read-only', 'false' FROM generate_series(1, 5000) a;
INSERT INTO routers (id, name, state, private_token_id, sha)
  SELECT r, 'router-' || r, 1, r % 50 + 1, md5(r::text) FROM generate_series(1, 100) r;
INSERT INTO router_tags (router_id, tag_id) SELECT r, r % 20 + 1 FROM generate_series(1, 100) r;
INSERT INTO rolling_upgrade_agents (qtx_group_id, agent_id, status) SELECT 1, a, a % 4 FROM generate_series(1, 500) a;
ANALYZE;
)sql";

// 65,536 is a multiple of 4, so base64 text cut at this length still ends on a whole group of four
// characters. It stands for 49,152 plain bytes, three for every four characters.
constexpr size_t kSourceBytes = 64 * 1024;

// 64 KiB of base64 text of configuration lines (compressible, as such files
// are): the stored form of a source.
std::string PackSourceText() {
  std::string plain;
  // The loop stops at 49,152 plain bytes or a little more, so the encoded text has at least
  // kSourceBytes characters and the last resize can only shorten it, never fill it up with NUL
  // bytes. The numbers vary from line to line, for example 7919 % 1000 = 919 for i = 1 and 838 for
  // i = 2, so the lines are alike without being equal.
  for (int i = 0; plain.size() < kSourceBytes * 3 / 4; ++i)
    plain += "rule r" + std::to_string(i) + " { match path /static/" + std::to_string(i * 7919 % 1000) +
             "; set header X-Edge pop-" + std::to_string(i % 37) + "; cache ttl 300s; }\n";
  // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
  // which the extra byte makes room for.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The returned length leaves out the NUL, so this drops it before the cut.
  out.resize(static_cast<size_t>(n));
  out.resize(kSourceBytes);
  return out;
}

// Built once, on the first call, and then shared, so both sides of the pack comparison read the
// same bytes.
const std::string& PackSource() {
  static const std::string s = PackSourceText();
  return s;
}

// Holds both ways to the same seeded clone: the pool behind `d` and the dedicated connection
// `raw`. The constructor also runs each side once and compares the results, so a floor that
// computes something else is reported as a setup error and not timed.
struct Fixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  dbl::DBL d;
  PGconn* raw = nullptr;
  std::string error;

  Fixture() {
    log::InitNewLogger(STDERR_FILENO, log::kInfo);
    error = testsupport::OpenBenchDatabase(clone, d, {.seed = std::string(kDeployBenchSeed)});
    // `raw` is still null here, which both Raw and the destructor test for.
    if (!error.empty()) return;
    raw = PQconnectdb(testsupport::BenchConninfo(*clone).c_str());
    // A failed connection still leaves an object that PQfinish must free, so there is no early
    // return. Raw then gives an empty text, and the check below keeps this first error because it
    // acts only while `error` is empty.
    if (PQstatus(raw) != CONNECTION_OK) error = PQerrorMessage(raw);
    auto ours = d.DeploymentFingerprint();
    auto floor = Raw();
    if (error.empty() && (!ours.ok() || floor.empty() || *ours != floor))
      error = "the fingerprints differ: " + (ours.ok() ? *ours : ours.err().text()) + " and " + floor;
  }
  // Both connections are closed in the body, before the members, and with them the clone, are
  // destroyed.
  ~Fixture() {
    if (raw != nullptr) PQfinish(raw);
    d.Close();
  }

  // The ten statements in pipeline mode on the dedicated connection.
  std::string Raw() {
    // An empty text is the failure mark throughout this method; callers test for it and don't see
    // which step failed.
    if (raw == nullptr || PQenterPipelineMode(raw) != 1) return "";
    const auto& statements = dbl::DeploymentFingerprintStatements();
    // Pipeline mode needs the extended query protocol, hence PQsendQueryParams even with no
    // parameters. The temporary string supplies the terminating NUL that a string_view doesn't
    // promise, and lives until the call returns.
    for (std::string_view sql : statements)
      if (PQsendQueryParams(raw, std::string(sql).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) return "";
    // The sync point ends the batch and flushes it; its own result arrives after those of the
    // statements.
    if (PQpipelineSync(raw) != 1) return "";
    std::array<std::string, dbl::kFingerprintStatements> texts;
    bool ok = true;
    // Results come back in the order of sending, so each text lands at the index of its statement.
    // A failure only clears `ok`: the loop goes on reading, because unread results would keep the
    // connection from leaving pipeline mode.
    for (std::string& text : texts) {
      PGresult* r = PQgetResult(raw);
      if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
        text = PQgetvalue(r, 0, 0);
      else
        ok = false;
      PQclear(r);
      while ((r = PQgetResult(raw)) != nullptr) PQclear(r);  // the end of this statement's results
    }
    // The sync result isn't followed by a null as a statement's results are, so one read takes it.
    PGresult* sync = PQgetResult(raw);
    if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) ok = false;
    PQclear(sync);
    if (PQexitPipelineMode(raw) != 1) ok = false;
    return ok ? dbl::FoldDeploymentFingerprint(texts) : "";
  }
};

// The clone is opened on the first call, not at registration, which only passes function pointers.
// Setup failures stay in `error` for SetupError to hand over.
Fixture& F() {
  static Fixture f;
  return f;
}

bool FingerprintOnce() { return F().d.DeploymentFingerprint().ok(); }
bool RawPipelineOnce() { return !F().Raw().empty(); }

bool PackOnce() {
  auto p = tulmar::zip::Pack(PackSource());
  benchmark::DoNotOptimize(p);
  return p.ok();
}

bool ZlibEncodeOnce() {
  const std::string& in = PackSource();
  // Zeroed allocator fields make zlib use its default allocation functions.
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // The bound is asked for after deflateInit2 so that it covers these settings and the gzip
  // wrapper. With that much room, a single Z_FINISH call can complete the stream.
  std::string gz(deflateBound(&zs, in.size()), '\0');
  // The cast only satisfies zlib's non-const field; deflate doesn't write to its input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  const int rc = deflate(&zs, Z_FINISH);
  gz.resize(zs.total_out);
  // Runs before `rc` is tested, so the stream's memory is released on failure too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return false;
  // For 1,000 compressed bytes this gives 4 * 334 + 1 = 1,337, and `n` becomes 1,336.
  std::string out(4 * ((gz.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(gz.data()), static_cast<int>(gz.size()));
  benchmark::DoNotOptimize(out);
  return n > 0;
}

const std::string& SetupError() { return F().error; }
// The pack comparison uses no database, so it runs without touching the fixture. The string is
// static because a reference to it is returned.
const std::string& NoSetupError() {
  static const std::string none;
  return none;
}

// The variable exists so that its initialiser registers the benchmarks before main runs. In the
// comparison, each round times three calls of one side and then three of the other.
[[maybe_unused]] const bool kFingerprintRegistered = testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_DeploymentFingerprint",
    .floorName = "BM_FingerprintRawPipelineFloor",
    .compareName = "BM_FingerprintVsRawPipeline",
    .setupError = SetupError,
    .ours = FingerprintOnce,
    .floor = RawPipelineOnce,
    .oursFailed = "DeploymentFingerprint failed",
    .floorFailed = "raw pipeline failed",
    .block = 3,
    .oursCounter = "fingerprint_ms",
    .floorCounter = "raw_ms",
});

// Twenty calls a side in each round; the minimum time isn't set, so the default of 10 seconds
// applies, as above.
[[maybe_unused]] const bool kPackRegistered = testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_Pack64KiB",
    .floorName = "BM_ZlibBase64Floor",
    .compareName = "BM_PackVsZlibBase64",
    .setupError = NoSetupError,
    .ours = PackOnce,
    .floor = ZlibEncodeOnce,
    .oursFailed = "Pack failed",
    .floorFailed = "zlib failed",
    .block = 20,
    .oursCounter = "pack_ms",
    .floorCounter = "zlib_ms",
});

}  // namespace
