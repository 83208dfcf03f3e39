// UpsertMultiple of 10,000 new pairs with the deployment engine's five
// fields against its floor: COPY of the same rows through the same pool.
// Both start from an emptied qg_states table (the TRUNCATE is timed on both
// sides) in a scratch clone of the migrated schema (TULMAR_TEST_PG).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <ratio>
#include <string>
#include <vector>

#include "bench_database.h"
#include "dbl/pool.h"
#include "dbl/qg_states.h"
#include "floor_ratio.h"
#include "log/log.h"
#include "schema_db.h"
#include "test_support.h"

namespace {

namespace dbl = tulmar::dbl;
namespace ds = tulmar::ds;
namespace log = tulmar::log;
namespace testsupport = tulmar::testsupport;

constexpr int kPairs = 10000;
const std::vector<std::string> kEngineFields = {"Error", "QTXGroupID", "AgentID", "SHA", "RollingUpgrade"};

struct Fixture {
  std::unique_ptr<testsupport::SchemaDatabase> clone;
  dbl::DBL d;
  std::vector<ds::QGState> states;
  std::vector<dbl::Args> copyRows;
  std::string error;

  Fixture() {
    log::InitNewLogger(STDERR_FILENO, log::kInfo);
    error = testsupport::OpenBenchDatabase(clone, d);
    if (!error.empty()) return;
    for (int i = 0; i < kPairs; ++i) {
      ds::QGState s{.QTXGroupID = i % 50 + 1, .AgentID = i / 50 + 1, .SHA = "sha-" + std::to_string(i)};
      copyRows.push_back({s.Error, s.QTXGroupID, s.AgentID, s.SHA, static_cast<int64_t>(s.RollingUpgrade)});
      states.push_back(std::move(s));
    }
  }
  ~Fixture() { d.Close(); }

  bool Empty() { return d.db->Exec(dbl::Context::Background(), "TRUNCATE qg_states").ok(); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

bool UpsertOnce() {
  if (!F().Empty()) return false;
  return !F().d.QGStates.UpsertMultiple(F().states, kEngineFields);
}

bool CopyOnce() {
  if (!F().Empty()) return false;
  auto src = dbl::CopyFromRows(F().copyRows);
  auto n = F().d.db->CopyFrom(dbl::Context::Background(), dbl::Identifier{"qg_states"},
                              {"error", "qtx_group_id", "agent_id", "sha", "rolling_upgrade"}, *src);
  return n.ok() && *n == kPairs;
}

// Alone, and in alternating blocks of three calls for the median ratio.
[[maybe_unused]] const bool kFloorBenchmarksRegistered = testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_QGStatesUpsertMultiple",
    .floorName = "BM_QGStatesCopyFloor",
    .compareName = "BM_QGStatesUpsertVsCopy",
    .setupError = []() -> const std::string& { return F().error; },
    .ours = UpsertOnce,
    .floor = CopyOnce,
    .oursFailed = "UpsertMultiple failed",
    .floorFailed = "CopyFrom failed",
    .block = 3,
    .oursCounter = "upsert_ms",
    .floorCounter = "copy_ms",
});

}  // namespace
