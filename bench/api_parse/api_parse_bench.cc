// ParseRequest of a read (envelope decode, session read, the getter, the
// permission check) against its floor: the same statements with the same
// arguments sent through raw libpq on one dedicated connection, plus one
// nlohmann parse of the envelope. Both run in the same process against a
// scratch clone of the migrated schema (TULMAR_TEST_PG), the caller a
// member of acme with an explicit read right on tags, reading acme's tag.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ratio>
#include <string>
#include <vector>

#include "bench_database.h"
#include "dbl/logger.h"
#include "dbl/pool.h"
#include "floor_ratio.h"
#include "log/log.h"
#include "schema_db.h"
#include "statement_recorder.h"
#include "tags_fixture.h"
#include "tulmar/calls/parse_request.h"

namespace {

namespace dbl = tulmar::dbl;
namespace ds = tulmar::ds;
namespace log = tulmar::log;
namespace testsupport = tulmar::testsupport;
namespace fixture = tulmar::tulmar::testing;

struct Fixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  testsupport::StatementRecorder recorder{"Query"};
  dbl::DBL d;
  PGconn* raw = nullptr;
  std::string envelope;
  std::string error;

  Fixture() {
    log::InitNewLogger(STDERR_FILENO, log::kInfo);
    const std::string seed = std::string(fixture::kTenancySQL) + std::string(fixture::kTagsSQL) +
                             "INSERT INTO perms (resource_type, account_id, org_id, read, write) "
                             "VALUES ('tag', 7, 3, true, false);";
    error = testsupport::OpenBenchDatabase(clone, d, {.seed = seed, .tracer = &recorder});
    if (!error.empty()) return;
    raw = PQconnectdb(testsupport::BenchConninfo(*clone).c_str());
    if (PQstatus(raw) != CONNECTION_OK) {
      error = PQerrorMessage(raw);
      return;
    }

    ds::Request req;
    req.SessionID = "s-bob";
    req.Method = "GET";
    req.ID = 31;
    req.TraceID = "2a3b4c5d6e7f8091a2b3c4d5e6f70819";
    req.ClientIP = "198.51.100.23";
    req.Version = "v1";
    req.Headers = std::map<std::string, ds::List<std::string>>{
        {"Accept", std::vector<std::string>{"application/json"}},
        {"Authorization", std::vector<std::string>{"Bearer eyJhbGciOiJSUzI1NiIsImtpZCI6MywidHlwIjoiSldUIn0.e30.sig"}},
        {"User-Agent", std::vector<std::string>{"Mozilla/5.0 (X11; Linux x86_64)"}}};
    envelope = *ds::Marshal(req);

    // One read, recorded: the statements the floor replays.
    recorder.recording = true;
    auto p = Parse();
    recorder.recording = false;
    if (!p.ok()) error = "ParseRequest failed: " + p.err.text();
    if (p.record.Name != "acme-tag") error = "ParseRequest read the wrong tag";
  }
  ~Fixture() {
    PQfinish(raw);
    d.Close();
  }

  tulmar::tulmar::Parsed<ds::Tag, ds::Tag> Parse() {
    return tulmar::tulmar::ParseRequest<ds::Tag>(d, ds::RequestAction::None, tulmar::tulmar::PermLevel::kRead, envelope,
                                                 fixture::TagGetter());
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

bool ParseOnce() { return F().Parse().ok(); }

bool RawOnce() {
  const nlohmann::json j = nlohmann::json::parse(F().envelope, nullptr, false);
  if (j.is_discarded()) return false;
  bool ok = true;
  for (const testsupport::StatementRecorder::Statement& s : F().recorder.statements) {
    std::vector<const char*> values;
    for (size_t i = 0; i < s.values.size(); ++i) values.push_back(s.nulls[i] ? nullptr : s.values[i].c_str());
    PGresult* r = PQexecParams(F().raw, s.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
    ok = ok && PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
  }
  return ok;
}

#define TULMAR_BENCH_READY(state) \
  if (!F().error.empty()) return (state).SkipWithError(F().error.c_str())

void BM_ParseRequestRead(benchmark::State& state) {
  TULMAR_BENCH_READY(state);
  for (auto _ : state)
    if (!ParseOnce()) return state.SkipWithError("ParseRequest failed");
  state.counters["statements"] = static_cast<double>(F().recorder.statements.size());
}
BENCHMARK(BM_ParseRequestRead)->Unit(benchmark::kMicrosecond);

void BM_RawFloor(benchmark::State& state) {
  TULMAR_BENCH_READY(state);
  for (auto _ : state)
    if (!RawOnce()) return state.SkipWithError("raw statements failed");
}
BENCHMARK(BM_RawFloor)->Unit(benchmark::kMicrosecond);

// The two in alternating blocks of 100 calls; the median ratio.
void BM_ParseVsFloor(benchmark::State& state) {
  TULMAR_BENCH_READY(state);
  testsupport::CompareWithFloor<std::micro>(state, 100, ParseOnce, RawOnce, "parse_us", "raw_us");
}
BENCHMARK(BM_ParseVsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(15);

}  // namespace
