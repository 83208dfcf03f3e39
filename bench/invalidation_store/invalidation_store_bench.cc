// InsertBulk of the invalidation errors against its floor: the same 10,000
// rows sent through raw libpq on one dedicated connection as one pipeline
// of the same deletion and multi-row INSERTs of 500 rows with bound
// parameters, both prepared once (as the pool's statement cache does). Both replace the rows of their own invalidation each call, so
// the table keeps its size. Scratch clone of the migrated schema
// (TULMAR_TEST_PG).

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <memory>
#include <ratio>
#include <string>
#include <utility>
#include <vector>

#include "bench_database.h"
#include "dbl/invalidation_errors.h"
#include "dbl/pool.h"
#include "floor_ratio.h"
#include "log/log.h"
#include "schema_db.h"
#include "test_support.h"

namespace {

namespace dbl = tulmar::dbl;
namespace ds = tulmar::ds;
namespace log = tulmar::log;
namespace testsupport = tulmar::testsupport;

// Must stay a multiple of kChunk: 10,000 / 500 gives 20 inserts, and RawOnce reads a full chunk
// from each starting index.
constexpr int kErrors = 10000;
constexpr int kChunk = 500;
// Bound columns per row. A full chunk binds 500 * 7 = 3,500 parameters, well below the protocol's
// limit of 65,535 per statement.
constexpr int kFields = 7;
constexpr const char* kDelete = "DELETE FROM invalidation_errors WHERE invalidation_id = $1 AND agent_name = $2";

// All rows share one invalidation and one agent name, so a single run of kDelete removes the whole
// set. Every tenth row, from row 0 on, is a 404 with an error text and no objects, which makes
// 1,000 of the 10,000.
std::vector<ds::InvalidationError> Errors(int64_t invalidationID) {
  std::vector<ds::InvalidationError> out;
  out.reserve(kErrors);
  for (int i = 0; i < kErrors; ++i) {
    ds::InvalidationError e;
    e.InvalidationID = invalidationID;
    e.AgentName = "edge-7";
    e.Host = "www.quellor.example";
    e.Path = "/static/img/" + std::to_string(i) + ".png";
    e.StatusCode = i % 10 == 0 ? 404 : 200;
    e.Error = i % 10 == 0 ? "Not Found" : "";
    e.ObjectsInvalidated = i % 10 == 0 ? 0 : 3;
    out.push_back(std::move(e));
  }
  return out;
}

std::string ChunkInsert(int rows) {
  std::string sql =
      "INSERT INTO invalidation_errors (invalidation_id, agent_name, host, path, status_code, obj_invalidated, "
      "error, created_at, updated_at) VALUES ";
  for (int r = 0; r < rows; ++r) {
    if (r > 0) sql += ", ";
    sql += "(";
    // Numbers run on across rows: row 0 uses $1 to $7, row 1 $8 to $14 and row 499 $3494 to $3500.
    // The two timestamps are NOW() in the text and bind nothing.
    for (int k = 1; k <= kFields; ++k) sql += "$" + std::to_string(r * kFields + k) + ", ";
    sql += "NOW(), NOW())";
  }
  return sql;
}

struct Fixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  dbl::DBL d;
  PGconn* raw = nullptr;
  std::vector<ds::InvalidationError> ours, floor;
  std::string insert;  // one full chunk
  std::string error;

  // Invalidation 1 belongs to InsertBulk and 2 to the raw pipeline, so neither side deletes the
  // other's rows.
  Fixture() : ours(Errors(1)), floor(Errors(2)), insert(ChunkInsert(kChunk)) {
    log::InitNewLogger(STDERR_FILENO, log::kInfo);
    error = testsupport::OpenBenchDatabase(clone, d);
    if (!error.empty()) return;
    raw = PQconnectdb(testsupport::BenchConninfo(*clone).c_str());
    if (PQstatus(raw) != CONNECTION_OK) {
      error = PQerrorMessage(raw);
      return;
    }
    // Both statements live on this connection only, so RawOnce has to use raw. "ins" is fixed at
    // kChunk rows and cannot take a shorter chunk.
    for (const auto& [name, sql] : {std::pair<const char*, std::string>{"del", kDelete}, {"ins", insert}}) {
      PGresult* r = PQprepare(raw, name, sql.c_str(), 0, nullptr);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQerrorMessage(raw);
      PQclear(r);
    }
  }
  ~Fixture() {
    // Accepts null, which raw still is when opening the database failed. Both sides disconnect
    // here, before the members and with them the clone are destroyed.
    PQfinish(raw);
    d.Close();
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

// The returned error is true on failure, hence the negation.
bool OursOnce() { return !F().d.InvalidationErrors.InsertBulk(F().ours); }

// The deletion and the 20 inserts in one pipeline, text parameters.
bool RawOnce() {
  Fixture& f = F();
  PGconn* c = f.raw;
  if (PQenterPipelineMode(c) != 1) return false;
  // The first row stands for the whole set, since id and agent name are the same in every row.
  const std::string inv = std::to_string(f.floor.front().InvalidationID);
  const char* del[2] = {inv.c_str(), f.floor.front().AgentName.c_str()};
  bool ok = PQsendQueryPrepared(c, "del", 2, del, nullptr, nullptr, 0) == 1;
  std::vector<std::string> numbers;
  std::vector<const char*> values;
  // Three numeric columns per row need text of their own, 1,500 strings per chunk; the other
  // columns point straight into the rows.
  numbers.reserve(kChunk * 3);
  values.reserve(kChunk * kFields);
  // Starts at 1 for the deletion and reaches 21 after the 20 inserts.
  int sent = 1;
  for (int from = 0; ok && from < kErrors; from += kChunk) {
    numbers.clear();
    values.clear();
    // The numbers are completed in a pass of their own before any pointer is taken, because a
    // string that moves when the vector grows would leave its pointer dangling.
    for (int i = from; i < from + kChunk; ++i) {
      const ds::InvalidationError& e = f.floor[static_cast<size_t>(i)];
      numbers.push_back(std::to_string(e.InvalidationID));
      numbers.push_back(std::to_string(e.StatusCode));
      numbers.push_back(std::to_string(e.ObjectsInvalidated));
    }
    for (int i = from, n = 0; i < from + kChunk; ++i, n += 3) {
      const ds::InvalidationError& e = f.floor[static_cast<size_t>(i)];
      // The order must match the column list in ChunkInsert. With n rising by 3, the third row of
      // a chunk uses numbers 6, 7 and 8.
      values.insert(values.end(), {numbers[static_cast<size_t>(n)].c_str(), e.AgentName.c_str(), e.Host.c_str(),
                                   e.Path.c_str(), numbers[static_cast<size_t>(n + 1)].c_str(),
                                   numbers[static_cast<size_t>(n + 2)].c_str(), e.Error.c_str()});
    }
    // libpq copies the values while sending, so both vectors can be cleared and refilled for the
    // next chunk.
    ok = PQsendQueryPrepared(c, "ins", kChunk * kFields, values.data(), nullptr, nullptr, 0) == 1;
    ++sent;
  }
  // The single sync also makes the deletion and the inserts one implicit transaction.
  ok = ok && PQpipelineSync(c) == 1;
  // One result (then a null) per statement, then the sync.
  for (int got = 0; got < sent;) {
    PGresult* r = PQgetResult(c);
    // A null closes the results of one statement, so the nulls are counted and not the results.
    if (r == nullptr) {
      ++got;
      continue;
    }
    // Neither statement returns rows, so command-ok is the one status that counts as success.
    ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  for (PGresult* r = PQgetResult(c); r != nullptr; r = PQgetResult(c)) {
    if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
      PQclear(r);
      break;
    }
    PQclear(r);
  }
  // The exit is called first so that the connection leaves pipeline mode even when a statement
  // failed; it succeeds only once all results have been read.
  return PQexitPipelineMode(c) == 1 && ok;
}

// Alone, and in alternating blocks of three calls for the median ratio.
[[maybe_unused]] const bool kFloorBenchmarksRegistered = testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_InvalidationErrorsInsertBulk",
    .floorName = "BM_InvalidationErrorsRawFloor",
    .compareName = "BM_InvalidationErrorsInsertBulkVsFloor",
    .setupError = []() -> const std::string& { return F().error; },
    .ours = OursOnce,
    .floor = RawOnce,
    .oursFailed = "InsertBulk failed",
    .floorFailed = "raw pipeline failed",
    .block = 3,
    .oursCounter = "insertbulk_ms",
    .floorCounter = "raw_ms",
});

}  // namespace
