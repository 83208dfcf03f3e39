#pragma once
// A bench's database: a scratch clone of the migrated schema (TULMAR_TEST_PG)
// with the bench's seed, and a handle over a pool on it in UTC with ISO
// dates, as the server connects.
//
//   error = testsupport::OpenBenchDatabase(clone, d, {.seed = kSeed});
//   if (!error.empty()) return;
//   raw = PQconnectdb(testsupport::BenchConninfo(*clone).c_str());

#include <memory>
#include <string>
#include <utility>

#include "dbl/dbl.h"
#include "dbl/heartbeats.h"
#include "dbl/pool.h"
#include "dbl/trace.h"
#include "schema_db.h"
#include "test_support.h"

namespace tulmar::testsupport {

inline std::string BenchConninfo(const SchemaDatabase& clone) {
  return clone.conninfo() + " options='-c TimeZone=UTC -c DateStyle=ISO'";
}

struct BenchDatabaseOptions {
  std::string seed;                     // run on the clone before the handle opens
  dbl::TraceLogger* tracer = nullptr;   // sees the handle's statements
  dbl::HeartbeatStore* store = nullptr; // the handle's heartbeat store
};

// Makes the clone and opens `d` on it. Empty when done, else the failure's
// text.
inline std::string OpenBenchDatabase(std::unique_ptr<SchemaDatabase>& clone, dbl::DBL& d,
                                     const BenchDatabaseOptions& o = {}) {
  auto c = SchemaDatabase::Create();
  if (!c.ok()) return c.err().text();
  clone = std::move(*c);
  if (!o.seed.empty()) {
    if (auto done = QueryValue(clone->conninfo(), o.seed); !done.ok()) return done.err().text();
  }
  auto pc = dbl::ParseConfig(BenchConninfo(*clone));
  if (!pc.ok()) return pc.err().text();
  pc->Tracer = o.tracer;
  auto pool = dbl::Pool::New(std::move(*pc));
  if (!pool.ok()) return pool.err().text();
  if (auto err = d.InitFromDB(std::shared_ptr<dbl::PgxPool>(std::move(*pool)), "bench", false, o.store))
    return err.text();
  return {};
}

}  // namespace tulmar::testsupport
