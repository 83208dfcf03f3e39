// The session lookup of every forwarded API call, GetByUIDInsecure, for a
// session whose account role and bound role carry 20 rights each, against
// its floor: the same statement text and arguments (taken from the
// statement trace of one real read) sent with PQexecParams on a dedicated
// connection to the same server, the result not decoded. Needs
// TULMAR_TEST_PG; reads a scratch clone of the migrated schema.
//
// Real and floor alternate in blocks of calls, so both see the same
// machine; the median of the per-round ratios is reported (ratio), beside
// the median call times and the client's CPU time per call. The handle
// keeps its statements prepared per connection while PQexecParams plans the
// text on every call, so the same text prepared once on the dedicated
// connection is measured too (prepared_ratio).

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "floor_ratio.h"
#include "dbl/dbl.h"
#include "dbl/logger.h"
#include "dbl/pool.h"
#include "dbl/sessions.h"
#include "schema_db.h"
#include "statement_recorder.h"
#include "test_support.h"

namespace {

namespace dbl = tulmar::dbl;
namespace testsupport = tulmar::testsupport;

constexpr int kRights = 20;
constexpr int kBlock = 200;

// acme (3), alice (12) with role 7 there, her session bound to role 8; 20
// rights on each role.
std::string seedSQL() {
  std::string sql = R"sql(
INSERT INTO orgs (id, name) VALUES (3, 'acme');
INSERT INTO accounts (id, name, account_type, password, salt, attributes) VALUES
  (12, 'alice', 2, 'hash-of-alice', 'salt-of-alice', '{"desk":"4b"}');
INSERT INTO roles (id, name, org_id) VALUES (7, 'acme-ops', 3), (8, 'acme-token', 3);
INSERT INTO org_accounts (org_id, account_id, role_id) VALUES (3, 12, 7);
INSERT INTO sessions (id, uid, account_id, org_id, label, kind, kid, state_token, id_p_refresh_token, expire) VALUES
  (201, 's-alice', 12, 3, 'ci', 2, 4, '', 'rt-201', NOW() + interval '1 day');
INSERT INTO session_roles (session_id, role_id) VALUES (201, 8);
)sql";
  for (int role : {7, 8})
    sql += fmt::format(
        "INSERT INTO roles_access_rights (role_id, resource_type, read, write) "
        "SELECT {}, 'type-' || lpad(i::text, 2, '0'), true, i % 2 = 0 FROM generate_series(1, {}) AS i;",
        role, kRights);
  return sql;
}

struct Fixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  testsupport::StatementRecorder recorder{"Query"};
  dbl::DBL d;
  PGconn* raw = nullptr;
  std::string sql;
  std::vector<std::string> values;
  std::vector<const char*> params;
  std::string error;

  Fixture() { error = setUp(); }
  ~Fixture() {
    PQfinish(raw);
    d.Close();
  }

  std::string setUp() {
    auto c = testsupport::SchemaDatabase::Create();
    if (!c.ok()) return c.err().text();
    clone = std::move(*c);
    if (auto done = testsupport::QueryValue(clone->conninfo(), seedSQL()); !done.ok()) return done.err().text();

    // The server's handle, as DBL::Init makes it, traced by the recorder.
    dbl::queryLogger.SetDebug(false);
    auto pool = testsupport::RecordedPool(clone->conninfo(), recorder);
    if (!pool.ok()) return pool.err().text();
    if (auto e = d.InitFromDB(*pool, "bench", false)) return e.text();

    recorder.recording = true;
    auto s = d.Sessions.GetByUIDInsecure("s-alice");
    recorder.recording = false;
    if (!s.ok()) return s.err().text();
    if (!s->Account.Role.AccessRights || s->Account.Role.AccessRights->size() != kRights || !s->Role.AccessRights ||
        s->Role.AccessRights->size() != kRights)
      return "the session does not carry the rights of both roles";
    if (recorder.statements.size() != 1) return fmt::format("{} statements traced", recorder.statements.size());
    sql = recorder.statements[0].sql;
    values = recorder.statements[0].values;
    for (const std::string& v : values) params.push_back(v.c_str());

    raw = PQconnectdb((clone->conninfo() + " options='-c TimeZone=UTC -c DateStyle=ISO'").c_str());
    if (PQstatus(raw) != CONNECTION_OK) return PQerrorMessage(raw);
    PGresult* r = PQprepare(raw, "floor", sql.c_str(), 0, nullptr);
    const bool prepared = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    if (!prepared) return PQerrorMessage(raw);
    return {};
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

bool Real() { return F().d.Sessions.GetByUIDInsecure("s-alice").ok(); }

bool Floor() {
  PGresult* r = PQexecParams(F().raw, F().sql.c_str(), static_cast<int>(F().params.size()), nullptr,
                             F().params.data(), nullptr, nullptr, 0);
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  PQclear(r);
  return ok;
}

bool PreparedFloor() {
  PGresult* r = PQexecPrepared(F().raw, "floor", static_cast<int>(F().params.size()), F().params.data(), nullptr,
                               nullptr, 0);
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
  PQclear(r);
  return ok;
}


double ThreadCpuUs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void BM_SessionByUIDVsFloor(benchmark::State& state) {
  if (!F().error.empty()) return state.SkipWithError(F().error.c_str());
  struct Figures {
    std::vector<double> wallUs;
    double cpuUs = 0;
  } real, floor, prepared;
  bool failed = false;
  auto block = [&](bool (*op)(), Figures& f) {
    const double c0 = ThreadCpuUs();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlock; ++i) failed = !op() || failed;
    f.wallUs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                       kBlock);
    f.cpuUs += (ThreadCpuUs() - c0) / kBlock;
  };
  std::vector<double> ratios, preparedRatios;
  for (auto _ : state) {
    block(Real, real);
    block(Floor, floor);
    block(PreparedFloor, prepared);
    ratios.push_back(real.wallUs.back() / floor.wallUs.back());
    preparedRatios.push_back(real.wallUs.back() / prepared.wallUs.back());
  }
  if (failed) return state.SkipWithError("a read failed");
  const double rounds = static_cast<double>(ratios.size());
  state.counters["real_us"] = tulmar::testsupport::Median(real.wallUs);
  state.counters["floor_us"] = tulmar::testsupport::Median(floor.wallUs);
  state.counters["ratio"] = tulmar::testsupport::Median(ratios);
  state.counters["prepared_us"] = tulmar::testsupport::Median(prepared.wallUs);
  state.counters["prepared_ratio"] = tulmar::testsupport::Median(preparedRatios);
  state.counters["real_cpu_us"] = real.cpuUs / rounds;
  state.counters["floor_cpu_us"] = floor.cpuUs / rounds;
}
BENCHMARK(BM_SessionByUIDVsFloor)->Unit(benchmark::kMillisecond)->MinTime(10);

}  // namespace
