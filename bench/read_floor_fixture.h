#pragma once
// For benchmarks of a repository's full read against its floor: a scratch
// clone of the migrated schema (TULMAR_TEST_PG) holding the seed, a handle
// with its own heartbeat store, and one raw libpq connection. The read is
// run once while the handle's statements are recorded; it must send one
// statement and return `rows` records, and that statement becomes the
// floor's: sent through PQexec with every field of the result touched by
// PQgetvalue.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbl/dbl.h"
#include "dbl/logger.h"
#include "dbl/pool.h"
#include "dbm/memdb.h"
#include "bench_database.h"
#include "floor_ratio.h"
#include "helpers/res.h"
#include "log/log.h"
#include "schema_db.h"
#include "statement_recorder.h"
#include "test_support.h"

namespace tulmar::testsupport {

struct ReadFloorFixture {
  // The read under test: the number of records it returned.
  using Read = std::function<helpers::Res<size_t>(dbl::DBL&)>;

  std::unique_ptr<SchemaDatabase> clone;
  StatementRecorder recorder{"Query"};
  dbm::MemoryDB store;
  dbl::DBL d;
  PGconn* raw = nullptr;
  Read read;
  size_t rows = 0;
  std::string sql;  // the read's statement, as sent
  std::vector<std::string> args;  // and its arguments' texts
  std::string error;

  // `beats` fills the store before the first read.
  ReadFloorFixture(const char* seed, const std::function<void(dbm::MemoryDB&)>& beats, Read r, size_t want)
      : read(std::move(r)), rows(want) {
    log::InitNewLogger(STDERR_FILENO, log::kInfo);
    error = OpenBenchDatabase(clone, d, {.seed = seed, .tracer = &recorder, .store = &store});
    if (!error.empty()) return;
    beats(store);
    raw = PQconnectdb(BenchConninfo(*clone).c_str());
    if (PQstatus(raw) != CONNECTION_OK) {
      error = PQerrorMessage(raw);
      return;
    }

    recorder.recording = true;
    auto n = read(d);
    recorder.recording = false;
    if (!n.ok()) {
      error = "the read failed: " + n.err().text();
      return;
    }
    if (*n != rows || recorder.statements.size() != 1) {
      error = "the read returned the wrong records or sent more than one statement";
      return;
    }
    sql = recorder.statements[0].sql;
    for (size_t i = 0; i < recorder.statements[0].values.size(); ++i) {
      if (recorder.statements[0].nulls[i]) {
        error = "the read sent a NULL argument";
        return;
      }
      args.push_back(recorder.statements[0].values[i]);
    }
  }
  ~ReadFloorFixture() {
    PQfinish(raw);
    d.Close();
  }

  bool Ours() {
    auto n = read(d);
    benchmark::DoNotOptimize(n);
    return n.ok() && *n == rows;
  }

  bool Floor() {
    // A statement with arguments goes with the same texts as parameters.
    PGresult* r = nullptr;
    if (args.empty()) {
      r = PQexec(raw, sql.c_str());
    } else {
      std::vector<const char*> values;
      for (const std::string& v : args) values.push_back(v.c_str());
      r = PQexecParams(raw, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                       0);
    }
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && static_cast<size_t>(PQntuples(r)) == rows;
    size_t bytes = 0;
    const int n = PQntuples(r), cols = PQnfields(r);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < cols; ++j) {
        const char* v = PQgetvalue(r, i, j);
        bytes += static_cast<size_t>(PQgetlength(r, i, j)) + static_cast<unsigned char>(v[0]);
      }
    benchmark::DoNotOptimize(bytes);
    PQclear(r);
    return ok;
  }
};

// BM_<name>GetAll, BM_<name>RawFloor and BM_<name>GetAllVsFloor (blocks of
// five calls) over the fixture `f` gives; for a static initialiser.
inline bool RegisterReadFloor(const std::string& name, ReadFloorFixture& (*f)()) {
  return RegisterFloorBenchmarks({
      .oursName = "BM_" + name + "GetAll",
      .floorName = "BM_" + name + "RawFloor",
      .compareName = "BM_" + name + "GetAllVsFloor",
      .setupError = [f]() -> const std::string& { return f().error; },
      .ours = [f] { return f().Ours(); },
      .floor = [f] { return f().Floor(); },
      .oursFailed = "GetAll failed",
      .floorFailed = "raw statement failed",
      .block = 5,
      .oursCounter = "getall_ms",
      .floorCounter = "raw_ms",
  });
}

}  // namespace tulmar::testsupport
