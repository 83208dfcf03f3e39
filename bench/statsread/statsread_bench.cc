// The statistics read of 100,000 current series with their JSON encoding
// (GetQuery, then ds::Marshal of the series) against its floor: the same
// statement through one raw libpq connection, every field read with
// PQgetvalue, and the same array of series built and dumped with
// nlohmann::json. Both run in alternating blocks on the same server;
// "ratio" is ours over the floor.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dbl/quellorstat.h"
#include "dbl/sqlquery.h"
#include "dbm/memdb.h"
#include "ds/json.h"
#include "read_floor_fixture.h"

namespace {

namespace dbl = tulmar::dbl;
namespace ds = tulmar::ds;
namespace testsupport = tulmar::testsupport;

constexpr size_t kSeries = 100000;

// Series of 50 agents, every tenth a gauge, with a description per ten
// names.
const char* const kSeed = R"sql(
INSERT INTO quellor_stat (agent_id, router_id, qtx_group_id, domain_id, name, value, average, count, flag, timestamp)
SELECT i % 50 + 1, 0, i % 7, 0, 'CORE.counter_' || i, i * 1.5, i * 0.75, 2,
       (CASE WHEN i % 10 = 0 THEN 'g' ELSE 'c' END)::flag, TIMESTAMPTZ '2026-03-01 12:00:00+00' + i * interval '1 ms'
FROM generate_series(1, 100000) AS i;
INSERT INTO quellor_stat_descr (name, descr, flag, format)
SELECT 'counter_' || i, 'Counter number ' || i || '.', 'c', 'i' FROM generate_series(1, 100000, 10) AS i;
ANALYZE quellor_stat;
)sql";

testsupport::ReadFloorFixture& F() {
  static testsupport::ReadFloorFixture f(
      kSeed, [](tulmar::dbm::MemoryDB&) {},
      [](dbl::DBL& d) -> tulmar::helpers::Res<size_t> {
        auto page = d.QuellorStats.GetQuery("", dbl::NewQuery());
        if (!page.ok()) return page.err();
        auto json = ds::Marshal(page->Items);
        if (!json.ok()) return json.err();
        benchmark::DoNotOptimize(json->data());
        return page->Items->size();
      },
      kSeries);
  return f;
}

// The statement's rows as the same array of series: one point per row,
// the value of a "c" series and the average of the others.
bool FloorOnce() {
  testsupport::ReadFloorFixture& f = F();
  PGresult* r = PQexec(f.raw, f.sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK || static_cast<size_t>(PQntuples(r)) != kSeries) {
    PQclear(r);
    return false;
  }
  const int id = PQfnumber(r, "id"), qg = PQfnumber(r, "qtx_group_id"), agent = PQfnumber(r, "agent_id"),
            router = PQfnumber(r, "router_id"), domain = PQfnumber(r, "domain_id"), name = PQfnumber(r, "name"),
            descr = PQfnumber(r, "descr"), flag = PQfnumber(r, "flag"), value = PQfnumber(r, "value"),
            average = PQfnumber(r, "average"), ts = PQfnumber(r, "timestamp");
  auto integer = [&](int row, int col) { return std::strtoll(PQgetvalue(r, row, col), nullptr, 10); };
  auto number = [&](int row, int col) { return std::strtod(PQgetvalue(r, row, col), nullptr); };
  nlohmann::json series = nlohmann::json::array();
  const int n = PQntuples(r);
  for (int i = 0; i < n; ++i) {
    const std::string f0 = PQgetvalue(r, i, flag);
    series.push_back({{"id", integer(i, id)},
                      {"qtxGroupId", integer(i, qg)},
                      {"agentId", integer(i, agent)},
                      {"routerId", integer(i, router)},
                      {"domainId", integer(i, domain)},
                      {"name", PQgetvalue(r, i, name)},
                      {"descr", PQgetvalue(r, i, descr)},
                      {"flag", f0},
                      {"values", {{{"value", f0 == "c" ? number(i, value) : number(i, average)},
                                   {"timestamp", PQgetvalue(r, i, ts)}}}}});
  }
  PQclear(r);
  const std::string text = series.dump();
  benchmark::DoNotOptimize(text.data());
  return !text.empty();
}

const bool registered = testsupport::RegisterFloorBenchmarks({
    .oursName = "BM_StatsReadJSON",
    .floorName = "BM_StatsReadRawFloor",
    .compareName = "BM_StatsReadJSONVsFloor",
    .setupError = []() -> const std::string& { return F().error; },
    .ours = [] { return F().Ours(); },
    .floor = FloorOnce,
    .oursFailed = "GetQuery or its encoding failed",
    .floorFailed = "raw statement failed",
    .block = 2,
    .oursCounter = "ours_ms",
    .floorCounter = "raw_ms",
});

}  // namespace
